// What every rule-based relation builder shares: the file nodes it resolves against, one edge
// per (from, to, relation) across builders and reused file graphs, no self-edges, one evidence
// row per new edge, and where the snapshot's evidence places its structural nodes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/agentruntime/knowledge/relation_builders.hpp"
#include "internal/agentruntime/knowledge/store.hpp"

namespace quarn::agentruntime::knowledge {

std::string knowledgeEdgeKey(std::string_view from, std::string_view to, std::string_view relation);

/// The edge keys of a snapshot as the builders found it at their start, and their appends.
/// Holds a reference: the snapshot must outlive it. Edges are held by their place in the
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

/// What the builders look up among file nodes, of which they never make one. Made from nodes
/// in snapshot order, passing over the other kinds; holds copies. A build in parts makes it
/// once from every file's node, in walk order, for all its parts.
struct KnowledgeFileNodeLookups {
  explicit KnowledgeFileNodeLookups(const std::vector<store::KnowledgeNode>& nodes);

  /// Each file node and a test file's node of its directory, in node and candidate order.
  struct TestedFile {
    std::string file, test;
  };

  /// The first node of each path.
  std::unordered_map<std::string, std::string> byLabel;
  /// The first node of each lower-cased path, and the node of a lower-cased file name that
  /// only one such path ends in.
  std::unordered_map<std::string, std::string> byLowerLabel;
  std::unordered_map<std::string, std::string> byOnlyLowerName;
  /// Link targets by normalised path and by file name.
  knowledgeFileNodeIndex links;
  std::vector<TestedFile> testedBy;
};

/// What the builders of one call share, made at its start: the file nodes they resolve
/// against, one edge set, and where the evidence of that moment places the file, section and
/// symbol nodes (no builder adds a row that cites one). Nodes are held by their place in
/// `snapshot.Nodes`, which the builders only append to; chunks and files by address, as no
/// builder adds one. Holds references: the snapshot and the lookups must outlive it.
struct KnowledgeRelationInputs {
  KnowledgeRelationInputs(store::KnowledgeGraphSnapshot& snapshot,
                          const KnowledgeFileNodeLookups& file_nodes);

  /// The first chunk or file of an id; null when none.
  const store::KnowledgeChunk* Chunk(std::string_view id) const;
  const store::KnowledgeFile* File(std::string_view id) const;

  /// A node cited on a line: its place in `snapshot.Nodes`.
  struct Citation {
    std::size_t node = 0;
    int line = 0;
  };
  using Citations = std::vector<Citation>;  // by line; rows of one line in evidence order

  store::KnowledgeGraphSnapshot& snapshot;
  const KnowledgeFileNodeLookups& fileNodes;
  KnowledgeEdgeSet edges;
  /// By chunk id: the section cited on the chunk's lowest line (on a tie, the first row).
  std::unordered_map<std::string_view, Citation> firstSectionOfChunk;
  /// By file id: its section and symbol citations, and the first file node cited.
  std::unordered_map<std::string_view, Citations> sectionsOfFile;
  std::unordered_map<std::string_view, Citations> symbolsOfFile;
  std::unordered_map<std::string_view, std::size_t> fileNodeOfFile;

 private:
  std::unordered_map<std::string_view, const store::KnowledgeChunk*> chunks_;
  std::unordered_map<std::string_view, const store::KnowledgeFile*> files_;
};

}  // namespace quarn::agentruntime::knowledge
