/*
 * Checks duration text in both directions with tables of inputs and expected results, then checks
 * that formatted values parse back to the same count. The tables go up to both ends of the signed
 * 64-bit range, and the error table steps just past them.
 */
#include "internal/util/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The magnitude of kMin is one larger than that of kMax, so the two test different limits in the
// parser.
constexpr nanoseconds kMax{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<std::int64_t>::min()};

TEST(Duration, Format) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // Zeros inside a fraction must stay, as in "8m0.000000001s", while trailing ones go. Smaller
  // units stay even when they are zero, as in "2h0m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {500ns, "500ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {999ms, "999ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {-3s, "-3s"},
      {-1500ms, "-1.5s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {90min, "1h30m0s"},
      {2h, "2h0m0s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  // One loop runs the whole table, so the raw count tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(Duration, ParseAcceptsTheSameSyntax) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // Units may come in any order ("10.5s4m"), and either side of the point may be empty, but not
  // both. The "0.3333333333333333333h" row depends on double rounding: its exact value lies just
  // under 20 minutes, and plain truncation would lose a nanosecond. The row with 21 fraction
  // digits passes the parser's cap, which skips its last two.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"300ms", 300ms},
      {"1m5s", 65s},
      {"2h", 2h},
      {"1.5h", 90min},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},  // micro sign
      {"12μs", 12us},  // Greek mu
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // 1500ns travels as "1.5µs", so the round trip also covers the two-byte micro sign.
  for (nanoseconds d : std::initializer_list<nanoseconds>{0ns, 1ns, 1500ns, 999ms, 1500ms, 90min,
                                                          -3s, kMax, kMin}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d) << FormatDuration(d);
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // "1m5" shows that a valid first pair does not excuse a later number without a unit, and "1 s"
  // that a blank becomes part of the unit. "9223372036854775808ns" is refused here, though the
  // same digits with a minus sign are accepted above. "3000000h" fails when multiplied by its
  // unit, the long run of nines already while its digits are read.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"3", R"(missing unit in duration "3")"},
      {"1m5", R"(missing unit in duration "1m5")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".", R"(invalid duration ".")"},
      {"-.", R"(invalid duration "-.")"},
      {".s", R"(invalid duration ".s")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"2d", R"(unknown unit "d" in duration "2d")"},
      {"5sec", R"(unknown unit "sec" in duration "5sec")"},
      {"\xFF"
       "s",
       R"(invalid duration "\xffs")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace quarn
