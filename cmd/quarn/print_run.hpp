// Print mode: one prompt answered without the terminal UI, under the session's lease and as
// a durable run when there is a session; and the small helpers beside it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/quarn/print_output.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

/// What the spine hands to print mode.
struct printRunInputs {
  std::vector<std::string> args;  // prompt words
  std::shared_ptr<provider::Provider> provider;
  std::string providerName;
  provider::ModelPtr model;
  std::shared_ptr<const config::Settings> settings;
  std::string mode;
  std::string thinking;
  /// May be null: the run then has no session.
  std::shared_ptr<session::Manager> manager;
  std::string extraContext;
  std::string ruleContent;
  bool multiAgent = false;
  bool delegate = false;
  bool workflows = false;
  bool json = false;
  /// May be null: the run's agent is then not registered with it.
  std::shared_ptr<agent::AgentManager> agentManager;
  /// Required: the assembled session hub the agent is built from.
  std::shared_ptr<agentruntime::session::SessionRuntime> runtime;
};

/// Runs one prompt on the calling thread. No error means success; output already written
/// stays written. With JSON output every failure ends the stream with one "error" or
/// "finished" line.
Status runPrint(const printRunInputs& in, const printSinks& sinks = printSinks::Standard());

/// The provider factory with no cache-control override and without the strict switch.
Result<provider::factory::Created> createProvider(const config::Settings& settings,
                                                  const std::string& provider_name,
                                                  const std::string& model_id);

/// Discards input already waiting on stdin (a 50 ms read deadline).
void clearStdin();

/// The compact request JSON of a durable print run (sorted keys, <>& escaped).
std::string printRequestJSON(const std::string& message, const std::string& mode,
                             const std::string& model, const std::string& work_dir);
std::string printPolicyJSON(const std::string& mode, const std::string& work_dir);

}  // namespace quarn::cli
