// The usage statistics database of the management methods: `sessions.db` of the settings'
// session directory, through the process's cached connection.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "internal/acp/rpc/message.hpp"
#include "internal/config/settings.hpp"
#include "internal/stats/stats_queries.hpp"
#include "internal/util/error.hpp"

namespace quarn::acp::manage {

struct ManageStatsDB {
  /// False when the file does not exist (no statistics yet); `db` is then empty.
  bool found = false;
  std::optional<stats::StatsDB> db;
};

/// Errors: "ACP settings are unavailable" without settings, a failure to inspect the file,
/// or the opener's. A missing file is not an error.
Result<ManageStatsDB> openManageStatsDB(const config::Settings* settings);

/// The statistics query of a request's from, to and group (checked in that order after the
/// group): dates or RFC 3339 times; a date as "to" includes its whole day.
std::expected<stats::StatsQuery, rpc::RPCError> manageStatsQuery(std::string_view from,
                                                                 std::string_view to,
                                                                 std::string_view group);

}  // namespace quarn::acp::manage
