/*
 * Converts option records to JSON objects and reads two of them back. Writers start from an empty
 * object and leave out members at their empty value, except those whose zero or empty value
 * carries meaning. Readers fill an existing record field by field and stop at the first error.
 */
#include "pkg/browserkit/protocol/options.hpp"

namespace quarn::protocol {

ordered_json ToJSON(const NavigationOptions& options) {
  ordered_json out = ordered_json::object();
  SetUnlessEmpty(out, "waitUntil", options.WaitUntil);
  SetUnlessEmpty(out, "timeout", options.Timeout);
  return out;
}

// Name and value are written even when empty, so a cookie "sid" with no value still gives {"name":
// "sid", "value": ""}.
ordered_json ToJSON(const Cookie& cookie) {
  ordered_json out = ordered_json::object();
  out["name"] = cookie.Name;
  out["value"] = cookie.Value;
  SetUnlessEmpty(out, "domain", cookie.Domain);
  SetUnlessEmpty(out, "path", cookie.Path);
  SetUnlessEmpty(out, "expires", cookie.Expires);
  SetUnlessEmpty(out, "httpOnly", cookie.HTTPOnly);
  SetUnlessEmpty(out, "secure", cookie.Secure);
  SetUnlessEmpty(out, "sameSite", cookie.SameSite);
  return out;
}

Status ReadOver(const ordered_json& object, Cookie& out) {
  // A failure returns at once, so fields read before it have already been changed in out.
  QUARN_TRY(ReadField(object, "name", out.Name));
  QUARN_TRY(ReadField(object, "value", out.Value));
  QUARN_TRY(ReadField(object, "domain", out.Domain));
  QUARN_TRY(ReadField(object, "path", out.Path));
  QUARN_TRY(ReadField(object, "expires", out.Expires));
  QUARN_TRY(ReadField(object, "httpOnly", out.HTTPOnly));
  QUARN_TRY(ReadField(object, "secure", out.Secure));
  QUARN_TRY(ReadField(object, "sameSite", out.SameSite));
  return Ok();
}

// Zero is a real coordinate, so latitude and longitude are written unconditionally; a point at 0,
// 0 must not vanish.
ordered_json ToJSON(const Geolocation& location) {
  ordered_json out = ordered_json::object();
  out["latitude"] = location.Latitude;
  out["longitude"] = location.Longitude;
  SetUnlessEmpty(out, "accuracy", location.Accuracy);
  return out;
}

// False flags and zero sizes are omitted, so the receiver cannot tell an explicit false from a
// setting never made.
ordered_json ToJSON(const LaunchOptions& o) {
  ordered_json out = ordered_json::object();
  SetUnlessEmpty(out, "browser", o.Browser);
  SetUnlessEmpty(out, "headless", o.Headless);
  SetUnlessEmpty(out, "executablePath", o.ExecutablePath);
  SetUnlessEmpty(out, "args", o.Args);
  SetUnlessEmpty(out, "proxy", o.Proxy);
  SetUnlessEmpty(out, "userDataDir", o.UserDataDir);
  SetUnlessEmpty(out, "viewportWidth", o.ViewportWidth);
  SetUnlessEmpty(out, "viewportHeight", o.ViewportHeight);
  SetUnlessEmpty(out, "deviceScaleFactor", o.DeviceScaleFactor);
  SetUnlessEmpty(out, "ignoreHttpsErrors", o.IgnoreHTTPSErrors);
  SetUnlessEmpty(out, "colorScheme", o.ColorScheme);
  SetUnlessEmpty(out, "locale", o.Locale);
  SetUnlessEmpty(out, "timezone", o.Timezone);
  // Presence is decided by the optional, not by the values: a set point at 0, 0 is still sent.
  if (o.Geolocation) out["geolocation"] = ToJSON(*o.Geolocation);
  SetUnlessEmpty(out, "offline", o.Offline);
  SetUnlessEmpty(out, "extensions", o.Extensions);
  SetUnlessEmpty(out, "profile", o.Profile);
  return out;
}

// Uses the same keys as the matching ToJSON; a key changed in one must change in the other.
Status ReadOver(const ordered_json& object, NavigationOptions& out) {
  QUARN_TRY(ReadField(object, "waitUntil", out.WaitUntil));
  QUARN_TRY(ReadField(object, "timeout", out.Timeout));
  return Ok();
}

}  // namespace quarn::protocol
