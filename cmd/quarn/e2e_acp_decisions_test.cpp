// Tool approvals through `quarn acp` as an editor meets them: the official client SDK answers
// each `session/request_permission`; the loopback provider asks for two shell commands in
// one turn. The requests come one after the other, the allowed command runs, the rejected one
// does not, and the durable decision records say so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/platform/platform.hpp"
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

// Drives the built binary through a Node script and checks one turn with two tool calls from three
// sides: the script's JSON summary, the second request the provider received, and the stored
// decision records. One temp dir ties them together, holding the settings and the working folder.
// Provider replies must be queued before `Run`, which returns only with the script's result.
class ACPDecisionsSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    std::filesystem::create_directories(work());
    tmp_.Write("config/settings.json",
               WriteJSON(e2e::LoopSettings(provider_.url("/v1")), {.indent = 2}));
  }
  std::filesystem::path work() { return tmp_.path() / "work"; }

  // `answers` go last on the command line, one per approval in the order of asking. A non-empty
  // `skipped_` afterwards means there is no result to judge, so look at it before the JSON.
  ordered_json Run(const std::vector<std::string>& answers) {
    std::vector<std::string> argv = {
        "node", (testsupport::AreaSourceDir() / "../../testsupport/acp/approvals.mjs").string(),
        binary_, work().string()};
    argv.insert(argv.end(), answers.begin(), answers.end());
    std::vector<std::string> env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    return e2e::RunSDKScript(std::move(argv), std::move(env), 120s, skipped_);
  }

  std::string binary_;
  std::string skipped_;
  // Falls in 43000 to 51999: pid 12345 gives 12362 % 9000 = 3362, so port 46362. The 17 keeps it
  // off the port that a plain `getpid() % 9000` gives in the same process.
  std::string bus_port_ = std::to_string(43000 + (::getpid() + 17) % 9000);
  testsupport::HttpTestServer provider_;
  testsupport::TempDir tmp_;
};

TEST_F(ACPDecisionsSDK, TwoApprovalsOfOneTurnAreAskedInTurnAndRecorded) {
  // `arguments` is JSON text held in a JSON string, hence the inner `WriteJSON`.
  auto call = [](int index, std::string_view id, std::string_view command) {
    return ordered_json{
        {"index", index},
        {"id", id},
        {"type", "function"},
        {"function", {{"name", "bash"}, {"arguments", WriteJSON({{"command", command}})}}}};
  };
  provider_.Enqueue(testsupport::SseChunks(
      {testsupport::Chunk({{"choices",
                            {{{"index", 0},
                              {"delta",
                               {{"tool_calls",
                                 {call(0, "call_a", "echo first-ran"),
                                  call(1, "call_b", "echo second-ran")}}}}}}}}),
       testsupport::Finish("tool_calls"), testsupport::kUsage, testsupport::kDoneFrame}));
  provider_.Enqueue(testsupport::Answer("done"));

  ordered_json out = Run({"allow-once", "reject-once"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(out.is_object()) << out.dump();
  EXPECT_EQ(out["stopReason"], "end_turn") << out.dump();
  ASSERT_EQ(out["asked"].size(), 2u) << out.dump();
  EXPECT_EQ(out["overlap"], 1) << "the second request came while the first was open";
  for (const auto& a : out["asked"]) {
    EXPECT_EQ(a["kind"], "execute");
    EXPECT_EQ(a["options"], (ordered_json{"allow-once", "reject-once"}));
  }
  EXPECT_NE(out["asked"][0]["toolCallId"], out["asked"][1]["toolCallId"]);

  // The two calls run side by side: either may ask first, and the first asked is allowed.
  const bool a_first = out["asked"][0]["toolCallId"] == "call_a";
  // Without this check an unknown id would leave `a_first` false and pass for `call_b`.
  ASSERT_TRUE(a_first || out["asked"][0]["toolCallId"] == "call_b") << out.dump();
  // The body is raw JSON, so a newline in a command's output appears as a backslash and an `n`.
  // Those two characters also tell output from command: the body may quote `echo second-ran` from
  // the call itself, but there a quote follows the text, not a newline.
  const std::string allowed = a_first ? "first-ran\\n" : "second-ran\\n";
  const std::string rejected = a_first ? "second-ran\\n" : "first-ran\\n";
  ASSERT_TRUE(provider_.WaitForRequests(2));
  const std::string follow_up = provider_.requests()[1].body;
  EXPECT_NE(follow_up.find(allowed), std::string::npos) << follow_up;
  EXPECT_EQ(follow_up.find(rejected), std::string::npos) << follow_up;

  // `SessionDir()` is resolved in the test process, so it needs the temp dir's environment to find
  // what the binary stored.
  testsupport::ScopedEnv dir("QUARN_DIR", (tmp_.path() / "config").c_str());
  testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
  auto records = agentruntime::execution::LoadDecisionRecords(platform::SessionDir(),
                                                              out["sessionId"].get<std::string>());
  ASSERT_TRUE(records) << records.error().message();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : *records) seen.emplace_back(r.Status, r.Value);
  // Each decision leaves two records, and their order matters: overlapping approvals would put
  // both `pending` records ahead of the first `resolved`.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pending", ""}, {"resolved", "allow-once"}, {"pending", ""}, {"resolved", "reject-once"}};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace quarn::cli
