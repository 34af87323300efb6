// The terminal UI's model: a frame while an answer streams over a long transcript (against a
// short one), the work between a keystroke and its frame, the worst frame of a large answer
// streamed in small deltas (against one Markdown render of the whole answer), and a long
// session opened to its first frame (against writing its text into the same pty); the side
// views: the details modal over a long transcript, the sessions dialog over 1,000 sessions
// (against the listing alone) and a supervisor panel frame.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/agent/event.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/esm/objective.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/term/program.hpp"
#include "internal/tui/term/style.hpp"
#include "internal/util/sprintf.hpp"
#include "pkg/mdstream/tvk/stream.hpp"
#include "testsupport/scoped_env.hpp"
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

// One finished exchange: an answer with a long code block, then a group of two tools, each
// event handed to `Send`.
template <class Post>
void FinishedTurnVia(Post post, int n) {
  post(Ev(T::kTurnStart));
  std::string answer = "Here is step " + std::to_string(n) + ":\n\n```cpp\n";
  for (int i = 0; i < 40; ++i)
    answer += "int value" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  answer += "```\n";
  agent::Event text = Ev(T::kTextDelta);
  text.TextDelta = std::move(answer);
  post(std::move(text));
  for (int t = 0; t < 2; ++t) {
    agent::Event start = Ev(T::kToolExecutionStart);
    start.ToolCallID = "c" + std::to_string(n) + "_" + std::to_string(t);
    start.ToolName = "bash";
    start.ToolArgs = tools::ToolArgs{{"command", "ls -la src/" + std::to_string(n)}};
    post(std::move(start));
  }
  for (int t = 0; t < 2; ++t) {
    agent::Event end = Ev(T::kToolExecutionEnd);
    end.ToolCallID = "c" + std::to_string(n) + "_" + std::to_string(t);
    end.ToolResult = "total 8\nfile.txt\n";
    post(std::move(end));
  }
  post(Ev(T::kTurnEnd));
}

void FinishedTurn(App& app, int n) {
  FinishedTurnVia([&](agent::Event ev) { Send(app, std::move(ev)); }, n);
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

// Bytes the allocator has handed out and not had back: beside the resident figure, it tells
// live data from freed pages the heap keeps.
long heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

// A pty whose master side is read as a terminal emulator would, watching for the moment two
// markers have gone past in order. The reader allocates nothing, so the process can fork
// while it runs.
class MarkerPty {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  MarkerPty(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    reader_ = std::thread([this] { Read(); });
  }
  MarkerPty(const MarkerPty&) = delete;
  MarkerPty& operator=(const MarkerPty&) = delete;
  ~MarkerPty() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(slave_);
    close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int slave() const { return slave_; }

  /// Watches for `first` and after it `second` (each shorter than 64 bytes).
  void Arm(std::string_view first, std::string_view second) {
    std::lock_guard lock(mu_);
    first_.assign(first);
    second_.assign(second);
    stage_ = 0;
  }
  /// The moment the armed markers were seen, or nothing after `timeout`.
  std::optional<TimePoint> Wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return stage_ == 2; })) return std::nullopt;
    stage_ = -1;
    return seen_;
  }
  /// Writes to the program's side, as the program itself would.
  void Write(std::string_view bytes) const { WriteAll(slave_, bytes); }
  /// Writes to the terminal's side: what the user types.
  void Type(std::string_view bytes) const { WriteAll(master_, bytes); }

 private:
  static void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void Read() {
    constexpr std::size_t kCarry = 128;
    static thread_local char buf[65536 + kCarry];
    std::size_t carry = 0;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(master_, buf + carry, sizeof buf - carry);
      if (n <= 0) return;
      const std::size_t len = carry + static_cast<std::size_t>(n);
      {
        std::lock_guard lock(mu_);
        std::string_view seen(buf, len);
        std::size_t at = 0;
        if (stage_ == 0) {
          if (const std::size_t f = seen.find(first_); f != std::string_view::npos) {
            stage_ = 1;
            at = f + first_.size();
          }
        }
        if (stage_ == 1) {
          if (seen.find(second_, at) != std::string_view::npos) {
            stage_ = 2;
            seen_ = std::chrono::steady_clock::now();
            cv_.notify_all();
          }
        }
      }
      carry = std::min(kCarry, len);
      std::memmove(buf, buf + len - carry, carry);
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string first_, second_;  // reserved before the reader can look at them
  int stage_ = -1;              // -1 idle, 0 looking for first, 1 for second, 2 seen
  TimePoint seen_{};
  std::thread reader_;
};

// A program drawing into the pty and reading its keys from it.
term::ProgramOptions OnPty(const MarkerPty& pty) {
  term::ProgramOptions po;
  po.input_fd = pty.slave();
  po.output_fd = pty.slave();
  po.catch_signals = false;
  po.detect_color = false;
  return po;
}

// Only echoes what is typed: the renderer's own time from a keystroke to its frame.
class EchoModel : public term::Model {
 public:
  term::Cmd Init() override { return nullptr; }
  term::Cmd Update(const term::Msg& msg) override {
    if (const auto* key = term::MsgAs<term::Key>(msg); key && key->type == term::KeyType::kRunes) {
      typed_ += key->Text();
    }
    return nullptr;
  }
  std::string View() override { return "> " + typed_; }

 private:
  std::string typed_;
};

// The median time from a word typed into the terminal to the frame that shows it.
std::optional<double> MedianKeystrokeMs(MarkerPty& pty, term::Model& model, App* app) {
  const term::ProgramOptions po = OnPty(pty);
  term::Program program(model, po);
  if (app) app->SetProgram(&program);
  pty.Arm("", app ? "Tab:mode" : "> ");
  std::thread run([&] { (void)program.Run(); });
  std::vector<double> times;
  if (pty.Wait(std::chrono::seconds(20))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 21; ++i) {
      const std::string word = "k" + std::to_string(1000 + i);
      pty.Arm("", word);
      const auto start = std::chrono::steady_clock::now();
      pty.Type(word);
      auto seen = pty.Wait(std::chrono::seconds(5));
      if (!seen) break;
      times.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }
  program.Quit();
  run.join();
  if (app) app->DetachProgram();
  if (times.size() < 21) return std::nullopt;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A keystroke over a pty: the UI (which waits out the input queue's quiet time before it
// applies keys) against a model that draws every key at once.
void BM_KeystrokeOverPty(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  MarkerPty pty(kWidth, 40);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  double app_ms = 0, bare_ms = 0;
  for (auto _ : state) {
    EchoModel echo;
    auto bare = MedianKeystrokeMs(pty, echo, nullptr);
    App app(AppOptions{});
    auto ui = MedianKeystrokeMs(pty, app, &app);
    if (!bare || !ui) return state.SkipWithError("a keystroke never showed");
    bare_ms = *bare;
    app_ms = *ui;
  }
  state.counters["app_ms"] = app_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["app_minus_bare_ms"] = app_ms - bare_ms;
}
BENCHMARK(BM_KeystrokeOverPty)->Unit(benchmark::kMillisecond)->Iterations(1);

// What one start of the UI in a child process reports.
struct FirstFrame {
  double ms = 0;        // from opening the session to the frame below its history
  double open_ms = 0;   // of which opening the session
  long rss = 0;         // resident bytes at that frame
  long rss_opened = 0;  // resident bytes once the session was open, before the UI
  long heap = 0;        // heap bytes in use at that frame
  long heap_opened = 0;  // and once the session was open
};

// Starts the UI over session `id` (none: an empty start) in a forked child whose terminal
// is the pty, as `quarn -c` would, and waits until the frame after the history is drawn.
std::optional<FirstFrame> StartInChild(MarkerPty& pty, const std::string& dir,
                                       const std::string& id, std::string_view last_text) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return std::nullopt;
  // The footer below the last entry of the history marks the frame.
  pty.Arm(last_text, "Tab:mode");
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    struct Report {
      int64_t start_ns, open_ns;
      long rss, rss_opened, heap, heap_opened;
    } report{};
    const auto start = std::chrono::steady_clock::now();
    report.start_ns = start.time_since_epoch().count();
    auto opened = session::OpenByIDExact(dir, id);
    if (!opened) _exit(2);
    std::shared_ptr<session::Manager> manager = std::move(*opened);
    report.open_ns = (std::chrono::steady_clock::now() - start).count();
    report.rss_opened = residentBytes();
    report.heap_opened = heapInUse();
    AppOptions options;
    options.session = manager;
    App app(options);
    // Memory is read on the update loop, so the frame's drawing has finished.
    struct measureMsg {};
    struct Measured : term::Model {
      App& app;
      std::function<void()> measure;
      Measured(App& a, std::function<void()> m) : app(a), measure(std::move(m)) {}
      term::Cmd Init() override { return app.Init(); }
      term::Cmd Update(const term::Msg& msg) override {
        if (term::MsgAs<measureMsg>(msg)) {
          measure();
          return nullptr;
        }
        return app.Update(msg);
      }
      std::string View() override { return app.View(); }
    } model(app, [&] {
      report.rss = residentBytes();
      report.heap = heapInUse();
      (void)!write(from_child[1], &report, sizeof report);
    });
    const term::ProgramOptions po = OnPty(pty);
    term::Program program(model, po);
    app.SetProgram(&program);
    std::thread waiter([&] {
      char go = 0;
      if (read(to_child[0], &go, 1) == 1) program.Send(measureMsg{});
      program.Quit();
    });
    (void)program.Run();
    waiter.join();
    app.DetachProgram();
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::optional<MarkerPty::TimePoint> seen = pty.Wait(std::chrono::seconds(60));
  (void)!write(to_child[1], "x", 1);
  struct {
    int64_t start_ns, open_ns;
    long rss, rss_opened, heap, heap_opened;
  } report{};
  const bool got = read(from_child[0], &report, sizeof report) == sizeof report;
  close(to_child[1]);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!seen || !got) return std::nullopt;
  FirstFrame out;
  out.ms = std::chrono::duration<double, std::milli>(seen->time_since_epoch() -
                                                     std::chrono::nanoseconds(report.start_ns))
               .count();
  out.open_ms = static_cast<double>(report.open_ns) / 1e6;
  out.rss = report.rss;
  out.rss_opened = report.rss_opened;
  out.heap = report.heap;
  out.heap_opened = report.heap_opened;
  return out;
}

// A stored session of 10,000 messages opened in the UI up to the frame below its printed
// history, against writing the same text into the same pty; and the memory it then holds
// against an empty start, per byte of that text. Each start runs in a child of its own, so
// neither inherits the other's heap.
void BM_LongSessionFirstFrame(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  MarkerPty pty(kWidth, 40);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  testsupport::TempDir dir;
  const std::string path = dir.path().string();
  std::string id, empty_id;
  std::string text;
  {
    // The yardstick of memory: a session of one short message.
    auto empty = session::Manager::New("/w", path);
    if (!empty->AppendMessages({provider::NewUserMessage("hello there")})) {
      return state.SkipWithError("append failed");
    }
    empty_id = empty->GetHeader()->ID;
    auto made = session::Manager::New("/w", path);
    std::vector<provider::Message> messages;
    for (int i = 0; i < 10000; ++i) {
      const std::string body = "message " + std::to_string(i) + ": " + std::string(200, 'x');
      messages.push_back(i % 2 == 0 ? provider::NewUserMessage(body)
                                    : provider::NewAssistantMessage(
                                          {provider::ContentBlock{.Type = "text", .Text = body}}));
      text += body + "\n";
    }
    if (!made->AppendMessages(messages)) return state.SkipWithError("append failed");
    id = made->GetHeader()->ID;
  }
  (void)dao::CloseDatabases();
  // What the set-up freed goes back to the system: a child must not find resident pages of
  // its parent's heap to fill, or its growth would not show.
  malloc_trim(0);
  const std::string last = "message 9999: ";
  // Medians of several starts: the figures are wall times on a machine others share.
  constexpr int kRuns = 5;
  std::vector<double> cat_ms, app_ms, open_ms, ui_ms, empty_ms, rss_all, rss_session, rss_ui;
  std::vector<double> heap_all, heap_session, rss_app_mb, rss_empty_mb;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      pty.Arm(last, "xxxx\r\n");
      const auto start = std::chrono::steady_clock::now();
      pty.Write(text);
      auto seen = pty.Wait(std::chrono::seconds(60));
      if (!seen) return state.SkipWithError("the text never came through");
      cat_ms.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());

      auto e = StartInChild(pty, path, empty_id, "hello there");
      auto f = StartInChild(pty, path, id, last);
      if (!e || !f) return state.SkipWithError("the UI did not draw its first frame");
      const double n = static_cast<double>(text.size());
      app_ms.push_back(f->ms);
      open_ms.push_back(f->open_ms);
      ui_ms.push_back(f->ms - f->open_ms);
      empty_ms.push_back(e->ms);
      // Resident memory over an empty start, per byte of text: all of it, the share held
      // once the session was open (before the UI was built), and the UI's share.
      rss_all.push_back(static_cast<double>(f->rss - e->rss) / n);
      rss_session.push_back(static_cast<double>(f->rss_opened - e->rss_opened) / n);
      rss_ui.push_back(static_cast<double>((f->rss - f->rss_opened) - (e->rss - e->rss_opened)) /
                       n);
      rss_app_mb.push_back(static_cast<double>(f->rss) / (1 << 20));
      rss_empty_mb.push_back(static_cast<double>(e->rss) / (1 << 20));
      heap_all.push_back(static_cast<double>(f->heap - e->heap) / n);
      heap_session.push_back(static_cast<double>(f->heap_opened - e->heap_opened) / n);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["cat_ms"] = median(cat_ms);
  state.counters["app_ms"] = median(app_ms);
  state.counters["session_open_ms"] = median(open_ms);
  state.counters["ui_ms"] = median(ui_ms);
  state.counters["empty_start_ms"] = median(empty_ms);
  state.counters["app_over_cat"] = median(app_ms) / median(cat_ms);
  state.counters["ui_over_cat"] = median(ui_ms) / median(cat_ms);
  state.counters["rss_over_empty_per_text"] = median(rss_all);
  state.counters["rss_session_per_text"] = median(rss_session);
  state.counters["rss_ui_per_text"] = median(rss_ui);
  // The two starts' own figures, since a change to either moves the ratio above.
  state.counters["app_rss_MB"] = median(rss_app_mb);
  state.counters["empty_rss_MB"] = median(rss_empty_mb);
  state.counters["heap_over_empty_per_text"] = median(heap_all);
  state.counters["heap_session_per_text"] = median(heap_session);
}
BENCHMARK(BM_LongSessionFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Reaches the side views the keys open, without the input queue's timing.
class SideViewsTestPeer {
 public:
  static term::Cmd Command(App& app, const std::string& line) { return app.handleCommand(line); }
  static void CloseSessions(App& app) { app.closeSessionsDialog(); }
  // Forgets every cached line of the details modal, as before its first opening.
  static void ColdModal(App& app) {
    app.invalidateToolModalCache();
    for (auto& t : app.toolResults_) t.expanded.clear();
  }
  static void OpenPanel(App& app, esm::Objective objective) {
    app.esmPanelOpen_ = true;
    app.esmPanelObjective_ = std::move(objective);
  }
  // `/stats tui` with the overlay closed again at once: its load goes on in a command while
  // the editor takes keys.
  static std::string StatusLineState(const App& app) {
    return "output=" + app.statusLine_.output + " error=" + app.statusLine_.lastError;
  }
  static term::Cmd StatsLoadBehind(App& app) {
    term::Cmd load = app.handleCommand("/stats tui");
    (void)app.Update(term::Key{term::KeyType::kEsc});
    (void)app.Update(term::Key{term::KeyType::kEsc});  // and the editor emptied
    return load;
  }
};

namespace {

// Ctrl+O over a long transcript: the first frame of the details modal with nothing cached
// (the streaming frame over the same transcript is the yardstick).
void BM_ToolModalOpen(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  auto app = AppWithEntries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    SideViewsTestPeer::ColdModal(*app);
    state.ResumeTiming();
    app->Update(term::Key{term::KeyType::kCtrlO});
    benchmark::DoNotOptimize(app->View());
    state.PauseTiming();
    app->Update(term::Key{term::KeyType::kEsc});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ToolModalOpen)->Arg(10000)->Unit(benchmark::kMillisecond);

// A scroll frame of the open modal: the cached lines, one slice and one join.
void BM_ToolModalScrollFrame(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  auto app = AppWithEntries(static_cast<int>(state.range(0)));
  app->Update(term::Key{term::KeyType::kCtrlO});
  benchmark::DoNotOptimize(app->View());
  int k = 0;
  for (auto _ : state) {
    app->Update(term::Key{(++k / 50) % 2 == 0 ? term::KeyType::kUp : term::KeyType::kDown});
    benchmark::DoNotOptimize(app->View());
  }
}
BENCHMARK(BM_ToolModalScrollFrame)->Arg(10000)->Unit(benchmark::kMicrosecond);

// 1,000 sessions of one folder: the listing alone, and the dialog opened over it (the
// listing, the execution badges and the first frame).
struct ManySessions {
  testsupport::TempDir dir;
  std::shared_ptr<session::Manager> current;
  bool ok = true;
  ManySessions() {
    for (int i = 0; i < 1000 && ok; ++i) {
      std::shared_ptr<session::Manager> m = session::Manager::New("/w", dir.path().string());
      ok = bool(m->AppendMessages({provider::NewUserMessage("question " + std::to_string(i))}));
      if (i == 0) current = m;
    }
  }
};

void BM_SessionsListing(benchmark::State& state) {
  ManySessions many;
  if (!many.ok) return state.SkipWithError("append failed");
  for (auto _ : state) {
    auto listed = session::ListForDirDetailed("/w", many.dir.path().string());
    if (!listed || listed->size() != 1000) return state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_SessionsListing)->Unit(benchmark::kMillisecond);

void BM_SessionsDialogOpen(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  ManySessions many;
  if (!many.ok) return state.SkipWithError("append failed");
  auto settings = std::make_shared<config::Settings>();
  settings->sessionDir = many.dir.path().string();
  AppOptions options;
  options.settings = settings;
  options.session = many.current;
  App app(options);
  app.Update(term::WindowSizeMsg{kWidth, 40});
  for (auto _ : state) {
    SideViewsTestPeer::Command(app, "/sessions");
    benchmark::DoNotOptimize(app.View());
    state.PauseTiming();
    SideViewsTestPeer::CloseSessions(app);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionsDialogOpen)->Unit(benchmark::kMillisecond);

// A frame of the supervisor panel with 200 remaining work items.
void BM_ESMPanelFrame(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  App app(AppOptions{});
  app.Update(term::WindowSizeMsg{kWidth, 40});
  esm::Objective o;
  o.Objective = "Keep the parser's error messages consistent across every front end";
  o.Status = "active";
  o.Phase = "worker";
  o.ProgressSummary = "Renamed the error kinds and updated the first half of the callers.";
  for (int i = 0; i < 200; ++i) {
    o.RemainingWork.push_back("Update caller " + std::to_string(i) +
                              " so that it reports the new error kind with its position");
  }
  o.TokensUsed = 123456;
  o.TimeUsedMS = 456789;
  SideViewsTestPeer::OpenPanel(app, std::move(o));
  for (auto _ : state) benchmark::DoNotOptimize(app.View());
}
BENCHMARK(BM_ESMPanelFrame)->Unit(benchmark::kMicrosecond);

// Asks the observed App, on its update thread, to start `/stats tui` behind the editor.
struct statsBehindMsg {};

// Forwards to an App, timing its frames while `measuring` is set and counting the
// statistics loads it starts and receives.
class ObservedApp : public term::Model {
 public:
  explicit ObservedApp(App& app) : app_(app) {}
  term::Cmd Init() override { return app_.Init(); }
  term::Cmd Update(const term::Msg& msg) override {
    if (term::MsgAs<statsBehindMsg>(msg)) {
      term::Cmd load = SideViewsTestPeer::StatsLoadBehind(app_);
      statsStarted_ = std::chrono::steady_clock::now();
      ++statsOpened;
      return load;
    }
    if (term::MsgAs<statsOverlayLoadedMsg>(msg)) {
      loadMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 statsStarted_)
                           .count());
      ++statsLoaded;
    }
    return app_.Update(msg);
  }
  std::string View() override {
    const auto start = std::chrono::steady_clock::now();
    std::string out = app_.View();
    if (measuring) {
      frameUs.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    ++views;
    return out;
  }

  std::atomic<bool> measuring{false};
  std::atomic<int> views{0};
  std::atomic<int> statsOpened{0};
  std::atomic<int> statsLoaded{0};
  // Written on the update thread, read once the program has ended.
  std::vector<double> frameUs;
  std::vector<double> loadMs;

 private:
  App& app_;
  std::chrono::steady_clock::time_point statsStarted_{};
};

template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

struct StreamFigures {
  double framesPerSecond = 0;
  double medianFrameUs = 0;
  double p99FrameUs = 0;
  double worstFrameUs = 0;
  double runsPerSecond = 0;
  double worstRunsInASecond = 0;
  std::string statusLine;
};

// Ten seconds of an answer streaming in a delta per millisecond over a 100-entry transcript,
// the UI running in a program on the pty; the status-line command (when enabled) appends a
// line to `counter` per run, and its per-second counts are sampled.
std::optional<StreamFigures> StreamTenSeconds(MarkerPty& pty, const std::string& sessions,
                                              std::shared_ptr<const config::Settings> settings,
                                              const std::string& counter) {
  AppOptions options;
  options.settings = std::move(settings);
  // A stored session: its age is in the payload, so every frame asks for a new run.
  options.session = session::Manager::New("/w", sessions);
  if (!options.session->AppendMessages({provider::NewUserMessage("stream an answer")})) {
    return std::nullopt;
  }
  App app(options);
  ObservedApp observed(app);
  const term::ProgramOptions po = OnPty(pty);
  term::Program program(observed, po);
  app.SetProgram(&program);
  std::thread run([&] { (void)program.Run(); });
  auto post = [&](agent::Event ev) { program.Send(agentEventMsg{std::move(ev), nullptr}); };
  auto delta = [&](std::string text) {
    agent::Event ev = Ev(T::kTextDelta);
    ev.TextDelta = std::move(text);
    post(std::move(ev));
  };
  std::optional<StreamFigures> out;
  if (WaitFor([&] { return observed.views > 0; }, std::chrono::seconds(20))) {
    for (int n = 0; n * 3 < 100; ++n) {
      FinishedTurnVia(post, n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> perSecond;
    std::size_t counted = CountLines(counter);
    const std::size_t first = counted;
    post(Ev(T::kTurnStart));
    observed.measuring = true;
    const auto start = std::chrono::steady_clock::now();
    auto nextSecond = start + std::chrono::seconds(1);
    int k = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      if (++k % 200 == 0) {
        post(Ev(T::kTurnEnd));
        post(Ev(T::kTurnStart));
      }
      delta("streaming word ");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (std::chrono::steady_clock::now() >= nextSecond) {
        const std::size_t now = CountLines(counter);
        perSecond.push_back(static_cast<double>(now - counted));
        counted = now;
        nextSecond += std::chrono::seconds(1);
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    observed.measuring = false;
    post(Ev(T::kTurnEnd));
    program.Quit();
    run.join();
    StreamFigures f;
    f.framesPerSecond = static_cast<double>(observed.frameUs.size()) / seconds;
    f.medianFrameUs = Percentile(observed.frameUs, 0.5);
    f.p99FrameUs = Percentile(observed.frameUs, 0.99);
    f.worstFrameUs = Percentile(observed.frameUs, 1.0);
    f.runsPerSecond = static_cast<double>(CountLines(counter) - first) / seconds;
    f.worstRunsInASecond = Percentile(perSecond, 1.0);
    f.statusLine = SideViewsTestPeer::StatusLineState(app);
    out = f;
  } else {
    program.Quit();
    run.join();
  }
  app.DetachProgram();
  return out;
}

// A status-line command counting its runs into a file while an answer streams for ten
// seconds, against the same stream with the status line off: the runs a second, and the
// frames (their rate and time) beside those without it.
void BM_StatusLineWhileStreaming(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  MarkerPty pty(kWidth, 40);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  testsupport::TempDir dir;
  const std::string counter = (dir.path() / "runs.txt").string();
  { std::ofstream(counter).flush(); }
  auto on = std::make_shared<config::Settings>(config::DefaultSettings());
  on->shellPath = "/bin/sh";
  on->statusLine.enabled = true;
  on->statusLine.type = "command";
  on->statusLine.timeoutMs = 800;
  on->statusLine.command = "echo run >> '" + counter + "'; printf 'model ok | streaming'";
  auto off = std::make_shared<config::Settings>(*on);
  off->statusLine.enabled = false;
  for (auto _ : state) {
    auto without = StreamTenSeconds(pty, dir.path().string(), off, counter);
    auto with = StreamTenSeconds(pty, dir.path().string(), on, counter);
    if (!without || !with) return state.SkipWithError("the UI never drew its first frame");
    state.SetLabel(with->statusLine);
    state.counters["runs_per_s"] = with->runsPerSecond;
    state.counters["most_runs_in_1s"] = with->worstRunsInASecond;
    state.counters["fps_with"] = with->framesPerSecond;
    state.counters["fps_without"] = without->framesPerSecond;
    state.counters["frame_us_with"] = with->medianFrameUs;
    state.counters["frame_us_without"] = without->medianFrameUs;
    state.counters["p99_frame_us_with"] = with->p99FrameUs;
    state.counters["p99_frame_us_without"] = without->p99FrameUs;
    state.counters["worst_frame_us_with"] = with->worstFrameUs;
    state.counters["worst_frame_us_without"] = without->worstFrameUs;
  }
}
BENCHMARK(BM_StatusLineWhileStreaming)->Unit(benchmark::kSecond)->Iterations(1);

// A sessions database whose `request_stats` holds `rows` requests over a few providers and
// models, in the configuration folder of `dir`.
bool FillRequestStats(const std::filesystem::path& dir, int rows) {
  auto db = dao::OpenBunDatabase((dir / "sessions" / "sessions.db").string());
  if (!db) return false;
  auto st = db->RunInTx(Context::Background(), {}, [rows](const Context&, db::Tx& tx) -> Status {
    for (int i = 0; i < rows; ++i) {
      const std::string ts = Sprintf("2026-%02d-%02dT%02d:%02d:%02dZ", 1 + i % 12, 1 + i % 28,
                                     i % 24, i % 60, (i / 60) % 60);
      QUARN_TRY(
          tx.Exec("INSERT INTO request_stats (timestamp,session_id,provider,protocol,model,"
                  "input_tokens,output_tokens,total_tokens,duration_ms) VALUES (?,?,?,?,?,?,?,?,?)",
                  {ts, Sprintf("s%d", i % 500), Sprintf("vendor%d", i % 7),
                   std::string("openai-chat"), Sprintf("model-%d", i % 23), int64_t{100 + i % 900},
                   int64_t{20 + i % 300}, int64_t{120 + i % 1200}, int64_t{200 + i % 5000}}));
    }
    return Ok();
  });
  return bool(st);
}

// Key echo while `/stats tui` loads a million requests: each word is typed into the pty right
// after the overlay was opened and closed again, so its load runs in a command meanwhile; a
// word counts only when it showed before that load came back. Beside it, the same UI idle
// and the bare renderer.
void BM_KeystrokeWhileStatsLoad(benchmark::State& state) {
  term::SetColorProfile(term::Profile::kANSI256);
  MarkerPty pty(kWidth, 40);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  testsupport::TempDir dir;
  testsupport::ScopedEnv home("QUARN_DIR", dir.path().c_str());
  if (!FillRequestStats(dir.path(), 1000000)) return state.SkipWithError("filling failed");
  for (auto _ : state) {
    EchoModel echo;
    auto bare = MedianKeystrokeMs(pty, echo, nullptr);
    App idle(AppOptions{});
    auto quiet = MedianKeystrokeMs(pty, idle, &idle);
    if (!bare || !quiet) return state.SkipWithError("a keystroke never showed");

    App app(AppOptions{});
    ObservedApp observed(app);
    const term::ProgramOptions po = OnPty(pty);
    term::Program program(observed, po);
    app.SetProgram(&program);
    pty.Arm("", "Tab:mode");
    std::thread run([&] { (void)program.Run(); });
    std::vector<double> times;
    int late = 0;
    if (pty.Wait(std::chrono::seconds(20))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int i = 0; times.size() < 21 && i < 60; ++i) {
        const int loaded = observed.statsLoaded;
        program.Send(statsBehindMsg{});
        if (!WaitFor([&] { return observed.statsOpened == i + 1; }, std::chrono::seconds(5))) {
          break;
        }
        const std::string word = "k" + std::to_string(1000 + i);
        pty.Arm("", word);
        const auto start = std::chrono::steady_clock::now();
        pty.Type(word);
        auto seen = pty.Wait(std::chrono::seconds(5));
        if (!seen) break;
        if (observed.statsLoaded == loaded) {
          times.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());
        } else {
          ++late;
        }
        if (!WaitFor([&] { return observed.statsLoaded == loaded + 1; },
                     std::chrono::seconds(60))) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    }
    program.Quit();
    run.join();
    app.DetachProgram();
    if (times.size() < 21) return state.SkipWithError("too few keystrokes during a load");
    const double loading = Percentile(times, 0.5);
    state.counters["bare_ms"] = *bare;
    state.counters["idle_ms"] = *quiet;
    state.counters["loading_ms"] = loading;
    state.counters["loading_p90_ms"] = Percentile(times, 0.9);
    state.counters["loading_minus_bare_ms"] = loading - *bare;
    state.counters["stats_load_ms"] = Percentile(observed.loadMs, 0.5);
    state.counters["words_after_load"] = late;
  }
}
BENCHMARK(BM_KeystrokeWhileStatsLoad)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace quarn::tui::app
