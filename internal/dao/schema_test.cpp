#include "internal/dao/schema.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/dao/run_status.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::dao {
namespace {

using testsupport::TempDir;

// Lists the tables or indexes of the database, sorted by name, so the expected lists have to be in
// byte order: '_' comes before 's', which puts session_runs ahead of sessions. The NOT LIKE filter
// drops SQLite's own objects, such as the sqlite_autoindex_ entries it makes for TEXT primary
// keys.
std::vector<std::string> Names(db::Database& db, std::string_view type) {
  std::vector<std::string> out;
  Result<db::Statement> st = db.Query(
      "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
      {type});
  // An ASSERT would not compile in a function that returns a value. The failure is recorded, the
  // loop condition tests st again before using it, and the caller gets an empty list.
  EXPECT_TRUE(st);
  while (st && *st->Step()) out.push_back(st->Text(0));
  return out;
}

// Each TEST_F runs on its own fixture object, so rows inserted by one test are not seen by the
// next.
class FreshSchemaTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on an unopened db_.
  // The ASSERT also returns before the dereference below it.
  void SetUp() override {
    Result<db::Database> opened = OpenRootDB(dir_.path().string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
  }
  // Runs while both members still exist, so the databases are closed before dir_ is destroyed.
  void TearDown() override { ASSERT_TRUE(CloseDatabases()); }

  // Declared before db_ on purpose of order: members are destroyed in reverse, so the directory
  // object outlives the database handle.
  TempDir dir_;
  db::Database db_;
};

// Compares whole lists, so an extra object fails as surely as a missing or renamed one. The list
// includes tables with a migration number, such as worktrees (44), so it describes the database
// after its migrations and not just the root schema.
TEST_F(FreshSchemaTest, HoldsEveryTableIndexAndMigration) {
  EXPECT_EQ(Names(db_, "table"), (std::vector<std::string>{"api_default_sessions",
                                                           "attachment_deliveries",
                                                           "conversation_turns",
                                                           "cron_jobs",
                                                           "delivery_intents",
                                                           "delivery_operations",
                                                           "entries",
                                                           "input_resource_events",
                                                           "input_resources",
                                                           "projects",
                                                           "request_stats",
                                                           "response_items",
                                                           "response_runs",
                                                           "response_session_state",
                                                           "response_turns",
                                                           "runtime_submissions",
                                                           "schema_migrations",
                                                           "session_attachments",
                                                           "session_capabilities",
                                                           "session_capability_events",
                                                           "session_channel_tool_generations",
                                                           "session_channel_tools",
                                                           "session_esm_guidance",
                                                           "session_esm_objectives",
                                                           "session_execution_intents",
                                                           "session_fork_requests",
                                                           "session_metadata",
                                                           "session_run_events",
                                                           "session_run_recoveries",
                                                           "session_runs",
                                                           "session_runtime_leases",
                                                           "sessions",
                                                           "sub_entries",
                                                           "sub_session",
                                                           "tool_execution_records",
                                                           "worktrees"}));
  // Only named indexes appear. The composite key of session_channel_tools, for example, has an
  // automatic index that Names filters out, while idx_session_channel_tools_session_id is listed.
  EXPECT_EQ(Names(db_, "index"),
            (std::vector<std::string>{"idx_attachment_deliveries_attachment",
                                      "idx_channel_tool_generations_updated_at",
                                      "idx_conversation_turns_open",
                                      "idx_conversation_turns_session",
                                      "idx_cron_jobs_created_at",
                                      "idx_cron_jobs_enabled",
                                      "idx_cron_jobs_next_run",
                                      "idx_cron_jobs_session_id",
                                      "idx_delivery_intents_session_status",
                                      "idx_delivery_operations_claim",
                                      "idx_entries_session_id",
                                      "idx_entries_session_type",
                                      "idx_entries_type",
                                      "idx_esm_guidance_session_status",
                                      "idx_input_resource_events_resource",
                                      "idx_input_resource_events_session",
                                      "idx_input_resources_item_key",
                                      "idx_input_resources_session",
                                      "idx_request_stats_model",
                                      "idx_request_stats_provider",
                                      "idx_request_stats_timestamp",
                                      "idx_response_items_identity",
                                      "idx_response_items_response_id",
                                      "idx_response_items_session_turn",
                                      "idx_response_runs_session_id",
                                      "idx_response_runs_session_turn",
                                      "idx_response_runs_state",
                                      "idx_response_turns_response_id",
                                      "idx_response_turns_session_id",
                                      "idx_runtime_submissions_intent",
                                      "idx_runtime_submissions_run",
                                      "idx_session_attachments_session",
                                      "idx_session_capability_events_capability",
                                      "idx_session_capability_events_run_id",
                                      "idx_session_capability_events_session_id",
                                      "idx_session_channel_tools_session_id",
                                      "idx_session_esm_objectives_status",
                                      "idx_session_execution_intents_session_id",
                                      "idx_session_metadata_project",
                                      "idx_session_run_events_run_id",
                                      "idx_session_run_events_session_id",
                                      "idx_session_run_events_type",
                                      "idx_session_run_recoveries_due",
                                      "idx_session_runs_active_session",
                                      "idx_session_runs_intent",
                                      "idx_session_runs_session_id",
                                      "idx_session_runs_status",
                                      "idx_session_runtime_leases_expiry",
                                      "idx_sessions_activity",
                                      "idx_sessions_cwd",
                                      "idx_sessions_cwd_activity",
                                      "idx_sessions_feishu_binding",
                                      "idx_sessions_messages_activity",
                                      "idx_sessions_wechat_binding",
                                      "idx_sub_entries_session_id",
                                      "idx_sub_entries_type",
                                      "idx_sub_session_cwd",
                                      "idx_tool_execution_records_provider_call",
                                      "idx_tool_execution_records_session_turn",
                                      "idx_worktrees_directory",
                                      "idx_worktrees_project",
                                      "idx_worktrees_repo"}));
  // Counts recorded rows, not the highest migration number: the specs already use 47 while 27 rows
  // are expected. A further recorded migration raises both counts of 27.
  EXPECT_EQ(*db_.QueryInt("SELECT COUNT(*) FROM schema_migrations"), 27);
  // In LIKE each underscore stands for exactly one character, so this checks the layout of
  // applied_at, as in '2025-01-02 03:04:05'. A 'T' between date and time or a trailing zone would
  // lower the count. Digits are not checked.
  EXPECT_EQ(
      *db_.QueryInt(
          "SELECT COUNT(*) FROM schema_migrations WHERE applied_at LIKE '____-__-__ __:__:__'"),
      27);
}

// Column order matters to anything that reads SELECT * by position or inserts without naming
// columns.
TEST_F(FreshSchemaTest, ColumnsAppearInTheirDeclaredOrder) {
  struct Case {
    const char* table;
    std::vector<std::string> columns;
  };
  // delivery_operations covers a column added later: retry_window_started_at is absent from the
  // root schema text and comes last here, after updated_at, where SQLite's ADD COLUMN puts new
  // columns.
  const Case cases[] = {
      {"sessions",
       {"id", "cwd", "timestamp", "parent_session", "version", "channel_type", "channel_id",
        "fork_boundary_seq", "seed_length", "fork_kind", "expert_id", "activity_at", "activity_jd",
        "activity_seq", "has_messages"}},
      {"request_stats",
       {"id", "timestamp", "session_id", "provider", "model", "input_tokens", "output_tokens",
        "total_tokens", "duration_ms", "protocol"}},
      {"delivery_operations",
       {"id",
        "intent_id",
        "operation_key",
        "artifact_id",
        "operation_kind",
        "sequence",
        "depends_on",
        "idempotency_key",
        "payload_digest",
        "status",
        "provider_asset_id",
        "provider_message_id",
        "provider_state",
        "attempt_count",
        "next_attempt_at",
        "failure_code",
        "lease_owner",
        "lease_epoch",
        "lease_expires_at",
        "created_at",
        "updated_at",
        "retry_window_started_at"}},
      {"schema_migrations", {"version", "name", "applied_at"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    Result<db::Statement> st = db_.Prepare("PRAGMA table_info(" + std::string(c.table) + ")");
    ASSERT_TRUE(st);
    while (*st->Step()) got.push_back(st->Text(1));
    EXPECT_EQ(got, c.columns) << c.table;
  }
}

// Tries one statement per case after its setup rows and checks whether the database takes it.
// Pairs of cases mark both sides of a rule: what has to clash, and the nearest thing that must
// not.
TEST_F(FreshSchemaTest, KeysAndIndexesRefuseWhatTheyShould) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string statement;
    bool refused;
  };
  // Each case appends its own value tuple. The active-run index covers only non-terminal statuses,
  // so 'running' followed by 'waiting_for_approval' clashes for session 's', while 'completed'
  // followed by 'running' does not, as the finished row is outside the index.
  const std::string runs =
      "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES ";
  // The cases built on this show when a channel id has to be unique: 'c1' twice under wechat or
  // twice under feishu clashes, but once under each is accepted, as are two local sessions with
  // 'c1' and two wechat sessions with an empty id.
  const std::string sessions = "INSERT INTO sessions (id, channel_type, channel_id) VALUES ";
  // In the refused cases the rows differ in other fields, so the clash can be pinned to the key.
  // The two response items have output_index 0 and 1 but share item key 'k'; the two submissions
  // differ in id, intent and run but share session, scope and key hash; entry 'e' clashes across
  // 's1' and 's2', so entry ids are unique beyond one session. The last case needs no setup: it
  // names a session that does not exist and is accepted.
  const Case cases[] = {
      {"second wechat binding",
       {sessions + "('a', 'wechat', 'c1')"},
       sessions + "('b', 'wechat', 'c1')",
       true},
      {"second feishu binding",
       {sessions + "('a', 'feishu', 'c1')"},
       sessions + "('b', 'feishu', 'c1')",
       true},
      {"same id on two platforms",
       {sessions + "('a', 'wechat', 'c1')"},
       sessions + "('b', 'feishu', 'c1')",
       false},
      {"two local sessions",
       {sessions + "('a', 'local', 'c1')"},
       sessions + "('b', 'local', 'c1')",
       false},
      {"empty channel ids",
       {sessions + "('a', 'wechat', '')"},
       sessions + "('b', 'wechat', '')",
       false},
      {"entry id in another session",
       {"INSERT INTO entries (session_id, id, type, timestamp, data) VALUES ('s1', 'e', 'm', 't', "
        "'{}')"},
       "INSERT INTO entries (session_id, id, type, timestamp, data) VALUES ('s2', 'e', 'm', 't', "
       "'{}')",
       true},
      {"second active run",
       {runs + "('r1', 's', 'running', 't', 't')"},
       runs + "('r2', 's', 'waiting_for_approval', 't', 't')",
       true},
      {"active run after a finished one",
       {runs + "('r1', 's', 'completed', 't', 't')"},
       runs + "('r2', 's', 'running', 't', 't')",
       false},
      {"two finished runs",
       {runs + "('r1', 's', 'failed', 't', 't')"},
       runs + "('r2', 's', 'canceled', 't', 't')",
       false},
      {"item key twice",
       {"INSERT INTO input_resources (id, session_id, item_key, kind, relative_path, status, "
        "created_at) VALUES ('i1', 's', 'k', 'file', 'p', 'ok', 't')"},
       "INSERT INTO input_resources (id, session_id, item_key, kind, relative_path, status, "
       "created_at) VALUES ('i2', 's', 'k', 'file', 'p', 'ok', 't')",
       true},
      {"empty item keys",
       {"INSERT INTO input_resources (id, session_id, kind, relative_path, status, created_at) "
        "VALUES ('i1', 's', 'file', 'p', 'ok', 't')"},
       "INSERT INTO input_resources (id, session_id, kind, relative_path, status, created_at) "
       "VALUES ('i2', 's', 'file', 'p', 'ok', 't')",
       false},
      {"response item key twice",
       {"INSERT INTO response_items (session_id, local_turn_id, output_index, item_type, "
        "item_key, sanitized_json, created_at) VALUES ('s', 't', 0, 'x', 'k', '{}', 'now')"},
       "INSERT INTO response_items (session_id, local_turn_id, output_index, item_type, "
       "item_key, sanitized_json, created_at) VALUES ('s', 't', 1, 'x', 'k', '{}', 'now')",
       true},
      {"submission twice",
       {"INSERT INTO runtime_submissions (id, session_id, scope, key_hash, intent_id, run_id, "
        "created_at) VALUES ('a', 's', 'api', 'h', 'i', 'r', 't')"},
       "INSERT INTO runtime_submissions (id, session_id, scope, key_hash, intent_id, run_id, "
       "created_at) VALUES ('b', 's', 'api', 'h', 'i2', 'r2', 't')",
       true},
      {"worktree directory twice",
       {"INSERT INTO worktrees (id, repository_root, directory, name, created_at, updated_at) "
        "VALUES ('a', '/r', '/w', 'n', 't', 't')"},
       "INSERT INTO worktrees (id, repository_root, directory, name, created_at, updated_at) "
       "VALUES ('b', '/r', '/w', 'm', 't', 't')",
       true},
      {"references are not enforced",
       {},
       "INSERT INTO session_capabilities (session_id, updated_at) VALUES ('nobody', 't')",
       false},
  };
  for (const Case& c : cases) {
    // A transaction per case keeps the cases apart. They reuse ids such as 'a' and 's', so rows
    // left by one would make a later setup fail.
    Result<db::Tx> tx = db_.Begin();
    ASSERT_TRUE(tx);
    // Setup has to succeed; otherwise the refusal checked below could come from a different cause
    // than the case names.
    for (const std::string& s : c.setup) ASSERT_TRUE(tx->Exec(s)) << c.name << ": " << s;
    Result<db::ExecResult> got = tx->Exec(c.statement);
    // The error text is added only when the statement failed, which explains an unexpected
    // refusal.
    EXPECT_EQ(!got, c.refused) << c.name << (got ? "" : ": " + got.error().message());
    if (!got) {
      // The low byte of an extended SQLite code is its primary code: a unique violation is 2067 =
      // 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT. Without this check a misspelled column would
      // also count as a refusal.
      EXPECT_EQ(*db::SQLiteErrorCode(got.error()) & 0xff, db::kSQLiteConstraint) << c.name;
    }
    // A constraint failure undoes only its own statement by default and leaves the transaction
    // open, so the setup rows still have to be rolled back here.
    ASSERT_TRUE(tx->Rollback());
  }
}

// The entry of session 's' is still there after the session row is gone. Code that deletes a
// session therefore has to delete its dependent rows with statements of its own.
TEST_F(FreshSchemaTest, DeletingASessionRemovesNothingElse) {
  ASSERT_TRUE(db_.Exec("INSERT INTO sessions (id) VALUES ('s')"));
  ASSERT_TRUE(
      db_.Exec("INSERT INTO entries (session_id, id, type, timestamp, data) VALUES ('s', 'e', 'm', "
               "'t', '{}')"));
  ASSERT_TRUE(db_.Exec("DELETE FROM sessions WHERE id = 's'"));
  EXPECT_EQ(*db_.QueryInt("SELECT COUNT(*) FROM entries"), 1);
}

// Checks the generated text itself, without running it.
TEST(RootSchema, HoldsOnlyTheRootObjectsInOrder) {
  const std::string& text = rootSchemaSQL();
  // Without that clause, running the text where one of its tables already exists is an error
  // instead of a silent skip.
  EXPECT_EQ(text.find("IF NOT EXISTS"), std::string::npos);
  // These are substring searches, so a bare name rules out any mention of it, while the longer
  // CREATE TABLE projects rules out only that statement. An index or a column can be later than
  // its table: entries is a root table, but idx_entries_session_type is not in the root text.
  for (const char* later :
       {"session_channel_tools", "session_channel_tool_generations", "session_esm_guidance",
        "CREATE TABLE projects", "session_metadata", "worktrees", "idx_sessions_wechat_binding",
        "idx_entries_session_type", "retry_window_started_at"}) {
    EXPECT_EQ(text.find(later), std::string::npos) << later;
  }
  // The index is both unique and partial, which is what limits a session to one active run. The
  // status list is matched character for character, in the order nonTerminalSessionRunStatusSQL
  // gives.
  EXPECT_NE(text.find("CREATE UNIQUE INDEX idx_session_runs_active_session ON "
                      "session_runs(session_id) WHERE status IN ('created', 'queued', 'running', "
                      "'waiting_for_approval', 'waiting_for_question', 'cancelling', "
                      "'terminalizing');"),
            std::string::npos);
  // Tables in their order; the two cwd indexes where they belong.
  std::vector<std::size_t> at;
  // The trailing " (" ends the name, so a table whose name merely starts the same way is not
  // matched.
  for (const std::string& name : RootTableNames()) {
    at.push_back(text.find("CREATE TABLE " + name + " ("));
    // Needed before the order check: npos is the largest value, so a missing last table would
    // still leave the positions sorted.
    ASSERT_NE(at.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // Fewer than the 36 tables of a fresh database, because tables such as worktrees and projects
  // come from migrations.
  EXPECT_EQ(RootTableNames().size(), 28u);
  // Together with the next check this places idx_sessions_cwd between the entries indexes and
  // request_stats. If it were missing, its position would be npos and the next comparison would
  // fail.
  EXPECT_LT(text.find("idx_entries_type"), text.find("idx_sessions_cwd"));
  EXPECT_LT(text.find("idx_sessions_cwd"), text.find("CREATE TABLE request_stats"));
  EXPECT_GT(text.find("idx_sub_session_cwd"), text.find("idx_sub_entries_type"));
}

// The required columns are a separate selection, neither the root tables nor the full database:
// projects is included though the root text lacks it, while worktrees and schema_migrations are
// left out though a fresh database has them.
TEST(RootSchema, RequiredColumns) {
  const auto& required = requiredSchemaColumns();
  EXPECT_EQ(required.size(), 33u);
  EXPECT_FALSE(required.contains("worktrees"));
  EXPECT_FALSE(required.contains("schema_migrations"));
  // Here protocol follows provider, whereas the fresh table has it last, so this list cannot be
  // used as the physical column order.
  EXPECT_EQ(
      required.at("request_stats"),
      (std::vector<std::string>{"id", "timestamp", "session_id", "provider", "protocol", "model",
                                "input_tokens", "output_tokens", "total_tokens", "duration_ms"}));
  const auto& ops = required.at("delivery_operations");
  // One fewer than the 22 columns of the fresh table; the next check names the one left out.
  EXPECT_EQ(ops.size(), 21u);
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "retry_window_started_at"), ops.end());
  EXPECT_EQ(required.at("projects"),
            (std::vector<std::string>{"id", "name", "created_at", "updated_at"}));
}

// The same seven statuses exist as quoted SQL text and as a list of values; a new non-terminal
// status has to appear in both, and in the active-run index text checked above.
TEST(RunStatuses, NonTerminalList) {
  EXPECT_EQ(nonTerminalSessionRunStatusSQL(),
            "'created', 'queued', 'running', 'waiting_for_approval', 'waiting_for_question', "
            "'cancelling', 'terminalizing'");
  EXPECT_EQ(NonTerminalSessionRunStatuses().size(), 7u);
}

// SQLite uses a partial index only if it can prove from the query text that the index predicate
// holds. A bound value is unknown at that point, so the status list has to be written as literals
// to qualify.
TEST_F(FreshSchemaTest, ActiveRunSearchesUseTheActiveRunIndexOnlyForTheActiveStatuses) {
  // A session's finished runs grow with every run: a search of its active ones that cannot
  // use the active-run index reads them all.
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    bool through_active_index;
    std::vector<std::string> bound;
  };
  // The full active list comes back with nothing to bind and reaches the index. 'running' and
  // 'queued' are both active, yet they come back as two values to bind, so the planner cannot use
  // the index for them; 'completed' lies outside its predicate anyway.
  const Case cases[] = {
      {"the active statuses", NonTerminalSessionRunStatuses(), true, {}},
      {"a few of them", {"running", "queued"}, false, {"running", "queued"}},
      {"finished ones", {"completed"}, false, {"completed"}},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that SessionRunStatusList replaces the contents: appending would
    // give {"left over", "completed"} in the last case and fail.
    std::vector<std::string> bound{"left over"};
    const std::string list = SessionRunStatusList(c.statuses, &bound);
    EXPECT_EQ(bound, c.bound) << c.name;
    // EXPLAIN QUERY PLAN reports the chosen plan without running the search, so neither rows nor
    // bound values are needed.
    Result<db::Statement> st = db_.Prepare(
        "EXPLAIN QUERY PLAN SELECT id FROM session_runs WHERE session_id = ? AND "
        "status IN (" +
        list + ") ORDER BY started_at");
    ASSERT_TRUE(st) << c.name;
    // Field 3 of each plan row is the readable detail, which names the index in use; the rows are
    // joined so that one search covers the whole plan.
    std::string plan;
    while (*st->Step()) plan += st->Text(3) + "\n";
    EXPECT_EQ(plan.find("idx_session_runs_active_session") != std::string::npos,
              c.through_active_index)
        << c.name << ": " << plan;
  }
}

}  // namespace
}  // namespace quarn::dao
