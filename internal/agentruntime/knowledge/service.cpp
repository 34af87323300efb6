/*
 * Runs the indexing of knowledge bases, in the background or on the caller's thread, and reads
 * runs, sources and graph answers back from the store under one session directory. StartIndex
 * allows one background job per base and keeps at most one more waiting; when a job ends, its own
 * thread starts the waiting one. The Index calls skip this job table and run at once under the
 * caller's context. One mutex guards the jobs, the waiting sources, the thread list and the closed
 * flag, and another guards the settings. Shutdown closes the service to new jobs, cancels the
 * running ones and joins their threads.
 */
#include "internal/agentruntime/knowledge/service.hpp"

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/index_run.hpp"
#include "internal/agentruntime/knowledge/librarian_session.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

// Applying this twice does no harm, which matters as a queued source passes through it both when
// queued and when run.
std::string IndexSourceOrDefault(std::string_view source) {
  return source.empty() ? std::string("acp") : std::string(source);
}

}  // namespace

Result<std::unique_ptr<KnowledgeBaseService>> NewKnowledgeBaseServiceWithProviderFactory(
    std::string_view session_dir, int max_files, std::int64_t max_file_bytes, int max_chunk_bytes,
    const config::Settings* settings, KnowledgeBaseProviderFactory provider_factory,
    KnowledgeIndexRunner runner) {
  if (TrimSpace(session_dir).empty()) {
    return Fail("knowledge base session directory is required");
  }
  if (max_files <= 0 || max_file_bytes <= 0 || max_chunk_bytes <= 0) {
    return Fail("knowledge base index limits must be positive");
  }
  // The service keeps its own immutable copy, so the caller may change or free its settings
  // afterwards. Null is accepted and leaves the service without settings.
  std::shared_ptr<const config::Settings> copy;
  if (settings != nullptr) copy = std::make_shared<const config::Settings>(*settings);
  return std::make_unique<KnowledgeBaseService>(
      CleanPath(session_dir), KnowledgeBaseIndexPolicy{max_files, max_file_bytes, max_chunk_bytes},
      std::move(copy), std::move(provider_factory), std::move(runner));
}

KnowledgeBaseService::KnowledgeBaseService(std::string session_dir, KnowledgeBaseIndexPolicy policy,
                                           std::shared_ptr<const config::Settings> settings,
                                           KnowledgeBaseProviderFactory provider_factory,
                                           KnowledgeIndexRunner runner)
    : session_dir_(std::move(session_dir)),
      policy_(policy),
      settings_(std::move(settings)),
      provider_factory_(std::move(provider_factory)),
      runner_(std::move(runner)) {
  // Background jobs run under this context and not under the one given to StartIndex, so a job
  // outlives the request that started it and ends early only through end_lifetime_.
  std::tie(lifetime_, end_lifetime_) = Context::WithCancel(Context::Background());
}

// Job threads hold a raw this, and destroying a joinable std::thread ends the process, so they
// have to be joined before the members go. After an explicit Shutdown this finds an empty list.
KnowledgeBaseService::~KnowledgeBaseService() { Shutdown(); }

void KnowledgeBaseService::SetSettings(const config::Settings* settings) {
  std::shared_ptr<const config::Settings> copy;
  if (settings != nullptr) copy = std::make_shared<const config::Settings>(*settings);
  // The copy is made before the lock is taken. Readers that already hold the old settings keep
  // them alive through their own pointer.
  std::unique_lock lock(settings_mu_);
  settings_ = std::move(copy);
}

std::shared_ptr<const config::Settings> KnowledgeBaseService::currentSettings() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
}

Result<std::shared_ptr<KnowledgeIndexJob>> KnowledgeBaseService::StartIndex(
    const Context& ctx, std::string_view base_id, std::string_view source) {
  // The caller's context serves only this lookup. An unknown or disabled base fails here, before
  // any job state is touched.
  const store::KnowledgeBase base = QUARN_TRY(store::GetKnowledgeBase(ctx, session_dir_, base_id));
  if (!base.Spec.Enabled) return Fail(Errorf("%w: %s", Error(kKnowledgeBaseDisabled), base.ID));
  std::lock_guard lock(index_jobs_mu_);
  // Read under the lock that Shutdown sets it under, so no thread can join the list once Shutdown
  // has taken it.
  if (closed_) return Fail("knowledge base service is shut down");
  const std::string id(base_id);
  if (const auto it = index_jobs_.find(id);
      it != index_jobs_.end() && !it->second->Done().IsDone()) {
    // There is one waiting place per base and the latest source wins: three calls during a run
    // lead to one further run, with the third call's source. The caller gets the job now running,
    // not the one that will follow.
    index_pending_.insert_or_assign(id, IndexSourceOrDefault(source));
    return it->second;
  }
  return startIndexJobLocked(id, std::string(source));
}

// The caller must hold index_jobs_mu_. The new thread needs that lock in afterIndexJob, so it
// cannot get there before its job and its list entry are both in place.
std::shared_ptr<KnowledgeIndexJob> KnowledgeBaseService::startIndexJobLocked(
    const std::string& base_id, const std::string& source) {
  reapJobThreadsLocked();
  auto job = std::make_shared<KnowledgeIndexJob>();
  // Replaces the finished job of this base; whoever still holds the old one keeps it through the
  // shared pointer.
  index_jobs_.insert_or_assign(base_id, job);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  // The strings are captured by value, as the references may end with the caller while the thread
  // runs on.
  std::thread thread([this, job, base_id, source, exited] {
    Result<store::KnowledgeSnapshot> result =
        runIndex(lifetime_, base_id, IndexSourceOrDefault(source), job.get());
    // The job must be finished before afterIndexJob, which starts the waiting run only when it
    // finds the base's job done.
    if (result) {
      job->finish(std::nullopt, std::move(*result));
    } else {
      job->finish(std::move(result).error(), {});
    }
    afterIndexJob(base_id);
    // Has to be the last statement. Set before afterIndexJob, it would let a holder of the lock
    // join this thread while it waits for that same lock, or let the thread try to join itself
    // when it starts the next job.
    exited->store(true);
  });
  job_threads_.push_back(JobThread{std::move(thread), std::move(exited)});
  return job;
}

void KnowledgeBaseService::afterIndexJob(const std::string& base_id) {
  std::lock_guard lock(index_jobs_mu_);
  const auto pending = index_pending_.find(base_id);
  if (pending == index_pending_.end()) return;
  std::string source = std::move(pending->second);
  index_pending_.erase(pending);
  if (closed_) return;
  const auto it = index_jobs_.find(base_id);
  // Between a job's finish and this lock, StartIndex may already have started another job for the
  // base. A second one beside it would break the one-job rule, so the entry taken out above is put
  // back.
  if (it == index_jobs_.end() || it->second->Done().IsDone()) {
    startIndexJobLocked(base_id, source);
    return;
  }
  // A job started in the meantime; its own end starts the queued one.
  index_pending_.insert_or_assign(base_id, std::move(source));
}

void KnowledgeBaseService::reapJobThreadsLocked() {
  // Only threads past their last statement: joining returns at once and never waits on a
  // thread that still wants this lock.
  std::erase_if(job_threads_, [](JobThread& t) {
    // Threads still at work stay in the list for a later call. Without this sweep the list would
    // grow by one ended thread per run until Shutdown.
    if (!t.exited->load()) return false;
    t.thread.join();
    return true;
  });
}

// Must not be called from a job thread, for instance by a runner through the service it is given:
// the thread would try to join itself.
void KnowledgeBaseService::Shutdown() {
  std::vector<JobThread> threads;
  {
    std::lock_guard lock(index_jobs_mu_);
    closed_ = true;
    index_pending_.clear();
  }
  // Cancelled before the joins, which would otherwise wait for whole index runs to complete.
  end_lifetime_();
  // A finishing job may still start none now (closed_), so the list only shrinks.
  {
    std::lock_guard lock(index_jobs_mu_);
    // The threads are moved out so that the joins below run without the lock, which each ending
    // thread still needs in afterIndexJob.
    threads = std::move(job_threads_);
    job_threads_.clear();
  }
  for (JobThread& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

std::shared_ptr<KnowledgeIndexJob> KnowledgeBaseService::IndexJob(std::string_view base_id) const {
  std::lock_guard lock(index_jobs_mu_);
  const auto it = index_jobs_.find(base_id);
  // A finished job stays here until the next one replaces it; null means none was started for this
  // base.
  return it == index_jobs_.end() ? nullptr : it->second;
}

std::pair<KnowledgeIndexProgress, bool> KnowledgeBaseService::IndexProgress(
    std::string_view base_id) const {
  std::shared_ptr<KnowledgeIndexJob> job = IndexJob(base_id);
  if (!job) return {{}, false};
  // Running and the figures come from one reading. A base without a job and one whose job has
  // ended both give false.
  KnowledgeIndexProgress progress = job->Progress();
  if (!progress.Running) return {{}, false};
  return {std::move(progress), true};
}

Result<store::KnowledgeSnapshot> KnowledgeBaseService::runIndex(const Context& ctx,
                                                                const std::string& base_id,
                                                                const std::string& source,
                                                                KnowledgeIndexJob* job) {
  // job is null for calls that report no progress, so a custom runner has to accept that.
  if (!runner_) return indexDurable(ctx, *this, base_id, source, job);
  return runner_(ctx, *this, base_id, source, job);
}

Result<store::KnowledgeSnapshot> KnowledgeBaseService::Index(const Context& ctx,
                                                             std::string_view base_id) {
  return IndexDurable(ctx, base_id, "acp");
}

Result<store::KnowledgeSnapshot> KnowledgeBaseService::IndexDurable(const Context& ctx,
                                                                    std::string_view base_id,
                                                                    std::string_view source) {
  return IndexDurableWithProgress(ctx, base_id, source, nullptr);
}

Result<store::KnowledgeSnapshot> KnowledgeBaseService::IndexDurableWithProgress(
    const Context& ctx, std::string_view base_id, std::string_view source, KnowledgeIndexJob* job) {
  return runIndex(ctx, std::string(base_id), IndexSourceOrDefault(source), job);
}

// Holds at most one entry, the active snapshot under the ID of the run that made it, so that a
// listed run can be matched to it. A snapshot that cannot be loaded gives an empty map and not an
// error, and the runs are still listed.
std::map<std::string, store::KnowledgeSnapshot> KnowledgeBaseService::activeSnapshotLookup(
    const Context& ctx, const store::KnowledgeBase& base) const {
  std::map<std::string, store::KnowledgeSnapshot> lookup;
  if (TrimSpace(base.ActiveSnapshotID).empty()) return lookup;
  Result<store::KnowledgeSnapshot> snapshot =
      store::GetKnowledgeSnapshot(ctx, session_dir_, base.ActiveSnapshotID);
  if (!snapshot || TrimSpace(snapshot->RunID).empty()) return lookup;
  // The pair builds its key first, so RunID is copied before the snapshot is moved from.
  lookup.emplace(snapshot->RunID, std::move(*snapshot));
  return lookup;
}

Result<std::vector<KnowledgeIndexRun>> KnowledgeBaseService::IndexRuns(const Context& ctx,
                                                                       std::string_view base_id,
                                                                       std::int64_t limit) const {
  const store::KnowledgeBase base = QUARN_TRY(store::GetKnowledgeBase(ctx, session_dir_, base_id));
  // Filtered in the query, so that librarian questions never push index runs out.
  const std::vector<store::SessionRun> runs = QUARN_TRY(store::ListSessionRunsWithIDPrefix(
      session_dir_, KnowledgeLibrarianSessionID(base.ID, base.Spec.RootDir),
      kKnowledgeIndexRunPrefix, limit));
  // Loaded once for the whole list, not once per run.
  const auto lookup = activeSnapshotLookup(ctx, base);
  std::vector<KnowledgeIndexRun> out;
  out.reserve(runs.size());
  for (const store::SessionRun& run : runs) {
    out.push_back(knowledgeIndexRunFromSessionRun(run, lookup, base.ActiveSnapshotID));
  }
  return out;
}

Result<KnowledgeIndexRun> KnowledgeBaseService::IndexRun(const Context& ctx,
                                                         std::string_view base_id,
                                                         std::string_view run_id) const {
  const std::string id(TrimSpace(run_id));
  // An ID without the index-run prefix is turned away before the store is read.
  if (id.empty() || !id.starts_with(kKnowledgeIndexRunPrefix)) {
    return Fail(kKnowledgeBaseUnindexed);
  }
  const store::KnowledgeBase base = QUARN_TRY(store::GetKnowledgeBase(ctx, session_dir_, base_id));
  const std::optional<store::SessionRun> run =
      QUARN_TRY(store::GetSessionRunContext(ctx, session_dir_, id));
  // A run of another base's session gets the same error as a missing one.
  if (!run || run->SessionID != KnowledgeLibrarianSessionID(base.ID, base.Spec.RootDir)) {
    return Fail(kKnowledgeBaseUnindexed);
  }
  return knowledgeIndexRunFromSessionRun(*run, activeSnapshotLookup(ctx, base),
                                         base.ActiveSnapshotID);
}

Status KnowledgeBaseService::ClearIndex(const Context& ctx, std::string_view base_id) const {
  // Leaves the job table alone: a running job goes on, and IndexJob still returns the last one.
  return store::ClearKnowledgeBaseIndex(ctx, session_dir_, base_id);
}

Result<std::vector<store::KnowledgeSource>> KnowledgeBaseService::Sources(
    const Context& ctx, std::string_view base_id) const {
  return store::ListKnowledgeSources(ctx, session_dir_, base_id);
}

Result<store::KnowledgeGraphQuery> KnowledgeBaseService::Query(const Context& ctx,
                                                               std::string_view base_id,
                                                               std::string_view query,
                                                               int limit) const {
  return store::QueryKnowledgeGraph(ctx, session_dir_, base_id, query, limit);
}

}  // namespace quarn::agentruntime::knowledge
