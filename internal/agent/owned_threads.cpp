#include "internal/agent/owned_threads.hpp"

namespace quarn::agent {

OwnedThreads::~OwnedThreads() {
  std::vector<Entry> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.request_stop();
  for (auto& t : threads) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // we are inside its body: joining would wait for ourselves
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

void OwnedThreads::Start(std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<Entry> done;  // joined after the lock is released; their bodies have returned
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      done.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.push_back(Entry{std::jthread([body = std::move(body), finished](std::stop_token stop) {
                             body(stop);
                             finished->store(true);
                           }),
                           finished});
}

}  // namespace quarn::agent
