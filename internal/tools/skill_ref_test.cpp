/*
 * Checks when the skill_ref tool is part of a registry and what it answers. The first test
 * compares registries built with and without a skills manager. The second writes small skills to
 * disk, loads them through a real manager and runs the tool directly, without a registry. Its
 * steps build on each other, because a successful load changes the state shown in later listings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/skills/manager.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tools/test_workspace.hpp"

namespace quarn::tools {
namespace {

using testing::ErrorText;
using testing::Workspace;

TEST(SkillRef, ADefaultOnlyWithASkillsCatalogue) {
  Workspace ws;
  EXPECT_FALSE(ws.registry->Get("skill_ref"));
  auto catalogue = skills::NewManagerWithProjectDirs("", {});
  auto with = NewRegistryWithConfig({.WorkDir = ws.dir, .SkillsManager = catalogue});
  auto all = with->All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()->Name(), "skill_ref");
  EXPECT_EQ(all.back()->PromptSnippet(), "Load reference files from skills");
  // An explicit tool list sets the order too: skill_ref comes first here, while among the defaults
  // it is last.
  auto filtered = NewRegistryWithConfig(
      {.WorkDir = ws.dir, .Tools = {"skill_ref", "read"}, .SkillsManager = catalogue});
  EXPECT_EQ(filtered->All().front()->Name(), "skill_ref");
}

TEST(SkillRef, LoadsAndExplainsFailures) {
  Workspace ws;
  // The skill names three references: a.md is marked for automatic loading, codes.md is loaded on
  // demand, and gone.md has no file but must still be listed.
  ws.tmp.Write("g/api/SKILL.md",
               "# API\n### Guide (references/a.md) [已加载]\n- [Codes](references/codes.md)\n"
               "- [Gone](references/gone.md)\n");
  ws.tmp.Write("g/api/references/a.md", "guide text\n");
  ws.tmp.Write("g/api/references/codes.md", "codes");
  ws.tmp.Write("g/plain/SKILL.md", "# No references");
  ws.tmp.Write("g/off/SKILL.md", "# Off\n- [R](r.md)\n");
  ws.tmp.Write("g/off/r.md", "r");
  auto catalogue = skills::NewManagerWithProjectDirs((ws.tmp / "g").string(), {});
  ASSERT_TRUE(catalogue->Load());
  catalogue->SetDisabledSkills({"off"});
  auto tool = NewSkillRefTool(catalogue);

  // The leading "./" must not prevent the match. This load also has to come before the cases
  // below, which expect codes.md to be listed as "loaded".
  auto ok = tool->Execute(Context(), {{"skill", "api"}, {"ref", "./references/codes.md"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Text, "codes");

  struct Case {
    ToolArgs args;
    std::string want_error;
  };
  // A skill without references and a disabled one get the same answer as an unknown name.
  // "../plain/SKILL.md" exists on disk but is not a reference of "api", so it is refused with the
  // listing.
  const std::vector<Case> cases = {
      {{{"ref", "x.md"}}, "missing required parameter: skill"},
      {{{"skill", 3}, {"ref", "x.md"}}, "missing required parameter: skill"},
      {{{"skill", "api"}, {"ref", ""}}, "missing required parameter: ref"},
      {{{"skill", "nope"}, {"ref", "x.md"}}, "skill 'nope' not found"},
      {{{"skill", "plain"}, {"ref", "x.md"}}, "skill 'plain' not found"},
      {{{"skill", "off"}, {"ref", "r.md"}}, "skill 'off' not found"},
      {{{"skill", "api"}, {"ref", "../plain/SKILL.md"}},
       "reference '../plain/SKILL.md' not found in skill 'api'. Available references:\n"
       "  - references/a.md (auto-loaded): Guide\n"
       "  - references/codes.md (loaded): Codes\n"
       "  - references/gone.md (on-demand): Gone\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(tool->Execute(Context(), c.args)), c.want_error) << c.args.dump();
  }
  EXPECT_EQ(
      ErrorText(NewSkillRefTool(nullptr)->Execute(Context(), {{"skill", "api"}, {"ref", "a"}})),
      "no skills manager available");
}

}  // namespace
}  // namespace quarn::tools
