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

/// {"waitUntil", "timeout"}, each left out when empty.
ordered_json ToJSON(const NavigationOptions& options);
/// Reads over `out` the members whose names match without regard to case (ReadJSONValue).
Status ReadOver(const ordered_json& object, NavigationOptions& out);

}  // namespace quarn::protocol
