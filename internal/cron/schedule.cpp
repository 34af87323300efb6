/*
 * Turns a schedule's text into the next instant a job should run. ParseSchedule tries the forms in
 * turn: one-shot, interval, keyword, and finally five fields handed to parseCronExpr, which builds
 * a table per field and walks forward until a wall-clock reading matches. Calendar questions go
 * through wallClock, built from the caller's `now`, so the answer depends on the offset that `now`
 * carries. NormalizeJobSchedule applies the outcome to a job record.
 */
#include "internal/cron/schedule.hpp"

#include <charconv>
#include <ctime>
#include <limits>

#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::cron {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// 1,830 days of minutes: the expression search gives up after this many.
constexpr int64_t kMaxExprMinutes = int64_t{1830} * 24 * 60;

// A wall-clock reading of an instant.
struct civilTime {
  int year = 1;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int weekday = 0;  // Sunday is 0
};

// The zone a schedule is read in: the process's local zone (with its daylight-saving
// changes) when `now` is shown at the local offset, else the fixed offset `now` carries.
class wallClock {
 public:
  explicit wallClock(const Time& now)
      : local_(now.Local().OffsetSeconds() == now.OffsetSeconds()), offset_(now.OffsetSeconds()) {}

  civilTime Read(int64_t unix_seconds) const {
    civilTime c;
    if (local_) {
      const std::time_t t = static_cast<std::time_t>(unix_seconds);
      std::tm tm{};
      localtime_r(&t, &tm);
      c.year = tm.tm_year + 1900;
      c.month = static_cast<unsigned>(tm.tm_mon + 1);
      c.day = static_cast<unsigned>(tm.tm_mday);
      c.hour = tm.tm_hour;
      c.minute = tm.tm_min;
      c.weekday = tm.tm_wday;
      return c;
    }
    const int64_t shifted = unix_seconds + offset_;
    int64_t days = shifted / 86400;
    int64_t secs = shifted % 86400;
    // Integer division rounds toward zero, so instants before 1970 need a floor: -1 gives days 0
    // and secs -1, corrected here to day -1 and second 86399, which is 23:59:59.
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    const std::chrono::sys_days sd{std::chrono::days(days)};
    const std::chrono::year_month_day ymd{sd};
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>((secs % 3600) / 60);
    c.weekday = static_cast<int>(std::chrono::weekday(sd).c_encoding());
    return c;
  }

  // Midnight at the start of the given date (normalised: day 32 is the next month's 1st).
  Time Midnight(int year, int month, int day) const {
    if (local_) {
      std::tm tm{};
      tm.tm_year = year - 1900;
      tm.tm_mon = month - 1;
      tm.tm_mday = day;
      // A negative tm_isdst leaves mktime to work out whether daylight saving holds on that date.
      // mktime also normalises a day or month past its end.
      tm.tm_isdst = -1;
      const std::time_t t = mktime(&tm);
      return Time::FromUnix(static_cast<int64_t>(t)).Local();
    }
    // Months and days past their ends roll over, as the calendar does.
    const std::chrono::year_month_day first =
        std::chrono::year_month_day{std::chrono::year(year) / std::chrono::month(1) /
                                    std::chrono::day(1)} +
        std::chrono::months(month - 1);
    // Days are added to sys_days, after the months: January 31 with one day ahead arrives as day
    // 32 and becomes February 1.
    const std::chrono::sys_days sd = std::chrono::sys_days(first) + std::chrono::days(day - 1);
    // The sum is a wall-clock reading, so the offset comes off again to give Unix seconds:
    // midnight at +08:00 is 16:00 UTC on the day before.
    const int64_t secs = sd.time_since_epoch().count() * int64_t{86400} - offset_;
    return Time::FromUnix(secs).In(offset_);
  }

  // The instant as it is shown in this zone.
  Time Show(int64_t unix_seconds) const {
    const Time t = Time::FromUnix(unix_seconds);
    return local_ ? t.Local() : t.In(offset_);
  }

 private:
  bool local_;
  int32_t offset_;
};

// A decimal integer with an optional sign, as the standard integer parser reads it.
Result<int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') {
    return Fail(Sprintf("parsing %q: invalid syntax", text));
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Sprintf("parsing %q: value out of range", text));
  }
  // from_chars stops at the first character it cannot use and still reports success, so "1.5" is
  // caught by the pointer having stopped short of the end.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail(Sprintf("parsing %q: invalid syntax", text));
  }
  return value;
}

// Keeps empty parts, which callers rely on to notice stray separators: "1,,2" gives "1", "" and
// "2", and an empty text gives one empty part.
std::vector<std::string_view> splitString(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> splitFields(std::string_view text) {
  // `start` holds where the current field began, or npos between fields, so leading, trailing and
  // repeated spaces produce no empty fields.
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    const DecodedRune r = DecodeRune(text.substr(pos));
    const bool space = IsSpaceRune(r.rune) && r.size > 0;
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += r.size == 0 ? 1 : r.size;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// A trailing "d" selects whole days; other texts, mixed forms such as "1d12h" included, go to
// ParseDuration. Zero and negative day counts come back as values, and ParseSchedule refuses them.
Result<nanoseconds> parseDuration(std::string_view text) {
  if (!text.empty() && text.back() == 'd') {
    const int64_t days = QUARN_TRY(parseDecimal(text.substr(0, text.size() - 1)));
    constexpr int64_t kDayNanos = int64_t{24} * 3600 * 1000000000;
    // Checked by division before multiplying, because signed overflow is undefined: the limit is
    // 106751 days in either direction.
    if (days > std::numeric_limits<int64_t>::max() / kDayNanos ||
        days < std::numeric_limits<int64_t>::min() / kDayNanos) {
      return Fail(Sprintf("parsing %q: value out of range", text.substr(0, text.size() - 1)));
    }
    return nanoseconds(days * kDayNanos);
  }
  return ParseDuration(text);
}

// Marks accumulate over the comma-separated items, so overlaps and duplicates merge: "5,10-20/5"
// marks 5, 10, 15 and 20. The first bad item fails the whole field.
Result<std::vector<bool>> parseCronField(std::string_view field, int min, int max) {
  std::vector<bool> marks(static_cast<size_t>(max) + 1, false);
  for (std::string_view item : splitString(TrimSpace(field), ',')) {
    if (item.empty()) return Fail("empty value");
    std::string_view base = item;
    int64_t step = 1;
    if (item.find('/') != std::string_view::npos) {
      const std::vector<std::string_view> parts = splitString(item, '/');
      if (parts.size() != 2 || parts[1].empty()) return Fail("invalid step");
      Result<int64_t> parsed = parseDecimal(parts[1]);
      if (!parsed || *parsed <= 0) return Fail("step must be positive");
      step = *parsed;
      base = parts[0];
    }
    int64_t low = 0;
    int64_t high = 0;
    if (base == "*") {
      low = min;
      high = max;
    } else if (base.find('-') == std::string_view::npos) {
      Result<int64_t> value = parseDecimal(base);
      if (!value) return Fail("invalid value");
      low = high = *value;
    } else {
      // A minus sign counts as the range separator, so "-5" splits into "" and "5" and fails as an
      // invalid range.
      const std::vector<std::string_view> bounds = splitString(base, '-');
      if (bounds.size() != 2) return Fail("invalid range");
      Result<int64_t> lo = parseDecimal(bounds[0]);
      Result<int64_t> hi = parseDecimal(bounds[1]);
      if (!lo || !hi) return Fail("invalid range");
      low = *lo;
      high = *hi;
    }
    // Checking before marking keeps the index inside `marks`. A reversed range such as 20-10 gets
    // the same message.
    if (low < min || high > max || low > high) {
      return Fail(Sprintf("value out of range %d-%d", min, max));
    }
    for (int64_t v = low; v <= high; v += step) {
      marks[static_cast<size_t>(v)] = true;
      if (step > high - v) break;  // the next step would pass high (and could overflow)
    }
  }
  return marks;
}

Result<Time> parseCronExpr(const std::array<std::string_view, 5>& fields, const Time& now) {
  struct bounds {
    int min;
    int max;
  };
  constexpr std::array<bounds, 5> kBounds{{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}}};
  std::array<std::vector<bool>, 5> tables;
  for (size_t i = 0; i < fields.size(); ++i) {
    Result<std::vector<bool>> table = parseCronField(fields[i], kBounds[i].min, kBounds[i].max);
    if (!table) {
      return Fail(Errorf("invalid cron field %d (%q): %w", static_cast<int>(i + 1), fields[i],
                         table.error()));
    }
    tables[i] = std::move(*table);
  }
  std::vector<bool>& weekdays = tables[4];
  // The field accepts 0 to 7 with both ends meaning Sunday, but a civilTime weekday runs from 0 to
  // 6, so marking 7 has to mark 0 as well.
  if (weekdays[0] || weekdays[7]) weekdays[0] = weekdays[7] = true;

  const bool dom_any = TrimSpace(fields[2]) == "*";
  const bool dow_any = TrimSpace(fields[4]) == "*";
  auto day_matches = [&](const civilTime& c) {
    const bool month = tables[3][c.month];
    const bool dom = tables[2][c.day];
    const bool dow = weekdays[static_cast<size_t>(c.weekday)];
    if (dom_any) return dow && month;
    if (dow_any) return dom && month;
    return (dom && month) || dow;
  };

  const wallClock wall(now);
  int64_t start = now.Unix();
  // The second remainder keeps the value non-negative before 1970, so this rounds down to the
  // minute. Adding 60 then puts the start after `now` even on a whole minute: 10:15:00 begins at
  // 10:16.
  start -= ((start % 60) + 60) % 60;
  start += 60;
  for (int64_t step = 0; step < kMaxExprMinutes;) {
    // Steps count elapsed minutes, so a reading that the clocks jump over is not met and the
    // search goes on to a later day.
    const int64_t t = start + step * 60;
    const civilTime c = wall.Read(t);
    if (!day_matches(c)) {
      // No minute of this wall-clock day matches: skip most of it. A daylight-saving change
      // makes a day at most an hour shorter, so stopping an hour early never passes the next
      // day's first minute.
      const int64_t left = (24 * 60) - (c.hour * 60 + c.minute);
      step += left > 60 ? left - 60 : 1;
      continue;
    }
    if (tables[1][static_cast<size_t>(c.hour)] && tables[0][static_cast<size_t>(c.minute)]) {
      return wall.Show(t);
    }
    ++step;
  }
  return Fail("cron expression has no occurrence within five years");
}

Result<ScheduleOutcome> ParseSchedule(std::string_view schedule, const Time& now) {
  const std::string_view text = TrimSpace(schedule);
  // Compared before the text is lowered, so "@once" and "@every " must be in lower case, unlike
  // the keywords below.
  if (text.empty() || text == "@once") return ScheduleOutcome{Time(), true};
  if (text.starts_with("@every ")) {
    Result<nanoseconds> d = parseDuration(text.substr(7));
    if (!d) return Fail(Errorf("invalid @every duration: %w", d.error()));
    if (d->count() <= 0) return Fail("@every duration must be positive");
    return ScheduleOutcome{now + *d, false};
  }
  const std::string lower = asciiLower(text);
  const wallClock wall(now);
  // One hour from `now` with minutes and seconds kept, not the top of the next hour: 10:17:42
  // gives 11:17:42.
  if (lower == "@hourly") return ScheduleOutcome{now + hours(1), false};
  if (lower == "@daily" || lower == "@weekly" || lower == "@monthly") {
    const civilTime c = wall.Read(now.Unix());
    int days_ahead = 1;
    if (lower == "@weekly") {
      // Days to the next Monday: Wednesday (3) gives 5 and Sunday (0) gives 1. Monday (1) gives 0
      // and is moved on a full week, so that the result lies after `now`.
      days_ahead = (8 - c.weekday) % 7;
      if (days_ahead == 0) days_ahead = 7;
    }
    if (lower == "@monthly") {
      return ScheduleOutcome{wall.Midnight(c.year, static_cast<int>(c.month) + 1, 1), false};
    }
    return ScheduleOutcome{
        wall.Midnight(c.year, static_cast<int>(c.month), static_cast<int>(c.day) + days_ahead),
        false};
  }
  const std::vector<std::string_view> fields = splitFields(text);
  if (fields.size() != 5) {
    return Fail(Sprintf(
        "unsupported schedule format: %q (use @every Xm, @hourly, @daily, @weekly, @monthly, or "
        "5-field cron)",
        text));
  }
  Time next =
      QUARN_TRY(parseCronExpr({fields[0], fields[1], fields[2], fields[3], fields[4]}, now));
  return ScheduleOutcome{next, false};
}

Status NormalizeJobSchedule(CronJob* job) { return NormalizeJobSchedule(job, Time::Now()); }

Status NormalizeJobSchedule(CronJob* job, const Time& now) {
  if (job == nullptr) return Fail("cron job required");
  // The mode is settled first, so an empty one stays filled in even when the schedule then fails;
  // OneShot and NextRun change only after a successful parse.
  if (job->Mode.empty()) job->Mode = "yolo";
  if (job->Mode != "agent" && job->Mode != "yolo") return Fail("mode must be agent or yolo");
  ScheduleOutcome outcome = QUARN_TRY(ParseSchedule(job->Schedule, now));
  // The flag is set here but not cleared, so a job already marked one-shot stays so whatever its
  // schedule says. The schedule has to parse all the same.
  if (job->OneShot || outcome.OneShot) {
    job->OneShot = true;
    job->NextRun = Time();
  } else {
    job->NextRun = outcome.Next;
  }
  return Ok();
}

}  // namespace quarn::cron
