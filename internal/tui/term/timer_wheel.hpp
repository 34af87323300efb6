// One-shot timers on a hashed timing wheel served by one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::tui::term {

/// Runs callbacks once their delay has passed, all on the wheel's own thread, in order of
/// their due time (timers due in the same millisecond in the order they were added). The
/// wheel has 256 slots of one millisecond; a timer further out waits for its turn of the
/// wheel, and the thread sleeps until the next due slot rather than ticking when idle.
///
/// Add may be called from any thread, callbacks included. Callbacks must be quick. The
/// destructor (or Stop) stops the thread and drops timers not yet fired.
class TimerWheel {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void(Clock::time_point fired_at)>;

  TimerWheel();
  ~TimerWheel();
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  /// Schedules `fn` to run once `after` has passed (a delay of 0 or less fires on the next
  /// turn). Dropped after Stop.
  void Add(Clock::duration after, Callback fn);
  /// Stops and joins the thread; pending timers never fire. Later calls do nothing.
  void Stop();
  /// The number of timers waiting.
  std::size_t Pending() const;

 private:
  static constexpr std::size_t kSlots = 256;
  struct Timer {
    std::int64_t due;  // in wheel ticks (milliseconds since start_)
    std::uint64_t seq;
    Callback fn;
  };

  std::int64_t TickOf(Clock::time_point t) const;
  void Run(std::stop_token stop);
  // The earliest tick holding a timer, scanning at most one turn ahead of `now_tick_`.
  std::int64_t NextDueLocked() const;

  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::vector<Timer>> slots_;  // guarded by mu_
  std::int64_t now_tick_ = 0;              // guarded by mu_: every tick up to it was served
  std::size_t count_ = 0;                  // guarded by mu_
  std::uint64_t seq_ = 0;                  // guarded by mu_
  bool stopped_ = false;                   // guarded by mu_
  bool changed_ = false;                   // guarded by mu_: a timer was added
  std::jthread thread_;
};

}  // namespace quarn::tui::term
