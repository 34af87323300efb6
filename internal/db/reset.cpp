/*
 * Replaces a database with a new empty one while keeping the old files under a backup name. Cached
 * databases are closed first, then the database and its side files are renamed one by one, and a
 * failed rename moves the earlier ones back. A fresh database is then opened with the schema step
 * and closed, the notifier is told, and the other entries in the directory are measured for the
 * report. Errors after the move carry that report, so the caller still learns where the old files
 * went.
 */
#include "internal/db/reset.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "internal/db/integrity.hpp"
#include "internal/db/timings.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::db {
namespace {

namespace fs = std::filesystem;

// Both functions are copied out under mu and called after it is released, so a hook may set hooks
// itself without a deadlock.
struct ResetHooks {
  std::mutex mu;
  std::function<void(const std::string&)> notifier;  // guarded by mu
  std::function<std::optional<int>(const std::string&, const std::string&)> rename_fault;  // mu
};

ResetHooks& GetResetHooks() {
  static ResetHooks* hooks = new ResetHooks();  // never destroyed
  return *hooks;
}

// 0 when `path` exists, ENOENT when it does not, another errno when it cannot be looked up.
int Lookup(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link whose target is gone still counts as existing and its
  // name as taken.
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

Status Rename(const std::string& from, const std::string& to) {
  std::function<std::optional<int>(const std::string&, const std::string&)> fault;
  {
    ResetHooks& h = GetResetHooks();
    std::lock_guard lock(h.mu);
    fault = h.rename_fault;
  }
  if (fault) {
    // A number from the hook is used as the errno of a rename that is then not attempted; an empty
    // optional lets the real rename go ahead.
    if (std::optional<int> e = fault(from, to)) return Fail(detail::ErrnoCause(*e));
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(detail::ErrnoCause(errno));
  return Ok();
}

// The database file, if there is one, comes first in the list; ResetDatabaseFiles tests front() to
// learn whether it was moved. A missing database is no error, and side files left without one are
// still collected.
Result<std::vector<std::string>> ExistingDatabaseFiles(const std::string& db_path) {
  std::vector<std::string> files;
  if (const int e = Lookup(db_path); e == 0) {
    files.push_back(db_path);
  } else if (e != ENOENT) {
    return Fail(Errorf("inspect sessions database: %w", detail::ErrnoCause(e)));
  }
  for (std::string_view suffix : detail::kDatabaseFileSuffixes) {
    const std::string side = db_path + std::string(suffix);
    if (const int e = Lookup(side); e == 0) {
      files.push_back(side);
    } else if (e != ENOENT) {
      return Fail(Errorf("inspect %s: %w", side, detail::ErrnoCause(e)));
    }
  }
  return files;
}

// Side files move to the same name plus their suffix, so each of those must be free too: rename
// would silently replace an existing file. A lookup that fails for another reason than absence is
// an error, not a free name.
Result<bool> BackupPathAvailable(const std::string& candidate) {
  std::vector<std::string> names{candidate};
  for (std::string_view suffix : detail::kDatabaseFileSuffixes) {
    names.push_back(candidate + std::string(suffix));
  }
  for (const std::string& name : names) {
    const int e = Lookup(name);
    if (e == 0) return false;
    if (e != ENOENT) return Fail(Errorf("check backup path %s: %w", name, detail::ErrnoCause(e)));
  }
  return true;
}

// Moves back what a failed move had moved: the database file first, then the side files from
// the last moved to the first. Returns the cause joined with every failed restore.
Error RollbackDatabaseMove(const std::string& db_path, const std::vector<ArchivedFile>& moved,
                           Error cause) {
  std::vector<Error> errors{std::move(cause)};
  std::vector<const ArchivedFile*> order;
  // The list may begin with a side file when there was no database file, so the first entry is
  // compared before it is put ahead.
  if (!moved.empty() && moved.front().From == db_path) order.push_back(&moved.front());
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (it->From != db_path) order.push_back(&*it);
  }
  for (const ArchivedFile* file : order) {
    // A failed restore does not stop the loop, so as many files as possible get back to their
    // places.
    if (Status back = Rename(file->To, file->From); !back) {
      errors.push_back(Errorf("restore %s: %w", file->From, back.error()));
    }
  }
  return errors.size() == 1 ? errors.front() : Error::Join(std::move(errors));
}

Result<std::int64_t> EntryBytes(const fs::path& path, bool directory) {
  if (!directory) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      return Fail(Errorf("inspect %s: %w", path.string(), detail::ErrnoCause(errno)));
    }
    return static_cast<std::int64_t>(info.st_size);
  }
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return Fail(Errorf("measure %s: %w", path.string(), detail::ErrnoCause(ec.value())));
  // When increment fails it sets the iterator to the end, so the loop stops without entering its
  // body again. The test of ec after the loop is what catches that error.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(Errorf("measure %s: %w", path.string(), detail::ErrnoCause(ec.value())));
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) {
      return Fail(Errorf("inspect %s: %w", it->path().string(), detail::ErrnoCause(errno)));
    }
    // Directories add nothing themselves, and a link counts with its own size, not its target's.
    if (!S_ISDIR(info.st_mode)) total += info.st_size;
  }
  if (ec) return Fail(Errorf("measure %s: %w", path.string(), detail::ErrnoCause(ec.value())));
  return total;
}

Result<std::vector<LeftBehindEntry>> LeftBehindEntries(const std::string& dir,
                                                       const std::string& db_name) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Errorf("inspect session directory: %w", detail::ErrnoCause(ec.value())));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(Errorf("inspect session directory: %w", detail::ErrnoCause(ec.value())));
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Errorf("inspect session directory: %w", detail::ErrnoCause(ec.value())));
  // The order of a directory listing is unspecified, so names are sorted to give the same report
  // each time.
  std::sort(names.begin(), names.end());
  std::vector<LeftBehindEntry> out;
  for (const std::string& name : names) {
    // The prefix test leaves out the new database, its side files and its backups, whose names all
    // start with the database's name.
    if (name.starts_with(db_name)) continue;
    const fs::path path = fs::path(dir) / name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      return Fail(Errorf("inspect %s: %w", path.string(), detail::ErrnoCause(errno)));
    }
    const bool directory = S_ISDIR(info.st_mode);
    const std::int64_t bytes = QUARN_TRY(EntryBytes(path, directory));
    out.push_back({.Name = name, .Directory = directory, .Bytes = bytes});
  }
  return out;
}

// The message stays as it was and the original error becomes the cause, so only the payload is
// new.
Error WithReport(Error err, const ResetReport& report) {
  return Error::WithCause(err.message(), err).WithPayload(report);
}

}  // namespace

void SetDatabaseResetNotifier(std::function<void(const std::string&)> notifier) {
  ResetHooks& h = GetResetHooks();
  std::lock_guard lock(h.mu);
  h.notifier = std::move(notifier);
}

namespace testhooks {
void SetRenameFault(
    std::function<std::optional<int>(const std::string&, const std::string&)> fault) {
  ResetHooks& h = GetResetHooks();
  std::lock_guard lock(h.mu);
  h.rename_fault = std::move(fault);
}
}  // namespace testhooks

// Tries the name without a counter first, then -1 to -1000, 1001 names in all. An error while
// looking a name up ends the search.
Result<std::string> resetBackupPath(const std::string& db_path, std::string_view stamp) {
  for (int n = 0; n <= 1000; ++n) {
    const std::string candidate = n == 0 ? db_path + ".pure-" + std::string(stamp) + ".bak"
                                         : Sprintf("%s.pure-%s-%d.bak", db_path, stamp, n);
    if (QUARN_TRY(BackupPathAvailable(candidate))) return candidate;
  }
  return Fail(Errorf("no free backup path for %s", db_path));
}

Result<ResetReport> ResetDatabaseFiles(std::string_view db_path_view,
                                       const SchemaStep& schema_step) {
  const std::string db_path(db_path_view);
  // Must come before the renames: a connection still open would follow the moved file and go on
  // writing to the backup.
  if (Status closed = CloseAll(); !closed) {
    return Fail(Errorf("close session databases: %w", closed.error()));
  }
  const std::vector<std::string> files = QUARN_TRY(ExistingDatabaseFiles(db_path));

  ResetReport report;
  if (!files.empty()) {
    const std::string backup = QUARN_TRY(resetBackupPath(db_path, BackupStamp(detail::Now())));
    std::vector<ArchivedFile> moved;
    for (const std::string& file : files) {
      // The part after db_path is empty for the database itself and the suffix for a side file, so
      // a file ending in "-wal" keeps that ending after the backup name.
      const std::string to = backup + file.substr(db_path.size());
      if (Status renamed = Rename(file, to); !renamed) {
        return Fail(
            RollbackDatabaseMove(db_path, moved, Errorf("move %s: %w", file, renamed.error())));
      }
      // Recorded only after the rename succeeded, so a rollback touches nothing that did not move.
      moved.push_back({.From = file, .To = to});
    }
    report.archived = std::move(moved);
    // Side files moved without a database are listed in archived, but backup_path stays unset
    // because there is no database to go back to.
    if (files.front() == db_path) report.backup_path = backup;
  }

  // Peers that still have the moved file open must learn of it whatever happens next.
  auto announce = [&] {
    // With nothing moved, no peer can be holding an old file, so there is nothing to tell.
    if (report.archived.empty()) return;
    std::function<void(const std::string&)> notifier;
    {
      ResetHooks& h = GetResetHooks();
      std::lock_guard lock(h.mu);
      notifier = h.notifier;
    }
    if (!notifier) return;
    // The path is resolved once Open has had the chance to create the file again; if it cannot be
    // resolved, the path as given is passed on.
    Result<std::string> canonical = CanonicalPath(db_path);
    notifier(canonical ? *canonical : db_path);
  };

  if (Result<Database> fresh = Open(db_path, schema_step); !fresh) {
    announce();
    return Fail(WithReport(Errorf("create fresh sessions database: %w", fresh.error()), report));
  }
  // The fresh database is not left in the cache; a later user opens it anew.
  if (Status closed = CloseAll(); !closed) {
    announce();
    return Fail(WithReport(Errorf("close fresh sessions database: %w", closed.error()), report));
  }
  announce();
  Result<std::vector<LeftBehindEntry>> left = LeftBehindEntries(Dir(db_path), Base(db_path));
  if (!left) return Fail(WithReport(left.error(), report));
  report.left_behind = std::move(*left);
  return report;
}

}  // namespace quarn::db
