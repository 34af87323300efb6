/*
 * Runs the graph build on small in-memory snapshots, on files written to a temporary root, and on
 * a copy of real source folders. The in-memory tests check nodes, edges, evidence, key separation
 * and aliases directly. The tests on disk follow the whole cycle: build, store, scan again,
 * prepare a reuse plan, build from it and store once more. That order is needed, because a plan
 * can only offer file graphs that were stored before.
 */
#include <filesystem>
#include <set>

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"
#include "internal/agentruntime/knowledge/labels.hpp"
#include "internal/agentruntime/knowledge/relation_builders.hpp"
#include "internal/util/crypto.hpp"
#include "testsupport/fixture_paths.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

namespace fs = std::filesystem;

// The base fixture supplies root_, the tree to be indexed, and sessions_, the directory the store
// works in.
class KnowledgeGraphTest : public KnowledgeTest {};

// Counts rows that cite the id as node or as edge. Pass a real id: rows leave one of the two
// fields empty, so "" would match nearly everything.
int EvidenceCount(const store::KnowledgeGraphSnapshot& s, const std::string& node_or_edge) {
  int n = 0;
  for (const auto& e : s.Evidence) n += (e.NodeID == node_or_edge || e.EdgeID == node_or_edge);
  return n;
}

// Paths that differ only in case lower-case to one key: the files' nodes stay apart, the
// byte-wise first path keeping the plain key whichever file the walk met first. Entity nodes
// that meet on one key are one entity: the second merges into the first, its edges and
// evidence moving with it and an edge that became a repeat folding into the one that stays.
TEST_F(KnowledgeGraphTest, NodesOfOneKeyStayApartPerFileAndEntitiesMerge) {
  auto service = NewTestKnowledgeService(sessions_.path());
  // The same text in both files gives each one section and one symbol with equal labels, so only
  // the paths could tell them apart, and those differ just in case.
  const std::string upper = "# Upper\nstruct Upper {};\n";
  store::KnowledgeGraphSnapshot s =
      TestKnowledgeSnapshot(*service, {{"inc/a.h", upper}, {"inc/A.h", upper}});
  const std::string sid = s.Snapshot.ID;
  // The normalized label is fixed to "fmt" whatever label is passed, which makes m1 and m2 meet on
  // one key. Each module brings one evidence row of its own.
  auto module = [&](const std::string& id, const std::string& label) {
    s.Nodes.push_back({id, sid, "module", label, "fmt", label, "fact", 1.0});
    s.Evidence.push_back({"ev-" + id, sid, id, "", s.Chunks[0].ID, 1, 1, 1.0});
  };
  module("m1", "fmt");
  module("m2", "FMT");
  // The ids are copied as strings, since the call under test may remove or move nodes that a
  // pointer would refer to.
  const std::string lower_file = FindKnowledgeNode(s, "file", "inc/a.h")->ID;
  const std::string upper_file = FindKnowledgeNode(s, "file", "inc/A.h")->ID;
  // Once m2 becomes m1, e2 says the same as e1 and must fold into it, while e3 starts at another
  // file and must survive with a new target.
  s.Edges.push_back({"e1", sid, lower_file, "m1", "imports", 1.0});
  s.Edges.push_back({"e2", sid, lower_file, "m2", "imports", 1.0});
  s.Edges.push_back({"e3", sid, upper_file, "m2", "imports", 1.0});
  s.Evidence.push_back({"ev-e2", sid, "", "e2", s.Chunks[0].ID, 2, 2, 1.0});

  separateKnowledgeNodeIdentities(&s);

  // Kind and normalized label together must be unique over all nodes; insert reports a repeat
  // through its second value.
  std::set<std::string> keys;
  for (const auto& n : s.Nodes) {
    EXPECT_TRUE(keys.insert(n.Kind + '/' + n.NormalizedLabel).second) << n.Label;
  }
  // One expected node, found by kind and label, with the key it must end up with.
  struct Want {
    const char* kind;
    const char* label;
    // A std::string, because a key can hold a NUL that would cut a C string short. "inc/a.h", NUL,
    // "inc/a.h" is 7 + 1 + 7 = 15 bytes. Byte-wise 'A' sorts before 'a', so inc/A.h keeps the
    // plain key.
    std::string normalized;
  } wants[] = {
      {"file", "inc/A.h", "inc/a.h"},
      {"file", "inc/a.h", std::string("inc/a.h\0inc/a.h", 15)},
      {"module", "fmt", "fmt"},
  };
  for (const auto& w : wants) {
    const auto* n = FindKnowledgeNode(s, w.kind, w.label);
    ASSERT_NE(n, nullptr) << w.label;
    EXPECT_EQ(n->NormalizedLabel, w.normalized) << w.label;
  }
  EXPECT_EQ(FindKnowledgeNode(s, "module", "FMT"), nullptr);
  int sections = 0, symbols = 0;
  for (const auto& n : s.Nodes) {
    sections += n.Kind == "section";
    symbols += n.Kind == "symbol";
  }
  // Section and symbol keys start with the lower-cased path, so those of the two files collide as
  // well; they must be kept apart, not merged like modules.
  EXPECT_EQ(sections, 2);
  EXPECT_EQ(symbols, 2);
  // Three import edges went in and two remain: e2 has folded into e1, and e3 now ends at the
  // module that stayed.
  EXPECT_EQ(KnowledgeEdgeTexts(s, "imports"),
            (std::vector<std::string>{"inc/a.h -> fmt", "inc/A.h -> fmt"}));
  EXPECT_EQ(EvidenceCount(s, "m1"), 2) << "both modules' evidence";
  // e1 started without evidence, so the one row counted is ev-e2, moved over.
  EXPECT_EQ(EvidenceCount(s, "e1"), 1) << "the folded edge's evidence";
}

TEST_F(KnowledgeGraphTest, OneFileGivesNodesEdgesAndEvidence) {
  auto service = NewTestKnowledgeService(sessions_.path());
  const auto s = TestKnowledgeSnapshot(
      *service, {{"cmd/Main.go", "package main\n\n# Setup\nx\nfunc main() {\n}\n# Setup\n"},
                 {"other.md", "# Setup\n"},
                 {"blank.md", "\n\n"}});
  ASSERT_EQ(s.Files.size(), 3u);
  // The first heading gives the title; blank.md has none and falls back to its name.
  EXPECT_EQ(s.Files[0].Title, "Setup");
  EXPECT_EQ(s.Files[2].Title, "blank.md");
  const auto* file = FindKnowledgeNode(s, "file", "cmd/Main.go");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->NormalizedLabel, "cmd/main.go");
  EXPECT_EQ(file->Summary, "Setup");

  // The heading repeated in one file: one node, one edge, two evidence rows each; the same
  // heading in another file is a node of its own.
  int sections = 0;
  for (const auto& n : s.Nodes) sections += n.Kind == "section";
  EXPECT_EQ(sections, 2);
  const auto* setup = FindKnowledgeNode(s, "section", "Setup");
  ASSERT_NE(setup, nullptr);
  // The length is given because of the NUL inside: 11 bytes of path, 1 separator and 5 of label
  // make 17.
  EXPECT_EQ(setup->NormalizedLabel, std::string("cmd/main.go\0setup", 17));
  EXPECT_EQ(EvidenceCount(s, setup->ID), 2);
  ASSERT_EQ(KnowledgeEdgeTexts(s, "contains"),
            (std::vector<std::string>{"cmd/Main.go -> Setup", "other.md -> Setup"}));
  // Two rows come from the heading repeated in cmd/Main.go and one from other.md.
  EXPECT_EQ(KnowledgeEdgeEvidence(s, "contains").size(), 3u);

  const auto* main_symbol = FindKnowledgeNode(s, "symbol", "main");
  ASSERT_NE(main_symbol, nullptr);
  const auto declares = KnowledgeEdgeEvidence(s, "declares");
  ASSERT_EQ(declares.size(), 1u);
  // A marker's evidence covers just its own line, not the chunk around it.
  EXPECT_EQ(declares[0]->StartLine, 5);
  EXPECT_EQ(declares[0]->EndLine, 5);
  EXPECT_DOUBLE_EQ(declares[0]->Confidence, 1.0);

  // A file without chunks keeps its record but gets no node.
  EXPECT_EQ(FindKnowledgeNode(s, "file", "blank.md"), nullptr);
}

TEST(KnowledgeAliases, FileNamesNotOwnedElsewhere) {
  testsupport::TempDir dir;
  auto service = NewTestKnowledgeService(dir.path());
  // a/readme.md and b/README.md both normalize to "readme.md", and x/top.md competes with the root
  // file top.md, whose label is its base name.
  auto s = TestKnowledgeSnapshot(*service, {{"a/readme.md", "a\n"},
                                            {"b/README.md", "b\n"},
                                            {"top.md", "t\n"},
                                            {"docs/Guide.md", "g\n"},
                                            {"x/top.md", "x\n"}});
  const auto aliases = buildKnowledgeEntityAliases(&s);
  std::vector<std::string> texts;
  for (const auto& a : aliases) texts.push_back(a.NormalizedAlias);
  // readme.md goes to the first file only; top.md is already a node's own label.
  EXPECT_EQ(texts, (std::vector<std::string>{"readme.md", "guide.md"}));
  // Aliases follow node order, so the first entry belongs to the file given first.
  EXPECT_EQ(aliases[0].NodeID, FindKnowledgeNode(s, "file", "a/readme.md")->ID);
  EXPECT_TRUE(buildKnowledgeEntityAliases(nullptr).empty());
}

// Builds and stores four files, changes one and builds again from a reuse plan, then compares ids
// to tell reused rows from new ones. A last build with an outdated plan must reuse nothing.
TEST_F(KnowledgeGraphTest, BuildStoresAndReusesUnchangedFiles) {
  root_.Write("pkg/util.go",
              "package pkg\n\nimport \"fmt\"\n\nfunc Helper() {\n\tfmt.Println()\n}\n");
  root_.Write("pkg/util_test.go", "package pkg\n\nimport \"testing\"\n\nfunc TestHelper() {}\n");
  root_.Write("cmd/app.go",
              "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println()\n}\n");
  root_.Write("README.md", "# App\nSee [util](pkg/util.go).\n**API key**: the token\n");
  // Neither this file nor the link below reaches the snapshot, which leaves the four files counted
  // after the build.
  root_.Write("node_modules/dep.js", "x\n");
  fs::create_symlink(root_ / "README.md", root_ / "link.md");
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "mixed");
  const Context ctx = Context::Background();

  // The blanks around the run id check that it is trimmed. There is no job to report to, and the
  // empty plan makes the build read each file.
  auto first = service->buildGraph(ctx, base.ID, " knowledge_index_1 ", nullptr, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->snapshot.Snapshot.RunID, "knowledge_index_1");
  EXPECT_EQ(first->snapshot.Snapshot.Status, "indexing");
  EXPECT_EQ(first->snapshot.Files.size(), 4u);
  EXPECT_EQ(KnowledgeEdgeTexts(first->snapshot, "tested_by"),
            std::vector<std::string>{"pkg/util.go -> pkg/util_test.go"});
  // The link stands under the heading, so the edge starts at the section App and not at
  // README.md's file node.
  EXPECT_EQ(KnowledgeEdgeTexts(first->snapshot, "references"),
            std::vector<std::string>{"App -> pkg/util.go"});
  EXPECT_EQ(KnowledgeEdgeTexts(first->snapshot, "defines"),
            std::vector<std::string>{"App -> API key"});
  // Has to happen before the plan is prepared, which draws its file graphs from the stored
  // snapshot.
  auto stored = store::StoreKnowledgeGraphSnapshot(ctx, sessions_.path().string(), first->snapshot);
  ASSERT_TRUE(stored) << stored.error().message();

  // Change one file; the others are taken from the stored graph under the ids they are stored
  // under, and shared modules of reused and new files stay one node each (the store's keys
  // are unique).
  root_.Write("cmd/app.go", "package main\n\nimport \"fmt\"\nimport \"os\"\n\nfunc main() {}\n");
  std::vector<store::KnowledgeFile> manifest;
  store::KnowledgeDiscoverySummary summary;
  auto fresh = store::GetKnowledgeBase(ctx, sessions_.path().string(), base.ID);
  ASSERT_TRUE(fresh);
  // Scanned after the write, so the manifest carries the new hash of cmd/app.go and the old ones
  // of the other files.
  auto scanned = service->scanFileManifest(ctx, nullptr, *fresh, &summary);
  ASSERT_TRUE(scanned);
  auto plan =
      store::PrepareKnowledgeGraphReusePlan(ctx, sessions_.path().string(), base.ID, *scanned);
  ASSERT_TRUE(plan) << plan.error().message();
  // Three of the four files are unchanged; cmd/app.go is missing from the plan and will be read.
  EXPECT_EQ(plan->FileGraphs.size(), 3u);

  auto job = std::make_shared<KnowledgeIndexJob>();
  auto second = service->buildGraph(ctx, base.ID, "knowledge_index_2", job.get(), *plan);
  ASSERT_TRUE(second) << second.error().message();
  const auto& s2 = second->snapshot;
  std::set<std::string> first_ids;
  for (const auto& n : first->snapshot.Nodes) first_ids.insert(n.ID);
  const auto* reused = FindKnowledgeNode(s2, "file", "pkg/util.go");
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->ID, FindKnowledgeNode(first->snapshot, "file", "pkg/util.go")->ID);
  const auto* changed = FindKnowledgeNode(s2, "file", "cmd/app.go");
  ASSERT_NE(changed, nullptr);
  EXPECT_FALSE(first_ids.contains(changed->ID));
  // Modules are made again by the import builder, whichever file brought them before.
  for (const auto& n : s2.Nodes) {
    if (n.Kind == "module") {
      EXPECT_FALSE(first_ids.contains(n.ID)) << n.Label;
    }
  }
  int fmt_modules = 0;
  for (const auto& n : s2.Nodes) fmt_modules += n.Kind == "module" && n.Label == "fmt";
  // The reused pkg/util.go and the newly read cmd/app.go both import fmt, and must share one node.
  EXPECT_EQ(fmt_modules, 1);
  EXPECT_EQ(KnowledgeEdgeTexts(s2, "tested_by").size(), 1u);
  EXPECT_EQ(KnowledgeEdgeTexts(s2, "imports").size(),
            4u);  // util fmt, util_test testing, app fmt+os
  // Three reused files and one read file: both ways report progress.
  EXPECT_EQ(job->Progress().FilesDone, 4);
  EXPECT_EQ(job->Progress().Phase, "indexing");
  // The store must accept reused ids next to new ones.
  auto stored2 = store::StoreKnowledgeGraphSnapshot(ctx, sessions_.path().string(), s2);
  ASSERT_TRUE(stored2) << stored2.error().message();
  auto query = service->Query(ctx, base.ID, "Helper", 8);
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_FALSE(query->Chunks.empty());
  auto sources = service->Sources(ctx, base.ID);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 4u);

  // A plan of another configuration revision reuses nothing.
  store::KnowledgeGraphReusePlan stale = *plan;
  // Any revision other than the base's own turns the plan off, even with matching file graphs in
  // it.
  stale.BaseConfigRevision = base.ConfigRevision + 1;
  auto third = service->buildGraph(ctx, base.ID, "knowledge_index_3", nullptr, stale);
  ASSERT_TRUE(third);
  for (const auto& f : third->snapshot.Files) {
    // A reused file would keep its stored id, so no id of the plan may turn up here.
    for (const auto& [path, graph] : plan->FileGraphs) EXPECT_NE(f.ID, graph.File.ID);
  }
  // The files are the same as in the second build, so reading them all again must give as many
  // chunks as reuse did.
  EXPECT_EQ(third->snapshot.Chunks.size(), s2.Chunks.size());
}

TEST_F(KnowledgeGraphTest, BuildFailuresLeaveNothing) {
  // The last argument sets the file limit to 1.
  auto service = NewTestKnowledgeService(sessions_.path(), {}, 1);
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  const Context ctx = Context::Background();
  // An empty tree is no error; it gives a snapshot without files or aliases.
  auto empty = service->buildGraph(ctx, base.ID, "r", nullptr, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->snapshot.Files.empty());
  EXPECT_TRUE(empty->snapshot.Aliases.empty());

  root_.Write("a.md", "a\n");
  // Empty, yet it counts towards the limit, because files are counted before they are read. With
  // a.md that makes two against a limit of one.
  root_.Write("b.md", "");
  auto over = service->buildGraph(ctx, base.ID, "r", nullptr, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "scan knowledge base: knowledge base exceeds 1 indexable files");

  // Fails while the base is looked up, before any walk, and the store's error kind must still be
  // recognizable.
  auto missing = service->buildGraph(ctx, "nope", "r", nullptr, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), store::kKnowledgeBaseNotFound));
}

TEST_F(KnowledgeGraphTest, RealSourceTreeIsScannedBuiltStoredAndQueried) {
  // Copies of two of this repository's folders: real code, real sizes. (The benchmark
  // indexes the whole internal/ folder; under the sanitizers the store's writes of it take
  // minutes.)
  const fs::path source = testsupport::AreaSourceDir().parent_path().parent_path();
  // Stops here with the path if the source folder was resolved wrongly, before anything is copied.
  ASSERT_TRUE(fs::exists(source / "agentruntime" / "knowledge" / "service.cpp")) << source;
  // fs::copy creates the target folder itself but not its missing parents.
  fs::create_directories(root_ / "internal");
  for (std::string_view folder : {"agentruntime", "dao"}) {
    fs::copy(source / folder, root_ / "internal" / folder, fs::copy_options::recursive);
  }
  auto service = NewTestKnowledgeService(sessions_.path());
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "mixed");
  const Context ctx = Context::Background();
  const std::string dir = sessions_.path().string();

  store::KnowledgeDiscoverySummary summary;
  auto manifest = service->scanFileManifest(ctx, nullptr, base, &summary);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_GT(manifest->size(), 100u);
  // Scan and build must agree on which files are indexable; the build's file count is compared
  // with the same manifest below.
  EXPECT_EQ(summary.Discovered, static_cast<int>(manifest->size()));
  auto plan = store::PrepareKnowledgeGraphReusePlan(ctx, dir, base.ID, *manifest);
  ASSERT_TRUE(plan);
  auto built = service->buildGraph(ctx, base.ID, "knowledge_index_real", nullptr, *plan);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->snapshot.Files.size(), manifest->size());
  EXPECT_FALSE(KnowledgeEdgeTexts(built->snapshot, "declares").empty());
  EXPECT_FALSE(KnowledgeEdgeTexts(built->snapshot, "calls").empty());
  // buildGraph does not fill in the discovery summary, so the caller adds it before storing.
  built->snapshot.DiscoverySummary = summary;
  auto stored = store::StoreKnowledgeGraphSnapshot(ctx, dir, built->snapshot);
  ASSERT_TRUE(stored) << stored.error().message();

  // Unchanged files come from the stored graph on the next build, which the store accepts.
  auto replan = store::PrepareKnowledgeGraphReusePlan(ctx, dir, base.ID, *manifest);
  ASSERT_TRUE(replan);
  // Nothing changed since the store, so the plan must cover the whole manifest.
  EXPECT_EQ(replan->FileGraphs.size(), manifest->size());
  auto rebuilt = service->buildGraph(ctx, base.ID, "knowledge_index_again", nullptr, *replan);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->snapshot.Files.size(), manifest->size());
  // Stores a snapshot made up of reused file graphs, whose rows carry ids the store has already
  // seen.
  ASSERT_TRUE(store::StoreKnowledgeGraphSnapshot(ctx, dir, rebuilt->snapshot));

  auto query = service->Query(ctx, base.ID, "KnowledgeBaseService buildGraph", 8);
  ASSERT_TRUE(query) << query.error().message();
  ASSERT_FALSE(query->Chunks.empty());
  auto sources = service->Sources(ctx, base.ID);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), manifest->size());
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
