// The small services: named locks, the wake coalescer, the thread set, active leases and
// heartbeat health.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/lease/active_leases.hpp"
#include "internal/session/lease/health.hpp"
#include "internal/session/lease/named_locks.hpp"
#include "internal/session/lease/test_helpers.hpp"
#include "internal/session/lease/thread_set.hpp"
#include "internal/session/lease/wake_coalescer.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/util/json.hpp"

namespace quarn::session::lease {
namespace {

// The main thread holds the wechat identity while a second thread asks for it, so entered can turn
// true only after unlock runs. The feishu lock for the same id is taken on the main thread itself,
// which shows that the kind is part of the key.
TEST(IdentityLocks, SameIdentityWaitsOtherKindsDoNot) {
  IdentityLocks locks;
  auto unlock = locks.Lock("wechat", "u1");
  auto other_kind = locks.Lock("feishu", "u1");  // would deadlock if it waited
  other_kind();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto second = locks.Lock("wechat", "u1");
    entered = true;
    second();
  });
  // The size counts keys, not callers: the holder and the waiter share one entry, and the feishu
  // entry left the table when its unlock function ran.
  ASSERT_TRUE(testenv::WaitFor([&] { return locks.registry().size() == 1; }));
  // The pause gives the waiter time to set entered if Lock failed to block.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered);
  unlock();
  waiter.join();
  EXPECT_TRUE(entered);
  // Holder and waiter each dropped their reference, so the count fell from 2 to 0 and the entry
  // was erased.
  EXPECT_EQ(locks.registry().size(), 0u) << "an idle registry holds nothing";
  // The null overload still returns a callable, so the trailing call is valid and does nothing.
  IdentityLocks::Lock(nullptr, "wechat", "u1")();

  // The NUL between kind and id keeps ("ab", "c") and ("a", "bc") apart.
  auto ab = locks.Lock("ab", "c");
  // The semaphore is not recursive: if both pairs made the key "abc", this second Lock on the same
  // thread would block for ever.
  auto a = locks.Lock("a", "bc");
  EXPECT_EQ(locks.registry().size(), 2u);
  a();
  ab();
}

TEST(IdentityLocks, DropBelowZeroRemovesTheKey) {
  lockRegistry registry;
  countedMutex* m = registry.acquire("k");
  registry.drop("k", m);
  EXPECT_EQ(registry.size(), 0u);
  // The first drop destroyed the mutex, so m dangles here. That is tolerable because drop looks up
  // the key first and returns before it reads through the pointer.
  registry.drop("k", m);  // nothing left: no complaint
  EXPECT_EQ(registry.size(), 0u);
}

// The first callback is parked on the condition variable, so the ten further wakes arrive while a
// run is in progress. They must add one call, which makes two in total rather than eleven.
TEST(WakeCoalescer, WakeUpsDuringARunFoldIntoOneMore) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  SessionWakeCoalescer coalescer([&](const std::string&) {
    const int call = ++calls;
    if (call == 1) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
  });
  coalescer.Wake("s1");
  ASSERT_TRUE(testenv::WaitFor([&] { return calls == 1; }));
  for (int i = 0; i < 10; ++i) coalescer.Wake("s1");
  // A blank id must not reach the callback; if it did, the final count would be 3.
  coalescer.Wake("  ");
  {
    // The flag changes under the mutex so that the change cannot fall between the waiter's check
    // and its sleep, which would lose the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The release has to come before this call, because the first callback cannot return without it.
  coalescer.Drain();
  EXPECT_EQ(calls, 2);
}

TEST(ThreadSet, WaitUntilEndsAtItsDeadlineWhileAWorkerRunsAndJoinsTheEndedOnes) {
  ThreadSet set;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ended{0};
  set.Start([&](std::stop_token) { ended++; });
  // This worker ends only through release, so the first WaitUntil has to run into its deadline.
  set.Start([&](std::stop_token) {  // ignores its stop token, as a handler thread does
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ended++;
  });
  auto start = std::chrono::steady_clock::now();
  // False reports that a worker is still running. The elapsed time is checked next, so giving up
  // early would fail too.
  EXPECT_FALSE(set.WaitUntil(start + std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(set.Size(), 1u) << "the ended worker was joined";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The 30 seconds are only an upper bound for slow machines; the released worker normally ends at
  // once.
  EXPECT_TRUE(set.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(set.WaitUntil(std::chrono::steady_clock::now()));  // nothing left: at once
}

TEST(ActiveLeases, ListsActiveRowsAndDescribesThem) {
  testsupport::TempDir empty;
  // A directory without a database gives an empty list rather than an error, and the read must not
  // create the file as a side effect.
  auto none = ActiveRuntimeLeases(empty.path().string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "sessions.db")) << "nothing created";

  testenv::SessionDir dir;
  auto db = dao::OpenRootDB(dir.path());
  // The rows go in as s2, s1, s3 with s3 released, so the checks below show both the filter on
  // active and an order that is not insertion order.
  ASSERT_TRUE(
      db->Exec("INSERT INTO session_runtime_leases VALUES ('s2', 'o', 42, 'process', "
               "'h', 1, '', 'mutation', 'active', 0, 0, 0, 0), ('s1', 'o', 42, "
               "'process', 'h', 1, 'r1', 'execution', 'active', 0, 0, 0, 0), ('s3', "
               "'o', 42, 'process', 'h', 1, '', 'fork', 'released', 0, 0, 0, 0)"));
  auto leases = ActiveRuntimeLeases(dir.path());
  ASSERT_TRUE(leases) << leases.error().message();
  ASSERT_EQ(leases->size(), 2u);
  EXPECT_EQ((*leases)[0].SessionID, "s1");
  EXPECT_EQ((*leases)[1].SessionID, "s2");

  ActiveRuntimeLease lease = (*leases)[0];
  const Time now = Time::FromUnix(1000);
  // 14400 ms is 14.4 seconds and is printed as 14s.
  lease.ExpiresAt = now + std::chrono::milliseconds(14400);
  EXPECT_EQ(lease.DescribeAt(now),
            "session s1 holds an active execution lease owned by process (pid 42), run r1, "
            "still renewing (expires in 14s)");
  // An empty run id removes the "run" part, and an expiry before now removes the "still renewing"
  // part.
  lease.RunID = "";
  lease.ExpiresAt = now - std::chrono::seconds(1);
  EXPECT_EQ(lease.DescribeAt(now),
            "session s1 holds an active execution lease owned by process (pid 42)");
  lease.ExpiresAt = now + std::chrono::seconds(65);
  EXPECT_EQ(lease.DescribeAt(now),
            "session s1 holds an active execution lease owned by process (pid 42), still "
            "renewing (expires in 1m5s)");
}

// The health counters are shared by the whole process, so the test resets them before it starts
// and again at the end to keep other tests independent.
TEST(LeaseHealth, PublishedShape) {
  detail::ResetLeaseHealthForTest();
  EXPECT_EQ(WriteJSON(leaseHealthSnapshot()), R"({"leaseLostCount":0,"heartbeat":[]})");
  // Two failures of 5 ms and 9 ms leave a maximum of 9 ms, which is the 9000000 ns expected below.
  recordHeartbeatFailure("/x/zeta", std::chrono::milliseconds(5));
  recordHeartbeatFailure("/x/zeta", std::chrono::milliseconds(9));
  recordHeartbeatSuccess("/y/alpha", std::chrono::milliseconds(2));
  recordLeaseFenceLoss("/y/alpha");
  const ordered_json snap = leaseHealthSnapshot();
  EXPECT_EQ(snap["leaseLostCount"], 1);
  ASSERT_EQ(snap["heartbeat"].size(), 2u);
  // alpha comes first although zeta was recorded first, and each identity is just the last
  // component of its path.
  const ordered_json& alpha = snap["heartbeat"][0];
  const ordered_json& zeta = snap["heartbeat"][1];
  EXPECT_EQ(alpha["databaseIdentity"], "alpha");
  EXPECT_EQ(alpha["fenceLosses"], 1);
  EXPECT_EQ(zeta["databaseIdentity"], "zeta");
  // zeta has only failed, so its last success is printed as the zero time instead of being left
  // out.
  EXPECT_EQ(zeta["lastSuccessAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(zeta["consecutiveFailures"], zeta["failures"]);
  EXPECT_EQ(zeta["failures"], 2);
  EXPECT_EQ(zeta["maxRenewDurationNs"], 9000000);
  // ordered_json keeps insertion order, so this comparison fixes the order of the published keys
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : zeta.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"databaseIdentity", "lastAttemptAt", "lastSuccessAt",
                                            "consecutiveFailures", "attempts", "failures",
                                            "fenceLosses", "maxRenewDurationNs"}));
  detail::ResetLeaseHealthForTest();
}

}  // namespace
}  // namespace quarn::session::lease
