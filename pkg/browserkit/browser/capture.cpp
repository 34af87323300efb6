// Screenshots, emulation, cookies and tabs.
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"
#include "pkg/browserkit/browser/browser.hpp"

namespace quarn::browser {

namespace {

// Reads a required string from a reply. A missing key and a value of another type give the same
// error; a reply that is not an object is reported with its actual type.
Result<std::string> StringField(const ordered_json& result, const char* key) {
  if (!result.is_object()) {
    return Fail(Errorf("decode reply: expected an object, got %s", JSONTypeName(result)));
  }
  auto it = result.find(key);
  if (it == result.end() || !it->is_string()) {
    return Fail(Errorf("decode reply: %s: expected a string", key));
  }
  return it->get<std::string>();
}

// Lenient counterpart of StringField: when the key is absent or holds another type, out keeps the
// value it had, so the caller's defaults survive. Numbers are read as double.
template <typename T>
void ReadMember(const ordered_json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->get<bool>();
  } else {
    if (it->is_number()) out = it->get<double>();
  }
}

}  // namespace

// Starts from a plain PNG request and adds only the options that are set, then decodes the base64
// reply, so callers receive raw image bytes.
Result<std::string> Browser::Screenshot(const Context& ctx,
                                        const std::optional<protocol::ScreenshotOptions>& options) {
  ordered_json params = {{"format", "png"}};
  if (options) {
    if (!options->Format.empty()) params["format"] = options->Format;
    // Zero or a negative quality counts as unset and leaves the choice to the browser.
    if (options->Quality > 0) params["quality"] = options->Quality;
    if (options->FullPage) params["captureBeyondViewport"] = true;
    if (!options->Selector.empty()) {
      // A selector that cannot be resolved ends the call here, even if an explicit clip is also
      // given.
      Box box = QUARN_TRY(resolveElementBox(ctx, options->Selector));
      params["clip"] = {
          {"x", box.X}, {"y", box.Y}, {"width", box.Width}, {"height", box.Height}, {"scale", 1}};
    }
    // Comes after the selector so that an explicit rectangle replaces the element's box. Both
    // sides must be positive: with a selector and a clip of 200 by 0, the element's box stays in
    // use.
    if (options->ClipWidth > 0 && options->ClipHeight > 0) {
      params["clip"] = {{"x", options->ClipX},
                        {"y", options->ClipY},
                        {"width", options->ClipWidth},
                        {"height", options->ClipHeight},
                        {"scale", 1}};
    }
  }
  auto reply = getClient()->Send(ctx, "Page.captureScreenshot", params);
  if (!reply) return Fail(Errorf("screenshot: %w", reply.error()));
  std::string data = QUARN_TRY(StringField(reply->Result, "data"));
  auto bytes = Base64Decode(data);
  if (!bytes) return Fail(Errorf("screenshot decode: %w", bytes.error()));
  return std::move(*bytes);
}

// Overrides the page's metrics through emulation, always in desktop mode; the browser window
// itself is not resized.
Status Browser::SetViewport(const Context& ctx, std::int64_t width, std::int64_t height,
                            double scale) {
  QUARN_TRY(getClient()->Send(
      ctx, "Emulation.setDeviceMetricsOverride",
      ordered_json{
          {"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", false}}));
  return Ok();
}

// Latitude and longitude are in degrees and accuracy is in metres. The page sees this position in
// place of the machine's own.
Status Browser::SetGeolocation(const Context& ctx, double latitude, double longitude,
                               double accuracy) {
  QUARN_TRY(getClient()->Send(
      ctx, "Emulation.setGeolocationOverride",
      ordered_json{{"latitude", latitude}, {"longitude", longitude}, {"accuracy", accuracy}}));
  return Ok();
}

// The browser applies network conditions and extra headers only with the Network domain
// on; without it both commands succeed and change nothing.
Status Browser::SetOffline(const Context& ctx, bool offline) {
  // SetHeaders passes the same network_enabled_ flag, so the two share one record of whether the
  // domain is on.
  QUARN_TRY(Enable(ctx, "Network.enable", network_enabled_));
  // A throughput of -1 means no throttling and a latency of 0 adds no delay, so passing offline =
  // false returns the page to normal networking.
  QUARN_TRY(getClient()->Send(ctx, "Network.emulateNetworkConditions",
                              ordered_json{{"offline", offline},
                                           {"latency", 0},
                                           {"downloadThroughput", -1},
                                           {"uploadThroughput", -1}}));
  return Ok();
}

Status Browser::SetHeaders(const Context& ctx,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  QUARN_TRY(Enable(ctx, "Network.enable", network_enabled_));
  // Created explicitly as an object so that an empty header list is sent as {} and not null. If a
  // name is repeated, its last value wins.
  ordered_json map = ordered_json::object();
  for (const auto& [name, value] : headers) map[name] = value;
  QUARN_TRY(getClient()->Send(ctx, "Network.setExtraHTTPHeaders", ordered_json{{"headers", map}}));
  return Ok();
}

// Strict about the reply's shape but lenient about fields: one entry that is not an object fails
// the whole call, while a missing or mistyped field keeps the Cookie's default. Without a URL
// list, the browser returns the cookies that apply to the current page.
Result<std::vector<protocol::Cookie>> Browser::GetCookies(const Context& ctx) {
  cdp::Message reply = QUARN_TRY(getClient()->Send(ctx, "Network.getCookies", std::nullopt));
  const ordered_json& result = reply.Result;
  if (!result.is_object()) {
    return Fail(Errorf("decode cookies: expected an object, got %s", JSONTypeName(result)));
  }
  std::vector<protocol::Cookie> cookies;
  auto list = result.find("cookies");
  // A missing or null list means no cookies and is not an error.
  if (list == result.end() || list->is_null()) return cookies;
  if (!list->is_array()) {
    return Fail(Errorf("decode cookies: expected an array, got %s", JSONTypeName(*list)));
  }
  for (const auto& entry : *list) {
    if (!entry.is_object()) {
      return Fail(Errorf("decode cookies: expected an object, got %s", JSONTypeName(entry)));
    }
    protocol::Cookie cookie;
    ReadMember(entry, "name", cookie.Name);
    ReadMember(entry, "value", cookie.Value);
    ReadMember(entry, "domain", cookie.Domain);
    ReadMember(entry, "path", cookie.Path);
    ReadMember(entry, "expires", cookie.Expires);
    ReadMember(entry, "httpOnly", cookie.HTTPOnly);
    ReadMember(entry, "secure", cookie.Secure);
    ReadMember(entry, "sameSite", cookie.SameSite);
    cookies.push_back(std::move(cookie));
  }
  return cookies;
}

// Sends name and value always and the rest only when set, so the browser applies its own defaults
// for what is omitted.
Status Browser::SetCookie(const Context& ctx, const protocol::Cookie& cookie) {
  ordered_json params = {{"name", cookie.Name}, {"value", cookie.Value}};
  if (!cookie.Domain.empty()) params["domain"] = cookie.Domain;
  if (!cookie.Path.empty()) params["path"] = cookie.Path;
  // Without an expiry the result is a session cookie. The browser reports those with expires -1,
  // so one read by GetCookies and set again stays a session cookie.
  if (cookie.Expires > 0) params["expires"] = cookie.Expires;
  if (cookie.HTTPOnly) params["httpOnly"] = true;
  if (cookie.Secure) params["secure"] = true;
  if (!cookie.SameSite.empty()) params["sameSite"] = cookie.SameSite;
  QUARN_TRY(getClient()->Send(ctx, "Network.setCookie", params));
  return Ok();
}

// Reaches further than GetCookies: it clears the browser's cookies for every site, not just the
// current page's.
Status Browser::ClearCookies(const Context& ctx) {
  QUARN_TRY(getClient()->Send(ctx, "Network.clearBrowserCookies", std::nullopt));
  return Ok();
}

// Returns the new target's id, which is what CloseTab expects. This object's client is not
// switched, so later calls still act on the original page.
Result<std::string> Browser::NewTab(const Context& ctx, std::string_view url) {
  cdp::Message reply =
      QUARN_TRY(getClient()->Send(ctx, "Target.createTarget", ordered_json{{"url", url}}));
  return StringField(reply.Result, "targetId");
}

// Takes a target id, not a URL or a tab position.
Status Browser::CloseTab(const Context& ctx, std::string_view target_id) {
  QUARN_TRY(getClient()->Send(ctx, "Target.closeTarget", ordered_json{{"targetId", target_id}}));
  return Ok();
}

}  // namespace quarn::browser
