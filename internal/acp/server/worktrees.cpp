// Git worktrees for an editor: list, create, remove and reset through the worktree manager,
// each directory held to the negotiated workspace, running sessions protected from having
// their directory changed under them, and the manager's status changes passed on.
#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/session/worktree_records.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"
#include "internal/worktree/worktree.hpp"

namespace quarn::acp::server {

namespace {

// Each request passes the same gates in turn: params decoded, worktrees available, directory
// allowed by the workspace, then the call into the worktree manager. The helper that refuses also
// writes the reply, so its caller just returns; a second write would answer the request twice.
// Remove and reset add a step between the last two gates and deal with the sessions working in the
// directory. mu is held just long enough to copy roots or session records, and is free again
// before the manager is called or a run awaited.
rpc::RPCError worktreeError(int code, std::string message, std::string_view data_code) {
  return rpc::RPCError{code, std::move(message), {{"code", std::string(data_code)}}};
}

// The manager's own errors keep their code for the client to act on; any other error is reported
// as "worktree_failed" with its message.
rpc::RPCError acpWorktreeRPCError(const Error& err) {
  if (const worktree::Error* w = worktree::AsError(err)) {
    return worktreeError(rpc::kServerError, w->Message, w->Code);
  }
  return worktreeError(rpc::kServerError, err.message(), "worktree_failed");
}

// An empty string or false stands for a field that was not given. Values are kept as sent, so
// handlers trim those they need trimmed.
struct worktreeParams {
  std::string repositoryRoot, projectId, baseCwd, name, startCommand, id, directory;
  bool detached = false;
  bool force = false;
};

// The params of a worktree method; none when they do not decode, or are absent and
// `required`.
std::optional<worktreeParams> decodeWorktreeParams(std::string_view raw, bool required) {
  worktreeParams out;
  if (TrimASCIISpace(raw).empty()) {
    if (required) return std::nullopt;
    return out;
  }
  auto parsed = ParseJSON(raw);
  if (!parsed) return std::nullopt;
  // An explicit JSON null counts as absent params, so it passes only where params are optional.
  if (parsed->is_null()) {
    if (required) return std::nullopt;
    return out;
  }
  if (!parsed->is_object()) return std::nullopt;
  // Each key is paired with the field it fills. A null value leaves the default, while a wrong
  // type rejects the whole request: {"name": null} decodes with an empty name, {"name": 5} does
  // not decode.
  for (auto [key, slot] :
       {std::pair{"repositoryRoot", &out.repositoryRoot}, std::pair{"projectId", &out.projectId},
        std::pair{"baseCwd", &out.baseCwd}, std::pair{"name", &out.name},
        std::pair{"startCommand", &out.startCommand}, std::pair{"id", &out.id},
        std::pair{"directory", &out.directory}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  // Only real booleans count: "force": "true" is refused instead of being taken as consent to
  // cancel runs.
  for (auto [key, slot] : {std::pair{"detached", &out.detached}, std::pair{"force", &out.force}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *slot = it->get<bool>();
  }
  return out;
}

}  // namespace

void server::notifyWorktreeStatus(std::string_view status, std::string_view id,
                                  std::string_view name, std::string_view branch,
                                  std::string_view directory, std::string_view message) {
  ordered_json wt = {{"id", std::string(id)},
                     {"name", std::string(name)},
                     {"branch", std::string(branch)},
                     {"directory", std::string(directory)},
                     {"status", std::string(status)}};
  // The key is left out when there is no message, so its presence alone marks a failure text.
  if (!message.empty()) wt["error"] = std::string(message);
  (void)w.writeMessage(
      {{"jsonrpc", "2.0"}, {"method", "quarn/worktree/status"}, {"params", {{"worktree", wt}}}});
}

// Goes through the stored worktree records and authorises again those that belong to the current
// workspace. It only adds authorisations; with no manager, settings, roots or readable records it
// does nothing.
void server::reauthorizeWorktrees() {
  const auto settings = catalogSnapshot().settings;
  if (!worktrees || !settings) return;
  std::vector<std::string> roots;
  {
    // The roots are copied so that the records are read without holding mu.
    std::lock_guard lock(mu);
    if (!workspaceCwd.empty()) roots.push_back(CleanPath(workspaceCwd));
    for (const auto& d : workspaceAdditionalDirectories) roots.push_back(CleanPath(d));
  }
  if (roots.empty()) return;
  auto records = quarn::session::ListWorktrees(settings->GetSessionDir(), "", "");
  if (!records) return;
  // Compares whole cleaned paths: a root of /repo/ matches a record for /repo, but /repo/sub does
  // not.
  auto isRoot = [&](const std::string& path) {
    return std::find(roots.begin(), roots.end(), CleanPath(path)) != roots.end();
  };
  for (const auto& r : *records) {
    if (r.Status == "removed") continue;
    // A match on the repository is enough, so a worktree placed outside the workspace roots is
    // authorised when its repository is one of them.
    if (isRoot(r.RepositoryRoot) || isRoot(r.Directory)) worktrees->AuthorizeDirectory(r.Directory);
  }
}

namespace {

// Open sessions whose runtime works exactly in `dir` (a subdirectory does not count).
std::vector<sessionRecordPtr> sessionsWorkingIn(std::mutex& mu,
                                                const std::map<std::string, sessionRecordPtr>& all,
                                                const std::string& dir) {
  std::vector<sessionRecordPtr> out;
  // Takes mu itself, so the caller must not hold it. The records are returned as copied pointers,
  // which the caller can wait on after the lock is gone.
  std::lock_guard lock(mu);
  for (const auto& [id, rec] : all) {
    // Only the session's side is cleaned here; `dir` must arrive already cleaned or nothing
    // matches.
    if (rec && rec->runtime && CleanPath(rec->runtime->WorkDir()) == dir) out.push_back(rec);
  }
  return out;
}

// A session that has no execution yet counts as idle.
bool runActive(const sessionRecordPtr& rec) {
  return rec->execution && rec->execution->Active().second;
}

}  // namespace

// The params of a worktree request when they decode and worktrees are served; else the
// refusal is written and there are none.
static std::optional<worktreeParams> worktreeRequest(server& s, const rpc::rpcRequest& req,
                                                     bool required) {
  // Decoding comes first, so malformed params are reported as such even when worktrees are
  // unavailable.
  auto params = decodeWorktreeParams(req.Params, required);
  if (!params) {
    (void)s.writeResponse(req.ID, nullptr,
                          worktreeError(rpc::kInvalidParams, "invalid params", "invalid_params"));
    return std::nullopt;
  }
  if (!s.worktrees) {
    (void)s.writeResponse(
        req.ID, nullptr,
        worktreeError(rpc::kServerError, "worktrees are unavailable", "worktrees_unavailable"));
    return std::nullopt;
  }
  return params;
}

// Whether the request may act in `dir`; the refusal is written when not.
static bool worktreeFolderAllowed(server& s, const rpc::rpcRequest& req, const std::string& dir) {
  // Only the verdict of the workspace check is used; the resolved result is dropped.
  if (auto ok = s.resolveWorkspace(nullptr, nullptr, dir, nullptr); !ok) {
    (void)s.writeResponse(req.ID, nullptr,
                          worktreeError(rpc::kServerError, ok.error().message(), "unauthorized"));
    return false;
  }
  return true;
}

void server::handleWorktreeList(const rpc::rpcRequest& req) {
  auto params = worktreeRequest(*this, req, false);
  if (!params) return;
  std::string dir(TrimSpace(params->repositoryRoot));
  // The default directory goes through the same check below as one named by the client.
  if (dir.empty()) dir = manageWorkDir();
  if (!worktreeFolderAllowed(*this, req, dir)) return;
  auto listed = worktrees->List(Context::Background(), dir, params->projectId);
  if (!listed) {
    (void)writeResponse(req.ID, nullptr, acpWorktreeRPCError(listed.error()));
    return;
  }
  ordered_json list = ordered_json::array();
  for (const auto& wt : *listed) list.push_back(wt);
  (void)writeResponse(req.ID, {{"worktrees", std::move(list)}});
}

void server::handleWorktreeCreate(const rpc::rpcRequest& req) {
  auto params = worktreeRequest(*this, req, false);
  if (!params) return;
  // Refuses only when settings exist and switch worktrees off. The other handlers do not consult
  // this switch, so existing worktrees can still be listed, reset and removed.
  if (const auto settings = catalogSnapshot().settings;
      settings && !settings->IsWorktreeEnabled()) {
    (void)writeResponse(
        req.ID, nullptr,
        worktreeError(rpc::kServerError, "worktree creation is disabled", "worktrees_disabled"));
    return;
  }
  std::string base(TrimSpace(params->baseCwd));
  if (base.empty()) base = manageWorkDir();
  if (!worktreeFolderAllowed(*this, req, base)) return;
  hub::CreateWorktreeRequest request;
  // The manager gets the same trimmed or default directory that was just checked, not the raw
  // parameter.
  request.BaseCwd = base;
  request.Name = params->name;
  request.Detached = params->detached;
  request.StartCommand = params->startCommand;
  request.ProjectID = params->projectId;
  auto created = worktrees->Create(Context::Background(), request);
  if (!created) {
    (void)writeResponse(req.ID, nullptr, acpWorktreeRPCError(created.error()));
    return;
  }
  ordered_json wt = *created;
  (void)writeResponse(req.ID, {{"worktree", std::move(wt)}});
}

namespace {

// What remove and reset act on: the directory of the record named by `id`, else
// `directory`.
struct worktreeTarget {
  std::string id;
  std::string directory;
};

}  // namespace

// Remove and reset share their checks: the target authorised, then the sessions running in
// it refused, or with `force` cancelled and awaited so git never changes files under a tool.
static void handleWorktreeTargetOp(server& s, const rpc::rpcRequest& req, bool reset) {
  // Params are required here, unlike for list and create, because there is no default target.
  auto params = worktreeRequest(s, req, true);
  if (!params) return;
  worktreeTarget target{std::string(TrimSpace(params->id)),
                        std::string(TrimSpace(params->directory))};
  std::string dir;
  // The id wins when both are given, and the directory to check then comes from the stored record.
  if (!target.id.empty()) {
    const auto settings = s.catalogSnapshot().settings;
    auto record =
        quarn::session::GetWorktreeByID(settings ? settings->GetSessionDir() : "", target.id);
    if (!record) {
      (void)s.writeResponse(req.ID, nullptr, acpWorktreeRPCError(record.error()));
      return;
    }
    // A lookup that finds nothing succeeds with an empty record, so this case is separate from a
    // failed lookup.
    if (record->ID.empty()) {
      (void)s.writeResponse(
          req.ID, nullptr,
          worktreeError(rpc::kServerError, Sprintf("worktree %q not found", target.id),
                        "worktree_not_found"));
      return;
    }
    dir = record->Directory;
  } else if (!target.directory.empty()) {
    dir = target.directory;
  } else {
    (void)s.writeResponse(
        req.ID, nullptr,
        worktreeError(rpc::kInvalidParams, "id or directory is required", "invalid_params"));
    return;
  }
  // Applies to a directory found through an id as well, so knowing an id does not open a worktree
  // outside the workspace.
  if (!worktreeFolderAllowed(s, req, dir)) return;
  auto inUse = [&](const std::string& session_id) {
    (void)s.writeResponse(
        req.ID, nullptr,
        worktreeError(rpc::kServerError,
                      Sprintf("worktree is in use by running session %s", session_id),
                      "worktree_in_use"));
  };
  // sessionsWorkingIn compares with cleaned paths, so "/w/a/" has to become "/w/a" to find its
  // sessions.
  const std::string clean = CleanPath(dir);
  auto working = sessionsWorkingIn(s.mu, s.sessions, clean);
  if (!params->force) {
    for (const auto& rec : working) {
      // Idle sessions do not block the operation; the first one with an active run is named in the
      // refusal.
      if (runActive(rec)) return inUse(rec->id);
    }
  } else {
    // All runs are told to stop before any is awaited, so they wind down side by side.
    for (const auto& rec : working) {
      if (!rec->execution) continue;
      // A run the store cannot mark is still stopped: the directory is about to change.
      if (auto cancelled = rec->execution->CancelDurable("worktree removed"); !cancelled) {
        rec->execution->Cancel();
      }
    }
    // One deadline is shared by all sessions: with a wait of 10 seconds and a first run that takes
    // 7 to stop, the second has 3 left. The total does not grow with the number of sessions.
    const auto deadline = std::chrono::steady_clock::now() + s.worktreeCancelWait;
    for (const auto& rec : working) {
      if (!rec->execution) continue;
      auto left = deadline - std::chrono::steady_clock::now();
      // Once the time is used up the wait is skipped, but the check below still runs, so a session
      // that has stopped by then does not block.
      if (left > std::chrono::nanoseconds(0)) {
        auto [ctx, cancel] = Context::WithTimeout(
            Context::Background(), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        (void)rec->execution->Wait(ctx);
        cancel();
      }
      // Even with `force`, a run that outlives the deadline stops the operation here, before the
      // manager touches the directory. Runs already cancelled stay cancelled.
      if (runActive(rec)) return inUse(rec->id);
    }
  }
  Status done = reset ? s.worktrees->Reset(Context::Background(), target.id, target.directory)
                      : s.worktrees->Remove(Context::Background(), target.id, target.directory);
  if (!done) {
    (void)s.writeResponse(req.ID, nullptr, acpWorktreeRPCError(done.error()));
    return;
  }
  (void)s.writeResponse(req.ID, {{reset ? "reset" : "removed", true}});
}

// On success the reply is {"removed": true}.
void server::handleWorktreeRemove(const rpc::rpcRequest& req) {
  handleWorktreeTargetOp(*this, req, false);
}

// Runs the same checks as remove, since a reset also rewrites files under a running tool; the
// reply is {"reset": true}.
void server::handleWorktreeReset(const rpc::rpcRequest& req) {
  handleWorktreeTargetOp(*this, req, true);
}

}  // namespace quarn::acp::server
