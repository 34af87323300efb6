/*
 * Creates a session hub with an empty id and a null log, then copies the caller's resources into
 * its fields under the hub's own lock.
 */
#include "internal/agentruntime/session/base_runtime.hpp"

namespace quarn::agentruntime::session {

std::shared_ptr<SessionRuntime> NewBaseSessionRuntime(const BaseRuntimeOptions& options) {
  auto runtime = std::make_shared<SessionRuntime>("", options.Source, options.WorkDir, nullptr,
                                                  DefaultRuntimeLeaseValidator(), options.Services);
  std::unique_lock lock(runtime->mu_);
  runtime->entry_source_ = options.EntrySource.empty() ? options.Source : options.EntrySource;
  runtime->sandbox_mgr_ = options.SandboxMgr;
  runtime->skills_mgr_ = options.SkillsMgr;
  // The catalogue is copied into a const object of the hub's own, so changing the options
  // afterwards does not alter the hub's copy.
  runtime->providers_ = std::make_shared<const ProviderCatalog>(options.Providers);
  runtime->extra_context_ = options.ExtraContext;
  runtime->rule_content_ = options.RuleContent;
  runtime->resource_settings_ = options.Settings;
  runtime->artifact_enabled_ = options.Artifact;
  return runtime;
}

}  // namespace quarn::agentruntime::session
