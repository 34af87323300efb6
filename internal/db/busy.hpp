// What happens when SQLite's own busy wait is not enough: the retried transaction begin, the
// short busy wait for single statements during an open, and the begin-wait measurements.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::db {

/// Runs `begin` until it succeeds or fails with a non-busy error, pausing 200 ms, 400 ms,
/// 800 ms, 1.6 s and then 2 s between attempts while the next pause would still end before
/// 90 s have passed (the figures of CurrentTimings). Every attempt is measured as a begin
/// wait; every busy attempt counts as a busy retry hit. Returns success, the last error, or
/// the context's error when it ends during a pause. Safe from any thread; holds no lock
/// while it sleeps.
[[nodiscard]] Status retryBusy(const Context& ctx, const std::function<Status()>& begin);

/// Runs `operation` until it succeeds, fails with a non-busy error or `limit` passes, sleeping
/// the short step (25 ms) between attempts; returns its last result.
[[nodiscard]] Status attemptWhileBusy(std::chrono::milliseconds limit,
                                      const std::function<Status()>& operation);

struct BeginWaitTotals {
  std::int64_t count = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds max{0};
};
struct BusyRetryTotals {
  std::int64_t hits = 0;
  std::chrono::nanoseconds wait{0};
};
struct BeginWaitQuantileValues {
  std::chrono::nanoseconds p50{0};
  std::chrono::nanoseconds p99{0};
};

/// Process-wide figures since start (read one counter at a time, without a lock).
BeginWaitTotals BeginWaitStats();
BusyRetryTotals BusyRetryStats();
/// The histogram bucket bounds that hold the median and the 99th percentile of the begin
/// waits; a wait over 10 s reports the larger of 10 s and the longest wait. Zero when
/// nothing was measured.
BeginWaitQuantileValues BeginWaitQuantiles();

namespace detail {
/// Records one begin attempt of duration `d`. Lock-free.
void RecordBeginWait(std::chrono::nanoseconds d);
/// For tests of the quantiles: clears the begin-wait measurements.
void ResetBeginWaitsForTest();
}  // namespace detail

}  // namespace quarn::db
