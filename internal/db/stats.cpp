/*
 * Gathers the figures of the connection layer and publishes them as one JSON object.
 * RecordCheckpoint adds to process-wide atomic sums; the pool and WAL lists are built afresh on
 * each call from the cached connections and, for WAL sizes, the file system. sqliteStatsSnapshot
 * joins these with the begin and busy totals, and PublishSQLiteStats hands over the function
 * itself, so the figures are taken when they are read.
 */
#include "internal/db/stats.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "internal/db/busy.hpp"
#include "internal/db/cache.hpp"
#include "internal/db/connection.hpp"
#include "internal/debugpprof/debugpprof.hpp"
#include "internal/util/paths.hpp"

namespace quarn::db {
namespace {

struct CheckpointCounters {
  std::atomic<std::int64_t> attempts{0};
  std::atomic<std::int64_t> failures{0};
  std::atomic<std::int64_t> busy{0};
  std::atomic<std::int64_t> log{0};
  std::atomic<std::int64_t> done{0};
};

CheckpointCounters& GetCheckpoints() {
  static CheckpointCounters* counters = new CheckpointCounters();  // never destroyed
  return *counters;
}

// Rounds toward zero: 1,999,999 ns counts as 1 ms.
std::int64_t Millis(std::chrono::nanoseconds d) { return d.count() / 1000000; }

}  // namespace

namespace detail {
void RecordCheckpoint(bool failed, std::int64_t busy, std::int64_t log, std::int64_t done) {
  CheckpointCounters& c = GetCheckpoints();
  c.attempts.fetch_add(1, std::memory_order_relaxed);
  // A failed checkpoint counts as an attempt and a failure; its frame figures are left out of the
  // sums.
  if (failed) {
    c.failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (busy > 0) c.busy.fetch_add(busy, std::memory_order_relaxed);
  // SQLite gives -1 for the frame counts when the database is not in WAL mode; adding it would
  // lower the sums.
  if (log > 0) c.log.fetch_add(log, std::memory_order_relaxed);
  if (done > 0) c.done.fetch_add(done, std::memory_order_relaxed);
}
}  // namespace detail

CheckpointTotals CheckpointStats() {
  // The five loads are separate, so a call during RecordCheckpoint may see its attempt but not yet
  // its frames.
  const CheckpointCounters& c = GetCheckpoints();
  return {c.attempts.load(), c.failures.load(), c.busy.load(), c.log.load(), c.done.load()};
}

std::vector<DatabasePoolStat> PoolStats() {
  std::vector<DatabasePoolStat> out;
  detail::ForEachCached([&](const std::string& path, const detail::Connection& conn) {
    // One copy serves all fields, so an open pool has InUse + Idle = 1 and a closed one has 0.
    const detail::PoolCounters pool = conn.Pool();
    out.push_back({.Path = Base(path),
                   .OpenConnections = pool.open ? 1 : 0,
                   .InUse = pool.open && pool.in_use ? 1 : 0,
                   .Idle = pool.open && !pool.in_use ? 1 : 0,
                   .WaitCount = pool.wait_count,
                   .WaitDurationMillis = Millis(pool.wait_duration)});
  });
  // Files in different folders can share a base name; the stable sort keeps them in the order they
  // were visited.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

std::vector<DatabaseWalStat> WalStats() {
  std::vector<std::string> paths;
  // Only paths are collected here, so the stat calls run after the walk over the cache has ended.
  detail::ForEachCached(
      [&](const std::string& path, const detail::Connection&) { paths.push_back(path); });
  // Sorted before the paths are cut to base names: "/a/z.db" comes ahead of "/b/c.db".
  std::sort(paths.begin(), paths.end());
  std::vector<DatabaseWalStat> out;
  for (const std::string& path : paths) {
    struct stat st {};
    const std::string wal = path + "-wal";
    const std::int64_t bytes = ::stat(wal.c_str(), &st) == 0 ? st.st_size : 0;
    out.push_back({.Path = Base(path), .WalBytes = bytes});
  }
  return out;
}

ordered_json ToJSON(const DatabasePoolStat& s) {
  ordered_json j = ordered_json::object();
  j["path"] = s.Path;
  j["maxOpenConnections"] = s.MaxOpenConnections;
  j["openConnections"] = s.OpenConnections;
  j["inUse"] = s.InUse;
  j["idle"] = s.Idle;
  j["waitCount"] = s.WaitCount;
  j["waitDurationMs"] = s.WaitDurationMillis;
  j["maxIdleClosed"] = s.MaxIdleClosed;
  j["maxIdleTimeClosed"] = s.MaxIdleTimeClosed;
  j["maxLifetimeClosed"] = s.MaxLifetimeClosed;
  return j;
}

ordered_json ToJSON(const DatabaseWalStat& s) {
  ordered_json j = ordered_json::object();
  j["path"] = s.Path;
  j["walBytes"] = s.WalBytes;
  return j;
}

ordered_json sqliteStatsSnapshot() {
  const BeginWaitTotals begins = BeginWaitStats();
  const BeginWaitQuantileValues quantiles = BeginWaitQuantiles();
  const BusyRetryTotals busy = BusyRetryStats();
  const CheckpointTotals checkpoints = CheckpointStats();
  ordered_json wal = ordered_json::array();
  for (const auto& s : WalStats()) wal.push_back(ToJSON(s));
  ordered_json pool = ordered_json::array();
  for (const auto& s : PoolStats()) pool.push_back(ToJSON(s));

  ordered_json j = ordered_json::object();
  // ordered_json keeps insertion order, so these lines must stay in byte order of their keys.
  j["beginCount"] = begins.count;
  j["beginMaxWaitMs"] = Millis(begins.max);
  j["beginP50WaitMs"] = Millis(quantiles.p50);
  j["beginP99WaitMs"] = Millis(quantiles.p99);
  j["beginTotalWaitMs"] = Millis(begins.total);
  j["busyRetryHits"] = busy.hits;
  j["busyRetryWaitMs"] = Millis(busy.wait);
  j["checkpointAttempts"] = checkpoints.attempts;
  j["checkpointBusyFrames"] = checkpoints.busy_frames;
  j["checkpointDoneFrames"] = checkpoints.done_frames;
  j["checkpointFailures"] = checkpoints.failures;
  j["checkpointLogFrames"] = checkpoints.log_frames;
  j["pool"] = std::move(pool);
  j["wal"] = std::move(wal);
  return j;
}

void PublishSQLiteStats() {
  debugpprof::Publish(std::string(kSQLiteStatsName), sqliteStatsSnapshot);
}

}  // namespace quarn::db
