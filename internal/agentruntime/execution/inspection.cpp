/*
 * Builds session snapshots from two kinds of evidence. The local path fills the snapshot straight
 * from the caller's flags. The cache path rebuilds session facts from a single ownership entry and
 * passes them to the shared projection, which derives the state and flags. Its bool result tells
 * the caller whether the snapshot may be used at all.
 */
#include "internal/agentruntime/execution/inspection.hpp"

#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/ownership_cache.hpp"

namespace quarn::agentruntime::execution {

namespace lease = session::lease;

SessionExecutionSnapshot InspectLocalSessionExecution(std::string_view session_id,
                                                      bool session_exists, bool running,
                                                      std::string_view run_id,
                                                      std::string_view run_state,
                                                      bool legacy_busy) {
  SessionExecutionSnapshot s = newSessionExecutionSnapshot(session_id);
  s.SessionExists = session_exists;
  s.Source = "local";
  // A running session is tested first, so legacy_busy has no effect when both flags are set.
  if (running) {
    s.State = std::string(kExecLocal);
    s.Phase = "executing";
    s.Running = true;
    s.CanCancelLocal = true;
    s.Busy = true;
    s.CanSubmit = false;
    s.LinkageState = "legacy_unbound";
    s.DisplayOwnerScope = "local";
    s.ActiveRun = SessionRunSummary{.ID = std::string(run_id), .Status = std::string(run_state)};
  } else if (legacy_busy) {
    // CanSubmit and ActiveRun are not assigned here; they keep what newSessionExecutionSnapshot
    // gave them.
    s.State = std::string(kExecUnknown);
    s.Phase = "legacy";
    s.Busy = true;
    s.LinkageState = "legacy_unbound";
    s.DisplayOwnerScope = "unknown";
  } else {
    s.State = std::string(kExecIdle);
    s.Phase = "idle";
    s.CanSubmit = true;
    s.Busy = false;
    s.LinkageState = "none";
    s.DisplayOwnerScope = "none";
  }
  return s;
}

std::pair<SessionExecutionSnapshot, bool> inspectSessionExecutionFromOwnershipCache(
    std::string_view session_dir, std::string_view session_id, std::string_view database_identity) {
  auto lookup = lease::LookupRuntimeOwnership(database_identity, session_id);
  if (!lookup.found || !lookup.fresh) return {{}, false};
  const lease::RuntimeOwnershipEntry& entry = lookup.entry;
  // An entry written by this process, or one lacking a run ID or status, cannot describe a run
  // held elsewhere, so it counts as a miss.
  if (entry.OwnerInstanceID.empty() || entry.OwnerInstanceID == lease::runtimeOwnerID() ||
      entry.Purpose != lease::kPurposeExecution || entry.RunID.empty() || entry.RunStatus.empty()) {
    return {{}, false};
  }
  session::SessionExecutionFacts facts;
  facts.DatabaseIdentity = std::string(database_identity);
  facts.SessionID = std::string(session_id);
  // Existence is inferred from the cached entry; nothing is looked up.
  facts.SessionExists = true;
  session::SessionRun run;
  run.ID = entry.RunID;
  run.SessionID = std::string(session_id);
  run.Status = entry.RunStatus;
  // The run's source is the lease purpose, so ActiveRun reports "execution".
  run.Source = entry.Purpose;
  facts.ActiveRuns.push_back(std::move(run));
  lease::RuntimeLeaseSnapshot held;
  held.SessionID = std::string(session_id);
  held.OwnerInstanceID = entry.OwnerInstanceID;
  held.OwnerPID = entry.OwnerPID;
  held.Epoch = entry.Epoch;
  held.RunID = entry.RunID;
  held.Purpose = entry.Purpose;
  held.ExpiresAt = entry.ExpiresAt;
  held.State = "active";
  held.Valid = true;
  facts.Lease = std::move(held);
  SessionExecutionSnapshot s = projectSessionExecutionFromFacts(session_dir, session_id, facts);
  // Set after the projection so that its own Source value does not survive.
  s.Source = "cache";
  return {std::move(s), true};
}

}  // namespace quarn::agentruntime::execution
