// What the session hub asks of the execution runtime, its decision service and the lease layer.
// The hub holds these narrow views; ExecutionOf and DecisionsOf make them of the real ones.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::execution {
class ExecutionRuntime;
class DecisionService;
}  // namespace quarn::agentruntime::execution

namespace quarn::agentruntime::session {

/// The run state machine of a session's current run. Safe from any thread.
class ExecutionRuntime {
 public:
  virtual ~ExecutionRuntime() = default;
  /// The id of the last run begun (kept after it finishes) and whether a run is active.
  virtual std::pair<std::string, bool> Active() const = 0;
  /// Stops the active run with `reason` and waits for it within `ctx`; an error when the run
  /// did not end in time or its end could not be stored.
  virtual Status ShutdownContext(const Context& ctx, const std::string& reason) = 0;
};

/// A pending approval or question of some run.
struct PendingDecision {
  std::string RunID;
  std::string RequestID;
};

/// The pending approvals and questions of a session. Safe from any thread.
class DecisionService {
 public:
  virtual ~DecisionService() = default;
  virtual std::vector<PendingDecision> Pending() const = 0;
  /// Answers every pending decision of `run_id` with `value`.
  virtual void ClearRunWithValue(const std::string& run_id, const std::string& value) = 0;
};

/// Whether this process still holds the session's runtime lease for `run_id` with `purpose`.
class RuntimeLeaseValidator {
 public:
  virtual ~RuntimeLeaseValidator() = default;
  virtual Status ValidateRuntimeLeaseContext(const Context& ctx, const std::string& session_dir,
                                             const std::string& session_id,
                                             const std::string& run_id,
                                             const std::string& purpose) = 0;
};

/// The hub's views of the execution runtime and the decision service (null stays null).
std::shared_ptr<ExecutionRuntime> ExecutionOf(
    std::shared_ptr<execution::ExecutionRuntime> runtime);
std::shared_ptr<DecisionService> DecisionsOf(
    std::shared_ptr<execution::DecisionService> decisions);

}  // namespace quarn::agentruntime::session
