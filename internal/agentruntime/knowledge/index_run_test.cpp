/*
 * Indexes small file trees into knowledge bases through the service and checks what comes out: run
 * records, query answers and the rows in the SQLite store. A test writes or removes files under
 * `root_`, indexes, and then either queries the service or opens the same database itself. Several
 * tests finish by indexing a second base over the same tree from nothing and comparing both stores
 * by content, since ids differ. Scoped objects set the part size, the observer and the store hook
 * while they live, so the place where one is declared decides which index runs it affects. Steps
 * in a table build on the tree and base the step before left behind.
 */
#include "internal/agentruntime/knowledge/index_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"
#include "internal/agentruntime/knowledge/librarian_session.hpp"
#include "internal/dao/knowledge_chunk_text.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/knowledge_database.hpp"
#include "internal/session/run_events.hpp"
#include "internal/session/run_store.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

namespace execution = ::quarn::agentruntime::execution;

// `root_` holds the tree that is indexed and `sessions_` the directory of the databases. `SetUp`
// puts two files in the tree, and file counts in the tests include them.
class IndexRunTest : public KnowledgeTest {
 protected:
  void SetUp() override {
    root_.Write("guide.md", "# Guide\nThe retry policy doubles the wait.\n");
    root_.Write("notes/setup.md", "# Setup\nInstall the tool first.\n");
  }
  // The services in these tests are made over the same directory, so a helper that opens a base by
  // its id from here reads the file the service wrote.
  std::string dir() const { return sessions_.path().string(); }
  // The paths of the chunks a query for `word` finds.
  static std::set<std::string> foundIn(KnowledgeBaseService& service, const std::string& base_id,
                                       const std::string& word) {
    auto q = service.Query(Context::Background(), base_id, word, 8);
    EXPECT_TRUE(q) << q.error().message();
    // Several chunks of one file collapse into one path, so the size of the result counts files
    // and not chunks.
    std::set<std::string> paths;
    if (q) {
      for (const auto& c : q->Chunks) paths.insert(c.RelativePath);
    }
    return paths;
  }
  // Returns -1 when the database can't be opened, a value no `COUNT(*)` gives, so a failed open
  // isn't taken for an empty table.
  std::int64_t count(const std::string& id, const std::string& sql) {
    auto opened = store::openKnowledgeBaseDatabase(dir(), id, false);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened->db.QueryInt(sql) : -1;
  }
  // Every stored row of a base by its content, sorted.
  std::vector<std::string> dump(const std::string& id) {
    auto opened = store::openKnowledgeBaseDatabase(dir(), id, false);
    EXPECT_TRUE(opened) << opened.error().message();
    std::vector<std::string> lines;
    if (!opened) return lines;
    // Shows a node as kind and label in place of its id, which lets rows of two bases be compared.
    // `of` puts a column name where `%s` stands: `of("e.to_node_id")` ends in `WHERE id =
    // e.to_node_id`. An id that names no node makes the subquery NULL, and with it the whole
    // concatenated line, so a dangling reference does not read like a good row.
    const char* node = "(SELECT kind || ':' || label FROM knowledge_nodes WHERE id = %s)";
    auto of = [&](const std::string& col) {
      std::string q = node;
      q.replace(q.find("%s"), 2, col);
      return q;
    };
    // Reads `v.edge_id` of the surrounding query, so it works just inside a SELECT that names
    // `knowledge_evidence` as `v`. The same holds for `place` below.
    const std::string edge = "(SELECT " + of("e.from_node_id") +
                             " || ' -' || e.relation_type || "
                             "'-> ' || " +
                             of("e.to_node_id") + " FROM knowledge_edges e WHERE e.id = v.edge_id)";
    const std::string place =
        "(SELECT f.relative_path || '#' || c.ordinal FROM knowledge_chunks c JOIN knowledge_files "
        "f ON f.id = c.file_id WHERE c.id = v.chunk_id) || ' ' || v.start_line || '-' || "
        "v.end_line || ' ' || v.confidence";
    // An evidence row with both a node and an edge yields two lines, one from each evidence query.
    // The dump therefore can't tell one shared row from two separate ones, which is why the
    // full-index comparison counts evidence rows as well. A char(0) inside a normalized label is
    // shown as '|' so that the parts on both sides of it stay readable in the line.
    const std::string queries[] = {
        "SELECT 'file ' || relative_path || ' ' || content_sha256 || ' ' || byte_size || ' ' || "
        "media_type || ' ' || title || ' ' || status FROM knowledge_files",
        "SELECT 'chunk ' || f.relative_path || '#' || c.ordinal || ' ' || c.start_line || '-' || "
        "c.end_line || ' ' || c.content_sha256 || ' ' || c.text FROM knowledge_chunks c JOIN "
        "knowledge_files f ON f.id = c.file_id",
        "SELECT 'node ' || kind || ':' || label || ' [' || replace(normalized_label, char(0), "
        "'|') || '] ' || summary || ' ' || status || ' ' || confidence FROM knowledge_nodes",
        "SELECT 'edge ' || " + of("from_node_id") + " || ' -' || relation_type || '-> ' || " +
            of("to_node_id") + " || ' ' || confidence FROM knowledge_edges",
        "SELECT 'node evidence ' || " + of("v.node_id") + " || ' at ' || " + place +
            " FROM knowledge_evidence v WHERE v.node_id <> ''",
        "SELECT 'edge evidence ' || " + edge + " || ' at ' || " + place +
            " FROM knowledge_evidence v WHERE v.edge_id <> ''",
        "SELECT 'alias ' || normalized_alias || ' ' || " + of("node_id") +
            " FROM knowledge_entity_aliases",
    };
    for (const std::string& q : queries) {
      auto st = opened->db.Query(q);
      EXPECT_TRUE(st) << st.error().message();
      // A query that can't be prepared is reported and skipped, so the remaining tables still
      // reach the dump.
      if (!st) continue;
      while (true) {
        auto more = st->Step();
        EXPECT_TRUE(more) << more.error().message();
        // An error and the end of the rows both leave the loop. The error is tested first because
        // `*more` may be read just when `more` holds a value.
        if (!more || !*more) break;
        lines.push_back(st->Text(0));
      }
    }
    // The queries set no order, and `std::set_difference` in the caller needs both inputs sorted.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Indexes a new base over the same tree from nothing, the whole graph at once, and expects
  // it to store what `base` stores, in as many evidence rows.
  void expectWhatAFullIndexStores(KnowledgeBaseService& service, const store::KnowledgeBase& base) {
    const Context ctx = Context::Background();
    // Lives until this helper returns, so the comparison base is built whole even when the calling
    // test has its own part size in force.
    const ScopedKnowledgeBuildPartsForTest all_at_once(0);
    store::KnowledgeBaseSpec spec = base.Spec;
    // The rest of the spec is copied, so both bases have the same root and profile and a
    // difference in their rows comes from the way they were built.
    spec.Name = "Whole";
    auto fresh = store::CreateKnowledgeBase(ctx, dir(), spec);
    // A failing ASSERT_ leaves this helper but not the calling test: the failure is recorded, the
    // comparison is skipped and the caller goes on to its next step.
    ASSERT_TRUE(fresh) << fresh.error().message();
    ASSERT_TRUE(service.IndexDurable(ctx, fresh->ID, "webui"));
    const std::vector<std::string> again = dump(base.ID);
    const std::vector<std::string> whole = dump(fresh->ID);
    // Two empty dumps would compare equal, so one of them must hold something for the checks below
    // to mean anything.
    EXPECT_FALSE(whole.empty());
    std::vector<std::string> only_again, only_whole;
    // Taking the difference in both directions makes a failure print just the lines that differ.
    // Duplicates count: a line stored twice in one base and once in the other is left over once.
    std::set_difference(again.begin(), again.end(), whole.begin(), whole.end(),
                        std::back_inserter(only_again));
    std::set_difference(whole.begin(), whole.end(), again.begin(), again.end(),
                        std::back_inserter(only_whole));
    EXPECT_EQ(only_again, std::vector<std::string>{}) << "stored by the re-index alone";
    EXPECT_EQ(only_whole, std::vector<std::string>{}) << "stored by the full index alone";
    // Nor in more rows: a node's and its declaring edge's evidence share one.
    EXPECT_EQ(count(base.ID, "SELECT COUNT(*) FROM knowledge_evidence"),
              count(fresh->ID, "SELECT COUNT(*) FROM knowledge_evidence"));
    // Tests call this after each of their steps, so the comparison base is removed to keep copies
    // from piling up in the directory.
    ASSERT_TRUE(store::DeleteKnowledgeBase(ctx, dir(), fresh->ID));
  }
  // Indexes the base and tells how: "changed" (some files rebuilt), "parts" (a first build in
  // parts) or "whole".
  std::string indexHow(KnowledgeBaseService& service, const store::KnowledgeBase& base) {
    // Overwritten when the observer is called, so a run that reports no other way reads as
    // "whole".
    std::string how = "whole";
    // The observer writes to `how` by reference. Being declared after it, it is destroyed first
    // and can't outlive what it writes to.
    const ScopedKnowledgeIndexObserverForTest observe(
        [&](std::string_view way, std::size_t) { how = way; });
    auto snap = service.IndexDurable(Context::Background(), base.ID, "webui");
    EXPECT_TRUE(snap) << snap.error().message();
    return how;
  }
  // Runs a real index of the base; it is not a mere question. A build in parts counts as not
  // partial, just like a whole one.
  bool reindexIsPartial(KnowledgeBaseService& service, const store::KnowledgeBase& base) {
    return indexHow(service, base) == "changed";
  }
  std::vector<store::SessionRunEvent> events(const std::string& run_id) {
    auto got = store::ListRunEvents(Context::Background(), dir(), run_id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<store::SessionRunEvent>{};
  }
};

// Indexes the same unchanged tree twice. The first run has to build and store, while the second
// may do no more than scan, hand back the active snapshot and record itself as a run.
TEST_F(IndexRunTest, FirstRunStoresAndSecondReusesWithoutStoring) {
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  const Context ctx = Context::Background();

  // The service gets a plain pointer to the job. The test keeps ownership, so it can still read
  // the progress once the call has returned.
  auto job = std::make_shared<KnowledgeIndexJob>();
  auto first = service->IndexDurableWithProgress(ctx, base.ID, "webui", job.get());
  ASSERT_TRUE(first) << first.error().message();
  const KnowledgeIndexProgress progress = job->Progress();
  // Progress keeps the last phase the run reached. A run that stores ends in "committing"; the
  // reusing run below stays at "scanning", which shows that it went no further.
  EXPECT_EQ(progress.Phase, "committing");
  EXPECT_EQ(progress.FilesTotal, 2);
  EXPECT_EQ(progress.FilesDone, 2);
  EXPECT_GT(progress.Chunks, 0);
  ASSERT_TRUE(progress.RunID.starts_with("knowledge_index_"));

  auto runs = service->IndexRuns(ctx, base.ID, 10);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].RunID, progress.RunID);
  EXPECT_EQ((*runs)[0].Status, "completed");
  EXPECT_EQ((*runs)[0].SnapshotID, first->ID);
  EXPECT_EQ((*runs)[0].FileCount, 2);
  // True on a run whose status is already "completed", so it does not mean that the run is still
  // going.
  EXPECT_TRUE((*runs)[0].Active);
  auto run = store::GetSessionRunContext(ctx, dir(), progress.RunID);
  ASSERT_TRUE(run && *run);
  // Index runs belong to the librarian session, whose id follows from the base id and its root
  // directory. The admission test at the end relies on the same id to block a run.
  EXPECT_EQ((*run)->SessionID, KnowledgeLibrarianSessionID(base.ID, base.Spec.RootDir));
  EXPECT_EQ((*run)->Source, "webui");
  EXPECT_EQ((*run)->Mode, "plan") << "index runs act on nothing they read";
  std::vector<std::string> types;
  for (const auto& e : events(progress.RunID)) types.push_back(e.EventType);
  // Other events may lie between these two; just the first and the last place are fixed.
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(types.back(), "finished");

  auto job2 = std::make_shared<KnowledgeIndexJob>();
  auto second = service->IndexDurableWithProgress(ctx, base.ID, "", job2.get());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, first->ID) << "the active snapshot is reused";
  EXPECT_EQ(job2->Progress().Phase, "scanning");
  EXPECT_EQ(job2->Progress().FilesDone, 2);
  const std::vector<store::SessionRunEvent> reuse_events = events(job2->Progress().RunID);
  // Searched for by type, since its place among the run's other events is not part of what is
  // checked.
  const auto reused = std::find_if(reuse_events.begin(), reuse_events.end(), [](const auto& e) {
    return e.EventType == "knowledge_snapshot_reused";
  });
  ASSERT_NE(reused, reuse_events.end());
  auto data = ParseJSON(reused->Data);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["snapshotId"], first->ID);
  EXPECT_EQ((*data)["operation"], "index_reused");
  // Both files from `SetUp`, guide.md and notes/setup.md, are compared and found as they were.
  EXPECT_EQ((*data)["diff"]["unchanged"], 2);
  auto again = service->IndexRuns(ctx, base.ID, 10);
  ASSERT_TRUE(again);
  // A reuse is a run of its own: the list grows from one to two although both calls returned the
  // same snapshot.
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].Status, "completed");
}

// Header trees hold names that differ only in case (xt_MARK.h beside xt_mark.h). Both are
// indexed, one is edited and the base indexed again, and a query finds each file's text.
TEST_F(IndexRunTest, FilesWhoseNamesDifferOnlyInCaseAreIndexedEditedAndIndexedAgain) {
  // The three headers share this text, so they declare the same names and differ just in their
  // last line. The animal in that line occurs in one file each, which lets a query for it tell
  // which file's text was stored under which path.
  const std::string head = "# Marks\nstruct xt_mark_info {};\n#define XT_MARK 1\n";
  root_.Write("uapi/xt_MARK.h", head + "The target sets the quokka mark.\n");
  root_.Write("uapi/xt_mark.h", head + "The match reads the wombat mark.\n");
  root_.Write("uapi/xt_Mark.h", head + "A third spelling keeps the numbat mark.\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base = CreateTestKnowledgeBase(sessions_.path(), root_.path(), "code");
  const Context ctx = Context::Background();
  auto found_in = [&](const std::string& word) { return foundIn(*service, base.ID, word); };
  using Paths = std::set<std::string>;

  auto first = service->IndexDurable(ctx, base.ID, "webui");
  ASSERT_TRUE(first) << first.error().message();
  // Two files from `SetUp` plus the three headers. This needs a file system that tells case apart:
  // on one that does not, the three writes would land in a single file and the count would be 3.
  EXPECT_EQ(first->FileCount, 5);
  EXPECT_EQ(found_in("quokka"), Paths{"uapi/xt_MARK.h"});
  EXPECT_EQ(found_in("wombat"), Paths{"uapi/xt_mark.h"});
  EXPECT_EQ(found_in("numbat"), Paths{"uapi/xt_Mark.h"});

  // Edits one of the three spellings. If the store mixed up the names, the edit would show under a
  // sibling's path, or a sibling's own word would be lost.
  root_.Write("uapi/xt_mark.h", head + "The match now reads the dingo mark.\n");
  auto second = service->IndexDurable(ctx, base.ID, "webui");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(second->FileCount, 5);
  EXPECT_EQ(found_in("dingo"), Paths{"uapi/xt_mark.h"});
  EXPECT_EQ(found_in("wombat"), Paths{});
  EXPECT_EQ(found_in("quokka"), Paths{"uapi/xt_MARK.h"});
  EXPECT_EQ(found_in("numbat"), Paths{"uapi/xt_Mark.h"});
  // Queries find files through their text; the source list checks that the three paths are also
  // kept apart as files.
  auto sources = service->Sources(ctx, base.ID);
  ASSERT_TRUE(sources);
  std::set<std::string> listed;
  for (const auto& src : *sources) listed.insert(src.RelativePath);
  EXPECT_TRUE(listed.contains("uapi/xt_MARK.h") && listed.contains("uapi/xt_mark.h") &&
              listed.contains("uapi/xt_Mark.h"));
}

// A base stored by an earlier layout (schema version 5: look-up indexes led by snapshot, the
// full-text table holding its own copy of the text, edges unique per snapshot, a node's and
// its declaring edge's evidence in two rows): it is queried as it is, then indexed again
// after an edit, which deletes its old snapshot through the indexes the upgrade put in place.
TEST_F(IndexRunTest, BaseOfTheEarlierLayoutOpensAndIsIndexedAgain) {
  // The Go functions give the graph nodes with edges that declare them. Their shared evidence rows
  // are what the downgrade below splits and what the upgrade has to bring back together.
  root_.Write("src/retry.go",
              "package retry\n\nfunc backoffWait(n int) int { return n * 2 }\n\n"
              "func retryLoop(n int) int { return backoffWait(n) + 1 }\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base = CreateTestKnowledgeBase(sessions_.path(), root_.path(), "code");
  const Context ctx = Context::Background();
  auto first = service->IndexDurable(ctx, base.ID, "webui");
  ASSERT_TRUE(first) << first.error().message();
  // What a question reads, by content.
  auto answer = [&](const std::string& q) {
    auto got = service->Query(ctx, base.ID, q, 20);
    EXPECT_TRUE(got) << got.error().message();
    // A multiset leaves out order and ids but keeps repeats, so a row doubled by the upgrade would
    // make the answers differ.
    std::multiset<std::string> out;
    if (!got) return out;
    for (const auto& c : got->Chunks) out.insert("chunk " + c.RelativePath + ":" + c.Text);
    for (const auto& n : got->Nodes) out.insert("node " + n.Kind + ":" + n.Label);
    // The edges are optional in the answer; a missing list counts as no edges.
    for (const auto& e : got->Edges.value_or(std::vector<store::KnowledgeEdge>{})) {
      out.insert("edge " + e.RelationType);
    }
    for (const auto& v : got->Evidence) {
      // A row with a node id is labelled "node" even when it names an edge too, so "edge" stands
      // for rows without a node.
      out.insert("evidence " + std::string(v.NodeID.empty() ? "edge" : "node") + " " +
                 std::to_string(v.StartLine));
    }
    return out;
  };
  const auto retry_before = answer("retryLoop");
  ASSERT_TRUE(std::ranges::any_of(
      retry_before, [](const std::string& s) { return s.starts_with("evidence edge"); }))
      << "the question reads a declaring edge's evidence: " << testing::PrintToString(retry_before);
  // The service and the open databases go first because the test rewrites the tables through a
  // handle of its own. The next use of the base must open the file anew and meet the earlier
  // layout.
  service.reset();
  ASSERT_TRUE(dao::CloseDatabases());
  const std::string path = *store::KnowledgeBaseDatabasePath(dir(), base.ID);
  // Every graph row as it reads, and how many rows hang below the nodes.
  auto graph_rows = [&path] {
    // Opens the file by its path and not through the store, so that the second call can read the
    // earlier layout just as the script left it.
    Result<db::Database> f = db::Open(path);
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return std::string();
    // Unlike `dump`, this includes ids, since the upgrade must carry each node over under its old
    // id. Ordering by id keeps the text comparable after a table is rebuilt. Edges are counted
    // because they refer to nodes with ON DELETE CASCADE: a rebuild that let the drop of the node
    // table cascade would lower the number.
    return *f->QueryText(
               "SELECT group_concat(id || '|' || snapshot_id || '|' || kind || '|' || label || "
               "'|' || normalized_label || '|' || summary || '|' || attributes || '|' || status "
               "|| '|' || confidence, char(10)) FROM (SELECT * FROM knowledge_nodes ORDER BY id)") +
           "\nedges " + std::to_string(*f->QueryInt("SELECT COUNT(*) FROM knowledge_edges")) +
           " aliases " +
           std::to_string(*f->QueryInt("SELECT COUNT(*) FROM knowledge_entity_aliases"));
  };
  const std::string rows_before = graph_rows();
  ASSERT_TRUE(db::Close(path));
  {
    Result<db::Database> old = db::Open(path);
    ASSERT_TRUE(old) << old.error().message();
    // The earlier layout kept every chunk text as text.
    std::vector<std::pair<std::string, std::string>> texts;
    {
      // All texts are read before any is written, and the inner block ends the statement, so the
      // table isn't updated while a SELECT is still walking it. `KnowledgeChunkTextAt` turns the
      // stored column into plain text.
      db::Statement st = *old->Query("SELECT id, text FROM knowledge_chunks");
      while (*st.Step()) texts.emplace_back(st.Text(0), *dao::KnowledgeChunkTextAt(st, 1));
    }
    for (const auto& [id, text] : texts) {
      // Has to come before the script, which fills the earlier full-text table straight from this
      // column and so needs plain text in it.
      ASSERT_TRUE(old->Exec("UPDATE knowledge_chunks SET text = ? WHERE id = ?", {text, id}));
    }
    // Foreign keys are off because dropping a table otherwise deletes its rows first, which would
    // cascade into tables that refer to it. Each table is copied into an `old_` twin, dropped and
    // replaced, with `snapshot_id` taken from the row's chunk or node. A shared evidence row `x`
    // becomes `x` for the node and `xe` for the edge; the insert must precede the update that
    // clears `edge_id`, or the edge would be lost. Removing versions 6 and up from the schema
    // table makes the file count as version 5.
    ASSERT_TRUE(old->ExecScript(R"sql(
PRAGMA foreign_keys = OFF;
DROP INDEX idx_knowledge_edges_to_node; DROP INDEX idx_knowledge_evidence_chunk_id;
DROP INDEX idx_knowledge_evidence_edge_only; DROP INDEX idx_knowledge_evidence_node_id;
DROP INDEX idx_knowledge_aliases_node_id; DROP INDEX idx_knowledge_chunks_fts_rowid;
CREATE TABLE old_evidence (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL DEFAULT '',
  edge_id TEXT NOT NULL DEFAULT '',
  chunk_id TEXT NOT NULL REFERENCES knowledge_chunks(id) ON DELETE CASCADE,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  confidence REAL NOT NULL DEFAULT 1,
  CHECK (node_id <> '' OR edge_id <> ''));
INSERT INTO old_evidence SELECT v.id, c.snapshot_id, v.node_id, v.edge_id, v.chunk_id,
  v.start_line, v.end_line, v.confidence FROM knowledge_evidence v JOIN knowledge_chunks c
  ON c.id = v.chunk_id;
INSERT INTO old_evidence (id, snapshot_id, node_id, edge_id, chunk_id, start_line, end_line,
  confidence)
  SELECT id || 'e', snapshot_id, '', edge_id, chunk_id, start_line, end_line, confidence
  FROM old_evidence WHERE node_id <> '' AND edge_id <> '';
UPDATE old_evidence SET edge_id = '' WHERE node_id <> '' AND edge_id <> '';
DROP TABLE knowledge_evidence;
ALTER TABLE old_evidence RENAME TO knowledge_evidence;
CREATE TABLE old_edges (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  from_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  to_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  relation_type TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 1,
  UNIQUE(snapshot_id, from_node_id, to_node_id, relation_type));
INSERT INTO old_edges SELECT e.id, n.snapshot_id, e.from_node_id, e.to_node_id,
  e.relation_type, e.confidence FROM knowledge_edges e JOIN knowledge_nodes n
  ON n.id = e.from_node_id;
DROP TABLE knowledge_edges;
ALTER TABLE old_edges RENAME TO knowledge_edges;
CREATE TABLE old_nodes (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  normalized_label TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  attributes TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'fact',
  confidence REAL NOT NULL DEFAULT 1,
  UNIQUE(snapshot_id, kind, normalized_label));
INSERT INTO old_nodes SELECT id, snapshot_id, kind, label, normalized_label, summary, attributes,
  status, confidence FROM knowledge_nodes;
DROP TABLE knowledge_nodes;
ALTER TABLE old_nodes RENAME TO knowledge_nodes;
UPDATE knowledge_nodes SET summary = '', attributes = '{"k":1}', status = 'inferred'
  WHERE id = (SELECT MIN(id) FROM knowledge_nodes WHERE kind <> 'file');
DROP TABLE knowledge_chunk_fts;
CREATE VIRTUAL TABLE knowledge_chunk_fts USING fts5(chunk_id UNINDEXED, snapshot_id UNINDEXED, text);
INSERT INTO knowledge_chunk_fts SELECT id, snapshot_id, text FROM knowledge_chunks;
ALTER TABLE knowledge_chunks DROP COLUMN fts_rowid;
CREATE INDEX idx_knowledge_nodes_label ON knowledge_nodes(snapshot_id, normalized_label, kind);
CREATE INDEX idx_knowledge_edges_from ON knowledge_edges(snapshot_id, from_node_id, relation_type);
CREATE INDEX idx_knowledge_edges_to ON knowledge_edges(snapshot_id, to_node_id, relation_type);
CREATE INDEX idx_knowledge_evidence_chunk ON knowledge_evidence(snapshot_id, chunk_id, node_id, edge_id);
CREATE INDEX idx_knowledge_aliases_node ON knowledge_entity_aliases(snapshot_id, node_id);
CREATE INDEX idx_knowledge_evidence_node ON knowledge_evidence(snapshot_id, node_id);
CREATE INDEX idx_knowledge_evidence_edge ON knowledge_evidence(snapshot_id, edge_id);
ALTER TABLE knowledge_index_snapshots DROP COLUMN storage_id;
DELETE FROM knowledge_store_schema WHERE version >= 6;
)sql"));
    ASSERT_TRUE(db::Close(path));
  }
  // Taken after the script so that it includes the node whose summary, attributes and status were
  // changed. The upgrade is measured against these rows and not against `rows_before`.
  const std::string rows_old = graph_rows();
  ASSERT_TRUE(db::Close(path));
  ASSERT_NE(rows_old, rows_before) << "one node carries an empty summary and other values";

  service = NewTestKnowledgeService(sessions_.path());
  // This question is the first use of the file in its earlier layout. The changed node does not
  // disturb the comparison, because `answer` looks at kinds and labels and not at summary or
  // status.
  EXPECT_EQ(answer("retryLoop"), retry_before);
  ASSERT_TRUE(store::openKnowledgeBaseDatabase(dir(), base.ID, false));
  EXPECT_EQ(graph_rows(), rows_old) << "the rebuilt tables read as the old ones did";
  auto before = service->Query(ctx, base.ID, "retry", 8);
  ASSERT_TRUE(before) << before.error().message();
  // Opening and querying the old file keeps its snapshot; a new one appears only with the next
  // index run.
  EXPECT_EQ(before->Snapshot.ID, first->ID);
  ASSERT_FALSE(before->Chunks.empty());

  root_.Write("guide.md", "# Guide\nThe backoff policy caps the wait.\n");
  auto second = service->IndexDurable(ctx, base.ID, "webui");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(answer("retryLoop"), retry_before) << "the unchanged file reads as it did";
  auto after = service->Query(ctx, base.ID, "policy", 8);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Snapshot.ID, second->ID);
  ASSERT_FALSE(after->Chunks.empty());
  EXPECT_EQ(after->Chunks[0].RelativePath, "guide.md");
  // "doubles" stood in the old guide.md alone, so an empty result shows that its text has left the
  // full-text table too.
  EXPECT_TRUE(service->Query(ctx, base.ID, "doubles", 8)->Chunks.empty());
  auto opened = store::openKnowledgeBaseDatabase(dir(), base.ID, false);
  ASSERT_TRUE(opened);
  // The script left versions 1 to 5; the later ones are back because the upgrade steps ran again.
  EXPECT_EQ(*opened->db.QueryText("SELECT group_concat(version) FROM knowledge_store_schema"),
            "1,2,3,4,5,6,7,8,9,10");
  EXPECT_EQ(*opened->db.QueryInt(
                "SELECT COUNT(*) FROM knowledge_index_snapshots WHERE status = 'completed'"),
            1);
  // Compared with the new snapshot's own count. Chunks left from the first build would make either
  // table larger than that.
  EXPECT_EQ(*opened->db.QueryInt("SELECT COUNT(*) FROM knowledge_chunks"), second->ChunkCount);
  EXPECT_EQ(*opened->db.QueryInt("SELECT COUNT(*) FROM knowledge_chunk_fts"), second->ChunkCount);
  // In the earlier layout `node_id` and `edge_id` are plain text columns without a foreign key, so
  // the database itself would not object to evidence that outlives its node or edge.
  EXPECT_EQ(*opened->db.QueryInt(
                "SELECT COUNT(*) FROM knowledge_evidence v WHERE (v.node_id <> '' AND NOT EXISTS "
                "(SELECT 1 FROM knowledge_nodes n WHERE n.id = v.node_id)) OR (v.edge_id <> '' "
                "AND NOT EXISTS (SELECT 1 FROM knowledge_edges e WHERE e.id = v.edge_id))"),
            0)
      << "no evidence is left naming a row that is gone";
  // SQLite lists the index behind a primary key with origin 'pk'. The `id TEXT PRIMARY KEY` of the
  // earlier table had one, so a count of 0 proves that the table was rebuilt and not just altered.
  EXPECT_EQ(*opened->db.QueryInt(
                "SELECT COUNT(*) FROM pragma_index_list('knowledge_evidence') WHERE origin = 'pk'"),
            0)
      << "the rebuilt evidence table keeps no index of its ids";
}

// Each re-index is stored as the change of the rows already there: the chunks of files that
// did not change keep their rows, nothing of the earlier build is left beside the new one,
// and a query sees exactly the new build.
TEST_F(IndexRunTest, ReindexKeepsTheRowsOfUnchangedFilesAndLeavesNoStaleOnes) {
  root_.Write("cat.md", "# Cat\nThe cat sleeps in the sun.\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  const Context ctx = Context::Background();
  ASSERT_TRUE(service->IndexDurable(ctx, base.ID, "webui"));
  // Hides the fixture's `count` and fixes the base, so the checks below pass just the SQL.
  auto count = [&](const std::string& sql) {
    auto opened = store::openKnowledgeBaseDatabase(dir(), base.ID, false);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened->db.QueryInt(sql) : -1;
  };
  // Joins the ids of a file's chunks in their order within the file. Over no rows `group_concat`
  // gives NULL, which `coalesce` turns into an empty string that the caller can test for.
  auto chunk_ids = [&](const std::string& path) {
    auto opened = store::openKnowledgeBaseDatabase(dir(), base.ID, false);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened->db.QueryText(
                        "SELECT coalesce(group_concat(c.id), '') FROM (SELECT c.id FROM "
                        "knowledge_chunks c JOIN knowledge_files f ON f.id = c.file_id WHERE "
                        "f.relative_path = '" +
                        path + "' ORDER BY c.ordinal) c")
                  : "";
  };
  // The steps share one tree and one base, so their order matters. The tree starts with three
  // files and goes 3, 4, 3, 3, 4, 4 through the six steps; a step's `gone` term is one that an
  // earlier state of the tree had made findable.
  const struct {
    const char* name;
    const char* write_path;  // written (added or edited) before the run, or null
    const char* write_text;
    const char* remove_path;  // removed before the run, or null
    const char* found;        // a term the run makes findable, in found_in
    const char* found_in;
    const char* gone;  // a term no longer findable
  } steps[] = {
      {"edit", "guide.md", "# Guide\nThe backoff policy caps the wait.\n", nullptr, "backoff",
       "guide.md", "retry"},
      {"add", "zoo.md", "# Zoo\nA zebra grazes.\n", nullptr, "zebra", "zoo.md", nullptr},
      {"remove", nullptr, nullptr, "cat.md", "install", "notes/setup.md", "sleeps"},
      {"edit back", "guide.md", "# Guide\nThe retry policy doubles the wait.\n", nullptr, "retry",
       "guide.md", "backoff"},
      // A name that differs only in case and sorts first takes the key the kept file's node
      // had: that node moves to another key under its old id.
      {"case sibling", "GUIDE.md", "# Loud guide\nThe walrus naps.\n", nullptr, "walrus",
       "GUIDE.md", nullptr},
      {"case sibling edited", "GUIDE.md", "# Loud guide\nThe narwhal dives.\n", nullptr, "narwhal",
       "GUIDE.md", "walrus"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string setup_before = chunk_ids("notes/setup.md");
    // Without this, a path that matches no chunk would give two empty strings, and the check that
    // the rows were kept would pass for nothing.
    ASSERT_FALSE(setup_before.empty());
    if (step.write_path) root_.Write(step.write_path, step.write_text);
    if (step.remove_path) std::filesystem::remove(root_ / step.remove_path);
    auto snap = service->IndexDurable(ctx, base.ID, "webui");
    ASSERT_TRUE(snap) << snap.error().message();

    // Equal ids mean that the rows themselves stayed. Rows deleted and written again could hold
    // the same text and still fail here.
    EXPECT_EQ(chunk_ids("notes/setup.md"), setup_before);
    // The tables are counted as a whole, without a filter by snapshot, so a row left behind by the
    // earlier build makes a total exceed the new snapshot's number.
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_files"), snap->FileCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks"), snap->ChunkCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunk_fts"), snap->ChunkCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_nodes"), snap->NodeCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_edges"), snap->EdgeCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_index_snapshots WHERE status = 'completed'"),
              1);
    // Together with the check above, this allows one more snapshot row as long as it isn't
    // completed.
    EXPECT_LE(count("SELECT COUNT(*) FROM knowledge_index_snapshots"), 2);

    auto found = service->Query(ctx, base.ID, step.found, 8);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->Snapshot.ID, snap->ID);
    ASSERT_FALSE(found->Chunks.empty());
    EXPECT_EQ(found->Chunks[0].RelativePath, step.found_in);
    // Holds for chunks of unchanged files too: their rows are kept, yet they must be answered as
    // part of the new snapshot.
    for (const auto& c : found->Chunks) EXPECT_EQ(c.SnapshotID, snap->ID);
    for (const auto& n : found->Nodes) EXPECT_EQ(n.SnapshotID, snap->ID);
    // Null in the steps that take no text away.
    if (step.gone) {
      EXPECT_TRUE(service->Query(ctx, base.ID, step.gone, 8)->Chunks.empty());
    }
    auto sources = service->Sources(ctx, base.ID);
    ASSERT_TRUE(sources) << sources.error().message();
    EXPECT_EQ(static_cast<int>(sources->size()), snap->FileCount);
  }
}

// What a re-index stores is what a full index of the same tree stores: each step edits,
// adds or removes a file, re-indexes the base, then indexes a new base over the same tree
// from nothing, and the two stores hold the same files, chunks, nodes, edges, evidence and
// aliases (compared by content: the ids differ). The tree gives every builder work, across
// files too: imports of one module, a test beside its file, links, a term defined twice.
TEST_F(IndexRunTest, ReindexStoresWhatAFullIndexOfTheSameTreeStores) {
  root_.Write("pkg/util.go",
              "package pkg\n\nimport \"fmt\"\n\nfunc Helper() {\n\tfmt.Println()\n}\n");
  root_.Write("pkg/util_test.go", "package pkg\n\nimport \"testing\"\n\nfunc TestHelper() {}\n");
  root_.Write("cmd/app.go",
              "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println()\n}\n");
  root_.Write("lib/Codec.py", "import fmt\n\nclass Codec:\n    pass\n");
  // Two links name files that aren't there yet, notes.md and tool.go. Later steps add them, so a
  // re-index must also connect a link in a file that did not change itself. The term "API key" is
  // defined here and again in docs/guide.md, and a step below removes the definition here.
  root_.Write("README.md",
              "# App\nSee [util](pkg/util.go) and [the guide](docs/guide.md).\n"
              "**API key**: the token\nThe service must retry twice.\n"
              "Later: [notes](notes.md) and [the tool](tool.go).\n");
  // Brings the tree to twelve files together with docs/guide.md, so that one edited file is a
  // small share of it. A re-index of most files is built anew and would not show the partial way.
  for (int i = 1; i <= 4; ++i) {
    root_.Write("plain/p" + std::to_string(i) + ".md",
                "# Plain " + std::to_string(i) + "\nNothing links here.\n");
  }
  root_.Write("docs/guide.md",
              "# Guide\n**API key**: the secret\n## Setup\nRun [app](cmd/app.go).\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "mixed");
  {
    // Built two files at a time, the first build stores what the whole graph does.
    const ScopedKnowledgeBuildPartsForTest parts(2);
    ASSERT_EQ(indexHow(*service, base), "parts");
  }
  // Compares the first build before any step runs, so a difference found later comes from a
  // re-index and not from the start.
  expectWhatAFullIndexStores(*service, base);

  // Each step says whether the re-index may rebuild only some files; the others go whole.
  const struct {
    const char* name;
    const char* write_path;  // written before the run, or null
    const char* write_text;
    const char* remove_path;  // removed before the run, or null
    // What `reindexIsPartial` must answer. It is false in the last two steps: the first of them
    // puts lib/codec.py beside lib/Codec.py, and in the second the pair still exists, so the edit
    // goes whole as well.
    bool partial;
  } steps[] = {
      {"edit a file others link to", "cmd/app.go",
       "package main\n\nimport \"fmt\"\nimport \"os\"\n\nfunc main() {}\n", nullptr, true},
      {"edit the first definition of a term", "README.md",
       "# App\nSee [util](pkg/util.go).\nThe service must retry twice.\n"
       "Later: [notes](notes.md) and [the tool](tool.go).\n",
       nullptr, true},
      {"add a file that imports a known module and that a link names", "cmd/tool.go",
       "package main\n\nimport \"os\"\n\nfunc Tool() {}\n", nullptr, true},
      {"add a file a link names by its path", "notes.md", "# Notes\nNothing yet.\n", nullptr,
       true},
      {"add a file whose name another has, walking first", "a/app.go",
       "package a\n\nfunc App() {}\n", nullptr, true},
      {"remove the file a test belongs to", nullptr, nullptr, "pkg/util.go", true},
      {"add it back", "pkg/util.go",
       "package pkg\n\nimport \"fmt\"\n\nfunc Helper() {\n\tfmt.Println()\n}\n", nullptr,
       true},
      {"remove a file a link names", nullptr, nullptr, "notes.md", true},
      {"add a name that differs from another only in case", "lib/codec.py",
       "import os\n\nclass codec:\n    pass\n", nullptr, false},
      {"edit one of two names that differ in case", "lib/codec.py",
       "import fmt\n\nclass codec:\n    def run(self):\n        pass\n", nullptr, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.write_path) root_.Write(step.write_path, step.write_text);
    if (step.remove_path) std::filesystem::remove(root_ / step.remove_path);
    // This call does the indexing, so it must follow the change to the tree and come before the
    // comparison.
    EXPECT_EQ(reindexIsPartial(*service, base), step.partial);
    expectWhatAFullIndexStores(*service, base);
  }
}

// A re-index of most files builds the base anew in parts beside its active build, which
// answers until the new one is active; then the build before is gone, row by row.
TEST_F(IndexRunTest, ReindexOfMostFilesBuildsBesideTheActiveBuildAndThenDeletesIt) {
  // With the two files from `SetUp` the tree has eight files. Editing these six changes most of
  // them, which is what sends the re-index down the path of a new build in parts.
  for (int i = 0; i < 6; ++i) {
    root_.Write("notes/n" + std::to_string(i) + ".md",
                "# Note " + std::to_string(i) + "\nThe otter sleeps in [the guide](../guide.md).\n");
  }
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "mixed");
  // Stays in force to the end of the test, since the re-index has to go in parts as well as the
  // first build.
  const ScopedKnowledgeBuildPartsForTest parts(2);
  ASSERT_EQ(indexHow(*service, base), "parts");
  // Kept so that the end of the test can ask for this snapshot by its id and find it gone.
  const std::string first =
      store::GetKnowledgeBase(Context::Background(), dir(), base.ID)->ActiveSnapshotID;

  for (int i = 0; i < 6; ++i) {
    root_.Write("notes/n" + std::to_string(i) + ".md",
                "# Note " + std::to_string(i) + "\nThe badger digs by [the guide](../guide.md).\n");
  }
  // Just before the new build becomes active, every part of it is stored and the one before
  // still answers alone.
  int held = 0;
  std::set<std::string> otter, badger;
  const store::ScopedKnowledgeStoreStepHookForTest hook([&] {
    // Counts each call but gathers answers at the first, so a later call can't overwrite them. The
    // comparison at the end indexes another base while the hook is still set; by then `held` has
    // been checked, and the hook returns at once.
    if (held++ > 0) return;
    otter = foundIn(*service, base.ID, "otter");
    badger = foundIn(*service, base.ID, "badger");
  });
  ASSERT_EQ(indexHow(*service, base), "parts");
  EXPECT_EQ(held, 1);
  // All six old notes are found and none of the new ones, although the new rows are already in the
  // same tables. A query must therefore keep to the active snapshot.
  EXPECT_EQ(otter.size(), 6u);
  EXPECT_EQ(badger, std::set<std::string>{});

  // The same two questions after activation, with the answers swapped.
  EXPECT_EQ(foundIn(*service, base.ID, "otter"), std::set<std::string>{});
  EXPECT_EQ(foundIn(*service, base.ID, "badger").size(), 6u);
  EXPECT_FALSE(store::GetKnowledgeSnapshot(Context::Background(), dir(), first));
  EXPECT_EQ(count(base.ID, "SELECT COUNT(*) FROM knowledge_index_snapshots"), 1);
  expectWhatAFullIndexStores(*service, base);
}

// A file and its test files may fall in different parts of a first build, before or after
// it: each part resolves tests against every file's node.
TEST_F(IndexRunTest, TestFilesInOtherPartsOfAFirstBuildAreFound) {
  // If files are taken in path order, parts of two split this tree as follows: models.py with
  // models_test.py, test_models.py with guide.md, notes/setup.md with Button.spec.tsx, and
  // Button.tsx alone. So one test file comes a part after its subject and another a part before
  // it.
  root_.Write("app/models.py", "class Model:\n    pass\n");
  root_.Write("app/models_test.py", "import models\n");
  root_.Write("app/test_models.py", "import models\n");
  root_.Write("web/Button.spec.tsx", "test\n");
  root_.Write("web/Button.tsx", "export function Button() {}\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base = CreateTestKnowledgeBase(sessions_.path(), root_.path(), "code");
  {
    const ScopedKnowledgeBuildPartsForTest parts(2);
    ASSERT_EQ(indexHow(*service, base), "parts");
  }
  // models.py has two test files and Button.tsx has one. An edge lost across a part boundary would
  // lower the sum.
  EXPECT_EQ(
      count(base.ID, "SELECT COUNT(*) FROM knowledge_edges WHERE relation_type = 'tested_by'"), 3);
  expectWhatAFullIndexStores(*service, base);
}

// A build stops making document edges at the cap, in the file that makes the last one; files
// after it make none. A re-index of files after that file, or of earlier files that keep
// their statements, rebuilds only them; one that moves the cap goes whole. Either way it
// stores what a full index stores.
TEST_F(IndexRunTest, ReindexUnderTheDocumentEdgeCapStoresWhatAFullIndexStores) {
  // Builds a heading and `n` numbered MUST lines; `statements("store", 3)` has rules 0, 1 and 2.
  // The numbers keep the lines distinct from each other.
  auto statements = [](const std::string& what, int n) {
    std::string text = "# " + what + "\n";
    for (int i = 0; i < n; ++i) {
      text += "The " + what + " MUST keep rule " + std::to_string(i) + ".\n";
    }
    return text;
  };
  root_.Write("a0.md", "# Early\n**Lease**: a held claim\nThe runner MUST renew it.\n");
  // a0.md comes first with one definition and one requirement. If each statement makes one edge,
  // a1.md has room for the cap less two, so its last two statements and all the later files make
  // none.
  root_.Write("a1.md", statements("store", kKnowledgeDocumentEdgeCap));
  for (const char* late : {"b1.md", "b2.md", "b3.md", "b4.md", "b5.md"}) {
    root_.Write(late, statements(late, 3) + "**Lease**: defined late\n");
  }
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "documents");
  {
    const ScopedKnowledgeBuildPartsForTest parts(2);
    ASSERT_EQ(indexHow(*service, base), "parts");
  }
  expectWhatAFullIndexStores(*service, base);
  // Checks for the exact number. If the tree stayed below the cap, the steps that follow would not
  // test it at all.
  ASSERT_EQ(count(base.ID,
                  "SELECT COUNT(*) FROM knowledge_edges WHERE relation_type IN ('defines', "
                  "'requires')"),
            kKnowledgeDocumentEdgeCap);

  const struct {
    const char* name;
    const char* path;
    std::string text;
    // The first three steps leave the edges up to the cap as they were. The fourth takes one of
    // the two statements from a0.md, so a1.md gets one statement further before the cap is
    // reached; the fifth cuts a1.md to three statements. Both shift the place of the cap, so files
    // that did not change could gain or lose edges.
    bool partial;
  } steps[] = {
      {"edit a file after the cap", "b2.md", statements("b2.md", 4), true},
      {"edit a file before the cap, keeping its statements", "a0.md",
       "# Early, edited\n**Lease**: a held claim\nThe runner MUST renew it.\n", true},
      {"add a file after the cap", "c1.md", statements("c1.md", 2), true},
      {"drop a statement before the cap", "a0.md", "# Early\n**Lease**: a held claim\n", false},
      {"edit the file that reaches the cap", "a1.md", statements("store", 3), false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    root_.Write(step.path, step.text);
    EXPECT_EQ(reindexIsPartial(*service, base), step.partial);
    expectWhatAFullIndexStores(*service, base);
  }
}

// A first build goes into tables without their look-up indexes, which are built afterwards:
// the stored base has every index a new file has, and a query finds by them.
TEST_F(IndexRunTest, FirstStoreLeavesEveryIndexANewFileHas) {
  auto service = NewTestKnowledgeService(sessions_.path());
  // Is created and left unindexed: its indexes are the pattern that the indexed base must match.
  const store::KnowledgeBase fresh =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  const Context ctx = Context::Background();
  ASSERT_TRUE(service->IndexDurable(ctx, base.ID, "webui"));
  // The statements SQLite stores for the indexes, ordered by name so that the order of creation
  // makes no difference. Indexes that SQLite makes by itself for keys and unique constraints have
  // no SQL text and are left out.
  auto indexes = [&](const std::string& id) {
    auto opened = store::openKnowledgeBaseDatabase(dir(), id, false);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened->db.QueryText(
                        "SELECT group_concat(sql, '; ') FROM (SELECT sql FROM "
                        "sqlite_master WHERE type = 'index' AND sql IS NOT "
                        "NULL ORDER BY name)")
                  : "";
  };
  // Two empty strings would be equal as well, so the pattern must name at least one index.
  EXPECT_FALSE(indexes(fresh.ID).empty());
  EXPECT_EQ(indexes(base.ID), indexes(fresh.ID));
  auto found = service->Query(ctx, base.ID, "install", 8);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_FALSE(found->Chunks.empty());
  EXPECT_EQ(found->Chunks[0].RelativePath, "notes/setup.md");
}

// Changes the base's configuration in the middle of a run whose files are all unchanged. Without
// that change the run would be a reuse, so this checks that equal files alone don't decide it.
TEST_F(IndexRunTest, ConfigurationChangeDuringTheScanPreventsReuse) {
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  const Context ctx = Context::Background();
  auto first = service->IndexDurable(ctx, base.ID, "");
  ASSERT_TRUE(first) << first.error().message();

  indexDurableHooks hooks;
  // Called inside the run, once its files have been scanned and before the outcome is settled.
  // Changing the base earlier would just give the run the new configuration from its start.
  hooks.afterScan = [&] {
    store::KnowledgeBaseSpec spec = base.Spec;
    spec.Name = "Renamed";
    ASSERT_TRUE(store::UpdateKnowledgeBase(ctx, dir(), base.ID, spec));
  };
  auto second = indexDurableWith(ctx, *service, base.ID, "", nullptr, hooks);
  // The store refuses to activate a graph built under the old revision, and nothing reuses it.
  if (second) {
    // Two outcomes are accepted: a snapshot built anew, or the store's own error. Returning the
    // first snapshot is not one of them.
    EXPECT_NE(second->ID, first->ID);
  } else {
    EXPECT_TRUE(IsError(second.error(), store::kKnowledgeBaseConfigChanged))
        << second.error().message();
  }
  auto runs = service->IndexRuns(ctx, base.ID, 10);
  ASSERT_TRUE(runs);
  // The second run is on record whichever way it ended, so its events can be looked through.
  ASSERT_EQ(runs->size(), 2u);
  for (const auto& e : events((*runs)[0].RunID)) {
    EXPECT_NE(e.EventType, "knowledge_snapshot_reused");
  }
}

// A file the scan found unchanged is taken from the store without being read again: an edit
// made after the scan is not in this run (the stored file keeps the hash its graph has), and
// the next run finds the file changed and indexes the edit.
TEST_F(IndexRunTest, EditAfterTheScanIsIndexedByTheNextRun) {
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  const Context ctx = Context::Background();
  ASSERT_TRUE(service->IndexDurable(ctx, base.ID, "webui"));
  auto found_in = [&](const std::string& word) { return foundIn(*service, base.ID, word); };
  using Paths = std::set<std::string>;

  root_.Write("zoo.md", "# Zoo\nA zebra grazes.\n");  // so that the run is not a whole reuse
  indexDurableHooks hooks;
  // By now the scan has compared guide.md and found it unchanged, so the write changes the file on
  // disk behind the run's back.
  hooks.afterScan = [&] {
    root_.Write("guide.md", "# Guide\nThe backoff policy caps the wait.\n");
  };
  auto during = indexDurableWith(ctx, *service, base.ID, "webui", nullptr, hooks);
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(found_in("zebra"), Paths{"zoo.md"});
  // The run answers with the old text in full. A mix, such as the new text stored under the old
  // hash, would make the next scan take the file for unchanged and lose the edit.
  EXPECT_EQ(found_in("retry"), Paths{"guide.md"});
  EXPECT_EQ(found_in("backoff"), Paths{});

  auto after = service->IndexDurable(ctx, base.ID, "webui");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_NE(after->ID, during->ID);
  ASSERT_TRUE(after->DiffSummary);
  // guide.md is listed alone: zoo.md was stored by the run before, while the hash kept for
  // guide.md is that of its old text and no longer matches the disk.
  EXPECT_EQ(after->DiffSummary->ModifiedPaths, std::vector<std::string>{"guide.md"});
  EXPECT_EQ(found_in("backoff"), Paths{"guide.md"});
  EXPECT_EQ(found_in("retry"), Paths{});
}

// A base whose indexing policy can't be resolved is turned away before a run is recorded. The
// model test below shows the other case, where the failure comes later and a failed run remains.
TEST_F(IndexRunTest, RefusalsBeforeTheRunLeaveNoRun) {
  auto service = NewTestKnowledgeService(sessions_.path());
  store::KnowledgeBaseSpec spec;
  spec.Name = "Bad";
  spec.RootDir = root_.path().string();
  spec.PreprocessProfile = "notes";
  spec.Enabled = true;
  // `CreateKnowledgeBase` accepts this mode, so the refusal comes from `IndexDurable`, which is
  // the call under test.
  spec.Mode = "turbo";
  auto bad = store::CreateKnowledgeBase(Context::Background(), dir(), spec);
  ASSERT_TRUE(bad) << bad.error().message();
  auto result = service->IndexDurable(Context::Background(), bad->ID, "");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("resolve knowledge indexing policy: "))
      << result.error().message();
  auto runs = service->IndexRuns(Context::Background(), bad->ID, 10);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
}

// Gives a base a model whose provider can't be made. The caller must get an error it can tell by
// its kind, and the run on record must carry a matching code.
TEST_F(IndexRunTest, UnavailableIndexerModelFailsWithItsErrorCode) {
  config::Settings settings;
  // Captured by reference in the factory, as the settings are handed over by pointer. Both are
  // declared before the service and so outlive it.
  int factory_calls = 0;
  auto made = NewKnowledgeBaseServiceWithProviderFactory(
      dir(), 5000, 2097152, 6000, &settings,
      [&](const config::Settings&, std::string_view,
          std::string_view) -> Result<provider::factory::Created> {
        ++factory_calls;
        return Fail("no such model");
      });
  ASSERT_TRUE(made);
  auto& service = *made;
  store::KnowledgeBaseSpec spec;
  spec.Name = "Modelled";
  spec.RootDir = root_.path().string();
  spec.PreprocessProfile = "notes";
  spec.Enabled = true;
  spec.Provider = "openai";
  spec.Model = "missing-model";
  auto base = store::CreateKnowledgeBase(Context::Background(), dir(), spec);
  ASSERT_TRUE(base) << base.error().message();
  const Context ctx = Context::Background();
  auto result = service->IndexDurable(ctx, base->ID, "");
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsError(result.error(), kKnowledgeBaseIndexerModelUnavailable));
  EXPECT_EQ(result.error().message(), "knowledge base indexer model is unavailable: no such model");
  // One index run asks the factory once; a failure is not tried again.
  EXPECT_EQ(factory_calls, 1);
  auto runs = service->IndexRuns(ctx, base->ID, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");
  EXPECT_EQ((*runs)[0].ErrorCode, "knowledge_base_model_unavailable");
  // Looks the run up by its id and turns it into JSON, so the error code is checked under the key
  // that a reader of the JSON sees as well as in the struct.
  auto one = service->IndexRun(ctx, base->ID, (*runs)[0].RunID);
  ASSERT_TRUE(one);
  ordered_json shown = *one;
  EXPECT_EQ(shown["errorCode"], "knowledge_base_model_unavailable");

  // Without settings the same base is indexed without enrichment.
  auto plain = NewTestKnowledgeService(sessions_.path());
  EXPECT_TRUE(plain->IndexDurable(ctx, base->ID, ""));
}

// An index run needs the admission of the base's librarian session. The first half lets a waiting
// run reach its deadline, and the second lets it go on when the holder releases.
TEST_F(IndexRunTest, WaitsForTheLibrarianSessionAdmissionAndGivesUpWithItsContext) {
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  const std::string session_id = KnowledgeLibrarianSessionID(base.ID, base.Spec.RootDir);
  // Create the session, then hold its admission as a librarian question would.
  ASSERT_TRUE(service->IndexDurable(Context::Background(), base.ID, ""));
  auto held = execution::AcquireExecutionAdmission(Context::Background(), dir(), session_id);
  ASSERT_TRUE(held) << held.error().message();

  // The admission is held by this same thread, so nothing would release it during the call. The
  // deadline is what ends the wait.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto waited = service->IndexDurable(ctx, base.ID, "");
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().message().starts_with("acquire knowledge indexing admission: "))
      << waited.error().message();
  auto runs = service->IndexRuns(Context::Background(), base.ID, 10);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 1u) << "a run that never got the admission leaves no run";

  // Released while a run waits: the run goes on and completes after the holder.
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the release. The other way round, the waiting run could finish between the two
    // lines and read the flag as false although it had waited.
    released = true;
    held->reset();
  });
  // This context has no deadline, so the run waits as long as the holder needs.
  auto after = service->IndexDurable(Context::Background(), base.ID, "");
  // Read before the join, because after it the flag is true whether the run waited or not.
  const bool released_before_done = released.load();
  // Joined before the ASSERT_ below, which returns from the test on failure. Destroying a thread
  // that is still joinable ends the whole program.
  holder.join();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(released_before_done) << "the run waited for the holder";
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
