/*
 * Converts between UTF-8 bytes and code points, and scans, repairs and cuts text on that basis.
 * DecodeRune is the core: the other readers call it on the rest of the text and step forward by
 * the size it returns. They recognise a bad byte by the pair kRuneError and size 1, since a
 * genuine U+FFFD in the text has size 3. Writing goes through AppendRune, which replaces values
 * that are not scalar values. Only the printable test needs utf8proc, for its category table.
 */
#include "internal/util/utf8.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace quarn {

// The lead byte fixes the length, its own payload bits and the range allowed for the second byte;
// each later byte then adds six bits. For E6 97 A5 the value goes 0x6, 0x197, 0x65E5.
DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};

  // Second-byte bounds per lead byte exclude overlong forms, surrogates and values
  // past U+10FFFF (the well-formed table of the Unicode standard).
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t rune;
  // C0 and C1 are left out because they could only encode values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would decode to 0xD800, the first surrogate, so the second byte must stop at 9F.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Must come before s[1] is read. The size is 1 even if several bytes were present, so a cut-off
  // E6 97 counts as two bad bytes.
  if (n < size) return {kRuneError, 1};
  if (s[1] < lo || s[1] > hi) return {kRuneError, 1};
  rune = (rune << 6) | (s[1] & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if ((s[i] & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (s[i] & 0x3F);
  }
  return {rune, size};
}

std::size_t NextNonASCII(std::string_view text, std::size_t from) {
  std::size_t i = from;
  // Eight bytes at a time: most text is ASCII.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // The mask tells only that some byte in the word has its high bit set. Leaving i at the word's
    // start lets the byte loop below find which one, whatever the machine's byte order.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool IsValidUTF8(std::string_view text) {
  for (std::size_t i = NextNonASCII(text, 0); i < text.size(); i = NextNonASCII(text, i)) {
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.rune == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

bool IsValidRune(char32_t rune) { return rune <= kMaxRune && !(rune >= 0xD800 && rune <= 0xDFFF); }

void AppendRune(std::string& out, char32_t rune) {
  // Replacing first lets the length be chosen for U+FFFD, so 0xD800 comes out as the three bytes
  // EF BF BD.
  if (!IsValidRune(rune)) rune = kRuneError;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

std::u32string ToRunes(std::string_view text) {
  std::u32string runes;
  // An upper bound, as each rune takes at least one byte.
  runes.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedRune r = DecodeRune(text.substr(i));
    runes.push_back(r.rune);
    i += r.size == 0 ? 1 : r.size;
  }
  return runes;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  // Only a starting size: each bad byte grows to three.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += DecodeRune(text.substr(i)).size;
  return count;
}

// For "日本" and a limit of 4, lead backs up from 4 to 3, where a three-byte character starts and
// would end at 6, so 3 bytes are kept.
std::string_view TruncateUTF8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Back up over at most three continuation bytes to the lead byte of the character
  // that straddles the cut; keep it out only when it is a real, complete character.
  std::size_t lead = max_bytes;
  while (lead > 0 && max_bytes - lead < 3 &&
         (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  DecodedRune r = DecodeRune(text.substr(lead));
  bool valid = !(r.rune == kRuneError && r.size == 1);
  // With "ab" followed by four 80 bytes and a limit of 4, lead stops at "b", which ends at 2,
  // before the cut, so all 4 bytes are kept.
  if (valid && lead < max_bytes && lead + r.size > max_bytes) return text.substr(0, lead);
  return text.substr(0, max_bytes);
}

bool IsPrintRune(char32_t rune) {
  // The ASCII space passes here; the switch below does not list space separators, so U+00A0 fails.
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (!IsValidRune(rune)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace quarn
