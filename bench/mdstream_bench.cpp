// Streaming Markdown: one Output of a growing answer re-parses and re-renders all of it, so
// the cost of a whole answer of typical size bounds how often the screen can follow it.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/mdstream/tvk/stream.hpp"

namespace quarn::mdstream {
namespace {

std::string Answer(int sections) {
  std::string text;
  for (int i = 0; i < sections; ++i) {
    text += "## Step " + std::to_string(i) + "\n\nThe function **parses** the input, then `writes` "
            "the result to [the file](docs/out.md) with $O(n)$ work per line.\n\n"
            "- first item with *emphasis*\n- [x] second item\n\n"
            "```cpp\nint main() { return 0; }\n```\n\n| key | value |\n|---|---|\n| a | 1 |\n\n";
  }
  return text;
}

void BM_StreamOutput(benchmark::State& state) {
  std::string text = Answer(static_cast<int>(state.range(0)));
  auto stream = tvk::NewStream(100);
  stream->Update(text);
  for (auto _ : state) benchmark::DoNotOptimize(stream->Output());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamOutput)->Arg(10)->Arg(100);

}  // namespace
}  // namespace quarn::mdstream
