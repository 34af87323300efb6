// The turn loop: one attempt after another until the model answers without tool calls or a
// limit, a hook, a failure or a cancellation ends the run.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/agent/agent.hpp"
#include "internal/agent/request_estimate.hpp"
#include "internal/agent/text.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {
namespace {

using Clock = std::chrono::steady_clock;

// What one stream produced.
struct StreamOutcome {
  std::string text;
  std::string thinking;
  // Assigned from each signature event, not appended, so the last one in the stream wins. It
  // reaches the history only beside non-empty thinking text.
  std::string signature;
  // In order of arrival, one per call ID, with arguments as they stand after normalization.
  std::vector<provider::ToolCallBlock> tool_calls;
  std::optional<provider::Usage> usage;
  std::string stop_reason;
  std::vector<provider::Attachment> attachments;
  // Can be set together with text or tool calls, when a stream fails partway through.
  std::optional<Error> err;
};

// How a run ends: the run-finished values and the terminal event.
struct Ending {
  TaskStatus status;
  std::string stop_reason;
  // Goes into the run-finished values and may differ from terminal_err: the iteration limit leaves
  // it empty, and a save failure puts the unwrapped error here and the wrapped one there.
  std::optional<Error> finished_err;
  std::optional<provider::Usage> usage;
  std::vector<provider::Attachment> attachments;
  bool done = false;  // the terminal event is done (21), else error (22)
  std::optional<Error> terminal_err;
  // False for a failed session save, whose error event then goes out without "session_save" as its
  // stop reason. The run-finished values carry it in both cases.
  bool error_carries_stop_reason = true;
  std::optional<context::ContextUsage> context_usage;  // of the done event
  std::string failure_class;  // Responses state failure class of a stream failure
};

// Leaves done at false, so Finish sends the terminal error event. The two errors are passed
// separately because callers may word them differently.
Ending ErrorEnding(TaskStatus status, std::string stop_reason, std::optional<Error> finished,
                   Error terminal) {
  Ending e;
  e.status = std::move(status);
  e.stop_reason = std::move(stop_reason);
  e.finished_err = std::move(finished);
  e.terminal_err = std::move(terminal);
  return e;
}

// The text in what is a format string with one %w verb that takes err, so it must keep exactly
// that verb.
Ending SaveFailure(const char* what, const Error& err, std::optional<provider::Usage> usage) {
  Ending e = ErrorEnding("error", "session_save", err, Errorf(what, err));
  e.error_carries_stop_reason = false;
  e.usage = std::move(usage);
  return e;
}

}  // namespace

std::string retryCompatibilityStatus(int64_t attempt, int64_t max_attempts, int64_t delay_ms) {
  // Without a usable attempt number or maximum there is no fraction to show: attempt 0 of 5 gives
  // the plain "Retrying..." and drops the delay as well.
  if (attempt <= 0 || max_attempts <= 0) return "Retrying...";
  std::string out = Sprintf("Retrying (attempt %d/%d)", attempt, max_attempts);
  // The dots are added last, after the optional wait. Attempt 2 of 5 with no delay gives "Retrying
  // (attempt 2/5)...".
  if (delay_ms > 0) out += "; waiting " + FormatDuration(std::chrono::milliseconds(delay_ms));
  return out + "...";
}

// One run of the loop, on the run thread. Holds the loop state of the run.
class RunLoop {
 public:
  // Both arguments are kept as references, so the agent and the channel must outlive this object.
  RunLoop(Agent& agent, const EventChannel& ch) : a_(agent), ch_(ch) {}

  void Run(const Context& caller_ctx) {
    a_.sendEvent(ch_, Event{.Type = EventType::kRunStart});
    auto [run_ctx, cancel] = Context::WithCancel(caller_ctx);
    run_ctx_ = run_ctx;
    const AgentLoopConfig& cfg = a_.config_;
    if (cfg.IterationBudget.Enabled()) {
      // The loop and the run context share one budget object. A renewal made by code that reaches
      // the budget through the context is therefore visible to TurnLimit at the next attempt.
      budget_ = newIterationBudget(cfg.IterationBudget, cfg.MaxIterations);
      run_ctx_ = contextWithIterationBudget(run_ctx_, budget_);
      // Set only when the iteration budget is enabled. Otherwise it stays zero, which Turns takes
      // as no wall-clock limit.
      wall_clock_limit_ = cfg.IterationBudget.Normalize(cfg.MaxIterations).MaxWallClock;
    }
    // Read through WallNow, like the later check, so that start and elapsed time come from the
    // same clock when the configuration supplies one.
    run_start_ = WallNow();
    // Part of every tool call's exactly-once key, so that an identical call of a later run
    // (after a compaction, a restart, or with a reused positional call id) runs again.
    run_key_ = GenerateID();
    {
      std::unique_lock lock(a_.mu_);
      a_.run_key_ = run_key_;
    }
    a_.setRunContext(run_ctx_);
    // The abort watcher: closing the agent's abort signal cancels the run.
    CancelRegistration watcher = a_.abort_.Done().OnCancel([cancel] { cancel(); });
    no_text_limit_ = cfg.MaxConsecutiveNoText < 1 ? 95 : cfg.MaxConsecutiveNoText;

    Ending ending = Turns();
    // The closing events go out while the run key and the run context are still set on the agent.
    // The cleanup follows in the lines below.
    Finish(ending);
    watcher.Release();
    {
      std::unique_lock lock(a_.mu_);
      a_.run_key_.clear();
    }
    a_.setRunContext(std::nullopt);
    // Also done after a normal end, so that whatever still waits on the run context is released.
    cancel();
  }

 private:
  // Each pass is one attempt. turn_ grows after a tool turn, after injected follow-ups and after a
  // recovered context overflow, but not when an attempt is repeated, so repeats use up no turns.
  Ending Turns() {
    const AgentLoopConfig& cfg = a_.config_;
    for (;;) {
      // Read afresh for each attempt because a renewal may have raised it since the last one.
      turn_limit_ = TurnLimit();
      // turn_ counts from 0, so a limit of 3 admits turns 0, 1 and 2 and ends the run when turn_
      // is 3. A limit of 0 or less disables the check.
      if (turn_limit_ > 0 && turn_ >= turn_limit_) return MaxIterations();
      // Checked between attempts, so a request or tool call under way is not cut off by this limit
      // and may run past it.
      if (wall_clock_limit_ > Clock::duration::zero() &&
          WallNow() - run_start_ >= wall_clock_limit_) {
        Error err = Errorf("run exceeded the %s wall-clock budget", FormatDuration(wall_clock_limit_));
        return ErrorEnding("incomplete", "wall_clock_limit", err, err);
      }
      if (run_ctx_.IsDone()) return Aborted(std::nullopt);
      if (!prompt_checked_) {
        // Set before the check, so the prompt is examined on the first attempt that gets this far
        // and not again after later messages join the history.
        prompt_checked_ = true;
        if (auto refused = OversizedPrompt()) {
          return ErrorEnding("error", "context_limit", *refused, *refused);
        }
      }
      a_.sendEvent(ch_, Event{.Type = EventType::kTurnStart});
      // Comes before compaction and the building of the request, so that newly injected messages
      // are part of both.
      a_.injectSteeringMessages(ch_);
      {
        // Puts the frozen prompt and tools back, whatever a turn update left in the context. The
        // request below takes the same frozen values, so the two agree.
        std::unique_lock lock(a_.mu_);
        a_.context_.SystemPrompt = a_.frozen_system_prompt_;
        a_.context_.Tools = a_.frozen_tool_defs_;
      }
      a_.compactIfNeeded(run_ctx_, ch_);

      provider::Message session_ctx = a_.buildSessionContextMessage();
      auto prepared = a_.prepareRequestMessages(ch_, session_ctx);
      if (!prepared) {
        // A successful recovery starts a new attempt from the top, which builds the request again
        // from the changed state. It costs a turn, so a turn limit also bounds repeated
        // recoveries.
        if (a_.tryRecoverContextOverflow(run_ctx_, ch_, recovery_, prepared.error())) {
          ++turn_;
          continue;
        }
        return ErrorEnding("incomplete", "context_limit", prepared.error(), prepared.error());
      }
      // A long history is copied once for the request, which every later step (media,
      // cache markers) changes in place.
      std::vector<provider::Message> stripped = a_.stripUnsupportedMedia(std::move(*prepared));
      // Runs after unsupported media is removed, so images that will not be sent do not count
      // against the budget.
      if (auto st = a_.validateImageRequestBudget(stripped); !st) {
        return ErrorEnding("incomplete", "image_request_limit", st.error(), st.error());
      }
      provider::ChatParams params;
      attemptResponsesState responses;
      // responses is filled for this one request and handed to decideAttempt with the outcome, so
      // it must not be carried over to another attempt.
      if (auto st = a_.applyResponsesState(params, stripped, recovery_, responses); !st) {
        return ErrorEnding("error", "error", st.error(), st.error());
      }
      // The order differs between the two calls: the selection returns last before second, and the
      // marking takes second before last.
      auto [last, second] = selectCacheMarkers(stripped);
      markCacheBlocks(stripped, second, last);
      // stripped is moved from here and must not be used below. request refers to the list inside
      // params, which lives until the end of this pass and is read again when the usage is
      // completed.
      params.Messages = std::move(stripped);
      const std::vector<provider::Message>& request = params.Messages;
      params.Tools = a_.frozen_tool_defs_;
      params.SystemPrompt = a_.frozen_system_prompt_;
      provider::ModelPtr model;
      {
        // ApplyTurnUpdate writes the model and the thinking level under the same mutex. Reading
        // both in one locked step gives this attempt a matching pair.
        std::shared_lock lock(a_.mu_);
        model = cfg.Model;
        params.ThinkingLevel = provider::NormalizeThinkingLevel(cfg.ThinkingLevel);
      }
      // Needs the finished request, because the output allowance is worked out from the messages
      // passed in.
      params.MaxTokens = a_.maxTokensForRequest(request);
      if (model) {
        params.Temperature = provider::NormalizeSamplingPtr(model->Temperature);
        params.TopP = provider::NormalizeSamplingPtr(model->TopP);
        params.ModelID = model->ID;
      }
      params.Abort = a_.abort_;

      // Taken before Chat is called, so the recorded latency includes the time until the stream
      // opens.
      auto request_start = Clock::now();
      if (!cfg.Provider) {
        Error err("no provider configured");
        return ErrorEnding("error", "error", err, err);
      }
      // The chat's own context lets the loop stop a provider that keeps retrying in vain.
      auto [chat_ctx, cancel_chat] = Context::WithCancel(run_ctx_);
      provider::StreamChannel stream = cfg.Provider->Chat(chat_ctx, params);
      StreamOutcome out = ReadStream(stream, cancel_chat);
      // ReadStream returns once the stream has ended, so this cuts off no output. It releases the
      // chat context of each attempt, including those that are repeated.
      cancel_chat();

      // The attempt decision (agent_attempt.cpp).
      attemptDecision decision = a_.decideAttempt(
          run_ctx_, ch_,
          attemptInput{out.text, out.thinking, out.signature, out.tool_calls, out.usage,
                       out.stop_reason, out.err},
          params.MaxTokens, responses, recovery_);
      // Goes back without passing AssistantMessageStep, so that step neither stores this answer
      // nor changes usage_. The next pass sends another turn-start event.
      if (decision.action == attemptAction::kRepeat) continue;
      // An end decision must carry terminalErr, which is dereferenced below. finishedErr may be
      // empty.
      if (decision.action == attemptAction::kEnd) {
        Ending e = ErrorEnding(decision.status, decision.stopReason, decision.finishedErr,
                               *decision.terminalErr);
        // This is the usage as the provider reported it, possibly none. usage_ still belongs to an
        // earlier answer, since no assistant message was built for this attempt.
        e.usage = out.usage;
        e.failure_class = decision.failureClass;
        return e;
      }

      // The assistant message.
      auto saved = AssistantMessageStep(out, request, request_start);
      // usage_ already holds this answer's usage here, because the step stores it before it
      // returns the save error.
      if (!saved) return SaveFailure("save assistant message to session: %w", saved.error(), usage_);
      const size_t assistant_pos = *saved;
      recovery_.TurnCompleted();
      // Any text ends the silent streak and withdraws the warning, so a later streak again gets
      // the full limit instead of the short one.
      if (!out.text.empty()) {
        no_text_turns_ = 0;
        warned_ = false;
      }
      if (!out.tool_calls.empty()) {
        if (auto ending = ToolTurn(out, assistant_pos)) return *ending;
        ++turn_;
        continue;
      }

      // The final answer.
      if (a_.injectFollowUpMessages(run_ctx_, ch_)) {
        recovery_.retryWithoutState = false;
        recovery_.emptyAnswers = 0;
        ++turn_;
        continue;  // no turn end: the follow-ups belong to the same exchange
      }
      // A cancellation that arrived during the last steps is reported as canceled, not as success.
      if (run_ctx_.IsDone()) return Aborted(out.usage);
      auto usage = a_.GetContextUsage();
      Event turn_end{.Type = EventType::kTurnEnd};
      turn_end.TurnMessage = assistant_;
      turn_end.ContextUsage = usage;
      a_.sendEvent(ch_, std::move(turn_end));
      // The truncated answer is already in the history and its turn end has been sent. The run
      // still ends as incomplete, with the answer's usage and attachments.
      if (decision.truncatedBeyondRecovery) {
        Ending e = ErrorEnding("incomplete", "output_limit",
                               Error("provider output was truncated and could not be continued"),
                               Errorf("provider output truncated (stop reason %q)", out.stop_reason));
        e.usage = usage_;
        e.attachments = out.attachments;
        return e;
      }
      Ending e;
      e.status = "success";
      e.stop_reason = out.stop_reason;
      e.done = true;
      e.usage = usage_;
      e.attachments = out.attachments;
      e.context_usage = usage;
      return e;
    }
  }

  // The refusal of a user prompt that alone exceeds the model's window.
  std::optional<Error> OversizedPrompt() const {
    provider::ModelPtr model;
    provider::Message prompt;
    {
      std::shared_lock lock(a_.mu_);
      model = a_.config_.Model;
      // Searches from the newest message backwards and skips injected ones, so it finds the latest
      // prompt a user really sent. Without one there is nothing to refuse.
      auto it = std::find_if(a_.messages_.rbegin(), a_.messages_.rend(), [](const auto& m) {
        return m.Role == "user" && !m.SystemInjected;
      });
      if (it == a_.messages_.rend()) return std::nullopt;
      // Copied so that the size check can run after the lock is released.
      prompt = *it;
    }
    return promptExceedsWindow(prompt, model);
  }

  Clock::time_point WallNow() const {
    return a_.config_.WallClock ? a_.config_.WallClock() : Clock::now();
  }

  // The turn limit of this attempt; reports a renewal of the budget since the last one.
  int64_t TurnLimit() {
    if (!budget_) return a_.config_.MaxIterations;
    // The budget must know the current turn before its limit and renewals are read.
    budget_->setTurn(turn_);
    const int64_t limit = budget_->Limit();
    const int64_t renewals = budget_->Renewals();
    // Several renewals between two attempts give one message with the newest limit.
    if (renewals > renewals_seen_) {
      Event status{.Type = EventType::kStatusMessage};
      status.StatusMessage = Sprintf("Iteration budget renewed to %d turns", limit);
      a_.sendEvent(ch_, std::move(status));
      // The budget notice may go out again, because the share of remaining turns is now measured
      // against the new limit.
      budget_pressure_sent_ = false;
      renewals_seen_ = renewals;
    }
    return limit;
  }

  // finished_err stays empty, so the run-finished values show the stop reason without an error,
  // while the terminal event does carry one.
  Ending MaxIterations() {
    Ending e;
    e.status = "incomplete";
    e.stop_reason = "max_iterations";
    e.terminal_err =
        budget_ ? Errorf("max iterations (%d) exceeded (soft %d, hard %d, %d renewal(s) used)",
                         budget_->Limit(), budget_->Soft(), budget_->Hard(), budget_->Renewals())
                : Errorf("max iterations (%d) exceeded", a_.config_.MaxIterations);
    return e;
  }

  Ending Aborted(std::optional<provider::Usage> usage) {
    // The error comes from the run context, so it reflects how that context ended.
    Error err = ContextError(run_ctx_);
    Ending e = ErrorEnding("canceled", "aborted", err, err);
    e.usage = std::move(usage);
    return e;
  }

  void Finish(const Ending& e) {
    // The order is fixed: the run-finished values, then one done or error event, then the agent's
    // end event as the last one sent here.
    a_.emitRunFinished(ch_, e.status, e.stop_reason, e.finished_err, e.usage, e.attachments);
    Event terminal;
    if (e.done) {
      terminal.Type = EventType::kDone;
      terminal.StopReason = e.stop_reason;
      terminal.Usage = e.usage;
      terminal.Attachments = e.attachments;
      terminal.ContextUsage = e.context_usage;
    } else {
      terminal.Type = EventType::kError;
      terminal.Error = e.terminal_err;
      if (e.error_carries_stop_reason) terminal.StopReason = e.stop_reason;
      terminal.ResponseStateFailureClass = e.failure_class;
    }
    ch_->Send(std::move(terminal));
    ch_->Send(a_.agentEndEvent());
  }

  // ---------------------------------------------------------------------------------------
  // The stream step.

  StreamOutcome ReadStream(const provider::StreamChannel& stream, const CancelFunc& stop_chat) {
    StreamOutcome out;
    std::set<std::string> seen;
    // Set when the loop stopped the chat after too many failed attempts: its last failure.
    std::optional<Error> given_up;
    // Reads until the stream closes, not just to the done or error event, so events that arrive
    // after those are still taken in.
    while (auto item = stream->Recv()) {
      provider::StreamEvent& ev = *item;
      if (given_up) continue;  // what the stopped chat still sends
      switch (ev.Type) {
        case provider::StreamEventType::kTextDelta:
          out.text += ev.TextDelta;
          a_.sendEvent(ch_, Event{.Type = EventType::kTextDelta, .TextDelta = ev.TextDelta});
          break;
        case provider::StreamEventType::kThinkDelta:
          out.thinking += ev.ThinkDelta;
          a_.sendEvent(ch_, Event{.Type = EventType::kThinkDelta, .ThinkDelta = ev.ThinkDelta});
          break;
        case provider::StreamEventType::kThinkSignature:
          out.signature = ev.ThinkSignature;
          break;
        case provider::StreamEventType::kToolCall:
          if (ev.ToolCall) ToolCallArrived(std::move(*ev.ToolCall), seen, out);
          break;
        case provider::StreamEventType::kUsage:
          // Replaces any earlier report. Usage events within one stream are not added up.
          out.usage = ev.Usage;
          break;
        case provider::StreamEventType::kDone:
          out.stop_reason = ev.StopReason;
          out.attachments = ev.Attachments;
          break;
        case provider::StreamEventType::kError:
          // An error event without details still sets err, so the attempt cannot pass for a clean
          // one.
          out.err = ev.Error ? *ev.Error : Error("provider stream failed");
          out.stop_reason = ev.StopReason;
          break;
        case provider::StreamEventType::kHostedItem:
          if (ev.HostedItem) {
            Event hosted{.Type = EventType::kHostedItem};
            hosted.HostedItem = ev.HostedItem;
            a_.sendEvent(ch_, std::move(hosted));
          }
          break;
        case provider::StreamEventType::kRetry:
          // A provider retries only attempts that produced nothing.
          if (++recovery_.failedAttempts >= kAttemptsWithoutProgressLimit) {
            // Prefers the underlying cause of the retry, then the event's own error, then a
            // general text.
            given_up = ev.RetryCause ? *ev.RetryCause
                                     : ev.Error.value_or(Error("provider request failed"));
            stop_chat();
            // Leaves the switch, not the loop. The remaining events are read and dropped by the
            // given_up test above.
            break;
          }
          RetryNotice(ev);
          break;
        default:
          break;
      }
    }
    // Usage, attachments or a done event alone do not count as output.
    const bool produced = !out.text.empty() || !out.thinking.empty() || !out.tool_calls.empty();
    // Takes precedence over an error event and over partial output. The failure was counted when
    // the retry event came in, so it is not counted again here.
    if (given_up) {
      out.err = std::move(given_up);
      out.stop_reason = "error";
    } else if (produced) {
      // Applies even if the stream failed later, because some output arrived. A stream with
      // neither output nor error leaves the counter as it is.
      recovery_.failedAttempts = 0;
    } else if (out.err) {
      ++recovery_.failedAttempts;
    }
    return out;
  }

  void ToolCallArrived(provider::ToolCallBlock call, std::set<std::string>& seen,
                       StreamOutcome& out) {
    // Must come before the duplicate test. Two calls without an ID would otherwise share the empty
    // string, and the second would be dropped.
    if (call.ID.empty()) call.ID = provider::NextToolCallFallbackID("agent_toolcall");
    // The first call with an ID wins. A repeat is dropped whole, without a note, an event or an
    // execution.
    if (!seen.insert(call.ID).second) return;
    provider::NormalizedArguments args = provider::NormalizeToolCallArguments(&call);
    if (args.Err) {
      // Collected here and delivered by ToolTurn once the tool results are in the history.
      // ToolTurn recognizes this kind by the words "malformed JSON arguments", so both places must
      // change together.
      recovery_notes_.push_back(
          Sprintf("Tool %q returned malformed JSON arguments (%v). The original arguments were "
                  "not executed; the safe fallback was {}. Treat this tool call as failed and "
                  "reconstruct valid JSON before trying again. Do not assume any side effect "
                  "occurred.",
                  call.Name, *args.Err));
      Event warn{.Type = EventType::kStatusMessage};
      warn.StatusMessage = Sprintf("Warning: failed to parse tool arguments: %v", *args.Err);
      a_.sendEvent(ch_, std::move(warn));
    } else if (args.Changed) {
      // ToolTurn looks for "streamed no JSON arguments" in this text to choose the retry reason.
      recovery_notes_.push_back(
          Sprintf("Tool %q streamed no JSON arguments. The runtime normalized the call to the "
                  "safe fallback {}. Treat the tool result below as authoritative; use explicit "
                  "valid JSON arguments for any follow-up call.",
                  call.Name));
    }
    out.tool_calls.push_back(call);
    Event ev{.Type = EventType::kToolCall};
    ev.ToolCall = call;
    // Left unset after a parse failure, so that listeners do not take the fallback {} for what the
    // model asked for. Valid input without an object is shown as an empty one.
    if (!args.Err) ev.ToolArgs = args.Object ? *args.Object : tools::ToolArgs::object();
    a_.sendEvent(ch_, std::move(ev));
  }

  void RetryNotice(const provider::StreamEvent& ev) {
    // RetryMax stands in when the event gives no RetryMaxAttempts.
    int64_t max = ev.RetryMaxAttempts != 0 ? ev.RetryMaxAttempts : ev.RetryMax;
    Event status{.Type = EventType::kStatusMessage};
    status.RetryStatus = true;
    status.StatusMessage = retryCompatibilityStatus(ev.RetryAttempt, max, ev.RetryAfterMS);
    status.RetryAttempt = ev.RetryAttempt;
    status.RetryMaxAttempts = max;
    status.RetryAfterMS = ev.RetryAfterMS;
    a_.sendEvent(ch_, std::move(status));
    // Repeats the same numbers as a structured event that also carries the cause. The status event
    // above holds the readable line.
    Event retry{.Type = EventType::kRetry};
    retry.RetryReason = "provider";
    retry.StatusMessage = ev.RetryDetail;
    retry.Error = ev.RetryCause ? ev.RetryCause : ev.Error;
    retry.RetryAttempt = ev.RetryAttempt;
    retry.RetryMaxAttempts = max;
    retry.RetryAfterMS = ev.RetryAfterMS;
    a_.sendEvent(ch_, std::move(retry));
  }

  // ---------------------------------------------------------------------------------------
  // The assistant message step. Returns the message's history position, or the save error.

  Result<size_t> AssistantMessageStep(const StreamOutcome& out,
                                      const std::vector<provider::Message>& request,
                                      Clock::time_point request_start) {
    const AgentLoopConfig& cfg = a_.config_;
    std::vector<provider::ContentBlock> blocks;
    // The blocks are laid down as thinking, then text, then tool calls, whatever order the stream
    // mixed them in. A signature without thinking text is dropped.
    if (!out.thinking.empty()) {
      blocks.push_back({.Type = "thinking", .Thinking = out.thinking, .Signature = out.signature});
    }
    if (!out.text.empty()) blocks.push_back({.Type = "text", .Text = out.text});
    for (const auto& call : out.tool_calls) {
      provider::ContentBlock block;
      block.Type = "toolCall";
      block.ToolCall = call;
      blocks.push_back(std::move(block));
    }
    provider::Message message = provider::NewAssistantMessage(std::move(blocks));

    provider::ModelPtr model;
    {
      std::shared_lock lock(a_.mu_);
      model = cfg.Model;
    }
    auto estimator = context::ResolveTokenEstimator(model);
    // The provider may have sent no usage, yet the result is a full value. It is built from the
    // request as sent, prompt and tools included, plus the new message.
    provider::Usage usage =
        completeProviderUsage(out.usage, a_.frozen_system_prompt_, request, a_.frozen_tool_defs_,
                              message, estimator.get());
    message.Usage = usage;

    std::string entry_id;
    // Holds only for an answer without tool calls. Answers with tool calls are saved here even
    // when RuntimeOwnsTurnEnd is set.
    const bool runtime_entry =
        cfg.RuntimeOwnsTurnEnd && cfg.Session && out.tool_calls.empty();
    // The ID is derived from the run's ID, and the session append below is skipped for this entry.
    if (runtime_entry) entry_id = RunAssistantEntryID(cfg.RunID);
    // The session gets saved_form while the in-memory history gets message, so the two can differ.
    provider::Message saved_form = recovery_.TakePreserved(message);
    // The history comes first, with an empty ID unless the runtime owns the entry. The ID is
    // filled in by position once the session has returned it.
    const size_t position = a_.appendMessage(message, entry_id);
    if (cfg.Session && !runtime_entry) {
      auto id = cfg.Session->AppendMessage(saved_form);
      if (!id) {
        // Set before the early return so that the failure ending reports this answer's usage. The
        // cost is not yet calculated at this point.
        usage_ = usage;
        return Fail(id.error());
      }
      entry_id = *id;
      a_.setMessageID(position, entry_id);
    }
    {
      std::unique_lock lock(a_.mu_);
      a_.last_assistant_entry_id_ = entry_id;
      a_.last_assistant_message_ = cloneMessage(message);
    }
    // Comes after the saved form and last_assistant_message_ were made, so those carry usage
    // without this cost. assistant_, usage_ and the events below include it.
    if (model) usage.CalculateCost(model.get());
    message.Usage = usage;
    assistant_ = message;
    usage_ = usage;

    Event ev{.Type = EventType::kUsage};
    ev.Usage = usage;
    ev.ContextUsage = a_.GetContextUsage();
    a_.sendEvent(ch_, std::move(ev));

    if (cfg.Session) {
      std::string provider_name =
          !cfg.Vendor.empty() ? cfg.Vendor : (cfg.Provider ? cfg.Provider->Name() : "");
      // Measured up to this point, so it covers saving the message as well as reading the stream.
      int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                              request_start)
                            .count();
      // Failed statistics are logged and the run goes on, unlike a failed message save, which ends
      // it.
      if (auto st = cfg.Session->RecordUsageFromProviderUsage(
              provider_name, cfg.Provider ? cfg.Provider->API() : "", model ? model->ID : "",
              &usage, latency);
          !st) {
        log::Warn("agent", Sprintf("failed to record usage stats: %v", st.error()));
      }
    }
    return position;
  }

  // ---------------------------------------------------------------------------------------
  // The tool turn. Returns an ending when the run must end.

  std::optional<Ending> ToolTurn(const StreamOutcome& out, size_t assistant_pos) {
    const AgentLoopConfig& cfg = a_.config_;
    // Built from the assistant message's history position: position 7 gives "assistant-turn-7".
    // Without a session the label is empty.
    std::string label = cfg.Session ? Sprintf("assistant-turn-%d", assistant_pos) : "";
    std::vector<provider::Message> results =
        cfg.ToolExecutionMode == "sequential"
            ? a_.executeToolCallsSequential(run_ctx_, out.tool_calls, label, ch_)
            : a_.executeToolCallsParallel(run_ctx_, out.tool_calls, label, ch_);

    size_t first_pos = 0;
    {
      std::unique_lock lock(a_.mu_);
      // Read under the same lock as the appends, so the results take consecutive positions. With
      // 10 messages and 3 results they land at 10, 11 and 12, and the third ID goes to position
      // 12.
      first_pos = a_.messages_.size();
      for (const auto& r : results) a_.appendHistoryLocked(r, std::string());
    }
    if (cfg.Session && !results.empty()) {
      auto ids = cfg.Session->AppendMessages(results);
      if (!ids) return SaveFailure("save tool result to session: %w", ids.error(), usage_);
      for (size_t i = 0; i < ids->size() && i < results.size(); ++i) {
        a_.setMessageID(first_pos + i, (*ids)[i]);
      }
    }

    // Waits until the results are stored, because chat providers expect tool results directly
    // after the calls. The notice is injected as transient and is not appended to the session
    // here.
    if (!recovery_notes_.empty()) {
      std::string notes;
      bool malformed = false, empty = false;
      for (const auto& n : recovery_notes_) {
        if (!notes.empty()) notes += "\n";
        notes += n;
        malformed = malformed || Contains(n, "malformed JSON arguments");
        empty = empty || Contains(n, "streamed no JSON arguments");
      }
      provider::Message notice = provider::NewSystemInjectedUserMessage(
          "[System] Tool-call recovery notice:\n" + notes);
      a_.sendEvent(ch_, Event{.Type = EventType::kMessageStart, .Message = notice});
      a_.sendEvent(ch_, Event{.Type = EventType::kMessageEnd, .Message = notice});
      a_.injectTransientMessage(notice);
      Event retry{.Type = EventType::kRetry};
      retry.RetryAttempt = 1;
      retry.RetryMaxAttempts = 1;
      retry.RetryContinue = true;
      // Malformed arguments take precedence when a turn has both kinds of note.
      retry.RetryReason = malformed ? "invalid_tool_arguments"
                          : empty   ? "empty_tool_arguments"
                                    : "invalid_tool_arguments";
      a_.sendEvent(ch_, std::move(retry));
      recovery_notes_.clear();
    }

    if (out.text.empty()) {
      ++no_text_turns_;
      // With the default limit, the 95th silent tool turn brings the warning and resets the count.
      // Five more silent turns then end the run as stuck.
      int64_t threshold = warned_ ? 5 : no_text_limit_;
      if (no_text_turns_ >= threshold) {
        if (warned_) {
          Ending e;
          e.status = "incomplete";
          e.stop_reason = "stuck";
          e.usage = usage_;
          e.terminal_err = Errorf(
              "agent appears stuck: %d consecutive turns without text output after warning",
              no_text_turns_);
          return e;
        }
        provider::Message warning = provider::NewUserMessage(Sprintf(
            "[System] You have been making tool calls for %d consecutive turns without any text "
            "response. Please explain what you are doing and whether you are stuck. If you are "
            "making progress, briefly describe your current task and continue. If you are truly "
            "stuck, please stop and explain the issue.",
            no_text_turns_));
        a_.sendEvent(ch_, Event{.Type = EventType::kMessageStart, .Message = warning});
        a_.sendEvent(ch_, Event{.Type = EventType::kMessageEnd, .Message = warning});
        // Unlike the recovery notice, the warning becomes a lasting part of the history and, with
        // a session, is saved there too.
        size_t pos = a_.appendMessage(warning, "");
        if (cfg.Session) {
          auto id = cfg.Session->AppendMessage(warning);
          if (!id) return SaveFailure("save warning message to session: %w", id.error(), usage_);
          a_.setMessageID(pos, *id);
        }
        no_text_turns_ = 0;
        warned_ = true;
      }
    }

    // Taken after the results and any warning were added, so the figures describe the context the
    // next request starts from.
    auto usage = a_.GetContextUsage();
    Event turn_end{.Type = EventType::kTurnEnd};
    turn_end.TurnMessage = assistant_;
    turn_end.TurnToolResults = results;
    turn_end.ContextUsage = usage;
    a_.sendEvent(ch_, std::move(turn_end));

    const double context_threshold =
        cfg.ContextPressureThreshold > 0 ? cfg.ContextPressureThreshold : 0.55;
    // The threshold is a fraction and Percent runs to 100, so 0.55 triggers at 55. The notice goes
    // out at most once in a run, as its flag is not reset.
    if (!context_pressure_sent_ && usage && usage->Percent &&
        *usage->Percent >= context_threshold * 100) {
      Event ev{.Type = EventType::kContextPressure};
      ev.PressureType = "context";
      ev.PressurePercent = *usage->Percent;
      ev.ContextUsage = usage;
      ev.PressureMessage = Sprintf(
          "[Context Pressure] %.0f%% of context window used (%d/%d tokens). Compaction will "
          "trigger soon. Consider saving important context to memory.md and wrapping up the "
          "current task.",
          *usage->Percent, usage->TotalTokens, usage->ContextWindow);
      a_.sendEvent(ch_, std::move(ev));
      context_pressure_sent_ = true;
    }

    // The limit from the start of this attempt. A renewal made by one of this turn's tools counts
    // from the next attempt on.
    const int64_t limit = turn_limit_;
    const double budget_threshold =
        cfg.BudgetPressureThreshold > 0 ? cfg.BudgetPressureThreshold : 0.2;
    if (!budget_pressure_sent_ && limit > 0) {
      // turn_ has not yet moved past the current turn. At limit 10 and turn_ 8 the ratio is 2/10,
      // which meets the default 0.2, and the text says 2/10 turns remaining.
      double ratio = double(limit - turn_) / double(limit);
      if (ratio <= budget_threshold) {
        Event ev{.Type = EventType::kBudgetPressure};
        ev.PressureType = "budget";
        ev.PressurePercent = ratio * 100;
        std::string text = Sprintf(
            "[Budget Pressure] %d/%d turns remaining (%.0f%%). Complete the current task and "
            "summarize progress.",
            limit - turn_, limit, ratio * 100);
        if (budget_) {
          text += budget_->CanRenew()
                      ? " If the task is genuinely unfinished, call extend_budget with a "
                        "concrete reason."
                      : " The iteration budget can no longer be extended; finish the task and "
                        "summarize progress.";
        }
        ev.PressureMessage = text;
        a_.sendEvent(ch_, std::move(ev));
        // With a budget the model must see the notice, so that it can ask for more turns.
        if (budget_) a_.injectTransientMessage(provider::NewSystemInjectedUserMessage(text));
        budget_pressure_sent_ = true;
      }
    }

    if (cfg.ShouldStopAfterTurn) {
      // Asked after the turn-end event, with the tool results already stored. A yes is a
      // successful end even though the model had not given a final answer.
      if (cfg.ShouldStopAfterTurn(HookContext(results))) {
        Ending e;
        e.status = "success";
        e.stop_reason = "should_stop";
        e.done = true;
        e.usage = usage_;
        e.context_usage = usage;
        return e;
      }
    }
    if (cfg.PrepareNextTurn) {
      PrepareNextTurnContext prepare;
      // Fills the base part of the larger context. It is built anew, so the second hook does not
      // receive the object the first one was given.
      static_cast<ShouldStopAfterTurnContext&>(prepare) = HookContext(results);
      if (auto update = cfg.PrepareNextTurn(prepare)) ApplyTurnUpdate(std::move(*update));
    }
    a_.injectSteeringMessages(ch_);
    // A completed tool turn ends a series of empty answers, so the count starts over.
    recovery_.emptyAnswers = 0;
    return std::nullopt;
  }

  ShouldStopAfterTurnContext HookContext(const std::vector<provider::Message>& results) {
    auto [history, context] = a_.callbackSnapshot();
    ShouldStopAfterTurnContext hook;
    hook.Message = assistant_;
    // Cloned because the caller still uses the results for this turn.
    hook.ToolResults = cloneMessages(results);
    hook.Context = std::move(context);
    hook.NewMessages = std::move(history);
    return hook;
  }

  void ApplyTurnUpdate(TurnUpdate update) {
    // One lock covers all three changes, so the next attempt sees them together. Fields left empty
    // in the update keep the current setting.
    std::unique_lock lock(a_.mu_);
    if (update.Context) a_.setContextLocked(std::move(*update.Context));
    if (update.Model) a_.config_.Model = std::move(update.Model);
    if (!update.ThinkingLevel.empty()) a_.config_.ThinkingLevel = std::move(update.ThinkingLevel);
  }

  Agent& a_;
  const EventChannel& ch_;
  Context run_ctx_;
  std::string run_key_;
  // Completed turns, counted from 0. Repeated attempts leave it unchanged.
  int64_t turn_ = 0;
  int64_t turn_limit_ = 0;  // of the current attempt; 0 or less: none
  std::shared_ptr<iterationBudget> budget_;
  Clock::duration wall_clock_limit_{0};
  Clock::time_point run_start_;
  int64_t renewals_seen_ = 0;
  int64_t no_text_limit_ = 95;
  runRecoveryState recovery_;  // the recoveries' counters and flags (recovery.hpp)
  bool prompt_checked_ = false;
  // Consecutive tool turns without text since the last text or the last warning.
  int64_t no_text_turns_ = 0;
  bool warned_ = false;
  bool context_pressure_sent_ = false;
  bool budget_pressure_sent_ = false;
  std::vector<std::string> recovery_notes_;
  provider::Message assistant_;  // the last answer's message
  // Usage of the latest assistant message, not a sum over the run. Empty until the first answer
  // has been processed.
  std::optional<provider::Usage> usage_;
};

void Agent::loop(const Context& ctx, const EventChannel& ch) {
  // A new object for each call, so counters and one-time flags start fresh. It lives on this stack
  // frame, and Run returns only after the closing events are sent.
  RunLoop run(*this, ch);
  run.Run(ctx);
}

}  // namespace quarn::agent
