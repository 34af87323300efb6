// The serve runtime: the record `quarn serve` runs on. It holds the running serve
// configuration and its state, the log hub behind "/ws/logs", the identity locks it shares
// with the channel dispatcher, the cron store and scheduler, and (once they exist) the
// dispatcher and the IM platforms; it starts the API server with the management routes and
// pushes accepted configuration changes into the running parts.
//
// Threads: any method may be called from any thread. Lock order: a ServeConfigState's lock,
// then `cronMu`, then `mu`, then the dispatcher's lock; `mu` is held only for a pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/messaging/messaging.hpp"
#include "internal/serve/channels/channels.hpp"
#include "internal/serve/config/state.hpp"
#include "internal/serve/runtime/log_hub.hpp"
#include "internal/serve/runtime/supervisor.hpp"
#include "internal/session/lease/named_locks.hpp"
#include "internal/session/lease/thread_set.hpp"
#include "internal/util/context.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::cron {
class CronStore;
class Scheduler;
struct CronJob;
struct JobHandlerOutcome;
}  // namespace quarn::cron
namespace quarn::agentruntime::knowledge {
class KnowledgeBaseService;
}
namespace quarn::agentruntime::session {
struct MaintenancePolicy;
}
namespace quarn::serve::openaiapi {
class Server;
}
namespace quarn::serve::channels {
class Dispatcher;
}
namespace quarn::config {
struct Settings;
}
namespace quarn::agent {
class AgentManager;
}
namespace quarn::provider {
struct ContentBlock;
}

namespace quarn::serve::runtime {

class channelRuntime;
struct wechatLoginSession;

/// A platform built from its configuration section, before it serves.
struct platformCandidate {
  bool enabled = false;                           // the section asks for the platform
  std::shared_ptr<messaging::Platform> platform;  // null: none could be built
  std::optional<Error> error;                     // a failure the restart returns
};
/// Builds the candidate of "wechat" or "feishu" from `cfg`, printing the console line of a
/// platform that will not start to `console`. Any other name, or no configuration: disabled.
platformCandidate buildPlatformCandidate(channelRuntime& rt, const std::string& name,
                                         const config::Config* cfg, std::ostream& console);

/// Whether a configuration change restarts the platform `name`: either configuration missing;
/// WeChat's enabled flag, credentials path, auto-typing or addresses; Feishu's enabled flag,
/// app id, app secret or domain. Work folders and sender lists restart nothing.
bool platformRestartNeeded(const config::Config* before, const config::Config* after,
                           const std::string& name);

class channelRuntime : public std::enable_shared_from_this<channelRuntime> {
 public:
  channelRuntime() = default;
  ~channelRuntime();

  /// A deep copy of the running configuration; null when there is none.
  std::shared_ptr<config::Config> configSnapshot() const;
  /// The runtime's state; without one, a new state holding a copy of the running
  /// configuration with the given path and layer (the first stored wins).
  std::shared_ptr<config::ServeConfigState> configStateSnapshot(const std::string& path,
                                                                const std::string& layer);
  /// Replaces the running configuration.
  void setConfig(std::shared_ptr<const config::Config> next);
  /// Pushes a configuration just written to the file into the running parts: the dispatcher,
  /// then the kept configuration, cron and the platforms whose settings changed. A platform
  /// that fails to restart gives the dispatcher, the configuration and cron the previous
  /// configuration again. Errors: "apply channel dispatcher config: %w", the restart's.
  [[nodiscard]] Status applyConfigUpdate(std::shared_ptr<const config::Config> cfg);
  /// Restarts WeChat, then Feishu, where platformRestartNeeded says so; the first failure ends
  /// the walk and is returned.
  [[nodiscard]] Status syncPlatformRuntime(std::shared_ptr<const config::Config> before,
                                           std::shared_ptr<const config::Config> after);
  /// The event {type, timestamp, data} (and the status) to every "/ws/logs" client;
  /// nothing without a log hub.
  void publishManagementEvent(const std::string& type, const ordered_json& data,
                              const ordered_json& status = nullptr);

  /// The running platforms, in no fixed order.
  std::vector<std::shared_ptr<messaging::Platform>> platformSnapshot() const;

  /// The start-up cron step: a running scheduler over the store when the channel
  /// configuration enables cron and the dispatcher has an agent manager; prints the cron line.
  void setupCronScheduler(const channels::DispatcherConfig& cfg);
  /// Brings the store and the scheduler in line with the running configuration: cron off
  /// drops both (and the dispatcher's), cron on makes a scheduler when none runs. A running
  /// scheduler is kept, so a new interval waits for the next one.
  void syncCronRuntime();
  /// Stops the scheduler (its running jobs finish first) and drops it from the dispatcher.
  void stopCronScheduler();
  /// The same; the caller holds cronMu.
  void stopCronSchedulerLocked();
  std::shared_ptr<cron::CronStore> cronSnapshot();
  std::shared_ptr<cron::Scheduler> cronSchedulerSnapshot();

  /// The process's one knowledge-base service on `sessionDir`, built on first use with the
  /// loaded settings; a failed build is tried again by the next call.
  [[nodiscard]] Result<std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService>>
  knowledgeBaseService();
  /// Hands saved settings to the service when it exists; a later build loads them itself.
  void refreshKnowledgeServiceSettings(const quarn::config::Settings* settings);
  /// The job handler of every scheduler the runtime builds: knowledge-base index jobs run
  /// through the service, every other job is left to the scheduler.
  cron::JobHandlerOutcome runKnowledgeBaseCronJob(const Context& ctx, const cron::CronJob& job);

  // ---- fields (set at start, before the server accepts, unless marked) ----
  mutable std::shared_mutex mu;
  std::shared_ptr<const config::Config> cfg;                // mu
  std::shared_ptr<config::ServeConfigState> configState;    // mu
  std::shared_ptr<channels::ChannelDispatcher> dispatcher;  // mu
  /// The IM platforms serving each name.
  std::shared_ptr<PlatformSupervisor> platforms = std::make_shared<PlatformSupervisor>();
  std::shared_ptr<logHub> hub;
  std::string sessionDir;
  std::shared_ptr<session::lease::IdentityLocks> identityMux;
  /// Replaces the native directory picker (tests).
  std::function<Result<std::string>(const Context& ctx, const std::string& start)>
      nativeDirectoryPicker;
  /// The API server once it is built (owned by it; valid until Run returns).
  openaiapi::Server* apiServer = nullptr;

  std::mutex cronMu;
  std::shared_ptr<cron::CronStore> cronStore;      // cronMu
  std::string cronStorePath;                       // cronMu
  std::shared_ptr<cron::Scheduler> cronScheduler;  // cronMu

  std::mutex knowledgeMu;
  std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService> knowledgeService;  // knowledgeMu

  // ---- start-up, platform lifecycle and results (servert) ----
  std::string version;
  /// The concrete dispatcher behind `dispatcher` (its setters); set once by startChannels.
  std::shared_ptr<channels::Dispatcher> channelDispatcher;
  /// What every platform hands its inbound messages to; set once by startChannels.
  messaging::MessageHandler messageHandler;
  /// Serialises the start, replace and removal decisions; taken before the supervisor's
  /// and the hub's locks.
  std::mutex platformMu;
  /// How long a restart waits for a candidate to report ready (tests shorten it).
  std::chrono::milliseconds readinessLimit = std::chrono::seconds(30);
  /// How long stop() waits for the adapters' handler threads, within the server's 10 s.
  std::chrono::milliseconds handlerJoinLimit = std::chrono::seconds(5);
  /// Replaces buildPlatformCandidate (tests).
  std::function<platformCandidate(channelRuntime&, const std::string&, const config::Config*)>
      candidateBuilder;
  /// Where the platform lines of the banner go.
  std::ostream* console = &std::cerr;

  /// WeChat, then Feishu, from one configuration snapshot; failures are logged.
  void startPlatforms();
  /// Builds the candidate of `name` from `cfg` and starts, swaps or removes the platform.
  /// Errors: the candidate's ("load wechat credentials: %w"), its failure before it was
  /// ready, "%s did not become ready within 30s".
  [[nodiscard]] Status restartPlatform(const std::string& name,
                                       std::shared_ptr<const config::Config> cfg);
  /// The status update (channel rows, features) as a "channel_status_changed" event.
  void publishChannelStatus();
  /// Ends the channel runtime: cron, delivery recovery, platforms (threads joined), the
  /// dispatcher (closed, then the adapters' handler threads joined), then
  /// {"state": "stopped"}. Later calls do nothing.
  void stop();
  /// Wires the dispatcher to the API server: run and sub-agent observers, background
  /// submitter.
  void configureAPI(openaiapi::Server& server);
  /// The ready hook's observer of finished API runs.
  void onRunComplete(openaiapi::Server& server, const std::string& session_id,
                     const std::string& run_id, const std::string& status,
                     const std::string& error_text);
  /// Sends a finished run's result to the chat bound to the session; failures are logged.
  void pushBoundSessionResult(const std::string& session_id, const std::string& text,
                              const std::optional<Error>& err);

  // ---- delivery recovery ----
  /// Starts the recovery loop on its own thread (once); stop() cancels and joins it.
  void startDeliveryRecovery();
  /// A pass at once, then one every `deliveryInterval`, until `ctx` ends.
  void runDeliveryRecovery(const Context& ctx);
  /// One pass: for "wechat" then "feishu", when connected and able to execute stored
  /// deliveries, reopen its transient failures once per runtime, then run its due operations.
  void reconcileDurableDeliveries(const Context& ctx);
  void reopenFailedDeliveries(const Context& ctx, const std::string& platform);
  /// True the first time the pair is seen in this runtime.
  bool markDeliveryReopened(const std::string& platform, const std::string& operation_id);
  /// The request a platform executes for a stored operation, from its plan, the transcript
  /// and the attachment store. Errors: ErrDeliveryOperationNotFound for a missing plan, the
  /// store's not-found error for a missing attachment record, read errors.
  [[nodiscard]] Result<messaging::DurableDeliveryRequest> deliveryRecoveryRequest(
      const Context& ctx, const session::DeliveryOperation& op);
  std::chrono::milliseconds deliveryInterval = std::chrono::seconds(5);

  // ---- WeChat login from the web UI ----
  /// `channels.wechat.credPath`, else defaultWechatCredPath().
  std::string wechatCredPath() const;
  /// The current login; null before the first. Replaced by each new one, never cleared.
  std::shared_ptr<wechatLoginSession> currentWechatLogin() const;
  /// Cancels an active login and starts a new one on its own thread.
  std::shared_ptr<wechatLoginSession> startWechatLogin(const std::string& config_path);
  /// The QR login with force; on success WeChat is switched on.
  void runWechatLogin(const Context& ctx, std::shared_ptr<wechatLoginSession> session,
                      const std::string& config_path, const std::string& cred_path);
  /// Switches the WeChat channel on through the channel update of the configuration file
  /// and publishes "channel_config_changed". Errors: the update's.
  [[nodiscard]] Status enableWechatAfterLogin(const std::string& config_path,
                                              const std::string& cred_path);
  void cancelWechatLogin();

 private:
  /// Builds, wires and starts a scheduler; the caller holds cronMu.
  void startCronSchedulerLocked(const channels::CronConfig& cron,
                                const std::shared_ptr<channels::Dispatcher>& d,
                                std::shared_ptr<agent::AgentManager> manager);
  struct platformRun;
  [[nodiscard]] Status startPlatformCandidate(const std::string& name,
                                              std::shared_ptr<messaging::Platform> candidate,
                                              std::shared_ptr<messaging::Platform> current);
  void finishPlatform(std::shared_ptr<messaging::Platform> platform,
                      std::shared_ptr<platformRun> run,
                      std::shared_ptr<messaging::Platform> previous);
  void runPlatform(std::shared_ptr<messaging::Platform> platform);
  void publishPlatformState(const std::string& name, const std::string& state,
                            const std::string& error);
  /// Runs `fn` on a thread that stop() joins; false (nothing started) once stopping.
  bool spawnPlatformThread(std::function<void()> fn);

  std::shared_ptr<wechatLoginSession> wechatLogin_;  // mu
  CancelFunc deliveryCancel_;
  std::thread deliveryThread_;
  std::mutex deliveryReopenedMu_;
  std::set<std::string> deliveryReopened_;  // deliveryReopenedMu_
  void stopDeliveryRecovery();

  /// Kept from its start until stop(), which waits for its handler threads once the
  /// dispatcher has cancelled their runs.
  void keepStarted(const std::shared_ptr<messaging::Platform>& platform);

  std::mutex threadsMu_;
  session::lease::ThreadSet threads_;                          // Start under threadsMu_
  bool stopping_ = false;                                      // threadsMu_
  std::vector<std::shared_ptr<messaging::Platform>> started_;  // threadsMu_
  std::atomic<bool> stopped_{false};
};

/// The error of a finished run: none for "completed" and "incomplete"; else the error text
/// trimmed, else the status, else "run failed".
std::optional<Error> errorFromRun(const std::string& status, const std::string& error_text);

/// The text of the run's assistant message ("run-assistant-" + run id) in the transcript;
/// empty without one.
[[nodiscard]] Result<std::string> loadAssistantDeliveryCaption(const std::string& session_dir,
                                                               const std::string& session_id,
                                                               const std::string& run_id);
/// The trimmed text content, else the non-blank text blocks trimmed and joined by "\n".
std::string deliveryMessageText(const std::string& content,
                                const std::vector<provider::ContentBlock>& blocks);

/// The channel rows {name, enabled, connected}: "wechat" and "feishu" first, then any other
/// running platform.
ordered_json channelStatusRows(const channelRuntime* rt);

/// A channel configuration from a serve configuration (applyRuntimeFeatures first, on a copy).
channels::DispatcherConfig buildConfigFromServeConfig(const config::Config& cfg);

/// The maintenance policy of every scheduler the runtime builds, from the settings as they
/// are on disk now (reclaim on, "@daily" when they cannot be read).
agentruntime::session::MaintenancePolicy cronMaintenancePolicy();

/// The route-registration callback the API server calls once with itself and its router.
using RouteCallback = std::function<void(openaiapi::Server&, httpserver::Mux&)>;
/// Makes it for a runtime and the path of the writable serve configuration.
using RoutesFactory =
    std::function<RouteCallback(std::shared_ptr<channelRuntime>, const std::string& path)>;

/// The file "wechat-credentials.json" in the configuration folder.
std::string defaultWechatCredPath();
/// The login route's body: the current login's state, or the stored credentials' when none.
ordered_json wechatLoginStatus(const channelRuntime& rt);
/// "/api/channels/wechat/login": POST starts a login (202; 503 "channel runtime unavailable"
/// without a configuration), GET answers the status, DELETE cancels the current login.
httpserver::Handler handleWechatLogin(std::shared_ptr<channelRuntime> rt, std::string path);
/// "/api/channels/wechat/login/qr": the current login's QR code as an image, or as JSON with
/// "format=base64"; 404 "QR code is not available", 502 with the fetch or decode error.
httpserver::Handler handleWechatLoginQR(std::shared_ptr<channelRuntime> rt);

/// `quarn serve`: loads the configuration state and the settings, prints the banner, tees the
/// process log into the log hub, builds the channel runtime, runs the API server with the
/// routes of `routes` until a signal or the options' shutdown, then releases everything in
/// reverse. `chat_completions` serves "/v1/chat/completions" (none: not served);
/// the route hook installs the dispatcher's rotation through the session lifecycle. Errors:
/// loadServeConfigState's, "load settings: %w", "create channel dispatcher: %w", the server's.
[[nodiscard]] Status Run(
    const std::string& version, const config::RunOptions& options, const RoutesFactory& routes,
    std::function<httpserver::Handler(openaiapi::Server&)> chat_completions = {});

/// `startChannels`: the runtime over a configuration and the settings, with its dispatcher,
/// identity locks and cron store. Errors: "create channel dispatcher: %w".
[[nodiscard]] Result<std::shared_ptr<channelRuntime>> startChannels(
    std::shared_ptr<const config::Config> cfg, std::shared_ptr<quarn::config::Settings> settings,
    const std::string& version);

/// What the platforms hand their messages to: the dispatcher's intake.
messaging::MessageHandler channelMessageHandler(std::weak_ptr<channels::Dispatcher> dispatcher);

/// The banner lines before the API server's own: version, OpenAI API and web UI addresses.
void printServeBanner(std::ostream& out, const std::string& version, const config::Config& cfg);

/// The JSON replies of the management API: "Content-Type: application/json" (replacing any),
/// the status, the compact document and a line feed.
void writeJSON(httpserver::ResponseWriter& w, int status, const ordered_json& value);
void writeJSONError(httpserver::ResponseWriter& w, int status, std::string_view message);
/// The same with `err`'s text; a cause the database had no room for answers 507 "database or
/// disk is full" whatever `status` says.
void writeJSONError(httpserver::ResponseWriter& w, int status, const Error& err);

}  // namespace quarn::serve::runtime
