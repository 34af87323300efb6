// A chat message answered by the built `quarn serve`: the WeChat and Feishu bots started from
// serve.json's channel sections talk to loopback stand-ins of their platforms, the channel
// intake checks the sender, and the scripted provider writes the answer. Media goes both ways
// through the stand-in CDN, web runs of a bound session reach its chat, and shutdown ends the
// runs still going.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "cmd/quarn/e2e_serve_im_support.hpp"
#include "internal/messaging/wechat/login.hpp"
#include "internal/messaging/wechat/media.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/feishu/fake_platform.hpp"
#include "testsupport/responses_script.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIMAnswer = "the loop model answers over the chat";
constexpr const char* kIMRootCommand = "sudo rm -rf /tmp/quarn-e2e-never-there";
const std::string kIMRefusalPrefix = "⛔ This chat is not allowed to use this assistant (sender ";

class ServeIME2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    if (IsSkipped()) return;
    // The provider answers by the last message of each request, so a title request or a
    // second session cannot take another's answer.
    provider_.On("POST", "/v1/chat/completions",
                 [this](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
                   Provide(req, w);
                 });
  }

  void Provide(const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
    auto doc = nlohmann::json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("tools")) {
      return testsupport::Answer("Chat title")(req, w);  // a title, not a turn
    }
    const auto& last = doc["messages"].back();
    if (last.value("role", "") == "tool") return testsupport::Answer("here is the chart")(req, w);
    std::string text;
    if (last["content"].is_string()) {
      text = last["content"].get<std::string>();
    } else {
      for (const auto& part : last["content"]) text += part.value("text", "");
    }
    auto has = [&](std::string_view marker) { return text.find(marker) != std::string::npos; };
    if (has("publish the chart")) {
      return testsupport::CallTool("publish_artifact", {{"path", "chart.png"}})(req, w);
    }
    if (has("stall please")) {
      stalled_ = true;
      while (w.Sleep(50ms)) {
      }
      return;
    }
    if (has("fail please")) {
      w.Respond(400, R"({"error":{"message":"the model refused this one"}})",
                {{"Content-Type", "application/json"}});
      return;
    }
    // Cut every time, continuations too, until the agent gives up: the run is incomplete.
    if (has("cut short") || has("previous_response_suffix")) {
      return testsupport::SseChunks({testsupport::TextChunk("half an ans"),
                                     testsupport::Finish("length"), testsupport::kUsage,
                                     testsupport::kDoneFrame})(req, w);
    }
    if (has("clean up as root")) {
      return testsupport::CallTool("bash", {{"command", kIMRootCommand}})(req, w);
    }
    if (has("push me")) return testsupport::Answer("  pushed result  \n")(req, w);
    if (has("say nothing")) return testsupport::Answer("  \n  ")(req, w);
    testsupport::Answer(kIMAnswer)(req, w);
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

  // A Feishu bot against `fake` whose list holds ou_friend; `extra` adds to its section.
  void WriteFeishu(const testsupport::FakeFeishu& fake,
                   const ordered_json& extra = ordered_json::object()) {
    ordered_json feishu = {{"enabled", true},
                           {"appId", "cli_test"},
                           {"appSecret", "app-secret-value"},
                           {"domain", fake.domain()},
                           {"allowedUsers", {"ou_friend"}}};
    feishu.update(extra);
    WriteChannels({{"feishu", feishu}});
  }

  // The chat turns the provider was asked for (title requests not counted).
  size_t Turns() {
    size_t n = 0;
    for (const auto& r : provider_.requests()) n += r.body.find("\"tools\"") != std::string::npos;
    return n;
  }

  std::atomic<bool> stalled_{false};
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
  options.extra_env.push_back(e2e::kShortLeaseEnv);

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
  WriteFeishu(fake);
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

// A PNG of 2×2 pixels: the intake sniffs what it takes in.
std::string imPNG() {
  return Base64Decode(
             "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAA"
             "ABJ"
             "RU5ErkJggg==")
      .value();
}

class ServeIMWechatE2E : public ServeIME2E {
 protected:
  // Serve with a logged-in WeChat bot whose list holds friend@im, polling the stand-in.
  std::unique_ptr<ServeProcess> StartWechat(ordered_json extra = ordered_json::object()) {
    fake_.SetPollHold(1s);
    EXPECT_TRUE(messaging::wechat::SaveCredentials(
        {"bot-token-1", fake_.url(), "bot-1", "owner@im", "", ""},
        tmp_ / "config/wechat-credentials.json"));
    ordered_json channels = {{"wechat",
                              {{"enabled", true},
                               {"ilinkBaseUrl", fake_.url()},
                               {"cdnBaseUrl", fake_.url()},
                               {"autoTyping", false},
                               {"allowedUsers", {"friend@im"}}}}};
    channels.update(extra);
    WriteChannels(channels);
    auto serve = std::make_unique<ServeProcess>(Options(ServeArgs()));
    EXPECT_TRUE(Ready(*serve)) << serve->Output();
    EXPECT_TRUE(imEventually([&] { return fake_.Count("/ilink/bot/getupdates") > 0; }))
        << serve->Output();
    return serve;
  }
  // Sends `text` from friend@im and waits until `want` reached the chat.
  ::testing::AssertionResult Exchange(int64_t id, const std::string& text, const std::string& want,
                                      ServeProcess& serve) {
    fake_.QueueUpdates({imWechatText(id, "friend@im", text)});
    return Reached(want, serve);
  }
  ::testing::AssertionResult Reached(const std::string& want, ServeProcess& serve) {
    if (imEventually([&] { return imWechatSentTo(fake_, "friend@im").find(want) != npos; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "never sent: " << want << "\n"
                                         << imWechatSentTo(fake_, "friend@im") << "\n"
                                         << serve.Output();
  }
  static constexpr size_t npos = std::string::npos;
  testsupport::FakeILink fake_;
};

TEST_F(ServeIMWechatE2E, AnImageFromTheCDNIsAnInputOfTheRun) {
  const std::string key(16, 'k');
  fake_.PutMedia("img-param-1", messaging::wechat::EncryptAESECB(imPNG(), key).value());
  auto serve = StartWechat();
  ordered_json msg = imWechatText(1, "friend@im", "what is in this picture");
  msg["item_list"].push_back(
      {{"type", 2},
       {"image_item",
        {{"media", {{"encrypt_query_param", "img-param-1"}}}, {"aeskey", HexEncode(key)}}}});
  fake_.QueueUpdates({msg});
  ASSERT_TRUE(Reached(kIMAnswer, *serve));
  EXPECT_EQ(fake_.Count("/c2c/download"), 1u);
  // The run got the picture, decrypted, as one of its input files, named in the request.
  std::string listed;
  for (const auto& r : provider_.requests()) {
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("tools")) continue;
    for (const auto& m : doc["messages"]) {
      if (m.value("role", "") != "user" || !m["content"].is_string()) continue;
      std::string text = m["content"].get<std::string>();
      if (text.starts_with("what is in this picture")) listed = text;
    }
  }
  ASSERT_NE(listed.find("[Runtime-managed input files for this request]"), npos) << listed;
  EXPECT_NE(listed.find("  mediaType: image/png\n  bytes: " + std::to_string(imPNG().size()) +
                        "\n  status: available"),
            npos)
      << listed;
  size_t at = listed.find("- path: ");
  ASSERT_NE(at, npos) << listed;
  at += 8;
  std::string path = listed.substr(at, listed.find('\n', at) - at);
  EXPECT_TRUE(path.ends_with(".png")) << path;
  std::string stored = tmp_.Read("work/" + path);
  EXPECT_EQ(stored, imPNG()) << path;
  Stop(*serve);
}

TEST_F(ServeIMWechatE2E, APublishedImageIsUploadedSentAndMarkedDelivered) {
  tmp_.Write("work/chart.png", imPNG());
  auto serve = StartWechat({{"artifact", true}});
  ASSERT_TRUE(Exchange(1, "publish the chart", "here is the chart", *serve));
  ASSERT_TRUE(imEventually([&] {
    for (const auto& m : fake_.SentMessages()) {
      for (const auto& item : m.value("item_list", nlohmann::ordered_json::array())) {
        if (item.contains("image_item")) return true;
      }
    }
    return false;
  })) << WriteJSON(fake_.SentMessages())
      << serve->Output();
  // What went to the CDN is the file, encrypted under the key the message names.
  ASSERT_EQ(fake_.Count("/ilink/bot/getuploadurl"), 1u);
  auto upload = fake_.Bodies("/ilink/bot/getuploadurl").front();
  std::string cipher = fake_.Uploaded(upload.value("filekey", ""));
  auto key = HexDecode(upload.value("aeskey", ""));
  ASSERT_TRUE(key) << WriteJSON(upload);
  EXPECT_EQ(cipher, messaging::wechat::EncryptAESECB(imPNG(), *key).value());
  // Every stored operation of the reply ends delivered.
  std::string ops;
  ASSERT_TRUE(imEventually([&] {
    ops =
        Query("SELECT operation_kind || ':' || status FROM delivery_operations ORDER BY sequence");
    return ops.find("send_artifact:delivered") != npos && ops.find("upload_artifact:") != npos;
  })) << ops;
  EXPECT_EQ(ops, "send_text:delivered\nupload_artifact:uploaded\nsend_artifact:delivered\n");
  Stop(*serve);
}

// Results of web runs on the chat's own session reach the chat; a run of a session with no
// binding reaches no chat.
TEST_F(ServeIMWechatE2E, WebRunsOfABoundSessionPushTheirResultToTheChat) {
  auto serve = StartWechat();
  ASSERT_TRUE(Exchange(1, "say something", kIMAnswer, *serve));
  auto bindings = ParseJSON(Send("GET", "/api/session-bindings", "").body);
  ASSERT_TRUE(bindings && (*bindings)["bindings"].size() == 1)
      << (bindings ? WriteJSON(*bindings) : "");
  const std::string sid = (*bindings)["bindings"][0].value("sessionId", "");
  ASSERT_FALSE(sid.empty()) << WriteJSON(*bindings);

  // Submits a run and waits until it has ended: the result is pushed as it ends.
  auto run = [&](const std::string& session, const std::string& message) {
    // Right after a run the session may still be held for a moment (its title, say).
    HttpResponse r;
    imEventually([&] {
      r = Send("POST", "/api/sessions/" + session + "/runs", WriteJSON({{"message", message}}));
      return r.status != 409;
    });
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string run_id = ParseJSON(r.body).value().value("runId", "");
    std::string status;
    ASSERT_TRUE(imEventually([&] {
      auto doc = ParseJSON(Send("GET", "/api/sessions/" + session + "/runs", "").body);
      if (!doc || !(*doc)["runs"].is_array()) return false;
      for (const auto& one : (*doc)["runs"]) {
        const auto* id = FindKeyFold(one, "id");
        const auto* st = FindKeyFold(one, "status");
        if (id && st && *id == run_id) status = st->get<std::string>();
      }
      return status == "completed" || status == "failed" || status == "incomplete";
    })) << message
        << ": " << status << "\n"
        << serve->Output();
  };
  auto sent = [&] { return fake_.SentMessages().size(); };
  struct Case {
    const char* name;
    std::string session;
    std::string message;
    std::string pushed;  // empty: nothing reaches the chat
  } cases[] = {
      {"completed: the answer, trimmed", sid, "push me", "pushed result"},
      {"failed with text: only the error", sid, "fail please",
       "Error: "},  // the provider's refusal follows
      {"incomplete: nothing", sid, "cut short", ""},
      {"completed, all blank: nothing", sid, "say nothing", ""},
      {"unbound session: nothing", "web-unbound", "push me", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sent();
    run(c.session, c.message);
    // Each case ends with a completed run of the chat's session, so whatever the case pushed
    // has arrived before the marker does.
    run(sid, "push me");
    ASSERT_TRUE(imEventually([&] {
      auto msgs = fake_.SentMessages();
      return msgs.size() >= before + (c.pushed.empty() ? 1 : 2);
    })) << imWechatSentTo(fake_, "friend@im")
        << serve->Output();
    auto msgs = fake_.SentMessages();
    std::vector<std::string> texts;
    for (size_t i = before; i < msgs.size(); ++i) {
      texts.push_back(msgs[i]["item_list"][0]["text_item"].value("text", ""));
    }
    if (c.pushed.empty()) {
      ASSERT_EQ(texts.size(), 1u) << WriteJSON(texts);
    } else {
      ASSERT_EQ(texts.size(), 2u) << WriteJSON(texts);
      EXPECT_TRUE(texts[0].starts_with(c.pushed)) << texts[0];
      if (c.pushed == "Error: ") {
        EXPECT_NE(texts[0].find("the model refused this one"), npos) << texts[0];
        EXPECT_EQ(texts[0].find("pushed result"), npos) << texts[0];
      }
    }
    EXPECT_TRUE(texts.back().starts_with("pushed result")) << texts.back();
  }
  Stop(*serve);
}

// SIGTERM while a chat message's run waits on the provider: the run is cancelled and serve
// exits cleanly within the shutdown's 10 s.
TEST_F(ServeIMWechatE2E, ShutdownEndsARunInFlightWithinTenSeconds) {
  auto serve = StartWechat();
  fake_.QueueUpdates({imWechatText(1, "friend@im", "stall please")});
  ASSERT_TRUE(imEventually([&] { return stalled_.load(); })) << serve->Output();
  auto began = std::chrono::steady_clock::now();
  Stop(*serve);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << serve->Output();
}

// A high-risk shell command of a chat run is refused, and the chat is told which command was
// blocked; the model hears the policy's reason.
TEST_F(ServeIMWechatE2E, AHighRiskCommandIsRefusedWithItsNoticeInTheChat) {
  auto serve = StartWechat();
  ASSERT_TRUE(Exchange(1, "clean up as root", "here is the chart", *serve));
  const std::string notice = std::string("🚫 [bash] ") + kIMRootCommand + " blocked (high risk)";
  EXPECT_NE(imWechatSentTo(fake_, "friend@im").find(notice), npos)
      << imWechatSentTo(fake_, "friend@im");
  bool told = false;
  for (const auto& r : provider_.requests()) {
    told = told || r.body.find("channel execution policy blocked high risk bash command") != npos;
  }
  EXPECT_TRUE(told) << "the model gets the policy's reason";
  Stop(*serve);
}

// While a run holds the chat's session, /new answers the busy notice; /stop ends the run,
// whose failure reaches the chat as the user-facing message alone.
TEST_F(ServeIMWechatE2E, NewDuringARunIsBusyAndAStoppedRunSaysOnlyThatItWasCancelled) {
  auto serve = StartWechat();
  fake_.QueueUpdates({imWechatText(1, "friend@im", "stall please")});
  ASSERT_TRUE(imEventually([&] { return stalled_.load(); })) << serve->Output();
  EXPECT_TRUE(Exchange(2, "/new",
                       "⏳ 上一个任务仍在执行。可先发送 /stop，或使用 /new force 强制创建新会话。",
                       *serve));
  EXPECT_TRUE(Exchange(3, "/stop", "🛑 Stop requested.", *serve));
  ASSERT_TRUE(Reached("⚠️ Error: The run was cancelled.\n", *serve));
  const std::string sent = imWechatSentTo(fake_, "friend@im");
  EXPECT_EQ(sent.find("context canceled"), npos) << sent;
  EXPECT_EQ(sent.find("Failed to create new session"), npos) << sent;
  // With the run gone the session rotates.
  EXPECT_TRUE(Exchange(4, "/new", "✅ New session created.", *serve));
  Stop(*serve);
}

// Chat messages answered by background runs: the run ends after the message's handler has
// returned, and its answer still reaches the chat through the message's progress line.
class ServeIMBackgroundE2E : public ServeIME2E {
 protected:
  void SetUp() override {
    ServeIME2E::SetUp();
    if (IsSkipped()) return;
    ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
    settings["providers"]["loop"]["api"] = "openai-responses";
    settings["providers"]["loop"]["responses"] = {{"background", true}};
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  }
  static ordered_json Answering(const std::string& text, int polls = 1) {
    return {{"polls", polls},
            {"status", "completed"},
            {"output", ordered_json::array({testsupport::ResponsesMessage(text)})}};
  }
  // Everything the Feishu bot sent, replies and plain messages, as text.
  static std::string FeishuSent(const testsupport::FakeFeishu& fake) {
    std::string out;
    for (const auto& call : fake.calls()) {
      if (!call.body.is_object()) continue;
      auto content = nlohmann::json::parse(call.body.value("content", ""), nullptr, false);
      if (content.is_object()) out += content.value("text", "") + "\n";
    }
    return out;
  }
  // Serve with `fake` as its WeChat platform and one friend listed, once it polls for messages;
  // null when it did not get that far.
  std::unique_ptr<ServeProcess> ServeWechat(testsupport::FakeILink& fake) {
    fake.SetPollHold(1s);
    ListWechatFriend(fake);
    auto serve = std::make_unique<ServeProcess>(Options(ServeArgs()));
    const bool polling =
        Ready(*serve) && imEventually([&] { return fake.Count("/ilink/bot/getupdates") > 0; });
    EXPECT_TRUE(polling) << serve->Output();
    return polling ? std::move(serve) : nullptr;
  }
  // How often `text` stands in `chat`.
  static size_t Occurrences(const std::string& chat, const std::string& text) {
    size_t count = 0;
    for (size_t at = chat.find(text); at != std::string::npos; at = chat.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  // Chat messages in a row, each once the one before was answered: `send` gets the message's
  // number and text, `sent` reads what the chat was sent. Before a message runs, the chat
  // hears of any earlier run whose answer it never got; each answer reaches it exactly once.
  void SendInARow(ServeProcess& serve, const std::function<void(int, const char*)>& send,
                  const std::function<std::string()>& sent,
                  std::span<const std::pair<const char*, const char*>> steps, int first = 1) {
    int number = first - 1;
    for (const auto& [text, answer] : steps) {
      SCOPED_TRACE(text);
      send(++number, text);
      ASSERT_TRUE(imEventually([&] { return sent().find(answer) != std::string::npos; }))
          << sent() << "\n"
          << serve.Output();
    }
    const std::string chat = sent();
    for (const auto& [text, answer] : steps) {
      EXPECT_EQ(Occurrences(chat, answer), 1u) << answer << "\n" << chat;
    }
    EXPECT_NE(chat.find("Responses background run queued: channel_"), std::string::npos) << chat;
  }
  // Three chat messages in a row: the third shows whether the second answer comes again.
  void SendThreeInARow(ServeProcess& serve, const std::function<void(int, const char*)>& send,
                       const std::function<std::string()>& sent) {
    const std::pair<const char*, const char*> steps[] = {{"first job", "first background answer"},
                                                         {"second job", "second background answer"},
                                                         {"third job", "third background answer"}};
    SendInARow(serve, send, sent, steps);
  }
  static std::vector<ordered_json> ThreeAnswers() {
    return {Answering("first background answer"), Answering("second background answer"),
            Answering("third background answer")};
  }
  // Serve still answers and never reported a fault of memory.
  void ExpectServing(ServeProcess& serve) {
    EXPECT_EQ(Get("/api/status", std::string(kToken)).status, 200) << serve.Output();
    EXPECT_EQ(serve.Output().find("AddressSanitizer"), std::string::npos) << serve.Output();
  }
};

TEST_F(ServeIMBackgroundE2E, WechatAnswersMessagesInARowOnceEachAndKeepsServing) {
  testsupport::ResponsesScript script(provider_, ThreeAnswers());
  testsupport::FakeILink fake;
  auto serve = ServeWechat(fake);
  ASSERT_TRUE(serve);
  SendThreeInARow(
      *serve,
      [&](int number, const char* text) {
        fake.QueueUpdates({imWechatText(number, "friend@im", text)});
      },
      [&] { return imWechatSentTo(fake, "friend@im"); });
  EXPECT_EQ(script.created().size(), 3u);
  ExpectServing(*serve);
  Stop(*serve);
}

TEST_F(ServeIMBackgroundE2E, FeishuAnswersMessagesInARowOnceEachAndKeepsServing) {
  testsupport::ResponsesScript script(provider_, ThreeAnswers());
  testsupport::FakeFeishu fake;
  WriteFeishu(fake);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_TRUE(fake.WaitConnected(30s)) << serve.Output();
  SendThreeInARow(
      serve,
      [&](int number, const char* text) {
        fake.SendEvent(testsupport::FakeFeishu::ReceiveEvent(
            "om_bg_" + std::to_string(number), "oc_e2e", "ou_friend", "text", {{"text", text}}));
      },
      [&] { return FeishuSent(fake); });
  EXPECT_EQ(script.created().size(), 3u);
  ExpectServing(serve);
  Stop(serve);
}

// An answer the chat got before serve stopped is not sent again by the next serve on the same
// folder, when the chat's next message runs.
TEST_F(ServeIMBackgroundE2E, WechatAnswerDeliveredBeforeARestartIsNotSentAgain) {
  testsupport::ResponsesScript script(provider_, {Answering("answer before the restart")});
  testsupport::FakeILink fake;
  const auto chat = [&] { return imWechatSentTo(fake, "friend@im"); };
  const auto send = [&](int number, const char* text) {
    fake.QueueUpdates({imWechatText(number, "friend@im", text)});
  };
  const std::pair<const char*, const char*> before[] = {{"a job", "answer before the restart"}};
  const std::pair<const char*, const char*> after[] = {{"next job", "answer after the restart"}};
  {
    auto serve = ServeWechat(fake);
    ASSERT_TRUE(serve);
    SendInARow(*serve, send, chat, before);
    Stop(*serve);
  }
  script.SetSteps({Answering("answer after the restart")});
  auto again = ServeWechat(fake);
  ASSERT_TRUE(again);
  SendInARow(*again, send, chat, after, 2);
  EXPECT_EQ(Occurrences(chat(), "answer before the restart"), 1u) << chat();
  EXPECT_EQ(script.created().size(), 2u);
  Stop(*again);
}

// SIGTERM while a chat message's background run waits on the provider's answer, between two
// polls or with a poll the provider never answers: serve ends within the shutdown's 10 s.
TEST_F(ServeIMBackgroundE2E, ShutdownEndsAPendingBackgroundRunWithinTenSeconds) {
  ordered_json stalled = Answering("never reached", 1000000);
  stalled["stallAfterPolls"] = 1;
  struct Case {
    const char* name;
    ordered_json step;
    size_t polls;  // seen before the signal
  } cases[] = {{"between polls", Answering("never reached", 1000000), 1},
               {"poll in flight", stalled, 2}};
  testsupport::ResponsesScript script(provider_, {});
  int64_t message_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.SetSteps({c.step});
    const size_t polled = script.polls();
    testsupport::FakeILink fake;
    auto started = ServeWechat(fake);
    ASSERT_TRUE(started);
    ServeProcess& serve = *started;
    ++message_id;
    fake.QueueUpdates({imWechatText(message_id, "friend@im", std::string("a long job ") + c.name)});
    ASSERT_TRUE(imEventually([&] { return script.polls() >= polled + c.polls; }))
        << serve.Output();
    auto began = std::chrono::steady_clock::now();
    serve.Signal(SIGTERM);
    auto exited = serve.Wait(60s);
    ASSERT_TRUE(exited) << serve.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << serve.Output();
    EXPECT_EQ(exited->exit_code, 0) << serve.Output();
  }
}

TEST_F(ServeIME2E, FeishuGroupMembersWriteOnlyWhenListedAndShutdownDisconnects) {
  testsupport::FakeFeishu fake;
  WriteFeishu(fake, {{"allowedChats", {"oc_listed"}}});
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_TRUE(fake.WaitConnected(30s)) << serve.Output();
  auto conn = DialLogs(SelfOrigin());
  ASSERT_TRUE(conn) << conn.error().message();
  LogFollower logs(std::move(*conn));
  ASSERT_EQ(logs.WaitFor([](const ordered_json& m) { return m["type"] == "connected"; }), 0);

  auto group = [](const std::string& id, const std::string& chat, const std::string& user) {
    auto ev =
        testsupport::FakeFeishu::ReceiveEvent(id, chat, user, "text", {{"text", "hello all"}});
    ev["event"]["message"]["chat_type"] = "group";
    return ev;
  };
  // An unlisted member of an unlisted group is refused; the same member in a listed group
  // is answered.
  fake.SendEvent(group("om_g_1", "oc_team", "ou_member"));
  ASSERT_TRUE(fake.WaitCalls("/om_g_1/reply", 1, 60s)) << serve.Output();
  EXPECT_EQ(fake.CallsEndingWith("/om_g_1/reply")[0].body.value("content", ""),
            nlohmann::json({{"text", kIMRefusalPrefix + "ou_member)."}}).dump());
  fake.SendEvent(group("om_g_2", "oc_listed", "ou_member"));
  ASSERT_TRUE(fake.WaitCalls("/om_g_2/reply", 1, 60s)) << serve.Output();
  ASSERT_TRUE(imEventually([&] {
    for (const auto& call : fake.CallsEndingWith("/om_g_2/reply")) {
      if (call.body.value("content", "").find(kIMAnswer) != std::string::npos) return true;
    }
    return false;
  })) << serve.Output();
  EXPECT_EQ(Turns(), 1u) << "only the listed group's message ran";

  serve.Signal(SIGTERM);
  int disconnected = logs.WaitFor([](const ordered_json& m) {
    return m["type"] == "channel_status_changed" && m["data"].value("platform", "") == "feishu" &&
           m["data"].value("state", "") == "disconnected";
  });
  int stopped = logs.WaitFor([](const ordered_json& m) {
    return m["type"] == "channel_status_changed" &&
           WriteJSON(m["data"]) == R"({"state":"stopped"})";
  });
  ASSERT_GT(disconnected, 0) << serve.Output();
  EXPECT_GT(stopped, disconnected) << WriteJSON(logs.Messages()) << serve.Output();
  EXPECT_TRUE(logs.WaitEnded());
  auto exited = serve.Wait(30s);
  ASSERT_TRUE(exited) << serve.Output();
  EXPECT_EQ(exited->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
