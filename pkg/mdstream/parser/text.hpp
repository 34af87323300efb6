// Line and space helpers of the parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/strings.hpp"

namespace quarn::mdstream::parser {

/// Without leading U+0020 spaces (tabs are kept).
inline std::string_view TrimLeadingSpaces(std::string_view s) {
  size_t n = s.find_first_not_of(' ');
  return n == std::string_view::npos ? std::string_view{} : s.substr(n);
}

/// `text` cut at every "\n"; a "\r" before a line feed stays part of its line.
inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

inline bool IsTrimmedEmpty(std::string_view s) { return TrimSpace(s).empty(); }

inline bool BeginsIndented(std::string_view s) { return s.starts_with("    ") || s.starts_with('\t'); }

inline bool isThematicBreak(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() < 3) return false;
  char c = s[0];
  if (c != '*' && c != '-' && c != '_') return false;
  int count = 0;
  for (char ch : s) {
    if (ch == c) {
      ++count;
    } else if (ch != ' ' && ch != '\t') {
      return false;
    }
  }
  return count >= 3;
}

inline bool isFenceStart(std::string_view s) {
  s = TrimLeadingSpaces(s);
  if (s.size() < 3 || (s[0] != '`' && s[0] != '~')) return false;
  return s[1] == s[0] && s[2] == s[0];
}

inline bool isUnorderedListStart(std::string_view s) {
  s = TrimLeadingSpaces(s);
  return s.size() >= 2 && (s[0] == '-' || s[0] == '*' || s[0] == '+') &&
         (s[1] == ' ' || s[1] == '\t');
}

struct OrderedStart {
  int value;
  size_t marker_len;
  std::string_view content;
};

inline std::optional<OrderedStart> parseOrderedListStart(std::string_view s) {
  s = TrimLeadingSpaces(s);
  size_t digits = 0;
  while (digits < s.size() && digits < 10 && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  if (digits + 1 >= s.size() || (s[digits] != '.' && s[digits] != ')') || s[digits + 1] != ' ') {
    return std::nullopt;
  }
  int value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 10 + (s[i] - '0');
  return OrderedStart{value, digits + 2, s.substr(digits + 2)};
}

inline bool isOrderedListStart(std::string_view s) { return parseOrderedListStart(s).has_value(); }

/// The length of the run of `c` at the start of `s`.
inline size_t RunOf(std::string_view s, char c) {
  size_t n = s.find_first_not_of(c);
  return n == std::string_view::npos ? s.size() : n;
}

/// True when `line` closes a fence of `n` characters `c`: exactly that run after leading
/// spaces (a longer run does not close), then nothing but white space.
inline bool IsFenceClose(std::string_view line, char c, size_t n) {
  std::string_view s = TrimLeadingSpaces(line);
  return s.size() >= n && RunOf(s, c) >= n && IsTrimmedEmpty(s.substr(n));
}

inline std::string Join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace quarn::mdstream::parser
