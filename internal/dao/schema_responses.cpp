// Tables of sessions.db: storage behind the Responses API: turns, items, tool executions and
// background runs.
#include "internal/dao/schema_tables.hpp"

namespace quarn::dao {
namespace {

// session_id has no foreign key in this table or in the others of this group, so deleting a
// session does not cascade here; the rows need a delete of their own. response_id and completed_at
// are nullable, so a turn can be stored before either is known.
constexpr ColumnSpec kResponseTurnsColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_id", "TEXT NOT NULL"},
    {"local_turn_id", "TEXT NOT NULL"},
    {"message_id", "INTEGER"},
    {"request_id", "TEXT"},
    {"response_id", "TEXT"},
    {"previous_response_id", "TEXT"},
    {"conversation_id", "TEXT"},
    {"provider", "TEXT NOT NULL"},
    {"api", "TEXT NOT NULL"},
    {"model", "TEXT NOT NULL"},
    {"state_mode", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL"},
    {"incomplete_reason", "TEXT"},
    {"request_summary_json", "BLOB"},
    {"response_summary_json", "BLOB"},
    {"created_at", "DATETIME NOT NULL"},
    {"completed_at", "DATETIME"},
};
// A local turn id is unique only within its session: turn "t1" may exist in two sessions, but a
// second "t1" in the same one is refused.
constexpr std::string_view kResponseTurnsConstraints[] = {
    "UNIQUE(session_id, local_turn_id)",
};
// The response_id index is not unique, so turns that have no response id yet, or share one, are
// accepted.
constexpr IndexSpec kResponseTurnsIndexes[] = {
    {.name = "idx_response_turns_session_id", .table = "response_turns", .columns = "session_id"},
    {.name = "idx_response_turns_response_id", .table = "response_turns", .columns = "response_id"},
};

// An item belongs to its turn by matching session_id and local_turn_id, with no foreign key to
// check that the turn exists. output_index gives a position and is not constrained to be unique.
constexpr ColumnSpec kResponseItemsColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_id", "TEXT NOT NULL"},
    {"local_turn_id", "TEXT NOT NULL"},
    {"response_id", "TEXT"},
    {"item_id", "TEXT"},
    {"output_index", "INTEGER NOT NULL"},
    {"item_type", "TEXT NOT NULL"},
    {"item_status", "TEXT"},
    {"item_key", "TEXT NOT NULL"},
    {"sanitized_json", "BLOB NOT NULL"},
    {"created_at", "DATETIME NOT NULL"},
    {"updated_at", "DATETIME"},
};
// The identity index is what stops duplicates: item_key "k" may appear once in a turn and again in
// another turn. item_key is NOT NULL, so no row escapes the check, as a NULL would in SQLite.
constexpr IndexSpec kResponseItemsIndexes[] = {
    {.name = "idx_response_items_session_turn",
     .table = "response_items",
     .columns = "session_id, local_turn_id"},
    {.name = "idx_response_items_response_id", .table = "response_items", .columns = "response_id"},
    {.name = "idx_response_items_identity",
     .table = "response_items",
     .columns = "session_id, local_turn_id, item_key",
     .unique = true},
};

// side_effecting has no default, so an insert must state it. SQLite has no separate boolean
// storage and keeps the value as a number.
constexpr ColumnSpec kToolExecutionRecordsColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_id", "TEXT NOT NULL"},
    {"local_turn_id", "TEXT NOT NULL"},
    {"execution_key", "TEXT NOT NULL"},
    {"provider", "TEXT NOT NULL"},
    {"api", "TEXT NOT NULL"},
    {"response_id", "TEXT"},
    {"provider_call_id", "TEXT"},
    {"tool_kind", "TEXT NOT NULL"},
    {"tool_name", "TEXT NOT NULL"},
    {"args_hash", "TEXT NOT NULL"},
    {"execution_state", "TEXT NOT NULL"},
    {"result_summary_json", "BLOB"},
    {"provider_metadata_json", "BLOB"},
    {"side_effecting", "BOOLEAN NOT NULL"},
    {"created_at", "DATETIME NOT NULL"},
    {"completed_at", "DATETIME"},
};
// Unique across the whole table, not per session: the same execution_key under another session is
// refused too, so a key has to tell sessions apart by itself.
constexpr std::string_view kToolExecutionRecordsConstraints[] = {
    "UNIQUE(execution_key)",
};
// The second index helps only when provider is given, and narrows fully when provider, api and
// provider_call_id all are. It is not unique, and provider_call_id may be NULL.
constexpr IndexSpec kToolExecutionRecordsIndexes[] = {
    {.name = "idx_tool_execution_records_session_turn",
     .table = "tool_execution_records",
     .columns = "session_id, local_turn_id"},
    {.name = "idx_tool_execution_records_provider_call",
     .table = "tool_execution_records",
     .columns = "provider, api, provider_call_id"},
};

// local_turn_id may be empty, for a run with no turn recorded, while local_run_id must be
// supplied. last_event_sequence is NULL until a writer sets it, which keeps "none seen" apart from
// 0.
constexpr ColumnSpec kResponseRunsColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_id", "TEXT NOT NULL"},
    {"local_run_id", "TEXT NOT NULL"},
    {"local_turn_id", "TEXT NOT NULL DEFAULT ''"},
    {"message_id", "INTEGER"},
    {"response_id", "TEXT"},
    {"provider", "TEXT NOT NULL"},
    {"api", "TEXT NOT NULL"},
    {"state", "TEXT NOT NULL"},
    {"polling_url", "TEXT"},
    {"last_event_sequence", "INTEGER"},
    {"cancel_requested", "BOOLEAN NOT NULL DEFAULT FALSE"},
    {"created_at", "DATETIME NOT NULL"},
    {"updated_at", "DATETIME NOT NULL"},
};
// Run "r1" can exist once in each session, so a lookup by local_run_id needs the session as well.
constexpr std::string_view kResponseRunsConstraints[] = {
    "UNIQUE(session_id, local_run_id)",
};
// The state index spans sessions, so runs in a given state can be found without knowing whose they
// are. The last one finds the runs of a single turn.
constexpr IndexSpec kResponseRunsIndexes[] = {
    {.name = "idx_response_runs_session_id", .table = "response_runs", .columns = "session_id"},
    {.name = "idx_response_runs_state", .table = "response_runs", .columns = "state"},
    {.name = "idx_response_runs_session_turn",
     .table = "response_runs",
     .columns = "session_id, local_turn_id"},
};

// The primary key allows one row per session, so new state replaces or updates the old. The pairs
// read across, then down, and that order becomes the column order of the table and of the
// required-columns list.
constexpr ColumnSpec kResponseSessionStateColumns[] = {
    {"session_id", "TEXT PRIMARY KEY"},       {"state_mode", "TEXT NOT NULL DEFAULT 'replay'"},
    {"previous_response_id", "TEXT"},         {"conversation_id", "TEXT"},
    {"provider", "TEXT NOT NULL DEFAULT ''"}, {"api", "TEXT NOT NULL DEFAULT ''"},
    {"model", "TEXT NOT NULL DEFAULT ''"},    {"version", "INTEGER NOT NULL DEFAULT 0"},
    {"updated_at", "DATETIME NOT NULL"},
};

// No column or index in this group carries a migration number, so the root shape of these tables
// equals their full shape. response_session_state has no indexes beyond its primary key.
constexpr TableSpec kResponseTables[] = {
    {.name = "response_turns",
     .columns = kResponseTurnsColumns,
     .constraints = kResponseTurnsConstraints,
     .indexes = kResponseTurnsIndexes},
    {.name = "response_items", .columns = kResponseItemsColumns, .indexes = kResponseItemsIndexes},
    {.name = "tool_execution_records",
     .columns = kToolExecutionRecordsColumns,
     .constraints = kToolExecutionRecordsConstraints,
     .indexes = kToolExecutionRecordsIndexes},
    {.name = "response_runs",
     .columns = kResponseRunsColumns,
     .constraints = kResponseRunsConstraints,
     .indexes = kResponseRunsIndexes},
    {.name = "response_session_state", .columns = kResponseSessionStateColumns},
};

}  // namespace

// Read by ForEachTable as the third group. The span points at static data and stays valid.
std::span<const TableSpec> ResponseTables() { return kResponseTables; }

}  // namespace quarn::dao
