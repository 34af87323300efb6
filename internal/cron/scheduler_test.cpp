/*
 * Runs the scheduler over a real SQLite store in a directory of its own, with time moved by hand
 * instead of by waiting. A typical test puts jobs in the store, adjusts their rows with Update,
 * lets a check claim and start what is due, waits for the runs, then reads the rows back. Runs
 * happen on other threads, so what they share with a test is locked, handed over through promises
 * and latches, or read only after waitForJobs or Stop has returned. The later agent tests give the
 * scheduler no handler, so that jobs fall through to a real agent manager over a scripted
 * provider.
 */
#include "internal/cron/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "internal/agent/manager.hpp"
#include "internal/agent/subagent_test_support.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/cron/test_helpers.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/util/log.hpp"
#include "testsupport/scoped_env.hpp"

namespace quarn::cron {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
namespace maintenance = agentruntime::session;

// The scheduler's time, moved by the test.
class FakeClock {
 public:
  explicit FakeClock(Time t) : now_(t) {}
  Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }
  // The returned function keeps a pointer to this clock, so the clock must outlive every scheduler
  // built with it. The fixture owns the clock and the tests own the schedulers as locals, which go
  // first.
  std::function<Time()> Fn() {
    return [this] { return Now(); };
  }

 private:
  // Schedulers read the time from the threads that check and run jobs, and one test advances it
  // from inside a run.
  mutable std::mutex mu_;
  Time now_;
};

// Handles every job; records the ids it ran.
class RecordingHandler {
 public:
  // `body` supplies the run's error; without one the run succeeds. The function returned points
  // back to this object, so the handler must be declared before the scheduler that uses it.
  JobHandler Fn(std::function<std::optional<Error>(const Context&, const CronJob&)> body = {}) {
    return [this, body](const Context& ctx, const CronJob& job) {
      {
        // Held only for the push. The id is in Ran() while a body still blocks, and a blocked body
        // does not hold up other runs or a reader of Ran().
        std::lock_guard lock(mu_);
        ran_.push_back(job.ID);
      }
      // The text is set whether or not the body fails, so a failing run reports both, as in
      // "s1|done broken|boom".
      JobHandlerOutcome out{.Handled = true, .Result = "done " + job.ID, .Err = std::nullopt};
      if (body) out.Err = body(ctx, job);
      return out;
    };
  }
  std::vector<std::string> Ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ran_;
};

// Each test gets its own directory, clock and database. Schedulers built by Make share `store_`,
// which is how a test plays a second or a next owner of the same jobs.
class SchedulerTest : public ::testing::Test {
 protected:
  // The scheduler comes back stopped. With a null handler jobs go on to the agent path, where they
  // fail unless a manager is given.
  std::unique_ptr<Scheduler> Make(JobHandler handler,
                                  std::shared_ptr<agent::AgentManager> manager = nullptr) {
    SchedulerOptions o;
    o.store = store_;
    o.manager = std::move(manager);
    o.jobHandler = std::move(handler);
    // A test that calls Start therefore sees just the loop's immediate first check.
    o.interval = hours(1);  // the tests drive checks themselves
    o.sessionDir = dir_.path();
    o.clock = clock_.Fn();
    return std::make_unique<Scheduler>(std::move(o));
  }

  // An empty schedule makes a one-shot job, and a zero `next` leaves such a job due at the first
  // check. Other fields, such as SessionID, are set afterwards through Update. The job is returned
  // as the store created it, so it can serve as the "before" of a comparison.
  CronJob Put(std::string id, std::string schedule = "", Time next = Time()) {
    CronJob job;
    job.ID = std::move(id);
    job.Name = "job " + job.ID;
    job.Prompt = "say hello";
    job.Schedule = std::move(schedule);
    job.OneShot = job.Schedule.empty();
    job.Mode = "yolo";
    job.Enabled = true;
    job.NextRun = next;
    Result<CronJob> created = store_->Create(job);
    // The message is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : job;
  }

  // Dereferences the lookup unchecked, so the id must exist; a test that expects a missing job
  // asks `store_` directly.
  CronJob Stored(const std::string& id) { return *store_->Get(id); }

  // checkAndRun returns once the runs are started, so the wait is what makes their outcome
  // readable. A run that blocks until the test releases it needs the two calls made separately, or
  // this would never return.
  void Check(Scheduler& s) {
    s.checkAndRun();
    s.waitForJobs();
  }

  // Declared before `store_`, whose initialiser reads the path. Destruction goes the other way, so
  // the fixture lets go of its store before the directory object ends.
  session::testenv::SessionDir dir_;
  FakeClock clock_{At("2026-01-05T12:00:00Z")};
  std::shared_ptr<SQLiteCronStore> store_ = std::make_shared<SQLiteCronStore>(dir_.path());
};

TEST_F(SchedulerTest, OneShotJobRunsAtTheFirstCheckThenStaysDisabled) {
  RecordingHandler handler;
  auto s = Make(handler.Fn());
  Put("once");
  Check(*s);
  CronJob after = Stored("once");
  EXPECT_FALSE(after.Enabled);
  EXPECT_TRUE(after.NextRun.IsZero());
  EXPECT_EQ(after.RunCount, 1);
  EXPECT_EQ(after.LastStatus, "success");
  EXPECT_EQ(after.LastRun, clock_.Now());
  // A second claim would put "once" in the list twice.
  Check(*s);
  EXPECT_EQ(handler.Ran(), std::vector<std::string>{"once"});
}

TEST_F(SchedulerTest, IntervalJobIsNextDueOneIntervalAfterItsRunEnded) {
  RecordingHandler handler;
  // Moving the clock inside the run makes its start and its end differ, which is what tells the
  // two possible bases of the next time apart.
  auto s = Make(handler.Fn([this](const Context&, const CronJob&) {
    clock_.Advance(minutes(10));  // the run takes ten minutes
    return std::nullopt;
  }));
  const Time start = clock_.Now();
  Put("hourly", "@every 1h", start);
  Check(*s);
  CronJob after = Stored("hourly");
  EXPECT_TRUE(after.Enabled);
  // Started at 12:00 and ended at 12:10, the run is followed by one at 13:10, 70 minutes after the
  // start. Counting from the start would give 13:00.
  EXPECT_EQ(after.NextRun, start + minutes(70));
  // LastRun is when the run began, not when it ended.
  EXPECT_EQ(after.LastRun, start);

  // Not due before its instant; due at it.
  clock_.Advance(minutes(59));
  // 12:10 plus 59 minutes is 13:09, one minute short.
  Check(*s);
  EXPECT_EQ(handler.Ran().size(), 1u);
  // Now exactly 13:10: a job is due at its instant, not only after it.
  clock_.Advance(minutes(1));
  Check(*s);
  EXPECT_EQ(handler.Ran().size(), 2u);
  EXPECT_EQ(Stored("hourly").RunCount, 2);
}

TEST_F(SchedulerTest, DisabledAndFreshlyRunningJobsAreSkippedStaleOnesRunAgain) {
  RecordingHandler handler;
  auto s = Make(handler.Fn());
  // Two days overdue, so that nothing but the Enabled flag can hold it back.
  CronJob disabled = Put("disabled", "@every 1h", clock_.Now() - hours(48));
  disabled.Enabled = false;
  ASSERT_TRUE(store_->Update(disabled));
  CronJob stuck = Put("stuck", "@every 1h", clock_.Now() - hours(30));
  stuck.LastStatus = "running";
  // Overdue as well, but its claim is 23 hours old, inside the 24-hour window in which a running
  // job belongs to whoever claimed it. This scheduler has no such run of its own, as after a crash
  // of the owner.
  stuck.LastRun = clock_.Now() - hours(23);
  ASSERT_TRUE(store_->Update(stuck));

  Check(*s);
  EXPECT_TRUE(handler.Ran().empty());
  clock_.Advance(hours(1));  // the claim is now 24 hours old
  Check(*s);
  EXPECT_EQ(handler.Ran(), std::vector<std::string>{"stuck"});
  EXPECT_EQ(Stored("stuck").LastStatus, "success");
  EXPECT_EQ(Stored("disabled").RunCount, 0);
}

TEST_F(SchedulerTest, FailuresAreRecordedAndObserversHearEveryRun) {
  RecordingHandler handler;
  auto s = Make(handler.Fn([](const Context&, const CronJob& job) -> std::optional<Error> {
    if (job.ID == "broken") return Error("boom");
    return std::nullopt;
  }));
  // The two jobs run on separate threads and call the observers from there, possibly at the same
  // time.
  std::mutex mu;
  std::vector<std::string> completions;
  std::vector<std::string> job_completions;
  s->SetCompletionObserver(
      [&](const std::string& session, const std::string& result, const std::optional<Error>& err) {
        std::lock_guard lock(mu);
        completions.push_back(session + "|" + result + "|" + (err ? err->message() : ""));
      });
  s->SetJobCompletionObserver(
      [&](const CronJob& job, const std::string&, const std::optional<Error>& err) {
        std::lock_guard lock(mu);
        job_completions.push_back(job.ID + "|" + (err ? err->message() : ""));
      });

  CronJob broken = Put("broken", "@every 1h", clock_.Now());
  broken.SessionID = "s1";
  ASSERT_TRUE(store_->Update(broken));
  // A schedule that no longer parses disables the job after its run.
  CronJob garbled = Put("garbled", "@every 1h", clock_.Now());
  // The job is still due by its NextRun, so it runs once; the text matters only when the following
  // time is worked out.
  garbled.Schedule = "every so often";
  ASSERT_TRUE(store_->Update(garbled));

  Check(*s);
  CronJob failed = Stored("broken");
  EXPECT_EQ(failed.LastStatus, "failed");
  EXPECT_EQ(failed.LastError, "boom");
  // A failed run does not take a recurring job off its schedule.
  EXPECT_TRUE(failed.Enabled);
  EXPECT_EQ(failed.RunCount, 1);
  CronJob disabled = Stored("garbled");
  EXPECT_EQ(disabled.LastStatus, "success");
  EXPECT_FALSE(disabled.Enabled);
  EXPECT_TRUE(disabled.NextRun.IsZero());

  std::lock_guard lock(mu);
  // Only the job of a session reaches the session observer.
  EXPECT_EQ(completions, std::vector<std::string>{"s1|done broken|boom"});
  // The runs may end in either order.
  std::sort(job_completions.begin(), job_completions.end());
  EXPECT_EQ(job_completions, (std::vector<std::string>{"broken|boom", "garbled|"}));
}

TEST_F(SchedulerTest, TwoSchedulersOverOneDatabaseRunADueJobOnce) {
  RecordingHandler handler;
  std::vector<std::unique_ptr<Scheduler>> schedulers;
  for (int i = 0; i < 2; ++i) {
    SchedulerOptions o;
    // Each scheduler opens a store object of its own, so the claim in the database is all that can
    // keep them apart, as between two processes.
    o.store = std::make_shared<SQLiteCronStore>(dir_.path());
    o.jobHandler = handler.Fn();
    o.sessionDir = dir_.path();
    o.clock = clock_.Fn();
    schedulers.push_back(std::make_unique<Scheduler>(std::move(o)));
  }
  for (int i = 0; i < 5; ++i) Put("job-" + std::to_string(i), "@every 1h", clock_.Now());
  // Holds both threads until the second arrives, so that the checks overlap as far as possible.
  std::latch go(2);
  {
    // The threads join at the end of this block. Waiting for jobs before that could miss runs a
    // check had yet to start.
    std::vector<std::jthread> checks;
    for (auto& s : schedulers) {
      checks.emplace_back([&go, raw = s.get()] {
        go.arrive_and_wait();
        raw->checkAndRun();
      });
    }
  }
  for (auto& s : schedulers) s->waitForJobs();
  std::vector<std::string> ran = handler.Ran();
  std::sort(ran.begin(), ran.end());
  // A job claimed twice would appear twice here, and one that both schedulers passed over would be
  // absent.
  EXPECT_EQ(ran, (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3", "job-4"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Stored("job-" + std::to_string(i)).RunCount, 1);
}

TEST_F(SchedulerTest, StopWaitsForARunThatEndsWithinTheOwnersLimit) {
  std::promise<void> entered;
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  RecordingHandler handler;
  auto s = Make(handler.Fn([&](const Context& ctx, const CronJob&) -> std::optional<Error> {
    // A promise can be set only once, so a second run of the job would throw here instead of
    // passing unnoticed.
    entered.set_value();
    finished.wait();
    // Had Stop cancelled the run, the cause would become its error and the "success" below would
    // fail.
    if (auto cause = ctx.Cause()) return *cause;
    return std::nullopt;
  }));
  // A plain int is enough: it is written on the job's thread and read after Stop, which returns
  // once every run has ended.
  int told = 0;
  s->SetJobCompletionObserver([&](const CronJob&, const std::string&, const auto&) { ++told; });
  Put("long");
  s->Start();  // the first check runs at once
  entered.get_future().wait();

  // The owner's shutdown never cuts the run short while its limit lasts.
  std::future<void> stopped =
      std::async(std::launch::async, [&] { s->Stop(std::chrono::hours(1)); });
  // Timing out is the expected result: Stop is still blocked on the run, which cannot end before
  // `finish` is set.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  finish.set_value();
  stopped.wait();
  EXPECT_FALSE(s->IsRunning());
  CronJob after = Stored("long");
  EXPECT_EQ(after.LastStatus, "success") << after.LastError;
  EXPECT_EQ(after.RunCount, 1);
  EXPECT_EQ(told, 1);
  s->Stop();  // a second stop does nothing
}

TEST_F(SchedulerTest, ARunStillGoingAtTheLimitIsReleasedForTheNextOwner) {
  std::promise<void> entered;
  RecordingHandler handler;
  auto s = Make(handler.Fn([&](const Context& ctx, const CronJob&) -> std::optional<Error> {
    entered.set_value();
    ctx.Wait();  // a run that would go on for hours
    return ContextError(ctx);
  }));
  int told = 0;
  s->SetJobCompletionObserver([&](const CronJob&, const std::string&, const auto&) { ++told; });
  const CronJob before = Put("hours", "@every 1h", clock_.Now() - minutes(1));
  s->Start();
  entered.get_future().wait();
  // The run ends only through its context, so these 20 milliseconds must pass and the release must
  // follow before Stop returns.
  s->Stop(std::chrono::milliseconds(20));
  // Put back as it was listed: due, never run, nothing failed; nobody was told.
  CronJob after = Stored("hours");
  EXPECT_EQ(after.LastStatus, before.LastStatus);
  EXPECT_EQ(after.LastError, "");
  EXPECT_EQ(after.RunCount, 0);
  EXPECT_TRUE(after.LastRun.IsZero());
  // The old due time has to survive along with the status. A row left "running" would keep other
  // owners away until its claim was 24 hours old.
  EXPECT_EQ(after.NextRun, before.NextRun);
  EXPECT_TRUE(after.Enabled);
  EXPECT_EQ(told, 0);

  // The next owner, over the same database, takes it at its first check.
  RecordingHandler next_handler;
  auto next = Make(next_handler.Fn());
  // The clock has not moved: the job is taken because it is a minute overdue again, not because a
  // claim went stale.
  Check(*next);
  EXPECT_EQ(next_handler.Ran(), (std::vector<std::string>{"hours"}));
  after = Stored("hours");
  EXPECT_EQ(after.LastStatus, "success") << after.LastError;
  EXPECT_EQ(after.RunCount, 1);
}

TEST_F(SchedulerTest, AJobStillRunningHereIsNeverStartedAgain) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RecordingHandler handler;
  // A run that does not honour its context: it outlives the stale window in this process.
  auto s = Make(handler.Fn([&](const Context&, const CronJob&) -> std::optional<Error> {
    entered.set_value();
    released.wait();
    return std::nullopt;
  }));
  Put("sticky", "@every 1h", clock_.Now());
  s->checkAndRun();
  entered.get_future().wait();
  // Past both the 23-hour run limit and the 24-hour stale window, so the stored row alone would
  // allow a new claim.
  clock_.Advance(hours(25));
  s->checkAndRun();  // its claim is older than 24 hours, but the run is ours and alive
  Status again = s->RunNow("sticky");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsError(again.error(), ErrCronJobAlreadyRunning));
  // Must come before the wait below, since this run ends in no other way.
  release.set_value();
  s->waitForJobs();
  EXPECT_EQ(handler.Ran(), std::vector<std::string>{"sticky"});
  CronJob after = Stored("sticky");
  EXPECT_EQ(after.RunCount, 1);
  // The body returned no error, yet the run counts as failed: the check at 25 hours marked it
  // overdue, and the limit's error is recorded in place of its own outcome.
  EXPECT_EQ(after.LastStatus, "failed");
  EXPECT_EQ(after.LastError, "cron run exceeded the 23h0m0s limit");
}

TEST_F(SchedulerTest, ARunAtTheLimitIsCancelledAndRecordedBeforeAnotherSchedulerCanClaim) {
  std::promise<void> entered;
  RecordingHandler first_handler;
  auto first =
      Make(first_handler.Fn([&](const Context& ctx, const CronJob&) -> std::optional<Error> {
        entered.set_value();
        ctx.Wait();
        return ContextError(ctx);
      }));
  RecordingHandler second_handler;
  auto second = Make(second_handler.Fn());
  // The long period keeps the job from falling due again during the test. Ended at hour 23, it is
  // next due at hour 71, so a run by the second scheduler at hour 24 could only come from a stale
  // claim.
  Put("long", "@every 48h", clock_.Now());
  first->checkAndRun();
  entered.get_future().wait();
  clock_.Advance(hours(22));
  first->checkAndRun();
  EXPECT_EQ(Stored("long").LastStatus, "running");
  clock_.Advance(hours(1));  // 23 hours: the run's limit
  // The limit is measured by the scheduler's clock and noticed during a check, so it takes this
  // call to cancel the waiting run.
  first->checkAndRun();
  first->waitForJobs();
  CronJob after = Stored("long");
  EXPECT_EQ(after.LastStatus, "failed");
  EXPECT_EQ(after.LastError, "cron run exceeded the 23h0m0s limit");
  clock_.Advance(hours(1));  // where the claim would have gone stale
  Check(*second);
  EXPECT_TRUE(second_handler.Ran().empty());
  EXPECT_EQ(Stored("long").RunCount, 1);
}

TEST_F(SchedulerTest, RunNowRunsAtOnceOutsideTheSchedule) {
  RecordingHandler handler;
  auto s = Make(handler.Fn());
  // Disabled, not due for a day: runs anyway and stays enabled. The scheduler is stopped.
  CronJob later = Put("later", "@daily", clock_.Now() + hours(24));
  later.Enabled = false;
  later.LastError = "old";
  ASSERT_TRUE(store_->Update(later));
  // The spaces around the id are trimmed before the lookup.
  ASSERT_TRUE(s->RunNow("  later "));
  s->waitForJobs();
  CronJob after = Stored("later");
  EXPECT_TRUE(after.Enabled);
  EXPECT_EQ(after.LastStatus, "success");
  EXPECT_EQ(after.LastError, "");
  // The next time comes from the schedule, counted from the run: the midnight after 12:00 on the
  // 5th, not the stored 12:00 on the 6th.
  EXPECT_EQ(after.NextRun, At("2026-01-06T00:00:00Z").In(clock_.Now().OffsetSeconds()));

  CronJob busy = Put("busy", "@daily", clock_.Now() + hours(24));
  busy.LastStatus = "running";
  // An hour-old claim is fresh, so the manual run is refused on the row alone, although this
  // scheduler has no such run in flight.
  busy.LastRun = clock_.Now() - hours(1);
  ASSERT_TRUE(store_->Update(busy));
  Status refused = s->RunNow("busy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cron job is already running: busy");
  EXPECT_TRUE(IsError(refused.error(), ErrCronJobAlreadyRunning));

  // Blank counts as empty once trimmed.
  EXPECT_EQ(s->RunNow(" ").error().message(), "cron job id is required");
  EXPECT_EQ(s->RunNow("ghost").error().message(), "cron job \"ghost\" not found");
  EXPECT_EQ(handler.Ran(), std::vector<std::string>{"later"});
}

TEST_F(SchedulerTest, StartKeepsTheMaintenanceJobInStepWithThePolicy) {
  const std::string id(maintenance::kArtifactStorageJobID);
  auto s = Make(nullptr);
  // The job is written during Start, so a Start and Stop pair is enough to bring the row in line.
  // The pairs below repeat this because a policy takes effect only at the next Start.
  s->Start();
  s->Stop();
  Result<CronJob> job = store_->Get(id);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->Name, "Reclaim unreferenced attachment storage");
  EXPECT_EQ(job->Prompt, "Runtime-owned maintenance; never executed as an agent prompt.");
  EXPECT_EQ(job->Schedule, "@daily");
  EXPECT_EQ(job->Mode, "yolo");
  EXPECT_TRUE(job->Enabled);
  EXPECT_TRUE(job->SessionID.empty());
  EXPECT_FALSE(job->NextRun.IsZero());
  // The job is in the store but left out of what users are shown.
  EXPECT_TRUE(UserVisibleJobs(*store_->List()).empty());

  {
    log::CaptureForTest capture;
    s->SetMaintenancePolicy(
        {.ReclaimAttachmentStorage = true, .StorageReconcileSchedule = "@every 6h"});
    s->Start();
    s->Stop();
    EXPECT_EQ(store_->Get(id)->Schedule, "@every 6h");
    s->SetMaintenancePolicy(
        {.ReclaimAttachmentStorage = true, .StorageReconcileSchedule = "sometimes"});
    s->Start();
    s->Stop();
    // The unusable schedule falls back to the default; it does not keep the "@every 6h" set just
    // before.
    EXPECT_EQ(store_->Get(id)->Schedule, "@daily");
    EXPECT_NE(capture.Text().find("[cron] invalid maintenance schedule \"sometimes\" ("),
              std::string::npos)
        << capture.Text();
    // The parser's own message stands between the two fragments and is left open.
    EXPECT_NE(capture.Text().find("); using @daily"), std::string::npos) << capture.Text();
  }

  s->SetMaintenancePolicy({.ReclaimAttachmentStorage = false, .StorageReconcileSchedule = ""});
  s->Start();
  s->Stop();
  // With reclaiming switched off, Start removes the job it had created earlier.
  EXPECT_TRUE(isMissingCronJobError(store_->Get(id).error()));
}

TEST_F(SchedulerTest, MaintenanceJobRunsThroughTheRuntime) {
  auto s = Make(nullptr);
  s->Start();
  s->Stop();
  CronJob job = Stored(std::string(maintenance::kArtifactStorageJobID));
  // Makes the job due now, so that a direct check on the stopped scheduler picks it up.
  job.NextRun = clock_.Now();
  ASSERT_TRUE(store_->Update(job));
  std::string result;
  s->SetJobCompletionObserver(
      [&](const CronJob&, const std::string& text, const auto&) { result = text; });
  Check(*s);
  CronJob after = Stored(job.ID);
  EXPECT_EQ(after.LastStatus, "success") << after.LastError;
  EXPECT_TRUE(result.starts_with("reclaimed 0 unreferenced attachment directories")) << result;
  EXPECT_TRUE(after.Enabled);
}

// Agent jobs run through a real agent manager over a scripted provider.
class AgentJobTest : public SchedulerTest {
 protected:
  // Builds a manager whose agents all talk to one scripted provider. It answers with a fixed text
  // or, while `block_` is set, holds the call until its context is cancelled and then returns no
  // events.
  void SetUp() override {
    auto model = std::make_shared<provider::Model>();
    model->ID = "m";
    model->ContextWindow = 200000;
    model->MaxTokens = 4096;
    provider_ = std::make_shared<agent::testing::RoutingProvider>(
        [this](const Context& ctx, const provider::ChatParams&) {
          if (block_) {
            // The latch starts at one and must not be counted below zero, so a test may have only
            // one blocked call.
            started_.count_down();
            ctx.Wait();
            return std::vector<provider::StreamEvent>{};
          }
          return agent::testing::Say("hello from cron");
        });
    auto factory = agent::NewAgentFactoryWithOptions(provider_, model, nullptr, nullptr, "", "",
                                                     agent::AgentFactoryOptions{});
    manager_ = agent::AgentManager::New(factory);
  }

  // Keeps the agents away from the real home directory while a test runs.
  testsupport::ScopedEnv home_{"HOME", dir_.path().c_str()};
  std::shared_ptr<agent::testing::RoutingProvider> provider_;
  std::shared_ptr<agent::AgentManager> manager_;
  // Provider calls read this without a lock, so change it only while no run is in flight: before
  // Start, or after Stop has returned.
  bool block_ = false;
  std::latch started_{1};
};

TEST_F(AgentJobTest, AgentJobWithoutSessionRunsAFreshAgent) {
  auto s = Make(nullptr, manager_);
  std::string result;
  s->SetJobCompletionObserver(
      [&](const CronJob&, const std::string& text, const auto&) { result = text; });
  // With no session the run takes no admission and leaves no durable run; only the job's row and
  // the observer show its outcome.
  CronJob job = Put("ask");
  job.WorkDir = dir_.path();
  ASSERT_TRUE(store_->Update(job));
  Check(*s);
  EXPECT_EQ(Stored("ask").LastStatus, "success") << Stored("ask").LastError;
  EXPECT_EQ(result, "hello from cron");
  EXPECT_EQ(manager_->Count(), 0u);  // the agent was destroyed after its run
  ASSERT_EQ(provider_->Calls().size(), 1u);
  EXPECT_EQ(agent::testing::FirstUserText(provider_->Calls()[0]), "say hello");
}

TEST_F(AgentJobTest, AgentJobInASessionRecordsADurableRun) {
  auto created = session::Manager::New(dir_.path(), dir_.path());
  ASSERT_TRUE(created->InitWithID("sess-1"));
  auto s = Make(nullptr, manager_);
  CronJob job = Put("in-session");
  job.SessionID = "sess-1";
  ASSERT_TRUE(store_->Update(job));
  // The job's row is written before the durable run is finished, so polling the row for "success"
  // could find the run still "running". Waiting for the whole job avoids that.
  Check(*s);
  EXPECT_EQ(Stored("in-session").LastStatus, "success") << Stored("in-session").LastError;
  Result<std::vector<session::SessionRun>> runs =
      session::ListSessionRuns(dir_.path(), "sess-1", 10);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_TRUE(runs->front().ID.starts_with("cron_")) << runs->front().ID;
  EXPECT_EQ(runs->front().Status, "completed");
  EXPECT_EQ(runs->front().Source, "cron");
  EXPECT_EQ(runs->front().Mode, "yolo");
  EXPECT_EQ(runs->front().WorkDir, dir_.path());  // from the session's header
}

TEST_F(AgentJobTest, WithoutAnAgentManagerTheJobFails) {
  auto s = Make(nullptr);
  Put("orphan");
  Check(*s);
  EXPECT_EQ(Stored("orphan").LastStatus, "failed");
  EXPECT_EQ(Stored("orphan").LastError, "create agent: agent manager unavailable");
}

TEST_F(AgentJobTest, BadModeFailsThePolicy) {
  auto s = Make(nullptr, manager_);
  CronJob job = Put("odd-mode");
  job.Mode = "reckless";
  ASSERT_TRUE(store_->Update(job));
  // The policy error stops executeAgentJob before it creates an agent, which is why the provider
  // hears nothing.
  Check(*s);
  EXPECT_TRUE(Stored("odd-mode").LastError.starts_with("resolve cron execution policy: "))
      << Stored("odd-mode").LastError;
  EXPECT_TRUE(provider_->Calls().empty());
}

TEST_F(AgentJobTest, AnAgentRunPastTheOwnersLimitIsReleasedAndRunsAgainElsewhere) {
  block_ = true;
  auto created = session::Manager::New(dir_.path(), dir_.path());
  ASSERT_TRUE(created->InitWithID("sess-2"));
  auto s = Make(nullptr, manager_);
  CronJob job = Put("endless");
  job.SessionID = "sess-2";
  ASSERT_TRUE(store_->Update(job));
  s->Start();
  started_.wait();  // the agent is waiting for its provider
  // The agent's context descends from the run's, so the release at the limit reaches the blocked
  // provider call and lets the agent end.
  s->Stop(std::chrono::milliseconds(50));  // returns once the run has wound up
  CronJob after = Stored("endless");
  EXPECT_EQ(after.LastStatus, "");
  EXPECT_EQ(after.LastError, "");
  EXPECT_EQ(after.RunCount, 0);
  EXPECT_TRUE(after.Enabled);
  Result<std::vector<session::SessionRun>> runs =
      session::ListSessionRuns(dir_.path(), "sess-2", 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  // The job's row is put back as if never run, but the durable run stays as history. It reads
  // "cancelled" rather than "failed" because the run's context had ended.
  EXPECT_EQ(runs->front().Status, "cancelled");

  // The next owner runs it to its end: the job's record ends in success.
  block_ = false;
  auto next = Make(nullptr, manager_);
  Check(*next);
  after = Stored("endless");
  EXPECT_EQ(after.LastStatus, "success") << after.LastError;
  EXPECT_EQ(after.RunCount, 1);
  runs = session::ListSessionRuns(dir_.path(), "sess-2", 10);
  ASSERT_TRUE(runs);
  // The retry opens a durable run with an id of its own, so the cancelled one remains; the newest
  // is listed first.
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(runs->front().Status, "completed");
}

TEST_F(AgentJobTest, AWaitForABusySessionEndsAtStopAndLeavesTheJobDue) {
  auto created = session::Manager::New(dir_.path(), dir_.path());
  ASSERT_TRUE(created->InitWithID("sess-3"));
  // Held to the end of the test, so the job can never be admitted and its wait can end only by
  // cancellation.
  Result<agentruntime::execution::GuardPtr> held =
      agentruntime::execution::AcquireExecutionAdmission(Context::Background(), dir_.path(),
                                                         "sess-3");
  ASSERT_TRUE(held) << held.error().message();
  auto s = Make(nullptr, manager_);
  CronJob job = Put("waiting");
  job.SessionID = "sess-3";
  ASSERT_TRUE(store_->Update(job));
  s->Start();
  // Claimed: its thread now waits for the session.
  ASSERT_TRUE(session::testenv::WaitFor([&] { return Stored("waiting").LastStatus == "running"; }));
  // The row reads "running" from the claim on, so Stop may come before the job's thread has begun
  // to wait. executeAgentJob checks `quit_` for that case and cancels the wait itself.
  s->Stop();  // without a limit: the wait still ends at once, the job never began
  CronJob after = Stored("waiting");
  EXPECT_EQ(after.LastStatus, "");
  EXPECT_EQ(after.RunCount, 0);
  EXPECT_TRUE(after.LastRun.IsZero());
  // A failed admission returns before any agent is created.
  EXPECT_TRUE(provider_->Calls().empty());
}

TEST_F(SchedulerTest, JobsLeftToAnotherOwnerAreNeitherClaimedNorRun) {
  // A scheduler without the handler for these jobs, over the shared store.
  SchedulerOptions o;
  o.store = store_;
  o.interval = hours(1);
  o.sessionDir = dir_.path();
  o.clock = clock_.Fn();
  // Built by hand because Make has no parameter for these prefixes.
  o.unclaimedIDPrefixes = {"knowledge-base-index:"};
  Scheduler s(std::move(o));
  // Both jobs are equally overdue, so only the prefix can explain why one runs and the other does
  // not.
  const Time due = clock_.Now() - minutes(1);
  CronJob index = Put("knowledge-base-index:kb-1", "@every 1m", due);
  Put("plain", "@every 1m", due);
  Check(s);
  CronJob after = Stored(index.ID);
  EXPECT_EQ(after.LastStatus, "");
  EXPECT_EQ(after.RunCount, 0);
  EXPECT_TRUE(after.LastRun.IsZero());
  EXPECT_EQ(after.NextRun, due);
  EXPECT_TRUE(after.Enabled);
  // The same check did run the ordinary job (it fails here: no agent manager).
  EXPECT_EQ(Stored("plain").RunCount, 1);
  // A manual run respects the prefixes too, and is refused before the row is touched.
  Status manual = s.RunNow(index.ID);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().message(),
            "cron job knowledge-base-index:kb-1 is left to the scheduler that owns it");
  EXPECT_EQ(Stored(index.ID).LastStatus, "");
}

}  // namespace
}  // namespace quarn::cron
