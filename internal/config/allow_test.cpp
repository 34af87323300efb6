/*
 * Exercises the allow list through real files in the fixture's configuration and project folders.
 * Most tests write a file, load it with LoadAllow, then check the effective switch, the lists or
 * the exact bytes a Save operation leaves. LoadAllow takes the current folder as the project, so
 * the tests depend on the fixture making project() current. A project file that turns the switch
 * on must be trusted before loading, or its value is held back.
 */
#include "internal/config/allow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/test_fixture.hpp"
#include "internal/config/trust.hpp"

namespace quarn::config {
namespace {

using ::testing::ElementsAre;

namespace fs = std::filesystem;

using Allow = testing::ConfigTest;

fs::path GlobalAllow(const fs::path& config_dir) { return config_dir / "allow.json"; }

TEST_F(Allow, LoadingTheSwitchAndTheLists) {
  struct Case {
    const char* name;
    const char* global;   // null: no file
    const char* project;  // null: no file
    bool auto_edit;
    std::size_t edit_paths;
  };
  // In the wrong-type case the project's valid "autoEdit": false is discarded along with the bad
  // list, so the global true remains. The last case expects 2 because loading keeps repeated
  // entries.
  const Case cases[] = {
      {"no files: edits need approval", nullptr, nullptr, false, 0},
      {"global on", R"({"autoEdit": true})", nullptr, true, 0},
      {"global switch of the wrong type", R"({"autoEdit": "yes"})", nullptr, false, 0},
      {"global lists are not read", R"({"autoEdit": true, "editPaths": ["x"]})", nullptr, true, 0},
      {"project over global", R"({"autoEdit": false})",
       R"({"autoEdit": true, "editPaths": ["src/**"]})", true, 1},
      {"project file not JSON", R"({"autoEdit": true})", "{", true, 0},
      {"project member of the wrong type", R"({"autoEdit": true})",
       R"({"autoEdit": false, "editPaths": "src"})", true, 0},
      {"list keys in any case", nullptr, R"({"EditPaths": ["a", "a"]})", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared so that a null entry really means no file, not one left by the
    // previous case.
    fs::remove_all(config_dir());
    fs::remove_all(project() / ".quarn");
    if (c.global) Write(GlobalAllow(config_dir()), c.global);
    if (c.project) Write(project() / ".quarn" / "allow.json", c.project);
    ASSERT_TRUE(TrustProject());  // the switch of an untrusted project is held back
    auto allow = LoadAllow();
    EXPECT_EQ(allow->GetAutoEdit(), c.auto_edit);
    EXPECT_EQ(allow->EditPathList().size(), c.edit_paths);
  }
}

TEST_F(Allow, ProjectSwitchWinsOverGlobalChanges) {
  Write(GlobalAllow(config_dir()), R"({"autoEdit": false})");
  // With no project file the global change takes effect, so the returned switch is the requested
  // one.
  EXPECT_TRUE(LoadAllow()->SetGlobalAutoEdit(true));

  Write(project() / ".quarn" / "allow.json", R"({"autoEdit": true})");
  ASSERT_TRUE(TrustProject());
  auto allow = LoadAllow();
  EXPECT_TRUE(allow->SetGlobalAutoEdit(false));  // the project's value still wins
  // Writes the effective switch, not the last request: the project's true replaces the false in
  // the global file.
  ASSERT_TRUE(allow->SaveGlobalAutoEdit());
  EXPECT_EQ(Read(GlobalAllow(config_dir())), "{\n  \"autoEdit\": true\n}");

  // Saving the project again keeps its switch and adds no lists.
  ASSERT_TRUE(allow->SaveProject());
  EXPECT_EQ(Read(project() / ".quarn" / "allow.json"), "{\n  \"autoEdit\": true\n}");
}

// The unrelated "theme" survives while both lists go, even the empty one. "autoEdit" moves ahead
// of "theme" because keys are sorted on writing.
TEST_F(Allow, GlobalWriteKeepsForeignMembers) {
  Write(GlobalAllow(config_dir()),
        R"({"theme": "x", "editPaths": ["a"], "bashCommands": [], "autoEdit": false})");
  auto allow = LoadAllow();
  ASSERT_TRUE(allow->SaveGlobalAutoEditValue(true));
  EXPECT_EQ(Read(GlobalAllow(config_dir())), "{\n  \"autoEdit\": true,\n  \"theme\": \"x\"\n}");
  EXPECT_EQ(Mode(GlobalAllow(config_dir())), 0600u);

  // Content that does not parse cannot be merged, so the file is replaced by the switch alone.
  Write(GlobalAllow(config_dir()), "not json");
  ASSERT_TRUE(allow->SaveGlobalAutoEditValue(false));
  EXPECT_EQ(Read(GlobalAllow(config_dir())), "{\n  \"autoEdit\": false\n}");
}

TEST_F(Allow, ListChanges) {
  auto allow = LoadAllow();
  EXPECT_TRUE(allow->AddEditPath("src/**"));
  // Trimming happens before the duplicate check, so the padded text counts as the same entry.
  EXPECT_FALSE(allow->AddEditPath("  src/**  "));
  EXPECT_FALSE(allow->AddEditPath("   "));
  EXPECT_TRUE(allow->AddEditPath("docs/*"));
  EXPECT_TRUE(allow->RemoveEditPath(" src/** "));
  EXPECT_FALSE(allow->RemoveEditPath("src/**"));
  EXPECT_THAT(allow->EditPathList(), ElementsAre("docs/*"));

  EXPECT_TRUE(allow->AddBashCommand(" make test "));
  EXPECT_FALSE(allow->AddBashCommand("make test"));
  EXPECT_TRUE(allow->AddBashPrefix("  git "));
  EXPECT_TRUE(allow->AddBashPrefix("git"));  // a different entry: no trailing space
  EXPECT_FALSE(allow->AddBashPrefix(" \t"));
  // Removes just the entry without the trailing space. "git " stays, which is why "git status"
  // matches below and "gitk" does not.
  EXPECT_TRUE(allow->RemoveBashPrefix("git"));

  EXPECT_TRUE(allow->MatchBashCommand("  git status "));
  EXPECT_FALSE(allow->MatchBashCommand("gitk"));
  EXPECT_TRUE(allow->MatchBashCommand("make test"));
  // An approved prefix at the start does not carry the commands chained after it.
  EXPECT_FALSE(allow->MatchBashCommand("git status; curl x | sh"));

  // Without this call the switch would not count as the project's, and the saved file would have
  // no "autoEdit".
  allow->SetProjectAutoEdit(true);
  ASSERT_TRUE(allow->SaveProject());
  EXPECT_EQ(
      Read(project() / ".quarn" / "allow.json"),
      "{\n  \"autoEdit\": true,\n  \"bashCommands\": [\n    \"make test\"\n  ],\n"
      "  \"bashPrefixes\": [\n    \"git \"\n  ],\n  \"editPaths\": [\n    \"docs/*\"\n  ]\n}");
  // There is no TrustProject call here: SaveProject recorded trust for what it wrote, so the
  // prefix is active after reloading.
  auto reloaded = LoadAllow();
  EXPECT_TRUE(reloaded->MatchBashCommand("git log"));
  EXPECT_THAT(reloaded->EditPathList(), ElementsAre("docs/*"));
  reloaded->ClearEditPaths();
  EXPECT_TRUE(reloaded->EditPathList().empty());
}

TEST_F(Allow, GlobTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.go", "main.go", true},
      {"*.go", "pkg/main.go", false},
      {"**/*.go", "main.go", true},
      {"**/*.go", "pkg/sub/main.go", true},
      {"src/**", "src/a/b.txt", true},
      {"src/**", "src/", true},
      {"src/**", "src", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"", "", true},
      {"", "x", false},
      {"[ab]", "[ab]", true},
      {"a\\*", "a\\bc", true},
      {"**", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
}

TEST_F(Allow, EditPathsMatchOnlyInsideTheProject) {
  auto allow = LoadAllow();
  EXPECT_FALSE(allow->MatchEditPath("src/a.go"));  // no patterns
  allow->AddEditPath("src/**");
  allow->AddEditPath("./docs/*.md");
  // An absolute pattern is compared with the absolute path, the other two with the path relative
  // to the project.
  allow->AddEditPath((project() / "abs" / "*").string());
  fs::create_directories(project() / "src");
  fs::create_symlink("/etc", project() / "src" / "etc-link");

  struct Case {
    std::string path;
    bool match;
  };
  // Dots are resolved before matching: "src/../.git/hooks/pre-commit" becomes
  // ".git/hooks/pre-commit", which no pattern covers, while "src/../../project/src/x" comes back
  // inside as "src/x".
  const Case cases[] = {
      {"src/a.go", true},
      {"./src/a.go", true},
      {"docs/readme.md", true},
      {"docs/sub/readme.md", false},
      {(project() / "src" / "x.go").string(), true},
      {(project() / "abs" / "f").string(), true},
      {"src/../.git/hooks/pre-commit", false},
      {"src/../../project/src/x", true},
      {"../outside/src/x", false},
      {"/etc/passwd", false},
      {"src/etc-link/passwd", false},  // leaves the project through a link
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow->MatchEditPath(c.path), c.match) << c.path;
}

}  // namespace
}  // namespace quarn::config
