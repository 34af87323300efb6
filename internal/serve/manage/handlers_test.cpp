/*
 * Drives the management routes in-process through one Mux, with no socket in between, and checks
 * status codes, bodies, files on disk and events. The fixture builds a fresh temporary tree for
 * each test: etc/serve.json for the serve configuration, cfg as QUARN_DIR, and project as the
 * working directory. Requests go through Do, replies are decoded with Body, and the tests then
 * compare what the reply says with what was stored on disk, in the runtime snapshot or in the log
 * hub's history. Two themes recur: secrets leave the server masked, and a refused change must
 * leave the stored state as it was.
 */
#include "internal/serve/manage/handlers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/config/env.hpp"
#include "internal/util/files.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::manage {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
namespace fs = std::filesystem;

// A runtime over a real serve.json and configuration folder, with no API server.
class ManageTest : public ::testing::Test {
 protected:
  // The order matters: the folder and serve.json must exist before the state is loaded, and the
  // runtime must be filled before the routes are registered with it. The working directory is
  // process-wide, so the old one is kept for TearDown.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(tmp_ / "project");
    fs::current_path(tmp_ / "project");
    tmp_.Write("etc/serve.json", R"({"listen": "127.0.0.1:7001",
      "auth": {"enabled": true, "tokens": ["first-token-aaaa1111", "second-token-bbbb2222"]},
      "channels": {"feishu": {"appId": "app", "appSecret": "feishu-secret-9876"}}})");
    config::RunOptions o;
    o.ConfigPath = (tmp_ / "etc" / "serve.json").string();
    auto state = config::loadServeConfigState(o);
    // A fatal assertion returns from SetUp here, so the dereferences of state below run only after
    // a successful load.
    ASSERT_TRUE(state) << state.error().message();
    rt_ = std::make_shared<runtime::channelRuntime>();
    rt_->configState = *state;
    rt_->cfg = (*state)->Effective();
    rt_->hub = std::make_shared<runtime::logHub>();
    // Built through a non-const pointer because ctx_ points to const: the fields have to be filled
    // in before the assignment to ctx_.
    auto ctx = std::make_shared<handlerContext>();
    ctx->rt = rt_;
    ctx->configPath = o.ConfigPath;
    ctx_ = ctx;
    registerManagementRoutes(mux_, ctx_);
  }
  // TearDown runs before the members are destroyed, so the process has left the project folder by
  // the time tmp_ goes away.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Sends one request straight to the mux and returns what the handler recorded. The request and
  // the recorder are local to the call, which lets several threads call Do at once in the
  // environment test.
  ResponseRecorder Do(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // Copied after path has received its value; the method argument itself is already moved from
    // at this point.
    r.target = r.path;
    r.body = std::move(body);
    ResponseRecorder w;
    mux_.Serve(w, r);
    return w;
  }
  // A body that does not parse becomes a JSON null, so a later field comparison fails as an
  // ordinary expectation instead of dereferencing an empty result.
  static ordered_json Body(const ResponseRecorder& w) {
    auto doc = ParseJSON(w.body());
    return doc ? *doc : ordered_json();
  }
  std::string File() const { return tmp_.Read("etc/serve.json"); }

  testsupport::TempDir tmp_;
  // Members are initialized in declaration order, and this initializer reads tmp_, so tmp_ must
  // stay above it.
  testsupport::ScopedEnv dir_{"QUARN_DIR", (tmp_ / "cfg").c_str()};
  fs::path old_cwd_;
  std::shared_ptr<runtime::channelRuntime> rt_;
  std::shared_ptr<const handlerContext> ctx_;
  httpserver::Mux mux_;
};

// The rows run in order against one fixture, so a row that changed state would affect those after
// it. An empty body_starts places no demand on the body, since each string starts with the empty
// one; the 405 rows get their own check below.
TEST_F(ManageTest, RouteTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body_starts;
  } cases[] = {
      {"GET", "/api/status", 200, R"({"status":"ok","listen":"127.0.0.1:7001")"},
      {"POST", "/api/status", 405, ""},
      {"DELETE", "/api/channels", 405, ""},
      {"GET", "/api/channels", 200, R"([{"name":"wechat","enabled":false,"connected":false})"},
      {"GET", "/api/stats", 301, ""},
      {"GET", "/api/channels/feishu", 404, R"({"error":"not found"})"},
      {"GET", "/v1/nothing", 404, R"({"error":"not found"})"},
      {"GET", "/ws/other", 404, R"({"error":"not found"})"},
      {"GET", "/api/channels/wechat/login", 200,
       R"({"state":"idle","enabled":false,"loggedIn":false})"},
      {"DELETE", "/api/channels/wechat/login", 200,
       R"({"state":"idle","enabled":false,"loggedIn":false})"},
      {"PUT", "/api/channels/wechat/login", 405, ""},
      {"GET", "/api/channels/wechat/login/qr", 404, R"({"error":"QR code is not available"})"},
      {"PATCH", "/api/serve/config/channels/telegram", 404,
       R"({"error":"channel must be wechat or feishu"})"},
      {"GET", "/api/serve/config/channels/wechat", 405, ""},
      {"GET", "/api/cron/", 400, R"({"error":"cron job ID required"})"},
      {"GET", "/api/stats/summary", 200, R"({"totalRequests":0,)"},
      {"GET", "/api/experts", 503, R"({"error":"server not ready"})"},
      {"POST", "/api/experts", 405, ""},
      {"POST", "/api/sessions/x/title", 503, R"({"error":"server not ready"})"},
      {"GET", "/api/sessions/x/runs", 501, R"({"error":"run listing is not supported"})"},
      {"GET", "/ws/logs", 400, R"({"error":"websocket upgrade required"})"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.path);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path << ": " << w.body();
    EXPECT_TRUE(w.body().starts_with(c.body_starts)) << c.path << ": " << w.body();
    // A refused method answers with the bare status and no JSON error, unlike the 404 rows.
    if (c.status == 405) {
      EXPECT_EQ(w.body(), "") << c.path;
    }
    // The redirect only adds the trailing slash: /api/stats goes to /api/stats/.
    if (c.status == 301) {
      EXPECT_EQ(w.GetHeader("Location"), std::string(c.path) + "/");
    }
    // Rows that name a body expect JSON, so the content type and the closing newline are checked
    // for them alone.
    if (!std::string(c.body_starts).empty()) {
      EXPECT_EQ(w.GetHeader("Content-Type"), "application/json") << c.path;
      EXPECT_TRUE(w.body().ends_with("\n"));
    }
  }
}

TEST_F(ManageTest, ServeConfigMasksSecretsAndKeepsThemOnAPutOfTheMaskedBody) {
  auto got = Do("GET", "/api/serve/config");
  ASSERT_EQ(got.code(), 200);
  ordered_json doc = Body(got);
  // A masked value is four bullets and the last four characters of the secret:
  // first-token-aaaa1111 turns into ••••1111.
  EXPECT_EQ(doc["auth"]["tokens"], ordered_json::array({"••••1111", "••••2222"}));
  EXPECT_EQ(doc["channels"]["feishu"]["appSecret"], "••••9876");
  EXPECT_EQ(got.body().find("first-token"), std::string::npos);

  // The document still carries the masks from the GET. Sending it back with one ordinary field
  // changed must not store the bullets as tokens.
  doc["model"] = "m-new";
  auto put = Do("PUT", "/api/serve/config", WriteJSON(doc));
  ASSERT_EQ(put.code(), 200) << put.body();
  EXPECT_EQ(Body(put)["auth"]["tokens"][1], "••••2222");
  // Reads the file again from disk, so the check does not depend on the runtime's copy;
  // configSnapshot is compared separately further down.
  auto file = config::LoadConfigFrom((tmp_ / "etc" / "serve.json").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->API.auth.tokens,
            (std::vector<std::string>{"first-token-aaaa1111", "second-token-bbbb2222"}));
  EXPECT_EQ(file->Channels.Feishu.AppSecret, "feishu-secret-9876");
  EXPECT_EQ(file->API.model, "m-new");
  EXPECT_EQ(rt_->configSnapshot()->API.model, "m-new");
  auto events = rt_->hub->history();
  // Fatal, because the next lines index events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("type":"config_changed")"), std::string::npos);
  EXPECT_NE(events[0].find(R"("data":{"scope":"serve"})"), std::string::npos);

  // Taken after the successful PUT, so the baseline already holds m-new and the real tokens.
  std::string before = File();
  // The ending 0000 fits neither stored token, 1111 nor 2222, so the server has no value to put
  // back and must refuse the document.
  doc["auth"]["tokens"] = {"••••0000"};
  auto wrong = Do("PUT", "/api/serve/config", WriteJSON(doc));
  EXPECT_EQ(wrong.code(), 400);
  EXPECT_EQ(Body(wrong)["error"],
            "decode serve config: masked secret does not match a stored value");
  auto broken = Do("PUT", "/api/serve/config", "{");
  EXPECT_EQ(broken.code(), 400);
  EXPECT_TRUE(Body(broken)["error"].get<std::string>().starts_with("decode serve config: "));
  EXPECT_EQ(File(), before);
  EXPECT_EQ(rt_->hub->history().size(), 1u) << "no event for a refused change";
}

TEST_F(ManageTest, ChannelPatchRestartHintAndOneEvent) {
  // A restarted platform adds its own status events; each patch announces itself once.
  auto config_events = [&] {
    // Counts by event type rather than by history size, since status events may be mixed in.
    auto all = rt_->hub->history();
    return std::count_if(all.begin(), all.end(), [](const std::string& e) {
      return e.find(R"("type":"channel_config_changed")") != std::string::npos;
    });
  };
  // The trailing slash is deliberate: this path and the one without it below must reach the same
  // handler.
  auto work = Do("PATCH", "/api/serve/config/channels/wechat/", R"({"workDir": "/w"})");
  ASSERT_EQ(work.code(), 200) << work.body();
  ordered_json reply = Body(work);
  // The channel is still disabled here, so a new work directory requires no restart; enabling it
  // in the next patch does.
  EXPECT_EQ(WriteJSON(reply["restart"]), R"({"platform":"wechat","required":false})");
  EXPECT_EQ(reply["layer"], "explicit");
  // The request spells the field workDir, while the effective section of the reply uses work_dir.
  EXPECT_EQ(reply["effective"]["work_dir"], "/w");
  auto on = Do("PATCH", "/api/serve/config/channels/wechat", R"({"enabled": true})");
  EXPECT_EQ(Body(on)["restart"]["required"], true);
  EXPECT_EQ(config_events(), 2);

  // Only appId is sent. The stored secret must survive the patch and still come back masked, in
  // both the configured and the effective section.
  auto secret = Do("PATCH", "/api/serve/config/channels/feishu", R"({"appId": "new"})");
  ASSERT_EQ(secret.code(), 200);
  EXPECT_EQ(Body(secret)["configured"]["appSecret"], "••••9876");
  EXPECT_EQ(Body(secret)["effective"]["app_secret"], "••••9876");

  // A number is not accepted as a boolean, even 1.
  auto bad = Do("PATCH", "/api/serve/config/channels/wechat", R"({"enabled": 1})");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(Body(bad)["error"], "enabled must be a boolean");
  // Three accepted patches, for workDir, enabled and appId, make three events.
  EXPECT_EQ(config_events(), 3) << "none for the refused patch";
  EXPECT_TRUE(rt_->configSnapshot()->Channels.Wechat.Enabled);
}

TEST_F(ManageTest, EnvironmentVariablesShowNamesOnly) {
  auto empty = Do("GET", "/api/env");
  EXPECT_EQ(empty.body(), "{\"variables\":[]}\n");
  auto put = Do("PUT", "/api/env", R"({"vars": {"B": "2", "A": "secret-1"}})");
  ASSERT_EQ(put.code(), 200);
  // The reply lists A before B although the request gave B first, and it says that a value is set
  // without showing it.
  EXPECT_EQ(
      put.body(),
      R"({"variables":[{"name":"A","valueConfigured":true},{"name":"B","valueConfigured":true}]})"
      "\n");
  // Requests that must be refused whole. The variable C in the third row would show up in the
  // LoadEnv comparison below if part of that patch had been written.
  struct Bad {
    const char* method;
    const char* body;
    const char* error;
  } bad[] = {
      {"PUT", R"({"vars": {"A=B": "x"}})", "invalid environment variable name"},
      {"PUT", "nope", "invalid JSON"},
      {"PATCH", R"({"set": [{"name": "C", "value": "1"}], "unset": ["C"]})",
       "environment variable \"C\" cannot be both set and unset"},
      {"PATCH", R"({"unset": [""]})", "invalid name \"\""},
  };
  for (const auto& b : bad) {
    auto w = Do(b.method, "/api/env", b.body);
    EXPECT_EQ(w.code(), 400) << b.body;
    EXPECT_EQ(Body(w)["error"], b.error);
  }
  // Names are trimmed, so both entries mean D and the later one wins with v2. B is removed by the
  // same patch.
  auto patched = Do("PATCH", "/api/env",
                    R"({"set": [{"name": "  D ", "value": " v1 "}, {"name": "D", "value": "v2"}],
                        "unset": ["B"]})");
  ASSERT_EQ(patched.code(), 200) << patched.body();
  auto env = quarn::config::LoadEnv();
  EXPECT_EQ(env.Vars,
            (std::map<std::string, std::string, std::less<>>{{"A", "secret-1"}, {"D", "v2"}}));

  // Concurrent edits of distinct names all land.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 20; ++i) {
    // The raw string is split around the index, giving the names V0 to V19. Each thread patches
    // one name, so a lost update would show as a missing variable.
    threads.emplace_back([this, i] {
      auto w = Do("PATCH", "/api/env",
                  R"({"set": [{"name": "V)" + std::to_string(i) + R"(", "value": "x"}]})");
      EXPECT_EQ(w.code(), 200);
    });
  }
  // Destroying a jthread joins it, so all patches have finished before the count is read.
  threads.clear();
  // A and D from before plus the 20 new names.
  EXPECT_EQ(quarn::config::LoadEnv().Vars.size(), 22u);
}

TEST_F(ManageTest, SettingsMaskKeysAndWriteOnlyWhatChanged) {
  tmp_.Write("cfg/settings.json", R"({"defaultProvider": "p1",
    "providers": {"p1": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:9",
                         "apiKey": "sk-literal-key-5678"},
                  "p2": {"api": "openai-chat", "apiKey": "${P2_KEY}"}}})");
  // The project layer is found through the working directory set in SetUp. It supplies
  // defaultModel, which the global file lacks.
  tmp_.Write("project/.quarn/settings.json", R"({"defaultModel": "project-model"})");
  auto got = Do("GET", "/api/settings");
  ASSERT_EQ(got.code(), 200) << got.body();
  ordered_json doc = Body(got);
  EXPECT_EQ(doc["providers"]["p1"]["apiKey"], "••••5678");
  // A ${...} reference names a variable and holds no secret itself, so it is shown unmasked.
  EXPECT_EQ(doc["providers"]["p2"]["apiKey"], "${P2_KEY}");
  EXPECT_EQ(doc["defaultModel"], "project-model");

  // doc is the merged view, so this PUT also carries project-model. The checks below make sure
  // that only the real change reaches the global file.
  doc["defaultProvider"] = "p2";
  auto put = Do("PUT", "/api/settings", WriteJSON(doc));
  ASSERT_EQ(put.code(), 200) << put.body();
  auto global = ParseJSON(tmp_.Read("cfg/settings.json"));
  ASSERT_TRUE(global);
  EXPECT_EQ((*global)["defaultProvider"], "p2");
  EXPECT_EQ((*global)["providers"]["p1"]["apiKey"], "sk-literal-key-5678");
  EXPECT_FALSE(global->contains("defaultModel")) << "a project value stays in the project";

  doc["providers"]["p1"]["apiKey"] = "••••0000";
  auto wrong = Do("PUT", "/api/settings", WriteJSON(doc));
  EXPECT_EQ(wrong.code(), 400);
  EXPECT_EQ(Body(wrong)["error"],
            "masked API key for provider \"p1\" does not match a stored value");
}

// Every secret the settings hold is masked as the API key is, and a masked value sent back
// keeps the stored one; one that matches none is refused and nothing is written.
TEST_F(ManageTest, SettingsMaskHeadersAndTokensAsTheyMaskKeys) {
  tmp_.Write("cfg/settings.json", R"({"defaultProvider": "p1",
    "providers": {"p1": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:9",
                         "headers": {"X-Api-Key": "hdr-secret-value-1234", "X-Ref": "${REF}"}}},
    "imageGeneration": {"token": "img-secret-token-9876"},
    "skillHub": {"markets": [{"id": "m1", "apiURL": "http://127.0.0.1:9",
                              "apiToken": "market-token-aaaa4321"},
                             {"id": "m2", "apiURL": "http://127.0.0.1:8",
                              "apiToken": "market-token-bbbb8765"}]}})");
  auto got = Do("GET", "/api/settings");
  ASSERT_EQ(got.code(), 200) << got.body();
  // Searches the raw reply text, so a secret leaking through any field is caught, not just through
  // the fields compared below.
  for (const char* secret : {"hdr-secret", "img-secret", "market-token"}) {
    EXPECT_EQ(got.body().find(secret), std::string::npos) << secret;
  }
  ordered_json doc = Body(got);
  EXPECT_EQ(doc["providers"]["p1"]["headers"]["X-Api-Key"], "••••1234");
  EXPECT_EQ(doc["providers"]["p1"]["headers"]["X-Ref"], "${REF}") << "a reference is no secret";
  EXPECT_EQ(doc["imageGeneration"]["token"], "••••9876");
  EXPECT_EQ(doc["skillHub"]["markets"][1]["apiToken"], "••••8765");

  // The masked document sent back, the markets in another order: the stored values stay.
  std::swap(doc["skillHub"]["markets"][0], doc["skillHub"]["markets"][1]);
  doc["defaultModel"] = "m";
  auto put = Do("PUT", "/api/settings", WriteJSON(doc));
  ASSERT_EQ(put.code(), 200) << put.body();
  EXPECT_EQ(put.body().find("hdr-secret"), std::string::npos);
  auto global = ParseJSON(tmp_.Read("cfg/settings.json"));
  ASSERT_TRUE(global);
  EXPECT_EQ((*global)["providers"]["p1"]["headers"]["X-Api-Key"], "hdr-secret-value-1234");
  EXPECT_EQ((*global)["imageGeneration"]["token"], "img-secret-token-9876");
  // Searched as text, because the markets were swapped and their position in the file is not what
  // this line tests.
  EXPECT_NE(tmp_.Read("cfg/settings.json").find("market-token-bbbb8765"), std::string::npos);

  // Each edit breaks one match. X-New carries the ending of X-Api-Key's value and is still
  // refused, so headers are matched by name and not by ending alone. Likewise the renamed market
  // m3 cannot claim the token stored under its old ID, and bare bullets match nothing.
  struct Wrong {
    std::function<void(ordered_json&)> edit;
    const char* error;
  } wrong[] = {
      {[](ordered_json& d) { d["providers"]["p1"]["headers"]["X-Api-Key"] = "••••0000"; },
       "masked header \"X-Api-Key\" of provider \"p1\" does not match a stored value"},
      {[](ordered_json& d) { d["providers"]["p1"]["headers"]["X-New"] = "••••1234"; },
       "masked header \"X-New\" of provider \"p1\" does not match a stored value"},
      {[](ordered_json& d) { d["imageGeneration"]["token"] = "••••"; },
       "masked image generation token does not match a stored value"},
      {[](ordered_json& d) { d["skillHub"]["markets"][0]["id"] = "m3"; },
       "masked API token of skill market \"m3\" does not match a stored value"},
  };
  const std::string before = tmp_.Read("cfg/settings.json");
  for (const auto& tc : wrong) {
    // Fetched anew for each case, so one edit does not carry over into the next.
    ordered_json body = Body(Do("GET", "/api/settings"));
    tc.edit(body);
    auto refused = Do("PUT", "/api/settings", WriteJSON(body));
    EXPECT_EQ(refused.code(), 400) << tc.error;
    EXPECT_EQ(Body(refused)["error"], tc.error);
    EXPECT_EQ(tmp_.Read("cfg/settings.json"), before);
  }
}

}  // namespace
}  // namespace quarn::serve::manage
