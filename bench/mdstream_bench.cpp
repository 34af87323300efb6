// Streaming Markdown: an answer rendered once, and the same answer as the screen follows it,
// where each Output renders only what has not settled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "pkg/mdstream/tvk/stream.hpp"

namespace quarn::mdstream {
namespace {

std::string Answer(int sections) {
  std::string text;
  for (int i = 0; i < sections; ++i) {
    text += "## Step " + std::to_string(i) +
            "\n\nThe function **parses** the input, then `writes` "
            "the result to [the file](docs/out.md) with $O(n)$ work per line.\n\n"
            "- first item with *emphasis*\n- [x] second item\n\n"
            "```cpp\nint main() { return 0; }\n```\n\n| key | value |\n|---|---|\n| a | 1 |\n\n";
  }
  return text;
}

// The whole answer rendered at once by a fresh stream.
void BM_StreamOutput(benchmark::State& state) {
  std::string text = Answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto stream = tvk::NewStream(100);
    stream->Update(text);
    benchmark::DoNotOptimize(stream->Output());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamOutput)->Arg(10)->Arg(100)->Arg(1000);

std::string Repeated(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Answers shaped to be expensive: their cost per byte stays within a small factor of a
// typical answer's, because nesting is capped and failed searches are remembered.
void BM_StreamOutputHostile(benchmark::State& state) {
  std::string text;
  switch (state.range(0)) {
    case 0:
      text = Repeated(">", 20000) + " x";
      break;
    case 1:
      text = Repeated("[", 16384) + "x" + Repeated("]", 16384);
      break;
    case 2:
      text = Repeated(" _a", 10000);
      break;
  }
  for (auto _ : state) {
    auto stream = tvk::NewStream(100);
    stream->Update(text);
    benchmark::DoNotOptimize(stream->Output());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamOutputHostile)->DenseRange(0, 2);

// A whole answer as the screen follows it: Output after every chunk of `range(1)` bytes.
// The bytes-per-second figure compares with BM_StreamOutput to show what streaming costs:
// settled blocks are rendered once, so it stays within a small factor at any length.
void BM_StreamWholeAnswer(benchmark::State& state) {
  std::string text = Answer(static_cast<int>(state.range(0)));
  const size_t chunk = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    auto stream = tvk::NewStream(100);
    for (size_t end = chunk; end < text.size() + chunk; end += chunk) {
      stream->Update(std::string_view(text).substr(0, std::min(end, text.size())));
      benchmark::DoNotOptimize(stream->Output());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamWholeAnswer)
    ->Args({10, 256})
    ->Args({100, 256})
    ->Args({100, 20})
    ->Args({1000, 20});

}  // namespace
}  // namespace quarn::mdstream
