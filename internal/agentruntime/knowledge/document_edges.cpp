// Relations found in document prose: links, defined terms and requirements, supersedes.
#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/agentruntime/knowledge/candidate_label.hpp"
#include "internal/agentruntime/knowledge/chunks.hpp"
#include "internal/agentruntime/knowledge/edge_set.hpp"
#include "internal/agentruntime/knowledge/labels.hpp"
#include "internal/agentruntime/knowledge/relation_builders.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

bool KnowledgeDocumentProfile(std::string_view profile) {
  return profile == "documents" || profile == "mixed";
}

struct KnowledgeDocumentPatterns {
  // Group 1 is the target, which may hold no blank: "[a](b.md)" matches, "[a](b.md "title")" does
  // not.
  RE2 link{R"re(\[[^\]]*\]\(([^)\s]+)\))re"};
  // Takes a whole line such as "**Term**: meaning". Group 1 is the term, 2 to 80 characters
  // without "*" or "_"; the separator must follow the closing marks, and some text must follow the
  // separator.
  RE2 definition{R"re(^\s*(?:\*\*|__)\s*([^*_\n]{2,80}?)\s*(?:\*\*|__)\s*[:\-–—]\s*(\S.*)$)re"};
  // Matched in capitals only, so an ordinary "must" in prose makes no requirement.
  RE2 requirement{R"re(\b(?:MUST NOT|MUST|SHALL NOT|SHALL|REQUIRED|SHOULD NOT|SHOULD)\b)re"};
  RE2 supersede{R"re(\b(?:supersedes|obsoletes|replaces)\b)re"};
  // The two quote marks need not be the same character. What is found is only a candidate: it
  // counts once it resolves to a file node.
  RE2 quoted{R"re(["'`]([^"'`]{1,120})["'`])re"};
  RE2 pathLike{R"re([A-Za-z0-9_./-]+\.[A-Za-z0-9]{1,8})re"};
};

// The patterns are compiled once, on the first call, and shared by all later ones.
const KnowledgeDocumentPatterns& DocumentPatterns() {
  static const KnowledgeDocumentPatterns patterns;
  return patterns;
}

// Calls fn(match, group1) for each non-overlapping match, left to right.
template <class Fn>
void ForEachKnowledgeMatch(const RE2& re, std::string_view text, Fn&& fn) {
  // At most group 1 is asked for, as `sub` has room for two entries. A pattern without groups,
  // such as `pathLike`, gets an empty second argument.
  const int groups = std::min(re.NumberOfCapturingGroups(), 1) + 1;
  re2::StringPiece sub[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, sub, groups)) {
    const std::size_t end = static_cast<std::size_t>(sub[0].data() - text.data()) + sub[0].size();
    fn(std::string_view(sub[0].data(), sub[0].size()),
       groups > 1 && sub[1].data() != nullptr ? std::string_view(sub[1].data(), sub[1].size())
                                              : std::string_view());
    // An empty match would leave `pos` where it is and loop for ever, so the search then moves on
    // by one byte.
    pos = end > pos ? end : pos + 1;
  }
}

using KnowledgeNodeKeyIndex = std::unordered_map<std::string, std::string>;

// The NUL keeps kind and label apart, so that a term and a requirement with the same normalised
// text stay two nodes.
std::string KnowledgeKindKey(std::string_view kind, std::string_view normalized) {
  std::string key(kind);
  key.push_back('\0');
  key.append(normalized);
  return key;
}

// Holds references only, so it must not outlive the line it is made for.
struct KnowledgeStatementPlace {
  const std::string& chunk_id;
  int line;
  KnowledgeNodeKeyIndex& nodes;
  KnowledgeEdgeSet& edges;
};

}  // namespace

// One defined term or requirement; true when it made an edge.
bool appendKnowledgeDocumentEdge(store::KnowledgeGraphSnapshot& snapshot, const std::string& owner,
                                 std::string_view kind, std::string_view relation,
                                 std::string_view raw, const KnowledgeStatementPlace& place) {
  const std::string label = normalizeKnowledgeCandidateLabel(raw);
  const std::string normalized = normalizeKnowledgeLabel(label);
  // A label that normalises to nothing could not be told from other such labels, so it makes
  // neither node nor edge.
  if (label.empty() || normalized.empty()) return false;
  std::string key = KnowledgeKindKey(kind, normalized);
  auto node = place.nodes.find(key);
  // A known term or requirement is reused, whichever chunk named it first; a new one is indexed at
  // once so that later lines find it. A reused node gets no further evidence row of its own, only
  // that of a new edge.
  if (node == place.nodes.end()) {
    std::string id =
        appendKnowledgeFactNode(snapshot, kind, label, normalized, place.chunk_id, place.line);
    node = place.nodes.emplace(std::move(key), std::move(id)).first;
  }
  if (node->second == owner) return false;
  return place.edges.Append(owner, node->second, relation, place.chunk_id, place.line, place.line);
}

std::string knowledgeLastPathElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

knowledgeFileNodeIndex buildKnowledgeFileNodeIndex(const std::vector<store::KnowledgeNode>& nodes) {
  knowledgeFileNodeIndex index;
  for (const store::KnowledgeNode& n : nodes) {
    if (n.Kind != "file") continue;
    // On equal normalised paths the last node wins, while on equal file names below the first one
    // does. With "a/readme.md" before "b/readme.md", the bare name leads to the one in "a".
    index.byLabel.insert_or_assign(n.NormalizedLabel, n.ID);
    index.byName.emplace(normalizeKnowledgeLabel(knowledgeLastPathElement(n.Label)), n.ID);
  }
  return index;
}

// Returns the id of the file node a link points at, or an empty string. Absolute paths, URLs with
// a scheme and "://", and pure anchors are refused. The full path is tried before the bare file
// name, since several files may share a name.
std::string resolveKnowledgeLinkTarget(std::string_view raw, const knowledgeFileNodeIndex& index) {
  std::string_view target = TrimSpace(raw);
  if (target.empty() || target.starts_with('/') || target.find("://") != std::string_view::npos ||
      target.starts_with('#')) {
    return {};
  }
  // Anchor and query go first, then one leading "./": "./guide/setup.md#install" is looked up as
  // "guide/setup.md", then as "setup.md".
  if (const std::size_t cut = target.find_first_of("#?"); cut != std::string_view::npos) {
    target = target.substr(0, cut);
  }
  target = TrimSpace(target);
  if (target.starts_with("./")) target.remove_prefix(2);
  if (target.empty()) return {};
  if (const auto it = index.byLabel.find(normalizeKnowledgeLabel(target));
      it != index.byLabel.end()) {
    return it->second;
  }
  // The target is not resolved against the linking file's directory: "../api/auth.md" usually gets
  // its match here, through "auth.md".
  if (const auto it = index.byName.find(normalizeKnowledgeLabel(knowledgeLastPathElement(target)));
      it != index.byName.end()) {
    return it->second;
  }
  return {};
}

// Lists quoted texts first, then path-like words, each once: a path in backquotes is found by both
// patterns but kept a single time.
std::vector<std::string> knowledgeSupersedeReferences(std::string_view line) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto take = [&](std::string_view text) {
    const std::string trimmed(TrimSpace(text));
    if (trimmed.empty() || !taken.insert(trimmed).second) return;
    out.push_back(trimmed);
  };
  const KnowledgeDocumentPatterns& p = DocumentPatterns();
  ForEachKnowledgeMatch(p.quoted, line,
                        [&](std::string_view, std::string_view group) { take(group); });
  ForEachKnowledgeMatch(p.pathLike, line,
                        [&](std::string_view match, std::string_view) { take(match); });
  return out;
}

void appendKnowledgeReferenceEdges(KnowledgeRelationInputs& in) {
  const knowledgeFileNodeIndex& index = in.fileNodes.links;
  if (index.byLabel.empty() && index.byName.empty()) return;
  // A chunk's links belong to its first section by line, whatever order the evidence is in
  // (a reused file's comes in the store's order).
  if (in.firstSectionOfChunk.empty()) return;
  const RE2& link = DocumentPatterns().link;
  for (const store::KnowledgeChunk& chunk : in.snapshot.Chunks) {
    const auto section = in.firstSectionOfChunk.find(chunk.ID);
    if (section == in.firstSectionOfChunk.end()) continue;
    const std::string& section_id = in.snapshot.Nodes[section->second.node].ID;  // no node added
    ForEachKnowledgeMatch(link, chunk.Text, [&](std::string_view, std::string_view target) {
      const std::string file = resolveKnowledgeLinkTarget(target, index);
      if (file.empty() || file == section_id) return;
      // A match is not traced to its line, so the evidence spans the whole chunk. A link repeated
      // within the section adds no second edge.
      in.edges.Append(section_id, file, "references", chunk.ID, chunk.StartLine, chunk.EndLine);
    });
  }
}

void appendKnowledgeDocumentEdges(KnowledgeRelationInputs& in, std::string_view profile,
                                  knowledgeDocumentLimit limit) {
  if (!KnowledgeDocumentProfile(profile) || limit.edges <= 0) return;
  store::KnowledgeGraphSnapshot& snapshot = in.snapshot;
  // Statements look up only terms and requirements by key.
  KnowledgeNodeKeyIndex nodes;
  for (const store::KnowledgeNode& n : snapshot.Nodes) {
    if (n.Kind != "defined_term" && n.Kind != "requirement") continue;
    // Nodes already in the snapshot are indexed too, so that a statement about a known term links
    // to it instead of making a twin.
    nodes.insert_or_assign(KnowledgeKindKey(n.Kind, n.NormalizedLabel), n.ID);
  }
  const KnowledgeDocumentPatterns& p = DocumentPatterns();
  int made = 0;
  const std::size_t chunk_count = std::min(limit.chunkEnd, snapshot.Chunks.size());
  for (std::size_t ci = 0; ci < chunk_count && made < limit.edges; ++ci) {
    // The statements append nodes and evidence, never chunks.
    const store::KnowledgeChunk& chunk = snapshot.Chunks[ci];
    const auto sections = in.sectionsOfFile.find(chunk.FileID);
    const auto file_node = in.fileNodeOfFile.find(chunk.FileID);
    forEachKnowledgeLine(chunk.Text, chunk.StartLine, [&](std::string_view line, int number) {
      // Returning leaves only this callback, not the walk over the lines, so the limit is tested
      // again for each line.
      if (made >= limit.edges) return;
      // Copied: a statement's new node may move the node it names.
      std::string owner;
      if (sections != in.sectionsOfFile.end()) {
        const KnowledgeRelationInputs::Citations& cited = sections->second;
        const auto after = std::upper_bound(
            cited.begin(), cited.end(), number,
            [](int n, const KnowledgeRelationInputs::Citation& c) { return n < c.line; });
        if (after != cited.begin()) owner = snapshot.Nodes[(after - 1)->node].ID;
      }
      // Text above the first section, or in a file without sections, belongs to the file node.
      // With neither, the line is skipped.
      if (owner.empty() && file_node != in.fileNodeOfFile.end()) {
        owner = snapshot.Nodes[file_node->second].ID;
      }
      if (owner.empty()) return;
      const KnowledgeStatementPlace place{chunk.ID, number, nodes, in.edges};
      re2::StringPiece term;
      // One line may both define a term and state a requirement, so the two tests are independent.
      // Only new edges count towards the limit.
      if (RE2::PartialMatch(line, p.definition, &term) &&
          appendKnowledgeDocumentEdge(snapshot, owner, "defined_term", "defines",
                                      std::string_view(term.data(), term.size()), place)) {
        ++made;
      }
      // The whole line is the requirement's label, not just the keyword.
      if (RE2::PartialMatch(line, p.requirement) &&
          appendKnowledgeDocumentEdge(snapshot, owner, "requirement", "requires", line, place)) {
        ++made;
      }
    });
  }
}

// Links the file node, not a section, to each file named on a line with the keyword. Word order is
// not looked at: in new.md, "`new.md` replaces `old.md`" gives two references, of which the file
// itself is dropped and old.md gets the edge.
void appendKnowledgeSupersedesEdges(KnowledgeRelationInputs& in, std::string_view profile) {
  if (!KnowledgeDocumentProfile(profile)) return;
  const knowledgeFileNodeIndex& index = in.fileNodes.links;
  if (index.byLabel.empty() && index.byName.empty()) return;
  const RE2& keyword = DocumentPatterns().supersede;
  for (const store::KnowledgeChunk& chunk : in.snapshot.Chunks) {
    const auto source = in.fileNodeOfFile.find(chunk.FileID);
    if (source == in.fileNodeOfFile.end()) continue;
    // Most chunks name no keyword: one search of the chunk spares one per line.
    if (!RE2::PartialMatch(chunk.Text, keyword)) continue;
    const std::string& source_id = in.snapshot.Nodes[source->second].ID;  // no node added
    forEachKnowledgeLine(chunk.Text, chunk.StartLine, [&](std::string_view line, int number) {
      if (!RE2::PartialMatch(line, keyword)) return;
      for (const std::string& ref : knowledgeSupersedeReferences(line)) {
        const std::string target = resolveKnowledgeLinkTarget(ref, index);
        if (target.empty() || target == source_id) continue;
        in.edges.Append(source_id, target, "supersedes", chunk.ID, number, number);
      }
    });
  }
}

}  // namespace quarn::agentruntime::knowledge
