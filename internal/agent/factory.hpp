// The agent factory: turns a small request record into a ready agent with its registry,
// sandbox, session, model, prompt text, hooks and limits. One factory per session runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "internal/agent/config.hpp"
#include "internal/agent/services.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/sandbox/manager.hpp"

namespace quarn::sdk {
class Builder;
}

namespace quarn::agent {

class AgentManager;
class TeamMailbox;

/// An isolated git worktree asked for a child.
struct WorktreeSpec {
  /// Empty lets the worktree provider choose.
  std::string Name;
  /// Reuse an existing worktree of that name.
  bool Reuse = false;
  /// Fall back to the unchanged work directory when the worktree cannot be had.
  bool Optional = false;
  friend bool operator==(const WorktreeSpec&, const WorktreeSpec&) = default;
};

/// A model choice recorded in a session.
struct ModelChange {
  std::string Provider;
  std::string ModelID;
};

/// What the factory reads of a session besides the log: the newest model and thinking-level
/// choices recorded in it. A session log that records them implements this too; the factory
/// finds it with dynamic_cast. Safe from any thread.
class SessionChoices {
 public:
  virtual ~SessionChoices() = default;
  virtual std::optional<ModelChange> GetLatestModelChange() const = 0;
  virtual std::optional<std::string> GetLatestThinkingLevelChange() const = 0;
};

/// Makes the session log of an agent built without one: for the work directory and session
/// directory, marked as a sub-agent's when `sub_agent`. Must open nothing (the log creates
/// its session on the first write). Null (or an absent function) runs the agent without a
/// session log.
using SessionFactory = std::function<std::shared_ptr<SessionLog>(
    const std::string& work_dir, const std::string& session_dir, bool sub_agent)>;

/// Maps a requested mode to the effective one for a session; an error refuses the mode.
using ModeResolver =
    std::function<Result<std::string>(const std::shared_ptr<SessionLog>&, const std::string&)>;
/// Builds a per-session before-tool-call hook, or none.
using SessionHookBuilder = std::function<BeforeToolCallFunc(const std::shared_ptr<SessionLog>&)>;

/// The request to build one agent.
struct AgentOptions {
  /// Empty lets the loop (or the agent manager) choose one.
  AgentID ID;
  /// Non-empty makes the agent a sub-agent.
  AgentID ParentID;
  // Recorded by the agent manager; the factory does not read them.
  std::string MemberID;
  std::string ExpertID;
  std::string MemberDisplayName;
  std::string MemberEmoji;
  std::string MemberRole;
  /// Empty means "yolo" (the agent manager fills a child's from its parent first).
  std::string Mode;
  /// Absent takes the factory's model, or the session's latest model choice.
  provider::ModelPtr Model;
  /// Empty takes the process's current directory. A child's must lie inside its parent's
  /// workspace, unless WorkDirTrusted.
  std::string WorkDir;
  /// The work directory comes from configuration (a team member's fixed directory), not from
  /// a model, and is not confined to the parent's workspace.
  bool WorkDirTrusted = false;
  /// The built-in tools instead of the default set.
  std::vector<std::string> Tools;
  /// Resolved by the agent manager before the factory runs; not read by the factory.
  std::optional<WorktreeSpec> Worktree;
  /// Removed after registration, in order; unknown names are ignored.
  std::vector<std::string> ExcludeTools;
  /// Appended to the project-context text.
  std::string SystemPromptExtra;
  /// Loop iteration limit; 0 means 200, below 0 none.
  int64_t MaxIterations = 0;
  std::string ToolExecutionMode;
  /// Used when 1 or more.
  int64_t MaxToolConcurrency = 0;
  /// Absent: a fresh session log from the factory's SessionFactory.
  std::shared_ptr<SessionLog> Session;
  /// A sub-agent without a parent entry (session choice and mailbox hooks).
  bool IsSubAgent = false;
  ApprovalHandlerFunc ApprovalHandler;
  /// A sub-agent that still gets the mailbox hooks.
  bool OwnsSessionMailbox = false;
  /// An auxiliary agent never gets the mailbox hooks.
  bool AuxiliaryRole = false;
  std::optional<bool> MultiAgent;
  std::optional<bool> DelegateMode;
  std::optional<bool> Workflows;
  /// Messages handed to the agent between its turns (the agent manager's queue of follow-up
  /// messages for a child whose run is in progress); absent for none.
  std::function<std::vector<provider::Message>()> Steering;
};

/// What NewAgentFactoryWithOptions takes besides its positional arguments.
struct AgentFactoryOptions {
  config::CompactionSettings CompactionSettings;
  ApprovalHandlerFunc ApprovalHandler;
  bool MultiAgentEnabled = false;
  bool DelegateEnabled = false;
  bool WorkflowsEnabled = false;
  std::string ProviderName;
  /// Absent: loaded from the allow files.
  std::shared_ptr<config::AllowConfig> Allow;
  BeforeToolCallFunc BeforeToolCall;
  BeforeToolExecuteFunc BeforeToolExecute;
  std::string ForcedMode;
  ModeResolver ResolveMode;
  SessionHookBuilder BeforeToolCallForSession;
  std::string ExpertIdentity;
  std::string ExpertRoster;
  // Seams to the subsystems that write prompts and store sessions.
  SystemPromptBuilder BuildSystemPrompt;
  /// Absent (or an absent function): agents built without a session run without a log;
  /// NewManagerSessionFactory gives them stored sessions.
  SessionFactory NewSession;
  /// Absent: the sessions database's records for agents whose session log is a stored
  /// session's (ManagerSessionLog), none for the others.
  std::shared_ptr<ToolExecutionStore> ToolExecutions;
  /// Absent: the sessions database's Responses archive, on the same rule.
  std::shared_ptr<provider::ResponseStore> ResponseStorage;
};

/// Builds the agents of one session runtime. Create only reads the factory, so it may run on
/// any thread; the agent manager sets the manager, mailbox and member-wait fields under its
/// own lock and replaces its factory by modified copies (agents keep what they were built
/// with).
class AgentFactory {
 public:
  AgentFactory() = default;

  /// One agent; never fails and never returns null. See the sub-agent rules in the .cpp.
  std::shared_ptr<sdk::Agent> Create(const AgentOptions& options) const;

  /// A copy that builds children of the agent configured by `parent`: provider, vendor,
  /// model, settings, allow list, context texts, compaction settings, approval handler,
  /// hooks, forced mode and tool-execution limits are the parent's.
  std::shared_ptr<AgentFactory> withParentRuntimeConfig(const AgentLoopConfig& parent) const;

  /// The forced mode when set; else the resolver's answer; else `mode` unchanged.
  Result<std::string> resolveAgentMode(const std::shared_ptr<SessionLog>& session,
                                       const std::string& mode) const;

  /// The session log of an agent built without one (null without a SessionFactory).
  std::shared_ptr<SessionLog> defaultSession(const std::string& work_dir, bool sub_agent) const;

  /// An agent from a public builder, or null when the build fails.
  std::shared_ptr<sdk::Agent> CreateFromPublicOptions(const sdk::Builder* builder) const;

  const std::shared_ptr<provider::Provider>& Provider() const { return provider_; }
  const std::shared_ptr<const config::Settings>& Settings() const { return settings_; }

 private:
  friend std::shared_ptr<AgentFactory> NewAgentFactoryWithOptions(
      std::shared_ptr<provider::Provider>, provider::ModelPtr,
      std::shared_ptr<const config::Settings>, std::shared_ptr<sandbox::Manager>, std::string,
      std::string, AgentFactoryOptions);
  friend class AgentManager;

  std::shared_ptr<sandbox::Sandbox> sandboxForMode(const std::string& mode) const;

  std::shared_ptr<provider::Provider> provider_;
  std::string providerName_;
  provider::ModelPtr model_;
  std::shared_ptr<const config::Settings> settings_;
  std::shared_ptr<config::AllowConfig> allow_;
  std::shared_ptr<sandbox::Manager> sandboxMgr_;
  std::string extraContext_;
  std::string ruleContent_;
  config::CompactionSettings compactionSettings_;
  ApprovalHandlerFunc approvalHandler_;
  bool multiAgentEnabled_ = false;
  bool delegateEnabled_ = false;
  bool workflowsEnabled_ = false;
  /// Set only in copies made for a parent's children; empty / below 1 mean "not set".
  std::string toolExecutionMode_;
  int64_t maxToolConcurrency_ = 0;
  BeforeToolCallFunc beforeToolCall_;
  BeforeToolExecuteFunc beforeToolExecute_;
  std::string forcedMode_;
  ModeResolver resolveMode_;
  SessionHookBuilder beforeToolCallForSession_;
  std::string expertIdentity_;
  std::string expertRoster_;
  SystemPromptBuilder buildSystemPrompt_;
  SessionFactory newSession_;
  std::shared_ptr<ToolExecutionStore> toolExecutions_;
  std::shared_ptr<provider::ResponseStore> responseStorage_;
  // Set by the agent manager.
  std::weak_ptr<AgentManager> manager_;
  std::shared_ptr<TeamMailbox> memberMailbox_;
  bool memberWaitEnabled_ = false;
};

/// A factory over the given provider, default model, settings, sandbox manager (each may be
/// null), project-context text and rule text. Never fails.
std::shared_ptr<AgentFactory> NewAgentFactoryWithOptions(
    std::shared_ptr<provider::Provider> provider, provider::ModelPtr model,
    std::shared_ptr<const config::Settings> settings, std::shared_ptr<sandbox::Manager> sandbox_mgr,
    std::string extra_context, std::string rule_content, AgentFactoryOptions options);

/// The operating contract appended to every sub-agent's context text.
extern const std::string_view kSubAgentContract;

/// Gives a lead's loop the team mailbox: its drained items as steering messages and, when
/// `wait_for_members`, the follow-up step that waits for running members.
void attachMailbox(AgentLoopConfig& cfg, std::shared_ptr<TeamMailbox> mailbox,
                   bool wait_for_members);
/// Gives the loop a source of steering messages (messages sent to a child while it runs).
void attachSteering(AgentLoopConfig& cfg, std::function<std::vector<provider::Message>()> steering);

/// The build function of the embedding API: an agent from a public builder whose work
/// directory and model id Build has filled. The agent owns a session log in the builder's
/// session folder (else the platform one), created by its first message. Fails only when the sandbox asked for cannot
/// confine commands ("strict sandbox enabled but unavailable: %w").
Result<std::shared_ptr<sdk::Agent>> buildFromPublicBuilder(const sdk::Builder& builder);

}  // namespace quarn::agent
