// The local execution registry: which ExecutionRuntime of this process runs the durable run a
// session's runtime lease is bound to. Process-wide, empty at start, nothing durable; every
// function is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/run.hpp"

namespace quarn::agentruntime::execution {

inline const ErrorKind ErrLocalExecutionAlreadyRegistered{
    "local execution binding already registered"};

/// The database identity, session id, run id and epoch of a binding, NUL separated.
std::string localExecutionKey(const RuntimeLeaseBinding& binding);

/// True when this process holds a live lease of the session and a registered local execution
/// of that session (same database) has already selected its terminal state: it is finishing.
bool localExecutionDraining(std::string_view session_dir, std::string_view session_id);

/// The runtime registered for the run under the lease `lease` (same epoch, owner, token hash
/// and purpose) and whether it reports that run active. (null, false) otherwise, also when
/// the runtime is no longer alive.
std::pair<std::shared_ptr<ExecutionRuntime>, bool> registeredLocalExecution(
    std::string_view database_identity, const quarn::session::SessionRun& run,
    const quarn::session::lease::RuntimeLeaseSnapshot& lease);

/// Number of entries, for tests.
std::size_t localExecutionRegistrySize();

}  // namespace quarn::agentruntime::execution
