// The server's own cron scheduler: built once on demand, ticking while the editor keeps the
// server open, and telling the editor after every run.
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::acp::server {

namespace {
// The server shuts each session runtime down within this limit; its jobs get the same.
constexpr std::chrono::seconds kManageCronShutdownLimit{10};
}  // namespace

std::chrono::nanoseconds manageCronInterval() {
  return PositiveDurationFromEnv("QUARN_ACP_CRON_INTERVAL").value_or(std::chrono::seconds(30));
}

Result<std::pair<std::shared_ptr<cron::Scheduler>, std::shared_ptr<cron::SQLiteCronStore>>>
server::ensureManageCronRuntime() {
  std::lock_guard lock(cronMu);
  if (cronScheduler && cronStore) return std::pair{cronScheduler, cronStore};
  const catalogView view = catalogSnapshot();
  if (!view.settings || !runtime || !view.p || !view.m) {
    return Fail("ACP cron runtime prerequisites are unavailable");
  }
  const std::string session_dir = view.settings->GetSessionDir();
  auto store = std::make_shared<cron::SQLiteCronStore>(session_dir);
  if (!cronAgentMgr) {
    hub::AgentManagerOptions options;
    options.Runtime = runtime;
    options.Provider = view.p;
    options.Model = view.m;
    options.Settings = view.settings;
    options.ProviderName = view.providerName;
    options.Allow = allow;
    options.MultiAgent = true;
    options.DelegateMode = false;
    options.Workflows = false;
    auto created = hub::NewAgentManager(options);
    if (!created) return Fail(Errorf("create cron agent manager: %w", created.error()));
    cronAgentMgr = std::move(*created);
  }
  cron::SchedulerOptions options;
  options.store = store;
  options.manager = cronAgentMgr;
  options.jobHandler = manageCronJobHandler();
  options.interval = manageCronInterval();
  options.sessionDir = session_dir;
  auto scheduler = std::make_shared<cron::Scheduler>(std::move(options));
  // The settings may have changed while the agent manager was built.
  const catalogView current = catalogSnapshot();
  scheduler->SetMaintenancePolicy(hub::MaintenancePolicyFromSettings(current.settings.get()));
  if (Status synced = syncManageKnowledgeSchedules(*store); !synced) {
    return Fail(Errorf("sync knowledge base schedules: %w", synced.error()));
  }
  scheduler->SetJobCompletionObserver(
      [this](const cron::CronJob& job, const std::string& output, const std::optional<Error>& err) {
        observeManageCronJob(output, err, job);
      });
  scheduler->Start();
  cronScheduler = scheduler;
  cronStore = store;
  return std::pair{std::move(scheduler), std::move(store)};
}

Status server::ensureManageCron() {
  QUARN_TRY(ensureManageCronRuntime());
  return Ok();
}

void server::stopManageCron() {
  std::shared_ptr<cron::Scheduler> scheduler;
  {
    std::lock_guard lock(cronMu);
    scheduler = std::move(cronScheduler);
    cronScheduler = nullptr;
  }
  // Running jobs get the server's shutdown limit; what still runs is left to the next owner.
  if (scheduler) scheduler->Stop(kManageCronShutdownLimit);
}

void server::observeManageCronJob(const std::string&, const std::optional<Error>& err,
                                  const cron::CronJob& job) {
  ordered_json params = {
      {"event", "cron_completed"}, {"jobId", job.ID}, {"status", err ? "failed" : "success"}};
  if (!job.SessionID.empty()) params["sessionId"] = job.SessionID;
  (void)sessionEvent(std::move(params));
}

}  // namespace quarn::acp::server
