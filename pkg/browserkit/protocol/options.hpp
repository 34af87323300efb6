// Option records shared by the browser kit's layers, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::protocol {

/// The browser family: "chrome", "chromium", "edge", "brave".
using BrowserType = std::string;

/// A point on Earth for the page's geolocation.
struct Geolocation {
  double Latitude = 0;
  double Longitude = 0;
  double Accuracy = 0;
};

/// How the browser client launches a browser. The members after ViewportHeight travel for
/// callers that emulate pages themselves; the client reads only the launch fields.
struct LaunchOptions {
  BrowserType Browser;
  bool Headless = false;
  std::string ExecutablePath;
  /// Extra switches, appended last.
  std::vector<std::string> Args;
  std::string Proxy;
  /// Empty: a temporary profile, removed when the browser is stopped.
  std::string UserDataDir;
  std::int64_t ViewportWidth = 0;   // 1920 below 1
  std::int64_t ViewportHeight = 0;  // 1080 below 1
  double DeviceScaleFactor = 0;
  bool IgnoreHTTPSErrors = false;
  std::string ColorScheme;
  std::string Locale;
  std::string Timezone;
  std::optional<protocol::Geolocation> Geolocation;
  bool Offline = false;
  std::vector<std::string> Extensions;
  std::string Profile;
};

/// How a navigation waits.
struct NavigationOptions {
  /// "load", "domcontentloaded" or "networkidle"; empty: no wait.
  std::string WaitUntil;
  /// Milliseconds; 0: 30000.
  std::int64_t Timeout = 0;
};

/// How a mouse click is pressed.
struct ClickOptions {
  std::string Button;           // empty: "left"
  std::int64_t ClickCount = 0;  // 0 or below: 1
  std::int64_t Delay = 0;       // ms between press and release; 0 or below: none
};

/// Budgets of HTML read from the page.
struct HTMLOptions {
  std::int64_t MaxBytes = 0;  // 0: 51200; negative: no byte budget
  std::int64_t MaxChars = 0;  // code points; 0 or below: none
};

/// What an accessibility snapshot lists: Interactive filters the outline and Depth (0 or below:
/// 100) bounds its levels.
struct SnapshotOptions {
  std::string Selector{};
  bool Interactive = false;
  bool Compact = false;
  std::int64_t Depth = 0;
  bool URLs = false;
};

/// What a screenshot captures.
struct ScreenshotOptions {
  std::string Format{};      // empty: "png"
  std::int64_t Quality = 0;  // sent only above 0
  bool FullPage = false;
  std::string Selector{};
  double ClipX = 0, ClipY = 0, ClipWidth = 0, ClipHeight = 0;
};

/// A browser cookie.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Domain;
  std::string Path;
  double Expires = 0;  // seconds since the epoch; 0 or below: session cookie
  bool HTTPOnly = false;
  bool Secure = false;
  std::string SameSite{};
};

/// {"name", "value", "domain", "path", "expires", "httpOnly", "secure", "sameSite"}; the
/// members after "value" are left out when empty.
ordered_json ToJSON(const Cookie& cookie);
Status ReadOver(const ordered_json& object, Cookie& out);
/// {"latitude", "longitude", "accuracy"}; accuracy left out when 0.
ordered_json ToJSON(const Geolocation& location);
/// Every member under its lowerCamelCase key, left out when empty.
ordered_json ToJSON(const LaunchOptions& options);

/// {"waitUntil", "timeout"}, each left out when empty.
ordered_json ToJSON(const NavigationOptions& options);
/// Reads over `out` the members whose names match without regard to case (ReadJSONValue).
Status ReadOver(const ordered_json& object, NavigationOptions& out);

}  // namespace quarn::protocol
