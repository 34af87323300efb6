/*
 * Checks the lexical path functions against tables of inputs and expected results, and each loop
 * streams the failing input into its message. The paths need not exist, because the results follow
 * from their text. The last test also depends on the process's working directory, which it reads
 * itself to build the expected values.
 */
#include "internal/util/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quarn {
namespace {

struct Pair {
  std::string_view in;
  std::string_view want;
};

TEST(Paths, CleanPath) {
  // Only whole "." and ".." elements are special, so "..c" and "..." stay. In
  // "abc/def/../../../ghi/jkl/../../../mno" two of the first three ".." cancel "abc/def" and one
  // is left over; "ghi/jkl" leaves another, giving "../../mno".
  const Pair cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/", "/"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      {"../../abc", "../../abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/.b/..c/...", "a/.b/..c/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Paths, JoinBaseDirExt) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("/", ""), "/");
  EXPECT_EQ(JoinPath("a/", "b/"), "a/b");
  EXPECT_EQ(JoinPath("a", "/b"), "a/b");
  // The first ".." cancels "a" and the second has nothing left to remove, so it stays in front.
  EXPECT_EQ(JoinPath("a", "../../b"), "../b");
  EXPECT_EQ(JoinPath(std::string("/x"), std::string_view("y"), "z/"), "/x/y/z");
  // Joining nothing gives "", whereas CleanPath("") gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath(), "");

  const Pair bases[] = {{"", "."},        {".", "."},       {"/.", "."},       {"/", "/"},
                        {"////", "/"},    {"x/", "x"},      {"abc", "abc"},    {"abc/def", "def"},
                        {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}};
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << "Base " << c.in;

  // Dir counts the empty text after a trailing slash as the last element, so "x/" gives "x", just
  // as Base does; joining the two would not restore the input.
  const Pair dirs[] = {{"", "."},          {".", "."},        {"/.", "/"},       {"/", "/"},
                       {"////", "/"},      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},
                       {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a//b", "a"}};
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << "Dir " << c.in;

  // Dots in earlier elements do not count, and "a.dir/" has an empty last element. A leading dot
  // does count, so ".bashrc" is all extension.
  const Pair exts[] = {{"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},
                       {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {".bashrc", ".bashrc"},
                       {"noext", ""}};
  for (const auto& c : exts) EXPECT_EQ(Ext(c.in), c.want) << "Ext " << c.in;

  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Paths, Rel) {
  struct Case {
    std::string_view base;
    std::string_view target;
    std::string_view want;  // "err" when impossible
  };
  // Whole elements are compared, not characters: "ab/cd" and "ab/cde" share only "ab", hence
  // "../cde". From "a/b/c" to "a/c/d" it takes two steps up to "a", then "c/d". From ".." to "a"
  // fails because the name of the current directory would be needed.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == "err") {
      // The message is evaluated only on failure, when a value exists to dereference.
      ASSERT_FALSE(got.has_value()) << c.base << " -> " << c.target << ": " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
      // For example, "a/b" joined with "../c" cleans to "a/c", as does the target "a/b/../c".
      EXPECT_EQ(JoinPath(c.base, *got), CleanPath(c.target)) << "joining back gives the target";
    }
  }
  EXPECT_EQ(Rel("/a", "b").error().message(), R"(cannot make "b" relative to "/a")");
}

TEST(Paths, IsWithin) {
  struct Case {
    std::string_view root;
    std::string_view path;
    bool want;
  };
  // Cleaning comes first, so "/a/b/../c" counts as "/a/c" and is inside. "/ab" merely shares
  // characters with "/a", and "../../y" lies above "..".
  const Case cases[] = {
      {"/a", "/a", true},       {"/a", "/a/b", true},     {"/a/", "/a/b/../c", true},
      {"/a", "/ab", false},     {"/a", "/a/../b", false}, {"/a", "/", false},
      {"/", "/anything", true}, {"/a", "a/b", false},     {".", "a", true},
      {".", "../a", false},     {".", "..", false},       {"a", "a/b", true},
      {"a", "b", false},        {"../x", "../x/y", true}, {"..", "../y", true},
      {"..", "../../y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithin(c.root, c.path), c.want) << c.root << " contains " << c.path;
  }
}

TEST(Paths, AbsUsesTheCurrentDirectory) {
  char buf[4096];
  // Stops the test before an unfilled buffer is read.
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  EXPECT_EQ(Abs("x/../y/").value(), JoinPath(cwd, "y"));
  EXPECT_EQ(Abs("").value(), CleanPath(cwd));
  EXPECT_EQ(Abs("/tmp//a/..").value(), "/tmp");
}

}  // namespace
}  // namespace quarn
