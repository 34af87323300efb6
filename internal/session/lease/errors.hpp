// The errors of the runtime leases, one process-wide value each, compared by identity
// (IsError) through any wrapping.
#pragma once

#include "internal/util/error.hpp"

namespace quarn::session::lease {

// The holder may also be another guard of this same process; RuntimeLeaseGuardInUseHere tells the
// two cases apart.
inline const ErrorKind ErrRuntimeLeaseHeld{"session runtime lease is held by another process"};
// Also returned when ValidateRuntimeLeaseContext finds the run already terminal.
inline const ErrorKind ErrRuntimeLeaseLost{"session runtime lease was lost"};
inline const ErrorKind ErrRuntimeLeaseSessionMissing{
    "session runtime lease requires an existing session"};
inline const ErrorKind ErrSessionActiveDurableRun{"session has an active durable run"};
inline const ErrorKind ErrSessionActiveRunNeedsReconciliation{
    "session has an active durable run that requires reconciliation"};
inline const ErrorKind ErrSessionNoActiveRunToRecover{
    "session has no active durable run to recover"};
// Also covers a blank run id in recovery and in binding to an existing run, and a run id with no
// row in the session.
inline const ErrorKind ErrRuntimeLeaseRunMismatch{
    "session runtime lease run does not match the active durable run"};
inline const ErrorKind ErrRuntimeLeasePurposeDenied{
    "session runtime lease purpose does not allow this operation"};

}  // namespace quarn::session::lease
