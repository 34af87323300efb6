/*
 * Runs the path resolution and the confinement check against real directories and links built in a
 * temporary directory.
 */
#include "internal/util/symlinks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/util/files.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(ResolvePathWithExistingSymlinks, ResolvesTheExistingPartAndKeepsTheRest) {
  TempDir tmp;
  fs::create_directories(tmp / "real/src");
  fs::create_symlink(tmp / "real", tmp / "link");
  // The temporary directory may itself sit behind a link, so the expected paths start from its
  // canonical form.
  const std::string real = fs::canonical(tmp / "real").string();

  auto existing = ResolvePathWithExistingSymlinks((tmp / "link/src").string());
  ASSERT_TRUE(existing) << existing.error().message();
  EXPECT_EQ(*existing, real + "/src");

  // Three trailing elements are missing here, which also checks that they are put back in their
  // original order.
  auto missing = ResolvePathWithExistingSymlinks((tmp / "link/src/new/dir/f.txt").string());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, real + "/src/new/dir/f.txt");

  // A dangling link exists itself, so its target's absence is an error, not a missing rest.
  fs::create_symlink(tmp / "nowhere/x", tmp / "dangling");
  // The climb from "dangling/f" stops at the link itself, and resolving it then reports the
  // missing target.
  auto dangling = ResolvePathWithExistingSymlinks((tmp / "dangling/f").string());
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(IsError(dangling.error(), kNotExist)) << dangling.error().message();

  // A regular file in the middle is not a missing path.
  tmp.Write("file.txt", "x");
  // Looking up a name below a regular file fails with ENOTDIR rather than ENOENT, so the climb
  // stops with that error.
  auto through_file = ResolvePathWithExistingSymlinks((tmp / "file.txt/x").string());
  ASSERT_FALSE(through_file);
  EXPECT_THAT(through_file.error().message(), HasSubstr("not a directory"));
}

TEST(IsWithinPath, JudgesResolvedPaths) {
  TempDir tmp;
  fs::create_directories(tmp / "srv/allowed");
  fs::create_directories(tmp / "srv/allowed-2");
  // This link lies inside the root by name but leads to the sibling directory, so "escape/f" must
  // count as outside, although "f" does not exist.
  fs::create_symlink(tmp / "srv/allowed-2", tmp / "srv/allowed/escape");
  const std::string root = (tmp / "srv/allowed").string();
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {root, true},
      {root + "/new/file", true},
      {(tmp / "srv/allowed-2").string(), false},
      {root + "/escape/f", false},
      {root + "/../allowed/x", true},
  };
  for (const auto& c : cases) {
    // "allowed-2" shares the root's leading text, which a plain prefix comparison would wrongly
    // accept.
    auto inside = IsWithinPath(root, c.path);
    ASSERT_TRUE(inside) << c.path << ": " << inside.error().message();
    EXPECT_EQ(*inside, c.inside) << c.path;
  }
}

}  // namespace
}  // namespace quarn
