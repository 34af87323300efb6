/*
 * Runs the command tree inside the test process and checks where each command line ends up.
 * Execute builds an argv, passes it to executeRoot with callbacks in place of the start-up spine
 * and the ACP server, and notes their calls in a recordedRun, so a test can tell a run from a
 * refusal or a one-shot flag. The OneShotFlags tests let the flags write real files under
 * config_dir(), while the table tests call the helpers directly.
 */
#include "cmd/quarn/command_tree.hpp"

#include <gtest/gtest.h>

#include "cmd/quarn/runtime_setup.hpp"
#include "cmd/quarn/serve_cmd.hpp"
#include "cmd/quarn/tree_hooks.hpp"
#include "internal/a2a/manager.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/util/json.hpp"
#include "testsupport/scoped_env.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

TEST(CommandTree, RootNameFollowsTheProgramName) {
  const std::pair<const char*, const char*> rows[] = {
      {"/usr/local/bin/quarn", "quarn"}, {"quarn-dev", "quarn"}, {"./quarn", "quarn"},
      {"lc", "loomcrafts"},             {"/opt/Quarn", "loomcrafts"}, {"quar", "loomcrafts"},
      {"", "loomcrafts"}};
  for (auto [argv0, want] : rows) EXPECT_EQ(cliUseName(argv0), want) << argv0;
}

TEST(CommandTree, ACPTimeoutsPreferAValidFlagThenTheEnvironment) {
  struct row {
    const char* flag;
    const char* env;
    std::chrono::nanoseconds want;
  };
  // Each row is flag, environment, result. "10x" does not parse and "0s" is not positive, so both
  // hand over to the environment; " 1h30m " is trimmed and wins with 90 minutes. A flag that gives
  // nothing beside a null, empty or unparsable environment value ends at zero.
  const row rows[] = {
      {"10x", "2m", 2min},    {"0s", " 90s ", 90s}, {" 1h30m ", "2m", 90min},
      {"-5m", nullptr, 0ns},  {"", "", 0ns},        {"", "junk", 0ns},
  };
  for (const auto& r : rows) {
    testsupport::ScopedEnv env("QUARN_ACP_PERMISSION_TIMEOUT", r.env);
    EXPECT_EQ(resolveACPTimeout(r.flag, "QUARN_ACP_PERMISSION_TIMEOUT"), r.want) << r.flag;
  }
}

// A dropped flag takes its separate value along: `--session abc` and `-r id` lose both words,
// `--resume=abc` its single one. The last row pins the forms that pass through unchanged: `-rabc`,
// `-cP` and `--continue=true`.
TEST(CommandTree, ReloadDropsOnlyTheSessionSelectingForms) {
  using args = std::vector<std::string>;
  const std::pair<args, args> rows[] = {
      {{"-c", "-P", "hello", "--session", "abc", "--model", "x"}, {"-P", "hello", "--model", "x"}},
      {{"--resume=abc", "--verbose"}, {"--verbose"}},
      {{"-r", "id", "--continue", "--session=s"}, {}},
      {{"-rabc", "-cP", "--continue=true"}, {"-rabc", "-cP", "--continue=true"}},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(filterReloadArgs(in), want);
}

// One record may span several Execute calls: the counters add up, while args and opts keep just
// the latest run.
struct recordedRun {
  int calls = 0;
  int acp_calls = 0;
  std::vector<std::string> args;
  runOptions opts;
};

// Runs one command line with "quarn" as the program name and returns the exit status. `result` is
// what the spine callback answers; the ACP callback fails with kACPStartupError on each call, so a
// started server ends in status 1.
int Execute(std::vector<std::string> words, recordedRun& rec, Status result = Ok()) {
  std::vector<std::string> storage = {"quarn"};
  for (auto& w : words) storage.push_back(std::move(w));
  // Pointers are taken after the last push_back, because a growing `storage` moves its strings and
  // could leave earlier data() pointers dangling.
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  return executeRoot(
      static_cast<int>(argv.size()), argv.data(),
      [&](const std::vector<std::string>& args, runOptions opts) -> Status {
        ++rec.calls;
        rec.args = args;
        rec.opts = std::move(opts);
        return result;
      },
      [&](const acpRunOptions&) -> Status {
        ++rec.acp_calls;
        return Fail(Error(kACPStartupError, "acp said no"));
      });
}

TEST(CommandTree, RootFlagsReachTheSpine) {
  recordedRun rec;
  // Case separates the short flags: -P is print and -p the provider, -M the mode and -m the model.
  // The three bare words at the end must arrive as args in their order.
  EXPECT_EQ(Execute({"-P", "--json", "-p", "prov", "-m", "mod", "-M", "plan", "-t", "high", "-c",
                     "--sandbox", "--multi-agent", "fix", "the", "bug"},
                    rec),
            0);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.args, (std::vector<std::string>{"fix", "the", "bug"}));
  EXPECT_TRUE(rec.opts.print);
  EXPECT_TRUE(rec.opts.json);
  EXPECT_TRUE(rec.opts.continue_);
  EXPECT_TRUE(rec.opts.sandbox);
  EXPECT_TRUE(rec.opts.multiAgent);
  EXPECT_EQ(rec.opts.provider, "prov");
  EXPECT_EQ(rec.opts.model, "mod");
  EXPECT_EQ(rec.opts.mode, "plan");
  EXPECT_EQ(rec.opts.thinking, "high");
  EXPECT_FALSE(rec.opts.systemInit);
}

// A subcommand is chosen by position: `acp` does not count after a prompt word, nor as the value
// of a flag such as -m.
TEST(CommandTree, ACommandNameAfterPromptWordsStaysAPromptWord) {
  recordedRun rec;
  EXPECT_EQ(Execute({"-P", "explain", "acp", "please"}, rec), 0);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.args, (std::vector<std::string>{"explain", "acp", "please"}));
  recordedRun model_value;
  EXPECT_EQ(Execute({"-m", "acp", "-P", "hi"}, model_value), 0);
  EXPECT_EQ(model_value.opts.model, "acp");
}

TEST(CommandTree, OutcomesBecomeExitStatuses) {
  recordedRun rec;
  EXPECT_EQ(Execute({"-P", "x"}, rec, Fail("spine failed")), 1);
  // A start-up error of the ACP server is its own report: status 1, no second message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Execute({"acp", "ignored", "words"}, rec), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.acp_calls, 1);
  // Words after acp are ignored; an unknown flag is refused before the server starts.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"acp", "--bogus"}, {"acp", "word", "-x"},
        {"acp", "--permission-timeout", "5m", "--bogus=1"}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Execute(words, rec), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Error: invalid argument: unknown ")) << err;
    EXPECT_EQ(rec.acp_calls, 1) << "the server never started";
  }
  // Parse errors never reach the spine.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Execute({"--no-such-flag"}, rec), 1);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("Error: "));
  EXPECT_EQ(rec.calls, 1);
}

// Three intentions compete in one command line: listing, a printed prompt and --init-serve. The
// listing hook runs once with the limit and folder from the flags, and the spine is not reached.
TEST(CommandTree, OneShotFlagsWinOverARun) {
  int listed = 0;
  hooks().listRecentSessions = [&](int limit, const std::string& cwd) -> Status {
    ++listed;
    EXPECT_EQ(limit, 5);
    EXPECT_EQ(cwd, "/w");
    return Ok();
  };
  recordedRun rec;
  EXPECT_EQ(Execute({"--list-sessions", "--list-sessions-limit", "5", "--list-sessions-cwd", "/w",
                     "-P", "hello", "--init-serve"},
                    rec),
            0);
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(rec.calls, 0);
  // hooks() outlives the test, and the lambda refers to the local `listed`, so the hook is cleared
  // before that variable goes away.
  hooks().listRecentSessions = nullptr;
}

class OneShotFlags : public config::testing::ConfigTest {};

TEST_F(OneShotFlags, InitA2AMasterConfigWritesTheListOnceAndBeatsInitServe) {
  const auto list = config_dir() / "a2a-list.json";
  recordedRun rec;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Execute({"--init-serve", "--init-a2a-master-config"}, rec), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Created a2a master config: " + list.string() + "\n");
  EXPECT_EQ(rec.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "serve.json"));
  EXPECT_EQ(Mode(list), 0600u);
  ASSERT_TRUE(a2a::LoadAgentList(list.string()));

  // An empty agent list is easy to tell from the template: the refused run must leave it as it is,
  // and --force must replace it with the template's two agents.
  Write(list, R"({"agents":[]})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Execute({"--init-a2a-master-config"}, rec), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: a2a-list.json already exists: " + list.string() + "\n");
  EXPECT_EQ(Read(list), R"({"agents":[]})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Execute({"--init-a2a-master-config", "--force"}, rec), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(a2a::LoadAgentList(list.string())->Agents.size(), 2u);
}

TEST_F(OneShotFlags, InitServeWritesTheGlobalTemplateWithItsOwnToken) {
  const auto path = config_dir() / "serve.json";
  recordedRun rec;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Execute({"--init-serve"}, rec), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(project() / ".quarn" / "serve.json"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(config_dir()), 0700u);
  auto doc = ParseJSON(Read(path));
  ASSERT_TRUE(doc);
  const std::string token = (*doc)["auth"]["tokens"][0];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, kServePlaceholderToken);
  // The token is shown once, beside the path; the public placeholder is never offered.
  EXPECT_TRUE(err.starts_with("Created serve config: " + path.string() + "\n")) << err;
  EXPECT_NE(err.find(token), std::string::npos) << err;
  EXPECT_EQ(err.find(kServePlaceholderToken), std::string::npos) << err;

  testing::internal::CaptureStderr();
  EXPECT_EQ(Execute({"--init-serve"}, rec), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: serve.json already exists: " + path.string() + "\n");
  // The refused run must not touch the file, so the first token survives; --force below writes a
  // different one.
  EXPECT_EQ((*ParseJSON(Read(path)))["auth"]["tokens"][0], token);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Execute({"--init-serve", "--force"}, rec), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_NE((*ParseJSON(Read(path)))["auth"]["tokens"][0], token);
}

// Without the flag or `enabled` the level text has no effect. Once either is on, "strict" gives
// kStrict, while "Strict" and the empty text give kStandard.
TEST(RuntimeSetup, SandboxLevelOfFlagAndSettings) {
  struct row {
    bool flag;
    bool enabled;
    const char* level;
    sandbox::Level want;
  };
  const row rows[] = {{false, false, "strict", sandbox::Level::kNone},
                      {true, false, "Strict", sandbox::Level::kStandard},
                      {true, false, "strict", sandbox::Level::kStrict},
                      {false, true, "", sandbox::Level::kStandard}};
  for (const auto& r : rows) {
    config::SandboxSettings s;
    s.enabled = r.enabled;
    s.level = r.level;
    EXPECT_EQ(sandboxLevelFor(r.flag, s), r.want) << r.level;
  }
}

}  // namespace
}  // namespace quarn::cli
