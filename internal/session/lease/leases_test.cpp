/*
 * Drives acquisition, release and loss against a sessions database in the fixture's folder, then
 * compares three things: the stored row, the process table and the lost signal. Rows of other
 * owners, expired rows and takeovers are written with direct SQL, so no test needs a second
 * process or has to wait for a lease to run out. Epochs serve as the main evidence, since each
 * successful acquisition must raise the stored number by one.
 */
#include "internal/session/lease/leases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/test_helpers.hpp"
#include "internal/session/lease/timings.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/util/paths.hpp"

namespace quarn::session::lease {
namespace {

using testenv::SessionDir;

// The lease row of `session`, which must exist.
dao::RuntimeLeaseRecord ExistingRow(const std::string& dir, const std::string& session) {
  auto db = dao::OpenRootDB(dir);
  EXPECT_TRUE(db);
  auto row = dao::RuntimeLeaseDAO::Find(Context::Background(), *db, session);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(row) << row.error().message();
  // ASSERT macros need a function returning void, so a failed lookup is recorded above and an
  // empty record lets the calling test go on to its own checks.
  return row ? *row : dao::RuntimeLeaseRecord{};
}

// Passes an empty run id and, by default, no requirement on runs; tests that need either call the
// full function.
Result<std::shared_ptr<runtimeLease>> Acquire(const std::string& dir, const std::string& session,
                                              std::string_view purpose = kPurposeAdmission,
                                              AcquireOptions options = {}) {
  return acquireRuntimeLeaseWithOptionsContext(Context::Background(), dir, session, purpose, "",
                                               options);
}

// Every test ends with no lease of its own left in the process table.
class LeaseTest : public ::testing::Test {
 protected:
  // The snapshot covers the whole process, hence the folder check. This runs before dir is
  // destroyed, so the releases can still open the database.
  void TearDown() override {
    for (const auto& lease : snapshotAllRuntimeLeases()) {
      if (lease->sessionDir == dir.path()) {
        std::unique_lock lock(lease->bindingMu);
        // A test may stop with extra references left; setting the count to one makes the single
        // release below final.
        lease->refs = 1;
        // release takes bindingMu itself, and a shared_mutex must not be locked twice by one
        // thread.
        lock.unlock();
        lease->release();
      }
    }
  }
  SessionDir dir;
};

TEST_F(LeaseTest, FirstAcquisitionInsertsEpochOneAndEachLaterOneAddsOne) {
  AddSession(dir.path(), "s1");
  auto first = Acquire(dir.path(), "s1");
  ASSERT_TRUE(first) << first.error().message();
  dao::RuntimeLeaseRecord row = ExistingRow(dir.path(), "s1");
  EXPECT_EQ(row.Epoch, 1);
  EXPECT_EQ(row.State, "active");
  EXPECT_EQ(row.OwnerID, runtimeOwnerID());
  EXPECT_EQ(row.OwnerPID, ::getpid());
  EXPECT_EQ(row.OwnerKind, "process");
  EXPECT_EQ(row.Purpose, "admission");
  EXPECT_EQ(row.TokenHash.size(), 64u);
  // The production time-to-live, on the database clock.
  EXPECT_EQ(row.ExpiresAt - row.AcquiredAt, 15);
  EXPECT_EQ(row.HeartbeatAt, row.AcquiredAt);
  EXPECT_TRUE(RuntimeLeaseHeldByCurrentProcess(dir.path(), "s1"));

  // Fetched before the release, because afterwards the table has no entry and the lookup would
  // return nothing.
  std::optional<Context> lost = RuntimeLeaseLost(dir.path(), "s1");
  ASSERT_TRUE(lost);
  (*first)->release();
  EXPECT_TRUE(lost->IsDone()) << "a release fires the lost signal";
  row = ExistingRow(dir.path(), "s1");
  EXPECT_EQ(row.State, "released");
  EXPECT_EQ(row.Epoch, 1) << "release keeps the epoch";
  EXPECT_FALSE(RuntimeLeaseHeldByCurrentProcess(dir.path(), "s1"));

  // The released row is reused rather than replaced by a fresh one, so the epoch goes from 1 to 2.
  auto second = Acquire(dir.path(), "s1", kPurposeMutation);
  ASSERT_TRUE(second) << second.error().message();
  row = ExistingRow(dir.path(), "s1");
  EXPECT_EQ(row.Epoch, 2);
  EXPECT_EQ(row.Purpose, "mutation");
  // The first lease object outlives its release through the shared pointer, and its token hash is
  // const, so it can still be compared.
  EXPECT_NE(row.TokenHash, (*first)->tokenHash) << "every acquisition has its own token hash";
}

TEST_F(LeaseTest, LiveRowOfAnotherOwnerIsRefusedUntilItExpires) {
  AddSession(dir.path(), "s1");
  // The row has epoch 4 and expires 100 seconds ahead by the database clock, so the attempt below
  // meets a live foreign holder.
  Exec(dir.path(),
       "INSERT INTO session_runtime_leases VALUES ('s1', 'pid-1-other', 1, 'process', 'h', 4, "
       "'', 'admission', 'active', 0, 0, CAST(strftime('%s','now') AS INTEGER) + 100, 0)");
  auto held = Acquire(dir.path(), "s1");
  ASSERT_FALSE(held);
  // Compares the error kind and not the message, since the wording depends on whether the holder's
  // pid is found running.
  EXPECT_TRUE(IsError(held.error(), ErrRuntimeLeaseHeld));

  // With expiry 0 the test now < ExpiresAt is false, the foreign owner no longer matters, and the
  // epoch goes from 4 to 5.
  Exec(dir.path(), "UPDATE session_runtime_leases SET expires_at = 0");
  auto taken = Acquire(dir.path(), "s1");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(ExistingRow(dir.path(), "s1").Epoch, 5);
  EXPECT_EQ(ExistingRow(dir.path(), "s1").OwnerID, runtimeOwnerID());
}

TEST_F(LeaseTest, OwnRowThatNothingHoldsIsTakenBackAtOnce) {
  // What a release whose database update failed leaves behind: a live row of this owner.
  AddSession(dir.path(), "s1");
  // The row names this process as owner, but the table has no lease for it. The acquisition
  // therefore takes the same_owner path although 100 seconds remain, and epoch 7 becomes 8.
  Exec(dir.path(), "INSERT INTO session_runtime_leases VALUES ('s1', '" + runtimeOwnerID() +
                       "', 1, 'process', 'old', 7, '', 'admission', 'active', 0, 0, "
                       "CAST(strftime('%s','now') AS INTEGER) + 100, 0)");
  auto again = Acquire(dir.path(), "s1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ExistingRow(dir.path(), "s1").Epoch, 8);
}

TEST_F(LeaseTest, LeaseStillHeldHereIsNeverTakenAgainExpiredOrNot) {
  AddSession(dir.path(), "s1");
  auto first = Acquire(dir.path(), "s1");
  ASSERT_TRUE(first);
  auto again = Acquire(dir.path(), "s1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsError(again.error(), ErrRuntimeLeaseHeld));
  // The purpose stands alone in the brackets because the lease has no run id; with one, " of run "
  // and the id would follow.
  EXPECT_EQ(again.error().message(), "session runtime lease is held by this process (admission)")
      << "the holder is this process, not another one";
  // The check for a lease held here comes before the expiry test, so the refusal is the same
  // whether or not the heartbeat renews the row in between.
  Exec(dir.path(), "UPDATE session_runtime_leases SET expires_at = 0");
  again = Acquire(dir.path(), "s1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsError(again.error(), ErrRuntimeLeaseHeld)) << "a late heartbeat changes nothing";
}

// A run waiting for approval counts as active and a completed one does not, so s1 has exactly one
// active run, runA, for all the cases below.
TEST_F(LeaseTest, ActiveRunRequirements) {
  AddSession(dir.path(), "s1");
  AddRun(dir.path(), "s1", "runA", "waiting_for_approval");
  AddRun(dir.path(), "s1", "old", "completed");
  const AcquireOptions none_active{.requirement = ActiveRunRequirement::kNoActiveRun};
  const AcquireOptions exact{.requirement = ActiveRunRequirement::kExactRun};
  struct Case {
    std::string_view purpose;
    std::string run;
    AcquireOptions options;
    const ErrorKind* want;
  };
  // The first three cases differ only in purpose, which shows that admission alone gets the
  // reconciliation error. The last asks for runB while runA is active.
  const Case cases[] = {
      {kPurposeAdmission, "", none_active, &ErrSessionActiveRunNeedsReconciliation},
      {kPurposeMutation, "", none_active, &ErrSessionActiveDurableRun},
      {kPurposeFork, "", none_active, &ErrSessionActiveDurableRun},
      {kPurposeRecovery, "runB", exact, &ErrRuntimeLeaseRunMismatch},
  };
  // Each refusal rolls its transaction back, so no lease is left behind to turn the next case into
  // a "held" error.
  for (const Case& c : cases) {
    auto got = acquireRuntimeLeaseWithOptionsContext(Context::Background(), dir.path(), "s1",
                                                     c.purpose, c.run, c.options);
    ASSERT_FALSE(got) << c.purpose;
    EXPECT_TRUE(IsError(got.error(), *c.want)) << c.purpose << ": " << got.error().message();
  }
  // The same requirement as the refused recovery, now with the id of the run that is really
  // active.
  auto recovered = acquireRuntimeLeaseWithOptionsContext(Context::Background(), dir.path(), "s1",
                                                         kPurposeRecovery, "runA", exact);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(ExistingRow(dir.path(), "s1").RunID, "runA");
  (*recovered)->release();

  AddSession(dir.path(), "s2");
  // s2 has no runs at all yet. The empty list is checked before the ids are compared, so the error
  // is "nothing to recover" and not a mismatch.
  auto nothing = acquireRuntimeLeaseWithOptionsContext(Context::Background(), dir.path(), "s2",
                                                       kPurposeRecovery, "runA", exact);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(IsError(nothing.error(), ErrSessionNoActiveRunToRecover));

  // The schema allows one active run per session; another run id is a mismatch.
  AddRun(dir.path(), "s2", "r1", "running");
  AddRun(dir.path(), "s2", "r0", "failed");
  // r0 exists but has failed, so the only active id is r1, and asking for r0 is a mismatch.
  auto other = acquireRuntimeLeaseWithOptionsContext(Context::Background(), dir.path(), "s2",
                                                     kPurposeRecovery, "r0", exact);
  ASSERT_FALSE(other);
  EXPECT_TRUE(IsError(other.error(), ErrRuntimeLeaseRunMismatch));
  auto db = dao::OpenRootDB(dir.path());
  auto ids = activeSessionRunIDsTx(*db, "s2");
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ::testing::ElementsAre("r1"));
}

TEST_F(LeaseTest, MissingFolderOrSessionAndEmptyIds) {
  // Success with a null lease: callers that tolerate a missing folder must check the pointer as
  // well as the result.
  auto tolerated = Acquire("", "s1", kPurposeAdmission, {.tolerateMissing = true});
  ASSERT_TRUE(tolerated);
  EXPECT_EQ(*tolerated, nullptr);
  auto refused = Acquire("", "s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session runtime directory is required");

  // The folder exists here and only the session is unknown; the same null result comes from inside
  // the transaction, before any lease row is written.
  auto missing = Acquire(dir.path(), "nope", kPurposeAdmission, {.tolerateMissing = true});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  missing = Acquire(dir.path(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), ErrRuntimeLeaseSessionMissing));

  // An empty id is reported as held, not as a missing session, because it is refused before the
  // database is opened.
  auto empty = Acquire(dir.path(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsError(empty.error(), ErrRuntimeLeaseHeld));
}

TEST_F(LeaseTest, SecondReferenceKeepsTheRowActiveUntilTheLastRelease) {
  AddSession(dir.path(), "s1");
  auto lease = Acquire(dir.path(), "s1");
  ASSERT_TRUE(lease);
  {
    std::unique_lock lock((*lease)->bindingMu);
    // Adds a second holder by hand, taking refs from 1 to 2. The first release lowers it to 1 and
    // returns; the second closes the lease and writes the row.
    ++(*lease)->refs;
  }
  (*lease)->release();
  EXPECT_EQ(ExistingRow(dir.path(), "s1").State, "active");
  EXPECT_TRUE(RuntimeLeaseHeldByCurrentProcess(dir.path(), "s1"));
  EXPECT_FALSE((*lease)->lostSignal().IsDone());
  (*lease)->release();
  EXPECT_EQ(ExistingRow(dir.path(), "s1").State, "released");
  EXPECT_TRUE((*lease)->lostSignal().IsDone());
}

TEST_F(LeaseTest, ReleaseAfterATakeoverChangesNoRowButStillFiresTheLostSignal) {
  AddSession(dir.path(), "s1");
  auto lease = Acquire(dir.path(), "s1");
  ASSERT_TRUE(lease);
  // Imitates a takeover: owner and epoch no longer match the lease's key, so its release updates
  // no row and must stay silent.
  Exec(dir.path(),
       "UPDATE session_runtime_leases SET owner_instance_id = 'pid-9-other', epoch = epoch + 1");
  std::vector<std::string> lines;
  // Subscribed only after the acquisition, so lines gathers what the release causes.
  auto unsubscribe =
      SubscribeRuntimeLeaseLogs([&](std::string_view line) { lines.emplace_back(line); });
  (*lease)->release();
  unsubscribe();
  EXPECT_TRUE((*lease)->lostSignal().IsDone());
  EXPECT_EQ(ExistingRow(dir.path(), "s1").State, "active") << "the other owner's row is untouched";
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("type=released")));
  }
}

TEST_F(LeaseTest, LostLeaseStaysLostWhenReleasedLater) {
  AddSession(dir.path(), "s1");
  auto lease = Acquire(dir.path(), "s1");
  ASSERT_TRUE(lease);
  // Called directly, without a heartbeat having to notice anything. The row stays active because a
  // loss is recorded only in this process.
  markRuntimeLeaseLost(*lease, "renewal fenced out by another owner");
  EXPECT_TRUE((*lease)->lostSignal().IsDone());
  EXPECT_FALSE(RuntimeLeaseHeldByCurrentProcess(dir.path(), "s1"));
  (*lease)->release();
  // The release returned at its released check; had it gone on, the key would still have matched
  // and the row would say "released".
  EXPECT_EQ(ExistingRow(dir.path(), "s1").State, "active") << "a lost lease never writes its row";
}

TEST_F(LeaseTest, KeysCleanAndAbsolutizeTheFolder) {
  const std::string relative = "rel/./dir/";
  // The expected value is made from the clean spelling, so the check holds in whatever directory
  // the tests run.
  auto abs = Abs("rel/dir");
  ASSERT_TRUE(abs);
  EXPECT_EQ(leaseDirKey(relative), *abs);
  // The explicit length keeps the embedded NUL, at which a plain C string would end: 4 characters
  // of "/a/b", 1 NUL and 2 of "s1" make 7.
  EXPECT_EQ(runtimeLockKey("/a//b/", "s1"), std::string("/a/b\0s1", 7));
  EXPECT_EQ(runtimeDatabaseIdentity("/a/b/"), "/a/b/sessions.db");
  // Sixteen random bytes give 32 hex digits. The fallback forms used when the random source fails
  // would not match these two patterns.
  EXPECT_THAT(runtimeOwnerID(), ::testing::MatchesRegex("pid-[0-9]+-[0-9a-f]{32}"));
  EXPECT_THAT(newLeaseTokenHash(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(runtimeLeaseRunStatusHint("execution"), "running");
  EXPECT_EQ(runtimeLeaseRunStatusHint("admission"), "");
}

}  // namespace
}  // namespace quarn::session::lease
