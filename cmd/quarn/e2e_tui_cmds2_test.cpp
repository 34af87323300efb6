// The expert, agent, delegation, browser, allow-list, cron and workflow commands of the built
// executable's terminal UI in a real terminal, over real bundles, allow files, the sessions
// database and workflow run files.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cmd/quarn/e2e_tui_fixture.hpp"
#include "internal/cron/store.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Answer;

// Drives the built program through typed slash commands and checks each one twice where it can: by
// the text on the screen, and by what ends up on disk or in the requests to the scripted model
// server. A test puts its bundles and replies in place, starts the UI with StartTall, submits
// commands while waiting for each result, and ends with Quit. The helpers read the same temporary
// work and config directories that the running UI uses, so session checks can be made while it is
// still open.
class QuarnTUICmds2 : public e2e::QuarnTUI {
 protected:
  // Fixed at 120 by 60 so that long listing rows fit and the output of several commands stays
  // visible together. Arguments are wrapped in single quotes for the shell, so they must not
  // contain one.
  std::unique_ptr<testsupport::PtyTerminal> StartTall(std::vector<std::string> args = {}) {
    std::string line = "'" + binary_ + "'";
    for (const auto& a : args) line += " '" + a + "'";
    // Quit depends on both trailing commands: it waits for EXIT=0 and then polls stty.txt. The
    // echo has to come first, because after stty $? would hold the status of stty.
    line += "; echo \"EXIT=$?\"; stty -a > '" + (tmp_ / "stty.txt").string() + "'";
    testsupport::PtyOptions o;
    o.width = 120;
    o.height = 60;
    o.argv = {"sh", "-c", line};
    o.env = Env();
    o.cwd = (tmp_ / "work").string();
    auto term = std::make_unique<testsupport::PtyTerminal>(o);
    EXPECT_TRUE(term->started());
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(term->WaitForText("Tab:mode", 30s)) << term->ScreenText();
    return term;
  }

  // The display name goes into both the manifest and the agent's prompt, so a request body reveals
  // which expert is in use: "Doc Writer" gives "You are Doc Writer." Both values are spliced into
  // the JSON unescaped and must be free of quotes and backslashes.
  void WriteExpert(const std::string& name, const std::string& display) {
    tmp_.Write("work/.quarn/experts/" + name + "/expert.json",
               R"({"schemaVersion":1,"name":")" + name +
                   R"(","expertType":"agent","agentName":"solo","displayName":{"zh":"","en":")" +
                   display + R"("}})");
    tmp_.Write("work/.quarn/experts/" + name + "/agents/solo.md",
               "---\nname: solo\n---\nYou are " + display + ".");
  }

  // A failed listing becomes an empty vector, which the size assertions then report.
  std::vector<session::SessionInfo> Sessions() {
    auto listed =
        session::ListForDir((tmp_ / "work").string(), (tmp_ / "config/sessions").string());
    return listed ? *listed : std::vector<session::SessionInfo>{};
  }

  // Counts rows, not occurrences: two matches in one row count once, and text wrapped over two
  // rows is not counted.
  static int Count(const testsupport::PtyTerminal::Screen& screen, std::string_view text) {
    int n = 0;
    for (const auto& row : screen) n += row.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(QuarnTUICmds2, ExpertsAreListedBoundAndSwitchedByFork) {
  WriteExpert("reviewer", "Code Reviewer");
  WriteExpert("writer", "Doc Writer");
  server_.Enqueue("POST", "/v1/chat/completions", Answer("first answer here"));
  auto term = StartTall();
  // This exchange is what the fork must carry over: its answer is counted on the screen and its
  // question is looked for in the last request.
  Submit(*term, "hello experts");
  ASSERT_TRUE(term->WaitForText("first answer here", 30s)) << term->ScreenText();

  Submit(*term, "/expert ls");
  EXPECT_TRUE(term->WaitForText("  [ ] reviewer  Code Reviewer (agent, project)"))
      << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("  [ ] writer  Doc Writer (agent, project)")) << term->ScreenText();

  Submit(*term, "/expert bind reviewer");
  EXPECT_TRUE(term->WaitForText("Expert bound: reviewer (Code Reviewer)")) << term->ScreenText();
  Submit(*term, "/expert list");
  // The marker is part of the match, so the unbound rows printed by the earlier listing cannot
  // satisfy it.
  EXPECT_TRUE(term->WaitForText("  [*] reviewer  Code Reviewer")) << term->ScreenText();
  Submit(*term, "/expert bind writer");
  EXPECT_TRUE(term->WaitForText("This session already has an expert. Use /expert switch <id>"))
      << term->ScreenText();
  ASSERT_EQ(Sessions().size(), 1u);
  // If the session cannot be opened the id is empty, and the comparison with the fork's non-empty
  // parent fails.
  const std::string original = [&] {
    auto opened = session::OpenByPathOrID((tmp_ / "work").string(),
                                          (tmp_ / "config/sessions").string(), Sessions()[0].Path);
    return opened ? (*opened)->GetHeader()->ID : std::string();
  }();
  EXPECT_EQ(Sessions()[0].ExpertID, "reviewer") << "the second bind changed nothing";

  Submit(*term, "/expert switch writer");
  EXPECT_TRUE(term->WaitForText("Expert switched: reviewer → writer (forked session "))
      << term->ScreenText();
  // The fork's history is shown again: the exchange appears a second time.
  auto screen =
      term->WaitFor([](const auto& s) { return Count(s, "first answer here") >= 2; }, 10s);
  // Counted over the scrollback, so a copy that has scrolled off the screen still counts.
  EXPECT_GE(Count(term->ReadScrollback(), "first answer here"), 2) << term->ScreenText();

  // Kept in a local because fork points into this vector.
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  const session::SessionInfo* fork = nullptr;
  for (const auto& s : sessions) {
    if (!s.ParentSession.empty()) fork = &s;
  }
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->ParentSession, original);
  EXPECT_EQ(fork->ExpertID, "writer");
  for (const auto& s : sessions) {
    if (s.ParentSession.empty()) {
      EXPECT_EQ(s.ExpertID, "reviewer") << "the old one keeps its";
    }
  }

  // The next prompt goes to the fork with the new expert's identity.
  server_.Enqueue("POST", "/v1/chat/completions", Answer("written"));
  Submit(*term, "next please");
  ASSERT_TRUE(term->WaitForText("written", 30s)) << term->ScreenText();
  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests.back().body.find("You are Doc Writer."), std::string::npos);
  EXPECT_NE(requests.back().body.find("hello experts"), std::string::npos) << "history carried";
  Quit(*term);
}

TEST_F(QuarnTUICmds2, SessionToolsAreManagedFromTheInputLine) {
  auto term = StartTall({"--multi-agent", "--cron"});
  Submit(*term, "/delegate status");
  EXPECT_TRUE(term->WaitForText("Delegation mode: OFF")) << term->ScreenText();
  Submit(*term, "/delegate on");
  EXPECT_TRUE(term->WaitForText("Delegation mode: ON")) << term->ScreenText();
  Submit(*term, "/agent list");
  EXPECT_TRUE(term->WaitForText("Multi-agent mode: ON (active: )")) << term->ScreenText();

  Submit(*term, "/browser on");
  EXPECT_TRUE(term->WaitForText("Browser tool: ON")) << term->ScreenText();
  Submit(*term, "/browser off");
  EXPECT_TRUE(term->WaitForText("Browser tool: OFF")) << term->ScreenText();

  Submit(*term, "/alloweditpath add docs/**");
  EXPECT_TRUE(term->WaitForText("✅ Added to auto-edit whitelist: docs/**")) << term->ScreenText();
  Submit(*term, "/allowautoedit off global");
  EXPECT_TRUE(term->WaitForText("✅ Auto-edit (agent mode): OFF [global]")) << term->ScreenText();

  Submit(*term, "/cron add tidy the notes");
  // The match stops at the id's prefix, as the rest is generated.
  EXPECT_TRUE(term->WaitForText("✅ Cron task created: tidy the notes (id: cron-"))
      << term->ScreenText();
  Submit(*term, "/cron list");
  EXPECT_TRUE(term->WaitForText("Cron tasks (1):")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("] tidy the notes (runs: ")) << term->ScreenText();

  // Written while the UI is already running, so the listing has to pick it up when the command is
  // given. The two times differ to show which is printed: 08:02 is the update, 08:00 the start.
  tmp_.Write("config/workflows/runs/wf-1.json",
             R"({"id":"wf-1","name":"audit","status":"completed",)"
             R"("startedAt":"2026-03-01T08:00:00Z","updatedAt":"2026-03-01T08:02:00Z"})");
  Submit(*term, "/workflows list");
  EXPECT_TRUE(term->WaitForText("  [completed] wf-1 audit (2026-03-01T08:02:00Z)"))
      << term->ScreenText();
  Submit(*term, "/workflows cancel wf-1");
  EXPECT_TRUE(term->WaitForText("Workflow run wf-1 is not active.")) << term->ScreenText();
  Quit(*term);

  const std::string allow = tmp_.Read("work/.quarn/allow.json");
  EXPECT_NE(allow.find("docs/**"), std::string::npos) << allow;
  // Cron tasks are stored under the sessions directory, so the store is opened there and the task
  // is found by its prompt.
  cron::SQLiteCronStore jobs((tmp_ / "config/sessions").string());
  auto listed = jobs.List();
  ASSERT_TRUE(listed);
  bool found = false;
  for (const auto& job : *listed) found = found || job.Prompt == "tidy the notes";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quarn::cli
