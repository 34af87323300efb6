// The session runtime of a command-line run with everything the switches add to it, its
// clean-up (the interactive launch is in interactive.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quarn/run_options.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/sandbox/options.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::cron {
class CronStore;
class Scheduler;
}  // namespace quarn::cron

namespace quarn::cli {

/// The assembled runtime of one command-line run. Lives until the spine returns; `cleanup`
/// is never empty and tolerates a second call. Used on the main thread.
struct runtimeSetup {
  std::shared_ptr<agent::AgentManager> agentManager;
  std::shared_ptr<agentruntime::session::SessionRuntime> runtime;
  /// With --cron only: the session's view of the jobs (what the cron tool uses) and the
  /// running scheduler, which the clean-up stops before the runtime shuts down.
  std::shared_ptr<cron::CronStore> cronStore;
  std::shared_ptr<cron::Scheduler> cronScheduler;
  std::shared_ptr<config::AllowConfig> allow;
  std::function<void()> cleanup;
};

/// The sandbox level of the switches and settings: none unless --sandbox or the settings
/// enable it; strict only for the settings level "strict"; standard otherwise.
sandbox::Level sandboxLevelFor(bool sandbox_flag, const config::SandboxSettings& settings);

/// Builds the session hub for `opts` (session id and work directory filled in) with the
/// question and A2A master tools, the bound expert, the agent manager, the sub-agent,
/// delegation and workflow tools the switches ask for, and with --cron the cron tool and a
/// started scheduler. Errors: the hub build's and the agent manager's unchanged, "load
/// a2a-list.json: %w", "expert binding requires a session", "bind expert %q: %w"; the hub is
/// closed on every failure after it was built. Call on the main thread.
Result<runtimeSetup> setupAgentRuntime(const Context& ctx,
                                       std::shared_ptr<provider::Provider> provider,
                                       const std::string& provider_name, provider::ModelPtr model,
                                       std::shared_ptr<const config::Settings> settings,
                                       std::shared_ptr<session::Manager> manager,
                                       const runOptions& opts);

/// When --verbose: one line on stderr per switched-on mode.
void logRuntimeModes(const runOptions& opts);

/// The arguments of a reload: the session-selecting flags dropped.
std::vector<std::string> filterReloadArgs(const std::vector<std::string>& args);

}  // namespace quarn::cli
