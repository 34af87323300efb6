/*
 * Checks the built-in User-Agent text against the version data and then its replacement through
 * the environment. The steps share one variable, cleared first so that an inherited value cannot
 * interfere and again at the end.
 */
#include "internal/ua/ua.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/version/version.hpp"

namespace quarn::ua {
namespace {

TEST(UserAgent, ClientNameVersionAndPlatformUnlessReplaced) {
  unsetenv("LOOMCRAFTS_USER_AGENT");
  std::string want = "Loomcrafts Client/" + version::Build().Stamped + " (linux; " +
                     version::Arch() + "; " + version::Toolchain() + ")";
  EXPECT_EQ(UserAgent(), want);
  // Every build stamps a version, the one the version command shows.
  EXPECT_FALSE(version::Build().Stamped.empty());
  EXPECT_EQ(version::Build().Stamped, version::Current());
  setenv("LOOMCRAFTS_USER_AGENT", "", 1);
  // An empty value counts as unset.
  EXPECT_EQ(UserAgent(), want);
  setenv("LOOMCRAFTS_USER_AGENT", "  my agent/1.0 ", 1);
  EXPECT_EQ(UserAgent(), "  my agent/1.0 ");
  unsetenv("LOOMCRAFTS_USER_AGENT");
}

}  // namespace
}  // namespace quarn::ua
