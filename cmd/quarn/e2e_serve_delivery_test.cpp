// The built `quarn serve` with the WeChat bot against the loopback iLink stand-in: a reply left
// unfinished by a crash arrives after the restart, each message under one client id, and
// WeChat is logged in from the web UI's routes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/messaging/wechat/login.hpp"
#include "internal/util/json.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

// Runs the built server as a child process against a fake that plays both the bot API and the CDN,
// then checks the requests the fake recorded and the server's own HTTP replies. Configuration is
// written before a process starts. The temporary directory and the fake both outlive a killed
// process, so traffic from before and after a restart can be compared. The server works in the
// background, so the tests poll a condition every 50 ms until it holds or a limit passes.
bool deliveryEventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (f()) return true;
  }
  // One last check after the deadline catches a condition that came true during the final sleep.
  return f();
}

// The explicit length keeps the NUL bytes: built from the bare literal, the string would end after
// the 8-byte PNG signature. The count is 8 + 4 (length) + 4 (IHDR) + 6 (-a-cat) = 22.
const std::string kCatPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-a-cat", 22);

class ServeDeliveryE2E : public ServeE2E {
 protected:
  // Call this before Options, which records trust for the file as it stands then; gated values
  // changed afterwards would no longer match the recorded hash.
  void WriteChannels(const ordered_json& channels) {
    tmp_.Write("work/.quarn/serve.json",
               WriteJSON({{"api", {{"auth", {{"enabled", true}, {"tokens", {kToken}}}}}},
                          {"channels", channels}},
                         {.indent = 2}));
  }
  ordered_json WechatSection(const testsupport::FakeILink& fake, bool enabled) const {
    return {{"enabled", enabled},
            {"ilinkBaseUrl", fake.url()},
            {"cdnBaseUrl", fake.url()},
            {"autoTyping", false},
            {"workDir", (tmp_ / "work").string()}};
  }
  // Hides the Send of ServeE2E that takes a body. A transport error fails the test without
  // stopping it and yields a default response, which the caller's status check then sees.
  HttpResponse Send(std::string method, std::string_view path) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = URL(path);
    req.proxy = "";
    req.headers.Set("Authorization", "Bearer " + std::string(kToken), true);
    if (req.method == "POST") req.body = "{}";
    req.timeouts.total = 10s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? *res : HttpResponse{};
  }
};

ordered_json wechatText(int64_t id, const std::string& from, const std::string& text) {
  return {{"message_id", id},
          {"from_user_id", from},
          {"to_user_id", "bot-1"},
          {"message_type", 1},
          {"context_token", "ctx-" + from},
          {"create_time_ms", 1700000000000 + id},
          {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}};
}

// What a sent message carries: its first item's kind and text, so that a repeat of the same
// message can be told from another one.
std::string messageKey(const ordered_json& msg) {
  for (const auto& item : msg.value("item_list", ordered_json::array())) {
    if (item.contains("text_item")) return "text:" + item["text_item"].value("text", "");
    // Only the first item counts, as both branches return from the first pass. Non-text messages
    // of one type share a key, such as item:2 for type 2, so two different images would look like
    // one message sent twice.
    return "item:" + std::to_string(item.value("type", 0));
  }
  return "empty";
}

TEST_F(ServeDeliveryE2E, ReplyCutByACrashDuringTheUploadArrivesAfterTheRestartUnderItsIds) {
  testsupport::FakeILink fake;
  fake.SetPollHold(500ms);
  // Credentials saved up front let the bot start without a login. The values bot-1 and owner@im
  // return as recipient and sender of the message queued below.
  ASSERT_TRUE(
      messaging::wechat::SaveCredentials({"bot-token-1", fake.url(), "bot-1", "owner@im", "", ""},
                                         tmp_ / "config/wechat-credentials.json"));
  // The tool call names cat.png relatively, and Options makes work the server's current directory.
  tmp_.Write("work/cat.png", kCatPNG);
  ordered_json channels = {{"artifact", true}, {"wechat", WechatSection(fake, true)}};
  WriteChannels(channels);
  provider_.Enqueue("POST", "/v1/chat/completions",
                    testsupport::CallTool("publish_artifact", {{"path", "cat.png"}}));
  provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("here is the cat"));
  provider_.On("POST", "/v1/chat/completions", testsupport::Answer("Cat title"));
  // The first upload to the CDN never answers.
  fake.server().Enqueue("POST", "/c2c/upload", testsupport::Stall());

  {
    ServeProcess serve(Options(ServeArgs()));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    ASSERT_TRUE(deliveryEventually([&] { return fake.Count("/ilink/bot/getupdates") > 0; }, 60s))
        << serve.Output();
    fake.QueueUpdates({wechatText(1, "owner@im", "send me a cat")});
    ASSERT_TRUE(deliveryEventually([&] { return fake.Count("/c2c/upload") > 0; }, 90s))
        << serve.Output();
    // The upload has reached the fake and waits there unanswered, so the kill lands in the middle
    // of it. SIGKILL cannot be handled: no shutdown code runs, and the next process has only what
    // was already on disk.
    serve.Signal(SIGKILL);
    ASSERT_TRUE(serve.Wait(30s));
  }
  const size_t uploads_before = fake.Count("/c2c/upload");

  ServeProcess again(Options(ServeArgs()));
  ASSERT_TRUE(Ready(again)) << again.Output();
  // The dead process's lease on the upload runs out (30 s), then the recovery finishes it.
  auto image_sent = [&] {
    for (const auto& msg : fake.SentMessages()) {
      if (messageKey(msg).starts_with("item:")) return true;
    }
    return false;
  };
  ASSERT_TRUE(deliveryEventually(image_sent, 120s)) << again.Output();
  EXPECT_GT(fake.Count("/c2c/upload"), uploads_before);
  // The upload after the restart is the same file under the same key.
  std::set<std::string> file_keys;
  // The fake holds the requests of both processes, so a fresh key made after the restart would
  // show up as a second entry in the set.
  for (const auto& body : fake.Bodies("/ilink/bot/getuploadurl")) {
    file_keys.insert(body.value("filekey", ""));
  }
  EXPECT_EQ(file_keys.size(), 1U);

  std::map<std::string, std::set<std::string>> ids_by_message;
  bool reply_seen = false;
  for (const auto& msg : fake.SentMessages()) {
    std::string key = messageKey(msg);
    if (key.find("here is the cat") != std::string::npos) reply_seen = true;
    // A message sent twice under id a leaves the set {a}; a resend under b makes it {a, b} and
    // fails the size check below. A missing id is stored as an empty string, which alone still has
    // size 1, hence the separate check for emptiness.
    ids_by_message[key].insert(msg.value("client_id", ""));
  }
  EXPECT_TRUE(reply_seen);
  for (const auto& [key, ids] : ids_by_message) {
    EXPECT_EQ(ids.size(), 1U) << key << " went out under more than one client id";
    EXPECT_FALSE(ids.begin()->empty()) << key;
  }
  again.Signal(SIGTERM);
  auto exited = again.Wait(30s);
  ASSERT_TRUE(exited) << again.Output();
  EXPECT_EQ(exited->exit_code, 0) << again.Output();
}

TEST_F(ServeDeliveryE2E, WechatIsLoggedInFromTheLoginRoutesAndSwitchedOn) {
  testsupport::FakeILink fake;
  fake.SetPollHold(500ms);
  WriteChannels({{"wechat", WechatSection(fake, false)}});
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  auto idle = Send("GET", "/api/channels/wechat/login");
  ASSERT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, "{\"state\":\"idle\",\"enabled\":false,\"loggedIn\":false}\n");
  EXPECT_EQ(Get("/api/channels/wechat/login", "").status, 401) << "behind the server's token";

  // The management events, read on a thread of their own until the stream is closed.
  auto conn = DialLogs(SelfOrigin());
  ASSERT_TRUE(conn) << conn.error().message();
  // The follower is connected before the login starts, so it is already listening when the event
  // comes. Declared after serve, it is destroyed first, which closes the stream and joins the
  // reader thread.
  LogFollower logs(std::move(*conn));

  fake.ScriptQRStatuses({{{"status", "scaned"}},
                         {{"status", "confirmed"},
                          {"bot_token", "bot-token-9"},
                          {"ilink_bot_id", "bot-9"},
                          {"ilink_user_id", "owner@im"},
                          {"baseurl", fake.url()}}});
  auto started = Send("POST", "/api/channels/wechat/login");
  EXPECT_EQ(started.status, 202) << started.body;
  std::string last;
  ASSERT_TRUE(deliveryEventually(
      [&] {
        last = Send("GET", "/api/channels/wechat/login").body;
        auto doc = ParseJSON(last);
        return doc && (*doc)["state"] == "confirmed";
      },
      60s))
      << last << serve.Output();
  auto status = *ParseJSON(last);
  EXPECT_TRUE(status["loggedIn"].get<bool>());
  EXPECT_TRUE(status["enabled"].get<bool>());
  EXPECT_EQ(status["userId"], "owner@im");
  EXPECT_EQ(last.find("bot-token-9"), std::string::npos);
  // The stand-in's QR content is plain text, which is never served as an image.
  auto qr = Send("GET", status["qrUrl"].get<std::string>());
  EXPECT_EQ(qr.status, 502) << qr.body;
  EXPECT_EQ(qr.body, "{\"error\":\"QR upstream returned non-image content\"}\n");
  auto file = ParseJSON(tmp_.Read("work/.quarn/serve.json"));
  ASSERT_TRUE(file);
  // The login has to reach the disk too: this value was written as false at the start of the test.
  EXPECT_TRUE((*file)["channels"]["wechat"]["enabled"].get<bool>()) << file->dump();
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "config/wechat-credentials.json"));

  // WaitFor gives the index of the match and -1 on timeout, so 0 is already a success. Messages
  // that arrived before this call are searched as well.
  EXPECT_GE(logs.WaitFor(
                [](const ordered_json& ev) {
                  return ev.value("type", "") == "channel_config_changed" && ev.contains("data") &&
                         ev["data"].value("source", "") == "wechat_login";
                },
                20s),
            0)
      << WriteJSON(logs.Messages());

  // Switched on with the new login, the bot polls: the configuration update restarts it.
  ASSERT_TRUE(deliveryEventually([&] { return fake.Count("/ilink/bot/getupdates") > 0; }, 30s))
      << serve.Output();
  auto polls = fake.Bodies("/ilink/bot/getupdates");
  EXPECT_FALSE(polls.empty());
  serve.Signal(SIGTERM);
  auto exited = serve.Wait(30s);
  ASSERT_TRUE(exited) << serve.Output();
  EXPECT_EQ(exited->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
