/*
 * Chains calls through one flag per position: a handle waits for its own flag, and its first mark
 * raises the next one. With three calls, flag 0 is up from the start, handle 0 raises flag 1,
 * handle 1 raises flag 2, and handle 2's raise of 3 is out of range and dropped.
 */
#include "internal/agent/tool_launch.hpp"

namespace quarn::agent {

ToolLaunchOrder::ToolLaunchOrder(size_t n) : started_(n, false) {
  if (n > 0) started_[0] = true;
}

std::unique_ptr<ToolLaunchHandle> ToolLaunchOrder::Handle(size_t index) {
  // The handle shares ownership, so the order must itself be held by a shared_ptr; otherwise
  // shared_from_this throws.
  return std::make_unique<ToolLaunchHandle>(shared_from_this(), index);
}

void ToolLaunchOrder::Raise(size_t index) {
  {
    std::lock_guard lock(mu_);
    if (index >= started_.size() || started_[index]) return;
    started_[index] = true;
  }
  // Waiters for different positions share this condition variable; waking just one could pick a
  // thread whose flag is still down.
  cv_.notify_all();
}

void ToolLaunchOrder::Wait(size_t index) {
  std::unique_lock lock(mu_);
  if (index >= started_.size()) return;
  cv_.wait(lock, [&] { return bool(started_[index]); });
}

std::shared_ptr<ToolLaunchOrder> NewToolLaunchOrder(int n) {
  if (n <= 0) return nullptr;
  return std::make_shared<ToolLaunchOrder>(static_cast<size_t>(n));
}

void ToolLaunchHandle::waitStart() {
  if (order_) order_->Wait(index_);
}

void ToolLaunchHandle::markStarted() {
  if (!order_ || marked_.exchange(true)) return;
  order_->Raise(index_ + 1);  // nothing for the last position
}

}  // namespace quarn::agent
