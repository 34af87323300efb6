/*
 * Runs the SQLite files of knowledge bases through their life: naming, opening, listing, schema
 * upgrade, reading, writing and deletion. Each test has its own temporary directory and reaches
 * the files in two ways: through the session functions under test, and through a direct SQLite
 * connection that sets up or inspects states those functions would not produce. Before a test goes
 * directly to the file of a base it has opened successfully, it calls dao::CloseDatabases, so that
 * the next open starts afresh from the file. Expected results are mostly exact texts, version
 * lists or index lists, so a deliberate schema change has to be carried into them.
 */
#include "internal/session/knowledge_database.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/dao/knowledge_bases.hpp"
#include "internal/dao/knowledge_delta.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/process.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::session {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

class KnowledgeDatabaseTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the databases are closed while dir_ still
  // exists. A close that fails also fails the test.
  void TearDown() override { ASSERT_TRUE(dao::CloseDatabases()); }
  std::string Dir() const { return dir_.path().string(); }
  fs::path KBDir() const { return dir_.path() / "knowledge-bases"; }
  // Builds the path by hand instead of calling KnowledgeBaseDatabasePath, so that IdRule can
  // compare the two. The id is used as given, with no trimming and no check.
  std::string FileOf(const std::string& id) const { return (KBDir() / (id + ".db")).string(); }
  TempDir dir_;
};

// Blanks around an id are trimmed before it is checked, so the first case passes while the inner
// blank of "a b" is refused. An id that trims to nothing counts as an unknown base, not as an
// invalid one, and so has another error text.
TEST_F(KnowledgeDatabaseTest, IdRule) {
  const struct {
    std::string id;
    std::string want;  // the normalized id, or the error text
    bool ok;
  } cases[] = {
      {"  abc_D-9 ", "abc_D-9", true},
      {"   ", "knowledge base not found", false},
      {"a.b", "invalid knowledge base database identity", false},
      {"a/b", "invalid knowledge base database identity", false},
      {"a b", "invalid knowledge base database identity", false},
      {"知识", "invalid knowledge base database identity", false},
  };
  for (const auto& c : cases) {
    Result<std::string> got = normalizeKnowledgeBaseDatabaseID(c.id);
    if (c.ok) {
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // The table compares texts only. Callers tell errors apart with IsError, so the blank id must
  // also carry this error value.
  EXPECT_TRUE(IsError(normalizeKnowledgeBaseDatabaseID(" ").error(), kKnowledgeBaseNotFound));
  // The blanks around kb1 show that the path function normalizes the id itself and does not rely
  // on its caller for it.
  Result<std::string> path = KnowledgeBaseDatabasePath(Dir(), " kb1 ");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, FileOf("kb1"));
  EXPECT_FALSE(fs::exists(KBDir()));  // computing a path touches nothing
}

TEST_F(KnowledgeDatabaseTest, OpeningWithoutCreateNeverCreates) {
  // With create set to false, a missing base must not even leave the knowledge-bases directory
  // behind.
  Result<OpenedKnowledgeBase> missing = openKnowledgeBaseDatabase(Dir(), "kb", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), kKnowledgeBaseNotFound));
  EXPECT_FALSE(fs::exists(KBDir()));

  // These two steps leave a directory under the file name of base d, so the path exists but cannot
  // be a database.
  fs::create_directories(KBDir() / "dir.db");
  fs::rename(KBDir() / "dir.db", KBDir() / "d.db");
  ASSERT_TRUE(openKnowledgeBaseDatabase(Dir(), "real", true));
  // The link points to a valid base, so a check that followed it would accept it. The refusal has
  // to come from looking at the directory entry itself.
  fs::create_symlink(FileOf("real"), FileOf("link"));
  for (const char* id : {"d", "link"}) {
    Result<OpenedKnowledgeBase> opened = openKnowledgeBaseDatabase(Dir(), id, false);
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error().message(), "knowledge base database is not a regular file");
  }
  struct stat info {};
  // A new base may be read and written by its owner alone. The mask in the check removes the file
  // type bits, which st_mode holds beside the permissions.
  ASSERT_EQ(::stat(FileOf("real").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(KnowledgeDatabaseTest, ListingKeepsOnlyBaseFiles) {
  // The directory does not exist yet, and that has to list as empty, not as an error.
  Result<std::vector<std::string>> none = listKnowledgeBaseDatabaseIDs(Dir());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Created as b, then a, so that the expected order a, b cannot come from the order of creation.
  ASSERT_TRUE(openKnowledgeBaseDatabase(Dir(), "b", true));
  ASSERT_TRUE(openKnowledgeBaseDatabase(Dir(), "a", true));
  // None of the entries from here on may be listed: this one does not end in .db, the next has an
  // empty id, "a b" breaks the id rule, notes.txt has another ending, c.db is a directory and l.db
  // is a symbolic link, even though its target is a valid base.
  dir_.Write("knowledge-bases/a.db-wal-copy", "");
  dir_.Write("knowledge-bases/.db", "");
  dir_.Write("knowledge-bases/a b.db", "");
  dir_.Write("knowledge-bases/notes.txt", "text");
  fs::create_directories(KBDir() / "c.db");
  fs::create_symlink(FileOf("a"), FileOf("l"));
  Result<std::vector<std::string>> ids = listKnowledgeBaseDatabaseIDs(Dir());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
}

// Checks a fresh file in two ways: by the versions it records, and by its whole schema as the
// sqlite3 tool prints it.
TEST_F(KnowledgeDatabaseTest, NewFileMatchesTheKeptSchema) {
  ASSERT_TRUE(openKnowledgeBaseDatabase(Dir(), "kb", true));
  ASSERT_TRUE(dao::CloseDatabases());
  {
    // The block ends this direct connection before the command-line tool opens the same file.
    SQLite::Database f(FileOf("kb"), SQLite::OPEN_READONLY);
    SQLite::Statement st(f, "SELECT group_concat(version) FROM knowledge_store_schema");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), "1,2,3,4,5,6,7,8,9,10");
  }
  // The version check above has already run by now, so a machine without the tool skips only the
  // comparison of the schema text.
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 CLI";
  ProcessOptions options;
  options.argv = {"/usr/bin/sqlite3", FileOf("kb"), ".schema"};
  Result<ProcessResult> out = RunProcess(Context::Background(), options);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exit_code, 0) << out->stderr_data;
  // The comparison is exact, down to white space and the order of the statements, so a change to
  // the schema needs the same change in this kept text.
  const fs::path kept = testsupport::AreaSourceDir() / "testdata" / "knowledge_schema.txt";
  std::string want;
  {
    std::ifstream in(kept);
    want.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(out->stdout_data, want);
}

// Builds a version 1 file by hand, with one base, one node and one chunk, and expects a plain open
// to bring it to the current version with those rows kept.
TEST_F(KnowledgeDatabaseTest, VersionOneFileIsUpgraded) {
  fs::create_directories(KBDir());
  {
    SQLite::Database f(FileOf("old"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The rows are chosen to strain the upgrade. The only full-text row names a chunk that does
    // not exist, while the real chunk c1 has no full-text row, so a search can find c1 only if the
    // index is rebuilt from knowledge_chunks. Node and chunk both name snapshot s, which has no
    // row, and have to survive all the same.
    f.exec(R"sql(
      CREATE TABLE knowledge_store_schema (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
      INSERT INTO knowledge_store_schema (version) VALUES (1);
      CREATE TABLE knowledge_bases (id TEXT PRIMARY KEY, name TEXT NOT NULL, root_dir TEXT NOT NULL,
        preprocess_profile TEXT NOT NULL, provider TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',
        mode TEXT NOT NULL DEFAULT 'yolo', thinking_level TEXT NOT NULL DEFAULT '',
        schedule TEXT NOT NULL DEFAULT 'manual', enabled INTEGER NOT NULL DEFAULT 1,
        active_snapshot_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE knowledge_index_snapshots (id TEXT PRIMARY KEY, knowledge_base_id TEXT NOT NULL,
        run_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, schema_version INTEGER NOT NULL,
        file_count INTEGER NOT NULL DEFAULT 0, chunk_count INTEGER NOT NULL DEFAULT 0,
        node_count INTEGER NOT NULL DEFAULT 0, edge_count INTEGER NOT NULL DEFAULT 0,
        started_at TEXT NOT NULL, finished_at TEXT NOT NULL DEFAULT '', error_summary TEXT NOT NULL DEFAULT '');
      CREATE TABLE knowledge_chunks (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, file_id TEXT NOT NULL,
        ordinal INTEGER NOT NULL, text TEXT NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL,
        content_sha256 TEXT NOT NULL);
      CREATE VIRTUAL TABLE knowledge_chunk_fts USING fts5(chunk_id UNINDEXED, snapshot_id UNINDEXED, text);
      CREATE TABLE knowledge_nodes (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, kind TEXT NOT NULL,
        label TEXT NOT NULL, normalized_label TEXT NOT NULL, summary TEXT NOT NULL DEFAULT '',
        attributes TEXT NOT NULL DEFAULT '{}');
      INSERT INTO knowledge_bases (id, name, root_dir, preprocess_profile, created_at, updated_at)
        VALUES ('old', 'Old', '/', 'code', 't', 't');
      INSERT INTO knowledge_nodes (id, snapshot_id, kind, label, normalized_label) VALUES ('n', 's', 'k', 'L', 'l');
      INSERT INTO knowledge_chunks VALUES ('c1', 's', 'f', 0, '知识库', 1, 1, 'h');
      INSERT INTO knowledge_chunk_fts VALUES ('stale', 's', 'raw');
    )sql");
  }
  // The upgrade belongs to opening, not to creating, so false is enough for a file that exists.
  Result<OpenedKnowledgeBase> opened = openKnowledgeBaseDatabase(Dir(), "old", false);
  ASSERT_TRUE(opened) << opened.error().message();
  db::Database& db = opened->db;
  EXPECT_EQ(*db.QueryText("SELECT group_concat(version) FROM knowledge_store_schema"),
            "1,2,3,4,5,6,7,8,9,10");
  // The full-text rows are the chunks' own, indexed by their index text; the stale one is gone.
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM knowledge_chunk_fts"), 1);
  // The join uses fts_rowid, a column the version 1 table lacks, so a hit also proves that the
  // link from chunk to full-text row was filled in. FTS5's default tokenizer would take 知识库 as a
  // single word and 识库 would not match it, so the index text must split the characters further.
  EXPECT_EQ(*db.QueryText("SELECT group_concat(c.id) FROM knowledge_chunk_fts f JOIN "
                          "knowledge_chunks c ON c.fts_rowid = f.rowid WHERE knowledge_chunk_fts "
                          "MATCH '识库'"),
            "c1");
  // Version 1 has none of the columns read in these three checks, so the values are the defaults
  // that the upgrade gives to rows already there.
  EXPECT_EQ(*db.QueryInt("SELECT config_revision FROM knowledge_bases WHERE id = 'old'"), 1);
  EXPECT_EQ(*db.QueryText("SELECT ignore_globs FROM knowledge_bases"), "");
  EXPECT_EQ(*db.QueryText("SELECT status || ':' || confidence FROM knowledge_nodes"), "fact:1.0");
  // The version 1 file has no alias table, so a count of 0 means that the upgrade has created it,
  // empty.
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM knowledge_entity_aliases"), 0);
  EXPECT_EQ(
      *db.QueryInt("SELECT COUNT(*) FROM pragma_table_info('knowledge_index_snapshots') WHERE "
                   "name IN ('diff_summary', 'discovery_summary')"),
      2);
}

// Files written before the cascade indexes: their look-up indexes are replaced by ones led
// by the referenced id, so that deleting a snapshot no longer reads whole tables per row.
TEST_F(KnowledgeDatabaseTest, OlderFilesGainTheCurrentIndexes) {
  // The indexes each earlier version ended with, beside those every version has.
  const std::string v4 =
      "CREATE INDEX idx_knowledge_nodes_label ON knowledge_nodes(snapshot_id, normalized_label, "
      "kind); CREATE INDEX idx_knowledge_edges_from ON knowledge_edges(snapshot_id, "
      "from_node_id, relation_type); CREATE INDEX idx_knowledge_edges_to ON "
      "knowledge_edges(snapshot_id, to_node_id, relation_type); CREATE INDEX "
      "idx_knowledge_evidence_chunk ON knowledge_evidence(snapshot_id, chunk_id, node_id, "
      "edge_id); CREATE INDEX idx_knowledge_aliases_node ON "
      "knowledge_entity_aliases(snapshot_id, node_id);";
  // All the indexes in both lists are led by snapshot_id, so none of them helps a look-up by node,
  // edge or chunk id alone.
  const std::string v5 = v4 +
                         " CREATE INDEX idx_knowledge_evidence_node ON "
                         "knowledge_evidence(snapshot_id, node_id); CREATE INDEX "
                         "idx_knowledge_evidence_edge ON knowledge_evidence(snapshot_id, edge_id);";
  const struct {
    int version;
    std::string indexes;
  } cases[] = {{4, v4}, {5, v5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string id = "v" + std::to_string(c.version);
    // The old file is made by creating a current one and undoing later changes, so whatever is not
    // undone below keeps its current form.
    ASSERT_TRUE(openKnowledgeBaseDatabase(Dir(), id, true));
    ASSERT_TRUE(dao::CloseDatabases());
    {
      // Dropping a table drops its indexes too, so those on edges and evidence need no statement
      // of their own. The two indexes dropped by name belong to tables that stay.
      SQLite::Database f(FileOf(id), SQLite::OPEN_READWRITE);
      // Edges and evidence as those versions had them, with a snapshot id of their own.
      f.exec(
          "DROP TABLE knowledge_evidence; DROP TABLE knowledge_edges; CREATE TABLE "
          "knowledge_edges (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, from_node_id TEXT NOT "
          "NULL, to_node_id TEXT NOT NULL, relation_type TEXT NOT NULL, confidence REAL NOT NULL "
          "DEFAULT 1, UNIQUE(snapshot_id, from_node_id, to_node_id, relation_type)); CREATE "
          "TABLE knowledge_evidence (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, node_id TEXT "
          "NOT NULL DEFAULT '', edge_id TEXT NOT NULL DEFAULT '', chunk_id TEXT NOT NULL, "
          "start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, confidence REAL NOT NULL "
          "DEFAULT 1); DROP INDEX idx_knowledge_aliases_node_id; DROP INDEX "
          "idx_knowledge_chunks_fts_rowid;");
      f.exec(c.indexes);
      f.exec("ALTER TABLE knowledge_index_snapshots DROP COLUMN storage_id");
      // SQLite refuses to drop a column that an index uses, so idx_knowledge_chunks_fts_rowid has
      // to be gone before this statement runs.
      f.exec("ALTER TABLE knowledge_chunks DROP COLUMN fts_rowid");
      // For the case of version 4 this deletes rows 5 to 10, as if those steps had never run. The
      // check after the upgrade expects them all back.
      f.exec("DELETE FROM knowledge_store_schema WHERE version > " + std::to_string(c.version));
    }
    Result<OpenedKnowledgeBase> opened = openKnowledgeBaseDatabase(Dir(), id, false);
    ASSERT_TRUE(opened) << opened.error().message();
    db::Database& db = opened->db;
    EXPECT_EQ(*db.QueryText("SELECT group_concat(version) FROM knowledge_store_schema"),
              "1,2,3,4,5,6,7,8,9,10");
    // Both cases must end with the same complete list, so an old index left behind, such as
    // idx_knowledge_edges_from, fails the test just as a missing new one does. The indexes SQLite
    // makes by itself for PRIMARY KEY and UNIQUE have no SQL text and are left out by sql IS NOT
    // NULL. The inner ORDER BY fixes the order of the names.
    EXPECT_EQ(*db.QueryText("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                            "WHERE type = 'index' AND sql IS NOT NULL AND tbl_name IN "
                            "('knowledge_chunks', 'knowledge_nodes', 'knowledge_edges', "
                            "'knowledge_evidence', 'knowledge_entity_aliases') ORDER BY name)"),
              "idx_knowledge_aliases_node_id,idx_knowledge_chunks_fts_rowid,"
              "idx_knowledge_chunks_snapshot,idx_knowledge_edges_id,idx_knowledge_edges_key,"
              "idx_knowledge_edges_to_node,"
              "idx_knowledge_evidence_chunk_id,idx_knowledge_evidence_edge_only,"
              "idx_knowledge_evidence_node_id,idx_knowledge_nodes_key");
  }
}

// A node keeps as NULL what equals its default (the label, '{}', 'fact'); every value,
// the defaults and those beside them alike, reads back as it was written or updated.
TEST_F(KnowledgeDatabaseTest, NodeValuesReadBackAsWrittenWhateverTheyRepeat) {
  Result<OpenedKnowledgeBase> opened = openKnowledgeBaseDatabase(Dir(), "kb", true);
  ASSERT_TRUE(opened) << opened.error().message();
  db::Database& db = opened->db;
  ASSERT_TRUE(db.ExecScript(
      "INSERT INTO knowledge_bases (id, name, root_dir, preprocess_profile, created_at, "
      "updated_at) VALUES ('kb', 'kb', '/', 'notes', 't', 't'); INSERT INTO "
      "knowledge_index_snapshots (id, knowledge_base_id, status, schema_version, started_at) "
      "VALUES ('s', 'kb', 'completed', 1, 't');"));
  // The label is here because the default of the summary depends on it: a summary stored as NULL
  // reads back as the label, so an update that changes the label must not change the summary by
  // accident.
  struct Values {
    std::string label, summary, attributes, status;
  };
  const Values cases[] = {
      {"Retry", "Retry", "{}", "fact"},              // every value its default
      {"Retry", "", "{}", "fact"},                   // an empty summary beside a label
      {"", "", "", ""},                              // all empty
      {"Retry", "retry", "{\"a\":1}", "candidate"},  // none its default
      {"Retry", "Backoff", "{}", "Fact"},            // the status differs in case only
  };
  const Context ctx = Context::Background();
  const dao::KnowledgeBaseDAO d(db);
  // The values go in by position, so their order must follow the fields of KnowledgeNodeRecord.
  // The fifth, k0 to k4, differs for each row because the labels do not: four of the five cases
  // are labelled Retry.
  auto record = [](int i, const Values& v) {
    return dao::KnowledgeNodeRecord{"n" + std::to_string(i),
                                    "s",
                                    "symbol",
                                    v.label,
                                    "k" + std::to_string(i),
                                    v.summary,
                                    v.attributes,
                                    v.status,
                                    0.5};
  };
  // ASSERT macros work only in functions that return void, so this lambda uses EXPECT and returns
  // empty values on failure. Those equal case 2, the one that is all empty, so there it is the
  // EXPECT_TRUE that reports the failure, not the comparison made by the caller.
  auto read = [&](int i) {
    Result<std::vector<dao::KnowledgeNodeRecord>> got =
        d.NodesByIDs(ctx, db, "s", {"n" + std::to_string(i)});
    EXPECT_TRUE(got && got->size() == 1);
    if (!got || got->size() != 1) return Values{};
    const dao::KnowledgeNodeRecord& r = got->front();
    EXPECT_EQ(r.Confidence, 0.5);
    return Values{r.Label, r.Summary, r.Attributes, r.Status};
  };
  // Compares all four texts exactly, so reading back "fact" for "Fact" would be noticed.
  auto same = [](const Values& a, const Values& b) {
    return std::tie(a.label, a.summary, a.attributes, a.status) ==
           std::tie(b.label, b.summary, b.attributes, b.status);
  };
  const int n = static_cast<int>(std::size(cases));
  std::vector<dao::KnowledgeNodeRecord> rows;
  for (int i = 0; i < n; ++i) rows.push_back(record(i, cases[i]));
  ASSERT_TRUE(d.InsertNodes(ctx, db, rows));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same(read(i), cases[i]));
    // Each row takes the values of the next case, so that every case is also an update.
    const Values& next = cases[(i + 1) % n];
    ASSERT_TRUE(dao::UpdateKnowledgeNode(ctx, db, record(i, next)));
    EXPECT_TRUE(same(read(i), next));
  }
  // After the loop, rows 0 to 4 hold cases 1, 2, 3, 4 and 0. Case 1 comes close, but its empty
  // summary differs from the label Retry and has to be stored. Only row 4 counts, and it was
  // inserted with Backoff and Fact, so the update must have turned a stored summary and status
  // back into NULL.
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM knowledge_nodes WHERE stored_summary IS NULL AND "
                         "stored_attributes IS NULL AND stored_status IS NULL"),
            1)
      << "only the row that now holds every default (case 0) stores none of them";
}

// Deleting a parent row looks its children up by the referencing column; without an index
// led by that column every look-up reads the whole child table (a re-index cost the square
// of the base). The snapshot's own rows are the one look-up per delete, and may scan.
TEST_F(KnowledgeDatabaseTest, EveryCascadeBelowTheSnapshotHasAnIndexLedByItsColumn) {
  Result<OpenedKnowledgeBase> opened = openKnowledgeBaseDatabase(Dir(), "kb", true);
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<std::pair<std::string, std::string>> cascades;
  {
    Result<db::Statement> fks = opened->db.Query(
        "SELECT m.name, f.\"from\", f.\"table\" FROM sqlite_master m, "
        "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.\"from\"");
    ASSERT_TRUE(fks);
    while (*fks->Step()) {
      const std::string parent = fks->Text(2);
      if (parent == "knowledge_index_snapshots" || parent == "knowledge_bases") continue;
      cascades.emplace_back(fks->Text(0), fks->Text(1));
    }
  }
  // The exact count matters twice: a new cascade fails here until someone has looked at it, and a
  // query that finds nothing cannot pass just because the loop below has nothing to check.
  EXPECT_EQ(cascades.size(), 5u) << "chunks by file, edges by both ends, evidence by chunk, "
                                    "aliases by node";
  for (const auto& [table, column] : cascades) {
    // seqno 0 is the first column of an index, the one a look-up by that column alone needs.
    // Partial indexes are not counted, because they hold only some of the rows and cannot serve
    // every look-up.
    Result<std::int64_t> led = opened->db.QueryInt(
        "SELECT COUNT(*) FROM pragma_index_list(?1) l, pragma_index_info(l.name) i WHERE "
        "i.seqno = 0 AND i.name = ?2 AND l.partial = 0",
        {table, column});
    ASSERT_TRUE(led) << led.error().message();
    EXPECT_GE(*led, 1) << table << "." << column;
  }
}

TEST_F(KnowledgeDatabaseTest, NewerFileIsRefusedAndLeftAsItWas) {
  ASSERT_TRUE(openKnowledgeBaseDatabase(Dir(), "kb", true));
  ASSERT_TRUE(dao::CloseDatabases());
  {
    SQLite::Database f(FileOf("kb"), SQLite::OPEN_READWRITE);
    // Plants a version one above the supported one, as a newer program would leave it.
    f.exec("INSERT INTO knowledge_store_schema (version) VALUES (" +
           std::to_string(kKnowledgeStoreSchemaVersion + 1) + ")");
  }
  auto bytes = [&] {
    std::ifstream in(FileOf("kb"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The direct connection has closed by now. When a file is in WAL mode, closing its last
  // connection moves the log into the main file, so these bytes include the planted version row.
  const std::string before = bytes();
  // The second attempt shows that the first refusal leaves nothing behind, such as a database kept
  // open, that would let a later call through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<OpenedKnowledgeBase> opened = openKnowledgeBaseDatabase(Dir(), "kb", false);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("knowledge store schema version " +
                                            std::to_string(kKnowledgeStoreSchemaVersion + 1) +
                                            " is newer than supported version " +
                                            std::to_string(kKnowledgeStoreSchemaVersion)),
              std::string::npos)
        << opened.error().message();
  }
  EXPECT_EQ(bytes(), before);
}

TEST_F(KnowledgeDatabaseTest, FailingSchemaStepLeavesTheFileAndIsRetried) {
  fs::create_directories(KBDir());
  {
    SQLite::Database f(FileOf("kb"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The table has the name of a real one but the wrong columns, and no version is recorded, so
    // creating the schema runs into it and fails partway.
    f.exec("CREATE TABLE knowledge_bases (id TEXT)");  // tables without version rows
  }
  Result<OpenedKnowledgeBase> opened = openKnowledgeBaseDatabase(Dir(), "kb", false);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("create knowledge store schema: "), std::string::npos)
      << opened.error().message();
  {
    SQLite::Database f(FileOf("kb"), SQLite::OPEN_READWRITE);
    {
      // The inner block ends the statement before the DROP TABLE below. It has returned a row and
      // was not reset, and SQLite does not drop a table while a SELECT is still active on the same
      // connection. The one row counted is the planted knowledge_bases table.
      SQLite::Statement st(f, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'knowledge%'");
      ASSERT_TRUE(st.executeStep());
      EXPECT_EQ(st.getColumn(0).getInt(), 1);  // rolled back: no schema table, nothing else
    }
    f.exec("DROP TABLE knowledge_bases");
  }
  // With the clashing table gone the same file opens, so the failed attempt has neither marked a
  // step as done nor blocked the base for this process.
  EXPECT_TRUE(openKnowledgeBaseDatabase(Dir(), "kb", false));
}

TEST_F(KnowledgeDatabaseTest, TransactionsCommitOrRollBackAndDeleteRemovesCompanions) {
  // Inserts a row and only then returns the error, so with fail set there is a change already made
  // that has to be rolled back.
  auto insert = [&](std::string_view id, bool fail) {
    return writeKnowledgeBaseDatabase(
        Context::Background(), Dir(), "kb", true, [&](db::Tx& tx) -> Status {
          QUARN_TRY(
              tx.Exec("INSERT INTO knowledge_bases (id, name, root_dir, "
                      "preprocess_profile, created_at, updated_at) VALUES "
                      "(?, 'n', '/', 'code', 't', 't')",
                      {id}));
          if (fail) return Fail("stop");
          return Ok();
        });
  };
  ASSERT_TRUE(insert("kb", false));
  Status failed = insert("other", true);
  ASSERT_FALSE(failed);
  // The callback's error has to reach the caller with its text unchanged.
  EXPECT_EQ(failed.error().message(), "stop");
  // Starts at a value no count can have, so a callback that never ran cannot pass for a right
  // answer.
  std::int64_t count = -1;
  ASSERT_TRUE(readKnowledgeBaseDatabase(Context::Background(), Dir(), "kb", [&](db::Tx& tx) {
    count = *tx.QueryInt("SELECT COUNT(*) FROM knowledge_bases");
    return Status{};
  }));
  // The row kb was committed and the row other was rolled back.
  EXPECT_EQ(count, 1);
  // Makes the check after the delete meaningful: there is a -wal file to remove, and the base has
  // not been closed before it is deleted.
  EXPECT_TRUE(fs::exists(FileOf("kb") + "-wal"));
  ASSERT_TRUE(deleteKnowledgeBaseDatabase(Dir(), "kb"));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(FileOf("kb") + suffix));
  // A file never opened in this process, without companions.
  dir_.Write("knowledge-bases/cold.db", "");
  EXPECT_TRUE(deleteKnowledgeBaseDatabase(Dir(), "cold"));
  EXPECT_FALSE(fs::exists(FileOf("cold")));
}

}  // namespace
}  // namespace quarn::session
