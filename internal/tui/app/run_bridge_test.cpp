/*
 * Drives terminal-UI runs against session stores in a temporary directory and judges them by what
 * the stores hold afterwards. The first two tests script the model's answers, start a run, drain
 * its event channel to the end and then read the run rows back. The orphan tests start no agent:
 * their fixture writes a run, two decisions and a lease straight into the store, then calls the
 * recovery and reads the last decision states. The lease expiry is the one thing that differs
 * between those two cases.
 */
#include "internal/tui/app/run_bridge.hpp"

#include <gtest/gtest.h>

#include "internal/agent/agent_test_support.hpp"
#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/agentruntime/execution/orphan_fixture_test.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/db/cache.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_events.hpp"
#include "internal/session/run_store.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::app {
namespace {

namespace execution = agentruntime::execution;

// A finish that lands while the start is between taking the lease and starting the agent
// leaves nothing behind: the run is cancelled, the lease free, the agent aborted.
TEST(RunBridgeRaceTest, AStartOvertakenByItsFinishWindsItselfUp) {
  testsupport::TempDir tmp;
  const std::string sessions = (tmp / "sessions").string();
  auto made = agentruntime::session::CreateSession(
      {.WorkDir = tmp.path().string(), .SessionDir = sessions});
  ASSERT_TRUE(made) << made.error().message();
  const std::string session_id = (*made)->GetHeader()->ID;

  auto provider =
      std::make_shared<agent::testing::ScriptedProvider>(std::vector<agent::testing::Script>{
          agent::testing::Answer({agent::testing::Text("never shown"), agent::testing::Done()})});
  agent::AgentLoopConfig cfg;
  cfg.Provider = provider;
  cfg.Model = std::make_shared<provider::Model>(provider::Model{.ID = "m1", .Name = "m1"});
  cfg.Settings = std::make_shared<config::Settings>();
  auto agent = agent::Agent::NewWithLoopConfig(nullptr, cfg);

  auto run = tuiRun::newTUIRun(session_id, sessions);
  run->model = "m1";
  run->mode = "yolo";
  run->workDir = tmp.path().string();
  // The update thread gives the run up (Esc, quit) while the start holds the lease.
  run->admissionHook = [&] { run->finish("cancelled"); };
  provider::Message user;
  user.Role = "user";
  user.Content = "hello";
  // The hook calls finish from inside this call, on the same thread, so the order of the race is
  // fixed and does not depend on timing. The overtaken start still has to return a channel, not an
  // error.
  auto events = run->start(Context::Background(), agent, {}, user);
  ASSERT_TRUE(events) << events.error().message();
  // Reading to the end of the channel waits for the run to be over, so the checks below see its
  // final state.
  while ((*events)->Recv()) {
  }

  EXPECT_TRUE(agent->Aborted());
  // The limit of 10 is above the one run expected, so a surplus run would show up in the size
  // check.
  auto runs = quarn::session::ListSessionRuns(sessions, session_id, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "cancelled");
  EXPECT_EQ((*runs)[0].ID, run->id());
  // The lease was released: the session admits the next run at once.
  auto again = agentruntime::execution::AcquireExecutionAdmission(Context::Background(), sessions,
                                                                  session_id);
  ASSERT_TRUE(again) << again.error().message();
  (*again)->Release();
  // A finish after the wind-up changes nothing.
  run->finish("failed");
  // The rows are read again because `runs` still holds the listing from before the second finish.
  // A status of "failed" here would mean that the later call had overwritten the end state.
  runs = quarn::session::ListSessionRuns(sessions, session_id, 10);
  ASSERT_TRUE(runs);
  EXPECT_EQ((*runs)[0].Status, "cancelled");
  (void)db::CloseAll();
}

// A supervisor continuation is a durable run like a prompt, also in a session that has run
// before: the runtime admits no injected entry, so the agent stores it, inside the run's turn.
TEST(RunBridgeTest, AnInjectedContinuationRunsAfterAPromptAndIsStoredAsInjected) {
  testsupport::TempDir tmp;
  const std::string sessions = (tmp / "sessions").string();
  auto made = agentruntime::session::CreateSession(
      {.WorkDir = tmp.path().string(), .SessionDir = sessions});
  ASSERT_TRUE(made) << made.error().message();
  // The manager is shared: the agent's session log is built on it, and the test keeps it to reload
  // and read the messages at the end.
  std::shared_ptr<quarn::session::Manager> log = std::move(*made);
  const std::string session_id = log->GetHeader()->ID;

  namespace at = agent::testing;
  // One scripted answer for each of the two runs below, in the order the runs start.
  auto provider = std::make_shared<at::ScriptedProvider>(
      std::vector<at::Script>{at::Answer({at::Text("first answer"), at::Done()}),
                              at::Answer({at::Text("continued"), at::Done()})});
  agent::AgentLoopConfig cfg;
  cfg.Provider = provider;
  cfg.Model = std::make_shared<provider::Model>(provider::Model{.ID = "m1", .Name = "m1"});
  cfg.Settings = std::make_shared<config::Settings>();
  cfg.Session = agent::NewManagerSessionLog(log);
  cfg.ConversationTurn = true;
  auto agent = agent::Agent::NewWithLoopConfig(nullptr, cfg);

  // Each call makes a new tuiRun, because a run ends once, while the agent and its session are
  // reused so that the second message joins the same conversation. A failed ASSERT in here leaves
  // the lambda and not the test, so the later checks still run.
  auto run_once = [&](provider::Message message) {
    auto run = tuiRun::newTUIRun(session_id, sessions);
    run->model = "m1";
    run->mode = "yolo";
    run->workDir = tmp.path().string();
    auto events = run->start(Context::Background(), agent, {}, message);
    ASSERT_TRUE(events) << events.error().message();
    std::string failure;
    while (auto ev = (*events)->Recv()) {
      (void)run->execution()->ObserveAgentEvent(*ev);  // as the event intake does
      // Keeps the text of the last error, so a failing run shows its cause and not just a missing
      // answer further down.
      if (ev->Error) failure = ev->Error->message();
    }
    EXPECT_EQ(failure, "");
    run->finish("completed");
  };
  run_once(provider::NewUserMessage("hello"));
  run_once(provider::NewSystemInjectedUserMessage("[ESM continuation] go on"));

  auto runs = quarn::session::ListSessionRuns(sessions, session_id, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  for (const auto& r : *runs) EXPECT_EQ(r.Status, "completed") << r.ID << ": " << r.Error;
  ASSERT_TRUE(log->Reload());
  std::vector<std::string> stored;
  for (const auto& m : log->GetReplayState().Messages) {
    // Text may sit in Content, in the Contents blocks or in both, so the two are joined before the
    // comparison. A user message "hello" becomes "user: hello", and the injected flag adds its
    // mark after the role.
    std::string text = m.Content;
    for (const auto& block : m.Contents) text += block.Text;
    stored.push_back(m.Role + (m.SystemInjected ? " (injected): " : ": ") + text);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"user: hello", "assistant: first answer",
                                              "user (injected): [ESM continuation] go on",
                                              "assistant: continued"}));
  (void)db::CloseAll();
}

// Seeds session s1 with run tui_1 and reads its decisions back. A test chooses just the lease
// expiry, which decides whether the run counts as dead or as held by a live process.
class OrphanedDecisionsTest : public agentruntime::execution::testing::OrphanStoreTest {
 protected:
  // A terminal-UI run left running by a process that is gone, with one decision whose time
  // ran out and one still open.
  void AddDeadTUIRun(std::int64_t lease_expiry) {
    AddSession("s1");
    AddRun("tui_1", "s1", "running", "tui");
    // The deadline lies five minutes in the past, so the recovery has to record "timed_out". The
    // next decision gets a default Time and has to end as "cancelled".
    AddDecision("ask-old", "question", Time::Now().Add(-std::chrono::minutes(5)));
    AddDecision("approve-open", "approval", Time());
    AddLease("s1", "execution", "tui_1", lease_expiry);
  }
  // Stores the request as a decision_pending event of the run, the form from which LastStatus gets
  // its records through LoadRunDecisionRecords.
  void AddDecision(std::string id, std::string kind, Time deadline) {
    execution::DecisionRequest request{.ID = id, .RunID = "tui_1", .SessionID = "s1", .Kind = kind};
    auto record = execution::NewDecisionRequestRecordWithDeadline(request, nullptr, deadline);
    ASSERT_TRUE(record);
    quarn::session::SessionRunEvent event;
    event.SessionID = "s1";
    event.RunID = "tui_1";
    event.EventType = "decision_pending";
    event.Status = "pending";
    event.Data = WriteJSON(execution::DecisionEventFields(*record, nullptr));
    ASSERT_TRUE(quarn::session::SaveSessionRunEvent(Dir(), event).Written);
  }
  std::map<std::string, std::string> LastStatus() {
    std::map<std::string, std::string> out;
    auto records = execution::LoadRunDecisionRecords(Dir(), "s1", "tui_1");
    EXPECT_TRUE(records);
    // EXPECT does not stop the function, so the result is tested again before it is dereferenced.
    // When several records share an ID, the last one in the list wins.
    if (records) {
      for (const auto& r : *records) out[r.ID] = r.Status;
    }
    return out;
  }
};

TEST_F(OrphanedDecisionsTest, ActivationClosesTheDecisionsOfADeadRun) {
  AddDeadTUIRun(agentruntime::execution::testing::kExpired);
  Status recovered = recoverTUIOrphanedDecisions(Dir(), "s1");
  ASSERT_TRUE(recovered) << recovered.error().message();
  auto status = LastStatus();
  // Indexing the map with an ID that has no record yields an empty string, so a lost decision
  // fails the comparison too.
  EXPECT_EQ(status["ask-old"], "timed_out");
  EXPECT_EQ(status["approve-open"], "cancelled");
  EXPECT_EQ(RunStatus("tui_1"), "failed");
}

TEST_F(OrphanedDecisionsTest, ARunAnotherLiveProcessHoldsIsLeftAlone) {
  AddDeadTUIRun(agentruntime::execution::testing::kLiveExpiry);
  ASSERT_TRUE(recoverTUIOrphanedDecisions(Dir(), "s1"));
  auto status = LastStatus();
  EXPECT_EQ(status["ask-old"], "pending");
  EXPECT_EQ(status["approve-open"], "pending");
  EXPECT_EQ(RunStatus("tui_1"), "running");
}

}  // namespace
}  // namespace quarn::tui::app
