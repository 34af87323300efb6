/*
 * Starts real children, mostly /bin/sh scripts, and checks what RunProcess, Process and
 * MergeEnvironment report about them. Shell builds the options and MustRun turns a launch error
 * into a recorded test failure, so the tests can compare plain results. Where a kill has to reach
 * descendants, the script prints the pid of its background child with `echo $!`, FirstLinePid
 * parses it and BecomesDead polls until it is gone. Streaming tests collect output in a Collector,
 * which the I/O thread fills while the test thread waits for a marker before its next step.
 */
#include "internal/util/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/util/files.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::TempDir;

ProcessOptions Shell(std::string script) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", std::move(script)};
  return options;
}

ProcessResult MustRun(const ProcessOptions& options, const Context& ctx = Context::Background()) {
  auto result = RunProcess(ctx, options);
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : ProcessResult{};
}

// True once `pid` is gone or a zombie nobody has reaped yet (it can run no more).
bool IsDead(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, hence
  // the look at its state below.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the anchor. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A kill takes effect asynchronously, so this polls up to 400 times 5 ms, about two seconds,
// before giving up.
bool BecomesDead(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (IsDead(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// stol stops at the first character after the digits, so "1234\nbye\n" gives 1234; text without a
// leading number throws.
pid_t FirstLinePid(const std::string& text) { return pid_t(std::stol(text)); }

// Collects a streaming child's output and lets a test wait for a marker.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::function<void(std::string_view)> Sink() {
    // The callback keeps a pointer to this Collector, so the tests declare it before the Process
    // and it is destroyed after it.
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      text.append(chunk);
      cv.notify_all();
    };
  }
  bool WaitFor(std::string_view marker) {
    std::unique_lock lock(mu);
    // Searches all text so far, so a marker split over two chunks, or one that arrived before the
    // call, is still found. The limit turns a lost marker into a failure instead of a hang.
    return cv.wait_for(lock, 10s, [&] { return text.find(marker) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

TEST(RunProcess, ReportsExitOutputsEnvironmentAndFolder) {
  TempDir dir;
  // Symbolic links are resolved first, because `pwd` in the child could otherwise print another
  // spelling of the same folder.
  auto folder = std::filesystem::canonical(dir.path()).string();
  struct Case {
    std::string name;
    ProcessOptions options;
    int exit_code;
    std::string out;
    std::string err;
  };
  ProcessOptions extra = Shell("printf %s \"$QUARN_T\"");
  extra.extra_env = {"QUARN_T=over", "QUARN_T=last wins"};
  ProcessOptions full = Shell("printf '%s|%s' \"$A\" \"${HOME-unset}\"");
  full.env = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin"};
  ProcessOptions in_dir = Shell("pwd");
  in_dir.cwd = folder;
  ProcessOptions relative = {.argv = {"./tool"}, .cwd = folder};
  dir.Write("tool", "#!/bin/sh\necho tool ran in $(pwd)\n");
  ::chmod((dir / "tool").c_str(), 0755);
  ProcessOptions echo_stdin = Shell("cat; echo done >&2");
  echo_stdin.stdin_data = std::string(1 << 20, 'z');
  ProcessOptions no_stdin = Shell("cat; echo eof");

  for (Case& c : std::vector<Case>{
           {"exit and both outputs", Shell("echo out; echo err >&2; exit 3"), 3, "out\n", "err\n"},
           {"extra environment", extra, 0, "last wins", ""},
           {"whole environment", full, 0, "1|unset", ""},
           {"working folder", in_dir, 0, folder + "\n", ""},
           {"relative program in the folder", relative, 0, "tool ran in " + folder + "\n", ""},
           // Larger than a pipe's buffer both ways: stdin and output must move together.
           {"stdin data", echo_stdin, 0, std::string(1 << 20, 'z'), "done\n"},
           {"no stdin reads end-of-file", no_stdin, 0, "eof\n", ""},
           {"search path", {.argv = {"printf", "%s-%s", "a b", "c"}}, 0, "a b-c", ""},
       }) {
    auto r = MustRun(c.options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_FALSE(r.signaled) << c.name;
    EXPECT_EQ(r.stdout_data, c.out) << c.name;
    EXPECT_EQ(r.stderr_data, c.err) << c.name;
  }
}

TEST(RunProcess, SignalExitAndOutputCaps) {
  // `$$` is the shell's own pid, so it ends itself before the second echo. SIGTERM is 15, which
  // makes the exit code 143.
  auto killed = MustRun(Shell("echo before; kill -TERM $$; echo after"));
  EXPECT_TRUE(killed.signaled);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(killed.exit_code, 128 + SIGTERM);
  EXPECT_EQ(killed.stdout_data, "before\n");
  EXPECT_FALSE(killed.timed_out);
  EXPECT_FALSE(killed.canceled);

  // The child writes 100000 and 3 bytes. With caps of 1000 and 2, 99000 and 1 are counted as
  // dropped, and reading past the cap lets the child finish normally.
  ProcessOptions capped = Shell("head -c 100000 /dev/zero; printf 'abc' >&2");
  capped.max_stdout = 1000;
  capped.max_stderr = 2;
  auto r = MustRun(capped);
  EXPECT_EQ(r.stdout_data.size(), 1000u);
  EXPECT_EQ(r.stdout_dropped, 99000u);
  EXPECT_EQ(r.stderr_data, "ab");
  EXPECT_EQ(r.stderr_dropped, 1u);
}

TEST(RunProcess, LaunchFailuresAreErrors) {
  TempDir dir;
  auto plain = dir.Write("plain.txt", "not a program");
  // The literal is split because "\x7fE" would take the E as another hex digit. The file has the
  // ELF magic and, below, the execute bit, so the failure comes from exec itself and not from the
  // lookup.
  auto garbage = dir.Write("garbage",
                           "\x7f"
                           "ELF nonsense");
  ::chmod(garbage.c_str(), 0755);
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    ProcessOptions options;
    std::string want;
  };
  const std::string d = dir.path().string();
  for (const Case& c : std::vector<Case>{
           {{.argv = {"quarn-no-such-program"}},
            "exec: \"quarn-no-such-program\": executable file not found in $PATH"},
           {{.argv = {d + "/missing"}},
            "exec: \"" + d + "/missing\": stat " + d + "/missing: no such file or directory"},
           {{.argv = {d + "/folder"}}, "exec: \"" + d + "/folder\": path is a directory"},
           {{.argv = {plain.string()}}, "exec: \"" + plain.string() + "\": permission denied"},
           {{.argv = {garbage.string()}}, "exec: \"" + garbage.string() + "\": exec format error"},
           {{.argv = {"/bin/true"}, .cwd = d + "/nowhere"},
            "chdir " + d + "/nowhere: no such file or directory"},
           {{.argv = {"/bin/true"}, .cwd = plain.string()},
            "chdir " + plain.string() + ": not a directory"},
           {{.argv = {"/bin/true"}, .extra_env = {"NOEQUALS"}},
            "invalid environment entry \"NOEQUALS\""},
           {{.argv = {}}, "exec: no command"},
       }) {
    auto r = RunProcess(Context::Background(), c.options);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(IsError(r.error(), kLaunchFailed)) << c.want;
  }

  // PATH comes from the child's environment when it sets one.
  ProcessOptions own_path{.argv = {"garbage"}, .extra_env = {"PATH=/nonexistent:" + d}};
  // The search skips the missing folder and finds the file in the second one; a lookup in this
  // process's PATH would report "not found" instead.
  auto r = RunProcess(Context::Background(), own_path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"garbage\": exec format error");
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  ProcessOptions options = Shell("sleep 30 & echo $!; wait");
  options.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = MustRun(options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.canceled);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  pid_t grandchild = FirstLinePid(r.stdout_data);
  EXPECT_TRUE(BecomesDead(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(RunProcess, LeftoverHoldersOfThePipesDoNotBlock) {
  // The child exits at once; its background child keeps both pipes open.
  auto start = std::chrono::steady_clock::now();
  auto r = MustRun(Shell("sleep 30 & echo $!; echo bye"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  pid_t left = FirstLinePid(r.stdout_data);
  EXPECT_THAT(r.stdout_data, HasSubstr("bye\n"));
  // A normal exit leaves such a process alone.
  EXPECT_FALSE(IsDead(left));
  ::kill(left, SIGKILL);

  // One that escaped the group survives the kill, yet the deadline still holds.
  ProcessOptions escaped = Shell("setsid sleep 30 & echo $!; sleep 30");
  // setsid gives the sleep its own session and group, out of reach of the group kill, while it
  // still holds the pipes. Output reading then ends by wait_delay, 100 ms after the child's end.
  escaped.timeout = 200ms;
  start = std::chrono::steady_clock::now();
  auto k = MustRun(escaped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(k.timed_out);
  ::kill(FirstLinePid(k.stdout_data), SIGKILL);
}

TEST(RunProcess, ContextEndsTheChild) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancel once the child has said who it started, however slow the machine is.
  TempDir dir;
  const auto started = dir.path() / "started";
  // Declared after cancel and dir, so it joins before either is destroyed. After 1000 polls of 10
  // ms it cancels anyway, and a missing marker file cannot stall the test.
  std::jthread canceller([&cancel, started] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  // The pid is echoed before the marker file is created, so it is already in the pipe when the
  // cancel comes.
  auto r = MustRun(Shell("sleep 30 & echo $!; : > '" + started.string() + "'; wait"), ctx);
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_TRUE(BecomesDead(FirstLinePid(r.stdout_data)));

  auto [deadline_ctx, cancel_deadline] = Context::WithTimeout(Context::Background(), 100ms);
  auto d = MustRun(Shell("sleep 30"), deadline_ctx);
  EXPECT_TRUE(d.timed_out);
  EXPECT_FALSE(d.canceled);

  auto done = RunProcess(ctx, Shell("echo never"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "context canceled");
}

TEST(RunProcess, ChildStartsInItsOwnSessionWithCleanSignalsAndDescriptors) {
  // Whatever this thread blocks or ignores must not reach the child.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  // Ignored signals stay ignored across exec, unlike handlers, so the launch has to reset them.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 3);

  auto status = MustRun({.argv = {"cat", "/proc/self/status"}});
  auto stat = MustRun({.argv = {"cat", "/proc/self/stat"}});
  auto fd =
      MustRun({.argv = {"/bin/sh", "-c", "test -e /proc/self/fd/$0 && echo open || echo closed",
                        std::to_string(leaked)}});
  ::close(leaked);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  // The C library keeps its two internal signals (32, 33) ignored in the child; every
  // standard signal must be unblocked and at its default.
  auto mask_of = [&](std::string_view field) {
    auto at = status.stdout_data.find(std::string(field) + ":\t");
    EXPECT_NE(at, std::string::npos) << field;
    // Skips the name, the colon and the tab, then reads 16 hex digits, in which bit n - 1 stands
    // for signal n.
    return std::stoull(status.stdout_data.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigBlk"), 0u);
  // The mask keeps bits 0 to 30, signals 1 to 31; an inherited SIGPIPE, 13, would show as bit 12.
  EXPECT_EQ(mask_of("SigIgn") & 0x7fffffffULL, 0u);
  std::istringstream fields(stat.stdout_data.substr(stat.stdout_data.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  long pid = std::stol(stat.stdout_data);
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(fd.stdout_data, "closed\n");
}

TEST(Process, StreamsStdinAndOutputIncrementally) {
  Collector out;
  ProcessStreams streams;
  streams.stdin_mode = Stdio::kPipe;
  streams.on_stdout = out.Sink();
  // stderr defaults to a pipe, which without a callback is refused, so it goes to /dev/null.
  streams.stderr_mode = Stdio::kNull;
  auto p = Process::Start(Context::Background(),
                          Shell("while read line; do echo \"got $line\"; done; echo end"),
                          std::move(streams));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->WriteStdin("one\n"));
  // The reply arrives while the child is still running.
  ASSERT_TRUE(out.WaitFor("got one\n"));
  ASSERT_TRUE((*p)->WriteStdin("two\n"));
  ASSERT_TRUE(out.WaitFor("got two\n"));
  (*p)->CloseStdin();
  auto after_close = (*p)->WriteStdin("three\n");
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().message(), "write stdin: closed");
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_EQ(out.Text(), "got one\ngot two\nend\n");
  // Waiting again gives the same answer.
  EXPECT_EQ((*p)->Wait()->exit_code, 0);
}

TEST(Process, OutputCallbackMayAnswerOnStdin) {
  Collector out;
  // The callback is built before the Process exists, and it loads this pointer on another thread
  // than the one that stores it.
  std::atomic<Process*> self{nullptr};
  ProcessStreams streams;
  streams.stdin_mode = Stdio::kPipe;
  streams.stderr_mode = Stdio::kNull;
  auto sink = out.Sink();
  streams.on_stdout = [&](std::string_view chunk) {
    sink(chunk);
    if (chunk.find("ping") != std::string_view::npos) {
      // On the I/O thread this only queues; waiting for the write here would block the thread that
      // performs it.
      EXPECT_TRUE(self.load()->WriteStdin("answer\n"));
    }
  };
  auto p = Process::Start(Context::Background(),
                          Shell("read go; echo ping; read reply; echo \"pong $reply\""),
                          std::move(streams));
  ASSERT_TRUE(p) << p.error().message();
  // Must precede the write of "go": the script prints "ping" only after reading it, so the
  // callback cannot load a null pointer.
  self = p->get();
  Status go = (*p)->WriteStdin("go\n");
  ASSERT_TRUE(go) << go.error().message();
  ASSERT_TRUE(out.WaitFor("pong answer\n")) << out.Text();
  EXPECT_EQ((*p)->Wait()->exit_code, 0);
}

TEST(Process, WriteToAClosedStdinFails) {
  Collector out;
  ProcessStreams streams;
  streams.stdin_mode = Stdio::kPipe;
  streams.on_stdout = out.Sink();
  streams.stderr_mode = Stdio::kNull;
  auto p = Process::Start(Context::Background(), Shell("exec 0<&-; echo closed; sleep 30"),
                          std::move(streams));
  ASSERT_TRUE(p) << p.error().message();
  // Printed after the shell has closed its stdin, so from here on the pipe has no reader. The
  // sleep keeps the child alive, so the error is a broken pipe and not "closed".
  ASSERT_TRUE(out.WaitFor("closed\n"));
  auto st = (*p)->WriteStdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write stdin: broken pipe");
  (*p)->Kill();
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);
  EXPECT_FALSE(status->timed_out);
  EXPECT_FALSE(status->canceled);
}

TEST(Process, KillGraceLetsTheChildFinishOrForcesIt) {
  struct Case {
    std::string name;
    std::string script;
    bool signaled;
    int exit_code;
  };
  for (const Case& c : std::vector<Case>{
           // `wait` returns at once for a trapped signal, where a foreground command would
           // first run to its end.
           {"handles TERM", "trap 'echo bye; exit 7' TERM; echo ready; sleep 30 & wait", false, 7},
           {"ignores TERM", "trap '' TERM; echo ready; sleep 30 & wait", true, 128 + SIGKILL},
       }) {
    Collector out;
    ProcessStreams streams;
    streams.on_stdout = out.Sink();
    streams.stderr_mode = Stdio::kNull;
    ProcessOptions options = Shell(c.script);
    // In the first case the trap ends the shell within the grace. In the second the sleep inherits
    // the ignored TERM as well, and SIGKILL after 300 ms ends both, giving 137.
    options.kill_grace = 300ms;
    auto p = Process::Start(Context::Background(), options, std::move(streams));
    ASSERT_TRUE(p) << p.error().message();
    // "ready" comes after the trap is set; an earlier Kill could end the shell by SIGTERM in both
    // cases.
    ASSERT_TRUE(out.WaitFor("ready\n")) << c.name;
    (*p)->Kill();
    auto status = (*p)->Wait();
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->signaled, c.signaled) << c.name;
    EXPECT_EQ(status->exit_code, c.exit_code) << c.name;
  }
}

TEST(Process, DestroyingARunningProcessKillsItsGroup) {
  Collector out;
  ProcessStreams streams;
  streams.on_stdout = out.Sink();
  streams.stderr_mode = Stdio::kInherit;
  auto p =
      Process::Start(Context::Background(), Shell("sleep 30 & echo $!; wait"), std::move(streams));
  ASSERT_TRUE(p) << p.error().message();
  // Waits for the newline so that all digits of the pid have arrived.
  ASSERT_TRUE(out.WaitFor("\n"));
  pid_t child = (*p)->pid();
  p->reset();
  EXPECT_TRUE(BecomesDead(child));
  EXPECT_TRUE(BecomesDead(FirstLinePid(out.Text())));
}

TEST(Process, RejectsAPipeWithoutReader) {
  auto p = Process::Start(Context::Background(), Shell("true"), ProcessStreams{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: output pipe without a reader");
}

TEST(MergeEnvironment, ReplacesInPlaceAndAppends) {
  // A=x replaces both A entries where they stand, B keeps everything after its first "=", and C,
  // new to the base, is appended with an empty value.
  auto merged = MergeEnvironment({"A=1", "B=2", "A=3"}, {"A=x", "C=", "B=y=z"});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (std::vector<std::string>{"A=x", "B=y=z", "A=x", "C="}));
  // The length of 5 keeps the NUL inside the string; without it the constructor would stop after
  // "N".
  for (const std::string& bad : std::vector<std::string>{"=v", "NAME", std::string("N\0M=v", 5)}) {
    auto r = MergeEnvironment({}, {bad});
    EXPECT_FALSE(r) << bad;
  }
}

}  // namespace
}  // namespace quarn
