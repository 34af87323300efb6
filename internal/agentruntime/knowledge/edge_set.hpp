// What every rule-based relation builder shares: one edge per (from, to, relation) across
// builders and reused file graphs, no self-edges, and one evidence row per new edge.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/agentruntime/knowledge/store.hpp"

namespace quarn::agentruntime::knowledge {

std::string knowledgeEdgeKey(std::string_view from, std::string_view to, std::string_view relation);

/// The edge keys of a snapshot as a builder found it at its start, and the appends of that
/// builder. Holds a reference: the snapshot must outlive it. Edges are held by their place
/// in the snapshot, keyed by their fields: no key is built per edge.
class KnowledgeEdgeSet {
 public:
  explicit KnowledgeEdgeSet(store::KnowledgeGraphSnapshot& snapshot);

  bool Contains(std::string_view from, std::string_view to, std::string_view relation) const;
  /// Appends the edge and its evidence unless it is a self-edge or its key exists; true
  /// when appended.
  bool Append(const std::string& from, const std::string& to, std::string_view relation,
              const std::string& chunk_id, int start_line, int end_line);

 private:
  struct Probe {
    std::string_view from, to, relation;
  };
  struct Hash {
    using is_transparent = void;
    const std::vector<store::KnowledgeEdge>* edges;
    std::size_t operator()(const Probe& p) const;
    std::size_t operator()(std::size_t i) const;
  };
  struct Equal {
    using is_transparent = void;
    const std::vector<store::KnowledgeEdge>* edges;
    Probe of(std::size_t i) const;
    bool operator()(std::size_t a, std::size_t b) const;
    bool operator()(const Probe& a, std::size_t b) const;
    bool operator()(std::size_t a, const Probe& b) const;
  };

  store::KnowledgeGraphSnapshot& snapshot_;
  std::unordered_set<std::size_t, Hash, Equal> keys_;
};

/// Appends a rule-made node ("module", "defined_term", "requirement": status "fact",
/// confidence 1) with one evidence row on the chunk and line; returns its id.
std::string appendKnowledgeFactNode(store::KnowledgeGraphSnapshot& snapshot, std::string_view kind,
                                    std::string_view label, std::string_view normalized,
                                    const std::string& chunk_id, int line);

}  // namespace quarn::agentruntime::knowledge
