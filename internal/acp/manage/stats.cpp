// Usage summaries and time series of the recorded model requests.
#include <filesystem>
#include <system_error>

#include "internal/acp/manage/manage.hpp"
#include "internal/acp/manage/stats_db.hpp"
#include "internal/session/listings.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

// Gives both handlers one of three outcomes: an error, no file (found is false and the query is
// skipped), or an open database. The opener is called only for a file that exists.
Result<ManageStatsDB> openManageStatsDB(const config::Settings* settings) {
  if (settings == nullptr) return Fail("ACP settings are unavailable");
  const std::string path = JoinPath(settings->GetSessionDir(), "sessions.db");
  std::error_code ec;
  // This overload reports through ec instead of throwing. A file that is merely missing gives
  // false and leaves ec clear.
  const bool exists = std::filesystem::exists(path, ec);
  // Must come before the test of exists, which is also false on an error; otherwise a directory
  // that cannot be inspected would pass for one without statistics.
  if (ec) return Fail(Sprintf("stat %s: %s", path, ec.message()));
  if (!exists) return ManageStatsDB{};
  auto db = QUARN_TRY(stats::OpenStatsDB(path));
  return ManageStatsDB{true, std::move(db)};
}

namespace {

// The request's texts as received. A field left out stays empty, which manageStatsQuery reads as
// not given.
struct StatsParams {
  std::string from;
  std::string to;
  std::string group;
};

// Stops at the first field that cannot be read. Those before it are already in out, but
// DecodeStatsParams returns the error and drops them.
Status ReadOver(const ordered_json& object, StatsParams& out) {
  QUARN_TRY(ReadField(object, "from", out.from));
  QUARN_TRY(ReadField(object, "to", out.to));
  QUARN_TRY(ReadField(object, "group", out.group));
  return Ok();
}

rpc::RPCError InvalidStatsParams() {
  return manageRPCError(rpc::kInvalidParams, "invalid params", "invalid_params");
}

// Blank params and a JSON null both count as no filters. Any other shape, such as [1], and any
// unreadable field get the same invalid_params answer, so the caller is not told which field was
// wrong.
std::expected<StatsParams, rpc::RPCError> DecodeStatsParams(std::string_view raw) {
  StatsParams params;
  if (TrimASCIISpace(raw).empty()) return params;
  auto doc = ParseJSON(raw);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::unexpected(InvalidStatsParams());
  if (auto st = ReadJSONValue(*doc, params); !st) return std::unexpected(InvalidStatsParams());
  return params;
}

// A year-month-day date: that day at midnight UTC.
std::optional<Time> ParseStatsDate(std::string_view text) {
  // The length is tested first, which keeps the two index reads in range. It also sends full times
  // such as "2024-05-01T10:00:00Z" to the caller's RFC 3339 branch.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto t = ParseRFC3339(std::string(text) + "T00:00:00Z");
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// Builds the query in two steps: ParseQueryParams fills it from the texts, then a bound that is no
// plain date is parsed here and replaces what was filled in. The group is judged before the times,
// so a request with both wrong reports the group.
std::expected<stats::StatsQuery, rpc::RPCError> manageStatsQuery(std::string_view from_text,
                                                                 std::string_view to_text,
                                                                 std::string_view group_text) {
  const std::string from(TrimSpace(from_text));
  const std::string to(TrimSpace(to_text));
  std::string group(TrimSpace(group_text));
  if (group.empty()) group = "day";
  // Only the surrounding spaces are forgiven: " week " passes, "Day" does not.
  if (group != "day" && group != "1h" && group != "week" && group != "month") {
    return std::unexpected(manageRPCError(
        rpc::kInvalidParams, Sprintf("group %q must be one of day, 1h, week, month", group),
        "stats_group_invalid"));
  }
  stats::QueryValues values;
  if (!from.empty()) values["from"] = {from};
  if (!to.empty()) values["to"] = {to};
  values["groupBy"] = {group};
  // Returns a plain query with no error to inspect, so malformed times have to be caught by the
  // checks that follow.
  stats::StatsQuery q = stats::ParseQueryParams(values);
  if (!from.empty() && !ParseStatsDate(from)) {
    auto t = ParseRFC3339(from);
    if (!t) {
      return std::unexpected(manageRPCError(
          rpc::kInvalidParams, "from must use YYYY-MM-DD or RFC3339", "stats_time_invalid"));
    }
    // An exact time replaces the parsed bound; a plain date keeps the one from ParseQueryParams.
    q.From = *t;
  }
  if (!to.empty() && !ParseStatsDate(to)) {
    auto t = ParseRFC3339(to);
    if (!t) {
      return std::unexpected(manageRPCError(
          rpc::kInvalidParams, "to must use YYYY-MM-DD or RFC3339", "stats_time_invalid"));
    }
    // Taken as the exact instant. The widening to a whole day applies to plain dates only:
    // "2024-05-02" ends at 2024-05-03T00:00:00Z, but "2024-05-02T10:00:00Z" stays as it is.
    q.To = *t;
  }
  return q;
}

namespace {

// Converts to UTC first, so a bound sent as 10:00+02:00 is echoed as 08:00Z.
std::string StatsTime(const Time& t) { return FormatRFC3339(t.UTC()); }

rpc::RPCError StatsUnavailable(const quarn::Error& err) {
  return manageRPCError(rpc::kServerError, err.message(), "stats_unavailable");
}

}  // namespace

// Params and query are checked before settings or database are touched, so a malformed request
// gets its own error even when statistics are unavailable.
void handleManageStatsSummary(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeStatsParams(req.Params);
  if (!params) return reply.Error(params.error());
  auto q = manageStatsQuery(params->from, params->to, params->group);
  if (!q) return reply.Error(q.error());
  // Held in a local for the whole call, because openManageStatsDB is handed only the raw pointer.
  const auto settings = host.catalogSnapshot().settings;
  std::int64_t sessions = 0;
  if (settings) {
    // The count covers all listed sessions, whatever from and to say. If listing fails it stays 0
    // and the summary is still answered.
    if (auto list = session::ListAllDetailed(settings->GetSessionDir())) {
      sessions = static_cast<std::int64_t>(list->size());
    }
  }
  auto opened = openManageStatsDB(settings.get());
  if (!opened) return reply.Error(StatsUnavailable(opened.error()));
  // Stays at its defaults when there is no database, which yields a normal answer of zeros instead
  // of an error.
  stats::StatsSummary sums;
  if (opened->found) {
    auto summary = opened->db->Summary(*q);
    if (!summary) return reply.Error(StatsUnavailable(summary.error()));
    sums = *summary;
  }
  ordered_json result = {
      {"sessions", sessions},
      {"runs", sums.TotalRequests},
      {"tokens",
       {{"input", sums.InputTokens}, {"output", sums.OutputTokens}, {"total", sums.TotalTokens}}},
      {"cost", 0}};
  // Each bound is echoed only when set, so an unfiltered summary carries neither key.
  if (!q->From.IsZero()) result["since"] = StatsTime(q->From);
  if (!q->To.IsZero()) result["until"] = StatsTime(q->To);
  reply.Result(result);
}

void handleManageStatsTimeseries(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeStatsParams(req.Params);
  if (!params) return reply.Error(params.error());
  auto q = manageStatsQuery(params->from, params->to, params->group);
  if (!q) return reply.Error(q.error());
  // Without a start the series would reach back over everything recorded; it begins 14 days (336
  // hours) before now instead. From is therefore set from here on, and the answer can include it
  // unconditionally.
  if (q->From.IsZero()) q->From = Time::Now().Add(-std::chrono::hours(24 * 14));
  const auto settings = host.catalogSnapshot().settings;
  auto opened = openManageStatsDB(settings.get());
  if (!opened) return reply.Error(StatsUnavailable(opened.error()));
  // Starts as an explicit array, so a missing database gives [] and not null.
  ordered_json points = ordered_json::array();
  if (opened->found) {
    auto rows = opened->db->TimeSeries(*q);
    if (!rows) return reply.Error(StatsUnavailable(rows.error()));
    for (const auto& row : *rows) {
      points.push_back(
          {{"date", row.Label}, {"runs", row.Requests}, {"tokens", row.TotalTokens}, {"cost", 0}});
    }
  }
  ordered_json result = {
      {"group", q->GroupBy}, {"points", std::move(points)}, {"from", StatsTime(q->From)}};
  if (!q->To.IsZero()) result["to"] = StatsTime(q->To);
  reply.Result(result);
}

}  // namespace quarn::acp::manage
