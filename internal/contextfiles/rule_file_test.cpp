/*
 * Checks the rule file's path and template, then the ways EnsureRuleFile can end: created, kept,
 * replaced or failed. The file tests work in a temporary folder and compare what the call returns
 * with what is on disk afterwards.
 */
#include "internal/contextfiles/rule_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace quarn::contextfiles {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(RuleFileTest, PathAndMissingFile) {
  EXPECT_EQ(RuleFilePath(""), ".quarn/rule.md");
  EXPECT_EQ(RuleFilePath("/w/p/"), "/w/p/.quarn/rule.md");
  TempDir tmp;
  EXPECT_EQ(LoadRuleFile(tmp.path().string()), "");
}

TEST(RuleFileTest, TemplateHasTheTwoSections) {
  std::string_view text = RuleFileTemplate();
  EXPECT_TRUE(text.starts_with("# Project Rules\n\n## Safety\n- "));
  EXPECT_NE(text.find("\n\n## Work Style\n- "), std::string_view::npos);
  EXPECT_TRUE(text.ends_with(".\n"));
  size_t bullets = 0;
  // The step past each hit is needed, since searching again from the same position would find the
  // same bullet forever.
  for (size_t pos = 0; (pos = text.find("\n- ", pos)) != std::string_view::npos; ++pos) ++bullets;
  EXPECT_EQ(bullets, 16u);
}

TEST(RuleFileTest, EnsureCreatesKeepsAndForces) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  auto first = EnsureRuleFile(dir, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->path, dir + "/.quarn/rule.md");
  EXPECT_EQ(first->content, RuleFileTemplate());
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries but keeps the set-id and sticky
  // bits, so a stray one would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(LoadRuleFile(dir), RuleFileTemplate());

  // Text that differs from the template, so an unwanted overwrite would show both in the returned
  // content and on disk.
  tmp.Write(".quarn/rule.md", "# Mine\n");
  auto kept = EnsureRuleFile(dir, false);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->created);
  EXPECT_EQ(kept->content, "# Mine\n");
  EXPECT_EQ(tmp.Read(".quarn/rule.md"), "# Mine\n");

  auto forced = EnsureRuleFile(dir, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->created);
  EXPECT_EQ(tmp.Read(".quarn/rule.md"), RuleFileTemplate());
}

TEST(RuleFileTest, ForceReplacesALinkInsteadOfWritingThroughIt) {
  TempDir tmp;
  tmp.Write("victim.txt", "keep me");
  fs::create_directories(tmp / "proj/.quarn");
  fs::create_symlink(tmp / "victim.txt", tmp / "proj/.quarn/rule.md");
  auto got = EnsureRuleFile((tmp / "proj").string(), true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(tmp.Read("victim.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(tmp / "proj/.quarn/rule.md"));
  EXPECT_EQ(tmp.Read("proj/.quarn/rule.md"), RuleFileTemplate());
}

TEST(RuleFileTest, ReadErrorOtherThanMissingIsReturned) {
  TempDir tmp;
  // A directory at the file's path makes the read fail with something other than "not found", even
  // for root, whom file permissions would not stop. LoadRuleFile turns the same failure into "".
  fs::create_directories(tmp / ".quarn/rule.md");
  auto got = EnsureRuleFile(tmp.path().string(), false);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("rule.md"), std::string::npos) << got.error().message();
  EXPECT_EQ(LoadRuleFile(tmp.path().string()), "");
}

}  // namespace
}  // namespace quarn::contextfiles
