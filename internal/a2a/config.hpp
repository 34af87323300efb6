// The A2A server's configuration record, its file `a2a.json` in the configuration folder and
// the template written for users.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::a2a {

inline constexpr int kDefaultPort = 8093;
inline constexpr std::string_view kDefaultHost = "127.0.0.1";

/// Overrides of the published agent card; an empty member keeps the default.
struct AgentCardCfg {
  std::string Name;
  std::string Description;
  std::string Version;
};

struct Config {
  /// Kept in the file only; nothing reads it.
  bool Enabled = false;
  int Port = kDefaultPort;
  std::string Host = std::string(kDefaultHost);
  /// The bearer secret every route but the card requires.
  std::string AuthToken;
  /// Empty or "." is the current folder.
  std::string WorkDir;
  std::optional<AgentCardCfg> AgentCard;

  /// "host:port".
  std::string GetListenAddr() const;
  /// WorkDir when it is neither empty nor "."; else the current folder ("." when unknown).
  std::string GetWorkDir() const;
};

Config DefaultConfig();
ordered_json ToJSON(const Config& config);

/// `a2a.json` in the configuration folder.
std::string ConfigPath();

/// Writes `config` as two-space-indented JSON, mode 0600, creating the folder 0700.
/// Errors: "create config directory: %w", or the write's.
Status SaveConfig(const std::string& path, const Config& config);

/// Writes the template at ConfigPath() with a freshly generated token, printed once on `out`.
/// Without `force` an existing file fails with "a2a.json already exists: %s" (the path is
/// still returned beside the error through `existing`), after a warning on `out` when the
/// file still holds a placeholder token.
Result<std::string> InitA2AConfig(bool force, std::ostream& out);

/// The sample phrases templates have shipped as tokens; the server refuses them.
bool IsPlaceholderToken(std::string_view token);

/// Creates the parent folder of `path` and its missing ancestors with mode 0700. Errors:
/// "create config directory: %w".
Status CreatePrivateParent(const std::string& path);

/// A random 32-byte token as 64 hex digits.
Result<std::string> GenerateToken();

}  // namespace quarn::a2a
