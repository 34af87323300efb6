/*
 * Decides under a mutex whether a refresh runs now or is left to a timer, whose callback checks
 * again before it fires.
 */
#include "internal/tui/app/throttle.hpp"

namespace quarn::tui::app {

bool RenderThrottle::Request(const std::function<void()>& deferred) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  const auto elapsed = now - last_;
  if (elapsed < interval_) {
    if (!pending_) {
      pending_ = true;
      // Called with mu_ held, so arm_ must not run the callback synchronously.
      arm_(interval_ - elapsed, [this, deferred] {
        bool fire = false;
        {
          std::lock_guard inner(mu_);
          if (pending_) {
            last_ = clock_();
            pending_ = false;
            fire = true;
          }
        }
        // Runs after the lock is released, so the callback may call Request again.
        if (fire) deferred();
      });
    }
    return false;
  }
  last_ = now;
  // Cancels a late timer's refresh, since this one covers it.
  pending_ = false;
  return true;
}

bool RenderThrottle::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace quarn::tui::app
