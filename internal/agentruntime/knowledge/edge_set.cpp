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

KnowledgeEdgeSet::KnowledgeEdgeSet(store::KnowledgeGraphSnapshot& snapshot) : snapshot_(snapshot) {
  keys_.reserve(snapshot.Edges.size() * 2 + 16);
  for (const store::KnowledgeEdge& e : snapshot.Edges) {
    keys_.insert(knowledgeEdgeKey(e.FromNodeID, e.ToNodeID, e.RelationType));
  }
}

bool KnowledgeEdgeSet::Contains(std::string_view from, std::string_view to,
                                std::string_view relation) const {
  return keys_.contains(knowledgeEdgeKey(from, to, relation));
}

bool KnowledgeEdgeSet::Append(const std::string& from, const std::string& to,
                              std::string_view relation, const std::string& chunk_id,
                              int start_line, int end_line) {
  if (from == to) return false;
  if (!keys_.insert(knowledgeEdgeKey(from, to, relation)).second) return false;
  store::KnowledgeEdge edge;
  edge.ID = GenerateID();
  edge.SnapshotID = snapshot_.Snapshot.ID;
  edge.FromNodeID = from;
  edge.ToNodeID = to;
  edge.RelationType = std::string(relation);
  edge.Confidence = 1.0;
  store::KnowledgeEvidence evidence;
  evidence.ID = GenerateID();
  evidence.SnapshotID = snapshot_.Snapshot.ID;
  evidence.EdgeID = edge.ID;
  evidence.ChunkID = chunk_id;
  evidence.StartLine = start_line;
  evidence.EndLine = end_line;
  evidence.Confidence = 1.0;
  snapshot_.Edges.push_back(std::move(edge));
  snapshot_.Evidence.push_back(std::move(evidence));
  return true;
}

std::string appendKnowledgeFactNode(store::KnowledgeGraphSnapshot& snapshot, std::string_view kind,
                                    std::string_view label, std::string_view normalized,
                                    const std::string& chunk_id, int line) {
  store::KnowledgeNode node;
  node.ID = GenerateID();
  node.SnapshotID = snapshot.Snapshot.ID;
  node.Kind = std::string(kind);
  node.Label = std::string(label);
  node.NormalizedLabel = std::string(normalized);
  node.Summary = std::string(label);
  node.Status = "fact";
  node.Confidence = 1.0;
  store::KnowledgeEvidence evidence;
  evidence.ID = GenerateID();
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
