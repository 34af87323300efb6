// A prompt through `quarn acp` as an editor meets it: the official client SDK sends text, an
// image and a linked file; the loopback provider answers with a plan, a file write and text;
// the wire order and the durable run are checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/crypto.hpp"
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

class ACPPromptSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    std::filesystem::create_directories(work());
    tmp_.Write("config/settings.json",
               WriteJSON(e2e::LoopSettings(provider_.url("/v1")), {.indent = 2}));
    tmp_.Write("work/notes.md", "# notes\n");
  }
  std::filesystem::path work() { return tmp_.path() / "work"; }

  ordered_json Run() {
    std::vector<std::string> argv = {
        "node", (testsupport::AreaSourceDir() / "../../testsupport/acp/prompt.mjs").string(),
        binary_, work().string(), (work() / "notes.md").string()};
    std::vector<std::string> env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    return e2e::RunSDKScript(std::move(argv), std::move(env), 120s, skipped_);
  }

  std::string binary_;
  std::string skipped_;
  std::string bus_port_ = std::to_string(43000 + ::getpid() % 9000);
  testsupport::HttpTestServer provider_;
  testsupport::TempDir tmp_;
};

// The position of the first wire item that `pred` accepts; -1 when none.
template <typename Pred>
int Find(const ordered_json& wire, Pred pred) {
  for (size_t i = 0; i < wire.size(); ++i) {
    if (pred(wire[i])) return static_cast<int>(i);
  }
  return -1;
}
bool Kind(const ordered_json& w, std::string_view kind) {
  return w.value("sessionUpdate", "") == kind;
}
bool Event(const ordered_json& w, std::string_view event) {
  return w.value("notification", "") == "session_event" && w.value("event", "") == event;
}

TEST_F(ACPPromptSDK, APromptStreamsToolCallsPlanTextAndUsageAndIsRecorded) {
  const std::string out = (work() / "out.txt").string();
  provider_.Enqueue(testsupport::CallTool(
      "plan",
      {{"title", "Notes"},
       {"steps",
        {{{"title", "read"}, {"status", "done"}}, {{"title", "write"}, {"status", "failed"}}}}}));
  provider_.Enqueue(testsupport::SseChunks(
      {testsupport::ToolCallChunk("call_2", "write", {{"path", out}, {"content", "hello\n"}}),
       testsupport::Finish("tool_calls"), testsupport::kUsage, testsupport::kDoneFrame}));
  provider_.Enqueue(testsupport::Answer("All written."));

  ordered_json result = Run();
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(result.contains("wire")) << result.dump();
  const ordered_json& wire = result["wire"];
  const std::string session_id = result.value("sessionId", "");
  EXPECT_EQ(result.value("stopReason", ""), "end_turn") << wire.dump();

  const int running =
      Find(wire, [](auto& w) { return Event(w, "run_status") && w["status"] == "running"; });
  const int user = Find(wire, [](auto& w) { return Kind(w, "user_message_chunk"); });
  const int plan = Find(wire, [](auto& w) { return Kind(w, "plan"); });
  const int call = Find(wire, [](auto& w) { return Kind(w, "tool_call") && w["title"] != "plan"; });
  const int end = Find(wire, [&](auto& w) {
    return Kind(w, "tool_call_update") && w.value("status", "") == "completed" &&
           w.value("kind", "") == "edit";
  });
  const int text = Find(wire, [](auto& w) { return Kind(w, "agent_message_chunk"); });
  const int usage = Find(wire, [](auto& w) { return Kind(w, "usage_update"); });
  const int response = Find(wire, [](auto& w) { return w.contains("response"); });
  const int terminal =
      Find(wire, [](auto& w) { return Event(w, "run_status") && w["status"] != "running"; });
  for (int i : {running, user, plan, call, end, text, usage, response, terminal}) {
    ASSERT_GE(i, 0) << wire.dump(1);
  }
  EXPECT_LT(running, user);
  EXPECT_LT(user, plan);
  EXPECT_LT(plan, call);
  EXPECT_LT(call, end);
  EXPECT_LT(end, text);
  EXPECT_LT(text, response);
  EXPECT_LT(usage, response);
  EXPECT_LT(response, terminal);
  EXPECT_EQ(wire[terminal]["status"], "completed");
  EXPECT_EQ(Find(wire, [](auto& w) { return Event(w, "terminal"); }) >= 0, true);

  // The prompt's own text; the image and the file travel as input resources.
  EXPECT_EQ(wire[user]["content"]["text"], "Write the notes file.");
  // A failed plan step stays open and says so.
  ASSERT_EQ(wire[plan]["entries"].size(), 2u);
  EXPECT_EQ(wire[plan]["entries"][0]["status"], "completed");
  EXPECT_EQ(wire[plan]["entries"][1]["status"], "pending");
  EXPECT_EQ(wire[plan]["entries"][1]["_meta"]["quarn.dev"]["status"], "failed");
  // The write: titled by its path, a diff of a new file, an absolute location.
  EXPECT_EQ(wire[call]["title"], "write: path=" + out);
  EXPECT_EQ(wire[call]["rawInput"]["path"], out);
  const ordered_json& done = wire[end];
  EXPECT_EQ(done["title"], "write: path=" + out);
  ASSERT_TRUE(done["locations"].is_array()) << done.dump();
  EXPECT_EQ(done["locations"][0]["path"], out);
  bool diff_seen = false;
  for (const auto& item : done["content"]) {
    if (item.value("type", "") != "diff") continue;
    diff_seen = true;
    EXPECT_TRUE(item["oldText"].is_null()) << item.dump();
    EXPECT_EQ(item["newText"], "hello\n");
  }
  EXPECT_TRUE(diff_seen) << done.dump();
  EXPECT_EQ(done["rawOutput"]["diff"]["Path"], out);
  // Text chunks of one turn share their segment's message id.
  const std::string msg_id = wire[text]["messageId"];
  EXPECT_TRUE(msg_id.starts_with("acp_" + session_id + "_")) << msg_id;
  EXPECT_EQ(wire[usage]["used"].is_number(), true);
  EXPECT_EQ(wire[usage]["size"], 64000);

  // The file was written, and the run is finished "completed" with its fingerprint.
  EXPECT_TRUE(std::filesystem::exists(out));
  testsupport::ScopedEnv dir("QUARN_DIR", (tmp_.path() / "config").c_str());
  testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
  auto runs = session::ListSessionRuns(platform::SessionDir(), session_id, 10);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "completed");
  EXPECT_TRUE((*runs)[0].ID.starts_with("acp_")) << (*runs)[0].ID;
  EXPECT_EQ((*runs)[0].InputResourceIDs.size(), 2u) << "the image and the linked file";
  auto intent = session::GetExecutionIntent(platform::SessionDir(), (*runs)[0].IntentID);
  ASSERT_TRUE(intent && *intent);
  EXPECT_EQ((*intent)->RequestFingerprint, "prompt:" + Sha256Hex((*intent)->Request));
  auto request = ParseJSON((*intent)->Request);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["text"], "Write the notes file.");
  EXPECT_EQ((*request)["resources"].size(), 2u);
  // Three provider calls: the plan, the write and the answer.
  EXPECT_EQ(provider_.requests().size(), 3u);

  // The image and the linked file are listed as what the user sent with this run, and the
  // image comes back as it was sent.
  const ordered_json& inputs = result["inputs"];
  ASSERT_EQ(inputs.size(), 2u) << inputs.dump();
  std::set<std::string> kinds;
  for (const auto& a : inputs) {
    kinds.insert(a.value("kind", ""));
    EXPECT_EQ(a["status"], "accepted") << a.dump();
    EXPECT_EQ(a["runId"], (*runs)[0].ID) << a.dump();
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"file", "image"}));
  EXPECT_EQ(result["fetchedImage"]["mediaType"], "image/png");
  EXPECT_EQ(
      result["fetchedImage"]["contentBase64"],
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5"
      "ErkJggg==");
}

}  // namespace
}  // namespace quarn::cli
