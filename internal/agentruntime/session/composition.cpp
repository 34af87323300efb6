/*
 * Fills one RuntimeServices bundle with the functions a session hub calls for storage, forking,
 * experts, tools, memory and worktrees. ComposeRuntimeServices puts it together from the small
 * adapters above it, which translate between the bundle's types and those of the packages doing
 * the work. Expert centres, memory stores and worktree managers are created when their factory is
 * called, while the global browser settings are loaded during composition, where a failure becomes
 * a warning. The bundle is handed out as const once filled.
 */
#include "internal/agentruntime/session/composition.hpp"

#include <atomic>
#include <cstdio>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/agentruntime/session/expert.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/browser/tool.hpp"
#include "internal/config/browser_settings.hpp"
#include "internal/config/settings.hpp"
#include "internal/memory/store.hpp"
#include "internal/session/fork.hpp"
#include "internal/workflow/skill.hpp"
#include "internal/workflow/tools.hpp"

namespace quarn::agentruntime::session {
namespace {

// The newline is joined on first so that text and line end leave in one fwrite, and warnings from
// several threads cannot split each other's lines.
void warnOnStderr(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Maps the hub's fork request onto the catalogue's own type of the same name. The boundary changes
// its field name on the way: BoundarySeq here is AtSeq there. An error from ForkSession is
// returned unchanged.
Result<ForkResult> forkInCatalogue(const Context& ctx, const std::string& session_dir,
                                   const ForkOptions& options) {
  quarn::session::ForkOptions request;
  request.SourceSessionID = options.SourceSessionID;
  request.AtSeq = options.BoundarySeq;
  request.RequestID = options.RequestID;
  request.TitleMode = options.TitleMode;
  request.ExpertID = options.ExpertID;
  auto forked = QUARN_TRY(quarn::session::ForkSession(ctx, session_dir, std::move(request)));
  // Filled by position, so this order must follow the field order of ForkResult.
  return ForkResult{forked.SessionID, forked.ParentSessionID, forked.ForkKind, forked.BoundarySeq,
                    forked.SeedLength};
}

Result<ArtifactReconciliation> reclaimArtifactStorage(const Context& ctx,
                                                      std::string_view session_dir,
                                                      std::chrono::hours retention, Time now) {
  // Starts from the default policy so that the caller's retention replaces one limit and the rest
  // keep their defaults.
  AttachmentPolicy policy = defaultAttachmentPolicy();
  policy.Retention = retention;
  return ReconcileArtifactStorage(ctx, session_dir, policy, now);
}

}  // namespace

// Leaves NewBrowserTool untouched; ComposeRuntimeServices assigns it afterwards.
CoreToolServices WorkflowCoreToolServices() {
  CoreToolServices core;
  core.EnsureWorkflowProjectSkill = [](const std::string& work_dir) -> Status {
    QUARN_TRY(workflow::EnsureProjectSkill(work_dir));
    return Ok();
  };
  core.RegisterWorkflowTools = [](const std::shared_ptr<tools::Registry>& registry,
                                  const std::shared_ptr<agent::AgentManager>& manager) {
    workflow::RegisterTools(registry, manager);
  };
  return core;
}

BrowserToolMaker BrowserToolFactory(const config::BrowserSettings& settings) {
  browser::ToolConfig config;
  config.ExecutablePath = settings.executablePath;
  config.Args = settings.args;
  // The service lives as long as the last factory copy (the bundle and the hubs that keep it)
  // and closes every browser its tools launched when it goes.
  auto service = std::make_shared<browser::Service>(std::move(config));
  // Tools made for different registries share this one service through the captured pointer.
  return [service](const std::shared_ptr<tools::Registry>& registry) {
    return service->NewTool(registry);
  };
}

std::shared_ptr<const RuntimeServices> ComposeRuntimeServices(
    std::shared_ptr<const config::Settings> settings, CompositionOptions options) {
  auto warn = options.Warn ? std::move(options.Warn) : warnOnStderr;
  auto services = std::make_shared<RuntimeServices>();
  services->Store = CatalogSessionStoreOps();
  services->Forker = forkInCatalogue;
  services->Experts = [](const std::string& project_dir) -> std::shared_ptr<ExpertCenter> {
    return std::make_shared<expert::Center>(project_dir);
  };
  services->MCP = MCPClientConnector();
  services->CoreTools = WorkflowCoreToolServices();
  auto browser_settings = config::LoadGlobalBrowserSettings();
  // Unreadable browser settings do not stop composition: the user is warned and the tool gets
  // default-constructed settings.
  if (!browser_settings) warn("Warning: " + browser_settings.error().message());
  services->CoreTools.NewBrowserTool =
      BrowserToolFactory(browser_settings ? *browser_settings : config::BrowserSettings{});
  services->Memory = [](const std::string& work_dir) {
    return std::make_shared<memory::Store>("", work_dir);
  };
  services->Worktrees =
      [settings](std::string_view root) -> Result<std::shared_ptr<WorktreeManager>> {
    return NewDefaultWorktreeManager(settings.get(), root);
  };
  services->ReclaimArtifacts = reclaimArtifactStorage;
  return services;
}

}  // namespace quarn::agentruntime::session
