// The knowledge-base catalogue, its text forms and the move of legacy bases out of the
// sessions database.
#include "internal/session/knowledge_bases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/worktree_records.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// Returns an owned copy, so a field can be assigned its own trimmed text.
std::string KBTrim(std::string_view text) { return std::string(TrimSpace(text)); }

// Counts the list as given, before blanks and repeats are dropped.
constexpr std::size_t kMaxIgnoreGlobs = 128;
// Measured in bytes after trimming, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kMaxIgnoreGlobBytes = 256;
constexpr std::size_t kMaxScheduleBytes = 128;

// Leaves the key out for an empty list, so a reader must take a missing key as no entries.
void PutEntries(ordered_json& j, std::string_view key,
                const std::vector<KnowledgeDiscoveryEntry>& entries) {
  if (entries.empty()) return;
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) list.push_back(e);
  j[std::string(key)] = std::move(list);
}

// The count rises on each call but the list stops at the cap, so the count can be larger than the
// list. Three calls beyond the cap still add three to the count and no entry.
void RecordKBEntry(int& count, std::vector<KnowledgeDiscoveryEntry>& entries, std::string_view path,
                   std::string_view reason) {
  ++count;
  if (entries.size() < kKnowledgeDiscoveryEntryCap) {
    entries.push_back({std::string(path), std::string(reason)});
  }
}

// Keeps the error kind, so callers can match it, and adds the detail behind the kind's own text.
Error KBRootUnavailable(std::string_view detail) {
  return Error(kKnowledgeBaseRootUnavailable,
               std::string(kKnowledgeBaseRootUnavailable.text) + ": " + std::string(detail));
}

// Turns the database's "no rows" into the catalogue's not-found error, which the callers match on;
// other database errors pass through unchanged.
Result<KnowledgeBase> FindKnowledgeBaseIn(db::Database& db, const Context& ctx,
                                          std::string_view id) {
  Result<dao::KnowledgeBaseRecord> row = dao::KnowledgeBaseDAO().FindBaseWith(ctx, db, id);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return Fail(kKnowledgeBaseNotFound);
    return Fail(row.error());
  }
  return knowledgeBaseFromRecord(*row);
}

// Holds an exclusive flock on a file until destroyed.
class KBMigrationLock {
 public:
  // Creates the directory if needed, opens the lock file and blocks until no other holder is left.
  // The lock lasts as long as the returned object, so the caller must keep it in a named variable
  // for the whole migration.
  static Result<KBMigrationLock> Take(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Wrap(Error(ec.message()), "create knowledge base directory"));
    ::chmod(dir.c_str(), 0700);
    const std::string path = JoinPath(dir, ".migrate.lock");
    // An flock belongs to the open file and is shared by inherited descriptors. O_CLOEXEC closes
    // this one on exec, or a started program could keep the lock held after this object is gone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return Fail(Wrap(Error(std::strerror(errno)), "open knowledge base migration lock"));
    while (::flock(fd, LOCK_EX) != 0) {
      // A signal interrupted the wait; the lock isn't held yet, so try again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(Wrap(Error(std::strerror(err)), "lock knowledge base migration"));
    }
    return KBMigrationLock(fd);
  }
  // The source is left with -1, so only one of the two objects closes the descriptor. Returning
  // the lock inside a Result needs this move.
  KBMigrationLock(KBMigrationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  KBMigrationLock& operator=(KBMigrationLock&&) = delete;
  ~KBMigrationLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit KBMigrationLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One snapshot with all its rows in memory. The legacy read is finished before the write to the
// base's own database begins.
struct LegacySnapshotData {
  dao::KnowledgeSnapshotRecord snapshot;
  std::vector<dao::KnowledgeFileRecord> files;
  std::vector<dao::KnowledgeChunkRecord> chunks;
  std::vector<dao::KnowledgeNodeRecord> nodes;
  std::vector<dao::KnowledgeEdgeRecord> edges;
  std::vector<dao::KnowledgeEvidenceRecord> evidence;
};

Result<std::vector<LegacySnapshotData>> readLegacyKnowledgeBase(const Context& ctx,
                                                                db::Database& root,
                                                                std::string_view base_id) {
  const dao::KnowledgeBaseDAO legacy(root);
  std::vector<LegacySnapshotData> out;
  for (auto& snapshot : QUARN_TRY(legacy.ListSnapshotsForBase(ctx, base_id))) {
    LegacySnapshotData data;
    data.files = QUARN_TRY(legacy.ListFilesForSnapshot(ctx, snapshot.ID));
    data.chunks = QUARN_TRY(legacy.ListChunksForSnapshot(ctx, snapshot.ID));
    data.nodes = QUARN_TRY(legacy.ListNodesForSnapshot(ctx, snapshot.ID));
    data.edges = QUARN_TRY(legacy.ListEdgesForSnapshot(ctx, snapshot.ID));
    data.evidence = QUARN_TRY(legacy.ListEvidenceForSnapshot(ctx, snapshot.ID));
    // Moved last, since the five reads above still use the snapshot's ID.
    data.snapshot = std::move(snapshot);
    out.push_back(std::move(data));
  }
  return out;
}

// Replaces the whole content of the base's own file in one transaction: an older copy is deleted,
// then the base and its snapshots are inserted. If any insert fails, the error leaves the callback
// and the legacy rows are still in place, because the caller deletes them only after this
// succeeds.
Status writeLegacyKnowledgeBaseToDedicatedStore(const Context& ctx, std::string_view session_dir,
                                                const dao::KnowledgeBaseRecord& base,
                                                const std::vector<LegacySnapshotData>& data) {
  return writeKnowledgeBaseDatabase(ctx, session_dir, base.ID, true, [&](db::Tx& tx) -> Status {
    const dao::KnowledgeBaseDAO d;
    // The number of deleted rows is ignored here, because a first migration finds nothing to
    // delete.
    QUARN_TRY(d.DeleteBase(ctx, tx, base.ID));
    QUARN_TRY(d.InsertBase(ctx, tx, base));
    for (const LegacySnapshotData& s : data) {
      // Rows go in before the rows that carry their ids: files before chunks, nodes before edges,
      // and evidence last, as it names chunks, nodes and edges.
      QUARN_TRY(d.InsertSnapshot(ctx, tx, s.snapshot));
      QUARN_TRY(d.InsertFiles(ctx, tx, s.files));
      QUARN_TRY(d.InsertChunks(ctx, tx, s.chunks));
      QUARN_TRY(d.InsertNodes(ctx, tx, s.nodes));
      QUARN_TRY(d.InsertEdges(ctx, tx, s.edges));
      QUARN_TRY(d.InsertEvidence(ctx, tx, s.evidence));
    }
    // All snapshots were inserted above; this then asks for everything but the active one to be
    // pruned, within the same transaction.
    return d.PruneSnapshotsExcept(ctx, tx, base.ID, TrimSpace(base.ActiveSnapshotID));
  });
}

// Whether the base's own file already holds a copy at least as new as the legacy row (a
// process that migrated it before us, with changes stored since).
Result<bool> DedicatedCopyIsCurrent(const Context& ctx, std::string_view session_dir,
                                    const dao::KnowledgeBaseRecord& legacy) {
  // Starts as not found and is overwritten in the callback. The callback itself returns Ok, so a
  // failure to open the file arrives in "read" and a failure to find the row in "current".
  Result<dao::KnowledgeBaseRecord> current = Fail(kKnowledgeBaseNotFound);
  Status read = queryKnowledgeBaseDatabase(session_dir, legacy.ID, [&](db::Database& db) {
    current = dao::KnowledgeBaseDAO().FindBaseWith(ctx, db, legacy.ID);
    return Ok();
  });
  if (!read) {
    // No file yet means nothing was migrated, so the answer is false and the base gets copied.
    if (IsError(read.error(), kKnowledgeBaseNotFound)) return false;
    return Fail(read.error());
  }
  if (!current) {
    if (IsError(current.error(), db::ErrNoRows)) return false;
    return Fail(current.error());
  }
  // Compared as times, not as text. Equal counts as current: when a copy was stored but its legacy
  // row not yet deleted, both have the same time and only the deletion is repeated.
  return parseProjectTime(current->UpdatedAt) >= parseProjectTime(legacy.UpdatedAt);
}

}  // namespace

void KnowledgeDiscoverySummary::RecordIgnored(std::string_view path, std::string_view reason) {
  RecordKBEntry(Ignored, IgnoredEntries, path, reason);
}

void KnowledgeDiscoverySummary::RecordSkipped(std::string_view path, std::string_view reason) {
  RecordKBEntry(Skipped, SkippedEntries, path, reason);
}

// --- JSON ---------------------------------------------------------------------------------

namespace {
// Writes into the object it is given, so a base shows its spec fields beside its own id and dates,
// not nested. Keys appear in the order they are set here.
void PutSpec(ordered_json& j, const KnowledgeBaseSpec& s) {
  j["name"] = s.Name;
  j["rootDir"] = s.RootDir;
  j["preprocessProfile"] = s.PreprocessProfile;
  j["provider"] = s.Provider;
  j["model"] = s.Model;
  j["mode"] = s.Mode;
  if (!s.ThinkingLevel.empty()) j["thinkingLevel"] = s.ThinkingLevel;
  j["schedule"] = s.Schedule;
  j["enabled"] = s.Enabled;
  if (!s.IgnoreGlobs.empty()) j["ignoreGlobs"] = s.IgnoreGlobs;
}
}  // namespace

void to_json(ordered_json& j, const KnowledgeBaseSpec& s) {
  j = ordered_json::object();
  PutSpec(j, s);
}

// ConfigRevision is not written, so the revision that guards updates can't be read from this JSON.
void to_json(ordered_json& j, const KnowledgeBase& b) {
  j = ordered_json::object();
  j["id"] = b.ID;
  PutSpec(j, b.Spec);
  if (!b.ActiveSnapshotID.empty()) j["activeSnapshotId"] = b.ActiveSnapshotID;
  j["createdAt"] = b.CreatedAt;
  j["updatedAt"] = b.UpdatedAt;
}

// The counts appear even when zero, while an empty path list is left out. A count without a list
// is therefore valid output.
void to_json(ordered_json& j, const KnowledgeDiffSummary& s) {
  j = ordered_json::object();
  j["added"] = s.Added;
  j["modified"] = s.Modified;
  j["removed"] = s.Removed;
  j["unchanged"] = s.Unchanged;
  if (!s.AddedPaths.empty()) j["addedPaths"] = s.AddedPaths;
  if (!s.ModifiedPaths.empty()) j["modifiedPaths"] = s.ModifiedPaths;
  if (!s.RemovedPaths.empty()) j["removedPaths"] = s.RemovedPaths;
}

void to_json(ordered_json& j, const KnowledgeDiscoveryEntry& e) {
  j = ordered_json{{"path", e.Path}, {"reason", e.Reason}};
}

void to_json(ordered_json& j, const KnowledgeDiscoverySummary& s) {
  j = ordered_json::object();
  j["discovered"] = s.Discovered;
  j["ignored"] = s.Ignored;
  j["skipped"] = s.Skipped;
  PutEntries(j, "ignoredEntries", s.IgnoredEntries);
  PutEntries(j, "skippedEntries", s.SkippedEntries);
}

void to_json(ordered_json& j, const KnowledgeSnapshot& s) {
  j = ordered_json::object();
  j["id"] = s.ID;
  j["knowledgeBaseId"] = s.KnowledgeBaseID;
  if (!s.RunID.empty()) j["runId"] = s.RunID;
  j["status"] = s.Status;
  j["schemaVersion"] = s.SchemaVersion;
  j["fileCount"] = s.FileCount;
  j["chunkCount"] = s.ChunkCount;
  j["nodeCount"] = s.NodeCount;
  j["edgeCount"] = s.EdgeCount;
  j["startedAt"] = s.StartedAt;
  j["finishedAt"] = s.FinishedAt;
  if (!s.ErrorSummary.empty()) j["errorSummary"] = s.ErrorSummary;
  // Set or unset decides here, not the content: a summary with only zeros is written, an absent
  // one leaves no key.
  if (s.DiffSummary) j["diffSummary"] = *s.DiffSummary;
  if (s.DiscoverySummary) j["discoverySummary"] = *s.DiscoverySummary;
}

void to_json(ordered_json& j, const KnowledgeFile& f) {
  j = ordered_json::object();
  j["id"] = f.ID;
  j["snapshotId"] = f.SnapshotID;
  j["relativePath"] = f.RelativePath;
  j["contentSha256"] = f.ContentSHA256;
  j["byteSize"] = f.ByteSize;
  j["mediaType"] = f.MediaType;
  if (!f.Title.empty()) j["title"] = f.Title;
  j["status"] = f.Status;
}

void to_json(ordered_json& j, const KnowledgeChunk& c) {
  j = ordered_json::object();
  j["id"] = c.ID;
  j["snapshotId"] = c.SnapshotID;
  j["fileId"] = c.FileID;
  if (!c.RelativePath.empty()) j["relativePath"] = c.RelativePath;
  j["ordinal"] = c.Ordinal;
  j["text"] = c.Text;
  j["startLine"] = c.StartLine;
  j["endLine"] = c.EndLine;
  j["contentSha256"] = c.ContentSHA256;
}

void to_json(ordered_json& j, const KnowledgeNode& n) {
  j = ordered_json::object();
  j["id"] = n.ID;
  j["snapshotId"] = n.SnapshotID;
  j["kind"] = n.Kind;
  j["label"] = n.Label;
  j["normalizedLabel"] = n.NormalizedLabel;
  if (!n.Summary.empty()) j["summary"] = n.Summary;
  if (!n.Status.empty()) j["status"] = n.Status;
  // A confidence of zero is left out for nodes, whereas edges and evidence write theirs in any
  // case. A reader must treat a missing value as zero.
  if (n.Confidence != 0) j["confidence"] = n.Confidence;
}

void to_json(ordered_json& j, const KnowledgeEdge& e) {
  j = ordered_json::object();
  j["id"] = e.ID;
  j["snapshotId"] = e.SnapshotID;
  j["fromNodeId"] = e.FromNodeID;
  j["toNodeId"] = e.ToNodeID;
  j["relationType"] = e.RelationType;
  j["confidence"] = e.Confidence;
}

void to_json(ordered_json& j, const KnowledgeEvidence& e) {
  j = ordered_json::object();
  j["id"] = e.ID;
  j["snapshotId"] = e.SnapshotID;
  // Evidence can point to a node, an edge or both; only the ids that are set are written, while
  // the chunk id is written in any case.
  if (!e.NodeID.empty()) j["nodeId"] = e.NodeID;
  if (!e.EdgeID.empty()) j["edgeId"] = e.EdgeID;
  j["chunkId"] = e.ChunkID;
  j["startLine"] = e.StartLine;
  j["endLine"] = e.EndLine;
  j["confidence"] = e.Confidence;
}

void to_json(ordered_json& j, const KnowledgeEntityAlias& a) {
  j = ordered_json{{"id", a.ID},
                   {"snapshotId", a.SnapshotID},
                   {"normalizedAlias", a.NormalizedAlias},
                   {"nodeId", a.NodeID}};
}

void to_json(ordered_json& j, const KnowledgeSource& s) {
  j = ordered_json::object();
  j["relativePath"] = s.RelativePath;
  if (!s.Title.empty()) j["title"] = s.Title;
  if (!s.MediaType.empty()) j["mediaType"] = s.MediaType;
  j["status"] = s.Status;
  j["byteSize"] = s.ByteSize;
  j["chunkCount"] = s.ChunkCount;
  if (!s.ContentSHA256.empty()) j["contentSha256"] = s.ContentSHA256;
}

void to_json(ordered_json& j, const KnowledgeUncertainty& u) {
  j = ordered_json::object();
  j["kind"] = u.Kind;
  j["description"] = u.Description;
  if (!u.NodeID.empty()) j["nodeId"] = u.NodeID;
  if (!u.EdgeID.empty()) j["edgeId"] = u.EdgeID;
  if (!u.Path.empty()) j["path"] = u.Path;
}

// The lists follow different rules when empty: chunks and nodes become [], evidence and
// uncertainties lose their key, and edges can also be null. Clients see these differences, so keep
// them when changing this function.
void to_json(ordered_json& j, const KnowledgeGraphQuery& q) {
  j = ordered_json::object();
  j["knowledgeBase"] = q.Base;
  j["snapshot"] = q.Snapshot;
  j["chunks"] = ordered_json::array();
  for (const auto& c : q.Chunks) j["chunks"].push_back(c);
  j["nodes"] = ordered_json::array();
  for (const auto& n : q.Nodes) j["nodes"].push_back(n);
  // An unset edge list becomes null and a set but empty one [], so the two cases stay
  // distinguishable.
  if (q.Edges) {
    j["edges"] = ordered_json::array();
    for (const auto& e : *q.Edges) j["edges"].push_back(e);
  } else {
    j["edges"] = nullptr;
  }
  if (!q.Evidence.empty()) {
    j["evidence"] = ordered_json::array();
    for (const auto& e : q.Evidence) j["evidence"].push_back(e);
  }
  if (!q.Uncertainties.empty()) {
    j["uncertainties"] = ordered_json::array();
    for (const auto& u : q.Uncertainties) j["uncertainties"].push_back(u);
  }
  j["truncated"] = q.Truncated;
}

// Reads field by field straight into out and stops at the first error. Fields before that one have
// already been overwritten, so out must not be used after a failure.
Status ReadOver(const ordered_json& o, KnowledgeBaseSpec& out) {
  QUARN_TRY(ReadField(o, "name", out.Name));
  QUARN_TRY(ReadField(o, "rootDir", out.RootDir));
  QUARN_TRY(ReadField(o, "preprocessProfile", out.PreprocessProfile));
  QUARN_TRY(ReadField(o, "provider", out.Provider));
  QUARN_TRY(ReadField(o, "model", out.Model));
  QUARN_TRY(ReadField(o, "mode", out.Mode));
  QUARN_TRY(ReadField(o, "thinkingLevel", out.ThinkingLevel));
  QUARN_TRY(ReadField(o, "schedule", out.Schedule));
  QUARN_TRY(ReadField(o, "enabled", out.Enabled));
  return ReadField(o, "ignoreGlobs", out.IgnoreGlobs);
}

Status ReadOver(const ordered_json& o, KnowledgeDiffSummary& out) {
  QUARN_TRY(ReadField(o, "added", out.Added));
  QUARN_TRY(ReadField(o, "modified", out.Modified));
  QUARN_TRY(ReadField(o, "removed", out.Removed));
  QUARN_TRY(ReadField(o, "unchanged", out.Unchanged));
  QUARN_TRY(ReadField(o, "addedPaths", out.AddedPaths));
  QUARN_TRY(ReadField(o, "modifiedPaths", out.ModifiedPaths));
  return ReadField(o, "removedPaths", out.RemovedPaths);
}

Status ReadOver(const ordered_json& o, KnowledgeDiscoveryEntry& out) {
  QUARN_TRY(ReadField(o, "path", out.Path));
  return ReadField(o, "reason", out.Reason);
}

Status ReadOver(const ordered_json& o, KnowledgeDiscoverySummary& out) {
  QUARN_TRY(ReadField(o, "discovered", out.Discovered));
  QUARN_TRY(ReadField(o, "ignored", out.Ignored));
  QUARN_TRY(ReadField(o, "skipped", out.Skipped));
  QUARN_TRY(ReadField(o, "ignoredEntries", out.IgnoredEntries));
  return ReadField(o, "skippedEntries", out.SkippedEntries);
}

// --- Text forms and row mapping -----------------------------------------------------------

std::string knowledgeTimestamp(const Time& t) { return FormatRFC3339Nano(t.UTC()); }

// An empty list is stored as empty text, not "[]"; decodeKnowledgeStringList turns both back into
// an empty list.
std::string encodeKnowledgeStringList(const std::vector<std::string>& list) {
  if (list.empty()) return "";
  return WriteJSON(ordered_json(list));
}

// All or nothing: anything but an array of strings gives an empty list and no error. ["a", 1]
// therefore yields nothing, not just "a".
std::vector<std::string> decodeKnowledgeStringList(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return {};
  Result<ordered_json> doc = ParseJSON(trimmed);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *doc) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Maps a base to its row: the flag becomes 0 or 1, the times become UTC text and the globs one
// JSON text. knowledgeBaseFromRecord is the reverse, so a new field has to be added to both.
dao::KnowledgeBaseRecord knowledgeBaseRecord(const KnowledgeBase& b) {
  dao::KnowledgeBaseRecord r;
  r.ID = b.ID;
  r.Name = b.Spec.Name;
  r.RootDir = b.Spec.RootDir;
  r.PreprocessProfile = b.Spec.PreprocessProfile;
  r.Provider = b.Spec.Provider;
  r.Model = b.Spec.Model;
  r.Mode = b.Spec.Mode;
  r.ThinkingLevel = b.Spec.ThinkingLevel;
  r.Schedule = b.Spec.Schedule;
  r.Enabled = b.Spec.Enabled ? 1 : 0;
  r.IgnoreGlobs = encodeKnowledgeStringList(b.Spec.IgnoreGlobs);
  r.ActiveSnapshotID = b.ActiveSnapshotID;
  // A revision that was never set is stored as 1, so rows written through here start at 1 or
  // higher.
  r.ConfigRevision = b.ConfigRevision < 1 ? 1 : b.ConfigRevision;
  r.CreatedAt = knowledgeTimestamp(b.CreatedAt);
  r.UpdatedAt = knowledgeTimestamp(b.UpdatedAt);
  return r;
}

KnowledgeBase knowledgeBaseFromRecord(const dao::KnowledgeBaseRecord& r) {
  KnowledgeBase b;
  b.ID = r.ID;
  b.Spec.Name = r.Name;
  b.Spec.RootDir = r.RootDir;
  b.Spec.PreprocessProfile = r.PreprocessProfile;
  b.Spec.Provider = r.Provider;
  b.Spec.Model = r.Model;
  b.Spec.Mode = r.Mode;
  b.Spec.ThinkingLevel = r.ThinkingLevel;
  b.Spec.Schedule = r.Schedule;
  b.Spec.Enabled = r.Enabled != 0;
  b.Spec.IgnoreGlobs = decodeKnowledgeStringList(r.IgnoreGlobs);
  b.ActiveSnapshotID = r.ActiveSnapshotID;
  // Taken as stored, without the lower bound of 1, because UpdateKnowledgeBase compares this value
  // with the row.
  b.ConfigRevision = r.ConfigRevision;
  b.CreatedAt = parseProjectTime(r.CreatedAt);
  b.UpdatedAt = parseProjectTime(r.UpdatedAt);
  return b;
}

// --- Catalogue ----------------------------------------------------------------------------

Result<std::vector<std::string>> normalizeKnowledgeIgnoreGlobs(
    const std::vector<std::string>& globs) {
  // Checked on the raw list, so 129 entries fail even if they are all blank.
  if (globs.size() > kMaxIgnoreGlobs) {
    return Fail(Sprintf("at most %d knowledge base ignore globs are allowed", kMaxIgnoreGlobs));
  }
  std::vector<std::string> out;
  for (std::string glob : globs) {
    // Done before the search for repeats, so "a\b" and "a/b" count as one glob.
    std::replace(glob.begin(), glob.end(), '\\', '/');
    glob = KBTrim(glob);
    if (glob.empty()) continue;
    // Line breaks at the ends are trimmed by now, so one found here is inside the glob and can't
    // be kept.
    if (glob.size() > kMaxIgnoreGlobBytes || glob.find_first_of("\r\n") != std::string::npos) {
      return Fail("invalid knowledge base ignore glob");
    }
    // The first occurrence stays and the order is kept. The list has at most 128 entries, so a
    // linear search is enough.
    if (std::find(out.begin(), out.end(), glob) != out.end()) continue;
    out.push_back(std::move(glob));
  }
  return out;
}

// Checks the spec and rewrites it in place: trimmed, cleaned and with defaults filled in. It
// returns at the first problem, when some fields are already changed, so the spec is only
// meaningful after Ok. The root must exist at the time of the call.
Status validateKnowledgeBaseSpec(KnowledgeBaseSpec* spec) {
  if (spec == nullptr) return Fail("knowledge base configuration is required");
  KnowledgeBaseSpec& s = *spec;
  s.Name = KBTrim(s.Name);
  s.RootDir = CleanPath(TrimSpace(s.RootDir));
  s.PreprocessProfile = ToLowerASCII(TrimSpace(s.PreprocessProfile));
  s.Provider = KBTrim(s.Provider);
  s.Model = KBTrim(s.Model);
  s.Mode = KBTrim(s.Mode);
  s.ThinkingLevel = KBTrim(s.ThinkingLevel);
  s.Schedule = KBTrim(s.Schedule);
  if (s.Name.empty()) return Fail("knowledge base name is required");
  if (!s.RootDir.starts_with('/')) return Fail(KBRootUnavailable("must be absolute"));
  struct stat info {};
  // stat follows symbolic links, so a link to a directory is accepted as a root.
  if (::stat(s.RootDir.c_str(), &info) != 0) {
    return Fail(KBRootUnavailable(Sprintf("stat %s: %s", s.RootDir, std::strerror(errno))));
  }
  if (!S_ISDIR(info.st_mode)) return Fail(KBRootUnavailable("not a directory"));
  static constexpr std::string_view kProfiles[] = {"code", "documents", "mixed", "notes"};
  // The profile was lowercased above, so "Code" passes as "code". It has no default: an empty
  // profile is refused here.
  if (std::find(std::begin(kProfiles), std::end(kProfiles), s.PreprocessProfile) ==
      std::end(kProfiles)) {
    return Fail(Sprintf("unsupported knowledge base preprocess profile %q", s.PreprocessProfile));
  }
  // Defaults come after trimming, so a field of only spaces counts as empty and gets one too.
  if (s.Mode.empty()) s.Mode = "yolo";
  if (s.Schedule.empty()) s.Schedule = "manual";
  // Only length and line breaks are checked here; any other text passes without a look at its
  // meaning.
  if (s.Schedule.size() > kMaxScheduleBytes ||
      s.Schedule.find_first_of("\r\n") != std::string::npos) {
    return Fail("invalid knowledge base schedule");
  }
  s.IgnoreGlobs = QUARN_TRY(normalizeKnowledgeIgnoreGlobs(s.IgnoreGlobs));
  return Ok();
}

// Migrates first, then validates, and stores the new base under a fresh id in a database of its
// own. Nothing is written for the base when the spec is refused.
Result<KnowledgeBase> CreateKnowledgeBase(const Context& ctx, std::string_view session_dir,
                                          KnowledgeBaseSpec spec) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  QUARN_TRY(validateKnowledgeBaseSpec(&spec));
  const Time now = Time::Now().UTC();
  KnowledgeBase base;
  base.ID = GenerateID();
  base.Spec = std::move(spec);
  base.CreatedAt = now;
  base.UpdatedAt = now;
  // The first revision, which the first update must match.
  base.ConfigRevision = 1;
  QUARN_TRY(writeKnowledgeBaseDatabase(ctx, session_dir, base.ID, true, [&](db::Tx& tx) {
    return dao::KnowledgeBaseDAO().InsertBase(ctx, tx, knowledgeBaseRecord(base));
  }));
  return base;
}

// Opens the database of each base in turn, so the result isn't one consistent view: a base changed
// during the walk appears as it was when its file was read. Bases that disappear meanwhile are
// skipped, while any other error fails the whole list.
Result<std::vector<KnowledgeBase>> ListKnowledgeBases(const Context& ctx,
                                                      std::string_view session_dir) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  std::vector<KnowledgeBase> bases;
  for (const std::string& id : QUARN_TRY(listKnowledgeBaseDatabaseIDs(session_dir))) {
    Result<KnowledgeBase> base = Fail(kKnowledgeBaseNotFound);
    Status read = queryKnowledgeBaseReader(session_dir, id, [&](db::Database& db) {
      base = FindKnowledgeBaseIn(db, ctx, id);
      return Ok();
    });
    if (!read) {
      // The file was listed but is gone by now, as after a deletion in between.
      if (IsError(read.error(), kKnowledgeBaseNotFound)) continue;
      return Fail(read.error());
    }
    if (!base) {
      // The file is there without its row. DeleteKnowledgeBase passes through this state, as it
      // commits the row's removal before it deletes the file.
      if (IsError(base.error(), kKnowledgeBaseNotFound)) continue;
      return Fail(base.error());
    }
    bases.push_back(std::move(*base));
  }
  // Newest change first; equal times are ordered by name without regard to ASCII case.
  std::sort(bases.begin(), bases.end(), [](const KnowledgeBase& a, const KnowledgeBase& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return ToLowerASCII(a.Spec.Name) < ToLowerASCII(b.Spec.Name);
  });
  return bases;
}

// A blank id is answered as not found before any database is touched. Errors from opening the file
// return through QUARN_TRY, and the result for the row travels in "base".
Result<KnowledgeBase> GetKnowledgeBase(const Context& ctx, std::string_view session_dir,
                                       std::string_view id) {
  const std::string trimmed = KBTrim(id);
  if (trimmed.empty()) return Fail(kKnowledgeBaseNotFound);
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  Result<KnowledgeBase> base = Fail(kKnowledgeBaseNotFound);
  QUARN_TRY(queryKnowledgeBaseReader(session_dir, trimmed, [&](db::Database& db) {
    base = FindKnowledgeBaseIn(db, ctx, trimmed);
    return Ok();
  }));
  return base;
}

namespace {
// After a revision-checked write that hit no row: why not.
Error KBLostRevision(const Context& ctx, db::Tx& tx, std::string_view id) {
  // Read in the same transaction as the update that hit nothing, so the answer describes the same
  // state.
  Result<dao::KnowledgeBaseRecord> row = dao::KnowledgeBaseDAO().FindBaseWith(ctx, tx, id);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return Error(kKnowledgeBaseNotFound);
    return row.error();
  }
  // The row exists, so only its revision can have differed: someone else stored a change first.
  return Error(kKnowledgeBaseConfigChanged);
}
}  // namespace

// Replaces the whole spec, so a caller must pass the fields it wants to keep as well. The revision
// read at the start guards the write: if two callers both read revision 4, the first stores 5, and
// the second, still expecting 4, hits no row and gets the config-changed error instead of
// overwriting the first.
Result<KnowledgeBase> UpdateKnowledgeBase(const Context& ctx, std::string_view session_dir,
                                          std::string_view id, KnowledgeBaseSpec spec) {
  const std::string trimmed = KBTrim(id);
  if (trimmed.empty()) return Fail(kKnowledgeBaseNotFound);
  QUARN_TRY(validateKnowledgeBaseSpec(&spec));
  const KnowledgeBase current = QUARN_TRY(GetKnowledgeBase(ctx, session_dir, trimmed));
  KnowledgeBase next = current;
  next.Spec = std::move(spec);
  // The base has no active snapshot after a change of its spec, which matches the empty id passed
  // to the supersede call below.
  next.ActiveSnapshotID.clear();
  next.UpdatedAt = Time::Now().UTC();
  next.ConfigRevision = current.ConfigRevision + 1;
  QUARN_TRY(writeKnowledgeBaseDatabase(ctx, session_dir, trimmed, false, [&](db::Tx& tx) -> Status {
    const dao::KnowledgeBaseDAO d;
    // The expected revision is the one read before; next already carries that number plus one.
    const std::int64_t n =
        QUARN_TRY(d.UpdateBase(ctx, tx, knowledgeBaseRecord(next), current.ConfigRevision));
    if (n != 1) return Fail(KBLostRevision(ctx, tx, trimmed));
    // The empty id exempts no snapshot. It runs in the update's transaction, so the new spec and
    // the superseded snapshots are committed together.
    return supersedeKnowledgeSnapshotsExcept(ctx, tx, trimmed, "");
  }));
  // Reached only after the commit; a lost revision has returned by then and leaves the snapshots
  // alone.
  dropSupersededKnowledgeSnapshots(ctx, session_dir, trimmed);
  return next;
}

// Removes the row in a transaction first and the database afterwards. If the second step fails,
// the error is returned, but the base is already gone from the catalogue because
// ListKnowledgeBases skips a file without a row.
Status DeleteKnowledgeBase(const Context& ctx, std::string_view session_dir, std::string_view id) {
  const std::string trimmed = KBTrim(id);
  if (trimmed.empty()) return Fail(kKnowledgeBaseNotFound);
  // Legacy rows must be moved before the deletion. One left behind in the sessions database would
  // be copied again by the next migration and bring the base back.
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  QUARN_TRY(GetKnowledgeBase(ctx, session_dir, trimmed));
  QUARN_TRY(writeKnowledgeBaseDatabase(ctx, session_dir, trimmed, false, [&](db::Tx& tx) -> Status {
    const std::int64_t n = QUARN_TRY(dao::KnowledgeBaseDAO().DeleteBase(ctx, tx, trimmed));
    // The base was found just above, so no row here means that another caller deleted it in
    // between.
    if (n != 1) return Fail(kKnowledgeBaseNotFound);
    return Ok();
  }));
  return deleteKnowledgeBaseDatabase(session_dir, trimmed);
}

// Moves legacy bases one at a time from the sessions database to files of their own: copy, commit,
// then delete the legacy row. The catalogue functions run it before they read or write, so it has
// to be cheap when nothing is left and repeatable after an interruption. An error stops the walk;
// bases already moved stay moved and the next call continues with the rest.
Status migrateLegacyKnowledgeBaseStorage(const Context& ctx, std::string_view session_dir) {
  auto legacy_rows = [&]() -> Result<std::vector<dao::KnowledgeBaseRecord>> {
    return dao::QueryRootDatabase(
        session_dir, [&](db::Database& root) -> Result<std::vector<dao::KnowledgeBaseRecord>> {
          const dao::KnowledgeBaseDAO legacy(root);
          // Without the legacy tables there is nothing to list, and querying them would fail.
          if (!QUARN_TRY(legacy.HasStorage(ctx))) return std::vector<dao::KnowledgeBaseRecord>{};
          return legacy.ListLegacyBases(ctx);
        });
  };
  // The usual case ends here, without creating the directory or waiting for the lock.
  if (QUARN_TRY(legacy_rows()).empty()) return Ok();

  // Serialised between processes; the rows are read again under the lock, since another
  // process may have moved them meanwhile.
  KBMigrationLock lock = QUARN_TRY(KBMigrationLock::Take(knowledgeBaseDirectory(session_dir)));
  for (const dao::KnowledgeBaseRecord& base : QUARN_TRY(legacy_rows())) {
    // A current copy must not be overwritten, since it may hold later changes. In that case only
    // the legacy row is removed below.
    if (!QUARN_TRY(DedicatedCopyIsCurrent(ctx, session_dir, base))) {
      std::vector<LegacySnapshotData> data =
          QUARN_TRY(dao::QueryRootDatabase(session_dir, [&](db::Database& root) {
            return readLegacyKnowledgeBase(ctx, root, base.ID);
          }));
      QUARN_TRY(writeLegacyKnowledgeBaseToDedicatedStore(ctx, session_dir, base, data));
    }
    // Two databases can't share this commit, so the order protects the data: the copy is stored
    // before the original goes. A stop in between leaves both, and the next run finds the copy
    // current and only deletes.
    QUARN_TRY(dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Status {
      const std::int64_t n = QUARN_TRY(dao::KnowledgeBaseDAO().DeleteBase(ctx, tx, base.ID));
      // The row was listed under the lock, so a miss means it was removed by something that
      // doesn't take this lock.
      if (n != 1) return Fail(kKnowledgeBaseNotFound);
      return Ok();
    }));
  }
  return Ok();
}

}  // namespace quarn::session
