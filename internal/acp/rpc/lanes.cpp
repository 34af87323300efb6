/*
 * Runs jobs in order per key on short-lived threads and keeps the cancel functions of prompts
 * under way. dispatch queues a job and starts a drain thread when the key has no lane; drain works
 * off the queue, removes the lane and leaves its thread id for a later dispatch or shutdown to
 * join. mu_ guards the bookkeeping and each lane's run_mu the running job, which lets
 * runSessionLaneJob fall back to the calling thread once shutdown has begun.
 */
#include "internal/acp/rpc/lanes.hpp"

#include <vector>

#include "internal/acp/rpc/message.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::rpc {

std::string sessionOpKey(std::string_view raw_params) {
  // Only the one member is decoded: a prompt's params may be megabytes.
  std::string id;
  // A number, as in {"sessionId":42}, fails the decoding, and params that are not one whole object
  // yield no member; both end in kUnkeyedLane.
  if (auto raw = TopLevelMember(raw_params, "sessionId")) {
    if (auto text = DecodeJSONString(*raw)) id = std::string(TrimSpace(*text));
  }
  return id.empty() ? kUnkeyedLane : id;
}

sessionOpLanes::~sessionOpLanes() { shutdown(); }

// Moves ended threads to the caller's list, so that they are joined after mu_ is released.
void sessionOpLanes::reapLocked(std::list<std::thread>& out) {
  for (auto id = finished_.begin(); id != finished_.end();) {
    bool found = false;
    for (auto t = threads_.begin(); t != threads_.end(); ++t) {
      if (t->get_id() == *id) {
        out.splice(out.end(), threads_, t);
        found = true;
        break;
      }
    }
    id = found ? finished_.erase(id) : std::next(id);
  }
}

bool sessionOpLanes::dispatch(const std::string& key, Job job) {
  if (!job) return true;
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (draining_) return false;
    reapLocked(done);
    auto [it, fresh] = lanes_.try_emplace(key);
    it->second.pending.push_back(std::move(job));
    // A lane stays in the map while its last job runs, so a fresh entry means that no thread
    // serves the key.
    if (fresh) {
      ++threads_running_;
      threads_.emplace_back(&sessionOpLanes::drain, this, key, it->second.run_mu);
    }
  }
  for (auto& t : done) t.join();
  return true;
}

void sessionOpLanes::drain(const std::string& key, std::shared_ptr<std::mutex> run_mu) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      auto it = lanes_.find(key);
      if (it == lanes_.end() || it->second.pending.empty()) {
        // The empty check and the removal share one hold of mu_: a concurrent dispatch either adds
        // its job before the check or finds no lane and starts a thread.
        if (it != lanes_.end()) lanes_.erase(it);
        finished_.push_back(std::this_thread::get_id());
        --threads_running_;
        idle_cv_.notify_all();
        return;
      }
      job = std::move(it->second.pending.front());
      it->second.pending.pop_front();
    }
    std::lock_guard run(*run_mu);
    job();
  }
}

bool sessionOpLanes::busy(const std::string& key) {
  std::lock_guard lock(mu_);
  return lanes_.contains(key);
}

bool sessionOpLanes::draining() {
  std::lock_guard lock(mu_);
  return draining_;
}

void sessionOpLanes::shutdown() {
  std::list<std::thread> all;
  {
    std::unique_lock lock(mu_);
    draining_ = true;
    // A lane thread leaves the count only once its queue is empty, so this waits for queued jobs
    // too; a lane job calling it would wait for itself.
    idle_cv_.wait(lock, [this] { return threads_running_ == 0; });
    all.splice(all.end(), threads_);
    finished_.clear();
  }
  for (auto& t : all) t.join();
}

void sessionOpLanes::runSessionLaneJob(const std::string& key, const Job& job) {
  if (!job) return;
  // Shared with the queued job, so the mutex outlives a waiter that returns while the lane thread
  // is still unlocking it.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  const bool queued = dispatch(key, [job, done, finished] {
    job();
    std::lock_guard lock(done->first);
    *finished = true;
    done->second.notify_all();
  });
  if (queued) {
    std::unique_lock lock(done->first);
    done->second.wait(lock, [&] { return *finished; });
    return;
  }
  // Draining: no new lane thread can start, but one may still work off this key's queue.
  std::shared_ptr<std::mutex> run_mu;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the mutex alive after drain erases the lane.
    if (auto it = lanes_.find(key); it != lanes_.end()) run_mu = it->second.run_mu;
  }
  if (!run_mu) {
    job();
    return;
  }
  std::lock_guard run(*run_mu);
  job();
}

promptInflightTable::Handle promptInflightTable::trackPromptInflight(const std::string& request_key,
                                                                     const std::string& lane_key,
                                                                     Cancel cancel) {
  if (!cancel) return nullptr;
  auto handle = std::make_shared<const Cancel>(std::move(cancel));
  std::lock_guard lock(mu_);
  inflight_[request_key] = Entry{lane_key, handle};
  return handle;
}

void promptInflightTable::clearPromptInflight(const std::string& request_key,
                                              const Handle& handle) {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(request_key);
  // Handles compare by address: one from a replaced entry, or a null one, removes nothing.
  if (it != inflight_.end() && it->second.cancel == handle) inflight_.erase(it);
}

bool promptInflightTable::cancelPromptInflight(const std::string& request_key) {
  Handle cancel;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(request_key);
    if (it == inflight_.end()) return false;
    // The copy keeps the function alive if the prompt clears its entry meanwhile, so a cancel can
    // still run after that clear.
    cancel = it->second.cancel;
  }
  (*cancel)();
  return true;
}

bool promptInflightTable::cancelPromptInflightForSession(const std::string& lane_key) {
  std::vector<Handle> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : inflight_) {
      if (entry.sessionID == lane_key) cancels.push_back(entry.cancel);
    }
  }
  for (const auto& c : cancels) (*c)();
  return !cancels.empty();
}

std::size_t promptInflightTable::size() {
  std::lock_guard lock(mu_);
  return inflight_.size();
}

}  // namespace quarn::acp::rpc
