// Turning a front end's build options and the hub's state into a ready agent, and building the
// session's sub-agent manager under the same policy and fence.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/agent/agent.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/runtime.hpp"

namespace quarn::agentruntime::session {

/// Every field may stay at its zero value unless noted.
struct AgentBuildOptions {
  agent::AgentID ID;
  /// Non-empty marks a child agent, which gets no iteration budget.
  agent::AgentID ParentID;
  /// Required; BuildAgent takes the hub's when absent.
  std::shared_ptr<provider::Provider> Provider;
  std::string ProviderName;
  /// Required; BuildAgent takes the hub's when absent.
  provider::ModelPtr Model;
  /// A private copy is made (an empty record when absent).
  std::shared_ptr<const config::Settings> Settings;
  std::shared_ptr<config::AllowConfig> Allow;
  /// BuildAgent takes the hub's when empty; "yolo" when still empty.
  std::string Mode;
  std::string ToolExecutionMode;
  int64_t MaxToolConcurrency = 0;
  std::string ExtraContext;
  std::string RuleContent;
  provider::ThinkingLevel ThinkingLevel;
  std::shared_ptr<sandbox::Manager> SandboxMgr;
  /// Present and false: no sandbox manager at all.
  std::optional<bool> SandboxEnabled;
  int64_t MaxTokens = 0;
  bool MaxTokensSet = false;
  bool MultiAgent = false;
  bool DelegateMode = false;
  bool Workflows = false;
  agent::ApprovalHandlerFunc ApprovalHandler;
  agent::ApprovalDecisionLookupFunc ApprovalDecisionLookup;
  int64_t MaxIterations = 0;
  double ContextPressure = 0;
  double BudgetPressure = 0;
  agent::IterationBudgetPolicy IterationBudget;
  agent::BeforeToolCallFunc BeforeToolCall;
  agent::BeforeToolExecuteFunc BeforeToolExecute;
  agent::AfterToolCallFunc AfterToolCall;
  agent::SteeringFunc GetSteeringMessages;
  std::string ConversationTurnID;
  std::string IntentID;
  std::string RunID;
  bool ConversationTurn = false;
  bool RuntimeOwnsTurnEnd = false;
  bool RuntimeOwnsUserEntry = false;
  std::string UserEntryID;
  bool AuxiliaryRole = false;
};

struct AgentManagerOptions {
  std::shared_ptr<SessionRuntime> Runtime;
  std::shared_ptr<provider::Provider> Provider;
  provider::ModelPtr Model;
  std::shared_ptr<const config::Settings> Settings;
  std::string ProviderName;
  std::shared_ptr<config::AllowConfig> Allow;
  bool MultiAgent = false;
  bool DelegateMode = false;
  bool Workflows = false;
  /// Gives children their worktrees; may be null.
  std::shared_ptr<agent::WorktreeProvider> WorktreeManager;
  bool WorktreePerChild = false;
};

/// The sub-agent manager of the hub: "agent runtime is required", "agent runtime settings are
/// required", "agent provider is required", "agent model is required", or the policy's error.
Result<std::shared_ptr<agent::AgentManager>> NewAgentManager(const AgentManagerOptions& options);

/// The model's own limit when set explicitly, else capped at 8192; the options' when they set
/// one.
int64_t agentTokenLimit(const provider::Model* model, bool options_set, int64_t options_tokens);

}  // namespace quarn::agentruntime::session
