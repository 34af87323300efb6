// The configuration of an agent, its loop settings and the records its hooks receive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/event.hpp"
#include "internal/agent/follow_ups.hpp"
#include "internal/agent/iteration_budget.hpp"
#include "internal/agent/services.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/response_store.hpp"
#include "internal/provider/tool_definition.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/tools/tool.hpp"

namespace quarn::agent {

/// The view of the conversation given to hooks and to the embedding API.
struct AgentContext {
  std::string SystemPrompt;
  std::vector<provider::Message> Messages;
  std::vector<provider::ToolDefinition> Tools;
};

/// A recorded approval decision, when there is one.
struct ApprovalDecision {
  bool Approved = false;
  bool Found = false;
};

/// Answers an approval without asking (tool-call id, tool name, arguments). Called from the
/// run thread and from parallel tool threads at once.
using ApprovalHandlerFunc =
    std::function<bool(const std::string&, const std::string&, const tools::ToolArgs&)>;
using ApprovalDecisionLookupFunc = std::function<ApprovalDecision(
    const std::string&, const std::string&, const tools::ToolArgs&)>;

struct Config {
  AgentID ID;  // empty: "agent-<Unix nanoseconds>"
  AgentID ParentID;
  std::shared_ptr<provider::Provider> Provider;
  /// Provider id of the configuration (image hint, image budget, usage statistics).
  std::string Vendor;
  provider::ModelPtr Model;
  /// "agent", "plan", "yolo" or "os".
  std::string Mode;
  provider::ThinkingLevel ThinkingLevel;
  int64_t MaxTokens = 0;
  bool MaxTokensUserSet = false;
  std::shared_ptr<sandbox::Manager> SandboxMgr;
  std::shared_ptr<const config::Settings> Settings;
  std::shared_ptr<config::AllowConfig> Allow;
  /// The session log; absent for runs that keep no session.
  std::shared_ptr<SessionLog> Session;
  /// The exactly-once records of tool executions; claims are made only with a session.
  std::shared_ptr<ToolExecutionStore> ToolExecutions;
  /// The archive of Responses turns and the session's response lineage; used with a
  /// session and a provider of the Responses API.
  std::shared_ptr<provider::ResponseStore> ResponseStorage;
  /// Writes the frozen system prompt; prompt::BuildSystemPromptWithOptions when absent.
  SystemPromptBuilder BuildSystemPrompt;
  std::string ExtraContext;
  std::string RuleContent;
  std::string ExpertIdentity;
  std::string ExpertRoster;
  config::CompactionSettings CompactionSettings;
  ApprovalHandlerFunc ApprovalHandler;
  ApprovalDecisionLookupFunc ApprovalDecisionLookup;
  bool MultiAgent = false;
  bool DelegateMode = false;
  bool Workflows = false;
  std::string ConversationTurnID;
  std::string IntentID;
  std::string RunID;
  bool ConversationTurn = false;
  bool RuntimeOwnsTurnEnd = false;
  bool RuntimeOwnsUserEntry = false;
  std::string UserEntryID;
};

/// What the after-turn hooks receive: deep copies, so a hook cannot change the agent.
struct ShouldStopAfterTurnContext {
  provider::Message Message;
  std::vector<provider::Message> ToolResults;
  std::optional<AgentContext> Context;
  std::vector<provider::Message> NewMessages;
};
struct PrepareNextTurnContext : ShouldStopAfterTurnContext {};

/// Replaces the agent's own values where present (an empty level replaces nothing).
struct TurnUpdate {
  std::optional<AgentContext> Context;
  provider::ModelPtr Model;
  provider::ThinkingLevel ThinkingLevel;
};

struct ToolCallBlockResult {
  bool Block = false;
  std::string Reason;
};

struct BeforeToolCallContext {
  provider::Message AssistantMessage;  // left empty
  provider::ToolCallBlock ToolCall;
  tools::ToolArgs Args;
  std::optional<AgentContext> Context;
};

struct BeforeToolExecuteContext {
  provider::ToolCallBlock ToolCall;
  tools::ToolArgs Args;
  std::optional<AgentContext> Context;
  /// The context the tool will run with.
  quarn::Context ExecutionContext;
  std::string RunID;
  /// The claimed record's key; empty without a record.
  std::string ExecutionKey;
  bool SideEffecting = false;
};

struct ToolCallResult {
  std::string Content;
  bool IsError = false;
  bool Terminate = false;
};

struct AfterToolCallContext {
  provider::Message AssistantMessage;  // left empty
  provider::ToolCallBlock ToolCall;
  tools::ToolArgs Args;
  ToolCallResult Result;
  bool IsError = false;
  std::optional<AgentContext> Context;
};

using ShouldStopAfterTurnFunc = std::function<bool(const ShouldStopAfterTurnContext&)>;
using PrepareNextTurnFunc = std::function<std::optional<TurnUpdate>(const PrepareNextTurnContext&)>;
/// The tool hooks run on the thread of the call, several at once in parallel execution.
using BeforeToolCallFunc =
    std::function<std::optional<ToolCallBlockResult>(const BeforeToolCallContext&)>;
using BeforeToolExecuteFunc =
    std::function<std::optional<ToolCallBlockResult>(const BeforeToolExecuteContext&)>;
using AfterToolCallFunc = std::function<std::optional<ToolCallResult>(const AfterToolCallContext&)>;

struct AgentLoopConfig : Config {
  /// When not blank, the trimmed text replaces Mode.
  std::string ForcedMode;
  /// "sequential" or "parallel"; empty takes the settings' mode.
  std::string ToolExecutionMode;
  /// Parallel tool calls at most; below 1 takes the settings' value (10 by default).
  int64_t MaxToolConcurrency = 0;
  /// Turn limit of a run; 0 becomes 200, below 0 means none.
  int64_t MaxIterations = 0;
  /// When enabled, replaces MaxIterations by a renewable limit and bounds the run's
  /// wall-clock time.
  IterationBudgetPolicy IterationBudget;
  /// The clock the wall-clock limit is measured with; the steady clock when absent.
  std::function<std::chrono::steady_clock::time_point()> WallClock;
  /// Steering messages, injected at the top of every attempt and after every tool turn.
  SteeringFunc GetSteeringMessages;
  /// Follow-up messages, asked for after every final answer; any keep the run going.
  FollowUpFunc GetFollowUpMessages;
  ShouldStopAfterTurnFunc ShouldStopAfterTurn;
  PrepareNextTurnFunc PrepareNextTurn;
  BeforeToolCallFunc BeforeToolCall;
  BeforeToolExecuteFunc BeforeToolExecute;
  AfterToolCallFunc AfterToolCall;
  /// Fraction of the context window that triggers the context-pressure notice (0: 0.55).
  double ContextPressureThreshold = 0;
  /// Fraction of turns remaining that triggers the budget-pressure notice (0: 0.2).
  double BudgetPressureThreshold = 0;
  /// Tool turns in a row without text before the stuck warning (below 1: 95).
  int64_t MaxConsecutiveNoText = 0;
};

/// `first` then, unless it blocks, `second`.
BeforeToolCallFunc composeBeforeToolCall(BeforeToolCallFunc first, BeforeToolCallFunc second);

}  // namespace quarn::agent
