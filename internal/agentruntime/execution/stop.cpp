/*
 * Turns a stop request into one inspection of the session and then the branch its ownership state
 * selects: the runtime in this process, a canceller for the remote run, recovery of an orphan, or
 * just a code. Ownership can change between the inspection and the action, so the local and remote
 * branches read the execution facts again and compare the lease's identity before they cancel. If
 * the comparison fails, they cancel nothing and answer from a new inspection. Where no action was
 * taken, passiveSessionStopResult derives the code from the state.
 */
#include "internal/agentruntime/execution/stop.hpp"

#include "internal/agentruntime/execution/projection_local.hpp"
#include "internal/agentruntime/execution/recovery_coordinator.hpp"
#include "internal/session/execution_facts.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run_recovery.hpp"

namespace quarn::agentruntime::execution {

namespace lease = session::lease;

void to_json(ordered_json& j, const SessionStopResult& result) {
  j = ordered_json::object();
  j["code"] = result.Code;
  j["execution"] = result.Execution;
}

namespace {

using StopAnswer = std::pair<SessionStopResult, Status>;

// The status tells whether the attempt broke down, not whether a run was stopped:
// "remote_stop_unsupported", for example, can go out with Ok.
StopAnswer answer(std::string_view code, SessionExecutionSnapshot snapshot, Status st = Ok()) {
  return {SessionStopResult{.Code = std::string(code), .Execution = std::move(snapshot)},
          std::move(st)};
}

constexpr std::string_view kUnavailable = "session_execution_state_unavailable";

// Re-inspects and answers passively; the re-inspection's error with the default snapshot.
StopAnswer passiveAfterReinspect(std::string_view session_dir, std::string_view session_id) {
  auto [fresh, st] = InspectSessionExecution(session_dir, session_id);
  if (!st) return answer(kUnavailable, std::move(fresh), std::move(st));
  return {passiveSessionStopResult(fresh), Ok()};
}

// The runtime of this process that runs the snapshot's run under the very lease the snapshot
// saw; none when anything changed since.
Result<std::shared_ptr<LocalRunControl>> localExecutionForStop(std::string_view session_dir,
                                                               const SessionExecutionSnapshot& p) {
  if (!p.ActiveRun || p.State != kExecLocal) return std::shared_ptr<LocalRunControl>();
  auto [facts, read] =
      session::ReadSessionExecutionFactsContext(Context::Background(), session_dir, p.SessionID);
  if (!read) return Fail(read.error());
  // The run ID alone does not prove the owner is the same, since the lease may have been taken
  // again for that run. If the snapshot saw epoch 4 and the lease now has epoch 5, the result is a
  // null control, and the caller answers passively instead of cancelling.
  bool unchanged = facts.ActiveRuns.size() == 1 && facts.ActiveRuns.front().ID == p.ActiveRun->ID &&
                   facts.Lease && facts.Lease->Valid &&
                   facts.Lease->Purpose == lease::kPurposeExecution &&
                   facts.Lease->RunID == p.ActiveRun->ID && facts.Lease->Epoch == p.LeaseEpoch &&
                   facts.Lease->OwnerInstanceID == p.LeaseOwnerInstanceID &&
                   facts.Lease->TokenHash == p.LeaseTokenIdentity;
  if (!unchanged) return std::shared_ptr<LocalRunControl>();
  return activeLocalExecution(facts.DatabaseIdentity, facts.ActiveRuns.front(), *facts.Lease);
}

StopAnswer requestLocalSessionStop(std::string_view session_dir,
                                   const SessionExecutionSnapshot& p) {
  auto runtime = localExecutionForStop(session_dir, p);
  if (!runtime) return answer(kUnavailable, p, Fail(runtime.error()));
  if (!*runtime) return passiveAfterReinspect(session_dir, p.SessionID);
  Result<bool> cancelled = (*runtime)->CancelDurable("run cancellation requested by user");
  // A cancel can fail because the run ended or changed hands meanwhile. If a fresh look no longer
  // shows a local run, the error is dropped and the new state is the answer; otherwise the error
  // is returned.
  if (!cancelled) {
    auto [fresh, st] = InspectSessionExecution(session_dir, p.SessionID);
    if (st && fresh.State != kExecLocal) return {passiveSessionStopResult(fresh), Ok()};
    return answer(kUnavailable, st ? std::move(fresh) : p, Fail(cancelled.error()));
  }
  if (*cancelled) {
    auto [fresh, st] = InspectSessionExecution(session_dir, p.SessionID);
    // The cancellation has been accepted, so a failed inspection does not turn the answer into an
    // error. The older snapshot is shown instead, with its run marked "cancelling".
    if (st) return answer("stop_accepted", std::move(fresh));
    SessionExecutionSnapshot shown = p;
    if (shown.ActiveRun) shown.ActiveRun->Status = "cancelling";
    return answer("stop_accepted", std::move(shown));
  }
  return passiveAfterReinspect(session_dir, p.SessionID);
}

std::optional<StopAnswer> requestLegacyLocalStop(std::string_view session_dir,
                                                 std::string_view session_id,
                                                 const std::function<bool()>& cancel,
                                                 const SessionExecutionSnapshot& p) {
  // No answer means that nothing was stopped and the caller picks the code. After a successful
  // cancel, a failed inspection falls back to the snapshot from before it.
  if (!cancel || !cancel()) return std::nullopt;
  auto [fresh, st] = InspectSessionExecution(session_dir, session_id);
  return answer("stop_accepted", st ? std::move(fresh) : p);
}

// Works in a fixed order: take the recovery lease, confirm the facts under it, open a recovery
// attempt, call the canceller, mark the run detached, release the lease, wake the coordinators.
// The local run is not finished here.
StopAnswer requestDetachedRemoteStop(const Context& ctx, std::string_view session_dir,
                                     const SessionStopRequest& request,
                                     const SessionExecutionSnapshot& p) {
  if (!p.ActiveRun || p.RemoteRunID.empty()) return answer(kUnavailable, p);
  if (!p.CanCancelRemote || !request.CancelRemote) {
    // A remote run that has already ended needs no cancelling, just collecting, so the
    // coordinators are woken for it.
    if (isRemoteResponseTerminal(p.RemoteState)) {
      wakeRecoveryCoordinators(session_dir);
      return answer("recovery_started", p);
    }
    return answer("remote_stop_unsupported", p);
  }
  const std::string& run_id = p.ActiveRun->ID;
  auto guard = lease::AcquireRecoveryContext(ctx, session_dir, p.SessionID, run_id);
  if (!guard) return passiveAfterReinspect(session_dir, p.SessionID);
  // The guard releases the recovery lease on every way out.
  auto [facts, read] = session::ReadSessionExecutionFactsContext(ctx, session_dir, p.SessionID);
  if (!read) return answer(kUnavailable, p, std::move(read));
  lease::RuntimeLeaseBinding binding = (*guard)->Binding();
  // The facts must show the very recovery lease this call acquired, by owner, token and epoch, and
  // recovery must still choose to keep the remote run. Otherwise the canceller is not called.
  bool confirmed =
      facts.ActiveRuns.size() == 1 && facts.ActiveRuns.front().ID == run_id && facts.Lease &&
      facts.Lease->Valid && facts.Lease->Purpose == lease::kPurposeRecovery &&
      facts.Lease->RunID == run_id && facts.Lease->OwnerInstanceID == binding.OwnerInstanceID &&
      facts.Lease->TokenHash == binding.TokenHash && facts.Lease->Epoch == binding.Epoch &&
      defaultRunRecoveryAction(facts) == kRecoveryKeepRemote;
  // Released before the new inspection, so the snapshot does not show this call's own recovery
  // lease.
  if (!confirmed) {
    (*guard)->Release();
    return passiveAfterReinspect(session_dir, p.SessionID);
  }
  const session::SessionRun& run = facts.ActiveRuns.front();
  const session::ResponseRun& remote = *facts.LinkedResponseRun;
  // Opened before the remote call, so that a failure has an attempt number to be recorded against.
  // The epoch passed is the snapshot's, not that of the guard.
  auto attempt = session::BeginSessionRunRecoveryContext(ctx, session_dir, run.SessionID, run.ID,
                                                         p.LeaseEpoch, kRecoveryTriggerUserStop,
                                                         "remote_run_cancelled_by_user");
  if (!attempt) return answer(kUnavailable, p, Fail(attempt.error()));
  Status cancelled = request.CancelRemote(ctx, RemoteStopRequest{.SessionID = run.SessionID,
                                                                 .RunID = run.ID,
                                                                 .RemoteRunID = remote.LocalRunID,
                                                                 .Provider = remote.Provider,
                                                                 .State = remote.State});
  if (!cancelled) {
    // An unsupported provider is a normal answer: the record goes back to detached and the status
    // stays Ok. Any other error is stored on the attempt, prefixed with "cancel remote run", and
    // returned to the caller.
    if (IsError(cancelled.error(), ErrRemoteStopUnsupported)) {
      (void)session::MarkSessionRunRecoveryDetachedContext(ctx, session_dir, run.SessionID, run.ID);
      return answer("remote_stop_unsupported", p);
    }
    Error failed = failRunRecoveryAttemptContext(ctx, session_dir, attempt->Attempt,
                                                 Wrap(cancelled.error(), "cancel remote run"), run);
    return answer("remote_stop_failed", p, Fail(std::move(failed)));
  }
  Status detached =
      session::MarkSessionRunRecoveryDetachedContext(ctx, session_dir, run.SessionID, run.ID);
  if (!detached) return answer(kUnavailable, p, std::move(detached));
  (*guard)->Release();
  // Done after the release, so this call's recovery lease is gone when the coordinators look.
  wakeRecoveryCoordinators(session_dir);
  auto [fresh, st] = InspectSessionExecution(session_dir, p.SessionID);
  return answer("remote_stop_accepted", st ? std::move(fresh) : p);
}

}  // namespace

SessionStopResult passiveSessionStopResult(const SessionExecutionSnapshot& snapshot) {
  // States without a branch below keep this code, among them the local one.
  std::string_view code = kUnavailable;
  const std::string& state = snapshot.State;
  if (state == kExecIdle)
    code = "no_active_run";
  else if (state == kExecExternal)
    code = "session_run_owned_elsewhere";
  else if (state == kExecOrphaned || state == kExecRecoveryFailed)
    code = "session_recovery_failed";
  else if (state == kExecReserved)
    code = "session_reserved";
  else if (state == kExecDetachedRemote)
    code = "remote_stop_unsupported";
  return SessionStopResult{.Code = std::string(code), .Execution = snapshot};
}

std::pair<SessionStopResult, Status> RequestSessionStop(const Context& ctx,
                                                        std::string_view session_dir,
                                                        std::string_view session_id,
                                                        const SessionStopRequest& request) {
  auto [p, inspected] = InspectSessionExecution(session_dir, session_id);
  if (!inspected) return answer(kUnavailable, std::move(p), std::move(inspected));
  // A session without an active run also fails a request that names one: asking for "run-9" on an
  // idle session answers "session_run_target_changed", not "no_active_run".
  if (!request.RunID.empty() && (!p.ActiveRun || p.ActiveRun->ID != request.RunID)) {
    return answer("session_run_target_changed", std::move(p));
  }
  const std::string state = p.State;  // a copy: p is moved into answers below
  if (state == kExecIdle || state == kExecReserved) {
    // The legacy callback is tried in these two states alone; in the others a run or its lease is
    // handled by the branches below.
    if (auto legacy =
            requestLegacyLocalStop(session_dir, session_id, request.LegacyLocalCancel, p)) {
      return std::move(*legacy);
    }
    return answer(state == kExecIdle ? "no_active_run" : "session_reserved", std::move(p));
  }
  if (state == kExecLocal) return requestLocalSessionStop(session_dir, p);
  if (state == kExecExternal) return answer("session_run_owned_elsewhere", std::move(p));
  if (state == kExecDetachedRemote) return requestDetachedRemoteStop(ctx, session_dir, request, p);
  // Recovery ends runs, so it is reached by the two states named here and not by an unrecognised
  // one.
  if (state != kExecOrphaned && state != kExecRecoveryFailed) {
    return answer(kUnavailable, std::move(p));
  }
  auto stopped = StopOrphanedSessionRunContextForRun(ctx, session_dir, session_id, request.RunID,
                                                     request.BeforeFail);
  // Inspected whether or not recovery succeeded, so an error answer also carries the current
  // state. On success, idle means the orphan was ended; any other state is mapped passively, for
  // instance when another process has taken the session.
  auto [fresh, st] = InspectSessionExecution(session_dir, session_id);
  if (!stopped) {
    return answer("session_recovery_failed", st ? std::move(fresh) : std::move(p),
                  Fail(stopped.error()));
  }
  if (!st) return answer(kUnavailable, std::move(fresh), std::move(st));
  if (fresh.State == kExecIdle) return answer("recovery_started", std::move(fresh));
  return {passiveSessionStopResult(fresh), Ok()};
}

}  // namespace quarn::agentruntime::execution
