// The graph query of a knowledge base: the projection around the best chunks, ranked, with
// notes on where the result is weaker than it looks.
#include <algorithm>
#include <unordered_map>

#include "internal/db/sqlite_error.hpp"
#include "internal/session/knowledge_bases.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// The weights order edges in rankKnowledgeQueryResult, highest first. The map is built on the
// first call and shared by later ones, so callers get a const reference.
const std::unordered_map<std::string, int>& KnowledgeRelationWeights() {
  static const std::unordered_map<std::string, int> kWeights = {
      {"defines", 5},       {"declares", 5},  {"references", 4}, {"imports", 4},     {"calls", 3},
      {"configured_by", 3}, {"tested_by", 3}, {"contains", 3},   {"co_mentions", 1},
  };
  return kWeights;
}

// An unknown type weighs 0 and so sorts behind co_mentions with 1. The look-up is case-sensitive.
int RelationWeight(const std::string& type) {
  const auto& weights = KnowledgeRelationWeights();
  auto it = weights.find(type);
  return it == weights.end() ? 0 : it->second;
}

// Upper-case letters are not in the set, so the text has to be lower-cased first. The four signs
// keep names and paths whole: src/db_file.cpp stays one term.
bool IsQueryTermByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
         c == '/';
}

// Trimmed, white-space runs as one blank, lower-cased.
std::string FoldedLabel(std::string_view label) {
  std::string out;
  bool blank = false;
  for (char c : TrimSpace(label)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    // A blank is written only when another character follows, so a run of white space becomes one
    // blank: "Retry \t Policy" gives "retry policy".
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return ToLowerASCII(out);
}

}  // namespace

// "Where is Foo.cpp?" gives where, is and foo.cpp. Order and repeats are kept. A query with no
// term bytes, such as 知识库, gives an empty list, and then no node counts as a match when ranking.
std::vector<std::string> knowledgeQueryTerms(std::string_view query) {
  // Every byte outside the term set separates, so multi-byte letters never join a term.
  const std::string lower = ToLowerASCII(query);
  std::vector<std::string> terms;
  std::string term;
  for (char c : lower) {
    if (IsQueryTermByte(c)) {
      term += c;
    } else if (!term.empty()) {
      terms.push_back(std::move(term));
      // A moved-from string has an unspecified value, so it is cleared before the next term is
      // collected.
      term.clear();
    }
  }
  if (!term.empty()) terms.push_back(std::move(term));
  return terms;
}

// Works in place and expects Nodes, Edges, Evidence and Truncated to be filled in already. Nodes
// are filtered and sorted, edges are sorted, and the notes are built anew from what was found on
// the way.
void rankKnowledgeQueryResult(KnowledgeGraphQuery& result, std::string_view query) {
  std::unordered_map<std::string, int> node_evidence, edge_evidence;
  for (const auto& e : result.Evidence) {
    // One piece of evidence may count for a node and an edge at once. An empty id means that it
    // does not speak for that side.
    if (!e.NodeID.empty()) ++node_evidence[e.NodeID];
    if (!e.EdgeID.empty()) ++edge_evidence[e.EdgeID];
  }
  auto count = [](const std::unordered_map<std::string, int>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? 0 : it->second;
  };
  const std::vector<std::string> terms = knowledgeQueryTerms(query);

  int excluded = 0, included = 0;
  std::vector<KnowledgeNode> kept;
  for (auto& n : result.Nodes) {
    // Only candidates need evidence to stay; a node with another status is kept even without any.
    if (n.Status == "candidate") {
      if (count(node_evidence, n.ID) == 0) {
        ++excluded;
        continue;
      }
      ++included;
    }
    kept.push_back(std::move(n));
  }
  struct NodeKey {
    bool match;
    int evidence;
    std::string label;
  };
  // The sort keys are worked out once per node, since the comparison below runs many times for
  // each. They are filed by node id, so the sort finds a key for each kept node.
  std::unordered_map<std::string, NodeKey> keys;
  for (const auto& n : kept) {
    const std::string folded = FoldedLabel(n.Label);
    bool match = false;
    for (const auto& t : terms) {
      // A term may match inside a word: retry matches the label RetryPolicy. One matching term is
      // enough, and further ones do not raise the rank.
      if (folded.find(t) != std::string::npos) {
        match = true;
        break;
      }
    }
    keys[n.ID] = {match, count(node_evidence, n.ID), ToLowerASCII(n.Label)};
  }
  // A matching node without evidence comes before one with nine pieces of evidence and no match.
  // Evidence and then the label decide only between nodes equal so far, and full ties keep the
  // order they came in.
  std::stable_sort(kept.begin(), kept.end(), [&](const KnowledgeNode& a, const KnowledgeNode& b) {
    const NodeKey& ka = keys[a.ID];
    const NodeKey& kb = keys[b.ID];
    if (ka.match != kb.match) return ka.match;
    if (ka.evidence != kb.evidence) return ka.evidence > kb.evidence;
    return ka.label < kb.label;
  });
  result.Nodes = std::move(kept);

  if (result.Edges && !result.Edges->empty()) {
    std::stable_sort(result.Edges->begin(), result.Edges->end(),
                     [&](const KnowledgeEdge& a, const KnowledgeEdge& b) {
                       const int wa = RelationWeight(a.RelationType);
                       const int wb = RelationWeight(b.RelationType);
                       if (wa != wb) return wa > wb;
                       const int ea = count(edge_evidence, a.ID);
                       const int eb = count(edge_evidence, b.ID);
                       if (ea != eb) return ea > eb;
                       // The id settles what weight and evidence leave equal, so the order does
                       // not depend on the order the edges came in.
                       return a.ID < b.ID;
                     });
  } else {
    // An empty list becomes no list, so there is one form for a result without edges.
    result.Edges.reset();
  }

  result.Uncertainties.clear();
  if (result.Truncated) {
    result.Uncertainties.push_back(
        {"truncated", "graph result was truncated at the node or edge limit", "", "", ""});
  }
  if (excluded > 0) {
    result.Uncertainties.push_back(
        {"candidate_excluded",
         Sprintf("%d candidate node(s) without evidence were excluded", excluded), "", "", ""});
  }
  if (included > 0) {
    result.Uncertainties.push_back(
        {"candidate_node",
         Sprintf("%d model-asserted candidate node(s) with evidence were included", included), "",
         "", ""});
  }
  if (result.Edges) {
    for (const auto& e : *result.Edges) {
      // Both bounds are exclusive: 0.49 gets a note, while 0.5 and 0 do not. There is one note per
      // such edge, in ranked order.
      if (e.Confidence > 0 && e.Confidence < 0.5) {
        result.Uncertainties.push_back(
            {"low_confidence_edge", "an edge carries low confidence", "", e.ID, ""});
      }
    }
  }
}

// Reads the projection within one transaction, copies its records into the result and ranks it.
// The steps before the ranking return early on failure, so a caller gets either a complete result
// or an error.
Result<KnowledgeGraphQuery> QueryKnowledgeGraph(const Context& ctx, std::string_view session_dir,
                                                std::string_view base_id, std::string_view query,
                                                int limit) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  const std::string id(TrimSpace(base_id));
  // Declared outside the callback because the records are still needed after the transaction has
  // ended.
  dao::KnowledgeBaseDAO::ProjectionResult projected;
  Status read = readKnowledgeBaseDatabase(ctx, session_dir, id, [&](db::Tx& tx) -> Status {
    projected = QUARN_TRY(dao::KnowledgeBaseDAO().ActiveGraphProjection(ctx, tx, id, query, limit));
    return Ok();
  });
  if (!read) {
    // A query that finds no row is reported as an unknown base; other errors go back as they are.
    if (IsError(read.error(), db::ErrNoRows)) return Fail(kKnowledgeBaseNotFound);
    return Fail(read.error());
  }
  // Here the read itself succeeded but gave no projection, which is a different answer from an
  // unknown base.
  if (!projected.found) return Fail(kKnowledgeBaseNoCompletedIndex);
  const dao::KnowledgeGraphProjection& p = projected.projection;
  KnowledgeGraphQuery result;
  result.Base = knowledgeBaseFromRecord(p.Base);
  result.Snapshot = knowledgeSnapshotFromRecord(p.Snapshot);
  for (const auto& c : p.Chunks) {
    result.Chunks.push_back({c.ID, c.SnapshotID, c.FileID, c.RelativePath,
                             static_cast<int>(c.Ordinal), c.Text, static_cast<int>(c.StartLine),
                             static_cast<int>(c.EndLine), c.ContentSHA256});
  }
  result.Nodes = knowledgeNodesFromRecords(p.Nodes);
  if (!p.Edges.empty()) {
    result.Edges.emplace();
    for (const auto& e : p.Edges) {
      result.Edges->push_back(
          {e.ID, e.SnapshotID, e.FromNodeID, e.ToNodeID, e.RelationType, e.Confidence});
    }
  }
  for (const auto& e : p.Evidence) {
    result.Evidence.push_back({e.ID, e.SnapshotID, e.NodeID, e.EdgeID, e.ChunkID,
                               static_cast<int>(e.StartLine), static_cast<int>(e.EndLine),
                               e.Confidence});
  }
  result.Truncated = p.Truncated;
  // Comes last because ranking counts the evidence and reads the Truncated flag set above.
  rankKnowledgeQueryResult(result, query);
  return result;
}

}  // namespace quarn::session
