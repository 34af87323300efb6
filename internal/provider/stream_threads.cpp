/*
 * Runs each job on its own thread under a context that either the caller or this owner can end.
 * The thread and its list entry share a done flag, which lets a later Start join finished threads
 * without waiting for running ones. The thread captures copies, not the owner itself.
 */
#include "internal/provider/stream_threads.hpp"

namespace quarn::provider {

StreamThreads::StreamThreads() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  lifetime_ = std::move(ctx);
  end_lifetime_ = std::move(cancel);
}

StreamThreads::~StreamThreads() {
  end_lifetime_();
  // Swapping the list out lets the joins run without holding mu_, however long the jobs take.
  std::list<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries.swap(entries_);
  }
  for (auto& e : entries) e.thread.join();
}

void StreamThreads::ReapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void StreamThreads::Start(const Context& parent, std::function<void(const Context& ctx)> job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = Context::WithCancel(parent);
  Context lifetime = lifetime_;
  std::thread thread(
      [ctx = std::move(ctx), cancel = std::move(cancel), lifetime, job = std::move(job), done] {
        {
          CancelRegistration on_end = lifetime.OnCancel([cancel] { cancel(); });
          job(ctx);
        }
        cancel();  // releases the child context's registration on its parent
        done->store(true);
      });
  std::lock_guard lock(mu_);
  ReapLocked();
  entries_.push_back(Entry{std::move(thread), std::move(done)});
}

}  // namespace quarn::provider
