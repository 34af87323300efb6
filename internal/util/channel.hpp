// A bounded multi-producer, multi-consumer queue with close, in the manner of a Go channel.
#pragma once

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
  /// Queues `value` only if there is room now (for capacity 0: never). False otherwise.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    recv_cv_.notify_one();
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
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  /// Wakes every waiter: senders fail, receivers drain. Later calls do nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    recv_cv_.notify_all();
    send_cv_.notify_all();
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
  bool SendImpl(T value, const Context* ctx) {
    CancelRegistration wake;
    if (ctx) wake = ctx->OnCancel([this] { WakeAll(); });
    std::unique_lock lock(mu_);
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
    send_cv_.wait(lock, [&] { return stopped() || queue_.size() < capacity_; });
    if (stopped()) return false;
    queue_.push_back(std::move(value));
    ++pushed_;
    recv_cv_.notify_one();
    return true;
  }

  std::optional<T> RecvImpl(const Context* ctx,
                            std::optional<std::chrono::steady_clock::time_point> until) {
    CancelRegistration wake;
    if (ctx) wake = ctx->OnCancel([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() || closed_ || (ctx && ctx->IsDone()); };
    if (until) {
      recv_cv_.wait_until(lock, *until, ready);
    } else {
      recv_cv_.wait(lock, ready);
    }
    if (ctx && ctx->IsDone() && queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  std::optional<T> PopLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    ++popped_;
    send_cv_.notify_all();
    return value;
  }

  void WakeAll() {
    { std::lock_guard lock(mu_); }
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::deque<T> queue_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  uint64_t pushed_ = 0;  // guarded by mu_
  uint64_t popped_ = 0;  // guarded by mu_
};

template <class T>
std::shared_ptr<Channel<T>> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace quarn
