/*
 * Builds and refreshes what a session runtime offers its agent: the tool registry, the context
 * text from skills and context files, and the connected MCP clients. Slow work such as reading
 * files or connecting servers happens without the runtime's mutex. The results are then stored
 * under it, after checking again that the runtime is still open. Tool groups are adjusted in
 * place, by registering or removing tools in the existing registry. MCP servers go through an
 * injected connector, and the runtime keeps the clients it returns.
 */
#include "internal/agentruntime/session/resources.hpp"

#include <algorithm>

#include "internal/agent/subagent_tools.hpp"
#include "internal/agentruntime/session/expert.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/trust.hpp"
#include "internal/contextfiles/context_files.hpp"
#include "internal/contextfiles/rule_file.hpp"
#include "internal/mcp/agent_tools.hpp"
#include "internal/memory/store.hpp"
#include "internal/platform/platform.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/manager.hpp"
#include "internal/skills/manager.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::session {
namespace {

// Missing settings and an unset flag both count as off.
bool imageGenerationEnabled(const config::Settings* settings) {
  return settings && settings->imageGeneration.enabled.value_or(false);
}

// The tool keeps the settings it was created with. Changed settings reach it only when a new tool
// is made from them and registered, as the synchronization further down does.
std::shared_ptr<tools::Tool> newImageGenerationTool(
    std::shared_ptr<const config::Settings> settings) {
  return tools::NewImageGenerationTool([settings] { return settings; });
}

// A name missing from the map is refused just like one set to false.
bool allowed(const std::map<std::string, bool>& allow, std::string_view name) {
  auto it = allow.find(std::string(name));
  return it != allow.end() && it->second;
}

}  // namespace

// Assembles a new registry from the options. Any error returns no registry at all, so callers
// never receive a half-built one.
Result<std::shared_ptr<tools::Registry>> BuildRegistry(
    const std::string& work_dir, const std::shared_ptr<sandbox::Manager>& sandbox_mgr,
    const std::shared_ptr<const config::Settings>& settings, const RegistryOptions& options) {
  if (work_dir.empty()) return Fail("registry work directory is required");
  std::shared_ptr<sandbox::Sandbox> box;
  // GetActive is never null: it is the level-none sandbox until a level is set.
  if (sandbox_mgr) box = sandbox_mgr->GetActive();
  auto registry = tools::NewRegistry(work_dir, box);
  // The plan tool is included unless the option is explicitly false.
  if (options.RegisterDefaults) registry->RegisterDefaultsWithPlanTool(options.PlanTool.value_or(true));
  if (options.SkillsMgr) registry->Register(tools::NewSkillRefTool(options.SkillsMgr));
  // A missing browser factory, or one that returns null, leaves the tool out without an error. A
  // requested memory tool without a store, in contrast, fails the build.
  if (options.Browser && options.Services) {
    if (const auto& make = options.Services->CoreTools.NewBrowserTool) {
      if (auto tool = make(registry)) registry->Register(tool);
    }
  }
  if (options.ImageGeneration && imageGenerationEnabled(settings.get())) {
    registry->Register(newImageGenerationTool(settings));
  }
  if (options.Question) registry->Register(tools::NewQuestionTool(*registry));
  if (options.Memory) {
    std::shared_ptr<memory::Store> store;
    if (options.Services && options.Services->Memory) store = options.Services->Memory(work_dir);
    if (!store) return Fail("memory store is not available");
    registry->Register(tools::NewMemoryTool(std::move(store)));
  }
  // Mutators run last, so they can change or remove tools registered above. Empty ones are
  // skipped, and the first failure ends the build.
  for (const auto& mutate : options.Mutators) {
    if (!mutate) continue;
    QUARN_TRY(mutate(*registry));
  }
  return registry;
}

Result<ContextResources> LoadContextResourcesWithExpert(const config::Settings& settings,
                                                        const std::string& work_dir, bool workflows,
                                                        bool browser, const ExpertBundle* bundle,
                                                        const CoreToolServices& core) {
  // The workflow skill is created before the skill directories are collected and loaded, so that
  // this same call can pick it up.
  if (workflows) {
    if (const auto& ensure = core.EnsureWorkflowProjectSkill) {
      if (auto made = ensure(work_dir); !made) return Fail(Wrap(made.error(), "create workflow skill"));
    }
  }
  std::vector<std::string> dirs = skills::ProjectSkillDirs(work_dir);
  // SkillsDir has two meanings. Without a SkillsFS it is a disk path, loaded along with the
  // project directories; with one it is a path inside that file system and is loaded separately
  // below.
  const bool bundle_on_disk = bundle && !bundle->SkillsDir.empty() && !bundle->SkillsFS;
  if (bundle_on_disk) dirs.insert(dirs.begin(), bundle->SkillsDir);
  auto skills_mgr = skills::NewManagerWithProjectDirs(settings.GetGlobalSkillsDir(), dirs);
  // Only the built-in skills can fail, and a session still works without them.
  (void)skills_mgr->Load();
  if (bundle && !bundle->SkillsDir.empty() && bundle->SkillsFS) {
    // Unlike the load above, a failure here is returned, because the session was asked to run with
    // this expert's skills.
    if (auto loaded = skills_mgr->LoadFS(bundle->SkillsFS, bundle->SkillsDir, "expert"); !loaded) {
      return Fail(Wrap(loaded.error(), "load expert package skills"));
    }
  }
  std::string context_text;
  if (settings.contextFiles.enabled) {
    auto files = contextfiles::LoadContextFiles(work_dir, platform::ConfigDir(),
                                                settings.contextFiles.extraFiles);
    context_text = contextfiles::BuildContextString(files);
  }
  ContextResources out;
  // The order of the text is fixed: context files, then all skills, then the workflow and browser
  // skills if enabled. The manager is moved into the result only after its last use here.
  out.ExtraContext = context_text + skills_mgr->BuildAllSkillsContext();
  if (workflows) out.ExtraContext += skills_mgr->BuildSkillContext("workflow-javascript");
  if (browser) out.ExtraContext += skills_mgr->BuildSkillContext("kwib-browser");
  out.RuleContent = contextfiles::LoadRuleFile(work_dir);
  out.SkillsMgr = std::move(skills_mgr);
  return out;
}

// Joins the context of each skill marked true. For {"a": true, "b": false} only "a" is looked up,
// so a disabled or unknown "b" does no harm, while the same problem with "a" is an error. With no
// active skill, a null manager is accepted.
Result<std::string> activeSkillsContext(skills::Manager* skills_mgr,
                                        const std::map<std::string, bool>& active) {
  std::string out;
  // std::map iterates in byte order already.
  for (const auto& [name, on] : active) {
    if (!on) continue;
    if (!skills_mgr || skills_mgr->IsSkillDisabled(name) || !skills_mgr->Get(name)) {
      return Fail(Sprintf("skill not found: %s", name));
    }
    out += skills_mgr->BuildSkillContext(name);
  }
  return out;
}

// Brings the sub-agent, delegate and workflow tools into line with the options. A group that is
// switched off is removed, so tools left by an earlier call do not linger.
void SynchronizeToolGroups(const SessionRuntime* runtime,
                           const std::shared_ptr<tools::Registry>& registry,
                           const ToolGroupOptions& options,
                           const std::shared_ptr<agent::AgentManager>& manager) {
  if (!registry) return;
  const bool team = runtime && runtime->TeamExpertActive();
  auto remove_all = [&](const auto& names) {
    for (std::string_view name : names) registry->Remove(name);
  };
  // These tools work through the agent manager, so without one all three groups are removed
  // whatever the options say.
  if (!manager) {
    remove_all(kSubAgentToolNames);
    registry->Remove("delegate_subagent");
    remove_all(kWorkflowToolNames);
    return;
  }
  if (options.SubAgents || team) {
    agent::RegisterSubAgentTools(registry, manager);
    // The whole group was registered just above, so the allow list works by taking names out
    // again. No list means every tool stays; a list naming only one tool leaves just that one. A
    // team expert gets the full group and its list is ignored.
    if (!team && options.SubAgentAllow) {
      for (std::string_view name : kSubAgentToolNames) {
        if (!allowed(*options.SubAgentAllow, name)) registry->Remove(name);
      }
    }
  } else {
    remove_all(kSubAgentToolNames);
  }
  if (options.Delegate) {
    registry->Register(agent::NewDelegateSubAgentTool(manager));
  } else {
    registry->Remove("delegate_subagent");
  }
  if (options.Workflows) {
    if (runtime) {
      // The registering function comes from the runtime's services, so without a runtime, or
      // without that function, this step adds nothing.
      if (const auto& register_tools = runtime->Services().CoreTools.RegisterWorkflowTools) {
        register_tools(registry, manager);
      }
    }
    if (options.WorkflowAllow) {
      for (std::string_view name : kWorkflowToolNames) {
        if (!allowed(*options.WorkflowAllow, name)) registry->Remove(name);
      }
    }
  } else {
    remove_all(kWorkflowToolNames);
  }
}

// ----- Hub operations -----

void SessionRuntime::synchronizeCoreToolsLocked(bool browser,
                                                const std::shared_ptr<const config::Settings>& s) {
  // The caller must hold mu_ exclusively, since this reads runtime members and changes the shared
  // registry.
  if (!registry_) return;
  if (browser) {
    if (const auto& make = services_->CoreTools.NewBrowserTool) {
      if (auto tool = make(registry_)) registry_->Register(tool);
    }
  } else {
    registry_->Remove("browser");
  }
  // Runtimes without this flag leave the image tool alone, neither adding nor removing it.
  if (!image_generation_tool_) return;
  if (imageGenerationEnabled(s.get())) {
    registry_->Register(newImageGenerationTool(s));
  } else {
    registry_->Remove("image_generation");
  }
}

void SessionRuntime::SynchronizeCoreTools(bool browser) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  // Uses the settings recorded by the last resource refresh, not freshly loaded ones.
  synchronizeCoreToolsLocked(browser, resource_settings_);
}

void SessionRuntime::SetBrowserEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  browser_enabled_ = enabled;
  synchronizeCoreToolsLocked(enabled, resource_settings_);
  last_used_ = Time::Now();
}

Status SessionRuntime::ConnectMCP(const Context& ctx, const MCPPolicy& policy) {
  std::shared_ptr<tools::Registry> registry = Registry();
  if (!registry) return Fail("runtime registry is required");
  std::vector<config::MCPServer> servers;
  for (const auto& server : policy.Servers) {
    // A server with no Enabled value counts as enabled. Filtering comes before the duplicate
    // check, so a disabled server may share its name with an enabled one.
    if (server.Enabled.value_or(true)) servers.push_back(server);
  }
  if (servers.empty()) return Ok();
  // Connecting runs without mu_, because starting servers can take long and would block other
  // users of the runtime.
  auto clients = ConnectServers(services_->MCP, ctx, servers, registry, policy.Callbacks);
  if (!clients) {
    // For optional servers a failure goes to the callback, if there is one, and the method still
    // returns success.
    if (!policy.Optional) return Fail(clients.error());
    if (policy.OnError) policy.OnError(clients.error());
    return Ok();
  }
  // Kept beside any clients already held, so that Close still closes every one of them.
  std::unique_lock lock(mu_);
  // The runtime may have been closed while the servers were starting. Its own close can no longer
  // reach these clients, so they are closed here, after the lock is released.
  if (closed_) {
    lock.unlock();
    for (const auto& client : *clients) {
      if (client) client->Close();
    }
    return Fail(kRuntimeClosed);
  }
  mcp_clients_.insert(mcp_clients_.end(), clients->begin(), clients->end());
  return Ok();
}

Status SessionRuntime::ConnectConfiguredMCP(const Context& ctx, const MCPPolicy& policy) {
  auto configured = LoadConfiguredServers(WorkDir());
  if (!configured) {
    if (!policy.Optional) return Fail(configured.error());
    if (policy.OnError) policy.OnError(configured.error());
    return Ok();
  }
  MCPPolicy all = policy;
  all.Servers = std::move(*configured);
  // Configured servers come first and the caller's follow. An enabled name in both lists is
  // therefore a duplicate and makes the connection fail; it does not override the configured
  // entry.
  all.Servers.insert(all.Servers.end(), policy.Servers.begin(), policy.Servers.end());
  return ConnectMCP(ctx, all);
}

// Works in three steps: copy the runtime's identity under a shared lock, load everything without a
// lock, then store the results under an exclusive lock. An error at any point before the final
// step leaves the stored resources as they were.
Status SessionRuntime::RefreshResources(std::shared_ptr<const config::Settings> settings,
                                        const RefreshOptions& options) {
  if (!settings) return Fail("agent runtime settings are required");
  QUARN_TRY(ensureOpen());
  std::string work_dir;
  std::shared_ptr<quarn::session::Manager> manager;
  std::shared_ptr<ExpertCenter> center;
  {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(kRuntimeClosed);
    work_dir = work_dir_;
    manager = manager_;
    center = expertCenterLocked();
  }
  auto bundle = QUARN_TRY(resolveBoundExpertBundle(*center, manager.get()));
  auto resources = QUARN_TRY(LoadContextResourcesWithExpert(
      *settings, work_dir, options.Workflows, options.Browser, bundle.get(), services_->CoreTools));
  auto active = QUARN_TRY(activeSkillsContext(resources.SkillsMgr.get(), options.ActiveSkills));
  std::shared_ptr<const ExpertBinding> binding;
  if (bundle) binding = newExpertBinding(bundle);

  std::unique_lock lock(mu_);
  if (closed_) return Fail(kRuntimeClosed);
  // The resources were loaded for the copied folder and manager. If either has changed since,
  // storing them would mix two sessions, so the call fails instead.
  if (work_dir_ != work_dir || manager_ != manager) {
    return Fail("session identity changed while refreshing runtime resources");
  }
  // The registry must get a tool bound to the new skills manager, because the old tool would keep
  // reading the previous one.
  if (registry_) registry_->Register(tools::NewSkillRefTool(resources.SkillsMgr));
  synchronizeCoreToolsLocked(options.Browser, settings);
  // Null when no expert bundle was resolved, which also clears an earlier binding.
  expert_ = std::move(binding);
  skills_mgr_ = std::move(resources.SkillsMgr);
  extra_context_ = resources.ExtraContext + active;
  rule_content_ = std::move(resources.RuleContent);
  // Settings are moved only here, after the tool synchronization above has used them.
  resource_settings_ = std::move(settings);
  resource_workflows_ = options.Workflows;
  resource_browser_ = options.Browser;
  last_used_ = Time::Now();
  return Ok();
}

// Repeats the refresh with the recorded settings and flags. When no settings are recorded, only
// the expert binding is refreshed.
Status SessionRuntime::rehydrateBoundResources() {
  std::shared_ptr<const config::Settings> settings;
  RefreshOptions options;
  {
    // The lock covers just the copying and is released before RefreshResources, which locks the
    // same mutex itself; a thread must not lock it twice.
    std::shared_lock lock(mu_);
    settings = resource_settings_;
    options.Workflows = resource_workflows_;
    options.Browser = resource_browser_;
  }
  if (settings) return RefreshResources(std::move(settings), options);
  return refreshExpertBinding();
}

// ----- MCP configuration -----

namespace {

// Adapts a client from the MCP library to the interface the runtime closes, sharing ownership of
// it.
class ConnectedMCPClient final : public MCPClient {
 public:
  explicit ConnectedMCPClient(std::shared_ptr<mcp::Client> client) : client_(std::move(client)) {}
  void Close() override { client_->Close(); }

 private:
  std::shared_ptr<mcp::Client> client_;
};

}  // namespace

MCPConnector MCPClientConnector() {
  return [](const Context& ctx, const std::vector<config::MCPServer>& servers,
            const std::shared_ptr<tools::Registry>& registry,
            const MCPCallbacks& callbacks) -> Result<std::vector<std::shared_ptr<MCPClient>>> {
    // This is the function in the mcp namespace, not the one below. Its error is passed on
    // unchanged, before any wrapper is made.
    auto clients = QUARN_TRY(mcp::ConnectServers(ctx, servers, registry, callbacks));
    std::vector<std::shared_ptr<MCPClient>> out;
    for (auto& client : clients) out.push_back(std::make_shared<ConnectedMCPClient>(client));
    return out;
  };
}

// Checks the list before anything is started, so a bad list leaves no client to close. For names
// a, b, a the third entry fails.
Result<std::vector<std::shared_ptr<MCPClient>>> ConnectServers(
    const MCPConnector& connector, const Context& ctx,
    const std::vector<config::MCPServer>& servers, const std::shared_ptr<tools::Registry>& registry,
    const MCPCallbacks& callbacks) {
  std::vector<std::string> names;
  for (const auto& server : servers) {
    if (std::find(names.begin(), names.end(), server.Name) != names.end()) {
      return Fail(Errorf("duplicate MCP server name %q", server.Name));
    }
    names.push_back(server.Name);
  }
  // Comes before the connector check, so an empty list succeeds even where MCP support is absent.
  if (servers.empty()) return std::vector<std::shared_ptr<MCPClient>>{};
  if (!connector) return Fail("MCP client support is not available");
  return connector(ctx, servers, registry, callbacks);
}

}  // namespace quarn::agentruntime::session
