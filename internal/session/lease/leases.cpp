/*
 * Grants, tracks and ends this process's hold on sessions. An acquisition decides and writes the
 * database row in one transaction, then builds the lease object, enters it in the process table,
 * which also ensures the folder's heartbeat, and publishes a notice. A lease ends once, through
 * its last release, a completed session deletion or a reported loss. Each of these sets released
 * under bindingMu, takes the lease out of the table and fires the lost signal; a release announces
 * itself only when its row update took effect.
 */
#include "internal/session/lease/leases.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "internal/dao/run_status.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/health.hpp"
#include "internal/session/lease/heartbeat.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/session_end.hpp"
#include "internal/session/lease/timings.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session::lease {
namespace {

constexpr std::string_view kStateActive = "active";

// The process's held leases by lock key. Its mutex is held only for a map access or a scan,
// never while a lease's own lock is taken.
struct HeldLeaseTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<runtimeLease>> leases;  // guarded by mu
};

HeldLeaseTable& TheHeldLeaseTable() {
  // Allocated once and never destroyed, so threads that outlive main's statics can still use the
  // table.
  static auto* table = new HeldLeaseTable();
  return *table;
}

std::int64_t OwnPID() { return static_cast<std::int64_t>(::getpid()); }

// Purpose and run id come as arguments because those lease fields are guarded by bindingMu;
// callers pass their own values or copies made under the lock. The other lease fields read here
// are const and need no lock.
RuntimeLeaseNotification LeaseNotification(std::string type, const runtimeLease& lease,
                                           std::string_view purpose, std::string_view run_id) {
  RuntimeLeaseNotification n;
  n.Type = std::move(type);
  n.SessionID = lease.sessionID;
  n.DatabaseIdentity = runtimeDatabaseIdentity(lease.sessionDir);
  n.Origin = std::string(purpose);
  n.OwnerInstanceID = lease.ownerID;
  n.OwnerPID = OwnPID();
  n.RunID = std::string(run_id);
  n.Epoch = lease.epoch;
  return n;
}

// Runs on the acquisition's own transaction, so the answer belongs to the same view of the
// database as the lease row that is then written.
Status CheckActiveRuns(const Context& ctx, db::Executor& tx, std::string_view session_id,
                       std::string_view purpose, std::string_view run_id,
                       ActiveRunRequirement requirement) {
  if (requirement == ActiveRunRequirement::kNone) return Ok();
  const std::vector<std::string> active =
      QUARN_TRY(activeSessionRunIDsTxContext(ctx, tx, session_id));
  if (requirement == ActiveRunRequirement::kNoActiveRun) {
    if (active.empty()) return Ok();
    // An admission gets its own error kind, so its caller can tell a session with a leftover run
    // from a plain refusal of a mutation or fork.
    if (purpose == kPurposeAdmission) return Fail(ErrSessionActiveRunNeedsReconciliation);
    return Fail(ErrSessionActiveDurableRun);
  }
  if (active.empty()) return Fail(ErrSessionNoActiveRunToRecover);
  // Two active runs are a mismatch even when the first is the wanted one: the requirement is
  // exactly one, with this id.
  if (active.size() > 1 || active.front() != run_id) return Fail(ErrRuntimeLeaseRunMismatch);
  return Ok();
}

// True only when the process surely no longer runs here: gone, or a zombie nobody reaped.
bool HolderGone(std::int64_t pid) {
  // For kill, zero and negative numbers address process groups rather than one process, and a
  // value beyond pid_t would be cut to some other pid. Such rows count as not gone.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only probes. A failure with EPERM means that the process exists
  // under another user, so only ESRCH proves it gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  Result<std::string> stat = ReadFile(Sprintf("/proc/%d/stat", pid));
  if (!stat) return false;
  // The command name stands in parentheses and may contain ")" itself, so the last one is
  // searched. In "42 (a) b) Z 1" it is at index 8, and the state letter Z is at index 10.
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The refusal of a live row of another owner. A holder that has died keeps the row until it
// expires; saying so tells the user that waiting helps and how long.
Error HeldByOther(const dao::RuntimeLeaseRecord& row, std::int64_t now) {
  // A pid can be probed only for rows of kind "process"; any other kind gets the plain refusal.
  // With ExpiresAt 115 and now 103, a dead holder's message ends in "free in 12 s".
  if (row.OwnerKind != "process" || !HolderGone(row.OwnerPID)) return ErrRuntimeLeaseHeld;
  return Error(
      ErrRuntimeLeaseHeld,
      Sprintf("session runtime lease is held by pid %d, which is not running; free in %d s",
              row.OwnerPID, std::max<std::int64_t>(row.ExpiresAt - now, 0)));
}

// The refusal of a lease this very process holds (for a run, an admission or a mutation).
Error HeldHere(const dao::RuntimeLeaseRecord& row) {
  std::string what = row.Purpose.empty() ? "a lease" : row.Purpose;
  if (!row.RunID.empty()) what += " of run " + row.RunID;
  return Error(ErrRuntimeLeaseHeld,
               Sprintf("session runtime lease is held by this process (%s)", what));
}

}  // namespace

RuntimeLeaseSnapshot SnapshotOf(const dao::RuntimeLeaseRecord& row, std::int64_t now) {
  RuntimeLeaseSnapshot s;
  s.SessionID = row.SessionID;
  s.OwnerInstanceID = row.OwnerID;
  s.OwnerPID = row.OwnerPID;
  s.OwnerKind = row.OwnerKind;
  s.TokenHash = row.TokenHash;
  s.Epoch = row.Epoch;
  s.RunID = row.RunID;
  s.Purpose = row.Purpose;
  s.State = row.State;
  s.AcquiredAt = Time::FromUnix(row.AcquiredAt);
  s.HeartbeatAt = Time::FromUnix(row.HeartbeatAt);
  s.ExpiresAt = Time::FromUnix(row.ExpiresAt);
  s.UpdatedAt = Time::FromUnix(row.UpdatedAt);
  // A row whose expiry equals now is already invalid, the same boundary at which an acquisition
  // may take it over.
  s.Valid = row.State == kStateActive && row.ExpiresAt > now;
  return s;
}

// The two keys are computed from the members sessionDir and sessionID, not from the parameters,
// which have been moved from by then. This relies on both members being declared before dirKey and
// lockKey in the class.
runtimeLease::runtimeLease(std::string session_dir, std::string session_id, std::string owner_id,
                           std::string token_hash, std::int64_t epoch_value,
                           RuntimeLeasePurpose purpose_value, std::string run_id, Time expires)
    : sessionDir(std::move(session_dir)),
      sessionID(std::move(session_id)),
      ownerID(std::move(owner_id)),
      tokenHash(std::move(token_hash)),
      epoch(epoch_value),
      dirKey(leaseDirKey(sessionDir)),
      lockKey(runtimeLockKey(sessionDir, sessionID)),
      purpose(std::move(purpose_value)),
      runID(std::move(run_id)),
      expiresAt(expires) {
  // Rooted in the background context, so cancelling the acquiring caller's context does not look
  // like a lost lease.
  std::tie(lost_, fire_lost_) = Context::WithCancel(Context::Background());
}

Result<std::vector<std::string>> activeSessionRunIDsTxContext(const Context& ctx, db::Executor& tx,
                                                              std::string_view session_id) {
  return dao::RuntimeLeaseDAO::ActiveRunIDs(ctx, tx, session_id,
                                            dao::NonTerminalSessionRunStatuses());
}

// Nothing is entered in the process table or announced until the commit has succeeded, so every
// refusal or failure leaves this process's state as it was.
Result<std::shared_ptr<runtimeLease>> acquireRuntimeLeaseWithOptionsContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view purpose, std::string_view run_id, const AcquireOptions& options) {
  using Dao = dao::RuntimeLeaseDAO;
  // Tested before the tolerance option, so an empty id is refused even when missing sessions are
  // tolerated.
  if (session_id.empty()) return Fail(ErrRuntimeLeaseHeld);
  if (session_dir.empty()) {
    if (options.tolerateMissing) return std::shared_ptr<runtimeLease>();
    return Fail("session runtime directory is required");
  }
  const LeaseTimings timings = CurrentLeaseTimings();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  // Drawn before the transaction: the random draw and its hash need no lock, and every other
  // writer of the file waits while the transaction holds the connection.
  std::string token_hash = newLeaseTokenHash();
  // Rolled back by its destructor on every early return.
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));
  // The time comes from the database, so the stored expiry is compared with the same clock that
  // produced it, whichever process wrote the row.
  const std::int64_t now = QUARN_TRY(Dao::Now(ctx, tx));
  if (!QUARN_TRY(Dao::SessionExists(ctx, tx, session_id))) {
    if (options.tolerateMissing) return std::shared_ptr<runtimeLease>();
    return Fail(ErrRuntimeLeaseSessionMissing);
  }

  const std::string& owner = runtimeOwnerID();
  const std::int64_t expires = now + timings.ttl_seconds;
  std::optional<dao::RuntimeLeaseRecord> row;
  // No row is the normal case of a session never leased before and leaves row empty; any other
  // error ends the attempt.
  if (Result<dao::RuntimeLeaseRecord> found = Dao::Find(ctx, tx, session_id); found) {
    row = std::move(*found);
  } else if (!IsError(found.error(), db::ErrNoRows)) {
    return Fail(found.error());
  }

  bool same_owner = false;
  // A released row, or an expired one that nothing here holds, passes through this block and may
  // be taken by any owner.
  if (row && row->State == kStateActive) {
    // Compares owner, epoch and token hash with the table's lease, so an older lease object for
    // the same session does not count as holding this row.
    const bool live_here = hasLiveRuntimeLease(session_dir, *row);
    // A process never takes over a lease it still holds, even when its heartbeat is late;
    // the refusal names this process as the holder, so nobody goes looking for another.
    if (row->OwnerID == owner && live_here) return Fail(HeldHere(*row));
    if (now < row->ExpiresAt) {
      if (row->OwnerID != owner) return Fail(HeldByOther(*row, now));
      // This process's own row that nothing here holds any more (a release whose update
      // failed): taken back at once.
      same_owner = true;
    }
  }
  // Comes after the holder checks, so a held lease is reported before any complaint about runs.
  QUARN_TRY(CheckActiveRuns(ctx, tx, session_id, purpose, run_id, options.requirement));

  // The count goes on from a released or expired row instead of starting again, so the key of an
  // earlier acquisition does not fit the new row: after epoch 4 comes 5.
  const std::int64_t epoch = row ? row->Epoch + 1 : 1;
  dao::RuntimeLeaseRecord next;
  next.SessionID = std::string(session_id);
  next.OwnerID = owner;
  next.OwnerPID = OwnPID();
  next.OwnerKind = "process";
  next.TokenHash = std::move(token_hash);
  next.Epoch = epoch;
  next.RunID = std::string(run_id);
  next.Purpose = std::string(purpose);
  next.State = std::string(kStateActive);
  next.AcquiredAt = next.HeartbeatAt = next.UpdatedAt = now;
  next.ExpiresAt = expires;
  if (!row) {
    QUARN_TRY(Dao::Insert(ctx, tx, next));
  } else if (QUARN_TRY(Dao::Acquire(ctx, tx, next, row->Epoch, now, same_owner)) != 1) {
    return Fail(ErrRuntimeLeaseHeld);
  }
  QUARN_TRY(tx.Commit());

  // The lease gets the owner, token hash, epoch and expiry that were just committed; its key must
  // equal the row's, or its own release would match nothing.
  auto lease = std::make_shared<runtimeLease>(std::string(session_dir), next.SessionID, owner,
                                              next.TokenHash, epoch, next.Purpose, next.RunID,
                                              Time::FromUnix(expires));
  // Entered before the notice goes out, so code in this process that reacts to "acquired" can
  // already look the lease up.
  rememberRuntimeLease(lease);
  RuntimeLeaseNotification n = LeaseNotification("acquired", *lease, purpose, run_id);
  n.ExpiresAt = expires;
  n.RunStatus = runtimeLeaseRunStatusHint(purpose);
  publishRuntimeLeaseNotification(std::move(n));
  return lease;
}

void rememberRuntimeLease(const std::shared_ptr<runtimeLease>& lease) {
  {
    HeldLeaseTable& t = TheHeldLeaseTable();
    std::lock_guard lock(t.mu);
    t.leases[lease->lockKey] = lease;
  }
  // After the table: a retiring scheduler then either sees this lease or has left its table.
  ensureLeaseHeartbeatScheduler(lease->dirKey);
}

void forgetRuntimeLease(const std::shared_ptr<runtimeLease>& lease) {
  HeldLeaseTable& t = TheHeldLeaseTable();
  std::lock_guard lock(t.mu);
  auto it = t.leases.find(lease->lockKey);
  // A newer acquisition may have replaced the entry under the same key; erasing by key alone would
  // drop that live lease.
  if (it != t.leases.end() && it->second == lease) t.leases.erase(it);
}

std::shared_ptr<runtimeLease> lookupRuntimeLease(std::string_view session_dir,
                                                 std::string_view session_id) {
  HeldLeaseTable& t = TheHeldLeaseTable();
  std::lock_guard lock(t.mu);
  auto it = t.leases.find(runtimeLockKey(session_dir, session_id));
  return it == t.leases.end() ? nullptr : it->second;
}

bool hasLiveRuntimeLease(std::string_view session_dir, const dao::RuntimeLeaseRecord& row) {
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, row.SessionID);
  if (!lease) return false;
  // Only released needs this lock; the compared identity fields are const. The table's mutex was
  // already given back by the lookup.
  std::shared_lock lock(lease->bindingMu);
  return !lease->released && lease->ownerID == row.OwnerID && lease->epoch == row.Epoch &&
         lease->tokenHash == row.TokenHash;
}

bool RuntimeLeaseHeldByCurrentProcess(std::string_view session_dir, std::string_view session_id) {
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, session_id);
  if (!lease) return false;
  std::shared_lock lock(lease->bindingMu);
  return !lease->released;
}

std::optional<Context> RuntimeLeaseLost(std::string_view session_dir, std::string_view session_id) {
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, session_id);
  if (!lease) return std::nullopt;
  return lease->lostSignal();
}

// The lease is closed in memory first, then in the database, and the lost signal comes last. A
// failed database step is not reported: the row then stays active until it expires or this process
// takes it back.
void runtimeLease::release() {
  std::string purpose_copy;
  std::string run_copy;
  {
    std::unique_lock lock(bindingMu);
    // Also reached by a lease already marked lost or ended by a deletion, so a late release
    // neither writes the row nor announces anything.
    if (released) return;
    // With two holders the first release only lowers refs from 2 to 1; the second finds 1 and goes
    // on to close the lease.
    if (refs > 1) {
      --refs;
      return;
    }
    refs = 0;
    released = true;
    purpose_copy = purpose;
    run_copy = runID;
  }
  // Holds a reference until the function returns, since the table's entry may have been the last
  // one and members are still used below.
  std::shared_ptr<runtimeLease> self;
  {
    HeldLeaseTable& t = TheHeldLeaseTable();
    std::lock_guard lock(t.mu);
    auto it = t.leases.find(lockKey);
    if (it != t.leases.end() && it->second.get() == this) {
      self = it->second;
      t.leases.erase(it);
    }
  }
  if (Result<db::Database> database = dao::OpenRootDB(sessionDir); database) {
    dao::RuntimeLeaseDAO dao(*database);
    // Uses the background context, so a caller whose own context has been cancelled can still give
    // the lease back.
    Result<std::int64_t> changed = dao.Release(Context::Background(), key());
    // Zero rows change when another owner has taken the session over; announcing "released" would
    // then be false.
    if (changed && *changed == 1) {
      publishRuntimeLeaseNotification(LeaseNotification("released", *this, purpose_copy, run_copy));
    }
  }
  // Fired even when the database could not be opened or updated, because this process has given up
  // the lease in either case.
  fireLost();
}

namespace {

// Leases whose session is being deleted under them; guarded by its mutex.
struct EndingLeases {
  // The set holds raw pointers. They stay valid because beginSessionDeletion returns a shared
  // pointer, which the caller keeps until it passes it to endSessionDeletion.
  std::mutex mu;
  std::set<const runtimeLease*> leases;
};
EndingLeases& TheEndingLeases() {
  static EndingLeases* ending = new EndingLeases();  // never destroyed
  return *ending;
}
bool endingWithSession(const runtimeLease* lease) {
  EndingLeases& e = TheEndingLeases();
  std::lock_guard lock(e.mu);
  return e.leases.contains(lease);
}

}  // namespace

// From here until endSessionDeletion, markRuntimeLeaseLost ignores the lease, so a row that
// vanishes with its session is not reported as a loss. Null means that the binding is not the
// lease held now, and nothing was marked.
std::shared_ptr<runtimeLease> beginSessionDeletion(std::string_view session_dir,
                                                   const RuntimeLeaseBinding& binding) {
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, binding.SessionID);
  if (!lease || lease->ownerID != binding.OwnerInstanceID || lease->epoch != binding.Epoch ||
      lease->tokenHash != binding.TokenHash) {
    return nullptr;
  }
  EndingLeases& e = TheEndingLeases();
  std::lock_guard lock(e.mu);
  e.leases.insert(lease.get());
  return lease;
}

// Must follow every non-null result of beginSessionDeletion. When deleted is false the lease
// carries on as before; when true it is closed whatever its reference count, without a write to
// its row.
void endSessionDeletion(const std::shared_ptr<runtimeLease>& lease, bool deleted) {
  if (!lease) return;
  {
    EndingLeases& e = TheEndingLeases();
    std::lock_guard lock(e.mu);
    e.leases.erase(lease.get());
  }
  if (!deleted) return;
  std::string purpose_copy;
  std::string run_copy;
  {
    std::unique_lock lock(lease->bindingMu);
    // A release that got here first has already closed the lease and sees to its own notice and
    // signal.
    if (lease->released) return;
    lease->released = true;
    lease->refs = 0;
    purpose_copy = lease->purpose;
    run_copy = lease->runID;
  }
  forgetRuntimeLease(lease);
  publishRuntimeLeaseNotification(LeaseNotification("released", *lease, purpose_copy, run_copy));
  lease->fireLost();
}

// Ends the lease for all holders at once, whatever refs says, and leaves the row alone. Their
// later releases return early because released is set.
void markRuntimeLeaseLost(const std::shared_ptr<runtimeLease>& lease, std::string_view reason) {
  if (!lease) return;
  std::string purpose_copy;
  std::string run_copy;
  {
    std::unique_lock lock(lease->bindingMu);
    // The ending set's mutex is taken while bindingMu is held. Keep that order: the code that
    // holds the set's mutex takes no lease lock.
    if (lease->released || endingWithSession(lease.get())) return;
    lease->released = true;
    lease->refs = 0;
    purpose_copy = lease->purpose;
    run_copy = lease->runID;
  }
  recordLeaseFenceLoss(lease->dirKey);
  log::Warn("session", Sprintf("runtime lease lost for %s (owner=%s epoch=%d): %s",
                               lease->sessionID, lease->ownerID, lease->epoch, reason));
  forgetRuntimeLease(lease);
  // Holders learn of the loss before the notice is published, so their work need not wait for the
  // bus.
  lease->fireLost();
  publishRuntimeLeaseNotification(LeaseNotification("lost", *lease, purpose_copy, run_copy));
}

std::string runtimeLeaseRunStatusHint(std::string_view purpose) {
  return purpose == kPurposeExecution ? "running" : "";
}

std::vector<std::shared_ptr<runtimeLease>> snapshotRuntimeLeasesForDir(std::string_view dir_key) {
  std::vector<std::shared_ptr<runtimeLease>> out;
  {
    HeldLeaseTable& t = TheHeldLeaseTable();
    std::lock_guard lock(t.mu);
    for (const auto& [key, lease] : t.leases) {
      if (lease->dirKey == dir_key) out.push_back(lease);
    }
  }
  // Sorted after the table's mutex is released; the session ids are const, so no lease lock is
  // needed either.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->sessionID < b->sessionID; });
  return out;
}

// The returned pointers keep the leases alive, but one may be released right after the copy, so
// callers must check released themselves.
std::vector<std::shared_ptr<runtimeLease>> snapshotAllRuntimeLeases() {
  HeldLeaseTable& t = TheHeldLeaseTable();
  std::lock_guard lock(t.mu);
  std::vector<std::shared_ptr<runtimeLease>> out;
  for (const auto& [key, lease] : t.leases) out.push_back(lease);
  return out;
}

void StopRuntimeLeaseThreads() {
  StopLeaseHeartbeats();
  StopRuntimeLeaseBus();
}

}  // namespace quarn::session::lease
