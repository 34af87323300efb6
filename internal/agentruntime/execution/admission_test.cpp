/*
 * Runs the lease acquisitions against sessions, runs and leases that each test sets up through the
 * store fixture. A session is made busy in two ways: by a lease entry added to the store, which
 * this process does not hold, or by a guard really taken here and released later, often from a
 * second thread. The tests then check the returned error or guard, who holds the lease afterwards
 * and what became of the run.
 */
#include "internal/agentruntime/execution/admission.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/execution/orphan_fixture_test.hpp"
#include "internal/agentruntime/execution/projection_local.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/leases.hpp"

namespace quarn::agentruntime::execution {
namespace {

using namespace std::chrono_literals;
using testing::kExpired;
using testing::kLiveExpiry;
namespace lease = session::lease;

class AdmissionTest : public testing::OrphanStoreTest {};

TEST_F(AdmissionTest, BusySessionFailsAtOnceOrWaitsUntilTheContextEnds) {
  AddSession("s1");
  // The lease names no run, so there is nothing to recover and the refusal is plain "held".
  AddLease("s1", "execution", "", kLiveExpiry);
  for (auto acquire : {&AcquireExecutionAdmission, &AcquireSessionMutation}) {
    // A call through a function pointer has no default arguments, so the empty options are spelled
    // out.
    auto busy = acquire(Context::Background(), Dir(), "s1", {});
    ASSERT_FALSE(busy);
    EXPECT_TRUE(IsError(busy.error(), lease::ErrRuntimeLeaseHeld)) << busy.error().message();

    // With the default 50 ms poll, attempts fall at about 0, 50 and 100 ms, and the context ends
    // during the third sleep.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120ms);
    auto waited = acquire(ctx, Dir(), "s1", {.wait = true});
    ASSERT_FALSE(waited);
    EXPECT_TRUE(IsError(waited.error(), kDeadlineExceeded)) << waited.error().message();
    EXPECT_FALSE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "s1"));
  }
}

TEST_F(AdmissionTest, WaitingAdmissionTakesTheLeaseOnceItIsFree) {
  AddSession("s1");
  auto first = AcquireSessionMutation(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(first) << first.error().message();
  // Declared after the guard it refers to, so the thread is joined before that guard is destroyed,
  // even when an assertion returns early.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    (*first)->Release();
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  // An interval of zero falls back to 50 ms instead of spinning. The 10 s limit is there only to
  // end a wait that never succeeds.
  auto second = AcquireExecutionAdmission(ctx, Dir(), "s1", {.wait = true, .pollInterval = 0ms});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE((*second)->HasLease());
  (*second)->Release();
}

// This process's previous run of the session is still finishing.
class DrainingExecutions : public LocalExecutions {
 public:
  // Reports draining for whatever session is asked about, which makes a held lease worth polling
  // for although wait is false.
  bool Draining(std::string_view, std::string_view) override { return true; }
  std::shared_ptr<LocalRunControl> Active(std::string_view, const session::SessionRun&,
                                          const session::lease::RuntimeLeaseSnapshot&) override {
    return nullptr;
  }
};

TEST_F(AdmissionTest, OwnFinishingRunIsAwaitedEvenWithoutTheWaitFlag) {
  AddSession("s1");
  auto finishing = AcquireSessionMutation(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(finishing) << finishing.error().message();
  // The replacement is process-wide, so it is installed only once the first lease has been taken.
  InstallLocalExecutions(std::make_shared<DrainingExecutions>());
  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    (*finishing)->Release();
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto admitted = AcquireExecutionAdmission(ctx, Dir(), "s1");
  // Put back before the assertion, because a failing ASSERT leaves the test at once and later
  // tests would inherit the replacement.
  InstallLocalExecutions(nullptr);
  ASSERT_TRUE(admitted) << admitted.error().message();
  (*admitted)->Release();
}

TEST_F(AdmissionTest, OrphanIsRecoveredAndAdmittedInOneCall) {
  AddSession("s1");
  AddRun("run-1", "s1");
  AddLease("s1", "execution", "run-1", kExpired);
  // Succeeds without the wait flag: once recovery has failed the orphan, the loop tries again
  // immediately, before it looks at that flag.
  auto guard = AcquireExecutionAdmission(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_EQ(RunStatus("run-1"), "failed");
  EXPECT_TRUE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "s1"));
  (*guard)->Release();
}

TEST_F(AdmissionTest, KeptRemoteRunRefusesWithItsId) {
  AddSession("s1");
  AddRun("run-1", "s1", "running", "responses_background");
  // The remote side is still in progress, so recovery keeps the run instead of failing it, and the
  // acquisition must leave its status alone.
  AddRemoteRun("s1", "run-1", "in_progress");
  auto guard = AcquireSessionMutation(Context::Background(), Dir(), "s1");
  ASSERT_FALSE(guard);
  EXPECT_TRUE(IsError(guard.error(), ErrRecoverableDetachedRemoteExecution));
  EXPECT_EQ(guard.error().message(), "session has a recoverable detached remote execution: run-1");
  EXPECT_EQ(RunStatus("run-1"), "running");
}

TEST_F(AdmissionTest, MutationUnlessHeldSharesTheLeaseThisProcessHolds) {
  AddSession("s1");
  auto held = AcquireExecutionAdmission(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(held) << held.error().message();
  // An admission is not bound to a run, so it counts as work going on, and the call adds a
  // reference to that lease instead of competing with it.
  auto shared = AcquireSessionMutationUnlessHeld(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(shared) << shared.error().message();
  ASSERT_NE(*shared, nullptr);
  EXPECT_EQ((*shared)->Binding(), (*held)->Binding());
  (*held)->Release();
  // Two references are out; releasing the first must not free the lease under the second.
  EXPECT_TRUE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "s1")) << "until the change is done";
  (*shared)->Release();
  EXPECT_FALSE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "s1"));
  // Nothing is held here any more, so this call takes a mutation lease of its own.
  auto taken = AcquireSessionMutationUnlessHeld(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_NE(*taken, nullptr);
  EXPECT_TRUE((*taken)->HasLease());
}

TEST_F(AdmissionTest, GroupTakesSortedDistinctIdsAllOrNothing) {
  AddSession("a");
  AddSession("b");
  // Sorting gives "", a, b, b; removing duplicates and the empty id leaves a, b.
  auto group = AcquireSessionMutationGroup(Context::Background(), Dir(), {"b", "a", "b", ""});
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_EQ((*group)->SessionIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "a"));
  EXPECT_TRUE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "b"));
  (*group)->Release();
  (*group)->Release();  // once only
  EXPECT_FALSE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "a"));
  EXPECT_FALSE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "b"));

  AddSession("c");
  AddLease("c", "execution", "", kLiveExpiry);
  // The ids are sorted first, so a is acquired before c refuses. That makes the last check cover a
  // real rollback, not a lease that was never taken.
  auto failed = AcquireSessionMutationGroup(Context::Background(), Dir(), {"c", "a"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsError(failed.error(), lease::ErrRuntimeLeaseHeld));
  EXPECT_FALSE(lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "a")) << "a was released again";
}

}  // namespace
}  // namespace quarn::agentruntime::execution
