// The session log: 10,000 messages appended to one session (one transaction each, and in
// batches of 64), then the session reopened and replayed.
#include <benchmark/benchmark.h>

#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

// Also the number of messages that the replay must give back.
constexpr int kMessages = 10000;

// Alternating questions and answers of a few hundred bytes, answers with their usage.
provider::Message MessageAt(int i) {
  // The text is 211 to 214 bytes long, depending on the digits of the number.
  const std::string text = "message " + std::to_string(i) + ": " + std::string(200, 'x');
  if (i % 2 == 0) return provider::NewUserMessage(text);
  provider::Message m =
      provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = text}});
  m.Usage = provider::Usage{.Input = 1200, .Output = 80, .TotalTokens = 1280};
  return m;
}

// Each iteration gets its own directory, and the database is opened and the messages are built
// while the clock stands still, so that the timed part is the appends.
void BM_AppendMessageEach(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    (void)dao::OpenRootDB(dir.path().string());
    auto m = session::Manager::New("/w", dir.path().string());
    std::vector<provider::Message> messages;
    for (int i = 0; i < kMessages; ++i) messages.push_back(MessageAt(i));
    state.ResumeTiming();
    for (const provider::Message& message : messages) {
      if (!m->AppendMessage(message)) state.SkipWithError("append failed");
    }
    state.PauseTiming();
    (void)dao::CloseDatabases();
    // The library expects the timer to be running when an iteration ends, so every pause needs its
    // resume.
    state.ResumeTiming();
  }
  // Makes the report give messages per second rather than iterations.
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_AppendMessageEach)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AppendMessagesBatched(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    (void)dao::OpenRootDB(dir.path().string());
    auto m = session::Manager::New("/w", dir.path().string());
    std::vector<provider::Message> messages;
    for (int i = 0; i < kMessages; ++i) messages.push_back(MessageAt(i));
    state.ResumeTiming();
    // All the messages go in with one call. At 64 to a transaction that makes 157 transactions,
    // the last holding 16 messages.
    if (!m->AppendMessages(messages)) state.SkipWithError("append failed");
    state.PauseTiming();
    (void)dao::CloseDatabases();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_AppendMessagesBatched)->Unit(benchmark::kMillisecond)->Iterations(3);

// Opening by id reads and decodes every entry; the replay then builds the conversation.
void BM_ReopenAndReplay(benchmark::State& state) {
  // The session is written once, before the loop; the iterations only read it.
  testsupport::TempDir dir;
  const std::string path = dir.path().string();
  auto m = session::Manager::New("/w", path);
  std::vector<provider::Message> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(MessageAt(i));
  if (!m->AppendMessages(messages)) state.SkipWithError("append failed");
  const std::string id = m->GetHeader()->ID;
  for (auto _ : state) {
    auto opened = session::OpenByIDExact(path, id);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      // SkipWithError does not leave the loop by itself, and a failed open has no session to
      // replay.
      break;
    }
    session::ReplayState replay = (*opened)->GetReplayState();
    // Guards the measurement: a replay that dropped entries would look faster than it is.
    if (replay.Messages.size() != kMessages) state.SkipWithError("replay lost messages");
    // Keeps the compiler from dropping a replay whose result is otherwise hardly used.
    benchmark::DoNotOptimize(replay);
  }
  (void)dao::CloseDatabases();
}
BENCHMARK(BM_ReopenAndReplay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
