/*
 * Checks how knowledge base errors map to RPC answers, how schedule text is normalised, and how
 * records, cron jobs and management requests stay in step. The first two tests need no storage;
 * the others use the fixture's temporary session directory and a real SQLite cron store. The
 * schedule handler opens its own store on that same directory, so the fixture's store sees what
 * the handler wrote. Requests go through HandleManageRequest as JSON text, which covers dispatch
 * and decoding as well as the handlers.
 */
#include "internal/acp/manage/knowledge_bases.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/acp/manage/manage_test_fixture.hpp"
#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/cron/store.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::acp::manage {
namespace {

namespace kb = agentruntime::knowledge;

// The wrapped cases show that the error's identity picks the code, whatever text surrounds it. The
// first two identities answer with a fixed message and drop the wrapping, while the other three
// keep the detail after the colon.
TEST(KnowledgeBaseErrors, MappedByIdentityThroughWrapping) {
  struct Case {
    Error err;
    int code;
    std::string data_code, message;
  };
  const std::vector<Case> cases = {
      {Errorf("load: %w", Error(session::kKnowledgeBaseNotFound)), -32602,
       "knowledge_base_not_found", "knowledge base was not found"},
      {Errorf("query: %w", Error(kb::kKnowledgeBaseUnindexed)), -32602, "knowledge_base_unindexed",
       "knowledge base has no completed index"},
      {Errorf("%w: kb-1", Error(kb::kKnowledgeBaseDisabled)), -32602, "knowledge_base_disabled",
       "knowledge base is disabled: kb-1"},
      {Errorf("%w: must be absolute", Error(kb::kKnowledgeBaseRootUnavailable)), -32602,
       "knowledge_base_root_unavailable",
       "knowledge base root directory is unavailable: must be absolute"},
      {Errorf("%w: no key", Error(kb::kKnowledgeBaseIndexerModelUnavailable)), -32602,
       "knowledge_base_model_unavailable", "knowledge base indexer model is unavailable: no key"},
      // The same text without the identity is an ordinary failure.
      {Error(std::string("  knowledge base not found \n")), -32000,
       "knowledge_base_operation_failed", "knowledge base not found"},
  };
  // The message of the error under test is printed on a code mismatch, since the cases share one
  // loop and the line number alone would not tell them apart.
  for (const Case& c : cases) {
    rpc::RPCError mapped = manageKnowledgeBaseRPCError(c.err);
    EXPECT_EQ(mapped.code, c.code) << c.err.message();
    EXPECT_EQ(mapped.message, c.message);
    EXPECT_EQ(mapped.data, (ordered_json{{"code", c.data_code}}));
  }
}

// Covers the inactive words, the shorthand names, and text that passes through the parser, each
// with mixed case or stray spaces somewhere. "sometimes" appears twice to show that only an
// enabled base has its text parsed.
TEST(KnowledgeBaseSchedules, Forms) {
  struct Case {
    std::string text;
    bool enabled;
    std::string schedule;  // "!" : refused
    bool active;
  };
  const std::vector<Case> cases = {
      {"", true, "", false},
      {" Manual ", true, "", false},
      {"off", true, "", false},
      {"DISABLED", true, "", false},
      {" Daily ", true, "@daily", true},
      {"hourly", true, "@hourly", true},
      {"@EVERY 5M", true, "@every 5m", true},
      {" 0 3 * * 1 ", true, "0 3 * * 1", true},
      {"sometimes", true, "!", false},
      {"sometimes", false, "", false},  // a disabled base's text is not parsed
  };
  for (const Case& c : cases) {
    auto got = normalizeKnowledgeBaseSchedule(c.text, c.enabled);
    if (c.schedule == "!") {
      ASSERT_FALSE(got) << c.text;
      // Only the start of the message is compared, so the parser may add details after it.
      EXPECT_TRUE(got.error().message().starts_with(
          "invalid knowledge base schedule: unsupported schedule format"))
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->schedule, c.schedule) << c.text;
    EXPECT_EQ(got->active, c.active) << c.text;
  }
}

// A host with a real cron store that counts the scheduler starts asked of it.
class KnowledgeHost : public testing::RecordingHost {
 public:
  // With start false it hands out the store only if an earlier call started it, and otherwise a
  // successful result holding null. The starts counter then tells whether a management request
  // asked for the scheduler.
  Result<std::shared_ptr<cron::CronStore>> knowledgeCronStore(bool start) override {
    if (start) {
      ++starts;
      started = true;
    }
    return started ? store : std::shared_ptr<cron::CronStore>();
  }
  std::shared_ptr<cron::CronStore> store;
  bool started = false;
  int starts = 0;
};

class KnowledgeBaseManage : public testing::ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    sessions_ = (tmp_ / "sessions").string();
    root_ = (tmp_ / "docs").string();
    // The directory must exist, because sync deletes the job of a base whose root is missing and
    // the tests that expect a job would fail.
    std::filesystem::create_directories(root_);
    auto settings = std::make_shared<config::Settings>();
    settings->sessionDir = sessions_;
    host_.settings = settings;
    store_ = std::make_shared<cron::SQLiteCronStore>(sessions_);
  }
  // Undoes SetUp in reverse: the databases are closed first, then the base fixture is torn down.
  void TearDown() override {
    (void)dao::CloseDatabases();
    ManageTest::TearDown();
  }

  // Creates the record directly in the session store, bypassing the create handler, so a test that
  // wants the cron job has to call sync itself.
  session::KnowledgeBase Base(std::string schedule, bool enabled = true) {
    session::KnowledgeBaseSpec spec;
    spec.Name = "Docs";
    spec.RootDir = root_;
    spec.PreprocessProfile = "notes";
    spec.Schedule = std::move(schedule);
    spec.Enabled = enabled;
    auto base = session::CreateKnowledgeBase(Context::Background(), sessions_, spec);
    EXPECT_TRUE(base) << base.error().message();
    return *base;
  }

  std::string sessions_, root_;
  std::shared_ptr<cron::SQLiteCronStore> store_;
};

// Follows one job through its life: created from "Daily", given a run history, rescheduled with
// that history kept, then deleted when the directory disappears.
TEST_F(KnowledgeBaseManage, SyncWritesTheJobKeepsItsHistoryAndDropsItWithTheRoot) {
  session::KnowledgeBase base = Base("Daily");
  ASSERT_TRUE(syncKnowledgeBaseScheduleWithStore(store_.get(), base));
  const std::string id = "knowledge-base-index:" + base.ID;
  auto job = store_->Get(id);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->Name, "Knowledge base: Docs");
  EXPECT_EQ(job->Prompt, "Reindex the knowledge base " + base.ID + ".");
  EXPECT_EQ(job->Schedule, "@daily");
  EXPECT_EQ(job->Mode, "yolo");
  EXPECT_EQ(job->WorkDir, root_);
  EXPECT_TRUE(job->Enabled);
  // A set next run time shows that the schedule was normalised on the create path, since the job
  // was built without one.
  EXPECT_FALSE(job->NextRun.IsZero());

  // Stands in for runs that have happened, written through the store so that the next sync has a
  // history to preserve.
  job->RunCount = 4;
  job->LastStatus = "failed";
  job->LastError = "boom";
  ASSERT_TRUE(store_->Update(*job));
  // Only the copy in memory changes. Sync works from the record it is given and does not read the
  // stored one again.
  base.Spec.Schedule = "@every 2h";
  ASSERT_TRUE(syncKnowledgeBaseScheduleWithStore(store_.get(), base));
  auto rewritten = store_->Get(id);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->Schedule, "@every 2h");
  EXPECT_EQ(rewritten->RunCount, 4);
  EXPECT_EQ(rewritten->LastError, "boom");
  EXPECT_EQ(rewritten->CreatedAt, job->CreatedAt);

  // The schedule is still valid at this point, so the missing directory alone causes the deletion.
  std::filesystem::remove_all(root_);
  ASSERT_TRUE(syncKnowledgeBaseScheduleWithStore(store_.get(), base));
  EXPECT_FALSE(store_->Get(id));
  // Nothing left to remove is no failure.
  ASSERT_TRUE(syncKnowledgeBaseScheduleWithStore(store_.get(), base));
  EXPECT_FALSE(syncKnowledgeBaseScheduleWithStore(nullptr, base));
}

// Two bases and three planted jobs cover the outcomes of a full sync: a job created, a disabled
// base left without one, an orphan removed, and two jobs left alone.
TEST_F(KnowledgeBaseManage, SyncAllRemovesOrphansAndLeavesForeignJobs) {
  session::KnowledgeBase kept = Base("hourly");
  session::KnowledgeBase off = Base("hourly", false);
  // The first id names a base that does not exist and must go. The second has the prefix but only
  // blanks after it, so it yields no base id and stays, as does "plain", which has no prefix.
  for (const char* id : {"knowledge-base-index:kb-gone", "knowledge-base-index:   ", "plain"}) {
    cron::CronJob job;
    job.ID = id;
    job.Name = id;
    job.Prompt = "p";
    job.Schedule = "@every 1h";
    job.Mode = "yolo";
    job.Enabled = true;
    ASSERT_TRUE(store_->Create(job));
  }
  ASSERT_TRUE(syncAllKnowledgeBaseSchedulesWithStore(sessions_, *store_));
  auto jobs = store_->List();
  ASSERT_TRUE(jobs);
  std::set<std::string> ids;
  for (const auto& j : *jobs) ids.insert(j.ID);
  // Comparing the whole set also proves that the disabled base received no job, which checking
  // single ids could miss.
  EXPECT_EQ(ids, (std::set<std::string>{"knowledge-base-index:" + kept.ID,
                                        "knowledge-base-index:   ", "plain"}));
}

// Reads the schedule, switches it off and on again, and checks after each step that the job in the
// store agrees with the answer.
TEST_F(KnowledgeBaseManage, ScheduleSwitchNeverStartsTheScheduler) {
  KnowledgeHost host;
  host.settings = host_.settings;
  host.store = store_;
  session::KnowledgeBase base = Base("@every 1h");
  ASSERT_TRUE(syncKnowledgeBaseScheduleWithStore(store_.get(), base));
  const auto call = [&](const std::string& params) {
    auto req = rpc::decodeRequest(rpc::Line::Copy(
        R"({"jsonrpc":"2.0","id":1,"method":"quarn/manage/knowledge-bases/schedule","params":)" +
        params + "}"));
    EXPECT_TRUE(req);
    HandleManageRequest(host, *req);
    return host.lines.back();
  };
  // Without "enabled" the request is a plain report; the job it finds is the one synced above.
  ordered_json on = call(R"({"id":")" + base.ID + R"("})");
  EXPECT_EQ(on["result"]["configured"], true) << on.dump();
  EXPECT_EQ(on["result"]["runCount"], 0);
  ordered_json off = call(R"({"id":")" + base.ID + R"(","enabled":false})");
  EXPECT_EQ(off["result"]["enabled"], false) << off.dump();
  EXPECT_EQ(off["result"]["configured"], false);
  // Looks through the fixture's own store object, so the deletion must have reached the database
  // and not just the handler's store.
  EXPECT_FALSE(store_->Get("knowledge-base-index:" + base.ID));
  ordered_json back = call(R"({"id":")" + base.ID + R"(","enabled":true})");
  EXPECT_EQ(back["result"]["configured"], true) << back.dump();
  // Checked after the reads and both switches, so none of them can have asked for the scheduler
  // unnoticed.
  EXPECT_EQ(host.starts, 0);
  // The id is trimmed before the empty check, so a single blank is refused like a missing id.
  ordered_json missing = call(R"({"id":" "})");
  EXPECT_EQ(missing["error"]["message"], "id is required");
}

// Takes one base through create, update, a refused update and delete by way of the dispatcher,
// watching the cron job and the number of scheduler starts along the way.
TEST_F(KnowledgeBaseManage, RecordsAnswerThroughTheSchedule) {
  KnowledgeHost host;
  host.settings = host_.settings;
  host.store = store_;
  const auto call = [&](std::string_view method, const ordered_json& params) {
    auto req = rpc::decodeRequest(rpc::Line::Copy(WriteJSON(
        ordered_json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}})));
    EXPECT_TRUE(req);
    HandleManageRequest(host, *req);
    return host.lines.back();
  };
  // A manual base needs no scheduler; an active one starts it.
  ordered_json manual = call(
      "quarn/manage/knowledge-bases/create",
      {{"knowledgeBase", {{"name", "A"}, {"rootDir", root_}, {"preprocessProfile", "notes"}}}});
  ASSERT_TRUE(manual.contains("result")) << manual.dump();
  // No schedule was sent, and the answer shows it as "manual", which normalises to inactive; that
  // is why the start count is still zero.
  EXPECT_EQ(manual["result"]["knowledgeBase"]["schedule"], "manual");
  EXPECT_EQ(manual["result"]["knowledgeBase"]["enabled"], true);
  EXPECT_EQ(host.starts, 0);
  const std::string id = manual["result"]["knowledgeBase"]["id"];
  // Sends just the schedule; the root given at creation is kept, as the stored record shows
  // further down.
  ordered_json daily = call("quarn/manage/knowledge-bases/update",
                            {{"id", id}, {"knowledgeBase", {{"schedule", "daily"}}}});
  ASSERT_TRUE(daily.contains("result")) << daily.dump();
  EXPECT_EQ(host.starts, 1);
  EXPECT_TRUE(store_->Get("knowledge-base-index:" + id));
  // A refused update changes nothing.
  ordered_json refused = call("quarn/manage/knowledge-bases/update",
                              {{"id", id}, {"knowledgeBase", {{"rootDir", "relative"}}}});
  EXPECT_EQ(Code(refused), "knowledge_base_root_unavailable") << refused.dump();
  // Reads the record from the session store, because the error answer alone would not show whether
  // part of the update had been written.
  auto stored = session::GetKnowledgeBase(Context::Background(), sessions_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Spec.RootDir, root_);
  EXPECT_EQ(stored->Spec.Schedule, "daily");

  ordered_json deleted = call("quarn/manage/knowledge-bases/delete", {{"id", id}});
  EXPECT_EQ(deleted["result"], (ordered_json{{"deleted", true}, {"id", id}}));
  // Deleting the base must take its cron job with it, or the schedule would outlive the base it
  // indexes.
  EXPECT_FALSE(store_->Get("knowledge-base-index:" + id));

  // Without settings every method answers the runtime as unavailable.
  host.settings = nullptr;
  // The base was deleted above, yet the answer speaks of the runtime and not of a missing base, so
  // the settings are checked before the lookup.
  ordered_json none = call("quarn/manage/knowledge-bases/get", {{"id", id}});
  EXPECT_EQ(Code(none), "knowledge_base_unavailable");
  EXPECT_EQ(Message(none), "knowledge base runtime is unavailable");
}

}  // namespace
}  // namespace quarn::acp::manage
