#include "internal/agent/parallel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/agent/tool_launch.hpp"

namespace quarn::agent {
namespace {

using namespace std::chrono_literals;

// Counts the jobs running at once; Enter blocks until `release_at` jobs are inside (or a
// generous safety limit passes, so that a broken cap fails instead of hanging).
class Gate {
 public:
  explicit Gate(int release_at) : release_at_(release_at) {}
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    if (inside_ >= release_at_) open_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 5s, [&] { return open_; });
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --inside_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int release_at_;
  int inside_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

TEST(BoundedParallel, ResultsInJobOrderWhenJobsFinishInReverse) {
  // Job i finishes only after job i+1 has finished, so completion order is 4, 3, 2, 1, 0.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> done(5, false);
  std::vector<int> finish_order;
  std::vector<int> jobs = {0, 1, 2, 3, 4};
  auto results = BoundedParallel<int, std::string>(10, jobs, [&](const int& i) {
    std::unique_lock lock(mu);
    if (i + 1 < 5) cv.wait_for(lock, 5s, [&] { return bool(done[i + 1]); });
    done[i] = true;
    finish_order.push_back(i);
    cv.notify_all();
    return "r" + std::to_string(i);
  });
  EXPECT_EQ(finish_order, (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(results, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
}

TEST(BoundedParallel, NeverRunsMoreThanTheLimit) {
  struct Case {
    int limit;
    int jobs;
    int want_peak;
  };
  for (Case c : {Case{10, 11, 10}, Case{0, 11, 10}, Case{-3, 12, 10}, Case{50, 3, 3},
                 Case{2, 5, 2}}) {
    Gate gate(c.want_peak);
    std::vector<int> jobs(c.jobs);
    auto results = BoundedParallel<int, int>(c.limit, jobs, [&](const int&) {
      gate.Enter();
      gate.Leave();
      return 1;
    });
    EXPECT_EQ(gate.peak(), c.want_peak) << "limit " << c.limit << ", jobs " << c.jobs;
    EXPECT_EQ(results.size(), size_t(c.jobs));
  }
}

TEST(BoundedParallel, SingleJobRunsOnTheCallerAndNoJobsRunNothing) {
  std::thread::id ran_on;
  auto one = BoundedParallel<int, int>(4, {7}, [&](const int& v) {
    ran_on = std::this_thread::get_id();
    return v * 2;
  });
  EXPECT_EQ(one, std::vector<int>{14});
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  int calls = 0;
  auto none = BoundedParallel<int, int>(4, {}, [&](const int&) { return ++calls; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(calls, 0);
}

TEST(ToolLaunchOrder, StartsPassOnInCallOrder) {
  EXPECT_EQ(NewToolLaunchOrder(0), nullptr);
  EXPECT_EQ(NewToolLaunchOrder(-1), nullptr);
  WaitLaunchTurn(nullptr);  // an absent handle never waits
  MarkLaunched(nullptr);

  auto order = NewToolLaunchOrder(3);
  auto first = order->Handle(0);
  auto second = order->Handle(1);
  auto third = order->Handle(2);
  first->waitStart();  // signal 0 is raised from the start

  // The second call fails before its start and passes its turn on when it returns: the
  // third may start although the first has not announced its start yet.
  second->Release();
  third->waitStart();

  // Marking twice, or marking the last call, changes nothing and never blocks.
  third->markStarted();
  third->markStarted();
  first->markStarted();
  first->markStarted();
  second->waitStart();
}

TEST(ToolLaunchOrder, WaiterWakesWhenPredecessorStarts) {
  auto order = NewToolLaunchOrder(2);
  auto first = order->Handle(0);
  auto second = order->Handle(1);
  std::atomic<bool> second_started{false};
  std::jthread waiter([&] {
    second->waitStart();
    second_started = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(second_started.load());
  first->markStarted();
  waiter.join();
  EXPECT_TRUE(second_started.load());
}

}  // namespace
}  // namespace quarn::agent
