// The query text rules of the knowledge full-text index and the graph projection around the
// best matching chunks of a base's active snapshot.
#include <utf8proc.h>

#include <unordered_set>

#include "internal/dao/knowledge_bases.hpp"
#include "internal/dao/knowledge_chunk_text.hpp"
#include "internal/dao/knowledge_fts.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::dao {
namespace {

bool IsKBIdeograph(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

// Expects a rune that is already lower-cased when called from KBTermFields; the upper-case range
// matters only to other input.
bool IsKBTermRune(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' ||
         r == '-' || r == '.' || r == '/' || IsKBIdeograph(r);
}

// Lower-cased (full Unicode simple mapping) and split into maximal runs of term characters.
std::vector<std::string> KBTermFields(std::string_view query) {
  // Cuts at every rune that is not a term character: "Foo.bar, x" gives "foo.bar" and "x".
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t pos = 0; pos < query.size();) {
    const DecodedRune d = DecodeRune(query.substr(pos));
    pos += d.size == 0 ? 1 : d.size;
    // Lower-casing comes before the test because it can bring a rune into the ASCII range: the
    // Kelvin sign U+212A becomes "k" and so counts as a term character.
    const char32_t lower =
        static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)));
    if (IsKBTermRune(lower)) {
      AppendRune(field, lower);
    } else if (!field.empty()) {
      fields.push_back(std::move(field));
      // A moved-from string has no specified content, so it is cleared before the next field is
      // gathered.
      field.clear();
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

// Tells a field with something to search for from one made only of "-", "." and "/", such as "--"
// or "../".
bool HasKBWordRune(std::string_view field) {
  for (std::size_t pos = 0; pos < field.size();) {
    const DecodedRune d = DecodeRune(field.substr(pos));
    pos += d.size == 0 ? 1 : d.size;
    const char32_t r = d.rune;
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' ||
        IsKBIdeograph(r)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> KBIDsOf(const std::vector<KnowledgeChunkRecord>& chunks) {
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  for (const auto& c : chunks) ids.push_back(c.ID);
  return ids;
}

}  // namespace

// Builds an FTS5 expression in which one matching field is enough. The query "Foo.bar 中文字" gives
// "foo.bar" OR "中文 文字", quotes included. The quotes make each field a phrase, so that "-" and "."
// are not read as query syntax and the pairs of an ideograph run must follow one another. The
// field passes through the same splitting as the indexed text; otherwise the pairs would not meet.
std::string knowledgeFTSQuery(std::string_view query) {
  std::string out;
  for (std::string field : KBTermFields(query)) {
    std::erase(field, '"');
    field = std::string(TrimSpace(field));
    if (!HasKBWordRune(field)) continue;
    const std::string indexed(TrimSpace(KnowledgeFTSIndexText(field)));
    if (!out.empty()) out += " OR ";
    out += '"';
    out += indexed;
    out += '"';
  }
  return out;
}

// Uses the same fields as knowledgeFTSQuery but neither splits ideographs nor drops fields without
// a word character, since these terms go to the alias lookup and not to the full-text index.
std::vector<std::string> knowledgeAliasTerms(std::string_view query) {
  std::vector<std::string> terms;
  for (const std::string& field : KBTermFields(query)) {
    std::string_view trimmed = TrimSpace(field);
    if (!trimmed.empty()) terms.emplace_back(trimmed);
  }
  return terms;
}

// Ranks chunks by full text, takes the nodes of those chunks and of matching aliases as seeds,
// walks the edges outwards from them, and last collects the evidence. The early returns hand back
// what is filled in so far: found stays false without an active, completed snapshot, and is true
// with an empty graph when the query has no searchable field.
Result<KnowledgeBaseDAO::ProjectionResult> KnowledgeBaseDAO::ActiveGraphProjection(
    const Context& ctx, db::Executor& q, std::string_view base_id, std::string_view query,
    int chunk_limit) const {
  ProjectionResult result;
  KnowledgeGraphProjection& p = result.projection;
  p.Base = QUARN_TRY(FindBaseWith(ctx, q, base_id));
  const std::string active(TrimSpace(p.Base.ActiveSnapshotID));
  if (active.empty()) return result;
  db::Statement snap = QUARN_TRY(q.Prepare(
      ctx,
      "SELECT id, knowledge_base_id, run_id, status, schema_version, file_count, chunk_count, "
      "node_count, edge_count, started_at, finished_at, error_summary, diff_summary, "
      "discovery_summary, CASE storage_id WHEN '' THEN id ELSE storage_id END FROM "
      "knowledge_index_snapshots WHERE id = ? LIMIT 1"));
  QUARN_TRY(snap.Bind(1, active));
  if (!QUARN_TRY(snap.Step())) return result;
  KnowledgeSnapshotRecord s;
  s.ID = snap.Text(0);
  s.KnowledgeBaseID = snap.Text(1);
  s.RunID = snap.Text(2);
  s.Status = snap.Text(3);
  s.SchemaVersion = snap.Int(4);
  s.FileCount = snap.Int(5);
  s.ChunkCount = snap.Int(6);
  s.NodeCount = snap.Int(7);
  s.EdgeCount = snap.Int(8);
  s.StartedAt = snap.Text(9);
  s.FinishedAt = snap.Text(10);
  s.ErrorSummary = snap.Text(11);
  s.DiffSummary = snap.Text(12);
  s.DiscoverySummary = snap.Text(13);
  // The rows carry the storage id; the records go out under the snapshot's own.
  const std::string sid = snap.Text(14);
  // A snapshot in another state leaves p.Snapshot unset, so the caller gets the base alone.
  if (s.Status != "completed") return result;
  p.Snapshot = std::move(s);
  result.found = true;

  const std::string match = knowledgeFTSQuery(query);
  // This also skips the alias lookup below, so a query of punctuation alone yields no nodes.
  if (match.empty()) return result;
  {
    // The join goes through fts_rowid because the index's own columns read as NULL. FTS5's bm25
    // gives better matches smaller numbers, hence the ascending order; equal ranks fall back to
    // the ordinal.
    db::Statement st = QUARN_TRY(q.Prepare(
        ctx,
        "SELECT c.id, c.snapshot_id, c.file_id, f.relative_path, c.ordinal, c.text, "
        "c.start_line, c.end_line, c.content_sha256 FROM knowledge_chunk_fts JOIN "
        "knowledge_chunks AS c ON c.fts_rowid = knowledge_chunk_fts.rowid JOIN knowledge_files "
        "AS f ON f.id = c.file_id WHERE c.snapshot_id = ?1 AND knowledge_chunk_fts MATCH ?2 "
        "ORDER BY bm25(knowledge_chunk_fts), c.ordinal ASC LIMIT ?3"));
    QUARN_TRY(st.Bind(1, sid));
    QUARN_TRY(st.Bind(2, match));
    QUARN_TRY(st.Bind(3, chunk_limit < 1 ? kKnowledgeDefaultChunkLimit : chunk_limit));
    while (QUARN_TRY(st.Step())) {
      KnowledgeChunkRecord c;
      c.ID = st.Text(0);
      c.SnapshotID = p.Snapshot.ID;
      c.FileID = st.Text(2);
      c.RelativePath = st.Text(3);
      c.Ordinal = st.Int(4);
      c.Text = QUARN_TRY(KnowledgeChunkTextAt(st, 5));
      c.StartLine = st.Int(6);
      c.EndLine = st.Int(7);
      c.ContentSHA256 = st.Text(8);
      p.Chunks.push_back(std::move(c));
    }
  }

  auto fail = [](Error err) -> Result<ProjectionResult> { return Fail(std::move(err)); };
  std::vector<KnowledgeNodeRecord> seeds;
  if (!p.Chunks.empty()) {
    auto nodes = NodesForChunks(ctx, q, sid, KBIDsOf(p.Chunks));
    if (!nodes) return fail(nodes.error());
    seeds = std::move(*nodes);
  }
  std::unordered_set<std::string> seen_nodes;
  for (const auto& n : seeds) seen_nodes.insert(n.ID);
  {
    // Runs even when no chunk matched, so an alias alone can seed the graph.
    auto alias_ids = AliasNodeIDs(ctx, q, sid, knowledgeAliasTerms(query));
    if (!alias_ids) return fail(alias_ids.error());
    std::vector<std::string> extra;
    std::unordered_set<std::string> extra_seen;
    for (const std::string& id : *alias_ids) {
      // Leaves out nodes the chunks already brought in, and ids that several aliases share.
      if (seen_nodes.contains(id) || !extra_seen.insert(id).second) continue;
      extra.push_back(id);
    }
    auto alias_nodes = NodesByIDs(ctx, q, sid, extra);
    if (!alias_nodes) return fail(alias_nodes.error());
    for (auto& n : *alias_nodes) {
      seen_nodes.insert(n.ID);
      seeds.push_back(std::move(n));
    }
  }
  // The matched chunks stay in the result even when they lead to no node.
  if (seeds.empty()) return result;

  p.Nodes = std::move(seeds);
  std::vector<std::string> frontier;
  for (const auto& n : p.Nodes) frontier.push_back(n.ID);
  std::unordered_set<std::string> seen_edges;
  // Breadth first: a hop reads the edges of the nodes found in the hop before. An edge inside the
  // visited part can come back in a later hop, and seen_edges drops it.
  for (int hop = 0; hop < kKnowledgeMaxHops && !frontier.empty(); ++hop) {
    auto edges = EdgesForNodes(ctx, q, sid, frontier);
    if (!edges) return fail(edges.error());
    std::vector<std::string> next;
    for (auto& e : *edges) {
      if (seen_edges.contains(e.ID)) continue;
      // Checked after the duplicate test, so a repeated edge at the cap does not mark the result
      // as truncated. The break leaves only this loop; the nodes reached so far are still loaded
      // below.
      if (p.Edges.size() >= kKnowledgeMaxEdges) {
        p.Truncated = true;
        break;
      }
      seen_edges.insert(e.ID);
      for (const std::string* end : {&e.FromNodeID, &e.ToNodeID}) {
        // The insert both tests and marks, so a node reached by several edges is queued once.
        if (seen_nodes.insert(*end).second) next.push_back(*end);
      }
      p.Edges.push_back(std::move(e));
    }
    if (next.empty()) break;
    // Must come before the subtraction below: the seeds are not capped, so p.Nodes may already
    // exceed the limit and the unsigned difference would wrap.
    if (p.Nodes.size() >= kKnowledgeMaxNodes) {
      p.Truncated = true;
      break;
    }
    const std::size_t room = kKnowledgeMaxNodes - p.Nodes.size();
    // With room for 3 and 5 new nodes, the first 3 are kept. The edges to the other 2 are already
    // in p.Edges, so a truncated result can name nodes it does not contain.
    if (next.size() > room) {
      p.Truncated = true;
      next.resize(room);
    }
    auto added = NodesByIDs(ctx, q, sid, next);
    if (!added) return fail(added.error());
    for (auto& n : *added) p.Nodes.push_back(std::move(n));
    frontier = std::move(next);
  }

  std::vector<std::string> node_ids;
  for (const auto& n : p.Nodes) node_ids.push_back(n.ID);
  std::vector<std::string> edge_ids;
  for (const auto& e : p.Edges) edge_ids.push_back(e.ID);
  // Read after the walk, so that it covers the final sets of nodes and edges.
  auto evidence = EvidenceForNodesAndEdges(ctx, q, sid, node_ids, edge_ids);
  if (!evidence) return fail(evidence.error());
  p.Evidence = std::move(*evidence);
  // These rows were read by sid, which may be an earlier snapshot's id; they leave under the
  // active snapshot's id, as the chunks do.
  for (auto& n : p.Nodes) n.SnapshotID = p.Snapshot.ID;
  for (auto& e : p.Edges) e.SnapshotID = p.Snapshot.ID;
  for (auto& e : p.Evidence) e.SnapshotID = p.Snapshot.ID;
  return result;
}

}  // namespace quarn::dao
