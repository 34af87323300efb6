// The structural graph of a base: file records, chunks, file, section and symbol nodes with
// their contains and declares edges, then the rule-based relations and the aliases.
#include <algorithm>
#include <cassert>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/agentruntime/knowledge/admission.hpp"
#include "internal/agentruntime/knowledge/chunks.hpp"
#include "internal/agentruntime/knowledge/edge_set.hpp"
#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/ignore_rules.hpp"
#include "internal/agentruntime/knowledge/labels.hpp"
#include "internal/agentruntime/knowledge/manifest_scan.hpp"
#include "internal/agentruntime/knowledge/relation_builders.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/knowledge/tree_walk.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

// Callers fill either the node id or the edge id and pass "" for the other, so one row cites a
// node or an edge. The chunk id ties the line range to stored text.
store::KnowledgeEvidence GraphEvidence(const std::string& snapshot_id, std::string node_id,
                                       std::string edge_id, const std::string& chunk_id,
                                       int start_line, int end_line) {
  store::KnowledgeEvidence e;
  e.ID = GenerateSequentialID();
  e.SnapshotID = snapshot_id;
  e.NodeID = std::move(node_id);
  e.EdgeID = std::move(edge_id);
  e.ChunkID = chunk_id;
  e.StartLine = start_line;
  e.EndLine = end_line;
  e.Confidence = 1.0;
  return e;
}

}  // namespace

// A reused file does not bring the entity nodes along; the builders make them again over
// every chunk, so that they cite what a full build cites.
bool knowledgeEntityNodeKind(std::string_view kind) {
  // buildGraph hands this predicate to AppendKnowledgeFileGraph for reused files. File, section
  // and symbol nodes fall outside it.
  return kind == "module" || kind == "defined_term" || kind == "requirement";
}

// Appends one file's rows to the snapshot: its record, then the file node, then a node, an edge
// and their evidence for the markers found, and the chunks last. Ids are generated here, so later
// rows can refer to earlier ones without searching the snapshot. Does nothing when either pointer
// is null.
void KnowledgeBaseService::indexSourceFile(const knowledgeSourceFile* file,
                                           store::KnowledgeGraphSnapshot* snapshot) const {
  if (file == nullptr || snapshot == nullptr) return;
  // A reference is enough: it points into the Snapshot header, not into the vectors that grow
  // below.
  const std::string& sid = snapshot->Snapshot.ID;
  store::KnowledgeFile record;
  record.ID = GenerateSequentialID();
  record.SnapshotID = sid;
  record.RelativePath = file->relativePath;
  // Hash and size are taken from the raw bytes, while title, chunks and markers come from the
  // text.
  record.ContentSHA256 = knowledgeSHA256(file->data);
  record.ByteSize = static_cast<std::int64_t>(file->data.size());
  record.MediaType = file->mediaType;
  record.Title = knowledgeFileTitle(file->relativePath, file->text);
  record.Status = "indexed";
  // Copied out first, because the record is moved into the snapshot just below.
  const std::string file_id = record.ID;
  const std::string title = record.Title;
  snapshot->Files.push_back(std::move(record));

  std::vector<store::KnowledgeChunk> chunks =
      knowledgeChunks(sid, file_id, file->text, policy_.MaxChunkBytes);
  // Evidence has to cite a chunk, and chunks.front() below needs one to exist. Returning after the
  // record was pushed keeps the file listed, with no node.
  if (chunks.empty()) return;

  store::KnowledgeNode file_node;
  file_node.ID = GenerateSequentialID();
  file_node.SnapshotID = sid;
  file_node.Kind = "file";
  file_node.Label = file->relativePath;
  file_node.NormalizedLabel = normalizeKnowledgeLabel(file->relativePath);
  file_node.Summary = title;
  const std::string file_node_id = file_node.ID;
  snapshot->Nodes.push_back(std::move(file_node));
  // The file node cites the first chunk as a whole, with that chunk's own line range.
  snapshot->Evidence.push_back(GraphEvidence(sid, file_node_id, "", chunks.front().ID,
                                             chunks.front().StartLine, chunks.front().EndLine));

  // Both maps live for one call, so repeats are folded within a file and not across files. They
  // map a key to the id already given out.
  std::unordered_map<std::string, std::string> node_by_key;
  std::unordered_map<std::string, std::string> edge_by_key;
  for (const knowledgeMarker& marker : knowledgeMarkers(file->relativePath, file->text)) {
    const store::KnowledgeChunk* chunk = nullptr;
    // The first chunk whose range holds the marker's line is the one cited; both ends count, so a
    // marker on a chunk's last line belongs to it.
    for (const store::KnowledgeChunk& c : chunks) {
      if (c.StartLine <= marker.line && c.EndLine >= marker.line) {
        chunk = &c;
        break;
      }
    }
    // A marker outside all chunks has nothing to cite and leaves neither node nor edge.
    if (chunk == nullptr) continue;
    // The path in the key keeps equal headings of different files apart, and the NUL marks where
    // path ends and label begins. "Setup" in cmd/Main.go becomes "cmd/main.go", NUL, "setup".
    std::string joined = file->relativePath;
    joined.push_back('\0');
    joined.append(marker.label);
    const std::string normalized = normalizeKnowledgeLabel(joined);
    // With the kind in front, a section and a symbol of the same name in one file stay two nodes.
    std::string key = marker.kind;
    key.push_back('\0');
    key.append(normalized);
    // try_emplace leaves an empty id for a new key; the branch fills it before anything reads it.
    auto [node_it, new_node] = node_by_key.try_emplace(key);
    if (new_node) {
      store::KnowledgeNode node;
      node.ID = GenerateSequentialID();
      node.SnapshotID = sid;
      node.Kind = marker.kind;
      node.Label = marker.label;
      node.NormalizedLabel = normalized;
      node.Summary = marker.label;
      node_it->second = node.ID;
      snapshot->Nodes.push_back(std::move(node));
    }
    const std::string& node_id = node_it->second;
    // Outside the branch on purpose of counting: a heading that appears twice gives one node but
    // two evidence rows.
    snapshot->Evidence.push_back(
        GraphEvidence(sid, node_id, "", chunk->ID, marker.line, marker.line));
    // The edge's evidence at the same place takes the paired id: the store keeps the two in
    // one row.
    std::string edge_evidence_id = dao::knowledgePairedEvidenceID(snapshot->Evidence.back().ID);
    const std::string relation = marker.kind == "symbol" ? "declares" : "contains";
    auto [edge_it, new_edge] =
        edge_by_key.try_emplace(knowledgeEdgeKey(file_node_id, node_id, relation));
    if (new_edge) {
      store::KnowledgeEdge edge;
      edge.ID = GenerateSequentialID();
      edge.SnapshotID = sid;
      edge.FromNodeID = file_node_id;
      edge.ToNodeID = node_id;
      edge.RelationType = relation;
      edge.Confidence = 1.0;
      edge_it->second = edge.ID;
      snapshot->Edges.push_back(std::move(edge));
    }
    snapshot->Evidence.push_back(
        GraphEvidence(sid, "", edge_it->second, chunk->ID, marker.line, marker.line));
    // The row just pushed already has a generated id, which stays when no paired id came back. The
    // paired id had to be derived before that push, while back() was still the node's row.
    if (!edge_evidence_id.empty()) snapshot->Evidence.back().ID = std::move(edge_evidence_id);
  }
  // Moved only now, since the loop above reads ids and line ranges through pointers into this
  // vector.
  for (store::KnowledgeChunk& c : chunks) snapshot->Chunks.push_back(std::move(c));
}

// Walks the base's tree and returns a complete snapshot without storing it. Each accepted file is
// either taken from the plan or read and indexed; relations, node identities and aliases follow
// once all files are in. A disabled base, a cancelled context, a read error or too many files ends
// the build with an error and no partial result.
Result<KnowledgeGraphBuild> KnowledgeBaseService::buildGraph(
    const Context& ctx, std::string_view base_id, std::string_view run_id, KnowledgeIndexJob* job,
    const store::KnowledgeGraphReusePlan& plan) const {
  store::KnowledgeBase base = QUARN_TRY(store::GetKnowledgeBase(ctx, session_dir_, base_id));
  if (!base.Spec.Enabled) return Fail(Errorf("%w: %s", Error(kKnowledgeBaseDisabled), base.ID));
  const std::string root = QUARN_TRY(resolveKnowledgeBaseRoot(base));

  store::KnowledgeGraphSnapshot snapshot;
  snapshot.BaseConfigRevision = base.ConfigRevision;
  snapshot.Snapshot.ID = GenerateID();
  snapshot.Snapshot.KnowledgeBaseID = base.ID;
  snapshot.Snapshot.RunID = std::string(TrimSpace(run_id));
  snapshot.Snapshot.Status = "indexing";
  snapshot.Snapshot.SchemaVersion = 2;

  const knowledgeIgnoreRules rules = newKnowledgeIgnoreRules(root, base);
  // A plan made under another configuration revision is ignored as a whole: no previous snapshot
  // is linked and all files are read again.
  const bool plan_current = plan.BaseConfigRevision == base.ConfigRevision;
  if (plan_current) {
    snapshot.PreviousSnapshotID = plan.PreviousSnapshotID;
    snapshot.Previous = plan.Stored;
  }
  int files = 0;
  // Runs for a file taken from the plan as well as for one read. A file that admission turns down
  // is not reported, though it did count towards MaxFiles.
  auto report = [job] {
    KnowledgeIndexJob::update(job, [](KnowledgeIndexProgress& p) {
      p.Phase = "indexing";
      ++p.FilesDone;
    });
  };
  const Status walked =
      walkKnowledgeTree(root, [&](const KnowledgeWalkEntry& entry) -> Result<KnowledgeWalkAction> {
        // Checked at each entry, so a cancelled build stops between files.
        if (ctx.IsDone()) return Fail(ContextError(ctx));
        // Links are passed over, so a file is not indexed a second time under the link's path.
        if (entry.type == KnowledgeWalkType::kSymlink) return KnowledgeWalkAction::kContinue;
        if (entry.type == KnowledgeWalkType::kDirectory) {
          // The root is exempt from the name and ignore checks; otherwise a base rooted in a
          // folder with a skipped name would come out empty.
          if (entry.root) return KnowledgeWalkAction::kContinue;
          // Skipping the directory leaves out all that is below it, so a negated ignore pattern
          // cannot bring back a file inside an ignored directory.
          if (knowledgeSkippedDirectory(entry.name) || ignored(rules, entry.relativePath).ignored) {
            return KnowledgeWalkAction::kSkipDir;
          }
          return KnowledgeWalkAction::kContinue;
        }
        if (entry.type != KnowledgeWalkType::kRegular) return KnowledgeWalkAction::kContinue;
        if (ignored(rules, entry.relativePath).ignored ||
            !knowledgeBaseAllowedFile(base.Spec.PreprocessProfile, entry.relativePath)) {
          return KnowledgeWalkAction::kContinue;
        }
        // Exactly MaxFiles files pass; the next one fails the whole build. Ignored and disallowed
        // files were dropped before the count, but a file counts before its content is looked at.
        if (++files > policy_.MaxFiles) {
          return Fail(Sprintf("knowledge base exceeds %d indexable files", policy_.MaxFiles));
        }
        // The plan holds only files the scan found as stored (same hash and size): their
        // graph is taken as it stands, without reading and hashing them again. A file that
        // changes after the scan keeps the stored hash, so the next index sees the change.
        if (plan_current) {
          const auto reuse = plan.FileGraphs.find(std::string(entry.relativePath));
          if (reuse != plan.FileGraphs.end()) {
            store::AppendKnowledgeFileGraph(&snapshot, reuse->second, knowledgeEntityNodeKind,
                                            /*keep_ids=*/true);
            report();
            return KnowledgeWalkAction::kContinue;
          }
        }
        const knowledgeAdmission admitted =
            QUARN_TRY(readIndexableKnowledgeFile(ctx, root, entry, policy_.MaxFileBytes));
        // An empty result means the file is left out and the walk goes on; errors have already
        // returned through QUARN_TRY.
        if (!admitted.file) return KnowledgeWalkAction::kContinue;
        indexSourceFile(&*admitted.file, &snapshot);
        report();
        return KnowledgeWalkAction::kContinue;
      });
  if (!walked) return Fail(Wrap(walked.error(), "scan knowledge base"));

  // The order matters. Relations need the nodes of all files; separating identities then changes
  // normalized labels and merges entities, also those the relation builders added; aliases are
  // compared with the final normalized labels and so come last.
  appendKnowledgeRelations(&snapshot, base.Spec.PreprocessProfile);
  separateKnowledgeNodeIdentities(&snapshot);
  snapshot.Aliases = buildKnowledgeEntityAliases(&snapshot);
  return KnowledgeGraphBuild{std::move(base), std::move(snapshot)};
}

void appendKnowledgeRelations(store::KnowledgeGraphSnapshot* snapshot, std::string_view profile,
                              knowledgeDocumentLimit document_limit,
                              const KnowledgeFileNodeLookups* file_nodes) {
  if (snapshot == nullptr) return;
  // Declared outside the branch so that the lookups file_nodes points to live until the builders
  // are done.
  std::optional<KnowledgeFileNodeLookups> own;
  if (file_nodes == nullptr) {
    file_nodes = &own.emplace(snapshot->Nodes);
  } else {
    // In debug builds, checks that lookups passed in find each file node of the snapshot by its
    // label, under the same id. Stale lookups would attach relations to wrong nodes.
    assert(std::ranges::all_of(snapshot->Nodes,
                               [&](const store::KnowledgeNode& n) {
                                 const auto it = file_nodes->byLabel.find(n.Label);
                                 return n.Kind != "file" ||
                                        (it != file_nodes->byLabel.end() && it->second == n.ID);
                               }) &&
           "the file node lookups given hold the snapshot's file nodes");
  }
  // Made once: every builder would otherwise index the whole snapshot again.
  KnowledgeRelationInputs inputs(*snapshot, *file_nodes);
  // Takes no profile, unlike the builders after it.
  appendKnowledgeReferenceEdges(inputs);
  appendKnowledgeTestedByEdges(inputs, profile);
  appendKnowledgeImportEdges(inputs, profile);
  appendKnowledgeConfiguredByEdges(inputs, profile);
  appendKnowledgeCallEdges(inputs, profile);
  appendKnowledgeDocumentEdges(inputs, profile, document_limit);
  appendKnowledgeSupersedesEdges(inputs, profile);
}

// Gives a file node its normalized base name as a second name, such as "guide.md" for
// docs/Guide.md. A name is given once per snapshot, to the first file in node order, and not at
// all when some node of any kind already has it as its normalized label.
std::vector<store::KnowledgeEntityAlias> buildKnowledgeEntityAliases(
    const store::KnowledgeGraphSnapshot* snapshot) {
  std::vector<store::KnowledgeEntityAlias> out;
  if (snapshot == nullptr) return out;
  std::unordered_set<std::string> labels;
  labels.reserve(snapshot->Nodes.size());
  // Collected in full before the first alias is chosen, so a label further down the node list also
  // blocks an alias.
  for (const store::KnowledgeNode& n : snapshot->Nodes) labels.insert(n.NormalizedLabel);
  std::unordered_set<std::string> taken;
  for (const store::KnowledgeNode& n : snapshot->Nodes) {
    if (n.Kind != "file") continue;
    const std::string alias = normalizeKnowledgeLabel(Base(n.Label));
    if (alias.empty() || alias == n.NormalizedLabel || labels.contains(alias) ||
        taken.contains(alias)) {
      continue;
    }
    taken.insert(alias);
    out.push_back({GenerateSequentialID(), snapshot->Snapshot.ID, alias, n.ID});
  }
  return out;
}

}  // namespace quarn::agentruntime::knowledge
