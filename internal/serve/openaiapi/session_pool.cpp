/*
 * Keeps live sessions in a map keyed by work dir and ID, runs background tasks for them, and
 * closes those left idle too long. The map and the stopped flag are guarded by mu_, the task list
 * and running count by tasksMu_; where both are held, mu_ is taken first. Slow work on sessions,
 * such as inspecting or closing them, is done on copied pointers after mu_ is released. Shutdown
 * refuses new tasks, drains or cancels the running ones, then closes runtimes, and should come
 * before destruction.
 */
#include "internal/serve/openaiapi/session_pool.hpp"

#include <malloc.h>

#include <algorithm>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

namespace {

// Applies to each evicted session separately. Sessions are closed one after another, so three that
// use up their deadline occupy the cleanup thread for about 15 seconds.
constexpr auto kEvictShutdownLimit = std::chrono::seconds(5);

class RealClock final : public PoolClock {
 public:
  Time Now() override { return Time::Now(); }
  // The predicate is constantly false, so a spurious wake-up does not cut the sleep short. The
  // result therefore depends on the stop token: true after a full sleep, false once a stop is
  // requested.
  bool Sleep(std::stop_token stop, std::chrono::nanoseconds d) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

// Waits on `cv` until `ready` or `ctx` ends or `until` passes; true when ready.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Context& ctx,
               std::chrono::steady_clock::time_point until, Pred ready) {
  while (!ready()) {
    // Cancelling ctx does not wake `cv` by itself; the caller must arrange a notify, as Shutdown
    // does with OnCancel.
    if (ctx.IsDone()) return false;
    if (cv.wait_until(lock, until) == std::cv_status::timeout) return ready();
  }
  return true;
}

}  // namespace

std::shared_ptr<PoolClock> RealPoolClock() { return std::make_shared<RealClock>(); }

// The NUL keeps pairs apart that plain joining would merge: "/a" with "bc" and "/ab" with "c"
// would both read "/abc".
std::string SessionPool::Key(const std::string& work_dir, const std::string& id) {
  std::string key = work_dir;
  key.push_back('\0');
  key += id;
  return key;
}

SessionPool::SessionPool(SessionPoolOptions options)
    : options_(std::move(options)), clock_(options_.Clock ? options_.Clock : RealPoolClock()) {
  std::tie(tasksCtx_, cancelTasks_) = Context::WithCancel(Context::Background());
  // Without a positive IdleTTL no cleanup thread exists and sessions are not evicted. The thread
  // starts in the constructor body because its loop uses members that must be initialised first.
  if (options_.IdleTTL.count() > 0) {
    cleanup_ = std::jthread([this](std::stop_token stop) { cleanupLoop(stop); });
  }
}

SessionPool::~SessionPool() {
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    cleanup_.join();
  }
  // A task that ignored its cancellation still ends before the pool does; joined without the
  // lock, which a finishing task takes.
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// The cap stops new keys, not replacements: with MaxSessions 2 and two sessions pooled, storing
// under an existing key succeeds and a third key gets ErrPoolFull. A cap of 0 or less means no
// limit. A replaced session is dropped from the map without being closed.
Status SessionPool::Put(const APISessionPtr& session) {
  if (!session) return Fail("session is nil");
  std::unique_lock lock(mu_);
  std::string key = Key(session->WorkDir, session->ID);
  if (options_.MaxSessions > 0 && static_cast<int64_t>(sessions_.size()) >= options_.MaxSessions &&
      !sessions_.contains(key)) {
    return Fail(Error(ErrPoolFull).WithPayload(PoolFullError{options_.MaxSessions}));
  }
  session->TouchAt(clock_->Now());
  sessions_[key] = session;
  return Ok();
}

// Without a work dir the ID must be unique across the pool. Two matches give null, the same as no
// match; getExact tells the two apart.
APISessionPtr SessionPool::GetForWorkDir(const std::string& work_dir, const std::string& id) const {
  std::shared_lock lock(mu_);
  if (!work_dir.empty()) {
    auto it = sessions_.find(Key(work_dir, id));
    return it == sessions_.end() ? nullptr : it->second;
  }
  APISessionPtr found;
  for (const auto& [key, s] : sessions_) {
    if (s->ID != id) continue;
    if (found) return nullptr;
    found = s;
  }
  return found;
}

// No match is a success holding null, so callers must test the pointer as well as the result.
Result<APISessionPtr> SessionPool::getExact(const std::string& id) const {
  std::shared_lock lock(mu_);
  APISessionPtr found;
  for (const auto& [key, s] : sessions_) {
    if (s->ID != id) continue;
    if (found) return Fail(ErrAmbiguousSessionID);
    found = s;
  }
  return found;
}

bool SessionPool::Pin(const APISessionPtr& session) {
  if (!session) return false;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(Key(session->WorkDir, session->ID));
  // Compares the pointer as well as the key, so a caller holding a session that has since been
  // replaced under the same key gets false and must look it up again.
  if (it == sessions_.end() || it->second != session) return false;
  session->pin();
  return true;
}

// Works without the pool's lock or a lookup, so a pin can still be released after the session has
// left the map.
void SessionPool::Unpin(const APISessionPtr& session) {
  if (session) session->unpin();
}

// Drops the pool's reference and does not close the session.
void SessionPool::RemoveByWorkDir(const std::string& work_dir, const std::string& id) {
  std::unique_lock lock(mu_);
  if (!work_dir.empty()) {
    sessions_.erase(Key(work_dir, id));
    return;
  }
  auto match = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second->ID != id) continue;
    if (match != sessions_.end()) return;  // ambiguous: remove nothing
    match = it;
  }
  if (match != sessions_.end()) sessions_.erase(match);
}

void SessionPool::ReplaceByWorkDir(const std::string& work_dir, const std::string& old_id,
                                   const APISessionPtr& session) {
  std::unique_lock lock(mu_);
  if (!old_id.empty()) {
    if (!work_dir.empty()) {
      sessions_.erase(Key(work_dir, old_id));
    } else {
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second->ID == old_id) {
          sessions_.erase(it);
          break;
        }
      }
    }
  }
  if (!session) return;
  session->TouchAt(clock_->Now());
  std::string key = Key(session->WorkDir, session->ID);
  // Replacing does not fail when the pool is full. Keys are not rebuilt if a pooled session's ID
  // or WorkDir changes later, so at the cap an entry with the same identity under another key is
  // reused before a new one is added.
  if (!sessions_.contains(key) && options_.MaxSessions > 0 &&
      static_cast<int64_t>(sessions_.size()) >= options_.MaxSessions) {
    for (const auto& [k, s] : sessions_) {
      if (s->ID == session->ID && s->WorkDir == session->WorkDir) {
        key = k;
        break;
      }
    }
  }
  sessions_[key] = session;
}

size_t SessionPool::Count() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

// Returns raw map keys, with the NUL from Key inside, so they must not be handled as C strings.
std::vector<std::string> SessionPool::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, s] : sessions_) keys.push_back(k);
  return keys;
}

std::vector<std::string> SessionPool::ListForWorkDir(const std::string& work_dir) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [k, s] : sessions_) {
    if (s->WorkDir == work_dir) ids.push_back(s->ID);
  }
  return ids;
}

// The copied pointers keep sessions alive if they are removed meanwhile, and let callers work on
// them without holding mu_.
std::vector<APISessionPtr> SessionPool::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<APISessionPtr> out;
  for (const auto& [k, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<ActiveSessionInfo> SessionPool::listDetails() const {
  std::vector<ActiveSessionInfo> rows;
  for (const auto& s : Snapshot()) {
    ActiveSessionInfo row;
    row.ID = s->ID;
    row.WorkDir = s->WorkDir;
    row.Mode = s->Mode;
    row.DelegateMode = s->DelegateMode;
    row.Workflows = s->Workflows;
    row.WebSearch = s->WebSearch;
    row.Browser = s->Browser;
    row.A2AMaster = s->A2AMaster;
    row.MultiAgent = s->MultiAgent;
    row.LastUsed = s->lastUsedAt();
    if (s->Manager) row.MessageCount = static_cast<int64_t>(s->Manager->MessageCount());
    auto [snapshot, st] = s->inspectExecution();
    // A session that cannot be inspected still gets a row, with a fresh snapshot in place of the
    // real one.
    if (st) {
      row.Execution = snapshot;
    } else {
      row.Execution = execution::newSessionExecutionSnapshot(s->ID);
    }
    row.Running = row.Execution.Running;
    rows.push_back(std::move(row));
  }
  // Most recently used first; equal times fall back to the ID so the order is stable between
  // calls.
  std::sort(rows.begin(), rows.end(), [](const ActiveSessionInfo& a, const ActiveSessionInfo& b) {
    if (a.LastUsed != b.LastUsed) return a.LastUsed > b.LastUsed;
    return a.ID < b.ID;
  });
  return rows;
}

// The caller holds tasksMu_. Joining under that lock cannot deadlock, because a task sets `done`
// as its last step inside the lock and does not take it again.
void SessionPool::reapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool SessionPool::Go(std::function<void(const Context&)> task) {
  if (!task) return false;
  // Holding mu_ from the stopped_ test to the push means a task is either refused or already
  // counted when Shutdown starts to wait.
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  std::lock_guard tlock(tasksMu_);
  reapFinishedLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++running_;
  Context ctx = tasksCtx_;
  tasks_.push_back(Task{std::jthread([this, done, ctx, task = std::move(task)] {
                          // The task must not throw: an exception leaving a thread function
                          // terminates the process.
                          task(ctx);
                          {
                            std::lock_guard l(tasksMu_);
                            // Changed under tasksMu_ so a waiter cannot test the count and then
                            // miss the notify.
                            --running_;
                            done->store(true);
                          }
                          tasksCv_.notify_all();
                        }),
                        done});
  return true;
}

// Counts unfinished tasks; tasks_ may also hold finished ones not yet reaped.
size_t SessionPool::runningTasks() const {
  std::lock_guard lock(tasksMu_);
  return running_;
}

Status SessionPool::closeSession(const APISessionPtr& session, const Context& ctx) {
  if (session->Runtime) {
    // On failure this returns early and leaves MCPClients in place, so a later attempt finds the
    // session as it was.
    QUARN_TRY(session->Runtime->Shutdown(ctx));
    session->MCPClients.clear();
    return Ok();
  }
  for (const auto& c : session->MCPClients) {
    if (c) c->Close();
  }
  session->MCPClients.clear();
  return Ok();
}

Status SessionPool::Shutdown(const Context& ctx) {
  bool first = false;
  {
    std::unique_lock lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      first = true;
    }
  }
  // Just the first caller joins the thread, since two joins on one thread are not allowed. It
  // happens without mu_, which evictIdle needs in order to finish.
  if (first && cleanup_.joinable()) {
    cleanup_.request_stop();
    cleanup_.join();
  }
  // Background runs go on for the grace, then are cancelled, then waited for within ctx.
  {
    CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard l(tasksMu_);
      tasksCv_.notify_all();
    });
    std::unique_lock lock(tasksMu_);
    auto grace_end = std::chrono::steady_clock::now() + options_.ShutdownGrace;
    bool drained = WaitUntil(lock, tasksCv_, ctx, grace_end, [&] { return running_ == 0; });
    if (!drained) {
      // Snapshot takes mu_, and Go takes mu_ before tasksMu_, so keeping tasksMu_ here could
      // deadlock. Finishing tasks need it too.
      lock.unlock();
      Error cause("server shutting down");
      for (const auto& s : Snapshot()) s->cancelActiveRun(cause);
      cancelTasks_.Cancel(cause);
      lock.lock();
      // No time limit of its own: this wait ends when the tasks do or when ctx does.
      WaitUntil(lock, tasksCv_, ctx, std::chrono::steady_clock::time_point::max(),
                [&] { return running_ == 0; });
    }
    reapFinishedLocked();
  }
  // Runtimes close in what is left; a run that did not stop keeps its session pooled, and its
  // durable row is left to the start-up orphan scan.
  std::optional<Error> first_error;
  std::vector<APISessionPtr> closed;
  for (const auto& s : Snapshot()) {
    if (!s->Runtime) {
      (void)closeSession(s, ctx);
      continue;
    }
    if (Status st = closeSession(s, ctx); !st) {
      // The first failure is the one returned, but the loop carries on so the remaining sessions
      // still get closed.
      if (!first_error) {
        first_error = Error::WithCause(
            Sprintf("shutdown session %s: %s", s->ID, st.error().message()), st.error());
      }
      continue;
    }
    closed.push_back(s);
  }
  {
    std::unique_lock lock(mu_);
    std::erase_if(sessions_, [&](const auto& kv) {
      return std::find(closed.begin(), closed.end(), kv.second) != closed.end();
    });
  }
  if (first_error) return Fail(*first_error);
  return Ok();
}

// The one second covers the whole shutdown. With a grace of 5 seconds, ctx ends the wait after 1
// and the runs are cancelled then.
void SessionPool::Stop() {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  (void)Shutdown(ctx);
  cancel();
}

// The first sweep comes one full interval after start.
void SessionPool::cleanupLoop(std::stop_token stop) {
  while (clock_->Sleep(stop, options_.CleanupInterval)) evictIdle();
}

void SessionPool::evictIdle() {
  if (options_.IdleTTL.count() <= 0) return;
  Time now = clock_->Now();
  std::vector<APISessionPtr> idle;
  bool all_idle = false;
  {
    std::unique_lock lock(mu_);
    for (const auto& [k, s] : sessions_) {
      if (!s->isInUse()) idle.push_back(s);
    }
    // Also true for an empty pool. It reflects pins at this moment, not the busy check below.
    all_idle = idle.size() == sessions_.size();
  }
  std::vector<APISessionPtr> kept;
  for (const auto& s : idle) {
    auto [snapshot, st] = s->inspectExecution();
    // A session whose state cannot be read is treated like a busy one and left alone.
    if (!st || snapshot.Busy) continue;
    // Despite its name, `kept` collects the sessions to close. The comparison is strict: with a
    // TTL of 30 minutes, one idle for exactly 30 stays and one idle for 31 goes.
    if (now - s->lastUsedAt() > std::chrono::nanoseconds(options_.IdleTTL)) kept.push_back(s);
  }
  for (const auto& s : kept) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kEvictShutdownLimit);
    Status st = closeSession(s, ctx);
    cancel();
    if (!st) continue;  // tried again at the next tick
    std::unique_lock lock(mu_);
    // Matches by pointer, so a session stored under the same key during the close stays pooled.
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second == s; });
  }
  // With nothing running, what the runs freed goes back to the system rather than waiting in
  // the allocator for a load that may not come.
  if (all_idle) (void)malloc_trim(0);
}

}  // namespace quarn::serve::openaiapi
