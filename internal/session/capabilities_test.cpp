/*
 * Checks the capability record, its change log and the paged event readers against a real sessions
 * database. The first tests cover overwriting, absent data and refused writes, and the later ones
 * cover cursors and limits. Expected rows are often read or planted through a separate DB handle,
 * which allows states the public functions wouldn't write, such as a lease of another owner or an
 * unreadable timestamp.
 */
#include "internal/session/capabilities.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Plants an active lease on the session under another owner, with an expiry far above its other
// times. The ASSERT ends only this helper, not the calling test, as GoogleTest's fatal checks
// return from the current function.
void AddForeignLease(const SessionDir& dir, const std::string& session_id) {
  auto done = DB(dir).Exec(
      "INSERT INTO session_runtime_leases (session_id, owner_instance_id, owner_pid, "
      "owner_kind, lease_token_hash, epoch, run_id, purpose, state, acquired_at, heartbeat_at, "
      "expires_at, updated_at) VALUES (?, 'pid-1-other', 1, 'process', 'hash', 1, '', "
      "'admission', 'active', 1, 1, 4102444800, 1)",
      {session_id});
  ASSERT_TRUE(done) << done.error().message();
}

TEST(Capabilities, ASecondSaveOverwritesEveryColumn) {
  SessionDir dir;
  // Carries a fraction and a +02:00 offset, to show below that the stored text keeps both instead
  // of being converted to UTC.
  const Time first_time = *ParseRFC3339("2025-01-01T10:00:00.25+02:00");
  // Every switch is on, so that a column the second save forgets to overwrite would show up as a
  // leftover true.
  ASSERT_TRUE(SaveSessionCapabilities(dir.path(), {.SessionID = "s1",
                                                   .Mode = "yolo",
                                                   .DisplayMode = "code",
                                                   .DelegateMode = true,
                                                   .MultiAgent = true,
                                                   .Workflows = true,
                                                   .WebSearch = true,
                                                   .Browser = true,
                                                   .A2AMaster = true,
                                                   .UpdatedAt = first_time}));
  auto loaded = LoadSessionCapabilities(dir.path(), "s1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Mode, "yolo");
  EXPECT_TRUE((*loaded)->A2AMaster && (*loaded)->Browser && (*loaded)->DelegateMode);
  EXPECT_EQ((*loaded)->UpdatedAt, first_time);
  EXPECT_EQ(*DB(dir).QueryText("SELECT updated_at FROM session_capabilities"),
            "2025-01-01T10:00:00.25+02:00");

  // Fields left out here take their defaults, so DisplayMode must become empty and the other
  // switches false: the save replaces and does not merge.
  ASSERT_TRUE(
      SaveSessionCapabilities(dir.path(), {.SessionID = "s1", .Mode = "plan", .WebSearch = true}));
  loaded = LoadSessionCapabilities(dir.path(), "s1");
  ASSERT_TRUE(loaded && *loaded);
  const SessionCapabilities& caps = **loaded;
  EXPECT_EQ(caps.Mode, "plan");
  EXPECT_EQ(caps.DisplayMode, "");
  EXPECT_FALSE(caps.DelegateMode || caps.MultiAgent || caps.Workflows || caps.Browser ||
               caps.A2AMaster);
  EXPECT_TRUE(caps.WebSearch);
  EXPECT_FALSE(caps.UpdatedAt.IsZero());  // unset became now
  // Two saves, one row: the second took the update path of the insert.
  EXPECT_EQ(*DB(dir).QueryInt("SELECT COUNT(*) FROM session_capabilities"), 1);

  // Any stored value other than 0 reads as true.
  ASSERT_TRUE(DB(dir).Exec("UPDATE session_capabilities SET browser = 7"));
  EXPECT_TRUE((*LoadSessionCapabilities(dir.path(), "s1"))->Browser);
}

TEST(Capabilities, NothingStoredIsNotFound) {
  SessionDir dir;
  testsupport::TempDir empty;
  const std::string missing = (empty.path() / "none").string();
  // Three kinds of absence: a session without a row, an empty session id, and a folder that
  // doesn't exist. Each must be a success with nothing in it.
  for (auto [folder, id] :
       {std::pair{dir.path(), std::string("s1")}, std::pair{dir.path(), std::string()},
        std::pair{missing, std::string("s1")}}) {
    auto loaded = LoadSessionCapabilities(folder, id);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(*loaded) << folder << " " << id;
  }
  // Loading must not create the missing folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Capabilities, MissingFieldsAndAForeignLeaseWriteNothing) {
  SessionDir dir;
  Status no_id = SaveSessionCapabilities(dir.path(), {});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "session capability session ID is empty");

  struct Case {
    SessionCapabilityEvent event;
    std::string want;
  };
  // Each event lacks exactly one required field, so the message shows which check refused it.
  const Case cases[] = {
      {{.EventType = "changed", .Capability = "mode"},
       "session capability event session ID is empty"},
      {{.SessionID = "s1", .Capability = "mode"}, "session capability event type is empty"},
      {{.SessionID = "s1", .EventType = "changed"}, "session capability event capability is empty"},
  };
  for (const Case& c : cases) {
    SavedCapabilityEvent saved = SaveSessionCapabilityEvent(dir.path(), c.event);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.Written.error().message(), c.want);
    // The required fields are checked before an id is generated, so these failures return no id,
    // unlike the lease failure below.
    EXPECT_EQ(saved.ID, "");
  }

  // From here on the fields are valid, and only the planted lease stands in the way.
  AddForeignLease(dir, "s1");
  Status caps = SaveSessionCapabilities(dir.path(), {.SessionID = "s1", .Mode = "plan"});
  ASSERT_FALSE(caps);
  // Matched by error identity rather than by text, as callers have to tell a lost lease from other
  // database errors.
  EXPECT_TRUE(IsError(caps.error(), lease::ErrRuntimeLeaseLost)) << caps.error().message();
  SavedCapabilityEvent event = SaveSessionCapabilityEvent(
      dir.path(), {.SessionID = "s1", .EventType = "changed", .Capability = "mode"});
  ASSERT_FALSE(event);
  EXPECT_TRUE(IsError(event.Written.error(), lease::ErrRuntimeLeaseLost));
  EXPECT_EQ(event.ID.size(), 16u);  // made before the write failed
  // Adds the row counts of both tables, so a single zero proves that neither writer left anything.
  EXPECT_EQ(*DB(dir).QueryInt("SELECT (SELECT COUNT(*) FROM session_capabilities) + "
                              "(SELECT COUNT(*) FROM session_capability_events)"),
            0);
}

// Events of two sessions alternate in one table and share its sequence, so a reader has to filter
// by session and can't assume consecutive numbers.
TEST(CapabilityEvents, StoredAndPagedByTheirSequence) {
  SessionDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // Another session's event between each of ours: the cursor has gaps.
    ASSERT_TRUE(SaveSessionCapabilityEvent(
        dir.path(), {.SessionID = "other", .EventType = "changed", .Capability = "browser"}));
    // Old and new values count upwards from "0" and "1", which lets later checks recognise an
    // event by its position. The first one also carries Data that isn't JSON.
    SavedCapabilityEvent saved =
        SaveSessionCapabilityEvent(dir.path(), {.SessionID = "s1",
                                                .RunID = "r1",
                                                .EventType = "changed",
                                                .Source = "http",
                                                .Actor = "me",
                                                .Capability = "mode",
                                                .OldValue = std::to_string(i),
                                                .NewValue = std::to_string(i + 1),
                                                .Data = i == 0 ? "not json" : R"({"n":1})"});
    ASSERT_TRUE(saved) << saved.Written.error().message();
    ids.push_back(saved.ID);
  }
  // Cursor 0 starts at the beginning, and limit 0 asks for the default page size, which is more
  // than the four events here.
  auto all = ListSessionCapabilityEventsAfter(dir.path(), "s1", 0, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->at(0).Event.ID, ids[0]);
  // The first event's "not json" was stored as an empty object, while the valid text of the next
  // one comes back unchanged.
  EXPECT_EQ(all->at(0).Event.Data, "{}");
  EXPECT_EQ(all->at(1).Event.Data, R"({"n":1})");
  // One event of the other session lies between these two, so the numbers differ by 2, not 1.
  EXPECT_EQ(all->at(1).Seq - all->at(0).Seq, 2);
  EXPECT_EQ(all->at(3).Event.NewValue, "4");
  EXPECT_EQ(all->at(0).Event.Actor, "me");
  EXPECT_FALSE(all->at(0).Event.Timestamp.IsZero());

  // The cursor is exclusive: after the second event's number with limit 1, the page holds only the
  // third, `ids[2]`.
  auto page = ListSessionCapabilityEventsAfter(dir.path(), "s1", all->at(1).Seq, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().Event.ID, ids[2]);
  auto none = ListSessionCapabilityEventsAfter(dir.path(), "", 0, 0);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST(RunEventPages, LimitsCursorsAndTheLatestSequence) {
  SessionDir dir;
  {
    db::Database db = DB(dir);
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    // Even numbers go to "s1" with run "r1" and odd ones to "s2" with "r2", so each session gets
    // 310 of the 620 events. Only "e0" has a time that can't be parsed.
    for (int i = 0; i < 620; ++i) {
      ASSERT_TRUE(tx->Exec(
          "INSERT INTO session_run_events (id, session_id, run_id, event_type, timestamp, data) "
          "VALUES (?, ?, ?, 'run_started', ?, '{\"i\":1}')",
          {"e" + std::to_string(i), i % 2 == 0 ? "s1" : "s2", i % 2 == 0 ? "r1" : "r2",
           i == 0 ? "garbage" : "2025-01-01T00:00:00Z"}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // Zero and a negative limit fall back to a default that must be at least 310, as all of the
  // session's events come back. A limit of 1000 also returns only the 310 that exist, so the upper
  // bound needs the larger set below.
  for (const Case& c : {Case{0, 310}, Case{-1, 310}, Case{1000, 310}, Case{7, 7}}) {
    auto page = ListSessionRunEventsAfter(dir.path(), "s1", 0, c.limit);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->size(), c.want) << c.limit;
  }
  // More than a page's worth after the cursor: at most 500.
  {
    auto db = DB(dir);
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    // Raises "s1" to 310 + 300 = 610 events, enough for the upper bound to show.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(tx->Exec(
          "INSERT INTO session_run_events (id, session_id, run_id, event_type, timestamp, data) "
          "VALUES (?, 's1', 'r1', 'run_progress', '2025-01-01T00:00:00Z', '{}')",
          {"more" + std::to_string(i)}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  auto clamped = ListSessionRunEventsAfter(dir.path(), "s1", 0, 1000);
  ASSERT_TRUE(clamped);
  // 610 events are there and 1000 were asked for, so the 500 can only come from the reader's own
  // cap.
  EXPECT_EQ(clamped->size(), 500u);

  auto first = ListSessionRunEventsAfter(dir.path(), "s1", 0, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(0).Event.ID, "e0");
  // A bad stored time gives a zero Timestamp and doesn't fail the page, so one damaged row can't
  // hide the events around it.
  EXPECT_TRUE(first->at(0).Event.Timestamp.IsZero());  // unreadable time
  EXPECT_EQ(first->at(1).Event.ID, "e2");
  // "e1" belongs to the other session and takes the number in between.
  EXPECT_EQ(first->at(1).Seq, first->at(0).Seq + 2);
  EXPECT_EQ(first->at(1).Event.Data, R"({"i":1})");
  // Passing on the last Seq of a page is how a caller continues: after "e2" comes "e4", with
  // nothing repeated or skipped.
  auto next = ListSessionRunEventsAfter(dir.path(), "s1", first->back().Seq, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->front().Event.ID, "e4");

  // "e619" is the last event of "r2", but the 300 added later for "r1" have higher numbers. The
  // result is right only if the maximum is taken per run and not over the table.
  auto latest = LatestSessionRunEventSeq(dir.path(), "r2");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, *DB(dir).QueryInt("SELECT seq FROM session_run_events WHERE id = 'e619'"));
  // Both an empty and an unknown run give 0, which also serves as the cursor for reading from the
  // start.
  for (std::string run : {"", "no-such-run"}) {
    auto zero = LatestSessionRunEventSeq(dir.path(), run);
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0) << run;
  }
  // A folder that doesn't exist gives the same answers as an empty store, namely 0 and an empty
  // page, not an error.
  testsupport::TempDir empty;
  auto missing = LatestSessionRunEventSeq((empty.path() / "x").string(), "r1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
  auto missing_page = ListSessionRunEventsAfter((empty.path() / "x").string(), "s1", 0, 0);
  ASSERT_TRUE(missing_page);
  EXPECT_THAT(*missing_page, IsEmpty());
}

}  // namespace
}  // namespace quarn::session
