/*
 * Drives the finish of a run against a session database that already holds run_1, its prompt and
 * its open turn-1. Small builders supply a finished run, a delivery plan and a terminal event; the
 * cases vary parts of them and check the stored rows through SQL. Row counts taken before and
 * after a call show that a refused or repeated finish added nothing. The last case goes below the
 * finish and calls the step that appends the answer directly.
 */
#include "internal/session/run_finish.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/fork.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/run_entries.hpp"
#include "internal/session/run_fixture.hpp"

namespace quarn::session {
namespace {

using testing::FixedTime;
using testing::MakeIntent;
using testing::MakeMessage;
using testing::MakeRun;

class RunFinishTest : public testing::RunLifecycleTest {
 protected:
  void SetUp() override {
    RunLifecycleTest::SetUp();
    StartRun();
  }

  // The answer's role is left empty, so the finish must supply "assistant" itself, and it has no
  // time, so the finish time has to stand in.
  static SessionRun Finished(std::string status = "completed", std::string answer = "answer") {
    SessionRun run = MakeRun("run_1", std::move(status));
    run.FinishedAt = FixedTime();
    run.Error = "";
    run.AssistantMessage = MakeMessage("", std::move(answer));
    return run;
  }
  // The session is left blank, and the run too by default, so the finish fills both from the run;
  // a run id such as run_9 provokes the identity refusal.
  static DeliveryPlan Plan(std::string run_id = "") {
    DeliveryPlan plan;
    plan.Intent.ID = "delivery-1";
    plan.Intent.RunID = std::move(run_id);
    plan.Intent.Platform = "wechat";
    plan.Intent.TargetID = "user-1";
    plan.Intent.TransportContext = "{}";
    DeliveryOperation op;
    op.ID = "op-1";
    op.OperationKey = "text";
    op.OperationKind = "send_text";
    op.Sequence = 1;
    op.IdempotencyKey = "idem-1";
    op.PayloadDigest = "sha256:1";
    plan.Operations = {op};
    return plan;
  }
  // No id, status or time is set, and Data is not JSON, which puts the defaults of the finish and
  // of the row conversion to use.
  static SessionRunEvent Completed() {
    SessionRunEvent event;
    event.EventType = "run_completed";
    event.Source = "cli";
    event.Data = "not json";
    return event;
  }
  Result<std::string> Finish(const SessionRun& run, std::string_view turn = "turn-1",
                             std::string_view status = "completed") const {
    return FinishSessionRunAndConversationTurn(Dir(), turn, status, "end_turn", run, Completed());
  }
  std::int64_t TurnEnds() const {
    return Int("SELECT COUNT(*) FROM entries WHERE type = 'turn_end'");
  }
};

// Logs written while the agent closed the turn itself hold the answer after the turn_end.
// They keep forking whole, the answer included.
TEST_F(RunFinishTest, AnAnswerStoredAfterItsTurnEndStillForksWhole) {
  // Closing the turn first gives turn_end the lower seq; the finish then appends the answer, finds
  // the turn closed and adds no second turn_end.
  ASSERT_TRUE(EndConversationTurn(Dir(), "s1", "turn-1", "completed", "end_turn", FixedTime()));
  ASSERT_TRUE(Finish(Finished()));
  EXPECT_EQ(TurnEnds(), 1);
  const std::int64_t end = Int("SELECT seq FROM entries WHERE type = 'turn_end'");
  const std::int64_t answer = Int(
      "SELECT MAX(seq) FROM entries WHERE type = 'message' AND "
      "json_extract(data, '$.message.role') = 'assistant'");
  ASSERT_LT(end, answer) << "the fixture has the old shape";

  ForkOptions whole;
  whole.SourceSessionID = "s1";
  whole.RequestID = "legacy-whole";
  auto forked = ForkSession(Context::Background(), Dir(), whole);
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(forked->ForkKind, "session");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entries WHERE session_id = ? AND type = 'message' AND "
                "json_extract(data, '$.message.role') = 'assistant'",
                {forked->SessionID}),
            1)
      << "the answer comes along";
}

TEST_F(RunFinishTest, FinishWritesEverythingTogetherAndARepeatWritesNothingMore) {
  SessionRun run = Finished();
  run.DeliveryPlan = Plan();
  const std::string user_entry = "run-user-run_1";

  Result<std::string> id = Finish(run);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "run-terminal-run_1-run_completed");
  // Fraction and offset must survive: the time is stored as text and not turned into UTC.
  EXPECT_EQ(RunColumn("status || ' ' || finished_at", "run_1"),
            "completed 2025-03-14T09:30:05.25+01:00");
  // The answer follows the prompt; the turn's end follows the answer.
  EXPECT_EQ(Text("SELECT parent_id FROM entries WHERE id = 'run-assistant-run_1'"), user_entry);
  EXPECT_EQ(EntryJSON("run-assistant-run_1", "$.message.role"), "assistant");
  EXPECT_EQ(EntryJSON("run-assistant-run_1", "$.timestamp"), "2025-03-14T09:30:05.25+01:00")
      << "an answer without a time takes the finish time";
  const std::string turn_end = Text("SELECT id FROM entries WHERE type = 'turn_end'");
  EXPECT_EQ(Text("SELECT parent_id FROM entries WHERE id = ?", {turn_end}), "run-assistant-run_1");
  EXPECT_EQ(EntryJSON(turn_end, "$.runId") + " " + EntryJSON(turn_end, "$.intentId") + " " +
                EntryJSON(turn_end, "$.status") + " " + EntryJSON(turn_end, "$.stopReason"),
            "run_1 intent_1 completed end_turn");
  // SQLite gives 1 for a true comparison, so the trailing 1 means that end_seq is the seq of the
  // turn_end entry.
  EXPECT_EQ(Text("SELECT status || ' ' || (end_seq = (SELECT seq FROM entries WHERE id = ?)) "
                 "FROM conversation_turns WHERE id = 'turn-1'",
                 {turn_end}),
            "completed 1");
  // The three values come from three places: {} replaces the invalid Data, completed is copied
  // from the run, and cli is the event's own source.
  EXPECT_EQ(Text("SELECT data || ' ' || status || ' ' || source FROM session_run_events "
                 "WHERE id = ?",
                 {*id}),
            "{} completed cli");
  EXPECT_EQ(Text("SELECT session_id || ' ' || run_id || ' ' || status FROM delivery_intents"),
            "s1 run_1 pending")
      << "the plan takes the run's identity";

  // A finish that is repeated (its first commit went unacknowledged) changes nothing more.
  const auto after_first = Counts();
  Result<std::string> again = Finish(run);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(Counts(), after_first);
  EXPECT_EQ(TurnEnds(), 1);

  // Another answer under the same entry, or another end, is refused and changes nothing.
  SessionRun other = Finished("completed", "another answer");
  // The status alone would pass as a repeat, so the refusal has to come from comparing the answer
  // with the stored entry.
  Result<std::string> conflict = Finish(other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "assistant entry run-assistant-run_1 conflicts with the terminal message");
  // The answer is the stored one again, so the transition from completed to failed is what gets
  // refused.
  Result<std::string> failed = Finish(Finished("failed"), "turn-1", "failed");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"(invalid session run transition "completed" -> "failed")");
  EXPECT_EQ(Counts(), after_first);
  EXPECT_EQ(RunColumn("status", "run_1"), "completed");
}

// Whatever fails, the run stays as it was and the finish can be tried again as a whole.
TEST_F(RunFinishTest, RefusedFinishesLeaveTheRunAsItWas) {
  const auto before = Counts();
  struct Case {
    std::string name;
    std::function<void(SessionRun&, std::string&)> change;
    std::string error;
  };
  // The first three are refused after the status update has run inside the transaction, the
  // invalid plan even after the answer and the turn end, so they prove the rollback; the last two
  // are refused before the database is opened.
  const std::vector<Case> cases = {
      {"plan of another run", [](SessionRun& r, std::string&) { r.DeliveryPlan = Plan("run_9"); },
       "delivery plan identity does not match terminal Run"},
      {"invalid plan",
       [](SessionRun& r, std::string&) {
         r.DeliveryPlan = Plan();
         // op-1 is the only operation of the plan, so op-2 cannot be found.
         r.DeliveryPlan->Operations[0].DependsOn = "op-2";
       },
       "create terminal delivery plan: delivery operation op-1 depends on a missing or later "
       "operation"},
      {"answer as a user message",
       [](SessionRun& r, std::string&) { r.AssistantMessage->Role = "user"; },
       "runtime assistant entry must have assistant role"},
      {"turn without status", [](SessionRun&, std::string& status) { status.clear(); },
       "conversation turn status is required"},
      {"no identity", [](SessionRun& r, std::string&) { r.Status.clear(); },
       "session run identity and terminal status are required"},
  };
  for (const Case& c : cases) {
    SessionRun run = Finished();
    std::string status = "completed";
    c.change(run, status);
    Result<std::string> got = Finish(run, "turn-1", status);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(Counts(), before) << c.name;
    EXPECT_EQ(RunColumn("status", "run_1"), "running") << c.name;
  }

  // The update matches no row and the lookup that follows reports the missing run; session s1
  // itself exists.
  Result<std::string> missing = Finish(MakeRun("run_none", "completed"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), db::ErrNoRows));

  // Kept last, since a foreign lease on s1 would stop a later finish of its runs at the lease
  // check.
  AddForeignLease("s1");
  Result<std::string> fenced = Finish(Finished());
  ASSERT_FALSE(fenced);
  EXPECT_TRUE(IsError(fenced.error(), lease::ErrRuntimeLeaseLost));
  EXPECT_EQ(Counts(), before);
}

// Shows that the finish time and the answer are optional, and that ending the run does not close a
// turn that was not named: turn-1 stays open.
TEST_F(RunFinishTest, WithoutATurnOrFinishTime) {
  SessionRun run = Finished("cancelled");
  run.FinishedAt.reset();
  run.AssistantMessage.reset();
  Result<std::string> id = Finish(run, "turn-none", "cancelled");
  ASSERT_TRUE(id) << id.error().message();
  // IFNULL is needed because joining NULL to text with || gives NULL in SQLite, which would hide
  // the status too.
  EXPECT_EQ(RunColumn("status || ' ' || IFNULL(finished_at, '<null>')", "run_1"),
            "cancelled <null>");
  EXPECT_EQ(TurnEnds(), 0) << "a turn id that no turn has closes nothing";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entries WHERE id = 'run-assistant-run_1'"), 0);
  EXPECT_EQ(Text("SELECT status FROM conversation_turns WHERE id = 'turn-1'"), "open");
  Result<std::string> completed = Finish(Finished());
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().message(),
            R"(invalid session run transition "cancelled" -> "completed")");
}

// The answer entry under its fixed id: the same answer is recognised, anything else there
// is refused.
TEST_F(RunFinishTest, AnswerEntries) {
  // Runs the answer step in a transaction of its own, without the lease test or the status update
  // of a finish; StartRun stored only run_1, so run_x and run_y have no row.
  auto append = [&](const SessionRun& run) {
    return dao::WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) {
      return appendRunAssistantMessageTx(Context::Background(), tx, run);
    });
  };
  // Neither the message nor the run carries a time here, so the stored timestamp falls back to the
  // epoch.
  SessionRun timeless = MakeRun("run_x", "completed");
  timeless.AssistantMessage = MakeMessage("assistant", "hi");
  ASSERT_TRUE(append(timeless));
  EXPECT_EQ(EntryJSON("run-assistant-run_x", "$.timestamp"), "1970-01-01T00:00:00Z")
      << "never the clock, so a repeat writes the same message";
  ASSERT_TRUE(append(timeless));

  // The id exists in the same session but belongs to a turn_start entry, so the type is what gets
  // refused.
  SessionRun onto_turn_entry = MakeRun("run_y", "completed");
  onto_turn_entry.AssistantEntryID =
      Text("SELECT id FROM entries WHERE type = 'turn_start' LIMIT 1");
  onto_turn_entry.AssistantMessage = MakeMessage("assistant", "hi");
  Status wrong_type = append(onto_turn_entry);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message(), "assistant entry " + onto_turn_entry.AssistantEntryID +
                                              " belongs to another session or entry type");

  // This entry is a message of the right session, so it passes that check; the text is the same
  // "question" and the role is what differs.
  SessionRun onto_prompt = MakeRun("run_1", "completed");
  onto_prompt.AssistantEntryID = "run-user-run_1";
  onto_prompt.AssistantMessage = MakeMessage("assistant", "question");
  Status other_message = append(onto_prompt);
  ASSERT_FALSE(other_message);
  EXPECT_EQ(other_message.error().message(),
            "assistant entry run-user-run_1 conflicts with the terminal message");

  const provider::Message m = MakeMessage("assistant", "hi");
  const std::string print = RunAssistantMessageFingerprint("run_x", m);
  // Seven characters for the prefix and 64 for the digest, which is 32 bytes in hex.
  EXPECT_EQ(print.size(), 7u + 64u);
  EXPECT_TRUE(print.starts_with("sha256:"));
  EXPECT_NE(print, RunAssistantMessageFingerprint("run_z", m)) << "the run is part of it";
}

}  // namespace
}  // namespace quarn::session
