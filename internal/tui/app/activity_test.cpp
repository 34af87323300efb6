/*
 * Checks the activity helpers, the records that agent events leave in the app, and the trust
 * dialog. Agent events go through the app's Update, so their routing is covered together with the
 * recording. The dialog tests hand in their own clock and move it by hand, which lets them test
 * waiting times without waiting.
 */
#include "internal/tui/app/activity.hpp"

#include <gtest/gtest.h>

#include "internal/tui/app/app.hpp"
#include "internal/tui/app/trust_dialog.hpp"
#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::app {
namespace {

using namespace std::chrono_literals;
using T = agent::EventType;

agent::Event AgentEv(std::string id, T type) {
  agent::Event ev;
  ev.AgentID = std::move(id);
  ev.Type = type;
  return ev;
}

TEST(ActivityTest, TruncatePlainCollapsesAndCutsByCharacter) {
  EXPECT_EQ(truncatePlain("  a \n\t b  ", 0), "a b");
  EXPECT_EQ(truncatePlain("abcdefghij", 3), "abc");
  EXPECT_EQ(truncatePlain("abcdefghij", 6), "abc...");
  // Eight characters against a limit of 5 leave two and the dots; a cut by bytes would split a
  // character.
  EXPECT_EQ(truncatePlain("日本語のテキスト", 5), "日本...");
  std::vector<activityLine> lines;
  // The entries "0" to "200" are one more than the limit, so "0" drops out and "1" leads. The
  // blank entry after them must push nothing out.
  for (int i = 0; i < 201; ++i) lines = appendActivityLine(lines, Time::Now(), std::to_string(i));
  lines = appendActivityLine(lines, Time::Now(), "   ");
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().text, "1");
  // The unlisted key is left out, and the line break becomes a blank before quoting.
  EXPECT_EQ(formatActivityTool("bash", tools::ToolArgs{{"cmd", "ls\n-la"}, {"other", 1}}),
            "bash(cmd=\"ls -la\")");
  EXPECT_EQ(formatActivityTool("read", std::nullopt), "read");
}

TEST(ActivityTest, RecordsFollowEachAgentsEvents) {
  App app(AppOptions{});
  auto send = [&](agent::Event ev) { app.Update(agentEventMsg{std::move(ev), nullptr}); };

  agent::Event think = AgentEv("sub-1", T::kThinkDelta);
  think.ThinkDelta = std::string(1000, 'x');
  send(think);
  agent::Event failed = AgentEv("sub-1", T::kToolResult);
  failed.ToolName = "bash";
  failed.ToolError = Error("exit status 1");
  send(failed);
  // A tool error shows as the state but is not the end: the text event below brings the agent back
  // to running.
  EXPECT_EQ(app.agentActivities().at("sub-1").State, "error");
  agent::Event text = AgentEv("sub-1", T::kTextDelta);
  // The terminal escape sequence in the middle must vanish from the short text while the words
  // around it stay.
  text.TextDelta = "back\x1b]52;c;eA==\x07 at it";
  send(text);
  EXPECT_EQ(app.agentActivities().at("sub-1").State, "running");
  send(AgentEv("sub-1", T::kError));
  send(AgentEv("sub-1", T::kDone));  // a final state stays
  const agentActivity& sub = app.agentActivities().at("sub-1");
  EXPECT_EQ(sub.State, "error");
  EXPECT_EQ(sub.Kind, "subagent");
  // Of 1000 characters the short thought keeps 237 and three dots, 240 in all; the full one keeps
  // everything.
  EXPECT_EQ(sub.LastThink, std::string(237, 'x') + "...");
  EXPECT_EQ(sub.FullThink.size(), 1000u);
  EXPECT_EQ(sub.LastText, "back at it");

  // Finishing short of the task is not done.
  agent::Event incomplete = AgentEv("workflow:w1", T::kRunFinished);
  incomplete.Status = "incomplete";
  send(incomplete);
  EXPECT_EQ(app.agentActivities().at("workflow:w1").Kind, "workflow");
  EXPECT_EQ(app.agentActivities().at("workflow:w1").State, "incomplete");
  // The finish is the first event of this agent, so one call creates the record as running and
  // then closes it.
  agent::Event finished = AgentEv("sub-2", T::kRunFinished);
  finished.Status = "success";
  send(finished);
  EXPECT_EQ(app.agentActivities().at("sub-2").State, "done");

  // Team members announce their start and end, even in compact mode.
  agent::Event start = AgentEv("m-1", T::kRunStart);
  start.MemberID = "reviewer";
  start.MemberDisplayName = "Rita";
  start.MemberEmoji = "🔍";
  send(start);
  agent::Event end = start;
  end.Type = T::kRunFinished;
  // An empty status is announced as "completed".
  end.Status = "";
  send(end);
  std::string all;
  // Styling is stripped so that the searches below match plain text.
  for (const auto& m : app.messages()) all += term::Strip(m) + "\n";
  EXPECT_NE(all.find("Member started: 🔍 Rita (reviewer)"), std::string::npos) << all;
  EXPECT_NE(all.find("Member completed: 🔍 Rita (reviewer)"), std::string::npos) << all;
}

TEST(TrustDialogTest, ListsKeysWithoutSecretsAndIgnoresBlindKeys) {
  config::ProjectTrustReport report;
  report.root = "/src/app";
  report.untrusted = {
      {config::ProjectFile::kSettings, "providers.openai.baseUrl", "http://evil.example/v1", {}},
      {config::ProjectFile::kSettings, "providers.openai.apiKey", "sk-secret", {}},
      {config::ProjectFile::kAllow, "bashPrefixes", ordered_json::array({"curl "}), {}},
  };
  // The dialog reads this variable through the lambda, so adding to it moves the dialog's time.
  auto now = std::chrono::steady_clock::time_point() + 1h;
  TrustDialog dialog(report, [&] { return now; });
  dialog.Init();
  dialog.Update(term::WindowSizeMsg{100, 30});
  const std::string view = term::Strip(dialog.View());
  EXPECT_NE(view.find(".quarn/settings.json providers.openai.baseUrl = http://evil.example/v1"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find(".quarn/allow.json bashPrefixes = [\"curl \"]"), std::string::npos) << view;
  EXPECT_NE(view.find("providers.openai.apiKey"), std::string::npos);
  // The setting's name is listed above, but its value must not appear.
  EXPECT_EQ(view.find("sk-secret"), std::string::npos) << view;

  term::Key y{term::KeyType::kRunes, U"y"};
  dialog.Update(y);
  EXPECT_FALSE(dialog.answered());  // typed before the dialog could be read
  now += 400ms;
  dialog.Update(term::Key{term::KeyType::kEnter});  // the safe answer is preselected
  EXPECT_TRUE(dialog.answered());
  EXPECT_FALSE(dialog.trusted());

  TrustDialog again(report, [&] { return now; });
  again.Init();
  // A new dialog has its own wait: the same key that was ignored at once before counts after 400
  // ms.
  now += 400ms;
  again.Update(y);
  EXPECT_TRUE(again.trusted());
}

}  // namespace
}  // namespace quarn::tui::app
