/*
 * Exercises RequestSessionStop against a real store: each store test seeds sessions, runs, leases
 * or remote runs, calls the Stop helper, and checks the answer, often together with the stored
 * rows. The seeded lease and remote run decide which ownership state the inspection reports, and
 * so which branch is taken. Local execution is covered by a fake registry installed for one test.
 * The last test needs no store and checks the mapping from state to code.
 */
#include "internal/agentruntime/execution/stop.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/orphan_fixture_test.hpp"
#include "internal/agentruntime/execution/projection_local.hpp"

namespace quarn::agentruntime::execution {
namespace {

using testing::kExpired;
using testing::kLiveExpiry;

class SessionStopTest : public testing::OrphanStoreTest {
 protected:
  // want_ok concerns the status alone. Refusals such as "no_active_run" come with Ok, so the code
  // has to be checked by the test itself.
  SessionStopResult Stop(std::string_view session, SessionStopRequest request = {},
                         bool want_ok = true) {
    auto [result, st] = RequestSessionStop(Context::Background(), Dir(), session, request);
    EXPECT_EQ(st.has_value(), want_ok) << (st ? "" : st.error().message());
    return result;
  }
};

TEST_F(SessionStopTest, IdleSessionHasNothingToStop) {
  AddSession("s1");
  auto idle = Stop("s1");
  EXPECT_EQ(idle.Code, "no_active_run") << WriteJSON(ordered_json(idle));
  EXPECT_TRUE(idle.Execution.CanSubmit);

  auto target = Stop("s1", {.RunID = "run-9"});
  EXPECT_EQ(target.Code, "session_run_target_changed");

  // No run ID is given here, because on an idle session the target check would answer before the
  // legacy callback was tried.
  bool legacy_called = false;
  auto legacy = Stop("s1", {.LegacyLocalCancel = [&] {
                       legacy_called = true;
                       return true;
                     }});
  EXPECT_TRUE(legacy_called);
  EXPECT_EQ(legacy.Code, "stop_accepted");
  // rfind with position 0 can match at the start alone, so this is a prefix check. It also pins
  // "code" before "execution" in the output.
  EXPECT_EQ(WriteJSON(ordered_json(legacy)).rfind(R"({"code":"stop_accepted","execution":{)", 0),
            0u);
}

// The unexpired lease makes the session external. The run's status is read back to show that the
// refusal wrote nothing to it.
TEST_F(SessionStopTest, RunOfAnotherLiveProcessIsLeftRunning) {
  AddSession("s1");
  AddRun("run-1", "s1");
  AddLease("s1", "execution", "run-1", kLiveExpiry);
  auto result = Stop("s1", {.RunID = "run-1"});
  EXPECT_EQ(result.Code, "session_run_owned_elsewhere");
  EXPECT_EQ(result.Execution.State, "external");
  EXPECT_EQ(RunStatus("run-1"), "running");
}

// The same rows as in the test above but with an expired lease: now the run is an orphan, recovery
// ends it, and the idle state found afterwards gives "recovery_started".
TEST_F(SessionStopTest, OrphanIsEndedAsCancelled) {
  AddSession("s1");
  AddRun("run-1", "s1");
  AddLease("s1", "execution", "run-1", kExpired);
  auto result = Stop("s1", {.RunID = "run-1"});
  EXPECT_EQ(result.Code, "recovery_started");
  EXPECT_EQ(result.Execution.State, "idle");
  EXPECT_EQ(RunStatus("run-1"), "cancelled");
  EXPECT_EQ(Text("SELECT reason_code FROM session_run_recoveries"),
            "cancelled_by_user_after_owner_loss");
}

TEST_F(SessionStopTest, OrphanedBackgroundRunIsKeptAtItsProvider) {
  AddSession("s1");
  AddRun("run-1", "s1", "running", "responses_background");
  AddRemoteRun("s1", "run-1", "in_progress");
  AddLease("s1", "execution", "run-1", kExpired);
  // Expired lease and a linked remote run: the projection already shows it detached.
  int calls = 0;
  auto result = Stop("s1", {.CancelRemote = [&](const Context&, const RemoteStopRequest& r) {
                       ++calls;
                       EXPECT_EQ(r.RunID, "run-1");
                       EXPECT_EQ(r.RemoteRunID, "remote-1");
                       EXPECT_EQ(r.Provider, "openai");
                       // This error kind takes the branch that marks the record detached, so Stop
                       // expects an Ok status although the canceller returned a failure.
                       return Status(Fail(ErrRemoteStopUnsupported));
                     }});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.Code, "remote_stop_unsupported");
  EXPECT_EQ(result.Execution.State, "detached_remote");
  EXPECT_EQ(RecoveryState("run-1"), "detached_remote");
  EXPECT_EQ(RunStatus("run-1"), "running");
}

// The steps share one run and its recovery record, so their order matters: each starts from what
// the one before left behind.
TEST_F(SessionStopTest, RemoteCancellationOutcomes) {
  AddSession("s1");
  AddRun("run-1", "s1", "running", "responses_background");
  AddRemoteRun("s1", "run-1", "in_progress");

  auto failed = Stop(
      "s1",
      {.CancelRemote = [](const Context&,
                          const RemoteStopRequest&) { return Status(Fail("provider said 500")); }},
      /*want_ok=*/false);
  EXPECT_EQ(failed.Code, "remote_stop_failed");
  EXPECT_EQ(RecoveryState("run-1"), "failed");
  EXPECT_EQ(Text("SELECT last_error FROM session_run_recoveries"),
            "cancel remote run: provider said 500");
  EXPECT_GT(Int("SELECT next_retry_at FROM session_run_recoveries"), 0);
  auto after = Stop("s1", {});  // no canceller: unsupported, the record's details shown
  EXPECT_EQ(after.Code, "remote_stop_unsupported");
  EXPECT_EQ(after.Execution.State, "detached_remote");
  // Still 1, because a stop without a canceller returns before a recovery attempt is opened.
  EXPECT_EQ(after.Execution.RecoveryAttempt, 1);
  EXPECT_EQ(after.Execution.RecoveryLastError, "cancel remote run: provider said 500");
  EXPECT_TRUE(after.Execution.RecoveryNextAt.has_value());

  auto accepted =
      Stop("s1", {.CancelRemote = [](const Context&, const RemoteStopRequest&) { return Ok(); }});
  // The pending retry time left by the failure does not hold back a new request from the user, and
  // the record moves from "failed" to detached.
  EXPECT_EQ(accepted.Code, "remote_stop_accepted");
  EXPECT_EQ(RecoveryState("run-1"), "detached_remote");
  EXPECT_EQ(RunStatus("run-1"), "running");

  // With the remote run completed, the canceller must be skipped even though one is supplied; what
  // remains is for recovery to collect the result.
  Exec("UPDATE response_runs SET state = 'completed'");
  bool called = false;
  auto finished = Stop("s1", {.CancelRemote = [&](const Context&, const RemoteStopRequest&) {
                         called = true;
                         return Ok();
                       }});
  EXPECT_EQ(finished.Code, "recovery_started");
  EXPECT_FALSE(called);
}

// Stands in for the execution runtime's registry: one run executed here.
class FakeLocalExecutions : public LocalExecutions, public LocalRunControl {
 public:
  std::string run_id;
  std::vector<std::string> reasons;
  bool cancels = true;
  bool Draining(std::string_view, std::string_view) override { return false; }
  std::shared_ptr<LocalRunControl> Active(std::string_view, const session::SessionRun& run,
                                          const session::lease::RuntimeLeaseSnapshot&) override {
    if (run.ID != run_id) return nullptr;
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
    // dropping it does not delete the fake. The test's own shared_ptr has to keep the object
    // alive.
    return std::shared_ptr<LocalRunControl>(std::shared_ptr<void>(), this);
  }
  Result<bool> CancelDurable(std::string_view reason) override {
    // Recorded before the result is chosen, so a refused cancel leaves its reason here too.
    reasons.emplace_back(reason);
    return cancels;
  }
};

TEST_F(SessionStopTest, LocalRunIsCancelledThroughItsRuntime) {
  auto fake = std::make_shared<FakeLocalExecutions>();
  fake->run_id = "run-1";
  InstallLocalExecutions(fake);
  AddSession("s1");
  // Admission comes before the run is added, because the run is bound to a lease this process must
  // already hold.
  auto guard = AcquireExecutionAdmission(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  AddRun("run-1", "s1");  // binds this process's lease to the run

  auto [local, st] = InspectSessionExecution(Dir(), "s1");
  ASSERT_TRUE(st);
  EXPECT_EQ(local.State, "local");
  EXPECT_TRUE(local.CanCancelLocal);
  EXPECT_EQ(local.DisplayOwnerScope, "local");
  EXPECT_EQ(local.LinkageState, "bound");

  auto accepted = Stop("s1", {.RunID = "run-1"});
  EXPECT_EQ(accepted.Code, "stop_accepted");
  // Checked before the second Stop, which would append the same reason again.
  EXPECT_EQ(fake->reasons, std::vector<std::string>{"run cancellation requested by user"});

  // The runtime no longer runs it: answered from a fresh look, nothing cancelled.
  fake->cancels = false;
  // CancelDurable now returns false, so the session is inspected again. The store still shows the
  // run as local, and the passive mapping has no code of its own for that state.
  auto passive = Stop("s1");
  EXPECT_EQ(passive.Code, "session_execution_state_unavailable");
  // The registry outlives the test body, so the fake is taken out for the tests that follow.
  InstallLocalExecutions(nullptr);
  (*guard)->Release();
}

TEST(PassiveStopTest, StatesMapToCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"idle", "no_active_run"},
      {"external", "session_run_owned_elsewhere"},
      {"orphaned", "session_recovery_failed"},
      {"reserved", "session_reserved"},
      {"detached_remote", "remote_stop_unsupported"},
      {"recovery_failed", "session_recovery_failed"},
      {"local", "session_execution_state_unavailable"},
      {"unknown", "session_execution_state_unavailable"},
      {"inconsistent", "session_execution_state_unavailable"},
  };
  for (const auto& [state, code] : cases) {
    // Nothing but the state differs between the cases, which shows that the code depends on it
    // alone.
    SessionExecutionSnapshot s = newSessionExecutionSnapshot("s1");
    s.State = state;
    EXPECT_EQ(passiveSessionStopResult(s).Code, code) << state;
  }
}

}  // namespace
}  // namespace quarn::agentruntime::execution
