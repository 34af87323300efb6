/*
 * Drives the editor with key messages and checks the resulting text, cursor, wrapped rows and
 * drawn view. Most tests build a model, feed keys through Update and compare what comes back; view
 * tests either strip the styling to count rows or look for exact escape sequences. The text sits
 * in a buffer shared by the copies of a model, while focus and sizes belong to each copy, so a
 * press on one copy shows in the others and the order of statements within a test matters.
 */
#include "internal/tui/components/editor/editor.hpp"

#include <gtest/gtest.h>

#include "internal/tui/term/ansi.hpp"
#include "internal/tui/term/key.hpp"

namespace quarn::tui::components::editor {
namespace {

using term::Key;
using term::KeyType;
using Pos = std::pair<int, int>;

Key K(KeyType type, bool alt = false) {
  Key k;
  k.type = type;
  k.alt = alt;
  return k;
}
// One key message can carry several runes, so a whole word may arrive as a single press.
Key Runes(std::u32string runes, bool alt = false, bool paste = false) {
  Key k;
  k.type = KeyType::kRunes;
  k.runes = std::move(runes);
  k.alt = alt;
  k.paste = paste;
  return k;
}

// Drops the command, so it suits editing keys; a test that cares about Enter's submit message has
// to call Update itself.
Model Press(Model m, const Key& key) { return m.Update(key).first; }

// The color profile outlives a single test and decides which escape sequences View emits. It is
// pinned to 256 colors for exact matching and put back afterwards, so other tests don't inherit
// it.
class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = term::ColorProfile();
    term::SetColorProfile(term::Profile::kANSI256);
  }
  void TearDown() override { term::SetColorProfile(saved_); }
  term::Profile saved_{};
};

TEST_F(EditorTest, KeysEditTheText) {
  // The cursor is a (line, column) pair counted in code points, not bytes: "é" takes two bytes in
  // UTF-8 yet leaves the cursor at column 1.
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::string want;
    Pos cursor;
  } cases[] = {
      {"typing", {Runes(U"h"), Runes(U"i"), K(KeyType::kSpace), Runes(U"x")}, "hi x", {0, 4}},
      {"tab is two spaces", {K(KeyType::kTab), Runes(U"a")}, "  a", {0, 3}},
      {"alt+enter breaks the line",
       {Runes(U"a"), K(KeyType::kEnter, true), Runes(U"b")},
       "a\nb",
       {1, 1}},
      {"ctrl+j breaks the line", {Runes(U"a"), K(KeyType::kCtrlJ)}, "a\n", {1, 0}},
      {"alt with a character inserts it", {Runes(U"é", true)}, "é", {0, 1}},
      {"ctrl+h does nothing", {Runes(U"ab"), K(KeyType::kCtrlH)}, "ab", {0, 2}},
      {"backspace", {Runes(U"abc"), K(KeyType::kBackspace)}, "ab", {0, 2}},
      {"home and delete", {Runes(U"abc"), K(KeyType::kHome), K(KeyType::kDelete)}, "bc", {0, 0}},
      {"ctrl+a, ctrl+k",
       {Runes(U"abc"), K(KeyType::kCtrlA), K(KeyType::kRight), K(KeyType::kCtrlK)},
       "a",
       {0, 1}},
      {"ctrl+e, ctrl+u",
       {Runes(U"abc"), K(KeyType::kCtrlA), K(KeyType::kCtrlE), K(KeyType::kLeft),
        K(KeyType::kCtrlU)},
       "c",
       {0, 0}},
      {"ctrl+w", {Runes(U"foo bar"), K(KeyType::kCtrlW)}, "foo ", {0, 4}},
      {"alt+left is a word move",
       {Runes(U"foo bar"), K(KeyType::kLeft, true), Runes(U"X")},
       "foo Xbar",
       {0, 5}},
      {"ctrl+left and ctrl+right",
       {Runes(U"foo bar"), K(KeyType::kCtrlLeft), K(KeyType::kCtrlLeft), K(KeyType::kCtrlRight),
        Runes(U"!")},
       "foo! bar",
       {0, 4}},
      {"up and down",
       {Runes(U"abc"), K(KeyType::kCtrlJ), Runes(U"d"), K(KeyType::kUp), Runes(U"X"),
        K(KeyType::kDown), K(KeyType::kDown)},
       "aXbc\nd",
       {1, 1}},
      {"end", {Runes(U"ab"), K(KeyType::kHome), K(KeyType::kEnd), Runes(U"c")}, "abc", {0, 3}},
      {"unknown keys are ignored",
       {Runes(U"a"), K(KeyType::kF5), K(KeyType::kPgDown), K(KeyType::kEsc)},
       "a",
       {0, 1}},
      // A pasted key keeps a carriage return; only line feeds break lines.
      {"paste", {Runes(U"a\r\nb", false, true)}, "a\r\nb", {1, 1}},
  };
  for (const auto& c : cases) {
    // A new model for each case, because one reused across cases would carry its text over through
    // the shared buffer.
    Model m = Model::New(40);
    for (const Key& k : c.keys) {
      auto [next, cmd] = m.Update(k);
      // No key in the table may yield a command. A plain Enter would, so it has a test of its own
      // and appears here only with Alt.
      EXPECT_FALSE(cmd) << c.name;
      m = next;
    }
    EXPECT_EQ(m.Value(), c.want) << c.name;
    EXPECT_EQ(m.CursorPos(), c.cursor) << c.name;
  }
  // The same text through InsertString gives two plain lines.
  Model m = Model::New(40).InsertString("a\r\nb");
  EXPECT_EQ(m.Value(), "a\nb");
}

TEST_F(EditorTest, EnterSubmitsWithoutChangingAnything) {
  Model m = Model::New(40).SetValue("hello");
  auto [next, cmd] = m.Update(K(KeyType::kEnter));
  ASSERT_TRUE(cmd);
  // The command has to be run to get its message; MsgAs gives null for a message of another type,
  // so this checks the type as well.
  EXPECT_NE(term::MsgAs<SubmitMsg>(cmd()), nullptr);
  EXPECT_EQ(next.Value(), "hello");
  EXPECT_EQ(next.CursorPos(), Pos(0, 5));
}

TEST_F(EditorTest, BlurredEditorIgnoresKeysAndCopiesShareTheText) {
  Model m = Model::New(40);
  Model blurred = m.Blur();
  EXPECT_FALSE(blurred.Focused());
  // Enter is the key that yields a command when focused, which makes it the one to show that a
  // blurred editor ignores input.
  auto [same, cmd] = blurred.Update(K(KeyType::kEnter));
  EXPECT_FALSE(cmd);
  same = Press(same, Runes(U"x"));
  // Had the blurred copy accepted the "x", it would show up here, since both copies use one
  // buffer.
  EXPECT_EQ(m.Value(), "");
  EXPECT_TRUE(m.Focused());  // focus belongs to each copy

  Model typed = Press(m, Runes(U"abc"));
  EXPECT_EQ(m.Value(), "abc");  // the buffer is shared
  EXPECT_EQ(blurred.Value(), "abc");
  EXPECT_EQ(m.Update(term::WindowSizeMsg{10, 10}).first.Value(), "abc");

  // SetValue and Reset are called for their effect on the shared buffer too: the returned copies
  // are dropped, yet typed reads as empty afterwards.
  EXPECT_EQ(typed.SetValue("one\ntwo").CursorPos(), Pos(1, 3));
  EXPECT_EQ(typed.Reset().CursorPos(), Pos(0, 0));
  EXPECT_EQ(typed.Value(), "");
  // Empty text still counts as one line, so the cursor is on the first and the last line at once.
  EXPECT_TRUE(typed.AtFirstLine());
  EXPECT_TRUE(typed.AtLastLine());
}

TEST_F(EditorTest, WrapRowsByCells) {
  // Default style (1 column of padding each side), a prompt of width 2, width 20: the text
  // width is 16.
  Model m = Model::New(20).SetPrompt("> ").SetValue(std::string(17, 'a'));
  // 17 characters of one cell each: 16 fill the first row and the last one starts a second row at
  // column 16.
  auto rows = m.buildDisplayLines(16);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, std::string(16, 'a'));
  EXPECT_EQ(rows[1].text, "a");
  EXPECT_EQ(rows[1].startCol, 16);
  EXPECT_EQ(rows[1].endCol, 17);

  // Wide characters take two cells, so eight of them fill the 16 cells and the ninth wraps,
  // although nine code points alone would fit.
  m = m.SetValue("中中中中中中中中中");
  rows = m.buildDisplayLines(16);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "中中中中中中中中");
  EXPECT_EQ(rows[1].text, "中");

  // A character wider than the width gets a row of its own; zero width joins the row.
  rows = wrapLineSegments("a中e\u0301", 1, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].text, "中");
  EXPECT_EQ(rows[2].text, "e\u0301");
  EXPECT_EQ(rows[2].bufLine, 3);

  // The cursor on the boundary between two rows belongs to the upper row.
  m = m.SetValue(std::string(32, 'b'));
  // The cursor is at column 32, the end of the second full row; it stays on row 1 instead of
  // opening a third.
  EXPECT_EQ(m.cursorDisplayLine(16), 1);
  m = Press(m, K(KeyType::kHome));
  // Sixteen steps from the start reach column 16, which is both the end of row 0 and the start of
  // row 1.
  for (int i = 0; i < 16; ++i) m = Press(m, K(KeyType::kRight));
  EXPECT_EQ(m.cursorDisplayLine(16), 0);
}

std::vector<std::string> PlainRows(const Model& m) {
  std::vector<std::string> rows;
  const std::string plain = term::Strip(m.View());
  std::size_t start = 0;
  // The <= matters: a view that is empty or ends in a line feed still yields a final empty row.
  while (start <= plain.size()) {
    std::size_t nl = plain.find('\n', start);
    if (nl == std::string::npos) nl = plain.size();
    rows.push_back(plain.substr(start, nl - start));
    start = nl + 1;
  }
  return rows;
}

TEST_F(EditorTest, TheWindowFollowsTheCursor) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += (i ? "\n" : "") + std::to_string(i);
  Model m = Model::New(10).SetValue(text);  // 10 rows, at most 5 shown
  struct Case {
    int cursor_line;
    std::string first, last;
  } cases[] = {{0, "0", "4"}, {4, "2", "6"}, {9, "5", "9"}};
  for (const auto& c : cases) {
    m = m.SetValue(text);
    for (int i = 9; i > c.cursor_line; --i) m = Press(m, K(KeyType::kUp));
    const auto rows = PlainRows(m);
    ASSERT_EQ(rows.size(), 5u) << c.cursor_line;
    // Column 0 is the left padding, so the digit that names the line is at index 1.
    EXPECT_EQ(rows.front().substr(1, 1), c.first) << c.cursor_line;
    EXPECT_EQ(rows.back().substr(1, 1), c.last) << c.cursor_line;
  }
  EXPECT_EQ(PlainRows(m.SetMaxLines(0)).size(), 1u);  // below 1 counts as 1
}

TEST_F(EditorTest, ViewDrawsPromptCursorAndPlaceholder) {
  // Reverse video on top of the background that the surrounding text also has.
  const std::string cursor_on = "\x1b[7;48;5;236m";
  // Focused and empty: the placeholder, its first character in the cursor style.
  Model m = Model::New(20).SetPlaceholder("Type here");
  std::string view = m.View();
  EXPECT_NE(view.find(cursor_on + "T\x1b[0m"), std::string::npos) << testing::PrintToString(view);
  EXPECT_NE(view.find("\x1b[38;5;240;48;5;236mype here"), std::string::npos);
  EXPECT_EQ(term::StringWidth(view), 20);
  // Not focused: one blank row, no placeholder.
  EXPECT_EQ(PlainRows(m.Blur()), std::vector<std::string>{std::string(20, ' ')});
  // An empty placeholder shows a single cursor cell.
  EXPECT_NE(m.SetPlaceholder("").View().find(cursor_on + " \x1b[0m"), std::string::npos);

  // Every row, continuation rows included, starts with the prompt.
  m = Model::New(12).SetPrompt("│ ").SetValue("abcdefghijklmnop\nxy");
  // Width 12 less two padding columns and a prompt of two leaves 8 cells: the 16 letters make two
  // rows and "xy" the third.
  const auto rows = PlainRows(m);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_TRUE(r.starts_with(" │ ")) << r;
  EXPECT_EQ(rows[0], " │ abcdefgh ");

  // The cursor at the end of a full row is a styled blank one cell beyond the text width.
  m = Model::New(10).SetValue("12345678");
  view = m.View();
  EXPECT_NE(view.find("12345678" + cursor_on + " \x1b[0m"), std::string::npos);
  // One cell of padding, eight of text, the cursor cell and the right padding make 11, one more
  // than the set width.
  EXPECT_EQ(term::StringWidth(view), 11);
  // Inside the text the cursor covers the character under it.
  m = Press(m, K(KeyType::kHome));
  EXPECT_NE(m.View().find(cursor_on + "1\x1b[0m"), std::string::npos);
}

TEST_F(EditorTest, MaskedDisplayKeepsTheRealText) {
  Model m = Model::New(20).SetMask(U'•').SetValue("sk-secret");
  EXPECT_EQ(m.Value(), "sk-secret");
  // The drawn view must show nine mask characters for the nine typed ones, with no part of the
  // text left readable.
  const std::string plain = term::Strip(m.View());
  EXPECT_EQ(plain.find("secret"), std::string::npos);
  EXPECT_NE(plain.find("•••••••••"), std::string::npos);
  // Editing works on the real text, so the last real character goes, not a mask character.
  m = Press(m, K(KeyType::kBackspace));
  EXPECT_EQ(m.Value(), "sk-secre");
}

}  // namespace
}  // namespace quarn::tui::components::editor
