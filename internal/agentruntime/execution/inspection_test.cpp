/*
 * Checks both snapshot sources through their public functions. The local source needs no setup and
 * is driven by a table of flags. The cache source reads process-wide state, so its fixture empties
 * the cache around each test, primes entries through the lease API and replaces the clock where
 * age matters.
 */
#include "internal/agentruntime/execution/inspection.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/execution/orphan_fixture_test.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/ownership_cache.hpp"

namespace quarn::agentruntime::execution {
namespace {

using namespace std::chrono_literals;
namespace lease = session::lease;

TEST(LocalInspectionTest, ThreeCases) {
  // Each row holds the three input flags first, then the expected strings, then the expected
  // flags. The running row leaves busy false and still expects want_busy true, because a reported
  // run alone makes the session busy.
  struct Case {
    std::string name;
    bool exists, running, busy;
    std::string state, phase, linkage, scope;
    bool want_busy, can_submit, can_cancel;
  } cases[] = {
      {"idle missing session", false, false, false, "idle", "idle", "none", "none", false, true,
       false},
      {"running", true, true, false, "local", "executing", "legacy_unbound", "local", true, false,
       true},
      {"legacy busy", true, false, true, "unknown", "legacy", "legacy_unbound", "unknown", true,
       false, false},
  };
  for (const auto& c : cases) {
    auto s = InspectLocalSessionExecution("s1", c.exists, c.running, "run-1", "running", c.busy);
    EXPECT_EQ(s.SessionID, "s1") << c.name;
    EXPECT_EQ(s.SessionExists, c.exists) << c.name;
    EXPECT_EQ(s.Source, "local") << c.name;
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.Phase, c.phase) << c.name;
    EXPECT_EQ(s.LinkageState, c.linkage) << c.name;
    EXPECT_EQ(s.DisplayOwnerScope, c.scope) << c.name;
    EXPECT_EQ(s.Busy, c.want_busy) << c.name;
    EXPECT_EQ(s.CanSubmit, c.can_submit) << c.name;
    EXPECT_EQ(s.CanCancelLocal, c.can_cancel) << c.name;
    EXPECT_EQ(s.Running, c.running) << c.name;
    EXPECT_FALSE(s.CanCancelRemote) << c.name;
    EXPECT_EQ(s.RecoveryAction, "none") << c.name;
    EXPECT_EQ(s.ActiveRun.has_value(), c.running) << c.name;
  }
  // A status other than "running" must reach the summary unchanged; the running flag, not this
  // text, selects the branch.
  auto running =
      InspectLocalSessionExecution("s1", true, true, "run-1", "waiting_for_approval", false);
  ASSERT_TRUE(running.ActiveRun);
  EXPECT_EQ(running.ActiveRun->ID, "run-1");
  EXPECT_EQ(running.ActiveRun->Status, "waiting_for_approval");
}

// The ownership cache and its clock outlive a single test, so both are put back afterwards;
// otherwise an entry or a shifted time would leak into the next test.
class CacheInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override { lease::detail::ResetOwnershipCacheForTest(); }
  void TearDown() override {
    // The installed clock may capture a test's local variable by reference, so it has to be
    // removed before anything reads the time again.
    lease::detail::SetOwnershipClockForTest(nullptr);
    lease::detail::ResetOwnershipCacheForTest();
  }
  const std::string identity_ = "/sessions/sessions.db";

  // Stores a lease for session "s1" that differs between cases only in owner, purpose and run
  // status, so a rejection can be traced to one of those three.
  void Prime(std::string owner, std::string purpose, std::string run_status) {
    lease::RuntimeLeaseSnapshot snap;
    snap.SessionID = "s1";
    snap.OwnerInstanceID = std::move(owner);
    snap.OwnerPID = 77;
    snap.Epoch = 5;
    snap.RunID = "run-1";
    snap.Purpose = std::move(purpose);
    snap.State = "active";
    snap.Valid = true;
    // Expiry lies far in the future, which leaves the entry's age as the only time limit under
    // test.
    snap.ExpiresAt = Time::FromUnix(4102444800);
    lease::PrimeRuntimeOwnership(identity_, "s1", snap, "run-1", run_status);
  }
};

TEST_F(CacheInspectionTest, UnusableEntriesGiveNoSnapshot) {
  // Each row breaks one condition of the lookup filter and keeps the others satisfied.
  struct Case {
    std::string name, owner, purpose, status;
  } cases[] = {
      {"own process", lease::runtimeOwnerID(), "execution", "running"},
      {"admission", "pid-1-other", "admission", "running"},
      {"no run status", "pid-1-other", "execution", ""},
  };
  for (const auto& c : cases) {
    // Without this reset, an entry from the previous row could decide the result.
    lease::detail::ResetOwnershipCacheForTest();
    Prime(c.owner, c.purpose, c.status);
    EXPECT_FALSE(inspectSessionExecutionFromOwnershipCache("/sessions", "s1", identity_).second)
        << c.name;
  }
  lease::detail::ResetOwnershipCacheForTest();
  EXPECT_FALSE(inspectSessionExecutionFromOwnershipCache("/sessions", "s1", identity_).second)
      << "nothing cached";

  Time start = Time::Now();
  lease::detail::SetOwnershipClockForTest([&] { return start; });
  Prime("pid-1-other", "execution", "running");
  // The entry was applied at start and is now read at start + 31 s, one second past the 30 s
  // limit, so the otherwise usable entry is refused.
  lease::detail::SetOwnershipClockForTest([&] { return start + 31s; });
  EXPECT_FALSE(inspectSessionExecutionFromOwnershipCache("/sessions", "s1", identity_).second)
      << "applied 31 s ago";
}

// The entry passes every filter, so the projection must name the other process as owner: PID 77
// comes from the lease, while the active run is rebuilt from the entry's run ID and purpose.
TEST_F(CacheInspectionTest, FreshForeignExecutionIsExternal) {
  Prime("pid-1-other", "execution", "running");
  auto [s, found] = inspectSessionExecutionFromOwnershipCache("/sessions", "s1", identity_);
  ASSERT_TRUE(found);
  EXPECT_EQ(s.Source, "cache");
  EXPECT_EQ(s.State, "external");
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.LinkageState, "bound");
  EXPECT_EQ(s.DisplayOwnerScope, "external");
  EXPECT_EQ(s.LeaseOwnerPID, 77);
  ASSERT_TRUE(s.ActiveRun);
  EXPECT_EQ(s.ActiveRun->ID, "run-1");
  EXPECT_EQ(s.ActiveRun->Source, "execution");
}

}  // namespace
}  // namespace quarn::agentruntime::execution
