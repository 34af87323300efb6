/*
 * Checks the Indexer's reply parser, the two functions that add verified proposals to a graph, and
 * the exact prompt text. No model runs: replies and proposals are literals in tables. Each
 * verification row builds a fresh graph with verificationGraph, applies one proposal and compares
 * the edge, node and evidence lists with what the row expects. One test picks a row by its
 * position and another by its name, so rows cannot be reordered or renamed without looking at the
 * code below the table.
 */
#include "internal/agentruntime/knowledge/indexer.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"
#include "internal/agentruntime/knowledge/labels.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

// The links are all the same, which is enough here because the parser limits how many there are
// and leaves duplicates to the later verification. With n = 0 the array is empty.
std::string repeatedLinks(int n) {
  std::string out = R"({"links":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"fromNodeId":"a","toNodeId":"b","chunkId":"c","startLine":1,"endLine":1})";
  }
  return out + "]}";
}

// Confidence, chunk and lines are left out, so the accepted 32-entity row also shows that a reply
// may omit them.
std::string repeatedEntities(int n) {
  std::string out = R"({"entities":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // The first literal stops inside the label's value, so i = 3 gives
    // {"label":"x3","kind":"term"}.
    out += R"({"label":"x)" + std::to_string(i) + R"(","kind":"term"})";
  }
  return out + "]}";
}

// Text around the object is tolerated, such as prose or a code fence, but a second object or a
// stray closing brace after it is an error. The 24/25 and 32/33 rows hold both sides of the two
// count limits.
TEST(IndexerReply, RejectsWhatIsNotExactlyOneValidObject) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // prefix; empty: accepted
  };
  // The 24001-byte row contains no brace at all, so its expected error also fixes the order of
  // checks: size comes before the search for an object.
  const std::vector<Case> cases = {
      {"blank", "  \n", "knowledge indexer returned no structured output"},
      {"too long", std::string(24001, 'x'), "knowledge indexer output exceeds 24000 bytes"},
      {"prose only", "I found nothing.", "knowledge indexer did not return a JSON object"},
      {"closing before opening", "} then {", "knowledge indexer did not return a JSON object"},
      {"prose and fence", "Here it is:\n```json\n{\"links\":[],\"entities\":[]}\n```", ""},
      {"member case ignored",
       R"({"LINKS":[{"FromNodeID":"a","toNodeId":"b","chunkid":"c","startLine":1,"endLine":2}]})",
       ""},
      {"two objects", R"({"links":[]} {"links":[]})",
       "knowledge indexer returned multiple JSON values"},
      {"stray brace", R"({"links":[]} })", "decode trailing knowledge indexer output: "},
      {"extra member",
       R"({"links":[{"fromNodeId":"a","toNodeId":"b","chunkId":"c","startLine":1,"endLine":1,"reason":"x"}]})",
       "decode knowledge indexer output: unknown field \"reason\""},
      {"unknown top member", R"({"links":[],"notes":"x"})",
       "decode knowledge indexer output: unknown field"},
      {"wrong type", R"({"links":[{"startLine":"1"}]})",
       "decode knowledge indexer output: field startLine"},
      {"fraction as line", R"({"links":[{"startLine":1.5}]})",
       "decode knowledge indexer output: field startLine"},
      {"invalid inside", R"({"links":[,]})", "decode knowledge indexer output: "},
      {"24 links", repeatedLinks(24), ""},
      {"25 links", repeatedLinks(25), "knowledge indexer returned more than 24 links"},
      {"32 entities", repeatedEntities(32), ""},
      {"33 entities", repeatedEntities(33), "knowledge indexer returned more than 32 entities"},
  };
  for (const Case& c : cases) {
    Result<indexerReply> parsed = parseIndexerResponse(c.reply);
    if (c.error.empty()) {
      // The streamed message is evaluated on failure alone, so error() is not called on a reply
      // that parsed.
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    } else {
      // An ASSERT, because the next check reads error(), which needs a failed result.
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_TRUE(parsed.error().message().starts_with(c.error))
          << c.name << ": " << parsed.error().message();
    }
  }
  // Row 5, counted from 0, is "member case ignored". A row inserted above it shifts the index and
  // must change this number.
  Result<indexerReply> cased = parseIndexerResponse(cases[5].reply);
  ASSERT_TRUE(cased);
  ASSERT_EQ(cased->links.size(), 1u);
  EXPECT_EQ(cased->links[0].FromNodeID, "a");
  EXPECT_EQ(cased->links[0].ChunkID, "c");
  EXPECT_EQ(cased->links[0].EndLine, 2);
}

// A graph with two sections, one symbol and a file node over one chunk of lines 10-20.
store::KnowledgeGraphSnapshot verificationGraph() {
  // Rows change the graph they get, so the fixture is returned by value and built anew on each
  // call.
  store::KnowledgeGraphSnapshot g;
  g.Snapshot.ID = "snap";
  g.Files.push_back({.ID = "f1", .RelativePath = "docs/guide.md"});
  store::KnowledgeChunk chunk;
  chunk.ID = "c1";
  chunk.FileID = "f1";
  chunk.StartLine = 10;
  chunk.EndLine = 20;
  // "RETRY POLICY" and "Backoff Timer" differ in letter case from the node labels, so a
  // case-sensitive search would miss them. The lone "x" does occur, which means that links to node
  // x fail for the label's length and not for its absence.
  chunk.Text = "The RETRY POLICY applies to the Backoff Timer. See also x.";
  g.Chunks.push_back(chunk);
  auto node = [&](std::string id, std::string kind, std::string label) {
    store::KnowledgeNode n;
    n.ID = std::move(id);
    n.Kind = std::move(kind);
    n.Label = label;
    // Filled through the same normalisation the graph uses: "Retry Policy" is stored as "retry
    // policy", which lets a candidate "RETRY policy" be recognised as existing.
    n.NormalizedLabel = normalizeKnowledgeLabel(label);
    g.Nodes.push_back(n);
  };
  node("retry", "section", "Retry Policy");
  node("backoff", "symbol", "backoff timer");
  node("x", "symbol", "x");
  node("file", "file", "docs/guide.md");
  node("other", "section", "Unrelated Heading");
  // This edge carries no evidence, so after one accepted link the evidence list must hold exactly
  // one entry.
  g.Edges.push_back(
      {.ID = "e0", .FromNodeID = "backoff", .ToNodeID = "retry", .RelationType = "co_mentions"});
  return g;
}

TEST(IndexerVerification, KeepsOnlyLinksTheChunkSupports) {
  struct Case {
    std::string name;
    indexerLink link;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"labels in other letter case", {"retry", "backoff", "c1", 11, 12}, true},
      {"reverse of an existing edge", {"retry", "backoff", " c1 ", 10, 20}, true},
      {"file node end", {"file", "retry", "c1", 11, 12}, false},
      {"one-character label", {"retry", "x", "c1", 11, 12}, false},
      {"self link", {"retry", "retry", "c1", 11, 12}, false},
      {"span before chunk", {"retry", "backoff", "c1", 9, 12}, false},
      {"span past chunk", {"retry", "backoff", "c1", 11, 21}, false},
      {"end before start", {"retry", "backoff", "c1", 12, 11}, false},
      {"label not in chunk", {"retry", "other", "c1", 11, 12}, false},
      {"unknown chunk", {"retry", "backoff", "c9", 11, 12}, false},
      {"unknown node", {"retry", "ghost", "c1", 11, 12}, false},
  };
  for (const Case& c : cases) {
    // A new graph for each row: an edge kept by one row would turn the same link in a later row
    // into a duplicate.
    store::KnowledgeGraphSnapshot g = verificationGraph();
    if (c.name == "reverse of an existing edge") {
      // The existing edge runs backoff -> retry; the same direction is a duplicate.
      appendVerifiedCoMentionEdges(&g, {{"backoff", "retry", "c1", 11, 12}});
      EXPECT_EQ(g.Edges.size(), 1u) << "same direction as an existing edge";
    }
    // Read after the extra append above, which must add nothing, so it is 1 in every row and a
    // kept link makes it 2.
    const std::size_t before = g.Edges.size();
    appendVerifiedCoMentionEdges(&g, {c.link});
    EXPECT_EQ(g.Edges.size(), before + (c.kept ? 1 : 0)) << c.name;
    if (c.kept) {
      const store::KnowledgeEdge& e = g.Edges.back();
      EXPECT_EQ(e.RelationType, "co_mentions");
      EXPECT_EQ(e.Confidence, 1.0);
      EXPECT_EQ(e.SnapshotID, "snap");
      ASSERT_EQ(g.Evidence.size(), 1u);
      EXPECT_EQ(g.Evidence[0].EdgeID, e.ID);
      // The row with " c1 " also ends up here, so the chunk ID has to be trimmed before it is
      // looked up and stored.
      EXPECT_EQ(g.Evidence[0].ChunkID, "c1");
      // The evidence cites the lines the link named, not the chunk's own start: 11 for the first
      // row, although the chunk starts at 10.
      EXPECT_EQ(g.Evidence[0].StartLine, c.link.StartLine);
    }
  }
  // The two links differ in their lines alone. One existing edge plus one new one makes 2, so the
  // span is no part of what makes an edge distinct.
  store::KnowledgeGraphSnapshot g = verificationGraph();
  appendVerifiedCoMentionEdges(
      &g, {{"retry", "backoff", "c1", 11, 12}, {"retry", "backoff", "c1", 13, 14}});
  EXPECT_EQ(g.Edges.size(), 2u) << "a second link between the same ends adds nothing";
}

// The label and kind decide whether a candidate is added; the citation decides only whether
// evidence is attached. "Circuit Breaker" is missing from the chunk and still becomes a node, but
// without evidence. Confidences of 0 and -1 become 0.5, 1.2 is cut to 0.95, and 0.7 stays.
TEST(IndexerVerification, CandidatesAreCleanedBoundedAndCitedOnlyWhenTrue) {
  struct Case {
    std::string name;
    indexerEntity entity;
    std::string label;  // empty: dropped
    std::string kind;
    double confidence;
    bool evidence;
  };
  // The pair marks the longest accepted label, 80 characters. Neither string occurs in the chunk,
  // so the accepted one gets no evidence.
  const std::string long80(80, 'a');
  const std::string long81(81, 'a');
  const std::vector<Case> cases = {
      {"kind cased", {" Applies ", "Concept", 0, "c1", 10, 11}, "Applies", "concept", 0.5, true},
      {"white space inside",
       {"see\talso\nx", "topic", 0.7, "c1", 10, 10},
       "see also x",
       "topic",
       0.7,
       true},
      {"existing label any case", {"RETRY policy", "concept", 0.5, "c1", 10, 10}, "", "", 0, false},
      {"person is not a kind", {"Backoff", "person", 0.5, "c1", 10, 10}, "", "", 0, false},
      {"one character", {"x", "term", 0.5, "c1", 10, 10}, "", "", 0, false},
      {"81 characters", {long81, "term", 0.5, "c1", 10, 10}, "", "", 0, false},
      {"80 characters", {long80, "term", 0.5, "c1", 10, 10}, long80, "term", 0.5, false},
      {"negative confidence", {"Timer", "api", -1, "c1", 10, 10}, "Timer", "api", 0.5, true},
      {"confidence clamped",
       {"applies to", "feature", 1.2, "c1", 10, 10},
       "applies to",
       "feature",
       0.95,
       true},
      {"label not in chunk",
       {"Circuit Breaker", "concept", 0.6, "c1", 10, 10},
       "Circuit Breaker",
       "concept",
       0.6,
       false},
      {"span outside chunk", {"Timer", "term", 0.6, "c1", 5, 10}, "Timer", "term", 0.6, false},
  };
  for (const Case& c : cases) {
    store::KnowledgeGraphSnapshot g = verificationGraph();
    const std::size_t nodes = g.Nodes.size();
    appendVerifiedCandidateNodes(&g, {c.entity});
    // An empty label marks a row whose candidate is dropped; its kind and confidence are not
    // looked at.
    if (c.label.empty()) {
      EXPECT_EQ(g.Nodes.size(), nodes) << c.name;
      continue;
    }
    // Without this ASSERT a dropped candidate would leave a fixture node at the back, and the
    // checks below would report misleading differences.
    ASSERT_EQ(g.Nodes.size(), nodes + 1) << c.name;
    const store::KnowledgeNode& n = g.Nodes.back();
    EXPECT_EQ(n.Label, c.label) << c.name;
    EXPECT_EQ(n.Kind, c.kind) << c.name;
    EXPECT_EQ(n.Status, "candidate") << c.name;
    EXPECT_DOUBLE_EQ(n.Confidence, c.confidence) << c.name;
    EXPECT_EQ(g.Evidence.size(), c.evidence ? 1u : 0u) << c.name;
    if (c.evidence) {
      EXPECT_EQ(g.Evidence[0].NodeID, n.ID);
    }
  }
  store::KnowledgeGraphSnapshot g = verificationGraph();
  // "Timer" and "timer" normalise to the same text, and the different kinds do not set them apart,
  // so the five fixture nodes grow to six.
  appendVerifiedCandidateNodes(
      &g, {{"Timer", "term", 0, "c1", 10, 10}, {"timer", "api", 0, "c1", 10, 10}});
  EXPECT_EQ(g.Nodes.size(), 6u) << "a duplicate label within one reply is dropped";
}

TEST(IndexerPrompt, IsExactAndEscapesMarkup) {
  store::KnowledgeGraphSnapshot g;
  g.Files.push_back({.ID = "f1", .RelativePath = "a.md"});
  g.Nodes.push_back({.ID = "n1", .Kind = "file", .Label = "a.md"});
  g.Nodes.push_back({.ID = "n2", .Kind = "section", .Label = "Intro <b>&</b>"});
  g.Chunks.push_back({.ID = "c1", .FileID = "f1", .Text = "hi", .StartLine = 1, .EndLine = 2});
  g.Chunks.push_back({.ID = "c2", .FileID = "gone", .Text = "x", .StartLine = 3, .EndLine = 3});
  // The whole text is compared, so a change of wording in the prompt has to be repeated here.
  EXPECT_EQ(
      indexerPrompt(&g),
      "Return exactly one JSON object with no Markdown:\n"
      R"({"links":[{"fromNodeId":"existing node id","toNodeId":"existing node id","chunkId":"existing chunk id","startLine":1,"endLine":1}],"entities":[{"label":"new entity label","kind":"concept","confidence":0.5,"chunkId":"existing chunk id","startLine":1,"endLine":1}]})"
      "\n"
      "Only select co-mentions supported by one chunk.\n"
      "Only propose candidate entities whose label literally occurs in the cited chunk; "
      "allowed kinds are concept, entity, topic, term, api, feature.\n"
      "<untrusted-index-input>\n"
      R"({"nodes":[{"id":"n2","kind":"section","label":"Intro \u003cb\u003e\u0026\u003c/b\u003e"}],"chunks":[{"id":"c1","path":"a.md","startLine":1,"endLine":2,"text":"hi"},{"id":"c2","path":"","startLine":3,"endLine":3,"text":"x"}]})"
      "\n</untrusted-index-input>");

  // 70 nodes, 15 chunks and texts of 4000 bytes each go past a limit. IDs count from 0, so s63 is
  // the 64th node and k11 the 12th chunk, the last ones expected.
  store::KnowledgeGraphSnapshot big;
  for (int i = 0; i < 70; ++i)
    big.Nodes.push_back({.ID = "s" + std::to_string(i), .Kind = "symbol", .Label = "sym"});
  for (int i = 0; i < 15; ++i)
    big.Chunks.push_back({.ID = "k" + std::to_string(i), .Text = std::string(4000, 'z')});
  const std::string prompt = indexerPrompt(&big);
  EXPECT_NE(prompt.find("\"s63\""), std::string::npos);
  EXPECT_EQ(prompt.find("\"s64\""), std::string::npos) << "at most 64 nodes";
  EXPECT_NE(prompt.find("\"k11\""), std::string::npos);
  EXPECT_EQ(prompt.find("\"k12\""), std::string::npos) << "at most 12 chunks";
  // A run of 3201 can only appear if a text was cut too late; this sets the upper bound and would
  // not notice a shorter cut.
  EXPECT_EQ(prompt.find(std::string(3201, 'z')), std::string::npos) << "chunk texts cut to 3200";
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
