/*
 * Turns JSON requests into changes of a session's mode, display mode and tool switches, and turns
 * the resulting state back into JSON. A patch body is parsed into optional fields, applied to the
 * session object, synced to its tools, saved, and then read back as capabilities or as a wider
 * runtime snapshot. Reads prefer a session in the pool, then one on disk, then an id that has
 * merely been allocated. Modes pass through resolveSessionPolicy before they are reported or
 * stored on a session. The server's mutex guards the model and the ESM hooks, while a patch by id
 * holds a lease, a pool pin and the session's own lock, taken in that order.
 */
#include "internal/serve/openaiapi/session_capabilities.hpp"

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/settings.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/capabilities.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/response_runs.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;
namespace lease = quarn::session::lease;

// ---- records ----

void to_json(ordered_json& j, const SessionCapabilities& c) {
  // Empty strings are left out, whereas the switches and mode are written even when false or
  // empty, so a reader can tell "off" from "not known".
  j = ordered_json::object();
  if (!c.ID.empty()) j["id"] = c.ID;
  if (!c.WorkDir.empty()) j["workDir"] = c.WorkDir;
  j["active"] = c.Active;
  j["mode"] = c.Mode;
  j["displayMode"] = c.DisplayMode;
  j["delegateMode"] = c.DelegateMode;
  j["delegate"] = c.Delegate;
  j["multiAgent"] = c.MultiAgent;
  j["workflows"] = c.Workflows;
  j["webSearch"] = c.WebSearch;
  j["browser"] = c.Browser;
  j["a2aMaster"] = c.A2AMaster;
  if (!c.Model.empty()) j["model"] = c.Model;
  if (!c.ThinkingLevel.empty()) j["thinkingLevel"] = c.ThinkingLevel;
  j["persisted"] = c.Persisted;
  if (c.RuntimeOnly) j["runtimeOnly"] = true;
  if (!c.PersistenceNote.empty()) j["persistenceNote"] = c.PersistenceNote;
}

void to_json(ordered_json& j, const SessionRuntimeSnapshot& s) {
  j = ordered_json::object();
  j["sessionId"] = s.SessionID;
  j["mode"] = s.Mode;
  j["displayMode"] = s.DisplayMode;
  if (!s.Model.empty()) j["model"] = s.Model;
  if (!s.ThinkingLevel.empty()) j["thinkingLevel"] = s.ThinkingLevel;
  if (!s.WorkDir.empty()) j["workDir"] = s.WorkDir;
  // A map: its keys are written sorted.
  ordered_json caps = ordered_json::object();
  // The snapshot is const, so a copy is sorted. The sort has to come before the inserts because
  // ordered_json keeps insertion order and would not sort the keys itself.
  std::vector<std::pair<std::string, SessionCapabilityState>> sorted = s.Capabilities;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, st] : sorted) {
    ordered_json c = {
        {"available", st.Available}, {"enabled", st.Enabled}, {"effective", st.Effective}};
    if (!st.DisabledReason.empty()) c["disabledReason"] = st.DisabledReason;
    caps[name] = c;
  }
  j["capabilities"] = caps;
  // Both lists are created as arrays before the loops, so that an empty list is written as [] and
  // the key stays present.
  j["pendingApprovals"] = ordered_json::array();
  for (const auto& a : s.PendingApprovals) j["pendingApprovals"].push_back(a);
  j["pendingQuestions"] = ordered_json::array();
  for (const auto& q : s.PendingQuestions) j["pendingQuestions"].push_back(q);
  if (s.ActiveRun) {
    ordered_json r = ordered_json::object();
    if (!s.ActiveRun->RunID.empty()) r["runId"] = s.ActiveRun->RunID;
    r["status"] = s.ActiveRun->Status;
    if (!s.ActiveRun->Source.empty()) r["source"] = s.ActiveRun->Source;
    if (!s.ActiveRun->Model.empty()) r["model"] = s.ActiveRun->Model;
    if (!s.ActiveRun->Mode.empty()) r["mode"] = s.ActiveRun->Mode;
    r["startedAt"] = s.ActiveRun->StartedAt;
    r["updatedAt"] = s.ActiveRun->UpdatedAt;
    j["activeRun"] = r;
  }
  if (s.Execution) j["execution"] = *s.Execution;
  if (s.ResponsesRun) {
    ordered_json r = {{"localRunId", s.ResponsesRun->LocalRunID}};
    if (!s.ResponsesRun->ResponseID.empty()) r["responseId"] = s.ResponsesRun->ResponseID;
    r["state"] = s.ResponsesRun->State;
    if (s.ResponsesRun->CancelRequested) r["cancelRequested"] = true;
    j["responsesRun"] = r;
  }
  if (s.ESM) j["esm"] = *s.ESM;
}

namespace {

// A missing key and an explicit null both leave out untouched, which later code reads as "do not
// change". An empty string is a real value and does get stored.
Status readOptionalString(const ordered_json& doc, std::string_view key,
                          std::optional<std::string>& out) {
  const ordered_json* v = FindKeyFold(doc, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(Sprintf("invalid JSON: %s: expected string", key));
  out = v->get<std::string>();
  return Ok();
}

// Same contract as readOptionalString. Numbers and strings such as "true" are refused, not
// converted.
Status readOptionalBool(const ordered_json& doc, std::string_view key, std::optional<bool>& out) {
  const ordered_json* v = FindKeyFold(doc, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(Sprintf("invalid JSON: %s: expected boolean", key));
  out = v->get<bool>();
  return Ok();
}

Status checkObject(const ordered_json& doc) {
  if (!doc.is_object()) {
    return Fail(Sprintf("invalid JSON: expected an object, got %s", JSONTypeName(doc)));
  }
  return Ok();
}

}  // namespace

// Both spellings, delegateMode and delegate, are kept as separate fields here; applyPatchSwitches
// decides between them. Keys not read below are ignored without an error.
Result<SessionCapabilityPatch> ParseSessionCapabilityPatch(const ordered_json& doc) {
  QUARN_TRY(checkObject(doc));
  SessionCapabilityPatch p;
  QUARN_TRY(readOptionalString(doc, "mode", p.Mode));
  QUARN_TRY(readOptionalString(doc, "displayMode", p.DisplayMode));
  QUARN_TRY(readOptionalBool(doc, "delegateMode", p.DelegateMode));
  QUARN_TRY(readOptionalBool(doc, "delegate", p.Delegate));
  QUARN_TRY(readOptionalBool(doc, "multiAgent", p.MultiAgent));
  QUARN_TRY(readOptionalBool(doc, "workflows", p.Workflows));
  QUARN_TRY(readOptionalBool(doc, "webSearch", p.WebSearch));
  QUARN_TRY(readOptionalBool(doc, "browser", p.Browser));
  QUARN_TRY(readOptionalBool(doc, "a2aMaster", p.A2AMaster));
  return p;
}

// Accepts switches in two forms: a free-form capabilities map and a fixed tools object. Merging
// them is left to PatchSessionRuntime.
Result<SessionRuntimePatch> ParseSessionRuntimePatch(const ordered_json& doc) {
  QUARN_TRY(checkObject(doc));
  SessionRuntimePatch p;
  QUARN_TRY(readOptionalString(doc, "mode", p.Mode));
  QUARN_TRY(readOptionalString(doc, "displayMode", p.DisplayMode));
  if (const ordered_json* caps = FindKeyFold(doc, "capabilities"); caps && !caps->is_null()) {
    if (!caps->is_object()) return Fail("invalid JSON: capabilities: expected object");
    // Names are not checked here, only value types. An unknown name such as "foo" parses, and
    // PatchSessionRuntime then rejects it with ErrInvalidCapabilityValue.
    for (const auto& [k, v] : caps->items()) {
      if (!v.is_boolean()) {
        return Fail(Sprintf("invalid JSON: capabilities.%s: expected boolean", k));
      }
      p.Capabilities[k] = v.get<bool>();
    }
  }
  if (const ordered_json* tools = FindKeyFold(doc, "tools"); tools && !tools->is_null()) {
    if (!tools->is_object()) return Fail("invalid JSON: tools: expected object");
    SessionToolOptions t;
    QUARN_TRY(readOptionalBool(*tools, "webSearch", t.WebSearch));
    QUARN_TRY(readOptionalBool(*tools, "browser", t.Browser));
    QUARN_TRY(readOptionalBool(*tools, "a2aMaster", t.A2AMaster));
    QUARN_TRY(readOptionalBool(*tools, "delegate", t.Delegate));
    QUARN_TRY(readOptionalBool(*tools, "multiAgent", t.MultiAgent));
    QUARN_TRY(readOptionalBool(*tools, "workflows", t.Workflows));
    // An empty tools object still sets Tools, but its options are all unset, so it changes
    // nothing.
    p.Tools = t;
  }
  return p;
}

// ---- helpers ----

Status validateCapabilityMode(std::string_view mode) {
  // The match is exact, so " plan" fails; applyPatchSwitches trims its input first. The empty
  // string is allowed and leaves the choice of mode to policy resolution.
  if (mode.empty() || mode == "plan" || mode == "agent" || mode == "yolo" || mode == "os") {
    return Ok();
  }
  return Fail(Error::WithCause(
      "invalid capability value: mode must be plan, agent, yolo, os, or empty string",
      Error(ErrInvalidCapabilityValue)));
}

std::string normalizeDisplayMode(std::string_view mode) {
  // Total and case-sensitive: " code " gives "code", while "Code", an empty string and unknown
  // words all give "work". It never fails, so a caller that wants bad values refused must check
  // before calling it.
  return TrimSpace(mode) == "code" ? "code" : "work";
}

bool IsSessionCapabilityMutationBusy(const Error& err) {
  // Groups the lease and execution errors that holdSessionForChange can pass up when the session
  // cannot be changed now, so a caller can tell them apart from bad input.
  return IsError(err, lease::ErrRuntimeLeaseHeld) ||
         IsError(err, lease::ErrSessionActiveDurableRun) ||
         IsError(err, lease::ErrSessionActiveRunNeedsReconciliation) ||
         IsError(err, execution::ErrRecoverableDetachedRemoteExecution);
}

bool isTerminalResponsesRunState(std::string_view state) {
  // Both spellings of cancelled count. An empty or unknown state is treated as unfinished, so such
  // a run is still shown in the runtime snapshot.
  std::string s = ToLowerASCII(TrimSpace(state));
  return s == "failed" || s == "expired" || s == "canceled" || s == "cancelled" ||
         s == "completed" || s == "incomplete";
}

bool isValidClientSessionID(std::string_view id) {
  // Allows 1 to 128 bytes of ASCII letters, digits, '-', '_' and '.'. Slashes are excluded by the
  // loop, while "." and ".." need their own test because their characters are otherwise allowed.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool sameWorkDir(std::string_view a, std::string_view b) {
  // Empty paths are settled before CleanPath, so an unset directory equals only another unset one,
  // whatever CleanPath makes of an empty string.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return CleanPath(a) == CleanPath(b);
}

// Writes the booleans as text so that mode and switches share one value type. The display mode is
// not part of the snapshot, so a change to it alone does not show up here.
std::vector<std::pair<std::string, std::string>> capabilitySnapshot::values() const {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return {{"mode", Mode},
          {"delegateMode", b(DelegateMode)},
          {"multiAgent", b(MultiAgent)},
          {"workflows", b(Workflows)},
          {"webSearch", b(WebSearch)},
          {"browser", b(Browser)},
          {"a2aMaster", b(A2AMaster)}};
}

// ---- Server: reading ----

capabilitySnapshot Server::snapshotOf(const APISession& s) const {
  // The initialisers are positional and six neighbouring ones are booleans. Swapping two would
  // still compile and would silently mix up switches, so keep this order in step with
  // capabilitySnapshot.
  return {s.Mode, s.DelegateMode, s.MultiAgent, s.Workflows, s.WebSearch, s.Browser, s.A2AMaster};
}

std::string Server::currentModelID() const {
  // Returns a copy of the id, so the caller needs no lock afterwards.
  std::shared_lock lock(mu_);
  return model_ ? model_->ID : "";
}

// Builds the starting values that callers then overwrite with session or stored ones. ID and
// DisplayMode are not set here, and without a config the switches keep their built-in defaults.
SessionCapabilities Server::defaultSessionCapabilities(const std::string& work_dir, bool active,
                                                       bool persisted) {
  auto cfg = Config();
  auto settings = Settings();
  SessionCapabilities c;
  c.WorkDir = work_dir;
  c.Active = active;
  c.Persisted = persisted;
  c.Mode = cfg && !cfg->defaultMode.empty() ? cfg->defaultMode : "yolo";
  if (cfg) {
    c.DelegateMode = c.Delegate = cfg->enableDelegate;
    c.MultiAgent = cfg->enableSubAgents;
    c.Workflows = cfg->enableWorkflows;
    c.WebSearch = IsWebSearchAvailable();
    c.Browser = cfg->enableBrowser;
    c.A2AMaster = cfg->enableA2AMaster;
  }
  c.Model = currentModelID();
  // The config's thinking level wins over the one in settings, which is used only when the config
  // has none.
  if (cfg && !cfg->defaultThinkingLevel.empty()) {
    c.ThinkingLevel = cfg->defaultThinkingLevel;
  } else if (settings) {
    c.ThinkingLevel = settings->defaultThinkingLevel;
  }
  // Assumes nothing has been saved for the session; callers clear both fields once they find a
  // stored record.
  c.RuntimeOnly = true;
  c.PersistenceNote = std::string(kPersistenceNote);
  return c;
}

namespace {

// Has three outcomes: an error, a record, or an empty optional. Having no session directory or no
// id counts as "nothing stored", not as a failure.
Result<std::optional<quarn::session::SessionCapabilities>> loadStored(const Server& server,
                                                                      const std::string& id) {
  std::string dir = server.SessionDir();
  if (dir.empty() || id.empty()) return std::optional<quarn::session::SessionCapabilities>{};
  return quarn::session::LoadSessionCapabilities(dir, id);
}

// Replaces each switch, including with false, so a stored "off" beats a config default of "on".
// Model, thinking level, work directory and the active and persisted flags stay as they were.
void applyStoredToCaps(SessionCapabilities& c, const quarn::session::SessionCapabilities& rec) {
  c.Mode = rec.Mode.empty() ? "yolo" : rec.Mode;
  c.DelegateMode = c.Delegate = rec.DelegateMode;
  c.MultiAgent = rec.MultiAgent;
  c.Workflows = rec.Workflows;
  c.WebSearch = rec.WebSearch;
  c.Browser = rec.Browser;
  c.A2AMaster = rec.A2AMaster;
  c.DisplayMode = normalizeDisplayMode(rec.DisplayMode);
  c.RuntimeOnly = false;
  c.PersistenceNote.clear();
}

}  // namespace

SessionCapabilities Server::capabilitiesFromSession(const APISessionPtr& session, bool active,
                                                    bool persisted) {
  SessionCapabilities c = defaultSessionCapabilities(session->WorkDir, active, persisted);
  c.ID = session->ID;
  // The mode is chosen in three steps: the policy's answer, else the session's own mode if
  // resolving failed, else the default already in c.
  if (auto resolved = resolveSessionPolicy(session, "")) {
    c.Mode = resolved->second;
  } else if (!session->Mode.empty()) {
    c.Mode = session->Mode;
  }
  c.DisplayMode = normalizeDisplayMode(session->DisplayMode);
  c.DelegateMode = c.Delegate = session->DelegateMode;
  c.MultiAgent = session->MultiAgent;
  c.Workflows = session->Workflows;
  c.WebSearch = session->WebSearch;
  c.Browser = session->Browser;
  c.A2AMaster = session->A2AMaster;
  // Only the presence of a record matters here. Its values are not copied, because the live
  // session's fields are the current ones. A load error is treated like no record.
  if (auto stored = loadStored(*this, session->ID); stored && stored->has_value()) {
    c.RuntimeOnly = false;
    c.PersistenceNote.clear();
  }
  return c;
}

// Returns the execution policy together with the effective mode. Passing "" as requested_mode
// means no new mode is asked for, which is how the read paths use it.
Result<std::pair<rsession::ExecutionPolicy, std::string>> Server::resolveSessionPolicy(
    const APISessionPtr& session, const std::string& requested_mode) {
  if (!session) return Fail(ErrSessionNotFound);
  auto cfg = Config();
  std::string default_mode = cfg ? cfg->defaultMode : "";
  std::optional<quarn::session::Header> header;
  if (session->Manager) header = session->Manager->GetHeader();
  rsession::PolicyResolution resolution;
  std::optional<Error> err;
  // A session with a runtime lets that runtime resolve its source. Otherwise the candidates are
  // gathered by hand from the channel binding, the session header and the fixed request source
  // "webui".
  if (session->Runtime) {
    std::tie(resolution, err) =
        session->Runtime->ResolvePolicy(session->Mode, requested_mode, default_mode);
  } else {
    rsession::SourceCandidates candidates;
    std::string dir = SessionDir();
    if (!dir.empty() && !session->ID.empty()) {
      // A failed lookup ends the call, whereas a lookup that finds no binding just leaves that
      // candidate unset.
      auto binding = QUARN_TRY(quarn::session::FindBindingBySessionID(dir, session->ID));
      if (binding) candidates.BindingChannelType = binding->ChannelType;
    }
    if (header) candidates.HeaderChannelType = header->ChannelType;
    candidates.Requested = "webui";
    std::tie(resolution, err) =
        rsession::ResolvePolicy(candidates, session->Mode, requested_mode, default_mode);
  }
  if (err) return Fail(*err);
  rsession::ExecutionPolicy policy =
      rsession::PolicyFor(resolution.Resolution.Source, std::string(TrimSpace(default_mode)));
  return std::pair{policy, resolution.Mode};
}

// Answers for the whole server, not for one session. A missing config or an unknown name gives
// false, so a new capability name needs a branch here before it can become effective.
bool Server::runtimeCapabilityAvailable(std::string_view name) {
  auto cfg = Config();
  if (!cfg) return false;
  if (name == "delegate") return cfg->enableDelegate;
  if (name == "multiAgent") return cfg->enableSubAgents;
  if (name == "workflows") return cfg->enableWorkflows;
  if (name == "webSearch") return IsWebSearchAvailable();
  if (name == "browser") {
    // Available only when the bundle can make a browser tool, not merely when serve allows it.
    return cfg->enableBrowser && services_ && services_->CoreTools.NewBrowserTool;
  }
  if (name == "a2aMaster") return cfg->enableA2AMaster;
  return false;
}

void Server::setESMHooks(ESMHooks hooks) {
  std::unique_lock lock(mu_);
  esmHooks_ = std::move(hooks);
}

httpserver::Handler Server::esmAPIHandler() const {
  // The hook is copied out under the shared lock, so the caller can run it later without holding
  // mu_ while setESMHooks replaces the stored one.
  std::shared_lock lock(mu_);
  return esmHooks_.api;
}

std::function<Result<std::string>(const std::string&, std::string_view)> Server::esmCommandHook()
    const {
  std::shared_lock lock(mu_);
  return esmHooks_.command;
}

void Server::shutdownESM() {
  // Copied under the lock but called after it is released, so a slow hook does not block writers
  // and a hook that takes mu_ itself does not deadlock. GetESM follows the same pattern.
  std::function<void()> shutdown;
  {
    std::shared_lock lock(mu_);
    shutdown = esmHooks_.shutdown;
  }
  if (shutdown) shutdown();
}

Result<ordered_json> Server::GetESM(const std::string& session_id) {
  std::function<Result<ordered_json>(const std::string&)> get;
  {
    std::shared_lock lock(mu_);
    get = esmHooks_.get;
  }
  // Sources are tried in order: the installed hook first, then esmSnapshot_, then the fixed "none"
  // answer.
  if (get) return get(session_id);
  if (esmSnapshot_) return esmSnapshot_(session_id);
  // No supervisor engine in this server: every session reports none.
  return ordered_json{{"sessionId", session_id}, {"status", "none"}};
}

// Combines the given switches with what the server allows, the recorded execution state and the
// requests pending in a live session. The extra parts are best effort, so a failed lookup leaves a
// field empty and does not fail the snapshot.
SessionRuntimeSnapshot Server::runtimeSnapshotFromCapabilities(const SessionCapabilities& caps) {
  SessionRuntimeSnapshot s;
  s.SessionID = caps.ID;
  s.Mode = caps.Mode.empty() ? "yolo" : caps.Mode;
  s.DisplayMode = normalizeDisplayMode(caps.DisplayMode);
  s.Model = caps.Model;
  s.ThinkingLevel = caps.ThinkingLevel;
  s.WorkDir = caps.WorkDir;
  for (std::string_view name : kRuntimeCapabilityNames) {
    // The last branch takes all remaining names as A2AMaster, so a name added to
    // kRuntimeCapabilityNames needs its own case here or it will report that switch.
    bool enabled = name == "browser"      ? caps.Browser
                   : name == "delegate"   ? caps.DelegateMode
                   : name == "multiAgent" ? caps.MultiAgent
                   : name == "workflows"  ? caps.Workflows
                   : name == "webSearch"  ? caps.WebSearch
                                          : caps.A2AMaster;
    SessionCapabilityState st;
    st.Available = runtimeCapabilityAvailable(name);
    st.Enabled = enabled;
    st.Effective = st.Available && st.Enabled;
    // The server's limit is reported ahead of the session's choice. With browser on for the
    // session but off in the config, the result is available false, enabled true, effective false
    // and "disabled by serve config".
    if (!st.Available) {
      st.DisabledReason = "disabled by serve config";
    } else if (!st.Enabled) {
      st.DisabledReason = "disabled for this session";
    }
    s.Capabilities.emplace_back(std::string(name), st);
  }
  std::string dir = SessionDir();
  if (!dir.empty() && !caps.ID.empty()) {
    auto [snapshot, st] = execution::InspectSessionExecution(dir, caps.ID);
    s.Execution = snapshot;
    if (snapshot.ActiveRun) {
      const auto& r = *snapshot.ActiveRun;
      s.ActiveRun =
          SessionActiveRun{r.ID, r.Status, r.Source, r.Model, r.Mode, r.StartedAt, r.UpdatedAt};
    }
    // Newest first, so that an unfinished run stays visible however many came before it.
    if (auto runs = quarn::session::ListResponseRunsNewestFirst(dir, caps.ID, 50)) {
      for (const auto& run : *runs) {
        // The first unfinished run is taken, which is the newest one among the 50 listed.
        if (isTerminalResponsesRunState(run.State)) continue;
        s.ResponsesRun =
            SessionResponsesRun{run.LocalRunID, run.ResponseID, run.State, run.CancelRequested};
        break;
      }
    }
    if (auto esm = GetESM(caps.ID)) s.ESM = *esm;
  }
  // Pending approvals and questions come from a session in the pool. If the active run offers no
  // questions, recovered ones for that run are used instead; approvals have no such fallback.
  if (auto live = pool().getExact(caps.ID); live && *live) {
    auto [approvals, questions] = pendingRequestsForActiveRun(*live);
    s.PendingApprovals = std::move(approvals);
    s.PendingQuestions = std::move(questions);
    if (s.PendingQuestions.empty()) {
      s.PendingQuestions = recoveredPendingQuestions(caps.ID, activeRunIDOf(*live));
    }
  }
  return s;
}

// The flags tell the three cases apart: a pooled session is active, one opened from disk is
// inactive but persisted, and an allocated id is neither. If opening from disk fails, the
// allocated id check still runs.
Result<SessionCapabilities> Server::GetSessionCapabilities(const std::string& id) {
  if (id.empty()) return Fail(ErrSessionNotFound);
  auto live = QUARN_TRY(pool().getExact(id));
  if (live) return capabilitiesFromSession(live, true, live->Manager != nullptr);
  std::string dir = SessionDir();
  if (!dir.empty()) {
    if (auto opened = quarn::session::OpenByIDExact(dir, id)) {
      std::shared_ptr<quarn::session::Manager> mgr = std::move(*opened);
      std::string cwd;
      if (auto h = mgr->GetHeader()) cwd = h->Cwd;
      SessionCapabilities c = defaultSessionCapabilities(cwd, false, true);
      c.ID = id;
      auto stored = QUARN_TRY(loadStored(*this, id));
      if (stored) applyStoredToCaps(c, *stored);
      // A temporary session that is never put in the pool. It carries the id, manager and mode
      // that resolveSessionPolicy reads, so a session at rest gets its mode by the same rules as a
      // live one.
      auto view = std::make_shared<APISession>();
      view->ID = id;
      view->Manager = mgr;
      view->Mode = c.Mode;
      auto resolved = QUARN_TRY(resolveSessionPolicy(view, ""));
      c.Mode = resolved.second;
      return c;
    }
  }
  if (isAllocatedSessionID(id)) {
    auto cfg = Config();
    SessionCapabilities c = defaultSessionCapabilities(cfg ? cfg->GetWorkDir() : "", false, false);
    c.ID = id;
    if (auto stored = loadStored(*this, id); stored && *stored) applyStoredToCaps(c, **stored);
    return c;
  }
  return Fail(ErrSessionNotFound);
}

Result<SessionRuntimeSnapshot> Server::GetSessionRuntime(const std::string& id) {
  if (id.empty()) return Fail(ErrSessionNotFound);
  auto caps = QUARN_TRY(GetSessionCapabilities(id));
  return runtimeSnapshotFromCapabilities(caps);
}

// ---- Server: stored capabilities ----

Status Server::applyStoredSessionCapabilities(const APISessionPtr& session) {
  // Remembered before the record overwrites them, because the final sync asks for a refresh only
  // if one of these two really changed.
  bool browser = session->Browser, workflows = session->Workflows;
  auto stored = QUARN_TRY(loadStored(*this, session->ID));
  if (stored) {
    // Checked before the first assignment, so a record with an unknown mode leaves the session's
    // fields as they were.
    QUARN_TRY(validateCapabilityMode(stored->Mode));
    session->Mode = stored->Mode;
    session->DisplayMode = normalizeDisplayMode(stored->DisplayMode);
    session->DelegateMode = stored->DelegateMode;
    session->MultiAgent = stored->MultiAgent;
    session->Workflows = stored->Workflows;
    session->WebSearch = stored->WebSearch;
    session->Browser = stored->Browser;
    session->A2AMaster = stored->A2AMaster;
  }
  // The stored mode is only an input. Policy resolution may give a different one, and this runs,
  // as does the tool sync, even when no record exists.
  auto resolved = QUARN_TRY(resolveSessionPolicy(session, ""));
  session->Mode = resolved.second;
  return syncSessionTools(session, session->Browser != browser || session->Workflows != workflows);
}

Status Server::persistSessionCapabilities(const APISessionPtr& session) {
  // Without a directory or an id there is nowhere to save, and that counts as success so that
  // purely in-memory sessions can still be changed.
  std::string dir = SessionDir();
  if (dir.empty() || session->ID.empty()) return Ok();
  quarn::session::SessionCapabilities rec;
  rec.SessionID = session->ID;
  rec.Mode = session->Mode;
  rec.DisplayMode = normalizeDisplayMode(session->DisplayMode);
  rec.DelegateMode = session->DelegateMode;
  rec.MultiAgent = session->MultiAgent;
  rec.Workflows = session->Workflows;
  rec.WebSearch = session->WebSearch;
  rec.Browser = session->Browser;
  rec.A2AMaster = session->A2AMaster;
  rec.UpdatedAt = Time::Now();
  return quarn::session::SaveSessionCapabilities(dir, rec);
}

// ---- Server: patching ----

namespace {

// sync says the session's tools must be brought in line with its switches; refresh is the stronger
// request handed to syncSessionTools and is set only along with sync.
struct PatchEffects {
  bool sync = false, refresh = false;
};

// Steps shared by both patch paths once the session is held: mode, web search and the
// switches that need a tool sync.
Result<PatchEffects> applyPatchSwitches(Server& server, const APISessionPtr& s,
                                        const SessionCapabilityPatch& patch) {
  // Mode comes first because it is the only step that can fail, so a refused mode leaves the other
  // switches untouched.
  if (patch.Mode) {
    std::string mode(TrimSpace(*patch.Mode));
    QUARN_TRY(validateCapabilityMode(mode));
    auto resolved = QUARN_TRY(server.resolveSessionPolicy(s, mode));
    s->Mode = resolved.second;
  }
  PatchEffects fx;
  // Sets neither flag, so a patch that holds only webSearch does not lead to a tool sync.
  if (patch.WebSearch) s->WebSearch = *patch.WebSearch;
  // Missing or equal values do nothing. For example, with browser off and multiAgent off, a patch
  // turning both on sets sync and refresh at browser; multiAgent passes refresh as false, but the
  // "or" keeps it true.
  auto change = [&](bool& field, const std::optional<bool>& v, bool refresh) {
    if (!v || *v == field) return;
    field = *v;
    fx.sync = true;
    fx.refresh = fx.refresh || refresh;
  };
  change(s->Browser, patch.Browser, true);
  change(s->A2AMaster, patch.A2AMaster, false);
  // delegateMode wins when both spellings are sent; delegate is used only if the other is absent.
  change(s->DelegateMode, patch.DelegateMode ? patch.DelegateMode : patch.Delegate, false);
  change(s->MultiAgent, patch.MultiAgent, false);
  change(s->Workflows, patch.Workflows, true);
  return fx;
}

}  // namespace

Result<SessionCapabilities> Server::PatchSessionCapabilities(const std::string& id,
                                                             const SessionCapabilityPatch& patch) {
  if (id.empty()) return Fail(ErrSessionNotFound);
  auto [work_dir, found] = QUARN_TRY(findSessionWorkDir(id));
  if (!found) return Fail(ErrSessionNotFound);
  APISessionPtr s = QUARN_TRY(getOrCreateSession(id, work_dir));
  if (!s) return Fail(ErrSessionNotFound);
  // Order: the mutation lease (across processes), a pool pin, the session's lock.
  execution::GuardPtr guard = QUARN_TRY(holdSessionForChange(s));
  // If the pin fails, returning here is enough: the lease guard releases itself, and no lock has
  // been taken yet.
  if (!pool().Pin(s)) return Fail(ErrSessionNotFound);
  // Undoes the lock and the pin on each way out, including the early returns inside QUARN_TRY.
  // Since guard is declared earlier, it is destroyed later, so the release order is lock, pin,
  // lease.
  struct Held {
    Server& server;
    const APISessionPtr& s;
    ~Held() {
      s->Unlock();
      server.pool().Unpin(s);
    }
  };
  // Must come before held is constructed, because its destructor unlocks unconditionally.
  s->Lock();
  Held held{*this, s};
  // Has to be taken before the switches are applied, as the event-writing save below needs the old
  // values.
  capabilitySnapshot previous = snapshotOf(*s);
  auto fx = QUARN_TRY(applyPatchSwitches(*this, s, patch));
  // Applied here and not in applyPatchSwitches, so patchActiveSessionCapabilities does not act on
  // this field.
  if (patch.DisplayMode) s->DisplayMode = normalizeDisplayMode(*patch.DisplayMode);
  if (fx.sync) QUARN_TRY(syncSessionTools(s, fx.refresh));
  QUARN_TRY(persistSessionCapabilitiesWithEvents(
      s, "api_patch", "webui", "", {{"source", "session_capabilities_patch"}}, previous));
  s->Touch();
  SessionCapabilities c = capabilitiesFromSession(s, true, s->Manager != nullptr);
  c.RuntimeOnly = false;
  c.PersistenceNote.clear();
  return c;
}

// An empty guard is a success that means there is nothing to lease. It is returned when there is
// no directory, session or id, and when the lease code reports the session as missing. Other
// errors go back to the caller, and IsSessionCapabilityMutationBusy can sort them.
Result<lease::GuardPtr> Server::holdSessionForChange(const APISessionPtr& session) {
  const std::string dir = SessionDir();
  if (dir.empty() || !session || session->ID.empty()) return lease::GuardPtr();
  auto acquired =
      execution::AcquireSessionMutationUnlessHeld(Context::Background(), dir, session->ID);
  if (!acquired && IsError(acquired.error(), lease::ErrRuntimeLeaseSessionMissing)) {
    return lease::GuardPtr();
  }
  return acquired;
}

// Runs the same steps as PatchSessionCapabilities but takes no lease, pin or lock, so the caller
// must already hold the session. Source, actor, run id and data are passed on to the event-writing
// save.
Result<SessionCapabilities> Server::patchActiveSessionCapabilities(
    const APISessionPtr& s, const std::string& source, const std::string& actor,
    const std::string& run_id, const ordered_json& data, const SessionCapabilityPatch& patch) {
  if (!s) return Fail(ErrSessionNotFound);
  capabilitySnapshot previous = snapshotOf(*s);
  auto fx = QUARN_TRY(applyPatchSwitches(*this, s, patch));
  if (fx.sync) QUARN_TRY_WRAP(syncSessionTools(s, fx.refresh), "sync session tools");
  QUARN_TRY(persistSessionCapabilitiesWithEvents(s, source, actor, run_id, data, previous));
  s->Touch();
  SessionCapabilities c = capabilitiesFromSession(s, true, s->Manager != nullptr);
  c.RuntimeOnly = false;
  c.PersistenceNote.clear();
  return c;
}

// Translates the runtime form into a capability patch, delegates the change, then returns and
// publishes the new snapshot.
Result<SessionRuntimeSnapshot> Server::PatchSessionRuntime(const std::string& id,
                                                           const SessionRuntimePatch& rp) {
  if (id.empty()) return Fail(ErrSessionNotFound);
  SessionCapabilityPatch patch;
  patch.Mode = rp.Mode;
  if (rp.DisplayMode) {
    // Stricter than normalizeDisplayMode: " code " is trimmed and accepted, but "dark" is refused
    // here where the other patch path would turn it into "work".
    std::string dm(TrimSpace(*rp.DisplayMode));
    if (dm != "work" && dm != "code") {
      return Fail(Error::WithCause("invalid capability value: displayMode must be work or code",
                                   Error(ErrInvalidCapabilityValue)));
    }
    patch.DisplayMode = dm;
  }
  if (rp.Tools) {
    patch.DelegateMode = rp.Tools->Delegate;
    patch.MultiAgent = rp.Tools->MultiAgent;
    patch.Workflows = rp.Tools->Workflows;
    patch.WebSearch = rp.Tools->WebSearch;
    patch.Browser = rp.Tools->Browser;
    patch.A2AMaster = rp.Tools->A2AMaster;
  }
  // Runs after tools, so this map wins a conflict: tools.browser true with capabilities.browser
  // false ends as false. An unknown name returns before the session is touched, so no part of the
  // patch is applied.
  for (const auto& [name, value] : rp.Capabilities) {
    if (name == "browser") {
      patch.Browser = value;
    } else if (name == "delegate") {
      patch.DelegateMode = value;
    } else if (name == "a2aMaster") {
      patch.A2AMaster = value;
    } else if (name == "webSearch") {
      patch.WebSearch = value;
    } else if (name == "workflows") {
      patch.Workflows = value;
    } else if (name == "multiAgent") {
      patch.MultiAgent = value;
    } else {
      return Fail(ErrInvalidCapabilityValue);
    }
  }
  // The session's lock and lease are released when this returns, so the snapshot below is built
  // afterwards and may already show later run activity.
  auto caps = QUARN_TRY(PatchSessionCapabilities(id, patch));
  SessionRuntimeSnapshot snapshot = runtimeSnapshotFromCapabilities(caps);
  snapshot.DisplayMode = caps.DisplayMode;
  // Converted through the to_json above, so stream listeners get the same fields as a reader of
  // the returned snapshot.
  ordered_json data = snapshot;
  publishSessionStreamEvent(id, "runtime_event", data);
  return snapshot;
}

}  // namespace quarn::serve::openaiapi
