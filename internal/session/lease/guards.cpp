/*
 * Hands out session leases as guards and checks them against the database. Acquiring first takes a
 * per-session in-process lock, then the lease itself; a guard gives them back in reverse. A held
 * lease exists twice, as a database row and as a shared in-memory object, and binding it to a run
 * must update the row inside a transaction first and the object after the commit. The validators
 * compare the two copies, so a mismatch refuses the write. The in-memory run id, purpose, released
 * flag and reference count are accessed here under the lease's bindingMu.
 */
#include "internal/session/lease/guards.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/dao/terminal_run_status.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/named_locks.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session::lease {
namespace {

// The purposes from which a lease may be bound to a run, used both for the in-memory check and for
// the row update. Execution is listed so that binding the same run again passes; mutation and fork
// are absent, so those leases are refused. The vector is never freed, so the reference stays valid
// during process exit.
const std::vector<std::string>& BindablePurposes() {
  static const auto* purposes =
      new std::vector<std::string>{std::string(kPurposeAdmission), std::string(kPurposeRun),
                                   std::string(kPurposeExecution), std::string(kPurposeRecovery)};
  return *purposes;
}

// Held from a guard's acquisition to its release. It is kept apart from the session-data registry,
// so a guard holder can call LockSessionData for the same session without blocking on itself.
lockRegistry& GuardRegistry() {
  static auto* registry = new lockRegistry();
  return *registry;
}

lockRegistry& SessionDataRegistry() {
  static auto* registry = new lockRegistry();
  return *registry;
}

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

// The run id and purpose are copied under the shared lock because markRuntimeLeaseBound rewrites
// them as a pair. The caller must not hold bindingMu, since it is locked again here.
RuntimeLeaseBinding BindingOf(const runtimeLease& lease) {
  RuntimeLeaseBinding b;
  b.DatabaseIdentity = runtimeDatabaseIdentity(lease.sessionDir);
  b.SessionID = lease.sessionID;
  b.OwnerInstanceID = lease.ownerID;
  b.TokenHash = lease.tokenHash;
  b.Epoch = lease.epoch;
  std::shared_lock lock(lease.bindingMu);
  b.RunID = lease.runID;
  b.Purpose = lease.purpose;
  return b;
}

bool IsBindable(std::string_view purpose) {
  const auto& list = BindablePurposes();
  return std::find(list.begin(), list.end(), purpose) != list.end();
}

// A blank folder such as "  " is normalised to an empty one, so every blank spelling gives the
// same lock key, and only then is a missing folder or session tolerated.
Result<GuardPtr> GuardWithBlankDirTolerated(std::string_view session_dir,
                                            std::string_view session_id, std::string_view purpose) {
  const bool blank = IsBlank(session_dir);
  return acquireRuntimeLeaseGuardContext(
      Context::Background(), blank ? std::string_view() : session_dir, session_id, purpose, "",
      {.requirement = ActiveRunRequirement::kNoActiveRun, .tolerateMissing = blank});
}

}  // namespace

void RuntimeLeaseGuard::Release() {
  std::call_once(once_, [this] {
    // The lease goes before the lock. In the other order, another guard of this process could pass
    // the lock and find the lease still held. A guard from RetainHeldRuntimeLease has no unlock
    // function, hence the second test.
    if (lease_) lease_->release();
    if (unlock_) unlock_();
  });
}

RuntimeLeaseBinding RuntimeLeaseGuard::Binding() const {
  if (!lease_) return {};
  return BindingOf(*lease_);
}

Result<GuardPtr> acquireRuntimeLeaseGuardContext(const Context& ctx, std::string_view session_dir,
                                                 std::string_view session_id,
                                                 std::string_view purpose, std::string_view run_id,
                                                 const AcquireOptions& options) {
  if (IsBlank(session_id)) return Fail(ErrRuntimeLeaseHeld);
  const std::string key = runtimeLockKey(session_dir, session_id);
  lockRegistry& registry = GuardRegistry();
  countedMutex* m = registry.acquire(key);
  // Never waits. The failed attempt must still give back the use counted by acquire, or the key
  // would go on looking in use.
  if (!m->mu.try_acquire()) {
    registry.drop(key, m);
    return Fail(ErrRuntimeLeaseHeld);
  }
  // The mutex is released before drop, because m must not be touched once this user's claim on it
  // is given up.
  auto unlock = [&registry, key, m] {
    m->mu.release();
    registry.drop(key, m);
  };
  Result<std::shared_ptr<runtimeLease>> lease =
      acquireRuntimeLeaseWithOptionsContext(ctx, session_dir, session_id, purpose, run_id, options);
  if (!lease) {
    // No guard exists yet whose destructor would unlock, so the failure path does it by hand.
    unlock();
    return Fail(lease.error());
  }
  return std::make_unique<RuntimeLeaseGuard>(std::move(*lease), std::move(unlock));
}

Result<GuardPtr> AcquireExecutionAdmission(std::string_view session_dir,
                                           std::string_view session_id) {
  return GuardWithBlankDirTolerated(session_dir, session_id, kPurposeAdmission);
}

// A lease taken with this purpose cannot later be bound to a run, unlike one taken for admission.
Result<GuardPtr> AcquireMutation(std::string_view session_dir, std::string_view session_id) {
  return GuardWithBlankDirTolerated(session_dir, session_id, kPurposeMutation);
}

// Passes the folder on as given and does not ask for a missing one to be tolerated.
Result<GuardPtr> AcquireFork(std::string_view session_dir, std::string_view session_id) {
  return acquireRuntimeLeaseGuardContext(Context::Background(), session_dir, session_id,
                                         kPurposeFork, "",
                                         {.requirement = ActiveRunRequirement::kNoActiveRun});
}

Result<GuardPtr> AcquireRecoveryContext(const Context& ctx, std::string_view session_dir,
                                        std::string_view session_id, std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(ErrRuntimeLeaseRunMismatch);
  return acquireRuntimeLeaseGuardContext(ctx, session_dir, session_id, kPurposeRecovery, run_id,
                                         {.requirement = ActiveRunRequirement::kExactRun});
}

std::function<void()> LockSessionData(std::string_view session_dir, std::string_view session_id) {
  // Tests for empty, not blank: an id of spaces still takes a lock.
  if (session_id.empty()) return [] {};
  const std::string key = runtimeLockKey(session_dir, session_id);
  lockRegistry& registry = SessionDataRegistry();
  countedMutex* m = registry.acquire(key);
  m->mu.acquire();
  // Copies of the returned function share this flag, so only the first call through any copy
  // unlocks; a second release would let two holders in at once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [&registry, key, m, done] {
    if (done->exchange(true)) return;
    m->mu.release();
    registry.drop(key, m);
  };
}

// The result is a snapshot: the lease may be bound or released right after it is copied.
std::pair<RuntimeLeaseBinding, bool> CurrentRuntimeLeaseBinding(std::string_view session_dir,
                                                                std::string_view session_id) {
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, session_id);
  if (!lease) return {RuntimeLeaseBinding{}, false};
  return {BindingOf(*lease), true};
}

Result<RetainedLease> RetainRuntimeLease(std::string_view session_dir, std::string_view session_id,
                                         std::string_view run_id) {
  if (IsBlank(session_dir)) return RetainedLease{};
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, session_id);
  if (!lease) return RetainedLease{};
  {
    // The checks and the count share one exclusive lock, so the lease cannot be released or
    // rebound between them. Purpose is tested before run: a recovery lease for the right run still
    // gives ErrRuntimeLeasePurposeDenied.
    std::unique_lock lock(lease->bindingMu);
    if (lease->released) return Fail(ErrRuntimeLeaseLost);
    if (lease->purpose != kPurposeExecution) return Fail(ErrRuntimeLeasePurposeDenied);
    if (lease->runID != run_id) return Fail(ErrRuntimeLeaseRunMismatch);
    ++lease->refs;
  }
  RetainedLease out;
  // Called after the block above has closed, since BindingOf locks bindingMu itself.
  out.binding = BindingOf(*lease);
  auto done = std::make_shared<std::atomic<bool>>(false);
  out.release = [lease, done] {
    if (!done->exchange(true)) lease->release();
  };
  out.retained = true;
  return out;
}

GuardPtr RetainHeldRuntimeLease(std::string_view session_dir, const RuntimeLeaseBinding& expected) {
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, expected.SessionID);
  // Run id and purpose are left out of the comparison, so a binding copied before the lease was
  // bound to its run still matches. An expected epoch of 3 against a held epoch of 4 gives null.
  if (!lease || lease->ownerID != expected.OwnerInstanceID || lease->epoch != expected.Epoch ||
      lease->tokenHash != expected.TokenHash) {
    return nullptr;
  }
  {
    std::unique_lock lock(lease->bindingMu);
    if (lease->released) return nullptr;
    ++lease->refs;
  }
  return std::make_unique<RuntimeLeaseGuard>(std::move(lease), nullptr);
}

bool RuntimeLeaseGuardInUseHere(std::string_view session_dir, std::string_view session_id) {
  if (IsBlank(session_id)) return false;
  return GuardRegistry().contains(runtimeLockKey(session_dir, session_id));
}

// Changes only the row. The in-memory lease keeps its old run and purpose until
// markRuntimeLeaseBound, so a rollback leaves nothing to undo there.
Result<std::shared_ptr<runtimeLease>> bindRuntimeLeaseToRunTx(db::Tx* tx,
                                                              std::string_view session_dir,
                                                              std::string_view session_id,
                                                              std::string_view run_id) {
  if (tx == nullptr || session_id.empty() || run_id.empty()) {
    return Fail("runtime lease binding requires transaction, session ID, and run ID");
  }
  const Context& ctx = tx->context();
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, session_id);
  if (lease) {
    std::string purpose;
    std::string bound_run;
    {
      std::shared_lock lock(lease->bindingMu);
      purpose = lease->purpose;
      bound_run = lease->runID;
    }
    if (!IsBindable(purpose)) return Fail(ErrRuntimeLeasePurposeDenied);
    // An empty run id means not bound yet. A lease bound to "r1" accepts "r1" again but refuses
    // "r2".
    if (!bound_run.empty() && bound_run != run_id) return Fail(ErrRuntimeLeaseRunMismatch);
    const std::int64_t changed =
        QUARN_TRY(dao::RuntimeLeaseDAO::Bind(ctx, *tx, lease->key(), run_id, BindablePurposes()));
    // The update is keyed by the lease's own identity, so any count but one is taken to mean that
    // the row no longer belongs to it.
    if (changed != 1) return Fail(ErrRuntimeLeaseLost);
    return lease;
  }
  // Without a held lease, an existing row means this process does not own the session; no row
  // means the session works without leases, and the null result lets the caller go on.
  if (!QUARN_TRY(dao::RuntimeLeaseDAO::Exists(ctx, *tx, session_id))) {
    return std::shared_ptr<runtimeLease>();
  }
  return Fail(ErrRuntimeLeaseLost);
}

// Call only once the transaction has committed; otherwise a rollback would leave the object
// claiming a run its row does not have.
void markRuntimeLeaseBound(const std::shared_ptr<runtimeLease>& lease, std::string_view run_id) {
  if (!lease) return;
  std::unique_lock lock(lease->bindingMu);
  lease->runID = std::string(run_id);
  lease->purpose = std::string(kPurposeExecution);
}

Result<RuntimeLeaseBinding> BindRuntimeLeaseToExistingRun(std::string_view session_dir,
                                                          std::string_view session_id,
                                                          std::string_view run_id) {
  if (IsBlank(session_id) || IsBlank(run_id)) return Fail(ErrRuntimeLeaseRunMismatch);
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(database.Begin());
  QUARN_TRY(validateRuntimeLeaseTx(tx, session_dir, session_id));
  const std::vector<std::string> active = QUARN_TRY(activeSessionRunIDsTx(tx, session_id));
  // Exactly one active run is required: with "r1" and "r2" both active, asking for "r1" is still a
  // mismatch.
  if (active.size() != 1 || active.front() != run_id) return Fail(ErrRuntimeLeaseRunMismatch);
  std::shared_ptr<runtimeLease> lease =
      QUARN_TRY(bindRuntimeLeaseToRunTx(&tx, session_dir, session_id, run_id));
  // Returns without a commit, as nothing was written.
  if (!lease) return RuntimeLeaseBinding{};
  QUARN_TRY(tx.Commit());
  // Must come before the binding is read back, so that the result carries the new run and the
  // execution purpose.
  markRuntimeLeaseBound(lease, run_id);
  auto [binding, found] = CurrentRuntimeLeaseBinding(session_dir, session_id);
  if (!found) return Fail(ErrRuntimeLeaseLost);
  return binding;
}

Status validateRuntimeLeaseTxContext(const Context& ctx, db::Executor& tx,
                                     std::string_view session_dir, std::string_view session_id) {
  Result<dao::RuntimeLeaseRecord> row = dao::RuntimeLeaseDAO::Find(ctx, tx, session_id);
  if (!row) {
    // A session without a lease row is not fenced, so the write passes.
    if (IsError(row.error(), db::ErrNoRows)) return Ok();
    return Fail(row.error());
  }
  std::shared_ptr<runtimeLease> lease = lookupRuntimeLease(session_dir, session_id);
  // The row must match the held lease in full: if the row has moved on to epoch 5 while this
  // process holds epoch 4, the write is refused.
  if (row->State == "active" && lease && lease->ownerID == row->OwnerID &&
      lease->tokenHash == row->TokenHash && lease->epoch == row->Epoch) {
    return Ok();
  }
  return Fail(ErrRuntimeLeaseLost);
}

Result<RuntimeLeaseBinding> validateRuntimeLeaseBindingTxContext(
    const Context& ctx, db::Executor& tx, std::string_view session_dir, std::string_view session_id,
    std::string_view run_id, std::string_view purpose) {
  QUARN_TRY(validateRuntimeLeaseTxContext(ctx, tx, session_dir, session_id));
  auto [binding, found] = CurrentRuntimeLeaseBinding(session_dir, session_id);
  // Stricter than the plain write rule: a session without a lease row passes that, yet fails here
  // when no lease is held.
  if (!found) return Fail(ErrRuntimeLeaseLost);
  const dao::RuntimeLeaseKey key{binding.SessionID, binding.OwnerInstanceID, binding.Epoch,
                                 binding.TokenHash};
  Result<dao::RuntimeLeaseRecord> row = dao::RuntimeLeaseDAO::Binding(ctx, tx, key);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return Fail(ErrRuntimeLeaseLost);
    return Fail(row.error());
  }
  // Both copies must agree with the request, so a binding that has reached the row but not yet the
  // in-memory lease is refused. Purpose is checked before run.
  if (row->Purpose != purpose || binding.Purpose != purpose) {
    return Fail(ErrRuntimeLeasePurposeDenied);
  }
  if (row->RunID != run_id || binding.RunID != run_id) return Fail(ErrRuntimeLeaseRunMismatch);
  return binding;
}

Status ValidateRuntimeLeaseContext(const Context& ctx, std::string_view session_dir,
                                   std::string_view session_id, std::string_view run_id,
                                   std::string_view purpose) {
  if (IsBlank(session_dir)) return Fail(ErrRuntimeLeaseLost);
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  // Only read; rolled back when it goes out of scope.
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx, {.read_only = true}));
  QUARN_TRY(
      validateRuntimeLeaseBindingTxContext(ctx, tx, session_dir, session_id, run_id, purpose));
  // The lookup takes the session id too, so a run of another session counts as a mismatch.
  Result<std::string> status = dao::RuntimeLeaseDAO::RunStatus(ctx, tx, run_id, session_id);
  if (!status) {
    if (IsError(status.error(), db::ErrNoRows)) return Fail(ErrRuntimeLeaseRunMismatch);
    return Fail(status.error());
  }
  if (isTerminalSessionRunStatus(*status)) return Fail(ErrRuntimeLeaseLost);
  return Ok();
}

bool isTerminalSessionRunStatus(std::string_view status) {
  std::string s(TrimSpace(status));
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined. "
  // FAILED " is compared as "failed".
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return dao::IsTerminalSessionRunStatus(s);
}

namespace detail {
std::size_t GuardRegistrySize() { return GuardRegistry().size(); }
std::size_t SessionDataRegistrySize() { return SessionDataRegistry().size(); }
}  // namespace detail

}  // namespace quarn::session::lease
