/*
 * Runs the knowledge base store against real SQLite files in temporary folders. A test usually
 * fills a graph in memory with GraphBuilder, hands it to StoreKnowledgeGraphSnapshot or a
 * KnowledgeBuildWriter, and then checks the result through the public reads as well as through raw
 * SQL. The revision copied from a base into each graph ties the two together: once the settings
 * are updated, graphs made from the older copy must be refused. Tests that need a second process
 * start a child in one of the roles registered here by name. Open database handles are shared by
 * the whole process, so the fixture closes them after each test, and tests that start children or
 * hook new connections depend on when databases are opened and closed.
 */
#include "internal/session/knowledge_bases.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::session {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

const Context kKBCtx = Context::Background();

// Lists the bases of the folder given on the command line once the parent closes stdin, so
// that two children migrate at nearly the same moment.
const bool kMigrateRole =
    testsupport::RegisterChildRole("kb-migrate", [](const std::vector<std::string>& args) {
      testsupport::ChildWaitForStdinEnd();
      Result<std::vector<KnowledgeBase>> bases = ListKnowledgeBases(kKBCtx, args.at(0));
      if (!bases) {
        testsupport::ChildSay(bases.error().message());
        return 1;
      }
      // The exit code tells the parent which step failed: 1 for the listing, 2 for closing the
      // databases. Only 0 counts as a pass there.
      return dao::CloseDatabases() ? 0 : 2;
    });

// Begins a first build of the base given on the command line, stores one part and ends the
// process at once: a build cut off by a kill.
const bool kUnfinishedBuildRole = testsupport::RegisterChildRole(
    "kb-unfinished-build", [](const std::vector<std::string>& args) {
      Result<std::unique_ptr<KnowledgeBuildWriter>> writer =
          KnowledgeBuildWriter::Begin(kKBCtx, args.at(0), args.at(1), "cut");
      // Begin can fail, or succeed with a null pointer, so both levels are checked before the
      // writer is used. The tests below check both levels in the same way.
      if (!writer || !*writer) return 1;
      KnowledgeGraphSnapshot part;
      // The rows carry the snapshot id "cut" that was given to Begin, and the chunk names the file
      // row "cut-f" pushed just before it.
      part.Files.push_back({"cut-f", "cut", "a.md", "h", 10, "text/plain", "", "indexed"});
      part.Chunks.push_back({"cut-c", "cut", "cut-f", "", 0, "alpha", 1, 1, "h"});
      if (!(*writer)->Add(std::move(part))) return 2;
      // std::_Exit runs no destructors and no exit handlers, so the writer gets no chance to undo
      // its work. A plain return would destroy it first and the part might not stay behind. Code 0
      // also tells the parent that Add succeeded, since the earlier failures return 1 and 2.
      std::_Exit(0);
    });

// Builds a graph with readable ids.
struct GraphBuilder {
  // Tests also edit this graph directly, for instance to plant an invalid row. The helpers below
  // therefore check nothing and simply append.
  KnowledgeGraphSnapshot g;
  // One counter serves every kind of row, so the number in an id gives its place in the whole
  // sequence of calls, not among rows of its kind.
  int n = 0;
  // Takes the revision from the copy of the base it is given, not from the store. A builder made
  // from a copy read before an update thus yields a graph with an outdated revision, which several
  // tests rely on.
  GraphBuilder(const KnowledgeBase& base, std::string sid) {
    g.BaseConfigRevision = base.ConfigRevision;
    g.Snapshot.ID = std::move(sid);
    g.Snapshot.KnowledgeBaseID = base.ID;
  }
  // With snapshot id "s1", a first File call gives "s1-f1" and a Chunk call after it "s1-c2". The
  // snapshot id is read at the time of the call, so builders with different snapshot ids never
  // share a row id, and changing the snapshot id later leaves earlier row ids as they were.
  std::string Next(std::string_view kind) {
    return g.Snapshot.ID + "-" + std::string(kind) + std::to_string(++n);
  }
  // Size, media type and status are the same for every file, so two files differ only by path and
  // hash unless a test changes the row itself. The returned id is what Chunk expects.
  std::string File(const std::string& path, const std::string& sha = "h") {
    g.Files.push_back({Next("f"), g.Snapshot.ID, path, sha, 10, "text/plain", "", "indexed"});
    return g.Files.back().ID;
  }
  // The file id is stored as given and not looked up in the graph, so a test may pass the id of a
  // file that was never added.
  std::string Chunk(const std::string& file, int ordinal, const std::string& text) {
    // The hash stands in for that of the text, which a build sets.
    g.Chunks.push_back({Next("c"), g.Snapshot.ID, file, "", ordinal, text, 1, 2, "sha:" + text});
    return g.Chunks.back().ID;
  }
  // The empty status and the confidence 0 are left in the row on purpose: they stand for "not
  // set", and the store turns them into 'fact' and 1.
  std::string Node(const std::string& label, const std::string& status = "", double conf = 0) {
    std::string norm = label;
    // The cast to unsigned char is required, because std::tolower has undefined behaviour for a
    // negative char, which a byte of a non-ASCII label can be.
    for (char& c : norm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    g.Nodes.push_back({Next("n"), g.Snapshot.ID, "concept", label, norm, "", status, conf});
    return g.Nodes.back().ID;
  }
  std::string Edge(const std::string& from, const std::string& to, const std::string& type,
                   double conf = 1) {
    g.Edges.push_back({Next("e"), g.Snapshot.ID, from, to, type, conf});
    return g.Edges.back().ID;
  }
  // Evidence belongs to a node or to an edge. This helper leaves the edge id empty and
  // EdgeEvidence leaves the node id empty; a row with both empty is refused by the store.
  void NodeEvidence(const std::string& node, const std::string& chunk) {
    g.Evidence.push_back({Next("v"), g.Snapshot.ID, node, "", chunk, 1, 2, 1});
  }
  void EdgeEvidence(const std::string& edge, const std::string& chunk) {
    g.Evidence.push_back({Next("v"), g.Snapshot.ID, "", edge, chunk, 1, 2, 1});
  }
  // The alias goes in exactly as written, without the lower-casing that Node applies to labels, so
  // callers pass it in lower case.
  void Alias(const std::string& alias, const std::string& node) {
    g.Aliases.push_back({Next("a"), g.Snapshot.ID, alias, node});
  }
};

class KnowledgeStoreTest : public ::testing::Test {
 protected:
  // TearDown runs before the fixture's members are destroyed, so the database handles are closed
  // while the temporary folder still exists. It also keeps one test's handles from reaching the
  // next.
  void TearDown() override { ASSERT_TRUE(dao::CloseDatabases()); }
  std::string Dir() const { return dir_.path().string(); }
  // Mirrors the store's layout, one file per base named after its id. Adding "-wal" or "-shm" to
  // the result gives the side files SQLite keeps in WAL mode.
  std::string FileOf(const std::string& id) const {
    return (dir_.path() / "knowledge-bases" / (id + ".db")).string();
  }

  // A spec that passes validation as it stands. Tests change one field at a time, so a refusal can
  // be put down to that field.
  KnowledgeBaseSpec Spec(const std::string& name = "Base") const {
    KnowledgeBaseSpec s;
    s.Name = name;
    s.RootDir = root_.path().string();
    s.PreprocessProfile = "code";
    s.Enabled = true;
    return s;
  }
  // A failure is recorded but does not stop the test, which then goes on with an empty base. The
  // error is only read when the expectation fails, because the streamed part of the macro is not
  // evaluated otherwise.
  KnowledgeBase Create(const std::string& name = "Base") {
    Result<KnowledgeBase> b = CreateKnowledgeBase(kKBCtx, Dir(), Spec(name));
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : KnowledgeBase{};
  }
  // Starts from -1 so that a query that fails cannot be taken for a count of zero, which many
  // tests expect.
  std::int64_t Count(const std::string& id, const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(queryKnowledgeBaseDatabase(Dir(), id, [&](db::Database& db) -> Status {
      n = QUARN_TRY(db.QueryInt(sql));
      return Ok();
    }));
    return n;
  }
  // Changes rows behind the store's back, for states its own functions would not produce. The
  // assertion returns only from this helper, so a failing statement marks the test as failed while
  // its remaining lines still run.
  void Exec(const std::string& id, const std::string& sql) {
    ASSERT_TRUE(queryKnowledgeBaseDatabase(Dir(), id, [&](db::Database& db) -> Status {
      QUARN_TRY(db.Exec(sql));
      return Ok();
    }));
  }

  // The store keeps its databases under dir_, while root_ is the folder that the bases describe.
  // Keeping them apart means that files written for one never show up in the other.
  TempDir dir_;
  TempDir root_;
};

// --- Catalogue ------------------------------------------------------------------------------

TEST_F(KnowledgeStoreTest, SpecValidationNormalizesAndRefuses) {
  KnowledgeBaseSpec s = Spec();
  s.Name = "  Docs ";
  // The folder "sub" is never created. The path must therefore be reduced as text, dropping the
  // double slash, "sub/.." and the final slash, before the directory is looked up on disk.
  s.RootDir = root_.path().string() + "//sub/../";
  s.PreprocessProfile = " Code ";
  EXPECT_TRUE(validateKnowledgeBaseSpec(&s));
  EXPECT_EQ(s.Name, "Docs");
  EXPECT_EQ(s.RootDir, root_.path().string());
  EXPECT_EQ(s.PreprocessProfile, "code");
  // Spec() sets neither the mode nor the schedule, so these two are the values a caller gets
  // without choosing any.
  EXPECT_EQ(s.Mode, "yolo");
  EXPECT_EQ(s.Schedule, "manual");

  root_.Write("file.txt", "x");
  // Each case breaks one field of a valid spec. The flag says whether the error must also be
  // recognisable as kKnowledgeBaseRootUnavailable, which callers can test for without comparing
  // texts; for the other cases it must not be. The message for "Pictures" quotes it in lower case,
  // so the profile is normalized before it is looked up.
  const struct {
    std::function<void(KnowledgeBaseSpec&)> change;
    std::string want;
    bool root_error;
  } cases[] = {
      {[](auto& s) { s.Name = " "; }, "knowledge base name is required", false},
      {[](auto& s) { s.RootDir = "rel/dir"; },
       "knowledge base root directory is unavailable: must be absolute", true},
      {[](auto& s) { s.RootDir = ""; },
       "knowledge base root directory is unavailable: must be absolute", true},
      {[&](auto& s) { s.RootDir = (root_.path() / "file.txt").string(); },
       "knowledge base root directory is unavailable: not a directory", true},
      {[](auto& s) { s.PreprocessProfile = "Pictures"; },
       "unsupported knowledge base preprocess profile \"pictures\"", false},
      {[](auto& s) { s.Schedule = std::string(129, 'x'); }, "invalid knowledge base schedule",
       false},
      {[](auto& s) { s.Schedule = "daily\nat 3"; }, "invalid knowledge base schedule", false},
  };
  for (const auto& c : cases) {
    // Validation writes its normalized values back into the spec, so every case starts from a new
    // one.
    KnowledgeBaseSpec bad = Spec();
    c.change(bad);
    Status st = validateKnowledgeBaseSpec(&bad);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(IsError(st.error(), kKnowledgeBaseRootUnavailable), c.root_error) << c.want;
  }
  KnowledgeBaseSpec ok = Spec();
  // 128 characters is the longest schedule accepted; the table above shows that 129 is refused.
  ok.Schedule = std::string(128, 'x');
  EXPECT_TRUE(validateKnowledgeBaseSpec(&ok));
  // For a directory that does not exist only the kind of the error is checked, not its text.
  Status missing_root = [&] {
    KnowledgeBaseSpec m = Spec();
    m.RootDir = (root_.path() / "missing").string();
    return validateKnowledgeBaseSpec(&m);
  }();
  ASSERT_FALSE(missing_root);
  EXPECT_TRUE(IsError(missing_root.error(), kKnowledgeBaseRootUnavailable));
  EXPECT_EQ(validateKnowledgeBaseSpec(nullptr).error().message(),
            "knowledge base configuration is required");
}

TEST_F(KnowledgeStoreTest, IgnoreGlobs) {
  // Four entries become two: " a\b " is trimmed and its backslash turned into a slash, which makes
  // it equal to "a/b"; the empty entry is dropped, and the first of equal entries keeps its place.
  auto globs = normalizeKnowledgeIgnoreGlobs({" a\\b ", "a/b", "", "*.log"});
  ASSERT_TRUE(globs);
  EXPECT_EQ(*globs, (std::vector<std::string>{"a/b", "*.log"}));
  // The length limit is inclusive: 256 characters pass and 257 do not.
  EXPECT_TRUE(normalizeKnowledgeIgnoreGlobs({std::string(256, 'g')}));
  EXPECT_EQ(normalizeKnowledgeIgnoreGlobs({std::string(257, 'g')}).error().message(),
            "invalid knowledge base ignore glob");
  EXPECT_EQ(normalizeKnowledgeIgnoreGlobs({"a\rb"}).error().message(),
            "invalid knowledge base ignore glob");
  // All 129 entries are empty and would be dropped, yet the list is refused. The limit thus
  // applies to the list as given, before blanks and duplicates are removed.
  EXPECT_EQ(normalizeKnowledgeIgnoreGlobs(std::vector<std::string>(129, "")).error().message(),
            "at most 128 knowledge base ignore globs are allowed");
  EXPECT_TRUE(normalizeKnowledgeIgnoreGlobs(std::vector<std::string>(128, "x")));

  // Stored as text: empty means none, and a stored value that is not a list reads as none.
  EXPECT_EQ(encodeKnowledgeStringList({}), "");
  EXPECT_EQ(encodeKnowledgeStringList({"a", "b\""}), R"(["a","b\""])");
  EXPECT_TRUE(decodeKnowledgeStringList(R"({"a":1})").empty());
  // One element that is not a string spoils the whole list; "a" is not kept on its own.
  EXPECT_TRUE(decodeKnowledgeStringList(R"(["a",1])").empty());
  EXPECT_EQ(decodeKnowledgeStringList(R"( ["x"] )"), std::vector<std::string>{"x"});
  // Converting a base to JSON leaves out an empty glob list and an empty active snapshot id. The
  // revision is left out even though a new base already has revision 1.
  ordered_json j = Create();
  EXPECT_FALSE(j.contains("ignoreGlobs"));
  EXPECT_FALSE(j.contains("activeSnapshotId"));
  EXPECT_FALSE(j.contains("configRevision"));
}

TEST_F(KnowledgeStoreTest, CreateUpdateListDelete) {
  const KnowledgeBase created = Create("beta");
  EXPECT_EQ(created.ID.size(), 16u);
  EXPECT_EQ(created.ConfigRevision, 1);
  KnowledgeBaseSpec spec = Spec("Beta");
  spec.IgnoreGlobs = {"*.tmp"};
  // The same spec is stored twice, and each update raises the revision even when nothing differs:
  // 1 at creation, then 2, then 3. The second call also shows that blanks around the id are
  // ignored.
  ASSERT_TRUE(UpdateKnowledgeBase(kKBCtx, Dir(), created.ID, spec));
  Result<KnowledgeBase> updated = UpdateKnowledgeBase(kKBCtx, Dir(), " " + created.ID + " ", spec);
  ASSERT_TRUE(updated) << updated.error().message();
  Result<KnowledgeBase> got = GetKnowledgeBase(kKBCtx, Dir(), created.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ConfigRevision, 3);
  EXPECT_EQ(got->CreatedAt, created.CreatedAt);
  EXPECT_EQ(got->Spec.IgnoreGlobs, std::vector<std::string>{"*.tmp"});
  EXPECT_TRUE(got->ActiveSnapshotID.empty());

  // Validation comes before the look-up; unknown and blank ids are not found.
  KnowledgeBaseSpec bad = Spec();
  bad.Name = "";
  EXPECT_EQ(UpdateKnowledgeBase(kKBCtx, Dir(), "nosuch", bad).error().message(),
            "knowledge base name is required");
  EXPECT_TRUE(IsError(UpdateKnowledgeBase(kKBCtx, Dir(), "nosuch", Spec()).error(),
                      kKnowledgeBaseNotFound));
  // A blank id is treated as unknown, while "a.b" below is refused for its form with an error of
  // its own.
  EXPECT_TRUE(IsError(GetKnowledgeBase(kKBCtx, Dir(), "  ").error(), kKnowledgeBaseNotFound));
  EXPECT_EQ(GetKnowledgeBase(kKBCtx, Dir(), "a.b").error().message(),
            "invalid knowledge base database identity");

  // Listing: later updates first, equal times by name without case; stray files skipped.
  const KnowledgeBase alpha = Create("alpha");
  const KnowledgeBase gamma = Create("Gamma");
  // Giving both bases the same time leaves only the name to decide between them. Ignoring case
  // puts "alpha" before "Gamma"; comparing bytes would reverse them, since 'G' is 0x47 and 'a' is
  // 0x61.
  Exec(alpha.ID, "UPDATE knowledge_bases SET updated_at = '2030-01-01T00:00:00Z'");
  Exec(gamma.ID, "UPDATE knowledge_bases SET updated_at = '2030-01-01T00:00:00Z'");
  // Creates a database file that holds no base row. The listing has to pass over it, and over the
  // file below with a blank in its name, rather than fail.
  ASSERT_TRUE(openKnowledgeBaseDatabase(Dir(), "emptyfile", true));
  dir_.Write("knowledge-bases/bad name.db", "");
  Result<std::vector<KnowledgeBase>> list = ListKnowledgeBases(kKBCtx, Dir());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b.Spec.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Gamma", "Beta"}));

  ASSERT_TRUE(DeleteKnowledgeBase(kKBCtx, Dir(), alpha.ID));
  // The side files must go together with the main file. A "-wal" left behind could otherwise be
  // found next to a later database of the same name.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(FileOf(alpha.ID) + suffix)) << suffix;
  }
  EXPECT_TRUE(
      IsError(DeleteKnowledgeBase(kKBCtx, Dir(), alpha.ID).error(), kKnowledgeBaseNotFound));
  EXPECT_TRUE(IsError(DeleteKnowledgeBase(kKBCtx, Dir(), " ").error(), kKnowledgeBaseNotFound));
}

TEST_F(KnowledgeStoreTest, RevisionCheckedWritesChangeNothingWhenStale) {
  const KnowledgeBase base = Create();
  const dao::KnowledgeBaseDAO d;
  // The base is at revision 1 and every write claims 7. A mismatch shows up as zero changed rows
  // and not as an error, so callers have to look at the count. The callback returns Ok, which
  // means the transaction ends normally and the reads afterwards show that nothing was written.
  ASSERT_TRUE(writeKnowledgeBaseDatabase(kKBCtx, Dir(), base.ID, false, [&](db::Tx& tx) -> Status {
    dao::KnowledgeBaseRecord row = knowledgeBaseRecord(base);
    row.Name = "changed";
    EXPECT_EQ(*d.UpdateBase(kKBCtx, tx, row, 7), 0);
    EXPECT_EQ(*d.ActivateSnapshot(kKBCtx, tx, base.ID, "s", "t", 7), 0);
    EXPECT_EQ(*d.ClearActiveSnapshot(kKBCtx, tx, base.ID, "t", 7), 0);
    EXPECT_EQ(*d.DeleteBase(kKBCtx, tx, "unknown"), 0);
    return Ok();
  }));
  Result<KnowledgeBase> got = GetKnowledgeBase(kKBCtx, Dir(), base.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Spec.Name, "Base");
  EXPECT_EQ(got->UpdatedAt, base.UpdatedAt);
}

// An index run plans its change inside one read of the base's file, for as long as the plan
// takes; the status read of the API (the base and its snapshot) must not wait for it.
TEST_F(KnowledgeStoreTest, AnIndexRunsLongReadLeavesStatusReadsFree) {
  const KnowledgeBase base = Create();
  // Declared outside the callback because the future of std::async blocks in its destructor until
  // the task ends. Inside the callback it would hold the read open while waiting for the very call
  // under test.
  std::future<Result<KnowledgeBase>> status;
  bool answered = false;
  ASSERT_TRUE(readKnowledgeBaseForIndexRun(kKBCtx, Dir(), base.ID, [&](db::Tx& tx) -> Status {
    QUARN_TRY(tx.QueryInt("SELECT COUNT(*) FROM knowledge_bases"));  // the read has begun
    status = std::async(std::launch::async, [&] { return GetKnowledgeBase(kKBCtx, Dir(), base.ID); });
    // The wait is bounded, so a status read that does block gives a failed expectation after 30
    // seconds instead of a hang. A read that is not blocked ends the wait as soon as it is done.
    answered = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return Ok();
  }));
  EXPECT_TRUE(answered) << "the status read waited for the index run's read to end";
  Result<KnowledgeBase> got = status.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, base.ID);
}

// --- First builds in parts -------------------------------------------------------------------

// Each part of a first build is a transaction of its own: a settings update between two parts
// goes through at once, and the build's next step finds it, stops and leaves nothing.
TEST_F(KnowledgeStoreTest, ASettingsUpdateBetweenTwoPartsOfAFirstBuildEndsTheBuild) {
  const KnowledgeBase base = Create();
  Result<std::unique_ptr<KnowledgeBuildWriter>> writer =
      KnowledgeBuildWriter::Begin(kKBCtx, Dir(), base.ID, "s1");
  ASSERT_TRUE(writer && *writer);
  GraphBuilder one(base, "s1");
  one.Chunk(one.File("a.md"), 0, "alpha");
  ASSERT_TRUE((*writer)->Add(std::move(one.g)));

  auto update = std::async(std::launch::async,
                           [&] { return UpdateKnowledgeBase(kKBCtx, Dir(), base.ID, Spec("Renamed")); });
  // If the update is stuck, the writer must go before the test returns. Locals are destroyed in
  // reverse order, so the future would go first and its destructor would wait for an update that
  // is itself waiting for the writer.
  if (update.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    writer->reset();  // lets the update through, so that the test ends
    FAIL() << "the settings update waited for the build";
  }
  Result<KnowledgeBase> updated = update.get();
  ASSERT_TRUE(updated) << updated.error().message();

  // Built from the copy of the base taken at the start, so it still claims revision 1 while the
  // stored base is at 2.
  GraphBuilder two(base, "s1");
  two.Chunk(two.File("b.md"), 0, "beta");
  Status second = (*writer)->Add(std::move(two.g));
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsError(second.error(), kKnowledgeBaseConfigChanged)) << second.error().message();
  // Commit is tried even though Add was refused, to show that a build ended this way cannot be
  // completed by a caller that ignores the first error. It gives the same kind of error.
  Result<KnowledgeSnapshot> committed = (*writer)->Commit(kKBCtx, {}, base.ConfigRevision);
  ASSERT_FALSE(committed);
  EXPECT_TRUE(IsError(committed.error(), kKnowledgeBaseConfigChanged));
  // The writer is released first, so that the counts below show what is left when a build has
  // ended.
  writer->reset();
  // The first part had been stored successfully, so empty tables mean that its rows were deleted
  // again and not merely left without an active snapshot.
  for (const char* table : {"knowledge_index_snapshots", "knowledge_files", "knowledge_chunks"}) {
    EXPECT_EQ(Count(base.ID, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  Result<KnowledgeBase> after = GetKnowledgeBase(kKBCtx, Dir(), base.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Spec.Name, "Renamed");
  EXPECT_EQ(after->ActiveSnapshotID, "");
}

// A build cut off by a kill leaves its parts stored under a snapshot that never became
// active; the next build deletes them and starts on empty tables.
TEST_F(KnowledgeStoreTest, ABuildCutOffByAKillIsDeletedByTheNextOne) {
  const KnowledgeBase base = Create();
  // This process gives up its handles before the child works on the same file. The Count below
  // opens the database again and sees what the child left.
  ASSERT_TRUE(dao::CloseDatabases());
  auto child = testsupport::SelfChild::Start("kb-unfinished-build", {Dir(), base.ID});
  ASSERT_TRUE(child) << child.error().message();
  Result<int> code = (*child)->Wait();
  ASSERT_TRUE(code);
  ASSERT_EQ(*code, 0) << (*child)->Output();
  // Confirms the starting point: without a leftover chunk the zero counts further down would prove
  // nothing.
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_chunks"), 1);

  Result<std::unique_ptr<KnowledgeBuildWriter>> writer =
      KnowledgeBuildWriter::Begin(kKBCtx, Dir(), base.ID, "s2");
  ASSERT_TRUE(writer && *writer);
  // Checked before any Add, so it is Begin that clears the leftovers. The full-text table is
  // counted separately because its rows have to be removed along with the chunks, or searches
  // would still hit them.
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_chunks"), 0);
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_chunk_fts"), 0);
  GraphBuilder part(base, "s2");
  part.Chunk(part.File("a.md"), 0, "gamma");
  ASSERT_TRUE((*writer)->Add(std::move(part.g)));
  Result<KnowledgeSnapshot> stored = (*writer)->Commit(kKBCtx, {}, base.ConfigRevision);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->FileCount, 1);
  EXPECT_EQ(GetKnowledgeBase(kKBCtx, Dir(), base.ID)->ActiveSnapshotID, "s2");
}

// --- Snapshots ------------------------------------------------------------------------------

TEST_F(KnowledgeStoreTest, StoreActivatesAndPrunesUnderTheRevision) {
  const KnowledgeBase base = Create();
  GraphBuilder first(base, "s1");
  const std::string f = first.File("a.md");
  first.Chunk(f, 0, "alpha text");
  // A count set by the caller is ignored. The store counts the rows it is given, so 99 becomes 1.
  first.g.Snapshot.FileCount = 99;
  Result<KnowledgeSnapshot> stored = StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), first.g);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Status, "completed");
  EXPECT_EQ(stored->SchemaVersion, 2);
  EXPECT_EQ(stored->FileCount, 1);
  EXPECT_EQ(stored->ChunkCount, 1);
  EXPECT_FALSE(stored->FinishedAt.IsZero());

  GraphBuilder second(base, "s2");
  // The first file gets 4 chunks and the other two 3 each, which makes the 10 chunks expected
  // below.
  for (int i = 0; i < 3; ++i) {
    const std::string file = second.File("f" + std::to_string(i));
    for (int c = 0; c < (i == 0 ? 4 : 3); ++c) second.Chunk(file, c, "beta chunk");
  }
  const std::string n1 = second.Node("One");
  const std::string n2 = second.Node("Two");
  second.Node("Three");
  // A blank status and a negative confidence are treated like unset ones. Together with the three
  // nodes left at their defaults, this gives the four rows with 'fact' and 1 counted further down.
  second.Node("Four", " ", -1);
  second.Edge(n1, n2, "calls");
  second.Edge(n2, n1, "calls");
  // Only the snapshot's own id gets the blanks; the rows added above still say "s2". Without
  // trimming they would no longer belong to the snapshot.
  second.g.Snapshot.ID = " s2 ";  // trimmed before anything is compared or stored
  stored = StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), second.g);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->ID, "s2");
  EXPECT_EQ(std::tie(stored->FileCount, stored->ChunkCount, stored->NodeCount, stored->EdgeCount),
            std::make_tuple(3, 10, 4, 2));
  EXPECT_EQ(GetKnowledgeBase(kKBCtx, Dir(), base.ID)->ActiveSnapshotID, "s2");
  // The second build is stored as a change of the first: one snapshot is served, the rows
  // of the first that it did not keep are gone, and the first is no longer found.
  EXPECT_EQ(
      Count(base.ID, "SELECT COUNT(*) FROM knowledge_index_snapshots WHERE status = 'completed'"),
      1);
  // Ten entries, not eleven: the one for "alpha text" went away with its chunk, which the search
  // for 'alpha' confirms.
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_chunk_fts"), 10);
  EXPECT_EQ(Count(base.ID,
                  "SELECT COUNT(*) FROM knowledge_chunk_fts WHERE knowledge_chunk_fts "
                  "MATCH 'alpha'"),
            0);
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_files WHERE relative_path = 'a.md'"), 0);
  EXPECT_TRUE(
      IsError(GetKnowledgeSnapshot(kKBCtx, Dir(), "s1").error(), kKnowledgeBaseNoCompletedIndex));
  EXPECT_EQ(GetKnowledgeSnapshot(kKBCtx, Dir(), "s2")->ChunkCount, 10);
  EXPECT_EQ(Count(base.ID,
                  "SELECT COUNT(*) FROM knowledge_nodes WHERE status = 'fact' AND "
                  "confidence = 1"),
            4);

  // After an update the old revision cannot store; nothing of the graph remains.
  ASSERT_TRUE(UpdateKnowledgeBase(kKBCtx, Dir(), base.ID, Spec()));
  // Even an update with an unchanged spec drops the index, since what was built under the old
  // revision no longer counts.
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_chunk_fts"), 0);
  // Uses the first copy of the base, still at revision 1. The refusal must come without a trace,
  // so both tables are counted again afterwards.
  GraphBuilder stale(base, "s3");
  stale.Chunk(stale.File("x"), 0, "stale");
  Result<KnowledgeSnapshot> refused = StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), stale.g);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), kKnowledgeBaseConfigChanged));
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_index_snapshots"), 0);
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_chunk_fts"), 0);
}

// A second build is stored as the change of the first, or whole when a row it adds takes the
// id of a row that stays. Either way the base then holds exactly the second build, told by
// content: its node keys and labels, edges by their ends, evidence, aliases and chunk text.
TEST_F(KnowledgeStoreTest, SecondBuildIsWhatTheBaseHoldsWhetherStoredAsAChangeOrWhole) {
  // The base's rows, by content, in one text.
  auto held = [&](const std::string& id) {
    // No query puts an id into its text, because two equal builds have different ids. Edges are
    // written by the labels of their ends, evidence by what it supports and the chunk it cites,
    // and the rows are sorted. An edge whose end does not exist falls out of the join and so shows
    // as a difference. The last query starts from the full-text table, so a chunk that lost its
    // entry there shows as well.
    std::string out;
    EXPECT_TRUE(queryKnowledgeBaseDatabase(Dir(), id, [&](db::Database& db) -> Status {
      for (const char* sql :
           {"SELECT group_concat(x, ' | ') FROM (SELECT kind || ':' || normalized_label || "
            "'=' || label || '@' || confidence AS x FROM knowledge_nodes ORDER BY x)",
            "SELECT group_concat(x, ' | ') FROM (SELECT f.normalized_label || '-' || "
            "e.relation_type || '->' || t.normalized_label || '@' || e.confidence AS x FROM "
            "knowledge_edges e JOIN knowledge_nodes f ON f.id = e.from_node_id JOIN "
            "knowledge_nodes t ON t.id = e.to_node_id ORDER BY x)",
            "SELECT group_concat(x, ' | ') FROM (SELECT coalesce(n.normalized_label, '') || "
            "'/' || coalesce(e.relation_type, '') || ' in ' || c.text AS x FROM "
            "knowledge_evidence v JOIN knowledge_chunks c ON c.id = v.chunk_id LEFT JOIN "
            "knowledge_nodes n ON n.id = v.node_id LEFT JOIN knowledge_edges e ON e.id = "
            "v.edge_id ORDER BY x)",
            "SELECT group_concat(x, ' | ') FROM (SELECT a.normalized_alias || '>' || "
            "n.normalized_label AS x FROM knowledge_entity_aliases a JOIN knowledge_nodes n "
            "ON n.id = a.node_id ORDER BY x)",
            "SELECT group_concat(x, ' | ') FROM (SELECT f.relative_path || '#' || c.ordinal "
            "|| ':' || c.text AS x FROM knowledge_chunks c JOIN knowledge_files f ON f.id = "
            "c.file_id ORDER BY x)",
            "SELECT group_concat(x, ' | ') FROM (SELECT c.text AS x FROM knowledge_chunk_fts f "
            "JOIN knowledge_chunks c ON c.fts_rowid = f.rowid ORDER BY x)"}) {
        out += QUARN_TRY(db.QueryText(sql)) + "\n";
      }
      return Ok();
    }));
    return out;
  };
  // The first build, the same in every case.
  auto first = [](GraphBuilder& b) {
    // Gives the second builds something to keep, change and drop: two chunks of one file, three
    // nodes with evidence, one edge with evidence and one without, and two aliases.
    const std::string f = b.File("a.md");
    const std::string c0 = b.Chunk(f, 0, "alpha");
    const std::string c1 = b.Chunk(f, 1, "beta");
    const std::string one = b.Node("One");
    const std::string two = b.Node("Two");
    const std::string gone = b.Node("Gone");
    b.NodeEvidence(one, c0);
    b.NodeEvidence(two, c1);
    b.NodeEvidence(gone, c1);
    b.EdgeEvidence(b.Edge(one, two, "calls"), c0);
    b.Edge(two, gone, "uses");
    b.Alias("uno", one);
    b.Alias("zwei", two);
  };
  const struct {
    // The second function gets the new builder and also the first one, so that a case can reuse an
    // id of the earlier build.
    const char* name;
    std::function<void(GraphBuilder&, const GraphBuilder&)> second;
  } cases[] = {
      {"same content under new ids", [&](GraphBuilder& b, const GraphBuilder&) { first(b); }},
      {"rows added, removed and changed",
       [](GraphBuilder& b, const GraphBuilder&) {
         // Against the first build, the file has a new hash, "beta" becomes "gamma", and "b.md"
         // and "Three" are new. "Gone" disappears together with the edge that led to it. "ONE"
         // normalizes to "one" and so meets the existing node, whose label has to change.
         const std::string f = b.File("a.md", "h2");
         const std::string c0 = b.Chunk(f, 0, "alpha");
         const std::string c1 = b.Chunk(f, 1, "gamma");
         const std::string g = b.File("b.md");
         const std::string c2 = b.Chunk(g, 0, "delta");
         const std::string one = b.Node("ONE");  // same key, another label
         const std::string two = b.Node("Two");
         const std::string three = b.Node("Three");
         b.NodeEvidence(one, c0);
         b.NodeEvidence(one, c0);  // repeated evidence is kept twice
         b.NodeEvidence(three, c2);
         // The "calls" edge keeps its ends and type, but its confidence drops from 1 to 0.5 and
         // its evidence moves from the first chunk to the second.
         b.EdgeEvidence(b.Edge(one, two, "calls", 0.5), c1);
         b.Edge(two, three, "uses");
         b.Alias("uno", two);  // an alias moves to another node
         b.Alias("drei", three);
         (void)c1;
       }},
      {"a node moves to another key under its old id",
       [](GraphBuilder& b, const GraphBuilder& before) {
         const std::string f = b.File("a.md");
         const std::string c0 = b.Chunk(f, 0, "alpha");
         const std::string one = b.Node("One");
         b.Node("Moved");
         // Both the row and the local variable take the id of the first build's "One", which is
         // "s1-n4" as the fourth id given out there. "One" itself is in the new build under
         // another id. A change that keeps the stored row of "One" cannot also add "Moved" under
         // "s1-n4", so this case needs the whole store.
         const std::string moved = b.g.Nodes.back().ID = before.g.Nodes[0].ID;  // was "One"
         b.NodeEvidence(one, c0);
         b.NodeEvidence(moved, c0);
         b.Edge(moved, one, "calls");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KnowledgeBase base = Create(c.name);
    GraphBuilder a(base, "s1");
    first(a);
    // The graph is passed as it is and not moved, because the second build may still look up ids
    // in it.
    ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), a.g));
    GraphBuilder b(base, "s2");
    c.second(b, a);
    // The expected content: the second build stored alone in a base of its own.
    const KnowledgeBase alone = Create(std::string(c.name) + ", alone");
    GraphBuilder solo(alone, "solo");
    // Copies all rows of the second build, then points them at the other base. The row ids may
    // stay, since each base has a file of its own, and the copied revision fits because both bases
    // are newly created and at 1.
    solo.g = b.g;
    solo.g.Snapshot.ID = "solo";
    solo.g.Snapshot.KnowledgeBaseID = alone.ID;
    // Every row names its snapshot, and the store refuses rows that name another one, so all six
    // lists have to be rewritten.
    for (auto& r : solo.g.Files) r.SnapshotID = "solo";
    for (auto& r : solo.g.Chunks) r.SnapshotID = "solo";
    for (auto& r : solo.g.Nodes) r.SnapshotID = "solo";
    for (auto& r : solo.g.Edges) r.SnapshotID = "solo";
    for (auto& r : solo.g.Evidence) r.SnapshotID = "solo";
    for (auto& r : solo.g.Aliases) r.SnapshotID = "solo";
    Result<KnowledgeSnapshot> solo_stored = StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), solo.g);
    ASSERT_TRUE(solo_stored) << solo_stored.error().message();

    Result<KnowledgeSnapshot> stored = StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g);
    ASSERT_TRUE(stored) << stored.error().message();
    // The base that went through two builds must read the same as the one that only ever saw the
    // second.
    EXPECT_EQ(held(base.ID), held(alone.ID));
    EXPECT_EQ(GetKnowledgeBase(kKBCtx, Dir(), base.ID)->ActiveSnapshotID, "s2");
    EXPECT_EQ(
        Count(base.ID, "SELECT COUNT(*) FROM knowledge_index_snapshots WHERE status = 'completed'"),
        1);
  }
}

TEST_F(KnowledgeStoreTest, StaleStoreKeepsThePreviousActiveSnapshot) {
  const KnowledgeBase base = Create();
  // From here on two copies exist: this one at revision 2, used for graphs that must be accepted,
  // and the first at revision 1.
  const KnowledgeBase updated = *UpdateKnowledgeBase(kKBCtx, Dir(), base.ID, Spec());
  GraphBuilder good(updated, "good");
  good.Chunk(good.File("a"), 0, "kept");
  ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), good.g));
  GraphBuilder stale(base, "stale");  // revision 1, the base is at 2
  stale.Chunk(stale.File("a"), 0, "lost");
  EXPECT_TRUE(IsError(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), stale.g).error(),
                      kKnowledgeBaseConfigChanged));
  EXPECT_EQ(GetKnowledgeBase(kKBCtx, Dir(), base.ID)->ActiveSnapshotID, "good");
  EXPECT_EQ(Count(base.ID,
                  "SELECT COUNT(*) FROM knowledge_chunk_fts f JOIN knowledge_chunks c ON "
                  "c.fts_rowid = f.rowid WHERE c.snapshot_id = 'good' AND knowledge_chunk_fts "
                  "MATCH 'kept'"),
            1);

  // A constraint violation fails the whole store.
  GraphBuilder dup(updated, "dup");
  // The two rows have different ids, "dup-n1" and "dup-n2", but the same kind and normalized
  // label. Graph validation lets them through, and it is the database that refuses the second.
  dup.Node("Same");
  dup.Node("Same");
  Result<KnowledgeSnapshot> failed = StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), dup.g);
  ASSERT_FALSE(failed);
  // SQLite puts the general error into the low byte of an extended code; 2067, for a unique
  // constraint, gives 19. The fallback 0 makes the check fail for an error that did not come from
  // SQLite.
  EXPECT_EQ(db::SQLiteErrorCode(failed.error()).value_or(0) & 0xff, db::kSQLiteConstraint);
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_index_snapshots WHERE id = 'dup'"), 0);
  EXPECT_EQ(GetKnowledgeBase(kKBCtx, Dir(), base.ID)->ActiveSnapshotID, "good");

  // Clearing keeps the revision and may be repeated; the query then has no index.
  ASSERT_TRUE(ClearKnowledgeBaseIndex(kKBCtx, Dir(), base.ID));
  ASSERT_TRUE(ClearKnowledgeBaseIndex(kKBCtx, Dir(), base.ID));
  Result<KnowledgeBase> cleared = GetKnowledgeBase(kKBCtx, Dir(), base.ID);
  EXPECT_EQ(cleared->ConfigRevision, 2);
  EXPECT_TRUE(cleared->ActiveSnapshotID.empty());
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_index_snapshots"), 0);
  // A base without an index and an unknown base give different errors, so a caller can tell that
  // the first only needs a build.
  EXPECT_TRUE(IsError(QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "kept", 0).error(),
                      kKnowledgeBaseNoCompletedIndex));
  EXPECT_TRUE(IsError(QueryKnowledgeGraph(kKBCtx, Dir(), "nosuch", "kept", 0).error(),
                      kKnowledgeBaseNotFound));
  EXPECT_TRUE(
      IsError(ClearKnowledgeBaseIndex(kKBCtx, Dir(), "nosuch").error(), kKnowledgeBaseNotFound));
}

TEST_F(KnowledgeStoreTest, GraphValidation) {
  const KnowledgeBase base = Create();
  // Each case plants one flaw and expects its exact message. These graphs are refused before
  // anything is stored, which is why they can all use the snapshot id "s", as does the valid graph
  // at the end.
  const struct {
    std::function<void(GraphBuilder&)> change;
    std::string want;
  } cases[] = {
      {[](auto& b) { b.g.Snapshot.ID = "  "; },
       "knowledge graph snapshot and base IDs are required"},
      {[](auto& b) { b.g.BaseConfigRevision = 0; },
       "knowledge graph base configuration revision is required"},
      {[](auto& b) {
         b.g.Files.push_back({"f", "other", "p", "", 0, "", "", ""});
       },
       "invalid knowledge graph file"},
      {[](auto& b) {
         b.Chunk("f", 0, "t");
         // Lines are counted from 1, so 0 is refused. The next case has an end before its start.
         b.g.Chunks.back().StartLine = 0;
       },
       "invalid knowledge graph chunk"},
      {[](auto& b) {
         b.Chunk("f", 0, "t");
         b.g.Chunks.back().StartLine = 5;
         b.g.Chunks.back().EndLine = 4;
       },
       "invalid knowledge graph chunk"},
      {[](auto& b) {
         // Both the node id and the edge id are empty, so the evidence supports nothing.
         b.g.Evidence.push_back({"v", b.g.Snapshot.ID, "", "", "c", 1, 1, 1});
       },
       "invalid knowledge graph evidence"},
      {[](auto& b) { b.Alias("x", "missing"); },
       "knowledge graph entity alias references an unknown node"},
      {[](auto& b) {
         const std::string n = b.Node("N");
         b.Alias("x", n);
         // The second alias is the same text for the same node. A repeat is refused even when the
         // two do not contradict each other.
         b.Alias("x", n);
       },
       "duplicate knowledge graph entity alias"},
  };
  for (const auto& c : cases) {
    GraphBuilder b(base, "s");
    c.change(b);
    Result<KnowledgeSnapshot> st = StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  GraphBuilder b(base, "s");
  b.Chunk(b.File("a"), 0, "five");
  // A chunk of a single line, with equal start and end, is the shortest range allowed.
  b.g.Chunks.back().StartLine = 5;
  b.g.Chunks.back().EndLine = 5;
  EXPECT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g));
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_index_snapshots"), 1);
  Result<KnowledgeSnapshot> found = GetKnowledgeSnapshot(kKBCtx, Dir(), "s");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->KnowledgeBaseID, base.ID);
  EXPECT_TRUE(
      IsError(GetKnowledgeSnapshot(kKBCtx, Dir(), "nope").error(), kKnowledgeBaseNoCompletedIndex));
}

// Lowers the bound-variable limit of every connection opened while it is registered.
int LowVariableLimit(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 16);  // above one row, far below many
  return SQLITE_OK;
}

TEST_F(KnowledgeStoreTest, ManyRowsAndIdsStayWithinTheVariableLimit) {
  ASSERT_TRUE(dao::OpenRootDB(Dir()));  // the sessions database keeps its usual limit
  // SQLite runs an automatic extension for each connection opened after the registration, which is
  // why the sessions database is opened before it and the base is created after it. The cast gives
  // the function the type that the API declares; SQLite still calls it with the real three
  // arguments.
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(LowVariableLimit)), SQLITE_OK);
  struct Unregister {
    // The registration holds for the whole process, so a destructor undoes it even when an
    // assertion leaves the test early. Otherwise later tests would open connections with the low
    // limit.
    ~Unregister() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(LowVariableLimit)); }
  } unregister;
  const KnowledgeBase base = Create();
  GraphBuilder b(base, "big");
  const std::string f = b.File("big.md");
  std::vector<std::string> nodes;
  // Makes 300 each of chunks, nodes, evidence rows and aliases, plus a chain of 299 edges. Bound
  // in one statement, even the ids alone would need far more than 16 variables, so writes and
  // look-ups have to work in batches.
  for (int i = 0; i < 300; ++i) {
    const std::string c = b.Chunk(f, i, "shared term");
    nodes.push_back(b.Node("node" + std::to_string(i)));
    b.NodeEvidence(nodes.back(), c);
    b.Alias("alias" + std::to_string(i), nodes.back());
    if (i > 0) b.Edge(nodes[i - 1], nodes[i], "calls");
  }
  Result<KnowledgeSnapshot> stored = StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g);
  ASSERT_TRUE(stored) << stored.error().message();
  // The explicit limit of 300 lets every chunk match, so every node becomes a seed and the
  // look-ups that follow get 300 ids each.
  Result<KnowledgeGraphQuery> q = QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "shared", 300);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->Chunks.size(), 300u);
  EXPECT_EQ(q->Nodes.size(), 300u);  // seeds are never cut
  ASSERT_TRUE(q->Edges);
  // Of the 299 edges 96 are returned, and the cut sets the truncated flag.
  EXPECT_EQ(q->Edges->size(), 96u);
  EXPECT_TRUE(q->Truncated);
  EXPECT_GE(q->Evidence.size(), 300u);
}

TEST_F(KnowledgeStoreTest, TargetedGraphReads) {
  const KnowledgeBase base = Create();
  GraphBuilder b(base, "s");
  const std::string f = b.File("a");
  const std::string c1 = b.Chunk(f, 0, "中文 text");
  const std::string c2 = b.Chunk(f, 1, "more");
  const std::string n1 = b.Node("beta");
  const std::string n2 = b.Node("Alpha");
  b.NodeEvidence(n1, c1);
  b.NodeEvidence(n1, c2);
  b.NodeEvidence(n2, c2);
  const std::string e = b.Edge(n1, n2, "calls");
  b.EdgeEvidence(e, c1);
  b.Alias("one", n1);
  b.Alias("uno", n1);
  ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g));
  EXPECT_EQ(Count(base.ID,
                  "SELECT COUNT(*) FROM knowledge_chunk_fts WHERE knowledge_chunk_fts "
                  "MATCH '中文 AND text'"),
            1);
  EXPECT_EQ(Count(base.ID, "SELECT COUNT(*) FROM knowledge_chunks WHERE text = '中文 text'"), 1);
  ASSERT_TRUE(readKnowledgeBaseDatabase(kKBCtx, Dir(), base.ID, [&](db::Tx& tx) -> Status {
    const dao::KnowledgeBaseDAO d;
    auto nodes = QUARN_TRY(d.NodesForChunks(kKBCtx, tx, "s", {c1, c2}));
    // The node "beta" has evidence in both chunks but must not appear twice.
    EXPECT_EQ(nodes.size(), 2u);  // each node once, by kind then label without case
    // The expectation above does not stop the test, so the size is checked again before the
    // element is read.
    if (nodes.size() == 2) {
      EXPECT_EQ(nodes[0].Label, "Alpha");
    }
    EXPECT_EQ(QUARN_TRY(d.EvidenceForNodesAndEdges(kKBCtx, tx, "s", {n1}, {})).size(), 2u);
    EXPECT_EQ(QUARN_TRY(d.EvidenceForNodesAndEdges(kKBCtx, tx, "s", {}, {e})).size(), 1u);
    EXPECT_TRUE(QUARN_TRY(d.EvidenceForNodesAndEdges(kKBCtx, tx, "s", {}, {})).empty());
    // One id comes back per matching alias. Two aliases of one node give its id twice and an
    // unknown alias gives nothing, so a caller that wants each node once has to remove repeats.
    EXPECT_EQ(QUARN_TRY(d.AliasNodeIDs(kKBCtx, tx, "s", {"one", "uno", "none"})),
              (std::vector<std::string>{n1, n1}));
    // Here repeats and unknown ids are absorbed: three ids, one of them unknown and one given
    // twice, return a single row.
    EXPECT_EQ(QUARN_TRY(d.NodesByIDs(kKBCtx, tx, "s", {n2, "unknown", n2})).size(), 1u);
    // The node is only the target of the edge, so edges are found from either end.
    EXPECT_EQ(QUARN_TRY(d.EdgesForNodes(kKBCtx, tx, "s", {n2})).size(), 1u);
    return Ok();
  }));
  ASSERT_TRUE(queryKnowledgeBaseDatabase(Dir(), base.ID, [&](db::Database& db) -> Status {
    const dao::KnowledgeBaseDAO d(db);
    auto chunks = QUARN_TRY(d.ListChunksForSnapshot(kKBCtx, "s"));
    EXPECT_EQ(chunks.size(), 2u);
    // This listing does not fill in the path of the file. Chunks returned by a graph query do
    // carry it, as ProjectionLimits checks.
    for (const auto& c : chunks) EXPECT_TRUE(c.RelativePath.empty());
    EXPECT_EQ(QUARN_TRY(d.CountChunksPerFile(kKBCtx, "s")).at(f), 2);
    EXPECT_TRUE(QUARN_TRY(d.CountChunksPerFile(kKBCtx, "none")).empty());
    return Ok();
  }));
}

// A connection on which kb_deny_selects() makes every later SELECT fail to prepare.
bool deny_selects = false;
// SQLite calls this while it prepares a statement. Denying the action makes the preparation fail
// with a "not authorized" error, which the test looks for.
int DenySelects(void*, int action, const char*, const char*, const char*, const char*) {
  return deny_selects && action == SQLITE_SELECT ? SQLITE_DENY : SQLITE_OK;
}
// Prepares each new connection with the authorizer and the function that switches it on. Nothing
// is denied until that function runs, so creating the schema and the base works as usual.
int SelectDenyingConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, DenySelects, nullptr);
  return sqlite3_create_function(
      db, "kb_deny_selects", 0, SQLITE_UTF8, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        deny_selects = true;
        // Setting it again expires the connection's cached statements, so that they are
        // prepared, and authorized, anew.
        sqlite3_set_authorizer(sqlite3_context_db_handle(ctx), DenySelects, nullptr);
        sqlite3_result_null(ctx);
      },
      nullptr, nullptr);
}

TEST_F(KnowledgeStoreTest, ClearReportsAReadErrorAsItself) {
  ASSERT_TRUE(dao::OpenRootDB(Dir()));
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(SelectDenyingConnection)),
            SQLITE_OK);
  struct Unregister {
    // Both the registration and the flag outlive the test's locals, so both are reset here, also
    // when an assertion ends the test early.
    ~Unregister() {
      sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(SelectDenyingConnection));
      deny_selects = false;
    }
  } unregister;
  const KnowledgeBase base = Create();
  // The clearing update changes no row, and the read that explains why then fails.
  Exec(base.ID,
       "CREATE TRIGGER kb_fault BEFORE UPDATE ON knowledge_bases BEGIN SELECT kb_deny_selects(); "
       "SELECT RAISE(IGNORE); END");
  // The trigger's first SELECT switches the denial on, then RAISE(IGNORE) skips the update without
  // an error. The clearing sees zero changed rows and has to read the base again to find out why,
  // and that read is refused.
  Status cleared = ClearKnowledgeBaseIndex(kKBCtx, Dir(), base.ID);
  ASSERT_FALSE(cleared);
  // Zero changed rows could also mean that the revision moved on. When the read that should decide
  // this fails, its own error has to come through and not that guess.
  EXPECT_FALSE(IsError(cleared.error(), kKnowledgeBaseConfigChanged)) << cleared.error().message();
  EXPECT_NE(cleared.error().message().find("not authorized"), std::string::npos)
      << cleared.error().message();
}

// --- Projection and query -------------------------------------------------------------------

TEST_F(KnowledgeStoreTest, ProjectionLimits) {
  const KnowledgeBase base = Create();
  GraphBuilder b(base, "p");
  const std::string f = b.File("hub.md");
  const std::string hub_chunk = b.Chunk(f, 0, "hub of everything");
  const std::string hub = b.Node("Hub");
  b.NodeEvidence(hub, hub_chunk);
  // One seed with 100 edges goes beyond both limits checked below, 96 edges and 64 nodes.
  for (int i = 0; i < 100; ++i) b.Edge(hub, b.Node("leaf" + std::to_string(i)), "contains");
  // Seventy seeds of another chunk, one with an edge to an outsider.
  const std::string many_chunk = b.Chunk(f, 1, "crowd");
  std::vector<std::string> crowd;
  // Seventy seeds are more than the 64 nodes a result is otherwise cut to, which shows that the
  // limit holds back neighbours and not seeds.
  for (int i = 0; i < 70; ++i) {
    crowd.push_back(b.Node("crowd" + std::to_string(i)));
    b.NodeEvidence(crowd.back(), many_chunk);
  }
  const std::string lonely_chunk = b.Chunk(f, 2, "lonely");
  const std::string lonely = b.Node("Lonely");
  b.NodeEvidence(lonely, lonely_chunk);
  // Alias-only seed: matches no chunk text.
  const std::string redis = b.Node("Redis");
  b.Alias("redis", redis);
  b.Edge(redis, b.Node("Cache"), "configured_by");
  // Nine matching chunks are one more than the default limit of eight.
  for (int i = 0; i < 9; ++i) b.Chunk(f, 10 + i, "many many");
  ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g));

  Result<KnowledgeGraphQuery> q = QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "hub", 0);
  ASSERT_TRUE(q) << q.error().message();
  // The edges are cut from 100 to 96 and the nodes to 64, the hub and 63 leaves. Each leaf has one
  // edge, so at least 33 of the returned edges lead to a node that is not in the list, and readers
  // of a result must allow for that.
  EXPECT_EQ(q->Edges->size(), 96u);
  EXPECT_EQ(q->Nodes.size(), 64u);
  EXPECT_TRUE(q->Truncated);
  ASSERT_FALSE(q->Uncertainties.empty());
  EXPECT_EQ(q->Uncertainties.front().Kind, "truncated");

  q = QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "crowd", 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Nodes.size(), 70u);
  // All 70 seeds are there and none of them has an edge, so nothing was left out and the flag
  // stays off. The edge list has no value at all, which is not the same as an empty one.
  EXPECT_FALSE(q->Truncated);
  EXPECT_FALSE(q->Edges);

  q = QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "Redis", 0);
  ASSERT_TRUE(q);
  // No chunk contains the word, so the alias alone makes "Redis" a seed. "Cache" follows it as the
  // neighbour reached through the edge.
  EXPECT_TRUE(q->Chunks.empty());
  ASSERT_EQ(q->Nodes.size(), 2u);
  EXPECT_EQ(q->Nodes[0].Label, "Redis");
  EXPECT_EQ(q->Nodes[1].Label, "Cache");

  // A limit of 0 means the default of 8, while 3 is taken as it is.
  EXPECT_EQ(QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "many", 0)->Chunks.size(), 8u);
  EXPECT_EQ(QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "many", 3)->Chunks.size(), 3u);
  // A query made only of punctuation yields no terms. It still succeeds and names the served
  // snapshot, with nothing found.
  q = QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "-- ... !!", 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Snapshot.ID, "p");
  EXPECT_TRUE(q->Chunks.empty() && q->Nodes.empty());
  EXPECT_EQ(QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "hub", 0)->Chunks.at(0).RelativePath,
            "hub.md");

  // Seventy seeds and an edge to a node outside them: the flag, and nothing added.
  GraphBuilder b2(*GetKnowledgeBase(kKBCtx, Dir(), base.ID), "p2");
  const std::string c2 = b2.Chunk(b2.File("x"), 0, "crowd");
  std::string first;
  for (int i = 0; i < 70; ++i) {
    const std::string n = b2.Node("c" + std::to_string(i));
    // Remembers one seed, which then gets the edge to the node outside.
    if (first.empty()) first = n;
    b2.NodeEvidence(n, c2);
  }
  b2.Edge(first, b2.Node("outsider"), "calls");
  ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b2.g));
  q = QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "crowd", 0);
  ASSERT_TRUE(q);
  // The seeds alone are past 64, so "outsider" is not added. Its edge is still returned, and the
  // flag tells that a neighbour is absent.
  EXPECT_EQ(q->Nodes.size(), 70u);
  EXPECT_EQ(q->Edges->size(), 1u);
  EXPECT_TRUE(q->Truncated);

  // Only a snapshot whose status is exactly "completed" is served.
  Exec(base.ID, "UPDATE knowledge_index_snapshots SET status = 'Completed'");
  EXPECT_TRUE(IsError(QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "crowd", 0).error(),
                      kKnowledgeBaseNoCompletedIndex));
}

TEST_F(KnowledgeStoreTest, EmptyQueryResultJSON) {
  const KnowledgeBase base = Create();
  GraphBuilder b(base, "s");
  b.Chunk(b.File("a"), 0, "text");
  ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g));
  Result<KnowledgeGraphQuery> q = QueryKnowledgeGraph(kKBCtx, Dir(), base.ID, "nothing", 0);
  ASSERT_TRUE(q);
  // Readers of the JSON meet three forms of "nothing": chunks and nodes are empty arrays, edges
  // without a value are null, and evidence and uncertainties are left out altogether.
  const ordered_json j = *q;
  EXPECT_EQ(j["chunks"], ordered_json::array());
  EXPECT_EQ(j["nodes"], ordered_json::array());
  EXPECT_TRUE(j["edges"].is_null());
  EXPECT_FALSE(j.contains("evidence"));
  EXPECT_FALSE(j.contains("uncertainties"));
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["knowledgeBase"]["id"], base.ID);
  EXPECT_EQ(j["snapshot"]["status"], "completed");
}

TEST(KnowledgeRanking, OrdersNodesAndEdgesAndNotesUncertainty) {
  // Calls the ranking directly on a result made by hand, without any database, so order and notes
  // depend only on the values below.
  KnowledgeGraphQuery r;
  r.Nodes = {{"auth", "s", "k", "Auth", "auth", "", "fact", 1},
             {"cand0", "s", "k", "Ghost", "ghost", "", "candidate", 1},
             {"api", "s", "k", "API", "api", "", "fact", 1},
             {"cand1", "s", "k", "Maybe", "maybe", "", "candidate", 1},
             {"cache", "s", "k", "  Cache   Layer ", "cache layer", "", "fact", 1}};
  r.Edges = std::vector<KnowledgeEdge>{{"e-calls", "s", "a", "b", "calls", 0.5},
                                       {"e-unknown", "s", "a", "b", "wibble", 0.49},
                                       {"e-imp2", "s", "a", "b", "imports", 0},
                                       {"e-defines", "s", "a", "b", "defines", 1},
                                       {"e-imp1", "s", "a", "b", "imports", 1}};
  auto ev = [&](const std::string& node, const std::string& edge) {
    r.Evidence.push_back({"v", "s", node, edge, "c", 1, 1, 1});
  };
  // Gives "auth" and "api" three pieces of evidence each, "cache" and "cand1" one each, and
  // "cand0" none.
  ev("cache", "");
  for (int i = 0; i < 3; ++i) ev("auth", "");
  for (int i = 0; i < 3; ++i) ev("api", "");
  ev("cand1", "");
  // The five pieces for "e-calls" test whether evidence can outweigh the type of relation. It
  // cannot: the edge still ends up behind both imports, which have none.
  for (int i = 0; i < 5; ++i) ev("", "e-calls");
  rankKnowledgeQueryResult(r, "cache");
  std::vector<std::string> ids;
  for (const auto& n : r.Nodes) ids.push_back(n.ID);
  // "cache" comes first despite its single piece of evidence, because its label matches the query.
  // "api" and "auth" tie on evidence and follow in label order. The candidate with evidence comes
  // after the facts, and the one without is removed.
  EXPECT_EQ(ids, (std::vector<std::string>{"cache", "api", "auth", "cand1"}));
  ids.clear();
  for (const auto& e : *r.Edges) ids.push_back(e.ID);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"e-defines", "e-imp1", "e-imp2", "e-calls", "e-unknown"}));
  ASSERT_EQ(r.Uncertainties.size(), 3u);
  EXPECT_EQ(r.Uncertainties[0].Description, "1 candidate node(s) without evidence were excluded");
  EXPECT_EQ(r.Uncertainties[1].Description,
            "1 model-asserted candidate node(s) with evidence were included");
  // Only the edge at 0.49 is noted. The one at exactly 0.5 is not, and neither is the one at 0.
  EXPECT_EQ(r.Uncertainties[2].Kind, "low_confidence_edge");
  EXPECT_EQ(r.Uncertainties[2].EdgeID, "e-unknown");

  // Terms are lower-cased, and a hyphen inside a word does not split it.
  EXPECT_EQ(knowledgeQueryTerms("Parse-Config 2024"),
            (std::vector<std::string>{"parse-config", "2024"}));
  EXPECT_EQ(knowledgeQueryTerms("知识库 cache"), std::vector<std::string>{"cache"});

  // The truncated flag alone yields a note, even with no nodes and an empty query, and ranking
  // does not turn an absent edge list into an empty one.
  KnowledgeGraphQuery truncated;
  truncated.Truncated = true;
  rankKnowledgeQueryResult(truncated, "");
  ASSERT_EQ(truncated.Uncertainties.size(), 1u);
  EXPECT_EQ(truncated.Uncertainties[0].Kind, "truncated");
  EXPECT_FALSE(truncated.Edges);
}

// --- Reuse, diff and sources ----------------------------------------------------------------

TEST_F(KnowledgeStoreTest, ReuseWholeSnapshotAndFileGraphs) {
  const KnowledgeBase base = Create();
  // The base has no index yet. An empty manifest must not count as a match for that, or a first
  // build would be skipped.
  EXPECT_FALSE(ReuseKnowledgeSnapshotIfFilesMatch(kKBCtx, Dir(), base.ID, 1, {})->reused);
  // An unknown base is no error here. The plan comes back empty with revision 0, which no stored
  // base has, since they start at 1.
  Result<KnowledgeGraphReusePlan> empty_plan =
      PrepareKnowledgeGraphReusePlan(kKBCtx, Dir(), "nosuchbase", {});
  ASSERT_TRUE(empty_plan);
  EXPECT_EQ(empty_plan->BaseConfigRevision, 0);
  EXPECT_TRUE(empty_plan->FileGraphs.empty());

  GraphBuilder b(base, "old");
  const std::string fx = b.File("a/x", "hx");
  const std::string fy = b.File("b/y", "hy");
  const std::string fz = b.File("c/z", "hz");
  const std::string cx = b.Chunk(fx, 0, "x");
  const std::string cy = b.Chunk(fy, 0, "y");
  b.Chunk(fz, 0, "z");
  // "Shared" gets evidence from two files and "OnlyX" and "OnlyY" from one each. That decides
  // which file's graph may carry a node when only some files are reused.
  const std::string shared = b.Node("Shared");
  b.NodeEvidence(shared, cy);
  b.NodeEvidence(shared, cx);
  const std::string nx = b.Node("OnlyX", "candidate", 0.3);
  b.NodeEvidence(nx, cx);
  const std::string ny = b.Node("OnlyY");
  b.NodeEvidence(ny, cy);
  const std::string inner = b.Edge(shared, nx, "calls");
  b.EdgeEvidence(inner, cx);
  const std::string across = b.Edge(nx, ny, "calls");
  b.EdgeEvidence(across, cx);
  // One evidence row names both a node and an edge, which the helpers never do. It has to be
  // sorted out when the graph is appended below.
  b.g.Evidence.push_back({"both", "old", nx, inner, cx, 3, 4, 0.7});
  ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g));

  std::vector<KnowledgeFile> manifest;
  for (const auto& f : b.g.Files)
    manifest.push_back({"", "", f.RelativePath, f.ContentSHA256, f.ByteSize, f.MediaType,
                        "other title", f.Status});
  // Neither the order of the manifest nor its titles count for a match, so both are made to differ
  // here. Path, hash, size, media type and status stay the same.
  std::reverse(manifest.begin(), manifest.end());
  EXPECT_TRUE(ReuseKnowledgeSnapshotIfFilesMatch(kKBCtx, Dir(), base.ID, 1, manifest)->reused);
  // The files match, but revision 0 is not that of the base, so the snapshot must not be reused.
  EXPECT_FALSE(ReuseKnowledgeSnapshotIfFilesMatch(kKBCtx, Dir(), base.ID, 0, manifest)->reused);
  EXPECT_FALSE(ReuseKnowledgeSnapshotIfFilesMatch(kKBCtx, Dir(), "gone", 1, manifest)->reused);
  auto repeated = manifest;
  // After the reversal this replaces "c/z" by a second "b/y". The list still has three entries,
  // each matching a stored file, so a check of the number and of each entry alone would wrongly
  // accept it.
  repeated[0] = repeated[1];
  EXPECT_FALSE(ReuseKnowledgeSnapshotIfFilesMatch(kKBCtx, Dir(), base.ID, 1, repeated)->reused);
  manifest[0].MediaType = "text/other";  // c/z changed
  EXPECT_FALSE(ReuseKnowledgeSnapshotIfFilesMatch(kKBCtx, Dir(), base.ID, 1, manifest)->reused);

  Result<KnowledgeGraphReusePlan> plan =
      PrepareKnowledgeGraphReusePlan(kKBCtx, Dir(), base.ID, manifest);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->BaseConfigRevision, 1);
  EXPECT_EQ(plan->PreviousSnapshotID, "old");
  // The changed "c/z" is left out of the plan and has to be built again.
  ASSERT_EQ(plan->FileGraphs.size(), 2u);
  const KnowledgeFileGraph& gx = plan->FileGraphs.at("a/x");
  const KnowledgeFileGraph& gy = plan->FileGraphs.at("b/y");
  std::set<std::string> x_nodes, y_nodes;
  for (const auto& n : gx.Nodes) x_nodes.insert(n.ID);
  for (const auto& n : gy.Nodes) y_nodes.insert(n.ID);
  // "Shared" has evidence in both files but goes to "a/x" alone. In the graph of "b/y" only its
  // own node is left, and the evidence that "b/y" had for "Shared" is dropped with it, as checked
  // below.
  EXPECT_EQ(x_nodes, (std::set<std::string>{shared, nx}));
  EXPECT_EQ(y_nodes, (std::set<std::string>{ny}));
  ASSERT_EQ(gx.Edges.size(), 1u);
  EXPECT_EQ(gx.Edges[0].ID, inner);  // the edge across files is not reused
  for (const auto& n : gx.Nodes) {
    if (n.ID == nx) {
      EXPECT_EQ(n.Status, "candidate");
      EXPECT_EQ(n.Confidence, 0.3);
    }
  }
  for (const auto& e : gy.Evidence) EXPECT_NE(e.NodeID, shared);

  KnowledgeGraphSnapshot next;
  next.Snapshot.ID = "new";
  // Appending the same file graph twice has to give two independent copies, which only works if
  // every row gets a new id. A graph whose file has no id and a null target are both ignored, so
  // two files remain.
  AppendKnowledgeFileGraph(&next, gx);
  AppendKnowledgeFileGraph(&next, gx);
  KnowledgeFileGraph no_id = gx;
  no_id.File.ID.clear();
  AppendKnowledgeFileGraph(&next, no_id);
  AppendKnowledgeFileGraph(nullptr, gx);
  ASSERT_EQ(next.Files.size(), 2u);
  EXPECT_NE(next.Files[0].ID, next.Files[1].ID);
  // Two copies of two nodes and one edge each.
  EXPECT_EQ(next.Nodes.size(), 4u);
  EXPECT_EQ(next.Edges.size(), 2u);
  std::set<std::string> chunk_ids;
  for (const auto& c : next.Chunks) chunk_ids.insert(c.ID);
  EXPECT_EQ(chunk_ids.size(), 2u);
  for (const auto& e : next.Evidence) {
    EXPECT_EQ(e.SnapshotID, "new");
    EXPECT_TRUE(chunk_ids.contains(e.ChunkID));
    // The row that named both a node and an edge must not keep both after appending.
    EXPECT_TRUE(e.NodeID.empty() || e.EdgeID.empty());
  }
  std::set<std::string> node_ids;
  for (const auto& n : next.Nodes) node_ids.insert(n.ID);
  for (const auto& e : next.Edges) {
    // The ends of an edge have to be translated together with the node ids. An end that kept its
    // old id would point at a node the new snapshot does not have.
    EXPECT_TRUE(node_ids.contains(e.FromNodeID) && node_ids.contains(e.ToNodeID));
  }
}

TEST_F(KnowledgeStoreTest, ManifestDiffSourcesAndDiscovery) {
  const KnowledgeBase base = Create();
  std::vector<KnowledgeFile> manifest;
  for (int i = 0; i < 250; ++i) {
    manifest.push_back({"", "", "new" + std::to_string(i), "h", 1, "", "", "indexed"});
  }
  // An entry without a path is skipped, so the count below is 250 and not 251.
  manifest.push_back({"", "", "", "h", 1, "", "", "indexed"});
  Result<KnowledgeDiffSummary> diff = DiffKnowledgeManifest(kKBCtx, Dir(), base.ID, manifest);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->Added, 250);
  // The list of paths stops at 200 while the count goes on. The kept paths are the first ones in
  // manifest order, "new0" to "new199".
  ASSERT_EQ(diff->AddedPaths.size(), 200u);
  EXPECT_EQ(diff->AddedPaths.back(), "new199");
  EXPECT_EQ(diff->Removed + diff->Unchanged, 0);
  // A base without an index has no sources, which is an empty list. Only an unknown base is an
  // error.
  EXPECT_TRUE(ListKnowledgeSources(kKBCtx, Dir(), base.ID)->empty());
  EXPECT_TRUE(
      IsError(ListKnowledgeSources(kKBCtx, Dir(), "nosuch").error(), kKnowledgeBaseNotFound));
  EXPECT_TRUE(
      IsError(DiffKnowledgeManifest(kKBCtx, Dir(), "nosuch", {}).error(), kKnowledgeBaseNotFound));

  GraphBuilder b(base, "s");
  const std::string a = b.File("a", "ha");
  b.File("b", "hb");
  b.File("c", "hc");
  b.Chunk(a, 0, "one");
  b.Chunk(a, 1, "two");
  ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), b.g));
  // One entry for each outcome: "a" differs only by title and is unchanged, "b" has another status
  // and is modified, "d" is added, and the absent "c" is removed.
  std::vector<KnowledgeFile> next = {
      {"", "", "a", "ha", 10, "text/plain", "new title", "indexed"},
      {"", "", "b", "hb", 10, "text/plain", "", "skipped"},
      {"", "", "d", "hd", 10, "text/plain", "", "indexed"},
  };
  diff = DiffKnowledgeManifest(kKBCtx, Dir(), base.ID, next);
  ASSERT_TRUE(diff);
  EXPECT_EQ(std::tie(diff->Added, diff->Modified, diff->Removed, diff->Unchanged),
            std::make_tuple(1, 1, 1, 1));
  EXPECT_EQ(diff->RemovedPaths, std::vector<std::string>{"c"});
  Result<std::vector<KnowledgeSource>> sources = ListKnowledgeSources(kKBCtx, Dir(), base.ID);
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 3u);
  // The sources come in path order. A file without chunks is still listed, with a count of 0.
  EXPECT_EQ((*sources)[0].ChunkCount, 2);
  EXPECT_EQ((*sources)[1].ChunkCount, 0);

  KnowledgeDiscoverySummary discovery;
  EXPECT_FALSE(ordered_json(discovery).contains("ignoredEntries"));
  // The count goes on to 600 while the entries stop at 500, the last one kept being "p499".
  for (int i = 0; i < 600; ++i) discovery.RecordIgnored("p" + std::to_string(i), "ignored");
  EXPECT_EQ(discovery.Ignored, 600);
  ASSERT_EQ(discovery.IgnoredEntries.size(), 500u);
  EXPECT_EQ(discovery.IgnoredEntries.back().Path, "p499");

  // Summaries survive the snapshot row as JSON.
  GraphBuilder with_summary(base, "s2");
  with_summary.g.DiffSummary = *diff;
  with_summary.g.DiscoverySummary = discovery;
  ASSERT_TRUE(StoreKnowledgeGraphSnapshot(kKBCtx, Dir(), with_summary.g));
  Result<KnowledgeSnapshot> got = GetKnowledgeSnapshot(kKBCtx, Dir(), "s2");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->DiffSummary && got->DiscoverySummary);
  EXPECT_EQ(got->DiffSummary->RemovedPaths, std::vector<std::string>{"c"});
  EXPECT_EQ(got->DiscoverySummary->IgnoredEntries.size(), 500u);
}

// --- Legacy migration -----------------------------------------------------------------------

constexpr std::string_view kLegacyTables = R"sql(
CREATE TABLE knowledge_bases (id TEXT PRIMARY KEY, name TEXT NOT NULL, root_dir TEXT NOT NULL,
  preprocess_profile TEXT NOT NULL, provider TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'yolo', thinking_level TEXT NOT NULL DEFAULT '',
  schedule TEXT NOT NULL DEFAULT 'manual', enabled INTEGER NOT NULL DEFAULT 1,
  active_snapshot_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE knowledge_index_snapshots (id TEXT PRIMARY KEY, knowledge_base_id TEXT NOT NULL,
  run_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, schema_version INTEGER NOT NULL,
  file_count INTEGER NOT NULL DEFAULT 0, chunk_count INTEGER NOT NULL DEFAULT 0,
  node_count INTEGER NOT NULL DEFAULT 0, edge_count INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL, finished_at TEXT NOT NULL DEFAULT '', error_summary TEXT NOT NULL DEFAULT '',
  diff_summary TEXT NOT NULL DEFAULT '', discovery_summary TEXT NOT NULL DEFAULT '');
CREATE TABLE knowledge_files (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, relative_path TEXT NOT NULL,
  content_sha256 TEXT NOT NULL, byte_size INTEGER NOT NULL, media_type TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'indexed');
CREATE TABLE knowledge_chunks (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, file_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL, text TEXT NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL,
  content_sha256 TEXT NOT NULL);
CREATE VIRTUAL TABLE knowledge_chunk_fts USING fts5(chunk_id UNINDEXED, snapshot_id UNINDEXED, text);
CREATE TABLE knowledge_nodes (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, kind TEXT NOT NULL,
  label TEXT NOT NULL, normalized_label TEXT NOT NULL, summary TEXT NOT NULL DEFAULT '',
  attributes TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'fact', confidence REAL NOT NULL DEFAULT 1);
CREATE TABLE knowledge_edges (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, from_node_id TEXT NOT NULL,
  to_node_id TEXT NOT NULL, relation_type TEXT NOT NULL, confidence REAL NOT NULL DEFAULT 1);
CREATE TABLE knowledge_evidence (id TEXT PRIMARY KEY, snapshot_id TEXT NOT NULL, node_id TEXT NOT NULL DEFAULT '',
  edge_id TEXT NOT NULL DEFAULT '', chunk_id TEXT NOT NULL, start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL, confidence REAL NOT NULL DEFAULT 1);
INSERT INTO knowledge_bases VALUES ('legacy1', 'Legacy', '/', 'notes', '', '', 'yolo', '', 'manual', 1,
  'snap', '2024-01-01T00:00:00Z', '2024-01-02 03:04:05');
INSERT INTO knowledge_index_snapshots (id, knowledge_base_id, status, schema_version, started_at)
  VALUES ('snap', 'legacy1', 'completed', 2, '2024-01-01T00:00:00Z'),
         ('older', 'legacy1', 'completed', 2, '2023-01-01T00:00:00Z');
INSERT INTO knowledge_files VALUES ('f1', 'snap', 'notes.md', 'h', 3, '', '', 'indexed'),
  ('f0', 'older', 'notes.md', 'h', 3, '', '', 'indexed');
INSERT INTO knowledge_chunks VALUES ('c1', 'snap', 'f1', 0, 'legacy words', 1, 1, 'x'),
  ('c0', 'older', 'f0', 0, 'older words', 1, 1, 'x');
INSERT INTO knowledge_nodes (id, snapshot_id, kind, label, normalized_label) VALUES ('n1', 'snap', 'k', 'Words', 'words');
INSERT INTO knowledge_evidence VALUES ('v1', 'snap', 'n1', '', 'c1', 1, 1, 1);
)sql";

// Starts each test with the older layout, where the tables of all bases sit in the root database.
// They hold one base with two completed snapshots, of which "snap" is the active one and "older"
// is not.
class KnowledgeLegacyTest : public KnowledgeStoreTest {
 protected:
  void SetUp() override {
    Result<db::Database> root = dao::OpenRootDB(Dir());
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->ExecScript(kLegacyTables));
  }
  // Counts the bases left in the root database, not in a base's own file. Zero means the move has
  // removed its source row.
  std::int64_t LegacyRows() {
    return *(*dao::OpenRootDB(Dir())).QueryInt("SELECT COUNT(*) FROM knowledge_bases");
  }
};

TEST_F(KnowledgeLegacyTest, MovesToItsOwnFileOnce) {
  // The listing itself starts the move; there is no separate call for it.
  Result<std::vector<KnowledgeBase>> list = ListKnowledgeBases(kKBCtx, Dir());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const KnowledgeBase& b = list->front();
  EXPECT_EQ(b.ID, "legacy1");
  // The old table has no columns for the revision or the ignore globs, so the moved base starts at
  // revision 1 with no globs.
  EXPECT_EQ(b.ConfigRevision, 1);
  EXPECT_TRUE(b.Spec.IgnoreGlobs.empty());
  // The old row holds the time with a space and no zone, "2024-01-02 03:04:05". It is read as UTC.
  EXPECT_EQ(b.UpdatedAt, *ParseRFC3339("2024-01-02T03:04:05Z"));
  EXPECT_TRUE(fs::exists(FileOf("legacy1")));
  EXPECT_EQ(LegacyRows(), 0);
  // Only the active snapshot is moved, so one of the two remains.
  EXPECT_EQ(Count("legacy1", "SELECT COUNT(*) FROM knowledge_index_snapshots"), 1);
  EXPECT_EQ(Count("legacy1",
                  "SELECT COUNT(*) FROM knowledge_chunk_fts f JOIN knowledge_chunks c ON "
                  "c.fts_rowid = f.rowid WHERE c.snapshot_id = 'snap'"),
            1);
  // Times and texts are kept byte for byte.
  EXPECT_EQ(Count("legacy1",
                  "SELECT COUNT(*) FROM knowledge_bases WHERE updated_at = "
                  "'2024-01-02 03:04:05'"),
            1);
  // The term is found in the text of the moved chunk, and its evidence leads to the node "Words".
  // This shows that the links between the rows survived the move along with the search index.
  Result<KnowledgeGraphQuery> q = QueryKnowledgeGraph(kKBCtx, Dir(), "legacy1", "legacy", 0);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->Nodes.size(), 1u);

  // A second listing copies nothing: a change in the file stays.
  Exec("legacy1", "UPDATE knowledge_bases SET name = 'Renamed'");
  EXPECT_EQ(ListKnowledgeBases(kKBCtx, Dir())->front().Spec.Name, "Renamed");
}

TEST_F(KnowledgeLegacyTest, NewerDedicatedCopyIsNotOverwritten) {
  // Another process moved the base before and has stored a new index since.
  ASSERT_TRUE(writeKnowledgeBaseDatabase(kKBCtx, Dir(), "legacy1", true, [&](db::Tx& tx) -> Status {
    // This row differs from the old one in its name, its active snapshot and its later update
    // time, so the read below tells which of the two was kept.
    dao::KnowledgeBaseRecord row;
    row.ID = "legacy1";
    row.Name = "Moved";
    row.RootDir = "/";
    row.PreprocessProfile = "notes";
    row.ActiveSnapshotID = "fresh";
    row.ConfigRevision = 1;
    row.CreatedAt = "2024-01-01T00:00:00Z";
    row.UpdatedAt = "2025-01-01T00:00:00Z";
    return dao::KnowledgeBaseDAO().InsertBase(kKBCtx, tx, row);
  }));
  Result<KnowledgeBase> got = GetKnowledgeBase(kKBCtx, Dir(), "legacy1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Spec.Name, "Moved");
  EXPECT_EQ(got->ActiveSnapshotID, "fresh");
  // The old row is removed even though nothing was copied from it, otherwise each later read would
  // face the same choice again.
  EXPECT_EQ(LegacyRows(), 0);
}

TEST_F(KnowledgeLegacyTest, TwoProcessesMigrateOnce) {
  // The setup opened the root database here. The handles are closed so that the children meet the
  // old tables without this process holding them open.
  ASSERT_TRUE(dao::CloseDatabases());
  std::vector<std::unique_ptr<testsupport::SelfChild>> children;
  for (int i = 0; i < 2; ++i) {
    auto child = testsupport::SelfChild::Start("kb-migrate", {Dir()});
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(*child));
  }
  // Both children are started before either is released, and the waiting is done in a loop of its
  // own. Releasing and waiting in one loop would run them one after the other, and they would
  // never compete.
  for (auto& c : children) c->CloseStdin();
  for (auto& c : children) {
    Result<int> code = c->Wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << c->Output();
  }
  EXPECT_EQ(LegacyRows(), 0);
  // One base and one search entry show that the second process did not add the rows again.
  EXPECT_EQ(Count("legacy1", "SELECT COUNT(*) FROM knowledge_bases"), 1);
  EXPECT_EQ(Count("legacy1", "SELECT COUNT(*) FROM knowledge_chunk_fts"), 1);
  // The lock file stays after the move. It lies in the same folder as the databases, so the
  // listing of ids below has to leave it out.
  EXPECT_TRUE(fs::exists(dir_.path() / "knowledge-bases" / ".migrate.lock"));
  Result<std::vector<std::string>> ids = listKnowledgeBaseDatabaseIDs(Dir());
  EXPECT_EQ(*ids, std::vector<std::string>{"legacy1"});
}

}  // namespace
}  // namespace quarn::session
