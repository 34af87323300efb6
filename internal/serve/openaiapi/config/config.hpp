// The API configuration of `quarn serve`: the `api` object of serve.json with its defaults,
// the command-line overrides, the listen-security rules and the allowed work directories.
// Pure values and functions: a Config is built once and only read afterwards, so every
// function here is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi::config {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:7872";
/// The public token that older starter files carried; a server that accepts it is open.
inline constexpr std::string_view kPlaceholderAuthToken =
    "zz-placeholder-token-000000000000000000000000";
/// Shorter tokens are refused beyond loopback: guessing them is a matter of time.
inline constexpr size_t kMinPublicTokenLength = 16;

struct AuthConfig {
  bool enabled = false;
  std::vector<std::string> tokens;
};
struct SandboxConfig {
  bool enabled = false;
  std::string level;  // "strict" selects strict; anything else standard
};
struct SessionConfig {
  int64_t idleTimeoutSeconds = 0;
  int64_t maxSessions = 0;
};
struct CORSConfig {
  bool enabled = false;
  std::vector<std::string> allowOrigins;
};
struct ToolVisibilityConfig {
  std::string mode;
  std::string detail;
};

/// The `api` object of serve.json.
struct Config {
  std::string listen;
  AuthConfig auth;
  std::string defaultMode;
  std::string defaultThinkingLevel;
  bool enableSubAgents = false;
  bool enableDelegate = false;
  bool enableWorkflows = false;
  bool enableWebSearch = false;
  bool enableBrowser = false;
  bool enableArtifact = false;
  bool enableA2AMaster = false;
  SandboxConfig sandbox;
  std::optional<std::vector<std::string>> allowedWorkDirs;  // absent: any directory
  SessionConfig session;
  std::string defaultWorkDir;
  std::string workingDir;
  CORSConfig cors;
  std::string provider;
  std::string model;
  ToolVisibilityConfig toolVisibility;
  std::string systemPromptMode;
  int64_t requestTimeoutSeconds = 0;
  int64_t backgroundRunMaxSeconds = 0;
  int64_t maxConcurrentRequests = 0;
  std::string logLevel;

  /// `listen`, or the default address when empty.
  std::string GetListenAddr() const;
  /// `defaultWorkDir`, else `workingDir`, else the current directory (empty when it cannot be
  /// read); a leading "~" becomes the home directory.
  std::string GetWorkDir() const;
  /// `detail` of `toolVisibility`, or "collapsed".
  std::string GetToolDetail() const;
  /// Drops authentication and rebinds loopback addresses to all interfaces.
  void ApplyUnsafeAccess();
  /// Whether `dir` may be a session's work directory. Errors: "x_working_dir overrides are
  /// disabled", "resolve directory %q: %w", "resolve allowedWorkDirs entry %q: %w",
  /// "directory %q is not in allowedWorkDirs".
  [[nodiscard]] Status ValidateWorkDir(std::string_view dir) const;
};

/// The full default record, as used when no serve configuration exists.
Config DefaultConfig();

/// Reads an `api` object; keys match without regard to case, unknown keys are ignored.
/// Errors: "%s: expected <type>, got <type>" with the key's path.
[[nodiscard]] Result<Config> ConfigFromJSON(const ordered_json& api);

/// The command-line values that change the configuration at start.
struct RunOverrides {
  std::string Port;
  std::string WorkDir;
  bool Unsafe = false;
  bool Sandbox = false, MultiAgent = false, Delegate = false, Workflows = false, WebSearch = false,
       Browser = false, Artifact = false, A2AMaster = false;
};

/// The configuration to start with: a copy of the serve configuration's `api` (defaults filled
/// where empty) or the full default, with the overrides applied. Never fails.
Config loadRunConfig(const Config* api, const RunOverrides& overrides);
void applyRunOverrides(Config& cfg, const RunOverrides& overrides);
/// A port override as a listen address: blank gives "", "host:port" stays, a bare port
/// listens on loopback ("9000" gives "127.0.0.1:9000"; ":9000" keeps all interfaces).
std::string listenFromPortOverride(std::string_view port);

/// True for "localhost" and loopback IP addresses with a port.
bool isLoopbackListen(std::string_view addr);
/// Refuses a listen address beyond loopback unless a token is configured or `unsafe` is set,
/// and tokens that cannot guard the server (validateAuthTokens). Errors: "public listen
/// address %q requires at least one configured API token; use --unsafe to override",
/// validateAuthTokens's.
[[nodiscard]] Status validateListenSecurity(const Config* cfg, bool unsafe);
/// No token may be empty or blank (it would start a server nothing can reach); authentication
/// on needs a token; beyond loopback, with authentication on, no token may be shorter than
/// kMinPublicTokenLength or be the placeholder. Errors: "auth.tokens holds an empty token",
/// "authentication is enabled but auth.tokens is empty", "an API token of %d characters
/// cannot guard public listen address %q: use at least 16", "the placeholder API token cannot
/// guard public listen address %q".
[[nodiscard]] Status validateAuthTokens(const Config& cfg);
bool IsPlaceholderAuthToken(std::string_view token);
std::string unsafeListenAddr(std::string_view addr);
bool shouldUnsafeBindAll(std::string_view host);
/// The banner's warning for a yolo server beyond loopback without a token; empty for none.
std::string apiSecurityWarning(const Config& cfg);

/// True when authentication is on with at least one token.
bool TokensInForce(const AuthConfig& auth);

/// Splits "host:port" as a network address ("[::1]:80" gives "::1" and "80"); false when it
/// does not split.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace quarn::serve::openaiapi::config
