/*
 * Checks the order in which the version sources are tried with invented identities, then checks
 * that the running binary can name itself.
 */
#include "internal/version/version.hpp"

#include <gtest/gtest.h>

namespace quarn::version {
namespace {

TEST(Current, PrefersStampThenModuleThenRevision) {
  struct Case {
    BuildInfo info;
    std::string want;
  };
  // Each row leaves the sources before the expected one blank or "(devel)", while later ones may
  // stay filled to show that they are ignored.
  const Case cases[] = {
      {{" v1.2.3 ", "v9", "abc", "true"}, "v1.2.3"},
      {{"", " v0.4.0 ", "abc", "true"}, "v0.4.0"},
      {{"", "(devel)", "abc", " true "}, "abc-dirty"},
      {{"", "(devel)", " abc ", "false"}, "abc"},
      {{"", "(devel)", "abc", "TRUE"}, "abc"},
      {{"", "(devel)", "", "true"}, "unknown"},
      {{"  ", "", "", ""}, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CurrentFrom(c.info), c.want) << c.info.Stamped << "|" << c.info.ModuleVersion;
  }
}

TEST(Build, IdentityOfThisBinary) {
  // Built from a git work tree, the revision is known; a tarball build gives "unknown".
  std::string current = Current();
  EXPECT_FALSE(current.empty());
  EXPECT_EQ(OS(), "linux");
  // Fails on a processor that Arch has no branch for.
  EXPECT_NE(Arch(), "unknown");
  EXPECT_NE(Toolchain(), "unknown");
}

}  // namespace
}  // namespace quarn::version
