/*
 * Checks the busy retry loops, the classification of SQLite errors and the begin-wait figures.
 * Most retry tests pass in a callback that fails with a made-up error, then compare the number of
 * calls and the time taken with the configured pauses. The last test meets a real writer lock held
 * by a child process. The counters are shared by the whole process, so tests either compare
 * readings before and after or reset the begin waits first.
 */
#include "internal/db/busy.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/db/cache.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/db/test_helpers.hpp"
#include "internal/db/timings.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::db {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Error Busy() { return SQLiteError(kSQLiteBusy, "database is locked"); }

// Runs on the timings in force without an override, so the expected pauses are 200 ms and then 400
// ms.
TEST(BusyRetry, BusyTwiceThenSuccessPausesTheSpecifiedTimes) {
  const BusyRetryTotals busy_before = BusyRetryStats();
  const BeginWaitTotals begins_before = BeginWaitStats();
  int attempts = 0;
  std::vector<Clock::time_point> times;
  Status result = retryBusy(Context::Background(), [&]() -> Status {
    times.push_back(Clock::now());
    // Calls one and two fail as busy and the third succeeds, which leaves two pauses between three
    // attempts.
    return ++attempts <= 2 ? Fail(Busy()) : Ok();
  });
  ASSERT_TRUE(result);
  ASSERT_EQ(attempts, 3);
  EXPECT_GE(times[1] - times[0], milliseconds(200));
  EXPECT_GE(times[2] - times[1], milliseconds(400));
  // The pauses alone take 600 ms; the rest of the 2 s is slack for a slow scheduler.
  EXPECT_LT(times[2] - times[0], milliseconds(2000));
  EXPECT_EQ(BusyRetryStats().hits - busy_before.hits, 2);
  // Exact equality holds because the counter adds the planned pauses, 200 + 400 ms, not the time
  // really slept.
  EXPECT_EQ(BusyRetryStats().wait - busy_before.wait, milliseconds(600));
  // Successful attempts are measured too, so the count grows by 3 while the hits grow by 2.
  EXPECT_EQ(BeginWaitStats().count - begins_before.count, 3);
}

TEST(BusyRetry, OtherErrorsAreNotRetried) {
  // 2067 is an extended code whose low byte is 19, the primary constraint code.
  for (int code : {kSQLiteIOErr, kSQLiteConstraint, 2067 /* SQLITE_CONSTRAINT_UNIQUE */}) {
    int attempts = 0;
    Status result = retryBusy(Context::Background(), [&]() -> Status {
      ++attempts;
      return Fail(SQLiteError(code, "nope"));
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "nope");
    EXPECT_EQ(attempts, 1);
  }
}

// Both ways a context can end must stop the first pause, and each must surface as its own error
// instead of the busy one.
TEST(BusyRetry, TheContextEndsAPause) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case c : {Case{"cancel", false}, Case{"deadline", true}}) {
    auto [ctx, cancel] = c.deadline ? Context::WithTimeout(Context::Background(), milliseconds(50))
                                    : Context::WithCancel(Context::Background());
    // Declared after cancel, so it is destroyed and joined first; the thread's reference to cancel
    // stays valid even when an assertion returns early.
    std::jthread canceller;
    if (!c.deadline) {
      canceller = std::jthread([&cancel] {
        std::this_thread::sleep_for(milliseconds(50));
        cancel();
      });
    }
    const auto started = Clock::now();
    Status result = retryBusy(ctx, [] { return Status(Fail(Busy())); });
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(IsError(result.error(), c.deadline ? kDeadlineExceeded : kCanceled))
        << c.name << ": " << result.error().message();
    // The context ends at about 50 ms. A bound below the 200 ms first pause would catch a wait
    // that slept to its end.
    EXPECT_LT(Clock::now() - started, milliseconds(190)) << c.name << ": ends within the pause";
  }
}

TEST(BusyRetry, GivesUpAtTheLimitWithTheBusyError) {
  ScopedTimingsForTest timings({.begin_retry_limit = milliseconds(100),
                                .begin_first_pause = milliseconds(10),
                                .begin_max_pause = milliseconds(20)});
  int attempts = 0;
  const auto started = Clock::now();
  Status result = retryBusy(Context::Background(), [&] {
    ++attempts;
    return Status(Fail(Busy()));
  });
  const auto took = Clock::now() - started;
  ASSERT_FALSE(result);
  // The caller gets the last busy error itself, not a separate timeout error.
  EXPECT_EQ(result.error().message(), "database is locked");
  // A slow scheduler stretches the pauses, so fewer attempts may fit; what holds is that the
  // loop gives up only once the next pause (at most 20 ms) would pass the limit, and that
  // pauses of at least 10, 20, 20, 20, 20 ms leave room for no more than six attempts.
  EXPECT_GE(took, milliseconds(80));
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 6);
}

TEST(BusyRetry, ShortBusyWaitRetriesOnlyBusyErrors) {
  ScopedTimingsForTest timings({.short_wait_step = milliseconds(5)});
  int attempts = 0;
  const auto started = Clock::now();
  Status busy = attemptWhileBusy(milliseconds(100), [&] {
    ++attempts;
    return Status(Fail(Busy()));
  });
  ASSERT_FALSE(busy);
  EXPECT_TRUE(isSQLiteBusy(busy.error()));
  // It stops only when one more step of 5 ms would pass the limit, after no more than one
  // attempt per step; a loaded machine makes the steps longer, never more.
  EXPECT_GE(Clock::now() - started, milliseconds(95));
  // Sleeps may start at 0, 5, ... 90 ms at the latest, which makes 19 sleeps and 20 attempts; the
  // bound leaves one to spare.
  EXPECT_LE(attempts, 21);

  // A read-only failure cannot clear by waiting, so the same limit must yield a single attempt.
  attempts = 0;
  Status other = attemptWhileBusy(milliseconds(100), [&] {
    ++attempts;
    return Status(Fail(SQLiteError(kSQLiteReadOnly, "attempt to write a readonly database")));
  });
  ASSERT_FALSE(other);
  EXPECT_EQ(attempts, 1);
}

// Extended codes carry the primary code in their low byte: 517 is 2 * 256 + 5, busy, and 1032 is 4
// * 256 + 8, read-only. Code 6, a locked table, counts as busy as well. The joined case holds a
// read-only error ahead of a busy one and must count as read-only alone, so it would not be
// retried.
TEST(SQLiteErrors, ClassificationLooksThroughWrappingAtThePrimaryCode) {
  struct Case {
    Error err;
    bool busy;
    bool read_only;
  };
  const Case cases[] = {
      {SQLiteError(5, "database is locked"), true, false},
      {SQLiteError(6, "database table is locked"), true, false},
      {SQLiteError(517, "SQLITE_BUSY_SNAPSHOT"), true, false},
      {SQLiteError(1032, "SQLITE_READONLY_DBMOVED"), false, true},
      {SQLiteError(8, "attempt to write a readonly database"), false, true},
      {Wrap(Wrap(SQLiteError(5, "locked"), "begin"), "apply"), true, false},
      {Error::Join({Error("plain"), SQLiteError(8, "ro"), SQLiteError(5, "busy")}), false, true},
      {Error(kCanceled), false, false},
      {SQLiteError(10, "disk I/O error"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSQLiteBusy(c.err), c.busy) << c.err.message();
    EXPECT_EQ(isSQLiteReadOnly(c.err), c.read_only) << c.err.message();
  }
}

// Results are bucket bounds, not the waits themselves: 3 ms reports 5 ms. With 99 waits of 1 ms
// and one of 20 s, rank 99 still falls in the 1 ms bucket. With 98 and two, the running count
// stops at 98 there, so p99 moves to the overflow bucket and reports the longest wait, 20 s.
TEST(BeginWaits, QuantilesAreBucketBounds) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::nanoseconds, int>> waits;  // duration, times
    std::chrono::nanoseconds p50, p99;
  };
  const Case cases[] = {
      {"nothing measured", {}, {}, {}},
      {"one of 3 ms", {{milliseconds(3), 1}}, milliseconds(5), milliseconds(5)},
      {"tiny waits", {{microseconds(200), 3}}, microseconds(250), microseconds(250)},
      {"one slow in a hundred",
       {{milliseconds(1), 99}, {seconds(20), 1}},
       milliseconds(1),
       milliseconds(1)},
      {"two slow in a hundred",
       {{milliseconds(1), 98}, {seconds(20), 2}},
       milliseconds(1),
       seconds(20)},
      {"exact bound", {{milliseconds(10), 1}}, milliseconds(10), milliseconds(10)},
  };
  for (const Case& c : cases) {
    // Clears what earlier cases and tests recorded; the first case needs an empty histogram to get
    // zeros.
    detail::ResetBeginWaitsForTest();
    for (const auto& [d, times] : c.waits) {
      for (int i = 0; i < times; ++i) detail::RecordBeginWait(d);
    }
    const BeginWaitQuantileValues q = BeginWaitQuantiles();
    EXPECT_EQ(q.p50, c.p50) << c.name;
    EXPECT_EQ(q.p99, c.p99) << c.name;
  }
  detail::ResetBeginWaitsForTest();
  // The longer wait comes first, so a maximum that merely kept the latest value would show 3 ms
  // and fail.
  detail::RecordBeginWait(milliseconds(7));
  detail::RecordBeginWait(milliseconds(3));
  EXPECT_EQ(BeginWaitStats().count, 2);
  EXPECT_EQ(BeginWaitStats().total, milliseconds(10));
  EXPECT_EQ(BeginWaitStats().max, milliseconds(7));
}

TEST(BusyRetry, BeginWaitsForAnotherProcessesWriterLock) {
  // Short pauses let the begin meet the lock repeatedly well inside the 5 s allowed below.
  ScopedTimingsForTest timings({.busy_timeout = milliseconds(20),
                                .begin_first_pause = milliseconds(10),
                                .begin_max_pause = milliseconds(20)});
  testsupport::TempDir dir;
  const std::string path = (dir / "shared.db").string();
  {
    // Creates the file and its table before the child takes the lock. The cache keeps the
    // connection after this handle goes out of scope.
    Result<Database> db = Open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  }
  auto child = testsupport::SelfChild::Start(kHoldWriterLockRole, {path});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitForLine("locked")) << (*child)->Output();

  // Returns the connection cached above, so no integrity check or WAL switch runs against the
  // child's lock.
  Result<Database> db = Open(path);
  ASSERT_TRUE(db);
  const std::int64_t hits_before = BusyRetryStats().hits;
  std::optional<Status> written;
  // The write runs on its own thread because it blocks until the child lets go, which this thread
  // has to arrange.
  std::jthread writer([&] {
    written = db->RunInTx(Context::Background(), {}, [](const Context&, Tx& tx) -> Status {
      QUARN_TRY(tx.Exec("INSERT INTO t VALUES (1)"));
      return Ok();
    });
  });
  // Let the other process go once the begin has met its lock at least twice.
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  // The time limit keeps the test from hanging when the write ends early or never meets the lock.
  while (BusyRetryStats().hits - hits_before < 2 && Clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // An expectation rather than an assertion, so a failure still goes on to release the child and
  // join the writer.
  EXPECT_GE(BusyRetryStats().hits - hits_before, 2);
  (*child)->CloseStdin();
  // The join must come before written is read, since the other thread assigns it without a lock.
  writer.join();
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written) << written->error().message();
  // One row, however many begins failed before the insert could run.
  EXPECT_EQ(*db->QueryInt("SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(*(*child)->Wait(), 0);
  // Closes the cached connection before the temporary directory goes out of scope.
  ASSERT_TRUE(CloseAll());
}

}  // namespace
}  // namespace quarn::db
