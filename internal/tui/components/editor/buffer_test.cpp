#include "internal/tui/components/editor/buffer.hpp"

#include <gtest/gtest.h>

namespace quarn::tui::components::editor {
namespace {

using Lines = std::vector<std::string>;
using Pos = std::pair<int, int>;

// A buffer holding `text` with the cursor put at (line, col) through moves, as a user
// would get it there.
buffer At(std::string_view text, int line, int col) {
  buffer b;
  b.SetValue(text);
  for (int i = 0; i < line; ++i) b.MoveDown();
  b.MoveHome();
  for (int i = 0; i < col; ++i) b.MoveRight();
  EXPECT_EQ(b.CursorPos(), Pos(line, col));
  return b;
}

TEST(BufferTest, SetValueVersusInsertString) {
  buffer b;
  b.SetValue("");
  EXPECT_EQ(b.LineCount(), 1);
  EXPECT_EQ(b.Value(), "");
  EXPECT_EQ(b.RuneCount(), 0);

  b.SetValue("a\r\nb\n");
  EXPECT_EQ(b.Lines(), (Lines{"a", "b", ""}));
  EXPECT_EQ(b.CursorPos(), Pos(0, 0));
  EXPECT_EQ(b.RuneCount(), 4);

  // A lone carriage return: kept by SetValue, a line break for InsertString.
  b.SetValue("x\ry");
  EXPECT_EQ(b.Lines(), (Lines{"x\ry"}));
  b.Reset();
  b.InsertString("x\ry");
  EXPECT_EQ(b.Lines(), (Lines{"x", "y"}));
  b.Reset();
  b.InsertString("x\r\ny");
  EXPECT_EQ(b.Lines(), (Lines{"x", "y"}));
  EXPECT_EQ(b.CursorPos(), Pos(1, 1));
}

TEST(BufferTest, InsertStringSplitsAroundTheCursor) {
  buffer b = At("ab", 0, 1);
  b.InsertString("x\ny");
  EXPECT_EQ(b.Lines(), (Lines{"ax", "yb"}));
  EXPECT_EQ(b.CursorPos(), Pos(1, 1));

  b = At("start end", 0, 6);
  b.InsertString("one\ntwo\nthree ");
  EXPECT_EQ(b.Lines(), (Lines{"start one", "two", "three end"}));
  EXPECT_EQ(b.CursorPos(), Pos(2, 6));

  const std::size_t lines = b.Lines().size();
  b.InsertString("");  // nothing at all, the cursor included
  EXPECT_EQ(b.Lines().size(), lines);
  EXPECT_EQ(b.CursorPos(), Pos(2, 6));
}

TEST(BufferTest, ColumnsCountCodePoints) {
  buffer b = At("héllo", 0, 2);  // between é and l
  b.InsertRune(U'X');
  EXPECT_EQ(b.Value(), "héXllo");
  b = At("中文字", 0, 1);
  b.DeleteForward();
  EXPECT_EQ(b.Value(), "中字");
  EXPECT_EQ(b.RuneCount(), 2);

  // An invalid byte counts as one code point and becomes U+FFFD once its line is edited.
  b.SetValue(
      "a\xff"
      "b\nnext\xfe");
  EXPECT_EQ(b.RuneCount(), 3 + 1 + 5);
  b.MoveEnd();
  EXPECT_EQ(b.CursorPos(), Pos(0, 3));
  b.InsertRune(U'!');
  EXPECT_EQ(b.Value(), "a\uFFFDb!\nnext\xfe");
}

TEST(BufferTest, Deletions) {
  struct Case {
    const char* name;
    const char* text;
    int line, col;
    void (buffer::*op)();
    Lines want;
    Pos cursor;
  } cases[] = {
      {"back at start", "ab", 0, 0, &buffer::DeleteBack, {"ab"}, {0, 0}},
      {"back joins", "abc\nde", 1, 0, &buffer::DeleteBack, {"abcde"}, {0, 3}},
      {"back in line", "abc", 0, 2, &buffer::DeleteBack, {"ac"}, {0, 1}},
      {"forward at end", "ab", 0, 2, &buffer::DeleteForward, {"ab"}, {0, 2}},
      {"forward joins", "ab\ncd", 0, 2, &buffer::DeleteForward, {"abcd"}, {0, 2}},
      {"to end", "abcd\nx", 0, 1, &buffer::DeleteToLineEnd, {"a", "x"}, {0, 1}},
      {"to end at end", "ab\ncd", 0, 2, &buffer::DeleteToLineEnd, {"ab", "cd"}, {0, 2}},
      {"to start", "abcd", 0, 3, &buffer::DeleteToLineStart, {"d"}, {0, 0}},
      {"to start at 0", "x\nabcd", 1, 0, &buffer::DeleteToLineStart, {"x", "abcd"}, {1, 0}},
      {"word", "foo bar  ", 0, 9, &buffer::DeleteWordBack, {"foo "}, {0, 4}},
      {"word spaces", "   ", 0, 3, &buffer::DeleteWordBack, {""}, {0, 0}},
      {"word mid", "foo bar baz", 0, 6, &buffer::DeleteWordBack, {"foo r baz"}, {0, 4}},
      {"word joins", "foo\nbar", 1, 0, &buffer::DeleteWordBack, {"foobar"}, {0, 3}},
      {"word ideographic space",
       "中文\u3000字",
       0,
       4,
       &buffer::DeleteWordBack,
       {"中文\u3000"},
       {0, 3}},
  };
  for (const auto& c : cases) {
    buffer b = At(c.text, c.line, c.col);
    (b.*c.op)();
    EXPECT_EQ(b.Lines(), c.want) << c.name;
    EXPECT_EQ(b.CursorPos(), c.cursor) << c.name;
  }
}

TEST(BufferTest, WordMovesCrossLines) {
  buffer b = At("  foo bar", 0, 0);
  b.MoveWordRight();
  EXPECT_EQ(b.CursorPos(), Pos(0, 5));  // right after foo
  b.MoveWordRight();
  EXPECT_EQ(b.CursorPos(), Pos(0, 9));
  b.MoveWordRight();  // at the end: nothing
  EXPECT_EQ(b.CursorPos(), Pos(0, 9));

  b = At("foo\nbar", 1, 0);
  b.MoveWordLeft();
  EXPECT_EQ(b.CursorPos(), Pos(0, 0));
  b.MoveWordLeft();
  EXPECT_EQ(b.CursorPos(), Pos(0, 0));

  b = At("foo\n\n  bar baz", 0, 3);
  b.MoveWordRight();
  EXPECT_EQ(b.CursorPos(), Pos(2, 5));  // over the empty line to the end of bar
  b.MoveWordLeft();
  EXPECT_EQ(b.CursorPos(), Pos(2, 2));
  b.MoveWordLeft();
  EXPECT_EQ(b.CursorPos(), Pos(0, 0));

  // The end of a line maps to that line, not the next one's start.
  b = At("ab \ncd", 0, 0);
  b.MoveWordRight();
  EXPECT_EQ(b.CursorPos(), Pos(0, 2));
  b = At("ab\n  ", 0, 2);
  b.MoveWordRight();  // only white space left: the end of the text
  EXPECT_EQ(b.CursorPos(), Pos(1, 2));
}

TEST(BufferTest, VerticalMovesAimForThePreferredColumn) {
  buffer b = At("abcdef\nab\nabcdef", 0, 5);
  EXPECT_TRUE(b.MoveDown());
  EXPECT_EQ(b.CursorPos(), Pos(1, 2));
  EXPECT_TRUE(b.MoveDown());
  EXPECT_EQ(b.CursorPos(), Pos(2, 5));
  EXPECT_FALSE(b.MoveDown());
  EXPECT_EQ(b.CursorPos(), Pos(2, 5));
  EXPECT_TRUE(b.MoveUp());
  EXPECT_TRUE(b.MoveUp());
  EXPECT_EQ(b.CursorPos(), Pos(0, 5));
  EXPECT_FALSE(b.MoveUp());

  // A horizontal move, MoveHome or an insertion sets a new aim.
  b = At("abcdef\nab\nabcdef", 0, 5);
  b.MoveDown();
  b.MoveLeft();  // (1, 1)
  b.MoveDown();
  EXPECT_EQ(b.CursorPos(), Pos(2, 1));
  b = At("abcdef\nabcdef", 0, 5);
  b.MoveHome();
  b.MoveDown();
  EXPECT_EQ(b.CursorPos(), Pos(1, 0));
  b = At("abcdef\nabcdefgh", 0, 2);
  b.InsertRune(U'X');
  b.MoveDown();
  EXPECT_EQ(b.CursorPos(), Pos(1, 3));

  // DeleteForward and DeleteToLineEnd keep the remembered column.
  b = At("abcdef\nab\nabcdef", 0, 5);
  b.MoveDown();  // (1, 2), still aiming for 5
  b.DeleteToLineEnd();
  b.DeleteForward();  // joins the third line onto the second
  b.MoveUp();
  EXPECT_EQ(b.CursorPos(), Pos(0, 5));
}

TEST(BufferTest, HorizontalMovesCrossLineBreaks) {
  buffer b = At("ab\ncd", 1, 0);
  b.MoveLeft();
  EXPECT_EQ(b.CursorPos(), Pos(0, 2));
  b.MoveRight();
  EXPECT_EQ(b.CursorPos(), Pos(1, 0));
  b.MoveEndAll();
  b.MoveRight();
  EXPECT_EQ(b.CursorPos(), Pos(1, 2));
  b = At("ab", 0, 0);
  b.MoveLeft();
  EXPECT_EQ(b.CursorPos(), Pos(0, 0));
  b.InsertNewline();
  EXPECT_EQ(b.Lines(), (Lines{"", "ab"}));
  EXPECT_EQ(b.CursorPos(), Pos(1, 0));
}

}  // namespace
}  // namespace quarn::tui::components::editor
