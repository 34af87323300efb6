/*
 * Tests the storage pass on real files in a temporary directory, with a fixed clock so that ages
 * are exact. The fixture builds artifact directories, sets their modification times back and
 * inserts attachment rows; each test then compares the report and what is left on disk. The final
 * test covers settings and cron job handling without the fixture. The hourly throttle is
 * process-wide state, so the test that uses it resets it before and after.
 */
#include "internal/agentruntime/session/maintenance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "internal/config/settings.hpp"
#include "internal/dao/sessions_db.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agentruntime::session {
namespace {

namespace fs = std::filesystem;

// Ages are measured back from this fixed instant, so results do not depend on when the tests run.
const Time kNow = Time::FromUnix(1'750'000'000);

class StorageTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  // Initialized from tmp, so it must stay declared after it: members are initialized in
  // declaration order.
  std::string dir = tmp.path().string();
  AttachmentPolicy policy = defaultAttachmentPolicy();

  void CreateDatabase() { ASSERT_TRUE(dao::OpenRootDB(dir)); }

  // Sets the modification time of `rel` (and of everything in it) to `age` before kNow.
  void Age(const std::string& rel, std::chrono::seconds age) {
    const auto when = kNow.Unix() - age.count();
    auto touch = [&](const fs::path& p) {
      struct timespec times[2] = {{when, 0}, {when, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    const fs::path root = tmp / rel;
    // The files inside are dated as well, because the pass judges a directory by its newest file
    // and uses the directory's own time only when it is empty.
    if (fs::is_directory(root) && !fs::is_symlink(root)) {
      for (const auto& e : fs::directory_iterator(root)) touch(e.path());
    }
    touch(root);
  }

  // Creates an artifact directory with one content file and returns its path relative to tmp,
  // ready to hand to Age.
  std::string Dir(const std::string& name, const std::string& content = "0123456789") {
    tmp.Write("artifacts/" + name + "/content", content);
    return "artifacts/" + name;
  }

  // Inserts an attachment row with the given id and storage key, the two columns the pass takes
  // names from. The other values are fillers.
  void Reference(const std::string& id, const std::string& key) {
    ASSERT_TRUE(dao::WriteRootDatabase(Context(), dir, [&](db::Tx& tx) -> Status {
      QUARN_TRY(tx.Exec(
          "INSERT INTO session_attachments (id, session_id, run_id, origin, kind, filename, "
          "media_type, byte_size, sha256, storage_key, status, created_at, expires_at, metadata) "
          "VALUES (?, 's', '', 'o', 'file', 'f', 'text/plain', 1, 'x', ?, 'accepted', '', '', '{}')",
          {id, key}));
      return Ok();
    }));
  }
};

constexpr auto kDay = std::chrono::hours(24);

// There is no database here either, so this also shows that absent storage is noticed before the
// database is looked for.
TEST_F(StorageTest, NothingToDoWithoutStorage) {
  auto report = ReconcileArtifactStorage(Context(), dir, policy, kNow);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Scanned, 0);
  EXPECT_EQ(report->AgeFloor, kNow - (std::chrono::nanoseconds(policy.Retention) + kDay));
}

TEST_F(StorageTest, RefusesWithoutASessionsDatabase) {
  // At nine days old the directory would be removable, so only the missing database can be what
  // keeps it.
  Age(Dir("0123456789abcdef"), std::chrono::duration_cast<std::chrono::seconds>(9 * kDay));
  auto report = ReconcileArtifactStorage(Context(), dir, policy, kNow);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "sessions database " + dir +
                "/sessions.db does not exist; refusing to reconcile attachment storage against an "
                "unknown reference set");
  EXPECT_TRUE(fs::exists(tmp / "artifacts/0123456789abcdef/content")) << "nothing removed";
}

// Puts one directory entry in place for each way the pass can classify it, then checks the totals
// and what is left on disk.
TEST_F(StorageTest, ReclaimsOnlyOldUnreferencedRecognisedDirectories) {
  CreateDatabase();
  const auto old_age = std::chrono::duration_cast<std::chrono::seconds>(9 * kDay);
  // One hour short of eight days must count as young and nine days as old. That holds while the
  // default retention is at least 7 days less an hour and under 8 days.
  const auto young_age = std::chrono::duration_cast<std::chrono::seconds>(8 * kDay - std::chrono::hours(1));
  Age(Dir("00000000000000aa", "twelve bytes"), old_age);                        // removed
  Age(Dir("00000000000000bb"), young_age);                                      // young
  Age(Dir("00000000000000cc"), old_age);                                        // row id
  Age(Dir("00000000000000dd"), old_age);                                        // storage key
  tmp.Write("artifacts/00000000000000ee/other", "x");
  Age("artifacts/00000000000000ee", old_age);                                   // unexpected file
  fs::create_directories(tmp / "artifacts/00000000000000ff/sub");
  Age("artifacts/00000000000000ff", old_age);                                   // subdirectory
  Age(Dir("00000000000000AA"), old_age);                                        // upper case
  Age(Dir("0000000000000ab"), old_age);                                         // 15 characters
  tmp.Write("artifacts/plainfile", "x");                                        // a file
  // The link has a valid storage name and points to a real directory, so only the check on the
  // entry itself can reject it.
  fs::create_directory_symlink(tmp / "artifacts/00000000000000aa", tmp / "artifacts/1111111111111111");
  fs::create_directories(tmp / "artifacts/0000000000000099");
  Age("artifacts/0000000000000099", old_age);                                   // empty, removed
  // The key points elsewhere, so this row protects its directory by id alone. The next row does
  // the reverse: its id matches no directory and its key protects one.
  Reference("00000000000000cc", "artifacts/elsewhere/content");
  Reference("row-without-dir", "artifacts/00000000000000dd/content");

  auto report = ReconcileArtifactStorage(Context(), dir, policy, kNow);
  ASSERT_TRUE(report) << report.error().message();
  // Eleven entries split into 2 removed, 2 referenced, 1 young and 6 unrecognized: the odd file,
  // the subdirectory, the upper-case name, the short name, the plain file and the link.
  EXPECT_EQ(report->Scanned, 11);
  EXPECT_EQ(report->Removed, 2);
  // These are the 12 characters of "twelve bytes"; the empty directory adds nothing.
  EXPECT_EQ(report->Freed, 12);
  EXPECT_EQ(report->SkippedReferenced, 2);
  EXPECT_EQ(report->SkippedYoung, 1);
  EXPECT_EQ(report->SkippedUnrecognized, 6);
  EXPECT_FALSE(fs::exists(tmp / "artifacts/00000000000000aa"));
  EXPECT_FALSE(fs::exists(tmp / "artifacts/0000000000000099"));
  EXPECT_TRUE(fs::exists(tmp / "artifacts/00000000000000bb/content"));
  EXPECT_TRUE(fs::exists(tmp / "artifacts/00000000000000ee/other"));
}

TEST_F(StorageTest, OpportunisticPassRunsAtMostHourly) {
  resetOpportunisticReconcileStamp();
  constexpr std::int64_t kMinute = std::int64_t{60} * 1000 * 1000 * 1000;
  const std::int64_t start = kNow.UnixNano();
  std::vector<int> ran_at;
  // Minute 80 is 80 minutes after the last pass but only 50 after the skipped call at minute 30,
  // so it is skipped too. Minute 145 is 65 after minute 80 and runs.
  for (int minute : {0, 30, 80, 145}) {
    bool ran = false;
    reconcileArtifactStorageOpportunisticAt(dir, policy, start + minute * kMinute, &ran);
    if (ran) ran_at.push_back(minute);
  }
  EXPECT_EQ(ran_at, (std::vector<int>{0, 145}));
  resetOpportunisticReconcileStamp();
}

TEST(Maintenance, PolicyAndJobs) {
  EXPECT_TRUE(MaintenancePolicyFromSettings(nullptr).ReclaimAttachmentStorage);
  config::Settings settings;
  // Reclaiming is switched off explicitly, while the blank schedule must fall back to the default.
  settings.maintenance = config::MaintenanceSettings{false, ""};
  auto policy = MaintenancePolicyFromSettings(&settings);
  EXPECT_FALSE(policy.ReclaimAttachmentStorage);
  EXPECT_EQ(policy.StorageReconcileSchedule, "@daily");
  settings.maintenance = config::MaintenanceSettings{std::nullopt, " @hourly "};
  EXPECT_EQ(MaintenancePolicyFromSettings(&settings).StorageReconcileSchedule, "@hourly");

  // The bare prefix is enough to claim an id; whether such a job exists is decided when it is run.
  EXPECT_TRUE(IsMaintenanceCronJobID(" quarn-maintenance:"));
  EXPECT_FALSE(IsMaintenanceCronJobID("job-1"));

  testsupport::TempDir tmp;
  auto other = RunMaintenanceCronJob(Context(), tmp.path().string(), "job-1", {});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Handled);
  auto unknown = RunMaintenanceCronJob(Context(), tmp.path().string(), "quarn-maintenance:x", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(unknown maintenance job "quarn-maintenance:x")");
  // A blank directory is refused before any storage is touched, even for a known job.
  auto no_dir = RunMaintenanceCronJob(Context(), " ", "quarn-maintenance:artifact-storage", {});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(),
            "maintenance job quarn-maintenance:artifact-storage requires a session directory");
  // The spaces around the id show that it is trimmed before it is compared with the known job.
  auto off = RunMaintenanceCronJob(Context(), tmp.path().string(),
                                   " quarn-maintenance:artifact-storage ", {false, "@daily"});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->Handled);
  EXPECT_EQ(off->Output, "attachment storage reclamation is disabled by configuration");
  auto ran = RunMaintenanceCronJob(Context(), tmp.path().string(),
                                   "quarn-maintenance:artifact-storage", {});
  ASSERT_TRUE(ran) << ran.error().message();
  // The cutoff in the text follows the real clock, so only the parts before and after it are
  // compared.
  EXPECT_TRUE(ran->Output.starts_with("reclaimed 0 unreferenced attachment directories (0 bytes) older than "));
  EXPECT_TRUE(ran->Output.ends_with("; kept 0 too recent, 0 referenced, 0 unrecognized"));
}

}  // namespace
}  // namespace quarn::agentruntime::session
