// Recoveries of a failed attempt: a request over the context window (compaction, else the
// oldest messages dropped), images the provider's content filter refused, a stream that
// timed out before any output, and a stream interrupted after partial output.
#include <algorithm>

#include "internal/agent/agent.hpp"
#include "internal/agent/request_estimate.hpp"
#include "internal/agent/text.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/retry.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::agent {
namespace {

// The first pass covers the current turn and the second the whole conversation; the number is also
// reported as RetryMaxAttempts.
constexpr int64_t kMaxContentRejectionPasses = 2;

// Either sign is enough, so a block that carries image data under another type is removed as well.
bool IsImageBlock(const provider::ContentBlock& block) {
  return block.Type == "image" || block.Image.has_value();
}

// The index of the last user message the user wrote; 0 when there is none.
size_t LastUserTurnIndex(const std::vector<provider::Message>& messages) {
  // The test runs before the decrement, so the unsigned index stops after 0 instead of wrapping,
  // and an empty list skips the loop.
  for (size_t i = messages.size(); i-- > 0;) {
    // Injected messages, such as the resume prompt and the recovery notice, do not start a turn
    // although they are built as user messages.
    if (messages[i].Role == "user" && !messages[i].SystemInjected) return i;
  }
  // With 0 a caller that scans from this index covers the whole list.
  return 0;
}

// The input budget of a request, as the context guard computes it; 0 without a window.
int64_t RequestInputBudget(const provider::Model* model, int64_t max_tokens) {
  if (model == nullptr || model->ContextWindow <= 0) return 0;
  // Without a positive max_tokens, 16384 tokens are held back for the answer.
  int64_t reserve = max_tokens > 0 ? max_tokens : 16384;
  // A reserve as large as the window would leave no input at all, so half is used: window 4000 and
  // max_tokens 0 give a reserve of 2000 and a budget of 2000.
  if (reserve >= model->ContextWindow) reserve = model->ContextWindow / 2;
  return model->ContextWindow - reserve;
}

// "4,000,000".
std::string WithThousands(int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: 128000 has three
    // left at i = 3 and becomes "128,000".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Two significant digits: an estimate is no count.
int64_t RoundForDisplay(int64_t n) {
  // The unit grows tenfold until fewer than 100 of them fit: 12,345 ends with unit 1000 and is
  // shown as 12,000. Values below 100 keep unit 1 and stay as they are.
  int64_t unit = 1;
  while (n / unit >= 100) unit *= 10;
  // Adding half a unit before the integer division rounds to the nearest, with halves going up:
  // 12,500 becomes 13,000.
  return (n + unit / 2) / unit * unit;
}

}  // namespace

// Judges the prompt alone, without history, system prompt or tools. An empty result means that it
// fits or that the window is unknown; an error means that dropping older messages could not help.
std::optional<Error> promptExceedsWindow(const provider::Message& prompt,
                                         const provider::ModelPtr& model) {
  if (!model || model->ContextWindow <= 0) return std::nullopt;
  // The estimate is at most two tokens per byte, so a small prompt needs no tokenizer.
  if (2 * context::estimateMessageChars(prompt) <= model->ContextWindow) return std::nullopt;
  const int64_t tokens = context::ResolveTokenEstimator(model)->EstimateTokens(prompt);
  // A prompt that fills the window exactly still passes here.
  if (tokens <= model->ContextWindow) return std::nullopt;
  // The estimate is rounded because it is approximate, while the window is printed in full because
  // it is a known setting.
  return Errorf("prompt of about %s tokens exceeds %s's context window of %s",
                WithThousands(RoundForDisplay(tokens)), model->ID,
                WithThousands(model->ContextWindow));
}

// Attempts count from 1 but RetryDelay counts from 0, hence the subtraction. The clamp gives
// attempt 0 the same 1000 ms as attempt 1; attempt 3 waits 4000 ms.
std::chrono::milliseconds streamRecoveryRetryDelay(int64_t attempt) {
  return provider::RetryDelay(std::max<int64_t>(attempt, 1) - 1, 1000);
}

// Counts code points rather than bytes, so the cut cannot fall inside a multi-byte character. An
// invalid byte is decoded as a replacement character and written back as one, so the result may
// differ from the input bytes.
std::string lastCodePoints(std::string_view text, size_t n) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = DecodeRune(text.substr(i));
    runes.push_back(r.rune);
    i += r.size;
  }
  std::string out;
  // The comparison comes before the subtraction because both are unsigned: with 5 runes and n =
  // 1200 the difference would wrap, so the copy starts at 0.
  for (size_t i = runes.size() > n ? runes.size() - n : 0; i < runes.size(); ++i) {
    AppendRune(out, runes[i]);
  }
  return out;
}

// With empty text, as when only thinking had arrived, the message is the bare request to resume
// and has no suffix section.
provider::Message buildStreamRecoveryMessage(std::string_view partial_text) {
  std::string text =
      "The connection was interrupted while you were responding. Resume directly from the exact "
      "point where your previous response stopped — no apology, no recap of what you were "
      "doing. Pick up mid-thought or mid-word if that is where the cut happened.";
  if (!partial_text.empty()) {
    text +=
        "\n\nThe interrupted response ended with this exact suffix. Do not repeat any line, table "
        "row, code line, or prose that already appears in it; output only text that comes after "
        "this suffix:\n\n<previous_response_suffix>\n";
    // Only the tail is quoted, which bounds the size of the prompt however long the interrupted
    // answer was.
    text += lastCodePoints(partial_text, 1200);
    text += "\n</previous_response_suffix>";
  }
  // Marked as injected so that LastUserTurnIndex still finds the message the user wrote.
  return provider::NewSystemInjectedUserMessage(std::move(text));
}

std::string contentRejectionPlaceholder(int64_t images, std::string_view detail) {
  // A detail made only of white space counts as none, so the reason has no empty parentheses.
  std::string trimmed(Trim(detail));
  std::string reason = trimmed.empty()
                           ? std::string("the provider's content filter rejected it")
                           : Sprintf("the provider's content filter rejected it (%s)", trimmed);
  return Sprintf(
      "[image unavailable] %d image(s) could not be sent to the model: %s. The image data has "
      "been removed from the conversation so it can continue, and you can no longer see it. If "
      "the task depends on this image, tell the user the image was blocked by the provider's "
      "content inspection and ask them to describe the content or provide a different image.",
      images, reason);
}

// Works on a copy and returns it with the number of images taken out; 0 means that the message
// came back unchanged and the caller need not store it.
std::pair<provider::Message, int64_t> stripImagesFromMessage(std::string_view detail,
                                                             const provider::Message& message) {
  if (std::none_of(message.Contents.begin(), message.Contents.end(), IsImageBlock)) {
    return {message, 0};
  }
  // Copying the whole message first keeps its role and other fields; only the block list is
  // rebuilt.
  provider::Message out = message;
  out.Contents.clear();
  int64_t removed = 0;
  for (const auto& block : message.Contents) {
    if (IsImageBlock(block)) {
      ++removed;
    } else {
      out.Contents.push_back(block);
    }
  }
  std::string placeholder = contentRejectionPlaceholder(removed, detail);
  // The placeholder goes into Content, not into a new block: "see this" becomes "see this", a
  // blank line, then the notice. Blank content is replaced outright.
  if (Trim(out.Content).empty()) {
    out.Content = std::move(placeholder);
  } else {
    out.Content += "\n\n" + placeholder;
  }
  return {std::move(out), removed};
}

// Joins the blocks kept from interrupted attempts with the final answer, oldest first, so "Hello
// wor" and "ld." are saved as one message with two blocks. The other fields come from the final
// answer.
provider::Message runRecoveryState::TakePreserved(const provider::Message& answer) {
  if (preserved.empty()) return answer;
  provider::Message saved = answer;
  saved.Contents = std::move(preserved);
  saved.Contents.insert(saved.Contents.end(), answer.Contents.begin(), answer.Contents.end());
  // A moved-from vector has no guaranteed content; clearing it makes the next call return its
  // answer without old blocks.
  preserved.clear();
  return saved;
}

// The function gets the attempt number, counted from 1. An empty function brings back
// streamRecoveryRetryDelay.
void Agent::SetStreamRecoveryRetryDelay(std::function<std::chrono::milliseconds(int64_t)> delay) {
  stream_recovery_retry_delay_ = std::move(delay);
}

void Agent::statusMessage(const EventChannel& ch, std::string text) {
  Event ev{.Type = EventType::kStatusMessage};
  ev.StatusMessage = std::move(text);
  sendEvent(ch, std::move(ev));
}

void Agent::waitForStreamRecoveryRetry(const Context& ctx, std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds(0)) return;
  (void)ctx.WaitFor(delay);  // an ended context meets the retried request
}

// ---------------------------------------------------------------------------------------
// Context overflow

Status Agent::compactForOverflow(const Context& ctx, const EventChannel& ch) {
  return CompactForced(ctx, ch);
}

// True tells the caller to send the request again. That also holds after the fallback, whether or
// not it found messages to drop; the flag in the state keeps this from repeating.
bool Agent::tryRecoverContextOverflow(const Context& ctx, const EventChannel& ch,
                                      runRecoveryState& state, const Error& err) {
  if (state.overflowAttempted || !config_.CompactionSettings.enabled) return false;
  {
    // The lock covers only the check and is released before the compaction starts.
    std::shared_lock lock(mu_);
    if (!config_.Model || messages_.empty()) return false;
  }
  // Set before the work, so a failed compaction uses up the single attempt too.
  state.overflowAttempted = true;
  statusMessage(ch, Sprintf("Context too large (%v); compacting context and retrying...", err));
  Status compacted = compactForOverflow(ctx, ch);
  if (compacted) return true;
  statusMessage(ch, Sprintf("Context compaction failed (%v); dropping oldest messages to fit the "
                            "context window...",
                            compacted.error()));
  truncateHistoryForOverflow(ch);
  return true;
}

// Copies the history under a shared lock, picks the cut without one because the estimates are
// slow, and takes the exclusive lock only to install the result.
void Agent::truncateHistoryForOverflow(const EventChannel& ch) {
  std::vector<provider::Message> history;
  std::vector<std::string> ids;
  provider::ModelPtr model;
  int64_t max_tokens = 0;
  {
    std::shared_lock lock(mu_);
    history = messages_;
    ids = message_ids_;
    model = config_.Model;
    max_tokens = config_.MaxTokens;
  }
  if (history.empty()) return;
  // Pads or trims the ids to the length of the history, so ids[i] is valid for each message; a
  // message without an id gets an empty one.
  ids.resize(history.size());
  auto estimator = context::ResolveTokenEstimator(model);
  // The system prompt and the tool definitions are part of the estimate, because they take up the
  // window on every request whatever is cut.
  auto estimate = [&](size_t from) {
    std::vector<provider::Message> suffix(history.begin() + static_cast<ptrdiff_t>(from),
                                          history.end());
    return estimateChatRequestTokens(frozen_system_prompt_, suffix, frozen_tool_defs_,
                                     estimator.get());
  };
  const int64_t tokens_before = estimate(0);
  // Aims at 60 percent of the budget to leave room for the turn to go on: window 4000 with no
  // max_tokens gives a budget of 2000 and a target of 1200. An unknown window gives 0.
  const int64_t target = RequestInputBudget(model.get(), max_tokens) * 60 / 100;
  const bool with_session = config_.Session != nullptr;
  std::optional<size_t> cut;
  // Starting at 1 makes sure that a cut drops at least one message.
  for (size_t i = 1; i < history.size(); ++i) {
    const auto& role = history[i].Role;
    // Messages of other roles, such as tool results, may be kept but cannot open the history,
    // since they answer a message before them.
    if (role != "user" && role != "assistant") continue;
    // The session record names the first kept entry, so with a session the cut must fall on a
    // message that has an id.
    if (with_session && ids[i].empty()) continue;
    cut = i;  // the last eligible index, unless an earlier suffix fits
    // Suffixes shrink as i grows, so the first one that fits keeps the most. With target 0 nothing
    // stops the loop and the last eligible message becomes the cut.
    if (target > 0 && estimate(i) <= target) break;
  }
  if (!cut) return;

  std::vector<provider::Message> kept;
  for (size_t i = *cut; i < history.size(); ++i) {
    provider::Message m = history[i];
    // The usage was reported for requests that included the dropped messages and no longer
    // describes this history.
    m.Usage.reset();
    kept.push_back(std::move(m));
  }
  const int64_t dropped = static_cast<int64_t>(*cut);
  provider::Message notice = provider::NewSystemInjectedUserMessage(Sprintf(
      "[Context recovery] The provider rejected the request for exceeding the context window and "
      "automatic summarization failed, so %d older messages were dropped without a summary to "
      "recover. Earlier context is no longer available.",
      dropped));
  std::vector<provider::Message> next{notice};
  next.insert(next.end(), std::make_move_iterator(kept.begin()),
              std::make_move_iterator(kept.end()));
  // The notice has no session entry, so an empty id holds its place and keeps the two lists
  // aligned.
  std::vector<std::string> next_ids{""};
  next_ids.insert(next_ids.end(), ids.begin() + static_cast<ptrdiff_t>(*cut), ids.end());
  {
    std::unique_lock lock(mu_);
    setHistoryLocked(std::move(next), std::move(next_ids));
  }
  if (with_session) {
    // The history in memory is already replaced at this point; a failed write is only reported and
    // does not undo it.
    if (auto entry = config_.Session->AppendCompaction(notice.Content, ids[*cut], tokens_before);
        !entry) {
      statusMessage(ch, Sprintf("Failed to persist context recovery: %v", entry.error()));
    }
  }
  statusMessage(ch, Sprintf("Context recovery: dropped %d oldest messages after provider context "
                            "overflow",
                            dropped));
}

// ---------------------------------------------------------------------------------------
// Content rejection

std::pair<int64_t, std::vector<contentOverride>> Agent::stripRefusedImages(
    std::string_view detail, bool whole_conversation) {
  // Held for the whole pass, so the index found below stays valid while messages are replaced.
  std::unique_lock lock(mu_);
  size_t first = whole_conversation ? 0 : LastUserTurnIndex(messages_);
  int64_t removed = 0;
  std::vector<contentOverride> overrides;
  for (size_t i = first; i < messages_.size(); ++i) {
    auto [stripped, n] = stripImagesFromMessage(detail, messages_[i]);
    if (n == 0) continue;
    removed += n;
    // This must stay a copy made before the move below, which empties the stripped message.
    messages_[i] = stripped;
    // A message without an entry id is changed in memory only, as there is no record to override.
    if (i < message_ids_.size() && !message_ids_[i].empty()) {
      overrides.push_back({message_ids_[i], std::move(stripped)});
    }
  }
  if (removed > 0) {
    context_follows_history_ = true;
    // Swapping with an empty vector also releases the storage, which clear() would keep.
    std::vector<provider::Message>().swap(context_.Messages);
  }
  return {removed, std::move(overrides)};
}

// True means that the turn is to be sent again. After output the images are still removed, for the
// sake of later requests, but the result is false.
bool Agent::tryRecoverContentRejection(const EventChannel& ch, runRecoveryState& state,
                                       bool produced_output, const std::optional<Error>& err) {
  if (!err || !provider::IsContentRejectionError(err)) return false;
  const std::string detail = provider::RetryErrorDetail(err);
  int64_t removed = 0;
  bool whole = false;
  std::vector<contentOverride> overrides;
  // Widens until something is removed: when the current turn has no image, the first pass takes
  // out nothing and the second searches the whole conversation.
  while (removed == 0) {
    // The count lives in the run's state, so it also bounds later rejections. A conversation
    // without images ends here after two empty passes.
    if (state.contentRejectionPasses >= kMaxContentRejectionPasses) return false;
    ++state.contentRejectionPasses;
    // After output there will be no retry to widen the search, so the first pass already covers
    // everything.
    whole = produced_output || state.contentRejectionPasses == kMaxContentRejectionPasses;
    std::tie(removed, overrides) = stripRefusedImages(detail, whole);
  }
  if (config_.Session) {
    // A session log need not support overrides. The cast then yields null and each override is
    // reported as not saved, but the recovery goes on.
    auto* log = dynamic_cast<sessionRecoveryLog*>(config_.Session.get());
    for (const auto& o : overrides) {
      std::optional<Error> failure;
      if (!log) {
        failure = Error("the session log cannot record it");
      } else if (auto id = log->AppendContentOverride(o.entryID, detail, "", o.message); !id) {
        failure = id.error();
      }
      if (failure) {
        statusMessage(ch, Sprintf("Warning: failed to persist image removal for entry %s: %v",
                                  o.entryID, *failure));
      }
    }
  }
  const char* where = whole ? "the whole conversation" : "this turn";
  if (produced_output) {
    statusMessage(ch, Sprintf("The provider rejected %d image(s) during content inspection and "
                              "removed them from %s; the current turn cannot be safely retried "
                              "because it already produced output.",
                              removed, "the whole conversation"));
    return false;
  }
  statusMessage(ch, Sprintf("The provider rejected %d image(s) during content inspection; removed "
                            "them from %s and retrying without them.",
                            removed, where));
  Event retry{.Type = EventType::kRetry};
  retry.RetryAttempt = state.contentRejectionPasses;
  retry.RetryMaxAttempts = kMaxContentRejectionPasses;
  retry.RetryReason = "content_rejected";
  sendEvent(ch, std::move(retry));
  return true;
}

// ---------------------------------------------------------------------------------------
// Stream time-outs and interrupted streams

bool Agent::tryRetryStreamTimeout(const Context& ctx, const EventChannel& ch,
                                  runRecoveryState& state, int64_t limit,
                                  const attemptInput& attempt) {
  if (!provider::IsStreamTimeoutError(attempt.err)) return false;
  // Once text or thinking has arrived, the failure belongs to tryContinueStreamFailure, which
  // keeps the partial answer.
  if (!attempt.text.empty() || !attempt.thinking.empty()) return false;
  // A limit of 0 or less means no bound here; the check of failedAttempts below still applies.
  if (limit > 0 && state.timeoutRetries >= limit) return false;
  if (state.failedAttempts >= kAttemptsWithoutProgressLimit) return false;
  const int64_t count = ++state.timeoutRetries;
  statusMessage(ch, limit > 0
                        ? Sprintf("⚠️ 供应商响应超时（长时间未收到数据），正在自动重试第 %d/%d 次…",
                                  count, limit)
                        : Sprintf("⚠️ 供应商响应超时（长时间未收到数据），正在自动重试第 %d 次…",
                                  count));
  auto delay = stream_recovery_retry_delay_ ? stream_recovery_retry_delay_(count)
                                            : streamRecoveryRetryDelay(count);
  Event retry{.Type = EventType::kRetry};
  retry.RetryReason = "timeout";
  retry.Error = attempt.err;
  retry.RetryAttempt = count;
  retry.RetryMaxAttempts = limit;
  retry.RetryAfterMS = delay.count();
  // Sent before the wait, so a listener can show the delay while it runs.
  sendEvent(ch, std::move(retry));
  waitForStreamRecoveryRetry(ctx, delay);
  return true;
}

bool Agent::tryContinueStreamFailure(const Context& ctx, const EventChannel& ch,
                                     runRecoveryState& state, int64_t limit,
                                     const attemptInput& attempt) {
  const std::optional<Error>& err = attempt.err;
  if (!err) return false;
  const bool timeout = provider::IsStreamTimeoutError(err);
  // Time-outs have a bound of their own: a provider that keeps cutting the stream must not
  // keep the run going for ever.
  int64_t& attempts = timeout ? state.timeoutContinuations : state.continueAttempts;
  // A bound of 0 or less switches the check off, which only the caller's limit for other failures
  // can do by argument.
  const int64_t bound = timeout ? kStreamTimeoutRecoveryLimit : limit;
  if (bound > 0 && attempts >= bound) return false;
  // Only thinking and text are carried over below, so a tool call that was already streamed would
  // be lost by continuing.
  if (ctx.IsDone() || !attempt.toolCalls.empty()) return false;
  // Continuing adds the partial answer and a prompt to the request, which would make an overflow
  // worse.
  if (provider::IsContextOverflowError(err)) return false;
  // A request that produced nothing has nothing to continue; the provider has retried it
  // as often as its settings allow.
  if (attempt.text.empty() && attempt.thinking.empty()) return false;
  if (!timeout && !provider::IsRetryable(err, 0)) return false;
  // The reference picks the counter, so time-outs and other interruptions are counted apart.
  const int64_t count = ++attempts;

  std::vector<provider::ContentBlock> blocks;
  // Thinking is kept only with its signature. If unsigned thinking was all that arrived, no block
  // is left and the request is repeated as it was.
  if (!attempt.thinking.empty() && !attempt.signature.empty()) {
    blocks.push_back({.Type = "thinking", .Thinking = attempt.thinking,
                      .Signature = attempt.signature});
  }
  if (!attempt.text.empty()) blocks.push_back({.Type = "text", .Text = attempt.text});
  if (!blocks.empty()) {
    // The blocks go two ways: into the state, for TakePreserved to put before the final answer,
    // and into the history, for the next request to show the model where it stopped.
    state.preserved.insert(state.preserved.end(), blocks.begin(), blocks.end());
    provider::Message partial = provider::NewAssistantMessage(blocks);
    provider::Message resume = buildStreamRecoveryMessage(attempt.text);
    // Both messages are appended under one lock so that nothing can come between the partial
    // answer and its resume prompt. Their ids are empty.
    std::unique_lock lock(mu_);
    for (auto* m : {&partial, &resume}) appendHistoryLocked(*m, std::string());
  }
  auto delay = stream_recovery_retry_delay_ ? stream_recovery_retry_delay_(count)
                                            : streamRecoveryRetryDelay(count);
  Event status{.Type = EventType::kStatusMessage};
  status.RetryStatus = true;
  status.StatusMessage = retryCompatibilityStatus(count, bound, delay.count());
  status.RetryAttempt = count;
  status.RetryMaxAttempts = bound;
  status.RetryAfterMS = delay.count();
  sendEvent(ch, std::move(status));
  Event retry{.Type = EventType::kRetry};
  retry.RetryReason = "stream_interrupted";
  retry.StatusMessage = provider::RetryErrorDetail(err);
  retry.Error = err;
  retry.RetryAttempt = count;
  retry.RetryMaxAttempts = bound;
  retry.RetryAfterMS = delay.count();
  // False when nothing was kept, which tells the listener that the answer starts afresh.
  retry.RetryContinue = !blocks.empty();
  sendEvent(ch, std::move(retry));
  waitForStreamRecoveryRetry(ctx, delay);
  return true;
}

}  // namespace quarn::agent
