/*
 * Exercises the run event log against a session database: events go in through SaveSessionRunEvent
 * and are checked through the two listing functions or by plain SQL on session_run_events. The
 * cases cover the defaults filled on save, the refusals, repeated ids, the lease, the folder
 * lookup and the listing order. Where a case must show that nothing was created, it uses a fresh
 * temporary folder and asserts that sessions.db is absent. The names of decision events are tested
 * last, without a database.
 */
#include "internal/session/run_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "internal/dao/run_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/store_fixture.hpp"
#include "testsupport/scoped_env.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

class RunEventsTest : public StoreTest {
 protected:
  // Fills just the three fields a save requires; with the default empty id the save has to
  // generate one.
  SessionRunEvent Event(std::string id = "") const {
    SessionRunEvent e;
    e.ID = std::move(id);
    e.SessionID = "s1";
    e.RunID = "r1";
    e.EventType = "run_started";
    return e;
  }
};

TEST_F(RunEventsTest, SaveFillsIdTimestampAndData) {
  // Taken before the save, so the generated time can be bounded from both sides without a fixed
  // clock.
  const Time before = Time::Now();
  SavedRunEvent saved = SaveSessionRunEvent(Dir(), Event());
  ASSERT_TRUE(saved) << saved.Written.error().message();
  EXPECT_THAT(saved.ID, ::testing::MatchesRegex("[0-9a-f]{16}"));

  Result<std::vector<SessionRunEvent>> events = ListRunEvents(Context::Background(), Dir(), "r1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const SessionRunEvent& got = events->front();
  EXPECT_EQ(got.ID, saved.ID);
  EXPECT_GE(got.Timestamp, before);
  EXPECT_LE(got.Timestamp, Time::Now());
  EXPECT_EQ(got.Data, "{}");
  EXPECT_EQ(got.Source, "");
  EXPECT_EQ(got.Status, "");
  EXPECT_GT(got.Seq, 0);

  // The valid object comes back byte for byte, with its space and its 2.50, so valid JSON is
  // stored as given and not rewritten.
  const std::pair<std::string, std::string> data[] = {
      {"", "{}"}, {"not json", "{}"}, {R"({"a": [1, 2.50]})", R"({"a": [1, 2.50]})"}};
  int n = 0;
  for (const auto& [given, stored] : data) {
    SessionRunEvent e = Event("e" + std::to_string(n++));
    e.Data = given;
    ASSERT_TRUE(SaveSessionRunEvent(Dir(), e));
    EXPECT_EQ(Text("SELECT data FROM session_run_events WHERE id = ?", {e.ID}), stored) << given;
  }
}

TEST_F(RunEventsTest, ValidationOpensNothing) {
  struct Case {
    std::function<void(SessionRunEvent&)> change;
    std::string message;
  } cases[] = {
      {[](SessionRunEvent& e) { e.SessionID.clear(); }, "session run event session ID is empty"},
      {[](SessionRunEvent& e) { e.RunID.clear(); }, "session run event run ID is empty"},
      {[](SessionRunEvent& e) { e.EventType.clear(); }, "session run event type is empty"},
  };
  // A folder without a database makes the last check possible: a refusal that opened the database
  // first would leave sessions.db behind.
  testsupport::TempDir empty;
  for (const Case& c : cases) {
    SessionRunEvent e = Event();
    c.change(e);
    SavedRunEvent saved = SaveSessionRunEvent(empty.path().string(), e);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.Written.error().message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions.db"));
}

// Two insert paths treat a repeated id differently: SaveSessionRunEvent fails on the unique
// constraint, while RunDAO::InsertEvent, which the run finish uses, returns false and keeps the
// row that is there.
TEST_F(RunEventsTest, RepeatedIdsFailHereButNotInLifecycleInserts) {
  ASSERT_TRUE(SaveSessionRunEvent(Dir(), Event("fixed")));
  SavedRunEvent again = SaveSessionRunEvent(Dir(), Event("fixed"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.ID, "fixed") << "the id is reported with the failure";
  EXPECT_THAT(again.Written.error().message(), ::testing::HasSubstr("UNIQUE"));

  dao::SessionRunEventRecord row = sessionRunEventRecord(Event("fixed"));
  row.EventType = "run_completed";
  db::Database database = DB();
  Result<bool> written = dao::RunDAO::InsertEvent(Context::Background(), database, row);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(Text("SELECT event_type FROM session_run_events WHERE id = 'fixed'"), "run_started");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM session_run_events"), 1);
}

// The lease on s1 belongs to another holder, so the check inside the transaction fails before the
// insert is reached.
TEST_F(RunEventsTest, ForeignLeaseRefusesTheAppend) {
  AddForeignLease("s1");
  SavedRunEvent saved = SaveSessionRunEvent(Dir(), Event("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.Written.error().message(), "session runtime lease was lost");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM session_run_events"), 0);
}

TEST_F(RunEventsTest, EmptyFolderMeansTheDefaultSessionsFolder) {
  // An empty folder argument resolves to sessions/sessions.db below QUARN_DIR, so the variable
  // must point at the temporary folder for both the save and the listing.
  testsupport::TempDir config;
  testsupport::ScopedEnv env("QUARN_DIR", config.path().c_str());
  ASSERT_TRUE(SaveSessionRunEvent("", Event("default")));
  EXPECT_TRUE(std::filesystem::exists(config / "sessions/sessions.db"));
  Result<std::vector<SessionRunEvent>> events = ListRunEvents(Context::Background(), "", "r1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().ID, "default");
}

TEST_F(RunEventsTest, SessionListingFollowsSeqAcrossRuns) {
  // The ids are out of alphabetical order and r1 appears again after r2, so sorting by id or
  // grouping by run would give another string; c belongs to s2 and must be missing.
  for (const auto& [id, session, run] :
       {std::tuple{"b", "s1", "r1"}, std::tuple{"a", "s1", "r2"}, std::tuple{"c", "s2", "r3"},
        std::tuple{"d", "s1", "r1"}}) {
    SessionRunEvent e = Event(id);
    e.SessionID = session;
    e.RunID = run;
    ASSERT_TRUE(SaveSessionRunEvent(Dir(), e));
  }
  Result<std::vector<SessionRunEvent>> events =
      ListSessionRunEventsContext(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(events);
  std::string ids;
  for (const SessionRunEvent& e : *events) ids += e.ID + e.RunID + " ";
  EXPECT_EQ(ids, "br1 ar2 dr1 ");

  testsupport::TempDir empty;
  Result<std::vector<SessionRunEvent>> none =
      ListSessionRunEventsContext(Context::Background(), empty.path().string(), "s1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions.db"));
}

TEST(DecisionEventTypes, Membership) {
  // The false cases include near misses: a similar suffix, an empty name, the bare prefix and a
  // changed capital.
  const std::pair<std::string_view, bool> cases[] = {{"decision_pending", true},
                                                     {"decision_requested", true},
                                                     {"decision_resolved", true},
                                                     {"decision_cancelled", true},
                                                     {"decision_timed_out", true},
                                                     {"approval_requested", true},
                                                     {"question_requested", true},
                                                     {"approval_resolved", true},
                                                     {"question_resolved", true},
                                                     {"approval_response", false},
                                                     {"", false},
                                                     {"decision_", false},
                                                     {"Decision_pending", false},
                                                     {"run_started", false}};
  for (const auto& [type, want] : cases) EXPECT_EQ(IsDecisionEventType(type), want) << type;
  EXPECT_EQ(DecisionEventType("timed_out"), "decision_timed_out");
  // Ties the two helpers together: a name built from a listed status must be recognised.
  EXPECT_TRUE(IsDecisionEventType(DecisionEventType("cancelled")));
}

}  // namespace
}  // namespace quarn::session
