/*
 * Runs the hooks against real bash scripts written to a temporary directory, so process start,
 * stdin, exit codes and time limits are exercised for real. The HookScripts fixture supplies the
 * scripts; the tests then check verdict texts, the exact JSON a script receives and how long a
 * call takes. Post hooks are observed through files that their script leaves behind, which can be
 * read only after WaitPostHooks.
 */
#include "internal/serve/hooks/hooks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace quarn::serve::hooks {
namespace {

namespace fs = std::filesystem;

class HookScripts : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    auto path = dir_.Write(name, "#!/bin/bash\n" + body + "\n");
    // The execute bit is needed because the path itself is run as argv[0] and bash is found
    // through the script's first line.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  testsupport::TempDir dir_;
};

TEST_F(HookScripts, PreHookAnswersAndFailuresBlockOrAllow) {
  const std::string failed = "Tool execution blocked: pre_tool_call hook failed: ";
  struct Case {
    std::string name;
    std::string body;
    bool block;
    std::string reason;  // exact, or prefix when `prefix`
    bool prefix = false;
  };
  // The expected texts show the layers of wrapping: EvaluatePreToolCall's sentence, then
  // PreToolCall's prefix, then the message of the cause. The exit2 case also shows that the
  // newline echo puts on stderr is kept.
  const std::vector<Case> cases = {
      {"block_upper", R"(echo '{"action":"BLOCK","reason":"no deletes"}')", true, "no deletes"},
      {"block_no_reason", R"(echo '{"action":"block"}')", true, kBlockedDefaultReason},
      {"empty_object", "echo '{}'", false, ""},
      {"empty_action", R"(echo '{"action":""}')", false, ""},
      {"allow", R"(echo '{"action":"Allow","reason":"fine"}')", false, ""},
      {"exit2", "echo 'denied by policy' >&2\nexit 2", true,
       failed + "pre_tool_call hook error: hook script exited with code 2: denied by policy\n"},
      {"no_output", "exit 0", true, failed + "pre_tool_call hook: invalid JSON response: ", true},
      {"array", "echo '[1,2]'", true, failed + "pre_tool_call hook: invalid JSON response: ", true},
      {"unknown", R"(echo '{"action":"Maybe"}')", true,
       failed + "pre_tool_call hook: unknown action \"Maybe\""},
      {"killed", "kill -9 $$", true,
       failed + "pre_tool_call hook error: hook script exited with code -1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager(Script(c.name + ".sh", c.body), "");
    auto verdict =
        EvaluatePreToolCall(&manager, Context::Background(), "bash", nullptr, "wechat", "u1");
    EXPECT_EQ(verdict.block, c.block);
    // Prefix cases stop where the underlying cause begins, so they do not depend on its wording. A
    // shorter actual reason makes substr return less and the comparison fail.
    if (c.prefix) {
      EXPECT_EQ(verdict.reason.substr(0, c.reason.size()), c.reason) << verdict.reason;
    } else {
      EXPECT_EQ(verdict.reason, c.reason);
    }
  }
}

TEST_F(HookScripts, MissingScriptBlocksAndNoHookRunsNothing) {
  // The path is never written, so runScript stops at its stat check.
  Manager missing((dir_ / "absent.sh").string(), "");
  auto verdict =
      EvaluatePreToolCall(&missing, Context::Background(), "read", nullptr, "feishu", "u");
  EXPECT_TRUE(verdict.block);
  EXPECT_EQ(verdict.reason,
            "Tool execution blocked: pre_tool_call hook failed: pre_tool_call hook error: hook "
            "script not found: " +
                (dir_ / "absent.sh").string());

  // An empty path and a null manager are the two ways to have no pre hook, and neither may block.
  Manager none("", "");
  EXPECT_FALSE(none.HasPreHook());
  EXPECT_FALSE(EvaluatePreToolCall(&none, Context::Background(), "read", nullptr, "x", "u").block);
  EXPECT_FALSE(
      EvaluatePreToolCall(nullptr, Context::Background(), "read", nullptr, "x", "u").block);
}

TEST_F(HookScripts, PreHookReceivesItsRequestOnStdin) {
  auto in = dir_ / "in.json";
  // The script saves its stdin to in.json and then answers {}, which counts as allowed.
  Manager manager(Script("record.sh", "cat > '" + in.string() + "'\necho '{}'"), "");
  ordered_json args = {{"command", "ls <dir>"}, {"timeout", 5}};
  auto answer = manager.PreToolCall(Context::Background(), "bash", &args, "wechat", "u1");
  ASSERT_FALSE(answer.error) << answer.error->message();
  EXPECT_TRUE(answer.allowed);
  EXPECT_EQ(dir_.Read("in.json"),
            R"({"hook":"pre_tool_call","tool":"bash","args":{"command":"ls \u003cdir\u003e",)"
            R"("timeout":5},"platform":"wechat","user_id":"u1"})");

  // An array is not an object and goes out as null. The script's redirection truncates in.json, so
  // only this second request is read.
  ordered_json not_object = ordered_json::array({1, 2});
  (void)manager.PreToolCall(Context::Background(), "bash", &not_object, "feishu", "u2");
  EXPECT_EQ(dir_.Read("in.json"),
            R"({"hook":"pre_tool_call","tool":"bash","args":null,"platform":"feishu",)"
            R"("user_id":"u2"})");
}

TEST_F(HookScripts, GrandchildHoldingStdoutDoesNotHoldTheAnswer) {
  // The background sleep inherits stdout and keeps it open for 30 s after the script has ended.
  // The 8 s bound also lies below the default time-out of 10 s, so passing shows that the short
  // wait_delay ended the wait and not the time-out.
  Manager manager(Script("bg.sh", R"(sleep 30 &
echo '{"action":"block","reason":"r"}')"),
                  "");
  auto start = std::chrono::steady_clock::now();
  auto answer = manager.PreToolCall(Context::Background(), "bash", nullptr, "wechat", "u");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_FALSE(answer.allowed);
  EXPECT_EQ(answer.reason, "r");
}

TEST_F(HookScripts, SlowPreHookIsKilledAtTheTimeLimit) {
  // No time-out is given, so the default of 10 s applies and the script outlasts it; the bounds of
  // 9 s and 15 s leave slack for timing.
  Manager manager(Script("slow.sh", "sleep 20 &\nsleep 20\necho '{}'"), "");
  auto start = std::chrono::steady_clock::now();
  auto answer = manager.PreToolCall(Context::Background(), "bash", nullptr, "wechat", "u");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_TRUE(answer.error);
  // The time-out gives code -1, and nothing follows the colon because the script wrote nothing to
  // stderr.
  EXPECT_EQ(answer.error->message(), "pre_tool_call hook error: hook script exited with code -1: ");
}

TEST_F(HookScripts, PostHookSendsErrorOnlyForFailedResults) {
  // $$ is the shell's process id, so the two runs, which may overlap, write separate files next to
  // the script.
  Manager manager("", Script("post.sh", "cat > \"$(dirname \"$0\")/post-$$.json\""));
  ASSERT_FALSE(manager.HasPreHook());
  ordered_json args = {{"path", "a.txt"}};
  manager.PostToolCall(Context::Background(), "read", &args, "content", "", "wechat", "u1");
  manager.PostToolCall(Context::Background(), "read", nullptr, "boom", "boom", "wechat", "u1");
  // Without this wait the files could be missing or half written when the directory is listed.
  manager.WaitPostHooks();
  std::vector<std::string> seen;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // The script itself is named post.sh, without the dash, and is skipped.
    if (entry.path().filename().string().rfind("post-", 0) == 0) {
      seen.push_back(dir_.Read(entry.path().filename().string()));
    }
  }
  // The hooks may finish, and the directory may list them, in either order. After sorting,
  // "args":null comes before "args":{ because n sorts before the brace.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"({"hook":"post_tool_call","tool":"read","args":null,"result":"boom",)"
                     R"("error":"boom","platform":"wechat","user_id":"u1"})");
  EXPECT_EQ(seen[1], R"({"hook":"post_tool_call","tool":"read","args":{"path":"a.txt"},)"
                     R"("result":"content","platform":"wechat","user_id":"u1"})");
}

}  // namespace
}  // namespace quarn::serve::hooks
