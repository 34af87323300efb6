/*
 * GoogleTest cases that compare rendered output byte for byte, escape sequences included, so a
 * change to a default theme style or to spacing shows up here. The Renderer tests mostly run
 * Markdown text through the free Render function, and one reuses a parsed tree to check defaults
 * and repeated calls. The Width tests call the measuring and wrapping helpers directly with small
 * inputs at their limits.
 */
#include "pkg/mdstream/renderer/renderer.hpp"

#include <gtest/gtest.h>

#include "pkg/mdstream/renderer/width.hpp"

namespace quarn::mdstream::renderer {
namespace {

// The helper of the same name in renderer.cpp has internal linkage and cannot be reached from
// here.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Some widths sit below a minimum: a rule in width 1 still draws one dash, and a code box in width
// 10 is drawn 20 wide. The failing case is named by its Markdown source.
TEST(Renderer, Blocks) {
  struct Case {
    std::string_view markdown;
    int width;
    std::string expected;
  } cases[] = {
      {"", 80, ""},
      {"# T", 80, "\33[1m\33[96m# T\33[0m\n\n"},
      {"###### six", 80, "\33[1m\33[91m###### six\33[0m\n\n"},
      {"**a**", 80, "\33[1ma\33[0m\n\n"},
      {"`x`", 80, "\33[91mx\33[0m\n\n"},
      {"[t](u)", 80, "\33[94m\33[4mt\33[0m \33[90m\33[2m(u)\33[0m\n\n"},
      {"**a *b* c**", 80, "\33[1ma \33[3mb\33[0m\33[1m c\33[0m\n\n"},
      {"~~s~~ <http://x>", 80, "\33[9ms\33[0m \33[94m\33[4mhttp://x\33[0m\n\n"},
      {"![cat](c.png)", 80, "\33[91m🖼 cat\33[0m \33[90m\33[2m(c.png)\33[0m\n\n"},
      {"![cat]()", 80, "\33[91m🖼 cat\33[0m\n\n"},
      {"---", 80, "\33[90m" + Repeat("─", 78) + "\33[0m\n\n"},
      {"---", 1, "\33[90m─\33[0m\n\n"},
      {"- a", 80, "\33[93m• \33[0ma\n\n"},
      {"1. a\n2. b", 80, "\33[93m1. \33[0ma\n\33[93m2. \33[0mb\n"},
      {"- [x] done\n- [ ] todo", 80,
       "\33[32m☑ \33[0mdone\n\33[90m☐ \33[0mtodo\n\n"},
      {"- a\n  more", 80, "\33[93m• \33[0ma\nmore\n\n"},
      {"> q", 80, "\33[90m│ \33[3m\33[90mq\33[0m\n\n"},
      {">> q", 80, "\33[90m│ \33[3m\33[90m\33[90m│ \33[3m\33[90mq\33[0m\33[0m\n\n"},
      {"```go\nx\n```", 10,
       "\33[90m" + Repeat("─", 20) + "\33[0m\n\33[90m\33[2mgo\33[0m\n\33[97mx\33[0m\n\33[90m" +
           Repeat("─", 20) + "\33[0m\n\n"},
      {"```\n```", 20,
       "\33[90m" + Repeat("─", 20) + "\33[0m\n\33[97m\33[0m\n\33[90m" + Repeat("─", 20) +
           "\33[0m\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.markdown, c.width), c.expected) << c.markdown;
}

TEST(Renderer, WrapsParagraphsAndListItems) {
  // Wrapped lines are separated by the theme's line spacing.
  EXPECT_EQ(Render("aaaa bbbb cccc", 10), "aaaa bbbb \n\ncccc\n\n");
  // With spacing 0 a wrap is a single line feed. In width 12 the bullet takes 2 columns and "aaaa
  // bbbb " fills the other 10, so cccc moves down, indented by the marker's width.
  Theme tight;
  tight.LineSpacing = 0;
  EXPECT_EQ(Render("- aaaa bbbb cccc", 12, &tight), "\33[93m• \33[0maaaa bbbb \n  cccc\n\n");
  EXPECT_EQ(Render("10. aaaa bbbb cccc", 13, &tight), "\33[93m10. \33[0maaaa bbbb \n    cccc\n");
}

TEST(Renderer, NewDefaultsWidthAndTheme) {
  auto doc = parser::Parse("---", false, false);
  std::string at80 = New(nullptr, 80).Render(*doc);
  EXPECT_EQ(New(nullptr, 0).Render(*doc), at80);
  EXPECT_EQ(New(nullptr, -5).Render(*doc), at80);
  // A renderer can render many trees; each starts from an empty buffer.
  Renderer r = New(nullptr, 80);
  EXPECT_EQ(r.Render(*doc), at80);
  EXPECT_EQ(r.Render(*doc), at80);
  // Width 4 less 2 gives two dashes. An empty style drops only the colour; the reset is still
  // written.
  Theme plain;
  plain.Horizontal = "";
  EXPECT_EQ(New(&plain, 4).Render(*doc), "──\33[0m\n\n");
}

TEST(Renderer, Tables) {
  std::string out = Render("| a | b |\n|---|---|\n| 1 | 2 |", 80);
  // The smallest column is 3 wide, plus a space on each side.
  std::string fill = Repeat("─", 5);
  std::string expected = "\33[90m┌" + fill + "┬" + fill + "┐\33[0m\n" +
                         "\33[90m│\33[1m\33[97m a   \33[0m\33[90m│\33[1m\33[97m b   \33[0m\33[90m│\33[0m\n" +
                         "\33[90m├" + fill + "┼" + fill + "┤\33[0m\n" +
                         "\33[90m│ 1   \33[0m\33[90m│ 2   \33[0m\33[90m│\33[0m\n" +
                         "\33[90m└" + fill + "┴" + fill + "┘\33[0m\n\n";
  EXPECT_EQ(out, expected);

  // A cell wider than its column wraps inside it and the row grows to its tallest cell.
  std::string narrow = Render("| h | k |\n|---|---|\n| aaaa bbbb cccc dddd | x |", 24);
  // Of 24 columns, borders and padding take 7 and leave 17. The natural widths 19 and 3 do not
  // fit, so both columns start at 3 and the first takes the remaining 11. It ends at 14, exactly
  // "aaaa bbbb cccc", and dddd wraps.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = narrow.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(narrow.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 7u);  // top, header, separator, two data lines, bottom, blank
  // The loop bound leaves out the last line, which is the blank one after the table.
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(visualWidth(lines[i]), 24) << i;
  EXPECT_NE(lines[3].find(" aaaa bbbb cccc "), std::string::npos);
  EXPECT_NE(lines[3].find(" x "), std::string::npos);
  EXPECT_NE(lines[4].find(" dddd "), std::string::npos);
}

// A combining accent, control characters and an invalid byte add nothing. The last two checks sit
// on either side of the end of the wide range.
TEST(Width, Measures) {
  EXPECT_EQ(visualWidth("\33[1mab\33[0m"), 2);
  EXPECT_EQ(visualWidth("中文"), 4);
  EXPECT_EQ(visualWidth("e\u0301"), 1);
  EXPECT_EQ(visualWidth("👍"), 2);
  EXPECT_EQ(visualWidth("✅"), 1);
  EXPECT_EQ(visualWidth("a\tb\n\xff"), 2);
  EXPECT_EQ(runeVisualWidth(0x200D), 1);
  EXPECT_EQ(runeVisualWidth(0x3FFFD), 2);
  EXPECT_EQ(runeVisualWidth(0x3FFFE), 1);
}

// A lone escape is a segment of its own and the x after it is visible text, while an unfinished
// "\33[" at the end stays invisible.
TEST(Width, Segments) {
  auto segments = parseANSI("a\33[1mb\33x\33[");
  ASSERT_EQ(segments.size(), 6u);
  EXPECT_EQ(segments[0].text, "a");
  EXPECT_EQ(segments[1].text, "\33[1m");
  EXPECT_FALSE(segments[1].visible);
  EXPECT_EQ(segments[2].text, "b");
  EXPECT_EQ(segments[3].text, "\33");
  EXPECT_FALSE(segments[3].visible);
  EXPECT_EQ(segments[4].text, "x");
  EXPECT_EQ(segments[5].text, "\33[");
  EXPECT_FALSE(segments[5].visible);
}

// Widths below 10 are raised to 10, so "aaa bbb " fits in a width of 5 but ccc would reach column
// 11. A word longer than the line is kept whole.
TEST(Width, WordWrap) {
  EXPECT_EQ(wrapANSI("aaa bbb ccc", 5, "", 0), "aaa bbb \nccc");
  EXPECT_EQ(wrapANSI("aaa bbb ccc", 5, "", 1), "aaa bbb \n\nccc");
  EXPECT_EQ(wrapANSI("\33[1maaaa bbbb cccc dddd\33[0m", 10, "", 0),
            "\33[1maaaa bbbb \n\33[1mcccc dddd\33[0m");
  EXPECT_EQ(wrapANSI("abcdefghijklmno pq", 10, "", 0), "abcdefghijklmno\npq");
  EXPECT_EQ(wrapANSI("x", 0, "", 0), "x");
  EXPECT_EQ(wrapANSI("", 10, "", 0), "");
  // The prefix takes 2 of 13 columns. After "aaaa bbbb " the word cc would end at 12, past the 11
  // left, and the prefix appears only on the continuation line.
  EXPECT_EQ(wrapANSI("aaaa bbbb cc", 13, "> ", 0), "aaaa bbbb \n> cc");
  // A reset after the last space still closes what is open.
  EXPECT_EQ(wrapANSI("\33[3ma \33[0m", 10, "", 0), "\33[3ma \33[0m");
}

TEST(Width, HardWrap) {
  EXPECT_EQ(hardWrapANSI("abcdef", 4), (std::vector<std::string>{"abcd", "ef"}));
  // Two wide characters need 4 columns, so each gets its own line in a width of 3.
  EXPECT_EQ(hardWrapANSI("中文字", 3), (std::vector<std::string>{"中", "文", "字"}));
  EXPECT_EQ(hardWrapANSI("\33[1mabcdef", 3), (std::vector<std::string>{"\33[1mabc", "\33[1mdef"}));
  EXPECT_EQ(hardWrapANSI("", 3), (std::vector<std::string>{""}));
  EXPECT_EQ(wrapTableCell("", 5), (std::vector<std::string>{""}));
  // Word wrapping separates q but leaves the 16 letters together, and the hard cut then splits
  // those into fives.
  EXPECT_EQ(wrapTableCell("abcdefghijklmnop q", 5),
            (std::vector<std::string>{"abcde", "fghij", "klmno", "p", "q"}));
}

TEST(Width, ColumnFitting) {
  EXPECT_EQ(fitTableColumnWidths({10, 10}, 80), (std::vector<int>{10, 10}));
  // 20 columns less 7 for borders and padding leave 13. Both start at 3 and take turns with the
  // other 7, so the first ends one ahead.
  EXPECT_EQ(fitTableColumnWidths({10, 10}, 20), (std::vector<int>{7, 6}));
  EXPECT_EQ(fitTableColumnWidths({10, 10}, 10), (std::vector<int>{2, 1}));
  EXPECT_EQ(fitTableColumnWidths({10, 10}, 6), (std::vector<int>{1, 1}));
  EXPECT_EQ(fitTableColumnWidths({1, 20}, 30), (std::vector<int>{3, 20}));
  // The first column stops at its natural 4 and the second takes what is left of 13.
  EXPECT_EQ(fitTableColumnWidths({4, 20}, 20), (std::vector<int>{4, 9}));
  EXPECT_EQ(fitTableColumnWidths({}, 20), (std::vector<int>{}));
}

}  // namespace
}  // namespace quarn::mdstream::renderer
