// Stopping work and removing sessions: cancel and request withdrawal on the reader thread,
// close and delete over a session and all its descendants, and the shutdown of one or all
// open sessions.
#include <deque>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;

namespace {

// Cancels running or queued prompts, closes open sessions and deletes stored ones. Cancelling
// copies a session's callback out under its lock and fires it afterwards, while close and delete
// first expand the requested session into its descendants and check each against the caller's
// workspace. Close then shuts the live records down one by one, whereas delete refuses if one of
// them is open and holds mutation leases on the whole group while it removes the stored data. The
// sessions map is guarded by mu and each record's cancel state by its cancelMu; where both are
// held, mu is taken first.
constexpr auto kShutdownLimit = std::chrono::seconds(10);

// Tells absence from other open failures by the wording of the message, lowercased first so that
// capitals do not matter. Rewording those errors elsewhere would turn a delete of a missing
// session from a success into a failure.
bool acpSessionAbsentError(const Error& err) {
  const std::string text = ToLowerASCII(err.message());
  return text.find("not found") != std::string::npos ||
         text.find("not registered in db") != std::string::npos;
}

// `sessionId` of the params as sent (untrimmed), none when the params are unusable or it is
// blank.
std::optional<std::pair<std::string, ordered_json>> closeParams(std::string_view raw) {
  auto parsed = ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("sessionId");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (TrimSpace(id).empty()) return std::nullopt;
  // The id was copied out before, so moving the object away leaves it intact; the caller still
  // needs that object to read its meta.
  return std::make_pair(std::move(id), std::move(*parsed));
}

}  // namespace

// Works as a request or a notification: an error or result is written only when a non-blank id
// came with it. The in-flight prompt registry and the session's runtime are separate places to
// cancel, so both are tried.
void server::handleCancel(const rpc::rpcRequest& req) {
  const bool request = req.hasID && !TrimASCIISpace(req.ID).empty();
  auto parsed = ParseJSON(req.Params);
  std::string id;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("sessionId"); it != parsed->end() && it->is_string()) {
      id = std::string(TrimSpace(it->get<std::string>()));
    }
  }
  if (id.empty()) {
    if (request) (void)writeError(req.ID, rpc::kInvalidParams, "sessionId is required");
    return;
  }
  // Kept for the case without an open record: a prompt found in flight is then enough to answer
  // success instead of "unknown session".
  const bool prompting = inflight.cancelPromptInflightForSession(id);
  auto rec = sessionRuntime(id);
  if (rec) {
    // The execution runtime gets the first try; the record's own callback is the fallback when
    // there is no runtime or its Cancel reports false.
    const bool cancelled = rec->execution && rec->execution->Cancel();
    if (!cancelled) {
      std::function<void()> cancel;
      {
        // Only the copy is made under the lock, so the callback runs without holding cancelMu.
        std::lock_guard lock(rec->cancelMu);
        cancel = rec->cancel;
      }
      if (cancel) cancel();
    }
    if (request) (void)writeResponse(req.ID, ordered_json::object());
    return;
  }
  if (!request) return;
  if (!prompting) {
    (void)writeError(req.ID, rpc::kServerError, "unknown session");
    return;
  }
  (void)writeResponse(req.ID, ordered_json::object());
}

// Withdraws one request by its id and writes no answer, whether or not the id matches. The id may
// belong to a running prompt, a pending question or permission, or an in-flight prompt, so each of
// these is tried.
void server::handleCancelRequest(const rpc::rpcRequest& req) {
  auto parsed = ParseJSON(req.Params);
  if (!parsed || !parsed->is_object()) return;
  auto it = parsed->find("requestId");
  if (it == parsed->end() || it->is_null()) return;
  // The id is compared as text without its quotes: the number 2 gives the key 2, and the string
  // "acp-999" gives acp-999. As a result 2 and "2" name the same request.
  const std::string raw = WriteJSON(*it);
  std::string_view key = raw;
  while (!key.empty() && key.front() == '"') key.remove_prefix(1);
  while (!key.empty() && key.back() == '"') key.remove_suffix(1);
  if (key.empty()) return;
  const std::string k(key);

  std::function<void()> cancel;
  std::shared_ptr<execution::ExecutionRuntime> exec;
  bool found = false;
  {
    // The match is made with mu held and cancelMu nested inside it, but the cancel itself waits
    // until both are released.
    std::lock_guard lock(mu);
    for (auto& [id, rec] : sessions) {
      std::lock_guard l(rec->cancelMu);
      if (!rec->promptID.empty() && rec->promptID == k) {
        cancel = rec->cancel;
        exec = rec->execution;
        found = true;
        break;
      }
    }
  }
  // A waiting permission records an empty answer and denies; a question records "cancelled".
  (void)pending.Resolve(k, R"({"outcome":{"outcome":"cancelled"}})");
  if (found) {
    const bool cancelled = exec && exec->Cancel();
    if (!cancelled && cancel) cancel();
  }
  (void)inflight.cancelPromptInflight(k);
}

// Lists the session first and then its descendants level by level. With children A and B under P,
// and C under A, the result is P, A, B, C. Each parent therefore comes before its children, which
// the delete relies on when it walks the list backwards.
Result<std::vector<std::string>> server::sessionCascadeIDs(const std::string& session_id) {
  std::vector<std::string> out = {session_id};
  const auto settings = catalogSnapshot().settings;
  if (!settings) return out;
  auto all = quarn::session::ListAllDetailed(settings->GetSessionDir());
  if (!all) return Fail(all.error());
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& d : *all) {
    if (!d.ParentSession.empty()) children[d.ParentSession].push_back(d.ID);
  }
  // Ids already listed are skipped, so a parent loop in the stored data cannot make the walk
  // endless.
  std::set<std::string> seen = {session_id};
  // An index is used because out grows inside the loop, which could invalidate iterators.
  for (size_t i = 0; i < out.size(); ++i) {
    auto it = children.find(out[i]);
    if (it == children.end()) continue;
    for (const auto& child : it->second) {
      if (seen.insert(child).second) out.push_back(child);
    }
  }
  return out;
}

// Closes top down and stops at the first refusal or failure; sessions closed before that point
// stay closed. The stored data is left in place.
void server::handleCloseSession(const rpc::rpcRequest& req) {
  auto p = closeParams(req.Params);
  // The placeholder meta is only there to give the expression a value when p is empty; the next
  // test rejects that case through p.
  auto meta = p ? MetaOf(p->second) : Result<requestMeta>(requestMeta{});
  if (!p || !meta) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
    return;
  }
  const std::string& session_id = p->first;
  const auto settings = catalogSnapshot().settings;
  // Each session of the cascade must lie in the negotiated workspace; one that cannot be
  // opened is not checked.
  auto workspaceRefusal = [&](const std::string& id) -> std::optional<std::string> {
    if (!settings) return std::nullopt;
    auto mgr = quarn::session::OpenByIDExact(settings->GetSessionDir(), id);
    if (!mgr) return std::nullopt;
    auto header = (*mgr)->GetHeader();
    if (!header) return std::nullopt;
    auto ok = resolveWorkspace(meta->quarn, meta->domain, header->Cwd, nullptr);
    if (!ok) return ok.error().message();
    return std::nullopt;
  };
  // The requested session is checked before the descendants are listed, so a caller outside its
  // workspace gets the refusal first.
  if (auto refused = workspaceRefusal(session_id)) {
    (void)writeError(req.ID, rpc::kServerError, *refused);
    return;
  }
  auto cascade = sessionCascadeIDs(session_id);
  if (!cascade) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(cascade.error()));
    return;
  }
  for (const auto& id : *cascade) {
    if (auto refused = workspaceRefusal(id)) {
      (void)writeError(req.ID, rpc::kServerError, *refused);
      return;
    }
    // Stays a success when the id has no open record, so closing a session that is not open is no
    // error. The lambda writes it by reference, so the lane job must have ended before it is read.
    Status closed;
    auto closeOne = [&] {
      if (auto rec = sessionRuntime(id)) closed = closeSessionRuntime(rec);
    };
    if (id == session_id) {
      closeOne();
    } else {
      // A descendant closes after the work already queued on its own lane.
      ops.runSessionLaneJob(id, closeOne);
    }
    if (!closed) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(closed.error()));
      return;
    }
  }
  (void)writeResponse(req.ID, ordered_json::object());
}

// Validates the entire cascade before removing anything, so an open descendant or a workspace
// refusal leaves every session stored.
void server::handleDeleteSession(const rpc::rpcRequest& req) {
  auto p = closeParams(req.Params);
  auto meta = p ? MetaOf(p->second) : Result<requestMeta>(requestMeta{});
  if (!p || !meta) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
    return;
  }
  const std::string& session_id = p->first;
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    (void)writeError(req.ID, rpc::kServerError, "ACP settings are unavailable");
    return;
  }
  const std::string dir = settings->GetSessionDir();
  auto refusalFor = [&](const quarn::session::Manager& mgr) -> std::optional<std::string> {
    auto header = mgr.GetHeader();
    auto ok = resolveWorkspace(meta->quarn, meta->domain, header ? header->Cwd : "", nullptr);
    if (!ok) return ok.error().message();
    return std::nullopt;
  };
  auto opened = quarn::session::OpenByIDExact(dir, session_id);
  if (!opened) {
    // A session that is already gone counts as deleted, which makes a repeated delete succeed.
    if (acpSessionAbsentError(opened.error())) {
      (void)writeResponse(req.ID, ordered_json::object());
    } else {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(opened.error()));
    }
    return;
  }
  // The session itself must be of this project; its descendants (worktree children among
  // them) only within the workspace.
  {
    auto header = (*opened)->GetHeader();
    if (Status ok = checkStoredSessionScope(meta->quarn, meta->domain, session_id,
                                            header ? header->Cwd : "");
        !ok) {
      (void)writeError(req.ID, rpc::kServerError, ok.error().message());
      return;
    }
  }
  auto cascade = sessionCascadeIDs(session_id);
  if (!cascade) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(cascade.error()));
    return;
  }
  for (const auto& id : *cascade) {
    if (sessionRuntime(id)) {
      (void)writeError(req.ID, rpc::kServerError, "cannot delete an active session");
      return;
    }
    if (auto mgr = quarn::session::OpenByIDExact(dir, id); mgr) {
      if (auto refused = refusalFor(**mgr)) {
        (void)writeError(req.ID, rpc::kServerError, *refused);
        return;
      }
    }
  }
  // The leases span the whole cascade and close the gap between the activity check above and the
  // removal below.
  auto group = execution::AcquireSessionMutationGroup(Context::Background(), dir, *cascade);
  if (!group) {
    (void)writeError(req.ID, rpc::kServerError, "cannot delete an active session");
    return;
  }
  // Gives the leases back on each way out of the function. It is declared after group, so it is
  // destroyed before the group it refers to.
  struct releaseGroup {
    execution::MutationLeaseGroup& g;
    ~releaseGroup() { g.Release(); }
  } release{**group};
  // Deepest descendants first, so no child is left pointing at a deleted parent.
  for (auto it = cascade->rbegin(); it != cascade->rend(); ++it) {
    const auto* guard = (*group)->Guard(*it);
    Status deleted =
        guard ? agentruntime::session::DeleteSessionWithMutation(*services, dir, *it, *guard)
              : Status(Fail("session runtime lease was lost"));
    if (!deleted) {
      // A session that vanished in the meantime is skipped, and the rest of the cascade is still
      // deleted.
      if (ToLowerASCII(deleted.error().message()).find("not found") != std::string::npos) continue;
      (void)writeResponse(req.ID, nullptr, sessionFailureError(deleted.error()));
      return;
    }
  }
  (void)writeResponse(req.ID, ordered_json::object());
}

// Drops the record only after a successful shutdown; on failure it stays in the map and the error
// goes to the caller.
Status server::closeSessionRuntime(const sessionRecordPtr& rec) {
  if (!rec) return Ok();
  if (Status s = shutdownSessionRuntime(rec); !s) return s;
  std::lock_guard lock(mu);
  auto it = sessions.find(rec->id);
  // Comparing the pointer protects a newer record that was opened under the same id while this one
  // was shutting down.
  if (it != sessions.end() && it->second == rec) sessions.erase(it);
  return Ok();
}

// The closed flag is set under cancelMu, so just one caller does the teardown and later calls
// return success at once.
Status server::shutdownSessionRuntime(const sessionRecordPtr& rec) {
  if (!rec) return Ok();
  std::function<void()> cancel;
  {
    std::lock_guard lock(rec->cancelMu);
    if (rec->closed) return Ok();
    rec->closed = true;
    cancel = rec->cancel;
  }
  clearSessionDecisionsForRuntime(rec);
  forgetSessionNotices(rec->id);
  if (rec->runtime) {
    // The deadline hangs on a background context, so the shutdown is bounded by the limit and not
    // by the request that asked for it.
    auto [limited, stop] = Context::WithTimeout(Context::Background(), kShutdownLimit);
    Status s = rec->runtime->Shutdown(limited);
    stop();
    // After an error or a timeout the resources stay open and the status is passed up.
    if (s) rec->closeResources();
    return s;
  }
  const bool cancelled = rec->execution && rec->execution->Cancel();
  if (!cancelled && cancel) cancel();
  rec->closeResources();
  return Ok();
}

// Stops the operation lanes before touching the sessions. Unlike closeSessionRuntime it logs a
// failed shutdown and removes the record anyway, so one failure does not hold up the others.
void server::shutdownAllSessionRuntimes() {
  ops.shutdown();
  std::vector<sessionRecordPtr> open;
  {
    std::lock_guard lock(mu);
    // A copy is taken because each shutdown may last until its limit, and mu should not be held
    // that long; the copied pointers also keep the records alive.
    for (auto& [id, rec] : sessions) open.push_back(rec);
  }
  for (const auto& rec : open) {
    if (Status s = shutdownSessionRuntime(rec); !s) {
      acpLogf("ACP session %q shutdown: %v", rec->id, s.error());
    }
    std::lock_guard lock(mu);
    auto it = sessions.find(rec->id);
    if (it != sessions.end() && it->second == rec) sessions.erase(it);
  }
}

}  // namespace quarn::acp::server
