/*
 * Tests how a channel session opens, settles, cancels and records the questions and approvals of a
 * run. The fixture resolves a session on a dispatcher, and setRun gives it the active run without
 * which nothing is recorded. Decisions then arise through a scripted agent, through the approval
 * handler or by direct registration. Each test checks two results that must agree: the decision
 * service has nothing pending, and the session's event log holds the expected decision records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/serve/channels/channels_test_support.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::serve::channels {
namespace {

namespace at = agent::testing;
namespace ex = agentruntime::execution;

class ChannelDecisionTest : public testing::ScriptedDispatcherTest {
 protected:
  // Returns null after a non-fatal failure when the session cannot be resolved, so each test must
  // assert the result before using it.
  std::shared_ptr<ChannelSession> session(Dispatcher& d, const std::string& platform = "wechat") {
    auto s = d.resolveSession(platform, "u1");
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  // The decision records of the session's events, in order, as "kind status value".
  std::vector<std::string> decisionLog(const std::string& session_id) {
    std::vector<std::string> out;
    for (const auto& e : events(session_id)) {
      // Events that do not decode as decision records are skipped, so other events of the run
      // cannot disturb the expected lists.
      auto [record, ok] = ex::DecodeDecisionEvent(e);
      if (!ok) continue;
      // An entry holds the event type, decision kind, decision id and source, for example
      // "decision_resolved approval call-ls wechat".
      out.push_back(e.EventType + " " + record.Kind + " " + record.ID + " " + e.Source);
    }
    return out;
  }
};

// The first scripted answer calls the question tool and the second ends the run. The second is
// reached only if handleChannelQuestion, called from the event callback, cancels the question and
// so lets the tool return.
TEST_F(ChannelDecisionTest, QuestionIsRecordedCancelledAndTheAgentGoesOn) {
  ordered_json ask = {{"question", "Which branch?"}, {"options", {"main", "dev"}}};
  auto d = make(DefaultConfig(),
                {at::Answer({at::Call("q1", "question", WriteJSON(ask)), at::Done("tool_use")}),
                 at::Answer({at::Text("going on"), at::Done()})});
  // The question tool is offered in agent mode, which a platform other than the IM ones keeps.
  auto s = session(*d, "matrix");
  ASSERT_TRUE(s);
  s->Mode = "agent";
  s->Registry->Register(tools::NewQuestionTool(*s->Registry));
  // The run id must be set before the agent starts, because decision events are written only for
  // an active run; it comes back below as the RunID of the pending record.
  setRun(*s, "run-q");
  const std::string source = channelRunSource(s.get());
  EXPECT_EQ(source, "channel:matrix");
  std::vector<std::pair<std::string, std::string>> observed;
  d->SetQuestionObserver([&](const std::string& id, const agent::Event& ev) {
    observed.emplace_back(id, ev.QuestionText);
  });

  auto built = d->buildAgent(Context::Background(), s,
                             d->messagingApprovalHandler(s, nullptr, d->runtimeSnapshot()));
  ASSERT_TRUE(built.agent);
  std::string question_id;
  auto run = at::Drain(
      built.agent->RunWithUserMessage(Context::Background(), provider::NewUserMessage("pick")),
      [&](const agent::Event& ev) {
        // The id is made during the run, so it is taken from the event and used later to build the
        // expected log entries.
        if (ev.Type != agent::EventType::kQuestion) return;
        question_id = ev.QuestionID;
        d->handleChannelQuestion(s, ev, built.agent.get());
      });
  // The agent's finish function has to be called once when its work is over; nullopt reports an
  // end without an error.
  built.finish(std::nullopt);

  // The cancelled question comes back to the tool as no answer; the run is not stuck on it.
  EXPECT_EQ(at::OfType(run, agent::EventType::kToolExecutionEnd).size(), 1u);
  // An empty id would mean that no question event arrived, and the log comparison below would then
  // have no id to match.
  ASSERT_FALSE(question_id.empty());
  EXPECT_EQ(provider_->calls().size(), 2u) << "the question returned and the run went on";
  EXPECT_EQ(observed,
            (std::vector<std::pair<std::string, std::string>>{{s->SessionID, "Which branch?"}}));
  EXPECT_TRUE(s->Decisions->Pending().empty());
  EXPECT_EQ(
      decisionLog(s->SessionID),
      (std::vector<std::string>{"decision_pending question " + question_id + " " + source,
                                "decision_cancelled question " + question_id + " " + source}));
  auto pending = events(s->SessionID, "decision_pending");
  ASSERT_EQ(pending.size(), 1u);
  auto data = ParseJSON(pending[0].Data);
  ASSERT_TRUE(data);
  // The recorded payload has an empty "context" although the tool call gave none.
  EXPECT_EQ(
      (*data)["payload"],
      (ordered_json{{"question", "Which branch?"}, {"options", {"main", "dev"}}, {"context", ""}}));
  EXPECT_EQ(pending[0].RunID, "run-q");
  EXPECT_EQ(pending[0].Mode, "agent");
}

// Sends one allowed call and two refused ones through the same handler. All three must leave a
// resolved record and nothing pending, since a refusal settles a decision just as an approval
// does.
TEST_F(ChannelDecisionTest, ApprovalsAreSettledAndRecordedWhicheverWayTheyGo) {
  Config cfg = DefaultConfig();
  // With smart approvals off, the outcomes below come from the notice rules alone.
  cfg.Security.SmartApprovals = false;
  auto d = make(cfg);
  auto s = session(*d);
  ASSERT_TRUE(s);
  s->Mode = "plan";  // nothing unattended: every call goes through the notice rules
  setRun(*s, "run-a");
  std::vector<std::string> notices;
  auto handler = d->messagingApprovalHandler(
      s, [&](const std::string& line) { notices.push_back(line); }, d->runtimeSnapshot());

  EXPECT_TRUE(handler("call-write", "write", ordered_json{{"path", "a.txt"}}));
  EXPECT_FALSE(handler("call-ls", "bash", ordered_json{{"command", "ls"}}));
  EXPECT_FALSE(handler("call-git", "git_access", ordered_json::object()));

  // The first two notices name the tool, its argument and the risk, while the git refusal is a
  // fixed text without a risk level.
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "⚠️ [write] a.txt auto-approved (medium risk)",
                         "🚫 [bash] ls blocked (low risk)",
                         "⛔ Git metadata access is not available in unattended channel sessions"}));
  EXPECT_TRUE(s->Decisions->Pending().empty());
  EXPECT_EQ(decisionLog(s->SessionID),
            (std::vector<std::string>{"decision_resolved approval call-write wechat",
                                      "decision_resolved approval call-ls wechat",
                                      "decision_resolved approval call-git wechat"}));
}

// The session never gets a run id here. Persisting must then succeed without writing, and the
// approval handler must still give its answer, so being idle is no error for either.
TEST_F(ChannelDecisionTest, NothingIsRecordedWithoutAnActiveRun) {
  auto d = make(DefaultConfig());
  auto s = session(*d);
  ASSERT_TRUE(s);
  EXPECT_TRUE(
      d->persistChannelDecision(s.get(), "call-1", ex::kDecisionApproval, "resolved", nullptr, ""));
  auto handler = d->messagingApprovalHandler(s, nullptr, d->runtimeSnapshot());
  EXPECT_TRUE(handler("call-2", "read", ordered_json{{"path", "x"}}));
  EXPECT_TRUE(decisionLog(s->SessionID).empty());
  EXPECT_TRUE(s->Decisions->Pending().empty());
}

// Opens two approvals and ends them with one call, which shows that clearing covers every open
// decision and writes a separate cancelled event for each.
TEST_F(ChannelDecisionTest, RunEndCancelsWhatIsStillOpenWithItsReason) {
  auto d = make(DefaultConfig());
  auto s = session(*d);
  ASSERT_TRUE(s);
  setRun(*s, "run-c");
  ASSERT_TRUE(d->registerChannelDecision(s.get(), "call-1", ex::kDecisionApproval));
  ASSERT_TRUE(d->registerChannelDecision(s.get(), "call-2", ex::kDecisionApproval));
  d->clearChannelDecisions(s.get());
  EXPECT_TRUE(s->Decisions->Pending().empty());
  auto cancelled = events(s->SessionID, "decision_cancelled");
  ASSERT_EQ(cancelled.size(), 2u);
  for (const auto& e : cancelled) {
    auto data = ParseJSON(e.Data);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["payload"],
              (ordered_json{{"reason", "channel run ended before the decision was resolved"}}));
    EXPECT_EQ(e.Status, "cancelled");
  }
}

}  // namespace
}  // namespace quarn::serve::channels
