// The inline renderer: the cost of a frame of a 200-line live area of styled, Markdown-like
// text written to a pseudo-terminal, and how many bytes a frame puts on the wire.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/drained_pty.hpp"
#include "internal/tui/term/renderer.hpp"
#include "internal/tui/term/style.hpp"

namespace quarn::tui::term {
namespace {

constexpr int kLines = 200;
constexpr int kWidth = 120;

// One rendered answer: headings, paragraphs, list items, quotes and code, styled the way
// the Markdown renderer styles them.
std::vector<std::string> StyledLines(int variant) {
  const Style heading = Style().Foreground(86).Bold();
  const Style text = Style().Foreground(252);
  const Style bullet = Style().Foreground(214);
  const Style quote = Style().Foreground(240).Italic();
  const Style code = Style().Foreground(223).Background(236);
  const Style inline_code = Style().Foreground(203).Background(236);
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; lines.size() < static_cast<std::size_t>(kLines); ++i) {
    const std::string n = std::to_string(i + variant);
    switch (i % 8) {
      case 0:
        lines.push_back(heading.Render("## Section " + n + ": rendering a streamed answer"));
        break;
      case 1:
      case 2:
        lines.push_back(text.Render("The renderer keeps finished lines above the live area; ") +
                        inline_code.Render("Render()") +
                        text.Render(" only rewrites what changed in row " + n + "."));
        break;
      case 3:
        lines.push_back(bullet.Render("  • ") +
                        text.Render("中文混排的列表项 with mixed text " + n));
        break;
      case 4:
        lines.push_back(quote.Render("  │ a quoted remark about frame " + n));
        break;
      default:
        lines.push_back(
            code.Render("    for (int i = 0; i < " + n + "; ++i) total += cells[i];   "));
        break;
    }
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

void Report(benchmark::State& state, const Renderer& r, std::size_t before) {
  const double frames = static_cast<double>(state.iterations());
  state.counters["bytes_per_frame"] = static_cast<double>(r.BytesWritten() - before) / frames;
  state.counters["frames_per_second"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

// Every line differs from the previous frame: the worst case, a full rewrite.
void BM_FrameAllLinesChanged(benchmark::State& state) {
  SetColorProfile(Profile::kANSI256);
  bench::DrainedPty pty(kWidth, kLines + 10);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  Renderer r([&](std::string_view b) { pty.Write(b); });
  r.Resize(kWidth, kLines + 10);
  const std::string views[2] = {Join(StyledLines(0)), Join(StyledLines(1))};
  r.Render(views[1]);
  const std::size_t before = r.BytesWritten();
  int k = 0;
  for (auto _ : state) r.Render(views[k++ & 1]);
  Report(state, r, before);
}
BENCHMARK(BM_FrameAllLinesChanged)->Unit(benchmark::kMicrosecond);

// Streaming: each frame grows the last line by a word, as an answer arrives.
void BM_FrameStreamingTail(benchmark::State& state) {
  SetColorProfile(Profile::kANSI256);
  bench::DrainedPty pty(kWidth, kLines + 10);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  Renderer r([&](std::string_view b) { pty.Write(b); });
  r.Resize(kWidth, kLines + 10);
  std::vector<std::string> lines = StyledLines(0);
  const std::string head = Join(std::vector<std::string>(lines.begin(), lines.end() - 1));
  std::string tail;
  r.Render(head + "\n" + tail);
  const std::size_t before = r.BytesWritten();
  for (auto _ : state) {
    tail += " word";
    if (tail.size() > 100) tail.clear();
    r.Render(head + "\n" + Style().Foreground(252).Render(tail));
  }
  Report(state, r, before);
}
BENCHMARK(BM_FrameStreamingTail)->Unit(benchmark::kMicrosecond);

// Nothing changed: the frame must write nothing at all.
void BM_FrameUnchanged(benchmark::State& state) {
  SetColorProfile(Profile::kANSI256);
  bench::DrainedPty pty(kWidth, kLines + 10);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  Renderer r([&](std::string_view b) { pty.Write(b); });
  r.Resize(kWidth, kLines + 10);
  const std::string view = Join(StyledLines(0));
  r.Render(view);
  const std::size_t before = r.BytesWritten();
  for (auto _ : state) r.Render(view);
  Report(state, r, before);
}
BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMicrosecond);

// Building the styled view as well as drawing it, as a model's View would each frame.
void BM_FrameStyleAndRender(benchmark::State& state) {
  SetColorProfile(Profile::kANSI256);
  bench::DrainedPty pty(kWidth, kLines + 10);
  if (!pty.ok()) return state.SkipWithError("openpty failed");
  Renderer r([&](std::string_view b) { pty.Write(b); });
  r.Resize(kWidth, kLines + 10);
  r.Render(Join(StyledLines(0)));
  const std::size_t before = r.BytesWritten();
  int k = 0;
  for (auto _ : state) r.Render(Join(StyledLines(++k)));
  Report(state, r, before);
}
BENCHMARK(BM_FrameStyleAndRender)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::tui::term
