// The worker host of real runs: each agent task runs as a sub-agent of the agent that
// called the run tool, created through the session's agent manager and destroyed after.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/agent/event.hpp"
#include "internal/agent/manager.hpp"
#include "internal/workflow/records.hpp"

namespace quarn::workflow {

inline constexpr int64_t kDefaultWorkerIterations = 50;

/// Built once per run-tool call from the values of the call's context. RunAgent may run on
/// several threads at once; each call owns its worker.
class AgentHost final : public Host {
 public:
  std::shared_ptr<agent::AgentManager> Manager;
  std::string ParentID;
  std::string ParentMode;
  agent::EventChannel ParentEventCh;
  std::optional<Context> ParentRunCtx;

  /// The host of the calling agent's tool call `ctx`.
  static std::shared_ptr<AgentHost> FromContext(std::shared_ptr<agent::AgentManager> manager,
                                                const Context& ctx);

  Outcome RunAgent(const Context& ctx, const AgentTask& task) override;

  /// The mode a worker runs in: the task's when the parent's mode allows it, else the
  /// parent's, else "yolo".
  std::string workerMode(const std::string& task_mode) const;
};

/// "agent-" plus the trimmed name, plus "[key]" for a non-blank key; empty for a blank name.
std::string workflowAgentID(const std::string& name, const std::string& instance_key);
std::string buildTaskPrompt(const AgentTask& task);

}  // namespace quarn::workflow
