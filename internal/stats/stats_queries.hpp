// The read side of the usage statistics (`request_stats` of a sessions database): one filter
// record, six queries and the result records, which are also the dashboard's JSON bodies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/stats_query_dao.hpp"
#include "internal/db/database.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"
#include "internal/util/url.hpp"

namespace quarn::stats {

/// The filter of every query. `From` is inclusive, `To` exclusive; zero times mean no bound;
/// empty texts match all. `GroupBy` ("1h", "day", "week", "month") is read by TimeSeries.
struct StatsQuery {
  Time From;
  Time To;
  std::string Vendor;
  std::string Protocol;
  std::string Model;
  std::string GroupBy;
};

using StatsSummary = dao::StatsSummaryRecord;
using StatsAggregate = dao::StatsAggregateRecord;

struct StatsProviderUsage {
  std::string Provider;
  std::int64_t Requests = 0;
  Time LastUsedAt;
};

struct StatsEntry {
  std::int64_t ID = 0;
  Time Timestamp;
  std::string SessionID;
  std::string Vendor;
  std::string Protocol;
  std::string Model;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t DurationMs = 0;
};

struct StatsRecentPage {
  std::vector<StatsEntry> Items;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

ordered_json ToJSON(const StatsSummary& v);
ordered_json ToJSON(const StatsAggregate& v);
ordered_json ToJSON(const std::vector<StatsAggregate>& v);
ordered_json ToJSON(const StatsProviderUsage& v);
ordered_json ToJSON(const StatsEntry& v);
ordered_json ToJSON(const StatsRecentPage& v);

/// The statistics handle over one sessions database. Holds the cached connection, which the
/// process closes at exit; safe from several threads at once. Every query runs without a
/// deadline; store errors come back unchanged and without a partial result.
class StatsDB {
 public:
  explicit StatsDB(db::Database database) : dao_(std::move(database)) {}

  Result<StatsSummary> Summary(const StatsQuery& q) const;
  Result<std::vector<StatsAggregate>> TimeSeries(const StatsQuery& q) const;
  Result<std::vector<StatsAggregate>> ByProvider(const StatsQuery& q) const;
  Result<std::vector<StatsAggregate>> ByModel(const StatsQuery& q) const;
  Result<std::vector<StatsProviderUsage>> ProviderUsage(const StatsQuery& q) const;
  /// A page of 0 or less is 1, a size of 0 or less 20; no upper limit.
  Result<StatsRecentPage> RecentFiltered(const StatsQuery& q, std::int64_t page,
                                         std::int64_t page_size) const;
  Result<StatsRecentPage> Recent(std::int64_t page, std::int64_t page_size) const {
    return RecentFiltered({}, page, page_size);
  }
  /// Releases nothing: the connection stays cached until the process closes all databases.
  void Close() {}

 private:
  dao::StatsQueryDAO dao_;
};

/// Opens the database at `path`. Errors: "database not found: %s" when the file does not
/// exist, "open database: %w".
Result<StatsDB> OpenStatsDB(std::string_view path);
/// `sessions.db` of the platform session directory (not the settings' one).
Result<StatsDB> OpenDefaultStatsDB();

/// URL query values (first value of each key counts) as a filter: `from`/`to` dates
/// (YYYY-MM-DD; `to` includes its day), `vendor`, `protocol`, `model`, `groupBy` (default
/// "day"). Never fails: unreadable dates are dropped.
using QueryValues = quarn::URLQuery;
StatsQuery ParseQueryParams(const QueryValues& values);

/// The store filter of a query: bounds as RFC 3339 text, empty for zero times.
dao::StatsFilter statsFilter(const StatsQuery& q);

/// RFC 3339 with a fraction, else without; the zero time when neither reads.
Time parseStatsTime(std::string_view text);

}  // namespace quarn::stats
