/*
 * Tests the published figures against real cached databases: the key order and empty lists, the
 * ordering and WAL sizes of two files, and the count of waits for a busy connection. The cache and
 * the checkpoint sums belong to the process, so the tests close everything at their end and
 * compare sums by difference.
 */
#include "internal/db/stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/db/cache.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::db {
namespace {

using testsupport::TempDir;

// Lists the keys in stored order, so the comparison below checks the order as well as the names.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(SQLiteStats, EmptyCachePublishesEmptyLists) {
  ASSERT_TRUE(CloseAll());
  const ordered_json snapshot = sqliteStatsSnapshot();
  EXPECT_EQ(
      Keys(snapshot),
      (std::vector<std::string>{
          "beginCount", "beginMaxWaitMs", "beginP50WaitMs", "beginP99WaitMs", "beginTotalWaitMs",
          "busyRetryHits", "busyRetryWaitMs", "checkpointAttempts", "checkpointBusyFrames",
          "checkpointDoneFrames", "checkpointFailures", "checkpointLogFrames", "pool", "wal"}));
  EXPECT_EQ(WriteJSON(snapshot["pool"]), "[]");
  EXPECT_EQ(WriteJSON(snapshot["wal"]), "[]");
}

TEST(SQLiteStats, CachedFilesAreListedByBaseName) {
  TempDir dir;
  // The first file opened lies in the folder that sorts last, so the order expected of WalStats
  // differs from the order of opening.
  const std::string a = (dir / "b-dir/sessions.db").string();
  const std::string b = (dir / "a-dir/sessions.db").string();
  Result<Database> db_a = Open(a);
  Result<Database> db_b = Open(b);
  ASSERT_TRUE(db_a && db_b);
  ASSERT_TRUE(db_a->Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(db_a->Exec("INSERT INTO t VALUES (randomblob(10000))"));

  const std::vector<DatabasePoolStat> pool = PoolStats();
  ASSERT_EQ(pool.size(), 2u);
  for (const DatabasePoolStat& p : pool) {
    EXPECT_EQ(p.Path, "sessions.db");
    EXPECT_EQ(p.MaxOpenConnections, 1);
    EXPECT_EQ(p.OpenConnections, 1);
    EXPECT_EQ(p.Idle, 1);
    EXPECT_EQ(p.InUse, 0);
  }
  const std::vector<DatabaseWalStat> wal = WalStats();
  ASSERT_EQ(wal.size(), 2u);
  EXPECT_EQ(wal[0].WalBytes, 0) << "a-dir comes first by full path and wrote nothing";
  // The 10000 random bytes of the insert are still in the WAL, along with its headers.
  EXPECT_GT(wal[1].WalBytes, 10000);

  ASSERT_TRUE(db_a->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(WalStats()[1].WalBytes, 0) << "a truncated WAL file is empty";

  EXPECT_EQ(WriteJSON(ToJSON(pool[0])),
            R"({"path":"sessions.db","maxOpenConnections":1,"openConnections":1,"inUse":0,)"
            R"("idle":1,"waitCount":0,"waitDurationMs":0,"maxIdleClosed":0,)"
            R"("maxIdleTimeClosed":0,"maxLifetimeClosed":0})");

  const CheckpointTotals before = CheckpointStats();
  ASSERT_TRUE(CloseAll());
  const CheckpointTotals after = CheckpointStats();
  // One checkpoint for each of the two connections closed.
  EXPECT_EQ(after.attempts - before.attempts, 2);
  EXPECT_EQ(after.failures, before.failures);
}

TEST(SQLiteStats, ConnectionWaitsAreCounted) {
  TempDir dir;
  Result<Database> db = Open((dir / "w.db").string());
  ASSERT_TRUE(db);
  {
    Result<Tx> tx = db->Begin();
    ASSERT_TRUE(tx);
    std::atomic<bool> started{false};
    std::jthread other([&] {
      started = true;
      (void)db->Exec("SELECT 1");
    });
    // The other thread must reach the wait before the commit frees the connection; on a
    // busy machine its start alone can take longer than a short sleep.
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<DatabasePoolStat> busy = PoolStats();
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].InUse, 1);
    EXPECT_EQ(busy[0].Idle, 0);
    // The commit must come before the scope ends: `other` is joined there and cannot finish while
    // the transaction holds the connection.
    ASSERT_TRUE(tx->Commit());
  }
  // The join has passed, so the other thread's wait is over and counted. Begin found the
  // connection free and adds none.
  EXPECT_EQ(PoolStats()[0].WaitCount, 1);
  ASSERT_TRUE(CloseAll());
}

}  // namespace
}  // namespace quarn::db
