// The transport side of the server: checks of each line, routing of the editor's replies,
// the initialize gate and the method table.
#include <set>

#include "internal/acp/manage/manage.hpp"
#include "internal/acp/manage/skillhub.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace {

// A kInline handler holds up the next line until it returns, so slow work needs another class. A
// new value also needs its own case in the switch of dispatchRequest.
enum class Class { kInline, kLane, kLaneWhenBusy, kPrompt, kThread };

// Every method of the server with the way it is dispatched: inline on the reading thread, on
// its session's lane (always, or only while the lane is busy), as a prompt, or on a thread.
const std::map<std::string, Class, std::less<>>& MethodTable() {
  // A new method needs an entry here and a branch in methodHandler. Without the entry,
  // dispatchRequest answers "method not found" before looking for a handler; with the entry alone,
  // the fallback at the end of methodHandler gives the same answer.
  static const std::map<std::string, Class, std::less<>> table = {
      {"initialize", Class::kInline},
      {"session/new", Class::kLane},
      {"session/load", Class::kLane},
      {"session/resume", Class::kLane},
      {"session/fork", Class::kLane},
      {"session/prompt", Class::kPrompt},
      {"session/close", Class::kLane},
      {"session/delete", Class::kLane},
      {"quarn/session/delete", Class::kLane},
      {"session/cancel", Class::kInline},
      {"$/cancel_request", Class::kInline},
      {"session/set_mode", Class::kLaneWhenBusy},
      {"session/set_config_option", Class::kLaneWhenBusy},
      {"session/list", Class::kInline},
      {"quarn/session/listAll", Class::kInline},
      {"quarn/session/setTitle", Class::kLaneWhenBusy},
      {"quarn/session/setWorkDir", Class::kLaneWhenBusy},
      {"quarn/session/history", Class::kLaneWhenBusy},
      {"quarn/session/draft-config-options", Class::kInline},
      {"quarn/session/setMeta", Class::kLaneWhenBusy},
      {"quarn/doctor", Class::kInline},
      {"quarn/projects/list", Class::kInline},
      {"quarn/projects/create", Class::kInline},
      {"quarn/projects/rename", Class::kInline},
      {"quarn/projects/delete", Class::kInline},
      // Checked and stored inline so later lines see it; open sessions follow on a thread.
      {"quarn/workspace/extend", Class::kInline},
      {"quarn/attachment/list", Class::kInline},
      // Long work (large files, git) stays off the reader thread.
      {"quarn/attachment/fetch", Class::kThread},
      {"quarn/worktree/list", Class::kThread},
      {"quarn/worktree/create", Class::kThread},
      {"quarn/worktree/remove", Class::kThread},
      {"quarn/worktree/reset", Class::kThread},
  };
  return table;
}

// An id written as null counts as present, because its raw text is "null"; such a request is
// answered, while one without an id is not.
bool HasID(const rpc::rpcRequest& req) { return req.hasID && !TrimASCIISpace(req.ID).empty(); }

}  // namespace

// Binds the request to its handler without running it, so the caller can choose the thread. The
// lambdas copy req because they may run after the reader has moved on; the copy shares ownership
// of the line, which keeps its views valid. They hold the server as a plain pointer, so it must
// outlive any queued handler.
std::function<void()> server::methodHandler(const rpc::rpcRequest& req) {
  const std::string& m = req.Method;
  if (m == "session/new") return [this, req] { handleNewSession(req); };
  // Load and resume share one handler and differ only in this flag.
  if (m == "session/load") return [this, req] { handleLoadSession(req, false); };
  if (m == "session/resume") return [this, req] { handleLoadSession(req, true); };
  if (m == "session/fork") return [this, req] { handleForkSession(req); };
  if (m == "session/set_mode") return [this, req] { handleSetMode(req); };
  if (m == "session/set_config_option") return [this, req] { handleSetConfigOption(req); };
  if (m == "session/close") return [this, req] { handleCloseSession(req); };
  if (m == "session/delete" || m == "quarn/session/delete") {
    return [this, req] { handleDeleteSession(req); };
  }
  if (m == "session/cancel") return [this, req] { handleCancel(req); };
  if (m == "$/cancel_request") return [this, req] { handleCancelRequest(req); };
  if (m == "quarn/session/history") return [this, req] { handleSessionHistory(req); };
  if (m == "quarn/session/draft-config-options") {
    return [this, req] { handleDraftConfigOptions(req); };
  }
  using Handler = void (server::*)(const rpc::rpcRequest&);
  // Holds member pointers rather than bound callables, so one static table can serve any server
  // object; the object is supplied when the lambda runs.
  static const std::map<std::string, Handler, std::less<>> extensions = {
      {"session/list", &server::handleListSessions},
      {"quarn/session/listAll", &server::handleListAllSessions},
      {"quarn/session/setTitle", &server::handleSetSessionTitle},
      {"quarn/session/setWorkDir", &server::handleSetSessionWorkDir},
      {"quarn/session/setMeta", &server::handleSetSessionMeta},
      {"quarn/projects/list", &server::handleProjectsList},
      {"quarn/projects/create", &server::handleProjectsCreate},
      {"quarn/projects/rename", &server::handleProjectsRename},
      {"quarn/projects/delete", &server::handleProjectsDelete},
      {"quarn/workspace/extend", &server::handleWorkspaceExtend},
      {"quarn/attachment/list", &server::handleAttachmentList},
      {"quarn/attachment/fetch", &server::handleAttachmentFetch},
      {"quarn/worktree/list", &server::handleWorktreeList},
      {"quarn/worktree/create", &server::handleWorktreeCreate},
      {"quarn/worktree/remove", &server::handleWorktreeRemove},
      {"quarn/worktree/reset", &server::handleWorktreeReset},
  };
  if (auto it = extensions.find(m); it != extensions.end()) {
    return [this, req, fn = it->second] { (this->*fn)(req); };
  }
  // Also returned for session/prompt, which has no branch above; dispatchRequest then calls
  // dispatchPrompt and leaves this callable unused.
  return [this, req] {
    if (HasID(req)) (void)writeError(req.ID, rpc::kMethodNotFound, "method not found");
  };
}

bool server::acpInitialized() {
  std::lock_guard lock(mu);
  return initialized;
}

// Writes either the error or the result: when err is set, result is ignored. With id 7 and a null
// result the line is {"jsonrpc":"2.0","id":7,"result":null}.
Status server::writeResponse(std::string_view raw_id, const ordered_json& result,
                             const std::optional<rpc::RPCError>& err) {
  raw_id = TrimASCIISpace(raw_id);
  // A notification gets no reply, and that counts as success, so handlers may call this without
  // checking for an id.
  if (raw_id.empty()) return Ok();
  // The envelope's text is written around the result's, so the result is never copied
  // into a document of its own.
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  // The id goes in unescaped, so it must already be valid JSON; handleLine checks that before
  // dispatching. Echoing the text keeps a large integer digit for digit.
  line += raw_id;
  // Encoding finishes before anything is written, so a failure here returns an error and leaves no
  // partial line on the output.
  try {
    if (err) {
      line += ",\"error\":";
      AppendJSON(line, rpc::ToJSON(*err));
    } else {
      line += ",\"result\":";
      AppendJSON(line, result);
    }
  } catch (const std::exception& e) {
    return Fail(Sprintf("encode message: %s", e.what()));
  }
  line += '}';
  return w.WriteOwnedLine(std::move(line));
}

// The message carries no id, so the editor owes no reply to it.
Status server::notify(std::string_view session_id, const ordered_json& update) {
  return w.writeMessage({{"jsonrpc", "2.0"},
                         {"method", "session/update"},
                         {"params", {{"sessionId", std::string(session_id)}, {"update", update}}}});
}

// The nullptr only fills the result parameter and is never written, since an error is always
// passed along. Like any response, it is skipped when raw_id is empty.
Status server::writeError(std::string_view raw_id, int code, std::string message,
                          ordered_json data) {
  return writeResponse(raw_id, nullptr, rpc::RPCError{code, std::move(message), std::move(data)});
}

// The order of the checks matters: the envelope is validated first, then replies are routed, then
// the initialize gate applies, and only then is a method dispatched.
void server::handleLine(const rpc::rpcRequest& req) {
  // An absent id passes this check, which lets notifications through.
  const bool id_ok = rpc::validRPCID(req.ID);
  if (req.JSONRPC != "2.0" || !id_ok) {
    // A malformed line is answered even when it has no id. An id such as 1.5 is not echoed; null
    // takes its place, as JSON-RPC prescribes for an id that could not be determined.
    const std::string_view id = id_ok && HasID(req) ? req.ID : std::string_view("null");
    (void)writeError(id, rpc::kInvalidRequest, "invalid request");
    return;
  }
  // A method that is null or an empty string also lands here. Without an id there is no waiter to
  // look up, so the line is dropped.
  if (req.Method.empty()) {
    // An editor's reply to one of our requests; routed also before initialize.
    if (HasID(req)) pending.deliverResponse(req.ID, req.Result, req.Error);
    return;
  }
  // The initialize request itself must pass, or the gate could never open. Earlier notifications
  // are dropped without an answer.
  if (req.Method != "initialize" && !acpInitialized()) {
    if (HasID(req))
      (void)writeError(req.ID, rpc::kInvalidRequest, "initialize must be called first");
    return;
  }
  dispatchRequest(req);
}

void server::dispatchRequest(const rpc::rpcRequest& req) {
  const std::string& method = req.Method;
  // Manage methods are recognised by prefix and are not in MethodTable. This branch always
  // returns, so an unknown manage name goes to handleManageRequest and not to the "method not
  // found" answer below.
  if (method.starts_with("quarn/manage/")) {
    if (manage::IsConcurrentManageMethod(method)) {
      runOffReader([this, req] { handleManageRequest(req); });
    } else if (manage::IsSessionLaneManageMethod(method)) {
      // Changes of a session's active skills: in order with its prompts, off the reader.
      dispatchSessionOp(
          rpc::sessionOpKey(req.Params), [this, req] { handleManageRequest(req); }, req);
    } else {
      handleManageRequest(req);
    }
    return;
  }
  auto it = MethodTable().find(method);
  if (it == MethodTable().end()) {
    if (HasID(req)) (void)writeError(req.ID, rpc::kMethodNotFound, "method not found");
    return;
  }
  // These two are called directly because methodHandler has no branch for them.
  if (method == "initialize") return handleInitialize(req);
  if (method == "quarn/doctor") return handleDoctor(req);

  std::function<void()> handler = methodHandler(req);
  switch (it->second) {
    case Class::kInline:
      handler();
      return;
    case Class::kThread:
      runOffReader(std::move(handler));
      return;
    case Class::kLane: {
      // A new session has no session id to queue under, so its lane is named after the request: id
      // "p-1" gives the prefix followed by p-1. Requests with different ids therefore get
      // different lanes, while those without an id share the bare prefix.
      const std::string key = method == "session/new"
                                  ? rpc::kNewLanePrefix + rpc::requestKey(TrimASCIISpace(req.ID))
                                  : rpc::sessionOpKey(req.Params);
      dispatchSessionOp(key, handler, req);
      return;
    }
    case Class::kLaneWhenBusy:
      // Uses the same key as the kLane methods, so both kinds of operation on one session meet in
      // the same lane.
      runSessionOp(rpc::sessionOpKey(req.Params), handler, req);
      return;
    case Class::kPrompt:
      dispatchPrompt(req);
      return;
  }
}

}  // namespace quarn::acp::server
