/*
 * Checks the id rules and the handle path functions with tables of inputs and expected results.
 * Nothing here opens a database or reads a handle file; the paths are examined as text only. The
 * expected default database comes from platform::SessionDir, so the bare-name case holds on
 * whatever machine runs it.
 */
#include "internal/session/ids.hpp"

#include <gtest/gtest.h>

#include "internal/platform/platform.hpp"

namespace quarn::session {
namespace {

TEST(SessionIDs, OutsideIdsThatCouldFormPathsAreRefused) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The 128 and 129 byte ids sit on both sides of the limit. The id with a NUL needs its explicit
  // length of 3, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"0123456789abcdef", true},
      {"channel_ab-12:x.y", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"../x", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
  };
  for (const Case& c : cases) {
    Status st = ValidateSessionID(c.id);
    EXPECT_EQ(bool(st), c.ok) << c.id;
    if (!st) {
      EXPECT_TRUE(IsError(st.error(), ErrInvalidSessionID)) << c.id;
    }
  }
}

TEST(SessionIDs, HandlePathsNameIdsAndDatabases) {
  const std::string default_db = platform::SessionDir() + "/sessions.db";
  struct Case {
    const char* path;
    const char* id;
    std::string db;
  };
  // "abc" names no id because it has fewer than 8 characters, while "sessions" has exactly 8 and
  // is refused by name.
  const Case cases[] = {
      {"/s/20250314-093005_0123456789abcdef.db", "0123456789abcdef", "/s/sessions.db"},
      {"/s/x_y_z.db", "y_z", "/s/sessions.db"},
      {"0123456789abcdef.db", "0123456789abcdef", default_db},
      {"/s/sessions.db", "", "/s/sessions.db"},
      {"/s/active.db", "", "/s/sessions.db"},
      {"/s/abc.db", "", "/s/sessions.db"},
      {"/s/channels/--L2hvbWUvdQ--/20250314-093005_abcdefgh.db", "abcdefgh",
       "/s/channels/sessions.db"},
      // Only a real channel folder leads to its parent: a folder that merely has "--" in its
      // name, or one outside a channels folder, keeps its own database.
      {"/data/my--sessions/x_abcdefgh.db", "abcdefgh", "/data/my--sessions/sessions.db"},
      {"/s/--L2hvbWUvdQ--/x_abcdefgh.db", "abcdefgh", "/s/--L2hvbWUvdQ--/sessions.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionFileID(c.path), c.id) << c.path;
    EXPECT_EQ(resolveDBPath(c.path), c.db) << c.path;
  }
}

TEST(SessionIDs, HandleNamesUseTheOffsetOfTheStartTime) {
  // The same instant gives two handle names below, 173005 at +08:00 and 093005 in UTC, because the
  // digits follow the offset the time carries.
  const Time start = Time::FromUnix(1741944605).In(8 * 3600);  // 17:30:05 at +08:00
  EXPECT_EQ(virtualSessionFile("/s", "abc", start), "/s/20250314-173005_abc.db");
  EXPECT_EQ(virtualSessionFile("/s", "abc", start.UTC()), "/s/20250314-093005_abc.db");
  // Seven bytes make two full groups of four characters and one leftover byte of two, ten in all
  // without padding.
  EXPECT_EQ(encodePath("/home/u"), "L2hvbWUvdQ");
  EXPECT_EQ(encodePath("/a?"), "L2E_");
  EXPECT_EQ(sessionDirForCwd("/home/u", "/c/channels"), "/c/channels/--L2hvbWUvdQ--");
  EXPECT_TRUE(parseSessionTimestamp("garbage").IsZero());
  EXPECT_EQ(parseSessionTimestamp("2025-03-14T09:30:05Z"), Time::FromUnix(1741944605));
  EXPECT_EQ(parseSessionTimestamp("2025-03-14T17:30:05.5+08:00"),
            Time::FromUnix(1741944605, 500000000));
}

}  // namespace
}  // namespace quarn::session
