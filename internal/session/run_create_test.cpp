/*
 * Runs the creation functions against a database and reads the result back with SQL, beside the
 * lease as the process sees it. It covers first runs of an intent, later attempts and runs without
 * an intent, then the ways a creation is refused. Failing cases compare Counts() from before and
 * after the call, because a refused creation must leave no rows behind.
 */
#include "internal/session/run_create.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/dao/input_resource_dao.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run_fixture.hpp"
#include "internal/session/runtime_submission.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::session {
namespace {

using testing::FixedTime;
using testing::MakeIntent;
using testing::MakeMessage;
using testing::MakeRun;

// Adds a way to seed input resources and two views of the lease. The stored row and the in-memory
// binding are read separately because creation changes the first inside the transaction and the
// second after the commit, so one could be right while the other is wrong.
class RunCreateTest : public testing::RunLifecycleTest {
 protected:
  // Returns void because ASSERT_TRUE needs that. A failed insert marks the test as failed but
  // leaves only this helper, so the calling test goes on.
  void Resource(std::string id) const {
    dao::InputResourceRecord row;
    row.ID = std::move(id);
    row.SessionID = "s1";
    row.Kind = "image";
    row.RelativePath = ".quarn/input/" + row.ID;
    row.Status = "prepared";
    row.CreatedAt = "2025-01-01T00:00:00Z";
    db::Database database = DB();
    Status st = dao::InputResourceDAO::Insert(Context::Background(), database, row);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The lease row's binding as "<purpose>/<run id>".
  std::string LeaseRow() const {
    // An unbound lease has an empty run_id and reads "admission/". A NULL there would turn the
    // whole || expression into NULL.
    return Text("SELECT purpose || '/' || run_id FROM session_runtime_leases WHERE session_id = ?",
                {"s1"});
  }
  std::string Binding() const {
    auto [binding, held] = lease::CurrentRuntimeLeaseBinding(Dir(), "s1");
    // Keeps "no lease held" distinct from a lease that is held but names no run.
    if (!held) return "<none>";
    return binding.Purpose + "/" + binding.RunID;
  }
};

// A prompt accepted under the admission lease: everything the agent needs exists after one
// commit, and the lease is bound to the run in the row and in memory.
TEST_F(RunCreateTest, FirstRunOfAnIntentWritesEverythingInOneCommit) {
  Resource("res-b");
  Resource("res-a");
  auto guard = lease::AcquireExecutionAdmission(Dir(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  // The starting point: purpose admission and no run. The creation below has to move both views to
  // "execution/run_1".
  ASSERT_EQ(Binding(), "admission/");

  ExecutionIntent intent = MakeIntent("intent_1");
  // Not valid JSON, so the stored request becomes {}, while the valid policy is kept as written;
  // the first query below checks both.
  intent.Request = "not json";
  intent.Policy = R"({"approval":"ask"})";
  intent.CreatedAt = FixedTime();
  SessionRun run = MakeRun("run_1");
  // Empty usage and broken error info are replaced rather than refused, which is why the three
  // JSON columns join to "{}{}{}" below.
  run.Usage = "";
  run.ErrorInfo = "{broken";
  run.InputResourceIDs = {"res-b", "res-a"};
  // The spaces must be gone in the stored row, which is expected to hold "key-1".
  run.SubmissionKeyHash = " key-1 ";
  run.SubmissionScope = "http";
  // The role is left empty on purpose: the stored entry must come out with role "user".
  run.UserMessage = MakeMessage("", "hello");
  SessionRunEvent event;
  event.EventType = "run_started";
  ConversationTurn turn;
  turn.ID = "turn-1";
  turn.SessionID = "s1";
  turn.Attempt = 1;

  Result<std::string> event_id =
      createExecutionIntentAndSessionRunEvent(Dir(), &turn, intent, run, event);
  ASSERT_TRUE(event_id) << event_id.error().message();
  EXPECT_EQ(event_id->size(), 16u);
  EXPECT_EQ(turn.RunID, "run_1") << "the caller sees the ids filled in";
  EXPECT_EQ(turn.IntentID, "intent_1");

  EXPECT_EQ(Text("SELECT request_json || ' ' || policy_json || ' ' || created_at FROM "
                 "session_execution_intents WHERE id = 'intent_1'"),
            R"({} {"approval":"ask"} 2025-03-14T09:30:05.25+01:00)");
  EXPECT_EQ(
      RunColumn("intent_id || ' ' || attempt || ' ' || started_at || ' ' || updated_at", "run_1"),
      "intent_1 1 2025-03-14T09:30:05.25+01:00 2025-03-14T09:30:05.25+01:00")
      << "the run starts when the intent was accepted";
  EXPECT_EQ(RunColumn("usage_json || error_info_json || progress_json", "run_1"), "{}{}{}");
  // The event was given nothing but its type, so its session, run, status, source, model, mode and
  // time have to come from the run, and the unset data is stored as {}.
  EXPECT_EQ(Text("SELECT session_id || ' ' || run_id || ' ' || status || ' ' || source || ' ' || "
                 "model || ' ' || mode || ' ' || timestamp || ' ' || data FROM "
                 "session_run_events WHERE id = ?",
                 {*event_id}),
            "s1 run_1 running cli m1 build 2025-03-14T09:30:05.25+01:00 {}");

  // The log: the turn opens, then the prompt follows it.
  const std::string turn_start =
      Text("SELECT id FROM entries WHERE session_id = 's1' AND type = 'turn_start' ORDER BY seq");
  // AppendMessage takes the log's current leaf as parent, so this fails if the prompt is ever
  // written before the turn opens.
  EXPECT_EQ(Text("SELECT parent_id FROM entries WHERE id = 'run-user-run_1'"), turn_start);
  EXPECT_EQ(EntryJSON("run-user-run_1", "$.message.role"), "user");
  EXPECT_EQ(EntryJSON("run-user-run_1", "$.timestamp"), "2025-03-14T09:30:05.25+01:00");
  EXPECT_EQ(EntryJSON(turn_start, "$.runId"), "run_1");
  EXPECT_EQ(Text("SELECT status || ' ' || intent_id FROM conversation_turns WHERE id = 'turn-1'"),
            "open intent_1");

  // The subquery sorts the rows before they are joined, so the expected text does not depend on
  // the order in which the resources were inserted or listed.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || run_id || ':' || status, ' ') FROM "
                 "(SELECT * FROM input_resources ORDER BY id)"),
            "res-a:run_1:attached res-b:run_1:attached");
  EXPECT_EQ(Text("SELECT key_hash || ' ' || scope || ' ' || intent_id || ' ' || run_id FROM "
                 "runtime_submissions"),
            "key-1 http intent_1 run_1");
  EXPECT_EQ(LeaseRow(), "execution/run_1");
  EXPECT_EQ(Binding(), "execution/run_1");

  Result<std::optional<ExecutionIntent>> read = GetExecutionIntent(Dir(), "intent_1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Policy, R"({"approval":"ask"})");
  EXPECT_EQ(FormatRFC3339Nano((*read)->CreatedAt), "2025-03-14T09:30:05.25+01:00");
  // An unknown id is a successful read with an empty optional, not an error.
  Result<std::optional<ExecutionIntent>> absent = GetExecutionIntent(Dir(), "intent_none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// Any step that fails after the transaction began rolls all of it back, and the in-memory
// lease never sees the run.
TEST_F(RunCreateTest, AFailedCreationLeavesNothingAndTheLeaseUnbound) {
  // The rows seeded from here on each set a conflict for one case: a taken intent id, a used
  // submission key, an attached resource and an occupied entry id.
  Resource("res-taken");
  // The old run is completed, so it does not count as the session's active run and cannot be what
  // refuses run_1.
  Exec(
      "INSERT INTO session_runs (id, session_id, intent_id, status, started_at, updated_at) "
      "VALUES ('run_old', 's1', 'intent_old', 'completed', '2025-01-01T00:00:00Z', "
      "'2025-01-01T00:00:00Z')");
  Exec(
      "INSERT INTO session_execution_intents (id, session_id, created_at) VALUES "
      "('intent_old', 's1', '2025-01-01T00:00:00Z')");
  Exec(
      "INSERT INTO runtime_submissions (id, session_id, scope, key_hash, intent_id, run_id, "
      "created_at) VALUES ('sub-1', 's1', 'http', 'key-1', 'intent_old', 'run_old', "
      "'2025-01-01T00:00:00Z')");
  Exec("UPDATE input_resources SET run_id = 'run_old', status = 'attached'");
  // This is the id that runUserEntryID derives for run_1, "run-user-" followed by "run_1", so a
  // prompt of that run collides with it.
  Exec(
      "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES ('s1', "
      "'run-user-run_1', 'message', NULL, '2025-01-01T00:00:00Z', '{}')");
  auto guard = lease::AcquireExecutionAdmission(Dir(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  // Taken after the seeding and the admission, so only rows left by a failed creation can make a
  // difference.
  const auto before = Counts();

  // Each change breaks one thing in otherwise valid arguments. The error text is compared as a
  // prefix, since the cause may follow it, and the predicate looks at the error's type where that
  // matters.
  struct Case {
    std::string name;
    std::function<void(ExecutionIntent&, SessionRun&)> change;
    std::string error;
    std::function<bool(const Error&)> is;
  };
  const std::vector<Case> cases = {
      {"intent id taken", [](ExecutionIntent& i, SessionRun&) { i.ID = "intent_old"; },
       "create execution intent: ", [](const Error&) { return true; }},
      {"repeated submission",
       [](ExecutionIntent&, SessionRun& r) {
         r.SubmissionKeyHash = "key-1";
         r.SubmissionScope = "http";
       },
       "reserve runtime submission: runtime submission already exists: Run run_old",
       [](const Error& e) {
         // The typed error must still be found beneath the "reserve runtime submission: " prefix,
         // because it carries the run that already holds the key.
         const RuntimeSubmissionError* refused = AsRuntimeSubmissionError(e);
         return IsError(e, ErrRuntimeSubmissionExists) && refused != nullptr &&
                refused->Existing.RunID == "run_old";
       }},
      {"resource of another intent",
       [](ExecutionIntent&, SessionRun& r) { r.InputResourceIDs = {"res-taken"}; },
       "bind input resources to session run: input resource res-taken is already attached to "
       "another Run",
       [](const Error&) { return true; }},
      {"user entry id in the log",
       [](ExecutionIntent&, SessionRun& r) { r.UserMessage = MakeMessage("user", "hi"); },
       "create session user entry: append runtime user entry: ", [](const Error&) { return true; }},
  };
  // Every case uses run_1 and turn-1 again. That works because the case before it was rolled back;
  // leftover rows would make the next one fail for the wrong reason.
  for (const Case& c : cases) {
    ExecutionIntent intent = MakeIntent("intent_1");
    SessionRun run = MakeRun("run_1");
    c.change(intent, run);
    SessionRunEvent event;
    event.EventType = "run_started";
    ConversationTurn turn;
    turn.ID = "turn-1";
    turn.SessionID = "s1";
    Result<std::string> got =
        createExecutionIntentAndSessionRunEvent(Dir(), &turn, intent, run, event);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.error))
        << c.name << ": " << got.error().message();
    EXPECT_TRUE(c.is(got.error())) << c.name;
    EXPECT_EQ(Counts(), before) << c.name;
    EXPECT_EQ(LeaseRow(), "admission/") << c.name;
    EXPECT_EQ(Binding(), "admission/") << c.name;
  }
}

TEST_F(RunCreateTest, BadArgumentsOpenNothing) {
  // A directory without a database. The last check of the test expects that sessions.db still does
  // not exist, which holds only if arguments are refused before the database is opened.
  testsupport::TempDir empty;
  const std::string dir = empty.path().string();
  struct Case {
    std::string name;
    std::function<void(ExecutionIntent&, SessionRun&, ConversationTurn&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"intent id", [](auto& i, auto&, auto&) { i.ID = ""; },
       "execution intent ID and session ID are required"},
      {"run status", [](auto&, auto& r, auto&) { r.Status = ""; },
       "session run ID, session ID, and status are required"},
      {"sessions differ", [](auto&, auto& r, auto&) { r.SessionID = "s2"; },
       "execution intent and session run must belong to the same session"},
      {"run of another intent", [](auto&, auto& r, auto&) { r.IntentID = "intent_9"; },
       "session run intent ID does not match execution intent"},
      {"turn of another session", [](auto&, auto&, auto& t) { t.SessionID = ""; },
       "conversation turn identity does not match run"},
      {"turn of another run", [](auto&, auto&, auto& t) { t.RunID = "run_9"; },
       "conversation turn identity does not match run"},
      {"usage not JSON", [](auto&, auto& r, auto&) { r.Usage = "{tokens"; },
       "session run usage is not valid JSON"},
      {"context usage not JSON", [](auto&, auto& r, auto&) { r.ContextUsage = "12 tokens"; },
       "session run context usage is not valid JSON"},
  };
  for (const Case& c : cases) {
    ExecutionIntent intent = MakeIntent("intent_1");
    SessionRun run = MakeRun("run_1");
    ConversationTurn turn;
    turn.ID = "turn-1";
    turn.SessionID = "s1";
    c.change(intent, run, turn);
    // The event is blank in every case, yet the expected errors name the intent, the run or the
    // turn, so those problems must be reported ahead of any about the event.
    Result<std::string> got =
        createExecutionIntentAndSessionRunEvent(dir, &turn, intent, run, SessionRunEvent{});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  SessionRunEvent unnamed;
  // The empty SessionID would be filled from the run, so the foreign run id alone causes the
  // refusal.
  unnamed.RunID = "run_9";
  unnamed.EventType = "run_started";
  Result<std::string> event_of_other_run =
      createSessionRunAndEvent(dir, nullptr, MakeRun("run_1"), unnamed);
  ASSERT_FALSE(event_of_other_run);
  EXPECT_EQ(event_of_other_run.error().message(), "session run event identity does not match run");
  Result<std::string> no_type =
      createSessionRunAndEvent(dir, nullptr, MakeRun("run_1"), SessionRunEvent{});
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().message(), "session run event type is required");
  // The empty second argument is the run's status. This path has its own wording for it, different
  // from the one the intent path gives in the table above.
  Status no_status = CreateSessionRun(dir, MakeRun("run_1", ""));
  ASSERT_FALSE(no_status);
  EXPECT_EQ(no_status.error().message(), "session run status is required");
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "sessions.db"));
}

// Later attempts of a stored intent, and runs without one.
TEST_F(RunCreateTest, LaterAttemptsAndPlainRuns) {
  auto guard = lease::AcquireExecutionAdmission(Dir(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();

  // A run created already ended takes no lease.
  SessionRun ended = MakeRun("run_done", "completed");
  // An attempt below 1 is raised to 1, while usage that is already valid JSON is stored as given.
  ended.Attempt = 0;
  ended.Usage = R"({"input":3})";
  ASSERT_TRUE(CreateSessionRun(Dir(), ended));
  EXPECT_EQ(RunColumn("attempt || ' ' || usage_json", "run_done"), R"(1 {"input":3})");
  // The terminal status skipped the binding, so the lease is still free for run_2.
  EXPECT_EQ(Binding(), "admission/");

  SessionRun retry = MakeRun("run_2");
  retry.IntentID = "intent_1";
  retry.RetryOf = "run_done";
  retry.Attempt = 2;
  retry.StartedAt = FixedTime();
  SessionRunEvent started;
  started.EventType = "run_retried";
  // An array instead of an object, to show that the event's data reaches its column unchanged.
  started.Data = "[1,2]";
  // RunID and IntentID stay empty here so that applyTurnDefaults has to fill them, with "run_2"
  // and "intent_1".
  ConversationTurn turn;
  turn.ID = "turn-2";
  turn.SessionID = "s1";
  Result<std::string> id = createSessionRunAndEvent(Dir(), &turn, retry, started);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(turn.RunID, "run_2");
  EXPECT_EQ(turn.IntentID, "intent_1");
  EXPECT_EQ(Text("SELECT timestamp || ' ' || data || ' ' || status FROM session_run_events "
                 "WHERE id = ?",
                 {*id}),
            "2025-03-14T09:30:05.25+01:00 [1,2] running")
      << "the event happened when the run started";
  EXPECT_EQ(Binding(), "execution/run_2");
  EXPECT_EQ(LeaseRow(), "execution/run_2");

  // One active run per session: the second is refused at its row.
  Status second = CreateSessionRun(Dir(), MakeRun("run_3"));
  ASSERT_FALSE(second);
  const std::optional<int> code = db::SQLiteErrorCode(second.error());
  // An extended SQLite code keeps the primary code in its low byte: a unique violation is 2067,
  // and 2067 & 0xff is 19, the general constraint code. The mask therefore accepts whichever kind
  // of constraint refused the row.
  EXPECT_TRUE(code && (*code & 0xff) == db::kSQLiteConstraint) << second.error().message();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM session_runs WHERE id = 'run_3'"), 0);

  // A session without a lease row: nothing to bind, the run is still created.
  AddSession("s2");
  // The status is non-terminal, so the bind step does run and has to succeed without finding a
  // lease row.
  ASSERT_TRUE(CreateSessionRun(Dir(), MakeRun("run_s2", "running", "s2")));
  EXPECT_EQ(RunColumn("status", "run_s2"), "running");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM session_runtime_leases WHERE session_id = 's2'"), 0);
}

TEST_F(RunCreateTest, AnotherOwnersLeaseRefusesCreation) {
  AddForeignLease("s1");
  const auto before = Counts();
  Status plain = CreateSessionRun(Dir(), MakeRun("run_1"));
  ASSERT_FALSE(plain);
  // The plain path is checked by error identity and the intent path below by its exact text, which
  // also shows that the lease error comes back without a prefix.
  EXPECT_TRUE(IsError(plain.error(), lease::ErrRuntimeLeaseLost));
  Status durable = CreateExecutionIntentAndSessionRun(Dir(), MakeIntent("intent_1"), MakeRun("r"));
  ASSERT_FALSE(durable);
  EXPECT_EQ(durable.error().message(), "session runtime lease was lost");
  EXPECT_EQ(Counts(), before);
}

TEST_F(RunCreateTest, UserEntriesAreUserPromptsOnly) {
  struct Case {
    std::string name;
    provider::Message message;
    std::string error;
  };
  provider::Message injected = MakeMessage("user", "note");
  // The role is correct, so the flag alone has to cause the refusal.
  injected.SystemInjected = true;
  const std::vector<Case> cases = {
      {"assistant role", MakeMessage("assistant", "x"),
       "runtime-admitted entry must have user role"},
      {"system injected", injected, "runtime-admitted user entry cannot be system injected"},
  };
  const auto before = Counts();
  for (const Case& c : cases) {
    SessionRun run = MakeRun("run_1");
    run.UserMessage = c.message;
    Status got = CreateSessionRun(Dir(), run);
    ASSERT_FALSE(got) << c.name;
    // An exact match is possible because the message is checked before AppendMessage is called, so
    // no "append runtime user entry: " prefix is added.
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // The run row is inserted before its message is checked, so the counts stay equal only if that
    // insert is rolled back.
    EXPECT_EQ(Counts(), before) << c.name;
  }
  // Named entry ids are used as given; two runs naming the same one collide on the log.
  SessionRun first = MakeRun("run_a", "completed");
  first.UserEntryID = "prompt-7";
  first.UserMessage = MakeMessage("user", "one");
  ASSERT_TRUE(CreateSessionRun(Dir(), first));
  EXPECT_EQ(EntryJSON("prompt-7", "$.message.content"), "one");
  SessionRun second = MakeRun("run_b", "completed");
  second.UserEntryID = "prompt-7";
  second.UserMessage = MakeMessage("user", "two");
  Status collided = CreateSessionRun(Dir(), second);
  ASSERT_FALSE(collided);
  EXPECT_TRUE(collided.error().message().starts_with("append runtime user entry: "));
  // The row of run_b went in before its entry collided, so its absence shows the rollback.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM session_runs WHERE id = 'run_b'"), 0);
}

}  // namespace
}  // namespace quarn::session
