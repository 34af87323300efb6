/*
 * Exercises cancellation scopes through their public calls alone: how an end spreads from parent
 * to child, how deadlines combine, when callbacks run and how carried values are found. Tests that
 * let a timer expire use 10 or 20 ms under a far longer wait limit, which leaves room for a slow
 * machine. Variables captured by a callback are declared before its registration, so the
 * registration is destroyed first and the callback cannot touch a dead variable.
 */
#include "internal/util/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

// The one-hour timeout cannot expire here, so only the topmost cancel can have ended the
// grandchild. Err() keeps the general kind while Cause() carries the text given two levels up.
TEST(Context, CancelWithCauseReachesChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  auto [grandchild, gc_cancel] = Context::WithTimeout(child, 1h);
  cancel.Cancel(Error("user pressed stop"));
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(IsError(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Cause()->message(), "user pressed stop");
  EXPECT_EQ(ContextError(child).message(), "user pressed stop");
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  // No cause was given, so Cause() falls back to what Err() reports.
  EXPECT_EQ(child.Cause()->message(), "context canceled");
}

TEST(Context, DeadlineWakesWaiterAndRunsCallback) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(IsError(*ctx.Err(), kDeadlineExceeded));
  // The callback runs on the timer thread right after the state changes.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
  // The child asked for an hour but takes over the parent's time point itself, hence the exact
  // comparison.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(),
                                             Context::Clock::now() - 1s);
  // Checked without any wait, so the context must already be done when WithDeadline returns.
  EXPECT_TRUE(ctx.IsDone());
}

TEST(Context, OnCancelAfterDoneRunsNow) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  // A plain bool is enough: the callback runs on this thread, inside OnCancel.
  auto reg = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, ReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnCancel([&] { ran = true; });
    EXPECT_TRUE(reg.Release());
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ReleaseWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // The cancel needs its own thread, because the callback runs on the cancelling one. Its 50 ms
  // sleep keeps it busy while this thread, having seen `entered`, calls Release; false then says
  // the callback had already started.
  std::jthread canceller([&] { cancel(); });
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(reg.Release());
  EXPECT_TRUE(finished) << "Release must not return while the callback still runs";
}

TEST(Context, ManyThreadsCancelOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto reg = ctx.OnCancel([&] { ++runs; });
  {
    // Leaving this block joins all eight threads, so the count is final when it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { cancel(); });
  }
  EXPECT_EQ(runs, 1);
}

const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kCountKey{"count"};

TEST(Context, ValuesReachChildrenAndInnerValuesHideOuter) {
  Context bg = Context::Background();
  EXPECT_EQ(bg.Value(kNameKey), nullptr);

  Context named = Context::WithValue(bg, kNameKey, std::string("outer"));
  auto [child, cancel] = Context::WithCancel(named);
  Context inner = Context::WithValue(child, kNameKey, std::string("inner"));
  // The values now hang newest first: 3, "inner", "outer". A lookup from `counted` stops at the
  // first node with its key, so it meets "inner" before "outer".
  Context counted = Context::WithValue(inner, kCountKey, 3);

  ASSERT_NE(child.Value(kNameKey), nullptr);
  EXPECT_EQ(*child.Value(kNameKey), "outer");
  EXPECT_EQ(*counted.Value(kNameKey), "inner");
  EXPECT_EQ(*counted.Value(kCountKey), 3);
  EXPECT_EQ(named.Value(kCountKey), nullptr) << "a parent never sees a child's values";

  // A value context shares its parent's cancellation.
  cancel();
  EXPECT_TRUE(counted.IsDone());
  EXPECT_FALSE(named.IsDone());
}

}  // namespace
}  // namespace quarn
