/*
 * Checks how a statistics request becomes a time range and what the two methods answer for it. The
 * first test calls manageStatsQuery directly with a table of texts; the others send requests
 * through the fixture's Call. Their fixture points the settings at a session directory under the
 * temporary directory and creates no database, so a test starts from the missing-file case until
 * it opens sessions.db there and inserts records itself.
 */
#include <gtest/gtest.h>

#include "internal/acp/manage/manage_test_fixture.hpp"
#include "internal/acp/manage/stats_db.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/dao/stats_dao.hpp"
#include "internal/util/paths.hpp"

namespace quarn::acp::manage {
namespace {

TEST(StatsQuery, TimeFormsAndTheirOrderOfChecks) {
  struct Case {
    std::string from, to, group;
    std::string error_code;  // empty: accepted
    // Defaulted so that the refusal rows can end at their error code.
    std::string from_utc{}, to_utc{};
  };
  // Traced: "to" 2024-05-02 becomes midnight of 2024-05-03, so that day is included; 10:00+02:00
  // becomes 08:00Z; an exact "to" is not moved. The last row has a bad date and a bad group, and
  // the group's error wins.
  const std::vector<Case> cases = {
      {"2024-05-01", "2024-05-02", "", "", "2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z"},
      {"2024-05-01T10:00:00+02:00", "", " week ", "", "2024-05-01T08:00:00Z", ""},
      {"", "2024-05-02T10:00:00Z", "1h", "", "", "2024-05-02T10:00:00Z"},
      {"2024/05/01", "", "", "stats_time_invalid"},
      {"", "tomorrow", "", "stats_time_invalid"},
      {"2024/05/01", "", "Day", "stats_group_invalid"},
  };
  for (const Case& c : cases) {
    auto q = manageStatsQuery(c.from, c.to, c.group);
    if (!c.error_code.empty()) {
      ASSERT_FALSE(q) << c.from << c.to << c.group;
      EXPECT_EQ(q.error().data["code"], c.error_code);
      // A refused query holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->From.IsZero() ? "" : FormatRFC3339(q->From.UTC()), c.from_utc);
    EXPECT_EQ(q->To.IsZero() ? "" : FormatRFC3339(q->To.UTC()), c.to_utc);
  }
  EXPECT_EQ(manageStatsQuery("x", "", "Day").error().message,
            "group \"Day\" must be one of day, 1h, week, month");
  EXPECT_EQ(manageStatsQuery("x", "", "").error().message, "from must use YYYY-MM-DD or RFC3339");
}

class StatsManage : public testing::ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    auto settings = std::make_shared<config::Settings>();
    settings->sessionDir = (tmp_ / "sessions").string();
    host_.settings = settings;
  }
};

TEST_F(StatsManage, MissingDatabaseGivesZerosAndTheDefaultRange) {
  ordered_json summary = Call("quarn/manage/stats/summary", "");
  // Compared as text, which fixes the order of the keys and shows that no "since" or "until"
  // appears without a range.
  EXPECT_EQ(WriteJSON(summary["result"]),
            R"({"sessions":0,"runs":0,"tokens":{"input":0,"output":0,"total":0},"cost":0})");
  ordered_json series = Call("quarn/manage/stats/timeseries", R"({"to": "2030-01-01"})");
  EXPECT_EQ(series["result"]["group"], "day");
  EXPECT_EQ(WriteJSON(series["result"]["points"]), "[]");
  EXPECT_EQ(series["result"]["to"], "2030-01-02T00:00:00Z");
  auto from = ParseRFC3339(series["result"].value("from", ""));
  ASSERT_TRUE(from);
  // The handler read the clock slightly earlier than this line, so the difference is 14 days and a
  // little; the whole-number division drops the rest.
  const auto days = (Time::Now() - *from) / std::chrono::hours(24);
  EXPECT_EQ(days, 14);
  EXPECT_EQ(Code(Call("quarn/manage/stats/summary", "[1]")), "invalid_params");

  // Without settings there is no path to look at, which is an error, unlike the missing file
  // above.
  host_.settings = nullptr;
  ordered_json unavailable = Call("quarn/manage/stats/summary", "");
  EXPECT_EQ(Code(unavailable), "stats_unavailable");
  EXPECT_EQ(Message(unavailable), "ACP settings are unavailable");
}

TEST_F(StatsManage, SummaryAndSeriesOverRecordedRequests) {
  // Must be the same path that the handlers build from the session directory, or they would find
  // no file and answer zeros.
  auto db = dao::OpenBunDatabase(JoinPath((tmp_ / "sessions").string(), "sessions.db"));
  ASSERT_TRUE(db) << db.error().message();
  // Two requests on May 1 (10 + 20 = 30 tokens) and one on May 3 (40), 70 in all. The token counts
  // are even, so the halves below add up to the total.
  for (const auto& [ts, tokens] :
       std::vector<std::pair<std::string, int>>{{"2024-05-01T10:00:00Z", 10},
                                                {"2024-05-01T23:00:00Z", 20},
                                                {"2024-05-03T01:00:00Z", 40}}) {
    dao::StatsRecord r;
    r.Timestamp = ts;
    r.Provider = "loop";
    r.InputTokens = tokens / 2;
    r.OutputTokens = tokens / 2;
    r.TotalTokens = tokens;
    ASSERT_TRUE(dao::StatsDAO::Insert(Context::Background(), *db, &r));
  }
  ordered_json all = Call("quarn/manage/stats/summary", "");
  EXPECT_EQ(all["result"]["runs"], 3);
  EXPECT_EQ(all["result"]["tokens"]["total"], 70);
  EXPECT_FALSE(all["result"].contains("since"));
  ordered_json day =
      Call("quarn/manage/stats/summary", R"({"from": "2024-05-01", "to": "2024-05-01"})");
  // The same date on both ends spans that whole day, so the request at 23:00 is counted and the
  // one on May 3 is not.
  EXPECT_EQ(day["result"]["runs"], 2);
  EXPECT_EQ(day["result"]["since"], "2024-05-01T00:00:00Z");
  EXPECT_EQ(day["result"]["until"], "2024-05-02T00:00:00Z");

  ordered_json series = Call("quarn/manage/stats/timeseries", R"({"from": "2024-04-30"})");
  // Days without requests, here April 30 and May 2, get no point; a reader of the series must not
  // expect one for each day.
  EXPECT_EQ(WriteJSON(series["result"]["points"]),
            R"([{"date":"2024-05-01","runs":2,"tokens":30,"cost":0},)"
            R"({"date":"2024-05-03","runs":1,"tokens":40,"cost":0}])");
  EXPECT_EQ(series["result"]["from"], "2024-04-30T00:00:00Z");
  EXPECT_FALSE(series["result"].contains("to"));
}

}  // namespace
}  // namespace quarn::acp::manage
