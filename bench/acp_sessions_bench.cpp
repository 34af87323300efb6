// Sessions of the editor server as an editor meets them, each beside the in-process work it
// wraps: `session/resume` of a stored session of 10,000 entries over stdio against opening and
// replaying that session's log here, a 40-message history page of that session against its
// replay here, and the `session/new` round trip against building the same session through the
// session runtime here. Needs the built binary: QUARN_BINARY, else
// the release build's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

extern char** environ;

namespace {

namespace hub = quarn::agentruntime::session;
using Clock = std::chrono::steady_clock;

std::string sessionsBenchBinary() {
  if (const char* b = std::getenv("QUARN_BINARY"); b && *b) return b;
  return (std::filesystem::path(QUARN_SOURCE_DIR) / "build/release/cmd/quarn/quarn").string();
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A configuration folder with a keyed loopback provider (never called), used by the server
// and, through the environment, by this process.
struct sessionsBenchHome {
  quarn::testsupport::TempDir tmp;
  sessionsBenchHome() {
    tmp.Write("config/settings.json",
              R"({"defaultProvider":"loop","defaultModel":"m1","updateCheck":false,)"
              R"("providers":{"loop":{"api":"openai-chat","baseUrl":"http://127.0.0.1:9/v1",)"
              R"("apiKey":"sk-bench","models":[{"id":"m1"}]}}})");
    std::filesystem::create_directories(tmp.path() / "work");
    ::setenv("QUARN_DIR", (tmp.path() / "config").c_str(), 1);
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("LOOMCRAFTS_NO_UPDATE_CHECK", "1", 1);
    ::setenv("QUARN_RUNTIME_BUS_PORT", "59302", 1);
  }
  std::string work() const { return (tmp.path() / "work").string(); }
};

// A `quarn acp` child spoken to line by line.
class acpChild {
 public:
  explicit acpChild(const std::string& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string bin = sessionsBenchBinary(), acp = "acp";
    char* argv[] = {bin.data(), acp.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~acpChild() {
    ::close(in_);
    std::string rest;
    while (readLine(rest)) {
    }
    ::close(out_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  // Sends one line and returns the first line that answers `id` ("" when the output ends).
  std::string call(const std::string& line, const std::string& id) {
    const std::string text = line + "\n";
    (void)::write(in_, text.data(), text.size());
    const std::string marker = "\"id\":" + id + ",";
    std::string got;
    while (readLine(got)) {
      if (got.find(marker) != std::string::npos) return got;
    }
    return "";
  }

 private:
  bool readLine(std::string& line) {
    line.clear();
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})";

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
    acpChild child(home.work());
    child.call(kInit, "1");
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
      acpChild child(home.work());
      child.call(kInit, "1");
      auto start = Clock::now();
      const std::string answer = child.call(resume(first, "3"), "3");
      const double cold = msSince(start);
      start = Clock::now();
      const std::string again = child.call(resume(second, "4"), "4");
      const double warm = msSince(start);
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
    log_total += msSince(start);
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
  acpChild child(home.work());
  child.call(kInit, "1");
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
    const double page_ms = msSince(start);
    if (page.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("history page failed: " + page).c_str());
      return;
    }
    start = Clock::now();
    benchmark::DoNotOptimize((*log)->GetReplayState());
    const double replay_ms = msSince(start);
    state.SetIterationTime(page_ms / 1000);
    pages.push_back(page_ms);
    replays.push_back(replay_ms);
  }
  // Medians: on a busy machine a single descheduled round trip would swamp a mean.
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double page = median(pages), replay = median(replays);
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
  acpChild child(home.work());
  child.call(kInit, "1");
  double acp_total = 0, hub_total = 0;
  int next = 10;
  for (auto _ : state) {
    const std::string id = std::to_string(++next);
    auto start = Clock::now();
    const std::string answer =
        child.call(R"({"jsonrpc":"2.0","id":)" + id +
                       R"(,"method":"session/new","params":{"cwd":")" + home.work() + R"("}})",
                   id);
    const double ms = msSince(start);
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
    hub_total += msSince(start);
    (*runtime)->Close();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["acp_new_ms"] = acp_total / n;
  state.counters["runtime_build_ms"] = hub_total / n;
  state.counters["ratio"] = acp_total / hub_total;
}
BENCHMARK(BM_AcpNewSession)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
