// Small text helpers of the run stores.
#pragma once

#include <string_view>

namespace quarn::session {

/// `s` without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  const std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace quarn::session
