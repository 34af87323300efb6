#include "internal/util/utf8.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(UTF8, DecodeRuneRejectsEveryIllFormedSequence) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xC3\xA9x", U'é', 2},
      {"\xE6\x97\xA5", U'日', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong "/"
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xE6\x97", kRuneError, 1},          // truncated
      {"\xE6\x97x", kRuneError, 1},         // bad continuation
      {"\xFF", kRuneError, 1},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD is three bytes
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(UTF8, ValidityAndReplacement) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("plain é日😀"));
  EXPECT_FALSE(IsValidUTF8("a\xFF"));
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b\xE6\x97"),
            "a\uFFFD\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(ToValidUTF8("日本"), "日本");
  EXPECT_EQ(RuneCount("a\xFF日😀"), 4u);

  std::string out;
  for (char32_t r : {U'a', U'é', U'日', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "aé日😀\uFFFD\uFFFD");
}

// The scan over ASCII goes eight bytes at a time: a bad byte or a non-ASCII one is found
// wherever it falls in a word, and past a run of words.
TEST(UTF8, NonASCIIIsFoundAtEveryPlaceInAWord) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(24, 'a');
    text[at] = '\xFF';
    EXPECT_FALSE(IsValidUTF8(text)) << at;
    EXPECT_EQ(NextNonASCII(text, 0), at);
    EXPECT_EQ(NextNonASCII(text, at + 1), text.size()) << at;
    text.replace(at, 1, "é");
    EXPECT_TRUE(IsValidUTF8(text)) << at;
    text.back() = '\xC3';  // a sequence cut off at the end
    EXPECT_FALSE(IsValidUTF8(text)) << at;
  }
  EXPECT_EQ(NextNonASCII("", 0), 0u);
  EXPECT_EQ(NextNonASCII("abc", 3), 3u);
}

TEST(UTF8, TruncateNeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"aé", 2, "a"},
      {"aé", 3, "aé"},
      {"日本", 4, "日"},
      {"日本", 5, "日"},
      {"日本", 6, "日本"},
      {"😀", 3, ""},
      {"x😀", 4, "x"},
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},  // invalid bytes are not characters to keep whole
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want) << testing::PrintToString(c.in) << " " << c.max;
  }
}

TEST(UTF8, PrintableRunes) {
  for (char32_t r : {U' ', U'a', U'~', U'é', U'日', U'\U0001F600', U'\uFFFD', U'\u0301'}) {
    EXPECT_TRUE(IsPrintRune(r)) << static_cast<std::uint32_t>(r);
  }
  for (char32_t r : {U'\0', U'\n', char32_t{0x7F}, U'\u0085', U'\u00A0', U'\u200B', U'\u2028',
                     U'\uFEFF', U'\uE000', U'\U0010FFFF', char32_t{0xD800}}) {
    EXPECT_FALSE(IsPrintRune(r)) << static_cast<std::uint32_t>(r);
  }
}

}  // namespace
}  // namespace quarn
