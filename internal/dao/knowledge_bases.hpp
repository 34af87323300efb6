// Rows of a knowledge-base file: the base, its index snapshots and the graph below each
// snapshot, with the full-text search and the graph projection around a query. Every
// statement is constant text; id lists go to SQL as one bound JSON array, so no statement
// grows with the data and none can exceed SQLite's variable limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

struct KnowledgeBaseRecord {
  std::string ID;
  std::string Name;
  std::string RootDir;
  std::string PreprocessProfile;
  std::string Provider;
  std::string Model;
  std::string Mode;
  std::string ThinkingLevel;
  std::string Schedule;
  std::int64_t Enabled = 0;
  std::string IgnoreGlobs;
  std::string ActiveSnapshotID;
  std::int64_t ConfigRevision = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct KnowledgeSnapshotRecord {
  std::string ID;
  std::string KnowledgeBaseID;
  std::string RunID;
  std::string Status;
  std::int64_t SchemaVersion = 0;
  std::int64_t FileCount = 0;
  std::int64_t ChunkCount = 0;
  std::int64_t NodeCount = 0;
  std::int64_t EdgeCount = 0;
  std::string StartedAt;
  std::string FinishedAt;
  std::string ErrorSummary;
  std::string DiffSummary;
  std::string DiscoverySummary;
};

struct KnowledgeFileRecord {
  std::string ID;
  std::string SnapshotID;
  std::string RelativePath;
  std::string ContentSHA256;
  std::int64_t ByteSize = 0;
  std::string MediaType;
  std::string Title;
  std::string Status;
};

struct KnowledgeChunkRecord {
  std::string ID;
  std::string SnapshotID;
  std::string FileID;
  std::string RelativePath;  // not a column: filled by the full-text search only
  std::int64_t Ordinal = 0;
  std::string Text;
  std::int64_t StartLine = 0;
  std::int64_t EndLine = 0;
  std::string ContentSHA256;
};

struct KnowledgeNodeRecord {
  std::string ID;
  std::string SnapshotID;
  std::string Kind;
  std::string Label;
  std::string NormalizedLabel;
  std::string Summary;
  std::string Attributes;
  std::string Status;
  double Confidence = 0;
};

struct KnowledgeEdgeRecord {
  std::string ID;
  std::string SnapshotID;
  std::string FromNodeID;
  std::string ToNodeID;
  std::string RelationType;
  double Confidence = 0;
};

struct KnowledgeEvidenceRecord {
  std::string ID;
  std::string SnapshotID;
  std::string NodeID;
  std::string EdgeID;
  std::string ChunkID;
  std::int64_t StartLine = 0;
  std::int64_t EndLine = 0;
  double Confidence = 0;
};

struct KnowledgeEntityAliasRecord {
  std::string ID;
  std::string SnapshotID;
  std::string NormalizedAlias;
  std::string NodeID;
};

/// The chunks matching a query in the active snapshot and the graph around them.
struct KnowledgeGraphProjection {
  KnowledgeBaseRecord Base;
  KnowledgeSnapshotRecord Snapshot;
  std::vector<KnowledgeChunkRecord> Chunks;
  std::vector<KnowledgeNodeRecord> Nodes;
  std::vector<KnowledgeEdgeRecord> Edges;
  std::vector<KnowledgeEvidenceRecord> Evidence;
  bool Truncated = false;
};

inline constexpr int kKnowledgeDefaultChunkLimit = 8;
inline constexpr int kKnowledgeMaxHops = 2;
inline constexpr std::size_t kKnowledgeMaxEdges = 96;
inline constexpr std::size_t kKnowledgeMaxNodes = 64;

/// Evidence rows: the evidence a marker gives its node and the edge that declares the node
/// (same chunk, same line) share one stored row that names both; the edge's record carries
/// the id `knowledgePairedEvidenceID` makes of the row's. Every read hands out the two
/// records, so a row that names both is never seen as one.
///
/// The node record's id with the high bit of every hex digit turned over ('0' to '7' and '8'
/// to 'f' trade places), so that applying it twice gives the id back; empty unless the id is
/// 16 lower-case hex digits (what GenerateID makes).
std::string knowledgePairedEvidenceID(std::string_view id);
/// The rows to store for `records`: a node record and the edge record carrying its paired id
/// at the same place become one row when `edge_end` names the node as that edge's end (the
/// declaring edge ends at the node it declares); every other record is a row of its own.
/// `edge_end` gives an edge's to-node id, or null when it does not know the edge.
std::vector<KnowledgeEvidenceRecord> pairKnowledgeEvidenceRows(
    std::vector<KnowledgeEvidenceRecord> records,
    const std::function<const std::string*(const std::string& edge_id)>& edge_end);
/// Appends the records a stored row stands for: the row itself, or for a row that names a
/// node and an edge, the node's record and then the edge's.
void splitKnowledgeEvidenceRow(KnowledgeEvidenceRecord row,
                               std::vector<KnowledgeEvidenceRecord>& out);

/// An FTS5 match expression of quoted phrases joined by " OR ", '' without a usable term.
/// Double quotes never reach a phrase, so no query can form an FTS5 operator.
std::string knowledgeFTSQuery(std::string_view query);
/// The lower-cased term fields of a query, in order, repeats included.
std::vector<std::string> knowledgeAliasTerms(std::string_view query);

/// Reads and writes of one knowledge-base file (or of a legacy sessions database). The
/// operations that take an Executor run on it (the caller's transaction) and ignore the
/// handle; the others read through the handle outside any transaction. Errors are the
/// database layer's, unchanged; single-row reads fail with db::ErrNoRows.
class KnowledgeBaseDAO {
 public:
  KnowledgeBaseDAO() = default;
  explicit KnowledgeBaseDAO(db::Database db) : db_(std::move(db)) {}

  // Base row.
  [[nodiscard]] Result<KnowledgeBaseRecord> FindBaseWith(const Context& ctx, db::Executor& q,
                                                         std::string_view id) const;
  [[nodiscard]] Status InsertBase(const Context& ctx, db::Executor& q,
                                  const KnowledgeBaseRecord& row) const;
  [[nodiscard]] Result<std::int64_t> UpdateBase(const Context& ctx, db::Executor& q,
                                                const KnowledgeBaseRecord& row,
                                                std::int64_t expected_revision) const;
  /// Full-text rows of the base's snapshots first, then the row (the cascades take the rest).
  [[nodiscard]] Result<std::int64_t> DeleteBase(const Context& ctx, db::Executor& q,
                                                std::string_view id) const;

  // Snapshots.
  [[nodiscard]] Status InsertSnapshot(const Context& ctx, db::Executor& q,
                                      const KnowledgeSnapshotRecord& row) const;
  [[nodiscard]] Result<std::int64_t> ActivateSnapshot(const Context& ctx, db::Executor& q,
                                                      std::string_view base_id,
                                                      std::string_view snapshot_id,
                                                      std::string_view updated_at,
                                                      std::int64_t expected_revision) const;
  [[nodiscard]] Result<std::int64_t> ClearActiveSnapshot(const Context& ctx, db::Executor& q,
                                                         std::string_view base_id,
                                                         std::string_view updated_at,
                                                         std::int64_t expected_revision) const;
  /// Every snapshot of the base but `kept_id` (all when it is empty), full-text rows first.
  [[nodiscard]] Status PruneSnapshotsExcept(const Context& ctx, db::Executor& q,
                                            std::string_view base_id,
                                            std::string_view kept_id) const;
  [[nodiscard]] Result<KnowledgeSnapshotRecord> FindSnapshot(const Context& ctx,
                                                             std::string_view id) const;
  [[nodiscard]] Result<std::vector<KnowledgeSnapshotRecord>> ListSnapshotsForBase(
      const Context& ctx, std::string_view base_id) const;

  // Legacy sessions database.
  [[nodiscard]] Result<bool> HasStorage(const Context& ctx) const;
  [[nodiscard]] Result<std::vector<KnowledgeBaseRecord>> ListLegacyBases(const Context& ctx) const;

  // Graph inserts, one prepared statement per table rebound for every row; chunks also get
  // their full-text rows with the index text.
  [[nodiscard]] Status InsertFiles(const Context& ctx, db::Executor& q,
                                   const std::vector<KnowledgeFileRecord>& rows) const;
  [[nodiscard]] Status InsertChunks(const Context& ctx, db::Executor& q,
                                    const std::vector<KnowledgeChunkRecord>& rows) const;
  [[nodiscard]] Status InsertNodes(const Context& ctx, db::Executor& q,
                                   const std::vector<KnowledgeNodeRecord>& rows) const;
  [[nodiscard]] Status InsertEdges(const Context& ctx, db::Executor& q,
                                   const std::vector<KnowledgeEdgeRecord>& rows) const;
  [[nodiscard]] Status InsertEvidence(const Context& ctx, db::Executor& q,
                                      const std::vector<KnowledgeEvidenceRecord>& rows) const;
  [[nodiscard]] Status InsertAliases(const Context& ctx, db::Executor& q,
                                     const std::vector<KnowledgeEntityAliasRecord>& rows) const;

  // Per-snapshot lists through the handle.
  [[nodiscard]] Result<std::vector<KnowledgeFileRecord>> ListFilesForSnapshot(
      const Context& ctx, std::string_view snapshot_id) const;
  [[nodiscard]] Result<std::vector<KnowledgeChunkRecord>> ListChunksForSnapshot(
      const Context& ctx, std::string_view snapshot_id) const;
  [[nodiscard]] Result<std::map<std::string, std::int64_t>> CountChunksPerFile(
      const Context& ctx, std::string_view snapshot_id) const;
  [[nodiscard]] Result<std::vector<KnowledgeNodeRecord>> ListNodesForSnapshot(
      const Context& ctx, std::string_view snapshot_id) const;
  [[nodiscard]] Result<std::vector<KnowledgeEdgeRecord>> ListEdgesForSnapshot(
      const Context& ctx, std::string_view snapshot_id) const;
  [[nodiscard]] Result<std::vector<KnowledgeEvidenceRecord>> ListEvidenceForSnapshot(
      const Context& ctx, std::string_view snapshot_id) const;

  // Targeted graph reads; an empty id list returns an empty result without a statement.
  [[nodiscard]] Result<std::vector<KnowledgeNodeRecord>> NodesForChunks(
      const Context& ctx, db::Executor& q, std::string_view snapshot_id,
      const std::vector<std::string>& chunk_ids) const;
  [[nodiscard]] Result<std::vector<KnowledgeEdgeRecord>> EdgesForNodes(
      const Context& ctx, db::Executor& q, std::string_view snapshot_id,
      const std::vector<std::string>& node_ids) const;
  [[nodiscard]] Result<std::vector<KnowledgeNodeRecord>> NodesByIDs(
      const Context& ctx, db::Executor& q, std::string_view snapshot_id,
      const std::vector<std::string>& node_ids) const;
  [[nodiscard]] Result<std::vector<KnowledgeEvidenceRecord>> EvidenceForNodesAndEdges(
      const Context& ctx, db::Executor& q, std::string_view snapshot_id,
      const std::vector<std::string>& node_ids, const std::vector<std::string>& edge_ids) const;
  [[nodiscard]] Result<std::vector<std::string>> AliasNodeIDs(
      const Context& ctx, db::Executor& q, std::string_view snapshot_id,
      const std::vector<std::string>& terms) const;

  /// The active snapshot's best chunks for `query` and the graph around them; found only for
  /// an active snapshot whose status is exactly "completed". A missing base is ErrNoRows.
  struct ProjectionResult {
    KnowledgeGraphProjection projection;
    bool found = false;
  };
  [[nodiscard]] Result<ProjectionResult> ActiveGraphProjection(const Context& ctx, db::Executor& q,
                                                               std::string_view base_id,
                                                               std::string_view query,
                                                               int chunk_limit) const;

 private:
  db::Database db_;
};

}  // namespace quarn::dao
