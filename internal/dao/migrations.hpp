// Making a sessions database current: the root schema on an empty file, the recorded
// migrations in version order, and the check of every required column.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// One recorded change of the file's shape. `apply` runs inside the migration's own
/// transaction.
struct schemaMigration {
  int version = 0;
  std::string_view name;
  Status (*apply)(db::Tx& tx) = nullptr;
};

/// The 26 migrations (versions 16 to 35 and 41 to 46), in version order.
std::span<const schemaMigration> schemaMigrations();

/// The schema step of every sessions database (see db::SchemaStep): creates the root schema
/// on an empty file, applies the migrations the file does not record and checks the
/// required columns. A failure of the migrations and a missing column come back marked
/// db::SchemaIncompatible ("apply schema migrations: %w", "database schema is incompatible:
/// table %s is missing columns %s"); the other failures are plain ("inspect database schema:
/// %w", "begin schema initialization: %w", "recheck database schema: %w", "initialize
/// database schema: %w", "commit database schema: %w", "inspect table %s: %w"). Safe to run
/// from several processes on one file at once: each write step re-reads its decision inside
/// an immediate transaction.
[[nodiscard]] Status EnsureCurrentSchema(db::Database& db);

/// Brings schema_migrations to its current shape, then applies each unrecorded migration in
/// a transaction of its own. Errors: "begin schema migration %d: %w", "apply schema
/// migration %d (%s): %w", "record schema migration %d: %w", and SQLite's, unwrapped.
[[nodiscard]] Status applySchemaMigrations(db::Database& db);
[[nodiscard]] Status ensureSchemaMigrationsTable(db::Database& db);

/// Whether the table exists. Error: "check table %s: %w".
[[nodiscard]] Result<bool> tableExists(db::Executor& ex, std::string_view table);
/// The column names of `table` (empty when it does not exist). `table` must come from a
/// fixed list in the code: it is written into the statement.
[[nodiscard]] Result<std::set<std::string>> tableColumns(db::Executor& ex, std::string_view table);
/// Adds the column unless the table has one of that exact name. Error: "add %s.%s: %w".
[[nodiscard]] Status addColumnIfMissing(db::Executor& ex, std::string_view table,
                                        std::string_view column, std::string_view definition);
/// Creates the Responses storage tables and indexes in their first shape (IF NOT EXISTS).
/// Error: "create %s: %w".
[[nodiscard]] Status createResponseRuntimeTables(db::Executor& ex);

}  // namespace quarn::dao
