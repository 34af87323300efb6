// The text and cursor of the multi-line input editor.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::tui::components::editor {

/// The editor's text, one entry per line (without line breaks), with its cursor. Every
/// column and count is a number of code points; a byte that is not valid UTF-8 counts as one
/// and becomes U+FFFD when an edit rewrites its line. After every operation there is at
/// least one line, no line holds a line feed and the cursor lies inside the text. Lines may
/// hold a carriage return (SetValue keeps a lone one; typed characters may be one).
///
/// Operations never fail: at an edge of the text they change nothing. Not thread-safe: used
/// on the terminal UI's update thread only.
class buffer {
 public:
  buffer() : lines_(1) {}

  /// The lines joined with "\n".
  std::string Value() const;
  /// Replaces the text ("\r\n" read as a line break; a trailing "\n" gives a final empty
  /// line); cursor and preferred column to 0.
  void SetValue(std::string_view text);
  /// One empty line; cursor to the start.
  void Reset();
  int LineCount() const { return static_cast<int>(lines_.size()); }
  /// Code points of the joined text, line breaks included.
  int RuneCount() const;

  void InsertRune(char32_t rune);
  /// Inserts `text` at the cursor; "\r\n" and then a lone "\r" become line breaks; the
  /// cursor ends right after the inserted text.
  void InsertString(std::string_view text);
  void InsertNewline();

  void DeleteBack();
  void DeleteForward();
  void DeleteToLineEnd();
  void DeleteToLineStart();
  /// The word before the cursor and the white space after it, within the line; at column 0
  /// the same as DeleteBack.
  void DeleteWordBack();

  void MoveLeft();
  void MoveRight();
  /// To the start of the word before the cursor, across lines.
  void MoveWordLeft();
  /// To the end of the word after the cursor, across lines.
  void MoveWordRight();
  /// One line up or down aiming for the preferred column; true when the line changed.
  bool MoveUp();
  bool MoveDown();
  void MoveHome();
  void MoveEnd();
  /// End of the last line.
  void MoveEndAll();

  /// Line and column as stored.
  std::pair<int, int> CursorPos() const { return {cursorLine_, cursorCol_}; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  void clampCursor();
  int absoluteCursor() const;
  void setAbsoluteCursor(int position);
  int LineRunes(int line) const;

  std::vector<std::string> lines_;
  int cursorLine_ = 0;
  int cursorCol_ = 0;
  int preferredCol_ = 0;
};

/// True for a code point with the Unicode White_Space property.
bool IsWhiteSpace(char32_t rune);

}  // namespace quarn::tui::components::editor
