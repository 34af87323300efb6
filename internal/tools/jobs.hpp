// Background shell commands held as numbered jobs, one manager per registry.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/process.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::tools {

/// The exit code shown for a finished command: its exit status, or -1 when a signal ended it.
int64_t ExitCodeOf(const ExitStatus& status);
/// The failure text of a command that did not exit with 0 ("exit status 2", "signal:
/// killed"); nothing for a clean exit.
std::optional<Error> ExitError(const ExitStatus& status);

/// One background command. ID, Command, PID and StartTime never change; the rest is set once
/// by MarkDone, under the job's own lock. Safe from any thread.
class BackgroundJob {
 public:
  BackgroundJob(int64_t id, std::string command, std::unique_ptr<Process> process,
                CancelFunc cancel, Time start_time);

  const int64_t ID;
  const std::string Command;
  /// The started process (for a sandboxed command, the bwrap process).
  const int64_t PID;
  const Time StartTime;

  /// Records the end: both kept outputs, the failure (none for a clean exit) and, when the
  /// process could be waited for, its exit status.
  void MarkDone(std::string stdout_data, std::string stderr_data, std::optional<Error> err,
                std::optional<ExitStatus> status);
  bool IsDone() const;
  /// "[1] running (PID: 42, npm run dev, elapsed: 1m5s)" or, once done,
  /// "[1] finished (...)" / "[1] exited with code 2 (...)". `now` gives the elapsed time.
  std::string Status(const Time& now) const;
  /// The detailed view of the jobs tool (labels aligned to column 12).
  std::string Detail(const Time& now) const;

  /// The process, for waiting and killing; owned by the job.
  Process& process() const { return *process_; }

 private:
  friend class JobManager;
  const std::unique_ptr<Process> process_;
  const CancelFunc cancel_;
  mutable std::mutex mu_;
  bool done_ = false;              // guarded by mu_
  int64_t exit_code_ = 0;          // guarded by mu_
  std::string stdout_, stderr_;    // guarded by mu_
  std::optional<Error> err_;       // guarded by mu_
};

/// The jobs of one registry, numbered from 1 and never reused. Owns the waiter thread of every
/// job; destroying the manager kills the jobs that still run (their whole process groups) and
/// joins the waiters. Lock order: the manager's lock before a job's lock. Safe from any thread.
class JobManager {
 public:
  using Clock = std::function<Time()>;
  /// `clock` stands in for the wall clock in tests.
  explicit JobManager(Clock clock = nullptr);
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  /// Registers a started process under the next number. Sweeps finished jobs that started more
  /// than 30 minutes ago, at most once every 5 minutes.
  std::shared_ptr<BackgroundJob> AddJob(std::unique_ptr<Process> process, std::string command,
                                        CancelFunc cancel);
  /// Runs `waiter` (which waits for `job` and marks it done) on a thread this manager owns.
  void StartWaiter(std::shared_ptr<BackgroundJob> job, std::function<void()> waiter);

  std::shared_ptr<BackgroundJob> GetJob(int64_t id) const;
  /// Every job, in no particular order.
  std::vector<std::shared_ptr<BackgroundJob>> ListJobs() const;
  /// Cancels the job's context and kills its process group. Errors: "job <n> not found",
  /// "job <n> already finished".
  [[nodiscard]] Status KillJob(int64_t id);
  /// Forgets a job; unknown numbers are ignored.
  void RemoveJob(int64_t id);
  Time Now() const;

 private:
  void GCStaleJobsLocked();  // with mu_ held for writing
  void ReapWaiters();

  const Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<BackgroundJob>> jobs_;  // guarded by mu_
  int64_t next_id_ = 0;                                      // guarded by mu_
  std::optional<Time> last_gc_;                              // guarded by mu_

  struct Waiter {
    std::shared_ptr<BackgroundJob> job;
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex waiters_mu_;
  std::list<Waiter> waiters_;  // guarded by waiters_mu_
};

}  // namespace quarn::tools
