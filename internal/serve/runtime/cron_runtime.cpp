// The cron runtime of a serve run: one job store shared with the channel dispatcher, at most
// one running scheduler, and the result of every job of a bound session pushed to its chat.
// A stopped scheduler is never started again: each (re)start builds a new one.
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/paths.hpp"

namespace quarn::serve::runtime {

namespace {

// The server's shutdown limit, which the runs of its jobs get too.
constexpr std::chrono::seconds kCronShutdownLimit{10};

std::chrono::seconds CronInterval(const channels::CronConfig& cron) {
  return std::chrono::seconds(cron.Interval > 0 ? cron.Interval : 30);
}

}  // namespace

void channelRuntime::startCronSchedulerLocked(const channels::CronConfig& cron,
                                              const std::shared_ptr<channels::Dispatcher>& d,
                                              std::shared_ptr<agent::AgentManager> manager) {
  // A configuration edit racing the shutdown must not leave a scheduler behind.
  if (stopped_.load()) return;
  std::weak_ptr<channelRuntime> weak = weak_from_this();
  cron::SchedulerOptions o;
  o.store = cronStore;
  o.manager = std::move(manager);
  o.interval = CronInterval(cron);
  o.sessionDir = sessionDir;
  o.jobHandler = [weak](const Context& ctx, const cron::CronJob& job) {
    auto rt = weak.lock();
    return rt ? rt->runKnowledgeBaseCronJob(ctx, job) : cron::JobHandlerOutcome{};
  };
  auto scheduler = std::make_shared<cron::Scheduler>(std::move(o));
  scheduler->SetMaintenancePolicy(cronMaintenancePolicy());
  scheduler->SetCompletionObserver([weak](const std::string& session_id, const std::string& output,
                                          const std::optional<Error>& err) {
    if (auto rt = weak.lock()) rt->pushBoundSessionResult(session_id, output, err);
  });
  if (d) d->SetCronScheduler(scheduler);
  cronScheduler = scheduler;
  scheduler->Start();
}

void channelRuntime::setupCronScheduler(const channels::DispatcherConfig& cfg) {
  std::ostream& out = console ? *console : std::cerr;
  if (!cfg.Cron.Enabled) {
    out << "  Cron: disabled\n";
    out.flush();
    return;
  }
  std::lock_guard lock(cronMu);
  std::shared_ptr<channels::Dispatcher> d;
  {
    std::shared_lock read(mu);
    d = channelDispatcher;
  }
  std::shared_ptr<agent::AgentManager> manager = cronStore && d ? d->ensureAgentManager() : nullptr;
  if (!manager) {
    out << "  Cron: disabled (agent runtime unavailable)\n";
    out.flush();
    return;
  }
  startCronSchedulerLocked(cfg.Cron, d, std::move(manager));
  out << "  Cron: enabled\n";
  out.flush();
}

void channelRuntime::syncCronRuntime() {
  std::lock_guard lock(cronMu);
  std::shared_ptr<channels::Dispatcher> d;
  {
    std::shared_lock read(mu);
    d = channelDispatcher;
  }
  auto current = configSnapshot();
  if (!current || !current->Features.cron) {
    stopCronSchedulerLocked();
    cronStore = nullptr;
    cronStorePath.clear();
    if (d) d->SetCronStore(nullptr);
    return;
  }
  channels::DispatcherConfig dc = buildConfigFromServeConfig(*current);
  std::string path = JoinPath(sessionDir, "sessions.db");
  if (!cronStore || cronStorePath != path) {
    stopCronSchedulerLocked();
    cronStorePath = path;
    cronStore = std::make_shared<cron::SQLiteCronStore>(sessionDir);
  }
  if (d) d->SetCronStore(cronStore);
  std::shared_ptr<agent::AgentManager> manager = d ? d->ensureAgentManager() : nullptr;
  if (!manager) {
    stopCronSchedulerLocked();
    return;
  }
  if (!cronScheduler || !cronScheduler->IsRunning()) {
    startCronSchedulerLocked(dc.Cron, d, std::move(manager));
  }
}

void channelRuntime::stopCronScheduler() {
  std::lock_guard lock(cronMu);
  stopCronSchedulerLocked();
}

void channelRuntime::stopCronSchedulerLocked() {
  if (cronScheduler) {
    // Running jobs get the server's shutdown limit; what still runs is left to the next owner.
    cronScheduler->Stop(kCronShutdownLimit);
    cronScheduler = nullptr;
  }
  std::shared_ptr<channels::Dispatcher> d;
  {
    std::shared_lock read(mu);
    d = channelDispatcher;
  }
  if (d) d->SetCronScheduler(nullptr);
}

std::shared_ptr<cron::CronStore> channelRuntime::cronSnapshot() {
  std::lock_guard lock(cronMu);
  return cronStore;
}

std::shared_ptr<cron::Scheduler> channelRuntime::cronSchedulerSnapshot() {
  std::lock_guard lock(cronMu);
  return cronScheduler;
}

}  // namespace quarn::serve::runtime
