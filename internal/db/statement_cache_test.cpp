/*
 * Tests that a connection keeps finished statements by their SQL text and hands them out again
 * rewound and with no bindings. Each test opens a database file through the fixture and observes
 * the cache through its counters, through query results, or through the descriptors the process
 * holds on the file. The counters are read while no statement or transaction of the test is open,
 * because reading them takes the connection itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "internal/db/cache.hpp"
#include "internal/db/connection.hpp"
#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::db {
namespace {

using detail::StatementCacheCounters;

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Database> db = Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_.Exec("CREATE TABLE t (x INTEGER)"));
    for (int x = 1; x <= 3; ++x) ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES (?)", {x}));
  }
  void TearDown() override { ASSERT_TRUE(CloseAll()); }

  StatementCacheCounters Counters() {
    auto lease = db_.connection()->Acquire(Context::Background());
    EXPECT_TRUE(lease);
    return lease ? db_.connection()->StatementCacheHeld(*lease) : StatementCacheCounters{};
  }

  // Declared before path_, which is built from it, and destroyed after db_; TearDown has closed
  // the connections by then.
  testsupport::TempDir dir_;
  std::string path_ = (dir_ / "cache.db").string();
  Database db_;
};

// Descriptors this process holds on the database file itself.
int OpenDescriptorsOf(const std::string& path) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read gives an empty path and is not counted. The whole path must
    // match, so the "-wal" and "-shm" files do not count either.
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

TEST_F(StatementCacheTest, AFinishedStatementIsReusedRewoundAndUnbound) {
  const StatementCacheCounters before = Counters();
  {
    Result<Statement> st = db_.Query("SELECT ?1, ?2", {"a", "b"});
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(1), "b");
  }
  {
    Result<Statement> st = db_.Prepare("SELECT ?1, ?2");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Bind(1, "c"));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), "c");
    // Only ?1 was bound here, so a leftover "b" would show in column 1.
    EXPECT_TRUE(st->IsNull(1)) << "the last user's binding was kept";
  }
  // Left after its first row: the next user starts from the beginning.
  const char* kRows = "SELECT x FROM t ORDER BY x";
  {
    Result<Statement> st = db_.Query(kRows);
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(0), 1);
  }
  // The same cache serves statements of a transaction on that connection, and the
  // transaction's own BEGIN and COMMIT.
  for (int round = 0; round < 2; ++round) {
    Result<Tx> tx = db_.Begin();
    ASSERT_TRUE(tx);
    {
      Result<Statement> st = tx->Query(kRows);
      ASSERT_TRUE(st);
      std::vector<std::int64_t> rows;
      while (*st->Step()) rows.push_back(st->Int(0));
      EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 2, 3}));
    }
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(IsError(tx->Exec("SELECT 1").error(), kTxDone));
  }

  const StatementCacheCounters after = Counters();
  EXPECT_EQ(after.prepared - before.prepared, 4)
      << "SELECT ?1, ?2, the row query, BEGIN IMMEDIATE and COMMIT, once each";
  // Reuses: the Prepare of the first text, the row query in both rounds, and BEGIN and COMMIT in
  // the second round: 1 + 2 + 2 = 5. The Exec refused after the commit adds to neither counter.
  EXPECT_EQ(after.reused - before.reused, 5);
}

// The inner query asks for the text the outer loop is still stepping through. Were both given one
// statement, the inner use would rebind and rewind the outer one. The second round repeats this
// once the first round's statements are finished.
TEST_F(StatementCacheTest, NestedUseOfOneTextGetsTwoStatements) {
  const char* kAbove = "SELECT x FROM t WHERE x > ? ORDER BY x";
  Result<Tx> tx = db_.Begin();
  ASSERT_TRUE(tx);
  std::vector<std::pair<std::int64_t, int>> seen;
  for (int round = 0; round < 2; ++round) {
    seen.clear();
    Result<Statement> outer = tx->Query(kAbove, {0});
    ASSERT_TRUE(outer);
    while (*outer->Step()) {
      const std::int64_t x = outer->Int(0);
      Result<Statement> inner = tx->Query(kAbove, {x});
      ASSERT_TRUE(inner);
      int count = 0;
      while (*inner->Step()) ++count;
      seen.emplace_back(x, count);
    }
  }
  ASSERT_TRUE(tx->Commit());
  // Rows above 1 are 2 and 3, above 2 only 3, above 3 none.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, int>>{{1, 2}, {2, 1}, {3, 0}}));
}

TEST_F(StatementCacheTest, AnInterruptedStatementIsRewoundBeforeItsReuse) {
  const char* kCount =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < ?) "
      "SELECT COUNT(*) FROM c";
  {
    auto [ctx, cancel] =
        Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    Result<Statement> st = db_.Query(ctx, kCount, {std::int64_t{100000000000}});
    ASSERT_TRUE(st);
    Result<bool> row = st->Step();
    ASSERT_FALSE(row);
    EXPECT_TRUE(IsError(row.error(), kDeadlineExceeded)) << row.error().message();
  }
  Result<std::int64_t> n = db_.QueryInt(kCount, {10});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 10);
  // The same connection must still be able to begin and commit a write after the interrupted read.
  Status written = db_.RunInTx(Context::Background(), {}, [](const Context&, Tx& tx) -> Status {
    QUARN_TRY(tx.Exec("INSERT INTO t VALUES (4)"));
    return Ok();
  });
  EXPECT_TRUE(written) << written.error().message();
}

TEST_F(StatementCacheTest, ClosingReallyClosesTheFileAndKeepsABoundedCache) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db_.QueryInt("SELECT " + std::to_string(i)));
  }
  EXPECT_EQ(Counters().cached, detail::kStatementCacheCapacity);
  // The oldest texts were dropped and are prepared again.
  const std::int64_t prepared = Counters().prepared;
  // "SELECT 0" was the first text of the loop, hence among those dropped.
  ASSERT_TRUE(db_.QueryInt("SELECT 0"));
  EXPECT_EQ(Counters().prepared, prepared + 1);

  // Without this check the zero below could also come from a path that never matches.
  ASSERT_GT(OpenDescriptorsOf(path_), 0);
  ASSERT_TRUE(Close(path_));
  EXPECT_EQ(OpenDescriptorsOf(path_), 0) << "a cached statement kept the connection open";

  Result<Database> again = Open(path_);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->QueryInt("SELECT 0"));
  ASSERT_TRUE(CloseAll());
  EXPECT_EQ(OpenDescriptorsOf(path_), 0);
}

}  // namespace
}  // namespace quarn::db
