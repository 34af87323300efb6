/*
 * Shortens a conversation by replacing its older part with a model-written summary.
 * CompactWithOptions drives it: a cut point is chosen by counting tokens from the end, very large
 * tool results before it are summarised one by one, and the shortened list goes to the model with
 * a template prompt. The result gives the summary and the index of the first message to keep. An
 * earlier summary is fed back through the update prompt and removed from the list, so it is not
 * sent twice. A Summarize callback in the options takes the place of the provider in both kinds of
 * request.
 */
#include "internal/context/compaction.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/provider/message_ops.hpp"
#include "internal/provider/retry.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::context {
namespace {

// Reaching this estimate, not just passing it, gets a tool result its own summary.
constexpr int64_t kLargeToolResultTokens = 12000;
// How many tool-result requests may run at once; further tasks wait in SlotPool.
constexpr int kToolResultSummarySlots = 2;
constexpr int64_t kToolResultSummaryMaxTokens = 2048;
// Counts the first try, so there are at most two waits between tries.
constexpr int kToolResultSummaryAttempts = 3;
constexpr int64_t kRateLimitBaseDelayMs = 2000;
// Upper bound for the whole-history summary, and also the value used when the computed budget
// comes out below 1.
constexpr int64_t kSummaryMaxTokensCap = 4096;

std::string TrimSpace(std::string_view text) { return std::string(TrimASCIISpace(text)); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lets ReadSummaryStream hand a cancelled or expired context back as it is, without the wording of
// a failed summary.
bool IsCancellation(const Error& err) {
  return IsError(err, kCanceled) || IsError(err, kDeadlineExceeded);
}

// Returns a reference: either to the caller's estimator, which must outlive its use, or to a
// shared one that lives as long as the program.
const TokenEstimator& OrGeneric(const TokenEstimator* estimator) {
  static const GenericTokenEstimator generic;
  return estimator ? *estimator : generic;
}

// Reads a summary stream to its end: the text deltas, or the first error that carries one.
// `failed` is the template of a wrapped stream error.
Result<std::string> ReadSummaryStream(const provider::StreamChannel& stream,
                                      std::string_view failed) {
  // Text gathered so far is dropped when an error arrives; a partial summary is not returned.
  std::string text;
  while (auto ev = stream->Recv()) {
    if (ev->Type == provider::StreamEventType::kTextDelta) {
      text += ev->TextDelta;
      continue;
    }
    // Events of other kinds, and error events without an error inside, are skipped and reading
    // goes on.
    if (ev->Type != provider::StreamEventType::kError || !ev->Error) continue;
    if (IsCancellation(*ev->Error)) return Fail(*ev->Error);
    return Fail(Errorf(failed, *ev->Error));
  }
  return text;
}

// Shared by both kinds of summary request, so thinking level, temperature and top-p come from the
// same options. Without a model, ModelID keeps its default and the choice is left to the provider.
provider::ChatParams SummaryParams(std::vector<provider::Message> messages,
                                   std::vector<provider::ToolDefinition> tools,
                                   const std::string& system_prompt, int64_t max_tokens,
                                   const provider::ModelPtr& model,
                                   const CompactOptions& options) {
  provider::ChatParams params;
  params.Messages = std::move(messages);
  params.Tools = std::move(tools);
  params.SystemPrompt = system_prompt;
  params.ThinkingLevel = provider::NormalizeThinkingLevel(options.ThinkingLevel);
  params.MaxTokens = max_tokens;
  params.Temperature = options.Temperature;
  params.TopP = options.TopP;
  if (model) params.ModelID = model->ID;
  return params;
}

// ---------------------------------------------------------------------------------------
// Templates

const SummaryTemplate& DefaultTemplate() {
  // The second text must contain `%s`, the place where FillUpdatePrompt puts the previous summary;
  // the same holds for the other two templates.
  static const SummaryTemplate t{
      "default",
      R"PROMPT(Please create a structured context checkpoint summary of our conversation so far.

Use this EXACT format:

## Goal
[What the user is trying to accomplish]

## Constraints & Preferences
[Constraints, preferences, and requirements the user mentioned]
[Write "(none)" if there are none]

## Progress
### Done
- [x] [Completed item]

### In Progress
- [ ] [Item currently being worked on]

### Blocked
[Issues preventing progress, if any]

## Key Decisions
- **[Decision]**: [Brief rationale]

## Next Steps
1. [What should happen next, in order]

## Critical Context
[Data, examples, or references needed to continue]
[Write "(none)" if there are none]

Keep each section concise. Preserve exact file paths, function names, and error messages.)PROMPT",
      R"PROMPT(Please update the existing summary with new information from our conversation.

<existing-summary>
%s
</existing-summary>

RULES:
- PRESERVE all existing information from the summary
- ADD new progress, decisions, and context from the conversation
- UPDATE the Progress section: move items from "In Progress" to "Done" when completed
- UPDATE "Next Steps" based on what was accomplished
- PRESERVE exact file paths, function names, and error messages
- REMOVE information that is no longer relevant

Use the same EXACT format as the existing summary.)PROMPT"};
  return t;
}

// Chosen by the name "code"; it adds sections for changed files, technical decisions and
// verification, so that commands already run and their results survive the cut.
const SummaryTemplate& CodeTemplate() {
  static const SummaryTemplate t{
      "code",
      R"PROMPT(Please create a structured coding checkpoint summary of our work so far.

Use this EXACT format:

## Goal
[The coding task being solved]

## Constraints & Preferences
[User requirements, repository conventions, and safety constraints]
[Write "(none)" if there are none]

## Code Changes
### Done
- [x] [Completed code or documentation change, with exact file paths]

### In Progress
- [ ] [Current implementation or review state]

### Not Started
- [ ] [Planned follow-up work]

## Technical Decisions
- **[Decision]**: [Reason, and the affected files or functions]

## Verification
[Commands run and their results; commands not run and why]

## Next Steps
1. [Numbered steps to continue the work]

## Critical Context
[Exact file paths, function names, errors, API contracts, or examples needed to continue]
[Write "(none)" if there are none]

Keep each section concise. Preserve exact file paths, function names, commands, and error messages.)PROMPT",
      R"PROMPT(Please update the existing coding checkpoint summary with new information from our conversation.

<existing-summary>
%s
</existing-summary>

RULES:
- PRESERVE all still-relevant code changes, file paths, function names, commands, and error messages
- ADD new implementation progress, verification results, and technical decisions
- UPDATE "Done", "In Progress", and "Not Started" to match the current state of the work
- REMOVE stale next steps only when they are clearly completed or no longer relevant
- Keep the same EXACT format as the existing summary.)PROMPT"};
  return t;
}

// Chosen by the name "conversation"; it tracks outcomes and open items in place of a task progress
// list.
const SummaryTemplate& ConversationTemplate() {
  static const SummaryTemplate t{
      "conversation",
      R"PROMPT(Please create a concise conversation checkpoint summary of our conversation so far.

Use this EXACT format:

## Objective
[What the user wants]

## Preferences
[Preferences or constraints the user stated]
[Write "(none)" if there are none]

## Discussion So Far
[Important points and their outcomes]

## Decisions
- **[Decision]**: [Brief rationale]

## Open Items
1. [What remains unresolved or should happen next]

## Critical Details
[Exact names, values, references, or examples needed to continue]
[Write "(none)" if there are none]

Keep it concise and preserve exact identifiers, paths, commands, and error messages.)PROMPT",
      R"PROMPT(Please update the existing conversation checkpoint summary with new information.

<existing-summary>
%s
</existing-summary>

RULES:
- PRESERVE the still-relevant objective, preferences, decisions, and critical details
- ADD new outcomes and open items
- UPDATE stale open items when they are completed
- Keep the same EXACT format as the existing summary.)PROMPT"};
  return t;
}

// A plain replacement of the first `%s`, not a format call, so percent signs inside the previous
// summary stay as they are. A prompt without the marker is returned unchanged, and the previous
// summary is then absent from it.
std::string FillUpdatePrompt(const std::string& update, const std::string& previous) {
  std::string out = update;
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, previous);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Settings, cut points and the list to summarise

CompactionSettings NormalizeCompactionSettings(CompactionSettings settings) {
  // Zero means "not set"; other values, negative ones included, pass through. CompactWithOptions
  // uses its settings as given, so filling in defaults is up to its caller. An unfilled
  // keepRecentTokens of 0 would be reached at the last message and put the cut next to it.
  if (settings.reserveTokens == 0) settings.reserveTokens = 16384;
  if (settings.keepRecentTokens == 0) settings.keepRecentTokens = 20000;
  return settings;
}

// Tool results are no cut points: a kept part that began with one would have lost the assistant
// message holding its call. The range is clamped to the list, and the indexes come out ascending,
// which the tie rule in FindCutPointWithEstimator relies on.
std::vector<int64_t> FindValidCutPoints(const std::vector<provider::Message>& messages,
                                        int64_t start, int64_t end) {
  std::vector<int64_t> out;
  end = std::min<int64_t>(end, static_cast<int64_t>(messages.size()));
  for (int64_t i = std::max<int64_t>(start, 0); i < end; ++i) {
    const std::string& role = messages[size_t(i)].Role;
    if (role == "user" || role == "assistant") out.push_back(i);
  }
  return out;
}

// Walks back from `index` to the nearest user message, not past `start`. Returns -1 when there is
// none, and for an empty list, where the clamped index is already -1.
int64_t FindTurnStartIndex(const std::vector<provider::Message>& messages, int64_t index,
                           int64_t start) {
  index = std::min<int64_t>(index, static_cast<int64_t>(messages.size()) - 1);
  for (int64_t k = index; k >= start && k >= 0; --k) {
    if (messages[size_t(k)].Role == "user") return k;
  }
  return -1;
}

// Adds up tokens from the newest message back until keep_recent_tokens is reached, then takes the
// valid cut point nearest to that message. Take user 500, assistant 9000, toolResult 15000,
// assistant 8000 and a target of 20000: the sum is 8000 at index 3 and 23000 at index 2. Points 1
// and 3 are equally near, so 1 wins, and the result is cut 1 in the turn that began at 0.
CutPoint FindCutPointWithEstimator(const std::vector<provider::Message>& messages, int64_t start,
                                   int64_t end, int64_t keep_recent_tokens,
                                   const TokenEstimator* estimator) {
  end = std::min<int64_t>(end, static_cast<int64_t>(messages.size()));
  const std::vector<int64_t> points = FindValidCutPoints(messages, start, end);
  // Without a user or assistant message in range the cut stays at `start`, so nothing lies before
  // it.
  if (points.empty()) return {start, -1, false};
  const TokenEstimator& est = OrGeneric(estimator);

  // Stays in force when the whole range is smaller than the target: the cut is then at the first
  // valid point and the recent messages are all kept.
  int64_t cut = points.front();
  int64_t sum = 0;
  for (int64_t i = end - 1; i >= start; --i) {
    sum += est.EstimateTokens(messages[size_t(i)]);
    if (sum < keep_recent_tokens) continue;
    // The nearest cut point; the lower one on a tie (points are ascending, so the first
    // strictly nearer one wins).
    int64_t best_distance = -1;
    for (int64_t p : points) {
      int64_t distance = std::llabs(p - i);
      if (best_distance < 0 || distance < best_distance) {
        best_distance = distance;
        cut = p;
      }
    }
    break;
  }

  // A user message opens a turn, so cutting there splits nothing.
  if (messages[size_t(cut)].Role == "user") return {cut, -1, false};
  // An assistant message lies inside a turn; its opening user message is reported so that callers
  // can keep the turn whole.
  int64_t turn_start = FindTurnStartIndex(messages, cut, start);
  if (turn_start >= 0) return {cut, turn_start, true};
  // No user message from `start` on: the cut stays at the assistant message and no turn is
  // reported as split.
  return {cut, -1, false};
}

// The update prompt already carries the previous summary, so its copy at the head of the list
// would be sent a second time. Role, injected flag and exact text must all match, which leaves a
// message the user typed in place even if its text is the same.
std::vector<provider::Message> stripLeadingPreviousSummary(std::vector<provider::Message> list,
                                                           const std::string& previous_summary) {
  if (previous_summary.empty() || list.empty()) return list;
  const provider::Message& first = list.front();
  if (first.SystemInjected && first.Role == "user" && first.Content == previous_summary) {
    list.erase(list.begin());
  }
  return list;
}

// Selects the messages before the cut. The indexes in `Cut` refer to `history`, not to the
// returned list, which can be one shorter once the old summary is stripped.
MessagesToSummarize messagesToSummarizeForCompaction(
    const std::vector<provider::Message>& history, const TokenEstimator* estimator,
    const std::string& previous_summary, const CompactionSettings& settings) {
  MessagesToSummarize out;
  out.Cut = FindCutPointWithEstimator(history, 0, static_cast<int64_t>(history.size()),
                                      settings.keepRecentTokens, estimator);
  // A split turn is kept whole by ending at its user message. In the case of cut 1 with turn start
  // 0 the end is 0, and nothing is left to summarise.
  int64_t end = out.Cut.SplitTurn && out.Cut.TurnStartIndex >= 0 ? out.Cut.TurnStartIndex
                                                                  : out.Cut.Index;
  end = std::clamp<int64_t>(end, 0, static_cast<int64_t>(history.size()));
  std::vector<provider::Message> list(history.begin(), history.begin() + end);
  out.Messages = stripLeadingPreviousSummary(std::move(list), previous_summary);
  return out;
}

// Runs the same selection as CompactWithOptions, so false means that an unforced call would fail
// with "nothing to compact". A history holding just the previous summary counts as having nothing.
bool HasCompactableMessages(const std::vector<provider::Message>& history,
                            const provider::ModelPtr& model, const std::string& previous_summary,
                            const CompactionSettings& settings) {
  if (history.empty()) return false;
  auto estimator = ResolveTokenEstimator(model);
  return !messagesToSummarizeForCompaction(history, estimator.get(), previous_summary, settings)
              .Messages.empty();
}

// Ignores case and surrounding blanks; an empty or unknown name gives the default template, not an
// error.
SummaryTemplate ResolveCompressionTemplate(std::string_view name) {
  std::string key = LowerText(TrimSpace(name));
  if (key == "code") return CodeTemplate();
  if (key == "conversation") return ConversationTemplate();
  return DefaultTemplate();
}

// Takes 80% of the reserve within the cap, then the model's own limit if that is lower. A reserve
// of 2000 gives 1600; 16384 gives 13107 and is capped to 4096; a reserve of 1 truncates to 0 and
// also becomes 4096. With a model limit of 1024, each of these ends at 1024.
int64_t compactionSummaryMaxTokens(int64_t reserve_tokens, const provider::Model* model) {
  auto m = static_cast<int64_t>(static_cast<double>(reserve_tokens) * 0.8);
  if (m < 1 || m > kSummaryMaxTokensCap) m = kSummaryMaxTokensCap;
  if (model != nullptr && model->MaxTokens > 0 && model->MaxTokens < m) return model->MaxTokens;
  return m;
}

// ---------------------------------------------------------------------------------------
// Compaction

Result<CompactionResult> CompactWithOptions(const Context& ctx,
                                            const std::vector<provider::Message>& history,
                                            provider::Provider* provider,
                                            const provider::ModelPtr& model,
                                            const std::string& system_prompt,
                                            const std::vector<provider::ToolDefinition>& tools,
                                            const CompactionSettings& settings,
                                            const std::string& previous_summary,
                                            const CompactOptions& options) {
  if (history.empty()) return Fail("no messages to compact");
  auto estimator = ResolveTokenEstimator(model);
  CompactionResult result;
  // Measured on the full history, before anything is stripped or shortened.
  result.TokensBefore = estimator->EstimateMessagesTokens(history);

  MessagesToSummarize part =
      messagesToSummarizeForCompaction(history, estimator.get(), previous_summary, settings);
  if (part.Messages.empty()) {
    if (!options.Force) return Fail("nothing to compact");
    // Force ignores the recent-token target and takes the whole history apart from an old leading
    // summary. If that summary was all there was, even a forced call fails.
    part.Messages = stripLeadingPreviousSummary(history, previous_summary);
    if (part.Messages.empty()) return Fail("nothing to compact");
    // The cut lies one past the last message, so FirstKeptIndex equals the history size and no
    // message is kept beside the summary.
    part.Cut = {static_cast<int64_t>(history.size()), -1, false};
  }

  // Done before the main request so that a few huge outputs do not fill it. It works on a copy;
  // the caller's history keeps the full results.
  auto compressed = compressLargeToolResultsWithOptions(ctx, part.Messages, provider, model,
                                                        system_prompt, estimator.get(), options);
  if (!compressed) return Fail(Errorf("compress large tool results: %w", compressed.error()));

  const int64_t max_tokens = compactionSummaryMaxTokens(settings.reserveTokens, model.get());
  const SummaryTemplate summary_template = ResolveCompressionTemplate(settings.template_);
  auto summary = generateSummaryInsertThenCompressWithOptions(
      ctx, *compressed, provider, model, max_tokens, system_prompt, tools, previous_summary,
      summary_template, options);
  if (!summary) return Fail(Errorf("generate summary: %w", summary.error()));

  result.Summary = std::move(*summary);
  // Must follow the same rule as the end in messagesToSummarizeForCompaction. If the two differed,
  // messages would be both summarised and kept, or lost from both.
  result.FirstKeptIndex = part.Cut.SplitTurn && part.Cut.TurnStartIndex >= 0
                              ? part.Cut.TurnStartIndex
                              : part.Cut.Index;
  return result;
}

// ---------------------------------------------------------------------------------------
// Large tool results

namespace {

// The slots shared by the tool-result summaries of one compaction. A wait ends early when
// the context ends.
class SlotPool {
 public:
  // The callback sets the flag under the mutex, so a waiter cannot miss it between testing its
  // condition and going to sleep. It wakes all waiters, since none of them will get a slot any
  // more.
  SlotPool(const Context& ctx, int slots) : free_(slots) {
    on_cancel_ = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      cv_.notify_all();
    });
  }
  // The callback holds `this`, so its registration is released before the mutex and condition
  // variable it uses are destroyed.
  ~SlotPool() { on_cancel_.Release(); }

  /// False when the context ended first.
  bool Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || free_ > 0; });
    // Cancellation wins over a free slot, so no new request starts once the context has ended.
    if (free_ > 0 && !cancelled_) {
      --free_;
      return true;
    }
    return false;
  }
  // Called once for each Acquire that returned true. One freed slot can admit one waiter, hence
  // notify_one.
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;               // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
  CancelRegistration on_cancel_;
};

}  // namespace

// Replaces every tool result at or above the limit with a summary of its own and leaves the other
// messages and the order as they were. One task runs per large result, while the pool limits how
// many have a request open. It is all or nothing: a single failure discards the finished summaries
// too.
Result<std::vector<provider::Message>> compressLargeToolResultsWithOptions(
    const Context& ctx, const std::vector<provider::Message>& list, provider::Provider* provider,
    const provider::ModelPtr& model, const std::string& system_prompt,
    const TokenEstimator* estimator, const CompactOptions& options) {
  std::vector<size_t> large;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Role == "toolResult" &&
        EstimateGuardTokens(estimator, list[i]) >= kLargeToolResultTokens) {
      large.push_back(i);
    }
  }
  if (large.empty()) return list;

  std::vector<provider::Message> out = list;
  // Sized up front so that each task writes its own element and needs no lock; the strings are
  // read after the tasks are joined.
  std::vector<std::string> summaries(large.size());
  std::mutex errors_mu;
  std::vector<Error> errors;  // guarded by errors_mu, in the order the tasks failed
  {
    // Declared before the tasks, so it is destroyed after them; a task may still be waiting in the
    // pool while the vector is joining.
    SlotPool slots(ctx, kToolResultSummarySlots);
    std::vector<std::jthread> tasks;
    tasks.reserve(large.size());
    for (size_t n = 0; n < large.size(); ++n) {
      // `n` is captured by value because the loop goes on changing it while the tasks run.
      // Everything else is shared by reference and outlives the inner block.
      tasks.emplace_back([&, n] {
        const size_t index = large[n];
        // No slot was taken here, so this path must not call Release.
        if (!slots.Acquire()) {
          std::lock_guard lock(errors_mu);
          errors.push_back(ContextError(ctx));
          return;
        }
        auto summary =
            summarizeToolResultWithOptions(ctx, provider, model, system_prompt, list[index],
                                           options);
        // Given back on success and failure alike, before the result is looked at. The slot is
        // held through the retry waits inside the call, so a rate-limited request keeps counting
        // against the limit.
        slots.Release();
        if (!summary) {
          std::lock_guard lock(errors_mu);
          // `index` is the position in the list passed in, not the position among the large
          // results.
          errors.push_back(Errorf("compress tool result %d: %w", index, summary.error()));
          return;
        }
        summaries[n] = std::move(*summary);
      });
    }
  }  // joins every task before the pool goes
  // Reports the failure that happened first in time, which need not be the one with the lowest
  // index. The other tasks have run to their end by now.
  if (!errors.empty()) return Fail(errors.front());
  for (size_t n = 0; n < large.size(); ++n) {
    provider::Message& m = out[large[n]];
    m.Content = std::move(summaries[n]);
    // Without this the original blocks would stay in the message beside the summary and it would
    // be as large as before.
    m.Contents.clear();
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Tool-result summaries

bool isRateLimitError(const Error& err) {
  // Goes by the message text because the error may come from any provider; lower-casing lets "Too
  // Many Requests" match as well.
  std::string text = LowerText(err.message());
  for (std::string_view word : {"429", "rate limit", "rate_limit", "too many requests"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Prefers the content blocks over the plain Content, which is used when no block has text. Blocks
// "a", an image and "b" give "a" and "b" on two lines; the image is left out.
provider::Message toolResultSummaryRequest(const provider::Message& result) {
  std::string text = result.Content;
  if (!result.Contents.empty()) {
    std::string joined;
    bool found = false;
    for (const auto& block : result.Contents) {
      const std::string* part = nullptr;
      if (block.Type == "text" && !block.Text.empty()) part = &block.Text;
      if (block.Type == "thinking" && !block.Thinking.empty()) part = &block.Thinking;
      if (part == nullptr) continue;
      if (found) joined += "\n";
      joined += *part;
      found = true;
    }
    if (found) text = std::move(joined);
  }
  const std::string tool = result.ToolName.empty() ? "tool" : result.ToolName;
  const std::string instruction = Sprintf(
      "Summarize the following tool result for a later conversation checkpoint.\n\nPreserve "
      "exact file paths, identifiers, commands, error messages, decisions, and other facts "
      "needed to continue the task. Remove repetition and incidental detail. Return only the "
      "concise factual summary; do not call tools.\n\nTool: %s",
      tool);
  // Blank output is replaced by a sentence, so the model is not asked to summarise an empty
  // element.
  if (TrimSpace(text).empty()) text = "Tool completed with no output.";
  return provider::NewUserMessage(
      Sprintf("%s\n\n<tool_result name=%q>\n%s\n</tool_result>", instruction, tool, text));
}

Result<std::string> summarizeToolResultOnceWithOptions(const Context& ctx,
                                                       provider::Provider* provider,
                                                       const provider::ModelPtr& model,
                                                       const std::string& system_prompt,
                                                       const provider::Message& result,
                                                       const CompactOptions& options) {
  provider::Message request = toolResultSummaryRequest(result);
  // The callback's answer is returned as it is, without the trimming and the empty check that
  // provider output gets below.
  if (options.Summarize) return options.Summarize(ctx, {request}, kToolResultSummaryMaxTokens);
  if (provider == nullptr) return Fail("tool result summarization failed: no provider");
  provider::StreamChannel stream = provider->Chat(
      ctx, SummaryParams({std::move(request)}, {}, system_prompt, kToolResultSummaryMaxTokens,
                         model, options));
  std::string text = QUARN_TRY(ReadSummaryStream(stream, "tool result summarization failed: %w"));
  text = TrimSpace(text);
  // An empty answer counts as a failure; accepted, it would wipe the tool result from the history.
  if (text.empty()) return Fail("tool result summarization returned empty result");
  return text;
}

// The wait is passed in, so the retry rule does not depend on a real clock. The function retries
// rate limits alone and returns any other error at once.
Result<std::string> summarizeToolResultWithRetryWait(
    const Context& ctx, provider::Provider* provider, const provider::ModelPtr& model,
    const std::string& system_prompt, const provider::Message& result,
    const CompactOptions& options, const RetryWaitFunc& wait) {
  // A Summarize callback is called once; its errors are not retried, even if they read like a rate
  // limit.
  if (options.Summarize) {
    return summarizeToolResultOnceWithOptions(ctx, provider, model, system_prompt, result,
                                              options);
  }
  for (int attempt = 0;; ++attempt) {
    auto summary =
        summarizeToolResultOnceWithOptions(ctx, provider, model, system_prompt, result, options);
    // With three attempts the tries are 0, 1 and 2. A rate limit on 0 or 1 leads to a wait, while
    // the one on try 2 fails `attempt + 1 >= 3` and is returned.
    if (summary || !isRateLimitError(summary.error()) ||
        attempt + 1 >= kToolResultSummaryAttempts) {
      return summary;
    }
    // A wait cut short by the context returns that error in place of the rate limit and ends the
    // loop.
    QUARN_TRY(wait(ctx, provider::RetryDelay(attempt, kRateLimitBaseDelayMs)));
  }
}

Result<std::string> summarizeToolResultWithOptions(const Context& ctx, provider::Provider* provider,
                                                   const provider::ModelPtr& model,
                                                   const std::string& system_prompt,
                                                   const provider::Message& result,
                                                   const CompactOptions& options) {
  static const RetryWaitFunc timer = [](const Context& wait_ctx,
                                        std::chrono::milliseconds delay) -> Status {
    // WaitFor returning true means the context ended during the delay, which becomes an error so
    // that no further try is made.
    if (wait_ctx.WaitFor(delay)) return Fail(ContextError(wait_ctx));
    return Ok();
  };
  return summarizeToolResultWithRetryWait(ctx, provider, model, system_prompt, result, options,
                                          timer);
}

// ---------------------------------------------------------------------------------------
// The whole-history summary

Result<std::string> generateSummaryInsertThenCompressWithOptions(
    const Context& ctx, const std::vector<provider::Message>& list, provider::Provider* provider,
    const provider::ModelPtr& model, int64_t max_tokens, const std::string& system_prompt,
    const std::vector<provider::ToolDefinition>& tools, const std::string& previous_summary,
    const SummaryTemplate& summary_template, const CompactOptions& options) {
  // The two prompts are used as a pair: if either is empty both come from the default template,
  // because the update prompt asks for the format the initial one set.
  const SummaryTemplate& chosen =
      summary_template.InitialPrompt.empty() || summary_template.UpdatePrompt.empty()
          ? DefaultTemplate()
          : summary_template;
  std::string prompt = previous_summary.empty()
                           ? chosen.InitialPrompt
                           : FillUpdatePrompt(chosen.UpdatePrompt, previous_summary);
  std::vector<provider::Message> messages = list;
  // The instruction goes last, after the messages it refers to, and is marked as injected so that
  // it can be told from something the user typed.
  messages.push_back(provider::NewSystemInjectedUserMessage(std::move(prompt)));

  // Comes before the provider check, so a caller with a callback may pass no provider.
  if (options.Summarize) return options.Summarize(ctx, messages, max_tokens);
  if (provider == nullptr) return Fail("summarization failed: no provider");
  // Unlike the tool-result request, this one passes the tool definitions along, as the list may
  // contain tool calls and results.
  provider::StreamChannel stream = provider->Chat(
      ctx, SummaryParams(std::move(messages), tools, system_prompt, max_tokens, model, options));
  std::string text = QUARN_TRY(ReadSummaryStream(stream, "summarization failed: %w"));
  text = TrimSpace(text);
  // A blank summary must fail here, since the caller would otherwise drop the older messages with
  // nothing in their place.
  if (text.empty()) return Fail("summarization returned empty result");
  return text;
}

}  // namespace quarn::context
