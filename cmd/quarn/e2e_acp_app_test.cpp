// The application, environment, serve and channel pages of an editor over `quarn acp`: the
// official client SDK drives the built binary over a configuration folder of the test's own,
// and the files it leaves are checked here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/serve/config/config.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

// Both shapes, the API's tokens, CORS, hooks, and members no version models.
constexpr std::string_view kHandWrittenServe = R"({
  "api": {
    "auth": {"enabled": true, "tokens": ["tok-hand-one", "tok-hand-two"]},
    "cors": {"enabled": true, "allowOrigins": ["http://127.0.0.1:3000"]},
    "provider": "loop",
    "enableDelegate": true,
    "logLevel": "error"
  },
  "model": "m1",
  "defaultWorkDir": "/srv/work",
  "sandbox": {"enabled": true, "level": "strict"},
  "allowedWorkDirs": ["/srv/work"],
  "hooks": {"pre_tool_call": "/hooks/pre.sh", "postToolCall": "/hooks/post.sh"},
  "security": {"allowed_work_dirs": ["/srv"], "smartApprovals": false},
  "channels": {
    "wechat": {"enabled": true, "cred_path": "/creds/wx.json", "allowedUsers": ["u1"]},
    "feishu": {"appId": "cli-hand", "app_secret": "hand-secret", "domain": "lark"}
  },
  "cron": {"enabled": true, "interval": 30},
  "notes": {"owner": "me", "ratio": 1.50}
})";

// One run of the client script yields a JSON object with a section per page; the test then checks
// each section and the files on disk. Error messages are compared word for word, so changing such
// a text in the server means changing it here.
TEST(ACPAppSDK, ApplicationEnvServeAndChannelsFromAnEditor) {
  const std::string binary = e2e::QuarnBinary();
  if (binary.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  testsupport::HttpTestServer provider;
  provider.On("POST", "/v1/chat/completions", testsupport::Answer("done"));
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "work");
  ordered_json settings = e2e::LoopSettings(provider.url("/v1"));
  // The note member and the zz-later key below are there to show that a patch leaves unfamiliar
  // settings alone.
  settings["sandbox"] = {{"level", "standard"}, {"passEnv", {"PATH", "LANG"}}, {"note", "mine"}};
  // Raw text, because a parsed number would be written back as 1.5 and lose its zero.
  settings["zz-later"] = {{"n", RawJSON("1.50")}};
  const auto settings_file = tmp.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  const auto hand = tmp.Write("hand-serve.json", kHandWrittenServe);

  std::vector<std::string> env =
      e2e::QuarnEnv(tmp.path(), std::to_string(43000 + (::getpid() + 7) % 9000));
  env.push_back("ASAN_OPTIONS=detect_leaks=1");
  // Receives the reason when the script cannot run here, so it is looked at before the result.
  std::string skipped;
  ordered_json out = e2e::RunSDKScript(
      {"node", (testsupport::AreaSourceDir() / "../../testsupport/acp/app.mjs").string(), binary,
       (tmp.path() / "work").string(), hand.string()},
      env, 120s, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(out.is_object()) << out.dump();

  // ---- application ----
  const ordered_json& a = out["application"];
  EXPECT_EQ(a["promptStop"], "end_turn");
  bool offered = false;
  // One request that names the tool is enough, whichever prompt sent it.
  for (const auto& req : provider.requests()) {
    offered = offered || req.body.find("\"publish_artifact\"") != std::string::npos;
  }
  EXPECT_TRUE(offered) << "the switch reached the session opened before the patch";
  // Shown trimmed; the settings file checked further down still holds it with its spaces.
  EXPECT_EQ(a["shownMode"], "plan");
  EXPECT_EQ(a["halfValid"]["data"]["code"], "application_field_invalid");
  EXPECT_EQ(a["halfValid"]["message"],
            "field approval.confirmBeforeWrite: a boolean value is required");
  // Five bad values, one message: the parentheses build a vector of five equal strings, compared
  // with the list the script collected.
  EXPECT_EQ(a["kinds"]["toolExecution.maxConcurrency"],
            ordered_json(std::vector<std::string>(
                5, "field toolExecution.maxConcurrency: an integer >= 1 is required")));
  EXPECT_EQ(a["kinds"]["compaction.reserveTokens"],
            ordered_json(std::vector<std::string>(
                2, "field compaction.reserveTokens: an integer >= 0 is required")));
  EXPECT_EQ(a["kinds"]["contextFiles.extraFiles"],
            (ordered_json{"field contextFiles.extraFiles: array entries must be non-empty strings",
                          "field contextFiles.extraFiles: an array of strings is required",
                          "field contextFiles.extraFiles: an array of strings is required"}));
  EXPECT_EQ(a["kinds"]["toolExecution.mode"][0],
            "field toolExecution.mode: must be parallel or sequential");
  EXPECT_EQ(a["kinds"]["defaults.defaultMode"][1],
            "field defaults.defaultMode: must be one of agent, plan, yolo, os");
  EXPECT_EQ(a["kinds"]["retry.enabled"][0], "field retry.enabled: a boolean value is required");
  // The client learns only whether a token is set; its value must not appear.
  EXPECT_EQ(a["unsetTokenConfigured"], false);
  EXPECT_EQ(a["realTokenConfigured"], true);
  EXPECT_EQ(a["tokenShown"], false);

  auto written = ReadFile(settings_file);
  ASSERT_TRUE(written);
  // Numbers keep their source text, which the 1.50 check below relies on.
  auto doc = ParseJSON(*written, {.keep_number_text = true});
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["defaultMode"], " plan ") << "stored with its spaces";
  // Only level changed, from standard to strict. The members come back in sorted order, although
  // note was written after passEnv.
  EXPECT_EQ(WriteJSON((*doc)["sandbox"]),
            R"({"level":"strict","note":"mine","passEnv":["PATH","LANG"]})");
  EXPECT_EQ(WriteJSON((*doc)["zz-later"]), R"({"n":1.50})");
  EXPECT_EQ((*doc)["retry"]["maxRetries"], 2);
  EXPECT_EQ((*doc)["retry"]["enabled"], false) << "a member the patch did not name";
  EXPECT_FALSE(doc->contains("compaction")) << "the refused patch wrote nothing";

  // ---- environment ----
  const ordered_json& e = out["env"];
  EXPECT_EQ(WriteJSON(e["listed"]), R"({"variables":[{"name":"ALPHA ONE","valueConfigured":true},)"
                                    R"({"name":"BETA","valueConfigured":true}]})");
  EXPECT_EQ(e["valuesShown"], false);
  EXPECT_EQ(e["equalsName"]["data"]["code"], "env_name_invalid");
  EXPECT_EQ(e["equalsName"]["message"], "set[0]: invalid environment variable name");
  EXPECT_EQ(e["duplicate"]["data"]["code"], "env_name_duplicate");
  // Counted from zero: the second of the two entries is the one reported.
  EXPECT_EQ(e["duplicate"]["data"]["index"], 1);
  EXPECT_EQ(e["conflict"]["data"]["code"], "env_name_conflict");
  EXPECT_EQ(e["conflict"]["data"]["name"], "GAMMA");
  // array() is needed for a single element, since some compilers take a braced lone value as that
  // value and not as a list.
  EXPECT_EQ(e["afterUnset"], ordered_json::array({"ALPHA ONE"}));
  EXPECT_EQ(e["broken"]["code"], -32000);
  EXPECT_EQ(e["broken"]["data"]["code"], "env_save_failed");
  // After the failed save the listing is an empty array, not an error.
  EXPECT_EQ(e["brokenListed"], ordered_json::array());

  // ---- serve ----
  const ordered_json& s = out["serve"];
  EXPECT_EQ(s["defaultListen"], "127.0.0.1:7872");
  // Asking for the defaults must not leave a file behind.
  EXPECT_EQ(s["createdByGet"], false);
  // Octal, so the JSON number is 384: read and write for the owner, nothing for others.
  EXPECT_EQ(s["fileMode"], 0600);
  EXPECT_EQ(s["logLevel"], "warn");
  // Both halves of each pair must agree, whether they hold true, false or a number.
  EXPECT_EQ(s["coupled"],
            (ordered_json{ordered_json::array({true, true}), ordered_json::array({true, true}),
                          ordered_json::array({false, false}), ordered_json::array({600, 600})}));
  // Both ends of the range are accepted: 0 and 1 come back as values, the other two attempts as
  // errors.
  EXPECT_EQ(
      s["thresholds"],
      (ordered_json{0, 1, "field budgetPressureThreshold: a number between 0 and 1 is required",
                    "field budgetPressureThreshold: a number between 0 and 1 is required"}));
  EXPECT_EQ(s["emptySession"]["message"], "field api.session: a non-empty object is required");
  EXPECT_EQ(s["nullTimeout"]["message"],
            "field api.session.idleTimeoutSeconds: an integer >= 1 is required");
  EXPECT_EQ(s["channelsSection"]["data"]["code"], "serve_field_not_allowed");
  EXPECT_EQ(s["handInterval"], 120);

  // The hand-written file lost nothing under the patch of one key: every value reads back the
  // same, and what the record does not model stays as written.
  const std::string serve_file = hand.string() + ".after";
  auto expected = serve::config::LoadConfigFrom(hand.string());
  auto after = serve::config::LoadConfigFrom(serve_file);
  ASSERT_TRUE(expected && after);
  // The patched key, 30 in the file, is the one change made to the expected record; equal dumps
  // then show that no other modelled value moved.
  expected->Cron.Interval = 120;
  EXPECT_EQ(serve::config::MarshalJSON(*after), serve::config::MarshalJSON(*expected));
  // Spelled out because both dumps above go through the same loader: a value it failed to read
  // would be missing from both and still compare equal.
  EXPECT_EQ(after->API.auth.tokens, (std::vector<std::string>{"tok-hand-one", "tok-hand-two"}));
  EXPECT_TRUE(after->API.cors.enabled);
  EXPECT_TRUE(after->API.enableDelegate);
  EXPECT_EQ(after->API.logLevel, "error");
  // The file spells this pre_tool_call and the wechat path cred_path, so the snake_case names are
  // read too.
  EXPECT_EQ(after->Hooks.PreToolCall, "/hooks/pre.sh");
  EXPECT_EQ(after->Channels.Wechat.CredPath, "/creds/wx.json");
  auto serve_doc = ParseJSON(*ReadFile(serve_file), {.keep_number_text = true});
  ASSERT_TRUE(serve_doc);
  // Read from the raw document, as the typed record cannot show members it does not model.
  EXPECT_EQ(WriteJSON((*serve_doc)["notes"]), R"({"owner":"me","ratio":1.50})");
  EXPECT_EQ((*serve_doc)["channels"]["wechat"]["allowedUsers"], ordered_json::array({"u1"}));
  EXPECT_EQ((*serve_doc)["channels"]["feishu"]["domain"], "lark");

  // ---- channels ----
  const ordered_json& c = out["channels"];
  EXPECT_EQ(c["set"]["wechat"]["credentialConfigured"], true);
  EXPECT_EQ(c["set"]["feishu"]["appIDConfigured"], true);
  EXPECT_EQ(c["secretsShown"], false);
  EXPECT_EQ(c["cleared"]["credentialConfigured"], false);
  // Setting and clearing one value in the same patch is refused, so neither request silently wins.
  EXPECT_EQ(c["together"]["message"],
            "field wechat.credPath: credPath and clearCredPath cannot both be set");
  EXPECT_EQ(c["allFour"]["message"], "field feishu.appId: appId and clearAppId cannot both be set");
  EXPECT_EQ(c["array"]["message"], "field wechat: value must be an object");
  EXPECT_EQ(c["unknownKey"]["message"], "field wechat.token: field is not allowed");
  EXPECT_EQ(c["unknownKey"]["data"]["code"], "serve_field_invalid");
  EXPECT_EQ(c["unknownSection"]["message"], "channel config section \"slack\" is not writable");
  EXPECT_EQ(c["final"]["wechat"]["enabled"], true) << "the refused patches saved nothing";
  EXPECT_EQ(c["final"]["artifact"], false);
}

}  // namespace
}  // namespace quarn::cli
