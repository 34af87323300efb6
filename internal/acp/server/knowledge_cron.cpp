// The server's knowledge-base service and its hooks into the management scheduler: the
// re-index schedules synchronised at every start, and the job handler that runs them.
#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/knowledge/cron_entry.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/cron/store.hpp"
#include "internal/provider/factory/factory.hpp"

namespace quarn::acp::server {

namespace kb = agentruntime::knowledge;

// Builds the service on first use and hands the same shared instance to later callers. A failed
// build leaves `knowledgeService` empty, so the next call tries again.
Result<std::shared_ptr<kb::KnowledgeBaseService>> server::manageKnowledgeBaseService() {
  // Refuses early without taking `knowledgeMu`; the settings are read again under the lock because
  // this snapshot may be out of date by then.
  if (!catalogSnapshot().settings) return Fail("knowledge base runtime is unavailable");
  std::lock_guard lock(knowledgeMu);
  if (knowledgeService) return knowledgeService;
  // Read under knowledgeMu: the order is knowledgeMu, then the catalogue lock.
  const catalogView view = catalogSnapshot();
  if (!view.settings) return Fail("knowledge base runtime is unavailable");
  kb::KnowledgeBaseProviderFactory factory = [](const config::Settings& settings,
                                                std::string_view provider, std::string_view model) {
    return provider::factory::Create(settings, provider, model);
  };
  auto built = QUARN_TRY(kb::NewKnowledgeBaseServiceWithProviderFactory(
      view.settings->GetSessionDir(), 5000, 2097152, 6000, view.settings.get(),
      std::move(factory)));
  knowledgeService = std::shared_ptr<kb::KnowledgeBaseService>(std::move(built));
  return knowledgeService;
}

// The pointer is copied under the lock and used after it is released, so a slow update does not
// block callers of `manageKnowledgeBaseService`. With no service built there is nothing to update:
// a later build reads the catalogue's settings itself.
void server::knowledgeSettingsChanged(const config::Settings& settings) {
  std::shared_ptr<kb::KnowledgeBaseService> service;
  {
    std::lock_guard lock(knowledgeMu);
    service = knowledgeService;
  }
  if (service) service->UpdateSettings(settings);
}

// Shutting down does not build a service that was never asked for, and the call runs outside
// `knowledgeMu` for the same reason as in `knowledgeSettingsChanged`.
void server::shutdownKnowledgeService() {
  std::shared_ptr<kb::KnowledgeBaseService> service;
  {
    std::lock_guard lock(knowledgeMu);
    service = knowledgeService;
  }
  if (service) service->Shutdown();
}

// With `start` false this only reports the present store, which is null until the cron runtime has
// been built once.
Result<std::shared_ptr<cron::CronStore>> server::knowledgeCronStore(bool start) {
  if (start) {
    // Has to finish before `cronMu` is taken below, since `ensureManageCronRuntime` locks it too.
    auto started = ensureManageCron();
    if (!started) return Fail(started.error());
  }
  std::lock_guard lock(cronMu);
  return std::shared_ptr<cron::CronStore>(cronStore);
}

// Runs with `cronMu` held when called from `ensureManageCronRuntime`, so nothing in here may lock
// it again; the store is passed in for that reason.
Status server::syncManageKnowledgeSchedules(cron::SQLiteCronStore& store) {
  const catalogView view = catalogSnapshot();
  if (!view.settings) return Fail("knowledge base runtime is unavailable");
  return manage::syncAllKnowledgeBaseSchedulesWithStore(view.settings->GetSessionDir(), store);
}

// The handler keeps `this`, so the server must outlive the scheduler that holds it. The service is
// passed as a callback, which lets it be built when a job needs it and not when the scheduler is
// created.
cron::JobHandler server::manageCronJobHandler() {
  return [this](const Context& ctx, const cron::CronJob& job) {
    return kb::HandleKnowledgeBaseCronJob(ctx, job.ID,
                                          [this] { return manageKnowledgeBaseService(); });
  };
}

}  // namespace quarn::acp::server
