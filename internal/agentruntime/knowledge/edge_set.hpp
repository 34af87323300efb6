// What every rule-based relation builder shares: one edge per (from, to, relation) across
// builders and reused file graphs, no self-edges, and one evidence row per new edge.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/agentruntime/knowledge/store.hpp"

namespace quarn::agentruntime::knowledge {

std::string knowledgeEdgeKey(std::string_view from, std::string_view to, std::string_view relation);

/// The edge keys of a snapshot as a builder found it at its start, and the appends of that
/// builder. Holds a reference: the snapshot must outlive it. Edges are held by their place in the
/// snapshot, keyed by their ends apart per relation: no key is built per edge, and the edges
/// of a relation are keyed when it is first asked about, so that the structural ones
/// (contains, declares), which no builder makes, never are.
class KnowledgeEdgeSet {
 public:
  explicit KnowledgeEdgeSet(store::KnowledgeGraphSnapshot& snapshot);

  bool Contains(std::string_view from, std::string_view to, std::string_view relation) const;
  /// Appends the edge and its evidence unless it is a self-edge or its key exists; true
  /// when appended.
  bool Append(std::string_view from, std::string_view to, std::string_view relation,
              std::string_view chunk_id, int start_line, int end_line);

 private:
  struct Probe {
    std::string_view from, to;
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
  using Keys = std::unordered_set<std::size_t, Hash, Equal>;

  Keys& KeysOf(std::string_view relation) const;

  store::KnowledgeGraphSnapshot& snapshot_;
  std::size_t found_;  // the edges the snapshot held at the start
  mutable std::vector<std::pair<std::string, Keys>> relations_;  // a handful, keyed lazily
};

/// Appends a rule-made node ("module", "defined_term", "requirement": status "fact",
/// confidence 1) with one evidence row on the chunk and line; returns its id.
std::string appendKnowledgeFactNode(store::KnowledgeGraphSnapshot& snapshot, std::string_view kind,
                                    std::string_view label, std::string_view normalized,
                                    const std::string& chunk_id, int line);

}  // namespace quarn::agentruntime::knowledge
