/*
 * Runs real commands through the bash tool and checks the answer's text, how processes end, the
 * layers of the environment and the sandbox branches, along with the helpers for timeouts and
 * shell names. BashFixture fixes SHELL and gives each test a Workspace of its own, whose registry
 * supplies the tool. Tests that follow a child process have the command write its pid to a file
 * and then poll, since the child starts and dies in its own time. The test that needs a working
 * bwrap skips itself where there is none.
 */
#include "internal/tools/bash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/sandbox/bwrap.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/tools/jobs.hpp"
#include "internal/tools/test_workspace.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tools {
namespace {

using testing::Alive;
using ::testing::EndsWith;
using testing::ErrorText;
using ::testing::HasSubstr;
using testing::J;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::Workspace;
using testsupport::ScopedEnv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ToolArgs Command(std::string_view command) {
  ToolArgs args = ordered_json::object();
  args["command"] = command;
  return args;
}

// Polls for about two seconds at most, 200 rounds of 10 ms, then looks once more for the verdict.
bool EventuallyDead(pid_t pid) {
  for (int i = 0; i < 200 && Alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Alive(pid);
}

pid_t ReadPid(const Workspace& ws, std::string_view rel) {
  for (int i = 0; i < 200; ++i) {
    std::string text = ws.Read(rel);
    // The newline shows that `echo` has written the whole number; a part of it would parse as some
    // other process's pid.
    if (!text.empty() && text.back() == '\n') return pid_t(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no pid in " << rel;
  return 0;
}

struct BashFixture : ::testing::Test {
  // Fixes the [runtime] label to "bash" whatever shell the developer uses. Declared before the
  // workspace, so it is in force while that is built and taken down.
  ScopedEnv shell{"SHELL", "/bin/bash"};
  Workspace ws;
};

TEST_F(BashFixture, AnswersWithTwelveLines) {
  auto result = ws.Run("bash", Command("echo hi"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "[runtime]\nbash\n[command]\necho hi\n[cwd]\n" + ws.dir +
                              "\n[stdout]\nhi\n[stderr]\n(no output)\n[exit_code]\n0");

  // A non-zero exit is still a successful call, with the code in the last line.
  auto failed = ws.Run("bash", Command("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->Text, EndsWith("[stdout]\nout\n[stderr]\nerr\n[exit_code]\n3"));

  // Blanks pass the check for an empty command and are then trimmed away, so the shell runs
  // nothing and exits with 0.
  auto quiet = ws.Run("bash", Command("   "));
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_THAT(quiet->Text, EndsWith("[stdout]\n(no output)\n[stderr]\n(no output)\n[exit_code]\n0"));

  EXPECT_EQ(ErrorText(ws.Run("bash", J("{}"))), "command is required");
  EXPECT_EQ(ErrorText(ws.Run("bash", Command(""))), "command is required");
  EXPECT_EQ(ErrorText(ws.Run("bash", J(R"({"command":3})"))), "command is required");
}

TEST_F(BashFixture, DeadlineKillsTheWholeProcessGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The subshell is a grandchild of the test, and `wait` keeps the shell alive until the
  // one-second deadline. "started" is printed before that, so the output must survive the kill.
  auto result = ws.Run("bash", J(R"({"command":"(sleep 30) & echo $! > child.pid; echo started; wait",
      "timeout":1})"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(result->Text, HasSubstr("[stdout]\nstarted\n"));
  // -1 is reported for a command that was killed and so has no exit code of its own.
  EXPECT_THAT(result->Text, EndsWith("[exit_code]\n-1"));
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(EventuallyDead(ReadPid(ws, "child.pid"))) << "the grandchild dies with the group";
}

TEST_F(BashFixture, CancellingTheCallKillsTheCommand) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Declared after `cancel`, so it is destroyed and joined first and cannot call a function that
  // is gone.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto result = ws.Run("bash", Command("sleep 30"), ctx);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(result->Text, EndsWith("[exit_code]\n-1"));
}

TEST_F(BashFixture, ABackgroundChildHoldingThePipesDoesNotHoldTheAnswer) {
  const auto start = std::chrono::steady_clock::now();
  // The sleep inherits the shell's stdout and stderr and keeps the pipes open after the shell has
  // exited, so waiting for end of output would take 20 seconds.
  auto result = ws.Run("bash", Command("sleep 20 & echo $! > bg.pid; echo word"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(result->Text, HasSubstr("[stdout]\nword\n"));
  EXPECT_THAT(result->Text, EndsWith("[exit_code]\n0"));
  EXPECT_LT(took, 5s);
  pid_t child = ReadPid(ws, "bg.pid");
  // The shell ended by itself, so nothing kills its group, unlike at a deadline. The test then
  // ends the child itself.
  EXPECT_TRUE(Alive(child)) << "the child itself is not killed";
  ::kill(child, SIGKILL);
}

TEST_F(BashFixture, LongOutputIsCutPerStreamSoTheTailLinesSurvive) {
  // 2097152 bytes is twice the foreground cap, so the output is cut twice: half is dropped on
  // arrival and most of the rest falls to the text budget.
  auto result = ws.Run("bash", Command("head -c 2097152 /dev/zero | tr '\\0' a; echo oops >&2; exit 4"));
  ASSERT_TRUE(result) << result.error().message();
  const std::string& text = result->Text;
  EXPECT_THAT(text, EndsWith("\n[stderr]\noops\n[exit_code]\n4"));
  EXPECT_LE(text.size(), BashTool::kMaxText);
  auto note = text.find("\n... (truncated ");
  ASSERT_NE(note, std::string::npos);
  // 9 is the length of the "[stdout]" label with its newline. The note must count the bytes lost
  // in both cuts, which is everything sent less what is shown.
  const size_t shown = note - (text.find("[stdout]\n") + 9);
  EXPECT_THAT(text.substr(note), StartsWith("\n... (truncated " + std::to_string(2097152 - shown) +
                                            " bytes)\n[stderr]"));

  // Both streams long: each keeps a share, both notes are there.
  auto both = ws.Run("bash", Command("head -c 100000 /dev/zero | tr '\\0' o; "
                                     "head -c 100000 /dev/zero | tr '\\0' e >&2"));
  ASSERT_TRUE(both);
  EXPECT_LE(both->Text.size(), BashTool::kMaxText);
  for (const auto& [label, next] : {std::pair<std::string, std::string>{"[stdout]\n", "\n[stderr]"},
                                    {"[stderr]\n", "\n[exit_code]"}}) {
    // Each section runs from its own label to the next one, so the two notes are checked apart.
    const std::string& t = both->Text;
    const size_t begin = t.find(label) + label.size();
    const std::string section = t.substr(begin, t.find(next, begin) - begin);
    const size_t note = section.find("\n... (truncated ");
    ASSERT_NE(note, std::string::npos) << label << "keeps a share and its note";
    // The number starts 16 bytes into the note, and stoul stops at the space after it.
    const size_t removed = std::stoul(section.substr(note + 16));
    // 100000 bytes stay below the foreground cap, so here the whole loss comes from the text
    // budget.
    EXPECT_EQ(note + removed, 100000u) << label << "shown and cut bytes add up";
    EXPECT_GT(note, 20000u) << label << "gets about half of the budget";
  }

  // A cut never splits a character.
  auto wide = ws.Run("bash", Command("printf x; printf '€%.0s' $(seq 20000)"));
  // The output is 60001 bytes, one `x` and 20000 characters of three bytes each, so a cut at a
  // bare byte count could fall inside a character.
  ASSERT_TRUE(wide);
  EXPECT_TRUE(IsValidUTF8(wide->Text));
  EXPECT_THAT(wide->Text, EndsWith("[exit_code]\n0"));
}

TEST_F(BashFixture, EnvironmentLayers) {
  fs::create_directories(ws.tmp / "cfg");
  ws.tmp.Write("cfg/env.json", R"({"vars":{"LAYER":"file","ONLY_FILE":"f"}})");
  // LAYER is set both here and in the file, and the file's value must win; ONLY_REG and ONLY_FILE
  // show that neither layer hides the rest of the other.
  auto registry = NewRegistryWithConfig(
      {.WorkDir = ws.dir, .EnvVars = EnvMap{{"LAYER", "registry"}, {"ONLY_REG", "r"}}});
  // Set beforehand, so it must come through unchanged while the other four variables get their
  // defaults.
  ScopedEnv askpass("GIT_ASKPASS", "/usr/local/bin/mine");
  auto result = registry->Get("bash")->Execute(
      Context::Background(),
      Command("echo $LAYER $ONLY_FILE $ONLY_REG; echo $GIT_ASKPASS $GIT_TERMINAL_PROMPT "
              "$SSH_ASKPASS $SSH_ASKPASS_REQUIRE $SUDO_ASKPASS"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(result->Text, HasSubstr("[stdout]\nfile f r\n/usr/local/bin/mine 0 true never true\n"));

  // The file is read anew for every command.
  ws.tmp.Write("cfg/env.json", R"({"vars":{"LAYER":"edited"}})");
  auto again = registry->Get("bash")->Execute(Context::Background(), Command("echo $LAYER"));
  ASSERT_TRUE(again);
  EXPECT_THAT(again->Text, HasSubstr("[stdout]\nedited\n"));
}

TEST(BashShell, ChoiceAndLabels) {
  testsupport::TempDir tmp;
  // A directory with a shell's name gets past the name check and must fail on its file type.
  fs::create_directories(tmp / "bash");
  // Prints the same line whatever command it is given, so seeing it proves that the program named
  // in SHELL was the one started.
  auto fake_zsh = tmp.Write("bin/zsh", "#!/bin/sh\necho zsh-ran\n");
  fs::permissions(fake_zsh, fs::perms::owner_all);
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"/bin/sh", true},
      {fake_zsh.string(), true},
      {(tmp / "bash").string(), false},  // a directory
      {"/nonexistent/bash", false},
      {"/bin/true", false},  // not a shell name
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidShell(c.path), c.valid) << c.path;
  EXPECT_EQ(RuntimeForShell("/bin/bash"), "bash");
  EXPECT_EQ(RuntimeForShell("/usr/bin/BusyBox"), "busybox");
  // The base name is `pwsh`; the label comes from the folder in the path.
  EXPECT_EQ(RuntimeForShell("/opt/powershell/pwsh"), "powershell");

  ScopedEnv shell("SHELL", fake_zsh.c_str());
  Workspace ws;
  auto result = ws.Run("bash", Command("ignored"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(result->Text, StartsWith("[runtime]\nzsh\n"));
  EXPECT_THAT(result->Text, HasSubstr("[stdout]\nzsh-ran\n"));
}

// Covers rounding down, the cap and the fallbacks. 0.5 is cut to 0, which means no deadline, and
// "30" and "true" as strings count as absent.
TEST(BashTimeout, FromArguments) {
  struct Case {
    const char* args;
    int64_t seconds;
  } cases[] = {
      {R"({})", 45},
      {R"({"timeout":0})", 0},
      {R"({"timeout":0.5})", 0},
      {R"({"timeout":12.9})", 12},
      {R"({"timeout":900})", 600},
      {R"({"timeout":-3})", 45},
      {R"({"timeout":"30"})", 45},
      {R"({"async":true})", 0},
      {R"({"async":true,"timeout":-1})", 45},
      {R"({"async":true,"timeout":700})", 600},
      {R"({"async":"true"})", 45},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BashDefaultTimeout(J(c.args)).count(), c.seconds) << c.args;
  }
  Workspace ws;
  auto* provider = dynamic_cast<ExecutionTimeoutProvider*>(ws.registry->Get("bash").get());
  ASSERT_TRUE(provider);
  // A zero duration, not an empty optional: the tool does state a limit, namely none.
  EXPECT_EQ(provider->ExecutionTimeout(J(R"({"async":true})")), std::chrono::nanoseconds(0));
}

TEST_F(BashFixture, LaunchFailuresAndRefusedSandboxes) {
  auto gone = NewRegistryWithConfig({.WorkDir = ws.dir + "/missing"});
  // The whole error is compared, which shows that a failed launch comes back without the labelled
  // output.
  EXPECT_EQ(ErrorText(gone->Get("bash")->Execute(Context::Background(), Command("true"))),
            "chdir " + ws.dir + "/missing: no such file or directory");

  // A strict sandbox that cannot start never runs the command unconfined.
  sandbox::Options options;
  // Points at a program that does not exist, so the sandbox is unavailable on any machine.
  options.BwrapPath = ws.root + "/no-bwrap";
  ws.registry->SetSandbox(
      std::make_shared<sandbox::BwrapSandbox>(ws.dir, sandbox::Level::kStrict, options));
  EXPECT_EQ(ErrorText(ws.Run("bash", Command("touch ran"))),
            "sandbox strict not available: failed to query bwrap capabilities");
  // The absent file is the proof that the command was not run some other way.
  EXPECT_FALSE(fs::exists(ws.tmp / "w/ran"));

  // Direct execution cannot grant Git access for one command.
  ws.registry->SetSandbox(sandbox::NewNoneSandbox());
  Context git = sandbox::ContextWithGitAccess(Context::Background(), true);
  EXPECT_EQ(ErrorText(ws.Run("bash", Command("true"), git)),
            "sandbox backend cannot grant one-shot Git access");
  // The same command without the Git request passes, so the refusal came from the request and not
  // from the sandbox.
  EXPECT_TRUE(ws.Run("bash", Command("true")));
}

TEST_F(BashFixture, RunsInsideTheRegistrySandbox) {
  fs::create_directories(ws.tmp / "extra");
  auto manager = sandbox::NewManagerWithOptions(ws.dir, sandbox::Options{});
  auto standard = manager->GetForLevel(sandbox::Level::kStandard);
  if (!standard) GTEST_SKIP() << "bwrap cannot run here: " << standard.error().message();
  ws.registry->SetSandbox(*standard);
  ws.registry->SetAdditionalDirectories({ws.root + "/extra"});
  // Set in the test's own environment; "unset" in the output shows that the sandbox did not pass
  // it on. The 0 after it shows that the variables against prompting still reach a sandboxed
  // command.
  ScopedEnv secret("QUARN_TEST_TOKEN", "do-not-pass");
  auto result = ws.Run("bash", Command("hostname; echo ${QUARN_TEST_TOKEN:-unset} $GIT_TERMINAL_PROMPT; "
                                       "touch here " + ws.root + "/extra/there"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(result->Text, HasSubstr("[stdout]\nsandbox\nunset 0\n"));
  EXPECT_TRUE(fs::exists(ws.tmp / "w/here"));
  EXPECT_TRUE(fs::exists(ws.tmp / "extra/there")) << "extra roots are writable at standard";

  auto strict = manager->GetForLevel(sandbox::Level::kStrict);
  // Required, not skipped: bwrap has already been shown to work at the standard level.
  ASSERT_TRUE(strict);
  ws.registry->SetSandbox(*strict);
  // The folder that was writable a moment ago is read-only at strict, so `touch` fails and the
  // fallback prints "ro".
  auto refused = ws.Run("bash", Command("touch " + ws.root + "/extra/strict 2>/dev/null || echo ro"));
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->Text, HasSubstr("[stdout]\nro\n"));
}

}  // namespace
}  // namespace quarn::tools
