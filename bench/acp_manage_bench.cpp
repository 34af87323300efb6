// The editor's provider page and settings page over a large usage history: providers/list
// with 40 providers over 200,000 request rows, beside the sqlite3 command-line tool running
// the per-provider usage query on the same file, and settings/get.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/acp/manage/manage.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::acp::manage {
namespace {

constexpr int kProviders = 40;
constexpr int kRows = 200000;

// Answers go nowhere; the benchmark times the handler.
class DiscardHost : public Host {
 public:
  CatalogSnapshot catalogSnapshot() override { return {}; }
  void refreshProviderCatalog() override {}
  void applyACPArtifactSetting(bool) override {}
  Status withSessionMutationLease(std::string_view, const std::function<Status()>& fn) override {
    return fn();
  }
  Status notifyAvailableCommandsFor(std::string_view, const skills::Manager*) override {
    return Ok();
  }
  Result<std::pair<std::string, std::vector<std::string>>> resolveWorkspace(
      const ordered_json*, const ordered_json*, std::string_view cwd,
      const std::vector<std::string>*) override {
    return std::pair<std::string, std::vector<std::string>>{std::string(cwd), {}};
  }
  Status writeResponse(std::string_view, const ordered_json& result,
                       const std::optional<rpc::RPCError>& err) override {
    if (err) failed = true;
    benchmark::DoNotOptimize(result);
    return Ok();
  }
  Status writeMessage(const ordered_json&) override { return Ok(); }
  std::string manageWorkDir() override { return "/"; }
  bool failed = false;
};

// One configuration folder for every benchmark of this file.
struct Fixture {
  Fixture() {
    ::setenv("QUARN_DIR", (tmp.path() / "cfg").c_str(), 1);
    ordered_json providers = ordered_json::object();
    for (int i = 0; i < kProviders; ++i) {
      providers[Sprintf("p%02d", i)] = {{"api", "openai-chat"},
                                        {"apiKey", Sprintf("sk-bench-%02d-0123456789", i)},
                                        {"baseUrl", "http://127.0.0.1:1/v1"},
                                        {"models", {{{"id", "m1"}}, {{"id", "m2"}}}}};
    }
    tmp.Write(
        "cfg/settings.json",
        WriteJSON({{"defaultProvider", "p00"}, {"defaultModel", "m1"}, {"providers", providers}},
                  {.indent = 2}));
    db_path = (tmp.path() / "cfg" / "sessions" / "sessions.db").string();
    auto db = dao::OpenBunDatabase(db_path);
    if (!db) std::abort();
    auto st = db->RunInTx(Context::Background(), {}, [](const Context&, db::Tx& tx) -> Status {
      for (int i = 0; i < kRows; ++i) {
        const std::string ts =
            Sprintf("2026-%02d-%02dT%02d:%02d:00+08:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
        QUARN_TRY(tx.Exec(
            "INSERT INTO request_stats (timestamp,session_id,provider,protocol,model,"
            "input_tokens,output_tokens,total_tokens,duration_ms) VALUES (?,?,?,?,?,?,?,?,?)",
            {ts, std::string("s1"), Sprintf("p%02d", i % kProviders), std::string("openai-chat"),
             std::string("m1"), int64_t{10}, int64_t{5}, int64_t{15}, int64_t{100}}));
      }
      return Ok();
    });
    if (!st) std::abort();
  }
  testsupport::TempDir tmp;
  std::string db_path;
};

Fixture& SharedFixture() {
  static Fixture fixture;
  return fixture;
}

void Call(benchmark::State& state, std::string_view method) {
  DiscardHost host;
  const std::string line = Sprintf(R"({"jsonrpc":"2.0","id":1,"method":"%s"})", method);
  auto req = rpc::decodeRequest(rpc::Line::Copy(line));
  for (auto _ : state) HandleManageRequest(host, *req);
  if (host.failed) state.SkipWithError("the method answered an error");
}

void BM_ManageProvidersList(benchmark::State& state) {
  SharedFixture();
  Call(state, "quarn/manage/providers/list");
}
BENCHMARK(BM_ManageProvidersList)->Unit(benchmark::kMillisecond);

// The same usage query through the command-line tool, process start included.
void BM_SQLiteCLIProviderUsage(benchmark::State& state) {
  const std::string path = SharedFixture().db_path;
  for (auto _ : state) {
    ProcessOptions o;
    o.argv = {"sqlite3", path,
              "SELECT provider, COUNT(*) AS requests, MAX(timestamp) AS last_used_at FROM "
              "request_stats GROUP BY provider ORDER BY MAX(timestamp) DESC, requests DESC"};
    auto r = RunProcess(Context::Background(), o);
    if (!r || r->exit_code != 0) {
      state.SkipWithError("sqlite3 is not available");
      return;
    }
    benchmark::DoNotOptimize(r->stdout_data);
  }
}
BENCHMARK(BM_SQLiteCLIProviderUsage)->Unit(benchmark::kMillisecond);

void BM_ManageSettingsGet(benchmark::State& state) {
  SharedFixture();
  Call(state, "quarn/manage/settings/get");
}
BENCHMARK(BM_ManageSettingsGet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::acp::manage

// ---- knowledge bases ----
// knowledge-bases/query on a base of about 50,000 chunks through a spawned `quarn acp`, beside
// the service's Query on the same files in this process, and knowledge-bases/list of 200 bases.
// Needs the built binary: QUARN_BINARY, else the release build's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/session/knowledge_bases.hpp"

extern char** environ;

namespace quarn::acp::manage {
namespace {

using kbBenchClock = std::chrono::steady_clock;

double kbBenchMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A session folder with one base of 2,500 files of 20 sections each, indexed, and 199 more
// bases that were never indexed; a `quarn acp` child over it.
struct kbBenchFixture {
  testsupport::TempDir tmp;
  std::string sessions, big_id, binary;
  std::unique_ptr<agentruntime::knowledge::KnowledgeBaseService> service;
  int chunks = 0;
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  kbBenchFixture() {
    const char* env_binary = std::getenv("QUARN_BINARY");
    binary = env_binary && *env_binary
                 ? env_binary
                 : (std::filesystem::path(QUARN_SOURCE_DIR) / "build/release/cmd/quarn/quarn")
                       .string();
    sessions = (tmp.path() / "sessions").string();
    tmp.Write("cfg/settings.json",
              WriteJSON({{"defaultProvider", "loop"},
                         {"defaultModel", "m1"},
                         {"sessionDir", sessions},
                         {"providers",
                          {{"loop",
                            {{"api", "openai-chat"},
                             {"baseUrl", "http://127.0.0.1:9/v1"},
                             {"apiKey", "sk-bench"},
                             {"models", {{{"id", "m1"}}}}}}}}}));
    for (int f = 0; f < 2500; ++f) {
      std::string text;
      for (int s = 0; s < 20; ++s) {
        text += Sprintf("# Section %d of file %d\n", s, f);
        for (int l = 0; l < 12; ++l) {
          text += Sprintf("The retry worker %d handles backoff step %d for queue %d.\n", f, l, s);
        }
        text += "\n";
      }
      tmp.Write(Sprintf("tree/d%02d/file%04d.md", f / 100, f), text);
    }
    session::KnowledgeBaseSpec spec;
    spec.Name = "big";
    spec.RootDir = (tmp.path() / "tree").string();
    spec.PreprocessProfile = "notes";
    spec.Enabled = true;
    big_id = session::CreateKnowledgeBase(Context::Background(), sessions, spec)->ID;
    service = std::move(*agentruntime::knowledge::NewKnowledgeBaseServiceWithProviderFactory(
        sessions, 5000, 2097152, 6000, nullptr, {}));
    auto snapshot = service->IndexDurable(Context::Background(), big_id, "cli");
    if (!snapshot) std::abort();
    chunks = snapshot->ChunkCount;
    tmp.Write("small/a.md", "# A\nsmall\n");
    for (int i = 0; i < 199; ++i) {
      spec.Name = Sprintf("small %03d", i);
      spec.RootDir = (tmp.path() / "small").string();
      (void)session::CreateKnowledgeBase(Context::Background(), sessions, spec);
    }
    (void)dao::CloseDatabases();

    ::setenv("QUARN_DIR", (tmp.path() / "cfg").c_str(), 1);
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("LOOMCRAFTS_NO_UPDATE_CHECK", "1", 1);
    ::setenv("QUARN_RUNTIME_BUS_PORT", "59311", 1);
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, tmp.path().c_str());
    std::string acp = "acp";
    char* argv[] = {binary.data(), acp.data(), nullptr};
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    (void)call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})",
               1);
  }
  // One request; the line answering `id` ("" when the output ends).
  std::string call(const std::string& line, int id) {
    const std::string text = line + "\n";
    (void)::write(in, text.data(), text.size());
    const std::string marker = "\"id\":" + std::to_string(id) + ",";
    std::string got;
    while (readLine(got)) {
      if (got.find(marker) != std::string::npos) return got;
    }
    return "";
  }
  bool readLine(std::string& line) {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

kbBenchFixture& kbBench() {
  static kbBenchFixture* fixture = new kbBenchFixture();  // the child lives as long as the run
  return *fixture;
}

const char* const kKbBenchTerms[] = {"backoff step 7", "retry worker 1234", "queue 19",
                                     "Section 3 of file 2001"};

void BM_ManageKnowledgeQueryThroughACP(benchmark::State& state) {
  kbBenchFixture& f = kbBench();
  std::vector<double> ms;
  int id = 100, i = 0;
  for (auto _ : state) {
    const std::string line = WriteJSON(ordered_json{
        {"jsonrpc", "2.0"},
        {"id", ++id},
        {"method", "quarn/manage/knowledge-bases/query"},
        {"params", {{"id", f.big_id}, {"query", kKbBenchTerms[i++ % 4]}, {"limit", 8}}}});
    const auto start = kbBenchClock::now();
    const std::string answer = f.call(line.substr(0, line.size() - 1), id);
    ms.push_back(std::chrono::duration<double, std::milli>(kbBenchClock::now() - start).count());
    if (answer.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("query failed: " + answer.substr(0, 200)).c_str());
      return;
    }
  }
  state.counters["chunks"] = f.chunks;
  state.counters["p50_ms"] = kbBenchMedian(ms);
}
BENCHMARK(BM_ManageKnowledgeQueryThroughACP)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_KnowledgeServiceQuery(benchmark::State& state) {
  kbBenchFixture& f = kbBench();
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const auto start = kbBenchClock::now();
    auto r = f.service->Query(Context::Background(), f.big_id, kKbBenchTerms[i++ % 4], 8);
    ms.push_back(std::chrono::duration<double, std::milli>(kbBenchClock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.counters["p50_ms"] = kbBenchMedian(ms);
}
BENCHMARK(BM_KnowledgeServiceQuery)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ManageKnowledgeListOf200(benchmark::State& state) {
  kbBenchFixture& f = kbBench();
  std::vector<double> ms;
  int id = 10000;
  for (auto _ : state) {
    const std::string line = Sprintf(
        R"({"jsonrpc":"2.0","id":%d,"method":"quarn/manage/knowledge-bases/list"})", ++id);
    const auto start = kbBenchClock::now();
    const std::string answer = f.call(line, id);
    ms.push_back(std::chrono::duration<double, std::milli>(kbBenchClock::now() - start).count());
    if (answer.find("\"knowledgeBases\"") == std::string::npos) {
      state.SkipWithError(("list failed: " + answer.substr(0, 200)).c_str());
      return;
    }
  }
  state.counters["p50_ms"] = kbBenchMedian(ms);
}
BENCHMARK(BM_ManageKnowledgeListOf200)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace quarn::acp::manage
