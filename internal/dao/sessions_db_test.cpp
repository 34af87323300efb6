/*
 * Runs the sessions database functions against real files in a temporary folder: opening with and
 * without creation, write transactions, and the reset that moves the file set aside. A fixed clock
 * makes the backup names predictable, and a rename hook makes chosen moves fail. The cache, the
 * hooks and the reset notifier outlive a single test, so the fixture puts them back after each
 * one.
 */
#include "internal/dao/sessions_db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/db/timings.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::dao {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr std::int64_t kStampSeconds = 1741944605;  // 2025-03-14T09:30:05Z
// kStampSeconds as it appears in backup names; the two must change together.
constexpr const char* kStamp = "20250314T093005Z";

class SessionsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::testhooks::SetClock([] { return Time::FromUnix(kStampSeconds); });
  }
  void TearDown() override {
    db::testhooks::SetClock({});
    // Tests install hooks and notifiers that capture their own locals by reference. Those locals
    // are gone once the test body returns, so both are cleared before the databases are closed.
    db::testhooks::SetRenameFault({});
    db::SetDatabaseResetNotifier({});
    // TearDown runs before dir_ is destroyed, so the cached connections are closed while the
    // folder still belongs to the test.
    ASSERT_TRUE(CloseDatabases());
  }

  std::string Dir() const { return dir_.path().string(); }
  std::string DbPath() const { return rootDBPath(Dir()); }

  // Commits one row in a transaction of its own. A failed ASSERT here leaves only this helper, not
  // the test that called it.
  void AddSession(std::string_view id) {
    ASSERT_TRUE(WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) -> Status {
      QUARN_TRY(tx.Exec("INSERT INTO sessions (id) VALUES (?)", {id}));
      return Ok();
    }));
  }

  TempDir dir_;
};

TEST_F(SessionsDbTest, ReadersNeverCreateTheDatabase) {
  // Both readers must report success with no value: an absent file is an answer, not an error.
  Result<std::optional<db::Database>> found = openExistingSessionDB(Dir());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  Result<std::optional<db::Database>> ro = openExistingSessionDBReadOnly(Dir());
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->has_value());
  EXPECT_FALSE(fs::exists(DbPath()));

  // The returned handle is dropped at once; what counts for the readers below is the file it
  // leaves on disk.
  ASSERT_TRUE(OpenRootDB(Dir()));
  EXPECT_TRUE(fs::exists(DbPath()));
  found = openExistingSessionDB(Dir());
  ASSERT_TRUE(found && found->has_value());
  EXPECT_TRUE((*found)->managed());

  ro = openExistingSessionDBReadOnly(Dir());
  ASSERT_TRUE(ro && ro->has_value());
  // Unlike the cached connection above, this one is not managed, so the test closes it itself at
  // the end.
  EXPECT_FALSE((*ro)->managed());
  // Reading the migration rows shows that the read-only connection sees the schema made by the
  // earlier open. The same number is expected after a reset, so both places change together.
  EXPECT_EQ(*(*ro)->QueryInt("SELECT COUNT(*) FROM schema_migrations"), 27);
  EXPECT_TRUE((*ro)->Close());
}

TEST_F(SessionsDbTest, AnEmptyFolderMeansTheDefaultOne) {
  const char* saved = std::getenv("QUARN_DIR");
  // Copied because setenv may invalidate the text that getenv returned.
  const std::string saved_value = saved ? saved : "";
  ::setenv("QUARN_DIR", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(rootDBPath(""), (dir_ / "config/sessions/sessions.db").string());
  // The open must happen while the variable still points into dir_. Its result is checked only
  // after the variable is restored, because a failing ASSERT returns at once and would leave the
  // changed value to later tests.
  Result<db::Database> db = OpenRootDB("");
  if (saved) {
    ::setenv("QUARN_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("QUARN_DIR");
  }
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->path(), (dir_ / "config/sessions/sessions.db").string());
}

TEST_F(SessionsDbTest, WritesAreOneTransaction) {
  AddSession("a");
  const Error boom("boom");
  // Row 'b' is inserted before the function fails, so the count of 1 below holds only if that
  // insert was rolled back and 'a', committed earlier, stayed.
  Status failed = WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) -> Status {
    QUARN_TRY(tx.Exec("INSERT INTO sessions (id) VALUES ('b')"));
    return Fail(boom);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");

  Result<std::int64_t> count = QueryRootDatabase(
      Dir(), [](db::Database& db) { return db.QueryInt("SELECT COUNT(*) FROM sessions"); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);

  // A function returning a Result with a value gets that value passed through the commit. The
  // SELECT needs no ORDER BY, as 'a' is the only row left.
  Result<std::string> value = WriteRootDatabase(Context::Background(), Dir(), [](db::Tx& tx) {
    return tx.QueryText("SELECT id FROM sessions");
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "a");
}

TEST_F(SessionsDbTest, ResetMovesTheFileSetAndStartsAfresh) {
  AddSession("a");
  // The sizes make the recursive sum visible: 10 bytes in channels and 20 a level deeper are
  // reported as 30 for the one entry "channels".
  dir_.Write("channels/one", std::string(10, 'x'));
  dir_.Write("channels/deep/two", std::string(20, 'y'));
  dir_.Write("notes.txt", "hello");
  std::vector<std::string> announced;
  db::SetDatabaseResetNotifier([&](const std::string& path) { announced.push_back(path); });

  Result<db::ResetReport> report = ResetDatabase(Dir());
  ASSERT_TRUE(report) << report.error().message();
  const std::string backup = DbPath() + ".pure-" + kStamp + ".bak";
  EXPECT_EQ(report->backup_path, backup);
  // A lower bound, because side files such as "-wal" may or may not exist at this moment. The
  // database file itself must come first.
  ASSERT_GE(report->archived.size(), 1u);
  EXPECT_EQ(report->archived[0].From, DbPath());
  EXPECT_EQ(report->archived[0].To, backup);
  for (const db::ArchivedFile& f : report->archived) {
    // The part of the source path after the database path is kept: nothing for sessions.db itself,
    // "-wal" for its WAL file. The backup set thus has the names SQLite expects side by side.
    EXPECT_EQ(f.To, backup + f.From.substr(DbPath().size()));
    EXPECT_TRUE(fs::exists(f.To)) << f.To;
  }
  ASSERT_EQ(report->left_behind.size(), 2u);
  EXPECT_EQ(report->left_behind[0].Name, "channels");
  EXPECT_TRUE(report->left_behind[0].Directory);
  EXPECT_EQ(report->left_behind[0].Bytes, 30);
  EXPECT_EQ(report->left_behind[1].Name, "notes.txt");
  EXPECT_FALSE(report->left_behind[1].Directory);
  EXPECT_EQ(report->left_behind[1].Bytes, 5);
  EXPECT_EQ(announced, std::vector<std::string>{DbPath()});

  EXPECT_FALSE(db::IsCached(DbPath())) << "the process holds no connection afterwards";
  // Reopening gives a migrated database without the row of session "a", which went away with the
  // backup.
  Result<db::Database> fresh = OpenRootDB(Dir());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(*fresh->QueryInt("SELECT COUNT(*) FROM schema_migrations"), 27);
}

TEST_F(SessionsDbTest, ResetWithoutAnyDatabaseFile) {
  dir_.Write("left.txt", "x");
  std::vector<std::string> announced;
  db::SetDatabaseResetNotifier([&](const std::string& path) { announced.push_back(path); });
  Result<db::ResetReport> report = ResetDatabase(Dir());
  ASSERT_TRUE(report) << report.error().message();
  // With nothing to move there is no backup path and no announcement, yet the reset still creates
  // a database and lists the other files of the folder.
  EXPECT_EQ(report->backup_path, "");
  EXPECT_TRUE(report->archived.empty());
  ASSERT_EQ(report->left_behind.size(), 1u);
  EXPECT_EQ(report->left_behind[0].Name, "left.txt");
  EXPECT_TRUE(fs::exists(DbPath()));
  EXPECT_TRUE(announced.empty());
}

TEST_F(SessionsDbTest, ResetOfAStaleWalFileAlone) {
  dir_.Write("sessions.db-wal", "stale");
  Result<db::ResetReport> report = ResetDatabase(Dir());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->backup_path, "") << "there was no database file";
  ASSERT_EQ(report->archived.size(), 1u);
  // The side-file suffix follows ".bak", giving "sessions.db.pure-20250314T093005Z.bak-wal". The
  // backup path stays empty because it stands for the database file only.
  const std::string moved = DbPath() + ".pure-" + kStamp + ".bak-wal";
  EXPECT_EQ(report->archived[0].From, DbPath() + "-wal");
  EXPECT_EQ(report->archived[0].To, moved);
  EXPECT_EQ(dir_.Read(fs::path(moved).filename().string()), "stale");
}

TEST_F(SessionsDbTest, ResetSkipsTakenBackupNames) {
  AddSession("a");
  const std::string base = std::string("sessions.db.pure-") + kStamp;
  dir_.Write(base + ".bak", "");
  dir_.Write(base + "-1.bak-shm", "");  // a side-file name is enough to take a candidate
  Result<db::ResetReport> report = ResetDatabase(Dir());
  ASSERT_TRUE(report) << report.error().message();
  // The plain name is taken by its own file and "-1" by a side file, so the first candidate that
  // is free for the whole set is "-2".
  EXPECT_EQ(report->backup_path, (dir_ / (base + "-2.bak")).string());
  EXPECT_TRUE(report->left_behind.empty()) << "backups named after the database are not listed";
}

TEST_F(SessionsDbTest, ResetWithEveryBackupNameTakenChangesNothing) {
  AddSession("a");
  const std::string base = std::string("sessions.db.pure-") + kStamp;
  dir_.Write(base + ".bak", "");
  // Together with the plain name this takes 1001 candidates, after which the reset gives up.
  for (int n = 1; n <= 1000; ++n) dir_.Write(base + "-" + std::to_string(n) + ".bak", "");
  Result<db::ResetReport> report = ResetDatabase(Dir());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "no free backup path for " + DbPath());
  // An error carries a report only when files were left moved; here none were touched.
  EXPECT_EQ(report.error().As<db::ResetReport>(), nullptr);
  Result<std::int64_t> count = QueryRootDatabase(
      Dir(), [](db::Database& db) { return db.QueryInt("SELECT COUNT(*) FROM sessions"); });
  EXPECT_EQ(*count, 1) << "the database stayed";
}

TEST_F(SessionsDbTest, AFailedSecondRenameIsRolledBack) {
  AddSession("a");
  // Closed first so that the set of files, and with it the number of renames, is known:
  // sessions.db and the journal written below.
  ASSERT_TRUE(CloseDatabases());
  // Closing the last connection removed the WAL files; a second file to move.
  dir_.Write("sessions.db-journal", "");
  int renames = 0;
  db::testhooks::SetRenameFault([&](const std::string&, const std::string&) -> std::optional<int> {
    // Rename 1 moves sessions.db, rename 2 is the journal's and fails, and rename 3, which puts
    // sessions.db back, is let through.
    return ++renames == 2 ? std::optional<int>(EACCES) : std::nullopt;
  });
  std::vector<std::string> announced;
  db::SetDatabaseResetNotifier([&](const std::string& path) { announced.push_back(path); });
  Result<db::ResetReport> report = ResetDatabase(Dir());
  db::testhooks::SetRenameFault({});
  ASSERT_FALSE(report);
  const std::string& text = report.error().message();
  // This prefix also fits the journal's path, since that begins with the database path.
  EXPECT_TRUE(text.starts_with("move " + DbPath())) << text;
  EXPECT_NE(text.find(": permission denied"), std::string::npos) << text;
  EXPECT_EQ(text.find("restore"), std::string::npos) << "the database file went back: " << text;
  EXPECT_EQ(report.error().As<db::ResetReport>(), nullptr) << "nothing reported as moved";
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(fs::exists(DbPath()));
  // No file may keep a backup name: the first move was undone and the second never happened.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(".pure-"), std::string::npos) << entry.path();
  }
  Result<std::int64_t> count = QueryRootDatabase(
      Dir(), [](db::Database& db) { return db.QueryInt("SELECT COUNT(*) FROM sessions"); });
  // The journal left in the folder is empty, which SQLite does not treat as one to roll back, so
  // the row is still there.
  EXPECT_EQ(*count, 1);
}

TEST_F(SessionsDbTest, AFailedRestoreIsReportedAfterTheCause) {
  AddSession("a");
  ASSERT_TRUE(CloseDatabases());
  dir_.Write("sessions.db-journal", "");
  int renames = 0;
  // The second move fails, and so does putting the database file back.
  db::testhooks::SetRenameFault([&](const std::string&, const std::string&) -> std::optional<int> {
    ++renames;
    // Failing rename 3 as well leaves sessions.db under its backup name, the case in which the
    // caller must learn of both errors.
    return renames == 2 || renames == 3 ? std::optional<int>(EIO) : std::nullopt;
  });
  Result<db::ResetReport> report = ResetDatabase(Dir());
  db::testhooks::SetRenameFault({});
  ASSERT_FALSE(report);
  const std::string& text = report.error().message();
  // The message has two lines: the move that caused the failure, then the restore that failed
  // after it.
  const std::size_t line = text.find('\n');
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("move ")) << text;
  EXPECT_EQ(text.substr(line + 1), "restore " + DbPath() + ": input/output error");
}

}  // namespace
}  // namespace quarn::dao
