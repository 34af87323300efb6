/*
 * Checks the order, overlap and shutdown of lanes, and who may remove or cancel a prompt's entry.
 * Where a lane test needs a known state, it holds a job at a Gate while it queues more work or
 * starts shutdown on another thread, and then opens it. Results that jobs write are read after a
 * shutdown, a join or a future, so the reads come after the writes.
 */
#include "internal/acp/rpc/lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace quarn::acp::rpc {
namespace {

using namespace std::chrono_literals;

// A gate a job waits on until the test opens it.
struct Gate {
  std::promise<void> open;
  // Takes its future from open, so it must stay declared after it.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(SessionOpKey, KeysFromParams) {
  EXPECT_EQ(sessionOpKey(R"({"sessionId":"  s1 "})"), "s1");
  EXPECT_EQ(sessionOpKey(R"({"sessionId":" "})"), kUnkeyedLane);
  EXPECT_EQ(sessionOpKey(R"({"other":1})"), kUnkeyedLane);
  EXPECT_EQ(sessionOpKey("not json"), kUnkeyedLane);
  EXPECT_EQ(sessionOpKey(""), kUnkeyedLane);
  // The constants give their length explicitly; built from the bare literal, either string would
  // end at its leading NUL and be empty.
  EXPECT_EQ(kUnkeyedLane.size(), 8u);
  EXPECT_EQ(kNewLanePrefix.size(), 5u);
}

TEST(Lanes, OneKeyInOrderOtherKeysAlongside) {
  sessionOpLanes lanes;
  Gate gate;
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  ASSERT_TRUE(lanes.dispatch("a", [&] {
    gate.opened.wait();
    record("a1");
  }));
  ASSERT_TRUE(lanes.dispatch("a", [&] { record("a2"); }));
  ASSERT_TRUE(lanes.dispatch("a", [&] { record("a3"); }));
  EXPECT_TRUE(lanes.busy("a"));
  // Another key runs while the first lane is held up.
  std::promise<void> b_ran;
  ASSERT_TRUE(lanes.dispatch("b", [&] {
    record("b1");
    b_ran.set_value();
  }));
  ASSERT_EQ(b_ran.get_future().wait_for(10s), std::future_status::ready);
  gate.open.set_value();
  lanes.shutdown();
  // b1 comes first because a1 cannot record until the gate opens, and that happens only after b1
  // is in.
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1", "a2", "a3"}));
  EXPECT_FALSE(lanes.busy("a"));
}

TEST(Lanes, AnIdleLaneHasNoEntryAndANewBurstStartsAgain) {
  sessionOpLanes lanes;
  std::promise<void> first;
  ASSERT_TRUE(lanes.dispatch("k", [&] { first.set_value(); }));
  first.get_future().wait();
  // The lane is removed only after its job has returned, which is later than first being set, so
  // the test polls for about a second at most.
  for (int i = 0; i < 100 && lanes.busy("k"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(lanes.busy("k"));
  std::promise<void> second;
  ASSERT_TRUE(lanes.dispatch("k", [&] { second.set_value(); }));
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Lanes, ShutdownRunsQueuedJobsThenRefuses) {
  sessionOpLanes lanes;
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(lanes.dispatch("a", [&] {
    gate.opened.wait();
    ++ran;
  }));
  ASSERT_TRUE(lanes.dispatch("a", [&] { ++ran; }));
  // shutdown blocks until the lane ends, so it needs a thread of its own while this one still
  // holds the gate.
  std::thread closer([&] { lanes.shutdown(); });
  while (!lanes.draining()) std::this_thread::yield();
  // Lane a still has its thread here and c never had one; both are refused. A refused job that ran
  // would add 100 to the expected 2.
  EXPECT_FALSE(lanes.dispatch("a", [&] { ran += 100; }));
  EXPECT_FALSE(lanes.dispatch("c", [&] { ran += 100; }));
  gate.open.set_value();
  closer.join();
  EXPECT_EQ(ran.load(), 2);
}

TEST(Lanes, RunOnLaneWhileDrainingNeverOverlapsTheLanesJob) {
  sessionOpLanes lanes;
  Gate gate;
  std::atomic<bool> lane_job_running{false};
  std::atomic<bool> overlapped{false};
  std::promise<void> started;
  ASSERT_TRUE(lanes.dispatch("child", [&] {
    lane_job_running = true;
    started.set_value();
    gate.opened.wait();
    // Stretches the job past the opening of the gate, so a caller that did not wait would have
    // time to overlap it.
    std::this_thread::sleep_for(50ms);
    lane_job_running = false;
  }));
  started.get_future().wait();
  std::thread closer([&] { lanes.shutdown(); });
  while (!lanes.draining()) std::this_thread::yield();
  std::atomic<bool> done{false};
  std::thread caller([&] {
    lanes.runSessionLaneJob("child", [&] {
      if (lane_job_running) overlapped = true;
    });
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "the job must wait for the lane's running job";
  gate.open.set_value();
  caller.join();
  closer.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(overlapped);

  // An idle key while draining: runs at once on the caller.
  bool ran = false;
  // No lane exists for this key, so no run lock is taken; ran needs no atomic because the job runs
  // on this thread.
  lanes.runSessionLaneJob("idle", [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Lanes, RunOnLaneWaitsForQueuedWork) {
  sessionOpLanes lanes;
  Gate gate;
  std::vector<int> order;
  ASSERT_TRUE(lanes.dispatch("k", [&] {
    gate.opened.wait();
    // order has no mutex: the two jobs run one after the other on the lane, and the caller is
    // joined before the read. Job 1 was queued first, so it does not matter whether the gate opens
    // before or after the caller queues job 2.
    order.push_back(1);
  }));
  std::thread caller([&] { lanes.runSessionLaneJob("k", [&] { order.push_back(2); }); });
  gate.open.set_value();
  caller.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(InflightPrompts, OnlyTheOwnerRemovesItsEntry) {
  promptInflightTable table;
  int first = 0, second = 0;
  auto h1 = table.trackPromptInflight("7", "s", [&] { ++first; });
  // Same key and lane as the first but a new handle, so from here on only h2 can remove the entry.
  auto h2 = table.trackPromptInflight("7", "s", [&] { ++second; });
  // The first prompt ends: the second, which replaced its entry, stays reachable.
  table.clearPromptInflight("7", h1);
  EXPECT_TRUE(table.cancelPromptInflight("7"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  table.clearPromptInflight("7", h2);
  EXPECT_FALSE(table.cancelPromptInflight("7"));
  EXPECT_EQ(table.trackPromptInflight("8", "s", nullptr), nullptr);
}

TEST(InflightPrompts, CancelForSessionReachesEveryPromptOfTheLane) {
  promptInflightTable table;
  int a = 0, b = 0, other = 0;
  table.trackPromptInflight("1", "s", [&] { ++a; });
  table.trackPromptInflight("2", "s", [&] { ++b; });
  table.trackPromptInflight("3", "t", [&] { ++other; });
  EXPECT_TRUE(table.cancelPromptInflightForSession("s"));
  EXPECT_EQ(a + b, 2);
  EXPECT_EQ(other, 0);
  EXPECT_FALSE(table.cancelPromptInflightForSession("none"));
  EXPECT_EQ(table.size(), 3u) << "entries stay until their prompt removes them";
}

}  // namespace
}  // namespace quarn::acp::rpc
