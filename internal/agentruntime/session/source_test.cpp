/*
 * Pins the source precedence, the exact conflict and validation messages, the mode fallback order
 * and the bash screening of channel sources. The cases call the functions directly on literal
 * candidates, so no session, manager or database is involved. Error messages are compared as whole
 * strings, which makes a change of wording a test failure.
 */
#include "internal/agentruntime/session/source.hpp"

#include <gtest/gtest.h>

namespace quarn::agentruntime::session {
namespace {

TEST(RuntimeSource, ConflictsAreReportedInOrderWithTheWinningSource) {
  // The initialisers follow the field order binding, header, current, requested.
  SourceCandidates header_vs_tui{std::nullopt, "wechat", "tui", ""};
  auto [resolved, err] = ResolvePolicy(header_vs_tui, "", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(resolved.Resolution.Source, "wechat");
  EXPECT_TRUE(IsError(*err, kSourceConflict));
  EXPECT_EQ(err->message(),
            "runtime source conflict: session header source \"wechat\" conflicts with current "
            "runtime source \"tui\"");

  // Binding and current agree, so only two of the three comparisons report, in the order they are
  // made.
  SourceResolution two = ResolveSource({"feishu", "wechat", "feishu", ""});
  EXPECT_EQ(two.Source, "feishu");
  EXPECT_EQ(two.Diagnostics,
            (std::vector<std::string>{
                "binding source \"feishu\" conflicts with session header source \"wechat\"",
                "session header source \"wechat\" conflicts with current runtime source "
                "\"feishu\""}));

  // Header "feishu" and requested "acp" differ, yet this is no conflict because the requested
  // source is only a fallback.
  SourceResolution requested_never_conflicts = ResolveSource({std::nullopt, "feishu", "", "acp"});
  EXPECT_EQ(requested_never_conflicts.Source, "feishu");
  EXPECT_FALSE(requested_never_conflicts.Conflicted);
  EXPECT_EQ(ResolveSource({}).Source, "");
  EXPECT_EQ(SourceFromChannelType("  WeChat "), "wechat");
  EXPECT_EQ(SourceFromChannelType("slack"), "");
}

TEST(RuntimeSource, UnknownSourcesAreRefused) {
  // Upper case is enough to be refused, since source names are matched exactly.
  auto [_, err] = ResolvePolicy({std::nullopt, std::nullopt, "TUI", ""}, "", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "unknown current runtime source \"TUI\"");
}

TEST(RuntimeSource, ModeResolution) {
  struct Case {
    const char* source;
    const char* default_mode;
    const char* current;
    const char* requested;
    const char* mode;  // empty: expect the error
    const char* error;
  };
  // Columns are source, default, current, requested, mode, error. The last two rows share the
  // default "fast" and differ in whether it is reached: the requested "os" is taken before the
  // default is checked.
  const Case cases[] = {
      {"wechat", "", "", "bogus", "yolo", ""},
      {"feishu", "", "plan", "plan", "yolo", ""},
      {"tui", "", "", "", "yolo", ""},
      {"tui", "", "", " plan ", "plan", ""},
      {"tui", "", "agent", "", "agent", ""},
      {"tui", "", "", "PLAN", "", "invalid mode \"PLAN\""},
      {"tui", "", "bad", "plan", "", "invalid mode \"bad\""},
      {"tui", "fast", "", "", "", "invalid default mode \"fast\""},
      {"tui", "fast", "", "os", "os", ""},
  };
  for (const Case& c : cases) {
    ExecutionPolicy policy = PolicyFor(c.source, c.default_mode);
    auto mode = policy.ResolveMode(c.current, c.requested);
    if (*c.mode) {
      // A failed ASSERT returns from the test before the result is read.
      ASSERT_TRUE(mode) << c.requested << ": " << mode.error().message();
      EXPECT_EQ(*mode, c.mode) << c.requested;
    } else {
      ASSERT_FALSE(mode) << c.requested;
      EXPECT_EQ(mode.error().message(), c.error);
    }
  }
}

ExecutionPolicy Policy(const char* source) { return PolicyFor(source); }

TEST(RuntimeSource, ChannelScreeningBlocksHighRiskBashOnly) {
  // One high-risk command is reused, so the passing cases that take it differ only in source or
  // tool name.
  ordered_json rm = {{"command", "rm -rf /"}};
  ordered_json no_command = ordered_json::object();
  ordered_json not_string = {{"command", 3}};
  EXPECT_TRUE(Policy("feishu").EvaluateToolCall("bash", &rm).Block);
  EXPECT_EQ(Policy("wechat").EvaluateToolCall("bash", &rm).Reason,
            "channel execution policy blocked high risk bash command");
  EXPECT_FALSE(Policy("tui").EvaluateToolCall("bash", &rm).Block);
  EXPECT_FALSE(Policy("webui").EvaluateToolCall("bash", &rm).Block);
  EXPECT_FALSE(Policy("wechat").EvaluateToolCall("write", &rm).Block);
  // Without a command the text is empty, which rates medium.
  EXPECT_FALSE(Policy("wechat").EvaluateToolCall("bash", &no_command).Block);
  EXPECT_FALSE(Policy("wechat").EvaluateToolCall("bash", &not_string).Block);
  EXPECT_FALSE(Policy("wechat").EvaluateToolCall("bash", nullptr).Block);
}

}  // namespace
}  // namespace quarn::agentruntime::session
