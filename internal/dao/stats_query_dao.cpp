/*
 * Answers each statistics query in the same way: applyStatsFilter turns the filter into a WHERE
 * clause and its values, Run prepares the statement and binds them, and the method steps through
 * the rows into records. Columns are read by position, so a change to a SELECT list, or to the
 * shared sums within it, must be matched in the indices below it. An error in preparing, binding
 * or stepping ends the query, and rows already read are dropped.
 */
#include "internal/dao/stats_query_dao.hpp"

namespace quarn::dao {
namespace {

// SUM over no rows is NULL, which COALESCE turns into 0. These take three neighbouring result
// columns in each query that uses them. ORDER BY total_tokens further down means the alias given
// here, so groups are sorted by their sum and not by the value of a single row.
constexpr std::string_view kSums =
    "CAST(COALESCE(SUM(input_tokens), 0) AS INTEGER) AS input_tokens, "
    "CAST(COALESCE(SUM(output_tokens), 0) AS INTEGER) AS output_tokens, "
    "CAST(COALESCE(SUM(total_tokens), 0) AS INTEGER) AS total_tokens";

// The WHERE clause of the filter (empty when nothing filters) and its values in order.
struct Where {
  // Holds only fixed conditions with placeholders; the filter's own text goes into values and is
  // bound, never pasted into the statement.
  std::string sql;
  std::vector<db::Value> values;
};

Where applyStatsFilter(const StatsFilter& f) {
  Where w;
  // Adds a condition and its value together, so placeholders and values keep the same order. With
  // only From and Model set, the clause becomes " WHERE timestamp >= ? AND model = ?" with two
  // values.
  auto add = [&](const std::string& value, std::string_view condition) {
    if (value.empty()) return;
    w.sql += w.sql.empty() ? " WHERE " : " AND ";
    w.sql += condition;
    w.values.emplace_back(value);
  };
  // Text comparison lets a bare date work as a bound: "2025-03-14" sorts before
  // "2025-03-14T09:30:05+01:00", so From takes in that whole day, and the same date as To leaves
  // it out.
  add(f.From, "timestamp >= ?");
  add(f.To, "timestamp < ?");
  add(f.Provider, "provider = ?");
  add(f.Protocol, "protocol = ?");
  add(f.Model, "model = ?");
  return w;
}

// Returns the statement before its first row; the caller's first Step starts reading.
Result<db::Statement> Run(const Context& ctx, db::Database db, const std::string& sql,
                          std::vector<db::Value> values) {
  db::Statement st = QUARN_TRY(db.Prepare(ctx, sql));
  QUARN_TRY(st.BindAll(values));
  return st;
}

// Gives the SQL expression that cuts a bucket label out of the stored text.
// "2025-03-14T09:30:05+01:00" becomes "2025-03-14 09:00" for "1h", "2025-03" for "month" and
// "2025-03-14" for day, which also serves an unknown granularity. Labels start with the year and
// have fixed widths, so sorting them as text sorts them by time.
std::string_view LabelExpression(std::string_view granularity) {
  if (granularity == "1h") {
    return "substr(timestamp, 1, 10) || ' ' || substr(timestamp, 12, 2) || ':00'";
  }
  if (granularity == "month") return "substr(timestamp, 1, 7)";
  // The date part only: SQLite would move a zoned timestamp to UTC first.
  if (granularity == "week") return "strftime('%Y-W%W', substr(timestamp, 1, 10))";
  return "substr(timestamp, 1, 10)";
}

}  // namespace

Result<StatsSummaryRecord> StatsQueryDAO::Summary(const Context& ctx,
                                                  const StatsFilter& filter) const {
  Where w = applyStatsFilter(filter);
  db::Statement st = QUARN_TRY(Run(
      ctx, db_,
      "SELECT COUNT(*) AS total_requests, " + std::string(kSums) + " FROM request_stats" + w.sql,
      std::move(w.values)));
  // An aggregate without GROUP BY yields one row even when nothing matches, so an empty table
  // gives zeros from the row itself.
  if (!QUARN_TRY(st.Step())) return StatsSummaryRecord{};
  // The request count is column 0 here, while the grouped queries select it last.
  return StatsSummaryRecord{st.Int(0), st.Int(1), st.Int(2), st.Int(3)};
}

Result<std::vector<StatsAggregateRecord>> StatsQueryDAO::TimeSeries(
    const Context& ctx, const StatsFilter& filter, std::string_view granularity) const {
  Where w = applyStatsFilter(filter);
  // Only buckets with at least one row come back; a quiet hour or day is absent, not zero.
  db::Statement st =
      QUARN_TRY(Run(ctx, db_,
                    "SELECT " + std::string(LabelExpression(granularity)) + " AS label, " +
                        std::string(kSums) + ", COUNT(*) AS requests FROM request_stats" + w.sql +
                        " GROUP BY label ORDER BY label ASC",
                    std::move(w.values)));
  std::vector<StatsAggregateRecord> out;
  while (QUARN_TRY(st.Step())) {
    StatsAggregateRecord r;
    r.Label = st.Text(0);
    r.InputTokens = st.Int(1);
    r.OutputTokens = st.Int(2);
    r.TotalTokens = st.Int(3);
    r.Requests = st.Int(4);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<StatsAggregateRecord>> StatsQueryDAO::ByProvider(
    const Context& ctx, const StatsFilter& filter) const {
  Where w = applyStatsFilter(filter);
  // The provider column is read into Vendor. Pairs with equal totals come in no fixed order.
  db::Statement st = QUARN_TRY(Run(ctx, db_,
                                   "SELECT provider AS vendor, protocol, " + std::string(kSums) +
                                       ", COUNT(*) AS requests FROM request_stats" + w.sql +
                                       " GROUP BY provider, protocol ORDER BY total_tokens DESC",
                                   std::move(w.values)));
  std::vector<StatsAggregateRecord> out;
  while (QUARN_TRY(st.Step())) {
    StatsAggregateRecord r;
    r.Vendor = st.Text(0);
    r.Protocol = st.Text(1);
    r.InputTokens = st.Int(2);
    r.OutputTokens = st.Int(3);
    r.TotalTokens = st.Int(4);
    r.Requests = st.Int(5);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<StatsAggregateRecord>> StatsQueryDAO::ByModel(const Context& ctx,
                                                                 const StatsFilter& filter) const {
  Where w = applyStatsFilter(filter);
  // A model used through two providers or protocols gives one row for each combination, so a
  // model's full total is the sum of its rows.
  db::Statement st =
      QUARN_TRY(Run(ctx, db_,
                    "SELECT model, provider AS vendor, protocol, " + std::string(kSums) +
                        ", COUNT(*) AS requests FROM request_stats" + w.sql +
                        " GROUP BY model, provider, protocol ORDER BY total_tokens DESC",
                    std::move(w.values)));
  std::vector<StatsAggregateRecord> out;
  while (QUARN_TRY(st.Step())) {
    StatsAggregateRecord r;
    r.Model = st.Text(0);
    r.Vendor = st.Text(1);
    r.Protocol = st.Text(2);
    r.InputTokens = st.Int(3);
    r.OutputTokens = st.Int(4);
    r.TotalTokens = st.Int(5);
    r.Requests = st.Int(6);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::pair<std::vector<StatsRecord>, std::int64_t>> StatsQueryDAO::Recent(
    const Context& ctx, const StatsFilter& filter, std::int64_t page,
    std::int64_t page_size) const {
  Where w = applyStatsFilter(filter);
  std::int64_t total = 0;
  {
    // The values are copied here, not moved, because the page query needs them again. The block
    // ends the counting statement before that query starts.
    db::Statement count =
        QUARN_TRY(Run(ctx, db_, "SELECT COUNT(*) FROM request_stats" + w.sql, w.values));
    if (QUARN_TRY(count.Step())) total = count.Int(0);
  }
  std::vector<db::Value> values = std::move(w.values);
  // The filter's values must come first, then limit and offset, as their placeholders do. Page 3
  // of 20 rows skips 40. Page 0 gives -20, which SQLite treats as no offset.
  values.emplace_back(page_size);
  values.emplace_back(page_size * (page - 1));
  // Newest means highest id, so the order follows insertion and not the timestamp text.
  db::Statement st = QUARN_TRY(Run(ctx, db_,
                                   "SELECT id, timestamp, session_id, provider, protocol, model, "
                                   "input_tokens, output_tokens, total_tokens, duration_ms FROM "
                                   "request_stats" +
                                       w.sql + " ORDER BY id DESC LIMIT ? OFFSET ?",
                                   std::move(values)));
  std::vector<StatsRecord> rows;
  while (QUARN_TRY(st.Step())) {
    StatsRecord r;
    r.ID = st.Int(0);
    r.Timestamp = st.Text(1);
    // A NULL session stays absent instead of becoming empty text.
    r.SessionID = st.OptText(2);
    r.Provider = st.Text(3);
    r.Protocol = st.Text(4);
    r.Model = st.Text(5);
    r.InputTokens = st.Int(6);
    r.OutputTokens = st.Int(7);
    r.TotalTokens = st.Int(8);
    r.DurationMs = st.Int(9);
    rows.push_back(std::move(r));
  }
  return std::pair{std::move(rows), total};
}

Result<std::vector<ProviderUsageRecord>> StatsQueryDAO::ProviderUsage(
    const Context& ctx, const StatsFilter& filter) const {
  Where w = applyStatsFilter(filter);
  // The latest use is the greatest timestamp as text, so stamps with different zone offsets are
  // ranked by their written clock time.
  db::Statement st = QUARN_TRY(Run(ctx, db_,
                                   "SELECT provider, COUNT(*) AS requests, MAX(timestamp) AS "
                                   "last_used_at FROM request_stats" +
                                       w.sql +
                                       " GROUP BY provider ORDER BY MAX(timestamp) DESC, "
                                       "requests DESC",
                                   std::move(w.values)));
  std::vector<ProviderUsageRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back({st.Text(0), st.Int(1), st.Text(2)});
  return out;
}

}  // namespace quarn::dao
