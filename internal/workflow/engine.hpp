// The run engine: evaluates a workflow source, walks its tree (phases and series in order,
// parallel children on threads of their own), hands agent tasks to a Host under a
// semaphore, records everything in a RunState, saves it at fixed points and keeps the run
// cancellable by id.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"
#include "internal/workflow/records.hpp"

namespace quarn::workflow {

/// Workflow run id → cancel function of the active runs. Safe from any thread.
class ActiveRegistry {
 public:
  /// "workflow run id is required", "workflow cancel function is required".
  Status Register(std::string_view id, CancelFunc cancel);
  /// Calls the run's cancel function (outside the lock); false when no such run is active.
  bool Cancel(std::string_view id);
  void Unregister(std::string_view id);
  bool IsActive(std::string_view id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, CancelFunc, std::less<>> cancels_;  // guarded by mu_
};

/// The registry of the process, shared by the run and cancel tools and the front ends.
ActiveRegistry& defaultActiveRegistry();

/// The configuration of runs; one value may serve several runs at once.
struct Runner {
  std::shared_ptr<workflow::Host> Host;
  std::shared_ptr<workflow::Store> Store;
  /// Null: defaultActiveRegistry(). Not owned; must outlive the runs.
  ActiveRegistry* Active = nullptr;
  /// Most agent tasks at once; 0 or less means 5. A workflow's own concurrency replaces it.
  int64_t Concurrency = 0;
  /// When positive, no run exceeds it, whatever the workflow asks for (workers past the
  /// sub-agent limit could not be created).
  int64_t MaxConcurrency = 0;
  std::function<Time()> Now;
  /// Called with the run's lock held: it must not call back into the run.
  std::function<void(const ProgressEvent&)> Progress;
  /// 0 or less means 30 s.
  std::chrono::nanoseconds EvalTimeout{0};

  struct Outcome {
    /// Absent only without a host.
    std::optional<RunState> State;
    std::optional<Error> Err;
  };
  /// Runs `source` to its end on the calling thread; every thread it starts has ended when
  /// it returns.
  Outcome Run(const Context& ctx, std::string_view source) const;

  Time now() const { return Now ? Now() : Time::Now(); }
  std::chrono::nanoseconds evalTimeout() const;
};

/// slug(name) "-" start time in UTC as 20260314T091502.123456789.
std::string makeRunID(std::string_view name, const Time& started);
/// The text of a task's duration, rounded to the millisecond.
std::string taskDurationText(std::chrono::nanoseconds d);
/// True when the chain of `err` holds the cancellation error ("context canceled").
bool isCancellation(const Error& err);

}  // namespace quarn::workflow
