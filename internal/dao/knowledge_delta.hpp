// The statements that apply one index build to the rows a base already stores, changing
// only what differs. A snapshot's rows carry its storage id: its own id, or, for a snapshot
// stored as a change of the one before, the storage id that snapshot had.
#pragma once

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

}  // namespace quarn::dao
