/*
 * Tests the heartbeat against real databases and threads by watching the lease rows, the health
 * records and the scheduler table. Most cases shorten the timings, acquire guards to start a
 * scheduler, disturb the database and wait for the heartbeat to react. A child process stands in
 * for a foreign writer that holds the database lock. The last case runs on the default timings and
 * so takes several seconds.
 */
#include "internal/session/lease/heartbeat.hpp"

#include <gtest/gtest.h>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/timings.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/health.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/test_helpers.hpp"
#include "internal/session/lease/timings.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/util/paths.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::session::lease {
namespace {

using testenv::SessionDir;
using testenv::WaitFor;

// Holds the database's writer lock until the parent closes stdin.
const bool kHoldWriterRole = testsupport::RegisterChildRole(
    "lease-hold-writer-lock", [](const std::vector<std::string>& args) {
      auto db = db::Open(args.at(0));
      if (!db) return 2;
      auto tx = db->Begin();
      if (!tx) return 3;
      // Printed only after Begin has succeeded, so a parent that has read this line knows the lock
      // is held. The exit codes 2 and 3 above tell a failed open from a failed begin.
      testsupport::ChildSay("LOCKED");
      testsupport::ChildWaitForStdinEnd();
      (void)tx->Rollback();
      return 0;
    });

// Ticks every 50 ms keep the tests short. The 16 s window stays long, so that a brief lock on a
// slow machine is retried and not counted as a failure.
LeaseTimings Fast() {
  LeaseTimings t;
  t.ttl_seconds = 15;
  t.heartbeat_interval = std::chrono::milliseconds(50);
  t.renew_window = std::chrono::milliseconds(16000);
  t.renew_retry_pause = std::chrono::milliseconds(20);
  return t;
}

// Matches on the last path element, and the health table is shared by the whole process. The
// answer is therefore reliable only if the tests' folders have different names.
std::optional<LeaseHeartbeatHealth> HealthOf(const std::string& dir) {
  for (const auto& h : LeaseHeartbeatHealthStats()) {
    if (h.DatabaseIdentity == Base(dir)) return h;
  }
  return std::nullopt;
}

TEST(Heartbeat, RenewsEveryLeaseOfItsFolderAndMarksTheTakenOneLost) {
  // Must come before the first guard, because the scheduler thread reads its interval once, when
  // it starts.
  ScopedLeaseTimingsForTest timings(Fast());
  SessionDir dir;
  AddSession(dir.path(), "a");
  AddSession(dir.path(), "b");
  auto a = AcquireExecutionAdmission(dir.path(), "a");
  auto b = AcquireExecutionAdmission(dir.path(), "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(detail::HasLeaseHeartbeatScheduler(leaseDirKey(dir.path())));

  // Expire and take "b" over as another process would.
  Exec(dir.path(),
       "UPDATE session_runtime_leases SET owner_instance_id = 'pid-9-other', epoch = epoch + 1, "
       "expires_at = 0 WHERE session_id = 'b'");
  std::optional<Context> lost_b = RuntimeLeaseLost(dir.path(), "b");
  ASSERT_TRUE(lost_b);
  EXPECT_TRUE(lost_b->WaitFor(std::chrono::seconds(10))) << "the renewal finds b fenced out";
  EXPECT_FALSE(RuntimeLeaseHeldByCurrentProcess(dir.path(), "b"));
  EXPECT_TRUE(RuntimeLeaseHeldByCurrentProcess(dir.path(), "a"));

  // "a" keeps being renewed: its expiry follows the database clock.
  Exec(dir.path(), "UPDATE session_runtime_leases SET expires_at = 1 WHERE session_id = 'a'");
  // The expiry was set to 1 by hand, so a larger value can only come from a renewal after that.
  ASSERT_TRUE(WaitFor([&] { return Row(dir.path(), "a").ExpiresAt > 1; }));
  const auto row = Row(dir.path(), "a");
  // One renewal writes both columns from the same clock reading, so they differ by exactly the 15
  // s of Fast().
  EXPECT_EQ(row.ExpiresAt, row.HeartbeatAt + 15);
  const std::optional<LeaseHeartbeatHealth> health = HealthOf(dir.path());
  ASSERT_TRUE(health);
  EXPECT_GE(health->FenceLosses, 1u);
  EXPECT_GE(health->Attempts, 1u);
  EXPECT_EQ(health->ConsecutiveFailures, 0);
}

// Leaving and returning are checked differently. The entry goes only when a later tick finds no
// held lease, so the test waits for that; it is back as soon as the next acquisition returns, so a
// plain check is enough.
TEST(Heartbeat, SchedulerLeavesAfterTheLastReleaseAndComesBackWithTheNextLease) {
  ScopedLeaseTimingsForTest timings(Fast());
  SessionDir dir;
  AddSession(dir.path(), "a");
  const std::string key = leaseDirKey(dir.path());
  auto guard = AcquireMutation(dir.path(), "a");
  ASSERT_TRUE(guard);
  EXPECT_TRUE(detail::HasLeaseHeartbeatScheduler(key));
  (*guard)->Release();
  EXPECT_TRUE(WaitFor([&] { return !detail::HasLeaseHeartbeatScheduler(key); }));
  auto again = AcquireMutation(dir.path(), "a");
  ASSERT_TRUE(again);
  EXPECT_TRUE(detail::HasLeaseHeartbeatScheduler(key));
}

TEST(Heartbeat, LockedDatabaseCountsOneFailureAndLosesNothing) {
  LeaseTimings t = Fast();
  t.renew_window = std::chrono::milliseconds(400);
  t.heartbeat_interval = std::chrono::milliseconds(100);
  ScopedLeaseTimingsForTest timings(t);
  // Short lock waits let each attempt give up quickly, so that the renewal gets several tries
  // within its 400 ms window.
  db::ScopedTimingsForTest db_timings([] {
    db::Timings d;
    d.busy_timeout = std::chrono::milliseconds(20);
    d.begin_first_pause = std::chrono::milliseconds(20);
    d.begin_max_pause = std::chrono::milliseconds(40);
    return d;
  }());
  SessionDir dir;
  AddSession(dir.path(), "a");
  auto guard = AcquireExecutionAdmission(dir.path(), "a");
  ASSERT_TRUE(guard);
  // Started only after the guard is acquired, since the acquisition itself has to write to the
  // database and would meet the same lock.
  auto child = testsupport::SelfChild::Start("lease-hold-writer-lock", {dir.db_path()});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitForLine("LOCKED")) << (*child)->Output();
  ASSERT_TRUE(WaitFor([&] {
    const auto h = HealthOf(dir.path());
    return h && h->Failures >= 1;
  })) << "a renewal ran out of its window";
  EXPECT_TRUE(RuntimeLeaseHeldByCurrentProcess(dir.path(), "a")) << "a failure loses nothing";
  (*child)->CloseStdin();
  // Waiting for the child's exit makes sure its lock is gone before the recovery is awaited. The
  // streak then returns to 0 with the first successful renewal, while the failures total stays.
  ASSERT_TRUE((*child)->Wait());
  ASSERT_TRUE(WaitFor([&] {
    const auto h = HealthOf(dir.path());
    return h && h->ConsecutiveFailures == 0;
  })) << "the next tick renews again";
}

// Takes no lease and compares only keys. Schedulers are registered by key, so a relative path and
// one with a trailing slash lead to the same thread, while a subfolder gets its own.
TEST(Heartbeat, FolderNamedTwoWaysSharesOneScheduler) {
  SessionDir dir;
  auto rel = Rel(*Abs("."), dir.path());
  ASSERT_TRUE(rel);
  EXPECT_EQ(leaseDirKey(*rel), leaseDirKey(dir.path() + "/"));
  EXPECT_NE(leaseDirKey(dir.path()), leaseDirKey(dir.path() + "/x"));
}

// The production figures: the first renewal comes about 3 s after the acquisition and writes
// a 15 s expiry from the database clock.
TEST(Heartbeat, ProductionFiguresRenewWithinThreeSeconds) {
  SessionDir dir;
  AddSession(dir.path(), "a");
  auto guard = AcquireExecutionAdmission(dir.path(), "a");
  ASSERT_TRUE(guard);
  const auto acquired = Row(dir.path(), "a");
  EXPECT_EQ(acquired.ExpiresAt, acquired.AcquiredAt + 15);
  ASSERT_TRUE(WaitFor([&] { return Row(dir.path(), "a").HeartbeatAt > acquired.HeartbeatAt; },
                      std::chrono::seconds(15)));
  const auto renewed = Row(dir.path(), "a");
  // The stamps count whole seconds, so the nominal 3 may come out a little lower; the upper limit
  // leaves room for a slow machine.
  EXPECT_GE(renewed.HeartbeatAt - acquired.AcquiredAt, 2);
  EXPECT_LE(renewed.HeartbeatAt - acquired.AcquiredAt, 5);
  EXPECT_EQ(renewed.ExpiresAt, renewed.HeartbeatAt + 15);
}

}  // namespace
}  // namespace quarn::session::lease
