/*
 * Checks when outside messages enter a run and how long a final answer waits for members. The
 * InjectionTest cases run a real agent against a scripted provider, then compare the emitted
 * events with the messages the provider was sent. The table test calls the composed follow-up
 * source directly, with a fake mailbox whose waits move a fake clock, so a hold of 2100 s takes no
 * real time. The abort test uses the real clock and a second thread instead.
 */
#include "internal/agent/follow_ups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using provider::Message;

// Messages queued from any thread; the steering source takes them all.
class Queue {
 public:
  void Push(std::string text) {
    std::lock_guard lock(mu_);
    queued_.push_back(provider::NewSystemInjectedUserMessage(std::move(text)));
  }
  std::vector<Message> Take() {
    std::lock_guard lock(mu_);
    // Swapping in an empty vector under the lock hands out each message once, even when a Push
    // comes from another thread.
    return std::exchange(queued_, {});
  }
  SteeringFunc Source() {
    // Captures this, so the queue must outlive the agent that holds the source.
    return [this] { return Take(); };
  }

 private:
  std::mutex mu_;
  std::vector<Message> queued_;
};

class InjectionTest : public ::testing::Test {
 protected:
  InjectionTest() : registry_(tools::NewRegistry(dir_.path().string(), sandbox::NewNoneSandbox())) {}

  // Keeps the provider in the fixture so that UserTexts can read the recorded requests after the
  // run. Provider, Mode and Model are overwritten here; a test only sets its message sources in
  // cfg.
  std::shared_ptr<Agent> Build(std::vector<Script> scripts, AgentLoopConfig cfg) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(scripts));
    cfg.Provider = provider_;
    cfg.Mode = "yolo";
    cfg.Model = std::make_shared<provider::Model>();
    cfg.Model->ID = "m";
    return Agent::NewWithLoopConfig(registry_, std::move(cfg));
  }

  // The contents of user messages of one request, after the session context.
  std::vector<std::string> UserTexts(size_t call) {
    std::vector<std::string> out;
    const std::vector<Message> messages = provider_->calls().at(call).Messages;
    for (size_t i = 1; i < messages.size(); ++i) {
      const Message& m = messages[i];
      if (m.Role == "toolResult") {
        out.push_back("result");
      } else if (m.Role == "user") {
        out.push_back(m.Content.empty() ? m.Contents.at(0).Text : m.Content);
      } else {
        out.push_back(m.Role);
      }
    }
    return out;
  }

  // Declared before registry_, because members are initialized in this order and the registry is
  // built from the directory's path.
  testsupport::TempDir dir_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<ScriptedProvider> provider_;
};

TEST_F(InjectionTest, SteeringEntersAtTheNextBoundary) {
  Queue steering;
  steering.Push("before the run");
  // Queued while the tool runs: it must follow the results, not split them from the call.
  registry_->Register(std::make_shared<FuncTool>("build", [&](const Context&, const tools::ToolArgs&) {
    steering.Push("use -j2");
    return TextResult("built");
  }));
  AgentLoopConfig cfg;
  cfg.GetSteeringMessages = steering.Source();
  auto agent = Build({Answer({Call("c1", "build", "{}"), Done("tool_calls")}),
                      Answer({Text("ok"), Done()})},
                     cfg);
  auto events = Drain(agent->Run(Context::Background(), "build it"));

  // Each injected message shows up as the adjacent pair 4, 6: at indices 2 and 3 before the first
  // answer, and at 10 and 11 once the tool turn has closed. That is why events[2] and events[10]
  // carry the texts.
  EXPECT_THAT(Types(events),
              ElementsAre(0, 2, 4, 6, 10, 23, 11, 13, 14, 3, 4, 6, 2, 7, 23, 3, 29, 21, 1));
  EXPECT_EQ(events[2].Message.Content, "before the run");
  EXPECT_EQ(events[10].Message.Content, "use -j2");
  EXPECT_THAT(UserTexts(0), ElementsAre("build it", "before the run"));
  EXPECT_THAT(UserTexts(1), ElementsAre("build it", "before the run", "assistant", "result", "use -j2"));

  // Injected messages are in the history without session-log entries of their own.
  auto [history, ids] = agent->GetHistoryState();
  // Six entries: the prompt, the first steering message, the tool call, its result, the second
  // steering message and the final answer. Index 4 is therefore "use -j2".
  ASSERT_EQ(history.size(), 6u);
  EXPECT_TRUE(history[4].SystemInjected);
  EXPECT_EQ(ids[4], "");
}

TEST_F(InjectionTest, FollowUpsKeepTheRunGoing) {
  int asked = 0;
  AgentLoopConfig cfg;
  cfg.GetFollowUpMessages = [&](const Context&) -> std::vector<Message> {
    // The source is asked after each final answer. The first call returns the report and so forces
    // a second answer; the empty second call lets the run end, which makes two calls in all.
    if (++asked > 1) return {};
    return {provider::NewSystemInjectedUserMessage("[member report] tests pass")};
  };
  auto agent = Build({Answer({Text("waiting for the member"), Done()}),
                      Answer({Text("all done"), Done()})},
                     cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  EXPECT_EQ(asked, 2);
  // The first answer gets no turn end: the report continues the same exchange.
  EXPECT_THAT(Types(events), ElementsAre(0, 2, 7, 23, 4, 6, 2, 7, 23, 3, 29, 21, 1));
  EXPECT_EQ(OfType(events, EventType::kTurnEnd).at(0).TurnMessage.Contents.at(0).Text, "all done");
  EXPECT_THAT(UserTexts(1), ElementsAre("go", "assistant", "[member report] tests pass"));
  EXPECT_EQ(Find(events, EventType::kDone)->StopReason, "stop");
}

// A mailbox driven by the test: a scripted count of silent waits before a report, and a
// fake clock that each wait advances by the poll time.
class FakeMailbox : public MemberMailbox {
 public:
  std::vector<Message> DrainSteering() override {
    std::lock_guard lock(mu);
    return std::exchange(reports, {});
  }
  bool RunningChildren() const override {
    std::lock_guard lock(mu);
    return running;
  }
  Result<bool> WaitForActivity(const Context& ctx, std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mu);
    ++waits;
    // The lock is released first because the callback may block for the whole timeout, and the
    // other methods need the same mutex.
    if (on_wait) {
      lock.unlock();
      return on_wait(ctx, timeout);
    }
    // Advancing the clock by the full timeout stands for a silent wait. Since waits is already at
    // least 1 here, the default of -1 for report_after and stop_after never matches.
    now += timeout;
    if (waits == report_after) reports.push_back(provider::NewSystemInjectedUserMessage("report"));
    if (waits == stop_after) running = false;
    return true;
  }

  mutable std::mutex mu;
  std::vector<Message> reports;
  bool running = true;
  int waits = 0;
  int report_after = -1;
  int stop_after = -1;
  std::chrono::steady_clock::time_point now{};
  std::function<Result<bool>(const Context&, std::chrono::nanoseconds)> on_wait;
};

TEST(ComposeFollowUps, WaitsForRunningMembers) {
  // Without a mailbox the result is an empty function, even though steering was given.
  EXPECT_FALSE(ComposeFollowUps([] { return std::vector<Message>{}; }, nullptr));

  struct Case {
    const char* name;
    bool queued_steering;
    bool queued_report;
    bool running;
    int report_after;
    int stop_after;
    std::vector<std::string> want;
    int waits;
  };
  // The last column follows from the 2 s poll: a report after wait 15 arrives at 30 s, and silence
  // lasts 2100 / 2 = 1050 waits, since the loop stops once the clock equals the deadline. In the
  // first case a report is queued too, but steering returns alone. In the fifth, members stop
  // during wait 4, so the source returns empty long before the hold ends.
  const std::vector<Case> cases = {
      {"adapter steering first", true, true, true, -1, -1, {"steer"}, 0},
      {"queued report", false, true, true, -1, -1, {"report"}, 0},
      {"no members running", false, false, false, -1, -1, {}, 0},
      {"member reports after 30 s", false, false, true, 15, -1, {"report"}, 15},
      {"member stops silently", false, false, true, -1, 4, {}, 4},
      {"silent members: held for 2100 s", false, false, true, -1, -1, {}, 1050},
  };
  for (const auto& c : cases) {
    auto mailbox = std::make_shared<FakeMailbox>();
    mailbox->running = c.running;
    mailbox->report_after = c.report_after;
    mailbox->stop_after = c.stop_after;
    if (c.queued_report) mailbox->reports.push_back(provider::NewSystemInjectedUserMessage("report"));
    bool steered = false;
    SteeringFunc steering = [&]() -> std::vector<Message> {
      if (!c.queued_steering || steered) return {};
      steered = true;
      return {provider::NewSystemInjectedUserMessage("steer")};
    };
    FollowUpWait wait;
    // The raw pointer stays valid because the mailbox lives to the end of this loop pass, as does
    // the source. The clock takes the mailbox's mutex, so it must not be called with that mutex
    // held.
    wait.Now = [m = mailbox.get()] {
      std::lock_guard lock(m->mu);
      return m->now;
    };
    FollowUpFunc source = ComposeFollowUps(steering, mailbox, wait);
    ASSERT_TRUE(source);
    std::vector<std::string> got;
    for (const auto& m : source(Context::Background())) got.push_back(m.Content);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(mailbox->waits, c.waits) << c.name;
  }
}

TEST_F(InjectionTest, AbortEndsAFinalAnswerWaitingForMembers) {
  auto mailbox = std::make_shared<FakeMailbox>();
  std::promise<void> waiting;
  mailbox->on_wait = [&](const Context& ctx, std::chrono::nanoseconds timeout) -> Result<bool> {
    // Signals on the first wait only; setting a promise twice throws.
    if (mailbox->waits == 1) waiting.set_value();
    if (ctx.WaitFor(timeout)) return Fail(Errorf("wait for member activity: %w", ContextError(ctx)));
    return true;
  };
  AgentLoopConfig cfg;
  // Uses the default hold on the real clock, so without the abort the run would stay open for 2100
  // s.
  cfg.GetFollowUpMessages = ComposeFollowUps({}, mailbox);
  auto agent = Build({Answer({Text("members are working"), Done()})}, cfg);
  EventChannel ch = agent->Run(Context::Background(), "go");
  // Aborts only after the run has entered the wait, so the abort meets a held answer and not an
  // earlier stage. Declared after the promise and the agent, the thread is joined before either is
  // destroyed.
  std::jthread aborter([&] {
    waiting.get_future().wait();
    agent->Abort();
  });
  auto events = Drain(ch);
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "canceled");
  EXPECT_EQ(Find(events, EventType::kError)->StopReason, "aborted");
  // The answer's text was complete, yet its turn was still held open, so the abort leaves no turn
  // end.
  EXPECT_EQ(Find(events, EventType::kTurnEnd), nullptr);
}

}  // namespace
}  // namespace quarn::agent
