// Resolution of a chat to its cached channel session, the session's tools, and rotation onto a
// new persistent session.
#include <condition_variable>
#include <mutex>

#include "internal/a2a/manager.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/agentruntime/session/source.hpp"
#include "internal/cron/scoped_store.hpp"
#include "internal/cron/tool.hpp"
#include "internal/memory/store.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::channels {

namespace rt = agentruntime::session;

// One build in progress per key. Waiters share its outcome; an invalidation that would have
// hit the key while it was being built marks it, so the session comes out already invalid.
struct Dispatcher::inflightBuild {
  // Guards done, session and error. It is separate from the dispatcher's lock, so waiting for a
  // build does not block work on other chats.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool invalidated = false;  // guarded by the dispatcher's lock
  std::shared_ptr<ChannelSession> session;
  // Once done is true, either this or session is set; waiters test this one first.
  std::optional<Error> error;
};

namespace {

// Chats on these platforms are tied to a stored session through a binding, which buildSession
// reopens and RotateSession replaces. For other platforms the link between chat and session exists
// only in the cache.
bool isBoundPlatform(const std::string& platform) {
  return platform == messaging::kPlatformWechat || platform == messaging::kPlatformFeishu;
}

Result<a2a::AgentListConfig> loadA2AAgentList() {
  std::string project = a2a::ProjectAgentListConfigPath();
  // Any trouble inspecting the project file falls back to the global list.
  std::error_code ec;
  bool project_present = std::filesystem::exists(project, ec) && !ec;
  return a2a::LoadAgentList(project_present ? project : a2a::AgentListConfigPath());
}

// Returns whether the tool can be used and, if not, the reason to show. The list is read only when
// the master switch is on, so a broken list file does not matter while it is off.
std::pair<bool, std::string> a2aToolAvailability(bool enabled) {
  if (!enabled) return {false, "A2A master is disabled"};
  auto list = loadA2AAgentList();
  if (!list) return {false, Sprintf("A2A agent list is unavailable: %v", list.error())};
  return {true, ""};
}

// Used for the tool definitions and again in buildSession to decide whether the sub-agent and
// workflow groups are wanted, so a change here affects both.
constexpr std::string_view kMultiAgentToolNames[] = {
    "delegate_subagent", "subagent_spawn",   "subagent_status", "subagent_send",
    "subagent_answer",   "subagent_destroy", "subagent_wait",   "workflow_lint",
    "workflow_run",      "workflow_status",  "workflow_cancel"};

// Whether a tool is on for a session: unavailable tools never are; stored choices decide;
// once a session has stored choices, everything they do not enable is off.
struct ToolRule {
  // Both maps are borrowed and must outlive the rule.
  const std::map<std::string, ChannelToolDefinition>* definitions;
  const std::map<std::string, bool>* stored;
  // fallback counts only for a name without a definition; otherwise the definition's default
  // replaces it. With nothing stored, a tool that is on by default is on. With only "bash" stored
  // as on, "read" is off whatever its default.
  bool enabled(const std::string& name, bool fallback) const {
    if (auto it = definitions->find(name); it != definitions->end()) {
      if (!it->second.Available) return false;
      fallback = it->second.Default;
    }
    if (auto it = stored->find(name); it != stored->end()) return it->second;
    if (!stored->empty()) return false;
    return fallback;
  }
};

}  // namespace

// Builds a throwaway registry just to learn the names of the default tools, then adds those
// registered elsewhere. If that registry cannot be built the list is empty, and ToolRule then
// works from its fallbacks and the stored choices.
std::vector<ChannelToolDefinition> Dispatcher::toolDefinitionsFor(
    const dispatcherRuntimeSnapshot& snap, const std::string& platform) const {
  const Config cfg = snap.cfg ? *snap.cfg : DefaultConfig();
  std::string work_dir = cfg.GetPlatformWorkDir(platform);
  auto settings = snap.settings ? snap.settings : std::make_shared<const config::Settings>();
  auto sandbox_mgr = sandbox::NewManagerWithOptions(work_dir, settings->sandbox.Options());
  rt::RegistryOptions options;
  options.RegisterDefaults = true;
  options.PlanTool = true;
  auto registry = rt::BuildRegistry(work_dir, sandbox_mgr, settings, options);
  std::vector<ChannelToolDefinition> rows;
  if (!registry) return rows;
  std::set<std::string> seen;
  // The first row for a name wins, so a tool already in the registry keeps its row when the same
  // name is added below.
  auto add = [&](ChannelToolDefinition row) {
    if (seen.insert(row.Name).second) rows.push_back(std::move(row));
  };
  for (const auto& tool : (*registry)->All()) add({tool->Name(), true, true, ""});
  add({"browser", snap.browser, true, ""});
  add({"memory", true, true, ""});
  // Cron depends on its store alone: without one it is neither available nor on by default, and
  // the reason says why.
  bool cron_on = snap.cronStore != nullptr;
  add({"cron", cron_on, cron_on, cron_on ? "" : "cron scheduler is disabled"});
  auto [a2a_on, a2a_reason] = a2aToolAvailability(snap.a2aMaster);
  add({"a2a_dispatch", a2a_on, a2a_on, a2a_reason});
  for (std::string_view name : kMultiAgentToolNames) {
    add({std::string(name), snap.multiAgent, true, ""});
  }
  return rows;
}

std::vector<ChannelToolDefinition> Dispatcher::channelToolDefinitions(
    const std::string& platform) const {
  return toolDefinitionsFor(runtimeSnapshot(), platform);
}

std::vector<ToolCatalogItem> Dispatcher::ToolCatalog(const std::string& platform) {
  std::vector<ToolCatalogItem> items;
  for (auto& row : channelToolDefinitions(platform)) {
    items.push_back({row.Name, row.Available, row.Default, row.UnavailableReason});
  }
  return items;
}

// Searches by session id, although the cache is keyed by platform and user. No value means that no
// cached session with a registry has this id, which differs from an empty set, where the registry
// exists but holds no tools.
std::optional<std::set<std::string>> Dispatcher::registeredTools(
    const std::string& session_id) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, s] : sessions_) {
    if (s->SessionID != session_id || !s->Registry) continue;
    std::set<std::string> names;
    for (const auto& tool : s->Registry->All()) names.insert(tool->Name());
    return names;
  }
  return std::nullopt;
}

// Combines the catalogue, the stored choices and the live registry into one row per tool, and
// returns the tool generation with them. An error reading either stored value ends the call.
Result<std::pair<std::vector<ChannelToolState>, int64_t>> Dispatcher::SessionToolStates(
    const std::string& session_id, const std::string& platform) {
  auto catalog = ToolCatalog(platform);
  auto rows = QUARN_TRY(session::ListChannelTools(sessionDir_, session_id));
  auto generation = QUARN_TRY(session::GetChannelToolGeneration(sessionDir_, session_id));
  std::map<std::string, bool> stored;
  for (const auto& row : rows) stored[row.ToolName] = row.Enabled;
  auto registered = registeredTools(session_id);
  std::vector<ChannelToolState> states;
  for (const auto& item : catalog) {
    ChannelToolState st;
    st.name = item.name;
    if (auto it = stored.find(item.name); it != stored.end()) {
      st.requestedEnabled = it->second;
    } else {
      // Follows ToolRule: once any choice is stored, a tool without a row counts as not requested.
      // With only "bash" stored, "memory" shows as off although its default is on.
      st.requestedEnabled = stored.empty() && item.defaultOn;
    }
    st.available = item.available;
    st.effectiveEnabled = st.requestedEnabled && st.available;
    // Describes the session now in the cache, while willRegister follows from the stored choices;
    // the two can differ until the session is built again.
    st.registered = registered && registered->contains(item.name);
    st.willRegister = st.effectiveEnabled;
    st.reason = item.unavailableReason;
    states.push_back(std::move(st));
  }
  return std::pair{std::move(states), generation};
}

// Assembles a session from one snapshot: transcript, sandbox, tool choices, registry, runtime, MCP
// servers, tool groups and execution, in that order because later steps use the earlier ones. It
// does not touch the cache; resolveSession calls it without holding the dispatcher's lock and
// publishes the result.
Result<std::shared_ptr<ChannelSession>> Dispatcher::buildSession(
    const dispatcherRuntimeSnapshot& snap, const std::string& platform, const std::string& user_id,
    const std::string& key) {
  const Config cfg = snap.cfg ? *snap.cfg : DefaultConfig();
  auto settings = snap.settings ? snap.settings : std::make_shared<const config::Settings>();
  std::string work_dir = cfg.GetPlatformWorkDir(platform);
  // Checked before a session is opened or created, so a refused directory leaves no new session
  // behind.
  if (snap.security) QUARN_TRY(snap.security->CheckWorkDirAllowed(work_dir));

  std::shared_ptr<quarn::session::Manager> log;
  if (isBoundPlatform(platform)) {
    auto binding = session::FindBinding(sessionDir_, platform, user_id);
    // A failed lookup must not pass for "no binding", or the chat would get a second session while
    // its first one still exists.
    if (!binding) return Fail(Errorf("find channel binding: %w", binding.error()));
    if (binding->has_value()) {
      auto opened = rt::OpenSession(sessionDir_, (*binding)->SessionID);
      if (!opened) return Fail(Errorf("open bound session: %w", opened.error()));
      log = *opened;
    } else {
      // The channel type and user id are passed along here, unlike in the unbound branch below,
      // where the new session carries no chat identity.
      auto created = rt::CreateSession({.WorkDir = work_dir,
                                        .SessionDir = sessionDir_,
                                        .SessionID = "",
                                        .ChannelType = platform,
                                        .ChannelID = user_id});
      if (!created) return Fail(Errorf("create bound session: %w", created.error()));
      log = *created;
    }
  } else {
    auto created = rt::CreateSession({.WorkDir = work_dir,
                                      .SessionDir = sessionDir_,
                                      .SessionID = "",
                                      .ChannelType = "",
                                      .ChannelID = ""});
    if (!created) return Fail(Errorf("create session: %w", created.error()));
    log = *created;
  }
  auto header = log->GetHeader();
  std::string session_id = header ? header->ID : "";

  auto sandbox_mgr = sandbox::NewManagerWithOptions(work_dir, settings->sandbox.Options());
  if (snap.sandbox) {
    // Two outcomes are kept apart: a level that cannot be set ends the build, while a sandbox that
    // reports a fallback only logs a warning and the session runs commands directly.
    if (Status st = sandbox_mgr->SetLevel(sandbox::Level::kStandard); !st) {
      return Fail(Errorf("enable sandbox: %w", st.error()));
    }
    if (auto fallback = sandbox_mgr->FallbackError()) {
      log::Warn("channels", Sprintf("sandbox unavailable; using direct execution: %v", *fallback));
    }
  } else {
    (void)sandbox_mgr->SetLevel(sandbox::Level::kNone);
  }

  auto stored_rows = session::ListChannelTools(sessionDir_, session_id);
  if (!stored_rows) return Fail(Errorf("load channel tools: %w", stored_rows.error()));
  std::map<std::string, bool> stored;
  for (const auto& row : *stored_rows) stored[row.ToolName] = row.Enabled;
  std::map<std::string, ChannelToolDefinition> definitions;
  for (auto& row : toolDefinitionsFor(snap, platform)) definitions[row.Name] = row;
  ToolRule rule{&definitions, &stored};
  // Decided once and then given to the context resources, the registry options and the runtime, so
  // that all three agree on whether the browser is on.
  bool browser = rule.enabled("browser", snap.browser);

  // Must come before the next call, which dereferences the services for their core tools.
  if (!snap.services) return Fail("load channel context resources: runtime services are required");
  auto resources = rt::LoadContextResourcesWithExpert(*settings, work_dir, false, browser, nullptr,
                                                      snap.services->CoreTools);
  if (!resources) {
    return Fail(Errorf("load channel context resources: %w", resources.error()));
  }

  rt::RegistryOptions options;
  options.RegisterDefaults = true;
  options.PlanTool = true;
  options.Browser = browser;
  options.Services = snap.services.get();
  std::string memory_path = cfg.Memory.Path;
  // Captures the rule, the snapshot, the paths and the session id by reference, so the options
  // must not be used after this function returns.
  options.Mutators.push_back([&](tools::Registry& registry) -> Status {
    for (const auto& tool : registry.All()) {
      // The fallback of true applies only to a registered tool that has no definition; the others
      // follow their definition and the stored choices.
      if (!rule.enabled(tool->Name(), true)) registry.Remove(tool->Name());
    }
    // The master switch is tested again because, with an empty definition list, a stored "on"
    // would satisfy the rule even though A2A is disabled.
    if (rule.enabled("a2a_dispatch", snap.a2aMaster) && snap.a2aMaster) {
      auto list = loadA2AAgentList();
      if (!list) return Fail(Errorf("load a2a-list.json: %w", list.error()));
      registry.Register(tools::NewA2ADispatchTool(std::make_shared<a2a::A2AManager>(*list)));
    }
    if (rule.enabled("memory", true)) {
      registry.Register(tools::NewMemoryTool(memory::NewStore(memory_path, work_dir)));
    }
    // The store is checked first since the scoped store wraps it. The wrapper also gets this
    // session's id and directory, so each session has its own.
    if (snap.cronStore && rule.enabled("cron", true)) {
      auto scoped =
          std::make_shared<cron::sessionScopedStore>(snap.cronStore, session_id, work_dir);
      registry.Register(std::make_shared<cron::CronTool>(scoped, snap.scheduler));
    }
    return Ok();
  });
  auto registry = rt::BuildRegistry(work_dir, sandbox_mgr, settings, options);
  if (!registry) return Fail(Errorf("build channel registry: %w", registry.error()));

  rt::SessionResources attach;
  attach.RequestedSource = rt::SourceFromChannelType(platform);
  attach.WorkDir = work_dir;
  attach.Manager = log;
  attach.Registry = *registry;
  attach.SandboxMgr = sandbox_mgr;
  attach.SkillsMgr = resources->SkillsMgr;
  attach.ExtraContext = resources->ExtraContext;
  attach.RuleContent = resources->RuleContent;
  attach.Settings = settings;
  attach.Services = snap.services;
  attach.Browser = browser;
  attach.Artifact = snap.artifact;
  auto runtime = rt::AttachSessionResources(attach);
  if (!runtime) return Fail(Errorf("attach channel session runtime: %w", runtime.error()));

  rt::MCPPolicy mcp;
  mcp.Optional = true;
  mcp.OnError = [](const Error& err) {
    log::Warn("channels", Sprintf("connect MCP servers: %v", err));
  };
  // With the optional policy, connection errors go to the log through OnError. If the call still
  // fails, the runtime is closed here, because no cache entry refers to it yet.
  if (Status st = (*runtime)->ConnectConfiguredMCP(Context::Background(), mcp); !st) {
    (*runtime)->Close();
    return Fail(Errorf("connect channel MCP servers: %w", st.error()));
  }
  if (size_t n = (*runtime)->MCPClients().size(); n > 0) {
    log::Info("channels", Sprintf("connected %d MCP server(s) for %s/%s", static_cast<int64_t>(n),
                                  platform, user_id));
  }
  // Runs after the MCP servers are connected, so it also covers names that entered the registry
  // since the mutator ran. Only a stored "off" removes a tool here; a tool without a stored row
  // stays.
  if (isBoundPlatform(platform)) {
    for (const auto& tool : (*registry)->All()) {
      auto it = stored.find(tool->Name());
      if (it != stored.end() && !it->second) (*registry)->Remove(tool->Name());
    }
  }
  // Without an agent manager the sub-agent and workflow groups come out of the registry.
  rt::ToolGroupOptions groups;
  // One enabled name is enough: if only "workflow_lint" is on, both groups are requested, and the
  // allow lists below narrow them.
  bool groups_on = false;
  for (std::string_view name : kMultiAgentToolNames) {
    groups_on = groups_on || rule.enabled(std::string(name), snap.multiAgent);
  }
  groups.SubAgents = groups_on;
  groups.Workflows = groups_on;
  // Looks only at the stored choices, so unlike in ToolRule a name without a row passes; just an
  // explicit "off" fails.
  auto not_disabled = [&](std::string_view name) {
    auto it = stored.find(std::string(name));
    return it == stored.end() || it->second;
  };
  groups.Delegate = groups_on && not_disabled("delegate_subagent");
  // The allow lists are filled only when choices are stored; otherwise they keep their initial
  // state. A name that is switched off is left out of the map, not entered as false.
  if (!stored.empty()) {
    std::map<std::string, bool> sub_allow;
    for (std::string_view name : rt::kSubAgentToolNames) {
      if (not_disabled(name)) sub_allow[std::string(name)] = true;
    }
    std::map<std::string, bool> wf_allow;
    for (std::string_view name : rt::kWorkflowToolNames) {
      if (not_disabled(name)) wf_allow[std::string(name)] = true;
    }
    groups.SubAgentAllow = std::move(sub_allow);
    groups.WorkflowAllow = std::move(wf_allow);
  }
  auto agent_mgr = newSessionAgentManager(*runtime, snap);
  std::shared_ptr<agent::AgentManager> group_mgr = agent_mgr;
  // The shared agent manager is a fallback for a session without its own, and it is requested only
  // when a group needs it. The session itself records just its own manager, which may be null.
  if (!group_mgr && groups_on) group_mgr = ensureAgentManager();
  rt::SynchronizeToolGroups(runtime->get(), *registry, groups, group_mgr);

  auto execution = std::make_shared<agentruntime::execution::ExecutionRuntime>();
  // Run records and events go to the directory that reconcileCompletedBackgroundRun reads, which
  // is how a later message can find an undelivered answer.
  execution->SetRunStore(std::make_shared<agentruntime::execution::RunStore>(sessionDir_));
  execution->SetEventSink(
      std::make_shared<agentruntime::execution::SessionRunEventSink>(sessionDir_));
  (*runtime)->SetExecution(agentruntime::session::ExecutionOf(execution));

  auto s = std::make_shared<ChannelSession>();
  s->Runtime = *runtime;
  s->Key = key;
  s->Platform = platform;
  s->UserID = user_id;
  s->SessionID = session_id;
  s->WorkDir = work_dir;
  s->Manager = log;
  s->SandboxMgr = sandbox_mgr;
  s->Registry = *registry;
  s->Mode = "yolo";
  s->LastUsed = Time::Now();
  s->Execution = execution;
  s->Decisions = std::make_shared<agentruntime::execution::DecisionService>();
  s->AgentMgr = agent_mgr;
  // A generation that cannot be read does not fail the build; the session keeps the field's
  // initial value and a warning is logged.
  if (auto generation = session::GetChannelToolGeneration(sessionDir_, session_id)) {
    s->generation = *generation;
  } else {
    log::Warn("channels", Sprintf("load tool generation for %s: %v", key, generation.error()));
  }
  return s;
}

// Returns the cached session or builds it, with one build at a time per key. The first caller to
// miss becomes the builder; others arriving meanwhile wait and receive the same session or the
// same error. A failed build is not cached, so a later call tries again.
Result<std::shared_ptr<ChannelSession>> Dispatcher::resolveSession(const std::string& platform,
                                                                   const std::string& user_id) {
  std::string key = SessionKey(platform, user_id);
  {
    std::shared_lock lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      log::Debug("channels", Sprintf("session reused: %s", key));
      return it->second;
    }
  }
  log::Debug("channels", Sprintf("session not found in cache, creating: %s", key));
  std::shared_ptr<inflightBuild> build;
  bool builder = false;
  dispatcherRuntimeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    // Looked up again because another caller may have finished the build between the release of
    // the shared lock and this exclusive one.
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      log::Debug("channels", Sprintf("session found after write lock: %s", key));
      return it->second;
    }
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      build = it->second;
    } else {
      build = std::make_shared<inflightBuild>();
      inflight_[key] = build;
      builder = true;
    }
  }
  // Waiters hold only the build's own lock here. Waiting under the dispatcher's lock would
  // deadlock, since the builder needs that one to publish.
  if (!builder) {
    std::unique_lock wait(build->mu);
    // The predicate also covers a build that finished before the wait began, whose notification
    // would otherwise be missed.
    build->cv.wait(wait, [&] { return build->done; });
    if (build->error) return Fail(*build->error);
    return build->session;
  }

  // Taken after the build is listed in inflight_, so an invalidation arriving from here on finds
  // an entry to mark even though this snapshot may already be out of date.
  snap = runtimeSnapshot();
  auto built = buildSession(snap, platform, user_id, key);
  {
    std::unique_lock lock(mu_);
    // Removed under the same lock that adds the session to the cache. If the two were separate, a
    // caller in between would find neither and start a second build.
    inflight_.erase(key);
    if (built) {
      // A marked build does not enter the cache, so the next call builds afresh. This caller and
      // the waiters still receive the session, with its invalidated flag set.
      if (build->invalidated) {
        // Something changed meanwhile: the session serves no lease and closes at once.
        (*built)->invalidated = true;
        closeLocked(key, *built);
      } else {
        sessions_[key] = *built;
        log::Info("channels", Sprintf("session created: %s (workDir=%s)", key, (*built)->WorkDir));
      }
    }
  }
  {
    // The outcome is stored after the dispatcher's lock is released, so the two locks are not held
    // together, and before the notification, so woken waiters find it complete.
    std::lock_guard done(build->mu);
    build->done = true;
    if (built) {
      build->session = *built;
    } else {
      build->error = built.error();
    }
  }
  build->cv.notify_all();
  if (!built) return Fail(built.error());
  return *built;
}

// The caller must hold the dispatcher's lock exclusively, since resolveSession reads the flag
// under it. Builds are only marked; they run to their end and are dropped there.
void Dispatcher::invalidateInflightLocked(const std::function<bool(const std::string&)>& hit) {
  for (auto& [key, build] : inflight_) {
    if (hit(key)) build->invalidated = true;
  }
}

// Takes the session's mutation lease and returns the function that gives it back. Without force, a
// failed first attempt is reported as busy. With force, the current run is cancelled and the lease
// is awaited for a limited time. A blank directory means the dispatcher's own.
Result<std::function<void()>> Dispatcher::AcquireRuntimeForRotate(const Context& ctx,
                                                                  const std::string& session_dir,
                                                                  const std::string& session_id,
                                                                  bool force) {
  std::string dir = std::string(TrimSpace(session_dir)).empty() ? sessionDir_ : session_dir;
  auto wrap = [](quarn::session::lease::GuardPtr guard) -> std::function<void()> {
    // std::function needs a callable that can be copied, so the guard is moved into a shared
    // pointer that the returned function keeps alive.
    auto shared = std::shared_ptr<quarn::session::lease::RuntimeLeaseGuard>(std::move(guard));
    return [shared] {
      if (shared) shared->Release();
    };
  };
  auto guard = agentruntime::execution::AcquireSessionMutation(ctx, dir, session_id);
  if (guard) return wrap(std::move(*guard));
  if (!force) return Fail(ErrChannelSessionBusy);
  std::function<void(const std::string&)> cancel;
  {
    std::shared_lock lock(mu_);
    // Copied under the lock and called after it is released, so the callback is free to call back
    // into the dispatcher. Without a registered callback, CancelChannelSessionRun is used.
    cancel = cancelRun_;
  }
  if (cancel) {
    cancel(session_id);
  } else {
    (void)CancelChannelSessionRun(session_id);
  }
  // Ten seconds with a poll every 200 ms allows about 50 attempts for the cancelled run to let go.
  // The caller's context still applies, so its cancellation ends the wait sooner.
  auto [wait_ctx, stop] = Context::WithTimeout(ctx, std::chrono::seconds(10));
  agentruntime::execution::LeaseWaitOptions options;
  options.wait = true;
  options.pollInterval = std::chrono::milliseconds(200);
  auto waited = agentruntime::execution::AcquireSessionMutation(wait_ctx, dir, session_id, options);
  stop();
  if (!waited) return Fail(ErrChannelSessionBusy);
  return wrap(std::move(*waited));
}

// Moves a chat onto a new session. For unbound platforms, dropping the cache entry is enough, as
// the next message creates a session, and force has no effect. Bound platforms need the session's
// lease and the identity lock before the stored binding may change.
Status Dispatcher::RotateSession(const std::string& platform, const std::string& user_id,
                                 bool force) {
  std::string key = SessionKey(platform, user_id);
  log::Info("channels", Sprintf("rotating session: %s (force=%s)", key, force ? "true" : "false"));
  if (!isBoundPlatform(platform)) {
    std::unique_lock lock(mu_);
    sessions_.erase(key);
    invalidateInflightLocked([&](const std::string& k) { return k == key; });
    return Ok();
  }
  // Repeats when the binding changes while the lease is being acquired. If it named session A at
  // first and names B after the locks are held, the lease on A is of no use, so both locks are
  // released and the next round goes for B.
  for (;;) {
    auto binding = session::FindBinding(sessionDir_, platform, user_id);
    if (!binding) return Fail(Errorf("find channel binding: %w", binding.error()));
    if (!binding->has_value()) return Ok();
    std::string bound_id = (*binding)->SessionID;
    // Taken before the identity lock because with force it can wait for seconds, during which
    // other work on this chat's binding should not be held up.
    auto release =
        QUARN_TRY(AcquireRuntimeForRotate(Context::Background(), sessionDir_, bound_id, force));
    std::shared_ptr<session::lease::IdentityLocks> locks;
    {
      std::shared_lock lock(mu_);
      // The copied pointer keeps the lock table alive while the raw pointer below is in use, even
      // if the member is replaced.
      locks = identityLocks_;
    }
    auto unlock = session::lease::IdentityLocks::Lock(locks.get(), platform, user_id);
    // The first lookup was made without locks, so only this one may be acted on. Each exit from
    // here on must call both unlock and release, as neither is released automatically.
    auto again = session::FindBinding(sessionDir_, platform, user_id);
    if (!again) {
      unlock();
      release();
      return Fail(Errorf("recheck channel binding: %w", again.error()));
    }
    if (!again->has_value()) {
      unlock();
      release();
      return Ok();
    }
    if ((*again)->SessionID == bound_id) {
      // A failure leaves the cached session in place, because the invalidation comes only after
      // the rotation has succeeded.
      auto rotated = session::RotateBoundSession(PlatformWorkDir(platform), sessionDir_, platform,
                                                 user_id, bound_id);
      if (!rotated) {
        unlock();
        release();
        return Fail(Errorf("rotate bound session: %w", rotated.error()));
      }
      {
        std::unique_lock lock(mu_);
        if (auto it = sessions_.find(key); it != sessions_.end()) {
          // Copied out of the map so that the session stays alive even if its entry is removed
          // during the call.
          auto s = it->second;
          invalidateSessionLocked(key, s);
        }
        // A build that began before the rotation may have opened the old session, so it is marked
        // and will not be cached.
        invalidateInflightLocked([&](const std::string& k) { return k == key; });
      }
      unlock();
      release();
      return Ok();
    }
    unlock();
    release();
  }
}

// An empty function restores the default, which cancels through CancelChannelSessionRun.
void Dispatcher::SetSessionRunCanceller(std::function<void(const std::string&)> cancel) {
  std::unique_lock lock(mu_);
  cancelRun_ = std::move(cancel);
}
// Affects sessions built from later snapshots; one already built keeps the store its cron tool was
// given.
void Dispatcher::SetCronStore(std::shared_ptr<cron::CronStore> store) {
  std::unique_lock lock(mu_);
  cronStore_ = std::move(store);
}
void Dispatcher::SetCronScheduler(std::shared_ptr<cron::Scheduler> scheduler) {
  std::unique_lock lock(mu_);
  scheduler_ = std::move(scheduler);
}

}  // namespace quarn::serve::channels
