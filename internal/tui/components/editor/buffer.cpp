/*
 * Edits and cursor moves work on text kept as a vector of lines. An edit usually clamps the
 * cursor, decodes the line to code points, changes it and encodes it again, because columns count
 * code points and not bytes. Word moves instead join the whole text, search it with one absolute
 * position in which a line break counts as one, and map the result back to line and column.
 * Horizontal moves and edits that place the cursor also reset the preferred column; vertical moves
 * and the two deletions after the cursor leave it alone, so a run of up and down keeps its aim.
 */
#include "internal/tui/components/editor/buffer.hpp"

#include <algorithm>

#include "internal/util/utf8.hpp"

namespace quarn::tui::components::editor {
namespace {

// The search resumes after the replacement, so inserted text is not scanned again. The from text
// must not be empty: it would match at every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Gives one part more than there are line feeds: "a\n" becomes "a" and "", and empty text becomes
// one empty part. The result is therefore never empty, and InsertString can use front() and back()
// without a check.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Inside the class the member RuneCount() hides the free function of that name, so the methods
// count through this helper.
int Count(std::string_view text) { return static_cast<int>(quarn::RuneCount(text)); }

}  // namespace

// This alone decides where words end for DeleteWordBack and the word moves, so punctuation belongs
// to a word: "foo.bar" is a single one.
bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case 0x20:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string buffer::Value() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

void buffer::SetValue(std::string_view text) {
  if (text.empty()) {
    Reset();
    return;
  }
  lines_ = SplitLines(ReplaceAll(std::string(text), "\r\n", "\n"));
  cursorLine_ = cursorCol_ = preferredCol_ = 0;
}

void buffer::Reset() {
  // One empty line is kept rather than none, because clampCursor and the line lookups need at
  // least one entry.
  lines_.assign(1, std::string());
  cursorLine_ = cursorCol_ = preferredCol_ = 0;
}

int buffer::RuneCount() const {
  // Starts with the line breaks, one fewer than the lines: "a", "b" and "" give 2 + 1 + 1 + 0 = 4.
  int total = static_cast<int>(lines_.size()) - 1;
  for (const auto& line : lines_) total += Count(line);
  return total;
}

// The index is not checked; callers pass a line that exists.
int buffer::LineRunes(int line) const { return Count(lines_[static_cast<std::size_t>(line)]); }

void buffer::clampCursor() {
  // The line has to be settled first, since the column's upper bound is taken from it.
  cursorLine_ = std::clamp(cursorLine_, 0, static_cast<int>(lines_.size()) - 1);
  cursorCol_ = std::clamp(cursorCol_, 0, LineRunes(cursorLine_));
}

int buffer::absoluteCursor() const {
  int pos = 0;
  // The extra 1 is the line break. For the lines "foo", "" and "  bar baz", the cursor (2, 5) is
  // at 4 + 1 + 5 = 10.
  for (int i = 0; i < cursorLine_; ++i) pos += LineRunes(i) + 1;
  return pos + cursorCol_;
}

void buffer::setAbsoluteCursor(int position) {
  // Clamping to the text length guarantees that the loop finds a line.
  int rest = std::clamp(position, 0, RuneCount());
  for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
    const int count = LineRunes(i);
    // With >= a position at the end of a line stays on that line. For "ab \ncd", position 3 is (0,
    // 3), and 4 leaves a rest of 0, which is (1, 0).
    if (count >= rest) {
      cursorLine_ = i;
      cursorCol_ = preferredCol_ = rest;
      return;
    }
    rest -= count + 1;
  }
}

// The rune goes into the line as it is. A line feed must go through InsertNewline instead, or the
// line would hold a break that the vector does not know about.
void buffer::InsertRune(char32_t rune) {
  clampCursor();
  std::string& line = lines_[static_cast<std::size_t>(cursorLine_)];
  std::u32string runes = ToRunes(line);
  runes.insert(runes.begin() + cursorCol_, rune);
  line = FromRunes(runes);
  cursorCol_ = preferredCol_ = cursorCol_ + 1;
}

void buffer::InsertString(std::string_view input) {
  // Pairs are replaced first; otherwise "\r\n" would turn into two line breaks.
  std::string text = ReplaceAll(ReplaceAll(std::string(input), "\r\n", "\n"), "\r", "\n");
  if (text.find('\n') == std::string::npos) {
    for (char32_t r : ToRunes(text)) InsertRune(r);
    return;
  }
  clampCursor();
  const std::u32string runes = ToRunes(lines_[static_cast<std::size_t>(cursorLine_)]);
  const std::string before = FromRunes(std::u32string_view(runes).substr(0, cursorCol_));
  const std::string after = FromRunes(std::u32string_view(runes).substr(cursorCol_));
  std::vector<std::string> parts = SplitLines(text);
  // Counted before the old tail is appended, because the cursor stops in front of that tail.
  // Inserting "one\ntwo\nthree " at column 6 of "start end" gives "start one", "two" and "three
  // end", with the cursor at (2, 6).
  const int last_count = Count(parts.back());
  parts.front() = before + parts.front();
  parts.back() += after;
  const auto at = lines_.begin() + cursorLine_;
  lines_.erase(at);
  // The erase made the iterator above invalid, so the position is computed afresh.
  lines_.insert(lines_.begin() + cursorLine_, parts.begin(), parts.end());
  cursorLine_ += static_cast<int>(parts.size()) - 1;
  cursorCol_ = preferredCol_ = last_count;
}

void buffer::InsertNewline() {
  clampCursor();
  // The decoded copy still holds the tail after the line itself has been cut down to its head.
  const std::u32string runes = ToRunes(lines_[static_cast<std::size_t>(cursorLine_)]);
  lines_[static_cast<std::size_t>(cursorLine_)] =
      FromRunes(std::u32string_view(runes).substr(0, cursorCol_));
  lines_.insert(lines_.begin() + cursorLine_ + 1,
                FromRunes(std::u32string_view(runes).substr(cursorCol_)));
  ++cursorLine_;
  cursorCol_ = preferredCol_ = 0;
}

void buffer::DeleteBack() {
  clampCursor();
  if (cursorCol_ > 0) {
    std::string& line = lines_[static_cast<std::size_t>(cursorLine_)];
    std::u32string runes = ToRunes(line);
    runes.erase(static_cast<std::size_t>(cursorCol_ - 1), 1);
    line = FromRunes(runes);
    cursorCol_ = preferredCol_ = cursorCol_ - 1;
    return;
  }
  if (cursorLine_ == 0) return;
  // Measured before the lines are joined, so the cursor lands on the seam: "abc" and "de" become
  // "abcde" with column 3.
  const int join_at = LineRunes(cursorLine_ - 1);
  lines_[static_cast<std::size_t>(cursorLine_ - 1)] +=
      lines_[static_cast<std::size_t>(cursorLine_)];
  lines_.erase(lines_.begin() + cursorLine_);
  --cursorLine_;
  cursorCol_ = preferredCol_ = join_at;
}

// The cursor stays where it is, even when the next line is pulled up, and so does the preferred
// column.
void buffer::DeleteForward() {
  clampCursor();
  std::string& line = lines_[static_cast<std::size_t>(cursorLine_)];
  if (cursorCol_ < Count(line)) {
    std::u32string runes = ToRunes(line);
    runes.erase(static_cast<std::size_t>(cursorCol_), 1);
    line = FromRunes(runes);
    return;
  }
  if (cursorLine_ + 1 >= static_cast<int>(lines_.size())) return;
  line += lines_[static_cast<std::size_t>(cursorLine_ + 1)];
  // Erasing a later element leaves the reference to the current line valid.
  lines_.erase(lines_.begin() + cursorLine_ + 1);
}

void buffer::DeleteToLineEnd() {
  clampCursor();
  std::string& line = lines_[static_cast<std::size_t>(cursorLine_)];
  // At the end of the line nothing happens; unlike DeleteForward, this does not join the next
  // line.
  if (cursorCol_ >= Count(line)) return;
  line = FromRunes(ToRunes(line).substr(0, static_cast<std::size_t>(cursorCol_)));
}

void buffer::DeleteToLineStart() {
  clampCursor();
  if (cursorCol_ == 0) return;
  std::string& line = lines_[static_cast<std::size_t>(cursorLine_)];
  line = FromRunes(ToRunes(line).substr(static_cast<std::size_t>(cursorCol_)));
  cursorCol_ = preferredCol_ = 0;
}

void buffer::DeleteWordBack() {
  clampCursor();
  if (cursorCol_ == 0) {
    DeleteBack();
    return;
  }
  std::string& line = lines_[static_cast<std::size_t>(cursorLine_)];
  std::u32string runes = ToRunes(line);
  // Steps back over white space, then over the word. In "foo bar  " from column 9, i goes to 7 and
  // then to 4, leaving "foo ".
  int i = cursorCol_;
  while (i > 0 && IsWhiteSpace(runes[static_cast<std::size_t>(i - 1)])) --i;
  while (i > 0 && !IsWhiteSpace(runes[static_cast<std::size_t>(i - 1)])) --i;
  runes.erase(static_cast<std::size_t>(i), static_cast<std::size_t>(cursorCol_ - i));
  line = FromRunes(runes);
  cursorCol_ = preferredCol_ = i;
}

void buffer::MoveLeft() {
  clampCursor();
  if (cursorCol_ > 0) {
    cursorCol_ = preferredCol_ = cursorCol_ - 1;
  } else if (cursorLine_ > 0) {
    --cursorLine_;
    cursorCol_ = preferredCol_ = LineRunes(cursorLine_);
  }
}

void buffer::MoveRight() {
  clampCursor();
  if (cursorCol_ < LineRunes(cursorLine_)) {
    cursorCol_ = preferredCol_ = cursorCol_ + 1;
  } else if (cursorLine_ + 1 < static_cast<int>(lines_.size())) {
    ++cursorLine_;
    cursorCol_ = preferredCol_ = 0;
  }
}

void buffer::MoveWordLeft() {
  clampCursor();
  int p = absoluteCursor();
  // In the joined text a line break is white space, so the search crosses lines and skips empty
  // ones.
  const std::u32string text = ToRunes(Value());
  if (p == 0 || text.empty()) return;
  while (p > 0 && IsWhiteSpace(text[static_cast<std::size_t>(p - 1)])) --p;
  while (p > 0 && !IsWhiteSpace(text[static_cast<std::size_t>(p - 1)])) --p;
  setAbsoluteCursor(p);
}

void buffer::MoveWordRight() {
  clampCursor();
  // For "foo\n\n  bar baz" from (0, 3), p starts at 3, passes the white space to 7 and the word to
  // 10, which maps back to (2, 5).
  int p = absoluteCursor();
  const std::u32string text = ToRunes(Value());
  const int n = static_cast<int>(text.size());
  if (p >= n || text.empty()) return;
  while (p < n && IsWhiteSpace(text[static_cast<std::size_t>(p)])) ++p;
  while (p < n && !IsWhiteSpace(text[static_cast<std::size_t>(p)])) ++p;
  setAbsoluteCursor(p);
}

bool buffer::MoveUp() {
  clampCursor();
  if (cursorLine_ == 0) return false;
  --cursorLine_;
  // The shortened column is not stored as the preferred one. Going down from column 5 through a
  // line of 2 gives column 2, and 5 again on the next longer line.
  cursorCol_ = std::min(preferredCol_, LineRunes(cursorLine_));
  return true;
}

bool buffer::MoveDown() {
  clampCursor();
  if (cursorLine_ + 1 >= static_cast<int>(lines_.size())) return false;
  ++cursorLine_;
  cursorCol_ = std::min(preferredCol_, LineRunes(cursorLine_));
  return true;
}

void buffer::MoveHome() { cursorCol_ = preferredCol_ = 0; }

void buffer::MoveEnd() {
  const int line = std::clamp(cursorLine_, 0, static_cast<int>(lines_.size()) - 1);
  cursorCol_ = preferredCol_ = LineRunes(line);
}

void buffer::MoveEndAll() {
  cursorLine_ = static_cast<int>(lines_.size()) - 1;
  cursorCol_ = preferredCol_ = LineRunes(cursorLine_);
}

}  // namespace quarn::tui::components::editor
