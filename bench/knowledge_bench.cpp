// Knowledge search and re-indexing on a generated tree of 5000 admitted files: the latency of
// `search_knowledge_base` (p50 and p99 over a set of terms) against `rg -n -m 8 <term>` over the
// same tree, re-indexing the unchanged tree (reuse, nothing stored) against the scan alone, and
// the bytes that four evidence-only references add to a prompt.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "internal/agentruntime/knowledge/capsules.hpp"
#include "internal/agentruntime/knowledge/mcp_handler.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/session/knowledge_bases.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

namespace kb = agentruntime::knowledge;
using SearchClock = std::chrono::steady_clock;

constexpr int kSearchFiles = 5000;
const Context kSearchCtx = Context::Background();
// The terms differ in how much they match in SearchFileText: "retry" is in all files, "Section 12"
// in 250, "handler17" in 100 and the last in none. Their letter case follows the text because rg
// is case-sensitive by default. The first four are also the queries of the evidence benchmark, so
// their order matters.
const std::vector<std::string> kSearchTerms = {"retry",  "Backoff", "handler17", "Section 12",
                                               "widget", "timeout", "Term 3",    "nothingmatches"};

std::string SearchFileText(int i) {
  std::string text = "# Topic " + std::to_string(i) + "\n\n";
  // The different moduli spread the terms independently over the files. File 117, for instance,
  // gets service 20, handler17, Section 17 and Term 5.
  text += "The retry policy of service " + std::to_string(i % 97) + " uses a Backoff timer.\n";
  text += "function handler" + std::to_string(i % 50) + "(req) { return req.timeout; }\n";
  text += "## Section " + std::to_string(i % 20) + "\n**Term " + std::to_string(i % 7) +
          "**: a widget setting.\n";
  while (text.size() < 4000) text += "Plain prose that gives the chunker and the ranking work.\n";
  return text;
}

struct SearchFixture {
  testsupport::TempDir sessions;
  testsupport::TempDir root;
  std::unique_ptr<kb::KnowledgeBaseService> service;
  std::unique_ptr<kb::KnowledgeMCPHandler> handler;
  session::KnowledgeBase base;

  SearchFixture() {
    for (int i = 0; i < kSearchFiles; ++i) {
      // Puts 250 files in each directory, so 5000 files fill dir0 to dir19.
      root.Write("dir" + std::to_string(i / 250) + "/file" + std::to_string(i) + ".md",
                 SearchFileText(i));
    }
    service = std::move(*kb::NewKnowledgeBaseServiceWithProviderFactory(
        sessions.path().string(), 5000, 2097152, 6000, nullptr, {}));
    session::KnowledgeBaseSpec spec;
    spec.Name = "bench";
    spec.RootDir = root.path().string();
    spec.PreprocessProfile = "mixed";
    spec.Enabled = true;
    // The order matters here: the files are on disk before the base is indexed, and the handler is
    // created last because it is given the base's ID.
    base = *session::CreateKnowledgeBase(kSearchCtx, sessions.path().string(), spec);
    (void)service->IndexDurable(kSearchCtx, base.ID, "cli");
    handler = std::move(*kb::NewKnowledgeMCPHandler(sessions.path().string(), {base.ID}));
  }
};

// The first benchmark to call this pays for writing and indexing the tree, before its timed loop
// starts. Later ones reuse the same tree, base and index, so none of them may change the files.
SearchFixture& SearchBenchFixture() {
  static SearchFixture* fixture = new SearchFixture();  // outlives the benchmarks
  return *fixture;
}

// Takes the samples by value because it sorts them. With 80 samples the p50 is index 40, and the
// p99 is index 80 * 99 / 100 = 79, which is the slowest call.
void ReportSearchLatencies(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_SearchKnowledgeBase(benchmark::State& state) {
  SearchFixture& f = SearchBenchFixture();
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the terms, so 80 iterations run each of the 8 terms ten times.
    // BM_RipgrepSameTerms does the same, which keeps the two sets of latencies comparable.
    const std::string& term = kSearchTerms[i++ % kSearchTerms.size()];
    const std::string args =
        WriteJSON(ordered_json{{"knowledgeBaseId", f.base.ID}, {"query", term}, {"limit", 8}});
    const auto start = SearchClock::now();
    auto r = f.handler->CallTool(kSearchCtx, "search_knowledge_base", args);
    ms.push_back(std::chrono::duration<double, std::milli>(SearchClock::now() - start).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  ReportSearchLatencies(state, std::move(ms));
}
BENCHMARK(BM_SearchKnowledgeBase)->Unit(benchmark::kMillisecond)->Iterations(80);

void BM_RipgrepSameTerms(benchmark::State& state) {
  SearchFixture& f = SearchBenchFixture();
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    ProcessOptions o;
    // The -m option limits matching lines per file, not in total, so a common term still makes rg
    // print lines from all the files.
    o.argv = {
        "rg", "-n", "-m", "8", kSearchTerms[i++ % kSearchTerms.size()], f.root.path().string()};
    const auto start = SearchClock::now();
    auto r = RunProcess(kSearchCtx, o);
    ms.push_back(std::chrono::duration<double, std::milli>(SearchClock::now() - start).count());
    // Only a failure to run the process counts as an error. The exit code is left alone because rg
    // exits with 1 when nothing matches, as happens with the last term.
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  ReportSearchLatencies(state, std::move(ms));
}
BENCHMARK(BM_RipgrepSameTerms)->Unit(benchmark::kMillisecond)->Iterations(80);

void BM_ReindexUnchangedTree(benchmark::State& state) {
  SearchFixture& f = SearchBenchFixture();
  for (auto _ : state) {
    // The fixture has already indexed this tree and nothing writes to it since, so even the first
    // iteration is a re-index of unchanged files.
    auto r = f.service->IndexDurable(kSearchCtx, f.base.ID, "cli");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ReindexUnchangedTree)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScanAlone(benchmark::State& state) {
  SearchFixture& f = SearchBenchFixture();
  for (auto _ : state) {
    session::KnowledgeDiscoverySummary summary;
    // The same scan over the same tree without building or storing; the gap to
    // BM_ReindexUnchangedTree is what the rest of an index run costs.
    auto r = f.service->scanFileManifest(kSearchCtx, nullptr, f.base, &summary);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ScanAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FourEvidenceReferencesPromptBytes(benchmark::State& state) {
  SearchFixture& f = SearchBenchFixture();
  std::size_t added = 0;
  for (auto _ : state) {
    std::vector<kb::KnowledgeCapsule> capsules;
    // One budget is shared by all four references. Each capsule is built to what is left: with
    // 1000 bytes remaining and a capsule of 300, the next one gets 700. The loop stops early once
    // nothing remains.
    int budget = kb::kKnowledgeContextBudgetBytes;
    for (int ref = 0; ref < 4 && budget > 0; ++ref) {
      auto q = f.service->Query(kSearchCtx, f.base.ID, kSearchTerms[ref], 6);
      if (!q) break;
      kb::KnowledgeCapsule c = kb::makeKnowledgeCapsule(budget, *q);
      // An empty capsule takes nothing from the budget and is left out, so fewer than four may
      // reach the prompt.
      if (c.Text.empty()) continue;
      budget -= static_cast<int>(c.Text.size());
      capsules.push_back(std::move(c));
    }
    // Measures the formatted block rather than the sum of the capsule texts, so whatever the
    // formatting adds is counted. Each iteration overwrites the value and the last one is
    // reported.
    added = agentruntime::session::formatKnowledgeCapsules(capsules).size();
  }
  state.counters["prompt_bytes_added"] = static_cast<double>(added);
}
BENCHMARK(BM_FourEvidenceReferencesPromptBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quarn
