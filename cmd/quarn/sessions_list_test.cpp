/*
 * Pins down path matching, title shortening, the printed table and the listing of an empty
 * database. The first tests call the helpers on values built in memory, while the last goes
 * through listRecentSessions on the config test fixture. Tables are compared as whole strings, so
 * column spacing and hint lines are checked too.
 */
#include "cmd/quarn/sessions_list.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/config/test_fixture.hpp"

namespace quarn::cli {
namespace {

// The "myproj" row guards the path boundary. The two upper-case rows show that case is ignored for
// a full path but not for a tail.
TEST(SessionPathsMatch, Table) {
  struct Case {
    const char* dir;
    const char* filter;
    bool want;
  } cases[] = {
      {"/home/u/proj", "proj", true},         {"/srv/proj", "proj", true},
      {"/home/u/myproj", "proj", false},      {"/home/u/proj", "/home/u/proj/", true},
      {"/home/u/proj", "/HOME/U/PROJ", true}, {"/home/u/proj", "U/PROJ", false},
      {"/home/u/proj", "u/proj", true},       {"", "proj", false},
      {"/home/u/proj", "   ", false},         {"proj", "/home/u/proj", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionPathsMatch(c.dir, c.filter), c.want) << c.dir << " ~ " << c.filter;
  }
}

TEST(OneLine, BreaksAndCuts) {
  // CR and LF are replaced one by one, hence two spaces.
  EXPECT_EQ(oneLine("a\r\nb", 60), "a  b");
  EXPECT_EQ(oneLine(std::string(100, 'x'), 60), std::string(60, 'x') + "…");
  // The 60th byte falls inside "é" (two bytes at 59..60): the cut stops before it.
  std::string title = std::string(59, 'a') + "é" + "tail";
  EXPECT_EQ(oneLine(title, 60), std::string(59, 'a') + "…");
  EXPECT_EQ(oneLine("short", 0), "short");
}

// The three sessions take their titles from the name, the preview and the fallback text. `here` is
// left out, so the plain hint appears although the work directories differ.
TEST(PrintSessionList, RowsTitlesAndHints) {
  session::SessionDetail a;
  a.ID = "abc123";
  a.MessageCount = 3;
  a.Name = "  Fix the build  ";
  a.Cwd = "/work/x";
  session::SessionDetail b;
  b.ID = "def";
  b.MessageCount = 12;
  b.Preview = "first\nline";
  session::SessionDetail c;
  c.ID = "g";
  c.Cwd = "/w";
  std::ostringstream out;
  ASSERT_TRUE(printSessionList(out, {a, b, c}));
  EXPECT_EQ(out.str(),
            "SESSION ID  LAST USED  MSGS  WORKDIR  TITLE\n"
            "abc123      -          3     /work/x  Fix the build\n"
            "def         -          12    -        first line\n"
            "g           -          0     /w       (no title)\n"
            "\nContinue one with: quarn --continue   Open one with: quarn --session <id>\n");
}

class ListRecentSessionsTest : public config::testing::ConfigTest {};

TEST_F(ListRecentSessionsTest, EmptyDatabaseShowsTheRunHint) {
  std::ostringstream out;
  ASSERT_TRUE(listRecentSessions(out, 0, ""));
  EXPECT_EQ(out.str(),
            "SESSION ID  LAST USED  MSGS  WORKDIR  TITLE\n"
            "  No sessions with messages yet.\n"
            "\nRun one with: quarn --session <id>\n");
}

}  // namespace
}  // namespace quarn::cli
