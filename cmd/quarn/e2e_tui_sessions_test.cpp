// The terminal UI's side tools in a real terminal against the loopback server: the sessions
// of the project, supervisor mode passes and the side question.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_tui_fixture.hpp"
#include "internal/esm/objective.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/pty.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// The worker's report only puts the work forward as complete. In the tests that use it, two review
// reports follow before the objective itself reads "complete".
const std::string kWorkerComplete =
    R"({"status":"complete_candidate","summary":"notes written","evidence":["notes.txt read"]})";
// One text serves both reviewing roles, the critic and the audit, so tests queue it twice after
// the worker's report.
const std::string kReviewPass =
    R"({"verdict":"pass","review":"verified","requirements_checked":["notes -> ok"],"evidence":["read notes.txt"]})";

// Drives the UI through the terminal but reads sessions and objectives from the store on disk, so
// a test can compare what the screen says with what was saved.
class QuarnTUISide : public e2e::QuarnTUI {
 protected:
  // Answers with a tool call instead of text, so the agent sends a second request with the result.
  // Each use therefore needs another queued response behind it.
  static testsupport::Handler ReadNotes() {
    return testsupport::CallTool("read", {{"path", "notes.txt"}});
  }
  std::string Sessions() const { return (tmp_ / "config" / "sessions").string(); }
  std::string Work() const { return (tmp_ / "work").string(); }

  // A listing that fails comes back as an empty vector, the same as a folder without sessions.
  // Callers check the size, or use at(0), before they rely on an entry.
  std::vector<session::SessionDetail> Listed(const std::string& cwd) const {
    auto listed = session::ListForDirDetailed(cwd, Sessions());
    return listed ? *listed : std::vector<session::SessionDetail>{};
  }

  // Opens the store anew on each call and so sees what the UI process has written since the last
  // one. It looks only at the first listed session. Having no session yet and failing to read the
  // objective both give nullopt, which lets WaitForObjective keep polling through startup.
  std::optional<esm::Objective> Objective() const {
    auto listed = Listed(Work());
    if (listed.empty()) return std::nullopt;
    esm::Store store(Sessions());
    auto got = store.Get(Context::Background(), listed[0].ID);
    if (!got) return std::nullopt;
    return *got;
  }

  // Waits for the objective to reach `status`.
  bool WaitForObjective(const std::string& status, std::chrono::seconds limit = 60s) {
    // The limit covers the whole wait. The state is sampled about every 100 ms, so a status held
    // for less than that can be missed; wait for one that lasts, such as "paused" or "complete".
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto o = Objective();
      if (o && o->Status == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // One prompt in a fresh UI, so the project gets one more session.
  void SessionWithPrompt(const std::string& prompt, const std::string& answer) {
    // Queued before the UI starts, so the answer is in place when the prompt's request arrives.
    server_.Enqueue("POST", "/v1/chat/completions", Answer(answer));
    auto term = Start();
    Submit(*term, prompt);
    ASSERT_TRUE(term->WaitForText(answer)) << term->ScreenText();
    WaitForIdle(*term);
    Quit(*term);
  }

  // Takes the footer's mode hint as the sign that the UI is ready. A timeout is recorded but does
  // not return early, so the caller still reaches Quit.
  void WaitForIdle(testsupport::PtyTerminal& term) {
    EXPECT_TRUE(term.WaitForText("Tab:mode", 30s)) << term.ScreenText();
  }
};

// Each step builds on the state the last one left: two sessions, a switch to the older, deletion
// of the newer (one left), then a fork of the older (two again). Reordering the steps changes
// which session is current and with it the expected messages.
TEST_F(QuarnTUISide, SessionsAreListedSwitchedDeletedAndForked) {
  SessionWithPrompt("first question", "first answer");
  SessionWithPrompt("second question", "second answer");
  // A session of another folder is not the project's.
  std::filesystem::create_directories(tmp_ / "other");
  {
    // This run shares the environment, and so the session store, with the UI but works in another
    // folder. Its session is thus in reach of the listing and has to be filtered out by folder.
    server_.Enqueue("POST", "/v1/chat/completions", Answer("elsewhere answer"));
    ProcessOptions o;
    o.argv = {binary_, "-P", "elsewhere"};
    o.cwd = (tmp_ / "other").string();
    o.extra_env = Env();
    o.stdin_data = "";
    o.timeout = 60s;
    auto r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
  }
  auto listed = Listed(Work());
  ASSERT_EQ(listed.size(), 2u);
  // The listing puts the most recent session first, so the second prompt's session is at index 0.
  const std::string newer = listed[0].ID, older = listed[1].ID;
  const std::string elsewhere = Listed((tmp_ / "other").string()).at(0).ID;

  // With -c the UI opens on the latest session, which is why the second answer appears without a
  // prompt.
  auto term = Start({"-c"});
  ASSERT_TRUE(term->WaitForText("second answer")) << term->ScreenText();
  Submit(*term, "/sessions ls");
  ASSERT_TRUE(term->WaitForText("Sessions for this project:")) << term->ScreenText();
  // The star marks the current session; the older one is listed with an empty box.
  EXPECT_TRUE(term->WaitForText("[*] " + newer)) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("[ ] " + older)) << term->ScreenText();
  // Checked after both rows have appeared, when the list is known to be drawn. Searching for the
  // first 8 characters also catches an ID shown in short form.
  EXPECT_EQ(term->ScreenText().find(elsewhere.substr(0, 8)), std::string::npos);

  // A prefix of the ID is enough to name a session. The "2 msgs" are the one prompt and its one
  // answer.
  Submit(*term, "/sessions set " + older.substr(0, 8));
  ASSERT_TRUE(term->WaitForText("Switched to session " + older + " (2 msgs)"))
      << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("first answer")) << term->ScreenText();

  // The switch above made the older session current, so deleting it has to be refused. The newer
  // one, no longer current, can go.
  Submit(*term, "/sessions del " + older.substr(0, 6));
  EXPECT_TRUE(term->WaitForText("Cannot delete the current session")) << term->ScreenText();
  Submit(*term, "/sessions del " + newer.substr(0, 8));
  ASSERT_TRUE(term->WaitForText("Deleted session " + newer)) << term->ScreenText();
  EXPECT_EQ(Listed(Work()).size(), 1u);

  // The fork is awaited in the store first, for up to 200 × 50 ms = 10 s, because its new ID is
  // needed for the screen check below.
  Submit(*term, "/sessions fork");
  auto after = Listed(Work());
  for (int i = 0; i < 200 && after.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    after = Listed(Work());
  }
  ASSERT_EQ(after.size(), 2u) << term->ScreenText();
  std::string forked;
  for (const auto& s : after) {
    if (s.ID != older) forked = s.ID;
  }
  ASSERT_FALSE(forked.empty());
  // Makes no assumption about which of the two is listed first: whichever entry has a parent is
  // the fork, and that parent must be the older session.
  EXPECT_EQ(after[0].ParentSession.empty() ? after[1].ParentSession : after[0].ParentSession,
            older);
  EXPECT_TRUE(term->WaitForText("Switched to session " + forked)) << term->ScreenText();

  // The dialog: the fork is current; "n" leaves it for a new session on the next prompt.
  Submit(*term, "/sessions");
  ASSERT_TRUE(term->WaitForText("Enter switch")) << term->ScreenText();
  ASSERT_TRUE(term->Type("n"));
  EXPECT_TRUE(term->WaitForText("New session will be created")) << term->ScreenText();
  Quit(*term);
}

TEST_F(QuarnTUISide, ASessionRunByAnotherProcessShowsAsRunningElsewhere) {
  SessionWithPrompt("hello", "first answer");
  const std::string id = Listed(Work()).at(0).ID;
  // Shared between the handler, which polls it, and the test body, which sets it, hence atomic.
  std::atomic<bool> release{false};
  server_.Enqueue("POST", "/v1/chat/completions", [&](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(testsupport::TextChunk("slow words"));
    // Holds the response open so the other process stays in the middle of its run. The loop ends
    // when the test sets the flag or when Sleep reports that the client has gone.
    while (!release.load() && w.Sleep(20ms)) {
    }
  });
  ProcessOptions o;
  // Continues the same session without a UI, so a second process is executing it when the terminal
  // starts.
  o.argv = {binary_, "-P", "-c", "continue slowly"};
  o.cwd = Work();
  o.extra_env = Env();
  ProcessStreams quiet;
  quiet.stdout_mode = Stdio::kNull;
  quiet.stderr_mode = Stdio::kNull;
  auto printer = Process::Start(Context::Background(), o, quiet);
  ASSERT_TRUE(printer) << printer.error().message();
  // The count includes the first prompt's request, so the second one is the printer's. Opening the
  // UI before it arrives could show the session as idle.
  ASSERT_TRUE(server_.WaitForRequests(2, 30s));

  auto term = Start();
  Submit(*term, "/sessions");
  EXPECT_TRUE(term->WaitForText("running elsewhere")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Escape"}));
  // Keys right after Esc would be read as an Alt sequence.
  std::this_thread::sleep_for(500ms);
  // The other process does not block the switch: the warning and the confirmation must both
  // appear.
  Submit(*term, "/sessions set " + id.substr(0, 8));
  EXPECT_TRUE(term->WaitForText("being executed by another process")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Switched to session " + id)) << term->ScreenText();
  // Lets the handler return, which ends the stream; without this the printer would go on waiting
  // for its answer and Wait would not come back.
  release = true;
  auto waited = (*printer)->Wait();
  EXPECT_TRUE(waited);
  Quit(*term);
}

TEST_F(QuarnTUISide, AnObjectiveGoesThroughWorkerCriticAndAudit) {
  // Each role looks at the file before it reports: reports without tool evidence are refused.
  for (const std::string& report : {kWorkerComplete, kReviewPass, kReviewPass}) {
    // The queue is used in order, two responses per role: requests 0 and 1 are the worker's, 2 and
    // 3 the critic's, 4 and 5 the audit's. The indexes and the total of 6 below rest on this.
    server_.Enqueue("POST", "/v1/chat/completions", ReadNotes());
    server_.Enqueue("POST", "/v1/chat/completions", Answer(report));
  }
  auto term = Start();
  Submit(*term, "/esm keep the notes tidy");
  ASSERT_TRUE(term->WaitForText("Enable Supervisor Mode")) << term->ScreenText();
  ASSERT_TRUE(WaitForObjective("complete")) << term->ScreenText();
  ASSERT_TRUE(server_.WaitForRequests(6, 10s));
  const auto requests = server_.requests();
  // The worker's request carries the supervisor tools, the reviewers only the read-only ones.
  EXPECT_NE(requests[0].body.find("keep the notes tidy"), std::string::npos);
  // The first request of the critic and of the audit. The quoted "name" pairs match the tool
  // definitions, not a mere mention of a tool in the prompt text.
  for (int i : {2, 4}) {
    const std::string& body = requests[static_cast<std::size_t>(i)].body;
    EXPECT_NE(body.find("\"name\":\"read\""), std::string::npos) << body.substr(0, 2000);
    EXPECT_EQ(body.find("\"name\":\"bash\""), std::string::npos);
    EXPECT_EQ(body.find("\"name\":\"update_esm\""), std::string::npos);
  }
  EXPECT_TRUE(term->WaitForText("ESM complete")) << term->ScreenText();
  // The roles' activity lines under the transcript end with their runs.
  EXPECT_TRUE(term->WaitForText("-audit [done]")) << term->ScreenText();
  // The audit runs last, so once its line is done the other two must already be on the screen and
  // need no wait of their own.
  for (const char* role : {"-worker [done]", "-critic [done]"}) {
    EXPECT_NE(term->ScreenText().find(role), std::string::npos) << role << term->ScreenText();
  }
  EXPECT_EQ(term->ScreenText().find("[running]"), std::string::npos) << term->ScreenText();
  // Ctrl+E shows the finished pipeline.
  ASSERT_TRUE(term->Keys({"C-e"}));
  EXPECT_TRUE(term->WaitForText("[x] Final audit")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Escape"}));
  std::this_thread::sleep_for(500ms);
  // The half second after Esc also gives a stray further pass time to show up as a seventh
  // request.
  EXPECT_EQ(server_.requests().size(), 6u) << "a complete objective starts nothing more";
  Quit(*term);
}

TEST_F(QuarnTUISide, PlanModeRunsNoPass) {
  WriteSettings("plan");
  // Set with On rather than Enqueue, so it answers however many requests come once the mode
  // changes; the test cares only that the first one arrives.
  server_.On("POST", "/v1/chat/completions", Answer(kWorkerComplete));
  auto term = Start();
  Submit(*term, "/esm keep the notes tidy");
  ASSERT_TRUE(term->WaitForText("Status: active")) << term->ScreenText();
  EXPECT_TRUE(
      term->WaitForText("Supervisor passes start once the mode allows edits (Tab or /mode)."))
      << term->ScreenText();
  // That nothing is sent can only be shown by letting time pass, here two seconds with the
  // objective already active.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(server_.requests().empty());
  // Tab leaves plan mode: the pass the objective waited for starts.
  ASSERT_TRUE(term->Keys({"Tab"}));
  EXPECT_TRUE(server_.WaitForRequests(1, 30s)) << term->ScreenText();
  Quit(*term);
}

// The supervisor's status at 80 columns: one row per line, none padded to the widest line
// (the commands line is wider than the screen) and so none followed by a blank row.
TEST_F(QuarnTUISide, TheObjectivesStatusReadsOneLinePerRowAt80Columns) {
  // Plan mode keeps passes from starting, so the phase stays at worker and the tokens at 0, as the
  // expected text has them.
  WriteSettings("plan");
  auto term = Start({}, true, 80, 20);
  Submit(*term, "/esm keep the notes tidy");
  ASSERT_TRUE(term->WaitForText("Status: active")) << term->ScreenText();
  Submit(*term, "/esm status");
  // Compared as one unbroken block, so an extra blank row between two lines breaks the match. The
  // last line is cut after "/esm clear", 68 characters in, and so does not depend on where the
  // rest wraps at column 80.
  const std::string rows =
      "Enable Supervisor Mode\nStatus: active\nPhase: worker\nObjective: keep the notes tidy\n"
      "Tokens: 0\n\nCommands: /esm edit <objective>, /esm pause, /esm resume, /esm clear";
  // The wait itself asserts nothing; the screen it returns is joined and checked again below, so a
  // failure prints the rows.
  const auto screen = term->WaitFor([&](const testsupport::PtyTerminal::Screen& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text.find(rows) != std::string::npos;
  });
  std::string text;
  for (const auto& line : screen) text += line + "\n";
  EXPECT_NE(text.find(rows), std::string::npos) << text;
  Quit(*term);
}

// A model that answers in prose never gives the report a pass needs: after five rejected
// passes in a row the objective pauses with its reason, and nothing more is asked of the
// provider until the user resumes it.
TEST_F(QuarnTUISide, FiveRejectedPassesPauseTheObjectiveUntilItIsResumed) {
  // Has to be set before Start(), since a process receives its environment at launch.
  extraEnv_ = {"QUARN_TEST_ESM_REJECTION_PAUSE=20ms"};
  server_.On("POST", "/v1/chat/completions", Answer("I had a look and all seems fine."));
  // Counts the requests that carry the objective's text, adding 0 or 1 for each.
  auto worker_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.body.find("make it so") != std::string::npos;
    return n;
  };
  auto term = Start();
  Submit(*term, "/esm make it so");
  ASSERT_TRUE(WaitForObjective("paused")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("ESM paused after 5 consecutive rejected passes"))
      << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("(5 rejected passes in a row)")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("-worker [done]")) << term->ScreenText();
  EXPECT_EQ(term->ScreenText().find("[running]"), std::string::npos) << term->ScreenText();
  auto o = Objective();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->RejectionCount, 5);
  EXPECT_EQ(o->PauseReason, "5 rejected passes in a row");
  // Leaves time for a sixth pass to show itself before the count is taken.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(worker_requests(), 5u);

  Submit(*term, "/esm status");
  EXPECT_TRUE(term->WaitForText("Paused because: 5 rejected passes in a row"))
      << term->ScreenText();
  Submit(*term, "/esm resume ");  // the blank keeps the suggestion list from taking the Enter
  // Five requests came before the resume, so the sixth proves that it took effect. Without this
  // wait the next check could pass at once on the old "paused" status.
  ASSERT_TRUE(server_.WaitForRequests(6, 30s));
  ASSERT_TRUE(WaitForObjective("paused")) << term->ScreenText();
  std::this_thread::sleep_for(1s);
  // 5 + 5: the resumed objective gets five fresh passes. If the earlier rejections still counted,
  // it would pause again after a single one.
  EXPECT_EQ(worker_requests(), 10u);
  Quit(*term);
}

TEST_F(QuarnTUISide, AgentModeAsksBeforeTheWorkerRunsBash) {
  WriteSettings("agent");
  const auto made = tmp_ / "work" / "made.txt";
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("bash", {{"command", "touch made.txt"}}));
  // The approved bash call is the worker's tool evidence, so its report needs no file read before
  // it.
  server_.Enqueue("POST", "/v1/chat/completions", Answer(kWorkerComplete));
  for (int i = 0; i < 2; ++i) {
    server_.Enqueue("POST", "/v1/chat/completions", ReadNotes());
    server_.Enqueue("POST", "/v1/chat/completions", Answer(kReviewPass));
  }
  auto term = Start();
  Submit(*term, "/esm make the file");
  ASSERT_TRUE(term->WaitForText("Approval Required: bash")) << term->ScreenText();
  EXPECT_FALSE(std::filesystem::exists(made));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(term->Type("y"));
  // Only one "y" is typed, so the critic and the audit must get through their file reads without
  // asking.
  ASSERT_TRUE(WaitForObjective("complete")) << term->ScreenText();
  EXPECT_TRUE(std::filesystem::exists(made));
  Quit(*term);
}

TEST_F(QuarnTUISide, EscDuringAPassStopsTheRoleAgent) {
  std::atomic<bool> hung_up{false};
  server_.Enqueue("POST", "/v1/chat/completions", [&](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(testsupport::TextChunk("working"));
    // Nothing but a closed connection ends this loop, so the flag proves that the request itself
    // was dropped and not just that the screen says "Aborted".
    while (w.Sleep(20ms)) {
    }
    hung_up = true;
  });
  auto term = Start();
  Submit(*term, "/esm keep the notes tidy");
  ASSERT_TRUE(server_.WaitForRequests(1, 30s));
  ASSERT_TRUE(term->WaitForText("esc to cancel")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Escape"}));
  EXPECT_TRUE(term->WaitForText("Aborted")) << term->ScreenText();
  for (int i = 0; i < 200 && !hung_up.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(hung_up.load()) << "the role agent's request was not stopped";
  auto o = Objective();
  ASSERT_TRUE(o);
  // Only completion is ruled out; the test does not fix which status an aborted pass leaves.
  EXPECT_NE(o->Status, "complete");
  Quit(*term);
}

TEST_F(QuarnTUISide, ASideQuestionLeavesTheSessionAlone) {
  server_.Enqueue("POST", "/v1/chat/completions", Answer("main answer"));
  auto term = Start();
  Submit(*term, "main question");
  ASSERT_TRUE(term->WaitForText("main answer")) << term->ScreenText();
  // The main run has to be finished before its entries are counted. An entry saved later would
  // look as if the side question had added it.
  WaitForRuns("completed", 1);
  const std::size_t before = EntryIDs().size();
  ASSERT_GT(before, 0u);
  server_.Enqueue("POST", "/v1/chat/completions", Answer("the side answer"));
  Submit(*term, "/btw what was asked?");
  ASSERT_TRUE(term->WaitForText("the side answer"))
      << term->ScreenText() << "\nrequests: " << server_.requests().size() << "\n"
      << (server_.requests().empty() ? "" : server_.requests().back().body.substr(0, 3000));
  EXPECT_TRUE(term->WaitForText("[done]")) << term->ScreenText();
  // The last request is the side question's, and it must contain the main prompt although the side
  // question never mentions it.
  EXPECT_NE(server_.requests().back().body.find("main question"), std::string::npos)
      << "the side agent sees the conversation";
  ASSERT_TRUE(term->Keys({"Escape"}));
  // Typing before the overlay is gone could join the Esc byte and the next key into one
  // Alt chord, as any terminal reads them.
  for (int i = 0; i < 200 && term->ScreenText().find("[done]") != std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(term->ScreenText().find("[done]"), std::string::npos) << term->ScreenText();
  EXPECT_EQ(EntryIDs().size(), before);

  // Closing while it streams cancels the side run.
  std::atomic<bool> hung_up{false};
  server_.Enqueue("POST", "/v1/chat/completions", [&](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(testsupport::TextChunk("partial side"));
    while (w.Sleep(20ms)) {
    }
    hung_up = true;
  });
  Submit(*term, "/btw and now?");
  ASSERT_TRUE(term->WaitForText("partial side")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Escape"}));
  for (int i = 0; i < 200 && !hung_up.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(hung_up.load());
  // Neither the cancelled question nor its partial answer has become a session entry.
  EXPECT_EQ(EntryIDs().size(), before);
  Quit(*term);
}

}  // namespace
}  // namespace quarn::cli
