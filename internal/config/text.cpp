/*
 * Trims and compares text for the settings code. The trimming functions return views into the
 * caller's buffer, which must outlive them, while ToUpperASCII returns a new string. EqualFold
 * walks both texts rune by rune and turns to utf8proc when a differing pair is not plain ASCII.
 */
#include "internal/config/text.hpp"

#include <utf8proc.h>

#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::config {

std::string_view TrimSpace(std::string_view text) { return TrimASCIISpace(text); }

// These four characters are exactly the white space of JSON; unlike TrimSpace it leaves \v and \f
// in place.
std::string_view TrimLeadingBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n')) {
    text.remove_prefix(1);
  }
  return text;
}

namespace {

// The range check matters: adding 32 blindly would turn '@' into '`' and make them equal.
char32_t AsciiLower(char32_t rune) { return rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune == rb.rune) continue;
    // ASCII folds to ASCII alone: only a pair with a wider rune needs the Unicode tables.
    if (ra.rune < 0x80 && rb.rune < 0x80) {
      if (AsciiLower(ra.rune) == AsciiLower(rb.rune)) continue;
      return false;
    }
    auto fa = utf8proc_tolower(static_cast<utf8proc_int32_t>(ra.rune));
    auto fb = utf8proc_tolower(static_cast<utf8proc_int32_t>(rb.rune));
    if (fa == fb) continue;
    // Some letters share just their upper case: 'σ' and final 'ς' are both lower case and differ
    // above, but both become 'Σ'.
    if (utf8proc_toupper(static_cast<utf8proc_int32_t>(ra.rune)) ==
        utf8proc_toupper(static_cast<utf8proc_int32_t>(rb.rune))) {
      continue;
    }
    return false;
  }
  // One text may end first, so "key" against "keys" leaves an "s" over and is unequal.
  return a.empty() && b.empty();
}

std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace quarn::config
