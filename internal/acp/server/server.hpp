// The one record of the editor server and the operations the handlers share. Start-up fills
// the fields marked fixed before the read loop and only reads them afterwards; the others
// name their lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/event.hpp"
#include "internal/acp/rpc/framing.hpp"
#include "internal/acp/rpc/lanes.hpp"
#include "internal/acp/rpc/message.hpp"
#include "internal/acp/rpc/pending.hpp"
#include "internal/acp/server/acp.hpp"
#include "internal/acp/server/request_threads.hpp"
#include "internal/acp/server/session_record.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/mcp.hpp"
#include "internal/config/settings.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/mcp/callbacks.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/projects.hpp"
#include "internal/util/context.hpp"

namespace quarn::cron {
class Scheduler;
class SQLiteCronStore;
struct CronJob;
struct JobHandlerOutcome;
using JobHandler = std::function<JobHandlerOutcome(const Context& ctx, const CronJob& job)>;
}  // namespace quarn::cron
namespace quarn::agentruntime::knowledge {
class KnowledgeBaseService;
}
namespace quarn::agent {
class AgentManager;
}
namespace quarn::sandbox {
class Manager;
}
namespace quarn::skills {
class Manager;
}
namespace quarn::agentruntime::session {
class WorktreeManager;
}
namespace quarn::agentruntime::execution {
struct SessionExecutionSnapshot;
struct DecisionRecord;
}  // namespace quarn::agentruntime::execution
namespace quarn::agentruntime::session {
class ArtifactCollector;
}

namespace quarn::acp::server {

namespace hub = agentruntime::session;

/// The meta key named after the product's domain, read after `quarn`.
inline constexpr std::string_view kDomainMetaKey = "quarn.dev";

using ProviderMap = std::map<std::string, std::shared_ptr<provider::Provider>>;

/// What catalogSnapshot copies out.
struct catalogView {
  std::shared_ptr<const config::Settings> settings;
  std::shared_ptr<provider::Provider> p;
  std::string providerName;
  provider::ModelPtr m;
  std::shared_ptr<const ProviderMap> providers;
  std::optional<startupError> providerStartup;
};

/// A stored session bound to a provider that can no longer be selected; the payload of
/// kSessionProviderMismatch errors.
struct sessionProviderMismatchError {
  std::string SessionProvider;
  std::string SessionModel;
  std::string CurrentProvider;
  std::optional<Error> Cause;
  std::string Text() const;
};
inline const ErrorKind kSessionProviderMismatch{"session provider mismatch"};
Error SessionProviderMismatch(sessionProviderMismatchError record);

/// The refusal of a change while another run or process owns the session; the cause stays in
/// the chain as well.
inline const ErrorKind kSessionActiveRun{"session already has an active run"};
inline const ErrorKind kBuildRegistryFailed{"build ACP registry failed"};

/// Mode state of a session result; none without a runtime.
std::optional<ordered_json> sessionModes(const agentruntime::session::SessionRuntime* runtime);
/// A set-option value as text: a JSON string as it is (blank only when `allow_empty`), or the
/// literals true and false.
Result<std::string> acpConfigValue(std::string_view raw, bool allow_empty);

/// What the editor was told of one sub-agent of a session.
struct subagentProjection {
  bool started = false;
  bool terminal = false;
  std::string memberID;
  std::string expertID;
  std::string memberDisplayName;
  std::string memberEmoji;
  std::string memberRole;
};

/// The texts and token limit an MCP server's sampling request asks for.
struct samplingInput {
  std::string prompt;
  std::string system;
  int64_t maxTokens = 0;
};
samplingInput extractSamplingInput(std::string_view raw);
/// The object `raw` holds; none when empty, not JSON or not an object.
std::optional<ordered_json> parseJSONRawToMap(std::string_view raw);
/// ASCII letters and digits kept, everything else "_", outer "_" trimmed; "tool" when empty.
std::string SanitizeToolName(std::string_view name);

/// The cache and input totals and the cost the session log records, so a reopened session
/// reports its whole cost.
std::pair<usageCacheTotals, double> persistedSessionUsage(quarn::session::Manager* mgr,
                                                          const provider::Model* model);

/// What the prompt handler hands to the run thread.
struct promptRun {
  sessionRecordPtr rec;
  std::shared_ptr<agent::Agent> agent;
  Context runCtx;
  provider::Message userMessage;
  std::shared_ptr<agent::AgentManager> agentMgr;
  std::shared_ptr<agentruntime::session::ArtifactCollector> collector;
  std::function<void()> release;
  std::string sessionID;
  std::string promptID;
  std::string runID;
  std::string source;
  std::string model;
  std::string mode;
  std::string requestID;
};

/// A provider with the model chosen for it.
struct providerChoice {
  std::shared_ptr<provider::Provider> provider;
  provider::ModelPtr model;
};

/// The wall clock and the sleeps of decision time-outs and deadline notices; tests drive
/// them to reach deadlines without waiting.
class decisionClock {
 public:
  virtual ~decisionClock() = default;
  virtual Time Now() = 0;
  /// Waits `d`; false when `stop` ended first.
  virtual bool Sleep(const Context& stop, std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<decisionClock> SystemDecisionClock();

/// Stops deadline notices; calling it more than once is harmless.
using stopFunc = std::function<void()>;

/// The options offered with every permission request.
ordered_json permissionOptions();
/// (value, status) of a question reply; `form` for a form elicitation.
std::pair<std::string, std::string> questionAnswer(std::string_view reply, bool form);
/// The `elicitation/create` params of a question.
ordered_json elicitationRequestForQuestion(std::string_view session_id, std::string_view question,
                                           const std::vector<std::string>& options,
                                           std::string_view context);
/// The `quarn/requestQuestion` params of a question.
ordered_json requestQuestionPayloadFor(std::string_view question,
                                       const std::vector<std::string>& options,
                                       std::string_view context);

/// Transcript cursors: "acp-history-v1:" and the index, URL-safe Base64 without padding.
std::string encodeTranscriptCursor(int64_t index);
Result<int64_t> decodeTranscriptCursor(std::string_view cursor);
/// Session list cursors: "acp-v1:" and the index, URL-safe Base64 without padding. Decoding
/// fails with "invalid session cursor".
std::string encodeSessionCursor(int64_t index);
Result<int64_t> decodeSessionCursor(std::string_view cursor);
/// Whether `projectId` was given and the trimmed id (empty for null); an error for a value
/// that is neither a string nor null.
Result<std::pair<bool, std::string>> acpOptionalProjectID(std::string_view raw);
std::string replayMessageID(std::string_view session_id, std::string_view kind,
                            std::string_view key);

/// The tick of the management scheduler: QUARN_ACP_CRON_INTERVAL trimmed, when it parses as a
/// positive duration, else 30 seconds.
std::chrono::nanoseconds manageCronInterval();

class server {
 public:
  server(int in_fd, int out_fd) : r(in_fd), w(out_fd) {}
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // ---- transport (acp.cpp) ----
  /// One line: validation, reply routing, the initialize gate, then the method table.
  void handleLine(const rpc::rpcRequest& req);
  void dispatchRequest(const rpc::rpcRequest& req);
  /// The handler of a method of the table; "method not found" for any other.
  std::function<void()> methodHandler(const rpc::rpcRequest& req);
  /// Nothing for a blank id (a notification).
  Status writeResponse(std::string_view raw_id, const ordered_json& result,
                       const std::optional<rpc::RPCError>& err = std::nullopt);
  Status writeError(std::string_view raw_id, int code, std::string message,
                    ordered_json data = nullptr);
  bool acpInitialized();
  /// The notification `session/update` with {sessionId, update}.
  Status notify(std::string_view session_id, const ordered_json& update);

  // ---- lanes (session_ops.cpp) ----
  void dispatchSessionOp(const std::string& key, rpc::sessionOpLanes::Job job,
                         const rpc::rpcRequest& req);
  void runSessionOp(const std::string& key, rpc::sessionOpLanes::Job job,
                    const rpc::rpcRequest& req);
  void dispatchPrompt(const rpc::rpcRequest& req);
  /// Runs `fn` on a thread of its own, joined at shutdown.
  void runOnThread(std::function<void()> fn);
  /// The same for a request that the reading thread dispatches: while reading runs through
  /// readLines, the reading thread takes `fn` itself and hands reading on instead.
  void runOffReader(std::function<void()> fn);
  /// Where the reading thread takes such a job; null while nothing reads through readLines.
  /// Used by the reading thread only.
  std::function<void()>* readerJob = nullptr;
  void joinThreads();

  // ---- handshake and extensions (extensions.cpp) ----
  void handleInitialize(const rpc::rpcRequest& req);
  void handleDoctor(const rpc::rpcRequest& req);
  void handleManageRequest(const rpc::rpcRequest& req);
  std::string productVersion() const;
  ordered_json initializeResult();
  /// The workspace rules for a request's two meta objects (either may be null), a requested
  /// work directory (may be empty) and an optional list of additional directories.
  Result<std::pair<std::string, std::vector<std::string>>> resolveWorkspace(
      const ordered_json* quarn_meta, const ordered_json* domain_meta, std::string_view cwd,
      const std::vector<std::string>* additional);
  bool workspaceRootAuthorized(const std::string& path, const std::vector<std::string>& roots);
  /// Whether a stored session that a request names without a `cwd` belongs to the request's
  /// project: the workspace rules for its work directory and, with no workspace negotiated,
  /// the directory a load without `cwd` gets. The refusal's text is the error.
  Status checkStoredSessionScope(const ordered_json* quarn_meta, const ordered_json* domain_meta,
                                 std::string_view session_id, std::string_view session_cwd);

  // ---- catalogue (catalog.cpp) ----
  catalogView catalogSnapshot();
  void publishCatalog(catalogView view);
  void publishSettings(std::shared_ptr<const config::Settings> settings);
  void cacheProvider(const std::string& id, std::shared_ptr<provider::Provider> p);
  void refreshProviderCatalog();
  Result<providerChoice> providerFor(std::string_view provider_id, std::string_view model_id);
  bool providerUnavailable();
  rpc::RPCError providerGateError();
  /// Builds the catalogue from `settings` with the default provider `default_id` and model
  /// `default_model`; `startup` selects the start-up log lines and the warning.
  catalogView buildCatalog(std::shared_ptr<const config::Settings> settings,
                           const std::string& default_id, const std::string& default_model,
                           bool startup);

  // ---- session records and assembly (session_assembly.cpp) ----
  /// None for a blank or unknown id; the id is looked up exactly as given.
  sessionRecordPtr sessionRuntime(std::string_view id);
  /// None when building fails.
  std::shared_ptr<tools::Registry> newToolRegistry(std::string_view work_dir);
  /// `record` on: a new session, whose first bindings are written to its log.
  Status configureSessionBindings(const std::shared_ptr<hub::SessionRuntime>& runtime,
                                  const std::shared_ptr<quarn::session::Manager>& mgr, bool record);
  Status configureSessionCapabilities(const std::shared_ptr<hub::SessionRuntime>& runtime);
  /// The expert team's own manager, or null for other sessions.
  Result<std::shared_ptr<agent::AgentManager>> registerTeamExpertTools(
      const std::shared_ptr<hub::SessionRuntime>& runtime,
      const std::shared_ptr<tools::Registry>& registry);
  Status refreshSessionExpertTools(const sessionRecordPtr& rec);
  /// An equal list writes nothing and takes no lease. The caller copies the result into the
  /// registry.
  Status setSessionAdditionalDirectories(const sessionRecordPtr& rec,
                                         const std::vector<std::string>& directories);
  Status withSessionMutationLease(std::string_view session_id, const std::function<Status()>& fn);
  std::vector<hub::SessionConfigOption> sessionConfigOptions(std::string_view session_id);
  /// The resources every session of this server shares; the caller adds its id and sources.
  hub::SessionResources sessionResources(const catalogView& view, const std::string& work_dir,
                                         const std::shared_ptr<quarn::session::Manager>& mgr,
                                         const std::shared_ptr<tools::Registry>& registry);
  /// A new session, registered; on failure nothing is left in the store.
  Result<sessionRecordPtr> assembleNewSession(const std::string& work_dir,
                                              const std::vector<std::string>& additional,
                                              const std::vector<config::MCPServer>& mcp_servers);
  /// A stored session, not yet registered; on failure nothing stays open.
  Result<sessionRecordPtr> openSessionRuntime(const std::string& session_id,
                                              const std::string& work_dir,
                                              const std::vector<config::MCPServer>& mcp_servers);
  /// A record replaced under the same id is shut down after `mu` is released.
  void installSessionRuntime(const sessionRecordPtr& rec);
  /// Shuts `rec` down, then unregisters it when it is still the registered one; a failed
  /// shutdown leaves it registered.
  Status closeSessionRuntime(const sessionRecordPtr& rec);
  /// Pending decisions cleared, notices dropped, the runtime shut down within 10 s.
  Status shutdownSessionRuntime(const sessionRecordPtr& rec);
  std::optional<agentruntime::execution::SessionExecutionSnapshot> sessionExecutionProjection(
      std::string_view session_id);
  /// The JSON-RPC error of a failed storage, open, fork, lease, MCP or binding step.
  rpc::RPCError sessionFailureError(const Error& err);
  Status notifySessionInfo(std::string_view session_id);

  // ---- session methods (session_methods.cpp) ----
  void handleNewSession(const rpc::rpcRequest& req);
  /// session/load, or session/resume with `resume`.
  void handleLoadSession(const rpc::rpcRequest& req, bool resume);
  void handleForkSession(const rpc::rpcRequest& req);
  void handleDraftConfigOptions(const rpc::rpcRequest& req);

  // ---- options, modes and commands (session_options.cpp) ----
  void handleSetConfigOption(const rpc::rpcRequest& req);
  void handleSetMode(const rpc::rpcRequest& req);
  ordered_json availableCommandsFor(const skills::Manager* skills);
  Status notifyAvailableCommandsFor(std::string_view session_id, const skills::Manager* skills);
  /// Whether the prompt was a skill activation; the error of a failed activation.
  Result<bool> activateSkillPrompt(const sessionRecordPtr& rec, std::string_view text);

  // ---- the prompt turn (prompt_turn.cpp, run_thread.cpp) ----
  void handlePromptContext(const Context& ctx, const rpc::rpcRequest& req);
  /// The release of the session's execution-admission lease.
  Result<std::function<void()>> acquirePromptAdmission(const Context& ctx,
                                                       const sessionRecordPtr& rec);
  /// Ends a durable run that never reached its run thread.
  void earlyFinish(const sessionRecordPtr& rec, const std::string& run_id, const std::string& state,
                   const std::string& message, const std::string& source, const std::string& model,
                   const std::string& mode);
  void runPrompt(promptRun run);

  // ---- update stream (update_stream.cpp) ----
  void handleAgentEvent(std::string_view session_id, const sdk::Event& ev);
  sessionRecordPtr sessionForPrompt(std::string_view session_id);
  void advanceStreamSegment(std::string_view session_id);
  std::string streamMessageID(std::string_view session_id, bool thought);
  bool markTerminalNotified(std::string_view session_id);
  /// `_quarn/session_event` with `params`.
  Status sessionEvent(ordered_json params);
  Status notifyRunStatus(std::string_view session_id, std::string_view run_id,
                         std::string_view status);
  void emitUsageUpdate(std::string_view session_id, bool accumulate, const sdk::Event& ev);
  std::string rememberToolTitle(std::string_view session_id, const std::string& call_id,
                                std::string_view name, const ordered_json* args);
  std::string toolTitleFor(std::string_view session_id, const std::string& call_id,
                           std::string_view name);
  void notifyTerminal(std::string_view session_id, const sdk::Event& ev);
  void notifySubAgent(std::string_view session_id, const sdk::Event& ev);

  // ---- MCP bridge (mcp_bridge.cpp) ----
  mcp::Callbacks mcpCallbacksFor(const std::string& session_id);
  void handleMCPNotification(const std::string& session_id, const std::string& srv,
                             const std::string& method, const std::string& params);
  /// The raw JSON result, or an error carrying the MCP RPCError to answer with.
  Result<std::string> handleMCPSamplingCreateMessage(const Context& ctx,
                                                     const std::string& session_id,
                                                     const std::string& srv,
                                                     const std::string& params);
  /// Writes a request to the editor and waits for its reply text within `timeout`.
  Result<std::string> askEditor(const Context& ctx, const std::string& method, ordered_json params,
                                std::chrono::nanoseconds timeout);
  Result<bool> allowSampling(const Context& ctx, const std::string& session_id,
                             const std::string& srv, const samplingInput& in, int64_t max_tokens);
  /// Drops the notification keys and sub-agent projections of a session that was shut down.
  void forgetSessionNotices(const std::string& session_id);

  // ---- decisions (decisions.cpp, permissions.cpp, questions.cpp) ----
  std::string sessionRunID(std::string_view session_id);
  void registerDecision(const std::string& session_id, const std::string& request_id,
                        std::string_view kind);
  Status resolveDecision(const std::string& session_id, const std::string& request_id,
                         std::string_view kind, const std::string& value, std::string_view status);
  Status persistDecisionRecordWithDeadline(const std::string& session_id, const std::string& run_id,
                                           const std::string& request_id, std::string_view kind,
                                           std::string_view status, const std::string& value,
                                           const ordered_json& payload, Time deadline);
  void clearSessionDecisionsForRuntime(const sessionRecordPtr& rec);
  Result<std::vector<agentruntime::execution::DecisionRecord>> loadPersistedDecisionRecords(
      const std::string& session_id);
  Status replayPendingDecisionRequests(const std::string& session_id);
  Status rehydrateSessionDecisions(const sessionRecordPtr& rec);
  stopFunc scheduleDecisionDeadline(const std::string& session_id, const std::string& request_id,
                                    std::string_view kind, std::chrono::nanoseconds timeout,
                                    Time deadline);
  void emitDecisionDeadline(const std::string& session_id, const std::string& request_id,
                            std::string_view kind, Time deadline);
  /// The approval handler of a turn: its place in the session's queue, the waiting state,
  /// the request, then the run resumed.
  bool approveToolCall(const Context& run_ctx, const sessionRecordPtr& rec,
                       const std::string& run_id, const std::string& call_id,
                       const std::string& tool, const ordered_json& args);
  bool requestPermissionContext(const Context& ctx, const std::string& session_id,
                                const std::string& call_id, const std::string& tool,
                                const ordered_json& args);
  void handleQuestion(const Context& ctx, const sessionRecordPtr& rec, const std::string& run_id,
                      const sdk::Event& ev, const std::shared_ptr<agent::Agent>& agent);
  std::string requestQuestion(const Context& ctx, const std::string& session_id,
                              const std::string& question, const std::string& context,
                              const std::vector<std::string>& options);
  std::pair<std::string, ordered_json> questionProjection(const std::string& session_id,
                                                          const std::string& question,
                                                          const std::vector<std::string>& options,
                                                          const std::string& context,
                                                          int64_t timeout_ms,
                                                          const std::string& protocol);
  bool supportsElicitationForm();
  /// Waits for the reply of `slot` within `timeout` or the end of `ctx`: the reply, else
  /// "timed_out" or "cancelled" as the error's message.
  Result<std::string> awaitReply(const Context& ctx, const rpc::PendingReplies::Slot& slot,
                                 std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds permissionWait() const;
  std::chrono::nanoseconds questionWait() const;

  // ---- transcript (transcript.cpp) ----
  std::vector<ordered_json> messageUpdates(std::string_view session_id, std::string_view entry_id,
                                           const provider::Message& msg);
  Result<ordered_json> transcriptPage(std::string_view session_id, quarn::session::Manager* mgr,
                                      std::string_view cursor, int64_t limit);
  /// None after sending the whole transcript (a limit of 0 or less), else the first page.
  Result<std::optional<ordered_json>> projectInitialTranscript(std::string_view session_id,
                                                               quarn::session::Manager* mgr,
                                                               int64_t history_limit);
  void emitMessage(std::string_view session_id, std::string_view entry_id,
                   const provider::Message& msg);
  void handleSessionHistory(const rpc::rpcRequest& req);

  // ---- cancel, close and delete (session_close.cpp) ----
  void handleCancel(const rpc::rpcRequest& req);
  void handleCancelRequest(const rpc::rpcRequest& req);
  void handleCloseSession(const rpc::rpcRequest& req);
  void handleDeleteSession(const rpc::rpcRequest& req);
  Result<std::vector<std::string>> sessionCascadeIDs(const std::string& session_id);
  void shutdownAllSessionRuntimes();

  // ---- titles, work directories, listings and metadata (session_listing.cpp) ----
  void handleSetSessionTitle(const rpc::rpcRequest& req);
  void handleSetSessionWorkDir(const rpc::rpcRequest& req);
  void handleListSessions(const rpc::rpcRequest& req);
  void handleListAllSessions(const rpc::rpcRequest& req);
  void handleSetSessionMeta(const rpc::rpcRequest& req);
  /// Answers `req` with the page at `cursor` of the listing of the sessions `filter` keeps,
  /// reading only that page from the store.
  void writeStoredSessionPage(const quarn::session::SessionListFilter& filter,
                              std::string_view cursor, const rpc::rpcRequest& req);
  /// Writes `page`, the rows from `start` on, as the reply; `more` when rows follow it.
  void writeSessionPage(std::span<quarn::session::SessionDetail> page, size_t start, bool more,
                        const rpc::rpcRequest& req, bool brief);
  /// Summaries of the latest run per session; store errors are logged and give an empty map.
  std::map<std::string, ordered_json> sessionListLastRun(const std::vector<std::string>& ids);
  std::map<std::string, quarn::session::SessionMetadata> sessionListMetadata(
      const std::vector<std::string>& ids);
  /// The scope of a listAll ("all", "project" or "ungrouped") and its project id, or the
  /// scope errors.
  struct globalScope {
    std::string scope;
    std::string project;
  };
  static Result<globalScope> globalListScope(std::string_view scope, std::string_view project_id);
  Result<std::vector<quarn::session::SessionDetail>> filterGlobalSessionList(
      std::vector<quarn::session::SessionDetail> sessions, std::string_view scope,
      std::string_view project_id, std::string_view query);
  /// The run state of a session another process changed; called on the wake coalescer's
  /// threads, never twice at once for one id.
  void notifyExternalRunStatus(const std::string& session_id);
  Status notifySessionMetaInfo(std::string_view session_id, std::string_view project_id,
                               bool pinned, Time updated_at);

  // ---- projects, workspace extension, attachments (projects.cpp, workspace_extend.cpp,
  // attachments.cpp) ----
  void handleProjectsList(const rpc::rpcRequest& req);
  void handleProjectsCreate(const rpc::rpcRequest& req);
  void handleProjectsRename(const rpc::rpcRequest& req);
  void handleProjectsDelete(const rpc::rpcRequest& req);
  /// Checks and stores the extended list on the calling (reader) thread, then pushes it into
  /// the open sessions, sends the event and replies on a thread of its own.
  void handleWorkspaceExtend(const rpc::rpcRequest& req);
  void handleAttachmentList(const rpc::rpcRequest& req);
  void handleAttachmentFetch(const rpc::rpcRequest& req);
  /// One `artifact` update per generated artifact of the session, oldest first.
  void replayGeneratedArtifacts(std::string_view session_id);

  // ---- worktrees (worktrees.cpp) ----
  void handleWorktreeList(const rpc::rpcRequest& req);
  void handleWorktreeCreate(const rpc::rpcRequest& req);
  void handleWorktreeRemove(const rpc::rpcRequest& req);
  void handleWorktreeReset(const rpc::rpcRequest& req);
  /// Authorises the recorded worktrees of the negotiated workspace again; called by
  /// initialize after it stored the workspace.
  void reauthorizeWorktrees();
  void notifyWorktreeStatus(std::string_view status, std::string_view id, std::string_view name,
                            std::string_view branch, std::string_view directory,
                            std::string_view message);
  /// How long a forced remove or reset waits for the cancelled runs to end.
  std::chrono::nanoseconds worktreeCancelWait = std::chrono::seconds(10);

  // ---- management cron (manage_cron.cpp) ----
  /// The running scheduler and its store, built and started first when needed. Holds cronMu
  /// throughout, so concurrent callers get the one scheduler.
  Result<std::pair<std::shared_ptr<cron::Scheduler>, std::shared_ptr<cron::SQLiteCronStore>>>
  ensureManageCronRuntime();
  /// ensureManageCronRuntime for callers that need only whether it runs.
  Status ensureManageCron();
  /// Takes the scheduler under cronMu and stops it outside, waiting for running jobs.
  void stopManageCron();
  /// The completion observer: `_quarn/session_event` "cron_completed" for every run.
  void observeManageCronJob(const std::string& output, const std::optional<Error>& err,
                            const cron::CronJob& job);
  std::string manageWorkDir();
  // Called by ensureManageCron inside cronMu after the store is made; must not take cronMu.
  Status syncManageKnowledgeSchedules(cron::SQLiteCronStore& store);
  // The scheduler's job handler; declines what it does not own.
  cron::JobHandler manageCronJobHandler();

  // ---- knowledge bases (knowledge_cron.cpp) ----
  /// The one service, built on first use under knowledgeMu with the settings of that moment.
  Result<std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService>>
  manageKnowledgeBaseService();
  /// With `start` the running scheduler's store (started when needed); else the store of a
  /// scheduler that started once, or null. Never holds cronMu across ensureManageCron.
  Result<std::shared_ptr<cron::CronStore>> knowledgeCronStore(bool start);
  /// Hands new settings to the service, when one exists.
  void knowledgeSettingsChanged(const config::Settings& settings);
  /// Ends the service's index jobs; after the scheduler stopped.
  void shutdownKnowledgeService();

  bool artifactEnabled();
  void applyACPArtifactSetting(bool enabled);

  std::mutex mu;

  // catalogue, guarded by catalogMu
  std::shared_mutex catalogMu;
  std::shared_ptr<const config::Settings> settings;
  std::shared_ptr<provider::Provider> p;
  std::string providerName;
  provider::ModelPtr m;
  std::shared_ptr<const ProviderMap> providers = std::make_shared<const ProviderMap>();
  std::optional<startupError> providerStartup;

  // fixed after start-up
  std::shared_ptr<config::AllowConfig> allow;
  std::string cwd;
  std::string version;
  std::string mode;
  std::string thinkingLevel;
  std::shared_ptr<const hub::RuntimeServices> services;
  std::shared_ptr<sandbox::Manager> sbMgr;
  std::shared_ptr<skills::Manager> skillsMgr;
  std::string extraContext;
  std::string ruleContent;
  std::string contextFiles;
  bool multiAgent = false;
  bool delegate = false;
  bool workflows = false;
  bool browser = false;
  bool artifactOverride = false;
  std::shared_ptr<hub::SessionRuntime> runtime;
  std::shared_ptr<agent::AgentManager> agentMgr;
  std::shared_ptr<hub::WorktreeManager> worktrees;
  std::chrono::nanoseconds permissionTimeout{0};
  std::chrono::nanoseconds questionTimeout{0};
  std::shared_ptr<decisionClock> clock = SystemDecisionClock();
  /// Tests only: an error the agent build reports in place of building. Once a session has
  /// its provider and model nothing outside the process can make that build fail.
  std::function<std::optional<Error>()> agentBuildFault;
  /// Whether the management cron is started at all (tests of the transport turn it off).
  bool cronEnabled = true;

  // guarded by mu
  bool artifact = false;
  bool initialized = false;
  ordered_json clientCaps = ordered_json::object();
  std::string workspaceCwd;
  std::vector<std::string> workspaceAdditionalDirectories;
  std::map<std::string, sessionRecordPtr> sessions;
  /// Session id, a zero byte and the tool call id to its title; a shut-down session's titles
  /// are dropped with forgetSessionNotices.
  std::map<std::string, std::string> toolTitles;
  /// Session id, a zero byte and the notification tool call id.
  std::set<std::string> mcpNotify;
  int64_t samplingRequests = 0;
  /// Keyed by session id, a zero byte and the agent id.
  std::map<std::string, subagentProjection> subagents;

  rpc::PendingReplies pending;
  rpc::promptInflightTable inflight;
  rpc::sessionOpLanes ops;

  rpc::LineReader r;  // reader thread only
  rpc::LineWriter w;

  std::mutex cronMu;
  std::shared_ptr<cron::Scheduler> cronScheduler;     // guarded by cronMu
  std::shared_ptr<cron::SQLiteCronStore> cronStore;   // guarded by cronMu
  std::shared_ptr<agent::AgentManager> cronAgentMgr;  // guarded by cronMu

  std::mutex knowledgeMu;  // taken before the catalogue lock
  std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService>
      knowledgeService;  // guarded by knowledgeMu

 private:
  requestThreads threads_;
};

/// Reads the input line by line and dispatches each until the input ends (Ok) or a write
/// fails. Requests that run on a thread of their own leave reading to another thread.
Status readLoop(server& s);

}  // namespace quarn::acp::server
