// Tables of sessions.db: runs, conversation turns, execution intents and input resources.
#include "internal/dao/schema_tables.hpp"

namespace quarn::dao {
namespace {

// Keeps the request and policy as JSON text that defaults to an empty object. session_runs names
// an intent by plain text, whereas runtime_submissions refers here by foreign key, so deleting an
// intent removes its submissions but leaves its runs.
constexpr ColumnSpec kSessionExecutionIntentsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"source", "TEXT NOT NULL DEFAULT ''"},
    {"model", "TEXT NOT NULL DEFAULT ''"},
    {"mode", "TEXT NOT NULL DEFAULT ''"},
    {"work_dir", "TEXT NOT NULL DEFAULT ''"},
    {"request_fingerprint", "TEXT NOT NULL DEFAULT ''"},
    {"request_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"policy_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"created_at", "TEXT NOT NULL"},
};
// Lists one session's intents by creation time.
constexpr IndexSpec kSessionExecutionIntentsIndexes[] = {
    {.name = "idx_session_execution_intents_session_id",
     .table = "session_execution_intents",
     .columns = "session_id, created_at"},
};

// intent_id and retry_of use the empty string for "none" and have no foreign key, so the schema
// does not check that they name real rows. attempt counts from 1. finished_at is nullable, so a
// run can be stored before it ends.
constexpr ColumnSpec kSessionRunsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"intent_id", "TEXT NOT NULL DEFAULT ''"},
    {"retry_of", "TEXT NOT NULL DEFAULT ''"},
    {"attempt", "INTEGER NOT NULL DEFAULT 1"},
    {"work_dir", "TEXT NOT NULL DEFAULT ''"},
    {"source", "TEXT NOT NULL DEFAULT ''"},
    {"model", "TEXT NOT NULL DEFAULT ''"},
    {"mode", "TEXT NOT NULL DEFAULT ''"},
    {"status", "TEXT NOT NULL"},
    {"started_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
    {"finished_at", "TEXT"},
    {"error", "TEXT NOT NULL DEFAULT ''"},
    {"error_info_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"progress_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"usage_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"context_usage_json", "TEXT NOT NULL DEFAULT '{}'"},
};
// The last index allows one active run per session. If run A of a session has a non-terminal
// status, inserting run B with such a status fails until A becomes terminal; finished runs fall
// outside the index and may pile up. SQLite stores the predicate with the index, so changing the
// status list in code leaves the index of an existing file as it was.
constexpr IndexSpec kSessionRunsIndexes[] = {
    {.name = "idx_session_runs_session_id", .table = "session_runs", .columns = "session_id"},
    {.name = "idx_session_runs_status", .table = "session_runs", .columns = "status"},
    {.name = "idx_session_runs_intent",
     .table = "session_runs",
     .columns = "session_id, intent_id, attempt"},
    {.name = "idx_session_runs_active_session",
     .table = "session_runs",
     .columns = "session_id",
     .unique = true,
     .where_active_runs = true},
};

// seq gives the insertion order and is not reused after a delete, while id is the unique text key.
// run_id has no foreign key, so events may be written before their run and remain after it is
// deleted; deleting the session removes them.
constexpr ColumnSpec kSessionRunEventsColumns[] = {
    {"seq", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"id", "TEXT UNIQUE NOT NULL"},
    {"session_id", "TEXT REFERENCES sessions(id) ON DELETE CASCADE"},
    {"run_id", "TEXT NOT NULL"},
    {"event_type", "TEXT NOT NULL"},
    {"source", "TEXT NOT NULL DEFAULT ''"},
    {"status", "TEXT NOT NULL DEFAULT ''"},
    {"model", "TEXT NOT NULL DEFAULT ''"},
    {"mode", "TEXT NOT NULL DEFAULT ''"},
    {"timestamp", "TEXT NOT NULL"},
    {"data", "TEXT NOT NULL DEFAULT '{}'"},
};
// Three single-column indexes: a query that fixes both run and type will normally use one and
// filter on the other.
constexpr IndexSpec kSessionRunEventsIndexes[] = {
    {.name = "idx_session_run_events_session_id",
     .table = "session_run_events",
     .columns = "session_id"},
    {.name = "idx_session_run_events_run_id", .table = "session_run_events", .columns = "run_id"},
    {.name = "idx_session_run_events_type", .table = "session_run_events", .columns = "event_type"},
};

// run_id is both primary key and foreign key, so a run has at most one recovery row, and repeated
// tries must update that row and its attempt count. Times here are integers, while session_runs
// keeps text, so the two cannot be compared directly.
constexpr ColumnSpec kSessionRunRecoveriesColumns[] = {
    {"run_id", "TEXT PRIMARY KEY REFERENCES session_runs(id) ON DELETE CASCADE"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"state", "TEXT NOT NULL"},
    {"trigger_source", "TEXT NOT NULL DEFAULT ''"},
    {"reason_code", "TEXT NOT NULL DEFAULT ''"},
    {"attempt", "INTEGER NOT NULL DEFAULT 0"},
    {"previous_lease_epoch", "INTEGER NOT NULL DEFAULT 0"},
    {"last_error", "TEXT NOT NULL DEFAULT ''"},
    {"next_retry_at", "INTEGER"},
    {"started_at", "INTEGER NOT NULL"},
    {"updated_at", "INTEGER NOT NULL"},
    {"completed_at", "INTEGER"},
};
// Finds rows of one state that are due by a given time. A comparison with NULL is not true in SQL,
// so rows without next_retry_at drop out of such a range.
constexpr IndexSpec kSessionRunRecoveriesIndexes[] = {
    {.name = "idx_session_run_recoveries_due",
     .table = "session_run_recoveries",
     .columns = "state, next_retry_at"},
};

// Ties a submission key to the intent and run it produced. With foreign keys enforced, both rows
// must exist before this one is inserted, and deleting either removes it.
constexpr ColumnSpec kRuntimeSubmissionsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"scope", "TEXT NOT NULL"},
    {"key_hash", "TEXT NOT NULL"},
    {"request_fingerprint", "TEXT NOT NULL DEFAULT ''"},
    {"intent_id", "TEXT NOT NULL REFERENCES session_execution_intents(id) ON DELETE CASCADE"},
    {"run_id", "TEXT NOT NULL REFERENCES session_runs(id) ON DELETE CASCADE"},
    {"created_at", "TEXT NOT NULL"},
};
// The same key_hash is accepted in another scope or session, but once only within one.
// request_fingerprint is outside the key, so reusing a key for a different request still collides,
// and the stored fingerprint can show the difference.
constexpr std::string_view kRuntimeSubmissionsConstraints[] = {
    "UNIQUE(session_id, scope, key_hash)",
};
// SQLite does not index referencing columns by itself. Without these two, deleting a run or an
// intent would scan the whole table for rows to cascade to.
constexpr IndexSpec kRuntimeSubmissionsIndexes[] = {
    {.name = "idx_runtime_submissions_run", .table = "runtime_submissions", .columns = "run_id"},
    {.name = "idx_runtime_submissions_intent",
     .table = "runtime_submissions",
     .columns = "intent_id"},
};

// A turn can be stored with only its start: start_seq and started_at are required, while end_seq
// and ended_at stay NULL until they are set.
constexpr ColumnSpec kConversationTurnsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"intent_id", "TEXT NOT NULL DEFAULT ''"},
    {"kind", "TEXT NOT NULL DEFAULT 'conversation'"},
    {"status", "TEXT NOT NULL"},
    {"start_seq", "INTEGER NOT NULL"},
    {"end_seq", "INTEGER"},
    {"started_at", "TEXT NOT NULL"},
    {"ended_at", "TEXT"},
};
// Neither index is unique or partial. idx_conversation_turns_open holds turns of every status, so
// a query for open ones must give the status itself.
constexpr IndexSpec kConversationTurnsIndexes[] = {
    {.name = "idx_conversation_turns_session",
     .table = "conversation_turns",
     .columns = "session_id, start_seq"},
    {.name = "idx_conversation_turns_open",
     .table = "conversation_turns",
     .columns = "session_id, status"},
};

// An empty item_key means the resource has no key, and the unique index below relies on that
// value. relative_path has no default and must be supplied.
constexpr ColumnSpec kInputResourcesColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"run_id", "TEXT NOT NULL DEFAULT ''"},
    {"origin", "TEXT NOT NULL DEFAULT ''"},
    {"event_id", "TEXT NOT NULL DEFAULT ''"},
    {"item_index", "INTEGER NOT NULL DEFAULT 0"},
    {"item_key", "TEXT NOT NULL DEFAULT ''"},
    {"kind", "TEXT NOT NULL"},
    {"filename", "TEXT NOT NULL DEFAULT ''"},
    {"media_type", "TEXT NOT NULL DEFAULT ''"},
    {"byte_size", "INTEGER NOT NULL DEFAULT 0"},
    {"sha256", "TEXT NOT NULL DEFAULT ''"},
    {"relative_path", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL"},
    {"created_at", "TEXT NOT NULL"},
    {"metadata", "TEXT NOT NULL DEFAULT '{}'"},
};
// The second index checks keyed rows only: two rows with an empty item_key can share a session,
// but two with "a" cannot. An upsert that targets it must repeat the predicate in its conflict
// clause, or SQLite will not match the partial index.
constexpr IndexSpec kInputResourcesIndexes[] = {
    {.name = "idx_input_resources_session",
     .table = "input_resources",
     .columns = "session_id, created_at"},
    {.name = "idx_input_resources_item_key",
     .table = "input_resources",
     .columns = "session_id, item_key",
     .unique = true,
     .where = "item_key <> ''"},
};

// Events go when their resource or session is deleted. There is no sequence column, so two events
// with equal timestamps have no recorded order between them.
constexpr ColumnSpec kInputResourceEventsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"resource_id", "TEXT NOT NULL REFERENCES input_resources(id) ON DELETE CASCADE"},
    {"run_id", "TEXT NOT NULL DEFAULT ''"},
    {"event_type", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL DEFAULT ''"},
    {"timestamp", "TEXT NOT NULL"},
    {"data", "TEXT NOT NULL DEFAULT '{}'"},
};
// Both end in timestamp, giving the history of one resource or of a whole session in time order.
constexpr IndexSpec kInputResourceEventsIndexes[] = {
    {.name = "idx_input_resource_events_resource",
     .table = "input_resource_events",
     .columns = "resource_id, timestamp"},
    {.name = "idx_input_resource_events_session",
     .table = "input_resource_events",
     .columns = "session_id, timestamp"},
};

// Nothing in this group has a migration number, so these tables appear whole in the root script.
// All eight are listed in kRootOrder, which sets their order there.
constexpr TableSpec kRunTables[] = {
    {.name = "session_execution_intents",
     .columns = kSessionExecutionIntentsColumns,
     .indexes = kSessionExecutionIntentsIndexes},
    {.name = "session_runs", .columns = kSessionRunsColumns, .indexes = kSessionRunsIndexes},
    {.name = "session_run_events",
     .columns = kSessionRunEventsColumns,
     .indexes = kSessionRunEventsIndexes},
    {.name = "session_run_recoveries",
     .columns = kSessionRunRecoveriesColumns,
     .indexes = kSessionRunRecoveriesIndexes},
    {.name = "runtime_submissions",
     .columns = kRuntimeSubmissionsColumns,
     .constraints = kRuntimeSubmissionsConstraints,
     .indexes = kRuntimeSubmissionsIndexes},
    {.name = "conversation_turns",
     .columns = kConversationTurnsColumns,
     .indexes = kConversationTurnsIndexes},
    {.name = "input_resources",
     .columns = kInputResourcesColumns,
     .indexes = kInputResourcesIndexes},
    {.name = "input_resource_events",
     .columns = kInputResourceEventsColumns,
     .indexes = kInputResourceEventsIndexes},
};

}  // namespace

// Hands out a view of static data. FindTable returns references into this same array, so they stay
// valid as well.
std::span<const TableSpec> RunTables() { return kRunTables; }

}  // namespace quarn::dao
