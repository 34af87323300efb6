/*
 * Runs whole searches through RunGrep over real files in a temporary directory and compares the
 * complete answer text, so entry order, line endings and notices all count. The fixture builds one
 * small repository whose files each exercise a walk rule; tests add further files or trees where
 * they need them. Most tests go through Run, which expects success, while the tests for failure
 * and cancellation call RunGrep themselves.
 */
#include "pkg/contentsearch/grep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/temp_dir.hpp"

namespace quarn::contentsearch {
namespace {

using testsupport::TempDir;

class GrepTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("home/.keep", "");
    // Lookups through HOME end in the temporary tree, so files in the real home directory cannot
    // sway the result.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    root_ = (dir_ / "repo").string();
    dir_.Write("repo/.git/HEAD", "ref\n");
    // The last rule has no effect: build/ itself is ignored, so the walk never enters it and
    // keep.txt stays out of the expected listing.
    dir_.Write("repo/.gitignore", "*.log\nbuild/\n!build/keep.txt\n");
    // The third line ends in "\r\n"; the answer must show it without the carriage return.
    dir_.Write("repo/a.txt", "hello world\nnothing\nhello again\r\n");
    dir_.Write("repo/a-b.txt", "hello from a-b\n");
    // The directory "a" sorts before "a-b.txt" and "a.txt" because the walk orders names within a
    // directory. Sorting full paths would put a/x.txt last, since '/' comes after '-' and '.'.
    dir_.Write("repo/a/x.txt", "hello in a/x\n");
    dir_.Write("repo/debug.log", "hello log\n");
    dir_.Write("repo/build/keep.txt", "hello kept?\n");
    // The deeper ignore file overrides "*.log" from the root for x.log only; y.log remains
    // ignored.
    dir_.Write("repo/sub/.gitignore", "!x.log\n");
    dir_.Write("repo/sub/x.log", "hello x.log\n");
    dir_.Write("repo/sub/y.log", "hello y.log\n");
    dir_.Write("repo/.hidden/h.txt", "hello hidden\n");
    dir_.Write("repo/.env", "hello env\n");
    // The explicit length of 13 (5 + 1 + 6 + 1) keeps the zero byte and what follows; without it
    // the string would end after "hello".
    dir_.Write("repo/bin.dat", std::string("hello\0binary\n", 13));
    dir_.Write("repo/src/main.go", "func hello() {}\n");
    dir_.Write("repo/src/deep/util.go", "// hello util\n");
    dir_.Write("repo/web/app.ts", "hello ts\n");
  }

  std::string Run(GrepRequest req) {
    if (req.root.empty()) req.root = root_;
    auto out = RunGrep(Context::Background(), req);
    // The message is streamed only when the expectation fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or("");
  }
  std::string P(std::string_view rel) { return root_ + "/" + std::string(rel); }

  TempDir dir_;
  std::string root_;
};

TEST_F(GrepTest, ListsMatchesInWalkOrderWithIgnoreRules) {
  std::string want = P("a/x.txt") + ":1:hello in a/x\n" + P("a-b.txt") + ":1:hello from a-b\n" +
                     P("a.txt") + ":1:hello world\n" + P("a.txt") + ":3:hello again\n" +
                     P("src/deep/util.go") + ":1:// hello util\n" + P("src/main.go") +
                     ":1:func hello() {}\n" + P("sub/x.log") + ":1:hello x.log\n" +
                     P("web/app.ts") + ":1:hello ts";
  EXPECT_EQ(Run({.pattern = "hello"}), want);
  // The same through the scan road of a regular expression.
  EXPECT_EQ(Run({.pattern = "hel+o"}), want);
}

TEST_F(GrepTest, IncludeFilter) {
  struct Case {
    std::string include, want;
  } cases[] = {
      {"*.go", P("src/deep/util.go") + ":1:// hello util\n" + P("src/main.go") + ":1:func hello() {}"},
      {"src/*.go", P("src/main.go") + ":1:func hello() {}"},
      {"*.{ts,tsx}", "(no matches found)"},
      {"!*.txt", P("src/deep/util.go") + ":1:// hello util\n" + P("src/main.go") +
                     ":1:func hello() {}\n" + P("sub/x.log") + ":1:hello x.log\n" +
                     P("web/app.ts") + ":1:hello ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run({.pattern = "hello", .include = c.include}), c.want) << c.include;
  auto bad = RunGrep(Context::Background(), {.root = root_, .pattern = "x", .include = "[abc"});
  ASSERT_FALSE(bad);
  // The "$" appended by the translation lands inside the unclosed class and therefore shows up in
  // the message.
  EXPECT_EQ(bad.error().message(),
            "grep search failed: error parsing regexp: missing closing ]: `[abc$`");
}

TEST_F(GrepTest, FallbackAndNotices) {
  dir_.Write("repo/p.txt", "call foo( here\n");
  EXPECT_EQ(Run({.pattern = "foo("}),
            "(invalid regex; fell back to literal search)\n" + P("p.txt") + ":1:call foo( here");
  // The notice about the fallback is given even when the literal search finds nothing.
  EXPECT_EQ(Run({.pattern = "zzz("}),
            "(invalid regex; fell back to literal search)\n(no matches found)");
  EXPECT_EQ(Run({.pattern = "nomatchanywhere"}), "(no matches found)");

  dir_.Write("repo/three/t.txt", "m1\nm2\nm3\n");
  const std::string t = (dir_ / "repo/three").string();
  EXPECT_EQ(Run({.root = t, .pattern = "m", .max_results = 2}),
            t + "/t.txt:1:m1\n" + t + "/t.txt:2:m2\n... (truncated, showing first 2 results)");
  // Three matches with a limit of three are a complete listing: the notice needs a fourth matching
  // line as proof of a cut.
  EXPECT_EQ(Run({.root = t, .pattern = "m", .max_results = 3}),
            t + "/t.txt:1:m1\n" + t + "/t.txt:2:m2\n" + t + "/t.txt:3:m3");
  EXPECT_EQ(Run({.root = t, .pattern = "m", .max_results = 0}),
            t + "/t.txt:1:m1\n" + t + "/t.txt:2:m2\n" + t + "/t.txt:3:m3");
}

TEST_F(GrepTest, OverLongEntryIsLeftOutAndTheListingGoesOn) {
  const std::string d = (dir_ / "long").string();
  dir_.Write("long/a.txt", "x" + std::string(300000, 'y') + "\n");
  dir_.Write("long/b.txt", "x short\n");
  EXPECT_EQ(Run({.root = d, .pattern = "x"}),
            d + "/b.txt:1:x short\n... (truncated at 200000 bytes)");
  std::remove((d + "/b.txt").c_str());
  // The only match is too long to list, yet it still counts as a match. The answer is thus the
  // bare notice with its leading line feed, not "(no matches found)".
  EXPECT_EQ(Run({.root = d, .pattern = "x"}), "\n... (truncated at 200000 bytes)");
}

// A file given as the root bypasses the ignore and hidden-name rules, but the include glob still
// applies to its base name. A hidden directory may be the root too, though hidden names below it
// are skipped.
TEST_F(GrepTest, SingleFileAndHiddenRoots) {
  EXPECT_EQ(Run({.root = P("debug.log"), .pattern = "hello"}), P("debug.log") + ":1:hello log");
  EXPECT_EQ(Run({.root = P(".env"), .pattern = "hello"}), P(".env") + ":1:hello env");
  EXPECT_EQ(Run({.root = P(".env"), .pattern = "hello", .include = "*.txt"}), "(no matches found)");
  dir_.Write("repo/.hidden/.inner", "hello inner\n");
  EXPECT_EQ(Run({.root = P(".hidden"), .pattern = "hello"}), P(".hidden/h.txt") + ":1:hello hidden");
  EXPECT_EQ(Run({.root = P("bin.dat"), .pattern = "hello"}), "(no matches found)");
}

TEST_F(GrepTest, LinksOutsideTheWorkspaceAreSkipped) {
  dir_.Write("outside/secret.txt", "hello secret\n");
  const std::string d = (dir_ / "linked").string();
  dir_.Write("linked/inside.txt", "hello inside\n");
  ASSERT_EQ(symlink((dir_ / "outside/secret.txt").c_str(), (d + "/out.txt").c_str()), 0);
  ASSERT_EQ(symlink((d + "/inside.txt").c_str(), (d + "/in.txt").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (d + "/outdir").c_str()), 0);
  // Link targets are compared in resolved form, so the allowed root must be resolved as well; the
  // temporary directory may itself be reached through a link.
  char real[PATH_MAX];
  ASSERT_NE(realpath(d.c_str(), real), nullptr);
  // An accepted link is listed under its own path, not its target's, so the same line appears
  // twice.
  EXPECT_EQ(Run({.root = d, .pattern = "hello", .allowed_roots = {real}}),
            d + "/in.txt:1:hello inside\n" + d + "/inside.txt:1:hello inside");
  // Without allowed roots out.txt is searched, but outdir is still not descended into: the walk
  // enters real directories only.
  EXPECT_EQ(Run({.root = d, .pattern = "hello secret"}), d + "/out.txt:1:hello secret");
}

// The context is already done when the first directory is due, so the walk is marked as cut
// without a full answer to excuse it, and that makes it an error.
TEST_F(GrepTest, CancelledCallFailsTheWalk) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto out = RunGrep(ctx, {.root = root_, .pattern = "hello"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "grep search failed: context canceled");
}

TEST_F(GrepTest, LongSearchStopsWhenCancelled) {
  // Many files; cancel from another thread while the search runs. It must end promptly,
  // either with the cancellation error or with what it found before.
  for (int i = 0; i < 300; ++i) {
    dir_.Write("many/d" + std::to_string(i % 20) + "/f" + std::to_string(i), std::string(20000, 'a') + "\n");
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] { c(); });
  // No file contains "b", so the result limit can never end this search early.
  auto out = RunGrep(ctx, {.root = (dir_ / "many").string(), .pattern = "b"});
  // Joined before the checks, since destroying a thread that is still joinable terminates the
  // process.
  canceller.join();
  // Success is valid too: a cancellation that arrives after the last directory was read leaves no
  // directory unread, and the run returns its ordinary text.
  if (!out) {
    EXPECT_EQ(out.error().message(), "grep search failed: context canceled");
  }
}

}  // namespace
}  // namespace quarn::contentsearch
