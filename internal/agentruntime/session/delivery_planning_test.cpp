/*
 * Checks delivery from planning to retries. The DeliveryPlan tests call the planner and small
 * helpers with built values and need no database. DeliveryCoordinatorTest seeds a run in a
 * sessions folder, stores a plan there and calls ReconcileDue with scripted executors, passing the
 * time in so that waits and expiry need no sleeping. The last test replays run events held in
 * memory.
 */
#include "internal/agentruntime/session/delivery_planning.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/session/input_test_env.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/delivery_store.hpp"

namespace quarn::agentruntime::session {
namespace {

using testing::InputEnv;

// Belongs to session "s1" and by default to run "r1", matching Request, so passing another run
// makes the artifact foreign. The digest is a fixed 64 characters, which planning merely hashes or
// copies.
SessionAttachment Artifact(std::string id, std::string kind, std::string name = "",
                           std::string run = "r1") {
  SessionAttachment a;
  a.ID = std::move(id);
  a.SessionID = "s1";
  a.RunID = std::move(run);
  a.Kind = std::move(kind);
  a.Filename = std::move(name);
  a.SHA256 = std::string(64, 'a');
  return a;
}

// The session id has spaces around it, so each plan built from here also checks trimming. The
// capability flags are text, image, file and video in that order, which leaves video, like audio,
// to the fallback text.
DeliveryPlanRequest Request(std::vector<SessionAttachment> artifacts, std::string text = "done") {
  DeliveryPlanRequest r;
  r.SessionID = " s1 ";
  r.RunID = "r1";
  r.Platform = "feishu";
  r.TargetID = "chat-1";
  r.TransportContext = R"({"caption":"done"})";
  r.Text = std::move(text);
  r.Artifacts = std::move(artifacts);
  r.Capability = {true, true, true, false};
  r.CreatedAt = Time::FromUnix(1'750'000'000);
  return r;
}

// Four artifacts, two of them undeliverable, give six operations: one caption, two upload and send
// pairs, and a single fallback shared by the audio and the video.
TEST(DeliveryPlan, OrdersCaptionArtifactsAndFallback) {
  auto planned = PlanDelivery(Request({Artifact("a1", "image", "chart.png"),
                                       Artifact("a2", "file", "report.pdf"),
                                       Artifact("a3", "audio", "  "), Artifact("a4", "video", "v.mp4")}));
  ASSERT_TRUE(planned) << planned.error().message();
  const auto& ops = planned->Plan.Operations;
  ASSERT_EQ(ops.size(), 6u);
  const std::string keys[] = {"caption", "artifact-001-a1-upload", "artifact-001-a1-send",
                              "artifact-002-a2-upload", "artifact-002-a2-send", "fallback"};
  const std::string kinds[] = {"send_text", "upload_artifact", "send_artifact",
                               "upload_artifact", "send_artifact", "send_fallback_text"};
  // Each upload waits for the caption only and each send for its own upload, so one failed
  // artifact holds back no other.
  const int depends[] = {-1, 0, 1, 0, 3, 0};
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].OperationKey, keys[i]);
    EXPECT_EQ(ops[i].OperationKind, kinds[i]);
    EXPECT_EQ(ops[i].Sequence, static_cast<int64_t>(i + 1));
    // depends holds indexes into ops, with -1 for none. The second send, at index 4, points to 3,
    // its own upload, while the fallback at index 5 points to the caption at 0.
    EXPECT_EQ(ops[i].DependsOn, depends[i] < 0 ? "" : ops[depends[i]].ID) << keys[i];
    EXPECT_EQ(ops[i].IdempotencyKey, ops[i].ID);
    EXPECT_EQ(ops[i].ID, stableDeliveryID("operation", {planned->Plan.Intent.ID, keys[i]}));
    EXPECT_EQ(ops[i].Status, "pending");
  }
  EXPECT_EQ(planned->Plan.Intent.ID, stableDeliveryID("intent", {"s1", "r1", "feishu", "chat-1"}));
  EXPECT_TRUE(planned->Plan.Intent.ID.starts_with("delivery_intent_"));
  EXPECT_EQ(planned->Plan.Intent.ID.size(), std::string("delivery_intent_").size() + 32);
  EXPECT_EQ(ops[0].PayloadDigest, stableDeliveryDigest("done"));
  // Adding the zero as a character keeps it in the string; inside a literal it would end the text
  // and "image" would be lost.
  EXPECT_EQ(ops[2].PayloadDigest, stableDeliveryDigest(std::string(64, 'a') + '\0' + "image"));
  // The audio artifact's file name is blank, so its kind stands in the quotes. The lines follow
  // the order of the artifacts.
  EXPECT_EQ(planned->FallbackText,
            "Generated audio \"audio\" is available in the Quarn WebUI session; this channel "
            "cannot send media attachments.\n"
            "Generated video \"v.mp4\" is available in the Quarn WebUI session; this channel "
            "cannot send media attachments.");
  EXPECT_EQ(ops[5].PayloadDigest, stableDeliveryDigest(planned->FallbackText));

  // Planned from newly built arguments, so equality rests on the values alone and not on shared
  // objects.
  auto again = PlanDelivery(Request({Artifact("a1", "image", "chart.png"),
                                     Artifact("a2", "file", "report.pdf"),
                                     Artifact("a3", "audio", "  "), Artifact("a4", "video", "v.mp4")}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Plan, planned->Plan) << "the same request plans the same ids and digests";
}

// Covers the refusals and the plans that come out empty or without a caption. A missing platform
// is an error, while a missing target or a blank text is not.
TEST(DeliveryPlan, EdgeCases) {
  auto no_platform = Request({});
  no_platform.Platform = " ";
  auto refused = PlanDelivery(no_platform);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "delivery session, Run, and platform are required");

  auto no_target = Request({});
  no_target.TargetID = "";
  ASSERT_TRUE(PlanDelivery(no_target));

  auto empty = PlanDelivery(Request({}, "   "));
  ASSERT_TRUE(empty);
  // The intent has to be empty as well, not just the list of operations.
  EXPECT_EQ(empty->Plan, DeliveryPlan{});
  EXPECT_EQ(empty->FallbackText, "");

  // An audio artifact on a channel without text leaves nothing to send, but the caller still
  // receives the fallback text.
  auto mute = Request({Artifact("a1", "audio", "x.mp3")});
  mute.Capability.Text = false;
  auto muted = PlanDelivery(mute);
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->Plan.Operations.empty()) << "no text operation without the text flag";
  EXPECT_FALSE(muted->FallbackText.empty());

  std::vector<SessionAttachment> ten;
  // Ten artifacts reach a two-digit position, which shows the padding to three digits:
  // "artifact-010".
  for (int i = 1; i <= 10; ++i) ten.push_back(Artifact("id" + std::to_string(i), "file"));
  auto tenth = PlanDelivery(Request(ten, ""));
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->Plan.Operations.back().OperationKey, "artifact-010-id10-send");
  EXPECT_EQ(tenth->Plan.Operations.front().DependsOn, "") << "no caption: the first depends on nothing";

  // The first artifact is valid, yet the second, from run "r2", refuses the whole plan.
  auto foreign = PlanDelivery(Request({Artifact("a1", "file"), Artifact("a2", "file", "", "r2")}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "delivery attachment does not belong to Run");
}

TEST(DeliveryPlan, OperationTextAndBackoff) {
  const char* context = R"({"caption":" hi ","fallback":" more "})";
  EXPECT_EQ(DeliveryOperationText(context, "send_text"), "hi");
  EXPECT_EQ(DeliveryOperationText(context, "send_fallback_text"), "more");
  // A missing caption is not replaced by the fallback text that is present.
  EXPECT_EQ(DeliveryOperationText(R"({"fallback":"x"})", "send_text"), "");
  EXPECT_EQ(DeliveryOperationText("not json", "send_text"), "");
  // Pairs of attempt count and seconds. The ends show the clamp: 0 counts as 1, and 9 waits no
  // longer than 6.
  const std::pair<int, int> waits[] = {{0, 1}, {1, 1}, {2, 2}, {5, 16}, {6, 32}, {9, 32}};
  for (auto [attempts, seconds] : waits) {
    EXPECT_EQ(deliveryBackoff(attempts), std::chrono::seconds(seconds)) << attempts;
  }
  EXPECT_TRUE(NewDeliveryCoordinator("/s", " ").Owner.starts_with("delivery-worker-"));
}

// Runs the coordinator against a real store in the environment's sessions folder. env must be
// declared before coordinator, because members are initialised in that order and the coordinator
// takes its folder from env.
class DeliveryCoordinatorTest : public ::testing::Test {
 protected:
  InputEnv env;
  DeliveryCoordinator coordinator = NewDeliveryCoordinator(env.session_dir, "worker-1");

  // Seeds run "r1" of session "s1", the pair that the requests and stored artifacts in these tests
  // refer to.
  void SetUp() override {
    quarn::Status seeded = dao::WriteRootDatabase(Context(), env.session_dir, [](db::Tx& tx) -> quarn::Status {
      QUARN_TRY(tx.Exec(
          "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES "
          "('r1', 's1', 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
      return Ok();
    });
    ASSERT_TRUE(seeded) << seeded.error().message();
  }

  // Passes the body through the attachment service, so the returned artifact has an id and digest
  // from the service instead of invented ones. The opener captures the body by value and makes a
  // new reader on each call.
  SessionAttachment Stored(std::string kind, std::string body) {
    auto service = NewAttachmentService(env.session_dir, kMaxImageBytes, kMaxFileBytes,
                                        kAttachmentRetention);
    artifactSource source;
    source.Origin = "tool:publish_artifact";
    source.Kind = kind;
    source.Filename = "f";
    source.Opener = [body](const Context&) -> Result<OpenedSource> {
      return OpenedSource{NewStringReader(body), "", "", 0};
    };
    auto a = (*service)->acceptArtifact(Context(), "s1", "r1", source);
    EXPECT_TRUE(a) << a.error().message();
    return *a;
  }

  // PlanDelivery stores nothing, so a test has to call this before ReconcileDue can find any
  // operation.
  void Store(const DeliveryPlan& plan) {
    quarn::Status made = dao::WriteRootDatabase(Context(), env.session_dir, [&](db::Tx& tx) {
      return quarn::session::createDeliveryPlanTx(Context(), tx, plan);
    });
    ASSERT_TRUE(made) << made.error().message();
  }

  // Joins status and failure code with a slash, so "delivered/" also asserts that the code is
  // empty. If the operation cannot be read, the error message is returned and shows up in the
  // failed comparison.
  std::string OpStatus(const std::string& id) {
    auto op = quarn::session::GetDeliveryOperation(Context(), env.session_dir, id);
    return op ? op->Status + "/" + op->FailureCode : op.error().message();
  }
};

TEST_F(DeliveryCoordinatorTest, RetryWindowEndsInExhaustion) {
  const Time now = Time::Now().UTC();
  auto request = Request({}, "hello");
  // Eleven minutes is past the ten-minute window, so the very first failure is final: age decides
  // here, since MaxRetries is 0.
  request.CreatedAt = now - std::chrono::minutes(11);
  auto planned = PlanDelivery(request);
  ASSERT_TRUE(planned);
  Store(planned->Plan);
  int calls = 0;
  // Fails with a plain error that carries no partial result, which ReconcileDue first turns into a
  // retry and then, the window being over, into a failure.
  auto done = coordinator.ReconcileDue(Context(), now,
                                       [&](const Context&, const DeliveryOperation& op)
                                           -> Result<DurableDeliveryResult> {
                                         ++calls;
                                         EXPECT_EQ(op.LeaseOwner, "worker-1");
                                         return Fail("connection reset by peer");
                                       });
  ASSERT_TRUE(done) << done.error().message();
  // An operation that ends as failed still counts, because its outcome was stored.
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(OpStatus(planned->Plan.Operations[0].ID), "failed/delivery_retries_exhausted");
}

TEST_F(DeliveryCoordinatorTest, TransportErrorWaitsAndOneFailedArtifactHoldsBackNoOther) {
  // Without the rounding, the stored next attempt time could differ from now by a fraction of a
  // millisecond more or less than the exact second checked below.
  const Time now = Time::FromUnixMilli(Time::Now().UnixMilli());  // stored in milliseconds
  const auto first = Stored("image", "\x89PNG\r\n\x1a\n0000");
  const auto second = Stored("file", "report");
  auto request = Request({first, second}, "here you go");
  request.SessionID = "s1";
  request.CreatedAt = now;
  auto planned = PlanDelivery(request);
  ASSERT_TRUE(planned) << planned.error().message();
  Store(planned->Plan);
  const auto& ops = planned->Plan.Operations;
  // Caption, then upload and send for each artifact: indexes 1 and 2 belong to the image, 3 and 4
  // to the file. Both kinds can be delivered, so there is no fallback.
  ASSERT_EQ(ops.size(), 5u);

  // The first pass: the caption and both uploads are due in turn; the first upload fails for
  // good, the caption's transport fails once.
  int caption_calls = 0;
  auto executor = [&](const Context&, const DeliveryOperation& op) -> Result<DurableDeliveryResult> {
    DurableDeliveryResult result;
    // The counter advances for the caption alone, as the kind is tested first; its first call
    // fails and later ones go on to "delivered".
    if (op.OperationKind == "send_text" && caption_calls++ == 0) return Fail("timeout");
    result.Status = op.ArtifactID == first.ID && op.OperationKind == "upload_artifact" ? "failed"
                    : op.OperationKind == "upload_artifact"                           ? "uploaded"
                                                                                      : "delivered";
    return result;
  };
  ASSERT_TRUE(coordinator.ReconcileDue(Context(), now, executor));
  EXPECT_EQ(OpStatus(ops[0].ID), "retry_wait/transport_error");
  auto waiting = quarn::session::GetDeliveryOperation(Context(), env.session_dir, ops[0].ID);
  ASSERT_TRUE(waiting && waiting->NextAttemptAt);
  // The first attempt backs off 1 << 0 = 1 second, counted from the time given to ReconcileDue and
  // not from the clock.
  EXPECT_EQ(*waiting->NextAttemptAt - now, std::chrono::seconds(1));

  // The passes run at 2, 3, 4 and 5 seconds, all beyond the caption's one-second wait. Repeating
  // them lets operations that depend on one another follow in later passes.
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_TRUE(coordinator.ReconcileDue(Context(), now + std::chrono::seconds(2 + pass), executor));
  }
  EXPECT_EQ(OpStatus(ops[0].ID), "delivered/");
  // Compares just the seven characters of "failed/", leaving the failure code open.
  EXPECT_EQ(OpStatus(ops[1].ID).substr(0, 7), "failed/");
  EXPECT_EQ(OpStatus(ops[3].ID), "uploaded/");
  EXPECT_EQ(OpStatus(ops[4].ID), "delivered/") << "the second artifact went despite the first";
}

// Two runs are marked pending, but "r2" names no assistant entry and is therefore left out of the
// replay.
TEST(DeliveryEvents, PendingEventsReplay) {
  auto pending = NewDeliveryPendingEvent("s1", "r1", "feishu", "completed", "m", "yolo",
                                         {{"channelDeliveryPending", true}, {"assistantEntryId", "e1"}});
  EXPECT_EQ(pending.EventType, "finished");
  EXPECT_TRUE(pending.ID.empty());
  auto no_entry = NewDeliveryPendingEvent("s1", "r2", "feishu", "completed", "m", "yolo",
                                          {{"channelDeliveryPending", true}});
  auto replayed = ReplayDeliveries({pending, no_entry});
  // The size is checked before the lookups below, since operator[] on a map would add a missing
  // run.
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed["r1"].AssistantEntry, "e1");
  EXPECT_EQ(replayed["r1"].Source, "feishu");
  // A reconciliation needs no more than the run id and event type; placed after the pending event,
  // it clears that run.
  quarn::session::SessionRunEvent reconciled;
  reconciled.RunID = "r1";
  reconciled.EventType = "channel_delivery_reconciled";
  EXPECT_TRUE(ReplayDeliveries({pending, reconciled}).empty());
}

}  // namespace
}  // namespace quarn::agentruntime::session
