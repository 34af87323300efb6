// Failures of `quarn acp` as an editor meets them, through the official client SDK: a provider
// that drops the connection in the middle of its answer, a delegated sub-agent whose run
// fails, and a server killed while an approval waits. Each with what the editor is told and
// what the session store keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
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

class ACPFaultsSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    std::filesystem::create_directories(work());
    tmp_.Write("config/settings.json",
               WriteJSON(e2e::LoopSettings(provider_.url("/v1")), {.indent = 2}));
  }
  std::filesystem::path work() { return tmp_.path() / "work"; }

  // Runs faults.mjs with `args` after its mode, binary and work dir; the last line it printed.
  ordered_json Run(const std::string& mode, const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {
        "node", (testsupport::AreaSourceDir() / "../../testsupport/acp/faults.mjs").string(), mode,
        binary_, work().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return e2e::RunSDKScript(std::move(argv), std::move(env), 180s, skipped_);
  }

  std::vector<session::SessionRun> Runs(const std::string& session_id) {
    testsupport::ScopedEnv dir("QUARN_DIR", (tmp_.path() / "config").c_str());
    testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
    auto runs = session::ListSessionRuns(platform::SessionDir(), session_id, 10);
    EXPECT_TRUE(runs) << runs.error().message();
    return runs ? *runs : std::vector<session::SessionRun>{};
  }

  std::string binary_;
  std::string skipped_;
  std::string bus_port_ = std::to_string(43000 + (::getpid() + 31) % 9000);
  testsupport::HttpTestServer provider_;
  testsupport::TempDir tmp_;
};

bool SessionEvent(const ordered_json& w, std::string_view event) {
  return w.value("notification", "") == "session_event" && w.value("event", "") == event;
}
std::vector<ordered_json> Matching(const ordered_json& wire,
                                   const std::function<bool(const ordered_json&)>& pred) {
  std::vector<ordered_json> out;
  for (const auto& w : wire) {
    if (pred(w)) out.push_back(w);
  }
  return out;
}
std::string AgentText(const ordered_json& wire) {
  std::string text;
  for (const auto& w : wire) {
    if (w.value("sessionUpdate", "") == "agent_message_chunk") {
      text += w["content"].value("text", "");
    }
  }
  return text;
}

TEST_F(ACPFaultsSDK, AProviderThatDropsTheConnectionMidAnswerFailsTheRun) {
  // Every attempt is cut: what fails the run is the dropped stream, whoever tries again.
  provider_.On("POST", "/v1/chat/completions",
               [](const testsupport::RecordedRequest&, testsupport::ResponseWriter& w) {
                 w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
                 w.Write(testsupport::TextChunk("Half an ans"));
                 w.Sleep(200ms);
                 w.Cut();
               });
  ordered_json out = Run("prompt", {});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(out.contains("wire")) << out.dump();
  const ordered_json& wire = out["wire"];

  // A classified failure, not an answer.
  ASSERT_TRUE(out.contains("error")) << out.dump(1);
  EXPECT_EQ(out["error"]["code"], -32000);
  const ordered_json& data = out["error"]["data"];
  EXPECT_EQ(data.value("phase", ""), "model") << data.dump();
  EXPECT_EQ(data.value("code", ""), "network_unavailable") << data.dump();
  EXPECT_EQ(data.value("partialOutput", false), true) << data.dump();
  EXPECT_FALSE(data.value("runId", "").empty()) << data.dump();
  EXPECT_FALSE(out["error"].value("message", "").empty());
  // What streamed before the cut reached the editor; the run ended once, as failed.
  // The stream is tried again on its own (each try announced); every try's text streams under
  // a message id of its own, so the editor can tell the tries apart.
  const size_t tries = provider_.request_count();
  ASSERT_GE(tries, 1u);
  EXPECT_EQ(Matching(wire, [](auto& w) { return SessionEvent(w, "retrying"); }).size(), tries - 1)
      << wire.dump(1);
  std::set<std::string> message_ids;
  for (const auto& w : wire) {
    if (w.value("sessionUpdate", "") != "agent_message_chunk") continue;
    EXPECT_EQ(w["content"]["text"], "Half an ans");
    message_ids.insert(w.value("messageId", ""));
  }
  EXPECT_EQ(message_ids.size(), tries) << wire.dump(1);
  auto terminal = Matching(wire, [](auto& w) { return SessionEvent(w, "terminal"); });
  ASSERT_EQ(terminal.size(), 1u) << wire.dump(1);
  EXPECT_EQ(terminal[0]["status"], "failed");
  auto status = Matching(wire, [](auto& w) {
    return SessionEvent(w, "run_status") && w.value("status", "") != "running";
  });
  ASSERT_EQ(status.size(), 1u) << wire.dump(1);
  EXPECT_EQ(status[0]["status"], "failed");

  auto runs = Runs(out["sessionId"]);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ID, data["runId"]);
  EXPECT_EQ(runs[0].Status, "failed");
  EXPECT_FALSE(runs[0].Error.empty());
  auto info = ParseJSON(runs[0].ErrorInfo);
  ASSERT_TRUE(info && info->is_object()) << runs[0].ErrorInfo;
  EXPECT_EQ(info->value("code", ""), data["code"]) << info->dump();
}

TEST_F(ACPFaultsSDK, AFailingSubAgentDoesNotEndTheTurn) {
  provider_.Enqueue(testsupport::CallTool("delegate_subagent", {{"task", "Inspect the notes."}}));
  provider_.Enqueue(testsupport::Json(400, R"({"error":{"message":"sub-agent request refused"}})"));
  provider_.Enqueue(testsupport::Answer("Carried on without it."));
  ordered_json out = Run("prompt", {"--delegate"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(out.contains("wire")) << out.dump();
  const ordered_json& wire = out["wire"];

  ASSERT_TRUE(out.contains("response")) << out.dump(1);
  EXPECT_EQ(out["response"]["stopReason"], "end_turn");
  // The sub-agent is reported started and failed, once each, under one agent id.
  auto sub = Matching(wire, [](auto& w) { return SessionEvent(w, "subagent"); });
  ASSERT_EQ(sub.size(), 2u) << wire.dump(1);
  EXPECT_EQ(sub[0]["status"], "started");
  EXPECT_EQ(sub[1]["status"], "failed");
  EXPECT_FALSE(sub[0].value("agentId", "").empty());
  EXPECT_EQ(sub[0]["agentId"], sub[1]["agentId"]);
  // The parent went on and finished the turn; only the parent's end is terminal.
  EXPECT_NE(AgentText(wire).find("Carried on without it."), std::string::npos) << wire.dump(1);
  auto terminal = Matching(wire, [](auto& w) { return SessionEvent(w, "terminal"); });
  ASSERT_EQ(terminal.size(), 1u) << wire.dump(1);
  EXPECT_EQ(terminal[0]["status"], "completed");
  auto delegated = Matching(wire, [](auto& w) {
    return w.value("sessionUpdate", "") == "tool_call_update" &&
           w.value("title", "").starts_with("delegate_subagent");
  });
  ASSERT_FALSE(delegated.empty()) << wire.dump(1);
  // The delegate tool itself succeeds and hands the parent the sub-agent's error.
  EXPECT_NE(delegated.back().dump().find("sub-agent request refused"), std::string::npos)
      << delegated.back().dump();

  auto runs = Runs(out["sessionId"]);
  ASSERT_EQ(runs.size(), 1u) << "the sub-agent's failure is not a run of the session";
  EXPECT_EQ(runs[0].Status, "completed");
  EXPECT_TRUE(runs[0].Error.empty()) << runs[0].Error;
  EXPECT_EQ(provider_.request_count(), 3u);
}

// A server killed with SIGKILL while its editor has not answered an approval leaves a pending
// decision; the next server that opens the session closes it for good: "timed_out" when the
// deadline passed while no one was there, else "cancelled" (its run cannot go on).
TEST_F(ACPFaultsSDK, AnApprovalLeftWaitingByAKilledServerIsClosedWhenTheSessionReopens) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string pause_ms;
    std::string status;
    // Empty: any. Opening recovers the dead server's run first, which closes its open
    // decisions with a reason of its own.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"deadline ahead", {e2e::kShortLeaseEnv}, "0", "cancelled", ""},
      {"deadline passed offline",
       {e2e::kShortLeaseEnv, "QUARN_ACP_PERMISSION_TIMEOUT=3s"},
       "4000",
       "timed_out",
       "decision expired while session was offline"},
  };
  const std::filesystem::path ran = work() / "ran.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.Enqueue(testsupport::CallTool("bash", {{"command", "touch " + ran.string()}}));
    ordered_json out = Run("kill", {c.pause_ms}, c.env);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_TRUE(out.contains("asked")) << out.dump(1);
    EXPECT_EQ(out["signal"], "SIGKILL");
    ASSERT_TRUE(out["loaded"].get<bool>()) << out.dump(1);
    EXPECT_TRUE(out["resent"].empty()) << "a closed decision is not asked again" << out.dump(1);
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the unanswered command never ran";

    const std::string sid = out["sessionId"];
    testsupport::ScopedEnv dir("QUARN_DIR", (tmp_.path() / "config").c_str());
    testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
    auto records = agentruntime::execution::LoadDecisionRecords(platform::SessionDir(), sid);
    ASSERT_TRUE(records) << records.error().message();
    std::vector<std::string> statuses;
    std::string reason;
    for (const auto& r : *records) {
      EXPECT_EQ(r.ID, out["asked"]["id"].is_string() ? out["asked"]["id"].get<std::string>()
                                                     : WriteJSON(out["asked"]["id"]));
      statuses.push_back(r.Status);
      auto payload = ParseJSON(r.Payload);
      if (payload && payload->is_object()) reason = payload->value("reason", "");
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"pending", c.status})) << out.dump(1);
    if (c.reason.empty()) {
      EXPECT_FALSE(reason.empty());
    } else {
      EXPECT_EQ(reason, c.reason);
    }
    // The killed server's run is no longer active.
    auto runs = session::ListSessionRuns(platform::SessionDir(), sid, 10);
    ASSERT_TRUE(runs && runs->size() == 1u);
    EXPECT_NE((*runs)[0].Status, "running");
    EXPECT_NE((*runs)[0].Status, "waiting_for_approval");
  }
}

}  // namespace
}  // namespace quarn::cli
