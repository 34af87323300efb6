/*
 * Shares one index job between the thread that runs it and the threads that watch or await it. A
 * single mutex guards the progress and the result, and a cancellable context serves as the
 * completion signal. finish() stores the result before it cancels that context, and Wait() reads
 * the result only once the context has ended.
 */
#include "internal/agentruntime/knowledge/index_job.hpp"

#include <condition_variable>

namespace quarn::agentruntime::knowledge {

void to_json(ordered_json& j, const KnowledgeIndexProgress& p) {
  j = ordered_json::object();
  j["running"] = p.Running;
  if (!p.Phase.empty()) j["phase"] = p.Phase;
  j["filesTotal"] = p.FilesTotal;
  j["filesDone"] = p.FilesDone;
  j["chunks"] = p.Chunks;
  j["startedAt"] = p.StartedAt;
  if (!p.RunID.empty()) j["runId"] = p.RunID;
  if (!p.Error.empty()) j["error"] = p.Error;
}

KnowledgeIndexJob::KnowledgeIndexJob() {
  std::tie(done_, fire_done_) = Context::WithCancel(Context::Background());
  progress_.Running = true;
  progress_.StartedAt = Time::Now();
}

KnowledgeIndexProgress KnowledgeIndexJob::Progress(const KnowledgeIndexJob* job) {
  if (job == nullptr) return {};
  std::lock_guard lock(job->mu_);
  return job->progress_;
}

Result<store::KnowledgeSnapshot> KnowledgeIndexJob::Wait(const KnowledgeIndexJob* job,
                                                         const Context& ctx) {
  if (job == nullptr) return store::KnowledgeSnapshot{};
  if (!job->done_.IsDone()) {
    std::mutex wait_mu;
    std::condition_variable woken;
    bool wake = false;
    auto notify = [&] {
      std::lock_guard lock(wait_mu);
      wake = true;
      woken.notify_all();
    };
    CancelRegistration on_done = job->done_.OnCancel(notify);
    CancelRegistration on_ctx = ctx.OnCancel(notify);
    std::unique_lock lock(wait_mu);
    // The flag is set under wait_mu, so a signal that comes before this wait is still seen. The
    // mutex is locked only after both registrations, leaving a callback that runs during
    // registration free to take it.
    woken.wait(lock, [&] { return wake; });
  }
  // Tests the job rather than which callback fired, so a finished job wins when both contexts have
  // ended.
  if (!job->done_.IsDone()) return Fail(ContextError(ctx));
  std::lock_guard lock(job->mu_);
  if (job->err_) return Fail(*job->err_);
  return job->snapshot_;
}

void KnowledgeIndexJob::update(KnowledgeIndexJob* job,
                               const std::function<void(KnowledgeIndexProgress&)>& change) {
  if (job == nullptr || !change) return;
  std::lock_guard lock(job->mu_);
  change(job->progress_);
}

void KnowledgeIndexJob::finish(std::optional<Error> err, store::KnowledgeSnapshot snapshot) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    snapshot_ = std::move(snapshot);
    // The message is copied out before err is moved from.
    if (err) progress_.Error = err->message();
    err_ = std::move(err);
    progress_.Running = false;
  }
  // Outside the lock and after the result is stored, so a woken waiter finds it.
  fire_done_();
}

}  // namespace quarn::agentruntime::knowledge
