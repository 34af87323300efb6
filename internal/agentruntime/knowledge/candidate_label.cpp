/*
 * Turns a raw label into a single-line form in one pass over its code points, and gives an empty
 * string when the result is too short or too long.
 */
#include "internal/agentruntime/knowledge/candidate_label.hpp"

#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::agentruntime::knowledge {

std::string normalizeKnowledgeCandidateLabel(std::string_view label) {
  const std::string_view trimmed = TrimSpace(label);
  std::string collapsed;
  collapsed.reserve(trimmed.size());
  bool in_space = false;
  for (std::size_t i = 0; i < trimmed.size();) {
    const DecodedRune d = DecodeRune(trimmed.substr(i));
    // A step of at least 1 keeps the loop moving.
    const std::size_t size = d.size == 0 ? 1 : d.size;
    // Tested before control characters, so one that IsSpaceRune accepts becomes a space instead of
    // vanishing.
    if (IsSpaceRune(d.rune)) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
    } else {
      in_space = false;
      const bool control = d.size == 1 && (static_cast<unsigned char>(trimmed[i]) < 0x20 ||
                                           static_cast<unsigned char>(trimmed[i]) == 0x7f);
      if (!control) collapsed.append(trimmed.substr(i, size));
    }
    i += size;
  }
  std::string out(TrimSpace(collapsed));
  // Counts code points, not bytes.
  const std::size_t runes = RuneCount(out);
  if (runes < 2 || runes > 80) return {};
  return out;
}

}  // namespace quarn::agentruntime::knowledge
