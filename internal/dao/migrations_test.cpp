/*
 * Checks how opening a sessions database brings its schema up to date, for empty, older, damaged
 * and contested files. The fixture's tests mostly make a current file, close it, change it with
 * plain SQLite calls that bypass the database layer, then open it again and query the result. A
 * file that cannot be migrated is moved aside and replaced by a fresh one, so a successful open
 * alone proves little. The tests therefore also take the list of recoveries, which outlives a
 * single open and has to be emptied between cases. The last group covers the full-text index of
 * knowledge chunks, which needs no sessions file.
 */
#include "internal/dao/migrations.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/dao/knowledge_fts.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/integrity.hpp"
#include "internal/util/log.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::dao {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Opens the sessions database of a folder given on the command line, once the parent closes
// stdin (so that several processes start at nearly the same moment).
const bool kOpenRole =
    testsupport::RegisterChildRole("open-sessions-db", [](const std::vector<std::string>& args) {
      testsupport::ChildWaitForStdinEnd();
      Result<db::Database> db = OpenRootDB(args.at(0));
      if (!db) {
        testsupport::ChildSay(db.error().message());
        return 1;
      }
      // The exit code tells the parent which stage failed: 1 for the open, 2 for the close. The
      // parent expects 0 and prints the child's output otherwise.
      return CloseDatabases() ? 0 : 2;
    });

class MigrationsTest : public ::testing::Test {
 protected:
  // Recoveries pile up outside the fixture, so any left by an earlier test are dropped here;
  // otherwise the size and emptiness checks would count them.
  void SetUp() override { (void)db::TakeMigrationRecoveries(); }
  // Runs before dir_ is destroyed, so no connection is open when the folder goes. Some tests have
  // already closed everything themselves, so closing with nothing open has to succeed.
  void TearDown() override { ASSERT_TRUE(CloseDatabases()); }

  std::string Path() const { return rootDBPath(dir_.path().string()); }

  // A current file, changed by `legacy` (run outside this layer) into an older shape.
  void MakeFile(const std::string& legacy) {
    // The first open builds the full current schema and the close lets go of the file, so the edit
    // below works on a finished file and the next open runs the schema step anew.
    ASSERT_TRUE(OpenRootDB(dir_.path().string()));
    ASSERT_TRUE(CloseDatabases());
    SQLite::Database f(Path(), SQLite::OPEN_READWRITE);
    // SQLiteCpp throws when a statement fails, so a script that no longer fits the current schema
    // fails the test instead of leaving the file half changed unnoticed.
    f.exec(legacy);
  }

  // Success means only that a usable database came back, whether migrated in place or replaced.
  // Look at the surviving rows or the recoveries to tell the two apart.
  Result<db::Database> Reopen() { return OpenRootDB(dir_.path().string()); }

  log::CaptureForTest logs_;  // rebuilds log a line each
  TempDir dir_;
};

// Returns the first column of the first row, so it also serves for plain integer lookups. A failed
// query is reported with its SQL and gives -1, which matches none of the expected counts.
std::int64_t Count(db::Database& db, const std::string& sql) {
  Result<std::int64_t> n = db.QueryInt(sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().message();
  return n ? *n : -1;
}

TEST_F(MigrationsTest, EmptyFilesReceiveEverything) {
  struct Case {
    const char* name;
    // Empty leaves no file at all, "-" stands for a file of zero bytes, and anything else is SQL
    // run on a new file.
    std::string prepare;
  };
  const Case cases[] = {
      {"no file", ""},
      {"empty file", "-"},
      {"empty record table",
       "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
       "applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = rootDBPath(dir.path().string());
    // This has to be the path rootDBPath gives, or the case would merely repeat the one without a
    // file.
    if (c.prepare == "-") dir.Write("sessions.db", "");
    if (!c.prepare.empty() && c.prepare != "-") {
      SQLite::Database f(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      f.exec(c.prepare);
    }
    Result<db::Database> db = OpenRootDB(dir.path().string());
    ASSERT_TRUE(db) << c.name << ": " << db.error().message();
    // Versions 16 to 35 give 20 records and 41 to 47 give 7, 27 together. A record table without
    // rows must count as an empty file too, or the root schema would be skipped.
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_migrations"), 27) << c.name;
    // SQLite's own tables and integrity_checks are left out; schema_migrations itself is among the
    // 36.
    EXPECT_EQ(Count(*db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                    "LIKE 'sqlite_%' AND name != 'integrity_checks'"),
              36)
        << c.name;
    // The folder of this case goes at the end of the pass, so its database must be closed first.
    ASSERT_TRUE(CloseDatabases());
  }
  EXPECT_TRUE(db::TakeMigrationRecoveries().empty());
}

TEST_F(MigrationsTest, ACurrentFileIsLeftAsItIs) {
  MakeFile(
      "INSERT INTO sessions (id) VALUES ('s'); UPDATE schema_migrations SET applied_at = "
      "'2020-01-01 00:00:00'");
  Result<db::Database> db = Reopen();
  ASSERT_TRUE(db);
  // The old date serves as a mark: a record written again would carry the current time, so 27
  // marked rows mean that none was replaced.
  EXPECT_EQ(Count(*db,
                  "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = "
                  "'2020-01-01 00:00:00'"),
            27);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sessions"), 1);
}

// Records 16 to 35 and 41 survive without a version, 21 in all, and 42 to 47 are gone. The open
// has to number the 21 by name and run the other six, which restore the dropped table and columns.
// Version 46 then runs over activity columns that are still there, so it has to accept them.
TEST_F(MigrationsTest, RecordsKeptByNameGetTheirVersions) {
  // An older program recorded migrations by name only and stopped before 42.
  MakeFile(
      "INSERT INTO sessions (id, cwd) VALUES ('s', '/w');"
      "ALTER TABLE delivery_operations DROP COLUMN retry_window_started_at;"
      "ALTER TABLE session_esm_objectives DROP COLUMN pause_reason;"
      "DROP TABLE worktrees;"
      "CREATE TABLE old_records AS SELECT name, applied_at FROM schema_migrations WHERE version < "
      "42;"
      "DROP TABLE schema_migrations;"
      "ALTER TABLE old_records RENAME TO schema_migrations;");
  Result<db::Database> db = Reopen();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_migrations"), 27);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_migrations WHERE version IS NULL"), 0);
  // The name is the only link left to the number, so 23 can come only from the migration list, not
  // from the position of the row.
  EXPECT_EQ(Count(*db, "SELECT version FROM schema_migrations WHERE name = 'create_esm_guidance'"),
            23);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'worktrees'"), 1);
  EXPECT_EQ(Count(*db,
                  "SELECT COUNT(*) FROM pragma_table_info('delivery_operations') WHERE "
                  "name = 'retry_window_started_at'"),
            1);
  EXPECT_EQ(Count(*db,
                  "SELECT COUNT(*) FROM pragma_table_info('session_esm_objectives') WHERE "
                  "name = 'pause_reason'"),
            1);
  // A replacement file would have no session 's', so this shows that the file was upgraded in
  // place.
  EXPECT_EQ(*db->QueryText("SELECT cwd FROM sessions WHERE id = 's'"), "/w");
}

TEST_F(MigrationsTest, AnUnreadableRecordTableIsSetAsideAndEveryMigrationRunsAgain) {
  // Running every migration again over a current file must keep it and its data.
  MakeFile(
      "INSERT INTO sessions (id) VALUES ('s');"
      "INSERT INTO session_channel_tool_generations (session_id, generation) VALUES ('s', 3);"
      "CREATE TABLE old_records AS SELECT version FROM schema_migrations;"
      "DROP TABLE schema_migrations;"
      "ALTER TABLE old_records RENAME TO schema_migrations;");
  Result<db::Database> db = Reopen();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db::TakeMigrationRecoveries().empty()) << "no rebuild";
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_migrations"), 27);
  // The old record table is renamed, not dropped, and exactly one such copy is expected.
  EXPECT_EQ(Count(*db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE "
                  "'schema_migrations_legacy_%'"),
            1);
  // A migration that dropped and recreated its table would pass on a first run but lose this row
  // here.
  EXPECT_EQ(Count(*db, "SELECT generation FROM session_channel_tool_generations"), 3);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sessions"), 1);
}

// Removing record 27 makes the open run that migration again. Session 's' has three active runs in
// different states, and started_at picks the survivor: June 2025 beats January 2025 and January
// 2024. The updated_at values are all 'x', so they cannot decide.
TEST_F(MigrationsTest, DuplicateActiveRunsAreEndedKeepingTheNewest) {
  MakeFile(
      "DROP INDEX idx_session_runs_active_session;"
      "DELETE FROM schema_migrations WHERE version = 27;"
      "INSERT INTO session_runs (id, session_id, status, started_at, updated_at, error) VALUES "
      "('old', 's', 'running', '2025-01-01T00:00:00Z', 'x', ''),"
      "('older', 's', 'queued', '2024-01-01T00:00:00Z', 'x', 'kept text'),"
      "('new', 's', 'waiting_for_question', '2025-06-01T00:00:00Z', 'x', ''),"
      "('done', 's', 'completed', '2023-01-01T00:00:00Z', 'x', ''),"
      "('alone', 't', 'running', '2020-01-01T00:00:00Z', 'x', '');");
  Result<db::Database> db = Reopen();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db::TakeMigrationRecoveries().empty());
  struct Want {
    const char* id;
    const char* status;
    // Whether finished_at is set after the upgrade.
    bool finished;
    const char* error;
  };
  // Only the two surplus runs change. 'older' keeps the error text it had, while 'old' had none
  // and gets the explanation. 'done' was inserted without finished_at and still has none, and
  // 'alone' is the single active run of its session.
  const Want wants[] = {
      {"new", "waiting_for_question", false, ""},
      {"old", "failed", true,
       "ended by a database upgrade: a newer active run of this session exists"},
      {"older", "failed", true, "kept text"},
      {"done", "completed", false, ""},
      {"alone", "running", false, ""},
  };
  for (const Want& w : wants) {
    Result<db::Statement> st =
        db->Query("SELECT status, finished_at, error FROM session_runs WHERE id = ?", {w.id});
    // Step has to find a row before the columns can be read; the check of st comes first so that a
    // failed query is not stepped.
    ASSERT_TRUE(st && *st->Step()) << w.id;
    EXPECT_EQ(st->Text(0), w.status) << w.id;
    EXPECT_EQ(!st->IsNull(1), w.finished) << w.id;
    EXPECT_EQ(st->Text(2), w.error) << w.id;
  }
  EXPECT_EQ(Count(*db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                  "'idx_session_runs_active_session'"),
            1);
}

TEST_F(MigrationsTest, AFailedMigrationMovesTheFileAsideKeepingEarlierOnes) {
  // response_items in a shape no migration can fix: the backfill of 20 cannot run.
  MakeFile(
      "INSERT INTO sessions (id) VALUES ('kept');"
      "DROP TABLE response_items;"
      "CREATE TABLE response_items (id INTEGER PRIMARY KEY, session_id TEXT, local_turn_id TEXT, "
      "item_id TEXT, response_id TEXT, created_at DATETIME);"
      "DELETE FROM schema_migrations WHERE version >= 17;");
  // Only record 16 is left, so 17, 18 and 19 run and commit in transactions of their own before 20
  // fails. The open still succeeds, on a new file.
  Result<db::Database> db = Reopen();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sessions"), 0) << "a fresh file";
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_migrations"), 27);

  std::vector<db::MigrationRecovery> recoveries = db::TakeMigrationRecoveries();
  ASSERT_EQ(recoveries.size(), 1u);
  ASSERT_TRUE(recoveries[0].Err);
  // Each layer puts its own context in front, from the open down to SQLite's text, so rewording
  // any of them breaks this comparison.
  EXPECT_EQ(recoveries[0].Err->message(),
            "apply database migration: apply schema migrations: apply schema migration 20 "
            "(harden_response_runtime_identity): backfill response item identity: no such "
            "column: output_index");
  ASSERT_TRUE(fs::exists(recoveries[0].BackupPath));
  // Opened directly and read-only, so that looking at the backup does not start another migration
  // of it.
  SQLite::Database backup(recoveries[0].BackupPath, SQLite::OPEN_READONLY);
  EXPECT_EQ(backup.execAndGet("SELECT id FROM sessions").getString(), "kept");
  EXPECT_EQ(backup.execAndGet("SELECT MAX(version) FROM schema_migrations").getInt(), 19)
      << "17 to 19 stay committed";
}

TEST_F(MigrationsTest, MissingColumnsMakeTheFileIncompatible) {
  struct Case {
    const char* name;
    std::string legacy;
    // The message without the prefix that the open adds.
    std::string missing;
  };
  // The records still claim every migration, so nothing recreates what was dropped and the column
  // check has to notice. It stops at the first faulty table: session_metadata is missing as well
  // but goes unnamed. Columns come in the order of the required list, not of the drops: protocol
  // before duration_ms.
  const Case cases[] = {
      {"records without the tables they name", "DROP TABLE projects; DROP TABLE session_metadata;",
       "database schema is incompatible: table projects is missing columns id, name, "
       "created_at, updated_at"},
      {"old usage table",
       "ALTER TABLE request_stats DROP COLUMN duration_ms;"
       "ALTER TABLE request_stats DROP COLUMN protocol;",
       "database schema is incompatible: table request_stats is missing columns protocol, "
       "duration_ms"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(OpenRootDB(dir.path().string()));
    ASSERT_TRUE(CloseDatabases());
    {
      // The inner block closes this connection before the database is opened again.
      SQLite::Database f(rootDBPath(dir.path().string()), SQLite::OPEN_READWRITE);
      f.exec(c.legacy);
    }
    Result<db::Database> db = OpenRootDB(dir.path().string());
    ASSERT_TRUE(db) << c.name << ": " << db.error().message();
    std::vector<db::MigrationRecovery> recoveries = db::TakeMigrationRecoveries();
    ASSERT_EQ(recoveries.size(), 1u) << c.name;
    EXPECT_EQ(recoveries[0].Err->message(), "apply database migration: " + c.missing) << c.name;
    ASSERT_TRUE(CloseDatabases());
  }
}

// The check asks only for missing columns, so additions made by the user or another program must
// not cause a rebuild.
TEST_F(MigrationsTest, ExtraTablesAndColumnsAreTolerated) {
  MakeFile("CREATE TABLE my_notes (x); ALTER TABLE sessions ADD COLUMN colour TEXT;");
  ASSERT_TRUE(Reopen());
  EXPECT_TRUE(db::TakeMigrationRecoveries().empty());
}

// The counterpart of the empty record table: with rows in it the file no longer counts as empty,
// so the root schema is not created, every migration is skipped as already applied, and the column
// check fails at its first table.
TEST_F(MigrationsTest, OnlyRecordsOfEveryMigrationIsIncompatible) {
  {
    SQLite::Database f(Path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    f.exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    for (const schemaMigration& m : schemaMigrations()) {
      SQLite::Statement insert(f, "INSERT INTO schema_migrations (version, name) VALUES (?, ?)");
      insert.bind(1, m.version);
      insert.bind(2, std::string(m.name));
      insert.exec();
    }
  }
  ASSERT_TRUE(Reopen());
  std::vector<db::MigrationRecovery> recoveries = db::TakeMigrationRecoveries();
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0].Err->message(),
            "apply database migration: database schema is incompatible: table projects is "
            "missing columns id, name, created_at, updated_at");
}

// A new migration has to extend the second range here and raise the counts of 27 in the other
// tests.
TEST_F(MigrationsTest, MigrationListIsInVersionOrder) {
  std::vector<int> versions;
  for (const schemaMigration& m : schemaMigrations()) versions.push_back(m.version);
  std::vector<int> want;
  for (int v = 16; v <= 35; ++v) want.push_back(v);
  for (int v = 41; v <= 47; ++v) want.push_back(v);
  EXPECT_EQ(versions, want);
}

TEST_F(MigrationsTest, ProcessesCreatingOneFileAtOnceApplyEachStepOnce) {
  std::vector<std::unique_ptr<testsupport::SelfChild>> children;
  // Neither folder exists yet, so the three openers also compete to create them.
  const std::string dir = (dir_ / "new/sessions").string();
  for (int i = 0; i < 2; ++i) {
    auto child = testsupport::SelfChild::Start("open-sessions-db", {dir});
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  // Give both a moment to reach their read of stdin, then start all three together.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A child that is slow to start finds its input already closed and goes straight on, so the
  // pause only tightens the race and the result does not depend on it.
  for (auto& child : children) child->CloseStdin();
  Result<db::Database> db = OpenRootDB(dir);
  ASSERT_TRUE(db) << db.error().message();
  for (auto& child : children) {
    EXPECT_EQ(*child->Wait(), 0) << child->Output();
  }
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_migrations"), 27);
  // Equal to the plain count, so no version was recorded by two processes.
  EXPECT_EQ(Count(*db, "SELECT COUNT(DISTINCT version) FROM schema_migrations"), 27);
  EXPECT_EQ(Count(*db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                  "LIKE 'sqlite_%' AND name != 'integrity_checks'"),
            36);
  EXPECT_TRUE(db::TakeMigrationRecoveries().empty());
}

// A run of ideographs becomes overlapping pairs set off by spaces, so three of them give two
// words: 中文字 turns into 中文 and 文字. A single one stands alone, and other text passes through
// unchanged. A byte that is not valid UTF-8 becomes U+FFFD.
TEST(KnowledgeFTS, IndexTextSplitsIdeographRuns) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"中", " 中 "},
      {"中文", " 中文 "},
      {"中文字", " 中文 文字 "},
      {"ab中文c", "ab 中文 c"},
      {"a中b文字", "a 中 b 文字 "},
      {"日本語です", " 日本 本語 です"},  // kana are not ideographs
      {"bad\xff中", "bad\xEF\xBF\xBD 中 "},
  };
  for (const Case& c : cases) EXPECT_EQ(KnowledgeFTSIndexText(c.in), c.want) << c.in;
}

TEST(KnowledgeFTS, ReindexRefillsTheIndex) {
  TempDir dir;
  Result<db::Database> db = db::OpenWithOptions((dir / "kb.db").string(), {}, true);
  ASSERT_TRUE(db);
  // The fts_rowid values 7 and 9 differ from the row positions 1 and 2, so the join below finds a
  // chunk only if the index stored the number the chunk names.
  ASSERT_TRUE(db->ExecScript(
      "CREATE TABLE knowledge_chunks (id TEXT, snapshot_id TEXT, text TEXT, fts_rowid INTEGER);"
      "INSERT INTO knowledge_chunks VALUES ('c1', 's1', '数据库连接', 7), ('c2', 's1', 'plain', "
      "9);"));
  ASSERT_TRUE(db->Exec(kKnowledgeChunkFTSTable));
  Result<db::Tx> tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(reindexKnowledgeChunkFTS(*tx));
  ASSERT_TRUE(tx->Commit());
  // Which chunk a query finds, through the rowid the chunk names.
  auto found = [&](std::string_view query) {
    // group_concat over no rows is NULL; coalesce turns it into an empty string, so finding
    // nothing stays distinct from a failed query.
    Result<std::string> got = db->QueryText(
        "SELECT coalesce(group_concat(c.id), '') FROM knowledge_chunk_fts f JOIN "
        "knowledge_chunks c ON c.fts_rowid = f.rowid WHERE knowledge_chunk_fts MATCH ?",
        {std::string(query)});
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::string();
  };
  // 数据库连接 is indexed as 数据, 据库, 库连 and 连接, so a pair from the middle of the run matches as a word
  // of its own.
  EXPECT_EQ(found("据库"), "c1") << "a pair of neighbours is found";
  EXPECT_EQ(found("plain"), "c2");
  EXPECT_EQ(*db->QueryInt("SELECT COUNT(*) FROM knowledge_chunk_fts"), 2);

  // A row leaves the index with the text that put it there; the other stays.
  tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(deleteKnowledgeChunkFTSRows(*tx, {{7, "数据库连接"}}));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(found("据库"), "");
  EXPECT_EQ(found("plain"), "c2");
  // This is an FTS5 command, not a new row: it fails when the index is inconsistent, which a
  // delete given the wrong text could cause.
  EXPECT_TRUE(
      db->Exec("INSERT INTO knowledge_chunk_fts(knowledge_chunk_fts) VALUES "
               "('integrity-check')"));

  tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(clearKnowledgeChunkFTS(*tx));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*db->QueryInt("SELECT COUNT(*) FROM knowledge_chunk_fts"), 0);
  EXPECT_EQ(found("plain"), "");
  // There is no fixture to close this database, and it must be closed before dir is destroyed.
  Status closed = db::CloseAll();
  EXPECT_TRUE(closed) << closed.error().message();
}


// A file written before the sessions kept their activity gets it from their entries, and
// the triggers keep it from then on, whoever writes.
TEST_F(MigrationsTest, SessionActivityIsFilledFromTheEntriesOfAnOlderFile) {
  // Triggers and indexes go first because SQLite refuses to drop a column they use. The entries
  // are added only afterwards, so no trigger fills in the activity and migration 46 has to work it
  // out.
  MakeFile(
      "DROP TRIGGER sessions_activity_start; DROP TRIGGER sessions_activity_restamp;"
      "DROP TRIGGER entries_activity; DROP TRIGGER entries_activity_restamp;"
      "DROP INDEX idx_sessions_activity; DROP INDEX idx_sessions_cwd_activity;"
      "DROP INDEX idx_sessions_messages_activity;"
      "ALTER TABLE sessions DROP COLUMN activity_at; ALTER TABLE sessions DROP COLUMN "
      "activity_jd; ALTER TABLE sessions DROP COLUMN activity_seq; ALTER TABLE sessions DROP "
      "COLUMN has_messages; DELETE FROM schema_migrations WHERE version = 46;"
      "INSERT INTO sessions (id, cwd, timestamp) VALUES ('quiet', '/w', '2025-01-01T00:00:00Z'),"
      " ('zoned', '/w', '2025-01-01T00:00:00Z'), ('talk', '/w', '2025-01-01T00:00:00Z');"
      "INSERT INTO entries (session_id, id, type, timestamp, data) VALUES "
      "('zoned', 'z1', 'model_change', '2025-01-02T09:00:00+08:00', '{}'),"  // 01:00Z
      "('zoned', 'z2', 'model_change', '2025-01-02T00:30:00Z', '{}'),"
      "('talk', 't1', 'message', '2025-01-02T00:45:00Z', '{}');");
  Result<db::Database> db = Reopen();
  ASSERT_TRUE(db) << db.error().message();
  struct Case {
    const char* id;
    const char* at;
    int has_messages;
  };
  // 'quiet' has no entries and falls back on its own timestamp. For 'zoned', 09:00+08:00 is 01:00Z
  // and beats 00:30Z, and the text is kept with its zone. Only entries of type message set
  // has_messages, so its two model changes leave it at 0.
  const Case cases[] = {{"quiet", "2025-01-01T00:00:00Z", 0},
                        {"zoned", "2025-01-02T09:00:00+08:00", 0},
                        {"talk", "2025-01-02T00:45:00Z", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(*db->QueryText("SELECT activity_at FROM sessions WHERE id = ?", {c.id}), c.at)
        << c.id;
    EXPECT_EQ(Count(*db, std::string("SELECT has_messages FROM sessions WHERE id = '") + c.id +
                             "'"),
              c.has_messages)
        << c.id;
  }
  // Later writes: a message for the quiet one, an older entry for the zoned one.
  ASSERT_TRUE(db->Exec("INSERT INTO entries (session_id, id, type, timestamp, data) VALUES "
                       "('quiet', 'q1', 'message', '2025-01-03T00:00:00Z', '{}'), "
                       "('zoned', 'z3', 'message', '2025-01-01T12:00:00Z', '{}')"));
  // 'quiet' moves to the front with its entry of 3 January. 'zoned' at 01:00Z stays ahead of
  // 'talk' at 00:45Z, which it would not if its 00:30Z entry counted as the newest.
  EXPECT_EQ(*db->QueryText("SELECT group_concat(id) FROM (SELECT id FROM sessions ORDER BY "
                           "activity_jd DESC, activity_at DESC)"),
            "quiet,zoned,talk");
  // The late entry is dated 1 January, before the recorded activity, so the time must not move
  // back.
  EXPECT_EQ(*db->QueryText("SELECT activity_at FROM sessions WHERE id = 'zoned'"),
            "2025-01-02T09:00:00+08:00");
  // That same older entry is a message, so it still sets the flag: all three sessions now have
  // one.
  EXPECT_EQ(Count(*db, "SELECT SUM(has_messages) FROM sessions"), 3);
}

}  // namespace
}  // namespace quarn::dao
