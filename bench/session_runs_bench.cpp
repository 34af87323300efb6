// The two large transactions of a prompt: the durable start (intent, run, start event, turn,
// user entry, submission key) and the finish (status, answer, terminal event, turn end),
// beside the same rows written by plain statements in one BEGIN IMMEDIATE each, to see what
// the store's checks and encodings add to time-to-first-token and to the end of a run.
#include <benchmark/benchmark.h>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/run_finish.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using session::ConversationTurn;
using session::ExecutionIntent;
using session::SessionRun;
using session::SessionRunEvent;

// Both benchmarks hang their rows on this one session, "s1". Called before the loop, it also keeps
// the first opening of the database out of the measured time.
void AddSession(const std::string& dir) {
  (void)dao::WriteRootDatabase(Context::Background(), dir, [](db::Tx& tx) -> Status {
    QUARN_TRY(
        tx.Exec("INSERT INTO sessions (id, cwd, timestamp, version) VALUES ('s1', '/w', "
                "'2025-01-01T00:00:00Z', 3)"));
    return Ok();
  });
}

// The read the lease check makes.
Status LeaseRow(db::Tx& tx) {
  // The step is taken for its cost and its answer is dropped. Only a failing statement is an error
  // here; finding no lease row is not.
  db::Statement st =
      QUARN_TRY(tx.Query("SELECT state FROM session_runtime_leases WHERE session_id = 's1'"));
  (void)QUARN_TRY(st.Step());
  return Ok();
}

provider::Message Text(std::string role, std::string text) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  return m;
}

// Each iteration starts and finishes one whole run in the same session, so the tables grow as the
// benchmark goes on. Both calls lie inside the measured time, and the reported figure is their
// sum.
void BM_RunStartAndFinish(benchmark::State& state) {
  testsupport::TempDir temp;
  const std::string dir = temp.path().string();
  AddSession(dir);
  std::int64_t n = 0;
  for (auto _ : state) {
    // The counter makes every identifier new: the first iteration uses intent_0, run_0, key-0 and
    // turn-0, the next one intent_1 and so on.
    const std::string id = std::to_string(n++);
    ExecutionIntent intent;
    intent.ID = "intent_" + id;
    intent.SessionID = "s1";
    SessionRun run;
    run.ID = "run_" + id;
    run.SessionID = "s1";
    run.Status = "running";
    // A fresh key for each iteration makes every start a new submission and not a repeat of an
    // earlier one.
    run.SubmissionKeyHash = "key-" + id;
    run.SubmissionScope = "http";
    run.UserMessage = Text("user", "please summarise the repository layout");
    SessionRunEvent started;
    started.EventType = "run_started";
    ConversationTurn turn;
    turn.ID = "turn-" + id;
    turn.SessionID = "s1";
    Result<std::string> created =
        session::createExecutionIntentAndSessionRunEvent(dir, &turn, intent, run, started);
    if (!created) state.SkipWithError(created.error().message().c_str());

    // The run of the start is carried on with its identifiers unchanged; only the status, the
    // finish time and the answer are set for the finish.
    run.Status = "completed";
    run.FinishedAt = Time::Now();
    run.AssistantMessage = Text("assistant", "the repository has three top-level folders");
    SessionRunEvent done;
    done.EventType = "run_completed";
    // Closes the turn that the start opened, so it must come second and with the same turn ID.
    Result<std::string> finished = session::FinishSessionRunAndConversationTurn(
        dir, turn.ID, "completed", "end_turn", run, done);
    if (!finished) state.SkipWithError(finished.error().message().c_str());
  }
  (void)dao::CloseDatabases();
}
BENCHMARK(BM_RunStartAndFinish)->Unit(benchmark::kMicrosecond);

// The same rows with fixed texts: what the database alone costs.
void BM_RunStartAndFinishPlainSQL(benchmark::State& state) {
  testsupport::TempDir temp;
  const std::string dir = temp.path().string();
  AddSession(dir);
  // One fixed time for all rows, so that reading and formatting the clock is not part of the
  // database's cost.
  const std::string now = "2025-01-01T00:00:00Z";
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n++);
    // The first of two transactions, standing for the durable start. An error in one of its
    // statements is handed back as the Status, which is looked at after the second transaction.
    Status started = dao::WriteRootDatabase(Context::Background(), dir, [&](db::Tx& tx) -> Status {
      QUARN_TRY(LeaseRow(tx));
      QUARN_TRY(tx.Exec(
          "INSERT INTO session_execution_intents (id, session_id, created_at) VALUES (?, 's1', ?)",
          {"intent_" + id, now}));
      QUARN_TRY(tx.Exec(
          "INSERT INTO session_runs (id, session_id, intent_id, status, started_at, updated_at) "
          "VALUES (?, 's1', ?, 'running', ?, ?)",
          {"run_" + id, "intent_" + id, now, now}));
      QUARN_TRY(tx.Exec(
          "INSERT INTO session_run_events (id, session_id, run_id, event_type, timestamp, data) "
          "VALUES (?, 's1', ?, 'run_started', ?, '{}') ON CONFLICT(id) DO NOTHING",
          {"ev-" + id, "run_" + id, now}));
      // The entries form a chain through parent_id. In the first iteration it runs from ts-0 to
      // run-user-run_0, run-assistant-run_0 and te-0, and the turn's start has no parent.
      QUARN_TRY(tx.Exec(
          "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES ('s1', "
          "?, 'turn_start', NULL, ?, '{\"type\":\"turn_start\"}')",
          {"ts-" + id, now}));
      // last_insert_rowid() is the row of the turn_start entry inserted just above. An insert put
      // between the two statements would give the turn a wrong start_seq.
      QUARN_TRY(tx.Exec(
          "INSERT INTO conversation_turns (id, session_id, status, start_seq, started_at) VALUES "
          "(?, 's1', 'open', last_insert_rowid(), ?)",
          {"turn-" + id, now}));
      QUARN_TRY(tx.Exec(
          "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES ('s1', "
          "?, 'message', ?, ?, '{\"type\":\"message\"}')",
          {"run-user-run_" + id, "ts-" + id, now}));
      // Ties the submission key to the intent and the run written earlier in this transaction, so
      // a key is never stored without them.
      QUARN_TRY(tx.Exec(
          "INSERT INTO runtime_submissions (id, session_id, scope, key_hash, intent_id, run_id, "
          "created_at) VALUES (?, 's1', 'http', ?, ?, ?, ?)",
          {"sub-" + id, "key-" + id, "intent_" + id, "run_" + id, now}));
      return Ok();
    });
    // The finish has its own transaction because the real one has too: the start must be durable
    // before an answer can exist. Each iteration therefore pays for two commits.
    Status finished = dao::WriteRootDatabase(Context::Background(), dir, [&](db::Tx& tx) -> Status {
      QUARN_TRY(LeaseRow(tx));
      // The condition on the status lets only a run that is still running be completed; for
      // another one the statement changes no row.
      QUARN_TRY(
          tx.Exec("UPDATE session_runs SET status = 'completed', updated_at = ?, finished_at = ? "
                  "WHERE id = ? AND status IN ('running')",
                  {now, now, "run_" + id}));
      QUARN_TRY(
          tx.Exec("INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES "
                  "('s1', ?, 'message', ?, ?, '{\"type\":\"message\"}')",
                  {"run-assistant-run_" + id, "run-user-run_" + id, now}));
      QUARN_TRY(
          tx.Exec("INSERT INTO session_run_events (id, session_id, run_id, event_type, timestamp, "
                  "data) VALUES (?, 's1', ?, 'run_completed', ?, '{}') ON CONFLICT(id) DO NOTHING",
                  {"end-" + id, "run_" + id, now}));
      QUARN_TRY(
          tx.Exec("INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES "
                  "('s1', ?, 'turn_end', ?, ?, '{\"type\":\"turn_end\"}')",
                  {"te-" + id, "run-assistant-run_" + id, now}));
      // Again depends on the insert just before it: last_insert_rowid() is the turn_end entry
      // here. Only an open turn is closed, so an end already recorded is not overwritten.
      QUARN_TRY(tx.Exec(
          "UPDATE conversation_turns SET status = 'completed', end_seq = last_insert_rowid(), "
          "ended_at = ? WHERE id = ? AND status = 'open'",
          {now, "turn-" + id}));
      return Ok();
    });
    // Either transaction failing spoils the comparison, as the iteration would have written fewer
    // rows than the store does.
    if (!started || !finished) state.SkipWithError("plain statements failed");
  }
  (void)dao::CloseDatabases();
}
BENCHMARK(BM_RunStartAndFinishPlainSQL)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn
