// Time values that carry their UTC offset, and their RFC 3339 text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn {

/// An instant with nanosecond precision and the UTC offset it is shown in. The default
/// value is the zero time, 0001-01-01T00:00:00Z, which stands for "never set". Years 1 to
/// 9999 are representable (wider than the nanosecond range of sys_time).
/// Comparisons compare instants: the same instant at two offsets is equal.
class Time {
 public:
  constexpr Time() = default;

  /// The current time at the process's local UTC offset.
  static Time Now();
  /// The instant `seconds` (plus `nanos`, which may be any value) after 1970-01-01 UTC,
  /// shown in UTC.
  static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
  static Time FromUnixMilli(std::int64_t millis);
  static Time FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t);

  /// Seconds, milliseconds and nanoseconds since 1970-01-01 UTC (rounded towards negative
  /// infinity; nanoseconds saturate outside 1678..2262).
  std::int64_t Unix() const { return seconds_; }
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;
  std::chrono::sys_time<std::chrono::nanoseconds> Sys() const;
  /// The nanoseconds within the second, 0..999999999.
  std::int32_t Nanosecond() const { return nanos_; }
  /// Seconds east of UTC (+08:00 is 28800).
  std::int32_t OffsetSeconds() const { return offset_; }

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  /// The same instant shown in UTC, at the local offset of that instant, or at `offset`.
  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(std::int32_t offset_seconds) const;

  /// The instant `d` later (earlier for negative `d`), at the same offset.
  Time Add(std::chrono::nanoseconds d) const;
  /// The span from `earlier` to this instant, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  /// Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

inline Time operator+(const Time& t, std::chrono::nanoseconds d) { return t.Add(d); }
inline Time operator-(const Time& t, std::chrono::nanoseconds d) { return t.Add(-d); }
inline std::chrono::nanoseconds operator-(const Time& a, const Time& b) { return a.Sub(b); }

/// "2006-01-02T15:04:05.123456789+08:00": up to nine fraction digits with trailing zeros
/// dropped (no fraction when it is zero), "Z" at offset zero.
std::string FormatRFC3339Nano(const Time& t);
/// "2006-01-02T15:04:05+08:00": whole seconds, the fraction left off.
std::string FormatRFC3339(const Time& t);

/// Reads RFC 3339 text with or without a fraction (any number of digits; nanoseconds are
/// kept and the rest dropped), "Z" or a "+hh:mm"/"-hh:mm" offset, which the result keeps.
/// Fails on anything else, including out-of-range fields such as month 13 or 24:00.
Result<Time> ParseRFC3339(std::string_view text);
/// Reads "2006-01-02 15:04:05" (a blank between date and time, an optional fraction, no
/// zone) as UTC; the form SQLite's CURRENT_TIMESTAMP writes.
Result<Time> ParseDateTimeUTC(std::string_view text);

/// A time is written as its FormatRFC3339Nano text.
void to_json(ordered_json& j, const Time& t);
/// Reads RFC 3339 text over `out`; null keeps `out`; other types or bad text fail.
Status ReadJSONValue(const ordered_json& value, Time& out);

}  // namespace quarn
