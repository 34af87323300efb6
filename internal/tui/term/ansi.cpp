/*
 * Measures, cuts and wraps terminal text by the cells it occupies, not by its bytes. EscapeLength
 * finds where an escape sequence ends; Segmenter::Next builds on it and hands out one escape
 * sequence or one grapheme cluster at a time, with its width. Truncating and both kinds of
 * wrapping walk these segments, copy escapes through at no width and break only between clusters.
 * The segments are views, so the text must outlive them. All state lives in objects made for one
 * call.
 */
#include "internal/tui/term/ansi.hpp"

#include <utf8proc.h>

#include <climits>

#include "internal/util/utf8.hpp"

namespace quarn::tui::term {
namespace {

constexpr unsigned char kEsc = 0x1b;

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool IsRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// Control strings (OSC, DCS, SOS, PM, APC) end with BEL or ST (ESC \).
std::size_t ControlStringLength(std::string_view text) {
  // Starts behind the two-byte introducer. Without a terminator the string takes up the rest of
  // the text, so its contents are never counted as visible.
  for (std::size_t i = 2; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x07) return i + 1;
    if (c == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
  }
  return text.size();
}

int CodePointWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return 0;
  // Values that are no valid code point get one cell and are kept away from the utf8proc lookup.
  if (!IsValidRune(r)) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
}

// Splits `text` at line feeds and applies `wrap_line` to each line.
template <class F>
std::string EachLine(std::string_view text, F&& wrap_line) {
  std::string out;
  // The extra eighth leaves room for the line feeds that wrapping inserts.
  out.reserve(text.size() + text.size() / 8);
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    wrap_line(line, out);
    // Tested after the line is handled, so text ending in a line feed yields a last empty line:
    // "a\n" comes back as "a\n".
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

// Greedy word wrap of one line; see WordWrap.
class LineWrapper {
 public:
  LineWrapper(int width, std::string_view breakpoints, std::string& out)
      : width_(width), breakpoints_(breakpoints), out_(out) {}

  void Run(std::string_view line) {
    Segmenter seg(line);
    Segment s;
    while (seg.Next(s)) {
      if (s.escape) {
        // An escape joins the pending word without adding to word_w_, so a colour code moves to
        // the next row together with the word it precedes.
        word_ += s.text;
        continue;
      }
      if (s.text == " ") {
        // A space ends the word before it. The space itself is held back until the next word shows
        // whether both fit on the row.
        if (!word_.empty()) Flush();
        space_ += ' ';
        ++space_w_;
        continue;
      }
      word_ += s.text;
      word_w_ += s.width;
      if (IsBreakAfter(s.text)) Flush();
    }
    Flush();
    // Only spaces at the end of the line are still pending here, since Flush clears them after any
    // word. They are kept when they fit and dropped otherwise.
    if (space_w_ > 0 && cur_w_ + space_w_ <= width_) out_ += space_;
  }

 private:
  bool IsBreakAfter(std::string_view cluster) const {
    if (cluster == "-") return true;
    if (cluster.size() != 1)
      return cluster.size() > 1 && breakpoints_.find(cluster) != breakpoints_.npos;
    return breakpoints_.find(cluster[0]) != std::string_view::npos;
  }

  void NewRow() {
    out_ += '\n';
    cur_w_ = 0;
  }

  // Places the pending spaces and word, then clears both. With width 4, "ab cdefgh" becomes "ab
  // c", "defg" and "h": the long word fits no row, so it first fills the cell left beside "ab ".
  void Flush() {
    if (word_.empty()) return;
    if (cur_w_ + space_w_ + word_w_ <= width_) {
      out_ += space_;
      out_ += word_;
      cur_w_ += space_w_ + word_w_;
    } else if (word_w_ <= width_) {
      // The spaces before the word are dropped at the break. A word made of escapes alone has no
      // width and does not start a row.
      if (cur_w_ > 0 && word_w_ > 0) NewRow();
      out_ += word_;
      cur_w_ += word_w_;
    } else {
      // Too wide for any row: fill the current row first, then split.
      if (cur_w_ > 0 && cur_w_ + space_w_ < width_) {
        out_ += space_;
        cur_w_ += space_w_;
      } else if (cur_w_ > 0) {
        NewRow();
      }
      Segmenter seg(word_);
      Segment s;
      while (seg.Next(s)) {
        // The cur_w_ > 0 test keeps a cluster wider than the whole row from producing empty rows:
        // it stands alone and overflows.
        if (!s.escape && cur_w_ > 0 && cur_w_ + s.width > width_) NewRow();
        out_ += s.text;
        cur_w_ += s.width;
      }
    }
    word_.clear();
    word_w_ = 0;
    space_.clear();
    space_w_ = 0;
  }

  const int width_;
  const std::string_view breakpoints_;
  std::string& out_;
  int cur_w_ = 0;
  std::string word_;
  int word_w_ = 0;
  std::string space_;
  int space_w_ = 0;
};

}  // namespace

// Returns at least 1 whenever the text starts with ESC, which is what lets the loops that skip by
// this length move on. ESC [ 3 1 m gives 5.
std::size_t EscapeLength(std::string_view text) {
  if (text.empty() || static_cast<unsigned char>(text[0]) != kEsc) return 0;
  if (text.size() == 1) return 1;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const std::size_t n = text.size();
  if (b1 == '[') {
    std::size_t i = 2;
    while (i < n && text[i] >= 0x30 && text[i] <= 0x3f) ++i;
    while (i < n && text[i] >= 0x20 && text[i] <= 0x2f) ++i;
    if (i < n && text[i] >= 0x40 && text[i] <= 0x7e) return i + 1;
    return i;  // malformed: the sequence ends before the offending byte
  }
  if (b1 == ']' || b1 == 'P' || b1 == 'X' || b1 == '^' || b1 == '_') {
    return ControlStringLength(text);
  }
  if (b1 >= 0x20 && b1 <= 0x2f) {
    // Intermediate bytes and then one final byte, as in ESC ( B, which gives 3.
    std::size_t i = 1;
    while (i < n && text[i] >= 0x20 && text[i] <= 0x2f) ++i;
    if (i < n && text[i] >= 0x30 && text[i] <= 0x7e) return i + 1;
    return i;
  }
  if (b1 >= 0x30 && b1 <= 0x7e) return 2;
  // The byte after ESC cannot continue a sequence, so ESC goes alone and that byte is read afresh,
  // even if it is another ESC.
  return 1;
}

bool Segmenter::Next(Segment& out) {
  if (pos_ >= text_.size()) return false;
  const std::string_view rest = text_.substr(pos_);
  const auto c = static_cast<unsigned char>(rest[0]);
  if (c == kEsc) {
    const std::size_t len = EscapeLength(rest);
    out = {rest.substr(0, len), 0, true};
    pos_ += len;
    return true;
  }
  if (IsControlByte(c)) {
    out = {rest.substr(0, 1), 0, false};
    ++pos_;
    return true;
  }
  // The next byte is checked because a combining mark may follow: "e" before U+0301 has to take
  // the slower path and form one cluster.
  if (c < 0x80 && (rest.size() == 1 || static_cast<unsigned char>(rest[1]) < 0x80)) {
    // ASCII not followed by a combining character: a cluster of its own.
    out = {rest.substr(0, 1), 1, false};
    ++pos_;
    return true;
  }
  DecodedRune first = DecodeRune(rest);
  // The size tells a broken byte from a genuine U+FFFD, which takes three bytes. A broken byte is
  // a segment of its own, one cell wide.
  if (first.rune == kRuneError && first.size == 1) {
    out = {rest.substr(0, 1), 1, false};
    ++pos_;
    return true;
  }
  std::size_t len = first.size;
  if (first.rune < 0xa0 && first.rune >= 0x80) {  // C1 control
    out = {rest.substr(0, len), 0, false};
    pos_ += len;
    return true;
  }
  // utf8proc carries its context across calls in this variable, and it must start at 0 for each
  // cluster. Flags made of two regional indicators depend on it.
  utf8proc_int32_t state = 0;
  char32_t prev = first.rune;
  bool emoji_presentation = false;
  int regional = IsRegionalIndicator(first.rune) ? 1 : 0;
  while (len < rest.size()) {
    const auto b = static_cast<unsigned char>(rest[len]);
    if (b == kEsc || IsControlByte(b)) break;
    DecodedRune next = DecodeRune(rest.substr(len));
    // Leaves a broken byte to the next call, where it becomes its own segment.
    if (next.rune == kRuneError && next.size == 1) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next.rune), &state)) {
      break;
    }
    if (next.rune == 0xFE0F) emoji_presentation = true;
    if (IsRegionalIndicator(next.rune)) ++regional;
    prev = next.rune;
    len += next.size;
  }
  // The first code point sets the width, so combining marks add nothing. A one-cell base grows to
  // two cells when U+FE0F asks for the emoji form or when two regional indicators make a flag.
  int width = CodePointWidth(first.rune);
  if (width == 1 && (emoji_presentation || regional >= 2)) width = 2;
  out = {rest.substr(0, len), width, false};
  pos_ += len;
  return true;
}

// Removes escape sequences only; other control characters, line feeds among them, stay in the
// text.
std::string Strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t esc = text.find(static_cast<char>(kEsc), i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    i = esc + EscapeLength(text.substr(esc));
  }
  return out;
}

int RuneWidth(char32_t rune) { return CodePointWidth(rune); }

namespace {

// The width of `text`, or of its beginning once that is wider than `limit`.
int widthUpTo(std::string_view text, int limit) {
  // ASCII with escape sequences is the common case: counted without cluster rules, also
  // between the clusters of other characters (a frame's border starts most lines).
  int width = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Stops as soon as the limit is passed, so a result above `limit` means only "wider" and is not
  // the full width.
  while (i < n && width <= limit) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == kEsc) {
      i += EscapeLength(text.substr(i));
      continue;
    }
    // An ASCII character followed by another byte of ASCII is a cluster of its own.
    if (b < 0x80 && (i + 1 == n || static_cast<unsigned char>(text[i + 1]) < 0x80)) {
      if (!IsControlByte(b)) ++width;
      ++i;
      continue;
    }
    // The segmenter keeps no state between clusters: one cluster read from here is the one
    // it would read walking the whole text.
    Segmenter seg(text.substr(i));
    Segment s;
    if (!seg.Next(s)) break;
    width += s.width;
    i += seg.Position();
  }
  return width;
}

}  // namespace

// Line feeds count as zero, so the lines of a longer text add up: "ab\ncd" measures 4.
int StringWidth(std::string_view text) { return widthUpTo(text, INT_MAX); }

bool FitsWidth(std::string_view text, int width) {
  // A cell takes at least one byte, so a text no longer than the width in bytes fits.
  if (width < 0) return false;
  if (text.size() <= static_cast<std::size_t>(width)) return true;
  return widthUpTo(text, width) <= width;
}

std::string Truncate(std::string_view text, int width, std::string_view tail) {
  if (width < 0) width = 0;
  if (StringWidth(text) <= width) return std::string(text);
  int tail_w = StringWidth(tail);
  // A tail that does not fit in the width is left out, and the whole width goes to the text.
  if (tail_w > width) {
    tail = {};
    tail_w = 0;
  }
  // With width 4 and tail "..", "abcdef" has a budget of 2 and becomes "ab..".
  const int budget = width - tail_w;
  std::string out;
  out.reserve(text.size());
  int used = 0;
  bool cut = false;
  Segmenter seg(text);
  Segment s;
  while (seg.Next(s)) {
    if (s.escape) {
      out += s.text;
      continue;
    }
    // After the cut the walk goes on only for the escapes, so that codes which end a style are
    // still copied. Without this test a narrower cluster could slip in behind the tail.
    if (cut) continue;
    if (used + s.width <= budget) {
      out += s.text;
      used += s.width;
      continue;
    }
    cut = true;
    out += tail;
  }
  if (!cut) out += tail;
  return out;
}

std::string WordWrap(std::string_view text, int width, std::string_view breakpoints) {
  if (width <= 0) return std::string(text);
  return EachLine(text, [&](std::string_view line, std::string& out) {
    LineWrapper(width, breakpoints, out).Run(line);
  });
}

std::string HardWrap(std::string_view text, int width, bool keep_leading_spaces) {
  if (width <= 0) return std::string(text);
  return EachLine(text, [&](std::string_view line, std::string& out) {
    int used = 0;
    bool continuation_start = false;
    Segmenter seg(line);
    Segment s;
    while (seg.Next(s)) {
      if (s.escape) {
        out += s.text;
        continue;
      }
      // A row takes at least one cluster, even one wider than `width`, so no empty row is made in
      // front of it.
      if (used > 0 && used + s.width > width) {
        out += '\n';
        used = 0;
        continuation_start = !keep_leading_spaces;
      }
      // Skips the spaces that a break has pushed to the start of a new row. "abc  def" at width 3
      // gives "abc" and "def", or "abc", "  d" and "ef" when leading spaces are kept. Spaces at
      // the start of the original line stay.
      if (continuation_start && s.text == " ") continue;
      continuation_start = false;
      out += s.text;
      used += s.width;
    }
  });
}

}  // namespace quarn::tui::term
