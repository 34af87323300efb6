// Widths and wrapping of text that carries ANSI escape sequences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::mdstream::renderer {

/// The escape sequence that ends every open style.
inline constexpr std::string_view kReset = "\33[0m";

/// One piece of a string: printable text, or an escape sequence.
struct ansiSegment {
  std::string_view text;
  bool visible;
};

/// Columns a character takes: 0 for controls and combining marks, 2 for wide ones.
int runeVisualWidth(char32_t rune);
bool isWideRune(char32_t rune);
/// Columns `text` takes, escape sequences skipped.
int visualWidth(std::string_view text);
std::vector<ansiSegment> parseANSI(std::string_view text);

/// Word wrap at `width` columns (the width left after `prefix`, at least 10). Every break
/// writes `extra_line_feeds` more line feeds, then `prefix` and the styles open across it.
std::string wrapANSI(std::string_view text, int width, std::string_view prefix,
                     int extra_line_feeds);
/// Wrap at any character; lines carry the open styles but get no reset at their end.
std::vector<std::string> hardWrapANSI(std::string_view text, int width);
/// Word wrap with hard wrap of lines still too wide.
std::vector<std::string> wrapTableCell(std::string_view text, int width);
/// The column widths to draw for `natural` widths in `total` columns.
std::vector<int> fitTableColumnWidths(const std::vector<int>& natural, int total);

}  // namespace quarn::mdstream::renderer
