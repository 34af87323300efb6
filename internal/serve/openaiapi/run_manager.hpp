// The runs of the HTTP server that execute in this process: who follows each run's agent
// events, and the guard that makes a run's end-of-run work happen once. The manager does not
// execute runs; the durable state of a run belongs to the execution runtime.
//
// Fan-out applies backpressure: a subscriber whose queue is full makes the run's fan-out wait
// until it has room, its subscription ends or the run ends. A subscriber that makes no room for
// the slow-subscriber limit is dropped and its channel closed, so its reader sees the stream end
// without a terminal event (an interrupted run), never a silently shortened one.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/event.hpp"
#include "internal/session/run.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::serve::openaiapi {

using RunEventHook = std::function<void(const agent::Event&)>;
using RunEventChannel = std::shared_ptr<Channel<agent::Event>>;
using UnsubscribeFunc = std::function<void()>;

inline constexpr size_t kRunSubscriptionCapacity = 128;
/// How many finalized run ids the manager remembers.
inline constexpr size_t kFinalizedRunIDLimit = 10000;

/// "completed", "failed", "cancelled", "timed_out" or "incomplete" for a status word.
std::string runStateFromStatus(std::string_view status);
/// The seven stored statuses of a run that has not ended.
bool isActiveRunStatus(std::string_view status);

class RunManager {
 public:
  explicit RunManager(std::string session_dir);
  /// Stops the fan-out threads (their subscribers' channels are closed) and joins them.
  ~RunManager();
  RunManager(const RunManager&) = delete;
  RunManager& operator=(const RunManager&) = delete;

  /// A fresh entry for the run (only ID and SessionID are read); forgets an earlier
  /// finalization of the id. Error: "run ID and session ID are required".
  [[nodiscard]] Status Register(const quarn::session::SessionRun& run);
  /// Stores the run durably, then registers it.
  [[nodiscard]] Status Create(const quarn::session::SessionRun& run);
  /// Creates the entry when missing and sets its cancel function.
  [[nodiscard]] Status Attach(const std::string& run_id, const std::string& session_id,
                              CancelFunc cancel);
  /// Error: "run %q is not active".
  [[nodiscard]] Status SetHook(const std::string& run_id, RunEventHook hook);
  /// A channel of capacity 128 and its unsubscribe function (which runs once and never closes
  /// the channel). An unknown run: an empty channel, a no-op function and "run %q is not
  /// active".
  std::tuple<RunEventChannel, UnsubscribeFunc, Status> Subscribe(const std::string& run_id);
  /// Starts the run's fan-out thread over the agent's channel and returns at once. `run_ctx`,
  /// when given, ends the fan-out's waits on slow subscribers. Errors: "run ID and event
  /// stream are required", "run %q is not active".
  [[nodiscard]] Status Start(const std::string& run_id, RunEventChannel events,
                             const Context& run_ctx = Context::Background());
  /// The hook first, then every subscriber in turn (see the file comment).
  void Publish(const std::string& run_id, const agent::Event& event);
  void Publish(const std::string& run_id, agent::Event&& event);
  /// Runs `fn` once per registration of the id; true for the call that ran it.
  bool FinalizeOnce(const std::string& run_id, const std::function<void()>& fn);
  /// Finishes the durable run with the state of `status`, then closes the subscribers and
  /// forgets the run. A storage error leaves everything as it was.
  [[nodiscard]] Status Finish(const std::string& run_id, const std::string& status,
                              const std::string& error_text);
  /// Asks an unfinished run to stop: its cancel function, then "cancelling" in the store.
  bool Cancel(const std::string& run_id);
  [[nodiscard]] Result<std::optional<quarn::session::SessionRun>> Get(const std::string& run_id);
  [[nodiscard]] Result<std::optional<quarn::session::SessionRun>> Active(
      const std::string& session_id);
  [[nodiscard]] Status RecoverOrphanedRuns();
  [[nodiscard]] Status RecoverOrphanedRunsExcept(
      const std::function<bool(const quarn::session::SessionRun&)>& keep);

  /// For tests: how long a full subscriber may hold up the fan-out (30 s by default).
  void setSlowSubscriberLimitForTest(std::chrono::steady_clock::duration limit);
  /// For tests: how many runs and finalized ids are kept.
  std::pair<size_t, size_t> sizesForTest() const;

 private:
  struct subscription {
    RunEventChannel ch;
    Context ctx;  // ends on unsubscribe or with the run
    CancelFunc end;
    std::once_flag removed;
  };
  using subscriptionPtr = std::shared_ptr<subscription>;
  struct managedRun {
    std::string id, sessionID;
    CancelFunc cancel;
    std::set<subscriptionPtr> subs;
    RunEventHook hook;
    std::once_flag finalized;
    bool placeholder = false;
    Context ctx;  // ends when the run is finished or its fan-out ends
    CancelFunc stop;
    CancelRegistration parentLink;
  };
  using managedRunPtr = std::shared_ptr<managedRun>;

  managedRunPtr newRunLocked(const std::string& id, const std::string& session_id);
  void closeSubscribersLocked(managedRun& run);
  void publish(const std::string& run_id, const agent::Event& event, agent::Event* owned);
  void dropSubscriber(const managedRunPtr& run, const subscriptionPtr& sub);
  void fanOut(managedRunPtr run, RunEventChannel events);
  void rememberFinalizedLocked(const std::string& id);
  void reapThreadsLocked();

  const std::string sessionDir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, managedRunPtr> runs_;                                 // mu_
  std::set<std::string> finalized_;                                           // mu_
  std::deque<std::string> finalizedOrder_;                                    // mu_, oldest first
  std::chrono::steady_clock::duration slowLimit_ = std::chrono::seconds(30);  // mu_

  // Fan-out threads, joined by the destructor or reaped once they have ended.
  struct fanOutThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex threadsMu_;
  std::vector<fanOutThread> threads_;  // threadsMu_
  Context shutdown_;
  CancelFunc stopAll_;
};

}  // namespace quarn::serve::openaiapi
