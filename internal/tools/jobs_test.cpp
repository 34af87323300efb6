/*
 * Exercises background jobs in two ways. The fixture tests send JSON arguments to the bash, jobs
 * and kill tools and compare the reply text, while the last test builds a JobManager on a
 * hand-moved clock and starts the processes itself. Jobs finish asynchronously, so tests that
 * check an exit status first poll through WaitDone. Job numbers start at 1 for each fixture
 * instance, so the literal ids depend on the order of the bash calls before them.
 */
#include "internal/tools/jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/tools/test_workspace.hpp"

namespace quarn::tools {
namespace {

using testing::Alive;
using testing::ErrorText;
using ::testing::HasSubstr;
using testing::J;
using ::testing::MatchesRegex;
using testing::Workspace;
using testsupport::ScopedEnv;
using namespace std::chrono_literals;

// Polls up to 500 times with 10ms pauses, so about five seconds, then records a failure without
// stopping the test. An unknown id skips the loop, fails the expectation and returns null, so
// callers need their own check before dereferencing.
std::shared_ptr<BackgroundJob> WaitDone(JobManager& jobs, int64_t id) {
  auto job = jobs.GetJob(id);
  for (int i = 0; job && i < 500 && !job->IsDone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(job && job->IsDone()) << "job " << id << " did not finish";
  return job;
}

// Members are built in order: SHELL is set before the workspace exists and stays set until the
// workspace is gone.
struct JobsFixture : ::testing::Test {
  ScopedEnv shell{"SHELL", "/bin/bash"};
  Workspace ws;
  // Looks the manager up again on each use, so it must not be called once a test has reset the
  // registry.
  JobManager& jobs() { return *ws.registry->GetJobManager(); }
  // A failing tool call is recorded as a test failure and gives "". Calls that are expected to
  // fail go through ws.Run and ErrorText instead.
  std::string Text(std::string_view tool, std::string_view args) {
    auto result = ws.Run(tool, J(args));
    EXPECT_TRUE(result) << tool << " " << args << ": " << (result ? "" : result.error().message());
    return result ? result->Text : "";
  }
};

TEST_F(JobsFixture, BackgroundCommandsBecomeNumberedJobs) {
  EXPECT_EQ(Text("jobs", "{}"), "No background jobs.");
  // No async flag here: the trailing ampersand alone makes this a job. Output on both streams and
  // a non-zero exit give the later reports something to show in each part.
  EXPECT_EQ(Text("bash", R"({"command":"  echo one; echo warn >&2; exit 2 &  "})"),
            "[runtime]\nbash\n[command]\necho one; echo warn >&2; exit 2\n"
            "Use 'jobs' tool to check status or 'kill' to stop.");
  auto first = WaitDone(jobs(), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Command, "echo one; echo warn >&2; exit 2") << "the ampersand is dropped";

  // MatchesRegex has to match the whole text, so this fixes the layout down to the last newline;
  // only the PID, start time and elapsed seconds may vary.
  EXPECT_THAT(Text("jobs", R"({"jobId":1})"),
              MatchesRegex("Job ID:    1\nCommand:   echo one; echo warn >&2; exit 2\n"
                           "PID:       [0-9]+\nStarted:   [0-9]{4}-[0-9]{2}-[0-9]{2} "
                           "[0-9]{2}:[0-9]{2}:[0-9]{2}\nElapsed:   [0-9]+s\n"
                           "Status:    finished \\(exit code 2\\)\nSTDOUT:\none\n\nSTDERR:\n"
                           "warn\n\nError: exit status 2\n"));
  EXPECT_THAT(Text("jobs", "{}"), MatchesRegex("\\[1\\] exited with code 2 \\(PID: [0-9]+, echo "
                                               "one; echo warn >&2; exit 2, elapsed: [0-9]+s\\)\n"));

  // With async the command is kept as given; numbers keep counting after removal.
  Text("bash", R"({"command":"true &","async":true})");
  auto second = WaitDone(jobs(), 2);
  EXPECT_EQ(second->Command, "true &");
  // 2.7 is truncated to 2, so this reports on the second job.
  EXPECT_THAT(Text("jobs", R"({"jobId":2.7})"), HasSubstr("Status:    finished (success)\n"));
  EXPECT_THAT(Text("jobs", R"({"jobId":2})"), ::testing::Not(HasSubstr("STDOUT")));

  Text("bash", R"({"command":"sleep 30","async":true})");
  ASSERT_TRUE(jobs().GetJob(3));
  // With both arguments given, cleanup wins and jobId is ignored; job 3 is not described.
  EXPECT_EQ(Text("jobs", R"({"cleanup":true,"jobId":3})"), "Cleaned up finished jobs.");
  EXPECT_FALSE(jobs().GetJob(1));
  EXPECT_FALSE(jobs().GetJob(2));
  EXPECT_TRUE(jobs().GetJob(3)) << "running jobs stay";
  Text("bash", R"({"command":"true","async":true})");
  EXPECT_TRUE(jobs().GetJob(4));
  // Job 4 may be running or finished by now, so its line is matched loosely. Job 3 comes first
  // because the list is sorted by ID.
  EXPECT_THAT(Text("jobs", "{}"), MatchesRegex("\\[3\\] running \\(PID: [0-9]+, sleep 30, elapsed: "
                                               "[0-9]+s\\)\n\\[4\\] .*\n"));
}

TEST_F(JobsFixture, KillStopsARunningJob) {
  Text("bash", R"({"command":"sleep 30","async":true})");
  auto job = jobs().GetJob(1);
  ASSERT_TRUE(job);
  EXPECT_EQ(Text("kill", R"({"jobId":1})"),
            "Sent kill signal to job 1 (PID: " + std::to_string(job->PID) + ").");
  // The kill reply only says that the signal was sent, so the test has to wait before it looks at
  // the process or exit status.
  WaitDone(jobs(), 1);
  EXPECT_FALSE(Alive(pid_t(job->PID)));
  EXPECT_EQ(Text("kill", R"({"jobId":1})"), "Job 1 already finished.");
  // A process ended by a signal is listed with code -1; the signal's name appears only in the
  // detailed report.
  EXPECT_THAT(job->Status(jobs().Now()), HasSubstr("[1] exited with code -1 (PID: "));
  EXPECT_THAT(Text("jobs", R"({"jobId":1})"), HasSubstr("Error: signal: killed\n"));

  EXPECT_EQ(ErrorText(ws.Run("kill", J("{}"))), "jobId is required");
  // A numeric string is not a JSON number, so it counts as a missing jobId.
  EXPECT_EQ(ErrorText(ws.Run("kill", J(R"({"jobId":"1"})"))), "jobId is required");
  EXPECT_EQ(ErrorText(ws.Run("kill", J(R"({"jobId":9})"))), "job 9 not found");
  // Zero is looked up like other numbers and does not fall back to the full list.
  EXPECT_EQ(ErrorText(ws.Run("jobs", J(R"({"jobId":0})"))), "job 0 not found");
  // The manager itself reports an error for a finished job, whereas the kill tool answers with
  // ordinary text.
  auto status = jobs().KillJob(1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "job 1 already finished");
}

TEST_F(JobsFixture, JobsOutliveTheCallButNotTheirRegistry) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto result = ws.Run("bash", J(R"({"command":"sleep 30","async":true})"), ctx);
  ASSERT_TRUE(result);
  cancel();  // the call's context ending does not stop the job
  auto job = jobs().GetJob(1);
  // Gives a cancellation time to take effect; checking at once could pass even if the job were
  // being stopped.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(job->IsDone());
  const pid_t pid = pid_t(job->PID);
  ws.registry.reset();  // the registry and its job manager go away
  EXPECT_FALSE(Alive(pid));
}

TEST(JobManager, SweepsOldFinishedJobsAtMostEveryFiveMinutes) {
  // The clock lambda captures this variable by reference, so adding to it moves the manager's time
  // without real waiting.
  Time now = Time::Now();
  JobManager jobs([&] { return now; });
  auto start = [&](const char* program) {
    ProcessOptions options;
    options.argv = {program};
    auto process = Process::Start(Context::Background(), options, {.stdout_mode = Stdio::kNull,
                                                                   .stderr_mode = Stdio::kNull});
    EXPECT_TRUE(process);
    auto job = jobs.AddJob(std::move(*process), program, {});
    // The callback waits for the process and marks the job done; without it WaitDone would run
    // into its limit. It holds its own pointer to the job.
    jobs.StartWaiter(job, [job] {
      auto st = job->process().Wait();
      job->MarkDone("", "", std::nullopt, st ? std::optional(*st) : std::nullopt);
    });
    return job;
  };
  auto old_job = start("/bin/true");      // sweeps nothing, marks the sweep time
  WaitDone(jobs, old_job->ID);
  now = now + 29min;
  auto recent = start("/bin/true");  // within five minutes of the last sweep? no: 29 minutes
  WaitDone(jobs, recent->ID);
  EXPECT_TRUE(jobs.GetJob(old_job->ID)) << "29 minutes old: kept";
  now = now + 2min;
  start("/bin/true");
  EXPECT_TRUE(jobs.GetJob(old_job->ID)) << "the last sweep was only 2 minutes ago";
  // The clock now stands at 35 minutes, six after the sweep at 29, so the next start may sweep
  // again. The recent job is only six minutes old and stays.
  now = now + 4min;
  start("/bin/true");
  EXPECT_FALSE(jobs.GetJob(old_job->ID)) << "35 minutes old and finished: swept";
  EXPECT_TRUE(jobs.GetJob(recent->ID));
}

}  // namespace
}  // namespace quarn::tools
