#include "internal/tui/term/ansi.hpp"

#include <gtest/gtest.h>

namespace quarn::tui::term {
namespace {

TEST(AnsiTest, StringWidth) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"中文", 4},
      {"한국어", 6},
      {"ｆｕｌｌ", 8},                                // fullwidth forms
      {"e\u0301", 1},                                 // combining acute accent
      {"\u1100\u1161\u11A8", 2},                      // one Hangul syllable from jamo
      {"👨\u200D👩\u200D👧", 2},                         // ZWJ sequence: one cluster
      {"✍", 1},                                       // text presentation by default
      {"✍\uFE0F", 2},                                 // VS16 asks for emoji presentation
      {"1\uFE0F\u20E3", 2},                           // keycap
      {"🇨🇳", 2},                                      // a flag: two regional indicators
      {"👍🏽", 2},                                // skin-tone modifier joins the emoji
      {"…·○", 3},                                     // ambiguous width counts 1
      {"\u200B", 0},                                  // zero-width space
      {"\x1b[1;38;5;86mYou:\x1b[0m", 4},              // SGR
      {"\x1b]8;;http://x\x07link\x1b]8;;\x1b\\", 4},  // hyperlink (OSC, BEL and ST)
      {"a\x7f\x01"
       "b",
       2},              // control bytes take no cells
      {"\xff\xfe", 2},  // invalid bytes count one each
      // Plain text between other clusters: a framed line, marks joining the letter before.
      {"\x1b[38;5;63m│\x1b[0m ok \x1b[38;5;63m│\x1b[0m", 6},
      {"中a文b\u00e9\u0301", 7},
      {"x\u0301y\u0301z", 3},
      {"🇨🇳x🇨🇳", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringWidth(c.text), c.width) << c.text;
    // The early answer agrees with the measure at the width and on either side of it.
    for (int limit : {c.width - 1, c.width, c.width + 1}) {
      EXPECT_EQ(FitsWidth(c.text, limit), c.width <= limit) << c.text << " within " << limit;
    }
  }
}

TEST(AnsiTest, StripRemovesEveryKindOfSequence) {
  EXPECT_EQ(Strip("\x1b[1;38;5;86mYou:\x1b[0m hi"), "You: hi");
  EXPECT_EQ(Strip("\x1b]0;title\x07text"), "text");
  EXPECT_EQ(Strip("\x1bPq#0;2;0;0;0\x1b\\after"), "after");  // DCS
  EXPECT_EQ(Strip("\x1b"
                  "7save\x1b"
                  "8"),
            "save");                                       // two-byte escapes
  EXPECT_EQ(Strip("\x1b(Btext"), "text");                  // charset selection
  EXPECT_EQ(Strip("line\nnext\ttab"), "line\nnext\ttab");  // plain controls stay
  EXPECT_EQ(Strip("cut\x1b[38;5"), "cut");                 // unterminated at the end
}

TEST(AnsiTest, RuneWidth) {
  EXPECT_EQ(RuneWidth(U'a'), 1);
  EXPECT_EQ(RuneWidth(U'中'), 2);
  EXPECT_EQ(RuneWidth(U'\u0301'), 0);
  EXPECT_EQ(RuneWidth(U'\uFE0F'), 0);
  EXPECT_EQ(RuneWidth(U'\t'), 0);
}

TEST(AnsiTest, Truncate) {
  struct Case {
    const char* text;
    int width;
    const char* tail;
    const char* want;
  } cases[] = {
      {"hello", 5, "…", "hello"},
      {"hello world", 8, "…", "hello w…"},
      {"hello world", 8, "...", "hello..."},
      {"中文字符", 5, "…", "中文…"},
      {"中文字符", 4, "", "中文"},
      {"中文字符", 3, "", "中"},  // a wide character never straddles the edge
      {"👍👍👍", 5, "...", "👍..."},
      {"e\u0301e\u0301e\u0301", 2, "", "e\u0301e\u0301"},  // clusters stay whole
      // Escape sequences after the cut are kept, so the reset survives.
      {"\x1b[31mhello\x1b[0m", 3, "", "\x1b[31mhel\x1b[0m"},
      {"\x1b[31mhello\x1b[0m", 3, "…", "\x1b[31mhe…\x1b[0m"},
      {"abc", 0, "…", ""},
      {"abcdef", 2, "...", "ab"},  // a tail wider than the room is left off
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truncate(c.text, c.width, c.tail), c.want) << c.text << " @" << c.width;
  }
}

TEST(AnsiTest, WordWrap) {
  struct Case {
    const char* text;
    int width;
    const char* breaks;
    const char* want;
  } cases[] = {
      {"hello world foo", 11, "", "hello world\nfoo"},
      {"hello world", 0, "", "hello world"},
      {"abcdefghij", 4, "", "abcd\nefgh\nij"},             // a long word is split
      {"ab abcdefghij", 5, "", "ab ab\ncdefg\nhij"},       // filling the row first
      {"well-known thing", 6, "", "well-\nknown\nthing"},  // break after a hyphen
      {"/usr/local/bin/tool", 10, "/", "/usr/\nlocal/bin/\ntool"},
      {"/usr/local/bin/tool", 10, "", "/usr/local\n/bin/tool"},
      {"中文中文中文", 5, "", "中文\n中文\n中文"},
      {"你好 世界 再见", 5, "", "你好\n世界\n再见"},
      {"a b\nc d", 1, "", "a\nb\nc\nd"},
      {"\x1b[31mred green\x1b[0m", 5, "", "\x1b[31mred\ngreen\x1b[0m"},
      {"\x1b[1mbold\x1b[0m text", 4, "", "\x1b[1mbold\x1b[0m\ntext"},
      {"  indented text", 10, "", "  indented\ntext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WordWrap(c.text, c.width, c.breaks), c.want) << c.text << " @" << c.width;
  }
}

TEST(AnsiTest, WrappedLinesNeverExceedTheWidth) {
  const std::string text =
      "Der \x1b[1mschnelle\x1b[0m braune Fuchs 中文混排 text, e\u0301te\u0301, "
      "supercalifragilisticexpialidocious /a/very/long/path/name 👍🏽 done";
  for (int width = 1; width <= 30; ++width) {
    for (const std::string& wrapped : {WordWrap(text, width, "/"), HardWrap(text, width)}) {
      std::size_t start = 0;
      while (start <= wrapped.size()) {
        std::size_t nl = wrapped.find('\n', start);
        if (nl == std::string::npos) nl = wrapped.size();
        const std::string line = wrapped.substr(start, nl - start);
        // A double-width character in a width-1 row is the only allowed overflow.
        EXPECT_LE(StringWidth(line), std::max(width, 2)) << width << ": " << line;
        start = nl + 1;
      }
      EXPECT_EQ(Strip(wrapped).find("\x1b"), std::string::npos);
    }
  }
}

TEST(AnsiTest, HardWrap) {
  EXPECT_EQ(HardWrap("abcdef", 4), "abcd\nef");
  EXPECT_EQ(HardWrap("ab  cd", 3), "ab \ncd");  // continuation loses its leading blank
  EXPECT_EQ(HardWrap("ab  cd", 3, true), "ab \n cd");
  EXPECT_EQ(HardWrap("a中文", 2), "a\n中\n文");
  EXPECT_EQ(HardWrap("\x1b[32mabcd\x1b[0m", 2), "\x1b[32mab\ncd\x1b[0m");
  EXPECT_EQ(HardWrap("one\ntwo", 2), "on\ne\ntw\no");
  EXPECT_EQ(HardWrap("abc", 0), "abc");
}

}  // namespace
}  // namespace quarn::tui::term
