// Helpers shared by the cron tests.
#pragma once

#include <string_view>

#include "internal/session/session_test_env.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cron {

// Sets up the private config folder before any test runs.
inline const auto& kEnv = session::testenv::Env();

inline Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

}  // namespace quarn::cron
