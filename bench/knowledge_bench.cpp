// The knowledge-base store against the sqlite3 command-line shell on the same machine: storing
// a large snapshot (the shell importing the same rows into the same schema), the graph query
// (the shell running the same MATCH, bm25 order and limit) and listing 200 bases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/dao/knowledge_fts.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/knowledge_bases.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using session::KnowledgeGraphSnapshot;

constexpr int kFiles = 2500;
constexpr int kChunksPerFile = 20;  // 50,000 chunks
constexpr int kNodes = 20000;
constexpr int kEdges = 40000;
constexpr int kEvidence = 60000;
constexpr const char* kSqlite3 = "/usr/bin/sqlite3";
const Context kBenchCtx = Context::Background();

std::string ChunkText(int i) {
  return "chunk " + std::to_string(i) + " term" + std::to_string(i % 997) + " alpha beta gamma " +
         "word" + std::to_string(i % 113) + " delta epsilon the quick brown fox jumps";
}

// The same graph for the store and for the shell.
KnowledgeGraphSnapshot BenchGraph(const session::KnowledgeBase& base) {
  KnowledgeGraphSnapshot g;
  g.BaseConfigRevision = base.ConfigRevision;
  g.Snapshot.ID = "snap";
  g.Snapshot.KnowledgeBaseID = base.ID;
  const std::string& s = g.Snapshot.ID;
  for (int f = 0; f < kFiles; ++f) {
    g.Files.push_back({"f" + std::to_string(f), s, "dir/file" + std::to_string(f) + ".md",
                       "sha" + std::to_string(f), 4096, "text/markdown", "", "indexed"});
    for (int c = 0; c < kChunksPerFile; ++c) {
      const int i = f * kChunksPerFile + c;
      g.Chunks.push_back({"c" + std::to_string(i), s, "f" + std::to_string(f), "", c, ChunkText(i),
                          c * 10 + 1, c * 10 + 10, "csha" + std::to_string(i)});
    }
  }
  for (int n = 0; n < kNodes; ++n) {
    g.Nodes.push_back({"n" + std::to_string(n), s, n % 2 ? "symbol" : "concept",
                       "Entity " + std::to_string(n), "entity " + std::to_string(n), "", "fact",
                       1});
  }
  for (int e = 0; e < kEdges; ++e) {
    const int from = e % kNodes;
    const int to = (from + 1 + e / kNodes * 7) % kNodes;
    g.Edges.push_back({"e" + std::to_string(e), s, "n" + std::to_string(from),
                       "n" + std::to_string(to), e % 3 ? "calls" : "references", 0.9});
  }
  for (int v = 0; v < kEvidence; ++v) {
    const bool node = v % 3 != 0;
    g.Evidence.push_back({"v" + std::to_string(v), s, node ? "n" + std::to_string(v % kNodes) : "",
                          node ? "" : "e" + std::to_string(v % kEdges),
                          "c" + std::to_string(v % (kFiles * kChunksPerFile)), 1, 2, 1});
  }
  return g;
}

std::string CSV(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string FormatNumber(double v) { return std::to_string(v); }

// Writes the graph's rows as CSV files and the shell script that imports them.
std::string WriteImport(const fs::path& dir, const KnowledgeGraphSnapshot& g,
                        const session::KnowledgeBase& base) {
  auto open = [&](const char* name) { return std::ofstream(dir / name); };
  {
    auto out = open("snap.csv");
    out << CSV("snap") << ',' << CSV(base.ID) << ",\"\",\"completed\",2," << kFiles << ','
        << kFiles * kChunksPerFile << ',' << kNodes << ',' << kEdges
        << ",\"2025-01-01T00:00:00Z\",\"2025-01-01T00:00:01Z\",\"\",\"\",\"\"\n";
  }
  {
    auto out = open("files.csv");
    for (const auto& f : g.Files) {
      out << CSV(f.ID) << ',' << CSV(f.SnapshotID) << ',' << CSV(f.RelativePath) << ','
          << CSV(f.ContentSHA256) << ',' << f.ByteSize << ',' << CSV(f.MediaType) << ','
          << CSV(f.Title) << ',' << CSV(f.Status) << '\n';
    }
  }
  {
    auto out = open("chunks.csv");
    auto fts = open("fts.csv");
    for (const auto& c : g.Chunks) {
      out << CSV(c.ID) << ',' << CSV(c.SnapshotID) << ',' << CSV(c.FileID) << ',' << c.Ordinal
          << ',' << CSV(c.Text) << ',' << c.StartLine << ',' << c.EndLine << ','
          << CSV(c.ContentSHA256) << '\n';
      fts << CSV(c.ID) << ',' << CSV(c.SnapshotID) << ',' << CSV(dao::KnowledgeFTSIndexText(c.Text))
          << '\n';
    }
  }
  {
    auto out = open("nodes.csv");
    for (const auto& n : g.Nodes) {
      out << CSV(n.ID) << ',' << CSV(n.SnapshotID) << ',' << CSV(n.Kind) << ',' << CSV(n.Label)
          << ',' << CSV(n.NormalizedLabel) << ',' << CSV(n.Summary) << ",\"{}\"," << CSV(n.Status)
          << ',' << FormatNumber(n.Confidence) << '\n';
    }
  }
  {
    auto out = open("edges.csv");
    for (const auto& e : g.Edges) {
      out << CSV(e.ID) << ',' << CSV(e.SnapshotID) << ',' << CSV(e.FromNodeID) << ','
          << CSV(e.ToNodeID) << ',' << CSV(e.RelationType) << ',' << FormatNumber(e.Confidence)
          << '\n';
    }
  }
  {
    auto out = open("evidence.csv");
    for (const auto& v : g.Evidence) {
      out << CSV(v.ID) << ',' << CSV(v.SnapshotID) << ',' << CSV(v.NodeID) << ',' << CSV(v.EdgeID)
          << ',' << CSV(v.ChunkID) << ',' << v.StartLine << ',' << v.EndLine << ','
          << FormatNumber(v.Confidence) << '\n';
    }
  }
  const std::string d = dir.string() + "/";
  return "PRAGMA foreign_keys=ON;\nPRAGMA synchronous=NORMAL;\nBEGIN IMMEDIATE;\n.mode csv\n"
         ".import " +
         d +
         "snap.csv knowledge_index_snapshots\n"
         ".import " +
         d +
         "files.csv knowledge_files\n"
         ".import " +
         d +
         "chunks.csv knowledge_chunks\n"
         ".import " +
         d +
         "fts.csv knowledge_chunk_fts\n"
         ".import " +
         d +
         "nodes.csv knowledge_nodes\n"
         ".import " +
         d +
         "edges.csv knowledge_edges\n"
         ".import " +
         d +
         "evidence.csv knowledge_evidence\n"
         "UPDATE knowledge_bases SET active_snapshot_id = 'snap';\nCOMMIT;\n";
}

Result<ProcessResult> RunShell(const std::string& db, const std::string& input) {
  ProcessOptions options;
  options.argv = {kSqlite3, "-batch", db};
  options.stdin_data = input;
  return RunProcess(kBenchCtx, options);
}

session::KnowledgeBase MakeBase(const std::string& dir, const std::string& root) {
  session::KnowledgeBaseSpec spec;
  spec.Name = "bench";
  spec.RootDir = root;
  spec.PreprocessProfile = "code";
  Result<session::KnowledgeBase> base = session::CreateKnowledgeBase(kBenchCtx, dir, spec);
  return base ? *base : session::KnowledgeBase{};
}

std::string BaseFile(const std::string& dir, const std::string& id) {
  return *session::KnowledgeBaseDatabasePath(dir, id);
}

double FileMB(const std::string& path) {
  std::error_code ec;
  double total = 0;
  for (const char* suffix : {"", "-wal"}) {
    const auto size = fs::file_size(path + suffix, ec);
    if (!ec) total += static_cast<double>(size);
  }
  return total / (1024.0 * 1024.0);
}

void BM_StoreSnapshot(benchmark::State& state) {
  testsupport::TempDir root;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    const session::KnowledgeBase base = MakeBase(dir.path().string(), root.path().string());
    KnowledgeGraphSnapshot g = BenchGraph(base);
    state.ResumeTiming();
    Result<session::KnowledgeSnapshot> stored =
        session::StoreKnowledgeGraphSnapshot(kBenchCtx, dir.path().string(), std::move(g));
    state.PauseTiming();
    if (!stored) state.SkipWithError(stored.error().message().c_str());
    (void)dao::CloseDatabases();
    state.counters["file_MB"] = FileMB(BaseFile(dir.path().string(), base.ID));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// The shell importing the same rows (full-text rows with the same index text) into a file
// with the same schema, foreign keys on, in one transaction; its start-up is included.
void BM_Sqlite3ShellImport(benchmark::State& state) {
  if (!fs::exists(kSqlite3)) {
    state.SkipWithError("no sqlite3 shell");
    return;
  }
  testsupport::TempDir root;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    const session::KnowledgeBase base = MakeBase(dir.path().string(), root.path().string());
    (void)dao::CloseDatabases();
    const std::string script = WriteImport(dir.path(), BenchGraph(base), base);
    const std::string file = BaseFile(dir.path().string(), base.ID);
    state.ResumeTiming();
    Result<ProcessResult> run = RunShell(file, script);
    state.PauseTiming();
    if (!run || run->exit_code != 0 || !run->stderr_data.empty()) {
      state.SkipWithError(run ? run->stderr_data.c_str() : run.error().message().c_str());
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Sqlite3ShellImport)->Unit(benchmark::kMillisecond)->Iterations(3);

struct StoredBase {
  testsupport::TempDir dir;
  testsupport::TempDir root;
  session::KnowledgeBase base;
  bool ok = false;
};

StoredBase& Stored() {
  static StoredBase* stored = [] {
    auto* s = new StoredBase();
    s->base = MakeBase(s->dir.path().string(), s->root.path().string());
    s->ok =
        session::StoreKnowledgeGraphSnapshot(kBenchCtx, s->dir.path().string(), BenchGraph(s->base))
            .has_value();
    return s;
  }();
  return *stored;
}

constexpr const char* kBenchQuery = "term42 alpha";

void BM_QueryKnowledgeGraph(benchmark::State& state) {
  StoredBase& s = Stored();
  if (!s.ok) {
    state.SkipWithError("store failed");
    return;
  }
  for (auto _ : state) {
    Result<session::KnowledgeGraphQuery> q =
        session::QueryKnowledgeGraph(kBenchCtx, s.dir.path().string(), s.base.ID, kBenchQuery, 0);
    if (!q) state.SkipWithError(q.error().message().c_str());
    benchmark::DoNotOptimize(q);
  }
  state.counters["file_MB"] = FileMB(BaseFile(s.dir.path().string(), s.base.ID));
}
BENCHMARK(BM_QueryKnowledgeGraph)->Unit(benchmark::kMillisecond);

// The same MATCH expression, bm25 order and limit through the shell, start-up included.
void BM_Sqlite3ShellMatch(benchmark::State& state) {
  StoredBase& s = Stored();
  if (!s.ok || !fs::exists(kSqlite3)) {
    state.SkipWithError("store failed or no sqlite3 shell");
    return;
  }
  const std::string sql =
      "SELECT c.id, f.relative_path, c.text FROM knowledge_chunk_fts JOIN knowledge_chunks AS c "
      "ON c.id = knowledge_chunk_fts.chunk_id JOIN knowledge_files AS f ON f.id = c.file_id "
      "WHERE knowledge_chunk_fts.snapshot_id = 'snap' AND knowledge_chunk_fts MATCH '" +
      dao::knowledgeFTSQuery(kBenchQuery) +
      "' ORDER BY bm25(knowledge_chunk_fts), c.ordinal LIMIT 8;\n";
  const std::string file = BaseFile(s.dir.path().string(), s.base.ID);
  for (auto _ : state) {
    Result<ProcessResult> run = RunShell(file, sql);
    if (!run || run->exit_code != 0) state.SkipWithError("sqlite3 shell failed");
  }
}
BENCHMARK(BM_Sqlite3ShellMatch)->Unit(benchmark::kMillisecond);

void BM_ListKnowledgeBases200(benchmark::State& state) {
  testsupport::TempDir dir, root;
  for (int i = 0; i < 200; ++i) (void)MakeBase(dir.path().string(), root.path().string());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::vector<session::KnowledgeBase>> list =
        session::ListKnowledgeBases(kBenchCtx, dir.path().string());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!list || list->size() != 200) state.SkipWithError("listing failed");
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
  (void)dao::CloseDatabases();
}
BENCHMARK(BM_ListKnowledgeBases200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
