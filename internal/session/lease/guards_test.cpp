/*
 * Exercises the guards that give one holder at a time the lease of a session, checking both the
 * results callers get and the row in session_runtime_leases. Most cases add a session to a fresh
 * folder, acquire a guard and then bind, retain, validate or release its lease. Some edit rows
 * with plain SQL to play another process, since such a change does not reach this process's own
 * lease table. The last case covers the separate session data lock, which waits where the guards
 * fail.
 */
#include "internal/session/lease/guards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/test_helpers.hpp"
#include "internal/session/session_test_env.hpp"

namespace quarn::session::lease {
namespace {

using testenv::SessionDir;

std::string RowField(const std::string& dir, const std::string& column) {
  auto db = dao::OpenRootDB(dir);
  auto text = db->QueryText("SELECT " + column + " FROM session_runtime_leases");
  return text ? *text : "<none>";
}

// Binds the guard's lease to `run` as a run-creating transaction does.
Status BindInTx(const std::string& dir, const std::string& session, const std::string& run) {
  auto db = dao::OpenRootDB(dir);
  if (!db) return Fail(db.error());
  auto tx = db->Begin();
  if (!tx) return Fail(tx.error());
  auto lease = bindRuntimeLeaseToRunTx(&*tx, dir, session, run);
  if (!lease) return Fail(lease.error());
  QUARN_TRY(tx->Commit());
  // Marked only once the commit has succeeded: a failed commit returns at the line above, and the
  // in-memory lease does not claim a binding the row never got.
  markRuntimeLeaseBound(*lease, run);
  return Ok();
}

TEST(Guards, SecondGuardOfTheProcessFailsAtOnceAndTheKeyIsDroppedOnRelease) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto first = AcquireExecutionAdmission(dir.path(), "s1");
  ASSERT_TRUE(first) << first.error().message();
  // Counted while the first guard is held, so its key is included: the failed second try must
  // leave the number as it is, and the release must lower it by one.
  const std::size_t keys = detail::GuardRegistrySize();

  std::atomic<bool> failed{false};
  // The try must fail without waiting. If it blocked on the first guard, the join below would
  // hang, because that guard is released only afterwards.
  std::thread other([&] {
    auto second = AcquireMutation(dir.path(), "s1");
    failed = !second && IsError(second.error(), ErrRuntimeLeaseHeld);
  });
  other.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(detail::GuardRegistrySize(), keys) << "a failed try leaves no key behind";

  (*first)->Release();
  (*first)->Release();  // the second release does nothing
  EXPECT_EQ(RowField(dir.path(), "state"), "released");
  EXPECT_EQ(detail::GuardRegistrySize(), keys - 1);
  auto again = AcquireMutation(dir.path(), "s1");
  ASSERT_TRUE(again) << again.error().message();
  // The new acquisition carries the epoch on to 2 instead of starting over, so the two holdings of
  // the same session can be told apart.
  EXPECT_EQ(RowField(dir.path(), "epoch"), "2");
}

// A folder name made only of blanks yields a guard with an empty binding. Exclusion inside the
// process still works, since it does not depend on a lease row.
TEST(Guards, BlankFolderGivesAGuardWithoutALeaseThatStillLocks) {
  auto guard = AcquireExecutionAdmission("  ", "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_FALSE((*guard)->HasLease());
  EXPECT_EQ((*guard)->Binding(), RuntimeLeaseBinding{});
  auto second = AcquireExecutionAdmission("  ", "s1");
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsError(second.error(), ErrRuntimeLeaseHeld));
  guard->reset();  // destruction releases
  // The returned guard is a temporary that dies at the end of this statement, so the test leaves
  // nothing locked.
  EXPECT_TRUE(AcquireExecutionAdmission("  ", "s1"));
}

// The folder does not exist, yet the errors are about the arguments and not about opening a
// database, which shows that they are checked first. Blank text counts as missing: a run ID of one
// space gives a run mismatch, a blank session gives ErrRuntimeLeaseHeld.
TEST(Guards, RecoveryWithoutARunIdFailsBeforeAnyLock) {
  auto guard = AcquireRecovery("/nonexistent", "s1", " ");
  ASSERT_FALSE(guard);
  EXPECT_TRUE(IsError(guard.error(), ErrRuntimeLeaseRunMismatch));
  auto blank = AcquireFork("/nonexistent", "  ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(IsError(blank.error(), ErrRuntimeLeaseHeld));
}

// Follows one lease through its life: admission, binding to runA as execution, retention by the
// run, and release. The guard and the retention are separate holders, and the row turns to
// released only when both have let go.
TEST(Guards, BindingRetentionAndRelease) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto guard = AcquireExecutionAdmission(dir.path(), "s1");
  ASSERT_TRUE(guard);
  AddRun(dir.path(), "s1", "runA", "running");

  // Not bound yet: an admission lease cannot be retained.
  auto early = RetainRuntimeLease(dir.path(), "s1", "runA");
  ASSERT_FALSE(early);
  EXPECT_TRUE(IsError(early.error(), ErrRuntimeLeasePurposeDenied));

  ASSERT_TRUE(BindInTx(dir.path(), "s1", "runA"));
  EXPECT_EQ(RowField(dir.path(), "purpose"), "execution");
  EXPECT_EQ(RowField(dir.path(), "run_id"), "runA");
  // A bound lease stays with its run. The attempt with runB fails and leaves the row on runA, so
  // the repeated bind below still succeeds.
  Status other_run = BindInTx(dir.path(), "s1", "runB");
  ASSERT_FALSE(other_run);
  EXPECT_TRUE(IsError(other_run.error(), ErrRuntimeLeaseRunMismatch));
  EXPECT_TRUE(BindInTx(dir.path(), "s1", "runA")) << "binding the same run again is fine";

  auto [binding, found] = CurrentRuntimeLeaseBinding(dir.path(), "s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(binding.RunID, "runA");
  EXPECT_EQ(binding.Purpose, "execution");
  EXPECT_EQ(binding.DatabaseIdentity, runtimeDatabaseIdentity(dir.path()));
  EXPECT_EQ(binding.OwnerInstanceID, runtimeOwnerID());

  // A refused retention must not count as a holder; otherwise the row could not reach released at
  // the end of this test.
  auto mismatch = RetainRuntimeLease(dir.path(), "s1", "runB");
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(IsError(mismatch.error(), ErrRuntimeLeaseRunMismatch));
  auto retained = RetainRuntimeLease(dir.path(), "s1", "runA");
  ASSERT_TRUE(retained && retained->retained);
  EXPECT_EQ(retained->binding, binding);

  EXPECT_TRUE(
      ValidateRuntimeLeaseContext(Context::Background(), dir.path(), "s1", "runA", "execution"));
  (*guard)->Release();
  EXPECT_EQ(RowField(dir.path(), "state"), "active") << "the run still retains the lease";
  // As with a guard, releasing a retention twice is accepted.
  retained->release();
  retained->release();
  EXPECT_EQ(RowField(dir.path(), "state"), "released");
  auto after = RetainRuntimeLease(dir.path(), "s1", "runA");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->retained) << "nothing held any more";
}

// Each pass depends on the guard of the pass before being destroyed at the end of the loop body.
// Without that release the second acquisition would fail with ErrRuntimeLeaseHeld.
TEST(Guards, MutationAndForkLeasesNeverBind) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  for (auto acquire : {&AcquireMutation, &AcquireFork}) {
    auto guard = acquire(dir.path(), "s1");
    ASSERT_TRUE(guard) << guard.error().message();
    Status bound = BindInTx(dir.path(), "s1", "runA");
    ASSERT_FALSE(bound);
    EXPECT_TRUE(IsError(bound.error(), ErrRuntimeLeasePurposeDenied));
  }
}

// No guard is taken here, so the process holds no lease. With no row, binding succeeds and yields
// a null lease; with a row of a different owner it fails.
TEST(Guards, BindingWithoutAnyLeaseRowBindsNothingButARowOfAnotherFails) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto db = dao::OpenRootDB(dir.path());
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  auto none = bindRuntimeLeaseToRunTx(&*tx, dir.path(), "s1", "r1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto missing = bindRuntimeLeaseToRunTx(nullptr, dir.path(), "s1", "r1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "runtime lease binding requires transaction, session ID, and run ID");
  (void)tx->Rollback();

  // The transaction above has ended by now, so this insert does not have to wait for its writer
  // lock.
  Exec(dir.path(),
       "INSERT INTO session_runtime_leases VALUES ('s1', 'pid-1-other', 1, 'process', 'h', 1, "
       "'', 'admission', 'released', 0, 0, 0, 0)");
  // The row is already released, but it names another owner. It is therefore not treated like a
  // missing row, and the bind reports the lease as lost.
  Status bound = BindInTx(dir.path(), "s1", "r1");
  ASSERT_FALSE(bound);
  EXPECT_TRUE(IsError(bound.error(), ErrRuntimeLeaseLost));
}

// Write permission is decided by the owner and epoch in the database. No row, an own row and an
// own expired row all pass; a row with a new owner and a raised epoch does not.
TEST(Guards, WriteRuleFollowsTheRowNotTheProcessTable) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto db = dao::OpenRootDB(dir.path());
  EXPECT_TRUE(validateRuntimeLeaseTx(*db, dir.path(), "s1")) << "no row: not fenced";

  auto guard = AcquireExecutionAdmission(dir.path(), "s1");
  ASSERT_TRUE(guard);
  EXPECT_TRUE(validateRuntimeLeaseTx(*db, dir.path(), "s1"));
  Exec(dir.path(), "UPDATE session_runtime_leases SET expires_at = 0");
  EXPECT_TRUE(validateRuntimeLeaseTx(*db, dir.path(), "s1")) << "expiry alone does not fence";

  // Another process took the row over; this one still has the lease in its table.
  Exec(dir.path(),
       "UPDATE session_runtime_leases SET owner_instance_id = 'pid-9-x', epoch = epoch + 1");
  // The process table learns of a takeover when a renewal finds it. With the default interval of 3
  // seconds that is not expected within these few lines, so the table still says held while the
  // row check already refuses.
  EXPECT_TRUE(RuntimeLeaseHeldByCurrentProcess(dir.path(), "s1"));
  Status fenced = validateRuntimeLeaseTx(*db, dir.path(), "s1");
  ASSERT_FALSE(fenced);
  EXPECT_TRUE(IsError(fenced.error(), ErrRuntimeLeaseLost));
}

TEST(Guards, ValidationOfARunsLease) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  EXPECT_TRUE(
      IsError(ValidateRuntimeLeaseContext(Context::Background(), " ", "s1", "r", "x").error(),
              ErrRuntimeLeaseLost));
  auto guard = AcquireExecutionAdmission(dir.path(), "s1");
  ASSERT_TRUE(guard);
  AddRun(dir.path(), "s1", "runA", "running");
  auto bound = BindRuntimeLeaseToExistingRun(dir.path(), "s1", "runA");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->RunID, "runA");

  // Fixes folder and session, so the cases below differ only in run and purpose.
  auto check = [&](std::string_view run, std::string_view purpose) {
    return ValidateRuntimeLeaseContext(Context::Background(), dir.path(), "s1", run, purpose);
  };
  EXPECT_TRUE(check("runA", "execution"));
  EXPECT_TRUE(IsError(check("runA", "recovery").error(), ErrRuntimeLeasePurposeDenied));
  EXPECT_TRUE(IsError(check("runZ", "execution").error(), ErrRuntimeLeaseRunMismatch));
  // The status is compared without regard to case or surrounding blanks: "Completed " and "
  // CANCELED" end the run just as "completed" does, and an ended run makes its lease count as
  // lost.
  for (const char* status : {"completed", "Completed ", " CANCELED"}) {
    Exec(dir.path(), std::string("UPDATE session_runs SET status = '") + status + "'");
    Status got = check("runA", "execution");
    ASSERT_FALSE(got) << status;
    EXPECT_TRUE(IsError(got.error(), ErrRuntimeLeaseLost)) << status;
  }
  Exec(dir.path(), "DELETE FROM session_runs");
  // A run whose row is gone gives a mismatch, unlike an ended run, which gives a lost lease.
  EXPECT_TRUE(IsError(check("runA", "execution").error(), ErrRuntimeLeaseRunMismatch));
}

TEST(Guards, SessionDataLockWaits) {
  auto unlock = LockSessionData("/d", "s1");
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto second = LockSessionData("/d", "s1");
    entered = true;
    second();
  });
  // Gives the waiter time to reach the lock. A slow thread start can only let the next check pass
  // without proving much; it cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  unlock();
  waiter.join();
  EXPECT_TRUE(entered);
  // The waiter has unlocked before it is joined, so both users are gone and the registry must have
  // dropped the key.
  EXPECT_EQ(detail::SessionDataRegistrySize(), 0u);
  LockSessionData("/d", "")();  // locks nothing
}

}  // namespace
}  // namespace quarn::session::lease
