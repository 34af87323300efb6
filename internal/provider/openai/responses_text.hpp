// Small ASCII text helpers of the Responses path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quarn::provider::openai::responses_text {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// `s` without ASCII white space at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

inline bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}

inline bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace quarn::provider::openai::responses_text
