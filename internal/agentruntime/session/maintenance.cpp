/*
 * Deletes attachment directories under a session folder's artifacts directory once they are old
 * enough and no database row refers to them. A pass first reads the set of referenced names from
 * the sessions database, then judges each entry by kind, name, reference, contents and age, and
 * counts the outcome in a report. The pass can be started through an attachment service, by a cron
 * job, or by an opportunistic call throttled by one process-wide timestamp. If the reference set
 * cannot be read, the pass stops before it removes anything.
 */
#include "internal/agentruntime/session/maintenance.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/config/settings.hpp"
#include "internal/dao/attachment_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace fs = std::filesystem;
namespace {

// Unix nanoseconds of the latest opportunistic call; 0 means there has been none, so the next call
// runs a pass.
std::atomic<std::int64_t> g_opportunistic_stamp{0};

// Accepts exactly 16 lower-case hex digits. "00000000000000AA" and a 15-digit name both fail, and
// the pass then leaves such entries alone.
bool IsStorageName(std::string_view name) {
  if (name.size() != 16) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Time MtimeOf(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC();
}

// Collects every directory name that a row protects. A row can protect two names, its own id and
// the directory in its storage key, and a match on either one keeps the directory.
Result<std::set<std::string>> referencedArtifactDirectories(const Context& ctx,
                                                            std::string_view session_dir) {
  const std::string db_path = dao::rootDBPath(session_dir);
  struct stat st{};
  // A missing database must not pass for an empty reference set, because every old directory would
  // then look unreferenced and be deleted.
  if (::lstat(db_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Fail(Sprintf(
          "sessions database %s does not exist; refusing to reconcile attachment storage "
          "against an unknown reference set",
          db_path));
    }
    return Fail(Errorf("inspect sessions database: %w", ErrnoError("lstat", db_path, errno)));
  }
  auto refs = dao::QueryRootDatabase(session_dir, [&](db::Database& db) {
    return dao::AttachmentDAO::ListStorageReferences(ctx, db);
  });
  if (!refs) return Fail(Errorf("read attachment storage references: %w", refs.error()));
  std::set<std::string> out;
  for (const auto& ref : *refs) {
    if (auto id = TrimSpace(ref.ID); !id.empty()) out.emplace(id);
    const std::string_view key = TrimSpace(ref.StorageKey);
    const auto first = key.find('/');
    // Keys outside artifacts/ name no directory here. For "artifacts/00000000000000dd/content" the
    // first segment matches, and the text up to the next slash, "00000000000000dd", goes into the
    // set.
    if (first == std::string_view::npos || key.substr(0, first) != "artifacts") continue;
    std::string_view rest = key.substr(first + 1);
    out.emplace(rest.substr(0, rest.find('/')));
  }
  return out;
}

struct DirContents {
  Time Newest;
  std::int64_t Size = 0;
};

// Sums the file sizes and finds the newest modification time, but fails on the first entry it does
// not expect. The caller treats that failure as a reason to keep the directory.
Result<DirContents> artifactDirectoryContents(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Sprintf("read %s: %s", dir, ec.message()));
  DirContents out;
  bool any = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Sprintf("read %s: %s", dir, ec.message()));
    const std::string name = it->path().filename().string();
    const std::string path = it->path().string();
    struct stat st{};
    // lstat describes a link itself, so a symlink is rejected below instead of being measured by
    // its target.
    if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
    const bool plain = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    if (!plain || (name != "content" && !name.starts_with(".incoming-"))) {
      return Fail(Sprintf("%s contains unexpected entry %s", dir, name));
    }
    const Time mtime = MtimeOf(st);
    if (!any || mtime > out.Newest) out.Newest = mtime;
    out.Size += st.st_size;
    any = true;
  }
  // A failed increment leaves an end iterator, so the loop stops as if the listing were complete.
  // Without this check a partly read directory could be judged by too few files.
  if (ec) return Fail(Sprintf("read %s: %s", dir, ec.message()));
  // An empty directory has no file to date it, so its own modification time decides its age.
  if (!any) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError("lstat", dir, errno));
    out.Newest = MtimeOf(st);
  }
  return out;
}

}  // namespace

Result<ArtifactReconciliation> ReconcileArtifactStorage(const Context& ctx,
                                                        std::string_view session_dir,
                                                        const AttachmentPolicy& policy, Time now,
                                                        ArtifactReconciliation* partial) {
  ArtifactReconciliation report;
  // Each error return goes through this, so that the caller's partial report shows what was
  // already removed.
  auto fail = [&](Error err) -> Result<ArtifactReconciliation> {
    if (partial) *partial = report;
    return Fail(std::move(err));
  };
  if (TrimSpace(session_dir).empty()) return fail(Error("attachment session directory is required"));
  if (policy.Retention <= std::chrono::nanoseconds::zero()) {
    return fail(Error("attachment retention must be positive"));
  }
  if (now.IsZero()) now = Time::Now();
  // The extra day widens the margin: with a retention of 7 days, only directories whose newest
  // file is more than 8 days old qualify.
  report.AgeFloor = now - (policy.Retention + std::chrono::hours(24));

  const std::string dir = CleanPath(session_dir);
  const std::string storage = JoinPath(dir, "artifacts");
  struct stat st{};
  // This comes before the database lookup, so a session folder with no artifacts succeeds even
  // when it has no database.
  if (::lstat(storage.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      if (partial) *partial = report;
      return report;
    }
    return fail(Errorf("inspect attachment storage: %w", ErrnoError("lstat", storage, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(Error(Sprintf("attachment storage path %s is not a directory", storage)));
  }
  auto referenced = referencedArtifactDirectories(ctx, dir);
  if (!referenced) return fail(referenced.error());

  // All names are collected before anything is deleted, since removing entries during a directory
  // listing can disturb it. Sorting then gives a repeatable order.
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(storage, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return fail(Error(Sprintf("read attachment storage: read %s: %s", storage, ec.message())));
  }
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    if (ctx.IsDone()) return fail(ContextError(ctx));
    ++report.Scanned;
    const std::string path = JoinPath(storage, name);
    struct stat entry{};
    // st_mode is read only after lstat has succeeded. An entry that vanished since the listing is
    // counted as unrecognized and does not end the pass.
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || !IsStorageName(name)) {
      ++report.SkippedUnrecognized;
      continue;
    }
    // References are checked before contents, so a referenced directory holding odd files still
    // counts as referenced.
    if (referenced->contains(name)) {
      ++report.SkippedReferenced;
      continue;
    }
    auto contents = artifactDirectoryContents(path);
    if (!contents) {
      ++report.SkippedUnrecognized;
      continue;
    }
    // The comparison is strict: a directory dated exactly at the floor is kept.
    if (contents->Newest < report.AgeFloor) {
      std::error_code ec;
      fs::remove_all(path, ec);
      // A failed removal ends the pass. The entry is in Scanned but in no other counter, and some
      // of its files may already be gone.
      if (ec) {
        return fail(Errorf("reclaim unreferenced attachment storage %s: %w", path,
                           Error(ec.message())));
      }
      ++report.Removed;
      report.Freed += contents->Size;
      continue;
    }
    ++report.SkippedYoung;
  }
  if (partial) *partial = report;
  return report;
}

Result<ArtifactReconciliation> ReconcileStorage(const AttachmentService* service,
                                                const Context& ctx, Time now) {
  if (!service) return Fail(kAttachmentServiceNil);
  return ReconcileArtifactStorage(ctx, service->SessionDir(), service->Policy(), now);
}

void reconcileArtifactStorageOpportunisticAt(std::string_view session_dir,
                                             const AttachmentPolicy& policy,
                                             std::int64_t now_unix_nanos, bool* ran) {
  if (ran) *ran = false;
  // The exchange reads and replaces the stamp in one step, so of two threads arriving together
  // only one sees the old value. Skipped calls move the stamp too: with calls at minutes 0, 30, 80
  // and 145, only 0 and 145 run, because 80 comes just 50 minutes after 30.
  const std::int64_t previous = g_opportunistic_stamp.exchange(now_unix_nanos);
  constexpr std::int64_t kHour = std::int64_t{3600} * 1000 * 1000 * 1000;
  if (previous != 0 && now_unix_nanos - previous < kHour) return;
  // Set before the pass starts, so it says that a pass was attempted, not that it succeeded.
  if (ran) *ran = true;
  (void)ReconcileArtifactStorage(Context::Background(), session_dir, policy,
                                 Time::FromUnix(0, now_unix_nanos));
}

void reconcileArtifactStorageOpportunistic(std::string_view session_dir,
                                           const AttachmentPolicy& policy) {
  reconcileArtifactStorageOpportunisticAt(session_dir, policy, Time::Now().UnixNano());
}

void resetOpportunisticReconcileStamp() { g_opportunistic_stamp.store(0); }

MaintenancePolicy MaintenancePolicyFromSettings(const config::Settings* settings) {
  MaintenancePolicy policy;
  if (!settings || !settings->maintenance) return policy;
  const auto& m = *settings->maintenance;
  // The setting is optional, so an explicit false can be told from an absent value, which keeps
  // the default.
  if (m.reclaimAttachmentStorage) policy.ReclaimAttachmentStorage = *m.reclaimAttachmentStorage;
  if (auto schedule = TrimSpace(m.storageReconcileSchedule); !schedule.empty()) {
    policy.StorageReconcileSchedule = std::string(schedule);
  }
  return policy;
}

bool IsMaintenanceCronJobID(std::string_view job_id) {
  return TrimSpace(job_id).starts_with(kMaintenanceJobPrefix);
}

Result<MaintenanceJobOutcome> RunMaintenanceCronJob(const Context& ctx,
                                                    std::string_view session_dir,
                                                    std::string_view job_id,
                                                    const MaintenancePolicy& policy) {
  const std::string id(TrimSpace(job_id));
  // Ids without the prefix return Handled as false and no error, which leaves them to the
  // scheduler. From here on, a bad id or directory is an error.
  if (!IsMaintenanceCronJobID(id)) return MaintenanceJobOutcome{};
  if (TrimSpace(session_dir).empty()) {
    return Fail(Sprintf("maintenance job %s requires a session directory", id));
  }
  if (id != kArtifactStorageJobID) return Fail(Sprintf("unknown maintenance job %q", id));
  // Being switched off is a handled outcome with its own text, not a failure.
  if (!policy.ReclaimAttachmentStorage) {
    return MaintenanceJobOutcome{true, "attachment storage reclamation is disabled by configuration"};
  }
  // The retention comes from the default attachment policy; the maintenance policy only decides
  // whether the pass runs.
  const ArtifactReconciliation report = QUARN_TRY(
      ReconcileArtifactStorage(ctx, session_dir, defaultAttachmentPolicy(), Time::Now()));
  return MaintenanceJobOutcome{
      true, Sprintf("reclaimed %d unreferenced attachment directories (%d bytes) older than %s; "
                    "kept %d too recent, %d referenced, %d unrecognized",
                    report.Removed, report.Freed, FormatRFC3339(report.AgeFloor.Local()),
                    report.SkippedYoung, report.SkippedReferenced, report.SkippedUnrecognized)};
}

}  // namespace quarn::agentruntime::session
