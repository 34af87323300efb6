/*
 * Turns the compile-time table specs of the five table groups into SQL text and into the list of
 * columns an open file must have. Lookups by name walk the groups through one visitor and abort
 * the process when nothing matches, so a misspelt name ends the program. The root script takes its
 * tables in a fixed order and joins their CREATE statements, leaving out columns and indexes
 * tagged with a migration number. The script, the name list and the column map are built on first
 * use and kept for the life of the process.
 */
#include "internal/dao/schema.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/dao/run_status.hpp"
#include "internal/dao/schema_tables.hpp"

namespace quarn::dao {
namespace {

// The array order is the statement order. A table tagged with a migration, such as projects, stays
// out of the root script only by being absent here.
constexpr std::string_view kRootOrder[] = {
    "sessions",
    "entries",
    "request_stats",
    "session_capabilities",
    "session_run_events",
    "session_runs",
    "session_run_recoveries",
    "session_execution_intents",
    "runtime_submissions",
    "delivery_intents",
    "delivery_operations",
    "input_resources",
    "input_resource_events",
    "session_attachments",
    "attachment_deliveries",
    "session_capability_events",
    "conversation_turns",
    "session_fork_requests",
    "session_runtime_leases",
    "response_turns",
    "response_items",
    "tool_execution_records",
    "response_runs",
    "response_session_state",
    "cron_jobs",
    "session_esm_objectives",
    "sub_session",
    "sub_entries",
};

// Indexes that the root text places apart from their table: after the indexes of the table
// named, or (with an empty name) at the very end.
struct MovedIndex {
  std::string_view index;
  std::string_view after_table;
};
// The table an index belongs to must already exist at the place given: entries comes after
// sessions in kRootOrder, so idx_sessions_cwd can follow it.
constexpr MovedIndex kMovedIndexes[] = {
    {"idx_sessions_cwd", "entries"},
    {"idx_sub_session_cwd", ""},
};

// The checked columns of request_stats name protocol before model, unlike its declaration.
constexpr std::string_view kRequestStatsRequired[] = {
    "id",    "timestamp",    "session_id",    "provider",     "protocol",
    "model", "input_tokens", "output_tokens", "total_tokens", "duration_ms"};

// Tables the column check leaves alone.
constexpr std::string_view kUncheckedTables[] = {"worktrees", "schema_migrations",
                                                 "api_default_sessions"};

[[noreturn]] void Missing(std::string_view what, std::string_view name) {
  // The precision arguments are needed because a string_view need not end in a null character.
  std::fprintf(stderr, "sessions schema has no %.*s %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(name.size()), name.data());
  std::abort();
}

template <class F>
void ForEachTable(F&& fn) {
  for (auto group :
       {SessionTables(), RunTables(), ResponseTables(), DeliveryTables(), StoreTables()}) {
    for (const TableSpec& t : group) fn(t);
  }
}

bool IsMoved(std::string_view index) {
  for (const MovedIndex& m : kMovedIndexes) {
    if (m.index == index) return true;
  }
  return false;
}

}  // namespace

const TableSpec& FindTable(std::string_view name) {
  const TableSpec* found = nullptr;
  // The visitor has no early exit, so the last match would win. The pointer targets the array
  // behind the span and outlives the loop.
  ForEachTable([&](const TableSpec& t) {
    if (t.name == name) found = &t;
  });
  if (found == nullptr) Missing("table", name);
  return *found;
}

const IndexSpec& FindIndex(std::string_view name) {
  const IndexSpec* found = nullptr;
  ForEachTable([&](const TableSpec& t) {
    for (const IndexSpec& i : t.indexes) {
      if (i.name == name) found = &i;
    }
  });
  if (found == nullptr) Missing("index", name);
  return *found;
}

// For an untagged table such as entries the text is "CREATE TABLE entries (", one indented line
// per column, then ")". The closing semicolon is left to the caller.
std::string CreateTableSQL(const TableSpec& table, bool if_not_exists, Shape shape,
                           std::span<const std::string_view> omit) {
  std::string sql = "CREATE TABLE ";
  if (if_not_exists) sql += "IF NOT EXISTS ";
  sql.append(table.name).append(" (");
  bool first = true;
  auto item = [&](std::string_view text) {
    sql.append(first ? "\n  " : ",\n  ").append(text);
    first = false;
  };
  for (const ColumnSpec& c : table.columns) {
    // In the root shape delivery_operations loses retry_window_started_at, tagged 43; other shapes
    // keep it.
    if (shape == Shape::kRoot && c.added_by_migration != 0) continue;
    if (std::find(omit.begin(), omit.end(), c.name) != omit.end()) continue;
    item(std::string(c.name) + " " + std::string(c.definition));
  }
  // SQLite accepts table constraints only after the last column. The omit list does not filter
  // them, so an omitted column must not be named in one.
  for (std::string_view constraint : table.constraints) item(constraint);
  sql += "\n)";
  return sql;
}

std::string CreateTableSQL(std::string_view table, bool if_not_exists, Shape shape,
                           std::span<const std::string_view> omit) {
  return CreateTableSQL(FindTable(table), if_not_exists, shape, omit);
}

std::string CreateIndexSQL(const IndexSpec& index, bool if_not_exists) {
  std::string sql = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  if (if_not_exists) sql += "IF NOT EXISTS ";
  sql.append(index.name).append(" ON ").append(index.table).append("(").append(index.columns);
  sql += ")";
  // The active-run predicate takes precedence, and a where text set beside it is ignored.
  if (index.where_active_runs) {
    sql.append(" WHERE status IN (").append(nonTerminalSessionRunStatusSQL()).append(")");
  } else if (!index.where.empty()) {
    sql.append(" WHERE ").append(index.where);
  }
  return sql;
}

std::string CreateIndexSQL(std::string_view index, bool if_not_exists) {
  return CreateIndexSQL(FindIndex(index), if_not_exists);
}

const std::vector<std::string>& RootTableNames() {
  static const auto* names =
      new std::vector<std::string>(std::begin(kRootOrder), std::end(kRootOrder));
  return *names;
}

const std::string& rootSchemaSQL() {
  // The string is never deleted, so references to it stay valid during static destruction.
  static const std::string* text = [] {
    auto* out = new std::string();
    auto statement = [&](const std::string& sql) { out->append(sql).append(";\n"); };
    for (std::string_view name : kRootOrder) {
      const TableSpec& table = FindTable(name);
      statement(CreateTableSQL(table, false, Shape::kRoot));
      for (const IndexSpec& index : table.indexes) {
        // After entries this writes idx_entries_session_id and idx_entries_type, skips
        // idx_entries_session_type (tagged 24), and the next loop adds idx_sessions_cwd.
        if (index.added_by_migration == 0 && !IsMoved(index.name)) {
          statement(CreateIndexSQL(index, false));
        }
      }
      for (const MovedIndex& moved : kMovedIndexes) {
        if (moved.after_table == name) statement(CreateIndexSQL(moved.index, false));
      }
    }
    for (const MovedIndex& moved : kMovedIndexes) {
      if (moved.after_table.empty()) statement(CreateIndexSQL(moved.index, false));
    }
    return out;
  }();
  return *text;
}

const std::map<std::string, std::vector<std::string>>& requiredSchemaColumns() {
  static const auto* table = [] {
    auto* out = new std::map<std::string, std::vector<std::string>>();
    ForEachTable([&](const TableSpec& t) {
      if (std::find(std::begin(kUncheckedTables), std::end(kUncheckedTables), t.name) !=
          std::end(kUncheckedTables)) {
        return;
      }
      std::vector<std::string>& columns = (*out)[std::string(t.name)];
      if (t.name == "request_stats") {
        columns.assign(std::begin(kRequestStatsRequired), std::end(kRequestStatsRequired));
        return;
      }
      // Columns that only a late migration adds are not required of older files.
      for (const ColumnSpec& c : t.columns) {
        // Only column tags count here, not the table's own tag: projects is tagged 25 yet all its
        // columns are required.
        if (c.added_by_migration == 0) columns.emplace_back(c.name);
      }
    });
    return out;
  }();
  return *table;
}

}  // namespace quarn::dao
