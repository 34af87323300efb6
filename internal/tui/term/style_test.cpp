/*
 * Compares the exact strings, escape codes and blanks included, that Style and the join helpers
 * produce, and checks which colour profile is detected for a pipe and a pseudo-terminal. The
 * rendering tests depend on one process-wide profile: the fixture saves it, sets 256 colours and
 * puts it back afterwards, and a test that wants plain output switches the profile before it
 * renders. The detection test uses no fixture; it changes NO_COLOR instead and has to restore that
 * itself.
 */
#include "internal/tui/term/style.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::term {
namespace {

// Pins the process-wide profile for one test.
class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ColorProfile();
    SetColorProfile(Profile::kANSI256);
  }
  void TearDown() override { SetColorProfile(saved_); }
  Profile saved_{};
};

TEST_F(StyleTest, TextAttributesFollowTheProfile) {
  const Style s = Style().Foreground(86).Bold();
  EXPECT_EQ(s.Render("hi"), "\x1b[1;38;5;86mhi\x1b[0m");
  // The codes do not follow the order of the calls: Italic comes second here, yet its 3 leads,
  // then the foreground, then the background.
  EXPECT_EQ(Style().Foreground(240).Italic().Background(236).Render("x"),
            "\x1b[3;38;5;240;48;5;236mx\x1b[0m");
  // The style s was built under the 256-colour profile but renders by the one set now. Bold
  // survives kNoColor, and a style with nothing but a colour emits no escape at all, not even the
  // reset.
  SetColorProfile(Profile::kNoColor);
  EXPECT_EQ(s.Render("hi"), "\x1b[1mhi\x1b[0m");
  EXPECT_EQ(Style().Foreground(86).Render("hi"), "hi");
  SetColorProfile(Profile::kAscii);
  EXPECT_EQ(s.Render("hi"), "hi");
  // The border colour goes with the other escapes, but the box characters stay.
  EXPECT_EQ(Style().BorderStyle(RoundedBorder()).BorderForeground(63).Render("a"), "╭─╮\n│a│\n╰─╯");
}

TEST_F(StyleTest, AResetInsideTheTextRestoresTheOuterStyle) {
  const std::string inner = Style().Reverse().Render("c");
  // The inner reset also ends the outer background, so the outer opening code must be repeated
  // right after it or "b" would lose its colour.
  EXPECT_EQ(Style().Background(236).Render("a" + inner + "b"),
            "\x1b[48;5;236ma\x1b[7mc\x1b[0m\x1b[48;5;236mb\x1b[0m");
}

TEST_F(StyleTest, BoxWithBorderPaddingAndWidth) {
  SetColorProfile(Profile::kAscii);
  // Padding takes 2 of the 10 columns and leaves 8 for text, so "hello" is followed by 3 blanks of
  // fill and 1 of padding.
  const Style box = Style().BorderStyle(RoundedBorder()).Padding(0, 1).Width(10);
  const std::string out = box.Render("hello");
  EXPECT_EQ(out, "╭──────────╮\n│ hello    │\n╰──────────╯");
  EXPECT_EQ(Width(out), 12);  // the width includes the padding, not the border
  EXPECT_EQ(Height(out), 3);
  // Two border columns plus two padding columns; the rows are the border's alone, since Padding(0,
  // 1) adds none.
  EXPECT_EQ(box.HorizontalFrameSize(), 4);
  EXPECT_EQ(box.VerticalFrameSize(), 2);

  // Text wider than the room word-wraps inside it.
  EXPECT_EQ(Style().Width(7).Render("aaa bbb ccc"), "aaa bbb\nccc    ");
  EXPECT_EQ(Style().Padding(1, 2).Render("x"), "     \n  x  \n     ");
  EXPECT_EQ(Style().Width(6).Align(Pos::kCenter).Render("ab"), "  ab  ");
  EXPECT_EQ(Style().Width(4).Align(Pos::kRight).Render("ab\nc"), "  ab\n   c");
  EXPECT_EQ(Style().MarginRight(2).Render("x"), "x  ");
  EXPECT_EQ(Style().Render("a\tb\r\nc"), "a    b\nc     ");
}

TEST_F(StyleTest, RenderLinesLeavesEachLineItsOwnWidth) {
  struct Case {
    const char* name;
    Style style;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"plain", Style(), "ab\nlonger line\n\nc", "ab\nlonger line\n\nc"},
      {"tabs and crlf", Style(), "a\tb\r\nc", "a    b\nc"},
      {"styled", Style().Foreground(240), "a\nbc",
       "\x1b[38;5;240ma\x1b[0m\n\x1b[38;5;240mbc\x1b[0m"},
      {"one line", Style().Foreground(240), "abc", "\x1b[38;5;240mabc\x1b[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.style.RenderLines(c.text), c.want) << c.name;
  }
  // Render fills every line out to the widest one; that is what RenderLines leaves out.
  EXPECT_EQ(Style().Render("ab\nlonger"), "ab    \nlonger");
}

TEST_F(StyleTest, HeightIsAMinimum) {
  SetColorProfile(Profile::kAscii);
  EXPECT_EQ(Style().Height(3).Render("x"), "x\n \n ");
  EXPECT_EQ(Style().Height(3).AlignVertical(Pos::kCenter).Render("x"), " \nx\n ");
  EXPECT_EQ(Style().Height(2).Render("a\nb\nc"), "a\nb\nc");
  // One text row and two padding rows already make 3, so no further row is added.
  EXPECT_EQ(Style().Height(3).Padding(1, 0).Render("x"), " \nx\n ");  // padding counts
}

TEST_F(StyleTest, BorderEdges) {
  SetColorProfile(Profile::kAscii);
  const Style rounded = Style().BorderStyle(RoundedBorder());
  EXPECT_EQ(rounded.Render("ab"), "╭──╮\n│ab│\n╰──╯");
  // Once any edge is switched explicitly, only the edges switched on show.
  EXPECT_EQ(rounded.BorderTop(false).Render("ab"), "ab");
  // With no top edge the side edges start at the text row and the upper corners are gone.
  EXPECT_EQ(
      rounded.BorderTop(false).BorderRight(true).BorderBottom(true).BorderLeft(true).Render("ab"),
      "│ab│\n╰──╯");
  // Without sides there are no corners either, so the edge is just as wide as the text.
  EXPECT_EQ(rounded.BorderTop(true).BorderBottom(true).Render("ab"), "──\nab\n──");
  EXPECT_EQ(
      rounded.BorderTop(true).BorderBottom(false).BorderLeft(false).BorderRight(false).Render("ab"),
      "──\nab");
  // An edge switched on without a shape draws nothing: an empty block is a row of blanks.
  const Style no_shape = Style().BorderTop(true).BorderForeground(240).Width(5);
  EXPECT_EQ(no_shape.Render(""), "     ");
  EXPECT_EQ(no_shape.HorizontalFrameSize(), 0);

  SetColorProfile(Profile::kANSI256);
  // The top row, each side piece and the bottom row are coloured separately, which keeps the
  // border colour off the text.
  EXPECT_EQ(rounded.BorderForeground(63).Render("a"),
            "\x1b[38;5;63m╭─╮\x1b[0m\n\x1b[38;5;63m│\x1b[0ma\x1b[38;5;63m│\x1b[0m\n"
            "\x1b[38;5;63m╰─╯\x1b[0m");
}

TEST_F(StyleTest, WideTextInBoxes) {
  SetColorProfile(Profile::kAscii);
  // Each character takes 2 cells, so three fill the width of 6 and the fourth wraps, followed by 4
  // blanks.
  const std::string out = Style().BorderStyle(RoundedBorder()).Width(6).Render("中文字符");
  EXPECT_EQ(out, "╭──────╮\n│中文字│\n│符    │\n╰──────╯");
}

TEST_F(StyleTest, Joins) {
  EXPECT_EQ(JoinVertical(Pos::kLeft, {"ab", "c"}), "ab\nc ");
  EXPECT_EQ(JoinVertical(Pos::kCenter, {"abc", "a"}), "abc\n a ");
  // Blocks are aligned by cells, not bytes or characters: the wide character counts 2 and needs
  // one blank to reach 3.
  EXPECT_EQ(JoinVertical(Pos::kRight, {"中", "abc"}), " 中\nabc");
  EXPECT_EQ(JoinHorizontal(Pos::kTop, {"a\nb", "ccc"}), "accc\nb   ");
  EXPECT_EQ(JoinHorizontal(Pos::kBottom, {"a\nb", "ccc"}), "a   \nbccc");
  EXPECT_EQ(JoinHorizontal(Pos::kCenter, {"x", "1\n2\n3"}), " 1\nx2\n 3");
  const std::string colored = "\x1b[31mred\x1b[0m";
  // Escape codes count as zero cells: "red" is 3 wide and gets 3 blanks to match "longer".
  EXPECT_EQ(JoinVertical(Pos::kLeft, {colored, "longer"}), colored + "   \nlonger");
  EXPECT_EQ(Width("ab\n中文字\n"), 6);
  // The newline at the end opens a third, empty line, and by the same count an empty text has one
  // line.
  EXPECT_EQ(Height("ab\n中文字\n"), 3);
  EXPECT_EQ(Height(""), 1);
}

TEST(ColorProfileTest, DetectedFromTheOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is not a terminal, so neither colours nor attributes are used.
  EXPECT_EQ(DetectColorProfile(fds[1]), Profile::kAscii);
  close(fds[0]);
  close(fds[1]);

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const char* old = std::getenv("NO_COLOR");
  // Copied because the setenv and unsetenv calls below may invalidate the text behind the pointer;
  // afterwards old only tells whether the variable was set.
  const std::string saved = old ? old : "";
  unsetenv("NO_COLOR");
  EXPECT_EQ(DetectColorProfile(slave), Profile::kANSI256);
  setenv("NO_COLOR", "1", 1);
  EXPECT_EQ(DetectColorProfile(slave), Profile::kNoColor);
  setenv("NO_COLOR", "", 1);  // empty means unset
  EXPECT_EQ(DetectColorProfile(slave), Profile::kANSI256);
  if (old) {
    setenv("NO_COLOR", saved.c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
  close(master);
  close(slave);
}

}  // namespace
}  // namespace quarn::tui::term
