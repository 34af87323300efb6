// This process's own executions, as ownership, admission and stop ask about them: whether a
// session's own run is finishing, and the control of a run executed here under a given lease.
// The local execution registry answers unless a test installs its own implementation.
#pragma once

#include <memory>
#include <string_view>

#include "internal/session/lease/leases.hpp"
#include "internal/session/run.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::execution {

/// One run executed by this process.
class LocalRunControl {
 public:
  virtual ~LocalRunControl() = default;
  /// Persists "cancelling" with the reason and cancels the run; whether a run was cancelled.
  [[nodiscard]] virtual Result<bool> CancelDurable(std::string_view reason) = 0;
};

class LocalExecutions {
 public:
  virtual ~LocalExecutions() = default;
  /// This process holds the session's lease and its registered execution of the session has
  /// already selected its terminal state.
  virtual bool Draining(std::string_view session_dir, std::string_view session_id) = 0;
  /// The execution registered for `run` under `lease` (same epoch, owner, token hash and
  /// purpose) when it reports that run active; null otherwise.
  virtual std::shared_ptr<LocalRunControl> Active(
      std::string_view database_identity, const quarn::session::SessionRun& run,
      const quarn::session::lease::RuntimeLeaseSnapshot& lease) = 0;
};

/// Installs the process's implementation (null restores the registry's). Safe from any thread.
void InstallLocalExecutions(std::shared_ptr<LocalExecutions> executions);
/// The installed implementation, or null.
std::shared_ptr<LocalExecutions> InstalledLocalExecutions();

/// Shorthands over the installed implementation (false / null without one).
bool localExecutionDrainingForAdmission(std::string_view session_dir, std::string_view session_id);
std::shared_ptr<LocalRunControl> activeLocalExecution(
    std::string_view database_identity, const quarn::session::SessionRun& run,
    const quarn::session::lease::RuntimeLeaseSnapshot& lease);

}  // namespace quarn::agentruntime::execution
