// Runs a list of jobs on a bounded number of worker threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace quarn::agent {

/// The worker count used when a limit below 1 is given.
inline constexpr int kDefaultParallelLimit = 10;

/// Runs `fn` on every job, on at most `limit` worker threads (a limit below 1 means 10), and
/// returns one result per job, result i belonging to job i, whatever order the jobs finished
/// in. Workers take jobs in input order. No jobs start no thread; a single job runs on the
/// calling thread. There is no cancellation: jobs watch their own contexts. `fn` must not
/// throw and must be safe to call from several threads at once. Blocks until every job is done.
template <class Job, class Result>
std::vector<Result> BoundedParallel(int limit, const std::vector<Job>& jobs,
                                    const std::function<Result(const Job&)>& fn) {
  if (jobs.empty()) return {};
  if (jobs.size() == 1) return {fn(jobs.front())};
  if (limit < 1) limit = kDefaultParallelLimit;
  std::vector<Result> results(jobs.size());
  std::atomic<size_t> next{0};
  const size_t workers = std::min(jobs.size(), static_cast<size_t>(limit));
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
          // Each slot is written by exactly one worker and read only after all have joined.
          results[i] = fn(jobs[i]);
        }
      });
    }
  }  // joins every worker
  return results;
}

}  // namespace quarn::agent
