// The stream threads of one adapter: each Chat call runs on a thread of its own, and the
// adapter that started it joins it.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/util/context.hpp"

namespace quarn::provider {

/// Owns the stream threads of one adapter. Start runs a job on a new thread with a context
/// that ends when the caller's context ends or when this owner is destroyed; the destructor
/// ends that context for every running job and joins every thread, so a job must return
/// soon after its context ends. Finished threads are joined on the next Start. Safe from
/// any thread.
class StreamThreads {
 public:
  StreamThreads();
  ~StreamThreads();
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;

  /// Runs `job(ctx)` on a new thread. `ctx` is a child of `parent` that also ends (with a
  /// cancellation) when this owner is destroyed.
  void Start(const Context& parent, std::function<void(const Context& ctx)> job);

  /// A context that ends when this owner is destroyed: send on channels with it, so that
  /// a job never blocks past its owner's life.
  const Context& Lifetime() const { return lifetime_; }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  Context lifetime_;
  CancelFunc end_lifetime_;
  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
};

}  // namespace quarn::provider
