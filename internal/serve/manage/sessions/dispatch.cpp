// The "/api/sessions/" subtree: the dispatch, deletion, bindings and fork, and the reading and
// control sub-routes of one session.
#include <charconv>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/manage/experts.hpp"
#include "internal/serve/manage/memory_mcp.hpp"
#include "internal/serve/manage/request_input.hpp"
#include "internal/serve/manage/services_api.hpp"
#include "internal/serve/manage/session_management.hpp"
#include "internal/serve/manage/sessions/routes.hpp"
#include "internal/serve/openaiapi/session_experts.hpp"
#include "internal/serve/openaiapi/session_pool.hpp"
#include "internal/serve/openaiapi/session_trajectory.hpp"
#include "internal/session/fork.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

constexpr std::string_view kSessionRoutesPrefix = "/api/sessions/";
// 1 MiB, counted in bytes of the raw body.
constexpr size_t kSessionBodyLimit = 1048576;

// The router hands over the path as it came on the wire: the segment is decoded once for the
// transport and once more, as every session id is.
Result<std::string> decodeSessionSegment(std::string_view raw) {
  // "abc%2520def" becomes "abc%20def" in this pass and "abc def" in the next. A malformed escape
  // in either pass comes back as the error, so "%25zz" fails only in the second one.
  std::string once = QUARN_TRY(unescapePathSegment(raw));
  return unescapePathSegment(once);
}

// A body longer than the limit is cut there, so that it fails to decode.
std::string_view limitedSessionBody(const Request& r) {
  return std::string_view(r.body).substr(0, std::min(r.body.size(), kSessionBodyLimit));
}

// Accepts a whole base-10 integer and nothing around it: "", "12x", " 7", "+5" and values beyond
// int64_t give nullopt. "-3" does parse, so a caller that needs a positive number has to check the
// range itself.
std::optional<int64_t> sessionDecimal(std::string_view text) {
  int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

template <class T>
ordered_json sessionJSONList(const std::vector<T>& items) {
  // Starts from an explicit array, so that an empty input is written as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Compares the error's kind and not its text, so the wording of the message may change freely.
bool sessionNotFound(const Error& err) { return IsError(err, openaiapi::ErrSessionNotFound); }

void writeLookupError(ResponseWriter& w, const Error& err) {
  writeJSONError(w, sessionNotFound(err) ? 404 : 500, err.message());
}

// ---- deletion, bindings, fork ----

void deleteSession(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                   const std::string& id) {
  // Checked before the service is built, so that nothing is deleted while the API server is still
  // missing.
  if (!ctx.manager) return writeJSONError(w, 503, "API server not ready");
  auto service = newLifecycleService(ctx);
  auto deleted = service->Delete(r.ctx, id);
  if (!deleted) {
    const Error& err = deleted.error();
    // Error kinds are told apart by address. A lifecycle conflict goes to its own writer, an
    // ambiguous id is a 409 with the error's text, and what is left over is a 500.
    if (err.kind() == &ErrLifecycleConflict) return writeLifecycleError(w, err);
    if (IsError(err, openaiapi::ErrAmbiguousSessionID)) {
      return writeJSONError(w, 409, err.message());
    }
    return writeJSONError(w, 500, err);
  }
  // A successful result that holds false means that there was nothing to delete, which is a 404
  // and not a failure.
  if (!*deleted) return writeJSONError(w, 404, "session not found");
  writeJSON(w, 200, {{"deleted", true}, {"id", id}});
}

void writeBindingError(ResponseWriter& w, const Error& err) { writeLifecycleError(w, err); }

// DELETE unbinds the session named in the path and POST binds that session to a channel. PUT moves
// a channel between two sessions and takes both of their ids from the body, so the id in the path
// plays no part in a transfer.
void handleSessionBindingRoute(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                               const std::string& id) {
  auto service = newLifecycleService(ctx);
  if (r.method == "DELETE") {
    auto removed = service->Unbind(r.ctx, id);
    if (!removed) return writeBindingError(w, removed.error());
    // An unbound session is reported as a local one with an empty channel id, in the same shape as
    // the replies to POST and PUT.
    return writeJSON(w, 200, {{"channelId", ""}, {"channelType", "local"}, {"sessionId", id}});
  }
  // Refused before the body is read, so a wrong method gives a 405 even when the body is
  // malformed.
  if (r.method != "POST" && r.method != "PUT") return w.WriteHeader(405);
  auto body = decodeBodyObject(limitedSessionBody(r));
  if (!body) return writeJSONError(w, 400, InvalidJSONError(body.error()).message());
  // A key that the body lacks reads as an empty string. No check for emptiness follows, so the
  // service receives the empty value and has to judge it.
  auto member = [&](std::string_view key) -> Result<std::string> {
    auto v = QUARN_TRY(stringMember(*body, key));
    return v.value_or("");
  };
  auto channel_type = member("channelType");
  auto channel_id = member("channelId");
  // One error is reported even if both members are bad, and channelType comes first.
  if (!channel_type || !channel_id) {
    const Error& err = !channel_type ? channel_type.error() : channel_id.error();
    return writeJSONError(w, 400, InvalidJSONError(err).message());
  }
  if (r.method == "POST") {
    if (Status st = service->Bind(r.ctx, id, *channel_type, *channel_id); !st) {
      return writeBindingError(w, st.error());
    }
    return writeJSON(
        w, 200, {{"channelId", *channel_id}, {"channelType", *channel_type}, {"sessionId", id}});
  }
  // Read for PUT alone, since POST has already returned above.
  auto from = member("fromSessionId");
  auto to = member("toSessionId");
  if (!from || !to) {
    const Error& err = !from ? from.error() : to.error();
    return writeJSONError(w, 400, InvalidJSONError(err).message());
  }
  if (Status st = service->Transfer(r.ctx, *channel_type, *channel_id, *from, *to); !st) {
    return writeBindingError(w, st.error());
  }
  // The reply names the session that now holds the channel, not the one it was taken from.
  writeJSON(w, 200,
            {{"channelId", *channel_id}, {"channelType", *channel_type}, {"sessionId", *to}});
}

// One row of the refusal table in handleSessionFork: an error kind with the status and the code it
// is answered with. The kind is held by address and must outlive the table.
struct forkRefusal {
  const ErrorKind* kind;
  int status;
  std::string_view code;
};

// The same code fills both members, so a client that reads only "error" still gets the
// machine-readable value.
void writeForkCode(ResponseWriter& w, int status, std::string_view code) {
  writeJSON(w, status, {{"code", code}, {"error", code}});
}

// Checks the idempotency key, then the body, then each field, and forks only when all of them
// hold. A named expert sends the fork through the server; without one it works directly on the
// session directory. Both ways leave their outcome in one variable, so they share the success
// reply and the refusal table below.
void handleSessionFork(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                       const std::string& id) {
  // Trimmed before both checks: a header of blanks counts as missing, and outer spaces neither use
  // up the length limit nor become part of the request id.
  std::string key(TrimSpace(r.Header("Idempotency-Key")));
  if (key.empty()) return writeForkCode(w, 400, "idempotency_key_required");
  if (key.size() > quarn::session::kMaxForkRequestIDBytes) {
    return writeForkCode(w, 400, "idempotency_key_too_long");
  }
  std::string_view text = limitedSessionBody(r);
  auto body = decodeBodyObject(text, true);
  if (!body) return writeJSONError(w, 400, "invalid JSON");
  quarn::session::ForkOptions options;
  options.SourceSessionID = id;
  options.RequestID = key;
  // An absent or null atSeq leaves the option at its default. A value such as 12.0 is parsed as a
  // floating-point number and refused, even though it has no fraction.
  if (const ordered_json* at = FindKeyFold(*body, "atSeq"); at && !at->is_null()) {
    if (!at->is_number_integer()) return writeJSONError(w, 400, "invalid JSON");
    options.AtSeq = at->get<int64_t>();
  }
  auto title_mode = stringMember(*body, "titleMode");
  if (!title_mode) return writeJSONError(w, 400, "invalid JSON");
  // A missing title mode is handed on as an empty string, without a check of its value here.
  options.TitleMode = title_mode->value_or("");
  const ordered_json* expert = FindKeyFold(*body, "expertId");
  // Null counts as absent and leads to the plain fork. An empty string is still a string, so it
  // takes the expert path.
  bool with_expert = expert && !expert->is_null();
  if (with_expert && !expert->is_string()) return writeJSONError(w, 400, "invalid JSON");

  // Needs some value to start with; both branches replace it before it is read.
  Result<quarn::session::ForkResult> forked = Fail("fork failed");
  if (with_expert) {
    if (!ctx.server) return writeJSONError(w, 503, "server not ready");
    // The same request in the runtime's own option type, where AtSeq is called BoundarySeq.
    agentruntime::session::ForkOptions expert_options;
    expert_options.SourceSessionID = id;
    expert_options.BoundarySeq = options.AtSeq;
    expert_options.RequestID = key;
    expert_options.TitleMode = options.TitleMode;
    expert_options.ExpertID = expert->get<std::string>();
    auto result =
        ctx.server->ForkSessionWithExpert(r.ctx, id, expert_options, expert->get<std::string>());
    if (result) {
      // Copied into the result type of the plain fork, so that clients see one reply shape
      // whichever way the fork was made.
      forked =
          quarn::session::ForkResult{result->SessionID, result->ParentSessionID, result->ForkKind,
                                     result->BoundarySeq, result->SeedLength};
    } else {
      // An unknown session, an expert switch that requires a fork and a busy session are answered
      // in the form of the expert routes. Other errors go on to the shared mapping below.
      const Error& err = result.error();
      if (sessionNotFound(err) || IsError(err, agentruntime::session::kExpertSwitchRequiresFork) ||
          openaiapi::IsSessionExpertMutationBusy(err)) {
        return writeExpertHTTPError(w, err);
      }
      forked = Fail(err);
    }
  } else {
    // The capability's directory is preferred to the runtime's. With neither of them the path is
    // empty, and the fork is still attempted with it.
    std::string dir = ctx.caps.SessionDir ? ctx.caps.SessionDir()
                      : ctx.rt            ? ctx.rt->sessionDir
                                          : "";
    forked = quarn::session::ForkSession(r.ctx, dir, options);
  }
  if (forked) return writeJSON(w, 200, *forked);
  // Tested ahead of the table and its catch-all, so that a full database is reported as a server
  // error and not as a refusal of the request.
  if (db::isSQLiteFull(forked.error())) return writeJSONError(w, 500, forked.error());
  // Built on first use and kept. It is searched from the top and the first match ends the search,
  // so the order of the rows decides if an error ever matches two kinds.
  static const forkRefusal kRefusals[] = {
      {&quarn::session::ErrForkSourceNotFound, 404, "session_not_found"},
      {&quarn::session::ErrForkBoundaryInvalid, 400, "invalid_boundary"},
      {&quarn::session::ErrForkRequestIDRequired, 400, "idempotency_key_required"},
      {&quarn::session::ErrForkRequestIDTooLong, 400, "idempotency_key_too_long"},
      {&quarn::session::ErrForkIdempotencyConflict, 409, "idempotency_key_conflict"},
      {&quarn::session::ErrForkNoCompletedTurn, 409, "no_completed_turn"},
      {&quarn::session::ErrForkBoundaryUnavailable, 409, "fork_unavailable"},
      {&quarn::session::ErrForkSourceActive, 409, "session_active"},
      {&quarn::session::ErrForkUnsupportedEntry, 409, "fork_unsupported_entry"},
      {&quarn::session::ErrSessionModified, 409, "session_modified"},
      {&quarn::session::lease::ErrRuntimeLeaseLost, 409, "session_lease_lost"},
  };
  for (const auto& refusal : kRefusals) {
    if (IsError(forked.error(), *refusal.kind)) {
      return writeForkCode(w, refusal.status, refusal.code);
    }
  }
  // No row matched, so the client gets a general code without the error's own text. A new fork
  // error needs a row above to be told apart from this one.
  writeForkCode(w, 409, "fork_failed");
}

// ---- state, history and control ----

void handleLiveSessions(const handlerContext& ctx, ResponseWriter& w) {
  if (!ctx.manager) return writeJSONError(w, 503, "API server not ready");
  auto rows = ctx.manager->ListActiveSessions();
  // The Active flag decides, not mere presence in the list, so rows without it are dropped before
  // the reply is built.
  std::erase_if(rows, [](const openaiapi::ActiveSessionInfo& row) { return !row.Active; });
  writeJSON(w, 200, {{"sessions", sessionJSONList(rows)}});
}

// Has two modes: the whole history through the manager, or one page through the server. The page
// modes differ in their starting point, either the newest messages or those before a given
// sequence number.
void handleSessionMessages(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                           const std::string& id) {
  if (r.method != "GET") return w.WriteHeader(405);
  if (!ctx.manager) return writeJSONError(w, 503, "API server not ready");
  URLQuery query = ParseURLQuery(r.query);
  std::string before = FirstQueryValue(query, "before");
  std::string limit_text = FirstQueryValue(query, "limit");
  // Without either parameter the reply is the full list and has no hasMore member. One non-empty
  // parameter is enough to switch to paging.
  if (before.empty() && limit_text.empty()) {
    auto all = ctx.manager->GetSessionMessages(id);
    if (!all) return writeJSONError(w, 500, all.error());
    return writeJSON(w, 200, {{"messages", sessionJSONList(*all)}});
  }
  if (!ctx.server) return writeJSONError(w, 500, "server not available");
  // An unreadable limit becomes 50, and so does one outside 1 to 200. "500" therefore gives 50 and
  // is not clamped to 200.
  int64_t limit = sessionDecimal(limit_text).value_or(50);
  if (limit < 1 || limit > 200) limit = 50;
  Result<std::pair<std::vector<openaiapi::SessionMessageEntry>, bool>> page;
  if (!before.empty()) {
    // Unlike the limit, a before value that can't be read is refused, for falling back would
    // silently return a different page from the one asked for.
    auto seq = sessionDecimal(before);
    if (!seq) return writeJSONError(w, 400, "invalid before seq");
    page = ctx.server->GetSessionMessagesBefore(id, *seq, limit);
  } else {
    page = ctx.server->GetSessionMessagesLatest(id, limit);
  }
  if (!page) return writeJSONError(w, 500, page.error());
  writeJSON(w, 200, {{"hasMore", page->second}, {"messages", sessionJSONList(page->first)}});
}

// Serves two routes told apart by the number of segments: two list the sub-agents, and otherwise
// the third segment names the agent whose messages are wanted. The dispatch passes two or four
// segments, which is what makes segments[2] valid here.
void handleSubAgents(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                     const std::string& id, const std::vector<std::string>& segments) {
  if (r.method != "GET") return w.WriteHeader(405);
  if (!ctx.manager) return writeJSONError(w, 503, "API server not ready");
  if (segments.size() == 2) {
    auto list = ctx.manager->GetSessionSubAgents(id);
    if (!list) return writeLookupError(w, list.error());
    return writeJSON(w, 200, {{"subagents", sessionJSONList(*list)}});
  }
  // The path was split before decoding, so an id sent as "a%2Fb" is still one segment and becomes
  // "a/b" only here.
  auto agent = decodeSessionSegment(segments[2]);
  if (!agent || agent->empty()) return writeJSONError(w, 400, "invalid sub-agent ID");
  auto list = ctx.manager->GetSessionSubAgentMessages(id, *agent);
  if (!list) {
    // A missing sub-agent is recognised by the text of its message. If that wording changes where
    // the error is made, this answer turns from a 404 into a 500.
    bool missing = sessionNotFound(list.error()) ||
                   list.error().message().find("sub-agent not found") != std::string::npos;
    return writeJSONError(w, missing ? 404 : 500, list.error().message());
  }
  writeJSON(w, 200, {{"messages", sessionJSONList(*list)}});
}

// The dispatch has already checked for GET and for three segments, so neither is tested here.
void handleToolResult(const handlerContext& ctx, ResponseWriter& w, const std::string& id,
                      const std::string& raw_call_id) {
  if (!ctx.manager) return writeJSONError(w, 503, "API server not ready");
  auto call_id = decodeSessionSegment(raw_call_id);
  if (!call_id || call_id->empty()) return writeJSONError(w, 400, "invalid tool call ID");
  auto detail = ctx.manager->GetSessionToolResult(id, *call_id);
  if (!detail) {
    // Found by its message text as well, so the wording has to stay in step with the place that
    // produces it.
    bool missing =
        detail.error().message().find("session tool result not found") != std::string::npos;
    return writeJSONError(w, missing ? 404 : 500, detail.error().message());
  }
  writeJSON(w, 200, *detail);
}

// The flag picks one of two event sources, and the checks, the error mapping and the reply shape
// are the same for both.
void handleSessionEvents(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                         const std::string& id, bool run_events) {
  if (r.method != "GET") return w.WriteHeader(405);
  if (!ctx.manager) return writeJSONError(w, 503, "API server not ready");
  auto list = run_events ? ctx.manager->GetSessionRunEvents(id)
                         : ctx.manager->GetSessionCapabilityEvents(id);
  if (!list) return writeLookupError(w, list.error());
  writeJSON(w, 200, {{"events", sessionJSONList(*list)}});
}

// Keeps the causes apart for a client: an unknown session is a 404, a value that is not accepted a
// 400, and a session too busy for the change a 409, which may succeed when tried again later.
// Anything else is a 500.
void writePatchError(ResponseWriter& w, const Error& err) {
  if (sessionNotFound(err)) return writeJSONError(w, 404, err.message());
  if (IsError(err, openaiapi::ErrInvalidCapabilityValue)) {
    return writeJSONError(w, 400, err.message());
  }
  if (openaiapi::IsSessionCapabilityMutationBusy(err)) {
    return writeJSONError(w, 409, err.message());
  }
  writeJSONError(w, 500, err.message());
}

// Reads or patches one of two resources that follow the same steps. A PATCH answers with what the
// manager returns for it, so the client needs no second request to see the outcome.
void handleRuntimeOrCapabilities(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                                 const std::string& id, bool runtime_route) {
  if (!ctx.manager) return writeJSONError(w, 503, "API server not ready");
  if (r.method == "GET") {
    if (runtime_route) {
      auto s = ctx.manager->GetSessionRuntime(id);
      if (!s) return writeLookupError(w, s.error());
      return writeJSON(w, 200, *s);
    }
    auto c = ctx.manager->GetSessionCapabilities(id);
    if (!c) return writeLookupError(w, c.error());
    return writeJSON(w, 200, *c);
  }
  if (r.method != "PATCH") return w.WriteHeader(405);
  std::string_view text = limitedSessionBody(r);
  // A body that is empty or blank counts as an empty object, so a PATCH without a body still
  // reaches the manager as a patch with no members. Malformed text is a 400.
  ordered_json doc = ordered_json::object();
  if (!TrimSpace(text).empty()) {
    auto parsed = ParseJSON(text);
    if (!parsed) return writeJSONError(w, 400, InvalidJSONError(parsed.error()).message());
    doc = std::move(*parsed);
  }
  if (runtime_route) {
    // The document may be any JSON value up to this point; the patch parser decides whether its
    // shape fits, and its refusal is answered like a syntax error.
    auto patch = openaiapi::ParseSessionRuntimePatch(doc);
    if (!patch) return writeJSONError(w, 400, InvalidJSONError(patch.error()).message());
    auto s = ctx.manager->PatchSessionRuntime(id, *patch);
    if (!s) return writePatchError(w, s.error());
    return writeJSON(w, 200, *s);
  }
  auto patch = openaiapi::ParseSessionCapabilityPatch(doc);
  if (!patch) return writeJSONError(w, 400, InvalidJSONError(patch.error()).message());
  auto c = ctx.manager->PatchSessionCapabilities(id, *patch);
  if (!c) return writePatchError(w, c.error());
  writeJSON(w, 200, *c);
}

void handleSessionRuns(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                       const std::string& id) {
  if (r.method == "GET") {
    // Listing and submitting rest on separate capabilities, so one of them can be supported while
    // the other answers 501.
    if (!ctx.caps.ListSessionRuns) return writeJSONError(w, 501, "run listing is not supported");
    auto limit = sessionDecimal(FirstQueryValue(ParseURLQuery(r.query), "limit"));
    // A limit that is missing, unreadable, zero or negative becomes 100, and a larger one is
    // passed on as given.
    auto runs = ctx.caps.ListSessionRuns(id, limit && *limit > 0 ? *limit : 100);
    if (!runs) return writeJSONError(w, 500, runs.error());
    // No runs is a null list, as the run store gives it.
    ordered_json list = nullptr;
    // The first push_back turns the null into an array, so the loop needs no special case.
    for (const auto& run : *runs) list.push_back(run);
    return writeJSON(w, 200, {{"runs", list}, {"sessionId", id}});
  }
  if (r.method == "POST") {
    if (!ctx.caps.HandleSubmitRun) {
      return writeJSONError(w, 501, "run submission is not supported");
    }
    // Handed the request as a whole and without the decoded id; the capability writes the entire
    // reply.
    return ctx.caps.HandleSubmitRun(w, r);
  }
  w.WriteHeader(405);
}

// Maps the result code of a stop request to an HTTP status. Codes that are not listed end as 409,
// so a new code that means success has to be added to the 202 group, or clients will take it for a
// conflict.
int stopStatusFor(std::string_view code) {
  if (code == "stop_accepted" || code == "recovery_started" || code == "remote_stop_accepted") {
    return 202;
  }
  if (code == "remote_stop_failed") return 502;
  if (code == "session_recovery_failed" || code == "session_execution_state_unavailable") {
    return 503;
  }
  return 409;
}

void handleSessionStop(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                       const std::string& id) {
  if (!ctx.caps.RequestSessionStop) {
    return writeJSONError(w, 501, "run cancellation is not supported");
  }
  // Both parts are used even on failure: the body still carries the code and the execution state.
  // The HTTP status follows from the code alone, and st only decides whether an error text is
  // added.
  auto [result, st] = ctx.caps.RequestSessionStop(r.ctx, id);
  ordered_json body = {{"code", result.Code}};
  // ordered_json keeps the order of insertion, so adding the error at this point places it between
  // the code and the execution.
  if (!st) body["error"] = st.error().message();
  body["execution"] = result.Execution;
  body["sessionId"] = id;
  body["status"] = result.Code;
  writeJSON(w, stopStatusFor(result.Code), body);
}

// Passes a user's decision to the approval or the question resolver. The dispatch has checked for
// POST and for three segments. The third one is handed on undecoded, so "ap%2F1" reaches the
// resolver in just that form.
void handleDecisionAnswer(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                          const std::string& id, const std::vector<std::string>& segments) {
  bool approval = segments[1] == "approvals";
  // Tested before the body is parsed, so an unsupported operation is a 501 even when the body is
  // malformed.
  if (approval ? !ctx.caps.ResolveSessionApproval : !ctx.caps.ResolveSessionQuestion) {
    return writeJSONError(
        w, 501,
        approval ? "approval responses are not supported" : "question responses are not supported");
  }
  auto doc = ParseJSON(limitedSessionBody(r));
  if (!doc) return writeJSONError(w, 400, InvalidJSONError(doc.error()).message());
  auto member = [&](std::string_view key) -> Result<std::string> {
    // Valid JSON such as [1] gets this far, and the object check turns it into a 400 before a key
    // is looked up in it.
    if (!doc->is_object()) return Fail("expected a JSON object");
    auto v = QUARN_TRY(stringMember(*doc, key));
    return v.value_or("");
  };
  if (approval) {
    auto action = member("action");
    if (!action) return writeJSONError(w, 400, InvalidJSONError(action.error()).message());
    openaiapi::SessionApprovalResponse response;
    response.Action = *action;
    auto resolved = ctx.caps.ResolveSessionApproval(id, segments[2], response);
    // Whatever the reason the resolver gives, its failure is a 409 with the error's own text.
    if (!resolved) return writeJSONError(w, 409, resolved.error());
    return writeJSON(w, 200, *resolved);
  }
  auto answer = member("answer");
  if (!answer) return writeJSONError(w, 400, InvalidJSONError(answer.error()).message());
  openaiapi::SessionQuestionResponse response;
  response.Answer = *answer;
  auto resolved = ctx.caps.ResolveSessionQuestion(id, segments[2], response);
  if (!resolved) return writeJSONError(w, 409, resolved.error());
  writeJSON(w, 200, *resolved);
}

void handleSessionTrajectory(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                             const std::string& id) {
  if (r.method != "GET") return w.WriteHeader(405);
  if (!ctx.caps.GetSessionTrajectory) return writeJSONError(w, 501, "trajectory is not supported");
  URLQuery query = ParseURLQuery(r.query);
  auto limit = sessionDecimal(FirstQueryValue(query, "limit"));
  // The cursor is passed on as text and judged by the capability. A limit that is absent,
  // unreadable or below 1 becomes 200.
  auto page = ctx.caps.GetSessionTrajectory(id, FirstQueryValue(query, "before"),
                                            limit && *limit > 0 ? *limit : 200);
  if (!page) {
    if (sessionNotFound(page.error())) return writeJSONError(w, 404, page.error().message());
    // From here on the replies use fixed texts, so the details of the underlying error don't reach
    // the client.
    if (IsError(page.error(), openaiapi::ErrInvalidTrajectoryCursor)) {
      return writeJSONError(w, 400, "invalid trajectory cursor");
    }
    return writeJSONError(w, 500, "trajectory unavailable");
  }
  writeJSON(w, 200, *page);
}

void handleSessionStreamRoute(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                              const std::string& id) {
  if (r.method != "GET") return w.WriteHeader(405);
  // The manager is not used by this route, but without it the API server is not up yet, and that
  // answer comes ahead of the one about a missing stream capability.
  if (!ctx.manager) return writeJSONError(w, 503, "API server not ready");
  if (!ctx.caps.StreamSession) return writeJSONError(w, 503, "session stream is unavailable");
  ctx.caps.StreamSession(w, r, id);
}

// One trailing slash is ignored, and the slash before the name is part of the comparison:
// "/abc/title/" matches "title" while "/abc/subtitle" does not.
bool pathEndsWithSegment(std::string_view path, std::string_view name) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return path.ends_with("/" + std::string(name));
}

// Runs through the routes in a fixed order, and the first match ends the request. The title,
// metadata and supervisor steps look at the raw path, so they answer even when the id can't be
// decoded; the steps after the split rely on a decoded, non-empty id. A path of two or more
// segments that nothing has claimed is a 404, which leaves only the bare session path for
// deletion.
void dispatchSessionRoute(const handlerContext& ctx, ResponseWriter& w, const Request& r) {
  // 1. Title and metadata, however deep.
  if (pathEndsWithSegment(r.path, "metadata") || pathEndsWithSegment(r.path, "title")) {
    return handleSessionManagementUpdate(ctx, w, r);
  }
  // 2. The supervisor-mode routes.
  std::string_view rest = r.path;
  // The prefix goes together with its last slash, so "/esm" can match only behind something:
  // "/api/sessions/esm" leaves "esm", which has no slash to match.
  if (rest.starts_with(kSessionRoutesPrefix)) rest.remove_prefix(kSessionRoutesPrefix.size());
  if (rest.find("/esm") != std::string_view::npos && ctx.caps.HandleESMAPI) {
    return ctx.caps.HandleESMAPI(w, r);
  }
  // 4. Segments and the id, decoded once more.
  std::vector<std::string> segments = sessionPathSegments(r.path);
  // The bare prefix gives no segments; the empty string then decodes to an empty id and gets the
  // 400 about a required id.
  auto decoded = decodeSessionSegment(segments.empty() ? std::string() : segments[0]);
  if (!decoded) return writeJSONError(w, 400, "invalid session ID");
  const std::string& id = *decoded;
  if (id.empty()) return writeJSONError(w, 400, "session ID required");
  const size_t n = segments.size();
  // Only ids are decoded. The route word is compared as it arrived, so an escaped letter in it
  // keeps it from matching.
  const std::string second = n >= 2 ? segments[1] : "";
  // 5.
  if (second == "expert") {
    if (!ctx.server) return writeJSONError(w, 503, "server not ready");
    return handleSessionExpert(ctx.server, id, segments, w, r);
  }
  // 6.
  if (n == 2 && second == "fork") {
    if (r.method != "POST") return w.WriteHeader(405);
    return handleSessionFork(ctx, w, r, id);
  }
  // 7.
  if (n == 1 && segments[0] == "active" && r.method == "GET") return handleLiveSessions(ctx, w);
  // 8.
  if (n == 3 && (second == "approvals" || second == "questions") && r.method == "POST") {
    // POST is part of the match, so another method on these paths falls through to the 404 of step
    // 14 and gets no 405.
    return handleDecisionAnswer(ctx, w, r, id, segments);
  }
  // 9.
  if (n >= 2 && second == "esm") {
    if (ctx.caps.HandleESMAPI) return ctx.caps.HandleESMAPI(w, r);
    // Reached for "abc/esm" when no supervisor handler is set, since step 2 takes the path
    // otherwise.
    return writeJSONError(w, 501, "ESM controls are not supported");
  }
  // 10.
  if (n == 2) {
    // These routes need exactly two segments. "abc/runs/1" skips the whole block and ends as a
    // 404.
    if (second == "channel-tools") return handleChannelToolsBySession(ctx, w, r, id);
    if (second == "trajectory") return handleSessionTrajectory(ctx, w, r, id);
    if (second == "export") {
      if (!ctx.caps.HandleSessionExport) {
        return writeJSONError(w, 501, "session export is not supported");
      }
      return ctx.caps.HandleSessionExport(w, r, id);
    }
    // The context keeps ownership of the manager; the handler borrows the pointer for the length
    // of the call.
    if (second == "mcp") return handleSessionMCPConfig(w, r, ctx.manager.get(), id);
    if (second == "bindings") return handleSessionBindingRoute(ctx, w, r, id);
    if (second == "runs") return handleSessionRuns(ctx, w, r, id);
    // With GET this line does not match and no later one does, so the answer is a 404.
    if (second == "stop" && r.method == "POST") return handleSessionStop(ctx, w, r, id);
    if (second == "runtime" || second == "capabilities") {
      return handleRuntimeOrCapabilities(ctx, w, r, id, second == "runtime");
    }
    if (second == "stream") return handleSessionStreamRoute(ctx, w, r, id);
    if (second == "messages") return handleSessionMessages(ctx, w, r, id);
    if (second == "subagents") return handleSubAgents(ctx, w, r, id, segments);
  }
  // 11.
  if (n == 4 && second == "subagents" && segments[3] == "messages") {
    return handleSubAgents(ctx, w, r, id, segments);
  }
  // 12.
  if (n == 2 && (second == "run-events" || second == "capability-events")) {
    return handleSessionEvents(ctx, w, r, id, second == "run-events");
  }
  // 13.
  if (n == 3 && second == "tool-results") {
    if (r.method != "GET") return w.WriteHeader(405);
    return handleToolResult(ctx, w, id, segments[2]);
  }
  // 14.
  if (n >= 2) return writeJSONError(w, 404, "not found");
  // 15.
  if (r.method != "DELETE") return w.WriteHeader(405);
  // One segment is left here, as longer paths ended at step 14 and an empty id was refused
  // earlier. "active" is special for GET alone, so a DELETE on it is treated as a session id.
  deleteSession(ctx, w, r, id);
}

}  // namespace

// Gives the raw segments after the prefix: "/api/sessions/abc//x/" yields "abc", "" and "x", and a
// path with nothing after the prefix yields an empty vector. Nothing is decoded, so an encoded
// slash stays inside its segment.
std::vector<std::string> sessionPathSegments(std::string_view path) {
  if (path.starts_with(kSessionRoutesPrefix)) path.remove_prefix(kSessionRoutesPrefix.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // After the last slash the count is far larger than what remains, and substr clamps it to the
    // end.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Assembles a service for the caller from whatever the context offers. The capability, the
// dispatcher and the event publisher are set only if their source is there, whereas the identity
// locks are filled in either way.
std::shared_ptr<SessionLifecycleService> newLifecycleService(const handlerContext& ctx) {
  auto service = std::make_shared<SessionLifecycleService>();
  if (ctx.caps.DeleteActiveSession) service->sessions = ctx.caps.DeleteActiveSession;
  if (ctx.rt) {
    // Guards the read of the dispatcher pointer. The service takes its own copy, so it goes on
    // using the same dispatcher after the lock is released.
    std::shared_lock lock(ctx.rt->mu);
    service->dispatcher = ctx.rt->dispatcher;
  }
  if (ctx.rt) {
    service->sessionDir = ctx.rt->sessionDir;
    service->identityMux = ctx.rt->identityMux;
  }
  // The runtime's directory comes first, and the capability is asked only when that one is empty.
  if (service->sessionDir.empty() && ctx.caps.SessionDir)
    service->sessionDir = ctx.caps.SessionDir();
  // Without the runtime's locks the service still excludes itself per identity.
  if (!service->identityMux)
    service->identityMux = std::make_shared<quarn::session::lease::IdentityLocks>();
  if (ctx.rt) {
    // The publisher captures a copy of the runtime pointer and not ctx, which is only borrowed for
    // this call.
    auto rt = ctx.rt;
    service->SetEventPublisher([rt](const std::string& type, const ordered_json& payload) {
      rt->publishManagementEvent(type, payload);
    });
  }
  return service;
}

// Gives the channel dispatcher a handler that rotates a channel's session. Without a runtime or a
// dispatcher it does nothing, so it has to run after the dispatcher has been placed in the
// runtime.
void installSessionRotation(const handlerContext& ctx) {
  if (!ctx.rt) return;
  std::shared_ptr<channels::ChannelDispatcher> dispatcher;
  {
    // Held just long enough to copy the pointer, and released before the handler is installed.
    std::shared_lock lock(ctx.rt->mu);
    dispatcher = ctx.rt->dispatcher;
  }
  if (!dispatcher) return;
  auto rt = ctx.rt;
  // The dispatcher keeps the handler, so a shared pointer captured in it would make the dispatcher
  // own itself and never be freed.
  std::weak_ptr<channels::ChannelDispatcher> weak = dispatcher;
  dispatcher->SetRotateHandler([rt, weak](const std::string& channel_type,
                                          const std::string& channel_id, bool force) -> Status {
    auto service = std::make_shared<SessionLifecycleService>();
    // Null once the dispatcher is gone. In that case acquireForRotate stays unset and the rotation
    // goes on without it.
    service->dispatcher = weak.lock();
    if (service->dispatcher) {
      // The callback locks the pointer at each call and reports an error if the dispatcher is
      // gone, so holding the callback does not prolong the dispatcher's life.
      std::weak_ptr<channels::ChannelDispatcher> d = service->dispatcher;
      service->acquireForRotate = [d](const Context& c, const std::string& dir,
                                      const std::string& id,
                                      bool f) -> Result<std::function<void()>> {
        auto locked = d.lock();
        if (!locked) return Fail("channel dispatcher is gone");
        return locked->AcquireRuntimeForRotate(c, dir, id, f);
      };
    }
    service->sessionDir = rt->sessionDir;
    service->identityMux = rt->identityMux;
    service->SetEventPublisher([rt](const std::string& type, const ordered_json& payload) {
      rt->publishManagementEvent(type, payload);
    });
    // The handler is given no context of its own, so the rotation runs on the background one and
    // is not tied to the cancellation of a request.
    Status rotated = service->Rotate(Context::Background(), channel_type, channel_id, force);
    // A run still holding the session is the chat's busy case, whichever layer saw it.
    if (!rotated) {
      // Only a conflict with the code "session_running" changes its kind, and it keeps its
      // message. Other errors are returned as they are.
      const auto* conflict = rotated.error().As<lifecycleConflict>();
      if (conflict && conflict->Code == "session_running") {
        return Fail(Error(channels::ErrChannelSessionBusy, rotated.error().message()));
      }
    }
    return rotated;
  });
}

// The capture holds a share of the context, so the reference given to the dispatch is valid for as
// long as the handler exists.
httpserver::Handler handleSessionByID(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) { dispatchSessionRoute(*ctx, w, r); };
}

}  // namespace quarn::serve::manage
