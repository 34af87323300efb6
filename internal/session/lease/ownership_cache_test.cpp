/*
 * Drives the ownership cache through notifications, priming and lookups under a clock that the
 * tests move by hand. The fixture empties the process-wide cache around each test, so no entry or
 * sequence number carries over. Notifications come from one helper that varies type, session,
 * origin, sequence and epoch. Tests about epochs, priming and pruning pass sequence 0, which skips
 * the gap check and isolates the rule under test.
 */
#include "internal/session/lease/ownership_cache.hpp"

#include <gtest/gtest.h>

namespace quarn::session::lease {
namespace {

constexpr const char* kDB = "/d/sessions.db";

class OwnershipCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetOwnershipCacheForTest();
    // The lambda reads the fixture's member, so assigning to now moves the cache's time at once.
    detail::SetOwnershipClockForTest([this] { return now; });
  }
  void TearDown() override {
    // The installed clock points into this fixture and has to be removed before the fixture is
    // destroyed.
    detail::SetOwnershipClockForTest({});
    detail::ResetOwnershipCacheForTest();
  }
  static RuntimeLeaseNotification N(std::string type, std::string session, std::string origin,
                                    std::uint64_t seq, std::int64_t epoch) {
    RuntimeLeaseNotification n;
    n.Type = std::move(type);
    n.SessionID = std::move(session);
    n.DatabaseIdentity = kDB;
    n.Origin = "execution";
    // origin is copied here and moved from on the next line; in the other order this field could
    // end up empty.
    n.OriginInstanceID = origin;
    n.OwnerInstanceID = std::move(origin);
    n.OwnerPID = 42;
    n.RunID = "r1";
    n.Epoch = epoch;
    n.Seq = seq;
    n.ExpiresAt = 1700000000;
    return n;
  }
  Time now = Time::FromUnix(1700000000);
};

TEST_F(OwnershipCacheTest, AcquiredEntryIsFreshFor30Seconds) {
  ingestRuntimeOwnership(N("acquired", "s1", "A", 1, 1));
  // The padded id finds the entry because lookups trim both parts of the key.
  RuntimeOwnershipLookup got = LookupRuntimeOwnership(kDB, " s1 ");
  ASSERT_TRUE(got.found);
  EXPECT_TRUE(got.fresh);
  EXPECT_FALSE(got.stale);
  EXPECT_EQ(got.entry.OwnerInstanceID, "A");
  EXPECT_EQ(got.entry.Purpose, "execution");
  EXPECT_EQ(got.entry.State, "active");
  EXPECT_EQ(got.entry.ExpiresAt, Time::FromUnix(1700000000));
  // The limit is inclusive: an age of 30 seconds is fresh, and 31 seconds is found but stale.
  now = now + std::chrono::seconds(30);
  EXPECT_TRUE(LookupRuntimeOwnership(kDB, "s1").fresh);
  now = now + std::chrono::seconds(1);
  got = LookupRuntimeOwnership(kDB, "s1");
  EXPECT_TRUE(got.found);
  EXPECT_FALSE(got.fresh);
  EXPECT_TRUE(got.stale);

  // A state change refreshes the entry.
  RuntimeLeaseNotification change = N("state_changed", "s1", "A", 2, 0);
  change.RunStatus = "waiting_for_approval";
  ingestRuntimeOwnership(change);
  got = LookupRuntimeOwnership(kDB, "s1");
  EXPECT_TRUE(got.fresh);
  EXPECT_EQ(got.entry.RunStatus, "waiting_for_approval");
  // Sequence 3 follows 2 without a gap, so the message is accepted and is ignored only because s2
  // has no entry.
  ingestRuntimeOwnership(N("state_changed", "s2", "A", 3, 0));
  EXPECT_FALSE(LookupRuntimeOwnership(kDB, "s2").found) << "no entry, nothing made";
}

TEST_F(OwnershipCacheTest, SequenceNumbersOfEachOrigin) {
  // Starting at 5 counts as a gap, but the cache is still empty and there is nothing to mark.
  ingestRuntimeOwnership(N("acquired", "s1", "A", 5, 1));
  ingestRuntimeOwnership(N("released", "s1", "A", 5, 1));
  EXPECT_TRUE(LookupRuntimeOwnership(kDB, "s1").found) << "a repeated seq is ignored";
  ingestRuntimeOwnership(N("acquired", "s2", "A", 6, 1));
  // The jump from 6 to 9 first marks s1 and s2, the entries held for A. s3 is then stored fresh by
  // the same message.
  ingestRuntimeOwnership(N("acquired", "s3", "A", 9, 1));  // 7 and 8 went missing
  RuntimeOwnershipLookup s1 = LookupRuntimeOwnership(kDB, "s1");
  EXPECT_FALSE(s1.found);
  EXPECT_TRUE(s1.stale) << "a gap marks the origin's other sessions stale";
  EXPECT_TRUE(LookupRuntimeOwnership(kDB, "s3").fresh) << "the announcement itself clears its mark";
  // 7 is not above the last accepted 9, so this release is dropped and the stale mark on s1
  // survives.
  ingestRuntimeOwnership(N("released", "s1", "A", 7, 1));
  EXPECT_TRUE(LookupRuntimeOwnership(kDB, "s1").stale) << "an old seq after 9 is ignored";
}

TEST_F(OwnershipCacheTest, EpochsOrderTenures) {
  ingestRuntimeOwnership(N("acquired", "s1", "A", 0, 4));
  // Epoch 3 is below the cached 4, so this late release must not end the current tenure.
  ingestRuntimeOwnership(N("released", "s1", "A", 0, 3));
  EXPECT_TRUE(LookupRuntimeOwnership(kDB, "s1").found) << "ends an older tenure";
  // The same epoch, a newer one and an unknown one (0) each end tenure 4, and the entry is
  // acquired again for every round.
  for (std::int64_t epoch : {4, 5, 0}) {
    ingestRuntimeOwnership(N("acquired", "s1", "A", 0, 4));
    ingestRuntimeOwnership(N("released", "s1", "A", 0, epoch));
    EXPECT_FALSE(LookupRuntimeOwnership(kDB, "s1").found) << epoch;
  }
  ingestRuntimeOwnership(N("acquired", "s1", "A", 0, 4));
  // The same epoch from another origin is a conflict, so neither claim is reported as the owner.
  ingestRuntimeOwnership(N("acquired", "s1", "B", 0, 4));
  RuntimeOwnershipLookup got = LookupRuntimeOwnership(kDB, "s1");
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.stale) << "two processes claim one tenure";
  // Epoch 5 is above 4, so B's snapshot replaces the hidden entry of A and clears the mark.
  ingestRuntimeOwnership(N("ownership_snapshot", "s1", "B", 0, 5));
  got = LookupRuntimeOwnership(kDB, "s1");
  EXPECT_TRUE(got.found && got.fresh);
  EXPECT_EQ(got.entry.OwnerInstanceID, "B");
}

TEST_F(OwnershipCacheTest, IgnoredNotificationsAndPriming) {
  RuntimeLeaseNotification no_db = N("acquired", "s1", "A", 0, 1);
  // Without a database identity there is no usable key, so the notification is dropped.
  no_db.DatabaseIdentity = "";
  ingestRuntimeOwnership(no_db);
  ingestRuntimeOwnership(N("database_rebuilt", "s1", "A", 0, 1));
  EXPECT_EQ(detail::OwnershipCacheSize(), 0u);

  RuntimeLeaseSnapshot snap;
  snap.OwnerInstanceID = "C";
  snap.OwnerPID = 7;
  snap.Epoch = 3;
  snap.Purpose = "execution";
  snap.State = "active";
  snap.RunID = "rs";
  snap.Valid = true;
  // The empty run id makes the cache fall back to "rs" from the snapshot.
  PrimeRuntimeOwnership(kDB, "s1", snap, "", "running");
  RuntimeOwnershipLookup got = LookupRuntimeOwnership(kDB, "s1");
  ASSERT_TRUE(got.found);
  EXPECT_TRUE(got.entry.FromDatabase);
  EXPECT_EQ(got.entry.RunID, "rs");
  EXPECT_EQ(got.entry.OriginInstanceID, "C");
  // Each edit breaks one of the three conditions for storing a snapshot: present, valid and
  // active.
  for (auto edit : std::vector<std::function<void(std::optional<RuntimeLeaseSnapshot>&)>>{
           [](auto& s) { s.reset(); }, [](auto& s) { s->Valid = false; },
           [](auto& s) { s->State = "released"; }}) {
    // Priming with the good snapshot first gives each round an entry to lose.
    PrimeRuntimeOwnership(kDB, "s1", snap, "r", "running");
    std::optional<RuntimeLeaseSnapshot> changed = snap;
    edit(changed);
    PrimeRuntimeOwnership(kDB, "s1", changed, "", "");
    EXPECT_FALSE(LookupRuntimeOwnership(kDB, "s1").found);
  }
}

TEST_F(OwnershipCacheTest, PrunesOnlyFrom512Entries) {
  for (int i = 0; i < 511; ++i) {
    ingestRuntimeOwnership(N("acquired", "s" + std::to_string(i), "A", 0, 1));
  }
  now = now + std::chrono::hours(2);
  // Pruning runs before the insert and sees 511 entries, so it does nothing and the size grows to
  // 512.
  ingestRuntimeOwnership(N("acquired", "fresh1", "A", 0, 1));
  EXPECT_EQ(detail::OwnershipCacheSize(), 512u) << "511 old entries are kept";
  // Now 512 entries are seen: the 511 that are two hours old go, fresh1 stays and fresh2 is added,
  // which leaves 2.
  ingestRuntimeOwnership(N("acquired", "fresh2", "A", 0, 1));
  EXPECT_EQ(detail::OwnershipCacheSize(), 2u);
}

}  // namespace
}  // namespace quarn::session::lease
