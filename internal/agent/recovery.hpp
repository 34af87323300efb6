// The loop's recovery state: Responses state of one attempt, the counters of the stream
// recoveries and of the attempt decision, and the texts those recoveries add to the history.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {

/// The Responses state a request was prepared with.
struct responsesPreparedState {
  std::string previousResponseID;
  /// None: no native replay, the provider converts the messages itself.
  std::optional<std::vector<std::string>> replayItems;
  bool suppressConversation = false;
  /// The request relies on state the server holds (a previous response id or a
  /// conversation).
  bool stateUsed = false;
  /// The lineage version the archive of the response swaps from; 0 when none.
  int64_t expectedVersion = 0;
};

/// The Responses side of one attempt: its archive id (empty when the request carries no
/// Responses state) and what it was prepared with.
struct attemptResponsesState {
  std::string archiveID;
  responsesPreparedState prepared;
  bool UsedState() const { return !archiveID.empty() && prepared.stateUsed; }
};

/// Repeats of one kind in a row that a stream time-out may cause before the run fails: a
/// dead provider must not keep an unattended run alive for ever.
inline constexpr int64_t kStreamTimeoutRecoveryLimit = 5;
/// Requests in a row that produced nothing (the provider's own retries included) before the
/// run ends with the last failure, so that a server that never answers ends every run.
inline constexpr int64_t kAttemptsWithoutProgressLimit = 5;

/// Recovery state of one run, kept by the loop and changed by the recoveries.
struct runRecoveryState {
  bool overflowAttempted = false;
  int64_t contentRejectionPasses = 0;
  int64_t timeoutRetries = 0;        // time-outs before any output
  int64_t continueAttempts = 0;      // continuations after other retryable errors
  int64_t timeoutContinuations = 0;  // continuations after time-outs with partial output
  /// Content kept from interrupted attempts, put in front of the next saved answer.
  std::vector<provider::ContentBlock> preserved;
  bool retryWithoutState = false;
  bool outputCapRaised = false;
  int64_t continuations = 0;  // output-limit continuation prompts of the run
  int64_t emptyAnswers = 0;
  /// Requests in a row that failed without any output, the provider's retries included.
  int64_t failedAttempts = 0;

  /// A turn completed with a non-empty response.
  void TurnCompleted() {
    failedAttempts = 0;
    timeoutRetries = 0;
    continueAttempts = 0;
    timeoutContinuations = 0;
    retryWithoutState = false;
  }
  /// The saved form of an answer: the preserved blocks, then the answer's own; clears them.
  provider::Message TakePreserved(const provider::Message& answer);
};

/// What one attempt produced, as the decision reads it.
struct attemptInput {
  std::string text;
  std::string thinking;
  std::string signature;
  std::vector<provider::ToolCallBlock> toolCalls;
  std::optional<provider::Usage> usage;
  std::string stopReason;
  std::optional<Error> err;
};

enum class attemptAction { kRepeat, kEnd, kGoOn };

/// The decision on one attempt. For kEnd: the ending's status, stop reason and errors (the
/// usage is the stream's own). For kGoOn: whether a final answer ends the run with
/// "output_limit".
struct attemptDecision {
  attemptAction action = attemptAction::kGoOn;
  std::string status;
  std::string stopReason;
  std::optional<Error> finishedErr;
  std::optional<Error> terminalErr;
  std::string failureClass;  // on the error event when the attempt used Responses state
  bool truncatedBeyondRecovery = false;
};

/// One message whose images were removed, for the session log's content override.
struct contentOverride {
  std::string entryID;
  provider::Message message;
};

/// "length", "max-tokens", "max_tokens", "token_limit" or "max_output_tokens", trimmed and
/// in any case.
bool isOutputTruncationReason(std::string_view stop_reason);
/// The system-injected prompt that resumes an answer cut by the output limit.
provider::Message buildOutputRecoveryMessage(std::string_view text);
/// The system-injected prompt that resumes an interrupted stream.
provider::Message buildStreamRecoveryMessage(std::string_view partial_text);
/// The last `n` code points of `text` (invalid bytes count as one and become U+FFFD).
std::string lastCodePoints(std::string_view text, size_t n);
/// The text of a message for a native replay, and whether the message is text only.
std::pair<std::string, bool> replayTextContent(const provider::Message& message);
/// The message without its image blocks and with the placeholder, and how many were removed.
std::pair<provider::Message, int64_t> stripImagesFromMessage(std::string_view detail,
                                                             const provider::Message& message);
std::string contentRejectionPlaceholder(int64_t images, std::string_view detail);
/// The refusal of a prompt that alone is larger than the model's context window: "prompt of
/// about 4,000,000 tokens exceeds fake-1's context window of 128,000" (the estimate rounded
/// to two significant digits). None when it fits, or when the model has no window. Such a
/// prompt is refused rather than compacted, which would replace the user's words by a
/// summary of them.
std::optional<Error> promptExceedsWindow(const provider::Message& prompt,
                                         const provider::ModelPtr& model);
/// The default wait before stream recovery attempt n: 1 s doubled per attempt, at most 30 s.
std::chrono::milliseconds streamRecoveryRetryDelay(int64_t attempt);

/// What the recoveries and the background replay need of a session log beyond SessionLog
/// (whose AppendCompaction records the compactions). A session log that can offers it
/// (found by a cast); without it the overrides are not kept and the recoveries say so in a
/// status message.
class sessionRecoveryLog {
 public:
  virtual ~sessionRecoveryLog() = default;
  virtual Result<std::string> AppendContentOverride(const std::string& target_entry_id,
                                                    const std::string& reason,
                                                    const std::string& code,
                                                    const provider::Message& message) = 0;
  /// The messages of the log as they are replayed, with their entry ids.
  virtual std::pair<std::vector<provider::Message>, std::vector<std::string>> GetReplayState()
      const = 0;
};

}  // namespace quarn::agent
