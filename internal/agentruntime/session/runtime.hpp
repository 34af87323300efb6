// The per-session hub every front end holds: the bound session, its source and policy, and the
// run-time pieces its agents are built from. One read-write lock guards every field.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/agent/config.hpp"
#include "internal/agent/services.hpp"
#include "internal/agentruntime/session/execution_standin.hpp"
#include "internal/agentruntime/session/source.hpp"

namespace quarn::agentruntime::session {

inline const ErrorKind kRuntimeNil{"agent runtime is nil"};
inline const ErrorKind kRuntimeClosed{"agent runtime is closed"};

/// Shared by the front end and the hooks of the agents built from it; every method is safe from
/// any thread. Snapshots keep answering after Close.
class SessionRuntime {
 public:
  SessionRuntime(std::string id, RuntimeSource source, std::string work_dir,
                 std::shared_ptr<agent::SessionLog> manager,
                 std::shared_ptr<RuntimeLeaseValidator> leases);

  /// "agent runtime is closed" once closed.
  Status ensureOpen() const;
  /// Replace the attached run pieces; not refused after Close. Null detaches.
  void SetExecution(std::shared_ptr<ExecutionRuntime> execution);
  void Close();

  ExecutionPolicy PolicySnapshot() const;

 private:
  friend agent::BeforeToolExecuteFunc beforeToolExecuteForRuntime(
      std::shared_ptr<SessionRuntime> runtime);

  mutable std::shared_mutex mu_;
  bool closed_ = false;                            // guarded by mu_
  std::string id_;                                 // guarded by mu_
  ExecutionPolicy policy_;                         // guarded by mu_
  std::string work_dir_;                           // guarded by mu_
  std::shared_ptr<agent::SessionLog> manager_;     // guarded by mu_
  std::shared_ptr<ExecutionRuntime> execution_;    // guarded by mu_
  std::shared_ptr<RuntimeLeaseValidator> leases_;  // set once
};

/// "agent runtime is nil" for a null runtime, else ensureOpen.
Status ensureOpen(const SessionRuntime* runtime);

/// The channel screening over `policy`, then `inner` (may be empty) when the call passes.
agent::BeforeToolCallFunc beforeToolCallForPolicy(ExecutionPolicy policy,
                                                  agent::BeforeToolCallFunc inner);
/// Refuses a side-effecting tool unless this process still runs that run of the session and
/// holds its lease. Holds the runtime weakly-free: the hook keeps it alive.
agent::BeforeToolExecuteFunc beforeToolExecuteForRuntime(std::shared_ptr<SessionRuntime> runtime);
/// `first`, and unless it blocks, `second`.
agent::BeforeToolExecuteFunc composeBeforeToolExecute(agent::BeforeToolExecuteFunc first,
                                                      agent::BeforeToolExecuteFunc second);
agent::ToolCallBlockResult blockToolExecutionFence(std::string_view reason);

}  // namespace quarn::agentruntime::session
