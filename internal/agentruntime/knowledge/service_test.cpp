/*
 * Checks the knowledge-base service from outside: job start, queueing, waiting and shutdown, the
 * listing of index runs, the cron entry and the JSON form of progress. Most job tests replace the
 * durable index run with a runner of their own, so a job can be held, cancelled or ended on
 * purpose. Gated tests follow one order: StartIndex, WaitStarted, requests against the held job,
 * Release, then Wait on the job. The run-listing test instead writes rows and a snapshot into the
 * store and reads them back through the service.
 */
#include "internal/agentruntime/knowledge/service.hpp"

#include <condition_variable>
#include <latch>

#include "internal/agentruntime/knowledge/cron_entry.hpp"
#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"
#include "internal/agentruntime/knowledge/librarian_session.hpp"
#include "internal/dao/run_dao.hpp"
#include "internal/session/manager.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

// A runner whose runs wait for the test to release them, one at a time.
struct GatedRunner {
  std::mutex mu;
  std::condition_variable cv;
  // Run number n may go on once this reaches n, so a release can also be given before its run
  // starts.
  int released = 0;
  int started = 0;
  // One entry per run that really started, in starting order; a request that was merged or refused
  // leaves none. Lock mu to read it while the service lives.
  std::vector<std::string> sources;

  // The returned runner keeps a pointer to this object. Declare the gate before the service, so
  // that the service is destroyed, and its job threads joined, while the gate still exists.
  KnowledgeIndexRunner Runner(
      std::function<Result<store::KnowledgeSnapshot>(const Context&, KnowledgeBaseService&,
                                                     const std::string&, KnowledgeIndexJob*)>
          body) {
    return [this, body](const Context& ctx, KnowledgeBaseService& service, const std::string& id,
                        const std::string& source,
                        KnowledgeIndexJob* job) -> Result<store::KnowledgeSnapshot> {
      int mine = 0;
      {
        std::unique_lock lock(mu);
        sources.push_back(source);
        // The new count doubles as this run's ticket: the second run gets 2 and waits until two
        // releases have been given.
        mine = ++started;
        // WaitStarted and held runs share one condition variable, so notify_one could wake the
        // wrong waiter.
        cv.notify_all();
        cv.wait(lock, [&] { return released >= mine || ctx.IsDone(); });
      }
      // The lock is gone by now, so a test can read sources or call Release while the body works.
      return body(ctx, service, id, job);
    };
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
};

// Adds helpers that put sessions and runs straight into the store, so listings can be tested
// without running an index. A failed ASSERT inside a helper ends only that helper, not the calling
// test.
class KnowledgeServiceTest : public KnowledgeTest {
 protected:
  // The second argument to vary is the start time: it is an offset from a fixed base time, so a
  // larger value means a newer run whatever the order of insertion.
  void InsertRun(const std::string& session_id, const std::string& id, int second,
                 const std::string& status = "completed", const std::string& error_info = "{}",
                 const std::string& error = "") {
    dao::SessionRunRecord row;
    row.ID = id;
    row.SessionID = session_id;
    row.Status = status;
    row.Source = "acp";
    row.StartedAt = FormatRFC3339Nano(Time::FromUnix(1700000000 + second));
    row.UpdatedAt = row.StartedAt;
    row.ErrorInfoJSON = error_info;
    row.Error = error;
    const Context ctx = Context::Background();
    ASSERT_TRUE(dao::WriteRootDatabase(ctx, sessions_.path().string(), [&](db::Tx& tx) {
      return dao::RunDAO::InsertRun(ctx, tx, row);
    }));
  }
  void CreateSession(const std::string& id) {
    auto manager = store::Manager::New(root_.path().string(), sessions_.path().string());
    ASSERT_TRUE(manager->InitWithID(id));
  }
};

TEST(KnowledgeServiceNew, RefusesBadArguments) {
  auto blank = NewKnowledgeBaseServiceWithProviderFactory("  ", 1, 1, 1, nullptr, {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "knowledge base session directory is required");
  // Each triple breaks exactly one limit, so each of the three is shown to be checked by itself;
  // zero and a negative value are both refused.
  for (auto [files, bytes, chunk] : {std::tuple{0, 1, 1}, {1, 0, 1}, {1, 1, -1}}) {
    auto bad =
        NewKnowledgeBaseServiceWithProviderFactory("/tmp/x", files, bytes, chunk, nullptr, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "knowledge base index limits must be positive");
  }
  // The stored directory is normalised: the doubled and the trailing slash disappear. Empty
  // provider factory, empty runner and null settings are accepted at construction.
  auto ok = NewKnowledgeBaseServiceWithProviderFactory("/tmp/x//y/", 1, 1, 1, nullptr, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->sessionDir(), "/tmp/x/y");
  EXPECT_EQ((*ok)->currentSettings(), nullptr);
}

// Five requests follow each other while the first run is held: one starts it, three are merged
// into a single queued re-index, one is refused. Exactly two runs must result.
TEST_F(KnowledgeServiceTest, RequestsDuringAJobCollapseIntoOneReindex) {
  root_.Write("a.md", "# A\n");
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  GatedRunner gate;
  auto service = NewTestKnowledgeService(
      sessions_.path(),
      gate.Runner([](const Context& ctx, KnowledgeBaseService& s, const std::string& id,
                     KnowledgeIndexJob* job) -> Result<store::KnowledgeSnapshot> {
        // Set before the build, so the run ID is still in the progress after the build has failed.
        KnowledgeIndexJob::update(job,
                                  [](KnowledgeIndexProgress& p) { p.RunID = "knowledge_index_x"; });
        auto built = s.buildGraph(ctx, id, "knowledge_index_x", job, {});
        if (!built) return Fail(built.error());
        store::KnowledgeSnapshot snap;
        snap.ID = built->snapshot.Snapshot.ID;
        snap.FileCount = static_cast<int>(built->snapshot.Files.size());
        return snap;
      }));
  const Context ctx = Context::Background();

  auto first = service->StartIndex(ctx, base.ID, "acp");
  ASSERT_TRUE(first) << first.error().message();
  gate.WaitStarted(1);
  // Each request overwrites the queued source, so "cron" is what remains, while the caller gets
  // the job already running.
  for (std::string_view source : {"acp", "webui", "cron"}) {
    auto again = service->StartIndex(ctx, base.ID, source);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());
  }
  auto [progress, running] = service->IndexProgress(base.ID);
  EXPECT_TRUE(running);
  EXPECT_TRUE(progress.Running);

  // Disabled while the first job runs: the queued re-index still starts, and fails.
  store::KnowledgeBaseSpec spec = base.Spec;
  spec.Enabled = false;
  ASSERT_TRUE(store::UpdateKnowledgeBase(ctx, sessions_.path().string(), base.ID, spec));
  // The enabled check comes before queueing, even with a job running. This "acp" request must
  // therefore leave the queued "cron" source untouched, which the final list of sources confirms.
  auto refused = service->StartIndex(ctx, base.ID, "acp");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), kKnowledgeBaseDisabled));
  EXPECT_EQ(refused.error().message(), "knowledge base is disabled: " + base.ID);

  gate.Release();
  // The first run builds after its release, so it meets the disabled base too.
  auto done = (*first)->Wait(ctx);
  ASSERT_FALSE(done);
  EXPECT_TRUE(IsError(done.error(), kKnowledgeBaseDisabled));
  // The end of the first job does not yet prove that its successor is registered. Waiting for the
  // second run to start makes the IndexJob call below return the new job.
  gate.WaitStarted(2);
  std::shared_ptr<KnowledgeIndexJob> second = service->IndexJob(base.ID);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second.get(), first->get());
  gate.Release();
  auto second_result = second->Wait(ctx);
  ASSERT_FALSE(second_result);
  EXPECT_TRUE(IsError(second_result.error(), kKnowledgeBaseDisabled));
  EXPECT_EQ(second->Progress().Error, second_result.error().message());
  EXPECT_FALSE(second->Progress().Running);
  EXPECT_EQ(second->Progress().RunID, "knowledge_index_x");
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.sources, (std::vector<std::string>{"acp", "cron"}));
  }
  // The service reports progress only for a running job and gives an empty copy afterwards,
  // whereas the finished job object above still holds its run ID and error.
  auto [after, still_running] = service->IndexProgress(base.ID);
  EXPECT_FALSE(still_running);
  EXPECT_FALSE(after.Running);
  EXPECT_TRUE(after.RunID.empty());
  EXPECT_EQ(service->IndexJob(base.ID).get(), second.get());  // finished jobs stay readable
}

TEST_F(KnowledgeServiceTest, FinishedJobIsReplacedAndWaitHonoursTheContext) {
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  GatedRunner gate;
  auto service = NewTestKnowledgeService(
      sessions_.path(), gate.Runner([](const Context&, KnowledgeBaseService&, const std::string&,
                                       KnowledgeIndexJob* job) -> Result<store::KnowledgeSnapshot> {
        KnowledgeIndexJob::update(job, [](KnowledgeIndexProgress& p) { p.Phase = "committing"; });
        store::KnowledgeSnapshot snap;
        snap.ID = "snap";
        return snap;
      }));
  const Context ctx = Context::Background();
  auto job = service->StartIndex(ctx, base.ID, "");
  ASSERT_TRUE(job);
  gate.WaitStarted(1);
  // The gate is still closed, so the job cannot have a result and Wait can only return through the
  // cancelled context. That context limits the waiting alone; the job runs under the service's
  // own.
  auto [cancelled_ctx, cancel] = Context::WithCancel(ctx);
  cancel();
  auto early = (*job)->Wait(cancelled_ctx);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "context canceled");
  EXPECT_TRUE((*job)->Progress().Running);  // the job goes on

  gate.Release();
  auto result = (*job)->Wait(ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ID, "snap");
  EXPECT_EQ((*job)->Progress().Phase, "committing");
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.sources, std::vector<std::string>{"acp"});  // empty source counts as acp
  }
  // Given ahead of time: released becomes 2, so the second run, with ticket 2, passes the gate
  // without stopping.
  gate.Release();
  auto next = service->StartIndex(ctx, base.ID, "webui");
  ASSERT_TRUE(next);
  EXPECT_NE(next->get(), job->get());
  ASSERT_TRUE((*next)->Wait(ctx));

  // The static forms accept a null job: Wait yields a value rather than an error, and Progress
  // reports nothing running.
  EXPECT_TRUE(KnowledgeIndexJob::Wait(nullptr, ctx).has_value());
  EXPECT_FALSE(KnowledgeIndexJob::Progress(nullptr).Running);
}

TEST_F(KnowledgeServiceTest, ShutdownCancelsRunningJobsAndJoinsThem) {
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  // Captured by reference in the runner, so it is declared before the service and outlives the job
  // threads.
  std::latch started(1);
  auto service = NewTestKnowledgeService(
      sessions_.path(),
      [&](const Context& ctx, KnowledgeBaseService&, const std::string&, const std::string&,
          KnowledgeIndexJob*) -> Result<store::KnowledgeSnapshot> {
        started.count_down();
        // StartIndex is given a background context, so what ends this wait is the service
        // cancelling its own lifetime context.
        ctx.Wait();
        return Fail(ContextError(ctx));
      });
  auto job = service->StartIndex(Context::Background(), base.ID, "acp");
  ASSERT_TRUE(job);
  std::shared_ptr<KnowledgeIndexJob> kept = *job;
  started.wait();
  // This queued request must be dropped at shutdown. If it ran, it would count down a latch that
  // is already at zero.
  ASSERT_TRUE(service->StartIndex(Context::Background(), base.ID, "cron"));  // queued
  // The destructor returns only after the job thread is joined; the shared pointer keeps the job
  // and its result readable afterwards.
  service.reset();
  auto result = kept->Wait(Context::Background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
}

TEST_F(KnowledgeServiceTest, IndexRunsFilterBeforeTheLimitAndShowTheActiveSnapshot) {
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  // The base's index runs are looked up under this session, whose ID is derived from the base ID
  // and its root directory.
  const std::string librarian = KnowledgeLibrarianSessionID(base.ID, base.Spec.RootDir);
  CreateSession(librarian);
  CreateSession("other-session");
  // The padding around the code and the error text is deliberate: both are expected back trimmed.
  InsertRun(librarian, "knowledge_index_old", 1, "failed",
            R"({"code":"  knowledge_base_model_unavailable  ","message":"x"})", " boom ");
  InsertRun(librarian, "knowledge_index_new", 2);
  // These are newer than both index runs. Cutting to two rows before filtering by prefix would
  // leave no index run in the result.
  for (int i = 0; i < 5; ++i) {
    InsertRun(librarian, "knowledge_librarian_" + std::to_string(i), 10 + i);
  }
  // "_" in the prefix is not a wildcard: this id must not count.
  InsertRun(librarian, "knowledgeXindexXodd", 20);
  InsertRun("other-session", "knowledge_index_foreign", 30, "failed", "[1,2]");

  root_.Write("a.md", "# A\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  const Context ctx = Context::Background();
  // The run ID ties the snapshot to its run. Building stores nothing, so the run shows as active
  // only after the store call below.
  auto built = service->buildGraph(ctx, base.ID, "knowledge_index_new", nullptr, {});
  ASSERT_TRUE(built);
  auto stored = store::StoreKnowledgeGraphSnapshot(ctx, sessions_.path().string(), built->snapshot);
  ASSERT_TRUE(stored) << stored.error().message();

  auto runs = service->IndexRuns(ctx, base.ID, 2);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  const KnowledgeIndexRun& newer = (*runs)[0];
  EXPECT_EQ(newer.RunID, "knowledge_index_new");
  EXPECT_EQ(newer.SnapshotID, stored->ID);
  EXPECT_TRUE(newer.Active);
  EXPECT_EQ(newer.FileCount, 1);
  const KnowledgeIndexRun& older = (*runs)[1];
  EXPECT_EQ(older.RunID, "knowledge_index_old");
  EXPECT_FALSE(older.Active);
  // A run without a snapshot keeps zero counts and, in JSON, loses the snapshotId key, while
  // active is still written as false.
  EXPECT_EQ(older.FileCount, 0);
  EXPECT_EQ(older.ErrorCode, "knowledge_base_model_unavailable");
  EXPECT_EQ(older.ErrorSummary, "boom");
  ordered_json j = older;
  EXPECT_FALSE(j.contains("snapshotId"));
  EXPECT_EQ(j["errorCode"], "knowledge_base_model_unavailable");
  EXPECT_EQ(j["active"], false);

  auto one = service->IndexRun(ctx, base.ID, " knowledge_index_new ");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_TRUE(one->Active);
  // In order: another session's run, the base's own run with the wrong prefix, an empty ID, and an
  // ID that does not exist. They share one error code and message.
  for (std::string_view id :
       {"knowledge_index_foreign", "knowledge_librarian_1", "", "knowledge_index_missing"}) {
    auto refused = service->IndexRun(ctx, base.ID, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(IsError(refused.error(), kKnowledgeBaseUnindexed)) << id;
    EXPECT_EQ(refused.error().message(), "knowledge base has no completed index");
  }
  // Valid JSON that is not an object and text that is not JSON both give an empty code instead of
  // an error.
  EXPECT_EQ(knowledgeIndexRunErrorCode("[1,2]"), "");
  EXPECT_EQ(knowledgeIndexRunErrorCode("not json"), "");

  // Disabled bases still read.
  store::KnowledgeBaseSpec spec = base.Spec;
  spec.Enabled = false;
  ASSERT_TRUE(store::UpdateKnowledgeBase(ctx, sessions_.path().string(), base.ID, spec));
  // A limit of 0 is out of range and falls back to the default rather than failing.
  EXPECT_TRUE(service->IndexRuns(ctx, base.ID, 0));
  EXPECT_TRUE(service->Sources(ctx, base.ID));
  EXPECT_TRUE(service->ClearIndex(ctx, base.ID));
  auto missing = service->IndexRuns(ctx, "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), store::kKnowledgeBaseNotFound));
}

// The prefix must start at the first character, so a leading space disqualifies the job ID. What
// follows the prefix is trimmed, and nothing is returned if that leaves it blank.
TEST(KnowledgeCron, JobIDs) {
  struct Case {
    std::string job;
    std::optional<std::string> base;
  };
  for (const Case& c : std::vector<Case>{
           {"knowledge-base-index:  kb1 ", "kb1"},
           {"knowledge-base-index:   ", std::nullopt},
           {" knowledge-base-index:kb1", std::nullopt},
           {"quarn-maintenance:artifact-storage", std::nullopt},
       }) {
    EXPECT_EQ(KnowledgeBaseIDFromCronJobID(c.job), c.base) << c.job;
  }
}

// The cron entry waits for the job, so its outcome can carry the final counts. The runner fails on
// a source other than "cron", which also checks what the entry passes on.
TEST_F(KnowledgeServiceTest, CronRunWaitsAndReportsCounts) {
  const store::KnowledgeBase base =
      CreateTestKnowledgeBase(sessions_.path(), root_.path(), "notes");
  auto service = NewTestKnowledgeService(
      sessions_.path(),
      [](const Context&, KnowledgeBaseService&, const std::string&, const std::string& source,
         KnowledgeIndexJob*) -> Result<store::KnowledgeSnapshot> {
        if (source != "cron") return Fail("unexpected source " + source);
        store::KnowledgeSnapshot snap;
        snap.FileCount = 12;
        snap.ChunkCount = 40;
        return snap;
      });
  const Context ctx = Context::Background();
  const cron::JobHandlerOutcome out =
      RunKnowledgeBaseCronJob(ctx, service.get(), "knowledge-base-index:" + base.ID);
  EXPECT_TRUE(out.Handled);
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Result, "indexed knowledge base " + base.ID + ": 12 files, 40 chunks");

  // Handled tells whose job it is, not whether it worked: a foreign ID gives false, while a null
  // service or an unknown base gives true or an error in Err.
  EXPECT_FALSE(RunKnowledgeBaseCronJob(ctx, service.get(), "other:job").Handled);
  const cron::JobHandlerOutcome nil =
      RunKnowledgeBaseCronJob(ctx, nullptr, "knowledge-base-index:x");
  EXPECT_TRUE(nil.Handled);
  ASSERT_TRUE(nil.Err.has_value());
  EXPECT_TRUE(IsError(*nil.Err, kKnowledgeBaseServiceNil));
  const cron::JobHandlerOutcome gone =
      RunKnowledgeBaseCronJob(ctx, service.get(), "knowledge-base-index:nope");
  ASSERT_TRUE(gone.Err.has_value());
  EXPECT_TRUE(IsError(*gone.Err, store::kKnowledgeBaseNotFound));
}

// Compares the exact text, so key order counts too. Zero counts and the running flag are written,
// but empty phase and error texts are left out until they are set.
TEST(KnowledgeProgress, JSONLeavesEmptyTextsOut) {
  KnowledgeIndexProgress p;
  p.Running = true;
  p.FilesDone = 3;
  p.StartedAt = Time::FromUnix(0);
  ordered_json j = p;
  EXPECT_EQ(
      WriteJSON(j),
      R"({"running":true,"filesTotal":0,"filesDone":3,"chunks":0,"startedAt":"1970-01-01T00:00:00Z"})");
  p.Phase = "indexing";
  p.Error = "boom";
  j = p;
  EXPECT_EQ(j["phase"], "indexing");
  EXPECT_EQ(j["error"], "boom");
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
