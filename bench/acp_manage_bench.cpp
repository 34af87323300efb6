// The editor's provider page and settings page over a large usage history: providers/list
// with 40 providers over 200,000 request rows, beside the sqlite3 command-line tool running
// the per-provider usage query on the same file, and settings/get.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "internal/acp/manage/manage.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::acp::manage {
namespace {

// Row i belongs to provider i % kProviders, so 200,000 rows over 40 providers give each one 5,000.
// The ids are printed with two digits, p00 to p39, in the settings and in the rows alike, and must
// stay equal for usage to match a configured provider.
constexpr int kProviders = 40;
constexpr int kRows = 200000;

// Answers go nowhere; the benchmark times the handler.
class DiscardHost : public Host {
 public:
  CatalogSnapshot catalogSnapshot() override { return {}; }
  void refreshProviderCatalog() override {}
  void applyACPArtifactSetting(bool) override {}
  // Runs the mutation at once on the caller's thread and hands back its status. No lease is taken,
  // as each benchmark drives its host from a single thread.
  Status withSessionMutationLease(std::string_view, const std::function<Status()>& fn) override {
    return fn();
  }
  Status notifyAvailableCommandsFor(std::string_view, const skills::Manager*) override {
    return Ok();
  }
  Result<std::pair<std::string, std::vector<std::string>>> resolveWorkspace(
      const ordered_json*, const ordered_json*, std::string_view cwd,
      const std::vector<std::string>*) override {
    // Echoes the given folder with an empty list beside it, so no path is resolved inside the
    // timed call.
    return std::pair<std::string, std::vector<std::string>>{std::string(cwd), {}};
  }
  Status writeResponse(std::string_view, const ordered_json& result,
                       const std::optional<rpc::RPCError>& err) override {
    // Only the fact of an error is kept, not its text. The loops do not look at it between calls,
    // so the check costs nothing while the clock runs.
    if (err) failed = true;
    benchmark::DoNotOptimize(result);
    return Ok();
  }
  Status writeMessage(const ordered_json&) override { return Ok(); }
  std::string manageWorkDir() override { return "/"; }
  void SetDisabledSkills(const std::vector<std::string>&) override {}
  std::string activeSessionWorkDir(std::string_view) override { return ""; }
  // Answers a failure until a benchmark fills `cron`, so cron methods need it set before their
  // first request, as BM_ManageCronList does.
  Result<ManageCron> ensureManageCron() override {
    if (cron) return *cron;
    return Fail("ACP cron runtime prerequisites are unavailable");
  }
  // Never reset during a run: one failed call out of thousands is enough to have the whole run
  // reported as skipped with an error.
  bool failed = false;
  std::optional<ManageCron> cron;
};

// One configuration folder for every benchmark of this file.
struct Fixture {
  // QUARN_DIR is set for the whole process and not put back. kbBenchFixture later points it at a
  // folder of its own, so benchmarks that rely on this folder have to run before the knowledge
  // base ones.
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
    // A constructor has no benchmark state to report to, so a failed setup ends the process
    // instead of timing an empty or half-filled database.
    if (!db) std::abort();
    // One transaction holds all the inserts, which saves a commit per row. A failing insert leaves
    // the lambda early through QUARN_TRY, and the status then reaches the abort below.
    auto st = db->RunInTx(Context::Background(), {}, [](const Context&, db::Tx& tx) -> Status {
      for (int i = 0; i < kRows; ++i) {
        // Days stop at 28 so that every month has them. Row 13 gets month 2, day 14, hour 13 and
        // minute 13: 2026-02-14T13:13:00+08:00. Fixed widths and a single offset make text order
        // equal time order, which MAX(timestamp) in the usage query depends on.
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

// Built on the first call and shared from then on. The library may enter a benchmark function
// several times to settle its iteration count, and the 200,000 rows must not be inserted again
// each time.
Fixture& SharedFixture() {
  static Fixture fixture;
  return fixture;
}

// Drives one method that takes no parameters. The request is decoded once before the loop, so the
// time covers the handler and the discarded answer but not the parsing of the line.
void Call(benchmark::State& state, std::string_view method) {
  DiscardHost host;
  const std::string line = Sprintf(R"({"jsonrpc":"2.0","id":1,"method":"%s"})", method);
  auto req = rpc::decodeRequest(rpc::Line::Copy(line));
  for (auto _ : state) HandleManageRequest(host, *req);
  if (host.failed) state.SkipWithError("the method answered an error");
}

void BM_ManageProvidersList(benchmark::State& state) {
  // Called for its side effect: the handler finds the settings and the database through QUARN_DIR,
  // which the fixture sets. Being ahead of the loop, the setup is not timed.
  SharedFixture();
  Call(state, "quarn/manage/providers/list");
}
BENCHMARK(BM_ManageProvidersList)->Unit(benchmark::kMillisecond);

// The same usage query through the command-line tool, process start included.
void BM_SQLiteCLIProviderUsage(benchmark::State& state) {
  // Fetching the path builds the fixture if no earlier benchmark did, so this one also works when
  // a filter selects it alone.
  const std::string path = SharedFixture().db_path;
  for (auto _ : state) {
    ProcessOptions o;
    o.argv = {"sqlite3", path,
              "SELECT provider, COUNT(*) AS requests, MAX(timestamp) AS last_used_at FROM "
              "request_stats GROUP BY provider ORDER BY MAX(timestamp) DESC, requests DESC"};
    auto r = RunProcess(Context::Background(), o);
    // A tool that could not be started gives an empty result, and one that ran but failed gives a
    // nonzero exit code. Either would otherwise be timed as a very fast query.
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

// ---- cron jobs: cron/list over 5,000 jobs beside sqlite3 selecting the same rows ----

constexpr int kCronJobs = 5000;

// Holds 5,000 jobs in a session folder apart from the one under QUARN_DIR. Handlers reach it
// through the scheduler and store placed in the host, and the command-line tool through
// session_dir.
struct CronFixture {
  CronFixture() {
    session_dir = (tmp.path() / "sessions").string();
    store = std::make_shared<cron::SQLiteCronStore>(session_dir);
    const Time base = Time::FromUnix(1767225600);
    for (int i = 0; i < kCronJobs; ++i) {
      cron::CronJob job;
      job.ID = Sprintf("cron-%05d", i);
      job.Name = Sprintf("job %d", i);
      job.Prompt = "Summarise the day's changes";
      job.Schedule = "@daily";
      job.Mode = "yolo";
      job.Enabled = true;
      // Each job is created one second after the one before, so newest first is a definite order
      // with cron-04999 at the top. The next run is the same for all of them.
      job.CreatedAt = base + std::chrono::seconds(i);
      job.NextRun = base + std::chrono::hours(24);
      if (!store->Create(job)) std::abort();
    }
    cron::SchedulerOptions options;
    options.store = store;
    // The scheduler shares the store with the fixture and is only constructed here. Nothing in the
    // fixture starts it, so no job is asked to run while the list is timed.
    scheduler = std::make_shared<cron::Scheduler>(std::move(options));
  }
  // Declared first and therefore destroyed last, after the store and the scheduler that use files
  // in it.
  testsupport::TempDir tmp;
  std::string session_dir;
  std::shared_ptr<cron::SQLiteCronStore> store;
  std::shared_ptr<cron::Scheduler> scheduler;
};

CronFixture& SharedCronFixture() {
  static CronFixture fixture;
  return fixture;
}

void BM_ManageCronList(benchmark::State& state) {
  CronFixture& fixture = SharedCronFixture();
  DiscardHost host;
  // Copies the shared pointers into the host. Without this line ensureManageCron fails and the run
  // ends as skipped.
  host.cron = ManageCron{fixture.scheduler, fixture.store};
  auto req = rpc::decodeRequest(
      rpc::Line::Copy(R"({"jsonrpc":"2.0","id":1,"method":"quarn/manage/cron/list"})"));
  for (auto _ : state) HandleManageRequest(host, *req);
  if (host.failed) state.SkipWithError("cron/list answered an error");
}
BENCHMARK(BM_ManageCronList)->Unit(benchmark::kMillisecond);

// The same rows in the same order through the command-line tool, process start included.
void BM_SQLiteCLICronJobs(benchmark::State& state) {
  const std::string path =
      (std::filesystem::path(SharedCronFixture().session_dir) / "sessions.db").string();
  for (auto _ : state) {
    ProcessOptions o;
    // The id breaks ties between equal creation times, and -json makes the tool format every
    // column, so its time includes producing JSON as the handler's does.
    o.argv = {"sqlite3", "-json", path, "SELECT * FROM cron_jobs ORDER BY created_at DESC, id"};
    auto r = RunProcess(Context::Background(), o);
    if (!r || r->exit_code != 0) {
      state.SkipWithError("sqlite3 is not available");
      return;
    }
    benchmark::DoNotOptimize(r->stdout_data);
  }
}
BENCHMARK(BM_SQLiteCLICronJobs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::acp::manage

// ---- application settings and serve configuration pages ----
// application/patch over the 40-provider settings file, and serve/patch over a 64 KiB
// hand-written serve.json whose members the record does not model must all be kept.
namespace quarn::acp::manage {
namespace {

// Writes the file once per process: the static is initialised by the first call and later calls do
// nothing. Repetitions therefore patch the file as the previous one left it, not a fresh copy.
void EnsureHandWrittenServeFile() {
  static const bool written = [] {
    ordered_json notes = ordered_json::object();
    // Adds notes until their compact form reaches 65,536 bytes. The file ends up larger, since it
    // is indented and has other members. Serialising the whole object on every pass is slow but
    // happens outside the timed loop.
    for (int i = 0; notes.dump().size() < 64 * 1024; ++i) {
      // RawJSON carries the number as text. The trailing zero of 1.50 would be lost if the value
      // went through a double, so it shows a member that has to be kept as written.
      notes[Sprintf("note%04d", i)] = {{"text", std::string(48, 'x')}, {"ratio", RawJSON("1.50")}};
    }
    ordered_json doc = {
        {"api",
         {{"auth", {{"enabled", true}, {"tokens", {"tok-bench-1", "tok-bench-2"}}}},
          {"cors", {{"enabled", true}, {"allowOrigins", {"http://127.0.0.1:3000"}}}}}},
        {"hooks", {{"pre_tool_call", "/hooks/pre.sh"}}},
        {"channels", {{"wechat", {{"cred_path", "/creds/wx.json"}, {"allowedUsers", {"u1"}}}}}},
        {"notes", std::move(notes)}};
    // SharedFixture is called here, so the configuration folder exists and QUARN_DIR points at it
    // before the file is written.
    SharedFixture().tmp.Write("cfg/serve.json", WriteJSON(doc, {.indent = 2}));
    return true;
  }();
  (void)written;
}

// Each entry of `params` is pasted into the request line as it stands, so it must be valid JSON.
// The list must not be empty, because the loop takes the call number modulo its size.
void CallWithParams(benchmark::State& state, std::string_view method,
                    const std::vector<std::string>& params) {
  DiscardHost host;
  std::vector<rpc::rpcRequest> requests;
  for (const auto& p : params) {
    auto req = rpc::decodeRequest(rpc::Line::Copy(
        Sprintf(R"({"jsonrpc":"2.0","id":1,"method":"%s","params":%s})", method, p)));
    // Decoding happens ahead of the loop, and a malformed entry is a mistake in the benchmark
    // itself, so it stops the process.
    if (!req) std::abort();
    requests.push_back(std::move(*req));
  }
  // With two requests the calls use entries 0, 1, 0, 1 and so on. The counter starts again at 0
  // whenever the function is entered.
  std::size_t n = 0;
  // Alternating values, so that every call writes its file.
  for (auto _ : state) HandleManageRequest(host, requests[n++ % requests.size()]);
  if (host.failed) state.SkipWithError("the method answered an error");
}

void BM_ManageApplicationPatch(benchmark::State& state) {
  SharedFixture();
  CallWithParams(state, "quarn/manage/application/patch",
                 {R"({"patch":{"retry":{"maxRetries":2},"sandbox":{"level":"strict"}}})",
                  R"({"patch":{"retry":{"maxRetries":3},"sandbox":{"level":"standard"}}})"});
}
// Each call writes a file, so single timings scatter. Five repetitions are run and only their
// aggregates, such as the mean, median and standard deviation, are printed.
BENCHMARK(BM_ManageApplicationPatch)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ManageServePatch64KiB(benchmark::State& state) {
  // This also builds the shared fixture, so no separate call is needed before the requests are
  // sent.
  EnsureHandWrittenServeFile();
  CallWithParams(
      state, "quarn/manage/serve/patch",
      {R"({"patch":{"cron":{"interval":60}}})", R"({"patch":{"cron":{"interval":90}}})"});
}
BENCHMARK(BM_ManageServePatch64KiB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace quarn::acp::manage

// ---- skill hub: a market search through a spawned `quarn acp` against the loopback market,
// beside the market service's own Search in this process. Needs the built binary:
// QUARN_BINARY, else the release build's. ----

#include <sys/stat.h>

#include "bench/acp_child.hpp"
#include "internal/skillhub/market.hpp"
#include "internal/skillhub/service.hpp"
#include "internal/util/context.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::acp::manage {
namespace {

// Equal to the limit of 50 that both searches ask for, so a single page has room for every skill.
constexpr int kHubBenchSkills = 50;

// A configuration folder of its own whose default market is the loopback one.
struct hubBenchHome {
  // The folder and the markets are members, so both exist before the constructor body runs. The
  // body needs the market's address, known only at run time, to write the settings.
  testsupport::TempDir tmp;
  testsupport::FakeMarkets markets;
  hubBenchHome() {
    for (int i = 0; i < kHubBenchSkills; ++i) {
      testsupport::FakeSkill skill;
      skill.slug = Sprintf("skill-%02d", i);
      testsupport::ZipEntry entry;
      entry.name = "SKILL.md";
      entry.data = "---\nname: x\n---\nx\n";
      skill.archive = testsupport::MakeZip({entry});
      markets.AddHubSkill(skill);
    }
    ordered_json settings = {{"defaultProvider", "loop"},
                             {"defaultModel", "m1"},
                             {"updateCheck", false},
                             {"providers",
                              {{"loop",
                                {{"api", "openai-chat"},
                                 {"baseUrl", "http://127.0.0.1:9/v1"},
                                 {"apiKey", "sk-bench"},
                                 {"models", {{{"id", "m1"}}}}}}}},
                             {"skillHub",
                              {{"markets",
                                {{{"id", std::string(skillhub::kSkillHubMarket)},
                                  {"apiURL", markets.hub_url()},
                                  {"enabled", true}}}}}}};
    tmp.Write("hubcfg/settings.json", WriteJSON(settings));
    // As a user's file is: not written in the last seconds, so a load may reuse its parse.
    const std::string file = (tmp.path() / "hubcfg" / "settings.json").string();
    // utimensat takes two times, last access first and last modification second. Both are set to
    // one minute ago.
    struct timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 60;
    old[1] = old[0];
    ::utimensat(AT_FDCWD, file.c_str(), old, 0);
    // The child is started in this folder and session/new names it as its cwd, so it has to exist
    // before either happens.
    std::filesystem::create_directories(tmp.path() / "work");
  }
  std::string config() const { return (tmp.path() / "hubcfg").string(); }
  std::string work() const { return (tmp.path() / "work").string(); }
};

hubBenchHome& sharedHubHome() {
  static hubBenchHome home;
  return home;
}

// A `quarn acp` child over the home, pointed at it through its environment.
struct hubBenchChild : quarn::bench::AcpChild {
  // The variables go to the child alone and leave this process's own QUARN_DIR as it is. NO_PROXY
  // keeps requests to the loopback market away from any proxy set in the caller's environment.
  explicit hubBenchChild(const hubBenchHome& home)
      : AcpChild(home.work(), {"QUARN_DIR=" + home.config(), "HOME=" + home.tmp.path().string(),
                               "LOOMCRAFTS_NO_UPDATE_CHECK=1", "NO_PROXY=127.0.0.1",
                               "QUARN_RUNTIME_BUS_PORT=59304"}) {}
};

// Times `line_for(id, session)` through a spawned `quarn acp` with one open session; an
// answer without `expect` fails the run.
void hubACPLoop(benchmark::State& state, const std::string& expect,
                const std::function<std::string(int, const std::string&)>& line_for) {
  hubBenchHome& home = sharedHubHome();
  hubBenchChild child(home);
  // SkipWithError only marks the run and does not leave the function, so each failure returns at
  // once. The child is a local and is destroyed on every one of these paths.
  if (!child.started()) return state.SkipWithError("quarn did not start");
  if (child.initialize().empty()) {
    return state.SkipWithError("no initialize answer (is QUARN_BINARY built?)");
  }
  auto made = ParseJSON(child.call(
      Sprintf(
          R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"%s","mcpServers":[]}})",
          home.work()),
      2));
  // An error answer has no result member. The subscript then adds a null one, on which contains
  // gives false, so this one test covers a missing result as well as a result without a session
  // id.
  if (!made || !(*made)["result"].contains("sessionId")) {
    return state.SkipWithError("session/new failed");
  }
  const std::string session = (*made)["result"]["sessionId"];
  // Raised before use, so the first timed request has id 11, clear of the id 2 used for
  // session/new. Each call waits for the line that answers its own id.
  int id = 10;
  for (auto _ : state) {
    ++id;
    // Building the request line falls inside the timed region together with the round trip and the
    // search of the answer, a small cost shared by every benchmark that uses this loop.
    const std::string answer = child.call(line_for(id, session), id);
    if (answer.find(expect) == std::string::npos) {
      return state.SkipWithError(("call failed: " + answer).c_str());
    }
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ManageSkillHubSearchACP(benchmark::State& state) {
  hubACPLoop(state, "\"result\"", [](int id, const std::string& session) {
    return Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"quarn/manage/skillhub/search",)"
                   R"("params":{"sessionId":"%s","query":"skill","limit":50}})",
                   id, session);
  });
}
BENCHMARK(BM_ManageSkillHubSearchACP)->Unit(benchmark::kMillisecond);

// The floor of the editor protocol: a line each way, answered on the reader thread with the
// unknown-method error, and a settings read (every settings layer loaded) the same way.
void BM_ManageUnknownMethodACP(benchmark::State& state) {
  // Here the error answer is the expected one, so the loop is given "error" to look for. A server
  // that knew this method would fail the run.
  hubACPLoop(state, "\"error\"", [](int id, const std::string&) {
    return Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"quarn/manage/none"})", id);
  });
}
BENCHMARK(BM_ManageUnknownMethodACP)->Unit(benchmark::kMillisecond);

void BM_ManageSettingsGetACP(benchmark::State& state) {
  hubACPLoop(state, "\"result\"", [](int id, const std::string&) {
    return Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"quarn/manage/settings/get"})", id);
  });
}
BENCHMARK(BM_ManageSettingsGetACP)->Unit(benchmark::kMillisecond);

// The same search through a fresh market service per call, as each editor request gets one,
// over the same skill directories and official handles as the spawned server's.
void BM_SkillHubServiceSearch(benchmark::State& state) {
  // Uses the same home as the spawned server, so both search one market with the same 50 skills,
  // and the gap between the two times is what the process and the protocol add.
  hubBenchHome& home = sharedHubHome();
  config::SkillHubSettings hub;
  hub.markets.push_back({.id = std::string(skillhub::kSkillHubMarket),
                         .apiURL = home.markets.hub_url(),
                         .enabled = true});
  skillhub::SearchQuery query;
  query.Query = "skill";
  query.Limit = 50;
  for (auto _ : state) {
    // Constructed inside the loop on purpose: each iteration pays for a new service and new market
    // clients, and nothing held by an earlier service object can shorten the next search.
    auto service =
        skillhub::NewServiceForWorkDir(home.config() + "/skills", home.work(),
                                       {std::string(skillhub::kOfficialHandle)},
                                       skillhub::ClientsForSettings(hub));
    auto page = service->Search(Context::Background(), skillhub::kSkillHubMarket, query);
    if (!page) return state.SkipWithError(page.error().message().c_str());
    benchmark::DoNotOptimize(page->Items);
  }
}
BENCHMARK(BM_SkillHubServiceSearch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::acp::manage

// ---- knowledge bases ----
// knowledge-bases/query on a base of about 50,000 chunks through a spawned `quarn acp`, beside
// the service's Query on the same files in this process, and knowledge-bases/list of 200 bases.
// Needs the built binary: QUARN_BINARY, else the release build's.
#include <chrono>
#include <memory>

#include "bench/acp_child.hpp"
#include "bench/timing.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/session/knowledge_bases.hpp"

namespace quarn::acp::manage {
namespace {

using kbBenchClock = std::chrono::steady_clock;
using quarn::bench::Median;
using quarn::bench::MsSince;

// A session folder with one base of 2,500 files of 20 sections each, indexed with chunks of
// one section (50,000 chunks), and 199 more bases that were never indexed; a `quarn acp`
// child over it. Lines have a fixed width, so every section is one chunk.
struct kbBenchFixture {
  testsupport::TempDir tmp;
  std::string sessions, big_id;
  std::unique_ptr<agentruntime::knowledge::KnowledgeBaseService> service;
  int chunks = 0;
  double index_seconds = 0;
  std::unique_ptr<quarn::bench::AcpChild> child;

  kbBenchFixture() {
    sessions = (tmp.path() / "sessions").string();
    tmp.Write("cfg/settings.json", WriteJSON({{"defaultProvider", "loop"},
                                              {"defaultModel", "m1"},
                                              {"sessionDir", sessions},
                                              {"providers",
                                               {{"loop",
                                                 {{"api", "openai-chat"},
                                                  {"baseUrl", "http://127.0.0.1:9/v1"},
                                                  {"apiKey", "sk-bench"},
                                                  {"models", {{{"id", "m1"}}}}}}}}}));
    // QUARN_BENCH_KB_FILES shrinks the tree for a quick look at the indexing path.
    const char* files_env = std::getenv("QUARN_BENCH_KB_FILES");
    // atoi gives 0 for text that is not a number, so an unset, zero, negative or unreadable value
    // falls back to 2,500 files. A value of 100 makes 2,000 sections.
    const int files = files_env && std::atoi(files_env) > 0 ? std::atoi(files_env) : 2500;
    for (int f = 0; f < files; ++f) {
      std::string text;
      for (int s = 0; s < 20; ++s) {
        text += Sprintf("# Section %02d of file %04d\n", s, f);
        for (int l = 0; l < 12; ++l) {
          // The zero-padded numbers keep every line equally long for file numbers up to 9999. The
          // chunk limit given to the service below depends on that.
          text +=
              Sprintf("The retry worker %04d handles backoff step %02d for queue %02d.\n", f, l, s);
        }
        text += "\n";
      }
      // A hundred files share a folder: file 1234 goes to d12, and 2,500 files fill d00 to d24.
      tmp.Write(Sprintf("tree/d%02d/file%04d.md", f / 100, f), text);
    }
    session::KnowledgeBaseSpec spec;
    spec.Name = "big";
    spec.RootDir = (tmp.path() / "tree").string();
    spec.PreprocessProfile = "notes";
    spec.Enabled = true;
    big_id = session::CreateKnowledgeBase(Context::Background(), sessions, spec)->ID;
    // A section is 748 bytes; chunks of at most 760 bytes hold one each.
    service = std::move(*agentruntime::knowledge::NewKnowledgeBaseServiceWithProviderFactory(
        sessions, 5000, 2097152, 760, nullptr, {}));
    // Only the indexing is measured. Writing the tree and creating the base are done by now, and
    // the result is reported later as the index_s counter.
    const auto index_start = kbBenchClock::now();
    auto snapshot = service->IndexDurable(Context::Background(), big_id, "cli");
    if (!snapshot) std::abort();
    // Reported beside the query times, so a changed section layout or chunk limit shows up as a
    // count away from 50,000.
    chunks = snapshot->ChunkCount;
    index_seconds = std::chrono::duration<double>(kbBenchClock::now() - index_start).count();
    tmp.Write("small/a.md", "# A\nsmall\n");
    // The same spec is reused with a new name and folder, so profile and enabled flag carry over
    // from the big base. All 199 share one small folder, are created without indexing, and make
    // 200 bases with the big one.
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
    // Started last: the index is complete, this process has closed its databases, and the
    // variables above are in place. A process takes its environment when it starts, so setting
    // them later would not reach the child.
    child = std::make_unique<quarn::bench::AcpChild>(tmp.path().string());
    (void)child->initialize();
  }
  // One request; the line answering `id` ("" when the output ends).
  std::string call(const std::string& line, int id) { return child->call(line, id); }
};

kbBenchFixture& kbBench() {
  static kbBenchFixture* fixture = new kbBenchFixture();  // the child lives as long as the run
  return *fixture;
}

// Each term names text found in the full tree. With QUARN_BENCH_KB_FILES below 2,002 the file in
// the last one does not exist, and below 1,235 the worker in the second one is missing too. The
// benchmarks index this list modulo 4, so its length and that number must change together.
const char* const kKbBenchTerms[] = {"backoff step 07", "retry worker 1234", "queue 19",
                                     "Section 03 of file 2001"};

void BM_ManageKnowledgeQueryThroughACP(benchmark::State& state) {
  kbBenchFixture& f = kbBench();
  // Keeps each round trip for the median. The library's own figure also includes building the
  // request and checking the answer, which lie outside these samples.
  std::vector<double> ms;
  int id = 100, i = 0;
  for (auto _ : state) {
    const std::string line = WriteJSON(ordered_json{
        {"jsonrpc", "2.0"},
        {"id", ++id},
        {"method", "quarn/manage/knowledge-bases/query"},
        {"params", {{"id", f.big_id}, {"query", kKbBenchTerms[i++ % 4]}, {"limit", 8}}}});
    const auto start = kbBenchClock::now();
    const std::string answer = f.call(line, id);
    ms.push_back(MsSince(start));
    if (answer.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("query failed: " + answer.substr(0, 200)).c_str());
      return;
    }
  }
  state.counters["chunks"] = f.chunks;
  state.counters["index_s"] = f.index_seconds;
  state.counters["p50_ms"] = Median(ms);
}
// The count is fixed at 40, so each of the four terms is asked ten times and the median rests on
// an even mix.
BENCHMARK(BM_ManageKnowledgeQueryThroughACP)->Unit(benchmark::kMillisecond)->Iterations(40);

// Asks the same terms in the same order and with the same limit of 8 as the benchmark through the
// child, so the two p50 values can be compared directly.
void BM_KnowledgeServiceQuery(benchmark::State& state) {
  kbBenchFixture& f = kbBench();
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const auto start = kbBenchClock::now();
    auto r = f.service->Query(Context::Background(), f.big_id, kKbBenchTerms[i++ % 4], 8);
    ms.push_back(MsSince(start));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.counters["p50_ms"] = Median(ms);
}
BENCHMARK(BM_KnowledgeServiceQuery)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ManageKnowledgeListOf200(benchmark::State& state) {
  kbBenchFixture& f = kbBench();
  std::vector<double> ms;
  // The child is shared with the query benchmark, which uses ids from 101 upwards. Starting at
  // 10,001 keeps the two ranges apart, so an answer cannot be taken for one to an earlier request.
  int id = 10000;
  for (auto _ : state) {
    const std::string line =
        Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"quarn/manage/knowledge-bases/list"})", ++id);
    const auto start = kbBenchClock::now();
    const std::string answer = f.call(line, id);
    ms.push_back(MsSince(start));
    // Checks that the list member is present, not that it holds 200 entries.
    if (answer.find("\"knowledgeBases\"") == std::string::npos) {
      state.SkipWithError(("list failed: " + answer.substr(0, 200)).c_str());
      return;
    }
  }
  state.counters["p50_ms"] = Median(ms);
}
BENCHMARK(BM_ManageKnowledgeListOf200)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace quarn::acp::manage
