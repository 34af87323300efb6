/*
 * Exercises plan writing and reading against a database in the fixture's directory. Each test
 * builds plans with the Op and Plan helpers, writes them through Create in a transaction of its
 * own, and checks the outcome through the read functions or direct SQL. Direct SQL also plays the
 * delivery worker, setting progress columns that plan creation does not fill. Row counts after a
 * refusal show that the whole transaction was undone.
 */
#include "internal/session/delivery_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/store_fixture.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

// Seeds the runs and attachments that plan creation looks up, and offers builders whose results
// are valid until a test changes them.
class DeliveryStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    // Both runs are in session s1, so a test can use another run's artifact without also changing
    // the session.
    for (const char* run : {"r1", "r2"}) {
      Exec(
          "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES "
          "(?, 's1', 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
          {run});
    }
    // art-1 belongs to r1, the run that Plan uses. art-2 belongs to r2 and serves as the artifact
    // that must be refused.
    for (const auto& [id, run] : {std::pair{"art-1", "r1"}, std::pair{"art-2", "r2"}}) {
      Exec(
          "INSERT INTO session_attachments (id, session_id, run_id, kind, storage_key, status, "
          "created_at, expires_at) VALUES (?, 's1', ?, 'image', ?, 'generated', "
          "'2025-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
          {id, run, std::string("artifacts/") + id});
    }
  }

  // The key, idempotency key and digest derive from the id: "upload" gives key-upload, idem-upload
  // and sha256:upload. Two calls with the same arguments therefore describe the same step, and
  // changing ID afterwards leaves the other three as they were.
  static DeliveryOperation Op(std::string id, std::int64_t sequence, std::string depends = "",
                              std::string artifact = "") {
    DeliveryOperation op;
    op.ID = std::move(id);
    op.OperationKey = "key-" + op.ID;
    op.OperationKind = artifact.empty() ? "send_text" : "upload_image";
    op.Sequence = sequence;
    op.DependsOn = std::move(depends);
    op.ArtifactID = std::move(artifact);
    op.IdempotencyKey = "idem-" + op.ID;
    op.PayloadDigest = "sha256:" + op.ID;
    return op;
  }
  // Run, platform and target are fixed, and together they identify a stored intent. A test that
  // wants a second intent must change TargetID as well as pass another intent_id, or it meets the
  // conflict check. Status and times stay unset to exercise the defaults.
  static DeliveryPlan Plan(std::vector<DeliveryOperation> ops, std::string intent_id = "d1") {
    DeliveryPlan plan;
    plan.Intent.ID = std::move(intent_id);
    plan.Intent.SessionID = "s1";
    plan.Intent.RunID = "r1";
    plan.Intent.Platform = "wechat";
    plan.Intent.TargetID = "user-1";
    plan.Intent.ReplyMessageID = "msg-9";
    plan.Intent.TransportContext = R"({"contextToken":"t"})";
    plan.Operations = std::move(ops);
    return plan;
  }
  // The plan is copied into the call, so one object can be written repeatedly without picking up
  // normalised values. A failed status returned from the callback also makes the write roll back,
  // which the count checks rely on.
  Status Create(const DeliveryPlan& plan) const {
    return dao::WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) {
      return createDeliveryPlanTx(Context::Background(), tx, plan);
    });
  }
  std::int64_t Count(std::string_view table) const {
    return Int("SELECT COUNT(*) FROM " + std::string(table));
  }
};

TEST_F(DeliveryStoreTest, OperationsAreOrderedBySequenceAndDependOnlyOnEarlierOnes) {
  // Given out of order: the upload (sequence 1) stands after the text that depends on it.
  ASSERT_TRUE(Create(Plan({Op("text", 2, "upload"), Op("upload", 1, "", "art-1")})));
  Result<std::optional<DeliveryPlan>> plan = GetDeliveryPlan(Context::Background(), Dir(), "d1");
  ASSERT_TRUE(plan && plan->has_value());
  const DeliveryPlan& got = **plan;
  EXPECT_EQ(got.Intent.Status, "pending");
  EXPECT_EQ(got.Intent.TransportContext, R"({"contextToken":"t"})");
  EXPECT_EQ(got.Intent.CreatedAt.OffsetSeconds(), 0) << "clock times are UTC";
  ASSERT_EQ(got.Operations.size(), 2u);
  EXPECT_EQ(got.Operations[0].ID, "upload");
  EXPECT_EQ(got.Operations[0].ArtifactID, "art-1");
  EXPECT_EQ(got.Operations[1].DependsOn, "upload");
  EXPECT_EQ(got.Operations[1].Status, "pending");
  // Op leaves ProviderState empty, so this is the normalised form and not an echo of the input.
  EXPECT_EQ(got.Operations[1].ProviderState, "{}");
  EXPECT_FALSE(got.Operations[1].NextAttemptAt.has_value());
  EXPECT_EQ(got.Operations[1].CreatedAt, got.Intent.CreatedAt);

  // A dependency on a later sequence is refused, and nothing of the plan stays.
  DeliveryPlan backwards = Plan({Op("first", 1, "second"), Op("second", 2)}, "d2");
  // A separate target lets the intent insert succeed, so the refusal comes from the dependency
  // check after a row has been written. The count of one intent below therefore proves a rollback.
  backwards.Intent.TargetID = "user-2";
  Status later = Create(backwards);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(),
            "delivery operation first depends on a missing or later operation");
  EXPECT_EQ(Count("delivery_intents"), 1);
  EXPECT_EQ(Count("delivery_operations"), 2);
}

TEST_F(DeliveryStoreTest, RewritingThePlanIsIdempotent) {
  const DeliveryPlan plan = Plan({Op("upload", 1, "", "art-1"), Op("text", 2, "upload")});
  ASSERT_TRUE(Create(plan));
  // A worker made progress in between; the second write must not undo it.
  Exec(
      "UPDATE delivery_operations SET status = 'sent', attempt_count = 2, lease_owner = 'w', "
      "lease_epoch = 3 WHERE id = 'upload'");
  ASSERT_TRUE(Create(plan));
  EXPECT_EQ(Count("delivery_intents"), 1);
  EXPECT_EQ(Count("delivery_operations"), 2);
  // Joins the four columns into one string: sent, 2, w and 3 give "sent2w3", so a reset of any one
  // of them would show.
  EXPECT_EQ(Text("SELECT status || attempt_count || lease_owner || lease_epoch FROM "
                 "delivery_operations WHERE id = 'upload'"),
            "sent2w3");

  // A new key in the existing intent is added.
  DeliveryPlan more = plan;
  // The longer plan repeats the two stored steps because "after" depends on "text", and a
  // dependency must be part of the plan being written.
  more.Operations.push_back(Op("after", 3, "text"));
  ASSERT_TRUE(Create(more));
  EXPECT_EQ(Count("delivery_operations"), 3);

  // Three operations are stored by now and this plan lists two, so the write also shows that a
  // repeat need not name every stored step.
  DeliveryPlan blank_context = plan;
  blank_context.Intent.TransportContext = R"(  {"contextToken":"t"}  )";
  EXPECT_TRUE(Create(blank_context)) << "surrounding white space is no difference";

  // Each change leaves run, platform and target alone, so the lookup finds the stored intent and
  // one differing field causes the refusal.
  const std::vector<std::function<void(DeliveryPlan&)>> changes = {
      [](DeliveryPlan& p) { p.Intent.ID = "other"; },
      [](DeliveryPlan& p) { p.Intent.ReplyMessageID = "msg-10"; },
      [](DeliveryPlan& p) { p.Intent.TransportContext = R"({"contextToken":"u"})"; },
  };
  for (const auto& change : changes) {
    DeliveryPlan changed = plan;
    change(changed);
    Status refused = Create(changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "delivery intent conflicts with existing Run projection");
  }
  DeliveryPlan new_digest = plan;
  // The intent and the upload step still match, even though the stored upload is now "sent", so
  // the refusal comes from the digest of the second step.
  new_digest.Operations[1].PayloadDigest = "sha256:changed";
  Status refused = Create(new_digest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(delivery operation "key-text" conflicts with existing projection)");
}

TEST_F(DeliveryStoreTest, InvalidPlansAreRefused) {
  // Starts from a valid pair, a (1) and b (2, depends on a), and applies one change, so that each
  // case has a single reason to fail.
  const auto with = [](std::function<void(DeliveryPlan&)> change) {
    DeliveryPlan plan = Plan({Op("a", 1), Op("b", 2, "a")});
    change(plan);
    return plan;
  };
  // The expected texts are complete messages. Where several checks could apply, their order in
  // createDeliveryPlanTx decides which message appears, so moving a check can alter these results.
  const std::pair<DeliveryPlan, std::string> cases[] = {
      {with([](DeliveryPlan& p) { p.Intent.Platform = "  "; }),
       "delivery intent identity, session, run, and platform are required"},
      {with([](DeliveryPlan& p) { p.Operations.clear(); }),
       "delivery intent requires at least one operation"},
      {with([](DeliveryPlan& p) { p.Intent.Status = "sent"; }),
       "new delivery intent status must be pending"},
      {with([](DeliveryPlan& p) { p.Intent.RunID = "r9"; }),
       "delivery Run r9 does not belong to session"},
      {with([](DeliveryPlan& p) { p.Intent.SessionID = "s2"; }),
       "delivery Run r1 does not belong to session"},
      {with([](DeliveryPlan& p) { p.Operations[1].PayloadDigest = " "; }),
       "delivery operation identity, key, kind, sequence, idempotency key, and digest are "
       "required"},
      {with([](DeliveryPlan& p) { p.Operations[1].Sequence = 0; }),
       "delivery operation identity, key, kind, sequence, idempotency key, and digest are "
       "required"},
      {with([](DeliveryPlan& p) { p.Operations[1].OperationKey = "key-a"; }),
       R"(duplicate delivery operation key "key-a")"},
      {with([](DeliveryPlan& p) { p.Operations[1].Sequence = 1; }),
       "duplicate delivery operation sequence 1"},
      {with([](DeliveryPlan& p) { p.Operations[1].DependsOn = "elsewhere"; }),
       "delivery operation b depends on a missing or later operation"},
      {with([](DeliveryPlan& p) { p.Operations[1].ArtifactID = "art-2"; }),
       "delivery artifact art-2 does not belong to Run"},
      {with([](DeliveryPlan& p) { p.Operations[1].Status = "sent"; }),
       "new delivery operation status must be pending or unsupported"},
  };
  for (const auto& [plan, message] : cases) {
    Status refused = Create(plan);
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error().message(), message);
  }
  // Several cases fail at b, after the intent and a were inserted. Empty tables show that those
  // rows were rolled back, and that no case ran into leftovers from an earlier one.
  EXPECT_EQ(Count("delivery_intents"), 0);
  EXPECT_EQ(Count("delivery_operations"), 0);

  // Same id twice: the primary key refuses the second insert.
  Status same_id = Create(with([](DeliveryPlan& p) {
    p.Operations[1].ID = "a";
    // The dependency is cleared because b, now renamed to a, would otherwise name its own id. The
    // key stays key-b, so the duplicate key check does not fire first.
    p.Operations[1].DependsOn.clear();
  }));
  ASSERT_FALSE(same_id);
  // Only the prefix is compared, since the rest of the message is the wrapped database error.
  EXPECT_THAT(same_id.error().message(),
              ::testing::StartsWith("create delivery operation key-b: "));

  // An operation stored for the intent earlier but absent from this plan is no dependency.
  ASSERT_TRUE(Create(Plan({Op("a", 1)})));
  // The intent equals the stored one and passes, so the refusal comes from the dependency alone:
  // "a" is in the database but not in this plan.
  Status absent = Create(Plan({Op("c", 5, "a")}));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "delivery operation c depends on a missing or later operation");

  DeliveryPlan unsupported = Plan({Op("u", 1)}, "d3");
  // Run r1 already has an intent for user-1 on this platform, stored just above as d1.
  unsupported.Intent.TargetID = "user-2";
  unsupported.Operations[0].Status = "unsupported";
  EXPECT_TRUE(Create(unsupported));
}

TEST_F(DeliveryStoreTest, Reads) {
  const Context ctx = Context::Background();
  Result<std::optional<DeliveryPlan>> none = GetDeliveryPlan(ctx, Dir(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  Result<DeliveryOperation> missing = GetDeliveryOperation(ctx, Dir(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), ErrDeliveryOperationNotFound));

  ASSERT_TRUE(Create(Plan({Op("a", 1)})));
  // The columns are set in their stored forms, milliseconds for two and text for the third. The
  // first value ends in 123 so that a loss of milliseconds would show.
  Exec(
      "UPDATE delivery_operations SET next_attempt_at = 1735689600123, lease_expires_at = "
      "1735689601000, retry_window_started_at = '2025-01-01T00:00:00Z' WHERE id = 'a'");
  Result<DeliveryOperation> op = GetDeliveryOperation(ctx, Dir(), "a");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->NextAttemptAt, Time::FromUnixMilli(1735689600123));
  EXPECT_EQ(op->LeaseExpiresAt, Time::FromUnixMilli(1735689601000));
  EXPECT_EQ(op->RetryWindowStartedAt, Time::FromUnix(1735689600));
  // The operation has no artifact, so the column was written as null and must read back as an
  // empty string.
  EXPECT_EQ(op->ArtifactID, "");
}

}  // namespace
}  // namespace quarn::session
