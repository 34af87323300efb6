/*
 * Constructs session hubs along two paths and creates, opens and deletes the session logs behind
 * them. Both paths check their inputs and resolve the source first, then construct the hub, fill
 * its fields under its lock, and run the steps that need a filled hub; a failure in those steps
 * closes it. Attaching starts from finished parts, whereas Build makes the sandbox manager,
 * registry and context resources itself, applies the registry hooks and connects MCP servers last.
 * Deletion runs under a mutation lease, taken here or supplied by the caller.
 */
#include "internal/agentruntime/session/builder.hpp"

#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/session/config.hpp"
#include "internal/agentruntime/session/expert.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/agentruntime/session/session_services.hpp"
#include "internal/agentruntime/session/session_source.hpp"
#include "internal/platform/platform.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace {

// A hub that failed half-way is dropped; closing it releases whatever it already owned.
template <class T>
Result<T> closeOnError(const std::shared_ptr<SessionRuntime>& runtime, Result<T> result) {
  if (!result) runtime->Close();
  return result;
}

}  // namespace

Result<std::shared_ptr<SessionRuntime>> AttachSessionResources(const SessionResources& resources) {
  if (resources.WorkDir.empty() || !resources.Manager || !resources.Registry) {
    return Fail("runtime work directory, session manager, and registry are required");
  }
  if (!resources.Services) return Fail("agent runtime services are required");
  std::string id = resources.SessionID;
  if (id.empty()) {
    // An explicit id wins over the one in the log's header. If neither supplies one, the attach is
    // refused, so a hub made here always has an id.
    if (auto header = resources.Manager->GetHeader()) id = header->ID;
  }
  if (id.empty()) return Fail("runtime session ID is required");
  auto directories = QUARN_TRY(NormalizeAdditionalDirectories(resources.AdditionalDirectories));
  SourceCandidates candidates;
  candidates.Requested = resources.RequestedSource;
  // The source given to the hub comes from resolving the request against the session manager, so
  // it can differ from the entry source, which is kept separately and unresolved.
  auto [resolution, err] = resolveManagerSource(resources.Manager.get(), candidates);
  if (err) return Fail(*err);
  RuntimeSource entry =
      resources.EntrySource.empty() ? resources.RequestedSource : resources.EntrySource;
  auto services =
      QUARN_TRY(newSessionInputServices(resources.Manager->GetSessionDir(), resources.WorkDir));

  auto runtime = std::make_shared<SessionRuntime>(
      id, resolution.Source, resources.WorkDir, agent::NewManagerSessionLog(resources.Manager),
      DefaultRuntimeLeaseValidator(), resources.Services);
  {
    // The block ends the lock before the calls on the hub that follow it.
    std::unique_lock lock(runtime->mu_);
    runtime->entry_source_ = entry;
    runtime->manager_ = resources.Manager;
    runtime->inputs_ = std::move(services.Inputs);
    runtime->attachments_ = std::move(services.Attachments);
    runtime->registry_ = resources.Registry;
    runtime->sandbox_mgr_ = resources.SandboxMgr;
    runtime->skills_mgr_ = resources.SkillsMgr;
    runtime->mcp_clients_ = resources.MCPClients;
    runtime->providers_ = std::make_shared<const ProviderCatalog>(resources.Providers);
    runtime->extra_context_ = resources.ExtraContext;
    runtime->rule_content_ = resources.RuleContent;
    runtime->additional_directories_ = std::move(directories);
    runtime->resource_settings_ = resources.Settings;
    runtime->resource_workflows_ = resources.Workflows;
    runtime->resource_browser_ = resources.Browser;
    runtime->artifact_enabled_ = resources.Artifact;
    // Asks the registry whether the tool is really there instead of relying on a setting or
    // option.
    runtime->image_generation_tool_ = resources.Registry->Get("image_generation") != nullptr;
    runtime->expert_center_ = ExpertCenterFor(*resources.Services, resources.WorkDir);
  }
  // Until the hub exists, errors simply return. From here on they go through closeOnError, because
  // the hub already holds resources such as the given MCP clients.
  QUARN_TRY(closeOnError(runtime, runtime->rehydrateBoundResources()));
  QUARN_TRY(closeOnError(runtime, runtime->ReloadAdditionalDirectories(resources.Manager.get())));
  return runtime;
}

Result<std::shared_ptr<SessionRuntime>> Builder::Build(
    std::shared_ptr<const config::Settings> settings, sandbox::Level level,
    const Context* ctx) const {
  if (!settings) return Fail("agent runtime settings are required");
  if (!Services) return Fail("agent runtime services are required");
  if (WorkDir.empty()) return Fail("agent runtime work directory is required");
  auto experts = ExpertCenterFor(*Services, WorkDir);
  // The expert bundle bound to the session has to be resolved first, since it is an input to
  // loading the context resources. The same centre is later handed to the hub.
  auto bundle = QUARN_TRY(resolveBoundExpertBundle(*experts, Manager.get()));
  auto resources = QUARN_TRY(LoadContextResourcesWithExpert(*settings, WorkDir, Workflows, Browser,
                                                            bundle.get(), Services->CoreTools));
  auto sandbox_mgr = sandbox::NewManagerWithOptions(WorkDir, settings->sandbox.Options());
  // The level is applied before the registry is built over this sandbox manager, so a refused
  // level ends the build with no registry or hub made.
  if (auto set = sandbox_mgr->SetLevel(level); !set) {
    return Fail(Wrap(set.error(), "sandbox for work directory"));
  }
  RegistryOptions options;
  options.RegisterDefaults = true;
  // The plan tool is offered unless the settings explicitly turn it off; an unset value counts as
  // on.
  options.PlanTool = settings->enablePlanTool.value_or(true);
  options.SkillsMgr = resources.SkillsMgr;
  options.Browser = Browser;
  options.ImageGeneration = true;
  options.Memory = Memory;
  // Passed as a plain pointer; shared ownership of the services goes to the hub constructed below.
  options.Services = Services.get();
  auto registry = QUARN_TRY(BuildRegistry(WorkDir, sandbox_mgr, settings, options));
  SourceCandidates candidates;
  candidates.Requested = RequestedSource;
  auto [resolution, err] = resolveManagerSource(Manager.get(), candidates);
  if (err) return Fail(*err);
  SessionInputServices services;
  std::shared_ptr<agent::SessionLog> log;
  // Without a manager the input services stay empty and the log stays null, which gives an unbound
  // hub that a session can be bound to later.
  if (Manager) {
    services = QUARN_TRY(newSessionInputServices(Manager->GetSessionDir(), WorkDir));
    log = agent::NewManagerSessionLog(Manager);
  }

  auto runtime = std::make_shared<SessionRuntime>(SessionID, resolution.Source, WorkDir, log,
                                                  DefaultRuntimeLeaseValidator(), Services);
  {
    std::unique_lock lock(runtime->mu_);
    runtime->entry_source_ = RequestedSource;
    runtime->manager_ = Manager;
    runtime->inputs_ = std::move(services.Inputs);
    runtime->attachments_ = std::move(services.Attachments);
    runtime->registry_ = registry;
    runtime->sandbox_mgr_ = sandbox_mgr;
    runtime->skills_mgr_ = std::move(resources.SkillsMgr);
    runtime->extra_context_ = std::move(resources.ExtraContext);
    runtime->rule_content_ = std::move(resources.RuleContent);
    runtime->artifact_enabled_ = Artifact;
    // Build always requests image generation, but the registry can still leave the tool out, for
    // instance when the settings have it off. The flag therefore follows the finished registry.
    runtime->image_generation_tool_ = registry->Get("image_generation") != nullptr;
    runtime->resource_settings_ = settings;
    runtime->resource_workflows_ = Workflows;
    runtime->resource_browser_ = Browser;
    runtime->expert_center_ = std::move(experts);
  }
  QUARN_TRY(closeOnError(runtime, runtime->refreshExpertBinding()));
  // Hooks run on a filled hub but before any MCP server is connected. They can use the registry,
  // must not expect clients, and a failing hook ends the build before the connector is called.
  QUARN_TRY(closeOnError(runtime, runtime->ApplyRegistryHooks(RegistryHooks)));
  auto servers = QUARN_TRY(closeOnError(runtime, LoadConfiguredServers(WorkDir)));
  const Context background = Context::Background();
  auto clients =
      ConnectServers(Services->MCP, ctx ? *ctx : background, servers, registry, MCPCallbacks{});
  // Closed by hand and not through closeOnError because the error also gets a prefix.
  if (!clients) {
    runtime->Close();
    return Fail(Wrap(clients.error(), "connect MCP servers"));
  }
  {
    // The lock is taken a second time just to store the clients, so it is not held while hooks run
    // or servers connect.
    std::unique_lock lock(runtime->mu_);
    runtime->mcp_clients_ = std::move(*clients);
  }
  return runtime;
}

Result<std::shared_ptr<quarn::session::Manager>> CreateSession(const CreateSessionRequest& request) {
  if (TrimSpace(request.WorkDir).empty()) return Fail("session work directory is required");
  std::string dir = request.SessionDir.empty() ? platform::SessionDir() : request.SessionDir;
  std::shared_ptr<quarn::session::Manager> manager =
      quarn::session::Manager::New(request.WorkDir, dir);
  std::string channel(TrimSpace(request.ChannelType));
  // The type is trimmed before the comparison, so " local " counts as local. In that case
  // ChannelID is ignored; for other types it is part of the binding.
  if (channel.empty() || channel == "local") {
    QUARN_TRY(manager->InitWithID(request.SessionID));
  } else {
    QUARN_TRY(manager->InitWithIDAndBinding(request.SessionID, channel, request.ChannelID));
  }
  return manager;
}

Result<std::shared_ptr<quarn::session::Manager>> OpenSession(const std::string& session_dir,
                                                             const std::string& id) {
  if (TrimSpace(id).empty()) return Fail("session ID is required");
  auto manager = QUARN_TRY(quarn::session::OpenByIDExact(session_dir, id));
  return std::shared_ptr<quarn::session::Manager>(std::move(manager));
}

Result<std::shared_ptr<quarn::session::Manager>> OpenSessionForWorkDir(
    const std::string& work_dir, const std::string& session_dir, const std::string& id) {
  if (TrimSpace(work_dir).empty() || TrimSpace(id).empty()) {
    return Fail("session work directory and ID are required");
  }
  auto manager = QUARN_TRY(quarn::session::OpenByID(work_dir, session_dir, id));
  return std::shared_ptr<quarn::session::Manager>(std::move(manager));
}

Status DeleteSession(const RuntimeServices& services, const std::string& session_dir,
                     const std::string& id) {
  // Checked before the session is opened, so a bundle without a store gives this answer even for
  // an id that does not exist.
  if (!services.Store.DeleteSessionWithMutation) return Fail("session deletion is not available");
  // Opening first means an unknown id returns the open error without a lease being taken.
  auto manager = QUARN_TRY(OpenSession(session_dir, id));
  auto guard = quarn::session::lease::AcquireMutation(session_dir, id);
  if (!guard) {
    return Fail(Errorf("acquire deletion lease for session %s: %w", id, guard.error()));
  }
  // The outcome is held in a variable so that the lease is released after success and failure
  // alike before it is returned.
  Status deleted =
      services.Store.DeleteSessionWithMutation(session_dir, manager->GetFile(), **guard);
  (*guard)->Release();
  return deleted;
}

Status DeleteSessionWithMutation(const RuntimeServices& services, const std::string& session_dir,
                                 const std::string& id,
                                 const quarn::session::lease::RuntimeLeaseGuard& guard) {
  if (!services.Store.DeleteSessionWithMutation) return Fail("session deletion is not available");
  auto manager = QUARN_TRY(OpenSession(session_dir, id));
  // The guard is passed on and not released here, so the caller can keep its lease for further
  // work after the deletion.
  return services.Store.DeleteSessionWithMutation(session_dir, manager->GetFile(), guard);
}

}  // namespace quarn::agentruntime::session
