/*
 * Turns a session's stored facts into a snapshot that says who is running it and what a client may
 * do. An inspection asks the ownership cache first; on a miss it reads the database, primes the
 * cache with what it read and projects those facts. The projection starts from a default that is
 * busy and allows nothing, then branches on the number of active runs and on whether the lease is
 * valid. Submitting is opened in the idle branch alone, so a case that sets too little errs
 * towards refusing.
 */
#include "internal/agentruntime/execution/projection.hpp"

#include "internal/agentruntime/execution/inspection.hpp"
#include "internal/agentruntime/execution/projection_local.hpp"
#include "internal/agentruntime/execution/recovery_coordinator.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/ownership_cache.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::execution {

namespace lease = session::lease;

namespace {

SessionRunSummary summaryOf(const session::SessionRun& run) {
  return SessionRunSummary{.ID = run.ID,
                           .Status = run.Status,
                           .Source = run.Source,
                           .Model = run.Model,
                           .Mode = run.Mode,
                           .StartedAt = run.StartedAt,
                           .UpdatedAt = run.UpdatedAt};
}

// The run is executed under a valid lease of purpose "run" or "execution" naming it.
void projectExecuting(SessionExecutionSnapshot& s, std::string_view session_dir,
                      std::string_view session_id, const session::SessionExecutionFacts& facts,
                      const session::SessionRun& run, const lease::RuntimeLeaseSnapshot& held) {
  // The phase is "executing" in all three outcomes, the inconsistent one included; State and
  // Running tell them apart.
  s.Phase = "executing";
  // Asked first because it alone proves that the run can be cancelled here: a lease binding shows
  // ownership, not a working execution.
  if (activeLocalExecution(facts.DatabaseIdentity, run, held)) {
    s.State = std::string(kExecLocal);
    s.Running = true;
    s.CanCancelLocal = true;
    s.DisplayOwnerScope = "local";
    return;
  }
  // Reached when no local execution matched. For an "execution" lease held here that is a
  // contradiction, so Running stays false. A lease of purpose "run" does not enter this branch and
  // is reported as external.
  auto [binding, bound] = lease::CurrentRuntimeLeaseBinding(session_dir, session_id);
  if (bound && sameLeaseIdentity(binding, held) && held.Purpose == lease::kPurposeExecution) {
    // This process owns the lease, yet no local execution runs the run.
    s.State = std::string(kExecInconsistent);
    s.DisplayOwnerScope = "local";
    return;
  }
  // DisplayOwnerScope keeps the value that projectLeased worked out from the binding.
  s.State = std::string(kExecExternal);
  s.Running = true;
}

// Linkage and state are worked out separately from the same lease. A "run" lease without a run id
// gives "legacy_unbound" and still counts as executing; an "execution" lease without one gives
// "mismatched" and an inconsistent state.
void projectLeased(SessionExecutionSnapshot& s, std::string_view session_dir,
                   std::string_view session_id, const session::SessionExecutionFacts& facts,
                   const session::SessionRun& run, const lease::RuntimeLeaseSnapshot& held) {
  // Set before the branches below, since projectExecuting overwrites it in its local cases and
  // relies on it in the external one.
  s.DisplayOwnerScope = leaseOwnerScope(session_dir, held);
  if (held.RunID == run.ID) {
    s.LinkageState = "bound";
  } else if (held.RunID.empty() && held.Purpose == lease::kPurposeRun) {
    s.LinkageState = "legacy_unbound";
  } else {
    s.LinkageState = "mismatched";
  }
  const std::string& purpose = held.Purpose;
  bool names_run = held.RunID == run.ID;
  if (purpose == lease::kPurposeRun && (held.RunID.empty() || names_run)) {
    projectExecuting(s, session_dir, session_id, facts, run, held);
  } else if (purpose == lease::kPurposeExecution && names_run) {
    projectExecuting(s, session_dir, session_id, facts, run, held);
  } else if (purpose == lease::kPurposeRecovery && names_run) {
    // Another attempt holds the run at this moment, so the session is reserved and Running stays
    // false.
    s.State = std::string(kExecReserved);
    s.Phase = "recovering";
    s.RecoveryAction = "retry_recovery";
  } else {
    // The lease does not fit the active run. Phase stays empty unless the purpose explains it, for
    // instance "admitting" while an admission lease meets a run that is still active.
    s.State = std::string(kExecInconsistent);
    if (purpose == lease::kPurposeAdmission) s.Phase = "admitting";
    if (purpose == lease::kPurposeFork || purpose == lease::kPurposeMutation) s.Phase = "reserved";
  }
}

// Called with one active run and no valid lease. The run is either carried on by its remote
// provider or is an orphan.
void projectUnleased(SessionExecutionSnapshot& s, std::string_view session_dir,
                     const session::SessionExecutionFacts& facts) {
  if (defaultRunRecoveryAction(facts) == kRecoveryKeepRemote) {
    // The dereference holds because "keep_remote" is returned solely when a linked remote run is
    // present.
    const session::ResponseRun& remote = *facts.LinkedResponseRun;
    // The provider may have finished while the local run is still marked active. "completed" gives
    // "recovering" with "finalize_remote"; "in_progress" gives "executing" with "reattach_remote",
    // cancellable until a cancel has been requested.
    bool terminal = isRemoteResponseTerminal(remote.State);
    s.State = std::string(kExecDetachedRemote);
    s.Phase = terminal ? "recovering" : "executing";
    s.Running = !terminal;
    s.CanCancelRemote = !terminal && !remote.CancelRequested;
    s.RecoveryAction = terminal ? "finalize_remote" : "reattach_remote";
    s.DisplayOwnerScope = "remote";
    s.RemoteRunID = remote.LocalRunID;
    s.RemoteProvider = remote.Provider;
    s.RemoteState = remote.State;
    return;
  }
  bool failed = facts.Recovery && facts.Recovery->State == session::kRecoveryFailed;
  s.State = std::string(failed ? kExecRecoveryFailed : kExecOrphaned);
  s.Phase = "recovering";
  s.RecoveryAction = failed ? "retry_recovery" : "recover_orphan";
  s.DisplayOwnerScope = "none";
  // Even a plain inspection reaches this, so looking at an orphan is enough to get its recovery
  // going. Remote runs return above and wake nothing.
  wakeRecoveryCoordinators(session_dir);
}

}  // namespace

SessionExecutionSnapshot projectSessionExecutionFromFacts(
    std::string_view session_dir, std::string_view session_id,
    const session::SessionExecutionFacts& facts) {
  SessionExecutionSnapshot s = newSessionExecutionSnapshot(session_id);
  s.Source = "db";
  s.SessionExists = facts.SessionExists;
  if (!facts.SessionExists) {
    s.Phase = "missing";
    return s;
  }
  // Copied even when the lease has expired, so the snapshot still shows the last owner; validity
  // is judged separately below.
  if (facts.Lease) {
    const lease::RuntimeLeaseSnapshot& row = *facts.Lease;
    s.LeasePurpose = row.Purpose;
    s.LeaseEpoch = row.Epoch;
    if (!row.ExpiresAt.IsZero()) s.LeaseExpiresAt = row.ExpiresAt;
    s.LeaseOwnerInstanceID = row.OwnerInstanceID;
    s.LeaseOwnerPID = row.OwnerPID;
    s.LeaseTokenIdentity = row.TokenHash;
  }
  // With several active runs none can be singled out, so ActiveRun stays unset and the session
  // stays busy.
  if (facts.ActiveRuns.size() > 1) {
    s.State = std::string(kExecInconsistent);
    s.LinkageState = "mismatched";
    return s;
  }
  bool valid_lease = facts.Lease && facts.Lease->Valid;
  if (facts.ActiveRuns.empty()) {
    if (valid_lease) {
      s.State = std::string(kExecReserved);
      // No run is active, so a "run" or "execution" lease reads as "releasing": its run has ended
      // and the lease is about to go.
      s.Phase = leasePhase(facts.Lease->Purpose, false);
      s.DisplayOwnerScope = leaseOwnerScope(session_dir, *facts.Lease);
    } else {
      s.State = std::string(kExecIdle);
      s.Busy = false;
      s.CanSubmit = true;
      s.DisplayOwnerScope = "none";
    }
    return s;
  }
  const session::SessionRun& run = facts.ActiveRuns.front();
  s.ActiveRun = summaryOf(run);
  if (facts.Recovery) {
    s.RecoveryAttempt = facts.Recovery->Attempt;
    s.RecoveryLastError = facts.Recovery->LastError;
    s.RecoveryNextAt = facts.Recovery->NextRetryAt;
  }
  if (valid_lease) {
    projectLeased(s, session_dir, session_id, facts, run, *facts.Lease);
  } else {
    projectUnleased(s, session_dir, facts);
  }
  return s;
}

std::pair<SessionExecutionSnapshot, Status> InspectSessionExecution(std::string_view session_dir,
                                                                    std::string_view session_id) {
  std::string identity = lease::RuntimeDatabaseIdentity(session_dir);
  if (auto [cached, found] =
          inspectSessionExecutionFromOwnershipCache(session_dir, session_id, identity);
      found) {
    return {std::move(cached), Ok()};
  }
  auto [facts, read] =
      session::ReadSessionExecutionFactsContext(Context::Background(), session_dir, session_id);
  // The default snapshot is busy and not submittable, so a caller that overlooks the error does
  // not start a second run.
  if (!read) return {newSessionExecutionSnapshot(session_id), std::move(read)};
  lease::PrimeRuntimeOwnership(identity, session_id, facts.Lease, sessionExecutionRunID(facts),
                               sessionExecutionRunStatus(facts));
  return {projectSessionExecutionFromFacts(session_dir, session_id, facts), Ok()};
}

// Results are keyed by the id exactly as passed, while the facts are looked up by the trimmed id.
std::map<std::string, SessionExecutionSnapshot> InspectSessionExecutions(
    std::string_view session_dir, const std::vector<std::string>& session_ids) {
  std::map<std::string, SessionExecutionSnapshot> out;
  std::string identity = lease::RuntimeDatabaseIdentity(session_dir);
  std::vector<std::string> uncached;
  for (const std::string& id : session_ids) {
    // Catches repeats of ids already answered from the cache. Repeats of uncached ids are still
    // collected and are dropped in the second loop.
    if (TrimSpace(id).empty() || out.contains(id)) continue;
    auto [cached, found] = inspectSessionExecutionFromOwnershipCache(session_dir, id, identity);
    if (found) {
      out.emplace(id, std::move(cached));
    } else {
      uncached.push_back(id);
    }
  }
  if (uncached.empty()) return out;
  // One read for all: a list of a thousand sessions would otherwise cost a thousand.
  auto all =
      session::ReadSessionsExecutionFactsContext(Context::Background(), session_dir, uncached);
  for (const std::string& id : uncached) {
    if (out.contains(id)) continue;
    // If the shared read failed, the sessions are read one at a time, so those that can still be
    // read are not lost with the rest.
    if (!all) {
      auto [snapshot, st] = InspectSessionExecution(session_dir, id);
      if (st) out.emplace(id, std::move(snapshot));
      continue;
    }
    auto it = all->find(std::string(TrimSpace(id)));
    if (it == all->end()) continue;
    const session::SessionExecutionFacts& facts = it->second;
    lease::PrimeRuntimeOwnership(identity, facts.SessionID, facts.Lease,
                                 sessionExecutionRunID(facts), sessionExecutionRunStatus(facts));
    out.emplace(id, projectSessionExecutionFromFacts(session_dir, facts.SessionID, facts));
  }
  return out;
}

}  // namespace quarn::agentruntime::execution
