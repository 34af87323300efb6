// KnowledgeBaseService: the one object through which the front ends, the scheduler and the
// knowledge tools reach knowledge bases. It runs at most one index job per base at a time
// and queues at most one re-index behind it; it lists a base's index runs and passes
// queries, source listings and clearing on to the knowledge-base store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agentruntime/knowledge/index_job.hpp"
#include "internal/agentruntime/knowledge/index_runs.hpp"
#include "internal/agentruntime/knowledge/store.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::knowledge {

struct knowledgeSourceFile;

/// The index limits; every caller passes 5000 files, 2 MiB and 6000 bytes.
struct KnowledgeBaseIndexPolicy {
  int MaxFiles = 5000;
  std::int64_t MaxFileBytes = 2097152;
  int MaxChunkBytes = 6000;
};

/// Resolves the Indexer Agent's provider and model from the settings.
using KnowledgeBaseProviderFactory = std::function<Result<provider::factory::Created>(
    const config::Settings& settings, std::string_view provider, std::string_view model)>;

class KnowledgeBaseService;

/// One durable index run of a base, on the caller's thread: what a job runs and what the
/// synchronous entry points run. It reports into `job` when one is given.
using KnowledgeIndexRunner = std::function<Result<store::KnowledgeSnapshot>(
    const Context& ctx, KnowledgeBaseService& service, const std::string& base_id,
    const std::string& source, KnowledgeIndexJob* job)>;

/// What a graph build returns: the base as read and the complete snapshot.
struct KnowledgeGraphBuild {
  store::KnowledgeBase base;
  store::KnowledgeGraphSnapshot snapshot;
};

/// Thread-safe. The service owns its job threads: destroying it (or Shutdown) cancels the
/// running jobs' runs and joins their threads, so no job outlives the service.
class KnowledgeBaseService {
 public:
  KnowledgeBaseService(std::string session_dir, KnowledgeBaseIndexPolicy policy,
                       std::shared_ptr<const config::Settings> settings,
                       KnowledgeBaseProviderFactory provider_factory, KnowledgeIndexRunner runner);
  ~KnowledgeBaseService();
  KnowledgeBaseService(const KnowledgeBaseService&) = delete;
  KnowledgeBaseService& operator=(const KnowledgeBaseService&) = delete;

  const std::string& sessionDir() const { return session_dir_; }
  const KnowledgeBaseIndexPolicy& policy() const { return policy_; }
  const KnowledgeBaseProviderFactory& providerFactory() const { return provider_factory_; }

  /// Stores a private copy of `settings` (none clears them).
  void SetSettings(const config::Settings* settings);
  /// New settings from the owner after a change: index runs that start afterwards use them;
  /// a running one keeps the copy it started with.
  void UpdateSettings(const config::Settings& settings) { SetSettings(&settings); }
  /// The current settings copy, never changed afterwards; null when none.
  std::shared_ptr<const config::Settings> currentSettings() const;

  // Index jobs.

  /// The base's running job, or a new one. A request that finds a job running is queued as
  /// the one re-index that starts when that job ends (the latest request's source wins).
  /// Errors: the store's (unchanged), "knowledge base is disabled: <id>", a closed service.
  [[nodiscard]] Result<std::shared_ptr<KnowledgeIndexJob>> StartIndex(const Context& ctx,
                                                                      std::string_view base_id,
                                                                      std::string_view source);
  /// The base's latest job (finished ones included), or null.
  std::shared_ptr<KnowledgeIndexJob> IndexJob(std::string_view base_id) const;
  /// A copy of the progress while the base's job runs; otherwise empty and false.
  std::pair<KnowledgeIndexProgress, bool> IndexProgress(std::string_view base_id) const;

  // Synchronous indexing: no job, no queueing; the durable run on the caller's thread.
  [[nodiscard]] Result<store::KnowledgeSnapshot> Index(const Context& ctx,
                                                       std::string_view base_id);
  [[nodiscard]] Result<store::KnowledgeSnapshot> IndexDurable(const Context& ctx,
                                                              std::string_view base_id,
                                                              std::string_view source);
  [[nodiscard]] Result<store::KnowledgeSnapshot> IndexDurableWithProgress(const Context& ctx,
                                                                          std::string_view base_id,
                                                                          std::string_view source,
                                                                          KnowledgeIndexJob* job);

  // Runs and store operations.

  /// The base's index runs, newest first, at most `limit` (outside 1..500: 100).
  [[nodiscard]] Result<std::vector<KnowledgeIndexRun>> IndexRuns(const Context& ctx,
                                                                 std::string_view base_id,
                                                                 std::int64_t limit) const;
  /// One index run of the base; kKnowledgeBaseUnindexed for an id without the index prefix,
  /// a missing run or a run of another session.
  [[nodiscard]] Result<KnowledgeIndexRun> IndexRun(const Context& ctx, std::string_view base_id,
                                                   std::string_view run_id) const;
  [[nodiscard]] Status ClearIndex(const Context& ctx, std::string_view base_id) const;
  [[nodiscard]] Result<std::vector<store::KnowledgeSource>> Sources(const Context& ctx,
                                                                    std::string_view base_id) const;
  [[nodiscard]] Result<store::KnowledgeGraphQuery> Query(const Context& ctx,
                                                         std::string_view base_id,
                                                         std::string_view query, int limit) const;

  // The steps of an index run (scan, build), on the caller's thread.

  /// The manifest of the base's admitted files in walk order; fills `summary` only on
  /// success. Reports phase "scanning" and one FilesDone per admitted file into `job`.
  [[nodiscard]] Result<std::vector<store::KnowledgeFile>> scanFileManifest(
      const Context& ctx, KnowledgeIndexJob* job, const store::KnowledgeBase& base,
      store::KnowledgeDiscoverySummary* summary) const;
  /// A complete snapshot of the base's files, reusing the plan's file graphs whose hash and
  /// configuration revision still match. Nothing is stored. Errors end the whole build.
  [[nodiscard]] Result<KnowledgeGraphBuild> buildGraph(
      const Context& ctx, std::string_view base_id, std::string_view run_id, KnowledgeIndexJob* job,
      const store::KnowledgeGraphReusePlan& plan) const;
  /// A re-index that rebuilds only the files that changed and those whose graph depends on
  /// them, stored as the change of the base's active build. Nothing when the change is left
  /// to a whole build (no completed build to change, too much changed, a case the partial
  /// build cannot decide exactly, or the active build replaced meanwhile).
  [[nodiscard]] Result<std::optional<store::KnowledgeSnapshot>> indexChangedFiles(
      const Context& ctx, const store::KnowledgeBase& base,
      const std::vector<store::KnowledgeFile>& manifest, std::string_view run_id,
      KnowledgeIndexJob* job, const store::KnowledgeDiffSummary& diff,
      const store::KnowledgeDiscoverySummary& discovery) const;
  /// A build made and stored in parts of a hundred or so files, beside the active build if
  /// there is one, storing what a whole build stores in the memory of one part. Nothing when
  /// it is left to a whole build (names that differ only in case, a file that changed since
  /// the scan, another store meanwhile).
  [[nodiscard]] Result<std::optional<store::KnowledgeSnapshot>> indexInParts(
      const Context& ctx, const store::KnowledgeBase& base,
      const std::vector<store::KnowledgeFile>& manifest, std::string_view run_id,
      KnowledgeIndexJob* job, const store::KnowledgeDiffSummary& diff,
      const store::KnowledgeDiscoverySummary& discovery) const;
  /// Appends one file's record, chunks, nodes, edges and evidence.
  void indexSourceFile(const knowledgeSourceFile* file,
                       store::KnowledgeGraphSnapshot* snapshot) const;

  /// Cancels the running jobs' runs, drops queued re-indexes and joins every job thread.
  /// Later StartIndex calls fail. Idempotent.
  void Shutdown();

 private:
  std::shared_ptr<KnowledgeIndexJob> startIndexJobLocked(const std::string& base_id,
                                                         const std::string& source);
  void afterIndexJob(const std::string& base_id);
  void reapJobThreadsLocked();
  Result<store::KnowledgeSnapshot> runIndex(const Context& ctx, const std::string& base_id,
                                            const std::string& source, KnowledgeIndexJob* job);
  std::map<std::string, store::KnowledgeSnapshot> activeSnapshotLookup(
      const Context& ctx, const store::KnowledgeBase& base) const;

  struct JobThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> exited;
  };

  const std::string session_dir_;
  const KnowledgeBaseIndexPolicy policy_;
  mutable std::shared_mutex settings_mu_;
  std::shared_ptr<const config::Settings> settings_;  // guarded by settings_mu_
  const KnowledgeBaseProviderFactory provider_factory_;
  const KnowledgeIndexRunner runner_;

  // Jobs run under this context: callers cannot cancel them, the owner's Shutdown can.
  Context lifetime_;
  CancelFunc end_lifetime_;

  mutable std::mutex index_jobs_mu_;
  std::map<std::string, std::shared_ptr<KnowledgeIndexJob>, std::less<>>
      index_jobs_;                                                 // guarded by index_jobs_mu_
  std::map<std::string, std::string, std::less<>> index_pending_;  // guarded by index_jobs_mu_
  std::vector<JobThread> job_threads_;                             // guarded by index_jobs_mu_
  bool closed_ = false;                                            // guarded by index_jobs_mu_
};

/// While alive, first builds are made in parts of this many files; 0 makes them whole.
class ScopedKnowledgeBuildPartsForTest {
 public:
  explicit ScopedKnowledgeBuildPartsForTest(std::size_t files_per_part);
  ~ScopedKnowledgeBuildPartsForTest();
  ScopedKnowledgeBuildPartsForTest(const ScopedKnowledgeBuildPartsForTest&) = delete;
  ScopedKnowledgeBuildPartsForTest& operator=(const ScopedKnowledgeBuildPartsForTest&) = delete;

 private:
  std::size_t previous_;
};

/// While alive, told how each index run built: "changed" with the number of files a re-index
/// rebuilt, "parts" with the number of parts a first build was made in.
class ScopedKnowledgeIndexObserverForTest {
 public:
  explicit ScopedKnowledgeIndexObserverForTest(
      std::function<void(std::string_view way, std::size_t count)> observer);
  ~ScopedKnowledgeIndexObserverForTest();
  ScopedKnowledgeIndexObserverForTest(const ScopedKnowledgeIndexObserverForTest&) = delete;
  ScopedKnowledgeIndexObserverForTest& operator=(const ScopedKnowledgeIndexObserverForTest&) =
      delete;
};
void tellKnowledgeIndexObserverForTest(std::string_view way, std::size_t count);

/// Checks the directory ("knowledge base session directory is required") and the limits
/// ("knowledge base index limits must be positive"); keeps a copy of the settings. The
/// runner is the durable index run that jobs and the synchronous entry points execute.
[[nodiscard]] Result<std::unique_ptr<KnowledgeBaseService>>
NewKnowledgeBaseServiceWithProviderFactory(std::string_view session_dir, int max_files,
                                           std::int64_t max_file_bytes, int max_chunk_bytes,
                                           const config::Settings* settings,
                                           KnowledgeBaseProviderFactory provider_factory,
                                           KnowledgeIndexRunner runner = {});

}  // namespace quarn::agentruntime::knowledge
