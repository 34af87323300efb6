#include "internal/config/text.hpp"

#include <utf8proc.h>

#include "internal/util/utf8.hpp"

namespace quarn::config {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view TrimLeadingBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n')) {
    text.remove_prefix(1);
  }
  return text;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune == rb.rune) continue;
    auto fa = utf8proc_tolower(static_cast<utf8proc_int32_t>(ra.rune));
    auto fb = utf8proc_tolower(static_cast<utf8proc_int32_t>(rb.rune));
    if (fa == fb) continue;
    if (utf8proc_toupper(static_cast<utf8proc_int32_t>(ra.rune)) ==
        utf8proc_toupper(static_cast<utf8proc_int32_t>(rb.rune))) {
      continue;
    }
    return false;
  }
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
