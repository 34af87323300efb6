// The one way to the sessions database of a sessions folder: <dir>/sessions.db, opened through
// the process's connection cache with the sessions schema step. Every operation that takes a
// sessions folder uses platform::SessionDir() for an empty one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/db/cache.hpp"
#include "internal/db/database.hpp"
#include "internal/db/reset.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// "<session_dir>/sessions.db".
std::string rootDBPath(std::string_view session_dir);

/// The process's cached connection of the sessions database at `path`, opened (and created,
/// with its folder and current schema) on first use with EnsureCurrentSchema. Errors: those
/// of db::Open.
[[nodiscard]] Result<db::Database> cachedDB(std::string_view path);
/// cachedDB of rootDBPath(session_dir).
[[nodiscard]] Result<db::Database> OpenRootDB(std::string_view session_dir);
/// cachedDB for a path the caller chose.
[[nodiscard]] Result<db::Database> OpenBunDatabase(std::string_view path);

/// For readers, who never create a database: nothing (and no error) when the folder has no
/// sessions.db, else its cached connection. Errors: the look-up's, or the open's.
[[nodiscard]] Result<std::optional<db::Database>> openExistingSessionDB(
    std::string_view session_dir);
/// The same rule, with a separate read-only connection that the caller closes.
[[nodiscard]] Result<std::optional<db::Database>> openExistingSessionDBReadOnly(
    std::string_view session_dir);

/// Runs `fn(db::Database&)` on the folder's database and returns its result, or the open error.
template <class Fn>
auto QueryRootDatabase(std::string_view session_dir, Fn&& fn)
    -> std::invoke_result_t<Fn, db::Database&> {
  Result<db::Database> db = OpenRootDB(session_dir);
  if (!db) return Fail(db.error());
  return fn(*db);
}

/// Runs `fn(db::Tx&)` in one write transaction (BEGIN IMMEDIATE, busy retry) on the folder's
/// database: commits when it succeeds, rolls back and returns its error when it fails. The
/// function must run every statement through the Tx it gets. Returns fn's value (for a
/// Result) or the open, begin or commit error.
template <class Fn>
auto WriteRootDatabase(const Context& ctx, std::string_view session_dir, Fn&& fn)
    -> std::invoke_result_t<Fn, db::Tx&> {
  Result<db::Database> db = OpenRootDB(session_dir);
  if (!db) return Fail(db.error());
  Result<db::Tx> tx = db->BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  auto result = fn(*tx);
  if (!result) {
    (void)tx->Rollback();
    return result;
  }
  if (Status committed = tx->Commit(); !committed) return Fail(committed.error());
  return result;
}

/// Closes every cached connection of the process (db::CloseAll).
[[nodiscard]] Status CloseDatabases();

/// Moves the folder's database files aside and starts a fresh database (db::ResetDatabaseFiles
/// with the sessions schema step).
[[nodiscard]] Result<db::ResetReport> ResetDatabase(std::string_view session_dir);

}  // namespace quarn::dao
