// The multi-line input editor: keys to edits of its buffer, Enter as a submit message, and
// the text soft-wrapped to its width in a window of a few rows that follows the cursor.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tui/components/editor/buffer.hpp"
#include "internal/tui/term/cmd.hpp"
#include "internal/tui/term/key.hpp"
#include "internal/tui/term/style.hpp"

namespace quarn::tui::components::editor {

/// What the editor's Enter command yields.
struct SubmitMsg {};

/// One rendered row before prompt and styling: the code-point columns [startCol, endCol) of
/// buffer line `bufLine`.
struct displayLine {
  std::string text;
  int bufLine = 0;
  int startCol = 0;
  int endCol = 0;
};

/// The editor widget. A value: every operation returns the changed copy, which the caller
/// keeps. The buffer is shared by reference, so text edits show through every copy, while
/// focus, sizes, texts and styles belong to each copy. Used on the update thread only.
///
/// A masked model (SetMask) shows every character of the text as the mask character while
/// Value keeps the real text; wrapping and the cursor follow the shown characters.
class Model {
 public:
  /// A focused, empty editor `width` cells wide.
  static Model New(int width);

  [[nodiscard]] Model Focus() const;
  [[nodiscard]] Model Blur() const;
  bool Focused() const { return focus_; }

  std::string Value() const { return buf_->Value(); }
  /// Replaces the text; the cursor ends at its end.
  [[nodiscard]] Model SetValue(std::string_view text) const;
  /// Empty text, cursor at the start.
  [[nodiscard]] Model Reset() const;
  [[nodiscard]] Model SetWidth(int width) const;
  [[nodiscard]] Model SetMaxLines(int lines) const;
  [[nodiscard]] Model SetPlaceholder(std::string_view text) const;
  const std::string& Placeholder() const { return placeholder_; }
  [[nodiscard]] Model SetPrompt(std::string_view prompt) const;
  [[nodiscard]] Model SetStyle(term::Style style) const;
  [[nodiscard]] Model SetCursorStyle(term::Style style) const;
  /// Shows each character as `mask` (such as U'•'); 0 shows the text itself.
  [[nodiscard]] Model SetMask(char32_t mask) const;
  char32_t Mask() const { return mask_; }

  int LineCount() const { return buf_->LineCount(); }
  std::pair<int, int> CursorPos() const { return buf_->CursorPos(); }
  [[nodiscard]] Model CursorEnd() const;
  /// Inserts at the cursor, line endings converted; the cursor ends after the text.
  [[nodiscard]] Model InsertString(std::string_view text) const;
  bool AtFirstLine() const { return buf_->CursorPos().first == 0; }
  bool AtLastLine() const { return buf_->CursorPos().first >= buf_->LineCount() - 1; }

  term::Cmd Init() const { return nullptr; }
  /// Applies a key message when focused; Enter without Alt returns a command yielding
  /// SubmitMsg and changes nothing. Other messages change nothing.
  std::pair<Model, term::Cmd> Update(const term::Msg& msg) const;
  std::string View() const;

  /// The rows of the text wrapped at `text_width` cells (never empty).
  std::vector<displayLine> buildDisplayLines(int text_width) const;
  /// The row holding the cursor.
  int cursorDisplayLine(int text_width) const;

 private:
  Model() = default;
  void handleKey(const term::Key& key, term::Cmd& cmd) const;
  std::string insertCursor(const displayLine& row) const;
  std::string renderEmptyLine() const;
  std::string Shown(std::string_view line) const;

  std::shared_ptr<buffer> buf_;
  bool focus_ = true;
  bool cursorOn_ = true;
  int width_ = 0;
  int maxLines_ = 5;
  std::string placeholder_ = "Type a message...";
  std::string prompt_;
  term::Style style_;
  term::Style cursorStyle_;
  char32_t mask_ = 0;
};

/// A single line of code points cut into rows of at most `width` cells, character by
/// character (a character wider than the width gets a row of its own).
std::vector<displayLine> wrapLineSegments(std::string_view line, int width, int line_index);

}  // namespace quarn::tui::components::editor
