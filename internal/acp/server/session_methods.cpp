// The methods that give an editor a session to work in: new, load, resume and fork, and the
// options a new session would have before it exists.
#include <sys/stat.h>

#include <cerrno>

#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/config.hpp"
#include "internal/agentruntime/session/expert.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::config {
// The reader of one server entry, as mcp.json holds it; the editor's entries have the same
// members.
Status ReadOver(const ordered_json& object, MCPServer& out);
}  // namespace quarn::config

namespace quarn::acp::server {

namespace {

// The members of the session requests; each method reads those it has. The meta pointers are
// into `doc`, so the record is never copied.
struct sessionParams {
  // Stays an empty object when the params are blank or null, so the field readers have an object
  // to look in either way.
  ordered_json doc = ordered_json::object();
  requestMeta meta;
  std::string sessionId;
  std::string cwd;
  // Unset and empty differ: an unset list is handed to resolveWorkspace as a null pointer, an
  // empty one as a list without entries.
  std::optional<std::vector<std::string>> additionalDirectories;
  std::vector<config::MCPServer> mcpServers;
  // Read by load alone, where a missing limit is passed on as 0.
  std::optional<int64_t> historyLimit;
  // The boundary of a fork. It is handed on unset when the request has none.
  std::optional<int64_t> atSeq;
  std::string requestId;
  std::string titleMode;
  // Unset and blank differ here too: a blank value still sends the fork through ForkWithExpert, an
  // unset one leaves it to the plain forker.
  std::optional<std::string> expertId;
};

// Parses the params once and reads the members of the four session methods into one record. The
// first member that cannot be read ends it with an error. The record is on the heap, so passing
// the result around moves a pointer and leaves `doc`, and what points into it, where it is.
Result<std::unique_ptr<sessionParams>> DecodeSessionParams(std::string_view raw) {
  auto out = std::make_unique<sessionParams>();
  // Missing params are accepted and leave the defaults. It is then up to the method to refuse what
  // it cannot do without.
  if (!TrimASCIISpace(raw).empty()) {
    auto parsed = ParseJSON(raw);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) return Fail("invalid params");
    if (parsed->is_object()) out->doc = std::move(*parsed);
  }
  const ordered_json& d = out->doc;
  QUARN_TRY(ReadField(d, "sessionId", out->sessionId));
  QUARN_TRY(ReadField(d, "cwd", out->cwd));
  QUARN_TRY(ReadField(d, "additionalDirectories", out->additionalDirectories));
  QUARN_TRY(ReadField(d, "mcpServers", out->mcpServers));
  QUARN_TRY(ReadField(d, "historyLimit", out->historyLimit));
  QUARN_TRY(ReadField(d, "atSeq", out->atSeq));
  QUARN_TRY(ReadField(d, "requestId", out->requestId));
  QUARN_TRY(ReadField(d, "titleMode", out->titleMode));
  QUARN_TRY(ReadField(d, "expertId", out->expertId));
  // Taken from `doc` in its final place and not from the parse result. `doc` must not be changed
  // after this, or the meta pointers would dangle.
  out->meta = QUARN_TRY(MetaOf(d));
  return out;
}

// Builds the answer shared by new, load, resume and fork. The members keep the order in which they
// are added, and one without a value is left out and not sent as null.
ordered_json SessionResultJSON(
    const sessionRecordPtr& rec, std::string_view parent_id,
    const std::optional<agentruntime::execution::SessionExecutionSnapshot>& execution) {
  ordered_json result = {{"sessionId", rec->id}};
  if (!parent_id.empty()) result["parentSessionId"] = std::string(parent_id);
  if (auto modes = sessionModes(rec->runtime.get())) result["modes"] = std::move(*modes);
  if (rec->runtime) {
    auto options = rec->runtime->ConfigOptions();
    // An empty set of options leaves the member out, unlike the draft method, which answers an
    // empty list.
    if (!options.empty()) {
      ordered_json list = ordered_json::array();
      for (const auto& option : options) list.push_back(option);
      result["configOptions"] = std::move(list);
    }
  }
  if (execution) result["execution"] = *execution;
  return result;
}

// Whether the workspace of the request's meta (`quarn`'s when it names one) lists directories.
bool MetaNamesDirectories(const requestMeta& meta) {
  // When the `quarn` meta names a workspace its word is final, even when it lists no directories;
  // the other meta is then not looked at. The double test covers a read that failed and a
  // workspace that is absent.
  auto own = WorkspaceOf(meta.quarn);
  if (own && *own) return (*own)->hasAdditional;
  auto other = WorkspaceOf(meta.domain);
  return other && *other && (*other)->hasAdditional;
}

}  // namespace

// Checks the request from the outside in: params, workspace, folder, then provider. The session is
// assembled after these have passed, so a refused request leaves nothing to undo. The reply goes
// out before the available commands, so the client knows the id they belong to.
void server::handleNewSession(const rpc::rpcRequest& req) {
  auto p = DecodeSessionParams(req.Params);
  if (!p) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
    return;
  }
  // Refers into the record that `p` owns, which lives until the handler returns.
  const sessionParams& params = **p;
  auto resolved =
      resolveWorkspace(params.meta.quarn, params.meta.domain, params.cwd,
                       params.additionalDirectories ? &*params.additionalDirectories : nullptr);
  if (!resolved) {
    (void)writeError(req.ID, rpc::kInvalidParams, resolved.error().message());
    return;
  }
  if (resolved->first.empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "cwd is required");
    return;
  }
  // A session made for a folder that is not there could never run a tool.
  if (struct stat info{}; ::stat(resolved->first.c_str(), &info) != 0) {
    // Saved at once, because building the message may itself change errno.
    const int err = errno;
    (void)writeError(req.ID, rpc::kInvalidParams,
                     err == ENOENT ? Sprintf("cwd %s does not exist", resolved->first)
                                   : Sprintf("cwd %s: %s", resolved->first, ErrnoText(err)));
    return;
  } else if (!S_ISDIR(info.st_mode)) {
    (void)writeError(req.ID, rpc::kInvalidParams,
                     Sprintf("cwd %s is not a directory", resolved->first));
    return;
  }
  // Comes after the checks of the request, so a bad cwd is reported as such even while no provider
  // is available.
  if (providerUnavailable()) {
    (void)writeResponse(req.ID, nullptr, providerGateError());
    return;
  }
  auto rec = assembleNewSession(resolved->first, resolved->second, params.mcpServers);
  if (!rec) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(rec.error()));
    return;
  }
  (void)writeResponse(req.ID, SessionResultJSON(*rec, "", std::nullopt));
  (void)notifyAvailableCommandsFor((*rec)->id, skillsMgr.get());
}

// Serves both load and resume; they differ in the transcript, which resume leaves out. A session
// that is already open is used as it stands, once its directory matches. Otherwise it is opened
// from the store and registered. Both ways end in `answer`, so the client cannot tell them apart
// by the shape of the reply.
void server::handleLoadSession(const rpc::rpcRequest& req, bool resume) {
  auto p = DecodeSessionParams(req.Params);
  if (!p) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
    return;
  }
  const sessionParams& params = **p;
  auto resolved =
      resolveWorkspace(params.meta.quarn, params.meta.domain, params.cwd,
                       params.additionalDirectories ? &*params.additionalDirectories : nullptr);
  if (!resolved) {
    (void)writeError(req.ID, rpc::kInvalidParams, resolved.error().message());
    return;
  }
  const auto& [dir, dirs] = *resolved;
  if (dir.empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "cwd is required");
    return;
  }
  // For a resume this succeeds with an unset value, which `answer` takes as no history member. An
  // error is kept for a transcript that could not be projected.
  auto project = [&](const sessionRecordPtr& rec) -> Result<std::optional<ordered_json>> {
    if (resume) return std::optional<ordered_json>();
    return projectInitialTranscript(rec->id, rec->mgr.get(), params.historyLimit.value_or(0));
  };
  auto answer = [&](const sessionRecordPtr& rec, const std::optional<ordered_json>& history) {
    ordered_json result = SessionResultJSON(rec, "", sessionExecutionProjection(rec->id));
    if (history) {
      // `history` sits before `execution`, as the result record orders them.
      ordered_json ordered = ordered_json::object();
      // Members cannot be inserted in the middle, so the object is built again: sessionId, modes,
      // execution becomes sessionId, modes, history, execution.
      for (auto it = result.begin(); it != result.end(); ++it) {
        if (it.key() == "execution") ordered["history"] = *history;
        ordered[it.key()] = it.value();
      }
      // Without an execution member the loop found no place for the history, so it goes last.
      if (!ordered.contains("history")) ordered["history"] = *history;
      result = std::move(ordered);
    }
    (void)writeResponse(req.ID, result);
    (void)notifyAvailableCommandsFor(rec->id, skillsMgr.get());
  };

  if (auto rec = sessionRuntime(params.sessionId)) {
    auto header = rec->mgr ? rec->mgr->GetHeader() : std::nullopt;
    // An open session without a manager or header is refused like one of another directory, since
    // its cwd cannot be confirmed.
    if (!header || CleanPath(header->Cwd) != dir) {
      (void)writeError(req.ID, rpc::kServerError, "session is not available for cwd");
      return;
    }
    // Before the registry, which is given a snapshot of what the runtime holds after this change.
    if (Status set = setSessionAdditionalDirectories(rec, dirs); !set) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(set.error()));
      return;
    }
    if (rec->registry)
      rec->registry->SetAdditionalDirectories(rec->runtime->AdditionalDirectoriesSnapshot());
    // Done just for a session that was open already, where decisions may still be waiting for a
    // client's answer. They go out before the reply.
    if (Status replayed = replayPendingDecisionRequests(rec->id); !replayed) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(replayed.error()));
      return;
    }
    // A failure here leaves the record open and registered, because it was so before this request.
    auto history = project(rec);
    if (!history) {
      (void)writeError(req.ID, rpc::kInvalidParams, history.error().message());
      return;
    }
    replayGeneratedArtifacts(rec->id);
    answer(rec, *history);
    return;
  }

  // The request's MCP servers are used on this path. For a session that was already open they have
  // no effect.
  auto opened = openSessionRuntime(params.sessionId, dir, params.mcpServers);
  if (!opened) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(opened.error()));
    return;
  }
  sessionRecordPtr rec = *opened;
  // The record is not in the map yet, so on failure it is enough to close its resources.
  if (Status set = setSessionAdditionalDirectories(rec, dirs); !set) {
    rec->closeResources();
    (void)writeResponse(req.ID, nullptr, sessionFailureError(set.error()));
    return;
  }
  rec->registry->SetAdditionalDirectories(rec->runtime->AdditionalDirectoriesSnapshot());
  // From here on the record can be found by other requests, so a later failure has to take it out
  // of the map as well.
  installSessionRuntime(rec);
  auto history = project(rec);
  if (!history) {
    // Unregistered again, so no closed runtime stays behind in the map.
    (void)closeSessionRuntime(rec);
    (void)writeError(req.ID, rpc::kInvalidParams, history.error().message());
    return;
  }
  replayGeneratedArtifacts(rec->id);
  answer(rec, *history);
}

// Copies a stored session into a child and opens the child. The checks on parent, directory and
// key come before the fork, so a refusal there creates nothing. After the fork, a child that
// cannot be opened or set up is deleted again.
void server::handleForkSession(const rpc::rpcRequest& req) {
  auto p = DecodeSessionParams(req.Params);
  if (!p || TrimSpace((*p)->sessionId).empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "sessionId is required");
    return;
  }
  const sessionParams& params = **p;
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    (void)writeError(req.ID, rpc::kServerError, "ACP settings are unavailable");
    return;
  }
  const std::string session_dir = settings->GetSessionDir();
  // The parent is read from the store, so it need not be open in this server. Its header is what
  // the checks below use.
  auto parent = quarn::session::OpenByIDExact(session_dir, params.sessionId);
  if (!parent) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(parent.error()));
    return;
  }
  const auto header = (*parent)->GetHeader();
  if (!header) {
    (void)writeError(req.ID, rpc::kServerError, "parent session header is unavailable");
    return;
  }
  // Naming the parent in the meta is optional, but a parent named there must be the session being
  // forked.
  const std::string meta_parent(TrimSpace(params.meta.parentSessionID()));
  if (!meta_parent.empty() && meta_parent != params.sessionId) {
    (void)writeError(req.ID, rpc::kInvalidParams, "fork parentSessionId must match sessionId");
    return;
  }
  // Without a cwd the child takes the parent's. One that is sent must come to the same directory,
  // so a fork cannot be used to move a session.
  const std::string requested_dir =
      TrimSpace(params.cwd).empty() ? header->Cwd : std::string(params.cwd);
  auto resolved =
      resolveWorkspace(params.meta.quarn, params.meta.domain, requested_dir,
                       params.additionalDirectories ? &*params.additionalDirectories : nullptr);
  if (!resolved) {
    (void)writeError(req.ID, rpc::kInvalidParams, resolved.error().message());
    return;
  }
  const auto& [dir, dirs] = *resolved;
  if (dir != CleanPath(header->Cwd)) {
    (void)writeError(req.ID, rpc::kInvalidParams, "fork cwd must match the parent session cwd");
    return;
  }
  // The key by which a repeated fork is recognised. Without a requestId the id of the request
  // itself serves, so a retry counts as the same fork when it uses that id again.
  std::string key(TrimSpace(params.requestId));
  if (key.empty()) key = std::string(TrimASCIISpace(req.ID));
  if (key.empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "fork request requires an idempotency requestId");
    return;
  }

  hub::ForkOptions options;
  options.SourceSessionID = params.sessionId;
  options.BoundarySeq = params.atSeq;
  options.RequestID = key;
  options.TitleMode = params.titleMode;
  // The answer when the request names no expert and the services have no forker; otherwise one of
  // the branches below replaces it.
  Result<hub::ForkResult> forked = Fail("session fork is not available");
  if (params.expertId) {
    const std::string expert(TrimSpace(*params.expertId));
    if (!expert.empty()) {
      auto bundle = hub::InspectExpert(*hub::ExpertCenterFor(*services, dir), expert);
      if (!bundle) {
        (void)writeError(req.ID, rpc::kInvalidParams, bundle.error().message());
        return;
      }
      // A missing bundle and an invalid one give the same message. A reason is added when there is
      // a bundle that has one to give.
      if (!*bundle || (*bundle)->Invalid) {
        std::string text = Sprintf("expert bundle %q is invalid", expert);
        if (*bundle && !TrimSpace((*bundle)->InvalidReason).empty()) {
          text += ": " + (*bundle)->InvalidReason;
        }
        (void)writeError(req.ID, rpc::kInvalidParams, text);
        return;
      }
    }
    forked = hub::ForkWithExpert(*services, Context::Background(), session_dir, expert, options);
  } else if (services->Forker) {
    forked = services->Forker(Context::Background(), session_dir, options);
  }
  if (!forked) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(forked.error()));
    return;
  }

  // A repeated fork whose child is open already gets that record as it is, so a prompt
  // running in the child goes on.
  if (auto open = sessionRuntime(forked->SessionID)) {
    (void)writeResponse(req.ID, SessionResultJSON(open, forked->ParentSessionID, std::nullopt));
    (void)notifyAvailableCommandsFor(open->id, skillsMgr.get());
    return;
  }
  // Removes the stored child after a failure. Its own result is ignored, so the client hears of
  // the error that caused it.
  auto drop_child = [&] { (void)hub::DeleteSession(*services, session_dir, forked->SessionID); };
  auto opened = openSessionRuntime(forked->SessionID, dir, params.mcpServers);
  if (!opened) {
    drop_child();
    (void)writeResponse(req.ID, nullptr, sessionFailureError(opened.error()));
    return;
  }
  sessionRecordPtr rec = *opened;
  // Sets directories when the request listed some. Otherwise the child keeps those it was opened
  // with.
  if (params.additionalDirectories || MetaNamesDirectories(params.meta)) {
    if (Status set = setSessionAdditionalDirectories(rec, dirs); !set) {
      // Closed before the deletion, so this record no longer holds anything of the session being
      // removed.
      rec->closeResources();
      drop_child();
      (void)writeResponse(req.ID, nullptr, sessionFailureError(set.error()));
      return;
    }
  }
  // Reads back from the runtime and not from the request, so it is right whether or not the
  // directories were set above.
  rec->registry->SetAdditionalDirectories(rec->runtime->AdditionalDirectoriesSnapshot());
  installSessionRuntime(rec);
  (void)writeResponse(req.ID, SessionResultJSON(rec, forked->ParentSessionID, std::nullopt));
  (void)notifyAvailableCommandsFor(rec->id, skillsMgr.get());
}

// Answers the options for a directory without making or opening a session. They come from the
// server's current provider, mode and thinking level.
void server::handleDraftConfigOptions(const rpc::rpcRequest& req) {
  auto p = DecodeSessionParams(req.Params);
  if (!p) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
    return;
  }
  const sessionParams& params = **p;
  // Passed in place of whatever directories the request sent, since the options depend on the
  // working directory alone.
  const std::vector<std::string> none;
  auto resolved = resolveWorkspace(params.meta.quarn, params.meta.domain, params.cwd, &none);
  if (!resolved) {
    (void)writeError(req.ID, rpc::kInvalidParams, resolved.error().message());
    return;
  }
  if (TrimSpace(resolved->first).empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "cwd is required");
    return;
  }
  // One snapshot for the whole answer, so the provider name and the models belong together.
  const catalogView view = catalogSnapshot();
  // Without a provider this empty list is the answer and no error is sent, whereas making a
  // session is refused in that state.
  ordered_json list = ordered_json::array();
  if (view.p) {
    auto options = hub::SessionConfigOptionsWithProviders(
        view.providerName, *view.providers, view.p->Models(), view.m.get(), mode, thinkingLevel);
    options.push_back(
        hub::ExpertConfigOption(*hub::ExpertCenterFor(*services, resolved->first), ""));
    for (const auto& option : options) list.push_back(option);
  }
  (void)writeResponse(req.ID, {{"configOptions", list}});
}

}  // namespace quarn::acp::server
