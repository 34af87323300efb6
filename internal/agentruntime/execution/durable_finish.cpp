// Durable finish: the terminal selection made once per run, its persistence step by step, and
// the retries of that persistence by the caller and then by one background thread.
#include <algorithm>
#include <tuple>

#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/execution/signals.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::execution {
namespace {

// The same run and type give the same ID, for example run r7 with type failed gives
// run-terminal-r7-failed, so repeated attempts refer to one event. If either part is empty the
// result is empty, and the ID returned by the sink or store is used later.
std::string TerminalEventID(std::string_view run_id, std::string_view event_type) {
  if (run_id.empty() || event_type.empty()) return "";
  return "run-terminal-" + std::string(run_id) + "-" + std::string(event_type);
}

// Fills blanks only, so with several calls in a row the earliest source that has a value wins.
void FillFrom(RunEvent& event, const std::string& session, const std::string& source,
              const std::string& model, const std::string& mode) {
  if (event.SessionID.empty()) event.SessionID = session;
  if (event.Source.empty()) event.Source = source;
  if (event.Model.empty()) event.Model = model;
  if (event.Mode.empty()) event.Mode = mode;
}

// Releases the timeout context on every way out of the retry loop. The function stays empty when
// the caller's own deadline was short enough.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace

// Ends a failed attempt without ending the run: the error is kept and those waiting on
// terminal_done_ are woken, while the selected event and the progress flags stay for the next
// attempt.
void ExecutionRuntime::finishTerminalAttempt(const Error& err) {
  std::lock_guard lock(mu_);
  terminal_err_ = err;
  terminalizing_ = false;
  if (terminal_done_) {
    terminal_done_->fire();
    terminal_done_.reset();
  }
}

Status ExecutionRuntime::FinishDurable(std::string_view run_id, std::string_view state,
                                       std::string_view message, RunEvent event) {
  if (!isTerminalRunState(state)) {
    return Fail(Sprintf("execution terminal state is invalid: %s", state));
  }
  // Held for the whole attempt, store calls included, so two finishes cannot interleave.
  // finishDurableLocked relies on its caller holding it.
  std::lock_guard transition(transition_mu_);
  return finishDurableLocked(run_id, state, message, std::move(event));
}

// Built to be called again after a failure. The first call fixes state, event and message, and
// later calls reuse them. terminal_prepared_ and terminal_event_recorded_ let a retry skip those
// two steps, while the steps after them run again. The run stays active in memory until
// persistence has succeeded.
Status ExecutionRuntime::finishDurableLocked(std::string_view requested_id,
                                             std::string_view state,
                                             std::string_view caller_message, RunEvent event) {
  std::string run_id(requested_id);
  DurableRun copy;
  std::string message;
  ErrorInfo info;
  bool prepared = false;
  bool recorded = false;
  {
    std::lock_guard lock(mu_);
    if (!activeLocked(run_id)) {
      // Finishing a finished run with the same state succeeds, so a caller may repeat the call
      // without tracking whether it got through.
      if (finished_ && run_id_ == run_id && state_ == state && !terminal_err_) return Ok();
      return Fail(Sprintf("execution is not active: %s", run_id));
    }
    if (run_id.empty()) run_id = run_id_;
    // Once completed has been selected, a later failed is refused even if nothing has been stored
    // yet.
    if (terminal_event_set_ && terminal_state_ != state) {
      return Fail(Sprintf("execution terminal state already selected: %s", terminal_state_));
    }
    if (terminal_event_set_) {
      // On a retry the caller's event and message are dropped in favour of the stored selection,
      // so each attempt writes the same content.
      event = terminal_event_;
      if (durable_) copy = *durable_;
      message = terminal_error_info_.Code.empty() ? terminal_message_ : terminal_error_info_.Message;
      info = terminal_error_info_;
    } else {
      event.RunID = run_id;
      if (event.ID.empty()) event.ID = TerminalEventID(run_id, event.EventType);
      if (event.Status.empty()) event.Status = state;
      if (durable_) {
        // The durable snapshot is asked first and the start event below only fills what is still
        // blank.
        FillFrom(event, durable_->SessionID, durable_->Source, durable_->Model, durable_->Mode);
      }
      FillFrom(event, start_event_.SessionID, start_event_.Source, start_event_.Model,
               start_event_.Mode);
      if (durable_) {
        copy = *durable_;
        if (event.AssistantMessage.Role == "assistant") {
          if (event.AssistantEntryID.empty()) event.AssistantEntryID = "run-assistant-" + run_id;
          // Written to both the local copy and the snapshot, because a retry rebuilds copy from
          // durable_. For run r7 the default entry ID is run-assistant-r7.
          copy.AssistantEntryID = durable_->AssistantEntryID = event.AssistantEntryID;
          copy.AssistantMessage = durable_->AssistantMessage = event.AssistantMessage;
        }
        event.Data = withRunAttemptData(event.Data, copy);
        event.Data = withAssistantEntryData(event.Data, copy.AssistantEntryID);
      }
      if (state == kStateCompleted) {
        message = caller_message;
      } else {
        // Only states other than completed get error details. A completed run leaves info.Code
        // empty, which later skips persistErrorInfo.
        info = terminalErrorInfoFor(state, caller_message, facts_, copy);
        message = info.Message;
        event.Data = withTerminalErrorInfo(event.Data, info);
        facts_.lastError = info;
        terminal_error_info_ = info;
      }
      terminal_event_ = event;
      // From here on the outcome is fixed. The fields are set under the same lock as the check
      // above, so no other thread can select a different state in between.
      terminal_event_set_ = true;
      terminal_state_ = state;
      terminal_message_ = message;
    }
    prepared = terminal_prepared_;
    recorded = terminal_event_recorded_;
    terminalizing_ = true;
    terminal_err_.reset();
  }

  // Failures past this point have to go through here; a plain return would leave terminalizing_
  // set and the waiters asleep.
  auto fail = [&](Error err) -> Status {
    finishTerminalAttempt(err);
    return Fail(std::move(err));
  };

  std::shared_ptr<DurableRunStore> store = runStore();
  if (!prepared) {
    if (auto* marker = capability<DurableTerminalPersistenceStore>(store.get())) {
      if (Status marked = marker->MarkTerminalizing(run_id, message); !marked) {
        return fail(Errorf("mark durable run terminalizing: %w", marked.error()));
      }
    }
    {
      std::lock_guard lock(mu_);
      // Set only after the marker call succeeded, so a failed mark is tried again by the next
      // attempt.
      terminal_prepared_ = true;
      if (activeLocked(run_id)) state_ = kStateTerminalizing;
    }
    notifyDurableStateChanged();
  }

  // This call writes the terminal event along with the run and its turn, so the sink step below is
  // skipped. It is used only for runs that own a turn.
  auto* together = capability<DurableConversationTurnEventFinisher>(store.get());
  if (!copy.ConversationTurn) together = nullptr;

  if (!recorded && !together) {
    std::shared_ptr<RunEventSink> sink = eventSink();
    if (sink) {
      Result<std::string> id = sink->Record(event);
      if (!id) return fail(Errorf("record run terminal event: %w", id.error()));
      std::lock_guard lock(mu_);
      if (terminal_event_.ID.empty()) terminal_event_.ID = *id;
      // Remembered right away, so a later failure, say in store->Finish, does not record the event
      // a second time on retry.
      terminal_event_recorded_ = true;
    } else {
      std::lock_guard lock(mu_);
      // Without a sink there is nothing to record, and the step counts as done.
      terminal_event_recorded_ = true;
    }
  }
  if (!info.Code.empty()) {
    if (Status persisted = persistErrorInfo(copy, info); !persisted) {
      return fail(Errorf("persist run terminal error: %w", persisted.error()));
    }
  }
  if (Status cleared = clearRetryProgress(copy); !cleared) {
    return fail(Errorf("clear run retry progress: %w", cleared.error()));
  }
  // Checked this late, so an event sink still receives the terminal event when no store is
  // configured, although the finish then fails.
  if (!store) return fail(Error(ErrRunStoreNotConfigured));

  if (together) {
    Result<std::string> id = together->FinishRunAndConversationTurn(copy, state, message, event);
    if (!id) return fail(Errorf("finish durable run and conversation turn: %w", id.error()));
    {
      std::lock_guard lock(mu_);
      if (terminal_event_.ID.empty()) terminal_event_.ID = *id;
      terminal_event_recorded_ = true;
    }
    std::shared_ptr<RunEventSink> sink_for_projection = eventSink();
    if (auto* projector = capability<RunEventProjector>(sink_for_projection.get())) {
      (void)projector->Project(event, *id);
    }
  } else {
    if (auto* turns = capability<DurableConversationTurnFinisher>(store.get());
        turns && copy.ConversationTurn) {
      // A turn that is no longer open is accepted, because an earlier attempt may have closed it
      // and then failed in store->Finish.
      if (Status ended = turns->FinishConversationTurn(copy, state, message);
          !ended && !IsError(ended.error(), session::ErrConversationTurnNotOpen)) {
        return fail(Errorf("finish conversation turn: %w", ended.error()));
      }
    }
    if (Status finished = store->Finish(run_id, state, message); !finished) {
      return fail(Errorf("finish durable run: %w", finished.error()));
    }
  }

  // Comes after the store writes, because canRetryTerminalPersistence needs the run to be active;
  // ending it earlier would rule out a retry.
  Result<DoneSignal> done = finishInMemory(run_id, state, false);
  if (!done) return fail(done.error());
  {
    std::lock_guard lock(mu_);
    terminal_err_.reset();
    terminalizing_ = false;
    if (terminal_done_) {
      terminal_done_->fire();
      terminal_done_.reset();
    }
  }
  closeDone(*done);
  if (!copy.SessionID.empty()) {
    session::lease::NotifyRuntimeStateChanged(runtimeSessionDir(), copy.SessionID, copy.Source);
  }
  // Runs after the state is final and the done signal is closed, with transition_mu_ still held by
  // the caller.
  notifyTerminalObserver(run_id, RunState(state));
  return Ok();
}

// True only while the run is active with this very outcome selected, so a retry cannot carry on
// for a finished run or one that settled on another state.
bool ExecutionRuntime::canRetryTerminalPersistence(std::string_view run_id,
                                                   std::string_view state) const {
  std::lock_guard lock(mu_);
  return activeLocked(run_id) && terminal_event_set_ && terminal_state_ == state;
}

// Retries in the caller's thread for a limited time, then leaves the work to the background
// thread. An error therefore does not always mean the finish was given up.
Status ExecutionRuntime::FinishDurableWithRetry(const Context& ctx, std::string_view run_id,
                                                std::string_view state, std::string_view message,
                                                RunEvent event) {
  const FinishRetryTimings timings = CurrentFinishRetryTimings();
  Context limited = ctx;
  CancelOnExit release;
  const auto now = std::chrono::steady_clock::now();
  // The shorter limit applies. With a caller_limit of 5 seconds, a deadline 2 seconds away is used
  // as it is, while one 9 seconds away or none at all is wrapped in a 5 second timeout.
  if (const auto deadline = ctx.Deadline(); !deadline || *deadline - now > timings.caller_limit) {
    std::tie(limited, release.cancel) = Context::WithTimeout(ctx, timings.caller_limit);
  }
  std::chrono::milliseconds delay = timings.initial_delay;
  for (;;) {
    Status attempt = FinishDurable(run_id, state, message, event);
    if (attempt) return Ok();
    // Waiting does not help when the lease is gone or when the run no longer has this outcome
    // selected.
    if (IsError(attempt.error(), session::lease::ErrRuntimeLeaseLost) ||
        !canRetryTerminalPersistence(run_id, state)) {
      return attempt;
    }
    std::optional<Context> lost;
    std::shared_ptr<DurableRunStore> store = runStore();
    if (auto* loss = capability<DurableLeaseLossStore>(store.get())) {
      std::string session_id;
      {
        std::lock_guard lock(mu_);
        if (durable_) session_id = durable_->SessionID;
      }
      lost = loss->LeaseLost(session_id);
    }
    // The result is the index of the context that fired: 0 for the lost lease, 1 for the time
    // limit. Any other value means the delay ran out and the next attempt is due.
    const int woke = waitFirst({lost ? &*lost : nullptr, &limited},
                               std::chrono::steady_clock::now() + delay);
    if (woke == 0) {
      return Fail(Error::Join({attempt.error(), Error(session::lease::ErrRuntimeLeaseLost)}));
    }
    if (woke == 1) {
      startTerminalPersistenceRetry(std::string(run_id), std::string(state), std::string(message),
                                    event);
      return Fail(Error::Join({attempt.error(), limited.Err().value_or(Error(kCanceled))}));
    }
    // With an initial delay of 100 ms the waits would be 100, 200, 400 and so on, capped at
    // max_delay.
    delay = std::min(delay * 2, timings.max_delay);
  }
}

void ExecutionRuntime::startTerminalPersistenceRetry(std::string run_id, std::string state,
                                                     std::string message, RunEvent event) {
  DoneSignal done;
  std::string session_id;
  {
    std::lock_guard lock(mu_);
    // Test and set happen under one lock, so there is at most one background retry at a time.
    if (terminal_retry_running_ || !activeLocked(run_id) || !terminal_event_set_ ||
        terminal_state_ != state) {
      return;
    }
    terminal_retry_running_ = true;
    done = done_;
    if (durable_) session_id = durable_->SessionID;
  }
  std::optional<Context> lost;
  std::shared_ptr<DurableRunStore> store = runStore();
  if (auto* loss = capability<DurableLeaseLossStore>(store.get()); loss && !session_id.empty()) {
    lost = loss->LeaseLost(session_id);
  }
  const FinishRetryTimings timings = CurrentFinishRetryTimings();
  std::lock_guard threads(threads_mu_);
  // Assigning to a jthread that is still joinable requests stop and joins the old one. mu_ is not
  // held here, which matters because the thread's clean-up locks it.
  retry_ = std::jthread([this, run_id = std::move(run_id), state = std::move(state),
                         message = std::move(message), event = std::move(event),
                         done = std::move(done), lost = std::move(lost),
                         timings](std::stop_token stop) {
    // A destructor resets the flag on each of the return paths; if it stayed set, no later retry
    // could start.
    struct ClearFlag {
      ExecutionRuntime* runtime;
      ~ClearFlag() {
        std::lock_guard lock(runtime->mu_);
        runtime->terminal_retry_running_ = false;
      }
    } clear{this};
    std::chrono::milliseconds delay = timings.initial_delay;
    // The run can be finished by another caller between attempts, so its state is checked both
    // here and after a failure.
    while (!stop.stop_requested() && canRetryTerminalPersistence(run_id, state)) {
      Status attempt = FinishDurable(run_id, state, message, event);
      if (attempt) return;
      if (IsError(attempt.error(), session::lease::ErrRuntimeLeaseLost)) return;
      if (!canRetryTerminalPersistence(run_id, state)) return;
      const int woke = waitFirst({lost ? &*lost : nullptr, done ? &done->ctx : nullptr},
                                 std::chrono::steady_clock::now() + delay, &stop);
      // A lost lease or the run's own done signal ends the retry. A negative result goes round
      // again, where the loop condition also notices a stop request.
      if (woke >= 0) return;
      delay = std::min(delay * 2, timings.max_delay);
    }
  });
}

}  // namespace quarn::agentruntime::execution
