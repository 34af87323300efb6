// Operation lanes: a first-in-first-out queue of jobs per key, worked off by a thread of its
// own while it holds jobs, so work under one key keeps its order and different keys run side
// by side. Also the table of prompts in flight, through which a cancel reaches a queued or
// running prompt.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quarn::acp::rpc {

/// NUL "unkeyed": requests whose params name no session share this lane.
inline const std::string kUnkeyedLane{std::string("\0unkeyed", 8)};
/// NUL "new" NUL: the prefix of the lane of one `session/new` request.
inline const std::string kNewLanePrefix{std::string("\0new\0", 5)};

/// The lane key of a request's raw params: the trimmed `sessionId`, else kUnkeyedLane.
std::string sessionOpKey(std::string_view raw_params);

/// Every member is safe from any thread; jobs run outside every lock of this class.
class sessionOpLanes {
 public:
  using Job = std::function<void()>;

  sessionOpLanes() = default;
  /// Waits for every lane as shutdown does.
  ~sessionOpLanes();
  sessionOpLanes(const sessionOpLanes&) = delete;
  sessionOpLanes& operator=(const sessionOpLanes&) = delete;

  /// Queues `job` under `key`, starting the lane's thread when it has none. False once
  /// shutdown has begun (the job is dropped). An empty job is accepted and does nothing.
  bool dispatch(const std::string& key, Job job);
  /// Whether the lane has a thread or queued jobs.
  bool busy(const std::string& key);
  /// Accepts no further job and returns once every lane's thread has ended (queued jobs
  /// still run). Must not be called from a lane job.
  void shutdown();
  bool draining();

  /// Runs `job` on the lane of `key` and returns when it has finished. While draining it
  /// runs on the calling thread under the lane's run lock, so it never overlaps a job of
  /// that lane. Must not be called from a job of the same key.
  void runSessionLaneJob(const std::string& key, const Job& job);

 private:
  struct Lane {
    std::deque<Job> pending;
    // Held by the lane thread around each job, and by a job run on a caller's thread.
    std::shared_ptr<std::mutex> run_mu = std::make_shared<std::mutex>();
  };
  void drain(const std::string& key, std::shared_ptr<std::mutex> run_mu);
  void reapLocked(std::list<std::thread>& out);

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::map<std::string, Lane> lanes_;    // guarded by mu_; present while the lane runs
  bool draining_ = false;                // guarded by mu_
  std::size_t threads_running_ = 0;      // guarded by mu_
  std::list<std::thread> threads_;       // guarded by mu_: not yet joined
  std::list<std::thread::id> finished_;  // guarded by mu_: ended, waiting to be joined
};

/// The prompts that have been accepted and whose handler has not returned, by request key.
/// An entry is removed only by the prompt that made it, so a second prompt with the same
/// key (which replaces the entry) stays reachable when the first one ends.
class promptInflightTable {
 public:
  using Cancel = std::function<void()>;
  /// Identifies one prompt's entry.
  using Handle = std::shared_ptr<const Cancel>;

  /// Records the prompt, replacing an entry with the same key. Null for an empty cancel.
  Handle trackPromptInflight(const std::string& request_key, const std::string& lane_key,
                             Cancel cancel);
  /// Removes the entry of `request_key` when it is still `handle`'s.
  void clearPromptInflight(const std::string& request_key, const Handle& handle);
  /// Calls the entry's cancel outside the lock; false when there is none.
  bool cancelPromptInflight(const std::string& request_key);
  /// Cancels every prompt of the lane; false when there is none.
  bool cancelPromptInflightForSession(const std::string& lane_key);
  std::size_t size();

 private:
  struct Entry {
    std::string sessionID;
    Handle cancel;
  };
  std::mutex mu_;
  std::map<std::string, Entry> inflight_;  // guarded by mu_
};

}  // namespace quarn::acp::rpc
