/*
 * Files each timer in the slot given by its due tick modulo 256 and lets one thread collect and
 * run them. Add and Run share the slots, the count and the current tick under mu_; Add sets
 * changed_ and wakes the thread, which then works out its next wake-up afresh.
 */
#include "internal/tui/term/timer_wheel.hpp"

#include <algorithm>

namespace quarn::tui::term {

TimerWheel::TimerWheel() : start_(Clock::now()), slots_(kSlots) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TimerWheel::~TimerWheel() { Stop(); }

void TimerWheel::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  cv_.notify_all();
  // Joined without holding mu_, which Run must take again before it can return.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  for (auto& slot : slots_) slot.clear();
  count_ = 0;
}

std::size_t TimerWheel::Pending() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::int64_t TimerWheel::TickOf(Clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count();
}

void TimerWheel::Add(Clock::duration after, Callback fn) {
  // Round up so a timer never fires early.
  const auto due_time = Clock::now() + std::max(after, Clock::duration::zero());
  // TickOf cuts off fractions: a timer due 13.4 ms after start_ gives 13, which the next line
  // raises to 14.
  std::int64_t due = TickOf(due_time);
  if (start_ + std::chrono::milliseconds(due) < due_time) ++due;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Slots up to now_tick_ were already served, so a timer filed there would wait for nearly
    // another turn.
    due = std::max(due, now_tick_ + 1);
    slots_[static_cast<std::size_t>(due) % kSlots].push_back({due, seq_++, std::move(fn)});
    ++count_;
    changed_ = true;
  }
  cv_.notify_all();
}

std::int64_t TimerWheel::NextDueLocked() const {
  // If nothing is due within one turn, the thread wakes at its end and looks again: with now_tick_
  // 0 and a timer due at 300, it wakes at 256 and then at 300.
  std::int64_t best = now_tick_ + static_cast<std::int64_t>(kSlots);
  for (std::size_t k = 1; k <= kSlots; ++k) {
    const std::int64_t tick = now_tick_ + static_cast<std::int64_t>(k);
    for (const Timer& t : slots_[static_cast<std::size_t>(tick) % kSlots]) {
      if (t.due <= tick) return tick;
      best = std::min(best, t.due);
    }
  }
  return best;
}

void TimerWheel::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (count_ == 0) {
      cv_.wait(lock, stop, [&] { return count_ > 0; });
      continue;
    }
    const auto wake_at = start_ + std::chrono::milliseconds(NextDueLocked());
    if (Clock::now() < wake_at) {
      // A timer added meanwhile may be due sooner: then the scan starts again.
      cv_.wait_until(lock, stop, wake_at, [&] { return changed_; });
      changed_ = false;
      continue;
    }
    // Serve every slot from now_tick_ + 1 up to the current tick.
    const std::int64_t current = TickOf(Clock::now());
    std::vector<Timer> due;
    const std::int64_t from = now_tick_ + 1;
    const std::int64_t to = std::max(current, from - 1);
    // One turn visits each slot once, so 256 steps suffice however late the thread is.
    const std::int64_t span = std::min<std::int64_t>(to - from + 1, kSlots);
    for (std::int64_t k = 0; k < span; ++k) {
      auto& slot = slots_[static_cast<std::size_t>(from + k) % kSlots];
      for (auto it = slot.begin(); it != slot.end();) {
        // A slot can hold timers of different turns: 44 and 300 share slot 44, and at tick 50 the
        // second stays.
        if (it->due <= to) {
          due.push_back(std::move(*it));
          it = slot.erase(it);
        } else {
          ++it;
        }
      }
    }
    now_tick_ = std::max(now_tick_, to);
    count_ -= due.size();
    if (due.empty()) continue;
    // After a late wake-up the slots may not have been visited in due order.
    std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    // Released because a callback may call Add, which takes mu_.
    lock.unlock();
    const auto fired_at = Clock::now();
    for (auto& t : due) t.fn(fired_at);
    lock.lock();
  }
}

}  // namespace quarn::tui::term
