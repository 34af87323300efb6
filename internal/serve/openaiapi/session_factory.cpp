// The session factory: a request's (session id, work directory) pair becomes a live session,
// taken from the pool, reopened from the sessions database or created; and the session's tool
// set follows its switches.
#include <filesystem>

#include "internal/a2a/manager.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/cron/scoped_store.hpp"
#include "internal/cron/tool.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/default_sessions.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace rsession = agentruntime::session;

namespace {

// How long a handed-out id stays reserved. There is no timer: stale reservations are swept when
// the next id is allocated.
constexpr auto kAllocationLifetime = std::chrono::seconds(600);
constexpr int kAllocationAttempts = 16;
constexpr auto kRuntimeCloseLimit = std::chrono::seconds(5);

// Tells "no such session" from a real database failure by the message text, ignoring case.
// Rewording those errors elsewhere would make AllocateSessionID fail on ids that are in fact free.
bool idIsFree(const Error& err) {
  std::string text = ToLowerASCII(err.message());
  return text.find("not found") != std::string::npos ||
         text.find("not registered in db") != std::string::npos;
}

// A runtime built for a session that a later step refused is shut down, so that no MCP child
// or sandbox outlives the failed request.
void discardRuntime(const std::shared_ptr<rsession::SessionRuntime>& runtime) {
  if (!runtime) return;
  // The time limit hangs on a background context, so the cleanup gets its five seconds whatever
  // became of the request. Close is the fallback when the orderly shutdown fails.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRuntimeCloseLimit);
  if (!runtime->Shutdown(ctx)) runtime->Close();
  cancel();
}

}  // namespace

// Draws ids until one is neither reserved in memory nor present in the database, then reserves it.
// sessionCreateMu_ is held throughout, so getOrCreateSession cannot create a session between the
// database check and the reservation. Where both locks are needed, sessionCreateMu_ is taken
// before mu_.
Result<std::string> Server::AllocateSessionID() {
  std::string dir = SessionDir();
  if (!Settings()) return Fail("session server is not ready");
  std::lock_guard create(sessionCreateMu_);
  Time now = Time::Now();
  {
    std::unique_lock lock(mu_);
    // An entry goes once it is older than 600 seconds: one exactly 600 seconds old stays, one of
    // 601 seconds is erased.
    std::erase_if(allocatedSessionIDs_,
                  [&](const auto& kv) { return now - kv.second > kAllocationLifetime; });
  }
  for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
    std::string id = GenerateID();
    {
      std::shared_lock lock(mu_);
      if (allocatedSessionIDs_.contains(id)) continue;
    }
    // A successful open means the id is taken. The lookup runs without mu_, so readers of the maps
    // do not wait for the database.
    auto opened = quarn::session::OpenByIDExact(dir, id);
    if (opened) continue;
    // An unclear answer ends the allocation instead of drawing another id, since the id may be in
    // use.
    if (!idIsFree(opened.error())) {
      return Fail(Wrap(opened.error(), "check session ID availability"));
    }
    std::unique_lock lock(mu_);
    allocatedSessionIDs_[id] = now;
    return id;
  }
  return Fail(Error::WithCause("allocate unique session ID: session ID already exists",
                               Error("session ID already exists")));
}

bool Server::claimAllocatedSessionID(const std::string& id) {
  std::unique_lock lock(mu_);
  // Test and removal are one step under the exclusive lock, so of several callers with the same id
  // just one gets true.
  return allocatedSessionIDs_.erase(id) > 0;
}

bool Server::isAllocatedSessionID(const std::string& id) {
  std::shared_lock lock(mu_);
  return allocatedSessionIDs_.contains(id);
}

// Without a configuration nothing is checked, and the configured work directory itself passes
// without going through ValidateWorkDir. Any other directory is left to the configuration's rules.
Status Server::validatePersistedSessionWorkDir(const std::string& work_dir) {
  auto cfg = Config();
  if (!cfg) return Ok();
  if (sameWorkDir(work_dir, cfg->GetWorkDir())) return Ok();
  return cfg->ValidateWorkDir(work_dir);
}

Result<std::shared_ptr<rsession::SessionRuntime>> Server::buildSessionResources(
    const std::string& work_dir) {
  auto cfg = Config();
  auto settings = Settings();
  sandbox::Level level = sandbox::Level::kNone;
  {
    std::shared_lock lock(mu_);
    if (sandboxMgr_) level = sandboxMgr_->GetActive()->Level();
  }
  rsession::Builder b;
  b.RequestedSource = "webui";
  b.WorkDir = work_dir;
  b.Services = services_;
  b.Workflows = cfg && cfg->enableWorkflows;
  b.Browser = cfg && cfg->enableBrowser;
  b.Artifact = cfg && cfg->enableArtifact;
  if (cfg && cfg->enableA2AMaster) {
    // The hook captures this and gets the runtime being built, so the dispatch tool goes into that
    // runtime's own registry.
    b.RegistryHooks.push_back([this](rsession::SessionRuntime& rt) -> Status {
      return registerA2ADispatchTool(rt.Registry());
    });
  }
  Context ctx = Context::Background();
  return b.Build(settings, level, &ctx);
}

namespace {

// A session of `runtime`'s resources and the configuration's switches.
APISessionPtr newSessionFrom(const std::shared_ptr<rsession::SessionRuntime>& runtime,
                             const config::Config* cfg, bool web_search) {
  auto s = std::make_shared<APISession>();
  s->Runtime = runtime;
  s->Registry = runtime->Registry();
  s->SkillsMgr = runtime->SkillsMgr();
  s->ExtraContext = runtime->ExtraContext();
  s->RuleContent = runtime->RuleContent();
  // Without a configuration the switches keep the defaults APISession declares. These are starting
  // values: applyStoredSessionCapabilities runs after this in both the reopening and the creating
  // path.
  if (cfg) {
    s->DelegateMode = cfg->enableDelegate;
    s->Workflows = cfg->enableWorkflows;
    s->Browser = cfg->enableBrowser;
    s->A2AMaster = cfg->enableA2AMaster;
    s->MultiAgent = cfg->enableSubAgents;
  }
  s->WebSearch = web_search;
  s->Touch();
  return s;
}

// Ties the runtime to the session's manager and, where present, to its execution runtime and
// decisions. Manager must be set before the call; a session without a runtime passes unchanged.
Status bindSessionRuntime(const APISessionPtr& s) {
  if (!s || !s->Runtime) return Ok();
  QUARN_TRY(s->Runtime->BindSession(s->Manager, "webui"));
  if (auto rt = s->executionRuntime()) {
    s->Runtime->SetExecution(rsession::ExecutionOf(rt));
  }
  if (s->Decisions) s->Runtime->SetDecisions(rsession::DecisionsOf(s->Decisions));
  return Ok();
}

}  // namespace

// Looks in the pool first without the creation lock, then again under it, then in the database,
// and creates a session last. The lock is held while the session is built and pooled, so two
// requests for the same new id end up with one session. With no id, the directory's default
// session takes the place of the named one.
Result<APISessionPtr> Server::getOrCreateSession(const std::string& session_id,
                                                 const std::string& work_dir) {
  auto check_pooled = [&](const APISessionPtr& s) -> Result<APISessionPtr> {
    // An empty directory means the caller accepts the session's own. The error is raised here
    // because the lookup by id passes no directory to match.
    if (!work_dir.empty() && !sameWorkDir(work_dir, s->WorkDir)) {
      return Fail(
          Sprintf("session %s belongs to a different working directory", Quote(session_id)));
    }
    // Checked on each reuse against the present configuration, not just when the session was
    // built.
    QUARN_TRY(validatePersistedSessionWorkDir(s->WorkDir));
    return s;
  };
  if (!session_id.empty()) {
    if (auto s = pool().GetForWorkDir("", session_id)) return check_pooled(s);
  }
  std::lock_guard create(sessionCreateMu_);
  auto cfg = Config();
  std::string dir = SessionDir();

  // Reopens a persisted session in its recorded directory.
  auto reopen = [&](std::shared_ptr<quarn::session::Manager> mgr, const std::string& id,
                    bool by_default) -> Result<APISessionPtr> {
    std::string recorded = mgr->GetCwd();
    // The recorded directory wins over the requested one, and a mismatch is not refused as it is
    // for a pooled session. The request's directory counts only if none was recorded.
    std::string wd = recorded.empty() ? work_dir : recorded;
    QUARN_TRY(validatePersistedSessionWorkDir(wd));
    auto runtime = QUARN_TRY(buildSessionResources(wd));
    APISessionPtr s = newSessionFrom(runtime, cfg.get(), IsWebSearchAvailable());
    s->ID = id;
    s->WorkDir = wd;
    s->Manager = std::move(mgr);
    if (by_default) s->SandboxMgr = runtime->SandboxMgr();
    // Once the runtime exists, each failing step must go through this, because the session is not
    // pooled yet and nothing else would shut the runtime down.
    auto fail = [&](Error err) -> Result<APISessionPtr> {
      discardRuntime(runtime);
      return Fail(std::move(err));
    };
    if (Status st = bindSessionRuntime(s); !st) return fail(st.error());
    if (Status st = applyStoredSessionCapabilities(s); !st) return fail(st.error());
    if (s->MultiAgent || s->DelegateMode || s->Workflows) {
      s->AgentMgr = newAgentManagerForSession(s);
      // The tools must reach the manager the listings read.
      if (Status st = syncSessionTools(s, false); !st) return fail(st.error());
    }
    // syncSessionTools registers this tool as well, but above it runs only when one of the three
    // switches is on.
    registerCronTool(s);
    // Pooling comes last, so other requests find the session only when it is bound and its tools
    // are in place. A full pool is refused here, and the runtime is then discarded.
    if (Status st = pool().Put(s); !st) return fail(st.error());
    return s;
  };

  // Creates a new session, with `id` or a drawn one.
  auto create_new = [&](const std::string& id, bool remember_default) -> Result<APISessionPtr> {
    rsession::CreateSessionRequest req;
    req.WorkDir = work_dir;
    req.SessionDir = dir;
    req.SessionID = id;
    auto mgr = rsession::CreateSession(req);
    if (!mgr) {
      if (!id.empty()) {
        return Fail(Wrap(mgr.error(), Sprintf("initialize session %s", Quote(id))));
      }
      return Fail(Wrap(mgr.error(), "initialize session"));
    }
    std::string new_id = id;
    if (new_id.empty()) {
      // With no id requested, the id drawn during creation is read back from the session's header.
      if (auto h = (*mgr)->GetHeader()) new_id = h->ID;
    }
    auto runtime = QUARN_TRY(buildSessionResources(work_dir));
    APISessionPtr s = newSessionFrom(runtime, cfg.get(), IsWebSearchAvailable());
    s->ID = new_id;
    s->WorkDir = work_dir;
    s->Manager = *mgr;
    s->SandboxMgr = runtime->SandboxMgr();
    s->MCPClients.clear();  // the runtime owns and closes its clients
    auto fail = [&](Error err) -> Result<APISessionPtr> {
      discardRuntime(runtime);
      return Fail(std::move(err));
    };
    if (Status st = bindSessionRuntime(s); !st) return fail(st.error());
    if (Status st = applyStoredSessionCapabilities(s); !st) return fail(st.error());
    if (Status st = syncSessionTools(s, false); !st) return fail(st.error());
    if (Status st = pool().Put(s); !st) return fail(st.error());
    if (remember_default) {
      // The first id recorded for a directory stays. If the slot is empty, new_id fills it and is
      // stored; if it already holds another id, this session is created but not remembered.
      bool is_default = false;
      {
        std::unique_lock lock(mu_);
        auto& slot = defaultSessionIDs_[work_dir];
        if (slot.empty()) slot = new_id;
        is_default = slot == new_id;
      }
      // Stored too: after a restart the same key must find the same run in the same session.
      if (is_default && !dir.empty()) {
        if (Status st = quarn::session::StoreDefaultSession(dir, work_dir, new_id); !st) {
          // Not fatal: the session is already pooled and the default is known in memory, so just
          // the lookup after a restart is affected.
          log::Warn("serve", Sprintf("remember default session %s: %v", new_id, st.error()));
        }
      }
    }
    return s;
  };

  if (!session_id.empty()) {
    // Asked again under the lock, since another request may have pooled the session while this one
    // waited.
    if (auto s = pool().GetForWorkDir("", session_id)) return check_pooled(s);
    // A reserved id was checked against the database when it was allocated, so it skips the lookup
    // and the name check. Claiming uses the reservation up.
    if (!claimAllocatedSessionID(session_id)) {
      if (auto opened = quarn::session::OpenByIDExact(dir, session_id)) {
        return reopen(std::shared_ptr<quarn::session::Manager>(std::move(*opened)), session_id,
                      false);
      }
      // A new session under an id the client chose: stored ids keep their form, new ones
      // must be plain names.
      if (!isValidClientSessionID(session_id)) return Fail(ErrInvalidSessionID);
    }
    return create_new(session_id, false);
  }
  const std::string default_id = QUARN_TRY(defaultSessionID(work_dir));
  if (default_id.empty()) return create_new("", true);
  if (auto s = pool().GetForWorkDir(work_dir, default_id)) return s;
  if (auto opened = quarn::session::OpenByIDExact(dir, default_id)) {
    return reopen(std::shared_ptr<quarn::session::Manager>(std::move(*opened)), default_id, true);
  }
  // The remembered default can be neither pooled nor opened, so it is created anew under the same
  // id and the stored default keeps pointing at a session.
  return create_new(default_id, true);
}

// Returns the default from memory, else from the database, and keeps what it read. An empty string
// means no default is known; an error means the stored one could not be read.
Result<std::string> Server::defaultSessionID(const std::string& work_dir) {
  {
    std::shared_lock lock(mu_);
    if (auto it = defaultSessionIDs_.find(work_dir); it != defaultSessionIDs_.end()) {
      return it->second;
    }
  }
  const std::string dir = SessionDir();
  if (dir.empty()) return std::string();
  auto stored = quarn::session::LoadDefaultSession(dir, work_dir);
  if (!stored) return Fail(Wrap(stored.error(), "read default session"));
  if (!*stored) return std::string();
  std::unique_lock lock(mu_);
  auto& slot = defaultSessionIDs_[work_dir];
  // The slot may have been filled while the database was read without the lock; the earlier value
  // is kept and returned.
  if (slot.empty()) slot = **stored;
  return slot;
}

// Applies a run's tool options to the session, brings its tools in line and then stores the
// change. Without options the tools are still synchronized, but nothing is stored.
Status Server::applySessionToolOptions(const APISessionPtr& s, const SessionToolOptions* options,
                                       const std::string& run_id) {
  if (!s) return Ok();
  // Must be taken before the switches change, as the persisting step compares against it.
  capabilitySnapshot previous = snapshotOf(*s);
  bool refresh = false;
  if (options) {
    auto set = [&](bool& field, const std::optional<bool>& v, bool needs_refresh) {
      // An absent or equal value changes nothing. Browser going from false to true asks for a
      // refresh, while Browser already true does not.
      if (!v || *v == field) return;
      field = *v;
      refresh = refresh || needs_refresh;
    };
    set(s->WebSearch, options->WebSearch, false);
    set(s->Browser, options->Browser, true);
    set(s->A2AMaster, options->A2AMaster, false);
    set(s->DelegateMode, options->Delegate, false);
    set(s->MultiAgent, options->MultiAgent, false);
    set(s->Workflows, options->Workflows, true);
  }
  // Comes before the storing step, so options whose tools could not be set up are not persisted.
  QUARN_TRY(syncSessionTools(s, refresh));
  if (!options) return Ok();
  return persistSessionCapabilitiesWithEvents(s, "run_tools", "webui", run_id,
                                              {{"source", "run_submit"}}, previous);
}

// Makes the registry match the session's switches, and can be repeated at any time: tools are
// registered or removed according to the present state. The agent manager must be settled before
// the tool groups, which are handed it.
Status Server::syncSessionTools(const APISessionPtr& s, bool refresh) {
  if (!s || !s->Registry) return Ok();
  registerCronTool(s);
  // Goes first because it attaches a runtime to a session that has none, and the steps below use
  // that runtime.
  if (refresh) QUARN_TRY(refreshSessionContext(s));
  if (s->Runtime) s->Runtime->SynchronizeCoreTools(s->Browser);
  if (s->A2AMaster) {
    QUARN_TRY(registerA2ADispatchTool(s->Registry));
  } else {
    s->Registry->Remove("a2a_dispatch");
  }
  // An active team expert needs the sub-agent tools and a manager even when MultiAgent is off.
  bool team = s->Runtime && s->Runtime->TeamExpertActive();
  if (!s->MultiAgent && !team && !s->DelegateMode && !s->Workflows) {
    s->AgentMgr.reset();
  } else if (!s->AgentMgr) {
    // An existing manager is kept, so the agents it knows survive a change of switches.
    s->AgentMgr = newAgentManagerForSession(s);
  }
  rsession::ToolGroupOptions groups;
  groups.SubAgents = s->MultiAgent || team;
  groups.Delegate = s->DelegateMode;
  groups.Workflows = s->Workflows;
  rsession::SynchronizeToolGroups(s->Runtime.get(), s->Registry, groups, s->AgentMgr);
  return Ok();
}

// The tool is scoped to the session's id and directory, so both must be set before this is called.
// Without a cron store the tool is removed.
void Server::registerCronTool(const APISessionPtr& s) {
  if (!s || !s->Registry) return;
  if (!cronStore_) {
    s->Registry->Remove("cron");
    return;
  }
  auto scoped = std::make_shared<cron::sessionScopedStore>(cronStore_, s->ID, s->WorkDir);
  s->Registry->Register(std::make_shared<cron::CronTool>(scoped, cronScheduler_));
}

// Reloads the runtime's resources with the session's own switches and skills, first attaching a
// runtime if the session has none. The session then takes over the reloaded values.
Status Server::refreshSessionContext(const APISessionPtr& s) {
  if (!s) return Ok();
  auto cfg = Config();
  if (!s->Runtime) {
    rsession::SessionResources r;
    r.SessionID = s->ID;
    r.RequestedSource = "webui";
    r.EntrySource = "webui";
    r.WorkDir = s->WorkDir;
    r.Manager = s->Manager;
    r.Registry = s->Registry;
    r.SandboxMgr = s->SandboxMgr;
    r.SkillsMgr = s->SkillsMgr;
    r.MCPClients = s->MCPClients;
    r.ExtraContext = s->ExtraContext;
    r.RuleContent = s->RuleContent;
    r.Settings = Settings();
    r.Services = services_;
    r.Artifact = cfg && cfg->enableArtifact;
    s->Runtime = QUARN_TRY(rsession::AttachSessionResources(r));
    s->MCPClients.clear();  // handed to the runtime, which closes them
    if (s->Manager) QUARN_TRY(s->Runtime->BindSession(s->Manager, "webui"));
  }
  rsession::RefreshOptions o;
  o.Workflows = s->Workflows;
  o.Browser = s->Browser;
  o.ActiveSkills = s->ActiveSkills;
  QUARN_TRY(s->Runtime->RefreshResources(Settings(), o));
  // The session holds its own copies of these, which would stay at the old state if they were not
  // fetched again.
  s->SkillsMgr = s->Runtime->SkillsMgr();
  s->ExtraContext = s->Runtime->ExtraContext();
  s->RuleContent = s->Runtime->RuleContent();
  if (s->AgentMgr) {
    // The manager is replaced after the reload, so the tool groups must be synchronized again;
    // otherwise the registered tools would go on using the old one.
    s->AgentMgr = newAgentManagerForSession(s);
    rsession::ToolGroupOptions groups;
    groups.SubAgents = s->MultiAgent || s->Runtime->TeamExpertActive();
    groups.Delegate = s->DelegateMode;
    groups.Workflows = s->Workflows;
    rsession::SynchronizeToolGroups(s->Runtime.get(), s->Registry, groups, s->AgentMgr);
  }
  return Ok();
}

// Reads the agent list afresh on each call, so an edited list takes effect at the next
// synchronization. A list that cannot be loaded is an error, which also fails the creation of a
// session with A2AMaster on.
Status Server::registerA2ADispatchTool(const std::shared_ptr<tools::Registry>& registry) {
  if (!registry) return Ok();
  std::string path = quarn::config::ProjectPathFor(".", {"a2a-list.json"});
  std::error_code ec;
  // The error code overload does not throw: a path that cannot be examined counts as absent, and
  // the other location is used.
  if (!std::filesystem::exists(path, ec)) path = a2a::AgentListConfigPath();
  auto list = a2a::LoadAgentList(path);
  if (!list) return Fail(Wrap(list.error(), "load a2a-list.json"));
  registry->Register(tools::NewA2ADispatchTool(std::make_shared<a2a::A2AManager>(*list)));
  return Ok();
}

}  // namespace quarn::serve::openaiapi
