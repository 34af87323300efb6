/*
 * Runs the `pure` command against a temporary session folder and checks its report text, its
 * refusals and the files it leaves behind. A test lays out databases and attachment files under
 * `sessions`, passes that folder in `flags.sessionDir`, and reads the result from string streams
 * and from the disk. Databases that a test opens itself are closed with db::CloseAll before the
 * command runs, so the command starts without handles left over from the setup. The refusal tests
 * compare the folder before and after, because a refused run must not archive anything.
 */
#include "cmd/quarn/pure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/config/test_fixture.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/cache.hpp"

namespace quarn::cli {
namespace {

// Adds the session folder and database helpers to the configuration fixture. The folder sits
// inside `tmp_`, so paths written through `tmp_.Write("sessions/...")` and paths built from Dir()
// meet in the same place.
class PureTest : public config::testing::ConfigTest {
 protected:
  std::string Dir() const { return (tmp_ / "sessions").string(); }
  // Creates the root database by opening it once, then closes it so that only the files remain.
  // The helper returns void because the ASSERT macros need that.
  void MakeDB() {
    ASSERT_TRUE(dao::OpenRootDB(Dir()));
    ASSERT_TRUE(db::CloseAll());
  }
  // Formats a time in UTC with the layout the backup names use; gmtime_r rather than local time
  // keeps the result independent of the machine's time zone. The 16 characters and the terminator
  // fit the 32-byte buffer.
  static std::string Stamp(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
  }
};

// Covers the unit borders: 1023 stays in whole bytes, 1024 switches to one decimal, and 1536 /
// 1024 gives "1.5 KB". The last row is 2048 times 1024^4, which shows that TB is the largest unit:
// the number grows past 1024 instead of moving on.
TEST(PureBytes, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048576, "1.0 MB"},        {2251799813685248, "2048.0 TB"}};
  for (const Case& c : cases) EXPECT_EQ(formatPureBytes(c.n), c.want) << c.n;
}

TEST_F(PureTest, ArchivesWithACollisionSuffixAndReportsWhatStays) {
  MakeDB();
  tmp_.Write("sessions/artifacts/0123456789abcdef/content", std::string(1536, 'x'));
  // A 30-character name is longer than the padded name column of the report, so its line must
  // still keep one space before the size.
  tmp_.Write("sessions/" + std::string(30, 'n'), "ab");
  // Occupy the plain backup names of the next few seconds: the reset must pick "-1".
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < 5; ++i) tmp_.Write("sessions/sessions.db.pure-" + Stamp(now + i) + ".bak", "");
  std::ostringstream out, err;
  pureFlags flags;
  flags.sessionDir = Dir();
  ASSERT_TRUE(runPure(out, err, flags)) << err.str();
  const std::string report = out.str();
  const std::string first = report.substr(0, report.find('\n'));
  EXPECT_TRUE(first.starts_with("Moved previous sessions database to: " + Dir() +
                                "/sessions.db.pure-"))
      << report;
  // The suffix appears only because the plain name with the same second is already taken by one of
  // the empty placeholder files.
  EXPECT_TRUE(first.ends_with("-1.bak")) << first;
  EXPECT_NE(report.find("Created a fresh sessions database: " + Dir() + "/sessions.db\n"),
            std::string::npos);
  EXPECT_NE(report.find("Left in place by this reset (they are not part of the sessions database):\n"),
            std::string::npos);
  // The size is the sum below the directory: the single 1536-byte content file reads as 1.5 KB.
  EXPECT_NE(report.find("  artifacts/               1.5 KB\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  " + std::string(30, 'n') + " 2 B\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("--prune-unreferenced runs that pass now.\n"));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/sessions.db"));
}

TEST_F(PureTest, OnlyAStraySidecarIsOrphaned) {
  // No sessions.db is created here, so the run has only the write-ahead log to move and must
  // report it as orphaned rather than as a previous database.
  tmp_.Write("sessions/sessions.db-wal", "w");
  std::ostringstream out, err;
  pureFlags flags;
  flags.sessionDir = Dir();
  ASSERT_TRUE(runPure(out, err, flags));
  EXPECT_TRUE(out.str().starts_with("Moved orphaned SQLite sidecar sessions.db-wal to: "))
      << out.str();
}

TEST_F(PureTest, RefusesWhileALeaseIsActiveUnlessForced) {
  MakeDB();
  {
    auto db = dao::OpenRootDB(Dir());
    ASSERT_TRUE(db);
    // With enforcement off on this connection, the lease row is accepted whether or not a session
    // `s1` exists.
    ASSERT_TRUE(db->Exec("PRAGMA foreign_keys = OFF"));
    // The lease is in state 'active' although its expires_at of 2 is long past. The command must
    // refuse on the state alone, and the expiry only changes the wording of the message.
    ASSERT_TRUE(db->Exec(
        "INSERT INTO session_runtime_leases (session_id, owner_instance_id, owner_pid, "
        "owner_kind, lease_token_hash, epoch, run_id, purpose, state, acquired_at, heartbeat_at, "
        "expires_at, updated_at) VALUES ('s1', 'o1', 4242, 'cli', 'h', 1, 'r1', 'execution', "
        "'active', 1, 1, 2, 1)"));
    ASSERT_TRUE(db::CloseAll());
  }
  std::ostringstream out, err;
  pureFlags flags;
  flags.sessionDir = Dir();
  Status refused = runPure(out, err, flags);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().message();
  EXPECT_TRUE(text.starts_with("refusing to reset the sessions database in " + Dir() +
                               " while a session run is active:\n  - session s1 holds an active "))
      << text;
  EXPECT_NE(text.find("(pid 4242), run r1"), std::string::npos) << text;
  EXPECT_EQ(text.find("still renewing"), std::string::npos);  // long expired
  EXPECT_TRUE(text.ends_with(
      "\nStop those processes first, or pass --force to archive the database anyway."));
  // The refusal travels in the returned Status; the report stream must stay empty because nothing
  // was moved.
  EXPECT_TRUE(out.str().empty());
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/sessions.db-wal") &&
               !std::filesystem::exists(Dir() + "/sessions.db"));

  // The same lease row is still in the database, so the only difference between the two runs is
  // the force flag.
  flags.force = true;
  ASSERT_TRUE(runPure(out, err, flags));
  EXPECT_NE(out.str().find("Moved previous sessions database to: "), std::string::npos);
}

// Everything in the session folder, by relative path, with its bytes.
std::map<std::string, std::string> FolderBytes(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(entry.path(), dir).string();
    // Directories are recorded with a marker instead of bytes, so an added or removed empty
    // directory also makes two snapshots differ.
    if (!entry.is_regular_file()) {
      files[rel] = "<dir>";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void MakeOld(const std::filesystem::path& path, std::chrono::hours age) {
  const auto when = std::filesystem::file_time_type::clock::now() - age;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    std::filesystem::last_write_time(entry.path(), when);
  }
  // The recursive iterator does not visit `path` itself, so the top directory is backdated
  // separately. Otherwise it would still look freshly written.
  std::filesystem::last_write_time(path, when);
}

TEST_F(PureTest, PruneReclaimsUnreferencedAttachmentStorage) {
  MakeDB();
  tmp_.Write("sessions/artifacts/00000000000000aa/content", std::string(2048, 'o'));
  tmp_.Write("sessions/artifacts/00000000000000bb/content", "young");
  // Thirty days is well past the seven days of kPureRetention, while the `bb` directory keeps its
  // current time. One run therefore exercises both the reclaimed and the kept branch.
  MakeOld(Dir() + "/artifacts/00000000000000aa", std::chrono::hours(24 * 30));
  std::ostringstream out, err;
  pureFlags flags;
  flags.sessionDir = Dir();
  flags.pruneUnreferenced = true;
  ASSERT_TRUE(runPure(out, err, flags)) << out.str() << err.str();
  EXPECT_NE(out.str().find("Reclaimed 1 unreferenced attachment directory (2.0 KB) older than "),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Kept 1 unreferenced attachment directory written after that floor\n"),
            std::string::npos)
      << out.str();
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/artifacts/00000000000000aa"));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/artifacts/00000000000000bb/content"));
}

TEST_F(PureTest, ARefusalBeforeTheResetLeavesEveryByteInPlace) {
  MakeDB();
  tmp_.Write("sessions/artifacts/00000000000000aa/content", "kept");
  // Taken after the database was closed, so the comparison that follows can demand identical bytes
  // for every file, the database included.
  const auto before = FolderBytes(Dir());
  std::ostringstream out, err;
  pureFlags flags;
  flags.sessionDir = Dir();
  flags.pruneUnreferenced = true;

  // A bundle without the reclaim pass: the reset must not start.
  Status refused = runPureWith(out, err, flags, agentruntime::session::RuntimeServices{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "attachment storage reclaim is not available; nothing was changed in " + Dir());
  EXPECT_EQ(FolderBytes(Dir()), before);

  // A live run's lease in the folder.
  {
    auto db = dao::OpenRootDB(Dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(
        "INSERT INTO session_runtime_leases (session_id, owner_instance_id, owner_pid, "
        "owner_kind, lease_token_hash, epoch, run_id, purpose, state, acquired_at, heartbeat_at, "
        "expires_at, updated_at) VALUES ('s1', 'o1', 4242, 'cli', 'h', 1, 'r1', 'execution', "
        "'active', 1, 1, 4102444800, 1)"));
    ASSERT_TRUE(db::CloseAll());
  }
  // A new snapshot is needed because inserting the lease has itself changed the database since
  // `before`.
  auto leased = FolderBytes(Dir());
  refused = runPure(out, err, flags);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("refusing to reset"))
      << refused.error().message();
  // The lease check reads the database, which may leave WAL sidecars and a checkpoint: nothing
  // is archived, the database stays in place and the attachment storage is untouched.
  ASSERT_TRUE(db::CloseAll());
  auto after = FolderBytes(Dir());
  EXPECT_EQ(after.at("artifacts/00000000000000aa/content"), "kept");
  const auto sidecar = [](const auto& file) { return file.first.starts_with("sessions.db-"); };
  std::erase_if(after, sidecar);
  std::erase_if(leased, sidecar);
  // Only the contents of the database files are blanked; their names stay as keys. A moved
  // database or a new `sessions.db.pure-...` backup would therefore still break the comparison,
  // since such a backup name does not match the "sessions.db-" sidecar prefix erased above.
  for (auto& [name, bytes] : after) bytes = name.starts_with("sessions.db") ? "" : bytes;
  for (auto& [name, bytes] : leased) bytes = name.starts_with("sessions.db") ? "" : bytes;
  EXPECT_EQ(after, leased);
  EXPECT_TRUE(out.str().empty()) << out.str();

  // An existing regular file is given as the folder, which must be reported as a wrong kind of
  // path; the real session folder yields the empty string that means writable.
  EXPECT_EQ(pureWriteProblem(Dir() + "/artifacts/00000000000000aa/content"),
            Dir() + "/artifacts/00000000000000aa/content is not a directory");
  EXPECT_EQ(pureWriteProblem(Dir()), "");
}

}  // namespace
}  // namespace quarn::cli
