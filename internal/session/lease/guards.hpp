// How the rest of the system takes, binds, retains and checks runtime leases: the four guards
// (admission, mutation, fork, recovery), the binding of a lease to its durable run, and the
// write rule every lease-fenced write checks inside its own transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session::lease {

/// A copy of a held lease's identity, for callers that must later prove they still hold it.
struct RuntimeLeaseBinding {
  std::string DatabaseIdentity;
  std::string SessionID;
  std::string RunID;
  std::string OwnerInstanceID;
  std::string TokenHash;
  std::int64_t Epoch = 0;
  RuntimeLeasePurpose Purpose;
  friend bool operator==(const RuntimeLeaseBinding&, const RuntimeLeaseBinding&) = default;
};

/// What a caller holds while it uses a lease: the lease (none when a missing folder or
/// session was tolerated) and the session's in-process guard lock. Owned by the caller;
/// Release (or destruction) lets both go once. Release may be called from any thread.
class RuntimeLeaseGuard {
 public:
  RuntimeLeaseGuard(std::shared_ptr<runtimeLease> lease, std::function<void()> unlock)
      : lease_(std::move(lease)), unlock_(std::move(unlock)) {}
  ~RuntimeLeaseGuard() { Release(); }
  RuntimeLeaseGuard(const RuntimeLeaseGuard&) = delete;
  RuntimeLeaseGuard& operator=(const RuntimeLeaseGuard&) = delete;

  /// Drops the guard's reference to the lease (the row is released when no retention keeps
  /// it), then unlocks the in-process lock. Later calls do nothing.
  void Release();
  /// The binding of the guard's lease; all fields empty without a lease.
  RuntimeLeaseBinding Binding() const;
  bool HasLease() const { return lease_ != nullptr; }

 private:
  std::shared_ptr<runtimeLease> lease_;
  std::function<void()> unlock_;
  std::once_flag once_;
};

using GuardPtr = std::unique_ptr<RuntimeLeaseGuard>;

/// "admission" before a run starts; no active run may exist. A blank folder gives a guard
/// without a lease.
[[nodiscard]] Result<GuardPtr> AcquireExecutionAdmission(std::string_view session_dir,
                                                         std::string_view session_id);
/// "mutation" for changes outside a run; no active run may exist. A blank folder gives a
/// guard without a lease.
[[nodiscard]] Result<GuardPtr> AcquireMutation(std::string_view session_dir,
                                               std::string_view session_id);
/// "fork" while the session is forked; no active run may exist.
[[nodiscard]] Result<GuardPtr> AcquireFork(std::string_view session_dir,
                                           std::string_view session_id);
/// "recovery" of the interrupted run `run_id`, which must be the one active run. A blank run
/// id fails with ErrRuntimeLeaseRunMismatch before any lock is taken.
[[nodiscard]] Result<GuardPtr> AcquireRecoveryContext(const Context& ctx,
                                                      std::string_view session_dir,
                                                      std::string_view session_id,
                                                      std::string_view run_id);
[[nodiscard]] inline Result<GuardPtr> AcquireRecovery(std::string_view session_dir,
                                                      std::string_view session_id,
                                                      std::string_view run_id) {
  return AcquireRecoveryContext(Context::Background(), session_dir, session_id, run_id);
}

/// The guards' common path: the in-process guard lock without waiting (ErrRuntimeLeaseHeld
/// when another guard of this process holds the session; the database is not touched), then
/// the lease.
[[nodiscard]] Result<GuardPtr> acquireRuntimeLeaseGuardContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view purpose, std::string_view run_id, const AcquireOptions& options);

/// Waits for the session's in-process data lock (no lease involved); returns the unlock
/// function, to be called once. An empty session id locks nothing.
std::function<void()> LockSessionData(std::string_view session_dir, std::string_view session_id);

/// The binding of the held lease of the session, and whether there is one (its released
/// flag is not consulted).
std::pair<RuntimeLeaseBinding, bool> CurrentRuntimeLeaseBinding(std::string_view session_dir,
                                                                std::string_view session_id);

/// One more holder of the unreleased lease this process holds for the session, as a guard
/// whose Release drops that one reference (the row is released when it was the last). It takes
/// no in-process lock: the lease's first holder keeps that. Null when the process holds no
/// unreleased lease of the session, or when the lease it holds is not the one `expected` names
/// (owner, epoch and token hash). Safe from any thread.
[[nodiscard]] GuardPtr RetainHeldRuntimeLease(std::string_view session_dir,
                                              const RuntimeLeaseBinding& expected);

/// Whether a guard of this process holds the session, or is taking or letting go of it at this
/// moment (the in-process guard lock is in use). Such a refusal is this process's own, not
/// another owner's.
bool RuntimeLeaseGuardInUseHere(std::string_view session_dir, std::string_view session_id);

struct RetainedLease {
  RuntimeLeaseBinding binding;
  /// Drops this retention's reference at most once however often it is called.
  std::function<void()> release;
  bool retained = false;
};
/// One more holder of the session's "execution" lease bound to `run_id`. Not retained (no
/// error) without a folder or a held lease. Errors: ErrRuntimeLeaseLost (released),
/// ErrRuntimeLeasePurposeDenied, ErrRuntimeLeaseRunMismatch.
[[nodiscard]] Result<RetainedLease> RetainRuntimeLease(std::string_view session_dir,
                                                       std::string_view session_id,
                                                       std::string_view run_id);

/// Binds the held lease to the new run inside the caller's transaction (which commits or
/// rolls back with the run row); apply markRuntimeLeaseBound after the commit. Null with no
/// error when the session has no lease row and this process holds none.
[[nodiscard]] Result<std::shared_ptr<runtimeLease>> bindRuntimeLeaseToRunTx(
    db::Tx* tx, std::string_view session_dir, std::string_view session_id, std::string_view run_id);
/// After the binding's commit: the lease's run id and purpose "execution". Null is ignored.
void markRuntimeLeaseBound(const std::shared_ptr<runtimeLease>& lease, std::string_view run_id);
/// Binds the held lease to a run that already exists and is the session's one active run.
/// An empty binding and no error when the session has no lease row.
[[nodiscard]] Result<RuntimeLeaseBinding> BindRuntimeLeaseToExistingRun(
    std::string_view session_dir, std::string_view session_id, std::string_view run_id);

/// The write rule, inside the writer's transaction: passes when the session has no lease row,
/// or when the row is "active" and this process holds it with the row's owner, token hash and
/// epoch; otherwise ErrRuntimeLeaseLost. The expiry plays no part.
[[nodiscard]] Status validateRuntimeLeaseTxContext(const Context& ctx, db::Executor& tx,
                                                   std::string_view session_dir,
                                                   std::string_view session_id);
[[nodiscard]] inline Status validateRuntimeLeaseTx(db::Executor& tx, std::string_view session_dir,
                                                   std::string_view session_id) {
  return validateRuntimeLeaseTxContext(Context::Background(), tx, session_dir, session_id);
}
/// The write rule plus the purpose and run of the held binding and of its row.
[[nodiscard]] Result<RuntimeLeaseBinding> validateRuntimeLeaseBindingTxContext(
    const Context& ctx, db::Executor& tx, std::string_view session_dir, std::string_view session_id,
    std::string_view run_id, std::string_view purpose);
/// The binding rule in a read-only transaction of its own, plus: the run exists in the session
/// (else ErrRuntimeLeaseRunMismatch) and is not terminal (else ErrRuntimeLeaseLost).
[[nodiscard]] Status ValidateRuntimeLeaseContext(const Context& ctx, std::string_view session_dir,
                                                 std::string_view session_id,
                                                 std::string_view run_id, std::string_view purpose);

/// The status trimmed and lower-cased, then compared with the terminal statuses.
bool isTerminalSessionRunStatus(std::string_view status);

namespace detail {
/// Keys in the guard registry and the session-data registry (for tests).
std::size_t GuardRegistrySize();
std::size_t SessionDataRegistrySize();
}  // namespace detail

}  // namespace quarn::session::lease
