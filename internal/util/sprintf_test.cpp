/*
 * Compares quoting, formatting and error building with literal expected text, and checks which
 * causes a formatted error keeps. The table tests compute their results while the table is being
 * initialised and compare them afterwards, so one wrong row does not hide the rows after it. The
 * error test looks at the message and at the cause chain separately, because the text can be right
 * while the link to the cause is lost.
 */
#include "internal/util/sprintf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Two separate kinds let the test with two %w show that both causes are reachable, not just the
// first.
inline const ErrorKind kBusy{"database is busy"};
inline const ErrorKind kReadOnly{"database is read-only"};

// Finding this type through a wrapping error shows that typed data stays reachable along with the
// cause.
struct StatusPayload {
  int code;
};

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    // The NUL row passes an explicit length: built from the literal alone, the string would stop
    // at the first zero byte and be empty.
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"bad \xFF\xFE byte", R"("bad \xff\xfe byte")"},
      {"\xE6\x97", R"("\xe6\x97")"},  // a cut character
      {"é 日本 😀 \uFFFD", "\"é 日本 😀 \uFFFD\""},
      {"\u00A0\u200B\u2028\uFEFF\uE000", R"("\u00a0\u200b\u2028\ufeff\ue000")"},
      {"\u0085", R"("\u0085")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  // Quote would keep the first two characters; the newline has its short escape in both functions.
  EXPECT_EQ(QuoteToASCII("é😀\n"), R"("\u00e9\U0001f600\n")");
  EXPECT_EQ(QuoteRune(U'x'), "'x'");
  // The quote that delimits the result is the one escaped, hence the bare double quote in the next
  // check.
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  // Built from a number because a character literal cannot name a surrogate.
  EXPECT_EQ(QuoteRune(char32_t{0xD800}), "'\uFFFD'");
}

TEST(Sprintf, Verbs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::string> list = {"a", "b c"};
  const Error err("disk full");
  struct Case {
    // Owns its text, so the temporary arguments in the rows need not outlive the table's
    // initialisation.
    std::string got;
    std::string_view want;
  };
  // Precision acts before width: %6.3d turns -7 into -007, then pads it to six characters. The 0
  // flag puts zeros after the sign, so %05d of -42 is -0042, yet -Inf is padded with spaces. %.1q
  // cuts "xyz" to x before quoting. A * takes its number from the argument ahead of the value, so
  // 4 and 7 print 7 in four columns. %v of a float uses an exponent at 1e6 but not at 123456.
  const Case cases[] = {
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("API error %d: %s", 429, "slow down"), "API error 429: slow down"},
      {Sprintf("load settings: %w", err), "load settings: disk full"},
      {Sprintf("%v|%s|%q", err, err, err), R"(disk full|disk full|"disk full")"},
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("%q %q", 'x', 0x1F600), "'x' '😀'"},
      {Sprintf("%v %v %v %v", "text", 42, true, false), "text 42 true false"},
      {Sprintf("%v %v %v", std::string("s"), std::string_view("v"), 'c'), "s v c"},
      {Sprintf("%d %d", std::numeric_limits<std::int64_t>::min(),
               std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("%x %X %o %b", 255, 255, 8, 5), "ff FF 10 101"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#x %#o %#b", 255, 8, 5), "0xff 010 0b101"},
      {Sprintf("%x|%X|% x|%#x", "hi\xff", "hi", "hi", "hi"), "6869ff|6869|68 69|0x6869"},
      {Sprintf("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42), "   42|42   |-0042|+42| 42"},
      {Sprintf("%.3d|%6.3d|%.0d", 7, -7, 0), "007|  -007|"},
      {Sprintf("%-10s|%10s|", "left", "right"), "left      |     right|"},
      {Sprintf("%5s|%-4s|", "日本", "é"), "   日本|é   |"},  // widths count characters
      {Sprintf("%.2s|%.5s|%.1q", "日本語", "ab", "xyz"), R"(日本|ab|"x")"},
      {Sprintf("%5.2f|%-8.3f|%08.3f|%+.1f", 3.14159, 2.5, -3.14159, 2.0),
       " 3.14|2.500   |-003.142|+2.0"},
      {Sprintf("%f|%e|%E|%.2e", 1.5, 1234.5678, 0.00012, 1e100),
       "1.500000|1.234568e+03|1.200000E-04|1.00e+100"},
      {Sprintf("%v|%v|%v|%v|%v", 0.1, 1e6, 123456.0, 1234567.0, 1e-5),
       "0.1|1e+06|123456|1.234567e+06|1e-05"},
      {Sprintf("%v|%v|%g|%.3g|%G", 2.0, -0.0, 1e21, 1234.0, 1e-7), "2|-0|1e+21|1.23e+03|1E-07"},
      {Sprintf("%v|%v|%v|%5.1f|%+v|%05v", nan, inf, -inf, inf, nan, -inf),
       "NaN|+Inf|-Inf| +Inf|+NaN| -Inf"},
      {Sprintf("%t|%5t|%v", true, false, 1.5f), "true|false|1.5"},
      {Sprintf("%c%c|%U|%U", 0x65E5, 'x', 0x1F600, 'A'), "日x|U+1F600|U+0041"},
      {Sprintf("%d|%x|%s", 'A', 'A', 'A'), "65|41|A"},
      {Sprintf("%v|%s|%d", 90s, 1500ms, 2s), "1m30s|1.5s|2000000000"},
      {Sprintf("%v|%q|%s", list, list, std::vector<std::string>{}), R"([a b c]|["a" "b c"]|[])"},
      {Sprintf("%*d|%-*d|%.*f", 4, 7, 3, 7, 2, 3.14159), "   7|7  |3.14"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%d", static_cast<unsigned char>(200)), "200"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The zero-based index identifies the row, since different templates may give the same text.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Sprintf, MisuseShowsInTheText) {
  const Error err("boom");
  struct Case {
    std::string got;
    std::string_view want;
  };
  // Arguments are consumed even when they do not fit: "x" is taken as the width, reported, and 5
  // is then printed without one. An integer is not converted for %f. Surplus arguments are listed
  // with their types after the normal output.
  const Case cases[] = {
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s %d", "only one"), "only one %!d(MISSING)"},
      {Sprintf("%d", 1, "extra", 2.5), "1%!(EXTRA string=extra, float64=2.5)"},
      {Sprintf("%w", "not an error"), "%!w(string=not an error)"},
      {Sprintf("%d", err), "%!d(error=boom)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%f", 3), "%!f(int=3)"},
      {Sprintf("%z", true), "%!z(bool=true)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Errorf, KeepsWrappedCausesInTheChain) {
  Error busy = Error(kBusy).WithPayload(StatusPayload{503});
  Error err = Errorf("save session %q: %w", "s1", busy);
  EXPECT_EQ(err.message(), R"(save session "s1": database is busy)");
  EXPECT_TRUE(IsError(err, kBusy));
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(err.As<StatusPayload>(), nullptr);
  EXPECT_EQ(err.As<StatusPayload>()->code, 503);

  // The second cause is itself a wrapper, so its kind has to be found one level deeper than the
  // first.
  Error both = Errorf("%w; then %w", Error(kBusy), Wrap(Error(kReadOnly), "retry"));
  EXPECT_EQ(both.message(), "database is busy; then retry: database is read-only");
  EXPECT_TRUE(IsError(both, kBusy));
  EXPECT_TRUE(IsError(both, kReadOnly));

  Error wrapped_twice = Errorf("outer: %w", Errorf("inner: %w", Error(kReadOnly)));
  EXPECT_EQ(wrapped_twice.message(), "outer: inner: database is read-only");
  EXPECT_TRUE(IsError(wrapped_twice, kReadOnly));

  Error by_value = Errorf("only text: %v", Error(kBusy));
  EXPECT_EQ(by_value.message(), "only text: database is busy");
  EXPECT_FALSE(IsError(by_value, kBusy)) << "%v shows the text without wrapping";
  EXPECT_TRUE(Errorf("plain %d", 1).causes().empty());
}

}  // namespace
}  // namespace quarn
