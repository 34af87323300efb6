// The live API sessions of the server, keyed by work directory, a NUL byte and session id. The
// pool bounds how many sessions are live, evicts idle ones every 60 seconds, tracks the
// background run threads started through Go, and shuts every session down with the server.
//
// Threads: any thread may call any method. The pool lock is taken before a session's runMu
// (Pin, the in-use test) and never the other way round; inspections, runtime shutdowns and MCP
// closes run without the pool lock. The cleanup thread and the background threads are owned by
// the pool and joined by Shutdown or the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/serve/openaiapi/active_sessions.hpp"
#include "internal/serve/openaiapi/api_session.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi {

inline const ErrorKind ErrPoolFull{"session pool is at capacity"};
inline const ErrorKind ErrAmbiguousSessionID{"active session ID is ambiguous"};

/// The payload of a pool-full error: the limit in force.
struct PoolFullError {
  int64_t Max = 0;
};

/// Time as the pool's cleanup sees it; tests drive it.
class PoolClock {
 public:
  virtual ~PoolClock() = default;
  virtual Time Now() = 0;
  /// Waits `d`, or until `stop` is requested (false then).
  virtual bool Sleep(std::stop_token stop, std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<PoolClock> RealPoolClock();

struct SessionPoolOptions {
  int64_t MaxSessions = 0;          // 0 or less: no limit
  std::chrono::seconds IdleTTL{0};  // 0 or less: never evict
  std::chrono::seconds CleanupInterval{60};
  /// How long Shutdown lets background runs go on before it cancels them.
  std::chrono::milliseconds ShutdownGrace{5000};
  std::shared_ptr<PoolClock> Clock{};  // real time when null
};

class SessionPool {
 public:
  explicit SessionPool(SessionPoolOptions options);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  static std::string Key(const std::string& work_dir, const std::string& id);

  /// Adds or overwrites under the session's key. ErrPoolFull (payload PoolFullError) when the
  /// limit is reached and the key is new; nothing is evicted to make room.
  [[nodiscard]] Status Put(const APISessionPtr& session);
  APISessionPtr Get(const std::string& id) const { return GetForWorkDir("", id); }
  /// Without a work directory: the one session with that id, null when none or several.
  APISessionPtr GetForWorkDir(const std::string& work_dir, const std::string& id) const;
  /// The one session with that id; null when none; ErrAmbiguousSessionID when several.
  [[nodiscard]] Result<APISessionPtr> getExact(const std::string& id) const;
  /// Pins the session while it is the pooled one under its key.
  bool Pin(const APISessionPtr& session);
  void Unpin(const APISessionPtr& session);
  void Remove(const std::string& id) { RemoveByWorkDir("", id); }
  /// Without a work directory removes the one session with that id, nothing when several.
  /// Removal never closes the session.
  void RemoveByWorkDir(const std::string& work_dir, const std::string& id);
  void Replace(const std::string& old_id, const APISessionPtr& session) {
    ReplaceByWorkDir("", old_id, session);
  }
  void ReplaceByWorkDir(const std::string& work_dir, const std::string& old_id,
                        const APISessionPtr& session);
  size_t Count() const;
  std::vector<std::string> List() const;
  std::vector<std::string> ListForWorkDir(const std::string& work_dir) const;
  std::vector<APISessionPtr> Snapshot() const;
  /// Most recently used first, ties by id.
  std::vector<ActiveSessionInfo> listDetails() const;

  /// Starts `task` on a tracked thread; false after Shutdown (the task does not run). The
  /// task receives a context that Shutdown cancels once its grace has passed.
  bool Go(std::function<void(const Context&)> task);
  /// The context every task receives (ended by Shutdown once its grace has passed).
  const Context& tasksContext() const { return tasksCtx_; }
  /// Refuses new tasks, lets running ones go on for the grace, then cancels each session's
  /// active run ("server shutting down") and the tasks' context, waits for the tasks until
  /// `ctx` ends, and shuts the session runtimes down in what is left. The first runtime error
  /// comes back as "shutdown session %s: %w". Sessions whose runtime refused stay pooled.
  [[nodiscard]] Status Shutdown(const Context& ctx);
  void Stop();
  /// One eviction pass (the cleanup thread runs it every interval).
  void evictIdle();

  int64_t maxSessions() const { return options_.MaxSessions; }
  std::chrono::seconds idleTTL() const { return options_.IdleTTL; }
  size_t runningTasks() const;

 private:
  void cleanupLoop(std::stop_token stop);
  void reapFinishedLocked();
  /// Closes the session's own resources within `ctx`; true when done.
  static Status closeSession(const APISessionPtr& session, const Context& ctx);

  const SessionPoolOptions options_;
  std::shared_ptr<PoolClock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, APISessionPtr> sessions_;  // guarded by mu_
  bool stopped_ = false;                           // guarded by mu_

  // Tracked background tasks.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::list<Task> tasks_;  // guarded by tasksMu_
  size_t running_ = 0;     // guarded by tasksMu_
  Context tasksCtx_;
  CancelFunc cancelTasks_;

  std::jthread cleanup_;
};

}  // namespace quarn::serve::openaiapi
