// The Feishu bot's acknowledgements: with many handlers blocked, how long a data frame waits
// from leaving the platform to its answer coming back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/messaging/feishu/bot.hpp"
#include "testsupport/feishu/fake_platform.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeFeishu;

// With `blocked` handlers already stuck, probe events arrive one at a time: the p99 and max
// of the time from each probe frame's send to its acknowledgement's arrival at the fake.
// "fill_ms" is the last acknowledgement of the initial burst that blocks the handlers.
void BM_FeishuAckLatencyWithBlockedHandlers(benchmark::State& state) {
  const int blocked = static_cast<int>(state.range(0));
  constexpr int kProbes = 100;
  std::vector<double> latencies_ms;
  double fill_ms = 0;
  for (auto _ : state) {
    FakeFeishu fake;
    feishu::Bot bot("cli_bench", "secret", fake.domain());
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    std::thread runner([&] {
      (void)bot.Start(
          Context::Background(),
          [&](const Context&, messaging::InboundMessage) -> Result<messaging::MessageResponse> {
            ++running;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
            return messaging::MessageResponse{};
          });
    });
    if (!bot.Ready()->RecvFor(10s) || !fake.WaitConnected()) {
      state.SkipWithError("bot did not connect");
      break;
    }
    auto ack_times = [&] {
      std::map<std::string, std::chrono::steady_clock::time_point> out;
      for (const auto& f : fake.frames()) {
        if (f.frame.payload == R"({"code":200})") out[f.frame.Header("message_id")] = f.at;
      }
      return out;
    };
    auto event = [](int i) {
      return FakeFeishu::ReceiveEvent("om_" + std::to_string(i), "oc_bench", "ou_bench", "text",
                                      {{"text", "hi"}});
    };
    std::vector<std::string> fill;
    for (int i = 0; i < blocked; ++i) fill.push_back(fake.SendEvent(event(i)));
    for (int i = 0; i < 1000 && running.load() < blocked; ++i) std::this_thread::sleep_for(10ms);
    {
      auto acks = ack_times();
      auto sent = fake.sent_at();
      for (const auto& id : fill) {
        if (acks.count(id)) {
          fill_ms = std::max(
              fill_ms,
              std::chrono::duration<double, std::milli>(acks[id] - sent[fill.front()]).count());
        }
      }
    }
    std::vector<std::string> probes;
    for (int i = 0; i < kProbes; ++i) {
      probes.push_back(fake.SendEvent(event(blocked + i)));
      std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 1000 && ack_times().size() < fill.size() + probes.size(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    auto acks = ack_times();
    auto sent = fake.sent_at();
    for (const auto& id : probes) {
      if (!acks.count(id)) continue;
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(acks[id] - sent[id]).count());
    }
    state.counters["handlers_blocked"] = running.load();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    (void)bot.Stop();
    runner.join();
    // Let the released handler threads finish before the fake goes.
    std::this_thread::sleep_for(500ms);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    state.counters["acks"] = static_cast<double>(latencies_ms.size());
    state.counters["p99_ms"] =
        latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    state.counters["max_ms"] = latencies_ms.back();
    state.counters["fill_ms"] = fill_ms;
  }
}
BENCHMARK(BM_FeishuAckLatencyWithBlockedHandlers)
    ->Arg(200)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
