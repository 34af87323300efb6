/*
 * Replaces the sessions database of one directory with a fresh one, keeping the old files as
 * archives, and can then reclaim unreferenced attachment storage. `runPure` settles the directory
 * and composes the services; `runPureWith` does the work with services that are passed in. It runs
 * its checks first, from a missing reclaim service through write access to active leases, so that
 * a refusal leaves the old database where it was. Only then does it reset, print what was moved
 * and, if asked, prune.
 */
#include "cmd/quarn/pure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/lease/active_leases.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {

namespace hub = agentruntime::session;

namespace {

std::string Directories(std::int64_t n) { return n == 1 ? "directory" : "directories"; }

}  // namespace

// Counts below 1024 are printed as whole bytes, larger ones with one decimal in steps of 1024:
// 1536 gives `1.5 KB` and 1048576 gives `1.0 MB`.
std::string formatPureBytes(std::int64_t bytes) {
  if (bytes < 1024) return Sprintf("%d B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition keeps the index inside the table, so sizes beyond the last unit stay in
  // TB: 1024 TB prints as `1024.0 TB`.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return Sprintf("%.1f %s", value, kUnits[unit]);
}

// A non-blank flag wins and has its home prefix expanded. A blank one, spaces included, falls back
// to the directory from the settings, and only then can loading them fail.
Result<std::string> pureSessionDir(std::string_view flag) {
  std::string_view dir = TrimSpace(flag);
  if (!dir.empty()) return platform::ExpandHome(dir);
  auto settings = config::LoadSettingsFor("");
  if (!settings) return Fail(Wrap(settings.error(), "load settings"));
  return settings->GetSessionDir();
}

Status refuseActiveSessionReset(std::ostream& err, std::string_view dir) {
  auto leases = session::lease::ActiveRuntimeLeases(dir);
  // Not being able to tell whether a run is active counts as a refusal, just like finding one.
  // Otherwise an unreadable lease could let the reset move a database that is in use.
  if (!leases) {
    std::string text = Sprintf(
        "cannot safely check for running quarn processes in %s; refusing to reset without "
        "--force",
        dir);
    err << text << ": " << leases.error().message() << "\n";
    err.flush();
    return Fail(Errorf("%s: %w", text, leases.error()));
  }
  if (leases->empty()) return Ok();
  std::string text = Sprintf(
      "refusing to reset the sessions database in %s while a session run is active:", dir);
  for (const auto& lease : *leases) text += "\n  - " + lease.Describe();
  text += "\nStop those processes first, or pass --force to archive the database anyway.";
  return Fail(text);
}

void printPureReport(std::ostream& out, std::string_view dir, const db::ResetReport& report) {
  // An empty backup path means that there was no main database file to move. Side files archived
  // in that case are reported as orphaned.
  const bool main_moved = !report.backup_path.empty();
  for (const auto& file : report.archived) {
    if (main_moved && file.To == report.backup_path) {
      out << "Moved previous sessions database to: " << file.To << "\n";
      continue;
    }
    out << Sprintf("Moved %s %s to: %s\n", main_moved ? "SQLite sidecar" : "orphaned SQLite sidecar",
                   Base(file.From), file.To);
  }
  out << "Created a fresh sessions database: " << JoinPath(dir, "sessions.db") << "\n";
  if (report.left_behind.empty()) return;
  out << "Left in place by this reset (they are not part of the sessions database):\n";
  bool artifacts = false;
  for (const auto& entry : report.left_behind) {
    std::string name = entry.Name + (entry.Directory ? "/" : "");
    // Pads names to 24 columns so that the sizes line up: `artifacts/` has 10 characters and gets
    // 14 spaces. Longer names are not cut.
    if (name.size() < 24) name.append(24 - name.size(), ' ');
    out << "  " << name << " " << formatPureBytes(entry.Bytes) << "\n";
    // Compares the entry's own name, because `name` has a slash and padding by now.
    if (entry.Name == "artifacts") artifacts = true;
  }
  if (artifacts) {
    out << "Unreferenced attachment storage is reclaimed automatically once it is past the "
           "retention window; --prune-unreferenced runs that pass now.\n";
  }
}

Status prunePureArtifacts(std::ostream& out, std::string_view dir,
                          const hub::ArtifactReconciler& reconcile) {
  // The reset is already done when pruning starts, so each error from here says so; the user
  // should not take a failed prune for a failed reset.
  auto wrap = [&](const Error& cause) {
    return Errorf("reset succeeded, but reclaiming unreferenced attachment storage in %s "
                  "failed: %w",
                  dir, cause);
  };
  // `runPureWith` checks this before the reset too; the check here covers direct callers, since
  // calling an empty function would throw.
  if (!reconcile) return Fail(wrap(Error("attachment storage reclaim is not available")));
  auto done = reconcile(Context::Background(), dir, kPureRetention, Time::Now().UTC());
  if (!done) return Fail(wrap(done.error()));
  out << Sprintf("Reclaimed %d unreferenced attachment %s (%s) older than %s\n", done->Removed,
                 Directories(done->Removed), formatPureBytes(done->Freed),
                 FormatRFC3339(done->AgeFloor.UTC()));
  if (done->SkippedYoung > 0) {
    out << Sprintf("Kept %d unreferenced attachment %s written after that floor\n",
                   done->SkippedYoung, Directories(done->SkippedYoung));
  }
  if (done->SkippedUnrecognized > 0) {
    out << Sprintf(
        "Left %d entries untouched because they are not attachment storage this command "
        "recognizes\n",
        done->SkippedUnrecognized);
  }
  return Ok();
}

// Returns the reason why the reset could not write, or an empty string when it found none.
std::string pureWriteProblem(std::string_view dir) {
  const std::string folder(dir);
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return {};  // the reset creates it
  if (!std::filesystem::is_directory(folder, ec)) return folder + " is not a directory";
  // A probe file tells what permission bits cannot: a read-only mount or an immutable folder.
  const std::string probe = JoinPath(folder, ".pure-write-check-" + GenerateID());
  // With `O_EXCL` the open fails if the name exists, so the probe never opens, and the unlink
  // below never removes, a file that was there before.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Sprintf("%s is not writable: %s", folder, std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  // A missing database is no problem, as there is nothing to replace. For an existing one,
  // `AT_EACCESS` asks with the effective user and group IDs, the ones that a real open would be
  // judged by.
  const std::string db = JoinPath(folder, "sessions.db");
  if (!std::filesystem::exists(db, ec)) return {};
  // Asked, not opened: a descriptor closed here would drop the locks SQLite holds on it.
  if (::faccessat(AT_FDCWD, db.c_str(), W_OK, AT_EACCESS) != 0) {
    return Sprintf("%s is not writable: %s", db, std::strerror(errno));
  }
  return {};
}

Status runPure(std::ostream& out, std::ostream& err, const pureFlags& flags) {
  pureFlags resolved = flags;
  std::shared_ptr<const config::Settings> settings;
  // Settings are loaded only when the flag is blank. With an explicit directory the pointer stays
  // null and the services are composed without settings.
  if (TrimSpace(flags.sessionDir).empty()) {
    auto loaded = config::LoadSettingsFor("");
    if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
    settings = std::make_shared<const config::Settings>(std::move(*loaded));
    resolved.sessionDir = settings->GetSessionDir();
  }
  // The composed services are a temporary that lives until the end of this statement, which covers
  // the whole call; `runPureWith` must not keep the reference.
  return runPureWith(out, err, resolved, *hub::ComposeRuntimeServices(settings));
}

Status runPureWith(std::ostream& out, std::ostream& err, const pureFlags& flags,
                   const hub::RuntimeServices& services) {
  std::string dir = QUARN_TRY(pureSessionDir(flags.sessionDir));
  auto refuse = [&](const std::string& why) {
    return Fail(Sprintf("%s; nothing was changed in %s", why, dir));
  };
  // Checked before the reset, not when pruning starts: otherwise the database would already be
  // archived by the time the request turned out to be impossible.
  if (flags.pruneUnreferenced && !services.ReclaimArtifacts) {
    return refuse("attachment storage reclaim is not available");
  }
  if (std::string problem = pureWriteProblem(dir); !problem.empty()) {
    return refuse("cannot reset the sessions database: " + problem);
  }
  // `--force` skips only the lease check; the write check above applies either way.
  if (!flags.force) QUARN_TRY(refuseActiveSessionReset(err, dir));
  auto report = dao::ResetDatabase(dir);
  if (!report) {
    // A failed reset may carry a report of the files it had already moved. If there are some, the
    // message names their new paths so that the user can find them; without a report, or with an
    // empty one, the plain message below is used.
    const db::ResetReport* partial = report.error().As<db::ResetReport>();
    if (partial != nullptr && !partial->archived.empty()) {
      std::string moved;
      for (const auto& file : partial->archived) {
        if (!moved.empty()) moved += ", ";
        moved += file.To;
      }
      return Fail(Errorf(
          "reset sessions database in %s failed after archiving %s; the previous files are "
          "still recoverable there (stop every other quarn process using this directory and "
          "retry): %w",
          dir, moved, report.error()));
    }
    return Fail(Errorf(
        "reset sessions database in %s (stop every other quarn process using this directory "
        "and retry): %w",
        dir, report.error()));
  }
  printPureReport(out, dir, *report);
  // Flushed before pruning, so that the new locations of the old files are on screen even if the
  // prune takes long or fails.
  out.flush();
  if (flags.pruneUnreferenced) return prunePureArtifacts(out, dir, services.ReclaimArtifacts);
  return Ok();
}

}  // namespace quarn::cli
