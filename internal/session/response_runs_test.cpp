/*
 * Runs the response store and the reading of a session's execution facts against a real test
 * database. Rows go in either through the public functions or by direct SQL, the latter where a
 * test needs exact timestamps, many rows or states that the functions would not produce. Results
 * are checked both through the getters and by querying the columns, which shows NULLs and stored
 * times that the structs hide. The second fixture adds helpers for session runs and leases, whose
 * expiry is judged by the database's own clock.
 */
#include "internal/session/response_runs.hpp"

#include <gtest/gtest.h>

#include "internal/db/sqlite_error.hpp"
#include "internal/session/execution_facts.hpp"
#include "internal/session/store_fixture.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

// Fills just the fields that SaveResponseRun demands and leaves both times zero, so that saving
// has to supply them.
ResponseRun MakeResponseRun(std::string local_run, std::string local_turn = "") {
  ResponseRun r;
  r.SessionID = "s1";
  r.LocalRunID = std::move(local_run);
  r.LocalTurnID = std::move(local_turn);
  r.Provider = "openai";
  r.API = "responses";
  r.State = "queued";
  return r;
}

// Provider and API stay empty; for a state, only the session id and the mode are required.
ResponseSessionState MakeState(std::string previous) {
  ResponseSessionState s;
  s.SessionID = "s1";
  s.StateMode = "previous_response_id";
  s.PreviousResponseID = std::move(previous);
  s.Model = "m";
  return s;
}

using ResponseRunsTest = StoreTest;

TEST_F(ResponseRunsTest, SaveTwiceKeepsFirstIdentityAndClearsEmptyColumns) {
  ResponseRun first = MakeResponseRun("lr1");
  first.PollingURL = "https://poll";
  first.MessageID = 7;
  ASSERT_TRUE(SaveResponseRun(Dir(), first));
  // Neither time was given, so both must come from one reading of the clock; two separate readings
  // could differ.
  EXPECT_EQ(Text("SELECT created_at = updated_at FROM response_runs"), "1");
  const std::string created = Text("SELECT created_at FROM response_runs");

  // Same session and local run, but without the polling URL and message id of the first save. Both
  // must be cleared. The new CreatedAt is offered only to prove that it is ignored.
  ResponseRun second = MakeResponseRun("lr1");
  second.State = "in_progress";
  second.CancelRequested = true;
  second.CreatedAt = Time::FromUnix(2'000'000'000);
  second.UpdatedAt = Time::FromUnix(2'000'000'001);
  ASSERT_TRUE(SaveResponseRun(Dir(), second));
  Result<std::optional<ResponseRun>> got = GetResponseRun(Dir(), "s1", "lr1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID, 1);
  EXPECT_EQ(Text("SELECT created_at FROM response_runs"), created);
  EXPECT_EQ((*got)->State, "in_progress");
  EXPECT_EQ((*got)->PollingURL, "");
  EXPECT_FALSE((*got)->MessageID);
  // The first star opens the Result, the second the optional; the assignment then goes through
  // to_json.
  ordered_json j = **got;
  EXPECT_FALSE(j.contains("pollingUrl"));
  EXPECT_EQ(j["cancelRequested"], true);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM response_runs"), 1);
  EXPECT_EQ(SaveResponseRun(Dir(), MakeResponseRun("")).error().message(),
            "session ID, local run ID, provider, API and state are required");
}

TEST_F(ResponseRunsTest, ListingLimitsAndOrder) {
  // Inserts 600 runs, one second apart by creation: run 75 gets minute 01, second 15. That is more
  // than the largest limit, so the limit alone decides the count. updated_at is the same for all
  // rows and can't help to order them.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
      "INSERT INTO response_runs (session_id, local_run_id, provider, api, state, created_at, "
      "updated_at) SELECT 's1', 'lr' || i, 'p', 'a', 'q', printf('2025-01-01T00:%02d:%02dZ', "
      "i / 60, i % 60), 'x' FROM n");
  // 0, -1 and 1000 lie outside the range and give the default of 100; 500 is the upper bound and
  // is honoured.
  for (const auto& [limit, want] : {std::pair{0, 100}, {-1, 100}, {1000, 100}, {500, 500}}) {
    Result<std::vector<ResponseRun>> runs = ListResponseRuns(Dir(), "s1", limit);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), static_cast<std::size_t>(want)) << limit;
    EXPECT_EQ(runs->front().LocalRunID, "lr0");
  }
}

TEST_F(ResponseRunsTest, LinkedRunMatchesRunIdOrColonPrefix) {
  // Rows c and d have the latest update times but only resemble "run-1", so a loose prefix match
  // would pick one of them. a matches exactly, b and e by the colon form. b and e share the latest
  // time among the matches, and e was inserted last.
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"a", "run-1", "2025-01-01T00:00:01Z"},      {"b", "run-1:turn-2", "2025-01-01T00:00:03Z"},
      {"c", "run-1x", "2025-01-01T00:00:09Z"},     {"d", "run-", "2025-01-01T00:00:09Z"},
      {"e", "run-1:late", "2025-01-01T00:00:03Z"},
  };
  for (const auto& [id, turn, updated] : rows) {
    Exec(
        "INSERT INTO response_runs (session_id, local_run_id, local_turn_id, provider, api, "
        "state, created_at, updated_at) VALUES ('s1', ?, ?, 'p', 'a', 'q', 'x', ?)",
        {id, turn, updated});
  }
  db::Database db = DB();
  // The database itself serves as the executor here, so no transaction is needed for this read.
  Result<ResponseRun> linked =
      readLinkedResponseRunTxContext(Context::Background(), db, "s1", "run-1");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->LocalRunID, "e");  // equal update time: the higher id
  // "run" begins each stored turn id, but none equals it or continues it with a colon, so there is
  // no match.
  Result<ResponseRun> none = readLinkedResponseRunTxContext(Context::Background(), db, "s1", "run");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsError(none.error(), db::ErrNoRows));
}

TEST_F(ResponseRunsTest, CompareAndSwapAdvancesOneVersionAtATime) {
  Result<bool> created = CompareAndSwapResponseSessionState(Dir(), 0, MakeState("r1"));
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  // A row exists by now, so expecting version 0 loses. That is a successful call with the value
  // false, which is why the Result and its content are checked separately.
  Result<bool> again = CompareAndSwapResponseSessionState(Dir(), 0, MakeState("r-other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  Result<bool> first = CompareAndSwapResponseSessionState(Dir(), 1, MakeState("r2"));
  // Both calls expect version 1. The first has already moved the row to 2, so this one changes
  // nothing and "r3" must not appear below.
  Result<bool> second = CompareAndSwapResponseSessionState(Dir(), 1, MakeState("r3"));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  Result<bool> unknown = CompareAndSwapResponseSessionState(Dir(), 9, MakeState("r4"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  Result<std::optional<ResponseSessionState>> state = GetResponseSessionState(Dir(), "s1");
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->has_value());
  // One creation and one won swap make version 2; the three lost ones left no trace.
  EXPECT_EQ((*state)->Version, 2);
  EXPECT_EQ((*state)->PreviousResponseID, "r2");

  // Two spaces count as blank and are stored as NULL. The column held "r2" before, so finding NULL
  // also shows that this swap was carried out. COALESCE makes the NULL visible, as an empty string
  // would come back unchanged.
  ASSERT_TRUE(CompareAndSwapResponseSessionState(Dir(), 2, MakeState("  ")));
  EXPECT_EQ(Text("SELECT COALESCE(previous_response_id, '<null>') FROM response_session_state"),
            "<null>");
  EXPECT_EQ(CompareAndSwapResponseSessionState(Dir(), 0, ResponseSessionState{}).error().message(),
            "session ID and state mode are required");
}

class ExecutionFactsTest : public StoreTest {
 protected:
  // Uses one time for both started_at and updated_at.
  void AddRun(std::string_view id, std::string_view status, std::string_view started) const {
    Exec(
        "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES "
        "(?, 's1', ?, ?, ?)",
        {id, status, started, started});
  }
  // The expiry is an SQL expression pasted into the statement, not a bound value, so that a test
  // can write it relative to the database clock. A bound string would be stored as text and not
  // evaluated.
  void AddLease(std::string_view state, std::string_view expires) const {
    Exec(
        "INSERT INTO session_runtime_leases (session_id, owner_instance_id, owner_pid, "
        "owner_kind, lease_token_hash, epoch, run_id, purpose, state, acquired_at, "
        "heartbeat_at, expires_at, updated_at) VALUES ('s1', 'o', 5, 'process', 'h', 3, '', "
        "'admission', ?, 1, 1, " +
            std::string(expires) + ", 1)",
        {state});
  }
};

TEST_F(ExecutionFactsTest, OneActiveRunBringsItsRecoveryAndLinkedRun) {
  AddSession("s1");
  // A completed run must not count as active; otherwise there would be two, and the linked run
  // would not be read.
  AddRun("old", "completed", "2025-01-01T00:00:00Z");
  AddRun("run-1", "running", "2025-01-02T00:00:00Z");
  Exec(
      "INSERT INTO response_runs (session_id, local_run_id, local_turn_id, provider, api, "
      "state, created_at, updated_at) VALUES ('s1', 'lr', 'run-1:t', 'p', 'a', 'q', 'x', 'x')");
  // Expires in the very second of the insert, so by the time of the read the clock stands at or
  // past it.
  AddLease("active", "CAST(strftime('%s','now') AS INTEGER)");

  // The id is passed with spaces around it and has to be trimmed before the lookup. Facts and
  // status come back as a pair.
  auto [facts, status] = ReadSessionExecutionFactsContext(Context::Background(), Dir(), " s1 ");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(facts.SessionID, "s1");
  EXPECT_TRUE(facts.SessionExists);
  EXPECT_TRUE(facts.DatabaseIdentity.ends_with("/sessions.db"));
  ASSERT_EQ(facts.ActiveRuns.size(), 1U);
  EXPECT_EQ(facts.ActiveRuns[0].ID, "run-1");
  EXPECT_FALSE(facts.Recovery);
  ASSERT_TRUE(facts.LinkedResponseRun);
  EXPECT_EQ(facts.LinkedResponseRun->LocalRunID, "lr");
  ASSERT_TRUE(facts.Lease);
  EXPECT_EQ(facts.Lease->Epoch, 3);
  EXPECT_FALSE(facts.Lease->Valid);  // expiring at the database clock is already expired
}

TEST_F(ExecutionFactsTest, TwoActiveRunsReadNeitherRecoveryNorLinkedRun) {
  // The schema allows one active run per session; a database from before that rule may hold
  // more.
  Exec("DROP INDEX idx_session_runs_active_session");
  // The later run is inserted first, yet "a" must come out first, so the result doesn't follow
  // insertion order.
  AddRun("b", "waiting_for_approval", "2025-01-03T00:00:00Z");
  AddRun("a", "queued", "2025-01-02T00:00:00Z");
  // This row would match run "a"; it stays unread only because two runs are active and neither can
  // be singled out.
  Exec(
      "INSERT INTO response_runs (session_id, local_run_id, local_turn_id, provider, api, "
      "state, created_at, updated_at) VALUES ('s1', 'lr', 'a', 'p', 'a', 'q', 'x', 'x')");
  AddLease("active", "CAST(strftime('%s','now') AS INTEGER) + 1");
  auto [facts, status] = ReadSessionExecutionFactsContext(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(status) << status.error().message();
  // No session row was added. The runs and the lease are still reported, so a missing session is a
  // fact and not an error.
  EXPECT_FALSE(facts.SessionExists);
  ASSERT_EQ(facts.ActiveRuns.size(), 2U);
  EXPECT_EQ(facts.ActiveRuns[0].ID, "a");
  EXPECT_FALSE(facts.LinkedResponseRun);
  ASSERT_TRUE(facts.Lease);
  EXPECT_TRUE(facts.Lease->Valid);

  // Touches only the state: a released lease is still returned, but not as valid.
  Exec("UPDATE session_runtime_leases SET state = 'released'");
  auto [released, ok] = ReadSessionExecutionFactsContext(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(released.Lease);
  EXPECT_FALSE(released.Lease->Valid);

  // Spaces alone are trimmed to nothing and rejected, with the error in the second half of the
  // pair.
  auto [blank, err] = ReadSessionExecutionFactsContext(Context::Background(), Dir(), "  ");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "session ID is required");
}

}  // namespace
}  // namespace quarn::session
