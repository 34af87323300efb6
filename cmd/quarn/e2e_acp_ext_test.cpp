// The product's extension methods of `quarn acp` as an editor meets them: the built binary over
// real pipes, a second process of the binary running a prompt on the same sessions database,
// and the editor naming, grouping, finding and widening afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

class ACPExtensionsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    std::filesystem::create_directories(tmp_.path() / "work");
    std::filesystem::create_directories(tmp_.path() / "extra");
    tmp_.Write("config/settings.json",
               WriteJSON(e2e::LoopSettings(provider_.url("/v1")), {.indent = 2}));
  }

  std::string binary_;
  std::string skipped_;
  // A bus port of this test's own, shared by both processes.
  std::string bus_port_ = std::to_string(43000 + ::getpid() % 9000);
  testsupport::HttpTestServer provider_;
  testsupport::TempDir tmp_;
};

TEST_F(ACPExtensionsBinary, AnotherProcessRunIsReportedAndTheEditorOrganisesTheSession) {
  provider_.Enqueue(testsupport::Answer("answered elsewhere"));
  std::vector<std::string> argv = {
      "node", (testsupport::AreaSourceDir() / "../../testsupport/acp/ext_peer.mjs").string(),
      binary_, (tmp_.path() / "work").string(), (tmp_.path() / "extra").string()};
  std::vector<std::string> env = e2e::QuarnEnv(tmp_.path(), bus_port_);
  ordered_json out = e2e::RunSDKScript(std::move(argv), std::move(env), 120s, skipped_);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(out.is_object()) << out.dump();
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["printExit"], 0) << out.dump();
  EXPECT_EQ(out["printOut"], "answered elsewhere");
  const std::string sid = out["sessionId"];

  // The run of the other process, as stored, is what the editor heard last.
  std::string stored_id, stored_status;
  {
    testsupport::ScopedEnv dir("QUARN_DIR", (tmp_.path() / "config").c_str());
    testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
    auto runs = session::ListSessionRuns(platform::SessionDir(), sid, 10);
    ASSERT_TRUE(runs && runs->size() == 1u);
    stored_id = (*runs)[0].ID;
    stored_status = (*runs)[0].Status;
  }
  EXPECT_EQ(stored_status, "completed");
  const ordered_json& events = out["runStatus"];
  ASSERT_FALSE(events.empty()) << out.dump();
  int outcomes = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e["runId"], stored_id) << e.dump();
    if (e["status"] == "completed") ++outcomes;
  }
  EXPECT_EQ(events.back()["status"], "completed") << events.dump();
  // The print run sends five lease notices (acquired, three state changes, released). Wakes
  // that arrive while a report runs are merged, but on a loaded machine none may overlap, so
  // the bound is one report per notice, never more.
  EXPECT_GE(outcomes, 1) << events.dump();
  EXPECT_LE(events.size(), 5u) << events.dump();

  EXPECT_EQ(out["setTitle"]["result"], ordered_json::object()) << out["setTitle"].dump();
  EXPECT_EQ(out["setMeta"]["result"]["pinned"], true) << out["setMeta"].dump();
  const ordered_json& found = out["listAll"]["result"]["sessions"];
  ASSERT_EQ(found.size(), 1u) << out["listAll"].dump();
  EXPECT_EQ(found[0]["sessionId"], sid);
  EXPECT_EQ(found[0]["title"], "Renamed here");
  EXPECT_EQ(found[0]["_meta"]["pinned"], true);
  EXPECT_EQ(found[0]["_meta"]["lastRun"]["status"], "completed");
  EXPECT_EQ(found[0]["_meta"]["lastRun"]["runId"], stored_id);
  EXPECT_EQ(out["projects"]["result"]["projects"][0]["sessionCount"], 1);
  const std::string extra = std::filesystem::canonical(tmp_.path() / "extra").string();
  EXPECT_EQ(out["extend"]["result"]["additionalDirectories"], ordered_json::array({extra}));
  EXPECT_EQ(out["workspaceEvent"]["additionalDirectories"], ordered_json::array({extra}));
  EXPECT_TRUE(out["attachments"]["result"]["attachments"].empty());
}

// An editor names the session the moment a prompt's answer arrives. The answer is sent before
// the run's durable finish and the lease's release, so the title meets the run at its end.
TEST_F(ACPExtensionsBinary, ATitleSetAsEachPromptIsAnsweredIsStored) {
  provider_.On("POST", "/v1/chat/completions", testsupport::Answer("answered"));
  ProcessOptions o;
  o.argv = {binary_, "acp"};
  o.cwd = (tmp_.path() / "work").string();
  o.extra_env = e2e::QuarnEnv(tmp_.path(), bus_port_);
  o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
  e2e::CollectedProcess acp(o, {.stdin_pipe = true, .stderr_too = false});
  ASSERT_TRUE(acp);
  // The answer to request `id`, once its line has arrived.
  auto call = [&](const std::string& id, std::string_view method,
                  const ordered_json& params) -> ordered_json {
    const ordered_json request = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    EXPECT_TRUE(acp.WriteStdin(WriteJSON(request) + "\n"));
    const std::string marker = R"("id":")" + id + R"(")";
    std::string line;
    acp.WaitUntil(
        [&](const std::string& out) {
          for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
               start = end + 1) {
            std::string_view candidate(out.data() + start, end - start);
            if (candidate.find(marker) != std::string_view::npos &&
                candidate.find(R"("method")") == std::string_view::npos) {
              line = candidate;
              return true;
            }
          }
          return false;
        },
        60s);
    auto doc = ParseJSON(line);
    return doc ? *doc : ordered_json();
  };
  ASSERT_TRUE(call("i", "initialize", {{"protocolVersion", 1}}).contains("result"));
  ordered_json made =
      call("n", "session/new", {{"cwd", o.cwd}, {"mcpServers", ordered_json::array()}});
  const std::string sid = made["result"].value("sessionId", "");
  ASSERT_FALSE(sid.empty()) << made.dump() << acp.Output();
  for (int round = 1; round <= 4; ++round) {
    const std::string n = std::to_string(round);
    ordered_json answered =
        call("p" + n, "session/prompt",
             {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "hello " + n}}}}});
    ASSERT_EQ(answered["result"]["stopReason"], "end_turn") << answered.dump();
    ordered_json named =
        call("t" + n, "quarn/session/setTitle", {{"sessionId", sid}, {"title", "Round " + n}});
    EXPECT_EQ(named["result"], ordered_json::object()) << "round " << n << ": " << named.dump();
  }
  ordered_json listed = call("l", "quarn/session/listAll", ordered_json::object());
  ASSERT_EQ(listed["result"]["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["sessions"][0]["title"], "Round 4") << listed.dump();
  acp.CloseStdin();
  ASSERT_TRUE(acp.Wait(60s));
}

}  // namespace
}  // namespace quarn::cli
