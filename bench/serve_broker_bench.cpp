// The API server's event broker: publishers on as many threads as there are cores, each on its
// own session with four subscribers drained by their wake callbacks (the total rate should grow
// with the threads, since sessions share no lock), and one publication fanned out to 256
// subscribers.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/serve/openaiapi/broker/broker.hpp"

namespace quarn {
namespace {

using serve::openaiapi::broker::BrokerEvent;
using serve::openaiapi::broker::EventBroker;
using serve::openaiapi::broker::SubscriptionPtr;

std::shared_ptr<EventBroker>& SharedBroker() {
  static auto broker = EventBroker::New();
  return broker;
}

std::vector<SubscriptionPtr> Drained(EventBroker& b, const std::string& session, int count) {
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < count; ++i) {
    auto sub = b.SubscribeWithResync(session);
    auto* raw = sub.get();
    sub->SetWake([raw] {
      while (raw->TryRecv()) {
      }
    });
    subs.push_back(sub);
  }
  return subs;
}

void BM_PublishOwnSession(benchmark::State& state) {
  EventBroker& b = *SharedBroker();
  const std::string session = "bench-" + std::to_string(state.thread_index());
  auto subs = Drained(b, session, 4);
  const ordered_json data = {{"type", "assistant_delta"}, {"delta", "some streamed text"}};
  for (auto _ : state) {
    b.PublishWithResync({session, "run", "transcript", "transcript", 0, data});
  }
  state.SetItemsProcessed(state.iterations());
  for (auto& s : subs) s->Cancel();
}
BENCHMARK(BM_PublishOwnSession)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(static_cast<int>(std::thread::hardware_concurrency()))
    ->UseRealTime();

// The same work without the broker (one shared event, four queues, drained at once), to show
// how far the machine itself scales with threads at the moment of the run.
void BM_PublishWithoutBroker(benchmark::State& state) {
  const std::string session = "bench-" + std::to_string(state.thread_index());
  const ordered_json data = {{"type", "assistant_delta"}, {"delta", "some streamed text"}};
  std::vector<std::deque<std::shared_ptr<const BrokerEvent>>> queues(4);
  int64_t seq = 0;
  for (auto _ : state) {
    auto ev = std::make_shared<const BrokerEvent>(
        BrokerEvent{session, "run", "transcript", "transcript", ++seq, data});
    for (auto& q : queues) q.push_back(ev);
    for (auto& q : queues) q.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishWithoutBroker)
    ->Threads(1)
    ->Threads(static_cast<int>(std::thread::hardware_concurrency()))
    ->UseRealTime();

void BM_FanOut256(benchmark::State& state) {
  auto b = EventBroker::New();
  auto subs = Drained(*b, "wide", 256);
  const ordered_json data = {{"status", "running"}};
  for (auto _ : state) b->PublishWithResync({"wide", "run", "tool", "tool_event", 0, data});
  state.SetItemsProcessed(state.iterations());
  for (auto& s : subs) s->Cancel();
}
BENCHMARK(BM_FanOut256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn
