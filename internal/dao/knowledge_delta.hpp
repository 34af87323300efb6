// The statements that apply one index build to the rows a base already stores, changing
// only what differs. A snapshot's rows carry its storage id: its own id, or, for a snapshot
// stored as a change of the one before, the storage id that snapshot had.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/knowledge_bases.hpp"
#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// The storage id of the snapshot `id` (its own id when it has none); ErrNoRows without one.
[[nodiscard]] Result<std::string> KnowledgeSnapshotStorage(const Context& ctx, db::Executor& q,
                                                           std::string_view id);
/// The snapshot `id` read through `q`; ErrNoRows without one.
[[nodiscard]] Result<KnowledgeSnapshotRecord> FindKnowledgeSnapshotWith(const Context& ctx,
                                                                        db::Executor& q,
                                                                        std::string_view id);
/// Rewrites every column of the snapshot row `r.ID` but its id and base.
[[nodiscard]] Status UpdateKnowledgeSnapshot(const Context& ctx, db::Executor& q,
                                             const KnowledgeSnapshotRecord& r);
/// The status of the snapshot `id`; ErrNoRows without one.
[[nodiscard]] Result<std::string> KnowledgeSnapshotStatus(const Context& ctx, db::Executor& q,
                                                          std::string_view id);
/// Makes `id` a snapshot whose rows carry `storage`.
[[nodiscard]] Status SetKnowledgeSnapshotStorage(const Context& ctx, db::Executor& q,
                                                 std::string_view id, std::string_view storage);
/// Marks a snapshot whose rows a later one took over; it is never served again.
[[nodiscard]] Status SupersedeKnowledgeSnapshot(const Context& ctx, db::Executor& q,
                                                std::string_view id);

/// The chunk rows of a storage id without their text, ordered by file id and ordinal.
[[nodiscard]] Result<std::vector<KnowledgeChunkRecord>> ListKnowledgeChunkKeys(
    const Context& ctx, db::Executor& q, std::string_view storage);
/// Every row of the storage id, ordered by `order` (an ORDER BY list; none when empty).
[[nodiscard]] Result<std::vector<KnowledgeFileRecord>> ListKnowledgeFileRows(
    const Context& ctx, db::Executor& q, std::string_view storage, std::string_view order = "");
[[nodiscard]] Result<std::vector<KnowledgeNodeRecord>> ListKnowledgeNodeRows(
    const Context& ctx, db::Executor& q, std::string_view storage, std::string_view order = "");
[[nodiscard]] Result<std::vector<KnowledgeEdgeRecord>> ListKnowledgeEdgeRows(
    const Context& ctx, db::Executor& q, std::string_view storage, std::string_view order = "");
[[nodiscard]] Result<std::vector<KnowledgeEvidenceRecord>> ListKnowledgeEvidenceRows(
    const Context& ctx, db::Executor& q, std::string_view storage, std::string_view order = "");
[[nodiscard]] Result<std::vector<KnowledgeEntityAliasRecord>> ListKnowledgeAliasRows(
    const Context& ctx, db::Executor& q, std::string_view storage);

/// The graph tables rows are deleted from by id.
enum class KnowledgeTable { kFiles, kChunks, kNodes, kEdges, kEvidence, kAliases };
/// Deletes the rows of `table` with these ids (their cascades follow). For chunks the
/// full-text rows go first.
[[nodiscard]] Status DeleteKnowledgeRows(const Context& ctx, db::Executor& q, KnowledgeTable table,
                                         const std::vector<std::string>& ids);

// In-place updates of rows a build kept under another content: every column but the keys.
[[nodiscard]] Status UpdateKnowledgeFile(const Context& ctx, db::Executor& q,
                                         const KnowledgeFileRecord& r);
[[nodiscard]] Status UpdateKnowledgeNode(const Context& ctx, db::Executor& q,
                                         const KnowledgeNodeRecord& r);
[[nodiscard]] Status UpdateKnowledgeEdge(const Context& ctx, db::Executor& q,
                                         const KnowledgeEdgeRecord& r);

// --- Re-indexing some files of a stored build -----------------------------------------------

/// The rows of some stored files that a re-index of them replaces: their chunks, the
/// evidence those chunks hold, and the nodes and edges that evidence names (kind, label and
/// relation only: what deciding about them needs).
struct KnowledgeFileRowSet {
  std::vector<KnowledgeChunkRecord> chunks;  // without text
  std::vector<KnowledgeEvidenceRecord> evidence;
  std::vector<KnowledgeNodeRecord> nodes;
  std::vector<KnowledgeEdgeRecord> edges;
};
[[nodiscard]] Result<KnowledgeFileRowSet> ListKnowledgeFileRowSet(
    const Context& ctx, db::Executor& q, const std::vector<std::string>& file_ids);

/// The nodes of one kind stored under `storage` (a kind's rows are found by its index).
[[nodiscard]] Result<std::vector<KnowledgeNodeRecord>> ListKnowledgeNodesOfKind(
    const Context& ctx, db::Executor& q, std::string_view storage, std::string_view kind);

/// How many stored edges carry each of these relations, in one read of the edge table.
[[nodiscard]] Result<std::vector<std::int64_t>> CountKnowledgeEdgeRelations(
    const Context& ctx, db::Executor& q, const std::vector<std::string>& relations);
/// Whether any stored node has one of these kinds.
[[nodiscard]] Result<bool> HasKnowledgeNodeKinds(const Context& ctx, db::Executor& q,
                                                 std::string_view storage,
                                                 const std::vector<std::string>& kinds);

/// The files whose chunks hold the evidence of edges into `node_id` that name no node.
[[nodiscard]] Result<std::vector<std::string>> ListKnowledgeEdgeEvidenceFilesInto(
    const Context& ctx, db::Executor& q, std::string_view node_id);

/// For each stored edge of these relations into a node of these kinds, the file whose chunk
/// holds its evidence (found through the nodes, not by reading every edge).
[[nodiscard]] Result<std::vector<std::string>> ListKnowledgeEdgeEvidenceFilesIntoKinds(
    const Context& ctx, db::Executor& q, std::string_view storage,
    const std::vector<std::string>& kinds, const std::vector<std::string>& relations);

/// A stored node by its key, with the place of its first node evidence; ErrNoRows without one.
struct KnowledgeNodeCitation {
  KnowledgeNodeRecord node;
  std::string chunkID;  // empty when the node has no evidence
  std::string fileID;
};
[[nodiscard]] Result<KnowledgeNodeCitation> FindKnowledgeNodeCitation(
    const Context& ctx, db::Executor& q, std::string_view storage, std::string_view kind,
    std::string_view normalized_label);

/// The ids of stored nodes of these kinds with this normalised label.
[[nodiscard]] Result<std::vector<std::string>> ListKnowledgeNodeIDsLabelled(
    const Context& ctx, db::Executor& q, std::string_view storage,
    const std::vector<std::string>& kinds, std::string_view normalized_label);

/// Every chunk text stored under `storage` with its file id, in no order, one at a time.
[[nodiscard]] Status ForEachKnowledgeChunkText(
    const Context& ctx, db::Executor& q, std::string_view storage,
    const std::function<void(std::string_view file_id, std::string_view text)>& fn);

/// Deletes the evidence these chunks hold, through the chunk index; the number deleted.
[[nodiscard]] Result<std::int64_t> DeleteKnowledgeEvidenceInChunks(
    const Context& ctx, db::Executor& q, const std::vector<std::string>& chunk_ids);
/// Deletes a node's evidence in one chunk, through the node index.
[[nodiscard]] Status DeleteKnowledgeNodeEvidenceAt(const Context& ctx, db::Executor& q,
                                                   std::string_view node_id,
                                                   std::string_view chunk_id);
/// Deletes rows by id like DeleteKnowledgeRows and tells how many went (cascades not counted).
[[nodiscard]] Result<std::int64_t> DeleteKnowledgeRowsCounted(const Context& ctx, db::Executor& q,
                                                              KnowledgeTable table,
                                                              const std::vector<std::string>& ids);

/// Deletes some of the rows stored under `storage`, about `limit` rows in all: files first
/// (with their chunks, those chunks' full-text rows and evidence), then, once no file is left,
/// nodes (with their edges and aliases), then what aliases remain. Returns how many files,
/// nodes or aliases it deleted: 0 once the storage holds none. Children go before their
/// parents, so that it may run with references unchecked; for deletes of a whole build in
/// transactions of bounded size. The snapshot rows are the caller's.
[[nodiscard]] Result<std::int64_t> DeleteSomeKnowledgeStorageRows(const Context& ctx,
                                                                  db::Executor& q,
                                                                  std::string_view storage,
                                                                  std::int64_t limit);

}  // namespace quarn::dao
