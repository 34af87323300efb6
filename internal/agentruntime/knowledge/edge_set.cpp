/*
 * Grows a graph snapshot by edges and fact nodes, giving each one evidence row, and indexes what
 * is already there. An edge is added only after a lookup in the key set of its relation, which is
 * filled from the snapshot on first use and then kept up by each append. The file lookups come
 * first, as the shared inputs refer to them. The inputs then read the evidence once to place
 * sections, symbols and files, storing positions in the node list because that list may grow and
 * move.
 */
#include "internal/agentruntime/knowledge/edge_set.hpp"

#include <algorithm>

#include "internal/util/id.hpp"
#include "internal/util/strings.hpp"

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

// The relation is left out because each one has its own key set. Mixing is not symmetric, so that
// an edge and its reverse do not collide as a rule.
std::size_t KnowledgeEdgeSet::Hash::operator()(const Probe& p) const {
  const std::size_t h = std::hash<std::string_view>()(p.from);
  return h ^ (std::hash<std::string_view>()(p.to) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Must agree with the hash of a `Probe` of the same ends, or a lookup by ends would miss the
// stored position. It goes through the vector itself, so growth of the vector does no harm, but
// removing or reordering edges would make stored positions wrong.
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

// The count is fixed here; edges added later enter the key sets through `Append` only.
KnowledgeEdgeSet::KnowledgeEdgeSet(store::KnowledgeGraphSnapshot& snapshot)
    : snapshot_(snapshot), found_(snapshot.Edges.size()) {}

// Writes to `relations_` though const, so even two `Contains` calls need outside locking when made
// from different threads. The returned reference holds until a new relation is added, which may
// move the sets.
KnowledgeEdgeSet::Keys& KnowledgeEdgeSet::KeysOf(std::string_view relation) const {
  for (auto& [r, keys] : relations_) {
    if (r == relation) return keys;
  }
  const std::vector<store::KnowledgeEdge>& edges = snapshot_.Edges;
  Keys& keys =
      relations_.emplace_back(std::string(relation), Keys(16, Hash{&edges}, Equal{&edges})).second;
  // Stops at the initial count. If the snapshot began with 5 edges, positions 0 to 4 are scanned
  // here, and the next edge appended enters as position 5. Loaded duplicates collapse into the
  // first.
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
  // The edge must be in the vector before its position is inserted below, since hashing that
  // position reads the edge.
  snapshot_.Edges.push_back(std::move(edge));
  snapshot_.Evidence.push_back(std::move(evidence));
  KeysOf(relation).insert(snapshot_.Edges.size() - 1);
  return true;
}

// Does not look for an existing node: the caller must have checked. Adding one may move the node
// list, so references into it do not survive this call.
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
  // Copied before the node is moved from.
  std::string id = node.ID;
  snapshot.Nodes.push_back(std::move(node));
  snapshot.Evidence.push_back(std::move(evidence));
  return id;
}

KnowledgeFileNodeLookups::KnowledgeFileNodeLookups(const std::vector<store::KnowledgeNode>& nodes)
    : links(buildKnowledgeFileNodeIndex(nodes)) {
  std::vector<const store::KnowledgeNode*> files;
  std::unordered_map<std::string, int> paths_of_name;  // lower-cased paths that end in a name
  for (const store::KnowledgeNode& n : nodes) {
    if (n.Kind != "file") continue;
    files.push_back(&n);
    byLabel.emplace(n.Label, n.ID);
    const std::string lower = ToLowerASCII(n.Label);
    // Paths that differ only in case count as one, so they do not make their shared file name
    // ambiguous.
    if (!byLowerLabel.emplace(lower, n.ID).second) continue;
    const std::string name = lower.empty() ? "." : knowledgeLastPathElement(lower);
    if (++paths_of_name[name] == 1) byOnlyLowerName.emplace(name, n.ID);
  }
  // A name seen in several paths is dropped: "a/util.go" and "b/util.go" leave no entry for
  // "util.go".
  std::erase_if(byOnlyLowerName,
                [&](const auto& named) { return paths_of_name.at(named.first) > 1; });
  // A second pass, because a test file's node may come after that of the file it tests. Candidates
  // match by exact path, and a file is never listed as its own test.
  for (const store::KnowledgeNode* file : files) {
    for (const std::string& candidate : knowledgeTestFilePaths(file->Label)) {
      const auto test = byLabel.find(candidate);
      if (test != byLabel.end() && test->second != file->ID) {
        testedBy.push_back({file->ID, test->second});
      }
    }
  }
}

KnowledgeRelationInputs::KnowledgeRelationInputs(store::KnowledgeGraphSnapshot& snapshot,
                                                 const KnowledgeFileNodeLookups& file_nodes)
    : snapshot(snapshot), fileNodes(file_nodes), edges(snapshot) {
  chunks_.reserve(snapshot.Chunks.size());
  // Keys and pointers refer into the snapshot's own chunks, so that vector must not grow or move
  // while these inputs are in use.
  for (const store::KnowledgeChunk& c : snapshot.Chunks) chunks_.emplace(c.ID, &c);
  files_.reserve(snapshot.Files.size());
  for (const store::KnowledgeFile& f : snapshot.Files) files_.emplace(f.ID, &f);
  // Its keys view node ids and would go stale when nodes are added, so it stays local to the
  // constructor.
  std::unordered_map<std::string_view, std::size_t> node_at;  // the first node of an id
  node_at.reserve(snapshot.Nodes.size());
  for (std::size_t i = 0; i < snapshot.Nodes.size(); ++i) node_at.emplace(snapshot.Nodes[i].ID, i);
  // Rows come grouped by chunk: what a row adds to is looked up again only when its chunk
  // is not the one of the row before.
  const store::KnowledgeChunk* chunk = nullptr;
  Citation* first_section = nullptr;
  Citations* sections = nullptr;
  Citations* symbols = nullptr;
  for (const store::KnowledgeEvidence& e : snapshot.Evidence) {
    // Rows without a node id, such as those written for edges, place nothing.
    if (e.NodeID.empty()) continue;
    const auto node = node_at.find(e.NodeID);
    // Grouping only saves lookups; rows in mixed order give the same result. The cached pointers
    // stay good while the maps grow, as an unordered_map does not move its elements.
    if (chunk == nullptr || chunk->ID != e.ChunkID) {
      chunk = Chunk(e.ChunkID);
      first_section = nullptr;
      sections = symbols = nullptr;
    }
    if (node == node_at.end() || chunk == nullptr) continue;
    const std::string& kind = snapshot.Nodes[node->second].Kind;
    const Citation cited{node->second, e.StartLine};
    if (kind == "section") {
      if (first_section == nullptr) {
        // Keeps the entry of an earlier run of the same chunk; the strict comparison below then
        // replaces it only with a lower line.
        first_section = &firstSectionOfChunk.try_emplace(chunk->ID, cited).first->second;
      }
      if (cited.line < first_section->line) *first_section = cited;
      if (sections == nullptr) sections = &sectionsOfFile[chunk->FileID];
      sections->push_back(cited);
    } else if (kind == "symbol") {
      if (symbols == nullptr) symbols = &symbolsOfFile[chunk->FileID];
      symbols->push_back(cited);
    } else if (kind == "file") {
      fileNodeOfFile.emplace(chunk->FileID, node->second);
    }
  }
  for (auto* of_file : {&sectionsOfFile, &symbolsOfFile}) {
    for (auto& [file, citations] : *of_file) {
      // Stable, so that rows of one line keep their evidence order; the search for a line's
      // section needs this sorting.
      std::stable_sort(citations.begin(), citations.end(),
                       [](const Citation& a, const Citation& b) { return a.line < b.line; });
    }
  }
}

const store::KnowledgeChunk* KnowledgeRelationInputs::Chunk(std::string_view id) const {
  const auto it = chunks_.find(id);
  return it == chunks_.end() ? nullptr : it->second;
}

const store::KnowledgeFile* KnowledgeRelationInputs::File(std::string_view id) const {
  const auto it = files_.find(id);
  return it == files_.end() ? nullptr : it->second;
}

}  // namespace quarn::agentruntime::knowledge
