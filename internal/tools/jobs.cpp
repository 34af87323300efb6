/*
 * Keeps started processes as numbered jobs that can be listed, described and killed. AddJob
 * registers a process, StartWaiter runs the function that waits for it, and MarkDone stores the
 * outcome that Status and Detail print. The job map, each job's results and the waiter list have
 * separate locks, and threads are joined with none of them held. Old jobs are swept and finished
 * waiters reaped only when a new job is added.
 */
#include "internal/tools/jobs.hpp"

#include <cctype>
#include <cmath>
#include <cstring>

#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

// Whole seconds since `start`, written as "0s", "42s", "1m5s", "2h0m7s".
std::string Elapsed(const Time& start, const Time& now) {
  auto d = now - start;
  // Rounds to the nearest second, with ties going to the even one: 1.6 s shows as 2s, and 2.5 s
  // also as 2s.
  auto seconds = std::chrono::round<std::chrono::seconds>(d);
  return FormatDuration(seconds);
}

// "2025-03-01 14:05:09" in local time.
std::string LocalStamp(const Time& t) {
  std::string text = FormatRFC3339(t.Local());
  // The first 19 characters hold date and time, and index 10 is the "T" between them. Shorter text
  // is returned as it is, since resizing would pad it with NULs.
  if (text.size() < 19) return text;
  text.resize(19);
  text[10] = ' ';
  return text;
}

}  // namespace

int64_t ExitCodeOf(const ExitStatus& status) { return status.signaled ? -1 : status.exit_code; }

std::optional<Error> ExitError(const ExitStatus& status) {
  // The signal is tested first, so a killed command is never described by its exit code.
  if (status.signaled) {
    std::string name = ::strsignal(status.signal);
    // The cast is needed because tolower is undefined for negative char values.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name);
  }
  if (status.exit_code != 0) return Error(Sprintf("exit status %d", status.exit_code));
  return std::nullopt;
}

// Members are initialized in the order they are declared, with PID before process_, so the pid is
// read while `process` still owns the object. Without a process the PID is 0.
BackgroundJob::BackgroundJob(int64_t id, std::string command, std::unique_ptr<Process> process,
                             CancelFunc cancel, Time start_time)
    : ID(id),
      Command(std::move(command)),
      PID(process ? process->pid() : 0),
      StartTime(start_time),
      process_(std::move(process)),
      cancel_(std::move(cancel)) {}

// All results are stored under one lock, so a reader sees either a running job or a complete
// outcome. Without a status, exit_code_ keeps its initial 0.
void BackgroundJob::MarkDone(std::string stdout_data, std::string stderr_data,
                             std::optional<Error> err, std::optional<ExitStatus> status) {
  std::lock_guard lock(mu_);
  done_ = true;
  stdout_ = std::move(stdout_data);
  stderr_ = std::move(stderr_data);
  err_ = std::move(err);
  if (status) exit_code_ = ExitCodeOf(*status);
}

bool BackgroundJob::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::string BackgroundJob::Status(const Time& now) const {
  std::lock_guard lock(mu_);
  // No end time is kept, so elapsed runs up to `now` for a finished job too.
  const std::string elapsed = Elapsed(StartTime, now);
  if (!done_) {
    return Sprintf("[%d] running (PID: %d, %s, elapsed: %s)", ID, PID, Command, elapsed);
  }
  std::string state =
      exit_code_ == 0 ? std::string("finished") : Sprintf("exited with code %d", exit_code_);
  return Sprintf("[%d] %s (PID: %d, %s, elapsed: %s)", ID, state, PID, Command, elapsed);
}

std::string BackgroundJob::Detail(const Time& now) const {
  std::lock_guard lock(mu_);
  std::string out;
  out += Sprintf("Job ID:    %d\n", ID);
  out += Sprintf("Command:   %s\n", Command);
  out += Sprintf("PID:       %d\n", PID);
  out += Sprintf("Started:   %s\n", LocalStamp(StartTime));
  out += Sprintf("Elapsed:   %s\n", Elapsed(StartTime, now));
  // Output and error are filled in only by MarkDone, so a running job stops here. Further down,
  // empty streams are left out along with their labels.
  if (!done_) {
    out += "Status:    running\n";
    return out;
  }
  out += exit_code_ == 0 ? std::string("Status:    finished (success)\n")
                         : Sprintf("Status:    finished (exit code %d)\n", exit_code_);
  if (!stdout_.empty()) out += Sprintf("STDOUT:\n%s\n", stdout_);
  if (!stderr_.empty()) out += Sprintf("STDERR:\n%s\n", stderr_);
  if (err_) out += Sprintf("Error: %s\n", err_->message());
  return out;
}

JobManager::JobManager(Clock clock) : clock_(std::move(clock)) {}

JobManager::~JobManager() {
  // Jobs cannot outlive the threads that wait for them: end those still running.
  std::list<Waiter> waiters;
  {
    // The list is taken out under the lock and worked on without it, so no join happens while
    // waiters_mu_ is held.
    std::lock_guard lock(waiters_mu_);
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) {
    if (waiter.finished->load()) continue;
    if (waiter.job->cancel_) waiter.job->cancel_();
    // The waiter functions get no stop token, so ending the process is what lets them return.
    // Without this the join below would last as long as the command.
    waiter.job->process().Kill();
  }
  waiters.clear();  // joins
}

Time JobManager::Now() const { return clock_ ? clock_() : Time::Now(); }

std::shared_ptr<BackgroundJob> JobManager::AddJob(std::unique_ptr<Process> process,
                                                  std::string command, CancelFunc cancel) {
  // Runs before mu_ is taken, so joining old threads does not hold up users of the job map.
  ReapWaiters();
  std::unique_lock lock(mu_);
  GCStaleJobsLocked();
  // Incremented before use, so the first job is 1. It never goes down, so a removed job's number
  // does not come back.
  ++next_id_;
  auto job = std::make_shared<BackgroundJob>(next_id_, std::move(command), std::move(process),
                                             std::move(cancel), Now());
  jobs_[next_id_] = job;
  return job;
}

// The list entry holds the job, so job and process stay alive until the thread is joined, even
// after RemoveJob or a sweep. The flag is shared with the thread and set as its last step, so a
// reaper that sees it has almost nothing to wait for.
void JobManager::StartWaiter(std::shared_ptr<BackgroundJob> job, std::function<void()> waiter) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(waiters_mu_);
  waiters_.push_back(Waiter{std::move(job), finished, std::jthread([finished, waiter = std::move(waiter)] {
                              waiter();
                              finished->store(true);
                            })});
}

void JobManager::ReapWaiters() {
  std::list<Waiter> done;
  {
    std::lock_guard lock(waiters_mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // Saved before the splice, after which `it` belongs to `done` and would lead the loop into
      // the wrong list.
      auto next = std::next(it);
      if (it->finished->load()) done.splice(done.end(), waiters_, it);
      it = next;
    }
  }
  done.clear();  // joins threads that have already returned
}

void JobManager::GCStaleJobsLocked() {
  const Time now = Now();
  // The first call has no last sweep and goes on. After a sweep at 0 s, a call at 299 s returns
  // here and one at 300 s sweeps again.
  if (last_gc_ && now - *last_gc_ < std::chrono::seconds(300)) return;
  last_gc_ = now;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const auto& job = it->second;
    // Age counts from the start, not the end: a job that ran for 40 minutes can go in the first
    // sweep after it finishes. Running jobs stay, whatever their age.
    if (job->IsDone() && now - job->StartTime > std::chrono::seconds(1800)) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<BackgroundJob> JobManager::GetJob(int64_t id) const {
  // The lock covers only the lookup. The returned pointer keeps the job valid if it is removed
  // from the map later.
  std::shared_lock lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<BackgroundJob>> JobManager::ListJobs() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<BackgroundJob>> out;
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

Status JobManager::KillJob(int64_t id) {
  auto job = GetJob(id);
  if (!job) return Fail(Sprintf("job %d not found", id));
  // Held from the done check through the kill, so MarkDone cannot record an end in between. The
  // mutex is not recursive, so cancel_ must not call back into this job's locking methods. done_
  // is left for MarkDone to set.
  std::lock_guard lock(job->mu_);
  if (job->done_) return Fail(Sprintf("job %d already finished", id));
  if (job->cancel_) job->cancel_();
  if (job->process_) job->process_->Kill();
  return Ok();
}

// Drops only the map entry and does not stop the process; KillJob must come first, as it finds the
// job through the map.
void JobManager::RemoveJob(int64_t id) {
  std::unique_lock lock(mu_);
  jobs_.erase(id);
}

}  // namespace quarn::tools
