/*
 * Checks that times survive the trip into RFC 3339 text and JSON and back, and that arithmetic
 * carries correctly between seconds and nanoseconds. The text tests are tables that hold the exact
 * output or error text, so a reworded parser message fails here too. Equality of two times ignores
 * the offset, which is why offsets are asserted separately or through formatted text. The test of
 * local time sets TZ for the whole process through a scoped helper, which puts the former value
 * back.
 */
#include "internal/util/timefmt.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "internal/util/append_text.hpp"

namespace quarn {
namespace {

using std::chrono::nanoseconds;

// The rows cover the edges of the format: -1 ms is 23:59:59.999 on the day before the epoch, and
// the whole-second form drops that fraction instead of rounding up to midnight. The year 10000 and
// an offset of 100 h 1 min show that fields grow past their usual width rather than being cut.
TEST(Time, FormatsRFC3339WithTrimmedFraction) {
  struct Case {
    Time t;
    std::string nano;
    std::string whole;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z",
       "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 500).In(8 * 3600), "2023-11-15T06:13:20.0000005+08:00",
       "2023-11-15T06:13:20+08:00"},
      {Time::FromUnix(1700000000).In(-(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30",
       "2023-11-14T16:43:20-05:30"},
      {Time::FromUnixMilli(-1), "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnix(253402300800, 10), "10000-01-01T00:00:00.00000001Z",
       "10000-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000).In(100 * 3600 + 60), "2023-11-19T02:14:20+100:01",
       "2023-11-19T02:14:20+100:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    std::string appended = "at ";
    AppendRFC3339Nano(appended, c.t);
    EXPECT_EQ(appended, "at " + c.nano);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, ParsesBackWithOffsetKept) {
  // The comparison is byte for byte, so each text must already be in the written form, without
  // trailing zeros in its fraction. The years 1 and 1600 and the date in 2262 lie outside what
  // 64-bit nanoseconds since 1970 can hold, so going through UnixNano would break them.
  for (std::string_view text :
       {"0001-01-01T00:00:00Z", "2024-02-29T12:00:00.5+08:00", "2023-11-14T22:13:20.123456789Z",
        "2023-11-14T16:43:20-05:30", "1969-12-31T23:59:59.999Z", "2262-04-12T00:00:00.000000001Z",
        "1600-01-01T00:00:00+14:00"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto t = ParseRFC3339("2024-01-01T08:00:00.25+08:00").value();
  EXPECT_EQ(t.OffsetSeconds(), 8 * 3600);
  // 08:00 at +08:00 is midnight UTC; the offset is held beside these seconds, not added to them.
  EXPECT_EQ(t.Unix(), 1704067200);
  EXPECT_EQ(t.Nanosecond(), 250000000);
  EXPECT_EQ(FormatRFC3339Nano(t.UTC()), "2024-01-01T00:00:00.25Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, ParseAcceptsVariantsAndRejectsBadFields) {
  struct Case {
    std::string_view in;
    std::string_view want;  // formatted result, or the error text
    bool ok;
  };
  // Month 13 and 29 February of a non-leap year share the text "day out of range"; "-00:00" reads
  // as offset zero and so comes back as "Z".
  const Case cases[] = {
      {"2024-05-06t07:08:09z", "2024-05-06T07:08:09Z", true},
      {"2024-05-06T07:08:09.1234567891234Z", "2024-05-06T07:08:09.123456789Z", true},
      {"2024-05-06T07:08:09.000Z", "2024-05-06T07:08:09Z", true},
      {"2024-05-06T07:08:09-00:00", "2024-05-06T07:08:09Z", true},
      {"", R"(invalid time "": expected a date as YYYY-MM-DD)", false},
      {"2024-13-01T00:00:00Z", R"(invalid time "2024-13-01T00:00:00Z": day out of range)", false},
      {"2023-02-29T00:00:00Z", R"(invalid time "2023-02-29T00:00:00Z": day out of range)", false},
      {"2024-01-01T24:00:00Z", R"(invalid time "2024-01-01T24:00:00Z": hour out of range)", false},
      {"2024-01-01T00:60:00Z", R"(invalid time "2024-01-01T00:60:00Z": minute out of range)",
       false},
      {"2024-01-01T00:00:60Z", R"(invalid time "2024-01-01T00:00:60Z": second out of range)",
       false},
      {"2024-01-01 00:00:00Z",
       R"(invalid time "2024-01-01 00:00:00Z": expected "T" after the date)", false},
      {"2024-01-01T00:00:00",
       R"(invalid time "2024-01-01T00:00:00": expected "Z" or an offset such as "+08:00")", false},
      {"2024-01-01T00:00:00+0800",
       R"(invalid time "2024-01-01T00:00:00+0800": expected "Z" or an offset such as "+08:00")",
       false},
      {"2024-01-01T00:00:00+24:00",
       R"(invalid time "2024-01-01T00:00:00+24:00": offset out of range)", false},
      {"2024-01-01T00:00:00.Z",
       R"(invalid time "2024-01-01T00:00:00.Z": expected digits after the decimal point)", false},
      {"2024-01-01T00:00:00Zjunk",
       R"(invalid time "2024-01-01T00:00:00Zjunk": unexpected text after the time)", false},
      {"2024-1-01T00:00:00Z",
       R"(invalid time "2024-1-01T00:00:00Z": expected a date as YYYY-MM-DD)", false},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Stopping on a mismatch protects the next line, which reads `*t` only with a value present
    // and `t.error()` only without one.
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? FormatRFC3339Nano(*t) : t.error().message(), c.want);
  }

  auto sql = ParseDateTimeUTC("2024-05-06 07:08:09");
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*sql), "2024-05-06T07:08:09Z");
  EXPECT_FALSE(ParseDateTimeUTC("2024-05-06T07:08:09Z").has_value());
}

TEST(Time, ComparesInstantsAndDoesArithmetic) {
  Time shanghai = ParseRFC3339("2024-01-01T08:00:00+08:00").value();
  Time utc = ParseRFC3339("2024-01-01T00:00:00Z").value();
  EXPECT_EQ(shanghai, utc) << "the same instant at two offsets";
  EXPECT_LT(utc, utc + nanoseconds(1));
  EXPECT_GT(utc, Time());

  // One nanosecond short of 11 s, so adding 2 ns must carry into the seconds and leave 1 ns.
  Time t = Time::FromUnix(10, 999999999).In(3600);
  Time later = t + nanoseconds(2);
  EXPECT_EQ(later.Unix(), 11);
  EXPECT_EQ(later.Nanosecond(), 1);
  EXPECT_EQ(later.OffsetSeconds(), 3600) << "Add keeps the offset";
  EXPECT_EQ(later - t, nanoseconds(2));
  EXPECT_EQ((t - nanoseconds(11'000'000'000)).UnixNano(), -1);
  EXPECT_EQ(Time::FromUnix(5, -1).Unix(), 4) << "nanoseconds carry into seconds";
  EXPECT_EQ(Time::FromUnix(5, -1).Nanosecond(), 999999999);

  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixMilli(), -1);
  EXPECT_EQ(Time::FromSys(utc.Sys()), utc);
  // About 2023 years lie between the two, more than 64-bit nanoseconds can span, so the result
  // clamps to the limit on its side.
  EXPECT_EQ(utc.Sub(Time()), nanoseconds::max()) << "spans past 292 years saturate";
  EXPECT_EQ(Time().Sub(utc), nanoseconds::min());
}

// Sets TZ for one test; POSIX rule strings need no time zone database.
class ScopedTZ {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library take up the new zone.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds nothing when TZ was unset, which the destructor must tell from a TZ that was set but
  // empty.
  std::optional<std::string> old_;
};

TEST(Time, NowAndLocalUseTheLocalOffset) {
  // POSIX zone strings count hours west of UTC as positive, so "XST-8" is eight hours east.
  ScopedTZ tz("XST-8");
  Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), 8 * 3600);
  EXPECT_TRUE(FormatRFC3339Nano(now).ends_with("+08:00"));
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(0).Local()), "1970-01-01T08:00:00+08:00");
  auto age = Time::Now() - now;
  EXPECT_GE(age.count(), 0);
}

TEST(Time, JSONForm) {
  struct Row {
    Time created;
  };
  ordered_json j = {{"created", Time::FromUnix(1, 5).In(8 * 3600)}};
  EXPECT_EQ(WriteJSON(j), R"({"created":"1970-01-01T08:00:01.000000005+08:00"})");

  Time t;
  ASSERT_TRUE(ReadField(j, "created", t).has_value());
  EXPECT_EQ(t.UnixNano(), 1'000'000'005);
  EXPECT_EQ(t.OffsetSeconds(), 8 * 3600);
  // The wanted message shows the field's name put in front of the time parser's own error.
  auto bad = ReadField(ordered_json{{"created", "yesterday"}}, "created", t);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            R"(field "created": invalid time "yesterday": expected a date as YYYY-MM-DD)");
}

}  // namespace
}  // namespace quarn
