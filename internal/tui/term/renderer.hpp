// The inline renderer: a live area at the bottom of the terminal, redrawn in place, with
// finished lines printed above it into the terminal's scrollback. No alternate screen.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::tui::term {

/// Draws frames of the live area through `write`. Each frame line is cut to the terminal
/// width (escape sequences kept whole); a frame taller than the terminal keeps its last
/// lines. Only the lines that changed since the last frame are written, so an unchanged
/// frame writes nothing. A whole redraw erases each row as it reaches it, never the screen
/// from the frame's top down, which some terminals copy into their scrollback. Every write
/// is wrapped in synchronized-output markers (DEC mode 2026) so that the terminal never
/// shows a half-drawn frame. Lines queued with Print go above the live area before the next
/// frame.
///
/// The cursor is left at column 0 of the frame's last line after each frame. Not
/// thread-safe: the program's update thread owns it.
class Renderer {
 public:
  using Writer = std::function<void(std::string_view bytes)>;

  explicit Renderer(Writer write) : write_(std::move(write)) {}

  /// The terminal's size; 0 for an unknown dimension (no cutting along it). A change
  /// redraws the whole frame at the next Render. When the width shrinks, the frame's rows
  /// are counted as the terminal re-flows them, so the old frame is cleared completely.
  void Resize(int width, int height);
  /// Queues `text` (each of its lines) to be printed above the live area.
  void Print(std::string_view text);
  /// Draws `view` as the live area, after any queued prints; writes nothing when neither
  /// the frame nor the prints changed anything. A `full_screen` view goes on the alternate
  /// screen, where prints wait; the first frame after it returns to the main screen as it
  /// was and redraws the live area there.
  void Render(std::string_view view, bool full_screen = false);
  /// Moves the cursor below the live area, leaving the last frame on the screen. Lines
  /// still queued are not printed: render once more first.
  void Finish();

  /// Bytes written so far.
  std::size_t BytesWritten() const { return bytes_; }
  /// The lines of the frame as last drawn (after cutting).
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> Prepare(std::string_view view) const;
  // The lines of `view`, or none when it draws what is on the screen and no `redraw` is due;
  // then only what `out` already holds is written.
  std::optional<std::vector<std::string>> ChangedLines(std::string_view view, bool redraw,
                                                       std::string& out);
  void RenderFullScreen(std::string_view view, std::string& out);
  static int RowsOf(std::string_view line, int width);
  void Emit(const std::string& bytes);

  Writer write_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::string> lines_;  // the frame on the screen
  std::string pending_;             // lines to print above it, each ended by "\r\n"
  std::string last_view_;           // the view behind lines_
  bool has_view_ = false;
  bool repaint_ = false;
  int rows_above_ = -1;  // rows from the cursor up to the frame's top, when re-flowed
  int rows_below_ = 0;   // rows of the frame below the cursor, when its last line re-flowed
  std::size_t bytes_ = 0;
  // While a full-screen view is on the alternate screen: the main screen's frame and size.
  bool alt_ = false;
  std::vector<std::string> main_lines_;
  int main_width_ = 0;
  int main_height_ = 0;
  bool main_repaint_ = false;
};

}  // namespace quarn::tui::term
