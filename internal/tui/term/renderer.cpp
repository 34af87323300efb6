#include "internal/tui/term/renderer.hpp"

#include <algorithm>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::term {
namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";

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

void Renderer::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  if (!lines_.empty()) {
    int rows = static_cast<int>(lines_.size()) - 1;
    if (width > 0 && width_ > 0 && width < width_) {
      // A re-flowing terminal splits the lines that no longer fit.
      rows = 0;
      for (std::size_t i = 0; i + 1 < lines_.size(); ++i) {
        const int w = StringWidth(lines_[i]);
        rows += std::max(1, (w + width - 1) / width);
      }
    }
    rows_above_ = rows;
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

void Renderer::Emit(const std::string& bytes) {
  bytes_ += bytes.size();
  write_(bytes);
}

void Renderer::Render(std::string_view view) {
  const bool full = repaint_ || !pending_.empty();
  if (!full && has_view_ && view == last_view_) return;
  last_view_.assign(view);
  has_view_ = true;
  std::vector<std::string> next = Prepare(view);
  if (!full && next == lines_) return;

  std::string out;
  out.reserve(pending_.size() + view.size() + view.size() / 16 + 64);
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
    out += kEraseBelow;
    out += pending_;
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (i > 0) out += "\r\n";
      out += next[i];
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
  Emit(out);
}

void Renderer::Finish() {
  if (lines_.empty()) return;
  Emit("\r\n");
  lines_.clear();
  has_view_ = false;
}

}  // namespace quarn::tui::term
