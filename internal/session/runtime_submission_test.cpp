/*
 * Checks key reservation against a real sessions database: blank keys, repeats, separate scopes
 * and sessions, and trimming. The fixture builds runs that share a session and start time, and
 * reserves each in a write transaction of its own, so a later call meets what an earlier one
 * stored. Refusals are checked through message, error kind and payload, since callers may rely on
 * any of them.
 */
#include "internal/session/runtime_submission.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/store_fixture.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

class SubmissionTest : public StoreTest {
 protected:
  SessionRun Run(std::string id, std::string key, std::string scope = "api",
                 std::string fingerprint = "") const {
    SessionRun run;
    run.ID = std::move(id);
    run.SessionID = "s1";
    // Built from run.ID because `id` has already been moved from. A run "first" gets
    // "intent_first", which lets a refusal be traced to the run that holds the key.
    run.IntentID = "intent_" + run.ID;
    run.StartedAt = Time::FromUnix(1735689600);
    run.SubmissionKeyHash = std::move(key);
    run.SubmissionScope = std::move(scope);
    run.SubmissionFingerprint = std::move(fingerprint);
    return run;
  }
  Status Reserve(const SessionRun& run) const {
    return dao::WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) {
      return reserveRuntimeSubmissionTx(Context::Background(), tx, run);
    });
  }
  std::int64_t Count() const { return Int("SELECT COUNT(*) FROM runtime_submissions"); }
};

TEST_F(SubmissionTest, BlankKeyReservesNothing) {
  EXPECT_TRUE(Reserve(Run("r1", "", "")));
  // Spaces and a tab count as a blank key. The scope is blank in both calls as well, which shows
  // that it is not demanded until there is a key to reserve.
  EXPECT_TRUE(Reserve(Run("r2", "  \t", "")));
  EXPECT_EQ(Count(), 0);
  Status no_scope = Reserve(Run("r3", "k", " "));
  ASSERT_FALSE(no_scope);
  EXPECT_EQ(no_scope.error().message(), "runtime submission scope is required");
}

TEST_F(SubmissionTest, RepeatedKeysAreRefusedWithTheExistingRun) {
  ASSERT_TRUE(Reserve(Run("first", "k1", "api", "sha256:aa")));
  struct Case {
    std::string fingerprint;
    // The stored fingerprint is "sha256:aa". An equal or an empty one is a plain repeat; only the
    // different, non-empty one is a conflict.
    bool conflict;
  } cases[] = {{"sha256:aa", false}, {"", false}, {"sha256:bb", true}};
  for (const Case& c : cases) {
    Status refused = Reserve(Run("second", "k1", "api", c.fingerprint));
    ASSERT_FALSE(refused) << c.fingerprint;
    const Error& err = refused.error();
    const RuntimeSubmissionError* info = AsRuntimeSubmissionError(err);
    ASSERT_NE(info, nullptr);
    // Every refusal names "first", not the run just attempted, so a refused attempt has not
    // replaced the stored reservation.
    EXPECT_EQ(info->Existing.RunID, "first");
    EXPECT_EQ(info->Existing.IntentID, "intent_first");
    EXPECT_EQ(info->Conflict, c.conflict) << c.fingerprint;
    if (c.conflict) {
      EXPECT_EQ(err.message(),
                "runtime submission key conflicts with another request: existing Run first");
      EXPECT_TRUE(IsError(err, ErrRuntimeSubmissionKeyConflict));
      EXPECT_FALSE(IsError(err, ErrRuntimeSubmissionExists));
    } else {
      EXPECT_EQ(err.message(), "runtime submission already exists: Run first");
      EXPECT_TRUE(IsError(err, ErrRuntimeSubmissionExists));
    }
  }
  // A stored empty fingerprint never conflicts either.
  ASSERT_TRUE(Reserve(Run("blank", "k2", "api", "")));
  Status same = Reserve(Run("other", "k2", "api", "sha256:cc"));
  ASSERT_FALSE(same);
  EXPECT_FALSE(AsRuntimeSubmissionError(same.error())->Conflict);

  // Other scopes and sessions reserve separately.
  EXPECT_TRUE(Reserve(Run("scoped", "k1", "webui")));
  SessionRun elsewhere = Run("elsewhere", "k1");
  elsewhere.SessionID = "s2";
  EXPECT_TRUE(Reserve(elsewhere));
  // The four rows belong to "first", "blank", "scoped" and "elsewhere"; the refused runs left
  // none.
  EXPECT_EQ(Count(), 4);
}

TEST_F(SubmissionTest, KeysAreStoredTrimmed) {
  // Key, scope and fingerprint are all padded here, and the lookup with the bare forms must find
  // them.
  ASSERT_TRUE(Reserve(Run("r1", "  key  ", " api ", " sha256:x ")));
  const Context ctx = Context::Background();
  Result<std::optional<RuntimeSubmission>> found =
      GetRuntimeSubmission(ctx, Dir(), "s1", "api", "key");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->RequestFingerprint, "sha256:x");
  // The creation time comes from the run's StartedAt, not from the clock at the time of the
  // reservation.
  EXPECT_EQ((*found)->CreatedAt, Time::FromUnix(1735689600));
  Result<std::optional<RuntimeSubmission>> untrimmed =
      GetRuntimeSubmission(ctx, Dir(), "s1", "api", "  key  ");
  ASSERT_TRUE(untrimmed);
  // Lookup does not trim its arguments, so the padded key that was accepted for reserving matches
  // no row.
  EXPECT_FALSE(untrimmed->has_value());

  // A folder without a database makes the early return visible: had the blank scope reached the
  // open call, sessions.db could have appeared.
  testsupport::TempDir empty;
  Result<std::optional<RuntimeSubmission>> blank =
      GetRuntimeSubmission(ctx, empty.path().string(), "s1", "  ", "key");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions.db"));
}

}  // namespace
}  // namespace quarn::session
