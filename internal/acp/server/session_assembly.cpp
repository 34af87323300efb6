// Assembly of the sessions an editor opens: the record, its tool registry and runtime, the
// provider, model, mode and thinking level restored from the log or recorded for a new
// session, capabilities, expert-team tools, additional directories, MCP connections, the
// execution runtime and decision service, and the registration of the record.
//
// Where tools may reach: a session's file and shell work is tool calls of its registry in
// this process, confined to the work directory and the registry's additional directories.
// Those directories are only ever a list that passed resolveWorkspace, so an editor cannot
// widen them past the negotiated workspace; nothing here writes or runs beside the registry.
#include <chrono>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/config.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/agentruntime/session/session_source.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;

namespace {

// Folds ASCII letters only; other bytes have to match exactly.
bool SameFold(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// The causes under which a mutation is refused because the session is busy elsewhere.
bool ActiveRunCause(const Error& err) {
  // withSessionMutationLease marks these four causes as an active run; any other cause is returned
  // to its caller unchanged.
  return IsError(err, quarn::session::lease::ErrRuntimeLeaseHeld) ||
         IsError(err, quarn::session::lease::ErrSessionActiveDurableRun) ||
         IsError(err, quarn::session::lease::ErrSessionActiveRunNeedsReconciliation) ||
         IsError(err, execution::ErrRecoverableDetachedRemoteExecution);
}

// A null member, a non-object, a missing key and a non-string value all give "", so callers cannot
// tell an absent text from one of the wrong type.
std::string MetaText(const ordered_json* member, std::string_view key) {
  if (member == nullptr || !member->is_object()) return "";
  auto it = member->find(key);
  if (it == member->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// ---- the record and the request meta ----

void sessionRuntime::closeResources() {
  std::vector<std::shared_ptr<agentruntime::session::MCPClient>> clients;
  {
    std::lock_guard lock(cancelMu);
    // Takes the list out under the lock and closes the clients after releasing it, so a slow Close
    // does not hold cancelMu. A second call finds the list empty.
    clients.swap(mcp);
  }
  // The record's clients are the ones its runtime handed out through MCPClients, so closing them
  // here as well would close them twice. The loop below serves a record without a runtime.
  if (runtime) {
    runtime->Close();  // closes its MCP clients
    return;
  }
  for (const auto& client : clients) {
    if (client) client->Close();
  }
}

// The quarn member takes precedence over the domain member, and a value of spaces only counts as
// absent. Unlike surface(), the text is returned untrimmed.
std::string requestMeta::parentSessionID() const {
  std::string own = MetaText(quarn, "parentSessionId");
  if (!TrimSpace(own).empty()) return own;
  return MetaText(domain, "parentSessionId");
}

std::string requestMeta::surface() const {
  std::string own(TrimSpace(MetaText(quarn, "surface")));
  if (!own.empty()) return own;
  return std::string(TrimSpace(MetaText(domain, "surface")));
}

// The result borrows: its members point into params, so params must outlive it and must not be
// modified meanwhile. A missing or null _meta gives an empty result, while one of another type is
// an error.
Result<requestMeta> MetaOf(const ordered_json& params) {
  requestMeta out;
  if (!params.is_object()) return out;
  auto it = params.find("_meta");
  if (it == params.end() || it->is_null()) return out;
  if (!it->is_object()) return Fail("_meta must be an object");
  // Each key is paired with the address of the pointer it fills, so both members go through the
  // same checks. A null member leaves its pointer null.
  const std::pair<std::string, const ordered_json**> slots[] = {
      {"quarn", &out.quarn}, {std::string(kDomainMetaKey), &out.domain}};
  for (const auto& [key, slot] : slots) {
    auto m = it->find(key);
    if (m == it->end() || m->is_null()) continue;
    if (!m->is_object()) return Fail("request meta must be an object");
    *slot = &*m;
  }
  return out;
}

// Checks only the JSON shape; absolute paths and agreement with the request's cwd are matters for
// resolveWorkspace. No result means no workspace was sent, whereas an empty object gives a spec
// with an empty cwd. Null members count as absent.
Result<std::optional<workspaceSpec>> WorkspaceOf(const ordered_json* meta) {
  if (meta == nullptr || !meta->is_object()) return std::optional<workspaceSpec>{};
  auto it = meta->find("workspace");
  if (it == meta->end() || it->is_null()) return std::optional<workspaceSpec>{};
  if (!it->is_object()) return Fail("workspace must be an object");
  workspaceSpec spec;
  if (auto c = it->find("cwd"); c != it->end() && !c->is_null()) {
    if (!c->is_string()) return Fail("workspace cwd must be a string");
    spec.cwd = c->get<std::string>();
  }
  if (auto d = it->find("additionalDirectories"); d != it->end() && !d->is_null()) {
    if (!d->is_array()) return Fail("workspace additionalDirectories must be a list");
    for (const auto& entry : *d) {
      if (!entry.is_string()) return Fail("workspace additionalDirectories must hold strings");
      spec.additionalDirectories.push_back(entry.get<std::string>());
    }
    // Tells an empty list from a missing one, which the vector alone cannot: [] sets the flag,
    // while null or no member leaves it unset.
    spec.hasAdditional = true;
  }
  return std::optional<workspaceSpec>{std::move(spec)};
}

// With session provider "other" and the cause "unknown provider: other", the text reads: session
// provider "other" could not be selected: unknown provider: other.
std::string sessionProviderMismatchError::Text() const {
  if (!Cause) return "session provider mismatch";
  return Sprintf("session provider %q could not be selected: %v", SessionProvider,
                 Cause->message());
}

Error SessionProviderMismatch(sessionProviderMismatchError record) {
  std::string text = record.Text();
  Error err(kSessionProviderMismatch, std::move(text));
  // Joining the sentinel with the cause keeps both in the error chain while the message stays the
  // record's own text. The payload is attached last because the error is replaced here.
  if (record.Cause) err = Error::WithCause(err.message(), Error::Join({err, *record.Cause}));
  return std::move(err).WithPayload(std::move(record));
}

// ---- lookup and registration ----

sessionRecordPtr server::sessionRuntime(std::string_view id) {
  if (TrimSpace(id).empty()) return nullptr;
  // The shared pointer is copied under the lock, so the caller's record stays alive even if
  // another one replaces it in the map right afterwards.
  std::lock_guard lock(mu);
  auto it = sessions.find(std::string(id));
  return it == sessions.end() ? nullptr : it->second;
}

void server::installSessionRuntime(const sessionRecordPtr& rec) {
  if (!rec) return;
  sessionRecordPtr replaced;
  {
    std::lock_guard lock(mu);
    auto& slot = sessions[rec->id];
    // Installing the same record again must not shut it down, so only a different occupant is
    // moved out. For a new id the slot is null and nothing is replaced.
    if (slot != rec) replaced = std::move(slot);
    slot = rec;
  }
  // Runs after mu is released, so other lookups are not held up by the shutdown.
  if (replaced) shutdownSessionRuntime(replaced);
}

// ---- the pieces of assembly ----

std::shared_ptr<tools::Registry> server::newToolRegistry(std::string_view work_dir) {
  const catalogView view = catalogSnapshot();
  hub::RegistryOptions options;
  options.RegisterDefaults = true;
  // The plan tool is on unless the settings turn it off: missing settings and an unset flag both
  // give true.
  options.PlanTool = view.settings ? view.settings->enablePlanTool.value_or(true) : true;
  options.SkillsMgr = skillsMgr;
  options.Browser = browser;
  options.ImageGeneration = false;
  options.Question = true;
  options.Services = services.get();
  auto built = hub::BuildRegistry(work_dir.empty() ? cwd : std::string(work_dir), sbMgr,
                                  view.settings, options);
  // The reason for a failed build is dropped here. Callers see only null and report
  // kBuildRegistryFailed.
  if (!built) return nullptr;
  return *built;
}

// For provider, model, mode and thinking level, the latest entry in the session's log wins over
// the server's default. With record set, as for a new session, values the log lacks are appended
// to it; an opened session passes false, so opening adds no such entries. A session may also end
// up unbound and still return Ok.
Status server::configureSessionBindings(const std::shared_ptr<hub::SessionRuntime>& runtime,
                                        const std::shared_ptr<quarn::session::Manager>& mgr,
                                        bool record) {
  if (!runtime || !mgr) return Fail("session runtime and manager are required");
  const catalogView view = catalogSnapshot();
  std::string provider_name = view.providerName;
  std::string model_id;
  const auto change = mgr->GetLatestModelChange();
  if (change) {
    // An entry without a provider keeps the server's current provider name and contributes only
    // its model.
    if (!change->Provider.empty()) provider_name = change->Provider;
    model_id = change->ModelID;
  }

  Result<providerChoice> choice = providerChoice{};
  if (!change) {
    if (!view.p) return Ok();  // unbound: its prompts meet the provider gate
    // Without a log entry the view's own pair is used directly. providerFor is asked only when the
    // view has a provider but no model.
    choice = view.m ? Result<providerChoice>(providerChoice{view.p, view.m})
                    : providerFor(view.providerName, "");
  } else {
    choice = providerFor(provider_name, model_id);
  }
  if (!choice) {
    // The session wants a provider other than the server's current one, so the error carries both
    // names. If the log says "other" and the server runs "loop", this is a mismatch; "LOOP"
    // against "loop" is not.
    if (change && !SameFold(provider_name, view.providerName)) {
      return Fail(
          SessionProviderMismatch({provider_name, model_id, view.providerName, choice.error()}));
    }
    // The provider is the server's own and is already known to be broken. The session is left
    // unbound instead of failing to open, and the startup record remains the reported reason.
    if (view.providerStartup && SameFold(provider_name, view.providerName)) return Ok();
    return Fail(choice.error());
  }
  if (!choice->model) return Fail(Errorf("provider %q has no usable model", provider_name));

  std::string mode_value = mode;
  // A blank logged mode is ignored and the server's mode stays in force; the thinking level below
  // follows the same rule.
  if (auto m = mgr->GetLatestModeChange(); m && !TrimSpace(m->Mode).empty()) mode_value = m->Mode;
  std::string thinking = thinkingLevel;
  const auto thinking_change = mgr->GetLatestThinkingLevelChange();
  if (thinking_change && !TrimSpace(thinking_change->ThinkingLevel).empty()) {
    thinking = thinking_change->ThinkingLevel;
  }
  auto [policy, policy_err] = runtime->ResolvePolicy(mode_value, mode_value, "yolo");
  if (policy_err) return Fail(*policy_err);
  // Configuring comes before any append, so a choice the runtime refuses leaves no entry in the
  // log. The mode used here and recorded below is the resolved policy.Mode, not the text passed
  // in.
  QUARN_TRY(runtime->ConfigureSession(choice->provider, provider_name, choice->model, policy.Mode,
                                      thinking));
  if (!record) return Ok();
  if (!change) QUARN_TRY(mgr->AppendModelChange(provider_name, choice->model->ID));
  if (!mgr->GetLatestModeChange()) QUARN_TRY(mgr->AppendModeChange(policy.Mode));
  if (!thinking_change) {
    // Records the level the runtime reports after configuration, which need not equal the one
    // asked for.
    QUARN_TRY(mgr->AppendThinkingLevelChange(runtime->ConfigSnapshot().ThinkingLevel));
  }
  return Ok();
}

Status server::configureSessionCapabilities(const std::shared_ptr<hub::SessionRuntime>& runtime) {
  if (!runtime) return Fail("session runtime is required");
  const auto s = catalogSnapshot().settings;
  // Without settings, both the sandbox and web search are off. An unset web search flag also
  // counts as off.
  const bool sandbox = s && s->sandbox.enabled;
  const bool web_search = s && s->webSearch.enabled.value_or(false);
  return runtime->ConfigureCapabilities(sandbox, browser, web_search);
}

// Returns a manager of the session's own while the team expert is active, and null otherwise.
// Either way the registry's tool groups are synchronized.
Result<std::shared_ptr<agent::AgentManager>> server::registerTeamExpertTools(
    const std::shared_ptr<hub::SessionRuntime>& runtime,
    const std::shared_ptr<tools::Registry>& registry) {
  if (!runtime || !registry) return Fail("session runtime is unavailable");
  std::shared_ptr<agent::AgentManager> team;
  if (runtime->TeamExpertActive()) {
    const auto config = runtime->ConfigSnapshot();
    // The team's agents are built on the session's provider and model, so configureSessionBindings
    // has to run before this.
    if (!config.Provider || !config.Model) {
      return Fail("team expert session provider and model are required");
    }
    const auto s = catalogSnapshot().settings;
    hub::AgentManagerOptions options;
    options.Runtime = runtime;
    options.Provider = config.Provider;
    options.Model = config.Model;
    options.ProviderName = config.ProviderName;
    options.Settings = s;
    options.Allow = allow;
    options.MultiAgent = true;
    if (worktrees)
      options.WorktreeManager = std::make_shared<hub::WorktreeProviderAdapter>(worktrees);
    options.WorktreePerChild = s && s->worktree.perChildSubagents;
    team = QUARN_TRY(hub::NewAgentManager(options));
  }
  hub::ToolGroupOptions groups;
  groups.SubAgents = multiAgent;
  groups.Delegate = delegate;
  groups.Workflows = workflows;
  // Runs without a team as well, so a session that has left the team expert gets its tool groups
  // tied to the server's shared manager again.
  hub::SynchronizeToolGroups(runtime.get(), registry, groups, team ? team : agentMgr);
  return team;
}

Status server::refreshSessionExpertTools(const sessionRecordPtr& rec) {
  if (!rec || !rec->runtime || !rec->registry) return Fail("session runtime is unavailable");
  // The old manager is dropped first, so if the new one cannot be built the record holds null and
  // not a manager for the former setup.
  rec->agentMgr = nullptr;
  rec->agentMgr = QUARN_TRY(registerTeamExpertTools(rec->runtime, rec->registry));
  return Ok();
}

Status server::setSessionAdditionalDirectories(const sessionRecordPtr& rec,
                                               const std::vector<std::string>& directories) {
  if (!rec || !rec->runtime) return Fail("session runtime is unavailable");
  auto normalized = QUARN_TRY(hub::NormalizeAdditionalDirectories(directories));
  // Compares the normalized form, so a list that means the same directories returns without taking
  // the lease.
  if (normalized == rec->runtime->AdditionalDirectoriesSnapshot()) return Ok();
  return withSessionMutationLease(
      rec->id, [&] { return rec->runtime->SetAdditionalDirectories(normalized); });
}

// Runs fn while holding the session's mutation lease and returns its status. Without settings or
// with a blank id there is no session folder or session to lock, and fn runs without a lease.
Status server::withSessionMutationLease(std::string_view session_id,
                                        const std::function<Status()>& fn) {
  if (!fn) return Ok();
  const auto s = catalogSnapshot().settings;
  if (!s || TrimSpace(session_id).empty()) return fn();
  auto guard = execution::AcquireSessionMutationUnlessHeld(Context::Background(),
                                                           s->GetSessionDir(), session_id);
  if (!guard) {
    const Error& cause = guard.error();
    if (!ActiveRunCause(cause)) return Fail(cause);
    // The text begins with the active-run phrase and ends with the cause. Joining both errors lets
    // callers match either the general condition or the exact reason.
    return Fail(Error::WithCause(std::string(kSessionActiveRun.text) + ": " + cause.message(),
                                 Error::Join({Error(kSessionActiveRun), cause})));
  }
  Status result = fn();
  // Success can come with a null guard, in which case there is nothing to release here. The status
  // is kept first so that the lease is given back whether fn succeeded or failed.
  if (*guard) (*guard)->Release();
  return result;
}

std::vector<hub::SessionConfigOption> server::sessionConfigOptions(std::string_view session_id) {
  auto rec = sessionRuntime(session_id);
  if (!rec || !rec->runtime) return {};
  return rec->runtime->ConfigOptions();
}

std::optional<execution::SessionExecutionSnapshot> server::sessionExecutionProjection(
    std::string_view session_id) {
  const auto s = catalogSnapshot().settings;
  if (!s || TrimSpace(session_id).empty()) return std::nullopt;
  auto [snapshot, inspected] = execution::InspectSessionExecution(s->GetSessionDir(), session_id);
  // A failed inspection and an idle session look the same to the caller: there is no execution to
  // report.
  if (!inspected || snapshot.State == "idle") return std::nullopt;
  return snapshot;
}

rpc::RPCError server::sessionFailureError(const Error& err) {
  return acpFailureRPCError(err, std::nullopt, "persistence");
}

Status server::notifySessionInfo(std::string_view session_id) {
  std::string dir;
  // The folder of the session's own manager comes first; the settings serve sessions that are not
  // registered or have no manager.
  if (auto rec = sessionRuntime(session_id); rec && rec->mgr) dir = rec->mgr->GetSessionDir();
  if (dir.empty()) {
    if (const auto s = catalogSnapshot().settings) dir = s->GetSessionDir();
  }
  ordered_json update = {{"sessionUpdate", "session_info_update"}};
  if (!dir.empty()) {
    if (auto title = quarn::session::LatestSessionTitle(dir, session_id);
        title && !title->Title.empty()) {
      update["title"] = title->Title;
    }
  }
  // This is the time of the notification, not of the last change to the session. The title is left
  // out when none is found, while this member is always sent.
  update["updatedAt"] = FormatRFC3339Nano(Time::Now().Local());
  return notify(session_id, update);
}

// ---- new and opened sessions ----

hub::SessionResources server::sessionResources(const catalogView& view, const std::string& work_dir,
                                               const std::shared_ptr<quarn::session::Manager>& mgr,
                                               const std::shared_ptr<tools::Registry>& registry) {
  // Holds what new and opened sessions have in common. The session id and source fields are left
  // for the caller to fill in before attaching. The view must hold a provider map, since it is
  // dereferenced below.
  hub::SessionResources resources;
  resources.WorkDir = work_dir;
  resources.Manager = mgr;
  resources.Registry = registry;
  resources.SandboxMgr = sbMgr;
  resources.SkillsMgr = skillsMgr;
  resources.Providers = *view.providers;
  resources.ExtraContext = extraContext;
  resources.RuleContent = ruleContent;
  resources.Settings = view.settings;
  resources.Services = services;
  resources.Workflows = workflows;
  resources.Browser = browser;
  resources.Artifact = artifactEnabled();
  return resources;
}

// The session is created on disk first, because the later steps need its id and manager. From then
// on, each failure before the record exists deletes it again, so a failed request leaves no empty
// session behind unless the deletion itself fails.
Result<sessionRecordPtr> server::assembleNewSession(
    const std::string& work_dir, const std::vector<std::string>& additional,
    const std::vector<config::MCPServer>& mcp_servers) {
  const catalogView view = catalogSnapshot();
  if (!view.settings) return Fail("ACP settings are unavailable");
  const std::string session_dir = view.settings->GetSessionDir();
  hub::CreateSessionRequest request;
  request.WorkDir = work_dir;
  request.SessionDir = session_dir;
  auto mgr = QUARN_TRY(hub::CreateSession(request));
  const std::string id = mgr->GetHeader() ? mgr->GetHeader()->ID : "";
  // Returns the error it was given. A failed deletion is only logged, so it cannot hide the reason
  // the assembly failed.
  auto discard = [&](const Error& err) -> Error {
    if (Status deleted = hub::DeleteSession(*services, session_dir, id); !deleted) {
      log::Info("acp", Sprintf("[acp] cleanup failed session %s: %v", id, deleted.error()));
    }
    return err;
  };

  auto registry = newToolRegistry(work_dir);
  if (!registry) return Fail(discard(Error(kBuildRegistryFailed)));

  std::shared_ptr<hub::SessionRuntime> runtime;
  std::shared_ptr<agent::AgentManager> team;
  // Inside the lambda QUARN_TRY leaves only the assembly, so every failure reaches the single
  // cleanup below. The runtime and team are declared outside it so that the cleanup can close a
  // half-built runtime and the record can take over a finished one.
  Status assembled = [&]() -> Status {
    hub::SessionResources resources = sessionResources(view, work_dir, mgr, registry);
    resources.SessionID = id;
    resources.RequestedSource = "acp";
    runtime = QUARN_TRY(hub::AttachSessionResources(resources));
    // Passing true writes the defaults into the new log, so a later open restores these choices
    // even if the server's defaults have changed by then.
    QUARN_TRY(configureSessionBindings(runtime, mgr, true));
    QUARN_TRY(configureSessionCapabilities(runtime));
    team = QUARN_TRY(registerTeamExpertTools(runtime, registry));
    registry->SetAdditionalDirectories(runtime->AdditionalDirectoriesSnapshot());
    QUARN_TRY(runtime->SetAdditionalDirectories(additional));
    // Copies the list again because the runtime has just taken the additional directories. Without
    // this the registry would keep the earlier set and tools could not reach the new ones.
    registry->SetAdditionalDirectories(runtime->AdditionalDirectoriesSnapshot());
    hub::MCPPolicy policy;
    policy.Servers = mcp_servers;
    policy.Callbacks = mcpCallbacksFor(id);
    return runtime->ConnectConfiguredMCP(Context::Background(), policy);
  }();
  if (!assembled) {
    // The runtime is closed before the session is deleted, so that it no longer uses files that
    // are about to go.
    if (runtime) runtime->Close();
    return Fail(discard(assembled.error()));
  }

  auto rec = std::make_shared<sessionRecord>();
  rec->runtime = runtime;
  rec->id = id;
  rec->mgr = mgr;
  rec->registry = registry;
  // Read after the connections are made. These are the runtime's own clients, which is why
  // closeResources leaves them to the runtime.
  rec->mcp = runtime->MCPClients();
  rec->agentMgr = team;
  rec->decisions = std::make_shared<execution::DecisionService>();
  rec->execution = std::make_shared<execution::ExecutionRuntime>();
  rec->execution->SetRunStore(std::make_shared<execution::RunStore>(session_dir));
  rec->execution->SetEventSink(std::make_shared<execution::SessionRunEventSink>(session_dir));
  sessionRecordPtr replaced;
  {
    // The record enters the map and its runtime receives the execution and decision services under
    // one lock. A lookup through sessionRuntime takes the same lock, so it cannot find the record
    // half wired.
    std::lock_guard lock(mu);
    auto& slot = sessions[id];
    replaced = std::move(slot);
    runtime->SetExecution(hub::ExecutionOf(rec->execution));
    slot = rec;
    runtime->SetDecisions(hub::DecisionsOf(rec->decisions));
  }
  // The former record is closed after the lock is released, so closing its clients does not block
  // other sessions.
  if (replaced) replaced->closeResources();
  return rec;
}

// Builds a record for a session that already exists on disk. Unlike assembleNewSession it does not
// enter the record in the map, which is left to the caller, and a failure never deletes the
// session.
Result<sessionRecordPtr> server::openSessionRuntime(
    const std::string& session_id, const std::string& work_dir,
    const std::vector<config::MCPServer>& mcp_servers) {
  const catalogView view = catalogSnapshot();
  if (!view.settings) return Fail("ACP settings are unavailable");
  const std::string session_dir = view.settings->GetSessionDir();
  auto mgr = QUARN_TRY(hub::OpenSessionForWorkDir(work_dir, session_dir, session_id));
  auto registry = newToolRegistry(work_dir);
  if (!registry) return Fail(kBuildRegistryFailed);
  hub::SourceCandidates candidates;
  candidates.Requested = "acp";
  // A log without a header falls back to the id that was asked for.
  std::string header_id = mgr->GetHeader() ? mgr->GetHeader()->ID : session_id;
  auto [source, source_err] = hub::ResolveSourceFromSession(session_dir, header_id, candidates);
  if (source_err) return Fail(*source_err);

  std::shared_ptr<hub::SessionRuntime> runtime;
  std::shared_ptr<agent::AgentManager> team;
  Status assembled = [&]() -> Status {
    hub::SessionResources resources = sessionResources(view, work_dir, mgr, registry);
    resources.SessionID = session_id;
    // The source found for the stored session is kept, and only the entry source says that it was
    // opened through ACP this time.
    resources.RequestedSource = source.Source;
    resources.EntrySource = "acp";
    runtime = QUARN_TRY(hub::AttachSessionResources(resources));
    // Passing false restores the logged choices without appending any, so merely opening a session
    // does not change its log in this step.
    QUARN_TRY(configureSessionBindings(runtime, mgr, false));
    QUARN_TRY(configureSessionCapabilities(runtime));
    team = QUARN_TRY(registerTeamExpertTools(runtime, registry));
    // Only the directories the runtime already has are copied. This function takes no list from
    // the request; setSessionAdditionalDirectories is the way to change them.
    registry->SetAdditionalDirectories(runtime->AdditionalDirectoriesSnapshot());
    hub::MCPPolicy policy;
    policy.Servers = mcp_servers;
    policy.Callbacks = mcpCallbacksFor(session_id);
    return runtime->ConnectConfiguredMCP(Context::Background(), policy);
  }();
  if (!assembled) {
    // Closing the runtime is the whole cleanup, because the session on disk existed before this
    // call.
    if (runtime) runtime->Close();
    return Fail(assembled.error());
  }

  auto rec = std::make_shared<sessionRecord>();
  rec->runtime = runtime;
  rec->id = session_id;
  rec->mgr = mgr;
  rec->registry = registry;
  rec->mcp = runtime->MCPClients();
  rec->agentMgr = team;
  rec->execution = std::make_shared<execution::ExecutionRuntime>();
  rec->execution->SetRunStore(std::make_shared<execution::RunStore>(session_dir));
  rec->execution->SetEventSink(std::make_shared<execution::SessionRunEventSink>(session_dir));
  runtime->SetExecution(hub::ExecutionOf(rec->execution));
  {
    // The totals are computed before usageMu is taken, so the lock covers only the two
    // assignments. The raw model pointer is meant for this call alone: the snapshot it comes from
    // is a temporary that ends with the statement.
    const auto totals = persistedSessionUsage(mgr.get(), runtime->ConfigSnapshot().Model.get());
    std::lock_guard lock(rec->usageMu);
    rec->usageCache = totals.first;
    rec->cost = totals.second;
  }
  rec->decisions = std::make_shared<execution::DecisionService>();
  runtime->SetDecisions(hub::DecisionsOf(rec->decisions));
  // Needs rec->decisions, so it follows the creation of that service. By now the record owns the
  // runtime, and a failure is cleaned up through closeResources.
  if (Status rehydrated = rehydrateSessionDecisions(rec); !rehydrated) {
    rec->closeResources();
    return Fail(rehydrated.error());
  }
  return rec;
}

}  // namespace quarn::acp::server
