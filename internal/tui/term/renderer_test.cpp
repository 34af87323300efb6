#include "internal/tui/term/renderer.hpp"

#include <gtest/gtest.h>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::term {
namespace {

// Just enough of a terminal to check what the renderer draws: printing with the pending
// wrap at the right edge, CR, LF with scrolling into a history, cursor up, erase in line and
// below, and a resize that re-flows wrapped lines. As tmux does, an erase below from the
// screen's first cell copies the screen into the history first. The alternate screen has no
// history and gives the main screen back as it was. SGR and other mode switches are ignored.
class Screen {
 public:
  Screen(int width, int height)
      : width_(width), height_(height), rows_(height, Blank()), wrapped_(height, false) {}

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
  // The history and the screen, top to bottom.
  std::vector<std::string> All() const {
    std::vector<std::string> all = history_;
    for (const auto& r : Rows()) all.push_back(r);
    return all;
  }

  // Re-flows the rows to `width` as a terminal does: rows that wrapped join their line again
  // and every line is split at the new width; rows that no longer fit go to the history.
  void Resize(int width, int height) {
    std::vector<Row> logical;
    int cursor_line = 0, cursor_offset = col_;
    for (int r = 0; r < height_; ++r) {
      if (r == 0 || !wrapped_[r - 1]) {
        logical.emplace_back();
      } else if (r <= row_) {
        cursor_offset += width_;
      }
      if (r == row_) cursor_line = static_cast<int>(logical.size()) - 1;
      Row& line = logical.back();
      line.insert(line.end(), rows_[r].begin(), rows_[r].end());
    }
    std::vector<Row> rows;
    std::vector<bool> wrapped;
    int new_row = 0, new_col = 0;
    for (int l = 0; l < static_cast<int>(logical.size()); ++l) {
      Row line = logical[l];
      while (!line.empty() && line.back().text == " " && !(l == cursor_line)) line.pop_back();
      if (l == cursor_line) {
        new_row = static_cast<int>(rows.size()) + cursor_offset / width;
        new_col = cursor_offset % width;
      }
      std::size_t at = 0;
      do {
        Row piece(static_cast<std::size_t>(width));
        for (int c = 0; c < width && at < line.size(); ++c, ++at) piece[c] = line[at];
        rows.push_back(piece);
        wrapped.push_back(at < line.size());
      } while (at < line.size());
    }
    // Blank rows below the cursor go first, then rows at the top into the history.
    while (static_cast<int>(rows.size()) > height && static_cast<int>(rows.size()) - 1 > new_row &&
           RowText(rows.back()).empty()) {
      rows.pop_back();
      wrapped.pop_back();
    }
    while (static_cast<int>(rows.size()) > height) {
      history_.push_back(RowText(rows.front()));
      rows.erase(rows.begin());
      wrapped.erase(wrapped.begin());
      --new_row;
    }
    while (static_cast<int>(rows.size()) < height) {
      rows.emplace_back(static_cast<std::size_t>(width));
      wrapped.push_back(false);
    }
    width_ = width;
    height_ = height;
    rows_ = std::move(rows);
    wrapped_ = std::move(wrapped);
    row_ = std::max(0, new_row);
    col_ = new_col;
    pending_ = false;
  }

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
    if (!alt_) history_.push_back(RowText(rows_.front()));
    rows_.erase(rows_.begin());
    rows_.push_back(Blank());
    wrapped_.erase(wrapped_.begin());
    wrapped_.push_back(false);
  }

  void Put(const Segment& s) {
    if (pending_ || col_ + s.width > width_) {
      wrapped_[row_] = true;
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
    if (seq == "\x1b[?1049h" && !alt_) {
      saved_ = {rows_, wrapped_, row_, col_};
      alt_ = true;
      rows_.assign(height_, Blank());
      wrapped_.assign(height_, false);
      row_ = col_ = 0;
      return;
    }
    if (seq == "\x1b[?1049l" && alt_) {
      alt_ = false;
      rows_ = saved_.rows;
      wrapped_ = saved_.wrapped;
      row_ = saved_.row;
      col_ = saved_.col;
      pending_ = false;
      return;
    }
    if (seq.size() < 3 || seq[1] != '[' || seq[2] == '?') return;
    const char final = seq.back();
    const int n = seq.size() > 3 ? std::max(1, std::atoi(std::string(seq.substr(2)).c_str())) : 1;
    if (final == 'A') {
      row_ = std::max(0, row_ - n);
      pending_ = false;
    } else if (final == 'K') {
      for (int c = col_; c < width_; ++c) rows_[row_][c] = Cell{};
    } else if (final == 'J') {
      if (row_ == 0 && col_ == 0 && !alt_) {
        for (const auto& r : Trim(rows_)) history_.push_back(r);
      }
      for (int c = col_; c < width_; ++c) rows_[row_][c] = Cell{};
      for (int r = row_ + 1; r < height_; ++r) rows_[r] = Blank();
      for (int r = row_; r < height_; ++r) wrapped_[r] = false;
    }
  }

  int width_, height_;
  std::vector<Row> rows_;
  std::vector<bool> wrapped_;  // the row's line goes on in the next row
  std::vector<std::string> history_;
  int row_ = 0, col_ = 0;
  bool pending_ = false;
  bool alt_ = false;
  struct {
    std::vector<Row> rows;
    std::vector<bool> wrapped;
    int row = 0, col = 0;
  } saved_;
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

Lines SplitScreenLines(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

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

TEST(RendererTest, AWholeRedrawLeavesNoFrameInTheScrollback) {
  // Frames as tall as the screen, printed lines between them, and the first frame drawn at
  // the screen's first cell: the history holds the printed lines and nothing else.
  const struct {
    std::string name;
    int frame_lines;
  } cases[] = {{"short frame", 3}, {"frame as tall as the screen", 6}, {"taller frame", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(30, 6);
    auto frame = [&](int n) {
      std::string view;
      for (int i = 1; i <= c.frame_lines; ++i) {
        view += (i > 1 ? "\n" : "") + std::string("frame ") + std::to_string(n) + "." +
                std::to_string(i);
      }
      return view + "\nfooter";
    };
    h.renderer.Render(frame(0));
    Lines printed;
    for (int n = 1; n <= 8; ++n) {
      printed.push_back("printed " + std::to_string(n));
      h.renderer.Print(printed.back());
      h.renderer.Render(frame(n));
    }
    Lines history = h.screen.History();
    for (const auto& line : history) EXPECT_TRUE(line.starts_with("printed ")) << line;
    Lines all = h.screen.All();
    Lines want = printed;
    Lines last = SplitScreenLines(frame(8));
    const std::size_t shown = std::min<std::size_t>(last.size(), 6);
    want.insert(want.end(), last.end() - static_cast<long>(shown), last.end());
    // A frame as tall as the screen pushes the printed lines above it out of sight: what
    // is on the screen and in the history reads as the printed lines, then the frame.
    EXPECT_EQ(Lines(all.end() - static_cast<long>(shown), all.end()),
              Lines(want.end() - static_cast<long>(shown), want.end()));
    Lines printed_seen;
    for (const auto& line : all) {
      if (line.starts_with("printed ")) printed_seen.push_back(line);
    }
    EXPECT_EQ(printed_seen, printed);
  }
}

TEST(RendererTest, ANarrowerTerminalLeavesNoOldFrameBehind) {
  // The terminal re-flows the old frame's full-width lines onto two rows each before the
  // program hears of the new size; the redraw clears every one of those rows.
  Harness h(40, 12);
  h.renderer.Print("history line");
  const std::string wide(40, '=');
  h.renderer.Render(wide + "\ninput\n" + wide + "\n" + std::string(38, '-') + "ft");
  h.screen.Resize(20, 10);
  h.renderer.Resize(20, 10);
  // As many lines as the re-flowed rows above the cursor: the old footer's second row is
  // below them.
  h.renderer.Render(std::string(20, '=') + "\na\nb\nc\ninput\nfooter");
  EXPECT_EQ(h.screen.All(),
            (Lines{"history line", std::string(20, '='), "a", "b", "c", "input", "footer"}));
}

TEST(RendererTest, AFullScreenViewGivesTheScreenBackAsItWas) {
  const struct {
    std::string name;
    bool print_while_open;
    bool change_frame_while_open;
  } cases[] = {{"nothing happens meanwhile", false, false},
               {"a line is printed meanwhile", true, false},
               {"the frame changes meanwhile", false, true},
               {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(30, 8);
    h.renderer.Print("before");
    h.renderer.Render("input\nfooter");
    std::string overlay;
    for (int i = 1; i <= 12; ++i)
      overlay += (i > 1 ? "\n" : "") + std::string("panel ") + std::to_string(i);
    h.renderer.Render(overlay, true);
    EXPECT_EQ(h.screen.Rows().front(), "panel 5") << "the panel fills the screen, last lines kept";
    if (c.print_while_open) h.renderer.Print("meanwhile");
    h.renderer.Render(overlay + "\nmore", true);
    EXPECT_EQ(h.screen.Rows().back(), "more");
    const std::string frame = c.change_frame_while_open ? "input 2\nfooter" : "input\nfooter";
    h.renderer.Render(frame);
    Lines want{"before"};
    if (c.print_while_open) want.push_back("meanwhile");
    for (const auto& l : SplitScreenLines(frame)) want.push_back(l);
    EXPECT_EQ(h.screen.Rows(), want) << "the lines above the live area are in sight again";
    EXPECT_EQ(h.screen.History(), Lines{}) << "no panel line went into the history";
  }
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
