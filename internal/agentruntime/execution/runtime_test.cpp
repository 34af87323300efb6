/*
 * Exercises the run state machine against recording stores and sinks that can be told to fail,
 * checking the exact error texts, the resulting state and what reached the store or sink. The
 * early tests drive runs in memory without a store; the later ones attach or begin a durable run,
 * so each transition also goes through the store and then the sink. Failures are armed after the
 * runtime is set up and before the call under test. The tests then read back the state and the
 * recorded calls to show which steps ran before the failure.
 */
#include "internal/agentruntime/execution/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentruntime/execution/execution_test_support.hpp"

namespace quarn::agentruntime::execution {
namespace {

using testing::CountingAgent;
using testing::RecordingSink;
using testing::RecordingStore;

// Polls until no run is active, for endings that happen on the runtime's own thread and so have no
// call to return from.
bool EventuallyIdle(ExecutionRuntime& runtime) {
  return session::testenv::WaitFor([&] { return !runtime.Active().second; });
}

TEST(ExecutionRuntimeTest, OneRunAtATime) {
  auto runtime = std::make_shared<ExecutionRuntime>();
  auto sink = std::make_shared<RecordingSink>();
  runtime->SetEventSink(sink);
  ASSERT_TRUE(runtime->Begin(Context::Background(), "r1"));
  Result<Context> second = runtime->Begin(Context::Background(), "r2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "execution already active: r1");
  EXPECT_EQ(runtime->Active(), std::make_pair(std::string("r1"), true));

  // An empty run id stands for the current run, so this finishes r1. Active still reports r1
  // afterwards, with false.
  runtime->Finish("");
  EXPECT_EQ(runtime->State(), "completed");
  EXPECT_EQ(runtime->Active(), std::make_pair(std::string("r1"), false));
  EXPECT_TRUE(runtime->Wait(Context::Background()));

  Result<Context> next = runtime->Begin(Context::Background(), "r2");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->IsDone());
  // The expected count of one also shows that a plain Begin and Finish send nothing to the sink:
  // two runs were begun and one finished before this event.
  ASSERT_TRUE(runtime->RecordEvent(RunEvent{.SessionID = "s", .RunID = "r2", .EventType = "x"}));
  EXPECT_EQ(sink->Events().size(), 1u) << "the sink survives from run to run";
  EXPECT_EQ(runtime->Begin(Context::Background(), "").error().message(), "run ID is required");
}

TEST(ExecutionRuntimeTest, TransitionErrors) {
  ExecutionRuntime runtime;
  EXPECT_FALSE(runtime.Cancel()) << "idle";
  EXPECT_EQ(runtime.FinishWithState("r1", "completed").error().message(),
            "execution is not active: r1");
  ASSERT_TRUE(runtime.Begin(Context::Background(), "r1"));
  EXPECT_EQ(runtime.FinishWithState("r1", "running").error().message(),
            "execution terminal state is invalid: running");
  // The empty id resolves to r1, which is why the message names it; the word after the colon is
  // the state that blocked the call.
  EXPECT_EQ(runtime.Resume("").error().message(), "execution r1 is not waiting: running");
  EXPECT_EQ(runtime.WaitForApproval("r9").error().message(), "execution is not active: r9");
  ASSERT_TRUE(runtime.WaitForApproval(""));
  EXPECT_EQ(runtime.State(), "waiting_for_approval");
  ASSERT_TRUE(runtime.Resume("r1"));
  EXPECT_EQ(runtime.State(), "running");

  auto agent = std::make_shared<CountingAgent>();
  runtime.SetAgent(agent);
  // Cancel doesn't end the run. It stays active as "cancelling" until FinishWithState, so the wait
  // below is refused for its state and not as inactive; only after the finish does Cancel return
  // false.
  EXPECT_TRUE(runtime.Cancel());
  EXPECT_EQ(agent->aborts, 1);
  EXPECT_EQ(runtime.WaitForQuestion("r1").error().message(),
            "execution r1 is not running: cancelling");
  ASSERT_TRUE(runtime.FinishWithState("r1", "cancelled"));
  EXPECT_FALSE(runtime.Cancel());
}

TEST(ExecutionRuntimeTest, BeginWithEventFailureEndsTheRun) {
  ExecutionRuntime runtime;
  auto sink = std::make_shared<RecordingSink>();
  sink->fail = 1;
  runtime.SetEventSink(sink);
  // The missing session is refused before any run is left active. Otherwise the second call with
  // the same id would report an active execution, not the sink's error.
  EXPECT_EQ(runtime.BeginWithEvent(Context::Background(), "r1", RunEvent{}).error().message(),
            "run start event session ID is required");
  Result<Context> begun =
      runtime.BeginWithEvent(Context::Background(), "r1", RunEvent{.SessionID = "s1"});
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message(), "record run start event: sink down");
  EXPECT_EQ(runtime.State(), "failed");
  EXPECT_FALSE(runtime.Active().second);
}

TEST(ExecutionRuntimeTest, WaitReturnsTheContextErrorWhileTheRunGoesOn) {
  ExecutionRuntime runtime;
  EXPECT_TRUE(runtime.Wait(Context::Background())) << "idle: at once";
  Result<Context> run_ctx = runtime.Begin(Context::Background(), "r1");
  ASSERT_TRUE(run_ctx);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before Wait is called, so the result doesn't depend on timing: the run is still
  // active and the context's error is the one thing Wait can return.
  cancel();
  Status waited = runtime.Wait(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsError(waited.error(), kCanceled));
  EXPECT_TRUE(runtime.Active().second);

  // Either order passes: Wait blocks until Finish runs, or returns at once if the run has already
  // ended.
  std::thread finisher([&] { runtime.Finish("r1"); });
  EXPECT_TRUE(runtime.Wait(Context::Background()));
  finisher.join();
  EXPECT_TRUE(run_ctx->IsDone()) << "the run context ends with the run";
}

// A durable run attached in its light form, so that transitions are persisted to `store`.
std::shared_ptr<ExecutionRuntime> DurableRuntime(std::shared_ptr<DurableRunStore> store,
                                                 std::shared_ptr<RecordingSink> sink) {
  auto runtime = std::make_shared<ExecutionRuntime>();
  runtime->SetRunStore(store);
  runtime->SetEventSink(sink);
  // EXPECT is used because gtest's ASSERT macros can't return from a function with a result. The
  // empty state leaves the run "running", which the waits in the tests need.
  EXPECT_TRUE(runtime->ReattachDurable(Context::Background(), "r1", ""));
  return runtime;
}

TEST(ExecutionRuntimeTest, StoreFailureDuringAWaitRestoresRunning) {
  auto store = std::make_shared<RecordingStore>();
  auto sink = std::make_shared<RecordingSink>();
  auto runtime = DurableRuntime(store, sink);
  // Fails one update. The store is written before the event is recorded, so this failure leaves
  // the sink empty, and the next wait succeeds.
  store->fail_update = 1;
  Status waited = runtime->WaitForApproval("r1");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "persist execution waiting_for_approval: disk full");
  EXPECT_EQ(runtime->State(), "running");
  EXPECT_TRUE(sink->Events().empty());

  ASSERT_TRUE(runtime->WaitForQuestion("r1"));
  ASSERT_TRUE(runtime->Resume("r1"));
  // The failed waiting_for_approval write isn't listed, so the calls start with the wait that
  // succeeded.
  EXPECT_EQ(store->Calls(), (std::vector<std::string>{"update r1 waiting_for_question",
                                                      "update r1 running"}));
  ASSERT_EQ(sink->Events().size(), 2u);
  EXPECT_EQ(sink->Events()[1].EventType, "resumed");
  EXPECT_EQ(sink->Events()[1].Status, "running");
}

// Fails the rollback write that follows a transition's own update when asked.
class RollbackStore : public RecordingStore {
 public:
  // Failing by message lets the transition's own update through and stops just the write that
  // undoes it. Returning before the base class keeps the failed write out of Calls, hence the
  // single entry in the second case.
  Status Update(std::string_view run_id, std::string_view state,
                std::string_view message) override {
    if (fail_rollback && message == "rollback after event persistence failure") {
      return Fail("disk full");
    }
    return RecordingStore::Update(run_id, state, message);
  }
  bool fail_rollback = false;
};

TEST(ExecutionRuntimeTest, EventFailureRollsBack) {
  struct Case {
    bool rollback_fails;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {false, "record execution waiting_for_question event: sink down",
       {"update r1 waiting_for_question",
        "update r1 running rollback after event persistence failure"}},
      {true, "record execution waiting_for_question event: sink down (rollback failed: disk full)",
       {"update r1 waiting_for_question"}},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<RollbackStore>();
    store->fail_rollback = c.rollback_fails;
    auto sink = std::make_shared<RecordingSink>();
    auto runtime = DurableRuntime(store, sink);
    sink->fail = 1;
    Status waited = runtime->WaitForQuestion("r1");
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), c.error);
    EXPECT_EQ(store->Calls(), c.calls);
    // Memory returns to "running" in both cases. When the rollback write fails, the last state the
    // store accepted is still waiting_for_question.
    EXPECT_EQ(runtime->State(), "running");
  }
}

TEST(ExecutionRuntimeTest, LeaseLossLeavesTheRunIdleAsFailedWithoutAStoreWrite) {
  auto store = std::make_shared<RecordingStore>();
  auto sink = std::make_shared<RecordingSink>();
  CancelFunc lose = store->ArmLeaseLoss();
  auto runtime = std::make_shared<ExecutionRuntime>();
  runtime->SetRunStore(store);
  runtime->SetEventSink(sink);
  DurableRun run{.ID = "r1", .SessionID = "s1", .Source = "cli"};
  Result<Context> run_ctx = runtime->BeginDurable(Context::Background(), run, RunEvent{});
  ASSERT_TRUE(run_ctx) << run_ctx.error().message();
  auto agent = std::make_shared<CountingAgent>();
  runtime->SetAgent(agent);
  // Taken after the begin, so its own writes and events don't count and any difference later comes
  // from the lease loss.
  const std::vector<std::string> calls_before = store->Calls();
  const std::size_t events_before = sink->Events().size();

  lose();
  // The loss is handled on the runtime's watcher thread, so the checks below must wait for the run
  // to end.
  ASSERT_TRUE(EventuallyIdle(*runtime));
  EXPECT_EQ(runtime->State(), "failed");
  EXPECT_EQ(agent->aborts, 1);
  EXPECT_TRUE(run_ctx->IsDone());
  EXPECT_TRUE(runtime->Wait(Context::Background())) << "the done signal is closed";
  EXPECT_EQ(store->Calls(), calls_before);
  EXPECT_EQ(sink->Events().size(), events_before);
}

TEST(ExecutionRuntimeTest, AssistantMessageAndDeliveryPlanNeedAnActiveDurableRun) {
  auto store = std::make_shared<RecordingStore>();
  auto sink = std::make_shared<RecordingSink>();
  ExecutionRuntime idle;
  EXPECT_EQ(idle.SetAssistantMessage("r1", "", provider::Message{}).error().message(),
            "durable run is not active: r1");
  auto runtime = DurableRuntime(store, sink);
  provider::Message user{.Role = "user"};
  EXPECT_EQ(runtime->SetAssistantMessage("r1", "", user).error().message(),
            "runtime assistant entry must have assistant role");
  // The assistant role alone isn't enough: a system-injected message is refused too.
  provider::Message injected{.Role = "assistant", .SystemInjected = true};
  EXPECT_FALSE(runtime->SetAssistantMessage("r1", "", injected));
  ASSERT_TRUE(runtime->SetAssistantMessage("r1", "", provider::Message{.Content = "hi"}));

  DeliveryPlan plan;
  plan.Intent.SessionID = "other";
  EXPECT_EQ(runtime->SetDeliveryPlan("r1", plan).error().message(),
            "delivery plan identity does not match active Run");
  // A session that differs from the run's is refused, but an empty one is accepted.
  plan.Intent.SessionID = "";
  EXPECT_TRUE(runtime->SetDeliveryPlan("r1", plan));

  // The failed finish has already chosen its terminal state, so the run is no longer open to
  // changes such as a new delivery plan, even though nothing terminal was stored.
  store->fail_finish = 100;
  Status finished = runtime->FinishWithState("r1", "completed");
  ASSERT_FALSE(finished);
  EXPECT_EQ(runtime->SetDeliveryPlan("r1", plan).error().message(),
            "durable run is already terminalizing: r1");
  store->fail_finish = 0;
  // Repeating the finish with the same state completes it once the store accepts writes.
  ASSERT_TRUE(runtime->FinishWithState("r1", "completed"));
  ASSERT_FALSE(sink->Events().empty());
  const RunEvent terminal = sink->Events().back();
  // Both ids are derived from the run id. The message was set with an empty entry id, so the
  // runtime supplied run-assistant-r1 and carried it into the terminal event's data.
  EXPECT_EQ(terminal.ID, "run-terminal-r1-finished");
  EXPECT_NE(terminal.Data.find("\"assistantEntryId\":\"run-assistant-r1\""), std::string::npos)
      << terminal.Data;
}

}  // namespace
}  // namespace quarn::agentruntime::execution
