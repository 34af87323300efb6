// The API server's run executor against print mode's event consumer over the same scripted
// agent events: 20,000 text deltas and a finish, the executor with durable observation on a
// real sessions database and one broker subscriber, the print consumer writing NDJSON to a sink
// that discards it. The executor should keep at least half the consumer's rate.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cmd/quarn/print_output.hpp"
#include "internal/agent/event_consumer.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/config/settings.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using serve::openaiapi::APISession;
using serve::openaiapi::RunExecutor;
using serve::openaiapi::Server;

constexpr int kDeltas = 20000;

// The agent's side: the deltas and the finish on a channel of the agent's capacity.
std::jthread scriptedAgent(const agent::EventChannel& ch) {
  // The lambda copies the shared pointer, so the channel lives until this thread is done with it,
  // whatever the caller does with its own copy.
  return std::jthread([ch] {
    for (int i = 0; i < kDeltas; ++i) {
      agent::Event ev{.Type = agent::EventType::kTextDelta};
      ev.TextDelta = "tok ";
      ch->Send(std::move(ev));
    }
    agent::Event fin{.Type = agent::EventType::kRunFinished};
    fin.Status = "success";
    fin.Done = true;
    ch->Send(std::move(fin));
    // Closed only after the finish event is sent, so the consumer sees the deltas, then the
    // finish, then the end of the channel.
    ch->Close();
  });
}

// The server, session, run store and subscriber are built once, before the timed loop. Each
// iteration then takes one run through its whole life: BeginDurable records it, a scripted agent
// feeds a channel, Execute consumes that channel, and FinishWithState closes the run.
void BM_ExecutorDurable(benchmark::State& state) {
  testsupport::TempDir tmp;
  auto settings = std::make_shared<config::Settings>();
  settings->sessionDir = (tmp.path() / "sessions").string();
  std::filesystem::create_directories(settings->sessionDir);
  Server::Parts parts;
  parts.settings = settings;
  Server server(std::move(parts));
  auto session = std::make_shared<APISession>();
  session->ID = "bench-session";
  session->WorkDir = tmp.path().string();
  auto runtime = session->ensureExecution();
  runtime->SetRunStore(std::make_shared<agentruntime::execution::RunStore>(settings->sessionDir));
  auto sub = server.getEventBroker()->SubscribeWithResync(session->ID);
  auto* raw = sub.get();
  // Captures the raw pointer because a shared one would make the subscription own itself through
  // its callback. The local `sub` keeps it alive until the function ends.
  sub->SetWake([raw] {
    while (raw->TryRecv()) {
    }
  });
  // Counts across iterations because all runs go to the same store and each needs its own ID:
  // bench-run-0, bench-run-1 and so on.
  int n = 0;
  for (auto _ : state) {
    agentruntime::execution::DurableRun run;
    run.ID = "bench-run-" + std::to_string(n++);
    run.SessionID = session->ID;
    run.WorkDir = session->WorkDir;
    run.Status = "running";
    agentruntime::execution::RunEvent start;
    start.EventType = "started";
    start.SessionID = session->ID;
    auto begun = runtime->BeginDurable(Context::Background(), run, start);
    if (!begun) {
      state.SkipWithError(begun.error().message().c_str());
      break;
    }
    // A new channel for each run, since the scripted agent closes the one it was given.
    auto ch = std::make_shared<Channel<agent::Event>>(agent::kEventChannelCapacity);
    auto producer = scriptedAgent(ch);
    RunExecutor exec;
    exec.server = &server;
    exec.broker = server.getEventBroker();
    // Must be the ID given to BeginDurable above, so that the executor works on the run already
    // begun.
    exec.run.ID = run.ID;
    exec.run.SessionID = session->ID;
    auto result = exec.Execute(Context::Background(), session, nullptr, ch, "m1", false);
    // Joined before the status is checked, so the producer has ended on the failure path too.
    producer.join();
    if (result.Status != "completed") {
      state.SkipWithError(result.Error.c_str());
      break;
    }
    (void)runtime->FinishWithState(run.ID, "completed");
  }
  // Each iteration handles the deltas plus the finish event, 20,001 items. BM_PrintConsumer counts
  // the same way, which makes the two rates comparable.
  state.SetItemsProcessed(state.iterations() * (kDeltas + 1));
  sub->Cancel();
}
// Real time is used because the work is spread over the producer and consumer threads, and the CPU
// time of the main thread alone would miss part of it.
BENCHMARK(BM_ExecutorDurable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrintConsumer(benchmark::State& state) {
  cli::printSinks sinks{[](std::string_view) {}, [](std::string_view) {}};
  for (auto _ : state) {
    cli::printEventHandler out(sinks, true, 0);
    auto ch = std::make_shared<Channel<agent::Event>>(agent::kEventChannelCapacity);
    auto producer = scriptedAgent(ch);
    // Holds `out` by reference, so the handler must outlive the ConsumeEvents call.
    agent::EventHandlerFunc fn(
        [&](const Context&, const agent::Event& ev) -> Status { return out.Handle(ev); });
    Status consumed = agent::ConsumeEvents(Context::Background(), ch, fn);
    // Inside the timed loop, so output still held back by the handler counts towards the cost of
    // the run.
    out.Flush();
    producer.join();
    if (!consumed) {
      state.SkipWithError(consumed.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (kDeltas + 1));
}
BENCHMARK(BM_PrintConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn
