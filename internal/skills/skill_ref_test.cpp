/*
 * Runs the tool against a real manager over a temporary skill tree: one successful load, then a
 * table of failing calls whose exact error texts are compared. The cases share one manager, so
 * what an earlier call loaded shows in later messages.
 */
#include "internal/skills/skill_ref.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/temp_dir.hpp"

namespace quarn::skills {
namespace {

using testsupport::TempDir;

TEST(SkillRefTest, LoadsAndExplainsFailures) {
  TempDir config;
  ::setenv("QUARN_DIR", config.path().c_str(), 1);
  TempDir tmp;
  // The guide line carries the marker that makes it auto-loaded, the codes line has none, and
  // gone.md is listed but never written, which shows that a listing does not depend on the file
  // being there.
  tmp.Write("g/api/SKILL.md",
            "# API\n### Guide (references/a.md) [已加载]\n- [Codes](references/codes.md)\n"
            "- [Gone](references/gone.md)\n");
  tmp.Write("g/api/references/a.md", "guide text\n");
  tmp.Write("g/api/references/codes.md", "codes");
  tmp.Write("g/plain/SKILL.md", "# No references");
  tmp.Write("g/off/SKILL.md", "# Off\n- [R](r.md)\n");
  tmp.Write("g/off/r.md", "r");
  Manager mgr((tmp / "g").string(), {});
  ASSERT_TRUE(mgr.Load());
  // The skill's files stay on disk, so its "not found" case below rests on the disabling.
  mgr.SetDisabledSkills({"off"});

  // The leading "./" has to be cleaned away to match the listed path. This call is also what makes
  // codes.md "loaded" in the last case of the table.
  auto ok = ExecuteSkillRef(&mgr, {{"skill", "api"}, {"ref", "./references/codes.md"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "codes");

  struct Case {
    ordered_json args;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {{{"ref", "x.md"}}, "missing required parameter: skill"},
      {{{"skill", 3}, {"ref", "x.md"}}, "missing required parameter: skill"},
      {{{"skill", "api"}, {"ref", ""}}, "missing required parameter: ref"},
      {ordered_json::array(), "missing required parameter: skill"},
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
    auto got = ExecuteSkillRef(&mgr, c.args);
    ASSERT_FALSE(got) << c.args.dump();
    EXPECT_EQ(got.error().message(), c.want_error) << c.args.dump();
  }
  EXPECT_EQ(ExecuteSkillRef(nullptr, {{"skill", "api"}, {"ref", "a"}}).error().message(),
            "no skills manager available");
  ::unsetenv("QUARN_DIR");
}

}  // namespace
}  // namespace quarn::skills
