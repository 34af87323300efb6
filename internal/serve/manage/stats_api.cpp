/*
 * Answers GET requests for usage statistics by running one query per request against the sessions
 * database. The handler takes the endpoint name from the path, opens the database, turns the URL
 * query into a filter and writes the result as JSON. A missing directory or file is answered by a
 * separate function with zeros or empty lists, and its endpoint names must stay in step with the
 * handler's.
 */
#include "internal/serve/manage/stats_api.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "internal/serve/runtime/runtime.hpp"
#include "internal/stats/dashboard_server.hpp"
#include "internal/stats/stats_queries.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

constexpr std::string_view kStatsPrefix = "/api/stats/";

// A repeated key counts once, by its first value: `page=2&page=3` gives `2`. A missing key gives
// an empty string, which parsePositiveInt turns into the fallback.
std::string FirstStatsValue(const stats::QueryValues& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

template <class T>
void WriteStatsResult(ResponseWriter& w, const Result<T>& result) {
  if (!result) return writeJSONError(w, 500, result.error().message());
  writeJSON(w, 200, stats::ToJSON(*result));
}

}  // namespace

std::int64_t parsePositiveInt(std::string_view text, std::int64_t fallback) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars refuses a leading `+`. So `+7` gives 7, while
  // `-5`, `7x` and a number too large for 64 bits give the fallback.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || negative) return fallback;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return value > 0 ? value : fallback;
}

void writeEmptyStatsResponse(ResponseWriter& w, std::string_view endpoint) {
  if (endpoint.empty() || endpoint == "summary") {
    return writeJSON(
        w, 200,
        {{"totalRequests", 0}, {"inputTokens", 0}, {"outputTokens", 0}, {"totalTokens", 0}});
  }
  if (endpoint == "recent") {
    return writeJSON(
        w, 200, {{"items", ordered_json::array()}, {"total", 0}, {"page", 1}, {"pageSize", 20}});
  }
  if (endpoint == "timeseries" || endpoint == "by-provider" || endpoint == "by-model") {
    return writeJSON(w, 200, ordered_json::array());
  }
  writeJSONError(w, 404, "unknown stats endpoint");
}

httpserver::Handler handleStats(std::string session_dir) {
  return [session_dir](ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    std::string_view endpoint = r.path;
    if (endpoint.starts_with(kStatsPrefix)) endpoint.remove_prefix(kStatsPrefix.size());
    // The bare prefix means the summary.
    if (endpoint.empty()) endpoint = "summary";
    if (session_dir.empty()) return writeEmptyStatsResponse(w, endpoint);
    const std::string db_path = JoinPath(session_dir, "sessions.db");
    struct stat st {};
    // Looking for the file first separates a database that doesn't exist yet, which is no error,
    // from one that can't be reached.
    if (::stat(db_path.c_str(), &st) != 0) {
      if (errno == ENOENT) return writeEmptyStatsResponse(w, endpoint);
      return writeJSONError(w, 500, ErrnoError("stat", db_path, errno).message());
    }
    auto db = stats::OpenStatsDB(db_path);
    if (!db) return writeJSONError(w, 500, db.error().message());
    // Closes the database on every return below. It is declared after `db` and so destroyed before
    // it, when the response has been written.
    struct closeAtEnd {
      stats::StatsDB& db;
      ~closeAtEnd() { db.Close(); }
    } closer{*db};
    const auto values = stats::ParseURLQuery(r.query);
    const stats::StatsQuery q = stats::ParseQueryParams(values);
    if (endpoint == "recent") {
      return WriteStatsResult(
          w, db->RecentFiltered(q, parsePositiveInt(FirstStatsValue(values, "page"), 1),
                                parsePositiveInt(FirstStatsValue(values, "pageSize"), 20)));
    }
    if (endpoint == "summary") return WriteStatsResult(w, db->Summary(q));
    if (endpoint == "by-model") return WriteStatsResult(w, db->ByModel(q));
    if (endpoint == "timeseries") return WriteStatsResult(w, db->TimeSeries(q));
    if (endpoint == "by-provider") return WriteStatsResult(w, db->ByProvider(q));
    writeJSONError(w, 404, "unknown stats endpoint");
  };
}

}  // namespace quarn::serve::manage
