// At most one refresh of the live area per interval: a burst of changes gives one refresh at
// once and at most one more when the interval has passed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace quarn::tui::app {

class RenderThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// Arms a one-shot timer that calls the given function after the delay.
  using Arm = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

  RenderThrottle(std::chrono::milliseconds interval, Clock clock, Arm arm)
      : interval_(interval), clock_(std::move(clock)), arm_(std::move(arm)) {}

  /// True when the caller should refresh now; otherwise a timer is (or already was) armed
  /// that calls `deferred` once the interval has passed.
  bool Request(const std::function<void()>& deferred);

  bool Pending() const;

 private:
  const std::chrono::milliseconds interval_;
  Clock clock_;
  Arm arm_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  bool pending_ = false;
};

}  // namespace quarn::tui::app
