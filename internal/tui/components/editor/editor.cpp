/*
 * Key messages become edits of a text buffer, which is then drawn as wrapped rows. Setters for
 * options return a changed copy of the model, but the copies point to one shared buffer, so an
 * edit made through one of them shows in all. Update passes keys to handleKey while the model has
 * focus. View then wraps the lines, finds the row with the cursor, picks a window of rows around
 * it and pads them to the content width.
 */
#include "internal/tui/components/editor/editor.hpp"

#include <algorithm>

#include "internal/tui/term/ansi.hpp"
#include "internal/tui/term/key.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tui::components::editor {
namespace {

int RuneCellWidth(char32_t r) {
  std::string one;
  AppendRune(one, r);
  return term::StringWidth(one);
}

}  // namespace

// Breaks rows by screen cells but records their bounds in code points, the unit of the buffer's
// columns. "abcdef" at width 4 gives "abcd" with columns 0 to 4 and "ef" with 4 to 6.
std::vector<displayLine> wrapLineSegments(std::string_view line, int width, int line_index) {
  const std::u32string runes = ToRunes(line);
  const int count = static_cast<int>(runes.size());
  // A width of zero or less turns wrapping off. An empty line also leaves here as one empty row,
  // so each buffer line has a row for the cursor.
  if (width <= 0 || term::StringWidth(line) <= width) {
    return {{std::string(line), line_index, 0, count}};
  }
  std::vector<displayLine> rows;
  std::u32string row;
  int row_start = 0;
  int w = 0;
  for (int i = 0; i < count; ++i) {
    const char32_t r = runes[static_cast<std::size_t>(i)];
    const int cw = RuneCellWidth(r);
    // The w > 0 test lets a code point wider than the whole row stand alone in it, instead of
    // first pushing an empty row.
    if (w > 0 && w + cw > width) {
      rows.push_back({FromRunes(row), line_index, row_start, i});
      row.clear();
      row_start = i;
      w = 0;
    }
    row.push_back(r);
    w += cw;
  }
  if (!row.empty()) rows.push_back({FromRunes(row), line_index, row_start, count});
  return rows;
}

// The width is the outer one: View takes the style's frame and the prompt off it.
Model Model::New(int width) {
  Model m;
  m.buf_ = std::make_shared<buffer>();
  m.width_ = width;
  m.style_ = term::Style().Background(236).Padding(0, 1);
  m.cursorStyle_ = term::Style().Background(236).Reverse();
  return m;
}

Model Model::Focus() const {
  Model m = *this;
  m.focus_ = true;
  m.cursorOn_ = true;
  return m;
}

// cursorOn_ keeps its value, since View draws the cursor only while focus_ is set.
Model Model::Blur() const {
  Model m = *this;
  m.focus_ = false;
  return m;
}

// Changes the shared buffer although the method is const. The buffer puts the cursor at the start,
// hence the move to the end.
Model Model::SetValue(std::string_view text) const {
  buf_->SetValue(text);
  buf_->MoveEndAll();
  return *this;
}

Model Model::Reset() const {
  buf_->Reset();
  return *this;
}

Model Model::SetWidth(int width) const {
  Model m = *this;
  m.width_ = width;
  return m;
}

// Any number is stored; View treats values below 1 as 1.
Model Model::SetMaxLines(int lines) const {
  Model m = *this;
  m.maxLines_ = lines;
  return m;
}

Model Model::SetPlaceholder(std::string_view text) const {
  Model m = *this;
  m.placeholder_ = std::string(text);
  return m;
}

Model Model::SetPrompt(std::string_view prompt) const {
  Model m = *this;
  m.prompt_ = std::string(prompt);
  return m;
}

Model Model::SetStyle(term::Style style) const {
  Model m = *this;
  m.style_ = std::move(style);
  return m;
}

Model Model::SetCursorStyle(term::Style style) const {
  Model m = *this;
  m.cursorStyle_ = std::move(style);
  return m;
}

// A mask of 0 shows the text itself.
Model Model::SetMask(char32_t mask) const {
  Model m = *this;
  m.mask_ = mask;
  return m;
}

Model Model::CursorEnd() const {
  buf_->MoveEndAll();
  return *this;
}

Model Model::InsertString(std::string_view text) const {
  buf_->InsertString(text);
  return *this;
}

// The edit is done in the shared buffer by the time this returns, whether or not the caller keeps
// the returned model. Without focus, or for a message that is not a key, nothing changes and the
// command is null.
std::pair<Model, term::Cmd> Model::Update(const term::Msg& msg) const {
  if (!focus_) return {*this, nullptr};
  const auto* key = term::MsgAs<term::Key>(msg);
  if (key == nullptr) return {*this, nullptr};
  term::Cmd cmd;
  handleKey(*key, cmd);
  return {*this, cmd};
}

// Can be const because it changes the buffer behind the pointer and no member of the model. Only
// Enter without Alt sets cmd.
void Model::handleKey(const term::Key& key, term::Cmd& cmd) const {
  using term::KeyType;
  buffer& b = *buf_;
  switch (key.type) {
    case KeyType::kEnter:
      if (key.alt) {
        b.InsertNewline();
      } else {
        // The text is neither sent along nor cleared; it stays in the buffer.
        cmd = [] { return term::Msg(SubmitMsg{}); };
      }
      return;
    case KeyType::kCtrlA:
    case KeyType::kHome:
      b.MoveHome();
      return;
    case KeyType::kCtrlE:
    case KeyType::kEnd:
      b.MoveEnd();
      return;
    case KeyType::kTab:
      b.InsertString("  ");
      return;
    case KeyType::kCtrlJ:
      b.InsertNewline();
      return;
    case KeyType::kCtrlK:
      b.DeleteToLineEnd();
      return;
    case KeyType::kCtrlU:
      b.DeleteToLineStart();
      return;
    case KeyType::kCtrlW:
      b.DeleteWordBack();
      return;
    case KeyType::kBackspace:
      b.DeleteBack();
      return;
    case KeyType::kSpace:
      b.InsertRune(U' ');
      return;
    case KeyType::kDelete:
      b.DeleteForward();
      return;
    case KeyType::kLeft:
      key.alt ? b.MoveWordLeft() : b.MoveLeft();
      return;
    case KeyType::kCtrlLeft:
      b.MoveWordLeft();
      return;
    case KeyType::kRight:
      key.alt ? b.MoveWordRight() : b.MoveRight();
      return;
    case KeyType::kCtrlRight:
      b.MoveWordRight();
      return;
    case KeyType::kDown:
      (void)b.MoveDown();
      return;
    case KeyType::kUp:
      (void)b.MoveUp();
      return;
    case KeyType::kRunes:
      // A line feed among the runes has to split the line, because a buffer line must not contain
      // one.
      for (char32_t r : key.runes) {
        if (r == U'\n') {
          b.InsertNewline();
        } else {
          b.InsertRune(r);
        }
      }
      return;
    default:
      return;
  }
}

// Writes one mask character per code point, so buffer columns also fit the masked text when the
// cursor is placed.
std::string Model::Shown(std::string_view line) const {
  if (mask_ == 0) return std::string(line);
  std::string out;
  const std::size_t n = RuneCount(line);
  for (std::size_t i = 0; i < n; ++i) AppendRune(out, mask_);
  return out;
}

std::vector<displayLine> Model::buildDisplayLines(int text_width) const {
  std::vector<displayLine> rows;
  const auto& lines = buf_->Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Masking comes before wrapping so that rows break by the width of what is shown.
    for (auto& row : wrapLineSegments(Shown(lines[i]), text_width, static_cast<int>(i))) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

int Model::cursorDisplayLine(int text_width) const {
  if (buf_->Value().empty()) return 0;
  const std::vector<displayLine> rows = buildDisplayLines(text_width);
  const auto [line, col] = buf_->CursorPos();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // At a wrap point two rows match and the earlier one wins: for "abcdef" at width 4, column 4
    // belongs to "abcd", and the cursor stands after the "d".
    if (r.bufLine == line && r.startCol <= col && col <= r.endCol) return static_cast<int>(i);
  }
  return static_cast<int>(rows.size()) - 1;
}

std::string Model::insertCursor(const displayLine& row) const {
  const auto [line, col] = buf_->CursorPos();
  if (row.bufLine != line) return row.text;
  const std::u32string runes = ToRunes(row.text);
  const int count = static_cast<int>(runes.size());
  // Turns the buffer column into one within this row: column 5 in a row starting at 4 is index 1.
  const int p = std::clamp(col - row.startCol, 0, count);
  // Past the last code point there is nothing to highlight, so a styled space is added and the row
  // grows by one cell.
  if (p == count) return row.text + cursorStyle_.Render(" ");
  const std::u32string_view v(runes);
  return FromRunes(v.substr(0, static_cast<std::size_t>(p))) +
         cursorStyle_.Render(FromRunes(v.substr(static_cast<std::size_t>(p), 1))) +
         FromRunes(v.substr(static_cast<std::size_t>(p) + 1));
}

std::string Model::renderEmptyLine() const {
  const term::Style placeholder_style = term::Style().Foreground(240).Background(236);
  if (placeholder_.empty()) return cursorOn_ ? cursorStyle_.Render(" ") : " ";
  if (!cursorOn_) return placeholder_style.Render(placeholder_);
  const std::u32string runes = ToRunes(placeholder_);
  const std::u32string_view v(runes);
  // The cursor covers the first code point of the placeholder rather than standing in front of it.
  std::string out = cursorStyle_.Render(FromRunes(v.substr(0, 1)));
  if (runes.size() > 1) out += placeholder_style.Render(FromRunes(v.substr(1)));
  return out;
}

std::string Model::View() const {
  const int prompt_width = term::StringWidth(prompt_);
  const int content_width = std::max(1, width_ - style_.HorizontalFrameSize());
  // The prompt is repeated on each row, so its width is taken off all of them. The lower bound of
  // 1 keeps wrapping on in a very narrow window, since 0 would turn it off.
  const int text_width = std::max(1, content_width - prompt_width);
  const bool empty = buf_->Value().empty();

  std::vector<displayLine> rows;
  if (!empty) {
    rows = buildDisplayLines(text_width);
  } else if (focus_) {
    rows.push_back({renderEmptyLine(), 0, 0, 0});
  } else {
    rows.push_back({"", 0, 0, 0});
  }
  const int height = std::max(1, maxLines_);
  const int cursor_row = cursorDisplayLine(text_width);
  const int n = static_cast<int>(rows.size());
  int first = 0;
  // Keeps the cursor near the middle and the window inside the rows. With 10 rows and a height of
  // 4, cursor row 5 starts the window at 3, and row 9 gives 7, clamped to 6.
  if (n > height) first = std::clamp(cursor_row - height / 2, 0, n - height);
  const int last = std::min(n, first + height);

  std::string body;
  for (int i = first; i < last; ++i) {
    const displayLine& row = rows[static_cast<std::size_t>(i)];
    std::string text = prompt_;
    // For empty text renderEmptyLine has already drawn the cursor, so it must not be inserted a
    // second time.
    text += (!empty && focus_ && cursorOn_ && i == cursor_row) ? insertCursor(row) : row.text;
    // Rows fill the content width; a cursor cell past a full row may stand one cell out.
    const int pad = content_width - term::StringWidth(text);
    if (pad > 0) text.append(static_cast<std::size_t>(pad), ' ');
    if (i > first) body += '\n';
    body += text;
  }
  return style_.Width(0).Render(body);
}

}  // namespace quarn::tui::components::editor
