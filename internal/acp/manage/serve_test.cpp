/*
 * Drives the serve and channels configuration methods through their RPC names and checks both the
 * answers and the serve.json they leave behind. The fixture supplies a config directory, and the
 * tests write the file, send a patch as JSON text, then read the result back through a get, the
 * config loader or the raw file. The rejection tests compare the file's text exactly, so even a
 * rewrite with equal meaning would fail them. Others pin the order in which coupled fields win,
 * that credentials stay out of answers, and that hand-written members survive a save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/acp/manage/application.hpp"
#include "internal/acp/manage/manage_test_fixture.hpp"

namespace quarn::acp::manage {
namespace {

class ServeManage : public testing::ManageTest {
 protected:
  std::filesystem::path ServeFile() const { return config_dir() / "serve.json"; }
  // The patch is pasted in as text, neither parsed nor escaped, so a case can send null, 2.0 or an
  // array exactly as a client would. It must be valid JSON by itself.
  ordered_json Patch(std::string_view method, const std::string& patch) {
    return Call(std::string("quarn/manage/") + std::string(method) + "/patch",
                R"({"patch": )" + patch + "}");
  }
};

// Reading must work without a file and must not create one; only the first patch does.
TEST_F(ServeManage, NoFileGivesDefaultsAndAPatchCreatesAPrivateFile) {
  ordered_json view = Call("quarn/manage/serve/get", "")["result"];
  EXPECT_FALSE(std::filesystem::exists(ServeFile()));
  EXPECT_EQ(view["api"]["listen"], "127.0.0.1:7872");
  EXPECT_EQ(view["api"]["backgroundRunMaxSeconds"], 57600);
  EXPECT_EQ(view["api"]["logLevel"], "info");
  EXPECT_EQ(view["agent"]["budgetPressureThreshold"], 0.2);
  EXPECT_EQ(view["features"]["memory"], true);
  // Counts the top-level members, so a section added to the view has to be added here as well.
  EXPECT_EQ(view.size(), 8u);
  ordered_json channels = Call("quarn/manage/channels/get", "")["result"];
  // Compared as text, which also pins the order of the members and shows that the credentials
  // appear only as configured flags.
  EXPECT_EQ(WriteJSON(channels),
            R"({"artifact":false,"wechat":{"enabled":false,"workDir":"","autoTyping":false,)"
            R"("credentialConfigured":false},"feishu":{"enabled":false,"workDir":"",)"
            R"("appIDConfigured":false,"appSecretConfigured":false}})");
  EXPECT_FALSE(std::filesystem::exists(ServeFile()));

  ordered_json patched = Patch("serve", R"({"cron": {"interval": 45}})");
  ASSERT_TRUE(patched.contains("result")) << patched.dump();
  EXPECT_EQ(patched["result"]["cron"]["interval"], 45);
  // The file can hold tokens and app secrets, so it must be readable by its owner alone, and the
  // directory is closed to others too.
  EXPECT_EQ(Mode(ServeFile()), 0600u);
  EXPECT_EQ(Mode(config_dir()), 0700u);
  // A name containing tmp would be a leftover of the save.
  for (const auto& entry : std::filesystem::directory_iterator(config_dir())) {
    EXPECT_FALSE(entry.path().filename().string().find("tmp") != std::string::npos) << entry.path();
  }
}

TEST_F(ServeManage, EveryWritableKeyReadsBack) {
  // Leaves out agent.backgroundRunMaxSecs and four of the features switches, so their values below
  // can come only from the coupling or the defaults. The autopilot flag is left out as well: with
  // it on, defaultMode would read back as yolo and not as plan.
  const std::string patch = R"({
    "api": {"listen": " 127.0.0.1:9000 ", "defaultMode": " plan ", "defaultThinkingLevel": "high",
            "enableSubAgents": true, "enableDelegate": true, "enableWorkflows": true,
            "enableWebSearch": true, "enableBrowser": true, "enableArtifact": true,
            "enableA2AMaster": true, "toolVisibility": {"mode": "none", "detail": "expanded"},
            "systemPromptMode": "ignore", "requestTimeoutSeconds": 60,
            "backgroundRunMaxSeconds": 600, "maxConcurrentRequests": 0, "logLevel": "warn",
            "session": {"idleTimeoutSeconds": 30, "maxSessions": 0}},
    "features": {"openAIAPI": false},
    "webUI": {"enabled": false, "dir": "/srv/ui"},
    "cron": {"enabled": false, "interval": 90},
    "memory": {"enabled": false, "path": " /m/memory.md "},
    "security": {"smartApprovals": false},
    "agent": {"maxTurns": 12, "budgetPressure": false, "contextPressure": false,
              "budgetPressureThreshold": 0, "contextPressureThreshold": 1,
              "runStaleTimeoutSeconds": 5, "runMaxDurationSeconds": 7}})";
  ordered_json patched = Patch("serve", patch);
  ASSERT_TRUE(patched.contains("result")) << patched.dump();
  ordered_json got = Call("quarn/manage/serve/get", "")["result"];
  // The patch answers from memory and the get from the file, so equal text shows that nothing
  // changed on the way through the save and the reload.
  EXPECT_EQ(WriteJSON(got), WriteJSON(patched["result"]));
  EXPECT_EQ(got["api"]["listen"], "127.0.0.1:9000");
  EXPECT_EQ(got["api"]["defaultMode"], "plan");
  EXPECT_EQ(got["api"]["logLevel"], "warn");
  EXPECT_EQ(got["api"]["enableDelegate"], true);
  EXPECT_EQ(got["api"]["enableWorkflows"], true);
  EXPECT_EQ(got["api"]["backgroundRunMaxSeconds"], 600);
  EXPECT_EQ(got["agent"]["backgroundRunMaxSecs"], 600) << "coupled with the API's";
  // Not sent in the patch: it follows api.enableSubAgents, as features.webUI below follows
  // webUI.enabled.
  EXPECT_EQ(got["features"]["multiAgent"], true);
  EXPECT_EQ(got["features"]["webUI"], false);
  EXPECT_EQ(got["memory"]["path"], " /m/memory.md ") << "kept as sent";
  // Zero is a valid threshold and must not be taken for an unset one, which would bring back the
  // default of 0.2.
  EXPECT_EQ(got["agent"]["budgetPressureThreshold"], 0);
  EXPECT_EQ(got["features"]["openAIAPI"], false);
}

TEST_F(ServeManage, CoupledFieldsFollowTheLaterSection) {
  struct Case {
    const char* patch;
    std::vector<std::pair<std::string, ordered_json>> expect;  // "section.key" -> value
  };
  // The order in the patch text does not matter. The fourth case writes api before agent, yet
  // agent is applied first, so 900 is set and then replaced by 600 from api. In the fifth,
  // autopilot turns the requested plan into yolo and switches sub-agents on in both places.
  const Case cases[] = {
      {R"({"api": {"enableSubAgents": false}, "features": {"multiAgent": true}})",
       {{"api.enableSubAgents", true}, {"features.multiAgent", true}}},
      {R"({"features": {"webUI": false}, "webUI": {"enabled": true}})",
       {{"webUI.enabled", true}, {"features.webUI", true}}},
      {R"({"cron": {"enabled": true}, "features": {"cron": false}})",
       {{"cron.enabled", false}, {"features.cron", false}}},
      {R"({"api": {"backgroundRunMaxSeconds": 600}, "agent": {"backgroundRunMaxSecs": 900}})",
       {{"api.backgroundRunMaxSeconds", 600}, {"agent.backgroundRunMaxSecs", 600}}},
      {R"({"autopilotMode": true, "api": {"defaultMode": "plan"}})",
       {{"api.defaultMode", "yolo"}, {"api.enableSubAgents", true}, {"features.multiAgent", true}}},
  };
  for (const Case& c : cases) {
    // Each case starts from the defaults; otherwise a switch set by the case before could make
    // this one pass. Removing a file that does not exist is no error.
    std::filesystem::remove(ServeFile());
    ordered_json answer = Patch("serve", c.patch);
    ASSERT_TRUE(answer.contains("result")) << c.patch << answer.dump();
    ordered_json got = Call("quarn/manage/serve/get", "")["result"];
    for (const auto& [path, value] : c.expect) {
      // Splits at the first dot, so "cron.enabled" gives section cron and key enabled.
      const auto dot = path.find('.');
      const std::string section = path.substr(0, dot), key = path.substr(dot + 1);
      // Checked twice: in the patch's own answer and, on the next line, in what a new get reads
      // from the file.
      EXPECT_EQ(answer["result"][section][key], value) << c.patch << " answer " << path;
      EXPECT_EQ(got[section][key], value) << c.patch << " read back " << path;
    }
  }
}

TEST_F(ServeManage, RejectedServePatchesLeaveTheFileAlone) {
  // Spacing and the top-level form of listen and auth are part of the comparison, so a save that
  // only reformatted the file would be noticed.
  constexpr std::string_view kStored = R"({"listen": "127.0.0.1:1", "auth": {"tokens": ["t"]}})";
  Write(ServeFile(), kStored);
  struct Case {
    std::string patch, code, message, field;
  };
  // An array is refused by the object decoder with its general message, while null counts as an
  // empty object and gets the section's own error. With tokens and auth both unknown, auth is
  // named because it sorts first. In the last case agent.maxTurns is already applied in memory
  // when webUI.dir fails, and still nothing may be saved.
  const Case cases[] = {
      {"{}", "invalid_params", "patch object with at least one allowed section is required", ""},
      {"null", "invalid_params", "patch object with at least one allowed section is required", ""},
      {R"({"agent": {"maxTurns": 3}, "channels": {}})", "serve_field_not_allowed",
       "serve config section \"channels\" is not writable", "channels"},
      {R"({"api": []})", "invalid_params", "params must be a JSON object", ""},
      {R"({"api": {"session": 5}})", "invalid_params", "params must be a JSON object", ""},
      {R"({"api": {"tokens": [], "auth": {}}})", "serve_field_not_allowed",
       "field \"auth\" is not allowed", "auth"},
      {R"({"security": null})", "serve_field_invalid",
       "field security: a non-empty object is required", "security"},
      {R"({"api": {"session": {}}})", "serve_field_invalid",
       "field api.session: a non-empty object is required", "api.session"},
      {R"({"api": {"session": {"idleTimeoutSeconds": null}}})", "serve_field_invalid",
       "field api.session.idleTimeoutSeconds: an integer >= 1 is required",
       "api.session.idleTimeoutSeconds"},
      {R"({"api": {"defaultMode": "PLAN"}})", "serve_field_invalid",
       "field defaultMode: mode must be one of agent, plan, yolo, os", "defaultMode"},
      {R"({"api": {"logLevel": "DEBUG"}})", "serve_field_invalid",
       "field logLevel: logLevel must be one of debug, info, warn, error", "logLevel"},
      {R"({"api": {"requestTimeoutSeconds": 0}})", "serve_field_invalid",
       "field requestTimeoutSeconds: an integer >= 1 is required", "requestTimeoutSeconds"},
      {R"({"api": {"toolVisibility": {"mode": "all"}}})", "serve_field_invalid",
       "field toolVisibility.mode: mode must be one of content, sse_event, none",
       "toolVisibility.mode"},
      {R"({"agent": {"budgetPressureThreshold": 1.5}})", "serve_field_invalid",
       "field budgetPressureThreshold: a number between 0 and 1 is required",
       "budgetPressureThreshold"},
      {R"({"agent": {"contextPressureThreshold": -0.1}})", "serve_field_invalid",
       "field contextPressureThreshold: a number between 0 and 1 is required",
       "contextPressureThreshold"},
      {R"({"agent": {"maxTurns": 2.0}})", "serve_field_invalid",
       "field maxTurns: an integer >= 1 is required", "maxTurns"},
      {R"({"cron": {"interval": "5"}})", "serve_field_invalid",
       "field cron.interval: an integer >= 1 is required", "cron.interval"},
      {R"({"memory": {"path": 3}})", "serve_field_invalid",
       "field memory.path: value must be a string", "memory.path"},
      {R"({"autopilotMode": null})", "serve_field_invalid",
       "field autopilotMode: a boolean value is required", "autopilotMode"},
      {R"({"agent": {"maxTurns": 3}, "webUI": {"dir": "   "}})", "serve_field_invalid",
       "field webUI.dir: a non-empty string is required", "webUI.dir"},
  };
  for (const Case& c : cases) {
    ordered_json answer = Patch("serve", c.patch);
    EXPECT_EQ(Code(answer), c.code) << c.patch;
    EXPECT_EQ(Message(answer), c.message) << c.patch;
    // The JSON-RPC code for invalid params; the finer reason is the string code checked above.
    EXPECT_EQ(answer["error"]["code"], -32602) << c.patch;
    // An empty field marks the cases whose error names no field, so there is nothing to compare.
    if (!c.field.empty()) {
      EXPECT_EQ(answer["error"]["data"]["field"], c.field) << c.patch;
    }
    EXPECT_EQ(Read(ServeFile()), kStored) << c.patch;
  }
  ordered_json section = Patch("serve", R"({"channels": {}})");
  EXPECT_EQ(WriteJSON(section["error"]["data"]["allowed"]),
            R"(["agent","api","autopilotMode","cron","features","memory","security","webUI"])");
  // The patch sends every before at, but the error names at, the first in byte order, and lists
  // both under rejected. The valid key enabled is not among them, and nothing is applied.
  ordered_json key = Patch("serve", R"({"cron": {"every": 1, "at": 2, "enabled": true}})");
  EXPECT_EQ(WriteJSON(key["error"]["data"]),
            R"({"code":"serve_field_not_allowed","field":"at","rejected":["at","every"],)"
            R"("allowed":["enabled","interval"]})");
}

TEST_F(ServeManage, UnparsableFileIsUnavailableAndKept) {
  // Cut off after the colon, so the JSON cannot parse.
  constexpr std::string_view kBroken = R"({"listen": )";
  Write(ServeFile(), kBroken);
  for (const char* method : {"serve", "channels"}) {
    ordered_json got = Call(std::string("quarn/manage/") + method + "/get", "");
    EXPECT_EQ(Code(got), "serve_config_unavailable") << method;
    // This is a server error and not invalid params: the request was fine, the stored file was
    // not.
    EXPECT_EQ(got["error"]["code"], -32000);
    EXPECT_TRUE(Message(got).starts_with("parse serve config ")) << Message(got);
    // One patch shows two orders of checking. For serve, artifact is an unknown section and is
    // refused before the file is read. For channels, the broken file is reported first, although
    // cron is no channel section.
    ordered_json patched = Patch(method, R"({"artifact": true, "cron": {"interval": 5}})");
    EXPECT_EQ(Code(patched), std::string(method) == "serve" ? "serve_field_not_allowed"
                                                            : "serve_config_unavailable");
  }
  // With known sections only, serve gets as far as loading the file and reports it. The broken
  // text must then still be there for the user to repair.
  EXPECT_EQ(Code(Patch("serve", R"({"cron": {"interval": 5}})")), "serve_config_unavailable");
  EXPECT_EQ(Read(ServeFile()), kBroken);
}

// ---- channels ----

TEST_F(ServeManage, ChannelCredentialsAreWriteOnly) {
  // Credentials go in through the patch but come back only as configured flags. The spaces around
  // the app id and the work directory are there to show the trimming.
  ordered_json answer = Patch("channels", R"({
      "feishu": {"enabled": true, "appId": "  cli-app  ", "appSecret": "feishu-secret-value"},
      "wechat": {"credPath": "/creds/wx.json", "workDir": " /w ", "autoTyping": true}})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(WriteJSON(answer["result"]),
            R"({"artifact":false,"wechat":{"enabled":false,"workDir":"/w","autoTyping":true,)"
            R"("credentialConfigured":true},"feishu":{"enabled":true,"workDir":"",)"
            R"("appIDConfigured":true,"appSecretConfigured":true}})");
  // The serve view reads the same file, so it is searched as well. The app id and the credential
  // path count as private here, not just the secret.
  for (const char* method : {"channels", "serve"}) {
    const std::string text = WriteJSON(Call(std::string("quarn/manage/") + method + "/get", ""));
    EXPECT_EQ(text.find("feishu-secret"), std::string::npos) << method;
    EXPECT_EQ(text.find("cli-app"), std::string::npos) << method;
    EXPECT_EQ(text.find("/creds/"), std::string::npos) << method;
  }
  // Loads the file directly, because no get method would show the stored app id.
  auto cfg = serve::config::LoadConfigFrom(ServeFile().string());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Channels.Feishu.AppID, "cli-app") << "stored trimmed";
  EXPECT_TRUE(cfg->Features.feishu) << "the feature follows the switch";

  // Clearing has its own flag, so leaving credPath out of a patch means keep it. Only that one
  // setting goes; the rest of wechat and all of feishu stay.
  ordered_json cleared = Patch("channels", R"({"wechat": {"clearCredPath": true}})");
  EXPECT_EQ(cleared["result"]["wechat"]["credentialConfigured"], false);
  EXPECT_EQ(cleared["result"]["wechat"]["workDir"], "/w") << "other settings kept";
  EXPECT_EQ(cleared["result"]["feishu"]["appSecretConfigured"], true);
  auto doc = ParseJSON(Read(ServeFile()));
  // The member is gone from the file, not left behind as an empty string.
  EXPECT_FALSE((*doc)["channels"]["wechat"].contains("credPath"));
}

TEST_F(ServeManage, RejectedChannelPatchesSaveNothing) {
  constexpr std::string_view kStored =
      R"({"channels": {"wechat": {"credPath": "/c", "enabled": false}}})";
  Write(ServeFile(), kStored);
  struct Case {
    std::string patch, code, message, field;
  };
  // A credential and its clear flag conflict by being present together, so clearCredPath false
  // next to credPath is refused too. When both feishu pairs conflict, the appId pair is reported
  // although the patch starts with appSecret. Unlike in serve, an unknown member inside a channel
  // gives serve_field_invalid, with the channel's name in the field.
  const Case cases[] = {
      {"{}", "invalid_params", "patch object with at least one allowed section is required", ""},
      {R"({"artifact": true, "slack": {}})", "serve_field_not_allowed",
       "channel config section \"slack\" is not writable", "slack"},
      {R"({"artifact": "yes"})", "serve_field_invalid",
       "field artifact: a boolean value is required", "artifact"},
      {R"({"wechat": []})", "serve_field_invalid", "field wechat: value must be an object",
       "wechat"},
      {R"({"wechat": null})", "serve_field_invalid", "field wechat: a non-empty object is required",
       "wechat"},
      {R"({"feishu": {}})", "serve_field_invalid", "field feishu: a non-empty object is required",
       "feishu"},
      {R"({"wechat": {"credPath": "/x", "clearCredPath": false}})", "serve_field_invalid",
       "field wechat.credPath: credPath and clearCredPath cannot both be set", "wechat.credPath"},
      {R"({"feishu": {"appSecret": "s", "clearAppSecret": true, "clearAppId": true,
          "appId": "a"}})",
       "serve_field_invalid", "field feishu.appId: appId and clearAppId cannot both be set",
       "feishu.appId"},
      {R"({"wechat": {"enabled": true, "token": "x"}})", "serve_field_invalid",
       "field wechat.token: field is not allowed", "wechat.token"},
      {R"({"feishu": {"appSecret": "   "}})", "serve_field_invalid",
       "field feishu.appSecret: a non-empty string is required", "feishu.appSecret"},
  };
  for (const Case& c : cases) {
    ordered_json answer = Patch("channels", c.patch);
    EXPECT_EQ(Code(answer), c.code) << c.patch;
    EXPECT_EQ(Message(answer), c.message) << c.patch;
    EXPECT_EQ(answer["error"]["code"], -32602) << c.patch;
    if (!c.field.empty()) {
      EXPECT_EQ(answer["error"]["data"]["field"], c.field) << c.patch;
    }
    // Matters most where a valid part comes with a bad one, such as artifact true beside slack:
    // the valid part must not be saved by itself.
    EXPECT_EQ(Read(ServeFile()), kStored) << c.patch;
  }
  EXPECT_EQ(WriteJSON(Patch("channels", R"({"x": 1})")["error"]["data"]["allowed"]),
            R"(["artifact","feishu","wechat"])");
}

TEST_F(ServeManage, SaveKeepsEveryHandWrittenMember) {
  // Both shapes, tokens, hooks, CORS and members this version does not model.
  constexpr std::string_view kHand = R"({
  "api": {"auth": {"enabled": true, "tokens": ["tok-one", "tok-two"]},
          "cors": {"enabled": true, "allowOrigins": ["http://a"]},
          "allowedWorkDirs": ["/w1"], "provider": "loop"},
  "model": "m1",
  "sandbox": {"enabled": true, "level": "strict"},
  "hooks": {"pre_tool_call": "/pre.sh", "postToolCall": "/post.sh"},
  "security": {"allowed_work_dirs": ["/s"], "smartApprovals": false},
  "channels": {"wechat": {"cred_path": "/wx", "allowedUsers": ["u1"], "ilinkBaseURL": "x"},
               "feishu": {"app_secret": "sec", "domain": "lark"}},
  "cron": {"interval": 10},
  "future": {"keep": 1.50}
})";
  Write(ServeFile(), kHand);
  // Loaded before the patch, as the reference for everything the save must not touch.
  auto before = serve::config::LoadConfigFrom(ServeFile().string());
  ASSERT_TRUE(before);
  ASSERT_TRUE(Patch("serve", R"({"cron": {"interval": 20}})").contains("result"));
  auto after = serve::config::LoadConfigFrom(ServeFile().string());
  ASSERT_TRUE(after);
  // Makes the one expected change on the old record by hand; the two must then serialise alike, so
  // a change to another modelled setting shows up in the next line.
  before->Cron.Interval = 20;
  EXPECT_EQ(serve::config::MarshalJSON(*after), serve::config::MarshalJSON(*before));
  EXPECT_EQ(after->API.auth.tokens, (std::vector<std::string>{"tok-one", "tok-two"}));
  EXPECT_TRUE(after->API.cors.enabled);
  // Written in the file as pre_tool_call, so this also shows that the underscore spelling is read
  // and survives the save.
  EXPECT_EQ(after->Hooks.PreToolCall, "/pre.sh");
  EXPECT_EQ(after->Channels.Feishu.AppSecret, "sec");
  // Keeping the number's text lets the test tell 1.50 from 1.5, which are equal as numbers. The
  // record comparison above cannot vouch for members that Config does not hold, so these are
  // checked in the file itself.
  auto doc = ParseJSON(Read(ServeFile()), {.keep_number_text = true});
  ASSERT_TRUE(doc);
  EXPECT_EQ(WriteJSON((*doc)["future"]), R"({"keep":1.50})");
  EXPECT_EQ((*doc)["channels"]["wechat"]["allowedUsers"], ordered_json::array({"u1"}));
  EXPECT_EQ((*doc)["channels"]["feishu"]["domain"], "lark");
  // If the old spelling stayed beside the new one, the file would hold two values for one setting.
  EXPECT_FALSE((*doc)["channels"]["wechat"].contains("cred_path")) << "moved to credPath";
  EXPECT_EQ((*doc)["channels"]["wechat"]["credPath"], "/wx");
}

}  // namespace
}  // namespace quarn::acp::manage
