// Token counting throughput on about 1 MB of mixed source code, English prose and CJK text.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>

#include "internal/context/deepseek_tokenizer.hpp"
#include "internal/context/tokenizer.hpp"
#include "internal/util/files.hpp"

namespace quarn {
namespace {

// The repository's own sources (code with English comments) interleaved with a document of
// Chinese, Japanese, emoji and markup, cut at 1 MiB.
const std::string& MixedCorpus() {
  static const std::string corpus = [] {
    const std::filesystem::path root = QUARN_SOURCE_DIR;
    std::string mixed = ReadFile(root / "internal/context/testdata/mixed.txt").value_or("");
    std::string out;
    constexpr size_t kSize = 1 << 20;
    while (out.size() < kSize) {
      size_t before = out.size();
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "internal")) {
        auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        out += ReadFile(entry.path()).value_or("");
        out += mixed;
        if (out.size() >= kSize) break;
      }
      if (out.size() == before) break;
    }
    out.resize(std::min(out.size(), kSize));
    return out;
  }();
  return corpus;
}

// The one-time load of the embedded vocabulary: the first count of the process pays it.
void BM_TokenizerFirstLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(context::DeepSeekTokenizerAvailable());
}
BENCHMARK(BM_TokenizerFirstLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TokenCountMixed(benchmark::State& state) {
  const std::string& text = MixedCorpus();
  context::deepSeekTokenCount("warm up");
  int64_t tokens = 0;
  for (auto _ : state) {
    tokens = context::deepSeekTokenCount(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["tokens"] = double(tokens);
  state.counters["bytes_per_token"] = double(text.size()) / double(tokens);
}
BENCHMARK(BM_TokenCountMixed)->Unit(benchmark::kMillisecond);

// The same text counted on a fresh thread each time, so that no piece count is remembered
// from an earlier pass: the figure for text seen for the first time.
void BM_TokenCountMixedFirstPass(benchmark::State& state) {
  const std::string& text = MixedCorpus();
  context::deepSeekTokenCount("warm up");
  int64_t tokens = 0;
  for (auto _ : state) {
    std::thread([&] { tokens = context::deepSeekTokenCount(text); }).join();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_TokenCountMixedFirstPass)->UseRealTime()->Unit(benchmark::kMillisecond);

// A conversation of about 200k tokens (messages of about 2 KB cut from the corpus, roles
// alternating), estimated as the request guard and the context-usage figures do each turn.
void BM_EstimateHistory200kTokens(benchmark::State& state) {
  const std::string& text = MixedCorpus();
  std::vector<provider::Message> history;
  int64_t tokens = 0;
  for (size_t pos = 0; tokens < 200'000; pos = (pos + 2048) % (text.size() - 2048)) {
    provider::Message m;
    m.Role = history.size() % 2 ? "assistant" : "user";
    m.Content = text.substr(pos, 2048);
    tokens += context::EstimateTextTokens(m.Content);
    history.push_back(std::move(m));
  }
  context::GenericTokenEstimator estimator;
  for (auto _ : state) benchmark::DoNotOptimize(estimator.EstimateMessagesTokens(history));
  state.counters["messages"] = double(history.size());
  state.counters["tokens"] = double(tokens);
}
BENCHMARK(BM_EstimateHistory200kTokens)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
