#include "internal/db/cache.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "internal/db/busy.hpp"
#include "internal/db/connection.hpp"
#include "internal/db/integrity.hpp"
#include "internal/db/stats.hpp"
#include "internal/db/timings.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::db {
namespace {

using detail::Connection;

struct Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Connection>> entries;  // guarded by mu
  std::map<std::string, std::shared_ptr<Connection>> readers;  // guarded by mu
};

// A reader holds no lock between its reads and has nothing to checkpoint.
Status CloseReader(const std::string& path, Connection& conn) {
  Result<Connection::Lease> lease = conn.Acquire(Context::Background());
  if (!lease) return Fail(Errorf("close %s: %w", path, lease.error()));
  if (Status closed = conn.CloseHeld(*lease); !closed) {
    return Fail(Errorf("close %s: %w", path, closed.error()));
  }
  return Ok();
}

Cache& GetCache() {
  static Cache* cache = new Cache();  // never destroyed: CloseAll empties it before exit
  return *cache;
}

Status EnableWAL(Database& db) {
  std::string mode;
  Status set = attemptWhileBusy(CurrentTimings().wal_wait, [&]() -> Status {
    mode = QUARN_TRY(db.QueryText("PRAGMA journal_mode=WAL"));
    return Ok();
  });
  if (!set) return Fail(Errorf("enable sqlite WAL mode: %w", set.error()));
  if (ToLowerASCII(mode) != "wal") return Fail(Errorf("sqlite journal mode is %q, want WAL", mode));
  // Read the schema once in the new mode: right after a switch that followed a read, SQLite
  // answers the first checkpoint with SQLITE_LOCKED until the schema has been loaded again.
  if (Result<std::int64_t> loaded = db.QueryInt("SELECT COUNT(*) FROM sqlite_master"); !loaded) {
    return Fail(Errorf("enable sqlite WAL mode: %w", loaded.error()));
  }
  return Ok();
}

// One open attempt. On a failure of the schema step the attempt's connection stays open in
// `failed_handle` for the rebuild decision.
Result<Database> OpenOnce(const std::string& path, const SchemaStep& schema_step, bool foreign_keys,
                          std::optional<Database>& failed_handle) {
  if (Status made = EnsureDir(Dir(path), 0700); !made) {
    return Fail(Errorf("create db dir: %w", made.error()));
  }
  // SQLite rebuilds a log's index at the connection's first read (its set-up reads already).
  (void)detail::TakeLogRecoveryOnThisThread();
  Result<std::shared_ptr<Connection>> conn =
      Connection::Open(path, {.read_only = false, .foreign_keys = foreign_keys});
  if (!conn) return Fail(Errorf("initialize sqlite connection: %w", conn.error()));
  Database db(*conn, /*managed=*/true);
  // The quick check reads every page, so it runs only when something says it is needed
  // (the file's last user ended without a clean close, a fault asked for it) or when the
  // file's record of the last one is a day old: start-up does not grow with the file.
  Result<std::optional<IntegrityCheckRecord>> last = LastIntegrityCheck(db);
  const bool unclean = detail::TakeLogRecoveryOnThisThread();
  const Time now = detail::Now();
  const bool asked = detail::TakeCheckRequest(path);
  const bool check = !last || detail::IntegrityCheckDue(*last, unclean || asked, now);
  // A new, empty file needs no record: checking it costs nothing, and its open writes nothing.
  bool record = false;
  if (check) {
    Result<std::int64_t> pages = db.QueryInt("PRAGMA page_count");
    record = pages && *pages > 0;
    // A failure changes nothing on disk: what made this open check makes the next one too.
    if (Status checked = checkIntegrity(db, path); !checked) {
      (void)detail::CloseAttempt(db);
      return Fail(checked.error());
    }
    // The check read the pages the log holds into the connection's cache (the file's own
    // came through its mapping); handing them back lets what the process allocates next
    // reuse that memory instead of growing the heap by as much again.
    (void)db.ExecScript("PRAGMA shrink_memory");
  }
  if (Status wal = EnableWAL(db); !wal) {
    (void)detail::CloseAttempt(db);
    return Fail(wal.error());
  }
  if (schema_step) {
    if (Status applied = schema_step(db); !applied) {
      // The file is left as it was (or moved aside); this process's next open of it checks.
      detail::RequestCheck(path);
      failed_handle = db;
      return Fail(Errorf("apply database migration: %w", applied.error()));
    }
  }
  // Recorded after the schema step, which must find a new file without tables of ours.
  if (record) (void)detail::RecordIntegrityCheck(db, {.At = now, .Result = "ok"});
  return db;
}

Result<Database> OpenSequence(const std::string& path, const SchemaStep& schema_step,
                              bool foreign_keys) {
  std::optional<Database> failed;
  Result<Database> first = OpenOnce(path, schema_step, foreign_keys, failed);
  if (first || !failed) return first;
  return detail::RebuildAfterMigrationFailure(
      path, *failed, first.error(), [&](std::optional<Database>& failed_again) {
        return OpenOnce(path, schema_step, foreign_keys, failed_again);
      });
}

// Called after a close-time checkpoint copied every frame: empties the log, so that the
// next process to open the file finds nothing to recover and knows the last user closed it
// cleanly (a log left with frames asks that open for an integrity check). The file itself
// stays, so no later start creates it again and syncs its directory. Best effort: it never
// waits for another process, and a failure leaves the file as the checkpoint did.
void EmptyLog(const Connection::Lease& lease, Connection& conn) {
  if (!conn.ExecHeld(lease, "PRAGMA busy_timeout = 0")) return;
  Result<Statement> truncate = conn.PrepareHeld(lease, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (truncate) (void)truncate->Step();
}

Status CheckpointAndClose(const std::string& path, Connection& conn) {
  std::vector<Error> errors;
  if (conn.CorruptionNoted()) {
    detail::RequestCheck(path);
    Database db(conn.shared_from_this(), /*managed=*/true);
    detail::MarkNeedsCheck(db);
  }
  Result<Connection::Lease> lease = conn.Acquire(Context::Background());
  if (!lease) return Fail(Errorf("close %s: %w", path, lease.error()));
  bool empty = false;
  {
    std::optional<Error> failed = detail::CheckpointFault(path);
    std::int64_t busy = 0, log = 0, done = 0;
    if (!failed) {
      Result<Statement> st = conn.PrepareHeld(*lease, "PRAGMA wal_checkpoint(PASSIVE)");
      Result<bool> row = st ? st->Step() : Result<bool>(Fail(st.error()));
      if (!row) {
        failed = row.error();
      } else if (*row) {
        busy = st->Int(0);
        log = st->Int(1);
        done = st->Int(2);
      }
    }
    detail::RecordCheckpoint(failed.has_value(), busy, log, done);
    if (failed) errors.push_back(Errorf("checkpoint %s: %w", path, *failed));
    empty = !failed && busy == 0 && log > 0 && done == log;
  }
  if (empty) EmptyLog(*lease, conn);
  if (Status closed = conn.CloseHeld(*lease); !closed) {
    errors.push_back(Errorf("close %s: %w", path, closed.error()));
  }
  if (errors.empty()) return Ok();
  return Fail(errors.size() == 1 ? errors.front() : Error::Join(std::move(errors)));
}

}  // namespace

Result<std::string> CanonicalPath(std::string_view path) {
  Result<std::string> abs = Abs(path);
  if (!abs) return Fail(Errorf("resolve database path: %w", abs.error()));
  return abs;
}

Result<Database> Open(std::string_view path, const SchemaStep& schema_step) {
  return OpenWithOptions(path, schema_step, false);
}

Result<Database> OpenWithOptions(std::string_view path, const SchemaStep& schema_step,
                                 bool foreign_keys) {
  const std::string canonical = QUARN_TRY(CanonicalPath(path));
  Cache& cache = GetCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.entries.find(canonical); it != cache.entries.end()) {
    return Database(it->second, /*managed=*/true);
  }
  Database db = QUARN_TRY(OpenSequence(canonical, schema_step, foreign_keys));
  cache.entries.emplace(canonical, db.connection());
  return db;
}

Result<Database> OpenReadOnlyStandalone(std::string_view path) {
  const std::string canonical = QUARN_TRY(CanonicalPath(path));
  Result<std::shared_ptr<Connection>> conn = Connection::Open(canonical, {.read_only = true});
  if (!conn) return Fail(Errorf("initialize read-only sqlite connection: %w", conn.error()));
  return Database(*conn, /*managed=*/false);
}

Result<Database> OpenReader(std::string_view path, const SchemaStep& schema_step,
                            bool foreign_keys) {
  const std::string canonical = QUARN_TRY(CanonicalPath(path));
  Cache& cache = GetCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.readers.find(canonical); it != cache.readers.end()) {
    return Database(it->second, /*managed=*/true);
  }
  // The main connection first: it checks the file, switches it to WAL and brings its schema
  // up to date, and it keeps the log and its index in place while the reader reads.
  if (!cache.entries.contains(canonical)) {
    Database main = QUARN_TRY(OpenSequence(canonical, schema_step, foreign_keys));
    cache.entries.emplace(canonical, main.connection());
  }
  Result<std::shared_ptr<Connection>> conn = Connection::Open(canonical, {.read_only = true});
  if (!conn) return Fail(Errorf("initialize read-only sqlite connection: %w", conn.error()));
  cache.readers.emplace(canonical, *conn);
  return Database(*conn, /*managed=*/true);
}

bool IsCached(std::string_view path) {
  Result<std::string> canonical = CanonicalPath(path);
  if (!canonical) return false;
  Cache& cache = GetCache();
  std::lock_guard lock(cache.mu);
  return cache.entries.contains(*canonical);
}

Status Close(std::string_view path) {
  const std::string canonical = QUARN_TRY(CanonicalPath(path));
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> reader;
  {
    Cache& cache = GetCache();
    std::lock_guard lock(cache.mu);
    if (auto it = cache.readers.find(canonical); it != cache.readers.end()) {
      reader = std::move(it->second);
      cache.readers.erase(it);
    }
    auto it = cache.entries.find(canonical);
    if (it != cache.entries.end()) {
      conn = std::move(it->second);
      cache.entries.erase(it);
    }
  }
  std::vector<Error> errors;
  // The reader goes first, so that the checkpoint at the main one's close is not held back.
  if (reader) {
    if (Status closed = CloseReader(canonical, *reader); !closed) errors.push_back(closed.error());
  }
  if (conn) {
    if (Status closed = CheckpointAndClose(canonical, *conn); !closed) {
      errors.push_back(closed.error());
    }
  }
  if (errors.empty()) return Ok();
  return Fail(errors.size() == 1 ? errors.front() : Error::Join(std::move(errors)));
}

Status CloseAll() {
  Cache& cache = GetCache();
  std::lock_guard lock(cache.mu);
  std::vector<Error> errors;
  for (auto& [path, conn] : cache.readers) {
    if (Status closed = CloseReader(path, *conn); !closed) errors.push_back(closed.error());
  }
  cache.readers.clear();
  for (auto& [path, conn] : cache.entries) {
    if (Status closed = CheckpointAndClose(path, *conn); !closed) errors.push_back(closed.error());
  }
  cache.entries.clear();
  if (errors.empty()) return Ok();
  return Fail(errors.size() == 1 ? errors.front() : Error::Join(std::move(errors)));
}

namespace detail {
void ForEachCached(const std::function<void(const std::string&, const Connection&)>& fn) {
  Cache& cache = GetCache();
  std::lock_guard lock(cache.mu);
  for (const auto& [path, conn] : cache.entries) fn(path, *conn);
}
}  // namespace detail

}  // namespace quarn::db
