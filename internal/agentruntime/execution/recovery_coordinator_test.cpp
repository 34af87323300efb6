/*
 * Checks start-up, periodic and woken scans, the merging of wakes, and stopping and restarting, on
 * the orphan fixture's database. Callbacks count scans, errors and failed runs, and promises hold
 * a scan inside its callback where a test needs the loop at a known point. The callbacks finish
 * before a scan returns, so counts read after Start or ScanNow already include that scan, whereas
 * scans made by the loop have to be waited for.
 */
#include "internal/agentruntime/execution/recovery_coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/agentruntime/execution/orphan_fixture_test.hpp"

namespace quarn::agentruntime::execution {
namespace {

using namespace std::chrono_literals;
using session::testenv::WaitFor;

class RecoveryCoordinatorTest : public testing::OrphanStoreTest {
 protected:
  // Counts scans; a long interval so that only starts, wakes and ScanNow scan.
  RecoveryCoordinatorOptions Counting(std::chrono::nanoseconds interval = 5s) {
    RecoveryCoordinatorOptions options;
    options.ScanInterval = interval;
    options.OnResult = [this](const RunRecoveryResult& result) {
      // Added before scans_ is raised, so a test that sees the new scan count also sees that
      // scan's failures.
      failed_ += static_cast<int>(result.Failed.size());
      ++scans_;
    };
    options.OnError = [this](const Error&) { ++errors_; };
    return options;
  }
  // Atomic, because the loop's thread writes these while the test reads them.
  std::atomic<int> scans_ = 0;
  std::atomic<int> errors_ = 0;
  std::atomic<int> failed_ = 0;
};

TEST(RecoveryCoordinatorOptionsTest, IntervalAndAttemptLimitAreCapped) {
  struct Case {
    std::chrono::nanoseconds interval, attempt, want_interval, want_attempt;
  } cases[] = {
      {0s, 0s, 5s, 10s},
      {30s, 30s, 5s, 10s},
      {-1s, -1s, 5s, 10s},
      {200ms, 3s, 200ms, 3s},
  };
  for (const auto& c : cases) {
    // Never started, so the folder is not opened; the constructor alone applies the limits.
    auto coordinator = NewRecoveryCoordinator(
        "/tmp/unused",
        RecoveryCoordinatorOptions{.ScanInterval = c.interval, .AttemptTimeout = c.attempt});
    EXPECT_EQ(coordinator->options().ScanInterval, c.want_interval);
    EXPECT_EQ(coordinator->options().AttemptTimeout, c.want_attempt);
  }
}

TEST_F(RecoveryCoordinatorTest, StartScansOnceAndRecoversOrphans) {
  AddSession("s1");
  AddRun("run-1", "s1");
  // The expired lease leaves run-1 without a live owner, so the start-up scan ends it as failed.
  AddLease("s1", "execution", "run-1", testing::kExpired);
  auto coordinator = NewRecoveryCoordinator(Dir(), Counting());
  ASSERT_TRUE(coordinator->Start(Context::Background()));
  EXPECT_EQ(scans_.load(), 1);
  EXPECT_EQ(failed_.load(), 1);
  EXPECT_EQ(RunStatus("run-1"), "failed");
  EXPECT_EQ(Text("SELECT error FROM session_runs WHERE id = 'run-1'"),
            "server restarted while run was active");

  ASSERT_TRUE(coordinator->Start(Context::Background()));  // already started: nothing
  EXPECT_EQ(scans_.load(), 1);
  ASSERT_TRUE(coordinator->Stop(Context::Background()));
}

TEST_F(RecoveryCoordinatorTest, TicksScanPeriodically) {
  auto coordinator = NewRecoveryCoordinator(Dir(), Counting(20ms));
  ASSERT_TRUE(coordinator->Start(Context::Background()));
  // The start-up scan plus at least two ticks; an exact count would depend on timing.
  EXPECT_TRUE(WaitFor([&] { return scans_.load() >= 3; }));
  ASSERT_TRUE(coordinator->Stop(Context::Background()));
}

TEST_F(RecoveryCoordinatorTest, WakesWhileScanningCoalesceIntoOneScan) {
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  std::atomic<bool> block_next = false;
  RecoveryCoordinatorOptions options = Counting();
  options.OnResult = [&](const RunRecoveryResult&) {
    int n = ++scans_;
    // Scan 1 runs on the test's own thread inside Start, so blocking it would hang the test. Scan
    // 2 is the first on the loop's thread.
    if (n == 2 && block_next) {
      entered.set_value();
      gate.wait();
    }
  };
  auto coordinator = NewRecoveryCoordinator(Dir(), options);
  ASSERT_TRUE(coordinator->Start(Context::Background()));
  block_next = true;
  wakeRecoveryCoordinators(Dir());  // the second scan blocks in its callback
  entered.get_future().wait();
  // The loop cleared its pending flag before scan 2 began, so the first of these sets it again and
  // the other nine change nothing.
  for (int i = 0; i < 10; ++i) coordinator->Wake();
  release.set_value();
  EXPECT_TRUE(WaitFor([&] { return scans_.load() >= 3; }));
  // A ScanNow waits for any running scan, so after it the loop has settled.
  (void)coordinator->ScanNow(Context::Background());
  // The four are the start-up scan, the first wake, the ten merged wakes and ScanNow itself.
  EXPECT_EQ(scans_.load(), 4) << "ten wakes during a scan make one more scan";
  ASSERT_TRUE(coordinator->Stop(Context::Background()));
}

TEST_F(RecoveryCoordinatorTest, StopEndsTheLoopAndUnregisters) {
  auto never = NewRecoveryCoordinator(Dir(), Counting());
  EXPECT_TRUE(never->Stop(Context::Background())) << "stop before start";

  auto coordinator = NewRecoveryCoordinator(Dir(), Counting());
  ASSERT_TRUE(coordinator->Start(Context::Background()));
  ASSERT_TRUE(coordinator->Stop(Context::Background()));
  // Stop has returned, so the loop has already unregistered and this wake finds no coordinator.
  wakeRecoveryCoordinators(Dir());
  (void)coordinator->ScanNow(Context::Background());
  EXPECT_EQ(scans_.load(), 2) << "only the start-up scan and ScanNow";

  // A stopped coordinator starts again with a new start-up scan.
  ASSERT_TRUE(coordinator->Start(Context::Background()));
  // The count goes from 2 to 3 without waiting, as the new start-up scan runs inside Start.
  EXPECT_EQ(scans_.load(), 3);
  ASSERT_TRUE(coordinator->Stop(Context::Background()));
  wakeRecoveryCoordinators("/no/such/folder");  // nothing registered: nothing happens
}

TEST_F(RecoveryCoordinatorTest, StopWithAnEndedContextReturnsItsError) {
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  RecoveryCoordinatorOptions options = Counting();
  options.OnResult = [&](const RunRecoveryResult&) {
    // As above, scan 1 belongs to Start and must pass; only the woken scan is held.
    if (++scans_ == 2) {
      entered.set_value();
      gate.wait();
    }
  };
  auto coordinator = NewRecoveryCoordinator(Dir(), options);
  ASSERT_TRUE(coordinator->Start(Context::Background()));
  coordinator->Wake();
  entered.get_future().wait();  // the loop is inside a scan
  // The loop cannot leave while its callback waits at the gate, so the 20 ms deadline ends first.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  Status stopped = coordinator->Stop(ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(IsError(stopped.error(), kDeadlineExceeded)) << stopped.error().message();
  // Has to come before the second Stop, which has no deadline and would otherwise wait forever.
  release.set_value();
  // The timed-out Stop had already cancelled the loop. This one waits for that same loop, or
  // returns at once if it has left by now.
  EXPECT_TRUE(coordinator->Stop(Context::Background())) << "the loop ends after its scan";
}

TEST_F(RecoveryCoordinatorTest, CancelledStartContextFailsTheScanAndEndsTheLoop) {
  auto coordinator = NewRecoveryCoordinator(Dir(), Counting());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Status started = coordinator->Start(ctx);
  ASSERT_FALSE(started);
  EXPECT_TRUE(IsError(started.error(), kCanceled));
  // The scan sees the ended context before it does any recovery, so Start returns kCanceled and
  // neither callback runs.
  EXPECT_EQ(scans_.load() + errors_.load(), 0) << "no callback for a cancelled scan";
  // The loop was launched all the same and leaves on its own; Stop succeeds whether or not it has
  // already gone.
  EXPECT_TRUE(coordinator->Stop(Context::Background()));
}

}  // namespace
}  // namespace quarn::agentruntime::execution
