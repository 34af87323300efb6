// Durable runs over a real sessions database: begin, finish with retries, shutdown, the local
// execution registry and a run whose owner process was killed.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/event.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/execution_test_support.hpp"
#include "internal/agentruntime/execution/projection_local.hpp"
#include "internal/agentruntime/execution/registry.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/session/execution_facts.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/timings.hpp"
#include "internal/session/run_recovery.hpp"
#include "internal/session/runtime_submission.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::agentruntime::execution {
namespace {

using session::testenv::WaitFor;
using testing::CountingAgent;
using testing::FlakyRunStore;
using testing::SessionFolder;

// Takes the same session, source, model, mode and folder as MakeRun, so the two can be begun
// together as they are. A test that wants them to disagree sets the difference itself, as
// BeginRefusalsWriteNothing does.
ExecutionIntent Intent(std::string id = "intent_1") {
  ExecutionIntent intent;
  intent.ID = std::move(id);
  intent.SessionID = "s1";
  intent.Source = "cli";
  intent.Model = "m1";
  intent.Mode = "yolo";
  intent.WorkDir = "/work";
  return intent;
}

// Leaves IntentID unset. A run begun that way is stored under the ID of the intent it came with,
// so run_1 ends up with intent_1.
DurableRun MakeRun(std::string id = "run_1") {
  DurableRun run;
  run.ID = std::move(id);
  run.SessionID = "s1";
  run.Attempt = 1;
  run.WorkDir = "/work";
  run.Source = "cli";
  run.Model = "m1";
  run.Mode = "yolo";
  run.StartedAt = Time::Now();
  run.UserMessage = provider::Message{.Role = "user", .Content = "hello"};
  // TurnStatus depends on the run having a conversation turn, stored under the run's ID with a
  // prefix: run_1 has turn-run_1.
  run.ConversationTurn = true;
  return run;
}

RunEvent Started() {
  RunEvent event;
  event.EventType = "started";
  event.Timestamp = Time::Now();
  return event;
}

// Has no ID of its own. The stored event is found under an ID made from the run and the event
// type, such as run-terminal-run_1-finished, and the type stays "finished" for failed and
// cancelled runs too.
RunEvent Terminal() { return RunEvent{.EventType = "finished", .Source = "cli"}; }

// The tests drive the runtime but check the outcome by SQL on the folder's database, so they see
// what was really written and not just what the runtime remembers. The store is shared: tests that
// need a second runtime on the same session give it store_ as well.
class DurableRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FlakyRunStore>(folder_.path());
    runtime_ = std::make_shared<ExecutionRuntime>();
    runtime_->SetRunStore(store_);
    runtime_->SetEventSink(std::make_shared<SessionRunEventSink>(folder_.path()));
  }
  // Drops the fixture's reference to the runtime while the store and the folder still exist.
  void TearDown() override { runtime_.reset(); }

  // The column text is pasted into the query, so it may be an expression such as COUNT(*) or
  // several columns joined with '|'; the run ID is bound as a parameter.
  std::string RunColumn(std::string_view column, std::string_view run = "run_1") const {
    return folder_.Text("SELECT " + std::string(column) + " FROM session_runs WHERE id = ?", {run});
  }
  std::string EventData(std::string_view id) const {
    return folder_.Text("SELECT data FROM session_run_events WHERE id = ?", {id});
  }
  std::string TurnStatus(std::string_view run = "run_1") const {
    return folder_.Text("SELECT status FROM conversation_turns WHERE id = ?",
                        {"turn-" + std::string(run)});
  }

  // Declared first so that it is destroyed last, after the store and the runtime that work in it.
  SessionFolder folder_;
  std::shared_ptr<FlakyRunStore> store_;
  std::shared_ptr<ExecutionRuntime> runtime_;
};

TEST_F(DurableRunTest, BeginAndFinishWriteTheRunsRecords) {
  // Begin stores the run, its open turn and the start event; the checks below look at all three
  // before the run is finished.
  Result<Context> run_ctx =
      runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started());
  ASSERT_TRUE(run_ctx) << run_ctx.error().message();
  EXPECT_EQ(RunColumn("status || '|' || intent_id || '|' || error_info_json"),
            "running|intent_1|{}");
  EXPECT_EQ(TurnStatus(), "open");
  // Started() sets no ID, so the event is looked up by its type, which is unambiguous with a
  // single run in the folder.
  const std::string started_id =
      folder_.Text("SELECT id FROM session_run_events WHERE event_type = 'started'");
  // Started() carried no data either: the intent ID and the attempt are filled in on the way to
  // the store.
  EXPECT_EQ(EventData(started_id), R"({"intentId":"intent_1","attempt":1})");
  EXPECT_EQ(folder_.Text("SELECT status FROM session_run_events WHERE id = ?", {started_id}),
            "running");

  // The finish call takes no message, so the assistant's reply can only come from this event. It
  // has to be observed before the finish, which then stores it as entry run-assistant-run_1 and
  // names that entry in the terminal event.
  agent::Event finished{.Type = agent::EventType::kRunFinished, .Status = "success"};
  finished.AssistantMessage = provider::Message{.Role = "assistant", .Content = "hi there"};
  ASSERT_TRUE(runtime_->ObserveAgentEvent(finished));

  ASSERT_TRUE(runtime_->FinishDurableWithRetry(Context::Background(), "run_1", "completed", "",
                                               Terminal()));
  EXPECT_EQ(runtime_->State(), "completed");
  EXPECT_EQ(RunColumn("status"), "completed");
  // Compares with the text the folder's query helper shows for NULL, so it proves that some finish
  // time was written.
  EXPECT_NE(RunColumn("finished_at"), "<null>");
  EXPECT_EQ(TurnStatus(), "completed");
  EXPECT_EQ(EventData("run-terminal-run_1-finished"),
            R"({"intentId":"intent_1","attempt":1,"assistantEntryId":"run-assistant-run_1"})");
  EXPECT_EQ(folder_.Text("SELECT COUNT(*) FROM entries WHERE id = ?", {"run-assistant-run_1"}),
            "1");

  // Finishing again with the same state is accepted without writing; another state is not.
  EXPECT_TRUE(runtime_->FinishDurable("run_1", "completed", "", Terminal()));
  EXPECT_EQ(runtime_->FinishDurable("run_1", "failed", "", Terminal()).error().message(),
            "execution is not active: run_1");
}

// Three reasons to refuse a begin: a run already active in this runtime, a run naming another
// intent, and a runtime without a store.
TEST_F(DurableRunTest, BeginRefusalsWriteNothing) {
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  Result<Context> again = runtime_->BeginIntentDurable(Context::Background(), Intent("intent_2"),
                                                       MakeRun("run_2"), Started());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "execution already active: run_1");
  // Only run_1 is there: the refused run_2 left no row behind.
  EXPECT_EQ(folder_.Text("SELECT COUNT(*) FROM session_runs"), "1");

  DurableRun other = MakeRun("run_3");
  other.IntentID = "intent_x";
  // A runtime with no active run, so that the mismatched intent ID is what gets refused and not a
  // second run.
  ExecutionRuntime fresh;
  fresh.SetRunStore(store_);
  EXPECT_EQ(
      fresh.BeginIntentDurable(Context::Background(), Intent(), other, Started()).error().message(),
      "durable run intent ID does not match execution intent");
  ExecutionRuntime no_store;
  EXPECT_EQ(no_store.BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started())
                .error()
                .message(),
            "execution intent store is not configured");
}

TEST_F(DurableRunTest, StoreFailureEndsTheBegunRunInMemory) {
  // The session has an open turn already, so the turn cannot be opened for the new run.
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  // The second runtime has no run in memory, so it does not refuse by itself and the begin gets as
  // far as the store, where run_1's open turn stops it.
  auto second = std::make_shared<ExecutionRuntime>();
  second->SetRunStore(store_);
  Result<Context> begun = second->BeginIntentDurable(Context::Background(), Intent("intent_2"),
                                                     MakeRun("run_2"), Started());
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().message().starts_with("create durable intent, run, and start event: "))
      << begun.error().message();
  // The run was already begun in memory when the store refused, so the runtime has to end it
  // there: the state is failed and no run is active.
  EXPECT_EQ(second->State(), "failed");
  EXPECT_FALSE(second->Active().second);
  // COUNT(*) yields a row even when no run matches, so a missing run reads as "0".
  EXPECT_EQ(RunColumn("COUNT(*)", "run_2"), "0");
}

// The finish gets just the raw text. From it come the stored error, a code in error_info_json
// ("HTTP 503 overloaded" becomes provider_unavailable) and the errorMessage in the terminal event,
// which Terminal() leaves out.
TEST_F(DurableRunTest, FailedRunStoresItsClassifiedError) {
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  ASSERT_TRUE(runtime_->FinishDurableWithRetry(Context::Background(), "run_1", "failed",
                                               "HTTP 503 overloaded", Terminal()));
  EXPECT_EQ(RunColumn("status || '|' || error"), "failed|HTTP 503 overloaded");
  EXPECT_EQ(RunColumn("json_extract(error_info_json, '$.code')"), "provider_unavailable");
  EXPECT_EQ(RunColumn("progress_json"), "{}");
  EXPECT_EQ(folder_.Text("SELECT json_extract(data, '$.errorMessage') FROM session_run_events "
                         "WHERE id = 'run-terminal-run_1-finished'"),
            "HTTP 503 overloaded");
  EXPECT_EQ(TurnStatus(), "failed");
}

// A finish has two steps: the chosen end is recorded as "terminalizing", then the terminal write
// is made. When the second step fails the choice stands, so a retry must name the same state, and
// the error text of the first call is the one that is stored.
TEST_F(DurableRunTest, RetriedFinishReusesTheFirstSelection) {
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  // The number of terminal writes that fail before one is let through; with 1, the first finish
  // fails and a later one succeeds.
  store_->fail_terminal = 1;
  Status first = runtime_->FinishDurable("run_1", "failed", "first words", Terminal());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "finish durable run and conversation turn: database is locked");
  // This status survives the failed terminal write, so it was stored separately and ahead of it.
  EXPECT_EQ(RunColumn("status"), "terminalizing");
  EXPECT_EQ(runtime_->State(), "terminalizing");
  EXPECT_TRUE(runtime_->Active().second) << "a failed terminal write keeps the run live";
  // Refused although nothing terminal is stored yet: "failed" was selected by the first call and
  // cannot be swapped for "completed".
  EXPECT_EQ(runtime_->FinishDurable("run_1", "completed", "", Terminal()).error().message(),
            "execution terminal state already selected: failed");
  // Same state as before, so it is accepted, but "other words" is dropped in favour of "first
  // words".
  ASSERT_TRUE(runtime_->FinishDurable("run_1", "failed", "other words", Terminal()));
  EXPECT_EQ(RunColumn("status || '|' || error"), "failed|first words");
}

TEST_F(DurableRunTest, TerminalWriteFailingThreeTimesSucceedsInTheBackground) {
  // The caller's limit of 1 ms is shorter than the first wait of 2 ms, so the caller normally
  // leaves before the first retry and the rest happens without it. The short waits also keep the
  // test quick.
  ScopedFinishRetryTimingsForTest fast({.initial_delay = std::chrono::milliseconds(2),
                                        .max_delay = std::chrono::milliseconds(4),
                                        .caller_limit = std::chrono::milliseconds(1)});
  // Atomic because the observer may be called from the background retry while this thread reads
  // the count.
  std::atomic<int> observed{0};
  runtime_->SetTerminalObserver([&](const std::string& run_id, const RunState& state) {
    if (run_id == "run_1" && state == "completed") ++observed;
  });
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  store_->fail_terminal = 3;
  Status finished =
      runtime_->FinishDurableWithRetry(Context::Background(), "run_1", "completed", "", Terminal());
  // The caller gives up at its limit and the retries go on in the background; on a loaded
  // machine they may all be done before the caller is woken, which is a success too.
  if (!finished) {
    EXPECT_TRUE(IsError(finished.error(), kDeadlineExceeded)) << finished.error().message();
    // The deadline error keeps the store's last error in its text, so the caller can see why the
    // finish was slow.
    EXPECT_NE(finished.error().message().find("database is locked"), std::string::npos);
  }

  ASSERT_TRUE(WaitFor([&] { return RunColumn("status") == "completed"; }));
  // The row can read "completed" before the runtime has dropped the run and told its observer, so
  // these are waited for on their own. It also means the callback, which refers to a local
  // variable, has run before the test returns.
  ASSERT_TRUE(WaitFor([&] { return !runtime_->Active().second && observed == 1; }));
  // Three failed writes and the one that succeeded.
  EXPECT_EQ(store_->terminal_attempts, 4);
  EXPECT_EQ(TurnStatus(), "completed");
  EXPECT_TRUE(runtime_->Wait(Context::Background()));
}

// Uses the default timings: two failures cost waits of 50 and 100 ms, 150 ms in all, and the third
// attempt succeeds within the caller's limit. Only a lower bound is checked, since a busy machine
// may take longer.
TEST_F(DurableRunTest, CallerRetriesAtTheRealFigures) {
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  store_->fail_terminal = 2;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime_->FinishDurableWithRetry(Context::Background(), "run_1", "completed", "",
                                               Terminal()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))
      << "waits of 50 and 100 ms";
  EXPECT_EQ(store_->terminal_attempts, 3);
}

// With no agent set, nobody else would finish the run, so the shutdown makes the terminal write
// itself. The stored error is then a fixed sentence and not the reason passed in.
TEST_F(DurableRunTest, ShutdownWithoutAgentCancelsDurably) {
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  ASSERT_TRUE(runtime_->ShutdownContext(Context::Background(), "session runtime shutdown"));
  EXPECT_EQ(runtime_->State(), "cancelled");
  EXPECT_FALSE(runtime_->Active().second);
  EXPECT_EQ(RunColumn("status || '|' || error"), "cancelled|The run was cancelled.");
  EXPECT_EQ(RunColumn("json_extract(error_info_json, '$.code')"), "run_cancelled");
  EXPECT_EQ(TurnStatus(), "cancelled");
  EXPECT_EQ(folder_.Text("SELECT status FROM session_run_events WHERE id = "
                         "'run-terminal-run_1-finished'"),
            "cancelled");
  EXPECT_TRUE(runtime_->ShutdownContext(Context::Background(), "again")) << "idle: nothing to do";
}

// With an agent set, the shutdown asks it to abort, marks the run "cancelling" with the reason,
// and waits for the finish to come from the agent's side. It does not write the terminal state
// itself, even when its context runs out.
TEST_F(DurableRunTest, ShutdownWithAgentWaitsForItsFinish) {
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  auto agent = std::make_shared<CountingAgent>();
  runtime_->SetAgent(agent);
  // Nothing finishes the run at this point, so the wait is bound to end at this limit.
  auto [limit, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  Status timed_out = runtime_->ShutdownContext(limit, "session runtime shutdown");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(IsError(timed_out.error(), kDeadlineExceeded));
  EXPECT_EQ(agent->aborts, 1);
  EXPECT_EQ(RunColumn("status || '|' || error"), "cancelling|session runtime shutdown");

  // The agent's thread finishes the run; a second shutdown waits for that.
  std::thread agent_thread([&] {
    (void)runtime_->FinishDurableWithRetry(Context::Background(), "run_1", "cancelled", "",
                                           Terminal());
  });
  // Passes whichever thread gets there first: either it waits for the finish, or it finds the
  // runtime already idle, which counts as success.
  EXPECT_TRUE(runtime_->ShutdownContext(Context::Background(), "session runtime shutdown"));
  agent_thread.join();
  EXPECT_EQ(RunColumn("status"), "cancelled");
}

// Holds a finish inside its terminal write and shuts down meanwhile. The shutdown must let that
// finish go through, so both calls return and the run ends as "completed", not "cancelled".
TEST_F(DurableRunTest, ShutdownDuringTheFinishWaitsForIt) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // The hook parks the finishing thread inside the store. It relies on a single terminal write,
  // since setting the promise a second time would throw.
  store_->on_terminal = [&, released] {
    entered.set_value();
    released.wait();
  };
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  runtime_->SetAgent(std::make_shared<CountingAgent>());
  std::thread finisher([&] {
    (void)runtime_->FinishDurableWithRetry(Context::Background(), "run_1", "completed", "",
                                           Terminal());
  });
  entered.get_future().wait();  // the finish owns the run now

  // launch::async forces a thread of its own; a deferred call would not start until get() and
  // wait_for would never report it ready.
  auto shutdown = std::async(std::launch::async, [&] {
    return runtime_->ShutdownContext(Context::Background(), "session runtime shutdown");
  });
  // Gives the shutdown time to reach its wait. If it starts later it finds the run finished and
  // the test still passes, only without covering the overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  // A plain return would not report a hang: the destructor of a future from std::async blocks
  // until its thread ends. Hence the time limit and the abort.
  if (shutdown.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "shutdown never returned while a finish was under way";
    std::abort();  // both threads are stuck on the runtime's lock
  }
  EXPECT_TRUE(shutdown.get());
  finisher.join();
  EXPECT_EQ(RunColumn("status"), "completed");
}

TEST_F(DurableRunTest, UpdateUsageAndDurableCancel) {
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  // Updates accept non-terminal states only; an end state has to go through a finish, which also
  // closes the turn and stores the terminal event.
  EXPECT_EQ(runtime_->UpdateDurable("run_1", "failed", "").error().message(),
            "execution non-terminal state is invalid: failed");
  ASSERT_TRUE(runtime_->UpdateDurable("run_1", "waiting_for_approval", ""));
  EXPECT_EQ(RunColumn("status"), "waiting_for_approval");
  ASSERT_TRUE(runtime_->RecordUsage("run_1", R"({"input":3})", ""));
  // An empty context usage is stored as "{}", which is why the two joined columns end in an extra
  // pair of braces.
  EXPECT_EQ(RunColumn("usage_json || context_usage_json"), R"({"input":3}{})");
  // The result tells whether there was a run to cancel: true here, false below once the runtime is
  // idle. A cancel only moves the run to "cancelling"; a finish is still needed to end it.
  Result<bool> cancelled = runtime_->CancelDurable("stop requested");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(RunColumn("status || '|' || error"), "cancelling|stop requested");
  ASSERT_TRUE(runtime_->FinishDurableWithRetry(Context::Background(), "run_1", "cancelled", "",
                                               Terminal()));
  Result<bool> idle = runtime_->CancelDurable("again");
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
}

// A run is registered under the database, its own ID and the exact lease it holds. The entry
// appears when the run begins, stays while its terminal write is being retried and goes away with
// the finish.
TEST_F(DurableRunTest, RegistryFollowsTheExecutionLease) {
  // Taken before the begin, so the run binds to this lease and keeps a reference of its own.
  auto guard = session::lease::AcquireExecutionAdmission(folder_.path(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  ASSERT_TRUE(runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started()));
  (*guard)->Release();  // the run's retention keeps the lease

  auto [binding, held] = session::lease::CurrentRuntimeLeaseBinding(folder_.path(), "s1");
  ASSERT_TRUE(held);
  EXPECT_EQ(binding.Purpose, "execution");
  // Copies the binding field by field, so that the lookup matches; one differing field is then
  // enough to miss.
  session::lease::RuntimeLeaseSnapshot snapshot;
  snapshot.OwnerInstanceID = binding.OwnerInstanceID;
  snapshot.TokenHash = binding.TokenHash;
  snapshot.Epoch = binding.Epoch;
  snapshot.Purpose = binding.Purpose;
  session::SessionRun row;
  row.ID = "run_1";
  row.SessionID = "s1";
  auto [found, active] = registeredLocalExecution(binding.DatabaseIdentity, row, snapshot);
  EXPECT_EQ(found, runtime_);
  EXPECT_TRUE(active);
  // One epoch later means another holding of the lease, so run_1 must not be found under it.
  snapshot.Epoch += 1;
  EXPECT_EQ(registeredLocalExecution(binding.DatabaseIdentity, row, snapshot).first, nullptr);
  snapshot.Epoch -= 1;

  // A second runtime cannot take over the same binding.
  auto other = std::make_shared<ExecutionRuntime>();
  other->SetRunStore(store_);
  // The store and the run are the same, so the refusal comes from the registry: run_1 under this
  // lease already belongs to runtime_, and the check below shows that entry untouched.
  Result<Context> reattached =
      other->ReattachDurableRun(Context::Background(), MakeRun(), "running", RunEvent{});
  ASSERT_FALSE(reattached);
  EXPECT_EQ(reattached.error().message(),
            "register reattached execution: local execution binding already registered: run_1");
  EXPECT_EQ(registeredLocalExecution(binding.DatabaseIdentity, row, snapshot).first, runtime_);

  // While its terminal write fails, the run is draining.
  EXPECT_FALSE(localExecutionDraining(folder_.path(), "s1"));
  // After this failure the run has chosen its end but not stored it, which is what draining means
  // here; the second finish removes the entry.
  store_->fail_terminal = 1;
  ASSERT_FALSE(runtime_->FinishDurable("run_1", "completed", "", Terminal()));
  EXPECT_TRUE(localExecutionDraining(folder_.path(), "s1"));
  ASSERT_TRUE(runtime_->FinishDurable("run_1", "completed", "", Terminal()));
  EXPECT_EQ(registeredLocalExecution(binding.DatabaseIdentity, row, snapshot).first, nullptr);
  EXPECT_FALSE(session::lease::RuntimeLeaseHeldByCurrentProcess(folder_.path(), "s1"))
      << "the finish released the last reference to the lease";
}

// A change between runs: a front end keeps its admission guard (as serve and ACP do) until a
// moment after its run has ended, and the change must not write under that lease.
class ChangeBesideARunTest : public DurableRunTest {
 protected:
  // The write rule every lease-fenced write checks, in a transaction of its own.
  Status WriteRule() const {
    db::Database database = QUARN_TRY(dao::OpenRootDB(folder_.path()));
    db::Tx tx = QUARN_TRY(database.Begin());
    // No commit follows, as the outcome of the check is all that is wanted.
    return session::lease::validateRuntimeLeaseTx(tx, folder_.path(), "s1");
  }
  std::string LeaseState() const {
    return folder_.Text("SELECT state FROM session_runtime_leases WHERE session_id = 's1'");
  }
  session::lease::RuntimeLeaseBinding Held() const {
    // Drops the flag that tells whether a lease is held, so the result means something only while
    // one is.
    return session::lease::CurrentRuntimeLeaseBinding(folder_.path(), "s1").first;
  }
  // Begins run `run_id` on a fresh runtime.
  Status Begin(const std::string& run_id) {
    // A new runtime for each run, set up again with the store and sink that SetUp gave the first
    // one.
    runtime_ = std::make_shared<ExecutionRuntime>();
    runtime_->SetRunStore(store_);
    runtime_->SetEventSink(std::make_shared<SessionRunEventSink>(folder_.path()));
    // The cases of a test share one folder, so the intent ID is derived from the run: run_going
    // gets intent_run_going.
    Result<Context> begun = runtime_->BeginIntentDurable(
        Context::Background(), Intent("intent_" + run_id), MakeRun(run_id), Started());
    if (!begun) return Fail(begun.error());
    return Ok();
  }
};

TEST_F(ChangeBesideARunTest, AChangeUsesTheLeaseOfWorkGoingNowAndKeepsItUntilItIsDone) {
  struct Case {
    std::string run;  // the holder's lease is bound to this run, still going; "": a bare admission
  };
  for (const Case& c : std::vector<Case>{{"run_going"}, {""}}) {
    SCOPED_TRACE(c.run.empty() ? "an admission" : c.run);
    auto front = session::lease::AcquireExecutionAdmission(folder_.path(), "s1");
    ASSERT_TRUE(front) << front.error().message();
    if (!c.run.empty()) {
      ASSERT_TRUE(Begin(c.run));
    }
    // Read before the change starts, to compare the whole binding: the change must join this very
    // lease, not take a new one of the same kind.
    const session::lease::RuntimeLeaseBinding holders = Held();
    auto change = AcquireSessionMutationUnlessHeld(Context::Background(), folder_.path(), "s1");
    ASSERT_TRUE(change) << change.error().message();
    ASSERT_NE(*change, nullptr);
    EXPECT_EQ((*change)->Binding(), holders) << "the change rides the lease held now";

    // The holder lets go while the change is still writing: the change's write still holds.
    if (!c.run.empty()) {
      // The run ends first and the front end lets go next, which leaves the change as the last
      // holder when the write rule is checked.
      ASSERT_TRUE(runtime_->FinishDurable(c.run, "completed", "", Terminal()));
    }
    (*front)->Release();
    EXPECT_TRUE(WriteRule()) << "the lease outlives its first holder while the change writes";
    EXPECT_EQ(LeaseState(), "active");
    (*change)->Release();
    // With the last reference gone the lease is given up in the database too, so the next case
    // starts from a released lease.
    EXPECT_FALSE(session::lease::RuntimeLeaseHeldByCurrentProcess(folder_.path(), "s1"));
    EXPECT_EQ(LeaseState(), "released");
  }
}

// In both cases the lease is still held as the change arrives, but by a run that has chosen its
// end. The change must not join it: it waits for the lease to go and then takes one of its own.
TEST_F(ChangeBesideARunTest, AChangeAfterARunHasEndedTakesItsOwnLeaseOnceTheRunsIsLetGo) {
  struct Case {
    std::string run;
    int failed_terminal_writes;  // 0: the run has ended; 1: it has chosen its end, still writing
  };
  for (const Case& c : std::vector<Case>{{"run_ended", 0}, {"run_ending", 1}}) {
    SCOPED_TRACE(c.run);
    auto front = session::lease::AcquireExecutionAdmission(folder_.path(), "s1");
    ASSERT_TRUE(front) << front.error().message();
    ASSERT_TRUE(Begin(c.run));
    const session::lease::RuntimeLeaseBinding runs = Held();
    store_->fail_terminal = c.failed_terminal_writes;
    // With 0 failures the finish succeeds and the run is over; with 1 it returns an error and the
    // run stays draining until the other thread finishes it.
    EXPECT_EQ(static_cast<bool>(runtime_->FinishDurable(c.run, "completed", "", Terminal())),
              c.failed_terminal_writes == 0);

    // The front end lets go a moment after the run's end was visible.
    std::atomic<bool> let_go{false};
    // Needs its own thread because the acquire below blocks this one. Being a jthread declared
    // after the guard and the flag, it is joined before they are destroyed, even when an assertion
    // returns early.
    std::jthread front_end([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.failed_terminal_writes > 0) {
        EXPECT_TRUE(runtime_->FinishDurable(c.run, "completed", "", Terminal()));
      }
      // Set before the release, so a change that got through because of the release is sure to see
      // it.
      let_go = true;
      (*front)->Release();
    });
    auto change = AcquireSessionMutationUnlessHeld(Context::Background(), folder_.path(), "s1");
    ASSERT_TRUE(change) << change.error().message();
    EXPECT_TRUE(let_go) << "the change waited for the run's lease to go";
    ASSERT_NE(*change, nullptr);
    const session::lease::RuntimeLeaseBinding own = (*change)->Binding();
    EXPECT_EQ(own.Purpose, "mutation");
    // A higher epoch proves that the lease was taken anew and not carried over from the run.
    EXPECT_GT(own.Epoch, runs.Epoch);
    front_end.join();
    EXPECT_TRUE(WriteRule()) << "the change's own lease is the session's";
    (*change)->Release();
  }
}

// The registry's answers, except that the run ends right after the first question asked of it.
class EndingAfterFirstQuestion final : public LocalExecutions {
 public:
  EndingAfterFirstQuestion(std::shared_ptr<LocalExecutions> registry, std::function<void()> end)
      : registry_(std::move(registry)), end_(std::move(end)) {}
  bool Draining(std::string_view session_dir, std::string_view session_id) override {
    // The answer is taken before the run is ended and returned after, so the caller acts on a
    // state that no longer holds.
    const bool draining = registry_->Draining(session_dir, session_id);
    // Both methods share the flag, so the end happens once, after whichever question comes first.
    std::call_once(ended_, end_);
    return draining;
  }
  std::shared_ptr<LocalRunControl> Active(
      std::string_view database_identity, const session::SessionRun& run,
      const session::lease::RuntimeLeaseSnapshot& lease) override {
    auto active = registry_->Active(database_identity, run, lease);
    std::call_once(ended_, end_);
    return active;
  }

 private:
  const std::shared_ptr<LocalExecutions> registry_;
  const std::function<void()> end_;
  std::once_flag ended_;
};

// The run is draining when the change first asks and has ended by the time it has the answer. The
// change must notice, wait for the front end to let go and take its own lease.
TEST_F(ChangeBesideARunTest, ARunEndingWhileTheChangeLooksAtItIsNotRidden) {
  auto front = session::lease::AcquireExecutionAdmission(folder_.path(), "s1");
  ASSERT_TRUE(front) << front.error().message();
  ASSERT_TRUE(Begin("run_1"));
  const session::lease::RuntimeLeaseBinding runs = Held();
  store_->fail_terminal = 1;
  ASSERT_FALSE(runtime_->FinishDurable("run_1", "completed", "", Terminal()));  // draining
  // Wraps the installed registry, so the answers stay real and only the timing is forced.
  InstallLocalExecutions(std::make_shared<EndingAfterFirstQuestion>(
      InstalledLocalExecutions(),
      [&] { EXPECT_TRUE(runtime_->FinishDurable("run_1", "completed", "", Terminal())); }));

  std::atomic<bool> let_go{false};
  std::jthread front_end([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    let_go = true;
    (*front)->Release();
  });
  auto change = AcquireSessionMutationUnlessHeld(Context::Background(), folder_.path(), "s1");
  // Removed straight after the call and before the first assertion, so that a failure cannot leave
  // in place a wrapper whose callback refers to this test.
  InstallLocalExecutions(nullptr);
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_TRUE(let_go) << "the change waited for the ended run's lease to go";
  EXPECT_EQ((*change)->Binding().Purpose, "mutation");
  EXPECT_GT((*change)->Binding().Epoch, runs.Epoch);
  (*change)->Release();
}

TEST_F(ChangeBesideARunTest, AnEndedRunsLeaseKeptPastTheContextRefusesTheChange) {
  auto front = session::lease::AcquireExecutionAdmission(folder_.path(), "s1");
  ASSERT_TRUE(front) << front.error().message();
  ASSERT_TRUE(Begin("run_1"));
  ASSERT_TRUE(runtime_->FinishDurable("run_1", "completed", "", Terminal()));
  // The guard is kept throughout, so the wait cannot succeed and has to end with the context after
  // 150 ms.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  auto change = AcquireSessionMutationUnlessHeld(ctx, folder_.path(), "s1");
  ASSERT_FALSE(change);
  EXPECT_TRUE(IsError(change.error(), kDeadlineExceeded)) << change.error().message();
  EXPECT_EQ(Held().Purpose, "execution") << "the run's lease is left to its holder";
  (*front)->Release();
}

// The lease is held for a mutation, and a run needs it for execution. The begin is refused with
// the lease's own error, no run row is written and the runtime ends as failed.
TEST_F(DurableRunTest, LeaseBoundToAnotherPurposeFailsTheNewRun) {
  auto guard = session::lease::AcquireMutation(folder_.path(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  Result<Context> begun =
      runtime_->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started());
  ASSERT_FALSE(begun);
  EXPECT_TRUE(IsError(begun.error(), session::lease::ErrRuntimeLeasePurposeDenied))
      << begun.error().message();
  EXPECT_EQ(RunColumn("COUNT(*)"), "0");
  EXPECT_EQ(runtime_->State(), "failed");
}

// args: sessions folder. Takes the session's lease with a short life, begins a durable run and
// then waits to be killed.
const bool kOwnerRole =
    testsupport::RegisterChildRole("durable-run-owner", [](const std::vector<std::string>& args) {
      session::lease::LeaseTimings timings;
      // Renewed every 200 ms while the child lives, so ten renewals fit into one lease life. Once
      // the child is killed the lease runs out within about 2 seconds, well inside the 10 the
      // parent allows.
      timings.ttl_seconds = 2;
      timings.heartbeat_interval = std::chrono::milliseconds(200);
      session::lease::ScopedLeaseTimingsForTest short_leases(timings);
      auto guard = session::lease::AcquireExecutionAdmission(args.at(0), "s1");
      if (!guard) {
        testsupport::ChildSay("ERROR " + guard.error().message());
        return 2;
      }
      auto runtime = std::make_shared<ExecutionRuntime>();
      runtime->SetRunStore(std::make_shared<RunStore>(args.at(0)));
      runtime->SetEventSink(std::make_shared<SessionRunEventSink>(args.at(0)));
      if (auto begun =
              runtime->BeginIntentDurable(Context::Background(), Intent(), MakeRun(), Started());
          !begun) {
        testsupport::ChildSay("ERROR " + begun.error().message());
        return 2;
      }
      // Said only after the begin has succeeded, because the parent reads the run's row as soon as
      // it sees this line.
      testsupport::ChildSay("BEGUN");
      // Keeps the guard and the runtime alive, and with them the lease, until the parent kills the
      // child or closes its input.
      testsupport::ChildWaitForStdinEnd();
      return 0;
    });

// Goes through the recovery in order: wait for the dead owner's lease to lapse, take the recovery
// lease, mark the recovery as begun, converge the run to its end, release. The run, its turn and
// its events must then all say "failed".
TEST_F(DurableRunTest, KilledOwnersRunIsConvergedByAnotherProcess) {
  auto child = testsupport::SelfChild::Start("durable-run-owner", {folder_.path()});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->WaitForLine("BEGUN")) << (*child)->Output();
  EXPECT_EQ(RunColumn("status"), "running");
  // The run exists and the change would be valid, but the lease belongs to the child, so this
  // process may not write.
  Status refused = RunStore(folder_.path()).Update("run_1", "cancelling", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), session::lease::ErrRuntimeLeaseLost));

  child->reset();  // SIGKILL: the run stays "running" with nobody to finish it
  EXPECT_EQ(RunColumn("status"), "running");

  // Starts as an error so that there is a message to print if no attempt is made.
  Result<session::lease::GuardPtr> recovery = Fail("not tried");
  ASSERT_TRUE(WaitFor(
      [&] {
        // Tried over and over, as it is refused until the killed owner's lease has run out.
        recovery = session::lease::AcquireRecovery(folder_.path(), "s1", "run_1");
        return recovery.has_value();
      },
      std::chrono::seconds(10)))
      << recovery.error().message();
  // Read after the recovery lease was taken, so the epoch passed on below is the current one; 0 is
  // passed if there is no lease.
  auto [facts, read] =
      session::ReadSessionExecutionFactsContext(Context::Background(), folder_.path(), "s1");
  ASSERT_TRUE(read);
  ASSERT_TRUE(session::BeginSessionRunRecoveryContext(Context::Background(), folder_.path(), "s1",
                                                      "run_1", facts.Lease ? facts.Lease->Epoch : 0,
                                                      "admission", "owner_lost"));
  session::SessionRun converged;
  converged.ID = "run_1";
  converged.SessionID = "s1";
  converged.Status = "failed";
  converged.Error = "owner process was lost";
  session::SessionRunEvent recovered;
  recovered.ID = "recovery_run_1_failed";
  recovered.SessionID = "s1";
  recovered.RunID = "run_1";
  recovered.EventType = "recovered";
  recovered.Source = "agentruntime";
  recovered.Status = "failed";
  ASSERT_TRUE(session::ConvergeSessionRunRecoveryContext(Context::Background(), folder_.path(),
                                                         converged, recovered, {}, "failed",
                                                         "owner process was lost"));
  (*recovery)->Release();

  EXPECT_EQ(RunColumn("status || '|' || error"), "failed|owner process was lost");
  EXPECT_EQ(TurnStatus(), "failed");
  auto events = session::ListSessionRunEventsContext(Context::Background(), folder_.path(), "s1");
  ASSERT_TRUE(events);
  // Rebuilds the run's state from its stored events alone, which shows that the recovery event
  // ends the run's history just as a normal finish would.
  RunReplay replay = ReplayRunEvents(*events, "run_1");
  EXPECT_EQ(replay.State, "failed");
  EXPECT_TRUE(replay.Terminal);
  EXPECT_EQ(replay.SessionID, "s1");
}

}  // namespace
}  // namespace quarn::agentruntime::execution
