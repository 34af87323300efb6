/*
 * Runs the attachment listings, the expiry sweep and the DAO calls beneath them against the
 * database of the StoreTest fixture. Rows go in through the Insert helper, or through raw SQL
 * where the DAO would refuse them, and are then read back through the public functions. The tests
 * pin down result order, status filters, the inclusive cutoff, the rules for storage keys and the
 * limits between sessions.
 */
#include "internal/session/attachments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/dao/attachment_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/store_fixture.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

// Adds a short way to write a row with only the columns these tests care about, and to reduce a
// listing to its ids.
class AttachmentsTest : public StoreTest {
 protected:
  // Returns the DAO's status instead of asserting, so that a test can also expect a refusal. An
  // empty `key` means "use the default", so this helper cannot insert a row with an empty storage
  // key.
  Status Insert(std::string id, std::string session, std::string status, std::string created,
                std::string expires, std::string key = "") const {
    dao::AttachmentRecord row;
    row.ID = std::move(id);
    row.SessionID = std::move(session);
    row.Kind = "file";
    // Reads row.ID and not `id`, which has already been moved from.
    row.StorageKey = key.empty() ? "artifacts/" + row.ID : std::move(key);
    row.Status = std::move(status);
    row.CreatedAt = std::move(created);
    row.ExpiresAt = std::move(expires);
    db::Database database = DB();
    return dao::AttachmentDAO::Insert(Context::Background(), database, row);
  }
  // Keeps the order of the listing, so comparing the ids also checks the sorting.
  static std::vector<std::string> IDs(const std::vector<GeneratedArtifact>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  }
};

TEST_F(AttachmentsTest, ListingsByStatus) {
  // "c" and "a" share a creation time and go in with "c" first, so the expected "b", "a", "c"
  // shows that ties are ordered by id and not by insertion.
  ASSERT_TRUE(Insert("c", "s1", "generated", "2025-01-01T00:00:02Z", "2025-02-01T00:00:00Z"));
  ASSERT_TRUE(Insert("b", "s1", "generated", "2025-01-01T00:00:01Z", "2025-02-01T00:00:00Z"));
  ASSERT_TRUE(Insert("a", "s1", "generated", "2025-01-01T00:00:02Z", "2025-02-01T00:00:00Z"));
  ASSERT_TRUE(Insert("acc", "s1", "accepted", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"));
  // The creation text is not a valid time, yet the row must still be listed. It comes first below,
  // as "2024-13" sorts before "2025-01" when compared as text.
  ASSERT_TRUE(Insert("old", "s1", "expired", "2024-13-01 not a time", "2024-02-01T00:00:00Z"));
  ASSERT_TRUE(Insert("else", "s2", "generated", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"));
  const Context ctx = Context::Background();

  Result<std::vector<GeneratedArtifact>> generated = ListGeneratedArtifacts(ctx, Dir(), "s1");
  ASSERT_TRUE(generated);
  EXPECT_THAT(IDs(*generated), ::testing::ElementsAre("b", "a", "c"));
  // The oldest generated row is "b", created one second after midnight: 1735689600 + 1.
  EXPECT_EQ(generated->front().CreatedAt, Time::FromUnix(1735689601));

  // A filter of blanks acts like an empty one, and blanks around a status are ignored.
  const std::pair<std::string, std::vector<std::string>> filters[] = {
      {"", {"old", "acc", "b", "a", "c"}},
      {"  ", {"old", "acc", "b", "a", "c"}},
      {"expired", {"old"}},
      {" accepted ", {"acc"}},
  };
  for (const auto& [filter, want] : filters) {
    Result<std::vector<GeneratedArtifact>> got = ListSessionAttachments(ctx, Dir(), "s1", filter);
    ASSERT_TRUE(got);
    EXPECT_EQ(IDs(*got), want) << "filter '" << filter << "'";
  }
  Result<std::vector<GeneratedArtifact>> all = ListSessionAttachments(ctx, Dir(), "s1", "");
  EXPECT_TRUE(all->front().CreatedAt.IsZero()) << "unparsable creation text is the zero time";

  // An empty session id must return before the database is opened, which would show as a
  // sessions.db file in this fresh directory.
  testsupport::TempDir empty;
  Result<std::vector<GeneratedArtifact>> none =
      ListSessionAttachments(ctx, empty.path().string(), "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions.db"));
}

// The rows sit around the cutoff: one expires exactly on it and must be swept, one a second later
// and must not. "marked" is already expired and must still be listed.
TEST_F(AttachmentsTest, ExpirySweepListsEveryEndedRetentionAndMarksOnce) {
  const Time cutoff = Time::FromUnix(1735689600);  // 2025-01-01T00:00:00Z
  ASSERT_TRUE(
      Insert("at-cutoff", "s1", "generated", "2024-12-01T00:00:00Z", "2025-01-01T00:00:00Z"));
  ASSERT_TRUE(Insert("before", "s2", "accepted", "2024-12-01T00:00:00Z", "2024-12-31T00:00:00Z"));
  ASSERT_TRUE(Insert("marked", "s1", "expired", "2024-12-01T00:00:00Z", "2024-11-01T00:00:00Z"));
  ASSERT_TRUE(Insert("later", "s1", "generated", "2024-12-01T00:00:00Z", "2025-01-01T00:00:01Z"));
  const Context ctx = Context::Background();
  // The second round finds the rows marked by the first and must list the same three again, so
  // that a caller whose content removal did not finish can retry.
  for (int round = 0; round < 2; ++round) {
    auto swept = SweepExpiredAttachments(ctx, Dir(), cutoff);
    ASSERT_TRUE(swept);
    std::vector<std::string> ids;
    for (const auto& ref : *swept) ids.push_back(ref.ID + "=" + ref.StorageKey);
    EXPECT_THAT(
        ids, ::testing::UnorderedElementsAre("at-cutoff=artifacts/at-cutoff",
                                             "before=artifacts/before", "marked=artifacts/marked"))
        << "round " << round;
  }
  // The inner ORDER BY feeds group_concat the rows by id, which gives a fixed string to compare.
  // "later" keeps its status after both rounds.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM "
                 "session_attachments ORDER BY id)"),
            "at-cutoff:expired,before:expired,later:generated,marked:expired");
}

TEST_F(AttachmentsTest, StorageKeysStayInsideTheStore) {
  // Two dots are refused only as a whole path segment, with '/' or '\\' as separator:
  // "artifacts/..a/b" and "a..b" pass, "artifacts/.." and "a\\..\\b" do not. The last key needs
  // the explicit length 3, as a plain literal would end at the NUL byte.
  const std::pair<std::string, bool> keys[] = {{"artifacts/a.png", true},
                                               {"artifacts/..a/b", true},
                                               {"a..b", true},
                                               {"", false},
                                               {"/etc/passwd", false},
                                               {"../x", false},
                                               {"artifacts/../../x", false},
                                               {"artifacts/..", false},
                                               {"a\\..\\b", false},
                                               {std::string("a\0b", 3), false}};
  int n = 0;
  for (const auto& [key, ok] : keys) {
    EXPECT_EQ(dao::CheckAttachmentStorageKey(key).has_value(), ok) << key;
    // Insert would replace an empty key with its valid default and succeed, against the expected
    // refusal.
    if (key.empty()) continue;
    Status inserted = Insert("k" + std::to_string(n++), "s1", "accepted", "2025-01-01T00:00:00Z",
                             "2020-01-01T00:00:00Z", key);
    // Insert must reach the same verdict as the direct check, which shows that the DAO applies the
    // rule on writing.
    EXPECT_EQ(inserted.has_value(), ok) << key;
    if (!ok) {
      EXPECT_THAT(inserted.error().message(),
                  ::testing::StartsWith("invalid attachment storage key"));
    }
  }
  // A row written by other means with an escaping key is never handed out for deletion.
  Exec(
      "INSERT INTO session_attachments (id, session_id, kind, storage_key, status, created_at, "
      "expires_at) VALUES ('evil', 's1', 'file', '../../home', 'accepted', '', '2020-01-01')");
  db::Database database = DB();
  auto refs = dao::AttachmentDAO::ListStorageReferences(Context::Background(), database);
  ASSERT_TRUE(refs);
  for (const auto& ref : *refs) EXPECT_NE(ref.ID, "evil");
  // The cutoff is 2025-01-01, well after the row's expiry in 2020, so its age alone would put
  // "evil" in the list; only its key keeps it out.
  auto swept = SweepExpiredAttachments(Context::Background(), Dir(), Time::FromUnix(1735689600));
  ASSERT_TRUE(swept);
  for (const auto& ref : *swept) EXPECT_NE(ref.ID, "evil");
}

TEST_F(AttachmentsTest, DAOReadsAndStatusChanges) {
  ASSERT_TRUE(Insert("z", "s2", "accepted", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z"));
  ASSERT_TRUE(Insert("y", "s1", "accepted", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z"));
  db::Database database = DB();
  const Context ctx = Context::Background();
  auto refs = dao::AttachmentDAO::ListStorageReferences(ctx, database);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  // "z" was inserted first, so the order does not come from insertion.
  EXPECT_EQ((*refs)[0].ID, "y");
  EXPECT_EQ((*refs)[1].ID, "z");

  // The result is the number of rows changed. Both session and id must match: "z" belongs to "s2",
  // so asking through "s1" changes nothing and is not an error.
  EXPECT_EQ(*dao::AttachmentDAO::SetStatus(ctx, database, "s1", "y", "generated"), 1);
  EXPECT_EQ(*dao::AttachmentDAO::SetStatus(ctx, database, "s1", "z", "generated"), 0)
      << "another session's attachment";
  // Find is bound to the session in the same way: "z" exists, but under "s1" it is reported as no
  // row.
  Result<dao::AttachmentRecord> missing = dao::AttachmentDAO(database).Find(ctx, "s1", "z");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(dao::IsNoRowsAttachment(missing.error()));
  EXPECT_FALSE(dao::IsNoRowsAttachment(Wrap(missing.error(), "fetch")))
      << "identity of the error itself, not of a wrapped cause";
  // Reads the row again to confirm that the count of 1 above stood for a stored change.
  EXPECT_EQ(dao::AttachmentDAO(database).Find(ctx, "s1", "y")->Status, "generated");
}

}  // namespace
}  // namespace quarn::session
