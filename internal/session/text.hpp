// Small text helpers of the run stores.
#pragma once

#include <string_view>

#include "internal/util/strings.hpp"

namespace quarn::session {

/// `s` without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) { return TrimASCIISpace(s); }

inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace quarn::session
