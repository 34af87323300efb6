// Option records shared by the browser kit's layers, with their JSON forms.
#pragma once

#include <cstdint>
#include <string>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::protocol {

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

/// What an accessibility snapshot lists; only Interactive changes the outline.
struct SnapshotOptions {
  std::string Selector;
  bool Interactive = false;
  bool Compact = false;
  std::int64_t Depth = 0;
  bool URLs = false;
};

/// What a screenshot captures.
struct ScreenshotOptions {
  std::string Format;        // empty: "png"
  std::int64_t Quality = 0;  // sent only above 0
  bool FullPage = false;
  std::string Selector;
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
  std::string SameSite;
};

/// {"waitUntil", "timeout"}, each left out when empty.
ordered_json ToJSON(const NavigationOptions& options);
/// Reads over `out` the members whose names match without regard to case (ReadJSONValue).
Status ReadOver(const ordered_json& object, NavigationOptions& out);

}  // namespace quarn::protocol
