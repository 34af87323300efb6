// The request threads: no job waits behind another, a stream of short jobs reuses one thread,
// idle threads end, and join waits for everything, also for jobs started by jobs.
#include "internal/acp/server/request_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

namespace quarn::acp::server {
namespace {

using namespace std::chrono_literals;

TEST(RequestThreads, AJobNeverWaitsBehindARunningOne) {
  requestThreads threads;
  std::promise<void> second_ran;
  std::shared_future<void> ran = second_ran.get_future().share();
  std::promise<bool> first_done;
  // The first job only ends once the second has run: one after the other would hang.
  threads.run([&, ran] { first_done.set_value(ran.wait_for(60s) == std::future_status::ready); });
  threads.run([&] { second_ran.set_value(); });
  auto done = first_done.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  threads.join();
  EXPECT_EQ(threads.threads(), 0u);
}

TEST(RequestThreads, JobsOneAfterAnotherReuseAThread) {
  requestThreads threads;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> id;
    threads.run([&id] { id.set_value(std::this_thread::get_id()); });
    ids.insert(id.get_future().get());
    // The next job comes once the thread waits again, as the editor's next request would.
    while (threads.idleThreads() < 1) std::this_thread::yield();
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(threads.threads(), 1u);
}

TEST(RequestThreads, IdleThreadsEndAndJoinWaitsForJobsStartedByJobs) {
  requestThreads threads(20ms);
  std::promise<void> ran;
  threads.run([&] { ran.set_value(); });
  ran.get_future().wait();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (threads.threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(threads.threads(), 0u) << "an idle thread ends after its limit";

  std::atomic<int> finished{0};
  threads.run([&] {
    threads.run([&] {
      std::this_thread::sleep_for(50ms);
      ++finished;
    });
    ++finished;
  });
  threads.join();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(threads.threads(), 0u);

  // Usable again after a join.
  std::promise<void> again;
  threads.run([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace quarn::acp::server
