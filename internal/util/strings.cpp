/*
 * Trims, splits and lower-cases text. TrimSpace and Fields walk the text rune by rune and share
 * IsSpaceRune, while the ASCII functions look at single bytes. The returned views point into the
 * caller's text, which must outlive them; only ToLowerASCII makes a copy.
 */
#include "internal/util/strings.hpp"

#include "internal/util/fields.hpp"
#include "internal/util/utf8.hpp"

namespace quarn {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune first = DecodeRune(text);
    // A rune of size zero would remove nothing and loop forever, so it ends the trimming.
    if (!IsSpaceRune(first.rune) || first.size == 0) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    // The last rune starts at most four bytes back, past continuation bytes.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune last = DecodeRune(text.substr(start));
    // The rune must cover every byte up to the end. For U+3000 (E3 80 80) `start` moves back two
    // bytes, the size is 3 and all three go.
    if (last.size != text.size() - start || !IsSpaceRune(last.rune)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    DecodedRune r = DecodeRune(text.substr(at));
    // Counting an empty decode as one byte keeps the scan moving.
    const std::size_t size = r.size == 0 ? 1 : r.size;
    // `start` is npos while no word is open, so a run of blanks adds no empty words.
    if (IsSpaceRune(r.rune) && r.size != 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += size;
  }
  // A word that reaches the end has no blank after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string_view TrimASCIISpace(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quarn
