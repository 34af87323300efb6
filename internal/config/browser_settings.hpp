// The settings member "browser": which program the browser tool starts and with which extra
// switches. Read from the user's global settings file only: a project file comes with the
// work tree, and a cloned repository must not choose a program quarn starts.
#pragma once

#include <string>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::config {

struct BrowserSettings {
  std::string executablePath;
  std::vector<std::string> args;
};

/// The "browser" member of the global settings file (members matched without regard to
/// case); empty when the file or the member is missing. Errors: "read global settings
/// <path>: ...", "parse global settings: ...", "parse global settings: field \"browser\": ...".
[[nodiscard]] Result<BrowserSettings> LoadGlobalBrowserSettings();

}  // namespace quarn::config
