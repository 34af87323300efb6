/*
 * Checks the relation builders one at a time, and the text helpers under them without a snapshot.
 * The fixture turns small in-memory files into a snapshot through a test service over a temporary
 * directory; Build then runs one builder on it, and the edges are compared as "from -> to" texts,
 * in order. A builder bound to a profile is mostly run first with one it ignores and then, on the
 * same snapshot, with one it accepts, so the first run must leave no edges behind. Evidence lines
 * are counted by hand from the file texts, so a changed text needs its numbers counted again.
 */
#include "internal/agentruntime/knowledge/relation_builders.hpp"

#include <type_traits>

#include "internal/agentruntime/knowledge/edge_set.hpp"
#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

using Files = std::vector<TestSourceFile>;
using Texts = std::vector<std::string>;

// Runs one builder alone, over inputs made for it.
template <class... Args>
void Build(store::KnowledgeGraphSnapshot& s, void (*builder)(KnowledgeRelationInputs&, Args...),
           std::type_identity_t<Args>... args) {
  // Lookups and inputs are made afresh for each call, so a second Build on one snapshot knows of
  // earlier edges only through the snapshot itself. The type_identity_t on the arguments keeps
  // them out of deduction: Args comes from the builder's signature alone, and a literal such as
  // "code" converts to string_view.
  const KnowledgeFileNodeLookups file_nodes(s.Nodes);
  KnowledgeRelationInputs inputs(s, file_nodes);
  builder(inputs, args...);
}

class KnowledgeEdgesTest : public ::testing::Test {
 protected:
  store::KnowledgeGraphSnapshot Snapshot(const Files& files) {
    return TestKnowledgeSnapshot(*service_, files);
  }
  // dir_ must stay declared before service_: its path feeds the initialiser below, and members are
  // destroyed in reverse, so the service is gone before its directory.
  testsupport::TempDir dir_;
  std::unique_ptr<KnowledgeBaseService> service_ = NewTestKnowledgeService(dir_.path());
};

TEST(KnowledgeTestPaths, CandidatesByExtension) {
  struct Case {
    std::string path;
    Texts candidates;
  };
  // A Go file has one candidate, a Python or TSX file two, in a fixed order. A file that is itself
  // a test has none, nor has an upper-case extension, a name without one, or a bare ".go" with no
  // stem.
  for (const Case& c : std::vector<Case>{
           {"src/util.go", {"src/util_test.go"}},
           {"src/util_test.go", {}},
           {"app/models.py", {"app/test_models.py", "app/models_test.py"}},
           {"app/test_models.py", {}},
           {"lib/Button.tsx", {"lib/Button.test.tsx", "lib/Button.spec.tsx"}},
           {"a.spec.ts", {}},
           {"util.GO", {}},
           {"Makefile", {}},
           {".go", {}},
       }) {
    EXPECT_EQ(knowledgeTestFilePaths(c.path), c.candidates) << c.path;
  }
}

TEST_F(KnowledgeEdgesTest, TestedByStaysInTheDirectory) {
  // lib/a.go has its only matching test in other/, so it gets no edge. The Go test file opens with
  // two blank lines to show that they count in the evidence range.
  auto s = Snapshot({{"src/util.go", "package src\n"},
                     {"src/util_test.go", "\n\npackage src\n"},
                     {"app/models.py", "x = 1\n"},
                     {"app/test_models.py", "t\n"},
                     {"app/models_test.py", "t\n"},
                     {"lib/a.go", "package lib\n"},
                     {"other/a_test.go", "package other\n"}});
  Build(s, appendKnowledgeTestedByEdges, "notes");
  EXPECT_TRUE(KnowledgeEdgeTexts(s, "tested_by").empty());
  Build(s, appendKnowledgeTestedByEdges, "code");
  EXPECT_EQ(KnowledgeEdgeTexts(s, "tested_by"),
            (Texts{"src/util.go -> src/util_test.go", "app/models.py -> app/test_models.py",
                   "app/models.py -> app/models_test.py"}));
  const auto evidence = KnowledgeEdgeEvidence(s, "tested_by");
  EXPECT_EQ(evidence[0]->StartLine, 1);  // the test file's first chunk, blank lines included
  // Three newlines make four lines, as the empty piece after the last newline is counted too.
  EXPECT_EQ(evidence[0]->EndLine, 4);
  Build(s, appendKnowledgeTestedByEdges, "mixed");  // keys known: nothing doubles
  EXPECT_EQ(KnowledgeEdgeTexts(s, "tested_by").size(), 3u);
}

TEST(KnowledgeImportHits, Scanners) {
  struct Case {
    std::string ext, text;
    Texts hits;
  };
  // Go hits drop the alias or "_" before the path and skip a commented line inside the import
  // block. Python gives the module and not its "as" name, and nothing for a relative import. One
  // JS/TS line can give several hits, and an extension without a scanner gives none.
  for (const Case& c : std::vector<Case>{
           {".go",
            "import (\n\t\"fmt\"\n\t// \"skipped\"\n\tstr \"strings\"\n)\n",
            {"fmt", "strings"}},
           {".go", "import _ \"embed\"\nimport \"os\"\n", {"embed", "os"}},
           {".py", "import os, sys as system\n", {"os", "sys"}},
           {".py", "from pkg.sub import x\n", {"pkg.sub"}},
           {".py", "from .rel import x\n", {}},
           {".js", "export { a } from './a'\n", {"./a"}},
           {".ts", "import x from \"y\"; const z = require('z')\n", {"y", "z"}},
           {".mjs", "import 'side-effect'\n", {"side-effect"}},
           {".rb", "require 'x'\n", {}},
       }) {
    Texts got;
    for (const auto& h : knowledgeImportHits(c.ext, c.text)) got.push_back(h.text);
    EXPECT_EQ(got, c.hits) << c.text;
  }
  const auto lines = knowledgeImportHits(".go", "import (\n\"a\"\n)\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, 2);
}

TEST_F(KnowledgeEdgesTest, ImportsShareOneModuleNode) {
  // "fmt" and "FMT" normalise to one label, so both files point at one module node, which shows
  // the spelling met first. c.txt holds the same statement but is no source file the scanners
  // know.
  auto s = Snapshot({{"a.go", "package a\n\nimport \"fmt\"\n"},
                     {"b.go", "package b\n\nimport \"FMT\"\n"},
                     {"c.txt", "import \"fmt\"\n"}});
  Build(s, appendKnowledgeImportEdges, "code");
  EXPECT_EQ(KnowledgeEdgeTexts(s, "imports"), (Texts{"a.go -> fmt", "b.go -> fmt"}));
  const auto* module = FindKnowledgeNode(s, "module", "fmt");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->Status, "fact");
  // Two edges reach the module, yet the node itself is cited once.
  int module_evidence = 0;
  for (const auto& e : s.Evidence) module_evidence += e.NodeID == module->ID;
  EXPECT_EQ(module_evidence, 1);
  // An import is cited at its own line, the third of a.go, not over its whole chunk as a tested_by
  // edge is.
  EXPECT_EQ(KnowledgeEdgeEvidence(s, "imports")[0]->StartLine, 3);
}

TEST_F(KnowledgeEdgesTest, ConfiguredByPrefersTheSameDirectory) {
  // package.json names tsconfig.json but gets no edge, being a configuration file itself.
  // README.md names both files on each line, and the second line adds nothing. web/app.js takes
  // the package.json beside it over the root one; api/server.js has none beside it and two
  // elsewhere, and gets no edge.
  auto s =
      Snapshot({{"package.json", "{ \"name\": \"tsconfig.json\" }\n"},
                {"tsconfig.json", "{}\n"},
                {"web/package.json", "{}\n"},
                {"README.md", "Uses package.json, tsconfig.json\nand Package.JSON tsconfig.json\n"},
                {"web/app.js", "// see package.json\n"},
                {"api/server.js", "// see package.json\n"}});
  Build(s, appendKnowledgeConfiguredByEdges, "documents");
  EXPECT_TRUE(KnowledgeEdgeTexts(s, "configured_by").empty());
  Build(s, appendKnowledgeConfiguredByEdges, "mixed");
  EXPECT_EQ(KnowledgeEdgeTexts(s, "configured_by"),
            (Texts{"README.md -> package.json", "README.md -> tsconfig.json",
                   "web/app.js -> web/package.json"}));
  const auto evidence = KnowledgeEdgeEvidence(s, "configured_by");
  EXPECT_EQ(evidence[0]->StartLine, 1);
}

TEST_F(KnowledgeEdgesTest, ConfiguredBySingleSpaceConsumesTheSeparator) {
  // With one space between the names, matching the first uses up the separator the second would
  // need in front of it. The comma and space in the README.md line above leave one for each.
  auto s = Snapshot({{"package.json", "{}\n"},
                     {"tsconfig.json", "{}\n"},
                     {"notes.md", "package.json tsconfig.json\n"}});
  Build(s, appendKnowledgeConfiguredByEdges, "mixed");
  EXPECT_EQ(KnowledgeEdgeTexts(s, "configured_by"), (Texts{"notes.md -> package.json"}));
}

TEST(KnowledgeCalls, LineTests) {
  // A dot or tab before the name is no word character, so a method call counts. Spaces may stand
  // before the bracket, a tab may not. In "ab(); b()" the first "b" is the tail of another name,
  // so the search has to go on past a failed match.
  EXPECT_TRUE(knowledgeLineCallsSymbol("\tb()", "b"));
  EXPECT_TRUE(knowledgeLineCallsSymbol("x.b ()", "b"));
  EXPECT_FALSE(knowledgeLineCallsSymbol("bb()", "b"));
  EXPECT_FALSE(knowledgeLineCallsSymbol("b\t()", "b"));
  EXPECT_TRUE(knowledgeLineCallsSymbol("ab(); b()", "b"));
  EXPECT_FALSE(knowledgeLineCallsSymbol("b()", ""));
  for (std::string_view comment : {"// b()", "# b()", "* b()", "/* b()", "*/"}) {
    EXPECT_TRUE(knowledgeLineIsComment(comment)) << comment;
  }
  EXPECT_FALSE(knowledgeLineIsComment("b() // x"));
}

TEST_F(KnowledgeEdgesTest, CallsBetweenSymbolsOfOneFile) {
  auto s = Snapshot({{"m.go",
                      "b()\n"                      // 1: above the first declaration
                      "\n"                         // 2
                      "func a() {\n"               // 3
                      "\ta()\n"                    // 4: recursion gives nothing
                      "\tb()\n"                    // 5
                      "\tb()\n"                    // 6: the same call again
                      "\tbb()\n"                   // 7
                      "\t// b()\n"                 // 8
                      "}\n"                        // 9
                      "func b() { a() }\n"         // 10: a declaration line is skipped
                      "func bb() {\n\ta()\n}\n"},  // 11-13
                     {"n.go", "func c() {\n\tb()\n}\n"}});
  // n.go calls b(), but b is declared in m.go, so no edge crosses the files.
  Build(s, appendKnowledgeCallEdges, "code");
  EXPECT_EQ(KnowledgeEdgeTexts(s, "calls"), (Texts{"a -> b", "a -> bb", "bb -> a"}));
  const auto evidence = KnowledgeEdgeEvidence(s, "calls");
  EXPECT_EQ(evidence.size(), 3u);
  EXPECT_EQ(evidence[0]->StartLine, 5);
}

TEST(KnowledgeLinks, TargetsAndSupersedeReferences) {
  knowledgeFileNodeIndex index;
  // The keys are written already lower-cased, as the lookups expect. b.md is known by name alone,
  // so reaching n3 proves the fall back from the full path to the last path element.
  index.byLabel = {{"docs/setup.md", "n1"}, {"a.md", "n2"}};
  index.byName = {{"setup.md", "n1"}, {"a.md", "n2"}, {"b.md", "n3"}};
  struct Case {
    std::string raw, id;
  };
  // Fragment and query are cut before the lookup, which leaves "#anchor" and "?q" with nothing to
  // find. Absolute paths and web links give no node even though a.md is known by name.
  for (const Case& c : std::vector<Case>{
           {"docs/setup.md#install?x=1", "n1"},
           {" ./a.md ", "n2"},
           {"../other/b.md", "n3"},
           {"guide/Setup.md", "n1"},
           {"/abs/a.md", ""},
           {"https://x.test/a.md", ""},
           {"#anchor", ""},
           {"?q", ""},
       }) {
    EXPECT_EQ(resolveKnowledgeLinkTarget(c.raw, index), c.id) << c.raw;
  }
  // The backticked path is both quoted and path-like, yet is returned once.
  EXPECT_EQ(knowledgeSupersedeReferences("This supersedes `old/design.md` and \"v1 notes\""),
            (Texts{"old/design.md", "v1 notes"}));
  EXPECT_EQ(knowledgeSupersedeReferences("replaces [x](docs/a.md)"), (Texts{"docs/a.md"}));
}

TEST_F(KnowledgeEdgesTest, ReferencesFromTheChunksFirstHeading) {
  // The whole of README.md is one chunk, so the link above "# Guide" also counts as Guide's and
  // meets the later link to the same file in one edge. docs/setup.md has no heading and gives no
  // edge. "../other/b.md" matches no path, and of the two files named b.md the first one wins.
  auto s = Snapshot({{"README.md",
                      "intro [early](docs/setup.md)\n# Guide\n"
                      "See [setup](docs/setup.md#install?x=1), [abs](/x.md), [web](http://a/b.md), "
                      "[self](#top), [b](../other/b.md)\n"},
                     {"docs/setup.md", "no heading [r](README.md)\n"},
                     {"x/b.md", "b\n"},
                     {"y/b.md", "b\n"}});
  Build(s, appendKnowledgeReferenceEdges);
  EXPECT_EQ(KnowledgeEdgeTexts(s, "references"),
            (Texts{"Guide -> docs/setup.md", "Guide -> x/b.md"}));
  const auto evidence = KnowledgeEdgeEvidence(s, "references");
  EXPECT_EQ(evidence[0]->StartLine, 1);
  EXPECT_EQ(evidence[0]->EndLine, 4);
}

TEST_F(KnowledgeEdgesTest, DefinitionsAndRequirements) {
  // A requirement above the first heading belongs to the file node. Runs of spaces collapse in the
  // label, and the lower-case repeat adds no edge. The bold list item is no term, and the line
  // with 70 x's before MUST gives no requirement.
  auto s = Snapshot({{"spec.md",
                      "Top line MUST be owned by the file.\n"
                      "# Keys\n"
                      "**API key**: the token you paste\n"
                      "- **Not a term**: list item\n"
                      "Clients MUST   send the key.\n"
                      "clients must send the key.\n"
                      "The server " +
                          std::string(70, 'x') +
                          " MUST\n"
                          "# Other\n"
                          "__API  Key__ — again\n"}});
  // The limit is spelled out because default arguments do not apply when a function is called
  // through a pointer.
  Build(s, appendKnowledgeDocumentEdges, "code", knowledgeDocumentLimit{});
  EXPECT_TRUE(KnowledgeEdgeTexts(s, "defines").empty());
  Build(s, appendKnowledgeDocumentEdges, "documents", knowledgeDocumentLimit{});
  // "API key" and "API  Key" share the label "api key", so two headings define one node, which
  // keeps the first spelling.
  EXPECT_EQ(KnowledgeEdgeTexts(s, "defines"), (Texts{"Keys -> API key", "Other -> API key"}));
  EXPECT_EQ(KnowledgeEdgeTexts(s, "requires"),
            (Texts{"spec.md -> Top line MUST be owned by the file.",
                   "Keys -> Clients MUST send the key."}));
  const auto* term = FindKnowledgeNode(s, "defined_term", "API key");
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->NormalizedLabel, "api key");
  int term_evidence = 0;
  for (const auto& e : s.Evidence) term_evidence += e.NodeID == term->ID;
  EXPECT_EQ(term_evidence, 1);
}

TEST_F(KnowledgeEdgesTest, DocumentEdgesStopAtTheCap) {
  std::string text = "# R\n";
  for (int i = 0; i < 600; ++i) text += "Rule " + std::to_string(i) + " MUST hold.\n";
  auto s = Snapshot({{"rules.md", text}});
  Build(s, appendKnowledgeDocumentEdges, "mixed", knowledgeDocumentLimit{});
  EXPECT_EQ(KnowledgeEdgeTexts(s, "requires").size(), 500u);

  // At 499, a line that is both a definition and a requirement makes 501.
  std::string edge = "# R\n";
  for (int i = 0; i < 499; ++i) edge += "Rule " + std::to_string(i) + " MUST hold.\n";
  // The cap is tested between lines, not between edges: at 499 this line is still read and adds
  // two, and "Rule late" is then left out, or the sum would be 502.
  edge += "**Term X**: it MUST be\nRule late MUST hold.\n";
  auto t = Snapshot({{"rules.md", edge}});
  Build(t, appendKnowledgeDocumentEdges, "documents", knowledgeDocumentLimit{});
  EXPECT_EQ(KnowledgeEdgeTexts(t, "requires").size() + KnowledgeEdgeTexts(t, "defines").size(),
            501u);
}

TEST_F(KnowledgeEdgesTest, Supersedes) {
  // Of the three lines only the first gives an edge: old/plan.md on the second gets none, and the
  // third names the document itself.
  auto s = Snapshot({{"new/design.md",
                      "This document supersedes `old/design.md`.\n"
                      "It Supersedes old/plan.md too.\n"
                      "It replaces new/design.md itself.\n"},
                     {"old/design.md", "old\n"},
                     {"old/plan.md", "plan\n"}});
  Build(s, appendKnowledgeSupersedesEdges, "notes");
  EXPECT_TRUE(KnowledgeEdgeTexts(s, "supersedes").empty());
  Build(s, appendKnowledgeSupersedesEdges, "documents");
  EXPECT_EQ(KnowledgeEdgeTexts(s, "supersedes"), (Texts{"new/design.md -> old/design.md"}));
  EXPECT_EQ(KnowledgeEdgeEvidence(s, "supersedes")[0]->StartLine, 1);
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
