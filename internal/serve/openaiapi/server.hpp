// The record behind every handler of the API server: the current configuration, settings,
// provider and model, the sandbox and skills of the default work directory, and the services
// of the composition root. Replaceable fields sit under one reader-writer lock; readers copy
// the pointer under the read lock and use the value after it, since values are replaced,
// never changed in place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/agentruntime/execution/stop.hpp"
#include "internal/agentruntime/session/runtime_services.hpp"
#include "internal/agentruntime/session/source.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/serve/openaiapi/active_sessions.hpp"
#include "internal/serve/openaiapi/api_session.hpp"
#include "internal/serve/openaiapi/approval.hpp"
#include "internal/serve/openaiapi/auth.hpp"
#include "internal/serve/openaiapi/broker/broker.hpp"
#include "internal/serve/openaiapi/commands.hpp"
#include "internal/serve/openaiapi/config/config.hpp"
#include "internal/serve/openaiapi/run_manager.hpp"
#include "internal/serve/openaiapi/session_capabilities.hpp"
#include "internal/serve/openaiapi/session_pool.hpp"
#include "internal/serve/openaiapi/session_trajectory.hpp"
#include "internal/serve/openaiapi/transcript.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/projects.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::sandbox {
class Manager;
}
namespace quarn::skills {
class Manager;
}
namespace quarn::provider::openai {
class ResponsesRunManager;
}
namespace quarn::agentruntime::execution {
class RecoveryCoordinator;
}
namespace quarn::agentruntime::session {
class WorktreeManager;
}
namespace quarn::agent {
class AgentManager;
}
namespace quarn::cron {
class CronStore;
class Scheduler;
}  // namespace quarn::cron
namespace quarn::tools {
class Registry;
}
namespace quarn::provider {
struct HostedItem;
}
namespace quarn::agent {
struct Event;
class Agent;
}  // namespace quarn::agent
namespace quarn::agentruntime::execution {
class DecisionService;
struct DecisionRequest;
struct DecisionResolution;
}  // namespace quarn::agentruntime::execution

namespace quarn::serve::openaiapi {

struct backgroundRunOptions;
class onceRelease;
struct retryRunContext;
struct ExpertSummary;
struct ExpertDetail;
struct SessionExpertState;
struct SkillHubRuntimeInfo;
struct SkillHubSessionState;

using RunCompleteFunc =
    std::function<void(const std::string& session_id, const std::string& run_id,
                       const std::string& status, const std::string& error_text)>;

/// The skills and prompt context of one work directory.
struct WorkDirContext {
  std::shared_ptr<skills::Manager> skills;
  std::string extraContext;
};
/// Builds it (the workflow skill first when `workflows`). Errors: "create workflow skill: %w"
/// and the loaders'.
[[nodiscard]] Result<WorkDirContext> buildWorkDirContext(
    const quarn::config::Settings& settings, const std::string& work_dir, bool workflows,
    bool browser, const agentruntime::session::RuntimeServices& services);

/// The provider and model ids to create, by the options, the API configuration and the
/// settings.
std::pair<std::string, std::string> chooseProviderAndModel(const std::string& provider_override,
                                                           const std::string& model_override,
                                                           const config::Config& cfg,
                                                           const quarn::config::Settings& settings);

/// The Responses background-run driver of an "openai-responses" provider; null for others.
/// Its runs name the provider by `provider_id` (the adapter's name when empty).
std::shared_ptr<provider::openai::ResponsesRunManager> responsesRunsFor(
    const std::shared_ptr<provider::Provider>& p, const std::string& session_dir,
    const std::string& provider_id = "");

class Server {
 public:
  struct Parts {
    std::shared_ptr<const config::Config> cfg;
    std::shared_ptr<const quarn::config::Settings> settings;
    std::shared_ptr<quarn::config::AllowConfig> allow;
    std::string version;
    std::shared_ptr<provider::Provider> provider;
    std::string providerName;
    std::string providerOverride, modelOverride;
    provider::ModelPtr model;
    std::shared_ptr<sandbox::Manager> sandboxMgr;
    std::shared_ptr<skills::Manager> skillsMgr;
    std::string extraContext;
    std::shared_ptr<const agentruntime::session::RuntimeServices> services;
    RunCompleteFunc runComplete;
    int64_t runSlots = 0;
    std::shared_ptr<provider::openai::ResponsesRunManager> responsesRuns;
    /// The pool's figures and clock; MaxSessions and IdleTTL default to the configuration's.
    std::optional<SessionPoolOptions> poolOptions;
    std::shared_ptr<broker::EventBroker> broker;
    std::shared_ptr<cron::CronStore> cronStore;
    std::shared_ptr<cron::Scheduler> cronScheduler;
    /// The supervisor-mode state of a session; empty answers {"sessionId", "status": "none"}.
    std::function<Result<ordered_json>(const std::string& session_id)> esmSnapshot;
    /// Where logged-out web UI cookies are kept across restarts; empty: in memory only.
    std::string logoutRecordPath;
  };
  explicit Server(Parts parts);
  ~Server();

  // ---- accessors (any thread) ----
  std::shared_ptr<const config::Config> Config() const;
  std::shared_ptr<const quarn::config::Settings> Settings() const;
  std::shared_ptr<provider::Provider> Provider() const;
  std::string ProviderName() const;
  provider::ModelPtr Model() const;
  const std::string& version() const { return version_; }
  /// A copy of the current `auth` record; disabled and empty without a configuration.
  config::AuthConfig authConfig() const;
  /// What the authentication layers share: logged-out cookies and failed attempts.
  const std::shared_ptr<WebUIAuthState>& webUIAuthState() const { return webUIAuth_; }
  bool IsWebSearchAvailable() const;
  quarn::config::SkillHubSettings SettingsSkillHub() const;
  std::string SessionDir() const;
  void SetRunCompleteObserver(RunCompleteFunc fn);
  SessionPool& pool() { return *pool_; }
  std::shared_ptr<agentruntime::execution::RecoveryCoordinator> recoveryCoordinator() const {
    return recovery_;
  }
  void setRecoveryCoordinator(std::shared_ptr<agentruntime::execution::RecoveryCoordinator> c) {
    recovery_ = std::move(c);
  }
  bool hasResponsesRuns() const;
  /// Whether a stored remote run's provider (its id, or in older rows the adapter's name,
  /// either case) is the server's current provider.
  bool isOwnRemoteProvider(std::string_view stored) const;
  /// The Responses run manager of the current provider; null unless it is "openai-responses".
  std::shared_ptr<provider::openai::ResponsesRunManager> responsesRuns() const;

  /// A run slot without waiting: (release, ok). Without a bound, always ok.
  std::pair<ReleaseFunc, bool> acquireRunSlot();

  /// Replaces the configuration and the default sandbox. Errors: "apply serve sandbox: %w",
  /// "apply session sandbox: %w".
  [[nodiscard]] Status ApplyServeConfig(std::shared_ptr<const config::Config> cfg);
  /// Replaces settings, provider, model and skills. Errors: "create provider: %w" and those
  /// of buildWorkDirContext; nothing changes on an error.
  [[nodiscard]] Status ApplySettings(std::shared_ptr<const quarn::config::Settings> settings);

  /// Relays a session change made by another process to this server's streams. The streams
  /// come with a later part of the server; until then there is nobody to tell.
  void PublishExternalSessionUpdate(const std::string& session_id);

  /// Supervisor mode as its library installs it: the snapshot, the HTTP routes and the stop of
  /// every coordinator. Without it every session reports none.
  struct ESMHooks {
    std::function<Result<ordered_json>(const std::string& session_id)> get;
    httpserver::Handler api;
    std::function<void()> shutdown;
    /// The "/esm" slash command: its reply text, or the error text to show.
    std::function<Result<std::string>(const std::string& session_id, std::string_view request)>
        command;
  };
  void setESMHooks(ESMHooks hooks);
  /// The "/esm" slash command's hook; empty while the server has no supervisor store.
  std::function<Result<std::string>(const std::string&, std::string_view)> esmCommandHook() const;
  /// The supervisor-mode route handler; empty until installed.
  httpserver::Handler esmAPIHandler() const;
  /// Stops every supervisor-mode coordinator within 2 seconds; safe to call twice.
  void shutdownESM();
  /// Recovers Responses background runs (none are started in this build).
  [[nodiscard]] Status recoverResponsesBackgroundRuns() { return Ok(); }
  /// A Responses run manager exists and the provider has background mode switched on.
  bool responsesBackgroundEnabled() const;
  /// The thread body of a web UI run handed to the provider as a Responses background run:
  /// (session, run id, release, model, mode, transcript flag, user message, the durable run's
  /// context, whose end stops the run). Installed by the background-run library; unset, every
  /// run takes the agent loop.
  using ResponsesBackgroundRunner = std::function<void(
      const APISessionPtr&, const std::string&, std::function<void()>, provider::ModelPtr,
      const std::string&, bool, provider::Message, Context)>;
  void setResponsesBackgroundRunner(ResponsesBackgroundRunner fn);
  ResponsesBackgroundRunner responsesBackgroundRunner() const;

  // ---- events (session_events.cpp) ----
  /// The server's broker (made with the server).
  std::shared_ptr<broker::EventBroker> getEventBroker();
  /// The run id comes from a map payload's string "runId"; the stream from the name.
  void publishSessionStreamEvent(const std::string& session_id, const std::string& event_name,
                                 ordered_json data);
  /// A record payload: published without a run id, whatever the record carries.
  void publishSessionStreamRecord(const std::string& session_id, const std::string& event_name,
                                  ordered_json data);
  /// The session's active run: the execution snapshot's with settings, else the pooled one's.
  std::string activeRunIDForSession(const std::string& session_id);
  /// Fills sessionId, runId and timestamp where empty (in `event`) and publishes "tool_event".
  void publishToolEvent(const std::string& session_id, ordered_json& event);
  /// Fills x_session_id, runId and timestamp where empty and publishes "transcript".
  void publishTranscriptEvent(const std::string& session_id, ordered_json& event);
  void publishSessionStreamDone(const std::string& session_id, const std::string& run_id,
                                const std::string& status);
  /// Saves the capability record and, when that worked, one event per changed value.
  [[nodiscard]] Status persistSessionCapabilitiesWithEvents(
      const APISessionPtr& session, const std::string& source, const std::string& actor,
      const std::string& run_id, const ordered_json& data, const capabilitySnapshot& previous);
  /// One stored and twice published event per changed value, in key order. Error: "save
  /// capability event: %w" (earlier events stay).
  [[nodiscard]] Status recordSessionCapabilityChanges(
      const APISessionPtr& session, const std::string& source, const std::string& actor,
      const std::string& run_id, const ordered_json& data, const capabilitySnapshot& previous);
  /// Normalises, stores (through the session's execution runtime) and publishes one run
  /// event. Errors: the policy's, "persist run error info: %w", "save run event: %w".
  [[nodiscard]] Status recordSessionRunEvent(const APISessionPtr& session,
                                             const std::string& run_id,
                                             const std::string& event_type,
                                             const std::string& status, ordered_json data,
                                             std::string source, std::string model,
                                             std::string mode);

  // ---- sessions (api_session_ops.cpp) ----
  /// Stops whatever the session runs (no expected run). "session not found" without settings
  /// or for an empty id.
  std::pair<agentruntime::execution::SessionStopResult, Status> RequestSessionStop(
      const Context& ctx, const std::string& session_id);
  std::pair<agentruntime::execution::SessionStopResult, Status> requestSessionStop(
      const Context& ctx, const std::string& session_id, const std::string& expected_run_id);
  /// "session not found" when idle; "session stop rejected: %s" for a refused stop.
  [[nodiscard]] Status CancelSessionRun(const std::string& session_id);
  void publishRuntimeSnapshot(const std::string& session_id, const SessionRuntimeSnapshot* s);
  void PublishSessionRuntime(const std::string& session_id);
  void publishSessionRuntime(const APISessionPtr& session);
  /// Where the session lives: (work directory, found). Error: the pool's ambiguity.
  [[nodiscard]] Result<std::pair<std::string, bool>> findSessionWorkDir(const std::string& id);
  /// The server-wide allow list, loaded on first use.
  std::shared_ptr<quarn::config::AllowConfig> getAllow();
  std::shared_ptr<agentruntime::session::WorktreeManager> worktreeManagerForSession(
      const std::shared_ptr<const quarn::config::Settings>& settings);
  /// The session's sub-agent manager; null when the session is null or a step fails.
  std::shared_ptr<agent::AgentManager> newAgentManagerForSession(const APISessionPtr& session);

  // ---- the session list (active_sessions.cpp) ----
  /// Live and stored sessions (those with a message), merged by id, newest first and ties by
  /// id. Never fails: a failed stored listing gives the live rows alone.
  std::vector<ActiveSessionInfo> ListActiveSessions();
  /// Writes the project and pin of a stored session; its list row. "session not found" for a
  /// session that does not open, or that the list does not show (the change stays written).
  [[nodiscard]] Result<ActiveSessionInfo> SetSessionMetadata(
      const std::string& session_id, const quarn::session::SessionMetadata& meta);
  /// Appends a "manual" title; its list row, "session not found" as above.
  [[nodiscard]] Result<ActiveSessionInfo> SetSessionTitle(const std::string& session_id,
                                                          const std::string& title);
  /// Shuts a live session down (runtime within 10 seconds, else its MCP clients), deletes it
  /// from the sessions database and forgets it; a stored-only one is deleted. False, no
  /// error, for an unknown id. Errors: the pool's ambiguity, "shutdown session runtime: %w",
  /// the deletion's.
  /// `held`: the session's mutation lease the caller already holds, under which the stored
  /// session is deleted (else one is taken for the deletion).
  [[nodiscard]] Result<bool> DeleteActiveSession(
      const std::string& session_id, const quarn::session::lease::RuntimeLeaseGuard* held = nullptr);
  /// The modes and features offered, the defaults of a new session, and what the current
  /// provider and model support.
  openaiapi::CapabilityOverview CapabilityOverview();

  // ---- slash commands (commands.cpp) ----
  /// The reply of a command typed as a message; none when the text is no command. `run_id`
  /// goes on the capability events of /mode and /delegate; `ctx` bounds /compact.
  std::optional<CommandResult> handleCommand(const Context& ctx, const APISessionPtr& session,
                                             const std::string& text, const std::string& run_id);

  // ---- trajectory and export (session_trajectory.cpp) ----
  /// The newest `limit` records (200 when 0 or less, at most 500) below the cursor. Errors:
  /// "session not found", ErrInvalidTrajectoryCursor, the stores'.
  [[nodiscard]] Result<SessionTrajectoryResponse> GetSessionTrajectory(
      const std::string& session_id, const std::string& cursor, int64_t limit);
  /// GET or HEAD: the session and, unless `include_descendants` is false, every session
  /// forked from it, as NDJSON.
  void HandleSessionExport(httpserver::ResponseWriter& w, const httpserver::Request& r,
                           const std::string& session_id);
  /// GET /api/sessions/{id}/trajectory and any method of /api/sessions/{id}/export.
  void handleSessionTrajectoryRoute(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                    const std::string& session_id, bool export_route);

  // ---- deliveries and attachments (deliveries.cpp) ----
  void HandleDeliveryFailuresAPI(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void HandleDeliveryRetryAPI(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void HandleAttachmentAPI(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // ---- the session factory (session_factory.cpp) ----
  /// A fresh id reserved for 10 minutes. Errors: "session server is not ready", "check session
  /// ID availability: %w", "allocate unique session ID: %w".
  [[nodiscard]] Result<std::string> AllocateSessionID();
  bool claimAllocatedSessionID(const std::string& id);
  bool isAllocatedSessionID(const std::string& id);
  /// The pooled, reopened or new session of (id, work directory); see the factory's notes.
  [[nodiscard]] Result<APISessionPtr> getOrCreateSession(const std::string& session_id,
                                                         const std::string& work_dir);
  /// The default session of a work directory: the one this process uses, else the stored one
  /// (which it then uses); empty when there is none yet. Errors: the store's.
  [[nodiscard]] Result<std::string> defaultSessionID(const std::string& work_dir);
  [[nodiscard]] Status validatePersistedSessionWorkDir(const std::string& work_dir);
  [[nodiscard]] Result<std::shared_ptr<agentruntime::session::SessionRuntime>>
  buildSessionResources(const std::string& work_dir);
  [[nodiscard]] Status applySessionToolOptions(const APISessionPtr& session,
                                               const SessionToolOptions* options,
                                               const std::string& run_id);
  [[nodiscard]] Status syncSessionTools(const APISessionPtr& session, bool refresh);
  void registerCronTool(const APISessionPtr& session);
  [[nodiscard]] Status refreshSessionContext(const APISessionPtr& session);
  [[nodiscard]] Status registerA2ADispatchTool(const std::shared_ptr<tools::Registry>& registry);

  // ---- capabilities (session_capabilities.cpp) ----
  [[nodiscard]] Result<SessionCapabilities> GetSessionCapabilities(const std::string& id);
  [[nodiscard]] Result<SessionCapabilities> PatchSessionCapabilities(
      const std::string& id, const SessionCapabilityPatch& patch);
  /// The session held for a change (AcquireSessionMutationUnlessHeld: the lease of work of
  /// ours going on the session, else a mutation lease; never an ended run's), or no guard
  /// when the session has no stored record yet. Errors: the lease layer's (another process's
  /// run holds the session).
  [[nodiscard]] Result<quarn::session::lease::GuardPtr> holdSessionForChange(
      const APISessionPtr& session);
  /// For callers that hold the session: no lease, pin or lock.
  [[nodiscard]] Result<SessionCapabilities> patchActiveSessionCapabilities(
      const APISessionPtr& session, const std::string& source, const std::string& actor,
      const std::string& run_id, const ordered_json& data, const SessionCapabilityPatch& patch);
  [[nodiscard]] Result<SessionRuntimeSnapshot> GetSessionRuntime(const std::string& id);
  [[nodiscard]] Result<SessionRuntimeSnapshot> PatchSessionRuntime(
      const std::string& id, const SessionRuntimePatch& patch);
  SessionCapabilities defaultSessionCapabilities(const std::string& work_dir, bool active,
                                                 bool persisted);
  SessionCapabilities capabilitiesFromSession(const APISessionPtr& session, bool active,
                                              bool persisted);
  [[nodiscard]] Status applyStoredSessionCapabilities(const APISessionPtr& session);
  [[nodiscard]] Status persistSessionCapabilities(const APISessionPtr& session);
  /// The execution policy and the effective mode of the session.
  [[nodiscard]] Result<std::pair<agentruntime::session::ExecutionPolicy, std::string>>
  resolveSessionPolicy(const APISessionPtr& session, const std::string& requested_mode);
  bool runtimeCapabilityAvailable(std::string_view name);
  SessionRuntimeSnapshot runtimeSnapshotFromCapabilities(const SessionCapabilities& caps);
  std::string currentModelID() const;
  /// The session's supervisor-mode state through the seam of Parts::esmSnapshot.
  [[nodiscard]] Result<ordered_json> GetESM(const std::string& session_id);
  capabilitySnapshot snapshotOf(const APISession& session) const;

  // ---- runs (run_lifecycle.cpp) ----
  RunManager& runManager() { return *runs_; }
  /// The run's row. "session not found" without settings, for an empty id or a missing row.
  [[nodiscard]] Result<quarn::session::SessionRun> GetRun(const std::string& run_id);
  [[nodiscard]] Status CancelRun(const std::string& run_id);
  /// The end-of-run work of a web or API run, once (see the run manager).
  void FinalizeRun(const APISessionPtr& session, const std::string& run_id,
                   const std::string& status, const std::string& error_text);
  void finalizeRunInternal(const APISessionPtr& session, const std::string& run_id,
                           const std::string& status, const std::string& error_text);
  /// Installs the run-event sink that stores and publishes for the session.
  void installRunEventSink(const APISessionPtr& session);

  // ---- run submission and background runs (submit_run.cpp, background_run.cpp) ----
  /// POST /api/sessions/{id}/runs. A retry passes its retryRunContext in the request context.
  void HandleSubmitRun(httpserver::ResponseWriter& w, const httpserver::Request& r);
  /// Runs on the thread the submission started; owns the session lock and `release`.
  void executeBackgroundRun(const APISessionPtr& session, const std::string& run_id,
                            const std::string& intent_id,
                            const std::shared_ptr<onceRelease>& release,
                            const std::shared_ptr<provider::Provider>& provider,
                            const backgroundRunOptions& options);
  /// Gives the session an automatic title once; a title present or set meanwhile wins.
  void generateSessionTitle(const APISessionPtr& session, const provider::ModelPtr& model);
  /// POST /api/sessions/{sessionId}/approvals/{approvalId} and .../questions/{questionId}:
  /// 200 with the resolution, 409 {"error": text}.
  void handleSessionDecisionAnswer(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // ---- experts (session_experts.cpp) ----
  [[nodiscard]] Result<std::vector<ExpertSummary>> ListExperts(const std::string& session_id);
  [[nodiscard]] Result<std::optional<ExpertDetail>> InspectExpert(const std::string& session_id,
                                                                  const std::string& expert_id);
  [[nodiscard]] Result<SessionExpertState> GetSessionExpert(const std::string& session_id);
  [[nodiscard]] Result<SessionExpertState> SetSessionExpert(const Context& ctx,
                                                            const std::string& session_id,
                                                            const std::string& expert_id);
  [[nodiscard]] Result<agentruntime::session::ForkResult> ForkSessionWithExpert(
      const Context& ctx, const std::string& session_id, agentruntime::session::ForkOptions options,
      const std::string& expert_id);
  [[nodiscard]] Result<std::string> expertWorkDir(const std::string& session_id);
  [[nodiscard]] Result<APISessionPtr> sessionForExpertMutation(const std::string& session_id);

  // ---- the skill hub of a session (skillhub_session.cpp) ----
  SkillHubRuntimeInfo SkillHubRuntime() const;
  [[nodiscard]] Result<std::string> ResolveSkillHubWorkDir(const std::string& session_id,
                                                           const std::string& work_dir);
  [[nodiscard]] Result<SkillHubSessionState> InspectSkillHubSession(const std::string& session_id,
                                                                    const std::string& work_dir);
  [[nodiscard]] Result<SkillHubSessionState> RefreshSkillHubSession(const std::string& session_id,
                                                                    const std::string& work_dir,
                                                                    const std::string& skill);
  /// Takes `skill` out of the session's active set (when set) and refreshes; the set is put
  /// back when the refresh fails.
  [[nodiscard]] Result<SkillHubSessionState> DeactivateSkillHubSkill(const std::string& session_id,
                                                                     const std::string& work_dir,
                                                                     const std::string& skill);
  [[nodiscard]] Result<SkillHubSessionState> RefreshSkillHubSessionMany(
      const std::string& session_id, const std::string& work_dir,
      const std::vector<std::string>& skills);
  [[nodiscard]] Result<SkillHubSessionState> SetActiveSkillsForSession(
      const std::string& session_id, const std::string& work_dir,
      const std::vector<std::string>& skills);
  /// Both with the session's lock held.
  [[nodiscard]] Status setActiveSkillsLocked(const APISessionPtr& session,
                                             const std::vector<std::string>& skills);
  [[nodiscard]] Status activateSkillForSession(const APISessionPtr& session,
                                               const std::string& skill);

  // ---- approvals (approval.cpp) and questions (question.cpp) ----
  /// The request as registered, or nothing when the agent was answered "denied" at once.
  std::optional<SessionApprovalRequest> registerSessionApproval(
      const APISessionPtr& session, const std::shared_ptr<agent::Agent>& agent,
      const agent::Event& ev);
  [[nodiscard]] Result<SessionApprovalResolution> ResolveSessionApproval(
      const std::string& session_id, const std::string& approval_id,
      const SessionApprovalResponse& response);
  [[nodiscard]] Result<SessionApprovalResolution> resolveSessionApproval(
      const std::string& session_id, const std::string& approval_id, const std::string& action);
  /// Answers every pending approval ("denied") and question (empty) of the run and records
  /// and publishes each as resolved with `status`.
  void clearSessionApprovalsForRun(const APISessionPtr& session, const std::string& run_id,
                                   const std::string& status, const std::string& message);
  /// After a restart: (approved, found) for a tool call that a stored decision answered.
  std::pair<bool, bool> recoveredApprovalDecision(const std::string& session_id,
                                                  const std::string& run_id,
                                                  const std::string& tool_call_id,
                                                  const std::string& tool_name,
                                                  const ordered_json& args);
  SessionApprovalRequest approvalRequestFromEvent(const APISessionPtr& session,
                                                  const std::string& run_id,
                                                  const agent::Event& ev);
  [[nodiscard]] Status rememberApprovalRule(const std::string& action,
                                            const SessionApprovalRequest& request);
  void rollbackApprovalRule(const std::string& action, const SessionApprovalRequest& request);

  std::optional<SessionQuestionRequest> registerSessionQuestion(
      const APISessionPtr& session, const std::shared_ptr<agent::Agent>& agent,
      const std::string& run_id, const agent::Event& ev);
  [[nodiscard]] Result<SessionQuestionResolution> ResolveSessionQuestion(
      const std::string& session_id, const std::string& question_id,
      const SessionQuestionResponse& response);
  [[nodiscard]] Result<SessionQuestionResolution> resolveSessionQuestion(
      const std::string& session_id, const std::string& question_id, const std::string& answer);
  [[nodiscard]] Status recordSessionApprovalRequest(const APISessionPtr& session,
                                                    const SessionApprovalRequest& request);
  [[nodiscard]] Status recordSessionApprovalResolution(const APISessionPtr& session,
                                                       const SessionApprovalResolution& resolution,
                                                       const SessionApprovalRequest& request);
  [[nodiscard]] Status recordSessionQuestionRequest(const APISessionPtr& session,
                                                    const SessionQuestionRequest& request);
  [[nodiscard]] Status recordSessionQuestionResolution(const APISessionPtr& session,
                                                       const SessionQuestionResolution& resolution,
                                                       const SessionQuestionRequest& request);
  [[nodiscard]] Status recordDecisionEventWithDeadline(
      const APISessionPtr& session, const agentruntime::execution::DecisionResolution* resolution,
      const std::string& event_type, const std::string& status, const std::string& source_hint,
      const agentruntime::execution::DecisionRequest& request, const std::string& mode,
      const ordered_json& payload, Time expiry);
  /// Now plus the request time-out; the zero time (no expiry) without one.
  Time decisionDeadline() const;
  /// Caller holds the session's approval lock.
  [[nodiscard]] Result<std::shared_ptr<agentruntime::execution::DecisionService>>
  ensureSessionDecisionLocked(const APISessionPtr& session,
                              const agentruntime::execution::DecisionRequest& request);
  /// The requests of the active run's pending approvals and questions that its decision
  /// service still holds open (all of them when it holds none for the run).
  /// The open questions the decision records of the session's run still hold: what a run
  /// reattached after a restart asks, before this process has registered anything.
  std::vector<ordered_json> recoveredPendingQuestions(const std::string& session_id,
                                                      const std::string& run_id);
  /// The run the live session executes; empty when idle.
  static std::string activeRunIDOf(const APISessionPtr& session);
  std::pair<std::vector<ordered_json>, std::vector<ordered_json>> pendingRequestsForActiveRun(
      const APISessionPtr& session);
  /// Pending decision id -> kind of the run.
  std::map<std::string, std::string> pendingDecisionIDsForRun(const APISessionPtr& session,
                                                              const std::string& run_id);

  // ---- transcript and history (session_history.cpp) ----
  [[nodiscard]] Result<std::vector<SessionMessageEntry>> GetSessionMessages(
      const std::string& session_id);
  [[nodiscard]] Result<std::pair<std::vector<SessionMessageEntry>, bool>> GetSessionMessagesLatest(
      const std::string& session_id, int64_t limit);
  [[nodiscard]] Result<std::pair<std::vector<SessionMessageEntry>, bool>> GetSessionMessagesBefore(
      const std::string& session_id, int64_t before, int64_t limit);
  [[nodiscard]] Result<SessionToolResultDetail> GetSessionToolResult(
      const std::string& session_id, const std::string& tool_call_id);
  [[nodiscard]] Result<std::vector<SessionSubAgentInfo>> GetSessionSubAgents(
      const std::string& session_id);
  [[nodiscard]] Result<std::vector<SessionMessageEntry>> GetSessionSubAgentMessages(
      const std::string& session_id, const std::string& agent_id);
  [[nodiscard]] Result<std::vector<ordered_json>> GetSessionRunEvents(
      const std::string& session_id);
  [[nodiscard]] Result<std::vector<ordered_json>> GetSessionCapabilityEvents(
      const std::string& session_id);
  [[nodiscard]] Result<std::vector<quarn::session::SessionRun>> ListSessionRuns(
      const std::string& session_id, int64_t limit);
  [[nodiscard]] Result<std::vector<provider::Message>> sessionMessages(
      const std::string& session_id);
  /// GET /api/sessions/{id}/messages, subagents, tool-results, run-events, capability-events
  /// and runs.
  void handleSessionHistory(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // ---- handlers ----
  void handleHealth(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleModels(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleModelCatalog(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleProviderModels(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleProviderModelTest(httpserver::ResponseWriter& w, const httpserver::Request& r);

 private:
  [[nodiscard]] Result<ActiveSessionInfo> activeSessionRow(const std::string& session_id);
  [[nodiscard]] Status deleteStoredSession(const std::string& session_id,
                                          const quarn::session::lease::RuntimeLeaseGuard* held);
  [[nodiscard]] Result<std::pair<std::vector<trajectoryRecord>, std::map<std::string, int64_t>>>
  trajectoryRecords(const std::string& session_id);
  [[nodiscard]] Result<std::vector<std::string>> exportSessionIDs(const std::string& session_id,
                                                                  bool descendants);
  friend struct commandHandlers;

  mutable std::shared_mutex mu_;                             // guards the fields marked "mu"
  std::shared_ptr<const config::Config> cfg_;                // mu
  std::shared_ptr<const quarn::config::Settings> settings_;  // mu
  std::shared_ptr<quarn::config::AllowConfig> allow_;
  const std::string version_;
  std::shared_ptr<provider::Provider> provider_;  // mu
  std::string providerName_;                      // mu
  const std::string providerOverride_, modelOverride_;
  provider::ModelPtr model_;                      // mu
  std::shared_ptr<sandbox::Manager> sandboxMgr_;  // mu
  std::shared_ptr<skills::Manager> skillsMgr_;    // mu
  std::string extraContext_;                      // mu
  std::shared_ptr<const agentruntime::session::RuntimeServices> services_;
  RunCompleteFunc runComplete_;  // mu
  std::unique_ptr<SessionPool> pool_;
  std::unique_ptr<Semaphore> runSlots_;
  const std::shared_ptr<WebUIAuthState> webUIAuth_;
  std::shared_ptr<provider::openai::ResponsesRunManager> responsesRuns_;  // mu
  ResponsesBackgroundRunner responsesBackgroundRunner_;                   // mu
  std::shared_ptr<agentruntime::execution::RecoveryCoordinator> recovery_;
  const std::shared_ptr<broker::EventBroker> broker_;  // set at construction, never null
  std::shared_ptr<cron::CronStore> cronStore_;
  std::shared_ptr<cron::Scheduler> cronScheduler_;
  std::function<Result<ordered_json>(const std::string&)> esmSnapshot_;
  ESMHooks esmHooks_;  // mu
  std::unique_ptr<RunManager> runs_;

  // The session factory's state. Lock order: sessionCreateMu_ -> mu_ -> the pool's lock.
  std::mutex sessionCreateMu_;
  std::map<std::string, std::string> defaultSessionIDs_;  // mu
  std::map<std::string, Time> allocatedSessionIDs_;       // mu
};

/// "sha256:" and the hex SHA-256 of the value's JSON text; the project's writer keeps key order
/// and escapes, so a fingerprint stays equal across restarts.
std::string requestFingerprint(const ordered_json& value);
bool isTerminalRunStatus(std::string_view status);
bool IsSuccessfulRunStatus(std::string_view status);
/// The four events of approvals and questions.
bool isDecisionRunEventType(std::string_view event_type);
/// The JSON text of a non-empty object; empty otherwise.
std::string rawEventData(const ordered_json& data);
/// The part of a hosted item that may go into run-event data.
ordered_json safeHostedItemRunData(const provider::HostedItem* item);

/// The session paths (after "/api/sessions/{id}/") that handleSessionHistory answers.
bool isSessionHistoryPath(std::string_view what);

}  // namespace quarn::serve::openaiapi
