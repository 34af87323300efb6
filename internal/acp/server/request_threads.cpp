#include "internal/acp/server/request_threads.hpp"

#include <algorithm>

namespace quarn::acp::server {

void requestThreads::run(std::function<void()> fn) {
  if (!fn) return;
  std::vector<std::thread> ended;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    reapLocked(ended);
    jobs_.push_back(std::move(fn));
    // Each waiting thread takes one queued job; a job beyond them gets a thread of its own.
    if (idle_ >= jobs_.size()) {
      wake = true;
    } else {
      ++alive_;
      threads_.emplace_back([this] { serve(); });
    }
  }
  // Woken after the lock is let go, so that the thread does not wake only to wait for it.
  if (wake) work_cv_.notify_one();
  for (auto& t : ended) t.join();
}

void requestThreads::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_cv_.wait_for(lock, idle_limit_, [this] { return !jobs_.empty() || joining_; });
    --idle_;
    if (jobs_.empty()) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the thread is counted idle
    lock.lock();
  }
  ended_.push_back(std::this_thread::get_id());
  --alive_;
  gone_cv_.notify_all();
}

void requestThreads::reapLocked(std::vector<std::thread>& out) {
  for (const auto& id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
}

void requestThreads::join() {
  std::list<std::thread> all;
  {
    std::unique_lock lock(mu_);
    joining_ = true;
    work_cv_.notify_all();
    gone_cv_.wait(lock, [this] { return alive_ == 0; });
    all.swap(threads_);
    ended_.clear();
    joining_ = false;
  }
  for (auto& t : all) t.join();
}

std::size_t requestThreads::threads() {
  std::lock_guard lock(mu_);
  return alive_;
}

std::size_t requestThreads::idleThreads() {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace quarn::acp::server
