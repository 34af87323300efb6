/*
 * Stores delivery plans in a real session database, lets a runtime's recovery passes work through
 * them, and checks both what reached the platforms and the status each operation ended with. The
 * fixture's helpers store an attachment, plan a reply and read a status back. The platforms belong
 * to the fixture and not to a runtime, so their recorded calls add up when a test builds a second
 * runtime. Most passes are called directly; one test uses the background loop.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/agentruntime/session/delivery_planning.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::runtime {
namespace {

using namespace std::chrono_literals;
namespace rt = agentruntime::session;

// A connected IM platform that cannot run here: it records every stored delivery it is given
// and answers with `result` (delivered by default).
class recordingPlatform : public messaging::Platform, public messaging::DurableDeliveryExecutor {
 public:
  // A flat copy of the request, with the artifact already read into `content`, so a test can check
  // it after the request and its reader are gone.
  struct seen {
    std::string platform, kind, caption, artifactKind, filename, mediaType, content;
  };
  explicit recordingPlatform(std::string name) : name_(std::move(name)) {}
  std::string Name() override { return name_; }
  bool IsConnected() override { return connected.load(); }
  Status Start(const Context&, messaging::MessageHandler) override { return Ok(); }
  Status Stop() override { return Ok(); }
  Status SendMessage(const Context&, const std::string&, const std::string&) override {
    return Ok();
  }
  // Reads the artifact to its end before recording the call; if it cannot be opened, the error is
  // returned and no call is recorded. An upload is answered with "uploaded" whatever `result`
  // says, so answer() steers only the other kinds of operation.
  Result<messaging::DurableDeliveryResult> ExecuteDurableDelivery(
      const Context& ctx, const messaging::DurableDeliveryRequest& req) override {
    seen s{req.Intent.Platform,  req.Operation.OperationKind, req.Caption, req.ArtifactKind,
           req.ArtifactFilename, req.ArtifactMediaType,       ""};
    if (req.OpenArtifact) {
      auto reader = req.OpenArtifact(ctx);
      if (!reader) return Fail(reader.error());
      char buf[256];
      while (true) {
        auto n = (*reader)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        s.content.append(buf, *n);
      }
    }
    // The recovery thread adds calls while the test thread may be taking a snapshot. The lock is
    // taken only once the reading is done.
    std::lock_guard lock(mu);
    calls.push_back(s);
    messaging::DurableDeliveryResult out;
    out.Status = req.Operation.OperationKind == "upload_artifact" ? "uploaded" : result.Status;
    out.FailureCode = result.FailureCode;
    return out;
  }
  std::vector<seen> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }

  // `result` is not covered by the mutex, so this is for use between passes, not while the
  // recovery loop runs.
  void answer(std::string status, std::string code = "") {
    result.Status = std::move(status);
    result.FailureCode = std::move(code);
  }

  // Atomic because the recovery thread reads it while the test owns and changes it.
  std::atomic<bool> connected{true};
  // The lambda is called on the spot, so a platform that was never told otherwise reports success.
  messaging::DurableDeliveryResult result = [] {
    messaging::DurableDeliveryResult r;
    r.Status = "delivered";
    return r;
  }();

 private:
  std::string name_;
  std::mutex mu;
  std::vector<seen> calls;
};

class DeliveryRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = session::Manager::New("/w", dir);
    ASSERT_TRUE(log->InitWithID("s1"));
    ASSERT_TRUE(log->AppendMessage(provider::NewUserMessage("draw me a cat")));
    // The two runs that the tests' plans and attachments name. Having two lets one test hold
    // separate replies within the same session.
    Exec(
        "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES "
        "('r1', 's1', 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'), "
        "('r2', 's1', 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
    wechat = std::make_shared<recordingPlatform>("wechat");
    feishu = std::make_shared<recordingPlatform>("feishu");
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return. For the same reason
  // the helpers below that return a value use EXPECT_TRUE.
  void Exec(const std::string& sql) {
    Status st = dao::WriteRootDatabase(Context(), dir, [&](db::Tx& tx) -> Status {
      QUARN_TRY(tx.Exec(sql));
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }

  // Stores `body` as an image of session s1 the way a published artifact would be, and returns its
  // record. The opener has its own copy of the body and makes a fresh reader each time it is
  // called.
  rt::SessionAttachment Stored(std::string body, std::string run = "r1") {
    auto service = rt::NewAttachmentService(dir, rt::kMaxImageBytes, rt::kMaxFileBytes,
                                            rt::kAttachmentRetention);
    rt::artifactSource source;
    source.Origin = "tool:publish_artifact";
    source.Kind = "image";
    source.Filename = "cat.png";
    source.MediaType = "image/png";
    source.Opener = [body](const Context&) -> Result<rt::OpenedSource> {
      return rt::OpenedSource{rt::NewStringReader(body), "", "", 0};
    };
    auto a = (*service)->acceptArtifact(Context(), "s1", run, source);
    EXPECT_TRUE(a) << a.error().message();
    return *a;
  }

  // Plans and stores a reply of run `run` to `platform`; its operations.
  std::vector<session::DeliveryOperation> Plan(const std::string& run, const std::string& platform,
                                               std::vector<rt::SessionAttachment> artifacts,
                                               std::string transport = R"({"caption":"done"})") {
    rt::DeliveryPlanRequest r;
    r.SessionID = "s1";
    r.RunID = run;
    r.Platform = platform;
    r.TargetID = "chat-1";
    r.TransportContext = std::move(transport);
    r.Text = "done";
    r.Artifacts = std::move(artifacts);
    r.Capability = {true, true, true, true};
    auto planned = rt::PlanDelivery(r);
    EXPECT_TRUE(planned) << planned.error().message();
    // Nothing is written when planning fails, and the caller gets an empty list.
    if (!planned) return {};
    Status made = dao::WriteRootDatabase(Context(), dir, [&](db::Tx& tx) {
      return session::createDeliveryPlanTx(Context(), tx, planned->Plan);
    });
    EXPECT_TRUE(made) << made.error().message();
    return planned->Plan.Operations;
  }

  // Status and failure code in one string: "delivered/" has no code, "failed/transport_error" has
  // one. If the lookup fails, its error text is returned instead, so the failed comparison shows
  // the cause.
  std::string OpStatus(const std::string& id) {
    auto op = session::GetDeliveryOperation(Context(), dir, id);
    return op ? op->Status + "/" + op->FailureCode : op.error().message();
  }

  // Starts nothing by itself, so each test decides when a pass runs. Runtimes built this way share
  // the folder and the platforms, as a restarted process would find the same database.
  std::unique_ptr<channelRuntime> Runtime() {
    auto r = std::make_unique<channelRuntime>();
    r->sessionDir = dir;
    r->platforms->Replace("wechat", wechat);
    r->platforms->Replace("feishu", feishu);
    return r;
  }

  // Members are initialised in the order they are declared, so `tmp` has to stay above `dir`. They
  // are destroyed in reverse, so the session manager goes before its folder is removed.
  testsupport::TempDir tmp;
  std::string dir = (tmp / "sessions").string();
  std::shared_ptr<recordingPlatform> wechat, feishu;
  std::unique_ptr<session::Manager> log;
};

// WeChat starts out disconnected with a picture reply waiting, while Feishu has a plain text one.
// The direct pass must finish Feishu's and leave all of WeChat's pending, neither failed nor sent
// to the other platform.
TEST_F(DeliveryRecoveryTest, EachPlatformRunsOnlyItsOwnOperationsOnceConnected) {
  auto image = Stored("\x89PNG\r\n\x1a\n-cat-");
  auto to_wechat = Plan("r1", "wechat", {image});
  auto to_feishu = Plan("r2", "feishu", {});
  wechat->connected = false;
  auto r = Runtime();
  r->reconcileDurableDeliveries(Context());
  EXPECT_TRUE(wechat->snapshot().empty()) << "a platform that is not connected waits";
  ASSERT_EQ(feishu->snapshot().size(), 1U);
  EXPECT_EQ(feishu->snapshot()[0].platform, "feishu");
  EXPECT_EQ(OpStatus(to_feishu[0].ID), "delivered/");
  for (const auto& op : to_wechat) EXPECT_EQ(OpStatus(op.ID), "pending/") << op.OperationKind;

  // The loop's first pass, once WeChat is connected, finishes the rest.
  wechat->connected = true;
  // A short interval, so that work the first pass might leave is picked up soon.
  r->deliveryInterval = 20ms;
  r->startDeliveryRecovery();
  // Polls every 10 ms for the last operation of the plan and gives up after 30 s, so a slow
  // machine passes and a real failure still ends. If time runs out, the checks below report it.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       OpStatus(to_wechat.back().ID) != "delivered/" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  r->stop();
  auto calls = wechat->snapshot();
  ASSERT_EQ(calls.size(), 3U);  // caption, upload, send
  for (const auto& c : calls) EXPECT_EQ(c.platform, "wechat");
  EXPECT_EQ(calls[0].caption, "done");
  EXPECT_EQ(calls[1].kind, "upload_artifact");
  EXPECT_EQ(calls[1].artifactKind, "image");
  EXPECT_EQ(calls[1].filename, "cat.png");
  EXPECT_EQ(calls[1].mediaType, "image/png");
  // The bytes match what was stored, so the reader opened by the recovery request led to the right
  // attachment and was read to its end.
  EXPECT_EQ(calls[1].content, "\x89PNG\r\n\x1a\n-cat-");
  // Still the one call from the first pass: a delivered operation is not executed again by the
  // loop.
  EXPECT_EQ(feishu->snapshot().size(), 1U) << "nothing of WeChat went to Feishu";
}

// The calls add up as follows. Pass one fails (1), pass two reopens the operation and fails again
// (2), and pass three finds it already marked and calls nobody. A second runtime has an empty set
// of marks, reopens it and delivers (3).
TEST_F(DeliveryRecoveryTest, TransportFailureIsReopenedOncePerRuntime) {
  auto ops = Plan("r1", "wechat", {});
  wechat->answer("failed", "transport_error");
  auto first = Runtime();
  first->reconcileDurableDeliveries(Context());
  EXPECT_EQ(OpStatus(ops[0].ID), "failed/transport_error");
  first->reconcileDurableDeliveries(Context());  // reopened, fails again
  first->reconcileDurableDeliveries(Context());  // not reopened a second time
  EXPECT_EQ(wechat->snapshot().size(), 2U);
  EXPECT_EQ(OpStatus(ops[0].ID), "failed/transport_error");
  // The record of reopened operations goes away with the runtime; the failed operation itself
  // stays in the database.
  first.reset();

  wechat->answer("delivered");
  auto second = Runtime();
  second->reconcileDurableDeliveries(Context());
  EXPECT_EQ(wechat->snapshot().size(), 3U) << "a new runtime reopens it again";
  EXPECT_EQ(OpStatus(ops[0].ID), "delivered/");
}

// Covers both ends of deliveryRecoveryRequest: a caption filled in from the transcript when the
// plan carries none, and an attachment that can no longer be found.
TEST_F(DeliveryRecoveryTest, CaptionComesFromTheTranscriptAndMissingRecordsEndTheOperation) {
  // The run's answer, stored under the entry id the run gives it, as text blocks only.
  auto answer = log->AppendMessage(provider::NewAssistantMessage(
      {provider::ContentBlock{.Type = "text", .Text = "  first line "},
       provider::ContentBlock{.Type = "thinking", .Thinking = "hidden"},
       provider::ContentBlock{.Type = "text", .Text = " "},
       provider::ContentBlock{.Type = "text", .Text = "second line\n"}}));
  ASSERT_TRUE(answer);
  // The caption lookup goes by "run-assistant-" and the run id, so the stored answer is renamed to
  // that. The id is replaced inside the entry's data as well as in its column, which keeps the two
  // in agreement.
  Exec("UPDATE entries SET id = 'run-assistant-r1', data = replace(data, '" + *answer +
       "', 'run-assistant-r1') WHERE id = '" + *answer + "'");
  // Creates session s2, so that the attachment moved below belongs to a session that exists.
  auto other = session::Manager::New("/w", dir);
  ASSERT_TRUE(other->InitWithID("s2"));
  // The empty context holds no caption, which forces the fallback to the transcript.
  auto captionless = Plan("r1", "feishu", {}, "{}");
  auto image = Stored("\x89PNG\r\n\x1a\n-dog-", "r2");
  auto orphaned = Plan("r2", "feishu", {image});
  // The session's attachment record is gone: the row now belongs to another session.
  Exec("UPDATE session_attachments SET session_id = 's2' WHERE id = '" + image.ID + "'");

  auto r = Runtime();
  r->reconcileDurableDeliveries(Context());
  auto calls = feishu->snapshot();
  ASSERT_FALSE(calls.empty());
  // The thinking block and the blank one are gone, and the remaining two are trimmed and joined by
  // a newline.
  EXPECT_EQ(calls[0].caption, "first line\nsecond line");
  EXPECT_EQ(OpStatus(captionless[0].ID), "delivered/");
  // Index 1 is the upload, which follows the caption. It fails while its request is being built,
  // so the platform never sees it.
  EXPECT_EQ(OpStatus(orphaned[1].ID), "failed/delivery_projection_missing");
  for (const auto& c : calls) EXPECT_NE(c.kind, "upload_artifact") << "no executor was called";

  session::DeliveryOperation lost;
  lost.ID = "op-x";
  lost.IntentID = "no-such-intent";
  // Called directly, the missing plan shows as an error; within a pass the same error would become
  // a failed result.
  auto req = r->deliveryRecoveryRequest(Context(), lost);
  ASSERT_FALSE(req);
  EXPECT_TRUE(IsError(req.error(), session::ErrDeliveryOperationNotFound));
}

// The cases in turn: content hides the blocks, blank content lets them through, and blocks that
// are blank or not of type "text" leave nothing, even when a thinking block has its Text filled.
TEST(DeliveryMessageText, ContentFirstThenTextBlocks) {
  using provider::ContentBlock;
  struct {
    std::string content;
    std::vector<ContentBlock> blocks;
    std::string want;
  } cases[] = {
      {"  the answer \n", {ContentBlock{.Type = "text", .Text = "ignored"}}, "the answer"},
      {" ",
       {ContentBlock{.Type = "text", .Text = " a "}, ContentBlock{.Type = "text", .Text = "b"}},
       "a\nb"},
      {"",
       {ContentBlock{.Type = "thinking", .Text = "x"}, ContentBlock{.Type = "text", .Text = "\t"}},
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deliveryMessageText(c.content, c.blocks), c.want) << c.want;
  testsupport::TempDir tmp;
  // A folder without any session gives an empty caption and no error.
  auto none = loadAssistantDeliveryCaption((tmp / "s").string(), "s1", "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace quarn::serve::runtime
