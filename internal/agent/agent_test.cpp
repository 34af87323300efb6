/*
 * Runs agents against a scripted provider and checks what comes out: the event stream, the stored
 * history and the requests the provider received. A test registers its tools, builds an agent with
 * one script per expected provider request, starts a run and drains its channel before looking at
 * the results. A script that ends with tool calls makes the agent run them and ask again, which
 * uses up the next script. Tests that must answer or cancel during a run do so from a reader
 * thread. The last test needs no run and inspects the frozen system prompt alone.
 */
#include "internal/agent/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/agent/agent_test_support.hpp"
#include "internal/util/log.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own directory, tool registry and provider. A test may build several agents
// in turn; they share the registry, while provider_ refers to the latest one's provider.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest()
      : registry_(tools::NewRegistry(dir_.path().string(), sandbox::NewNoneSandbox())) {}

  // Many tools capture locals of the test by reference. Declare those locals before the agent, as
  // the tests here do, so that they are destroyed after it and a tool still running can't touch
  // dead variables.
  void AddTool(std::string name, FuncTool::Fn fn) {
    registry_->Register(std::make_shared<FuncTool>(std::move(name), std::move(fn)));
  }

  // The config is taken by value, so the defaults filled in here don't leak into the caller's copy
  // and one cfg can serve several builds. A provider set by the caller is replaced by the scripted
  // one.
  std::shared_ptr<Agent> Build(std::vector<Script> scripts, AgentLoopConfig cfg = {}) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(scripts));
    cfg.Provider = provider_;
    // Tests about approvals must set a mode themselves. The others get this one, in which their
    // tool calls run without a request for approval.
    if (cfg.Mode.empty()) cfg.Mode = "yolo";
    if (!cfg.Model) {
      cfg.Model = std::make_shared<provider::Model>();
      cfg.Model->ID = "test-model";
      cfg.Model->Name = "Test";
      cfg.Model->ContextWindow = 128000;
    }
    return Agent::NewWithLoopConfig(registry_, std::move(cfg));
  }

  // Must stay declared before registry_: members are constructed in declaration order, and the
  // registry is built from this directory's path. It is also destroyed after the registry.
  testsupport::TempDir dir_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<ScriptedProvider> provider_;
};

TEST_F(AgentTest, TwoTurnRunWithOneToolCall) {
  std::vector<std::string> seen_paths;
  AddTool("read", [&](const Context&, const tools::ToolArgs& args) {
    seen_paths.push_back(args.value("path", ""));
    return TextResult("file body");
  });
  auto agent = Build({Answer({Text("Let me look."), Call("c1", "read", R"({"path":"a.txt"})"),
                              UsageEvent(100, 20), Done("tool_calls")}),
                      Answer({Text("It says file body."), Done("stop")})});
  auto events = Drain(agent->Run(Context::Background(), "what is in a.txt?"));

  // Pins the complete sequence of event type numbers. An added, missing or moved event fails here,
  // and so does renumbering the enum.
  EXPECT_THAT(Types(events), ElementsAre(0, 2, 7, 10, 23, 11, 13, 14, 3, 2, 7, 23, 3, 29, 21, 1));
  EXPECT_THAT(seen_paths, ElementsAre("a.txt"));
  const Event& finished = *Find(events, EventType::kRunFinished);
  EXPECT_TRUE(finished.Done);
  EXPECT_EQ(finished.Status, "success");
  EXPECT_EQ(finished.StopReason, "stop");
  EXPECT_EQ(Find(events, EventType::kDone)->StopReason, "stop");
  const Event first_end = OfType(events, EventType::kTurnEnd).at(0);
  ASSERT_EQ(first_end.TurnToolResults.size(), 1u);
  EXPECT_EQ(first_end.TurnToolResults[0].Content, "file body");
  EXPECT_EQ(Find(events, EventType::kToolCall)->ToolArgs->value("path", ""), "a.txt");

  auto history = agent->GetMessages();
  // The user message, the assistant's call, the tool result and the final answer.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].Role, "user");
  EXPECT_EQ(history[1].Role, "assistant");
  EXPECT_EQ(history[2].Role, "toolResult");
  EXPECT_EQ(history[2].ToolCallID, "c1");
  // Answer text is kept in content blocks, so the plain Content string stays empty and the text
  // has to be read from Contents.
  EXPECT_EQ(history[3].Content, "");
  EXPECT_EQ(history[3].Contents.at(0).Text, "It says file body.");
  // The provider's usage is kept; the second answer's is estimated.
  EXPECT_EQ(history[1].Usage->Input, 100);
  // The second script sends no usage event, so a value above zero can only come from the agent's
  // own estimate.
  EXPECT_GT(history[3].Usage->Input, 0);

  // Each request starts with the session context, carries the tools and system prompt, and
  // the second answers the call; the last two real messages carry cache markers.
  auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].Messages[0].SystemInjected);
  EXPECT_THAT(calls[1].Messages[0].Content, HasSubstr("[session context]"));
  EXPECT_THAT(calls[1].Messages[0].Content, HasSubstr("- Model: Test (test-model)"));
  // The context message plus the three history messages that existed at the time. Request indexes
  // are therefore one ahead of the history: Messages[3] here is history[2].
  ASSERT_EQ(calls[1].Messages.size(), 4u);
  EXPECT_EQ(calls[1].Messages[3].Role, "toolResult");
  EXPECT_EQ(calls[1].Messages[3].Contents.back().CacheControl->Type, "ephemeral");
  EXPECT_EQ(calls[1].Messages[2].Contents.back().CacheControl->Type, "ephemeral");
  EXPECT_TRUE(calls[1].Messages[1].Contents.empty()) << "only the last two are marked";
  // The config sets no thinking level, so this is the default that reaches the provider.
  EXPECT_EQ(calls[0].ThinkingLevel, "medium");
  EXPECT_EQ(calls[0].ModelID, "test-model");
  ASSERT_EQ(calls[0].Tools.size(), 1u);
  EXPECT_EQ(calls[0].Tools[0].Name, "read");
  // The history itself carries no cache marker.
  EXPECT_TRUE(history[2].Contents.empty());
}

TEST_F(AgentTest, ParallelCallsFinishingOutOfOrderReturnInCallOrder) {
  // Call n finishes only after call n+1 has finished.
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> finished;
  std::vector<int> finish_order;
  // Call 0 waits for 1 and call 1 waits for 2, while call 2 returns at once, which forces the
  // finishing order 2, 1, 0. That order is possible only if all three are running together.
  AddTool("step", [&](const Context&, const tools::ToolArgs& args) {
    int n = args.value("n", 0);
    std::unique_lock lock(mu);
    // The time limit turns a lack of parallelism into a failed expectation: with one call at a
    // time, call 0 would give up after 5 seconds and finish first.
    if (n < 2) cv.wait_for(lock, 5s, [&] { return finished.contains(n + 1); });
    finished.insert(n);
    finish_order.push_back(n);
    cv.notify_all();
    return TextResult("result " + std::to_string(n));
  });
  auto agent = Build({Answer({Call("a", "step", R"({"n":0})"), Call("b", "step", R"({"n":1})"),
                              Call("c", "step", R"({"n":2})"), Done("tool_calls")}),
                      Answer({Text("ok"), Done()})});
  auto events = Drain(agent->Run(Context::Background(), "go"));

  EXPECT_THAT(finish_order, ElementsAre(2, 1, 0));
  std::vector<std::string> starts;
  for (const auto& e : OfType(events, EventType::kToolExecutionStart)) starts.push_back(e.ToolCallID);
  EXPECT_THAT(starts, ElementsAre("a", "b", "c"));
  auto history = agent->GetMessages();
  // User message, assistant message, three results and the answer. The results sit at 2 to 4 in
  // the order of the calls, though they finished in reverse.
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[2].Content, "result 0");
  EXPECT_EQ(history[3].Content, "result 1");
  EXPECT_EQ(history[4].Content, "result 2");
}

TEST_F(AgentTest, ParallelCallsAreCappedAtTheConcurrencyLimit) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, peak = 0;
  AddTool("slow", [&](const Context&, const tools::ToolArgs&) {
    std::unique_lock lock(mu);
    ++inside;
    // The peak never goes down, so the eleventh call, which gets in after a slot is freed, finds
    // the wait condition already met and returns at once.
    peak = std::max(peak, inside);
    cv.notify_all();
    // Wait until ten are running together (or give up, so a broken cap fails the test).
    cv.wait_for(lock, 5s, [&] { return peak >= 10; });
    --inside;
    return TextResult("done");
  });
  std::vector<StreamEvent> calls;
  // Eleven calls are one more than the limit of ten checked below, the smallest batch that can
  // show the cap at work.
  for (int i = 0; i < 11; ++i) calls.push_back(Call("c" + std::to_string(i), "slow", "{}"));
  calls.push_back(Done("tool_calls"));
  auto agent = Build({Answer(calls), Answer({Text("ok"), Done()})});
  EXPECT_EQ(agent->MaxToolConcurrency(), 10);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  // Exactly ten: a lower peak would mean the calls didn't overlap enough, a higher one that the
  // cap let too many in. The eleventh call still has to deliver its result.
  EXPECT_EQ(peak, 10);
  EXPECT_EQ(OfType(events, EventType::kToolResult).size(), 11u);
}

TEST_F(AgentTest, SequentialModeRunsOneCallAtATime) {
  std::atomic<int> inside{0}, peak{0};
  AddTool("slow", [&](const Context&, const tools::ToolArgs&) {
    peak = std::max(peak.load(), ++inside);
    // Keeps each call inside for a moment, so that a second one started in parallel would be seen
    // by the counter.
    std::this_thread::sleep_for(2ms);
    --inside;
    return TextResult("done");
  });
  AgentLoopConfig cfg;
  auto settings = std::make_shared<config::Settings>();
  // The odd case and the spaces are deliberate: the loop config must hold the trimmed, lower-case
  // "sequential".
  settings->toolExecution.mode = "  Sequential ";
  cfg.Settings = settings;
  auto agent = Build({Answer({Call("a", "slow", "{}"), Call("b", "slow", "{}"),
                              Call("c", "slow", "{}"), Done("tool_calls")}),
                      Answer({Text("ok"), Done()})},
                     cfg);
  EXPECT_EQ(agent->LoopConfig().ToolExecutionMode, "sequential");
  Drain(agent->Run(Context::Background(), "go"));
  EXPECT_EQ(peak.load(), 1);
}

// The tool's own limit of 20 ms ends its context while the run's context stays alive. The failure
// therefore goes to the model as a tool result, and the run goes on to a normal answer.
TEST_F(AgentTest, ToolThatTimesOutBecomesAnErrorResult) {
  registry_->Register(std::make_shared<TimedTool>(
      "wait", 20ms, [](const Context& ctx, const tools::ToolArgs&) -> Result<tools::ToolResult> {
        // Returns early when the context ends. If the tool's limit were not applied, the wait
        // would last the full 5 seconds and the tool would report "finished", failing the checks
        // below.
        ctx.WaitFor(5s);
        if (auto err = ctx.Err()) return Fail(*err);
        return TextResult("finished");
      }));
  auto agent = Build({Answer({Call("w", "wait", "{}"), Done("tool_calls")}),
                      Answer({Text("the tool timed out"), Done()})});
  auto events = Drain(agent->Run(Context::Background(), "go"));
  const Event* end = Find(events, EventType::kToolExecutionEnd);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->ToolResult, "context deadline exceeded");
  ASSERT_TRUE(end->ToolError.has_value());
  // The event carries the error itself besides its text, so a consumer can recognize a timeout
  // without comparing strings.
  EXPECT_TRUE(IsError(*end->ToolError, kDeadlineExceeded));
  auto history = agent->GetMessages();
  EXPECT_TRUE(history[2].IsError);
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "success");
}

// Four calls in one batch fail at different stages or not at all: an unregistered name, arguments
// that are an array, a JSON null and a tool that returns an error. Each must still get a result at
// its own position.
TEST_F(AgentTest, FailuresBeforeTheToolRunAreErrorResults) {
  AddTool("read", [](const Context&, const tools::ToolArgs&) { return TextResult("x"); });
  AddTool("fails", [](const Context&, const tools::ToolArgs&) -> Result<tools::ToolResult> {
    return Fail("disk on fire");
  });
  auto agent =
      Build({Answer({Call("u", "unknown_tool", "{}"), Call("p", "read", R"(["not an object"])"),
                     Call("n", "read", "null"), Call("f", "fails", "{}"), Done("tool_calls")}),
             Answer({Text("ok"), Done()})});
  auto events = Drain(agent->Run(Context::Background(), "go"));
  auto history = agent->GetMessages();
  // Four results, then the notice about the repaired arguments, then the answer.
  ASSERT_EQ(history.size(), 8u);
  // Index 6 follows from the layout: user message 0, assistant 1, results 2 to 5. The notice comes
  // after the whole batch and is marked as injected, not typed by the user.
  EXPECT_TRUE(history[6].SystemInjected);
  EXPECT_THAT(history[6].Content, HasSubstr("[System] Tool-call recovery notice:\nTool \"read\" "
                                            "returned malformed JSON arguments"));
  EXPECT_EQ(Find(events, EventType::kRetry)->RetryReason, "invalid_tool_arguments");
  EXPECT_EQ(history[2].Content, "tool \"unknown_tool\" is not registered for this run");
  EXPECT_THAT(history[3].Content, HasSubstr("parse tool arguments: "));
  EXPECT_EQ(history[4].Content, "x");  // JSON null runs with empty arguments
  EXPECT_FALSE(history[4].IsError);
  EXPECT_EQ(history[5].Content, "disk on fire");
  EXPECT_TRUE(history[5].IsError);
  // Registration and argument failures have no start event; a tool error has both ends.
  std::vector<std::string> started;
  for (const auto& e : OfType(events, EventType::kToolExecutionStart)) started.push_back(e.ToolCallID);
  // The unknown tool "u" and the malformed call "p" never reach execution, so a consumer can't
  // wait for an end event on them.
  EXPECT_THAT(started, ElementsAre("n", "f"));
  std::vector<std::string> results;
  for (const auto& e : OfType(events, EventType::kToolResult)) results.push_back(e.ToolCallID);
  EXPECT_THAT(results, ::testing::UnorderedElementsAre("n", "f"));  // ends interleave
}

// A consumer that answers approvals and questions from its own thread, as a front end does.
struct Frontend {
  // Called on the reader thread for each event while the run is in progress. It may call back into
  // the agent, which is how a waiting tool call gets its decision.
  std::function<void(Agent&, const Event&)> on_event;
  // Joins the reader before returning. The events, and variables the callback wrote, can then be
  // read by the test without a lock.
  std::vector<Event> Run(const std::shared_ptr<Agent>& agent, const EventChannel& ch) {
    std::vector<Event> events;
    std::jthread reader([&] {
      events = Drain(ch, [&](const Event& ev) {
        if (on_event) on_event(*agent, ev);
      });
    });
    reader.join();
    return events;
  }
};

// Runs the same command through three outcomes. Aborting during the wait leaves the same denial
// text in the history as a refusal, so the run's status is what tells the two apart.
TEST_F(AgentTest, ApprovalsGrantedDeniedAndCancelled) {
  std::atomic<int> runs{0};
  AddTool("bash", [&](const Context&, const tools::ToolArgs&) {
    ++runs;
    return TextResult("ran");
  });
  AgentLoopConfig cfg;
  cfg.Mode = "agent";  // every command needs approval without settings

  struct Case {
    const char* name;
    std::function<void(Agent&, const Event&)> answer;
    std::string result;
    int runs;
  };
  std::function<void()> cancel_run;
  const std::vector<Case> cases = {
      {"granted",
       [](Agent& a, const Event& ev) {
         if (ev.Type == EventType::kApprovalRequest) a.HandleApprovalResponse(ev.ApprovalID, true);
       },
       "ran", 1},
      {"denied",
       [](Agent& a, const Event& ev) {
         if (ev.Type == EventType::kApprovalRequest) a.HandleApprovalResponse(ev.ApprovalID, false);
       },
       "Tool execution denied by user", 0},
      {"aborted",
       [](Agent& a, const Event& ev) {
         if (ev.Type == EventType::kApprovalRequest) a.Abort();
       },
       "Tool execution denied by user", 0},
  };
  for (const Case& c : cases) {
    // The counter is captured by the one registered tool and outlives each agent, so it is cleared
    // for every case.
    runs = 0;
    auto agent = Build({Answer({Call("b1", "bash", R"({"command":"make test"})"),
                                Done("tool_calls")}),
                        Answer({Text("ok"), Done()})},
                       cfg);
    Frontend fe{c.answer};
    auto events = fe.Run(agent, agent->Run(Context::Background(), "run the tests"));
    const Event* request = Find(events, EventType::kApprovalRequest);
    ASSERT_NE(request, nullptr) << c.name;
    // The number counts requests within one agent. Each case builds a new agent, so it is 1 again
    // each time, and the agent's id keeps the requests of different agents apart.
    EXPECT_EQ(request->ApprovalID, "approval-" + agent->ID() + "-1");
    EXPECT_EQ(request->ApprovalTool, "bash");
    EXPECT_EQ(request->ToolCallID, "b1");
    EXPECT_EQ(request->ApprovalArgs->value("command", ""), "make test");
    EXPECT_EQ(runs.load(), c.runs) << c.name;
    auto history = agent->GetMessages();
    // At least three, not exactly four: the aborted run ends without the second answer, while the
    // denial is recorded in all cases.
    ASSERT_GE(history.size(), 3u) << c.name;
    EXPECT_EQ(history[2].Content, c.result) << c.name;
    const Event* finished = Find(events, EventType::kRunFinished);
    if (std::string(c.name) == "aborted") {
      EXPECT_EQ(finished->Status, "canceled");
      EXPECT_EQ(finished->StopReason, "aborted");
      EXPECT_TRUE(agent->Aborted());
    } else {
      EXPECT_EQ(finished->Status, "success") << c.name;
    }
  }
}

// Cancels the caller's context, not the agent, while an approval is pending. The wait must end as
// a denial and the run as canceled.
TEST_F(AgentTest, ApprovalWaitEndsWithTheRunContext) {
  AddTool("bash", [](const Context&, const tools::ToolArgs&) { return TextResult("ran"); });
  AgentLoopConfig cfg;
  cfg.Mode = "agent";
  // One script is enough, because a canceled run must not ask the provider again.
  auto agent = Build({Answer({Call("b1", "bash", R"({"command":"ls"})"), Done("tool_calls")})},
                     cfg);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::string approval_id;
  Frontend fe{[&, cancel = cancel](Agent&, const Event& ev) {
    if (ev.Type == EventType::kApprovalRequest) {
      // Written on the reader thread and read after fe.Run has joined it, so no lock is needed.
      approval_id = ev.ApprovalID;
      cancel();
    }
  }};
  auto events = fe.Run(agent, agent->Run(ctx, "go"));
  EXPECT_EQ(agent->GetMessages()[2].Content, "Tool execution denied by user");
  const Event* finished = Find(events, EventType::kRunFinished);
  EXPECT_EQ(finished->Status, "canceled");
  EXPECT_EQ(finished->StopReason, "aborted");
  // The pending id was withdrawn: a late decision changes nothing and is ignored.
  agent->HandleApprovalResponse(approval_id, true);
  // Separates the two ways to stop: cancelling the context ends the run with stop reason "aborted"
  // but doesn't set the agent's own abort flag, unlike Abort() in the test above.
  EXPECT_FALSE(agent->Aborted());
}

// Shows the precedence: a recorded decision wins over the handler, and the handler over asking.
// The call "recorded" is denied although the handler would approve it.
TEST_F(AgentTest, ApprovalHandlerAndRecordedDecisionsAnswerWithoutAsking) {
  std::atomic<int> runs{0};
  AddTool("bash", [&](const Context&, const tools::ToolArgs&) {
    ++runs;
    return TextResult("ran");
  });
  AgentLoopConfig cfg;
  cfg.Mode = "agent";
  cfg.ApprovalDecisionLookup = [](const std::string& id, const std::string&,
                                  const tools::ToolArgs&) {
    // Approved counts only together with Found. For the call "fresh" it is false too, yet that
    // call runs because no record was found and the handler then said yes.
    return ApprovalDecision{.Approved = false, .Found = id == "recorded"};
  };
  cfg.ApprovalHandler = [](const std::string&, const std::string&, const tools::ToolArgs&) {
    return true;
  };
  auto agent = Build({Answer({Call("recorded", "bash", R"({"command":"rm x"})"),
                              Call("fresh", "bash", R"({"command":"ls"})"), Done("tool_calls")}),
                      Answer({Text("ok"), Done()})},
                     cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  EXPECT_EQ(Find(events, EventType::kApprovalRequest), nullptr);
  auto history = agent->GetMessages();
  EXPECT_EQ(history[2].Content, "Tool execution denied by user");
  EXPECT_EQ(history[3].Content, "ran");
  EXPECT_EQ(runs.load(), 1);
}

// The tool blocks in AskQuestion on a tool thread until the reader thread delivers a reply for the
// question's id.
TEST_F(AgentTest, ToolsAskQuestionsThroughTheirContext) {
  AddTool("question", [](const Context& ctx, const tools::ToolArgs& args) {
    tools::QuestionAsker* asker = tools::QuestionAskerFromContext(ctx);
    // Gives a distinct result when the context holds no asker, so that case fails the comparison
    // instead of dereferencing null.
    if (asker == nullptr) return TextResult("no asker");
    std::string answer =
        asker->AskQuestion(ctx, args.value("q", ""), {"red", "blue"}, "pick a colour");
    return TextResult("answer: [" + answer + "]");
  });
  struct Case {
    std::string reply;
    std::string result;
  };
  AgentLoopConfig cfg;
  cfg.Mode = "agent";
  // The empty reply is a case of its own: it must be delivered and reach the tool as an answer,
  // not be mistaken for no answer yet.
  for (const Case& c : {Case{"blue", "answer: [blue]"}, Case{"", "answer: []"}}) {
    auto agent = Build({Answer({Call("q1", "question", R"({"q":"Which colour?"})"),
                                Done("tool_calls")}),
                        Answer({Text("ok"), Done()})},
                       cfg);
    bool delivered = false;
    Frontend fe{[&](Agent& a, const Event& ev) {
      if (ev.Type != EventType::kQuestion) return;
      EXPECT_EQ(ev.QuestionText, "Which colour?");
      EXPECT_THAT(ev.QuestionOptions, ElementsAre("red", "blue"));
      EXPECT_EQ(ev.QuestionContext, "pick a colour");
      EXPECT_EQ(ev.QuestionID, "question-" + a.ID() + "-1");
      delivered = a.DeliverQuestionAnswer(ev.QuestionID, c.reply);
      // Delivered once; the id is no longer pending.
      EXPECT_FALSE(a.DeliverQuestionAnswer(ev.QuestionID, "again"));
    }};
    fe.Run(agent, agent->Run(Context::Background(), "ask me"));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(agent->GetMessages()[2].Content, c.result);
  }
}

// The script sends some text, then holds the stream open until the run is canceled and reports the
// context's error, as a provider does when its request is cut off.
TEST_F(AgentTest, CancellationMidStreamEndsTheRunAsAborted) {
  auto agent = Build({[](const Context& ctx, Channel<StreamEvent>& out) {
    out.Send(Text("partial"));
    ctx.WaitFor(5s);
    StreamEvent err{.Type = StreamEventType::kError};
    err.Error = ContextError(ctx);
    err.StopReason = "aborted";
    out.Send(err);
  }});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Frontend fe{[cancel = cancel](Agent&, const Event& ev) {
    // Cancelling on the first delta guarantees that part of an answer exists when the run stops.
    if (ev.Type == EventType::kTextDelta) cancel();
  }};
  auto events = fe.Run(agent, agent->Run(ctx, "go"));
  const auto types = Types(events);
  ASSERT_GE(types.size(), 3u);
  // Only the tail is compared, because the number of events before the cancellation isn't what
  // this test is about. The closing three must come in this order.
  EXPECT_THAT(std::vector<int>(types.end() - 3, types.end()), ElementsAre(29, 22, 1));
  const Event& finished = *Find(events, EventType::kRunFinished);
  EXPECT_EQ(finished.Status, "canceled");
  EXPECT_EQ(finished.StopReason, "aborted");
  EXPECT_EQ(finished.Error->message(), "context canceled");
  EXPECT_EQ(Find(events, EventType::kError)->StopReason, "aborted");
  // Nothing of the interrupted answer is kept.
  EXPECT_EQ(agent->GetMessages().size(), 1u);
}

TEST_F(AgentTest, EmptyAnswersAreRepeatedTwiceThenEndTheRun) {
  // An empty answer, then text: one repeat and success.
  auto agent = Build({Answer({}), Answer({Text("hello"), Done()})});
  auto events = Drain(agent->Run(Context::Background(), "hi"));
  auto retries = OfType(events, EventType::kRetry);
  ASSERT_EQ(retries.size(), 1u);
  // The reason tells this retry apart from others that use the same event type, such as the
  // repaired tool arguments tested above.
  EXPECT_EQ(retries[0].RetryReason, "empty_response");
  EXPECT_EQ(OfType(events, EventType::kStatusMessage)[0].StatusMessage,
            "Retrying (attempt 1/2)...");
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "success");

  // Three in a row end it.
  agent = Build({Answer({UsageEvent(0, 0)}), Answer({}), Answer({})});
  events = Drain(agent->Run(Context::Background(), "hi"));
  const Event& finished = *Find(events, EventType::kRunFinished);
  EXPECT_EQ(finished.Status, "error");
  EXPECT_EQ(finished.StopReason, "empty_response");
  // The run's error is the short form. The kError event below adds the last usage and stop reason
  // for diagnosis, so the two messages differ on purpose.
  EXPECT_EQ(finished.Error->message(), "provider returned an empty response 3 times in a row");
  EXPECT_EQ(Find(events, EventType::kError)->Error->message(),
            "provider returned an empty response 3 times in a row; last usage: nil, "
            "stopReason: \"\"");
  // One first attempt and two repeats, matching the "1/2" in the status message. The first script
  // shows that a usage event of zero tokens doesn't make an answer count as non-empty.
  EXPECT_EQ(OfType(events, EventType::kTurnStart).size(), 3u);
}

TEST_F(AgentTest, StreamFailureEndsTheRunWithItsStopReason) {
  // Not retryable, so no recovery continues the partial answer.
  auto agent = Build({Answer({Text("par"), [] {
                                // The error event is built by a lambda called on the spot, so it
                                // can sit in the script's event list right after the partial text.
                                StreamEvent err{.Type = StreamEventType::kError};
                                err.Error = Error("invalid request: unknown parameter");
                                err.StopReason = "error";
                                return err;
                              }()})});
  auto events = Drain(agent->Run(Context::Background(), "hi"));
  const Event& finished = *Find(events, EventType::kRunFinished);
  EXPECT_EQ(finished.Status, "error");
  // The stop reason is taken from the provider's error event and handed on to the closing event.
  EXPECT_EQ(finished.StopReason, "error");
  EXPECT_EQ(Find(events, EventType::kError)->Error->message(), "invalid request: unknown parameter");
}

TEST_F(AgentTest, MaxIterationsStopsBeforeTheNextTurnStarts) {
  AddTool("read", [](const Context&, const tools::ToolArgs&) { return TextResult("x"); });
  AgentLoopConfig cfg;
  // Both scripts end in a tool call, so the model would go on. The limit must stop the run before
  // a third request, for which no script exists.
  cfg.MaxIterations = 2;
  auto agent = Build({Answer({Call("a", "read", "{}"), Done("tool_calls")}),
                      Answer({Call("b", "read", "{}"), Done("tool_calls")})},
                     cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  EXPECT_EQ(OfType(events, EventType::kTurnStart).size(), 2u);
  const Event& finished = *Find(events, EventType::kRunFinished);
  EXPECT_EQ(finished.Status, "incomplete");
  EXPECT_EQ(finished.StopReason, "max_iterations");
  // Reaching the limit leaves the run "incomplete", not failed: the closing event has no error,
  // though a separate kError event explains why the run stopped.
  EXPECT_FALSE(finished.Error.has_value());
  EXPECT_EQ(Find(events, EventType::kError)->Error->message(), "max iterations (2) exceeded");
  // With a limit of 2, the first tool turn (number 0) leaves 2 of 2; the second leaves 1 of 2,
  // at 50 percent, above the default threshold: no budget notice.
  EXPECT_EQ(Find(events, EventType::kBudgetPressure), nullptr);
}

TEST_F(AgentTest, SessionLogGetsEveryMessageAndTheTurn) {
  AddTool("read", [](const Context&, const tools::ToolArgs&) { return TextResult("x"); });
  auto session = std::make_shared<MemorySessionLog>();
  AgentLoopConfig cfg;
  cfg.Session = session;
  cfg.ConversationTurn = true;
  // The turn id comes from the caller. The session must see it in a start and an end record around
  // the run.
  cfg.ConversationTurnID = "turn-7";
  auto agent = Build({Answer({Call("a", "read", "{}"), Done("tool_calls")}),
                      Answer({Text("done"), Done()})},
                     cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  EXPECT_EQ(session->entries.size(), 4u);
  EXPECT_THAT(session->turns, ElementsAre("start turn-7", "end turn-7 completed stop"));
  auto [messages, ids] = agent->GetHistoryState();
  // Entry ids run parallel to the messages: entry-1 belongs to the user message and entry-4 to the
  // final answer, the one reported in the closing event.
  EXPECT_THAT(ids, ElementsAre("entry-1", "entry-2", "entry-3", "entry-4"));
  EXPECT_EQ(Find(events, EventType::kRunFinished)->AssistantEntryID, "entry-4");

  // A failed save ends the next run.
  session->fail_appends = true;
  provider_ = nullptr;
  auto failing = Build({Answer({Text("x"), Done()})}, cfg);
  events = Drain(failing->Run(Context::Background(), "again"));
  const Event& finished = *Find(events, EventType::kRunFinished);
  // The user message is the first thing to be saved, so its failure decides the stop reason, and
  // the scripted answer "x" must not turn the run into a success.
  EXPECT_EQ(finished.StopReason, "session_save");
  EXPECT_EQ(Find(events, EventType::kError)->Error->message(),
            "save user message to session: disk full");
}

// Guards against keys made only of call data. Two runs that issue an identical call are separate
// requests by the user, and the second must not be answered from the first one's record.
TEST_F(AgentTest, ExactlyOnceKeysDifferBetweenRuns) {
  std::atomic<int> runs{0};
  AddTool("bash", [&](const Context&, const tools::ToolArgs&) {
    ++runs;
    return TextResult("ran " + std::to_string(runs.load()));
  });
  auto session = std::make_shared<MemorySessionLog>();
  auto store = std::make_shared<MemoryToolExecutionStore>();
  AgentLoopConfig cfg;
  cfg.Session = session;
  cfg.ToolExecutions = store;
  // The same call id, tool and arguments at the same history position in two runs (as after
  // a compaction or a restart with positional ids): both run.
  for (int i = 0; i < 2; ++i) {
    auto agent = Build({Answer({Call("functions.bash:0", "bash", R"({"command":"make"})"),
                                Done("tool_calls")}),
                        Answer({Text("ok"), Done()})},
                       cfg);
    auto events = Drain(agent->Run(Context::Background(), "build"));
    // An empty state marks a fresh execution. A result taken from the store would say "reused", as
    // the next test shows.
    EXPECT_EQ(Find(events, EventType::kToolResult)->ToolExecutionState, "");
  }
  EXPECT_EQ(runs.load(), 2);
  // Two records in a store keyed by string-like ids prove that the keys differ, since equal keys
  // would have left one.
  ASSERT_EQ(store->records.size(), 2u);
  for (const auto& [key, record] : store->records) {
    EXPECT_EQ(record.ExecutionState, "completed");
    // Both records even have the same turn id, so the key must include something that changes from
    // run to run.
    EXPECT_EQ(record.LocalTurnID, "assistant-turn-1");
    // A position of 0 means the summary starts with this text. The run number after "ran " is left
    // open because it differs between the two records.
    EXPECT_EQ(record.ResultSummary.find("{\"content\":\"ran "), 0u);
  }
}

// Here the same turn id, call id and arguments do mean the same call. A completed record answers
// it again, while one still marked running is refused or, for a recovering read, run anew.
TEST_F(AgentTest, BackgroundCallsReuseCompletedRecordsAndRefuseRunningOnes) {
  std::atomic<int> runs{0};
  AddTool("bash", [&](const Context&, const tools::ToolArgs&) {
    ++runs;
    return TextResult("built");
  });
  AddTool("read", [&](const Context&, const tools::ToolArgs&) {
    ++runs;
    return TextResult("read it");
  });
  auto session = std::make_shared<MemorySessionLog>();
  auto store = std::make_shared<MemoryToolExecutionStore>();
  AgentLoopConfig cfg;
  cfg.Session = session;
  cfg.ToolExecutions = store;
  // No scripts are given, because background calls are handed in directly and nothing here should
  // ask the provider.
  auto agent = Build({}, cfg);
  // The key order b, a is reversed further down. The values are equal, so both spellings must lead
  // to the same record.
  provider::ToolCallBlock call{.ID = "call_1", .Name = "bash", .Arguments = R"({"b":1,"a":2})"};

  auto first = Drain(agent->ExecuteBackgroundToolCall(Context::Background(), "resp-turn-1", call));
  EXPECT_EQ(Find(first, EventType::kToolResult)->ToolResult, "built");
  // The same call again, arguments in another order: the stored result is reused.
  call.Arguments = R"({"a":2,"b":1})";
  auto again = Drain(agent->ExecuteBackgroundToolCall(Context::Background(), "resp-turn-1", call));
  EXPECT_EQ(Find(again, EventType::kToolExecutionStart)->ToolCallID, "call_1");
  EXPECT_EQ(Find(again, EventType::kToolResult)->ToolExecutionState, "reused");
  EXPECT_EQ(Find(again, EventType::kToolResult)->ToolResult, "built");
  // Still 1 after two calls: the second result came from the store.
  EXPECT_EQ(runs.load(), 1);

  // A record left running is refused, with the side-effect sentence for bash; a recovering
  // read of a read-only record is reclaimed and runs.
  for (auto& [key, record] : store->records) record.ExecutionState = "running";
  auto refused =
      Drain(agent->ExecuteBackgroundToolCall(Context::Background(), "resp-turn-1", call));
  EXPECT_THAT(Find(refused, EventType::kToolResult)->ToolResult,
              HasSubstr("it was not repeated. This side effect has no verified"));
  // A refusal has its own state, so a consumer can tell a call with an unknown outcome from one
  // whose result was reused.
  EXPECT_EQ(Find(refused, EventType::kToolResult)->ToolExecutionState, "interrupted");

  provider::ToolCallBlock read{.ID = "call_2", .Name = "read", .Arguments = "{}"};
  // Runs once to create a completed record. The loop after it sets only the read record back to
  // running, as if the process had stopped halfway.
  Drain(agent->ExecuteBackgroundToolCall(Context::Background(), "resp-turn-2", read));
  for (auto& [key, record] : store->records) {
    if (record.ToolName == "read") record.ExecutionState = "running";
  }
  // Reset after the setup call, so that the count of 1 below proves the recovering call really
  // executed the tool.
  runs = 0;
  auto recovered =
      Drain(agent->ExecuteBackgroundToolCallRecovering(Context::Background(), "resp-turn-2", read));
  EXPECT_EQ(Find(recovered, EventType::kToolResult)->ToolResult, "read it");
  EXPECT_EQ(runs.load(), 1);
}

// Two composed hooks run before a call and one after it. Four calls cover a block without a
// reason, a block by the second hook, a rewritten result and an untouched call.
TEST_F(AgentTest, HooksBlockAndRewriteCalls) {
  AddTool("read", [](const Context&, const tools::ToolArgs&) {
    tools::ToolResult r;
    r.Text = "original";
    r.Plan = tools::TaskPlan{.Title = "plan"};
    return Result<tools::ToolResult>(r);
  });
  AgentLoopConfig cfg;
  // The second hook is consulted when the first returns nothing. The call "second" passes the
  // first hook and is stopped by the next.
  cfg.BeforeToolCall = composeBeforeToolCall(
      [](const BeforeToolCallContext& c) -> std::optional<ToolCallBlockResult> {
        // Blocks with an empty reason, which the agent must replace with its default text so the
        // model doesn't get a blank result.
        if (c.ToolCall.ID == "blocked") return ToolCallBlockResult{true, ""};
        return std::nullopt;
      },
      [](const BeforeToolCallContext& c) -> std::optional<ToolCallBlockResult> {
        if (c.ToolCall.ID == "second") return ToolCallBlockResult{true, "second hook says no"};
        return std::nullopt;
      });
  cfg.AfterToolCall = [](const AfterToolCallContext& c) -> std::optional<ToolCallResult> {
    // The hook marks a successful call as an error as well as changing its text; both changes must
    // reach the history.
    if (c.ToolCall.ID == "rewritten") return ToolCallResult{"rewritten text", true, false};
    return std::nullopt;
  };
  auto agent = Build({Answer({Call("blocked", "read", "{}"), Call("second", "read", "{}"),
                              Call("rewritten", "read", "{}"), Call("plain", "read", "{}"),
                              Done("tool_calls")}),
                      Answer({Text("ok"), Done()})},
                     cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  auto history = agent->GetMessages();
  EXPECT_EQ(history[2].Content, "Tool execution was blocked");
  EXPECT_EQ(history[3].Content, "second hook says no");
  EXPECT_EQ(history[4].Content, "rewritten text");
  EXPECT_TRUE(history[4].IsError);
  EXPECT_EQ(history[5].Content, "original");
  // Only the untouched call publishes its plan.
  auto plans = OfType(events, EventType::kPlanUpdate);
  ASSERT_EQ(plans.size(), 1u);
  // The tool returns a plan whenever it runs, so "rewritten" had one too. Replacing the result
  // drops it.
  EXPECT_EQ(plans[0].ToolCallID, "plain");
}

TEST_F(AgentTest, ConsumerThatStopsReadingStillGetsTheClosingEvents) {
  auto agent = Build({[](const Context&, Channel<StreamEvent>& out) {
    // More deltas than the test reads while the run is going, so the event channel fills up and
    // the agent has to wait for room.
    for (int i = 0; i < 300; ++i) out.Send(Text("x"));
    out.Send(Done());
  }});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Starts capturing before the run and must outlive the agent, since the warning is checked after
  // the agent has been destroyed.
  log::CaptureForTest capture;
  EventChannel ch = agent->Run(ctx, "go");
  // Let the channel fill while nobody reads, cancel, pause, then read on to the end: the
  // events that found no room after the cancellation are dropped and counted.
  for (int i = 0; i < 5000 && ch->Size() < ch->Capacity(); ++i) std::this_thread::sleep_for(1ms);
  cancel();
  // Gives the run time to notice the cancellation while the channel is still full. Draining at
  // once could make room for the events that this test needs to be dropped.
  std::this_thread::sleep_for(50ms);
  auto events = Drain(ch);
  const auto types = Types(events);
  ASSERT_GE(types.size(), 3u);
  // Even with other events dropped, the closing three must arrive, so a late reader still learns
  // how the run ended.
  EXPECT_THAT(std::vector<int>(types.end() - 3, types.end()), ElementsAre(29, 22, 1));
  EXPECT_EQ(Find(events, EventType::kRunFinished)->StopReason, "aborted");
  // Destroying the agent joins its run, so the warning about dropped events has been written
  // before the captured text is read.
  agent.reset();
  EXPECT_THAT(capture.Text(), HasSubstr("event(s): the consumer stopped reading"));
}

TEST_F(AgentTest, DestroyingAnAgentEndsARunNobodyReads) {
  auto agent = Build({[](const Context& ctx, Channel<StreamEvent>& out) {
    out.Send(Text("x"));
    ctx.WaitFor(5s);
  }});
  EventChannel ch = agent->Run(Context::Background(), "go");
  // Receiving one event makes sure the run is under way before the agent is destroyed.
  ch->Recv();
  auto start = std::chrono::steady_clock::now();
  agent.reset();  // aborts, drains and joins
  // The script waits on its context for up to 5 seconds. Finishing sooner shows that the
  // destructor canceled it and didn't sit the wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The test holds its own reference to the channel, so it can still be inspected. A reader
  // blocked on it would have been released.
  EXPECT_TRUE(ch->IsClosed());
}

// The agent context's messages are the history until a hook or SetContext gives the context
// its own; the run's appends then go to both, and a new history makes them one again.
TEST_F(AgentTest, TheContextShowsTheHistoryUntilItIsGivenItsOwn) {
  auto agent = Build({Answer({Text("one"), Done("stop")}), Answer({Text("two"), Done("stop")})});
  agent->LoadHistoryState({provider::NewUserMessage("earlier")}, {"e1"});
  auto events = Drain(agent->Run(Context::Background(), "first"));
  auto history = agent->GetMessages();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(agent->GetContext()->Messages, history);
  EXPECT_EQ(Find(events, EventType::kAgentEnd)->Messages, history);
  // Ids stay parallel to the messages. The loaded message keeps "e1", and the two added by the run
  // have empty ids because no session saved them.
  EXPECT_THAT(agent->GetHistoryState().second, ElementsAre("e1", "", ""));

  AgentContext own = *agent->GetContext();
  own.Messages = {provider::NewUserMessage("only this")};
  // From here the context and the history are separate lists. The next run adds two messages to
  // both: the context goes from 1 to 3 and the history from 3 to 5.
  agent->SetContext(own);
  Drain(agent->Run(Context::Background(), "second"));
  const auto context = agent->GetContext()->Messages;
  ASSERT_EQ(context.size(), 3u);
  EXPECT_EQ(context[0].Content, "only this");
  EXPECT_EQ(context[1].Content, "second");
  EXPECT_EQ(context[2].Contents.at(0).Text, "two");
  ASSERT_EQ(agent->GetMessages().size(), 5u);

  // Replacing the history joins the two again, so the context's own "only this" list is gone.
  agent->SetMessages({provider::NewUserMessage("fresh")});
  EXPECT_EQ(agent->GetContext()->Messages, agent->GetMessages());
  EXPECT_EQ(agent->GetContext()->Messages.size(), 1u);
}

// Without a prompt hook every agent gets the full system prompt: identity and environment,
// the mode's rules, the registry's tools with their snippets and guidelines, the switched-on
// sections, the project rules, the context text and the commit trailer.
TEST(AgentSystemPrompt, TheDefaultIsTheFullPromptOfTheAgentsInputs) {
  testsupport::TempDir dir;
  tools::RegistryConfig rc;
  rc.WorkDir = dir.path().string();
  rc.Sandbox = sandbox::NewNoneSandbox();
  // Two tools are registered, but the plan mode set below offers just one. The prompt has to
  // describe the offered set, not the registry's.
  rc.Tools = {"read", "bash"};
  auto registry = tools::NewRegistryWithConfig(rc);
  auto settings = std::make_shared<config::Settings>();
  settings->authored = true;
  AgentLoopConfig cfg;
  cfg.Provider = std::make_shared<ScriptedProvider>(std::vector<Script>{});
  cfg.Settings = settings;
  cfg.Mode = "plan";
  cfg.RuleContent = "Indent with tabs.";
  cfg.ExtraContext = "The project builds with make.";
  cfg.MultiAgent = true;
  cfg.ToolExecutionMode = "sequential";
  auto agent = Agent::NewWithLoopConfig(registry, cfg);
  const std::string prompt = agent->FrozenSystemPrompt();
  std::vector<std::string> offered;  // plan mode offers read, not bash
  for (const auto& def : agent->FrozenToolDefinitions()) offered.push_back(def.Name);
  // Asserted before the rest, because the snippet and guideline checks below are built from this
  // list.
  ASSERT_EQ(offered, std::vector<std::string>{"read"});

  EXPECT_THAT(prompt, ::testing::StartsWith("You are Quarn, an AI coding assistant"));
  EXPECT_THAT(prompt, HasSubstr("- Working directory: " + dir.path().string() + "\n"));
  EXPECT_THAT(prompt, HasSubstr("## Mode: PLAN\n"));
  // The expected lines are read from the registry instead of being spelled out, so rewording a
  // tool's snippet or guideline doesn't break this test.
  const auto snippets = registry->ToolSnippets(offered);
  ASSERT_TRUE(snippets.contains("read"));
  EXPECT_THAT(prompt, HasSubstr("## Available Tools\n- read: " + snippets.at("read") + "\n"));
  for (const std::string& line : registry->ToolGuidelines(offered)) {
    EXPECT_THAT(prompt, HasSubstr("- " + line + "\n"));
  }
  EXPECT_THAT(prompt, HasSubstr("Local execution policy: sequential mode"));
  EXPECT_THAT(prompt, HasSubstr("## Sub-Agent Tools\n"));
  // The config switches on multi-agent support only. A section that wasn't asked for must not
  // appear.
  EXPECT_THAT(prompt, ::testing::Not(HasSubstr("## Delegation Mode")));
  EXPECT_THAT(prompt, HasSubstr("## Project Rules\n\nIndent with tabs.\n"));
  EXPECT_THAT(prompt, HasSubstr("## Context from project files\nThe project builds with make.\n"));
  // Checked as the ending, so the trailer must stay behind the rules and the context text.
  EXPECT_THAT(prompt, ::testing::EndsWith("Co-Authored-By: Quarn <agent@quarn.dev>\n"));

  // A hook, where one is set, still decides.
  cfg.BuildSystemPrompt = [](const std::string& mode, const std::vector<std::string>& names,
                             const std::string&, const std::string&,
                             const SystemPromptOptions&) {
    return mode + ":" + std::to_string(names.size());
  };
  // The hook's output replaces the default prompt entirely: "plan" is the mode and 1 the number of
  // offered tool names, again without bash.
  EXPECT_EQ(Agent::NewWithLoopConfig(registry, cfg)->FrozenSystemPrompt(), "plan:1");
}

}  // namespace
}  // namespace quarn::agent
