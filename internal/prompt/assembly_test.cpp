// The prompt built from a real project: context files, rule file and skills found on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/contextfiles/context_files.hpp"
#include "internal/contextfiles/rule_file.hpp"
#include "internal/prompt/system_prompt.hpp"
#include "internal/skills/manager.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::prompt {
namespace {

using testsupport::TempDir;

// Runs the real loaders for context files, rules and skills on a temporary project, then checks
// that each text lands in its section of the finished prompt.
TEST(PromptAssemblyTest, ProjectFilesReachTheirSectionsInOrder) {
  TempDir tmp;
  // Points the program's config folder into the temporary directory, so the user's own files
  // cannot leak into the prompt.
  testsupport::ScopedEnv config_dir("QUARN_DIR", (tmp / "config").c_str());
  tmp.Write("config/AGENTS.md", "Global habits.\n");
  tmp.Write("app/AGENTS.md", "Build with make.\n");
  tmp.Write("app/.quarn/rule.md", "- Never push.\n");
  tmp.Write("app/.skills/release/SKILL.md", "# Cutting a release\n");
  const std::string app = (tmp / "app").string();

  auto files = contextfiles::LoadContextFiles(app, (tmp / "config").string(), {});
  skills::Manager catalogue("", skills::ProjectSkillDirs(app));
  ASSERT_TRUE(catalogue.Load());
  SystemPromptOptions options{.ExtraContext = contextfiles::BuildContextString(files) +
                                              catalogue.BuildAllSkillsContext()};
  const std::string prompt = BuildSystemPromptWithOptions("agent", {"read"}, app,
                                                          contextfiles::LoadRuleFile(app), options);

  // The global context file must come before the project's. The empty line ahead of "## Project
  // Context" belongs to the context text, because the prompt's own heading ends in a single
  // newline.
  const std::vector<std::string> in_order = {
      "- Working directory: " + app + "\n",
      "\n## Mode: AGENT\n",
      "\n## Available Tools\n- read\n\n",
      "\nGuidelines:\n",
      "\n## Project Rules\n\n- Never push.\n",
      "\n## Context from project files\n\n## Project Context\n",
      "File: `" + (tmp / "config/AGENTS.md").string() + "` (scope: global)\n---\nGlobal habits.\n",
      "File: `" + app + "/AGENTS.md` (scope: project)\n---\nBuild with make.\n",
      "\n## Available Skills\n",
      "- **release** (project): Cutting a release\n",
  };
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    // Each search starts where the previous match ended, so a piece that exists only earlier in
    // the prompt counts as missing.
    const std::size_t found = prompt.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << prompt;
    at = found + piece.size();
  }
  // Authored is off, so the extra context is the last section and its line break ends the prompt.
  EXPECT_TRUE(prompt.ends_with("\n\n")) << "the context text always gets one more line break";
}

}  // namespace
}  // namespace quarn::prompt
