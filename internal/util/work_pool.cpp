/*
 * Each worker serves its own queue from the back and, when that is empty, takes from the front of
 * the others. Submit and TryTake move tasks through the queues and count them in queued_, on which
 * idle workers sleep. Run lowers pending_ only after a task has returned, and Wait sleeps until it
 * reaches zero.
 */
#include "internal/util/work_pool.hpp"

namespace quarn {

namespace {
// The pool and worker index of the running thread, so Submit from a task stays local.
thread_local WorkPool* tls_pool = nullptr;
thread_local size_t tls_index = 0;
}  // namespace

WorkPool::WorkPool(size_t workers) {
  if (workers == 0) workers = 1;
  // Every queue must exist before the first thread starts, since a worker walks the whole of
  // queues_ to steal.
  for (size_t i = 0; i < workers; ++i) queues_.push_back(std::make_unique<Queue>());
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Run(i); });
}

WorkPool::~WorkPool() {
  Wait();
  {
    std::lock_guard lock(idle_mu_);
    stopping_ = true;
  }
  idle_cv_.notify_all();
  threads_.clear();  // joins
}

void WorkPool::Submit(Task task) {
  size_t index = tls_pool == this ? tls_index : next_queue_.fetch_add(1) % queues_.size();
  // Counted before the task can be taken; otherwise a fast worker could finish it first and
  // pending_ would drop below zero.
  pending_.fetch_add(1);
  {
    std::lock_guard lock(queues_[index]->mu);
    queues_[index]->tasks.push_back(std::move(task));
  }
  queued_.fetch_add(1);
  // Wake a sleeper; taking the lock orders this with a worker that is about to sleep.
  { std::lock_guard lock(idle_mu_); }
  idle_cv_.notify_one();
}

bool WorkPool::TryTake(size_t index, Task& out) {
  {
    Queue& own = *queues_[index];
    std::lock_guard lock(own.mu);
    if (!own.tasks.empty()) {
      out = std::move(own.tasks.back());
      own.tasks.pop_back();
      queued_.fetch_sub(1);
      return true;
    }
  }
  for (size_t k = 1; k < queues_.size(); ++k) {
    Queue& other = *queues_[(index + k) % queues_.size()];
    std::lock_guard lock(other.mu);
    if (!other.tasks.empty()) {
      out = std::move(other.tasks.front());
      other.tasks.pop_front();
      queued_.fetch_sub(1);
      return true;
    }
  }
  return false;
}

void WorkPool::Run(size_t index) {
  tls_pool = this;
  tls_index = index;
  Task task;
  while (true) {
    if (TryTake(index, task)) {
      task(index);
      // Destroys the task's captures before it counts as finished, so they are gone by the time
      // Wait returns.
      task = nullptr;
      if (pending_.fetch_sub(1) == 1) {
        { std::lock_guard lock(idle_mu_); }
        done_cv_.notify_all();
      }
      continue;
    }
    std::unique_lock lock(idle_mu_);
    idle_cv_.wait(lock, [&] { return stopping_ || queued_.load() > 0; });
    if (stopping_ && queued_.load() == 0) return;
  }
}

void WorkPool::Wait() {
  std::unique_lock lock(idle_mu_);
  done_cv_.wait(lock, [&] { return pending_.load() == 0; });
}

}  // namespace quarn
