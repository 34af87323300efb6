/*
 * Runs recoveries against a session database in which run_1 is still running and has an open turn.
 * The fixture's helpers take the recovery lease, begin an attempt and converge with fixed ids and
 * times; the tests then read the stored rows back by SQL. A test keeps the lease guard in scope
 * while it writes and begins before it converges, except where the lack of one of these is the
 * point. Refusals are checked by their error and by the rows they must leave unchanged.
 */
#include "internal/session/run_recovery.hpp"

#include <gtest/gtest.h>

#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run_fixture.hpp"

namespace quarn::session {
namespace {

using testing::FixedTime;
using testing::MakeIntent;
using testing::MakeMessage;
using testing::MakeRun;

const Context kCtx = Context::Background();

// A run left "running" with its open turn by a process that is gone (it never held a lease
// row, so this process can take the recovery lease at once).
class RunRecoveryTest : public testing::RunLifecycleTest {
 protected:
  void SetUp() override {
    RunLifecycleTest::SetUp();
    StartRun();
  }

  // A failure is recorded here and yields null, so callers assert the pointer before they go on.
  lease::GuardPtr Recover() const {
    auto guard = lease::AcquireRecovery(Dir(), "s1", "run_1");
    EXPECT_TRUE(guard) << guard.error().message();
    return guard ? std::move(*guard) : nullptr;
  }
  Result<SessionRunRecovery> Begin(std::int64_t epoch = 0) const {
    return BeginSessionRunRecoveryContext(kCtx, Dir(), "s1", "run_1", epoch, "admission",
                                          "owner_lost");
  }
  // Carries intent_1 so that a turn without a run id can be matched to this run by its intent.
  static SessionRun Failed() {
    SessionRun run = MakeRun("run_1", "failed");
    run.IntentID = "intent_1";
    run.Error = "owner lost";
    return run;
  }
  // The fixed id lets a second convergence meet the event already stored. Session, run and status
  // stay empty for the convergence to fill in.
  static SessionRunEvent Terminal() {
    SessionRunEvent event;
    event.ID = "recovery-run_1-failed";
    event.EventType = "run_failed";
    event.Timestamp = FixedTime();
    return event;
  }
  // The empty turn status makes closed turns take the run's own status, here "failed".
  Status Converge(const SessionRun& run, std::vector<SessionRunEvent> earlier = {}) const {
    return ConvergeSessionRunRecoveryContext(kCtx, Dir(), run, Terminal(), std::move(earlier), "",
                                             "owner_lost");
  }
  // Needs no WHERE clause, as these tests store at most one recovery row, that of run_1.
  std::string Recovery(std::string_view columns) const {
    return Text("SELECT " + std::string(columns) + " FROM session_run_recoveries");
  }
};

TEST_F(RunRecoveryTest, AttemptsAreCountedAndFailuresCleared) {
  auto guard = Recover();
  ASSERT_TRUE(guard);
  // The lease is already held at this point, so the failure comes from the missing row and not
  // from the lease check.
  Status early = MarkSessionRunRecoveryFailedContext(kCtx, Dir(), "s1", "run_1", "x", std::nullopt);
  ASSERT_FALSE(early);
  EXPECT_TRUE(IsError(early.error(), db::ErrNoRows)) << "nothing to mark before a begin";

  Result<SessionRunRecovery> first = Begin(4);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, "recovering");
  EXPECT_EQ(first->Attempt, 1);
  EXPECT_EQ(first->PreviousLeaseEpoch, 4);
  EXPECT_EQ(first->TriggerSource + " " + first->ReasonCode, "admission owner_lost");
  EXPECT_GT(first->StartedAt.Unix(), 1700000000) << "the database clock";

  ASSERT_TRUE(MarkSessionRunRecoveryFailedContext(kCtx, Dir(), "s1", "run_1", "provider down",
                                                  Time::FromUnix(1900000000)));
  EXPECT_EQ(Recovery("state || ' ' || last_error || ' ' || next_retry_at"),
            "failed provider down 1900000000");
  // The stored attempt 1 becomes 2, and the error and retry time left by the failed mark are gone.
  Result<SessionRunRecovery> second = Begin();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Attempt, 2);
  EXPECT_EQ(second->State, "recovering");
  EXPECT_EQ(second->LastError, "");
  EXPECT_FALSE(second->NextRetryAt);

  // Stores an error and a retry time again, so that the detached mark has something to clear.
  ASSERT_TRUE(MarkSessionRunRecoveryFailedContext(kCtx, Dir(), "s1", "run_1", "again",
                                                  Time::FromUnix(1900000000)));
  ASSERT_TRUE(MarkSessionRunRecoveryDetachedContext(kCtx, Dir(), "s1", "run_1"));
  // IFNULL is needed because a NULL operand would turn the whole concatenation into NULL. The two
  // spaces in the expected text enclose the empty error.
  EXPECT_EQ(Recovery("state || ' ' || last_error || ' ' || IFNULL(next_retry_at, '<null>')"),
            "detached_remote  <null>");

  // The session id is a space and not an empty string: blank ids count as missing too.
  Result<SessionRunRecovery> blank =
      BeginSessionRunRecoveryContext(kCtx, Dir(), " ", "run_1", 0, "admission", "owner_lost");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session recovery identity is required");
}

// Only the holder of the run's recovery lease writes.
TEST_F(RunRecoveryTest, WritesNeedTheRecoveryLeaseOfTheRun) {
  // Recover() has not been called, so the binding check refuses the begin before a row is written.
  Result<SessionRunRecovery> unleased = Begin();
  ASSERT_FALSE(unleased);
  EXPECT_TRUE(IsError(unleased.error(), lease::ErrRuntimeLeaseLost));

  {
    auto guard = Recover();
    ASSERT_TRUE(guard);
    // The lease is held here but bound to run_1, so asking for run_2 gives the mismatch error and
    // not the lost one.
    Result<SessionRunRecovery> other_run =
        BeginSessionRunRecoveryContext(kCtx, Dir(), "s1", "run_2", 0, "admission", "owner_lost");
    ASSERT_FALSE(other_run);
    EXPECT_TRUE(IsError(other_run.error(), lease::ErrRuntimeLeaseRunMismatch))
        << other_run.error().message();
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM session_run_recoveries"), 0);
}

TEST_F(RunRecoveryTest, ConvergenceEndsTheRunItsEventsAndTurnsOnceAndMayBeRepeated) {
  // A second open turn row of the same intent whose start names no run, and one of another
  // intent (seeded: the store itself keeps one open turn per session).
  Exec(
      "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES "
      "('s1', 'ts-2', 'turn_start', NULL, '2025-01-01T00:00:00Z', "
      "'{\"type\":\"turn_start\",\"turnId\":\"turn-2\"}')");
  Exec(
      "INSERT INTO conversation_turns (id, session_id, intent_id, kind, status, start_seq, "
      "started_at) VALUES ('turn-2', 's1', 'intent_1', 'conversation', 'open', 90, "
      "'2025-01-01T00:00:00Z'), ('turn-3', 's1', 'intent_9', 'conversation', 'open', 91, "
      "'2025-01-01T00:00:00Z')");
  auto guard = Recover();
  ASSERT_TRUE(guard);
  ASSERT_TRUE(Begin());

  SessionRunEvent noticed;
  noticed.ID = "recovery-run_1-noticed";
  noticed.EventType = "run_recovery_started";
  // Malformed JSON on purpose: the stored event is expected to hold {} in its place.
  noticed.Data = "{oops";
  Status converged = Converge(Failed(), {noticed});
  ASSERT_TRUE(converged) << converged.error().message();

  EXPECT_EQ(RunColumn("status || ' ' || error || ' ' || finished_at || ' ' || updated_at", "run_1"),
            "failed owner lost 2025-03-14T09:30:05.25+01:00 2025-03-14T09:30:05.25+01:00");
  // The two colons in a row after the first event's data are its empty status; only the terminal
  // event takes over the run's status.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || data || ':' || status || ':' || timestamp, ' ') "
                 "FROM (SELECT * FROM session_run_events WHERE event_type <> 'run_started' "
                 "ORDER BY seq)"),
            "recovery-run_1-noticed:{}::2025-03-14T09:30:05.25+01:00 "
            "recovery-run_1-failed:{}:failed:2025-03-14T09:30:05.25+01:00")
      << "earlier events first, each taking the terminal time";
  // turn-1 belongs by its run id and turn-2 by intent_1, while turn-3 has intent_9 and stays open.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || status, ' ') FROM (SELECT * FROM "
                 "conversation_turns ORDER BY id)"),
            "turn-1:failed turn-2:failed turn-3:open");
  // turn-2 started without a run, yet its end entry names run_1, the run that closed it.
  EXPECT_EQ(Text("SELECT group_concat(json_extract(data, '$.turnId') || ':' || "
                 "json_extract(data, '$.runId') || ':' || json_extract(data, '$.stopReason'), ' ') "
                 "FROM (SELECT * FROM entries WHERE type = 'turn_end' ORDER BY seq)"),
            "turn-1:run_1:owner_lost turn-2:run_1:owner_lost");
  // The terminal time 09:30:05.25+01:00 is 08:30:05.25 in UTC, which in whole seconds is
  // 1741941005. Completion follows the event's time, not the database clock.
  EXPECT_EQ(Recovery("state || ' ' || completed_at || ' ' || updated_at"),
            "completed 1741941005 1741941005");

  const auto after = Counts();
  // The run accepts the status it already has, the event ids are already stored, and no open turn
  // of the run is left to close.
  ASSERT_TRUE(Converge(Failed(), {noticed}));
  EXPECT_EQ(Counts(), after) << "a repeated convergence stores nothing twice";
}

TEST_F(RunRecoveryTest, RefusedConvergenceWritesNothing) {
  auto guard = Recover();
  ASSERT_TRUE(guard);
  const auto before = Counts();

  // The run's update comes before the recovery row is found missing, so a status still "running"
  // shows that the earlier steps were undone.
  Status unbegun = Converge(Failed());
  ASSERT_FALSE(unbegun);
  EXPECT_EQ(unbegun.error().message(), "session recovery record not found: run_1");
  EXPECT_EQ(RunColumn("status", "run_1"), "running");
  EXPECT_EQ(Counts(), before);

  ASSERT_TRUE(Begin());
  struct Case {
    std::string name;
    SessionRun run;
    std::vector<SessionRunEvent> earlier;
    std::string error;
  };
  SessionRunEvent foreign;
  foreign.ID = "e-1";
  foreign.EventType = "note";
  foreign.RunID = "run_9";
  SessionRunEvent unnamed;
  unnamed.EventType = "note";
  // The two status cases are refused before a transaction is opened. The two event cases fail
  // after the run's status was updated inside one, so for them the checks below prove the
  // rollback.
  const std::vector<Case> cases = {
      {"non-terminal status",
       MakeRun("run_1", "running"),
       {},
       "recovered run status must be terminal: running"},
      {"blank status",
       MakeRun("run_1", " "),
       {},
       "recovered run identity and terminal status are required"},
      {"event of another run", Failed(), {foreign}, "recovery event identity does not match run"},
      {"event without id", Failed(), {unnamed}, "recovery event identity and type are required"},
  };
  for (const Case& c : cases) {
    Status got = Converge(c.run, c.earlier);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(RunColumn("status", "run_1"), "running") << c.name;
    EXPECT_EQ(Recovery("state"), "recovering") << c.name;
  }

  // The run ended elsewhere meanwhile: only its own status converges.
  Exec("UPDATE session_runs SET status = 'completed' WHERE id = 'run_1'");
  // A completed run is no allowed predecessor of "failed", so the update changes no row.
  Status other_end = Converge(Failed());
  ASSERT_FALSE(other_end);
  EXPECT_EQ(other_end.error().message(), "recovery target run is no longer active: run_1");
  // The refusal comes before the turns are reached, so turn-1 keeps its state.
  EXPECT_EQ(Text("SELECT status FROM conversation_turns WHERE id = 'turn-1'"), "open");
  // The same run and intent with the status that is already stored: this convergence goes through,
  // so a run that ended elsewhere can still have its recovery completed.
  SessionRun completed = Failed();
  completed.Status = "completed";
  EXPECT_TRUE(Converge(completed));
}

}  // namespace
}  // namespace quarn::session
