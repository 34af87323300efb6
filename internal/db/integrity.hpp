// The two repairs of a first open: SQLite's quick check with a rebuild of stale indexes, and
// the move aside of a database whose schema step reported an incompatible schema.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::db {

/// One rebuild of stale indexes.
struct IndexRepair {
  std::string Path;   // canonical path of the database
  std::string Cause;  // the quick check's first line that asked for it
  Time At;
  /// "rebuilt stale SQLite indexes in <path> after an integrity check reported "<cause>"".
  std::string Describe() const;
};

/// One move aside of a database after its schema step failed, and the fresh start.
struct MigrationRecovery {
  std::string Path;          // canonical path of the database
  std::string BackupPath;    // where the previous database went; empty in a peer's record
  std::optional<Error> Err;  // the schema step's failure ("apply database migration: ...")
  bool Peer = false;         // another process rebuilt the file and this one learned of it
  Time At;                   // when the backup was done, or when a peer's notice arrived
  std::string Describe() const;
};

/// Marks `err` as a schema incompatibility: the text and the cause stay `err`'s.
Error SchemaIncompatible(Error err);
/// True when `err` or anything in its chain was marked by SchemaIncompatible.
bool IsSchemaIncompatible(const Error& err);

/// Why the database of a marked schema failure `err` must not be moved aside, or nothing
/// when it may: a cancelled or expired context, another process's writer lock, a read-only
/// file, or an SQLite failure that does not say the schema is incompatible (I/O, memory,
/// full disk, interrupt, corruption and the like are transient or need the user, never a
/// fresh start).
std::optional<std::string> unrebuildableReason(const Error& err);

/// The recorded repairs since the last take, in order; the list starts empty again.
/// Safe from any thread.
std::vector<IndexRepair> TakeIndexRepairs();
std::vector<MigrationRecovery> TakeMigrationRecoveries();

/// Replaces the function told of every rebuild (nothing removes it). It is called on the
/// opening thread while the connection cache's lock is held: it must not open or close
/// databases through the cache.
void SetMigrationRecoveryNotifier(std::function<void(const MigrationRecovery&)> notifier);

/// The last integrity check of a database, as the database itself records it so that every
/// process that opens the file shares it.
struct IntegrityCheckRecord {
  Time At;                  // when the check ran
  std::string Result;       // "ok", or the failure's text
  bool NeedsCheck = false;  // a fault seen since then asks the next open to check again
};

/// How long a good check holds for the opens of a file that ended cleanly.
inline constexpr std::chrono::hours kIntegrityCheckInterval{24};

/// The check `db` records, or nothing when it records none. Errors: SQLite's.
[[nodiscard]] Result<std::optional<IntegrityCheckRecord>> LastIntegrityCheck(Database& db);

/// What a check on request found: the record of the check before it, and its own.
struct IntegrityCheckReport {
  std::optional<IntegrityCheckRecord> Previous;
  IntegrityCheckRecord Now;
};

/// Checks the existing database at `path` at once, whatever its record says, through this
/// process's cached connection (opened without a schema step when not cached yet): the open
/// sequence's check with its stale-index repair, recorded in the file. A failed check is the
/// report's Now.Result, not an error; errors are those of resolving the path.
[[nodiscard]] Result<IntegrityCheckReport> CheckDatabaseNow(std::string_view path);

/// Runs SQLite's quick check on `db` (the file at canonical `path`); a report of nothing but
/// a stale index rebuilds every index and checks again. Errors: "run sqlite integrity check:
/// %w", "sqlite integrity check failed: %s", and the repair's own texts.
[[nodiscard]] Status checkIntegrity(Database& db, const std::string& path);

/// The first free backup name for a rebuild of `path` at time stamp `stamp`:
/// "<path>.migration-failed-<stamp>.bak", else "<path>.migration-failed-<stamp>-<n>.bak" for n
/// from 1 to 1000. Errors: "check backup path %s: %w", "no free backup path for %s".
[[nodiscard]] Result<std::string> backupPathFor(const std::string& path, std::string_view stamp);

/// The UTC time stamp of backup names: "20250314T093005Z".
std::string BackupStamp(const Time& t);

namespace detail {

/// An error with the system's text for `errnum` (no operation or path), carrying SysErrno.
Error ErrnoCause(int errnum);

/// True for a quick-check line that reports only a stale index (any letter case).
bool IsStaleIndexReport(std::string_view line);

/// The suffixes of SQLite's side files, in the order they are handled.
inline constexpr std::string_view kDatabaseFileSuffixes[] = {"-wal", "-shm", "-journal"};

/// Copies `src` to `dst` (created or truncated with mode 0600). Errors: "open %s: %w",
/// "create %s: %w", "copy %s to %s: %w", "close %s: %w".
[[nodiscard]] Status CopyFile(const std::string& src, const std::string& dst);

/// One open attempt on a fresh file, as the rebuild asks the open sequence for it. On a
/// failure in its schema step, `failed_handle` receives the attempt's still-open handle.
using OpenAttempt = std::function<Result<Database>(std::optional<Database>& failed_handle)>;

/// The rebuild after the marked schema failure `failure` (whose attempt left `handle` open) of
/// the database at `path`: closes `handle` in every case, and either leaves the file alone and
/// fails, or backs it up, removes the file set and returns `attempt`'s handle on the fresh
/// file (recording the recovery and telling the notifier).
[[nodiscard]] Result<Database> RebuildAfterMigrationFailure(const std::string& path,
                                                            Database handle, Error failure,
                                                            const OpenAttempt& attempt);

/// Whether an open must run the check: after any sign of an unclean end (`unclean`), when
/// the file records no check, a failed one, a fault since, or a good one older than the
/// interval (or dated after `now`: a clock set back proves nothing).
bool IntegrityCheckDue(const std::optional<IntegrityCheckRecord>& last, bool unclean,
                       const Time& now);

/// Stores `record` in `db`, replacing the one before. Never waits for another process's
/// writer lock: a busy file keeps its older record. Errors: SQLite's.
[[nodiscard]] Status RecordIntegrityCheck(Database& db, const IntegrityCheckRecord& record);

/// Asks the next open of `db` to check it, keeping the time and outcome of the last check.
/// Best effort, with RecordIntegrityCheck's wait.
void MarkNeedsCheck(Database& db);

/// Makes this process's next open of canonical `path` run the check; TakeCheckRequest tells
/// whether one was asked for and clears it. Safe from any thread.
void RequestCheck(const std::string& path);
bool TakeCheckRequest(const std::string& path);

/// Closes a connection of the open sequence without a checkpoint.
Status CloseAttempt(Database& handle);

}  // namespace detail

}  // namespace quarn::db
