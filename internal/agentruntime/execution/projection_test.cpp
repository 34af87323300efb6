/*
 * Checks how stored sessions, runs, leases, recovery rows and remote runs turn into a
 * SessionExecutionSnapshot. The fixture-based tests write rows to a database and read the answer
 * back through InspectSessionExecution or its batch form; the plain tests further down hand facts
 * straight to the projection function, or check the JSON text and the remote state rule, without a
 * database. Inspections also fill a shared ownership cache, so the order of reads within a test
 * decides whether Source is "db" or "cache".
 */
#include "internal/agentruntime/execution/projection.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/orphan_fixture_test.hpp"

namespace quarn::agentruntime::execution {
namespace {

using testing::kExpired;
using testing::kLiveExpiry;

class ProjectionTest : public testing::OrphanStoreTest {
 protected:
  // Returns the snapshot even when the status is an error: EXPECT only records the failure, so the
  // caller's checks still run on whatever came back.
  SessionExecutionSnapshot Inspect(std::string_view session) {
    auto [s, st] = InspectSessionExecution(Dir(), session);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }
};

// The case tables fill this by position, and the three neighbouring bools would swap without a
// compile error, so a change of field order has to be carried into each table.
struct Want {
  std::string state, phase;
  bool busy, can_submit, running;
  std::string scope, linkage, recovery;
};

// Uses EXPECT throughout so that one wrong field does not hide the others; `name` tells which row
// or scenario failed.
void ExpectSnapshot(const SessionExecutionSnapshot& s, const Want& w, const std::string& name) {
  EXPECT_EQ(s.State, w.state) << name;
  EXPECT_EQ(s.Phase, w.phase) << name;
  EXPECT_EQ(s.Busy, w.busy) << name;
  EXPECT_EQ(s.CanSubmit, w.can_submit) << name;
  EXPECT_EQ(s.Running, w.running) << name;
  EXPECT_EQ(s.DisplayOwnerScope, w.scope) << name;
  EXPECT_EQ(s.LinkageState, w.linkage) << name;
  EXPECT_EQ(s.RecoveryAction, w.recovery) << name;
}

TEST_F(ProjectionTest, StatesFromTheDatabase) {
  AddSession("idle");
  // A live execution lease that names no run, in a session without an active run, reads as
  // "releasing".
  AddSession("releasing");
  AddLease("releasing", "execution", "", kLiveExpiry);
  AddSession("admitting");
  AddLease("admitting", "admission", "", kLiveExpiry);
  AddSession("forking");
  AddLease("forking", "fork", "", kLiveExpiry);
  // The lease has expired while its run is still active, which makes the run an orphan. The epoch
  // 9 is checked again below.
  AddSession("orphan");
  AddRun("run-o", "orphan");
  AddLease("orphan", "execution", "run-o", kExpired, 9);
  // Differs from "external" below in the lease alone: purpose "run" with no run id gives linkage
  // "legacy_unbound" instead of "bound".
  AddSession("legacy");
  AddRun("run-l", "legacy");
  AddLease("legacy", "run", "", kLiveExpiry);
  AddSession("external");
  AddRun("run-e", "external");
  AddLease("external", "execution", "run-e", kLiveExpiry);

  // Only "idle" may accept a submission. A session without a row is treated as cautiously as an
  // occupied one: "missing" is unknown, busy and closed to submission.
  struct Case {
    std::string session;
    Want want;
  } cases[] = {
      {"missing", {"unknown", "missing", true, false, false, "unknown", "none", "none"}},
      {"idle", {"idle", "", false, true, false, "none", "none", "none"}},
      {"releasing", {"reserved", "releasing", true, false, false, "external", "none", "none"}},
      {"admitting", {"reserved", "admitting", true, false, false, "external", "none", "none"}},
      {"forking", {"reserved", "reserved", true, false, false, "external", "none", "none"}},
      {"orphan", {"orphaned", "recovering", true, false, false, "none", "none", "recover_orphan"}},
      {"legacy",
       {"external", "executing", true, false, true, "external", "legacy_unbound", "none"}},
      {"external", {"external", "executing", true, false, true, "external", "bound", "none"}},
  };
  // Each session is read here for the first time in this test, which is why Source must be "db" in
  // each row.
  for (const auto& c : cases) {
    auto s = Inspect(c.session);
    ExpectSnapshot(s, c.want, c.session);
    EXPECT_EQ(s.Source, "db") << c.session;
    EXPECT_EQ(s.SessionExists, c.session != "missing") << c.session;
  }
  // The owner scope of an orphan is "none", yet the details of its dead lease stay readable for
  // diagnosis.
  auto orphan = Inspect("orphan");
  EXPECT_EQ(orphan.LeasePurpose, "execution") << "the expired lease is still reported";
  EXPECT_EQ(orphan.LeaseEpoch, 9);
  EXPECT_EQ(orphan.LeaseOwnerInstanceID, "pid-1-other");
  // ASSERT, because the next line dereferences the run.
  ASSERT_TRUE(orphan.ActiveRun);
  EXPECT_EQ(orphan.ActiveRun->ID, "run-o");

  // The database answer primed the cache: the next look at the external session uses it.
  EXPECT_EQ(Inspect("external").Source, "cache");

  // Five ids give two entries: the repeated "idle" collapses into one, and the blank and the empty
  // id are skipped.
  auto many = InspectSessionExecutions(Dir(), {"idle", "orphan", "idle", " ", ""});
  EXPECT_EQ(many.size(), 2u);
  EXPECT_EQ(many.at("idle").State, "idle");
}

TEST_F(ProjectionTest, RecoveryFailedAndDetachedRemote) {
  AddSession("s1");
  AddRun("run-1", "s1");
  // With a failed recovery on record, an active run under an expired lease becomes
  // "recovery_failed" and offers "retry_recovery", where the orphan above offered
  // "recover_orphan". Attempt 3 and the next retry time, in Unix seconds, must come through
  // unchanged.
  AddRecovery("run-1", "s1", "failed", 3, 4102444800);
  AddLease("s1", "execution", "run-1", kExpired);
  auto failed = Inspect("s1");
  ExpectSnapshot(
      failed,
      {"recovery_failed", "recovering", true, false, false, "none", "none", "retry_recovery"},
      "recovery failed");
  EXPECT_EQ(failed.RecoveryAttempt, 3);
  EXPECT_EQ(failed.RecoveryLastError, "boom");
  ASSERT_TRUE(failed.RecoveryNextAt);
  EXPECT_EQ(failed.RecoveryNextAt->Unix(), 4102444800);

  // No lease is added for s2. The queued remote run alone makes the session count as running, with
  // owner scope "remote".
  AddSession("s2");
  AddRun("run-2", "s2", "running", "responses_background");
  AddRemoteRun("s2", "run-2", "queued");
  auto remote = Inspect("s2");
  ExpectSnapshot(
      remote,
      {"detached_remote", "executing", true, false, true, "remote", "none", "reattach_remote"},
      "remote queued");
  EXPECT_TRUE(remote.CanCancelRemote);
  EXPECT_EQ(remote.RemoteRunID, "remote-1");
  EXPECT_EQ(remote.RemoteProvider, "openai");
  EXPECT_EQ(remote.RemoteState, "queued");

  // Once a cancel has been requested, it is not offered again, even though the remote run is still
  // queued. The updates need no WHERE clause, as the test adds a single remote run.
  Exec("UPDATE response_runs SET cancel_requested = 1");
  EXPECT_FALSE(Inspect("s2").CanCancelRemote);
  // The padding and the capital letter must not matter: ' Completed ' counts as terminal, so
  // Running turns false and the action moves from "reattach_remote" to "finalize_remote".
  Exec("UPDATE response_runs SET state = ' Completed '");
  auto done = Inspect("s2");
  ExpectSnapshot(
      done,
      {"detached_remote", "recovering", true, false, false, "remote", "none", "finalize_remote"},
      "remote completed");
  EXPECT_FALSE(done.CanCancelRemote);
}

// The list views read every session's facts in one go: each snapshot must be the one the
// session gives on its own.
TEST_F(ProjectionTest, ManySessionsAtOnceMatchEachOnItsOwn) {
  AddSession("idle");
  AddSession("admitting");
  AddLease("admitting", "admission", "", kLiveExpiry);
  AddSession("orphan");
  AddRun("run-o", "orphan");
  AddLease("orphan", "execution", "run-o", kExpired, 9);
  AddSession("external");
  AddRun("run-e", "external");
  AddLease("external", "execution", "run-e", kLiveExpiry);
  // Has no lease, unlike the failed session in the test above, so the comparison also covers a
  // failed recovery without one.
  AddSession("failed");
  AddRun("run-f", "failed");
  AddRecovery("run-f", "failed", "failed", 3, 4102444800);
  AddSession("remote");
  AddRun("run-r", "remote", "running", "responses_background");
  AddRemoteRun("remote", "run-r", "queued");
  // Neither "two" nor "missing" is added above. The size check expects eight entries, so an
  // unknown id must still get a snapshot.
  const std::vector<std::string> ids = {"idle",   "admitting", "orphan", "external",
                                        "failed", "remote",    "two",    "missing"};

  auto many = InspectSessionExecutions(Dir(), ids);
  ASSERT_EQ(many.size(), ids.size());
  for (const std::string& id : ids) {
    // The batch has just primed the cache; without the reset a single read could be answered from
    // there instead of from the database.
    quarn::session::lease::detail::ResetOwnershipCacheForTest();
    ordered_json alone = Inspect(id);
    // Compares the serialised forms, so a field kept out of the JSON, such as LeaseTokenIdentity,
    // is not covered.
    EXPECT_EQ(ordered_json(many.at(id)), alone) << id;
  }
  // The batch primed the cache as single reads do.
  quarn::session::lease::detail::ResetOwnershipCacheForTest();
  (void)InspectSessionExecutions(Dir(), {"external"});
  EXPECT_EQ(Inspect("external").Source, "cache");
}

TEST_F(ProjectionTest, OwnLeaseWithoutLocalExecutionIsInconsistent) {
  AddSession("s1");
  // Takes a real admission lease from within this process, so the scope is "local", whereas the
  // rows written by AddLease read as "external".
  auto guard = AcquireExecutionAdmission(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  auto reserved = Inspect("s1");
  EXPECT_EQ(reserved.State, "reserved");
  EXPECT_EQ(reserved.Phase, "admitting");
  EXPECT_EQ(reserved.DisplayOwnerScope, "local");

  AddRun("run-1", "s1");  // binds the admission lease to the run as "execution"
  // The lease is now bound to an active run, but no execution for it runs in this process. That
  // contradiction gives "inconsistent", and there is nothing local to cancel.
  auto s = Inspect("s1");
  EXPECT_EQ(s.State, "inconsistent");
  EXPECT_EQ(s.DisplayOwnerScope, "local");
  EXPECT_EQ(s.LinkageState, "bound");
  EXPECT_FALSE(s.CanCancelLocal);
  (*guard)->Release();
}

// Feeds the projection facts that disagree with each other. It has to answer with a snapshot that
// keeps the session closed, not with an error.
TEST(ProjectionFactsTest, ContradictionsNeverFail) {
  session::SessionExecutionFacts facts;
  facts.SessionID = "s1";
  facts.SessionExists = true;
  session::SessionRun a, b;
  a.ID = "run-a";
  b.ID = "run-b";
  // With two active runs neither is picked: ActiveRun stays empty and the linkage is "mismatched".
  facts.ActiveRuns = {a, b};
  auto two = projectSessionExecutionFromFacts("/d", "s1", facts);
  EXPECT_EQ(two.State, "inconsistent");
  EXPECT_EQ(two.LinkageState, "mismatched");
  EXPECT_FALSE(two.ActiveRun);
  EXPECT_TRUE(two.Busy);

  // The rows are tried against the single active run "run-a". An execution lease for "run-x"
  // contradicts it, while a recovery lease fits only if it names the run: "run-a" gives
  // "reserved", an empty id "inconsistent". Admission and mutation leases clash with an active run
  // but still set the phase.
  struct Case {
    std::string purpose, run_id, state, phase;
  } cases[] = {
      {"execution", "run-x", "inconsistent", ""},      {"run", "run-x", "inconsistent", ""},
      {"recovery", "run-a", "reserved", "recovering"}, {"recovery", "", "inconsistent", ""},
      {"admission", "", "inconsistent", "admitting"},  {"mutation", "", "inconsistent", "reserved"},
      {"weird", "run-a", "inconsistent", ""},
  };
  facts.ActiveRuns = {a};
  for (const auto& c : cases) {
    // Built afresh for each row, live and owned by another instance, so only purpose and run id
    // vary.
    session::lease::RuntimeLeaseSnapshot held;
    held.SessionID = "s1";
    held.OwnerInstanceID = "pid-1-other";
    held.Purpose = c.purpose;
    held.RunID = c.run_id;
    held.State = "active";
    held.Valid = true;
    facts.Lease = held;
    auto s = projectSessionExecutionFromFacts("/d", "s1", facts);
    EXPECT_EQ(s.State, c.state) << c.purpose << " " << c.run_id;
    EXPECT_EQ(s.Phase, c.phase) << c.purpose << " " << c.run_id;
    EXPECT_FALSE(s.CanSubmit);
  }
}

TEST(ProjectionJsonTest, TokenHashStaysInsideTheProcess) {
  SessionExecutionSnapshot s = newSessionExecutionSnapshot("s1");
  // Neither this value nor its key may appear in the JSON, while the other lease fields do.
  s.LeaseTokenIdentity = "secret-hash";
  s.LeasePurpose = "execution";
  s.LeaseEpoch = 4;
  s.LeaseOwnerInstanceID = "pid-1-x";
  std::string text = WriteJSON(ordered_json(s));
  EXPECT_EQ(text.find("secret-hash"), std::string::npos);
  EXPECT_EQ(text.find("leaseTokenIdentity"), std::string::npos);
  // Comparing the whole text fixes the key order, the omission of unset fields and the defaults: a
  // new snapshot is unknown, busy and closed to submission.
  EXPECT_EQ(WriteJSON(ordered_json(newSessionExecutionSnapshot("s1"))),
            R"({"sessionId":"s1","sessionExists":false,"state":"unknown","running":false,)"
            R"("busy":true,"canSubmit":false,"canCancelLocal":false,"canCancelRemote":false,)"
            R"("linkageState":"none","recoveryAction":"none","ownerScope":"unknown"})");
  // Searching for the three keys as one fragment also checks that they are adjacent and in this
  // order.
  EXPECT_NE(text.find(R"("leasePurpose":"execution","leaseEpoch":4,"ownerInstanceId":"pid-1-x")"),
            std::string::npos);
}

// Remote states are matched after trimming and without regard to case, and both spellings of
// "cancelled" count, unlike in isTerminalRunState, which compares exactly.
TEST(ProjectionRulesTest, RemoteTerminalStates) {
  for (std::string s :
       {"failed", "EXPIRED", " canceled ", "cancelled", "Completed", "incomplete"}) {
    EXPECT_TRUE(isRemoteResponseTerminal(s)) << s;
  }
  // An empty state is not terminal, and "complete" shows that a mere prefix of "completed" does
  // not match.
  for (std::string s : {"queued", "in_progress", "", "complete"}) {
    EXPECT_FALSE(isRemoteResponseTerminal(s)) << s;
  }
}

}  // namespace
}  // namespace quarn::agentruntime::execution
