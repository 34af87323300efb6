// Who executes a session's run now: this process, another process, a remote provider, or
// nobody (an orphan). Projected from the session's durable facts (one read transaction), this
// process's lease bindings and local execution registry, and the cross-process ownership
// cache. Decides nothing durable; its only side effects are priming the ownership cache and
// waking the recovery coordinators when it sees an orphan. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/session/execution_facts.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::execution {

/// "unknown", "idle", "local", "external", "reserved", "orphaned", "recovery_failed",
/// "detached_remote" or "inconsistent".
using SessionExecutionState = std::string;
inline constexpr std::string_view kExecUnknown = "unknown";
inline constexpr std::string_view kExecIdle = "idle";
inline constexpr std::string_view kExecLocal = "local";
inline constexpr std::string_view kExecExternal = "external";
inline constexpr std::string_view kExecReserved = "reserved";
inline constexpr std::string_view kExecOrphaned = "orphaned";
inline constexpr std::string_view kExecRecoveryFailed = "recovery_failed";
inline constexpr std::string_view kExecDetachedRemote = "detached_remote";
inline constexpr std::string_view kExecInconsistent = "inconsistent";

/// What orphan recovery does with a run: leave it at its remote provider or end it here.
using RecoveryAction = std::string;
inline constexpr std::string_view kRecoveryKeepRemote = "keep_remote";
inline constexpr std::string_view kRecoveryFailLocal = "fail_local";

/// The session's single active run as the snapshot shows it.
struct SessionRunSummary {
  std::string ID{};
  std::string Status{};
  std::string Source{};
  std::string Model{};
  std::string Mode{};
  Time StartedAt{};
  Time UpdatedAt{};
};
void to_json(ordered_json& j, const SessionRunSummary& summary);

struct SessionExecutionSnapshot {
  std::string SessionID{};
  bool SessionExists = false;
  std::optional<SessionRunSummary> ActiveRun{};
  SessionExecutionState State{kExecUnknown};
  std::string Phase{};
  bool Running = false;
  bool Busy = true;
  bool CanSubmit = false;
  bool CanCancelLocal = false;
  bool CanCancelRemote = false;
  std::string LeasePurpose{};
  std::int64_t LeaseEpoch = 0;
  std::optional<Time> LeaseExpiresAt{};
  std::string LeaseOwnerInstanceID{};
  std::int64_t LeaseOwnerPID = 0;
  /// The lease row's token hash. Compared in this process only (a stop checks that the lease
  /// did not change); never written into the JSON that clients receive.
  std::string LeaseTokenIdentity{};
  std::string LinkageState{"none"};
  std::string RecoveryAction{"none"};
  std::int64_t RecoveryAttempt = 0;
  std::string RecoveryLastError{};
  std::optional<Time> RecoveryNextAt{};
  std::string DisplayOwnerScope{"unknown"};
  std::string RemoteRunID{};
  std::string RemoteProvider{};
  std::string RemoteState{};
  /// "db", "cache" or "local".
  std::string Source{};
};
/// The client form: sessionId, sessionExists, activeRun, state, phase, running, busy,
/// canSubmit, canCancelLocal, canCancelRemote, leasePurpose, leaseEpoch, leaseExpiresAt,
/// ownerInstanceId, ownerPid, linkageState, recoveryAction, recoveryAttempt,
/// recoveryLastError, recoveryNextAt, ownerScope, remoteRunId, remoteProvider, remoteState,
/// source; the optional ones left out when empty. The lease token hash is not among them.
void to_json(ordered_json& j, const SessionExecutionSnapshot& snapshot);

/// The default: state "unknown", busy, nothing allowed, linkage and recovery "none", owner
/// scope "unknown".
SessionExecutionSnapshot newSessionExecutionSnapshot(std::string_view session_id);

/// Who executes the session: the ownership cache first (a fresh entry of another process's
/// execution lease), else the database facts, which also prime the cache. On a read error the
/// default snapshot (source empty) and the error.
[[nodiscard]] std::pair<SessionExecutionSnapshot, Status> InspectSessionExecution(
    std::string_view session_dir, std::string_view session_id);
/// Every distinct non-blank id inspected once; sessions whose inspection failed are absent.
std::map<std::string, SessionExecutionSnapshot> InspectSessionExecutions(
    std::string_view session_dir, const std::vector<std::string>& session_ids);

/// The projection of facts read from the database or made from the cache. Never fails.
SessionExecutionSnapshot projectSessionExecutionFromFacts(
    std::string_view session_dir, std::string_view session_id,
    const quarn::session::SessionExecutionFacts& facts);

/// "local" when this process holds a binding of the lease's session with the same identity.
std::string leaseOwnerScope(std::string_view session_dir,
                            const quarn::session::lease::RuntimeLeaseSnapshot& lease);
/// True for "failed", "expired", "canceled", "cancelled", "completed", "incomplete" (trimmed,
/// any letter case).
bool isRemoteResponseTerminal(std::string_view state);
/// "keep_remote" for a single active run (of any source) linked to an "openai-responses"
/// remote run of the same session with a response id and provider; else "fail_local".
RecoveryAction defaultRunRecoveryAction(const quarn::session::SessionExecutionFacts& facts);
std::string leasePhase(std::string_view purpose, bool run_active);
bool sameLeaseIdentity(const quarn::session::lease::RuntimeLeaseBinding& binding,
                       const quarn::session::lease::RuntimeLeaseSnapshot& lease);
/// Id and status of the single active run; empty unless exactly one is active.
std::string sessionExecutionRunID(const quarn::session::SessionExecutionFacts& facts);
std::string sessionExecutionRunStatus(const quarn::session::SessionExecutionFacts& facts);

}  // namespace quarn::agentruntime::execution
