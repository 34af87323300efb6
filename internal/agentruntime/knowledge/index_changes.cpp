// A re-index that rebuilds only what changed. Most of a file's graph depends on the file
// alone; what depends on others is bounded: links, configuration mentions and supersedes
// resolve against the set of file paths, a test file's edge against the file it tests, and an
// entity (module, term, requirement) is cited where the walk first meets it. So the files
// rebuilt are those whose content changed, those that came, and those whose graph depends on
// a change: files that mention the name of a file that came or went, the test files beside it,
// and the first file after a rebuilt one that cites an entity a rebuilt file cited first.
// They are built against the stored file nodes of the rest, and the change is stored as the
// rows it deletes, writes and rewrites. What this cannot decide exactly (a graph a model
// enriched, names that differ only in case, the cap on document edges, a file that changed
// again since the scan) is left to a whole build.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "internal/agentruntime/knowledge/admission.hpp"
#include "internal/agentruntime/knowledge/labels.hpp"
#include "internal/agentruntime/knowledge/manifest_scan.hpp"
#include "internal/agentruntime/knowledge/relation_builders.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/dao/knowledge_delta.hpp"
#include "internal/db/database.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/knowledge_database.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

std::mutex& IndexObserverMu() {
  static std::mutex mu;
  return mu;
}

using IndexObserver = std::function<void(std::string_view, std::size_t)>;

std::shared_ptr<const IndexObserver>& IndexObserverSlot() {
  static std::shared_ptr<const IndexObserver> observer;
  return observer;
}

// Past this share of the files a whole build costs about the same, in bounded memory.
constexpr std::size_t kMostRebuiltPercent = 50;

// The kinds a model's enrichment adds; a build that holds them is only ever built whole.
const std::vector<std::string>& EnrichedKinds() {
  static const std::vector<std::string> kinds = {"concept", "entity", "topic",
                                                 "term",    "api",    "feature"};
  return kinds;
}

template <class Row>
void RenameIDs(std::vector<Row>& rows, std::string Row::*field,
               const std::unordered_map<std::string, std::string>& to) {
  if (to.empty()) return;
  for (Row& r : rows) {
    if (auto it = to.find(r.*field); it != to.end()) r.*field = it->second;
  }
}

// The plan of one re-index, made inside one read of the base's file.
class KnowledgeChangePlanner {
 public:
  KnowledgeChangePlanner(const Context& ctx, const KnowledgeBaseService& service,
                         const store::KnowledgeBase& base, std::string root,
                         const std::vector<store::KnowledgeFile>& manifest, db::Executor& q)
      : ctx_(ctx),
        service_(service),
        base_(base),
        root_(std::move(root)),
        manifest_(manifest),
        q_(q),
        rebuilt_(manifest.size(), false),
        sources_(manifest.size()) {}

  // The change, or nothing when it is left to a whole build.
  Result<std::optional<store::KnowledgeFileChanges>> Plan(std::string_view run_id) {
    using None = std::optional<store::KnowledgeFileChanges>;
    if (!QUARN_TRY(ReadBasis())) return None{};
    if (!QUARN_TRY(FindChangedFiles())) return None{};
    if (!QUARN_TRY(AddDependentsOfComingAndGoingFiles())) return None{};
    if (!QUARN_TRY(AddFirstCitersAfterRebuiltFiles())) return None{};
    if (TooManyRebuilt()) return None{};
    QUARN_TRY(ReadOldRows());
    if (!Build(run_id)) return None{};
    if (!QUARN_TRY(MergeEntities())) return None{};
    QUARN_TRY(ChangeAliases());
    return None{Finish()};
  }

  std::size_t RebuiltFiles() const { return rebuilt_count_; }

 private:
  // --- What the base holds ------------------------------------------------------------------

  Result<bool> ReadBasis() {
    Result<dao::KnowledgeBaseRecord> row = dao::KnowledgeBaseDAO().FindBaseWith(ctx_, q_, base_.ID);
    if (!row) {
      if (IsError(row.error(), db::ErrNoRows)) return false;
      return Fail(row.error());
    }
    active_ = std::string(TrimSpace(row->ActiveSnapshotID));
    if (active_.empty() || row->ConfigRevision != base_.ConfigRevision) return false;
    Result<dao::KnowledgeSnapshotRecord> snapshot = dao::FindKnowledgeSnapshotWith(ctx_, q_, active_);
    if (!snapshot) {
      if (IsError(snapshot.error(), db::ErrNoRows)) return false;
      return Fail(snapshot.error());
    }
    if (snapshot->Status != "completed" || snapshot->SchemaVersion != 2) return false;
    storage_ = QUARN_TRY(dao::KnowledgeSnapshotStorage(ctx_, q_, active_));
    // A base whose settings name no model was never enriched: a change of its settings
    // clears its build.
    if (!TrimSpace(base_.Spec.Provider).empty() || !TrimSpace(base_.Spec.Model).empty()) {
      if (QUARN_TRY(dao::HasKnowledgeNodeKinds(ctx_, q_, storage_, EnrichedKinds()))) return false;
      if (QUARN_TRY(dao::CountKnowledgeEdgeRelations(ctx_, q_, {"co_mentions"}))[0] > 0) {
        return false;
      }
    }
    for (const std::string& file : QUARN_TRY(dao::ListKnowledgeEdgeEvidenceFilesIntoKinds(
             ctx_, q_, storage_, {"defined_term", "requirement"}, {"defines", "requires"}))) {
      ++document_edges_of_.try_emplace(file, 0).first->second;
      ++document_edges_;
    }
    // The build stopped reading statements at its last document edge.
    capped_ = document_edges_ >= kKnowledgeDocumentEdgeCap;
    stored_files_ = QUARN_TRY(dao::ListKnowledgeFileRows(ctx_, q_, storage_));
    for (const dao::KnowledgeFileRecord& f : stored_files_) {
      stored_by_path_.emplace(f.RelativePath, &f);
      stored_by_id_.emplace(f.ID, &f);
    }
    file_nodes_ = QUARN_TRY(dao::ListKnowledgeNodesOfKind(ctx_, q_, storage_, "file"));
    for (const dao::KnowledgeNodeRecord& n : file_nodes_) file_node_by_path_.emplace(n.Label, &n);
    aliases_ = QUARN_TRY(dao::ListKnowledgeAliasRows(ctx_, q_, storage_));
    for (std::size_t i = 0; i < manifest_.size(); ++i) at_.emplace(manifest_[i].RelativePath, i);
    return true;
  }

  // --- Which files are rebuilt --------------------------------------------------------------

  Result<bool> FindChangedFiles() {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      const store::KnowledgeFile& m = manifest_[i];
      const auto s = stored_by_path_.find(m.RelativePath);
      const bool same = s != stored_by_path_.end() && s->second->ContentSHA256 == m.ContentSHA256 &&
                        s->second->ByteSize == m.ByteSize && s->second->MediaType == m.MediaType &&
                        s->second->Status == m.Status;
      if (same) continue;
      if (s == stored_by_path_.end() || !file_node_by_path_.contains(m.RelativePath)) {
        coming_and_going_.push_back(m.RelativePath);
      }
      changed.push_back(i);
    }
    for (const dao::KnowledgeFileRecord& f : stored_files_) {
      if (at_.contains(f.RelativePath)) continue;
      removed_.push_back(&f);
      if (file_node_by_path_.contains(f.RelativePath)) coming_and_going_.push_back(f.RelativePath);
    }
    if (changed.empty() && removed_.empty()) return false;
    // Counted before any file is read: a change this large goes whole anyway.
    if (TooMany(changed.size() + removed_.size())) return false;
    for (std::size_t i : changed) {
      if (!QUARN_TRY(Rebuild(i))) return false;
    }
    // Names that differ only in case share a key that only a whole build shares out.
    std::unordered_map<std::string, int> keys;
    auto count = [&](std::string_view path) { ++keys[normalizeKnowledgeLabel(path)]; };
    for (const store::KnowledgeFile& m : manifest_) count(m.RelativePath);
    for (const dao::KnowledgeFileRecord* f : removed_) count(f->RelativePath);
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      if (rebuilt_[i] && keys[normalizeKnowledgeLabel(manifest_[i].RelativePath)] > 1) return false;
    }
    for (const dao::KnowledgeFileRecord* f : removed_) {
      if (keys[normalizeKnowledgeLabel(f->RelativePath)] > 1) return false;
    }
    return !TooManyRebuilt();
  }

  // Marks the file at `i` rebuilt and reads it; false when it no longer reads as the scan
  // found it admitted.
  Result<bool> Rebuild(std::size_t i) {
    if (rebuilt_[i]) return true;
    knowledgeAdmission admitted = QUARN_TRY(readIndexableKnowledgeFileBelow(
        ctx_, root_, manifest_[i].RelativePath, service_.policy().MaxFileBytes));
    if (!admitted.file) return false;
    rebuilt_[i] = true;
    ++rebuilt_count_;
    sources_[i] = std::move(*admitted.file);
    fresh_.push_back(i);
    return true;
  }

  bool TooManyRebuilt() const { return TooMany(rebuilt_count_ + removed_.size()); }
  bool TooMany(std::size_t files) const {
    return files * 100 > (manifest_.size() + 1) * kMostRebuiltPercent;
  }

  // A file that came or went changes what other files' links, mentions and tests resolve to:
  // the files that mention its name, and its test files, are rebuilt.
  Result<bool> AddDependentsOfComingAndGoingFiles() {
    if (coming_and_going_.empty()) return true;
    std::set<std::string> names;
    for (const std::string& path : coming_and_going_) {
      for (const std::string& test : knowledgeTestFilePaths(path)) {
        if (auto it = at_.find(test); it != at_.end() && !QUARN_TRY(Rebuild(it->second))) {
          return false;
        }
      }
      const std::string name = normalizeKnowledgeLabel(Base(path));
      // A name with spaces or beyond ASCII may be written in more forms than one search finds.
      if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x80 || c == ' ';
          })) {
        return false;
      }
      names.insert(name);
    }
    std::string pattern;
    for (const std::string& name : names) {
      if (!pattern.empty()) pattern.push_back('|');
      pattern += RE2::QuoteMeta(name);
    }
    RE2::Options options;
    options.set_max_mem(64 << 20);
    const RE2 mentions(pattern, options);
    if (!mentions.ok()) return false;
    std::unordered_set<std::string> mentioning;
    QUARN_TRY(dao::ForEachKnowledgeChunkText(
        ctx_, q_, storage_, [&](std::string_view file_id, std::string_view text) {
          if (mentioning.contains(std::string(file_id))) return;
          if (RE2::PartialMatch(normalizeKnowledgeLabel(text), mentions)) {
            mentioning.emplace(file_id);
          }
        }));
    for (const std::string& id : mentioning) {
      const auto file = stored_by_id_.find(id);
      if (file == stored_by_id_.end()) continue;
      const auto it = at_.find(file->second->RelativePath);
      if (it != at_.end() && !QUARN_TRY(Rebuild(it->second))) return false;
    }
    return true;
  }

  // An entity cited first by a rebuilt or removed file may be cited first elsewhere now: the
  // first other file that cites it is rebuilt too, so that the build meets every first
  // citation again. Its own entities follow in turn.
  Result<bool> AddFirstCitersAfterRebuiltFiles() {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      if (rebuilt_[i]) {
        if (auto s = stored_by_path_.find(manifest_[i].RelativePath); s != stored_by_path_.end()) {
          files.push_back(s->second->ID);
        }
      }
    }
    for (const dao::KnowledgeFileRecord* f : removed_) files.push_back(f->ID);
    std::unordered_set<std::string> seen;
    while (!files.empty()) {
      const dao::KnowledgeFileRowSet rows = QUARN_TRY(dao::ListKnowledgeFileRowSet(ctx_, q_, files));
      fresh_.clear();
      for (const dao::KnowledgeNodeRecord& n : rows.nodes) {
        if (!knowledgeEntityNodeKind(n.Kind) || !seen.insert(n.ID).second) continue;
        // Only the entities these files cite first: their node evidence is in them.
        if (!CitesFirst(rows, n.ID)) continue;
        std::size_t first = manifest_.size();
        for (const std::string& id : QUARN_TRY(dao::ListKnowledgeEdgeEvidenceFilesInto(ctx_, q_, n.ID))) {
          const auto file = stored_by_id_.find(id);
          if (file == stored_by_id_.end()) continue;
          const auto it = at_.find(file->second->RelativePath);
          if (it != at_.end() && !rebuilt_[it->second]) first = std::min(first, it->second);
        }
        if (first < manifest_.size() && !QUARN_TRY(Rebuild(first))) return false;
      }
      files.clear();
      for (std::size_t i : fresh_) {
        if (auto s = stored_by_path_.find(manifest_[i].RelativePath); s != stored_by_path_.end()) {
          files.push_back(s->second->ID);
        }
      }
    }
    return true;
  }

  static bool CitesFirst(const dao::KnowledgeFileRowSet& rows, const std::string& node) {
    return std::any_of(rows.evidence.begin(), rows.evidence.end(),
                       [&](const dao::KnowledgeEvidenceRecord& e) { return e.NodeID == node; });
  }

  // --- The rows that go ---------------------------------------------------------------------

  Status ReadOldRows() {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      if (!rebuilt_[i]) continue;
      if (auto s = stored_by_path_.find(manifest_[i].RelativePath); s != stored_by_path_.end()) {
        files.push_back(s->second->ID);
      }
    }
    for (const dao::KnowledgeFileRecord* f : removed_) {
      files.push_back(f->ID);
      changes_.DeletedFiles.push_back(f->ID);
    }
    old_ = QUARN_TRY(dao::ListKnowledgeFileRowSet(ctx_, q_, files));
    for (const dao::KnowledgeChunkRecord& c : old_.chunks) changes_.DeletedChunks.push_back(c.ID);
    for (const dao::KnowledgeEdgeRecord& e : old_.edges) {
      changes_.DeletedEdges.push_back(e.ID);
      if (e.RelationType == "defines" || e.RelationType == "requires") --document_edges_;
    }
    std::unordered_set<std::string_view> kept_file_nodes;
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      if (!rebuilt_[i]) continue;
      if (auto n = file_node_by_path_.find(manifest_[i].RelativePath); n != file_node_by_path_.end()) {
        kept_file_nodes.insert(n->second->ID);
      }
    }
    for (const dao::KnowledgeNodeRecord& n : old_.nodes) {
      if (knowledgeFileScopedKind(n.Kind) && !kept_file_nodes.contains(n.ID)) {
        changes_.DeletedNodes.push_back(n.ID);
      }
      if (knowledgeEntityNodeKind(n.Kind) && CitesFirst(old_, n.ID)) old_entities_.push_back(n);
    }
    return Ok();
  }

  // --- The build ----------------------------------------------------------------------------

  // The rebuilt files' graphs in walk order, among the stored file nodes of the rest, which
  // stand only as what links and mentions resolve to.
  bool Build(std::string_view run_id) {
    store::KnowledgeGraphSnapshot& w = work_;
    w.BaseConfigRevision = base_.ConfigRevision;
    w.Snapshot.ID = GenerateID();
    w.Snapshot.KnowledgeBaseID = base_.ID;
    w.Snapshot.RunID = std::string(TrimSpace(run_id));
    w.Snapshot.Status = "indexing";
    w.Snapshot.SchemaVersion = 2;
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      const std::string& path = manifest_[i].RelativePath;
      const auto stored_node = file_node_by_path_.find(path);
      if (!rebuilt_[i]) {
        if (stored_node == file_node_by_path_.end()) continue;
        store::KnowledgeNode n;
        n.ID = stored_node->second->ID;
        n.SnapshotID = w.Snapshot.ID;
        n.Kind = "file";
        n.Label = path;
        n.NormalizedLabel = normalizeKnowledgeLabel(path);
        context_nodes_.insert(n.ID);
        w.Nodes.push_back(std::move(n));
        continue;
      }
      store::KnowledgeGraphSnapshot local;
      local.Snapshot.ID = w.Snapshot.ID;
      service_.indexSourceFile(&*sources_[i], &local);
      sources_[i].reset();
      // A file read as admitted always has chunks and so a file node: anything else is a
      // change of the file set this plan did not follow.
      if (local.Files.size() != 1 || local.Nodes.empty() || local.Nodes.front().Kind != "file") {
        return false;
      }
      // The stored file and its node keep their ids: other files' rows point at them.
      if (const auto s = stored_by_path_.find(path); s != stored_by_path_.end()) {
        const std::string fresh = local.Files.front().ID;
        local.Files.front().ID = s->second->ID;
        for (store::KnowledgeChunk& c : local.Chunks) {
          if (c.FileID == fresh) c.FileID = s->second->ID;
        }
        updated_files_.insert(s->second->ID);
      }
      if (stored_node != file_node_by_path_.end()) {
        store::KnowledgeNode& node = local.Nodes.front();
        const std::unordered_map<std::string, std::string> to = {{node.ID, stored_node->second->ID}};
        node.ID = stored_node->second->ID;
        RenameIDs(local.Edges, &store::KnowledgeEdge::FromNodeID, to);
        RenameIDs(local.Evidence, &store::KnowledgeEvidence::NodeID, to);
        kept_nodes_.insert(node.ID);
        if (node.Summary != stored_node->second->Summary || node.Label != stored_node->second->Label) {
          changes_.UpdatedNodes.push_back(node);
        }
      }
      Move(local.Files, w.Files);
      Move(local.Chunks, w.Chunks);
      Move(local.Nodes, w.Nodes);
      Move(local.Edges, w.Edges);
      Move(local.Evidence, w.Evidence);
    }
    if (!capped_) {
      appendKnowledgeRelations(&w, base_.Spec.PreprocessProfile);
      for (const store::KnowledgeEdge& e : w.Edges) {
        if (e.RelationType == "defines" || e.RelationType == "requires") ++document_edges_;
      }
      return document_edges_ < kKnowledgeDocumentEdgeCap;
    }
    return BuildRelationsUnderTheCap();
  }

  // The stored build reached the cap on document edges in the file holding its last one. The
  // cap stays where it was when every rebuilt file before that one makes as many document
  // edges as it did and that file is kept: then files after it still make none.
  bool BuildRelationsUnderTheCap() {
    store::KnowledgeGraphSnapshot& w = work_;
    std::size_t cut = 0;
    for (const auto& [file, count] : document_edges_of_) {
      const std::size_t at = PositionOfFileID(file);
      if (at >= manifest_.size()) return false;  // a removed file held some
      cut = std::max(cut, at);
    }
    if (rebuilt_[cut]) return false;
    std::unordered_map<std::string_view, std::size_t> file_at;
    for (const store::KnowledgeFile& f : w.Files) file_at.emplace(f.ID, at_.at(f.RelativePath));
    std::size_t chunk_end = w.Chunks.size();
    for (std::size_t i = 0; i < w.Chunks.size(); ++i) {
      if (file_at.at(w.Chunks[i].FileID) > cut) {
        chunk_end = i;
        break;
      }
    }
    appendKnowledgeRelations(&w, base_.Spec.PreprocessProfile, {.chunkEnd = chunk_end});
    std::unordered_map<std::string_view, std::string_view> file_of_chunk;
    for (const store::KnowledgeChunk& c : w.Chunks) file_of_chunk.emplace(c.ID, c.FileID);
    std::unordered_set<std::string_view> counted;
    for (const store::KnowledgeEdge& e : w.Edges) {
      if (e.RelationType == "defines" || e.RelationType == "requires") counted.insert(e.ID);
    }
    std::unordered_map<std::string, std::int64_t> made;
    for (const store::KnowledgeEvidence& e : w.Evidence) {
      if (counted.contains(e.EdgeID)) ++made[std::string(file_of_chunk.at(e.ChunkID))];
    }
    for (const store::KnowledgeFile& f : w.Files) {
      if (file_at.at(f.ID) > cut) continue;
      const auto before = document_edges_of_.find(f.ID);
      const auto now = made.find(f.ID);
      if ((before == document_edges_of_.end() ? 0 : before->second) !=
          (now == made.end() ? 0 : now->second)) {
        return false;
      }
    }
    return true;
  }

  template <class Row>
  static void Move(std::vector<Row>& from, std::vector<Row>& to) {
    for (Row& r : from) to.push_back(std::move(r));
    from.clear();
  }

  // --- Entities -----------------------------------------------------------------------------

  std::size_t PositionOfFileID(const std::string& file_id) const {
    const auto f = stored_by_id_.find(file_id);
    if (f == stored_by_id_.end()) return manifest_.size();
    const auto it = at_.find(f->second->RelativePath);
    return it == at_.end() ? manifest_.size() : it->second;
  }

  // The build made each entity it met afresh, cited at its first place among the rebuilt
  // files. A stored entity of the same key keeps its id; it keeps its citation too when that
  // lies in a file kept as it was and comes first, and takes the build's otherwise.
  Result<bool> MergeEntities() {
    std::unordered_map<std::string, std::size_t> file_at;  // build file id -> walk position
    for (const store::KnowledgeFile& f : work_.Files) file_at.emplace(f.ID, at_.at(f.RelativePath));
    std::unordered_map<std::string, std::size_t> chunk_at;
    for (const store::KnowledgeChunk& c : work_.Chunks) chunk_at.emplace(c.ID, file_at.at(c.FileID));

    std::unordered_map<std::string, std::string> to;
    std::unordered_set<std::string> merged, kept_citation;
    std::unordered_set<std::string> matched_old;
    for (const store::KnowledgeNode& n : work_.Nodes) {
      if (!knowledgeEntityNodeKind(n.Kind)) continue;
      Result<dao::KnowledgeNodeCitation> stored =
          dao::FindKnowledgeNodeCitation(ctx_, q_, storage_, n.Kind, n.NormalizedLabel);
      if (!stored) {
        if (IsError(stored.error(), db::ErrNoRows)) continue;  // a new entity
        return Fail(stored.error());
      }
      const dao::KnowledgeNodeRecord& old = stored->node;
      matched_old.insert(old.ID);
      to.emplace(n.ID, old.ID);
      merged.insert(n.ID);
      const std::size_t stored_at = PositionOfFileID(stored->fileID);
      const bool stored_kept = stored_at < manifest_.size() && !rebuilt_[stored_at];
      std::size_t build_at = manifest_.size();
      for (const store::KnowledgeEvidence& e : work_.Evidence) {
        if (e.NodeID == n.ID) {
          build_at = chunk_at.at(e.ChunkID);
          break;
        }
      }
      if (stored_kept && stored_at < build_at) {
        kept_citation.insert(n.ID);
        continue;
      }
      if (stored_kept) changes_.DeletedCitations.emplace_back(old.ID, stored->chunkID);
      store::KnowledgeNode updated = n;
      updated.ID = old.ID;
      changes_.UpdatedNodes.push_back(std::move(updated));
    }
    // A stored entity a rebuilt or removed file cited first that the build no longer meets
    // has no citation left: every other file that cited it was rebuilt.
    for (const dao::KnowledgeNodeRecord& n : old_entities_) {
      if (!matched_old.contains(n.ID)) {
        changes_.DeletedNodes.push_back(n.ID);
        deleted_labels_.insert(n.NormalizedLabel);
      }
    }
    std::erase_if(work_.Evidence, [&](const store::KnowledgeEvidence& e) {
      return kept_citation.contains(e.NodeID);
    });
    RenameIDs(work_.Evidence, &store::KnowledgeEvidence::NodeID, to);
    RenameIDs(work_.Edges, &store::KnowledgeEdge::ToNodeID, to);
    RenameIDs(work_.Edges, &store::KnowledgeEdge::FromNodeID, to);
    for (const store::KnowledgeNode& n : work_.Nodes) {
      if (knowledgeEntityNodeKind(n.Kind) && !merged.contains(n.ID)) {
        added_labels_.insert(n.NormalizedLabel);
      }
    }
    std::erase_if(work_.Nodes, [&](const store::KnowledgeNode& n) {
      return merged.contains(n.ID) || context_nodes_.contains(n.ID) || kept_nodes_.contains(n.ID);
    });
    std::erase_if(work_.Files, [&](store::KnowledgeFile& f) {
      if (!updated_files_.contains(f.ID)) return false;
      changes_.UpdatedFiles.push_back(std::move(f));
      return true;
    });
    return true;
  }

  // --- Aliases ------------------------------------------------------------------------------

  // A file node's alias is its normalised name, held by the first file (in walk order) whose
  // name it is, unless a node is labelled so. Only names of rebuilt, removed or coming files
  // and labels of entities that came or went can change hands.
  Status ChangeAliases() {
    std::set<std::string> names(added_labels_.begin(), added_labels_.end());
    names.insert(deleted_labels_.begin(), deleted_labels_.end());
    auto touch = [&](std::string_view path) {
      names.insert(normalizeKnowledgeLabel(Base(path)));
      names.insert(normalizeKnowledgeLabel(path));
    };
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      if (rebuilt_[i]) touch(manifest_[i].RelativePath);
    }
    for (const dao::KnowledgeFileRecord* f : removed_) touch(f->RelativePath);
    names.erase("");
    if (names.empty()) return Ok();

    std::unordered_set<std::string_view> gone(changes_.DeletedNodes.begin(),
                                              changes_.DeletedNodes.end());
    std::unordered_map<std::string_view, const dao::KnowledgeEntityAliasRecord*> stored;
    for (const dao::KnowledgeEntityAliasRecord& a : aliases_) stored.emplace(a.NormalizedAlias, &a);
    static const std::vector<std::string> labelled = {"file",   "section",      "symbol",
                                                      "module", "defined_term", "requirement"};
    std::unordered_set<std::string> added_node_labels;
    for (const store::KnowledgeNode& n : work_.Nodes) added_node_labels.insert(n.NormalizedLabel);

    // Walk positions by normalised name, in walk order.
    std::multimap<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      std::string name = normalizeKnowledgeLabel(Base(manifest_[i].RelativePath));
      if (names.contains(name)) by_name.emplace(std::move(name), i);
    }
    for (const std::string& name : names) {
      bool labelled_so = added_node_labels.contains(name);
      if (!labelled_so) {
        for (const std::string& id :
             QUARN_TRY(dao::ListKnowledgeNodeIDsLabelled(ctx_, q_, storage_, labelled, name))) {
          if (!gone.contains(id)) labelled_so = true;
        }
      }
      std::string holder;
      if (!labelled_so) {
        const auto [first, last] = by_name.equal_range(name);
        for (auto it = first; it != last && holder.empty(); ++it) {
          if (normalizeKnowledgeLabel(manifest_[it->second].RelativePath) != name) {
            holder = FileNodeIDAfter(it->second);
          }
        }
      }
      const auto old = stored.find(name);
      const std::string old_holder = old == stored.end() ? "" : old->second->NodeID;
      if (holder == old_holder) continue;
      if (old != stored.end()) changes_.DeletedAliases.push_back(old->second->ID);
      if (!holder.empty()) {
        work_.Aliases.push_back({GenerateSequentialID(), work_.Snapshot.ID, name, holder});
      }
    }
    return Ok();
  }

  // The id of the file node the file at `i` has after the change; empty without one.
  std::string FileNodeIDAfter(std::size_t i) const {
    const std::string& path = manifest_[i].RelativePath;
    if (auto n = file_node_by_path_.find(path); n != file_node_by_path_.end()) return n->second->ID;
    if (!rebuilt_[i]) return {};
    for (const store::KnowledgeNode& n : work_.Nodes) {
      if (n.Kind == "file" && n.Label == path) return n.ID;
    }
    return {};
  }

  store::KnowledgeFileChanges Finish() {
    changes_.BaseConfigRevision = base_.ConfigRevision;
    changes_.BasisSnapshotID = active_;
    changes_.Storage = storage_;
    changes_.Snapshot = work_.Snapshot;
    changes_.Added = std::move(work_);
    return std::move(changes_);
  }

  const Context& ctx_;
  const KnowledgeBaseService& service_;
  const store::KnowledgeBase& base_;
  const std::string root_;
  const std::vector<store::KnowledgeFile>& manifest_;
  db::Executor& q_;

  std::string active_;
  std::string storage_;
  std::int64_t document_edges_ = 0;
  bool capped_ = false;
  std::unordered_map<std::string, std::int64_t> document_edges_of_;  // by stored file
  std::vector<dao::KnowledgeFileRecord> stored_files_;
  std::unordered_map<std::string_view, const dao::KnowledgeFileRecord*> stored_by_path_;
  std::unordered_map<std::string_view, const dao::KnowledgeFileRecord*> stored_by_id_;
  std::vector<dao::KnowledgeNodeRecord> file_nodes_;
  std::unordered_map<std::string_view, const dao::KnowledgeNodeRecord*> file_node_by_path_;
  std::vector<dao::KnowledgeEntityAliasRecord> aliases_;
  std::unordered_map<std::string_view, std::size_t> at_;  // walk position by path

  std::vector<bool> rebuilt_;
  std::size_t rebuilt_count_ = 0;
  std::vector<std::optional<knowledgeSourceFile>> sources_;
  std::vector<std::size_t> fresh_;  // rebuilt since the entity step last looked
  std::vector<const dao::KnowledgeFileRecord*> removed_;
  std::vector<std::string> coming_and_going_;

  dao::KnowledgeFileRowSet old_;
  std::vector<dao::KnowledgeNodeRecord> old_entities_;  // cited first by a rebuilt file
  store::KnowledgeGraphSnapshot work_;
  std::unordered_set<std::string> context_nodes_;  // the stored file nodes of kept files
  std::unordered_set<std::string> kept_nodes_;     // the stored file nodes of rebuilt files
  std::unordered_set<std::string> updated_files_;  // stored files rebuilt in place
  std::set<std::string> added_labels_, deleted_labels_;
  store::KnowledgeFileChanges changes_;
};

}  // namespace

Result<std::optional<store::KnowledgeSnapshot>> KnowledgeBaseService::indexChangedFiles(
    const Context& ctx, const store::KnowledgeBase& base,
    const std::vector<store::KnowledgeFile>& manifest, std::string_view run_id,
    KnowledgeIndexJob* job, const store::KnowledgeDiffSummary& diff,
    const store::KnowledgeDiscoverySummary& discovery) const {
  using None = std::optional<store::KnowledgeSnapshot>;
  const std::string root = QUARN_TRY(resolveKnowledgeBaseRoot(base));
  std::optional<store::KnowledgeFileChanges> changes;
  std::size_t rebuilt = 0;
  QUARN_TRY(store::readKnowledgeBaseForIndexRun(ctx, session_dir_, base.ID, [&](db::Tx& tx) -> Status {
    KnowledgeChangePlanner planner(ctx, *this, base, root, manifest, tx);
    changes = QUARN_TRY(planner.Plan(run_id));
    rebuilt = planner.RebuiltFiles();
    return Ok();
  }));
  if (!changes) return None{};
  KnowledgeIndexJob::update(job, [&](KnowledgeIndexProgress& p) {
    p.Phase = "committing";
    p.FilesTotal = static_cast<std::int64_t>(manifest.size());
    p.FilesDone = p.FilesTotal;
    p.Chunks = static_cast<std::int64_t>(changes->Added.Chunks.size());
  });
  changes->Snapshot.DiffSummary = diff;
  changes->Snapshot.DiscoverySummary = discovery;
  std::optional<store::KnowledgeSnapshot> stored =
      QUARN_TRY(store::StoreKnowledgeFileChanges(ctx, session_dir_, std::move(*changes)));
  if (stored) tellKnowledgeIndexObserverForTest("changed", rebuilt);
  return stored;
}

void tellKnowledgeIndexObserverForTest(std::string_view way, std::size_t count) {
  std::shared_ptr<const IndexObserver> observer;
  {
    std::lock_guard lock(IndexObserverMu());
    observer = IndexObserverSlot();
  }
  if (observer) (*observer)(way, count);
}

ScopedKnowledgeIndexObserverForTest::ScopedKnowledgeIndexObserverForTest(
    std::function<void(std::string_view way, std::size_t count)> observer) {
  std::lock_guard lock(IndexObserverMu());
  IndexObserverSlot() = std::make_shared<const IndexObserver>(std::move(observer));
}

ScopedKnowledgeIndexObserverForTest::~ScopedKnowledgeIndexObserverForTest() {
  std::lock_guard lock(IndexObserverMu());
  IndexObserverSlot().reset();
}

}  // namespace quarn::agentruntime::knowledge
