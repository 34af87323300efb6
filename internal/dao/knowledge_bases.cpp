/*
 * Stores knowledge bases, their index snapshots and the files, chunks, nodes, edges, evidence and
 * aliases of each build, and keeps the full-text index in step with the chunks. Small helpers
 * prepare, bind and run the SQL, and positional readers turn rows into records, so each SELECT has
 * to match its reader. One evidence row can stand for a node and an edge together; pairing and
 * splitting convert between that form and single records. A snapshot's rows may be stored under
 * another snapshot's id, so the functions that take a storage id expect it resolved first. Index
 * rows are removed before the chunks they are found through.
 */
#include "internal/dao/knowledge_bases.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "internal/dao/knowledge_chunk_text.hpp"
#include "internal/dao/knowledge_delta.hpp"
#include "internal/dao/knowledge_fts.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/util/json.hpp"

namespace quarn::dao {
namespace {

// Reads the 15 columns in the order FindBaseWith selects them. ListLegacyBases selects fewer
// columns and so has indexes of its own.
KnowledgeBaseRecord ReadKBBase(const db::Statement& st) {
  KnowledgeBaseRecord r;
  r.ID = st.Text(0);
  r.Name = st.Text(1);
  r.RootDir = st.Text(2);
  r.PreprocessProfile = st.Text(3);
  r.Provider = st.Text(4);
  r.Model = st.Text(5);
  r.Mode = st.Text(6);
  r.ThinkingLevel = st.Text(7);
  r.Schedule = st.Text(8);
  r.Enabled = st.Int(9);
  r.IgnoreGlobs = st.Text(10);
  r.ActiveSnapshotID = st.Text(11);
  r.ConfigRevision = st.Int(12);
  r.CreatedAt = st.Text(13);
  r.UpdatedAt = st.Text(14);
  return r;
}

// Shared by FindKnowledgeSnapshotWith and ListSnapshotsForBase, whose column lists have to stay
// alike. The storage id is not part of the record; KnowledgeSnapshotStorage reads it.
KnowledgeSnapshotRecord ReadKBSnapshot(const db::Statement& st) {
  KnowledgeSnapshotRecord r;
  r.ID = st.Text(0);
  r.KnowledgeBaseID = st.Text(1);
  r.RunID = st.Text(2);
  r.Status = st.Text(3);
  r.SchemaVersion = st.Int(4);
  r.FileCount = st.Int(5);
  r.ChunkCount = st.Int(6);
  r.NodeCount = st.Int(7);
  r.EdgeCount = st.Int(8);
  r.StartedAt = st.Text(9);
  r.FinishedAt = st.Text(10);
  r.ErrorSummary = st.Text(11);
  r.DiffSummary = st.Text(12);
  r.DiscoverySummary = st.Text(13);
  return r;
}

// Filled by position, so the selected columns have to follow the record's member order; the same
// holds for the node, edge and evidence readers below.
KnowledgeFileRecord ReadKBFile(const db::Statement& st) {
  return {st.Text(0), st.Text(1), st.Text(2), st.Text(3),
          st.Int(4),  st.Text(5), st.Text(6), st.Text(7)};
}

// Returns a Result, unlike the other readers, because getting the text out of its stored form can
// fail. Queries that do without the text select '' at index 4, which leaves the later indexes in
// place.
Result<KnowledgeChunkRecord> ReadKBChunk(const db::Statement& st) {
  KnowledgeChunkRecord r;
  r.ID = st.Text(0);
  r.SnapshotID = st.Text(1);
  r.FileID = st.Text(2);
  r.Ordinal = st.Int(3);
  r.Text = QUARN_TRY(KnowledgeChunkTextAt(st, 4));
  r.StartLine = st.Int(5);
  r.EndLine = st.Int(6);
  r.ContentSHA256 = st.Text(7);
  return r;
}

KnowledgeNodeRecord ReadKBNode(const db::Statement& st) {
  return {st.Text(0), st.Text(1), st.Text(2), st.Text(3),  st.Text(4),
          st.Text(5), st.Text(6), st.Text(7), st.Double(8)};
}

// The second column is the snapshot id. InsertEdges does not write one, so the queries supply it
// as a parameter or take it from a joined node.
KnowledgeEdgeRecord ReadKBEdge(const db::Statement& st) {
  return {st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Double(5)};
}

// As for edges, the snapshot id at index 1 comes from a parameter or from the joined chunk, not
// from what InsertEvidence writes.
KnowledgeEvidenceRecord ReadKBEvidence(const db::Statement& st) {
  return {st.Text(0), st.Text(1), st.Text(2), st.Text(3),
          st.Text(4), st.Int(5),  st.Int(6),  st.Double(7)};
}

// All rows of a prepared, bound statement through `read`.
template <class T, class Read>
Result<std::vector<T>> CollectKB(db::Statement st, Read read) {
  std::vector<T> out;
  while (QUARN_TRY(st.Step())) {
    // Chosen at compile time: a reader that returns Result<T>, such as ReadKBChunk, is unwrapped,
    // and its first error ends the collection without a partial list. A reader that returns a
    // plain value is pushed directly.
    if constexpr (std::is_same_v<std::invoke_result_t<Read, const db::Statement&>, Result<T>>) {
      out.push_back(QUARN_TRY(read(st)));
    } else {
      out.push_back(read(st));
    }
  }
  return out;
}

// Parameters are bound from 1 in list order, so {snapshot_id, ids} fills ?1 and ?2, and a numbered
// placeholder used twice still takes one entry. The rows are read to the end before the return,
// while temporaries in the parameter list are still alive.
template <class T, class Read>
Result<std::vector<T>> QueryKB(const Context& ctx, db::Executor& q, std::string_view sql,
                               std::initializer_list<db::Value> params, Read read) {
  db::Statement st = QUARN_TRY(q.Prepare(ctx, sql));
  int i = 1;
  for (const db::Value& v : params) QUARN_TRY(st.Bind(i++, v));
  return CollectKB<T>(std::move(st), read);
}

// Binds like QueryKB but reads the first row and ignores the rest, so a query that can match
// several needs its own LIMIT or ordering. No row gives db::ErrNoRows.
template <class T, class Read>
Result<T> QueryOneKB(const Context& ctx, db::Executor& q, std::string_view sql,
                     std::initializer_list<db::Value> params, Read read) {
  db::Statement st = QUARN_TRY(q.Prepare(ctx, sql));
  int i = 1;
  for (const db::Value& v : params) QUARN_TRY(st.Bind(i++, v));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return read(st);
}

// The affected count goes back to the caller; the revision-checked updates of a base use it to
// tell a match from a miss.
Result<std::int64_t> ExecKB(const Context& ctx, db::Executor& q, std::string_view sql,
                            std::initializer_list<db::Value> params) {
  db::Statement st = QUARN_TRY(q.Prepare(ctx, sql));
  int i = 1;
  for (const db::Value& v : params) QUARN_TRY(st.Bind(i++, v));
  const db::ExecResult r = QUARN_TRY(st.Exec());
  return r.rows_affected;
}

// One prepared statement, rebound and run for every row.
template <class T, class Bind>
Status InsertEachKB(const Context& ctx, db::Executor& q, std::string_view sql,
                    const std::vector<T>& rows, Bind bind) {
  // With no rows nothing is prepared, so an empty list costs no database call.
  if (rows.empty()) return Ok();
  db::Statement st = QUARN_TRY(q.Prepare(ctx, sql));
  for (const T& row : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before the bind of each round.
    QUARN_TRY(st.Reset());
    // The row is a reference into the vector, so the texts bound without a copy are still there
    // when Exec reads them.
    QUARN_TRY(bind(st, row));
    QUARN_TRY(st.Exec());
  }
  return Ok();
}

// Binds a row's fields 1..n in place: the insert statements run once per row of a build, and
// copying every text twice (into a value, then into SQLite) was a large part of a store.
inline Status BindRowField(db::Statement& st, int i, const std::string& v) {
  // The statement keeps a pointer to the string, which must live unchanged until the statement has
  // run. Passing a temporary here would leave it dangling.
  return st.BindTextNoCopy(i, v);
}
inline Status BindRowField(db::Statement& st, int i, std::int64_t v) { return st.BindInt(i, v); }
// Without this overload an int field would be ambiguous, as it converts equally well to
// std::int64_t and to double.
inline Status BindRowField(db::Statement& st, int i, int v) { return st.BindInt(i, v); }
inline Status BindRowField(db::Statement& st, int i, double v) { return st.BindDouble(i, v); }

template <class... Fields>
Status BindRowKB(db::Statement& st, const Fields&... fields) {
  // The fold runs from left to right and raises the index before each bind, so the first field
  // gets 1. After a failed bind the remaining fields are skipped and that first error is returned.
  int i = 0;
  Status result = Ok();
  ((result = result ? BindRowField(st, ++i, fields) : result), ...);
  return result;
}

// An id list as one JSON array text, bound as a single parameter and read by json_each.
std::string KBIDArray(const std::vector<std::string>& ids) {
  // The ids a and b give ["a","b"], and QuoteJSON takes care of characters that JSON needs
  // escaped. An empty list gives [], for which json_each yields no rows, so an IN over it matches
  // nothing. The SQL text stays the same for a list of one length or another.
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += QuoteJSON(ids[i]);
  }
  out += ']';
  return out;
}

// Whether the file's full-text table indexes text it does not keep (a knowledge-base file
// of the current layout) rather than keeping its own copy (the sessions database of the
// earliest layout, whose rows are deleted by value).
Result<bool> KBFTSIsContentless(db::Executor& q) {
  // COALESCE turns a missing table into an empty text, so the answer is then false rather than a
  // null.
  const std::string sql = QUARN_TRY(q.QueryText(
      "SELECT COALESCE((SELECT sql FROM sqlite_master WHERE name = 'knowledge_chunk_fts'), '')"));
  // This searches the stored CREATE statement literally: a table declared with spaces around the
  // equals sign would not be recognised, so the declaration has to keep this spelling.
  return sql.find("content=''") != std::string::npos;
}

// The full-text rows of the chunks a statement selects (fts_rowid, text), taken out of the
// index.
Status DeleteKBChunkFTS(const Context& ctx, db::Executor& q, std::string_view chunks_sql,
                        std::initializer_list<db::Value> params) {
  // The rows are read from the chunks, so this has to run before those chunks are deleted. They
  // are collected in full before the index is changed.
  std::vector<KnowledgeFTSRow> rows =
      QUARN_TRY(QueryKB<KnowledgeFTSRow>(
          ctx, q, chunks_sql, params, [](const db::Statement& st) -> Result<KnowledgeFTSRow> {
            // Column 0 is the index rowid and column 1 the chunk's text, which is taken out of its
            // stored form first.
            return KnowledgeFTSRow{st.Int(0), QUARN_TRY(KnowledgeChunkTextAt(st, 1))};
          }));
  return deleteKnowledgeChunkFTSRows(q, rows);
}

// Accepts exactly 16 lowercase hexadecimal digits. Uppercase is refused, as the pairing writes
// lowercase and could not give back the original spelling.
bool IsKBHexID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

namespace {

// The paired id of a 16-digit hexadecimal id into `out`; false for any other id.
bool PairedEvidenceIDInto(std::string_view id, char (&out)[16]) {
  // Past this check each character is a lowercase digit, so comparing with '9' is enough below to
  // tell numbers from letters.
  if (!IsKBHexID(id)) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = id[i];
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    // Flipping the bit of value 8 maps each digit to another and back: 0 becomes 8, a (10) becomes
    // 2 and f (15) becomes 7. So 0123456789abcdef pairs with 89abcdef01234567, pairing twice gives
    // the first id again, and no id is its own partner.
    out[i] = kDigits[v ^ 8];
  }
  return true;
}

}  // namespace

// The empty string stands for "no partner"; splitKnowledgeEvidenceRow takes it as the sign to
// leave a row whole.
std::string knowledgePairedEvidenceID(std::string_view id) {
  char out[16];
  return PairedEvidenceIDInto(id, out) ? std::string(out, sizeof out) : std::string();
}

// Folds an edge-only record into the node-only record that has the paired id, when both describe
// the same place and the edge ends at that node. The combined row keeps the node record's id, from
// which splitKnowledgeEvidenceRow can work out the edge record's id again. The rows that remain
// keep their input order.
std::vector<KnowledgeEvidenceRecord> pairKnowledgeEvidenceRows(
    std::vector<KnowledgeEvidenceRecord> records,
    const std::function<const std::string*(const std::string& edge_id)>& edge_end) {
  // The keys are views into the records' own ids, so until the lookups are done the vector must
  // not grow and no id may change. The merge loop changes EdgeID alone, and the records are moved
  // out afterwards.
  std::unordered_map<std::string_view, std::size_t> node_rows;
  node_rows.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KnowledgeEvidenceRecord& r = records[i];
    // Only node-only records with a pairable id are candidates. For a repeated id emplace keeps
    // the first.
    if (!r.NodeID.empty() && r.EdgeID.empty() && IsKBHexID(r.ID)) node_rows.emplace(r.ID, i);
  }
  std::vector<bool> merged(records.size(), false);
  // With an empty edge_end function the ends cannot be checked, so nothing is merged.
  if (!node_rows.empty() && edge_end) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const KnowledgeEvidenceRecord& e = records[i];
      if (!e.NodeID.empty() || e.EdgeID.empty()) continue;
      char partner[16];
      if (!PairedEvidenceIDInto(e.ID, partner)) continue;
      const auto found = node_rows.find(std::string_view(partner, sizeof partner));
      if (found == node_rows.end()) continue;
      KnowledgeEvidenceRecord& n = records[found->second];
      // A node row that has already taken an edge is not used again. The other fields have to be
      // equal because the combined row holds one value for each; a difference, even in confidence,
      // would be lost.
      if (!n.EdgeID.empty() || n.SnapshotID != e.SnapshotID || n.ChunkID != e.ChunkID ||
          n.StartLine != e.StartLine || n.EndLine != e.EndLine || n.Confidence != e.Confidence) {
        continue;
      }
      // The edge has to end at this very node. EvidenceForNodesAndEdges relies on it: it finds
      // combined rows for a wanted edge through the edge's to_node_id. An unknown edge gives null
      // and stays a row of its own.
      const std::string* end = edge_end(e.EdgeID);
      if (end == nullptr || *end != n.NodeID) continue;
      n.EdgeID = e.EdgeID;
      merged[i] = true;
    }
  }
  std::vector<KnowledgeEvidenceRecord> rows;
  rows.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!merged[i]) rows.push_back(std::move(records[i]));
  }
  return rows;
}

// Undoes the pairing. A row with id 0123456789abcdef naming node N and edge E becomes a node
// record with that id and an edge record with id 89abcdef01234567. A row that names one side, or
// whose id cannot be paired, is appended unchanged.
void splitKnowledgeEvidenceRow(KnowledgeEvidenceRecord row,
                               std::vector<KnowledgeEvidenceRecord>& out) {
  std::string partner;
  if (!row.NodeID.empty() && !row.EdgeID.empty()) partner = knowledgePairedEvidenceID(row.ID);
  if (partner.empty()) {
    out.push_back(std::move(row));
    return;
  }
  // The copy has to come before the clearing below: each half drops the other's id, and the edge
  // half still needs EdgeID.
  KnowledgeEvidenceRecord edge = row;
  edge.ID = std::move(partner);
  edge.NodeID.clear();
  row.EdgeID.clear();
  out.push_back(std::move(row));
  out.push_back(std::move(edge));
}

// The select list is the one ReadKBBase expects. Running on the given executor lets the read share
// a transaction with a later UpdateBase.
Result<KnowledgeBaseRecord> KnowledgeBaseDAO::FindBaseWith(const Context& ctx, db::Executor& q,
                                                           std::string_view id) const {
  return QueryOneKB<KnowledgeBaseRecord>(
      ctx, q,
      "SELECT id, name, root_dir, preprocess_profile, provider, model, mode, thinking_level, "
      "schedule, enabled, ignore_globs, active_snapshot_id, config_revision, created_at, "
      "updated_at FROM knowledge_bases WHERE id = ? LIMIT 1",
      {id}, ReadKBBase);
}

Status KnowledgeBaseDAO::InsertBase(const Context& ctx, db::Executor& q,
                                    const KnowledgeBaseRecord& r) const {
  QUARN_TRY(ExecKB(ctx, q,
                   "INSERT INTO knowledge_bases (id, name, root_dir, preprocess_profile, "
                   "provider, model, mode, thinking_level, schedule, enabled, ignore_globs, "
                   "active_snapshot_id, config_revision, created_at, updated_at) VALUES (?, ?, "
                   "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {r.ID, r.Name, r.RootDir, r.PreprocessProfile, r.Provider, r.Model, r.Mode,
                    r.ThinkingLevel, r.Schedule, r.Enabled, r.IgnoreGlobs, r.ActiveSnapshotID,
                    r.ConfigRevision, r.CreatedAt, r.UpdatedAt}));
  return Ok();
}

// An optimistic update: r.ConfigRevision is the new revision and expected_revision the one the
// caller read. With 4 expected and 5 to be written, a row that another writer has already moved to
// 5 no longer matches and the result is 0. A missing id gives 0 as well, so the caller has to
// check the count.
Result<std::int64_t> KnowledgeBaseDAO::UpdateBase(const Context& ctx, db::Executor& q,
                                                  const KnowledgeBaseRecord& r,
                                                  std::int64_t expected_revision) const {
  return ExecKB(ctx, q,
                "UPDATE knowledge_bases SET name = ?, root_dir = ?, preprocess_profile = ?, "
                "provider = ?, model = ?, mode = ?, thinking_level = ?, schedule = ?, enabled = "
                "?, ignore_globs = ?, active_snapshot_id = ?, updated_at = ?, config_revision = "
                "? WHERE id = ? AND config_revision = ?",
                {r.Name, r.RootDir, r.PreprocessProfile, r.Provider, r.Model, r.Mode,
                 r.ThinkingLevel, r.Schedule, r.Enabled, r.IgnoreGlobs, r.ActiveSnapshotID,
                 r.UpdatedAt, r.ConfigRevision, r.ID, expected_revision});
}

Result<std::int64_t> KnowledgeBaseDAO::DeleteBase(const Context& ctx, db::Executor& q,
                                                  std::string_view id) const {
  if (QUARN_TRY(KBFTSIsContentless(q))) {
    // A knowledge-base file holds the one base it is named after: its index goes whole.
    QUARN_TRY(clearKnowledgeChunkFTS(q));
  } else {
    // The index rows are found through the base's snapshots, so this has to run while those are
    // still stored, before the base is deleted.
    QUARN_TRY(ExecKB(ctx, q,
                     "DELETE FROM knowledge_chunk_fts WHERE snapshot_id IN (SELECT id FROM "
                     "knowledge_index_snapshots WHERE knowledge_base_id = ?)",
                     {id}));
  }
  // The count covers the base row itself, 0 for an unknown id; SQLite does not include rows
  // removed by a cascade.
  return ExecKB(ctx, q, "DELETE FROM knowledge_bases WHERE id = ?", {id});
}

// storage_id is not among the columns, so it takes the table's default until
// SetKnowledgeSnapshotStorage writes it.
Status KnowledgeBaseDAO::InsertSnapshot(const Context& ctx, db::Executor& q,
                                        const KnowledgeSnapshotRecord& r) const {
  QUARN_TRY(ExecKB(ctx, q,
                   "INSERT INTO knowledge_index_snapshots (id, knowledge_base_id, run_id, status, "
                   "schema_version, file_count, chunk_count, node_count, edge_count, started_at, "
                   "finished_at, error_summary, diff_summary, discovery_summary) VALUES (?, ?, "
                   "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {r.ID, r.KnowledgeBaseID, r.RunID, r.Status, r.SchemaVersion, r.FileCount,
                    r.ChunkCount, r.NodeCount, r.EdgeCount, r.StartedAt, r.FinishedAt,
                    r.ErrorSummary, r.DiffSummary, r.DiscoverySummary}));
  return Ok();
}

// The revision is tested but not raised, so an activation does not make a revision that a caller
// read earlier stale. A result of 0 means that the base is missing or its configuration has
// changed since. Whether the snapshot exists is not checked here.
Result<std::int64_t> KnowledgeBaseDAO::ActivateSnapshot(const Context& ctx, db::Executor& q,
                                                        std::string_view base_id,
                                                        std::string_view snapshot_id,
                                                        std::string_view updated_at,
                                                        std::int64_t expected_revision) const {
  return ExecKB(ctx, q,
                "UPDATE knowledge_bases SET active_snapshot_id = ?, updated_at = ? WHERE id = ? "
                "AND config_revision = ?",
                {snapshot_id, updated_at, base_id, expected_revision});
}

// The empty id is the mark for no active snapshot. The revision test works as in ActivateSnapshot,
// and 0 again means that nothing was cleared.
Result<std::int64_t> KnowledgeBaseDAO::ClearActiveSnapshot(const Context& ctx, db::Executor& q,
                                                           std::string_view base_id,
                                                           std::string_view updated_at,
                                                           std::int64_t expected_revision) const {
  return ExecKB(ctx, q,
                "UPDATE knowledge_bases SET active_snapshot_id = '', updated_at = ? WHERE id = ? "
                "AND config_revision = ?",
                {updated_at, base_id, expected_revision});
}

Status KnowledgeBaseDAO::PruneSnapshotsExcept(const Context& ctx, db::Executor& q,
                                              std::string_view base_id,
                                              std::string_view kept_id) const {
  // An empty kept id spares nothing: no snapshot has the empty id.
  // The kept snapshot's rows may carry the storage id of an earlier one (a build stored as a
  // change of it): that snapshot's row stays as well, whatever its status.
  if (kept_id.empty()) {
    // This empties the whole full-text table without looking at base_id.
    QUARN_TRY(clearKnowledgeChunkFTS(q));
  } else {
    // Index rows go first, since their rowid and text are read from chunks of the snapshots about
    // to be removed. If snapshot B is kept and its storage_id is A, the chunks of A and B are
    // spared and those of C lose their index rows. A kept id that is not stored spares nothing.
    QUARN_TRY(DeleteKBChunkFTS(
        ctx, q,
        "SELECT fts_rowid, text FROM knowledge_chunks WHERE snapshot_id IN (SELECT id FROM "
        "knowledge_index_snapshots WHERE knowledge_base_id = ?1 AND id <> ?2 AND id NOT IN "
        "(SELECT storage_id FROM knowledge_index_snapshots WHERE id = ?2))",
        {base_id, kept_id}));
  }
  // The condition has to stay the same as in the index query above, or chunks and index would
  // drift apart. The test for an empty ?2 covers the branch that cleared the index whole.
  QUARN_TRY(ExecKB(ctx, q,
                   "DELETE FROM knowledge_index_snapshots WHERE knowledge_base_id = ?1 AND (?2 = "
                   "'' OR (id <> ?2 AND id NOT IN (SELECT storage_id FROM "
                   "knowledge_index_snapshots WHERE id = ?2)))",
                   {base_id, kept_id}));
  return Ok();
}

Result<KnowledgeSnapshotRecord> KnowledgeBaseDAO::FindSnapshot(const Context& ctx,
                                                               std::string_view id) const {
  // The executor parameter is a non-const reference and db_ is const in this method, so a local
  // copy of the handle is passed. The other const methods that read through db_ do the same.
  db::Database handle = db_;
  return FindKnowledgeSnapshotWith(ctx, handle, id);
}

// A free function on an executor, so a snapshot can also be read inside a transaction;
// FindSnapshot is the same query on the held handle.
Result<KnowledgeSnapshotRecord> FindKnowledgeSnapshotWith(const Context& ctx, db::Executor& q,
                                                          std::string_view id) {
  return QueryOneKB<KnowledgeSnapshotRecord>(
      ctx, q,
      "SELECT id, knowledge_base_id, run_id, status, schema_version, file_count, chunk_count, "
      "node_count, edge_count, started_at, finished_at, error_summary, diff_summary, "
      "discovery_summary FROM knowledge_index_snapshots WHERE id = ? LIMIT 1",
      {id}, ReadKBSnapshot);
}

Result<std::vector<KnowledgeSnapshotRecord>> KnowledgeBaseDAO::ListSnapshotsForBase(
    const Context& ctx, std::string_view base_id) const {
  db::Database handle = db_;
  return QueryKB<KnowledgeSnapshotRecord>(
      ctx, handle,
      "SELECT id, knowledge_base_id, run_id, status, schema_version, file_count, chunk_count, "
      "node_count, edge_count, started_at, finished_at, error_summary, diff_summary, "
      "discovery_summary FROM knowledge_index_snapshots WHERE knowledge_base_id = ? ORDER BY "
      "started_at, id",
      {base_id}, ReadKBSnapshot);
}

Result<bool> KnowledgeBaseDAO::HasStorage(const Context& ctx) const {
  db::Database handle = db_;
  // Asking sqlite_master works on a database without the table, where a query on knowledge_bases
  // itself would already fail to prepare.
  db::Statement st = QUARN_TRY(handle.Prepare(
      ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_bases'"));
  if (!QUARN_TRY(st.Step())) return false;
  return st.Int(0) != 0;
}

Result<std::vector<KnowledgeBaseRecord>> KnowledgeBaseDAO::ListLegacyBases(
    const Context& ctx) const {
  db::Database handle = db_;
  // Neither ignore_globs nor config_revision is selected, so this also runs on a table that lacks
  // them. From active_snapshot_id on, the indexes are therefore lower than in ReadKBBase: it is 10
  // here and 11 there.
  db::Statement st = QUARN_TRY(handle.Prepare(
      ctx,
      "SELECT id, name, root_dir, preprocess_profile, provider, model, mode, thinking_level, "
      "schedule, enabled, active_snapshot_id, created_at, updated_at FROM knowledge_bases "
      "ORDER BY updated_at DESC, name COLLATE NOCASE ASC"));
  std::vector<KnowledgeBaseRecord> out;
  while (true) {
    Result<bool> more = st.Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    KnowledgeBaseRecord r;
    r.ID = st.Text(0);
    r.Name = st.Text(1);
    r.RootDir = st.Text(2);
    r.PreprocessProfile = st.Text(3);
    r.Provider = st.Text(4);
    r.Model = st.Text(5);
    r.Mode = st.Text(6);
    r.ThinkingLevel = st.Text(7);
    r.Schedule = st.Text(8);
    r.Enabled = st.Int(9);
    r.ActiveSnapshotID = st.Text(10);
    r.CreatedAt = st.Text(11);
    r.UpdatedAt = st.Text(12);
    // No revision was read, so each record starts at 1. IgnoreGlobs keeps the default of the
    // record type.
    r.ConfigRevision = 1;
    out.push_back(std::move(r));
  }
  return out;
}

Status KnowledgeBaseDAO::InsertFiles(const Context& ctx, db::Executor& q,
                                     const std::vector<KnowledgeFileRecord>& rows) const {
  // The fields are bound by position, so the list in the lambda has to follow the column list of
  // the statement; the other inserts built on InsertEachKB follow the same rule.
  return InsertEachKB(ctx, q,
                      "INSERT INTO knowledge_files (id, snapshot_id, relative_path, "
                      "content_sha256, byte_size, media_type, title, status) VALUES (?, ?, ?, "
                      "?, ?, ?, ?, ?)",
                      rows, [](db::Statement& st, const KnowledgeFileRecord& r) {
                        return BindRowKB(st, r.ID, r.SnapshotID, r.RelativePath, r.ContentSHA256,
                                           r.ByteSize, r.MediaType, r.Title, r.Status);
                      });
}

Status KnowledgeBaseDAO::InsertChunks(const Context& ctx, db::Executor& q,
                                      const std::vector<KnowledgeChunkRecord>& rows) const {
  if (rows.empty()) return Ok();
  // Each chunk's full-text row gets a number of the chunk's own, after every one in use.
  std::int64_t next =
      QUARN_TRY(q.QueryInt("SELECT COALESCE(MAX(fts_rowid), 0) FROM knowledge_chunks")) + 1;
  // Each chunk needs a row in two tables, so two statements stay prepared side by side instead of
  // one through InsertEachKB.
  db::Statement chunk = QUARN_TRY(
      q.Prepare(ctx,
                "INSERT INTO knowledge_chunks (id, snapshot_id, file_id, ordinal, text, "
                "start_line, end_line, content_sha256, fts_rowid) VALUES (?, ?, ?, ?, ?, ?, ?, "
                "?, ?)"));
  db::Statement fts =
      QUARN_TRY(q.Prepare(ctx, "INSERT INTO knowledge_chunk_fts (rowid, text) VALUES (?, ?)"));
  for (const KnowledgeChunkRecord& r : rows) {
    // The number ties the chunk to its index row: it goes into fts_rowid and is the rowid of the
    // full-text row. With 40 as the highest in use, three chunks get 41, 42 and 43; an empty table
    // starts at 1. The maximum is read once, so no other chunk insert may come between that read
    // and the last row.
    const std::int64_t rowid = next++;
    QUARN_TRY(chunk.Reset());
    QUARN_TRY(BindRowKB(chunk, r.ID, r.SnapshotID, r.FileID, r.Ordinal, r.Text, r.StartLine,
                        r.EndLine, r.ContentSHA256, rowid));
    const std::optional<std::string> packed = PackKnowledgeChunkText(r.Text);
    // Parameter 5 is the text, already bound as plain text by BindRowKB; a packed form replaces it
    // as a blob. The blob type is what tells a reader to unpack, as in ForEachKnowledgeChunkText.
    // The packed value is not copied, so it has to live until Exec.
    if (packed) QUARN_TRY(chunk.BindBlobNoCopy(5, *packed));
    QUARN_TRY(chunk.Exec());
    // Bound without a copy: the index text lives until the row is in.
    const std::string indexed =
        KnowledgeFTSTextChanges(r.Text) ? KnowledgeFTSIndexText(r.Text) : std::string();
    QUARN_TRY(fts.Reset());
    // An empty index text means that the chunk's own text is indexed as it is. Both arms are const
    // string lvalues, so the choice yields a reference and not a temporary, which would be gone
    // before Exec reads the bound pointer.
    QUARN_TRY(BindRowKB(fts, rowid, indexed.empty() ? r.Text : indexed));
    QUARN_TRY(fts.Exec());
  }
  return Ok();
}

Status KnowledgeBaseDAO::InsertNodes(const Context& ctx, db::Executor& q,
                                     const std::vector<KnowledgeNodeRecord>& rows) const {
  // What equals its default (the label, '{}', 'fact') is stored as NULL and read back as it.
  return InsertEachKB(ctx, q,
                      "INSERT INTO knowledge_nodes (id, snapshot_id, kind, label, "
                      "normalized_label, stored_summary, stored_attributes, stored_status, "
                      "confidence) VALUES (?1, ?2, ?3, ?4, ?5, NULLIF(?6, ?4), NULLIF(?7, '{}'), "
                      "NULLIF(?8, 'fact'), ?9)",
                      rows, [](db::Statement& st, const KnowledgeNodeRecord& r) {
                        // Nine fields fill ?1 to ?9 in this order. The label is ?4 and is used
                        // twice: as its own column and to test the summary against. A summary
                        // equal to the label is therefore stored as NULL. Reads select summary,
                        // attributes and status, not the stored_ columns.
                        return BindRowKB(st, r.ID, r.SnapshotID, r.Kind, r.Label, r.NormalizedLabel,
                                           r.Summary, r.Attributes, r.Status, r.Confidence);
                      });
}

Status KnowledgeBaseDAO::InsertEdges(const Context& ctx, db::Executor& q,
                                     const std::vector<KnowledgeEdgeRecord>& rows) const {
  // The record's snapshot id is not written. ListKnowledgeEdgeRows gets it from the from-node, so
  // an edge is listed once that node is stored.
  return InsertEachKB(ctx, q,
                      "INSERT INTO knowledge_edges (id, from_node_id, to_node_id, relation_type, "
                      "confidence) VALUES (?, ?, ?, ?, ?)",
                      rows, [](db::Statement& st, const KnowledgeEdgeRecord& r) {
                        return BindRowKB(st, r.ID, r.FromNodeID, r.ToNodeID, r.RelationType,
                                         r.Confidence);
                      });
}

Status KnowledgeBaseDAO::InsertEvidence(const Context& ctx, db::Executor& q,
                                        const std::vector<KnowledgeEvidenceRecord>& rows) const {
  // Takes combined rows as well as single ones; node_id or edge_id is the empty string where a row
  // does not name that side, and the queries here test for that. The snapshot id is not stored, as
  // it follows from the chunk.
  return InsertEachKB(ctx, q,
                      "INSERT INTO knowledge_evidence (id, node_id, edge_id, chunk_id, "
                      "start_line, end_line, confidence) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      rows, [](db::Statement& st, const KnowledgeEvidenceRecord& r) {
                        return BindRowKB(st, r.ID, r.NodeID, r.EdgeID, r.ChunkID, r.StartLine,
                                         r.EndLine, r.Confidence);
                      });
}

Status KnowledgeBaseDAO::InsertAliases(const Context& ctx, db::Executor& q,
                                       const std::vector<KnowledgeEntityAliasRecord>& rows) const {
  return InsertEachKB(ctx, q,
                      "INSERT INTO knowledge_entity_aliases (id, snapshot_id, normalized_alias, "
                      "node_id) VALUES (?, ?, ?, ?)",
                      rows, [](db::Statement& st, const KnowledgeEntityAliasRecord& r) {
                        return BindRowKB(st, r.ID, r.SnapshotID, r.NormalizedAlias, r.NodeID);
                      });
}

Result<std::vector<KnowledgeFileRecord>> KnowledgeBaseDAO::ListFilesForSnapshot(
    const Context& ctx, std::string_view snapshot_id) const {
  db::Database handle = db_;
  // The last argument becomes the ORDER BY text; the id at its end makes the order complete when
  // two rows share a path.
  return ListKnowledgeFileRows(ctx, handle, snapshot_id, "relative_path, id");
}

Result<std::vector<KnowledgeChunkRecord>> KnowledgeBaseDAO::ListChunksForSnapshot(
    const Context& ctx, std::string_view snapshot_id) const {
  db::Database handle = db_;
  // Loads the text of each chunk of the snapshot. ListKnowledgeChunkKeys returns the same rows
  // without the texts, for comparisons that do not need them.
  return QueryKB<KnowledgeChunkRecord>(
      ctx, handle,
      "SELECT id, snapshot_id, file_id, ordinal, text, start_line, end_line, content_sha256 "
      "FROM knowledge_chunks WHERE snapshot_id = ? ORDER BY file_id, ordinal",
      {snapshot_id}, ReadKBChunk);
}

Result<std::map<std::string, std::int64_t>> KnowledgeBaseDAO::CountChunksPerFile(
    const Context& ctx, std::string_view snapshot_id) const {
  db::Database handle = db_;
  db::Statement st = QUARN_TRY(handle.Prepare(
      ctx,
      "SELECT file_id, COUNT(*) AS total FROM knowledge_chunks WHERE snapshot_id = ? GROUP BY "
      "file_id"));
  QUARN_TRY(st.Bind(1, snapshot_id));
  // A file without chunks produces no group, so it is absent from the map rather than present with
  // 0.
  std::map<std::string, std::int64_t> out;
  while (QUARN_TRY(st.Step())) out[st.Text(0)] = st.Int(1);
  return out;
}

Result<std::vector<KnowledgeNodeRecord>> KnowledgeBaseDAO::ListNodesForSnapshot(
    const Context& ctx, std::string_view snapshot_id) const {
  db::Database handle = db_;
  return ListKnowledgeNodeRows(ctx, handle, snapshot_id, "kind, normalized_label, id");
}

Result<std::vector<KnowledgeEdgeRecord>> KnowledgeBaseDAO::ListEdgesForSnapshot(
    const Context& ctx, std::string_view snapshot_id) const {
  db::Database handle = db_;
  return ListKnowledgeEdgeRows(ctx, handle, snapshot_id, "relation_type, id");
}

Result<std::vector<KnowledgeEvidenceRecord>> KnowledgeBaseDAO::ListEvidenceForSnapshot(
    const Context& ctx, std::string_view snapshot_id) const {
  db::Database handle = db_;
  std::vector<KnowledgeEvidenceRecord> records;
  // Callers get one record per cited node or edge, whether or not the two were stored as one row.
  for (KnowledgeEvidenceRecord& row :
       QUARN_TRY(ListKnowledgeEvidenceRows(ctx, handle, snapshot_id))) {
    splitKnowledgeEvidenceRow(std::move(row), records);
  }
  // Sorting comes after the split because the halves lie apart: an id that starts with 0 has a
  // partner that starts with 8.
  std::sort(records.begin(), records.end(),
            [](const KnowledgeEvidenceRecord& a, const KnowledgeEvidenceRecord& b) {
              return a.ID < b.ID;
            });
  return records;
}

Result<std::vector<KnowledgeNodeRecord>> KnowledgeBaseDAO::NodesForChunks(
    const Context& ctx, db::Executor& q, std::string_view snapshot_id,
    const std::vector<std::string>& chunk_ids) const {
  if (chunk_ids.empty()) return std::vector<KnowledgeNodeRecord>{};
  // A node cited by several of the chunks comes back once, as IN tests membership and does not
  // join. Evidence that names an edge alone has an empty node_id and adds no node.
  return QueryKB<KnowledgeNodeRecord>(
      ctx, q,
      "SELECT id, snapshot_id, kind, label, normalized_label, summary, attributes, status, "
      "confidence FROM knowledge_nodes WHERE snapshot_id = ?1 AND id IN (SELECT node_id FROM "
      "knowledge_evidence WHERE chunk_id IN (SELECT value FROM json_each(?2))) ORDER BY kind, "
      "label COLLATE NOCASE",
      {snapshot_id, KBIDArray(chunk_ids)}, ReadKBNode);
}

Result<std::vector<KnowledgeEdgeRecord>> KnowledgeBaseDAO::EdgesForNodes(
    const Context& ctx, db::Executor& q, std::string_view snapshot_id,
    const std::vector<std::string>& node_ids) const {
  if (node_ids.empty()) return std::vector<KnowledgeEdgeRecord>{};
  // The snapshot id does not filter here; it fills the snapshot column of each result. The caller
  // therefore has to pass nodes of that snapshot.
  return QueryKB<KnowledgeEdgeRecord>(
      ctx, q,
      // One side per index; the union drops an edge met from both of its ends. An edge is of
      // its nodes' snapshot.
      "SELECT * FROM (SELECT id, ?1, from_node_id, to_node_id, relation_type, confidence FROM "
      "knowledge_edges WHERE from_node_id IN (SELECT value FROM json_each(?2)) UNION SELECT id, "
      "?1, from_node_id, to_node_id, relation_type, confidence FROM knowledge_edges WHERE "
      "to_node_id IN (SELECT value FROM json_each(?2))) ORDER BY relation_type, id",
      {snapshot_id, KBIDArray(node_ids)}, ReadKBEdge);
}

Result<std::vector<KnowledgeNodeRecord>> KnowledgeBaseDAO::NodesByIDs(
    const Context& ctx, db::Executor& q, std::string_view snapshot_id,
    const std::vector<std::string>& node_ids) const {
  if (node_ids.empty()) return std::vector<KnowledgeNodeRecord>{};
  // Results come by kind and label, not in the order of the ids asked for, and an id that is
  // unknown or from another snapshot is left out without an error.
  return QueryKB<KnowledgeNodeRecord>(
      ctx, q,
      "SELECT id, snapshot_id, kind, label, normalized_label, summary, attributes, status, "
      "confidence FROM knowledge_nodes WHERE snapshot_id = ?1 AND id IN (SELECT value FROM "
      "json_each(?2)) ORDER BY kind, label COLLATE NOCASE",
      {snapshot_id, KBIDArray(node_ids)}, ReadKBNode);
}

Result<std::vector<KnowledgeEvidenceRecord>> KnowledgeBaseDAO::EvidenceForNodesAndEdges(
    const Context& ctx, db::Executor& q, std::string_view snapshot_id,
    const std::vector<std::string>& node_ids, const std::vector<std::string>& edge_ids) const {
  if (node_ids.empty() && edge_ids.empty()) return std::vector<KnowledgeEvidenceRecord>{};
  // An empty array matches nothing, so one statement serves both one-sided forms. Rows that
  // name a node are found by node; those that name only an edge by edge; a row that names
  // both is found by the edge's end, which is its node. The union drops a row found twice.
  // Evidence is of its node's or edge's snapshot.
  const std::vector<KnowledgeEvidenceRecord> rows = QUARN_TRY(QueryKB<KnowledgeEvidenceRecord>(
      ctx, q,
      "SELECT * FROM (SELECT id, ?1, node_id, edge_id, chunk_id, start_line, end_line, "
      "confidence FROM knowledge_evidence WHERE node_id <> '' AND node_id IN (SELECT value FROM "
      "json_each(?2)) UNION SELECT id, ?1, node_id, edge_id, chunk_id, start_line, end_line, "
      "confidence FROM knowledge_evidence WHERE edge_id <> '' AND node_id = '' AND edge_id IN "
      "(SELECT value FROM json_each(?3)) UNION SELECT id, ?1, node_id, edge_id, chunk_id, "
      "start_line, end_line, confidence FROM knowledge_evidence WHERE node_id <> '' AND node_id "
      "IN (SELECT to_node_id FROM knowledge_edges WHERE id IN (SELECT value FROM "
      "json_each(?3))) AND edge_id IN (SELECT value FROM json_each(?3)))",
      {snapshot_id, KBIDArray(node_ids), KBIDArray(edge_ids)}, ReadKBEvidence));
  // The sets hold views into the argument vectors, which outlive them, so no id is copied.
  const std::unordered_set<std::string_view> nodes(node_ids.begin(), node_ids.end());
  const std::unordered_set<std::string_view> edges(edge_ids.begin(), edge_ids.end());
  std::vector<KnowledgeEvidenceRecord> records;
  for (const KnowledgeEvidenceRecord& row : rows) {
    std::vector<KnowledgeEvidenceRecord> split;
    // The split works on a copy, as the rows are const.
    splitKnowledgeEvidenceRow(row, split);
    for (KnowledgeEvidenceRecord& r : split) {
      // A combined row can be found through one side while the other was not asked for. If N1 is
      // wanted and the row names N1 and E1, the node half is kept and the edge half dropped unless
      // E1 is in the edge list. A row that did not split was matched by the SQL itself and is kept
      // as it is.
      if (split.size() == 1 || (!r.NodeID.empty() && nodes.contains(r.NodeID)) ||
          (!r.EdgeID.empty() && edges.contains(r.EdgeID))) {
        records.push_back(std::move(r));
      }
    }
  }
  // Groups the evidence by chunk; the id fixes the order within one, since the two halves of a
  // split row share the chunk.
  std::sort(records.begin(), records.end(),
            [](const KnowledgeEvidenceRecord& a, const KnowledgeEvidenceRecord& b) {
              return std::tie(a.ChunkID, a.ID) < std::tie(b.ChunkID, b.ID);
            });
  return records;
}

Result<std::vector<std::string>> KnowledgeBaseDAO::AliasNodeIDs(
    const Context& ctx, db::Executor& q, std::string_view snapshot_id,
    const std::vector<std::string>& terms) const {
  if (terms.empty()) return std::vector<std::string>{};
  // One row per matching alias: a node named by two of them comes back twice.
  return QueryKB<std::string>(
      ctx, q,
      "SELECT node_id FROM knowledge_entity_aliases WHERE snapshot_id = ?1 AND "
      "normalized_alias IN (SELECT value FROM json_each(?2))",
      {snapshot_id, KBIDArray(terms)}, [](const db::Statement& st) { return st.Text(0); });
}

// --- Applying a build as a change ---------------------------------------------------------

Result<std::string> KnowledgeSnapshotStorage(const Context& ctx, db::Executor& q,
                                             std::string_view id) {
  // Gives the id under which a snapshot's rows are stored: its own when storage_id is empty, else
  // that of the earlier snapshot. A snapshot B with storage_id A gives A. This is one step and
  // follows no chain, so the stored value has to be the final id. An unknown snapshot gives
  // db::ErrNoRows.
  return QueryOneKB<std::string>(ctx, q,
                                 "SELECT CASE storage_id WHEN '' THEN id ELSE storage_id END FROM "
                                 "knowledge_index_snapshots WHERE id = ? LIMIT 1",
                                 {id}, [](const db::Statement& st) { return st.Text(0); });
}

Status UpdateKnowledgeSnapshot(const Context& ctx, db::Executor& q,
                               const KnowledgeSnapshotRecord& r) {
  // The base and the storage id of the snapshot are left alone. The count is dropped, so an
  // unknown id is no error.
  QUARN_TRY(ExecKB(ctx, q,
                   "UPDATE knowledge_index_snapshots SET run_id = ?, status = ?, schema_version = "
                   "?, file_count = ?, chunk_count = ?, node_count = ?, edge_count = ?, started_at "
                   "= ?, finished_at = ?, error_summary = ?, diff_summary = ?, discovery_summary = "
                   "? WHERE id = ?",
                   {r.RunID, r.Status, r.SchemaVersion, r.FileCount, r.ChunkCount, r.NodeCount,
                    r.EdgeCount, r.StartedAt, r.FinishedAt, r.ErrorSummary, r.DiffSummary,
                    r.DiscoverySummary, r.ID}));
  return Ok();
}

Result<std::string> KnowledgeSnapshotStatus(const Context& ctx, db::Executor& q,
                                            std::string_view id) {
  return QueryOneKB<std::string>(
      ctx, q, "SELECT status FROM knowledge_index_snapshots WHERE id = ? LIMIT 1", {id},
      [](const db::Statement& st) { return st.Text(0); });
}

Status SetKnowledgeSnapshotStorage(const Context& ctx, db::Executor& q, std::string_view id,
                                   std::string_view storage) {
  // KnowledgeSnapshotStorage does not follow chains, so the value written has to be resolved
  // already: the id that the rows themselves carry.
  QUARN_TRY(ExecKB(ctx, q, "UPDATE knowledge_index_snapshots SET storage_id = ? WHERE id = ?",
                   {storage, id}));
  return Ok();
}

Status SupersedeKnowledgeSnapshot(const Context& ctx, db::Executor& q, std::string_view id) {
  // Changes the status and leaves the rows in place, as a later snapshot may name this one as its
  // storage.
  QUARN_TRY(ExecKB(
      ctx, q, "UPDATE knowledge_index_snapshots SET status = 'superseded' WHERE id = ?", {id}));
  return Ok();
}

Result<std::vector<KnowledgeChunkRecord>> ListKnowledgeChunkKeys(const Context& ctx,
                                                                 db::Executor& q,
                                                                 std::string_view storage) {
  // The empty text at index 4 spares reading and unpacking the chunk texts. The records therefore
  // have no Text and must not be passed to InsertChunks, which would store them empty.
  return QueryKB<KnowledgeChunkRecord>(
      ctx, q,
      "SELECT id, snapshot_id, file_id, ordinal, '', start_line, end_line, content_sha256 FROM "
      "knowledge_chunks WHERE snapshot_id = ? ORDER BY file_id, ordinal",
      {storage}, ReadKBChunk);
}

Result<std::vector<KnowledgeFileRecord>> ListKnowledgeFileRows(const Context& ctx, db::Executor& q,
                                                               std::string_view storage,
                                                               std::string_view order) {
  std::string sql =
      "SELECT id, snapshot_id, relative_path, content_sha256, byte_size, media_type, title, "
      "status FROM knowledge_files WHERE snapshot_id = ?";
  // The order is pasted into the SQL and cannot be a bound parameter, so it has to be fixed text
  // from the code. When it is empty the rows come in whatever order SQLite finds them.
  if (!order.empty()) sql.append(" ORDER BY ").append(order);
  return QueryKB<KnowledgeFileRecord>(ctx, q, sql, {storage}, ReadKBFile);
}

Result<std::vector<KnowledgeNodeRecord>> ListKnowledgeNodeRows(const Context& ctx, db::Executor& q,
                                                               std::string_view storage,
                                                               std::string_view order) {
  std::string sql =
      "SELECT id, snapshot_id, kind, label, normalized_label, summary, attributes, status, "
      "confidence FROM knowledge_nodes WHERE snapshot_id = ?";
  if (!order.empty()) sql.append(" ORDER BY ").append(order);
  return QueryKB<KnowledgeNodeRecord>(ctx, q, sql, {storage}, ReadKBNode);
}

Result<std::vector<KnowledgeEdgeRecord>> ListKnowledgeEdgeRows(const Context& ctx, db::Executor& q,
                                                               std::string_view storage,
                                                               std::string_view order) {
  // An edge is of its nodes' snapshot; this reads edges stored with a snapshot id too.
  std::string sql =
      "SELECT * FROM (SELECT e.id AS id, n.snapshot_id AS snapshot_id, e.from_node_id AS "
      "from_node_id, e.to_node_id AS to_node_id, e.relation_type AS relation_type, e.confidence "
      "AS confidence FROM knowledge_nodes n JOIN knowledge_edges e ON e.from_node_id = n.id "
      "WHERE n.snapshot_id = ?)";
  // The join is wrapped in a subselect so that the order can use plain names: "relation_type, id"
  // would be ambiguous inside, where both tables have an id. Joining on the from-node gives each
  // edge once.
  if (!order.empty()) sql.append(" ORDER BY ").append(order);
  return QueryKB<KnowledgeEdgeRecord>(ctx, q, sql, {storage}, ReadKBEdge);
}

Result<std::vector<KnowledgeEvidenceRecord>> ListKnowledgeEvidenceRows(const Context& ctx,
                                                                       db::Executor& q,
                                                                       std::string_view storage,
                                                                       std::string_view order) {
  // Evidence is of its chunk's snapshot; this reads evidence stored with a snapshot id too.
  std::string sql =
      "SELECT * FROM (SELECT v.id AS id, c.snapshot_id AS snapshot_id, v.node_id AS node_id, "
      "v.edge_id AS edge_id, v.chunk_id AS chunk_id, v.start_line AS start_line, v.end_line AS "
      "end_line, v.confidence AS confidence FROM knowledge_chunks c JOIN knowledge_evidence v ON "
      "v.chunk_id = c.id WHERE c.snapshot_id = ?)";
  // Plain names work here too because of the outer select. Combined rows come back as stored;
  // ListEvidenceForSnapshot is what splits them.
  if (!order.empty()) sql.append(" ORDER BY ").append(order);
  return QueryKB<KnowledgeEvidenceRecord>(ctx, q, sql, {storage}, ReadKBEvidence);
}

Result<std::vector<KnowledgeEntityAliasRecord>> ListKnowledgeAliasRows(const Context& ctx,
                                                                       db::Executor& q,
                                                                       std::string_view storage) {
  return QueryKB<KnowledgeEntityAliasRecord>(
      ctx, q,
      "SELECT id, snapshot_id, normalized_alias, node_id FROM knowledge_entity_aliases WHERE "
      "snapshot_id = ?",
      {storage}, [](const db::Statement& st) {
        return KnowledgeEntityAliasRecord{st.Text(0), st.Text(1), st.Text(2), st.Text(3)};
      });
}

// Deletes by id in the one table named, each case with its own fixed statement. An empty list
// returns 0 before any SQL. The count covers rows of that table; SQLite leaves out those that a
// foreign key action removes.
Result<std::int64_t> DeleteKnowledgeRowsCounted(const Context& ctx, db::Executor& q,
                                                KnowledgeTable table,
                                                const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  const std::string list = KBIDArray(ids);
  std::string_view sql;
  switch (table) {
    case KnowledgeTable::kFiles:
      sql = "DELETE FROM knowledge_files WHERE id IN (SELECT value FROM json_each(?))";
      break;
    case KnowledgeTable::kChunks:
      // Chunks alone have full-text rows, and these are found by reading the chunks, so the index
      // is cleaned before the delete below the switch runs.
      QUARN_TRY(DeleteKBChunkFTS(ctx, q,
                                 "SELECT fts_rowid, text FROM knowledge_chunks WHERE id IN "
                                 "(SELECT value FROM json_each(?))",
                                 {list}));
      sql = "DELETE FROM knowledge_chunks WHERE id IN (SELECT value FROM json_each(?))";
      break;
    case KnowledgeTable::kNodes:
      sql = "DELETE FROM knowledge_nodes WHERE id IN (SELECT value FROM json_each(?))";
      break;
    case KnowledgeTable::kEdges:
      sql = "DELETE FROM knowledge_edges WHERE id IN (SELECT value FROM json_each(?))";
      break;
    case KnowledgeTable::kEvidence:
      sql = "DELETE FROM knowledge_evidence WHERE id IN (SELECT value FROM json_each(?))";
      break;
    case KnowledgeTable::kAliases:
      sql = "DELETE FROM knowledge_entity_aliases WHERE id IN (SELECT value FROM json_each(?))";
      break;
  }
  return ExecKB(ctx, q, sql, {list});
}

// Removes one portion of a storage's rows and is meant to be called again until it returns 0,
// given a positive limit. Files go first with what hangs on them, then nodes, then leftover
// aliases; one call handles one of these groups. The result counts the files, nodes or aliases
// deleted and not the rows that went with them.
Result<std::int64_t> DeleteSomeKnowledgeStorageRows(const Context& ctx, db::Executor& q,
                                                    std::string_view storage,
                                                    std::int64_t limit) {
  // Binds the storage as ?1 and the portion size as ?2. With a limit of 120 that is 10 files or 40
  // nodes; with a limit of 5 the division gives 0 and the maximum raises it to 1, so each call
  // still makes progress.
  auto ids = [&](std::string_view sql, std::int64_t n) -> Result<std::vector<std::string>> {
    return QueryKB<std::string>(ctx, q, sql, {storage, n},
                                [](const db::Statement& st) { return st.Text(0); });
  };
  // Children before their parents, each through the index of its parent's column: the
  // delete needs no cascade, and runs with references unchecked. A file takes about a dozen
  // rows with it, a node two or three.
  const std::vector<std::string> files = QUARN_TRY(ids(
      "SELECT id FROM knowledge_files WHERE snapshot_id = ?1 LIMIT ?2", std::max<std::int64_t>(1, limit / 12)));
  if (!files.empty()) {
    const std::string list = KBIDArray(files);
    // The chunk ids are fetched once and reused, since the index, the evidence and the chunks are
    // all cleaned by them.
    const std::string chunks = KBIDArray(QUARN_TRY(QueryKB<std::string>(
        ctx, q, "SELECT id FROM knowledge_chunks WHERE file_id IN (SELECT value FROM json_each(?))",
        {list}, [](const db::Statement& st) { return st.Text(0); })));
    // Has to stay ahead of the chunk delete, because it reads the rowid and text of those same
    // chunks.
    QUARN_TRY(DeleteKBChunkFTS(ctx, q,
                               "SELECT fts_rowid, text FROM knowledge_chunks WHERE id IN (SELECT "
                               "value FROM json_each(?))",
                               {chunks}));
    QUARN_TRY(ExecKB(ctx, q,
                     "DELETE FROM knowledge_evidence WHERE chunk_id IN (SELECT value FROM "
                     "json_each(?))",
                     {chunks}));
    QUARN_TRY(ExecKB(ctx, q,
                     "DELETE FROM knowledge_chunks WHERE id IN (SELECT value FROM json_each(?))",
                     {chunks}));
    return ExecKB(ctx, q, "DELETE FROM knowledge_files WHERE id IN (SELECT value FROM json_each(?))",
                  {list});
  }
  // Reached when the storage has no files left, as the branch above returns.
  const std::vector<std::string> nodes = QUARN_TRY(ids(
      "SELECT id FROM knowledge_nodes WHERE snapshot_id = ?1 LIMIT ?2", std::max<std::int64_t>(1, limit / 3)));
  if (!nodes.empty()) {
    const std::string list = KBIDArray(nodes);
    // An edge goes when either of its ends is in this portion, so none is left pointing at a
    // deleted node. Its other end may be a node that a later call removes.
    for (std::string_view sql :
         {"DELETE FROM knowledge_edges WHERE from_node_id IN (SELECT value FROM json_each(?))",
          "DELETE FROM knowledge_edges WHERE to_node_id IN (SELECT value FROM json_each(?))",
          "DELETE FROM knowledge_entity_aliases WHERE node_id IN (SELECT value FROM json_each(?))"}) {
      QUARN_TRY(ExecKB(ctx, q, sql, {list}));
    }
    return ExecKB(ctx, q, "DELETE FROM knowledge_nodes WHERE id IN (SELECT value FROM json_each(?))",
                  {list});
  }
  // Handles aliases that did not go with a node. The inner select carries the limit because SQLite
  // accepts LIMIT directly on a DELETE only when built with that option.
  return ExecKB(ctx, q,
                "DELETE FROM knowledge_entity_aliases WHERE id IN (SELECT id FROM "
                "knowledge_entity_aliases WHERE snapshot_id = ?1 LIMIT ?2)",
                {storage, limit});
}

Status DeleteKnowledgeRows(const Context& ctx, db::Executor& q, KnowledgeTable table,
                           const std::vector<std::string>& ids) {
  QUARN_TRY(DeleteKnowledgeRowsCounted(ctx, q, table, ids));
  return Ok();
}

Status UpdateKnowledgeFile(const Context& ctx, db::Executor& q, const KnowledgeFileRecord& r) {
  // The snapshot and relative path stay as inserted: the row keeps its identity while the content
  // fields change.
  QUARN_TRY(ExecKB(ctx, q,
                   "UPDATE knowledge_files SET content_sha256 = ?, byte_size = ?, media_type = ?, "
                   "title = ?, status = ? WHERE id = ?",
                   {r.ContentSHA256, r.ByteSize, r.MediaType, r.Title, r.Status, r.ID}));
  return Ok();
}

Status UpdateKnowledgeNode(const Context& ctx, db::Executor& q, const KnowledgeNodeRecord& r) {
  // Uses the same NULL rules as InsertNodes, with the new label as ?1. The summary has to be
  // written together with the label: one stored as NULL reads back as the label and would change
  // with it. Kind and normalized label are left alone.
  QUARN_TRY(ExecKB(ctx, q,
                   "UPDATE knowledge_nodes SET label = ?1, stored_summary = NULLIF(?2, ?1), "
                   "stored_attributes = NULLIF(?3, '{}'), stored_status = NULLIF(?4, 'fact'), "
                   "confidence = ?5 WHERE id = ?6",
                   {r.Label, r.Summary, r.Attributes, r.Status, r.Confidence, r.ID}));
  return Ok();
}

Status UpdateKnowledgeEdge(const Context& ctx, db::Executor& q, const KnowledgeEdgeRecord& r) {
  // The ends and the relation type are not updated; an edge that differs in those is a different
  // row.
  QUARN_TRY(ExecKB(ctx, q, "UPDATE knowledge_edges SET confidence = ? WHERE id = ?",
                   {r.Confidence, r.ID}));
  return Ok();
}


// --- Re-indexing some files of a stored build -----------------------------------------------

Result<KnowledgeFileRowSet> ListKnowledgeFileRowSet(const Context& ctx, db::Executor& q,
                                                    const std::vector<std::string>& file_ids) {
  // Gathers what a set of files contributes to a build, step by step: their chunks, the evidence
  // in those chunks, then the nodes and edges that the evidence names. The nodes at the ends of an
  // edge are included when the evidence names them too, not because of the edge.
  KnowledgeFileRowSet out;
  if (file_ids.empty()) return out;
  const std::string files = KBIDArray(file_ids);
  // Text is left empty here, as in ListKnowledgeChunkKeys.
  out.chunks = QUARN_TRY(QueryKB<KnowledgeChunkRecord>(
      ctx, q,
      "SELECT id, snapshot_id, file_id, ordinal, '', start_line, end_line, content_sha256 FROM "
      "knowledge_chunks WHERE file_id IN (SELECT value FROM json_each(?)) ORDER BY file_id, "
      "ordinal",
      {files}, ReadKBChunk));
  std::vector<std::string> chunk_ids;
  chunk_ids.reserve(out.chunks.size());
  for (const KnowledgeChunkRecord& c : out.chunks) chunk_ids.push_back(c.ID);
  std::vector<KnowledgeEvidenceRecord> rows = QUARN_TRY(QueryKB<KnowledgeEvidenceRecord>(
      ctx, q,
      "SELECT v.id, c.snapshot_id, v.node_id, v.edge_id, v.chunk_id, v.start_line, v.end_line, "
      "v.confidence FROM knowledge_evidence v JOIN knowledge_chunks c ON c.id = v.chunk_id WHERE "
      "v.chunk_id IN (SELECT value FROM json_each(?))",
      {KBIDArray(chunk_ids)}, ReadKBEvidence));
  // Split before the ids are collected, so each evidence record names the side it stands for and
  // carries its own id.
  for (KnowledgeEvidenceRecord& r : rows) splitKnowledgeEvidenceRow(std::move(r), out.evidence);
  std::vector<std::string> node_ids, edge_ids;
  for (const KnowledgeEvidenceRecord& e : out.evidence) {
    if (!e.NodeID.empty()) node_ids.push_back(e.NodeID);
    if (!e.EdgeID.empty()) edge_ids.push_back(e.EdgeID);
  }
  // unique removes neighbouring repeats only, hence the sort: n2, n1, n2 becomes n1, n2, n2 and
  // then n1, n2. A node cited from many chunks would otherwise lengthen the JSON list each time.
  std::sort(node_ids.begin(), node_ids.end());
  node_ids.erase(std::unique(node_ids.begin(), node_ids.end()), node_ids.end());
  std::sort(edge_ids.begin(), edge_ids.end());
  edge_ids.erase(std::unique(edge_ids.begin(), edge_ids.end()), edge_ids.end());
  out.nodes = QUARN_TRY(QueryKB<KnowledgeNodeRecord>(
      ctx, q,
      "SELECT id, snapshot_id, kind, label, normalized_label, summary, attributes, status, "
      "confidence FROM knowledge_nodes WHERE id IN (SELECT value FROM json_each(?))",
      {KBIDArray(node_ids)}, ReadKBNode));
  // The snapshot id of each edge is taken from its from-node, as the edge insert stores none.
  out.edges = QUARN_TRY(QueryKB<KnowledgeEdgeRecord>(
      ctx, q,
      "SELECT e.id, n.snapshot_id, e.from_node_id, e.to_node_id, e.relation_type, e.confidence "
      "FROM knowledge_edges e JOIN knowledge_nodes n ON n.id = e.from_node_id WHERE e.id IN "
      "(SELECT value FROM json_each(?))",
      {KBIDArray(edge_ids)}, ReadKBEdge));
  return out;
}

Result<std::vector<KnowledgeNodeRecord>> ListKnowledgeNodesOfKind(const Context& ctx,
                                                                  db::Executor& q,
                                                                  std::string_view storage,
                                                                  std::string_view kind) {
  return QueryKB<KnowledgeNodeRecord>(
      ctx, q,
      "SELECT id, snapshot_id, kind, label, normalized_label, summary, attributes, status, "
      "confidence FROM knowledge_nodes WHERE snapshot_id = ? AND kind = ?",
      {storage, kind}, ReadKBNode);
}

Result<std::vector<std::int64_t>> CountKnowledgeEdgeRelations(
    const Context& ctx, db::Executor& q, const std::vector<std::string>& relations) {
  // Results are parallel to the relations asked for and start at 0, because GROUP BY returns no
  // row for a relation without edges. The query has no snapshot filter, so it counts the edges of
  // the whole table.
  std::vector<std::int64_t> counts(relations.size(), 0);
  if (relations.empty()) return counts;
  db::Statement st = QUARN_TRY(q.Prepare(
      ctx,
      "SELECT relation_type, COUNT(*) FROM knowledge_edges WHERE relation_type IN (SELECT value "
      "FROM json_each(?)) GROUP BY relation_type"));
  QUARN_TRY(st.Bind(1, KBIDArray(relations)));
  while (QUARN_TRY(st.Step())) {
    const std::string relation = st.Text(0);
    // Goes on after a match so that a repeated name is filled each time: for calls, uses, calls
    // with 7 edges of type calls and none of type uses, the result is 7, 0, 7.
    for (std::size_t i = 0; i < relations.size(); ++i) {
      if (relations[i] == relation) counts[i] = st.Int(1);
    }
  }
  return counts;
}

Result<bool> HasKnowledgeNodeKinds(const Context& ctx, db::Executor& q, std::string_view storage,
                                   const std::vector<std::string>& kinds) {
  if (kinds.empty()) return false;
  // EXISTS yields one row, holding 0 or 1, so a missing node shows as 0 and not as db::ErrNoRows.
  // SQLite can stop at the first match.
  const std::int64_t n = QUARN_TRY(QueryOneKB<std::int64_t>(
      ctx, q,
      "SELECT EXISTS(SELECT 1 FROM knowledge_nodes WHERE snapshot_id = ? AND kind IN (SELECT "
      "value FROM json_each(?)))",
      {storage, KBIDArray(kinds)}, [](const db::Statement& st) { return st.Int(0); }));
  return n != 0;
}

Result<std::vector<std::string>> ListKnowledgeEdgeEvidenceFilesInto(const Context& ctx,
                                                                    db::Executor& q,
                                                                    std::string_view node_id) {
  // Finds files whose chunks support an edge that ends at the node, each file once. Evidence that
  // names a node as well is left out by the empty node_id test.
  return QueryKB<std::string>(
      ctx, q,
      "SELECT DISTINCT c.file_id FROM knowledge_edges e JOIN knowledge_evidence v ON v.edge_id = "
      "e.id AND v.edge_id <> '' AND v.node_id = '' JOIN knowledge_chunks c ON c.id = v.chunk_id "
      "WHERE e.to_node_id = ?",
      {node_id}, [](const db::Statement& st) { return st.Text(0); });
}

Result<std::vector<std::string>> ListKnowledgeEdgeEvidenceFilesIntoKinds(
    const Context& ctx, db::Executor& q, std::string_view storage,
    const std::vector<std::string>& kinds, const std::vector<std::string>& relations) {
  // There is no DISTINCT, so a file comes back once for each matching evidence row and a caller
  // that wants a set has to remove repeats. An empty list of kinds or relations matches nothing.
  return QueryKB<std::string>(
      ctx, q,
      "SELECT c.file_id FROM knowledge_nodes n JOIN knowledge_edges e ON e.to_node_id = n.id JOIN "
      "knowledge_evidence v ON v.edge_id = e.id AND v.edge_id <> '' AND v.node_id = '' JOIN "
      "knowledge_chunks c ON c.id = v.chunk_id WHERE n.snapshot_id = ?1 AND n.kind IN (SELECT "
      "value FROM json_each(?2)) AND e.relation_type IN (SELECT value FROM json_each(?3))",
      {storage, KBIDArray(kinds), KBIDArray(relations)},
      [](const db::Statement& st) { return st.Text(0); });
}

Result<KnowledgeNodeCitation> FindKnowledgeNodeCitation(const Context& ctx, db::Executor& q,
                                                        std::string_view storage,
                                                        std::string_view kind,
                                                        std::string_view normalized_label) {
  KnowledgeNodeCitation out;
  // A missing node ends the call with db::ErrNoRows.
  out.node = QUARN_TRY(QueryOneKB<KnowledgeNodeRecord>(
      ctx, q,
      "SELECT id, snapshot_id, kind, label, normalized_label, summary, attributes, status, "
      "confidence FROM knowledge_nodes WHERE snapshot_id = ? AND kind = ? AND normalized_label = "
      "? LIMIT 1",
      {storage, kind, normalized_label}, ReadKBNode));
  db::Statement st = QUARN_TRY(q.Prepare(
      ctx,
      "SELECT v.chunk_id, c.file_id FROM knowledge_evidence v JOIN knowledge_chunks c ON c.id = "
      "v.chunk_id WHERE v.node_id = ? AND v.node_id <> '' LIMIT 1"));
  QUARN_TRY(st.Bind(1, out.node.ID));
  // A node without evidence is no error: the chunk and file ids keep their defaults. With several
  // citations one is returned, and which one is not fixed, as there is no ordering.
  if (QUARN_TRY(st.Step())) {
    out.chunkID = st.Text(0);
    out.fileID = st.Text(1);
  }
  return out;
}

Result<std::vector<std::string>> ListKnowledgeNodeIDsLabelled(const Context& ctx, db::Executor& q,
                                                              std::string_view storage,
                                                              const std::vector<std::string>& kinds,
                                                              std::string_view normalized_label) {
  // Returns each node of these kinds that has the label, in no fixed order, and an empty list when
  // there is none.
  return QueryKB<std::string>(
      ctx, q,
      "SELECT id FROM knowledge_nodes WHERE snapshot_id = ? AND kind IN (SELECT value FROM "
      "json_each(?)) AND normalized_label = ?",
      {storage, KBIDArray(kinds), normalized_label},
      [](const db::Statement& st) { return st.Text(0); });
}

Status ForEachKnowledgeChunkText(
    const Context& ctx, db::Executor& q, std::string_view storage,
    const std::function<void(std::string_view file_id, std::string_view text)>& fn) {
  db::Statement st = QUARN_TRY(
      q.Prepare(ctx, "SELECT file_id, text FROM knowledge_chunks WHERE snapshot_id = ?"));
  QUARN_TRY(st.Bind(1, storage));
  while (QUARN_TRY(st.Step())) {
    // Text stored plainly is handed on without a copy. The views point into the current row and
    // end with the next Step, so the callback has to copy what it wants to keep.
    if (!st.IsBlob(1)) {
      fn(st.TextView(0), st.TextView(1));
      continue;
    }
    // A blob is a packed text. The unpacked string lives for this round of the loop, so the same
    // rule holds for the callback.
    const std::string text = QUARN_TRY(KnowledgeChunkTextAt(st, 1));
    fn(st.TextView(0), text);
  }
  return Ok();
}

Result<std::int64_t> DeleteKnowledgeEvidenceInChunks(const Context& ctx, db::Executor& q,
                                                     const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return 0;
  // A combined row goes whole, so the citations of both its node and its edge in that chunk are
  // removed.
  return ExecKB(ctx, q,
                "DELETE FROM knowledge_evidence WHERE chunk_id IN (SELECT value FROM json_each(?))",
                {KBIDArray(chunk_ids)});
}

Status DeleteKnowledgeNodeEvidenceAt(const Context& ctx, db::Executor& q, std::string_view node_id,
                                     std::string_view chunk_id) {
  // A combined row matches by its node and goes whole, its edge citation included. The test for a
  // non-empty node_id keeps an empty argument from matching the edge-only evidence of the chunk.
  QUARN_TRY(ExecKB(ctx, q,
                   "DELETE FROM knowledge_evidence WHERE node_id = ? AND node_id <> '' AND "
                   "chunk_id = ?",
                   {node_id, chunk_id}));
  return Ok();
}

}  // namespace quarn::dao
