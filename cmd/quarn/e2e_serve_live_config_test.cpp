// Configuration edits reaching a running `quarn serve`: a Feishu candidate that is refused or
// never gets ready is rolled back and leaves the file and the running system as they were, a
// WeChat edit restarts the bot only when its connection settings change, and cron switched
// off and on again runs a job of a WeChat-bound session whose output arrives in that chat.
#include <gtest/gtest.h>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "cmd/quarn/e2e_serve_im_support.hpp"
#include "internal/messaging/wechat/login.hpp"
#include "internal/util/files.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/feishu/fake_platform.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLiveAnswer = "the chat is answered live";
constexpr const char* kCronAnswer = "the scheduled report is ready";
constexpr const char* kCronPrompt = "write the scheduled report";

class ServeLiveConfigE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    if (IsSkipped()) return;
    // The cron job's prompt gets its own answer; everything else (the chat, titles) the live one.
    provider_.On("POST", "/v1/chat/completions",
                 [](const testsupport::RecordedRequest& r, testsupport::ResponseWriter& w) {
                   bool cron = r.body.find(kCronPrompt) != std::string::npos;
                   testsupport::Answer(cron ? kCronAnswer : kLiveAnswer)(r, w);
                 });
  }

  // serve.json with the test token, the given cron switch and channel sections.
  ordered_json Document(bool cron, const ordered_json& channels) const {
    return {{"api", {{"auth", {{"enabled", true}, {"tokens", {kToken}}}}}},
            {"cron", {{"enabled", cron}, {"interval", 1}}},
            {"channels", channels}};
  }
  std::string ConfigFile() const { return (tmp_ / "work/.quarn/serve.json").string(); }
  void WriteDocument(const ordered_json& doc) {
    tmp_.Write("work/.quarn/serve.json", WriteJSON(doc, {.indent = 2}));
  }
  ordered_json CronStatus() {
    HttpResponse r = Get("/api/cron", std::string(kToken));
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = ParseJSON(r.body);
    return doc ? *doc : ordered_json::object();
  }
  // The WeChat section for a bot logged in on `fake`, answering the listed friend.
  ordered_json WechatChannels(const testsupport::FakeILink& fake) {
    EXPECT_TRUE(
        messaging::wechat::SaveCredentials({"bot-token-1", fake.url(), "bot-1", "owner@im", "", ""},
                                           tmp_ / "config/wechat-credentials.json"));
    return {{"wechat",
             {{"enabled", true},
              {"ilinkBaseUrl", fake.url()},
              {"cdnBaseUrl", fake.url()},
              {"allowedUsers", {"friend@im"}}}}};
  }
  static ordered_json FeishuSection(const testsupport::FakeFeishu& fake) {
    return {{"enabled", true},
            {"appId", "cli_test"},
            {"appSecret", "secret-1"},
            {"domain", fake.domain()},
            {"allowedUsers", {"ou_friend"}}};
  }
  // The Feishu "rollback" events on `logs` whose error holds `text`, once there are `n`.
  static bool WaitRollbacks(LogFollower& logs, const std::string& text, size_t n) {
    return imEventually([&] {
      size_t found = 0;
      for (const auto& m : logs.Messages()) {
        if (m.is_object() && m["type"] == "channel_status_changed" &&
            m["data"].value("platform", "") == "feishu" && m["data"]["state"] == "rollback" &&
            m["data"].value("error", "").find(text) != std::string::npos) {
          ++found;
        }
      }
      return found == n;
    });
  }
  // The running bot keeps its one connection, shows connected and answers the listed sender.
  void ExpectFeishuBotServing(testsupport::FakeFeishu& fake, ServeProcess& serve,
                              const std::string& message_id) {
    HttpResponse status = Get("/api/status", std::string(kToken));
    auto doc = ParseJSON(status.body);
    ASSERT_TRUE(doc) << status.body;
    EXPECT_EQ(WriteJSON((*doc)["channels"][1]),
              R"({"name":"feishu","enabled":true,"connected":true})");
    EXPECT_EQ(fake.connections(), 1) << "the running bot kept its connection";
    fake.SendEvent(testsupport::FakeFeishu::ReceiveEvent(message_id, "oc_live", "ou_friend", "text",
                                                         {{"text", "still there?"}}));
    EXPECT_TRUE(imEventually([&] {
      for (const auto& call : fake.CallsEndingWith("/" + message_id + "/reply")) {
        if (call.body.value("content", "").find(kLiveAnswer) != std::string::npos) return true;
      }
      return false;
    })) << serve.Output();
  }
};

TEST_F(ServeLiveConfigE2E, RefusedFeishuSecretLeavesFileCronAndRunningBotAsTheyWere) {
  testsupport::FakeFeishu fake;
  ordered_json feishu = FeishuSection(fake);
  WriteDocument(Document(true, {{"feishu", feishu}}));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_TRUE(fake.WaitConnected(30s)) << serve.Output();
  ASSERT_EQ(CronStatus().value("running", false), true);
  auto conn = DialLogs(SelfOrigin());
  ASSERT_TRUE(conn) << conn.error().message();
  LogFollower logs(std::move(*conn));
  const std::string before = ReadFile(ConfigFile()).value();

  // From now on the platform refuses the app's credentials: every new candidate fails.
  fake.SetEndpointCode(10003, "invalid app secret");
  HttpResponse patched =
      Send("PATCH", "/api/serve/config/channels/feishu", R"({"appSecret": "secret-2"})");
  EXPECT_EQ(patched.status, 500) << patched.body;
  EXPECT_NE(patched.body.find("apply channel config: "), std::string::npos) << patched.body;
  EXPECT_NE(patched.body.find("code=10003"), std::string::npos) << patched.body;
  EXPECT_EQ(ReadFile(ConfigFile()).value(), before);

  // A whole document that would also switch cron off is refused the same way.
  ordered_json next = Document(false, {{"feishu", feishu}});
  next["channels"]["feishu"]["appSecret"] = "secret-3";
  HttpResponse put = Send("PUT", "/api/serve/config", WriteJSON(next));
  EXPECT_EQ(put.status, 500) << put.body;
  EXPECT_NE(put.body.find("apply serve config: "), std::string::npos) << put.body;
  EXPECT_EQ(ReadFile(ConfigFile()).value(), before);

  // Each refused candidate was announced as rolled back, with the platform's refusal.
  EXPECT_TRUE(WaitRollbacks(logs, "code=10003", 2)) << WriteJSON(logs.Messages());

  ordered_json cron = CronStatus();
  EXPECT_EQ(cron.value("enabled", false), true) << WriteJSON(cron);
  EXPECT_EQ(cron.value("running", false), true) << WriteJSON(cron);
  // The running bot still answers, with the dispatcher's configuration as before.
  ExpectFeishuBotServing(fake, serve, "om_live_1");
  Stop(serve);
}

TEST_F(ServeLiveConfigE2E, FeishuCandidateThatNeverGetsReadyIsStoppedAtTheLimit) {
  testsupport::FakeFeishu fake;
  // Takes the candidate's connection and never answers it.
  testsupport::HttpTestServer silent;
  silent.On("POST", "/callback/ws/endpoint", testsupport::Stall());
  WriteDocument(Document(false, {{"feishu", FeishuSection(fake)}}));
  ProcessOptions options = Options(ServeArgs());
  options.extra_env.push_back("QUARN_TEST_PLATFORM_READY_LIMIT=3s");
  ServeProcess serve(options);
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_TRUE(fake.WaitConnected(30s)) << serve.Output();
  auto conn = DialLogs(SelfOrigin());
  ASSERT_TRUE(conn) << conn.error().message();
  LogFollower logs(std::move(*conn));
  const std::string before = ReadFile(ConfigFile()).value();

  auto started = std::chrono::steady_clock::now();
  HttpResponse patched =
      Send("PATCH", "/api/serve/config/channels/feishu", WriteJSON({{"domain", silent.url()}}));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(patched.status, 500) << patched.body;
  EXPECT_NE(patched.body.find("apply channel config: feishu did not become ready within 3s"),
            std::string::npos)
      << patched.body;
  EXPECT_GE(silent.request_count(), 1u) << "the candidate never reached the new domain";
  // Held for the limit, and nowhere near the 30 s a running server waits.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 25s);
  EXPECT_EQ(ReadFile(ConfigFile()).value(), before);
  EXPECT_TRUE(WaitRollbacks(logs, "feishu did not become ready within 3s", 1))
      << WriteJSON(logs.Messages());

  ExpectFeishuBotServing(fake, serve, "om_live_2");
  // The stopped candidate's thread is gone: serve ends cleanly.
  Stop(serve);
}

TEST_F(ServeLiveConfigE2E, WechatRestartsOnlyWhenItsConnectionSettingsChange) {
  // The bot polls the address its login stored; a changed configured address restarts it all
  // the same (a new login and media go there).
  testsupport::FakeILink first;
  first.SetPollHold(1s);
  WriteDocument(Document(false, WechatChannels(first)));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_TRUE(imEventually([&] { return first.Count("/ilink/bot/getupdates") > 0; }))
      << serve.Output();
  auto conn = DialLogs(SelfOrigin());
  ASSERT_TRUE(conn) << conn.error().message();
  LogFollower logs(std::move(*conn));

  // A started bot announces itself before it reports ready, so a restart within the edit has
  // announced itself when the edit returns.
  ASSERT_EQ(first.Count("/ilink/bot/msg/notifystart"), 1u);
  size_t announced = 1;
  struct Step {
    const char* patch;
    bool restart;
  } steps[] = {
      {R"({"allowedUsers": ["friend@im", "other@im"]})", false},
      {R"({"workDir": "WORKDIR"})", false},
      {R"({"ilinkBaseUrl": "SECOND"})", true},
  };
  for (const auto& step : steps) {
    std::string body = step.patch;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"WORKDIR", (tmp_ / "work").string()},
          {"SECOND", "http://127.0.0.1:9"}}) {
      if (auto at = body.find(from); at != std::string::npos) body.replace(at, from.size(), to);
    }
    HttpResponse r = Send("PATCH", "/api/serve/config/channels/wechat", body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = ParseJSON(r.body);
    ASSERT_TRUE(doc) << r.body;
    EXPECT_EQ((*doc)["restart"]["required"], step.restart) << body;
    if (step.restart) ++announced;
    EXPECT_EQ(first.Count("/ilink/bot/msg/notifystart"), announced) << body;
  }
  auto is_config_change = [](const ordered_json& m) {
    return m["type"] == "channel_config_changed";
  };
  ASSERT_TRUE(imEventually([&] {
    auto all = logs.Messages();
    return std::count_if(all.begin(), all.end(), is_config_change) == 3;
  })) << serve.Output();
  // The restart's "starting" comes before the event of its own edit, and only there.
  std::vector<int> starts_after_edit(3, 0);
  int edits = -1;
  for (const auto& m : logs.Messages()) {
    if (is_config_change(m)) {
      ++edits;
    } else if (edits >= 0 && edits < 2 && m["type"] == "channel_status_changed" &&
               m["data"].value("platform", "") == "wechat" && m["data"]["state"] == "starting") {
      ++starts_after_edit[edits];
    }
  }
  EXPECT_EQ(starts_after_edit[0], 0) << "a work folder change restarted WeChat";
  EXPECT_EQ(starts_after_edit[1], 1) << "the address change did not restart WeChat once";
  Stop(serve);
}

TEST_F(ServeLiveConfigE2E, CronOffThenOnRunsAJobWhoseOutputReachesTheBoundWechatChat) {
  testsupport::FakeILink fake;
  fake.SetPollHold(1s);
  ordered_json channels = WechatChannels(fake);
  WriteDocument(Document(true, channels));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  EXPECT_NE(serve.Output().find("  Cron: enabled\n"), std::string::npos) << serve.Output();
  ASSERT_TRUE(imEventually([&] { return fake.Count("/ilink/bot/getupdates") > 0; }))
      << serve.Output();

  // The chat gets its session, bound to it.
  fake.QueueUpdates({imWechatText(1, "friend@im", "hello")});
  ASSERT_TRUE(imEventually([&] {
    return imWechatSentTo(fake, "friend@im").find(kLiveAnswer) != std::string::npos;
  })) << serve.Output();
  std::string session_id;
  ASSERT_TRUE(imEventually([&] {
    auto doc = ParseJSON(Get("/api/session-bindings", std::string(kToken)).body);
    if (!doc) return false;
    for (const auto& b : (*doc)["bindings"]) {
      if (b["channelType"] == "wechat" && b["channelId"] == "friend@im") {
        session_id = b["sessionId"].get<std::string>();
      }
    }
    return !session_id.empty();
  }));

  for (bool on : {false, true}) {
    HttpResponse put = Send("PUT", "/api/serve/config", WriteJSON(Document(on, channels)));
    ASSERT_EQ(put.status, 200) << put.body;
    ordered_json cron = CronStatus();
    EXPECT_EQ(cron.value("enabled", !on), on) << WriteJSON(cron);
    EXPECT_EQ(cron.value("running", !on), on) << WriteJSON(cron);
  }

  HttpResponse created =
      Send("POST", "/api/cron",
           WriteJSON({{"sessionId", session_id}, {"name", "report"}, {"prompt", kCronPrompt}}));
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(imEventually([&] {
    return imWechatSentTo(fake, "friend@im").find(kCronAnswer) != std::string::npos;
  })) << imWechatSentTo(fake, "friend@im")
      << "\n"
      << serve.Output();
  Stop(serve);
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
