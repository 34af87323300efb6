// The execution runtime: the state machine of the current run of one session, with its
// durable side (begin, finish with persistence retries, reattach, update, cancellation,
// shutdown), the facts it learns from the run's agent events and the local execution
// registration of the run's lease.
//
// Threads: every public method may be called from any thread. Locks: `transition_mu_`
// (serialises transitions and their persistence) is always taken before `mu_` (guards the
// fields); `mu_` is never held across a store or sink call, an agent's Abort, the terminal
// observer or a bus announcement. The runtime owns at most two threads of its own: the
// lease-lost watch of the current durable run and the background retry of a terminal
// persistence; both are stopped and joined by the destructor. Create runtimes with
// std::make_shared: the local execution registry refers to them weakly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/agentruntime/execution/records.hpp"
#include "internal/agentruntime/execution/store.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {
class Agent;
struct Event;
}  // namespace quarn::agent

namespace quarn::agentruntime::execution {

inline const ErrorKind ErrExecutionRuntimeNil{"execution runtime is nil"};
inline const ErrorKind ErrRunStoreNotConfigured{"execution run store is not configured"};

/// What the runtime needs of a running agent: stopping it as soon as possible.
class AbortableAgent {
 public:
  virtual ~AbortableAgent() = default;
  virtual void Abort() = 0;
};

/// What event observation has learned about the current run.
struct executionFacts {
  RunPhase phase;
  SideEffectState sideEffects;
  bool partialOutput = false;
  RetryInfo lastRetry;
  bool lastRetryActive = false;
  ErrorInfo lastError;
};

/// What one observed agent event produced; both empty when nothing worth reporting.
struct AgentEventObservation {
  std::optional<RetryInfo> Retry;
  std::optional<ErrorInfo> Error;
};

/// Called once a run has been finished durably, outside every lock.
using TerminalObserver = std::function<void(const std::string& run_id, const RunState& state)>;

/// The figures of terminal persistence retries; only tests change them.
struct FinishRetryTimings {
  std::chrono::milliseconds initial_delay{50};
  std::chrono::milliseconds max_delay{500};
  /// How long FinishDurableWithRetry retries before the background thread takes over.
  std::chrono::milliseconds caller_limit{10000};
};
FinishRetryTimings CurrentFinishRetryTimings();
/// For tests: replaces the figures while alive.
class ScopedFinishRetryTimingsForTest {
 public:
  explicit ScopedFinishRetryTimingsForTest(FinishRetryTimings timings);
  ~ScopedFinishRetryTimingsForTest();
  ScopedFinishRetryTimingsForTest(const ScopedFinishRetryTimingsForTest&) = delete;
  ScopedFinishRetryTimingsForTest& operator=(const ScopedFinishRetryTimingsForTest&) = delete;

 private:
  FinishRetryTimings saved_;
};

/// The error information of a terminal outcome from copies of the facts and the durable run:
/// an error recorded during the run wins; otherwise the state's own classification.
ErrorInfo terminalErrorInfoFor(std::string_view state, std::string_view message,
                               const executionFacts& facts, const DurableRun& run);

class ExecutionRuntime : public std::enable_shared_from_this<ExecutionRuntime> {
 public:
  ExecutionRuntime() = default;
  ~ExecutionRuntime();
  ExecutionRuntime(const ExecutionRuntime&) = delete;
  ExecutionRuntime& operator=(const ExecutionRuntime&) = delete;

  // --- Configuration; kept from run to run.
  /// The durable store; a RunStore also sets the runtime's sessions folder.
  void SetRunStore(std::shared_ptr<DurableRunStore> store);
  void SetEventSink(std::shared_ptr<RunEventSink> sink);
  void SetTerminalObserver(TerminalObserver observer);
  /// Attaches the agent of the active run (ignored when no run is active).
  void SetAgent(std::shared_ptr<AbortableAgent> agent);
  void SetAgent(std::shared_ptr<agent::Agent> agent);

  // --- In-memory state machine.
  /// Starts a run in state "running"; the run context is a cancellable child of `ctx`.
  /// Errors: "run ID is required", "execution already active: %s".
  [[nodiscard]] Result<Context> Begin(const Context& ctx, std::string_view run_id);
  /// Begin, then records `start` (its RunID set); a failed record ends the run "failed".
  [[nodiscard]] Result<Context> BeginWithEvent(const Context& ctx, std::string_view run_id,
                                               RunEvent start);
  [[nodiscard]] Status WaitForApproval(std::string_view run_id);
  [[nodiscard]] Status WaitForQuestion(std::string_view run_id);
  [[nodiscard]] Status Resume(std::string_view run_id);
  /// Cancels the active run in memory (state "cancelling", context ended, agent aborted);
  /// false when no run is active. Writes nothing.
  bool Cancel();
  /// Through the sink; an empty id and no error without one.
  [[nodiscard]] Result<std::string> RecordEvent(const RunEvent& event);
  [[nodiscard]] Status SetDeliveryPlan(std::string_view run_id, const DeliveryPlan& plan);
  [[nodiscard]] Status SetAssistantMessage(std::string_view run_id, std::string_view entry_id,
                                           provider::Message message);
  /// FinishWithState with "completed"; the error is dropped.
  void Finish(std::string_view run_id);
  /// Finishes durably when a persisted durable run is attached, else in memory.
  [[nodiscard]] Status FinishWithState(std::string_view run_id, std::string_view state);
  [[nodiscard]] Status FinishWithEvent(std::string_view run_id, std::string_view state,
                                       RunEvent event);
  /// Waits until the current run has ended in memory, or `ctx` ends (its error).
  [[nodiscard]] Status Wait(const Context& ctx);
  RunState State() const;
  /// The last run id begun (kept after it finishes) and whether a run is active.
  std::pair<std::string, bool> Active() const;
  /// Whether the current run has selected its terminal state.
  bool terminalSelected() const;

  // --- Durable begin, reattach, update and cancellation.
  [[nodiscard]] Result<Context> BeginDurable(const Context& ctx, DurableRun run, RunEvent start);
  [[nodiscard]] Result<Context> BeginIntentDurable(const Context& ctx, ExecutionIntent intent,
                                                   DurableRun run, RunEvent start);
  struct RetryBegin {
    std::shared_ptr<ExecutionIntent> intent;
    Context ctx;
  };
  [[nodiscard]] Result<RetryBegin> BeginRetryDurable(const Context& ctx, DurableRun run,
                                                     RunEvent start);
  [[nodiscard]] Result<Context> ReattachDurableRun(const Context& ctx, DurableRun run,
                                                   std::string_view state, RunEvent start);
  [[nodiscard]] Result<Context> ReattachDurable(const Context& ctx, std::string_view run_id,
                                                std::string_view state);
  [[nodiscard]] Status UpdateDurable(std::string_view run_id, std::string_view state,
                                     std::string_view message);
  [[nodiscard]] Status RecordUsage(std::string_view run_id, std::string_view usage,
                                   std::string_view context_usage);
  /// Writes "cancelling" with `message`, then cancels in memory; (false, no error) without an
  /// active run.
  [[nodiscard]] Result<bool> CancelDurable(std::string_view message);

  // --- Durable finish.
  [[nodiscard]] Status FinishDurable(std::string_view run_id, std::string_view state,
                                     std::string_view message, RunEvent event);
  /// FinishDurable, retried for at most 10 s (or the caller's earlier deadline) with waits of
  /// 50 ms doubling to 500 ms; then a background thread keeps retrying and the call returns
  /// the last error joined with the deadline's. Lease loss stops the retries at once.
  [[nodiscard]] Status FinishDurableWithRetry(const Context& ctx, std::string_view run_id,
                                              std::string_view state, std::string_view message,
                                              RunEvent event);

  // --- Shutdown.
  [[nodiscard]] Status Shutdown(std::string_view reason);
  /// Ends a still-active run: without an agent it is finished "cancelled" here; with one it is
  /// cancelled, "cancelling" is written with `reason`, and its own thread's finish is awaited
  /// within `ctx`.
  [[nodiscard]] Status ShutdownContext(const Context& ctx, std::string_view reason);

  // --- Agent event observation.
  [[nodiscard]] Result<AgentEventObservation> ObserveAgentEvent(const agent::Event& event);
  /// Classifies `err` with options completed from the facts and the durable run, keeps and
  /// stores the record. The record is returned also when storing failed (second member).
  std::pair<ErrorInfo, Status> RecordFailure(const std::optional<Error>& err,
                                             ErrorClassificationOptions opts);
  std::pair<ErrorInfo, Status> RecordErrorInfo(ErrorInfo info);

 private:
  struct Signal {
    Context ctx;
    CancelFunc fire;
  };
  using DoneSignal = std::shared_ptr<Signal>;
  friend class ExecutionRuntimeTestPeer;
  friend Status registerLocalExecutionFor(ExecutionRuntime& runtime, const DurableRun& run);

  bool activeLocked(std::string_view run_id) const;
  std::shared_ptr<DurableRunStore> runStore() const;
  std::shared_ptr<RunEventSink> eventSink() const;
  std::string runtimeSessionDir() const;
  Status waitFor(std::string_view run_id, std::string_view target);
  Status persistNonTerminalTransition(std::string_view run_id, std::string_view previous,
                                      std::string_view next, std::string_view event_type,
                                      std::string_view message);
  void notifyDurableStateChanged();
  void notifyTerminalObserver(const std::string& run_id, const RunState& state);
  Result<DoneSignal> finishInMemory(std::string_view run_id, std::string_view state,
                                    bool close_now);
  void closeDone(const DoneSignal& signal);
  void watchLeaseLost(DoneSignal done, Context lost);
  void handleLeaseLost();

  Result<Context> beginDurableWithStart(
      const Context& ctx, std::string_view label, std::function<Status(const DurableRun&)> create,
      std::function<Result<std::string>(const DurableRun&, const RunEvent&)> create_with_start,
      DurableRun run, RunEvent start);
  Error failDurableRegistration(const Error& cause, const DurableRun& run);
  RunEvent failureEvent(const DurableRun& run) const;

  Status finishDurableLocked(std::string_view run_id, std::string_view state,
                             std::string_view message, RunEvent event);
  bool canRetryTerminalPersistence(std::string_view run_id, std::string_view state) const;
  void startTerminalPersistenceRetry(std::string run_id, std::string state, std::string message,
                                     RunEvent event);
  void finishTerminalAttempt(const Error& err);

  Status shutdownLoopOwned(const Context& ctx, const std::string& run_id,
                           std::string_view reason);
  Status persistShutdownTerminalLocked(const std::string& run_id, std::string_view reason);

  Status registerLocalExecution(const DurableRun& run);
  void unregisterLocalExecution();

  Status persistErrorInfo(const DurableRun& run, const ErrorInfo& info);
  Status clearRetryProgress(const DurableRun& run);
  Status persistRetryProgress(const DurableRun& run, const RetryInfo& retry,
                              const executionFacts& facts);
  ErrorInfo enrichErrorInfoLocked(ErrorInfo info) const;

  mutable std::mutex transition_mu_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string run_id_;
  Time started_at_;
  std::optional<Context> ctx_;
  CancelFunc cancel_;
  std::shared_ptr<AbortableAgent> running_;
  RunState state_;
  bool finished_ = false;
  std::shared_ptr<RunEventSink> events_;
  std::shared_ptr<DurableRunStore> store_;
  std::string session_dir_;
  DoneSignal done_;
  std::optional<DurableRun> durable_;
  bool durable_persisted_ = false;
  RunEvent start_event_;
  bool terminalizing_ = false;
  DoneSignal terminal_done_;
  std::optional<Error> terminal_err_;
  RunState terminal_state_;
  std::string terminal_message_;
  RunEvent terminal_event_;
  ErrorInfo terminal_error_info_;
  bool terminal_event_set_ = false;
  bool terminal_prepared_ = false;
  bool terminal_event_recorded_ = false;
  executionFacts facts_;
  std::optional<RuntimeLeaseBinding> lease_binding_;
  std::function<void()> lease_release_;
  TerminalObserver terminal_observer_;
  bool terminal_retry_running_ = false;

  // The runtime's own threads; guarded by threads_mu_, never taken by those threads.
  std::mutex threads_mu_;
  std::jthread watcher_;
  // Fires when the session's lease is lost during a run; the thread above starts only then.
  CancelRegistration lease_watch_;
  std::jthread retry_;
};

}  // namespace quarn::agentruntime::execution
