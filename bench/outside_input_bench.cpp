// Input from outside that used to cost more than its size: a flat JSON object of 200,000 keys
// (an object's insert once searched its keys, so the parse grew with their square), read by
// the fast parser and by the reference one a byte-order mark sends it to; and the hostile
// ignore glob of a cloned repository against a name of 40 a's (once exponential).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/knowledge/ignore_rules.hpp"
#include "internal/util/json.hpp"

namespace quarn {
namespace {

std::string FlatObject(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + '}';
}

// Argument 0: the fast parser; 1: a leading byte-order mark, read by the reference parser.
void BM_ParseFlatObject(benchmark::State& state) {
  const std::string text = (state.range(0) ? "\xEF\xBB\xBF" : "") + FlatObject(200000);
  for (auto _ : state) {
    auto doc = ParseJSON(text);
    if (!doc || doc->size() != 200000) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFlatObject)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HostileIgnoreGlob(benchmark::State& state) {
  const std::string name(40, 'a');
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*b";
  std::vector<std::string_view> segments(12, "**");
  for (std::size_t i = 1; i < segments.size(); i += 2) segments[i] = "a";
  segments.push_back("b");
  const std::vector<std::string_view> path(40, "a");
  for (auto _ : state) {
    benchmark::DoNotOptimize(agentruntime::knowledge::knowledgeMatchGlob(pattern, name));
    benchmark::DoNotOptimize(agentruntime::knowledge::knowledgeMatchGlobSegments(segments, path));
  }
}
BENCHMARK(BM_HostileIgnoreGlob)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn
