#include "internal/tui/term/renderer.hpp"

#include <gtest/gtest.h>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::term {
namespace {

// Just enough of a terminal to check what the renderer draws: printing with the pending
// wrap at the right edge, CR, LF with scrolling into a history, cursor up, erase in line and
// below. SGR and mode switches are ignored.
class Screen {
 public:
  Screen(int width, int height) : width_(width), height_(height), rows_(height, Blank()) {}

  void Feed(std::string_view bytes) {
    Segmenter seg(bytes);
    Segment s;
    while (seg.Next(s)) {
      if (s.escape) {
        Escape(s.text);
      } else if (s.text == "\r") {
        col_ = 0;
        pending_ = false;
      } else if (s.text == "\n") {
        LineFeed();
      } else if (s.width > 0) {
        Put(s);
      }
    }
  }

  // The screen's rows with trailing blanks removed, then trailing empty rows removed.
  std::vector<std::string> Rows() const { return Trim(rows_); }
  const std::vector<std::string>& History() const { return history_; }
  int CursorRow() const { return row_; }

 private:
  struct Cell {
    std::string text = " ";
    bool wide_tail = false;
  };
  using Row = std::vector<Cell>;

  Row Blank() const { return Row(static_cast<std::size_t>(width_)); }

  static std::string RowText(const Row& row) {
    std::string s;
    for (const auto& c : row) {
      if (!c.wide_tail) s += c.text;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  std::vector<std::string> Trim(const std::vector<Row>& rows) const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(RowText(r));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  void LineFeed() {
    pending_ = false;
    if (row_ + 1 < height_) {
      ++row_;
      return;
    }
    history_.push_back(RowText(rows_.front()));
    rows_.erase(rows_.begin());
    rows_.push_back(Blank());
  }

  void Put(const Segment& s) {
    if (pending_ || col_ + s.width > width_) {
      col_ = 0;
      LineFeed();
    }
    rows_[row_][col_] = {std::string(s.text), false};
    if (s.width == 2 && col_ + 1 < width_) rows_[row_][col_ + 1] = {"", true};
    col_ += s.width;
    if (col_ >= width_) {
      col_ = width_ - 1;  // the cursor waits on the last cell
      pending_ = true;
    }
  }

  void Escape(std::string_view seq) {
    if (seq.size() < 3 || seq[1] != '[' || seq[2] == '?') return;
    const char final = seq.back();
    const int n = seq.size() > 3 ? std::max(1, std::atoi(std::string(seq.substr(2)).c_str())) : 1;
    if (final == 'A') {
      row_ = std::max(0, row_ - n);
      pending_ = false;
    } else if (final == 'K') {
      for (int c = col_; c < width_; ++c) rows_[row_][c] = Cell{};
    } else if (final == 'J') {
      for (int c = col_; c < width_; ++c) rows_[row_][c] = Cell{};
      for (int r = row_ + 1; r < height_; ++r) rows_[r] = Blank();
    }
  }

  int width_, height_;
  std::vector<Row> rows_;
  std::vector<std::string> history_;
  int row_ = 0, col_ = 0;
  bool pending_ = false;
};

struct Harness {
  explicit Harness(int width, int height)
      : screen(width, height), renderer([this](std::string_view b) {
          last.assign(b);
          screen.Feed(b);
        }) {
    renderer.Resize(width, height);
  }
  Screen screen;
  std::string last;
  Renderer renderer;
};

using Lines = std::vector<std::string>;

TEST(RendererTest, RedrawsOnlyWhatChanged) {
  Harness h(20, 6);
  h.renderer.Render("alpha\nbeta\ngamma");
  EXPECT_EQ(h.screen.Rows(), (Lines{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(h.last.starts_with("\x1b[?2026h"));
  EXPECT_TRUE(h.last.ends_with("\x1b[?2026l"));

  const std::size_t before = h.renderer.BytesWritten();
  h.renderer.Render("alpha\nbeta\ngamma");
  EXPECT_EQ(h.renderer.BytesWritten(), before) << "an unchanged frame writes nothing";

  h.last.clear();
  h.renderer.Render("alpha\nBETA!\ngamma");
  EXPECT_EQ(h.screen.Rows(), (Lines{"alpha", "BETA!", "gamma"}));
  EXPECT_NE(h.last.find("BETA!"), std::string::npos);
  EXPECT_EQ(h.last.find("alpha"), std::string::npos);
  EXPECT_EQ(h.last.find("gamma"), std::string::npos);

  // Shorter text on a line, fewer lines, then more lines again.
  h.renderer.Render("alpha\nb");
  EXPECT_EQ(h.screen.Rows(), (Lines{"alpha", "b"}));
  h.renderer.Render("one\ntwo\nthree\nfour");
  EXPECT_EQ(h.screen.Rows(), (Lines{"one", "two", "three", "four"}));
  EXPECT_EQ(h.screen.CursorRow(), 3);
}

TEST(RendererTest, StartsBelowWhatIsAlreadyOnTheScreen) {
  Harness h(20, 6);
  h.screen.Feed("$ quarn\r\n");
  h.renderer.Render("live 1\nlive 2");
  h.renderer.Render("live 1\nlive 2 more\nlive 3");
  EXPECT_EQ(h.screen.Rows(), (Lines{"$ quarn", "live 1", "live 2 more", "live 3"}));
}

TEST(RendererTest, PrintedLinesGoAboveTheLiveAreaInOrder) {
  Harness h(30, 5);
  h.renderer.Render("input> _\nfooter");
  for (int i = 1; i <= 6; ++i) {
    h.renderer.Print("printed " + std::to_string(i));
    if (i % 2 == 0) h.renderer.Render("input> _\nfooter");
  }
  h.renderer.Print("two\nlines");
  h.renderer.Render("input> _\nfooter");
  std::vector<std::string> all = h.screen.History();
  for (const auto& r : h.screen.Rows()) all.push_back(r);
  EXPECT_EQ(all, (Lines{"printed 1", "printed 2", "printed 3", "printed 4", "printed 5",
                        "printed 6", "two", "lines", "input> _", "footer"}));
}

TEST(RendererTest, PrintWithoutAFrameChangeStillReachesTheScreen) {
  Harness h(30, 8);
  h.renderer.Render("a\nb\nc\nd");
  h.renderer.Print("note");
  h.renderer.Render("x");  // a shorter frame after the print leaves no old rows behind
  EXPECT_EQ(h.screen.Rows(), (Lines{"note", "x"}));
}

TEST(RendererTest, ATallFrameKeepsItsLastLines) {
  Harness h(20, 4);
  std::string view;
  for (int i = 1; i <= 10; ++i)
    view += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  h.renderer.Render(view);
  EXPECT_EQ(h.screen.Rows(), (Lines{"line 7", "line 8", "line 9", "line 10"}));
  view += "\nline 11";
  h.renderer.Render(view);
  EXPECT_EQ(h.screen.Rows(), (Lines{"line 8", "line 9", "line 10", "line 11"}));
  EXPECT_EQ(h.renderer.Lines().size(), 4u);
}

TEST(RendererTest, LinesAreCutToTheWidthKeepingEscapes) {
  Harness h(10, 4);
  h.renderer.Render("\x1b[31m0123456789abcdef\x1b[0m\n中文中文中文\nshort");
  EXPECT_EQ(h.screen.Rows(), (Lines{"0123456789", "中文中文中", "short"}));
  EXPECT_EQ(h.renderer.Lines()[0], "\x1b[31m0123456789\x1b[0m");
  // A line filling the width is not followed by an erase, which would wipe its last cell.
  h.renderer.Render("\x1b[31m0123456789abcdef\x1b[0m\n中文中文中文\nshorter");
  EXPECT_EQ(h.screen.Rows(), (Lines{"0123456789", "中文中文中", "shorter"}));
  h.renderer.Render("abcdefghij\n中文中文中文\nshort");
  EXPECT_EQ(h.screen.Rows(), (Lines{"abcdefghij", "中文中文中", "short"}));
}

TEST(RendererTest, ResizeRedrawsTheWholeFrame) {
  Harness h(20, 5);
  h.renderer.Render("first line here\nsecond");
  h.renderer.Resize(10, 5);
  h.last.clear();
  h.renderer.Render("first line here\nsecond");
  EXPECT_NE(h.last.find("second"), std::string::npos);
  EXPECT_EQ(h.renderer.Lines(), (Lines{"first line", "second"}));
}

TEST(RendererTest, FinishLeavesTheFrameAndMovesBelowIt) {
  Harness h(20, 5);
  h.renderer.Render("frame");
  h.renderer.Finish();
  h.screen.Feed("$ ");
  EXPECT_EQ(h.screen.Rows(), (Lines{"frame", "$"}));
}

}  // namespace
}  // namespace quarn::tui::term
