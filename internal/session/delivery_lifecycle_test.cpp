/*
 * Runs the delivery operation functions against a real test database, with one plan "d1" on run
 * "r1" as the usual starting point. Tests claim an operation, finish it with the owner and epoch
 * the claim returned, and then read the rows directly to see what was stored. Claims and due
 * listings get their time as an argument, so expiry and retry times are tested to the second
 * without sleeping. Some tests write statuses straight into the table to reach a state quickly;
 * such writes do not refresh the intent.
 */
#include "internal/session/delivery_lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/store_fixture.hpp"

namespace quarn::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::StoreTest;

// A fixed instant keeps lease ends and due times exact.
const Time kDeliveryNow = Time::FromUnixMilli(1'750'000'000'000);

// Helpers around one intent with fixed ids, so a test that needs a second plan must first delete
// the rows of the one before.
class DeliveryLifecycleTest : public StoreTest {
 protected:
  // The plan built by CreatePlan names this run and session s1, so the run is stored before each
  // test.
  void SetUp() override {
    Exec(
        "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES "
        "('r1', 's1', 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  }

  // A plan of operations op1..opN, each depending on the one before when `chain`.
  void CreatePlan(int count, bool chain, std::string platform = "wechat") const {
    DeliveryPlan plan;
    plan.Intent.ID = "d1";
    plan.Intent.SessionID = "s1";
    plan.Intent.RunID = "r1";
    plan.Intent.Platform = std::move(platform);
    plan.Intent.TargetID = "user-1";
    plan.Intent.TransportContext = "{}";
    for (int i = 1; i <= count; ++i) {
      DeliveryOperation op;
      op.ID = "op" + std::to_string(i);
      op.OperationKey = "key-" + op.ID;
      op.OperationKind = "send_text";
      op.Sequence = i;
      // The first operation never has a dependency; with three in a chain, op2 waits for op1 and
      // op3 for op2.
      if (chain && i > 1) op.DependsOn = "op" + std::to_string(i - 1);
      op.IdempotencyKey = "idem-" + op.ID;
      op.PayloadDigest = "sha256:" + op.ID;
      plan.Operations.push_back(op);
    }
    // Goes through the real plan store, so the operations start in the state that production code
    // gives them.
    Status made = dao::WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) {
      return createDeliveryPlanTx(Context::Background(), tx, plan);
    });
    ASSERT_TRUE(made) << made.error().message();
  }

  // The defaults give a lease from kDeliveryNow to 30 seconds later; tests of expiry pass a later
  // now instead of waiting.
  Result<DeliveryOperation> Claim(std::string_view id, std::string_view owner,
                                  milliseconds lease = seconds(30), Time now = kDeliveryNow) const {
    return ClaimDeliveryOperation(Context::Background(), Dir(), id, owner, lease, now);
  }
  // Reports with the owner and epoch of the claim passed in, so handing over an older claim plays
  // the part of a stale worker.
  Status Finish(const DeliveryOperation& claimed, std::string status, std::string failure = "",
                std::string message_id = "") const {
    DurableDeliveryResult result;
    result.Status = std::move(status);
    result.FailureCode = std::move(failure);
    result.ProviderMessageID = std::move(message_id);
    return UpdateDeliveryOperation(Context::Background(), Dir(), claimed.ID, claimed.LeaseOwner,
                                   claimed.LeaseEpoch, result);
  }
  // Joins status and failure code with a slash, so a row without a failure code reads "pending/".
  std::string OpStatus(std::string_view id) const {
    return Text("SELECT status || '/' || failure_code FROM delivery_operations WHERE id = ?", {id});
  }
  std::string IntentStatus() const {
    return Text("SELECT status FROM delivery_intents WHERE id = 'd1'");
  }
};

// A live lease shuts out its own holder too: claiming is not a way to renew.
TEST_F(DeliveryLifecycleTest, ClaimTakesLeaseAndLiveLeaseRefusesEveryone) {
  CreatePlan(1, false);
  // A lease of zero asks for the default length, which the expiry check below shows to be 30
  // seconds.
  Result<DeliveryOperation> first = Claim("op1", "worker-a", milliseconds(0));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->LeaseOwner, "worker-a");
  EXPECT_EQ(first->LeaseEpoch, 1);
  EXPECT_EQ(first->AttemptCount, 1);
  ASSERT_TRUE(first->LeaseExpiresAt);
  EXPECT_EQ(first->LeaseExpiresAt->UnixMilli(),
            kDeliveryNow.UnixMilli() + 30'000);  // default lease

  for (const char* owner : {"worker-a", "worker-b"}) {
    // At 29 seconds the 30-second lease has one second left, so both owners are refused.
    Result<DeliveryOperation> again = Claim("op1", owner, seconds(30), kDeliveryNow + seconds(29));
    ASSERT_FALSE(again) << owner;
    EXPECT_TRUE(IsError(again.error(), ErrDeliveryOperationLeased)) << again.error().message();
  }
  Result<DeliveryOperation> missing = Claim("nope", "worker-a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), ErrDeliveryOperationNotFound));
  // An id of spaces is trimmed to nothing and refused as a missing argument, not as an unknown
  // operation.
  Result<DeliveryOperation> blank = Claim("  ", "worker-a");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "delivery operation ID and owner are required");
}

// Follows one operation through two claims to show that the epoch, not the owner name, decides who
// may write.
TEST_F(DeliveryLifecycleTest, ExpiredLeaseIsTakenOverAndStaleHolderLosesItsWrites) {
  CreatePlan(1, false);
  Result<DeliveryOperation> old = Claim("op1", "worker-a", seconds(10));
  ASSERT_TRUE(old);
  // The same owner name after expiry still gets a new epoch, so the old attempt is fenced.
  Result<DeliveryOperation> fresh =
      Claim("op1", "worker-a", seconds(10), kDeliveryNow + seconds(10));
  // The second claim comes exactly 10 seconds after the first, so a lease is already over at its
  // end time.
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->LeaseEpoch, old->LeaseEpoch + 1);
  EXPECT_EQ(fresh->AttemptCount, 2);

  Status progress = UpdateDeliveryOperationProgress(Context::Background(), Dir(), "op1", "worker-a",
                                                    old->LeaseEpoch, "sending", "", "", "", "");
  ASSERT_FALSE(progress);
  EXPECT_TRUE(IsError(progress.error(), ErrDeliveryOperationLeaseLost));
  Status stale = Finish(*old, "delivered");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsError(stale.error(), ErrDeliveryOperationLeaseLost));
  // Neither stale write left a trace; the claim itself does not change the status either.
  EXPECT_EQ(OpStatus("op1"), "pending/");

  ASSERT_TRUE(UpdateDeliveryOperationProgress(Context::Background(), Dir(), "op1", "worker-a",
                                              fresh->LeaseEpoch, "sending", "", "m-1", "not json",
                                              ""));
  // Invalid provider state is stored as an empty object, and progress leaves the lease with its
  // owner.
  EXPECT_EQ(Text("SELECT provider_state || lease_owner FROM delivery_operations"), "{}worker-a");
  ASSERT_TRUE(Finish(*fresh, "delivered", "", "m-1"));
  EXPECT_EQ(OpStatus("op1"), "delivered/");
  EXPECT_EQ(IntentStatus(), "delivered");
  // The final result gives the lease back: no owner and no end time remain.
  EXPECT_EQ(Text("SELECT lease_owner || '|' || COALESCE(lease_expires_at, 'null') FROM "
                 "delivery_operations"),
            "|null");
}

// The first half covers repeated reports after the lease is gone, the second half reports that are
// refused while it is held.
TEST_F(DeliveryLifecycleTest, RepeatedFinalResultIsAcceptedOnlyWhenIdentical) {
  CreatePlan(2, false);
  Result<DeliveryOperation> op = Claim("op1", "w");
  ASSERT_TRUE(op);
  ASSERT_TRUE(Finish(*op, "delivered", "", "m-1"));
  // An unchanged updated_at after the repeat proves that the replay was accepted without a write.
  const std::string updated = Text("SELECT updated_at FROM delivery_operations WHERE id='op1'");
  EXPECT_TRUE(Finish(*op, "delivered", "", "m-1"));
  EXPECT_EQ(Text("SELECT updated_at FROM delivery_operations WHERE id='op1'"), updated);
  // The first pair differs in the message id. The second has a valid status that is not final, so
  // it cannot count as a replay.
  for (const auto& [status, message] :
       {std::pair{"delivered", "m-2"}, std::pair{"sending", "m-1"}}) {
    Status again = Finish(*op, status, "", message);
    ASSERT_FALSE(again) << status;
    EXPECT_TRUE(IsError(again.error(), ErrDeliveryOperationLeaseLost)) << status;
  }
  Result<DeliveryOperation> second = Claim("op2", "w");
  ASSERT_TRUE(second);
  DurableDeliveryResult wait;
  wait.Status = "retry_wait";
  Status no_time =
      UpdateDeliveryOperation(Context::Background(), Dir(), "op2", "w", second->LeaseEpoch, wait);
  ASSERT_FALSE(no_time);
  EXPECT_EQ(no_time.error().message(), "retry_wait requires next attempt time");
  // The refused report must not cost the worker its lease, so that it can still send a proper one.
  EXPECT_EQ(Text("SELECT lease_owner FROM delivery_operations WHERE id='op2'"), "w");
  // The status is checked before the transaction starts, so this one is refused without looking at
  // the lease.
  wait.Status = "bogus";
  Status bad =
      UpdateDeliveryOperation(Context::Background(), Dir(), "op2", "w", second->LeaseEpoch, wait);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid delivery operation status \"bogus\"");
}

TEST_F(DeliveryLifecycleTest, DueListingKeepsToTheIntentsPlatform) {
  CreatePlan(2, false, "feishu");
  // The empty platform stands for no filter, so it finds both feishu operations.
  for (const auto& [platform, want] :
       {std::pair{"feishu", 2U}, std::pair{"wechat", 0U}, std::pair{"", 2U}}) {
    Result<std::vector<DeliveryOperation>> due =
        ListDueDeliveryOperations(Context::Background(), Dir(), kDeliveryNow, platform);
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(due->size(), want) << platform;
  }
}

// Takes a chain of three from failure to retry: the failure of op1 runs down to op3, and reopening
// op1 brings back all of them.
TEST_F(DeliveryLifecycleTest, ChainFailsDownwardsAndReopensTogether) {
  CreatePlan(3, true);
  // A dependant is listed as due but cannot be claimed before its dependency settles.
  Result<std::vector<DeliveryOperation>> due =
      ListDueDeliveryOperations(Context::Background(), Dir(), kDeliveryNow);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 3U);
  Result<DeliveryOperation> early = Claim("op2", "w");
  // The listing does not look at dependencies, so the claim is what keeps op2 from running before
  // op1.
  ASSERT_FALSE(early);
  EXPECT_TRUE(IsError(early.error(), ErrDeliveryOperationLeased));

  Result<DeliveryOperation> op1 = Claim("op1", "w");
  ASSERT_TRUE(op1);
  // One report settles the whole chain, because the refresh after it passes the failure on before
  // it counts.
  ASSERT_TRUE(Finish(*op1, "failed", "transport_error"));
  EXPECT_EQ(OpStatus("op1"), "failed/transport_error");
  EXPECT_EQ(OpStatus("op2"), "failed/dependency_failed");
  EXPECT_EQ(OpStatus("op3"), "failed/dependency_failed");
  EXPECT_EQ(IntentStatus(), "failed");
  // Refused because the intent is now failed; only a reopening makes op1 claimable again.
  Result<DeliveryOperation> closed = Claim("op1", "w");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsError(closed.error(), ErrDeliveryOperationLeased));

  // Limit 0 is out of range and becomes 200, so all three failures are listed.
  Result<std::vector<DeliveryFailure>> failures =
      ListDeliveryFailures(Context::Background(), Dir(), "s1", 0);
  ASSERT_TRUE(failures);
  EXPECT_EQ(failures->size(), 3U);
  Result<std::vector<std::string>> transient =
      ListFailedTransientDeliveryOperations(Context::Background(), Dir(), "wechat");
  ASSERT_TRUE(transient);
  // The dependants failed with dependency_failed, so only the operation that caused it is offered
  // for a retry.
  EXPECT_THAT(*transient, ::testing::ElementsAre("op1"));

  // A dependant's own failure code is not transient: nothing moves.
  Result<bool> not_reopened =
      ReopenFailedDeliveryOperation(Context::Background(), Dir(), "op2", kDeliveryNow);
  ASSERT_TRUE(not_reopened);
  EXPECT_FALSE(*not_reopened);
  EXPECT_EQ(OpStatus("op2"), "failed/dependency_failed");

  Result<bool> reopened =
      ReopenFailedDeliveryOperation(Context::Background(), Dir(), "op1", kDeliveryNow);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(*reopened);
  for (const char* id : {"op1", "op2", "op3"}) EXPECT_EQ(OpStatus(id), "retry_wait/") << id;
  // With nothing failed any more, the refresh turns the intent back to pending, which the claim
  // below needs.
  EXPECT_EQ(IntentStatus(), "pending");
  // No next attempt time means due at once, while the start of the retry window is recorded for
  // each reopened operation.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM delivery_operations WHERE next_attempt_at IS NULL AND "
                 "retry_window_started_at IS NOT NULL"),
            "3");
  Result<DeliveryOperation> retried = Claim("op1", "w");
  ASSERT_TRUE(retried) << retried.error().message();
  // Reopening keeps the attempt count, so the new claim goes from 1 to 2.
  EXPECT_EQ(retried->AttemptCount, 2);
}

// An uncertain step may have reached the user, so neither it nor what depends on it counts as a
// transient failure.
TEST_F(DeliveryLifecycleTest, UncertainDependencyMakesDependantsUncertainForGood) {
  CreatePlan(2, true);
  Result<DeliveryOperation> op1 = Claim("op1", "w");
  ASSERT_TRUE(op1);
  ASSERT_TRUE(Finish(*op1, "uncertain"));
  EXPECT_EQ(OpStatus("op2"), "uncertain/dependency_uncertain");
  EXPECT_EQ(IntentStatus(), "uncertain");
  Result<bool> reopened =
      ReopenFailedDeliveryOperation(Context::Background(), Dir(), "op2", kDeliveryNow);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(*reopened);
}

// Covers each outcome of the status rule, including failed winning over uncertain and an open
// operation keeping the intent pending.
TEST_F(DeliveryLifecycleTest, IntentStatusRule) {
  struct Case {
    std::vector<std::string> statuses;
    std::string intent;
  };
  // Unsupported counts as finished, so it does not stop an intent from being delivered; uploaded
  // is settled too, which leaves the uncertain one to decide.
  const Case cases[] = {
      {{"delivered", "unsupported"}, "delivered"},
      {{"failed", "uncertain", "delivered"}, "failed"},
      {{"uncertain", "uploaded"}, "uncertain"},
      {{"failed", "pending"}, "pending"},
  };
  for (const Case& c : cases) {
    // The next plan uses the same ids again, so the rows of the last case have to go first.
    Exec("DELETE FROM delivery_operations");
    Exec("DELETE FROM delivery_intents");
    CreatePlan(static_cast<int>(c.statuses.size()), false);
    // Settle all but the last directly, then report the last through the store.
    for (std::size_t i = 0; i + 1 < c.statuses.size(); ++i) {
      Exec("UPDATE delivery_operations SET status = ? WHERE id = ?",
           {c.statuses[i], "op" + std::to_string(i + 1)});
    }
    const std::string last = "op" + std::to_string(c.statuses.size());
    Result<DeliveryOperation> op = Claim(last, "w");
    ASSERT_TRUE(op) << op.error().message();
    // Only this report refreshes the intent. In the last case it stores pending as a result,
    // giving one settled operation of two.
    ASSERT_TRUE(Finish(*op, c.statuses.back()));
    EXPECT_EQ(IntentStatus(), c.intent) << c.statuses.back();
  }
}

// Tests both sides of the retry time, for the listing and for the claim, since each checks it
// separately.
TEST_F(DeliveryLifecycleTest, RetryWaitIsDueOnlyAtItsTime) {
  CreatePlan(1, false);
  Result<DeliveryOperation> op = Claim("op1", "w");
  ASSERT_TRUE(op);
  DurableDeliveryResult wait;
  wait.Status = "retry_wait";
  wait.NextAttemptAt = kDeliveryNow + seconds(60);
  ASSERT_TRUE(
      UpdateDeliveryOperation(Context::Background(), Dir(), "op1", "w", op->LeaseEpoch, wait));
  Result<std::vector<DeliveryOperation>> due =
      ListDueDeliveryOperations(Context::Background(), Dir(), kDeliveryNow + seconds(59));
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
  EXPECT_FALSE(Claim("op1", "w", seconds(30), kDeliveryNow + seconds(59)));
  // At exactly 60 seconds the operation is due: the bound is inclusive.
  due = ListDueDeliveryOperations(Context::Background(), Dir(), kDeliveryNow + seconds(60));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 1U);
  EXPECT_TRUE(Claim("op1", "w", seconds(30), kDeliveryNow + seconds(60)));
}

TEST_F(DeliveryLifecycleTest, FailureListingLimits) {
  CreatePlan(6, false);
  Exec("UPDATE delivery_operations SET status = 'failed', failure_code = 'x'");
  // Three limits outside 1 to 200 return all six rows; 5 is within the range and cuts the list.
  for (const auto& [limit, want] : {std::pair{0, 6}, {-1, 6}, {500, 6}, {5, 5}}) {
    Result<std::vector<DeliveryFailure>> rows =
        ListDeliveryFailures(Context::Background(), Dir(), "", limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(want)) << limit;
  }
  // The empty session id above matched every session; s2 has no operations, so the filter leaves
  // nothing.
  Result<std::vector<DeliveryFailure>> other =
      ListDeliveryFailures(Context::Background(), Dir(), "s2", 10);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace quarn::session
