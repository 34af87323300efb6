/*
 * Checks the ignore rules from the bottom up: globs turned into expressions, sets of globs, stacks
 * of levels built from real files in temporary directories, the type table and the line parser.
 * The stack tests write their ignore files first and push afterwards, because rules are read at
 * the time of the push. Many tests are tables whose failure message names the glob or path
 * concerned.
 */
#include "pkg/contentsearch/ignore.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/contentsearch/globset.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::contentsearch {
namespace {

using testsupport::TempDir;

// `lines` must hold valid globs only, because the result is dereferenced whatever the expectation
// finds.
std::shared_ptr<const GlobSet> Set(std::vector<std::string> lines) {
  auto s = GlobSet::NewGlobSet(lines);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Pins the anchoring rule: a glob without a slash, or with just a trailing one, may match at any
// depth and starts with "(?:^|/)", while a slash elsewhere ties it to the start with "^". Braces
// and a lone trailing backslash are literal characters.
TEST(GlobToRegex, Translations) {
  struct Case {
    std::string glob, want;
  } cases[] = {
      {"*.go", "(?:^|/)[^/]*\\.go$"},
      {"/a.txt", "^a\\.txt$"},
      {"doc/a.txt", "^doc/a\\.txt$"},
      {"foo/", "(?:^|/)foo/$"},
      {"**/x", "^(?:.*/)?x$"},
      {"a/**", "^a/.*$"},
      {"[!a]?", "(?:^|/)[^a][^/]$"},
      {"a\\*b", "(?:^|/)a\\*b$"},
      {"x\\", "(?:^|/)x\\\\$"},
      {"{a,b}", "(?:^|/)\\{a,b\\}$"},
      {"[a.b]", "(?:^|/)[a.b]$"},
  };
  for (const auto& c : cases) EXPECT_EQ(*GlobToRegex(c.glob), c.want) << c.glob;
}

TEST(GlobSet, MatchesLikeItsExpressions) {
  // The shapes matched without the expression engine agree with it.
  struct Case {
    std::string glob, path;
    bool want;
  } cases[] = {
      {"a.txt", "a.txt", true},        {"a.txt", "x/a.txt", true},
      {"a.txt", "xa.txt", false},      {"/a.txt", "x/a.txt", false},
      {"doc/a.txt", "x/doc/a.txt", false}, {"foo/", "foo", false},
      {"foo/", "x/foo/", true},        {"*.log", "d/x.log", true},
      {"*.log", "x.log/", false},      {"/*.c", "a/b.c", false},
      {"/*.c", "b.c", true},           {"*", "", true},
      {"trail ", "x/trail ", true},    {"trail ", "x/trail", false},
      {"a?c", "a/c", false},           {"**/b", "a/x/b", true},
      {"src/*.go", "src/a.go", true},  {"src/*.go", "x/src/a.go", false},
  };
  // Each case runs twice, through Match and through the glob's own expression in RE2, so a
  // shortcut that drifts from the expression shows up.
  for (const auto& c : cases) {
    auto g = Glob::NewGlob(c.glob);
    ASSERT_TRUE(g) << c.glob;
    EXPECT_EQ((*g)->Match(c.path), c.want) << c.glob << " vs " << c.path;
    EXPECT_EQ(RE2::PartialMatch(c.path, (*g)->Regexp()), c.want) << c.glob << " vs " << c.path;
  }
  // An unclosed class is an error, and one such glob fails the whole set, even beside a valid
  // line.
  EXPECT_FALSE(Glob::NewGlob("[abc").has_value());
  EXPECT_FALSE(GlobSet::NewGlobSet({"ok", "[abc"}).has_value());
}

TEST(GlobSet, LastLineWinsAndParentsHide) {
  auto set = Set({"build/", "!build/keep.txt", "*.log", "!keep.log"});
  auto v = set->MatchPath("build/keep.txt");
  EXPECT_TRUE(v.matched && v.ignored);  // a negation cannot bring back a file below build/
  // Both "*.log" and "!keep.log" match here, and the later line wins. The result is still
  // `matched`, which is what lets a negation stop the search through lower levels.
  v = set->MatchPath("keep.log");
  EXPECT_TRUE(v.matched && !v.ignored);
  v = set->MatchPath("x.log");
  EXPECT_TRUE(v.matched && v.ignored);
  EXPECT_FALSE(set->MatchPath("src/a.c").matched);
  EXPECT_TRUE(set->MatchPath("build/").ignored);
}

// Here true means left out. Plain globs act as a list of what to keep, so "*.go" leaves out
// "a/b.txt"; a list of negations leaves out just what it names. A list with only a comment leaves
// out nothing, and "*.{ts,tsx}" doesn't keep "a.ts" because braces are literal.
TEST(GlobSet, IncludeFilter) {
  struct Case {
    std::vector<std::string> globs;
    std::string path;
    bool left_out;
  } cases[] = {
      {{"*.go"}, "a/b.go", false},      {{"*.go"}, "a/b.txt", true},
      {{"!*.go"}, "a/b.go", true},      {{"!*.go"}, "a/b.txt", false},
      {{"# only"}, "x", false},         {{"*.{ts,tsx}"}, "a.ts", true},
      {{"src/*.go"}, "src/a.go", false}, {{"src/*.go"}, "x/src/a.go", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Set(c.globs)->MatchGlobFilter(c.path), c.left_out) << c.globs[0] << " " << c.path;
  }
}

TEST(IgnoreStack, NestedRulesAndHiddenNames) {
  TempDir dir;
  dir.Write(".gitignore", "*.log\nbuild/\n!build/keep.txt\n/top.txt\nfoo/\n");
  dir.Write("sub/.gitignore", "!x.log\n");
  dir.Write("sub/.ignore", "secret\n");
  dir.Write("bad/.gitignore", "[abc\n*.c\n");
  const std::string root = dir.path().string();
  IgnoreStack stack;
  stack.Push(root);
  // Copying the stack before the push gives `sub` and `bad` one more level each, while `stack`
  // still holds the root's rules alone.
  IgnoreStack sub = stack;
  sub.Push(root + "/sub");
  IgnoreStack bad = stack;
  bad.Push(root + "/bad");
  // Covers rules tied to their own directory ("/top.txt" doesn't reach "sub/top.txt"),
  // directory-only patterns ("foo/" spares a file named "foo"), and a lower level overriding an
  // upper one.
  struct Case {
    const IgnoreStack* stack;
    std::string path;
    bool is_dir, want;
  } cases[] = {
      {&stack, root + "/a.log", false, true},
      {&stack, root + "/build", true, true},
      {&stack, root + "/build/keep.txt", false, true},
      {&stack, root + "/top.txt", false, true},
      {&sub, root + "/sub/top.txt", false, false},
      {&stack, root + "/foo", true, true},
      {&stack, root + "/foo", false, false},
      {&sub, root + "/sub/x.log", false, false},  // re-included below
      {&sub, root + "/sub/y.log", false, true},
      {&sub, root + "/sub/secret", false, true},
      {&bad, root + "/bad/a.c", false, false},  // a bad line voids its whole file
      {&stack, root + "/.env", false, true},
      {&stack, root + "/.github", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.stack->IsIgnored(c.path, c.is_dir), c.want) << c.path;
  IgnoreStack shown;
  shown.Hidden = true;
  EXPECT_FALSE(shown.IsIgnored(root + "/.env", false));
  // "." starts with a dot but names the directory itself, so it must not count as hidden.
  EXPECT_FALSE(stack.IsIgnored(root + "/.", true));
  IgnoreStack none;
  none.NoIgnore = true;
  none.Push(root);
  // With NoIgnore set, Push adds no level at all, not even an empty one.
  EXPECT_TRUE(none.Levels.empty());
  EXPECT_TRUE(none.IsIgnored(root + "/.env", false));  // hidden names still hide
}

TEST(IgnoreStack, BaseRulesStopAtTheRepository) {
  TempDir dir;
  const std::string root = dir.path().string();
  dir.Write(".gitignore", "*.top\n");           // above the repository: never applies
  dir.Write("repo/.git/HEAD", "ref\n");
  dir.Write("repo/.gitignore", "*.repo\n");
  dir.Write("repo/src/.ignore", "*.src\n");
  dir.Write("repo/src/deep/.gitignore", "*.deep\n");
  dir.Write("home/.keep", "");
  // HOME is also part of the key under which git's answer is kept, so an answer fetched for the
  // former home isn't reused here.
  setenv("HOME", (root + "/home").c_str(), 1);  // no global ignore file from the real home

  // LoadBaseRules doesn't read the root's own ignore files, so a Push of the same directory
  // follows. The root has a ".git", hence "*.top" from above must not apply.
  IgnoreStack at_top;
  at_top.LoadBaseRules(root + "/repo");
  at_top.Push(root + "/repo");
  EXPECT_FALSE(at_top.IsIgnored(root + "/repo/a.top", false));
  EXPECT_TRUE(at_top.IsIgnored(root + "/repo/a.repo", false));

  // Three levels take part: "repo" and "repo/src" come from LoadBaseRules and "deep" from the
  // Push. The climb ends at "repo", so "*.top" stays out here as well.
  IgnoreStack below;
  below.LoadBaseRules(root + "/repo/src/deep");
  below.Push(root + "/repo/src/deep");
  EXPECT_TRUE(below.IsIgnored(root + "/repo/src/deep/a.repo", false));
  EXPECT_TRUE(below.IsIgnored(root + "/repo/src/deep/a.src", false));
  EXPECT_TRUE(below.IsIgnored(root + "/repo/src/deep/a.deep", false));
  EXPECT_FALSE(below.IsIgnored(root + "/repo/src/deep/a.top", false));
}

// "*.h" belongs to both "c" and "cpp". The type name may be in any case, but the file name may
// not, and a path with a slash matches nothing.
TEST(FileTypes, Table) {
  EXPECT_FALSE(MatchType("app.GO", "go"));
  EXPECT_TRUE(MatchType("x.h", "CPP"));
  EXPECT_TRUE(MatchType("x.h", "c"));
  EXPECT_FALSE(MatchType("x.h", "nope"));
  EXPECT_FALSE(MatchType("a/x.go", "go"));
  EXPECT_FALSE(ShouldIgnoreByType("x.txt", {}, {}));
  EXPECT_TRUE(ShouldIgnoreByType("x.txt", {"go"}, {}));
  EXPECT_TRUE(ShouldIgnoreByType("x.go", {"go"}, {"go"}));
  EXPECT_FALSE(ShouldIgnoreByType("x.tsx", {"ts", "go"}, {"rust"}));
}

TEST(ParseIgnoreFile, KeepsLinesExactly) {
  TempDir dir;
  // Covers an indented comment, a line of blanks, a blank before "\r\n" that must survive, leading
  // blanks, and a last line without a feed.
  dir.Write("f", "# c\n  # c2\n\n   \nkeep \r\n  lead\nlast");
  auto lines = parseIgnoreFile((dir / "f").string());
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"keep ", "  lead", "last"}));
  // 70,000 bytes lie above the 65,536 limit, and the whole file is refused, not just the long
  // line.
  dir.Write("long", std::string(70000, 'a') + "\n");
  EXPECT_FALSE(parseIgnoreFile((dir / "long").string()));
}

}  // namespace
}  // namespace quarn::contentsearch
