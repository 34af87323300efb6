/*
 * Table-driven checks of how references are found in skill text, how their paths are confined, and
 * how a description is derived. The directories passed in, such as `/s/api`, are plain strings
 * that need not exist, since these functions work on text alone.
 */
#include "internal/skills/references.hpp"

#include <gtest/gtest.h>

#include "internal/skills/skill.hpp"

namespace quarn::skills {
namespace {

struct Want {
  std::string path;
  std::string label;
  bool auto_load = false;
};

TEST(ParseReferencesTest, Forms) {
  struct Case {
    std::string line;
    std::vector<Want> want;
  };
  // An empty list means the line yields no reference: a wrong or upper-case extension, a target
  // outside the directory, or a line start other than "###" or "-". The marker counts on headings
  // alone, so the list item that carries it still expects false.
  const std::vector<Case> cases = {
      {"### 1. API guide (references/api.md) [已加载]", {{"references/api.md", "API guide", true}}},
      {"### 2. Error codes (refs/errors.md)", {{"refs/errors.md", "Error codes", false}}},
      {"  #### Notes (notes.txt)", {{"notes.txt", "Notes", false}}},
      {"### (only.md)", {{"only.md", "(only.md)", false}}},
      {"###(x.md)", {{"x.md", "(x.md)", false}}},
      {"- [Checklist](checklists/release.txt)", {{"checklists/release.txt", "Checklist", false}}},
      {"- [Guide](guide.md) [已加载]", {{"guide.md", "Guide", false}}},
      {"-](odd.md) [x", {{"odd.md", "", false}}},
      {"- [Logo](assets/logo.png)", {}},
      {"- [Upper](GUIDE.MD)", {}},
      {"### Secret (../../.env.md)", {}},
      {"- [Hosts](/etc/hosts.md)", {}},
      {"* [Star](star.md)", {}},
      {"1. [Numbered](num.md)", {}},
      {"## Heading (two.md)", {}},
      {"See [prose](prose.md) for details.", {}},
      {"- [Empty]()", {}},
  };
  for (const auto& c : cases) {
    auto refs = parseReferences(c.line + "\n", "/s/api", false);
    ASSERT_EQ(refs.size(), c.want.size()) << c.line;
    for (size_t i = 0; i < refs.size(); ++i) {
      EXPECT_EQ(refs[i].Path, c.want[i].path) << c.line;
      EXPECT_EQ(refs[i].Label, c.want[i].label) << c.line;
      EXPECT_EQ(refs[i].AutoLoad, c.want[i].auto_load) << c.line;
      // Plain concatenation is enough because no accepted target in the table contains "." or ".."
      // segments.
      EXPECT_EQ(refs[i].FullPath, "/s/api/" + c.want[i].path) << c.line;
      EXPECT_FALSE(refs[i].Loaded);
    }
  }
}

// The first line decides everything about a target: the later heading with the marker does not
// turn AutoLoad on. Path keeps its spelling while FullPath is cleaned.
TEST(ParseReferencesTest, EachTargetOnceWithItsFirstLine) {
  auto refs = parseReferences("- [First](a.md)\n### Second (a.md) [已加载]\n- [B](sub/../b.md)\n",
                              "skills/x", true);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Label, "First");
  EXPECT_FALSE(refs[0].AutoLoad);
  EXPECT_EQ(refs[1].Path, "sub/../b.md");
  EXPECT_EQ(refs[1].FullPath, "skills/x/b.md");
}

TEST(ParseReferencesTest, StopsAtAnOverlongLine) {
  // The scan ends at the line of 70000 characters: A, found before it, is kept, and B after it is
  // never reached.
  std::string content = "- [A](a.md)\n" + std::string(70000, 'x') + "\n- [B](b.md)\n";
  EXPECT_EQ(parseReferences(content, "/s", false).size(), 1u);
}

// The last argument selects the rules, false for disk and true for a file tree. Steps up are fine
// while the cleaned path stays inside: `a/../r.md` is accepted, `a/../../r.md` is not.
TEST(SkillReferencePathTest, Confinement) {
  EXPECT_EQ(skillReferencePath("/s/x/", "./r.md", false), "/s/x/r.md");
  EXPECT_EQ(skillReferencePath("/s/x", "a/../r.md", false), "/s/x/r.md");
  EXPECT_EQ(skillReferencePath("/s/x", "..", false), std::nullopt);
  EXPECT_EQ(skillReferencePath("/s/x", "../y/r.md", false), std::nullopt);
  EXPECT_EQ(skillReferencePath("/s/x", "/s/x/r.md", false), std::nullopt);
  EXPECT_EQ(skillReferencePath("t/x", "r.md", true), "t/x/r.md");
  EXPECT_EQ(skillReferencePath("t/x", ".", true), std::nullopt);
  EXPECT_EQ(skillReferencePath("t/x", "a/../../r.md", true), std::nullopt);
  EXPECT_EQ(skillReferencePath("t/x", "/r.md", true), std::nullopt);
}

TEST(ExtractDescriptionTest, Cases) {
  // A description in the front matter wins; otherwise the first non-blank line of the body is used
  // without its leading "#" signs. Continuation lines are joined with one space. An unclosed fence
  // is no front matter, yet its "---" line is passed over too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n\n## Code review\nbody", "Code review"},
      {"#Tight", "Tight"},
      {"# # Doubled", "Doubled"},
      {"   plain first line   \nsecond", "plain first line"},
      {"", "(no description)"},
      {" \n\t\n", "(no description)"},
      {"---\nname: x\ndescription: Reviews pull requests\n---\n# Title\n", "Reviews pull requests"},
      {"---\ndescription: \"Quoted: with colon\"\n---\n", "Quoted: with colon"},
      {"---\ndescription: >\n  Folded over\n  two lines\nname: x\n---\n", "Folded over two lines"},
      {"---\ndescription: Starts here\n  and goes on\n---\n", "Starts here and goes on"},
      {"---\nname: x\n---\n\n# From the body\n", "From the body"},
      {"---\nname: x\n---\n", "(no description)"},
      {"---\nunclosed fence\n", "unclosed fence"},
  };
  for (const auto& [content, want] : cases) {
    EXPECT_EQ(extractDescription(content), want) << content;
  }
}

}  // namespace
}  // namespace quarn::skills
