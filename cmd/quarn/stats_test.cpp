/*
 * Tests the statistics from stored rows up to their three outlets: the query results, the text
 * report and the dashboard over HTTP. The fixture keeps a database in a temporary directory; a
 * test first creates it by inserting rows or by opening it through the DAO layer, since the
 * statistics side refuses a missing file. Routes are mostly checked by calling the request handler
 * directly, and two tests run a real server on a loopback port in a second thread.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "internal/stats/dashboard_server.hpp"
#include "cmd/quarn/stats_command.hpp"
#include "internal/stats/stats_queries.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/dao/stats_dao.hpp"
#include "internal/util/http.hpp"

namespace quarn::cli {
namespace {

class StatsTest : public config::testing::ConfigTest {
 protected:
  std::string DBPath() const { return (tmp_ / "stats" / "sessions.db").string(); }

  // Rows written as the session log writes them: local-time RFC 3339 text.
  void Insert(const std::string& ts, const std::string& provider, const std::string& protocol,
              const std::string& model, std::int64_t in, std::int64_t out, std::int64_t ms) {
    // Creates the file and its tables if they do not exist yet, so the first Insert of a test also
    // sets up the database.
    auto db = dao::OpenBunDatabase(DBPath());
    ASSERT_TRUE(db) << db.error().message();
    dao::StatsRecord r;
    r.Timestamp = ts;
    r.SessionID = "s1";
    r.Provider = provider;
    r.Protocol = protocol;
    r.Model = model;
    r.InputTokens = in;
    r.OutputTokens = out;
    // The total is derived, not passed in: 10 in and 5 out are stored as 15.
    r.TotalTokens = in + out;
    r.DurationMs = ms;
    ASSERT_TRUE(dao::StatsDAO::Insert(Context::Background(), *db, &r));
  }
  StatsDB Open() {
    auto db = OpenStatsDB(DBPath());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }
};

TEST(ParseQueryParams, DatesFiltersAndGrouping) {
  // "from" is given twice to show that the first value counts.
  StatsQuery q = ParseQueryParams({{"from", {"2024-05-01", "2024-06-01"}},
                                   {"to", {"2024-05-01"}},
                                   {"vendor", {" openai "}},
                                   {"groupBy", {"1h"}}});
  EXPECT_EQ(FormatRFC3339Nano(q.From), "2024-05-01T00:00:00Z");
  // The end date includes its whole day, so the bound moves to the following midnight.
  EXPECT_EQ(FormatRFC3339Nano(q.To), "2024-05-02T00:00:00Z");
  EXPECT_EQ(q.Vendor, " openai ");
  EXPECT_EQ(q.GroupBy, "1h");
  // Month 13 and a plain word both fail to parse. They count as no bound, not as an error, and the
  // grouping falls back to "day".
  StatsQuery bad = ParseQueryParams({{"from", {"2024-13-40"}}, {"to", {"yesterday"}}});
  EXPECT_TRUE(bad.From.IsZero());
  EXPECT_TRUE(bad.To.IsZero());
  EXPECT_EQ(bad.GroupBy, "day");
  EXPECT_EQ(statsFilter(bad).From, "");
}

TEST_F(StatsTest, MissingDatabaseAndEmptyTable) {
  auto missing = OpenStatsDB(DBPath());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "database not found: " + DBPath());

  // Opening through the DAO leaves an empty but complete database, which the statistics side
  // accepts.
  ASSERT_TRUE(dao::OpenBunDatabase(DBPath()));
  StatsDB db = Open();
  auto summary = db.Summary({});
  ASSERT_TRUE(summary);
  EXPECT_EQ(WriteJSON(ToJSON(*summary)),
            R"({"totalRequests":0,"inputTokens":0,"outputTokens":0,"totalTokens":0})");
  EXPECT_EQ(WriteJSON(ToJSON(*db.ByModel({}))), "[]");
  // A page below 1 becomes 1 and a size of 0 becomes 20.
  auto page = db.RecentFiltered({}, -3, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(WriteJSON(ToJSON(*page)), R"({"items":[],"total":0,"page":1,"pageSize":20})");

  std::ostringstream out;
  statsFlags flags;
  flags.dbPath = DBPath();
  ASSERT_TRUE(runStatsCLI(out, flags));
  // The values line up at column 16: "Output tokens:" is the longest label with 14 characters,
  // plus two spaces of padding. "Requests:" has 9 and so gets seven.
  EXPECT_EQ(out.str(),
            "LoomCrafts Stats\n\nRequests:       0\nInput tokens:   0\nOutput tokens:  0\n"
            "Total tokens:   0\n\nBy Provider\n  No data\n\nBy Model\n  No data\n\n"
            "Recent Requests\n  No data\n");

  statsFlags none;
  // No file has this name, so the error shows both layers: the wrapping text of the command and
  // the message of the open.
  none.dbPath = DBPath() + ".nope";
  auto err = runStatsCLI(out, none);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "open stats database: database not found: " + none.dbPath);
}

TEST_F(StatsTest, QueriesBoundsGroupsAndPages) {
  // One vendor appears with two protocols, two rows share an hour, and the third falls on the next
  // day; the checks below rest on these differences.
  Insert("2024-05-01T13:05:00+08:00", "openai", "chat", "gpt", 10, 5, 850);
  Insert("2024-05-01T13:55:00+08:00", "openai", "responses", "gpt", 20, 10, 1500);
  Insert("2024-05-02T09:00:00+08:00", "anthropic", "", "claude", 100, 50, 999);
  StatsDB db = Open();

  // The bound becomes midnight UTC on 2 May. The third row, 09:00 at +08:00, is 01:00 UTC on that
  // day and drops out.
  StatsQuery day = ParseQueryParams({{"to", {"2024-05-01"}}});
  EXPECT_EQ(db.Summary(day)->TotalRequests, 2);
  StatsQuery hours = ParseQueryParams({{"groupBy", {"1h"}}});
  auto series = db.TimeSeries(hours);
  ASSERT_TRUE(series);
  ASSERT_EQ(series->size(), 2u);
  // 13:05 and 13:55 share one bucket. It is named after the hour as written in the row, not after
  // 05:00 UTC.
  EXPECT_EQ((*series)[0].Label, "2024-05-01 13:00");
  EXPECT_EQ((*series)[0].Requests, 2);
  EXPECT_EQ((*series)[0].Vendor, "");

  auto providers = db.ByProvider({});
  ASSERT_TRUE(providers);
  // Grouping is by vendor and protocol together: openai with chat, openai with responses, and
  // anthropic.
  ASSERT_EQ(providers->size(), 3u);
  EXPECT_EQ((*providers)[0].Label, "anthropic");
  EXPECT_EQ((*providers)[0].Vendor, "anthropic");

  auto page2 = db.RecentFiltered({}, 2, 2);
  ASSERT_TRUE(page2);
  EXPECT_EQ(page2->Total, 3);
  // Rows come newest first, so page 1 holds the two later ones and page 2 only the 13:05 row. Its
  // +08:00 offset survives the round trip.
  ASSERT_EQ(page2->Items.size(), 1u);
  EXPECT_EQ(page2->Items[0].Model, "gpt");
  EXPECT_EQ(FormatRFC3339Nano(page2->Items[0].Timestamp), "2024-05-01T13:05:00+08:00");
  // A page past the end is no error: it has no items but still carries the full count.
  auto past = db.RecentFiltered({}, 9, 20);
  EXPECT_TRUE(past->Items.empty());
  EXPECT_EQ(past->Total, 3);

  std::string report = printStatsCLI(*db.Summary({}), *providers, *db.ByModel({}),
                                     *db.RecentFiltered({}, 1, 10));
  EXPECT_NE(report.find("openai (chat)"), std::string::npos) << report;
  EXPECT_NE(report.find("anthropic  "), std::string::npos) << report;
  EXPECT_NE(report.find("850ms"), std::string::npos);
  EXPECT_NE(report.find("1.5s"), std::string::npos);
  // 999 and 1000 are the two sides of the switch from milliseconds to seconds.
  EXPECT_EQ(formatStatsDuration(999), "999ms");
  EXPECT_EQ(formatStatsDuration(1000), "1.0s");
  EXPECT_EQ(formatStatsDuration(61000), "61.0s");
  EXPECT_EQ(formatStatsDuration(0), "-");
}

TEST_F(StatsTest, DashboardRoutes) {
  Insert("2024-05-01T13:05:00+08:00", "openai", "chat", "gpt", 10, 5, 850);
  StatsDB db = Open();
  // Paths must match exactly, so a trailing slash gives 404, while a query string does not affect
  // the route. A known path with the wrong method gives 405.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/quarn.png", 200, "image/png"},
      {"GET", "/quarn-small.ico", 200, "image/x-icon"},
      {"GET", "/nowhere", 404, "text/plain; charset=utf-8"},
      {"GET", "/api/summary/", 404, "text/plain; charset=utf-8"},
      {"GET", "/api/summary", 200, "application/json"},
      {"GET", "/api/timeseries", 200, "application/json"},
      {"GET", "/api/by-provider", 200, "application/json"},
      {"GET", "/api/by-model?model=gpt", 200, "application/json"},
      {"POST", "/api/summary", 405, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    DashboardReply r = HandleDashboardRequest(db, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.contentType, c.type) << c.target;
  }
  EXPECT_EQ(HandleDashboardRequest(db, "GET", "/nowhere").body, "404 page not found\n");
  EXPECT_EQ(HandleDashboardRequest(db, "GET", "/quarn.png").cacheControl, "public, max-age=86400");
  // Neither value is usable, so paging falls back to page 1 with 20 items.
  DashboardReply recent = HandleDashboardRequest(db, "GET", "/api/recent?page=abc&pageSize=-5");
  auto body = ParseJSON(recent.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["page"], 1);
  EXPECT_EQ((*body)["pageSize"], 20);
  EXPECT_EQ((*body)["items"].size(), 1u);
  // A plus sign decodes to a space and %41 to "A"; %zz is not hexadecimal and stays as it is.
  EXPECT_EQ(ParseURLQuery("vendor=open+ai&x=%41%zz")["vendor"][0], "open ai");
  EXPECT_EQ(ParseURLQuery("vendor=open+ai&x=%41%zz")["x"][0], "A%zz");
}

TEST_F(StatsTest, DashboardAnswersAFailedQueryWith500) {
  ASSERT_TRUE(dao::OpenBunDatabase(DBPath()));
  StatsDB db = Open();
  // A second connection drops the table while `db` is open, so the failure comes from the query
  // and not from the open.
  auto raw = dao::OpenBunDatabase(DBPath());
  ASSERT_TRUE(raw->Exec("DROP TABLE request_stats"));
  DashboardReply r = HandleDashboardRequest(db, "GET", "/api/by-model");
  EXPECT_EQ(r.status, 500);
  auto body = ParseJSON(r.body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 1u);
  EXPECT_TRUE((*body)["error"].is_string());
}

TEST_F(StatsTest, ServerOnLoopbackChecksHost) {
  Insert("2024-05-01T13:05:00+08:00", "openai", "chat", "gpt", 10, 5, 850);
  // Port 0 lets the system choose a free port. Address must be read after Listen, when it holds
  // the chosen one.
  DashboardServer server(Open(), "127.0.0.1:0");
  ASSERT_TRUE(server.Listen());
  const std::string addr = server.Address();
  EXPECT_TRUE(addr.starts_with("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");
  // The socket already listens, so the requests below may arrive before this thread reaches Serve.
  std::jthread serving([&] { EXPECT_TRUE(server.Serve()); });

  HttpRequest req;
  req.url = "http://" + addr + "/api/summary";
  auto ok = HttpClient::Default().Do(Context::Background(), req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"totalRequests\":1,\"inputTokens\":10,\"outputTokens\":5,\"totalTokens\":15}\n");

  // The request still goes to the loopback address but names another host, as happens when an
  // outside name resolves to 127.0.0.1. The server answers 403.
  req.headers.Set("Host", "evil.example:80");
  auto rebound = HttpClient::Default().Do(Context::Background(), req);
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  // Makes Serve return; without it the join would wait forever.
  server.Shutdown();
  serving.join();
}

TEST_F(StatsTest, StatsServerNeedsNoBrowserAndStops) {
  ASSERT_TRUE(dao::OpenBunDatabase(DBPath()));
  statsFlags flags;
  flags.dbPath = DBPath();
  flags.addr = "127.0.0.1:0";
  // No opener on the search path: two notices, and serving goes on.
  flags.noBrowserOpen = false;
  // The test puts no programs in this directory, so the lookup fails for all three openers.
  env_.Set("PATH", (tmp_ / "empty-bin").string());
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  std::ostringstream err;
  std::string url;
  std::jthread serving([&] {
    EXPECT_TRUE(runStatsServer(flags, err, [&](const std::string& u) {
      url = u;
      // Cancels before Serve has begun, so this also checks that a stop which comes that early is
      // not lost.
      cancel();
    }, stop));
  });
  // `url` and `err` are written by the other thread and may be read only after this join.
  serving.join();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(err.str(), "stats dashboard: could not open browser: no browser opener found\n"
                       "stats dashboard: open " + url + " manually\n");
}

}  // namespace
}  // namespace quarn::cli
