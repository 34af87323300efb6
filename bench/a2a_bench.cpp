// The A2A server's synchronous path: 10,000 "message/send" tasks in a row through the default
// executor (agents of a scripted in-process provider), each a fresh agent as in `a2a start`.
// Reports the median round trip and the resident memory after 1,000 and after 10,000 tasks:
// with finished tasks capped at 1,000, the second stays near the first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/a2a/client.hpp"
#include "internal/a2a/executor.hpp"
#include "internal/a2a/server.hpp"
#include "internal/agent/agent.hpp"
#include "internal/provider/provider.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Answers every chat with "ok".
class OkProvider final : public provider::Provider {
 public:
  std::string API() const override { return "openai-chat"; }
  std::string Name() const override { return "bench"; }
  // No lookup is needed, since BenchFactory puts a model straight into each agent's configuration.
  provider::ModelPtr GetModel(std::string_view) const override { return nullptr; }
  std::vector<provider::ModelPtr> Models() const override { return {}; }
  // Both events are queued and the channel closed before it is returned, so no producer thread
  // adds to the timing. The channel must therefore have room for two unread events.
  provider::StreamChannel Chat(const Context&, const provider::ChatParams&) override {
    auto ch = MakeChannel<provider::StreamEvent>(provider::kStreamChannelCapacity);
    ch->Send(
        provider::StreamEvent{.Type = provider::StreamEventType::kTextDelta, .TextDelta = "ok"});
    provider::StreamEvent done{.Type = provider::StreamEventType::kDone};
    done.StopReason = "stop";
    ch->Send(done);
    ch->Close();
    return ch;
  }
};

// Builds a new configuration, model and tool registry per call, while one provider and one folder
// serve all agents. Memory growth thus comes from what is kept per task, not from extra providers.
class BenchFactory final : public a2a::AgentFactory {
 public:
  explicit BenchFactory(std::string dir) : dir_(std::move(dir)) {}
  Result<std::shared_ptr<agent::Agent>> CreateForA2A(const std::string&,
                                                     const std::string& mode) override {
    agent::AgentLoopConfig cfg;
    cfg.Provider = provider_;
    cfg.Mode = mode;
    cfg.Model = std::make_shared<provider::Model>();
    cfg.Model->ID = "bench-model";
    cfg.Model->ContextWindow = 128000;
    return agent::Agent::NewWithLoopConfig(tools::NewRegistry(dir_, sandbox::NewNoneSandbox()),
                                           std::move(cfg));
  }

 private:
  std::string dir_;
  std::shared_ptr<OkProvider> provider_ = std::make_shared<OkProvider>();
};

// The kernel gives VmRSS in kB, hence the division by 1024. Yields 0 when the file or the line is
// missing.
double ResidentMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_A2ASyncSend(benchmark::State& state) {
  // Declared first so that it is destroyed last, after the server and the executor whose agents
  // use the folder.
  testsupport::TempDir dir;
  auto executor =
      std::make_shared<a2a::DefaultExecutor>(std::make_shared<BenchFactory>(dir.path().string()));
  a2a::Config cfg = a2a::DefaultConfig();
  // Port 0 lets the system pick a free port, so the address is read only after Listen has
  // succeeded.
  cfg.Port = 0;
  cfg.AuthToken = "bench-token-0123456789";
  a2a::Server server(cfg, "bench", executor);
  // Returning here is fine because the serving thread does not exist yet; once it does, each path
  // has to reach the join.
  if (!server.Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  // Serving gets its own thread because the client below blocks this one on each send.
  std::thread serving([&] { (void)server.Serve(); });
  a2a::Client client("http://" + server.Address(), cfg.AuthToken);
  const a2a::Message message{"user", {{"text", "hi"}}, {}};

  for (auto _ : state) {
    std::vector<double> round_trips;
    double rss_1k = 0;
    for (int i = 1; i <= 10000; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto task = client.SendMessage(Context::Background(), "", message);
      // Recorded before the result is checked, so the percentile lookups below have at least one
      // entry even when the first send fails.
      round_trips.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!task || task->State != "completed") {
        state.SkipWithError("a send failed");
        // Leaves only the send loop, so the server is still stopped and its thread joined.
        break;
      }
      if (i == 1000) rss_1k = ResidentMB();
    }
    const double rss_10k = ResidentMB();
    std::sort(round_trips.begin(), round_trips.end());
    // With 10,000 sorted samples this picks index 5000, and the next line index 9900.
    state.counters["p50_ms"] = round_trips[round_trips.size() / 2];
    state.counters["p99_ms"] = round_trips[round_trips.size() * 99 / 100];
    state.counters["rss_1k_MB"] = rss_1k;
    state.counters["rss_10k_MB"] = rss_10k;
    // The early reading stays 0 if the run broke off before task 1,000 or VmRSS could not be read;
    // growth is then given as 0 instead of dividing by zero.
    state.counters["growth_pct"] = rss_1k > 0 ? (rss_10k - rss_1k) * 100 / rss_1k : 0;
    state.counters["tasks_kept"] = static_cast<double>(server.GetHandler().GetTaskStore().Size());
  }
  (void)server.Stop(10s);
  // Comes after Stop, since the thread ends only once Serve returns.
  serving.join();
}
// One iteration already holds all 10,000 sends. Wall time is used because much of the work runs on
// other threads while this one waits.
BENCHMARK(BM_A2ASyncSend)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quarn
