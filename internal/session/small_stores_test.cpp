// The small stores over sessions.db: cron job rows, usage statistics, supervisor objectives
// and guidance, worktree records, default sessions of work directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dao/cron_dao.hpp"
#include "internal/dao/esm_dao.hpp"
#include "internal/dao/stats_query_dao.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/default_sessions.hpp"
#include "internal/session/esm_guidance.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/store_fixture.hpp"
#include "internal/session/worktree_records.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

const Time kNow = Time::FromUnix(1'750'000'000);
// Formats a moment before the fixed kNow: Stamp(hours(1)) is one hour earlier and Stamp(hours(0))
// is kNow itself. With no real clock involved, the edge cases below fall exactly on their limits.
std::string Stamp(std::chrono::seconds ago) { return FormatRFC3339Nano(kNow - ago); }

using CronDAOTest = StoreTest;

TEST_F(CronDAOTest, ClaimDueArms) {
  using std::chrono::hours;
  dao::CronDAO cron(DB());
  struct Case {
    std::string name;
    std::string last_status, last_run, next_run;
    bool enabled;
    bool claimed;
  };
  // Each row takes one path through the claim. A next run equal to now is already due. A running
  // job is held back even if its next run has passed, until its start is 24 hours old; exactly 24
  // hours is enough, and an empty next run does not matter then. A running job without a start
  // time cannot be judged old and stays unclaimed. An enabled job with neither a last nor a next
  // run counts as a one-shot still to be run.
  const Case cases[] = {
      {"due by schedule", "success", Stamp(hours(1)), Stamp(hours(0)), true, true},
      {"not yet due", "success", Stamp(hours(1)), FormatRFC3339Nano(kNow + hours(1)), true, false},
      {"one-shot never run", "", "", "", true, true},
      {"running 23h", "running", Stamp(hours(23)), Stamp(hours(30)), true, false},
      {"running 24h", "running", Stamp(hours(24)), "", true, true},
      {"running without start", "running", "", Stamp(hours(30)), true, false},
      {"disabled", "", "", "", false, false},
  };
  for (const Case& c : cases) {
    dao::CronJobRecord job;
    job.ID = c.name;
    job.CreatedAt = Stamp(hours(48));
    job.LastStatus = c.last_status;
    job.LastRun = c.last_run;
    job.NextRun = c.next_run;
    job.Enabled = c.enabled;
    ASSERT_TRUE(cron.Create(Context::Background(), &job));
    // The two stamps are the current time and the cutoff for stale runs. A job marked running is
    // taken over when its last run is at or before the cutoff, here kNow minus 24 hours.
    Result<bool> claimed =
        cron.ClaimDue(Context::Background(), c.name, Stamp(hours(0)), Stamp(hours(24)));
    ASSERT_TRUE(claimed) << c.name;
    EXPECT_EQ(*claimed, c.claimed) << c.name;
    if (!c.claimed) continue;
    // Claimed once: the second claim at the same instant finds it running and fresh.
    Result<bool> second =
        cron.ClaimDue(Context::Background(), c.name, Stamp(hours(0)), Stamp(hours(24)));
    // The first claim moved the last run to kNow, which is later than the cutoff, so the job no
    // longer looks stale and a second scheduler would get false.
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << c.name;
    Result<dao::CronJobRecord> row = cron.Get(Context::Background(), c.name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->LastStatus, "running");
    // Claiming records the "now" that was passed in, not the clock, and this is what protects the
    // job from the next claim.
    EXPECT_EQ(row->LastRun, Stamp(hours(0)));
  }
  // A finished one-shot job has a start time now and is never due again.
  Result<dao::CronJobRecord> oneshot = cron.Get(Context::Background(), "one-shot never run");
  ASSERT_TRUE(oneshot);
  // Just the status changes; the last run set by the claim stays. That value is what separates a
  // finished one-shot from one that has not run, as both have an empty next run.
  oneshot->LastStatus = "success";
  ASSERT_TRUE(cron.Update(Context::Background(), &*oneshot));
  EXPECT_FALSE(*cron.ClaimDue(Context::Background(), "one-shot never run",
                              FormatRFC3339Nano(kNow + hours(100)), Stamp(hours(24))));
  // An unknown id gives a plain false, the same answer as a job that is not due, rather than an
  // error.
  EXPECT_FALSE(*cron.ClaimDue(Context::Background(), "no such job", Stamp(hours(0)), ""));
}

TEST_F(CronDAOTest, RowsRoundTripAndMissingRowsAreNoRows) {
  dao::CronDAO cron(DB());
  // Inserted out of order on purpose, so that the list cannot pass by returning insertion order.
  for (const char* id : {"b", "a", "c"}) {
    dao::CronJobRecord job;
    job.ID = id;
    job.CreatedAt = std::string(id) == "c" ? "2025-02-01T00:00:00Z" : "2025-01-01T00:00:00Z";
    job.A2AToken = "tok";
    ASSERT_TRUE(cron.Create(Context::Background(), &job));
  }
  Result<std::vector<dao::CronJobRecord>> all = cron.List(Context::Background());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& job : *all) ids.push_back(job.ID);
  // Newest creation first: "c" is from February. "a" and "b" share a creation time and fall back
  // to ascending id.
  EXPECT_THAT(ids, ::testing::ElementsAre("c", "a", "b"));
  EXPECT_EQ((*all)[0].Mode, "");  // written as given, not the column default

  dao::CronJobRecord ghost;
  ghost.ID = "ghost";
  // Update, Delete and Get agree on a missing row: each fails with db::ErrNoRows, so a caller can
  // tell it from a real database failure.
  EXPECT_TRUE(IsError(cron.Update(Context::Background(), &ghost).error(), db::ErrNoRows));
  EXPECT_TRUE(IsError(cron.Delete(Context::Background(), "ghost").error(), db::ErrNoRows));
  EXPECT_TRUE(IsError(cron.Get(Context::Background(), "ghost").error(), db::ErrNoRows));
  EXPECT_EQ(cron.Create(Context::Background(), nullptr).error().message(),
            "cron job record is nil");
  // Neither the failed update nor the refused null record added a row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM cron_jobs"), 3);
}

class StatsTest : public StoreTest {
 protected:
  // Input and output tokens are fixed at 1 and 2 while the total is free, so the sums checked
  // below must come from the total_tokens column and not from adding the parts. The value list
  // follows the column order, with protocol last.
  void Add(std::string_view ts, std::string_view provider, std::string_view protocol,
           std::string_view model, std::int64_t total) const {
    Exec(
        "INSERT INTO request_stats (timestamp, provider, model, input_tokens, output_tokens, "
        "total_tokens, protocol) VALUES (?, ?, ?, 1, 2, ?, ?)",
        {ts, provider, model, total, protocol});
  }
};

TEST_F(StatsTest, BucketsLabelsAndFilters) {
  dao::StatsQueryDAO stats(DB());
  // With no rows the sums must come back as zero, not as NULL or an error.
  Result<dao::StatsSummaryRecord> empty = stats.Summary(Context::Background(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->TotalRequests, 0);
  EXPECT_EQ(empty->TotalTokens, 0);

  // The first two rows carry a +08:00 offset. 09:05+08:00 is 01:05 in UTC, yet the hour label
  // expected below is 09:00, so buckets follow the time as written.
  Add("2025-03-14T09:05:00+08:00", "openai", "chat", "m1", 10);
  Add("2025-03-14T09:55:00.5+08:00", "openai", "responses", "m1", 30);
  Add("2025-03-15T23:59:59Z", "anthropic", "messages", "m2", 25);
  Add("2025-04-02T00:00:00Z", "openai", "chat", "m1", 5);

  struct Bucket {
    std::string granularity;
    std::vector<std::pair<std::string, std::int64_t>> labels;  // label, requests
  };
  // "fortnight" is an unknown granularity and falls back to days. Weeks are counted from the first
  // full week of January as 01, which puts 14 and 15 March 2025 in W10 and 2 April in W13; ISO
  // 8601 numbering would give 11 and 14.
  const Bucket buckets[] = {
      {"1h", {{"2025-03-14 09:00", 2}, {"2025-03-15 23:00", 1}, {"2025-04-02 00:00", 1}}},
      {"day", {{"2025-03-14", 2}, {"2025-03-15", 1}, {"2025-04-02", 1}}},
      {"fortnight", {{"2025-03-14", 2}, {"2025-03-15", 1}, {"2025-04-02", 1}}},
      {"month", {{"2025-03", 3}, {"2025-04", 1}}},
      {"week", {{"2025-W10", 3}, {"2025-W13", 1}}},
  };
  for (const Bucket& b : buckets) {
    Result<std::vector<dao::StatsAggregateRecord>> series =
        stats.TimeSeries(Context::Background(), {}, b.granularity);
    ASSERT_TRUE(series) << b.granularity;
    std::vector<std::pair<std::string, std::int64_t>> got;
    // Keeps label and request count in the order returned, so the comparison also fixes that
    // buckets come oldest first.
    for (const auto& r : *series) got.emplace_back(r.Label, r.Requests);
    EXPECT_EQ(got, b.labels) << b.granularity;
  }

  dao::StatsFilter until;
  // The upper bound is exclusive: the row at exactly this time is left out, and the two earlier
  // ones give 10 + 30 = 40 tokens.
  until.To = "2025-03-15T23:59:59Z";
  Result<dao::StatsSummaryRecord> before = stats.Summary(Context::Background(), until);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->TotalRequests, 2);
  EXPECT_EQ(before->TotalTokens, 40);
  dao::StatsFilter since;
  // The lower bound is inclusive, so the same instant now counts. Adjacent ranges can therefore
  // share a limit without counting a row twice. The provider filter drops the April row, leaving
  // 25 tokens.
  since.From = "2025-03-15T23:59:59Z";
  since.Provider = "anthropic";
  Result<dao::StatsSummaryRecord> from = stats.Summary(Context::Background(), since);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->TotalRequests, 1);
  EXPECT_EQ(from->TotalTokens, 25);

  Result<std::vector<dao::StatsAggregateRecord>> providers =
      stats.ByProvider(Context::Background(), {});
  ASSERT_TRUE(providers);
  // Groups are formed per provider and protocol: openai/responses with 30 tokens,
  // anthropic/messages with 25, openai/chat with 10 + 5 = 15. The largest total comes first,
  // although openai/chat has more requests.
  ASSERT_EQ(providers->size(), 3U);
  EXPECT_EQ((*providers)[0].Vendor, "openai");
  EXPECT_EQ((*providers)[0].Protocol, "responses");
  EXPECT_EQ((*providers)[0].TotalTokens, 30);
  EXPECT_TRUE((*providers)[0].Label.empty() && (*providers)[0].Model.empty());

  Result<std::vector<dao::StatsAggregateRecord>> models = stats.ByModel(Context::Background(), {});
  ASSERT_TRUE(models);
  // Two model names give three rows, because "m1" was used over two protocols and is split by
  // them.
  EXPECT_EQ(models->size(), 3U);

  Result<std::vector<dao::ProviderUsageRecord>> usage =
      stats.ProviderUsage(Context::Background(), {});
  ASSERT_TRUE(usage);
  // Unlike the grouping above, this one merges the protocols of a provider, so openai appears once
  // with all 3 requests and the time of its latest one.
  ASSERT_EQ(usage->size(), 2U);
  EXPECT_EQ((*usage)[0].Provider, "openai");
  EXPECT_EQ((*usage)[0].Requests, 3);
  EXPECT_EQ((*usage)[0].LastUsedAt, "2025-04-02T00:00:00Z");
}

TEST_F(StatsTest, RecentPagesNewestFirst) {
  // All rows share a timestamp, which leaves the id to decide the order.
  for (int i = 0; i < 45; ++i) Add("2025-01-01T00:00:00Z", "p", "x", "m", i);
  dao::StatsQueryDAO stats(DB());
  auto page = stats.Recent(Context::Background(), {}, 2, 20);
  ASSERT_TRUE(page);
  // The second member counts every matching row, not those on the page.
  EXPECT_EQ(page->second, 45);
  ASSERT_EQ(page->first.size(), 20U);
  // Ids run from 1 to 45. Page 1 of 20 holds 45 down to 26, so page 2 starts at 25 and ends at 6.
  EXPECT_EQ(page->first.front().ID, 25);
  EXPECT_EQ(page->first.back().ID, 6);
  // Add sets no session, and the missing value is read as an empty optional rather than an empty
  // string.
  EXPECT_FALSE(page->first.front().SessionID);
}

using ESMTest = StoreTest;

TEST_F(ESMTest, ObjectiveRowsKeepCreationAndSessionOnUpdate) {
  db::Database db = DB();
  dao::ESMObjectiveRecord obj;
  obj.SessionID = "s1";
  obj.ESMID = "e1";
  obj.Objective = "ship";
  obj.Status = "active";
  obj.CreatedAt = "2025-01-01T00:00:00Z";
  obj.UpdatedAt = obj.CreatedAt;
  ASSERT_TRUE(dao::ESMDAO::Insert(Context::Background(), &db, &obj));
  // Update receives a changed creation time together with real changes; the row must take the
  // latter and keep its original 2025 date.
  obj.CreatedAt = "2030-01-01T00:00:00Z";
  obj.Status = "blocked";
  obj.RemainingWork = R"(["a"])";
  ASSERT_TRUE(dao::ESMDAO::Update(Context::Background(), &db, &obj));
  Result<dao::ESMObjectiveRecord> got = dao::ESMDAO::GetFrom(Context::Background(), &db, "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(got->Status, "blocked");
  EXPECT_EQ(got->RemainingWork, R"(["a"])");
  // A budget left unset is stored as NULL, so "no budget" stays distinct from a budget of zero.
  EXPECT_TRUE(Text("SELECT token_budget IS NULL FROM session_esm_objectives") == "1");

  // A missing objective is treated differently by the two calls: Update fails with db::ErrNoRows,
  // while Delete succeeds because the row is already absent.
  obj.SessionID = "s9";
  EXPECT_TRUE(
      IsError(dao::ESMDAO::Update(Context::Background(), &db, &obj).error(), db::ErrNoRows));
  EXPECT_TRUE(dao::ESMDAO::Delete(Context::Background(), &db, "s9"));
  EXPECT_EQ(dao::ESMDAO::GetFrom(Context::Background(), nullptr, "s1").error().message(),
            "esm database executor is nil");
  // A record with no fields set is refused before it can become a row.
  dao::ESMObjectiveRecord blank;
  EXPECT_EQ(dao::ESMDAO::Insert(Context::Background(), &db, &blank).error().message(),
            "esm objective record is invalid");
}

TEST_F(ESMTest, GuidanceIsSavedListedAndConsumedOnce) {
  for (int i = 0; i < 3; ++i) {
    ESMGuidance g;
    g.ID = "guidance-" + std::to_string(i);
    g.SessionID = "s1";
    // The padding must be gone from the stored text: "  note 0  " is read back as "note 0".
    // Creation times one second apart give the list a definite order.
    g.Guidance = "  note " + std::to_string(i) + "  ";
    g.CreatedAt = kNow + std::chrono::seconds(i);
    ASSERT_TRUE(SaveESMGuidance(Dir(), g));
  }
  ESMGuidance blank;
  blank.ID = "g";
  blank.SessionID = "s1";
  // Spaces alone count as missing guidance, so the text is judged after trimming.
  blank.Guidance = "   ";
  EXPECT_EQ(SaveESMGuidance(Dir(), blank).error().message(),
            "ESM guidance ID, session ID, and guidance are required");
  EXPECT_EQ(Text("SELECT guidance || '|' || status || '|' || COALESCE(consumed_at, '<null>') "
                 "FROM session_esm_guidance WHERE id = 'guidance-0'"),
            "note 0|pending|<null>");

  // Blank and unknown ids do not fail the call; the valid id beside them is still consumed.
  ASSERT_TRUE(ConsumeESMGuidance(Dir(), "s1", {"guidance-1", " ", "missing"}));
  // Kept for a later comparison, to show that consuming the same note again does not move its
  // time.
  const std::string first =
      Text("SELECT consumed_at FROM session_esm_guidance WHERE id = ?", {"guidance-1"});
  // A limit of 0 does not mean zero rows: both pending notes are returned, oldest first.
  Result<std::vector<ESMGuidance>> pending = ListESMGuidance(Dir(), "s1", "pending", 0);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2U);
  EXPECT_EQ((*pending)[0].ID, "guidance-0");
  EXPECT_EQ((*pending)[1].ID, "guidance-2");

  // With another owner's lease on the session, a real consume must fail with ErrRuntimeLeaseLost.
  // The empty list passes because it returns before the lease is looked at.
  AddForeignLease("s1");
  EXPECT_TRUE(ConsumeESMGuidance(Dir(), "s1", {}));  // nothing to do, nothing checked
  Status fenced = ConsumeESMGuidance(Dir(), "s1", {"guidance-0"});
  ASSERT_FALSE(fenced);
  EXPECT_TRUE(IsError(fenced.error(), lease::ErrRuntimeLeaseLost));
  // Removes the foreign lease so that the repeated consume below is not refused for that reason.
  Exec("DELETE FROM session_runtime_leases");
  ASSERT_TRUE(ConsumeESMGuidance(Dir(), "s1", {"guidance-1"}));
  EXPECT_EQ(Text("SELECT consumed_at FROM session_esm_guidance WHERE id = ?", {"guidance-1"}),
            first);
  // An empty status lists consumed and pending notes alike.
  Result<std::vector<ESMGuidance>> all = ListESMGuidance(Dir(), "s1", "", 501);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3U);
  // Only guidance-1 was consumed, since the fenced call left guidance-0 alone, so a time at index
  // 1 also confirms the creation order.
  ASSERT_TRUE((*all)[1].ConsumedAt);
}

using WorktreeRecordsTest = StoreTest;

TEST_F(WorktreeRecordsTest, CreateReadListUpdateDelete) {
  Worktree w;
  // The id is stored trimmed, and the status left empty here becomes "pending".
  w.ID = "  wt1 ";
  w.Name = "Beta";
  w.Directory = "/r/wt1";
  w.RepositoryRoot = "/r";
  Result<Worktree> made = CreateWorktreeRecord(Dir(), w);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->ID, "wt1");
  EXPECT_EQ(made->Status, "pending");
  ordered_json j = *made;
  // Fields left empty are omitted from the JSON instead of being written as empty strings.
  EXPECT_FALSE(j.contains("branch") || j.contains("projectId"));

  // The id is new but the directory is still "/r/wt1", so a directory can belong to one record
  // only.
  Worktree dup = w;
  dup.ID = "wt2";
  EXPECT_FALSE(CreateWorktreeRecord(Dir(), dup));
  w.RepositoryRoot = " ";
  EXPECT_EQ(CreateWorktreeRecord(Dir(), w).error().message(),
            "worktree id, directory, and repositoryRoot are required");

  // Written by hand to get values that the create call would not produce. wt3 copies the update
  // time of wt1 to force a tie, and has a creation time with a space and no zone; wt4 has one that
  // cannot be parsed.
  Exec(
      "INSERT INTO worktrees (id, repository_root, directory, name, created_at, updated_at) "
      "SELECT 'wt3', '/r', '/r/wt3', 'alpha', '2025-01-01 10:00:00', updated_at FROM "
      "worktrees WHERE id = 'wt1' UNION ALL SELECT 'wt4', '/other', '/o/wt4', 'x', "
      "'garbage', '2000-01-01T00:00:00Z'");
  Result<std::vector<Worktree>> listed = ListWorktrees(Dir(), "/r", "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  // Plain byte order would put "Beta" first, as capitals sort before small letters, so the name
  // comparison ignores case.
  EXPECT_EQ((*listed)[0].ID, "wt3");  // same update time: "alpha" before "Beta"
  Result<Worktree> old = GetWorktreeByDirectory(Dir(), "/r/wt3");
  ASSERT_TRUE(old);
  // The zoneless "2025-01-01 10:00:00" is read as UTC: 1735689600 for midnight plus 36000 seconds.
  EXPECT_EQ(old->CreatedAt, Time::FromUnix(1735725600));
  Result<Worktree> bad = GetWorktreeByID(Dir(), "wt4");
  ASSERT_TRUE(bad);
  // An unreadable time becomes the zero time and the record is still returned, so one bad value
  // does not hide a worktree.
  EXPECT_TRUE(bad->CreatedAt.IsZero());
  EXPECT_EQ(ListWorktrees(Dir(), "", "")->size(), 3U);

  EXPECT_EQ(UpdateWorktreeStatus(Dir(), "wt1", "  ", "").error().message(),
            "worktree id and status are required");
  ASSERT_TRUE(UpdateWorktreeStatus(Dir(), "wt1", "failed", "boom"));
  // Updating an unknown id succeeds without effect, as does the second delete below, so cleanup
  // code can repeat either call.
  ASSERT_TRUE(UpdateWorktreeStatus(Dir(), "none", "ready", ""));
  EXPECT_EQ(GetWorktreeByID(Dir(), "wt1")->Error, "boom");
  ASSERT_TRUE(DeleteWorktreeRecord(Dir(), "wt1"));
  ASSERT_TRUE(DeleteWorktreeRecord(Dir(), "wt1"));
  // A missing worktree is a successful result with an empty ID; callers have to test the ID, not
  // just the result.
  EXPECT_TRUE(GetWorktreeByID(Dir(), "wt1")->ID.empty());

  testsupport::TempDir empty;
  // Reading from a folder without a database gives the same empty record and must not create
  // sessions.db.
  Result<Worktree> nothing = GetWorktreeByID(empty.path().string(), "wt1");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->ID.empty());
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions.db"));
}

using DefaultSessionsTest = StoreTest;

TEST_F(DefaultSessionsTest, OnePerWorkDirectoryUntilItsSessionIsGone) {
  AddSession("s1");
  AddSession("s2");
  // Turns the three outcomes into text, so that a failed load shows as "<error>" and cannot be
  // mistaken for a directory without a default.
  auto load = [&](std::string_view work_dir) {
    auto got = LoadDefaultSession(Dir(), work_dir);
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->value_or("<none>") : "<error>";
  };
  EXPECT_EQ(load("/w"), "<none>");
  ASSERT_TRUE(StoreDefaultSession(Dir(), "/w", "s1"));
  // One session may be the default of several directories.
  ASSERT_TRUE(StoreDefaultSession(Dir(), "/other", "s1"));
  EXPECT_EQ(load("/w"), "s1");
  EXPECT_EQ(load("/w/"), "<none>") << "matched as given";
  // Storing again replaces the default of "/w" alone; "/other" keeps s1.
  ASSERT_TRUE(StoreDefaultSession(Dir(), "/w", "s2"));
  EXPECT_EQ(load("/w"), "s2");
  EXPECT_EQ(load("/other"), "s1");
  // A session deleted without its row (by a program that does not know the table) is no
  // default any longer.
  Exec("DELETE FROM sessions WHERE id = 's1'");
  EXPECT_EQ(load("/other"), "<none>");
}

TEST(DefaultSessions, ReadingAFolderWithoutDatabaseCreatesNone) {
  testsupport::TempDir dir;
  auto got = LoadDefaultSession(dir.path().string(), "/w");
  ASSERT_TRUE(got) << got.error().message();
  // The load itself succeeds and holds no value, so a folder not yet used is not an error.
  EXPECT_FALSE(*got);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions.db"));
}

}  // namespace
}  // namespace quarn::session
