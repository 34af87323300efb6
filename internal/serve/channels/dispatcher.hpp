// The channel dispatcher: one per serve process, turning IM messages into agent runs on
// per-chat channel sessions. This file holds its configuration state (provider, policy, hooks,
// live re-configuration), the cache of channel sessions and the leases that keep a session
// alive while handlers use it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/config.hpp"
#include "internal/agentruntime/execution/stop.hpp"
#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/agentruntime/session/runtime_services.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/messaging/messaging.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/serve/channels/background.hpp"
#include "internal/serve/channels/channels.hpp"
#include "internal/serve/channels/security.hpp"
#include "internal/serve/hooks/hooks.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/named_locks.hpp"
#include "internal/util/context.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {
class Agent;
class AgentManager;
struct Event;
struct ManagedAgentStatus;
}  // namespace quarn::agent
namespace quarn::agentruntime::execution {
class DecisionService;
class ExecutionRuntime;
}  // namespace quarn::agentruntime::execution
namespace quarn::agentruntime::session {
class SessionRuntime;
}
namespace quarn::cron {
class CronStore;
class Scheduler;
}  // namespace quarn::cron
namespace quarn::sandbox {
class Manager;
}
namespace quarn::session {
class Manager;
}
namespace quarn::tools {
class Registry;
}

namespace quarn::serve::channels {

/// What /new and /clear and the lifecycle API meet while a run holds the session.
inline const ErrorKind ErrChannelSessionBusy{"session has an active run"};

/// "channels/<platform>/<user id>".
std::string SessionKey(const std::string& platform, const std::string& user_id);

/// One cached chat session. The counters and flags are the dispatcher's, read and written
/// only under its lock; `mu` is held by message intake for the whole handling of a message.
struct ChannelSession {
  std::shared_ptr<agentruntime::session::SessionRuntime> Runtime;
  std::string Key;
  std::string Platform;
  std::string UserID;
  std::string SessionID;
  std::string WorkDir;
  std::string Mode = "yolo";
  std::shared_ptr<quarn::session::Manager> Manager;
  std::shared_ptr<sandbox::Manager> SandboxMgr;
  std::shared_ptr<tools::Registry> Registry;
  bool ForceCompact = false;
  Time LastUsed;
  /// Called once when the dispatcher closes the session (releases its runtime).
  std::function<void()> OnClose;

  void Lock() { mu.lock(); }
  void Unlock() { mu.unlock(); }
  void Touch() { LastUsed = Time::Now(); }

  bool invalidated = false;
  int64_t generation = 0;
  int pendingEntrants = 0;
  int activeRuns = 0;
  bool closed = false;

 private:
  std::mutex mu;

 public:
  // Run state, decisions and sub-agents (watchdog, decision records, agent managers).
  /// The run state machine of this session, with the durable store of the sessions folder.
  std::shared_ptr<agentruntime::execution::ExecutionRuntime> Execution;
  /// Pending approvals and questions of the session's runs.
  std::shared_ptr<agentruntime::execution::DecisionService> Decisions;
  /// The session's own sub-agent manager; null: the dispatcher-wide one (if any) is used.
  std::shared_ptr<agent::AgentManager> AgentMgr;
  /// Guards the six run fields below; never taken together with the dispatcher's lock.
  std::mutex runStateMu;
  std::string runID;        // empty while idle
  std::string runIntentID;  // the intent of runID
  CancelFunc runCancel;
  std::shared_ptr<agent::Agent> runAgent;
  Time runStartedAt;
  Time lastEventAt;
};

class Dispatcher;

/// Counts one in-process user of a cached session; owned by the handler that took it and
/// released exactly once.
struct ChannelSessionLease {
  Dispatcher* d = nullptr;
  std::string key;
  std::string platform;
  std::string userID;
  std::shared_ptr<ChannelSession> session;
  int64_t generation = 0;
  bool promoted = false;
  bool released = false;

  /// After the cross-process runtime lock was taken: true while the session is still the
  /// cached, valid one and (IM platforms) the chat is still bound to it.
  bool promoteAfterRuntimeLock();
  void release();
};

/// What a run reads of the dispatcher, copied under one read lock so that a run never sees a
/// configuration half applied.
struct dispatcherRuntimeSnapshot {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<const quarn::config::Settings> settings;
  std::shared_ptr<provider::Provider> provider;
  std::string providerName;
  provider::ModelPtr model;
  std::shared_ptr<quarn::config::AllowConfig> allow;
  std::shared_ptr<const Security> security;
  std::shared_ptr<const hooks::Manager> hooksMgr;
  bool multiAgent = false;
  bool sandbox = false;
  bool browser = false;
  bool artifact = false;
  bool a2aMaster = false;
  std::shared_ptr<cron::CronStore> cronStore;
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<const agentruntime::session::RuntimeServices> services;
};

/// One tool a channel session of a platform can have (the catalogue's row).
struct ChannelToolDefinition {
  std::string Name;
  bool Default = false;
  bool Available = false;
  std::string UnavailableReason;
};

class Dispatcher : public ChannelDispatcher {
 public:
  /// The agent of one run of `session` (or of a compaction, without `approval`), with the
  /// channel's limits, hooks and history; `finish` must be called once when its work is over.
  /// No agent when none can be built.
  struct ChannelAgent {
    std::shared_ptr<agent::Agent> agent;
    std::function<void(const std::optional<Error>&)> finish;
    /// Starts the run's event stream; empty: the agent's RunWithUserMessage.
    std::function<agent::EventChannel(const Context&, provider::Message)> start{};
  };
  /// Builds the agent of a channel run in place of `buildAgent`.
  using ChannelAgentBuilder = std::function<ChannelAgent(Dispatcher&, const Context&,
                                                         const std::shared_ptr<ChannelSession>&,
                                                         agent::ApprovalHandlerFunc)>;

  struct Options {
    std::string version;
    /// Null: loaded from the user's allow file.
    std::shared_ptr<quarn::config::AllowConfig> allow;
    /// Null: composed from the settings.
    std::shared_ptr<const agentruntime::session::RuntimeServices> services;
    std::shared_ptr<cron::CronStore> cronStore;
    std::shared_ptr<cron::Scheduler> scheduler;
    /// A provider already made for the selected provider id and model (tests run a scripted
    /// one); null: made by the provider factory.
    std::shared_ptr<provider::Provider> provider;
    provider::ModelPtr model;
    /// Empty: `buildAgent`.
    ChannelAgentBuilder agentBuilder;
  };

  /// "create provider: %w" when the provider cannot be made.
  [[nodiscard]] static Result<std::shared_ptr<Dispatcher>> NewDispatcher(
      Config cfg, std::shared_ptr<quarn::config::Settings> settings, Options options = {});
  ~Dispatcher() override;

  Status ApplySettings(std::shared_ptr<const quarn::config::Settings> settings) override;
  Status ApplyConfig(const DispatcherConfig& config) override;
  std::string PlatformWorkDir(const std::string& channel_type) const override;
  void RefreshBinding(const std::string& channel_type, const std::string& channel_id) override;
  void RemoveSession(const std::string& session_key) override;
  void RefreshSessionTools(const std::string& session_id) override;
  std::vector<ToolCatalogItem> ToolCatalog(const std::string& platform) override;
  Result<std::pair<std::vector<ChannelToolState>, int64_t>> SessionToolStates(
      const std::string& session_id, const std::string& platform) override;

  /// The first gate of every inbound message, before commands: a refused sender gets the one
  /// refusal reply and nothing else happens (no session, binding, download or run).
  std::optional<messaging::MessageResponse> RefuseSender(const messaging::InboundMessage& msg);

  /// The cached session of the chat, or a new one built and cached. A build runs outside the
  /// dispatcher's lock; a second message of the same key waits for it and gets the same
  /// session, while other keys go on. Errors reach the caller unchanged and cache nothing.
  [[nodiscard]] Result<std::shared_ptr<ChannelSession>> resolveSession(const std::string& platform,
                                                                       const std::string& user_id);
  /// Bound platforms: the chat's session is replaced by a new empty one (ErrChannelSessionBusy
  /// while a run holds it, unless `force` stops the run first). Others: the cache entry goes.
  [[nodiscard]] Status RotateSession(const std::string& platform, const std::string& user_id,
                                     bool force);
  /// The session's mutation lease for a rotation; every failure is ErrChannelSessionBusy.
  [[nodiscard]] Result<std::function<void()>> AcquireRuntimeForRotate(
      const Context& ctx, const std::string& session_dir, const std::string& session_id,
      bool force);
  ChannelAgent buildAgent(const Context& ctx, const std::shared_ptr<ChannelSession>& session,
                          agent::ApprovalHandlerFunc approval);
  /// The approval handler of a run on `session`: policy decisions with chat notices.
  agent::ApprovalHandlerFunc messagingApprovalHandler(
      const std::shared_ptr<ChannelSession>& session,
      std::function<void(const std::string&)> progress,
      const dispatcherRuntimeSnapshot& snap) const;

  /// Stops the active run of a session (set by the run; nothing while none runs).
  void SetSessionRunCanceller(std::function<void(const std::string& session_id)> cancel);

  std::vector<ChannelToolDefinition> channelToolDefinitions(const std::string& platform) const;

  void SetCronStore(std::shared_ptr<cron::CronStore> store);
  void SetCronScheduler(std::shared_ptr<cron::Scheduler> scheduler);
  void SetIdentityLocks(std::shared_ptr<session::lease::IdentityLocks> locks);
  void SetBackgroundSubmitter(BackgroundSubmitter submitter);
  void SetRunObserver(std::function<void(const std::string&)> observer);
  void SetRotateHandler(
      std::function<Status(const std::string&, const std::string&, bool)> handler);

  dispatcherRuntimeSnapshot runtimeSnapshot() const;

  /// Puts a built session into the cache under its key (replacing and invalidating another).
  void cacheSession(std::shared_ptr<ChannelSession> session);
  std::shared_ptr<ChannelSession> cachedSession(const std::string& key) const;
  std::optional<ChannelSessionLease> acquireSessionLease(const std::string& key,
                                                         const std::string& platform,
                                                         const std::string& user_id,
                                                         std::shared_ptr<ChannelSession> session);

  /// Closes the session when idle, else marks it to be closed by its last lease.
  void invalidateSessionLocked(const std::string& key, const std::shared_ptr<ChannelSession>& s);

  const std::string& sessionDir() const { return sessionDir_; }

 private:
  friend struct ChannelSessionLease;
  Dispatcher() = default;
  void releaseLocked(ChannelSessionLease& lease);
  bool leaseStillValidLocked(const ChannelSessionLease& lease) const;
  void closeLocked(const std::string& key, const std::shared_ptr<ChannelSession>& s);
  struct inflightBuild;
  Result<std::shared_ptr<ChannelSession>> buildSession(const dispatcherRuntimeSnapshot& snap,
                                                       const std::string& platform,
                                                       const std::string& user_id,
                                                       const std::string& key);
  std::vector<ChannelToolDefinition> toolDefinitionsFor(const dispatcherRuntimeSnapshot& snap,
                                                        const std::string& platform) const;
  std::optional<std::set<std::string>> registeredTools(const std::string& session_id) const;
  /// Marks the builds of keys that an invalidation would have hit (lock held).
  void invalidateInflightLocked(const std::function<bool(const std::string& key)>& hit);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<const quarn::config::Settings> settings_;
  std::shared_ptr<quarn::config::AllowConfig> allow_;
  std::string version_;
  std::string sessionDir_;
  std::shared_ptr<const Security> security_;
  std::shared_ptr<const hooks::Manager> hooksMgr_;
  std::shared_ptr<provider::Provider> provider_;
  std::string providerName_;
  provider::ModelPtr model_;
  bool multiAgent_ = false;
  bool sandbox_ = false;
  bool browser_ = false;
  bool artifact_ = false;
  bool a2aMaster_ = false;
  std::map<std::string, std::shared_ptr<ChannelSession>> sessions_;
  std::map<std::string, std::shared_ptr<inflightBuild>> inflight_;
  std::shared_ptr<const agentruntime::session::RuntimeServices> services_;
  std::shared_ptr<cron::CronStore> cronStore_;
  std::shared_ptr<cron::Scheduler> scheduler_;
  std::function<void(const std::string&)> cancelRun_;
  std::function<void(const std::string&)> runObserver_;
  std::function<Status(const std::string&, const std::string&, bool)> rotateHandler_;
  BackgroundSubmitter backgroundSubmitter_;
  ChannelAgentBuilder agentBuilder_;
  Context runRootCtx_;
  CancelFunc runRootStop_;
  std::shared_ptr<session::lease::IdentityLocks> identityLocks_;
  // Per session: a background run's answer and the next message's reconciliation of it go
  // out one at a time, so the chat gets it once. Shared with the runs' delivery functions.
  const std::shared_ptr<session::lease::IdentityLocks> deliveryLocks_ =
      std::make_shared<session::lease::IdentityLocks>();

 public:
  // Sub-agent managers, observers, decisions, background reconciliation and the watchdog.
  using SubAgentObserver = std::function<void(const std::string& session_id, const agent::Event&)>;
  using QuestionObserver = std::function<void(const std::string& session_id, const agent::Event&)>;
  void SetSubAgentObserver(SubAgentObserver observer);
  void SetQuestionObserver(QuestionObserver observer);
  /// The dispatcher-wide sub-agent manager, made on first use; null when it cannot be made.
  std::shared_ptr<agent::AgentManager> ensureAgentManager();
  /// A session's own sub-agent manager; null when the snapshot lacks provider, model or
  /// settings, or when it cannot be made.
  std::shared_ptr<agent::AgentManager> newSessionAgentManager(
      const std::shared_ptr<agentruntime::session::SessionRuntime>& runtime,
      const dispatcherRuntimeSnapshot& snap);
  /// Tells the observers of the channel session that a (deferred) sub-agent ended.
  void forwardChildTerminalStatus(std::shared_ptr<agent::AgentManager> manager,
                                  const agent::ManagedAgentStatus& status);
  /// Maps a registered agent to its channel session (until its children are done).
  void registerAgentSession(const std::string& agent_id, const std::string& session_id);
  /// Drops the agent's session mapping unless it or a direct child is still live.
  void releaseAgentSession(std::shared_ptr<agent::AgentManager> manager,
                           const std::string& agent_id);
  /// Drops every mapping to `session_id` (its session is closing).
  void releaseSessionAgents(const std::string& session_id);
  std::optional<std::string> agentSessionFor(const std::string& agent_id) const;
  void notifySubAgentObserver(const std::string& session_id, const agent::Event& event) const;
  void notifyQuestionObserver(const std::string& session_id, const agent::Event& event) const;
  void notifyRunObserver(const std::string& session_id) const;
  /// The steering messages of the session's supervisor objective; null without a session.
  std::function<std::vector<provider::Message>()> esmSteeringMessages(
      const ChannelSession* session) const;

  /// The session's decision service, made (and attached to its runtime) when missing.
  std::shared_ptr<agentruntime::execution::DecisionService> channelDecisionService(
      ChannelSession* session) const;
  /// Opens a decision of the session's active run; false when none could be opened (no id,
  /// no active run).
  bool registerChannelDecision(ChannelSession* session, const std::string& id,
                               std::string_view kind) const;
  /// Cancels and records every decision the session's active run still has open.
  void clearChannelDecisions(ChannelSession* session) const;
  /// Records one decision event of the session's active run; no-op while idle.
  [[nodiscard]] Status persistChannelDecision(ChannelSession* session, const std::string& id,
                                              std::string_view kind, std::string_view status,
                                              const ordered_json& payload,
                                              std::string_view value) const;
  /// The pending request of a decision with its expiry; failures are logged.
  void persistChannelDecisionRequestWithDeadline(ChannelSession* session, const std::string& id,
                                                 std::string_view kind, const ordered_json& payload,
                                                 Time expires) const;
  /// What a run does with its own agent's question: records it, hands it to the question
  /// observer and answers it "cancelled" at once, so the agent goes on with an empty answer.
  void handleChannelQuestion(const std::shared_ptr<ChannelSession>& session,
                             const agent::Event& event, agent::Agent* agent) const;

  /// Replays a finished background run's progress and reply into the chat before the next
  /// message of the session runs, once per run.
  void reconcileCompletedBackgroundRun(const std::shared_ptr<ChannelSession>& session,
                                       const std::function<void(const std::string&)>& send);
  /// What a background run calls with its answer: sends it through `deliver` (or `progress`
  /// when that is null) unless the chat already got it, and records that it did, so neither a
  /// later message nor the next start sends it again. Safe to call after the dispatcher is gone.
  std::function<void(const std::string&)> backgroundAnswerDelivery(
      const std::string& session_id, const std::string& run_id,
      std::function<Status(const std::string&)> deliver,
      std::function<void(const std::string&)> progress) const;

  /// One watchdog pass at `now`: force-stops runs over the limits, each at most once.
  void checkStalledRuns(Time now);
  void forceStopRun(const std::shared_ptr<ChannelSession>& session, const std::string& run_id,
                    const std::string& reason, const CancelFunc& cancel,
                    const std::shared_ptr<agent::Agent>& agent);
  bool watchdogAlreadyFired(const std::string& run_id);
  void pruneWatchdogFired(const std::set<std::string>& active);
  /// Starts the watchdog thread on the run root context (once).
  void startWatchdog();

 private:
  struct listenerGate {
    std::shared_mutex mu;
    Dispatcher* d = nullptr;  // null once the dispatcher is going
  };
  std::function<void(const agent::ManagedAgentStatus&)> gatedListener(
      std::function<void(Dispatcher&, const agent::ManagedAgentStatus&)> body) const;
  void runWatchdog();
  std::shared_ptr<listenerGate> gate_ = std::make_shared<listenerGate>();
  std::shared_ptr<agent::AgentManager> agentMgr_;
  std::shared_ptr<sandbox::Manager> agentSandboxMgr_;
  std::map<std::string, std::string> agentSessions_;
  SubAgentObserver subAgentObserver_;
  QuestionObserver questionObserver_;
  std::set<std::string> watchdogFired_;
  std::jthread watchdog_;

 public:
  // Message intake, channel runs, delivery projection, chat commands and session control.
  /// The handler of every inbound message: a command reply, a queued background run, nothing
  /// for a message already run, or the reply of one durable foreground run.
  [[nodiscard]] Result<messaging::MessageResponse> HandleDelivery(const Context& ctx,
                                                                  messaging::InboundMessage msg);
  /// The handler to give each platform's Start.
  messaging::MessageHandler MessageHandler();
  /// Waits for the session's execution admission, with a queue notice through `progress`
  /// every notice interval.
  [[nodiscard]] Result<session::lease::GuardPtr> awaitChannelAdmission(
      const Context& ctx, const std::string& session_id,
      const std::function<void(const std::string&)>& progress);
  struct channelRunOutcome {
    std::string reply;
    std::vector<agentruntime::session::SessionAttachment> artifacts;
    std::optional<Error> error;
  };
  /// One foreground run of `session`'s agent on `message`, its events turned into progress.
  channelRunOutcome runAgent(const Context& ctx, const std::shared_ptr<ChannelSession>& session,
                             const std::function<void(const std::string&)>& progress,
                             provider::Message message);
  /// The live reply of a planned delivery: callbacks bound to the plan's operations.
  [[nodiscard]] Result<messaging::MessageResponse> projectDelivery(
      const Context& ctx, const std::shared_ptr<ChannelSession>& session, const std::string& reply,
      const std::vector<agentruntime::session::SessionAttachment>& artifacts,
      const messaging::InboundMessage& msg, const std::optional<quarn::session::DeliveryPlan>& plan,
      const std::string& fallback);
  /// The reply of a chat command (the error is always empty).
  std::pair<std::string, std::optional<Error>> handleCommand(
      const std::string& platform, const std::string& chat_id, const std::string& user_id,
      const std::string& message_id, const std::string& user_name, const std::string& text);
  std::function<Status(const std::string&, const std::string&, bool)> rotateHandlerForCommand()
      const;
  /// The chat's session with a promoted channel lease and the session's mutation lease; the
  /// release function gives both back.
  [[nodiscard]] Result<std::pair<std::shared_ptr<ChannelSession>, std::function<void()>>>
  acquireCommandSession(const std::string& platform, const std::string& user_id);
  [[nodiscard]] Status compactSession(const Context& ctx,
                                      const std::shared_ptr<ChannelSession>& session);
  std::pair<agentruntime::execution::SessionStopResult, Status> RequestSessionStop(
      const Context& ctx, const std::string& session_id);
  /// True when the stop took effect.
  bool CancelChannelSessionRun(const std::string& session_id);
  std::shared_ptr<ChannelSession> GetSession(const std::string& session_key) const;
  std::vector<std::shared_ptr<ChannelSession>> ListSessions() const;
  /// Stops the run root context and invalidates every cached session; waits for no run.
  void Close();
  /// For tests: the wait between two queue notices (30 s).
  void setQueueNoticeIntervalForTest(std::chrono::milliseconds interval);

 private:
  bool legacyLocalCancel(const std::string& session_id);
  std::chrono::milliseconds queueNoticeInterval_{std::chrono::seconds(30)};
};

/// The source recorded for runs of `session`: its runtime's policy source, else "wechat" or
/// "feishu", else "channel:" and the trimmed platform name; empty for no session.
std::string channelRunSource(const ChannelSession* session);

/// The provider id and model id a configuration selects over `settings`.
std::pair<std::string, std::string> selectProvider(const Config& cfg,
                                                   const quarn::config::Settings& settings);

}  // namespace quarn::serve::channels
