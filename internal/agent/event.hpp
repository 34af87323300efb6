// The events of an agent run, the channel that carries them and the run's event sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/usage.hpp"
#include "internal/tools/results.hpp"
#include "internal/tools/tool.hpp"
#include "internal/util/channel.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {

using AgentID = std::string;
/// Outcome of a run: "success", "canceled", "incomplete" or "error".
using TaskStatus = std::string;

/// The kind of an event. The numbers are a contract with every consumer and never change.
/// The loop never sends kMessageUpdate, kToolExecutionUpdate, kApprovalResolved or
/// kQuestionAnswered.
enum class EventType : int {
  kRunStart = 0,
  kAgentEnd = 1,
  kTurnStart = 2,
  kTurnEnd = 3,
  kMessageStart = 4,
  kMessageUpdate = 5,
  kMessageEnd = 6,
  kTextDelta = 7,
  kThinkDelta = 8,
  kHostedItem = 9,
  kToolCall = 10,
  kToolExecutionStart = 11,
  kToolExecutionUpdate = 12,
  kToolExecutionEnd = 13,
  kToolResult = 14,
  kApprovalRequest = 15,
  kApprovalResolved = 16,
  kQuestion = 17,
  kQuestionAnswered = 18,
  kPlanUpdate = 19,
  kStatusMessage = 20,
  kDone = 21,
  kError = 22,
  kUsage = 23,
  kRetry = 24,
  kCompactionStart = 25,
  kCompactionEnd = 26,
  kContextPressure = 27,
  kBudgetPressure = 28,
  kRunFinished = 29,
};

/// An image of a tool result, as shown to the user.
struct ToolImage {
  std::string MimeType;
  std::string Data;
  friend bool operator==(const ToolImage&, const ToolImage&) = default;
};

/// One event of a run, passed by value. A type sets only the fields its row lists (see the
/// EventType comments in the code that sends it); the identity fields AgentID to MemberRole
/// are filled when a sub-agent's event is forwarded into its parent's stream.
struct Event {
  EventType Type = EventType::kRunStart;
  std::string AgentID{};  // an AgentID
  std::string MemberID{};
  std::string ExpertID{};
  std::string MemberDisplayName{};
  std::string MemberEmoji{};
  std::string MemberRole{};
  std::vector<provider::Message> Messages{};  // agent end: the whole conversation
  provider::Message TurnMessage{};
  std::vector<provider::Message> TurnToolResults{};
  provider::Message Message{};
  std::string TextDelta{};
  std::string ThinkDelta{};
  std::optional<provider::HostedItem> HostedItem{};
  std::optional<provider::ToolCallBlock> ToolCall{};
  std::string ToolCallID{};
  std::string ToolName{};
  std::optional<tools::ToolArgs> ToolArgs{};
  std::string ToolResult{};
  std::optional<tools::FileDiff> ToolDiff{};
  std::optional<quarn::Error> ToolError{};
  /// "reused", "interrupted" or empty.
  std::string ToolExecutionState{};
  std::vector<ToolImage> ToolImages{};
  std::optional<tools::TaskPlan> Plan{};
  std::string ApprovalID{};
  std::string ApprovalTool{};
  std::optional<tools::ToolArgs> ApprovalArgs{};
  std::string QuestionID{};
  std::string QuestionText{};
  std::vector<std::string> QuestionOptions{};
  std::string QuestionContext{};
  std::string StatusMessage{};
  std::string ResponseStateFailureClass{};
  bool RetryStatus = false;
  int64_t RetryAttempt = 0;
  int64_t RetryMaxAttempts = 0;
  int64_t RetryAfterMS = 0;
  int64_t RetryMaxTokens = 0;
  std::string RetryReason{};
  bool RetryContinue = false;
  bool Done = false;  // true only on run finished
  std::string StopReason{};
  std::optional<quarn::Error> Error{};
  std::string AssistantEntryID{};
  provider::Message AssistantMessage{};
  TaskStatus Status{};
  std::optional<provider::Usage> Usage{};
  std::vector<provider::Attachment> Attachments{};
  std::optional<context::ContextUsage> ContextUsage{};
  std::string PressureMessage{};
  std::string PressureType{};  // "context" or "budget"
  double PressurePercent = 0;
};

/// The channel of a run's events. The run thread alone closes it, after the closing events.
using EventChannel = std::shared_ptr<Channel<Event>>;
inline constexpr size_t kEventChannelCapacity = 100;

/// A run's channel of kEventChannelCapacity, its reader woken per batch of a burst (an
/// answer's deltas) rather than per event.
inline EventChannel MakeEventChannel() { return MakeBurstChannel<Event>(kEventChannelCapacity); }

/// The send side of one run's channel for threads other than the run thread (sub-agent
/// forwarders, background tool calls). Sealing wakes every waiting sender; after seal returns
/// no send can reach the channel, so the run thread may close it. Safe from any thread.
class eventSink {
 public:
  explicit eventSink(EventChannel ch);
  eventSink(const eventSink&) = delete;
  eventSink& operator=(const eventSink&) = delete;

  /// Waits until the channel takes `ev` (true), or `ctx` ends or the sink is sealed (false).
  bool send(const Context& ctx, Event ev);
  /// Called once by the run thread at the end of the run.
  void seal();

 private:
  std::shared_mutex mu_;  // read: a send in progress; write: sealing
  EventChannel ch_;
  Context seal_ctx_;
  CancelFunc seal_;
  bool closed_ = false;  // guarded by mu_
};

std::shared_ptr<eventSink> newEventSink(EventChannel ch);

// Run-scoped values of a tool call's context, read by tools of other subsystems.
Context ContextWithAgentID(const Context& ctx, AgentID id);
std::optional<AgentID> AgentIDFromContext(const Context& ctx);
Context ContextWithEventChan(const Context& ctx, EventChannel ch);
EventChannel EventChanFromContext(const Context& ctx);
Context contextWithEventSink(const Context& ctx, std::shared_ptr<eventSink> sink);
std::shared_ptr<eventSink> eventSinkFromContext(const Context& ctx);
/// The run's context (the parent of a tool call's bounded context).
Context ContextWithParentRunContext(const Context& ctx, const Context& run_ctx);
std::optional<Context> ParentRunContextFromContext(const Context& ctx);
Context ContextWithParentMode(const Context& ctx, std::string mode);
std::optional<std::string> ParentModeFromContext(const Context& ctx);
Context ContextWithWorkDir(const Context& ctx, std::string work_dir);
/// The work directory, untrimmed, when the context carries one that is not blank.
std::optional<std::string> WorkDirFromContext(const Context& ctx);

// Deep copies: every content block's records are copied; attachment lists are shared values.
provider::ContentBlock cloneContentBlock(const provider::ContentBlock& block);
provider::Message cloneMessage(const provider::Message& message);
std::vector<provider::Message> cloneMessages(const std::vector<provider::Message>& messages);

}  // namespace quarn::agent
