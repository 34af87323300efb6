// The settings of the command sandbox, shared by the settings document and the sandbox.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::sandbox {

/// Sandbox settings, filled member for member from the settings' "sandbox" record.
struct Options {
  std::string BwrapPath;  // empty: found on the search path
  bool AllowNetwork = false;
  std::vector<std::string> AllowedRead;
  std::vector<std::string> AllowedWrite;
  std::vector<std::string> DeniedPaths;
  std::vector<std::string> PassEnv;
  std::string TmpSize;  // such as "100m"
  bool ProtectGit = false;
};

/// How strictly commands are confined.
enum class Level : int32_t { kStrict = 0, kStandard = 1, kNone = 2 };

/// "strict", "standard", "none", or "unknown" for any other value.
constexpr std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kStrict: return "strict";
    case Level::kStandard: return "standard";
    case Level::kNone: return "none";
  }
  return "unknown";
}

}  // namespace quarn::sandbox
