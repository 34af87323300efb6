#include "internal/agentruntime/knowledge/edge_set.hpp"

#include "internal/util/id.hpp"

namespace quarn::agentruntime::knowledge {

std::string knowledgeEdgeKey(std::string_view from, std::string_view to,
                             std::string_view relation) {
  std::string key;
  key.reserve(from.size() + to.size() + relation.size() + 2);
  key.append(from).push_back('\0');
  key.append(to).push_back('\0');
  key.append(relation);
  return key;
}

std::size_t KnowledgeEdgeSet::Hash::operator()(const Probe& p) const {
  const std::size_t h = std::hash<std::string_view>()(p.from);
  return h ^ (std::hash<std::string_view>()(p.to) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t KnowledgeEdgeSet::Hash::operator()(std::size_t i) const {
  const store::KnowledgeEdge& e = (*edges)[i];
  return (*this)(Probe{e.FromNodeID, e.ToNodeID});
}

KnowledgeEdgeSet::Probe KnowledgeEdgeSet::Equal::of(std::size_t i) const {
  const store::KnowledgeEdge& e = (*edges)[i];
  return Probe{e.FromNodeID, e.ToNodeID};
}

bool KnowledgeEdgeSet::Equal::operator()(std::size_t a, std::size_t b) const {
  return (*this)(of(a), b);
}

bool KnowledgeEdgeSet::Equal::operator()(const Probe& a, std::size_t b) const {
  const Probe p = of(b);
  return a.from == p.from && a.to == p.to;
}

bool KnowledgeEdgeSet::Equal::operator()(std::size_t a, const Probe& b) const {
  return (*this)(b, a);
}

KnowledgeEdgeSet::KnowledgeEdgeSet(store::KnowledgeGraphSnapshot& snapshot)
    : snapshot_(snapshot), found_(snapshot.Edges.size()) {}

KnowledgeEdgeSet::Keys& KnowledgeEdgeSet::KeysOf(std::string_view relation) const {
  for (auto& [r, keys] : relations_) {
    if (r == relation) return keys;
  }
  const std::vector<store::KnowledgeEdge>& edges = snapshot_.Edges;
  Keys& keys =
      relations_.emplace_back(std::string(relation), Keys(16, Hash{&edges}, Equal{&edges})).second;
  for (std::size_t i = 0; i < found_; ++i) {
    if (edges[i].RelationType == relation) keys.insert(i);
  }
  return keys;
}

bool KnowledgeEdgeSet::Contains(std::string_view from, std::string_view to,
                                std::string_view relation) const {
  return KeysOf(relation).contains(Probe{from, to});
}

bool KnowledgeEdgeSet::Append(std::string_view from, std::string_view to, std::string_view relation,
                              std::string_view chunk_id, int start_line, int end_line) {
  if (from == to || Contains(from, to, relation)) return false;
  store::KnowledgeEdge edge;
  edge.ID = GenerateSequentialID();
  edge.SnapshotID = snapshot_.Snapshot.ID;
  edge.FromNodeID = std::string(from);
  edge.ToNodeID = std::string(to);
  edge.RelationType = std::string(relation);
  edge.Confidence = 1.0;
  store::KnowledgeEvidence evidence;
  evidence.ID = GenerateSequentialID();
  evidence.SnapshotID = snapshot_.Snapshot.ID;
  evidence.EdgeID = edge.ID;
  evidence.ChunkID = std::string(chunk_id);
  evidence.StartLine = start_line;
  evidence.EndLine = end_line;
  evidence.Confidence = 1.0;
  snapshot_.Edges.push_back(std::move(edge));
  snapshot_.Evidence.push_back(std::move(evidence));
  KeysOf(relation).insert(snapshot_.Edges.size() - 1);
  return true;
}

std::string appendKnowledgeFactNode(store::KnowledgeGraphSnapshot& snapshot, std::string_view kind,
                                    std::string_view label, std::string_view normalized,
                                    const std::string& chunk_id, int line) {
  store::KnowledgeNode node;
  node.ID = GenerateSequentialID();
  node.SnapshotID = snapshot.Snapshot.ID;
  node.Kind = std::string(kind);
  node.Label = std::string(label);
  node.NormalizedLabel = std::string(normalized);
  node.Summary = std::string(label);
  node.Status = "fact";
  node.Confidence = 1.0;
  store::KnowledgeEvidence evidence;
  evidence.ID = GenerateSequentialID();
  evidence.SnapshotID = snapshot.Snapshot.ID;
  evidence.NodeID = node.ID;
  evidence.ChunkID = chunk_id;
  evidence.StartLine = line;
  evidence.EndLine = line;
  evidence.Confidence = 1.0;
  std::string id = node.ID;
  snapshot.Nodes.push_back(std::move(node));
  snapshot.Evidence.push_back(std::move(evidence));
  return id;
}

}  // namespace quarn::agentruntime::knowledge
