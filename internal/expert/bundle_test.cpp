/*
 * Exercises the loader on folders written to a temporary directory, the frontmatter parser on
 * literal text, the embedded bundles, and the manifest's JSON form. Most loader tests start from
 * ValidTeam, change one file through With, and let LoadFiles write and load the result, so a
 * failure points at one rule. Invalid bundles are compared by their exact reason, so rewording a
 * message in the loader means changing it here too.
 */
#include "internal/expert/bundle.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/skills/manager.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::expert {
namespace {

using Files = std::map<std::string, std::string>;

// `team_info` is pasted in as raw JSON, so it has to be a complete object, and `name` is not
// escaped.
std::string TeamManifest(const std::string& name, const std::string& team_info) {
  return R"({"schemaVersion":1,"name":")" + name + R"(","expertType":"team","teamInfo":)" +
         team_info + "}";
}

const char* const kTeamInfo = R"({"leadAgent":"lead","memberAgents":["dev","qa"]})";

// The smallest bundle that passes every check. dev and qa have no header on purpose: their names
// then come from the file names.
Files ValidTeam() {
  return {{"expert.json", TeamManifest("crew", kTeamInfo)},
          {"agents/lead.md", "---\nname: lead\n---\nLead the crew."},
          {"agents/dev.md", "Write the code."},
          {"agents/qa.md", "Test the code."}};
}

// Empty content removes the file instead of writing an empty one. `files` is taken by value, so
// the caller's set is unchanged.
Files With(Files files, const std::string& path, const std::string& content) {
  if (content.empty()) {
    files.erase(path);
  } else {
    files[path] = content;
  }
  return files;
}

// `dir` is the folder's name and therefore the name the manifest is expected to carry. The
// temporary directory object ends with this function, so a returned SkillsDir is good only for
// comparing as text.
Bundle LoadFiles(const Files& files, const std::string& dir = "crew") {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / dir);
  for (const auto& [path, content] : files) tmp.Write(dir + "/" + path, content);
  auto bundle = LoadBundle((tmp / dir).string());
  // Invalid bundles pass here too, since breaking a rule is not an error Result. After a real
  // failure an empty Bundle is returned so that the test can go on.
  EXPECT_TRUE(bundle) << bundle.error().message();
  return bundle ? *bundle : Bundle{};
}

TEST(LoadBundleTest, ValidTeamHasRolesDisplayNamesAndPrompts) {
  Files files = ValidTeam();
  // dev has a Chinese name with spaces to trim, qa a blank one that has to give way to the English
  // name, and lead no entry, so it falls back to its id.
  files["expert.json"] =
      R"({"schemaVersion":1,"name":"crew","expertType":"team","teamInfo":)" +
      std::string(kTeamInfo) +
      R"(,"members":[{"id":"dev","name":{"zh":" 开发 ","en":"Dev"}},{"id":"qa","name":{"zh":" ","en":" QA "}}]})";
  // Not listed in memberAgents, so it takes its role from its own header; it sets no name and
  // passes the name check through the default.
  files["agents/extra.md"] = "---\nrole: reviewer\n---\nReview.";
  Bundle bundle = LoadFiles(files);
  ASSERT_FALSE(bundle.Invalid) << bundle.InvalidReason;
  EXPECT_EQ(bundle.Name, "crew");
  ASSERT_EQ(bundle.Defs.size(), 4u);
  EXPECT_EQ(bundle.Defs["lead"].Role, "lead");
  EXPECT_EQ(bundle.Defs["dev"].Role, "member");
  EXPECT_EQ(bundle.Defs["extra"].Role, "reviewer") << "an agent outside the roster keeps its own";
  EXPECT_EQ(bundle.Defs["dev"].DisplayName, "开发");
  EXPECT_EQ(bundle.Defs["qa"].DisplayName, "QA");
  EXPECT_EQ(bundle.Defs["lead"].DisplayName, "lead");
  EXPECT_EQ(bundle.Defs["lead"].Prompt, "Lead the crew.");
  EXPECT_TRUE(bundle.SkillsDir.empty());
}

TEST(LoadBundleTest, SkillsFolderOnDiskHasNoTree) {
  // The file's content does not matter: the loader only checks that the skills folder exists.
  Bundle bundle = LoadFiles(With(ValidTeam(), "skills/x/SKILL.md", "x"));
  ASSERT_FALSE(bundle.Invalid) << bundle.InvalidReason;
  EXPECT_TRUE(bundle.SkillsDir.ends_with("crew/skills"));
  EXPECT_EQ(bundle.SkillsFS, nullptr);
}

// One row per rule, each with the exact reason expected.
TEST(LoadBundleTest, InvalidBundlesCarryTheirReason) {
  // Left without its closing brace so that a row can either close it or add agentName first.
  const std::string agent = R"({"schemaVersion":1,"name":"crew","expertType":"agent")";
  struct Case {
    std::string label;
    Files files;
    std::string reason;
  };
  // Some rows depend on the order of checks: the one with schemaVersion 2 also lacks an
  // expertType, but the version is reported first. In "member is lead" the lead is written " lead
  // " and still matches, because it is trimmed before the comparison. "TRUE" counts as true for
  // worktree, while "Plan" is refused as a mode.
  const std::vector<Case> cases = {
      {"no manifest", With(ValidTeam(), "expert.json", ""), "expert.json 不存在"},
      {"schema version", With(ValidTeam(), "expert.json", R"({"schemaVersion":2,"name":"crew"})"),
       "schemaVersion 必须为 1，实际为 2"},
      {"blank name", With(ValidTeam(), "expert.json", R"({"schemaVersion":1,"name":"  "})"),
       "manifest name 不能为空"},
      {"team without info",
       With(ValidTeam(), "expert.json", R"({"schemaVersion":1,"name":"crew","expertType":"team"})"),
       "expertType team 必须提供 teamInfo"},
      {"blank lead", With(ValidTeam(), "expert.json", TeamManifest("crew", R"({"leadAgent":" "})")),
       "teamInfo.leadAgent 不能为空"},
      {"lead file missing", With(ValidTeam(), "agents/lead.md", ""),
       "teamInfo.leadAgent \"lead\" 缺少对应的 agents/lead.md"},
      {"member is lead",
       With(ValidTeam(), "expert.json",
            TeamManifest("crew", R"({"leadAgent":" lead ","memberAgents":["lead"]})")),
       "memberAgents 不能包含 leadAgent \"lead\""},
      {"empty member",
       With(ValidTeam(), "expert.json",
            TeamManifest("crew", R"({"leadAgent":"lead","memberAgents":["dev",""]})")),
       "memberAgents 含空项"},
      {"repeated member",
       With(ValidTeam(), "expert.json",
            TeamManifest("crew", R"({"leadAgent":"lead","memberAgents":["dev","qa","dev"]})")),
       "memberAgents 含重复项 \"dev\""},
      {"member file missing", With(ValidTeam(), "agents/qa.md", ""),
       "memberAgents \"qa\" 缺少对应的 agents/qa.md"},
      {"agent without name", With(ValidTeam(), "expert.json", agent + "}"),
       "expertType agent 必须提供 agentName"},
      {"agent file missing", With(ValidTeam(), "expert.json", agent + R"(,"agentName":"solo"})"),
       "agentName \"solo\" 缺少对应的 agents/solo.md"},
      {"skill type",
       With(ValidTeam(), "expert.json",
            R"({"schemaVersion":1,"name":"crew","expertType":"skill"})"),
       "不支持 expertType \"skill\"：skill 型由 skills/skillhub 承载，请走技能机制分发"},
      {"unknown type",
       With(ValidTeam(), "expert.json", R"({"schemaVersion":1,"name":"crew","expertType":"bot"})"),
       "不支持的 expertType \"bot\"（仅支持 agent/team）"},
      {"unclosed frontmatter", With(ValidTeam(), "agents/dev.md", "---\nname: dev\nbody"),
       "agents/dev.md: frontmatter 解析失败: unclosed frontmatter: missing terminating --- line"},
      {"name differs from file", With(ValidTeam(), "agents/dev.md", "---\nname: coder\n---\n"),
       "agents/dev.md: frontmatter name \"coder\" 与文件名不一致"},
      {"mode is case-sensitive", With(ValidTeam(), "agents/dev.md", "---\nmode: Plan\n---\n"),
       "agents/dev.md: mode \"Plan\" 非法（允许：空、plan、agent、yolo、os）"},
      {"negative iterations", With(ValidTeam(), "agents/dev.md", "---\nmax_iterations: -3\n---\n"),
       "agents/dev.md: max_iterations 不能为负数（-3）"},
      {"iterations not a number",
       With(ValidTeam(), "agents/dev.md", "---\nmax_iterations: abc\n---\n"),
       "agents/dev.md: frontmatter 解析失败: invalid max_iterations \"abc\""},
      {"worktree and work_dir",
       With(ValidTeam(), "agents/dev.md", "---\nworktree: TRUE\nwork_dir: sub\n---\n"),
       "agents/dev.md: work_dir 与 worktree 不能同时声明"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bundle bundle = LoadFiles(c.files);
    EXPECT_TRUE(bundle.Invalid);
    EXPECT_EQ(bundle.InvalidReason, c.reason);
    // Holds for persona failures as well, where loading had already begun.
    EXPECT_TRUE(bundle.Defs.empty());
  }

  // Kept out of the table because the text after the prefix comes from the JSON decoder, so only
  // the start can be compared.
  Bundle undecodable = LoadFiles(With(ValidTeam(), "expert.json", "{nope"));
  EXPECT_TRUE(undecodable.Invalid);
  EXPECT_TRUE(undecodable.InvalidReason.starts_with("expert.json 解析失败: "))
      << undecodable.InvalidReason;
}

TEST(LoadBundleTest, NameMustMatchItsFolder) {
  // The manifest is valid in itself; only the folder "alpha" disagrees with its name "beta".
  Bundle bundle =
      LoadFiles(With(ValidTeam(), "expert.json", TeamManifest("beta", kTeamInfo)), "alpha");
  EXPECT_TRUE(bundle.Invalid);
  EXPECT_EQ(bundle.InvalidReason, "manifest name \"beta\" 与包目录名 \"alpha\" 不一致");
  // The manifest's name is preferred to the folder's, even when the mismatch is the reason.
  EXPECT_EQ(bundle.Name, "beta");
  EXPECT_EQ(bundle.Manifest.ExpertType, "team") << "the manifest as far as it was read";
}

TEST(LoadBundleTest, UnreadableManifestIsAnError) {
  testsupport::TempDir tmp;
  // Creates a directory where the file should be, so the path exists but cannot be read as a file.
  // That takes the error path and not the one for a missing manifest.
  std::filesystem::create_directories(tmp / "crew/expert.json");
  auto bundle = LoadBundle((tmp / "crew").string());
  ASSERT_FALSE(bundle);
  EXPECT_TRUE(bundle.error().message().starts_with("read expert.json: "))
      << bundle.error().message();
}

TEST(FrontmatterTest, ParsesFieldsAndLists) {
  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> tools;
    std::string body;
  };
  // In "block list" the lone dash gives an empty item, which is dropped, and the name after it is
  // still read as a key. In "inline then block" the item under `other` is consumed without
  // reaching the tools, and the second `tools` adds to the first.
  const std::vector<Case> cases = {
      {"no frontmatter", "  Just a prompt.\n\nMore.  ", {}, "Just a prompt.\n\nMore."},
      {"inline list", "---\ntools: [read, grep]\n---\nBody", {"read", "grep"}, "Body"},
      {"bare inline list", "---\ntools: read, grep\n---\n", {"read", "grep"}, ""},
      {"quoted items", "---\nTOOLS: ['read', \"a,b\"]\n---\n", {"read", "a,b"}, ""},
      {"empty list", "---\ntools: []\n---\n", {}, ""},
      {"block list",
       "---\ntools:\n  - read\n  - 'grep'\n  -\nname: x\n---\n",
       {"read", "grep"},
       ""},
      {"inline then block",
       "---\ntools: [read]\nother:\n  - skipped\ntools:\n  - grep\n---\n",
       {"read", "grep"},
       ""},
      {"crlf lines", "---\r\ntools: [bash]\r\n---\r\nBody\r\n", {"bash"}, "Body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = ParseFrontmatter(c.text, "x");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Meta.Tools, c.tools);
    EXPECT_EQ(parsed->Body, c.body);
    // Only "block list" sets a name, also x; the other rows get it from the default.
    EXPECT_EQ(parsed->Meta.Name, "x");
  }

  // One header with many edge cases: '#' starts a comment only at the beginning of a line, so the
  // colour survives; the quoted "+12" loses its quotes and then its sign; the unknown url key and
  // the line without a colon are skipped.
  auto full = ParseFrontmatter(
      "---\n# a comment\nName: \"\"\nDescription: 'Ships: fast, safe'\nurl: http://a:b\n"
      "color: \"#3B82F6\"\nvibe: calm\nemoji: 🧪\nmode: yolo\nmax_iterations: \"+12\"\n"
      "worktree: True\nno colon here\n---\n",
      "tester");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Meta.Name, "tester") << "a blank name falls back to the default";
  EXPECT_EQ(full->Meta.Description, "Ships: fast, safe");
  EXPECT_EQ(full->Meta.Color, "#3B82F6");
  EXPECT_EQ(full->Meta.Emoji, "🧪");
  EXPECT_EQ(full->Meta.Mode, "yolo");
  EXPECT_EQ(full->Meta.MaxIterations, 12);
  EXPECT_TRUE(full->Meta.Worktree);
}

TEST(FrontmatterTest, OtherFilesInAgentsAreIgnored) {
  Files files = ValidTeam();
  files["agents/notes.txt"] = "not a persona";
  Bundle bundle = LoadFiles(files);
  ASSERT_FALSE(bundle.Invalid) << bundle.InvalidReason;
  // The three personas of ValidTeam, with notes.txt left out.
  EXPECT_EQ(bundle.Defs.size(), 3u);
}

TEST(BuiltinBundlesTest, BothLoadValidFromTheEmbeddedTree) {
  // The spaces and slashes are deliberate: they have to be stripped before the path matches a key
  // in the tree.
  auto frontend = LoadBundleFS(BuiltinFS(), " /frontend-developer/ ");
  ASSERT_TRUE(frontend) << frontend.error().message();
  EXPECT_FALSE(frontend->Invalid) << frontend->InvalidReason;
  EXPECT_EQ(frontend->Defs.at("frontend-developer").Role, "lead");
  EXPECT_EQ(frontend->Manifest.QuickPrompts.size(), 3u);
  EXPECT_EQ(frontend->SkillsDir, "frontend-developer/skills");
  ASSERT_NE(frontend->SkillsFS, nullptr);

  // Passes SkillsFS and SkillsDir on together to show that the pair is enough for a skill manager
  // to find the embedded skill.
  auto skills_mgr = skills::NewManagerWithProjectDirs("", {});
  ASSERT_TRUE(skills_mgr->LoadFS(frontend->SkillsFS, frontend->SkillsDir, "expert"));
  auto skill = skills_mgr->Get("frontend-review-checklist");
  ASSERT_TRUE(skill.has_value());
  // Looks for a word from the skill's text, so an edit to the embedded file has to keep it.
  EXPECT_NE(skill->Content.find("可访问性"), std::string::npos);

  auto company = LoadBundleFS(BuiltinFS(), "software-company");
  ASSERT_TRUE(company) << company.error().message();
  EXPECT_FALSE(company->Invalid) << company->InvalidReason;
  // Matches the five persona files BuiltinFS lists for this bundle; adding one there changes the
  // count.
  ASSERT_EQ(company->Defs.size(), 5u);
  EXPECT_EQ(company->Defs.at("delivery-lead").Role, "lead");
  EXPECT_EQ(company->Defs.at("qa-engineer").DisplayName, "测试工程师");
  EXPECT_EQ(company->Manifest.QuickPrompts.size(), 3u);
  // The loader does not require these header fields, so this loop is what holds the built-in
  // personas to them.
  for (const auto& [id, def] : company->Defs) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(def.Meta.Description.empty());
    EXPECT_FALSE(def.Meta.Emoji.empty());
    EXPECT_FALSE(def.Meta.Color.empty());
    EXPECT_FALSE(def.Meta.Vibe.empty());
  }
  // This bundle has no skills folder, so neither skills field is set.
  EXPECT_TRUE(company->SkillsDir.empty());

  // A null tree is an error, not an invalid bundle.
  EXPECT_FALSE(LoadBundleFS(nullptr, "software-company"));
}

// Compares the whole text, so a change in key order fails. agentName, categoryId, quickPrompts and
// avatar are empty here and must not appear.
TEST(ManifestJSONTest, WrittenFormKeepsKeyOrderAndAlwaysWrittenKeys) {
  Manifest m;
  m.SchemaVersion = 1;
  m.Name = "crew";
  m.ExpertType = "team";
  // The empty member list is what has to come out as null.
  m.TeamInfo = TeamInfo{"lead", {}};
  m.Members.push_back(MemberMeta{"lead", {"负责人", "Lead"}, {}, "", "lead"});
  EXPECT_EQ(WriteJSON(ToJSON(m)),
            R"({"schemaVersion":1,"name":"crew","expertType":"team",)"
            R"("displayName":{"zh":"","en":""},"defaultInitPrompt":{"zh":"","en":""},)"
            R"("teamInfo":{"leadAgent":"lead","memberAgents":null},)"
            R"("members":[{"id":"lead","name":{"zh":"负责人","en":"Lead"},)"
            R"("profession":{"zh":"","en":""},"role":"lead"}]})");
  // Reading the text back shows that the null list and the omitted keys are accepted.
  auto back = DecodeManifest(WriteJSON(ToJSON(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Members.at(0).Name.zh, "负责人");
  ASSERT_TRUE(back->TeamInfo);
  EXPECT_EQ(back->TeamInfo->LeadAgent, "lead");
}

}  // namespace
}  // namespace quarn::expert
