// The cron scheduler: a loop on its own thread that wakes at a fixed interval, claims every
// due job of its store (exclusively across processes through the store's claim) and runs each
// on a thread of its own, as a maintenance job, a job of the owner's handler, a message to a
// remote A2A agent or, by default, a prompt run by a fresh agent in the job's session. After a
// run it records the outcome in the job and tells the observers.
//
// Threads: Start and Stop may be called from any thread (they serialise on `lifecycle_mu_`,
// always taken before `mu_`); the setters and RunNow from any thread at any time. The store,
// the job handler and the observers are never called under `mu_`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/cron/job.hpp"
#include "internal/cron/store.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {
class AgentManager;
class OwnedThreads;
}  // namespace quarn::agent

namespace quarn::cron {

/// The cause of a manual run refused because the job is in progress; RunNow's error reads
/// "cron job is already running: <id>".
inline const ErrorKind ErrCronJobAlreadyRunning{"cron job is already running"};

/// The cause given to the runs still going when an owner's shutdown limit has passed: such a
/// run is released, not recorded, so that the next owner takes the job.
inline const ErrorKind ErrCronRunReleased{"cron run released at shutdown"};

/// How long one run may last. Below the 24 hours after which another scheduler may claim a
/// job again, so a live claim never goes stale: the run is cancelled and recorded first.
inline constexpr std::chrono::hours kCronRunLimit{23};

/// What a job handler answers. A job it does not recognise is not handled and runs as an
/// A2A or agent job; for a handled job the text is the result and the error the run's.
struct JobHandlerOutcome {
  bool Handled = false;
  std::string Result;
  std::optional<Error> Err;
};
/// Runs owner-specific jobs (such as knowledge-base index jobs) on the job's thread.
using JobHandler = std::function<JobHandlerOutcome(const Context& ctx, const CronJob& job)>;

/// Called once per run of a job of a session, on the job's thread.
using CompletionObserver = std::function<void(
    const std::string& session_id, const std::string& result, const std::optional<Error>& err)>;
/// Called once per run with the job as it was claimed, on the job's thread.
using JobCompletionObserver = std::function<void(const CronJob& job, const std::string& result,
                                                 const std::optional<Error>& err)>;

/// What the owner gives a scheduler.
struct SchedulerOptions {
  /// Where the jobs live; owners pass the SQLite store, which can claim. Required.
  std::shared_ptr<CronStore> store;
  /// Creates and destroys the agents of agent jobs; without one agent jobs fail.
  std::shared_ptr<agent::AgentManager> manager;
  /// Optional; consulted before A2A and agent jobs.
  JobHandler jobHandler;
  /// The loop's period; zero or less means 30 seconds.
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  /// Where agent jobs open their session and record durable runs, and what maintenance runs
  /// work on.
  std::string sessionDir;
  /// The current time; empty means Time::Now(). Tests drive time through it.
  std::function<Time()> clock;
  /// Jobs whose id starts with one of these belong to an owner with a handler for them: this
  /// scheduler never claims, runs or records them, so they wait for that owner.
  std::vector<std::string> unclaimedIDPrefixes;
};

/// Owned through a shared_ptr by its owner (and held by the cron tool). Stopped when built;
/// the destructor stops it.
class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// Ensures the maintenance job and starts the loop, which checks at once and then every
  /// interval. Does nothing while running.
  void Start();
  /// Ends the loop and ends the waits of agent jobs for a busy session at once; then waits up
  /// to `grace` (the owner's shutdown limit; none: without limit) for the runs in flight.
  /// A run still going then is cancelled and released: its job is put back as it was before
  /// its claim (due again, its run count and outcome unchanged), no observer is told, and its
  /// durable run ends "cancelled", so that the next owner runs it. A job whose session wait
  /// was ended is released the same way. Returns once every run has ended. Does nothing when
  /// not running. A stopped scheduler can be started again.
  void Stop(std::optional<std::chrono::nanoseconds> grace = std::nullopt);
  bool IsRunning() const;

  /// Runs one job at once, outside its schedule, also while stopped; the job stays enabled.
  /// Errors: "cron store unavailable", "cron job id is required", the store's, "cron job is
  /// already running: %s", "cron job %s could not be claimed for a manual run".
  [[nodiscard]] Status RunNow(const std::string& id);

  /// Takes effect at the next Start (the maintenance job) and the next maintenance run.
  void SetMaintenancePolicy(agentruntime::session::MaintenancePolicy policy);
  void SetCompletionObserver(CompletionObserver observer);
  void SetJobCompletionObserver(JobCompletionObserver observer);

  const std::shared_ptr<CronStore>& store() const { return store_; }

  /// One check on the calling thread: claims every due job and starts its run. The loop calls
  /// it; tests call it directly with a clock of their own.
  void checkAndRun();
  /// Blocks until no job started by this scheduler is in flight.
  void waitForJobs();
  /// The same, for at most `limit`; true when none is left.
  bool waitForJobsFor(std::chrono::nanoseconds limit);
  /// Runs one job on the calling thread and records its outcome (the job's thread body).
  void executeJobContext(const Context& ctx, const CronJob& job);

 private:
  struct claimOutcome {
    bool claimed = false;
    std::function<void()> release;
  };
  Time now() const;
  Result<claimOutcome> claimJob(const std::string& id, const Time& now);
  void startJob(const Context& ctx, CronJob job, std::function<void()> release);
  void loop(std::stop_token stop, const Context& ctx);
  void checkWith(const Context& ctx);
  agentruntime::session::MaintenancePolicy maintenancePolicy() const;
  void ensureMaintenanceJob();
  std::pair<std::string, std::optional<Error>> runJob(const Context& ctx, const CronJob& job);
  std::optional<Error> executeAgentJob(const Context& ctx, const CronJob& job, std::string& result);
  /// Records the run's outcome, or puts a released run's job back as it was listed.
  void completeJob(const Context& ctx, const CronJob& job, const std::optional<Error>& err);
  void putBack(const CronJob& job);
  void notify(const CronJob& job, const std::string& result, const std::optional<Error>& err);
  /// The run error as recorded: the limit's error for a run that reached kCronRunLimit.
  std::optional<Error> recordedError(const std::string& id, const std::optional<Error>& err);
  /// Cancels the runs of this scheduler that reached the limit by the clock.
  void cancelOverdueRuns(const Time& now);

  // A run in flight here, from its start to its outcome.
  struct runningJob {
    Time started;
    Context ctx;
    CancelFunc cancel;
    bool overdue = false;
  };

  const std::shared_ptr<CronStore> store_;
  const std::shared_ptr<agent::AgentManager> manager_;
  const JobHandler jobHandler_;
  const std::chrono::nanoseconds interval_;
  const std::string sessionDir_;
  const std::function<Time()> clock_;
  const std::vector<std::string> unclaimedIDPrefixes_;
  bool leftUnclaimed(const std::string& id) const;

  std::mutex lifecycle_mu_;  // serialises Start and Stop; taken before mu_
  mutable std::mutex mu_;
  bool running_ = false;                                                 // guarded by mu_
  bool quit_ = false;                                                    // guarded by mu_
  std::condition_variable quit_cv_;                                      // with mu_
  std::set<std::string> claims_;                                         // guarded by mu_
  std::map<std::string, runningJob> inFlight_;                           // guarded by mu_
  CompletionObserver completionObserver_;                                // guarded by mu_
  JobCompletionObserver jobObserver_;                                    // guarded by mu_
  std::optional<agentruntime::session::MaintenancePolicy> maintenance_;  // guarded by mu_
  // Cancelled when Stop begins: ends the agent jobs' waits for a busy session.
  std::optional<Context> stopCtx_;  // guarded by mu_
  CancelFunc stopCancel_;           // guarded by mu_
  // The parent of every run started while running; cancelled with ErrCronRunReleased once
  // the owner's shutdown limit has passed.
  std::optional<Context> releaseCtx_;  // guarded by mu_
  CancelFunc releaseCancel_;           // guarded by mu_

  std::jthread loopThread_;  // started by Start, joined by Stop (under lifecycle_mu_)
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  int64_t jobsInFlight_ = 0;                         // guarded by jobs_mu_
  std::unique_ptr<agent::OwnedThreads> jobThreads_;  // last: joined before the rest goes
};

/// `jobs` without the runtime's maintenance jobs, in order; every listing shown to users goes
/// through it.
std::vector<CronJob> UserVisibleJobs(std::vector<CronJob> jobs);

/// "POST <target>/a2a" of a "message/send" request carrying the prompt. Errors: "create
/// request: %w", "a2a request: %w", "a2a request: status %d", "decode response: %w", "a2a
/// error: %s".
[[nodiscard]] Status executeA2AJob(const Context& ctx, const CronJob& job);

}  // namespace quarn::cron
