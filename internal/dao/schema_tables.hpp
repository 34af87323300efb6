// The shape of sessions.db as data: every table with its columns, constraints and indexes,
// from which the root schema text, the migrations' CREATE statements and the required-columns
// table are built. One source file per group of tables (schema_<group>.cpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarn::dao {

struct ColumnSpec {
  std::string_view name;
  std::string_view definition;  // declared type and column constraints
  int added_by_migration = 0;   // 0: part of the table's root shape
};

struct IndexSpec {
  std::string_view name;
  std::string_view table;
  std::string_view columns;  // "session_id, type"
  bool unique = false;
  std::string_view where{};  // partial-index predicate
  /// The predicate is "status IN (<the non-terminal run statuses>)".
  bool where_active_runs = false;
  int added_by_migration = 0;  // 0: created by the root schema text
};

struct TableSpec {
  std::string_view name;
  std::span<const ColumnSpec> columns;
  std::span<const std::string_view> constraints{};
  std::span<const IndexSpec> indexes{};
  int added_by_migration = 0;  // 0: created by the root schema text
};

// The groups, each in its own file.
std::span<const TableSpec> SessionTables();   // log, catalogue, usage, leases
std::span<const TableSpec> RunTables();       // runs, turns, intents, input resources
std::span<const TableSpec> ResponseTables();  // Responses API storage
std::span<const TableSpec> DeliveryTables();  // attachments and deliveries
std::span<const TableSpec> StoreTables();     // channel tools, cron, supervisor, worktrees

/// The table or index of that name; a name not in the schema is a bug (fatal).
const TableSpec& FindTable(std::string_view name);
const IndexSpec& FindIndex(std::string_view name);

/// "CREATE TABLE [IF NOT EXISTS] <name> (\n  <col> <definition>,\n  ...\n)" for the table's
/// root shape (columns added by migrations left out), or its full shape, minus `omit`.
enum class Shape { kRoot, kFull };
std::string CreateTableSQL(const TableSpec& table, bool if_not_exists, Shape shape,
                           std::span<const std::string_view> omit = {});
std::string CreateTableSQL(std::string_view table, bool if_not_exists, Shape shape = Shape::kFull,
                           std::span<const std::string_view> omit = {});
/// "CREATE [UNIQUE] INDEX [IF NOT EXISTS] <name> ON <table>(<columns>) [WHERE ...]".
std::string CreateIndexSQL(const IndexSpec& index, bool if_not_exists);
std::string CreateIndexSQL(std::string_view index, bool if_not_exists);

}  // namespace quarn::dao
