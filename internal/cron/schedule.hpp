// The schedule language of cron jobs: one-shot ("" or "@once"), "@every <duration>", the
// keywords @hourly, @daily, @weekly and @monthly, and five-field expressions (minute, hour,
// day of month, month, day of week). Schedules are stored as text and parsed again whenever
// the next run is needed.
#pragma once

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "internal/cron/job.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cron {

/// What a schedule gives at `now`: one-shot (zero Next), or the next instant, later than
/// `now`.
struct ScheduleOutcome {
  Time Next;
  bool OneShot = false;
};

/// Parses `schedule` at `now` (callers pass the current local time). Calendar keywords and
/// expressions are read on the wall clock of `now`'s offset (the local zone, with its
/// daylight-saving changes, when `now` is at the local offset). Errors: "invalid @every
/// duration: %w", "@every duration must be positive", "unsupported schedule format: %q (...)",
/// "invalid cron field %d (%q): %w", "cron expression has no occurrence within five years".
[[nodiscard]] Result<ScheduleOutcome> ParseSchedule(std::string_view schedule, const Time& now);

/// The check every management surface applies before storing a job: an empty mode becomes
/// "yolo", any mode but "agent" or "yolo" fails with "mode must be agent or yolo"; the
/// schedule's error is returned unchanged; one-shot jobs get a zero NextRun, others the
/// next instant. A null job fails with "cron job required". `now` defaults to Time::Now().
[[nodiscard]] Status NormalizeJobSchedule(CronJob* job);
[[nodiscard]] Status NormalizeJobSchedule(CronJob* job, const Time& now);

/// The duration of "@every ": "<n>d" for whole days of 24 hours, else the common duration
/// notation ("1h30m", "90s").
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
/// One expression field as a table indexed by value 0..max. Errors: "empty value", "invalid
/// step", "step must be positive", "invalid value", "invalid range", "value out of range
/// %d-%d".
[[nodiscard]] Result<std::vector<bool>> parseCronField(std::string_view field, int min, int max);
/// The first whole minute after `now` that the five fields match, searching 1,830 days.
[[nodiscard]] Result<Time> parseCronExpr(const std::array<std::string_view, 5>& fields,
                                         const Time& now);

}  // namespace quarn::cron
