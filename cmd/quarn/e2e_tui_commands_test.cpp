// The slash commands of the built executable's terminal UI in a real terminal: completion
// while typing, help in both languages, /clear, the language scope, the rule file, skills
// and /reload.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cmd/quarn/e2e_tui_fixture.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Answer;

class QuarnTUICommands : public e2e::QuarnTUI {
 protected:
  // Start with a time zone of its own (POSIX form: "CST-8" is UTC+08:00).
  std::unique_ptr<testsupport::PtyTerminal> StartIn(const std::string& tz,
                                                    std::vector<std::string> args = {}) {
    std::string line = "'" + binary_ + "'";
    for (const auto& a : args) line += " '" + a + "'";
    line += "; echo \"EXIT=$?\"; stty -a > '" + (tmp_ / "stty.txt").string() + "'";
    testsupport::PtyOptions o;
    o.width = 110;
    o.height = 60;
    o.argv = {"sh", "-c", line};
    o.env = Env();
    o.env.push_back("TZ=" + tz);
    o.cwd = (tmp_ / "work").string();
    auto term = std::make_unique<testsupport::PtyTerminal>(o);
    EXPECT_TRUE(term->started());
    EXPECT_TRUE(term->WaitForText("Tab:mode", 30s)) << term->ScreenText();
    return term;
  }

  std::size_t SessionCount() {
    auto listed =
        session::ListForDir((tmp_ / "work").string(), (tmp_ / "config/sessions").string());
    return listed ? listed->size() : 0;
  }

  static bool ScreenHas(const testsupport::PtyTerminal::Screen& screen, std::string_view text) {
    for (const auto& row : screen) {
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(QuarnTUICommands, CommandsCompleteWhileTyped) {
  auto term = StartIn("UTC0");
  ASSERT_TRUE(term->Type("/"));
  EXPECT_TRUE(term->WaitForText("/auth")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("↑↓ more")) << term->ScreenText();
  ASSERT_TRUE(term->Type("mode"));
  EXPECT_TRUE(term->WaitForText("/model")) << term->ScreenText();
  // Enter completes the name instead of submitting it, and the modes follow.
  ASSERT_TRUE(term->Keys({"Enter"}));
  EXPECT_TRUE(term->WaitForText("/mode os")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("/mode plan")) << term->ScreenText();
  ASSERT_TRUE(term->Type("p"));
  auto screen = term->WaitFor([](const auto& s) { return !ScreenHas(s, "/mode os"); });
  EXPECT_TRUE(ScreenHas(screen, "/mode plan")) << term->ScreenText();
  // Tab takes the one match; Enter then submits it.
  ASSERT_TRUE(term->Keys({"Tab", "Enter"}));
  EXPECT_TRUE(term->WaitForText("Mode: PLAN")) << term->ScreenText();

  ASSERT_TRUE(term->Type("/tuilang global "));
  EXPECT_TRUE(term->WaitForText("/tuilang global auto")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Escape"}));
  ASSERT_TRUE(term->Type("/tuilang Global "));
  screen = term->WaitFor([](const auto& s) { return !ScreenHas(s, "/tuilang global auto"); });
  EXPECT_FALSE(ScreenHas(screen, "/tuilang global auto")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Escape"}));

  // Ctrl+J breaks the line; a multi-line input offers nothing.
  ASSERT_TRUE(term->Type("/mo"));
  ASSERT_TRUE(term->Keys({"C-j"}));
  ASSERT_TRUE(term->Type("two"));
  screen = term->WaitFor([](const auto& s) { return !ScreenHas(s, "/model"); });
  EXPECT_FALSE(ScreenHas(screen, "/model")) << term->ScreenText();
  Quit(*term);
}

TEST_F(QuarnTUICommands, HelpAndTheLanguageScope) {
  tmp_.Write("work/.git/HEAD", "ref: refs/heads/main\n");
  ordered_json settings = e2e::LoopSettings(server_.url("/v1"));
  settings["tuilang"] = "en";
  tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  const std::string global_before = tmp_.Read("config/settings.json");
  auto term = StartIn("CST-8");
  Submit(*term, "/help");
  EXPECT_TRUE(term->WaitForText("Keyboard shortcuts:")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("  Alt+Enter/Ctrl+J   - Insert newline in input"))
      << term->ScreenText();

  // The project scope writes the project file only.
  Submit(*term, "/tuilang project en");
  EXPECT_TRUE(term->WaitForText("TUI language saved to Current project: en (effective: en)"))
      << term->ScreenText();
  EXPECT_EQ(tmp_.Read("config/settings.json"), global_before);
  EXPECT_NE(tmp_.Read("work/.quarn/settings.json").find("\"tuilang\": \"en\""), std::string::npos);

  // "auto" in the project at UTC+08:00 is Chinese, at once.
  Submit(*term, "/tuilang project auto");
  EXPECT_TRUE(term->WaitForText("（生效：zh）")) << term->ScreenText();
  Submit(*term, "/help");
  EXPECT_TRUE(term->WaitForText("快捷键：")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("  /mode [plan|agent|yolo|os]")) << term->ScreenText();
  Submit(*term, "/MODE plan");
  EXPECT_TRUE(term->WaitForText("未知命令：/MODE")) << term->ScreenText();
  Quit(*term);
  EXPECT_EQ(tmp_.Read("config/settings.json"), global_before);
}

TEST_F(QuarnTUICommands, ClearStartsAfreshAndKeepsTheOldSession) {
  server_.On("POST", "/v1/chat/completions", Answer("Noted"));
  auto term = StartIn("UTC0");
  Submit(*term, "remember the word walrus");
  ASSERT_TRUE(term->WaitForText("Noted", 30s)) << term->ScreenText();
  Submit(*term, "/clear");
  EXPECT_TRUE(term->WaitForText("Conversation cleared")) << term->ScreenText();
  Submit(*term, "what was the word");
  ASSERT_TRUE(server_.WaitForRequests(2, 30s));
  const std::string body = server_.requests()[1].body;
  EXPECT_EQ(body.find("walrus"), std::string::npos) << body;
  EXPECT_NE(body.find("what was the word"), std::string::npos) << body;
  ASSERT_TRUE(term->WaitForText("Noted", 30s));
  Quit(*term);
  // The cleared conversation is still stored and resumable.
  EXPECT_EQ(SessionCount(), 2u);
}

TEST_F(QuarnTUICommands, RuleSkillsAndModelReachTheNextAgent) {
  tmp_.Write("config/skills/review/SKILL.md",
             "---\nname: review\ndescription: Review the diff\n---\n# Review\nLook for "
             "pelicans.\n");
  ordered_json settings = e2e::LoopSettings(
      server_.url("/v1"), {{{"id", "m1"}, {"name", "Loop Model"}, {"contextWindow", 64000}},
                           {{"id", "m2"}, {"name", "Second Model"}, {"contextWindow", 64000}}});
  settings["defaultMode"] = "yolo";
  tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  server_.On("POST", "/v1/chat/completions", Answer("Done"));
  auto term = StartIn("UTC0");

  Submit(*term, "/rule");
  EXPECT_TRUE(term->WaitForText("Created rule file:")) << term->ScreenText();
  Submit(*term, "/rule");
  EXPECT_TRUE(term->WaitForText("Rule file already exists:")) << term->ScreenText();
  tmp_.Write("work/.quarn/rule.md", "Always mention flamingos.\n");
  Submit(*term, "/rule --force");
  EXPECT_TRUE(term->WaitForText("Overwrote rule file:")) << term->ScreenText();
  EXPECT_EQ(tmp_.Read("work/.quarn/rule.md").find("flamingos"), std::string::npos);

  Submit(*term, "/skill:nosuch");
  EXPECT_TRUE(term->WaitForText("Skill not found: nosuch")) << term->ScreenText();
  Submit(*term, "/skill review");
  EXPECT_TRUE(term->WaitForText("Skill 'review' activated (global): Review the diff"))
      << term->ScreenText();

  // The manager shows the working copy; Enter without a change keeps everything.
  Submit(*term, "/skillmgr");
  EXPECT_TRUE(term->WaitForText("Skill Manager")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("[x] review (global): Review the diff")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Enter"}));
  EXPECT_TRUE(term->WaitForText("No skill changes.")) << term->ScreenText();

  Submit(*term, "/model m9");
  EXPECT_TRUE(term->WaitForText("Model \"m9\" not found — available: m1, m2"))
      << term->ScreenText();
  Submit(*term, "/model m2");
  EXPECT_TRUE(term->WaitForText("Model switched to: Second Model (m2)")) << term->ScreenText();

  Submit(*term, "go");
  ASSERT_TRUE(server_.WaitForRequests(1, 30s));
  const std::string body = server_.requests()[0].body;
  EXPECT_NE(body.find("\"model\":\"m2\""), std::string::npos) << body;
  EXPECT_NE(body.find("Look for pelicans."), std::string::npos) << body;
  EXPECT_NE(body.find("## Project Rules"), std::string::npos) << body;
  ASSERT_TRUE(term->WaitForText("Done", 30s));
  Quit(*term);
}

// A command that builds the agent again hands it the whole conversation, the latest answer
// too, though the runs stored their answers beside the log the UI read.
TEST_F(QuarnTUICommands, AnAgentBuiltAgainSendsEveryEarlierAnswer) {
  ordered_json settings = e2e::LoopSettings(
      server_.url("/v1"), {{{"id", "m1"}, {"name", "Loop Model"}, {"contextWindow", 64000}},
                           {{"id", "m2"}, {"name", "Second Model"}, {"contextWindow", 64000}}});
  settings["defaultMode"] = "yolo";
  tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  const struct {
    const char* command;
    const char* shown;
  } rebuilds[] = {{"/mode plan", "Mode: PLAN"},
                  {"/model m2", "Model switched to: Second Model (m2)"},
                  {"/mode yolo", "Mode: YOLO"}};
  const std::size_t turns = std::size(rebuilds) + 1;
  for (std::size_t i = 0; i < turns; ++i) {
    server_.Enqueue("POST", "/v1/chat/completions", Answer("Reply " + std::to_string(i)));
  }
  auto term = StartIn("UTC0");
  Submit(*term, "question 0");
  ASSERT_TRUE(term->WaitForText("Reply 0", 30s)) << term->ScreenText();
  for (std::size_t i = 1; i < turns; ++i) {
    const auto& rebuild = rebuilds[i - 1];
    Submit(*term, rebuild.command);
    ASSERT_TRUE(term->WaitForText(rebuild.shown)) << term->ScreenText();
    Submit(*term, "question " + std::to_string(i));
    ASSERT_TRUE(term->WaitForText("Reply " + std::to_string(i), 30s)) << term->ScreenText();
    ASSERT_TRUE(server_.WaitForRequests(i + 1, 30s));
    // Every earlier question and answer, in order, before this question.
    const std::string body = server_.requests()[i].body;
    std::size_t at = 0;
    for (std::size_t k = 0; k <= i; ++k) {
      for (const std::string& said :
           {"question " + std::to_string(k), "Reply " + std::to_string(k)}) {
        if (k == i && said.starts_with("Reply")) break;
        const std::size_t found = body.find("\"" + said + "\"", at);
        ASSERT_NE(found, std::string::npos) << rebuild.command << ": " << said << " in " << body;
        at = found;
      }
    }
  }
  Quit(*term);
}

TEST_F(QuarnTUICommands, ReloadLeavesTheChosenSession) {
  server_.On("POST", "/v1/chat/completions", Answer("Okay"));
  {
    auto first = StartIn("UTC0");
    Submit(*first, "the secret is heron");
    ASSERT_TRUE(first->WaitForText("Okay", 30s)) << first->ScreenText();
    Quit(*first);
  }
  auto listed = session::ListForDir((tmp_ / "work").string(), (tmp_ / "config/sessions").string());
  ASSERT_TRUE(listed && listed->size() == 1u);
  auto opened = session::OpenByPathOrID((tmp_ / "work").string(),
                                        (tmp_ / "config/sessions").string(), (*listed)[0].Path);
  ASSERT_TRUE(opened);
  const std::string id = (*opened)->GetHeader()->ID;
  opened->reset();
  (void)db::CloseAll();

  auto term = StartIn("UTC0", {"--resume", id});
  EXPECT_TRUE(term->WaitForText("the secret is heron")) << term->ScreenText();
  Submit(*term, "/reload");
  // The notice can be gone by the time the screen is read: the fresh process's banner below
  // the old one shows the reload as well.
  auto reloaded = [&] {
    const std::string screen = term->ScreenText();
    std::size_t banners = 0;
    for (auto at = screen.find("Code with a steady hand."); at != std::string::npos;
         at = screen.find("Code with a steady hand.", at + 1)) {
      ++banners;
    }
    return banners >= 2 || screen.find("Reloading") != std::string::npos;
  };
  bool seen = reloaded();
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(50ms);
    seen = reloaded();
  }
  EXPECT_TRUE(seen) << term->ScreenText();
  // The fresh process drops what was typed before it was ready: ask until it answers.
  bool asked = false;
  for (int attempt = 0; attempt < 12 && !asked; ++attempt) {
    Submit(*term, "and now");
    asked = server_.WaitForRequests(2, 5s);
  }
  ASSERT_TRUE(asked) << term->ScreenText();
  const std::string body = server_.requests()[1].body;
  EXPECT_EQ(body.find("heron"), std::string::npos) << body;
  ASSERT_TRUE(term->WaitForText("Okay", 30s));
  ASSERT_TRUE(term->Keys({"C-c"}));
  EXPECT_TRUE(term->WaitForText("EXIT=0", 20s)) << term->ScreenText();
  EXPECT_EQ(SessionCount(), 2u);
}

// A scripted model that writes the project guide when the last message asks for one (the
// system prompt names the guide in every request) and answers everything else (prompts,
// session titles) in one line. Each guide's answer is numbered, so that a resumed session's
// history does not pass for the new answer.
testsupport::Handler GuideWriter() {
  auto guides = std::make_shared<std::atomic<int>>(0);
  return [guides](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
    auto body = ParseJSON(req.body);
    const ordered_json messages = body ? (*body)["messages"] : ordered_json::array();
    const bool after_tool = !messages.empty() && messages.back().value("role", "") == "tool";
    testsupport::Handler answer;
    if (after_tool) {
      answer = Answer("Guide " + std::to_string(++*guides) + " written.");
    } else if (!messages.empty() &&
               messages.back().dump().find("future AI coding agents") != std::string::npos) {
      answer = testsupport::CallTool("write", {{"path", "AGENTS.md"}, {"content", "# Guide\n"}});
    } else {
      answer = Answer("hello back");
    }
    answer(req, w);
  };
}

TEST_F(QuarnTUICommands, SystemInitWritesTheGuideAfterAPromptAndInAResumedSession) {
  server_.On("POST", "/v1/chat/completions", GuideWriter());
  const fs::path guide = tmp_ / "work" / "AGENTS.md";
  {
    auto term = StartIn("UTC0");
    Submit(*term, "hello");
    ASSERT_TRUE(term->WaitForText("hello back", 30s)) << term->ScreenText();
    // A session that has run holds its writes behind the run's lease: the guide's run takes it.
    Submit(*term, "/systeminit ");
    ASSERT_TRUE(term->WaitForText("Guide 1 written.", 30s)) << term->ScreenText();
    EXPECT_EQ(term->ScreenText().find("failed to start conversation turn"), std::string::npos)
        << term->ScreenText();
    EXPECT_TRUE(fs::exists(guide));
    Quit(*term);
  }
  fs::remove(guide);
  {
    // The first command of a resumed session.
    auto term = StartIn("UTC0", {"-c"});
    Submit(*term, "/systeminit ");
    ASSERT_TRUE(term->WaitForText("Guide 2 written.", 30s)) << term->ScreenText();
    EXPECT_TRUE(fs::exists(guide));
    Quit(*term);
  }
  EXPECT_EQ(SessionCount(), 1u);
  WaitForRuns("completed", 3);
  std::vector<std::string> statuses;
  for (const auto& run : Runs()) statuses.push_back(run.Status + " " + run.Source);
  EXPECT_EQ(statuses, (std::vector<std::string>(3, "completed tui")));
}

}  // namespace
}  // namespace quarn::cli
