/*
 * Brings a knowledge base's stored snapshot in line with its files, trying the cheaper routes
 * first: reuse when the scanned manifest matches, then an update of the changed files, then a
 * build in parts, and last a whole graph build. indexDurableWith wraps these steps in a durable
 * run: it gains admission to the librarian session, begins the run, executes the steps in a lambda
 * and finishes the run whether they succeeded or not. IndexWithRun walks the same routes without a
 * job or a run record. In both, an empty optional from a route means "not applicable, try the
 * next", while an error ends the work.
 */
#include "internal/agentruntime/knowledge/index_run.hpp"

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/indexer.hpp"
#include "internal/agentruntime/knowledge/librarian.hpp"
#include "internal/agentruntime/knowledge/librarian_session.hpp"
#include "internal/agentruntime/session/source.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

namespace execution = ::quarn::agentruntime::execution;

// Values that stay fixed for one run, kept together so that its started, reused and finished
// events agree on session, run and mode.
struct indexRunEventFields {
  std::string sessionID;
  std::string runID;
  std::string source;
  std::string model;
  std::string mode;
};

execution::RunEvent indexRunEvent(const indexRunEventFields& f, std::string type,
                                  std::string status, std::string data) {
  execution::RunEvent ev;
  ev.SessionID = f.sessionID;
  ev.RunID = f.runID;
  ev.EventType = std::move(type);
  ev.Source = f.source;
  ev.Status = std::move(status);
  ev.Model = f.model;
  ev.Mode = f.mode;
  ev.Timestamp = Time::Now();
  ev.Data = std::move(data);
  return ev;
}

}  // namespace

Result<store::KnowledgeSnapshot> indexDurable(const Context& ctx, KnowledgeBaseService& service,
                                              const std::string& base_id, const std::string& source,
                                              KnowledgeIndexJob* job) {
  // Passes no snapshot_out, so when only the finish fails the caller gets the error without the
  // snapshot.
  return indexDurableWith(ctx, service, base_id, source, job, {});
}

Result<store::KnowledgeSnapshot> indexDurableWith(const Context& ctx, KnowledgeBaseService& service,
                                                  const std::string& base_id,
                                                  const std::string& requested_source,
                                                  KnowledgeIndexJob* job,
                                                  const indexDurableHooks& hooks,
                                                  store::KnowledgeSnapshot* snapshot_out) {
  const std::string& session_dir = service.sessionDir();
  const store::KnowledgeBase base = QUARN_TRY(store::GetKnowledgeBase(ctx, session_dir, base_id));
  // Refused before a session is opened or a run begun, so a disabled base leaves no run record
  // behind. Wrapping with %w keeps the base error recognisable to callers.
  if (!base.Spec.Enabled) return Fail(Errorf("%w: %s", Error(kKnowledgeBaseDisabled), base.ID));

  const std::string source = requested_source.empty() ? "acp" : requested_source;
  session::SourceCandidates candidates;
  candidates.Requested = source;
  auto [policy, policy_err] = session::ResolvePolicy(candidates, "", base.Spec.Mode, "yolo");
  if (policy_err) return Fail(Errorf("resolve knowledge indexing policy: %w", *policy_err));
  // The base's mode is validated above, but the run reads untrusted files and acts on none:
  // it runs, and is recorded, in "plan" whatever the base asks for.
  const std::string run_mode = "plan";
  const std::string run_source =
      policy.Resolution.Source.empty() ? source : policy.Resolution.Source;
  const std::string model(TrimSpace(base.Spec.Model));

  std::shared_ptr<quarn::session::Manager> manager =
      QUARN_TRY(openKnowledgeLibrarianSession(session_dir, base));
  std::optional<quarn::session::Header> header = manager->GetHeader();
  // The admission, the run and its events all use this one ID. Without a header it is derived from
  // the base's ID and root directory.
  const std::string session_id =
      header ? header->ID : KnowledgeLibrarianSessionID(base.ID, base.Spec.RootDir);

  execution::LeaseWaitOptions wait;
  wait.wait = true;
  wait.pollInterval = execution::kAdmissionPollInterval;
  auto lease = execution::AcquireExecutionAdmission(ctx, session_dir, session_id, wait);
  if (!lease) return Fail(Errorf("acquire knowledge indexing admission: %w", lease.error()));
  execution::GuardPtr admission = std::move(*lease);
  // Gives up the admission on each return below. On the normal path that comes after the finish is
  // recorded, so a run waiting on this session does not start while this one still reads as
  // running.
  struct releaseAtEnd {
    execution::GuardPtr& g;
    ~releaseAtEnd() { g.reset(); }
  } release_admission{admission};

  const std::string run_id = std::string(kKnowledgeIndexRunPrefix) + GenerateID();
  // Published before the run is begun, so a watcher can see an ID whose run is not recorded yet,
  // or never will be if BeginDurable fails.
  KnowledgeIndexJob::update(job, [&](KnowledgeIndexProgress& p) { p.RunID = run_id; });

  auto exec = std::make_shared<execution::ExecutionRuntime>();
  exec->SetRunStore(std::make_shared<execution::RunStore>(session_dir));
  exec->SetEventSink(std::make_shared<execution::SessionRunEventSink>(session_dir));
  ordered_json meta = ordered_json::object();
  meta["knowledgeBaseId"] = base.ID;
  meta["operation"] = "index";
  meta["role"] = "indexer";
  const std::string metadata = WriteJSON(meta);
  const indexRunEventFields fields{session_id, run_id, run_source, model, run_mode};

  execution::DurableRun run;
  run.ID = run_id;
  run.SessionID = session_id;
  run.WorkDir = base.Spec.RootDir;
  run.Source = run_source;
  run.Model = model;
  run.Mode = run_mode;
  run.Status = "running";
  run.StartedAt = Time::Now();
  // A failure here returns directly, past the finish below, because there is no begun run to
  // close.
  if (auto begun = exec->BeginDurable(ctx, std::move(run),
                                      indexRunEvent(fields, "started", "running", metadata));
      !begun) {
    return Fail(Errorf("begin knowledge indexing run: %w", begun.error()));
  }

  // A lambda, so that QUARN_TRY and the early returns leave only the steps. Each outcome lands in
  // result and still reaches the finish below; the same returns in the outer function would leave
  // the run marked "running".
  auto steps = [&]() -> Result<store::KnowledgeSnapshot> {
    store::KnowledgeDiscoverySummary discovery;
    const std::vector<store::KnowledgeFile> manifest =
        QUARN_TRY(service.scanFileManifest(ctx, job, base, &discovery));
    if (hooks.afterScan) hooks.afterScan();
    // Computed ahead of the choice of route because each route carries it: in the reuse event, as
    // an argument to the two partial builds, or on the whole build's snapshot.
    Result<store::KnowledgeDiffSummary> diff =
        store::DiffKnowledgeManifest(ctx, session_dir, base.ID, manifest);
    if (!diff) return Fail(Errorf("compute knowledge diff summary: %w", diff.error()));
    Result<store::KnowledgeSnapshotReuse> reuse = store::ReuseKnowledgeSnapshotIfFilesMatch(
        ctx, session_dir, base.ID, base.ConfigRevision, manifest);
    if (!reuse) return Fail(Errorf("compare active knowledge snapshot: %w", reuse.error()));
    if (reuse->reused) {
      ordered_json data = ordered_json::object();
      data["knowledgeBaseId"] = base.ID;
      data["snapshotId"] = reuse->snapshot.ID;
      data["operation"] = "index_reused";
      data["diff"] = *diff;
      data["discovery"] = discovery;
      // The reuse must be on record to count: if the event cannot be written, the run fails
      // although the snapshot exists.
      if (auto recorded = exec->RecordEvent(
              indexRunEvent(fields, "knowledge_snapshot_reused", "completed", WriteJSON(data)));
          !recorded) {
        return Fail(Errorf("record knowledge snapshot reuse: %w", recorded.error()));
      }
      return reuse->snapshot;
    }
    // Resolved only after the reuse check, so a base with unchanged files succeeds even if its
    // indexer model cannot be resolved.
    const std::optional<knowledgeIndexerBinding> binding =
        QUARN_TRY(resolveKnowledgeIndexer(service, base));
    // A model's enrichment reads the whole graph: with one, every build is whole.
    if (!binding) {
      std::optional<store::KnowledgeSnapshot> changed = QUARN_TRY(
          service.indexChangedFiles(ctx, base, manifest, run_id, job, *diff, discovery));
      if (changed) return std::move(*changed);
      // Gives up on manifests it cannot split. With README.md and readme.md both present, the
      // second normalised path repeats the first one's key, an empty optional comes back and the
      // whole build below takes over.
      std::optional<store::KnowledgeSnapshot> first =
          QUARN_TRY(service.indexInParts(ctx, base, manifest, run_id, job, *diff, discovery));
      if (first) return std::move(*first);
    }
    Result<store::KnowledgeGraphReusePlan> plan =
        store::PrepareKnowledgeGraphReusePlan(ctx, session_dir, base.ID, manifest);
    if (!plan) return Fail(Errorf("prepare incremental knowledge graph reuse: %w", plan.error()));
    // The counters are reset because indexInParts may have counted files before giving up. With
    // 300 small files in parts of 128, if the 130th is no longer admitted, FilesDone stands at 129
    // when that route returns empty.
    KnowledgeIndexJob::update(job, [&](KnowledgeIndexProgress& p) {
      p.Phase = "indexing";
      p.FilesTotal = static_cast<std::int64_t>(manifest.size());
      p.FilesDone = 0;
    });
    KnowledgeGraphBuild build = QUARN_TRY(service.buildGraph(ctx, base.ID, run_id, job, *plan));
    KnowledgeIndexJob::update(job, [&](KnowledgeIndexProgress& p) {
      p.Phase = "enriching";
      p.Chunks = static_cast<std::int64_t>(build.snapshot.Chunks.size());
    });
    // The binding can be empty here, when no indexer is configured and both partial routes
    // declined. Enrichment changes build.snapshot in place, so it has to come before the store
    // call.
    QUARN_TRY(enrichGraphWithIndexer(service, ctx, exec, manager, &build.snapshot, run_mode,
                                     binding, build.base));
    KnowledgeIndexJob::update(job, [](KnowledgeIndexProgress& p) { p.Phase = "committing"; });
    // The partial routes take both summaries as arguments; the whole build has them set here,
    // before the snapshot is moved into the store.
    build.snapshot.DiffSummary = *diff;
    build.snapshot.DiscoverySummary = std::move(discovery);
    return store::StoreKnowledgeGraphSnapshot(ctx, session_dir, std::move(build.snapshot));
  };
  Result<store::KnowledgeSnapshot> result = steps();

  // Only an unavailable model gets a structured error record, which marks it as a configuration
  // matter. Its own outcome is ignored so that it cannot replace the error being reported.
  if (!result && IsError(result.error(), kKnowledgeBaseIndexerModelUnavailable)) {
    execution::ErrorInfo info;
    info.Code = "knowledge_base_model_unavailable";
    info.Type = "configuration_error";
    info.Message = "knowledge base indexer model is unavailable";
    info.Detail = result.error().message();
    info.RunID = run_id;
    (void)exec->RecordErrorInfo(std::move(info));
  }
  const std::string status = result ? "completed" : "failed";
  // A cancelled caller still gets its run finished.
  Status finished = exec->FinishDurableWithRetry(
      Context::Background(), run_id, status, result ? "" : result.error().message(),
      indexRunEvent(fields, "finished", status, metadata));
  // If the steps succeeded, the snapshot is already in place and only the bookkeeping failed, so
  // it is handed out beside the error. If the steps failed too, their error is returned and the
  // finish error is dropped, since the first cause matters more.
  if (!finished && result) {
    if (snapshot_out != nullptr) *snapshot_out = *result;
    return Fail(Errorf("finish knowledge indexing run: %w", finished.error()));
  }
  return result;
}

Result<store::KnowledgeSnapshot> IndexWithRun(const Context& ctx, KnowledgeBaseService& service,
                                              std::string_view base_id, std::string_view run_id) {
  const std::string& session_dir = service.sessionDir();
  const store::KnowledgeBase base = QUARN_TRY(store::GetKnowledgeBase(ctx, session_dir, base_id));
  // The null job is accepted throughout, as KnowledgeIndexJob::update ignores it.
  const std::vector<store::KnowledgeFile> manifest =
      QUARN_TRY(service.scanFileManifest(ctx, nullptr, base, nullptr));
  const store::KnowledgeSnapshotReuse reuse = QUARN_TRY(store::ReuseKnowledgeSnapshotIfFilesMatch(
      ctx, session_dir, base.ID, base.ConfigRevision, manifest));
  if (reuse.reused) return reuse.snapshot;
  // The partial routes are tried without resolving an indexer, since nothing here enriches the
  // graph. The empty braces stand for the diff and discovery summaries, which this path does not
  // compute.
  std::optional<store::KnowledgeSnapshot> changed =
      QUARN_TRY(service.indexChangedFiles(ctx, base, manifest, run_id, nullptr, {}, {}));
  if (changed) return std::move(*changed);
  std::optional<store::KnowledgeSnapshot> first =
      QUARN_TRY(service.indexInParts(ctx, base, manifest, run_id, nullptr, {}, {}));
  if (first) return std::move(*first);
  // The last resort, reached when both partial routes returned empty. The run ID is only passed
  // along to the builders; no run is begun or finished under it here.
  const store::KnowledgeGraphReusePlan plan =
      QUARN_TRY(store::PrepareKnowledgeGraphReusePlan(ctx, session_dir, base.ID, manifest));
  KnowledgeGraphBuild build = QUARN_TRY(service.buildGraph(ctx, base.ID, run_id, nullptr, plan));
  return store::StoreKnowledgeGraphSnapshot(ctx, session_dir, std::move(build.snapshot));
}

}  // namespace quarn::agentruntime::knowledge
