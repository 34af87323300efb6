// Indexing a knowledge base on a generated tree of 5000 admitted files (code and documents,
// about 60 MB): the manifest scan with hashing against `find -type f -exec sha256sum {} +`
// on the same tree, a full graph build, and a build with 1% of the files changed that reuses
// the stored graph of the rest. Peak resident memory is reported as the counter "maxRSS_MB".
//
// The BM_KnowledgeIndexRun* cases time what a user waits for: a whole index job through the
// service that `quarn serve` uses (admission, durable run, scan, build and store), on trees of
// 2500 and 5000 files, then a re-index after 1% of the files changed and one after none did.
// Peak resident memory is the process's, so run one case per process for that figure
// (--benchmark_filter=...). BM_KnowledgeIndexFloor is the least a run can cost on the same
// tree: every file read and hashed, and the chunks of the files that changed (all of them on
// the first run) cut at lines and stored with their full-text rows in one transaction.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "internal/agentruntime/knowledge/admission.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/cache.hpp"
#include "internal/db/database.hpp"
#include "internal/session/knowledge_bases.hpp"
#include "internal/session/knowledge_database.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
namespace kb = agentruntime::knowledge;

constexpr int kIndexFiles = 5000;
constexpr int kChangedFiles = kIndexFiles / 100;
const Context kIndexCtx = Context::Background();

double MaxRSSMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// About 12 KB of code or prose per file, with imports, declarations, headings and links so
// that every builder has work.
std::string IndexFileText(int i, int variant, int files = kIndexFiles) {
  std::string text;
  const int kind = i % 4;
  if (kind == 0) {
    text +=
        "package pkg" + std::to_string(i % 50) + "\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n)\n\n";
    for (int f = 0; f < 40; ++f) {
      text += "func Fn" + std::to_string(f) +
              "(x int) int {\n\tfmt.Println(strings.Repeat(\"a\", x))\n";
      text += "\treturn Fn" + std::to_string((f + 1) % 40) + "(x - 1) + " +
              std::to_string(variant) +
              "\n}\n\n// A comment line that explains nothing in particular here.\n";
    }
  } else if (kind == 1) {
    text += "import os\nfrom pkg.sub import thing\n\n";
    for (int f = 0; f < 45; ++f) {
      text += "class Widget" + std::to_string(f) +
              ":\n    def run(self):\n        return os.path.join('a', 'b')\n\n";
      text += "# settings for package.json and tsconfig.json live elsewhere " +
              std::to_string(variant) + "\n";
    }
  } else if (kind == 2) {
    text += "import { a } from './a'\nconst b = require('b')\n\n";
    for (int f = 0; f < 50; ++f) {
      text += "function handler" + std::to_string(f) + "(req) {\n  return handler" +
              std::to_string((f + 3) % 50) + "(req) + " + std::to_string(variant) + ";\n}\n";
      text += "export const value" + std::to_string(f) + " = 'some string literal text';\n";
    }
  } else {
    for (int s = 0; s < 30; ++s) {
      text += "# Section " + std::to_string(s) + "\n\nSee [the guide](docs/file" +
              std::to_string((i + s) % files) + ".md#top) for details.\n";
      text += "**Term " + std::to_string(s) + "**: what the term means in this document.\n";
      text += "Clients MUST send requests in order " + std::to_string(s) + ".\n";
      text += "Plain prose follows to give the chunker something to cut into pieces, " +
              std::to_string(variant) + ".\n\n";
    }
  }
  while (text.size() < 12000) text += "// filler line to reach the size of a real source file\n";
  return text;
}

std::string IndexFilePath(int i) {
  static const char* kExts[] = {".go", ".py", ".ts", ".md"};
  return "dir" + std::to_string(i / 250) + "/sub" + std::to_string(i % 5) + "/file" +
         std::to_string(i) + kExts[i % 4];
}

struct IndexFixture {
  testsupport::TempDir sessions;
  testsupport::TempDir root;
  std::unique_ptr<kb::KnowledgeBaseService> service;
  session::KnowledgeBase base;
  session::KnowledgeGraphReusePlan incremental;
  std::uint64_t bytes = 0;

  IndexFixture() {
    for (int i = 0; i < kIndexFiles; ++i) {
      const std::string text = IndexFileText(i, 0);
      bytes += text.size();
      root.Write(IndexFilePath(i), text);
    }
    root.Write(".gitignore", "*.log\n");
    service = std::move(*kb::NewKnowledgeBaseServiceWithProviderFactory(
        sessions.path().string(), 5000, 2097152, 6000, nullptr, {}));
    session::KnowledgeBaseSpec spec;
    spec.Name = "bench";
    spec.RootDir = root.path().string();
    spec.PreprocessProfile = "mixed";
    spec.Enabled = true;
    base = *session::CreateKnowledgeBase(kIndexCtx, sessions.path().string(), spec);
  }

  // Stores a full build, changes 1% of the files and prepares the plan of the next build.
  void PrepareIncremental() {
    auto built = service->buildGraph(kIndexCtx, base.ID, "knowledge_index_bench", nullptr, {});
    (void)session::StoreKnowledgeGraphSnapshot(kIndexCtx, sessions.path().string(),
                                               std::move(built->snapshot));
    for (int i = 0; i < kChangedFiles; ++i) {
      const int file = i * (kIndexFiles / kChangedFiles);
      root.Write(IndexFilePath(file), IndexFileText(file, 1));
    }
    session::KnowledgeDiscoverySummary summary;
    auto manifest = service->scanFileManifest(kIndexCtx, nullptr, base, &summary);
    incremental = *session::PrepareKnowledgeGraphReusePlan(kIndexCtx, sessions.path().string(),
                                                           base.ID, *manifest);
  }
};

IndexFixture& Fixture() {
  static IndexFixture* fixture = new IndexFixture();  // outlives the benchmarks
  return *fixture;
}

void BM_KnowledgeScanAndHash(benchmark::State& state) {
  IndexFixture& f = Fixture();
  std::size_t files = 0;
  for (auto _ : state) {
    session::KnowledgeDiscoverySummary summary;
    auto manifest = f.service->scanFileManifest(kIndexCtx, nullptr, f.base, &summary);
    if (!manifest) state.SkipWithError(manifest.error().message().c_str());
    files = manifest ? manifest->size() : 0;
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["maxRSS_MB"] = MaxRSSMegabytes();
}
BENCHMARK(BM_KnowledgeScanAndHash)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindSha256sum(benchmark::State& state) {
  IndexFixture& f = Fixture();
  ProcessOptions options;
  options.argv = {"find", f.root.path().string(), "-type", "f", "-exec", "sha256sum", "{}", "+"};
  for (auto _ : state) {
    Result<ProcessResult> run = RunProcess(kIndexCtx, options);
    if (!run) state.SkipWithError(run.error().message().c_str());
  }
}
BENCHMARK(BM_FindSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KnowledgeBuildGraphFull(benchmark::State& state) {
  IndexFixture& f = Fixture();
  std::size_t files = 0, chunks = 0, nodes = 0, edges = 0;
  for (auto _ : state) {
    auto built = f.service->buildGraph(kIndexCtx, f.base.ID, "knowledge_index_full", nullptr, {});
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      break;
    }
    files = built->snapshot.Files.size();
    chunks = built->snapshot.Chunks.size();
    nodes = built->snapshot.Nodes.size();
    edges = built->snapshot.Edges.size();
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["maxRSS_MB"] = MaxRSSMegabytes();
}
BENCHMARK(BM_KnowledgeBuildGraphFull)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KnowledgeBuildGraphOnePercentChanged(benchmark::State& state) {
  IndexFixture& f = Fixture();
  if (f.incremental.FileGraphs.empty()) f.PrepareIncremental();
  std::size_t reused = f.incremental.FileGraphs.size();
  for (auto _ : state) {
    auto built = f.service->buildGraph(kIndexCtx, f.base.ID, "knowledge_index_incremental", nullptr,
                                       f.incremental);
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      break;
    }
  }
  state.counters["reused_files"] = static_cast<double>(reused);
  state.counters["maxRSS_MB"] = MaxRSSMegabytes();
}
BENCHMARK(BM_KnowledgeBuildGraphOnePercentChanged)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- Whole index runs through the service ------------------------------------------------

// A generated tree, a base over it and the service `quarn serve` builds (same limits, its
// source "webui"); one per tree size, kept for the life of the process.
struct RunFixture {
  int files = 0;
  testsupport::TempDir sessions;
  testsupport::TempDir root;
  std::shared_ptr<kb::KnowledgeBaseService> service;
  session::KnowledgeBase base;
  std::uint64_t bytes = 0;
  int round = 0;  // the variant the changed files carry now

  explicit RunFixture(int n) : files(n) {
    for (int i = 0; i < files; ++i) {
      const std::string text = IndexFileText(i, 0, files);
      bytes += text.size();
      root.Write(IndexFilePath(i), text);
    }
    service = std::move(*kb::NewKnowledgeBaseServiceWithProviderFactory(
        sessions.path().string(), 5000, 2097152, 6000, nullptr, {}));
  }

  session::KnowledgeBase NewBase() {
    session::KnowledgeBaseSpec spec;
    spec.Name = "bench";
    spec.RootDir = root.path().string();
    spec.PreprocessProfile = "mixed";
    spec.Enabled = true;
    return *session::CreateKnowledgeBase(kIndexCtx, sessions.path().string(), spec);
  }

  Result<session::KnowledgeSnapshot> RunIndex(const std::string& id) {
    auto job = service->StartIndex(kIndexCtx, id, "webui");
    if (!job) return Fail(job.error());
    return (*job)->Wait(kIndexCtx);
  }

  // One run; its file count, or the benchmark skipped with the run's error and false.
  bool RunIndexOrSkip(benchmark::State& state, const std::string& id, int* stored_files) {
    auto snapshot = RunIndex(id);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().message().c_str());
      return false;
    }
    if (stored_files) *stored_files = snapshot->FileCount;
    return true;
  }

  // Bytes of the base's file once its log is checkpointed into it.
  double StoreMegabytes(const std::string& id) {
    const std::string path = *session::KnowledgeBaseDatabasePath(sessions.path().string(), id);
    (void)db::Close(path);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<double>(size) / 1e6;
  }

  void ChangeOnePercent() {
    ++round;
    const int changed = files / 100;
    for (int i = 0; i < changed; ++i) {
      const int file = i * (files / changed);
      root.Write(IndexFilePath(file), IndexFileText(file, round, files));
    }
  }
};

RunFixture& RunFixtureOf(int files) {
  static std::map<int, RunFixture*>* fixtures = new std::map<int, RunFixture*>();
  auto& slot = (*fixtures)[files];
  if (slot == nullptr) slot = new RunFixture(files);  // outlives the benchmarks
  return *slot;
}

void BM_KnowledgeIndexRunFull(benchmark::State& state) {
  RunFixture& f = RunFixtureOf(static_cast<int>(state.range(0)));
  std::string id;
  int stored_files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!id.empty()) (void)session::DeleteKnowledgeBase(kIndexCtx, f.sessions.path().string(), id);
    id = f.NewBase().ID;
    state.ResumeTiming();
    if (!f.RunIndexOrSkip(state, id, &stored_files)) return;
  }
  const double store_mb = f.StoreMegabytes(id);
  state.counters["files"] = stored_files;
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(stored_files),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["text_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["store_MB"] = store_mb;
  state.counters["store_per_text"] = store_mb / (static_cast<double>(f.bytes) / 1e6);
  state.counters["maxRSS_MB"] = MaxRSSMegabytes();
}
BENCHMARK(BM_KnowledgeIndexRunFull)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A base indexed once, then re-indexed after 1% of the files changed (arg 1) or none (0).
void BM_KnowledgeIndexRunAgain(benchmark::State& state) {
  RunFixture& f = RunFixtureOf(5000);
  const bool change = state.range(0) != 0;
  const std::string id = f.NewBase().ID;
  if (!f.RunIndexOrSkip(state, id, nullptr)) return;
  int stored_files = 0;
  for (auto _ : state) {
    if (change) {
      state.PauseTiming();
      f.ChangeOnePercent();
      state.ResumeTiming();
    }
    if (!f.RunIndexOrSkip(state, id, &stored_files)) return;
  }
  state.counters["files"] = stored_files;
  state.counters["store_MB"] = f.StoreMegabytes(id);
  state.counters["maxRSS_MB"] = MaxRSSMegabytes();
}
BENCHMARK(BM_KnowledgeIndexRunAgain)
    ->ArgName("changed_percent")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The floor of an index run: a file table of path and hash, chunks of about 4 KB cut at line
// ends, and a full-text table over the chunks. Arg 100 indexes the whole tree into a new file;
// arg 1 re-indexes after 1% of the files changed, replacing only their chunks.
struct FloorStore {
  db::Database db;
  explicit FloorStore(const std::string& path) {
    db = std::move(*db::Open(path));
    (void)db.ExecScript(R"sql(
CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, sha TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY, path TEXT NOT NULL, text TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS chunks_path ON chunks(path);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, content='chunks', content_rowid='id');
)sql");
  }

  Status Run(const fs::path& root) {
    std::map<std::string, std::string> stored;
    {
      db::Statement st = QUARN_TRY(db.Query("SELECT path, sha FROM files"));
      while (QUARN_TRY(st.Step())) stored.emplace(st.Text(0), st.Text(1));
    }
    db::Tx tx = QUARN_TRY(db.BeginTx(kIndexCtx));
    db::Statement put_file =
        QUARN_TRY(tx.Prepare("INSERT OR REPLACE INTO files (path, sha) VALUES (?, ?)"));
    db::Statement old_chunks =
        QUARN_TRY(tx.Prepare("SELECT id, text FROM chunks WHERE path = ?"));
    db::Statement drop_fts = QUARN_TRY(
        tx.Prepare("INSERT INTO chunks_fts (chunks_fts, rowid, text) VALUES ('delete', ?, ?)"));
    db::Statement drop_chunks = QUARN_TRY(tx.Prepare("DELETE FROM chunks WHERE path = ?"));
    db::Statement put_chunk =
        QUARN_TRY(tx.Prepare("INSERT INTO chunks (path, text) VALUES (?, ?) RETURNING id"));
    db::Statement put_fts =
        QUARN_TRY(tx.Prepare("INSERT INTO chunks_fts (rowid, text) VALUES (?, ?)"));
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), root).string();
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      const std::string sha = kb::knowledgeSHA256(text);
      if (auto it = stored.find(rel); it != stored.end() && it->second == sha) continue;
      QUARN_TRY(old_chunks.BindAll(std::vector<db::Value>{rel}));
      while (QUARN_TRY(old_chunks.Step())) {
        QUARN_TRY(drop_fts.BindAll(std::vector<db::Value>{old_chunks.Int(0), old_chunks.Text(1)}));
        QUARN_TRY(drop_fts.Exec());
        QUARN_TRY(drop_fts.Reset());
      }
      QUARN_TRY(old_chunks.Reset());
      QUARN_TRY(drop_chunks.BindAll(std::vector<db::Value>{rel}));
      QUARN_TRY(drop_chunks.Exec());
      QUARN_TRY(drop_chunks.Reset());
      for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.size(), at + 4000);
        if (end < text.size()) {
          const std::size_t nl = text.rfind('\n', end);
          if (nl != std::string::npos && nl > at) end = nl + 1;
        }
        const std::string piece = text.substr(at, end - at);
        at = end;
        QUARN_TRY(put_chunk.BindAll(std::vector<db::Value>{rel, piece}));
        QUARN_TRY(put_chunk.Step());
        const std::int64_t id = put_chunk.Int(0);
        QUARN_TRY(put_chunk.Reset());
        QUARN_TRY(put_fts.BindAll(std::vector<db::Value>{id, piece}));
        QUARN_TRY(put_fts.Exec());
        QUARN_TRY(put_fts.Reset());
      }
      QUARN_TRY(put_file.BindAll(std::vector<db::Value>{rel, sha}));
      QUARN_TRY(put_file.Exec());
      QUARN_TRY(put_file.Reset());
    }
    return tx.Commit();
  }
};

void BM_KnowledgeIndexFloor(benchmark::State& state) {
  RunFixture& f = RunFixtureOf(5000);
  const bool full = state.range(0) == 100;
  testsupport::TempDir dir;
  int n = 0;
  std::unique_ptr<FloorStore> store;
  if (!full) {
    store = std::make_unique<FloorStore>((dir.path() / "floor.db").string());
    if (Status run = store->Run(f.root.path()); !run) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (full) {
      store.reset();
      const fs::path path = dir.path() / ("floor" + std::to_string(n++) + ".db");
      store = std::make_unique<FloorStore>(path.string());
    } else {
      f.ChangeOnePercent();
    }
    state.ResumeTiming();
    if (Status run = store->Run(f.root.path()); !run) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
  }
  state.counters["maxRSS_MB"] = MaxRSSMegabytes();
}
BENCHMARK(BM_KnowledgeIndexFloor)
    ->ArgName("changed_percent")
    ->Arg(100)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace quarn
