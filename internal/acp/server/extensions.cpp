// The handshake, the workspace rules, diagnostics and the hand-over to the management methods.
#include <cstdlib>

#include "internal/acp/manage/manage.hpp"
#include "internal/acp/manage/skillhub.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/config.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/version/version.hpp"

namespace quarn::acp::server {

namespace {

// Feature names sent to the editor at initialize, in this order. Add a name here when support does
// not depend on settings; the conditional worktree names are appended in initializeResult.
constexpr std::string_view kFeatures[] = {"sessionConfigProvider",
                                          "sessionDraftConfigOptions",
                                          "sessionDelete",
                                          "sessionSetTitle",
                                          "sessionListCwd",
                                          "sessionListAll",
                                          "sessionWorkDir",
                                          "sessionHistoryPaging",
                                          "sessionFork",
                                          "editorContext",
                                          "doctor",
                                          "requestQuestion",
                                          "artifactProjection",
                                          "attachmentFetch",
                                          "runStatus",
                                          "sessionExecutionState",
                                          "sessionMeta",
                                          "projects",
                                          "workspaceExtend",
                                          "decisionDeadline",
                                          "subagentEvents",
                                          "toolResultImages",
                                          "usageCacheProjection",
                                          "attachmentList",
                                          "manageSettings",
                                          "manageApplicationSettings",
                                          "manageServeConfig",
                                          "manageChannels",
                                          "manageProviders",
                                          "manageProviderConfig",
                                          "manageSkills",
                                          "manageMcp",
                                          "manageCron",
                                          "manageStats",
                                          "manageMemory",
                                          "manageSkillHub",
                                          "manageSkillHubCatalog",
                                          "manageExperts",
                                          "manageKnowledgeBases",
                                          "manageEnv",
                                          "manageDeliveries",
                                          "knowledgeGraphIndex",
                                          "knowledgeBaseContext",
                                          "knowledgeRuns",
                                          "knowledgeSources"};

}  // namespace

// A version set on the server wins unless it is blank; then the built-in one is used.
std::string server::productVersion() const {
  return TrimSpace(version).empty() ? version::Current() : version;
}

bool server::artifactEnabled() {
  std::lock_guard lock(mu);
  return artifact;
}

// Changes the setting in the published catalog, works out the effective value and passes it to the
// running sessions.
void server::applyACPArtifactSetting(bool enabled) {
  std::vector<std::shared_ptr<hub::SessionRuntime>> runtimes;
  bool now = false;
  {
    std::lock_guard lock(mu);
    if (auto current = catalogSnapshot().settings) {
      // Edits a copy and publishes that, so readers holding the earlier snapshot do not see it
      // change under them.
      auto next = std::make_shared<config::Settings>(*current);
      next->enableACPArtifact = enabled;
      publishSettings(std::move(next));
    }
    // The override can force the feature on but not off. With the override set, enabled = false is
    // stored in the settings while the effective value stays true.
    artifact = enabled || artifactOverride;
    // Copied out so the runtimes below can be told without holding mu; the shared pointers
    // collected here keep them alive meanwhile.
    now = artifact;
    if (runtime) runtimes.push_back(runtime);
    for (const auto& [id, rec] : sessions) {
      if (rec && rec->runtime) runtimes.push_back(rec->runtime);
    }
  }
  for (const auto& rt : runtimes) (void)rt->SetArtifactEnabled(now);
}

// Compares for equality, not by prefix: with the root /a, the path /a/b is refused unless the
// worktree manager authorizes it. Paths must be cleaned before they get here, or equal directories
// written differently will not match.
bool server::workspaceRootAuthorized(const std::string& path,
                                     const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (root == path) return true;
  }
  return worktrees && worktrees->IsAuthorized(path);
}

// Works out the working directory and additional directories for a request and checks them against
// the negotiated workspace. It reads server state under mu but changes nothing, so it can be used
// purely as a check.
Result<std::pair<std::string, std::vector<std::string>>> server::resolveWorkspace(
    const ordered_json* quarn_meta, const ordered_json* domain_meta, std::string_view requested,
    const std::vector<std::string>* additional) {
  std::string negotiated;
  std::vector<std::string> negotiated_dirs;
  std::string server_cwd;
  {
    std::lock_guard lock(mu);
    negotiated = workspaceCwd;
    negotiated_dirs = workspaceAdditionalDirectories;
    server_cwd = cwd;
  }
  // The domain block is looked at when the quarn block names no workspace; the two are not merged.
  // A malformed block fails the request.
  auto spec = QUARN_TRY(WorkspaceOf(quarn_meta));
  if (!spec) spec = QUARN_TRY(WorkspaceOf(domain_meta));

  std::string work_dir(TrimSpace(requested));
  if (spec && !TrimSpace(spec->cwd).empty()) {
    std::string spec_cwd = CleanPath(TrimSpace(spec->cwd));
    if (!spec_cwd.starts_with('/')) return Fail("workspace cwd must be an absolute path");
    // A request may give the directory twice, as cwd and in its workspace block, but both must
    // mean the same path once cleaned.
    if (!work_dir.empty() && CleanPath(work_dir) != spec_cwd) {
      return Fail("cwd does not match workspace cwd");
    }
    work_dir = spec_cwd;
  }
  // Order of choice: what the request names, then the negotiated directory, then the server's own.
  if (work_dir.empty()) work_dir = !negotiated.empty() ? negotiated : server_cwd;
  if (!work_dir.empty()) {
    if (!work_dir.starts_with('/')) return Fail("cwd must be an absolute path");
    work_dir = CleanPath(work_dir);
  }

  std::vector<std::string> dirs;
  // A non-null list replaces the one in the workspace block even when it is empty, so a caller can
  // ask for no additional directories. Null means that the caller has no say.
  if (additional != nullptr) {
    dirs = *additional;
  } else if (spec) {
    dirs = spec->additionalDirectories;
  }
  auto normalized = QUARN_TRY(hub::NormalizeAdditionalDirectories(dirs));

  // Limits apply once a workspace was negotiated at initialize. Before that, an absolute path
  // passes whatever it points to.
  if (!negotiated.empty()) {
    std::vector<std::string> roots{CleanPath(negotiated)};
    for (const auto& d : negotiated_dirs) roots.push_back(CleanPath(d));
    if (work_dir.empty()) return Fail("workspace cwd is required");
    if (!workspaceRootAuthorized(work_dir, roots)) {
      return Fail("cwd is outside the negotiated workspace");
    }
    // Additional directories are held to the same roots as the working directory, and one outside
    // them fails the whole request.
    for (const auto& d : normalized) {
      if (!workspaceRootAuthorized(d, roots)) {
        return Fail(Sprintf("additional directory is outside the negotiated workspace: %s", d));
      }
    }
  }
  return std::pair{work_dir, normalized};
}

// Decides whether a request may touch a stored session, given the directory that session was saved
// with.
Status server::checkStoredSessionScope(const ordered_json* quarn_meta,
                                       const ordered_json* domain_meta, std::string_view session_id,
                                       std::string_view session_cwd) {
  // Run for its errors: it fails if the stored directory lies outside the negotiated workspace or
  // contradicts the one named in the request.
  QUARN_TRY(resolveWorkspace(quarn_meta, domain_meta, session_cwd, nullptr));
  bool negotiated = false;
  {
    std::lock_guard lock(mu);
    negotiated = !workspaceCwd.empty();
  }
  // With a negotiated workspace the check above has already compared the directory with its roots,
  // so sessions from its other roots or authorized worktrees are accepted too.
  if (negotiated) return Ok();
  // Refused as a load of the same session from here would be.
  const auto [here, unused] = QUARN_TRY(resolveWorkspace(quarn_meta, domain_meta, "", nullptr));
  // Without one, the stored directory must equal the one this request resolves to. If the server
  // runs in /a and the request names nothing, a session saved in /b is reported as not found.
  if (CleanPath(TrimSpace(session_cwd)) != here) {
    return Fail(Sprintf("session %s not found for cwd %s", session_id, here));
  }
  return Ok();
}

// Builds the answer to initialize. It reads the artifact flag through artifactEnabled, which takes
// mu, so it is called after handleInitialize has released that lock.
ordered_json server::initializeResult() {
  ordered_json features = ordered_json::array();
  for (auto f : kFeatures) features.push_back(f);
  auto s = catalogSnapshot().settings;
  // Worktree support is announced when the current settings switch it on; without settings it is
  // left out.
  if (s && s->IsWorktreeEnabled()) {
    features.push_back("worktrees");
    features.push_back("worktreeReset");
  }
  ordered_json product = {{"minClientProtocol", 1},
                          {"doctor", true},
                          {"requestQuestion", true},
                          {"sessionEvent", true},
                          {"artifactProjection", true},
                          {"attachmentFetch", true},
                          {"artifactEnabled", artifactEnabled()},
                          {"features", features}};
  // The same product block goes out twice, under agentCapabilities and at the top level, so a
  // client finds it in either place.
  ordered_json meta = ordered_json::object();
  meta[std::string(kDomainMetaKey)] = product;
  ordered_json empty = ordered_json::object();
  ordered_json caps = {
      {"loadSession", true},
      {"promptCapabilities", {{"image", true}, {"audio", true}, {"embeddedContext", true}}},
      {"sessionCapabilities",
       {{"close", empty},
        {"delete", empty},
        {"list", empty},
        {"resume", empty},
        {"fork", empty},
        {"additionalDirectories", empty}}},
      {"mcpCapabilities", {{"http", true}, {"sse", true}}},
      {"_meta", meta}};
  return {{"protocolVersion", 1},
          {"agentCapabilities", caps},
          {"agentInfo", {{"name", "quarn"}, {"title", "Quarn"}, {"version", productVersion()}}},
          {"authMethods", ordered_json::array()},
          {"_meta", meta}};
}

// Checks the parameters, then the workspace, and just then marks the server as initialized. A call
// refused by either check does not use up the one permitted initialize, and the editor can try
// again.
void server::handleInitialize(const rpc::rpcRequest& req) {
  ordered_json params = ordered_json::object();
  int64_t version_number = 1;
  requestMeta meta;
  bool decoded = true;
  if (!TrimASCIISpace(req.Params).empty()) {
    // Parameters that are present must state the version. A call without parameters counts as
    // version 1, while {} leaves 0 here and is refused.
    version_number = 0;
    auto parsed = ParseJSON(req.Params);
    decoded = parsed && (parsed->is_object() || parsed->is_null());
    if (decoded && parsed->is_object()) params = std::move(*parsed);
    if (decoded) {
      if (auto v = params.find("protocolVersion"); v != params.end() && !v->is_null()) {
        auto n = GetInt(*v);
        decoded = static_cast<bool>(n);
        if (n) version_number = *n;
      }
    }
    if (decoded) {
      auto caps = params.find("clientCapabilities");
      if (caps != params.end() && !caps->is_null() && !caps->is_object()) decoded = false;
    }
    if (decoded) {
      auto m = MetaOf(params);
      if (m) {
        meta = *m;
      } else {
        decoded = false;
      }
    }
    // Malformed input is reported as version 0 even when the version itself was readable, for
    // example protocolVersion 1 next to clientCapabilities given as a string.
    if (!decoded) version_number = 0;
  }
  if (!decoded || version_number != 1) {
    (void)writeError(req.ID, rpc::kInvalidParams,
                     Sprintf("unsupported protocolVersion %d", version_number));
    return;
  }
  // Comes before the lock below because resolveWorkspace takes mu itself.
  auto resolved = resolveWorkspace(meta.quarn, meta.domain, "", nullptr);
  if (!resolved) {
    (void)writeError(req.ID, rpc::kInvalidParams, resolved.error().message());
    return;
  }
  // The resolved directory may be just the server's own fallback. This tells a workspace the
  // editor named from that default, which must not become a limit on later requests.
  bool names_workspace = false;
  if (auto q = WorkspaceOf(meta.quarn); q && *q) names_workspace = true;
  if (auto d = WorkspaceOf(meta.domain); d && *d) names_workspace = true;
  {
    std::lock_guard lock(mu);
    // Tested and set under one lock, so of two initialize calls at once one gets through.
    if (initialized) {
      (void)writeError(req.ID, rpc::kInvalidRequest, "initialize may only be called once");
      return;
    }
    initialized = true;
    // Stored as offered; nothing is ever sent to the editor's file or terminal methods.
    if (auto caps = params.find("clientCapabilities"); caps != params.end() && caps->is_object()) {
      clientCaps = *caps;
    }
    // From here on resolveWorkspace confines requests to these directories.
    if (names_workspace && !resolved->first.empty()) {
      workspaceCwd = resolved->first;
      workspaceAdditionalDirectories = resolved->second;
    }
  }
  // Runs after the workspace is stored and the lock released, and before the answer tells the
  // editor that it may go on.
  reauthorizeWorktrees();
  (void)writeResponse(req.ID, initializeResult());
}

// Runs the diagnostics for a directory. Absent or null parameters, and a missing, null or empty
// cwd, select the server's own directory; a cwd of another type or a relative path is an error.
void server::handleDoctor(const rpc::rpcRequest& req) {
  std::string dir;
  if (!TrimASCIISpace(req.Params).empty()) {
    auto parsed = ParseJSON(req.Params);
    bool ok = parsed && (parsed->is_object() || parsed->is_null());
    if (ok && parsed->is_object()) {
      if (auto c = parsed->find("cwd"); c != parsed->end() && !c->is_null()) {
        ok = c->is_string();
        if (ok) dir = c->get<std::string>();
      }
    }
    if (!ok) {
      (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
      return;
    }
  }
  if (!dir.empty() && !dir.starts_with('/')) {
    (void)writeError(req.ID, rpc::kInvalidParams, "cwd must be an absolute path");
    return;
  }
  // This is the server's starting directory, not the negotiated workspace that manageWorkDir
  // prefers.
  if (dir.empty()) dir = cwd;
  (void)writeResponse(req.ID, doctor::ToJSON(doctor::RunDiagnostics(dir, productVersion())));
}

namespace {

// The server as the management methods see it.
class manageHost final : public manage::Host {
 public:
  // Holds a plain reference, so the host must not outlive the server.
  explicit manageHost(server& s) : s_(s) {}

  // Passes on the two parts of the view that the management methods use; the view is a local copy,
  // so its members can be moved out.
  manage::CatalogSnapshot catalogSnapshot() override {
    catalogView view = s_.catalogSnapshot();
    return {std::move(view.settings), std::move(view.providerName)};
  }
  void refreshProviderCatalog() override { s_.refreshProviderCatalog(); }
  void applyACPArtifactSetting(bool enabled) override { s_.applyACPArtifactSetting(enabled); }
  Status withSessionMutationLease(std::string_view session_id,
                                  const std::function<Status()>& fn) override {
    return s_.withSessionMutationLease(session_id, fn);
  }
  Status notifyAvailableCommandsFor(std::string_view session_id,
                                    const skills::Manager* skills) override {
    return s_.notifyAvailableCommandsFor(session_id, skills);
  }
  Result<std::pair<std::string, std::vector<std::string>>> resolveWorkspace(
      const ordered_json* quarn_meta, const ordered_json* domain_meta, std::string_view cwd,
      const std::vector<std::string>* additional) override {
    return s_.resolveWorkspace(quarn_meta, domain_meta, cwd, additional);
  }
  Status writeResponse(std::string_view raw_id, const ordered_json& result,
                       const std::optional<rpc::RPCError>& err) override {
    return s_.writeResponse(raw_id, result, err);
  }
  Status writeMessage(const ordered_json& message) override { return s_.w.writeMessage(message); }
  std::string manageWorkDir() override { return s_.manageWorkDir(); }
  Result<std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService>> knowledgeBaseService()
      override {
    return s_.manageKnowledgeBaseService();
  }
  Result<std::shared_ptr<cron::CronStore>> knowledgeCronStore(bool start) override {
    return s_.knowledgeCronStore(start);
  }
  void knowledgeSettingsChanged(const config::Settings& settings) override {
    s_.knowledgeSettingsChanged(settings);
  }

  // ---- skills, MCP servers and cron jobs ----
  void SetDisabledSkills(const std::vector<std::string>& names) override {
    // Without a skills manager the call has no effect.
    if (s_.skillsMgr) s_.skillsMgr->SetDisabledSkills(names);
  }
  // An empty string covers an unknown session, one without a runtime and a runtime with no
  // directory; callers cannot tell these apart.
  std::string activeSessionWorkDir(std::string_view session_id) override {
    sessionRecordPtr rec = s_.sessionRuntime(session_id);
    if (!rec || !rec->runtime) return "";
    return std::string(TrimSpace(rec->runtime->WorkDir()));
  }
  // A failure to set up the runtime is returned as it is; on success the pair is repacked into the
  // management type.
  Result<manage::ManageCron> ensureManageCron() override {
    auto [scheduler, store] = QUARN_TRY(s_.ensureManageCronRuntime());
    return manage::ManageCron{std::move(scheduler), std::move(store)};
  }
  // skill hub: live sessions and their active skills
  std::shared_ptr<hub::SessionRuntime> liveSessionRuntime(std::string_view session_id) override {
    auto rec = s_.sessionRuntime(TrimSpace(session_id));
    // Null means either that the session is unknown or that it has no runtime yet.
    return rec ? rec->runtime : nullptr;
  }
  std::map<std::string, bool> activeSkillSet(std::string_view session_id) override {
    auto rec = s_.sessionRuntime(TrimSpace(session_id));
    if (!rec) return {};
    std::lock_guard lock(rec->activeSkillsMu);
    // Returns a copy made under the lock. A set that was never stored reads as empty, so the
    // caller does not learn the difference.
    return rec->activeSkills.value_or(std::map<std::string, bool>{});
  }
  // Replaces the whole set and does not merge. Reading with activeSkillSet, changing and storing
  // takes the lock twice, so a change made in between is overwritten.
  void storeActiveSkillSet(std::string_view session_id,
                           std::map<std::string, bool> active) override {
    auto rec = s_.sessionRuntime(TrimSpace(session_id));
    if (!rec) return;
    std::lock_guard lock(rec->activeSkillsMu);
    rec->activeSkills = std::move(active);
  }
  // Names the run that occupies the session, or returns an empty string. It may block for up to
  // ten seconds; the wait releases cancelMu, so the finishing run can take the lock to report that
  // it is done.
  std::string sessionActiveRun(std::string_view session_id) override {
    auto rec = s_.sessionRuntime(TrimSpace(session_id));
    if (!rec) return "";
    std::unique_lock lock(rec->cancelMu);
    // A run that has answered and is only finishing up is not in the way: wait it out.
    rec->runDone.wait_for(lock, std::chrono::seconds(10), [&] { return !rec->runFinishing; });
    // The cancel handle marks a run in progress. After a timed-out wait this test still decides,
    // so a run that holds its handle is reported as active.
    if (!rec->cancel) return "";
    // Same fallback as sessionRunID, written out here because cancelMu is already held.
    return rec->runID.empty() ? rec->promptID : rec->runID;
  }
  bool workflowsEnabled() override { return s_.workflows; }

 private:
  server& s_;
};

}  // namespace

// The host lives on the stack for this one request, so the management code must not keep a
// reference to it afterwards.
void server::handleManageRequest(const rpc::rpcRequest& req) {
  manageHost host(*this);
  manage::HandleManageRequest(host, req);
}

// The negotiated workspace comes before the server's own directory; mu is needed because
// initialize may be storing it at the same time.
std::string server::manageWorkDir() {
  std::lock_guard lock(mu);
  return !workspaceCwd.empty() ? workspaceCwd : cwd;
}

}  // namespace quarn::acp::server
