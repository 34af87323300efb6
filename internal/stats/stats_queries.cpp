/*
 * Turns URL parameters into a filter, runs the filter against the sessions database and shapes the
 * rows for the dashboard. ParseQueryParams builds a StatsQuery, statsFilter translates it for the
 * store, and the StatsDB methods pass it to the query object and adjust or convert what comes
 * back. The ToJSON overloads then fix the key names that the page reads. Times are text in the
 * store and in JSON, and Time values in between.
 */
#include "internal/stats/stats_queries.hpp"

#include <filesystem>
#include <system_error>

#include "internal/dao/sessions_db.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::stats {
namespace {

std::optional<Time> ParseDate(std::string_view text) {
  // Exactly YYYY-MM-DD, read as midnight UTC.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The checks above settle only the shape; whether the digits form a real date is left to the RFC
  // 3339 parser.
  auto parsed = ParseRFC3339(std::string(text) + "T00:00:00Z");
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Returns a pointer into `values`, valid only as long as that map is unchanged, or null when the
// key has no value. A key given with an empty text is not null, so callers that care test for
// both.
const std::string* First(const QueryValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

ordered_json ToJSON(const StatsSummary& v) {
  return {{"totalRequests", v.TotalRequests},
          {"inputTokens", v.InputTokens},
          {"outputTokens", v.OutputTokens},
          {"totalTokens", v.TotalTokens}};
}

ordered_json ToJSON(const StatsAggregate& v) {
  return {{"label", v.Label},
          {"vendor", v.Vendor},
          {"protocol", v.Protocol},
          {"model", v.Model},
          {"inputTokens", v.InputTokens},
          {"outputTokens", v.OutputTokens},
          {"totalTokens", v.TotalTokens},
          {"requests", v.Requests}};
}

ordered_json ToJSON(const std::vector<StatsAggregate>& v) {
  // Starts as an array because a default ordered_json is null; an empty result must come out as
  // [].
  ordered_json out = ordered_json::array();
  for (const auto& a : v) out.push_back(ToJSON(a));
  return out;
}

ordered_json ToJSON(const StatsProviderUsage& v) {
  return {{"provider", v.Provider},
          {"requests", v.Requests},
          {"lastUsedAt", FormatRFC3339Nano(v.LastUsedAt)}};
}

ordered_json ToJSON(const StatsEntry& v) {
  return {{"id", v.ID},
          {"timestamp", FormatRFC3339Nano(v.Timestamp)},
          {"sessionId", v.SessionID},
          {"vendor", v.Vendor},
          {"protocol", v.Protocol},
          {"model", v.Model},
          {"inputTokens", v.InputTokens},
          {"outputTokens", v.OutputTokens},
          {"totalTokens", v.TotalTokens},
          {"durationMs", v.DurationMs}};
}

ordered_json ToJSON(const StatsRecentPage& v) {
  ordered_json items = ordered_json::array();
  for (const auto& e : v.Items) items.push_back(ToJSON(e));
  return {{"items", std::move(items)},
          {"total", v.Total},
          {"page", v.Page},
          {"pageSize", v.PageSize}};
}

Time parseStatsTime(std::string_view text) {
  auto t = ParseRFC3339(text);
  // A stored timestamp that cannot be read does not fail the query; the row keeps the zero time.
  return t ? *t : Time();
}

// What a StatsQuery calls Vendor is Provider in the store. GroupBy is not part of the store
// filter; TimeSeries passes it separately.
dao::StatsFilter statsFilter(const StatsQuery& q) {
  dao::StatsFilter f;
  // A zero time must leave the bound empty; formatted, it would become a real date to compare
  // with.
  if (!q.From.IsZero()) f.From = FormatRFC3339Nano(q.From);
  if (!q.To.IsZero()) f.To = FormatRFC3339Nano(q.To);
  f.Provider = q.Vendor;
  f.Protocol = q.Protocol;
  f.Model = q.Model;
  return f;
}

StatsQuery ParseQueryParams(const QueryValues& values) {
  StatsQuery q;
  // Set first, so a missing or empty `groupBy` keeps it. Other texts are passed on unchecked.
  q.GroupBy = "day";
  if (const std::string* from = First(values, "from"); from && !from->empty()) {
    if (auto t = ParseDate(*from)) q.From = *t;
  }
  if (const std::string* to = First(values, "to"); to && !to->empty()) {
    // `To` is exclusive, so the bound moves to the next midnight: "2024-05-01" becomes
    // 2024-05-02T00:00:00Z and the whole first of May counts.
    if (auto t = ParseDate(*to)) q.To = *t + std::chrono::hours(24);
  }
  if (const std::string* v = First(values, "vendor")) q.Vendor = *v;
  if (const std::string* v = First(values, "protocol")) q.Protocol = *v;
  if (const std::string* v = First(values, "model")) q.Model = *v;
  if (const std::string* v = First(values, "groupBy"); v && !v->empty()) q.GroupBy = *v;
  return q;
}

Result<StatsDB> OpenStatsDB(std::string_view path) {
  std::error_code ec;
  bool exists = std::filesystem::exists(std::string(path), ec);
  // Only a file known to be absent is reported here. If the check itself fails, for example for
  // lack of permission, opening is still tried and its error is the one returned.
  if (!exists && !ec) return Fail(Sprintf("database not found: %s", path));
  auto database = dao::OpenBunDatabase(path);
  if (!database) return Fail(Wrap(database.error(), "open database"));
  return StatsDB(std::move(*database));
}

Result<StatsDB> OpenDefaultStatsDB() {
  return OpenStatsDB(JoinPath(platform::SessionDir(), "sessions.db"));
}

Result<StatsSummary> StatsDB::Summary(const StatsQuery& q) const {
  return dao_.Summary(Context::Background(), statsFilter(q));
}

namespace {

// The rows as the query gave them, each adjusted in place.
template <class Adjust>
Result<std::vector<StatsAggregate>> adjusted(Result<std::vector<StatsAggregate>> rows,
                                             Adjust adjust) {
  // An error goes back as it came, and `adjust` is never called.
  if (!rows) return Fail(rows.error());
  for (StatsAggregate& a : *rows) adjust(a);
  return std::move(*rows);
}

}  // namespace

// Leaves each row its label and numbers and blanks the other texts, so a time bucket names no
// vendor, protocol or model.
Result<std::vector<StatsAggregate>> StatsDB::TimeSeries(const StatsQuery& q) const {
  return adjusted(dao_.TimeSeries(Context::Background(), statsFilter(q), q.GroupBy),
                  [](StatsAggregate& a) {
                    a.Vendor.clear();
                    a.Protocol.clear();
                    a.Model.clear();
                  });
}

Result<std::vector<StatsAggregate>> StatsDB::ByProvider(const StatsQuery& q) const {
  return adjusted(dao_.ByProvider(Context::Background(), statsFilter(q)), [](StatsAggregate& a) {
    // Label and Vendor fill in for each other: a row with only the label "x" gets the vendor "x",
    // and the reverse. If both are empty they stay so.
    if (a.Vendor.empty()) a.Vendor = a.Label;
    if (a.Label.empty()) a.Label = a.Vendor;
    a.Model.clear();
  });
}

// Model and Label fill in for each other as the vendor does in ByProvider, but vendor and protocol
// are kept.
Result<std::vector<StatsAggregate>> StatsDB::ByModel(const StatsQuery& q) const {
  return adjusted(dao_.ByModel(Context::Background(), statsFilter(q)), [](StatsAggregate& a) {
    if (a.Model.empty()) a.Model = a.Label;
    if (a.Label.empty()) a.Label = a.Model;
  });
}

Result<std::vector<StatsProviderUsage>> StatsDB::ProviderUsage(const StatsQuery& q) const {
  auto r = dao_.ProviderUsage(Context::Background(), statsFilter(q));
  if (!r) return Fail(r.error());
  std::vector<StatsProviderUsage> out;
  for (const auto& rec : *r) {
    out.push_back({rec.Provider, rec.Requests, parseStatsTime(rec.LastUsedAt)});
  }
  return out;
}

Result<StatsRecentPage> StatsDB::RecentFiltered(const StatsQuery& q, std::int64_t page,
                                                std::int64_t page_size) const {
  // Corrected before the query and stored in the result below, so the caller sees the page and
  // size that were really used.
  if (page <= 0) page = 1;
  if (page_size <= 0) page_size = 20;
  auto r = dao_.Recent(Context::Background(), statsFilter(q), page, page_size);
  if (!r) return Fail(r.error());
  StatsRecentPage out;
  // The query returns a pair: the rows of this page, and the total as a separate number.
  out.Total = r->second;
  out.Page = page;
  out.PageSize = page_size;
  for (const auto& rec : r->first) {
    // Filled by position, so the order has to follow the fields of StatsEntry; two swapped counts
    // would still compile. A row without a session gets an empty SessionID.
    out.Items.push_back(StatsEntry{rec.ID, parseStatsTime(rec.Timestamp),
                                   rec.SessionID.value_or(""), rec.Provider, rec.Protocol,
                                   rec.Model, rec.InputTokens, rec.OutputTokens,
                                   rec.TotalTokens, rec.DurationMs});
  }
  return out;
}

}  // namespace quarn::stats
