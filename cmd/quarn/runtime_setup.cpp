/*
 * Assembles the runtime of one command-line run and hands it back with a clean-up function that
 * takes it down again. The hub runtime is built first, then the optional expert is bound, then the
 * agent manager is created on top of it. Tools are registered in two rounds, because the sub-agent
 * tools need that manager while the question and A2A tools do not. With cron on, a scheduler is
 * started last and its stop is put in front of the existing clean-up. The remaining helpers choose
 * the sandbox level, print the enabled modes and filter arguments for a reload.
 */
#include "cmd/quarn/runtime_setup.hpp"

#include <chrono>
#include <cstdio>

#include "cmd/quarn/a2a_master.hpp"
#include "cmd/quarn/spine.hpp"
#include "internal/agent/subagent_tools.hpp"
#include "internal/agentruntime/knowledge/cron_entry.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/scoped_store.hpp"
#include "internal/cron/store.hpp"
#include "internal/cron/tool.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {

namespace hub = agentruntime::session;

namespace {

// Applied separately to stopping the scheduler and to shutting down the runtime, so a clean-up
// with cron may spend this limit twice, 10 seconds in all.
constexpr std::chrono::seconds kShutdownLimit{5};

// The worktrees that sub-agents may ask for; none when worktrees are off.
std::shared_ptr<agent::WorktreeProvider> subAgentWorktrees(const config::Settings& settings,
                                                           const hub::RuntimeServices& services) {
  // Null covers three cases alike: worktrees disabled in the settings, no worktree factory in the
  // services, and a factory that fails. The last is not reported, so a run still starts when no
  // manager can be made.
  if (!settings.IsWorktreeEnabled() || !services.Worktrees) return nullptr;
  auto manager = services.Worktrees("");
  if (!manager) return nullptr;
  return std::make_shared<hub::WorktreeProviderAdapter>(std::move(*manager));
}

}  // namespace

// The flag only switches the sandbox on; the level comes from the settings even when they leave it
// disabled. With the flag set, `enabled` false and level "strict", the result is kStrict; with
// both switches off, the level is not looked at.
sandbox::Level sandboxLevelFor(bool sandbox_flag, const config::SandboxSettings& s) {
  if (!sandbox_flag && !s.enabled) return sandbox::Level::kNone;
  return s.level == "strict" ? sandbox::Level::kStrict : sandbox::Level::kStandard;
}

void logRuntimeModes(const runOptions& o) {
  if (!o.verbose) return;
  if (o.multiAgent) writeStderr("Multi-agent mode enabled\n");
  if (o.delegate) writeStderr("Delegate mode enabled\n");
  if (o.workflows) writeStderr("Workflow mode enabled\n");
  if (o.cron) writeStderr("Cron mode enabled\n");
}

// Until the function returns successfully, nobody else can run the clean-up, so each failure after
// the build must close the runtime itself. Keep that in mind when adding a step that can fail.
Result<runtimeSetup> setupAgentRuntime(const Context& ctx,
                                       std::shared_ptr<provider::Provider> provider,
                                       const std::string& provider_name, provider::ModelPtr model,
                                       std::shared_ptr<const config::Settings> settings,
                                       std::shared_ptr<session::Manager> manager,
                                       const runOptions& opts) {
  if (!settings) return Fail("agent runtime settings are required");

  auto services = hub::ComposeRuntimeServices(settings);
  hub::Builder builder;
  builder.Services = services;
  builder.SessionID = opts.sessionID;
  builder.WorkDir = opts.workDir;
  builder.Manager = manager;
  builder.Workflows = opts.workflows;
  builder.Browser = opts.browser;
  // The flag and the setting are combined with "or": either can turn artifacts on, but leaving out
  // the flag does not override a setting of true. An unset setting counts as false.
  builder.Artifact = opts.artifact || settings->enableArtifact.value_or(false);
  builder.RegistryHooks.push_back([&opts](hub::SessionRuntime& runtime) -> Status {
    std::shared_ptr<tools::Registry> registry = runtime.Registry();
    if (!registry) return Fail("agent runtime registry is required");
    // A print run has nobody to answer questions.
    if (!opts.print) registry->Register(tools::NewQuestionTool(*registry));
    return registerA2AMasterTool(*registry, opts);
  });
  auto built = builder.Build(settings, sandboxLevelFor(opts.sandbox, settings->sandbox), &ctx);
  // No runtime exists on this path, so there is nothing to close.
  if (!built) return Fail(built.error());
  std::shared_ptr<hub::SessionRuntime> runtime = std::move(*built);

  // Trimming comes before the emptiness test, so a value of blanks means no expert instead of a
  // failed binding.
  const std::string expert(TrimSpace(opts.expert));
  if (!expert.empty()) {
    if (opts.sessionID.empty()) {
      runtime->Close();
      return Fail("expert binding requires a session");
    }
    if (Status bound = runtime->SetExpert(expert); !bound) {
      runtime->Close();
      return Fail(Errorf("bind expert %q: %w", expert, bound.error()));
    }
  }

  if (auto sandbox_mgr = runtime->SandboxMgr()) {
    if (auto why = sandbox_mgr->FallbackError()) {
      // A sandbox that cannot be used does not stop the run; the user is told that commands
      // execute directly.
      writeStderr(Sprintf("Warning: sandbox unavailable; using direct execution: %v\n", *why));
    }
  }

  runtimeSetup setup;
  setup.allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  hub::AgentManagerOptions manager_options;
  manager_options.Runtime = runtime;
  manager_options.Provider = provider;
  manager_options.Model = model;
  manager_options.Settings = settings;
  manager_options.ProviderName = provider_name;
  manager_options.Allow = setup.allow;
  // Fixed to true, independent of `opts.multiAgent`. The same manager also serves the delegation
  // and workflow tools, and the switch only decides below whether the sub-agent tools are
  // registered.
  manager_options.MultiAgent = true;
  manager_options.DelegateMode = opts.delegate;
  manager_options.Workflows = opts.workflows;
  manager_options.WorktreeManager = subAgentWorktrees(*settings, *services);
  manager_options.WorktreePerChild = settings->worktree.perChildSubagents;
  auto agent_manager = hub::NewAgentManager(manager_options);
  if (!agent_manager) {
    runtime->Close();
    return Fail(agent_manager.error());
  }
  setup.agentManager = std::move(*agent_manager);
  setup.runtime = runtime;
  // Holds its own reference to the runtime, so it stays usable after `setup` is copied or moved.
  // The timeout is based on a background context rather than `ctx`, so a run that was already
  // cancelled still gets its full time to shut down. A failure is only printed.
  setup.cleanup = [runtime] {
    auto [limited, cancel] = Context::WithTimeout(Context::Background(), kShutdownLimit);
    Status down = runtime->Shutdown(limited);
    cancel();
    if (!down) writeStderr(Sprintf("Warning: agent runtime shutdown: %v\n", down.error()));
  };

  std::shared_ptr<agent::AgentManager> subagents = setup.agentManager;
  Status hooked = runtime->ApplyRegistryHooks({[&opts, subagents](hub::SessionRuntime& rt) {
    std::shared_ptr<tools::Registry> registry = rt.Registry();
    // A bound team expert brings the sub-agent tools even without the multi-agent switch, which is
    // why the expert must be set before this hook is applied.
    if (opts.multiAgent || rt.TeamExpertActive()) agent::RegisterSubAgentTools(registry, subagents);
    if (opts.delegate && registry && subagents) {
      registry->Register(agent::NewDelegateSubAgentTool(subagents));
    }
    if (opts.workflows) {
      // The workflow registration function is optional; when the services leave it empty, the
      // switch adds no tools here.
      if (const auto& register_tools = rt.Services().CoreTools.RegisterWorkflowTools) {
        register_tools(registry, subagents);
      }
    }
    return Ok();
  }});
  if (!hooked) {
    runtime->Close();
    return Fail(hooked.error());
  }

  if (opts.cron) {
    // The tool sees this session's jobs; the scheduler runs every session's due jobs.
    const std::string session_dir = settings->GetSessionDir();
    // One store is shared in two forms: the scheduler gets it directly, the tool gets it through a
    // wrapper that carries this session's ID and work directory.
    auto jobs = std::make_shared<cron::SQLiteCronStore>(session_dir);
    setup.cronStore =
        std::make_shared<cron::sessionScopedStore>(jobs, opts.sessionID, opts.workDir);
    cron::SchedulerOptions scheduler_options;
    scheduler_options.store = jobs;
    scheduler_options.manager = setup.agentManager;
    scheduler_options.interval = std::chrono::seconds(30);
    scheduler_options.sessionDir = session_dir;
    // Without a knowledge-base handler, index jobs wait for a server that has one.
    scheduler_options.unclaimedIDPrefixes = {
        std::string(agentruntime::knowledge::kKnowledgeBaseCronJobPrefix)};
    auto scheduler = std::make_shared<cron::Scheduler>(std::move(scheduler_options));
    // Set before Start so that no scheduler pass runs without the policy.
    scheduler->SetMaintenancePolicy(hub::MaintenancePolicyFromSettings(settings.get()));
    scheduler->Start();
    setup.cronScheduler = scheduler;
    std::shared_ptr<tools::Registry> registry = runtime->Registry();
    if (registry) registry->Register(std::make_shared<cron::CronTool>(setup.cronStore, scheduler));
    // The previous clean-up is moved into the new closure before the member is overwritten, so the
    // chain is kept. The scheduler must stop first because its jobs run through the agent manager,
    // which depends on the runtime that `shutdown` takes down.
    setup.cleanup = [scheduler, shutdown = std::move(setup.cleanup)] {
      // Runs of other sessions' jobs get the same limit as the runtime; what still runs is
      // left to the next owner.
      scheduler->Stop(kShutdownLimit);
      shutdown();
    };
  }

  logRuntimeModes(opts);
  return setup;
}

// Keeps the other arguments in order. For example, {"-c", "--session", "s1", "--verbose"} becomes
// {"--verbose"}.
std::vector<std::string> filterReloadArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--continue") continue;
    if (a == "-r" || a == "--resume" || a == "--session") {
      // Skips the flag's value as well, whatever it looks like. If the flag is the last argument,
      // the index passes the end and the loop finishes.
      ++i;
      continue;
    }
    // The "=" is part of the prefix, so a longer flag that merely begins with "--session" is kept.
    if (a.starts_with("--resume=") || a.starts_with("--session=")) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace quarn::cli
