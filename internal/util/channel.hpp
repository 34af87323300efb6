// A bounded multi-producer, multi-consumer queue with close, in the manner of a Go channel.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/util/context.hpp"

namespace quarn {

/// A queue of at most `capacity` items (0: every Send waits until a receiver has taken its
/// item). Exactly one owner closes it; receivers then drain what is left and get nothing.
/// Every member is safe to call from any thread. Usually held through a shared_ptr that
/// the sending and receiving sides share (MakeChannel).
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Waits for room, then queues `value`. False (value dropped) when the channel is closed.
  bool Send(T value) { return SendImpl(std::move(value), nullptr); }
  /// Like Send, but also gives up (false) when `ctx` ends first.
  bool Send(T value, const Context& ctx) { return SendImpl(std::move(value), &ctx); }
  /// Queues `value` only if there is room now (for capacity 0: never). False otherwise, and
  /// then an rvalue is left as it was.
  bool TrySend(const T& value) { return TrySend(T(value)); }
  bool TrySend(T&& value) {
    std::unique_lock lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    PushLocked(std::move(value), lock);
    return true;
  }

  /// Waits for an item; nothing once the channel is closed and drained.
  std::optional<T> Recv() { return RecvImpl(nullptr, std::nullopt); }
  /// Like Recv, but also gives up (nothing) when `ctx` ends first.
  std::optional<T> Recv(const Context& ctx) { return RecvImpl(&ctx, std::nullopt); }
  /// Like Recv, but gives up (nothing) after `timeout`.
  std::optional<T> RecvFor(std::chrono::steady_clock::duration timeout) {
    return RecvImpl(nullptr, std::chrono::steady_clock::now() + timeout);
  }
  /// An item if one is queued now.
  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  /// For a channel that carries bursts (a streamed answer): a receiver that has just taken an
  /// item and finds the queue empty waits up to `window` for `batch` items to gather, and the
  /// senders wake it once they are there, not once per item. The first item after a quiet
  /// spell still wakes a receiver at once; an item waits at most `window` for it otherwise.
  void GatherBursts(size_t batch, std::chrono::microseconds window) {
    std::lock_guard lock(mu_);
    gather_batch_ = std::max<size_t>(1, std::min(batch, capacity_));
    gather_window_ = window;
  }

  /// Wakes every waiter: senders fail, receivers drain. Later calls do nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    NotifyAll();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  /// True when closed and nothing is left to receive.
  bool IsDrained() const {
    std::lock_guard lock(mu_);
    return closed_ && queue_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  bool SendImpl(T&& value, const Context* ctx) {
    std::unique_lock lock(mu_);
    if (closed_ || (ctx && ctx->IsDone())) return false;
    // Room now: no wait, so nothing to register with the context.
    if (capacity_ > 0 && queue_.size() < capacity_) {
      PushLocked(std::move(value), lock);
      return true;
    }
    lock.unlock();
    CancelRegistration wake;
    if (ctx) wake = ctx->OnCancel([this] { WakeAll(); });
    lock.lock();
    auto stopped = [&] { return closed_ || (ctx && ctx->IsDone()); };
    if (capacity_ == 0) {
      send_cv_.wait(lock, [&] { return stopped() || queue_.empty(); });
      if (stopped()) return false;
      queue_.push_back(std::move(value));
      uint64_t ticket = ++pushed_;
      recv_cv_.notify_one();
      // Rendezvous: wait until a receiver has taken this very item.
      send_cv_.wait(lock, [&] { return popped_ >= ticket || stopped(); });
      if (popped_ >= ticket) return true;
      // Not taken: withdraw it (it is the only queued item of an unbuffered channel).
      if (!queue_.empty()) {
        queue_.pop_back();
        --pushed_;
      }
      return false;
    }
    ++send_waiting_;
    send_cv_.wait(lock, [&] { return stopped() || queue_.size() < capacity_; });
    --send_waiting_;
    if (stopped()) return false;
    PushLocked(std::move(value), lock);
    return true;
  }

  std::optional<T> RecvImpl(const Context* ctx,
                            std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(mu_);
    if (!queue_.empty()) return PopLocked(lock);
    auto ready = [&] { return !queue_.empty() || closed_ || (ctx && ctx->IsDone()); };
    if (ready()) return std::nullopt;
    if (streaming_ && gather_window_.count() > 0) {
      // Mid-burst: let the senders fill a batch rather than wake this thread per item. A
      // context that ends meanwhile is seen when the window closes.
      auto deadline = std::chrono::steady_clock::now() + gather_window_;
      if (until) deadline = std::min(deadline, *until);
      ++gathering_;
      gather_cv_.wait_until(lock, deadline, [&] {
        return queue_.size() >= gather_batch_ || closed_ || (ctx && ctx->IsDone());
      });
      --gathering_;
      if (!queue_.empty()) return PopLocked(lock);
      streaming_ = false;
      if (ready() || (until && std::chrono::steady_clock::now() >= *until)) return std::nullopt;
    }
    lock.unlock();
    CancelRegistration wake;
    if (ctx) wake = ctx->OnCancel([this] { WakeAll(); });
    lock.lock();
    ++recv_waiting_;
    if (until) {
      recv_cv_.wait_until(lock, *until, ready);
    } else {
      recv_cv_.wait(lock, ready);
    }
    --recv_waiting_;
    return PopLocked(lock);
  }

  // Queues `value` and wakes a receiver if one waits for it; releases `lock`.
  void PushLocked(T&& value, std::unique_lock<std::mutex>& lock) {
    queue_.push_back(std::move(value));
    ++pushed_;
    const bool wake_one = recv_waiting_ > 0;
    const bool wake_gatherers = gathering_ > 0 && queue_.size() >= gather_batch_;
    lock.unlock();
    if (wake_one) recv_cv_.notify_one();
    if (wake_gatherers) gather_cv_.notify_all();
  }

  // The front item, if any; releases `lock`. A sender that waits for room is woken once half
  // the queue is free, so that it refills it in one go rather than an item per wake-up.
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    std::optional<T> value;
    if (queue_.empty()) return value;
    value.emplace(std::move(queue_.front()));
    queue_.pop_front();
    ++popped_;
    streaming_ = true;
    const bool wake_senders =
        capacity_ == 0 || (send_waiting_ > 0 && queue_.size() <= capacity_ / 2);
    lock.unlock();
    if (wake_senders) send_cv_.notify_all();
    return value;
  }

  void WakeAll() {
    { std::lock_guard lock(mu_); }
    NotifyAll();
  }
  void NotifyAll() {
    recv_cv_.notify_all();
    gather_cv_.notify_all();
    send_cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable gather_cv_;
  std::condition_variable send_cv_;
  std::deque<T> queue_;                       // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  uint64_t pushed_ = 0;                       // guarded by mu_
  uint64_t popped_ = 0;                       // guarded by mu_
  size_t recv_waiting_ = 0;                   // guarded by mu_
  size_t send_waiting_ = 0;                   // guarded by mu_
  size_t gathering_ = 0;                      // guarded by mu_
  bool streaming_ = false;                    // guarded by mu_; the last receive got an item
  size_t gather_batch_ = 1;                   // guarded by mu_
  std::chrono::microseconds gather_window_{};  // guarded by mu_; zero: off
};

template <class T>
std::shared_ptr<Channel<T>> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

/// A channel for bursts (a streamed answer's deltas, many to a network read): its reader is
/// woken per quarter of the capacity, and an item waits at most 200 µs for it.
template <class T>
std::shared_ptr<Channel<T>> MakeBurstChannel(size_t capacity) {
  auto ch = MakeChannel<T>(capacity);
  ch->GatherBursts(capacity / 4, std::chrono::microseconds(200));
  return ch;
}

}  // namespace quarn
