// Tables of sessions.db: the session log, its catalogue, usage rows and runtime leases.
#include "internal/dao/schema_tables.hpp"

namespace quarn::dao {
namespace {

// The root script creates the first eleven columns; the four tagged 46 are left out of it and of
// the required columns, so a file without them still passes the column list. parent_session has no
// foreign key, so deleting a parent leaves its children in place.
constexpr ColumnSpec kSessionsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"cwd", "TEXT"},
    {"timestamp", "TEXT"},
    {"parent_session", "TEXT"},
    {"version", "INTEGER"},
    {"channel_type", "TEXT NOT NULL DEFAULT 'local'"},
    {"channel_id", "TEXT NOT NULL DEFAULT ''"},
    {"fork_boundary_seq", "INTEGER NOT NULL DEFAULT 0"},
    {"seed_length", "INTEGER NOT NULL DEFAULT 0"},
    {"fork_kind", "TEXT NOT NULL DEFAULT ''"},
    {"expert_id", "TEXT NOT NULL DEFAULT ''"},
    // The listing's order, kept by triggers on every write (whoever writes): the newest
    // entry's time (else the session's own), that time as an instant, the newest entry's
    // seq (NULL before the first entry), and whether any entry is a message.
    {"activity_at", "TEXT", 46},
    {"activity_jd", "REAL", 46},
    {"activity_seq", "INTEGER", 46},
    {"has_messages", "INTEGER NOT NULL DEFAULT 0", 46},
};
// Five of the six carry a migration number and the sixth is a moved index, so the root script
// writes no index directly after this table. The three activity indexes need the columns tagged 46
// to exist first. The binding indexes allow one session per non-empty channel_id and type: a
// second ("wechat", "c1") is refused, while sessions of type "local" or with an empty channel_id
// may repeat.
constexpr IndexSpec kSessionsIndexes[] = {
    {.name = "idx_sessions_cwd", .table = "sessions", .columns = "cwd"},
    {.name = "idx_sessions_activity",
     .table = "sessions",
     .columns = "activity_jd DESC, activity_at DESC",
     .added_by_migration = 46},
    {.name = "idx_sessions_cwd_activity",
     .table = "sessions",
     .columns = "cwd, activity_jd DESC, activity_at DESC",
     .added_by_migration = 46},
    {.name = "idx_sessions_messages_activity",
     .table = "sessions",
     .columns = "has_messages, activity_jd DESC, activity_at DESC",
     .added_by_migration = 46},
    {.name = "idx_sessions_wechat_binding",
     .table = "sessions",
     .columns = "channel_type, channel_id",
     .unique = true,
     .where = "channel_type = 'wechat' AND channel_id <> ''",
     .added_by_migration = 16},
    {.name = "idx_sessions_feishu_binding",
     .table = "sessions",
     .columns = "channel_type, channel_id",
     .unique = true,
     .where = "channel_type = 'feishu' AND channel_id <> ''",
     .added_by_migration = 16},
};

// seq orders the log and is not reused after deletes. id is unique but nullable, and SQLite lets
// several NULLs share a unique column.
constexpr ColumnSpec kEntriesColumns[] = {
    {"seq", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_id", "TEXT REFERENCES sessions(id) ON DELETE CASCADE"},
    {"id", "TEXT UNIQUE"},
    {"type", "TEXT NOT NULL"},
    {"parent_id", "TEXT"},
    {"timestamp", "TEXT NOT NULL"},
    {"data", "TEXT NOT NULL"},
};
// The index on session and type is tagged 24, so the root script leaves it out and writes only the
// first two.
constexpr IndexSpec kEntriesIndexes[] = {
    {.name = "idx_entries_session_id", .table = "entries", .columns = "session_id"},
    {.name = "idx_entries_type", .table = "entries", .columns = "type"},
    {.name = "idx_entries_session_type",
     .table = "entries",
     .columns = "session_id, type",
     .added_by_migration = 24},
};

// Repeats the eleven untagged columns of sessions in the same order, without the activity columns.
// Nothing links the two lists, so a column added to one does not reach the other.
constexpr ColumnSpec kSubSessionColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"cwd", "TEXT"},
    {"timestamp", "TEXT"},
    {"parent_session", "TEXT"},
    {"version", "INTEGER"},
    {"channel_type", "TEXT NOT NULL DEFAULT 'local'"},
    {"channel_id", "TEXT NOT NULL DEFAULT ''"},
    {"fork_boundary_seq", "INTEGER NOT NULL DEFAULT 0"},
    {"seed_length", "INTEGER NOT NULL DEFAULT 0"},
    {"fork_kind", "TEXT NOT NULL DEFAULT ''"},
    {"expert_id", "TEXT NOT NULL DEFAULT ''"},
};
// Listed in kMovedIndexes with an empty table name, so it becomes the last statement of the root
// script, after the indexes of sub_entries.
constexpr IndexSpec kSubSessionIndexes[] = {
    {.name = "idx_sub_session_cwd", .table = "sub_session", .columns = "cwd"},
};

// Has the shape of entries but refers to sub_session. Its seq counter and unique id are its own,
// so the same values may occur in both tables.
constexpr ColumnSpec kSubEntriesColumns[] = {
    {"seq", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_id", "TEXT REFERENCES sub_session(id) ON DELETE CASCADE"},
    {"id", "TEXT UNIQUE"},
    {"type", "TEXT NOT NULL"},
    {"parent_id", "TEXT"},
    {"timestamp", "TEXT NOT NULL"},
    {"data", "TEXT NOT NULL"},
};
constexpr IndexSpec kSubEntriesIndexes[] = {
    {.name = "idx_sub_entries_session_id", .table = "sub_entries", .columns = "session_id"},
    {.name = "idx_sub_entries_type", .table = "sub_entries", .columns = "type"},
};

// session_id has no foreign key, so usage rows outlast their session. total_tokens is a stored
// value that defaults to 0, not a sum the database keeps. A reordering here does not reach
// kRequestStatsRequired, which is written out separately.
constexpr ColumnSpec kRequestStatsColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"timestamp", "TEXT NOT NULL"},
    {"session_id", "TEXT"},
    {"provider", "TEXT NOT NULL"},
    {"model", "TEXT NOT NULL"},
    {"input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"total_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"duration_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"protocol", "TEXT NOT NULL DEFAULT ''"},
};
// Supports ranges over time and grouping by provider or model; there is none on session_id, so a
// per-session query scans the table.
constexpr IndexSpec kRequestStatsIndexes[] = {
    {.name = "idx_request_stats_timestamp", .table = "request_stats", .columns = "timestamp"},
    {.name = "idx_request_stats_provider", .table = "request_stats", .columns = "provider"},
    {.name = "idx_request_stats_model", .table = "request_stats", .columns = "model"},
};

// One row per session through the primary key. The switches are integers that default to 0, so an
// insert needs only the session and updated_at, which has no default.
constexpr ColumnSpec kSessionCapabilitiesColumns[] = {
    {"session_id", "TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE"},
    {"mode", "TEXT NOT NULL DEFAULT ''"},
    {"display_mode", "TEXT NOT NULL DEFAULT 'work'"},
    {"delegate_mode", "INTEGER NOT NULL DEFAULT 0"},
    {"multi_agent", "INTEGER NOT NULL DEFAULT 0"},
    {"workflows", "INTEGER NOT NULL DEFAULT 0"},
    {"web_search", "INTEGER NOT NULL DEFAULT 0"},
    {"browser", "INTEGER NOT NULL DEFAULT 0"},
    {"a2a_master", "INTEGER NOT NULL DEFAULT 0"},
    {"updated_at", "TEXT NOT NULL"},
};

// A log of changes, ordered by seq. Values before and after are kept as text whatever their type
// in session_capabilities, and capability is free text that the schema does not match to a column
// there.
constexpr ColumnSpec kSessionCapabilityEventsColumns[] = {
    {"seq", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"id", "TEXT UNIQUE NOT NULL"},
    {"session_id", "TEXT REFERENCES sessions(id) ON DELETE CASCADE"},
    {"run_id", "TEXT NOT NULL DEFAULT ''"},
    {"event_type", "TEXT NOT NULL"},
    {"source", "TEXT NOT NULL DEFAULT ''"},
    {"actor", "TEXT NOT NULL DEFAULT ''"},
    {"capability", "TEXT NOT NULL"},
    {"old_value", "TEXT NOT NULL DEFAULT ''"},
    {"new_value", "TEXT NOT NULL DEFAULT ''"},
    {"timestamp", "TEXT NOT NULL"},
    {"data", "TEXT NOT NULL DEFAULT '{}'"},
};
// Each index starts with a different column, so the log can be searched by session, by run or by
// capability alone.
constexpr IndexSpec kSessionCapabilityEventsIndexes[] = {
    {.name = "idx_session_capability_events_session_id",
     .table = "session_capability_events",
     .columns = "session_id"},
    {.name = "idx_session_capability_events_run_id",
     .table = "session_capability_events",
     .columns = "run_id"},
    {.name = "idx_session_capability_events_capability",
     .table = "session_capability_events",
     .columns = "capability"},
};

// Both ends cascade: deleting either the source or the child session removes the record, after
// which the same request key can be used again for that source.
constexpr ColumnSpec kSessionForkRequestsColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"request_key_hash", "TEXT NOT NULL"},
    {"request_fingerprint", "TEXT NOT NULL"},
    {"source_session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"child_session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"created_at", "TEXT NOT NULL"},
};
// A repeated request with the same key and source is refused, so one key cannot record two
// children of that source. The same key with another source is a separate request.
constexpr std::string_view kSessionForkRequestsConstraints[] = {
    "UNIQUE(request_key_hash, source_session_id)",
};

// The primary key allows one lease row per session, so a change of owner has to replace or update
// the row. Times are integers, which compare directly in expiry checks. epoch has no default and
// must be supplied.
constexpr ColumnSpec kSessionRuntimeLeasesColumns[] = {
    {"session_id", "TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE"},
    {"owner_instance_id", "TEXT NOT NULL"},
    {"owner_pid", "INTEGER NOT NULL"},
    {"owner_kind", "TEXT NOT NULL"},
    {"lease_token_hash", "TEXT NOT NULL"},
    {"epoch", "INTEGER NOT NULL"},
    {"run_id", "TEXT NOT NULL DEFAULT ''"},
    {"purpose", "TEXT NOT NULL"},
    {"state", "TEXT NOT NULL"},
    {"acquired_at", "INTEGER NOT NULL"},
    {"heartbeat_at", "INTEGER NOT NULL"},
    {"expires_at", "INTEGER NOT NULL"},
    {"updated_at", "INTEGER NOT NULL"},
};
// Finds leases past a given time across sessions without a full scan.
constexpr IndexSpec kSessionRuntimeLeasesIndexes[] = {
    {.name = "idx_session_runtime_leases_expiry",
     .table = "session_runtime_leases",
     .columns = "expires_at"},
};

// The columns carry no migration number because the whole table is tagged, in kSessionTables.
constexpr ColumnSpec kProjectsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"name", "TEXT NOT NULL"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
};

// Deleting a project only sets project_id to NULL, so the session keeps its row and its pinned
// flag; deleting the session removes the row.
constexpr ColumnSpec kSessionMetadataColumns[] = {
    {"session_id", "TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE"},
    {"project_id", "TEXT REFERENCES projects(id) ON DELETE SET NULL"},
    {"pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"updated_at", "TEXT NOT NULL"},
};
// With project_id and pinned fixed, rows come out in order of updated_at.
constexpr IndexSpec kSessionMetadataIndexes[] = {
    {.name = "idx_session_metadata_project",
     .table = "session_metadata",
     .columns = "project_id, pinned, updated_at",
     .added_by_migration = 25},
};

// The tag of 25 on the last two tables is not read by the builders in schema.cpp. Their absence
// from kRootOrder keeps them out of the root script, while requiredSchemaColumns still demands
// their columns. A new table must be added here to be found by name, and to kRootOrder as well if
// an empty database should start with it.
constexpr TableSpec kSessionTables[] = {
    {.name = "sessions", .columns = kSessionsColumns, .indexes = kSessionsIndexes},
    {.name = "entries", .columns = kEntriesColumns, .indexes = kEntriesIndexes},
    {.name = "sub_session", .columns = kSubSessionColumns, .indexes = kSubSessionIndexes},
    {.name = "sub_entries", .columns = kSubEntriesColumns, .indexes = kSubEntriesIndexes},
    {.name = "request_stats", .columns = kRequestStatsColumns, .indexes = kRequestStatsIndexes},
    {.name = "session_capabilities", .columns = kSessionCapabilitiesColumns},
    {.name = "session_capability_events",
     .columns = kSessionCapabilityEventsColumns,
     .indexes = kSessionCapabilityEventsIndexes},
    {.name = "session_fork_requests",
     .columns = kSessionForkRequestsColumns,
     .constraints = kSessionForkRequestsConstraints},
    {.name = "session_runtime_leases",
     .columns = kSessionRuntimeLeasesColumns,
     .indexes = kSessionRuntimeLeasesIndexes},
    {.name = "projects", .columns = kProjectsColumns, .added_by_migration = 25},
    {.name = "session_metadata",
     .columns = kSessionMetadataColumns,
     .indexes = kSessionMetadataIndexes,
     .added_by_migration = 25},
};

}  // namespace

// The first group ForEachTable visits. The span is a view of static data, so there is nothing to
// free.
std::span<const TableSpec> SessionTables() { return kSessionTables; }

}  // namespace quarn::dao
