// Lines of the editor as runes, so the cursor moves by character rather than by byte.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/utf8.hpp"

namespace quarn::tui::components::editor {

/// The runes of `text`; each invalid byte becomes one U+FFFD.
inline std::u32string ToRunes(std::string_view text) {
  std::u32string runes;
  runes.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedRune r = DecodeRune(text.substr(i));
    runes.push_back(r.rune);
    i += r.size == 0 ? 1 : r.size;
  }
  return runes;
}

/// The UTF-8 text of `runes`.
inline std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

}  // namespace quarn::tui::components::editor
