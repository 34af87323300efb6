// `a2a` and its subcommands: the configuration template, the foreground server (handed to the
// A2A server once it is part of the program), and the small clients status, stop, card, send
// and discover.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::cli {

inline constexpr int kA2ADefaultPort = 8093;
inline constexpr std::string_view kA2ADefaultTarget = "http://localhost:8093";

struct A2ASkill {
  std::string ID, Name, Description;
};

struct A2AAgentCard {
  std::string Name, Description, URL, Version;
  bool Streaming = false;
  bool PushNotifications = false;
  std::vector<A2ASkill> Skills;
};

ordered_json ToJSON(const A2AAgentCard& card);
/// Reads what it can; members of the wrong type stay empty.
A2AAgentCard AgentCardFromJSON(const ordered_json& value);
/// The built-in card at 127.0.0.1:8093.
A2AAgentCard builtinAgentCard(const std::string& version);

/// The A2A server's configuration as `a2a start` builds it.
struct A2AServerConfig {
  int Port = kA2ADefaultPort;
  std::string Host = "127.0.0.1";
  std::string AuthToken;
  std::string WorkDir;
};

/// What each incoming task's agent is built from (the per-task agent factory's fields).
struct A2AAgentFactoryConfig {
  config::Settings settings;
  std::shared_ptr<config::AllowConfig> allow;
  std::string provider;
  std::string model;
  std::string workDir;
  bool sandbox = false;
};

/// Runs the A2A server in the foreground until SIGINT or SIGTERM; installed by the
/// program's wiring once the server is part of it.
using A2AServerRunner = std::function<Status(const A2AServerConfig&, const std::string& version,
                                             const A2AAgentFactoryConfig&)>;
void SetA2AServerRunner(A2AServerRunner runner);

struct a2aStartFlags {
  int port = 0;
  std::string workDir, provider, model, authToken;
  bool sandbox = false;
};

/// Writes `a2a.json` in the configuration folder (0600, folder 0700) with a freshly
/// generated bearer token, printed once on `out`. Without `force` an existing file fails
/// with "a2a.json already exists: %s" (and a warning when it still holds the old public
/// placeholder secret).
Result<std::string> InitA2AConfig(bool force, std::ostream& out);

/// The configuration and factory of `a2a start`, then the server. Errors: "get working
/// directory: %w", "load settings: %w", the server's, or that the server is not available.
Status runA2AStart(const a2aStartFlags& flags, const std::string& version);
/// Prepares the start without running it (the first five steps), for callers and tests.
Result<std::pair<A2AServerConfig, A2AAgentFactoryConfig>> prepareA2AStart(
    const a2aStartFlags& flags);

/// `status` and `stop` probe `base` (http://127.0.0.1:8093) with a 2-second limit.
Status runA2AStatus(std::ostream& err, std::string_view base = "http://127.0.0.1:8093");
Status runA2AStop(std::ostream& err, std::string_view base = "http://127.0.0.1:8093");
void runA2ACard(std::ostream& out, const std::string& version);
/// Sends the words joined by spaces; prints the reply's text parts.
Status runA2ASend(const Context& ctx, std::ostream& out, const std::vector<std::string>& words,
                  std::string_view target, std::string_view token);
Status runA2ADiscover(const Context& ctx, std::ostream& out, std::string_view url);

/// GET of the card at `base` + "/.well-known/agent.json". Errors: "get agent card: %w",
/// "get agent card: status %d", "decode agent card: %w".
Result<A2AAgentCard> GetAgentCard(const Context& ctx, std::string_view base);

/// `text` without C0 and C1 control characters other than line feed and tab, so that a
/// remote peer cannot drive the terminal.
std::string stripControlCharacters(std::string_view text);

}  // namespace quarn::cli
