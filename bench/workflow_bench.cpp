// Workflows: what linting a large source costs (a fresh interpreter per evaluation and a thread
// per parallel child), against node evaluating the same source with stub globals as a floor;
// how late an endless loop is cut off after its deadline; and the memory one evaluation takes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>

#include "internal/util/process.hpp"
#include "internal/workflow/js_eval.hpp"
#include "internal/workflow/tools.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Ten phases of ten parallel agents; each phase reads the one before it.
std::string hundredAgentSource() {
  std::string source = "const phases = [];\n";
  source += "for (let p = 0; p < 10; p++) {\n";
  source += "  const lane = [];\n";
  source += "  for (let a = 0; a < 10; a++) {\n";
  source += "    lane.push(agent('worker', {key: 'w' + a, mode: 'plan', tools: ['read', 'grep'],\n";
  source += "      prompt: p === 0 ? 'scan part ' + a : ['check', results('p' + (p - 1))]}));\n";
  source += "  }\n";
  source += "  phases.push(phase('p' + p, [parallel(...lane)]));\n";
  source += "}\n";
  source += "workflow('hundred', {concurrency: 10, phases: phases});\n";
  return source;
}

// Plain objects in place of the engine's records, so node pays for the language only.
constexpr std::string_view kNodeStubs = R"(
const node = (kind, name, rest) => ({kind, name, rest});
const agent = (name, opts) => node('agent', name, opts);
const phase = (name, body) => node('phase', name, body);
const parallel = (...xs) => node('parallel', '', xs);
const series = (...xs) => node('series', '', xs);
const result = (...a) => ({expr: 'result', a});
const resultKey = (...a) => ({expr: 'resultKey', a});
const resultLatest = (...a) => ({expr: 'resultLatest', a});
const results = (...a) => ({expr: 'results', a});
const log = (...a) => ({expr: 'log', a});
const concurrency = (v) => ({expr: 'concurrency', a: [v]});
let last = null;
const workflow = (name, body) => { last = {name, body}; return name; };
)";

void BM_WorkflowLintHundredAgents(benchmark::State& state) {
  auto lint = workflow::NewLintTool();
  const ordered_json args = {{"source", hundredAgentSource()}};
  for (auto _ : state) {
    auto out = lint->Execute(Context::Background(), args);
    if (!out || out->Text.find("\"valid\":true") == std::string::npos) {
      state.SkipWithError("lint failed");
      break;
    }
  }
}
BENCHMARK(BM_WorkflowLintHundredAgents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodeEvaluatesTheSameSource(benchmark::State& state) {
  ProcessOptions o;
  o.argv = {"node", "-e", std::string(kNodeStubs) + hundredAgentSource()};
  o.timeout = 60s;
  for (auto _ : state) {
    auto r = RunProcess(Context::Background(), o);
    if (!r || r->exit_code != 0) {
      state.SkipWithError("node is not available");
      break;
    }
  }
}
BENCHMARK(BM_NodeEvaluatesTheSameSource)->Unit(benchmark::kMillisecond)->UseRealTime();

// How long after its deadline an endless loop is interrupted.
void BM_WorkflowInterruptLatency(benchmark::State& state) {
  const auto limit = 200ms;
  double worst_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto wf = workflow::evalJSWorkflowWithin(Context::Background(), "for (;;) {}", limit);
    const auto late = std::chrono::steady_clock::now() - started - limit;
    benchmark::DoNotOptimize(wf);
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(late).count());
    state.SetIterationTime(std::chrono::duration<double>(late).count());
  }
  state.counters["worst_late_ms"] = worst_ms;
}
BENCHMARK(BM_WorkflowInterruptLatency)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The high-water mark of resident memory that the first evaluation of the large source adds.
void BM_WorkflowEvaluationPeakMemory(benchmark::State& state) {
  const std::string source = hundredAgentSource();
  auto rss_kb = [] {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss);
  };
  const double before = rss_kb();
  for (auto _ : state) {
    benchmark::DoNotOptimize(workflow::evalJSWorkflowWithin(Context::Background(), source, 30s));
  }
  state.counters["peak_rss_added_mb"] = (rss_kb() - before) / 1024.0;
  state.counters["peak_rss_mb"] = rss_kb() / 1024.0;
}
BENCHMARK(BM_WorkflowEvaluationPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quarn
