// The snapshot's forms and the small rules the projection, stop and recovery share.
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::execution {

// Starts from a fresh object, so whatever the target held is dropped, and the ordered type keeps
// the keys as written here. Status and both times are written even when blank.
void to_json(ordered_json& j, const SessionRunSummary& summary) {
  j = ordered_json::object();
  j["runId"] = summary.ID;
  j["status"] = summary.Status;
  SetUnlessEmpty(j, "source", summary.Source);
  SetUnlessEmpty(j, "model", summary.Model);
  SetUnlessEmpty(j, "mode", summary.Mode);
  j["startedAt"] = summary.StartedAt;
  j["updatedAt"] = summary.UpdatedAt;
}

void to_json(ordered_json& j, const SessionExecutionSnapshot& s) {
  j = ordered_json::object();
  j["sessionId"] = s.SessionID;
  j["sessionExists"] = s.SessionExists;
  // An unset optional leaves its key out altogether instead of writing null; the same holds for
  // the lease expiry and the next recovery time.
  if (s.ActiveRun) j["activeRun"] = *s.ActiveRun;
  j["state"] = s.State;
  SetUnlessEmpty(j, "phase", s.Phase);
  j["running"] = s.Running;
  j["busy"] = s.Busy;
  j["canSubmit"] = s.CanSubmit;
  j["canCancelLocal"] = s.CanCancelLocal;
  j["canCancelRemote"] = s.CanCancelRemote;
  SetUnlessEmpty(j, "leasePurpose", s.LeasePurpose);
  SetUnlessEmpty(j, "leaseEpoch", s.LeaseEpoch);
  if (s.LeaseExpiresAt) j["leaseExpiresAt"] = *s.LeaseExpiresAt;
  SetUnlessEmpty(j, "ownerInstanceId", s.LeaseOwnerInstanceID);
  SetUnlessEmpty(j, "ownerPid", s.LeaseOwnerPID);
  j["linkageState"] = s.LinkageState;
  j["recoveryAction"] = s.RecoveryAction;
  SetUnlessEmpty(j, "recoveryAttempt", s.RecoveryAttempt);
  SetUnlessEmpty(j, "recoveryLastError", s.RecoveryLastError);
  if (s.RecoveryNextAt) j["recoveryNextAt"] = *s.RecoveryNextAt;
  j["ownerScope"] = s.DisplayOwnerScope;
  SetUnlessEmpty(j, "remoteRunId", s.RemoteRunID);
  SetUnlessEmpty(j, "remoteProvider", s.RemoteProvider);
  SetUnlessEmpty(j, "remoteState", s.RemoteState);
  SetUnlessEmpty(j, "source", s.Source);
}

SessionExecutionSnapshot newSessionExecutionSnapshot(std::string_view session_id) {
  SessionExecutionSnapshot snapshot;
  snapshot.SessionID = std::string(session_id);
  return snapshot;
}

// All four parts must agree, so a binding from an earlier epoch or token does not match a lease
// that was taken again. Purpose and run id are not compared; callers that depend on them check
// them separately.
bool sameLeaseIdentity(const session::lease::RuntimeLeaseBinding& binding,
                       const session::lease::RuntimeLeaseSnapshot& lease) {
  return binding.SessionID == lease.SessionID && binding.OwnerInstanceID == lease.OwnerInstanceID &&
         binding.TokenHash == lease.TokenHash && binding.Epoch == lease.Epoch;
}

// A missing binding and one that belongs to an older lease both give "external".
std::string leaseOwnerScope(std::string_view session_dir,
                            const session::lease::RuntimeLeaseSnapshot& lease) {
  auto [binding, held] = session::lease::CurrentRuntimeLeaseBinding(session_dir, lease.SessionID);
  return held && sameLeaseIdentity(binding, lease) ? "local" : "external";
}

// Lower-cases ASCII letters by hand, which does not depend on the locale: " Completed " is trimmed
// and matches "completed". An unknown or empty state counts as not terminal, so the projection
// goes on showing such a run as running.
bool isRemoteResponseTerminal(std::string_view state) {
  std::string s(TrimSpace(state));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "failed" || s == "expired" || s == "canceled" || s == "cancelled" ||
         s == "completed" || s == "incomplete";
}

RecoveryAction defaultRunRecoveryAction(const session::SessionExecutionFacts& facts) {
  // Comes first because front() and the dereference below need exactly one run and a linked remote
  // one.
  if (facts.ActiveRuns.size() != 1 || !facts.LinkedResponseRun) {
    return std::string(kRecoveryFailLocal);
  }
  const session::SessionRun& run = facts.ActiveRuns.front();
  const session::ResponseRun& remote = *facts.LinkedResponseRun;
  // A background run is known by its stored remote run, not by its source: IM and chat
  // completion runs keep the source of their caller.
  bool keep = remote.SessionID == run.SessionID && !remote.ResponseID.empty() &&
              !remote.Provider.empty() && remote.API == "openai-responses";
  // Failing is the default and keeping needs all four conditions: a remote run without a response
  // id could not be found again at its provider.
  return std::string(keep ? kRecoveryKeepRemote : kRecoveryFailLocal);
}

// The flag matters for "run" and "execution" alone: "execution" gives "executing" with a run and
// "releasing" without. Purposes not named here, fork and mutation among them, read as "reserved".
std::string leasePhase(std::string_view purpose, bool run_active) {
  if (purpose == session::lease::kPurposeAdmission) return "admitting";
  if (purpose == session::lease::kPurposeRecovery) return "recovering";
  if (purpose == session::lease::kPurposeRun || purpose == session::lease::kPurposeExecution) {
    return run_active ? "executing" : "releasing";
  }
  return "reserved";
}

// Empty for no run and also for several, the same rule as for the status below, so the pair given
// to the ownership cache describes one run or none.
std::string sessionExecutionRunID(const session::SessionExecutionFacts& facts) {
  return facts.ActiveRuns.size() == 1 ? facts.ActiveRuns.front().ID : std::string();
}

std::string sessionExecutionRunStatus(const session::SessionExecutionFacts& facts) {
  return facts.ActiveRuns.size() == 1 ? facts.ActiveRuns.front().Status : std::string();
}

}  // namespace quarn::agentruntime::execution
