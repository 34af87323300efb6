// Index snapshots of knowledge bases: storing, finding, reusing and clearing them, the
// reuse of single files' graphs, manifest diffs and the source listing.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "internal/dao/knowledge_delta.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/knowledge_bases.hpp"
#include "internal/session/knowledge_database.hpp"
#include "internal/session/worktree_records.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {

// The rows of one build or snapshot as records.
struct KnowledgeGraphRows {
  // The lists are filled parents first. Chunks name a file, edges name two nodes, aliases name a
  // node, and evidence names a chunk together with a node or an edge.
  std::vector<dao::KnowledgeFileRecord> files;
  std::vector<dao::KnowledgeChunkRecord> chunks;
  std::vector<dao::KnowledgeNodeRecord> nodes;
  std::vector<dao::KnowledgeEdgeRecord> edges;
  // Evidence stands here in the paired form made by pairKnowledgeEvidenceRows. Rows read back by
  // ListKnowledgeEvidenceRows are kept unsplit for the same reason: kbChangeOf can compare the two
  // sides only while both have this form.
  std::vector<dao::KnowledgeEvidenceRecord> evidence;
  std::vector<dao::KnowledgeEntityAliasRecord> aliases;
};

// Handed around as a shared pointer to const. The reuse plan fills it once, and the store step
// reads it if it still describes the active snapshot, otherwise it reads a new one.
struct KnowledgeStoredRows {
  std::string storage;  // the storage id the rows carry
  KnowledgeGraphRows rows;
};

namespace {

std::string SnapTrim(std::string_view text) { return std::string(TrimSpace(text)); }

// An absent value becomes the empty string, which decodeKnowledgeJSON turns back into an absent
// one, so the column needs no null.
template <class T>
std::string encodeKnowledgeJSON(const std::optional<T>& value) {
  if (!value) return "";
  return WriteJSON(ordered_json(*value));
}

// Blank text, broken JSON, a document that is not an object and one that ReadOver rejects all give
// nullopt, not an error. A snapshot with an unreadable summary therefore still loads, only without
// that summary.
template <class T>
std::optional<T> decodeKnowledgeJSON(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  Result<ordered_json> doc = ParseJSON(trimmed);
  if (!doc || !doc->is_object()) return std::nullopt;
  T out;
  if (!ReadOver(*doc, out)) return std::nullopt;
  return out;
}

// A zero time is stored as an empty string. A snapshot written by KnowledgeBuildWriter::Begin has
// no finish time yet and takes this path.
std::string timestampString(const Time& t) { return t.IsZero() ? "" : knowledgeTimestamp(t); }

KnowledgeFile FileOf(const dao::KnowledgeFileRecord& r) {
  return {r.ID,       r.SnapshotID, r.RelativePath, r.ContentSHA256,
          r.ByteSize, r.MediaType,  r.Title,        r.Status};
}

KnowledgeChunk ChunkOf(const dao::KnowledgeChunkRecord& r) {
  return {r.ID,
          r.SnapshotID,
          r.FileID,
          r.RelativePath,
          static_cast<int>(r.Ordinal),
          r.Text,
          static_cast<int>(r.StartLine),
          static_cast<int>(r.EndLine),
          r.ContentSHA256};
}

// Fills in the same defaults as knowledgeNodeRecord: a blank status reads as "fact" and a
// confidence of 0 or less as 1, while 0.4 stays 0.4. Keep the two in step, or a node carried over
// from a stored build would differ from the one written. Attributes has no counterpart in
// KnowledgeNode and is dropped.
KnowledgeNode NodeOf(const dao::KnowledgeNodeRecord& r) {
  std::string status = SnapTrim(r.Status);
  if (status.empty()) status = "fact";
  return KnowledgeNode{r.ID,
                       r.SnapshotID,
                       r.Kind,
                       r.Label,
                       r.NormalizedLabel,
                       r.Summary,
                       std::move(status),
                       r.Confidence <= 0 ? 1 : r.Confidence};
}

KnowledgeEdge EdgeOf(const dao::KnowledgeEdgeRecord& r) {
  return {r.ID, r.SnapshotID, r.FromNodeID, r.ToNodeID, r.RelationType, r.Confidence};
}

KnowledgeEvidence EvidenceOf(const dao::KnowledgeEvidenceRecord& r) {
  return {r.ID,
          r.SnapshotID,
          r.NodeID,
          r.EdgeID,
          r.ChunkID,
          static_cast<int>(r.StartLine),
          static_cast<int>(r.EndLine),
          r.Confidence};
}

// Calls fn on a const element, so a function that takes its argument by value, such as
// knowledgeNodeRecord, gets a copy and the input list stays whole.
template <class Out, class In, class Fn>
std::vector<Out> MapKB(const std::vector<In>& in, Fn fn) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& v : in) out.push_back(fn(v));
  return out;
}

// Decides whether a file counts as unchanged for the diff, the snapshot reuse and the reuse of its
// graph. Path and title are left out: callers have already paired the two by path, and a file
// whose title alone differs still counts as the same.
bool SameFileContent(const KnowledgeFile& m, const dao::KnowledgeFileRecord& f) {
  return m.ContentSHA256 == f.ContentSHA256 && m.ByteSize == f.ByteSize &&
         m.MediaType == f.MediaType && m.Status == f.Status;
}

// The reads of an index run (the diff, the reuse check and the plan, which reads the whole
// snapshot) go through the file's main connection, the one its store step writes on: they
// are the run's own steps, and the reader stays free for status reads and queries.
// The base row of an existing file, read without a transaction on the main connection.
Result<dao::KnowledgeBaseRecord> ReadKBBaseRow(const Context& ctx, std::string_view session_dir,
                                               std::string_view id, db::Database* out_db) {
  // The callback below returns Ok even if the row is not found, so an error of the look-up travels
  // in this result and an error of the database access through QUARN_TRY. ErrNoRows is passed on
  // untranslated; callers test for it with IsKBMissing.
  Result<dao::KnowledgeBaseRecord> row = Fail(kKnowledgeBaseNotFound);
  QUARN_TRY(queryKnowledgeBaseDatabase(session_dir, id, [&](db::Database& db) {
    row = dao::KnowledgeBaseDAO().FindBaseWith(ctx, db, id);
    // The handle is given out whether or not the row was found, and the callers go on reading
    // through it after the callback has ended.
    if (out_db != nullptr) *out_db = db;
    return Ok();
  }));
  return row;
}

std::mutex& StoreStepHookMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const std::function<void()>>& StoreStepHook() {
  static std::shared_ptr<const std::function<void()>> hook;  // guarded by StoreStepHookMu
  return hook;
}

void RunStoreStepHook() {
  // The pointer is copied under the lock and the hook is called after the lock is released. A hook
  // that takes long, or that itself sets or removes a hook, then cannot deadlock, and the copy
  // keeps the function alive if its scope ends meanwhile.
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(StoreStepHookMu());
    hook = StoreStepHook();
  }
  if (hook && *hook) (*hook)();
}

// The id a snapshot's rows carry: its storage id when it kept the rows of one before it.
Result<std::string> KBStorageOf(const Context& ctx, db::Database& db, std::string_view id) {
  return dao::KnowledgeSnapshotStorage(ctx, db, id);
}

// Changes only the records in memory. It is used in both directions: rows read under a storage id
// are relabelled with the active snapshot's id, and rows about to be written get the id they are
// to be stored under.
template <class Row>
void KBCallTheirs(std::vector<Row>& rows, const std::string& snapshot_id) {
  for (Row& r : rows) r.SnapshotID = snapshot_id;
}

// --- Storing a build as a change of the rows the base holds ---------------------------------

using KBRows = KnowledgeGraphRows;

// The build's rows as records, taken out of it (the graph keeps none of them).
KBRows kbRowsOf(KnowledgeGraphSnapshot&& graph) {
  // Each list is converted, then released, before the next one is started, so at most about one
  // table is held in both forms at a time.
  KBRows r;
  r.files.reserve(graph.Files.size());
  for (auto& f : graph.Files) {
    r.files.push_back({std::move(f.ID), std::move(f.SnapshotID), std::move(f.RelativePath),
                       std::move(f.ContentSHA256), f.ByteSize, std::move(f.MediaType),
                       std::move(f.Title), std::move(f.Status)});
  }
  // Swapping with an empty vector gives the memory back at once, where clear() would keep the
  // capacity. The moved-from elements hold nothing that is still needed.
  std::vector<KnowledgeFile>().swap(graph.Files);
  r.chunks.reserve(graph.Chunks.size());
  for (auto& c : graph.Chunks) {
    // The empty fourth field is the record's RelativePath. A chunk is tied to its path through
    // FileID.
    r.chunks.push_back({std::move(c.ID), std::move(c.SnapshotID), std::move(c.FileID), "",
                        c.Ordinal, std::move(c.Text), c.StartLine, c.EndLine,
                        std::move(c.ContentSHA256)});
  }
  std::vector<KnowledgeChunk>().swap(graph.Chunks);
  r.nodes.reserve(graph.Nodes.size());
  for (auto& n : graph.Nodes) r.nodes.push_back(knowledgeNodeRecord(std::move(n)));
  std::vector<KnowledgeNode>().swap(graph.Nodes);
  r.edges.reserve(graph.Edges.size());
  for (auto& e : graph.Edges) {
    r.edges.push_back({std::move(e.ID), std::move(e.SnapshotID), std::move(e.FromNodeID),
                       std::move(e.ToNodeID), std::move(e.RelationType), e.Confidence});
  }
  std::vector<KnowledgeEdge>().swap(graph.Edges);
  // Evidence goes through a list of its own because pairing needs the edges, which are already
  // converted at this point.
  std::vector<dao::KnowledgeEvidenceRecord> evidence;
  evidence.reserve(graph.Evidence.size());
  for (auto& e : graph.Evidence) {
    evidence.push_back({std::move(e.ID), std::move(e.SnapshotID), std::move(e.NodeID),
                        std::move(e.EdgeID), std::move(e.ChunkID), e.StartLine, e.EndLine,
                        e.Confidence});
  }
  std::vector<KnowledgeEvidence>().swap(graph.Evidence);
  // The keys view ids inside r.edges and the values point at its strings, so r.edges must not be
  // changed between here and the end of the pairing.
  std::unordered_map<std::string_view, const std::string*> edge_end;
  edge_end.reserve(r.edges.size());
  for (const auto& e : r.edges) edge_end.emplace(e.ID, &e.ToNodeID);
  // The callback tells the pairing which node an evidence's edge leads to, or null if the build
  // has no such edge.
  r.evidence = dao::pairKnowledgeEvidenceRows(std::move(evidence),
                                              [&](const std::string& id) -> const std::string* {
                                                auto it = edge_end.find(id);
                                                return it == edge_end.end() ? nullptr : it->second;
                                              });
  r.aliases.reserve(graph.Aliases.size());
  for (auto& a : graph.Aliases) {
    r.aliases.push_back({std::move(a.ID), std::move(a.SnapshotID), std::move(a.NormalizedAlias),
                         std::move(a.NodeID)});
  }
  std::vector<KnowledgeEntityAlias>().swap(graph.Aliases);
  return r;
}

// Parents go in before the rows that name them: files before chunks, nodes before edges, and
// evidence once its chunks, nodes and edges exist. The first error ends the run, and the caller's
// transaction has to undo what went in before it.
Status insertKBRows(const Context& ctx, db::Executor& q, const KBRows& r) {
  const dao::KnowledgeBaseDAO d;
  QUARN_TRY(d.InsertFiles(ctx, q, r.files));
  QUARN_TRY(d.InsertChunks(ctx, q, r.chunks));
  QUARN_TRY(d.InsertNodes(ctx, q, r.nodes));
  QUARN_TRY(d.InsertEdges(ctx, q, r.edges));
  QUARN_TRY(d.InsertEvidence(ctx, q, r.evidence));
  return d.InsertAliases(ctx, q, r.aliases);
}

// Looks at the tables as a whole, not at one snapshot's rows, because the indexes it helps to
// decide about cover the whole table. EXISTS stops at the first row, so the check stays cheap on a
// large base.
Result<bool> KBGraphTablesHoldRows(db::Executor& q) {
  return QUARN_TRY(q.QueryInt(
             "SELECT EXISTS(SELECT 1 FROM knowledge_edges) OR EXISTS(SELECT 1 FROM "
             "knowledge_evidence) OR EXISTS(SELECT 1 FROM knowledge_nodes)")) != 0;
}

// Into graph tables that hold no row yet (a first build, or one after a clear) the rows go
// without their look-up indexes, which are built again from the rows afterwards: one sort
// per index instead of a tree insert per row and index. The indexes dropped, to make again.
using KBIndexes = std::vector<std::pair<std::string, std::string>>;
// Must run inside a transaction. SQLite rolls back DROP INDEX like any other change, so a failed
// store leaves the indexes as they were.
Result<KBIndexes> dropKBLookupIndexes(const Context& ctx, db::Executor& q) {
  KBIndexes indexes;
  {
    // The condition on sql skips the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE
    // constraints. Those cannot be dropped, and they go on enforcing uniqueness during the bulk
    // insert. The block ends the statement before the drops, since SQLite refuses to drop an index
    // while a query is still open.
    db::Statement st = QUARN_TRY(
        q.Query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
                "tbl_name IN ('knowledge_nodes', 'knowledge_edges', 'knowledge_evidence', "
                "'knowledge_entity_aliases') ORDER BY name"));
    while (QUARN_TRY(st.Step())) indexes.emplace_back(st.Text(0), st.Text(1));
  }
  for (const auto& [name, sql] : indexes) {
    QUARN_TRY(q.Exec(ctx, "DROP INDEX \"" + name + "\""));
  }
  return indexes;
}

// Runs the CREATE INDEX texts exactly as they were read from sqlite_master, so an index added to
// the schema later is covered without a change here.
Status makeKBLookupIndexes(const Context& ctx, db::Executor& q, const KBIndexes& indexes) {
  for (const auto& [name, sql] : indexes) QUARN_TRY(q.Exec(ctx, sql));
  return Ok();
}

// With rows already in the tables it falls back to plain inserts, since rebuilding each index
// would then also sort all the old rows. An error between the drop and the rebuild relies on the
// caller's rollback to bring the indexes back.
Status insertKBRowsInBulk(const Context& ctx, db::Executor& q, const KBRows& r) {
  if (QUARN_TRY(KBGraphTablesHoldRows(q))) return insertKBRows(ctx, q, r);
  const KBIndexes indexes = QUARN_TRY(dropKBLookupIndexes(ctx, q));
  QUARN_TRY(insertKBRows(ctx, q, r));
  return makeKBLookupIndexes(ctx, q, indexes);
}

// A build's id to the id of the stored row that stands for it; ids of new rows map to
// themselves, and the empty id stays empty.
class KBIdMap {
 public:
  void Set(const std::string& from, const std::string& to) { map_[from] = to; }
  // Returns a reference either to the argument or to a value in the map, never a copy. KBKey views
  // depend on that, so the argument must be a string that lives on in a row, not a temporary.
  // After Set("b7", "a3"), "b7" gives "a3" and the unmapped "b9" gives "b9" itself.
  const std::string& operator()(const std::string& id) const {
    auto it = map_.find(id);
    return it == map_.end() ? id : it->second;
  }

 private:
  std::unordered_map<std::string, std::string> map_;
};

// A key of up to three texts and three numbers (as their bits), viewed in the rows it is
// taken from: the comparison of a whole graph makes no string per row.
struct KBKey {
  // Positions a table does not use keep an empty view, and unused numbers stay 0. Keys of
  // different tables are never put in one map, so these fillers cannot cause false matches.
  std::string_view text[3];
  std::uint64_t number[3] = {0, 0, 0};

  // Floating values are compared by their bits, so that equality and hash agree in every case: 0.0
  // and -0.0 are different keys, and a NaN equals another with the same bits. Integers are widened
  // to 64 bits, negative ones by wrapping.
  template <class T>
  static std::uint64_t Bits(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      return std::bit_cast<std::uint64_t>(static_cast<double>(v));
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  bool operator==(const KBKey& o) const {
    return text[0] == o.text[0] && text[1] == o.text[1] && text[2] == o.text[2] &&
           number[0] == o.number[0] && number[1] == o.number[1] && number[2] == o.number[2];
  }
};

struct KBKeyHash {
  // Each step mixes in the running value, so the position of a text counts: an edge from a to b
  // and one from b to a get different mixes although they hold the same two texts.
  std::size_t operator()(const KBKey& k) const {
    std::size_t h = 0;
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (std::string_view t : k.text) mix(std::hash<std::string_view>()(t));
    for (std::uint64_t n : k.number) mix(std::hash<std::uint64_t>()(n));
    return h;
  }
};

// What a build changes in the stored rows: rows to delete, to insert and to update.
struct KBChange {
  KBRows insert;
  // Filled for files, nodes and edges only. The keys of chunks, evidence and aliases cover
  // everything that is compared, so such a row either matches in full or is deleted and inserted.
  KBRows update;
  // Ids to delete, one list per table, indexed by the numeric value of dao::KnowledgeTable. A
  // table added to that enum needs a larger array here, and places in kbChangeOf and
  // applyKBChange.
  std::vector<std::string> del[6];
  bool clash = false;  // a row added under the id of a stored row that stays
};

// The rows stored under `storage`, read in the store step's transaction.
Result<std::shared_ptr<const KnowledgeStoredRows>> readKBStoredRows(const Context& ctx,
                                                                    db::Executor& q,
                                                                    const std::string& storage) {
  auto rows = std::make_shared<KnowledgeStoredRows>();
  rows->storage = storage;
  rows->rows.files = QUARN_TRY(dao::ListKnowledgeFileRows(ctx, q, storage));
  // kbChangeOf reads of a stored chunk its id, file, ordinal, lines and content hash, and never
  // its text.
  rows->rows.chunks = QUARN_TRY(dao::ListKnowledgeChunkKeys(ctx, q, storage));
  rows->rows.nodes = QUARN_TRY(dao::ListKnowledgeNodeRows(ctx, q, storage));
  rows->rows.edges = QUARN_TRY(dao::ListKnowledgeEdgeRows(ctx, q, storage));
  rows->rows.evidence = QUARN_TRY(dao::ListKnowledgeEvidenceRows(ctx, q, storage));
  rows->rows.aliases = QUARN_TRY(dao::ListKnowledgeAliasRows(ctx, q, storage));
  return std::shared_ptr<const KnowledgeStoredRows>(std::move(rows));
}

// Matches the stored rows against the build by content keys: a file by its path, a chunk by
// its file, ordinal, lines and content hash (the hash of its text, as a build sets it), a
// node by its kind and label, an edge by its ends and relation, an alias by its name and
// node, evidence by all it says. Rows that match keep their stored id; the build's rows that
// refer to them are translated to it.
Result<KBChange> kbChangeOf(const KnowledgeStoredRows& stored_rows, const KBRows& fresh) {
  // The tables are handled in the order of their references, because each one fills an id map that
  // the keys of later ones read. For example, the stored file f1 and the build's f9 share the path
  // "a.md": f9 is mapped to f1, the key of a build chunk in f9 is then made with f1, and so it can
  // meet the stored chunk of f1.
  KBChange c;
  const std::string& storage = stored_rows.storage;
  const auto& stored_files = stored_rows.rows.files;
  const auto& stored_chunks = stored_rows.rows.chunks;
  const auto& stored_nodes = stored_rows.rows.nodes;
  const auto& stored_edges = stored_rows.rows.edges;
  const auto& stored_evidence = stored_rows.rows.evidence;
  const auto& stored_aliases = stored_rows.rows.aliases;

  // The unclaimed stored rows are deleted; a row added under the id of one that stays would
  // clash, and then the change is not applied.
  auto keepApart = [&](const auto& stored, const std::vector<bool>& claimed, const auto& inserts,
                       std::vector<std::string>& dels) {
    // The set views ids in the insert list, which is complete by the time this runs.
    std::unordered_set<std::string_view> added;
    added.reserve(inserts.size());
    for (const auto& r : inserts) added.insert(r.ID);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // An inserted row may carry the id of an unclaimed row without a clash, because
      // applyKBChange deletes before it inserts. Only an id that stays in the table is a conflict.
      if (!claimed[i]) {
        dels.push_back(stored[i].ID);
      } else if (!added.empty() && added.contains(stored[i].ID)) {
        c.clash = true;
      }
    }
  };
  // Every table the same way: index the stored rows by key, walk the build, keep or add, then
  // what no build row claimed is deleted.
  constexpr bool kAsStored = false;
  constexpr bool kTranslated = true;
  // The build's rows stay as they are (they are stored whole if the change clashes): a key
  // reads a build row's references through the id maps (a stored row's as they stand), and
  // only a row that is inserted or updated is copied with its references translated.
  auto apply = [&](const auto& stored, const auto& built, auto translate, auto key_of, auto same,
                   KBIdMap* ids, auto& inserts, auto& updates, std::vector<std::string>& dels) {
    // If several stored rows share a key, the first is kept in the map. The others can never be
    // claimed and so end up in the delete list.
    std::unordered_map<KBKey, std::size_t, KBKeyHash> by_key;
    by_key.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) by_key.emplace(key_of(stored[i], kAsStored), i);
    std::vector<bool> claimed(stored.size(), false);
    // Puts the row under the storage id, not the new snapshot's id, so that it joins the rows that
    // stay.
    auto copy = [&](const auto& src) {
      auto row = translate(src);
      row.SnapshotID = storage;
      return row;
    };
    for (const auto& src : built) {
      auto it = by_key.find(key_of(src, kTranslated));
      // A stored row answers one build row. A second build row with the same key finds it claimed
      // and is inserted as a row of its own.
      if (it != by_key.end() && !claimed[it->second]) {
        const auto& old = stored[it->second];
        claimed[it->second] = true;
        // Ids that are already equal need no entry, since the map returns an unknown id unchanged.
        // A build that kept the ids of reused files thus leaves the maps small.
        if (ids && src.ID != old.ID) ids->Set(src.ID, old.ID);
        // Compares the content fields that are not part of the key. References need no check here:
        // where a table has them they are in the key, so a match already proves them equal.
        if (!same(old, src)) {
          auto row = copy(src);
          // The update has to reach the row in the table, so the copy takes the stored id in place
          // of the build's.
          row.ID = old.ID;
          updates.push_back(std::move(row));
        }
        continue;
      }
      inserts.push_back(copy(src));
    }
    keepApart(stored, claimed, inserts, dels);
  };
  // For tables whose key says everything: it reports a matched row as equal, so that it is never
  // updated.
  auto never = [](const auto&, const auto&) { return true; };
  auto as_is = [](const auto& r) { return r; };
  constexpr auto kFiles = static_cast<std::size_t>(dao::KnowledgeTable::kFiles);
  constexpr auto kChunks = static_cast<std::size_t>(dao::KnowledgeTable::kChunks);
  constexpr auto kNodes = static_cast<std::size_t>(dao::KnowledgeTable::kNodes);
  constexpr auto kEdges = static_cast<std::size_t>(dao::KnowledgeTable::kEdges);
  constexpr auto kEvidence = static_cast<std::size_t>(dao::KnowledgeTable::kEvidence);
  constexpr auto kAliases = static_cast<std::size_t>(dao::KnowledgeTable::kAliases);

  // These maps are captured by reference and must be filled in this order: files before chunks,
  // nodes before edges, and all of them before evidence and aliases.
  KBIdMap file_ids, chunk_ids, node_ids, edge_ids;
  apply(
      stored_files, fresh.files, as_is, [](const auto& f, bool) { return KBKey{{f.RelativePath}}; },
      [](const auto& a, const auto& b) {
        // Title is compared here, unlike in SameFileContent, so a file with a new title alone is
        // updated in place and keeps its id and its chunks.
        return a.ContentSHA256 == b.ContentSHA256 && a.ByteSize == b.ByteSize &&
               a.MediaType == b.MediaType && a.Title == b.Title && a.Status == b.Status;
      },
      &file_ids, c.insert.files, c.update.files, c.del[kFiles]);
  apply(
      stored_chunks, fresh.chunks,
      [&](const dao::KnowledgeChunkRecord& r) {
        dao::KnowledgeChunkRecord t = r;
        t.FileID = file_ids(r.FileID);
        return t;
      },
      [&](const auto& ch, bool built) {
        return KBKey{{built ? file_ids(ch.FileID) : ch.FileID, ch.ContentSHA256},
                     {KBKey::Bits(ch.Ordinal), KBKey::Bits(ch.StartLine), KBKey::Bits(ch.EndLine)}};
      },
      never, &chunk_ids, c.insert.chunks, c.update.chunks, c.del[kChunks]);
  apply(
      stored_nodes, fresh.nodes, as_is,
      [](const auto& n, bool) {
        // The key uses the normalized label. A change in the spelling of Label that normalizes to
        // the same text is therefore an update, and the edges and evidence of the node keep
        // pointing at it.
        return KBKey{{n.Kind, n.NormalizedLabel}};
      },
      [](const auto& a, const auto& b) {
        // Build rows carry "{}" as Attributes, set by knowledgeNodeRecord, so a stored node with
        // other attributes is updated to that.
        return a.Label == b.Label && a.Summary == b.Summary && a.Attributes == b.Attributes &&
               a.Status == b.Status && a.Confidence == b.Confidence;
      },
      &node_ids, c.insert.nodes, c.update.nodes, c.del[kNodes]);
  apply(
      stored_edges, fresh.edges,
      [&](const dao::KnowledgeEdgeRecord& r) {
        dao::KnowledgeEdgeRecord t = r;
        t.FromNodeID = node_ids(r.FromNodeID);
        t.ToNodeID = node_ids(r.ToNodeID);
        return t;
      },
      [&](const auto& e, bool built) {
        return KBKey{{built ? node_ids(e.FromNodeID) : e.FromNodeID,
                      built ? node_ids(e.ToNodeID) : e.ToNodeID, e.RelationType}};
      },
      [](const auto& a, const auto& b) { return a.Confidence == b.Confidence; }, &edge_ids,
      c.insert.edges, c.update.edges, c.del[kEdges]);
  // Evidence may repeat: each stored row answers one build row. Rows of one key are chained.
  {
    constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
    // Maps a key to the head of its chain, and next leads from a row to the one chained before it.
    // With stored rows 0, 1 and 2 under one key, the head is 2, then next[2] is 1, next[1] is 0
    // and next[0] is kEnd.
    std::unordered_map<KBKey, std::size_t, KBKeyHash> first;
    std::vector<std::size_t> next(stored_evidence.size(), kEnd);
    first.reserve(stored_evidence.size());
    auto key_of = [&](const dao::KnowledgeEvidenceRecord& e, bool built) {
      // The confidence is part of the key, so evidence with a new confidence is replaced, not
      // updated.
      return KBKey{{built ? node_ids(e.NodeID) : e.NodeID, built ? edge_ids(e.EdgeID) : e.EdgeID,
                    built ? chunk_ids(e.ChunkID) : e.ChunkID},
                   {KBKey::Bits(e.StartLine), KBKey::Bits(e.EndLine), KBKey::Bits(e.Confidence)}};
    };
    for (std::size_t i = 0; i < stored_evidence.size(); ++i) {
      auto [it, inserted] = first.emplace(key_of(stored_evidence[i], kAsStored), i);
      // emplace left the older head in place, so this row is put in front of it by hand.
      if (!inserted) {
        next[i] = it->second;
        it->second = i;
      }
    }
    std::vector<bool> claimed(stored_evidence.size(), false);
    for (const auto& src : fresh.evidence) {
      auto it = first.find(key_of(src, kTranslated));
      // A used-up chain keeps its map entry with kEnd as its head. In the example with three
      // stored rows, two build rows claim 2 and 1, row 0 stays unclaimed and is deleted, and a
      // fourth build row would find kEnd and be inserted.
      if (it != first.end() && it->second != kEnd) {
        claimed[it->second] = true;
        it->second = next[it->second];
        continue;
      }
      dao::KnowledgeEvidenceRecord e = src;
      e.NodeID = node_ids(src.NodeID);
      e.EdgeID = edge_ids(src.EdgeID);
      e.ChunkID = chunk_ids(src.ChunkID);
      e.SnapshotID = storage;
      c.insert.evidence.push_back(std::move(e));
    }
    keepApart(stored_evidence, claimed, c.insert.evidence, c.del[kEvidence]);
  }
  // An alias is kept only beside its node: a node that goes takes its aliases with it.
  apply(
      stored_aliases, fresh.aliases,
      [&](const dao::KnowledgeEntityAliasRecord& r) {
        dao::KnowledgeEntityAliasRecord t = r;
        t.NodeID = node_ids(r.NodeID);
        return t;
      },
      [&](const auto& a, bool built) {
        return KBKey{{a.NormalizedAlias, built ? node_ids(a.NodeID) : a.NodeID}};
      },
      never, nullptr, c.insert.aliases, c.update.aliases, c.del[kAliases]);
  return c;
}

// Runs in the caller's transaction. It must not be called for a change marked as a clash, whose
// inserts would meet ids that are still in the table.
Status applyKBChange(const Context& ctx, db::Executor& q, const KBChange& c) {
  // Rows that refer to others go first; a chunk's full-text row goes with it.
  for (dao::KnowledgeTable t :
       {dao::KnowledgeTable::kEvidence, dao::KnowledgeTable::kAliases, dao::KnowledgeTable::kEdges,
        dao::KnowledgeTable::kNodes, dao::KnowledgeTable::kChunks, dao::KnowledgeTable::kFiles}) {
    QUARN_TRY(dao::DeleteKnowledgeRows(ctx, q, t, c.del[static_cast<std::size_t>(t)]));
  }
  // The inserts have to follow the deletes, since a new row may carry the id of one just deleted.
  QUARN_TRY(insertKBRows(ctx, q, c.insert));
  for (const auto& r : c.update.files) QUARN_TRY(dao::UpdateKnowledgeFile(ctx, q, r));
  for (const auto& r : c.update.nodes) QUARN_TRY(dao::UpdateKnowledgeNode(ctx, q, r));
  for (const auto& r : c.update.edges) QUARN_TRY(dao::UpdateKnowledgeEdge(ctx, q, r));
  return Ok();
}

// The base may be missing in two ways: a database without its row, or no such base to be found at
// all. The reuse functions treat both as nothing to reuse and pass on other errors.
bool IsKBMissing(const Error& err) {
  return IsError(err, db::ErrNoRows) || IsError(err, kKnowledgeBaseNotFound);
}

}  // namespace

// Counterpart of knowledgeSnapshotFromRecord: a field added to one has to be added to the other,
// or it is lost between storing and loading.
dao::KnowledgeSnapshotRecord knowledgeSnapshotRecord(const KnowledgeSnapshot& s) {
  dao::KnowledgeSnapshotRecord r;
  r.ID = s.ID;
  r.KnowledgeBaseID = s.KnowledgeBaseID;
  r.RunID = s.RunID;
  r.Status = s.Status;
  r.SchemaVersion = s.SchemaVersion;
  r.FileCount = s.FileCount;
  r.ChunkCount = s.ChunkCount;
  r.NodeCount = s.NodeCount;
  r.EdgeCount = s.EdgeCount;
  r.StartedAt = knowledgeTimestamp(s.StartedAt);
  // The start time is written as it is, while an unset finish time becomes an empty string, which
  // marks a build still under way.
  r.FinishedAt = timestampString(s.FinishedAt);
  r.ErrorSummary = s.ErrorSummary;
  r.DiffSummary = encodeKnowledgeJSON(s.DiffSummary);
  r.DiscoverySummary = encodeKnowledgeJSON(s.DiscoverySummary);
  return r;
}

KnowledgeSnapshot knowledgeSnapshotFromRecord(const dao::KnowledgeSnapshotRecord& r) {
  KnowledgeSnapshot s;
  s.ID = r.ID;
  s.KnowledgeBaseID = r.KnowledgeBaseID;
  s.RunID = r.RunID;
  s.Status = r.Status;
  s.SchemaVersion = static_cast<int>(r.SchemaVersion);
  s.FileCount = static_cast<int>(r.FileCount);
  s.ChunkCount = static_cast<int>(r.ChunkCount);
  s.NodeCount = static_cast<int>(r.NodeCount);
  s.EdgeCount = static_cast<int>(r.EdgeCount);
  s.StartedAt = parseProjectTime(r.StartedAt);
  s.FinishedAt = parseProjectTime(r.FinishedAt);
  s.ErrorSummary = r.ErrorSummary;
  s.DiffSummary = decodeKnowledgeJSON<KnowledgeDiffSummary>(r.DiffSummary);
  s.DiscoverySummary = decodeKnowledgeJSON<KnowledgeDiscoverySummary>(r.DiscoverySummary);
  return s;
}

// Takes the node by value, so that kbRowsOf can move its texts in and knowledgeNodeRecords can
// pass copies. The defaults, "fact" and 1, are applied on writing as well as on reading, so both
// sides of a later comparison agree.
dao::KnowledgeNodeRecord knowledgeNodeRecord(KnowledgeNode n) {
  std::string status = SnapTrim(n.Status);
  if (status.empty()) status = "fact";
  return dao::KnowledgeNodeRecord{std::move(n.ID),
                                  std::move(n.SnapshotID),
                                  std::move(n.Kind),
                                  std::move(n.Label),
                                  std::move(n.NormalizedLabel),
                                  std::move(n.Summary),
                                  "{}",
                                  std::move(status),
                                  n.Confidence <= 0 ? 1 : n.Confidence};
}

std::vector<dao::KnowledgeNodeRecord> knowledgeNodeRecords(
    const std::vector<KnowledgeNode>& nodes) {
  return MapKB<dao::KnowledgeNodeRecord>(nodes, knowledgeNodeRecord);
}

std::vector<KnowledgeNode> knowledgeNodesFromRecords(
    const std::vector<dao::KnowledgeNodeRecord>& rows) {
  return MapKB<KnowledgeNode>(rows, NodeOf);
}

// Checks a build before anything is written and also trims the snapshot and base ids in place, so
// the caller's graph is changed even when the check fails later on.
Status validateKnowledgeGraphSnapshot(KnowledgeGraphSnapshot* graph) {
  if (graph == nullptr) return Fail("knowledge graph snapshot is required");
  KnowledgeSnapshot& s = graph->Snapshot;
  s.ID = SnapTrim(s.ID);
  s.KnowledgeBaseID = SnapTrim(s.KnowledgeBaseID);
  if (s.ID.empty() || s.KnowledgeBaseID.empty()) {
    return Fail("knowledge graph snapshot and base IDs are required");
  }
  if (graph->BaseConfigRevision < 1) {
    return Fail("knowledge graph base configuration revision is required");
  }
  // Refers to the id after trimming. Rows must carry the trimmed form: with the id " s1 " in the
  // snapshot, a row passes if it says "s1".
  const std::string& sid = s.ID;
  for (const auto& f : graph->Files) {
    if (f.SnapshotID != sid || f.RelativePath.empty()) return Fail("invalid knowledge graph file");
  }
  for (const auto& c : graph->Chunks) {
    if (c.SnapshotID != sid || c.FileID.empty() || c.StartLine < 1 || c.EndLine < c.StartLine) {
      return Fail("invalid knowledge graph chunk");
    }
  }
  // Collected for the alias check below. The ends of edges and the references of evidence are
  // tested only for being present, not for naming a row of this graph.
  std::unordered_set<std::string> node_ids;
  for (const auto& n : graph->Nodes) {
    if (n.SnapshotID != sid || n.Kind.empty() || n.NormalizedLabel.empty()) {
      return Fail("invalid knowledge graph node");
    }
    node_ids.insert(n.ID);
  }
  for (const auto& e : graph->Edges) {
    if (e.SnapshotID != sid || e.FromNodeID.empty() || e.ToNodeID.empty() ||
        e.RelationType.empty()) {
      return Fail("invalid knowledge graph edge");
    }
  }
  for (const auto& e : graph->Evidence) {
    // Evidence needs a chunk and at least one of the two things it can speak for.
    if (e.SnapshotID != sid || e.ChunkID.empty() || (e.NodeID.empty() && e.EdgeID.empty())) {
      return Fail("invalid knowledge graph evidence");
    }
  }
  std::unordered_set<std::string> aliases;
  for (const auto& a : graph->Aliases) {
    if (a.SnapshotID != sid || a.NormalizedAlias.empty()) {
      return Fail("invalid knowledge graph entity alias");
    }
    if (!node_ids.contains(a.NodeID)) {
      return Fail("knowledge graph entity alias references an unknown node");
    }
    // A normalized alias may stand for one node only within a graph, even if both entries name the
    // same node.
    if (!aliases.insert(a.NormalizedAlias).second) {
      return Fail("duplicate knowledge graph entity alias");
    }
  }
  return Ok();
}

// Replaces any hook that is set. Scopes do not nest: the end of an inner one leaves no hook at
// all, not the outer one.
ScopedKnowledgeStoreStepHookForTest::ScopedKnowledgeStoreStepHookForTest(
    std::function<void()> hook) {
  std::lock_guard lock(StoreStepHookMu());
  StoreStepHook() = std::make_shared<const std::function<void()>>(std::move(hook));
}

ScopedKnowledgeStoreStepHookForTest::~ScopedKnowledgeStoreStepHookForTest() {
  std::lock_guard lock(StoreStepHookMu());
  StoreStepHook().reset();
}

// Stores a complete build in one transaction. It first tries to write only the difference from the
// active build, and replaces that build whole if there is none to compare with or the ids clash.
// The result becomes visible with ActivateSnapshot, and any failure before the commit leaves the
// earlier build in service.
Result<KnowledgeSnapshot> StoreKnowledgeGraphSnapshot(const Context& ctx,
                                                      std::string_view session_dir,
                                                      KnowledgeGraphSnapshot graph) {
  QUARN_TRY(validateKnowledgeGraphSnapshot(&graph));
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  const Time now = Time::Now().UTC();
  KnowledgeSnapshot s = graph.Snapshot;
  s.Status = "completed";
  s.SchemaVersion = 2;
  // The counts have to be taken here, before kbRowsOf empties the lists.
  s.FileCount = static_cast<int>(graph.Files.size());
  s.ChunkCount = static_cast<int>(graph.Chunks.size());
  s.NodeCount = static_cast<int>(graph.Nodes.size());
  s.EdgeCount = static_cast<int>(graph.Edges.size());
  if (s.StartedAt.IsZero()) s.StartedAt = now;
  s.FinishedAt = now;
  // A summary already in the snapshot wins over the one carried beside it in the graph.
  if (!s.DiffSummary) s.DiffSummary = graph.DiffSummary;
  if (!s.DiscoverySummary) s.DiscoverySummary = graph.DiscoverySummary;

  // kbRowsOf takes a reference and empties the row lists alone. Previous, PreviousSnapshotID and
  // BaseConfigRevision of the graph are still read further down.
  const KBRows built = kbRowsOf(std::move(graph));
  QUARN_TRY(writeKnowledgeBaseDatabase(
      ctx, session_dir, s.KnowledgeBaseID, false, [&](db::Tx& tx) -> Status {
        const dao::KnowledgeBaseDAO d;
        // The snapshot row goes in first, because rows stored whole refer to it by its id.
        QUARN_TRY(d.InsertSnapshot(ctx, tx, knowledgeSnapshotRecord(s)));
        // A base that holds a completed build stores this one as the change from it: rows
        // that stay keep their ids and only what differs is written. Its rows keep the storage
        // id they carry, and the snapshot that named them is superseded.
        std::string active, storage;
        {
          Result<dao::KnowledgeBaseRecord> row = d.FindBaseWith(ctx, tx, s.KnowledgeBaseID);
          if (row) active = SnapTrim(row->ActiveSnapshotID);
          if (!active.empty()) {
            Result<std::string> status = dao::KnowledgeSnapshotStatus(ctx, tx, active);
            // A base whose active snapshot is not a completed one has no rows worth comparing
            // with. The storage id then stays empty and the build is stored whole.
            if (status && *status == "completed") {
              storage = QUARN_TRY(dao::KnowledgeSnapshotStorage(ctx, tx, active));
            }
          }
        }
        bool stored = false;
        if (!storage.empty()) {
          // The rows the plan read are still those stored while the snapshot it read them
          // for is active: every change of them comes with a new active snapshot.
          std::shared_ptr<const KnowledgeStoredRows> rows = graph.Previous;
          // The plan's rows were read before this transaction began. They are used only if the
          // snapshot they were read for is still active and lives under the same storage id;
          // otherwise another store may have changed them.
          if (!rows || graph.PreviousSnapshotID != active || rows->storage != storage) {
            rows = QUARN_TRY(readKBStoredRows(ctx, tx, storage));
          }
          // Nothing has been written to the graph tables yet, so a clash can still be answered by
          // storing the build whole.
          KBChange change = QUARN_TRY(kbChangeOf(*rows, built));
          if (!change.clash) {
            QUARN_TRY(applyKBChange(ctx, tx, change));
            QUARN_TRY(dao::SetKnowledgeSnapshotStorage(ctx, tx, s.ID, storage));
            // The snapshot that gave the rows its id has to stay as a row, so it is marked instead
            // of deleted. Say S1 is stored whole, then S2 as a change: S2 uses storage S1, and S1
            // is superseded. When S3 follows, the active S2 differs from the storage S1, which was
            // marked earlier, and S2 lends its id to no rows.
            if (active == storage) QUARN_TRY(dao::SupersedeKnowledgeSnapshot(ctx, tx, active));
            stored = true;
          }
        }
        if (!stored) {
          // Stored whole: the rows before go first, so that ids the build shares with them
          // cannot clash (the transaction brings them back if anything after fails).
          QUARN_TRY(d.PruneSnapshotsExcept(ctx, tx, s.KnowledgeBaseID, s.ID));
          QUARN_TRY(insertKBRowsInBulk(ctx, tx, built));
        }
        // Runs inside the transaction, with the rows written and the snapshot not yet active.
        RunStoreStepHook();
        // The revision the build was made for is passed along, so that a build of outdated
        // settings is not activated.
        const std::int64_t n = QUARN_TRY(d.ActivateSnapshot(
            ctx, tx, s.KnowledgeBaseID, s.ID, knowledgeTimestamp(now), graph.BaseConfigRevision));
        // Anything but one changed row means the base did not match. Reading it again tells a
        // deleted base from one whose settings changed, and either error rolls the whole store
        // back.
        if (n != 1) {
          Result<dao::KnowledgeBaseRecord> row = d.FindBaseWith(ctx, tx, s.KnowledgeBaseID);
          if (!row) {
            if (IsError(row.error(), db::ErrNoRows)) return Fail(kKnowledgeBaseNotFound);
            return Fail(row.error());
          }
          return Fail(kKnowledgeBaseConfigChanged);
        }
        return d.PruneSnapshotsExcept(ctx, tx, s.KnowledgeBaseID, s.ID);
      }));
  return s;
}

// Stores a change worked out against one particular snapshot without reading the stored graph
// again. If that snapshot is no longer the basis, nothing is written and the result is an empty
// optional, not an error, so the caller must check for it and take another way.
Result<std::optional<KnowledgeSnapshot>> StoreKnowledgeFileChanges(const Context& ctx,
                                                                   std::string_view session_dir,
                                                                   KnowledgeFileChanges changes) {
  KnowledgeSnapshot s = std::move(changes.Snapshot);
  s.ID = SnapTrim(s.ID);
  s.KnowledgeBaseID = SnapTrim(s.KnowledgeBaseID);
  if (s.ID.empty() || s.KnowledgeBaseID.empty() || changes.Storage.empty()) {
    return Fail("knowledge graph snapshot and base IDs are required");
  }
  const Time now = Time::Now().UTC();
  s.Status = "completed";
  s.SchemaVersion = 2;
  if (s.StartedAt.IsZero()) s.StartedAt = now;
  s.FinishedAt = now;
  KBRows added = kbRowsOf(std::move(changes.Added));
  // The added rows join those that stay, so they carry the storage id and not the id of the new
  // snapshot.
  KBCallTheirs(added.files, changes.Storage);
  KBCallTheirs(added.chunks, changes.Storage);
  KBCallTheirs(added.nodes, changes.Storage);
  KBCallTheirs(added.edges, changes.Storage);
  KBCallTheirs(added.evidence, changes.Storage);
  KBCallTheirs(added.aliases, changes.Storage);
  // Tells a change that was stored from one that was turned down, since the callback returns Ok
  // for both.
  bool current = false;
  QUARN_TRY(writeKnowledgeBaseDatabase(
      ctx, session_dir, s.KnowledgeBaseID, false, [&](db::Tx& tx) -> Status {
        const dao::KnowledgeBaseDAO d;
        // The change holds only against the rows it was made from: every change of them
        // comes with a new active snapshot.
        Result<dao::KnowledgeBaseRecord> base = d.FindBaseWith(ctx, tx, s.KnowledgeBaseID);
        if (!base) {
          if (IsError(base.error(), db::ErrNoRows)) return Fail(kKnowledgeBaseNotFound);
          return Fail(base.error());
        }
        const std::string active = SnapTrim(base->ActiveSnapshotID);
        // Returning Ok here commits a transaction that has changed nothing.
        if (active.empty() || active != changes.BasisSnapshotID) return Ok();
        Result<dao::KnowledgeSnapshotRecord> basis = dao::FindKnowledgeSnapshotWith(ctx, tx, active);
        if (!basis || basis->Status != "completed") return Ok();
        // Deleted and updated ids mean something only among the rows of the storage they were read
        // from.
        if (QUARN_TRY(dao::KnowledgeSnapshotStorage(ctx, tx, active)) != changes.Storage) {
          return Ok();
        }
        current = true;
        using dao::KnowledgeTable;
        // The new counts come from the old ones by what is really deleted and added, so no table
        // has to be counted. With 10 files before, 2 deleted and 1 added, the new snapshot says 9.
        std::int64_t files = basis->FileCount, chunks = basis->ChunkCount,
                     nodes = basis->NodeCount, edges = basis->EdgeCount;
        // Evidence goes first because it refers to chunks, nodes and edges; aliases and edges go
        // before the nodes they name, and chunks before their files.
        QUARN_TRY(dao::DeleteKnowledgeEvidenceInChunks(ctx, tx, changes.DeletedChunks));
        for (const auto& [node, chunk] : changes.DeletedCitations) {
          QUARN_TRY(dao::DeleteKnowledgeNodeEvidenceAt(ctx, tx, node, chunk));
        }
        QUARN_TRY(dao::DeleteKnowledgeRows(ctx, tx, KnowledgeTable::kAliases,
                                           changes.DeletedAliases));
        // The number of rows that were deleted is subtracted, not the length of the list, so an id
        // that was already gone does not distort the count.
        edges -= QUARN_TRY(
            dao::DeleteKnowledgeRowsCounted(ctx, tx, KnowledgeTable::kEdges, changes.DeletedEdges));
        nodes -= QUARN_TRY(
            dao::DeleteKnowledgeRowsCounted(ctx, tx, KnowledgeTable::kNodes, changes.DeletedNodes));
        chunks -= QUARN_TRY(dao::DeleteKnowledgeRowsCounted(ctx, tx, KnowledgeTable::kChunks,
                                                            changes.DeletedChunks));
        files -= QUARN_TRY(
            dao::DeleteKnowledgeRowsCounted(ctx, tx, KnowledgeTable::kFiles, changes.DeletedFiles));
        for (const KnowledgeFile& f : changes.UpdatedFiles) {
          QUARN_TRY(dao::UpdateKnowledgeFile(
              ctx, tx,
              {f.ID, changes.Storage, f.RelativePath, f.ContentSHA256, f.ByteSize, f.MediaType,
               f.Title, f.Status}));
        }
        for (const dao::KnowledgeNodeRecord& n : knowledgeNodeRecords(changes.UpdatedNodes)) {
          QUARN_TRY(dao::UpdateKnowledgeNode(ctx, tx, n));
        }
        QUARN_TRY(insertKBRows(ctx, tx, added));
        s.FileCount = static_cast<int>(files + static_cast<std::int64_t>(added.files.size()));
        s.ChunkCount = static_cast<int>(chunks + static_cast<std::int64_t>(added.chunks.size()));
        s.NodeCount = static_cast<int>(nodes + static_cast<std::int64_t>(added.nodes.size()));
        s.EdgeCount = static_cast<int>(edges + static_cast<std::int64_t>(added.edges.size()));
        // Inserted only now because its counts depend on the deletes above. The added rows do not
        // need it earlier, as they refer to the storage snapshot, which is already there.
        QUARN_TRY(d.InsertSnapshot(ctx, tx, knowledgeSnapshotRecord(s)));
        QUARN_TRY(dao::SetKnowledgeSnapshotStorage(ctx, tx, s.ID, changes.Storage));
        // As in StoreKnowledgeGraphSnapshot: a snapshot that lends its id to the rows is marked
        // and kept.
        if (active == changes.Storage) QUARN_TRY(dao::SupersedeKnowledgeSnapshot(ctx, tx, active));
        RunStoreStepHook();
        const std::int64_t n = QUARN_TRY(d.ActivateSnapshot(
            ctx, tx, s.KnowledgeBaseID, s.ID, knowledgeTimestamp(now), changes.BaseConfigRevision));
        // The base row was found in this same transaction, so a miss here is reported as changed
        // settings without a second look.
        if (n != 1) return Fail(kKnowledgeBaseConfigChanged);
        return d.PruneSnapshotsExcept(ctx, tx, s.KnowledgeBaseID, s.ID);
      }));
  if (!current) return std::optional<KnowledgeSnapshot>{};
  return std::optional<KnowledgeSnapshot>{std::move(s)};
}

namespace {

// Rows deleted per transaction when a build is deleted in parts: about as long a write as a
// part of a build stores.
constexpr std::int64_t kKBPruneRowsPerStep = 20000;

}  // namespace

// Deletes the builds other than the kept one in many short transactions, so that one large delete
// does not hold the write lock throughout. What earlier passes deleted stays deleted if a later
// one fails, and a new call goes on from there.
Status pruneKnowledgeSnapshotsInSteps(const Context& ctx, db::Database& db,
                                      const std::string& base_id, const std::string& kept) {
  const dao::KnowledgeBaseDAO d;
  while (true) {
    // References are not checked in these passes, because a part of a build's rows may go before
    // the rows that refer to them.
    db::Tx tx = QUARN_TRY(
        db.BeginTx(ctx, db::TxOptions{.read_only = false, .unchecked_references = true}));
    std::vector<std::string> gone;
    {
      // The list is read anew in each pass, as another writer may have come between two
      // transactions. The subquery also spares the snapshot whose id the rows of the kept one
      // carry; without it, a build stored as a change would lose its rows.
      db::Statement st = QUARN_TRY(tx.Query(
          ctx,
          "SELECT id FROM knowledge_index_snapshots WHERE knowledge_base_id = ?1 AND id <> ?2 "
          "AND id NOT IN (SELECT storage_id FROM knowledge_index_snapshots WHERE id = ?2)",
          {base_id, kept}));
      while (QUARN_TRY(st.Step())) gone.push_back(st.Text(0));
    }
    std::int64_t deleted = 0;
    for (const std::string& storage : gone) {
      deleted = QUARN_TRY(dao::DeleteSomeKnowledgeStorageRows(ctx, tx, storage, kKBPruneRowsPerStep));
      // One pass handles one portion of one build, then commits. The loop moves on to the final
      // step only when no listed build has rows left to delete.
      if (deleted > 0) break;
    }
    QUARN_TRY(tx.Commit());
    if (deleted > 0) continue;
    // The snapshot rows last, with references checked: anything still below them goes too.
    db::Tx rows = QUARN_TRY(db.BeginTx(ctx));
    QUARN_TRY(d.PruneSnapshotsExcept(ctx, rows, base_id, kept));
    return rows.Commit();
  }
}

namespace {

// After the change it follows took effect: a failure is logged, and the next store deletes
// what is left.
void pruneKnowledgeSnapshotsOrWarn(const Context& ctx, db::Database& db, const std::string& base_id,
                                   const std::string& kept) {
  if (Status pruned = pruneKnowledgeSnapshotsInSteps(ctx, db, base_id, kept); !pruned) {
    log::Warn("knowledge",
              Sprintf("delete the replaced builds of %s: %s", base_id, pruned.error().message()));
  }
}

}  // namespace

// Changes the status alone and leaves the rows, which makes it quick enough to share a transaction
// with an activation or a clear. Readers skip superseded snapshots from the commit on, and an
// unfinished build fails its next Step because it is no longer "indexing".
Status supersedeKnowledgeSnapshotsExcept(const Context& ctx, db::Executor& q,
                                         std::string_view base_id, std::string_view kept) {
  QUARN_TRY(q.Exec(ctx,
                   "UPDATE knowledge_index_snapshots SET status = 'superseded' WHERE "
                   "knowledge_base_id = ? AND id <> ?",
                   {base_id, kept}));
  return Ok();
}

struct KnowledgeBuildWriter::State {
  // Held open for the life of the writer: its parts, the commit and the clean-up all use this one
  // connection.
  OpenedKnowledgeBase opened;
  std::string baseID;
  std::string snapshotID;
  std::int64_t revision = 0;  // the base's when Begin stored the snapshot row
  bool done = false;          // committed, or its snapshot found gone
  // Rows stored so far. They grow only after a part has been committed and become the snapshot's
  // counts in Commit.
  std::int64_t files = 0, chunks = 0, nodes = 0, edges = 0;
};

KnowledgeBuildWriter::KnowledgeBuildWriter(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

// Deletes what an abandoned build has stored. After a successful Commit, done is set and only the
// cache size is put back.
KnowledgeBuildWriter::~KnowledgeBuildWriter() {
  if (!state_) return;
  State& st = *state_;
  if (!st.done) {
    // The rows go with their snapshot row, and the active build stays; should that fail, the
    // next build's Begin deletes them.
    const Context ctx = Context::Background();
    // The active id is read now rather than remembered from Begin, since it decides which build is
    // spared. If it cannot be read, nothing is deleted.
    Result<dao::KnowledgeBaseRecord> base =
        dao::KnowledgeBaseDAO().FindBaseWith(ctx, st.opened.db, st.baseID);
    if (base) {
      (void)pruneKnowledgeSnapshotsInSteps(ctx, st.opened.db, st.baseID,
                                           SnapTrim(base->ActiveSnapshotID));
    }
  }
  (void)st.opened.db.Exec(Sprintf("PRAGMA cache_size = -%d", kKnowledgeStoreCacheKiB));
}

// Prepares a build that is stored in parts beside the active one. A null pointer in a successful
// result means that another writer got in the way; the caller must test for it, as it is not an
// error.
Result<std::unique_ptr<KnowledgeBuildWriter>> KnowledgeBuildWriter::Begin(
    const Context& ctx, std::string_view session_dir, std::string_view base_id,
    std::string_view snapshot_id) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  auto state = std::make_unique<State>();
  state->baseID = SnapTrim(base_id);
  state->snapshotID = SnapTrim(snapshot_id);
  if (state->baseID.empty() || state->snapshotID.empty()) {
    return Fail("knowledge graph snapshot and base IDs are required");
  }
  state->opened = QUARN_TRY(openKnowledgeBaseDatabase(session_dir, state->baseID, false));
  const dao::KnowledgeBaseDAO d;
  auto read_base = [&](db::Executor& q) -> Result<dao::KnowledgeBaseRecord> {
    Result<dao::KnowledgeBaseRecord> base = d.FindBaseWith(ctx, q, state->baseID);
    if (!base && IsError(base.error(), db::ErrNoRows)) return Fail(kKnowledgeBaseNotFound);
    return base;
  };
  // Unfinished builds go with their rows, before this one begins beside the active one.
  const dao::KnowledgeBaseRecord before = QUARN_TRY(read_base(state->opened.db));
  // Has to run before the transaction below, because it opens and commits transactions of its own.
  QUARN_TRY(pruneKnowledgeSnapshotsInSteps(ctx, state->opened.db, state->baseID,
                                           SnapTrim(before.ActiveSnapshotID)));
  db::Tx tx = QUARN_TRY(state->opened.db.BeginTx(ctx, db::TxOptions{.read_only = false}));
  // Read again inside the transaction: between the first read and this one the clean-up committed,
  // and another store may have activated its build.
  const dao::KnowledgeBaseRecord base = QUARN_TRY(read_base(tx));
  const std::string active = SnapTrim(base.ActiveSnapshotID);
  if (active != SnapTrim(before.ActiveSnapshotID)) {
    return std::unique_ptr<KnowledgeBuildWriter>{};  // another store came between
  }
  // Without an active build the clean-up should have left nothing behind. A row found now means
  // that another build has begun since.
  if (active.empty() &&
      (QUARN_TRY(KBGraphTablesHoldRows(tx)) ||
       QUARN_TRY(tx.QueryInt("SELECT EXISTS(SELECT 1 FROM knowledge_index_snapshots)")) != 0)) {
    return std::unique_ptr<KnowledgeBuildWriter>{};
  }
  state->revision = base.ConfigRevision;
  // The rows refer to their snapshot from the first part on; its counts come at Commit.
  KnowledgeSnapshot s;
  s.ID = state->snapshotID;
  s.KnowledgeBaseID = state->baseID;
  // The status Step looks for before each part. Commit replaces it by "completed".
  s.Status = "indexing";
  s.SchemaVersion = 2;
  s.StartedAt = Time::Now().UTC();
  QUARN_TRY(d.InsertSnapshot(ctx, tx, knowledgeSnapshotRecord(s)));
  // Committed on its own, so that the parts, each in a transaction of its own, find the snapshot
  // row they refer to.
  QUARN_TRY(tx.Commit());
  // The build's rows are appended (its ids count up) rather than spread over the file: a
  // small page cache serves it, and the memory goes to the build.
  QUARN_TRY(state->opened.db.Exec(Sprintf("PRAGMA cache_size = -%d", kKnowledgeFirstBuildCacheKiB)));
  return std::unique_ptr<KnowledgeBuildWriter>(new KnowledgeBuildWriter(std::move(state)));
}

// Runs fn in a transaction of its own, after checking that the build may still go on. If fn fails,
// the function returns before the commit and nothing of that part is stored. Parts committed
// earlier remain until the destructor deletes them.
Status KnowledgeBuildWriter::Step(const Context& ctx, const std::function<Status(db::Tx&)>& fn) {
  State& st = *state_;
  if (st.done) return Fail(kKnowledgeBaseConfigChanged);
  // Every row of the build refers only to rows the build stored before it, and the check
  // below finds the snapshot they refer to in place.
  db::Tx tx = QUARN_TRY(
      st.opened.db.BeginTx(ctx, db::TxOptions{.read_only = false, .unchecked_references = true}));
  Result<dao::KnowledgeBaseRecord> base = dao::KnowledgeBaseDAO().FindBaseWith(ctx, tx, st.baseID);
  if (!base) {
    if (!IsError(base.error(), db::ErrNoRows)) return Fail(base.error());
    // With the base gone there is nothing left to clean up, so the destructor is told to skip it.
    st.done = true;
    return Fail(kKnowledgeBaseNotFound);
  }
  Result<std::string> status = dao::KnowledgeSnapshotStatus(ctx, tx, st.snapshotID);
  // A missing snapshot row is an expected outcome and handled below; any other read error is
  // returned as it is, and the writer stays usable.
  if (!status && !IsError(status.error(), db::ErrNoRows)) return Fail(status.error());
  // Three signs that the build is out of date: its snapshot row is gone, it was superseded, or the
  // settings have a new revision.
  if (!status || *status != "indexing" || base->ConfigRevision != st.revision) {
    // A settings update or a clear took the build's rows with it.
    st.done = !status;
    return Fail(kKnowledgeBaseConfigChanged);
  }
  QUARN_TRY(fn(tx));
  return tx.Commit();
}

KnowledgeBuildPart::KnowledgeBuildPart(KnowledgeGraphSnapshot part)
    : rows_(std::make_unique<KnowledgeGraphRows>(kbRowsOf(std::move(part)))) {}
// Defined here because KnowledgeGraphRows is complete only in this file, and a unique_ptr needs
// the complete type to delete what it holds.
KnowledgeBuildPart::KnowledgeBuildPart(KnowledgeBuildPart&&) noexcept = default;
KnowledgeBuildPart& KnowledgeBuildPart::operator=(KnowledgeBuildPart&&) noexcept = default;
KnowledgeBuildPart::~KnowledgeBuildPart() = default;

// For callers with neither a prepared part nor changed nodes; it converts the graph and stores it
// at once.
Status KnowledgeBuildWriter::Add(KnowledgeGraphSnapshot part) {
  KnowledgeBuildPart rows(std::move(part));
  return Add(rows);
}

// Stores one part in one transaction. Its rows may refer to rows of earlier parts, so parts have
// to be added in that order. The updated nodes are ones an earlier part stored, which is why they
// do not enter the counts.
Status KnowledgeBuildWriter::Add(KnowledgeBuildPart& part,
                                 const std::vector<KnowledgeNode>& updated) {
  State& st = *state_;
  KBRows& rows = *part.rows_;
  // The rows are relabelled whatever id they came with, so a part can be made without knowing the
  // writer's snapshot id.
  KBCallTheirs(rows.files, st.snapshotID);
  KBCallTheirs(rows.chunks, st.snapshotID);
  KBCallTheirs(rows.nodes, st.snapshotID);
  KBCallTheirs(rows.edges, st.snapshotID);
  KBCallTheirs(rows.evidence, st.snapshotID);
  KBCallTheirs(rows.aliases, st.snapshotID);
  // A background context is used, so cancelling the caller's work does not interrupt a part half
  // way through.
  const Context ctx = Context::Background();
  QUARN_TRY(Step(ctx, [&](db::Tx& tx) -> Status {
    for (const dao::KnowledgeNodeRecord& n : knowledgeNodeRecords(updated)) {
      QUARN_TRY(dao::UpdateKnowledgeNode(ctx, tx, n));
    }
    return insertKBRows(ctx, tx, rows);
  }));
  // Counted after the commit. A part that failed returned above and leaves the totals as they
  // were.
  st.files += static_cast<std::int64_t>(rows.files.size());
  st.chunks += static_cast<std::int64_t>(rows.chunks.size());
  st.nodes += static_cast<std::int64_t>(rows.nodes.size());
  st.edges += static_cast<std::int64_t>(rows.edges.size());
  return Ok();
}

// Completes the build: in one transaction it writes the final counts and status, marks the other
// snapshots as superseded and activates this one. If that fails, done stays false and the
// destructor removes the build. A second call fails, as Step refuses once done is set.
Result<KnowledgeSnapshot> KnowledgeBuildWriter::Commit(const Context& ctx, KnowledgeSnapshot s,
                                                       std::int64_t base_revision) {
  State& st = *state_;
  const Time now = Time::Now().UTC();
  // Identity, status, version and counts are the writer's own and overwrite whatever the caller
  // passed; the start time and the summaries are the caller's.
  s.ID = st.snapshotID;
  s.KnowledgeBaseID = st.baseID;
  s.Status = "completed";
  s.SchemaVersion = 2;
  s.FileCount = static_cast<int>(st.files);
  s.ChunkCount = static_cast<int>(st.chunks);
  s.NodeCount = static_cast<int>(st.nodes);
  s.EdgeCount = static_cast<int>(st.edges);
  if (s.StartedAt.IsZero()) s.StartedAt = now;
  s.FinishedAt = now;
  QUARN_TRY(Step(ctx, [&](db::Tx& tx) -> Status {
    const dao::KnowledgeBaseDAO d;
    // Step has already checked the status by now, so changing it from "indexing" here does not
    // disturb that check.
    QUARN_TRY(dao::UpdateKnowledgeSnapshot(ctx, tx, knowledgeSnapshotRecord(s)));
    // The build it replaces is never served again; its rows go below, in steps.
    QUARN_TRY(supersedeKnowledgeSnapshotsExcept(ctx, tx, st.baseID, st.snapshotID));
    RunStoreStepHook();
    const std::int64_t n = QUARN_TRY(
        d.ActivateSnapshot(ctx, tx, st.baseID, s.ID, knowledgeTimestamp(now), base_revision));
    // Returned from inside Step, so the completed status and the superseded marks are rolled back
    // together.
    if (n != 1) return Fail(kKnowledgeBaseConfigChanged);
    return Ok();
  }));
  // Set before the clean-up below, so that the destructor does not start a second one.
  st.done = true;
  (void)st.opened.db.Exec(Sprintf("PRAGMA cache_size = -%d", kKnowledgeStoreCacheKiB));
  // Stored and active: a failed delete of the build before only leaves rows no snapshot
  // serves, which the next store deletes.
  pruneKnowledgeSnapshotsOrWarn(ctx, st.opened.db, st.baseID, st.snapshotID);
  return s;
}

// An id does not tell which base it belongs to, so the bases' databases are searched one after the
// other until one has it. A read error in any base searched ends the search with that error.
Result<KnowledgeSnapshot> GetKnowledgeSnapshot(const Context& ctx, std::string_view session_dir,
                                               std::string_view snapshot_id) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  const std::string id = SnapTrim(snapshot_id);
  for (const std::string& base_id : QUARN_TRY(listKnowledgeBaseDatabaseIDs(session_dir))) {
    std::optional<KnowledgeSnapshot> found;
    QUARN_TRY(queryKnowledgeBaseReader(session_dir, base_id, [&](db::Database& db) -> Status {
      Result<dao::KnowledgeSnapshotRecord> row = dao::KnowledgeBaseDAO(db).FindSnapshot(ctx, id);
      if (!row) {
        // Not in this base; Ok lets the loop go on to the next one.
        if (IsError(row.error(), db::ErrNoRows)) return Ok();
        return Fail(row.error());
      }
      // A superseded snapshot only lends its id to the rows of a later one.
      if (row->Status == "superseded") return Ok();
      found = knowledgeSnapshotFromRecord(*row);
      return Ok();
    }));
    if (found) return *found;
  }
  return Fail(kKnowledgeBaseNoCompletedIndex);
}

// Allows for an index replaced between the caller's reading of the base and this look-up. Say the
// base names S1, and a store activates S2 and removes S1: the first attempt finds nothing, the
// base is read again, and the second attempt finds S2. The caller's base is then the newer one as
// well. A base without an active snapshot gives an empty optional.
Result<std::optional<KnowledgeSnapshot>> ActiveKnowledgeSnapshot(const Context& ctx,
                                                                 std::string_view session_dir,
                                                                 KnowledgeBase* base) {
  for (int attempt = 0;; ++attempt) {
    if (SnapTrim(base->ActiveSnapshotID).empty()) return std::optional<KnowledgeSnapshot>();
    Result<KnowledgeSnapshot> got = GetKnowledgeSnapshot(ctx, session_dir, base->ActiveSnapshotID);
    if (got) return std::optional<KnowledgeSnapshot>(std::move(*got));
    // One retry at most, and only for a snapshot that was not found; other errors are returned at
    // once.
    if (attempt > 0 || !IsError(got.error(), kKnowledgeBaseNoCompletedIndex)) {
      return Fail(got.error());
    }
    KnowledgeBase again = QUARN_TRY(GetKnowledgeBase(ctx, session_dir, base->ID));
    // The base still names the same snapshot, so no replacement explains the miss and a retry
    // would not help.
    if (again.ActiveSnapshotID == base->ActiveSnapshotID) return Fail(got.error());
    *base = std::move(again);
  }
}

// Since the sizes are equal and the manifest's paths are unique, one pass over the stored files is
// enough when their paths are unique too: a file missing on one side must then show up as unknown
// on the other. Order does not matter, and two empty lists match.
bool knowledgeFilesMatch(const std::vector<KnowledgeFile>& manifest,
                         const std::vector<dao::KnowledgeFileRecord>& stored) {
  if (manifest.size() != stored.size()) return false;
  std::unordered_map<std::string, const KnowledgeFile*> by_path;
  for (const auto& m : manifest) {
    // A file without a path, or a path that occurs twice, makes the manifest unfit for comparison,
    // so the answer is no and a new build follows.
    if (m.RelativePath.empty() || !by_path.emplace(m.RelativePath, &m).second) return false;
  }
  for (const auto& f : stored) {
    auto it = by_path.find(f.RelativePath);
    if (it == by_path.end() || !SameFileContent(*it->second, f)) return false;
  }
  return true;
}

// Spares a build when the settings revision, the schema version and the files are all unchanged.
// It writes nothing and returns the active snapshot as it is. Cases with nothing to reuse give the
// default result, while read errors are passed on.
Result<KnowledgeSnapshotReuse> ReuseKnowledgeSnapshotIfFilesMatch(
    const Context& ctx, std::string_view session_dir, std::string_view base_id,
    std::int64_t base_revision, const std::vector<KnowledgeFile>& manifest) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  const std::string id = SnapTrim(base_id);
  KnowledgeSnapshotReuse none;
  // Receives the connection used for the base row, so the reads below go through the same one.
  db::Database db;
  Result<dao::KnowledgeBaseRecord> base = ReadKBBaseRow(ctx, session_dir, id, &db);
  if (!base) {
    if (IsKBMissing(base.error())) return none;
    return Fail(base.error());
  }
  const std::string active = SnapTrim(base->ActiveSnapshotID);
  if (base_revision != base->ConfigRevision || active.empty()) return none;
  const dao::KnowledgeBaseDAO d(db);
  Result<dao::KnowledgeSnapshotRecord> snap = d.FindSnapshot(ctx, active);
  if (!snap) {
    if (IsError(snap.error(), db::ErrNoRows)) return none;
    return Fail(snap.error());
  }
  // Only a finished snapshot of the schema version that the store functions write can be reused.
  if (snap->Status != "completed" || snap->SchemaVersion != 2) return none;
  // The files are listed under the storage id, which differs from the active id once a build was
  // stored as a change.
  const std::string storage = QUARN_TRY(KBStorageOf(ctx, db, active));
  const auto files = QUARN_TRY(d.ListFilesForSnapshot(ctx, storage));
  if (!knowledgeFilesMatch(manifest, files)) return none;
  return KnowledgeSnapshotReuse{knowledgeSnapshotFromRecord(*snap), true};
}

Status ClearKnowledgeBaseIndex(const Context& ctx, std::string_view session_dir,
                               std::string_view base_id) {
  const std::string id = SnapTrim(base_id);
  // The base is read before the write so that its revision can be passed as the expected one: a
  // settings change in between makes the clear fail instead of passing unnoticed.
  const KnowledgeBase base = QUARN_TRY(GetKnowledgeBase(ctx, session_dir, id));
  const Time now = Time::Now().UTC();
  QUARN_TRY(writeKnowledgeBaseDatabase(ctx, session_dir, id, false, [&](db::Tx& tx) -> Status {
    const dao::KnowledgeBaseDAO d;
    const std::int64_t n =
        QUARN_TRY(d.ClearActiveSnapshot(ctx, tx, id, knowledgeTimestamp(now), base.ConfigRevision));
    if (n != 1) {
      Result<dao::KnowledgeBaseRecord> row = d.FindBaseWith(ctx, tx, id);
      if (!row) {
        if (IsError(row.error(), db::ErrNoRows)) return Fail(kKnowledgeBaseNotFound);
        return Fail(row.error());  // a read error is that error, not a lost race
      }
      return Fail(kKnowledgeBaseConfigChanged);
    }
    // In the same transaction as the clear, so no reader sees a base without an index whose
    // snapshots are still being served. A build in progress is marked too and fails at its next
    // Step.
    return supersedeKnowledgeSnapshotsExcept(ctx, tx, id, "");
  }));
  // Runs after the commit. The index is already out of service, so trouble with deleting the rows
  // is logged and does not turn the clear into a failure.
  dropSupersededKnowledgeSnapshots(ctx, session_dir, id);
  return Ok();
}

// Opens the database itself and returns nothing: a failure here leaves only rows that no reader is
// served, and a warning in the log.
void dropSupersededKnowledgeSnapshots(const Context& ctx, std::string_view session_dir,
                                      std::string_view base_id) {
  Result<OpenedKnowledgeBase> opened = openKnowledgeBaseDatabase(session_dir, base_id, false);
  if (!opened) {
    log::Warn("knowledge", Sprintf("delete the index of %s: %s", std::string(base_id),
                                   opened.error().message()));
    return;
  }
  pruneKnowledgeSnapshotsOrWarn(ctx, opened->db, std::string(base_id), "");
}

// --- Incremental reuse --------------------------------------------------------------------

std::map<std::string, dao::KnowledgeFileRecord> matchingKnowledgeFileRecords(
    const std::vector<KnowledgeFile>& manifest,
    const std::vector<dao::KnowledgeFileRecord>& stored) {
  std::unordered_map<std::string, const KnowledgeFile*> by_path;
  for (const auto& m : manifest) {
    // If the manifest names a path twice, the last entry counts.
    if (!m.RelativePath.empty()) by_path[m.RelativePath] = &m;
  }
  std::map<std::string, dao::KnowledgeFileRecord> out;
  for (const auto& f : stored) {
    auto it = by_path.find(f.RelativePath);
    // Keyed by the stored file's id, which is what chunks refer to. The stored record is copied,
    // so the result does not depend on the list it came from.
    if (it != by_path.end() && SameFileContent(*it->second, f)) out[f.ID] = f;
  }
  return out;
}

// Splits a snapshot into one graph per unchanged file. Two passes over the evidence are needed:
// the first settles which file owns each node and edge, the second hands out the evidence by that
// ownership. Rows tied to changed files alone are left out and have to be built again.
std::map<std::string, KnowledgeFileGraph> partitionKnowledgeFileGraphs(
    const std::map<std::string, dao::KnowledgeFileRecord>& files,
    const std::vector<dao::KnowledgeChunkRecord>& chunks,
    const std::vector<dao::KnowledgeNodeRecord>& nodes,
    const std::vector<dao::KnowledgeEdgeRecord>& edges,
    const std::vector<dao::KnowledgeEvidenceRecord>& evidence) {
  std::map<std::string, KnowledgeFileGraph> graphs;
  // Every row below lands in the graph of a file already placed: look-ups by id go to it.
  // The maps view the ids in the rows, which outlive them.
  std::unordered_map<std::string_view, KnowledgeFileGraph*> by_file;
  by_file.reserve(files.size());
  for (const auto& [id, f] : files) {
    // The pointers taken from here stay valid while the map grows, because std::map does not move
    // its elements.
    KnowledgeFileGraph& g = graphs[f.RelativePath];
    g.File = FileOf(f);
    by_file.emplace(f.ID, &g);
  }
  std::unordered_map<std::string_view, KnowledgeFileGraph*> chunk_graph;
  chunk_graph.reserve(chunks.size());
  for (const auto& c : chunks) {
    auto it = by_file.find(c.FileID);
    // The chunk belongs to a file that changed or is gone. Its evidence is skipped below too, as
    // it is missing from chunk_graph.
    if (it == by_file.end()) continue;
    it->second->Chunks.push_back(ChunkOf(c));
    chunk_graph.emplace(c.ID, it->second);
  }
  // The owner of a node or edge is the first path (byte order) with evidence for it.
  std::unordered_map<std::string_view, KnowledgeFileGraph*> node_owner;
  std::unordered_map<std::string_view, KnowledgeFileGraph*> edge_owner;
  auto own = [](std::unordered_map<std::string_view, KnowledgeFileGraph*>& owners,
                std::string_view id, KnowledgeFileGraph* g) {
    auto [it, inserted] = owners.emplace(id, g);
    // The smaller path wins whatever the order of the evidence: a node found in "b.md" and then in
    // "a.md" ends up with "a.md". This keeps the result independent of the order in which rows are
    // read.
    if (!inserted && g->File.RelativePath < it->second->File.RelativePath) it->second = g;
  };
  for (const auto& e : evidence) {
    auto it = chunk_graph.find(e.ChunkID);
    if (it == chunk_graph.end()) continue;
    if (!e.NodeID.empty()) own(node_owner, e.NodeID, it->second);
    if (!e.EdgeID.empty()) own(edge_owner, e.EdgeID, it->second);
  }
  for (const auto& n : nodes) {
    auto it = node_owner.find(n.ID);
    if (it == node_owner.end()) continue;
    it->second->Nodes.push_back(NodeOf(n));
  }
  std::unordered_set<std::string_view> taken_edges;
  for (const auto& e : edges) {
    auto owner = edge_owner.find(e.ID);
    if (owner == edge_owner.end()) continue;
    auto from = node_owner.find(e.FromNodeID);
    auto to = node_owner.find(e.ToNodeID);
    // An edge is carried over only if its own owner also owns both of its nodes, so that each file
    // graph is complete in itself. An edge between nodes of two files is left out here.
    if (from == node_owner.end() || to == node_owner.end() || from->second != owner->second ||
        to->second != owner->second) {
      continue;
    }
    owner->second->Edges.push_back(EdgeOf(e));
    taken_edges.insert(e.ID);
  }
  for (const auto& e : evidence) {
    auto it = chunk_graph.find(e.ChunkID);
    if (it == chunk_graph.end()) continue;
    KnowledgeFileGraph* g = it->second;
    if (!e.NodeID.empty()) {
      auto owner = node_owner.find(e.NodeID);
      // Evidence for a node owned by another file is dropped, since this file's graph does not
      // hold that node.
      if (owner != node_owner.end() && owner->second == g) g->Evidence.push_back(EvidenceOf(e));
    } else if (taken_edges.contains(e.EdgeID)) {
      auto owner = edge_owner.find(e.EdgeID);
      if (owner != edge_owner.end() && owner->second == g) g->Evidence.push_back(EvidenceOf(e));
    }
  }
  return graphs;
}

// Reads the active snapshot once for two purposes: the graphs of unchanged files, from which the
// new build is started, and the raw rows, with which the store step compares it. Without a usable
// snapshot or a matching file the plan comes back without both, and the build starts from nothing.
Result<KnowledgeGraphReusePlan> PrepareKnowledgeGraphReusePlan(
    const Context& ctx, std::string_view session_dir, std::string_view base_id,
    const std::vector<KnowledgeFile>& manifest) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  const std::string id = SnapTrim(base_id);
  KnowledgeGraphReusePlan plan;
  db::Database db;
  Result<dao::KnowledgeBaseRecord> base = ReadKBBaseRow(ctx, session_dir, id, &db);
  if (!base) {
    if (IsKBMissing(base.error())) return plan;
    return Fail(base.error());
  }
  const std::string active = SnapTrim(base->ActiveSnapshotID);
  if (active.empty()) return plan;
  // Set before the later exits, so the caller has the revision even if no file can be reused.
  plan.BaseConfigRevision = base->ConfigRevision;
  const dao::KnowledgeBaseDAO d(db);
  Result<dao::KnowledgeSnapshotRecord> snap = d.FindSnapshot(ctx, active);
  if (!snap) {
    if (IsError(snap.error(), db::ErrNoRows)) return plan;
    return Fail(snap.error());
  }
  if (snap->Status != "completed" || snap->SchemaVersion != 2) return plan;
  const std::string storage = QUARN_TRY(KBStorageOf(ctx, db, active));
  auto files = QUARN_TRY(d.ListFilesForSnapshot(ctx, storage));
  // The builders see the rows under the active snapshot's id. The label does no harm when the same
  // records go to the store step, since kbChangeOf ignores the SnapshotID of stored rows and uses
  // the storage id kept beside them.
  KBCallTheirs(files, active);
  const auto matching = matchingKnowledgeFileRecords(manifest, files);
  if (matching.empty()) return plan;
  auto chunks = QUARN_TRY(d.ListChunksForSnapshot(ctx, storage));
  auto nodes = QUARN_TRY(d.ListNodesForSnapshot(ctx, storage));
  auto edges = QUARN_TRY(d.ListEdgesForSnapshot(ctx, storage));
  // The rows as stored serve the store step; their records the partition.
  auto evidence_rows = QUARN_TRY(dao::ListKnowledgeEvidenceRows(ctx, db, storage));
  std::vector<dao::KnowledgeEvidenceRecord> evidence;
  evidence.reserve(evidence_rows.size());
  // In the order the rows are read: what the partition and the builders make of the records
  // does not depend on it, and a sort of every record by id cost more than the partition.
  for (const auto& row : evidence_rows) dao::splitKnowledgeEvidenceRow(row, evidence);
  KBCallTheirs(chunks, active);
  KBCallTheirs(nodes, active);
  KBCallTheirs(edges, active);
  KBCallTheirs(evidence, active);
  plan.PreviousSnapshotID = active;
  // Has to come before the moves below. The file graphs hold copies, so the row lists can be given
  // away afterwards.
  plan.FileGraphs = partitionKnowledgeFileGraphs(matching, chunks, nodes, edges, evidence);
  // What the store step compares the build with: these rows, chunks without their text.
  auto stored = std::make_shared<KnowledgeStoredRows>();
  stored->storage = storage;
  // Read for the comparison only; aliases are not part of the file graphs.
  stored->rows.aliases = QUARN_TRY(dao::ListKnowledgeAliasRows(ctx, db, storage));
  // Releases the text, which is the bulk of the rows. The content hash stands in for it in the
  // comparison.
  for (auto& c : chunks) std::string().swap(c.Text);
  stored->rows.files = std::move(files);
  stored->rows.chunks = std::move(chunks);
  stored->rows.nodes = std::move(nodes);
  stored->rows.edges = std::move(edges);
  stored->rows.evidence = std::move(evidence_rows);
  plan.Stored = std::move(stored);
  return plan;
}

// Adds the graph of one unchanged file to a new build. Files, chunks and nodes come first and fill
// the id maps, then edges and evidence are translated through them, and a row whose target was not
// taken over is skipped. Aliases are not added here. A missing graph or an empty snapshot or file
// id makes the call do nothing.
void AppendKnowledgeFileGraph(KnowledgeGraphSnapshot* graph, const KnowledgeFileGraph& fg,
                              const std::function<bool(std::string_view kind)>& rebuilt,
                              bool keep_ids) {
  if (graph == nullptr || graph->Snapshot.ID.empty() || fg.File.ID.empty()) return;
  const std::string& sid = graph->Snapshot.ID;
  // A row's id in `graph`: its own when the ids are kept (the map then holds an empty one),
  // else a fresh one. The maps view the ids in `fg`, which outlives them.
  auto next_id = [keep_ids] { return keep_ids ? std::string() : GenerateSequentialID(); };
  auto id_in = [](const auto& it, const std::string& id) -> const std::string& {
    return it->second.empty() ? id : it->second;
  };
  KnowledgeFile file = fg.File;
  // Must be settled before the chunks are copied, as each takes its FileID from here.
  if (!keep_ids) file.ID = GenerateSequentialID();
  file.SnapshotID = sid;
  graph->Files.push_back(file);
  std::unordered_map<std::string_view, std::string> chunk_ids, node_ids, edge_ids;
  chunk_ids.reserve(fg.Chunks.size());
  node_ids.reserve(fg.Nodes.size());
  edge_ids.reserve(fg.Edges.size());
  for (const KnowledgeChunk& kept : fg.Chunks) {
    KnowledgeChunk c = kept;
    auto it = chunk_ids.emplace(kept.ID, next_id()).first;
    c.ID = id_in(it, kept.ID);
    c.SnapshotID = sid;
    c.FileID = file.ID;
    graph->Chunks.push_back(std::move(c));
  }
  for (const KnowledgeNode& kept : fg.Nodes) {
    // Nodes of a kind the caller builds anew are left out. They get no entry in node_ids, and that
    // is what drops their edges and evidence further down.
    if (rebuilt && rebuilt(kept.Kind)) continue;
    KnowledgeNode n = kept;
    auto it = node_ids.emplace(kept.ID, next_id()).first;
    n.ID = id_in(it, kept.ID);
    n.SnapshotID = sid;
    graph->Nodes.push_back(std::move(n));
  }
  for (const KnowledgeEdge& kept : fg.Edges) {
    auto from = node_ids.find(kept.FromNodeID);
    auto to = node_ids.find(kept.ToNodeID);
    // An edge needs both ends in the new graph; one whose node was rebuilt is not carried over.
    if (from == node_ids.end() || to == node_ids.end()) continue;
    KnowledgeEdge e = kept;
    auto it = edge_ids.emplace(kept.ID, next_id()).first;
    e.ID = id_in(it, kept.ID);
    e.SnapshotID = sid;
    e.FromNodeID = id_in(from, kept.FromNodeID);
    e.ToNodeID = id_in(to, kept.ToNodeID);
    graph->Edges.push_back(std::move(e));
  }
  // A node's evidence and its declaring edge's at the same place keep paired ids, so that
  // the store keeps the two in one row as it did.
  std::unordered_map<std::string_view, std::string> node_evidence_ids;
  if (!keep_ids) {
    // The new ids are drawn in a pass of their own, since an edge's evidence may stand before the
    // node evidence it is paired with.
    for (const KnowledgeEvidence& e : fg.Evidence) {
      if (!e.NodeID.empty()) node_evidence_ids.emplace(e.ID, GenerateSequentialID());
    }
  }
  for (const KnowledgeEvidence& kept : fg.Evidence) {
    auto chunk = chunk_ids.find(kept.ChunkID);
    if (chunk == chunk_ids.end()) continue;
    KnowledgeEvidence e = kept;
    // Evidence for a node is handled by the node alone and its edge reference is emptied, so each
    // appended record speaks for exactly one of the two.
    if (!e.NodeID.empty()) {
      auto node = node_ids.find(kept.NodeID);
      if (node == node_ids.end()) continue;
      e.NodeID = id_in(node, kept.NodeID);
      e.EdgeID.clear();
      if (!keep_ids) e.ID = node_evidence_ids[kept.ID];
    } else {
      auto edge = edge_ids.find(kept.EdgeID);
      if (edge == edge_ids.end()) continue;
      e.EdgeID = id_in(edge, kept.EdgeID);
      e.NodeID.clear();
      if (!keep_ids) {
        std::string paired;
        // The pairing is used in both directions: applied to the old id of the edge's evidence it
        // gives the node evidence's old id, and applied to that one's new id it gives the new id
        // for this record. With node evidence x renamed to y, the edge evidence paired with x gets
        // the id paired with y.
        auto partner = node_evidence_ids.find(dao::knowledgePairedEvidenceID(kept.ID));
        if (partner != node_evidence_ids.end()) {
          paired = dao::knowledgePairedEvidenceID(partner->second);
        }
        // Without a partner among the node evidence the record gets an id of its own.
        e.ID = paired.empty() ? GenerateSequentialID() : std::move(paired);
      }
    }
    e.SnapshotID = sid;
    e.ChunkID = id_in(chunk, kept.ChunkID);
    graph->Evidence.push_back(std::move(e));
  }
}

// --- Diff and sources ---------------------------------------------------------------------

Result<KnowledgeDiffSummary> DiffKnowledgeManifest(const Context& ctx, std::string_view session_dir,
                                                   std::string_view base_id,
                                                   const std::vector<KnowledgeFile>& manifest) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  const std::string id = SnapTrim(base_id);
  std::vector<dao::KnowledgeFileRecord> previous;
  QUARN_TRY(queryKnowledgeBaseDatabase(session_dir, id, [&](db::Database& db) -> Status {
    Result<dao::KnowledgeBaseRecord> base = dao::KnowledgeBaseDAO().FindBaseWith(ctx, db, id);
    if (!base) {
      if (IsError(base.error(), db::ErrNoRows)) return Fail(kKnowledgeBaseNotFound);
      return Fail(base.error());
    }
    const std::string active = SnapTrim(base->ActiveSnapshotID);
    if (!active.empty()) {
      Result<std::string> storage = KBStorageOf(ctx, db, active);
      if (storage) {
        previous = QUARN_TRY(dao::KnowledgeBaseDAO(db).ListFilesForSnapshot(ctx, *storage));
      } else if (!IsError(storage.error(), db::ErrNoRows)) {
        return Fail(storage.error());
      }
    }
    return Ok();
  }));
  std::unordered_map<std::string, const dao::KnowledgeFileRecord*> by_path;
  // Points into previous, which stays unchanged from here to the end.
  for (const auto& f : previous) by_path[f.RelativePath] = &f;
  KnowledgeDiffSummary diff;
  std::unordered_set<std::string> present;
  // Limits the listed paths, not the counters, so a count may be larger than its list.
  auto add_path = [](std::vector<std::string>& list, const std::string& path) {
    if (list.size() < kKnowledgeDiffPathCap) list.push_back(path);
  };
  for (const auto& m : manifest) {
    if (m.RelativePath.empty()) continue;
    // Recorded for changed and unchanged files alike, as the loop for removed files needs every
    // path the manifest still has.
    present.insert(m.RelativePath);
    auto it = by_path.find(m.RelativePath);
    if (it == by_path.end()) {
      ++diff.Added;
      add_path(diff.AddedPaths, m.RelativePath);
    } else if (SameFileContent(m, *it->second)) {
      ++diff.Unchanged;
    } else {
      ++diff.Modified;
      add_path(diff.ModifiedPaths, m.RelativePath);
    }
  }
  for (const auto& f : previous) {
    if (present.contains(f.RelativePath)) continue;
    ++diff.Removed;
    add_path(diff.RemovedPaths, f.RelativePath);
  }
  return diff;
}

// Lists the files of the active snapshot with their chunk counts. It uses the reader connection,
// so it does not wait in line with the steps of an index run on the main one. A base that was
// never indexed gives an empty list, a missing base an error.
Result<std::vector<KnowledgeSource>> ListKnowledgeSources(const Context& ctx,
                                                          std::string_view session_dir,
                                                          std::string_view base_id) {
  QUARN_TRY(migrateLegacyKnowledgeBaseStorage(ctx, session_dir));
  const std::string id = SnapTrim(base_id);
  std::vector<KnowledgeSource> sources;
  QUARN_TRY(queryKnowledgeBaseReader(session_dir, id, [&](db::Database& db) -> Status {
    Result<dao::KnowledgeBaseRecord> base = dao::KnowledgeBaseDAO().FindBaseWith(ctx, db, id);
    if (!base) {
      if (IsError(base.error(), db::ErrNoRows)) return Fail(kKnowledgeBaseNotFound);
      return Fail(base.error());
    }
    const std::string active = SnapTrim(base->ActiveSnapshotID);
    if (active.empty()) return Ok();
    const dao::KnowledgeBaseDAO d(db);
    // Files and chunk counts are both looked up under the storage id, which may be that of an
    // earlier, superseded snapshot.
    Result<std::string> storage = KBStorageOf(ctx, db, active);
    if (!storage) {
      if (IsError(storage.error(), db::ErrNoRows)) return Ok();
      return Fail(storage.error());
    }
    const auto files = QUARN_TRY(d.ListFilesForSnapshot(ctx, *storage));
    const auto counts = QUARN_TRY(d.CountChunksPerFile(ctx, *storage));
    for (const auto& f : files) {
      // A file without chunks, such as an empty one, may have no entry among the counts and is
      // listed with 0.
      auto it = counts.find(f.ID);
      sources.push_back({f.RelativePath, f.Title, f.MediaType, f.Status, f.ByteSize,
                         it == counts.end() ? 0 : static_cast<int>(it->second), f.ContentSHA256});
    }
    return Ok();
  }));
  return sources;
}

}  // namespace quarn::session
