// A fixed set of worker threads running tasks that spawn further tasks (a directory walk
// hands out its subdirectories), with one queue per worker and idle workers stealing from
// the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn {

class WorkPool {
 public:
  /// A task gets the index of the worker running it (0 .. workers-1).
  using Task = std::function<void(size_t worker)>;

  /// Starts `workers` threads (at least one).
  explicit WorkPool(size_t workers);
  /// Waits for every task, then stops the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  /// Queues a task. From inside a task it goes to the running worker's own queue, which
  /// that worker serves newest first (depth first); others steal its oldest tasks.
  void Submit(Task task);
  /// Blocks until every submitted task, and every task those submitted, has run.
  void Wait();
  size_t workers() const { return queues_.size(); }

 private:
  struct Queue {
    std::mutex mu;
    std::deque<Task> tasks;
  };
  void Run(size_t index);
  bool TryTake(size_t index, Task& out);

  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<size_t> pending_{0};   // submitted and not yet finished
  std::atomic<size_t> queued_{0};    // waiting in some queue
  std::atomic<size_t> next_queue_{0};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;  // workers waiting for work
  std::condition_variable done_cv_;  // Wait callers
  bool stopping_ = false;            // guarded by idle_mu_
  std::vector<std::jthread> threads_;
};

}  // namespace quarn
