#include "internal/tui/renderutil/sanitize.hpp"

namespace quarn::tui::renderutil {

namespace {

// The C1 code point at `i` when the text holds one there (two-byte UTF-8 form C2 80..C2 9F,
// or a raw byte 80..9F that is not part of a valid sequence), with its length.
bool c1At(std::string_view s, std::size_t i, unsigned& code, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == 0xC2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if (n >= 0x80 && n <= 0x9F) {
      code = n;
      len = 2;
      return true;
    }
  }
  if (b >= 0x80 && b <= 0x9F) {
    // A continuation byte is only C1 when no lead byte owns it; the caller walks whole
    // UTF-8 sequences, so one seen here is stray.
    code = b;
    len = 1;
    return true;
  }
  return false;
}

std::size_t utf8Length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Skips a string-type sequence body up to its terminator (BEL, ESC \ or C1 ST); returns the
// index after it, or the end of the text when it never ends.
std::size_t skipStringBody(std::string_view s, std::size_t i, bool bel_ends) {
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (bel_ends && b == 0x07) return i + 1;
    if (b == 0x1B) return (i + 1 < s.size() && s[i + 1] == '\\') ? i + 2 : i + 1;
    unsigned code = 0;
    std::size_t len = 0;
    if (c1At(s, i, code, len) && code == 0x9C) return i + len;
    ++i;
  }
  return i;
}

// Skips CSI parameters and intermediates up to and including the final byte.
std::size_t skipCSIBody(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x40 && b <= 0x7E) return i + 1;
    if (b < 0x20 || b > 0x3F) {
      if (b < 0x20 || b >= 0x7F) return i;  // malformed: stop at the stray byte
    }
    ++i;
  }
  return i;
}

std::size_t skipIntroduced(std::string_view s, std::size_t i, unsigned introducer) {
  switch (introducer) {
    case 0x9B:  // CSI
      return skipCSIBody(s, i);
    case 0x9D:  // OSC
      return skipStringBody(s, i, true);
    case 0x90:  // DCS
    case 0x98:  // SOS
    case 0x9E:  // PM
    case 0x9F:  // APC
      return skipStringBody(s, i, false);
    default:
      return i;
  }
}

// Printable ASCII, line feed and tab pass unchanged; runs of them are copied at once.
bool plainByte(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t'; }

}  // namespace

std::string Sanitize(std::string_view s) {
  std::string out;
  SanitizeInto(out, s);
  return out;
}

void SanitizeInto(std::string& out, std::string_view s) {
  if (out.empty()) out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t plain = i;
    while (plain < s.size() && plainByte(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      if (i == s.size()) break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) {
      if (i + 1 >= s.size()) break;
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x40 && n <= 0x5F) {
        // ESC followed by the 7-bit spelling of a C1 control.
        i = skipIntroduced(s, i + 2, n + 0x40);
      } else {
        // ESC, any intermediates, then one final byte.
        i += 1;
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
               static_cast<unsigned char>(s[i]) <= 0x2F) {
          ++i;
        }
        if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x30 &&
            static_cast<unsigned char>(s[i]) <= 0x7E) {
          ++i;
        }
      }
      continue;
    }
    if (b == '\r') {
      if (i + 1 >= s.size() || s[i + 1] != '\n') out.push_back('\n');
      ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      ++i;
      continue;
    }
    unsigned code = 0;
    std::size_t len = 0;
    if (c1At(s, i, code, len)) {
      i = skipIntroduced(s, i + len, code);
      continue;
    }
    if ((b & 0xC0) == 0x80) {
      ++i;  // a continuation byte without its lead
      continue;
    }
    const std::size_t n = utf8Length(b);
    bool valid = i + n <= s.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (!valid) {
      ++i;  // a broken sequence carries nothing worth showing
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
}

}  // namespace quarn::tui::renderutil
