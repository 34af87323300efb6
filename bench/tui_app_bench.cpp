// The terminal UI's model: a frame while an answer streams over a long transcript (against a
// short one), the work between a keystroke and its frame, and the worst frame of a large
// answer streamed in small deltas (against one Markdown render of the whole answer).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/drained_pty.hpp"
#include "internal/agent/event.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/manager.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/term/style.hpp"
#include "pkg/mdstream/tvk/stream.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::app {
namespace {

using T = agent::EventType;
constexpr int kWidth = 120;

agent::Event Ev(T type) {
  agent::Event ev;
  ev.Type = type;
  return ev;
}

void Send(App& app, agent::Event ev) { app.Update(agentEventMsg{std::move(ev), nullptr}); }

void Delta(App& app, std::string text) {
  agent::Event ev = Ev(T::kTextDelta);
  ev.TextDelta = std::move(text);
  Send(app, std::move(ev));
}

// One finished exchange: an answer with a long code block, then a group of two tools.
void FinishedTurn(App& app, int n) {
  Send(app, Ev(T::kTurnStart));
  std::string answer = "Here is step " + std::to_string(n) + ":\n\n```cpp\n";
  for (int i = 0; i < 40; ++i)
    answer += "int value" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  answer += "```\n";
  Delta(app, answer);
  for (int t = 0; t < 2; ++t) {
    agent::Event start = Ev(T::kToolExecutionStart);
    start.ToolCallID = "c" + std::to_string(n) + "_" + std::to_string(t);
    start.ToolName = "bash";
    start.ToolArgs = tools::ToolArgs{{"command", "ls -la src/" + std::to_string(n)}};
    Send(app, start);
  }
  for (int t = 0; t < 2; ++t) {
    agent::Event end = Ev(T::kToolExecutionEnd);
    end.ToolCallID = "c" + std::to_string(n) + "_" + std::to_string(t);
    end.ToolResult = "total 8\nfile.txt\n";
    Send(app, end);
  }
  Send(app, Ev(T::kTurnEnd));
}

// Entries: each finished turn adds an answer and two tool entries.
std::unique_ptr<App> AppWithEntries(int entries) {
  auto app = std::make_unique<App>(AppOptions{});
  app->Update(term::WindowSizeMsg{kWidth, 40});
  for (int n = 0; n * 3 < entries; ++n) FinishedTurn(*app, n);
  return app;
}

// A frame while one answer streams: one delta and the view.
void BM_StreamingFrame(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  auto app = AppWithEntries(static_cast<int>(state.range(0)));
  Send(*app, Ev(T::kTurnStart));
  std::string paragraph;
  int k = 0;
  for (auto _ : state) {
    // Restart the answer now and then so that every frame renders a similar amount.
    if (++k % 200 == 0) {
      Send(*app, Ev(T::kTurnEnd));
      Send(*app, Ev(T::kTurnStart));
    }
    Delta(*app, "streaming word ");
    benchmark::DoNotOptimize(app->View());
  }
}
BENCHMARK(BM_StreamingFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The model's share of a keystroke: the key, the queue's tick after the quiet time, and the
// frame's view. The quiet time itself (16 ms) is added by the queue timer.
void BM_KeystrokeToView(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  auto app = AppWithEntries(100);
  auto now = std::chrono::steady_clock::now();
  app->SetClock([&] { return now; });
  int k = 0;
  for (auto _ : state) {
    app->Update(term::Key{term::KeyType::kRunes, U"x"});
    now += std::chrono::milliseconds(17);
    app->Update(inputQueueTickMsg{now});
    benchmark::DoNotOptimize(app->View());
    if (++k % 60 == 0) app->Update(term::Key{term::KeyType::kEsc});
  }
}
BENCHMARK(BM_KeystrokeToView)->Unit(benchmark::kMicrosecond);

std::string LargeAnswer(std::size_t bytes) {
  std::string text;
  int i = 0;
  while (text.size() < bytes) {
    switch (i++ % 4) {
      case 0:
        text += "## Part " + std::to_string(i) + "\n\n";
        break;
      case 1:
        text += "Some **bold** words and `code` in a paragraph that runs on for a while.\n\n";
        break;
      case 2:
        text += "- a list item\n- another item\n\n";
        break;
      default:
        text += "```\nline of code\nanother line\n```\n\n";
        break;
    }
  }
  text.resize(bytes);
  return text;
}

// The yardstick: one Markdown render of the whole 200 KB answer.
void BM_OneRenderOfLargeAnswer(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  const std::string text = LargeAnswer(200 * 1024);
  for (auto _ : state) {
    auto stream = mdstream::tvk::NewStream(kWidth);
    stream->Update(text);
    benchmark::DoNotOptimize(stream->Output());
  }
}
BENCHMARK(BM_OneRenderOfLargeAnswer)->Unit(benchmark::kMillisecond);

// The 200 KB answer arriving in 20-byte deltas, a frame every 1 KB (the render throttle
// draws at most one frame per 16 ms); reports the worst frame.
void BM_LargeAnswerWorstFrame(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  const std::string text = LargeAnswer(200 * 1024);
  double worst_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    App app(AppOptions{});
    app.Update(term::WindowSizeMsg{kWidth, 40});
    Send(app, Ev(T::kTurnStart));
    state.ResumeTiming();
    for (std::size_t at = 0; at < text.size(); at += 20) {
      Delta(app, text.substr(at, 20));
      if ((at / 20) % 50 != 49 && at + 20 < text.size()) continue;
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(app.View());
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      worst_ms = std::max(worst_ms, ms);
    }
  }
  state.counters["worst_frame_ms"] = worst_ms;
}
BENCHMARK(BM_LargeAnswerWorstFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

long residentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A stored session of 10,000 messages opened in the UI up to its first frame (the history
// printed into a pty), against writing the same text into the pty; and the memory it then
// holds against the size of that text.
void BM_LongSessionFirstFrame(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  bench::DrainedPty pty(kWidth, 40);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  testsupport::TempDir dir;
  const std::string path = dir.path().string();
  auto made = session::Manager::New("/w", path);
  std::vector<provider::Message> messages;
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    const std::string body = "message " + std::to_string(i) + ": " + std::string(200, 'x');
    messages.push_back(i % 2 == 0 ? provider::NewUserMessage(body)
                                  : provider::NewAssistantMessage(
                                        {provider::ContentBlock{.Type = "text", .Text = body}}));
    text += body + "\n";
  }
  if (!made->AppendMessages(messages)) return state.SkipWithError("append failed");
  const std::string id = made->GetHeader()->ID;
  made = nullptr;
  double app_ms = 0, cat_ms = 0, rss_delta = 0, open_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pty.Write(text);
    cat_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    const long before = residentBytes();
    start = std::chrono::steady_clock::now();
    auto opened = session::OpenByIDExact(path, id);
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    open_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    AppOptions options;
    options.session = std::move(*opened);
    App app(options);
    app.Update(term::WindowSizeMsg{kWidth, 40});
    app.Init();
    std::string printed;
    for (const auto& line : app.messages()) printed += line + "\n";
    pty.Write(printed);
    pty.Write(app.View());
    app_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rss_delta = static_cast<double>(residentBytes() - before);
  }
  state.counters["app_ms"] = app_ms;
  state.counters["cat_ms"] = cat_ms;
  state.counters["session_open_ms"] = open_ms;
  state.counters["app_over_cat"] = cat_ms > 0 ? app_ms / cat_ms : 0;
  state.counters["rss_delta_over_text"] = rss_delta / static_cast<double>(text.size());
  (void)dao::CloseDatabases();
}
BENCHMARK(BM_LongSessionFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quarn::tui::app
