/*
 * Converts instants to and from RFC 3339 text and does the arithmetic on them. A Time holds whole
 * Unix seconds, nanoseconds within the second and a display offset; FromUnix brings the first two
 * into range, and the other constructors, Add and the parsers go through it. Formatting adds the
 * offset to get wall-clock fields, and ParseRFC3339 subtracts it again. The JSON functions at the
 * end wrap these two directions.
 */
#include "internal/util/timefmt.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <limits>

#include "internal/util/append_text.hpp"
#include "internal/util/json_cursor.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Floor division and its remainder, for normalising nanoseconds.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates towards zero: -1 / 1000 gives 0 with remainder -1, and the step down
  // makes it -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The offset is the one in force at the given instant, so daylight saving is respected. A failed
// conversion falls back to UTC.
std::int32_t LocalOffset(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Expects seconds with the offset already added. Floor division keeps the time of day positive: -1
// gives day -1 and rest 86399, which is 1969-12-31 23:59:59.
Civil ToCivil(std::int64_t local_seconds) {
  std::int64_t days = FloorDiv(local_seconds, 86400);
  std::int64_t rest = local_seconds - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),          static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),      static_cast<unsigned>(rest / 3600),
               static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

// The text of `t` appended to `out` without a temporary string: this runs for every time
// of every listing written.
void AppendFormatted(std::string& out, const Time& t, bool with_fraction) {
  Civil c = ToCivil(t.Unix() + t.OffsetSeconds());
  // The longest text put here is 39 characters: 19 for date and time, 10 for the fraction and 10
  // for an offset whose hours need six digits.
  char buf[40];
  char* p = buf;
  // Fills the field from the right, so short values get leading zeros: 7 at width 2 becomes "07".
  auto digits = [&p](unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  if (c.year >= 0 && c.year <= 9999) {
    digits(static_cast<unsigned>(c.year), 4);
  } else {
    // A year that does not fit four digits goes straight to `out`; `buf` is appended only at the
    // end, so the year still comes first.
    out += fmt::format("{:04d}", c.year);
  }
  *p++ = '-';
  digits(c.month, 2);
  *p++ = '-';
  digits(c.day, 2);
  *p++ = 'T';
  digits(c.hour, 2);
  *p++ = ':';
  digits(c.minute, 2);
  *p++ = ':';
  digits(c.second, 2);
  // Zero nanoseconds are excluded, as trimming would leave a lone point. 120000000 is written with
  // nine digits and then cut to ".12".
  if (with_fraction && t.Nanosecond() != 0) {
    *p++ = '.';
    char* frac = p;
    digits(static_cast<unsigned>(t.Nanosecond()), 9);
    while (p > frac && p[-1] == '0') --p;
  }
  std::int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    // The sign is already written, so the magnitude is split: -19800 gives 330 minutes, hence
    // "-05:30". Seconds of an offset are dropped.
    std::int32_t minutes = std::abs(offset) / 60;
    const auto hours = static_cast<unsigned>(minutes / 60);
    int width = 2;
    // Adds a place for each hour digit beyond two, since `digits` would cut off the leading ones.
    for (unsigned rest = hours / 100; rest > 0; rest /= 10) ++width;
    digits(hours, width);
    *p++ = ':';
    digits(static_cast<unsigned>(minutes % 60), 2);
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string Format(const Time& t, bool with_fraction) {
  std::string out;
  AppendFormatted(out, t, with_fraction);
  return out;
}

// A small cursor over the text being parsed.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  // Neither `out` nor `pos` changes unless all `count` characters are digits.
  bool Digits(std::size_t count, unsigned& out) {
    if (pos + count > text.size()) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    pos += count;
    return true;
  }
  // Moves on only when the character matches, so callers can try one alternative after another at
  // the same place.
  bool Literal(char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  }
  bool LiteralFold(char c) {  // c is upper case
    if (pos >= text.size() || (text[pos] != c && text[pos] != c - 'A' + 'a')) return false;
    ++pos;
    return true;
  }
  bool AtEnd() const { return pos == text.size(); }
};

// `local_seconds` counts from 1970 as if the wall clock showed UTC; the caller takes the offset
// off.
struct Parsed {
  std::int64_t local_seconds;
  std::int32_t nanos;
};

// Reads "YYYY-MM-DD<sep>hh:mm:ss[.fraction]"; the separator test is passed in.
Result<Parsed> ParseDateAndTime(Reader& r, bool rfc3339, std::string_view original) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid time {}: {}", Quote(original), why));
  };
  unsigned year, month, day, hour, minute, second;
  if (!r.Digits(4, year) || !r.Literal('-') || !r.Digits(2, month) || !r.Literal('-') ||
      !r.Digits(2, day)) {
    return bad("expected a date as YYYY-MM-DD");
  }
  bool sep = rfc3339 ? r.LiteralFold('T') : r.Literal(' ');
  if (!sep)
    return bad(rfc3339 ? "expected \"T\" after the date" : "expected a blank after the date");
  if (!r.Digits(2, hour) || !r.Literal(':') || !r.Digits(2, minute) || !r.Literal(':') ||
      !r.Digits(2, second)) {
    return bad("expected a time of day as hh:mm:ss");
  }
  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                  std::chrono::month{month}, std::chrono::day{day}};
  // Knows month lengths and leap years, so 2023-02-29 fails here. It must come before the
  // conversion to days below, which needs a valid date.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second written as 60 is refused as well.
  if (second > 59) return bad("second out of range");

  std::int32_t nanos = 0;
  if (r.Literal('.')) {
    std::size_t digits = 0;
    while (r.pos < r.text.size() && r.text[r.pos] >= '0' && r.text[r.pos] <= '9') {
      // Digits after the ninth are consumed but not added, which truncates and keeps `nanos`
      // within 32 bits.
      if (digits < 9) nanos = nanos * 10 + (r.text[r.pos] - '0');
      ++digits;
      ++r.pos;
    }
    if (digits == 0) return bad("expected digits after the decimal point");
    // Scales short fractions to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return Parsed{days * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now();
  Time t = FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  // Must follow FromSys, which leaves the offset at zero and supplies the seconds to look it up
  // with.
  t.offset_ = LocalOffset(t.seconds_);
  return t;
}

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos) {
  Time t;
  // Keeps `nanos_` within 0..999999999, which the comparisons and the formatting rely on.
  // FromUnix(0, -1) carries -1 and stores second -1 with 999999999 nanoseconds.
  std::int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  t.seconds_ = seconds + carry;
  t.nanos_ = static_cast<std::int32_t>(nanos - carry * kNanosPerSecond);
  t.offset_ = 0;
  return t;
}

Time Time::FromUnixMilli(std::int64_t millis) {
  std::int64_t seconds = FloorDiv(millis, 1000);
  // The remainder is never negative: -1 ms becomes second -1 plus 999 ms.
  return FromUnix(seconds, (millis - seconds * 1000) * 1'000'000);
}

Time Time::FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return FromUnix(0, t.time_since_epoch().count());
}

// Plain division rounds down here because `nanos_` is never negative.
std::int64_t Time::UnixMilli() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

std::int64_t Time::UnixNano() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Stopping one second short of the quotient leaves room to add `nanos_` without overflow;
  // seconds from 9223372036 upwards return the maximum.
  if (seconds_ > kMax / kNanosPerSecond - 1) return kMax;
  if (seconds_ < kMin / kNanosPerSecond + 1) return kMin;
  return seconds_ * kNanosPerSecond + nanos_;
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::Sys() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(UnixNano()));
}

Time Time::Local() const { return In(LocalOffset(seconds_)); }

Time Time::In(std::int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  std::int64_t ns = d.count();
  // Splitting off whole seconds first avoids overflow when `d` is near its limit. The remainder
  // may be negative, which FromUnix normalises.
  std::int64_t whole = ns / kNanosPerSecond;
  Time t = FromUnix(seconds_ + whole, nanos_ + (ns - whole * kNanosPerSecond));
  // FromUnix resets the offset to zero, so it is put back.
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  // Times centuries apart exceed 64 bits of nanoseconds, so the difference is built in 128 bits
  // and then clamped.
  __int128 diff = static_cast<__int128>(seconds_ - earlier.seconds_) * kNanosPerSecond +
                  (nanos_ - earlier.nanos_);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (diff > kMax) return std::chrono::nanoseconds(kMax);
  if (diff < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(diff));
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }
void AppendRFC3339Nano(std::string& out, const Time& t) { AppendFormatted(out, t, true); }
std::string FormatRFC3339(const Time& t) { return Format(t, false); }

Result<Time> ParseRFC3339(std::string_view text) {
  Reader r{text};
  Parsed p = QUARN_TRY(ParseDateAndTime(r, true, text));
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid time {}: {}", Quote(text), why));
  };
  std::int32_t offset = 0;
  if (!r.LiteralFold('Z')) {
    // Zero means neither sign was found, and is reported together with malformed digits.
    int sign = r.Literal('+') ? 1 : r.Literal('-') ? -1 : 0;
    unsigned hours, minutes;
    if (sign == 0 || !r.Digits(2, hours) || !r.Literal(':') || !r.Digits(2, minutes)) {
      return bad("expected \"Z\" or an offset such as \"+08:00\"");
    }
    if (hours > 23 || minutes > 59) return bad("offset out of range");
    offset = sign * static_cast<std::int32_t>(hours * 3600 + minutes * 60);
  }
  if (!r.AtEnd()) return bad("unexpected text after the time");
  // For "1970-01-01T08:00:00+08:00" the local seconds are 28800; subtracting the offset gives
  // instant 0, and In keeps 28800 for display.
  return Time::FromUnix(p.local_seconds - offset, p.nanos).In(offset);
}

Result<Time> ParseDateTimeUTC(std::string_view text) {
  Reader r{text};
  Parsed p = QUARN_TRY(ParseDateAndTime(r, false, text));
  if (!r.AtEnd()) {
    return Fail(fmt::format("invalid time {}: unexpected text after the time", Quote(text)));
  }
  // FromUnix already sets offset zero, so the wall-clock seconds are taken as UTC directly.
  return Time::FromUnix(p.local_seconds, p.nanos);
}

void to_json(ordered_json& j, const Time& t) { j = FormatRFC3339Nano(t); }

Status ReadJSONValue(const ordered_json& value, Time& out) {
  if (value.is_null()) return Ok();
  std::string text = QUARN_TRY(GetString(value));
  out = QUARN_TRY(ParseRFC3339(text));
  return Ok();
}

bool ReadTimeField(JSONCursor& cursor, Time& out) {
  // Null is consumed so that the cursor moves past it, while `out` keeps its value.
  if (cursor.Peek() == JSONCursor::Kind::kNull) return cursor.ReadNull();
  std::string text;
  if (!cursor.ReadString(text)) return false;
  Result<Time> parsed = ParseRFC3339(text);
  // Bad time text becomes a failure of the cursor, and `out` is assigned only after a successful
  // parse.
  if (!parsed) return cursor.Fail();
  out = *parsed;
  return true;
}

}  // namespace quarn
