/*
 * Exercises the skills catalogue on temporary directories and, for expert packages, on in-memory
 * trees. A typical test writes skill folders, builds a Manager over them, calls Load or LoadFS,
 * and then checks what the readers return. The files are written before loading, since that is
 * when the folders are searched, while reference files are read later and then cached. The fixture
 * redirects the configuration directory because Load takes the disabled set from the settings file
 * there.
 */
#include "internal/skills/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/util/log.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::skills {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;

// Points the configuration directory at an empty folder, so that the user's own settings
// never reach a test.
class ConfigDirTest : public ::testing::Test {
 protected:
  // Must stay declared before config_dir_: members are initialised in declaration order, and
  // config_dir_ takes its path from this one. Destruction runs in reverse, so the environment
  // override ends before the folder object does.
  TempDir config_;
  testsupport::ScopedEnv config_dir_{"QUARN_DIR", config_.path().c_str()};
};
using ManagerTest = ConfigDirTest;

// Keeps the order of its input, so an ElementsAre check on the result also checks the sorting.
std::vector<std::string> NamesOf(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.Name);
  return out;
}

TEST(ProjectSkillDirsTest, FourDirectoriesHighestFirst) {
  EXPECT_THAT(ProjectSkillDirs("/w/p"), ElementsAre("/w/p/.quarn/skills", "/w/p/.skills",
                                                    "/w/p/.agents/skills", "/w/p/skills"));
  // Without a work directory the four names would be relative to wherever the process runs, so the
  // result has to be empty.
  EXPECT_TRUE(ProjectSkillDirs("").empty());
}

// The files hold just a heading and no front matter, so each copy takes the name `review` from its
// folder. That makes all places of a row compete for one catalogue entry, and Source and Dir tell
// which copy won.
TEST_F(ManagerTest, PrecedenceAcrossTheFourSources) {
  struct Case {
    std::string label;
    std::vector<std::string> places;  // where a skill named "review" is written
    bool expert = false;              // also loaded from an expert package afterwards
    std::string want_source;
    std::string want_dir;  // relative to the temporary folder; "" for the expert tree
  };
  const std::vector<Case> cases = {
      {"global only", {"global"}, false, "global", "global/review"},
      {"project beats global",
       {"global", "proj/.agents/skills"},
       false,
       "project",
       "proj/.agents/skills/review"},
      {".quarn/skills beats the other project dirs",
       {"global", "proj/.agents/skills", "proj/skills", "proj/.skills", "proj/.quarn/skills"},
       false,
       "project",
       "proj/.quarn/skills/review"},
      {".skills beats .agents/skills and skills",
       {"proj/skills", "proj/.agents/skills", "proj/.skills"},
       false,
       "project",
       "proj/.skills/review"},
      {".agents/skills beats skills",
       {"proj/skills", "proj/.agents/skills"},
       false,
       "project",
       "proj/.agents/skills/review"},
      {"expert package beats everything", {"global", "proj/.quarn/skills"}, true, "expert", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& place : c.places) tmp.Write(place + "/review/SKILL.md", "# " + place + "\n");
    Manager mgr((tmp / "global").string(), ProjectSkillDirs((tmp / "proj").string()));
    ASSERT_TRUE(mgr.Load()) << c.label;
    // LoadFS has to follow Load: a later load of a name replaces an earlier one, and this order
    // alone puts the expert copy on top.
    if (c.expert) {
      auto tree = std::make_shared<MapFS>(
          std::map<std::string, std::string, std::less<>>{{"skills/review/SKILL.md", "# expert"}});
      ASSERT_TRUE(mgr.LoadFS(tree, "skills", "expert")) << c.label;
    }
    auto skill = mgr.Get("review");
    // Stops the test here when the skill is absent, because the lines below dereference the
    // optional.
    ASSERT_TRUE(skill) << c.label;
    EXPECT_EQ(skill->Source, c.want_source) << c.label;
    if (!c.want_dir.empty()) {
      EXPECT_EQ(skill->Dir, (tmp / c.want_dir).string()) << c.label;
    }
  }
}

// Replacement works by name: a project skill called `kwib-browser` takes over the entry, so the
// built-in one also disappears from ListBySource("builtin").
TEST_F(ManagerTest, BuiltinSkillsAreEmbeddedAndCanBeReplaced) {
  TempDir tmp;
  Manager plain("", {});
  ASSERT_TRUE(plain.Load());
  auto browser = plain.Get("kwib-browser");
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->Source, "builtin");
  EXPECT_EQ(browser->Description, "Kwib Browser");
  EXPECT_EQ(browser->Path, "builtin/kwib-browser/SKILL.md");
  EXPECT_THAT(browser->Content, HasSubstr("snapshot"));
  auto creator = plain.Get("expert-creater");
  ASSERT_TRUE(creator);
  EXPECT_EQ(creator->Description, "创建并安装专家团队");
  EXPECT_THAT(creator->Content, HasSubstr("expert.json"));
  // This list names the complete built-in set. Adding or renaming a built-in skill means changing
  // it here and in the other tests that list or disable the built-in names.
  EXPECT_THAT(NamesOf(plain.ListBySource("builtin")),
              ElementsAre("expert-creater", "kwib-browser"));

  tmp.Write("proj/.skills/kwib-browser/SKILL.md", "# Local browser notes\n");
  Manager mgr("", ProjectSkillDirs((tmp / "proj").string()));
  ASSERT_TRUE(mgr.Load());
  EXPECT_EQ(mgr.Get("kwib-browser")->Source, "project");
  EXPECT_THAT(NamesOf(mgr.ListBySource("builtin")), ElementsAre("expert-creater"));
}

// Each file has its own heading, and the description is taken from it, so the `name=description`
// pairs checked below show which file of a folder was read as well as which folders count.
TEST_F(ManagerTest, WhichFolderCountsAsASkill) {
  TempDir tmp;
  // Both spellings in one folder need a case-sensitive file system; elsewhere the second write
  // would overwrite the first. `SKILL.md` is expected to win.
  tmp.Write("s/upper/SKILL.md", "# Upper");
  tmp.Write("s/upper/skill.md", "# lower");
  tmp.Write("s/lower/skill.md", "# Lower only");
  tmp.Write("s/none/README.md", "# not a skill");
  tmp.Write("s/plain.md", "# a file");
  tmp.Write("elsewhere/linked/SKILL.md", "# through a link");
  // The link's target is a complete skill folder, yet `linked` is missing from the expected list:
  // a symbolic link to a folder does not count as a skill.
  fs::create_symlink(tmp / "elsewhere/linked", tmp / "s/linked");
  // A SKILL.md that points out of its folder is not read; the folder's skill.md is.
  tmp.Write("secret.txt", "private key");
  tmp.Write("s/leaky/skill.md", "# Leaky fallback");
  fs::create_symlink(tmp / "secret.txt", tmp / "s/leaky/SKILL.md");
  // Unlike `leaky`, this folder has no `skill.md` to fall back on, so it must not be listed at
  // all.
  tmp.Write("s/leaky2/x", "");
  fs::create_symlink(tmp / "secret.txt", tmp / "s/leaky2/SKILL.md");

  Manager mgr((tmp / "s").string(), {});
  ASSERT_TRUE(mgr.Load());
  std::vector<std::string> global;
  for (const auto& s : mgr.ListBySource("global")) global.push_back(s.Name + "=" + s.Description);
  EXPECT_THAT(global, ElementsAre("leaky=Leaky fallback", "lower=Lower only", "upper=Upper"));
  EXPECT_EQ(mgr.Get("upper")->Path, (tmp / "s/upper/SKILL.md").string());
}

// Plain files stand where directories are expected, which makes reading them fail. Load must still
// succeed and go on to the directory that works.
TEST_F(ManagerTest, UnreadableDirectoriesWarnAndRepeatsAreSearchedOnce) {
  TempDir tmp;
  tmp.Write("global", "not a directory");
  tmp.Write("proj", "not a directory");
  tmp.Write("good/one/SKILL.md", "# One");
  const std::string proj = (tmp / "proj").string();
  log::CaptureForTest capture;
  // `proj` appears three times, once with a trailing slash. Cleaned, the three are equal, so one
  // entry remains and one warning is expected; the empty entry is dropped.
  Manager mgr((tmp / "global").string(), {proj, "", (tmp / "good").string(), proj + "/", proj});
  ASSERT_TRUE(mgr.Load());
  const std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("Warning: could not load global skills: read skills directory " +
                              (tmp / "global").string() + ": "));
  const std::string project_warning = "Warning: could not load project skills from " + proj + ": ";
  const size_t first = text.find(project_warning);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from one past the first match finds a second warning if there is one.
  EXPECT_EQ(text.find(project_warning, first + 1), std::string::npos) << text;
  EXPECT_TRUE(mgr.Get("one"));
}

TEST_F(ManagerTest, DisabledSkillsStayListedButAreOtherwiseAbsent) {
  TempDir tmp;
  tmp.Write("g/review/SKILL.md", "# Review\n- [Guide](guide.md)\n");
  tmp.Write("g/review/guide.md", "guide");
  tmp.Write("g/deploy/SKILL.md", "# Deploy");
  // Only the global settings name disabled skills; a project's settings file does not.
  config_.Write("settings.json", R"({"skills": {"disabled": [" review ", ""]}})");
  tmp.Write("proj/.quarn/settings.json", R"({"skills": {"disabled": ["deploy"]}})");
  Manager mgr((tmp / "g").string(), ProjectSkillDirs((tmp / "proj").string()));
  ASSERT_TRUE(mgr.Load());

  EXPECT_THAT(mgr.DisabledSkills(), ElementsAre("review"));
  // Names are trimmed when they are stored, not when they are asked for: " review " from the
  // settings becomes "review", while a query for " review" matches nothing.
  EXPECT_TRUE(mgr.IsSkillDisabled("review"));
  EXPECT_FALSE(mgr.IsSkillDisabled(" review"));
  EXPECT_FALSE(mgr.Get("review"));
  // ListAll is the one listing here that still shows `review`; the lookups and texts that follow
  // treat it as absent.
  EXPECT_THAT(NamesOf(mgr.ListAll()),
              ElementsAre("deploy", "expert-creater", "kwib-browser", "review"));
  EXPECT_THAT(mgr.Names(), ElementsAre("deploy", "expert-creater", "kwib-browser"));
  EXPECT_THAT(NamesOf(mgr.ListBySource("global")), ElementsAre("deploy"));
  EXPECT_EQ(mgr.BuildSkillContext("review"), "");
  EXPECT_TRUE(mgr.ListReferences("review").empty());
  EXPECT_FALSE(mgr.LoadReference("review", "guide.md"));
  EXPECT_EQ(mgr.BuildAllSkillsContext().find("review"), std::string::npos);

  // The call replaces the whole set instead of adding to it. `review` is not in the new list, so
  // it becomes available at once, without another Load.
  mgr.SetDisabledSkills({"deploy", "expert-creater", "kwib-browser"});
  ASSERT_TRUE(mgr.Get("review"));
  EXPECT_EQ(mgr.LoadReference("review", "guide.md"), "guide");
  // With all four skills disabled the text must be empty, without a heading left over.
  mgr.SetDisabledSkills({"deploy", "expert-creater", "kwib-browser", "review"});
  EXPECT_EQ(mgr.BuildAllSkillsContext(), "");
}

TEST_F(ManagerTest, UnreadableGlobalSettingsKeepTheDisabledSet) {
  Manager mgr("", {});
  // Set before Load, so that its survival shows that a settings file which cannot be parsed
  // changes nothing.
  mgr.SetDisabledSkills({"kwib-browser"});
  config_.Write("settings.json", "{not json");
  ASSERT_TRUE(mgr.Load());
  EXPECT_THAT(mgr.DisabledSkills(), ElementsAre("kwib-browser"));

  // A readable file without the key means: nothing is disabled.
  config_.Write("settings.json", R"({"theme": "dark"})");
  ASSERT_TRUE(mgr.Load());
  EXPECT_TRUE(mgr.DisabledSkills().empty());
}

// Covers both sources of a description: `zeta` takes it from its front matter although a heading
// follows, `Alpha` from its first heading after blank lines. Sorting is by bytes, so the capital A
// comes before the lower-case names.
TEST_F(ManagerTest, AvailableSkillsText) {
  TempDir tmp;
  tmp.Write("g/zeta/SKILL.md", "---\nname: zeta\ndescription: Last one\n---\n# Zeta\n");
  tmp.Write("g/Alpha/skill.md", "\n\n## Alpha helper\n");
  Manager mgr((tmp / "g").string(), {});
  ASSERT_TRUE(mgr.Load());
  mgr.SetDisabledSkills({"expert-creater"});
  EXPECT_EQ(mgr.BuildAllSkillsContext(),
            "\n## Available Skills\n\n"
            "Use `/skill:<name>` to load a skill. Available skills:\n\n"
            "- **Alpha** (global): Alpha helper\n"
            "- **kwib-browser** (builtin): Kwib Browser\n"
            "- **zeta** (global): Last one\n"
            "\n");
}

// The text is compared as a whole, so blank lines and the order of the sections (skill file,
// pasted references, on-demand list) are part of what is fixed here.
TEST_F(ManagerTest, ActiveSkillPastesAutomaticReferencesOnceAndListsTheOthers) {
  TempDir tmp;
  // Four targets are named but three become references: `assets/logo.png` is neither `.md` nor
  // `.txt`. Two carry the marker, and one of those has no file behind it.
  const std::string content =
      "# API\n"
      "### 1. API guide (references/api.md) [已加载]\n"
      "### Missing (references/missing.md) [已加载]\n"
      "- [Checklist](checklists/release.txt)\n"
      "- [Logo](assets/logo.png)\n";
  tmp.Write("g/api/SKILL.md", content);
  tmp.Write("g/api/references/api.md", "GET /v1/things");
  tmp.Write("g/api/checklists/release.txt", "1. tag");
  Manager mgr((tmp / "g").string(), {});
  ASSERT_TRUE(mgr.Load());

  // The number of "1. API guide" is gone from the label. The missing automatic reference shows up
  // neither as pasted text nor in the on-demand list.
  const std::string want =
      "\n## Active Skill: api\n\n" + content + "\n" +
      "\n### Reference: API guide\n\nGET /v1/things\n"
      "\n### On-Demand References\n\n"
      "The following references are available but not loaded. Use the `skill_ref` tool to load "
      "them when needed:\n\n"
      "- `checklists/release.txt` (Checklist)\n";
  EXPECT_EQ(mgr.BuildSkillContext("api"), want);

  auto refs = mgr.ListReferences("api");
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_TRUE(refs[0].Loaded);
  EXPECT_FALSE(refs[1].Loaded);  // missing: left out silently, not marked
  EXPECT_FALSE(refs[2].Loaded);

  // Cached: a change of the file is not seen; a reference fetched on demand stays listed.
  tmp.Write("g/api/references/api.md", "changed");
  ASSERT_EQ(mgr.LoadReference("api", "checklists/release.txt"), "1. tag");
  EXPECT_EQ(mgr.BuildSkillContext("api"), want);
  EXPECT_EQ(mgr.BuildSkillContext("nope"), "");
}

// Separates listed references from other files of the skill directory, which are added to the
// references when they are first requested.
TEST_F(ManagerTest, LoadReferenceFormsAndCache) {
  TempDir tmp;
  tmp.Write("g/api/SKILL.md",
            "# API\n- [API](references/api.md)\n- [Empty](references/empty.md)\n");
  tmp.Write("g/api/references/api.md", "api v1");
  tmp.Write("g/api/references/empty.md", "");
  tmp.Write("g/api/scripts/build.sh", "make");
  tmp.Write("g/api/notes/blank.txt", "");
  tmp.Write("g/other/SKILL.md", "# Other");
  Manager mgr((tmp / "g").string(), {});
  ASSERT_TRUE(mgr.Load());

  // The listed path has no "./", so this request matches through its cleaned form and adds no
  // second record.
  EXPECT_EQ(mgr.LoadReference("api", "./references/api.md"), "api v1");
  tmp.Write("g/api/references/api.md", "api v2");
  EXPECT_EQ(mgr.LoadReference("api", "references/api.md"), "api v1");
  // A listed reference that is empty counts as nothing, whereas the unlisted `notes/blank.txt`
  // below yields an empty string.
  EXPECT_FALSE(mgr.LoadReference("api", "references/empty.md"));
  EXPECT_FALSE(mgr.LoadReference("api", "../other/SKILL.md"));
  // Starts in a real subdirectory, but cleans to `../other/SKILL.md` and so leaves the skill.
  EXPECT_FALSE(mgr.LoadReference("api", "scripts/../../other/SKILL.md"));
  EXPECT_FALSE(mgr.LoadReference("api", "scripts/missing.sh"));
  EXPECT_FALSE(mgr.LoadReference("nope", "references/api.md"));
  // An absolute request is taken relative to the skill directory.
  EXPECT_EQ(mgr.LoadReference("api", "/scripts/build.sh"), "make");
  EXPECT_EQ(mgr.LoadReference("api", "notes/blank.txt"), "");

  auto refs = mgr.ListReferences("api");
  // Two listed references plus the two files fetched on request; the failed requests must leave no
  // record.
  ASSERT_EQ(refs.size(), 4u);
  // Path and Label keep the request as written, leading slash included, while FullPath is the
  // resolved file. Repeating the same request therefore finds this record and its cached content.
  EXPECT_EQ(refs[2].Path, "/scripts/build.sh");
  EXPECT_EQ(refs[2].Label, "/scripts/build.sh");
  EXPECT_EQ(refs[2].FullPath, (tmp / "g/api/scripts/build.sh").string());
  EXPECT_TRUE(refs[2].Loaded);
  EXPECT_FALSE(refs[2].AutoLoad);
  EXPECT_EQ(refs[3].Path, "notes/blank.txt");

  tmp.Write("g/api/scripts/build.sh", "changed");
  EXPECT_EQ(mgr.LoadReference("api", "/scripts/build.sh"), "make");
}

// These paths look as if they stay inside the skill; just following the links shows where they
// lead. Tried are an automatic reference, a listed one, and an unlisted file below a linked
// directory.
TEST_F(ManagerTest, ReferencesMayNotLeaveTheSkillThroughLinks) {
  TempDir tmp;
  tmp.Write("secret/id_rsa.md", "PRIVATE KEY");
  tmp.Write("g/api/SKILL.md",
            "# API\n### Key (refs/key.md) [已加载]\n- [Key](refs/listed.md)\n"
            "- [Inner](refs/inner.md)\n");
  tmp.Write("g/api/docs/inner.md", "inner");
  // `refs` will hold nothing but links, so no Write call creates it.
  fs::create_directories(tmp / "g/api/refs");
  fs::create_symlink(tmp / "secret/id_rsa.md", tmp / "g/api/refs/key.md");
  fs::create_symlink(tmp / "secret/id_rsa.md", tmp / "g/api/refs/listed.md");
  fs::create_symlink(tmp / "secret", tmp / "g/api/outside");
  // A relative link resolves from the directory that holds it, so this one reaches `docs/inner.md`
  // within the skill and must remain readable.
  fs::create_symlink("../docs/inner.md", tmp / "g/api/refs/inner.md");
  Manager mgr((tmp / "g").string(), {});
  ASSERT_TRUE(mgr.Load());

  EXPECT_EQ(mgr.BuildSkillContext("api").find("PRIVATE"), std::string::npos);
  EXPECT_FALSE(mgr.LoadReference("api", "refs/listed.md"));
  EXPECT_FALSE(mgr.LoadReference("api", "outside/id_rsa.md"));
  EXPECT_EQ(mgr.LoadReference("api", "refs/inner.md"), "inner");
}

TEST_F(ManagerTest, LoadFSChecksItsDirectoryAndReadsReferencesFromTheTree) {
  auto tree = std::make_shared<MapFS>(std::map<std::string, std::string, std::less<>>{
      {"pkg/skills/lint/SKILL.md", "# Lint\n### Rules (rules.md) [已加载]\n"},
      {"pkg/skills/lint/rules.md", "no tabs"},
      {"pkg/skills/lint/extra/more.txt", "more"},
      {"pkg/skills/other/SKILL.md", "# Other"},
      {"pkg/skills/notes.md", "a file, not a skill"},
  });
  Manager mgr("", {});
  // The last entry starts with a valid name but cleans to `../x`. The message quotes the directory
  // as it was passed, not its cleaned form.
  for (std::string bad : {".", "..", "../x", "/pkg/skills", "pkg/../../x"}) {
    auto st = mgr.LoadFS(tree, bad, "expert");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "invalid skills filesystem directory \"" + bad + "\"");
  }
  EXPECT_EQ(mgr.LoadFS(nullptr, "pkg", "expert").error().message(), "skills filesystem is nil");
  // A directory missing from the tree succeeds and loads nothing, but a path naming a file, as in
  // the next check, is an error.
  EXPECT_TRUE(mgr.LoadFS(tree, "pkg/missing", "expert"));
  EXPECT_THAT(mgr.LoadFS(tree, "pkg/skills/notes.md", "expert").error().message(),
              HasSubstr("read skills filesystem directory pkg/skills/notes.md: "));

  ASSERT_TRUE(mgr.LoadFS(tree, "pkg/skills/", "expert"));
  // Load is not called in this test, so no built-in skills appear beside the two from the tree.
  EXPECT_THAT(NamesOf(mgr.ListAll()), ElementsAre("lint", "other"));
  auto lint = mgr.Get("lint");
  EXPECT_EQ(lint->Path, "pkg/skills/lint/SKILL.md");
  EXPECT_EQ(lint->Dir, "pkg/skills/lint");
  EXPECT_EQ(lint->References[0].FullPath, "pkg/skills/lint/rules.md");
  EXPECT_NE(mgr.BuildSkillContext("lint").find("\n### Reference: Rules\n\nno tabs\n"),
            std::string::npos);
  EXPECT_EQ(mgr.LoadReference("lint", "extra/more.txt"), "more");
  EXPECT_FALSE(mgr.LoadReference("lint", "../other/SKILL.md"));
  EXPECT_FALSE(mgr.LoadReference("lint", "/etc/passwd"));
}

}  // namespace
}  // namespace quarn::skills
