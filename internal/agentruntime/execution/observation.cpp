// What the runtime learns from its run's agent events: phase, side effects, partial output,
// retries and errors, and how it makes the durable run reflect them.
#include "internal/agent/event.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::execution {
namespace {

// Matches the trimmed, lower-cased name exactly against the list, so " Read_File " is read-only
// while "bash" or any unlisted tool is unknown. It does not return the mutating level.
std::string toolSideEffectState(std::string_view tool) {
  static constexpr std::string_view kReadOnly[] = {
      "find",   "glob",     "grep",      "list",       "read",
      "search", "list_dir", "read_file", "web_search", "search_files"};
  const std::string name = ToLowerASCII(TrimSpace(tool));
  for (std::string_view read_only : kReadOnly) {
    if (name == read_only) return std::string(kSideEffectsReadOnly);
  }
  return std::string(kSideEffectsUnknown);
}

// Walks the levels from most to least severe and returns the first one that either side holds, so
// the result cannot drop below a known level: unknown followed by read-only stays unknown. Two
// values outside these levels, such as empty strings, give none.
std::string combineSideEffectState(std::string_view current, std::string_view next) {
  for (std::string_view level : {kSideEffectsMutating, kSideEffectsUnknown, kSideEffectsReadOnly}) {
    if (current == level || next == level) return std::string(level);
  }
  return std::string(kSideEffectsNone);
}

// The first match wins, so the order of the tests matters: "context token limit" gives
// output_limit because "token" is tried before "context". A continuation ignores the reason text,
// and a reason with no known word, such as "HTTP 503", becomes provider.
std::string retryReasonCode(bool continuation, std::string_view reason) {
  if (continuation) return "continuation";
  const std::string text = ToLowerASCII(TrimSpace(reason));
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("timeout")) return "timeout";
  if (has("empty")) return "empty_response";
  if (has("token") || has("truncat")) return "output_limit";
  if (has("context")) return "context";
  return "provider";
}

RetryInfo retryInfoFromAgentEvent(const agent::Event& event, std::string_view phase) {
  RetryInfo info;
  info.Attempt = event.RetryAttempt;
  info.MaxAttempts = event.RetryMaxAttempts;
  info.RetryAfterMS = event.RetryAfterMS;
  info.Phase = phase.empty() ? std::string(kPhaseModel) : std::string(phase);
  info.Continue = event.RetryContinue;
  info.MessageKey = event.RetryContinue ? "run.retry.continuing" : "run.retrying";
  // The status text ends up in stored progress and in run events, so it is cleaned here first;
  // "api_key=abc" comes out as "api_key=[redacted]".
  info.Message = cleanDiagnosticText(event.StatusMessage);
  info.ReasonCode = retryReasonCode(event.RetryContinue, event.RetryReason);
  return info;
}

ErrorClassificationOptions failureOptions(const executionFacts& facts, const DurableRun& run) {
  ErrorClassificationOptions opts;
  opts.Phase = facts.phase;
  opts.SideEffectState = facts.sideEffects;
  opts.PartialOutput = facts.partialOutput;
  // The attempt figures belong to the last retry notice, so a failure after retry 2 of 5 reports 2
  // and 5.
  opts.Attempt = facts.lastRetry.Attempt;
  opts.MaxAttempts = facts.lastRetry.MaxAttempts;
  opts.RetryAfterMS = facts.lastRetry.RetryAfterMS;
  opts.RunID = run.ID;
  opts.IntentID = run.IntentID;
  return opts;
}

// A record of the copied facts without message or detail, for outcomes that carry no error.
ErrorInfo bareOutcome(const executionFacts& facts, const DurableRun& run) {
  ErrorInfo info;
  info.Phase = facts.phase.empty() ? std::string(kPhaseModel) : facts.phase;
  info.SideEffectState =
      facts.sideEffects.empty() ? std::string(kSideEffectsNone) : facts.sideEffects;
  info.PartialOutput = facts.partialOutput;
  info.Attempt = facts.lastRetry.Attempt;
  info.MaxAttempts = facts.lastRetry.MaxAttempts;
  info.RetryAfterMS = facts.lastRetry.RetryAfterMS;
  info.RunID = run.ID;
  info.IntentID = run.IntentID;
  return info;
}

ErrorInfo errorInfoForAgentFailure(const std::optional<Error>& err, const executionFacts& facts,
                                   const DurableRun& run) {
  return ClassifyError(err, failureOptions(facts, run));
}

// An error attached to the event takes precedence over its status. Without one, "canceled" and
// "incomplete" get their own records, and any other status is classified from a fixed message so
// that the result still has text.
ErrorInfo errorInfoForTerminalEvent(const agent::Event& event, const executionFacts& facts,
                                    const DurableRun& run) {
  if (event.Error) return errorInfoForAgentFailure(event.Error, facts, run);
  if (event.Status == "canceled") {
    ErrorInfo info = bareOutcome(facts, run);
    info.Code = "run_cancelled";
    info.Type = "canceled";
    info.FailureClass = "canceled";
    info.MessageKey = "run.error.cancelled";
    // A cancelled run can be retried, but only in the mode that leaves the decision to the user.
    info.RetryMode = kRetryUser;
    info.Retryable = true;
    return info;
  }
  if (event.Status == "incomplete") return incompleteErrorInfo(bareOutcome(facts, run));
  return errorInfoForAgentFailure(Error("agent run failed without error detail"), facts, run);
}

// Fills gaps only: empty strings and zero counts are treated as unset, and values already present
// stay. A null run leaves the run and intent IDs as they are.
ErrorInfo enrichFrom(ErrorInfo info, const executionFacts& facts, const DurableRun* run) {
  if (info.Phase.empty()) {
    // The fallback is terminalization, unlike the model phase used in bareOutcome: with no phase
    // recorded, no agent event has been observed to set one.
    info.Phase = facts.phase.empty() ? std::string(kPhaseTerminalization) : facts.phase;
  }
  if (info.SideEffectState.empty()) {
    info.SideEffectState =
        facts.sideEffects.empty() ? std::string(kSideEffectsNone) : facts.sideEffects;
  }
  // Partial output can only be raised; a false in the facts does not clear a true in the record.
  if (facts.partialOutput) info.PartialOutput = true;
  if (info.Attempt == 0) info.Attempt = facts.lastRetry.Attempt;
  if (info.MaxAttempts == 0) info.MaxAttempts = facts.lastRetry.MaxAttempts;
  if (info.RetryAfterMS == 0) info.RetryAfterMS = facts.lastRetry.RetryAfterMS;
  if (run) {
    if (info.RunID.empty()) info.RunID = run->ID;
    if (info.IntentID.empty()) info.IntentID = run->IntentID;
  }
  return info;
}

}  // namespace

ErrorInfo terminalErrorInfoFor(std::string_view state, std::string_view message,
                               const executionFacts& facts, const DurableRun& run) {
  // An error recorded during the run is more specific than the final state. If rate_limited was
  // recorded and the run then ends as "failed" with other text, the code stays rate_limited and
  // the message argument is unused.
  if (!facts.lastError.Code.empty()) return enrichFrom(facts.lastError, facts, &run);
  if (state == kStateCancelled) return errorInfoForAgentFailure(Error(kCanceled), facts, run);
  if (state == kStateTimedOut)
    return errorInfoForAgentFailure(Error(kDeadlineExceeded), facts, run);
  if (state == kStateIncomplete) return incompleteErrorInfo(bareOutcome(facts, run));
  return errorInfoForAgentFailure(Error(std::string(message)), facts, run);
}

// The caller must hold mu_, because both facts_ and durable_ are read here.
ErrorInfo ExecutionRuntime::enrichErrorInfoLocked(ErrorInfo info) const {
  return enrichFrom(std::move(info), facts_, durable_ ? &*durable_ : nullptr);
}

// Does nothing and reports success when the store lacks the metadata capability or the run has no
// ID, so runs that are not durable pass through without an error.
Status ExecutionRuntime::persistErrorInfo(const DurableRun& run, const ErrorInfo& info) {
  // The local shared_ptr keeps the store alive while the raw capability pointer is in use.
  std::shared_ptr<DurableRunStore> store = runStore();
  auto* metadata = capability<DurableRunMetadataStore>(store.get());
  if (!metadata || run.ID.empty()) return Ok();
  if (Status stored = metadata->UpdateErrorInfo(run.ID, info); !stored) {
    return Fail(Errorf("persist error info: %w", stored.error()));
  }
  return Ok();
}

// Overwrites the stored progress with a default RetryInfo. The in-memory lastRetry is not touched,
// so later errors still carry its attempt figures.
Status ExecutionRuntime::clearRetryProgress(const DurableRun& run) {
  std::shared_ptr<DurableRunStore> store = runStore();
  auto* metadata = capability<DurableRunMetadataStore>(store.get());
  if (!metadata || run.ID.empty()) return Ok();
  if (Status stored = metadata->UpdateProgress(run.ID, RetryInfo{}); !stored) {
    return Fail(Errorf("clear retry progress: %w", stored.error()));
  }
  return Ok();
}

// Updates the run's progress first and then records a run_retrying event. If the update fails, the
// event is not recorded. A store without the metadata capability skips only the update; the event
// additionally needs a session ID.
Status ExecutionRuntime::persistRetryProgress(const DurableRun& run, const RetryInfo& retry,
                                              const executionFacts& facts) {
  std::shared_ptr<DurableRunStore> store = runStore();
  if (auto* metadata = capability<DurableRunMetadataStore>(store.get());
      metadata && !run.ID.empty()) {
    if (Status stored = metadata->UpdateProgress(run.ID, retry); !stored) {
      return Fail(Errorf("persist retry progress: %w", stored.error()));
    }
  }
  if (run.ID.empty() || run.SessionID.empty()) return Ok();
  ordered_json data = ordered_json::object();
  data["state"] = "retrying";
  const ordered_json fields = retry;
  // Copies in a fixed order, which ordered_json preserves in the stored text. Keys missing from
  // the serialized retry are left out rather than written as null; "continue", for example,
  // appears only for a continuation.
  for (const char* key : {"attempt", "maxAttempts", "phase", "reasonCode", "retryAfterMs",
                          "continue", "messageKey", "message"}) {
    if (auto it = fields.find(key); it != fields.end()) data[key] = *it;
  }
  data["sideEffectState"] = facts.sideEffects;
  data["partialOutput"] = facts.partialOutput;
  RunEvent event;
  event.SessionID = run.SessionID;
  event.RunID = run.ID;
  event.EventType = "run_retrying";
  event.Source = run.Source;
  event.Model = run.Model;
  event.Mode = run.Mode;
  event.Status = kStateRunning;
  event.Timestamp = Time::Now();
  event.Data = WriteJSON(data);
  if (Result<std::string> recorded = RecordEvent(event); !recorded) {
    return Fail(Errorf("record retry event: %w", recorded.error()));
  }
  return Ok();
}

// Works in two stages. Under mu_ the event updates the shared facts, and a copy is taken for the
// events that need one. The lock is then released before classification and storage, because
// RecordErrorInfo takes mu_ itself and store calls should not hold up other users of the facts.
Result<AgentEventObservation> ExecutionRuntime::ObserveAgentEvent(const agent::Event& event) {
  using agent::EventType;
  // A finish that carries the assistant's message only hands that message to the active run and
  // returns before the facts are touched. With no active run it is ignored.
  if (event.Type == EventType::kRunFinished && event.AssistantMessage.Role == "assistant") {
    if (auto [run_id, active] = Active(); active) {
      QUARN_TRY(SetAssistantMessage(run_id, event.AssistantEntryID, event.AssistantMessage));
    }
    return AgentEventObservation{};
  }
  executionFacts facts;
  DurableRun run;
  {
    std::lock_guard lock(mu_);
    if (facts_.phase.empty()) facts_.phase = kPhaseModel;
    switch (event.Type) {
      case EventType::kTextDelta:
        // Whitespace alone does not count as output, so a delta of " \n\t" leaves the flag
        // unchanged.
        if (!TrimSpace(event.TextDelta).empty()) facts_.partialOutput = true;
        break;
      case EventType::kThinkDelta:
      case EventType::kHostedItem:
        // A hosted item counts as output even when it comes without any thinking text.
        if (!TrimSpace(event.ThinkDelta).empty() || event.HostedItem) facts_.partialOutput = true;
        break;
      case EventType::kToolExecutionStart:
        facts_.phase = kPhaseTool;
        facts_.sideEffects =
            combineSideEffectState(facts_.sideEffects, toolSideEffectState(event.ToolName));
        break;
      case EventType::kToolExecutionEnd: {
        facts_.phase = kPhaseTool;
        // An interrupted tool may have stopped at any point, so even a listed read-only tool such
        // as grep is raised to unknown.
        const std::string state = event.ToolExecutionState == "interrupted"
                                      ? std::string(kSideEffectsUnknown)
                                      : toolSideEffectState(event.ToolName);
        facts_.sideEffects = combineSideEffectState(facts_.sideEffects, state);
        break;
      }
      case EventType::kApprovalRequest:
        facts_.phase = kPhaseApproval;
        break;
      case EventType::kStatusMessage:
        // Ordinary status messages leave the phase alone; only one with a failure class moves it
        // to transport.
        if (!event.ResponseStateFailureClass.empty()) facts_.phase = kPhaseTransport;
        break;
      case EventType::kCompactionStart:
      case EventType::kCompactionEnd:
      case EventType::kContextPressure:
        facts_.phase = kPhaseContext;
        break;
      default:
        break;
    }
    // Only these events read the facts and the run; copying them for every text delta of a
    // long answer costs more than the rest of the observation.
    if (event.Type != EventType::kError && event.Type != EventType::kRetry &&
        event.Type != EventType::kRunFinished) {
      return AgentEventObservation{};
    }
    // These copies already include this event's own effect, and they stay consistent with each
    // other after the lock is released.
    facts = facts_;
    if (durable_) run = *durable_;
  }

  AgentEventObservation observation;
  switch (event.Type) {
    case EventType::kError: {
      auto [info, stored] = RecordErrorInfo(errorInfoForAgentFailure(event.Error, facts, run));
      // A failed write is reported to the caller, though facts_.lastError has already been set by
      // then.
      if (!stored) return Fail(stored.error());
      observation.Error = info;
      return observation;
    }
    case EventType::kRetry: {
      RetryInfo retry = retryInfoFromAgentEvent(event, facts.phase);
      {
        std::lock_guard lock(mu_);
        // Remembered before the write, so a later failure carries these figures even if persisting
        // the retry fails.
        facts_.lastRetry = retry;
        facts_.lastRetryActive = true;
      }
      QUARN_TRY(persistRetryProgress(run, retry, facts));
      observation.Retry = retry;
      return observation;
    }
    case EventType::kRunFinished: {
      if (event.Status == "success") {
        QUARN_TRY(clearRetryProgress(run));
        return observation;
      }
      auto [info, stored] = RecordErrorInfo(errorInfoForTerminalEvent(event, facts, run));
      if (!stored) return Fail(stored.error());
      // Cleared only once the error is stored; if storing fails, the retry progress stays on the
      // run.
      QUARN_TRY(clearRetryProgress(run));
      observation.Error = info;
      return observation;
    }
    default:
      return observation;
  }
}

// Options given by the caller win, and the facts fill whatever is empty or zero. PartialOutput is
// an either-or: passing false cannot hide output that was already seen.
std::pair<ErrorInfo, Status> ExecutionRuntime::RecordFailure(const std::optional<Error>& err,
                                                             ErrorClassificationOptions opts) {
  executionFacts facts;
  DurableRun run;
  {
    std::lock_guard lock(mu_);
    facts = facts_;
    if (durable_) run = *durable_;
  }
  if (opts.Phase.empty()) opts.Phase = facts.phase;
  if (opts.SideEffectState.empty()) opts.SideEffectState = facts.sideEffects;
  if (!opts.PartialOutput) opts.PartialOutput = facts.partialOutput;
  if (opts.Attempt == 0) opts.Attempt = facts.lastRetry.Attempt;
  if (opts.MaxAttempts == 0) opts.MaxAttempts = facts.lastRetry.MaxAttempts;
  if (opts.RetryAfterMS == 0) opts.RetryAfterMS = facts.lastRetry.RetryAfterMS;
  if (opts.RunID.empty()) opts.RunID = run.ID;
  if (opts.IntentID.empty()) opts.IntentID = run.IntentID;
  return RecordErrorInfo(ClassifyError(err, opts));
}

// Completes the record, keeps it as the latest error for terminalErrorInfoFor, and then writes it
// to the run. The completed record is returned even when the write fails, so callers must check
// the Status separately.
std::pair<ErrorInfo, Status> ExecutionRuntime::RecordErrorInfo(ErrorInfo info) {
  DurableRun run;
  {
    std::lock_guard lock(mu_);
    info = enrichErrorInfoLocked(std::move(info));
    facts_.lastError = info;
    if (durable_) run = *durable_;
  }
  // Runs outside the lock and before info is moved into the result.
  Status stored = persistErrorInfo(run, info);
  return {std::move(info), std::move(stored)};
}

}  // namespace quarn::agentruntime::execution
