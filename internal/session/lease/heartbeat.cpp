/*
 * Runs a renewal thread for each folder in which the process holds leases.
 * ensureLeaseHeartbeatScheduler registers a scheduler and starts Run, which sleeps until its next
 * tick and hands the held leases to Renew, or lets Retire decide whether to end when there are
 * none. Renew repeats renewLeaseBatchOnce until it succeeds or its window closes, then updates the
 * leases and the health counters.
 */
#include "internal/session/lease/heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/lease/health.hpp"
#include "internal/session/lease/thread_set.hpp"
#include "internal/session/lease/timings.hpp"

namespace quarn::session::lease {
namespace {

using Clock = std::chrono::steady_clock;

// Retire compares schedulers by pointer, so a thread whose entry was replaced by a newer one for
// the same folder knows it must end.
struct Scheduler {
  std::string dirKey;
};

// Scheduler table: taken before the held-lease table's mutex, never after.
struct SchedulerTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Scheduler>> schedulers;  // guarded by mu
  ThreadSet threads;
};

SchedulerTable& TheSchedulerTable() {
  static auto* table = new SchedulerTable();
  return *table;
}

// Sleeps until `at` or until a stop is requested; false on a stop.
bool SleepUntil(std::stop_token stop, Clock::time_point at) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local variable and the predicate is constantly false, so the wait ends
  // only by time or by stop, and the last test tells the two apart.
  return !cv.wait_until(lock, stop, at, [] { return false; }) && !stop.stop_requested();
}

// True when the thread is to end: the table no longer holds this scheduler, or the folder has
// no held lease (then the scheduler leaves the table).
bool Retire(const std::shared_ptr<Scheduler>& self) {
  SchedulerTable& t = TheSchedulerTable();
  std::lock_guard lock(t.mu);
  auto it = t.schedulers.find(self->dirKey);
  if (it == t.schedulers.end() || it->second != self) return true;
  // Checked under the scheduler mutex. A lease that enters the held table before its
  // ensureLeaseHeartbeatScheduler call is either seen here, or that call waits, finds the entry
  // erased and starts a new thread.
  if (!snapshotRuntimeLeasesForDir(self->dirKey).empty()) return false;
  t.schedulers.erase(it);
  return true;
}

void Renew(std::stop_token stop, const std::string& dir_key,
           std::vector<std::shared_ptr<runtimeLease>> leases) {
  const LeaseTimings timings = CurrentLeaseTimings();
  const Clock::time_point start = Clock::now();
  const Clock::time_point window_end = start + timings.renew_window;
  while (Clock::now() < window_end) {
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), window_end);
    // A stop request cancels the transaction in progress, so joining the thread need not wait for
    // the window to close.
    std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
    Result<std::map<std::string, std::int64_t>> changed = renewLeaseBatchOnce(ctx, dir_key, leases);
    cancel();
    if (changed) {
      // Taken from this process's clock after the commit, while the row's own expiry follows the
      // database clock.
      const Time renewed_until = Time::Now() + std::chrono::seconds(timings.ttl_seconds);
      for (const auto& lease : leases) {
        auto it = changed->find(lease->sessionID);
        // One changed row means the lease was still ours. A count of zero or a missing entry means
        // the row no longer matches its key.
        if (it != changed->end() && it->second == 1) {
          std::unique_lock lock(lease->bindingMu);
          lease->expiresAt = renewed_until;
        } else {
          markRuntimeLeaseLost(lease, "renewal fenced out by another owner");
        }
      }
      recordHeartbeatSuccess(dir_key, Clock::now() - start);
      return;
    }
    if (!SleepUntil(stop, Clock::now() + timings.renew_retry_pause)) return;
    // Leases may have come or gone during the pause, so the old list is not reused. If none is
    // left, the attempt ends without counting as a failure.
    leases = snapshotRuntimeLeasesForDir(dir_key);
    if (leases.empty()) return;
  }
  recordHeartbeatFailure(dir_key, Clock::now() - start);
}

void Run(std::stop_token stop, const std::shared_ptr<Scheduler>& self) {
  // Read once per thread, so a later change of the interval affects only schedulers started after
  // it; Renew reads its timings afresh.
  const auto interval = CurrentLeaseTimings().heartbeat_interval;
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    if (!SleepUntil(stop, next)) return;
    std::vector<std::shared_ptr<runtimeLease>> leases = snapshotRuntimeLeasesForDir(self->dirKey);
    if (!leases.empty()) {
      Renew(stop, self->dirKey, std::move(leases));
      if (stop.stop_requested()) return;
    } else if (Retire(self)) {
      return;
    }
    // A tick that fell due during a long renewal fires at once; the ones after it are dropped.
    next += interval;
    // With a 3 s interval, a tick at 3 s whose renewal ends at 10 s gives 6, raised to 10; the
    // tick after that comes at 13.
    next = std::max(next, Clock::now());
  }
}

}  // namespace

void ensureLeaseHeartbeatScheduler(const std::string& dir_key) {
  SchedulerTable& t = TheSchedulerTable();
  std::lock_guard lock(t.mu);
  if (t.schedulers.contains(dir_key)) return;
  auto scheduler = std::make_shared<Scheduler>(Scheduler{dir_key});
  t.schedulers.emplace(dir_key, scheduler);
  // Started while the mutex is held, so StopLeaseHeartbeats cannot clear the new entry and drain
  // before the thread belongs to the set.
  t.threads.Start([scheduler](std::stop_token stop) { Run(stop, scheduler); });
}

Result<std::map<std::string, std::int64_t>> renewLeaseBatchOnce(
    const Context& ctx, const std::string& dir_key,
    const std::vector<std::shared_ptr<runtimeLease>>& leases) {
  db::Database database = QUARN_TRY(dao::OpenRootDB(dir_key));
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));
  std::vector<dao::RuntimeLeaseKey> keys;
  keys.reserve(leases.size());
  for (const auto& lease : leases) keys.push_back(lease->key());
  std::map<std::string, std::int64_t> changed =
      QUARN_TRY(dao::RuntimeLeaseDAO::RenewBatch(ctx, tx, keys, CurrentLeaseTimings().ttl_seconds));
  QUARN_TRY(tx.Commit());
  return changed;
}

void StopLeaseHeartbeats() {
  SchedulerTable& t = TheSchedulerTable();
  {
    std::lock_guard lock(t.mu);
    t.schedulers.clear();
  }
  // Joined without holding the mutex, because a thread inside Retire needs it to finish and would
  // otherwise deadlock with this call.
  t.threads.Drain();
}

namespace detail {
bool HasLeaseHeartbeatScheduler(const std::string& dir_key) {
  SchedulerTable& t = TheSchedulerTable();
  std::lock_guard lock(t.mu);
  return t.schedulers.contains(dir_key);
}
}  // namespace detail

}  // namespace quarn::session::lease
