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

}  // namespace
}  // namespace quarn::cli
