// Runtime leases: which process may run or change a session. One row per session in
// "session_runtime_leases", fenced by an epoch that grows with every acquisition and by the
// token hash of the acquisition, kept alive by the heartbeat (heartbeat.hpp) and announced on
// the bus. This file holds the process's table of held leases, acquisition, release and loss;
// the rest of the system takes leases through the guards (guards.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session::lease {

/// A lease's purpose: "admission", "mutation", "fork", "recovery", "execution" or "run".
using RuntimeLeasePurpose = std::string;

inline constexpr std::string_view kPurposeAdmission = "admission";
inline constexpr std::string_view kPurposeMutation = "mutation";
inline constexpr std::string_view kPurposeFork = "fork";
inline constexpr std::string_view kPurposeRecovery = "recovery";
inline constexpr std::string_view kPurposeExecution = "execution";
inline constexpr std::string_view kPurposeRun = "run";

/// The read-only view of a lease row for the execution runtime.
struct RuntimeLeaseSnapshot {
  std::string SessionID;
  std::string OwnerInstanceID;
  std::int64_t OwnerPID = 0;
  std::string OwnerKind;
  std::string TokenHash;
  std::int64_t Epoch = 0;
  std::string RunID;
  RuntimeLeasePurpose Purpose;
  std::string State;
  Time AcquiredAt;  // UTC
  Time HeartbeatAt;
  Time ExpiresAt;
  Time UpdatedAt;
  bool Valid = false;  // "active" and not yet expired by the database clock
};
/// The snapshot of `row` at database time `now`.
RuntimeLeaseSnapshot SnapshotOf(const dao::RuntimeLeaseRecord& row, std::int64_t now);

/// One successful acquisition, shared by its guard and every retention. Ends released or
/// lost, both final.
class runtimeLease {
 public:
  runtimeLease(std::string session_dir, std::string session_id, std::string owner_id,
               std::string token_hash, std::int64_t epoch, RuntimeLeasePurpose purpose,
               std::string run_id, Time expires_at);

  // Fixed at acquisition; read without the lock.
  const std::string sessionDir;
  const std::string sessionID;
  const std::string ownerID;
  const std::string tokenHash;
  const std::int64_t epoch;
  const std::string dirKey;   // leaseDirKey(sessionDir)
  const std::string lockKey;  // runtimeLockKey(sessionDir, sessionID)

  /// Guards the fields below.
  mutable std::shared_mutex bindingMu;
  RuntimeLeasePurpose purpose;  // "execution" once bound to a run
  std::string runID;
  Time expiresAt;  // this process's view of the expiry
  int refs = 1;
  bool released = false;

  /// Ends (once) when the lease is released or lost; any number of waiters.
  const Context& lostSignal() const { return lost_; }
  /// Ends the lost signal; later calls do nothing.
  void fireLost() const { fire_lost_(); }

  /// Drops one holder's reference; the last one writes the row "released" and announces it.
  /// Never fails; safe from any thread.
  void release();

  dao::RuntimeLeaseKey key() const { return {sessionID, ownerID, epoch, tokenHash}; }

 private:
  Context lost_;
  CancelFunc fire_lost_;
};

/// What an acquisition requires of the session's durable runs.
enum class ActiveRunRequirement {
  kNone,         // not looked at
  kNoActiveRun,  // none may be active
  kExactRun,     // exactly the given run is active
};

struct AcquireOptions {
  ActiveRunRequirement requirement = ActiveRunRequirement::kNone;
  /// A missing folder or session yields no lease and no error.
  bool tolerateMissing = false;
};

/// Takes the session's lease in one write transaction on the folder's database (database
/// clock, epoch + 1, fresh token hash), enters it in the process's table, starts the folder's
/// heartbeat and announces "acquired". Null with no error when a missing folder or session is
/// tolerated. Errors: ErrRuntimeLeaseHeld (empty id, a live row of another owner, a row this
/// process still holds, a lost race), ErrRuntimeLeaseSessionMissing, the active-run errors,
/// "session runtime directory is required", and the database's errors.
[[nodiscard]] Result<std::shared_ptr<runtimeLease>> acquireRuntimeLeaseWithOptionsContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view purpose, std::string_view run_id, const AcquireOptions& options);

/// Ids of the session's active runs, newest start first (runs on `tx`).
[[nodiscard]] Result<std::vector<std::string>> activeSessionRunIDsTxContext(
    const Context& ctx, db::Executor& tx, std::string_view session_id);
[[nodiscard]] inline Result<std::vector<std::string>> activeSessionRunIDsTx(
    db::Executor& tx, std::string_view session_id) {
  return activeSessionRunIDsTxContext(Context::Background(), tx, session_id);
}

/// Enters the lease in the table (replacing the key's entry) and ensures its folder's
/// heartbeat.
void rememberRuntimeLease(const std::shared_ptr<runtimeLease>& lease);
/// Removes the lease when the table still maps its key to this very object.
void forgetRuntimeLease(const std::shared_ptr<runtimeLease>& lease);
/// The held lease of the key, released or not; null when none.
std::shared_ptr<runtimeLease> lookupRuntimeLease(std::string_view session_dir,
                                                 std::string_view session_id);
/// True when the table holds an unreleased lease for the row's session with the row's owner,
/// epoch and token hash.
bool hasLiveRuntimeLease(std::string_view session_dir, const dao::RuntimeLeaseRecord& row);
/// True when this process holds an unreleased lease of the session.
bool RuntimeLeaseHeldByCurrentProcess(std::string_view session_dir, std::string_view session_id);
/// The lost signal of the held lease; nothing when the process holds none.
std::optional<Context> RuntimeLeaseLost(std::string_view session_dir, std::string_view session_id);
/// Marks a lease fenced out by another owner as lost (counted, logged, announced "lost");
/// a released lease is left alone.
void markRuntimeLeaseLost(const std::shared_ptr<runtimeLease>& lease, std::string_view reason);
/// "running" for "execution", else "".
std::string runtimeLeaseRunStatusHint(std::string_view purpose);

/// The held leases whose folder key is `dir_key`, by session id.
std::vector<std::shared_ptr<runtimeLease>> snapshotRuntimeLeasesForDir(std::string_view dir_key);
/// Every held lease of the process.
std::vector<std::shared_ptr<runtimeLease>> snapshotAllRuntimeLeases();

/// Stops the heartbeats and the bus listener and joins their threads; leases stay in the
/// table (their rows expire). For the end of the process and for tests.
void StopRuntimeLeaseThreads();

}  // namespace quarn::session::lease
