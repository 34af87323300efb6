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
  RE2 link{R"re(\[[^\]]*\]\(([^)\s]+)\))re"};
  RE2 definition{R"re(^\s*(?:\*\*|__)\s*([^*_\n]{2,80}?)\s*(?:\*\*|__)\s*[:\-–—]\s*(\S.*)$)re"};
  RE2 requirement{R"re(\b(?:MUST NOT|MUST|SHALL NOT|SHALL|REQUIRED|SHOULD NOT|SHOULD)\b)re"};
  RE2 supersede{R"re(\b(?:supersedes|obsoletes|replaces)\b)re"};
  RE2 quoted{R"re(["'`]([^"'`]{1,120})["'`])re"};
  RE2 pathLike{R"re([A-Za-z0-9_./-]+\.[A-Za-z0-9]{1,8})re"};
};

const KnowledgeDocumentPatterns& DocumentPatterns() {
  static const KnowledgeDocumentPatterns patterns;
  return patterns;
}

// Calls fn(match, group1) for each non-overlapping match, left to right.
template <class Fn>
void ForEachKnowledgeMatch(const RE2& re, std::string_view text, Fn&& fn) {
  const int groups = std::min(re.NumberOfCapturingGroups(), 1) + 1;
  re2::StringPiece sub[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, sub, groups)) {
    const std::size_t end = static_cast<std::size_t>(sub[0].data() - text.data()) + sub[0].size();
    fn(std::string_view(sub[0].data(), sub[0].size()),
       groups > 1 && sub[1].data() != nullptr ? std::string_view(sub[1].data(), sub[1].size())
                                              : std::string_view());
    pos = end > pos ? end : pos + 1;
  }
}

using KnowledgeNodeKeyIndex = std::unordered_map<std::string, std::string>;

std::string KnowledgeKindKey(std::string_view kind, std::string_view normalized) {
  std::string key(kind);
  key.push_back('\0');
  key.append(normalized);
  return key;
}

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
  if (label.empty() || normalized.empty()) return false;
  std::string key = KnowledgeKindKey(kind, normalized);
  auto node = place.nodes.find(key);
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

knowledgeFileNodeIndex buildKnowledgeFileNodeIndex(const store::KnowledgeGraphSnapshot& s) {
  knowledgeFileNodeIndex index;
  for (const store::KnowledgeNode& n : s.Nodes) {
    if (n.Kind != "file") continue;
    index.byLabel.insert_or_assign(n.NormalizedLabel, n.ID);
    index.byName.emplace(normalizeKnowledgeLabel(knowledgeLastPathElement(n.Label)), n.ID);
  }
  return index;
}

std::string resolveKnowledgeLinkTarget(std::string_view raw, const knowledgeFileNodeIndex& index) {
  std::string_view target = TrimSpace(raw);
  if (target.empty() || target.starts_with('/') || target.find("://") != std::string_view::npos ||
      target.starts_with('#')) {
    return {};
  }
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
  if (const auto it = index.byName.find(normalizeKnowledgeLabel(knowledgeLastPathElement(target)));
      it != index.byName.end()) {
    return it->second;
  }
  return {};
}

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

void appendKnowledgeReferenceEdges(store::KnowledgeGraphSnapshot* snapshot) {
  if (snapshot == nullptr) return;
  const knowledgeFileNodeIndex index = buildKnowledgeFileNodeIndex(*snapshot);
  if (index.byLabel.empty() && index.byName.empty()) return;
  std::unordered_map<std::string, const store::KnowledgeNode*> node_by_id;
  for (const store::KnowledgeNode& n : snapshot->Nodes) node_by_id.emplace(n.ID, &n);
  // A chunk's links belong to its first section by line, whatever order the evidence is in
  // (a reused file's comes in the store's order).
  std::unordered_map<std::string, const store::KnowledgeEvidence*> first_section;
  for (const store::KnowledgeEvidence& e : snapshot->Evidence) {
    if (e.NodeID.empty()) continue;
    const auto node = node_by_id.find(e.NodeID);
    if (node == node_by_id.end() || node->second->Kind != "section") continue;
    auto [it, fresh] = first_section.emplace(e.ChunkID, &e);
    if (!fresh && e.StartLine < it->second->StartLine) it->second = &e;
  }
  std::unordered_map<std::string, std::string> section_of_chunk;
  section_of_chunk.reserve(first_section.size());
  for (const auto& [chunk, e] : first_section) section_of_chunk.emplace(chunk, e->NodeID);
  if (section_of_chunk.empty()) return;
  KnowledgeEdgeSet edges(*snapshot);
  const RE2& link = DocumentPatterns().link;
  for (std::size_t ci = 0; ci < snapshot->Chunks.size(); ++ci) {
    const store::KnowledgeChunk& chunk = snapshot->Chunks[ci];
    const auto section = section_of_chunk.find(chunk.ID);
    if (section == section_of_chunk.end()) continue;
    ForEachKnowledgeMatch(link, chunk.Text, [&](std::string_view, std::string_view target) {
      const std::string file = resolveKnowledgeLinkTarget(target, index);
      if (file.empty() || file == section->second) return;
      edges.Append(section->second, file, "references", chunk.ID, chunk.StartLine, chunk.EndLine);
    });
  }
}

void appendKnowledgeDocumentEdges(store::KnowledgeGraphSnapshot* snapshot,
                                  std::string_view profile, knowledgeDocumentLimit limit) {
  if (snapshot == nullptr || !KnowledgeDocumentProfile(profile) || limit.edges <= 0) return;
  std::unordered_map<std::string, const store::KnowledgeChunk*> chunk_by_id;
  for (const store::KnowledgeChunk& c : snapshot->Chunks) chunk_by_id.emplace(c.ID, &c);
  std::unordered_map<std::string, const store::KnowledgeNode*> node_by_id;
  for (const store::KnowledgeNode& n : snapshot->Nodes) node_by_id.emplace(n.ID, &n);
  std::unordered_map<std::string, std::string> file_node_of;
  std::unordered_map<std::string, std::vector<knowledgeSymbolDecl>> sections_of;
  for (const store::KnowledgeEvidence& e : snapshot->Evidence) {
    if (e.NodeID.empty()) continue;
    const auto node = node_by_id.find(e.NodeID);
    const auto chunk = chunk_by_id.find(e.ChunkID);
    if (node == node_by_id.end() || chunk == chunk_by_id.end()) continue;
    if (node->second->Kind == "file") {
      file_node_of.emplace(chunk->second->FileID, node->second->ID);
    } else if (node->second->Kind == "section") {
      sections_of[chunk->second->FileID].push_back({node->second->ID, "", e.StartLine});
    }
  }
  for (auto& [file, sections] : sections_of) {
    std::stable_sort(sections.begin(), sections.end(),
                     [](const knowledgeSymbolDecl& a, const knowledgeSymbolDecl& b) {
                       return a.declLine < b.declLine;
                     });
  }
  KnowledgeNodeKeyIndex nodes;
  for (const store::KnowledgeNode& n : snapshot->Nodes) {
    nodes.insert_or_assign(KnowledgeKindKey(n.Kind, n.NormalizedLabel), n.ID);
  }
  KnowledgeEdgeSet edges(*snapshot);
  const KnowledgeDocumentPatterns& p = DocumentPatterns();
  int made = 0;
  const std::size_t chunk_count = std::min(limit.chunkEnd, snapshot->Chunks.size());
  for (std::size_t ci = 0; ci < chunk_count && made < limit.edges; ++ci) {
    // Copied: the statements append nodes and evidence, never chunks, but keep it simple.
    const std::string chunk_id = snapshot->Chunks[ci].ID;
    const std::string file_id = snapshot->Chunks[ci].FileID;
    const std::string text = snapshot->Chunks[ci].Text;
    const int start = snapshot->Chunks[ci].StartLine;
    const auto sections = sections_of.find(file_id);
    const auto file_node = file_node_of.find(file_id);
    forEachKnowledgeLine(text, start, [&](std::string_view line, int number) {
      if (made >= limit.edges) return;
      std::string owner;
      if (sections != sections_of.end()) {
        const auto after =
            std::upper_bound(sections->second.begin(), sections->second.end(), number,
                             [](int n, const knowledgeSymbolDecl& d) { return n < d.declLine; });
        if (after != sections->second.begin()) owner = (after - 1)->id;
      }
      if (owner.empty() && file_node != file_node_of.end()) owner = file_node->second;
      if (owner.empty()) return;
      const KnowledgeStatementPlace place{chunk_id, number, nodes, edges};
      re2::StringPiece term;
      if (RE2::PartialMatch(line, p.definition, &term) &&
          appendKnowledgeDocumentEdge(*snapshot, owner, "defined_term", "defines",
                                      std::string_view(term.data(), term.size()), place)) {
        ++made;
      }
      if (RE2::PartialMatch(line, p.requirement) &&
          appendKnowledgeDocumentEdge(*snapshot, owner, "requirement", "requires", line, place)) {
        ++made;
      }
    });
  }
}

void appendKnowledgeSupersedesEdges(store::KnowledgeGraphSnapshot* snapshot,
                                    std::string_view profile) {
  if (snapshot == nullptr || !KnowledgeDocumentProfile(profile)) return;
  const knowledgeFileNodeIndex index = buildKnowledgeFileNodeIndex(*snapshot);
  if (index.byLabel.empty() && index.byName.empty()) return;
  std::unordered_map<std::string, const store::KnowledgeChunk*> chunk_by_id;
  for (const store::KnowledgeChunk& c : snapshot->Chunks) chunk_by_id.emplace(c.ID, &c);
  std::unordered_map<std::string, const store::KnowledgeNode*> node_by_id;
  for (const store::KnowledgeNode& n : snapshot->Nodes) node_by_id.emplace(n.ID, &n);
  std::unordered_map<std::string, std::string> source_of;
  for (const store::KnowledgeEvidence& e : snapshot->Evidence) {
    if (e.NodeID.empty()) continue;
    const auto node = node_by_id.find(e.NodeID);
    const auto chunk = chunk_by_id.find(e.ChunkID);
    if (node == node_by_id.end() || node->second->Kind != "file" || chunk == chunk_by_id.end()) {
      continue;
    }
    source_of.emplace(chunk->second->FileID, node->second->ID);
  }
  KnowledgeEdgeSet edges(*snapshot);
  const RE2& keyword = DocumentPatterns().supersede;
  for (std::size_t ci = 0; ci < snapshot->Chunks.size(); ++ci) {
    const store::KnowledgeChunk& chunk = snapshot->Chunks[ci];
    const auto source = source_of.find(chunk.FileID);
    if (source == source_of.end()) continue;
    // Most chunks name no keyword: one search of the chunk spares one per line.
    if (!RE2::PartialMatch(chunk.Text, keyword)) continue;
    forEachKnowledgeLine(chunk.Text, chunk.StartLine, [&](std::string_view line, int number) {
      if (!RE2::PartialMatch(line, keyword)) return;
      for (const std::string& ref : knowledgeSupersedeReferences(line)) {
        const std::string target = resolveKnowledgeLinkTarget(ref, index);
        if (target.empty() || target == source->second) continue;
        edges.Append(source->second, target, "supersedes", chunk.ID, number, number);
      }
    });
  }
}

}  // namespace quarn::agentruntime::knowledge
