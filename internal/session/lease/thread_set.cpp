/*
 * A worker marks itself done under the mutex as its last step. Start and WaitUntil move such
 * workers out of the list under that mutex and join them after releasing it, while Drain takes the
 * whole list, finished or not.
 */
#include "internal/session/lease/thread_set.hpp"

namespace quarn::session::lease {

void ThreadSet::ReapLocked(std::list<std::unique_ptr<Worker>>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      out.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadSet::Start(std::function<void(std::stop_token)> fn) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard lock(mu_);
    ReapLocked(finished);
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    workers_.push_back(std::move(worker));
    // Started with mu_ held: the worker needs mu_ to set `done`, so it cannot be reaped before
    // `thread` is assigned. `raw` stays valid when list entries move, since the Worker itself
    // stays in place on the heap.
    raw->thread = std::jthread([this, raw, fn = std::move(fn)](std::stop_token stop) {
      fn(stop);
      std::lock_guard done_lock(mu_);
      raw->done = true;
      done_cv_.notify_all();
    });
  }
  // Joined outside the lock: a finished worker may still be leaving its function.
  for (auto& w : finished) w->thread.join();
}

void ThreadSet::Drain() {
  // A worker being joined may have started another one, so the loop ends only when it finds the
  // list empty.
  for (;;) {
    std::list<std::unique_ptr<Worker>> all;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) return;
      all.swap(workers_);
    }
    for (auto& w : all) w->thread.request_stop();
    for (auto& w : all) w->thread.join();
  }
}

bool ThreadSet::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::list<std::unique_ptr<Worker>> finished;
  bool all = false;
  {
    std::unique_lock lock(mu_);
    all = done_cv_.wait_until(lock, deadline, [&] {
      for (const auto& w : workers_) {
        if (!w->done) return false;
      }
      return true;
    });
    ReapLocked(finished);
  }
  for (auto& w : finished) w->thread.join();
  return all;
}

std::size_t ThreadSet::Size() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace quarn::session::lease
