// Durable begin, reattach, non-terminal updates, usage and durable cancellation.
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::execution {
namespace {

using CreateFn = std::function<Status(const DurableRun&)>;
using CreateWithStartFn = std::function<Result<std::string>(const DurableRun&, const RunEvent&)>;

// The run-creating store operation that also writes the start event (and the turn when the
// run owns one and the store can open it), or none.
CreateWithStartFn RunWithStart(const std::shared_ptr<DurableRunStore>& store, const DurableRun& run) {
  // A null result tells the callers to create the run first and record the start event in a second
  // step.
  auto* with_event = capability<DurableRunEventStore>(store.get());
  if (!with_event) return nullptr;
  if (run.ConversationTurn) {
    if (auto* with_turn = capability<DurableRunEventTurnStore>(store.get())) {
      // The captured store keeps the object behind the raw with_turn pointer alive for as long as
      // the function exists. The lambda further down relies on the same.
      return [store, with_turn](const DurableRun& r, const RunEvent& e) {
        return with_turn->CreateRunWithEventAndTurn(r, e);
      };
    }
  }
  return [store, with_event](const DurableRun& r, const RunEvent& e) {
    return with_event->CreateRunWithEvent(r, e);
  };
}

}  // namespace

// The ID is left empty on purpose: finishDurableLocked derives it from the run ID and event type,
// so a repeated attempt gets the same one.
RunEvent ExecutionRuntime::failureEvent(const DurableRun& run) const {
  RunEvent event;
  event.EventType = kStateFailed;
  event.Status = kStateFailed;
  event.SessionID = run.SessionID;
  event.RunID = run.ID;
  event.Source = run.Source;
  event.Model = run.Model;
  event.Mode = run.Mode;
  event.Timestamp = Time::Now();
  return event;
}

// Used once the run is already in the store, so dropping the in-memory run would not be enough and
// a durable failed finish is tried first. If that fails too, the execution is cancelled and the
// returned error carries both causes.
Error ExecutionRuntime::failDurableRegistration(const Error& cause, const DurableRun& run) {
  const std::string message = "register local execution binding: " + cause.message();
  Status finished = FinishDurable(run.ID, kStateFailed, message, failureEvent(run));
  if (finished) return Error(message);
  Cancel();
  return Errorf("%s (terminalize failed: %v)", message, finished.error());
}

// Shared by the begin and retry entry points, which pass one of the two create functions;
// create_with_start wins if both are set. The order matters: claim the runtime with Begin, watch
// the lease, keep a local snapshot, write to the store, and only then register the local binding
// and announce the run. From the store write onward a failure has to undo the steps before it.
Result<Context> ExecutionRuntime::beginDurableWithStart(const Context& ctx,
                                                        std::string_view label, CreateFn create,
                                                        CreateWithStartFn create_with_start,
                                                        DurableRun run, RunEvent start) {
  if (!create && !create_with_start) return Fail("durable run create operation is required");
  std::shared_ptr<DurableRunStore> store = runStore();
  if (!store) return Fail(ErrRunStoreNotConfigured);
  if (run.ConversationTurn && run.ConversationTurnID.empty()) {
    // Derived from the run ID, so run r7 gets turn-r7. An ID chosen by the caller is kept.
    run.ConversationTurnID = "turn-" + run.ID;
  }
  Context run_ctx = QUARN_TRY(Begin(ctx, run.ID));

  // The watch starts before the store write, so a lease lost while the run is being created is
  // noticed too.
  if (auto* loss = capability<DurableLeaseLossStore>(store.get())) {
    DoneSignal done;
    {
      // mu_ guards only the copy of done_ and is released before the store is asked about the
      // lease.
      std::lock_guard lock(mu_);
      done = done_;
    }
    if (std::optional<Context> lost = loss->LeaseLost(run.SessionID)) watchLeaseLost(done, *lost);
  }
  {
    std::lock_guard lock(mu_);
    durable_ = run;
    // Stays false until the store has accepted the run, which separates a run that exists only in
    // memory from one with a stored record.
    durable_persisted_ = false;
    start_event_ = start;
  }
  // The run's own IDs overwrite whatever the caller put in the event, so a start event cannot
  // point at another run. ReattachDurableRun differs here and only fills blanks.
  start.SessionID = run.SessionID;
  start.RunID = run.ID;
  start.Data = withRunAttemptData(start.Data, run);
  if (start.Status.empty()) start.Status = kStateRunning;

  if (create_with_start) {
    Result<std::string> event_id = create_with_start(run, start);
    // Nothing was registered yet, so it is enough to close the run that Begin opened before the
    // labelled error goes back.
    if (!event_id) {
      (void)FinishWithState(run.ID, kStateFailed);
      return Fail(Errorf("%s: %w", label, event_id.error()));
    }
    // The ID from the store has to be set before the event is saved in start_event_ and projected,
    // so both carry the same identity.
    start.ID = *event_id;
    {
      std::lock_guard lock(mu_);
      // mu_ was free during the store call, so the run may have ended meanwhile. Without this
      // check a late start event would overwrite newer state.
      if (activeLocked(run.ID)) {
        durable_persisted_ = true;
        start_event_ = start;
      }
    }
    if (Status registered = registerLocalExecution(run); !registered) {
      return Fail(failDurableRegistration(registered.error(), run));
    }
    // The create call has already stored the event, so it is only projected here; recording it
    // through the sink would write it a second time. A projection failure is ignored because the
    // run itself has started.
    std::shared_ptr<RunEventSink> sink_for_projection = eventSink();
    if (auto* projector = capability<RunEventProjector>(sink_for_projection.get())) {
      (void)projector->Project(start, start.ID);
    }
    session::lease::NotifyRuntimeStateChanged(runtimeSessionDir(), run.SessionID, run.Source);
    return run_ctx;
  }

  // On this path the run and its start event are separate writes, so a failure of the second one
  // leaves a stored run that has to be closed.
  if (Status created = create(run); !created) {
    (void)FinishWithState(run.ID, kStateFailed);
    return Fail(Errorf("%s: %w", label, created.error()));
  }
  {
    std::lock_guard lock(mu_);
    if (activeLocked(run.ID)) {
      durable_persisted_ = true;
      start_event_ = start;
    }
  }
  if (Status registered = registerLocalExecution(run); !registered) {
    return Fail(failDurableRegistration(registered.error(), run));
  }
  // Success needs the event as well as the run, so the state change is announced only after this
  // call.
  Result<std::string> recorded = RecordEvent(start);
  if (recorded) {
    session::lease::NotifyRuntimeStateChanged(runtimeSessionDir(), run.SessionID, run.Source);
    return run_ctx;
  }
  const std::string message = "record run start event: " + recorded.error().message();
  // The durable finish may fail for the same reason as the start event, since it can go through
  // the same event sink. In that case the store is told directly and the in-memory run is closed,
  // so the runtime does not stay occupied.
  if (Status finished = FinishDurable(run.ID, kStateFailed, message, failureEvent(run));
      !finished) {
    (void)store->Finish(run.ID, kStateFailed, message);
    // Taken only now because FinishDurable acquires the same mutex itself.
    std::lock_guard transition(transition_mu_);
    (void)finishInMemory(run.ID, kStateFailed, true);
  }
  return Fail(Errorf("record run start event: %w", recorded.error()));
}

// Picks the start path by what the store can do: one call that writes run and start event
// together, or a plain Create followed by a separately recorded event.
Result<Context> ExecutionRuntime::BeginDurable(const Context& ctx, DurableRun run,
                                               RunEvent start) {
  if (run.ID.empty() || run.SessionID.empty()) {
    return Fail("durable run ID and session ID are required");
  }
  std::shared_ptr<DurableRunStore> store = runStore();
  if (!store) return Fail(ErrRunStoreNotConfigured);
  if (run.ConversationTurn && run.ConversationTurnID.empty()) {
    run.ConversationTurnID = "turn-" + run.ID;
  }
  // This reads run, so it has to come before the moves in the calls below.
  if (CreateWithStartFn with_start = RunWithStart(store, run)) {
    return beginDurableWithStart(ctx, "create durable run and start event", nullptr,
                                 std::move(with_start), std::move(run), std::move(start));
  }
  return beginDurableWithStart(
      ctx, "create durable run", [store](const DurableRun& r) { return store->Create(r); },
      nullptr, std::move(run), std::move(start));
}

// Like BeginDurable, but the store also creates the intent the run belongs to. Validation finishes
// before Begin is reached, so a rejected request leaves the runtime as it was.
Result<Context> ExecutionRuntime::BeginIntentDurable(const Context& ctx, ExecutionIntent intent,
                                                     DurableRun run, RunEvent start) {
  if (intent.ID.empty() || intent.SessionID.empty()) {
    return Fail("execution intent ID and session ID are required");
  }
  if (run.ID.empty() || run.SessionID.empty()) {
    return Fail("durable run ID and session ID are required");
  }
  if (intent.SessionID != run.SessionID) {
    return Fail("execution intent and durable run must belong to the same session");
  }
  // A run without an intent ID adopts the one given, whereas a run naming i2 together with intent
  // i1 is refused.
  if (run.IntentID.empty()) run.IntentID = intent.ID;
  if (run.IntentID != intent.ID) return Fail("durable run intent ID does not match execution intent");
  std::shared_ptr<DurableRunStore> store = runStore();
  auto* intents = capability<DurableIntentStore>(store.get());
  if (!intents) return Fail("execution intent store is not configured");
  if (run.ConversationTurn && run.ConversationTurnID.empty()) {
    run.ConversationTurnID = "turn-" + run.ID;
  }
  // std::function needs copyable closures, and the shared pointer lets such copies use one intent.
  // The parameter is moved from here on and must not be read again.
  auto shared_intent = std::make_shared<ExecutionIntent>(std::move(intent));
  if (auto* with_event = capability<DurableIntentEventStore>(store.get())) {
    CreateWithStartFn with_start = [store, with_event, shared_intent](const DurableRun& r,
                                                                      const RunEvent& e) {
      return with_event->CreateIntentAndRunWithEvent(*shared_intent, r, e);
    };
    // The call that also opens the turn replaces the simpler one only if the run owns a turn and
    // the store supports it; otherwise the intent, run and event are still created together.
    if (run.ConversationTurn) {
      if (auto* with_turn = capability<DurableIntentEventTurnStore>(store.get())) {
        with_start = [store, with_turn, shared_intent](const DurableRun& r, const RunEvent& e) {
          return with_turn->CreateIntentAndRunWithEventAndTurn(*shared_intent, r, e);
        };
      }
    }
    return beginDurableWithStart(ctx, "create durable intent, run, and start event", nullptr,
                                 std::move(with_start), std::move(run), std::move(start));
  }
  return beginDurableWithStart(
      ctx, "create durable intent and run",
      [store, intents, shared_intent](const DurableRun& r) {
        return intents->CreateIntentAndRun(*shared_intent, r);
      },
      nullptr, std::move(run), std::move(start));
}

// A retry creates a new run for an intent that is already stored. The intent is loaded from the
// store, not taken from the caller, and is returned together with the run context.
Result<ExecutionRuntime::RetryBegin> ExecutionRuntime::BeginRetryDurable(const Context& ctx,
                                                                         DurableRun run,
                                                                         RunEvent start) {
  if (run.ID.empty() || run.SessionID.empty() || run.IntentID.empty()) {
    return Fail("durable retry requires run ID, session ID, and intent ID");
  }
  if (run.RetryOf.empty()) return Fail("durable retry requires prior run ID");
  // An Attempt of 1 is refused, so 2 is the lowest number a retry can carry.
  if (run.Attempt < 2) return Fail("durable retry attempt must be at least 2");
  std::shared_ptr<DurableRunStore> store = runStore();
  auto* intents = capability<DurableIntentStore>(store.get());
  if (!intents) return Fail("execution intent store is not configured");
  // The result has two layers: an error means the load failed, while an empty optional means the
  // load worked but no such intent exists.
  Result<std::optional<ExecutionIntent>> loaded = intents->GetIntent(run.IntentID);
  if (!loaded) return Fail(Errorf("load execution intent: %w", loaded.error()));
  if (!*loaded) return Fail(Sprintf("execution intent not found: %s", run.IntentID));
  if ((*loaded)->SessionID != run.SessionID) {
    return Fail("execution intent and durable retry must belong to the same session");
  }
  auto intent = std::make_shared<ExecutionIntent>(std::move(**loaded));
  if (run.ConversationTurn && run.ConversationTurnID.empty()) {
    run.ConversationTurnID = "turn-" + run.ID;
  }
  if (CreateWithStartFn with_start = RunWithStart(store, run)) {
    Context run_ctx = QUARN_TRY(beginDurableWithStart(ctx, "create durable retry run and start event",
                                                      nullptr, std::move(with_start),
                                                      std::move(run), std::move(start)));
    return RetryBegin{intent, run_ctx};
  }
  // The store cannot write run and event together, so BeginDurable makes the same check again and
  // ends up on the plain Create path.
  Context run_ctx = QUARN_TRY(BeginDurable(ctx, std::move(run), std::move(start)));
  return RetryBegin{intent, run_ctx};
}

// Takes up a run that is expected to be in the store already: no run is created and no start event
// is recorded, the given event only serves as local context. An empty state means running, and
// terminal states are refused before Begin claims the runtime.
Result<Context> ExecutionRuntime::ReattachDurableRun(const Context& ctx, DurableRun run,
                                                     std::string_view state, RunEvent start) {
  if (run.ID.empty() || run.SessionID.empty()) {
    return Fail("durable run ID and session ID are required");
  }
  std::shared_ptr<DurableRunStore> store = runStore();
  if (!store) return Fail(ErrRunStoreNotConfigured);
  const RunState target = state.empty() ? RunState(kStateRunning) : RunState(state);
  if (isTerminalRunState(target)) {
    return Fail(Sprintf("cannot reattach terminal execution state: %s", target));
  }
  Context run_ctx = QUARN_TRY(Begin(ctx, run.ID));
  // Clean-up for failures after Begin. FinishDurable is not called, so a failed reattach selects
  // no terminal event for the existing run.
  auto fail_in_memory = [&] {
    std::lock_guard transition(transition_mu_);
    (void)finishInMemory(run.ID, kStateFailed, true);
  };
  if (auto* ownership = capability<durableExecutionOwnershipStore>(store.get())) {
    if (Status prepared = ownership->PrepareExistingExecution(run.SessionID, run.ID); !prepared) {
      fail_in_memory();
      return Fail(Errorf("prepare durable execution reattach: %w", prepared.error()));
    }
  }
  // Values already present win and only the gaps are filled. A run that arrives with its own
  // Status therefore keeps it, even where it differs from target.
  if (run.Status.empty()) run.Status = target;
  if (start.SessionID.empty()) start.SessionID = run.SessionID;
  if (start.RunID.empty()) start.RunID = run.ID;
  if (start.Source.empty()) start.Source = run.Source;
  if (start.Model.empty()) start.Model = run.Model;
  if (start.Mode.empty()) start.Mode = run.Mode;
  DoneSignal done;
  {
    // State, snapshot and start event change under one lock, so a reader holding mu_ does not see
    // a mix of old and new.
    std::lock_guard lock(mu_);
    state_ = target;
    durable_ = run;
    durable_persisted_ = true;
    start_event_ = start;
    done = done_;
  }
  if (auto* loss = capability<DurableLeaseLossStore>(store.get())) {
    if (std::optional<Context> lost = loss->LeaseLost(run.SessionID)) watchLeaseLost(done, *lost);
  }
  if (Status registered = registerLocalExecution(run); !registered) {
    fail_in_memory();
    return Fail(Errorf("register reattached execution: %w", registered.error()));
  }
  return run_ctx;
}

// The short form for callers that know only the run ID. The snapshot holds just ID and status, and
// unlike ReattachDurableRun there is no ownership step, lease watch or local registration.
Result<Context> ExecutionRuntime::ReattachDurable(const Context& ctx, std::string_view run_id,
                                                  std::string_view state) {
  if (run_id.empty()) return Fail("run ID is required");
  if (!runStore()) return Fail(ErrRunStoreNotConfigured);
  const RunState target = state.empty() ? RunState(kStateRunning) : RunState(state);
  if (isTerminalRunState(target)) {
    return Fail(Sprintf("cannot reattach terminal execution state: %s", target));
  }
  Context run_ctx = QUARN_TRY(Begin(ctx, run_id));
  std::lock_guard lock(mu_);
  state_ = target;
  DurableRun run;
  run.ID = run_id;
  run.Status = target;
  durable_ = std::move(run);
  durable_persisted_ = true;
  return run_ctx;
}

Status ExecutionRuntime::UpdateDurable(std::string_view run_id, std::string_view state,
                                       std::string_view message) {
  if (state.empty() || isTerminalRunState(state)) {
    return Fail(Sprintf("execution non-terminal state is invalid: %s", state));
  }
  // FinishDurable and CancelDurable take the same mutex, so an update cannot slip in between the
  // steps of a finish.
  std::lock_guard transition(transition_mu_);
  auto [active_id, active] = Active();
  if (!active || active_id != run_id) return Fail(Sprintf("execution is not active: %s", run_id));
  std::shared_ptr<DurableRunStore> store = runStore();
  if (!store) return Fail(ErrRunStoreNotConfigured);
  RunState previous;
  {
    std::lock_guard lock(mu_);
    previous = state_;
  }
  // The store goes first: if it refuses the update, the in-memory state is still the old one.
  if (Status updated = store->Update(run_id, state, message); !updated) {
    return Fail(Errorf("persist run update: %w", updated.error()));
  }
  // The run can end while the store call is under way, so activity is checked again. If it did
  // end, the update counts as successful only when the final state happens to equal the requested
  // one.
  std::lock_guard lock(mu_);
  if (activeLocked(run_id)) {
    state_ = state;
    return Ok();
  }
  if (state_ != state) {
    return Fail(Sprintf("execution ended while updating %s (previous state %s)", state, previous));
  }
  return Ok();
}

// Does not take transition_mu_, so usage can be recorded while a finish is in progress.
Status ExecutionRuntime::RecordUsage(std::string_view run_id, std::string_view usage,
                                     std::string_view context_usage) {
  auto [active_id, active] = Active();
  if (!active || active_id != run_id) return Fail(Sprintf("execution is not active: %s", run_id));
  std::shared_ptr<DurableRunStore> store = runStore();
  auto* usage_store = capability<DurableRunUsageStore>(store.get());
  if (!usage_store) return Fail("execution run metadata store is not configured");
  if (Status updated = usage_store->UpdateUsage(run_id, usage, context_usage); !updated) {
    return Fail(Errorf("persist run usage: %w", updated.error()));
  }
  std::lock_guard lock(mu_);
  // If the run ended after the store write, the snapshot is left alone and the call still
  // succeeds, because the usage has been persisted.
  if (durable_ && activeLocked(run_id)) {
    durable_->Usage = usage;
    durable_->ContextUsage = context_usage;
  }
  return Ok();
}

// Returns false when nothing is running, which is not an error. The cancelling state is stored
// before the execution is cancelled, so if that write fails the run carries on and the caller gets
// the error.
Result<bool> ExecutionRuntime::CancelDurable(std::string_view message) {
  std::shared_ptr<DurableRunStore> store = runStore();
  if (!store) return Fail(ErrRunStoreNotConfigured);
  std::lock_guard transition(transition_mu_);
  auto [run_id, active] = Active();
  if (!active) return false;
  if (Status updated = store->Update(run_id, kStateCancelling, message); !updated) {
    return Fail(Errorf("persist run cancellation: %w", updated.error()));
  }
  notifyDurableStateChanged();
  return Cancel();
}

}  // namespace quarn::agentruntime::execution
