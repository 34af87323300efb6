/*
 * Tests the binding of input resources and their event log against a stored session database. The
 * fixture writes resource and run rows directly and then calls the code under test through
 * dao::WriteRootDatabase, so a refusal also shows whether the transaction was rolled back. Results
 * are read back with plain queries for the owner and the number of events. One test covers the
 * DAO's own rules for drafts and item keys, on which the binding relies for its rows.
 */
#include "internal/session/input_resources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dao/input_resource_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/store_fixture.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

class InputResourcesTest : public StoreTest {
 protected:
  // The defaults describe a fresh upload: session s1, prepared, no run and no item key. A failed
  // insert ends only this helper, not the calling test, because ASSERT returns from the function
  // it stands in.
  void Resource(std::string id, std::string session = "s1", std::string status = "prepared",
                std::string run = "", std::string item_key = "") const {
    dao::InputResourceRecord row;
    row.ID = std::move(id);
    row.SessionID = std::move(session);
    row.RunID = std::move(run);
    row.ItemKey = std::move(item_key);
    row.Kind = "image";
    row.RelativePath = ".quarn/input/" + row.ID;
    row.Status = std::move(status);
    row.CreatedAt = "2025-01-01T00:00:00Z";
    db::Database database = DB();
    Status st = dao::InputResourceDAO::Insert(Context::Background(), database, row);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Adds a run of session s1, so that the intent of a resource's owner can be looked up. A
  // resource may also name a run that was never added, which the orphan case uses.
  void Run(std::string id, std::string intent) const {
    Exec(
        "INSERT INTO session_runs (id, session_id, intent_id, status, started_at, updated_at) "
        "VALUES (?, 's1', ?, 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
        {id, intent});
  }
  // The callback hands the Status of the binding back to the transaction helper, so a refusal
  // undoes whatever the walk had already written.
  Status Bind(std::string_view session, std::string_view run, std::string_view intent,
              const std::vector<std::string>& ids) const {
    return dao::WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) {
      return bindInputResourcesToRunTx(tx, session, run, intent, ids);
    });
  }
  // Joins owner and status in one text: "r1/attached" when claimed, "/prepared" when no run holds
  // the resource.
  std::string Owner(std::string_view id) const {
    return Text("SELECT run_id || '/' || status FROM input_resources WHERE id = ?", {id});
  }
  std::int64_t Events(std::string_view id) const {
    return Int("SELECT COUNT(*) FROM input_resource_events WHERE resource_id = ?", {id});
  }
};

TEST_F(InputResourcesTest, BindingAttachesOnceWithOneEvent) {
  // An empty list succeeds without any ids; the next call shows that a single resource makes them
  // required.
  EXPECT_TRUE(Bind("", "", "", {}));
  EXPECT_EQ(Bind("s1", "", "", {"a"}).error().message(),
            "input resource binding requires session and Run IDs");

  Resource("a");
  Resource("b");
  // The list holds a blank and a repeated "a". Together with the second call, "a" is named three
  // times for the same run and must still have one event.
  ASSERT_TRUE(Bind("s1", "r1", "i1", {"a", "", "a", "b"}));
  ASSERT_TRUE(Bind("s1", "r1", "i1", {"a"}));
  EXPECT_EQ(Owner("a"), "r1/attached");
  EXPECT_EQ(Owner("b"), "r1/attached");
  EXPECT_EQ(Events("a"), 1);
  EXPECT_EQ(Text("SELECT id || ' ' || event_type || ' ' || status || ' ' || data FROM "
                 "input_resource_events WHERE resource_id = 'a'"),
            R"(input-resource-a-attached-r1 input_resource_attached attached {"runId":"r1"})");
}

TEST_F(InputResourcesTest, ResourcesAreReusedWithinOneIntentOnly) {
  Run("first", "intent-1");
  Resource("shared", "s1", "attached", "first");
  // A retry of the same request may name the resource; it stays with the first attempt.
  ASSERT_TRUE(Bind("s1", "retry", "intent-1", {"shared"}));
  // The retry succeeds without taking anything over: the owner stays the first run and no event is
  // written for the second.
  EXPECT_EQ(Owner("shared"), "first/attached");
  EXPECT_EQ(Events("shared"), 0);

  // A different intent and no intent at all are both refused; an empty one must not match just
  // because nothing was given.
  for (std::string_view intent : {"intent-2", ""}) {
    Status refused = Bind("s1", "other", intent, {"shared"});
    ASSERT_FALSE(refused) << intent;
    EXPECT_EQ(refused.error().message(),
              "input resource shared is already attached to another Run");
  }

  // The owner run is gone: its intent cannot be resolved.
  Resource("orphan", "s1", "attached", "vanished");
  Status unresolved = Bind("s1", "other", "intent-1", {"orphan"});
  ASSERT_FALSE(unresolved);
  // Only the prefix is compared, since the rest is the text of the lookup error.
  EXPECT_THAT(unresolved.error().message(),
              ::testing::StartsWith("resolve input resource orphan owner: "));
}

TEST_F(InputResourcesTest, RefusedResourcesRollTheWholeListBack) {
  Resource("ok");
  Resource("gone", "s1", "missing");
  Resource("dropped", "s1", "deleted");
  Resource("foreign", "s2");
  // "foreign" exists in session s2 and "unknown" nowhere, yet both give the same message, so it
  // doesn't tell that the resource exists elsewhere.
  const std::pair<std::string, std::string> cases[] = {
      {"gone", "input resource gone is not attachable (status missing)"},
      {"dropped", "input resource dropped is not attachable (status deleted)"},
      {"foreign", "input resource foreign does not belong to session"},
      {"unknown", "input resource unknown does not belong to session"},
  };
  for (const auto& [id, message] : cases) {
    // "ok" stands first, so it has been claimed by the time the second id fails. The checks below
    // would fail if that claim were not rolled back.
    Status refused = Bind("s1", "r1", "i1", {"ok", id});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), message);
    EXPECT_EQ(Owner("ok"), "/prepared") << "nothing of the list stays attached";
    EXPECT_EQ(Events("ok"), 0);
  }
}

TEST_F(InputResourcesTest, DraftsAndItemKeys) {
  Resource("draft");
  Resource("used", "s1", "attached", "r1");
  db::Database database = DB();
  const Context ctx = Context::Background();
  ASSERT_TRUE(dao::InputResourceDAO::DeleteDraft(ctx, database, "s1", "draft"));
  // Deleting a resource that a run has claimed reports success but changes nothing; only the
  // unclaimed draft gets the status "deleted", and its row remains.
  ASSERT_TRUE(dao::InputResourceDAO::DeleteDraft(ctx, database, "s1", "used"));
  EXPECT_EQ(Owner("draft"), "/deleted");
  EXPECT_EQ(Owner("used"), "r1/attached");

  // Item keys are unique within a session, and empty keys don't count: k1 and k2 share the empty
  // key, and k3 and k4 share "item-1" in different sessions.
  Resource("k1", "s1", "prepared", "", "");
  Resource("k2", "s1", "prepared", "", "");
  Resource("k3", "s1", "prepared", "", "item-1");
  Resource("k4", "s2", "prepared", "", "item-1");
  // Filled in by hand because Resource would assert that the insert succeeds, and here it has to
  // fail: s1 already has "item-1" from k3.
  dao::InputResourceRecord dup;
  dup.ID = "k5";
  dup.SessionID = "s1";
  dup.ItemKey = "item-1";
  dup.Kind = "file";
  dup.RelativePath = "x";
  dup.Status = "prepared";
  dup.CreatedAt = "2025-01-01T00:00:00Z";
  EXPECT_FALSE(dao::InputResourceDAO::Insert(ctx, database, dup));
  Result<dao::InputResourceRecord> by_key =
      dao::InputResourceDAO(database).FindByItemKey(ctx, "s1", "item-1");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->ID, "k3");
}

TEST_F(InputResourcesTest, EventAppends) {
  Resource("a");
  const auto append = [&](InputResourceEvent event) {
    return dao::WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) {
      return AppendInputResourceEventTx(&tx, event);
    });
  };
  // RunID, Status, Timestamp and Data stay unset, so the first append shows what is stored for
  // each of them.
  InputResourceEvent event;
  event.ID = "e1";
  event.SessionID = "s1";
  event.ResourceID = "a";
  event.EventType = "input_resource_missing";
  ASSERT_TRUE(append(event));
  event.ID = "e2";
  // Broken JSON is accepted and stored as "{}" instead of failing the append.
  event.Data = "{broken";
  ASSERT_TRUE(append(event));
  event.ID = "e3";
  event.Data = R"({"reason":"file_missing"})";
  ASSERT_TRUE(append(event));
  // Still id e3 with other data: the call succeeds, but the list below has three events and the
  // first text.
  event.Data = R"({"reason":"changed"})";
  ASSERT_TRUE(append(event)) << "a repeated id is kept as first written";

  db::Database database = DB();
  const auto events = dao::InputResourceDAO::ListEvents(Context::Background(), database, "s1", "a");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].Data, "{}");
  EXPECT_EQ((*events)[0].RunID, "");
  EXPECT_EQ((*events)[0].Status, "");
  // The timestamp was left zero, so the current time in UTC was filled in, which ends in "Z".
  EXPECT_THAT((*events)[0].Timestamp, ::testing::EndsWith("Z"));
  EXPECT_EQ((*events)[1].Data, "{}");
  EXPECT_EQ(WriteJSON((*events)[2].JSON()), R"({"reason":"file_missing"})");

  EXPECT_EQ(AppendInputResourceEventTx(nullptr, event).error().message(),
            "input resource event transaction is nil");
  event.EventType.clear();
  EXPECT_EQ(append(event).error().message(), "input resource event identity and type are required");
}

}  // namespace
}  // namespace quarn::session
