// The process-wide connection cache: one connection per database file, keyed by the file's
// canonical path, opened once with an integrity check, WAL and the caller's schema step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/error.hpp"

namespace quarn::db {

/// Makes a file's schema current on its first open in the process. It gets the fresh
/// connection (managed: closing it does nothing) and runs on the opening thread while the
/// cache's lock is held, so it must not open or close databases through the cache. Mark an
/// error with SchemaIncompatible to let the open move the file aside and start afresh.
using SchemaStep = std::function<Status(Database& db)>;

/// `path` made absolute against the working directory and lexically cleaned (symbolic links
/// are not resolved). Error: "resolve database path: %w".
[[nodiscard]] Result<std::string> CanonicalPath(std::string_view path);

/// OpenWithOptions with foreign keys off.
[[nodiscard]] Result<Database> Open(std::string_view path, const SchemaStep& schema_step = {});

/// The cached connection of `path`, or a first open: creates the folder (0700) and the file
/// (0600), connects, runs the integrity check with stale-index repair, switches to WAL, runs
/// `schema_step` and caches the connection. When the file is cached already, `schema_step`
/// and `foreign_keys` are ignored. A failed open caches nothing; a marked schema failure may
/// back the file up and rebuild it (see integrity.hpp). Opens of every file are serialized.
/// Errors: "resolve database path: %w", "create db dir: %w", "initialize sqlite connection:
/// %w", the integrity check's texts, "enable sqlite WAL mode: %w", "sqlite journal mode is
/// %q, want WAL", "apply database migration: %w" and the rebuild's texts.
[[nodiscard]] Result<Database> OpenWithOptions(std::string_view path, const SchemaStep& schema_step,
                                               bool foreign_keys);

/// A separate read-only connection: not cached, checked, migrated or switched to WAL, and
/// never creating anything. The caller owns it and closes it (Database::Close). Errors:
/// "resolve database path: %w", "initialize read-only sqlite connection: %w".
[[nodiscard]] Result<Database> OpenReadOnlyStandalone(std::string_view path);

/// The file's cached reader: a second connection, read-only, that the cache opens after the
/// file's main one (OpenWithOptions with `schema_step` and `foreign_keys`, when that is not
/// open yet). With the file in WAL mode a read on it neither waits for a transaction on the
/// main connection nor holds one up; it sees what was committed when the read began. Writes
/// on it fail (SQLite's read-only error). Closed with the main connection by Close and
/// CloseAll. Errors: OpenWithOptions's, "initialize read-only sqlite connection: %w".
[[nodiscard]] Result<Database> OpenReader(std::string_view path, const SchemaStep& schema_step,
                                          bool foreign_keys);

/// Whether the canonical path of `path` has a cached connection.
bool IsCached(std::string_view path);

/// Takes the file's connections out of the cache, closes its reader, then checkpoints
/// (PASSIVE) and closes the main one; success when none was cached. Waits for each
/// connection's current user. Errors: "checkpoint %s: %w" and "close %s: %w", joined.
[[nodiscard]] Status Close(std::string_view path);

/// Checkpoints and closes every cached connection and empties the cache, whatever fails;
/// returns the errors of all files joined. Holds the cache's lock throughout.
[[nodiscard]] Status CloseAll();

namespace detail {
class Connection;
/// Calls `fn` for every cached connection while the cache's lock is held.
void ForEachCached(const std::function<void(const std::string& path, const Connection& conn)>& fn);
}  // namespace detail

}  // namespace quarn::db
