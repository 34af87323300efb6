/*
 * Checks the Feishu bot end to end against an in-process fake of the platform, and its small pure
 * rules directly. BotHarness runs Start on a thread of its own: events pushed into the fake reach
 * the harness's handler, whose response comes back as HTTP calls the fake records and the tests
 * read. Handler, status callback and runner thread share the harness state with the test thread
 * under one mutex. Attachment callbacks are logged as lines, so that their order can be compared
 * exactly. The durable-delivery test needs no connection and calls the executor directly from a
 * table of cases.
 */
#include "internal/messaging/feishu/bot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/util/log.hpp"
#include "testsupport/feishu/fake_platform.hpp"

namespace quarn::feishu {
namespace {

using messaging::DurableDeliveryRequest;
using messaging::InboundMessage;
using messaging::MessageResponse;
using messaging::OutboundAttachment;
using messaging::OutboundText;
using nlohmann::json;
using testsupport::FakeFeishu;

// An in-memory stream for uploads. The optional flag lets a test see that the consumer closed the
// stream; it is held by pointer and must outlive the reader.
class StringReader : public messaging::ReadCloser {
 public:
  StringReader(std::string data, bool* closed = nullptr)
      : data_(std::move(data)), closed_(closed) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Clamping to what is left makes a Read at the end return 0, which is how the stream signals
    // its end. With 7 bytes and n = 4 the calls give 4, 3, then 0.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {
    if (closed_) *closed_ = true;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool* closed_;
};

TEST(FeishuBotRules, ReceiveIDTypesFileTypesUUIDsAndTimestamps) {
  // The underscore belongs to the prefix: "ou" without it is taken as a chat ID.
  for (auto [target, want] : std::vector<std::pair<std::string, std::string>>{
           {"ou_x", "open_id"}, {"ou_", "open_id"}, {"ou", "chat_id"}, {"oc_x", "chat_id"}}) {
    EXPECT_EQ(receiveIDType(target), want) << target;
  }
  // The extension is compared without regard to case. In "dir.d/name" the only dot belongs to the
  // directory, so the name has no known extension and falls back to "stream", as an empty name
  // does.
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"report.PDF", "pdf"},
           {"a.tar.gz", "stream"},  // "gz" is none of the platform's types
           {"dir.d/name", "stream"},
           {"attachment", "stream"},
           {"", "stream"},
           {"song.opus", "opus"},
           {"clip.MP4", "mp4"}}) {
    EXPECT_EQ(uploadFileType(name), want) << name;
  }
  // The value is pinned as a literal so that a changed derivation fails even if it is still
  // deterministic. A UUID that changed between two runs would no longer match a retry to its first
  // attempt. The 4 opening the third group and the 8 opening the fourth are the version and
  // variant digits of a version 4 UUID.
  EXPECT_EQ(stableFeishuMessageUUID("abc"), "ba7816bf-8f01-4fea-8141-40de5dae2223");
  EXPECT_EQ(stableFeishuMessageUUID("  abc\t"), "ba7816bf-8f01-4fea-8141-40de5dae2223");
  EXPECT_NE(stableFeishuMessageUUID("abd"), stableFeishuMessageUUID("abc"));

  // Taken before the calls, so a result that fell back to the current time cannot be earlier.
  // "12x" shows that trailing text spoils the whole number: read as 12 ms it would give a time in
  // 1970 and fail the comparison.
  Time before = Time::Now();
  for (const char* text : {"0", "-5", "x", "", "12x"}) {
    Time t = eventTimestamp(text);
    EXPECT_GE(t, before) << text;
  }
  Time t = eventTimestamp("1700000000123");
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
}

// A started bot against the fake, with a handler the test sets.
struct BotHarness {
  // Declared before the bot, so it is destroyed after it and the bot's server outlives the bot.
  FakeFeishu fake;
  std::unique_ptr<Bot> bot;
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  // Start's return value, empty while Start still runs. Guarded by mu; after joining the runner it
  // can be read without the lock.
  std::optional<Status> result;
  // Each status callback in order, guarded by mu, so a repeated value would show up as an extra
  // entry.
  std::vector<bool> statuses;
  // The reply of the next messages; when it is empty the handler returns an empty response.
  std::function<Result<MessageResponse>(const InboundMessage&)> respond;
  std::vector<InboundMessage> received;

  // Pass false to look at the bot before it connects, or to set the fake up before the first
  // connection attempt.
  explicit BotHarness(bool start = true) {
    bot = std::make_unique<Bot>("cli_test", "app-secret-value", fake.domain());
    bot->SetStatusCallback([this](bool up) {
      std::lock_guard lock(mu);
      statuses.push_back(up);
    });
    if (start) Start();
  }
  void Start() {
    runner = std::thread([this] {
      // The background context never ends, which leaves Stop or a permanent failure as the ways
      // out of Start.
      Status s = bot->Start(Context::Background(),
                            [this](const Context&, InboundMessage msg) -> Result<MessageResponse> {
                              std::function<Result<MessageResponse>(const InboundMessage&)> fn;
                              {
                                std::lock_guard lock(mu);
                                received.push_back(msg);
                                // Copied under the lock but called after it is released. A
                                // responder may block for seconds, and holding mu that long would
                                // stall the status callback and the waiting test.
                                fn = respond;
                                cv.notify_all();
                              }
                              if (fn) return fn(msg);
                              return MessageResponse{};
                            });
      std::lock_guard lock(mu);
      result = s;
      cv.notify_all();
    });
  }
  // Waits until n messages in total have arrived, counting those that came before the call. False
  // means that 10 seconds passed first.
  bool WaitReceived(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= n; });
  }
  // Takes the single value from the ready channel, so it works once per bot. The outer optional
  // tells whether a value came in time, the inner one holds the error of a failed start. A failing
  // ASSERT leaves this method only; the calling test goes on.
  void Ready() {
    auto value = bot->Ready()->RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(value.has_value());
    ASSERT_FALSE(value->has_value()) << (*value)->message();
    ASSERT_TRUE(fake.WaitConnected());
  }
  // Chat and sender are fixed here, and the assertions on "oc_chat" and "ou_user" depend on them.
  void Send(const std::string& id, const std::string& type, const json& content) {
    fake.SendEvent(FakeFeishu::ReceiveEvent(id, "oc_chat", "ou_user", type, content));
  }
  // Stop has to come before the join, because Start otherwise keeps serving and the join would not
  // return. Some tests have stopped the bot or joined the runner themselves, so Stop can run a
  // second time and the join is conditional.
  ~BotHarness() {
    (void)bot->Stop();
    if (runner.joinable()) runner.join();
  }
};

TEST(FeishuBot, ReadyAfterTheHandshakeAndConnectedFollowsTheSocket) {
  BotHarness h(false);
  EXPECT_FALSE(h.bot->IsConnected());
  // Nothing may be in the channel before the first handshake.
  EXPECT_FALSE(h.bot->Ready()->TryRecv().has_value());
  h.Start();
  h.Ready();
  EXPECT_TRUE(h.bot->IsConnected());
  // The bot is expected to reconnect by itself; the test does not call Start again.
  h.fake.DropConnection();
  ASSERT_TRUE(h.fake.WaitConnected());
  // The fake seeing a connection does not mean the bot has already reported it, so the third
  // status is polled for, up to 200 times 50 ms, or 10 seconds.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(h.mu);
      if (h.statuses.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard lock(h.mu);
    // Exactly three entries: up, down by the dropped connection, up again. A callback repeated
    // without a change would break the equality.
    EXPECT_EQ(h.statuses, (std::vector<bool>{true, false, true}));
  }
  EXPECT_TRUE(h.bot->IsConnected());
  ASSERT_TRUE(h.bot->Stop());
  // The join guarantees that the runner has stored the result before it is read below without the
  // lock.
  h.runner.join();
  EXPECT_FALSE(h.bot->IsConnected());
  ASSERT_TRUE(h.result.has_value());
  EXPECT_TRUE(*h.result) << "Stop is an ordinary end";
}

TEST(FeishuBot, RefusedCredentialsReachReadyAndStart) {
  log::CaptureForTest logs;
  BotHarness h(false);
  // Must precede Start, since the first request for the endpoint is the one to be refused.
  h.fake.SetEndpointCode(10003, "invalid app_secret");
  h.Start();
  auto value = h.bot->Ready()->RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->has_value()) << "a refused bot is not ready";
  EXPECT_NE((*value)->message().find("code=10003"), std::string::npos);
  // Returns without a Stop: refused credentials are a permanent failure, so Start ends by itself
  // instead of retrying.
  h.runner.join();
  ASSERT_FALSE(*h.result);
  EXPECT_EQ(h.result->error().message(), (*value)->message());
  EXPECT_FALSE(h.bot->IsConnected());
  EXPECT_TRUE(h.statuses.empty()) << "never up, so never told";
  // The secret given to the constructor must not leak into the log along with the refusal.
  EXPECT_EQ(logs.Text().find("app-secret-value"), std::string::npos);
}

TEST(FeishuBot, TextIsAnsweredAsRepliesAfterTheAcknowledgement) {
  BotHarness h;
  h.Ready();
  std::vector<std::string> completions;
  std::atomic<bool> acked_first{false};
  // The responder holds the handler until the fake has seen the acknowledgement. If the bot
  // acknowledged only after the handler returned, the wait would run out after 5 seconds and
  // acked_first would stay false.
  h.respond = [&](const InboundMessage& msg) -> Result<MessageResponse> {
    // The acknowledgement reaches the platform while the handler still runs.
    acked_first =
        h.fake.WaitFrame([](const openapi::Frame& f) { return f.payload == R"({"code":200})"; },
                         std::chrono::seconds(5));
    msg.ProgressFunc("working");
    MessageResponse r;
    r.Text = "final answer";
    for (std::string id : {"op-1", "op-2"}) {
      OutboundText t;
      t.ID = id;
      // op-1 has no text of its own and goes out with the response's Text, so the replies read
      // "final answer" and "second", each under the UUID of its own operation.
      t.Text = id == "op-1" ? "" : "second";
      // The ID is captured by value because the loop variable is gone by the time the bot calls
      // this.
      t.Complete = [&completions, id](const Context&, const std::string& status, const std::string&,
                                      const std::string& code) -> Status {
        completions.push_back(id + ":" + status + ":" + code);
        return Ok();
      };
      r.TextDeliveries.push_back(t);
    }
    return r;
  };
  h.Send("om_1", "text", {{"text", "  hi  "}});
  ASSERT_TRUE(h.WaitReceived(1));
  // The text reaches the handler untrimmed.
  EXPECT_EQ(h.received[0].Text, "  hi  ");
  EXPECT_EQ(h.received[0].ChatID, "oc_chat");
  EXPECT_EQ(h.received[0].UserID, "ou_user");
  EXPECT_EQ(h.received[0].Platform, "feishu");
  EXPECT_FALSE(h.received[0].FromOwner);
  EXPECT_EQ(h.received[0].Timestamp.UnixMilli(), 1700000000123);
  ASSERT_TRUE(h.fake.WaitCalls("/om_1/reply", 2));
  EXPECT_TRUE(acked_first);
  auto replies = h.fake.CallsEndingWith("/om_1/reply");
  EXPECT_EQ(replies[0].body["content"], R"({"text":"final answer"})");
  EXPECT_EQ(replies[0].body["uuid"], stableFeishuMessageUUID("op-1"));
  EXPECT_EQ(replies[1].body["content"], R"({"text":"second"})");
  EXPECT_FALSE(replies[0].body.contains("reply_in_thread"));
  // The progress line went to the chat as a new message.
  auto creates = h.fake.CallsEndingWith("/im/v1/messages");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].body["content"], R"({"text":"working"})");
  EXPECT_EQ(creates[0].query, "receive_id_type=chat_id");
  // Completion is reported after the platform has taken the reply, so it can lag behind the
  // recorded call; allow 100 times 20 ms, or 2 seconds.
  for (int i = 0; i < 100 && completions.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(completions, (std::vector<std::string>{"op-1:delivered:", "op-2:delivered:"}));
}

TEST(FeishuBot, UnsupportedAndIncompleteMessagesAreIgnoredAndErrorsAreReplied) {
  log::CaptureForTest logs;
  BotHarness h;
  h.Ready();
  h.Send("om_a", "sticker", {{"file_key", "x"}});
  // Empty text, and an image without its key, are dropped in the same way as an unknown type, and
  // the log names them by their type.
  h.Send("om_b", "text", {{"text", ""}});
  h.Send("om_c", "image", json::object());
  h.respond = [](const InboundMessage&) -> Result<MessageResponse> { return Fail("agent broke"); };
  h.Send("om_d", "text", {{"text", "go"}});
  ASSERT_TRUE(h.fake.WaitCalls("/om_d/reply", 1));
  // Only om_d got as far as the handler.
  EXPECT_EQ(h.received.size(), 1u);
  auto reply = h.fake.CallsEndingWith("/om_d/reply")[0];
  EXPECT_EQ(reply.body["content"], json({{"text", "⚠️ Error: agent broke"}}).dump());
  std::string text = logs.Text();
  EXPECT_NE(text.find("[feishu] Ignoring unsupported message type: sticker"), std::string::npos);
  EXPECT_NE(text.find("[feishu] Ignoring unsupported message type: text"), std::string::npos);
  EXPECT_NE(text.find("[feishu] Ignoring unsupported message type: image"), std::string::npos);
  EXPECT_NE(text.find("[feishu] Handler error for ou_user: agent broke"), std::string::npos);
  // Every one of them was acknowledged; the last acknowledgement may come after the reply.
  auto acks = [&] {
    size_t n = 0;
    for (const auto& f : h.fake.frames()) n += f.frame.payload == R"({"code":200})";
    return n;
  };
  for (int i = 0; i < 100 && acks() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Four events: the sticker, the empty text, the image without a key and om_d. Being ignored does
  // not excuse a message from acknowledgement.
  EXPECT_EQ(acks(), 4u);
}

TEST(FeishuBot, InboundFilesDownloadWithTheResponsesFileName) {
  BotHarness h;
  h.Ready();
  // The name served with the download differs from the one in the event on purpose, to show which
  // of them ends up where.
  h.fake.SetResource("%PDF-1.4 body", "quarterly.pdf");
  h.Send("om_f", "file", {{"file_key", "fk_1"}, {"file_name", "told.pdf"}});
  ASSERT_TRUE(h.WaitReceived(1));
  // A reference into the vector, valid because no further message arrives to make it grow.
  const auto& attachment = h.received[0].Attachments.at(0);
  EXPECT_EQ(attachment.Kind, "file");
  EXPECT_EQ(attachment.Filename, "told.pdf");
  EXPECT_EQ(attachment.Reference, "fk_1");
  auto stream = attachment.Open(Context());
  ASSERT_TRUE(stream) << stream.error().message();
  // The attachment keeps the name told in the event, while the opened stream carries the one from
  // the download.
  EXPECT_EQ(stream->Filename, "quarterly.pdf");
  char buf[64];
  auto n = stream->Reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "%PDF-1.4 body");
  EXPECT_EQ(h.fake.CallsEndingWith("/resources/fk_1")[0].query, "type=file");
}

// Records every callback of an attachment as "callback:status:id:code".
struct AttachmentLog {
  std::mutex mu;
  std::vector<std::string> lines;
  // Returns a callback that logs under the given name. It keeps a pointer to this log, and takes
  // the lock because the bot calls it on another thread than the one taking snapshots.
  messaging::DeliveryProgressFunc Recorder(std::string name) {
    return [this, name](const Context&, const std::string& status, const std::string& id,
                        const std::string&, const std::string& code) -> Status {
      std::lock_guard lock(mu);
      lines.push_back(name + ":" + status + ":" + id + ":" + code);
      return Ok();
    };
  }
  OutboundAttachment Make(std::string kind, std::string name, std::string bytes) {
    OutboundAttachment a;
    a.ID = "art-" + name;
    a.Kind = std::move(kind);
    a.Filename = name;
    // Derived from the file name, so each attachment replies under a UUID of its own.
    a.SendOperationID = "send-" + name;
    a.ProgressUpload = Recorder("progress");
    a.CompleteUpload = Recorder("upload");
    a.CompleteSend = Recorder("send");
    // Holds its own copy of the bytes and makes a new reader per call, so opening again starts at
    // the beginning.
    a.Open = [bytes](const Context&) -> Result<std::unique_ptr<messaging::ReadCloser>> {
      return std::make_unique<StringReader>(bytes);
    };
    return a;
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(FeishuBot, GeneratedAttachmentsAreUploadedAndRepliedOrLeftToRecovery) {
  log::CaptureForTest logs;
  BotHarness h;
  h.Ready();
  AttachmentLog log_;
  h.respond = [&](const InboundMessage&) -> Result<MessageResponse> {
    MessageResponse r;
    r.Attachments.push_back(log_.Make("image", "chart.png", "PNGDATA"));
    r.Attachments.push_back(log_.Make("video", "clip.mp4", "V"));
    r.Attachments.push_back(log_.Make("file", "empty.txt", ""));
    return r;
  };
  h.Send("om_m", "text", {{"text", "draw"}});
  // The third reply is the last notice. The log is compared right after it without polling, so the
  // test relies on the callbacks having run before that notice is sent.
  ASSERT_TRUE(h.fake.WaitCalls("/om_m/reply", 3));  // the image, then two notices
  auto uploads = h.fake.CallsEndingWith("/im/v1/images");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].parts["image_type"], "message");
  EXPECT_EQ(uploads[0].parts["image"], "PNGDATA");
  EXPECT_TRUE(h.fake.CallsEndingWith("/im/v1/files").empty()) << "an empty file is never sent";
  auto replies = h.fake.CallsEndingWith("/om_m/reply");
  EXPECT_EQ(replies[0].body["msg_type"], "image");
  EXPECT_EQ(replies[0].body["content"], R"({"image_key":"image_key_1"})");
  EXPECT_EQ(replies[0].body["uuid"], stableFeishuMessageUUID("send-chart.png"));
  EXPECT_EQ(replies[1].body["content"],
            json({{"text", "⚠️ Unable to send generated attachment: clip.mp4"}}).dump());
  EXPECT_EQ(replies[2].body["content"],
            json({{"text", "⚠️ Unable to send generated attachment: empty.txt"}}).dump());
  // CompleteSend is called twice per attachment here: for a failure first with the specific code,
  // then with the general send_media_failed. Whoever implements it must accept the second call.
  // The video is turned down by kind before any upload step, whereas the empty file is found out
  // only after uploading was reported, so it has progress and upload lines too.
  EXPECT_EQ(log_.Snapshot(), (std::vector<std::string>{
                                 "progress:uploading::",
                                 "upload:uploaded:image_key_1:",
                                 "send:delivered::",
                                 "send:delivered::",
                                 "send:failed::unsupported_media_kind",
                                 "send:failed::send_media_failed",
                                 "progress:uploading::",
                                 "upload:failed::feishu_media_empty",
                                 "send:failed::feishu_media_empty",
                                 "send:failed::send_media_failed",
                             }));

  // An upload the platform refuses is left waiting for the recovery: no final failure, no
  // notice.
  AttachmentLog retry;
  // Stays in force for every later upload to this fake.
  h.fake.SetUploadCode(234001);
  h.respond = [&](const InboundMessage&) -> Result<MessageResponse> {
    MessageResponse r;
    r.Text = "done";
    r.Attachments.push_back(retry.Make("file", "r.pdf", "PDF"));
    return r;
  };
  h.Send("om_r", "text", {{"text", "again"}});
  ASSERT_TRUE(h.fake.WaitCalls("/im/v1/files", 1));
  ASSERT_TRUE(h.fake.WaitCalls("/om_r/reply", 1));
  // A notice that must not come cannot be waited for, so it is given 300 ms to show up before the
  // replies are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.fake.CallsEndingWith("/im/v1/files")[0].parts["file_type"], "pdf");
  // The list ends with retry_wait: CompleteSend is not called, which leaves the send open for a
  // later attempt.
  EXPECT_EQ(retry.Snapshot(),
            (std::vector<std::string>{"progress:uploading::",
                                      "upload:retry_wait::feishu_upload_failed"}));
  EXPECT_EQ(h.fake.CallsEndingWith("/om_r/reply").size(), 1u) << "only the text, no notice";
}

TEST(FeishuBot, ARefusedTextClaimSuppressesTheAttachments) {
  BotHarness h;
  h.Ready();
  AttachmentLog log_;
  std::atomic<int> prepared{0};
  h.respond = [&](const InboundMessage&) -> Result<MessageResponse> {
    MessageResponse r;
    OutboundText refused;
    refused.ID = "t1";
    refused.Text = "one";
    // A failing Prepare means this text is not the bot's to send. It skips "one" but not the next
    // text, so "two" is still replied.
    refused.Prepare = [](const Context&) -> Status { return Fail("owned elsewhere"); };
    OutboundText ok;
    ok.ID = "t2";
    ok.Text = "two";
    r.TextDeliveries = {refused, ok};
    auto a = log_.Make("image", "x.png", "PNG");
    a.Prepare = [&](const Context&) -> Status {
      ++prepared;
      return Ok();
    };
    r.Attachments.push_back(a);
    return r;
  };
  h.Send("om_c", "text", {{"text", "hi"}});
  ASSERT_TRUE(h.fake.WaitCalls("/om_c/reply", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto replies = h.fake.CallsEndingWith("/om_c/reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body["content"], R"({"text":"two"})");
  EXPECT_TRUE(h.fake.CallsEndingWith("/im/v1/images").empty());
  // The attachment is passed over before its own Prepare, and none of its callbacks runs, not even
  // with a failure.
  EXPECT_EQ(prepared, 0);
  EXPECT_TRUE(log_.Snapshot().empty());
}

TEST(FeishuBot, DurableDeliveriesMapToTheirResults) {
  FakeFeishu fake;
  Bot bot("cli_test", "s", fake.domain());
  Context ctx;
  // Builds a fresh request per case, so no setup leaks into the next. The "ou_" target is what
  // makes the sends use open_id.
  auto base = [] {
    DurableDeliveryRequest r;
    r.Intent.TargetID = "ou_target";
    r.Operation.IdempotencyKey = "key-1";
    return r;
  };
  // Stands for the finished upload that a send_artifact operation depends on, with the asset key
  // given directly or inside the provider state.
  auto dependency = [](std::string asset, std::string state) {
    auto d = std::make_shared<session::DeliveryOperation>();
    d->ProviderAssetID = std::move(asset);
    d->ProviderState = std::move(state);
    return d;
  };
  bool closed = false;
  // All readers report to the one flag, which the loop resets before each case.
  auto opener = [&closed](std::string bytes) {
    return [&closed, bytes](const Context&) -> Result<std::unique_ptr<messaging::ReadCloser>> {
      return std::make_unique<StringReader>(bytes, &closed);
    };
  };
  struct Case {
    std::string name;
    std::function<void(DurableDeliveryRequest&)> setup;
    std::string status, code, asset;
    // Zero lets the fake accept. The send code comes first, so a case that refuses uploads has to
    // write the 0 before it.
    int64_t send_code = 0, upload_code = 0;
  };
  std::vector<Case> cases = {
      {"blank caption", [](auto& r) { r.Operation.OperationKind = "send_text", r.Caption = "  "; },
       "failed", "delivery_caption_missing", ""},
      {"text sent", [](auto& r) { r.Operation.OperationKind = "send_text", r.Caption = "hi"; },
       "delivered", "", ""},
      {"fallback refused",
       [](auto& r) { r.Operation.OperationKind = "send_fallback_text", r.Caption = "hi"; },
       "uncertain", "feishu_send_uncertain", "", 230001},
      {"artifact without dependency", [](auto& r) { r.Operation.OperationKind = "send_artifact"; },
       "failed", "delivery_dependency_missing", ""},
      {"artifact without checkpoint",
       [&](auto& r) {
         r.Operation.OperationKind = "send_artifact";
         // A blank key and unreadable state count as no checkpoint. That is worth waiting for,
         // hence retry_wait, while a missing dependency fails for good.
         r.Dependency = dependency(" ", "not json");
       },
       "retry_wait", "feishu_upload_checkpoint_missing", ""},
      {"artifact from provider state",
       [&](auto& r) {
         r.Operation.OperationKind = "send_artifact";
         r.ArtifactKind = "image";
         // With no direct key the asset is taken from the state's JSON and trimmed: "  img_9 "
         // becomes "img_9".
         r.Dependency = dependency("", R"({"provider_asset_id":"  img_9 "})");
       },
       "delivered", "", "img_9"},
      {"artifact of another kind",
       [&](auto& r) {
         r.Operation.OperationKind = "send_artifact";
         r.ArtifactKind = "audio";
         // The key is present, yet the result carries no asset, as the kind is turned down.
         r.Dependency = dependency("k", "");
       },
       "failed", "unsupported_media_kind", ""},
      {"artifact send refused",
       [&](auto& r) {
         r.Operation.OperationKind = "send_artifact";
         r.ArtifactKind = "file";
         // A refused send is uncertain and keeps the asset key in its result, unlike a refused
         // upload, which may simply be retried.
         r.Dependency = dependency("fk", "");
       },
       "uncertain", "feishu_send_uncertain", "fk", 230001},
      {"upload without opener", [](auto& r) { r.Operation.OperationKind = "upload_artifact"; },
       "failed", "artifact_reader_missing", ""},
      {"upload open error",
       [](auto& r) {
         r.Operation.OperationKind = "upload_artifact";
         r.OpenArtifact = [](const Context&) -> Result<std::unique_ptr<messaging::ReadCloser>> {
           return Fail("gone");
         };
       },
       "failed", "artifact_open_failed", ""},
      {"upload of another kind",
       [&](auto& r) {
         r.Operation.OperationKind = "upload_artifact";
         r.ArtifactKind = "video";
         r.OpenArtifact = opener("v");
       },
       "failed", "unsupported_media_kind", ""},
      {"upload refused",
       [&](auto& r) {
         r.Operation.OperationKind = "upload_artifact";
         r.ArtifactKind = "file";
         r.ArtifactFilename = "a.pdf";
         r.OpenArtifact = opener("pdf");
       },
       "retry_wait", "feishu_upload_failed", "", 0, 234001},
      {"image too large",
       [&](auto& r) {
         r.Operation.OperationKind = "upload_artifact";
         r.ArtifactKind = "image";
         // One byte over the limit: 10 << 20 is 10485760, so this is 10485761 bytes.
         r.OpenArtifact = opener(std::string(kMaxImageBytes + 1, 'i'));
       },
       "failed", "feishu_media_too_large", ""},
      {"uploaded",
       [&](auto& r) {
         r.Operation.OperationKind = "upload_artifact";
         r.ArtifactKind = "file";
         r.ArtifactFilename = "a.pdf";
         r.OpenArtifact = opener("pdf");
       },
       "uploaded", "", "file_key_1"},
      {"unknown kind", [](auto& r) { r.Operation.OperationKind = "react"; }, "failed",
       "unsupported_delivery_operation", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, zeros included, since the fake would otherwise keep refusing with the
    // previous case's code.
    fake.SetSendCode(c.send_code);
    fake.SetUploadCode(c.upload_code);
    closed = false;
    DurableDeliveryRequest r = base();
    c.setup(r);
    auto result = bot.ExecuteDurableDelivery(ctx, r);
    // A failed delivery is still a successful call; the outcome is in the status and code, not in
    // the Result's error.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Status, c.status);
    EXPECT_EQ(result->FailureCode, c.code);
    EXPECT_EQ(result->ProviderAssetID, c.asset);
    EXPECT_TRUE(result->ProviderMessageID.empty());
    // Even retry_wait names no time for the next attempt, so the caller has to choose it.
    EXPECT_FALSE(result->NextAttemptAt.has_value());
    if (c.status == "uploaded") {
      // The same JSON shape that the provider state case reads back, so a later send can find the
      // key of this upload.
      EXPECT_EQ(result->ProviderState, R"({"platform":"feishu","provider_asset_id":"file_key_1"})");
    }
    // Once opened, a reader must be closed on every path, including an unsupported kind, an
    // oversized image and a refused upload. A failed open leaves no reader to close.
    if (r.OpenArtifact && c.code != "artifact_open_failed") {
      EXPECT_TRUE(closed);
    }
  }
  // Every send of one operation carries the same UUID, to the target as a new message.
  auto creates = fake.CallsEndingWith("/im/v1/messages");
  ASSERT_GE(creates.size(), 2u);
  EXPECT_EQ(creates[0].body["uuid"], stableFeishuMessageUUID("key-1"));
  EXPECT_EQ(creates[1].body["uuid"], creates[0].body["uuid"]);
  EXPECT_EQ(creates[0].query, "receive_id_type=open_id");
  // Calls are recorded in case order, refused ones included: the text, the fallback text, then
  // this image. The blank caption before them sent nothing.
  EXPECT_EQ(creates[2].body["content"], R"({"image_key":"img_9"})");

  // A request that could not leave is safe to repeat.
  Bot offline("cli_test", "s", "http://127.0.0.1:1");
  DurableDeliveryRequest text = base();
  text.Operation.OperationKind = "send_text";
  text.Caption = "hi";
  auto result = offline.ExecuteDurableDelivery(ctx, text);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, "retry_wait");
  EXPECT_EQ(result->FailureCode, "transport_error");
}

}  // namespace
}  // namespace quarn::feishu
