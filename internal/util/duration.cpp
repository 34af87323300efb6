/*
 * Converts between nanosecond counts and short text such as "1h30m0s". Formatting fills a fixed
 * buffer from its end towards the front, smallest unit first, with each helper taking the current
 * start and returning the new one. Parsing adds up number-and-unit pairs as an unsigned magnitude
 * and applies the sign last, which lets both directions reach the most negative count. The
 * environment lookup sits on top of the parser and turns a parse error into no value.
 */
#include "internal/util/duration.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn {
namespace {

// Writes the fraction of v / 10^prec into the tail of buf (before w), dropping trailing
// zeros and the point itself when nothing is left; returns the new start and v / 10^prec.
std::size_t FormatFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    // Digits come out last first, so zeros are skipped only until a nonzero digit appears: 1050
    // with prec 3 drops the final 0, writes 5 and 0, and gives ".05" with v left at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  // Zero needs its own branch, because the loop below would write no digit for it.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error Invalid(std::string_view text) { return Error("invalid duration " + Quote(text)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, for the most negative value, takes 25 characters.
  char buf[40];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  // Unsigned negation handles the most negative value too.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  if (u < 1'000'000'000ULL) {
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The buffer fills backwards, so the second UTF-8 byte goes in before the first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // The fraction step leaves the integer part in u: 1500 ns with prec 3 writes ".5" and leaves
    // 1, for "1.5µs".
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // u now holds whole seconds: 5400 writes "0s", the remaining 90 minutes write "30m", and the
    // last 1 writes "1h".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(text));

  constexpr std::uint64_t kLimit = 1ULL << 63;  // magnitude of the most negative value
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(text));

    // The integer part, then an optional fraction kept as digits / scale.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so whole never exceeds kLimit: after 922337203685477580 an 8
      // still fits, but a 9 does not.
      if (whole > (kLimit - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) return Fail(Invalid(text));
    const bool had_whole = i > 0;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      bool capped = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past what 64 bits can hold no longer change the result.
        if (!capped && fraction <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        } else {
          capped = true;
        }
        ++i;
      }
      had_fraction = i > start;
    }
    if (!had_whole && !had_fraction) return Fail(Invalid(text));  // "." alone

    std::size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // The unit runs up to the next digit or point, so "5sec" is reported with the unit "sec"
    // instead of matching "s".
    std::string_view unit = s.substr(unit_start, i - unit_start);
    if (unit.empty()) {
      return Fail(Error("missing unit in duration " + Quote(text)));
    }
    std::uint64_t per;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      per = 1'000;
    } else if (unit == "ms") {
      per = 1'000'000;
    } else if (unit == "s") {
      per = 1'000'000'000;
    } else if (unit == "m") {
      per = 60'000'000'000;
    } else if (unit == "h") {
      per = 3'600'000'000'000;
    } else {
      return Fail(Error("unknown unit " + Quote(unit) + " in duration " + Quote(text)));
    }
    // Dividing the limit avoids a product that wraps: at most 2562047 whole hours fit, so
    // "3000000h" fails here.
    if (whole > kLimit / per) return Fail(Invalid(text));
    std::uint64_t value = whole * per;
    if (fraction > 0) {
      // For "1.5h", fraction 5 and scale 10 give 5 * (3.6e12 / 10) = 1.8e12 ns. The cast cuts off
      // anything below a nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(per) / scale));
      if (value > kLimit) return Fail(Invalid(text));
    }
    total += value;
    if (total > kLimit) return Fail(Invalid(text));
    s.remove_prefix(i);
  }
  // A magnitude of 2^63 exists only as a negative count, so positive values must stop one short of
  // it.
  if (!negative && total > kLimit - 1) return Fail(Invalid(text));
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::optional<std::chrono::nanoseconds> PositiveDurationFromEnv(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr) return std::nullopt;
  const std::string_view text = TrimSpace(env);
  if (text.empty()) return std::nullopt;
  Result<std::chrono::nanoseconds> parsed = ParseDuration(text);
  if (!parsed || parsed->count() <= 0) return std::nullopt;
  return *parsed;
}

}  // namespace quarn
