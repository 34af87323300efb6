// The built executable's terminal UI in a real terminal, against a loopback server that speaks
// the chat-completions stream, configured only through settings.json in a temporary QUARN_DIR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_tui_fixture.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/pty.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using e2e::QuarnTUI;
using testsupport::Answer;
using testsupport::PtyTerminal;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// Takes prompts through the terminal UI from the typed line to the stored run, and checks the
// screen, the session store and the requests the server received. Scripted answers come in two
// kinds: a queued one serves a single request, in order, while a standing one serves any number.
// Where a test needs a run that is still busy, its handler keeps the stream open until the test
// sets an atomic flag. Stored runs are waited for before the program is told to quit, and read
// after it has gone.
TEST_F(QuarnTUI, AStreamedPromptBecomesACompletedRun) {
  server_.On("POST", "/v1/chat/completions", Answer("Hello from the loop"));
  auto term = Start();
  Submit(*term, "say hello");
  EXPECT_TRUE(term->WaitForText("Hello from the loop")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("You: say hello")) << term->ScreenText();
  // The answer can be on the screen before the run is stored as completed, so quitting right after
  // the text could catch it unfinished.
  WaitForRuns("completed", 1);
  Quit(*term);

  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const session::SessionRun& run = runs[0];
  EXPECT_EQ(run.Status, "completed");
  EXPECT_EQ(run.Source, "tui");
  EXPECT_TRUE(run.ID.starts_with("tui_")) << run.ID;
  auto ids = EntryIDs();  // the run's user entry is stored under its run's name
  EXPECT_NE(std::find(ids.begin(), ids.end(), "run-user-" + run.ID), ids.end());
  EXPECT_TRUE(run.IntentID.starts_with("intent_")) << run.IntentID;
  auto intent = session::GetExecutionIntent((tmp_ / "config" / "sessions").string(), run.IntentID);
  // Two checks in one: the lookup succeeded, and it found an intent.
  ASSERT_TRUE(intent && *intent);
  EXPECT_EQ((*intent)->Source, "tui");
  // The fingerprint is worked out again from the stored request text, so it must cover exactly the
  // bytes that were stored.
  EXPECT_EQ((*intent)->RequestFingerprint, "sha256:" + Sha256Hex((*intent)->Request));
  EXPECT_NE((*intent)->Request.find("\"Text\":\"say hello\""), std::string::npos)
      << (*intent)->Request;
  EXPECT_NE((*intent)->Policy.find("\"source\":\"tui\""), std::string::npos);
  // The run's conversation turn is named after its intent, and the run closed it.
  {
    // The block lets the handle and the statement go out of scope before the program starts again
    // on the same files.
    auto db = dao::OpenRootDB((tmp_ / "config" / "sessions").string());
    ASSERT_TRUE(db) << db.error().message();
    auto st = db->Query("SELECT id, intent_id, status FROM conversation_turns WHERE session_id = ?",
                        {run.SessionID});
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_EQ(st->Text(0), "turn-" + run.IntentID);
    EXPECT_EQ(st->Text(1), run.IntentID);
    EXPECT_EQ(st->Text(2), "completed");
    // No second row: the one prompt made one turn.
    EXPECT_FALSE(st->Step().value_or(false));
  }

  // The next start resumes the conversation with -c.
  server_.On("POST", "/v1/chat/completions", Answer("Second answer"));
  auto again = Start({"-c"});
  // No prompt is sent in this start and the server would now say "Second answer", so this text can
  // only come from the stored conversation.
  EXPECT_TRUE(again->WaitForText("Hello from the loop")) << again->ScreenText();
  Quit(*again);
}

TEST_F(QuarnTUI, EscapeSequencesInAnAnswerDoNotReachTheTerminal) {
  // The answer carries an OSC 52 sequence, with which programs set a terminal's clipboard, and the
  // CSI 2J that clears the screen. Both have to vanish whole: if only the escape byte were
  // dropped, a rest such as "[2J" would stand between the words and "safetext stays" would not be
  // found.
  server_.On("POST", "/v1/chat/completions", Answer("safe\x1b]52;c;ZXZpbA==\x07text\x1b[2J stays"));
  auto term = Start();
  Submit(*term, "hi");
  EXPECT_TRUE(term->WaitForText("safetext stays")) << term->ScreenText();
  // The clear-screen never ran: the prompt line is still on the screen above the answer.
  EXPECT_TRUE(term->WaitForText("You: hi")) << term->ScreenText();
  Quit(*term);
}

TEST_F(QuarnTUI, EscStopsTheStreamAndTheQueuedPromptRunsNext) {
  // The handler reads this through a reference while the test sets it, so it has to be atomic.
  std::atomic<bool> release{false};
  server_.Enqueue("POST", "/v1/chat/completions", [&](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(testsupport::TextChunk("Partial words"));
    // No finish frame is ever sent, so from the program's side this run can end only by being
    // stopped.
    while (!release.load() && w.Sleep(20ms)) {
    }
  });
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Queued prompt answered"));
  auto term = Start();
  Submit(*term, "first");
  ASSERT_TRUE(term->WaitForText("Partial words")) << term->ScreenText();
  Submit(*term, "second");
  // The second prompt must be seen in the queue before Esc is pressed, or the test would not show
  // that stopping a run lets a queued prompt go ahead.
  EXPECT_TRUE(term->WaitForText("1 queued")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Escape"}));
  EXPECT_TRUE(term->WaitForText("Aborted")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Queued prompt answered")) << term->ScreenText();
  // Released only now, after the queued prompt was answered: the next run did not have to wait for
  // the first stream to end on the server.
  release = true;
  WaitForRuns("completed", 1);
  Quit(*term);

  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  int cancelled = 0, completed = 0;
  for (const auto& r : runs) {
    // Each comparison adds 0 or 1 to its counter.
    cancelled += r.Status == "cancelled";
    completed += r.Status == "completed";
  }
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(completed, 1);
  // The lease is free: print mode continues the session at once.
  server_.On("POST", "/v1/chat/completions", Answer("printed"));
  ProcessResult printed = RunPrint({"-P", "-c", "more"});
  EXPECT_EQ(printed.exit_code, 0) << printed.stderr_data;
}

// The last user message of a chat request.
std::string LastUserText(const RecordedRequest& r) {
  // A body that does not parse, or has no messages, gives an empty string, which shows up as a
  // mismatch in the list of prompts.
  auto body = ParseJSON(r.body);
  if (!body || !body->contains("messages")) return "";
  std::string text;
  for (const auto& m : (*body)["messages"]) {
    // Each match overwrites the one before, so the last wins: user "first", assistant, user
    // "second" gives "second". Content that is not a plain string is passed over.
    if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
      text = m["content"].get<std::string>();
    }
  }
  return text;
}

TEST_F(QuarnTUI, PromptsQueuedDuringARunAreSentInOrderWhenItEnds) {
  std::atomic<bool> release{false};
  server_.Enqueue("POST", "/v1/chat/completions", [&](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(testsupport::TextChunk("Slow words"));
    while (!release.load() && w.Sleep(20ms)) {
    }
    // After the release the stream ends in the regular way, so this run is stored as completed and
    // not as cancelled.
    w.Write(testsupport::Finish("stop"));
    w.Write(testsupport::kUsage);
    w.Write(testsupport::kDoneFrame);
  });
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Answer to second"));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Answer to third"));
  auto term = Start();
  Submit(*term, "first");
  ASSERT_TRUE(term->WaitForText("Slow words")) << term->ScreenText();
  // Each line is sent on its own: an Enter followed at once by more text reads as a paste.
  Submit(*term, "second");
  ASSERT_TRUE(term->WaitForText("1 queued")) << term->ScreenText();
  Submit(*term, "third");
  // Both prompts must be waiting before the release, or the second could start before the third is
  // typed.
  ASSERT_TRUE(term->WaitForText("2 queued")) << term->ScreenText();
  // The run ends by itself; the queue empties into two runs of their own.
  release = true;
  EXPECT_TRUE(term->WaitForText("Answer to third", 30s)) << term->ScreenText();
  WaitForRuns("completed", 3);
  Quit(*term);

  std::vector<std::string> asked;
  for (const auto& r : server_.requests()) asked.push_back(LastUserText(r));
  // A later request may repeat the earlier conversation, so it is told apart by its last user
  // message.
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "second", "third"}));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& r : runs) EXPECT_EQ(r.Status, "completed") << r.ID;
}

TEST_F(QuarnTUI, ApprovalsAreAskedAndAnswered) {
  // The program reads its mode at start, so the settings have to be written before Start.
  WriteSettings("agent");
  const std::string made = (tmp_ / "work" / "made.txt").string();
  // Each prompt uses two answers, the tool call and then the text that follows the tool's result
  // or its denial. The four queued answers must keep this order.
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("bash", {{"command", "touch made.txt"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Was denied"));
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("bash", {{"command", "touch made.txt"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Was made"));
  auto term = Start();

  Submit(*term, "make it");
  ASSERT_TRUE(term->WaitForText("Approval Required: bash")) << term->ScreenText();
  // A key typed at once is not taken as the answer.
  ASSERT_TRUE(term->Type("y"));
  // Long enough for the dialog to start taking keys: the early "y" has to be lost, and the "n"
  // typed next has to count.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(term->WaitForText("Approval Required: bash")) << term->ScreenText();
  ASSERT_TRUE(term->Type("n"));
  EXPECT_TRUE(term->WaitForText("Was denied")) << term->ScreenText();
  EXPECT_FALSE(std::filesystem::exists(made));

  Submit(*term, "make it again");
  ASSERT_TRUE(term->WaitForText("Approval Required: bash")) << term->ScreenText();
  // The second dialog ignores early keys as well, so the wait is needed again before "y".
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(term->Type("y"));
  EXPECT_TRUE(term->WaitForText("Was made")) << term->ScreenText();
  EXPECT_TRUE(std::filesystem::exists(made));
  WaitForRuns("completed", 2);
  Quit(*term);

  // A denied call does not make its run fail: both runs end as completed.
  for (const auto& r : Runs()) EXPECT_EQ(r.Status, "completed") << r.ID;
}

TEST_F(QuarnTUI, UnknownCommandsAndClear) {
  server_.On("POST", "/v1/chat/completions", Answer("Fresh answer"));
  auto term = Start();
  // This line and /clear must not reach the provider, since the checks below count on "before" and
  // "after" being the first two requests.
  Submit(*term, "/nosuch");
  EXPECT_TRUE(term->WaitForText("Unknown: /nosuch")) << term->ScreenText();
  Submit(*term, "before");
  ASSERT_TRUE(term->WaitForText("Fresh answer")) << term->ScreenText();
  Submit(*term, "/clear");
  EXPECT_TRUE(term->WaitForText("Conversation cleared")) << term->ScreenText();
  Submit(*term, "after");
  ASSERT_TRUE(server_.WaitForRequests(2, 20s));
  // The prompt after /clear starts a new conversation without the earlier exchange.
  const std::string body = server_.requests()[1].body;
  // The check that follows finds "after" in this same spelling, so a missing match here does not
  // come from another JSON layout.
  EXPECT_EQ(body.find("\"content\":\"before\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"content\":\"after\""), std::string::npos) << body;
  Quit(*term);
}

}  // namespace
}  // namespace quarn::cli
