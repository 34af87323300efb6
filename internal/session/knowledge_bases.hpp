// The knowledge-base store: the catalogue of bases (one file each), their index snapshots,
// file-graph reuse, manifest diffs, sources and the ranked graph query. Bases that an older
// layout kept in the sessions database are moved into files of their own first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/knowledge_bases.hpp"
#include "internal/session/knowledge_database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

struct KnowledgeBaseSpec {
  std::string Name;
  std::string RootDir;
  std::string PreprocessProfile;
  std::string Provider;
  std::string Model;
  std::string Mode;
  std::string ThinkingLevel;
  std::string Schedule;
  bool Enabled = false;
  std::vector<std::string> IgnoreGlobs;
};

struct KnowledgeBase {
  std::string ID;
  KnowledgeBaseSpec Spec;
  std::string ActiveSnapshotID;
  Time CreatedAt;
  Time UpdatedAt;
  std::int64_t ConfigRevision = 0;  // never serialised
};

struct KnowledgeDiffSummary {
  int Added = 0;
  int Modified = 0;
  int Removed = 0;
  int Unchanged = 0;
  std::vector<std::string> AddedPaths;
  std::vector<std::string> ModifiedPaths;
  std::vector<std::string> RemovedPaths;
};

struct KnowledgeDiscoveryEntry {
  std::string Path;
  std::string Reason;
};

inline constexpr std::size_t kKnowledgeDiscoveryEntryCap = 500;
inline constexpr std::size_t kKnowledgeDiffPathCap = 200;

struct KnowledgeDiscoverySummary {
  int Discovered = 0;
  int Ignored = 0;
  int Skipped = 0;
  std::vector<KnowledgeDiscoveryEntry> IgnoredEntries;
  std::vector<KnowledgeDiscoveryEntry> SkippedEntries;

  /// Counts the path; keeps its entry while fewer than 500 are kept.
  void RecordIgnored(std::string_view path, std::string_view reason);
  void RecordSkipped(std::string_view path, std::string_view reason);
};

struct KnowledgeSnapshot {
  std::string ID;
  std::string KnowledgeBaseID;
  std::string RunID;
  std::string Status;
  int SchemaVersion = 0;
  int FileCount = 0;
  int ChunkCount = 0;
  int NodeCount = 0;
  int EdgeCount = 0;
  Time StartedAt;
  Time FinishedAt;
  std::string ErrorSummary;
  std::optional<KnowledgeDiffSummary> DiffSummary;
  std::optional<KnowledgeDiscoverySummary> DiscoverySummary;
};

struct KnowledgeFile {
  std::string ID;
  std::string SnapshotID{};
  std::string RelativePath;
  std::string ContentSHA256{};
  std::int64_t ByteSize = 0;
  std::string MediaType{};
  std::string Title{};
  std::string Status{};
};

struct KnowledgeChunk {
  std::string ID{};
  std::string SnapshotID{};
  std::string FileID{};
  std::string RelativePath{};
  int Ordinal = 0;
  std::string Text{};
  int StartLine = 0;
  int EndLine = 0;
  std::string ContentSHA256{};
};

struct KnowledgeNode {
  std::string ID;
  std::string SnapshotID{};
  std::string Kind;
  std::string Label;
  std::string NormalizedLabel{};
  std::string Summary{};
  std::string Status{};
  double Confidence = 0;
};

struct KnowledgeEdge {
  std::string ID;
  std::string SnapshotID{};
  std::string FromNodeID;
  std::string ToNodeID;
  std::string RelationType;
  double Confidence = 0;
};

struct KnowledgeEvidence {
  std::string ID;
  std::string SnapshotID;
  std::string NodeID;
  std::string EdgeID;
  std::string ChunkID;
  int StartLine = 0;
  int EndLine = 0;
  double Confidence = 0;
};

struct KnowledgeEntityAlias {
  std::string ID;
  std::string SnapshotID;
  std::string NormalizedAlias;
  std::string NodeID;
};

/// The graph of one source file; an in-memory unit of incremental reuse.
struct KnowledgeFileGraph {
  KnowledgeFile File;
  std::vector<KnowledgeChunk> Chunks;
  std::vector<KnowledgeNode> Nodes;
  std::vector<KnowledgeEdge> Edges;
  std::vector<KnowledgeEvidence> Evidence;
};

/// A complete index under construction.
/// The rows a base held for a snapshot, as a reuse plan read them (chunks without text).
struct KnowledgeStoredRows;

struct KnowledgeGraphSnapshot {
  std::int64_t BaseConfigRevision = 0;
  /// The rows of the snapshot the build started from, when a plan read them: a store step
  /// takes them as what the base holds while that snapshot is still the active one.
  std::string PreviousSnapshotID;
  std::shared_ptr<const KnowledgeStoredRows> Previous;
  KnowledgeSnapshot Snapshot;
  std::vector<KnowledgeFile> Files;
  std::vector<KnowledgeChunk> Chunks;
  std::vector<KnowledgeNode> Nodes;
  std::vector<KnowledgeEdge> Edges;
  std::vector<KnowledgeEvidence> Evidence;
  std::vector<KnowledgeEntityAlias> Aliases;
  std::optional<KnowledgeDiffSummary> DiffSummary;
  std::optional<KnowledgeDiscoverySummary> DiscoverySummary;
};

struct KnowledgeGraphReusePlan {
  std::int64_t BaseConfigRevision = 0;
  std::string PreviousSnapshotID;
  std::map<std::string, KnowledgeFileGraph> FileGraphs;
  std::shared_ptr<const KnowledgeStoredRows> Stored;  // the rows of PreviousSnapshotID
};

struct KnowledgeSource {
  std::string RelativePath;
  std::string Title;
  std::string MediaType;
  std::string Status;
  std::int64_t ByteSize = 0;
  int ChunkCount = 0;
  std::string ContentSHA256;
};

struct KnowledgeUncertainty {
  std::string Kind;
  std::string Description;
  std::string NodeID;
  std::string EdgeID;
  std::string Path;
};

struct KnowledgeGraphQuery {
  KnowledgeBase Base;
  KnowledgeSnapshot Snapshot;
  std::vector<KnowledgeChunk> Chunks;
  std::vector<KnowledgeNode> Nodes;
  std::optional<std::vector<KnowledgeEdge>> Edges;  // null when there are none
  std::vector<KnowledgeEvidence> Evidence;
  std::vector<KnowledgeUncertainty> Uncertainties;
  bool Truncated = false;
};

void to_json(ordered_json& j, const KnowledgeBaseSpec& s);
void to_json(ordered_json& j, const KnowledgeBase& b);
void to_json(ordered_json& j, const KnowledgeDiffSummary& s);
void to_json(ordered_json& j, const KnowledgeDiscoveryEntry& e);
void to_json(ordered_json& j, const KnowledgeDiscoverySummary& s);
void to_json(ordered_json& j, const KnowledgeSnapshot& s);
void to_json(ordered_json& j, const KnowledgeFile& f);
void to_json(ordered_json& j, const KnowledgeChunk& c);
void to_json(ordered_json& j, const KnowledgeNode& n);
void to_json(ordered_json& j, const KnowledgeEdge& e);
void to_json(ordered_json& j, const KnowledgeEvidence& e);
void to_json(ordered_json& j, const KnowledgeEntityAlias& a);
void to_json(ordered_json& j, const KnowledgeSource& s);
void to_json(ordered_json& j, const KnowledgeUncertainty& u);
void to_json(ordered_json& j, const KnowledgeGraphQuery& q);
Status ReadOver(const ordered_json& object, KnowledgeBaseSpec& out);
Status ReadOver(const ordered_json& object, KnowledgeDiffSummary& out);
Status ReadOver(const ordered_json& object, KnowledgeDiscoveryEntry& out);
Status ReadOver(const ordered_json& object, KnowledgeDiscoverySummary& out);

// Text forms shared by the store.
std::string knowledgeTimestamp(const Time& t);
std::string encodeKnowledgeStringList(const std::vector<std::string>& list);
std::vector<std::string> decodeKnowledgeStringList(std::string_view text);
dao::KnowledgeBaseRecord knowledgeBaseRecord(const KnowledgeBase& base);
KnowledgeBase knowledgeBaseFromRecord(const dao::KnowledgeBaseRecord& row);
dao::KnowledgeSnapshotRecord knowledgeSnapshotRecord(const KnowledgeSnapshot& s);
KnowledgeSnapshot knowledgeSnapshotFromRecord(const dao::KnowledgeSnapshotRecord& row);
dao::KnowledgeNodeRecord knowledgeNodeRecord(KnowledgeNode n);
std::vector<dao::KnowledgeNodeRecord> knowledgeNodeRecords(const std::vector<KnowledgeNode>& n);
std::vector<KnowledgeNode> knowledgeNodesFromRecords(
    const std::vector<dao::KnowledgeNodeRecord>& rows);

// Deleting builds. A snapshot that is never served again is marked superseded in the
// transaction that replaces or drops it; its rows are deleted afterwards, a bounded number per
// transaction, so that no other write of the base waits for all of a large build's delete.
// What a failure or a kill leaves is deleted by the next prune.
[[nodiscard]] Status supersedeKnowledgeSnapshotsExcept(const Context& ctx, db::Executor& q,
                                                       std::string_view base_id,
                                                       std::string_view kept);
/// Deletes every snapshot of the base but `kept` (and the one whose rows `kept` uses) with
/// its rows, in steps; rows go before their snapshot row, whose delete would take the rest at
/// once.
[[nodiscard]] Status pruneKnowledgeSnapshotsInSteps(const Context& ctx, db::Database& db,
                                                    const std::string& base_id,
                                                    const std::string& kept);
/// pruneKnowledgeSnapshotsInSteps of every snapshot of an existing base's file, after its
/// settings changed or it was cleared: a failure is logged, since the change it follows took effect.
void dropSupersededKnowledgeSnapshots(const Context& ctx, std::string_view session_dir,
                                      std::string_view base_id);

// Catalogue.
/// Normalizes `spec` in place; the first violation. Null: "knowledge base configuration is
/// required".
[[nodiscard]] Status validateKnowledgeBaseSpec(KnowledgeBaseSpec* spec);
[[nodiscard]] Result<std::vector<std::string>> normalizeKnowledgeIgnoreGlobs(
    const std::vector<std::string>& globs);
[[nodiscard]] Result<KnowledgeBase> CreateKnowledgeBase(const Context& ctx,
                                                        std::string_view session_dir,
                                                        KnowledgeBaseSpec spec);
[[nodiscard]] Result<std::vector<KnowledgeBase>> ListKnowledgeBases(const Context& ctx,
                                                                    std::string_view session_dir);
[[nodiscard]] Result<KnowledgeBase> GetKnowledgeBase(const Context& ctx,
                                                     std::string_view session_dir,
                                                     std::string_view id);
/// Replaces the base's `KnowledgeBaseSpec`, raises the revision and drops the index.
[[nodiscard]] Result<KnowledgeBase> UpdateKnowledgeBase(const Context& ctx,
                                                        std::string_view session_dir,
                                                        std::string_view id,
                                                        KnowledgeBaseSpec spec);
[[nodiscard]] Status DeleteKnowledgeBase(const Context& ctx, std::string_view session_dir,
                                         std::string_view id);
/// Moves bases kept in the sessions database into files of their own, under an exclusive
/// lock of the knowledge-base directory so that two processes never copy one base twice.
[[nodiscard]] Status migrateLegacyKnowledgeBaseStorage(const Context& ctx,
                                                       std::string_view session_dir);

// Snapshots.
[[nodiscard]] Status validateKnowledgeGraphSnapshot(KnowledgeGraphSnapshot* graph);
[[nodiscard]] Result<KnowledgeSnapshot> StoreKnowledgeGraphSnapshot(const Context& ctx,
                                                                    std::string_view session_dir,
                                                                    KnowledgeGraphSnapshot graph);
/// While it lives, every store step calls `hook` inside its write transaction, once the new
/// snapshot's rows are written and before it is activated: tests hold the writer with it.
/// One at a time; any thread.
/// A re-index of some of a base's files, as the change of the rows its active build stores:
/// what goes, what is written anew and what is rewritten in place.
struct KnowledgeFileChanges {
  KnowledgeSnapshot Snapshot;  // id, base, run, start and summaries; the store counts the rows
  std::int64_t BaseConfigRevision = 0;
  std::string BasisSnapshotID;  // the active snapshot the change was made against
  std::string Storage;          // the id that snapshot's rows carry
  KnowledgeGraphSnapshot Added;
  std::vector<KnowledgeFile> UpdatedFiles;
  std::vector<KnowledgeNode> UpdatedNodes;
  std::vector<std::string> DeletedChunks;  // each with the evidence it holds
  std::vector<std::pair<std::string, std::string>> DeletedCitations;  // (node, chunk)
  std::vector<std::string> DeletedEdges;
  std::vector<std::string> DeletedNodes;
  std::vector<std::string> DeletedFiles;
  std::vector<std::string> DeletedAliases;
};
/// Stores the change in one transaction and activates its snapshot. Nothing (and no error)
/// when the basis is no longer the base's active build: the caller builds afresh.
[[nodiscard]] Result<std::optional<KnowledgeSnapshot>> StoreKnowledgeFileChanges(
    const Context& ctx, std::string_view session_dir, KnowledgeFileChanges changes);

struct KnowledgeGraphRows;

/// One part of a first build as the rows a KnowledgeBuildWriter stores. Made on any thread:
/// the conversion, and the freeing of the rows once stored, need not fall on the thread that
/// stores.
class KnowledgeBuildPart {
 public:
  explicit KnowledgeBuildPart(KnowledgeGraphSnapshot part);
  KnowledgeBuildPart(KnowledgeBuildPart&&) noexcept;
  KnowledgeBuildPart& operator=(KnowledgeBuildPart&&) noexcept;
  ~KnowledgeBuildPart();

 private:
  friend class KnowledgeBuildWriter;
  std::unique_ptr<KnowledgeGraphRows> rows_;
};

/// A first build stored in parts, each in a transaction of its own, so that no write of the
/// base waits for the whole build: the snapshot row goes first as "indexing", each part's rows
/// follow, and Commit completes and activates it. Rows go in after those they refer to. Each
/// step first checks that the snapshot is still there and the base's revision is the one
/// Begin read; a settings update, a clear or a delete meanwhile fails the next step with "knowledge
/// base configuration changed during indexing". Destroyed without Commit, it deletes the rows
/// it stored (or leaves them to the next build's Begin). One thread at a time.
class KnowledgeBuildWriter {
 public:
  /// A base with an active build keeps it, answering from it, until Commit. Nothing (and no
  /// error) when another store activated a build meanwhile, or when rows of no build are
  /// left: the caller builds whole.
  [[nodiscard]] static Result<std::unique_ptr<KnowledgeBuildWriter>> Begin(
      const Context& ctx, std::string_view session_dir, std::string_view base_id,
      std::string_view snapshot_id);
  ~KnowledgeBuildWriter();
  KnowledgeBuildWriter(const KnowledgeBuildWriter&) = delete;
  KnowledgeBuildWriter& operator=(const KnowledgeBuildWriter&) = delete;

  /// Stores the rows of one part (any snapshot id they carry becomes the build's) and, first,
  /// rewrites the stored nodes `updated` in place (all but their kind and label key). The part
  /// keeps its rows.
  [[nodiscard]] Status Add(KnowledgeBuildPart& part, const std::vector<KnowledgeNode>& updated = {});
  [[nodiscard]] Status Add(KnowledgeGraphSnapshot part);
  /// Counts the rows into `s`, completes and activates it; "knowledge base configuration
  /// changed during indexing" when the base's revision is no longer `base_revision`.
  [[nodiscard]] Result<KnowledgeSnapshot> Commit(const Context& ctx, KnowledgeSnapshot s,
                                                 std::int64_t base_revision);

 private:
  struct State;
  explicit KnowledgeBuildWriter(std::unique_ptr<State> state);
  // Runs `fn` in a transaction of its own once the build is found as Begin left it.
  Status Step(const Context& ctx, const std::function<Status(db::Tx&)>& fn);
  std::unique_ptr<State> state_;
};

class ScopedKnowledgeStoreStepHookForTest {
 public:
  explicit ScopedKnowledgeStoreStepHookForTest(std::function<void()> hook);
  ~ScopedKnowledgeStoreStepHookForTest();
  ScopedKnowledgeStoreStepHookForTest(const ScopedKnowledgeStoreStepHookForTest&) = delete;
  ScopedKnowledgeStoreStepHookForTest& operator=(const ScopedKnowledgeStoreStepHookForTest&) =
      delete;
};
[[nodiscard]] Result<KnowledgeSnapshot> GetKnowledgeSnapshot(const Context& ctx,
                                                             std::string_view session_dir,
                                                             std::string_view snapshot_id);
/// The snapshot `base` serves (none without an active one). A base read just before a
/// re-index commits names the snapshot that commit replaced: then the base is read again and
/// `*base` is left as read.
[[nodiscard]] Result<std::optional<KnowledgeSnapshot>> ActiveKnowledgeSnapshot(
    const Context& ctx, std::string_view session_dir, KnowledgeBase* base);
bool knowledgeFilesMatch(const std::vector<KnowledgeFile>& manifest,
                         const std::vector<dao::KnowledgeFileRecord>& stored);
struct KnowledgeSnapshotReuse {
  KnowledgeSnapshot snapshot;
  bool reused = false;
};
[[nodiscard]] Result<KnowledgeSnapshotReuse> ReuseKnowledgeSnapshotIfFilesMatch(
    const Context& ctx, std::string_view session_dir, std::string_view base_id,
    std::int64_t base_revision, const std::vector<KnowledgeFile>& manifest);
[[nodiscard]] Status ClearKnowledgeBaseIndex(const Context& ctx, std::string_view session_dir,
                                             std::string_view base_id);

// Incremental reuse.
[[nodiscard]] Result<KnowledgeGraphReusePlan> PrepareKnowledgeGraphReusePlan(
    const Context& ctx, std::string_view session_dir, std::string_view base_id,
    const std::vector<KnowledgeFile>& manifest);
std::map<std::string, dao::KnowledgeFileRecord> matchingKnowledgeFileRecords(
    const std::vector<KnowledgeFile>& manifest,
    const std::vector<dao::KnowledgeFileRecord>& stored);
std::map<std::string, KnowledgeFileGraph> partitionKnowledgeFileGraphs(
    const std::map<std::string, dao::KnowledgeFileRecord>& files,
    const std::vector<dao::KnowledgeChunkRecord>& chunks,
    const std::vector<dao::KnowledgeNodeRecord>& nodes,
    const std::vector<dao::KnowledgeEdgeRecord>& edges,
    const std::vector<dao::KnowledgeEvidenceRecord>& evidence);
/// Copies the file graph into `graph`, with fresh ids or, with `keep_ids`, the ids the rows
/// are stored under (the store step then finds them as they are, with nothing to translate);
/// never fails. Nodes of a kind `rebuilt` names are left out with their edges and evidence
/// (the build makes them again).
void AppendKnowledgeFileGraph(KnowledgeGraphSnapshot* graph, const KnowledgeFileGraph& file,
                              const std::function<bool(std::string_view kind)>& rebuilt = {},
                              bool keep_ids = false);

// Diff and sources.
[[nodiscard]] Result<KnowledgeDiffSummary> DiffKnowledgeManifest(
    const Context& ctx, std::string_view session_dir, std::string_view base_id,
    const std::vector<KnowledgeFile>& manifest);
[[nodiscard]] Result<std::vector<KnowledgeSource>> ListKnowledgeSources(
    const Context& ctx, std::string_view session_dir, std::string_view base_id);

// Query.
std::vector<std::string> knowledgeQueryTerms(std::string_view query);
void rankKnowledgeQueryResult(KnowledgeGraphQuery& result, std::string_view query);
[[nodiscard]] Result<KnowledgeGraphQuery> QueryKnowledgeGraph(const Context& ctx,
                                                              std::string_view session_dir,
                                                              std::string_view base_id,
                                                              std::string_view query, int limit);

}  // namespace quarn::session
