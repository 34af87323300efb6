// Sessions of the editor server as an editor meets them, each beside the in-process work it
// wraps: `session/resume` of a stored session of 10,000 entries over stdio against opening and
// replaying that session's log here, a 40-message history page of that session against its
// replay here, and the `session/new` round trip against building the same session through the
// session runtime here. Needs the built binary: QUARN_BINARY, else
// the release build's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/acp_child.hpp"
#include "bench/timing.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

namespace hub = quarn::agentruntime::session;
using Clock = std::chrono::steady_clock;
using quarn::bench::AcpChild;
using quarn::bench::Median;
using quarn::bench::MsSince;

// The folders of these benchmarks, with the runtime bus on a port of their own.
struct sessionsBenchHome : quarn::bench::LoopbackHome {
  sessionsBenchHome() : LoopbackHome("59302") {}
};

std::string sessionIDOf(const std::string& answer) {
  const std::string key = "\"sessionId\":\"";
  auto at = answer.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return answer.substr(at, answer.find('"', at) - at);
}

// A stored session of `entries` messages made through the server, or "" on failure.
std::string seededSession(const sessionsBenchHome& home, int entries) {
  std::string id;
  {
    AcpChild child(home.work());
    child.initialize();
    id = sessionIDOf(
        child.call(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":")" +
                       home.work() + R"("}})",
                   "2"));
  }
  if (id.empty()) return "";
  auto log = quarn::session::OpenByIDExact(quarn::platform::SessionDir(), id);
  std::vector<quarn::provider::Message> messages;
  for (int i = 0; i < entries; ++i) {
    messages.push_back(i % 2 == 0
                           ? quarn::provider::NewUserMessage("question " + std::to_string(i))
                           : quarn::provider::NewAssistantMessage({quarn::provider::ContentBlock{
                                 .Type = "text", .Text = "answer " + std::to_string(i)}}));
  }
  if (!log || !(*log)->AppendMessages(messages)) return "";
  return id;
}

// Each iteration starts a server and resumes two sessions of 10,000 entries: the first in a
// fresh process (its heap and database connection cold), the second as a running server
// meets it. Iteration time is the first.
void BM_AcpResumeLargeSession(benchmark::State& state) {
  sessionsBenchHome home;
  const std::string first = seededSession(home, 10000), second = seededSession(home, 10000);
  if (first.empty() || second.empty()) {
    state.SkipWithError("seeding the sessions failed");
    return;
  }
  auto resume = [&](const std::string& id, const std::string& rpc_id) {
    return R"({"jsonrpc":"2.0","id":)" + rpc_id +
           R"(,"method":"session/resume","params":{"sessionId":")" + id + R"(","cwd":")" +
           home.work() + R"("}})";
  };
  double cold_total = 0, warm_total = 0, log_total = 0;
  std::vector<std::unique_ptr<quarn::session::Manager>> kept;
  for (auto _ : state) {
    {
      AcpChild child(home.work());
      child.initialize();
      auto start = Clock::now();
      const std::string answer = child.call(resume(first, "3"), "3");
      const double cold = MsSince(start);
      start = Clock::now();
      const std::string again = child.call(resume(second, "4"), "4");
      const double warm = MsSince(start);
      if (answer.find("\"result\"") == std::string::npos ||
          again.find("\"result\"") == std::string::npos) {
        state.SkipWithError(("session/resume failed: " + answer + again).c_str());
        return;
      }
      state.SetIterationTime(cold / 1000);
      cold_total += cold;
      warm_total += warm;
    }
    // Kept open like the server's record, so the heap grows here as it does there.
    const auto start = Clock::now();
    auto log = quarn::session::OpenByIDExact(quarn::platform::SessionDir(), first);
    benchmark::DoNotOptimize((*log)->GetReplayState());
    log_total += MsSince(start);
    kept.push_back(std::move(*log));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["resume_cold_ms"] = cold_total / n;
  state.counters["resume_warm_ms"] = warm_total / n;
  state.counters["log_open_replay_ms"] = log_total / n;
  state.counters["ratio_cold"] = cold_total / log_total;
  state.counters["ratio_warm"] = warm_total / log_total;
}
BENCHMARK(BM_AcpResumeLargeSession)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A page of 40 messages from the end of a 10,000-message session, fetched by an editor over
// stdio from a running server, against replaying that session's log in this process: the page
// should cost little more than the replay it is cut from.
void BM_AcpHistoryPage(benchmark::State& state) {
  sessionsBenchHome home;
  const std::string id = seededSession(home, 10000);
  if (id.empty()) {
    state.SkipWithError("seeding the session failed");
    return;
  }
  AcpChild child(home.work());
  child.initialize();
  const std::string resumed =
      child.call(R"({"jsonrpc":"2.0","id":2,"method":"session/resume","params":{"sessionId":")" +
                     id + R"(","cwd":")" + home.work() + R"("}})",
                 "2");
  auto log = quarn::session::OpenByIDExact(quarn::platform::SessionDir(), id);
  if (resumed.find("\"result\"") == std::string::npos || !log) {
    state.SkipWithError(("session/resume failed: " + resumed).c_str());
    return;
  }
  int rpc_id = 10;
  std::vector<double> pages, replays;
  for (auto _ : state) {
    const std::string n = std::to_string(rpc_id++);
    auto start = Clock::now();
    const std::string page = child.call(R"({"jsonrpc":"2.0","id":)" + n +
                                            R"(,"method":"quarn/session/history","params":)"
                                            R"({"sessionId":")" +
                                            id + R"(","limit":40}})",
                                        n);
    const double page_ms = MsSince(start);
    if (page.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("history page failed: " + page).c_str());
      return;
    }
    start = Clock::now();
    benchmark::DoNotOptimize((*log)->GetReplayState());
    const double replay_ms = MsSince(start);
    state.SetIterationTime(page_ms / 1000);
    pages.push_back(page_ms);
    replays.push_back(replay_ms);
  }
  // Medians: on a busy machine a single descheduled round trip would swamp a mean.
  const double page = Median(pages), replay = Median(replays);
  state.counters["page_ms"] = page;
  state.counters["replay_ms"] = replay;
  state.counters["ratio"] = page / replay;
}
BENCHMARK(BM_AcpHistoryPage)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_AcpNewSession(benchmark::State& state) {
  sessionsBenchHome home;
  auto loaded = quarn::config::LoadSettingsFor(home.work());
  if (!loaded) {
    state.SkipWithError("settings failed");
    return;
  }
  auto settings = std::make_shared<quarn::config::Settings>(*loaded);
  auto services = hub::ComposeRuntimeServices(settings);
  auto sandbox = quarn::sandbox::NewManagerWithOptions(home.work(), settings->sandbox.Options());
  auto resources = hub::LoadContextResourcesWithExpert(*settings, home.work(), false, false,
                                                       nullptr, services->CoreTools);
  AcpChild child(home.work());
  child.initialize();
  double acp_total = 0, hub_total = 0;
  int next = 10;
  for (auto _ : state) {
    const std::string id = std::to_string(++next);
    auto start = Clock::now();
    const std::string answer =
        child.call(R"({"jsonrpc":"2.0","id":)" + id +
                       R"(,"method":"session/new","params":{"cwd":")" + home.work() + R"("}})",
                   id);
    const double ms = MsSince(start);
    if (sessionIDOf(answer).empty()) {
      state.SkipWithError(("session/new failed: " + answer).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
    acp_total += ms;

    // The same session built here: log, registry, runtime, bindings and their entries.
    start = Clock::now();
    hub::CreateSessionRequest request;
    request.WorkDir = home.work();
    request.SessionDir = settings->GetSessionDir();
    auto mgr = hub::CreateSession(request);
    hub::RegistryOptions options;
    options.RegisterDefaults = true;
    options.SkillsMgr = resources->SkillsMgr;
    options.Question = true;
    options.Services = services.get();
    auto registry = hub::BuildRegistry(home.work(), sandbox, settings, options);
    hub::SessionResources r;
    r.RequestedSource = "acp";
    r.WorkDir = home.work();
    r.Manager = *mgr;
    r.Registry = *registry;
    r.SandboxMgr = sandbox;
    r.SkillsMgr = resources->SkillsMgr;
    r.Settings = settings;
    r.Services = services;
    auto runtime = hub::AttachSessionResources(r);
    auto created = quarn::provider::factory::CreateWithOptions(*settings, "loop", "m1", true, true);
    auto model = std::make_shared<quarn::provider::Model>(created->model);
    (void)(*runtime)->ConfigureSession(created->provider, "loop", model, "yolo", "");
    (void)(*mgr)->AppendModelChange("loop", "m1");
    (void)(*mgr)->AppendModeChange("yolo");
    (void)(*mgr)->AppendThinkingLevelChange("medium");
    (void)(*runtime)->ConnectConfiguredMCP(quarn::Context::Background(), {});
    benchmark::DoNotOptimize((*runtime)->ConfigOptions());
    hub_total += MsSince(start);
    (*runtime)->Close();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["acp_new_ms"] = acp_total / n;
  state.counters["runtime_build_ms"] = hub_total / n;
  state.counters["ratio"] = acp_total / hub_total;
}
BENCHMARK(BM_AcpNewSession)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
