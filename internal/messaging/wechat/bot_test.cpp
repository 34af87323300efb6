/*
 * Drives the WeChat bot against a local fake of the iLink service and checks the requests it
 * makes, the replies it sends and the results it reports for stored deliveries. A harness runs the
 * bot's receive loop on a thread of its own, while the test thread queues poll replies and
 * failures at the fake and waits until the recorded requests show the effect. Replies and failures
 * have to be queued before the step that triggers the request they answer. Handlers run on other
 * threads as well, so what they record sits behind a mutex or in an atomic. Shutdown goes in a
 * fixed order: stop the bot, join the runner, then destroy the bot.
 */
#include "internal/messaging/wechat/bot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/messaging/wechat/media.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::messaging::wechat {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a wire message of type 1, the type that intake passes to the handler; type 2 marks the
// bot's own messages. The token becomes the message's reply context and is what a later push to
// the same user has to carry.
json botUserMsg(int64_t id, const std::string& from, json items,
                const std::string& token = "ctx-1") {
  return {{"message_id", id},
          {"from_user_id", from},
          {"to_user_id", "owner@im"},
          {"message_type", 1},
          {"context_token", token},
          {"create_time_ms", 1700000000000},
          {"item_list", std::move(items)}};
}

json botText(const std::string& text) { return {{"type", 1}, {"text_item", {{"text", text}}}}; }

// Polls `f` every 10 ms until it holds or the limit passes. `f` runs on the test thread while the
// bot works on others, so it must read shared state through a lock or an atomic.
template <class F>
bool botEventually(F f, milliseconds limit = seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// Owns the fake service, the credentials file and the bot, and records the waits and status
// changes the bot reports. Members are initialised in declaration order: the fake and the
// directory come first because the path and the client are built from them. The bot's callbacks
// use `mu`, `waits` and `statuses`, which are declared after the bot and so would be destroyed
// before it; the destructor therefore resets the bot by hand.
class BotHarness {
 public:
  testsupport::FakeILink fake;
  testsupport::TempDir dir;
  std::filesystem::path cred = dir.path() / "wechat-credentials.json";
  std::shared_ptr<Client> client =
      std::make_shared<Client>(std::make_shared<HttpClient>(), fake.url(), fake.url());
  // Room for one value lets Start report its outcome and return before anyone reads it, which the
  // test that calls Start on its own thread depends on.
  std::shared_ptr<Channel<std::optional<Error>>> ready =
      std::make_shared<Channel<std::optional<Error>>>(1);
  std::unique_ptr<Bot> bot;
  std::mutex mu;
  std::vector<milliseconds> waits;
  std::vector<bool> statuses;
  std::thread runner;
  // What Start returned, written under `mu`; empty while the receive loop still runs.
  std::optional<Status> result;

  // With `store` false no credentials file is written, for tests that want it missing or pointing
  // at another service.
  explicit BotHarness(bool store = true, bool auto_typing = false) {
    // Keeps polls short, against the bot's default long poll of 35 seconds, so queued updates and
    // stops take effect quickly.
    fake.SetPollHold(milliseconds(100));
    if (store) {
      EXPECT_TRUE(SaveCredentials({"tok-1", fake.url(), "bot-1", "owner@im", "", ""}, cred));
    }
    BotTimings t;
    // Notes the duration the bot asked for but waits just 5 ms, so a back-off of many seconds can
    // be checked without spending that time. The lock is dropped before the wait, which leaves the
    // list readable meanwhile.
    t.Wait = [this](const Context& ctx, milliseconds d) {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      return !ctx.WaitFor(milliseconds(5));
    };
    bot = std::make_unique<Bot>(client, cred, auto_typing, ready, t);
    bot->SetStatusCallback([this](bool up) {
      std::lock_guard lock(mu);
      statuses.push_back(up);
    });
  }

  // Starts the receive loop and returns once the bot has reported itself ready. A second call
  // needs the earlier runner joined first, since assigning to a joinable std::thread ends the
  // program. The return type is void because the ASSERT macros require it.
  void Run(MessageHandler handler) {
    runner = std::thread([this, handler = std::move(handler)] {
      // Start runs without the lock, because the wait and status callbacks take `mu` while it is
      // under way.
      auto st = bot->Start(Context::Background(), handler);
      std::lock_guard lock(mu);
      result = st;
    });
    // Two layers of optional: the outer one is empty when nothing arrived in 20 seconds, the inner
    // one is empty when the bot came up without an error.
    auto first = ready->RecvFor(seconds(20));
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value()) << (*first)->message();
  }

  std::vector<milliseconds> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }

  // Texts of the sent messages in order of arrival, footers included. Messages whose first item is
  // not text, such as media, are left out, while requests the fake answered with an error are
  // counted.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (const auto& m : fake.SentMessages()) {
      const auto& item = m["item_list"][0];
      if (item.contains("text_item")) out.push_back(item["text_item"]["text"]);
    }
    return out;
  }

  // Stop makes Start return, which lets the join finish; after that no thread of the harness uses
  // the bot and it can go. The bot may already be gone, as one test resets it itself.
  ~BotHarness() {
    if (bot) (void)bot->Stop();
    if (runner.joinable()) runner.join();
    bot.reset();
  }
};

// Answers every message with `reply` and counts the calls.
struct BotReplyHandler {
  // The state is held through shared pointers because Make copies the whole struct into its
  // lambda; the copy and the struct then count into the same place.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<InboundMessage>> seen =
      std::make_shared<std::vector<InboundMessage>>();
  MessageHandler Make(std::string reply) {
    return [*this, reply](const Context&, InboundMessage msg) -> Result<MessageResponse> {
      {
        std::lock_guard lock(*mu);
        seen->push_back(msg);
      }
      // Counted after the message is stored, so a test that sees N calls finds at least N messages
      // in Seen.
      calls->fetch_add(1);
      MessageResponse r;
      r.Text = reply;
      return r;
    };
  }
  std::vector<InboundMessage> Seen() {
    std::lock_guard lock(*mu);
    return *seen;
  }
};

// Start can be called on the test thread here because it returns at once without usable
// credentials. The return value and the ready channel both carry an error, and no request goes
// out.
TEST(WechatBot, StartWithoutCredentials) {
  BotHarness h(false);
  auto st = h.bot->Start(Context::Background(), nullptr);
  ASSERT_FALSE(st);
  std::string want = "wechat: no credentials found at " + h.cred.string();
  EXPECT_EQ(st.error().message(), want);
  auto r = h.ready->TryRecv();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->message(), want);
  EXPECT_EQ(h.fake.server().request_count(), 0u);

  // For a file that cannot be decoded, Start returns the same text as for a missing one, while the
  // ready channel carries the decoding error. That difference is what tells the two cases apart.
  ASSERT_TRUE(WritePrivateFile(h.cred, "{broken"));
  auto corrupt = h.bot->Start(Context::Background(), nullptr);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), want);
  auto decode = h.ready->TryRecv();
  ASSERT_TRUE(decode && decode->has_value());
  EXPECT_TRUE((*decode)->message().starts_with("invalid JSON")) << (*decode)->message();
  EXPECT_EQ(h.fake.server().request_count(), 0u);
}

// The back-off doubles while it is below 10 seconds: 1, 2, 4, 8, and 8 still doubles to 16, where
// it stays. A successful poll resets it.
TEST(WechatBot, PollBackOffDoublesToSixteenSeconds) {
  BotHarness h;
  // Six failures give the waits 1, 2, 4, 8, 16 and 16; the good reply after them resets the
  // back-off, so the 429 waits 1 second again.
  for (int i = 0; i < 6; ++i) h.fake.QueuePollReply(500, "down");
  h.fake.QueuePollReply(200, R"({"ret":0,"msgs":[]})");
  h.fake.QueuePollReply(429, "slow down");
  h.Run(nullptr);
  ASSERT_TRUE(botEventually([&] { return h.Waits().size() >= 7; }));
  std::vector<milliseconds> want = {seconds(1),  seconds(2),  seconds(4), seconds(8),
                                    seconds(16), seconds(16), seconds(1)};
  auto got = h.Waits();
  got.resize(7);
  EXPECT_EQ(got, want);
  // Waits for the connection to be up again after the 429, so that the last status change is the
  // one made by Stop.
  ASSERT_TRUE(botEventually([&] { return h.bot->IsConnected(); }));
  (void)h.bot->Stop();
  h.runner.join();
  std::lock_guard lock(h.mu);
  ASSERT_TRUE(h.result.has_value());
  // A requested stop is a normal end: Start returns success.
  EXPECT_TRUE(*h.result);
  // Each change is reported once: up, down after the 429, up again, down at the stop.
  ASSERT_GE(h.statuses.size(), 3u);
  for (size_t i = 1; i < h.statuses.size(); ++i) EXPECT_NE(h.statuses[i], h.statuses[i - 1]);
  EXPECT_FALSE(h.statuses.back());
}

// The handler itself reads the credentials file, which shows what was on disk at the moment it
// ran. Both messages of the batch must find the new cursor there.
TEST(WechatBot, CursorIsStoredBeforeTheHandlerSeesTheBatch) {
  BotHarness h;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> cursors;
  std::vector<bool> owners;
  h.Run([&](const Context&, InboundMessage msg) -> Result<MessageResponse> {
    auto stored = LoadCredentials(h.cred);
    std::lock_guard lock(mu);
    // The placeholder makes an absent or undecodable file show up as a mismatch in the comparison
    // below.
    cursors.push_back(stored && *stored ? (*stored)->GetUpdatesBuf : "?");
    // The sender "owner@im" equals the owner id in the stored credentials, so one of the two
    // messages counts as coming from the owner.
    owners.push_back(msg.FromOwner);
    calls++;
    return MessageResponse{};
  });
  h.fake.QueueUpdates({botUserMsg(1, "owner@im", json::array({botText("hi")})),
                       botUserMsg(2, "stranger", json::array({botText("hey")}))},
                      "cursor-A");
  ASSERT_TRUE(botEventually([&] { return calls == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(cursors, (std::vector<std::string>{"cursor-A", "cursor-A"}));
  // The two messages are handled on separate threads and may finish in either order; sorting puts
  // false before true and makes the comparison stable.
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<bool>{false, true}));
  // The next poll carries the new cursor.
  ASSERT_TRUE(botEventually([&] {
    auto bodies = h.fake.Bodies("/ilink/bot/getupdates");
    return !bodies.empty() && bodies.back()["get_updates_buf"] == "cursor-A";
  }));
}

// A poll answered with ret -14 sends the bot through the QR login again, after which it polls with
// the new token and has dropped the context tokens of the old session.
TEST(WechatBot, SessionExpiryLogsInAgain) {
  BotHarness h;
  BotReplyHandler replies;
  h.Run(replies.Make(""));
  // This message teaches the bot a context token for "friend", so the failing push at the end
  // shows that the token was dropped and not that it was missing from the start.
  h.fake.QueueUpdates({botUserMsg(1, "friend", json::array({botText("hi")}))});
  ASSERT_TRUE(botEventually([&] { return *replies.calls == 1; }));
  // The login answers are scripted before the expiry is queued, so they are in place when the bot
  // asks for them.
  h.fake.ScriptQRStatuses({{{"status", "confirmed"},
                            {"bot_token", "tok-2"},
                            {"ilink_bot_id", "bot-1"},
                            {"ilink_user_id", "owner@im"}}});
  h.fake.QueuePollReply(200, R"({"ret":-14})");
  // The first start notice belongs to Run, the second to the session after the new login.
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/msg/notifystart") == 2; }));
  ASSERT_TRUE(botEventually([&] {
    auto reqs = h.fake.server().requests();
    return reqs.back().path == "/ilink/bot/getupdates" &&
           reqs.back().Header("Authorization") == "Bearer tok-2";
  }));
  auto stored = LoadCredentials(h.cred);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Token, "tok-2");
  auto push = h.bot->SendMessage(Context::Background(), "friend", "late result");
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().message(), "no context_token for user friend");
}

// Feeds one batch of well-formed, odd and malformed messages. One bad element must not cost the
// others their handling.
TEST(WechatBot, IntakeOfWireMessages) {
  BotHarness h;
  BotReplyHandler replies;
  h.Run(replies.Make(""));
  // The image sits inside the quoted message, not in the item list itself, and still has to become
  // an attachment.
  json quoted_image = {
      {"type", 1},
      {"text_item", {{"text", "look"}}},
      {"ref_msg",
       {{"message_item",
         {{"type", 2}, {"image_item", {{"media", {{"encrypt_query_param", "img-1"}}}}}}}}}};
  json quoted_text = {{"type", 1},
                      {"text_item", {{"text", "reply"}}},
                      {"ref_msg", {{"message_item", botText("original")}}}};
  json by_seq = botUserMsg(0, "u3",
                           json::array({{{"type", 4},
                                         {"file_item",
                                          {{"media", {{"encrypt_query_param", "f"}}},
                                           {"file_name", "a.txt"},
                                           {"len", "12"}}}}}));
  // With a message_id of 0 the id is taken from seq, giving "seq-42".
  by_seq["seq"] = 42;
  json own = {{"message_type", 2},
              {"to_user_id", "u9"},
              {"context_token", "own-ctx"},
              {"item_list", json::array({botText("from the bot")})}};
  // Four of the eight reach the handler: u1, u2, u3 and u6. The string, the message with a text
  // id, the bot's own message and the single empty text of u5 do not. The two empty texts of u6
  // are joined by a line break, and "\n" is no longer empty.
  h.fake.QueueUpdates({
      "not an object",
      {{"message_id", "text instead of a number"}, {"message_type", 1}},
      botUserMsg(1, "u1", json::array({quoted_image})),
      botUserMsg(2, "u2", json::array({quoted_text})),
      by_seq,
      own,
      botUserMsg(5, "u5", json::array({botText("")})),
      botUserMsg(6, "u6", json::array({botText(""), botText("")})),
  });
  ASSERT_TRUE(botEventually([&] { return *replies.calls == 4; }));
  // A fifth call would be an error, and there is no event to wait for when nothing should happen;
  // the pause gives a stray call time to show.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(*replies.calls, 4);
  std::map<std::string, InboundMessage> by_user;
  // Messages may arrive here in any order, so they are looked up by sender.
  for (auto& m : replies.Seen()) by_user[m.UserID] = m;
  ASSERT_EQ(by_user.count("u1"), 1u);
  ASSERT_EQ(by_user["u1"].Attachments.size(), 1u);
  // The reference is built from the message id and a position: the quoting text takes 0 and the
  // quoted image 1. The file of u3 is itself the first item, hence the 0 at the end of its
  // reference.
  EXPECT_EQ(by_user["u1"].Attachments[0].Reference, "wechat:1:1");
  EXPECT_EQ(by_user["u1"].Attachments[0].Kind, "image");
  EXPECT_EQ(by_user["u1"].Text, "look");
  EXPECT_EQ(by_user["u2"].Text, "reply\noriginal");
  EXPECT_EQ(by_user["u3"].MessageID, "seq-42");
  ASSERT_EQ(by_user["u3"].Attachments.size(), 1u);
  EXPECT_EQ(by_user["u3"].Attachments[0].Reference, "wechat:seq-42:0");
  // The length comes as the string "12" on the wire and must be turned into a number.
  EXPECT_EQ(by_user["u3"].Attachments[0].SizeHint, 12);
  // The attachment's own message id stays empty when the message has none on the wire, although
  // the message goes by "seq-42".
  EXPECT_EQ(by_user["u3"].Attachments[0].MessageID, "");
  EXPECT_EQ(by_user["u6"].Text, "\n");
  EXPECT_EQ(by_user["u1"].ReplyContext, "ctx-1");
  // The bot's own message taught the context token for its receiver.
  ASSERT_TRUE(h.bot->SendMessage(Context::Background(), "u9", "pushed"));
  auto sent = h.fake.SentMessages();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["context_token"], "own-ctx");

  // The quoted image opens from the CDN with the media key.
  std::string key = std::string(16, 'k');
  h.fake.PutMedia("img-1", *EncryptAESECB("PNGDATA", key));
  json keyed = quoted_image;
  // The wire carries the 16-byte key as 32 hex digits beside the media entry; opening the
  // attachment must decode it before it can decrypt the stored bytes.
  keyed["ref_msg"]["message_item"]["image_item"]["aeskey"] = HexEncode(key);
  h.fake.QueueUpdates({botUserMsg(7, "u7", json::array({keyed}))});
  ASSERT_TRUE(botEventually([&] { return *replies.calls == 5; }));
  for (auto& m : replies.Seen()) {
    if (m.UserID != "u7") continue;
    auto stream = m.Attachments.at(0).Open(Context::Background());
    ASSERT_TRUE(stream) << stream.error().message();
    char buf[64];
    auto n = stream->Reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "PNGDATA");
    stream->Reader->Close();
  }
}

// A handler error is sent to the user as a reply, and "/more" is answered by the bot itself
// without calling the handler.
TEST(WechatBot, HandlerErrorsAndMoreCommand) {
  BotHarness h;
  std::atomic<int> calls{0};
  h.Run([&](const Context&, InboundMessage) -> Result<MessageResponse> {
    calls++;
    return Fail("boom");
  });
  h.fake.QueueUpdates({botUserMsg(1, "u1", json::array({botText("do it")}))});
  ASSERT_TRUE(botEventually([&] { return h.SentTexts().size() == 1; }));
  // The error text is one push out of the quota of 10, so its footer says 9 are left.
  EXPECT_EQ(h.SentTexts()[0], "\u26a0\ufe0f Error: boom" + PushFooter(9));
  // Blanks and line breaks around the command are ignored.
  h.fake.QueueUpdates({botUserMsg(2, "u1", json::array({botText("  /more \n")}))});
  // With nothing held back, "/more" sends nothing; further polls and the pause give it time to be
  // taken in before the counts are compared.
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/getupdates") >= 4; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.SentTexts().size(), 1u);
}

TEST(WechatBot, ChunkCuts) {
  auto repeat = [](char c, size_t n) { return std::string(n, c); };
  struct Case {
    const char* name;
    std::string text;
    size_t first;
  };
  // A break stays at the end of the chunk it closes: 2000 + 2 = 2002. A paragraph break after 1000
  // bytes is too early to be used, so the line break at 1000 + 2 + 498 + 1 = 1501 wins. In the
  // last case byte 3939 would fall inside a three-byte character, so the cut moves back to 3938.
  const Case cases[] = {
      {"exactly the limit", repeat('a', 3939), 3939},
      {"one byte over", repeat('a', 3940), 3939},
      {"paragraph break late enough", repeat('a', 2000) + "\n\n" + repeat('b', 3000), 2002},
      {"line break beats an early paragraph",
       repeat('a', 1000) + "\n\n" + repeat('b', 498) + "\n" + repeat('c', 3000), 1501},
      {"no break, character kept whole", repeat('a', 3938) + "\xe4\xb8\xad" + repeat('b', 100),
       3938},
  };
  for (const auto& c : cases) {
    auto chunks = ChunkText(c.text, 3939);
    ASSERT_FALSE(chunks.empty()) << c.name;
    EXPECT_EQ(chunks[0].size(), c.first) << c.name;
    std::string joined;
    for (const auto& ch : chunks) {
      EXPECT_LE(ch.size(), 3939u) << c.name;
      joined += ch;
    }
    // Joining the chunks gives the text back unchanged: a cut neither drops the break nor adds
    // anything.
    EXPECT_EQ(joined, c.text) << c.name;
  }
  // Empty text gives one empty chunk, not an empty list.
  EXPECT_EQ(ChunkText("", 3939), std::vector<std::string>{""});
  // A character wider than the limit goes out whole, so here a chunk of 3 bytes exceeds the limit
  // of 2. Cutting must still move forward in that case.
  EXPECT_EQ(ChunkText("\xe4\xb8\xad\xe4\xb8\xad", 2),
            (std::vector<std::string>{"\xe4\xb8\xad", "\xe4\xb8\xad"}));
  // Together with a full chunk of 3939 bytes this footer makes 4000 bytes.
  EXPECT_EQ(PushFooter(0).size(), 61u);
}

// Text that ChunkText cuts into exactly `n` pieces, each of one letter: there are no breaks, so
// the cuts fall at multiples of 3939. The letter tells which chunk arrived.
std::string botChunks(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += std::string(3939, static_cast<char>('A' + i % 26));
  return text;
}

// 25 chunks leave as 10 with the reply, 10 with the first "/more" and 5 with the second. Each
// "/more" comes with a fresh quota.
TEST(WechatBot, QuotaHoldsTheRestForMore) {
  BotHarness h;
  BotReplyHandler replies;
  h.Run(replies.Make(botChunks(25)));
  h.fake.QueueUpdates({botUserMsg(1, "u1", json::array({botText("long please")}))});
  ASSERT_TRUE(botEventually([&] { return h.SentTexts().size() == 10; }));
  for (int more = 0; more < 3; ++more) {
    h.fake.QueueUpdates({botUserMsg(10 + more, "u1", json::array({botText("/more")}))});
    // The third round expects 25 again, which already holds; the pause after the loop is what
    // would reveal an extra message.
    size_t want = more == 0 ? 20 : 25;
    ASSERT_TRUE(botEventually([&] { return h.SentTexts().size() == want; })) << more;
  }
  std::this_thread::sleep_for(milliseconds(200));
  auto texts = h.SentTexts();
  ASSERT_EQ(texts.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(texts[i].substr(0, 3939), std::string(3939, static_cast<char>('A' + i % 26))) << i;
  }
  EXPECT_EQ(texts[0].substr(3939), PushFooter(9));
  EXPECT_EQ(texts[9].substr(3939), PushFooter(0));
  EXPECT_EQ(texts[10].substr(3939), PushFooter(9));
  EXPECT_EQ(texts[19].substr(3939), PushFooter(0));
  // The last five chunks use half of the new quota, so the final footer counts 10 - 5 = 5 pushes
  // left.
  EXPECT_EQ(texts[24].substr(3939), PushFooter(5));
  // The third "/more" found nothing left and no progress: nothing more went out.
  EXPECT_EQ(*replies.calls, 1);
}

// Progress lines and reply chunks draw on one quota of 10. Of the 21 lines three are sent, which
// leaves seven pushes for the eight chunks: A to G go out and H waits for "/more".
TEST(WechatBot, ProgressSharesTheQuota) {
  BotHarness h;
  h.Run([&](const Context&, InboundMessage msg) -> Result<MessageResponse> {
    for (int i = 0; i < 21; ++i) msg.ProgressFunc("step " + std::to_string(i));
    MessageResponse r;
    r.Text = botChunks(8);
    return r;
  });
  h.fake.QueueUpdates({botUserMsg(1, "u1", json::array({botText("work")}))});
  ASSERT_TRUE(botEventually([&] { return h.SentTexts().size() == 10; }));
  std::this_thread::sleep_for(milliseconds(200));
  auto texts = h.SentTexts();
  ASSERT_EQ(texts.size(), 10u);
  EXPECT_TRUE(texts[0].starts_with("step 0")) << texts[0];
  // Lines in between are skipped, so the third one sent is already step 14.
  EXPECT_TRUE(texts[2].starts_with("step 14")) << texts[2];
  EXPECT_TRUE(texts[9].ends_with(PushFooter(0)));
  EXPECT_EQ(texts[9].substr(0, 3939), std::string(3939, 'G'));
  h.fake.QueueUpdates({botUserMsg(2, "u1", json::array({botText("/more")}))});
  ASSERT_TRUE(botEventually([&] { return h.SentTexts().size() == 11; }));
  EXPECT_EQ(h.SentTexts()[10].substr(0, 3939), std::string(3939, 'H'));
}

// A background run keeps the message's progress function and calls it after the reply: the
// line follows the reply at once, and once the bot is gone a call is dropped, not sent
// through freed memory.
TEST(WechatBot, ProgressAfterTheReplyIsSentAtOnceAndDroppedOnceTheBotIsGone) {
  BotHarness h;
  auto kept = std::make_shared<std::function<void(const std::string&)>>();
  std::mutex kept_mu;
  h.Run([&](const Context&, InboundMessage msg) -> Result<MessageResponse> {
    msg.ProgressFunc("accepted");
    {
      std::lock_guard lock(kept_mu);
      *kept = msg.ProgressFunc;
    }
    MessageResponse r;
    r.Text = "queued";
    return r;
  });
  h.fake.QueueUpdates({botUserMsg(1, "u1", json::array({botText("work")}))});
  ASSERT_TRUE(botEventually([&] { return h.SentTexts().size() == 2; }));
  std::function<void(const std::string&)> late;
  {
    // The handler stored the function on another thread, so it is copied out under the same lock.
    std::lock_guard lock(kept_mu);
    late = *kept;
  }
  ASSERT_TRUE(late);
  late("the answer");
  ASSERT_TRUE(botEventually([&] { return h.SentTexts().size() == 3; }));
  auto texts = h.SentTexts();
  EXPECT_TRUE(texts[0].starts_with("accepted")) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("queued")) << texts[1];
  EXPECT_TRUE(texts[2].starts_with("the answer")) << texts[2];

  (void)h.bot->Stop();
  h.runner.join();
  // The runner has to be joined before this, since Start still uses the bot until it returns.
  h.bot.reset();
  // The kept function outlives the bot. It can tell so from the shared Liveness record, which the
  // destructor closes under its lock.
  late("after the bot");
  EXPECT_EQ(h.SentTexts().size(), 3u);
}

// A chunk that fails stops the sending; that chunk and those behind it are held back in order and
// go out with the next "/more".
TEST(WechatBot, FailedChunkAndTheRestWaitForMore) {
  BotHarness h;
  BotReplyHandler replies;
  h.Run(replies.Make(botChunks(25)));
  auto ok = testsupport::Json(200, R"({"ret":0})");
  // Three good answers are queued ahead of the failure, so the fourth chunk, D, is the one that
  // meets the 500.
  for (int i = 0; i < 3; ++i) h.fake.server().Enqueue("POST", "/ilink/bot/sendmessage", ok);
  h.fake.FailNext("/ilink/bot/sendmessage", 500, "down");
  h.fake.QueueUpdates({botUserMsg(1, "u1", json::array({botText("long")}))});
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/sendmessage") == 4; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(h.fake.Count("/ilink/bot/sendmessage"), 4u);
  h.fake.QueueUpdates({botUserMsg(2, "u1", json::array({botText("/more")}))});
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/sendmessage") == 14; }));
  auto texts = h.SentTexts();
  // The fake also records requests it answered with an error, so the failed D is among the 14:
  // four from the reply and ten from "/more", which sends D to M.
  ASSERT_EQ(texts.size(), 14u);
  for (int i = 4; i < 14; ++i) {
    EXPECT_EQ(texts[i][0], static_cast<char>('A' + i - 1)) << i;  // chunk 4 first again
  }
  // /more failing at its first chunk puts everything back in front.
  h.fake.FailNext("/ilink/bot/sendmessage", 500, "down");
  h.fake.QueueUpdates({botUserMsg(3, "u1", json::array({botText("/more")}))});
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/sendmessage") == 15; }));
  h.fake.QueueUpdates({botUserMsg(4, "u1", json::array({botText("/more")}))});
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/sendmessage") == 25; }));
  texts = h.SentTexts();
  // Request 15 was the failed N. The next "/more" starts with N again and, with its quota of 10,
  // ends at W, which is 'A' + 22.
  EXPECT_EQ(texts[15][0], 'A' + 13);
  EXPECT_EQ(texts[24][0], 'A' + 22);
}

// Uses two services: the reply is lost at `first`, and the harness's own fake then shows whether
// "/more" would send it. The bot talks to the address in the credentials file, so rewriting the
// file moves it from one to the other.
TEST(WechatBot, StoredTextThatSentNothingIsLeftToRecoveryNotToMore) {
  BotHarness h(false);
  testsupport::FakeILink first;
  first.SetPollHold(milliseconds(100));
  ASSERT_TRUE(SaveCredentials({"tok-1", first.url(), "bot-1", "owner@im", "", ""}, h.cred));
  std::mutex mu;
  std::vector<std::string> completed;
  std::atomic<int> calls{0};
  h.Run([&](const Context&, InboundMessage) -> Result<MessageResponse> {
    calls++;
    // Stopped from inside the handler, which is after the message was received and before the
    // reply is sent.
    first.server().Stop();  // the reply now meets a refused connection
    MessageResponse r;
    OutboundText t;
    t.ID = "op-text";
    t.Text = "kept for the recovery";
    t.Complete = [&](const Context&, const std::string& st, const std::string&,
                     const std::string& code) -> Status {
      std::lock_guard lock(mu);
      // Keeps status and failure code together, so one comparison checks both.
      completed.push_back(st + "/" + code);
      return Ok();
    };
    r.TextDeliveries.push_back(t);
    return r;
  });
  first.QueueUpdates({botUserMsg(1, "u1", json::array({botText("hi")}))});
  ASSERT_TRUE(botEventually([&] {
    std::lock_guard lock(mu);
    return !completed.empty();
  }));
  {
    std::lock_guard lock(mu);
    // The text is reported for a retry with its failure code. Holding it for "/more" as well could
    // deliver it twice.
    EXPECT_EQ(completed, std::vector<std::string>{"retry_wait/send_text_failed"});
  }
  // Back at a working service, "/more" finds nothing held back.
  (void)h.bot->Stop();
  h.runner.join();
  ASSERT_TRUE(SaveCredentials({"tok-1", h.fake.url(), "bot-1", "owner@im", "", ""}, h.cred));
  // Clears anything left from the first start, so Run reads the outcome of the second one.
  h.ready->TryRecv();
  h.Run(nullptr);
  // Counted from here because the bot has already begun polling the second service; two more polls
  // give the command time to be taken in.
  size_t polls = h.fake.Count("/ilink/bot/getupdates");
  h.fake.QueueUpdates({botUserMsg(2, "u1", json::array({botText("/more")}))});
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/getupdates") >= polls + 2; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(h.fake.Count("/ilink/bot/sendmessage"), 0u);
  EXPECT_EQ(calls, 1);
}

// A stored delivery operation against the running bot.
DurableDeliveryRequest botDurable(std::string kind, std::string caption = "") {
  DurableDeliveryRequest r;
  r.Intent.RunID = "run-1";
  r.Intent.TargetID = "u1";
  // The stored reply context is what the delivery sends as its context_token, so no earlier
  // message from the user is needed.
  r.Intent.TransportContext = R"({"replyContext":"ctx-9"})";
  r.Operation.ID = "op-7";
  r.Operation.ArtifactID = "art-1";
  r.Operation.OperationKind = std::move(kind);
  r.Operation.IdempotencyKey = "idem-7";
  r.Caption = std::move(caption);
  r.ArtifactKind = "image";
  r.ArtifactFilename = "plot.png";
  return r;
}

// A reader that yields `data` and then a number of zero bytes. The zeros are made on demand, so a
// stream above the artifact limit needs no buffer of that size here.
class BotBytes : public ReadCloser {
 public:
  BotBytes(std::string data, int64_t repeat_zeros = 0)
      : data_(std::move(data)), zeros_(repeat_zeros) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A read does not mix data and zeros, so it may return fewer bytes than asked for. A result of
    // 0 for a non-empty buffer means the end.
    if (pos_ < data_.size()) {
      size_t take = std::min(n, data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, take);
      pos_ += take;
      return take;
    }
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), zeros_));
    std::memset(buf, 0, take);
    zeros_ -= static_cast<int64_t>(take);
    return take;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  int64_t zeros_;
};

// Follows one artifact through a failed upload, a resumed one and the send. The provider state
// returned by each attempt is the link: it has to be fed into the next for the keys to stay the
// same.
TEST(WechatBot, UploadResumesWithTheSameKeys) {
  BotHarness h;
  h.Run(nullptr);
  auto req = botDurable("upload_artifact");
  // Opens a new reader on each call, because a repeated attempt reads the artifact from its start.
  req.OpenArtifact = [](const Context&) -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<BotBytes>("sixteen bytes!!!"));
  };
  auto send = botDurable("send_artifact");
  // A copy of the upload operation, taken before it has any provider state. The send thus finds no
  // finished upload to refer to and is put off.
  send.Dependency = std::make_shared<session::DeliveryOperation>(req.Operation);
  auto early = h.bot->ExecuteDurableDelivery(Context::Background(), send);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Status, "retry_wait");
  EXPECT_EQ(early->FailureCode, "wechat_upload_checkpoint_missing");

  // The upload address is obtained first and the CDN step then fails, so the returned state
  // already holds the keys and the upload parameter.
  h.fake.FailNext("/c2c/upload", 500, "cdn down");
  auto first = h.bot->ExecuteDurableDelivery(Context::Background(), req);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "retry_wait");
  EXPECT_EQ(first->FailureCode, "transport_error");
  auto s1 = WechatUploadState::Parse(first->ProviderState);
  EXPECT_EQ(s1.Media.FileKey.size(), 32u);
  EXPECT_EQ(s1.Media.AESKeyHex.size(), 32u);
  EXPECT_EQ(s1.UploadParam, "up-" + s1.Media.FileKey);
  // The 16 bytes become 32 when encrypted, since padding adds a whole block when the length is
  // already a multiple of 16.
  EXPECT_EQ(s1.Media.RawSize, 16);
  EXPECT_EQ(s1.Media.CiphertextSize, 32);

  req.Operation.ProviderState = first->ProviderState;
  auto second = h.bot->ExecuteDurableDelivery(Context::Background(), req);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, "uploaded");
  EXPECT_EQ(second->ProviderAssetID, s1.Media.FileKey);
  // Still one request: the second attempt used the upload parameter from the saved state.
  EXPECT_EQ(h.fake.Count("/ilink/bot/getuploadurl"), 1u);
  auto s2 = WechatUploadState::Parse(second->ProviderState);
  EXPECT_EQ(s2.Media.AESKeyHex, s1.Media.AESKeyHex);
  // Decrypts what the CDN received with the key from the state, which proves that the stored key
  // belongs to the uploaded bytes.
  std::string cipher = h.fake.Uploaded(s1.Media.FileKey);
  auto reader =
      NewDecryptingReader(std::make_unique<BotBytes>(cipher), *HexDecode(s2.Media.AESKeyHex));
  ASSERT_TRUE(reader);
  char buf[64];
  auto n = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "sixteen bytes!!!");

  size_t sends = h.fake.Count("/ilink/bot/sendmessage");
  EXPECT_EQ(sends, 0u);
  // Hands the finished upload to the send operation, which now finds the media it was missing.
  send.Dependency->ProviderState = second->ProviderState;
  auto delivered = h.bot->ExecuteDurableDelivery(Context::Background(), send);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->Status, "delivered");
  // The client id is derived from the idempotency key, so a repeated send carries the same id.
  EXPECT_EQ(delivered->ProviderMessageID, StableClientID("idem-7"));
  auto msg = h.fake.SentMessages().back();
  EXPECT_EQ(msg["client_id"], StableClientID("idem-7"));
  EXPECT_EQ(msg["context_token"], "ctx-9");
  EXPECT_EQ(msg["run_id"], "run-1");
  // The download parameter was handed out with the upload and reached the message through the
  // provider state.
  EXPECT_EQ(msg["item_list"][0]["image_item"]["media"]["encrypt_query_param"],
            "dl-" + s1.Media.FileKey);
}

TEST(WechatBot, OversizedArtifactWaitsForRetry) {
  BotHarness h;
  h.Run(nullptr);
  auto req = botDurable("upload_artifact");
  req.OpenArtifact = [](const Context&) -> Result<std::unique_ptr<ReadCloser>> {
    // One byte above the limit. The artifact is turned down before an upload address is requested.
    return std::unique_ptr<ReadCloser>(std::make_unique<BotBytes>("", kMaxArtifactBytes + 1));
  };
  auto r = h.bot->ExecuteDurableDelivery(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "retry_wait");
  EXPECT_EQ(r->FailureCode, "transport_error");
  EXPECT_EQ(h.fake.Count("/ilink/bot/getuploadurl"), 0u);
}

// Stored text is sent chunk by chunk, with the number sent kept in the provider state and each
// client id built from the operation id and the chunk's index.
TEST(WechatBot, DurableTextIsChunkedWithStableIDs) {
  BotHarness h;
  h.Run(nullptr);
  auto req = botDurable("send_text", botChunks(3));
  auto r = h.bot->ExecuteDurableDelivery(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "delivered");
  EXPECT_EQ(r->ProviderState, R"({"chunksSent":3})");
  auto sent = h.fake.SentMessages();
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i]["client_id"], StableClientID("op-7:" + std::to_string(i)));
    // Exactly the chunk size: stored deliveries add no footer.
    EXPECT_EQ(sent[i]["item_list"][0]["text_item"]["text"].get<std::string>().size(), 3939u);
    EXPECT_EQ(sent[i]["context_token"], "ctx-9");
  }
  // A retry after one chunk went out resumes with the second.
  req.Operation.ProviderState = R"({"chunksSent":1})";
  // Chunks 1 and 2 are sent, making 3 + 2 = 5 messages. Chunk 1 carries the id it had in the first
  // attempt.
  auto resumed = h.bot->ExecuteDurableDelivery(Context::Background(), req);
  ASSERT_TRUE(resumed);
  sent = h.fake.SentMessages();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3]["client_id"], StableClientID("op-7:1"));

  // Text of blanks alone is a final failure, not one to retry.
  auto blank = h.bot->ExecuteDurableDelivery(Context::Background(), botDurable("send_text", " \n"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Status, "failed");
  EXPECT_EQ(blank->FailureCode, "delivery_caption_missing");
  auto other = h.bot->ExecuteDurableDelivery(Context::Background(), botDurable(""));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->FailureCode, "unsupported_delivery_operation");
  EXPECT_EQ(h.fake.SentMessages().size(), 5u);
}

// For a send, a 500 or an error code in the body leaves open whether the message went out and
// gives "uncertain", while a 403 is a clear refusal. An upload puts nothing before the user, so a
// 429 there is simply retried and a 400 is final.
TEST(WechatBot, DeliveryFailureMapping) {
  struct Case {
    const char* name;
    const char* kind;
    int status;
    std::string body;
    std::string want_status;
    std::string want_code;
  };
  const Case cases[] = {
      {"200 with errcode -14", "send_text", 200, R"({"ret":0,"errcode":-14})", "uncertain",
       "ilink_-14"},
      {"403", "send_text", 403, "forbidden", "failed", "transport_error"},
      {"500", "send_text", 500, "oops", "uncertain", "transport_error"},
      {"upload 429", "upload_artifact", 429, "slow", "retry_wait", "transport_error"},
      {"upload 400", "upload_artifact", 400, "bad", "failed", "transport_error"},
  };
  for (const auto& c : cases) {
    // A new harness for each case keeps requests and queued failures from reaching the next one.
    BotHarness h;
    h.Run(nullptr);
    auto req = botDurable(c.kind, "hello");
    req.OpenArtifact = [](const Context&) -> Result<std::unique_ptr<ReadCloser>> {
      return std::unique_ptr<ReadCloser>(std::make_unique<BotBytes>("x"));
    };
    // Fails the first request that the kind of operation makes.
    h.fake.FailNext(
        std::string(c.kind) == "send_text" ? "/ilink/bot/sendmessage" : "/ilink/bot/getuploadurl",
        c.status, c.body);
    auto r = h.bot->ExecuteDurableDelivery(Context::Background(), req);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Status, c.want_status) << c.name;
    EXPECT_EQ(r->FailureCode, c.want_code) << c.name;
  }
}

TEST(WechatBot, NothingSentIsNeverUncertain) {
  BotHarness h;
  h.Run(nullptr);
  uint16_t dead;
  {
    // Takes a port and gives it up again at the end of the block, which leaves an address where
    // connections are refused.
    testsupport::HttpTestServer gone;
    dead = gone.port();
  }
  (void)h.bot->Stop();
  h.runner.join();
  // The same account, now at a service that refuses connections.
  ASSERT_TRUE(SaveCredentials(
      {"tok-1", "http://127.0.0.1:" + std::to_string(dead), "bot-1", "owner@im", "", ""}, h.cred));
  h.ready->TryRecv();
  // Run succeeds although the service cannot be reached: readiness does not wait for a successful
  // poll.
  h.Run(nullptr);
  auto r = h.bot->ExecuteDurableDelivery(Context::Background(), botDurable("send_text", "hi"));
  ASSERT_TRUE(r);
  // A refused connection means that no request arrived, so a retry cannot send the text twice.
  // This separates it from the 500 above, which is uncertain.
  EXPECT_EQ(r->Status, "retry_wait");
  EXPECT_EQ(r->FailureCode, "transport_error");
}

// The credentials file exists, but Start was not called, so the bot has not loaded it. The login
// check comes before the kind is looked at, as the unknown kind gets the same code.
TEST(WechatBot, NotLoggedInTouchesNoNetwork) {
  BotHarness h;
  for (const char* kind : {"send_text", "upload_artifact", "send_artifact", "other"}) {
    auto r = h.bot->ExecuteDurableDelivery(Context::Background(), botDurable(kind, "x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "retry_wait") << kind;
    EXPECT_EQ(r->FailureCode, "not_logged_in") << kind;
  }
  EXPECT_EQ(h.fake.server().request_count(), 0u);
}

// With typing turned on, a message causes two typing requests, start and end. The end comes after
// the deliveries, so the test uses it as the sign that a message is finished.
TEST(WechatBot, LiveAttachmentsAndClaimFailures) {
  BotHarness h(true, true);
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  std::atomic<bool> fail_claim{false};
  h.Run([&](const Context&, InboundMessage) -> Result<MessageResponse> {
    MessageResponse r;
    OutboundText t;
    t.ID = "op-text";
    t.Text = "here is the plot";
    // A text whose Prepare fails is not sent, and Complete is not called for it. The attachments
    // of the same response are held back too, as the empty event list below shows.
    if (fail_claim) t.Prepare = [](const Context&) -> Status { return Fail("leased elsewhere"); };
    t.Complete = [&](const Context&, const std::string& st, const std::string&,
                     const std::string&) -> Status {
      record("text:" + st);
      return Ok();
    };
    r.TextDeliveries.push_back(t);
    OutboundAttachment a;
    a.ID = "art-1";
    a.TargetID = "u1";
    a.Kind = "image";
    a.Filename = "plot.png";
    a.UploadOperationID = "op-up";
    a.SendOperationID = "op-send";
    a.Open = [](const Context&) -> Result<std::unique_ptr<ReadCloser>> {
      return std::unique_ptr<ReadCloser>(std::make_unique<BotBytes>("PNG"));
    };
    a.CompleteUpload = [&](const Context&, const std::string& st, const std::string&,
                           const std::string&, const std::string&) -> Status {
      record("upload:" + st);
      return Ok();
    };
    a.CompleteSend = [&](const Context&, const std::string& st, const std::string&,
                         const std::string&, const std::string&) -> Status {
      record("send:" + st);
      return Ok();
    };
    r.Attachments.push_back(a);
    return r;
  });
  h.fake.QueueUpdates({botUserMsg(1, "u1", json::array({botText("plot")}))});
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/sendtyping") == 2; }));
  {
    std::lock_guard lock(mu);
    // The text goes first, then the upload, then the send; each reports its own outcome.
    EXPECT_EQ(events,
              (std::vector<std::string>{"text:delivered", "upload:uploaded", "send:delivered"}));
    events.clear();
  }
  auto sent = h.fake.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["client_id"], StableClientID("op-text:0"));
  // The upload and the send have separate operation ids, and the message takes its client id from
  // the send.
  EXPECT_EQ(sent[1]["client_id"], StableClientID("op-send"));
  auto typing = h.fake.Bodies("/ilink/bot/sendtyping");
  EXPECT_EQ(typing.back()["status"], 2);

  // Set before the second message is queued, so its handler is sure to see it.
  fail_claim = true;
  h.fake.QueueUpdates({botUserMsg(2, "u1", json::array({botText("again")}))});
  // Four requests, two for each message: typing is ended even when the claim failed.
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/sendtyping") == 4; }));
  std::this_thread::sleep_for(milliseconds(200));
  std::lock_guard lock(mu);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(h.fake.SentMessages().size(), 2u);
}

// The typing notice starts beside the handler: a quick reply's end of typing waits for it,
// so the platform never sees "typing" start after the reply and stay on.
TEST(WechatBot, TypingEndsAfterItStartedWhenTheReplyIsQuick) {
  BotHarness h(true, true);
  const testsupport::Handler ticket = testsupport::Json(200, R"({"ret":0,"typing_ticket":"t-1"})");
  // Delays the ticket that the typing notice needs by 300 ms, while the handler answers at once.
  // Without the wait for the start, the end could overtake it.
  h.fake.server().Enqueue("POST", "/ilink/bot/getconfig",
                          [ticket](const testsupport::RecordedRequest& r,
                                   testsupport::ResponseWriter& w) {
                            std::this_thread::sleep_for(milliseconds(300));
                            ticket(r, w);
                          });
  BotReplyHandler replies;
  h.Run(replies.Make("at once"));
  h.fake.QueueUpdates({botUserMsg(1, "u1", json::array({botText("hi")}))});
  ASSERT_TRUE(botEventually([&] { return h.fake.Count("/ilink/bot/sendtyping") == 2; }));
  const auto typing = h.fake.Bodies("/ilink/bot/sendtyping");
  // Status 1 starts typing and 2 ends it.
  EXPECT_EQ(typing[0]["status"], 1);
  EXPECT_EQ(typing[1]["status"], 2);
  const auto sent = h.SentTexts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("at once")) << sent[0];
}

TEST(WechatBot, StopTwiceNotifiesOnce) {
  BotHarness h;
  h.Run(nullptr);
  // The bot must have been connected before the stop, or there would be no change to report and
  // the list below would lack its first entry.
  ASSERT_TRUE(botEventually([&] { return h.bot->IsConnected(); }));
  (void)h.bot->Stop();
  (void)h.bot->Stop();
  h.runner.join();
  // The second Stop finds the bot already stopped and sends no further notice.
  EXPECT_EQ(h.fake.Count("/ilink/bot/msg/notifystop"), 1u);
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.statuses, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quarn::messaging::wechat
