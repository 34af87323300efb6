// `a2a` and its subcommands: the configuration template, the foreground server with its
// agent factory, and the small clients status, stop, card, send and discover.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/a2a/config.hpp"
#include "internal/a2a/executor.hpp"
#include "internal/a2a/server.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::cli {

inline constexpr int kA2ADefaultPort = 8093;
inline constexpr std::string_view kA2ADefaultTarget = "http://localhost:8093";

/// The built-in card at 127.0.0.1:8093.
a2a::AgentCard builtinAgentCard(const std::string& version);

/// What each incoming task's agent is built from (the per-task agent factory's fields).
struct A2AAgentFactoryConfig {
  config::Settings settings;
  std::shared_ptr<config::AllowConfig> allow;
  std::string provider;
  std::string model;
  std::string workDir;
  bool sandbox = false;
};

/// The agent factory of `a2a start`: one provider, session runtime and agent per task, with
/// no session log and no durable run. The fields are only read, so it is safe from any thread.
class simpleAgentFactory final : public a2a::AgentFactory {
 public:
  explicit simpleAgentFactory(A2AAgentFactoryConfig config);
  /// Errors: "create provider: %w", "sandbox enabled but unavailable: %w", and the session
  /// runtime's and agent assembly's own.
  Result<std::shared_ptr<agent::Agent>> CreateForA2A(const std::string& work_dir,
                                                     const std::string& mode) override;

 private:
  A2AAgentFactoryConfig config_;
  std::shared_ptr<const config::Settings> settings_;
};

/// The template writer of `a2a --init-a2a-config`.
using a2a::InitA2AConfig;

struct a2aStartFlags {
  int port = 0;
  std::string workDir, provider, model, authToken;
  bool sandbox = false;
};

/// The configuration and factory of `a2a start`, then the server until SIGINT or SIGTERM.
/// Errors: "get working directory: %w", "load settings: %w", the server's.
Status runA2AStart(const a2aStartFlags& flags, const std::string& version);
/// Prepares the start without running it (the first five steps), for callers and tests.
Result<std::pair<a2a::Config, A2AAgentFactoryConfig>> prepareA2AStart(const a2aStartFlags& flags);

/// `status` and `stop` probe `base` (http://127.0.0.1:8093) with a 2-second limit.
Status runA2AStatus(std::ostream& err, std::string_view base = "http://127.0.0.1:8093");
Status runA2AStop(std::ostream& err, std::string_view base = "http://127.0.0.1:8093");
void runA2ACard(std::ostream& out, const std::string& version);
/// Sends the words joined by spaces; prints the reply's text parts.
Status runA2ASend(const Context& ctx, std::ostream& out, const std::vector<std::string>& words,
                  std::string_view target, std::string_view token);
Status runA2ADiscover(const Context& ctx, std::ostream& out, std::string_view url);

/// `text` without C0 and C1 control characters other than line feed and tab, so that a
/// remote peer cannot drive the terminal.
std::string stripControlCharacters(std::string_view text);

}  // namespace quarn::cli
