// Threads for request work that must not wait behind other requests: every job starts at
// once, on an idle thread when one is waiting, else on a new one. A thread that finished its
// job waits a while for the next one, so a stream of short requests keeps reusing the same
// few threads (and their stacks and allocation arenas) instead of starting one each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::acp::server {

class requestThreads {
 public:
  explicit requestThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(30))
      : idle_limit_(idle_limit) {}
  ~requestThreads() { join(); }
  requestThreads(const requestThreads&) = delete;
  requestThreads& operator=(const requestThreads&) = delete;

  /// Runs `fn` now on a thread of its own; safe from any thread, also from a job.
  void run(std::function<void()> fn);
  /// Waits for every job, also those started meanwhile, and ends every thread. Never from a
  /// job. Jobs may be run again afterwards.
  void join();
  /// Threads alive, busy or idle, and those of them waiting for a job (for tests).
  std::size_t threads();
  std::size_t idleThreads();

 private:
  void serve();
  void reapLocked(std::vector<std::thread>& out);

  const std::chrono::milliseconds idle_limit_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable gone_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // threads waiting for a job; guarded by mu_
  std::size_t alive_ = 0;                   // threads not yet returned; guarded by mu_
  bool joining_ = false;                    // guarded by mu_
  std::list<std::thread> threads_;          // guarded by mu_
  std::vector<std::thread::id> ended_;      // returned, not yet joined; guarded by mu_
};

}  // namespace quarn::acp::server
