/*
 * Checks how recovery ends, keeps or skips runs whose owner's lease has run out. The tests write
 * sessions, runs, leases and recovery rows through the store fixture, call one of the recovery or
 * stop entry points, then compare the returned lists with what the database now holds. Both sides
 * matter: a run listed as skipped must also still be "running" in its row. Three triggers are
 * covered, the startup scan, the periodic scan and the admission of a single session, and the
 * error text stored on the run tells which one acted.
 */
#include "internal/agentruntime/execution/orphan.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/execution/orphan_fixture_test.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::execution {
namespace {

using testing::kExpired;
using testing::kLiveExpiry;

// Keeps the order of the input, so comparing the result with a vector checks order and count as
// well as membership.
std::vector<std::string> RunIds(const std::vector<session::SessionRun>& runs) {
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r.ID);
  return ids;
}

class OrphanRecoveryTest : public testing::OrphanStoreTest {
 protected:
  // A run left "running" by a process whose lease expired.
  void AddOrphan(const std::string& session, const std::string& run, std::string source = "cli",
                 bool with_decisions = false) {
    AddSession(session);
    AddRun(run, session, "running", std::move(source));
    // One decision of each kind, because cancelling an approval stores a value while cancelling a
    // question leaves it empty.
    if (with_decisions) {
      AddPendingDecision(session, run, "a-approve", "approval");
      AddPendingDecision(session, run, "b-ask", "question");
    }
    // The expiry is what makes this an orphan: the same lease with kLiveExpiry makes recovery skip
    // the run.
    AddLease(session, "execution", run, kExpired);
  }
  // Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and cannot
  // compile in a function that returns one. After a failed read the test therefore goes on with an
  // empty list.
  std::vector<session::SessionRunEvent> Events(std::string_view run) {
    auto events = session::ListRunEvents(Context::Background(), Dir(), run);
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<session::SessionRunEvent>{};
  }
};

TEST(RecoveryRetryDelayTest, DoublesFromOneSecondUpToAMinute) {
  // The delay is 2^(attempt-1) seconds: attempt 6 gives 32, attempt 7 would give 64 and is held at
  // 60. Attempt 40 checks that the cap still applies where plain doubling would no longer fit a
  // 32-bit int.
  const std::pair<std::int64_t, int> cases[] = {{1, 1},  {2, 2},  {3, 4},  {4, 8},  {5, 16},
                                                {6, 32}, {7, 60}, {8, 60}, {40, 60}};
  for (auto [attempt, seconds] : cases) {
    EXPECT_EQ(recoveryRetryDelay(attempt).count(), seconds) << "attempt " << attempt;
  }
}

TEST_F(OrphanRecoveryTest, StartupScanEndsTheRunAndCancelsItsDecisionsFirst) {
  AddOrphan("s1", "run-1", "cli", /*with_decisions=*/true);

  auto [result, st] = RecoverOrphanedRuns(Dir(), nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(RunIds(result.Failed), std::vector<std::string>{"run-1"});
  EXPECT_TRUE(result.Kept.empty());
  EXPECT_EQ(RunStatus("run-1"), "failed");
  EXPECT_EQ(Text("SELECT error FROM session_runs WHERE id = 'run-1'"),
            "server restarted while run was active");
  EXPECT_EQ(RecoveryState("run-1"), "completed");

  auto events = Events("run-1");
  // Must stop the test here on a short list: back() needs an element, and size() - 3 is unsigned
  // and would wrap round.
  ASSERT_GE(events.size(), 5u);
  const auto& terminal = events.back();
  // The event id is built from the run id and the final status, with no time or random part; a
  // user stop of the same run ends in "_cancelled" instead.
  EXPECT_EQ(terminal.ID, "recovery_run-1_failed");
  EXPECT_EQ(terminal.EventType, "recovered");
  EXPECT_EQ(terminal.Source, "agentruntime");
  EXPECT_EQ(terminal.Status, "failed");
  EXPECT_EQ(terminal.Data,
            R"({"code":"owner_lost","reason":"server restarted while run was active"})");

  // With n events the approval sits at n-3, the question at n-2 and the terminal event at n-1. A
  // reader that stops at the terminal event has by then seen both decisions closed.
  const auto& approval = events[events.size() - 3];
  const auto& question = events[events.size() - 2];
  EXPECT_EQ(approval.ID, "recovery_decision_run-1_a-approve");
  EXPECT_EQ(approval.EventType, "approval_resolved");
  EXPECT_EQ(question.EventType, "question_resolved");
  auto [a, a_found] = DecodeDecisionEvent(approval);
  ASSERT_TRUE(a_found);
  EXPECT_EQ(a.Status, "cancelled");
  // A cancelled approval is stored as a refusal, so the lost owner's request cannot be read as
  // granted.
  EXPECT_EQ(a.Value, "deny_once");
  EXPECT_EQ(a.Payload, R"({"code":"owner_lost","reason":"server restarted while run was active"})");
  auto [q, q_found] = DecodeDecisionEvent(question);
  ASSERT_TRUE(q_found);
  EXPECT_EQ(q.Value, "");
  // Nothing is left open for a later reader.
  auto records = LoadRunDecisionRecords(Dir(), "s1", "run-1");
  ASSERT_TRUE(records);
  EXPECT_TRUE(ReplayDecisions(*records).empty());
  // The recovery lease was released.
  EXPECT_FALSE(session::lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "s1"));
}

TEST_F(OrphanRecoveryTest, FailedRecordWaitsForItsRetryTimeExceptOnAdmission) {
  AddOrphan("s1", "run-1");
  // Far enough ahead that the retry time is still in the future when both scans below have run.
  const std::int64_t soon = Time::Now().Unix() + 30;
  AddRecovery("run-1", "s1", "failed", 1, soon);

  for (auto trigger : {kRecoveryTriggerStartup, kRecoveryTriggerPeriodic}) {
    auto [result, st] = recoverOrphanedRunsWithTrigger(Context::Background(), Dir(), trigger,
                                                       std::chrono::seconds(10), nullptr, nullptr);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(RunIds(result.Skipped), std::vector<std::string>{"run-1"}) << trigger;
  }
  EXPECT_EQ(RunStatus("run-1"), "running");

  // Admission goes past the retry time: the session is wanted now, and the old run would otherwise
  // stand in the way for up to 30 seconds.
  auto admitted =
      RecoverOrphanedSessionRunContext(Context::Background(), Dir(), "s1", nullptr, nullptr);
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_EQ(RunIds(admitted->Failed), std::vector<std::string>{"run-1"});
  EXPECT_EQ(Text("SELECT error FROM session_runs WHERE id = 'run-1'"),
            "run remained active when the session became available for a new local execution");
  // The count goes from 1 to 2 through the admission alone; the two skipped scans did not add to
  // it.
  EXPECT_EQ(Int("SELECT attempt FROM session_run_recoveries WHERE run_id = 'run-1'"), 2);
}

TEST_F(OrphanRecoveryTest, ValidLeaseOrFreshForeignOwnerLeavesTheRunAlone) {
  AddSession("s1");
  AddRun("run-1", "s1");
  AddLease("s1", "execution", "run-1", kLiveExpiry);
  auto [result, st] = RecoverOrphanedRuns(Dir(), nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(RunIds(result.Skipped), std::vector<std::string>{"run-1"});
  EXPECT_EQ(RunStatus("run-1"), "running");
  // A skip leaves no recovery state behind, unlike a failed attempt.
  EXPECT_EQ(RecoveryState("run-1"), "");

  // Expired in the database, but the cache has just heard from its owner.
  AddOrphan("s2", "run-2");
  // This snapshot contradicts the database row on purpose: same session, run and purpose, but
  // another process as owner and an expiry still to come.
  session::lease::RuntimeLeaseSnapshot live;
  live.SessionID = "s2";
  live.OwnerInstanceID = "pid-1-other";
  live.Purpose = "execution";
  live.RunID = "run-2";
  live.State = "active";
  live.Valid = true;
  live.ExpiresAt = Time::FromUnix(kLiveExpiry);
  // Has to happen before the recovery call, and under the same database identity that the
  // inspection uses as its key, or the entry would not be found.
  session::lease::PrimeRuntimeOwnership(session::lease::RuntimeDatabaseIdentity(Dir()), "s2", live,
                                        "run-2", "running");
  auto single = RecoverOrphanedSessionRun(Dir(), "s2", nullptr);
  ASSERT_TRUE(single) << single.error().message();
  // The fresh cache entry wins over the expired row, so a live owner in another process does not
  // lose its run.
  EXPECT_EQ(RunIds(single->Skipped), std::vector<std::string>{"run-2"});
  EXPECT_EQ(RunStatus("run-2"), "running");
}

TEST_F(OrphanRecoveryTest, BackgroundResponsesRunIsKeptUnlessThePolicyFailsIt) {
  AddOrphan("s1", "run-1", "responses_background");
  AddRemoteRun("s1", "run-1", "in_progress");
  auto [kept, st] = RecoverOrphanedRuns(Dir(), nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(RunIds(kept.Kept), std::vector<std::string>{"run-1"});
  EXPECT_EQ(RunStatus("run-1"), "running");
  // Keeping a run is recorded as well: the run stays "running" while its recovery row says that it
  // was left to the provider.
  EXPECT_EQ(RecoveryState("run-1"), "detached_remote");

  // The earlier "detached_remote" record is not final. The same run, with the same remote row, is
  // failed once the caller's policy answers "fail_local".
  auto failed = RecoverOrphanedSessionRun(
      Dir(), "s1", [](const session::SessionRun&) { return RecoveryAction("fail_local"); });
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(RunIds(failed->Failed), std::vector<std::string>{"run-1"});
  EXPECT_EQ(RunStatus("run-1"), "failed");
}

// A background run keeps the source of its caller (an IM channel, a chat completion): the
// stored remote run decides, and without one the run is failed whatever its source.
TEST_F(OrphanRecoveryTest, RemoteBackedRunIsKeptWhateverItsSource) {
  // The first two cases differ in source and are both kept. The last two fail for different
  // reasons: run-3 has no remote run, and run-4 has one of another API, which its
  // "responses_background" source does not make up for.
  struct Case {
    std::string session, run, source;
    bool remote;
    std::string api;
    std::string want;
  } cases[] = {
      {"s1", "run-1", "channel:wechat", true, "openai-responses", "running"},
      {"s2", "run-2", "webui", true, "openai-responses", "running"},
      {"s3", "run-3", "channel:wechat", false, "", "failed"},
      {"s4", "run-4", "responses_background", true, "openai-chat", "failed"},
  };
  // All four are stored before the single scan, so failing one run is also shown not to disturb
  // the others.
  for (const Case& c : cases) {
    AddOrphan(c.session, c.run, c.source);
    if (c.remote) AddRemoteRun(c.session, c.run, "in_progress", false, c.api);
  }
  auto [result, st] = RecoverOrphanedRuns(Dir(), nullptr);
  ASSERT_TRUE(st) << st.error().message();
  for (const Case& c : cases) EXPECT_EQ(RunStatus(c.run), c.want) << c.source << " " << c.api;
  EXPECT_EQ(RunIds(result.Kept), (std::vector<std::string>{"run-1", "run-2"}));
}

TEST_F(OrphanRecoveryTest, BeforeFailErrorIsRecordedWithAGrowingRetryTime) {
  AddOrphan("s1", "run-1");
  AddRecovery("run-1", "s1", "failed", 2, 0);  // two failed attempts so far
  // Taken before the call so that the retry time can be bounded from both sides. If the call
  // starts at second 100 and ends at 101, the third attempt's 4 second delay must give 104 or 105.
  const std::int64_t before = Time::Now().Unix();
  // The last callback runs before the run is ended, so its error leaves the run "running" and
  // comes back unchanged to the caller.
  auto result = RecoverOrphanedSessionRunContext(
      Context::Background(), Dir(), "s1", nullptr,
      [](const session::SessionRun&) { return Status(Fail("workspace busy")); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "workspace busy");
  EXPECT_EQ(RunStatus("run-1"), "running");
  EXPECT_EQ(RecoveryState("run-1"), "failed");
  EXPECT_EQ(Text("SELECT last_error FROM session_run_recoveries WHERE run_id = 'run-1'"),
            "workspace busy");
  EXPECT_EQ(Int("SELECT attempt FROM session_run_recoveries WHERE run_id = 'run-1'"), 3);
  // Needs no WHERE clause, as this test stores a single recovery row.
  const std::int64_t next = Int("SELECT next_retry_at FROM session_run_recoveries");
  EXPECT_GE(next, before + 4);
  EXPECT_LE(next, Time::Now().Unix() + 4);
  // The lease is given back on the error path too; otherwise this process would go on holding the
  // session between attempts.
  EXPECT_FALSE(session::lease::RuntimeLeaseHeldByCurrentProcess(Dir(), "s1"));
}

TEST_F(OrphanRecoveryTest, UserStopEndsOnlyTheNamedRunAsCancelled) {
  AddOrphan("s1", "run-1");
  auto other =
      StopOrphanedSessionRunContextForRun(Context::Background(), Dir(), "s1", "run-9", nullptr);
  // A name that does not match is no error: the call succeeds with three empty lists and writes no
  // recovery state.
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Failed.empty() && other->Kept.empty() && other->Skipped.empty());
  EXPECT_EQ(RunStatus("run-1"), "running");
  EXPECT_EQ(RecoveryState("run-1"), "");

  auto stopped =
      StopOrphanedSessionRunContextForRun(Context::Background(), Dir(), "s1", "run-1", nullptr);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // A stopped run is reported in Failed although its stored status is "cancelled"; callers must
  // read the status to tell the two apart.
  EXPECT_EQ(RunIds(stopped->Failed), std::vector<std::string>{"run-1"});
  EXPECT_EQ(RunStatus("run-1"), "cancelled");
  EXPECT_EQ(Text("SELECT reason_code FROM session_run_recoveries WHERE run_id = 'run-1'"),
            "cancelled_by_user_after_owner_loss");
  EXPECT_EQ(Events("run-1").back().ID, "recovery_run-1_cancelled");
}

TEST_F(OrphanRecoveryTest, ManyOrphansKeepTheirListOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    // Two digits make text order equal number order: "s02" sorts before "s10", where "s2" would
    // not.
    std::string session = Sprintf("s%02d", i);
    std::string run = Sprintf("run-%02d", i);
    AddOrphan(session, run);
    want.push_back(run);
  }
  auto [result, st] = recoverOrphanedRunsWithTrigger(Context::Background(), Dir(), "periodic",
                                                     std::chrono::seconds(10), nullptr, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  // The result must follow the list, whatever order the recoveries finish in.
  EXPECT_EQ(RunIds(result.Failed), want);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM session_runs WHERE status = 'failed'"), 20);
  EXPECT_EQ(Text("SELECT DISTINCT error FROM session_runs"),
            "execution owner lease expired while run was active");
}

TEST_F(OrphanRecoveryTest, CancelledContextRecoversNothing) {
  AddOrphan("s1", "run-1");
  // Cancelled before the call, so the run must be untouched and the error must be the cancellation
  // itself, not a recovery failure.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto result = RecoverOrphanedSessionRunContext(ctx, Dir(), "s1", nullptr, nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsError(result.error(), kCanceled));
  EXPECT_EQ(RunStatus("run-1"), "running");
}

}  // namespace
}  // namespace quarn::agentruntime::execution
