// Small text helpers of the agent.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "internal/util/strings.hpp"

namespace quarn::agent {

// Byte-wise string helpers: trimming and lowering return a new string, so the result does not
// depend on how long the viewed text lives.
inline std::string Trim(std::string_view text) { return std::string(TrimASCIISpace(text)); }

inline std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace quarn::agent
