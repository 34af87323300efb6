// The decision on one attempt: repeat it, end the run, or let the answer through. Covers a
// failed stream (cancellation, replay without stored Responses state, the stream
// recoveries), an answer cut by the output limit (raise the cap once, then continuation
// prompts) and empty answers (two repeats).
#include "internal/agent/agent.hpp"
#include "internal/agent/text.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/retry.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {
namespace {

// Target for the raised cap when the model states no maximum of its own.
constexpr int64_t kDefaultEscalatedMaxTokens = 65536;
constexpr int64_t kMaxContinuations = 3;
constexpr int64_t kMaxEmptyAnswers = 2;
constexpr int64_t kContinueFailureLimit = 2;

attemptDecision Repeat() {
  attemptDecision d;
  d.action = attemptAction::kRepeat;
  return d;
}

// The two errors may differ: an exhausted run of empty answers passes a short one as finished and
// a detailed one as terminal, while the other endings pass the same error twice.
attemptDecision End(std::string status, std::string stop_reason, Error finished, Error terminal) {
  attemptDecision d;
  d.action = attemptAction::kEnd;
  d.status = std::move(status);
  d.stopReason = std::move(stop_reason);
  d.finishedErr = std::move(finished);
  d.terminalErr = std::move(terminal);
  return d;
}

}  // namespace

// Compares the whole value after trimming and lowercasing, so " MAX_TOKENS " matches but a longer
// reason that merely contains "length" does not.
bool isOutputTruncationReason(std::string_view stop_reason) {
  std::string r = Lower(Trim(stop_reason));
  return r == "length" || r == "max-tokens" || r == "max_tokens" || r == "token_limit" ||
         r == "max_output_tokens";
}

provider::Message buildOutputRecoveryMessage(std::string_view text) {
  std::string prompt =
      "Output token limit hit. Resume directly — no apology, no recap of what you were doing. "
      "Pick up mid-thought if that is where the cut happened. Break remaining work into smaller "
      "pieces.\n\nThe previous assistant response ended with this exact suffix. Do not repeat "
      "any line, table row, code line, or prose that already appears in it; output only text "
      "that comes after this suffix:\n\n<previous_response_suffix>\n";
  // The limit counts code points, not bytes, so text in any script keeps the same number of
  // characters. An empty answer leaves the suffix block empty.
  prompt += lastCodePoints(text, 1200);
  prompt += "\n</previous_response_suffix>";
  return provider::NewSystemInjectedUserMessage(std::move(prompt));
}

// Returns the higher cap to use for a repeat, or nothing if the user or the model has fixed the
// limit or there is nothing to gain. Example: with no model maximum and a window of 32768, the
// target 65536 is cut to 32768; a request that asked for 8192 gets 32768, and one that already
// asked for 32768 gets nothing.
std::optional<int64_t> Agent::escalatedMaxTokens(int64_t requested) const {
  provider::ModelPtr model;
  bool user_set = false;
  {
    std::shared_lock lock(mu_);
    model = config_.Model;
    user_set = config_.MaxTokensUserSet;
  }
  if (user_set || (model && model->MaxTokensSet)) return std::nullopt;
  int64_t target = model && model->MaxTokens > 0 ? model->MaxTokens : kDefaultEscalatedMaxTokens;
  if (model && model->ContextWindow > 0 && model->ContextWindow < target) {
    target = model->ContextWindow;
  }
  if (requested < target) return target;
  return std::nullopt;
}

// Handles a failed stream first, then a cut answer, then an empty one. The repeats decided here
// are limited by flags and counters in state, so the caller has to pass the same state to the next
// attempt or the limits would start over.
attemptDecision Agent::decideAttempt(const Context& ctx, const EventChannel& ch,
                                     const attemptInput& attempt, int64_t requested_max_tokens,
                                     const attemptResponsesState& responses,
                                     runRecoveryState& state) {
  if (attempt.err) {
    // Checked before any recovery so that a canceled run is not repeated. The context's error is
    // reported in place of the stream error that the cancellation may have caused.
    if (ctx.IsDone()) {
      Error err = ContextError(ctx);
      return End("canceled", "aborted", err, err);
    }
    const bool used_state = responses.UsedState();
    std::string cls(provider::kResponseStateFailureRequestFailed);
    if (used_state) {
      // Recorded before the fallback is considered, so the failure is noted whether the attempt is
      // then repeated or ends the run.
      cls = recordResponsesStateFailure(responses.archiveID, attempt.err,
                                        responses.prepared.previousResponseID,
                                        responses.prepared.expectedVersion);
    }
    if (!state.retryWithoutState && used_state && ResponsesStateFallbackError(attempt.err)) {
      Event status{.Type = EventType::kStatusMessage};
      status.RetryStatus = true;
      status.RetryAttempt = 1;
      status.RetryMaxAttempts = 1;
      status.StatusMessage = retryCompatibilityStatus(1, 1, 0);
      status.ResponseStateFailureClass = cls;
      sendEvent(ch, std::move(status));
      Event retry{.Type = EventType::kRetry};
      retry.RetryAttempt = 1;
      retry.RetryMaxAttempts = 1;
      retry.RetryReason = "response_state";
      sendEvent(ch, std::move(retry));
      // Keeps this fallback from repeating itself: the next failure skips the branch. The repeats
      // further down, for cut and empty answers, clear the flag again.
      state.retryWithoutState = true;
      return Repeat();
    }
    // The first recovery that accepts the failure decides and the later ones are not asked, so
    // their order matters for an error that fits more than one.
    if (provider::IsContextOverflowError(attempt.err) &&
        tryRecoverContextOverflow(ctx, ch, state, *attempt.err)) {
      return Repeat();
    }
    const bool produced =
        !attempt.text.empty() || !attempt.thinking.empty() || !attempt.toolCalls.empty();
    if (tryRecoverContentRejection(ch, state, produced, attempt.err)) return Repeat();
    if (tryRetryStreamTimeout(ctx, ch, state, kStreamTimeoutRecoveryLimit, attempt)) {
      return Repeat();
    }
    if (!used_state && tryContinueStreamFailure(ctx, ch, state, kContinueFailureLimit, attempt)) {
      return Repeat();
    }
    Error err = *attempt.err;
    // Example for the count: one continuation, one timeout continuation and three failed attempts
    // give 1 + 1 + (3 - 1) = 4. The max keeps zero failed attempts from lowering the sum.
    if (provider::IsStreamTimeoutError(attempt.err)) {
      // Every failed request but the first was a retry, the provider's own included; the
      // last failure says what went wrong.
      const int64_t retried = state.continueAttempts + state.timeoutContinuations +
                              std::max<int64_t>(state.failedAttempts - 1, 0);
      err = Wrap(err, Sprintf("供应商响应超时，已自动重试 %d 次仍未恢复，请稍后重试或检查网络/"
                              "供应商状态",
                              retried));
    }
    attemptDecision end = End("error", attempt.stopReason, err, err);
    // Set only for attempts that used stored state, because cls holds a default value otherwise.
    if (used_state) end.failureClass = cls;
    return end;
  }

  // Becomes true only for a cut answer without tool calls that is not repeated. A cut answer with
  // tool calls goes through unmarked.
  bool truncated = false;
  if (isOutputTruncationReason(attempt.stopReason)) {
    if (!state.outputCapRaised) {
      if (auto raised = escalatedMaxTokens(requested_max_tokens)) {
        {
          // The raised cap goes into the shared configuration, so later requests use it too. The
          // lock ends before the event is sent, so a slow channel does not hold up other users of
          // mu_.
          std::unique_lock lock(mu_);
          config_.MaxTokens = *raised;
        }
        Event retry{.Type = EventType::kRetry};
        retry.RetryAttempt = 1;
        retry.RetryMaxAttempts = 1;
        retry.RetryReason = "output_limit";
        retry.RetryMaxTokens = *raised;
        sendEvent(ch, std::move(retry));
        state.outputCapRaised = true;
        state.retryWithoutState = false;
        return Repeat();
      }
      // Reached when the cap cannot be raised. outputCapRaised stays false, so the answer goes
      // through as it stands; continuation prompts belong to runs whose cap was raised.
      truncated = attempt.toolCalls.empty();
    } else if (attempt.toolCalls.empty() && state.continuations < kMaxContinuations) {
      // The partial answer enters the history before the prompt that refers to it, thinking first
      // and with its signature. If nothing was produced, the prompt is added alone.
      if (!attempt.text.empty() || !attempt.thinking.empty()) {
        std::vector<provider::ContentBlock> blocks;
        if (!attempt.thinking.empty()) {
          blocks.push_back({.Type = "thinking", .Thinking = attempt.thinking,
                            .Signature = attempt.signature});
        }
        if (!attempt.text.empty()) blocks.push_back({.Type = "text", .Text = attempt.text});
        appendMessage(provider::NewAssistantMessage(std::move(blocks)), "");
      }
      appendMessage(buildOutputRecoveryMessage(attempt.text), "");
      Event retry{.Type = EventType::kRetry};
      retry.RetryReason = "continuation";
      retry.RetryContinue = true;
      // The cut answer counts as attempt 1, so continuations of 0, 1 and 2 are announced as
      // attempts 2, 3 and 4 of 4.
      retry.RetryAttempt = state.continuations + 2;
      retry.RetryMaxAttempts = kMaxContinuations + 1;
      retry.RetryMaxTokens = requested_max_tokens;
      sendEvent(ch, std::move(retry));
      state.retryWithoutState = false;
      ++state.continuations;
      return Repeat();
    } else {
      truncated = attempt.toolCalls.empty();
    }
  }

  const provider::Usage* usage = attempt.usage ? &*attempt.usage : nullptr;
  // A cut answer that was not repeated above passes through this check as well, so an empty one
  // can still be repeated here.
  if (provider::ClassifyTurn(attempt.text, attempt.thinking, attempt.toolCalls, usage,
                             attempt.stopReason) == provider::TurnClass::kEmpty) {
    // Counts 1 and 2 repeat the request; the third empty answer ends the run.
    const int64_t count = ++state.emptyAnswers;
    if (count <= kMaxEmptyAnswers) {
      Event status{.Type = EventType::kStatusMessage};
      status.RetryStatus = true;
      status.RetryAttempt = count;
      status.RetryMaxAttempts = kMaxEmptyAnswers;
      status.StatusMessage = retryCompatibilityStatus(count, kMaxEmptyAnswers, 0);
      sendEvent(ch, std::move(status));
      Event retry{.Type = EventType::kRetry};
      retry.RetryAttempt = count;
      retry.RetryMaxAttempts = kMaxEmptyAnswers;
      retry.RetryReason = "empty_response";
      sendEvent(ch, std::move(retry));
      state.retryWithoutState = false;
      return Repeat();
    }
    return End("error", "empty_response",
               Errorf("provider returned an empty response %d times in a row", count),
               Errorf("provider returned an empty response %d times in a row; last usage: %s, "
                      "stopReason: %q",
                      count, provider::FormatUsage(usage), attempt.stopReason));
  }
  attemptDecision go_on;
  go_on.truncatedBeyondRecovery = truncated;
  return go_on;
}

}  // namespace quarn::agent
