/*
 * Checks which tool calls of a channel agent really run a command. A scripted provider asks for a
 * bash command that creates a marker file, so the file's existence shows whether the shell
 * started, whatever the result text says. Approval, hooks and tool execution are the dispatcher's
 * own; only the model's answers are scripted. Most tests go through runOnce, which resolves a
 * session, builds the agent, drains its events and finishes it; the last test does these steps
 * itself to change the configuration in between.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/agent_test_support.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/serve/channels/channels_test_support.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::channels {
namespace {

namespace at = agent::testing;
namespace fs = std::filesystem;

// A channel agent over a scripted provider: the first answer calls bash with `command`, the
// second ends the run.
class ChannelAgentTest : public testing::ScriptedDispatcherTest {
 protected:
  // Runs one message and returns the text of the tool result.
  // The run that ends the turn is not part of this fixture, so each run has a chat of its own.
  std::string runOnce(Dispatcher& d, std::vector<std::string>* notices = nullptr,
                      const std::string& user = "wx1") {
    auto s = d.resolveSession("wechat", user);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // and the function returns early.
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return "";
    auto progress = [notices](const std::string& line) {
      if (notices) notices->push_back(line);
    };
    auto built = d.buildAgent(Context::Background(), *s,
                              d.messagingApprovalHandler(*s, progress, d.runtimeSnapshot()));
    EXPECT_TRUE(built.agent);
    if (!built.agent) return "";
    auto events = at::Drain(
        built.agent->RunWithUserMessage(Context::Background(), provider::NewUserMessage("do it")));
    built.finish(std::nullopt);
    for (const auto& ev : events) {
      // An error on any event fails the test, so a refused or blocked call must show up in the
      // tool result and not as an event error.
      if (ev.Error)
        ADD_FAILURE() << "event " << static_cast<int>(ev.Type) << ": " << ev.Error->message();
    }
    // Returns at the first finished tool call, with the tool's error text appended; "" when none
    // finished.
    for (const auto& ev : at::OfType(events, agent::EventType::kToolExecutionEnd)) {
      return ev.ToolResult + (ev.ToolError ? ev.ToolError->message() : "");
    }
    return "";
  }

  static std::vector<at::Script> bashThenDone(const std::string& command) {
    ordered_json args = {{"command", command}};
    return {at::Answer({at::Call("c1", "bash", WriteJSON(args)), at::Done("tool_use")}),
            at::Answer({at::Text("done"), at::Done()})};
  }
};

TEST_F(ChannelAgentTest, HighRiskCommandIsRefusedWhateverTheApprovalSwitch) {
  for (bool smart : {true, false}) {
    SCOPED_TRACE(smart ? "smart approvals" : "plain approvals");
    fs::path marker = tmp_ / (smart ? "smart-marker" : "plain-marker");
    Config cfg = DefaultConfig();
    cfg.Security.SmartApprovals = smart;
    // The harmless `touch` stands before `sudo`, so the marker would appear if the shell ran even
    // the first part of the command.
    auto d = make(cfg, bashThenDone("touch " + marker.string() + "; sudo true"));
    std::vector<std::string> notices;
    std::string result = runOnce(*d, &notices, smart ? "wx-smart" : "wx-plain");
    EXPECT_FALSE(result.empty());
    EXPECT_FALSE(fs::exists(marker)) << "no process may start: " << result;
    // One call asked for the tool, the other came after the refusal.
    EXPECT_EQ(provider_->calls().size(), 2u) << "the agent goes on after the refusal";
  }
}

// The counterpart of the refusal tests: it shows that the marker does appear when a command is let
// through.
TEST_F(ChannelAgentTest, LowRiskCommandRuns) {
  fs::path marker = tmp_ / "ran";
  auto d = make(DefaultConfig(), bashThenDone("touch " + marker.string()));
  runOnce(*d);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ChannelAgentTest, FailingPreHookBlocksTheCall) {
  fs::path marker = tmp_ / "hooked";
  Config cfg = DefaultConfig();
  // The script does not exist, so the hook cannot give a verdict; the call must be blocked, not
  // let through.
  cfg.Hooks.PreToolCall = (tmp_ / "missing-hook.sh").string();
  auto d = make(cfg, bashThenDone("touch " + marker.string()));
  std::string result = runOnce(*d);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(result.find("Tool execution blocked: pre_tool_call hook failed: pre_tool_call hook "
                        "error: hook script not found: "),
            std::string::npos)
      << result;
}

// The agent is built while the hook path is still the missing script, which would block the call.
// The marker can appear only if the hook is looked up when the tool is called.
TEST_F(ChannelAgentTest, HookScriptChangedByConfigurationAppliesToTheNextCall) {
  fs::path marker = tmp_ / "allowed";
  auto hook = tmp_ / "allow.sh";
  std::ofstream(hook) << "#!/bin/bash\necho '{\"action\":\"allow\"}'\n";
  // A file written through ofstream has no execute permission; this grants it to the owner.
  fs::permissions(hook, fs::perms::owner_all);
  Config cfg = DefaultConfig();
  cfg.Hooks.PreToolCall = (tmp_ / "missing-hook.sh").string();
  auto d = make(cfg, bashThenDone("touch " + marker.string()));
  auto s = d->resolveSession("wechat", "wx1");
  ASSERT_TRUE(s);
  auto built = d->buildAgent(Context::Background(), *s,
                             d->messagingApprovalHandler(*s, nullptr, d->runtimeSnapshot()));
  ASSERT_TRUE(built.agent);
  cfg.Hooks.PreToolCall = hook.string();
  cfg.WorkDir = (tmp_ / "work").string();
  cfg.DefaultModel = "m1";
  ASSERT_TRUE(d->ApplyConfig(cfg));
  at::Drain(
      built.agent->RunWithUserMessage(Context::Background(), provider::NewUserMessage("do it")));
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace quarn::serve::channels
