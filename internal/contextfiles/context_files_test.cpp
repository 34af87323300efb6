/*
 * Builds small directory trees in a temporary folder, runs the context-file search over them and
 * checks which file each directory yields, how the finds are ordered and how they are rendered.
 * The search also climbs through the folders above the temporary one, so tests that compare parent
 * files first cut the list down with Under. The last tests call formatContextFile and
 * safeContextFilePath directly and touch no files.
 */
#include "internal/contextfiles/context_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace quarn::contextfiles {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::TempDir;

// Keeps the order of `files`, so ElementsAre on the result checks the order as well as the names.
std::vector<std::string> Names(const std::vector<FileContent>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

// Ancestors above the temporary folder (/tmp and the like) are outside the test's control.
std::vector<FileContent> Under(const fs::path& root, const std::vector<FileContent>& files) {
  std::vector<FileContent> out;
  for (const auto& f : files) {
    // The added slash keeps out siblings that merely share the prefix: with root /tmp/x,
    // /tmp/xy/AGENTS.md is dropped.
    if (f.Path.starts_with(root.string() + "/")) out.push_back(f);
  }
  return out;
}

TEST(LoadContextFilesTest, FirstReadableNameWinsInEachDirectory) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;  // "" content: make a directory
    std::vector<std::string> extra;
    std::string want_name;  // "" for nothing found
  };
  // INSTRUCTIONS.md beats NOTES.md because it is a built-in name, although only NOTES.md was asked
  // for. Repeating AGENTS.md among the extras must change nothing. In the last case "sub/x" is
  // there so that proj/sub exists and "sub/../../outside.md" leads to a real file.
  const std::vector<Case> cases = {
      {"agents over claude", {{"AGENTS.md", "a"}, {"CLAUDE.md", "c"}}, {}, "AGENTS.md"},
      {"directory named like a file is passed over",
       {{"AGENTS.md", ""}, {"CLAUDE.md", "c"}},
       {},
       "CLAUDE.md"},
      {"subdirectory default",
       {{".github/copilot-instructions.md", "g"}},
       {},
       ".github/copilot-instructions.md"},
      {"extra names rank below the defaults",
       {{"NOTES.md", "n"}, {"INSTRUCTIONS.md", "i"}},
       {"AGENTS.md", "NOTES.md"},
       "INSTRUCTIONS.md"},
      {"extra name alone", {{"NOTES.md", "n"}}, {"AGENTS.md", "NOTES.md"}, "NOTES.md"},
      {"extra name in a subdirectory",
       {{"docs/AGENT_NOTES.md", "d"}},
       {"docs/AGENT_NOTES.md"},
       "docs/AGENT_NOTES.md"},
      {"extra names that leave the directory are never read",
       {{"sub/x", "x"}},
       {"../secrets.md", "/etc/hostname", "sub/../../outside.md"},
       ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::create_directories(tmp / "proj");
    // These two files lie beside proj, exactly where the escaping names lead. Without them the
    // lookup would fail for want of a file, and the empty result would prove nothing about
    // confinement.
    tmp.Write("secrets.md", "secret");
    tmp.Write("outside.md", "secret");
    for (const auto& [name, content] : c.files) {
      if (content.empty()) {
        fs::create_directories(tmp / ("proj/" + name));
      } else {
        tmp.Write("proj/" + name, content);
      }
    }
    // The empty global directory switches that search off, so the case depends on proj alone.
    LoadResult got = LoadContextFiles((tmp / "proj").string(), "", c.extra);
    if (c.want_name.empty()) {
      EXPECT_TRUE(got.ProjectFiles.empty()) << c.label;
      continue;
    }
    // Stops the test before the [0] below could read from an empty vector.
    ASSERT_EQ(got.ProjectFiles.size(), 1u) << c.label;
    EXPECT_EQ(got.ProjectFiles[0].Name, c.want_name) << c.label;
    EXPECT_EQ(got.ProjectFiles[0].Path, (tmp / "proj" / c.want_name).string()) << c.label;
  }
}

TEST(LoadContextFilesTest, AncestorsNearestFirstAndRenderedFromGeneralToSpecific) {
  TempDir tmp;
  const fs::path project = tmp / "a/b/app";
  fs::create_directories(project);
  tmp.Write("a/CLAUDE.md", "far");
  tmp.Write("a/b/AGENTS.md", "near\n");
  tmp.Write("a/b/app/AGENTS.md", "project");
  tmp.Write("global/CONVENTIONS.md", "global\n");

  // The trailing slash checks that the path is cleaned first. Taken literally, the parent of
  // ".../app/" is ".../app", which would list the project as its own ancestor and make three
  // parents instead of two.
  LoadResult got = LoadContextFiles(project.string() + "/", (tmp / "global").string(), {});
  ASSERT_THAT(Names(got.ProjectFiles), ElementsAre("AGENTS.md"));
  ASSERT_THAT(Names(got.GlobalFiles), ElementsAre("CONVENTIONS.md"));
  std::vector<FileContent> parents = Under(tmp.path(), got.ParentFiles);
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_EQ(parents[0].Path, (tmp / "a/b/AGENTS.md").string());
  EXPECT_EQ(parents[1].Path, (tmp / "a/CLAUDE.md").string());

  // Puts the filtered list back, so a context file lying above the temporary folder cannot slip
  // into the expected text.
  got.ParentFiles = parents;
  const std::string t = tmp.path().string();
  // The parents were found nearest first but are printed farthest first, so a/CLAUDE.md comes
  // before a/b/AGENTS.md and the project's own file ends the section. "far" and "project" gain a
  // line feed, while "near\n" does not gain a second one.
  EXPECT_EQ(BuildContextString(got),
            "\n## Project Context\n\n"
            "The following context files have been loaded from the project and configuration "
            "directories.\n"
            "IMPORTANT: These files contain project-specific conventions, architecture details, "
            "and coding guidelines.\n"
            "Always consult them first before exploring the codebase with commands like ls, "
            "find, or grep.\n\n"
            "---\nFile: `" +
                t +
                "/global/CONVENTIONS.md` (scope: global)\n---\nglobal\n\n"
                "---\nFile: `" +
                t +
                "/a/CLAUDE.md` (scope: parent)\n---\nfar\n\n"
                "---\nFile: `" +
                t +
                "/a/b/AGENTS.md` (scope: parent)\n---\nnear\n\n"
                "---\nFile: `" +
                t + "/a/b/app/AGENTS.md` (scope: project)\n---\nproject\n\n");
}

TEST(LoadContextFilesTest, NeverSearchesTheRoot) {
  // "/" is never an ancestor: a work directory one level below it has no parents at all.
  LoadResult got = LoadContextFiles("/proc", "", {});
  EXPECT_TRUE(got.ParentFiles.empty());
}

TEST(LoadContextFilesTest, SymbolicLinksMustStayInsideTheirDirectory) {
  TempDir tmp;
  const fs::path project = tmp / "proj";
  tmp.Write("outside/credentials", "secret");
  tmp.Write("outside/.github/copilot-instructions.md", "secret");
  tmp.Write("proj/docs/agents.md", "inside");
  tmp.Write("proj/CONTRIBUTING.md", "contributing");
  // AGENTS.md has the highest precedence here but points outside, so it must be passed over
  // without ending the search of the directory.
  fs::create_symlink(tmp / "outside/credentials", project / "AGENTS.md");
  // Here the link is the folder, not the file: the last part of the name is an ordinary file, and
  // only resolving the whole path shows that it lies outside.
  fs::create_symlink(tmp / "outside/.github", project / ".github");
  // A relative target is resolved from the folder holding the link, so this one stays inside proj
  // and is allowed. The result carries the link's name with the target's content.
  fs::create_symlink("docs/agents.md", project / "CLAUDE.md");

  LoadResult got = LoadContextFiles(project.string(), "", {});
  ASSERT_EQ(got.ProjectFiles.size(), 1u);
  EXPECT_EQ(got.ProjectFiles[0].Name, "CLAUDE.md");
  EXPECT_EQ(got.ProjectFiles[0].Content, "inside");

  // The two links leading outside are still in place, so the search has to get past them to
  // CONTRIBUTING.md.
  fs::remove(project / "CLAUDE.md");
  got = LoadContextFiles(project.string(), "", {});
  ASSERT_EQ(got.ProjectFiles.size(), 1u);
  EXPECT_EQ(got.ProjectFiles[0].Name, "CONTRIBUTING.md");
}

TEST(LoadContextFilesTest, AncestorInFolderOpenToEveryoneNeedsATrustedOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  TempDir tmp;
  const fs::path open = tmp / "open";
  fs::create_directories(open / "proj");
  fs::permissions(open, fs::perms::all);
  const fs::path planted = tmp.Write("open/AGENTS.md", "planted");
  // The test runs as root, so user 4242 is neither the current user nor root, and its file must be
  // refused.
  ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
  // A folder of the other user below the open one does not make its files trusted.
  const fs::path nested = tmp.Write("open/.github/copilot-instructions.md", "planted too");
  ASSERT_EQ(::chown((open / ".github").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(nested.c_str(), 4242, 4242), 0);

  LoadResult got = LoadContextFiles((open / "proj").string(), "", {});
  EXPECT_TRUE(Under(tmp.path(), got.ParentFiles).empty());

  // The same file in a project directory is the user's own choice and is read.
  got = LoadContextFiles(open.string(), "", {});
  ASSERT_THAT(Names(got.ProjectFiles), ElementsAre("AGENTS.md"));

  // Only the owner changes, while the folder stays open to everyone. That the file is now taken
  // shows that the folder's mode alone does not rule it out.
  ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  got = LoadContextFiles((open / "proj").string(), "", {});
  ASSERT_THAT(Names(Under(tmp.path(), got.ParentFiles)), ElementsAre("AGENTS.md"));
}

TEST(BuildContextStringTest, EmptyWhenNothingFound) {
  EXPECT_EQ(BuildContextString(LoadResult{}), "");
  TempDir tmp;
  // A missing global directory counts as nothing found, not as an error. ParentFiles goes
  // unchecked because folders above the temporary one may hold context files.
  LoadResult got = LoadContextFiles(tmp.path().string(), (tmp / "missing").string(), {});
  EXPECT_TRUE(got.ProjectFiles.empty());
  EXPECT_TRUE(got.GlobalFiles.empty());
}

TEST(FormatContextFileTest, ContentAlwaysEndsWithNewlineAndBlankLine) {
  EXPECT_EQ(formatContextFile("/p/AGENTS.md", "AGENTS.md", "x", "project"),
            "---\nFile: `/p/AGENTS.md` (scope: project)\n---\nx\n\n");
  EXPECT_EQ(formatContextFile("/p/AGENTS.md", "AGENTS.md", "x\n", "parent"),
            "---\nFile: `/p/AGENTS.md` (scope: parent)\n---\nx\n\n");
  // Empty content has no final line feed, so one is added, and the blank line adds another: three
  // in a row, counting the one that ends "---".
  EXPECT_EQ(formatContextFile("/p/AGENTS.md", "AGENTS.md", "", "global"),
            "---\nFile: `/p/AGENTS.md` (scope: global)\n---\n\n\n");
}

TEST(SafeContextFilePathTest, LexicalConfinement) {
  // A name may step down and back up as long as it ends inside: "docs/../AGENTS.md" does, while
  // "a/../../x.md" ends one level above /p. An empty directory leaves the name relative.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"/p", "AGENTS.md", "/p/AGENTS.md"},  {"/p/", "docs/../AGENTS.md", "/p/AGENTS.md"},
      {"", "AGENTS.md", "AGENTS.md"},       {"/p", "/etc/motd", std::nullopt},
      {"/p", "../x.md", std::nullopt},      {"/p", "..", std::nullopt},
      {"/p", "a/../../x.md", std::nullopt},
  };
  for (const auto& [dir, name, want] : cases) {
    EXPECT_EQ(safeContextFilePath(dir, name), want) << dir << " + " << name;
  }
}

}  // namespace
}  // namespace quarn::contextfiles
