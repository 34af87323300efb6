// A chat message answered by the built `quarn serve`: the WeChat and Feishu bots started from
// serve.json's channel sections talk to loopback stand-ins of their platforms, the channel
// intake checks the sender, and the scripted provider writes the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "cmd/quarn/e2e_serve_im_support.hpp"
#include "internal/messaging/wechat/login.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/feishu/fake_platform.hpp"
#include "testsupport/responses_script.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIMAnswer = "the loop model answers over the chat";
const std::string kIMRefusalPrefix = "⛔ This chat is not allowed to use this assistant (sender ";

class ServeIME2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    if (IsSkipped()) return;
    provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer(kIMAnswer));
    // Anything asked after the scripted answer (a title, say) gets a short text.
    provider_.On("POST", "/v1/chat/completions", testsupport::Answer("Chat title"));
  }

  void WriteChannels(const ordered_json& channels) {
    tmp_.Write("work/.quarn/serve.json",
               WriteJSON({{"api", {{"auth", {{"enabled", true}, {"tokens", {kToken}}}}}},
                          {"channels", channels}},
                         {.indent = 2}));
  }

  // A WeChat login on `fake` whose bot answers friend@im only. The owner of the login is not
  // on the list: the listed user is a different person.
  void ListWechatFriend(const testsupport::FakeILink& fake) {
    ASSERT_TRUE(
        messaging::wechat::SaveCredentials({"bot-token-1", fake.url(), "bot-1", "owner@im", "", ""},
                                           tmp_ / "config/wechat-credentials.json"));
    WriteChannels({{"wechat",
                    {{"enabled", true},
                     {"ilinkBaseUrl", fake.url()},
                     {"cdnBaseUrl", fake.url()},
                     {"autoTyping", false},
                     {"allowedUsers", {"friend@im"}}}}});
  }
};

TEST_F(ServeIME2E, WechatListedUserIsAnsweredOthersRefusedAndHelpNeedsNoModel) {
  testsupport::FakeILink fake;
  fake.SetPollHold(1s);
  ListWechatFriend(fake);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_TRUE(imEventually([&] { return fake.Count("/ilink/bot/getupdates") > 0; }))
      << "the bot never polled\n"
      << serve.Output();

  fake.QueueUpdates({imWechatText(1, "friend@im", "say something")});
  ASSERT_TRUE(imEventually([&] {
    return imWechatSentTo(fake, "friend@im").find(kIMAnswer) != std::string::npos;
  })) << imWechatSentTo(fake, "friend@im")
      << "\n"
      << serve.Output();
  ASSERT_TRUE(provider_.WaitForRequests(1, 10s));
  auto first = provider_.requests().front();
  EXPECT_NE(first.body.find("say something"), std::string::npos) << first.body;
  // Whatever follows the answer (a title) has had time to arrive before counting.
  std::this_thread::sleep_for(2s);
  const size_t asked = provider_.request_count();

  fake.QueueUpdates({imWechatText(2, "stranger@im", "let me in")});
  const std::string refusal = kIMRefusalPrefix + "stranger@im).";
  ASSERT_TRUE(imEventually([&] {
    return imWechatSentTo(fake, "stranger@im").find(refusal) != std::string::npos;
  })) << imWechatSentTo(fake, "stranger@im")
      << "\n"
      << serve.Output();

  fake.QueueUpdates({imWechatText(3, "friend@im", "/help")});
  ASSERT_TRUE(imEventually([&] {
    return imWechatSentTo(fake, "friend@im").find("/help") != std::string::npos;
  })) << imWechatSentTo(fake, "friend@im")
      << "\n"
      << serve.Output();
  std::string to_friend = imWechatSentTo(fake, "friend@im");
  EXPECT_NE(to_friend.find("可用聊天命令："), std::string::npos) << to_friend;
  EXPECT_NE(to_friend.find("/new [force]"), std::string::npos) << to_friend;
  EXPECT_EQ(imWechatSentTo(fake, "stranger@im").find(kIMAnswer), std::string::npos);

  std::this_thread::sleep_for(1s);
  EXPECT_EQ(provider_.request_count(), asked)
      << "neither the refused message nor /help reached the provider";
  Stop(serve);
}

// A chat message on a provider that runs in the background becomes a durable run of the
// channel; `kill -9` of the server while the run waits on the provider leaves it to the next
// server, which reattaches it and ends it as a channel run still to be delivered.
TEST_F(ServeIME2E, WechatBackgroundRunOutlivesAKilledServer) {
  testsupport::FakeILink fake;
  fake.SetPollHold(1s);
  ListWechatFriend(fake);
  ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
  settings["providers"]["loop"]["api"] = "openai-responses";
  settings["providers"]["loop"]["responses"] = {{"background", true}};
  tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  testsupport::ResponsesScript script(
      provider_,
      {{{"polls", 3},
        {"status", "completed"},
        {"output", ordered_json::array({testsupport::ResponsesMessage("answer after restart")})}}});
  ProcessOptions options = Options(ServeArgs());
  options.extra_env.push_back("QUARN_TEST_RECOVERY_SCAN_INTERVAL=500ms");

  auto first = std::make_unique<ServeProcess>(options);
  ASSERT_TRUE(Ready(*first)) << first->Output();
  ASSERT_TRUE(imEventually([&] { return fake.Count("/ilink/bot/getupdates") > 0; }))
      << first->Output();
  fake.QueueUpdates({imWechatText(1, "friend@im", "a long job")});
  // Polled once: the remote run is stored with its response id.
  ASSERT_TRUE(imEventually([&] { return script.polls() >= 1; })) << first->Output();
  ASSERT_EQ(script.created().size(), 1u);
  EXPECT_NE(script.created()[0].body.dump().find("a long job"), std::string::npos);
  first->Signal(SIGKILL);
  first->Wait();
  first.reset();

  ServeProcess second(options);
  ASSERT_TRUE(Ready(second)) << second.Output();
  auto json = [&](const std::string& path) {
    auto res = Get(path, std::string(kToken));
    return ParseJSON(res.body).value_or(ordered_json());
  };
  std::string session_id;
  for (const auto& row : json("/api/sessions").value("sessions", ordered_json::array())) {
    if (row.value("channelType", "") == "wechat") session_id = row.value("id", "");
  }
  ASSERT_FALSE(session_id.empty()) << json("/api/sessions").dump();
  ordered_json run;
  ASSERT_TRUE(imEventually(
      [&] {
        ordered_json runs = json("/api/sessions/" + session_id + "/runs");
        for (const auto& r : runs.is_array() ? runs : runs.value("runs", ordered_json::array())) {
          run = r;
        }
        std::string status = run.value("status", run.value("Status", ""));
        return status == "completed" || status == "failed" || status == "cancelled";
      },
      90s))
      << run.dump() << "\n"
      << second.Output();
  EXPECT_EQ(run.value("status", run.value("Status", "")), "completed") << run.dump();
  EXPECT_EQ(run.value("source", run.value("Source", "")), "wechat") << run.dump();
  const std::string run_id = run.value("id", run.value("ID", ""));
  ordered_json closing, reattached;
  ordered_json events = json("/api/sessions/" + session_id + "/run-events");
  for (const auto& e : events.is_array() ? events : events.value("events", ordered_json::array())) {
    if (e.value("runId", "") != run_id) continue;
    if (e.value("eventType", "") == "reattached") reattached = e;
    closing = e;
  }
  EXPECT_FALSE(reattached.is_null()) << events.dump();
  EXPECT_EQ(closing.value("status", ""), "completed") << events.dump();
  EXPECT_TRUE(closing["data"].value("channelDeliveryPending", false)) << events.dump();
  std::string log = json("/api/sessions/" + session_id + "/messages").dump();
  EXPECT_NE(log.find("answer after restart"), std::string::npos) << log;
  EXPECT_EQ(script.created().size(), 1u) << "the same remote response, not a new one";
  Stop(second);
}

TEST_F(ServeIME2E, FeishuListedSenderIsAnsweredInReplyAndOthersRefused) {
  testsupport::FakeFeishu fake;
  WriteChannels({{"feishu",
                  {{"enabled", true},
                   {"appId", "cli_test"},
                   {"appSecret", "app-secret-value"},
                   {"domain", fake.domain()},
                   {"allowedUsers", {"ou_friend"}}}}});
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_TRUE(fake.WaitConnected(30s)) << serve.Output();

  fake.SendEvent(testsupport::FakeFeishu::ReceiveEvent("om_e2e_1", "oc_e2e", "ou_friend", "text",
                                                       {{"text", "say something"}}));
  ASSERT_TRUE(fake.WaitCalls("/om_e2e_1/reply", 1, 60s)) << serve.Output();
  bool answered = false;
  std::string seen;
  ASSERT_TRUE(imEventually([&] {
    for (const auto& call : fake.CallsEndingWith("/om_e2e_1/reply")) {
      seen += call.body.dump() + "\n";
      auto content = nlohmann::json::parse(call.body.value("content", ""), nullptr, false);
      if (content.is_object() && content.value("text", "") == kIMAnswer) answered = true;
    }
    return answered;
  })) << seen
      << serve.Output();
  ASSERT_TRUE(provider_.WaitForRequests(1, 10s));
  EXPECT_NE(provider_.requests().front().body.find("say something"), std::string::npos);
  std::this_thread::sleep_for(2s);
  const size_t asked = provider_.request_count();

  // A sender missing from the list, in a chat not listed either, is refused in reply.
  fake.SendEvent(testsupport::FakeFeishu::ReceiveEvent("om_e2e_2", "oc_other", "ou_stranger",
                                                       "text", {{"text", "let me in"}}));
  ASSERT_TRUE(fake.WaitCalls("/om_e2e_2/reply", 1, 60s)) << serve.Output();
  auto refused = fake.CallsEndingWith("/om_e2e_2/reply");
  EXPECT_EQ(refused[0].body.value("content", ""),
            nlohmann::json({{"text", kIMRefusalPrefix + "ou_stranger)."}}).dump());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(provider_.request_count(), asked) << "the refused message reached the provider";
  Stop(serve);
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
