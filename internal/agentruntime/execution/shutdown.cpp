// Shutdown of a runtime whose run is still active: finished "cancelled" here when no agent is
// attached, otherwise cancelled and awaited while the agent's thread finishes it.
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::execution {

Status ExecutionRuntime::Shutdown(std::string_view reason) {
  return ShutdownContext(Context::Background(), reason);
}

// The first look at running_ takes just mu_, so a run with an agent attached goes to
// shutdownLoopOwned without queueing for transition_mu_.
Status ExecutionRuntime::ShutdownContext(const Context& ctx, std::string_view reason) {
  auto [run_id, active] = Active();
  if (!active) return Ok();
  bool has_agent = false;
  {
    std::lock_guard lock(mu_);
    has_agent = running_ != nullptr;
  }
  if (!has_agent) {
    std::unique_lock transition(transition_mu_);
    bool matches = false;
    {
      // The first look is stale by now: while this thread waited for transition_mu_, the run may
      // have ended or an agent may have been attached. Both are read again, and the decision rests
      // on this second look.
      std::lock_guard lock(mu_);
      matches = activeLocked(run_id);
      has_agent = running_ != nullptr;
    }
    if (!matches) return Ok();
    if (!has_agent) {
      // The durable end goes first. If it fails, the early return skips finishInMemory and
      // closeDone, so waiters are not released for a run whose end was not stored.
      QUARN_TRY(persistShutdownTerminalLocked(run_id, reason));
      DoneSignal done = QUARN_TRY(finishInMemory(run_id, kStateCancelled, false));
      closeDone(done);
      return Ok();
    }
  }
  // The transition lock has left its scope by here. That matters, because shutdownLoopOwned tries
  // to lock the same mutex.
  return shutdownLoopOwned(ctx, run_id, reason);
}

Status ExecutionRuntime::shutdownLoopOwned(const Context& ctx, const std::string& run_id,
                                           std::string_view reason) {
  if (!Cancel() && !Active().second) return Ok();
  bool finishing = false;
  {
    std::lock_guard lock(mu_);
    finishing = terminalizing_;
  }
  // A finish under way owns the run; only wait for it (Wait takes mu_ itself).
  if (finishing) return Wait(ctx);
  // Blocking on this mutex would ignore ctx. If another thread holds it, the call turns to Wait,
  // which is given ctx.
  std::unique_lock transition(transition_mu_, std::try_to_lock);
  if (!transition.owns_lock()) return Wait(ctx);
  bool matches = false;
  bool persistence_started = false;
  {
    std::lock_guard lock(mu_);
    matches = activeLocked(run_id);
    // Once the terminal write has begun or been prepared, a late "cancelling" could replace the
    // final status, and Update clears the finish time as well.
    persistence_started = terminalizing_ || terminal_prepared_;
  }
  if (!matches) return Ok();
  std::optional<Error> persist_err;
  if (std::shared_ptr<DurableRunStore> store = runStore(); store && !persistence_started) {
    if (Status updated = store->Update(run_id, kStateCancelling, reason); !updated) {
      persist_err = Errorf("persist run cancellation: %w", updated.error());
    }
  }
  // Unlocked before the wait, so the mutex is not held for as long as the agent takes to stop. A
  // failed update does not skip the wait; it is reported afterwards.
  transition.unlock();
  Status waited = Wait(ctx);
  if (!persist_err) return waited;
  if (waited) return Fail(*persist_err);
  return Fail(Errorf("%v; wait for execution shutdown: %w", *persist_err, waited.error()));
}

// Needs transition_mu_ held by the caller and mu_ free, since it locks mu_ itself. The terminal
// event is chosen and copied under mu_; sink and store are then called without it.
Status ExecutionRuntime::persistShutdownTerminalLocked(const std::string& run_id,
                                                       std::string_view reason) {
  DurableRun durable;
  RunEvent snapshot;
  ErrorInfo info;
  std::string message;
  bool recorded = false;
  std::shared_ptr<DurableRunStore> store;
  bool together = false;
  {
    std::lock_guard lock(mu_);
    if (!durable_) return Ok();
    durable = *durable_;
    const RunEvent start = start_event_;
    if (terminal_event_set_ && terminal_state_ != kStateCancelled) {
      return Fail(Sprintf("execution terminal state already selected: %s", terminal_state_));
    }
    // A cancelled event left by an earlier attempt keeps its error info and message, so a retry
    // with another reason does not change what may already be recorded.
    if (terminal_event_set_ && !terminal_error_info_.Code.empty()) {
      terminal_message_ = terminal_error_info_.Message;
      terminal_event_.Data = withTerminalErrorInfo(terminal_event_.Data, terminal_error_info_);
    } else {
      if (!terminal_event_set_) {
        RunEvent event;
        // Built from the run ID alone, so each attempt gets the same one: "run-1" gives
        // "run-terminal-run-1-finished".
        event.ID = "run-terminal-" + run_id + "-finished";
        event.EventType = "finished";
        event.Status = kStateCancelled;
        event.RunID = run_id;
        event.SessionID = durable.SessionID.empty() ? start.SessionID : durable.SessionID;
        event.Source = durable.Source.empty() ? start.Source : durable.Source;
        event.Model = durable.Model.empty() ? start.Model : durable.Model;
        event.Mode = durable.Mode.empty() ? start.Mode : durable.Mode;
        event.Timestamp = Time::Now();
        event.Data = withRunAttemptData("", durable);
        event.Data = withAssistantEntryData(event.Data, durable.AssistantEntryID);
        terminal_event_ = std::move(event);
        terminal_event_set_ = true;
        terminal_state_ = kStateCancelled;
      }
      const ErrorInfo computed = terminalErrorInfoFor(kStateCancelled, reason, facts_, durable);
      terminal_error_info_ = computed;
      facts_.lastError = computed;
      terminal_message_ = computed.Message;
      terminal_event_.Data = withTerminalErrorInfo(terminal_event_.Data, computed);
    }
    info = terminal_error_info_;
    message = terminal_message_;
    snapshot = terminal_event_;
    terminalizing_ = true;
    terminal_err_.reset();
    recorded = terminal_event_recorded_;
    store = store_;
    // A conversation turn on a capable store gets its event, status and turn from one call further
    // down, so the sink must not record the event separately. Without the capability, the event
    // goes to the sink and the status through Finish.
    together = durable.ConversationTurn &&
               capability<DurableConversationTurnEventFinisher>(store.get()) != nullptr;
  }
  auto fail = [&](Error reported, Error kept) -> Status {
    finishTerminalAttempt(kept);
    return Fail(std::move(reported));
  };

  if (!recorded && !together) {
    std::shared_ptr<RunEventSink> sink = eventSink();
    if (!sink) {
      std::lock_guard lock(mu_);
      terminal_event_recorded_ = true;
    } else {
      Result<std::string> id = sink->Record(snapshot);
      if (!id) {
        Error err = Errorf("record shutdown terminal event: %w", id.error());
        return fail(err, err);
      }
      std::lock_guard lock(mu_);
      // The returned ID fills a blank one but does not replace the ID chosen above. The recorded
      // flag makes a retry skip this step, so a failure further down does not store the event
      // twice.
      if (terminal_event_.ID.empty()) terminal_event_.ID = *id;
      terminal_event_recorded_ = true;
    }
  }
  // Error info and retry progress are written before the terminal status, so a failure here
  // returns while the run is not yet finished in the store.
  if (!info.Code.empty()) {
    if (Status persisted = persistErrorInfo(durable, info); !persisted) {
      return fail(Errorf("persist shutdown terminal error: %w", persisted.error()),
                  persisted.error());
    }
  }
  if (Status cleared = clearRetryProgress(durable); !cleared) {
    return fail(Errorf("clear shutdown retry progress: %w", cleared.error()), cleared.error());
  }
  if (!store) {
    Error err(ErrRunStoreNotConfigured);
    return fail(err, err);
  }
  if (together) {
    auto* finisher = capability<DurableConversationTurnEventFinisher>(store.get());
    Result<std::string> id =
        finisher->FinishRunAndConversationTurn(durable, kStateCancelled, message, snapshot);
    if (!id) {
      Error err = Errorf("finish shutdown durable run and conversation turn: %w", id.error());
      return fail(err, err);
    }
    {
      std::lock_guard lock(mu_);
      if (terminal_event_.ID.empty()) terminal_event_.ID = *id;
      terminal_event_recorded_ = true;
    }
    std::shared_ptr<RunEventSink> sink_for_projection = eventSink();
    // The event is already stored, so a failure to publish it does not undo the finish.
    if (auto* projector = capability<RunEventProjector>(sink_for_projection.get())) {
      (void)projector->Project(snapshot, *id);
    }
  } else if (Status finished = store->Finish(run_id, kStateCancelled, message); !finished) {
    Error err = Errorf("finish shutdown durable run: %w", finished.error());
    return fail(err, err);
  }
  std::lock_guard lock(mu_);
  terminalizing_ = false;
  terminal_err_.reset();
  return Ok();
}

}  // namespace quarn::agentruntime::execution
