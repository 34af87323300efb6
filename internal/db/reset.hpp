// The reset of a database: its file set moved aside under a free backup name, a fresh
// database created in its place, and a report of what else lies in its folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/cache.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::db {

/// One file moved by a reset (or moved back by its rollback).
struct ArchivedFile {
  std::string From;
  std::string To;
};

/// One entry of the database's folder that the reset left alone.
struct LeftBehindEntry {
  std::string Name;
  bool Directory = false;
  /// A file's size; for a folder the total size of every non-folder entry beneath it.
  std::int64_t Bytes = 0;
};

/// What a reset did. Also the payload of a reset's error once files were moved
/// (err.As<ResetReport>()), so that the caller can say where they are.
struct ResetReport {
  /// Where the database file went; empty when there was none (only side files, or nothing).
  std::string backup_path;
  /// The files moved, in order.
  std::vector<ArchivedFile> archived;
  /// The folder's other entries in name order (the database's own files and backups left
  /// out).
  std::vector<LeftBehindEntry> left_behind;
};

/// Resets the database at `db_path`: closes every cached connection of the process, moves
/// the database file and its "-wal", "-shm" and "-journal" files to a free backup name
/// ("<db>.pure-<UTC stamp>.bak", then "-1" up to "-1000"), creates a fresh database through
/// Open with `schema_step`, closes it again and reports the folder's other entries. A failed
/// move is undone as far as the renames back succeed. Once files stay moved, the reset
/// notifier (if any) is told the canonical database path. Not safe to run concurrently with
/// other opens of the same file in this process. Errors: "close session databases: %w",
/// "inspect sessions database: %w", "inspect %s: %w", "check backup path %s: %w",
/// "no free backup path for %s", "move %s: %w" joined with "restore %s: %w", "create fresh
/// sessions database: %w", "close fresh sessions database: %w", "inspect session directory:
/// %w", "measure %s: %w".
[[nodiscard]] Result<ResetReport> ResetDatabaseFiles(std::string_view db_path,
                                                     const SchemaStep& schema_step);

/// Replaces the function told of every reset that moved files (nothing removes it), so that
/// other processes sharing the file can close and reopen it. Called on the resetting thread
/// with no lock of this layer held.
void SetDatabaseResetNotifier(std::function<void(const std::string& db_path)> notifier);

/// The first free reset backup name of `db_path` at `stamp` (see ResetDatabaseFiles): free
/// means neither the name nor its side-file names exist.
[[nodiscard]] Result<std::string> resetBackupPath(const std::string& db_path,
                                                  std::string_view stamp);

namespace testhooks {
/// Called before each rename of a reset (and of its rollback); an errno returned makes that
/// rename fail with it. An empty function removes the fault.
void SetRenameFault(
    std::function<std::optional<int>(const std::string& from, const std::string& to)> fault);
}  // namespace testhooks

}  // namespace quarn::db
