// The per-session hub every front end holds: the bound session, its source and policy, and the
// run-time pieces its agents are built from. One read-write lock guards every field.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/agent/config.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agent/services.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/expert_catalog.hpp"
#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/agentruntime/session/mcp_clients.hpp"
#include "internal/agentruntime/session/runtime_services.hpp"
#include "internal/agentruntime/session/source.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {
class Manager;
}
namespace quarn::skills {
class Manager;
}
namespace quarn::tools {
class Registry;
}
namespace quarn::sandbox {
class Manager;
}
namespace quarn::agent {
class Agent;
}

namespace quarn::agentruntime::session {

inline const ErrorKind kRuntimeNil{"agent runtime is nil"};
inline const ErrorKind kRuntimeClosed{"agent runtime is closed"};
/// Changing a bound expert in place is refused; a different expert takes a fork.
inline const ErrorKind kExpertSwitchRequiresFork{"switching an expert requires a session fork"};

class SessionRuntime;
class ArtifactCollector;

/// Map from provider name to provider; replaced as a whole when it changes.
using ProviderCatalog = std::map<std::string, std::shared_ptr<provider::Provider>>;

struct SessionConfigOptionChoice {
  std::string value;
  std::string name;
  std::string description;  // left out when empty
};

struct SessionConfigOption {
  std::string type;  // "select" or "boolean"
  std::string id;
  std::string name;
  std::string description;  // left out when empty
  std::string category;     // left out when empty
  std::string currentValue;
  std::vector<SessionConfigOptionChoice> options;  // left out when empty
};
void to_json(ordered_json& j, const SessionConfigOptionChoice& choice);
void to_json(ordered_json& j, const SessionConfigOption& option);

/// Runs on the new hub's registry once the hub exists; runs without the hub's lock, so it may
/// call the hub.
using RegistryHook = std::function<Status(SessionRuntime& runtime)>;

/// The expert bound to a hub; built once from a bundle and replaced as a whole.
struct ExpertBinding {
  std::string ID;
  std::string Type;
  bool Team = false;
  std::shared_ptr<const ExpertBundle> Bundle;
  std::string IdentityPrompt;
  std::string RosterPrompt;
  std::vector<std::shared_ptr<agent::MemberDef>> MemberDefs;
};

/// What the resources of a hub were loaded from and with.
struct ContextResources {
  std::shared_ptr<skills::Manager> SkillsMgr;
  std::string ExtraContext;
  std::string RuleContent;
};

struct RefreshOptions {
  bool Workflows = false;
  bool Browser = false;
  std::map<std::string, bool> ActiveSkills;
};

struct MCPPolicy {
  std::vector<config::MCPServer> Servers;
  MCPCallbacks Callbacks;
  bool Optional = false;
  std::function<void(const Error&)> OnError;
};

/// A bind of an expert, prepared without the hub's lock and published under it.
struct preparedExpertResources {
  std::shared_ptr<const ExpertBinding> binding;
  std::shared_ptr<skills::Manager> skillsMgr;
  std::string extraContext;
  std::string ruleContent;
  bool hasResources = false;
};

/// The configuration a front end reads back.
struct SessionConfigSnapshot {
  std::shared_ptr<provider::Provider> Provider;
  std::string ProviderName;
  ProviderCatalog Providers;
  provider::ModelPtr Model;
  std::string Mode;
  std::string ThinkingLevel;
};

struct Capabilities {
  bool Sandbox = false;
  bool Browser = false;
  bool WebSearch = false;
};

struct AgentBuildOptions;

/// Shared by the front end and the hooks of the agents built from it; every method is safe from
/// any thread. Snapshots keep answering after Close. Create through Build or
/// AttachSessionResources (or NewSessionRuntime for a bare hub).
class SessionRuntime : public std::enable_shared_from_this<SessionRuntime> {
 public:
  /// A bare open hub: no session, no registry; used by the constructors and by tests.
  /// `services` may be null for a bare hub: every operation needing an outside service then
  /// fails clearly.
  SessionRuntime(std::string id, RuntimeSource source, std::string work_dir,
                 std::shared_ptr<agent::SessionLog> log,
                 std::shared_ptr<RuntimeLeaseValidator> leases,
                 std::shared_ptr<const RuntimeServices> services = nullptr);
  ~SessionRuntime();

  /// The bundle the hub was built with (an empty one for a bare hub). Never changes.
  const RuntimeServices& Services() const;

  // ----- Records and lifecycle -----
  /// "agent runtime is closed" once closed.
  Status ensureOpen() const;
  /// Replace the attached run pieces; not refused after Close. Null detaches.
  void SetExecution(std::shared_ptr<ExecutionRuntime> execution);
  void SetDecisions(std::shared_ptr<DecisionService> decisions);
  /// Marks the hub closed and closes its MCP clients once (outside the lock).
  void Close();
  /// Stops the attached execution within `ctx`, answers pending decisions "cancelled", then
  /// closes the hub; when the execution does not stop, returns its error and stays open.
  Status Shutdown(const Context& ctx);
  /// Binds the hub to `manager` (which must have a header); an empty source re-uses the entry
  /// source. Nothing changes when it fails.
  Status BindSession(std::shared_ptr<quarn::session::Manager> manager, RuntimeSource source);
  /// Drops the session; skills and context are reloaded for the work directory.
  Status UnbindSession();
  /// Each hook in order without the hub's lock; the first error stops.
  Status ApplyRegistryHooks(const std::vector<RegistryHook>& hooks);

  // ----- Snapshots (read lock) -----
  std::string ID() const;
  RuntimeSource Source() const;
  RuntimeSource EntrySource() const;
  ExecutionPolicy PolicySnapshot() const;
  std::string WorkDir() const;
  std::shared_ptr<quarn::session::Manager> Manager() const;
  /// The bound session's log as agents see it; null while unbound.
  std::shared_ptr<agent::SessionLog> SessionLog() const;
  std::shared_ptr<tools::Registry> Registry() const;
  std::shared_ptr<sandbox::Manager> SandboxMgr() const;
  std::shared_ptr<skills::Manager> SkillsMgr() const;
  std::string ExtraContext() const;
  std::string RuleContent() const;
  std::shared_ptr<InputMaterializer> Inputs() const;
  std::shared_ptr<AttachmentService> Attachments() const;
  std::shared_ptr<ExecutionRuntime> Execution() const;
  std::shared_ptr<DecisionService> Decisions() const;
  std::vector<std::shared_ptr<MCPClient>> MCPClients() const;
  Time LastUsed() const;
  bool IsClosed() const;

  // ----- Sources and policy -----
  /// The policy of the bound session: source conflicts and mode errors are reported.
  std::pair<PolicyResolution, std::optional<Error>> ResolvePolicy(
      std::string_view current_mode, std::string_view requested_mode,
      std::string_view default_mode) const;
  /// The policy agents are built with; a closed hub is not refused.
  Result<ExecutionPolicy> resolvedExecutionPolicy(std::string_view fallback_default_mode) const;

  // ----- Configuration -----
  /// Provider and model are required; the mode is resolved under the policy ("yolo" when
  /// blank), a blank thinking level is "medium". Nothing is recorded.
  Status ConfigureSession(std::shared_ptr<provider::Provider> provider,
                          std::string_view provider_name, provider::ModelPtr model,
                          std::string_view mode, std::string_view thinking_level);
  SessionConfigSnapshot ConfigSnapshot() const;
  /// The kept settings record of the resources; null when none.
  std::shared_ptr<const config::Settings> SettingsSnapshot() const;
  /// Both blank: the configured pair; both given: that provider and model.
  Result<std::tuple<std::shared_ptr<provider::Provider>, std::string, provider::ModelPtr>>
  ResolveProviderModel(std::string_view provider_name, std::string_view model) const;
  Capabilities CapabilitySnapshot() const;
  bool ArtifactCapabilitySnapshot() const;
  Status SetArtifactEnabled(bool enabled);
  Status ConfigureCapabilities(bool sandbox, bool browser, bool web_search);
  /// "sandbox", "browser" or "web_search"; on a bound hub the capabilities row is stored first
  /// and the hub changes only when that succeeds.
  Status SetCapabilityOption(std::string_view id, bool value);
  std::vector<std::string> AdditionalDirectoriesSnapshot() const;
  Status SetAdditionalDirectories(const std::vector<std::string>& directories);
  Status ReloadAdditionalDirectories(quarn::session::Manager* manager);
  std::vector<SessionConfigOption> ConfigOptions() const;
  /// Changes are serialised per hub; the entry is recorded before the hub takes the value.
  Status SetConfigOption(std::string_view id, std::string_view value);

  // ----- Resources -----
  Status ConnectMCP(const Context& ctx, const MCPPolicy& policy);
  Status ConnectConfiguredMCP(const Context& ctx, const MCPPolicy& policy);
  Status RefreshResources(std::shared_ptr<const config::Settings> settings,
                          const RefreshOptions& options);
  void SynchronizeCoreTools(bool browser);
  void SetBrowserEnabled(bool enabled);

  // ----- Experts -----
  std::pair<std::shared_ptr<const ExpertBinding>, std::shared_ptr<agent::TeamMailbox>>
  ExpertState() const;
  bool TeamExpertActive() const;
  std::vector<ExpertSummary> ListExperts() const;
  Result<std::shared_ptr<const ExpertBundle>> InspectExpert(std::string_view expert_id) const;
  /// Binds, unbinds (empty id) or rebinds the same expert; another expert than the persisted
  /// one fails with kExpertSwitchRequiresFork.
  Status SetExpert(std::string_view expert_id);
  SessionConfigOption expertConfigOption() const;

  // ----- Agents -----
  Result<std::shared_ptr<agent::Agent>> BuildAgent(AgentBuildOptions options);
  Result<std::shared_ptr<agent::Agent>> BuildTransientAgent(std::shared_ptr<tools::Registry> registry,
                                                            AgentBuildOptions options);

  // ---- Input, user message, attachments and artifacts (input_operations.cpp,
  // user_message.cpp, attachment_service_runtime.cpp, artifact_collector.cpp) ----
  /// Binds the session's input and attachment services (either may be null).
  void SetInputServices(std::shared_ptr<InputMaterializer> inputs,
                        std::shared_ptr<AttachmentService> attachments);
  void SetRegistry(std::shared_ptr<tools::Registry> registry);
  /// The model whose input kinds decide which media go inline; none inlines nothing.
  void SetModel(std::optional<provider::Model> model);

  /// Stores the prompt's items as input resources (drafts) and returns the submission. With no
  /// items: the text alone, without needing a session. On a failed item the drafts stored so
  /// far are discarded and the item's error returned.
  [[nodiscard]] Result<InputSubmission> AcceptInput(const Context& ctx, std::string_view run_id,
                                                    std::string_view text,
                                                    const std::vector<InputIngress>& items);
  /// One item stored ahead of its prompt (a pasted image).
  [[nodiscard]] Result<PreparedInput> PrepareInput(const Context& ctx, const InputIngress& item);
  /// A submission of items prepared earlier; refuses deleted and missing ones.
  [[nodiscard]] Result<InputSubmission> AttachPreparedInput(
      const Context& ctx, std::string_view text, const std::vector<PreparedInput>& items);
  /// Discards the submission's drafts, ignoring every failure (bound ones stay).
  void DiscardInput(const Context& ctx, const InputSubmission& submission);
  /// Keeps a copy of each of the submission's files as a session attachment of `run_id` with
  /// the status "accepted", where attachment listings show what the user sent. Stops at the
  /// first failure (the copies made so far stay); without files nothing is needed.
  [[nodiscard]] Status RecordInputAttachments(const Context& ctx, std::string_view run_id,
                                              const InputSubmission& submission);
  /// Cleanup of the session's resources; works on a closed runtime too.
  [[nodiscard]] Result<int> CleanupInputResources(const Context& ctx, Time now);
  /// The provider user message: text, input manifest, inline audio and video the model
  /// accepts, and the knowledge-base block. Writes nothing.
  [[nodiscard]] Result<provider::Message> BuildUserMessage(const Context& ctx,
                                                           const InputSubmission& submission);
  /// Registers publish_artifact for the run; null (no error) when artifacts are off. The
  /// caller closes the collector when the run ends.
  [[nodiscard]] Result<std::shared_ptr<ArtifactCollector>> BeginArtifactCollection(
      std::string_view run_id);
  /// Takes over a provider-made file as a "generated" attachment of the session.
  [[nodiscard]] Result<SessionAttachment> AcceptProviderAttachment(
      const Context& ctx, std::string_view run_id, provider::Provider* provider,
      const provider::Attachment& attachment);

 private:
  /// What the input and artifact operations read under the read lock.
  struct InputBinding {
    std::shared_ptr<InputMaterializer> inputs;
    std::shared_ptr<AttachmentService> attachments;
    std::shared_ptr<tools::Registry> registry;
    std::optional<provider::Model> model;
    std::string id;
    std::string work_dir;
    bool artifact_enabled = false;
  };
  InputBinding inputBinding() const;
  friend class ArtifactCollector;
  // ---- end of input, attachments and artifacts ----

  friend class Builder;
  friend Result<std::shared_ptr<SessionRuntime>> AttachSessionResources(
      const struct SessionResources& resources);
  friend std::shared_ptr<SessionRuntime> NewBaseSessionRuntime(
      const struct BaseRuntimeOptions& options);
  friend agent::BeforeToolExecuteFunc beforeToolExecuteForRuntime(
      std::shared_ptr<SessionRuntime> runtime);
  friend void SynchronizeToolGroups(const SessionRuntime* runtime,
                                    const std::shared_ptr<tools::Registry>& registry,
                                    const struct ToolGroupOptions& options,
                                    const std::shared_ptr<agent::AgentManager>& manager);
  friend Result<std::shared_ptr<agent::AgentManager>> NewAgentManager(
      const struct AgentManagerOptions& options);

  Result<std::shared_ptr<agent::Agent>> buildAgent(std::shared_ptr<tools::Registry> registry,
                                                   std::shared_ptr<agent::SessionLog> log,
                                                   bool main_agent, AgentBuildOptions options);
  void synchronizeCoreToolsLocked(bool browser, const std::shared_ptr<const config::Settings>& s);
  void applySandboxChoiceLocked();
  Status rehydrateBoundResources();
  Status refreshExpertBinding();
  Result<preparedExpertResources> prepareExpertResources(std::string_view expert_id);
  Result<preparedExpertResources> prepareBoundSessionResources(
      const std::shared_ptr<quarn::session::Manager>& manager);
  Result<preparedExpertResources> prepareResourcesForBundle(
      std::shared_ptr<const ExpertBundle> bundle, const std::string& work_dir);
  Status publishPreparedExpertResources(const preparedExpertResources& prepared);
  void publishPreparedExpertResourcesLocked(const preparedExpertResources& prepared);
  Status reloadPersistedConfig(quarn::session::Manager* manager);
  Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> providerByName(
      std::string_view name) const;
  std::shared_ptr<ExpertCenter> expertCenterLocked() const;

  mutable std::shared_mutex mu_;
  bool closed_ = false;                                        // guarded by mu_
  std::string id_;                                             // guarded by mu_
  RuntimeSource source_;                                       // guarded by mu_
  RuntimeSource entry_source_;                                 // guarded by mu_
  ExecutionPolicy policy_;                                     // guarded by mu_
  std::string work_dir_;                                       // guarded by mu_
  std::shared_ptr<quarn::session::Manager> manager_;           // guarded by mu_
  std::shared_ptr<agent::SessionLog> log_;                     // guarded by mu_
  std::shared_ptr<InputMaterializer> inputs_;                  // guarded by mu_
  std::shared_ptr<AttachmentService> attachments_;             // guarded by mu_
  std::shared_ptr<tools::Registry> registry_;                  // guarded by mu_
  std::shared_ptr<sandbox::Manager> sandbox_mgr_;              // guarded by mu_
  std::shared_ptr<skills::Manager> skills_mgr_;                // guarded by mu_
  std::vector<std::shared_ptr<MCPClient>> mcp_clients_;        // guarded by mu_
  std::string extra_context_;                                  // guarded by mu_
  std::string rule_content_;                                   // guarded by mu_
  Time last_used_;                                             // guarded by mu_
  std::shared_ptr<ExecutionRuntime> execution_;                // guarded by mu_
  std::shared_ptr<DecisionService> decisions_;                 // guarded by mu_
  std::shared_ptr<provider::Provider> provider_;               // guarded by mu_
  std::string provider_name_;                                  // guarded by mu_
  std::shared_ptr<const ProviderCatalog> providers_;           // guarded by mu_
  provider::ModelPtr model_;                                   // guarded by mu_
  std::string mode_;                                           // guarded by mu_
  std::string thinking_level_;                                 // guarded by mu_
  std::vector<std::string> additional_directories_;            // guarded by mu_
  bool sandbox_enabled_ = false;                               // guarded by mu_
  bool browser_enabled_ = false;                               // guarded by mu_
  bool web_search_enabled_ = false;                            // guarded by mu_
  bool artifact_enabled_ = false;                              // guarded by mu_
  std::shared_ptr<const ExpertBinding> expert_;                // guarded by mu_
  std::shared_ptr<agent::TeamMailbox> mailbox_;                // guarded by mu_
  std::shared_ptr<ExpertCenter> expert_center_;                // guarded by mu_
  std::shared_ptr<const config::Settings> resource_settings_;  // guarded by mu_
  bool resource_workflows_ = false;                            // guarded by mu_
  bool resource_browser_ = false;                              // guarded by mu_
  bool image_generation_tool_ = false;                         // set at construction
  std::shared_ptr<RuntimeLeaseValidator> leases_;              // set once
  std::shared_ptr<const RuntimeServices> services_;            // set once, never null
  // Serialises configuration changes (reload, record, commit) so that memory and the session
  // log agree on the last change; taken before mu_, never while mu_ is held.
  mutable std::mutex config_mu_;
};

/// "agent runtime is nil" for a null runtime, else ensureOpen.
Status ensureOpen(const SessionRuntime* runtime);

/// The lease check of the session catalogue, for hubs built by Build and AttachSessionResources.
std::shared_ptr<RuntimeLeaseValidator> DefaultRuntimeLeaseValidator();

/// The channel screening over `policy`, then `inner` (may be empty) when the call passes. A
/// refused call is first shown to `refused` (may be empty; its answer is not asked for), so
/// the approval policy of a channel run can record it and tell the chat.
agent::BeforeToolCallFunc beforeToolCallForPolicy(ExecutionPolicy policy,
                                                  agent::BeforeToolCallFunc inner,
                                                  agent::ApprovalHandlerFunc refused = nullptr);
/// Refuses a side-effecting tool unless this process still runs that run of the session and
/// holds its lease. The hook keeps the runtime alive.
agent::BeforeToolExecuteFunc beforeToolExecuteForRuntime(std::shared_ptr<SessionRuntime> runtime);
/// `first`, and unless it blocks, `second`.
agent::BeforeToolExecuteFunc composeBeforeToolExecute(agent::BeforeToolExecuteFunc first,
                                                      agent::BeforeToolExecuteFunc second);
agent::ToolCallBlockResult blockToolExecutionFence(std::string_view reason);

}  // namespace quarn::agentruntime::session
