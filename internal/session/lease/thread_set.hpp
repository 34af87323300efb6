// Short-lived worker threads with an owner: each runs one function and ends; the set joins
// finished ones as new ones start and joins the rest when it is destroyed or drained.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quarn::session::lease {

/// Safe from any thread, also from one of its own workers (Start only; Drain from a worker
/// would wait for itself and is a bug).
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { Drain(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  /// Runs `fn` on a new thread; its stop token is set by Drain.
  void Start(std::function<void(std::stop_token)> fn);
  /// Asks every worker to stop and joins them all, also those started meanwhile.
  void Drain();
  /// Joins the workers that end before `deadline`, asking none to stop; true when none is
  /// left running.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  /// Number of workers not yet joined (for tests).
  std::size_t Size();

 private:
  struct Worker {
    std::jthread thread;
    bool done = false;  // guarded by ThreadSet::mu_
  };
  void ReapLocked(std::list<std::unique_ptr<Worker>>& out);

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_
};

}  // namespace quarn::session::lease
