/*
 * Runs stored cron jobs when they fall due. A loop thread calls checkWith at the start and then at
 * each interval; it lists the jobs, claims those that are due or stale, and startJob hands each
 * claimed one to jobThreads_. runJob picks how a job is carried out, completeJob writes an outcome
 * to the store, and notify tells the observers. lifecycle_mu_ serialises Start and Stop, mu_
 * guards the running state, claims, observers and inFlight_, and jobs_mu_ guards the count that
 * shutdown waits on.
 */
#include "internal/cron/scheduler.hpp"

#include "internal/agent/owned_threads.hpp"
#include "internal/cron/schedule.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cron {
namespace {

using agentruntime::session::MaintenancePolicy;

constexpr std::chrono::hours kStaleAfter{24};
constexpr std::string_view kMaintenanceName = "Reclaim unreferenced attachment storage";
constexpr std::string_view kMaintenancePrompt =
    "Runtime-owned maintenance; never executed as an agent prompt.";

void logLine(const std::string& text) { log::Warn("cron", text); }

Error runLimitError() {
  return Error(Sprintf("cron run exceeded the %v limit", std::chrono::nanoseconds(kCronRunLimit)));
}

// Takes a job recorded as running for 24 hours as abandoned: with LastRun at Monday 10:00 it is
// stale from Tuesday 10:00. A running record without a LastRun does not count as stale.
bool isStaleRunning(const Time& now, const CronJob& job) {
  return job.LastStatus == kStatusRunning && !job.LastRun.IsZero() &&
         now - job.LastRun >= kStaleAfter;
}

// The run ended because the owner's shutdown let it go: its session wait was ended, or its
// context was cancelled once the owner's limit had passed.
bool isReleased(const Context& ctx, const std::optional<Error>& err) {
  // A run that ended without an error is not released even if shutdown has cancelled its context:
  // it has an outcome, and that is recorded.
  if (!err) return false;
  if (IsError(*err, ErrCronRunReleased)) return true;
  std::optional<Error> cause = ctx.Cause();
  return cause && IsError(*cause, ErrCronRunReleased);
}

// Without a next instant a job is due only if it has not run yet, which is how a one-shot job gets
// its single run. RunNow clears both times to get the same answer.
bool isDue(const Time& now, const CronJob& job) {
  if (!job.NextRun.IsZero()) return now >= job.NextRun;
  return job.LastRun.IsZero();
}

}  // namespace

std::vector<CronJob> UserVisibleJobs(std::vector<CronJob> jobs) {
  std::vector<CronJob> out;
  out.reserve(jobs.size());
  for (CronJob& job : jobs) {
    if (!agentruntime::session::IsMaintenanceCronJobID(job.ID)) out.push_back(std::move(job));
  }
  return out;
}

Scheduler::Scheduler(SchedulerOptions options)
    : store_(std::move(options.store)),
      manager_(std::move(options.manager)),
      jobHandler_(std::move(options.jobHandler)),
      interval_(options.interval.count() > 0 ? options.interval
                                             : std::chrono::nanoseconds(std::chrono::seconds(30))),
      sessionDir_(std::move(options.sessionDir)),
      clock_(std::move(options.clock)),
      unclaimedIDPrefixes_(std::move(options.unclaimedIDPrefixes)),
      jobThreads_(std::make_unique<agent::OwnedThreads>()) {}

// Stop returns at once when the scheduler is not running, yet RunNow can start runs in that state.
// The count is therefore waited on again before the members those runs use go away.
Scheduler::~Scheduler() {
  Stop();
  waitForJobs();
  jobThreads_.reset();
}

bool Scheduler::leftUnclaimed(const std::string& id) const {
  for (const std::string& prefix : unclaimedIDPrefixes_) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

Time Scheduler::now() const { return clock_ ? clock_() : Time::Now(); }

bool Scheduler::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Scheduler::SetMaintenancePolicy(MaintenancePolicy policy) {
  std::lock_guard lock(mu_);
  maintenance_ = std::move(policy);
}

void Scheduler::SetCompletionObserver(CompletionObserver observer) {
  std::lock_guard lock(mu_);
  completionObserver_ = std::move(observer);
}

void Scheduler::SetJobCompletionObserver(JobCompletionObserver observer) {
  std::lock_guard lock(mu_);
  jobObserver_ = std::move(observer);
}

// Returns a copy, so callers use it without holding mu_. runJob asks again for each maintenance
// run, so a policy set later reaches the next one.
MaintenancePolicy Scheduler::maintenancePolicy() const {
  std::lock_guard lock(mu_);
  if (maintenance_) return *maintenance_;
  return MaintenancePolicy{.ReclaimAttachmentStorage = true, .StorageReconcileSchedule = "@daily"};
}

void Scheduler::Start() {
  // Held to the end, so that a Stop cannot come between running_ turning true and loopThread_
  // being set.
  std::lock_guard lifecycle(lifecycle_mu_);
  Context loop_ctx;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    quit_ = false;
    // The two contexts end at different times. Stop cancels this one straight away, but the
    // release context, which is the parent of the runs, only once the grace has passed or the runs
    // are over.
    auto [stop_ctx, cancel] = Context::WithCancel(Context::Background());
    stopCtx_ = stop_ctx;
    stopCancel_ = cancel;
    auto [release_ctx, release] = Context::WithCancel(Context::Background());
    releaseCtx_ = release_ctx;
    releaseCancel_ = release;
    loop_ctx = release_ctx;
  }
  // Comes after mu_ is let go, because it reads the policy under mu_, and before the loop thread,
  // so that the first check can already find the maintenance job.
  if (store_) ensureMaintenanceJob();
  loopThread_ = std::jthread([this, loop_ctx](std::stop_token stop) { loop(stop, loop_ctx); });
}

// Without a grace the runs' context is not cancelled until they have ended, so the call waits for
// them for as long as they take.
void Scheduler::Stop(std::optional<std::chrono::nanoseconds> grace) {
  std::lock_guard lifecycle(lifecycle_mu_);
  CancelFunc cancel;
  CancelFunc release;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    quit_ = true;
    cancel = std::exchange(stopCancel_, CancelFunc());
    release = std::exchange(releaseCancel_, CancelFunc());
    stopCtx_.reset();
    releaseCtx_.reset();
  }
  quit_cv_.notify_all();
  if (cancel) cancel.Cancel(Error(ErrCronRunReleased));
  // The loop is joined before the runs are waited for, since a check still under way could start
  // another run. The loop needs mu_ but not lifecycle_mu_, so holding the latter here does not
  // block it.
  if (loopThread_.joinable()) loopThread_.join();
  // The runs are given the owner's limit to end by themselves; what still runs then is let go
  // for the next owner rather than failed by a shutdown that has nothing to do with it.
  if (grace && !waitForJobsFor(*grace) && release) release.Cancel(Error(ErrCronRunReleased));
  waitForJobs();
  if (release) release();
}

void Scheduler::loop(std::stop_token stop, const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // The loop's own stop context: a check that races with Stop still hands its runs a
  // context that Stop cancels, never a background one that Stop could wait on forever.
  auto quitting = [this] {
    std::lock_guard lock(mu_);
    return quit_;
  };
  if (!quitting()) checkWith(ctx);
  Clock::time_point next = Clock::now() + interval_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (quit_cv_.wait_until(lock, next, [this] { return quit_; })) return;
    }
    checkWith(ctx);
    // Like a ticker that keeps one pending tick: a check that outlasted the interval is
    // followed by one immediate check, not by a burst.
    const Clock::time_point now = Clock::now();
    // With a 30 s interval, a check begun at second 30 and done at 105 moves `next` to 60 and then
    // to 105, so one check follows at once and the one after it is due at 135.
    next += std::chrono::duration_cast<Clock::duration>(interval_);
    if (next <= now) next = now;
  }
}

void Scheduler::waitForJobs() {
  std::unique_lock lock(jobs_mu_);
  jobs_cv_.wait(lock, [this] { return jobsInFlight_ == 0; });
}

bool Scheduler::waitForJobsFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(jobs_mu_);
  return jobs_cv_.wait_for(lock, limit, [this] { return jobsInFlight_ == 0; });
}

Result<Scheduler::claimOutcome> Scheduler::claimJob(const std::string& id, const Time& now) {
  // A store that offers ClaimDue decides the claim itself and leaves nothing to release here. For
  // other stores claims_ prevents a second run, but within this scheduler alone.
  if (auto* claimer = dynamic_cast<dueJobClaimer*>(store_.get())) {
    const bool claimed = QUARN_TRY(claimer->ClaimDue(id, now));
    return claimOutcome{claimed, [] {}};
  }
  std::lock_guard lock(mu_);
  // The loser gets an empty release, so it cannot erase the holder's claim.
  if (claims_.contains(id)) return claimOutcome{false, [] {}};
  claims_.insert(id);
  return claimOutcome{true, [this, id] {
                        std::lock_guard lock(mu_);
                        claims_.erase(id);
                      }};
}

void Scheduler::startJob(const Context& ctx, CronJob job, std::function<void()> release) {
  {
    // Counted before the thread starts, so a Stop that comes right after already waits for this
    // run.
    std::lock_guard lock(jobs_mu_);
    ++jobsInFlight_;
  }
  auto [run_ctx, cancel_run] = Context::WithTimeout(ctx, kCronRunLimit);
  {
    std::lock_guard lock(mu_);
    // Entered before the run begins and erased only after executeJobContext returns, because
    // recordedError looks the run up here both when the outcome is stored and when observers are
    // told.
    inFlight_[job.ID] = runningJob{now(), run_ctx, cancel_run};
  }
  jobThreads_->Start([this, ctx = run_ctx, cancel = cancel_run, job = std::move(job),
                      release = std::move(release)](std::stop_token) {
    executeJobContext(ctx, job);
    {
      std::lock_guard lock(mu_);
      inFlight_.erase(job.ID);
    }
    cancel();
    release();
    // The count drops last, and the notify happens under the same lock. A destructor woken by it
    // cannot go on until this thread has finished with the scheduler's members.
    std::lock_guard lock(jobs_mu_);
    --jobsInFlight_;
    jobs_cv_.notify_all();
  });
}

void Scheduler::checkAndRun() {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    if (releaseCtx_) ctx = *releaseCtx_;
  }
  checkWith(ctx);
}

void Scheduler::checkWith(const Context& ctx) {
  if (!store_) return;
  Result<std::vector<CronJob>> jobs = store_->List();
  if (!jobs) {
    logLine(Sprintf("failed to list jobs: %v", jobs.error()));
    return;
  }
  const Time current = now();
  cancelOverdueRuns(current);
  for (CronJob& job : *jobs) {
    if (!job.Enabled || leftUnclaimed(job.ID)) continue;
    {
      // Still running here: a claim of ours never counts as stale.
      std::lock_guard lock(mu_);
      if (inFlight_.contains(job.ID)) continue;
    }
    const bool stale = isStaleRunning(current, job);
    // A running record that is not yet stale is left to whoever holds it. A stale one is claimed
    // without asking whether it is due.
    if (job.LastStatus == kStatusRunning && !stale) continue;
    if (!stale && !isDue(current, job)) continue;
    Result<claimOutcome> claim = claimJob(job.ID, current);
    if (!claim) {
      logLine(Sprintf("claim job %s: %v", job.ID, claim.error()));
      continue;
    }
    // Another process (or an earlier check) has it.
    if (!claim->claimed) continue;
    // `job` still has the status and times it was listed with before the claim, and putBack needs
    // those to undo it.
    startJob(ctx, std::move(job), std::move(claim->release));
  }
}

Status Scheduler::RunNow(const std::string& id) {
  if (!store_) return Fail("cron store unavailable");
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty()) return Fail("cron job id is required");
  CronJob job = QUARN_TRY(store_->Get(trimmed));
  if (leftUnclaimed(job.ID)) {
    return Fail(Sprintf("cron job %s is left to the scheduler that owns it", job.ID));
  }
  const Time current = now();
  bool running_here = false;
  {
    std::lock_guard lock(mu_);
    running_here = inFlight_.contains(job.ID);
  }
  if (running_here || (job.LastStatus == kStatusRunning && !isStaleRunning(current, job))) {
    return Fail(Errorf("%w: %s", Error(ErrCronJobAlreadyRunning), trimmed));
  }
  // Brings the record to the state isDue accepts, and switches a disabled job on. completeJob
  // switches it off again if it is one-shot. A released manual run is put back with these cleared
  // fields.
  job.Enabled = true;
  job.LastRun = Time();
  job.NextRun = Time();
  job.LastStatus.clear();
  job.LastError.clear();
  // The cleared record has to be stored before the claim, which hands the store just the id.
  QUARN_TRY(store_->Update(job));
  claimOutcome claim = QUARN_TRY(claimJob(job.ID, current));
  if (!claim.claimed) {
    claim.release();
    return Fail(Sprintf("cron job %s could not be claimed for a manual run", job.ID));
  }
  Context ctx;
  {
    std::lock_guard lock(mu_);
    if (releaseCtx_) ctx = *releaseCtx_;
  }
  startJob(ctx, std::move(job), std::move(claim.release));
  return Ok();
}

void Scheduler::executeJobContext(const Context& ctx, const CronJob& job) {
  auto [result, err] = runJob(ctx, job);
  // A released run has no outcome yet: the owner that runs it next tells the observers.
  if (isReleased(ctx, err)) return;
  // Observers get the recorded error, not the raw one, so a run that passed the limit is reported
  // to them as such.
  notify(job, result, recordedError(job.ID, err));
}

void Scheduler::cancelOverdueRuns(const Time& current) {
  std::vector<CancelFunc> overdue;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, run] : inFlight_) {
      // `overdue` keeps a later check from cancelling the run again and tells recordedError to
      // report the limit. Age is measured with now(), which clock_ can replace, separately from
      // the timeout in the run's own context.
      if (run.overdue || current - run.started < kCronRunLimit) continue;
      run.overdue = true;
      overdue.push_back(run.cancel);
    }
  }
  for (const CancelFunc& cancel : overdue) cancel.Cancel(runLimitError());
}

std::optional<Error> Scheduler::recordedError(const std::string& id,
                                              const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  auto it = inFlight_.find(id);
  if (it == inFlight_.end()) return err;
  const bool timed_out = it->second.ctx.IsDone() && it->second.ctx.Err() &&
                         IsError(*it->second.ctx.Err(), kDeadlineExceeded);
  // The limit takes precedence over whatever the run returned, a success included.
  if (it->second.overdue || timed_out) return runLimitError();
  return err;
}

// Tries maintenance jobs first, then the handler, then an A2A target, and the agent last. A
// handler that does not set Handled lets the job fall through to the next choice. The first three
// record their outcome through completeJob before returning.
std::pair<std::string, std::optional<Error>> Scheduler::runJob(const Context& ctx,
                                                               const CronJob& job) {
  std::string result;
  std::optional<Error> err;
  if (agentruntime::session::IsMaintenanceCronJobID(job.ID)) {
    auto outcome =
        agentruntime::session::RunMaintenanceCronJob(ctx, sessionDir_, job.ID, maintenancePolicy());
    if (outcome) {
      result = outcome->Output;
    } else {
      err = outcome.error();
    }
    completeJob(ctx, job, err);
    return {result, err};
  }
  if (jobHandler_) {
    JobHandlerOutcome handled = jobHandler_(ctx, job);
    if (handled.Handled) {
      completeJob(ctx, job, handled.Err);
      return {handled.Result, handled.Err};
    }
  }
  if (!job.A2ATarget.empty()) {
    if (Status sent = executeA2AJob(ctx, job); !sent) err = sent.error();
    completeJob(ctx, job, err);
    return {result, err};
  }
  // The agent job records its own outcome: before its durable run is finished.
  err = executeAgentJob(ctx, job, result);
  return {result, err};
}

void Scheduler::completeJob(const Context& ctx, const CronJob& job,
                            const std::optional<Error>& run_err) {
  if (isReleased(ctx, run_err)) {
    putBack(job);
    return;
  }
  const std::optional<Error> err = recordedError(job.ID, run_err);
  // Read afresh so that edits made to the job during the run survive; the outcome and the next run
  // are then set on that copy.
  Result<CronJob> fresh = store_->Get(job.ID);
  // Removed meanwhile: the outcome has nowhere to go.
  if (!fresh) return;
  CronJob updated = std::move(*fresh);
  ++updated.RunCount;
  if (err) {
    updated.LastStatus = std::string(kStatusFailed);
    updated.LastError = err->message();
  } else {
    updated.LastStatus = std::string(kStatusSuccess);
    updated.LastError.clear();
  }
  // "@every 30m" due at 10:00 and finished at 10:07 runs next at 10:37. A schedule that no longer
  // parses disables the job, just as a one-shot does.
  Result<ScheduleOutcome> next = ParseSchedule(updated.Schedule, now());
  if (!next || next->OneShot || updated.OneShot) {
    updated.Enabled = false;
    updated.NextRun = Time();
  } else {
    // Counted from the completion, not from the previous due instant.
    updated.NextRun = next->Next;
  }
  (void)store_->Update(updated);
}

void Scheduler::putBack(const CronJob& job) {
  Result<CronJob> fresh = store_->Get(job.ID);
  if (!fresh) return;
  // Only the claim is undone; a job whose run was recorded meanwhile stays as it is.
  if (fresh->LastStatus != kStatusRunning) return;
  CronJob back = std::move(*fresh);
  back.LastStatus = job.LastStatus;
  back.LastRun = job.LastRun;
  back.LastError = job.LastError;
  (void)store_->Update(back);
}

void Scheduler::notify(const CronJob& job, const std::string& result,
                       const std::optional<Error>& err) {
  CompletionObserver completion;
  JobCompletionObserver job_observer;
  {
    // The observers are copied under mu_ and called without it, so one that calls a setter does
    // not wait for a lock its own thread holds.
    std::lock_guard lock(mu_);
    completion = completionObserver_;
    job_observer = jobObserver_;
  }
  if (completion && !job.SessionID.empty()) completion(job.SessionID, result, err);
  if (job_observer) job_observer(job, result, err);
}

void Scheduler::ensureMaintenanceJob() {
  const MaintenancePolicy policy = maintenancePolicy();
  const std::string id(agentruntime::session::kArtifactStorageJobID);
  Result<CronJob> existing = store_->Get(id);
  if (!policy.ReclaimAttachmentStorage) {
    // A job that is already absent is the wanted state, so that error passes silently and other
    // errors are logged.
    if (!existing) {
      if (!isMissingCronJobError(existing.error())) {
        logLine(Sprintf("inspect maintenance job: %v", existing.error()));
      }
      return;
    }
    if (Status removed = store_->Delete(id); !removed && !isMissingCronJobError(removed.error())) {
      logLine(Sprintf("remove disabled maintenance job: %v", removed.error()));
    }
    return;
  }
  if (sessionDir_.empty()) return;
  std::string wanted(TrimSpace(policy.StorageReconcileSchedule));
  if (wanted.empty()) wanted = "@daily";

  // Sets the wanted schedule; an unusable one falls back to "@daily" with one log line.
  auto apply = [this, &wanted](CronJob& job) {
    job.Schedule = wanted;
    Status first = NormalizeJobSchedule(&job, now());
    if (first) return true;
    if (wanted == "@daily") return false;
    logLine(
        Sprintf("invalid maintenance schedule %q (%v); using %s", wanted, first.error(), "@daily"));
    job.Schedule = "@daily";
    return static_cast<bool>(NormalizeJobSchedule(&job, now()));
  };

  if (existing) {
    // An unchanged schedule keeps its stored NextRun. Recomputing "@every 36h" at each start would
    // push the run back whenever the process restarts.
    if (existing->Schedule == wanted) return;
    CronJob job = *existing;
    if (!apply(job)) return;
    if (Status st = store_->Update(job); !st) {
      logLine(Sprintf("update maintenance schedule: %v", st.error()));
    }
    return;
  }
  // Only a clear "missing" answer leads to creating the job; after another error it may well
  // exist.
  if (!isMissingCronJobError(existing.error())) {
    logLine(Sprintf("inspect maintenance job: %v", existing.error()));
    return;
  }
  CronJob job;
  job.ID = id;
  job.Name = std::string(kMaintenanceName);
  job.Prompt = std::string(kMaintenancePrompt);
  job.Mode = "yolo";
  job.Enabled = true;
  if (!apply(job)) return;
  if (Result<CronJob> created = store_->Create(job); !created) {
    logLine(Sprintf("project maintenance job: %v", created.error()));
  }
}

}  // namespace quarn::cron
