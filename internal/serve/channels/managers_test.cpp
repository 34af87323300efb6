/*
 * Checks how failures of channel runs are worded and how the ends of deferred sub-agents travel to
 * the observers. The first tests call the free functions directly with made-up errors and look for
 * raw text that leaks through. The fixture then builds a dispatcher, a session and a parent agent,
 * and its tests drive children through the session's real manager by marking them running, done,
 * failed or canceled. Each end is recorded by the observers set in SetUp, while agentSessionFor
 * shows whether the parent's session mapping is still there. The parent's run ends when a test
 * calls finishParent_, which lets the tests try both orders of parent and child.
 */
#include "internal/serve/channels/managers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/agent/agent.hpp"
#include "internal/agent/manager.hpp"
#include "internal/esm/objective.hpp"
#include "internal/serve/channels/channels_test_support.hpp"

namespace quarn::serve::channels {
namespace {

namespace ex = agentruntime::execution;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ChannelRunFailureTest, MessageComesFromTheClassificationOrTheFallback) {
  ex::ErrorInfo classified;
  // The blanks at both ends are there to show that the message is trimmed.
  classified.Message = "  The model provider refused the request.  ";
  Error with_info = newChannelRunFailure(Error("HTTP 400 from upstream"), classified);
  EXPECT_EQ(with_info.message(), "The model provider refused the request.");
  ASSERT_NE(with_info.As<channelRunFailure>(), nullptr);
  EXPECT_EQ(with_info.As<channelRunFailure>()->info, classified);
  ASSERT_EQ(with_info.causes().size(), 1u);
  // The raw error stays reachable as a cause, for logs and classification, though the text shown
  // no longer contains it.
  EXPECT_EQ(with_info.causes()[0]->message(), "HTTP 400 from upstream");

  EXPECT_EQ(newChannelRunFailure(Error("raw"), ex::ErrorInfo{}).message(),
            "The run could not be completed.");
  EXPECT_EQ(newChannelRunFailure(std::nullopt, ex::ErrorInfo{}).message(),
            "The run could not be completed.");
}

TEST(ChannelRunFailureTest, FailureInfoPrefersGivenThenChainedThenClassified) {
  ex::ErrorInfo given;
  given.Message = "given";
  ex::ErrorInfo chained;
  chained.Message = "chained";
  // Wrapped once more, so the payload must be found through the chain and not just on the
  // outermost error.
  Error wrapped = Wrap(newChannelRunFailure(Error("x"), chained), "run agent");

  EXPECT_EQ(channelFailureInfo(wrapped, &given, "model").Message, "given");
  ex::ErrorInfo blank;
  // Blanks, not an empty string: a test for empty without trimming would wrongly pick this one.
  blank.Message = "   ";
  EXPECT_EQ(channelFailureInfo(wrapped, &blank, "model").Message, "chained");
  // Neither a given classification nor a payload in the chain, so the error is classified anew,
  // and the phase passed in must show up in the result.
  ex::ErrorInfo fresh = channelFailureInfo(Error("connection reset by peer"), nullptr, "transport");
  EXPECT_EQ(fresh.Phase, "transport");
  EXPECT_FALSE(ex::DisplayErrorMessage(fresh).empty());
}

TEST(ChannelSafeSubAgentEventTest, OnlyFailuresLoseTheirRawError) {
  // Shaped like a provider's refusal that quotes a credential, so a leak is easy to spot by its
  // prefix.
  const std::string raw = "401 Unauthorized: invalid api key sk-live-0123456789abcdef";
  struct Case {
    agent::EventType type;
    std::string status;
    bool replaced;
  };
  // The last two rows carry an error as well, yet must keep it: a successful end and an event of
  // another type are not failures.
  const std::vector<Case> cases = {
      {agent::EventType::kError, "", true},
      {agent::EventType::kRunFinished, "error", true},
      {agent::EventType::kRunFinished, "canceled", true},
      {agent::EventType::kRunFinished, "success", false},
      {agent::EventType::kToolExecutionEnd, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    agent::Event ev;
    ev.Type = c.type;
    ev.Status = c.status;
    ev.AgentID = "child";
    ev.Error = Error(raw);
    agent::Event safe = channelSafeSubAgentEvent(ev);
    ASSERT_TRUE(safe.Error);
    if (c.replaced) {
      EXPECT_THAT(safe.Error->message(), Not(HasSubstr("sk-live")));
      EXPECT_FALSE(safe.Error->message().empty());
    } else {
      EXPECT_EQ(safe.Error->message(), raw);
    }
    EXPECT_EQ(safe.AgentID, "child");
  }
}

// Sub-agents of a channel session on a real agent manager: the parent's run is over, its
// children end later.
class DeferredSubAgentTest : public testing::ScriptedDispatcherTest {
 protected:
  // Guarded by its own mutex because the observers may be called from the manager's threads.
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, agent::Event>> subAgent;
    std::vector<std::string> runs;
  };

  void SetUp() override {
    Config cfg = DefaultConfig();
    cfg.MultiAgent = true;
    d_ = make(cfg, {agent::testing::Answer({agent::testing::Text("ok"), agent::testing::Done()})});
    ASSERT_TRUE(d_);
    // Set before any agent exists, so no child's end can be missed.
    d_->SetSubAgentObserver([this](const std::string& id, const agent::Event& ev) {
      std::lock_guard lock(seen_.mu);
      seen_.subAgent.emplace_back(id, ev);
    });
    d_->SetRunObserver([this](const std::string& id) {
      std::lock_guard lock(seen_.mu);
      seen_.runs.push_back(id);
    });
    auto s = d_->resolveSession("wechat", "wx1");
    ASSERT_TRUE(s) << s.error().message();
    session_ = *s;
    ASSERT_TRUE(session_->AgentMgr) << "a channel session gets its own sub-agent manager";
    // Building the agent also registers the parent under the session, which the mapping checks in
    // the tests rely on.
    auto built = d_->buildAgent(Context::Background(), session_, nullptr);
    ASSERT_TRUE(built.agent);
    parent_ = built.agent;
    // Kept rather than called, so each test decides when the parent's run ends.
    finishParent_ = built.finish;
  }

  // Creates a child of the parent in the session's manager and gives its ID, or "" when that
  // fails; the tests assert that it is not empty.
  std::string child() {
    agent::AgentOptions options;
    options.ParentID = parent_->ID();
    options.WorkDir = session_->WorkDir;
    auto made = session_->AgentMgr->Create(options);
    EXPECT_TRUE(made) << made.error().message();
    return made ? (*made)->ID() : "";
  }

  std::shared_ptr<Dispatcher> d_;
  std::shared_ptr<ChannelSession> session_;
  std::shared_ptr<agent::Agent> parent_;
  std::function<void(const std::optional<Error>&)> finishParent_;
  Seen seen_;
};

TEST_F(DeferredSubAgentTest, ChildEndsReachTheObserversAndTheMappingOutlivesTheLastChild) {
  std::string first = child();
  std::string second = child();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  session_->AgentMgr->MarkRunning(first);
  session_->AgentMgr->MarkRunning(second);
  // The parent's own record stays while the children run.
  EXPECT_EQ(d_->agentSessionFor(parent_->ID()), session_->SessionID);

  // The checks follow at once without waiting, so the observers must have been called by the time
  // MarkDone returns.
  session_->AgentMgr->MarkDone(first, "found three files");
  {
    std::lock_guard lock(seen_.mu);
    ASSERT_EQ(seen_.subAgent.size(), 1u);
    EXPECT_EQ(seen_.subAgent[0].first, session_->SessionID);
    const agent::Event& ev = seen_.subAgent[0].second;
    EXPECT_EQ(ev.Type, agent::EventType::kRunFinished);
    EXPECT_EQ(ev.AgentID, first);
    EXPECT_EQ(ev.Status, "success");
    EXPECT_EQ(ev.StatusMessage, "found three files");
    EXPECT_FALSE(ev.Error);
    // One child's end gives one run notification, next to the sub-agent event.
    EXPECT_EQ(seen_.runs, std::vector<std::string>{session_->SessionID});
  }
  EXPECT_EQ(d_->agentSessionFor(parent_->ID()), session_->SessionID) << "another child still runs";

  session_->AgentMgr->MarkError(second,
                                Error("502 Bad Gateway: upstream sk-live-abcdef0123456789"));
  {
    std::lock_guard lock(seen_.mu);
    ASSERT_EQ(seen_.subAgent.size(), 2u);
    const agent::Event& ev = seen_.subAgent[1].second;
    EXPECT_EQ(ev.Status, "error");
    ASSERT_TRUE(ev.Error);
    EXPECT_THAT(ev.Error->message(), Not(HasSubstr("sk-live")));
  }
  // The parent itself is still registered: its run has not finished.
  EXPECT_TRUE(d_->agentSessionFor(parent_->ID()));
  // With both children ended, the parent's own record was the last thing that kept the mapping.
  finishParent_(std::nullopt);
  EXPECT_FALSE(d_->agentSessionFor(parent_->ID())) << "parent and children are all done";
}

TEST_F(DeferredSubAgentTest, FinishingTheParentFirstKeepsTheMappingForItsRunningChild) {
  std::string only = child();
  ASSERT_FALSE(only.empty());
  session_->AgentMgr->MarkRunning(only);
  session_->AgentMgr->DetachChild(only);  // deferred: it outlives the parent's run
  finishParent_(std::nullopt);
  EXPECT_TRUE(d_->agentSessionFor(parent_->ID())) << "a child is still running";
  // This time the child's end, not the parent's, has to remove the mapping.
  session_->AgentMgr->MarkCanceled(only, Error("stopped by user"));
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.subAgent.size(), 1u);
  EXPECT_EQ(seen_.subAgent[0].second.Status, "canceled");
  EXPECT_FALSE(d_->agentSessionFor(parent_->ID()));
}

TEST_F(DeferredSubAgentTest, ClosingTheSessionDropsItsMappings) {
  std::string only = child();
  ASSERT_FALSE(only.empty());
  // A separate owner, so the manager can still be used after the session is removed.
  auto manager = session_->AgentMgr;
  manager->MarkRunning(only);
  d_->RemoveSession(session_->Key);
  EXPECT_FALSE(d_->agentSessionFor(parent_->ID()));
  // The manager still reports this end, but the session's mappings are gone, so it must stop
  // before the observers.
  manager->MarkDone(only, "late");
  std::lock_guard lock(seen_.mu);
  EXPECT_TRUE(seen_.subAgent.empty()) << "an unmapped child's end is dropped";
}

TEST_F(DeferredSubAgentTest, DispatcherWideManagerIsDroppedWhenMultiAgentGoesOff) {
  auto wide = d_->ensureAgentManager();
  ASSERT_TRUE(wide) << "made at construction with multi-agent on";
  EXPECT_EQ(d_->ensureAgentManager(), wide);
  Config cfg = DefaultConfig();
  cfg.WorkDir = (tmp_ / "work").string();
  cfg.DefaultModel = "m1";
  // Turning multi-agent off is the change that makes the dispatcher let go of its wide manager.
  cfg.MultiAgent = false;
  ASSERT_TRUE(d_->ApplyConfig(cfg));
  // A call after the drop builds a fresh manager, even with multi-agent off in the configuration.
  auto again = d_->ensureAgentManager();
  ASSERT_TRUE(again);
  EXPECT_NE(again, wide);
}

TEST_F(DeferredSubAgentTest, SteeringFollowsTheSessionsSupervisorObjective) {
  auto steering = d_->esmSteeringMessages(session_.get());
  ASSERT_TRUE(steering);
  EXPECT_TRUE(steering().empty()) << "no objective yet";
  // Opened on the same directory that the steering function reads, so the objective created here
  // becomes visible to it.
  esm::Store store(sessionDir());
  auto created = store.Create(Context::Background(), session_->SessionID, "ship the release");
  ASSERT_TRUE(created.ok()) << created.err->message();
  auto first = steering();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0].Content, HasSubstr("ship the release"));
  // The function remembers what it has sent, so the same instance must be called again; a new one
  // would not show this.
  EXPECT_TRUE(steering().empty()) << "an unchanged objective steers once";
  EXPECT_FALSE(d_->esmSteeringMessages(nullptr));
}

}  // namespace
}  // namespace quarn::serve::channels
