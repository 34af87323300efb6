/*
 * Checks the status line functions, first the pure ones on fixed values and then Run with real
 * shell commands. The run tests write scripts in sh syntax, let them leave files in a temporary
 * directory, and compare those files and the captured streams with what was sent. They need a
 * POSIX system with /bin/sh, head, tr and sleep, and the time-out test depends on real time
 * passing.
 */
#include "internal/tui/statusline/statusline.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/util/crypto.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::statusline {
namespace {

using namespace std::chrono_literals;

// A timeout_ms of 0 leaves the 800 ms default in force, so scripts started without a limit of
// their own must finish within that.
config::StatusLineSettings block(std::string command, std::int64_t timeout_ms = 0) {
  config::StatusLineSettings b;
  b.enabled = true;
  b.type = "command";
  b.command = std::move(command);
  b.timeoutMs = timeout_ms;
  return b;
}

// Asks for /bin/sh so that the scripts' quoting and `$!` do not depend on the shell of the
// machine.
config::Settings shSettings() {
  config::Settings s = config::DefaultSettings();
  s.shellPath = "/bin/sh";
  return s;
}

TEST(StatusLine, EnabledTimeoutAndInterval) {
  auto b = block("ccstatusline");
  b.type = " Command ";
  EXPECT_TRUE(Enabled(b));
  b.command = "  ";
  EXPECT_FALSE(Enabled(b));
  b = block("x");
  b.type = "script";
  EXPECT_FALSE(Enabled(b));
  b = block("x");
  b.enabled = false;
  EXPECT_FALSE(Enabled(b));

  EXPECT_EQ(Timeout(block("x", 0)), 800ms);
  EXPECT_EQ(Timeout(block("x", -5)), 800ms);
  EXPECT_EQ(Timeout(block("x", 1500)), 1500ms);
  // `b` is still disabled here: the interval is worked out from its own field alone.
  b.refreshInterval = 90;
  EXPECT_EQ(RefreshInterval(b), 60s);
  b.refreshInterval = -1;
  EXPECT_EQ(RefreshInterval(b), 0s);
  b.refreshInterval = 5;
  EXPECT_EQ(RefreshInterval(b), 5s);
}

TEST(StatusLine, PayloadKeyOrderAndOmissions) {
  Payload p;
  // The event name is the one member with a non-empty default, so it is all that an untouched
  // payload writes.
  EXPECT_EQ(*MarshalPayload(p), R"({"hook_event_name":"Status"})");
  p.SessionID = "s1";
  p.Cwd = "/w";
  p.Model = ModelInfo{"m", ""};
  p.Workspace = Workspace{"/w", "/w"};
  p.Version = "1.2";
  p.OutputStyle = OutputStyle{"default"};
  // Present but empty, so it must appear as {} and not disappear.
  p.Effort = Effort{};
  p.Cost = CostInfo{0.5, 1200, 0, 0, 0};
  struct ContextWindow cw;
  cw.ContextWindowSize = 128000;
  cw.Current = CurrentUsage{};
  // A zero in an optional has to survive as 0.0, while the zero counts in `Current` are dropped.
  cw.UsedPercentage = 0;
  cw.RemainingPercentage = 100;
  p.ContextWindow = cw;
  EXPECT_EQ(*MarshalPayload(p),
            R"({"hook_event_name":"Status","session_id":"s1","cwd":"/w","model":{"id":"m"},)"
            R"("workspace":{"current_dir":"/w","project_dir":"/w"},"version":"1.2",)"
            R"("output_style":{"name":"default"},"effort":{},)"
            R"("cost":{"total_cost_usd":0.5,"total_duration_ms":1200},)"
            R"("context_window":{"context_window_size":128000,"current_usage":{},)"
            R"("used_percentage":0.0,"remaining_percentage":100.0}})");
}

TEST(StatusLine, HashCoversWidthCommandAndPayload) {
  const std::string h = Hash("{}", 80, "cmd");
  // The length is given because the literal holds NUL bytes, at which the plain constructor would
  // stop: 2 + 1 + 3 + 1 + 2 = 9.
  EXPECT_EQ(h, Sha256Hex(std::string("80\0cmd\0{}", 9)));
  EXPECT_EQ(h.size(), 64u);
  EXPECT_NE(h, Hash("{}", 81, "cmd"));
  EXPECT_NE(h, Hash("{}", 80, "cmd "));
  EXPECT_NE(h, Hash("{ }", 80, "cmd"));
  // The separators keep the fields apart.
  EXPECT_NE(Hash("x", 8, "0"), Hash("x", 80, ""));
}

TEST(StatusLine, RunFeedsThePayloadAndKeepsTheOutput) {
  testsupport::TempDir tmp;
  const config::Settings sh = shSettings();
  const std::string in = (tmp / "in.json").string();
  const std::string payload = *MarshalPayload(Payload{.SessionID = "abc"});

  // Run is qualified because the test body is a member of a class derived from testing::Test,
  // whose own Run would be found first. The script copies stdin to a file and prints the width
  // followed by two CR LF pairs, which must all be removed.
  auto r = statusline::Run(
      Context::Background(), &sh, payload, 97,
      block("cat > '" + in + "'; printf 'w=%s\\r\\n\\r\\n' \"$CCSTATUSLINE_WIDTH\""));
  EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.output, "w=97");
  EXPECT_EQ(tmp.Read("in.json"), payload);

  // Several lines are kept; stderr is trimmed; a failing exit is an error.
  r = statusline::Run(Context::Background(), &sh, "", 10,
                      block("printf 'a\\nb\\n'; echo '  oops ' >&2; exit 3"));
  EXPECT_EQ(r.output, "a\nb");
  EXPECT_EQ(r.errText, "oops");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 3");

  // Each stream is cut at 64 KiB without error.
  r = statusline::Run(
      Context::Background(), &sh, "", 10,
      block("head -c 200000 /dev/zero | tr '\\0' x; head -c 70000 /dev/zero | tr '\\0' y >&2"));
  // Both streams exceed the limit of 65536 bytes, with 200000 and 70000. The surplus must be
  // dropped while the command still runs to a normal exit.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, std::string(kOutputLimit, 'x'));
  EXPECT_EQ(r.errText, std::string(kOutputLimit, 'y'));

  // The command prefix goes in front; no settings means the defaults.
  config::Settings prefixed = sh;
  prefixed.shellCommandPrefix = " echo pre ";
  r = statusline::Run(Context::Background(), &prefixed, "", 10, block(" post "));
  EXPECT_EQ(r.output, "pre post");
  r = statusline::Run(Context::Background(), nullptr, "", 10, block("echo default"));
  EXPECT_EQ(r.output, "default");
}

TEST(StatusLine, TimeOutKillsTheWholeGroup) {
  testsupport::TempDir tmp;
  const config::Settings sh = shSettings();
  const std::string pidfile = (tmp / "pid").string();
  const auto start = std::chrono::steady_clock::now();
  // The subshell starts a sleep in the background, records its process id and waits. The sleep
  // inherits stdout, so killing the shell alone would leave a process holding the pipe for 30 s.
  auto r = statusline::Run(Context::Background(), &sh, "", 10,
                           block("(sleep 30 & echo $! > '" + pidfile + "'; wait); echo late", 300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->message().find("timed out"), std::string::npos) << r.err->message();
  EXPECT_EQ(r.output, "");
  // Far above the 300 ms limit, to allow for a slow machine, yet well below the 30 s that the
  // sleep would take.
  EXPECT_LT(took, 10s);
  const pid_t grandchild = std::stoi(tmp.Read("pid"));
  // The sleeping grandchild went with the group (give the kernel a moment to reap it).
  bool gone = false;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // counts until it is reaped, hence up to 100 tries 50 ms apart, about 5 s.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);

  // A context ended by its owner stops the command as well.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  // The command's own limit of 20 s is far off, so the 200 ms context is what ends the run.
  r = statusline::Run(ctx, &sh, "", 10, block("sleep 30", 20000));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace quarn::tui::statusline
