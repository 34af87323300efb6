/*
 * Repeats SQLite work that fails as busy and keeps process-wide figures on transaction begins.
 * retryBusy pauses for growing times and heeds a context; attemptWhileBusy sleeps a fixed step and
 * leaves the counters alone. Each attempt in retryBusy goes through RecordBeginWait into shared
 * atomics that the reading functions load. No lock joins them, so figures read while begins run
 * may belong to slightly different moments.
 */
#include "internal/db/busy.hpp"

#include <array>
#include <atomic>
#include <thread>

#include "internal/db/sqlite_error.hpp"
#include "internal/db/timings.hpp"

namespace quarn::db {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Upper bounds of the begin-wait histogram; the last counter holds waits over 10 s.
constexpr std::array<nanoseconds, 16> kBounds = {
    microseconds(100),  microseconds(250),  microseconds(500),  milliseconds(1),
    milliseconds(2),    milliseconds(5),    milliseconds(10),   milliseconds(25),
    milliseconds(50),   milliseconds(100),  milliseconds(250),  milliseconds(500),
    milliseconds(1000), milliseconds(2000), milliseconds(5000), milliseconds(10000)};

struct Counters {
  std::atomic<std::int64_t> begin_count{0};
  std::atomic<std::int64_t> begin_total_ns{0};
  std::atomic<std::int64_t> begin_max_ns{0};
  std::array<std::atomic<std::int64_t>, kBounds.size() + 1> histogram{};
  std::atomic<std::int64_t> busy_hits{0};
  std::atomic<std::int64_t> busy_wait_ns{0};
};

Counters& GetCounters() {
  static Counters* counters = new Counters();  // never destroyed: updated by late threads
  return *counters;
}

}  // namespace

namespace detail {

void RecordBeginWait(nanoseconds d) {
  Counters& c = GetCounters();
  const std::int64_t ns = d.count();
  c.begin_count.fetch_add(1, std::memory_order_relaxed);
  c.begin_total_ns.fetch_add(ns, std::memory_order_relaxed);
  // A wait above every bound keeps this extra last index. Bounds are inclusive: 3 ms passes the 2
  // ms bound and lands in the 5 ms bucket, as does exactly 5 ms.
  std::size_t bucket = kBounds.size();
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (d <= kBounds[i]) {
      bucket = i;
      break;
    }
  }
  c.histogram[bucket].fetch_add(1, std::memory_order_relaxed);
  std::int64_t seen = c.begin_max_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this wait is stored or another thread
  // has stored one at least as long.
  while (ns > seen && !c.begin_max_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
}

// Leaves the busy-retry counters as they are, so tests compare those by difference.
void ResetBeginWaitsForTest() {
  Counters& c = GetCounters();
  c.begin_count = 0;
  c.begin_total_ns = 0;
  c.begin_max_ns = 0;
  for (auto& counter : c.histogram) counter = 0;
}

}  // namespace detail

Status retryBusy(const Context& ctx, const std::function<Status()>& begin) {
  const Timings timings = CurrentTimings();
  const Clock::time_point deadline = Clock::now() + timings.begin_retry_limit;
  nanoseconds pause = timings.begin_first_pause;
  Counters& c = GetCounters();
  for (;;) {
    const Clock::time_point started = Clock::now();
    Status result = begin();
    detail::RecordBeginWait(Clock::now() - started);
    if (result) return result;
    if (!isSQLiteBusy(result.error())) return result;
    c.busy_hits.fetch_add(1, std::memory_order_relaxed);
    // With a 2 s pause due and 1 s left, the busy error is returned at once.
    if (!(Clock::now() + pause < deadline)) return result;
    if (ctx.WaitFor(pause)) return Fail(ContextError(ctx));
    // Adds the planned pause, not the measured one; a pause cut short by the context adds nothing.
    c.busy_wait_ns.fetch_add(pause.count(), std::memory_order_relaxed);
    if (pause < timings.begin_max_pause) {
      pause = std::min<nanoseconds>(pause * 2, timings.begin_max_pause);
    }
  }
}

Status attemptWhileBusy(milliseconds limit, const std::function<Status()>& operation) {
  const milliseconds step = CurrentTimings().short_wait_step;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Runs at least once, even with a zero limit.
    Status result = operation();
    if (result || !isSQLiteBusy(result.error())) return result;
    if (!(Clock::now() + step < deadline)) return result;
    std::this_thread::sleep_for(step);
  }
}

BeginWaitTotals BeginWaitStats() {
  const Counters& c = GetCounters();
  return {c.begin_count.load(), nanoseconds(c.begin_total_ns.load()),
          nanoseconds(c.begin_max_ns.load())};
}

BusyRetryTotals BusyRetryStats() {
  const Counters& c = GetCounters();
  return {c.busy_hits.load(), nanoseconds(c.busy_wait_ns.load())};
}

BeginWaitQuantileValues BeginWaitQuantiles() {
  const Counters& c = GetCounters();
  std::array<std::int64_t, kBounds.size() + 1> copy{};
  std::int64_t sum = 0;
  // Summing the copy keeps sum and the running totals in step while other threads record.
  for (std::size_t i = 0; i < copy.size(); ++i) {
    copy[i] = c.histogram[i].load();
    sum += copy[i];
  }
  if (sum == 0) return {};
  const nanoseconds longest(c.begin_max_ns.load());
  // RecordBeginWait raises the bucket before the maximum, so a wait over 10 s may be seen beside
  // an older maximum; 10 s is then the floor.
  const nanoseconds over = std::max<nanoseconds>(kBounds.back(), longest);
  auto quantile = [&](double q) {
    // The rank is truncated but at least 1: of 100 waits p99 is the 99th, and a single wait serves
    // both quantiles.
    std::int64_t target = static_cast<std::int64_t>(static_cast<double>(sum) * q);
    if (target < 1) target = 1;
    std::int64_t running = 0;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      running += copy[i];
      if (running >= target) return i < kBounds.size() ? kBounds[i] : over;
    }
    return over;
  };
  return {quantile(0.5), quantile(0.99)};
}

}  // namespace quarn::db
