// The management methods of `quarn acp` as an editor's settings and provider pages use them:
// the official client SDK drives the built binary over a configuration folder of the test's
// own, with providers on a loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

TEST(ACPManageSDK, SettingsAndProvidersFromAnEditor) {
  const std::string binary = e2e::QuarnBinary();
  if (binary.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  testsupport::HttpTestServer provider;
  // The stalled provider's chat never answers; the test must give up on its own.
  provider.On("POST", "/stall/chat/completions", testsupport::Stall());
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "work");

  ordered_json settings = e2e::LoopSettings(provider.url("/v1"));
  settings["providers"]["stall"] = {{"apiKey", "sk-stall-0123456789"},
                                    {"baseUrl", provider.url("/stall")},
                                    {"api", "openai-chat"},
                                    {"models", {{{"id", "s1"}}}}};
  // A key this version does not know, and a legacy key that the first save drops.
  settings["zz-later"] = {{"n", RawJSON("1.50")}, {"s", "é"}};
  settings["maxOutputTokens"] = 4096;
  const std::string text = WriteJSON(settings, {.indent = 2});
  const std::string later = R"("zz-later": {
    "n": 1.50,
    "s": "é"
  })";
  ASSERT_NE(text.find(later), std::string::npos) << text;
  const auto file = tmp.Write("config/settings.json", text);

  std::vector<std::string> env =
      e2e::QuarnEnv(tmp.path(), std::to_string(43000 + ::getpid() % 9000));
  env.push_back("ASAN_OPTIONS=detect_leaks=1");
  std::string skipped;
  ordered_json out = e2e::RunSDKScript(
      {"node", (testsupport::AreaSourceDir() / "../../testsupport/acp/manage.mjs").string(), binary,
       (tmp.path() / "work").string(), provider.url("/v1")},
      env, 120s, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(out.is_object()) << out.dump();

  // The patch kept unknown members' bytes, dropped the legacy key and left the file private.
  auto written = ReadFile(file);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(later), std::string::npos) << *written;
  EXPECT_EQ(written->find("maxOutputTokens"), std::string::npos) << *written;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = ParseJSON(*written);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["defaultMode"], "plan");
  EXPECT_EQ((*doc)["defaultThinkingLevel"], "high");
  EXPECT_EQ((*doc)["sandbox"]["enabled"], true);
  EXPECT_FALSE((*doc)["providers"].contains("extra"));
  EXPECT_FALSE((*doc)["providers"].contains("extra2"));

  EXPECT_EQ(out["loopKey"], "***");  // "sk-loop" is too short to show any of it
  EXPECT_EQ(out["notWritable"]["code"], -32602);
  EXPECT_EQ(out["notWritable"]["data"]["code"], "settings_field_not_allowed");
  EXPECT_EQ(out["notWritable"]["data"]["field"], "theme");
  EXPECT_EQ(out["unknownMethod"]["code"], -32601);
  EXPECT_EQ(out["unknownMethod"]["message"],
            "unknown management method \"quarn/manage/nothing/here\"");
  EXPECT_EQ(out["refusedDelete"]["data"]["code"], "provider_default_in_use");
  EXPECT_EQ(out["keysShown"], ordered_json::array());
  EXPECT_EQ(out["order"], (ordered_json{"settings", "test"}));
  EXPECT_EQ(out["test"]["ok"], false);
  EXPECT_EQ(out["test"]["provider"], "stall");
  EXPECT_EQ(out["test"]["model"], "s1");
  EXPECT_FALSE(out["test"].value("error", "").empty());
  EXPECT_LT(out.value("testSeconds", 99.0), 30.0);
}

}  // namespace
}  // namespace quarn::cli
