// Tables of sessions.db: the small stores: channel tools, cron jobs, supervisor objectives and
// guidance, worktrees.
#include "internal/dao/schema_tables.hpp"

namespace quarn::dao {
namespace {

// Holds at most one row per session and tool. An insert giving just the two key values gets
// enabled = 1. The CASCADE acts only on a connection that has SQLite's foreign keys switched on;
// otherwise deleting a session leaves its rows here.
constexpr ColumnSpec kSessionChannelToolsColumns[] = {
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"tool_name", "TEXT NOT NULL"},
    {"enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"updated_at", "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"},
};
// The pair is the key: ('s1', 'a') and ('s2', 'a') can coexist, while a second ('s1', 'a') is
// refused, so changing a tool's row takes an update or an upsert.
constexpr std::string_view kSessionChannelToolsConstraints[] = {
    "PRIMARY KEY (session_id, tool_name)",
};
// Carries the same migration number as its table. With 0 it would go into the root schema text,
// which does not create the table it sits on.
constexpr IndexSpec kSessionChannelToolsIndexes[] = {
    {.name = "idx_session_channel_tools_session_id",
     .table = "session_channel_tools",
     .columns = "session_id",
     .added_by_migration = 17},
};

// One counter row per session, starting at 0. Unlike the tool rows, session_id has no REFERENCES
// clause here, so a row can exist without its session and no cascade reaches it.
constexpr ColumnSpec kSessionChannelToolGenerationsColumns[] = {
    {"session_id", "TEXT PRIMARY KEY"},
    {"generation", "INTEGER NOT NULL DEFAULT 0"},
    {"updated_at", "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"},
};
// The index name lacks the session_ prefix of its table; lookups through FindIndex need this exact
// spelling.
constexpr IndexSpec kSessionChannelToolGenerationsIndexes[] = {
    {.name = "idx_channel_tool_generations_updated_at",
     .table = "session_channel_tool_generations",
     .columns = "updated_at",
     .added_by_migration = 22},
};

// Besides the id, an insert has to supply only created_at; the defaults give an enabled job with
// oneshot 0 and run_count 0. Run times not yet known are '' and not NULL, and '' sorts before any
// timestamp text, so a plain next_run <= now also matches jobs without a next run.
constexpr ColumnSpec kCronJobsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL DEFAULT ''"},
    {"name", "TEXT NOT NULL DEFAULT ''"},
    {"prompt", "TEXT NOT NULL DEFAULT ''"},
    {"schedule", "TEXT NOT NULL DEFAULT ''"},
    {"oneshot", "INTEGER NOT NULL DEFAULT 0"},
    {"mode", "TEXT NOT NULL DEFAULT 'yolo'"},
    {"work_dir", "TEXT NOT NULL DEFAULT ''"},
    {"a2a_target", "TEXT NOT NULL DEFAULT ''"},
    {"a2a_token", "TEXT NOT NULL DEFAULT ''"},
    {"enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"created_at", "TEXT NOT NULL"},
    {"last_run", "TEXT NOT NULL DEFAULT ''"},
    {"next_run", "TEXT NOT NULL DEFAULT ''"},
    {"run_count", "INTEGER NOT NULL DEFAULT 0"},
    {"last_status", "TEXT NOT NULL DEFAULT ''"},
    {"last_error", "TEXT NOT NULL DEFAULT ''"},
};
constexpr IndexSpec kCronJobsIndexes[] = {
    {.name = "idx_cron_jobs_session_id", .table = "cron_jobs", .columns = "session_id"},
    {.name = "idx_cron_jobs_enabled", .table = "cron_jobs", .columns = "enabled"},
    {.name = "idx_cron_jobs_next_run", .table = "cron_jobs", .columns = "next_run"},
    {.name = "idx_cron_jobs_created_at", .table = "cron_jobs", .columns = "created_at"},
};

// session_id alone is the key, so a session has at most one objective. token_budget may be NULL,
// which stays distinct from a budget of 0. remaining_work starts as '[]', which parses as an empty
// JSON array where '' would not parse. The 45 keeps pause_reason out of the root shape; SQLite
// adds a NOT NULL column to an existing table only with a non-NULL default, which '' provides.
constexpr ColumnSpec kSessionEsmObjectivesColumns[] = {
    {"session_id", "TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE"},
    {"esm_id", "TEXT NOT NULL"},
    {"objective", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL"},
    {"token_budget", "INTEGER"},
    {"tokens_used", "INTEGER NOT NULL DEFAULT 0"},
    {"time_used_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"blocked_count", "INTEGER NOT NULL DEFAULT 0"},
    {"blocked_reason", "TEXT NOT NULL DEFAULT ''"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
    {"blocked_run_id", "TEXT NOT NULL DEFAULT ''"},
    {"completion_reason", "TEXT NOT NULL DEFAULT ''"},
    {"completion_run_id", "TEXT NOT NULL DEFAULT ''"},
    {"completion_review", "TEXT NOT NULL DEFAULT ''"},
    {"phase", "TEXT NOT NULL DEFAULT ''"},
    {"progress_summary", "TEXT NOT NULL DEFAULT ''"},
    {"remaining_work", "TEXT NOT NULL DEFAULT '[]'"},
    {"completion_rejection_count", "INTEGER NOT NULL DEFAULT 0"},
    {"completion_rejection_run_id", "TEXT NOT NULL DEFAULT ''"},
    {"recovery_count", "INTEGER NOT NULL DEFAULT 0"},
    {"recovery_reason", "TEXT NOT NULL DEFAULT ''"},
    {"pause_reason", "TEXT NOT NULL DEFAULT ''", 45},
};
constexpr IndexSpec kSessionEsmObjectivesIndexes[] = {
    {.name = "idx_session_esm_objectives_status",
     .table = "session_esm_objectives",
     .columns = "status"},
};

// Keyed by its own id, so one session can have several rows. A new row starts as 'pending' with
// consumed_at NULL unless the insert says otherwise.
constexpr ColumnSpec kSessionEsmGuidanceColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"objective_version", "TEXT NOT NULL DEFAULT ''"},
    {"guidance", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"created_at", "TEXT NOT NULL"},
    {"consumed_at", "TEXT"},
};
// Column order matters: with session_id and status fixed by equality, SQLite can read the matches
// already sorted by created_at.
constexpr IndexSpec kSessionEsmGuidanceIndexes[] = {
    {.name = "idx_esm_guidance_session_status",
     .table = "session_esm_guidance",
     .columns = "session_id, status, created_at",
     .added_by_migration = 23},
};

// project_id has to stay nullable because of ON DELETE SET NULL: with foreign keys on, deleting a
// project detaches its worktrees and keeps their rows.
constexpr ColumnSpec kWorktreesColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"repository_root", "TEXT NOT NULL"},
    {"directory", "TEXT NOT NULL"},
    {"name", "TEXT NOT NULL"},
    {"branch", "TEXT"},
    {"project_id", "TEXT REFERENCES projects(id) ON DELETE SET NULL"},
    {"start_command", "TEXT NOT NULL DEFAULT ''"},
    {"status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"error", "TEXT NOT NULL DEFAULT ''"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
};
// The directory is unique across repositories: a second row for '/w' is refused even under another
// repository_root. With updated_at second, the project index can yield one project's worktrees in
// update order without a sort.
constexpr IndexSpec kWorktreesIndexes[] = {
    {.name = "idx_worktrees_directory",
     .table = "worktrees",
     .columns = "directory",
     .unique = true,
     .added_by_migration = 44},
    {.name = "idx_worktrees_repo",
     .table = "worktrees",
     .columns = "repository_root",
     .added_by_migration = 44},
    {.name = "idx_worktrees_project",
     .table = "worktrees",
     .columns = "project_id, updated_at",
     .added_by_migration = 44},
};

// The session that requests naming none use for a work directory (the API server's chat
// completions), so that a restart keeps using it.
constexpr ColumnSpec kAPIDefaultSessionsColumns[] = {
    {"work_dir", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"updated_at", "TEXT NOT NULL"},
};

// The spans view the arrays above, which therefore have to be declared first. An omitted number
// means 0: cron_jobs and session_esm_objectives belong to the root schema text, the other five
// tables to their migrations.
constexpr TableSpec kStoreTables[] = {
    {.name = "session_channel_tools",
     .columns = kSessionChannelToolsColumns,
     .constraints = kSessionChannelToolsConstraints,
     .indexes = kSessionChannelToolsIndexes,
     .added_by_migration = 17},
    {.name = "session_channel_tool_generations",
     .columns = kSessionChannelToolGenerationsColumns,
     .indexes = kSessionChannelToolGenerationsIndexes,
     .added_by_migration = 22},
    {.name = "cron_jobs", .columns = kCronJobsColumns, .indexes = kCronJobsIndexes},
    {.name = "session_esm_objectives",
     .columns = kSessionEsmObjectivesColumns,
     .indexes = kSessionEsmObjectivesIndexes},
    {.name = "session_esm_guidance",
     .columns = kSessionEsmGuidanceColumns,
     .indexes = kSessionEsmGuidanceIndexes,
     .added_by_migration = 23},
    {.name = "worktrees",
     .columns = kWorktreesColumns,
     .indexes = kWorktreesIndexes,
     .added_by_migration = 44},
    {.name = "api_default_sessions",
     .columns = kAPIDefaultSessionsColumns,
     .added_by_migration = 47},
};

}  // namespace

// Returns a view and not a copy; the array has static storage, so the span stays valid for the
// whole run of the program.
std::span<const TableSpec> StoreTables() { return kStoreTables; }

}  // namespace quarn::dao
