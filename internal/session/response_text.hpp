// Column mapping shared by the response store's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/session/ids.hpp"
#include "internal/session/text.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// NULL for text that is empty after trimming; otherwise the text as given.
inline std::optional<std::string> NullIfBlank(std::string_view s) {
  if (IsBlank(s)) return std::nullopt;
  return std::string(s);
}

/// NULL for empty bytes.
inline std::optional<std::string> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

/// No time for NULL or empty text, else the parsed time.
inline std::optional<Time> optionalSessionTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return parseSessionTimestamp(*text);
}

}  // namespace quarn::session
