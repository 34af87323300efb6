/*
 * Drives ExecutionRuntime with hand-made agent events and checks what it returns, stores and
 * emits. The accumulated facts are not read directly: tests feed events, provoke a failure and
 * inspect the ErrorInfo that results. A recording store and sink capture the writes, so call order
 * and exact event text can be compared. The last tests cover errors recorded directly and how they
 * affect the end of a run.
 */
#include <gtest/gtest.h>

#include "internal/agent/event.hpp"
#include "internal/agentruntime/execution/execution_test_support.hpp"
#include "internal/agentruntime/execution/runtime.hpp"

namespace quarn::agentruntime::execution {
namespace {

using agent::EventType;
using testing::RecordingSink;
using testing::RecordingStore;

// A runtime wired to a recording store and sink, held by shared_ptr so that tests can read them
// after the runtime has written.
struct Observed {
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ExecutionRuntime> runtime = std::make_shared<ExecutionRuntime>();

  // With durable set, the runtime holds run "r1" with session and intent IDs, so writes have a
  // target. Otherwise the run is only begun in memory, and persistence has no run ID to work with.
  explicit Observed(bool durable = true) {
    runtime->SetRunStore(store);
    runtime->SetEventSink(sink);
    if (durable) {
      DurableRun run{.ID = "r1", .SessionID = "s1", .IntentID = "i1", .Source = "tui"};
      EXPECT_TRUE(runtime->ReattachDurableRun(Context::Background(), run, "", RunEvent{}));
    } else {
      EXPECT_TRUE(runtime->Begin(Context::Background(), "r1"));
    }
  }
  AgentEventObservation Observe(agent::Event event) {
    Result<AgentEventObservation> seen = runtime->ObserveAgentEvent(event);
    // The error text is evaluated only when the expectation fails, so a successful result is not
    // asked for an error.
    EXPECT_TRUE(seen) << seen.error().message();
    return seen ? *seen : AgentEventObservation{};
  }
  // Turns the current facts into a visible record by sending an error event. It also replaces the
  // runtime's last error, which matters to tests that finish the run afterwards.
  ErrorInfo FailWith(std::optional<Error> err) {
    agent::Event event{.Type = EventType::kError};
    event.Error = std::move(err);
    AgentEventObservation seen = Observe(event);
    EXPECT_TRUE(seen.Error);
    return seen.Error.value_or(ErrorInfo{});
  }
};

agent::Event Tool(EventType type, std::string name, std::string state = "") {
  agent::Event event{.Type = type};
  event.ToolName = std::move(name);
  event.ToolExecutionState = std::move(state);
  return event;
}

// Each row replays its events on a fresh runtime and then fails it. In "read after bash" the later
// read must not lower unknown to read_only, and its padded, mixed-case name checks normalization
// as well. In the last row the phase follows the latest event, so compaction replaces approval.
TEST(ObserveAgentEventTest, SideEffectsOnlyRise) {
  struct Case {
    std::string name;
    std::vector<agent::Event> events;
    std::string side_effects;
    std::string phase;
  };
  const std::vector<Case> cases = {
      {"read_file alone", {Tool(EventType::kToolExecutionStart, "read_file")}, "read_only", "tool"},
      {"read after bash",
       {Tool(EventType::kToolExecutionStart, "bash"),
        Tool(EventType::kToolExecutionStart, " Read_File ")},
       "unknown", "tool"},
      {"interrupted grep", {Tool(EventType::kToolExecutionEnd, "grep", "interrupted")}, "unknown",
       "tool"},
      {"approval then compaction",
       {agent::Event{.Type = EventType::kApprovalRequest},
        agent::Event{.Type = EventType::kCompactionStart}},
       "none", "context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observed o;
    for (const agent::Event& event : c.events) o.Observe(event);
    ErrorInfo info = o.FailWith(Error("boom"));
    EXPECT_EQ(info.SideEffectState, c.side_effects);
    EXPECT_EQ(info.Phase, c.phase);
  }
}

TEST(ObserveAgentEventTest, PartialOutputNeedsVisibleText) {
  Observed o;
  o.Observe(agent::Event{.Type = EventType::kTextDelta, .TextDelta = " \n\t"});
  // A missing error is still classified, as run_failed, so this probe works without inventing a
  // message.
  EXPECT_FALSE(o.FailWith(std::nullopt).PartialOutput);
  o.Observe(agent::Event{.Type = EventType::kTextDelta, .TextDelta = "x"});
  // The second failure is classified afresh from the facts, so the earlier record with no partial
  // output does not carry over.
  ErrorInfo info = o.FailWith(std::nullopt);
  EXPECT_TRUE(info.PartialOutput);
  EXPECT_EQ(info.Code, "run_failed");
  EXPECT_EQ(info.RunID, "r1");
  EXPECT_EQ(info.IntentID, "i1");
  EXPECT_EQ(o.store->last_error_info, info) << "stored on the run";
}

TEST(ObserveAgentEventTest, RetryNotices) {
  struct Case {
    bool continuation;
    std::string reason;
    std::string code;
    std::string key;
  };
  // The first row's reason mentions a timeout, yet continuation must win. The remaining rows reach
  // each reason code in turn, with mixed case in some to show that matching ignores it.
  const std::vector<Case> cases = {
      {true, "request timeout", "continuation", "run.retry.continuing"},
      {false, "Request TIMEOUT", "timeout", "run.retrying"},
      {false, "empty response", "empty_response", "run.retrying"},
      {false, "max TOKENS reached", "output_limit", "run.retrying"},
      {false, "answer truncated", "output_limit", "run.retrying"},
      {false, "context pressure", "context", "run.retrying"},
      {false, "HTTP 503", "provider", "run.retrying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Observed o;
    agent::Event event{.Type = EventType::kRetry};
    event.RetryAttempt = 2;
    event.RetryMaxAttempts = 5;
    event.RetryAfterMS = 1500;
    event.RetryReason = c.reason;
    event.RetryContinue = c.continuation;
    // Carries a key-like value so that both the returned notice and the stored event can be
    // checked for redaction.
    event.StatusMessage = "Retrying with api_key=abc";
    AgentEventObservation seen = o.Observe(event);
    ASSERT_TRUE(seen.Retry);
    EXPECT_EQ(seen.Retry->ReasonCode, c.code);
    EXPECT_EQ(seen.Retry->MessageKey, c.key);
    EXPECT_EQ(seen.Retry->Message, "Retrying with api_key=[redacted]");
    ASSERT_EQ(o.sink->Events().size(), 1u);
    const RunEvent stored = o.sink->Events()[0];
    EXPECT_EQ(stored.EventType, "run_retrying");
    EXPECT_EQ(stored.Status, "running");
    EXPECT_EQ(stored.Source, "tui");
    // The key is expected only when true, so rows without continuation must lack it entirely.
    const std::string cont = c.continuation ? "\"continue\":true," : "";
    // Comparing the whole text fixes the key order as well as the values, including the
    // side-effect fields appended after the retry's own.
    EXPECT_EQ(stored.Data, "{\"state\":\"retrying\",\"attempt\":2,\"maxAttempts\":5,\"phase\":"
                           "\"model\",\"reasonCode\":\"" + c.code +
                               "\",\"retryAfterMs\":1500," + cont + "\"messageKey\":\"" + c.key +
                               "\",\"message\":\"Retrying with api_key=[redacted]\","
                               "\"sideEffectState\":\"none\",\"partialOutput\":false}");
    // A later failure carries the retry's attempt figures.
    ErrorInfo info = o.FailWith(Error("boom"));
    EXPECT_EQ(info.Attempt, 2);
    EXPECT_EQ(info.MaxAttempts, 5);
  }
}

// The retry is still returned to the caller, but the copied run has an empty ID, so neither
// progress nor an event is written.
TEST(ObserveAgentEventTest, RetryWithoutDurableRunWritesNothing) {
  Observed o(false);
  AgentEventObservation seen = o.Observe(agent::Event{.Type = EventType::kRetry});
  ASSERT_TRUE(seen.Retry);
  EXPECT_TRUE(o.sink->Events().empty());
  EXPECT_TRUE(o.store->Calls().empty());
}

TEST(ObserveAgentEventTest, RunFinishedOutcomes) {
  {
    Observed o;
    agent::Event cancelled{.Type = EventType::kRunFinished, .Status = "canceled"};
    AgentEventObservation seen = o.Observe(cancelled);
    ASSERT_TRUE(seen.Error);
    EXPECT_EQ(seen.Error->Code, "run_cancelled");
    EXPECT_EQ(seen.Error->RetryMode, "user");
    EXPECT_EQ(seen.Error->Message, "");
    // The progress write must be the last call, after the error was stored; the empty text after
    // the run ID is the cleared progress.
    EXPECT_EQ(o.store->Calls().back(), "progress r1 ") << "retry progress cleared";
  }
  {
    Observed o;
    // No Error is attached, so the fixed fallback text must appear as both message and detail.
    agent::Event failed{.Type = EventType::kRunFinished, .Status = "error"};
    AgentEventObservation seen = o.Observe(failed);
    ASSERT_TRUE(seen.Error);
    EXPECT_EQ(seen.Error->Code, "run_failed");
    EXPECT_EQ(seen.Error->Message, "agent run failed without error detail");
    EXPECT_EQ(seen.Error->Detail, "agent run failed without error detail");
  }
  {
    Observed o;
    // "write" is not on the read-only list, so side effects become unknown, and the incomplete run
    // then needs a decision before any retry.
    o.Observe(Tool(EventType::kToolExecutionStart, "write"));
    agent::Event incomplete{.Type = EventType::kRunFinished, .Status = "incomplete"};
    AgentEventObservation seen = o.Observe(incomplete);
    ASSERT_TRUE(seen.Error);
    EXPECT_EQ(seen.Error->Code, "run_incomplete");
    EXPECT_EQ(seen.Error->RetryMode, "decision_required");
  }
  {
    Observed o;
    agent::Event done{.Type = EventType::kRunFinished, .Status = "success"};
    // The assistant role sends the event down the path that only stores the message; the text
    // shows up later, in the data of the event emitted when the run finishes.
    done.AssistantMessage.Role = "assistant";
    done.AssistantMessage.Content = "answer";
    AgentEventObservation seen = o.Observe(done);
    EXPECT_FALSE(seen.Error);
    ASSERT_TRUE(o.runtime->FinishWithState("r1", "completed"));
    EXPECT_NE(o.sink->Events().back().Data.find("run-assistant-r1"), std::string::npos);
  }
}

TEST(ObserveAgentEventTest, RecordedErrorWinsOverTheTerminalState) {
  Observed o;
  ErrorInfo recorded = o.FailWith(Error("HTTP 429 too many requests"));
  ASSERT_EQ(recorded.Code, "rate_limited");
  // The closing text "final words" must lose to the recorded error, both in the stored code and in
  // the message passed to the store's finish call.
  ASSERT_TRUE(o.runtime->FinishDurable("r1", "failed", "final words", RunEvent{.EventType = "failed"}));
  EXPECT_EQ(o.store->last_error_info.Code, "rate_limited");
  EXPECT_EQ(o.store->Calls().back(), "finish r1 failed HTTP 429 too many requests");
}

TEST(RecordErrorInfoTest, FillsFromFacts) {
  // No event has been observed and no run exists, so the phase and side effects come from the
  // defaults, and storing succeeds because there is nothing to write to.
  ExecutionRuntime runtime;
  ErrorInfo info;
  info.Code = "x";
  auto [completed, stored] = runtime.RecordErrorInfo(info);
  EXPECT_TRUE(stored);
  EXPECT_EQ(completed.Phase, "terminalization");
  EXPECT_EQ(completed.SideEffectState, "none");

  Observed o;
  o.Observe(Tool(EventType::kToolExecutionStart, "bash"));
  ErrorClassificationOptions opts;
  // The bash event has set the phase to tool; the caller's explicit phase must win, while the side
  // effects left empty are still taken from the facts.
  opts.Phase = "persistence";
  auto [failure, persisted] = o.runtime->RecordFailure(Error("write failed"), opts);
  EXPECT_TRUE(persisted);
  EXPECT_EQ(failure.Phase, "persistence");
  EXPECT_EQ(failure.SideEffectState, "unknown");
  EXPECT_EQ(failure.RetryMode, "decision_required");
  // Makes the metadata write fail, to show that the classified error is returned together with the
  // failed status.
  o.store->fail_metadata = 1;
  auto [again, failed] = o.runtime->RecordFailure(Error("write failed"), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persist error info: disk full");
  EXPECT_EQ(again.Code, "run_failed");
}

}  // namespace
}  // namespace quarn::agentruntime::execution
