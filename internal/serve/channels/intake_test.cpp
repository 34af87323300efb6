/*
 * Tests how an inbound chat message becomes one stored run and one reply. Most cases script the
 * model's answers with the fixture, push messages through the fake platform or straight into the
 * dispatcher, then read runs, events and delivery operations back from the session directory, so
 * they check what was stored as well as what was returned. The message key ties the cases
 * together: it decides whether a message starts a run, is a repeat, or conflicts. The key test
 * needs no dispatcher, and the last case builds its own, whose submitter takes the place of the
 * run.
 */
#include "internal/serve/channels/intake.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/session/delivery_planning.hpp"
#include "internal/serve/channels/channel_test_fixture.hpp"
#include "internal/serve/channels/projection.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/run_events.hpp"
#include "internal/session/runtime_submission.hpp"
#include "internal/util/crypto.hpp"

namespace quarn::serve::channels {
namespace {

namespace fs = std::filesystem;
namespace at = agent::testing;
using channeltest::ChannelRunFixture;
using channeltest::ScriptGate;

// Goes through the JSON writer, so a value with quotes or backslashes is still valid tool
// arguments: ("path", "sub") gives {"path":"sub"}.
std::string argsJSON(const std::string& key, const std::string& value) {
  return WriteJSON(ordered_json{{key, value}});
}

class ChannelIntakeTest : public ChannelRunFixture {};

TEST_F(ChannelIntakeTest, OneMessageRunsDurablyAndItsReplyIsDeliveredOnce) {
  fs::create_directories(fs::path(workDir()) / "sub");
  // The first answer ends with "tool_use", so the run executes both tools and asks the model
  // again. The second answer then supplies the reply in two pieces, "Hel" and "lo", which must
  // arrive joined as "Hello".
  make({at::Answer({at::Call("c1", "ls", argsJSON("path", "sub")),
                    at::Call("c2", "bash", argsJSON("command", "true")), at::Done("tool_use")}),
        at::Answer({at::Text("Hel"), at::Text("lo"), at::Done()})});
  auto got = platform_.deliver(message("list it", "m-1"));
  ASSERT_TRUE(got.response) << got.response.error().message();
  EXPECT_EQ(got.response->Text, "Hello");
  // Both tool lines share one batch, and the reply is sent apart from it.
  ASSERT_EQ(got.batches.size(), 1u);
  // The two tools run side by side: a line comes as its tool ends, in either order.
  const std::string& batch = got.batches[0];
  EXPECT_TRUE(batch == "[ls]: sub ✅\n[bash]: true ✅" || batch == "[bash]: true ✅\n[ls]: sub ✅")
      << batch;
  EXPECT_EQ(got.sent, std::vector<std::string>{"Hello"});

  auto runs = runsOf();
  ASSERT_EQ(runs.size(), 1u);
  auto stored = session::GetSessionRunContext(Context::Background(), sessionDir(), runs[0].ID);
  ASSERT_TRUE(stored && stored->has_value());
  const auto& run = **stored;
  EXPECT_EQ(run.Status, "completed");
  EXPECT_TRUE(run.ID.starts_with("channel_"));

  ASSERT_EQ(got.response->TextDeliveries.size(), 1u);
  ASSERT_TRUE(got.response->TextDelivery);
  const std::string op_id = got.response->TextDeliveries[0].ID;
  // Read back from the store by the id in the response: the operation must have kept the outcome
  // of the send, including the message id the platform gave back.
  auto op = session::GetDeliveryOperation(Context::Background(), sessionDir(), op_id);
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->OperationKind, "send_text");
  EXPECT_EQ(op->Status, "delivered");
  EXPECT_EQ(op->ProviderMessageID, "pm-1");

  auto events =
      session::ListSessionRunEventsContext(Context::Background(), sessionDir(), sessionIDOf());
  ASSERT_TRUE(events);
  std::vector<std::string> types;
  // The list covers the whole session, so events are filtered by run id before their order is
  // judged.
  for (const auto& ev : *events) {
    if (ev.RunID == run.ID) types.push_back(ev.EventType);
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "started");
  // The start event carries the fingerprint of the compact request with its keys in order.
  std::string request = R"({"chatId":"wx-a","message":"list it","platform":"wechat",)"
                        R"("resources":null,"userId":"wx-a"})";
  // The check above that the first type is "started" ensures this loop meets at least one such
  // event. The fingerprint is a hash over exact bytes, so a different key order, added blanks, or
  // [] in place of null for a message without attachments would change it.
  for (const auto& ev : *events) {
    if (ev.RunID != run.ID || ev.EventType != "started") continue;
    auto data = ParseJSON(ev.Data);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["requestFingerprint"], "sha256:" + Sha256Hex(request));
    EXPECT_EQ((*data)["idempotencyScope"], "channel");
    // The event holds the key only as a hash. The key itself is built from platform, user and
    // message id.
    EXPECT_EQ((*data)["idempotencyKeyHash"], "sha256:" + Sha256Hex("channel:wechat:wx-a:m-1"));
    EXPECT_EQ((*data)["attempt"], 1);
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "finished"), types.end());
}

// Two controllers over one operation: only the lease holder sends; a finished operation is
// answered to anyone without error and completing it again changes nothing.
TEST_F(ChannelIntakeTest, OnlyTheLeaseHolderDeliversAnOperation) {
  make({at::Answer({at::Text("hi"), at::Done()})});
  messaging::InboundMessage msg = message("hello", "m-1");
  // Calling the dispatcher directly, not through the fake platform, leaves the returned delivery
  // unsent, so the test can drive Prepare and Complete itself.
  auto response = d_->HandleDelivery(Context::Background(), msg);
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(response->TextDeliveries.size(), 1u);
  auto& live = response->TextDeliveries[0];

  auto plan = session::GetDeliveryOperation(Context::Background(), sessionDir(), live.ID);
  ASSERT_TRUE(plan);
  // The operation names its plan through IntentID. A controller needs both the operation and the
  // plan's intent to rebuild the same delivery.
  auto intent_plan = session::GetDeliveryPlan(Context::Background(), sessionDir(), plan->IntentID);
  ASSERT_TRUE(intent_plan && intent_plan->has_value());
  // The second controller gets nothing from the first but the session directory, so what keeps the
  // two apart must come from the stored operation.
  auto other = std::make_shared<channelDeliveryController>(sessionDir());
  auto rival = other->textProjection("hi", *plan, (*intent_plan)->Intent);

  // The order matters: live takes the lease first, rival is refused while it is held, and only
  // after live completes does rival's Prepare succeed.
  ASSERT_TRUE(live.Prepare(Context::Background()));
  EXPECT_FALSE(rival.Prepare(Context::Background())) << "another owner holds the lease";
  ASSERT_TRUE(live.Complete(Context::Background(), "delivered", "pm-7", ""));
  EXPECT_TRUE(rival.Prepare(Context::Background())) << "a delivered operation is answered";
  // This returns success yet is ignored: the stored operation keeps "delivered" and "pm-7", not
  // "failed" and "pm-x".
  ASSERT_TRUE(rival.Complete(Context::Background(), "failed", "pm-x", "send_failed"));
  auto after = session::GetDeliveryOperation(Context::Background(), sessionDir(), live.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "delivered");
  EXPECT_EQ(after->ProviderMessageID, "pm-7");
}

TEST_F(ChannelIntakeTest, SameMessageRunsOnceAndAReusedIdWithOtherTextIsRefused) {
  // The second answer is never used. It is there so that a wrongly repeated run would show up as
  // "two" and as a second provider call.
  make({at::Answer({at::Text("one"), at::Done()}), at::Answer({at::Text("two"), at::Done()})});
  auto first = platform_.deliver(message("hello", "m-1"));
  ASSERT_TRUE(first.response) << first.response.error().message();
  EXPECT_EQ(first.response->Text, "one");

  // A repeat succeeds with an empty response, so the platform has nothing to send a second time.
  auto again = platform_.deliver(message("hello", "m-1"));
  ASSERT_TRUE(again.response) << again.response.error().message();
  EXPECT_TRUE(again.response->Text.empty());
  EXPECT_TRUE(again.response->TextDeliveries.empty());
  EXPECT_TRUE(again.sent.empty());
  EXPECT_EQ(runsOf().size(), 1u);
  EXPECT_EQ(provider_->calls().size(), 1u);

  // The id gives the same key, but the text gives another request, so the message is refused
  // instead of being run or taken for a repeat.
  auto conflict = platform_.deliver(message("something else", "m-1"));
  ASSERT_FALSE(conflict.response);
  EXPECT_TRUE(IsError(conflict.response.error(), session::ErrRuntimeSubmissionKeyConflict))
      << conflict.response.error().message();
  EXPECT_EQ(runsOf().size(), 1u);
}

TEST(ChannelMessageKey, FallbackKeyChangesWithEachFieldAndOnlyThen) {
  messaging::InboundMessage base;
  base.Platform = "wechat";
  base.UserID = "wx-a";
  base.ChatID = "wx-a";
  base.Text = "hi";
  // The half second lets the table move the time by a single nanosecond, which must already give
  // another key.
  base.Timestamp = Time::FromUnix(1714550400, 500000000);
  base.Attachments.push_back({.Reference = "ref-1", .Kind = "image", .MessageID = "am-1"});
  const std::string key = channelMessageIdempotencyKey(base);
  EXPECT_TRUE(key.starts_with("channel:wechat:wx-a:fallback:")) << key;
  // The prefix has 29 characters and the digest 64, so the key is 93 long whatever the message
  // holds.
  EXPECT_EQ(key.size(), std::string("channel:wechat:wx-a:fallback:").size() + 64);

  // One row of the table: apply edits a copy of the base message, and changes says whether the key
  // must then differ.
  struct Change {
    const char* name;
    std::function<void(messaging::InboundMessage&)> apply;
    bool changes;
  };
  // Text counts exactly, so "hi " differs from "hi", while blanks around ids are dropped. A
  // timestamp counts as an instant: 28800 seconds of zone offset leave the key alone.
  std::vector<Change> table = {
      {"chat id", [](auto& m) { m.ChatID = "other"; }, true},
      {"text", [](auto& m) { m.Text = "hi "; }, true},
      {"timestamp", [](auto& m) { m.Timestamp = Time::FromUnix(1714550400, 500000001); }, true},
      {"zero timestamp", [](auto& m) { m.Timestamp = Time(); }, true},
      {"attachment message id", [](auto& m) { m.Attachments[0].MessageID = "am-2"; }, true},
      {"attachment reference", [](auto& m) { m.Attachments[0].Reference = "ref-2"; }, true},
      {"one more attachment", [](auto& m) { m.Attachments.push_back({.Reference = "r"}); }, true},
      {"sender name", [](auto& m) { m.UserName = "Ann"; }, false},
      {"blanks around ids",
       [](auto& m) {
         m.ChatID = " wx-a ";
         m.Attachments[0].Reference = " ref-1";
       },
       false},
      {"same timestamp in another zone", [](auto& m) { m.Timestamp = m.Timestamp.In(28800); },
       false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's edit from hiding or causing the result of the
    // next.
    auto changed = base;
    row.apply(changed);
    EXPECT_EQ(channelMessageIdempotencyKey(changed) != key, row.changes);
  }
  auto with_id = base;
  // With an id present, the key holds the trimmed id and no digest.
  with_id.MessageID = " m-9 ";
  EXPECT_EQ(channelMessageIdempotencyKey(with_id), "channel:wechat:wx-a:m-9");
}

TEST_F(ChannelIntakeTest, SecondMessageOfABusyChatIsQueuedWithNotices) {
  auto gate = std::make_shared<ScriptGate>();
  // The first run stops inside the model call until the gate opens, which keeps the chat busy for
  // as long as the test needs. If the wait gives up, it returns without sending anything.
  make({[gate](const Context& ctx, Channel<provider::StreamEvent>& out) {
          gate->entered();
          if (!gate->wait(ctx)) return;
          out.Send(at::Text("first"));
          out.Send(at::Done());
        },
        at::Answer({at::Text("second"), at::Done()})});
  // Shortened so that the repeated notice comes within the test's wait.
  d_->setQueueNoticeIntervalForTest(std::chrono::milliseconds(100));

  channeltest::FakeChatPlatform::Delivery first;
  std::thread one([&] { first = platform_.deliver(message("one", "m-1")); });
  // The second message may start only once the first run is inside the model call. Otherwise "two"
  // could run first and take the gated answer.
  ASSERT_TRUE(gate->waitEntered());

  std::mutex lines_mu;
  std::vector<std::string> lines;
  channeltest::FakeChatPlatform::Delivery second;
  std::thread two([&] {
    second = platform_.deliver(message("two", "m-2"), [&](const std::string& line) {
      // The notice callback runs while the main thread polls lines, so both sides take the lock.
      // After the joins below, no lock is needed.
      std::lock_guard lock(lines_mu);
      lines.push_back(line);
    });
  });
  // Wait for a repeated notice, then let the first run finish.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard lock(lines_mu);
      if (lines.size() >= 2) break;
    }
    // 600 rounds of 50 ms give the notices about 30 seconds. The gate is opened even when they
    // don't come, so both threads can finish and the size check reports the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  gate->open();
  one.join();
  two.join();

  ASSERT_TRUE(first.response) << first.response.error().message();
  ASSERT_TRUE(second.response) << second.response.error().message();
  EXPECT_EQ(first.response->Text, "first");
  EXPECT_EQ(second.response->Text, "second");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "⏳ 上一条消息仍在执行，本条消息将排队等待…");
  EXPECT_EQ(lines[1], "⏳ 仍在排队，等待上一条消息执行完成…");
  auto runs = runsOf();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_EQ(run.Status, "completed");
}

// A redelivery that is refused after its attachments were downloaded leaves no prepared file:
// the same message id with one image more conflicts with the earlier run.
TEST_F(ChannelIntakeTest, RefusedRedeliveryLeavesNoPreparedInput) {
  // One answer is scripted because only the first of the three deliveries may reach the model.
  make({at::Answer({at::Text("seen"), at::Done()})});
  // The smallest PNG: signature and IHDR are enough for the type check.
  static const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0,   0, 0, 0x0d,
                                      'I',  'H', 'D', 'R', 0,    0,    0,    1,    0,   0, 0, 1,
                                      8,    6,   0,   0,   0,    0x1f, 0x15, 0xc4, 0x89};
  // Shared, because the Open callbacks are copied along with the message and must all count into
  // the same number.
  auto opens = std::make_shared<int>(0);
  auto image = [opens](const std::string& ref) {
    messaging::PlatformAttachment a;
    a.Reference = ref;
    a.Kind = "image";
    a.Filename = ref + ".png";
    a.MediaType = "image/png";
    a.Open = [opens, ref](const Context&) -> Result<messaging::AttachmentStream> {
      ++*opens;
      struct bytes : messaging::ReadCloser {
        std::string data;
        size_t at = 0;
        // Hands out the next piece and returns 0 at the end of the data. With 33 bytes and a
        // buffer of 20, the reads give 20, 13 and then 0.
        Result<std::size_t> Read(char* buf, std::size_t n) override {
          size_t k = std::min(n, data.size() - at);
          std::memcpy(buf, data.data() + at, k);
          at += k;
          return k;
        }
      };
      auto r = std::make_unique<bytes>();
      // The length is passed explicitly because the image contains zero bytes, which would end a C
      // string early.
      r->data.assign(reinterpret_cast<const char*>(png), sizeof(png));
      messaging::AttachmentStream s;
      s.Reader = std::move(r);
      s.Filename = ref + ".png";
      s.MediaType = "image/png";
      return s;
    };
    return a;
  };
  fs::path inputs = fs::path(workDir()) / ".quarn" / "tmp" / "inputs";
  // Counts entries in the input directory, taking a missing directory as zero.
  auto files = [&] {
    size_t n = 0;
    if (fs::exists(inputs)) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(inputs)) ++n;
    }
    return n;
  };

  auto msg = message("look", "m-1");
  msg.Attachments.push_back(image("media-1"));
  auto first = platform_.deliver(msg);
  ASSERT_TRUE(first.response) << first.response.error().message();
  ASSERT_EQ(files(), 1u) << "the run keeps its input";

  auto same = platform_.deliver(msg);
  ASSERT_TRUE(same.response) << same.response.error().message();
  EXPECT_TRUE(same.response->Text.empty());
  EXPECT_EQ(files(), 1u) << "a duplicate reuses the stored input and keeps it";

  // Same message id with one attachment more: the key matches the stored run but the request does
  // not.
  msg.Attachments.push_back(image("media-2"));
  auto more = platform_.deliver(msg);
  ASSERT_FALSE(more.response);
  EXPECT_TRUE(IsError(more.response.error(), session::ErrRuntimeSubmissionKeyConflict));
  // One open for media-1 in the first delivery and one for media-2 here. Neither the duplicate nor
  // this message fetched media-1 again.
  EXPECT_EQ(*opens, 2) << "the new image was downloaded before the check";
  EXPECT_EQ(files(), 1u) << "the refused message's image is gone, the run's stays";
  EXPECT_EQ(runsOf().size(), 1u);
}

TEST(ChannelBackgroundRoad, MessageIsQueuedThroughTheSubmitter) {
  testsupport::TempDir tmp;
  // Set before the allow list is loaded and the services are composed, so whatever reads QUARN_DIR
  // finds the temporary home.
  testsupport::ScopedEnv home("QUARN_DIR", (tmp.path() / "home").c_str());
  fs::create_directories(tmp.path() / "work");
  auto settings = std::make_shared<config::Settings>();
  config::ProviderConfig pc;
  pc.api = "openai-responses";
  pc.baseUrl = "http://127.0.0.1:9/v1";  // never contacted: the submitter stands in
  pc.apiKey = "sk-test";
  // This switch sends the message to the submitter instead of a foreground run.
  pc.responses.background = true;
  config::ModelConfig m;
  m.id = m.name = "m1";
  m.contextWindow = 64000;
  m.input = {"text"};
  pc.models.push_back(m);
  settings->providers["loop"] = pc;
  settings->defaultProvider = "loop";
  settings->defaultModel = "m1";
  settings->sessionDir = (tmp.path() / "sessions").string();
  Config cfg = DefaultConfig();
  cfg.WorkDir = (tmp.path() / "work").string();
  cfg.Wechat.AllowedUsers = {"wx-a"};
  Dispatcher::Options options;
  options.allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  options.services = agentruntime::session::ComposeRuntimeServices(settings);
  auto made = Dispatcher::NewDispatcher(cfg, settings, options);
  ASSERT_TRUE(made) << made.error().message();
  auto d = *made;

  std::vector<BackgroundRequest> seen;
  bool fail = false;
  // Stands in for the background service: it records each request, then returns a run id or an
  // error as fail says. It captures seen and fail by reference, so both must outlive its use.
  d->SetBackgroundSubmitter([&](BackgroundRequest request) -> Result<std::string> {
    // The message's leases are already given back: a mutation lease is free.
    auto lease = agentruntime::execution::AcquireSessionMutation(
        Context::Background(), settings->sessionDir, request.SessionID);
    EXPECT_TRUE(lease) << "admission still held while submitting";
    seen.push_back(request);
    if (fail) return Fail("session already has an active run");
    return std::string("run_earlier");
  });
  messaging::InboundMessage msg;
  msg.Platform = "wechat";
  msg.ChatID = msg.UserID = "wx-a";
  msg.MessageID = "m-1";
  msg.Text = "later please";
  auto queued = d->HandleDelivery(Context::Background(), msg);
  ASSERT_TRUE(queued) << queued.error().message();
  // The reply names the id the submitter returned, "run_earlier", not the "channel_" id proposed
  // in the request, so a submitter can answer with a run it already has.
  EXPECT_EQ(queued->Text, "Responses background run queued: run_earlier");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].RunID.starts_with("channel_"));
  EXPECT_EQ(seen[0].UserID, "wx-a");
  EXPECT_EQ(seen[0].ModelID, "m1");
  EXPECT_EQ(seen[0].Mode, "yolo");
  EXPECT_EQ(seen[0].IdempotencyKey, "channel:wechat:wx-a:m-1");
  EXPECT_EQ(seen[0].IdempotencyScope, "channel");
  EXPECT_EQ(seen[0].Input.Text, "later please");
  auto runs = session::ListSessionRuns(settings->sessionDir, seen[0].SessionID, 10);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty()) << "no foreground run";

  fail = true;
  // A new id gives a new key, so this counts as a new message and reaches the submitter. Its error
  // comes back to the caller with the text unchanged.
  msg.MessageID = "m-2";
  auto refused = d->HandleDelivery(Context::Background(), msg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session already has an active run");
  d->Close();
}

}  // namespace
}  // namespace quarn::serve::channels
