// One agent: a conversation with one provider, its tools and its history, run turn by turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/config.hpp"
#include "internal/agent/event.hpp"
#include "internal/agent/recovery.hpp"
#include "internal/agent/tool_launch.hpp"
#include "internal/context/context.hpp"
#include "internal/provider/chat.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tools/tool.hpp"
#include "internal/util/channel.hpp"
#include "internal/util/context.hpp"

namespace quarn::agent {

/// An agent runs one run at a time: each run entry point returns the run's event channel at
/// once and works on a run thread of its own, which closes the channel after the closing
/// events (run finished, then done or error, then agent end). The caller reads the channel
/// until it is closed and starts the next run only after that. The history accessors, Abort
/// and the approval and question deliveries may be called from any thread at any time.
///
/// Owned through a shared_ptr. Destroying the agent aborts a run still in progress and
/// drains its channel before joining the run thread.
class Agent : public tools::QuestionAsker, public std::enable_shared_from_this<Agent> {
 public:
  /// Builds an agent with its frozen system prompt and tool definitions. `registry` may be
  /// null (no tools, empty prompt). Never fails.
  static std::shared_ptr<Agent> NewWithLoopConfig(std::shared_ptr<tools::Registry> registry,
                                                  AgentLoopConfig config);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Run entry points. `ctx` bounds the whole run.
  EventChannel Run(const Context& ctx, std::string prompt);
  EventChannel RunWithUserMessage(const Context& ctx, provider::Message message);
  /// Replaces the history by `messages`; writes nothing to the session log.
  EventChannel RunWithMessages(const Context& ctx, std::vector<provider::Message> messages);
  /// Runs on the history as loaded.
  EventChannel RunWithLoadedHistory(const Context& ctx);

  /// Cancels the run in progress and every later one; the first call counts.
  void Abort();
  bool Aborted() const;

  /// The turn, intent and run ids of the next run, whose turn end and user entry the
  /// execution runtime owns.
  void SetConversationTurn(std::string turn_id, std::string intent_id, std::string run_id);

  // History (copies in, copies out).
  void LoadHistoryMessages(const std::vector<provider::Message>& messages);
  void LoadHistoryState(const std::vector<provider::Message>& messages,
                        const std::vector<std::string>& ids);
  /// The same, taking the lists over (the history is not copied once more).
  void LoadHistoryState(std::vector<provider::Message>&& messages, std::vector<std::string>&& ids);
  std::vector<provider::Message> GetMessages() const;
  std::pair<std::vector<provider::Message>, std::vector<std::string>> GetHistoryState() const;
  void SetMessages(std::vector<provider::Message> messages);
  std::optional<AgentContext> GetContext() const;
  void SetContext(AgentContext context);

  const AgentID& ID() const { return id_; }
  const AgentID& ParentID() const { return parent_id_; }
  /// The registry the agent was built with (may be null); its path confinement bounds the
  /// work directories of the agent's children.
  const std::shared_ptr<tools::Registry>& ToolRegistry() const { return registry_; }
  /// The configured value, 10 when it is 0 or less.
  int64_t MaxToolConcurrency() const;
  /// The loop configuration after the defaults of construction.
  AgentLoopConfig LoopConfig() const;
  const std::string& FrozenSystemPrompt() const { return frozen_system_prompt_; }
  const std::vector<provider::ToolDefinition>& FrozenToolDefinitions() const {
    return frozen_tool_defs_;
  }
  /// True when `name` is one of the locally executable tools frozen at construction.
  bool isToolRegisteredForRun(std::string_view name) const;

  /// How full the context window is; none without a model or a positive context window.
  std::optional<context::ContextUsage> GetContextUsage() const;

  // Compaction. Not meant for a run in progress: a compaction summarises a snapshot of the
  // history; messages appended meanwhile are kept after it, unsummarised. The loop itself
  // compacts only between turns.

  /// Asks for a forced compaction at the next check (taken once, also when it leads to
  /// nothing).
  void SetForceCompact();
  /// Takes a pending force request and answers canForceCompact; otherwise the automatic
  /// rule.
  bool ShouldCompact();
  /// A model is set and something lies before the history's cut point.
  bool CanCompact() const;
  /// Summarises the older part of the history (a forced one the whole history when nothing
  /// lies before the cut), installs the summary followed by the kept messages, records the
  /// compaction in the session log, and reports start and end on `ch` (may be null). The
  /// summariser runs on this thread, bounded by `ctx` and the agent's abort. On failure the
  /// history is unchanged: "no model set for compaction", a cancellation unchanged, else
  /// "compaction failed: %w".
  Status Compact(const Context& ctx, const EventChannel& ch);
  Status CompactForced(const Context& ctx, const EventChannel& ch);

  // Approvals and questions.

  /// Whether a call of `tool_name` with `args` must be approved in the agent's mode.
  bool NeedsApproval(std::string_view tool_name, const tools::ToolArgs& args) const;
  /// Sends an approval request on `ch` and waits for HandleApprovalResponse, the end of
  /// `ctx` or an abort (the last two deny). No time limit of its own.
  bool RequestToolApproval(const Context& ctx, const EventChannel& ch,
                           const std::string& tool_call_id, const std::string& tool_name,
                           const tools::ToolArgs& args);
  bool RequestApproval(const EventChannel& ch, const std::string& tool_name,
                       const tools::ToolArgs& args);
  /// Delivers a decision; an id that is not pending is ignored.
  void HandleApprovalResponse(const std::string& approval_id, bool approved);
  /// Sends a question on `ch` and waits for its answer, the end of `ctx` or an abort (the
  /// last two give an empty answer).
  std::string RequestQuestion(const Context& ctx, const EventChannel& ch,
                              const std::string& question, const std::vector<std::string>& options,
                              const std::string& context_text);
  /// The tools' question asker: asks through the run's channel found in `ctx`; without one,
  /// asks nothing and returns an empty answer.
  std::string AskQuestion(const Context& ctx, const std::string& question,
                          const std::vector<std::string>& options,
                          const std::string& context_text) override;
  /// True when a pending question took the answer.
  bool DeliverQuestionAnswer(const std::string& question_id, const std::string& answer);
  void HandleQuestionResponse(const std::string& question_id, const std::string& answer);

  // Tool calls outside the loop (background responses of the HTTP server). Each returns a
  // channel (capacity 100) with the call's events that closes when the call is done.
  EventChannel ExecuteBackgroundToolCall(const Context& ctx, const std::string& local_turn_id,
                                         const provider::ToolCallBlock& call);
  EventChannel ExecuteBackgroundToolCallRecovering(const Context& ctx,
                                                   const std::string& local_turn_id,
                                                   const provider::ToolCallBlock& call);
  EventChannel ExecuteBackgroundToolCallOrdered(const Context& ctx,
                                                const std::string& local_turn_id, bool recovering,
                                                std::shared_ptr<ToolLaunchHandle> handle,
                                                const provider::ToolCallBlock& call);

 private:
  Agent(std::shared_ptr<tools::Registry> registry, AgentLoopConfig config);

  friend class RunLoop;
  friend class ToolCallRunner;

  // The run thread's body for each entry point.
  EventChannel StartRun(std::function<void(const EventChannel&)> body);
  void RunUserMessageBody(const Context& ctx, const EventChannel& ch, provider::Message message);

  /// The turn loop: returns once the run has ended and its closing events are sent.
  void loop(const Context& ctx, const EventChannel& ch);

  void buildFrozenPrompt();

  // Events (Part of the run's contract: closing sends wait as long as it takes).
  bool sendEvent(const EventChannel& ch, Event ev);
  void logDroppedEvents();
  Event agentEndEvent() const;
  void emitRunFinished(const EventChannel& ch, const TaskStatus& status,
                       const std::string& stop_reason, std::optional<Error> err,
                       std::optional<provider::Usage> usage,
                       std::vector<provider::Attachment> attachments);
  void setRunContext(const std::optional<Context>& ctx);
  std::pair<std::vector<provider::Message>, std::optional<AgentContext>> callbackSnapshot() const;

  // History helpers; each takes mu_ itself.
  size_t appendMessage(provider::Message message, std::string entry_id);
  void setMessageID(size_t position, std::string id);
  // The history and the agent context's messages change together; while the context's
  // messages follow the history (until a hook or SetContext gives it others) the history is
  // the one copy of both. Each needs mu_ held exclusively.
  void appendHistoryLocked(provider::Message message, std::string entry_id);
  void setHistoryLocked(std::vector<provider::Message> messages, std::vector<std::string> ids);
  void setContextLocked(AgentContext context);
  /// The context's messages as readers see them.
  const std::vector<provider::Message>& contextMessagesLocked() const;
  void injectTransientMessage(provider::Message message);

  // Compaction (see Compact).
  bool canForceCompact() const;
  bool shouldAutoCompact() const;
  /// The loop's check before each request; errors are dropped (the events tell them).
  void compactIfNeeded(const Context& ctx, const EventChannel& ch);
  Status compact(const Context& ctx, const EventChannel& ch, bool force);
  /// The latest compaction's summary from the session log, else the newest system-injected
  /// user message of `history` that begins "## Goal", else empty.
  std::string previousCompactionSummary(const std::vector<provider::Message>& history) const;
  /// The summary of `messages` from a nested agent run with the same provider, model,
  /// system prompt and tool definitions, but no tools to run. Safe from several threads.
  Result<std::string> summarizeMessagesWithSubAgent(const Context& ctx,
                                                    const std::vector<provider::Message>& messages,
                                                    int64_t max_tokens);

  // Steering and follow-ups, on the run thread.
  /// Sends message start and end for each message and appends it without an entry.
  void injectMessages(const EventChannel& ch, const std::vector<provider::Message>& messages);
  void injectSteeringMessages(const EventChannel& ch);
  /// True when the follow-up source gave at least one message.
  bool injectFollowUpMessages(const Context& ctx, const EventChannel& ch);

  // Conversation turns.
  bool beginConversationTurn(const provider::Message& message);
  bool beginConversationTurnForRun();

  // Request preparation.
  provider::Message buildSessionContextMessage() const;
  std::vector<provider::Message> buildRequestMessages(const provider::Message& session_ctx) const;
  Result<std::vector<provider::Message>> prepareRequestMessages(
      const EventChannel& ch, const provider::Message& session_ctx);
  struct Replacement {
    std::string tool_name;
    std::string spill_path;
    bool replaced = false;
  };
  Replacement replaceLargestToolResultForContext(int64_t estimate, int64_t input_budget,
                                                 int64_t window, int64_t reserve);
  std::vector<provider::Message> stripUnsupportedMedia(
      std::vector<provider::Message> messages) const;
  Status validateImageRequestBudget(const std::vector<provider::Message>& messages) const;
  int64_t maxTokensForRequest(const std::vector<provider::Message>& messages) const;
  bool supportsInput(std::string_view kind) const;

 public:
  // Used by tool-call execution, also on worker threads.
  struct GatedResult {
    std::string text;
    std::vector<provider::ContentBlock> blocks;
    bool is_error = false;
    std::optional<Error> err;
  };
  GatedResult gateToolResultImages(std::string text, std::vector<provider::ContentBlock> blocks,
                                   bool is_error) const;

 private:
  // Tool-call execution.
  std::vector<provider::Message> executeToolCallsSequential(
      const Context& ctx, const std::vector<provider::ToolCallBlock>& calls,
      const std::string& local_turn_id, const EventChannel& ch);
  std::vector<provider::Message> executeToolCallsParallel(
      const Context& ctx, const std::vector<provider::ToolCallBlock>& calls,
      const std::string& local_turn_id, const EventChannel& ch);
  provider::Message executeSingleToolCallWithRecovery(const Context& ctx,
                                                      const std::string& local_turn_id,
                                                      const EventChannel& ch, bool recovering,
                                                      ToolLaunchHandle* handle,
                                                      const provider::ToolCallBlock& call);
  bool resolveToolApproval(const Context& ctx, const EventChannel& ch,
                           const std::string& tool_call_id, const std::string& tool_name,
                           const tools::ToolArgs& args);

  // Responses state, stream recovery and the attempt decision (agent_responses.cpp,
  // agent_recovery.cpp, agent_attempt.cpp).
 public:
  /// Background Responses parameters of the history with `message` appended, of the
  /// history alone (after local tool results), or replaying the whole session log.
  Result<provider::ChatParams> BuildBackgroundChatParams(const std::string& local_turn_id,
                                                         provider::Message message);
  Result<provider::ChatParams> BuildBackgroundContinuationParams(const std::string& local_turn_id);
  Result<provider::ChatParams> BuildBackgroundReplayParams(const std::string& local_turn_id);
  /// True when the provider says the error calls for a replay without stored state.
  bool ResponsesStateFallbackError(const std::optional<Error>& err) const;
  /// Replaces the wait before stream recovery attempt n; call before a run starts.
  void SetStreamRecoveryRetryDelay(std::function<std::chrono::milliseconds(int64_t)> delay);

 private:
  bool usesResponsesState() const;
  Result<responsesPreparedState> prepareResponsesState(
      const std::string& archive_id, const std::vector<provider::Message>& messages,
      bool retry_without_state);
  Result<std::optional<std::vector<std::string>>> nativeResponsesReplayItems(
      const std::vector<provider::Message>& messages);
  std::function<void(const provider::ResponseArchive&)> responseArchiveSink(
      int64_t expected_version, std::string archive_id);
  std::string recordResponsesStateFailure(const std::string& archive_id,
                                          const std::optional<Error>& err,
                                          const std::string& previous_response_id,
                                          int64_t expected_version);
  Result<provider::ChatParams> buildBackgroundChatParams(
      const std::string& local_turn_id, std::optional<provider::Message> message);
  /// Prepares the Responses state of one attempt and installs it in `params`.
  Status applyResponsesState(provider::ChatParams& params,
                             const std::vector<provider::Message>& messages,
                             const runRecoveryState& recovery, attemptResponsesState& state);

  bool tryRecoverContextOverflow(const Context& ctx, const EventChannel& ch,
                                 runRecoveryState& state, const Error& err);
  bool tryRecoverContentRejection(const EventChannel& ch, runRecoveryState& state,
                                  bool produced_output, const std::optional<Error>& err);
  bool tryRetryStreamTimeout(const Context& ctx, const EventChannel& ch, runRecoveryState& state,
                             int64_t limit, const attemptInput& attempt);
  bool tryContinueStreamFailure(const Context& ctx, const EventChannel& ch,
                                runRecoveryState& state, int64_t limit,
                                const attemptInput& attempt);
  void waitForStreamRecoveryRetry(const Context& ctx, std::chrono::milliseconds delay);
  void truncateHistoryForOverflow(const EventChannel& ch);
  std::pair<int64_t, std::vector<contentOverride>> stripRefusedImages(std::string_view detail,
                                                                      bool whole_conversation);
  Status compactForOverflow(const Context& ctx, const EventChannel& ch);
  std::optional<int64_t> escalatedMaxTokens(int64_t requested) const;
  attemptDecision decideAttempt(const Context& ctx, const EventChannel& ch,
                                const attemptInput& attempt, int64_t requested_max_tokens,
                                const attemptResponsesState& responses, runRecoveryState& state);
  void statusMessage(const EventChannel& ch, std::string text);

  std::function<std::chrono::milliseconds(int64_t)> stream_recovery_retry_delay_;

  const AgentID id_;
  const AgentID parent_id_;
  AgentLoopConfig config_;  // MaxTokens, Model and ThinkingLevel change under mu_
  const std::shared_ptr<tools::Registry> registry_;

  mutable std::shared_mutex mu_;
  AgentContext context_;                     // guarded by mu_; Messages see above
  bool context_follows_history_ = true;      // guarded by mu_: context_.Messages unused
  std::vector<provider::Message> messages_;  // guarded by mu_
  std::vector<std::string> message_ids_;     // guarded by mu_; one per message
  std::string conversation_turn_id_;         // guarded by mu_
  bool conversation_turn_open_ = false;      // guarded by mu_
  std::string last_assistant_entry_id_;      // guarded by mu_
  std::optional<provider::Message> last_assistant_message_;  // guarded by mu_
  /// A value unique to the run in progress, part of every exactly-once key of its tool
  /// calls; empty between runs and for background calls.
  std::string run_key_;  // guarded by mu_

  // Fixed at construction.
  std::string frozen_system_prompt_;
  std::vector<provider::ToolDefinition> frozen_tool_defs_;
  std::vector<std::string> frozen_tool_names_;

  /// 1 while a forced compaction is requested and not yet taken.
  std::atomic<int32_t> force_compact_{0};
  std::atomic<std::shared_ptr<const Context>> run_ctx_;
  std::atomic<int64_t> dropped_events_{0};
  /// Closed once by Abort; never re-created.
  provider::AbortSignal abort_;

  std::mutex approval_mu_;
  std::map<std::string, std::shared_ptr<Channel<bool>>> pending_approvals_;  // guarded
  int64_t approval_counter_ = 0;                                            // guarded
  std::mutex question_mu_;
  std::map<std::string, std::shared_ptr<Channel<std::string>>> pending_questions_;  // guarded
  int64_t question_counter_ = 0;                                                    // guarded

  // The current run's thread and channel; touched only by the entry points and the
  // destructor, which the caller never runs concurrently.
  std::jthread run_thread_;
  EventChannel run_channel_;
  // Background tool calls: each thread with its channel, drained and joined by the
  // destructor; finished ones are joined when the next one starts.
  struct BackgroundCall {
    EventChannel ch;
    std::jthread thread;
  };
  std::mutex background_mu_;
  std::vector<BackgroundCall> background_calls_;  // guarded by background_mu_
};

/// "tool:" and the SHA-256 of session id, run key, local turn id, call id, tool name and
/// arguments hash, each separated by a NUL byte (the run key and its NUL are left out when
/// the run key is empty).
std::string toolExecutionKey(const std::string& session_id, const std::string& run_key,
                             const std::string& local_turn_id, const std::string& call_id,
                             const std::string& tool_name, const std::string& args_hash);
/// The window is positive and `tokens` fill at least 0.8 of it.
bool ShouldCompactPercent(int64_t tokens, int64_t window);
/// Deep copies without their Usage, so that estimates of a compacted history ignore
/// provider usage from before the compaction.
std::vector<provider::Message> cloneMessagesWithoutUsage(
    std::vector<provider::Message>::const_iterator begin,
    std::vector<provider::Message>::const_iterator end);
/// Tool calls as text blocks of their assistant message and tool results as user messages,
/// for a request that offers no tool definitions (some wire APIs reject tool blocks then).
std::vector<provider::Message> flattenToolBlocks(const std::vector<provider::Message>& messages);

/// ls, find, grep, jobs, plan, read, question and skill_ref (trimmed, any case).
bool isReadOnlyToolName(std::string_view name);
std::string toolExecutionResultSummary(const std::string& content, bool is_error);
std::pair<std::string, bool> parseToolExecutionResultSummary(const std::string& summary);

/// Moves every call of every assistant message next to exactly one result (the ones that
/// follow it, then later ones moved up, then placeholders). Returns the input unchanged when
/// no message holds a tool call.
std::vector<provider::Message> repairDanglingToolCalls(std::vector<provider::Message> messages);
/// Positions of the last two messages that are not system-injected (-1 for none), last first.
std::pair<int, int> selectCacheMarkers(const std::vector<provider::Message>& messages);
/// A copy of `messages` with an "ephemeral" marker on the last block of the messages at the
/// two positions (or on the content text moved into a block).
std::vector<provider::Message> applyCacheMarkers(const std::vector<provider::Message>& messages,
                                                 int second_to_last, int last);
/// The same markers set on `messages` itself, for a list that is already the request's own.
void markCacheBlocks(std::vector<provider::Message>& messages, int second_to_last, int last);
/// The file-name token of a spill file.
std::string contextGuardSpillToken(std::string_view text, std::string_view fallback);
/// Keeps the 50 newest files of the spill folder.
void pruneContextGuardSpills(const std::string& dir);
int64_t clampMaxTokensToContext(int64_t max_tokens, int64_t window, int64_t estimate);
/// "Retrying...", or "Retrying (attempt %d/%d)" with "; waiting %s" when the delay is
/// positive, then "...".
std::string retryCompatibilityStatus(int64_t attempt, int64_t max_attempts, int64_t delay_ms);

}  // namespace quarn::agent
