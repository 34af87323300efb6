// Node identity in a built snapshot: the store keeps one node per kind and normalised label.
// Normalising lower-cases, so two files whose paths differ only in case (xt_MARK.h beside
// xt_mark.h) would give their file, section and symbol nodes one key; those nodes belong to
// different files and stay apart, the path itself telling them apart. Entity nodes (modules,
// terms, requirements, candidates) that meet on one key are one entity: they merge.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/agentruntime/knowledge/edge_set.hpp"
#include "internal/agentruntime/knowledge/relation_builders.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

std::string NodeKey(std::string_view kind, std::string_view normalized) {
  std::string key(kind);
  key.push_back('\0');
  key.append(normalized);
  return key;
}

// The relative path each file-scoped node belongs to: a file node's label, else the file of
// the chunk that holds its first evidence.
std::unordered_map<std::string, std::string> FileScopedOwners(
    const store::KnowledgeGraphSnapshot& s, const std::unordered_set<std::string>& wanted) {
  std::unordered_map<std::string, std::string> owners;
  std::unordered_map<std::string, const std::string*> path_of_file;
  for (const store::KnowledgeFile& f : s.Files) path_of_file.emplace(f.ID, &f.RelativePath);
  std::unordered_map<std::string, const std::string*> path_of_chunk;
  for (const store::KnowledgeChunk& c : s.Chunks) {
    if (auto it = path_of_file.find(c.FileID); it != path_of_file.end()) {
      path_of_chunk.emplace(c.ID, it->second);
    }
  }
  for (const store::KnowledgeNode& n : s.Nodes) {
    if (n.Kind == "file" && wanted.contains(n.ID)) owners.emplace(n.ID, n.Label);
  }
  for (const store::KnowledgeEvidence& e : s.Evidence) {
    if (e.NodeID.empty() || !wanted.contains(e.NodeID) || owners.contains(e.NodeID)) continue;
    if (auto it = path_of_chunk.find(e.ChunkID); it != path_of_chunk.end()) {
      owners.emplace(e.NodeID, *it->second);
    }
  }
  return owners;
}

// Points every reference to a merged node at the node it merged into, then drops the edges
// that became loops or repeats (their evidence moves to the edge that stays).
void RewriteMergedNodes(store::KnowledgeGraphSnapshot& s,
                        const std::unordered_map<std::string, std::string>& into) {
  auto target = [&](std::string& id) {
    if (auto it = into.find(id); it != into.end()) id = it->second;
  };
  std::unordered_map<std::string, std::string> edge_into;
  std::unordered_map<std::string, std::string> edge_by_key;
  std::unordered_set<std::string> dropped_edges;
  std::vector<store::KnowledgeEdge> edges;
  edges.reserve(s.Edges.size());
  for (store::KnowledgeEdge& e : s.Edges) {
    target(e.FromNodeID);
    target(e.ToNodeID);
    if (e.FromNodeID == e.ToNodeID) {
      dropped_edges.insert(e.ID);
      continue;
    }
    auto [it, fresh] =
        edge_by_key.try_emplace(knowledgeEdgeKey(e.FromNodeID, e.ToNodeID, e.RelationType), e.ID);
    if (!fresh) {
      edge_into.emplace(e.ID, it->second);
      continue;
    }
    edges.push_back(std::move(e));
  }
  s.Edges = std::move(edges);
  std::vector<store::KnowledgeEvidence> evidence;
  evidence.reserve(s.Evidence.size());
  for (store::KnowledgeEvidence& e : s.Evidence) {
    target(e.NodeID);
    if (!e.EdgeID.empty()) {
      if (dropped_edges.contains(e.EdgeID)) {
        if (e.NodeID.empty()) continue;
        e.EdgeID.clear();
      } else if (auto it = edge_into.find(e.EdgeID); it != edge_into.end()) {
        e.EdgeID = it->second;
      }
    }
    evidence.push_back(std::move(e));
  }
  s.Evidence = std::move(evidence);
  for (store::KnowledgeEntityAlias& a : s.Aliases) target(a.NodeID);
}

}  // namespace

bool knowledgeFileScopedKind(std::string_view kind) {
  return kind == "file" || kind == "section" || kind == "symbol";
}

void separateKnowledgeNodeIdentities(store::KnowledgeGraphSnapshot* snapshot) {
  if (snapshot == nullptr) return;
  store::KnowledgeGraphSnapshot& s = *snapshot;
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  by_key.reserve(s.Nodes.size());
  bool collided = false;
  for (std::size_t i = 0; i < s.Nodes.size(); ++i) {
    auto& group = by_key[NodeKey(s.Nodes[i].Kind, s.Nodes[i].NormalizedLabel)];
    group.push_back(i);
    collided = collided || group.size() > 1;
  }
  if (!collided) return;

  std::unordered_set<std::string> scoped;
  for (const auto& [key, group] : by_key) {
    if (group.size() < 2 || !knowledgeFileScopedKind(s.Nodes[group.front()].Kind)) continue;
    for (std::size_t i : group) scoped.insert(s.Nodes[i].ID);
  }
  const std::unordered_map<std::string, std::string> owners = FileScopedOwners(s, scoped);

  std::unordered_map<std::string, std::string> merged_into;
  std::unordered_set<std::string> merged;
  for (const auto& [key, group] : by_key) {
    if (group.size() < 2) continue;
    if (!knowledgeFileScopedKind(s.Nodes[group.front()].Kind)) {
      for (std::size_t k = 1; k < group.size(); ++k) {
        merged_into.emplace(s.Nodes[group[k]].ID, s.Nodes[group.front()].ID);
        merged.insert(s.Nodes[group[k]].ID);
      }
      continue;
    }
    // The byte-wise first path keeps the plain key, whatever order the walk met the files
    // in; every other file's node carries its exact path after the key.
    auto path_of = [&](std::size_t i) -> const std::string& {
      static const std::string kNone;
      auto it = owners.find(s.Nodes[i].ID);
      return it == owners.end() ? kNone : it->second;
    };
    const std::size_t keeper = *std::min_element(
        group.begin(), group.end(),
        [&](std::size_t a, std::size_t b) { return path_of(a) < path_of(b); });
    for (std::size_t i : group) {
      if (i == keeper) continue;
      if (path_of(i) == path_of(keeper)) {
        // The same file twice: one node after all.
        merged_into.emplace(s.Nodes[i].ID, s.Nodes[keeper].ID);
        merged.insert(s.Nodes[i].ID);
        continue;
      }
      s.Nodes[i].NormalizedLabel.push_back('\0');
      s.Nodes[i].NormalizedLabel.append(path_of(i));
    }
  }
  if (merged_into.empty()) return;
  std::erase_if(s.Nodes,
                [&](const store::KnowledgeNode& n) { return merged.contains(n.ID); });
  RewriteMergedNodes(s, merged_into);
}

}  // namespace quarn::agentruntime::knowledge
