// The compaction engine: where a conversation is cut, which older messages fold into one
// checkpoint summary, how very large tool results are shortened first, and the summary
// request itself. Stateless: the agent decides when to compact and applies the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/context/tokenizer.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/tool_definition.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::context {

using CompactionSettings = config::CompactionSettings;

/// Produces one summary from a request list and an output budget, in place of a direct
/// provider call. May be called from several threads at once (tool-result summaries run
/// two at a time).
using SummarizeFunc = std::function<Result<std::string>(
    const Context& ctx, const std::vector<provider::Message>& messages, int64_t max_tokens)>;

struct CompactOptions {
  /// Compact even when the cut point leaves nothing to summarise.
  bool Force = false;
  /// Normalised before use.
  provider::ThinkingLevel ThinkingLevel{};
  /// Absent: the provider's default.
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  /// When set, every summary (whole history and each tool result) comes from it.
  SummarizeFunc Summarize{};
};

struct CompactionResult {
  std::string Summary;
  /// Index, in the given history, of the first message kept verbatim; the history's length
  /// when nothing is kept.
  int64_t FirstKeptIndex = 0;
  /// The estimate of the whole given history.
  int64_t TokensBefore = 0;
};

/// Where a history is cut.
struct CutPoint {
  int64_t Index = 0;
  /// The user message that starts the turn holding the cut, or -1.
  int64_t TurnStartIndex = -1;
  bool SplitTurn = false;
  friend bool operator==(const CutPoint&, const CutPoint&) = default;
};

/// The older part of a history that a compaction folds into the summary.
struct MessagesToSummarize {
  std::vector<provider::Message> Messages;
  CutPoint Cut;
};

struct SummaryTemplate {
  std::string Name;
  std::string InitialPrompt;
  /// Holds one "%s" for the previous summary.
  std::string UpdatePrompt;
};

/// A ReserveTokens of exactly 0 becomes 16384 and a KeepRecentTokens of exactly 0 becomes
/// 20000; everything else is kept.
CompactionSettings NormalizeCompactionSettings(CompactionSettings settings);

/// Indices of "user" and "assistant" messages in [start, min(end, size)), ascending. A tool
/// result is never a cut point, so the kept part never starts with one and a call stays
/// with its results.
std::vector<int64_t> FindValidCutPoints(const std::vector<provider::Message>& messages,
                                        int64_t start, int64_t end);
/// The greatest k in [start, index] whose message is a "user" message, or -1.
int64_t FindTurnStartIndex(const std::vector<provider::Message>& messages, int64_t index,
                           int64_t start);
/// Keeps about `keep_recent_tokens` of the newest messages (counted with `estimator`,
/// generic when null) and cuts at the valid cut point nearest to where that sum is reached.
/// `end` must not be beyond the size.
CutPoint FindCutPointWithEstimator(const std::vector<provider::Message>& messages, int64_t start,
                                   int64_t end, int64_t keep_recent_tokens,
                                   const TokenEstimator* estimator);
/// The messages before the cut (before the whole turn when the cut splits one), without a
/// leading previous-summary message.
MessagesToSummarize messagesToSummarizeForCompaction(
    const std::vector<provider::Message>& history, const TokenEstimator* estimator,
    const std::string& previous_summary, const CompactionSettings& settings);
/// Drops the first message when it is the system-injected user message whose content is
/// exactly `previous_summary` (never when that is empty).
std::vector<provider::Message> stripLeadingPreviousSummary(std::vector<provider::Message> list,
                                                           const std::string& previous_summary);
/// True when the history is not empty and something lies before its cut point.
bool HasCompactableMessages(const std::vector<provider::Message>& history,
                            const provider::ModelPtr& model, const std::string& previous_summary,
                            const CompactionSettings& settings);
/// "code" and "conversation" (trimmed, any case) select those templates; anything else
/// "default".
SummaryTemplate ResolveCompressionTemplate(std::string_view name);
/// 0.8 of the reserve, 4096 when that is below 1 or above 4096, lowered to the model's
/// positive MaxTokens.
int64_t compactionSummaryMaxTokens(int64_t reserve_tokens, const provider::Model* model);

/// Summarises the older part of `history` (never changed) with the template of the
/// settings, as a continuation of the conversation: the same system prompt and tool
/// definitions as a normal turn, followed by the summary instructions. Large tool results
/// are summarised one by one first. Runs on the caller's thread, every provider call bounded
/// by `ctx`. `provider` may be null only when `options.Summarize` is set. Errors: "no
/// messages to compact", "nothing to compact", "compress large tool results: %w", "generate
/// summary: %w"; a cancellation stays recognisable through every prefix.
Result<CompactionResult> CompactWithOptions(const Context& ctx,
                                            const std::vector<provider::Message>& history,
                                            provider::Provider* provider,
                                            const provider::ModelPtr& model,
                                            const std::string& system_prompt,
                                            const std::vector<provider::ToolDefinition>& tools,
                                            const CompactionSettings& settings,
                                            const std::string& previous_summary,
                                            const CompactOptions& options);

/// A copy of `list` in which every tool result of 12000 or more guard tokens has its
/// summary as content and no content blocks. At most two summaries run at a time, each on a
/// thread of its own; all have ended when this returns. The first failure is returned as
/// "compress tool result %d: %w" (or the context's error when it ended while waiting).
Result<std::vector<provider::Message>> compressLargeToolResultsWithOptions(
    const Context& ctx, const std::vector<provider::Message>& list, provider::Provider* provider,
    const provider::ModelPtr& model, const std::string& system_prompt,
    const TokenEstimator* estimator, const CompactOptions& options);

/// Waits `delay` or until `ctx` ends (then the context's error); replaceable for tests.
using RetryWaitFunc = std::function<Status(const Context& ctx, std::chrono::milliseconds delay)>;

/// The summary of one tool result: the callback's answer unchanged, or a provider request
/// retried up to three times on rate limits (2000 ms, then 4000 ms apart).
Result<std::string> summarizeToolResultWithOptions(const Context& ctx, provider::Provider* provider,
                                                   const provider::ModelPtr& model,
                                                   const std::string& system_prompt,
                                                   const provider::Message& result,
                                                   const CompactOptions& options);
/// The same with the wait between attempts supplied by the caller.
Result<std::string> summarizeToolResultWithRetryWait(
    const Context& ctx, provider::Provider* provider, const provider::ModelPtr& model,
    const std::string& system_prompt, const provider::Message& result,
    const CompactOptions& options, const RetryWaitFunc& wait);
/// One attempt: the callback, or one provider request.
Result<std::string> summarizeToolResultOnceWithOptions(const Context& ctx,
                                                       provider::Provider* provider,
                                                       const provider::ModelPtr& model,
                                                       const std::string& system_prompt,
                                                       const provider::Message& result,
                                                       const CompactOptions& options);
/// The request message of a tool-result summary.
provider::Message toolResultSummaryRequest(const provider::Message& result);
/// The error text, lower-cased, holds "429", "rate limit", "rate_limit" or "too many
/// requests".
bool isRateLimitError(const Error& err);

/// The summary of `list` (followed by the template's prompt as a system-injected user
/// message), from the callback or from one provider request with `tools`.
Result<std::string> generateSummaryInsertThenCompressWithOptions(
    const Context& ctx, const std::vector<provider::Message>& list, provider::Provider* provider,
    const provider::ModelPtr& model, int64_t max_tokens, const std::string& system_prompt,
    const std::vector<provider::ToolDefinition>& tools, const std::string& previous_summary,
    const SummaryTemplate& summary_template, const CompactOptions& options);

}  // namespace quarn::context
