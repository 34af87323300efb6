/*
 * Decodes percent escapes and looks up query values straight in the raw query string, without
 * building a map of the pairs. queryValue walks the text pair by pair and decodes names and values
 * through percentDecode; queryValueOr folds an absent key into an empty string.
 */
#include "internal/serve/manage/request_values.hpp"

namespace quarn::serve::manage {

namespace {

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: %4 at the end fails, %41 gives A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexNibble(text[i + 1]), lo = HexNibble(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> queryValue(const httpserver::Request& r, std::string_view key) {
  std::string_view q = r.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // The first = splits the pair, so a=b=c has the value b=c.
    size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = percentDecode(pair.substr(eq + 1), true);
    // A value that does not decode is passed over, so a=%zz&a=1 gives 1.
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

std::string queryValueOr(const httpserver::Request& r, std::string_view key) {
  return queryValue(r, key).value_or("");
}

}  // namespace quarn::serve::manage
