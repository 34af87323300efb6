#include "internal/tui/app/statusline.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/tui/app/app.hpp"
#include "internal/tui/term/ansi.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::app {

class StatusLineTestPeer {
 public:
  explicit StatusLineTestPeer(App& app) : app_(app) {}
  void Ready(int width) {
    app_.width_ = width;
    app_.ready_ = true;
  }
  term::Cmd Request(bool force) { return app_.requestStatusLineRefresh(force); }
  term::Cmd Rendered(statusLineRenderedMsg msg) { return app_.handleStatusLineRendered(msg); }
  void Invalidate() { app_.invalidateStatusLineRequests(); }
  statusLineState& State() { return app_.statusLine_; }
  std::pair<std::string, std::string> Scope() const { return app_.statusLineScope(); }
  std::string Footer() const { return app_.renderFooter(); }
  std::string Command(const std::string& line) {
    const std::size_t before = app_.messages().size();
    (void)app_.handleCommand(line);
    std::string out;
    for (std::size_t i = before; i < app_.messages().size(); ++i) {
      // The style pads every line of a block to its width.
      std::string text = term::Strip(app_.messages()[i]);
      std::string trimmed;
      for (std::size_t start = 0; start <= text.size();) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        trimmed += (start == 0 ? "" : "\n") + line;
        start = nl + 1;
      }
      out += (out.empty() ? "" : "|") + trimmed;
    }
    return out;
  }
  const config::StatusLineSettings& Block() const { return app_.settings_->statusLine; }

 private:
  App& app_;
};

namespace {

namespace fs = std::filesystem;

// Runs the body with the process in `dir` (the project settings live below it).
class statusLineCwd {
 public:
  explicit statusLineCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~statusLineCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::shared_ptr<const config::Settings> enabledSettings(std::string command) {
  auto s = std::make_shared<config::Settings>();
  s->shellPath = "/bin/sh";
  s->statusLine.enabled = true;
  s->statusLine.type = "command";
  s->statusLine.command = std::move(command);
  return s;
}

TEST(StatusLineApp, HashPendingGenerationAndScopeRules) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv dir("QUARN_DIR", (tmp / "config").c_str());
  AppOptions opts;
  opts.settings = enabledSettings("printf x");
  App app(opts);
  StatusLineTestPeer peer(app);
  auto& sl = peer.State();

  // Before the first window size nothing runs.
  EXPECT_FALSE(peer.Request(true));
  EXPECT_FALSE(sl.inFlight);
  peer.Ready(80);
  const auto [id, wd] = peer.Scope();
  auto result = [&](std::string hash, std::string out, std::string err = "") {
    return statusLineRenderedMsg{
        std::move(hash), std::move(out), std::move(err), sl.generation, id, wd};
  };

  peer.Request(true);
  ASSERT_TRUE(sl.inFlight);
  const std::string first = sl.lastAttempt;
  ASSERT_EQ(first.size(), 64u);
  // While one runs, only the newest request waits.
  peer.Request(false);
  peer.Request(true);
  ASSERT_TRUE(sl.pending);
  EXPECT_TRUE(sl.pending->force);

  // The result shows; the forced waiting request starts at once.
  peer.Rendered(result(first, "custom footer"));
  EXPECT_EQ(sl.output, "custom footer");
  EXPECT_EQ(sl.lastSuccess, first);
  EXPECT_FALSE(sl.pending);
  EXPECT_TRUE(sl.inFlight);
  EXPECT_EQ(term::Strip(peer.Footer()), "custom footer");

  // An unforced waiting request for what is already shown is dropped.
  peer.Request(false);
  ASSERT_TRUE(sl.pending);
  peer.Rendered(result(first, "custom footer"));
  EXPECT_FALSE(sl.pending);
  EXPECT_FALSE(sl.inFlight);
  // Same inputs as the last attempt: nothing starts unless forced.
  EXPECT_FALSE(peer.Request(false));
  EXPECT_FALSE(sl.inFlight);

  // A result of a scope that moved (the first prompt made the session) is not shown but
  // ends the run, so later requests still start.
  peer.Request(true);
  ASSERT_TRUE(sl.inFlight);
  auto moved = result(sl.lastAttempt, "other session");
  moved.sessionID = "another";
  peer.Rendered(moved);
  EXPECT_FALSE(sl.inFlight);
  EXPECT_EQ(sl.output, "custom footer");

  // A failure falls back to the built-in footer and keeps the error.
  peer.Request(true);
  peer.Rendered(result(sl.lastAttempt, "", "exit status 2: boom"));
  EXPECT_EQ(sl.output, "");
  EXPECT_EQ(sl.lastError, "exit status 2: boom");
  EXPECT_EQ(term::Strip(peer.Footer()), term::Strip(app.renderBuiltinFooter()));

  // After invalidation a late result is ignored and nothing is left in flight.
  peer.Request(true);
  auto late = result(sl.lastAttempt, "late");
  peer.Invalidate();
  EXPECT_FALSE(sl.inFlight);
  EXPECT_TRUE(sl.lastAttempt.empty());
  peer.Rendered(late);
  EXPECT_EQ(sl.output, "");

  // A new width changes the hash; an unforced run soon after the last start waits for its
  // turn on a timer instead of starting a shell per frame.
  peer.Request(true);
  peer.Rendered(result(sl.lastAttempt, "shown"));
  peer.Ready(100);
  term::Cmd wait = peer.Request(false);
  EXPECT_TRUE(wait);
  EXPECT_FALSE(sl.inFlight);
  ASSERT_TRUE(sl.pending);
  EXPECT_NE(sl.pending->hash, sl.lastSuccess);
  // A second frame in the same window arms no second timer.
  EXPECT_FALSE(peer.Request(false));
  // Invalidation drops the timer with the request: the next frame arms a new one.
  peer.Invalidate();
  sl.lastStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.Request(false));

  // A result with a new request waiting: unforced, it keeps the spacing from the run that
  // just ended instead of starting the next shell at once.
  peer.Invalidate();
  peer.Request(true);
  const std::string started = sl.lastAttempt;
  peer.Ready(120);
  EXPECT_FALSE(peer.Request(false));
  ASSERT_TRUE(sl.pending);
  sl.lastStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.Rendered(result(started, "shown")));
  EXPECT_FALSE(sl.inFlight);
  ASSERT_TRUE(sl.pending);
  EXPECT_FALSE(sl.pending->force);
}

TEST(StatusLineApp, CommandSubcommandsAndFiles) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv dir("QUARN_DIR", (tmp / "config").c_str());
  tmp.Write("proj/.git/HEAD", "ref: refs/heads/main\n");
  statusLineCwd in(tmp / "proj");
  App app(AppOptions{});
  StatusLineTestPeer peer(app);

  struct Case {
    std::string line, want;
  };
  const std::string refreshUsage = "Usage: /statusline refresh <0-60> [project|global]";
  const Case cases[] = {
      {"/statusline", "Status line: OFF\nFooter: builtin"},
      {"/statusline bogus", "Usage: /statusline [status|on|off|command|refresh] ..."},
      {"/statusline on elsewhere", "Usage: /statusline [status|on|off] [project|global]"},
      {"/statusline command global", "Usage: /statusline command <cmd> [project|global]"},
      {"/statusline refresh", "Usage: /statusline refresh <sec> [project|global]"},
      {"/statusline refresh -1", refreshUsage},
      {"/statusline refresh 61", refreshUsage},
      {"/statusline refresh soon", refreshUsage},
      {"/statusline ON Global", "Status line: ON (global settings)"},
      {"/statusline status",
       "Status line: ON\n  Type: command\n  Command: ccstatusline\n  Timeout: 800ms\n"
       "  Refresh: event-driven\n  Render: builtin footer fallback"},
      // Whatever scope is named, the command is saved globally.
      {"/statusline command echo hi project",
       "Status line command updated (global settings): echo hi"},
      {"/statusline refresh 0", "Status line refresh updated (project settings): event-driven"},
      {"/statusline refresh 90 global", refreshUsage},
      {"/statusline refresh 5 junk", "Status line refresh updated (project settings): 5s"},
      {"/statusline on", "Status line: ON (project settings)"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer.Command(c.line), c.want) << c.line;

  const std::string global = tmp.Read("config/settings.json");
  EXPECT_NE(global.find("\"command\": \"echo hi\""), std::string::npos) << global;
  EXPECT_NE(global.find("\"fallback\": \"builtin\""), std::string::npos) << global;
  EXPECT_NE(global.find("\"timeoutMs\": 800"), std::string::npos) << global;
  const std::string project = tmp.Read("proj/.quarn/settings.json");
  EXPECT_EQ(project.find("\"command\":"), std::string::npos) << project;
  EXPECT_NE(project.find("\"refreshInterval\": 5"), std::string::npos) << project;
  // The project block is in force, but what runs is still the global command.
  EXPECT_TRUE(peer.Block().enabled);
  EXPECT_EQ(peer.Block().refreshInterval, 5);
  EXPECT_EQ(peer.Block().command, "echo hi");

  // Off clears what was shown at once.
  peer.State().output = "shown";
  EXPECT_EQ(peer.Command("/statusline off"), "Status line: OFF (project settings)");
  EXPECT_EQ(peer.State().output, "");
  EXPECT_FALSE(peer.Block().enabled);

  // An unreadable file changes nothing.
  tmp.Write("proj/.quarn/settings.json", "{broken");
  const std::string said = peer.Command("/statusline on");
  EXPECT_TRUE(said.starts_with("Failed to load project settings: ")) << said;
  EXPECT_FALSE(peer.Block().enabled);
  EXPECT_EQ(tmp.Read("proj/.quarn/settings.json"), "{broken");
}

}  // namespace
}  // namespace quarn::tui::app
