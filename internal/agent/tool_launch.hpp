// Start order of concurrent tool calls: each call announces its start only after the call
// before it has announced its own or has finished without starting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quarn::agent {

class ToolLaunchHandle;

/// One one-shot start signal per call, in call order; signal 0 is raised when the order is
/// made. A signal stays raised once raised. Safe from any thread.
class ToolLaunchOrder : public std::enable_shared_from_this<ToolLaunchOrder> {
 public:
  explicit ToolLaunchOrder(size_t n);

  /// A handle for position `index` (< n). Callers make exactly one handle per position.
  std::unique_ptr<ToolLaunchHandle> Handle(size_t index);

  size_t size() const { return started_.size(); }

 private:
  friend class ToolLaunchHandle;
  void Raise(size_t index);
  void Wait(size_t index);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> started_;  // guarded by mu_
};

/// A launch order for `n` calls, or null when n is 0 or less (its handles are then absent
/// and never wait).
std::shared_ptr<ToolLaunchOrder> NewToolLaunchOrder(int n);

/// The launch turn of one call. Used by the thread that runs that call.
class ToolLaunchHandle {
 public:
  ToolLaunchHandle(std::shared_ptr<ToolLaunchOrder> order, size_t index)
      : order_(std::move(order)), index_(index) {}

  /// Waits until the previous call has started or returned (returns at once for the first).
  void waitStart();
  /// Lets the next call start; only the first call of markStarted or Release counts.
  void markStarted();
  void Release() { markStarted(); }

  size_t index() const { return index_; }

 private:
  std::shared_ptr<ToolLaunchOrder> order_;
  size_t index_;
  std::atomic<bool> marked_{false};
};

/// waitStart / markStarted that accept an absent handle.
inline void WaitLaunchTurn(ToolLaunchHandle* handle) {
  if (handle) handle->waitStart();
}
inline void MarkLaunched(ToolLaunchHandle* handle) {
  if (handle) handle->markStarted();
}

}  // namespace quarn::agent
