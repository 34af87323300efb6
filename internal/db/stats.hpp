// Published figures of the connection layer: begin waits, busy retries and checkpoints, the
// state of every cached connection and the size of every WAL file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/json.hpp"

namespace quarn::db {

/// The name the figures are published under in the process's counter registry.
inline constexpr std::string_view kSQLiteStatsName = "quarn_sqlite";

/// One cached connection pool (always one connection per file).
struct DatabasePoolStat {
  std::string Path;  // base name of the database file
  int MaxOpenConnections = 1;
  int OpenConnections = 0;
  int InUse = 0;
  int Idle = 0;
  std::int64_t WaitCount = 0;
  std::int64_t WaitDurationMillis = 0;
  std::int64_t MaxIdleClosed = 0;
  std::int64_t MaxIdleTimeClosed = 0;
  std::int64_t MaxLifetimeClosed = 0;
};

/// One cached database's WAL file.
struct DatabaseWalStat {
  std::string Path;           // base name of the database file
  std::int64_t WalBytes = 0;  // 0 when the -wal file cannot be looked up
};

/// The checkpoints run when connections are closed.
struct CheckpointTotals {
  std::int64_t attempts = 0;
  std::int64_t failures = 0;
  std::int64_t busy_frames = 0;
  std::int64_t log_frames = 0;
  std::int64_t done_frames = 0;
};

/// One record per cached connection, ordered by base name. Waits while a first open runs.
std::vector<DatabasePoolStat> PoolStats();
/// One record per cached connection, ordered by the full canonical path.
std::vector<DatabaseWalStat> WalStats();
CheckpointTotals CheckpointStats();

/// The published value: an object with the 14 members "beginCount", "beginMaxWaitMs",
/// "beginP50WaitMs", "beginP99WaitMs", "beginTotalWaitMs", "busyRetryHits",
/// "busyRetryWaitMs", "checkpointAttempts", "checkpointBusyFrames", "checkpointDoneFrames",
/// "checkpointFailures", "checkpointLogFrames", "pool" and "wal" (keys in byte order;
/// durations in whole milliseconds; the lists are [] when nothing is cached).
ordered_json sqliteStatsSnapshot();

/// Publishes sqliteStatsSnapshot under kSQLiteStatsName at the debug endpoint's "/debug/vars".
/// Call once at start-up; safe from any thread.
void PublishSQLiteStats();

ordered_json ToJSON(const DatabasePoolStat& stat);
ordered_json ToJSON(const DatabaseWalStat& stat);

namespace detail {
/// Counts one close-time checkpoint; values above zero are added to the sums.
void RecordCheckpoint(bool failed, std::int64_t busy, std::int64_t log, std::int64_t done);
}  // namespace detail

}  // namespace quarn::db
