/*
 * Brings a database file to the current table layout when it is opened. EnsureCurrentSchema
 * creates the root schema in a file without user tables, then runs the migrations that
 * schema_migrations does not record, and finally checks that the required columns are there. Each
 * migration runs in one transaction together with its record, so an interrupted upgrade resumes at
 * the step that failed. The steps build on one another and run in ascending version, and they
 * tolerate tables, columns and indexes that already exist, because a file whose records were lost
 * goes through them again.
 */
#include "internal/dao/migrations.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "internal/dao/run_status.hpp"
#include "internal/dao/schema.hpp"
#include "internal/dao/schema_tables.hpp"
#include "internal/db/integrity.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::dao {
namespace {

using db::Tx;

// Every migration step that creates something uses IF NOT EXISTS, so that a file whose
// migration records were lost (and which therefore runs them all again) keeps its data.
Status Create(Tx& tx, std::string_view table, Shape shape = Shape::kFull,
              std::span<const std::string_view> omit = {}) {
  // An existing table is left as it is, whatever its columns. `omit` names columns that a later
  // migration adds.
  QUARN_TRY(tx.Exec(CreateTableSQL(table, true, shape, omit)));
  return Ok();
}

// Like Create, with `message` put before the cause. The message becomes part of the format string,
// so it must not contain a percent sign.
Status CreateWrapped(Tx& tx, std::string_view table, std::string_view message,
                     Shape shape = Shape::kFull, std::span<const std::string_view> omit = {}) {
  if (Status made = Create(tx, table, shape, omit); !made) {
    return Fail(Errorf(std::string(message) + ": %w", made.error()));
  }
  return Ok();
}

Status Index(Tx& tx, std::string_view index) {
  QUARN_TRY(tx.Exec(CreateIndexSQL(index, true)));
  return Ok();
}

Status IndexWrapped(Tx& tx, std::string_view index, std::string_view message) {
  if (Status made = Index(tx, index); !made) {
    return Fail(Errorf(std::string(message) + ": %w", made.error()));
  }
  return Ok();
}

// For tables a file may lack: a missing table counts as success, while a failure to look it up is
// returned.
Status AddIfTableExists(Tx& tx, std::string_view table, std::string_view column,
                        std::string_view definition) {
  if (!QUARN_TRY(tableExists(tx, table))) return Ok();
  return addColumnIfMissing(tx, table, column, definition);
}

// A unique index allows one active run per session. Files written before it held can have
// several; all but the newest are ended as failed so that the index can be created.
Status EndDuplicateActiveRuns(Tx& tx) {
  // Built on the first call and kept for the life of the process. The status list appears twice,
  // for the run to be ended and for the newer one, so both sides agree on what counts as active.
  static const std::string* sql = [] {
    const std::string& statuses = nonTerminalSessionRunStatusSQL();
    // A run ends when its session has another active run that started later or, at the same start,
    // has the greater rowid. Of runs started at 10:00, 10:05 and 10:05 with rowids 1, 2 and 3, the
    // first two end and rowid 3 stays. A finish time or error text already present is kept.
    return new std::string(
        "UPDATE session_runs SET status = 'failed', updated_at = ?1, "
        "finished_at = COALESCE(finished_at, ?1), "
        "error = CASE WHEN error = '' THEN ?2 ELSE error END "
        "WHERE status IN (" +
        statuses +
        ") AND EXISTS (SELECT 1 FROM session_runs AS newer "
        "WHERE newer.session_id = session_runs.session_id AND newer.status IN (" +
        statuses +
        ") AND (newer.started_at > session_runs.started_at OR "
        "(newer.started_at = session_runs.started_at AND newer.rowid > session_runs.rowid)))");
  }();
  // The time is bound as ?1, used for both updated_at and finished_at, and the reason as ?2.
  Result<db::ExecResult> ended =
      tx.Exec(*sql, {FormatRFC3339Nano(Time::Now()),
                     "ended by a database upgrade: a newer active run of this session exists"});
  if (!ended) return Fail(Errorf("end duplicate active session runs: %w", ended.error()));
  if (ended->rows_affected > 0) {
    log::Warn("db", Sprintf("ended %d duplicate active session runs as failed before creating "
                            "the active run index",
                            ended->rows_affected));
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------
// The migrations

Status M16(Tx& tx) {
  // A file may have only one of the two tables, so each is looked up before it is altered.
  for (std::string_view table : {"sessions", "sub_session"}) {
    if (!QUARN_TRY(tableExists(tx, table))) continue;
    QUARN_TRY(addColumnIfMissing(tx, table, "channel_type", "TEXT NOT NULL DEFAULT 'local'"));
    QUARN_TRY(addColumnIfMissing(tx, table, "channel_id", "TEXT NOT NULL DEFAULT ''"));
  }
  QUARN_TRY(Index(tx, "idx_sessions_wechat_binding"));
  return Index(tx, "idx_sessions_feishu_binding");
}

Status M17(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "session_channel_tools", "create session channel tools table"));
  return Index(tx, "idx_session_channel_tools_session_id");
}

Status M18(Tx& tx) {
  // M27 adds these six columns. A table that already exists keeps its own columns and its rows,
  // and those rows are why duplicates may have to be ended before the unique index below.
  static constexpr std::string_view kLaterColumns[] = {
      "intent_id", "retry_of", "attempt", "error_info_json", "progress_json", "context_usage_json"};
  QUARN_TRY(
      CreateWrapped(tx, "session_runs", "create session runs table", Shape::kFull, kLaterColumns));
  QUARN_TRY(Index(tx, "idx_session_runs_session_id"));
  QUARN_TRY(Index(tx, "idx_session_runs_status"));
  QUARN_TRY(EndDuplicateActiveRuns(tx));
  return Index(tx, "idx_session_runs_active_session");
}

Status M19(Tx& tx) { return createResponseRuntimeTables(tx); }

// The steps depend on their order: the columns first, then a key for each row, then the removal of
// duplicates by that key, and the identity index on what remains.
Status M20(Tx& tx) {
  QUARN_TRY(addColumnIfMissing(tx, "response_items", "item_key", "TEXT NOT NULL DEFAULT ''"));
  // Added as nullable because SQLite refuses to add a NOT NULL column without a default; the
  // update below fills it from created_at.
  QUARN_TRY(addColumnIfMissing(tx, "response_items", "updated_at", "DATETIME"));
  QUARN_TRY(addColumnIfMissing(tx, "response_runs", "local_turn_id", "TEXT NOT NULL DEFAULT ''"));
  QUARN_TRY(addColumnIfMissing(tx, "response_runs", "message_id", "INTEGER"));
  // An item_id of "msg_1" at output_index 0 gives "msg_1:0", and a row without an item_id gives
  // "output:0". The statement has no WHERE, so it recomputes keys that are already set.
  if (auto done = tx.Exec(
          "UPDATE response_items SET item_key = CASE WHEN item_id IS NOT NULL AND item_id <> '' "
          "THEN item_id || ':' || output_index ELSE 'output:' || output_index END, "
          "updated_at = COALESCE(updated_at, created_at)");
      !done) {
    return Fail(Errorf("backfill response item identity: %w", done.error()));
  }
  // Keeps the greatest id of each session, turn and key: of rows 4 and 9 with the same key, 4
  // goes. Before the keys were filled in, the rows would share the empty key, and this would leave
  // one item per turn.
  if (auto done =
          tx.Exec("DELETE FROM response_items WHERE id NOT IN (SELECT MAX(id) FROM response_items "
                  "GROUP BY session_id, local_turn_id, item_key)");
      !done) {
    return Fail(Errorf("deduplicate response items: %w", done.error()));
  }
  QUARN_TRY(IndexWrapped(tx, "idx_response_items_identity", "create response item identity index"));
  QUARN_TRY(CreateWrapped(tx, "response_session_state", "create response session state"));
  return Index(tx, "idx_response_runs_session_turn");
}

// Removes rows whose session is gone. There is no table check here, so sessions and
// session_channel_tools must both exist or the migration fails.
Status M21(Tx& tx) {
  if (auto done = tx.Exec(
          "DELETE FROM session_channel_tools WHERE session_id NOT IN (SELECT id FROM sessions)");
      !done) {
    return Fail(Errorf("cleanup orphan channel tools: %w", done.error()));
  }
  return Ok();
}

// The table may already exist with rows when the migration records were lost, so orphans are
// removed after the create.
Status M22(Tx& tx) {
  QUARN_TRY(
      CreateWrapped(tx, "session_channel_tool_generations", "create channel tool generations"));
  if (auto done = tx.Exec("DELETE FROM session_channel_tool_generations WHERE session_id NOT IN "
                          "(SELECT id FROM sessions)");
      !done) {
    return Fail(Errorf("cleanup orphan channel tool generations: %w", done.error()));
  }
  return Index(tx, "idx_channel_tool_generations_updated_at");
}

Status M23(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "session_esm_guidance", "create ESM guidance table"));
  return Index(tx, "idx_esm_guidance_session_status");
}

Status M24(Tx& tx) { return Index(tx, "idx_entries_session_type"); }

Status M25(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "projects", "create projects table"));
  QUARN_TRY(CreateWrapped(tx, "session_metadata", "create session metadata table"));
  return Index(tx, "idx_session_metadata_project");
}

// M29 adds the same column again; whichever runs second finds it and changes nothing.
Status M26(Tx& tx) {
  return AddIfTableExists(tx, "session_capabilities", "display_mode",
                          "TEXT NOT NULL DEFAULT 'work'");
}

// Gives session_runs its retry columns and rebuilds the index that allows one active run per
// session.
Status M27(Tx& tx) {
  // A table created here has the later columns from the start, and the additions below then change
  // nothing.
  if (!QUARN_TRY(tableExists(tx, "session_runs"))) {
    QUARN_TRY(CreateWrapped(tx, "session_runs", "create session runs table"));
  }
  QUARN_TRY(addColumnIfMissing(tx, "session_runs", "intent_id", "TEXT NOT NULL DEFAULT ''"));
  QUARN_TRY(addColumnIfMissing(tx, "session_runs", "retry_of", "TEXT NOT NULL DEFAULT ''"));
  QUARN_TRY(addColumnIfMissing(tx, "session_runs", "attempt", "INTEGER NOT NULL DEFAULT 1"));
  QUARN_TRY(
      addColumnIfMissing(tx, "session_runs", "error_info_json", "TEXT NOT NULL DEFAULT '{}'"));
  QUARN_TRY(addColumnIfMissing(tx, "session_runs", "progress_json", "TEXT NOT NULL DEFAULT '{}'"));
  QUARN_TRY(
      addColumnIfMissing(tx, "session_runs", "context_usage_json", "TEXT NOT NULL DEFAULT '{}'"));
  QUARN_TRY(Index(tx, "idx_session_runs_intent"));
  // The index is dropped first because IF NOT EXISTS would keep an index of this name under
  // whatever definition it has.
  if (auto done = tx.Exec("DROP INDEX IF EXISTS idx_session_runs_active_session"); !done) {
    return Fail(Errorf("drop legacy active session run index: %w", done.error()));
  }
  // With the index gone, duplicates under the current list of active statuses are ended before the
  // unique index is created; a remaining pair would make the creation fail.
  QUARN_TRY(EndDuplicateActiveRuns(tx));
  // Created without IF NOT EXISTS: the name was freed above in the same transaction, so an index
  // found here is an error and not something to keep.
  if (auto done = tx.Exec(CreateIndexSQL("idx_session_runs_active_session", false)); !done) {
    return Fail(Errorf("create active session run index: %w", done.error()));
  }
  QUARN_TRY(CreateWrapped(tx, "session_execution_intents", "create session execution intents"));
  return Index(tx, "idx_session_execution_intents_session_id");
}

// Repeats the last column of M27 for a file that has session_runs without it; elsewhere it changes
// nothing.
Status M28(Tx& tx) {
  return AddIfTableExists(tx, "session_runs", "context_usage_json", "TEXT NOT NULL DEFAULT '{}'");
}

// Adds the fork columns to both session tables and creates the tables for turns, fork requests and
// leases. The new columns are NOT NULL, which SQLite allows on a table with rows only because each
// has a constant default, and existing rows read as that default.
Status M29(Tx& tx) {
  for (std::string_view table : {"sessions", "sub_session"}) {
    if (!QUARN_TRY(tableExists(tx, table))) continue;
    QUARN_TRY(addColumnIfMissing(tx, table, "fork_boundary_seq", "INTEGER NOT NULL DEFAULT 0"));
    QUARN_TRY(addColumnIfMissing(tx, table, "seed_length", "INTEGER NOT NULL DEFAULT 0"));
    QUARN_TRY(addColumnIfMissing(tx, table, "fork_kind", "TEXT NOT NULL DEFAULT ''"));
  }
  QUARN_TRY(
      AddIfTableExists(tx, "session_capabilities", "display_mode", "TEXT NOT NULL DEFAULT 'work'"));
  QUARN_TRY(CreateWrapped(tx, "conversation_turns", "create conversation turns"));
  QUARN_TRY(Index(tx, "idx_conversation_turns_session"));
  QUARN_TRY(Index(tx, "idx_conversation_turns_open"));
  QUARN_TRY(CreateWrapped(tx, "session_fork_requests", "create session fork requests"));
  QUARN_TRY(CreateWrapped(tx, "session_runtime_leases", "create session runtime leases"));
  return Index(tx, "idx_session_runtime_leases_expiry");
}

// The tables are created before their indexes, here as in the other creating steps, since an index
// needs its table.
Status M30(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "session_attachments", "create session attachments"));
  QUARN_TRY(IndexWrapped(tx, "idx_session_attachments_session", "index session attachments"));
  QUARN_TRY(CreateWrapped(tx, "attachment_deliveries", "create attachment deliveries"));
  return Index(tx, "idx_attachment_deliveries_attachment");
}

Status M31(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "session_run_recoveries", "create session run recoveries"));
  return Index(tx, "idx_session_run_recoveries_due");
}

Status M32(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "input_resources", "create input resources"));
  QUARN_TRY(IndexWrapped(tx, "idx_input_resources_session", "index input resources"));
  return Index(tx, "idx_input_resources_item_key");
}

Status M33(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "runtime_submissions", "create runtime submissions"));
  QUARN_TRY(IndexWrapped(tx, "idx_runtime_submissions_run", "index runtime submissions by Run"));
  return Index(tx, "idx_runtime_submissions_intent");
}

Status M34(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "delivery_intents", "create delivery intents"));
  QUARN_TRY(IndexWrapped(tx, "idx_delivery_intents_session_status", "index delivery intents"));
  // retry_window_started_at comes with migration 43.
  QUARN_TRY(CreateWrapped(tx, "delivery_operations", "create delivery operations", Shape::kRoot));
  return Index(tx, "idx_delivery_operations_claim");
}

Status M35(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "input_resource_events", "create input resource events"));
  QUARN_TRY(IndexWrapped(tx, "idx_input_resource_events_resource",
                         "index input resource events by resource"));
  return Index(tx, "idx_input_resource_events_session");
}

// Either table may be missing and is then passed over; existing sessions get an empty expert_id.
Status M41(Tx& tx) {
  QUARN_TRY(AddIfTableExists(tx, "sessions", "expert_id", "TEXT NOT NULL DEFAULT ''"));
  return AddIfTableExists(tx, "sub_session", "expert_id", "TEXT NOT NULL DEFAULT ''");
}

// Changes nothing, but it is recorded like the others, and allMigrationsRecorded expects to find
// version 42.
Status M42(Tx&) { return Ok(); }

// Nullable and without a default, so operations stored earlier read as NULL here.
Status M43(Tx& tx) {
  return AddIfTableExists(tx, "delivery_operations", "retry_window_started_at", "TEXT");
}

Status M44(Tx& tx) {
  QUARN_TRY(CreateWrapped(tx, "worktrees", "create worktrees table"));
  QUARN_TRY(IndexWrapped(tx, "idx_worktrees_directory", "index worktrees directory"));
  QUARN_TRY(IndexWrapped(tx, "idx_worktrees_repo", "index worktrees repo"));
  return Index(tx, "idx_worktrees_project");
}

// Passes over a file without the objectives table; existing objectives get an empty reason.
Status M45(Tx& tx) {
  return AddIfTableExists(tx, "session_esm_objectives", "pause_reason", "TEXT NOT NULL DEFAULT ''");
}

// The triggers that keep the listing's order columns of sessions (M46). A session's latest
// entry is the one of the greatest instant, then of the greatest seq; an entry whose time
// does not parse comes before every one that does.
constexpr std::string_view kActivityTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS sessions_activity_start AFTER INSERT ON sessions "
    "WHEN NEW.activity_seq IS NULL BEGIN "
    "UPDATE sessions SET activity_at = NEW.timestamp, activity_jd = julianday(NEW.timestamp) "
    "WHERE id = NEW.id; END",
    "CREATE TRIGGER IF NOT EXISTS sessions_activity_restamp AFTER UPDATE OF timestamp ON "
    "sessions WHEN NEW.activity_seq IS NULL BEGIN "
    "UPDATE sessions SET activity_at = NEW.timestamp, activity_jd = julianday(NEW.timestamp) "
    "WHERE id = NEW.id; END",
    "CREATE TRIGGER IF NOT EXISTS entries_activity AFTER INSERT ON entries BEGIN "
    "UPDATE sessions SET activity_at = NEW.timestamp, activity_jd = julianday(NEW.timestamp), "
    "activity_seq = NEW.seq WHERE id = NEW.session_id AND (activity_seq IS NULL OR "
    "(julianday(NEW.timestamp) IS NULL AND activity_jd IS NULL AND NEW.seq > activity_seq) OR "
    "(julianday(NEW.timestamp) IS NOT NULL AND (activity_jd IS NULL OR "
    "julianday(NEW.timestamp) > activity_jd OR (julianday(NEW.timestamp) = activity_jd AND "
    "NEW.seq > activity_seq)))); "
    "UPDATE sessions SET has_messages = 1 WHERE NEW.type = 'message' AND id = NEW.session_id "
    "AND has_messages = 0; END",
    // Entries are never rewritten in normal use; a rewritten time is worked out afresh from
    // that session's entries.
    "CREATE TRIGGER IF NOT EXISTS entries_activity_restamp AFTER UPDATE OF timestamp ON "
    "entries BEGIN "
    "UPDATE sessions SET (activity_at, activity_jd, activity_seq) = (SELECT e.timestamp, "
    "julianday(e.timestamp), e.seq FROM entries e WHERE e.session_id = sessions.id ORDER BY "
    "julianday(e.timestamp) DESC, e.seq DESC LIMIT 1) WHERE id = NEW.session_id; "
    "UPDATE sessions SET activity_at = timestamp, activity_jd = julianday(timestamp) "
    "WHERE id = NEW.session_id AND activity_seq IS NULL; END",
};

// Lists read a page in the order of last activity instead of working out every session's
// newest entry: order columns filled once here, then kept by triggers.
Status M46(Tx& tx) {
  // The fill and the triggers use both tables, so with either one missing nothing is added.
  if (!QUARN_TRY(tableExists(tx, "sessions")) || !QUARN_TRY(tableExists(tx, "entries"))) {
    return Ok();
  }
  QUARN_TRY(addColumnIfMissing(tx, "sessions", "activity_at", "TEXT"));
  QUARN_TRY(addColumnIfMissing(tx, "sessions", "activity_jd", "REAL"));
  QUARN_TRY(addColumnIfMissing(tx, "sessions", "activity_seq", "INTEGER"));
  QUARN_TRY(addColumnIfMissing(tx, "sessions", "has_messages", "INTEGER NOT NULL DEFAULT 0"));
  // julianday compares instants, so 12:00+02:00 comes before 11:00Z although its text sorts after.
  // SQLite sorts NULL lowest, which puts unparsable times last in descending order. Of seq 5 and 6
  // at the same instant and seq 7 with an unreadable time, 6 is taken. A session without entries
  // gets NULL in the three columns.
  QUARN_TRY(tx.Exec(
      "UPDATE sessions SET (activity_at, activity_jd, activity_seq) = (SELECT e.timestamp, "
      "julianday(e.timestamp), e.seq FROM entries e WHERE e.session_id = sessions.id ORDER BY "
      "julianday(e.timestamp) DESC, e.seq DESC LIMIT 1)"));
  // A NULL activity_seq marks a session without entries, which is ordered by its own timestamp.
  // The start and restamp triggers test the same mark, so it must not be filled with a
  // placeholder.
  QUARN_TRY(
      tx.Exec("UPDATE sessions SET activity_at = timestamp, activity_jd = julianday(timestamp) "
              "WHERE activity_seq IS NULL"));
  QUARN_TRY(
      tx.Exec("UPDATE sessions SET has_messages = EXISTS (SELECT 1 FROM entries e WHERE "
              "e.session_id = sessions.id AND e.type = 'message')"));
  // Created in the transaction that did the fill, so no entry can be written between the two. On
  // insertion an entry replaces the session's values only when it sorts after the recorded one; an
  // entry that arrives late with an older time leaves them alone. IF NOT EXISTS keeps a trigger
  // that is already there, so changing its text takes a new migration that drops it first.
  for (std::string_view sql : kActivityTriggers) QUARN_TRY(tx.Exec(sql));
  QUARN_TRY(Index(tx, "idx_sessions_activity"));
  QUARN_TRY(Index(tx, "idx_sessions_cwd_activity"));
  return Index(tx, "idx_sessions_messages_activity");
}

Status M47(Tx& tx) {
  return CreateWrapped(tx, "api_default_sessions", "create API default sessions table");
}

// A version or a name found in schema_migrations counts as applied, so neither may be changed or
// given to another step once files carry it. Gaps are harmless, as between 35 and 41, because each
// version is looked up by itself. A new step needs a number above those it builds on.
constexpr schemaMigration kMigrations[] = {
    {16, "add_channel_binding_columns", M16},
    {17, "create_session_channel_tools", M17},
    {18, "create_session_runs", M18},
    {19, "create_response_runtime_tables", M19},
    {20, "harden_response_runtime_identity", M20},
    {21, "cleanup_orphan_channel_tools", M21},
    {22, "create_channel_tool_generations", M22},
    {23, "create_esm_guidance", M23},
    {24, "index_entries_session_type", M24},
    {25, "create_projects_and_session_metadata", M25},
    {26, "add_session_display_mode", M26},
    {27, "add_run_retry_metadata", M27},
    {28, "add_run_context_usage", M28},
    {29, "add_session_fork_and_runtime_lease_state", M29},
    {30, "create_session_attachments_and_deliveries", M30},
    {31, "create_session_run_recoveries", M31},
    {32, "create_input_resources", M32},
    {33, "create_runtime_submissions", M33},
    {34, "create_delivery_intents_and_operations", M34},
    {35, "create_input_resource_events", M35},
    {41, "add_sessions_expert_id", M41},
    {42, "create_desktop_knowledge_base_graph", M42},
    {43, "add_delivery_operations_retry_window_started_at", M43},
    {44, "create_worktrees", M44},
    {45, "add_esm_objective_pause_reason", M45},
    {46, "track_session_activity", M46},
    {47, "create_api_default_sessions", M47},
};

// The connection layer's record of its integrity checks is not part of the schema.
constexpr std::string_view kCountUserTables =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
    "AND name NOT IN ('schema_migrations', 'integrity_checks')";

// The schema transactions begin here, under the background context and not that of a caller.
Result<Tx> BeginSchemaTx(db::Database& db) { return db.BeginTx(Context::Background()); }

// Creates the root schema in one transaction, so a failure in the script does not leave a
// committed half.
Status CreateRootSchema(db::Database& db) {
  Result<Tx> begun = BeginSchemaTx(db);
  if (!begun) return Fail(Errorf("begin schema initialization: %w", begun.error()));
  Tx& tx = *begun;
  // Counted again inside the transaction: another connection may have created the tables since
  // EnsureCurrentSchema looked, and the script is then skipped.
  Result<std::int64_t> count = tx.QueryInt(kCountUserTables);
  if (!count) return Fail(Errorf("recheck database schema: %w", count.error()));
  if (*count == 0) {
    if (Status made = tx.ExecScript(rootSchemaSQL()); !made) {
      return Fail(Errorf("initialize database schema: %w", made.error()));
    }
  }
  if (Status committed = tx.Commit(); !committed) {
    return Fail(Errorf("commit database schema: %w", committed.error()));
  }
  return Ok();
}

Status CheckRequiredColumns(db::Database& db) {
  for (const auto& [table, required] : requiredSchemaColumns()) {
    Result<std::set<std::string>> present = tableColumns(db, table);
    if (!present) return Fail(Errorf("inspect table %s: %w", table, present.error()));
    std::string missing;
    for (const std::string& column : required) {
      if (present->contains(column)) continue;
      if (!missing.empty()) missing += ", ";
      missing += column;
    }
    if (!missing.empty()) {
      return Fail(db::SchemaIncompatible(Errorf(
          "database schema is incompatible: table %s is missing columns %s", table, missing)));
    }
  }
  return Ok();
}

}  // namespace

std::span<const schemaMigration> schemaMigrations() { return kMigrations; }

// Looks only at entries of type 'table', so a view or an index of the same name does not count.
Result<bool> tableExists(db::Executor& ex, std::string_view table) {
  Result<std::int64_t> count =
      ex.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!count) return Fail(Errorf("check table %s: %w", table, count.error()));
  return *count != 0;
}

Result<std::set<std::string>> tableColumns(db::Executor& ex, std::string_view table) {
  db::Statement st = QUARN_TRY(ex.Prepare("PRAGMA table_info(" + std::string(table) + ")"));
  std::set<std::string> names;
  while (QUARN_TRY(st.Step())) names.insert(st.Text(1));
  return names;
}

// A column that is present is accepted by name alone; its definition is not compared. A missing
// table shows no columns here, so the ALTER TABLE then fails; callers unsure of the table go
// through AddIfTableExists.
Status addColumnIfMissing(db::Executor& ex, std::string_view table, std::string_view column,
                          std::string_view definition) {
  {
    // The inner block ends this statement before the ALTER TABLE, which SQLite can refuse while a
    // read is still open.
    db::Statement st = QUARN_TRY(ex.Prepare("PRAGMA table_info(" + std::string(table) + ")"));
    while (QUARN_TRY(st.Step())) {
      if (st.Text(1) == column) return Ok();
    }
  }
  const std::string sql = "ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                          std::string(column) + " " + std::string(definition);
  if (auto added = ex.Exec(sql); !added) {
    return Fail(Errorf("add %s.%s: %w", table, column, added.error()));
  }
  return Ok();
}

// The body of M19. The columns left out of response_items and response_runs are the ones M20 adds.
Status createResponseRuntimeTables(db::Executor& ex) {
  static constexpr std::string_view kItemsLater[] = {"item_key", "updated_at"};
  static constexpr std::string_view kRunsLater[] = {"local_turn_id", "message_id"};
  struct Step {
    std::string_view name;
    std::string sql;
  };
  // Run from top to bottom, so a table must stand before its indexes. The names serve only the
  // error message.
  const Step steps[] = {
      {"response_turns", CreateTableSQL("response_turns", true)},
      {"idx_response_turns_session_id", CreateIndexSQL("idx_response_turns_session_id", true)},
      {"idx_response_turns_response_id", CreateIndexSQL("idx_response_turns_response_id", true)},
      {"response_items", CreateTableSQL("response_items", true, Shape::kFull, kItemsLater)},
      {"idx_response_items_session_turn", CreateIndexSQL("idx_response_items_session_turn", true)},
      {"idx_response_items_response_id", CreateIndexSQL("idx_response_items_response_id", true)},
      {"tool_execution_records", CreateTableSQL("tool_execution_records", true)},
      {"idx_tool_execution_records_session_turn",
       CreateIndexSQL("idx_tool_execution_records_session_turn", true)},
      {"idx_tool_execution_records_provider_call",
       CreateIndexSQL("idx_tool_execution_records_provider_call", true)},
      {"response_runs", CreateTableSQL("response_runs", true, Shape::kFull, kRunsLater)},
      {"idx_response_runs_session_id", CreateIndexSQL("idx_response_runs_session_id", true)},
      {"idx_response_runs_state", CreateIndexSQL("idx_response_runs_state", true)},
  };
  // Stops at the first failure; undoing the earlier steps is up to the caller's transaction.
  for (const Step& step : steps) {
    if (auto done = ex.Exec(step.sql); !done) {
      return Fail(Errorf("create %s: %w", step.name, done.error()));
    }
  }
  return Ok();
}

// Leaves a schema_migrations table with version, name and applied_at, whatever was there before.
// The check and the change share one transaction, so another connection cannot alter the table
// between them.
Status ensureSchemaMigrationsTable(db::Database& db) {
  Tx tx = QUARN_TRY(BeginSchemaTx(db));
  const std::int64_t exists = QUARN_TRY(tx.QueryInt(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"));
  // A table with name and applied_at gains a version column that reads as NULL until
  // applySchemaMigrations fills it. One with version and name but no applied_at is renamed, and
  // its records no longer count. One with the three columns is left alone.
  if (exists != 0) {
    const std::set<std::string> columns = QUARN_TRY(tableColumns(tx, "schema_migrations"));
    const bool has_version = columns.contains("version");
    const bool has_name = columns.contains("name");
    const bool has_applied = columns.contains("applied_at");
    if (has_name && has_applied && !has_version) {
      // Records kept by name only: the versions are filled in as the migrations come by.
      QUARN_TRY(tx.Exec("ALTER TABLE schema_migrations ADD COLUMN version INTEGER"));
    } else if (!has_version || !has_name || !has_applied) {
      // A shape that cannot say what ran: set it aside and run every migration again.
      const std::string legacy = Sprintf("schema_migrations_legacy_%d", Time::Now().UnixNano());
      // The time in nanoseconds keeps the new name apart from a table set aside earlier.
      QUARN_TRY(tx.Exec("ALTER TABLE schema_migrations RENAME TO " + legacy));
    }
  }
  // Creates the table in a new file or after the rename. A table that only gained a version column
  // stays, and there version is not the primary key.
  QUARN_TRY(tx.Exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT "
      "NULL, applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)"));
  return tx.Commit();
}

// True when the record already names every migration by version in its current shape, so
// the migration pass would change nothing: one read instead of a write transaction each.
bool allMigrationsRecorded(db::Database& db) {
  // A missing table or column makes the prepare fail. That answers false and not an error, so the
  // full pass runs and reports whatever is really wrong.
  auto st = db.Prepare("SELECT version, name, applied_at FROM schema_migrations");
  if (!st) return false;
  std::set<std::int64_t> versions;
  for (;;) {
    Result<bool> row = st->Step();
    if (!row) return false;
    if (!*row) break;
    // Rows kept by name only have no version yet and do not count, which sends such a file through
    // the pass that fills it in.
    if (!st->IsNull(0)) versions.insert(st->Int(0));
  }
  // Versions in the file that this table does not know are ignored.
  return std::all_of(std::begin(kMigrations), std::end(kMigrations),
                     [&](const schemaMigration& m) { return versions.contains(m.version); });
}

// Runs the unrecorded migrations in ascending version. If 20 fails, 16 to 19 stay committed, and
// the next call starts again at 20.
Status applySchemaMigrations(db::Database& db) {
  if (allMigrationsRecorded(db)) return Ok();
  QUARN_TRY(ensureSchemaMigrationsTable(db));
  // Sorted here so that the order of kMigrations does not matter; M20, for one, alters tables that
  // M19 creates.
  std::vector<schemaMigration> ordered(std::begin(kMigrations), std::end(kMigrations));
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.version < b.version; });
  for (const schemaMigration& m : ordered) {
    Result<Tx> begun = BeginSchemaTx(db);
    if (!begun) return Fail(Errorf("begin schema migration %d: %w", m.version, begun.error()));
    Tx& tx = *begun;
    // Asked inside the migration's own transaction, so that a step another connection has recorded
    // meanwhile is seen and not run twice.
    const std::int64_t by_version = QUARN_TRY(
        tx.QueryInt("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", {m.version}));
    const std::int64_t by_name =
        QUARN_TRY(tx.QueryInt("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", {m.name}));
    // Runs only when neither the version nor the name is recorded; a step known by name alone has
    // already run and must not run again.
    if (by_version == 0 && by_name == 0) {
      if (Status applied = m.apply(tx); !applied) {
        return Fail(
            Errorf("apply schema migration %d (%s): %w", m.version, m.name, applied.error()));
      }
      // Committed together with the step's changes, so a recorded migration is a completed one.
      if (auto recorded = tx.Exec("INSERT INTO schema_migrations(version, name, applied_at) "
                                  "VALUES (?, ?, CURRENT_TIMESTAMP)",
                                  {m.version, m.name});
          !recorded) {
        return Fail(Errorf("record schema migration %d: %w", m.version, recorded.error()));
      }
    } else if (by_version == 0) {
      // A row named index_entries_session_type with no version gets 24 here. A row that already
      // has another version is not touched.
      QUARN_TRY(
          tx.Exec("UPDATE schema_migrations SET version = ? WHERE name = ? AND version IS NULL",
                  {m.version, m.name}));
    }
    QUARN_TRY(tx.Commit());
  }
  return Ok();
}

// The entry point for a newly opened database. The columns are checked last because the migrations
// may be what adds them. A failed migration and a missing column are both marked as an
// incompatible schema; a failure to count the tables or to create the root schema is not.
Status EnsureCurrentSchema(db::Database& db) {
  Result<std::int64_t> count = db.QueryInt(kCountUserTables);
  if (!count) return Fail(Errorf("inspect database schema: %w", count.error()));
  // A file holding only the migration and integrity records counts as empty and gets the root
  // schema. The migration pass follows in either case.
  if (*count == 0) QUARN_TRY(CreateRootSchema(db));
  if (Status migrated = applySchemaMigrations(db); !migrated) {
    return Fail(db::SchemaIncompatible(Errorf("apply schema migrations: %w", migrated.error())));
  }
  return CheckRequiredColumns(db);
}

}  // namespace quarn::dao
