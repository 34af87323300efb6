// Small ASCII text helpers of the Responses path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/util/strings.hpp"

namespace quarn::provider::openai::responses_text {

// Exact, case-sensitive matching: a whole string against a word list, or a substring within a
// text; an empty list matches nothing, while an empty word is found in every text.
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
