/*
 * Exercises the SQLite store and the scoped view against a real database in a temporary directory.
 * The fixture gives each test its own directory and store; some tests open a second path to the
 * same data, through a raw DAO, another store object or a child process, to check what is shared.
 * The claim rules are first checked one case at a time, then under competition between two
 * processes and between eight threads, where exactly one claim may succeed.
 */
#include "internal/cron/store.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/cron/scoped_store.hpp"
#include "internal/cron/test_helpers.hpp"
#include "internal/dao/cron_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cron {
namespace {

using std::chrono::hours;

// Leaves CreatedAt, LastRun and NextRun unset, so Create fills in the creation time and the job
// counts as never run, which makes it claimable at once.
CronJob Job(std::string id, std::string session = "") {
  CronJob job;
  job.ID = std::move(id);
  job.SessionID = std::move(session);
  job.Name = "job " + job.ID;
  job.Prompt = "do it";
  job.Mode = "yolo";
  job.Enabled = true;
  return job;
}

class CronStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store_, whose initializer reads dir_.path(); members are initialized
  // in declaration order and destroyed in reverse.
  testsupport::TempDir dir_;
  std::shared_ptr<SQLiteCronStore> store_ = std::make_shared<SQLiteCronStore>(dir_.path().string());
};

TEST_F(CronStoreTest, CreateGetUpdateDeleteAndErrors) {
  CronJob fresh = Job("");
  fresh.Schedule = "@daily";
  // Midnight at +08:00 is 2026-01-05T16:00Z. The offset differs from what is read back, so the
  // equality below holds only because times compare as instants.
  fresh.NextRun = At("2026-01-06T00:00:00+08:00");
  Result<CronJob> created = store_->Create(fresh);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(std::regex_match(created->ID, std::regex("cron-[0-9a-f]{32}"))) << created->ID;
  EXPECT_FALSE(created->CreatedAt.IsZero());

  Result<CronJob> got = store_->Get(created->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Schedule, "@daily");
  EXPECT_EQ(got->NextRun, fresh.NextRun);
  // Times come back in UTC.
  EXPECT_EQ(got->NextRun.OffsetSeconds(), 0);
  EXPECT_EQ(got->CreatedAt, created->CreatedAt);

  got->Name = "renamed";
  got->RunCount = 4;
  ASSERT_TRUE(store_->Update(*got));
  EXPECT_EQ(store_->Get(created->ID)->Name, "renamed");
  EXPECT_EQ(store_->Get(created->ID)->RunCount, 4);

  // `got` still carries the stored ID, so this insert collides; it must fail with the id in the
  // message, not overwrite the row.
  Result<CronJob> duplicate = store_->Create(*got);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().message().starts_with("create cron job \"" + created->ID + "\": "))
      << duplicate.error().message();

  ASSERT_TRUE(store_->Delete(created->ID));
  const std::string missing = "cron job \"" + created->ID + "\" not found";
  EXPECT_EQ(store_->Get(created->ID).error().message(), missing);
  EXPECT_EQ(store_->Delete(created->ID).error().message(), missing);
  EXPECT_EQ(store_->Update(*got).error().message(), missing);
  EXPECT_TRUE(isMissingCronJobError(store_->Get("x").error()));
}

TEST_F(CronStoreTest, ListsNewestFirstAndReadsBadTimesAsZero) {
  CronJob older = Job("b");
  older.CreatedAt = At("2026-01-01T00:00:00Z");
  CronJob newer = Job("a");
  newer.CreatedAt = At("2026-01-02T00:00:00Z");
  CronJob tie = Job("c");
  tie.CreatedAt = At("2026-01-01T00:00:00Z");
  for (const CronJob& j : {older, newer, tie}) ASSERT_TRUE(store_->Create(j));

  // A row written by something else with a time text this program cannot read.
  dao::CronDAO raw(*dao::OpenRootDB(dir_.path().string()));
  dao::CronJobRecord odd;
  odd.ID = "d";
  odd.CreatedAt = "2025-12-31T00:00:00Z";
  odd.NextRun = "next tuesday";
  ASSERT_TRUE(raw.Create(Context::Background(), &odd));

  Result<std::vector<CronJob>> jobs = store_->List();
  ASSERT_TRUE(jobs);
  std::vector<std::string> ids;
  for (const CronJob& j : *jobs) ids.push_back(j.ID);
  // "a" is newest; "b" and "c" share a creation time, so the id decides between them; "d" is from
  // the day before and comes last, where back() picks it up below.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(jobs->back().NextRun.IsZero());
}

TEST_F(CronStoreTest, ClaimTakesOnlyDueOrStaleEnabledJobs) {
  const Time now = At("2026-01-05T12:00:00Z");
  struct Case {
    std::string name;
    bool enabled;
    std::string last_status;
    Time last_run;
    Time next_run;
    bool claimed;
  };
  // The pairs mark the edges of the rule. A next run equal to `now` is already due. Without a next
  // run, a job that never ran is claimed but one that has run is not. While running, only age
  // counts: at 23 hours the job is left alone although its next run is long past, at exactly 24 it
  // is taken although its next run is five hours ahead.
  const Case cases[] = {
      {"due", true, "success", now - hours(2), now - hours(1), true},
      {"due-now", true, "", Time(), now, true},
      {"not-yet", true, "", Time(), now + hours(1), false},
      {"never-ran", true, "", Time(), Time(), true},
      {"one-shot-ran", true, "success", now - hours(1), Time(), false},
      {"disabled", false, "", Time(), now - hours(1), false},
      {"disabled-stale", false, "running", now - hours(30), Time(), false},
      {"running-23h", true, "running", now - hours(23), now - hours(30), false},
      {"running-24h", true, "running", now - hours(24), now + hours(5), true},
  };
  for (const Case& c : cases) {
    CronJob job = Job(c.name);
    job.Enabled = c.enabled;
    job.LastStatus = c.last_status;
    job.LastRun = c.last_run;
    job.NextRun = c.next_run;
    job.LastError = "earlier failure";
    // All jobs are stored before the first claim, so a claim that touched more than its own row
    // would show up in the checks of later cases.
    ASSERT_TRUE(store_->Create(job));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> claimed = store_->ClaimDue(c.name, now);
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(*claimed, c.claimed);
    CronJob after = *store_->Get(c.name);
    if (c.claimed) {
      EXPECT_EQ(after.LastStatus, "running");
      // The claim restarts the 24-hour clock, so the second attempt below sees a job running for
      // zero hours.
      EXPECT_EQ(after.LastRun, now);
      EXPECT_EQ(after.LastError, "");
      // Claimed once: a second claim at the same instant finds it running.
      EXPECT_FALSE(*store_->ClaimDue(c.name, now));
    } else {
      EXPECT_EQ(after.LastStatus, c.last_status);
      EXPECT_EQ(after.LastError, "earlier failure");
    }
  }
  // The base store answers an unknown id with false and no error, unlike the scoped view, whose
  // ClaimDue looks the job up first and fails.
  EXPECT_FALSE(*store_->ClaimDue("no-such-job", now));
}

TEST_F(CronStoreTest, ScopedViewSeesOnlyItsSession) {
  ASSERT_TRUE(store_->Create(Job("mine", "s1")));
  ASSERT_TRUE(store_->Create(Job("theirs", "s2")));
  ASSERT_TRUE(store_->Create(Job("nobody's")));
  sessionScopedStore view(store_, "s1", "/work/s1");

  Result<std::vector<CronJob>> listed = view.List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, "mine");

  const std::string hidden = "cron job \"theirs\" not found";
  EXPECT_EQ(view.Get("theirs").error().message(), hidden);
  EXPECT_EQ(view.Delete("theirs").error().message(), hidden);
  EXPECT_EQ(view.ClaimDue("theirs", Time::Now()).error().message(), hidden);
  EXPECT_EQ(view.Update(*store_->Get("theirs")).error().message(), hidden);
  EXPECT_TRUE(store_->Get("theirs"));  // untouched
  EXPECT_EQ(view.Get("nobody's").error().message(), "cron job \"nobody's\" not found");

  // New jobs are stamped with the scope's session; the work directory only fills a gap.
  CronJob forged = Job("new", "s2");
  Result<CronJob> created = view.Create(forged);
  ASSERT_TRUE(created);
  EXPECT_EQ(store_->Get("new")->SessionID, "s1");
  EXPECT_EQ(store_->Get("new")->WorkDir, "/work/s1");
  CronJob own_dir = Job("own-dir");
  own_dir.WorkDir = "/elsewhere";
  ASSERT_TRUE(view.Create(own_dir));
  EXPECT_EQ(store_->Get("own-dir")->WorkDir, "/elsewhere");

  // "mine" has no next run and has never run, so it is due at whatever time the test executes.
  EXPECT_TRUE(*view.ClaimDue("mine", Time::Now()));
  ASSERT_TRUE(view.Delete("mine"));
  EXPECT_FALSE(store_->Get("mine"));

  // A view with no session sees only the jobs of no session.
  sessionScopedStore none(store_, "", "");
  listed = none.List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, "nobody's");
}

// The child process of the cross-process claim: waits for the go signal, then claims.
const bool kClaimRole =
    testsupport::RegisterChildRole("cron-claim", [](const std::vector<std::string>& args) {
      // The arguments arrive in the order the parent passes them: directory, job id, claim time as
      // text.
      SQLiteCronStore store(args.at(0));
      // Open the database before the race starts, so that both claims start together.
      (void)store.Get(args.at(1));
      testsupport::ChildSay("ready");
      testsupport::ChildWaitForStdinEnd();
      Result<bool> claimed = store.ClaimDue(args.at(1), parseCronTime(args.at(2)));
      // A separate exit code keeps a failed claim apart from a lost one, which prints "skipped"
      // and exits with 0.
      if (!claimed) return 2;
      testsupport::ChildSay(*claimed ? "claimed" : "skipped");
      return 0;
    });

TEST_F(CronStoreTest, TwoProcessesClaimADueJobOnce) {
  const Time now = At("2026-01-05T12:00:00Z");
  const std::string id = "race";
  CronJob job = Job(id);
  job.NextRun = now - hours(1);
  ASSERT_TRUE(store_->Create(job));
  auto child =
      testsupport::SelfChild::Start("cron-claim", {dir_.path().string(), id, formatCronTime(now)});
  ASSERT_TRUE(child) << child.error().message();
  // Waiting for this line means the child already has the database open when closing its stdin
  // releases it; otherwise its startup time would decide the race.
  ASSERT_TRUE((*child)->WaitForLine("ready")) << (*child)->Output();
  (*child)->CloseStdin();
  Result<bool> mine = store_->ClaimDue(id, now);
  ASSERT_TRUE(mine) << mine.error().message();
  // Wait for the exit before searching the output, since the child prints its result only after
  // its claim returns.
  Result<int> code = (*child)->Wait();
  ASSERT_TRUE(code);
  ASSERT_EQ(*code, 0) << (*child)->Output();
  const bool theirs = (*child)->Output().find("claimed") != std::string::npos;
  // Exactly one side must win: both true or both false makes the values equal and fails. "skipped"
  // does not contain "claimed", so the search cannot mistake a loss for a win.
  EXPECT_NE(*mine, theirs) << (*child)->Output();
  EXPECT_EQ(store_->Get(id)->LastStatus, "running");
}

TEST_F(CronStoreTest, ThreadsClaimADueJobOnce) {
  const Time now = At("2026-01-05T12:00:00Z");
  CronJob job = Job("threads");
  ASSERT_TRUE(store_->Create(job));
  std::atomic<int> wins{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread builds its own store over the same directory, so exclusion cannot come from
      // state inside one store object.
      SQLiteCronStore other(dir_.path().string());
      Result<bool> claimed = other.ClaimDue("threads", now);
      if (claimed && *claimed) ++wins;
    });
  }
  // Destroying a jthread joins it, so all eight claims are finished before `wins` is read.
  threads.clear();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace quarn::cron
