// Knowledge bases from an editor: the official client SDK drives `quarn acp` through records,
// scans, runs, queries, schedules and MCP publishing over a configuration folder of the
// test's own, with the indexer's model on a loopback server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/cron/store.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace e2e_acp_kb {

using namespace std::chrono_literals;

// Climbs two levels from the area's source folder, so it holds only while that folder sits exactly
// two below the root that contains testsupport: from cmd/quarn, "acp" and "kb.mjs" give
// testsupport/acp/kb.mjs. The climb works on the path text alone, so a missing script goes
// unnoticed here.
std::filesystem::path SupportScript(std::string_view area, std::string_view name) {
  return testsupport::AreaSourceDir().parent_path().parent_path() / "testsupport" /
         std::string(area) / std::string(name);
}

// One run of the node script performs every step and returns the answers as a single JSON object.
// The checks then read that object, the requests the loopback server recorded, and the files left
// in the temporary folder. Most checks are EXPECT, so one wrong answer does not hide the rest;
// ASSERT guards values that later lines index or dereference. A second script finally starts the
// published entry.
TEST(ACPKnowledgeBasesSDK, CreateIndexQueryScheduleAndPublish) {
  const std::string binary = e2e::QuarnBinary();
  if (binary.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  testsupport::HttpTestServer provider;
  // The indexer's first answer waits, so a second scan finds the first job running.
  std::atomic<int> answers{0};
  provider.On("POST", "/v1/chat/completions",
              [&answers, answer = testsupport::Answer(R"({"links":[],"entities":[]})")](
                  const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
                // fetch_add returns the count before adding, so only the request that sees 0 waits
                // three seconds; later ones see 1, 2 and so on and are answered at once.
                if (answers.fetch_add(1) == 0) w.Sleep(3000ms);
                answer(req, w);
              });
  testsupport::TempDir tmp;
  const std::string sessions = (tmp.path() / "sessions").string();
  ordered_json settings = e2e::LoopSettings(provider.url("/v1"));
  // Naming the session folder in the settings lets this process open the same folder's cron store
  // after the script has ended.
  settings["sessionDir"] = sessions;
  tmp.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  // An entry that was there beforehand, to show that publishing keeps it and its first place.
  tmp.Write("config/mcp.json", R"({"mcpServers":[{"name":"first","command":"true"}]})");
  tmp.Write(
      "work/src/backoff.go",
      "package src\n\n// Backoff doubles the retry wait.\nfunc Backoff(n int) int { return n * "
      "2 }\n");
  tmp.Write("work/src/retry.md",
            "# Retry policy\nThe retry policy calls Backoff after a failure.\n");
  // It contains the queried word too, so only the ignore pattern accounts for its absence from the
  // file count and the sources.
  tmp.Write("work/src/scratch.tmp", "Backoff scratch notes\n");

  // The port varies with the process id to make clashes between parallel runs unlikely: pid 12345
  // leaves 3345, giving 50345. The result stays within 47000 to 55999.
  std::vector<std::string> env =
      e2e::QuarnEnv(tmp.path(), std::to_string(47000 + ::getpid() % 9000));
  env.push_back("QUARN_ACP_CRON_INTERVAL=200ms");
  std::string skipped;
  ordered_json out =
      e2e::RunSDKScript({"node", SupportScript("acp", "kb.mjs").string(), binary,
                         (tmp.path() / "work").string(), (tmp.path() / "work" / "src").string()},
                        env, 240s, skipped);
  // The skip reason must be looked at before the result, which need not hold any answers when a
  // reason is set.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(out.is_object()) << out.dump();

  // The checks, in order, each with its own answer.
  struct Refused {
    // The key of the step's answer under "rejected" in the script's output.
    const char* name;
    int code;
    const char* data_code;
    // Null leaves the text out of the table's comparison; badSchedule does so because only the
    // start of its message is checked, after the loop.
    const char* message;
  };
  // The two case rows show that names are matched exactly: "M1" is refused although "m1" is
  // configured. A missing name is the one row with the general code -32000 instead of -32602,
  // JSON-RPC's invalid params.
  const Refused table[] = {
      {"providerAlone", -32602, "knowledge_base_model_invalid",
       "provider and model must be configured together"},
      {"unknownProvider", -32602, "knowledge_base_provider_not_found",
       "provider \"nope\" is not configured"},
      {"modelCase", -32602, "knowledge_base_model_invalid",
       "model \"M1\" is not configured for provider \"loop\""},
      {"modeCase", -32602, "knowledge_base_mode_invalid",
       "unsupported knowledge base mode \"PLAN\""},
      {"thinking", -32602, "knowledge_base_thinking_invalid", "invalid thinking level \"warm\""},
      {"badSchedule", -32602, "knowledge_base_schedule_invalid", nullptr},
      {"relativeRoot", -32602, "knowledge_base_root_unavailable",
       "knowledge base root directory is unavailable: must be absolute"},
      {"noName", -32000, "knowledge_base_operation_failed", "knowledge base name is required"},
  };
  for (const Refused& r : table) {
    const ordered_json& got = out["rejected"][r.name];
    EXPECT_EQ(got["code"], r.code) << r.name << ": " << got.dump();
    EXPECT_EQ(got["data"]["code"], r.data_code) << r.name << ": " << got.dump();
    if (r.message != nullptr) {
      EXPECT_EQ(got["message"], r.message) << r.name;
    }
  }
  EXPECT_TRUE(out["rejected"]["badSchedule"]
                  .value("message", "")
                  .starts_with("invalid knowledge base schedule: unsupported schedule format"))
      << out["rejected"]["badSchedule"].dump();
  EXPECT_EQ(out["disabledScan"]["data"]["code"], "knowledge_base_disabled");
  EXPECT_EQ(out["disabledScan"]["message"],
            "knowledge base is disabled: " + out["disabledId"].get<std::string>());

  // Two scans during one job: the second joined it, and exactly one more run followed.
  EXPECT_EQ(out["scans"], (ordered_json{false, true}));
  EXPECT_EQ(out["runCount"], 2) << out.dump();
  EXPECT_EQ(out["runStatuses"], (ordered_json{"completed", "completed"}));
  EXPECT_EQ(out["activeRuns"], 1);
  EXPECT_EQ(out["snapshotFiles"], 2);  // the ignored *.tmp is not indexed
  EXPECT_EQ(out["runGetMissing"]["data"]["code"], "knowledge_base_unindexed");
  // Only membership is checked, so other hits and their order are free. Paths are relative to the
  // base's root, hence no "src/" in front.
  EXPECT_NE(std::find(out["queryPaths"].begin(), out["queryPaths"].end(), "backoff.go"),
            out["queryPaths"].end())
      << out["queryPaths"].dump();
  // Here the whole list and its order are fixed. Two plain strings in braces build a JSON array,
  // not a key and value.
  EXPECT_EQ(out["sources"], (ordered_json{"backoff.go", "retry.md"}));
  EXPECT_EQ(out["blankQuery"]["message"], "id and query are required");
  EXPECT_EQ(out["blankId"]["data"]["code"], "invalid_params");
  EXPECT_EQ(out["missing"]["code"], -32602);
  EXPECT_EQ(out["missing"]["message"], "knowledge base was not found");

  // The rename kept what it did not name.
  const ordered_json& renamed = out["renamed"];
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["rootDir"], (tmp.path() / "work" / "src").string());
  EXPECT_EQ(renamed["provider"], "loop");
  EXPECT_EQ(renamed["model"], "m1");
  EXPECT_EQ(renamed["preprocessProfile"], "code");
  // A single string in braces still builds a one-element array, which is the shape expected here.
  EXPECT_EQ(renamed["ignoreGlobs"], (ordered_json{"*.tmp"}));
  EXPECT_EQ(out["renamedStatus"], "unindexed");

  // The first run asked the model with the stored key, the run after the key change (the
  // rename dropped the index, so it could not reuse the files) with the new one.
  auto requests = provider.requests();
  // With at least two requests, front and back are different ones. The exact number is left open.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front().Header("Authorization"), "Bearer sk-loop");
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer sk-rotated-0123");

  EXPECT_EQ(out["afterClear"], "unindexed");
  EXPECT_EQ(out["sourcesAfterClear"], ordered_json::array());
  EXPECT_EQ(out["queryAfterClear"]["data"]["code"], "knowledge_base_unindexed");

  const std::string id = out["id"].get<std::string>();
  // The job id is a fixed prefix plus the base's id; the store lookup below builds the same key.
  EXPECT_EQ(out["cronCompleted"]["jobId"], "knowledge-base-index:" + id);
  EXPECT_EQ(out["cronCompleted"]["status"], "success");
  EXPECT_EQ(out["scheduleOn"]["schedule"], "@hourly");
  EXPECT_EQ(out["scheduleOn"]["configured"], true);
  EXPECT_EQ(out["scheduleOn"]["rootAvailable"], true);
  EXPECT_EQ(out["scheduleOff"]["enabled"], false);
  EXPECT_EQ(out["scheduleOff"]["schedule"], "");
  EXPECT_EQ(out["scheduleOff"]["configured"], false);
  // With the schedule off, the member is absent altogether, not empty or null.
  EXPECT_FALSE(out["scheduleOff"].contains("nextRun"));
  ASSERT_TRUE(dao::CloseDatabases());
  cron::SQLiteCronStore jobs(sessions);
  auto job = jobs.Get("knowledge-base-index:" + id);
  // Stops here if a job came back, because the next line reads the error. Its text is checked as
  // well, so that a store failing for another reason does not pass for a removed job.
  ASSERT_FALSE(job);
  EXPECT_NE(job.error().message().find("not found"), std::string::npos);

  // Published: one entry per base, the later switch-off in its place.
  EXPECT_EQ(out["apply"],
            (ordered_json{{"id", id}, {"name", "knowledge-" + id}, {"enabled", true}}));
  EXPECT_EQ(out["applyOff"]["enabled"], false);
  // Publishing an unknown base answers -32000, while the lookup of a missing one above answers
  // -32602.
  EXPECT_EQ(out["applyMissing"]["code"], -32000);
  EXPECT_EQ(out["applyMissing"]["data"]["code"], "knowledge_base_not_found");
  auto mcp_text = ReadFile(tmp.path() / "config" / "mcp.json");
  ASSERT_TRUE(mcp_text);
  auto mcp = ParseJSON(*mcp_text);
  ASSERT_TRUE(mcp) << *mcp_text;
  const ordered_json& servers = (*mcp)["mcpServers"];
  // The earlier entry plus one for each of the two bases. Had switching off appended an entry
  // instead of changing the existing one, there would be four.
  ASSERT_EQ(servers.size(), 3u) << *mcp_text;
  EXPECT_EQ(servers[0]["name"], "first");
  EXPECT_EQ(servers[1]["name"], "knowledge-" + id);
  // Switching off keeps the entry and its command, which is why it can still be started below.
  EXPECT_EQ(servers[1]["enabled"], false);
  EXPECT_EQ(servers[1]["type"], "stdio");
  EXPECT_EQ(servers[1]["args"], (ordered_json{"knowledge-mcp", "serve", "--knowledge-base", id}));
  EXPECT_EQ(servers[2]["name"], "knowledge-" + out["disabledId"].get<std::string>());
  EXPECT_EQ(out["deleteMissing"]["message"], "knowledge base was not found");
  // The listing holds this base alone, although the MCP file also has an entry for the disabled
  // one.
  EXPECT_EQ(out["listed"], (ordered_json{id}));

  // An agent starting the entry finds the search tool.
  const std::string command = servers[1]["command"].get<std::string>();
  // An agent may start the command from any working folder, where a relative path would not
  // resolve.
  EXPECT_TRUE(std::filesystem::path(command).is_absolute()) << command;
  // The arguments travel as one JSON string, so the script receives the published array with its
  // boundaries intact. The environment is the first script's, which points the server at the same
  // configuration.
  ordered_json listed =
      e2e::RunSDKScript({"node", SupportScript("mcp", "entry_client.mjs").string(), command,
                         servers[1]["args"].dump()},
                        env, 120s, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(listed["tools"], (ordered_json{"search_knowledge_base"})) << listed.dump();
}

}  // namespace e2e_acp_kb
}  // namespace quarn::cli
