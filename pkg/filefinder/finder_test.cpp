/*
 * Runs whole searches over small trees in a temporary directory and compares the returned paths
 * with exact lists. The fixture redirects the home directory and provides helpers that run a
 * search and cut the root off the results. Most expectations therefore read as sorted paths
 * relative to the root, with uppercase before lowercase because the order is byte-wise. Tests
 * about roots or streaming call the finder more directly.
 */
#include "pkg/filefinder/finder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace quarn::filefinder {
namespace {

using testsupport::TempDir;
using Paths = std::vector<std::string>;

class FinderTest : public testing::Test {
 protected:
  // HOME points into the temporary tree and XDG_CONFIG_HOME is cleared so that the developer's own
  // global ignore file cannot change the results. root_ is only a name here; the directory appears
  // when a test first writes below it.
  void SetUp() override {
    dir_.Write("home/.keep", "");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    root_ = (dir_ / "t").string();
  }
  // A failed search is recorded as a test failure and yields an empty list, so the calling test
  // carries on.
  Paths Run(Options o) {
    auto r = Find(Context::Background(), std::move(o));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Paths{});
  }
  // Paths relative to the root, for short expectations.
  Paths Rel(const Paths& paths) {
    Paths out;
    for (const auto& p : paths) out.push_back(p.substr(root_.size() + 1));
    return out;
  }
  // Replaces SearchPaths, so a test that needs other roots has to call Run.
  Paths In(Options o) {
    o.SearchPaths = {root_};
    return Rel(Run(std::move(o)));
  }
  TempDir dir_;
  std::string root_;
};

TEST_F(FinderTest, SmartCaseAndPatternKinds) {
  dir_.Write("t/README.md", "");
  dir_.Write("t/readme.txt", "");
  dir_.Write("t/src/main.go", "");
  dir_.Write("t/src/lib.rs", "");
  EXPECT_EQ(In({.Pattern = "readme"}), (Paths{"README.md", "readme.txt"}));
  // The capitals switch smart case to a case-sensitive match, which leaves readme.txt out.
  EXPECT_EQ(In({.Pattern = "README"}), (Paths{"README.md"}));
  EXPECT_EQ(In({.Pattern = "README", .IgnoreCase = true}), (Paths{"README.md", "readme.txt"}));
  EXPECT_EQ(In({.Pattern = "readme", .CaseSensitive = true}), (Paths{"readme.txt"}));
  EXPECT_EQ(In({.Pattern = "*.{go,rs}", .Glob = true}), (Paths{"src/lib.rs", "src/main.go"}));
  EXPECT_EQ(In({.Pattern = "src/*.go", .Glob = true}), Paths{});
  EXPECT_EQ(In({.Pattern = "**/*.go", .Glob = true}), (Paths{"src/main.go"}));
  EXPECT_EQ(In({.Pattern = "", .Glob = true}),
            (Paths{"README.md", "readme.txt", "src", "src/lib.rs", "src/main.go"}));
  EXPECT_EQ(In({.Pattern = "main.", .FixedStrings = true}), (Paths{"src/main.go"}));
  // Exact compares the whole name, and "main" is only part of "main.go".
  EXPECT_EQ(In({.Pattern = "main", .Exact = true}), Paths{});
  EXPECT_EQ(In({.Pattern = "^m.*o$"}), (Paths{"src/main.go"}));
  EXPECT_EQ(In({.Pattern = "go", .AndPatterns = {"main"}}), (Paths{"src/main.go"}));
  // The directories "t" and "src" can match only because FullPath tests the whole path.
  EXPECT_EQ(In({.Pattern = "t/src/main", .FullPath = true}), (Paths{"src/main.go"}));
  // The reversed range gets through glob translation and is rejected when the expression is
  // compiled, hence the appended note.
  auto bad = Find(Context::Background(), {.Pattern = "[z-a]", .SearchPaths = {root_}, .Glob = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "error parsing regexp: invalid character class range: `z-a`\n\nNote: You can search for "
            "literal substrings with FixedStrings or Exact options, or use Glob matching.");
}

// The bytes 0xe9 and 0xff are not valid UTF-8 where they stand here. Matching uses a converted
// copy, but the reported paths keep the original bytes.
TEST_F(FinderTest, NamesThatAreNotUTF8MatchWithEachStrayByteAsOneCharacter) {
  dir_.Write("t/caf\xe9.txt", "");
  dir_.Write("t/\xff.log", "");
  dir_.Write("t/.gitignore", "?.log\n");
  // Makes the root count as a git work tree; otherwise .gitignore would not be read.
  dir_.Write("t/.git/HEAD", "");
  EXPECT_EQ(In({.Pattern = "*.txt", .Glob = true}), (Paths{"caf\xe9.txt"}));
  EXPECT_EQ(In({.Pattern = "caf?.txt", .Glob = true}), (Paths{"caf\xe9.txt"}));
  EXPECT_EQ(In({.Pattern = "^caf.\\.txt$"}), (Paths{"caf\xe9.txt"}));
  EXPECT_EQ(In({.Pattern = "txt", .Extensions = {"txt"}}), (Paths{"caf\xe9.txt"}));
  // Ignore rules see the same names.
  EXPECT_EQ(In({.Pattern = "*.log", .Glob = true}), Paths{});
  // Shows that the file exists and that only the ignore rule hid it above.
  EXPECT_EQ(In({.Pattern = "*.log", .Glob = true, .NoIgnore = true}), (Paths{"\xff.log"}));
}

TEST_F(FinderTest, RootsAndPrefixes) {
  dir_.Write("t/a.txt", "");
  dir_.Write("t/.hidden", "");
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored below before the
  // absolute-path cases run and the temporary tree is removed.
  std::filesystem::current_path(root_);
  EXPECT_EQ(Run({}), (Paths{"a.txt"}));
  // A root given explicitly keeps its "./" prefix, while the implied one above loses it.
  EXPECT_EQ(Run({.SearchPaths = {"."}}), (Paths{"./a.txt"}));
  EXPECT_EQ(Run({.Hidden = true}), (Paths{".hidden", "a.txt"}));
  EXPECT_EQ(Run({.Pattern = "a", .FullPath = true}), (Paths{"a.txt"}));
  std::filesystem::current_path(cwd);
  auto file_root = Find(Context::Background(), {.SearchPaths = {root_ + "/a.txt"}});
  ASSERT_FALSE(file_root);
  EXPECT_EQ(file_root.error().message(), "No valid search paths given.");
  // The file root is skipped, so a.txt is found once, through its directory.
  EXPECT_EQ(Run({.SearchPaths = {root_ + "/a.txt", root_}}), (Paths{root_ + "/a.txt"}));
}

TEST_F(FinderTest, DepthLimitsAndPrune) {
  dir_.Write("t/a/b/c/deep.txt", "");
  dir_.Write("t/top.txt", "");
  // Direct children of the root have depth 1, so "a/b" is at 2 and "a/b/c/deep.txt" at 4.
  EXPECT_EQ(In({.MaxDepth = 1}), (Paths{"a", "top.txt"}));
  EXPECT_EQ(In({.MaxDepth = 2}), (Paths{"a", "a/b", "top.txt"}));
  EXPECT_EQ(In({.MinDepth = 3}), (Paths{"a/b/c", "a/b/c/deep.txt"}));
  EXPECT_EQ(In({.ExactDepth = 2}), (Paths{"a/b"}));
  // "a/b" matches as well, but pruning stops the descent at the matching "a".
  EXPECT_EQ(In({.Pattern = "^[ab]$", .Prune = true}), (Paths{"a"}));
  dir_.Write("t/a/b/STOP", "");
  // The directory holding the marker file is itself still reported.
  EXPECT_EQ(In({.Pattern = "b", .IgnoreContain = {"STOP"}}), (Paths{"a/b"}));
}

TEST_F(FinderTest, IgnoreFilesInsideAndOutsideGit) {
  dir_.Write("t/.gitignore", "*.log\n");
  dir_.Write("t/.ignore", "*.tmp\n");
  dir_.Write("t/sub/.vornignore", "secret\n");
  dir_.Write("t/a.log", "");
  dir_.Write("t/b.tmp", "");
  dir_.Write("t/sub/secret", "");
  dir_.Write("t/sub/ok", "");
  // Outside a git work tree .gitignore is not read; .ignore and .vornignore are.
  EXPECT_EQ(In({}), (Paths{"a.log", "sub", "sub/ok"}));
  EXPECT_EQ(In({.NoRequireGit = true}), (Paths{"sub", "sub/ok"}));
  // Creating .git turns the root into a work tree, so from here on .gitignore hides a.log and the
  // exclude file hides sub/ok.
  dir_.Write("t/.git/info/exclude", "ok\n");
  EXPECT_EQ(In({}), (Paths{"sub"}));
  EXPECT_EQ(In({.NoIgnore = true}), (Paths{"a.log", "b.tmp", "sub", "sub/ok", "sub/secret"}));
  // Only the git rules are switched off: .ignore still hides b.tmp and .vornignore still hides
  // sub/secret.
  EXPECT_EQ(In({.NoIgnoreVcs = true}), (Paths{"a.log", "sub", "sub/ok"}));
  // A negation below re-includes what the parent ignores.
  dir_.Write("t/sub/.gitignore", "!keep.log\n");
  dir_.Write("t/sub/keep.log", "");
  EXPECT_EQ(In({.Pattern = "log"}), (Paths{"sub/keep.log"}));
  // Unrestricted shows hidden entries, .git included.
  EXPECT_THAT(In({.Pattern = "exclude", .Unrestricted = true}), testing::ElementsAre(".git/info/exclude"));
  // Exclude patterns still apply when ignore files are switched off.
  EXPECT_EQ(In({.Pattern = "^ok$", .NoIgnore = true, .ExcludePatterns = {"sub/"}}), Paths{});
}

TEST_F(FinderTest, ParentAndGlobalRules) {
  dir_.Write("p/.git/HEAD", "");
  dir_.Write("p/.gitignore", "*.gen\n");
  dir_.Write("p/t/x.gen", "");
  dir_.Write("p/t/x.src", "");
  dir_.Write("home/.config/vorn/ignore", "*.src\n!x.gen\n");
  // The root now lies one level below the repository, so its .gitignore is reached only by looking
  // at parent directories.
  root_ = (dir_ / "p/t").string();
  // The parent's rule applies to an absolute root; the global file comes first, so its
  // negation does not bring x.gen back.
  EXPECT_EQ(In({}), Paths{});
  EXPECT_EQ(In({.NoGlobalIgnoreFile = true}), (Paths{"x.src"}));
  // Without the parent's rule nothing hides x.gen, while the global file still hides x.src.
  EXPECT_EQ(In({.NoIgnoreParent = true}), (Paths{"x.gen"}));
}

TEST_F(FinderTest, TypesExtensionsAndFilters) {
  dir_.Write("t/a.md", "x");
  dir_.Write("t/b.MD", "");
  dir_.Write("t/.bashrc", "");
  dir_.Write("t/x.bashrc", "");
  dir_.Write("t/d/inner", "1234567890");
  std::filesystem::create_directory(root_ + "/empty");
  ASSERT_EQ(symlink("d", (root_ + "/link").c_str()), 0);
  ASSERT_EQ(chmod((root_ + "/a.md").c_str(), 0755), 0);
  EXPECT_EQ(In({.Extensions = {"md"}}), (Paths{"a.md", "b.MD"}));
  EXPECT_EQ(In({.Extensions = {".md"}}), (Paths{"a.md", "b.MD"}));
  // .bashrc is visible here but has no character before its dot, so it does not count as having
  // that extension.
  EXPECT_EQ(In({.Hidden = true, .Extensions = {"bashrc"}}), (Paths{"x.bashrc"}));
  EXPECT_EQ(In({.FileTypes = {"d"}}), (Paths{"d", "empty"}));
  EXPECT_EQ(In({.FileTypes = {"l"}}), (Paths{"link"}));  // reported, never entered
  EXPECT_EQ(In({.FileTypes = {"x"}}), (Paths{"a.md"}));
  // "d" holds a file and a.md has one byte, so both are left out; .bashrc is empty but hidden.
  EXPECT_EQ(In({.FileTypes = {"e"}}), (Paths{"b.MD", "empty", "x.bashrc"}));
  // The same file is reported once for each path that leads to it.
  EXPECT_EQ(In({.Pattern = "inner", .FollowLinks = true}), (Paths{"d/inner", "link/inner"}));
  EXPECT_EQ(In({.SizeConstraints = {"+5b"}}), (Paths{"d/inner"}));
  // At most zero bytes keeps the empty files; the directory "empty" is missing because size limits
  // accept regular files only.
  EXPECT_EQ(In({.SizeConstraints = {"-0b"}}), (Paths{"b.MD", "x.bashrc"}));
  EXPECT_EQ(In({.Pattern = "a.md", .ChangedWithin = "1h"}), (Paths{"a.md"}));
  EXPECT_EQ(In({.Pattern = "a.md", .ChangedBefore = "1h"}), Paths{});
  EXPECT_EQ(In({.Pattern = "a.md", .Owner = "!0"}), Paths{});
  auto bad = Find(Context::Background(), {.SearchPaths = {root_}, .FileTypes = {"q"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "'q' is not a valid file type");
}

// Forty files over seven directories give the parallel walk room to vary its order. The expected
// three are d0/f0, d0/f14 and d0/f21, since the order is by bytes and not by number.
TEST_F(FinderTest, MaxResultsIsTheSameEveryTime) {
  for (int i = 0; i < 40; ++i) dir_.Write("t/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "");
  Paths all = In({.Pattern = "^f"});
  ASSERT_EQ(all.size(), 40u);
  for (int round = 0; round < 5; ++round) {
    Paths three = In({.Pattern = "^f", .MaxResults = 3});
    EXPECT_EQ(three, Paths(all.begin(), all.begin() + 3));
  }
}

// Checks only how many entries arrive, because which five come first depends on the walk.
TEST_F(FinderTest, StreamStopsAtTheLimit) {
  for (int i = 0; i < 30; ++i) dir_.Write("t/f" + std::to_string(i), "");
  auto [finder, roots] = *Compile({.SearchPaths = {root_}, .MaxResults = 5});
  FinderStream stream = finder->Stream(Context::Background(), roots);
  int n = 0;
  // Recv returns nothing once the search thread has closed the channel, which ends the loop.
  while (auto r = stream.results->Recv()) {
    // The two paths agree because a given search path turns prefix stripping off.
    EXPECT_EQ(r->Path, r->Entry->Path());
    ++n;
  }
  EXPECT_EQ(n, 5);
  // A cancelled search returns what it had, without error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the walk begins, so the result is an empty list and not an error.
  cancel();
  auto early = finder->Find(ctx, roots);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
}

}  // namespace
}  // namespace quarn::filefinder
