// The server's operations on a session as a whole: stop and cancel its run, publish its
// runtime snapshot, find where it lives, and build its sub-agent manager.
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/stop.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/base_runtime.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/config/allow.hpp"
#include "internal/provider/openai/responses_runtime.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;

// Names no expected run: the empty id becomes the RunID of the stop request.
std::pair<execution::SessionStopResult, Status> Server::RequestSessionStop(
    const Context& ctx, const std::string& session_id) {
  return requestSessionStop(ctx, session_id, "");
}

// Lets execution::RequestSessionStop decide against the session directory, then brings the live
// session and its clients in line with the result. Publishing depends on the result code, not on
// the status, which is handed back beside the result.
std::pair<execution::SessionStopResult, Status> Server::requestSessionStop(
    const Context& ctx, const std::string& session_id, const std::string& expected_run_id) {
  std::string dir = SessionDir();
  if (dir.empty() || session_id.empty()) return {{}, Fail(ErrSessionNotFound)};
  execution::SessionStopRequest request;
  request.RunID = expected_run_id;
  // The callback holds a raw this, so the request must not outlive the server. It hands a remote
  // run to the driver just when one exists and the provider is this server's own; otherwise the
  // stop is reported as unsupported.
  request.CancelRemote = [this](const Context& c,
                                const execution::RemoteStopRequest& remote) -> Status {
    std::shared_ptr<provider::openai::ResponsesRunManager> driver = responsesRuns();
    if (driver && isOwnRemoteProvider(remote.Provider)) {
      return driver->Cancel(c, remote.SessionID, remote.RunID);
    }
    return Fail(execution::ErrRemoteStopUnsupported);
  };
  auto [result, st] = execution::RequestSessionStop(ctx, dir, session_id, request);
  if (result.Code == "stop_accepted" && result.Execution.ActiveRun) {
    // The first test is for a failed lookup, the second for a session that is not in the pool. In
    // both cases the accepted stop is returned without a publish.
    if (auto live = pool().getExact(session_id); live && *live) {
      const APISessionPtr& s = *live;
      const std::string& stopped = result.Execution.ActiveRun->ID;
      // The snapshot goes last so that it is built after the run is marked and its approvals and
      // questions are gone.
      s->markRunCancelling(stopped);
      clearSessionApprovalsForRun(s, stopped, "cancelled", "run cancelled by user");
      publishSessionRuntime(s);
    }
    return {result, st};
  }
  if (result.Execution.SessionExists) PublishSessionRuntime(session_id);
  return {result, st};
}

// Folds the stop result into one status. An error status wins over the code, and an idle session
// gets the same error as an empty id.
Status Server::CancelSessionRun(const std::string& session_id) {
  auto [result, st] = requestSessionStop(Context::Background(), session_id, "");
  if (!st) return st;
  if (result.Code == "no_active_run") return Fail(ErrSessionNotFound);
  if (result.Code == "stop_accepted" || result.Code == "recovery_started" ||
      result.Code == "remote_stop_accepted") {
    return Ok();
  }
  return Fail(Sprintf("session stop rejected: %s", result.Code));
}

// Sends one JSON form of the snapshot to both the event broker and the session stream. The run id
// stays empty when no run is active.
void Server::publishRuntimeSnapshot(const std::string& session_id,
                                    const SessionRuntimeSnapshot* snapshot) {
  if (session_id.empty() || !snapshot) return;
  std::string run_id = snapshot->ActiveRun ? snapshot->ActiveRun->RunID : "";
  ordered_json data = *snapshot;
  getEventBroker()->PublishWithResync({session_id, run_id, "runtime", "runtime_event", 0, data});
  // The move gives the JSON away, so the broker call that still reads it has to come first.
  publishSessionStreamRecord(session_id, "runtime_event", std::move(data));
}

// Works from the id alone, for callers without a session pointer; with no snapshot nothing is
// sent.
void Server::PublishSessionRuntime(const std::string& session_id) {
  if (session_id.empty()) return;
  auto snapshot = GetSessionRuntime(session_id);
  if (snapshot) publishRuntimeSnapshot(session_id, &*snapshot);
}

void Server::publishSessionRuntime(const APISessionPtr& session) {
  if (!session) return;
  SessionCapabilities caps = capabilitiesFromSession(session, true, session->Manager != nullptr);
  SessionRuntimeSnapshot snapshot = runtimeSnapshotFromCapabilities(caps);
  publishRuntimeSnapshot(session->ID, &snapshot);
}

// Asks the pool first and the stored header second, so the WorkDir of a live session wins over the
// saved Cwd. The bool says whether the session was found, since the path itself may be empty.
Result<std::pair<std::string, bool>> Server::findSessionWorkDir(const std::string& id) {
  if (id.empty()) return std::pair<std::string, bool>{"", false};
  if (auto live = QUARN_TRY(pool().getExact(id))) {
    return std::pair<std::string, bool>{live->WorkDir, true};
  }
  if (std::string dir = SessionDir(); !dir.empty()) {
    // A header that can't be read counts as not found and is not passed on as an error.
    if (auto header = quarn::session::ReadHeaderByIDExact(dir, id); header && *header) {
      return std::pair<std::string, bool>{(*header)->Cwd, true};
    }
  }
  return std::pair<std::string, bool>{"", false};
}

// Loads the rules on first use. The exclusive lock makes concurrent first callers load them once,
// and a caller must not already hold mu_.
std::shared_ptr<quarn::config::AllowConfig> Server::getAllow() {
  std::unique_lock lock(mu_);
  if (!allow_) allow_ = quarn::config::LoadAllow();
  return allow_;
}

std::shared_ptr<rsession::WorktreeManager> Server::worktreeManagerForSession(
    const std::shared_ptr<const quarn::config::Settings>& settings) {
  if (!settings) return nullptr;
  // The setting has three states: unset leaves worktrees on, and an explicit false turns them off.
  if (settings->worktree.enabled && !*settings->worktree.enabled) return nullptr;
  auto mgr = rsession::NewDefaultWorktreeManager(settings.get());
  return mgr ? *mgr : nullptr;
}

std::shared_ptr<agent::AgentManager> Server::newAgentManagerForSession(
    const APISessionPtr& session) {
  if (!session) return nullptr;
  auto server_settings = Settings();
  std::shared_ptr<quarn::config::Settings> settings;
  if (server_settings) {
    // The web search choice belongs to the session, so it is written to a copy and the server's
    // shared settings stay as they are.
    settings = std::make_shared<quarn::config::Settings>(*server_settings);
    settings->webSearch.enabled = session->WebSearch;
  }
  auto cfg = Config();
  // The base runtime is built once and kept on the session. Later calls reuse it, so their fresh
  // settings copy reaches the agent manager options but not this runtime.
  if (!session->Runtime) {
    rsession::BaseRuntimeOptions o;
    o.Source = "webui";
    o.EntrySource = "webui";
    o.WorkDir = session->WorkDir;
    o.SandboxMgr = session->SandboxMgr;
    o.SkillsMgr = session->SkillsMgr;
    o.ExtraContext = session->ExtraContext;
    o.RuleContent = session->RuleContent;
    o.Settings = settings;
    o.Services = services_;
    o.Artifact = cfg && cfg->enableArtifact;
    session->Runtime = rsession::NewBaseSessionRuntime(o);
    if (session->Runtime && session->Registry) session->Runtime->SetRegistry(session->Registry);
  }
  if (session->Manager) {
    if (!session->Runtime->BindSession(session->Manager, "webui")) return nullptr;
  }
  rsession::AgentManagerOptions o;
  o.Runtime = session->Runtime;
  {
    // One lock covers the three fields so that provider, model and name belong together. The block
    // must close before getAllow below, which takes mu_ exclusively and would otherwise deadlock.
    std::shared_lock lock(mu_);
    o.Provider = provider_;
    o.Model = model_;
    o.ProviderName = providerName_;
  }
  o.Settings = settings;
  o.Allow = getAllow();
  o.MultiAgent = true;
  o.DelegateMode = session->DelegateMode || (cfg && cfg->enableDelegate);
  o.Workflows = session->Workflows;
  // With worktrees off or their manager failing to build, the option stays unset and the agent
  // manager is still created.
  if (auto wt = worktreeManagerForSession(settings)) {
    o.WorktreeManager = std::make_shared<rsession::WorktreeProviderAdapter>(wt);
  }
  o.WorktreePerChild = settings && settings->worktree.perChildSubagents;
  auto mgr = rsession::NewAgentManager(o);
  return mgr ? *mgr : nullptr;
}

}  // namespace quarn::serve::openaiapi
