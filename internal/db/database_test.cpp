/*
 * Exercises cached connections, transactions and statements against real SQLite files in a
 * temporary directory, and checks file modes, locks and log size from outside SQLite. Tests mostly
 * open through the fixture's OpenOrDie, which leaves the connection in a process-wide cache: a
 * handle going out of scope closes nothing, and the connection lives until Close(path) or
 * CloseAll. The fixture ends with CloseAll, so no cached connection passes from one test to the
 * next. A thread holding a transaction or a live Statement cannot run another statement on the
 * same Database, which is why several tests use inner scopes, a second thread or a separate
 * reader.
 */
#include "internal/db/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/db/cache.hpp"
#include "internal/db/connection.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/db/timings.hpp"
#include "internal/util/context.hpp"
#include "testsupport/sqlite_locks.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::db {
namespace {

using testsupport::TempDir;

class DatabaseTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so open transactions have already rolled back, and
  // before dir_ is destroyed, so the files are closed while their directory still exists.
  void TearDown() override { ASSERT_TRUE(CloseAll()); }

  // A failed open is recorded without stopping the test, and the caller gets a Database without a
  // connection, whose later calls fail with kConnectionRequired instead of crashing.
  Database OpenOrDie(const std::string& path, const SchemaStep& step = {}) {
    Result<Database> db = Open(path, step);
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : Database();
  }

  TempDir dir_;
};

// Permission bits only, without the file type. A path that cannot be read gives 0, so comparing
// with 0600 also proves that the file exists.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::int64_t Pragma(Database& db, std::string_view name) {
  Result<std::int64_t> v = db.QueryInt("PRAGMA " + std::string(name));
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : -1;
}

TEST_F(DatabaseTest, FirstOpenCreatesPrivateFilesWithTheConnectionSettings) {
  const std::string path = (dir_ / "a/b/sessions.db").string();
  Database db = OpenOrDie(path);
  EXPECT_EQ(ModeOf((dir_ / "a/b").string()), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // The write comes before the next two checks because SQLite creates the -wal and -shm files
  // itself, when the database is used in WAL mode.
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600u);

  EXPECT_EQ(Pragma(db, "busy_timeout"), 10000);
  EXPECT_EQ(Pragma(db, "synchronous"), 1);  // NORMAL
  EXPECT_EQ(Pragma(db, "foreign_keys"), 0);
  EXPECT_EQ(*db.QueryText("PRAGMA journal_mode"), "wal");
  // Double-quoted strings are identifiers, never literals, in data and schema statements.
  Result<ExecResult> dqs = db.Exec("SELECT \"no_such_column\" FROM t");
  // With SQLite's usual fallback the unknown name would be taken as the string 'no_such_column'
  // and the query would succeed.
  ASSERT_FALSE(dqs);
  EXPECT_EQ(dqs.error().message(), "no such column: no_such_column");
  // SQLite switches the fallback separately for schema statements, so CREATE INDEX needs its own
  // check.
  EXPECT_FALSE(db.Exec("CREATE INDEX i ON t(\"missing\")"));
}

TEST_F(DatabaseTest, ExistingFileIsTightenedToPrivateMode) {
  const std::string path = (dir_ / "old.db").string();
  // SQLite accepts an empty file as an empty database, so this counts as an existing file that
  // still opens. The chmod sets 0644 whatever the umask left.
  dir_.Write("old.db", "");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  OpenOrDie(path);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Closing any descriptor of a file drops every fcntl lock the process holds on it: opening
// another connection to a file this process already holds must leave the first one's lock.
TEST_F(DatabaseTest, ASecondConnectionToTheFileKeepsTheFirstOnesLock) {
  const std::string path = (dir_ / "sessions.db").string();
  Database db = OpenOrDie(path);
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(testsupport::HoldsSQLiteLock(path)) << "a WAL connection holds a shared lock";
  // Goes below the cache on purpose: Open(path) would return the connection already cached, and no
  // second descriptor of the file would be opened.
  auto second = detail::Connection::Open(path, {.read_only = false});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(testsupport::HoldsSQLiteLock(path));
}

// The setting is read when a connection is made. Of the values tried, only "full", in any letter
// case and with blanks around it, gives 2; a longer word such as "FULLY" does not match and gives
// 1.
TEST_F(DatabaseTest, SynchronousFollowsTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  };
  const Case cases[] = {
      {nullptr, 1}, {"FULL", 2}, {"  full \t", 2}, {"Full", 2},
      {"EXTRA", 1}, {"1", 1},    {"FULLY", 1},     {"", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("QUARN_SQLITE_SYNCHRONOUS", c.value, 1);
    } else {
      ::unsetenv("QUARN_SQLITE_SYNCHRONOUS");
    }
    // A new file for each case (s0.db, s1.db and so on): the earlier connections stay cached until
    // TearDown, and reopening one of their paths would return its old setting.
    Database db = OpenOrDie((dir_ / ("s" + std::to_string(n++) + ".db")).string());
    EXPECT_EQ(Pragma(db, "synchronous"), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUARN_SQLITE_SYNCHRONOUS");
}

TEST_F(DatabaseTest, TwoSpellingsOfOnePathShareOneConnectionAndOneSchemaStep) {
  int steps = 0;
  // Counts its runs, so the test can tell an open that made the connection from one that found it
  // in the cache.
  SchemaStep step = [&](Database& db) -> Status {
    ++steps;
    QUARN_TRY(db.Exec("CREATE TABLE IF NOT EXISTS t (x)"));
    return Ok();
  };
  const std::string abs = (dir_ / "x/sessions.db").string();
  Database first = OpenOrDie(abs, step);

  // The working directory belongs to the whole process. It is put back before the next ASSERT,
  // because a failed ASSERT leaves the test at once and would strand later tests in the temporary
  // directory.
  const std::string saved_cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ / "y");
  std::filesystem::current_path(dir_ / "y");
  // From dir_/y the relative path resolves to dir_/x/sessions.db, the file opened above. It asks
  // for foreign keys, which the first open did not.
  Result<Database> second = OpenWithOptions("../x/./sessions.db", step, /*foreign_keys=*/true);
  std::filesystem::current_path(saved_cwd);

  ASSERT_TRUE(second) << second.error().message();
  // Equality of handles compares the connection they point to, not the path text.
  EXPECT_TRUE(*second == first);
  EXPECT_EQ(second->path(), abs);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(Pragma(*second, "foreign_keys"), 0) << "the first open's settings stay";
  EXPECT_TRUE(IsCached(abs));
}

TEST_F(DatabaseTest, ForeignKeysOnWhenAsked) {
  Result<Database> db = OpenWithOptions((dir_ / "kb.db").string(), {}, true);
  ASSERT_TRUE(db);
  EXPECT_EQ(Pragma(*db, "foreign_keys"), 1);
}

// A transaction that asks leaves foreign keys unchecked until it ends, however it ends, and
// gives the connection back with the setting it had.
TEST_F(DatabaseTest, ForeignKeysGoUncheckedOnlyInTheTransactionThatAsks) {
  // The three ways a transaction can end; kDestroy calls neither Commit nor Rollback and leaves
  // the work to the destructor.
  enum class End { kCommit, kRollback, kDestroy };
  for (const bool enforced : {true, false}) {
    for (const End end : {End::kCommit, End::kRollback, End::kDestroy}) {
      SCOPED_TRACE(std::to_string(enforced) + " " + std::to_string(static_cast<int>(end)));
      // Two settings times three endings make six files, for example fk11.db for enforced with
      // kRollback, so no case sees another's connection or rows.
      const std::string path =
          (dir_ / ("fk" + std::to_string(enforced) + std::to_string(static_cast<int>(end)) +
                   ".db"))
              .string();
      Result<Database> db = OpenWithOptions(path, {}, enforced);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->ExecScript(
          "CREATE TABLE p (id TEXT PRIMARY KEY); CREATE TABLE c (p TEXT REFERENCES p(id))"));
      {
        // The enclosing scope matters: for kDestroy its end is what rolls back, and in the other
        // cases the ended Tx is destroyed without effect. Were the transaction still open below,
        // statements on db would fail with kConnectionBusyOnThisThread.
        Result<Tx> tx = db->BeginTx(Context::Background(), {.unchecked_references = true});
        ASSERT_TRUE(tx);
        // Table p is empty, so this row refers to nothing and would be refused if references were
        // checked.
        EXPECT_TRUE(tx->Exec("INSERT INTO c VALUES ('nowhere')")) << "unchecked inside";
        if (end == End::kCommit) {
          ASSERT_TRUE(tx->Commit());
        } else if (end == End::kRollback) {
          ASSERT_TRUE(tx->Rollback());
        }
      }
      EXPECT_EQ(Pragma(*db, "foreign_keys"), enforced ? 1 : 0);
      Result<ExecResult> after = db->Exec("INSERT INTO c VALUES ('elsewhere')");
      EXPECT_EQ(static_cast<bool>(after), !enforced);
      if (enforced && !after) {
        EXPECT_EQ(after.error().message(), "FOREIGN KEY constraint failed");
      }
      // A later transaction without the option follows the connection's own setting, so the
      // exemption does not carry over from the one before.
      Result<Tx> checked = db->BeginTx(Context::Background());
      ASSERT_TRUE(checked);
      EXPECT_EQ(static_cast<bool>(checked->Exec("INSERT INTO c VALUES ('again')")), !enforced);
    }
  }
}

TEST_F(DatabaseTest, StatementsBindAndReadEveryKind) {
  Database db = OpenOrDie((dir_ / "v.db").string());
  ASSERT_TRUE(db.Exec("CREATE TABLE v (i INTEGER, d REAL, t TEXT, b BLOB, n TEXT)"));
  // The length is given because the constructor from a plain literal would stop at the NUL and
  // keep only "a". Reading back three bytes shows that neither binding nor Text cuts at a NUL.
  const std::string with_nul("a\0b", 3);
  // 1 << 40 does not fit in 32 bits, so a narrowing anywhere on the way would show. The empty
  // optional leaves its Value at the default, which binds NULL.
  Result<ExecResult> inserted =
      db.Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?)",
              {std::int64_t{1} << 40, 2.5, with_nul, Blob{"\x01\x02"}, std::optional<int>()});
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(inserted->rows_affected, 1);
  EXPECT_EQ(inserted->last_insert_id, 1);

  Result<Statement> st = db.Query("SELECT i, d, t, b, n, typeof(b) FROM v WHERE i > ?", {0});
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), std::int64_t{1} << 40);
  EXPECT_EQ(st->Double(1), 2.5);
  EXPECT_EQ(st->Text(2), with_nul);
  EXPECT_EQ(st->Text(3), "\x01\x02");
  EXPECT_TRUE(st->IsNull(4));
  EXPECT_EQ(st->OptText(4), std::nullopt);
  EXPECT_EQ(st->OptInt(0), std::int64_t{1} << 40);
  EXPECT_EQ(st->Text(5), "blob");
  EXPECT_EQ(st->ColumnName(1), "d");
  EXPECT_FALSE(*st->Step());
  // SQLite by default rewinds a finished statement when it is stepped again, which would return
  // the row a second time; the wrapper has to remember the end.
  EXPECT_FALSE(*st->Step()) << "stepping a finished statement stays finished";
}

TEST_F(DatabaseTest, SingleRowReadsReportNoRows) {
  Database db = OpenOrDie((dir_ / "n.db").string());
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
  // The table is empty, so there is no first row. This must stay distinct from a stored 0, which
  // would be a successful read.
  Result<std::int64_t> v = db.QueryInt("SELECT x FROM t");
  ASSERT_FALSE(v);
  EXPECT_TRUE(IsError(v.error(), ErrNoRows));
}

TEST_F(DatabaseTest, ConstraintErrorsCarryTheirCode) {
  Database db = OpenOrDie((dir_ / "c.db").string());
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x UNIQUE)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1)"));
  Result<ExecResult> again = db.Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: t.x");
  ASSERT_TRUE(SQLiteErrorCode(again.error()));
  // The error may carry SQLite's extended code, whose low byte is the primary one: a unique
  // violation is 2067, and 2067 & 0xff is 19, the constraint code.
  EXPECT_EQ(*SQLiteErrorCode(again.error()) & 0xff, kSQLiteConstraint);
  EXPECT_FALSE(isSQLiteBusy(again.error()));
}

TEST_F(DatabaseTest, RunInTxCommitsOrRollsBackWithTheFunctionsError) {
  Database db = OpenOrDie((dir_ / "tx.db").string());
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
  const Error boom("boom");
  Status failed = db.RunInTx(Context::Background(), {}, [&](const Context&, Tx& tx) -> Status {
    QUARN_TRY(tx.Exec("INSERT INTO t VALUES (1)"));
    // Fails after an insert that succeeded, so the count of 0 below can only come from the
    // rollback.
    return Fail(boom);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  // Also shows that the connection was given back: had this thread still held it, the query would
  // fail instead of returning a count.
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM t"), 0);

  EXPECT_THROW((void)db.RunInTx(Context::Background(), {},
                                [&](const Context&, Tx& tx) -> Status {
                                  (void)tx.Exec("INSERT INTO t VALUES (2)");
                                  // The exception must reach the caller unchanged, but only after
                                  // the transaction has been rolled back.
                                  throw std::runtime_error("thrown");
                                }),
               std::runtime_error);
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM t"), 0);

  ASSERT_TRUE(db.RunInTx(Context::Background(), {}, [&](const Context&, Tx& tx) -> Status {
    QUARN_TRY(tx.Exec("INSERT INTO t VALUES (3)"));
    return Ok();
  }));
  // Only the row 3 is there; the rows 1 and 2 went with their transactions.
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM t"), 1);
}

TEST_F(DatabaseTest, TransactionEndsAreFinal) {
  Database db = OpenOrDie((dir_ / "end.db").string());
  Result<Tx> tx = db.Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(tx->done());
  // A second Commit is an error, while Rollback after the end succeeds. That lets cleanup code
  // call Rollback without first asking whether the transaction is still open.
  Status again = tx->Commit();
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsError(again.error(), kTxDone));
  EXPECT_TRUE(tx->Rollback()) << "a rollback after the commit does nothing";
  // The connection itself is free by now, but running the statement would put it outside any
  // transaction, so the ended Tx refuses it.
  Result<ExecResult> late = tx->Exec("SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsError(late.error(), kTxDone));
}

TEST_F(DatabaseTest, TheTransactionsThreadCannotWaitForItself) {
  Database db = OpenOrDie((dir_ / "self.db").string());
  Result<Tx> tx = db.Begin();
  ASSERT_TRUE(tx);
  // Only this thread can end the transaction, so waiting here would never finish; the call must
  // fail at once.
  Result<ExecResult> bare = db.Exec("SELECT 1");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(IsError(bare.error(), kConnectionBusyOnThisThread));
  // The refused call leaves the transaction as it was.
  EXPECT_TRUE(tx->Exec("SELECT 1"));
}

TEST_F(DatabaseTest, OtherThreadsWaitForTheTransaction) {
  Database db = OpenOrDie((dir_ / "wait.db").string());
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
  Result<Tx> tx = db.Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  // COUNT(*) is never negative, so -1 means that the reader has not finished its query.
  std::atomic<std::int64_t> seen{-1};
  std::jthread reader([&] { seen = *db.QueryInt("SELECT COUNT(*) FROM t"); });
  // Gives a reader that wrongly does not wait the time to store its count. If the thread starts
  // late, the value is still -1, so a slow machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.load(), -1) << "the reader must wait for the connection";
  ASSERT_TRUE(tx->Commit());
  // Without the join the check below could run before the reader has stored its result.
  reader.join();
  EXPECT_EQ(seen.load(), 1);
}

// The reader is a second connection: a transaction on the main one holds it up in no way,
// even on the transaction's own thread, and it sees only what was committed.
TEST_F(DatabaseTest, TheReaderReadsPastAnOpenTransaction) {
  const std::string path = (dir_ / "read.db").string();
  int schema_runs = 0;
  // There is no IF NOT EXISTS, so a second run on the same file would fail as well as raise the
  // count.
  const SchemaStep step = [&](Database& db) -> Status {
    ++schema_runs;
    QUARN_TRY(db.Exec("CREATE TABLE t (x)"));
    return Ok();
  };
  Result<Database> reader = OpenReader(path, step, /*foreign_keys=*/true);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(schema_runs, 1) << "the reader opens the main connection, schema and all, first";
  EXPECT_TRUE(IsCached(path));
  Database db = OpenOrDie(path, step);
  EXPECT_EQ(schema_runs, 1);
  // OpenReader handed its foreign_keys choice to the main connection it opened; the later plain
  // open finds that connection cached and does not change it.
  EXPECT_EQ(Pragma(db, "foreign_keys"), 1);

  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1)"));
  Result<Tx> tx = db.Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)"));
  // Runs on the thread that holds the transaction. On db this would be refused as busy, but the
  // reader is a connection of its own and sees the last committed state.
  EXPECT_EQ(*reader->QueryInt("SELECT COUNT(*) FROM t"), 1) << "only the committed row";
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*reader->QueryInt("SELECT COUNT(*) FROM t"), 2);
  EXPECT_FALSE(reader->Exec("INSERT INTO t VALUES (3)")) << "the reader never writes";

  Result<Database> again = OpenReader(path, step, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->connection(), reader->connection()) << "one cached reader per file";
  // Closing the path ends the cached reader together with the main connection. The handle taken
  // earlier still exists, but its calls now report kConnectionClosed.
  ASSERT_TRUE(Close(path));
  EXPECT_FALSE(IsCached(path));
  Result<std::int64_t> closed = reader->QueryInt("SELECT COUNT(*) FROM t");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsError(closed.error(), kConnectionClosed));
}

// Each release hands the connection to one waiter: with many waiters, some giving up on
// short deadlines, every write still lands and nobody sleeps on a free connection.
TEST_F(DatabaseTest, ManyWaitersEachGetTheConnectionInTurn) {
  Database db = OpenOrDie((dir_ / "crowd.db").string());
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
  constexpr int kWriters = 12, kWrites = 30;
  std::atomic<int> failed{0};
  {
    // The scope's end destroys the jthreads, which joins them, so the checks after it see the
    // finished work.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) {
          if (!db.Exec("INSERT INTO t VALUES (1)")) ++failed;
        }
      });
    }
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          // The short limit makes some waiters give up while others are queued. If a begin does
          // succeed, the discarded Tx is destroyed at the end of that statement, which rolls it
          // back and releases the connection.
          auto [ctx, cancel] =
              Context::WithTimeout(Context::Background(), std::chrono::microseconds(200));
          (void)db.BeginTx(ctx);  // gives up or commits nothing
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  // 12 writers times 30 writes give 360 rows. The impatient threads insert nothing, so a smaller
  // count would mean a lost write.
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM t"), kWriters * kWrites);
}

TEST_F(DatabaseTest, WaitingForTheConnectionEndsWithTheContext) {
  Database db = OpenOrDie((dir_ / "ctxwait.db").string());
  Result<Tx> tx = db.Begin();
  ASSERT_TRUE(tx);
  std::optional<Error> got;
  // A second thread is needed: on this one BeginTx would fail at once with
  // kConnectionBusyOnThisThread and never get to wait.
  std::jthread other([&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    Result<Tx> second = db.BeginTx(ctx);
    if (!second) got = second.error();
  });
  other.join();
  // Still empty if the second transaction began, which must not happen while the first is open.
  ASSERT_TRUE(got);
  EXPECT_TRUE(IsError(*got, kDeadlineExceeded)) << got->message();
}

TEST_F(DatabaseTest, CancelledContextRollsTheTransactionBack) {
  Database db = OpenOrDie((dir_ / "cancel.db").string());
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<Tx> tx = db.BeginTx(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  // Cancels between two inserts, so the transaction already holds a change that has to be undone.
  cancel();
  Result<ExecResult> after = tx->Exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(after);
  EXPECT_TRUE(IsError(after.error(), kCanceled));
  Status committed = tx->Commit();
  // Commit must not report success here: it rolls back and returns the context's error, and the
  // count below confirms that the first insert is gone too.
  ASSERT_FALSE(committed);
  EXPECT_TRUE(IsError(committed.error(), kCanceled));
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(DatabaseTest, CancelInterruptsARunningStatement) {
  Database db = OpenOrDie((dir_ / "interrupt.db").string());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  // Counts for far longer than any test may run unless interrupted.
  Result<ExecResult> long_query = db.Exec(
      ctx,
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100000000000) "
      "SELECT COUNT(*) FROM c");
  ASSERT_FALSE(long_query);
  EXPECT_TRUE(IsError(long_query.error(), kDeadlineExceeded)) << long_query.error().message();
  // Far above the 100 ms limit, to allow for slow machines, yet far below the time the full count
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The interrupt must end only the statement it was meant for and not linger to stop the next
  // one.
  EXPECT_TRUE(db.Exec("SELECT 1")) << "the connection stays usable";
}

TEST_F(DatabaseTest, HandlesWithoutAConnectionFail) {
  // A default handle holds a null connection, so operations must check for it before they use it;
  // Close has nothing to do and succeeds.
  Database none;
  Result<Tx> tx = none.Begin();
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "sqlite connection is required");
  EXPECT_TRUE(IsError(none.Exec("SELECT 1").error(), kConnectionRequired));
  EXPECT_TRUE(none.Close());
}

TEST_F(DatabaseTest, CloseOfOnePathAndOfAll) {
  const std::string path = (dir_ / "close.db").string();
  EXPECT_TRUE(Close(path)) << "closing what is not cached succeeds";
  EXPECT_FALSE(IsCached(path));

  Database db = OpenOrDie(path);
  ASSERT_TRUE(db.Close()) << "a managed handle leaves the connection to the cache";
  EXPECT_TRUE(db.Exec("SELECT 1"));
  // The free function goes through the cache and really closes the connection, unlike the Close of
  // a managed handle above.
  ASSERT_TRUE(Close(path));
  EXPECT_FALSE(IsCached(path));
  Result<ExecResult> stale = db.Exec("SELECT 1");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsError(stale.error(), kConnectionClosed));

  // The next open is a first open again.
  int steps = 0;
  // The schema step runs again because the closed path has left the cache; the old handle db stays
  // closed.
  OpenOrDie(path, [&](Database&) -> Status {
    ++steps;
    return Ok();
  });
  EXPECT_EQ(steps, 1);
}

// A close keeps the log file; the next open reuses it as it finds it, and one removed in the
// meantime is created again, private like the first.
TEST_F(DatabaseTest, TheLogLeftByACloseIsReusedAndARemovedOneRecreated) {
  const std::string path = (dir_ / "log.db").string();
  // Opens by path on each call, so after a Close it reads through a new connection and what the
  // files hold, not through the stale handle db.
  auto count = [&] {
    Result<std::int64_t> n = OpenOrDie(path).QueryInt("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  };
  Database db = OpenOrDie(path);
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(Close(path));
  ASSERT_EQ(ModeOf(path + "-wal"), 0600u) << "the close keeps the log";

  ASSERT_TRUE(OpenOrDie(path).Exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(Close(path));

  // Removing the log loses nothing only because the close has already copied its rows into the
  // main file; the final count of 3 would be lower otherwise. The ASSERT also requires that both
  // files were still there.
  for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(::unlink((path + suffix).c_str()), 0);
  ASSERT_TRUE(OpenOrDie(path).Exec("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  ASSERT_TRUE(Close(path));
  EXPECT_EQ(count(), 3);
}

TEST_F(DatabaseTest, CloseAllClosesEveryFileEvenWhenACheckpointFails) {
  const std::string bad = (dir_ / "bad.db").string();
  Database a = OpenOrDie((dir_ / "a.db").string());
  Database b = OpenOrDie(bad);
  // Fails the checkpoint of one file only; returning nullopt lets the others go on as usual.
  testhooks::SetCheckpointFault([&](const std::string& path) -> std::optional<Error> {
    if (path == bad) return Error("disk I/O error");
    return std::nullopt;
  });
  Status closed = CloseAll();
  // Cleared before the first ASSERT, since the hook refers to the local `bad` and must not outlive
  // this test, nor be met by the CloseAll in TearDown.
  testhooks::SetCheckpointFault({});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "checkpoint " + bad + ": disk I/O error");
  // The failing file leaves the cache as well, so one bad checkpoint does not keep a connection
  // open.
  EXPECT_FALSE(IsCached(bad));
  EXPECT_FALSE(IsCached((dir_ / "a.db").string()));
  EXPECT_TRUE(IsError(a.Exec("SELECT 1").error(), kConnectionClosed));
  EXPECT_TRUE(IsError(b.Exec("SELECT 1").error(), kConnectionClosed));
}

// The frames a fresh open of `path` finds in its WAL (SQLite rebuilds its index from them).
std::int64_t LogFramesAtOpen(Database& db) {
  Result<Statement> st = db.Prepare("PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_TRUE(st);
  if (!st) return -1;
  Result<bool> row = st->Step();
  EXPECT_TRUE(row && *row);
  // Column 1 is the number of frames in the log; -1 stands for a failed read.
  return row && *row ? st->Int(1) : -1;
}

// A close that copied the whole log empties it, keeping every row and the file's header
// fields; with another reader on the file it neither waits for it nor cuts the log under it.
TEST_F(DatabaseTest, CloseEmptiesTheLogWithoutLosingRowsOrWaiting) {
  const std::string path = (dir_ / "log.db").string();
  // Inserts the values from `from` up to from + rows - 1, so the two calls below give 0 to 299 and
  // 300 to 599 without a gap.
  auto fill = [&](Database& db, int from, int rows) {
    for (int i = from; i < from + rows; ++i) {
      ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (?)", {i}));  // one commit, one frame or more
    }
  };
  {
    Database db = OpenOrDie(path);
    ASSERT_TRUE(db.Exec("CREATE TABLE t (x)"));
    // user_version is stored in the database header, so it shows whether emptying the log keeps
    // header fields as well as rows.
    ASSERT_TRUE(db.Exec("PRAGMA user_version = 7"));
    fill(db, 0, 300);
  }
  ASSERT_TRUE(Close(path));
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u) << "the next open recovers nothing";
  {
    Database db = OpenOrDie(path);
    EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM t"), 300);
    EXPECT_EQ(Pragma(db, "user_version"), 7);
    EXPECT_EQ(*db.QueryText("PRAGMA integrity_check"), "ok");
    fill(db, 300, 300);
  }
  Result<Database> reader = OpenReadOnlyStandalone(path);
  ASSERT_TRUE(reader) << reader.error().message();
  {
    // Holds the reader's connection while it lives, so the scope ends it before reader->Close().
    Result<Statement> reading = reader->Prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(reading);
    // The first step starts the read, and from here the reader depends on the log as it stands.
    ASSERT_TRUE(*reading->Step());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Close(path));
    // The connection's busy timeout is 10 seconds, so a close that waited for the reader would go
    // well past this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The step above returned the value 0; the 599 steps here move on to 599, the last row, which
    // proves that the log was not cut during the read.
    for (int n = 1; n < 600; ++n) ASSERT_TRUE(*reading->Step());
    EXPECT_EQ(reading->Int(0), 599);
  }
  ASSERT_TRUE(reader->Close());

  Database db = OpenOrDie(path);
  // The first 300 commits were emptied out by the earlier close. The second 300 wrote at least one
  // frame each, so a whole log has 300 or more.
  EXPECT_GE(LogFramesAtOpen(db), 300) << "the reader's log was left whole";
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM t"), 600);
  EXPECT_EQ(Pragma(db, "user_version"), 7);
}

TEST_F(DatabaseTest, ReadOnlyStandaloneConnection) {
  const std::string path = (dir_ / "ro.db").string();
  Database rw = OpenOrDie(path);
  ASSERT_TRUE(rw.Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(rw.Exec("INSERT INTO t VALUES (7)"));

  Result<Database> ro = OpenReadOnlyStandalone(path);
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_FALSE(ro->managed());
  EXPECT_FALSE(*ro == rw) << "not the cached connection";
  EXPECT_EQ(*ro->QueryInt("SELECT x FROM t"), 7);
  // The refusal comes from SQLite itself and is recognised by its result code, not by its text.
  Result<ExecResult> write = ro->Exec("INSERT INTO t VALUES (8)");
  ASSERT_FALSE(write);
  EXPECT_TRUE(isSQLiteReadOnly(write.error()));
  // This handle is unmanaged, so here Close really closes the connection, and the cached one for
  // the same file goes on working.
  ASSERT_TRUE(ro->Close());
  EXPECT_TRUE(IsError(ro->Exec("SELECT 1").error(), kConnectionClosed));
  EXPECT_TRUE(rw.Exec("SELECT 1")) << "the cached connection is untouched";
}

TEST_F(DatabaseTest, ReadOnlyOpenCreatesNothing) {
  const std::string path = (dir_ / "missing/sessions.db").string();
  Result<Database> ro = OpenReadOnlyStandalone(path);
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().message().starts_with("initialize read-only sqlite connection: "))
      << ro.error().message();
  // Not even the parent directory may appear, unlike a normal open, which creates missing
  // directories.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(DatabaseTest, AJournalModeOtherThanWALIsRefused) {
  // This VFS has no shared memory, so SQLite keeps its rollback journal.
  testhooks::SetVfs("unix-dotfile");
  const std::string path = (dir_ / "dotfile.db").string();
  Result<Database> db = Open(path);
  // Put back before the first ASSERT, so a failure here cannot leave other tests on this VFS.
  testhooks::SetVfs("");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "sqlite journal mode is \"delete\", want WAL");
  EXPECT_FALSE(IsCached(path));
  // The refused connection was never cached, so the same path can be opened again with the usual
  // VFS and reach WAL.
  EXPECT_TRUE(Open(path)) << "a later open starts over";
}

}  // namespace
}  // namespace quarn::db
