// Leases and the bus between real processes: the test binary re-executed as peers that share
// one sessions database and one bus port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/timings.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/heartbeat.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/test_helpers.hpp"
#include "internal/session/lease/timings.hpp"
#include "internal/session/session_test_env.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::session::lease {
namespace {

using testenv::SessionDir;
using testenv::WaitFor;

// Only the lease-hold child installs these figures; the test's own process keeps the ones it
// started with. Fields not set here, such as renew_window, keep their defaults.
LeaseTimings ShortLease() {
  LeaseTimings t;
  // Two seconds: renewals every 100 ms keep the row live across the database clock's ticks.
  t.ttl_seconds = 2;
  t.heartbeat_interval = std::chrono::milliseconds(100);
  t.renew_retry_pause = std::chrono::milliseconds(20);
  return t;
}

// args: folder, session, then "stall" to stop renewing until stdin ends (a process that
// hangs) or "long" for a time-to-live of 30 s.
const bool kHoldRole =
    testsupport::RegisterChildRole("lease-hold", [](const std::vector<std::string>& args) {
      const bool stall = args.size() > 2 && args[2] == "stall";
      LeaseTimings lease_timings = ShortLease();
      // Only the time-to-live changes, so renewals still come every 100 ms. After a kill the row
      // then stays live for close to 30 s, long enough to inspect the refusal.
      if (args.size() > 2 && args[2] == "long") lease_timings.ttl_seconds = 30;
      // Installed before the acquisition, because threads that are already waiting keep the
      // figures they read.
      ScopedLeaseTimingsForTest timings(lease_timings);
      auto guard = AcquireExecutionAdmission(args.at(0), args.at(1));
      if (!guard) {
        testsupport::ChildSay("ERROR " + guard.error().message());
        return 2;
      }
      // Stops after the acquisition but before HELD is printed. A parent that reads HELD therefore
      // knows that no more renewals come and that the row runs out about 2 s after its last one.
      if (stall) StopLeaseHeartbeats();
      testsupport::ChildSay("HELD");
      // The parent decides when to go on by closing stdin. In the tests that kill the child,
      // nothing below this line runs.
      testsupport::ChildWaitForStdinEnd();
      if (stall) ensureLeaseHeartbeatScheduler(leaseDirKey(args.at(0)));  // wakes up again
      std::optional<Context> lost = RuntimeLeaseLost(args.at(0), args.at(1));
      // Without a loss inside 10 s the child prints nothing and still exits with 0, so a test has
      // to look for the LOST line and not only at the exit code.
      if (lost && lost->WaitFor(std::chrono::seconds(10))) testsupport::ChildSay("LOST");
      StopRuntimeLeaseThreads();
      return 0;
    });

// args: folder. Opens the folder's database, then prints every notification it receives
// until stdin ends.
const bool kListenRole =
    testsupport::RegisterChildRole("lease-listen", [](const std::vector<std::string>& args) {
      if (!dao::OpenRootDB(args.at(0))) return 3;
      std::mutex mu;
      // The lock keeps the printed lines from mixing if notifications are delivered on more than
      // one thread.
      ScopedSubscription unsubscribe([&](const auto& n) {
        std::lock_guard lock(mu);
        testsupport::ChildSay("GOT " + n.Type + " " + n.MessageID);
      });
      // READY may only be printed once the bus listens: a datagram sent before the socket is bound
      // is simply lost, and the parent publishes just once.
      if (!WaitFor([] { return detail::RuntimeLeaseBusListening(); })) return 2;
      testsupport::ChildSay("READY");
      testsupport::ChildWaitForStdinEnd();
      unsubscribe();
      StopRuntimeLeaseThreads();
      return 0;
    });

// args: database file. Keeps a transaction open until stdin ends, so that writes from another
// process fail on its lock; the rollback then leaves the data unchanged.
const bool kWriterRole =
    testsupport::RegisterChildRole("lease-hold-writer", [](const std::vector<std::string>& args) {
      auto db = db::Open(args.at(0));
      if (!db) return 2;
      auto tx = db->Begin();
      if (!tx) return 3;
      testsupport::ChildSay("LOCKED");
      testsupport::ChildWaitForStdinEnd();
      (void)tx->Rollback();
      return 0;
    });

// Tries an admission guard until it is granted or `limit` passes.
GuardPtr AcquireWithin(const std::string& dir, const std::string& session,
                       std::chrono::milliseconds limit) {
  // Every error counts as "not yet", not just a held lease, and its text is dropped. The caller
  // gets null once the limit has passed.
  GuardPtr out;
  WaitFor(
      [&] {
        auto guard = AcquireExecutionAdmission(dir, session);
        if (guard) out = std::move(*guard);
        return out != nullptr;
      },
      limit);
  return out;
}

// The child takes the lease as epoch 1 and stops renewing. This process is refused until the 2 s
// run out, then takes the row over as epoch 2. Only then is the child woken, so its next renewal
// meets a row that belongs to another owner.
TEST(LeaseProcesses, TakeoverAfterExpiryMakesTheOldHoldersRenewalReportTheLoss) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto child = testsupport::SelfChild::Start("lease-hold", {dir.path(), "s1", "stall"});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitForLine("HELD")) << (*child)->Output();
  GuardPtr taken = AcquireWithin(dir.path(), "s1", std::chrono::seconds(10));
  ASSERT_NE(taken, nullptr) << "the stalled holder's lease expires";
  EXPECT_EQ(Row(dir.path(), "s1").Epoch, 2);
  EXPECT_EQ(Row(dir.path(), "s1").OwnerID, runtimeOwnerID());
  (*child)->CloseStdin();
  EXPECT_TRUE((*child)->WaitForLine("LOST")) << (*child)->Output();
  // The loss is announced before it is logged: read the log once the child has ended.
  EXPECT_EQ((*child)->Wait().value_or(-1), 0);
  EXPECT_THAT((*child)->Output(), ::testing::HasSubstr("runtime lease lost for s1"));
  // Read again after the child has ended: by now it has also stopped its threads and dropped its
  // guard, so a late renewal or release by the loser would show here.
  EXPECT_EQ(Row(dir.path(), "s1").OwnerID, runtimeOwnerID()) << "the loser writes nothing";
}

TEST(LeaseProcesses, KilledHolderLosesItsLeaseAfterTheTimeToLive) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto child = testsupport::SelfChild::Start("lease-hold", {dir.path(), "s1"});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitForLine("HELD")) << (*child)->Output();
  // Asked while the child is alive and renewing, to show that the later success comes from the
  // expiry and not from a lease that was free all along.
  auto refused = AcquireExecutionAdmission(dir.path(), "s1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), ErrRuntimeLeaseHeld));
  child->reset();  // SIGKILL
  // A killed process cannot release its lease, so the row has to run out first: about 2 s, well
  // inside the 10 s limit.
  GuardPtr taken = AcquireWithin(dir.path(), "s1", std::chrono::seconds(10));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(Row(dir.path(), "s1").Epoch, 2);
}

TEST(LeaseProcesses, RefusalNamesAHolderThatIsNoLongerRunning) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto child = testsupport::SelfChild::Start("lease-hold", {dir.path(), "s1", "long"});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitForLine("HELD")) << (*child)->Output();
  // Read while the row is certainly the child's, for comparison with the pid in the later message.
  const std::int64_t pid = Row(dir.path(), "s1").OwnerPID;
  auto live = AcquireExecutionAdmission(dir.path(), "s1");
  ASSERT_FALSE(live);
  // The message for a running holder carries no pid; only the one for a dead holder does.
  EXPECT_EQ(live.error().message(), "session runtime lease is held by another process");

  child->reset();  // SIGKILL and reaped: the row stays until it expires
  auto dead = AcquireExecutionAdmission(dir.path(), "s1");
  ASSERT_FALSE(dead);
  EXPECT_TRUE(IsError(dead.error(), ErrRuntimeLeaseHeld));
  EXPECT_THAT(
      dead.error().message(),
      ::testing::MatchesRegex("session runtime lease is held by pid " + std::to_string(pid) +
                              ", which is not running; free in [0-9]+ s"));
  // For a text ending in "free in 27 s" the last "in " is the one before the number. Skipping its
  // 3 characters leaves "27 s", and stoi stops at the space and yields 27.
  const std::string text = dead.error().message();
  const int left = std::stoi(text.substr(text.rfind("in ") + 3));
  // Renewals every 100 ms kept the remainder near 30 s until the kill, so more than 20 leaves a
  // slow machine about 10 s of slack.
  EXPECT_GT(left, 20);
  EXPECT_LE(left, 30);
}

TEST(LeaseProcesses, SameOwnerTakesItsLeaseBackAfterAFailedRelease) {
  // With a busy timeout of 50 ms the release gives up on the locked database quickly and does not
  // wait for the writer, which lets go only after the release has returned.
  db::ScopedTimingsForTest db_timings([] {
    db::Timings d;
    d.busy_timeout = std::chrono::milliseconds(50);
    return d;
  }());
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto guard = AcquireMutation(dir.path(), "s1");
  ASSERT_TRUE(guard);
  // Started after the first acquisition, which has to write the row itself and would fail on the
  // same lock.
  auto writer = testsupport::SelfChild::Start("lease-hold-writer", {dir.db_path()});
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->WaitForLine("LOCKED"));
  (*guard)->Release();  // the row's update fails on the other process's lock
  (*writer)->CloseStdin();
  // Once the writer has exited its lock is gone, so the second acquisition cannot fail because of
  // it.
  ASSERT_TRUE((*writer)->Wait());
  EXPECT_EQ(Row(dir.path(), "s1").State, "active") << "the release did not reach the row";
  auto again = AcquireMutation(dir.path(), "s1");
  ASSERT_TRUE(again) << again.error().message();
  // The row was still active, yet its own owner got it without waiting for expiry. It counts as a
  // new acquisition all the same, so the epoch goes from 1 to 2.
  EXPECT_EQ(Row(dir.path(), "s1").Epoch, 2);
}

TEST(LeaseProcesses, TwoListenersReceiveWhatAThirdPublishes) {
  SessionDir dir;
  auto a = testsupport::SelfChild::Start("lease-listen", {dir.path()});
  auto b = testsupport::SelfChild::Start("lease-listen", {dir.path()});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->WaitForLine("READY")) << (*a)->Output();
  ASSERT_TRUE((*b)->WaitForLine("READY")) << (*b)->Output();
  // Declared before the subscription, so that on an early return the callback is removed before
  // the objects it refers to are destroyed.
  std::mutex mu;
  std::vector<std::string> own;
  ScopedSubscription unsubscribe([&](const auto& n) {
    std::lock_guard lock(mu);
    own.push_back(n.MessageID);
  });
  // This process must be listening too, otherwise an empty `own` would only show that it could not
  // hear anything.
  ASSERT_TRUE(WaitFor([] { return detail::RuntimeLeaseBusListening(); }));

  RuntimeLeaseNotification n;
  n.Type = "acquired";
  n.SessionID = "s1";
  n.DatabaseIdentity = runtimeDatabaseIdentity(dir.path());
  n.MessageID = "three-processes";
  publishRuntimeLeaseNotification(n);
  EXPECT_TRUE((*a)->WaitForLine("GOT acquired three-processes")) << (*a)->Output();
  EXPECT_TRUE((*b)->WaitForLine("GOT acquired three-processes")) << (*b)->Output();
  unsubscribe();
  std::lock_guard lock(mu);
  EXPECT_TRUE(own.empty()) << "a process never receives its own announcements";
}

}  // namespace
}  // namespace quarn::session::lease
