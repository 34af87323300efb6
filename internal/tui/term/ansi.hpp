// Text that may carry ANSI escape sequences: stripping, display width, cutting and wrapping.
//
// Widths count terminal cells: East Asian wide and fullwidth characters take 2, combining
// marks, zero-width joiners and other format or control characters 0, and ambiguous-width
// characters 1. A grapheme cluster counts once, with the width of its first code point,
// except that a cluster holding VS16 (U+FE0F, emoji presentation) or a pair of regional
// indicators (a flag) takes 2. Escape sequences take no cells and are never split: cutting
// and wrapping keep every sequence whole, also those past the cut, so that a reset at the
// end of a styled text survives. Invalid UTF-8 bytes count as one cell each.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::tui::term {

/// The byte length of the escape sequence at the start of `text` (CSI, OSC, DCS, SOS, PM,
/// APC and two- or three-byte ESC sequences); 0 when `text` does not start with ESC. An
/// unterminated sequence runs to the end of the text.
std::size_t EscapeLength(std::string_view text);

/// `text` without its escape sequences.
std::string Strip(std::string_view text);

/// The cells one code point takes when drawn alone.
int RuneWidth(char32_t rune);

/// The cells `text` takes on one line, escape sequences ignored. Line feeds take no cells:
/// callers measure one line at a time.
int StringWidth(std::string_view text);
/// StringWidth(text) <= width, found without measuring past the width.
bool FitsWidth(std::string_view text, int width);

/// One piece of text as the terminal draws it: an escape sequence (width 0), a grapheme
/// cluster, or a single control byte (width 0).
struct Segment {
  std::string_view text;
  int width = 0;
  bool escape = false;
};

/// Walks `text` segment by segment.
class Segmenter {
 public:
  explicit Segmenter(std::string_view text) : text_(text) {}
  /// The next segment; false at the end.
  bool Next(Segment& out);
  std::size_t Position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

/// `text` cut to at most `width` cells; when it had to be cut, `tail` (such as "…") ends
/// the visible part and the kept text plus the tail fit the width. Whole clusters only: a
/// wide character that does not fit is left out. Escape sequences after the cut are kept.
std::string Truncate(std::string_view text, int width, std::string_view tail);

/// `text` cut to at most `width` cells without a tail.
inline std::string Cut(std::string_view text, int width) { return Truncate(text, width, ""); }

/// Word wrap of every line of `text` to `width` cells: lines break at spaces (which are
/// dropped at the break), after hyphens and after any character of `breakpoints`; a word
/// wider than the width is split. Escape sequences stay whole. Width 0 or less returns the
/// text unchanged.
std::string WordWrap(std::string_view text, int width, std::string_view breakpoints = "");

/// Hard wrap of every line of `text` at exactly `width` cells (a wide character that would
/// straddle the edge moves to the next line). Unless `keep_leading_spaces`, continuation
/// lines lose the spaces they would start with. Width 0 or less returns the text unchanged.
std::string HardWrap(std::string_view text, int width, bool keep_leading_spaces = false);

}  // namespace quarn::tui::term
