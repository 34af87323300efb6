// Cron: what a scheduler check and a schedule cost. A check runs every 30 seconds in every
// process with --cron, so an idle check over many jobs should stay far below a millisecond
// of work per job; the five-year scan of an expression that never matches is the worst case
// of a schedule.
#include <benchmark/benchmark.h>

#include "internal/cron/schedule.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

const Time kNow = *ParseRFC3339("2026-01-05T10:07:30Z");

void BM_CronParseExpression(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cron::ParseSchedule("*/15 9-17 * * 1-5", kNow));
}
BENCHMARK(BM_CronParseExpression);

void BM_CronParseNoOccurrence(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cron::ParseSchedule("0 0 30 2 *", kNow));
}
BENCHMARK(BM_CronParseNoOccurrence)->Unit(benchmark::kMillisecond);

// One check over jobs of which none is due: the listing and the due test.
void BM_CronIdleCheck(benchmark::State& state) {
  testsupport::TempDir dir;
  auto store = std::make_shared<cron::SQLiteCronStore>(dir.path().string());
  for (int64_t i = 0; i < state.range(0); ++i) {
    cron::CronJob job;
    job.Name = "job";
    job.Prompt = "say hello";
    job.Schedule = "@daily";
    job.Mode = "yolo";
    job.Enabled = true;
    job.NextRun = kNow + std::chrono::hours(24);
    (void)store->Create(job);
  }
  cron::SchedulerOptions options;
  options.store = store;
  options.clock = [] { return kNow; };
  cron::Scheduler scheduler(std::move(options));
  for (auto _ : state) scheduler.checkAndRun();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CronIdleCheck)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn
