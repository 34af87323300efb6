/*
 * Carries one run at a time from Begin to a terminal state, keeping its state in memory and
 * mirroring it to a store and an event sink when the run is durable. transition_mu_ is held for a
 * whole state change, store calls included, while mu_ guards the fields and is released before the
 * store or sink is called; where both are needed, transition_mu_ comes first. Cancel takes just
 * mu_, so it can get through during a slow transition. Finishing fires the done signal on which
 * Wait blocks, and a lost lease cancels the run and fails it in memory.
 */
#include "internal/agentruntime/execution/runtime.hpp"

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/signals.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::execution {
namespace {

// Adapts an agent to the interface Cancel uses. It shares ownership, so the agent stays alive as
// long as the runtime may still abort it.
class AgentAbort final : public AbortableAgent {
 public:
  explicit AgentAbort(std::shared_ptr<agent::Agent> agent) : agent_(std::move(agent)) {}
  void Abort() override { agent_->Abort(); }

 private:
  std::shared_ptr<agent::Agent> agent_;
};

std::mutex& TimingsMu() {
  static std::mutex mu;
  return mu;
}
// Returns a reference to shared state, so callers must hold TimingsMu while they use it.
FinishRetryTimings& Timings() {
  static FinishRetryTimings timings;
  return timings;
}

std::string FirstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

// Returns a copy, so a caller keeps consistent values even if an override starts or ends
// afterwards.
FinishRetryTimings CurrentFinishRetryTimings() {
  std::lock_guard lock(TimingsMu());
  return Timings();
}

// Saves the current values and replaces them under one lock. Nested overrides must end in reverse
// order: with A set first and B inside it, ending B brings back A, and ending A brings back the
// initial values.
ScopedFinishRetryTimingsForTest::ScopedFinishRetryTimingsForTest(FinishRetryTimings timings) {
  std::lock_guard lock(TimingsMu());
  saved_ = Timings();
  Timings() = timings;
}

ScopedFinishRetryTimingsForTest::~ScopedFinishRetryTimingsForTest() {
  std::lock_guard lock(TimingsMu());
  Timings() = saved_;
}

ExecutionRuntime::~ExecutionRuntime() {
  CancelRegistration watch;
  {
    std::lock_guard lock(threads_mu_);
    // Moved out so that Release runs without threads_mu_. A callback in progress needs that lock,
    // and waiting for it while holding the lock would deadlock.
    watch = std::move(lease_watch_);
  }
  watch.Release();  // waits for a callback in progress, which may start the watcher
  std::jthread watcher;
  std::jthread retry;
  {
    std::lock_guard lock(threads_mu_);
    // Collected after Release, when no callback can assign a new watcher_ any more; taken earlier,
    // a thread started late would be missed.
    watcher = std::move(watcher_);
    retry = std::move(retry_);
  }
  // Both threads are asked to stop before either is joined, so they wind down side by side. On an
  // empty jthread the request does nothing.
  watcher.request_stop();
  retry.request_stop();
  if (watcher.joinable()) watcher.join();
  if (retry.joinable()) retry.join();
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // finishInMemory clears cancel_, so after a finish through it there is nothing left to call
    // here. The copy lets the call itself happen without mu_.
    cancel = cancel_;
  }
  if (cancel) cancel();
  unregisterLocalExecution();
}

// The caller must hold mu_. An empty id matches whichever run is active: while "r1" runs, "" and
// "r1" give true and "r2" gives false.
bool ExecutionRuntime::activeLocked(std::string_view run_id) const {
  return cancel_ && !finished_ && (run_id.empty() || run_id == run_id_);
}

// The copied pointer keeps the store alive for the caller even if SetRunStore replaces it in the
// meantime.
std::shared_ptr<DurableRunStore> ExecutionRuntime::runStore() const {
  std::lock_guard lock(mu_);
  return store_;
}

std::shared_ptr<RunEventSink> ExecutionRuntime::eventSink() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string ExecutionRuntime::runtimeSessionDir() const {
  std::lock_guard lock(mu_);
  return session_dir_;
}

void ExecutionRuntime::SetRunStore(std::shared_ptr<DurableRunStore> store) {
  std::lock_guard lock(mu_);
  // The folder is known just for the built-in store; with another kind of store, or null,
  // session_dir_ keeps its earlier value. This must come before the move below, which empties the
  // pointer.
  if (auto* built_in = dynamic_cast<RunStore*>(store.get())) session_dir_ = built_in->SessionDir;
  store_ = std::move(store);
}

void ExecutionRuntime::SetEventSink(std::shared_ptr<RunEventSink> sink) {
  std::lock_guard lock(mu_);
  events_ = std::move(sink);
}

void ExecutionRuntime::SetTerminalObserver(TerminalObserver observer) {
  std::lock_guard lock(mu_);
  terminal_observer_ = std::move(observer);
}

void ExecutionRuntime::SetAgent(std::shared_ptr<AbortableAgent> agent) {
  std::lock_guard lock(mu_);
  // Without an active run the agent is dropped, so it is not kept for a run that has already
  // ended.
  if (!activeLocked("")) return;
  running_ = std::move(agent);
}

void ExecutionRuntime::SetAgent(std::shared_ptr<agent::Agent> agent) {
  // A null agent is passed on as a null pointer. Wrapped in AgentAbort it would look present, and
  // Cancel would then call through it.
  if (!agent) return SetAgent(std::shared_ptr<AbortableAgent>());
  SetAgent(std::shared_ptr<AbortableAgent>(std::make_shared<AgentAbort>(std::move(agent))));
}

Result<Context> ExecutionRuntime::Begin(const Context& ctx, std::string_view run_id) {
  if (run_id.empty()) return Fail("run ID is required");
  std::lock_guard transition(transition_mu_);
  std::lock_guard lock(mu_);
  // One runtime holds one active run; the next Begin works once the current run has finished.
  if (cancel_ && !finished_) return Fail(Sprintf("execution already active: %s", run_id_));
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  // Derived from Background, not from the caller's context, so cancelling the caller stops the
  // work without telling waiters that the run has finished.
  auto [done_ctx, fire] = Context::WithCancel(Context::Background());
  done_ = std::make_shared<Signal>(Signal{done_ctx, fire});
  run_id_ = run_id;
  started_at_ = Time::Now();
  ctx_ = run_ctx;
  cancel_ = cancel;
  // From here on, what the previous run left behind is cleared. A new per-run field needs its
  // reset here too, or its old value leaks into the next run.
  running_.reset();
  finished_ = false;
  state_ = kStateRunning;
  durable_.reset();
  durable_persisted_ = false;
  start_event_ = RunEvent{};
  terminalizing_ = false;
  terminal_done_.reset();
  terminal_err_.reset();
  terminal_state_.clear();
  terminal_message_.clear();
  terminal_event_ = RunEvent{};
  terminal_error_info_ = ErrorInfo{};
  terminal_event_set_ = false;
  terminal_prepared_ = false;
  terminal_event_recorded_ = false;
  lease_binding_.reset();
  lease_release_ = nullptr;
  terminal_retry_running_ = false;
  facts_ = executionFacts{};
  facts_.phase = kPhaseModel;
  facts_.sideEffects = kSideEffectsNone;
  return run_ctx;
}

Result<Context> ExecutionRuntime::BeginWithEvent(const Context& ctx, std::string_view run_id,
                                                 RunEvent start) {
  // Checked before Begin, so an unusable event does not leave an active run behind.
  if (start.SessionID.empty()) return Fail("run start event session ID is required");
  Context run_ctx = QUARN_TRY(Begin(ctx, run_id));
  start.RunID = run_id;
  // If the start cannot be recorded, the run is ended as failed, which frees the runtime for
  // another Begin. The caller gets the recording error, not the result of that cleanup.
  if (Result<std::string> recorded = RecordEvent(start); !recorded) {
    (void)FinishWithState(run_id, kStateFailed);
    return Fail(Errorf("record run start event: %w", recorded.error()));
  }
  return run_ctx;
}

Status ExecutionRuntime::WaitForApproval(std::string_view run_id) {
  return waitFor(run_id, kStateWaitingForApproval);
}

Status ExecutionRuntime::WaitForQuestion(std::string_view run_id) {
  return waitFor(run_id, kStateWaitingForQuestion);
}

// Allowed from running alone, so a run that already waits for approval cannot switch to waiting
// for a question without a Resume. The new state is set first and then persisted with mu_
// released; a failed persist puts the old one back.
Status ExecutionRuntime::waitFor(std::string_view run_id, std::string_view target) {
  std::lock_guard transition(transition_mu_);
  {
    std::lock_guard lock(mu_);
    if (!activeLocked(run_id)) return Fail(Sprintf("execution is not active: %s", run_id));
    if (state_ != kStateRunning) {
      return Fail(Sprintf("execution %s is not running: %s", run_id_, state_));
    }
    state_ = target;
  }
  return persistNonTerminalTransition(run_id, kStateRunning, target, target, "");
}

Status ExecutionRuntime::Resume(std::string_view run_id) {
  std::lock_guard transition(transition_mu_);
  RunState previous;
  {
    std::lock_guard lock(mu_);
    if (!activeLocked(run_id)) return Fail(Sprintf("execution is not active: %s", run_id));
    if (state_ != kStateWaitingForApproval && state_ != kStateWaitingForQuestion) {
      return Fail(Sprintf("execution %s is not waiting: %s", run_id_, state_));
    }
    // Remembered because there are two waiting states: if persisting fails, a run that waited for
    // a question must return to that state and not to waiting for approval.
    previous = state_;
    state_ = kStateRunning;
  }
  return persistNonTerminalTransition(run_id, previous, kStateRunning, "resumed", "");
}

// Expects transition_mu_ to be held and state_ to be already changed to next. It writes the store
// first, then the event, and undoes the earlier steps if a later one fails.
Status ExecutionRuntime::persistNonTerminalTransition(std::string_view run_id,
                                                      std::string_view previous,
                                                      std::string_view next,
                                                      std::string_view event_type,
                                                      std::string_view message) {
  std::shared_ptr<DurableRunStore> store;
  std::shared_ptr<RunEventSink> sink;
  std::optional<DurableRun> durable;
  RunEvent start;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ so that the slow store and sink calls below run without it.
    store = store_;
    sink = events_;
    durable = durable_;
    start = start_event_;
  }
  // A run with no durable record lives in memory alone, where the change has already been made.
  if (!durable) return Ok();
  auto restore = [&] {
    std::lock_guard lock(mu_);
    // Skipped once the run is no longer active, so a terminal state is not overwritten.
    if (activeLocked(run_id)) state_ = previous;
  };
  if (store) {
    if (Status updated = store->Update(run_id, next, message); !updated) {
      restore();
      return Fail(Errorf("persist execution %s: %w", next, updated.error()));
    }
  }
  if (sink) {
    RunEvent event;
    event.SessionID = FirstNonEmpty(durable->SessionID, start.SessionID);
    event.Source = FirstNonEmpty(durable->Source, start.Source);
    event.Model = FirstNonEmpty(durable->Model, start.Model);
    event.Mode = FirstNonEmpty(durable->Mode, start.Mode);
    event.RunID = run_id;
    event.EventType = event_type;
    event.Status = next;
    event.Timestamp = Time::Now();
    // By now the store already says next, so a failed event means writing previous back; otherwise
    // store and memory would disagree. If that write fails too, the error names both failures.
    if (Result<std::string> recorded = sink->Record(event); !recorded) {
      std::optional<Error> rollback_err;
      if (store) {
        if (Status rolled =
                store->Update(run_id, previous, "rollback after event persistence failure");
            !rolled) {
          rollback_err = rolled.error();
        }
      }
      restore();
      if (rollback_err) {
        return Fail(Errorf("record execution %s event: %w (rollback failed: %v)", next,
                           recorded.error(), *rollback_err));
      }
      return Fail(Errorf("record execution %s event: %w", next, recorded.error()));
    }
  }
  // Reached after the configured store and sink have both accepted the change, so listeners are
  // not told of one that was rolled back.
  notifyDurableStateChanged();
  return Ok();
}

void ExecutionRuntime::notifyDurableStateChanged() {
  std::string dir;
  std::string session_id;
  std::string source;
  {
    std::lock_guard lock(mu_);
    if (!durable_) return;
    dir = session_dir_;
    session_id = durable_->SessionID;
    source = durable_->Source;
  }
  if (session_id.empty()) return;
  session::lease::NotifyRuntimeStateChanged(dir, session_id, source);
}

void ExecutionRuntime::notifyTerminalObserver(const std::string& run_id, const RunState& state) {
  if (run_id.empty()) return;
  TerminalObserver observer;
  {
    std::lock_guard lock(mu_);
    observer = terminal_observer_;
  }
  // Called without mu_, so the observer can use methods such as State, which take that lock
  // themselves.
  if (observer) observer(run_id, state);
}

// This is a request, not a finish: the run stays active in the cancelling state until a finish
// method ends it, and nothing is written to the store. False means there was no active run.
bool ExecutionRuntime::Cancel() {
  CancelFunc cancel;
  std::shared_ptr<AbortableAgent> agent;
  {
    std::lock_guard lock(mu_);
    if (!cancel_ || finished_) return false;
    state_ = kStateCancelling;
    cancel = cancel_;
    agent = running_;
  }
  // Both calls happen outside mu_, since code reacting to the cancellation may need the lock.
  cancel();
  if (agent) agent->Abort();
  return true;
}

Result<std::string> ExecutionRuntime::RecordEvent(const RunEvent& event) {
  std::shared_ptr<RunEventSink> sink = eventSink();
  // Events are optional: without a sink the result is an empty string and counts as success.
  if (!sink) return std::string();
  return sink->Record(event);
}

Status ExecutionRuntime::SetDeliveryPlan(std::string_view run_id, const DeliveryPlan& plan) {
  if (run_id.empty()) return Fail("delivery plan Run ID is required");
  std::lock_guard transition(transition_mu_);
  std::lock_guard lock(mu_);
  // Compares the id directly instead of using activeLocked, because there an empty id would match
  // the current run. The run must also have been persisted.
  if (!cancel_ || finished_ || run_id != run_id_ || !durable_persisted_ || !durable_) {
    return Fail(Sprintf("durable run is not active: %s", run_id));
  }
  if (terminalizing_ || terminal_prepared_) {
    return Fail(Sprintf("durable run is already terminalizing: %s", run_id));
  }
  DeliveryPlan copy = plan;
  // Blank ids are filled in before the comparison. For active run "r1", a plan without a RunID
  // becomes one for "r1", while a plan that names "r2" is refused.
  if (copy.Intent.RunID.empty()) copy.Intent.RunID = run_id;
  if (copy.Intent.SessionID.empty()) copy.Intent.SessionID = durable_->SessionID;
  if (copy.Intent.RunID != run_id || copy.Intent.SessionID != durable_->SessionID) {
    return Fail("delivery plan identity does not match active Run");
  }
  // Kept in memory on the durable run; this call does not store the plan.
  durable_->DeliveryPlan = std::move(copy);
  return Ok();
}

Status ExecutionRuntime::SetAssistantMessage(std::string_view run_id, std::string_view entry_id,
                                             provider::Message message) {
  if (run_id.empty()) return Fail("assistant message Run ID is required");
  if (message.Role.empty()) message.Role = "assistant";
  if (message.Role != "assistant" || message.SystemInjected) {
    return Fail("runtime assistant entry must have assistant role");
  }
  std::lock_guard transition(transition_mu_);
  std::lock_guard lock(mu_);
  if (!cancel_ || finished_ || run_id != run_id_ || !durable_persisted_ || !durable_) {
    return Fail(Sprintf("durable run is not active: %s", run_id));
  }
  // Once finishing has begun, the message must not change under the code that is writing it.
  if (terminalizing_ || terminal_prepared_) {
    return Fail(Sprintf("durable run is already terminalizing: %s", run_id));
  }
  std::string id(entry_id);
  // Derived from the run id, so setting the message twice for run "r1" gives "run-assistant-r1"
  // both times.
  if (id.empty()) id = "run-assistant-" + std::string(run_id);
  if (message.Timestamp.IsZero()) {
    // Uses the run's start rather than the current time, so repeated calls give the same stamp; a
    // run without a start time falls back to the Unix epoch.
    message.Timestamp = durable_->StartedAt.IsZero() ? Time::FromUnix(0) : durable_->StartedAt;
  }
  durable_->AssistantEntryID = std::move(id);
  durable_->AssistantMessage = std::move(message);
  return Ok();
}

// Discards the status. A caller that must know whether the finish worked should use
// FinishWithState.
void ExecutionRuntime::Finish(std::string_view run_id) {
  (void)FinishWithState(run_id, kStateCompleted);
}

Status ExecutionRuntime::FinishWithState(std::string_view run_id, std::string_view state) {
  std::lock_guard transition(transition_mu_);
  std::optional<DurableRun> durable;
  RunEvent start;
  {
    std::lock_guard lock(mu_);
    // Picks the path: a persisted durable run has to finish in its store too, and other runs
    // finish in memory.
    if (activeLocked(run_id) && durable_persisted_ && durable_) {
      durable = durable_;
      start = start_event_;
    }
  }
  if (durable) {
    RunEvent event;
    event.EventType = "finished";
    event.SessionID = durable->SessionID;
    event.Source = durable->Source;
    event.Model = durable->Model;
    event.Mode = durable->Mode;
    event.RunID = run_id;
    event.Status = state;
    event.Timestamp = Time::Now();
    // The finished event repeats the start event's data, so both carry the same details about the
    // run.
    event.Data = start.Data;
    return finishDurableLocked(run_id, state, "", std::move(event));
  }
  QUARN_TRY(finishInMemory(run_id, state, true));
  return Ok();
}

Status ExecutionRuntime::FinishWithEvent(std::string_view run_id, std::string_view state,
                                         RunEvent event) {
  if (event.SessionID.empty()) return Fail("run terminal event session ID is required");
  if (!isTerminalRunState(state)) {
    return Fail(Sprintf("execution terminal state is invalid: %s", state));
  }
  std::lock_guard transition(transition_mu_);
  bool durable = false;
  {
    std::lock_guard lock(mu_);
    durable = activeLocked(run_id) && durable_persisted_ && durable_;
  }
  if (durable) return finishDurableLocked(run_id, state, "", std::move(event));
  event.RunID = run_id;
  if (std::shared_ptr<RunEventSink> sink = eventSink()) {
    // The event is recorded before the run is finished, so a sink failure leaves the run active
    // and the caller can try again.
    if (Result<std::string> recorded = sink->Record(event); !recorded) {
      return Fail(Errorf("record run terminal event: %w", recorded.error()));
    }
  }
  QUARN_TRY(finishInMemory(run_id, state, true));
  return Ok();
}

// Expects transition_mu_ to be held. With close_now the waiters are released at once; without it
// the returned signal must go to closeDone, or they keep waiting.
Result<ExecutionRuntime::DoneSignal> ExecutionRuntime::finishInMemory(std::string_view run_id,
                                                                      std::string_view state,
                                                                      bool close_now) {
  if (!isTerminalRunState(state)) {
    return Fail(Sprintf("execution terminal state is invalid: %s", state));
  }
  DoneSignal done;
  {
    std::lock_guard lock(mu_);
    if (!activeLocked(run_id)) return Fail(Sprintf("execution is not active: %s", run_id));
    done = done_;
    // Has to run before cancel_ is cleared below; it stops work that still uses the run's context.
    cancel_();
    state_ = state;
    cancel_ = CancelFunc();
    ctx_.reset();
    running_.reset();
    finished_ = true;
    if (close_now && done) {
      done->fire();
      done_.reset();
    }
  }
  unregisterLocalExecution();
  return done;
}

void ExecutionRuntime::closeDone(const DoneSignal& signal) {
  std::lock_guard lock(mu_);
  // Ignores a signal that is no longer the current one, so a second close has no effect and a late
  // one cannot release the waiters of a newer run.
  if (!signal || signal != done_) return;
  signal->fire();
  done_.reset();
}

Status ExecutionRuntime::Wait(const Context& ctx) {
  DoneSignal done;
  {
    std::lock_guard lock(mu_);
    done = done_;
  }
  // No signal means that no run has begun or that the last one has already released its waiters.
  if (!done) return Ok();
  waitFirst({&done->ctx, &ctx});
  // Looked at first, so a run that finished just as the caller's context ended still counts as
  // success.
  if (done->ctx.IsDone()) return Ok();
  return Fail(ctx.Err().value_or(Error(kCanceled)));
}

RunState ExecutionRuntime::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The id outlives the run: after a finish this returns the last run's id with false.
std::pair<std::string, bool> ExecutionRuntime::Active() const {
  std::lock_guard lock(mu_);
  return {run_id_, cancel_ && !finished_};
}

bool ExecutionRuntime::terminalSelected() const {
  std::lock_guard lock(mu_);
  return terminal_event_set_;
}

void ExecutionRuntime::watchLeaseLost(DoneSignal done, Context lost) {
  if (!done) return;
  // A callback, not a waiting thread per run: many runs wait at once and a loss is rare.
  // Registered and swapped outside threads_mu_, which the callback takes.
  CancelRegistration watch = lost.OnCancel([this, done] {
    if (done->ctx.IsDone()) return;
    std::lock_guard lock(threads_mu_);
    // Handling the loss may have to wait for transition_mu_, so it gets its own thread instead of
    // holding up whoever cancelled the lease context. The signal is checked again there because
    // the run may finish in between.
    watcher_ = std::jthread([this, done] {
      if (!done->ctx.IsDone()) handleLeaseLost();
    });
  });
  // Declared outside the locked block, so the previous registration is destroyed after threads_mu_
  // has been released.
  CancelRegistration old;
  {
    std::lock_guard lock(threads_mu_);
    old = std::exchange(lease_watch_, std::move(watch));
  }
}

void ExecutionRuntime::handleLeaseLost() {
  // Comes before the wait for transition_mu_, so the work is told to stop even while another
  // transition is still in progress.
  Cancel();
  std::lock_guard transition(transition_mu_);
  std::string run_id;
  bool active = false;
  {
    std::lock_guard lock(mu_);
    run_id = run_id_;
    // Read again under the lock, because the run may have finished while this thread waited.
    active = cancel_ && !finished_;
  }
  if (!active) {
    unregisterLocalExecution();
    return;
  }
  // Finishes in memory alone, since the built-in store's writes need the lease that is now gone.
  // The signal is closed separately, so waiters wake after the local execution has been
  // unregistered.
  if (Result<DoneSignal> done = finishInMemory(run_id, kStateFailed, false)) closeDone(*done);
}

}  // namespace quarn::agentruntime::execution
