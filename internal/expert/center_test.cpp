/*
 * These tests run Center and Manager against real temporary folders and the program's built-in
 * bundles. The fixture points QUARN_DIR at one temporary folder for the global layer and uses a
 * second as the project. Helpers write a small one-agent bundle straight to disk or build the same
 * as a draft, and the checks then compare list rows, file contents, modes and exact error
 * messages. Layer listings taken after a write or a refusal show that no staging folder stays
 * behind.
 */
#include "internal/expert/center.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::expert {
namespace {

namespace fs = std::filesystem;

std::string SoloManifest(const std::string& name) {
  return R"({"schemaVersion":1,"name":")" + name +
         R"(","expertType":"agent","agentName":"solo","displayName":{"zh":"独行","en":"Solo"}})";
}

// Folder and manifest name are separate arguments so that a test can make them disagree.
void WriteSolo(const testsupport::TempDir& tmp, const std::string& dir, const std::string& name) {
  tmp.Write(dir + "/expert.json", SoloManifest(name));
  tmp.Write(dir + "/agents/solo.md", "Work alone.");
}

// Scope and display name stay empty. The agents are passed in, so a test can leave out or misname
// the one the manifest refers to.
ManagedBundle SoloDraft(const std::string& name, std::map<std::string, std::string> agents) {
  ManagedBundle draft;
  draft.Manifest.SchemaVersion = 1;
  draft.Manifest.Name = name;
  draft.Manifest.ExpertType = "agent";
  draft.Manifest.AgentName = "solo";
  draft.Agents = std::move(agents);
  return draft;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks off the file type bits, leaving the permissions to compare with values such as 0600.
  return st.st_mode & 0777;
}

// Names starting with a dot are included, so a forgotten .expert-write- folder would show up in
// the comparison. A missing folder gives an empty list.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CenterTest : public ::testing::Test {
 protected:
  testsupport::TempDir config_;
  testsupport::TempDir project_;
  // Must come after config_, because members are built in declaration order and this one reads its
  // path.
  testsupport::ScopedEnv env_{"QUARN_DIR", config_.path().c_str()};
};

// Sets up one bundle that hides a built-in, one that is invalid and two folders that must not
// count, then checks both views of the layers.
TEST_F(CenterTest, LaterLayersHideEarlierOnesInListAndGet) {
  WriteSolo(project_, ".quarn/experts/software-company", "software-company");
  // Folder alpha holds a manifest named beta, which makes the bundle invalid but still listed
  // under alpha.
  WriteSolo(config_, "experts/alpha", "beta");
  // Looks like the remains of an interrupted write: expert.json lies one level below the staging
  // folder, so the listing finds no manifest where it looks.
  config_.Write("experts/.expert-write-crash/crashed/expert.json", SoloManifest("crashed"));
  std::filesystem::create_directories(config_ / "experts/frontend-developer");  // hides nothing

  Center center(project_.path().string());
  auto list = center.List();
  std::vector<std::string> rows;
  for (const auto& s : list)
    rows.push_back(s.name + ":" + s.source + (s.invalid ? ":invalid" : ""));
  // The order is by name, not by layer. frontend-developer stays built-in because the global
  // folder of that name has no expert.json.
  EXPECT_EQ(rows, (std::vector<std::string>{"alpha:global:invalid", "frontend-developer:builtin",
                                            "software-company:project"}));
  EXPECT_EQ(list[0].invalidReason, "manifest name \"beta\" 与包目录名 \"alpha\" 不一致");
  EXPECT_EQ(list[2].expertType, "agent");
  EXPECT_EQ(list[2].displayName.en, "Solo");

  // The spaces around the name are trimmed before the lookup.
  auto company = center.Get(" software-company ");
  ASSERT_TRUE(company) << company.error().message();
  EXPECT_EQ((*company)->Manifest.ExpertType, "agent")
      << "the project bundle, not the built-in team";

  auto alpha = center.Get("alpha");
  ASSERT_TRUE(alpha) << alpha.error().message();
  EXPECT_TRUE((*alpha)->Invalid) << "returned as a value; the caller decides";

  auto frontend = center.Get("frontend-developer");
  ASSERT_TRUE(frontend) << frontend.error().message();
  EXPECT_NE((*frontend)->SkillsFS, nullptr);

  EXPECT_EQ(center.Get("nobody").error().message(), "expert \"nobody\" not found");
  EXPECT_EQ(center.Get("  ").error().message(), "expert name 不能为空");
  // Each pair holds the input and its quoted form in the message. Quoting doubles the backslash,
  // so a\b is reported as "a\\b".
  for (const auto& [bad, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"..", "\"..\""}, {".", "\".\""}, {"a/b", "\"a/b\""}, {"a\\b", "\"a\\\\b\""}}) {
    EXPECT_EQ(center.Get(bad).error().message(), "invalid expert name " + quoted);
  }
}

TEST_F(CenterTest, UnreadableOrMissingLayersListOnlyTheBuiltins) {
  Center center("");
  EXPECT_EQ(center.ProjectExpertsDir(), "");
  // With a file at the path of the global layer the folder cannot be opened, and List must treat
  // that as an empty layer.
  config_.Write("experts", "a file where the layer should be");
  auto list = center.List();
  // Depends on the built-in tree having exactly these two bundles; adding one there changes this
  // count.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "frontend-developer");
  EXPECT_EQ(list[1].name, "software-company");
  EXPECT_FALSE(list[1].invalid);
}

class ManagerTest : public CenterTest {
 protected:
  // GlobalDir is left blank, so the global scope resolves to the experts folder under config_.
  Manager Make() {
    Manager m;
    m.ProjectDir = project_.path().string();
    return m;
  }
  fs::path ProjectLayer() const { return project_ / ".quarn/experts"; }
};

// One bundle goes through its whole life, and each step relies on the files left by the one
// before.
TEST_F(ManagerTest, CreateUpdateDeleteRoundTrip) {
  Manager manager = Make();
  // A name that exists only as a built-in may be created in a writable layer.
  auto created = manager.Create(
      "project", SoloDraft("software-company",
                           {{"solo", "---\nname: solo\n---\nAlone."}, {"helper", "Help."}}));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Scope, "project");
  // The manifest names only solo, yet the extra helper agent is stored and read back.
  EXPECT_EQ(created->Agents.size(), 2u);
  const fs::path bundle = ProjectLayer() / "software-company";
  EXPECT_EQ(ModeOf(bundle / "expert.json"), 0600);
  EXPECT_EQ(ModeOf(bundle / "agents/solo.md"), 0600);
  // Folders must be exactly 0755 whatever umask the test runs under, which is why makeDir sets the
  // mode itself.
  EXPECT_EQ(ModeOf(bundle), 0755);
  EXPECT_EQ(ModeOf(bundle / "agents"), 0755);
  const std::string manifest = project_.Read(".quarn/experts/software-company/expert.json");
  // Fixes the stored form: two-space indent and schemaVersion ahead of name.
  EXPECT_TRUE(manifest.starts_with("{\n  \"schemaVersion\": 1,\n  \"name\": \"software-company\""))
      << manifest;
  EXPECT_TRUE(manifest.ends_with("}\n"));
  // The draft never set this field, so its presence shows that unset fields are written too.
  EXPECT_NE(manifest.find("\"defaultInitPrompt\""), std::string::npos);

  EXPECT_EQ(
      manager.Create("project", SoloDraft("software-company", {{"solo", "x"}})).error().message(),
      "project expert \"software-company\" already exists");

  // Skills that came with the expert survive an update of its manifest and personas.
  project_.Write(".quarn/experts/software-company/skills/review/SKILL.md", "# Review");
  project_.Write(".quarn/experts/software-company/skills/review/ref/notes.md", "notes");
  // The helper agent is left out on purpose, to show that an update replaces the set of agents and
  // does not merge it.
  ManagedBundle next = SoloDraft("software-company", {{"solo", "Alone, updated."}});
  // A filled scope is accepted because it equals the requested one; the first draft left it empty.
  next.Scope = "project";
  next.Manifest.DisplayName = {"新", "New"};
  auto updated = manager.Update("project", next);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Manifest.DisplayName.en, "New");
  EXPECT_EQ(updated->Agents, (std::map<std::string, std::string>{{"solo", "Alone, updated."}}));
  EXPECT_FALSE(fs::exists(bundle / "agents/helper.md")) << "a dropped agent loses its file";
  EXPECT_EQ(project_.Read(".quarn/experts/software-company/skills/review/SKILL.md"), "# Review");
  EXPECT_EQ(project_.Read(".quarn/experts/software-company/skills/review/ref/notes.md"), "notes");
  // The skill file was written by the test helper and has since been copied by the update, so it
  // now has the mode of a managed file.
  EXPECT_EQ(ModeOf(bundle / "skills/review/SKILL.md"), 0600);
  EXPECT_EQ(ModeOf(bundle / "skills/review"), 0755);
  EXPECT_EQ(Entries(ProjectLayer()), (std::vector<std::string>{"software-company"}))
      << "no staging folder is left";

  auto listed = manager.ListScope("project");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].source, "project");

  ASSERT_TRUE(manager.Delete("project", "software-company"));
  EXPECT_FALSE(fs::exists(bundle));
  // A second delete is an error, not a silent success.
  EXPECT_EQ(manager.Delete("project", "software-company").error().message(),
            "project expert \"software-company\" not found");
}

// Three drafts fail at different points after staging has begun, and the layer must look the same
// after each.
TEST_F(ManagerTest, InvalidDraftLeavesTheLayerAsItWas) {
  Manager manager = Make();
  ASSERT_TRUE(manager.Create("project", SoloDraft("solo-expert", {{"solo", "Alone."}})));
  const std::string before = project_.Read(".quarn/experts/solo-expert/expert.json");

  // A team led by lead but with a source only for dev. Loading the staged copy finds that
  // agents/lead.md is missing, before the current bundle is moved.
  ManagedBundle team = SoloDraft("solo-expert", {{"dev", "Code."}});
  team.Manifest.ExpertType = "team";
  team.Manifest.TeamInfo = TeamInfo{"lead", {"dev"}};
  EXPECT_EQ(manager.Update("project", team).error().message(),
            "expert bundle is invalid: teamInfo.leadAgent \"lead\" 缺少对应的 agents/lead.md");
  EXPECT_EQ(project_.Read(".quarn/experts/solo-expert/expert.json"), before);
  EXPECT_EQ(project_.Read(".quarn/experts/solo-expert/agents/solo.md"), "Alone.");
  EXPECT_EQ(Entries(ProjectLayer()), (std::vector<std::string>{"solo-expert"}));

  // The name check trims this to fresh and stages it under that name, but the manifest still says
  // " fresh ", so validation reports the mismatch.
  ManagedBundle padded = SoloDraft(" fresh ", {{"solo", "x"}});
  EXPECT_EQ(manager.Create("project", padded).error().message(),
            "expert bundle is invalid: manifest name \" fresh \" 与包目录名 \"fresh\" 不一致");
  // The id is refused while the agent files are being written, when the staged manifest already
  // exists.
  EXPECT_EQ(manager.Create("project", SoloDraft("fresh", {{"../evil", "x"}})).error().message(),
            "invalid agent id \"../evil\"");
  // Both refusals came after the staging folder was made, so this also shows that it was removed.
  EXPECT_EQ(Entries(ProjectLayer()), (std::vector<std::string>{"solo-expert"}));
  EXPECT_FALSE(fs::exists(project_ / ".quarn/evil.md"));
}

TEST_F(ManagerTest, FailedFinalRenameRestoresTheOldBundle) {
  Manager manager = Make();
  ASSERT_TRUE(manager.Create("project", SoloDraft("solo-expert", {{"solo", "Old."}})));
  // Set after Create, so only the update meets the failure. Moving the old bundle aside and back
  // does not go through this hook and still works.
  manager.PublishRename = [](const fs::path&, const fs::path&) -> Status {
    return Fail("injected rename failure");
  };
  auto failed = manager.Update("project", SoloDraft("solo-expert", {{"solo", "New."}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "publish expert bundle: injected rename failure");
  // The old text proves that the bundle was moved back, as it had already left its place when the
  // injected failure came.
  EXPECT_EQ(project_.Read(".quarn/experts/solo-expert/agents/solo.md"), "Old.");
  EXPECT_EQ(Entries(ProjectLayer()), (std::vector<std::string>{"solo-expert"}));
}

TEST_F(ManagerTest, RefusesBadNamesScopesAndMissingBundles) {
  Manager manager = Make();
  Manager no_project;
  // The project stays blank and the global layer is redirected, so one manager serves both the
  // blank project case and the override check at the end.
  no_project.GlobalDir = (config_ / "elsewhere").string();
  struct Case {
    std::string label;
    Error error;
    std::string message;
  };
  // All calls run while this list is built, before the plain file below exists. Drafts without
  // agents are enough, since each call is refused before anything is staged.
  const std::vector<Case> cases = {
      {"builtin scope", manager.Get("builtin", "software-company").error(),
       "expert scope \"builtin\" is not writable; builtin experts are read-only"},
      {"unknown scope", manager.Delete("team", "x").error(),
       "expert scope \"team\" is not writable; builtin experts are read-only"},
      {"blank project", no_project.ListScope("project").error(),
       "project scope requires an absolute workspace directory"},
      {"two dots", manager.Get("project", "..").error(), "invalid expert name \"..\""},
      {"slash", manager.Delete("project", "a/b").error(), "invalid expert name \"a/b\""},
      {"backslash", manager.Create("global", SoloDraft("a\\b", {})).error(),
       "invalid expert name \"a\\\\b\""},
      {"blank name", manager.Create("global", SoloDraft(" ", {})).error(), "expert name 不能为空"},
      {"missing get", manager.Get("global", "ghost").error(), "global expert \"ghost\" not found"},
      {"missing update", manager.Update("project", SoloDraft("ghost", {})).error(),
       "project expert \"ghost\" not found"},
      {"scope mismatch",
       [&] {
         // The name is valid, so the scope mismatch is the only thing that can be refused.
         ManagedBundle d = SoloDraft("x", {});
         d.Scope = "global";
         return manager.Create("project", d).error();
       }(),
       "bundle scope \"global\" does not match requested scope \"project\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // A plain file in the place of a bundle is told apart from a missing one and gets its own
  // message.
  project_.Write(".quarn/experts/plain", "a file");
  EXPECT_EQ(manager.Update("project", SoloDraft("plain", {})).error().message(),
            "project expert \"plain\" is not a directory");
  // The layer folder is created only when a bundle is published, so refused calls on the default
  // global scope must leave no experts folder.
  EXPECT_FALSE(fs::exists(config_ / "experts")) << "nothing was written";

  // The global directory override is the layer the manager writes.
  ASSERT_TRUE(no_project.Create("global", SoloDraft("g", {{"solo", "x"}})));
  // The bundle lies directly under the override; no experts folder is added to it.
  EXPECT_TRUE(fs::exists(config_ / "elsewhere/g/expert.json"));
}

}  // namespace
}  // namespace quarn::expert
