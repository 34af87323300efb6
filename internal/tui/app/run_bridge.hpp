// One agent run of the terminal UI: the durable run under the session's admission lease,
// its decisions as run events, and its end with retries.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/artifact_collector.hpp"
#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::tui::app {

namespace execution = agentruntime::execution;

class tuiRun {
 public:
  /// Test seam: runs inside start after the lease is taken and before the durable begin.
  using AdmissionHook = std::function<void()>;

  static std::shared_ptr<tuiRun> newTUIRun(std::string session_id, std::string session_dir);

  /// Takes the lease, writes intent, run and start event, starts the agent. A run that was
  /// finished while this ran winds itself up: cancelled, lease released, agent aborted.
  Result<agent::EventChannel> start(const Context& ctx, std::shared_ptr<agent::Agent> agent,
                                    const agentruntime::session::InputSubmission& submission,
                                    const provider::Message& user_message);

  Status registerDecision(const std::string& id, const std::string& kind);
  Status resolveDecision(const std::string& id, const std::string& kind, const std::string& value);
  Status persistDecision(const std::string& id, const std::string& kind, const std::string& status,
                         const std::string& value, const ordered_json& payload);
  void clearDecisions(const std::string& status);
  void waitForApproval();
  void waitForQuestion();
  void resume();
  void cancel();
  /// Ends the run in `state` once; later calls do nothing.
  void finish(const std::string& state);

  const std::string& id() const { return id_; }
  const std::string& sessionID() const { return session_id_; }
  const std::string& sessionDir() const { return session_dir_; }
  std::shared_ptr<execution::ExecutionRuntime> execution() const { return execution_; }
  std::shared_ptr<execution::DecisionService> decisions() const { return decisions_; }
  bool finished() const;

  std::string workDir;
  std::string model;
  std::string mode;
  std::shared_ptr<agentruntime::session::ArtifactCollector> artifacts;
  AdmissionHook admissionHook;

 private:
  tuiRun() = default;
  void releaseLocked();
  execution::RunEvent finishEvent(const std::string& state) const;

  std::string id_;
  std::string session_id_;
  std::string session_dir_;
  std::shared_ptr<execution::ExecutionRuntime> execution_;
  std::shared_ptr<execution::DecisionService> decisions_;

  // start runs on a command thread while finish runs on the update thread.
  mutable std::mutex mu_;
  std::function<void()> release_runtime_;
  bool finished_ = false;
  bool begun_ = false;
  bool starting_ = false;
};

/// The decision status recorded for a decision still open when the run ends in `state`.
std::string decisionTerminalStatus(const std::string& state);

/// At session activation: the open decisions of a terminal-UI run that a previous process
/// left unfinished are closed ("timed_out" when their time ran out, else "cancelled") and the
/// session's orphaned runs are recovered. A run whose lease another live process still
/// renews is left alone.
Status recoverTUIOrphanedDecisions(const std::string& session_dir, const std::string& session_id);

}  // namespace quarn::tui::app
