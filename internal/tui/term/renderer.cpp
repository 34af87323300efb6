#include "internal/tui/term/renderer.hpp"

#include <algorithm>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::term {
namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";
constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
constexpr std::string_view kHome = "\x1b[H";

// Calls `fn` with each line of `text`, a carriage return before its line feed dropped.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

void SplitInto(std::string_view text, std::vector<std::string>& out) {
  ForEachLine(text, [&](std::string_view line) { out.emplace_back(line); });
}

void CursorUp(std::string& out, int rows) {
  if (rows <= 0) return;
  out += "\x1b[";
  out += std::to_string(rows);
  out += 'A';
}

}  // namespace

// The rows `line` takes on a terminal `width` cells wide: a longer line wraps onto more.
int Renderer::RowsOf(std::string_view line, int width) {
  // A cell takes at least one byte, so a line no longer than the width in bytes fits.
  if (width <= 0 || line.size() <= static_cast<std::size_t>(width)) return 1;
  const int w = StringWidth(line);
  return std::max(1, (w + width - 1) / width);
}

void Renderer::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  if (alt_) {
    // The frame of the main screen is measured when the program goes back to it.
    width_ = width;
    height_ = height;
    repaint_ = true;
    return;
  }
  if (!lines_.empty()) {
    // A re-flowing terminal splits the lines that no longer fit, the last one included.
    const int cells = width > 0 && width_ > 0 && width < width_ ? width : 0;
    int rows = 0;
    for (std::size_t i = 0; i + 1 < lines_.size(); ++i) rows += RowsOf(lines_[i], cells);
    rows_above_ = rows;
    rows_below_ = RowsOf(lines_.back(), cells) - 1;
  }
  width_ = width;
  height_ = height;
  repaint_ = true;
}

void Renderer::Print(std::string_view text) {
  // Kept as the bytes to write: a long history printed at once is one buffer, not a string
  // per line.
  ForEachLine(text, [this](std::string_view line) {
    pending_ += line;
    pending_ += "\r\n";
  });
}

std::vector<std::string> Renderer::Prepare(std::string_view view) const {
  std::vector<std::string> lines;
  SplitInto(view, lines);
  if (height_ > 0 && lines.size() > static_cast<std::size_t>(height_)) {
    lines.erase(lines.begin(), lines.end() - height_);
  }
  if (width_ > 0) {
    for (auto& line : lines) {
      // A cell takes at least one byte, so a line no longer than the width in bytes fits.
      if (line.size() > static_cast<std::size_t>(width_) && StringWidth(line) > width_) {
        line = Cut(line, width_);
      }
    }
  }
  return lines;
}

std::optional<std::vector<std::string>> Renderer::ChangedLines(std::string_view view, bool redraw,
                                                               std::string& out) {
  auto unchanged = [&] {
    if (!out.empty()) Emit(out);
    return std::nullopt;
  };
  if (!redraw && has_view_ && view == last_view_) return unchanged();
  last_view_.assign(view);
  has_view_ = true;
  std::vector<std::string> next = Prepare(view);
  if (!redraw && next == lines_) return unchanged();
  return next;
}

void Renderer::Emit(const std::string& bytes) {
  bytes_ += bytes.size();
  write_(bytes);
}

void Renderer::Render(std::string_view view, bool full_screen) {
  std::string out;
  if (full_screen != alt_) {
    out += kSyncBegin;
    if (full_screen) {
      // The main screen stays as it is behind the alternate one, cursor and all.
      out += kAltScreenOn;
      alt_ = true;
      main_lines_ = std::move(lines_);
      main_width_ = width_;
      main_height_ = height_;
      main_repaint_ = repaint_;
      lines_.clear();
      repaint_ = true;
    } else {
      out += kAltScreenOff;
      alt_ = false;
      lines_ = std::move(main_lines_);
      main_lines_.clear();
      repaint_ = main_repaint_;
      if (width_ != main_width_ || height_ != main_height_) {
        // Resized meanwhile: measure the main frame as re-flowed from its own width.
        const int width = width_, height = height_;
        width_ = main_width_;
        height_ = main_height_;
        Resize(width, height);
      }
    }
    has_view_ = false;
    out += kSyncEnd;
  }
  if (alt_) {
    RenderFullScreen(view, out);
    return;
  }
  const bool full = repaint_ || !pending_.empty();
  std::optional<std::vector<std::string>> changed = ChangedLines(view, full, out);
  if (!changed) return;
  std::vector<std::string> next = std::move(*changed);

  out.reserve(out.size() + pending_.size() + view.size() + view.size() / 16 + 64);
  out += kSyncBegin;
  const int rows_above =
      rows_above_ >= 0 ? rows_above_ : std::max(0, static_cast<int>(lines_.size()) - 1);
  CursorUp(out, rows_above);
  out += '\r';

  auto end_line = [&](const std::string& line) {
    // A line as wide as the terminal leaves the cursor pending at the edge, where erasing
    // would wipe its last cell; it needs no erase anyway.
    if (width_ <= 0 || StringWidth(line) < width_) out += kEraseLine;
  };

  if (full) {
    // Every row is erased as it is reached rather than all at once from the frame's top:
    // an erase from the screen's first cell is taken by some terminals (tmux) as a clear of
    // the screen, whose rows they copy into the scrollback, old frame and all.
    int written = 0;
    const std::string_view pending = pending_;
    for (std::size_t at = 0; at < pending.size();) {
      const std::size_t end = pending.find("\r\n", at);  // every queued line ends with one
      const std::string_view line = pending.substr(at, end - at);
      at = end + 2;
      out += kEraseLine;
      out += line;
      const int rows = RowsOf(line, width_);
      // The wrapped rows of a long line still hold what was there; a line that ends at the
      // edge leaves the cursor pending there, where erasing would wipe its last cell.
      if (rows > 1 && StringWidth(line) % width_ != 0) out += kEraseLine;
      out += "\r\n";
      written += rows;
    }
    const int old_rows = rows_above + 1 + rows_below_;
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (i > 0) out += "\r\n";
      // Before the last line, whatever is left of the old frame below goes at once; never at
      // the first row written, which may be the screen's first cell.
      const bool clear_below = i + 1 == next.size() && (i > 0 || written > 0);
      out += clear_below ? kEraseBelow : kEraseLine;
      out += next[i];
    }
    if (next.size() == 1 && written == 0 && old_rows > 1) {
      out += "\r\n";
      out += kEraseBelow;
      CursorUp(out, 1);
    }
  } else {
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (i > 0) out += "\r\n";
      if (i < lines_.size() && lines_[i] == next[i]) continue;
      out += next[i];
      end_line(next[i]);
    }
    if (next.size() < lines_.size()) {
      // The rows below the new last line still hold the old frame.
      out += "\r\n";
      out += kEraseBelow;
      CursorUp(out, 1);
    }
  }
  out += '\r';
  out += kSyncEnd;

  lines_ = std::move(next);
  std::string().swap(pending_);  // a long history's buffer is not kept for the next print
  repaint_ = false;
  rows_above_ = -1;
  rows_below_ = 0;
  Emit(out);
}

void Renderer::RenderFullScreen(std::string_view view, std::string& out) {
  std::optional<std::vector<std::string>> changed = ChangedLines(view, repaint_, out);
  if (!changed) return;
  std::vector<std::string> next = std::move(*changed);
  // The alternate screen has no scrollback: each frame is drawn from its first cell.
  out += kSyncBegin;
  out += kHome;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (i > 0) out += "\r\n";
    if (!repaint_ && i < lines_.size() && lines_[i] == next[i]) continue;
    out += kEraseLine;
    out += next[i];
  }
  if (height_ <= 0 || next.size() < static_cast<std::size_t>(height_)) {
    out += "\r\n";
    out += kEraseBelow;
    CursorUp(out, 1);
  }
  out += '\r';
  out += kSyncEnd;
  lines_ = std::move(next);
  repaint_ = false;
  Emit(out);
}

void Renderer::Finish() {
  if (alt_) {
    // The last frame of the main screen is the one the user leaves with.
    Emit(std::string(kAltScreenOff));
    lines_ = std::move(main_lines_);
    alt_ = false;
  }
  if (lines_.empty()) return;
  Emit("\r\n");
  lines_.clear();
  has_view_ = false;
}

}  // namespace quarn::tui::term
