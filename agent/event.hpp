// The events of an agent run as the embedding API delivers them.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.hpp"
#include "internal/util/channel.hpp"

namespace quarn::sdk {

/// The kind of an event. The numbers are the API's own and never change; they differ from
/// the system's internal numbering from 24 on.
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
  kCompactionStart = 24,
  kCompactionEnd = 25,
  kContextPressure = 26,
  kBudgetPressure = 27,
  kRetry = 28,
  kRunFinished = 29,
};

/// One event of a run. A type fills only the fields that belong to it; the identity fields
/// (AgentID to MemberRole) name the sub-agent whose event was forwarded into its parent's run.
struct Event {
  sdk::AgentID AgentID;
  EventType Type = EventType::kRunStart;
  std::string MemberID;
  std::string ExpertID;
  std::string MemberDisplayName;
  std::string MemberEmoji;
  std::string MemberRole;
  std::vector<sdk::Message> Messages;
  sdk::Message TurnMessage;
  std::vector<sdk::Message> TurnToolResults;
  sdk::Message Message;
  std::string TextDelta;
  std::string ThinkDelta;
  std::optional<sdk::HostedItem> HostedItem;
  std::optional<ToolCallBlock> ToolCall;
  std::string ToolCallID;
  std::string ToolName;
  std::optional<sdk::ToolArgs> ToolArgs;
  std::string ToolResult;
  std::optional<FileDiff> ToolDiff;
  std::optional<sdk::Error> ToolError;
  std::string ToolExecutionState;
  std::vector<ToolImage> ToolImages;
  std::any PartialResult;
  std::optional<TaskPlan> Plan;
  std::string ApprovalID;
  std::string ApprovalTool;
  std::optional<sdk::ToolArgs> ApprovalArgs;
  bool ApprovalResult = false;
  std::string QuestionID;
  std::string QuestionText;
  std::vector<std::string> QuestionOptions;
  std::string QuestionContext;
  std::string QuestionAnswer;
  std::string StatusMessage;
  std::string ResponseStateFailureClass;
  bool RetryStatus = false;
  int64_t RetryAttempt = 0;
  int64_t RetryMaxAttempts = 0;
  int64_t RetryAfterMS = 0;
  int64_t RetryMaxTokens = 0;
  std::string RetryReason;
  bool RetryContinue = false;
  bool Done = false;
  std::string StopReason;
  std::optional<sdk::Error> Error;
  TaskStatus Status;
  std::optional<sdk::Usage> Usage;
  std::vector<Attachment> Attachments;
  std::optional<sdk::ContextUsage> ContextUsage;
};

/// A run's events. The run closes the queue after its last event; the reader takes events
/// until Recv returns nothing. A reader that stops early holds the run up, so read to the end.
using EventQueue = std::shared_ptr<quarn::Channel<Event>>;

}  // namespace quarn::sdk
