// The aggregate reads of the usage statistics over "request_stats": totals, a time series,
// per provider and protocol, per model, a page of recent rows and per-provider usage. Rows
// are written by the session log's usage recorder (StatsDAO::Insert).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/dao/stats_dao.hpp"
#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// Empty fields do not filter. From is inclusive, To exclusive; both are timestamp text in
/// the stored form and compared as text.
struct StatsFilter {
  std::string From;
  std::string To;
  std::string Provider;
  std::string Protocol;
  std::string Model;
};

struct StatsSummaryRecord {
  std::int64_t TotalRequests = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
};

/// Each query fills only the grouping fields it selects.
struct StatsAggregateRecord {
  std::string Label;
  std::string Vendor;
  std::string Protocol;
  std::string Model;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t Requests = 0;
};

struct ProviderUsageRecord {
  std::string Provider;
  std::int64_t Requests = 0;
  /// The latest timestamp text.
  std::string LastUsedAt;
};

/// Runs every query on the handle it was made over, one statement each. Safe from any thread.
class StatsQueryDAO {
 public:
  explicit StatsQueryDAO(db::Database db) : db_(std::move(db)) {}

  [[nodiscard]] Result<StatsSummaryRecord> Summary(const Context& ctx,
                                                   const StatsFilter& filter) const;
  /// Buckets by "1h" (date, blank, hour, ":00"), "month" (year-month), "week" (year, "-W" and
  /// the two-digit week of the year, weeks starting on Monday) or otherwise by day, in label
  /// order. Buckets follow the writer's clock: the text of the stored timestamp is cut.
  [[nodiscard]] Result<std::vector<StatsAggregateRecord>> TimeSeries(
      const Context& ctx, const StatsFilter& filter, std::string_view granularity) const;
  /// One row per provider and protocol, largest total first.
  [[nodiscard]] Result<std::vector<StatsAggregateRecord>> ByProvider(
      const Context& ctx, const StatsFilter& filter) const;
  /// One row per model, provider and protocol, largest total first.
  [[nodiscard]] Result<std::vector<StatsAggregateRecord>> ByModel(const Context& ctx,
                                                                  const StatsFilter& filter) const;
  /// Newest first: page `page` (from 1) of `page_size` rows, and the number of matching rows.
  [[nodiscard]] Result<std::pair<std::vector<StatsRecord>, std::int64_t>> Recent(
      const Context& ctx, const StatsFilter& filter, std::int64_t page,
      std::int64_t page_size) const;
  /// Most recently used provider first; equal last use, more requests first.
  [[nodiscard]] Result<std::vector<ProviderUsageRecord>> ProviderUsage(
      const Context& ctx, const StatsFilter& filter) const;

 private:
  db::Database db_;
};

}  // namespace quarn::dao
