// The App's side of the usage statistics: the dashboard server started from the UI and the
// text overlay with totals, top providers and models, and the latest requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/stats/dashboard_server.hpp"
#include "internal/stats/stats_queries.hpp"
#include "internal/tui/i18n/i18n.hpp"

namespace quarn::tui::app {

/// Where the UI's dashboard listens unless the options name another address.
inline constexpr const char* kStatsServerAddr = "127.0.0.1:7878";

struct statsServerStartedMsg {
  std::shared_ptr<stats::DashboardServer> server;
  std::shared_ptr<stats::StatsDB> db;
  std::string url;
};
struct statsServerStartFailedMsg {
  Error err;
};
struct statsServerStoppedMsg {
  std::optional<Error> err;
  bool requested = false;
};
struct statsOverlayLoadedMsg {
  std::vector<std::string> lines;
  std::optional<Error> err;
};

struct statsState {
  std::shared_ptr<stats::DashboardServer> server;
  std::shared_ptr<stats::StatsDB> db;
  std::string url;
  bool overlayOpen = false;
  std::vector<std::string> overlayLines;
  int overlayScroll = 0;
};

/// The overlay's lines over the whole database. Errors: "query summary: %w", "query
/// providers: %w", "query models: %w", "query recent requests: %w".
Result<std::vector<std::string>> buildStatsOverlayLines(const i18n::Translator& tr,
                                                        const stats::StatsDB& db);
/// "2024-05-01 13:05" in local time, "-" for the zero time.
std::string formatStatsOverlayTime(const Time& t);
/// "-" for 0 or less, "850ms" below a second, "1.5s" from a second on.
std::string formatStatsOverlayDuration(std::int64_t ms);
/// The text, or "-" when blank.
std::string emptyStatsLabel(std::string_view text);

}  // namespace quarn::tui::app
