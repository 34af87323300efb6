/*
 * Turns the texts of size, time and owner conditions into small filter records and tests file data
 * against them. Each parser returns either a filter or an error that quotes the text at fault, and
 * the filters then compare plain numbers or times without parsing again. A time text becomes a
 * fixed moment when it is parsed, so a duration is counted back from then and not from when a file
 * is tested. Owner names are looked up in the system's user and group databases.
 */
#include "pkg/filefinder/filter.hpp"

#include <grp.h>
#include <pwd.h>
#include <re2/re2.h>

#include <charconv>
#include <climits>
#include <ctime>
#include <optional>
#include <vector>

#include "internal/util/strings.hpp"

namespace quarn::filefinder {

// Durations are counted back from this clock. It can be replaced to fix the present moment, but it
// must hold a callable, as an empty std::function throws when called.
std::function<Time()> clock_now = [] { return Time::Now(); };

namespace {

// The unit is required and the sign is optional: "10k" and "+5MiB" fit, "10" does not. The static
// is built once, on first use.
const RE2& SizeForm() {
  static const RE2 re("(?i)^([+-]?)(\\d+)(b|[kmgt]i?b?)$");
  return re;
}
const RE2& DurationForm() {
  static const RE2 re("(?i)^\\s*((?:\\d+\\s*[a-z]+\\s*)+)$");
  return re;
}
const RE2& DurationPart() {
  static const RE2 re("(?i)(\\d+)\\s*([a-z]+)");
  return re;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view Trim(std::string_view s) { return TrimASCIISpace(s); }

// Seconds of a duration text, or nothing when it is not one.
std::optional<int64_t> ParseDuration(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  if (!RE2::FullMatch(input, DurationForm())) return std::nullopt;
  std::string number, unit;
  // A large count times the seconds of a year may not fit 64 bits, so the sum is kept in 128 bits
  // until it has been checked.
  __int128 total = 0;
  while (RE2::FindAndConsume(&input, DurationPart(), &number, &unit)) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
    std::string u = Lower(unit);
    int64_t secs = 0;
    // A lone "m" means minutes in either case, and a month needs at least "mo"; months are 30 days
    // and years 365. So "1h 30min" adds 3600 and 1800 to 5400.
    if (u == "s" || u == "sec" || u == "secs" || u == "second" || u == "seconds") secs = 1;
    else if (u == "m" || u == "min" || u == "mins" || u == "minute" || u == "minutes") secs = 60;
    else if (u == "h" || u == "hr" || u == "hrs" || u == "hour" || u == "hours") secs = 3600;
    else if (u == "d" || u == "day" || u == "days") secs = 86400;
    else if (u == "w" || u == "week" || u == "weeks") secs = 604800;
    else if (u == "mo" || u == "month" || u == "months") secs = 30 * 86400;
    else if (u == "y" || u == "year" || u == "years") secs = 365 * 86400;
    else return std::nullopt;
    total += static_cast<__int128>(n) * secs;
    // The seconds must still fit int64_t as nanoseconds, which allows 9223372036: "292y" gives
    // 9208512000 and passes, "300y" gives 9460800000 and is refused.
    if (total > INT64_MAX / 1000000000) return std::nullopt;
  }
  return static_cast<int64_t>(total);
}

bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t k = pos; k < pos + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  return true;
}
int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t k = pos; k < pos + n; ++k) v = v * 10 + (s[k] - '0');
  return v;
}

// "YYYY-MM-DD" with an optional time of "HH:MM" or "HH:MM:SS" after `sep`, in local time.
std::optional<Time> ParseLocal(std::string_view s, char sep, bool with_time, bool with_seconds) {
  // The length must fit the form exactly: 10 for a date, 16 with minutes, 19 with seconds, so
  // trailing text is refused here.
  size_t want = 10 + (with_time ? (with_seconds ? 9 : 6) : 0);
  if (s.size() != want) return std::nullopt;
  if (!Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2)) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = Num(s, 0, 4) - 1900;
  tm.tm_mon = Num(s, 5, 2) - 1;
  tm.tm_mday = Num(s, 8, 2);
  if (with_time) {
    if (s[10] != sep || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2)) return std::nullopt;
    tm.tm_hour = Num(s, 11, 2);
    tm.tm_min = Num(s, 14, 2);
    if (with_seconds) {
      if (s[16] != ':' || !Digits(s, 17, 2)) return std::nullopt;
      tm.tm_sec = Num(s, 17, 2);
    }
  }
  struct tm check = tm;
  // A negative value lets mktime find out whether daylight saving time applies at that moment.
  check.tm_isdst = -1;
  // mktime would carry an hour of 24 into the next day instead of failing, so the upper bounds are
  // tested first. A month or day of 00 passes here, but mktime moves it to another month, which
  // the comparison below catches.
  if (tm.tm_mon > 11 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return std::nullopt;
  time_t t = mktime(&check);
  if (t == static_cast<time_t>(-1) && !(tm.tm_year == 69)) return std::nullopt;
  // mktime normalises 2024-02-30 to March 1; such a date is invalid.
  if (check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon) return std::nullopt;
  return Time::FromUnix(static_cast<int64_t>(t)).Local();
}

std::optional<Time> ParseTime(std::string_view text) {
  text = Trim(text);
  if (auto d = ParseDuration(text)) return clock_now() - std::chrono::seconds(*d);
  if (text.size() > 1 && text[0] == '@') {
    int64_t secs = 0;
    auto [ptr, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), secs);
    if (ec == std::errc() && ptr == text.data() + text.size()) return Time::FromUnix(secs);
  }
  // This form carries its own offset; the ones below have none and are read as local time.
  if (auto t = ParseRFC3339(text)) return *t;
  if (auto t = ParseLocal(text, ' ', true, true)) return t;
  if (auto t = ParseLocal(text, 'T', true, true)) return t;
  if (auto t = ParseLocal(text, ' ', true, false)) return t;
  if (auto t = ParseLocal(text, ' ', false, false)) return t;
  return std::nullopt;
}

Result<TimeFilter> MakeTime(std::string_view text, TimeKind kind) {
  auto t = ParseTime(text);
  if (!t) return Fail("'" + std::string(text) + "' is not a valid date or duration. See 'vorn --help'.");
  return TimeFilter{kind, *t};
}

}  // namespace

Result<SizeFilter> ParseSize(std::string_view text) {
  auto bad = [&] {
    return Fail("'" + std::string(text) + "' is not a valid size constraint. See 'vorn --help'.");
  };
  std::string sign, digits, unit;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), SizeForm(), &sign, &digits, &unit)) {
    return bad();
  }
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc()) return bad();
  std::string u = Lower(unit);
  uint64_t mult = 0;
  // Without an "i" the unit is decimal: "k" and "kb" are 1000, "ki" and "kib" 1024.
  if (u == "b") mult = 1;
  else if (u == "k" || u == "kb") mult = 1000ull;
  else if (u == "ki" || u == "kib") mult = 1024ull;
  else if (u == "m" || u == "mb") mult = 1000000ull;
  else if (u == "mi" || u == "mib") mult = 1048576ull;
  else if (u == "g" || u == "gb") mult = 1000000000ull;
  else if (u == "gi" || u == "gib") mult = 1073741824ull;
  else if (u == "t" || u == "tb") mult = 1000000000000ull;
  else if (u == "ti" || u == "tib") mult = 1099511627776ull;
  else return bad();
  uint64_t limit = 0;
  // A product over 64 bits is refused instead of wrapping to a small limit: "20000000tib" would be
  // about 2.2e19, above the 1.8e19 that uint64_t holds.
  if (__builtin_mul_overflow(n, mult, &limit)) return bad();
  SizeKind kind = sign == "+" ? SizeKind::kAtLeast : sign == "-" ? SizeKind::kAtMost : SizeKind::kExactly;
  return SizeFilter{kind, limit};
}

// Both bounds include the limit itself: "+10k" accepts a file of exactly 10000 bytes, and so does
// "-10k".
bool SizeFilter::IsWithin(uint64_t size) const {
  switch (Kind) {
    case SizeKind::kAtLeast: return size >= Limit;
    case SizeKind::kAtMost: return size <= Limit;
    case SizeKind::kExactly: return size == Limit;
  }
  return false;
}

Result<TimeFilter> After(std::string_view text) { return MakeTime(text, TimeKind::kAfter); }
Result<TimeFilter> Before(std::string_view text) { return MakeTime(text, TimeKind::kBefore); }

// The comparisons are strict, so a time equal to the limit passes neither kind.
bool TimeFilter::AppliesTo(const Time& t) const {
  switch (Kind) {
    case TimeKind::kBefore: return t < Limit;
    case TimeKind::kAfter: return t > Limit;
  }
  return false;
}

Result<ParsedOwner> ParseOwner(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 2) {
    return Fail("more than one ':' present in owner string '" + std::string(text) +
                "'. See 'vorn --help'.");
  }
  ParsedOwner out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // An empty part sets no check for its side, so ":staff" sets one for the group alone.
    if (part.empty()) continue;
    OwnerFilter::Check check = OwnerFilter::Check::kEqual;
    if (part[0] == '!') {
      check = OwnerFilter::Check::kNotEqual;
      part.remove_prefix(1);
    }
    uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // A part that is a whole number fitting 32 bits is taken as the id without a lookup; other
    // texts, such as "12ab", are treated as names.
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
      std::string name(part);
      std::vector<char> buf(16384);
      if (i == 0) {
        struct passwd pw, *res = nullptr;
        // For an unknown name the call can return 0 and leave res null, so both are tested.
        if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
          return Fail("'" + name + "' is not a recognized user name");
        }
        id = res->pw_uid;
      } else {
        struct group gr, *res = nullptr;
        if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
          return Fail("'" + name + "' is not a recognized group name");
        }
        id = res->gr_gid;
      }
    }
    if (i == 0) {
      out.filter.UserCheck = check;
      out.filter.Uid = id;
    } else {
      out.filter.GroupCheck = check;
      out.filter.Gid = id;
    }
  }
  out.constrains = out.filter.UserCheck != OwnerFilter::Check::kNone ||
                   out.filter.GroupCheck != OwnerFilter::Check::kNone;
  return out;
}

bool OwnerFilter::Matches(const struct stat& st) const {
  auto pass = [](Check c, uint32_t want, uint32_t have) {
    switch (c) {
      case Check::kNone: return true;
      case Check::kEqual: return want == have;
      case Check::kNotEqual: return want != have;
    }
    return true;
  };
  // Both sides must pass, and a side with kNone accepts every id.
  return pass(UserCheck, Uid, st.st_uid) && pass(GroupCheck, Gid, st.st_gid);
}

}  // namespace quarn::filefinder
