// Skills, MCP servers and scheduled jobs of `quarn acp` as an editor's pages use them: the
// official client SDK drives the built binary over a configuration folder of the test's own,
// with the provider on a loopback server and the server's scheduler ticking fast.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

std::string CronScript() {
  return (testsupport::AreaSourceDir() / "../../testsupport/acp/cron.mjs").string();
}

std::vector<std::string> CronEnv(const testsupport::TempDir& tmp) {
  std::vector<std::string> env =
      e2e::QuarnEnv(tmp.path(), std::to_string(43000 + ::getpid() % 9000));
  env.push_back("QUARN_ACP_CRON_INTERVAL=200ms");
  return env;
}

// Answers prompts at once (after a short delay, so a run's answer comes before its end),
// fails the ones that ask for it and never answers the ones that stall.
void ServeCronChat(testsupport::HttpTestServer& provider) {
  auto answer = testsupport::Delayed(300ms, testsupport::Answer("Done."));
  auto fail = testsupport::Json(500, R"({"error":{"message":"scripted failure"}})");
  auto stall = testsupport::Stall();
  provider.On("POST", "/v1/chat/completions",
              [=](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
                if (req.body.find("STALL-ME") != std::string::npos) return stall(req, w);
                if (req.body.find("FAIL-ME") != std::string::npos) return fail(req, w);
                answer(req, w);
              });
}

TEST(ACPCronSDK, SkillsMCPAndJobsFromAnEditor) {
  const std::string binary = e2e::QuarnBinary();
  if (binary.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  testsupport::HttpTestServer provider;
  ServeCronChat(provider);
  testsupport::TempDir tmp;
  const auto work = tmp.path() / "work";
  const auto other = tmp.path() / "other";
  std::filesystem::create_directories(other);
  tmp.Write("work/.quarn/skills/deploy-notes/SKILL.md",
            "---\nname: deploy-notes\ndescription: How releases are written up\n---\n"
            "Write release notes as a list.\n");
  const auto settings_file = tmp.Write(
      "config/settings.json", WriteJSON(e2e::LoopSettings(provider.url("/v1")), {.indent = 2}));

  std::string skipped;
  const auto started = std::chrono::steady_clock::now();
  ordered_json out =
      e2e::RunSDKScript({"node", CronScript(), "main", binary, work.string(), other.string()},
                        CronEnv(tmp), 240s, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(out.is_object() && !out.contains("error")) << out.dump();

  // Skills: switched off and on for the project, the key gone once nothing is disabled, a
  // hand-edited list normalised, and the refusals.
  EXPECT_EQ(out["skillsKeyAfterEnable"], false);
  EXPECT_EQ(out["normalised"], (ordered_json{"alpha", "deploy-notes", "zeta"}));
  EXPECT_EQ(out["normalisedFile"]["disabled"], out["normalised"]);
  EXPECT_EQ(out["relative"]["data"]["code"], "skills_unavailable");
  EXPECT_EQ(out["relative"]["message"], "cwd must be an absolute path");
  EXPECT_EQ(out["otherProject"]["code"], -32000);
  EXPECT_EQ(out["otherProject"]["data"]["code"], "skill_not_found");
  EXPECT_EQ(out["otherProject"]["message"], "skill \"deploy-notes\" is not available");
  EXPECT_EQ(out["noEnabled"]["data"]["code"], "invalid_params");

  // MCP: secrets never shown, the masked round trip and the refusals leave the file as it was.
  EXPECT_EQ(out["secretsShown"], ordered_json::array());
  EXPECT_EQ(out["mcpSetView"][0]["headers"][0],
            (ordered_json{{"name", "Authorization"}, {"value", "***"}}));
  EXPECT_EQ(out["mcpSetView"][1]["type"], "stdio");
  EXPECT_EQ(out["maskedRoundTripUnchanged"], true);
  EXPECT_EQ(out["fileAfterRefusals"], true);
  EXPECT_EQ(out["maskedWithoutStored"]["data"]["code"], "mcp_server_invalid");
  EXPECT_EQ(out["maskedWithoutStored"]["message"],
            "server docs: headers \"X-New\" has no stored value to keep");
  EXPECT_EQ(out["urlWithoutType"]["message"], "server web: stdio transport requires a command");
  EXPECT_EQ(out["capitalType"]["message"], "server web: type must be one of stdio, http, sse");
  EXPECT_EQ(out["notWritable"]["data"]["code"], "mcp_field_not_allowed");
  EXPECT_EQ(out["notWritable"]["data"]["field"], "alpha");
  EXPECT_EQ(out["projectFile"]["mcpServers"][0]["name"], "proj");
  EXPECT_EQ(out["unknownSession"]["data"]["code"], "mcp_scope_invalid");
  EXPECT_EQ(out["unknownSession"]["message"], "session \"no-such-session\" is not active");
  EXPECT_EQ(out["scopeCase"]["message"], "MCP scope must be global or project");
  auto mcp_file = ReadFile((tmp.path() / "config/mcp.json").string());
  ASSERT_TRUE(mcp_file);
  EXPECT_NE(mcp_file->find("Bearer secret-docs-token"), std::string::npos) << *mcp_file;
  EXPECT_NE(mcp_file->find("tok-123"), std::string::npos) << *mcp_file;

  // Cron: a bare job is an enabled one-shot yolo job of the work directory.
  EXPECT_EQ(out["listRunning"], true);
  const ordered_json& plain = out["plain"];
  EXPECT_EQ(plain["oneshot"], true);
  EXPECT_EQ(plain["enabled"], true);
  EXPECT_EQ(plain["mode"], "yolo");
  EXPECT_EQ(plain["prompt"], "  Write notes");
  EXPECT_EQ(plain["workDir"], work.string());
  EXPECT_EQ(plain["runCount"], 0);
  EXPECT_EQ(plain["lastStatus"], "");
  EXPECT_FALSE(plain.contains("nextRun"));
  const std::string created = plain.value("createdAt", "");
  EXPECT_EQ(created.size(), 20u) << created;
  EXPECT_TRUE(created.ends_with("Z")) << created;
  EXPECT_EQ(
      out["plainEvent"],
      (ordered_json{{"event", "cron_completed"}, {"jobId", plain["id"]}, {"status", "success"}}));

  EXPECT_EQ(out["updatedToDaily"]["oneshot"], false);
  EXPECT_TRUE(out["updatedToDaily"].contains("nextRun"));

  EXPECT_EQ(out["runAnswer"]["triggered"], true);
  EXPECT_EQ(out["runAnswer"]["ok"], true);
  EXPECT_EQ(out["runEvent"]["answeredBefore"], true);
  EXPECT_EQ(out["runEvent"]["event"]["status"], "success");
  EXPECT_EQ(out["failedEvent"]["status"], "failed");

  EXPECT_EQ(out["createWithId"]["data"]["code"], "cron_field_not_allowed");
  EXPECT_EQ(out["createWithId"]["data"]["field"], "id");
  EXPECT_EQ(out["badMode"]["data"]["code"], "cron_mode_invalid");
  EXPECT_EQ(out["removeUnknown"]["code"], -32000);
  EXPECT_EQ(out["removeUnknown"]["data"]["code"], "cron_job_not_found");
  EXPECT_EQ(out["updateUnknown"]["data"]["code"], "cron_job_not_found");
  EXPECT_EQ(out["updateUnknown"]["message"], "cron job \"cron-missing\" not found");
  EXPECT_EQ(out["removed"]["deleted"], true);
  // Newest first; the maintenance job stays out of sight.
  EXPECT_EQ(out["finalNames"], (ordered_json{"manual", "daily", "tick", "notes"}));

  // End of input while a job waits on the provider: the job is cancelled and the server ends.
  EXPECT_EQ(out["exitCode"], 0);
  EXPECT_LT(out.value("exitSeconds", 99.0), 30.0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200s);
  auto settings_text = ReadFile(settings_file.string());
  ASSERT_TRUE(settings_text);
  EXPECT_NE(settings_text->find("\"providers\""), std::string::npos);
}

TEST(ACPCronSDK, TheSchedulerStartsOnceAProviderIsSaved) {
  const std::string binary = e2e::QuarnBinary();
  if (binary.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  testsupport::HttpTestServer provider;
  ServeCronChat(provider);
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "work");
  tmp.Write("config/settings.json", R"({"updateCheck": false, "retry": {"enabled": false}})");

  std::string skipped;
  ordered_json out = e2e::RunSDKScript({"node", CronScript(), "noprovider", binary,
                                        (tmp.path() / "work").string(), provider.url("/v1")},
                                       CronEnv(tmp), 120s, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(out.is_object() && !out.contains("error")) << out.dump();
  EXPECT_EQ(out["before"]["code"], -32000);
  EXPECT_EQ(out["before"]["data"]["code"], "cron_unavailable");
  EXPECT_EQ(out["before"]["message"], "ACP cron runtime prerequisites are unavailable");
  EXPECT_EQ(out["after"],
            (ordered_json{{"enabled", true}, {"running", true}, {"jobs", ordered_json::array()}}));
  EXPECT_EQ(out["exitCode"], 0);
}

}  // namespace
}  // namespace quarn::cli
