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
  Result<std::shared_ptr<Connection>> conn =
      Connection::Open(path, {.read_only = false, .foreign_keys = foreign_keys});
  if (!conn) return Fail(Errorf("initialize sqlite connection: %w", conn.error()));
  Database db(*conn, /*managed=*/true);
  if (Status checked = checkIntegrity(db, path); !checked) {
    (void)detail::CloseAttempt(db);
    return Fail(checked.error());
  }
  // The check read the pages the log holds into the connection's cache (the file's own came
  // through its mapping); handing them back lets what the process allocates next reuse that
  // memory instead of growing the heap by as much again.
  (void)db.ExecScript("PRAGMA shrink_memory");
  if (Status wal = EnableWAL(db); !wal) {
    (void)detail::CloseAttempt(db);
    return Fail(wal.error());
  }
  if (schema_step) {
    if (Status applied = schema_step(db); !applied) {
      failed_handle = db;
      return Fail(Errorf("apply database migration: %w", applied.error()));
    }
  }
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

// The WAL length from which a close restarts the log. A process that opens the file after
// the last one closed rebuilds its WAL index by reading every valid frame, and as the rebuilt
// index marks nothing as copied, it appends further and copies the same pages again at its
// own close: left alone, the log only restarts after SQLite's 1,000-frame auto-checkpoint,
// which lands on some commit of a later run. Each restart costs a sync of the new log
// header; at a quarter of the auto-checkpoint's length that sync comes every few runs.
constexpr std::int64_t kResetLogFrames = 256;

// Called after a close-time checkpoint copied every frame: restarts the log, then writes one
// frame (page 1, unchanged) so that the new header and its sync come here, at exit, rather
// than on the next process's first commit. The file keeps its length: appending to a
// truncated one costs every later sync of it a metadata commit too. Best effort: it never
// waits for another process, and a failure leaves the file as the checkpoint did.
void ResetLog(const Connection::Lease& lease, Connection& conn) {
  if (!conn.ExecHeld(lease, "PRAGMA busy_timeout = 0")) return;
  {
    Result<Statement> restart = conn.PrepareHeld(lease, "PRAGMA wal_checkpoint(RESTART)");
    if (!restart) return;
    Result<bool> row = restart->Step();
    if (!row || !*row || restart->Int(0) != 0) return;
  }
  if (!conn.ExecHeld(lease, "BEGIN IMMEDIATE")) return;
  std::optional<std::int64_t> version;
  {
    Result<Statement> read = conn.PrepareHeld(lease, "PRAGMA user_version");
    if (read) {
      if (Result<bool> got = read->Step(); got && *got) version = read->Int(0);
    }
  }
  const bool written =
      version && conn.ExecHeld(lease, Sprintf("PRAGMA user_version = %d", *version));
  if (!written || !conn.ExecHeld(lease, "COMMIT")) (void)conn.ExecHeld(lease, "ROLLBACK");
}

Status CheckpointAndClose(const std::string& path, Connection& conn) {
  std::vector<Error> errors;
  Result<Connection::Lease> lease = conn.Acquire(Context::Background());
  if (!lease) return Fail(Errorf("close %s: %w", path, lease.error()));
  bool reset = false;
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
    reset = !failed && busy == 0 && log >= kResetLogFrames && done == log;
  }
  if (reset) ResetLog(*lease, conn);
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
