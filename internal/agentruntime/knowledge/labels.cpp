/*
 * Brings a label into the form in which labels are compared, in one pass that handles ASCII bytes
 * directly and decodes the rest. White space is remembered, not written; a single space goes out
 * before the next visible character, which trims the end and collapses runs.
 */
#include "internal/agentruntime/knowledge/labels.hpp"

#include <utf8proc.h>

#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::agentruntime::knowledge {

std::string normalizeKnowledgeLabel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // ASCII fast path: most labels are paths and identifiers.
      if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
        // Stays false while nothing has been written, which drops leading white space.
        pending_space = !out.empty();
      } else {
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32)
                                                 : static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(text.substr(i));
    // Size 1 marks an undecodable byte; a genuine U+FFFD takes three bytes and continues below.
    if (d.rune == kRuneError && d.size == 1) {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (IsSpaceRune(d.rune)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      AppendRune(out,
                 static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    i += d.size;
  }
  return out;
}

}  // namespace quarn::agentruntime::knowledge
