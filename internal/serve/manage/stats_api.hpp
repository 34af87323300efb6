// "/api/stats/": the usage statistics of the sessions database for the web UI's statistics
// page (summary, time series, per provider, per model, recent requests), over the same
// queries as the `stats` dashboard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::manage {

/// The handler of the subtree, over `sessions.db` of `session_dir` (fixed here). Without the
/// directory or the file every endpoint gives its empty answer.
httpserver::Handler handleStats(std::string session_dir);
/// The empty answer of an endpoint; 404 "unknown stats endpoint" for an unknown name.
void writeEmptyStatsResponse(httpserver::ResponseWriter& w, std::string_view endpoint);
/// `text` as a decimal integer (an optional sign and digits) when it reads and is above 0;
/// otherwise `fallback`. No upper bound.
std::int64_t parsePositiveInt(std::string_view text, std::int64_t fallback);

}  // namespace quarn::serve::manage
