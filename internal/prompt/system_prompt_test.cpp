/*
 * Compares whole prompts byte for byte with stored golden files, and checks selected fragments for
 * the edge cases of modes, limits and percent signs. The golden tests use a fixed environment and
 * working directory, so their result does not depend on the machine. Only the last test reads the
 * real environment.
 */
#include "internal/prompt/system_prompt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarn::prompt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const Environment kEnv{.os = "linux", .arch = "amd64", .shell = "/bin/bash"};
constexpr std::string_view kWorkDir = "/work/app";

// Binary mode keeps line breaks exactly as stored. A file that cannot be opened reads as an empty
// string, so ExpectGolden checks for existence before it compares.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(fs::path(QUARN_PROMPT_TESTDATA) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares with testdata/<name>; QUARN_UPDATE_GOLDEN=1 rewrites the file instead, for a
// change of the prompt that is meant.
void ExpectGolden(const std::string& name, const std::string& got) {
  const fs::path path = fs::path(QUARN_PROMPT_TESTDATA) / name;
  // Only the exact value "1" rewrites. Such a run compares nothing, so the new file has to be read
  // through by hand.
  if (const char* update = std::getenv("QUARN_UPDATE_GOLDEN");
      update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path << " is missing; run with QUARN_UPDATE_GOLDEN=1";
  const std::string want = ReadTestdata(name);
  EXPECT_EQ(got, want) << "the prompt differs from " << path;
}

const std::vector<std::string> kPlanTools = {"read", "ls", "find", "grep", "plan", "question"};
// Deliberately not aligned with the tool lists: "question" and "skill_ref" have no snippet and are
// listed by name alone, while the entries for bash, write and edit must not show up in the plan
// prompt.
const std::map<std::string, std::string> kSnippets = {
    {"read", "Read file contents"},   {"ls", "List directory contents"},
    {"find", "Find files by name"},   {"grep", "Search file contents"},
    {"plan", "Maintain a task plan"}, {"bash", "Run shell commands"},
    {"write", "Write files"},         {"edit", "Edit files"},
};

TEST(SystemPromptGoldenTest, PlanWithToolsOnly) {
  SystemPromptOptions options{.ToolSnippets = kSnippets};
  ExpectGolden("plan.golden",
               BuildSystemPromptFor(kEnv, "plan", kPlanTools, kWorkDir, "", options));
}

TEST(SystemPromptGoldenTest, YoloWithRulesAndContext) {
  SystemPromptOptions options{
      .ExtraContext = ReadTestdata("extra_context.md"),
      .ToolSnippets = kSnippets,
      .ToolGuidelines = {"Use the plan tool for multi-step work"},
  };
  // The rule text brings its own heading and final newline, so the golden file holds two "Project
  // Rules" headings and no doubled line break.
  ExpectGolden("yolo_rules_context.golden",
               BuildSystemPromptFor(kEnv, "yolo", {"read", "write", "edit", "bash", "skill_ref"},
                                    kWorkDir, "# Project Rules\n\n- Never push.\n", options));
}

// Turns on all optional sections together, which fixes their relative order. The rules, the
// identity and the extra context lack a final newline, and the second tool guideline repeats a
// fixed one, which stays in twice.
TEST(SystemPromptGoldenTest, AgentWithEverySwitchAndText) {
  SystemPromptOptions options{
      .ExtraContext = "Extra notes without a final newline",
      .ToolSnippets = kSnippets,
      .ToolGuidelines = {"Use the plan tool for multi-step work", "Be concise in your responses"},
      .MultiAgent = true,
      .DelegateMode = true,
      .Workflows = true,
      .ToolExecutionMode = " Sequential ",
      .MaxToolConcurrency = 3,
      .Authored = true,
      .ExpertIdentity = "You are the delivery lead of the team.",
      .ExpertRoster = "Team members:\n- backend-dev\n- qa-engineer\n",
  };
  ExpectGolden("agent_all.golden",
               BuildSystemPromptFor(kEnv, "agent", {"read", "write", "edit", "bash", "plan"},
                                    kWorkDir, "- Keep changes small", options));
}

TEST(SystemPromptGoldenTest, OSModeWithBashOnly) {
  SystemPromptOptions options{.ToolSnippets = kSnippets, .ToolExecutionMode = "serial"};
  ExpectGolden("os.golden", BuildSystemPromptFor(kEnv, "os", {"bash"}, kWorkDir, "", options));
}

// A negative limit falls back to 10, and the empty tool list prints "(none)".
TEST(SystemPromptGoldenTest, UnknownModeWithoutTools) {
  SystemPromptOptions options{.MaxToolConcurrency = -4};
  ExpectGolden("review_no_tools.golden",
               BuildSystemPromptFor(kEnv, "review", {}, kWorkDir, "", options));
}

TEST(SystemPromptTest, ModeHeadingsAreCaseSensitive) {
  // The tools heading directly after the mode line proves that no permissions text was added.
  // "plan" is the contrast: same heading, but followed by its text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plan", "\n## Mode: PLAN\n\n## Available Tools\n"},
      {"", "\n## Mode: \n\n## Available Tools\n"},
      {"review", "\n## Mode: REVIEW\n\n## Available Tools\n"},
      {"prüfen", "\n## Mode: PRÜFEN\n\n## Available Tools\n"},
      {"plan", "\n## Mode: PLAN\nYou are in READ-ONLY mode."},
  };
  for (const auto& [mode, want] : cases) {
    EXPECT_THAT(BuildSystemPromptFor(kEnv, mode, {}, kWorkDir, "", {}), HasSubstr(want)) << mode;
  }
}

TEST(SystemPromptTest, ExecutionPolicyLine) {
  // Covers both sides of the default: 0 and -1 become 10, while 1 is the smallest limit that is
  // kept.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {" Sequential ", 4, "sequential mode, at most 4 local"},
      {"SEQUENTIAL", 0, "sequential mode, at most 10 local"},
      {"serial", -1, "parallel mode, at most 10 local"},
      {"", 1, "parallel mode, at most 1 local"},
  };
  for (const auto& [mode, limit, want] : cases) {
    SystemPromptOptions options{.ToolExecutionMode = mode, .MaxToolConcurrency = limit};
    EXPECT_THAT(BuildSystemPromptFor(kEnv, "agent", {}, kWorkDir, "", options), HasSubstr(want))
        << mode << " " << limit;
  }
}

TEST(SystemPromptTest, TextsThatLookLikeTemplatesStayAsTheyAre) {
  SystemPromptOptions options{.ExtraContext = "100% done %s %d", .ExpertIdentity = "%w"};
  // Puts percent sequences into the working directory, rules, identity and context; each must come
  // out literally, including both places that show the directory.
  std::string got = BuildSystemPromptFor(kEnv, "agent", {}, "/w/100%s", "rule %q", options);
  EXPECT_THAT(got, HasSubstr("- Working directory: /w/100%s\n"));
  EXPECT_THAT(got, HasSubstr("cd /w/100%s && unless"));
  EXPECT_THAT(got, HasSubstr("\n## Project Rules\n\nrule %q\n"));
  EXPECT_THAT(got, HasSubstr("\n%w\n"));
  EXPECT_THAT(got, HasSubstr("\n## Context from project files\n100% done %s %d\n"));
  EXPECT_THAT(got, Not(HasSubstr("%!")));
}

TEST(SystemPromptTest, CurrentEnvironmentNamesThisMachine) {
  Environment env = CurrentEnvironment();
  EXPECT_EQ(env.os, "linux");
  // Fails on a processor that kArch has no branch for, so a port to one needs a new name there.
  EXPECT_NE(env.arch, "unknown");
  EXPECT_TRUE(env.shell.starts_with("/")) << env.shell;
  // This call looks the shell up a second time, so the match relies on $SHELL staying unchanged
  // since the first lookup.
  EXPECT_THAT(BuildSystemPromptWithOptions("yolo", {}, "/w", "", {}),
              HasSubstr("- OS: linux " + env.arch + "\n- Shell: " + env.shell + "\n"));
}

}  // namespace
}  // namespace quarn::prompt
