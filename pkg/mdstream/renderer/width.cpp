/*
 * Measures and breaks text by terminal columns while letting ANSI escape sequences through at
 * width 0. parseANSI splits text into visible pieces and sequences, and both wrappers copy the
 * sequences uncounted and remember those still open, to write them at the start of a continuation
 * line. wrapANSI breaks at spaces, hardWrapANSI between runes, and wrapTableCell runs the first
 * and then the second on lines that are still too wide. fitTableColumnWidths shares a table's
 * total width among its columns.
 */
#include "pkg/mdstream/renderer/width.hpp"

#include <algorithm>

#include "internal/util/utf8.hpp"

namespace quarn::mdstream::renderer {
namespace {

constexpr char kEsc = '\33';

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Width of the rune at the start of `text` and its size; invalid bytes are one byte wide 0.
std::pair<int, size_t> NextRune(std::string_view text) {
  DecodedRune r = DecodeRune(text);
  // Reporting size 1 here keeps the callers' loops moving; with 0 they would never end.
  if (r.size == 0) return {0, 1};
  bool invalid = r.rune == kRuneError && r.size == 1;
  return {invalid ? 0 : runeVisualWidth(r.rune), r.size};
}

/// The escape sequences seen since the last plain reset.
void TrackStyle(std::string& open, std::string_view sequence) {
  // Only a sequence equal to kReset clears the list. Others are appended as they come, even when a
  // later one overrides an earlier one.
  if (sequence == kReset) {
    open.clear();
  } else {
    open += sequence;
  }
}

}  // namespace

bool isWideRune(char32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || r == 0x2329 || r == 0x232A ||
         (r >= 0x2E80 && r <= 0xA4CF) || (r >= 0xAC00 && r <= 0xD7A3) ||
         (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE10 && r <= 0xFE19) ||
         (r >= 0xFE30 && r <= 0xFE6F) || (r >= 0xFF00 && r <= 0xFF60) ||
         (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
         (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD);
}

// Control characters, combining marks, variation selectors and invalid runes take no column.
// U+0301 gives 0, U+4E2D gives 2, and a rune in none of the ranges gives 1.
int runeVisualWidth(char32_t r) {
  if (r < 32 || (r >= 0x7F && r <= 0x9F) || (r >= 0x300 && r <= 0x36F) ||
      (r >= 0x1AB0 && r <= 0x1AFF) || (r >= 0x1DC0 && r <= 0x1DFF) ||
      (r >= 0x20D0 && r <= 0x20FF) || (r >= 0xFE00 && r <= 0xFE0F) ||
      (r >= 0xFE20 && r <= 0xFE2F) || !IsValidRune(r)) {
    return 0;
  }
  return isWideRune(r) ? 2 : 1;
}

int visualWidth(std::string_view text) {
  int width = 0;
  bool in_escape = false;
  while (!text.empty()) {
    auto [w, size] = NextRune(text);
    char c = text[0];
    // A sequence lasts up to its first ASCII letter: in "\33[1mab" the m ends it, and a and b
    // count. If no letter follows, the rest of the text adds nothing.
    if (in_escape) {
      if (IsASCIILetter(c)) in_escape = false;
    } else if (c == kEsc) {
      in_escape = true;
    } else {
      width += w;
    }
    text.remove_prefix(size);
  }
  return width;
}

// The segments are views into `text`, which must outlive them; joined in order they give it back
// unchanged.
std::vector<ansiSegment> parseANSI(std::string_view text) {
  std::vector<ansiSegment> segments;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == kEsc) {
      size_t end = i + 1;
      // Only "\33[" starts a longer sequence, up to and including its final letter. Any other
      // escape is a segment of one byte.
      if (end < text.size() && text[end] == '[') {
        ++end;
        while (end < text.size() && !IsASCIILetter(text[end])) ++end;
        if (end < text.size()) ++end;
      }
      segments.push_back({text.substr(i, end - i), false});
      i = end;
    } else {
      size_t end = text.find(kEsc, i);
      if (end == std::string_view::npos) end = text.size();
      segments.push_back({text.substr(i, end - i), true});
      i = end;
    }
  }
  return segments;
}

std::string wrapANSI(std::string_view text, int width, std::string_view prefix,
                     int extra_line_feeds) {
  if (width <= 0) return std::string(text);
  if (text.empty()) return {};
  // At least 10 columns are used, so the output can be wider than `width`; wrapTableCell cuts such
  // lines again.
  const int usable = std::max(width - visualWidth(prefix), 10);
  // `word` collects runes and sequences until a space shows that the word is complete, and `line`
  // is the output line being filled. `open` holds the sequences since the last reset and is
  // written after the prefix on a new line.
  std::string out, line, word, open;
  int line_width = 0, word_width = 0;
  bool has_content = false;
  auto line_break = [&] {
    out += line;
    out.append(1 + static_cast<size_t>(std::max(extra_line_feeds, 0)), '\n');
    line.assign(prefix);
    line += open;
    line_width = 0;
    has_content = false;
  };
  auto place_word = [&] {
    // Without has_content, a word wider than the line would first push out an empty line. As it
    // is, such a word stays whole on a line of its own.
    if (has_content && line_width + word_width > usable) line_break();
    line += word;
    line_width += word_width;
    has_content = true;
    word.clear();
    word_width = 0;
  };
  for (const ansiSegment& segment : parseANSI(text)) {
    if (!segment.visible) {
      word += segment.text;
      TrackStyle(open, segment.text);
      continue;
    }
    std::string_view rest = segment.text;
    while (!rest.empty()) {
      auto [w, size] = NextRune(rest);
      char c = rest[0];
      if (c == ' ' || c == '\t') {
        if (word_width > 0) place_word();
        int separator = c == ' ' ? 1 : 0;
        // A space that no longer fits is replaced by the line break. A tab is kept but counts as 0
        // columns, as in runeVisualWidth.
        if (has_content && line_width + separator > usable) {
          line_break();
        } else {
          line += c;
          line_width += separator;
        }
      } else {
        word += rest.substr(0, size);
        word_width += w;
      }
      rest.remove_prefix(size);
    }
  }
  if (word_width > 0) {
    place_word();
  } else {
    // Only escape sequences are left: they print nothing but close what is open.
    line += word;
  }
  out += line;
  return out;
}

std::vector<std::string> hardWrapANSI(std::string_view text, int width) {
  if (width <= 0 || visualWidth(text) <= width) return {std::string(text)};
  std::vector<std::string> lines;
  std::string line, open;
  int line_width = 0;
  for (const ansiSegment& segment : parseANSI(text)) {
    if (!segment.visible) {
      line += segment.text;
      TrackStyle(open, segment.text);
      continue;
    }
    std::string_view rest = segment.text;
    while (!rest.empty()) {
      auto [w, size] = NextRune(rest);
      // The check for line_width > 0 lets a rune wider than `width` stand alone, such as a
      // two-column rune in width 1, with no empty line before it.
      if (line_width > 0 && line_width + w > width) {
        lines.push_back(std::move(line));
        line = open;
        line_width = 0;
      }
      line += rest.substr(0, size);
      line_width += w;
      rest.remove_prefix(size);
    }
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> wrapTableCell(std::string_view text, int width) {
  if (text.empty()) return {""};
  if (width <= 0) return {std::string(text)};
  std::string wrapped = wrapANSI(text, width, "", 0);
  std::vector<std::string> lines;
  std::string_view rest = wrapped;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // wrapANSI never wraps below 10 columns and keeps long words whole, so its lines may exceed a
    // narrow column.
    if (visualWidth(line) > width) {
      for (auto& piece : hardWrapANSI(line, width)) lines.push_back(std::move(piece));
    } else {
      lines.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<int> fitTableColumnWidths(const std::vector<int>& natural, int total) {
  std::vector<int> widths = natural;
  const int n = static_cast<int>(widths.size());
  if (n == 0 || total <= 0) return widths;
  // Each column costs a border and two spaces, and one more border closes the row: two columns use
  // 7.
  const int available = total - 3 * n - 1;
  const int minimum = available < 3 * n ? 1 : 3;
  // Not even one column each is left, so all become 1 and the table is wider than `total`.
  if (available < minimum * n) {
    std::fill(widths.begin(), widths.end(), 1);
    return widths;
  }
  int sum = 0;
  for (int& w : widths) {
    w = std::max(w, minimum);
    sum += w;
  }
  if (sum <= available) return widths;
  // Starts every column at the minimum and hands out the rest one at a time from left to right,
  // skipping columns that have reached their natural width. Narrow columns thus keep their full
  // width and the wide ones share the shortage.
  std::fill(widths.begin(), widths.end(), minimum);
  int remaining = available - minimum * n;
  bool widened = true;
  while (remaining > 0 && widened) {
    widened = false;
    for (int i = 0; i < n && remaining > 0; ++i) {
      if (widths[i] < natural[i]) {
        ++widths[i];
        --remaining;
        widened = true;
      }
    }
  }
  return widths;
}

}  // namespace quarn::mdstream::renderer
