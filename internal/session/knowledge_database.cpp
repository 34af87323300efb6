#include "internal/session/knowledge_database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "internal/dao/knowledge_fts.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/cache.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// Step 1: the tables of the first layout, in the order a new file gets them.
constexpr std::string_view kKnowledgeSchemaV1 = R"sql(
CREATE TABLE knowledge_bases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_dir TEXT NOT NULL,
  preprocess_profile TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'yolo',
  thinking_level TEXT NOT NULL DEFAULT '',
  schedule TEXT NOT NULL DEFAULT 'manual',
  enabled INTEGER NOT NULL DEFAULT 1,
  active_snapshot_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_knowledge_bases_updated ON knowledge_bases(updated_at, name);
CREATE TABLE knowledge_index_snapshots (
  id TEXT PRIMARY KEY,
  knowledge_base_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  file_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  node_count INTEGER NOT NULL DEFAULT 0,
  edge_count INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL DEFAULT '',
  error_summary TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_knowledge_snapshots_base ON knowledge_index_snapshots(knowledge_base_id, finished_at);
CREATE TABLE knowledge_files (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  media_type TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'indexed',
  UNIQUE(snapshot_id, relative_path)
);
CREATE TABLE knowledge_chunks (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  file_id TEXT NOT NULL REFERENCES knowledge_files(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  content_sha256 TEXT NOT NULL,
  UNIQUE(file_id, ordinal)
);
CREATE INDEX idx_knowledge_chunks_snapshot ON knowledge_chunks(snapshot_id, file_id, ordinal);
CREATE VIRTUAL TABLE knowledge_chunk_fts USING fts5(chunk_id UNINDEXED, snapshot_id UNINDEXED, text);
CREATE TABLE knowledge_nodes (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  normalized_label TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  attributes TEXT NOT NULL DEFAULT '{}',
  UNIQUE(snapshot_id, kind, normalized_label)
);
CREATE INDEX idx_knowledge_nodes_label ON knowledge_nodes(snapshot_id, normalized_label, kind);
CREATE TABLE knowledge_edges (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  from_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  to_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  relation_type TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 1,
  UNIQUE(snapshot_id, from_node_id, to_node_id, relation_type)
);
CREATE INDEX idx_knowledge_edges_from ON knowledge_edges(snapshot_id, from_node_id, relation_type);
CREATE INDEX idx_knowledge_edges_to ON knowledge_edges(snapshot_id, to_node_id, relation_type);
CREATE TABLE knowledge_evidence (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL DEFAULT '',
  edge_id TEXT NOT NULL DEFAULT '',
  chunk_id TEXT NOT NULL REFERENCES knowledge_chunks(id) ON DELETE CASCADE,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  confidence REAL NOT NULL DEFAULT 1,
  CHECK (node_id <> '' OR edge_id <> '')
);
CREATE INDEX idx_knowledge_evidence_chunk ON knowledge_evidence(snapshot_id, chunk_id, node_id, edge_id);
)sql";

constexpr std::string_view kKnowledgeSchemaV4[] = {
    "ALTER TABLE knowledge_bases ADD COLUMN ignore_globs TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE knowledge_index_snapshots ADD COLUMN diff_summary TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE knowledge_index_snapshots ADD COLUMN discovery_summary TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE knowledge_nodes ADD COLUMN status TEXT NOT NULL DEFAULT 'fact'",
    "ALTER TABLE knowledge_nodes ADD COLUMN confidence REAL NOT NULL DEFAULT 1",
    R"sql(CREATE TABLE IF NOT EXISTS knowledge_entity_aliases (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  normalized_alias TEXT NOT NULL,
  node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  UNIQUE(snapshot_id, normalized_alias)
))sql",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_aliases_node ON "
    "knowledge_entity_aliases(snapshot_id, node_id)",
};

// A query reads the evidence of its nodes and edges; without these it read every row.
constexpr std::string_view kKnowledgeSchemaV5[] = {
    "CREATE INDEX IF NOT EXISTS idx_knowledge_evidence_node ON "
    "knowledge_evidence(snapshot_id, node_id)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_evidence_edge ON "
    "knowledge_evidence(snapshot_id, edge_id)",
};

// Deleting a snapshot deletes each of its nodes and chunks, and each of those deletes looks up
// the rows that point at it: edges by either end, aliases by node, evidence by chunk. With
// every index leading by snapshot those look-ups read whole tables (and the tables hold the
// new snapshot's rows too), so a re-index cost the square of the base. Node, edge and chunk
// ids are primary keys, unique in the whole file, so indexes led by them serve the graph
// reads as well; the snapshot-led ones they replace, and the label index that repeated the
// node key, go. Evidence names a node or an edge, never both in the builder's rows: each of
// the two indexes holds only the rows that name one.
struct KnowledgeIndexStep {
  std::string_view table;
  std::string_view sql;
};
// The same step lets a snapshot keep the rows of the one before it (storage_id names the
// snapshot whose id those rows carry), so that a re-index writes only what changed.
constexpr KnowledgeIndexStep kKnowledgeSchemaV6[] = {
    {"knowledge_index_snapshots",
     "ALTER TABLE knowledge_index_snapshots ADD COLUMN storage_id TEXT NOT NULL DEFAULT ''"},
    {"knowledge_edges", "DROP INDEX IF EXISTS idx_knowledge_edges_from"},
    {"knowledge_edges", "DROP INDEX IF EXISTS idx_knowledge_edges_to"},
    {"knowledge_edges",
     "CREATE INDEX IF NOT EXISTS idx_knowledge_edges_from_node ON knowledge_edges(from_node_id, "
     "relation_type)"},
    {"knowledge_edges",
     "CREATE INDEX IF NOT EXISTS idx_knowledge_edges_to_node ON knowledge_edges(to_node_id, "
     "relation_type)"},
    {"knowledge_evidence", "DROP INDEX IF EXISTS idx_knowledge_evidence_chunk"},
    {"knowledge_evidence", "DROP INDEX IF EXISTS idx_knowledge_evidence_node"},
    {"knowledge_evidence", "DROP INDEX IF EXISTS idx_knowledge_evidence_edge"},
    {"knowledge_evidence",
     "CREATE INDEX IF NOT EXISTS idx_knowledge_evidence_chunk_node ON "
     "knowledge_evidence(chunk_id, node_id)"},
    {"knowledge_evidence",
     "CREATE INDEX IF NOT EXISTS idx_knowledge_evidence_node_id ON knowledge_evidence(node_id) "
     "WHERE node_id <> ''"},
    {"knowledge_evidence",
     "CREATE INDEX IF NOT EXISTS idx_knowledge_evidence_edge_id ON knowledge_evidence(edge_id) "
     "WHERE edge_id <> ''"},
    {"knowledge_entity_aliases", "DROP INDEX IF EXISTS idx_knowledge_aliases_node"},
    {"knowledge_entity_aliases",
     "CREATE INDEX IF NOT EXISTS idx_knowledge_aliases_node_id ON "
     "knowledge_entity_aliases(node_id)"},
    {"knowledge_nodes", "DROP INDEX IF EXISTS idx_knowledge_nodes_label"},
};

Result<bool> KnowledgeTableExists(db::Database& db, std::string_view table) {
  const std::int64_t n = QUARN_TRY(
      db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}));
  return n != 0;
}

// The step that shrinks the store. The full-text table keeps no copy of the chunk text (it
// indexes the text the chunks table holds; its rows are found by the chunk's fts_rowid, a
// number of the chunk's own, so that no copy of the file renumbers them). Edges are unique
// by their ends and relation, node ids being unique in the whole file, so that one index
// serves the uniqueness and the look-up by the edge's start. Evidence is found by chunk,
// node, and by edge only for the rows that name no node: a row that names both stands for
// a node's evidence and its declaring edge's at one place, and is found through the node.
// Evidence rows keep their id without an index of it: only the store step's delete names
// rows by id, one statement that reads the table once.
constexpr KnowledgeIndexStep kKnowledgeSchemaV7Chunks[] = {
    {"knowledge_chunks",
     "ALTER TABLE knowledge_chunks ADD COLUMN fts_rowid INTEGER NOT NULL DEFAULT 0"},
    {"knowledge_chunks", "UPDATE knowledge_chunks SET fts_rowid = rowid"},
    {"knowledge_chunks",
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_knowledge_chunks_fts_rowid ON "
     "knowledge_chunks(fts_rowid)"},
};
constexpr std::string_view kKnowledgeSchemaV7Edges = R"sql(
CREATE TABLE knowledge_edges_v7 (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  from_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  to_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  relation_type TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 1,
  UNIQUE(from_node_id, to_node_id, relation_type)
);
INSERT OR IGNORE INTO knowledge_edges_v7 (id, snapshot_id, from_node_id, to_node_id, relation_type, confidence)
  SELECT id, snapshot_id, from_node_id, to_node_id, relation_type, confidence FROM knowledge_edges;
DROP TABLE knowledge_edges;
ALTER TABLE knowledge_edges_v7 RENAME TO knowledge_edges;
CREATE INDEX idx_knowledge_edges_to_node ON knowledge_edges(to_node_id, relation_type);
)sql";
constexpr std::string_view kKnowledgeSchemaV7Evidence = R"sql(
CREATE TABLE knowledge_evidence_v7 (
  id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL DEFAULT '',
  edge_id TEXT NOT NULL DEFAULT '',
  chunk_id TEXT NOT NULL REFERENCES knowledge_chunks(id) ON DELETE CASCADE,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  confidence REAL NOT NULL DEFAULT 1,
  CHECK (node_id <> '' OR edge_id <> '')
);
INSERT INTO knowledge_evidence_v7 (id, snapshot_id, node_id, edge_id, chunk_id, start_line, end_line, confidence)
  SELECT id, snapshot_id, node_id, edge_id, chunk_id, start_line, end_line, confidence FROM knowledge_evidence;
DROP TABLE knowledge_evidence;
ALTER TABLE knowledge_evidence_v7 RENAME TO knowledge_evidence;
CREATE INDEX idx_knowledge_evidence_chunk_id ON knowledge_evidence(chunk_id);
CREATE INDEX idx_knowledge_evidence_node_id ON knowledge_evidence(node_id) WHERE node_id <> '';
CREATE INDEX idx_knowledge_evidence_edge_only ON knowledge_evidence(edge_id) WHERE edge_id <> '' AND node_id = '';
)sql";

// Each table's rebuild, for the tables the file has.
Status RebuildKnowledgeTables(
    db::Database& db, std::initializer_list<std::pair<std::string_view, std::string_view>> steps) {
  for (const auto& [table, script] : steps) {
    if (QUARN_TRY(KnowledgeTableExists(db, table))) QUARN_TRY(db.ExecScript(script));
  }
  return Ok();
}

Status ApplyKnowledgeSchemaV7(db::Database& db) {
  for (const KnowledgeIndexStep& step : kKnowledgeSchemaV7Chunks) {
    if (!QUARN_TRY(KnowledgeTableExists(db, step.table))) break;
    QUARN_TRY(db.Exec(step.sql));
  }
  QUARN_TRY(db.Exec("DROP TABLE IF EXISTS knowledge_chunk_fts"));
  QUARN_TRY(db.Exec(dao::kKnowledgeChunkFTSTable));
  if (QUARN_TRY(KnowledgeTableExists(db, "knowledge_chunks"))) {
    QUARN_TRY(dao::reindexKnowledgeChunkFTS(db));
  }
  return RebuildKnowledgeTables(db, {{"knowledge_edges", kKnowledgeSchemaV7Edges},
                                     {"knowledge_evidence", kKnowledgeSchemaV7Evidence}});
}

// Nodes keep only what does not repeat another column: a summary equal to the label, the
// attributes '{}' and the status 'fact' are stored as NULL and read back through columns of
// their old names. The unique keys of nodes and edges become named indexes, which a first
// build makes after its rows (packed) instead of growing them row by row; the look-up of
// edges by their end needs the end alone. Nodes are the parent of edges and aliases: the
// rebuild runs with foreign keys off, so dropping the old table deletes nothing else.
constexpr std::string_view kKnowledgeSchemaV8Nodes = R"sql(
CREATE TABLE knowledge_nodes_v8 (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  normalized_label TEXT NOT NULL,
  stored_summary TEXT,
  stored_attributes TEXT,
  stored_status TEXT,
  confidence REAL NOT NULL DEFAULT 1,
  summary TEXT GENERATED ALWAYS AS (COALESCE(stored_summary, label)) VIRTUAL,
  attributes TEXT GENERATED ALWAYS AS (COALESCE(stored_attributes, '{}')) VIRTUAL,
  status TEXT GENERATED ALWAYS AS (COALESCE(stored_status, 'fact')) VIRTUAL
);
INSERT INTO knowledge_nodes_v8 (id, snapshot_id, kind, label, normalized_label, stored_summary,
    stored_attributes, stored_status, confidence)
  SELECT id, snapshot_id, kind, label, normalized_label, NULLIF(summary, label),
    NULLIF(attributes, '{}'), NULLIF(status, 'fact'), confidence FROM knowledge_nodes;
DROP TABLE knowledge_nodes;
ALTER TABLE knowledge_nodes_v8 RENAME TO knowledge_nodes;
CREATE UNIQUE INDEX idx_knowledge_nodes_key ON knowledge_nodes(snapshot_id, kind, normalized_label);
)sql";
constexpr std::string_view kKnowledgeSchemaV8Edges = R"sql(
CREATE TABLE knowledge_edges_v8 (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES knowledge_index_snapshots(id) ON DELETE CASCADE,
  from_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  to_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  relation_type TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 1
);
INSERT INTO knowledge_edges_v8 (id, snapshot_id, from_node_id, to_node_id, relation_type, confidence)
  SELECT id, snapshot_id, from_node_id, to_node_id, relation_type, confidence FROM knowledge_edges;
DROP TABLE knowledge_edges;
ALTER TABLE knowledge_edges_v8 RENAME TO knowledge_edges;
CREATE UNIQUE INDEX idx_knowledge_edges_key ON knowledge_edges(from_node_id, to_node_id, relation_type);
CREATE INDEX idx_knowledge_edges_to_node ON knowledge_edges(to_node_id);
)sql";


// Edges and evidence keep no snapshot id: an edge belongs to the snapshot of its nodes and
// evidence to that of its chunk, and a snapshot's delete reaches them through those. The edge
// id's index is a named one, which a first build makes after its rows like the others.
constexpr std::string_view kKnowledgeSchemaV9Edges = R"sql(
CREATE TABLE knowledge_edges_v9 (
  id TEXT NOT NULL,
  from_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  to_node_id TEXT NOT NULL REFERENCES knowledge_nodes(id) ON DELETE CASCADE,
  relation_type TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 1
);
INSERT INTO knowledge_edges_v9 (id, from_node_id, to_node_id, relation_type, confidence)
  SELECT id, from_node_id, to_node_id, relation_type, confidence FROM knowledge_edges;
DROP TABLE knowledge_edges;
ALTER TABLE knowledge_edges_v9 RENAME TO knowledge_edges;
CREATE UNIQUE INDEX idx_knowledge_edges_id ON knowledge_edges(id);
CREATE UNIQUE INDEX idx_knowledge_edges_key ON knowledge_edges(from_node_id, to_node_id, relation_type);
CREATE INDEX idx_knowledge_edges_to_node ON knowledge_edges(to_node_id);
)sql";
constexpr std::string_view kKnowledgeSchemaV9Evidence = R"sql(
CREATE TABLE knowledge_evidence_v9 (
  id TEXT NOT NULL,
  node_id TEXT NOT NULL DEFAULT '',
  edge_id TEXT NOT NULL DEFAULT '',
  chunk_id TEXT NOT NULL REFERENCES knowledge_chunks(id) ON DELETE CASCADE,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  confidence REAL NOT NULL DEFAULT 1,
  CHECK (node_id <> '' OR edge_id <> '')
);
INSERT INTO knowledge_evidence_v9 (id, node_id, edge_id, chunk_id, start_line, end_line, confidence)
  SELECT id, node_id, edge_id, chunk_id, start_line, end_line, confidence FROM knowledge_evidence;
DROP TABLE knowledge_evidence;
ALTER TABLE knowledge_evidence_v9 RENAME TO knowledge_evidence;
CREATE INDEX idx_knowledge_evidence_chunk_id ON knowledge_evidence(chunk_id);
CREATE INDEX idx_knowledge_evidence_node_id ON knowledge_evidence(node_id) WHERE node_id <> '';
CREATE INDEX idx_knowledge_evidence_edge_only ON knowledge_evidence(edge_id) WHERE edge_id <> '' AND node_id = '';
)sql";

Status ApplyKnowledgeSchemaSteps(db::Database& db) {
  QUARN_TRY_WRAP(db.Exec("CREATE TABLE IF NOT EXISTS knowledge_store_schema (version INTEGER "
                         "PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)"),
                 "create knowledge store schema table");
  const std::int64_t version =
      QUARN_TRY_WRAP(db.QueryInt("SELECT COALESCE(MAX(version), 0) FROM knowledge_store_schema"),
                     "read knowledge store schema version");
  if (version > kKnowledgeStoreSchemaVersion) {
    return Fail(Sprintf("knowledge store schema version %d is newer than supported version %d",
                        version, kKnowledgeStoreSchemaVersion));
  }
  for (std::int64_t step = std::max<std::int64_t>(version, 0) + 1;
       step <= kKnowledgeStoreSchemaVersion; ++step) {
    switch (step) {
      case 1:
        QUARN_TRY_WRAP(db.ExecScript(kKnowledgeSchemaV1), "create knowledge store schema");
        break;
      case 2:
        // The index text of every chunk; step 7 builds the table that holds it anew.
        break;
      case 3:
        QUARN_TRY_WRAP(db.Exec("ALTER TABLE knowledge_bases ADD COLUMN config_revision INTEGER "
                               "NOT NULL DEFAULT 1"),
                       "add knowledge base configuration revision");
        break;
      case 4:
        for (std::string_view sql : kKnowledgeSchemaV4) {
          QUARN_TRY_WRAP(db.Exec(sql), "apply knowledge store schema v4");
        }
        break;
      case 5: {
        const std::int64_t evidence = QUARN_TRY_WRAP(
            db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                        "'knowledge_evidence'"),
            "apply knowledge store schema v5");
        for (std::string_view sql : kKnowledgeSchemaV5) {
          if (evidence == 0) break;
          QUARN_TRY_WRAP(db.Exec(sql), "apply knowledge store schema v5");
        }
        break;
      }
      case 6:
        for (const KnowledgeIndexStep& index : kKnowledgeSchemaV6) {
          if (!QUARN_TRY_WRAP(KnowledgeTableExists(db, index.table),
                              "apply knowledge store schema v6")) {
            continue;
          }
          QUARN_TRY_WRAP(db.Exec(index.sql), "apply knowledge store schema v6");
        }
        break;
      case 7:
        QUARN_TRY_WRAP(ApplyKnowledgeSchemaV7(db), "apply knowledge store schema v7");
        break;
      case 8:
        QUARN_TRY_WRAP(RebuildKnowledgeTables(db, {{"knowledge_nodes", kKnowledgeSchemaV8Nodes},
                                                   {"knowledge_edges", kKnowledgeSchemaV8Edges}}),
                       "apply knowledge store schema v8");
        break;
      case 9:
        QUARN_TRY_WRAP(
            RebuildKnowledgeTables(db, {{"knowledge_edges", kKnowledgeSchemaV9Edges},
                                        {"knowledge_evidence", kKnowledgeSchemaV9Evidence}}),
            "apply knowledge store schema v9");
        break;
      case 10:
        // Chunk texts may be stored compressed from here on (a BLOB in the text column): the
        // version keeps older programs from reading them as text.
        break;
    }
    QUARN_TRY_WRAP(db.Exec("INSERT INTO knowledge_store_schema (version) VALUES (?)", {step}),
                   "record knowledge store schema version");
  }
  return Ok();
}

bool IsKBIDByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

Error KBErrno(int err) { return Error(std::strerror(err)); }

// The checks of an open without the create flag: a missing file is the shared not-found.
Status CheckKnowledgeBaseFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(kKnowledgeBaseNotFound);
    return Fail(Wrap(KBErrno(err), "stat knowledge base database"));
  }
  if (!S_ISREG(info.st_mode)) return Fail("knowledge base database is not a regular file");
  return Ok();
}

}  // namespace

Result<std::string> normalizeKnowledgeBaseDatabaseID(std::string_view id) {
  const std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return Fail(kKnowledgeBaseNotFound);
  if (!std::all_of(trimmed.begin(), trimmed.end(), IsKBIDByte)) {
    return Fail("invalid knowledge base database identity");
  }
  return std::string(trimmed);
}

std::string knowledgeBaseDirectory(std::string_view session_dir) {
  return JoinPath(Dir(dao::rootDBPath(session_dir)), "knowledge-bases");
}

Result<std::string> KnowledgeBaseDatabasePath(std::string_view session_dir, std::string_view id) {
  const std::string normalized = QUARN_TRY(normalizeKnowledgeBaseDatabaseID(id));
  return JoinPath(knowledgeBaseDirectory(session_dir), normalized + ".db");
}

Result<OpenedKnowledgeBase> openKnowledgeBaseDatabase(std::string_view session_dir,
                                                      std::string_view id, bool create) {
  std::string path = QUARN_TRY(KnowledgeBaseDatabasePath(session_dir, id));
  if (!create) QUARN_TRY(CheckKnowledgeBaseFile(path));
  db::Database db = QUARN_TRY(db::OpenWithOptions(path, EnsureKnowledgeBaseSchema, true));
  return OpenedKnowledgeBase{std::move(db), std::move(path)};
}

Result<OpenedKnowledgeBase> openKnowledgeBaseReader(std::string_view session_dir,
                                                    std::string_view id) {
  std::string path = QUARN_TRY(KnowledgeBaseDatabasePath(session_dir, id));
  QUARN_TRY(CheckKnowledgeBaseFile(path));
  db::Database db = QUARN_TRY(db::OpenReader(path, EnsureKnowledgeBaseSchema, true));
  return OpenedKnowledgeBase{std::move(db), std::move(path)};
}

Status queryKnowledgeBaseDatabase(std::string_view session_dir, std::string_view id,
                                  const std::function<Status(db::Database&)>& fn) {
  OpenedKnowledgeBase opened = QUARN_TRY(openKnowledgeBaseDatabase(session_dir, id, false));
  return fn(opened.db);
}

Status queryKnowledgeBaseReader(std::string_view session_dir, std::string_view id,
                                const std::function<Status(db::Database&)>& fn) {
  OpenedKnowledgeBase opened = QUARN_TRY(openKnowledgeBaseReader(session_dir, id));
  return fn(opened.db);
}

namespace {

Status RunKnowledgeTx(const Context& ctx, db::Database& db, bool read_only,
                      const std::function<Status(db::Tx&)>& fn) {
  db::Tx tx = QUARN_TRY(db.BeginTx(ctx, db::TxOptions{.read_only = read_only}));
  Status result = fn(tx);
  if (!result) {
    (void)tx.Rollback();
    return result;
  }
  return tx.Commit();
}

}  // namespace

Status readKnowledgeBaseDatabase(const Context& ctx, std::string_view session_dir,
                                 std::string_view id, const std::function<Status(db::Tx&)>& fn) {
  OpenedKnowledgeBase opened = QUARN_TRY(openKnowledgeBaseReader(session_dir, id));
  return RunKnowledgeTx(ctx, opened.db, true, fn);
}

Status readKnowledgeBaseForIndexRun(const Context& ctx, std::string_view session_dir,
                                    std::string_view id, const std::function<Status(db::Tx&)>& fn) {
  OpenedKnowledgeBase opened = QUARN_TRY(openKnowledgeBaseDatabase(session_dir, id, false));
  return RunKnowledgeTx(ctx, opened.db, true, fn);
}

Status writeKnowledgeBaseDatabase(const Context& ctx, std::string_view session_dir,
                                  std::string_view id, bool create,
                                  const std::function<Status(db::Tx&)>& fn) {
  OpenedKnowledgeBase opened = QUARN_TRY(openKnowledgeBaseDatabase(session_dir, id, create));
  return RunKnowledgeTx(ctx, opened.db, false, fn);
}

Result<std::vector<std::string>> listKnowledgeBaseDatabaseIDs(std::string_view session_dir) {
  namespace fs = std::filesystem;
  const std::string dir = knowledgeBaseDirectory(session_dir);
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return Fail(Wrap(Error(ec.message()), "list knowledge base databases"));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Wrap(Error(ec.message()), "list knowledge base databases"));
    const std::string name = it->path().filename().string();
    if (name.size() < 3 || !name.ends_with(".db")) continue;
    const std::string stem = name.substr(0, name.size() - 3);
    Result<std::string> normalized = normalizeKnowledgeBaseDatabaseID(stem);
    if (!normalized || *normalized != stem) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    ids.push_back(stem);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Status deleteKnowledgeBaseDatabase(std::string_view session_dir, std::string_view id) {
  const std::string path = QUARN_TRY(KnowledgeBaseDatabasePath(session_dir, id));
  QUARN_TRY(db::Close(path));
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap(KBErrno(errno), "remove knowledge base database"));
    }
  }
  return Ok();
}

Status EnsureKnowledgeBaseSchema(db::Database& db) {
  // The steps rebuild tables that others reference; with foreign keys on, dropping one would
  // delete the rows that point at it. The setting only changes outside a transaction.
  const std::int64_t foreign_keys =
      QUARN_TRY_WRAP(db.QueryInt("PRAGMA foreign_keys"), "read knowledge store foreign keys");
  if (foreign_keys != 0) QUARN_TRY(db.Exec("PRAGMA foreign_keys = OFF"));
  auto restore = [&]() -> Status {
    if (foreign_keys != 0) QUARN_TRY(db.Exec("PRAGMA foreign_keys = ON"));
    return Ok();
  };
  if (Result<db::ExecResult> begun = db.Exec("BEGIN"); !begun) {
    (void)restore();
    return Fail(Wrap(begun.error(), "begin knowledge store schema"));
  }
  Status applied = ApplyKnowledgeSchemaSteps(db);
  if (!applied) {
    (void)db.Exec("ROLLBACK");
    (void)restore();
    return applied;
  }
  if (Result<db::ExecResult> committed = db.Exec("COMMIT"); !committed) {
    (void)db.Exec("ROLLBACK");
    (void)restore();
    return Fail(Wrap(committed.error(), "commit knowledge store schema"));
  }
  QUARN_TRY(restore());
  (void)db.Exec(Sprintf("PRAGMA cache_size = -%d", kKnowledgeStoreCacheKiB));
  return Ok();
}

}  // namespace quarn::session
