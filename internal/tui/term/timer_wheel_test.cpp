/*
 * Runs the wheel on the real clock and checks firing order, earliest firing times, timers added
 * from callbacks and what Stop drops; a last test covers how commands are batched and called.
 * Callbacks run on the wheel's thread and put their ids into a Fired, whose mutex and condition
 * variable let the test thread wait for a given number of them.
 */
#include "internal/tui/term/timer_wheel.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/tui/term/cmd.hpp"

namespace quarn::tui::term {
namespace {

using namespace std::chrono_literals;
using Clock = TimerWheel::Clock;

struct Fired {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, Clock::time_point>> order;

  TimerWheel::Callback Record(int id) {
    return [this, id](Clock::time_point at) {
      std::lock_guard lock(mu);
      order.emplace_back(id, at);
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // The limit turns a timer that never fires into a failed assertion instead of a hanging test.
    return cv.wait_for(lock, 5s, [&] { return order.size() >= n; });
  }
};

TEST(TimerWheelTest, FiresInDueOrderAndNeverEarly) {
  TimerWheel wheel;
  Fired fired;
  // Taken before the first Add, so the measured time can only be longer than the true wait.
  const auto start = Clock::now();
  // Delays across more than one turn of the 256-slot wheel, added out of order.
  const std::vector<std::pair<int, std::chrono::milliseconds>> timers = {
      {3, 30ms}, {1, 0ms}, {5, 300ms}, {2, 10ms}, {4, 40ms}, {6, 530ms}};
  // 530 ms is two turns of 256 plus 18, so timer 6 has its slot passed twice and must be left
  // there both times.
  for (auto [id, delay] : timers) wheel.Add(delay, fired.Record(id));
  ASSERT_TRUE(fired.WaitFor(timers.size()));
  std::vector<int> ids;
  for (auto& [id, at] : fired.order) {
    ids.push_back(id);
    for (auto [tid, delay] : timers) {
      if (tid == id) {
        EXPECT_GE(at - start, delay) << "timer " << id << " fired early";
      }
    }
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The wheel lowers its count before it runs the callbacks, so none is counted once the last has
  // reported.
  EXPECT_EQ(wheel.Pending(), 0u);
}

TEST(TimerWheelTest, ASoonerTimerAddedWhileWaitingFiresFirst) {
  TimerWheel wheel;
  Fired fired;
  wheel.Add(400ms, fired.Record(2));
  std::this_thread::sleep_for(5ms);  // the thread now sleeps towards the 400 ms timer
  // This must cut the longer sleep short; otherwise both timers would be collected around 400 ms.
  wheel.Add(5ms, fired.Record(1));
  ASSERT_TRUE(fired.WaitFor(1));
  {
    std::lock_guard lock(fired.mu);
    EXPECT_EQ(fired.order.front().first, 1);
  }
  ASSERT_TRUE(fired.WaitFor(2));
}

TEST(TimerWheelTest, CallbacksMayAddTimers) {
  TimerWheel wheel;
  Fired fired;
  std::function<void(Clock::time_point)> chain;
  int remaining = 5;
  // Each run records remaining and schedules the next: 5, 4, 3, 2, 1, and at 0 the chain ends
  // after five records.
  chain = [&](Clock::time_point at) {
    fired.Record(remaining)(at);
    if (--remaining > 0) wheel.Add(2ms, chain);
  };
  wheel.Add(1ms, chain);
  ASSERT_TRUE(fired.WaitFor(5));
}

TEST(TimerWheelTest, StopDropsPendingTimers) {
  // Declared outside the block so that it outlives the wheel whose callbacks point to it.
  Fired fired;
  {
    TimerWheel wheel;
    wheel.Add(1h, fired.Record(1));
    wheel.Add(200ms, fired.Record(2));
    EXPECT_EQ(wheel.Pending(), 2u);
    wheel.Stop();
    EXPECT_EQ(wheel.Pending(), 0u);
    wheel.Add(1ms, fired.Record(3));  // after Stop: dropped
  }
  // Read without the lock, as Stop has joined the only other thread.
  EXPECT_TRUE(fired.order.empty());
}

TEST(CmdTest, BatchAndDirectRuns) {
  EXPECT_FALSE(Batch({}));
  // Empty commands are dropped, and a batch with nothing left is itself empty.
  EXPECT_FALSE(Batch({Cmd(), nullptr}));
  Cmd one = [] { return Msg(1); };
  // A single remaining command comes back as it is, not wrapped in a batch.
  Cmd single = Batch({Cmd(), one});
  ASSERT_TRUE(single);
  EXPECT_EQ(single.kind(), Cmd::Kind::kFunc);
  EXPECT_EQ(std::any_cast<int>(single()), 1);

  Cmd two = Batch({one, [] { return Msg(std::string("two")); }});
  ASSERT_EQ(two.kind(), Cmd::Kind::kBatch);
  const Msg batch = two();
  ASSERT_NE(MsgAs<BatchMsg>(batch), nullptr);
  EXPECT_EQ(MsgAs<BatchMsg>(batch)->cmds.size(), 2u);

  EXPECT_NE(MsgAs<QuitMsg>(Quit()()), nullptr);
  const auto before = std::chrono::steady_clock::now();
  Cmd tick = Tick(100ms, [](TimePoint at) { return Msg(at); });
  EXPECT_EQ(tick.kind(), Cmd::Kind::kTick);
  EXPECT_EQ(tick.tick_after(), 100ms);
  // Calling the command directly yields a time; only its lower bound is checked, not the 100 ms.
  EXPECT_GE(std::any_cast<TimePoint>(tick()), before);
  EXPECT_FALSE(Cmd()().has_value());
}

}  // namespace
}  // namespace quarn::tui::term
