// The serve runtime's knowledge-base service and what its cron schedulers run besides agent
// prompts: knowledge-base index jobs and the storage maintenance job.
#include "internal/agentruntime/knowledge/cron_entry.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::runtime {

namespace knowledge = agentruntime::knowledge;

// Builds the service on the first call and returns that same one from then on. The lock is held
// through the settings load and the construction, so two first callers at once cannot build two.
// The member is assigned only after both steps succeed: a failed call leaves it null and the next
// call starts over.
Result<std::shared_ptr<knowledge::KnowledgeBaseService>> channelRuntime::knowledgeBaseService() {
  std::lock_guard lock(knowledgeMu);
  if (knowledgeService) return knowledgeService;
  auto loaded = QUARN_TRY(quarn::config::LoadSettingsWithMeta());
  knowledge::KnowledgeBaseProviderFactory factory =
      [](const quarn::config::Settings& settings, std::string_view provider,
         std::string_view model) { return provider::factory::Create(settings, provider, model); };
  auto built = QUARN_TRY(knowledge::NewKnowledgeBaseServiceWithProviderFactory(
      sessionDir, 5000, 2097152, 6000, &loaded.settings, std::move(factory)));
  knowledgeService = std::shared_ptr<knowledge::KnowledgeBaseService>(std::move(built));
  return knowledgeService;
}

// Copies the pointer under the lock but calls SetSettings after releasing it, so callers of
// knowledgeBaseService() do not wait on that call. With no service built yet there is nothing to
// update, since the first build loads the settings itself.
void channelRuntime::refreshKnowledgeServiceSettings(const quarn::config::Settings* settings) {
  std::shared_ptr<knowledge::KnowledgeBaseService> service;
  {
    std::lock_guard lock(knowledgeMu);
    service = knowledgeService;
  }
  if (service) service->SetSettings(settings);
}

cron::JobHandlerOutcome channelRuntime::runKnowledgeBaseCronJob(const Context& ctx,
                                                                const cron::CronJob& job) {
  // The handler gets a getter, not a service, so a service is built only if the handler asks for
  // one. A blank session directory, spaces included, fails before any build.
  return knowledge::HandleKnowledgeBaseCronJob(
      ctx, job.ID, [this]() -> Result<std::shared_ptr<knowledge::KnowledgeBaseService>> {
        if (TrimSpace(sessionDir).empty()) return Fail("knowledge base runtime is unavailable");
        return knowledgeBaseService();
      });
}

// A failed settings load is logged and replaced by a fixed "@daily" policy, so the caller gets a
// usable value and no error to handle.
agentruntime::session::MaintenancePolicy cronMaintenancePolicy() {
  auto loaded = quarn::config::LoadSettingsWithMeta();
  if (!loaded) {
    log::Warning(Sprintf("[serve] load settings for the cron maintenance policy: %v",
                         loaded.error().message()));
    return agentruntime::session::MaintenancePolicy{true, "@daily"};
  }
  return agentruntime::session::MaintenancePolicyFromSettings(&loaded->settings);
}

}  // namespace quarn::serve::runtime
