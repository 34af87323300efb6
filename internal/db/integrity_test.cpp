/*
 * Checks what opening a SQLite file through the cache does when the file is damaged, its schema
 * step fails or its last integrity check is out of date. Helpers build the damaged files over
 * connections of their own, so the cache meets the damage at Open. The check query, the clock and
 * the recovery notifier are process-wide hooks, and repairs and recoveries wait in lists that a
 * Take call empties, so the fixture clears them around each test. Tests that need a rival or a
 * killed writer start a child process and wait for the line it prints before they go on.
 */
#include "internal/db/integrity.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/db/cache.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/db/test_helpers.hpp"
#include "internal/db/timings.hpp"
#include "internal/util/log.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::db {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::TempDir;

// The index ti holds two entries more than its table has rows, every row still indexed: what
// an interrupted write can leave behind.
void MakeStaleIndexFile(const std::string& path) {
  {
    // ti is built over five rows of t, then the catalog is edited to say it belongs to u. Its tree
    // of entries is not touched by that, only the text that tells SQLite which table to keep it in
    // step with.
    SQLite::Database f(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    f.exec(
        "CREATE TABLE u(a); CREATE TABLE t(a); INSERT INTO t VALUES (1),(2),(3),(4),(5);"
        "CREATE INDEX ti ON t(a);");
    f.exec("PRAGMA writable_schema = ON");
    f.exec(
        "UPDATE sqlite_master SET tbl_name = 'u', sql = 'CREATE INDEX ti ON u(a)' "
        "WHERE name = 'ti'");
  }
  {
    // The edit is read by a new connection, since the first one still has the old schema in memory
    // and would go on updating ti with t.
    SQLite::Database f(path, SQLite::OPEN_READWRITE);
    // Rows 4 and 5 go while t appears to have no index, so ti keeps five entries for three rows.
    f.exec("DELETE FROM t WHERE rowid > 3");
    f.exec("PRAGMA writable_schema = ON");
    // Gives ti back to t, so that the next connection sees an index with two entries too many.
    f.exec(
        "UPDATE sqlite_master SET tbl_name = 't', sql = 'CREATE INDEX ti ON t(a)' "
        "WHERE name = 'ti'");
  }
}

// Two indexes swapped between their tables: rows are missing from an index, which a rebuild
// from the rows would hide rather than explain.
void MakeMissingRowsFile(const std::string& path) {
  // The tables differ in size on purpose: after the swap ui leads to a tree of three entries while
  // u has five rows, so row 4 is the first that its index lacks.
  SQLite::Database f(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  f.exec(
      "CREATE TABLE t(a); CREATE INDEX ti ON t(a); CREATE TABLE u(b); CREATE INDEX ui ON u(b);"
      "INSERT INTO t VALUES (1),(2),(3); INSERT INTO u VALUES (1),(2),(3),(4),(5);");
  const int ti = f.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'ti'").getInt();
  const int ui = f.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'ui'").getInt();
  f.exec("PRAGMA writable_schema = ON");
  // One statement sets both pages from values read beforehand, so neither assignment can see the
  // other's result: with ti on page 3 and ui on page 5, ti gets 5 and ui gets 3.
  f.exec("UPDATE sqlite_master SET rootpage = CASE name WHEN 'ti' THEN " + std::to_string(ui) +
         " ELSE " + std::to_string(ti) + " END WHERE name IN ('ti', 'ui')");
}


// A second process that opens the file named by its first argument through the cache, adds a
// row to its table u, says "written" and waits, never closing it, to be killed or released.
inline constexpr const char* kWriteAndWaitRole = "write-and-wait";
// The role is registered by the initialiser of a namespace-scope variable, so no test body has to
// run first.
const bool kWriteAndWaitRegistered =
    testsupport::RegisterChildRole(kWriteAndWaitRole, [](const std::vector<std::string>& args) {
      Result<Database> db = Open(args.at(0));
      // Failure returns before "written" is said, so the parent's wait for that line cannot
      // succeed on a row that was not stored.
      if (!db || !db->Exec("INSERT INTO u VALUES (9)")) return 1;
      testsupport::ChildSay("written");
      // The process stays here with its connection open. A kill at this point skips CloseAll
      // below, while the end of stdin lets it run, and that difference is what the killed and
      // clean cases compare.
      testsupport::ChildWaitForStdinEnd();
      return CloseAll() ? 0 : 1;
    });

// A report that fails every open that runs the check: what tells a test the check ran.
constexpr const char* kFailingCheck = "SELECT 'row 1 missing from index probe'";

// Opens `path` through the cache with every open's check reporting a fault: true when the
// open ran the check (and so failed), false when it skipped it.
bool OpenChecks(const std::string& path) {
  // The probe query is in force for this one open only: the hook is set again before either
  // return, so a later open in the same test does not fail on it.
  testhooks::SetIntegrityCheckPragma(kFailingCheck);
  Result<Database> db = Open(path);
  testhooks::SetIntegrityCheckPragma("");
  // A failed open is read as the check having run, which holds as long as the file would otherwise
  // open.
  if (!db) return true;
  // An open that skipped the check leaves the file in the cache, so it is closed here to let the
  // next Open start from the file again.
  EXPECT_TRUE(Close(path));
  return false;
}

// Edits the file's own record with a connection of its own, the cache having closed it.
void EditRecord(const std::string& path, const std::string& sql) {
  SQLite::Database f(path, SQLite::OPEN_READWRITE);
  f.exec(sql);
}

// Hooks and pending lists outlive a single test, so SetUp drops repairs and recoveries left by an
// earlier one and TearDown resets the hooks. Without this, a count such as "one repair" would
// depend on which tests ran before.
class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)TakeIndexRepairs();
    (void)TakeMigrationRecoveries();
  }
  void TearDown() override {
    testhooks::SetIntegrityCheckPragma("");
    testhooks::SetClock({});
    SetMigrationRecoveryNotifier({});
    // Databases are closed here because dir_ is destroyed with the fixture, after TearDown.
    ASSERT_TRUE(CloseAll());
  }
  TempDir dir_;
};

TEST(StaleIndexReport, RecognisesOnlyAWrongEntryCount) {
  struct Case {
    const char* line;
    bool stale;
  };
  // The second case shows that letter case is ignored, and the third that the phrase may follow a
  // heading line. A missing row also concerns an index but must not count as stale, since a
  // rebuild would hide it.
  const Case cases[] = {
      {"wrong # of entries in index ti", true},
      {"WRONG # OF ENTRIES IN INDEX idx_sessions_cwd", true},
      {"*** in database main ***\nwrong # of entries in index x", true},
      {"row 4 missing from index ui", false},
      {"Page 5 is never used", false},
      {"ok", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::IsStaleIndexReport(c.line), c.stale) << c.line;
}

TEST_F(IntegrityTest, AStaleIndexIsRebuiltAndRecorded) {
  // The full check is asked for because the quick one does not count index entries and would pass
  // this file.
  testhooks::SetIntegrityCheckPragma("PRAGMA integrity_check");
  const std::string path = (dir_ / "stale.db").string();
  MakeStaleIndexFile(path);
  log::CaptureForTest logs;
  Result<Database> db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  // Asked again on the handle that Open returned, which shows that the index was mended and not
  // just reported.
  EXPECT_EQ(*db->QueryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(*db->QueryInt("PRAGMA mmap_size"), 0)
      << "both checks read through a mapping that must not outlive them";

  // The repair is both kept for a caller to take and written to the log; the two are tested
  // separately.
  std::vector<IndexRepair> repairs = TakeIndexRepairs();
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].Path, path);
  EXPECT_EQ(repairs[0].Cause, "wrong # of entries in index ti");
  EXPECT_EQ(repairs[0].Describe(),
            "rebuilt stale SQLite indexes in " + path +
                " after an integrity check reported \"wrong # of entries in index ti\"");
  EXPECT_NE(logs.Text().find("[db] rebuilt stale SQLite indexes in " + path), std::string::npos)
      << logs.Text();
  EXPECT_TRUE(TakeIndexRepairs().empty()) << "a take empties the list";
}

TEST_F(IntegrityTest, OtherFindingsFailTheOpenAndChangeNothing) {
  testhooks::SetIntegrityCheckPragma("PRAGMA integrity_check");
  const std::string path = (dir_ / "missing.db").string();
  MakeMissingRowsFile(path);
  // Taken after the damage is made and before the open, so an equal size later, with no log file
  // beside it, speaks for a file left as it was.
  const auto size_before = fs::file_size(path);
  Result<Database> db = Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "sqlite integrity check failed: row 4 missing from index ui");
  EXPECT_FALSE(IsCached(path));
  EXPECT_TRUE(TakeIndexRepairs().empty());
  EXPECT_EQ(fs::file_size(path), size_before);
  EXPECT_FALSE(fs::exists(path + "-wal")) << "the open stopped before WAL";
}

TEST_F(IntegrityTest, ARepairBlockedByAnotherProcessNamesTheWaitAndThePath) {
  // The wait for the writer lock is cut to 200ms, in steps of 10ms, to keep the test short. The
  // expected message quotes that same 200ms, so the two must change together.
  ScopedTimingsForTest timings({.busy_timeout = milliseconds(20),
                                .short_wait_step = milliseconds(10),
                                .repair_lock_wait = milliseconds(200)});
  testhooks::SetIntegrityCheckPragma("PRAGMA integrity_check");
  const std::string path = (dir_ / "locked.db").string();
  MakeStaleIndexFile(path);
  auto child = testsupport::SelfChild::Start(kHoldWriterLockRole, {path});
  ASSERT_TRUE(child);
  // The lock must be held before Open starts; otherwise the repair could get in first and succeed.
  ASSERT_TRUE((*child)->WaitForLine("locked")) << (*child)->Output();

  // Finding the stale index needs only reads, which the child's lock permits, but the rebuild must
  // write, so the open fails at that point.
  Result<Database> db = Open(path);
  (*child)->CloseStdin();
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with(
      "sqlite reported a stale index (wrong # of entries in index ti) but the writer lock was "
      "unavailable for 200ms, so it was not repaired: another process still holds the SQLite "
      "writer lock on " +
      path + "; stop it and retry: database is locked"))
      << db.error().message();
  // The added explanation must not hide the SQLite code underneath, by which callers tell a busy
  // file from a broken one.
  EXPECT_TRUE(isSQLiteBusy(db.error()));
  EXPECT_EQ(*(*child)->Wait(), 0);
}

// A schema step that fails once per fresh file, marked as the caller chooses.
SchemaStep FailingStep(int* calls, int fail_times, std::function<Error()> make_error) {
  // The step captures by copy, but calls is a pointer, so however often the step is copied the
  // count lands in the caller's variable.
  return [=](Database& db) -> Status {
    ++*calls;
    // With fail_times 1 the old file fails and the fresh one passes; with 2 the fresh one fails as
    // well.
    if (*calls <= fail_times) return Fail(make_error());
    QUARN_TRY(db.Exec("CREATE TABLE IF NOT EXISTS fresh (x)"));
    return Ok();
  };
}

// The row 'kept' is the marker by which tests recognise the old data, whether it ends up in a
// backup or stays in place.
void WriteOldData(const std::string& path) {
  SQLite::Database f(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  f.exec("CREATE TABLE old (x); INSERT INTO old VALUES ('kept');");
}

TEST_F(IntegrityTest, AMarkedSchemaFailureMovesTheFileAsideAndStartsAfresh) {
  testhooks::SetClock([] { return Time::FromUnix(1741944605); });      // 2025-03-14T09:30:05Z
  const std::string path = (dir_ / "it's here/sessions.db").string();  // a quote in the path
  fs::create_directories(dir_ / "it's here");
  WriteOldData(path);
  std::vector<MigrationRecovery> notified;
  SetMigrationRecoveryNotifier([&](const MigrationRecovery& r) { notified.push_back(r); });
  int calls = 0;
  Result<Database> db =
      Open(path, FailingStep(&calls, 1, [] {
             // SchemaIncompatible is the mark that permits moving the file aside; the same kind of
             // failure without it leaves the file where it is.
             return SchemaIncompatible(
                 Error("database schema is incompatible: table x is missing columns y"));
           }));
  ASSERT_TRUE(db) << db.error().message();
  // One call on the old file and one on the fresh one, which gets the same schema step.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(IsCached(path));
  // The handle returned belongs to the fresh file, so the old table is not in its catalog.
  EXPECT_EQ(*db->QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'old'"), 0);

  // The stamp is the hooked clock in UTC, so 1741944605 gives 20250314T093005Z. Without the fixed
  // clock the name could not be predicted.
  const std::string backup = path + ".migration-failed-20250314T093005Z.bak";
  ASSERT_TRUE(fs::exists(backup));
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the backup holds user data, so
  // only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The backup has to be a database that opens by itself with its rows, not merely a file of the
    // right name.
    SQLite::Database saved(backup, SQLite::OPEN_READONLY);
    EXPECT_EQ(saved.execAndGet("SELECT x FROM old").getString(), "kept");
  }

  std::vector<MigrationRecovery> recoveries = TakeMigrationRecoveries();
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_FALSE(recoveries[0].Peer);
  EXPECT_EQ(recoveries[0].Path, path);
  EXPECT_EQ(recoveries[0].BackupPath, backup);
  EXPECT_EQ(recoveries[0].Describe(),
            "database migration failed for " + path +
                " (apply database migration: database schema is incompatible: table x is missing "
                "columns y); backed up the previous database to " +
                backup + " and started a new empty database");
  // The notifier is told of the same recovery that the list holds, and once only.
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].BackupPath, backup);
}

TEST_F(IntegrityTest, ATakenBackupNameGetsACounter) {
  testhooks::SetClock([] { return Time::FromUnix(1741944605); });
  const std::string path = (dir_ / "sessions.db").string();
  WriteOldData(path);
  // With the clock fixed the first choice of name is certain to be this one. Its text is read back
  // at the end to show that it was not overwritten.
  dir_.Write("sessions.db.migration-failed-20250314T093005Z.bak", "taken");
  int calls = 0;
  ASSERT_TRUE(Open(path, FailingStep(&calls, 1, [] { return SchemaIncompatible(Error("bad")); })));
  // The counter goes between the stamp and the .bak ending, starting at 1.
  EXPECT_TRUE(fs::exists(path + ".migration-failed-20250314T093005Z-1.bak"));
  EXPECT_EQ(dir_.Read("sessions.db.migration-failed-20250314T093005Z.bak"), "taken");
}

TEST_F(IntegrityTest, NoFreeBackupNameLeavesTheFileInPlace) {
  const std::string path = (dir_ / "sessions.db").string();
  const std::string stamp = "20250314T093005Z";
  dir_.Write("sessions.db.migration-failed-" + stamp + ".bak", "");
  // Together with the name without a counter this takes 1001 names, every one that is tried before
  // giving up.
  for (int n = 1; n <= 1000; ++n) {
    dir_.Write("sessions.db.migration-failed-" + stamp + "-" + std::to_string(n) + ".bak", "");
  }
  // Asked directly first, while the database file does not exist yet, so the answer rests on the
  // taken names alone.
  Result<std::string> chosen = backupPathFor(path, stamp);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(), "no free backup path for " + path);

  testhooks::SetClock([] { return Time::FromUnix(1741944605); });
  WriteOldData(path);
  int calls = 0;
  Result<Database> db =
      Open(path, FailingStep(&calls, 1, [] { return SchemaIncompatible(Error("bad")); }));
  ASSERT_FALSE(db);
  // Both errors are kept, one to a line: the migration failure that began it, then the reason the
  // rebuild could not go on.
  EXPECT_EQ(db.error().message(),
            "apply database migration: bad\nrebuild database after migration failure: no free "
            "backup path for " +
                path);
  // The name is chosen before the file is moved, so running out of names costs no data.
  SQLite::Database still(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(still.execAndGet("SELECT x FROM old").getString(), "kept");
}

TEST_F(IntegrityTest, ASecondFailureOnTheFreshFileIsReportedOnTwoLines) {
  testhooks::SetClock([] { return Time::FromUnix(1741944605); });
  const std::string path = (dir_ / "sessions.db").string();
  WriteOldData(path);
  int calls = 0;
  // Two failures are allowed for: the old file's, which leads to the rebuild, and the fresh
  // file's, which must end it. A further rebuild would move away an empty database and could go on
  // without end.
  Result<Database> db =
      Open(path, FailingStep(&calls, 2, [] { return SchemaIncompatible(Error("bad")); }));
  ASSERT_FALSE(db);
  const std::string backup = path + ".migration-failed-20250314T093005Z.bak";
  // The second line names the backup, since at this point that is where the old data is.
  EXPECT_EQ(db.error().message(), "apply database migration: bad\nopen database rebuilt from " +
                                      backup + ": apply database migration: bad");
  EXPECT_EQ(calls, 2) << "no second rebuild";
  EXPECT_TRUE(fs::exists(backup));
  // A recovery counts only once the fresh database has opened, so nothing is listed here although
  // the file was moved.
  EXPECT_TRUE(TakeMigrationRecoveries().empty());
  EXPECT_FALSE(IsCached(path));
}

TEST_F(IntegrityTest, UnmarkedAndTransientFailuresLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::function<Error()> make;
    std::string want;
  };
  // Apart from the first, each case carries the incompatibility mark and is still refused: a cause
  // that says the disk, the permissions or a cancellation is to blame outweighs the mark. Moving
  // the file aside for one of these would discard good data over a passing fault.
  const Case cases[] = {
      {"unmarked", [] { return Error("plain failure"); },
       "apply database migration: plain failure"},
      {"disk-io",
       [] {
         // An extended SQLite code keeps the primary code in its low byte and detail above it, so
         // IOErr 10 with 3 << 8 is 778. The cause must be recognised with those extra bits set,
         // and through the wrapping error too.
         return SchemaIncompatible(Wrap(SQLiteError(kSQLiteIOErr | (3 << 8), "disk I/O error"),
                                        "apply schema migrations"));
       },
       "apply database migration: apply schema migrations: disk I/O error (SQLite reported an "
       "error that is not a schema incompatibility; the database was left untouched)"},
      {"full-disk",
       [] { return SchemaIncompatible(SQLiteError(kSQLiteFull, "database or disk is full")); },
       "apply database migration: database or disk is full (SQLite reported an error that is not "
       "a schema incompatibility; the database was left untouched)"},
      {"interrupt", [] { return SchemaIncompatible(SQLiteError(kSQLiteInterrupt, "interrupted")); },
       "apply database migration: interrupted (SQLite reported an error that is not a schema "
       "incompatibility; the database was left untouched)"},
      {"read-only",
       [] {
         return SchemaIncompatible(
             SQLiteError(kSQLiteReadOnly, "attempt to write a readonly database"));
       },
       "apply database migration: attempt to write a readonly database (the database file is "
       "read-only; the database was left untouched)"},
      {"cancelled", [] { return SchemaIncompatible(Error(kCanceled)); },
       "apply database migration: context canceled (the migration was cancelled; the database "
       "was left untouched)"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / (std::string(c.name) + ".db")).string();
    WriteOldData(path);
    int calls = 0;
    Result<Database> db = Open(path, FailingStep(&calls, 1, c.make));
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().message(), c.want) << c.name;
    // A single call shows that the step was not tried again on a fresh file.
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_FALSE(IsCached(path));
    // Looks through the whole directory, so a backup left by an earlier case would be found as
    // well.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(entry.path().string().find(".migration-failed-"), std::string::npos) << c.name;
    }
    SQLite::Database still(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(still.execAndGet("SELECT x FROM old").getString(), "kept") << c.name;
  }
  EXPECT_TRUE(TakeMigrationRecoveries().empty());
}

TEST_F(IntegrityTest, ABusyBeginInTheSchemaStepLeavesTheFileAlone) {
  // Begin is retried with pauses of 20ms growing to at most 40ms, and given up after about 150ms,
  // so the test does not wait for the normal limits.
  ScopedTimingsForTest timings({.busy_timeout = milliseconds(20),
                                .begin_retry_limit = milliseconds(150),
                                .begin_first_pause = milliseconds(20),
                                .begin_max_pause = milliseconds(40)});
  const std::string path = (dir_ / "busy.db").string();
  WriteOldData(path);
  {
    // The file is in WAL mode before the other process takes its lock.
    SQLite::Database f(path, SQLite::OPEN_READWRITE);
    // The mode is stored in the file. Changing it needs a lock that the child will hold, so an
    // open that still had to switch could fail before it reached the schema step under test.
    f.exec("PRAGMA journal_mode = WAL");
  }
  auto child = testsupport::SelfChild::Start(kHoldWriterLockRole, {path});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitForLine("locked")) << (*child)->Output();
  Result<Database> db = Open(path, [](Database& d) -> Status {
    Result<Tx> tx = d.BeginTx(Context::Background());
    // The step marks even a busy error as incompatible, as a careless step might; the expected
    // message shows that the lock is recognised beneath the mark.
    if (!tx) return Fail(SchemaIncompatible(Wrap(tx.error(), "apply schema migrations")));
    return tx->Commit();
  });
  (*child)->CloseStdin();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            "apply database migration: apply schema migrations: database is locked (another "
            "process holds the SQLite writer lock; the database was left untouched)");
  EXPECT_EQ(*(*child)->Wait(), 0);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(".migration-failed-"), std::string::npos);
  }
}


// A file that its last user closed cleanly is checked at most once a day; anything that
// says otherwise (no record, a failure, a fault since, a clock set back) brings the check
// back, and every process reads the same record.
TEST_F(IntegrityTest, AGoodCheckHoldsForADayAfterCleanCloses) {
  const Time start = Time::FromUnix(1741944605);
  struct Case {
    const char* name;
    std::string edit;  // SQL run on the file before the second open, if any
    std::chrono::hours later;
    bool checks;
  };
  // Hours count from the good check at start. At 23 the record still holds and at exactly 24 it no
  // longer does, so the limit itself is already too old. A record from the future, as after a
  // clock set back by an hour, is not relied on either.
  const Case cases[] = {
      {"same day", "", std::chrono::hours(23), false},
      {"a day on", "", std::chrono::hours(24), true},
      {"clock set back", "", std::chrono::hours(-1), true},
      {"fault since", "UPDATE integrity_checks SET needs_check = 1", std::chrono::hours(1), true},
      {"failed last time", "UPDATE integrity_checks SET result = 'sqlite integrity check failed'",
       std::chrono::hours(1), true},
      {"no record", "DROP TABLE integrity_checks", std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / (std::string(c.name) + ".db")).string();
    testhooks::SetClock([&] { return start; });
    {
      // This first open creates the file. The one after it still runs the check, so creating a
      // file does not by itself leave a good record.
      Result<Database> db = Open(path);
      ASSERT_TRUE(db) << c.name << ": " << db.error().message();
      ASSERT_TRUE(db->Exec("CREATE TABLE u (x)"));
    }
    ASSERT_TRUE(Close(path));
    ASSERT_TRUE(OpenChecks(path)) << c.name << ": a file without a record is checked";
    {
      // The probe's failure is not a good record, so this open checks again, now without the
      // probe, and writes the "ok" that the rest of the case depends on.
      Result<Database> db = Open(path);
      ASSERT_TRUE(db) << c.name << ": " << db.error().message();
      // A write after the check puts something in the log, so the close that follows has real work
      // to do before it counts as clean.
      ASSERT_TRUE(db->Exec("INSERT INTO u VALUES (1)"));
      Result<std::optional<IntegrityCheckRecord>> last = LastIntegrityCheck(*db);
      ASSERT_TRUE(last && *last) << c.name;
      EXPECT_EQ((*last)->Result, "ok");
      EXPECT_EQ((*last)->At, start);
      EXPECT_FALSE((*last)->NeedsCheck);
    }
    ASSERT_TRUE(Close(path));
    EXPECT_EQ(fs::file_size(path + "-wal"), 0u) << c.name << ": a clean close empties the log";
    // Edited while the cache has the file closed, so the next open can learn of the change only
    // from the file.
    if (!c.edit.empty()) EditRecord(path, c.edit);
    testhooks::SetClock([&] { return start + c.later; });
    EXPECT_EQ(OpenChecks(path), c.checks) << c.name;
  }
}

// A writer killed with frames in its log makes the next open check, and so repair, a stale
// index that the record of this morning's good check would otherwise hide.
TEST_F(IntegrityTest, AKilledWriterMakesTheNextOpenCheckAndRepair) {
  struct Case {
    const char* name;
    bool killed;
    bool repaired;
  };
  const Case cases[] = {{"killed", true, true}, {"clean exit", false, false}};
  for (const Case& c : cases) {
    const std::string path = (dir_ / (std::string(c.name) + ".db")).string();
    MakeStaleIndexFile(path);
    {
      SQLite::Database f(path, SQLite::OPEN_READWRITE);
      f.exec("PRAGMA journal_mode = WAL");
    }
    // Recorded as checked and good: the quick check of this SQLite counts no index entries.
    ASSERT_TRUE(Open(path)) << c.name;
    ASSERT_TRUE(Close(path));
    auto child = testsupport::SelfChild::Start(kWriteAndWaitRole, {path});
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->WaitForLine("written")) << (*child)->Output();
    if (c.killed) {
      child->reset();  // SIGKILL
    } else {
      (*child)->CloseStdin();
      EXPECT_EQ(*(*child)->Wait(), 0) << (*child)->Output();
    }
    // The full check is switched on only after the good record was made. From here an open that
    // checks will find the stale index, and one that trusts the record will not.
    testhooks::SetIntegrityCheckPragma("PRAGMA integrity_check");
    Result<Database> db = Open(path);
    ASSERT_TRUE(db) << c.name << ": " << db.error().message();
    // The child's row was committed before it said "written", so it must be there after a kill as
    // well as after a clean exit.
    EXPECT_EQ(*db->QueryInt("SELECT COUNT(*) FROM u WHERE a = 9"), 1) << c.name;
    EXPECT_EQ(TakeIndexRepairs().size(), c.repaired ? 1u : 0u) << c.name;
    // In the clean case the index is still stale and the check run here says so, which proves that
    // the open skipped its own check and did not merely keep quiet about a repair.
    EXPECT_EQ(*db->QueryText("PRAGMA integrity_check") == "ok", c.repaired) << c.name;
    testhooks::SetIntegrityCheckPragma("");
    ASSERT_TRUE(Close(path));
  }
}

// A check on request runs whatever the record says, repairs as an open does, tells the check
// before it, and records its own outcome for every later open.
TEST_F(IntegrityTest, ACheckOnRequestRunsAtOnceAndIsRecorded) {
  const std::string path = (dir_ / "asked.db").string();
  MakeStaleIndexFile(path);
  testhooks::SetClock([] { return Time::FromUnix(1741944605); });
  ASSERT_TRUE(Open(path)) << "checked by the quick check, which counts no index entries";
  ASSERT_TRUE(Close(path));

  // One minute on is well within the day, so an ordinary open would skip the check; the request
  // must run it regardless.
  testhooks::SetClock([] { return Time::FromUnix(1741944605 + 60); });
  testhooks::SetIntegrityCheckPragma("PRAGMA integrity_check");
  Result<IntegrityCheckReport> asked = CheckDatabaseNow(path);
  ASSERT_TRUE(asked) << asked.error().message();
  // Previous is the record as it stood before this check replaced it, hence the earlier time.
  ASSERT_TRUE(asked->Previous);
  EXPECT_EQ(asked->Previous->At, Time::FromUnix(1741944605));
  EXPECT_EQ(asked->Previous->Result, "ok");
  // The outcome recorded is the one after the repair, so a file that was stale and is now mended
  // counts as "ok".
  EXPECT_EQ(asked->Now.Result, "ok");
  EXPECT_EQ(asked->Now.At, Time::FromUnix(1741944605 + 60));
  EXPECT_EQ(TakeIndexRepairs().size(), 1u);

  testhooks::SetIntegrityCheckPragma(kFailingCheck);
  for (bool cached : {true, false}) {
    if (!cached) {
      ASSERT_TRUE(Close(path));
    }
    asked = CheckDatabaseNow(path);
    // A check that finds damage is still a successful call: the finding is in the report's Result,
    // not in the error.
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_EQ(asked->Now.Result, "sqlite integrity check failed: row 1 missing from index probe")
        << cached;
    // The flag makes later opens check again instead of relying on the recent date.
    EXPECT_TRUE(asked->Now.NeedsCheck);
  }
  testhooks::SetIntegrityCheckPragma("");
  EXPECT_FALSE(IsCached(path)) << "a failed check leaves nothing open";
}

// A process that meets a corrupt page on a file whose check is not due leaves word in the
// file, so that the next open of any process checks it.
TEST_F(IntegrityTest, ACorruptPageMetLaterAsksTheNextOpenToCheck) {
  const std::string path = (dir_ / "torn.db").string();
  {
    Result<Database> db = Open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec("CREATE TABLE big (x)"));
    // Two blobs of 3000 bytes do not fit on one page of 4096, so the rows spread over many leaf
    // pages and page 4 is one of them.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->Exec("INSERT INTO big VALUES (randomblob(3000))"));
  }
  ASSERT_TRUE(Close(path));
  ASSERT_TRUE(Open(path)) << "checked and recorded";
  ASSERT_TRUE(Close(path));
  {
    // Page 4 (a leaf of big) overwritten while no connection has the file.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Pages are numbered from 1, so page 4 begins at byte 3 * 4096 = 12288.
    ASSERT_EQ(std::fseek(f, 3 * 4096, SEEK_SET), 0);
    // A whole page is overwritten, header included, and 0x5a is no valid type for a b-tree page,
    // so SQLite rejects it as soon as it is read.
    const std::string junk(4096, '\x5a');
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  {
    Result<Database> db = Open(path);
    ASSERT_TRUE(db) << "the day's good check still holds: " << db.error().message();
    // The sum has to visit every row and so every leaf, which makes sure that the damaged page is
    // met.
    Result<std::int64_t> read = db->QueryInt("SELECT SUM(length(x)) FROM big");
    ASSERT_FALSE(read);
    // The mask reduces an extended code to its primary one. An error without a SQLite code becomes
    // 0 and fails the comparison.
    EXPECT_EQ(SQLiteErrorCode(read.error()).value_or(0) & 0xff, kSQLiteCorrupt)
        << read.error().message();
  }
  ASSERT_TRUE(Close(path));
  {
    // Read over a separate connection after the close, so the flag must come from the file and not
    // from memory in the cache.
    SQLite::Database f(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(f.execAndGet("SELECT needs_check FROM integrity_checks").getInt(), 1)
        << "stored for other processes, not only this one";
  }
  // The good check is still less than a day old, so it is the stored flag that brings this check
  // about.
  EXPECT_TRUE(OpenChecks(path));
}

}  // namespace
}  // namespace quarn::db
