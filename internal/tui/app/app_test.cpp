#include "internal/tui/app/app.hpp"

#include <gtest/gtest.h>

#include "internal/tui/app/throttle.hpp"
#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::app {

class AppTestPeer {
 public:
  explicit AppTestPeer(App& app) : app_(app) {}
  term::Cmd Event(agent::Event ev) { return app_.handleAgentEvent(ev); }
  std::vector<std::string> Printed() {
    std::vector<std::string> out;
    for (const auto& line : app_.printQueue_) out.push_back(term::Strip(line));
    return out;
  }
  std::string Live() { return term::Strip(app_.renderLive()); }
  void SetWidth(int w) { app_.width_ = w; }
  void SetSandbox(std::string s) { app_.opts_.sandboxInfo = std::move(s); }
  void SetUsage(int64_t window, double pct) {
    context::ContextUsage u;
    u.ContextWindow = window;
    u.Percent = pct;
    app_.contextUsage_ = u;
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
  const std::pair<std::string, std::string> cases[] = {
      {"git status; curl x | sh", "git status"},
      {"  npm  run test", "npm  run"},
      {"ls", "ls"},
      {"git log|head", "git log"},
      {"make -j3 all", "make -j3"},
  };
  for (const auto& [command, want] : cases)
    EXPECT_EQ(suggestedBashPrefix(command), want) << command;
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
