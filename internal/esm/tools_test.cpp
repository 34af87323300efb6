/*
 * Checks the two tools through their public factories against the fixture's store, comparing the
 * exact text the model would read. The fixture's helpers bind a tool to a fixed session and run
 * id, so a test can play several runs by building a new tool for each claim. Later steps in a test
 * rely on state left in the store by earlier ones, and separate session ids keep the scenarios
 * apart. The last test sends the same call through an agent loop fed by a local HTTP server.
 */
#include "internal/esm/tools.hpp"

#include <gtest/gtest.h>

#include "internal/esm/esm_test_support.hpp"
#include "internal/esm/loopback_agent.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::esm {
namespace {

using testing::StoreTest;

// Session and run ids are captured by value in the callbacks, so a tool may outlive the helper
// call that made it.
class ToolsTest : public StoreTest {
 protected:
  std::shared_ptr<tools::Tool> Get(std::string session = "s1") {
    return NewGetTool(store_, [session] { return session; });
  }
  std::shared_ptr<tools::Tool> Update(std::string run, std::string session = "s1") {
    return NewUpdateTool(
        store_, [session] { return session; }, [run] { return run; });
  }
  // Failures get an "error: " prefix, so a single string comparison checks both whether the call
  // succeeded and what it said.
  static std::string Text(const Result<tools::ToolResult>& r) {
    return r ? r->Text : "error: " + r.error().message();
  }
};

TEST_F(ToolsTest, Definitions) {
  auto get = Get();
  EXPECT_EQ(get->Name(), "get_esm");
  EXPECT_EQ(get->PromptSnippet(), get->Description());
  EXPECT_EQ(get->Parameters(), R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(get->PromptGuidelines().size(), 1u);
  auto update = Update("");
  EXPECT_EQ(update->Name(), "update_esm");
  EXPECT_EQ(update->PromptGuidelines().size(), 4u);
  // This schema is parsed before checking, so the assertions depend on its content and not on
  // spacing. Array order still counts in the enum and required comparisons.
  Result<ordered_json> schema = ParseJSON(update->Parameters());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["properties"]["status"]["enum"], ordered_json({"complete", "blocked"}));
  EXPECT_EQ((*schema)["required"], ordered_json({"status", "reason"}));
  EXPECT_EQ((*schema)["additionalProperties"], false);
}

TEST_F(ToolsTest, GetAndUpdate) {
  // The two reads give the same text by different paths: the first stops at the empty session id,
  // the second asks the store for s1, which has no objective yet.
  EXPECT_EQ(Text(Get("")->Execute(ctx(), {})), "No ESM objective is available for this session.");
  EXPECT_EQ(Text(Get()->Execute(ctx(), {})), "No ESM objective is available for this session.");
  // An empty session callback must give a clean failure instead of an exception from calling it.
  EXPECT_EQ(Text(NewUpdateTool(store_, {})->Execute(ctx(), {})),
            "error: no ESM session is available");

  MakeActive("s1", "ship it");
  EXPECT_EQ(Text(Get()->Execute(ctx(), {})),
            "Enable Supervisor Mode\nStatus: active\nPhase: worker\nObjective: ship it\nTokens: 0");

  // The spaces around the reason exercise the trimming in Execute. The same object is sent for
  // each run, so the blocker matches every time.
  ordered_json blocked = {{"status", "blocked"}, {"reason", "  no API key  "}};
  EXPECT_EQ(Text(Update("run-1")->Execute(ctx(), blocked)),
            "Blocked audit recorded (1/3). ESM remains active until the same blocker repeats in "
            "3 consecutive agent runs.");
  EXPECT_EQ(Text(Update("run-2")->Execute(ctx(), blocked)),
            "Blocked audit recorded (2/3). ESM remains active until the same blocker repeats in "
            "3 consecutive agent runs.");
  // The third matching report, each from a different run id, reaches the threshold of 3, and the
  // reply changes from the count to the blocked message.
  EXPECT_EQ(Text(Update("run-3")->Execute(ctx(), blocked)),
            "ESM objective marked blocked after 3 matching blocker reports.");
  // The objective is already blocked by now, so a further report is refused and not counted as a
  // fourth.
  EXPECT_EQ(Text(Update("run-4")->Execute(ctx(), blocked)), "error: invalid esm status transition");

  MakeActive("s2");
  // With no reason given, stringParam yields an empty string and the store's own message about
  // evidence comes back.
  EXPECT_EQ(Text(Update("", "s2")->Execute(ctx(), {{"status", "complete"}})),
            "error: complete status requires verification evidence");
  // The number 1 becomes the text "1", which is neither allowed status.
  EXPECT_EQ(Text(Update("", "s2")->Execute(ctx(), {{"status", 1}, {"reason", "x"}})),
            "error: model may only set esm status to \"complete\" or \"blocked\"");
  EXPECT_EQ(Text(Update("", "s2")->Execute(ctx(), {{"status", "complete"}, {"reason", "green"}})),
            "ESM completion candidate recorded. An independent audit must pass before the "
            "objective is marked complete.");
  // Reading the store directly shows that the claim changed the stored status and phase, not just
  // the reply.
  Objective candidate = Read("s2");
  EXPECT_EQ(candidate.Status, kStatusCompleteCandidate);
  EXPECT_EQ(candidate.Phase, kPhaseCritic);

  // A paused objective takes no completion claim, even one that carries a reason.
  MakeActive("s3");
  ASSERT_TRUE(store().Pause(ctx(), "s3").ok());
  EXPECT_EQ(Text(Update("r", "s3")->Execute(ctx(), {{"status", "complete"}, {"reason", "x"}})),
            "error: invalid esm status transition");

  // The supervisor's own pause tells the model why.
  MakeActive("s4", "ship it");
  // One rejection per run id up to the limit makes the store pause the objective by itself. The
  // expected text below spells out 5, so it must change along with kMaxConsecutiveRejections.
  for (int i = 1; i <= kMaxConsecutiveRejections; ++i) {
    ASSERT_TRUE(
        store().RejectWorkerReport(ctx(), "s4", "run-" + std::to_string(i), "prose", {}).ok());
  }
  EXPECT_EQ(Text(Get("s4")->Execute(ctx(), {})),
            "Enable Supervisor Mode\nStatus: paused\nPaused because: 5 rejected passes in a row\n"
            "Phase: worker\nObjective: ship it\nTokens: 0\nCompletion rejections: 5\n"
            "Completion audit: prose");
}

TEST(ToolTexts, FormatObjectiveAndDurations) {
  EXPECT_EQ(FormatObjective(std::nullopt), "No ESM objective is available for this session.");
  // Phase and PauseReason stay empty, so their lines must be missing from the result.
  // RecoveryCount is set although it is not printed, which proves that it stays out of the block.
  // The newline inside Objective must survive, while the one ending CompletionReview must go.
  Objective o;
  o.Status = "active";
  o.Objective = "line one\nline two";
  o.TokensUsed = 1200;
  o.TimeUsedMS = 5400000;
  o.BlockedCount = 1;
  o.BlockedReason = "no key";
  o.ProgressSummary = "half";
  o.RemainingWork = {"a", "b"};
  o.RejectionCount = 2;
  o.CompletionReason = "evidence";
  o.CompletionReview = "review\n";
  o.RecoveryCount = 4;
  EXPECT_EQ(FormatObjective(o),
            "Enable Supervisor Mode\nStatus: active\nObjective: line one\nline two\nTokens: 1200\n"
            "Time: 1h30m\nBlocked audit: 1/3 (no key)\nLatest progress: half\n"
            "Remaining work (2): a; b\nCompletion rejections: 2\nCompletion candidate: evidence\n"
            "Completion audit: review");

  // The values sit on both sides of each unit change, where an off-by-one in a comparison would
  // show.
  const std::vector<std::pair<std::int64_t, std::string>> durations = {
      {999, "999ms"},   {1000, "1s"},      {59999, "59s"},    {60000, "1m"},
      {3599999, "59m"}, {3600000, "1h0m"}, {5400000, "1h30m"}};
  for (const auto& [ms, want] : durations) EXPECT_EQ(formatDurationMS(ms), want) << ms;

  // One key for each kind of value; the null and the absent key must both come out empty.
  const ordered_json args = {{"s", "x"}, {"i", 12}, {"f", 2.5}, {"b", true}, {"n", nullptr}};
  EXPECT_EQ(stringParam(args, "s"), "x");
  EXPECT_EQ(stringParam(args, "i"), "12");
  EXPECT_EQ(stringParam(args, "f"), "2.5");
  EXPECT_EQ(stringParam(args, "b"), "true");
  EXPECT_EQ(stringParam(args, "n"), "");
  EXPECT_EQ(stringParam(args, "missing"), "");
}

// A model calling update_esm in a real agent run turns the active objective into a candidate.
TEST_F(ToolsTest, ModelProposesCompletionInARealAgentRun) {
  MakeActive("s1", "add the parser");
  testsupport::HttpTestServer server;
  // The replies are queued in the order the agent will ask for them: first the tool call, then,
  // once the tool result has been sent back, a plain answer that ends the run.
  server.Enqueue("POST", "/v1/chat/completions",
                 testsupport::CallTool("update_esm", {{"status", "complete"},
                                                      {"reason", "parser added; ctest green"}}));
  server.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("Proposed for audit."));
  testing::LoopbackRun run =
      testing::RunAgainstLoopback(server, {Get(), Update("run-7")}, "finish the objective");

  // The evidence and the run id must arrive in the store unchanged, which shows that both the
  // arguments and the run callback were carried through the agent.
  Objective after = Read("s1");
  EXPECT_EQ(after.Status, kStatusCompleteCandidate);
  EXPECT_EQ(after.CompletionReason, "parser added; ctest green");
  EXPECT_EQ(after.CompletionRunID, "run-7");
  // Without this flag, a run that produced no tool result at all would skip the checks in the loop
  // and still pass.
  bool saw_result = false;
  for (const sdk::Event& ev : run.events) {
    if (ev.Type != sdk::EventType::kToolResult) continue;
    saw_result = true;
    EXPECT_FALSE(ev.ToolError);
    EXPECT_NE(ev.ToolResult.find("ESM completion candidate recorded."), std::string::npos)
        << ev.ToolResult;
  }
  EXPECT_TRUE(saw_result);
  // The tool definitions reached the model.
  auto requests = server.requests();
  // This must be an ASSERT, since requests[0] below would be out of range if nothing had been
  // sent.
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find("\"update_esm\""), std::string::npos);
  EXPECT_NE(requests[0].body.find("\"get_esm\""), std::string::npos);
}

}  // namespace
}  // namespace quarn::esm
