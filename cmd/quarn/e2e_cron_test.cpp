// Scheduled jobs of one session as other print runs with `--cron` meet them, in one
// configuration folder: a run that starts the scheduler and ends soon after must not fail
// the job it claimed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/cron/store.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/timefmt.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kJobPrompt = "CRON-TASK summarise the notes";

// The provider: the job's request either never answers (the run goes on past the print
// run's end) or answers at once; a print run's answer waits until the job's request has
// come, so that every print run ends while its scheduler has the job claimed.
class CronChat {
 public:
  explicit CronChat(testsupport::HttpTestServer& server) {
    auto answer = testsupport::Answer("Done.");
    auto stall = testsupport::Stall();
    server.On("POST", "/v1/chat/completions",
              [this, answer, stall](const testsupport::RecordedRequest& req,
                                    testsupport::ResponseWriter& w) {
                if (req.body.find(kJobPrompt) != std::string::npos) {
                  bool stalls = false;
                  {
                    std::lock_guard lock(mu_);
                    ++jobRequests_;
                    stalls = stallJob_;
                  }
                  cv_.notify_all();
                  return stalls ? stall(req, w) : answer(req, w);
                }
                {
                  std::unique_lock lock(mu_);
                  cv_.wait_for(lock, 60s, [&] { return jobRequests_ > seenBefore_; });
                }
                answer(req, w);
              });
  }

  // The next print run answers once the job has been asked again.
  void Expect(bool stall_job) {
    std::lock_guard lock(mu_);
    stallJob_ = stall_job;
    seenBefore_ = jobRequests_;
  }

  // Print runs before the job exists answer at once.
  void AnswerAll() {
    std::lock_guard lock(mu_);
    seenBefore_ = -1;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int jobRequests_ = 0;
  int seenBefore_ = -1;
  bool stallJob_ = true;
};

class CronOwners : public e2e::PrintBinaryTest {
 protected:
  void SetUp() override {
    PrintBinaryTest::SetUp();
    tmp_.Write("work/notes.txt", "notes\n");
  }
  void TearDown() override { (void)db::CloseAll(); }
};

TEST_F(CronOwners, ADueJobOutlivesAShortCronRunAndCompletesUnderTheNextOwner) {
  CronChat chat(server_);
  chat.AnswerAll();
  ProcessResult first = Run({"-P", "first"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_data;
  auto listed = session::ListForDir(work(), sessions());
  ASSERT_TRUE(listed && listed->size() == 1u);
  auto opened = session::OpenByPathOrID(work(), sessions(), (*listed)[0].Path);
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string session_id = (*opened)->GetHeader()->ID;

  cron::SQLiteCronStore store(sessions());
  cron::CronJob job;
  job.SessionID = session_id;
  job.Name = "notes";
  job.Prompt = std::string(kJobPrompt);
  job.Schedule = "@every 1h";
  job.Mode = "agent";
  job.Enabled = true;
  job.CreatedAt = Time::Now();
  job.NextRun = Time::Now() - 1min;
  Result<cron::CronJob> created = store.Create(job);
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->ID;
  auto cron_runs = [&] {
    auto runs = session::ListSessionRunsWithIDPrefix(sessions(), session_id, "cron_", 50);
    EXPECT_TRUE(runs) << runs.error().message();
    return runs ? *runs : std::vector<session::SessionRun>{};
  };

  // Another session's print run ends while the job's run still waits for its answer: the job
  // is let go as it was, not failed, and its run is recorded cancelled.
  chat.Expect(/*stall_job=*/true);
  ProcessResult hello = Run({"-P", "--cron", "hello"}, 90s);
  ASSERT_EQ(hello.exit_code, 0) << hello.stderr_data;
  Result<cron::CronJob> after = store.Get(id);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->LastStatus, "") << after->LastError;
  EXPECT_EQ(after->LastError, "");
  EXPECT_EQ(after->RunCount, 0);
  EXPECT_TRUE(after->Enabled);
  EXPECT_LE(after->NextRun, Time::Now()) << "the job is still due";
  std::vector<session::SessionRun> runs = cron_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs.front().Status, "cancelled");

  // The next short run takes the job and, its answer coming at once, completes it (or, on a
  // slow machine, lets it go again); no owner ever records it failed.
  for (int attempt = 0; attempt < 4 && after->LastStatus != "success"; ++attempt) {
    chat.Expect(/*stall_job=*/false);
    ProcessResult again = Run({"-P", "--cron", "again"}, 90s);
    ASSERT_EQ(again.exit_code, 0) << again.stderr_data;
    after = store.Get(id);
    ASSERT_TRUE(after) << after.error().message();
    ASSERT_NE(after->LastStatus, "failed") << after->LastError;
  }
  EXPECT_EQ(after->LastStatus, "success") << after->LastError;
  EXPECT_EQ(after->LastError, "");
  EXPECT_EQ(after->RunCount, 1);
  EXPECT_GT(after->NextRun, Time::Now()) << "the next run moves on only after a run";
  runs = cron_runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().Status, "completed");
  for (const session::SessionRun& run : runs) {
    EXPECT_TRUE(run.Status == "completed" || run.Status == "cancelled") << run.Status;
    EXPECT_EQ(run.Error.find("context canceled"), std::string::npos) << run.Error;
  }
}

}  // namespace
}  // namespace quarn::cli
