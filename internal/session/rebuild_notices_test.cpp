/*
 * Tests rebuild notices from both ends. The first test calls the handler directly in this process
 * and checks the cache, the log line, the callback and the stored records. The second starts a
 * child process in the "watch-rebuilds" role, publishes from the parent and reads what the child
 * prints. The child's lines are the protocol between the two: READY must arrive before the parent
 * announces anything, and closing the child's stdin tells it to finish.
 */
#include "internal/session/rebuild_notices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/db/cache.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"
#include "internal/util/log.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The record list belongs to the whole process, so it is emptied first; otherwise records left by
// another test would break the counts below.
TEST(RebuildNotices, PeerNoticeClosesOnlyAnOpenDatabase) {
  (void)TakeDatabaseRecoveries();
  handlePeerDatabaseRebuilt("/nowhere/sessions.db", {});
  handlePeerDatabaseRebuilt("", {});
  EXPECT_THAT(TakeDatabaseRecoveries(), IsEmpty()) << "a file never opened leaves no record";

  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(provider::NewUserMessage("kept")));
  ASSERT_TRUE(db::IsCached(dir.db_path()));
  {
    log::CaptureForTest capture;
    handlePeerDatabaseRebuilt(dir.db_path(), {});
    EXPECT_FALSE(db::IsCached(dir.db_path()));
    // The expected text comes from a record without a time, so Describe has to give the same words
    // whether or not At is set.
    db::MigrationRecovery described;
    described.Path = dir.db_path();
    described.Peer = true;
    EXPECT_THAT(capture.Text(),
                HasSubstr("[db] " + described.Describe() + "; reopening it on the next access"));
  }
  // The next access opens the file again.
  auto listed = ListForDir("/w", dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(db::IsCached(dir.db_path()));

  // With a callback the record goes to it and not to the log. The listing above reopened the file,
  // without which this notice would be ignored.
  std::vector<db::MigrationRecovery> told;
  handlePeerDatabaseRebuilt(dir.db_path(),
                            [&](const db::MigrationRecovery& r) { told.push_back(r); });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Path, dir.db_path());

  const auto records = TakeDatabaseRecoveries();
  // Two records: one from the logged notice and one from the notice with a callback. Both are
  // kept, since storing does not depend on who was told.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_TRUE(r.Peer);
    EXPECT_EQ(r.Path, dir.db_path());
    EXPECT_EQ(r.BackupPath, "");
    EXPECT_FALSE(r.At.IsZero());
  }
  EXPECT_THAT(TakeDatabaseRecoveries(), IsEmpty());
}

// A peer with the database open: it reports every rebuild notice the bus hands it and every
// rebuild its watch handled.
const bool kWatchRole =
    testsupport::RegisterChildRole("watch-rebuilds", [](const std::vector<std::string>& args) {
      // Opens the database in the child; with nothing cached, the handler would ignore the notice
      // and REBUILT would never be printed.
      if (!ListForDir("", args.at(0))) return 2;
      // A second, unfiltered listener shows what travels on the bus, even for notices the handler
      // would drop.
      auto raw =
          lease::SubscribeRuntimeLeaseNotifications([](const lease::RuntimeLeaseNotification& n) {
            if (n.Type == "database_rebuilt") {
              testsupport::ChildSay("NOTICE " + n.Path + " origin=" + n.Origin);
            }
          });
      auto watch = WatchDatabaseRebuilds([](const db::MigrationRecovery& r) {
        testsupport::ChildSay("REBUILT " + r.Path + (db::IsCached(r.Path) ? " open" : " closed"));
      });
      // A notice sent before the listener is bound would be lost.
      for (int i = 0; i < 1000 && !lease::detail::RuntimeLeaseBusListening(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      testsupport::ChildSay("READY");
      testsupport::ChildWaitForStdinEnd();
      // Unsubscribing comes before joining, so that no new notice thread starts while the old ones
      // are being drained.
      watch();
      raw();
      StopDatabaseNoticeThreads();
      return 0;
    });

TEST(RebuildNotices, RebuildIsAnnouncedToPeersThatHaveTheFileOpen) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(provider::NewUserMessage("x")));
  auto child = testsupport::SelfChild::Start("watch-rebuilds", {dir.path()});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitForLine("READY")) << (*child)->Output();

  // A peer's record is never announced again; this process's rebuild is, with a clean path.
  db::MigrationRecovery peer;
  peer.Path = dir.db_path();
  peer.Peer = true;
  notifyDatabaseRebuilt(peer);
  db::MigrationRecovery blank;
  blank.Path = "   ";
  notifyDatabaseRebuilt(blank);
  db::MigrationRecovery own;
  // Outer spaces and the "/./" are there on purpose: the child must see the same path as
  // dir.db_path().
  own.Path = "  " + dir.path() + "/./sessions.db ";
  notifyDatabaseRebuilt(own);

  // "closed" shows that the connection was already gone from the child's cache when its callback
  // ran.
  ASSERT_TRUE((*child)->WaitForLine("REBUILT " + dir.db_path() + " closed")) << (*child)->Output();
  (*child)->CloseStdin();
  ASSERT_EQ((*child)->Wait().value_or(-1), 0) << (*child)->Output();
  const std::string out = (*child)->Output();
  const std::string notice = "NOTICE " + dir.db_path() + " origin=db";
  EXPECT_THAT(out, HasSubstr(notice));
  // First and last position are equal only if the word occurs once, or not at all, which the check
  // above rules out.
  EXPECT_EQ(out.find("NOTICE"), out.rfind("NOTICE")) << "one notice only:\n" << out;
}

}  // namespace
}  // namespace quarn::session
