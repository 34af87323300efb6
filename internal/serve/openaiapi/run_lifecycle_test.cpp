/*
 * Drives the life of an agent run through its parts: the run manager that fans events out to
 * subscribers, the executor that folds an event stream into a result, and the approval and
 * question handling that makes a waiting agent go on. Events flow from an agent channel through
 * the manager or executor to subscribers and the event broker, while decisions flow back from the
 * server to the agent. Agent calls that wait for an answer run on their own threads, since the
 * test thread supplies the answer. Broker subscriptions are opened before the step under test, so
 * the events it publishes can be counted afterwards. The last test covers finalizing a run whose
 * stored row is still active.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/config/allow.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/run_events.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::openaiapi {
namespace {

using agent::Event;
using agent::EventType;
using namespace std::chrono_literals;
using testing::ServeSessionTest;
namespace execution = agentruntime::execution;

// Fills just the two fields that Register insists on; with either one empty the registration is
// refused.
quarn::session::SessionRun runRow(std::string id, std::string session) {
  quarn::session::SessionRun row;
  row.ID = std::move(id);
  row.SessionID = std::move(session);
  return row;
}

Event delta(std::string text) {
  Event ev{.Type = EventType::kTextDelta};
  ev.TextDelta = std::move(text);
  return ev;
}
// Builds a terminal event. The status is passed through unchanged, so callers can feed in
// spellings such as "canceled" and see how they are treated.
Event finished(std::string status) {
  Event ev{.Type = EventType::kRunFinished};
  ev.Status = std::move(status);
  ev.Done = true;
  return ev;
}

// ---- the run manager ----

TEST(RunManagerTest, FinalizeOnceRunsOncePerRegistrationAndKeepsNothingAfterwards) {
  RunManager m("");
  ASSERT_TRUE(m.Register(runRow("r1", "s")));
  std::atomic<int> runs{0};
  std::atomic<int> winners{0};
  // Both threads share this body, and the count goes up after the pause, so a second caller that
  // wrongly got in would still be seen in `runs`.
  auto body = [&] {
    std::this_thread::sleep_for(50ms);  // the second caller arrives while the body runs
    runs++;
  };
  // FinalizeOnce returns true to the caller whose body ran. Adding the bool counts winners, so two
  // racing calls must add up to 1 + 0.
  std::jthread a([&] { winners += m.FinalizeOnce("r1", body); });
  std::jthread b([&] { winners += m.FinalizeOnce("r1", body); });
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(winners, 1);
  // A later call for a finalized run returns false and does not run the body: `runs` would
  // otherwise reach 3 instead of 2 further down.
  EXPECT_FALSE(m.FinalizeOnce("r1", body));
  EXPECT_EQ(m.sizesForTest(), (std::pair<size_t, size_t>{0, 1})) << "the entry goes, the id stays";

  // Registering the same id again opens a new round, so its body runs once more and `runs` goes
  // from 1 to 2.
  ASSERT_TRUE(m.Register(runRow("r1", "s")));
  EXPECT_TRUE(m.FinalizeOnce("r1", body));
  EXPECT_EQ(runs, 2);
  // An unknown run gets a placeholder that does not outlive its body.
  EXPECT_TRUE(m.FinalizeOnce("never-registered", [] {}));
  // The check is on the first number, the live entries; how many finished ids are remembered is
  // left open here.
  EXPECT_EQ(m.sizesForTest().first, 0u);
}

TEST(RunManagerTest, SubscriptionsAndTheirErrors) {
  RunManager m("");
  // A failed Subscribe still returns an unsubscribe function that can be called, so callers need
  // no special case for cleanup.
  auto [ch, unsubscribe, st] = m.Subscribe("nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "run \"nope\" is not active");
  unsubscribe();
  EXPECT_EQ(m.Register(runRow("", "s")).error().message(), "run ID and session ID are required");
  // The missing stream is reported although "r" is not registered yet, so the arguments are
  // checked before the run is looked up.
  EXPECT_EQ(m.Start("r", nullptr).error().message(), "run ID and event stream are required");
  EXPECT_EQ(m.SetHook("r", {}).error().message(), "run \"r\" is not active");

  ASSERT_TRUE(m.Register(runRow("r", "s")));
  // Two subscribers on one run show that leaving is individual: after `gone` unsubscribes, `kept`
  // must still receive.
  auto [kept, unsub_kept, st1] = m.Subscribe("r");
  auto [gone, unsub_gone, st2] = m.Subscribe("r");
  unsub_gone();
  unsub_gone();  // a second call removes nothing more
  // Publish delivers before it returns, which is why the sizes can be read right after it without
  // waiting.
  m.Publish("r", delta("x"));
  EXPECT_EQ(kept->Size(), 1u);
  EXPECT_EQ(gone->Size(), 0u);
  EXPECT_FALSE(gone->IsClosed()) << "unsubscribing never closes the channel";
  unsub_kept();
}

// The reader pauses while events pour in, yet must see 0 to 9999 without a gap or a swap. Each
// event carries its own index as text, so a lost, repeated or reordered one fails at the exact
// position.
TEST(RunManagerTest, ASlowReaderGetsEveryEventInOrder) {
  RunManager m("");
  ASSERT_TRUE(m.Register(runRow("r", "s")));
  std::atomic<int> hooked{0};
  // The hook and the subscription are both in place before Start, so that neither can miss the
  // first events and both totals can be compared with kEvents exactly.
  ASSERT_TRUE(m.SetHook("r", [&](const Event&) { hooked++; }));
  auto [ch, unsubscribe, st] = m.Subscribe("r");
  ASSERT_TRUE(st);
  constexpr int kEvents = 10000;
  auto agent_ch = std::make_shared<Channel<Event>>(agent::kEventChannelCapacity);
  ASSERT_TRUE(m.Start("r", agent_ch));
  // Sending happens on its own thread because the agent channel is bounded: filling it from the
  // test thread could block before the reading loop starts.
  std::jthread producer([&] {
    for (int i = 0; i < kEvents; ++i) agent_ch->Send(delta(std::to_string(i)));
    agent_ch->Close();
  });
  int next = 0;
  while (auto ev = ch->Recv()) {
    // Pauses at 0, 1000, and so on up to 9000: ten stops of 20 ms each.
    if (next % 1000 == 0) std::this_thread::sleep_for(20ms);  // fall behind now and then
    ASSERT_EQ(ev->TextDelta, std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, kEvents) << "the channel closes after the last event";
  EXPECT_EQ(hooked, kEvents);
  unsubscribe();
}

// One subscriber stalls while another reads on. The stalled one must not cost the other any event,
// and what it holds must not pass for a finished run.
TEST(RunManagerTest, AReaderThatNeverReadsIsDroppedAndItsRunReadsAsInterrupted) {
  RunManager m("");
  // Shortens the time a full subscriber may hold things up, so the test need not wait for the
  // regular limit.
  m.setSlowSubscriberLimitForTest(2s);
  ASSERT_TRUE(m.Register(runRow("r", "s")));
  auto [stuck, unsub_stuck, st1] = m.Subscribe("r");
  auto [reader, unsub_reader, st2] = m.Subscribe("r");
  auto agent_ch = std::make_shared<Channel<Event>>(agent::kEventChannelCapacity);
  ASSERT_TRUE(m.Start("r", agent_ch));
  std::jthread producer([&] {
    for (int i = 0; i < 200; ++i) agent_ch->Send(delta("d"));
    agent_ch->Send(finished("success"));
    agent_ch->Close();
  });
  int got = 0;
  bool terminal = false;
  while (auto ev = reader->Recv()) {
    ++got;
    // Overwritten for each event, so it ends up true only if the very last one was the finish
    // event.
    terminal = ev->Type == EventType::kRunFinished;
  }
  // 200 deltas plus the finish event: the active reader loses nothing to the stuck one.
  EXPECT_EQ(got, 201);
  EXPECT_TRUE(terminal);
  // Dropping closes the channel but keeps what was buffered. It holds exactly its capacity of
  // early deltas, and the finish event is not among them.
  ASSERT_TRUE(stuck->IsClosed());
  EXPECT_EQ(stuck->Size(), kRunSubscriptionCapacity);

  // What the dropped reader holds ends without a terminal event: never a success.
  RunExecutor exec;
  // Only the run is set. The executor has to cope without a server, broker, session or agent and
  // judge the outcome from the channel alone.
  exec.run = runRow("r", "s");
  RunResult result = exec.Execute(Context::Background(), nullptr, nullptr, stuck, "m", false);
  EXPECT_EQ(result.Status, "failed");
  ASSERT_TRUE(result.ErrorInfo);
  EXPECT_EQ(result.ErrorInfo->Code, "event_stream_interrupted");
  unsub_stuck();
  unsub_reader();
}

// Pins the mapping from loose status words to run states. Case and surrounding blanks are ignored,
// and "failed" is the fallback for words that name no final outcome, such as "" or "running".
TEST(RunStatesTest, Tables) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"  CANCELED ", "cancelled"},
                                         {"EXPIRED", "timed_out"},
                                         {"timeout", "timed_out"},
                                         {"completed", "completed"},
                                         {"incomplete", "incomplete"},
                                         {"", "failed"},
                                         {"running", "failed"}}) {
    EXPECT_EQ(runStateFromStatus(c.in), c.want) << c.in;
  }
  struct WebCase {
    std::string status, error, want;
  };
  // For a cancelled run the error text decides: "context deadline exceeded" or "request Timed Out"
  // turns it into timed_out, while "user stop" leaves it cancelled. A status of timed_out or
  // expired with no error text gives failed here, unlike in the table above.
  for (const auto& c : std::vector<WebCase>{{"canceled", "context deadline exceeded", "timed_out"},
                                            {"cancelled", "request Timed Out", "timed_out"},
                                            {"canceled", "user stop", "cancelled"},
                                            {" Completed", "", "completed"},
                                            {"incomplete", "", "incomplete"},
                                            {"timed_out", "", "failed"},
                                            {"expired", "", "failed"}}) {
    EXPECT_EQ(webUIRunState(c.status, c.error), c.want) << c.status << "/" << c.error;
  }
  // States of runs still in progress use a separate mapping: queued reads as created,
  // terminalizing as running, and waiting_for_question passes through.
  EXPECT_EQ(webUIActiveRunState(" QUEUED "), "created");
  EXPECT_EQ(webUIActiveRunState("waiting_for_question"), "waiting_for_question");
  EXPECT_EQ(webUIActiveRunState("terminalizing"), "running");
}

// ---- the executor ----

using ExecutorTest = ServeSessionTest;

// The total comes first here although it is set last in the struct; mixing up the order would
// shift all the numbers silently.
provider::Usage usage(int64_t total, int64_t input, int64_t output, int64_t cache_read,
                      int64_t cache_write) {
  return {.Input = input,
          .Output = output,
          .CacheRead = cache_read,
          .CacheWrite = cache_write,
          .TotalTokens = total};
}

// Each case feeds a prepared, already closed stream to a new executor and compares status, error,
// usage and tool call states.
TEST_F(ExecutorTest, EventTable) {
  Server& srv = server();
  auto s = *srv.getOrCreateSession("exec", project);
  // A done event that carries an agent id belongs to a sub-agent. If the executor took it as the
  // end of the run, the later success event would never count.
  Event sub_done{.Type = EventType::kDone};
  sub_done.AgentID = "child-1";
  Event call_a{.Type = EventType::kToolCall};
  call_a.ToolName = "bash";
  call_a.ToolCallID = "a";
  call_a.ToolArgs = ordered_json{{"command", "ls"}};
  // The two calls differ only in their call id, so matching the end event by tool name could close
  // the wrong one. Ending "b" must give "running" for the first and "completed" for the second.
  Event call_b = call_a;
  call_b.ToolCallID = "b";
  Event end_b{.Type = EventType::kToolExecutionEnd};
  end_b.ToolName = "bash";
  end_b.ToolCallID = "b";
  end_b.ToolResult = "ok";
  // With a total given, the prompt share is what remains after the output: 100 - 30 = 70.
  Event usage_a{.Type = EventType::kUsage};
  usage_a.Usage = usage(100, 0, 30, 0, 0);
  // With no total, the prompt share is the sum of input, cache reads and cache writes: 50 + 20 + 5
  // = 75. With zero output the total is also 75.
  Event usage_b{.Type = EventType::kUsage};
  usage_b.Usage = usage(0, 50, 0, 20, 5);
  // Carries no error of its own, so the executor must supply a text and the phase
  // "terminalization".
  Event error_finish = finished("error");

  // An empty code or phase means that it is not checked, not that it must be empty.
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string status, code, phase;
    std::optional<CompletionUsage> usage;
    std::vector<std::string> tool_statuses;
  };
  std::vector<Case> cases = {
      {"deltas then close",
       {delta("a"), delta("b")},
       "failed",
       "event_stream_interrupted",
       "transport",
       CompletionUsage{},
       {}},
      {"a sub-agent's done does not end the run",
       {sub_done, delta("x"), finished("success")},
       "completed",
       "",
       "",
       CompletionUsage{},
       {}},
      {"two calls of one tool",
       {call_a, call_b, end_b, finished("success")},
       "completed",
       "",
       "",
       CompletionUsage{},
       {"running", "completed"}},
      {"usage by total",
       {usage_a, finished("success")},
       "completed",
       "",
       "",
       CompletionUsage{70, 30, 100, 0, 0},
       {}},
      {"usage by parts",
       {usage_b, finished("success")},
       "completed",
       "",
       "",
       CompletionUsage{75, 0, 75, 20, 5},
       {}},
      {"failed without an error",
       {error_finish},
       "failed",
       "",
       "terminalization",
       CompletionUsage{},
       {}},
      {"incomplete", {finished("incomplete")}, "incomplete", "", "", CompletionUsage{}, {}},
      {"canceled", {finished("canceled")}, "canceled", "", "", CompletionUsage{}, {}},
  };
  // Opened before the first case runs, so the first message read after the loop is the very first
  // delta published.
  auto sub = srv.getEventBroker()->SubscribeWithResync("exec");
  for (const auto& c : cases) {
    // Room for 100 events is far more than a case has, so the sends on this thread cannot block.
    // Closing before Execute lets cases without a finish event end too.
    auto ch = std::make_shared<Channel<Event>>(100);
    for (const auto& ev : c.events) ch->Send(ev);
    ch->Close();
    RunExecutor exec;
    exec.server = &srv;
    exec.broker = srv.getEventBroker();
    // The case name goes into the run id, which later shows which case a published event came
    // from.
    exec.run = runRow("run-" + c.name, "exec");
    RunResult r = exec.Execute(Context::Background(), s, nullptr, ch, "m1", false);
    // By the time Execute returns, the done signal must have been given, so anyone waiting on it
    // is released.
    EXPECT_TRUE(exec.Done().IsDone()) << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    if (!c.code.empty()) {
      ASSERT_TRUE(r.ErrorInfo) << c.name;
      EXPECT_EQ(r.ErrorInfo->Code, c.code) << c.name;
    }
    if (!c.phase.empty()) {
      ASSERT_TRUE(r.ErrorInfo) << c.name;
      EXPECT_EQ(r.ErrorInfo->Phase, c.phase) << c.name;
      EXPECT_FALSE(r.Error.empty()) << c.name;
    }
    if (c.status == "completed") {
      EXPECT_TRUE(r.Error.empty()) << c.name << ": " << r.Error;
    }
    // Usage is present even when no usage event came; it is then all zeros.
    ASSERT_TRUE(r.Usage) << c.name;
    EXPECT_EQ(*r.Usage, *c.usage) << c.name;
    std::vector<std::string> statuses;
    for (const auto& t : r.ToolCalls) statuses.push_back(t.Status);
    EXPECT_EQ(statuses, c.tool_statuses) << c.name;
  }
  // The deltas went out as transcript messages with the executor's run id.
  auto first = sub->TryRecv();
  // The read does not wait, so it also shows that the message was published before Execute
  // returned.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Stream, "transcript");
  EXPECT_EQ(first->RunID, "run-deltas then close");
  EXPECT_EQ(first->Data["type"], "assistant_delta");
  EXPECT_EQ(first->Data["message"]["content"], "a");
  sub->Cancel();
}

// A run store whose error records cannot be written.
class FailingErrorStore : public execution::RunStore {
 public:
  using RunStore::RunStore;
  // Only the writing of error details fails. The rest is inherited, so the run can be created
  // normally and the failure strikes when the executor records an error.
  Status UpdateErrorInfo(std::string_view, const execution::ErrorInfo&) override {
    return Fail("disk full");
  }
};

// When an error cannot be recorded, the run must end as failed with a persistence error, while the
// agent's remaining events are still taken off the channel.
TEST_F(ExecutorTest, AFailedObservationEndsTheRunAndNeverBlocksTheAgent) {
  Server& srv = server();
  auto s = *srv.getOrCreateSession("obs", project);
  auto rt = s->ensureExecution();
  // Swapped in before the run begins, so that the run is created in the same store that later
  // refuses the error record.
  rt->SetRunStore(std::make_shared<FailingErrorStore>(dir()));
  execution::DurableRun run;
  run.ID = "run-obs";
  run.SessionID = "obs";
  run.WorkDir = project;
  run.Status = "running";
  execution::RunEvent start;
  start.EventType = "started";
  start.SessionID = "obs";
  auto begun = rt->BeginDurable(Context::Background(), run, start);
  ASSERT_TRUE(begun) << begun.error().message();

  auto ch = std::make_shared<Channel<Event>>(4);
  // This event makes the executor try to store the error details, which is the write that fails.
  Event failure{.Type = EventType::kError};
  failure.Error = Error("provider exploded");
  ch->Send(failure);
  RunExecutor exec;
  exec.server = &srv;
  exec.run = runRow("run-obs", "obs");
  // The agent keeps sending more than the channel holds after the executor gave up.
  std::jthread agent_side([ch] {
    // 50 sends against room for 4: without a reader this thread would block, and the join below
    // would never return.
    for (int i = 0; i < 50; ++i) ch->Send(delta("late"));
    ch->Close();
  });
  RunResult r = exec.Execute(Context::Background(), s, nullptr, ch, "m1", false);
  EXPECT_EQ(r.Status, "failed");
  // The caller gets this fixed sentence; neither "provider exploded" nor "disk full" appears in
  // it.
  EXPECT_EQ(r.Error, "The run state could not be saved.");
  ASSERT_TRUE(r.ErrorInfo);
  EXPECT_EQ(r.ErrorInfo->Code, "run_state_persistence_failed");
  // A run given up this way has no usage at all, unlike the runs in the event table, which report
  // zeros.
  EXPECT_FALSE(r.Usage);
  agent_side.join();  // returns only because the executor drains the channel
  (void)rt->FinishWithState("run-obs", "failed");
}

// ---- approvals and questions ----

class DecisionsTest : public ServeSessionTest {
 protected:
  // A built agent, not running: its approval and question waits are the real ones.
  std::shared_ptr<agent::Agent> newAgent() {
    auto registry = tools::NewRegistry(project, sandbox::NewNoneSandbox());
    agent::AgentLoopConfig cfg;
    // The script is empty because the loop is never started; the tests call the agent's request
    // methods directly.
    cfg.Provider =
        std::make_shared<agent::testing::ScriptedProvider>(std::vector<agent::testing::Script>{});
    cfg.Mode = "agent";
    cfg.Model = std::make_shared<provider::Model>();
    cfg.Model->ID = "m1";
    cfg.Model->ContextWindow = 64000;
    return agent::Agent::NewWithLoopConfig(registry, std::move(cfg));
  }

  // Starts a run of `id` on a pooled session with `a` as its agent.
  APISessionPtr runningSession(const std::string& id, const std::string& run,
                               const std::shared_ptr<agent::Agent>& a) {
    // The run is opened in the session before the agent is attached to it under the same run id.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    auto s = *server().getOrCreateSession(id, project);
    s->beginRunBookkeeping(run);
    EXPECT_TRUE(s->attachRunAgent(run, a, CancelFunc()));
    return s;
  }

  // Reads back what was written to storage rather than what the session holds in memory. Callers
  // index the result by position, so the page's order is kept.
  std::vector<quarn::session::SessionRunEvent> stored(const std::string& session) {
    std::vector<quarn::session::SessionRunEvent> out;
    auto page = quarn::session::ListSessionRunEventsAfter(dir(), session, 0, 0);
    EXPECT_TRUE(page);
    for (auto& e : *page) out.push_back(e.Event);
    return out;
  }
};

// Checks how an approval event becomes the request shown to the user, above all which "remember"
// actions are offered for which tool and arguments.
TEST_F(DecisionsTest, RequestTable) {
  Server& srv = server();
  auto s = *srv.getOrCreateSession("table", project);
  struct Case {
    std::string tool;
    ordered_json args;
    std::string summary, risk, label;
    std::vector<std::string> actions;
  };
  // The two answers that always apply to a single call; the cases using it offer nothing to
  // remember.
  const std::vector<std::string> once = {"approve_once", "deny_once"};
  // The command may come under "cmd" and is trimmed. A git command offers both remember actions,
  // an inline python3 script only the exact command, and a command that is not a string neither.
  // An edit can remember its path, but a delete of the same path cannot.
  std::vector<Case> cases = {
      {"bash",
       {{"cmd", "  git commit -m x  "}},
       "Run bash: git commit -m x",
       "high",
       "Bash",
       {"approve_once", "deny_once", "remember_command", "remember_prefix"}},
      {"bash",
       {{"cmd", "python3 -c 'print(1)'"}},
       "Run bash: python3 -c 'print(1)'",
       "high",
       "Bash",
       {"approve_once", "deny_once", "remember_command"}},
      {"bash", {{"command", 3}}, "Run bash: ", "high", "Bash", once},
      {"edit",
       {{"path", " src/a.go "}},
       "Edit src/a.go",
       "high",
       "Edit",
       {"approve_once", "deny_once", "allow_edit_path"}},
      {"delete", {{"path", " src/a.go "}}, "Delete src/a.go", "high", "Delete", once},
      {"write", ordered_json::object(), "Write ", "high", "Write", once},
      {"git_access", nullptr, "Allow git metadata access", "low", "Git Access", once},
      {"a2a_dispatch", nullptr, "Run a2a_dispatch", "medium", "A2a Dispatch", once},
  };
  for (const auto& c : cases) {
    Event ev{.Type = EventType::kApprovalRequest};
    ev.ApprovalID = "ap";
    ev.ApprovalTool = c.tool;
    // Null means the event's arguments are left untouched, which is a different case from the
    // empty object used for "write".
    if (!c.args.is_null()) ev.ApprovalArgs = c.args;
    SessionApprovalRequest r = srv.approvalRequestFromEvent(s, "run", ev);
    EXPECT_EQ(r.Summary, c.summary) << c.tool;
    EXPECT_EQ(r.Risk, c.risk) << c.tool;
    EXPECT_EQ(r.Tool["label"], c.label) << c.tool;
    EXPECT_EQ(r.Actions, c.actions) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.Reason, "requires confirmation in agent mode");
    EXPECT_EQ(r.Context["workDir"], project);
  }
  // The git command is cut after its subcommand and keeps the trailing space. "ls -la" comes back
  // whole, and leading white space is dropped.
  EXPECT_EQ(suggestedApprovalCommandPrefix("git status --short"), "git status ");
  EXPECT_EQ(suggestedApprovalCommandPrefix("ls -la"), "ls -la");
  EXPECT_EQ(suggestedApprovalCommandPrefix("\n make"), "make");
}

// Runs the whole circle: the model calls bash, the agent waits, the executor registers the
// approval, the server answers it, the tool runs and the run completes.
TEST_F(DecisionsTest, AnApprovalOfTheAgentLoopIsAnsweredAndItsPrefixRemembered) {
  testsupport::TempDir serve_dir;
  // Filled in before server() is called. release() passes ownership on, so the shared pointer is
  // the sole owner; the agent config below shares the same list.
  allow = std::shared_ptr<quarn::config::AllowConfig>(
      quarn::config::AllowConfig::Load(serve_dir.path().string()).release());
  Server& srv = server();

  // The agent loop in agent mode with a scripted model that calls bash once.
  auto registry = tools::NewRegistry(project, sandbox::NewNoneSandbox());
  // Counts calls of a bash tool that executes nothing. Exactly one is expected, and only after the
  // approval.
  std::atomic<int> ran{0};
  registry->Register(std::make_shared<agent::testing::FuncTool>(
      "bash", [&](const Context&, const tools::ToolArgs&) {
        ran++;
        return agent::testing::TextResult("committed");
      }));
  using namespace agent::testing;
  agent::AgentLoopConfig cfg;
  // The first reply asks for the tool call and the second, once the tool result is in, ends the
  // turn.
  cfg.Provider = std::make_shared<ScriptedProvider>(std::vector<Script>{
      Answer({Call("call-1", "bash", R"({"command":"git commit -m x"})"), Done("tool_calls")}),
      Answer({Text("done"), Done()})});
  cfg.Mode = "agent";
  cfg.Allow = allow;
  cfg.Model = std::make_shared<provider::Model>();
  cfg.Model->ID = "m1";
  cfg.Model->ContextWindow = 64000;
  auto a = agent::Agent::NewWithLoopConfig(registry, std::move(cfg));
  // Must come before the agent starts, so that its approval request finds an active run with this
  // agent attached.
  auto s = runningSession("loop", "run-loop", a);
  auto sub = srv.getEventBroker()->SubscribeWithResync("loop");

  RunExecutor exec;
  exec.server = &srv;
  exec.broker = srv.getEventBroker();
  exec.run = runRow("run-loop", "loop");
  auto events = a->RunWithUserMessage(Context::Background(),
                                      provider::Message{.Role = "user", .Content = "go"});
  // Written by the executor thread, so it may be read only after the join.
  RunResult result;
  // Execute stays busy until the agent finishes, and the agent waits for an approval that this
  // thread gives, so it needs a thread of its own.
  std::jthread executor(
      [&] { result = exec.Execute(Context::Background(), s, a, events, "m1", false); });

  // Wait for the pending approval, then answer it from "HTTP".
  std::string approval_id;
  // Polls up to 1500 times with 20 ms between, about 30 seconds, before giving up.
  for (int i = 0; i < 1500 && approval_id.empty(); ++i) {
    auto [approvals, questions] = s->pendingForActiveRun();
    if (!approvals.empty()) approval_id = approvals[0]["approvalId"];
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(approval_id.empty());
  EXPECT_EQ(srv.pendingDecisionIDsForRun(s, "run-loop").at(approval_id), "approval");
  auto snapshot = srv.GetSessionRuntime("loop");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  ASSERT_EQ(snapshot->PendingApprovals.size(), 1u);
  EXPECT_EQ(snapshot->PendingApprovals[0]["summary"], "Run bash: git commit -m x");
  // An unknown action is rejected without using up the approval: the next answer for the same id
  // succeeds.
  auto bad = srv.ResolveSessionApproval("loop", approval_id, {"approve"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid capability value: unsupported approval action");
  // A single answer does two things here: it approves the waiting call and stores the command's
  // prefix in the allow list.
  auto res = srv.ResolveSessionApproval("loop", approval_id, {"remember_prefix"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Status, "resolved");
  EXPECT_EQ(res->Message, "approval accepted");
  // An approval can be resolved once; a later answer fails even though the run may still be going.
  auto late = srv.ResolveSessionApproval("loop", approval_id, {"approve_once"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "approval \"" + approval_id + "\" is no longer pending");
  executor.join();
  EXPECT_EQ(result.Status, "completed") << result.Error;
  EXPECT_EQ(ran, 1);

  std::ifstream file(serve_dir.path() / ".quarn" / "allow.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // The closing quote right after the blank shows that the prefix was saved with its trailing
  // space and without the "-m x" part.
  EXPECT_NE(text.find("\"git commit \""), std::string::npos) << text;

  std::vector<std::string> names;
  // Other streams and runs are skipped, so only the order of this run's approval events is
  // compared.
  while (auto ev = sub->TryRecv()) {
    if (ev->Stream == "approval" && ev->RunID == "run-loop") names.push_back(ev->Event);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"approval_request", "approval_response",
                                             "approval_resolved"}));
  sub->Cancel();
  EXPECT_TRUE(srv.pendingDecisionIDsForRun(s, "run-loop").empty());
}

// A rule that cannot be saved or is not allowed must leave the approval open, so that the user can
// still choose another answer.
TEST_F(DecisionsTest, RememberedRulesAndTheirFailures) {
  testsupport::TempDir serve_dir;
  // A file where the .quarn folder belongs: the allow list cannot be saved.
  std::ofstream(serve_dir.path() / ".quarn") << "not a folder";
  allow = std::shared_ptr<quarn::config::AllowConfig>(
      quarn::config::AllowConfig::Load(serve_dir.path().string()).release());
  Server& srv = server();
  auto a = newAgent();
  auto s = runningSession("rules", "run-rules", a);
  auto ch = std::make_shared<Channel<Event>>(16);
  // RequestToolApproval blocks until there is an answer, so it runs as a separate task whose
  // future yields the decision.
  auto ask = [&](std::string call, std::string command) {
    return std::async(std::launch::async, [=, &ch] {
      return a->RequestToolApproval(Context::Background(), ch, call, "bash",
                                    {{"command", command}});
    });
  };
  // Does the executor's part by hand: takes the agent's event off the channel and registers it,
  // which makes its id answerable.
  auto pending_id = [&] {
    auto ev = ch->RecvFor(10s);
    EXPECT_TRUE(ev);
    auto req = srv.registerSessionApproval(s, a, *ev);
    EXPECT_TRUE(req);
    return req ? req->ApprovalID : "";
  };

  auto saved = ask("c1", "git commit -m x");
  std::string id = pending_id();
  auto failed = srv.ResolveSessionApproval("rules", id, {"remember_command"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("save project allow rule: "))
      << failed.error().message();
  // Adding returns true only for a command not yet listed, which shows that the failed attempt
  // left nothing behind. The next line removes it again.
  EXPECT_TRUE(allow->AddBashCommand("git commit -m x")) << "the failed rule was taken out";
  allow->RemoveBashCommand("git commit -m x");
  EXPECT_TRUE(s->pendingForActiveRun().first.size() == 1) << "still answerable";
  ASSERT_TRUE(srv.ResolveSessionApproval("rules", id, {"deny_once"}));
  EXPECT_FALSE(saved.get()) << "denied";

  // A prefix of an interpreter is refused even when asked for directly.
  auto script = ask("c2", "python3 -c x");
  id = pending_id();
  // The refusal does not consume the approval: the two racing answers below use the same id.
  auto refused = srv.ResolveSessionApproval("rules", id, {"remember_prefix"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "approval \"" + id + "\" cannot remember a prefix of this command");

  // Two answers at once: the agent is answered once, one answer fails.
  std::atomic<int> ok{0};
  {
    // Both threads are joined at the end of the enclosing block, so `ok` is final when it is
    // compared with 1.
    std::jthread t1([&] { ok += bool(srv.ResolveSessionApproval("rules", id, {"approve_once"})); });
    std::jthread t2([&] { ok += bool(srv.ResolveSessionApproval("rules", id, {"approve_once"})); });
  }
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(script.get());
}

// Follows a question from request to stored events, then covers an empty answer and a question
// that arrives while the run is being cancelled.
TEST_F(DecisionsTest, QuestionsAreAnsweredRecordedAndExpire) {
  Server& srv = server([](config::Config& c) { c.requestTimeoutSeconds = 300; });
  auto a = newAgent();
  auto s = runningSession("ask", "run-ask", a);
  auto ch = std::make_shared<Channel<Event>>(16);
  auto answer = std::async(std::launch::async, [&] {
    return a->RequestQuestion(Context::Background(), ch, "ship it?", {"yes", "no"}, "");
  });
  auto ev = ch->RecvFor(10s);
  ASSERT_TRUE(ev);
  // Taken before registration, so the measured lifetime is the configured 300 seconds plus a short
  // delay. The limits of 299 and 301 leave a second either way.
  Time before = Time::Now();
  auto q = srv.registerSessionQuestion(s, a, "run-ask", *ev);
  ASSERT_TRUE(q);
  // "maybe" is not among the offered options yet is accepted, so the options are suggestions and
  // free text is allowed.
  auto res = srv.ResolveSessionQuestion("ask", q->QuestionID, {"maybe"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(answer.get(), "maybe");
  auto again = srv.ResolveSessionQuestion("ask", q->QuestionID, {"yes"});
  ASSERT_FALSE(again);

  auto events = stored("ask");
  ASSERT_EQ(events.size(), 2u);
  auto requested = *ParseJSON(events[0].Data);
  auto resolved = *ParseJSON(events[1].Data);
  EXPECT_EQ(events[0].EventType, "question_requested");
  EXPECT_EQ(events[1].EventType, "question_resolved");
  std::vector<std::string> keys_req, keys_res;
  // Comparing the full key lists pins the stored layout: the resolved event repeats the parts of
  // the request and adds "resolution".
  for (const auto& [k, v] : requested.items()) keys_req.push_back(k);
  for (const auto& [k, v] : resolved.items()) keys_res.push_back(k);
  EXPECT_EQ(keys_req, (std::vector<std::string>{"decision", "payload", "question"}));
  EXPECT_EQ(keys_res, (std::vector<std::string>{"decision", "payload", "question", "resolution"}));
  auto [record, found] = execution::DecodeDecisionEvent(events[0]);
  ASSERT_TRUE(found);
  auto ttl = record.ExpiresAt - before;
  EXPECT_GE(ttl, 299s);
  EXPECT_LE(ttl, 301s);

  // An empty answer is accepted and leaves "answer" out.
  auto empty_answer = std::async(std::launch::async, [&] {
    return a->RequestQuestion(Context::Background(), ch, "anything?", {}, "");
  });
  ev = ch->RecvFor(10s);
  ASSERT_TRUE(ev);
  auto q2 = srv.registerSessionQuestion(s, a, "run-ask", *ev);
  ASSERT_TRUE(q2);
  // An empty option list is left out of the JSON instead of appearing as an empty array.
  EXPECT_FALSE(ordered_json(*q2).contains("options"));
  auto res2 = srv.ResolveSessionQuestion("ask", q2->QuestionID, {""});
  ASSERT_TRUE(res2);
  EXPECT_FALSE(ordered_json(*res2).contains("answer"));
  EXPECT_EQ(empty_answer.get(), "");

  // Outside a running run the agent gets the empty answer at once.
  s->markRunCancelling("run-ask");
  auto refused = std::async(std::launch::async, [&] {
    return a->RequestQuestion(Context::Background(), ch, "late?", {}, "");
  });
  ev = ch->RecvFor(10s);
  ASSERT_TRUE(ev);
  // Registration fails but also answers the agent with an empty string; otherwise the get() below
  // would wait for an answer nobody gives.
  EXPECT_FALSE(srv.registerSessionQuestion(s, a, "run-ask", *ev));
  EXPECT_EQ(refused.get(), "");
}

TEST_F(DecisionsTest, AQuestionWithoutATimeoutHasNoExpiry) {
  Server& srv = server([](config::Config& c) { c.requestTimeoutSeconds = 0; });
  auto a = newAgent();
  auto s = runningSession("noexp", "run-noexp", a);
  auto ch = std::make_shared<Channel<Event>>(4);
  auto answer = std::async(std::launch::async, [&] {
    return a->RequestQuestion(Context::Background(), ch, "q", {}, "");
  });
  auto ev = ch->RecvFor(10s);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(srv.registerSessionQuestion(s, a, "run-noexp", *ev));
  auto [record, found] = execution::DecodeDecisionEvent(stored("noexp").at(0));
  ASSERT_TRUE(found);
  // A timeout of 0 means no limit: the stored expiry is the zero time, not the moment of asking.
  EXPECT_TRUE(record.ExpiresAt.IsZero());
  // Clearing the run is what releases the agent here; with no expiry and no answer its thread
  // would go on waiting.
  srv.clearSessionApprovalsForRun(s, "run-noexp", "cancelled", "run cancelled by user");
  EXPECT_EQ(answer.get(), "");
}

// Cancelling must release each waiting call and be stored, and a new server must then tell real
// answers from cancelled ones.
TEST_F(DecisionsTest, AStopAnswersEverythingAndARestartFindsTheResolvedApprovals) {
  Server& srv = server();
  auto a = newAgent();
  auto s = runningSession("stop", "run-stop", a);
  s->markDurableRun("run-stop");  // a durable run: cancelled decisions must still be stored
  auto ch = std::make_shared<Channel<Event>>(16);
  // Arguments are taken as JSON, so a call without any can be made by passing null.
  auto approve = [&](std::string call, ordered_json args) {
    return std::async(std::launch::async, [=, &ch] {
      return a->RequestToolApproval(Context::Background(), ch, call, "bash", args);
    });
  };
  // Handles both kinds of request and returns the id. Calling it after each request, before the
  // next one starts, keeps the ids matched to their calls.
  auto register_next = [&] {
    auto ev = ch->RecvFor(10s);
    EXPECT_TRUE(ev);
    return ev->Type == EventType::kQuestion
               ? ordered_json(*srv.registerSessionQuestion(s, a, "run-stop", *ev))["questionId"]
                     .get<std::string>()
               : srv.registerSessionApproval(s, a, *ev)->ApprovalID;
  };

  // Answered before the stop: one approved, one denied.
  auto yes = approve("call-yes", {{"command", "make"}});
  std::string yes_id = register_next();
  ASSERT_TRUE(srv.ResolveSessionApproval("stop", yes_id, {"approve_once"}));
  EXPECT_TRUE(yes.get());
  auto no = approve("call-no", {{"command", "make"}});
  std::string no_id = register_next();
  ASSERT_TRUE(srv.ResolveSessionApproval("stop", no_id, {"deny_once"}));
  EXPECT_FALSE(no.get());

  // Left pending: two approvals and a question.
  auto p1 = approve("call-p1", {{"command", "make"}});
  register_next();
  auto p2 = approve("call-p2", nullptr);
  register_next();
  auto q = std::async(std::launch::async, [&] {
    return a->RequestQuestion(Context::Background(), ch, "why?", {}, "");
  });
  register_next();
  // Two approvals and one question are open; the two answered earlier no longer count.
  EXPECT_EQ(srv.pendingDecisionIDsForRun(s, "run-stop").size(), 3u);

  // Opened after the first two answers, so their resolved events do not enter the counts below.
  auto sub = srv.getEventBroker()->SubscribeWithResync("stop");
  // One call answers all three waits: the approvals come back as denied and the question as an
  // empty string.
  srv.clearSessionApprovalsForRun(s, "run-stop", "cancelled", "run cancelled by user");
  EXPECT_FALSE(p1.get());
  EXPECT_FALSE(p2.get());
  EXPECT_EQ(q.get(), "");
  EXPECT_TRUE(srv.pendingDecisionIDsForRun(s, "run-stop").empty());
  int approvals = 0, questions = 0;
  while (auto ev = sub->TryRecv()) {
    if (ev->RunID != "run-stop") continue;
    if (ev->Event == "approval_resolved") {
      ++approvals;
      // A cancelled approval is published as a denial; the status is what sets it apart from a
      // user's own "deny_once".
      EXPECT_EQ(ev->Data["action"], "deny_once");
      EXPECT_EQ(ev->Data["status"], "cancelled");
      EXPECT_EQ(ev->Data["message"], "run cancelled by user");
    }
    if (ev->Event == "question_resolved") {
      ++questions;
      EXPECT_FALSE(ev->Data.contains("answer"));
    }
  }
  EXPECT_EQ(approvals, 2);
  EXPECT_EQ(questions, 1);
  sub->Cancel();

  // A fresh server over the same database, as after a restart.
  auto records = execution::LoadDecisionRecords(dir(), "stop");
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_TRUE(execution::ReplayDecisions(*records).empty()) << "nothing stays pending";
  // The new server shares settings and configuration but none of the old one's memory, so its
  // answers below have to come from stored events.
  Server::Parts parts;
  parts.settings = srv.Settings();
  parts.cfg = srv.Config();
  Server restarted(std::move(parts));
  ordered_json make = {{"command", "make"}};
  // The first value says whether the call was approved, the second whether a usable answer was
  // found. Thus {false, true} is a real denial and {false, false} means the question has to be
  // asked again.
  EXPECT_EQ(restarted.recoveredApprovalDecision("stop", "run-stop", "call-yes", "bash", make),
            (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(restarted.recoveredApprovalDecision("stop", "run-stop", "call-no", "bash", make),
            (std::pair<bool, bool>{false, true}));
  EXPECT_EQ(restarted.recoveredApprovalDecision("stop", "run-stop", "call-p1", "bash", make),
            (std::pair<bool, bool>{false, false}))
      << "a cancelled approval is not an answer";
  // The arguments are part of the match: an approval of "make" does not cover "make -j" even under
  // the same call id.
  EXPECT_EQ(restarted.recoveredApprovalDecision("stop", "run-stop", "call-yes", "bash",
                                                {{"command", "make -j"}}),
            (std::pair<bool, bool>{false, false}))
      << "other arguments";
}

// A durable run whose row still says "running" (its finish not yet written) is not finalized:
// the session only hears its runtime again. Once the row is terminal, "done" comes, once.
TEST_F(ExecutorTest, ADurableRunStillActiveInItsRowIsNotFinalizedYet) {
  Server& srv = server();
  auto s = srv.getOrCreateSession("fin", project);
  ASSERT_TRUE(s) << s.error().message();
  execution::DurableRun run;
  run.ID = "run-fin";
  run.SessionID = "fin";
  run.Status = "running";
  run.StartedAt = Time::Now();
  // Opened on the server's own session folder, so row changes made here are what FinalizeRun
  // reads.
  execution::RunStore store(srv.SessionDir());
  ASSERT_TRUE(store.Create(run));
  (*s)->markDurableRun("run-fin");

  auto sub = srv.getEventBroker()->SubscribeWithResync("fin");
  // Counts and empties the queue, so each use covers just the events since the previous one. The
  // comparisons add 0 or 1.
  auto drain = [&] {
    std::pair<int, int> runtime_done{0, 0};
    while (auto ev = sub->TryRecv()) {
      runtime_done.first += ev->Stream == "runtime";
      runtime_done.second += ev->Event == "done";
    }
    return runtime_done;
  };
  // The row still says running, so the status passed in is not enough. The durable mark stays,
  // which lets a later call finish the job.
  srv.FinalizeRun(*s, "run-fin", "completed", "");
  auto [runtime, done] = drain();
  EXPECT_GE(runtime, 1);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE((*s)->isDurableRun("run-fin"));

  // Makes the row terminal, the one thing changed between the early call and the one that goes
  // through.
  ASSERT_TRUE(store.Finish("run-fin", "completed", ""));
  srv.FinalizeRun(*s, "run-fin", "completed", "");
  EXPECT_FALSE((*s)->isDurableRun("run-fin"));
  // A repeat after the real finalization must stay quiet: the drain below spans both calls and
  // still finds a single "done".
  srv.FinalizeRun(*s, "run-fin", "completed", "");
  EXPECT_EQ(drain().second, 1);
  sub->Cancel();
}

}  // namespace
}  // namespace quarn::serve::openaiapi
