// `stats`: usage statistics in the browser (the dashboard server) or as a text report.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/stats/dashboard_server.hpp"
#include "internal/stats/stats_queries.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

// The statistics queries live in internal/stats; the command layer names them unqualified.
using stats::DashboardReply;
using stats::DashboardServer;
using stats::HandleDashboardRequest;
using stats::OpenStatsDB;
using stats::ParseQueryParams;
using stats::ParseURLQuery;
using stats::QueryValues;
using stats::StatsAggregate;
using stats::StatsDB;
using stats::StatsEntry;
using stats::StatsProviderUsage;
using stats::StatsQuery;
using stats::StatsRecentPage;
using stats::StatsSummary;
using stats::ToJSON;

struct statsFlags {
  std::string addr = "127.0.0.1:7878";
  std::string dbPath;
  bool cli = false;
  bool noBrowserOpen = false;
};

/// The database of `--db`, else `sessions.db` of the settings' session directory.
/// Errors: "load settings: %w", "open stats database: %w".
Result<StatsDB> openStatsDB(const statsFlags& flags);

/// The text report of the whole database to `out`. Errors: the open's, "query summary: %w",
/// "query providers: %w", "query models: %w", "query recent requests: %w", a write failure.
Status runStatsCLI(std::ostream& out, const statsFlags& flags);

/// Serves the dashboard on `--addr` until the process is stopped (or `stop` is given and
/// fires). Opens the page in the browser unless `--no-browser-open`; a failed opener is two
/// lines on `err`. `on_listening` (may be empty) gets the page address once bound.
/// Errors: the open's, "listen stats server: %w", the server's.
Status runStatsServer(const statsFlags& flags, std::ostream& err,
                      const std::function<void(const std::string&)>& on_listening = {},
                      const Context& stop = Context::Background());

/// Starts the first of xdg-open, gio open and sensible-browser found on the search path,
/// without waiting. Errors: "no browser opener found", the start failure.
Status openURLInDefaultBrowser(std::string_view url);

/// The report layout of the four results.
std::string printStatsCLI(const StatsSummary& summary, const std::vector<StatsAggregate>& providers,
                          const std::vector<StatsAggregate>& models, const StatsRecentPage& recent);

/// "2024-05-01 13:05:09" in local time, "-" for the zero time.
std::string formatStatsTime(const Time& t);
/// "-" for 0 or less, "850ms" below a second, "1.5s" from a second on.
std::string formatStatsDuration(std::int64_t ms);

}  // namespace quarn::cli
