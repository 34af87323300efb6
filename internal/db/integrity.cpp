/*
 * Checks a database with SQLite's quick check, repairs stale indexes with REINDEX, and replaces a
 * database whose migration failed with a fresh one after backing it up. Repairs and recoveries
 * gather in process-wide lists, guarded by mutexes, until a caller takes them. The last check's
 * outcome lives in a one-row table inside the database itself, and IntegrityCheckDue decides from
 * such a record whether to check again. The rebuild depends on its order: the snapshot needs the
 * handle open, the raw copy needs it closed, and the old files go only after both the backup and
 * the close succeeded.
 */
#include "internal/db/integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <set>

#include "internal/db/busy.hpp"
#include "internal/db/cache.hpp"
#include "internal/db/connection.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/db/timings.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::db {
namespace {

// Empty payload type: its presence in an error chain is the whole mark, and IsSchemaIncompatible
// looks it up by type.
struct SchemaIncompatibleMark {};

// Each member has its own mutex, and no function here holds two of them at once, so there is no
// lock order to keep.
struct Records {
  std::mutex repairs_mu;
  std::vector<IndexRepair> repairs;  // guarded by repairs_mu
  std::mutex recoveries_mu;
  std::vector<MigrationRecovery> recoveries;  // guarded by recoveries_mu
  std::mutex notifier_mu;
  std::function<void(const MigrationRecovery&)> notifier;  // guarded by notifier_mu
};

Records& GetRecords() {
  // The static is initialised once even under concurrent first calls. Leaking it lets threads or
  // static destructors that run at exit still use the records.
  static Records* records = new Records();  // never destroyed
  return *records;
}

void RecordIndexRepair(IndexRepair repair) {
  // The text is built first because the repair is moved into the list below.
  const std::string text = repair.Describe();
  {
    Records& r = GetRecords();
    std::lock_guard lock(r.repairs_mu);
    r.repairs.push_back(std::move(repair));
  }
  log::Warn("db", text);
}

void RecordMigrationRecovery(const MigrationRecovery& recovery) {
  Records& r = GetRecords();
  {
    std::lock_guard lock(r.recoveries_mu);
    r.recoveries.push_back(recovery);
  }
  log::Warn("db", recovery.Describe());
  // The function is copied under the lock and called after its release, so a notifier may itself
  // replace the notifier or take the recoveries without deadlock. The recovery is already in the
  // list when it runs.
  std::function<void(const MigrationRecovery&)> notifier;
  {
    std::lock_guard lock(r.notifier_mu);
    notifier = r.notifier;
  }
  if (notifier) notifier(recovery);
}

// The check reads every page of the file: through a mapping SQLite reads them in place,
// without a read call and a cache copy per page (a 2 MB file opens 3-4 ms sooner here). The
// mapping lasts for the check alone, so that a long-lived process does not keep the whole
// file among its resident pages. Both settings are best effort: without them the check
// reads as before.
Result<std::string> QuickCheck(Database& db) {
  (void)db.ExecScript("PRAGMA mmap_size = 1073741824");
  // The report is held in a variable so that the mapping is switched off again whether the check
  // succeeded or failed.
  Result<std::string> report = db.QueryText(detail::IntegrityCheckPragma());
  (void)db.ExecScript("PRAGMA mmap_size = 0");
  return report;
}

// Copies `path` to `backup` in one compact copy through VACUUM INTO. On failure the WAL is
// checkpointed, so that a raw copy taken once the handle is closed (CopyFileSet) holds as
// much as it can.
Status SnapshotDatabase(Database& db, const std::string& backup) {
  // An empty file made here gives the backup its private mode; VACUUM INTO accepts it.
  const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // A failed create is not an error here: O_EXCL leaves an existing file alone, and VACUUM INTO
  // then refuses a file that is not empty, which is the failure reported.
  if (fd >= 0) ::close(fd);
  // The path is a bound parameter, so quotes in it need no escaping.
  Result<ExecResult> vacuum = db.Exec("VACUUM INTO ?", {backup});
  if (vacuum) {
    (void)::chmod(backup.c_str(), 0600);
    return Ok();
  }
  (void)db.ExecScript("PRAGMA wal_checkpoint(TRUNCATE)");
  return Fail(Errorf("vacuum database: %w", vacuum.error()));
}

// Raw copies of every file of `path` (which still fail the step: a raw copy of a WAL database
// is only a best effort). Only once the handle is closed: a descriptor of the file opened and
// closed here while SQLite holds it would drop its locks.
Status CopyFileSet(const std::string& path, const std::string& backup, Error vacuum_failure) {
  // The vacuum failure goes in first, so the list is never empty and the joined error leads with
  // the original cause.
  std::vector<Error> errors;
  errors.push_back(std::move(vacuum_failure));
  if (Status copied = detail::CopyFile(path, backup); !copied) errors.push_back(copied.error());
  for (std::string_view suffix : detail::kDatabaseFileSuffixes) {
    const std::string src = path + std::string(suffix);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
      // A side file that does not exist is normal, since which ones are present depends on the
      // journal mode and on how the database was last closed.
      if (errno != ENOENT)
        errors.push_back(Errorf("inspect %s: %w", src, detail::ErrnoCause(errno)));
      continue;
    }
    // The suffix goes after the whole backup name: "x.bak" gets "x.bak-wal", which is where SQLite
    // looks for the log when it opens the copy.
    if (Status copied = detail::CopyFile(src, backup + std::string(suffix)); !copied) {
      errors.push_back(copied.error());
    }
  }
  return Fail(Error::Join(std::move(errors)));
}

// Tries every file even after one fails and reports the failures together. A file that is already
// gone counts as removed.
Status RemoveFileSet(const std::string& path) {
  std::vector<Error> errors;
  std::vector<std::string> files{path};
  for (std::string_view suffix : detail::kDatabaseFileSuffixes)
    files.push_back(path + std::string(suffix));
  for (const std::string& file : files) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      errors.push_back(Errorf("remove %s: %w", file, detail::ErrnoCause(errno)));
    }
  }
  if (errors.empty()) return Ok();
  return Fail(Error::Join(std::move(errors)));
}

}  // namespace

std::string IndexRepair::Describe() const {
  return Sprintf("rebuilt stale SQLite indexes in %s after an integrity check reported %q", Path,
                 Cause);
}

std::string MigrationRecovery::Describe() const {
  // A peer's record carries no backup path, so its text names only the database.
  if (Peer) {
    return Sprintf("another Quarn process rebuilt the database at %s after a failed migration",
                   Path);
  }
  const std::string err_text = Err ? Err->message() : std::string();
  return Sprintf(
      "database migration failed for %s (%s); backed up the previous database to %s and "
      "started a new empty database",
      Path, err_text, BackupPath);
}

Error SchemaIncompatible(Error err) {
  // The message is copied before `err` is moved in as the cause.
  std::string text = err.message();
  return Error::WithCause(std::move(text), std::move(err)).WithPayload(SchemaIncompatibleMark{});
}

bool IsSchemaIncompatible(const Error& err) { return err.As<SchemaIncompatibleMark>() != nullptr; }

std::optional<std::string> unrebuildableReason(const Error& err) {
  // The first match gives the reason, so cancellation is named ahead of whatever SQLite error came
  // with it.
  if (IsError(err, kCanceled) || IsError(err, kDeadlineExceeded)) {
    return "the migration was cancelled";
  }
  // The primary-code test further down would also turn away plain busy and read-only codes;
  // testing them here gives the user a more exact reason.
  if (isSQLiteBusy(err)) return "another process holds the SQLite writer lock";
  if (isSQLiteReadOnly(err)) return "the database file is read-only";
  if (const std::optional<int> code = SQLiteErrorCode(err)) {
    // Only what a statement says about the file's shape or data (a missing or existing
    // object, a constraint that legacy rows break) justifies a fresh start.
    const int primary = *code & 0xff;
    // Extended codes keep the primary code in their low byte: a unique-constraint failure is 2067,
    // and 2067 & 0xff is 19, SQLITE_CONSTRAINT, so it may lead to a rebuild.
    if (primary != kSQLiteError && primary != kSQLiteConstraint && primary != kSQLiteMismatch) {
      return "SQLite reported an error that is not a schema incompatibility";
    }
  }
  if (IsError(err, kConnectionClosed) || IsError(err, kConnectionBusyOnThisThread) ||
      IsError(err, kTxDone) || IsError(err, kConnectionRequired)) {
    return "the database connection was not usable";
  }
  // An error without an SQLite code that matches nothing above also ends here, so callers must
  // first check that the failure was marked as a schema incompatibility.
  return std::nullopt;
}

std::vector<IndexRepair> TakeIndexRepairs() {
  Records& r = GetRecords();
  std::lock_guard lock(r.repairs_mu);
  // Taking and emptying happen under one lock, so each entry reaches exactly one caller.
  return std::exchange(r.repairs, {});
}

std::vector<MigrationRecovery> TakeMigrationRecoveries() {
  Records& r = GetRecords();
  std::lock_guard lock(r.recoveries_mu);
  return std::exchange(r.recoveries, {});
}

// A recovery that copied the previous function just before this call may still run it after this
// returns, so whatever that function uses must outlive the switch.
void SetMigrationRecoveryNotifier(std::function<void(const MigrationRecovery&)> notifier) {
  Records& r = GetRecords();
  std::lock_guard lock(r.notifier_mu);
  r.notifier = std::move(notifier);
}

namespace detail {

Error ErrnoCause(int errnum) { return Error(ErrnoText(errnum)).WithPayload(SysErrno{errnum}); }

// Looks for the phrase anywhere in the line. "wrong # of entries in index idx_a" matches and leads
// to a REINDEX; "row 3 missing from index idx_a" does not, and checkIntegrity treats it as a
// failure.
bool IsStaleIndexReport(std::string_view line) {
  return ToLowerASCII(line).find("wrong # of entries in index") != std::string::npos;
}

Status CopyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Errorf("open %s: %w", src, ErrnoCause(errno)));
  // The mode given to open applies only to a file it creates; the fchmod below narrows one that
  // already existed.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(in);
    return Fail(Errorf("create %s: %w", dst, ErrnoCause(e)));
  }
  (void)::fchmod(out, 0600);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(in);
      ::close(out);
      return Fail(Errorf("copy %s to %s: %w", src, dst, ErrnoCause(e)));
    }
    // write may take fewer bytes than asked. With n = 65536 and a first write of 40960, the next
    // pass starts at buf + 40960 and asks for the remaining 24576.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(in);
        ::close(out);
        return Fail(Errorf("copy %s to %s: %w", src, dst, ErrnoCause(e)));
      }
      done += w;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so this result counts as part of the
  // copy.
  if (::close(out) != 0) return Fail(Errorf("close %s: %w", dst, ErrnoCause(errno)));
  return Ok();
}

bool IntegrityCheckDue(const std::optional<IntegrityCheckRecord>& last, bool unclean,
                       const Time& now) {
  if (unclean || !last || last->NeedsCheck || last->Result != "ok") return true;
  const std::chrono::nanoseconds age = now - last->At;
  // A good check from 23 hours ago is still valid, while one exactly 24 hours old is due. A record
  // dated an hour ahead gives an age of -1 h and is due as well.
  return age < std::chrono::nanoseconds::zero() || age >= kIntegrityCheckInterval;
}

Status RecordIntegrityCheck(Database& db, const IntegrityCheckRecord& record) {
  // With no timeout a locked file fails at once instead of holding up the caller.
  QUARN_TRY(db.ExecScript("PRAGMA busy_timeout = 0"));
  // QUARN_TRY returns from this lambda only, so the busy timeout below is restored on failure too.
  Status stored = [&]() -> Status {
    // The CHECK on the primary key allows only the row with id 1, so the insert below either
    // creates that row or overwrites it.
    QUARN_TRY(db.ExecScript(
        "CREATE TABLE IF NOT EXISTS integrity_checks (id INTEGER PRIMARY KEY CHECK (id = 1), "
        "checked_at TEXT NOT NULL, result TEXT NOT NULL, needs_check INTEGER NOT NULL)"));
    QUARN_TRY(db.Exec(
        "INSERT INTO integrity_checks (id, checked_at, result, needs_check) VALUES (1, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET checked_at = excluded.checked_at, "
        "result = excluded.result, needs_check = excluded.needs_check",
        {FormatRFC3339Nano(record.At), record.Result, record.NeedsCheck ? 1 : 0}));
    return Ok();
  }();
  (void)db.ExecScript(
      Sprintf("PRAGMA busy_timeout = %d", static_cast<int>(CurrentTimings().busy_timeout.count())));
  return stored;
}

namespace {
struct CheckRequests {
  std::mutex mu;
  std::set<std::string> paths;  // guarded by mu
};
CheckRequests& GetCheckRequests() {
  static CheckRequests* requests = new CheckRequests();  // never destroyed
  return *requests;
}
}  // namespace

void RequestCheck(const std::string& path) {
  CheckRequests& r = GetCheckRequests();
  std::lock_guard lock(r.mu);
  // A set, so several requests for one path before the next open ask for a single check. Paths are
  // compared as text, so both sides must pass the canonical form.
  r.paths.insert(path);
}

bool TakeCheckRequest(const std::string& path) {
  CheckRequests& r = GetCheckRequests();
  std::lock_guard lock(r.mu);
  // Erasing tests and clears in one step under the lock, so two concurrent openers cannot both
  // take the same request.
  return r.paths.erase(path) != 0;
}

// Reads the record and writes it back with only the flag changed: {T, "ok", false} becomes {T,
// "ok", true}, which IntegrityCheckDue answers with true however recent T is.
void MarkNeedsCheck(Database& db) {
  Result<std::optional<IntegrityCheckRecord>> last = LastIntegrityCheck(db);
  IntegrityCheckRecord record;
  if (last && *last) record = **last;
  // The result is empty when there was no record to start from; this text is not "ok", so it asks
  // for a check by itself too.
  if (record.Result.empty()) record.Result = "not checked";
  record.NeedsCheck = true;
  (void)RecordIntegrityCheck(db, record);
}

Status CloseAttempt(Database& handle) {
  // A handle without a connection counts as closed.
  if (!handle.valid()) return Ok();
  auto lease = QUARN_TRY(handle.connection()->Acquire(Context::Background()));
  return handle.connection()->CloseHeld(lease);
}

Result<Database> RebuildAfterMigrationFailure(const std::string& path, Database handle,
                                              Error failure, const OpenAttempt& attempt) {
  // An unmarked failure says nothing about the schema, so it goes back unchanged and the file is
  // not touched.
  if (!IsSchemaIncompatible(failure)) {
    (void)CloseAttempt(handle);
    return Fail(std::move(failure));
  }
  if (std::optional<std::string> reason = unrebuildableReason(failure)) {
    (void)CloseAttempt(handle);
    return Fail(Errorf("%w (%s; the database was left untouched)", failure, *reason));
  }

  MigrationRecovery recovery;
  recovery.Path = path;
  recovery.Err = failure;
  // Sets BackupPath before taking the snapshot, so that the code after it can tell a failed
  // snapshot from a failure to inspect the file or find a name.
  Status backup = [&]() -> Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return Fail(Errorf("inspect database before rebuild: %w", ErrnoError("stat", path, errno)));
    }
    recovery.BackupPath = QUARN_TRY(backupPathFor(path, BackupStamp(detail::Now())));
    QUARN_TRY(SnapshotDatabase(handle, recovery.BackupPath));
    recovery.At = Time::Now();
    return Ok();
  }();
  // Comes after the snapshot, which needs the connection, and before the raw copy and the removal,
  // which must not run while SQLite has the file open.
  Status closed = CloseAttempt(handle);
  // Only a failed snapshot leaves both an error and a backup name. CopyFileSet fails even when its
  // copies succeed, so this path keeps the original database in place.
  if (!backup && !recovery.BackupPath.empty()) {
    Status copied = CopyFileSet(path, recovery.BackupPath, backup.error());
    backup = Fail(Errorf("back up database before rebuild: %w", copied.error()));
  }

  // Removal is tried only in the last branch, where the backup and the close have both succeeded;
  // any failure stops the rebuild before a new file is opened.
  std::optional<Error> step_failure;
  if (!backup) {
    std::vector<Error> errors{backup.error()};
    if (!closed) errors.push_back(closed.error());
    step_failure = errors.size() == 1 ? errors.front() : Error::Join(std::move(errors));
  } else if (!closed) {
    step_failure = Errorf("close failed database: %w", closed.error());
  } else if (Status removed = RemoveFileSet(path); !removed) {
    step_failure = removed.error();
  }
  if (step_failure) {
    // The migration failure stays in the joined error, so the caller sees why a rebuild was tried
    // as well as why it stopped.
    return Fail(Error::Join(
        {failure, Errorf("rebuild database after migration failure: %w", *step_failure)}));
  }

  std::optional<Database> failed_again;
  Result<Database> fresh = attempt(failed_again);
  if (!fresh) {
    // A second schema failure leaves another open handle, which is closed here. There is no second
    // rebuild.
    if (failed_again) (void)CloseAttempt(*failed_again);
    return Fail(Error::Join({failure, Errorf("open database rebuilt from %s: %w",
                                             recovery.BackupPath, fresh.error())}));
  }
  // Recorded only once the fresh database is open. If that open fails, the error above carries the
  // backup path instead.
  RecordMigrationRecovery(recovery);
  return fresh;
}

}  // namespace detail

// The stamp has whole-second precision, so two rebuilds within one second share it; backupPathFor
// then tells them apart by number.
std::string BackupStamp(const Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<std::string> backupPathFor(const std::string& path, std::string_view stamp) {
  for (int n = 0; n <= 1000; ++n) {
    const std::string candidate = n == 0 ? path + ".migration-failed-" + std::string(stamp) + ".bak"
                                         : Sprintf("%s.migration-failed-%s-%d.bak", path, stamp, n);
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link makes the name count as taken.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // ENOENT is the one answer that proves the name free. The name is not reserved here; the file
    // is created later by the backup.
    if (errno == ENOENT) return candidate;
    return Fail(Errorf("check backup path %s: %w", candidate, detail::ErrnoCause(errno)));
  }
  return Fail(Errorf("no free backup path for %s", path));
}

Result<std::optional<IntegrityCheckRecord>> LastIntegrityCheck(Database& db) {
  // Looking for the table first makes a database that was never checked yield "no record" rather
  // than an SQL error.
  Result<std::int64_t> present = db.QueryInt(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'integrity_checks'");
  if (!present) return Fail(present.error());
  if (*present == 0) return std::optional<IntegrityCheckRecord>();
  Result<Statement> row =
      db.Query("SELECT checked_at, result, needs_check FROM integrity_checks WHERE id = 1");
  if (!row) return Fail(row.error());
  Result<bool> got = row->Step();
  if (!got) return Fail(got.error());
  // The table can exist without its row, which also means no recorded check.
  if (!*got) return std::optional<IntegrityCheckRecord>();
  IntegrityCheckRecord record;
  // An unreadable time stays the zero time, which is never recent enough to skip a check.
  if (Result<Time> at = ParseRFC3339(row->Text(0)); at) record.At = *at;
  record.Result = row->Text(1);
  record.NeedsCheck = row->Int(2) != 0;
  return std::optional<IntegrityCheckRecord>(std::move(record));
}

Result<IntegrityCheckReport> CheckDatabaseNow(std::string_view path) {
  // The cache lookup and the check request both go by path, so they need the same canonical
  // spelling.
  const std::string canonical = QUARN_TRY(CanonicalPath(path));
  IntegrityCheckReport report;
  // Read before the check, which overwrites the one stored record. If this read fails, Previous
  // just stays empty.
  if (Result<Database> reader = OpenReadOnlyStandalone(canonical)) {
    if (Result<std::optional<IntegrityCheckRecord>> last = LastIntegrityCheck(*reader)) {
      report.Previous = std::move(*last);
    }
    (void)reader->Close();
  }
  report.Now.At = detail::Now();
  // With a connection already cached, the check is run and recorded directly here; otherwise the
  // request below makes the coming open run it.
  if (IsCached(canonical)) {
    Result<Database> db = Open(canonical);
    if (!db) return Fail(db.error());
    if (Status checked = checkIntegrity(*db, canonical); !checked) {
      report.Now.Result = checked.error().message();
      report.Now.NeedsCheck = true;
      (void)detail::RecordIntegrityCheck(*db, report.Now);
      return report;
    }
    (void)detail::RecordIntegrityCheck(*db, {.At = report.Now.At, .Result = "ok"});
    report.Now.Result = "ok";
    return report;
  }
  detail::RequestCheck(canonical);
  Result<Database> db = Open(canonical);
  if (!db) {
    // Whatever made the open fail becomes the result text, so the caller still gets a report.
    report.Now.Result = db.error().message();
    report.Now.NeedsCheck = true;
    return report;
  }
  report.Now.Result = "ok";
  // The record stored in the file replaces the values set above; if it cannot be read, the report
  // keeps "ok" with the time taken before the open.
  if (Result<std::optional<IntegrityCheckRecord>> last = LastIntegrityCheck(*db); last && *last) {
    report.Now = std::move(**last);
  }
  return report;
}

Status checkIntegrity(Database& db, const std::string& path) {
  Result<std::string> report = QuickCheck(db);
  if (!report) return Fail(Errorf("run sqlite integrity check: %w", report.error()));
  if (*report == "ok") return Ok();
  // Only a stale index can be rebuilt from intact table data; any other report fails without
  // changing the file.
  if (!detail::IsStaleIndexReport(*report)) {
    return Fail(Errorf("sqlite integrity check failed: %s", *report));
  }
  const std::chrono::milliseconds lock_wait = CurrentTimings().repair_lock_wait;
  // REINDEX needs the writer lock, so a busy result is retried within the configured wait.
  Status reindexed = attemptWhileBusy(lock_wait, [&] { return db.ExecScript("REINDEX"); });
  if (reindexed) {
    // A REINDEX that succeeds is not proof enough: the database must pass a second check, and a
    // second bad report fails without another repair.
    Result<std::string> again = QuickCheck(db);
    if (!again) {
      return Fail(Errorf("run sqlite integrity check after index repair: %w", again.error()));
    }
    if (*again != "ok") {
      return Fail(Errorf("sqlite integrity check failed after index repair: %s", *again));
    }
    // Recorded only after the second check passed, with the first report as the cause.
    RecordIndexRepair({.Path = path, .Cause = *report, .At = Time::Now()});
    return Ok();
  }
  // From here on REINDEX itself failed. Each message keeps the first report next to the new error,
  // so the stale index is not lost from view.
  const Error& err = reindexed.error();
  if (isSQLiteBusy(err)) {
    return Fail(Errorf(
        "sqlite reported a stale index (%s) but the writer lock was unavailable for %s, so it "
        "was not repaired: another process still holds the SQLite writer lock on %s; stop it "
        "and retry: %w",
        *report, lock_wait, path, err));
  }
  if (isSQLiteReadOnly(err)) {
    return Fail(Errorf(
        "sqlite reported a stale index (%s) but %s is read-only, so it could not be repaired: %w",
        *report, path, err));
  }
  return Fail(Errorf("repair SQLite indexes after integrity check %q: %w", *report, err));
}

}  // namespace quarn::db
