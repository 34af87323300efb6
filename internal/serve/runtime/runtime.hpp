// The serve runtime: the record `quarn serve` runs on. It holds the running serve
// configuration and its state, the log hub behind "/ws/logs", the identity locks it shares
// with the channel dispatcher, the cron store and scheduler, and (once they exist) the
// dispatcher and the IM platforms; it starts the API server with the management routes and
// pushes accepted configuration changes into the running parts.
//
// Threads: any method may be called from any thread. Lock order: a ServeConfigState's lock
// before `mu`; `cronMu` is never held across a store call or while `mu` is taken.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/serve/channels/channels.hpp"
#include "internal/serve/config/state.hpp"
#include "internal/serve/runtime/log_hub.hpp"
#include "internal/session/lease/named_locks.hpp"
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

namespace quarn::serve::runtime {

/// What an IM platform shows of itself.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::string Name() const = 0;
  virtual bool IsConnected() const = 0;
};

/// Builds the cron store and scheduler for a session directory and an interval; null
/// results when cron cannot run.
struct cronParts {
  std::shared_ptr<cron::CronStore> store;
  std::shared_ptr<cron::Scheduler> scheduler;
};
using CronFactory =
    std::function<cronParts(const std::string& session_dir, std::chrono::seconds interval)>;

class channelRuntime {
 public:
  channelRuntime() = default;
  ~channelRuntime();

  /// A deep copy of the running configuration; null when there is none.
  std::shared_ptr<config::Config> configSnapshot() const;
  /// The runtime's state; without one, a new state holding a copy of the running
  /// configuration with the given path and layer (the first stored wins).
  std::shared_ptr<config::ServeConfigState> configStateSnapshot(const std::string& path,
                                                                const std::string& layer);
  /// Pushes an accepted configuration into the running parts (dispatcher, cron, platforms)
  /// and keeps it. Errors: "apply channel dispatcher config: %w".
  [[nodiscard]] Status applyConfigUpdate(std::shared_ptr<const config::Config> cfg);
  /// The event {type, timestamp, data} (and the status) to every "/ws/logs" client;
  /// nothing without a log hub.
  void publishManagementEvent(const std::string& type, const ordered_json& data,
                              const ordered_json& status = nullptr);

  /// The running platforms, in no fixed order.
  std::vector<std::shared_ptr<Platform>> platformSnapshot() const;

  /// Starts the cron scheduler when the configuration enables cron and a factory is set.
  void setupCronScheduler();
  /// Starts, restarts or stops the scheduler after a configuration change.
  void syncCronRuntime();
  /// Stops the scheduler; the caller holds cronMu.
  void stopCronSchedulerLocked();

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
  std::shared_ptr<channels::ChannelDispatcher> dispatcher;  // mu; absent in this build
  std::vector<std::shared_ptr<Platform>> platforms;         // mu; none in this build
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
  std::chrono::seconds cronInterval{0};            // cronMu
  CronFactory cronFactory;

  std::mutex knowledgeMu;
  std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService> knowledgeService;  // knowledgeMu
};

/// The maintenance policy of every scheduler the runtime builds, from the settings as they
/// are on disk now (reclaim on, "@daily" when they cannot be read).
agentruntime::session::MaintenancePolicy cronMaintenancePolicy();

/// The route-registration callback the API server calls once with itself and its router.
using RouteCallback = std::function<void(openaiapi::Server&, httpserver::Mux&)>;
/// Makes it for a runtime and the path of the writable serve configuration.
using RoutesFactory =
    std::function<RouteCallback(std::shared_ptr<channelRuntime>, const std::string& path)>;

/// "/api/channels/wechat/login": GET answers the idle state, POST 503 "channel runtime
/// unavailable" and DELETE the idle state while the WeChat adapter is not part of the build.
httpserver::Handler handleWechatLogin(std::shared_ptr<channelRuntime> rt, std::string path);
/// "/api/channels/wechat/login/qr": 404 while no login runs.
httpserver::Handler handleWechatLoginQR(std::shared_ptr<channelRuntime> rt);

/// `quarn serve`: loads the configuration state, applies the options, tees the process log
/// into the log hub, runs the API server with the routes of `routes` until a signal or the
/// options' shutdown, then stops cron. `chat_completions` serves "/v1/chat/completions" (none:
/// the server's stand-in). Errors: loadServeConfigState's, the server's.
[[nodiscard]] Status Run(
    const std::string& version, const config::RunOptions& options, const RoutesFactory& routes,
    std::function<httpserver::Handler(openaiapi::Server&)> chat_completions = {});

/// The JSON replies of the management API: "Content-Type: application/json" (replacing any),
/// the status, the compact document and a line feed.
void writeJSON(httpserver::ResponseWriter& w, int status, const ordered_json& value);
void writeJSONError(httpserver::ResponseWriter& w, int status, std::string_view message);

}  // namespace quarn::serve::runtime
