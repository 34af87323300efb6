// Stand-in for the execution runtime and the lease check of the session catalogue: only what the
// session hub asks of them. The execution runtime and the lease layer replace these interfaces.
#pragma once

#include <string>
#include <utility>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::session {

/// The run state machine of a session's current run. Safe from any thread.
class ExecutionRuntime {
 public:
  virtual ~ExecutionRuntime() = default;
  /// The id of the last run begun (kept after it finishes) and whether a run is active.
  virtual std::pair<std::string, bool> Active() const = 0;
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

}  // namespace quarn::agentruntime::session
