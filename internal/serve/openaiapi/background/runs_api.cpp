/*
 * Answers HTTP requests about one stored remote run: reading, cancelling, reconnecting, abandoning
 * its interrupted tool calls, or recovering them in a new run. HandleResponsesRunAPI takes the
 * path apart, checks the session and its directory, then passes on to one helper per operation.
 * Changes are made under a lease of the session, except that reconnecting leaves the locking to
 * the reattachment. The local run behind a remote one is found through its turn key. Recovery must
 * give its lease back before it submits the new run in process, and it catches that reply in a
 * buffer to add its own members.
 */
#include "internal/serve/openaiapi/background/runs_api.hpp"

#include <algorithm>

#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/provider/openai/responses_runtime.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/background/recovery.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/session_capabilities.hpp"
#include "internal/serve/openaiapi/submit_run.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"
#include "internal/util/url.hpp"

namespace quarn::serve::openaiapi::background {

namespace execution = agentruntime::execution;
using quarn::session::ResponseRun;
using quarn::session::SessionRun;
using quarn::session::ToolExecutionRecord;

namespace {

constexpr std::string_view kRunsPrefix = "/api/responses/runs/";
// A parent run outside the first 500 listed is not found, and the callers then act as if the
// remote run had none.
constexpr int kParentRunListLimit = 500;
// Used both when the lease is refused and when the parent is the session's active run, so a client
// sees one answer for either case.
constexpr std::string_view kAbandonActive =
    "response run is still active; cancel it before abandoning interrupted tools";
constexpr std::string_view kAbandonNote = "abandoned after interrupted tool execution";

// HTTP header names do not depend on case, so "content-type" and "Content-Type" must count as the
// same header.
bool runsAPINameEqual(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

// Keeps empty parts: "a/cancel" gives "a" and "cancel", "a/" gives "a" and "", and an empty text
// gives one empty part. The list therefore has at least one entry, and callers must test the text
// of the first one.
std::vector<std::string> runsAPISegments(std::string_view rest) {
  std::vector<std::string> out;
  while (true) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// An absent run becomes JSON null, so a member such as "run" is present in either case.
ordered_json remoteRunJSON(const std::optional<ResponseRun>& run) {
  if (!run) return nullptr;
  ordered_json j;
  to_json(j, *run);
  return j;
}

void writeAdmissionAnswer(httpserver::ResponseWriter& w, const std::string& dir,
                          const std::string& session_id, const Error& cause) {
  auto [status, info] = executionAdmissionError(dir, session_id, cause);
  writeErrorInfo(w, status, std::move(info));
}

// Nothing but the stored row: abandon and recover must not wait for the provider.
Result<std::optional<ResponseRun>> storedRemoteRun(Server& server, const std::string& session_id,
                                                   const std::string& run_id) {
  return quarn::session::GetResponseRun(server.SessionDir(), session_id, run_id);
}

// The run refreshed through the provider's run manager; none for an unknown run.
Result<std::optional<ResponseRun>> refreshedRemoteRun(
    const std::shared_ptr<provider::openai::ResponsesRunManager>& runs, const Context& ctx,
    const std::string& session_id, const std::string& run_id) {
  // There are two levels to test: a failed call is an error, while a null inside a successful one
  // means that the manager does not know the run.
  auto got = runs->Get(ctx, session_id, run_id);
  if (!got) return Fail(got.error());
  if (!*got) return std::optional<ResponseRun>();
  return std::optional<ResponseRun>(agent::SessionResponseRun(**got));
}

// "" when the session may be served, else the refusal already written.
bool authorizeResponseRunSession(Server& server, httpserver::ResponseWriter& w,
                                 const std::string& session_id) {
  // The pair holds the directory and whether the session exists at all. The flag is tested first,
  // because an empty directory is also possible for a session that does exist.
  auto found = server.findSessionWorkDir(session_id);
  if (!found) {
    writeError(w, 500, found.error().message(), "server_error");
    return false;
  }
  if (!found->second) {
    writeError(w, 404, "session not found", "not_found");
    return false;
  }
  const std::string& work_dir = found->first;
  // A session without a recorded directory has nothing to compare with the configuration and is
  // let through.
  if (work_dir.empty()) return true;
  auto cfg = server.Config();
  // The server's own directory is accepted before the allow list is asked, so it need not be on
  // that list. Without a configuration neither test can pass, and a session that has a directory
  // is refused.
  if (cfg && sameWorkDir(work_dir, cfg->GetWorkDir())) return true;
  if (cfg && cfg->ValidateWorkDir(work_dir)) return true;
  writeError(w, 403, "response run work directory is not allowed", "permission_error");
  return false;
}

void readRun(const std::shared_ptr<provider::openai::ResponsesRunManager>& runs,
             httpserver::ResponseWriter& w, const httpserver::Request& r,
             const std::string& session_id, const std::string& run_id) {
  auto got = refreshedRemoteRun(runs, r.ctx, session_id, run_id);
  if (!got) return writeError(w, 502, got.error().message(), "upstream_error");
  if (!*got) return writeError(w, 404, "response run not found", "not_found");
  writeJSON(w, 200, remoteRunJSON(*got));
}

// The release of this process's execution lease when it is bound to the local run that owns
// remote run `run_id`; none otherwise. While that run is live its lease refuses every mutation
// lease, yet a cancel only asks the provider to stop: it may work under the run's own lease,
// and the run's loop settles the local state when it sees the remote one.
std::function<void()> owningRunLease(Server& server, const std::string& session_id,
                                     const std::string& run_id) {
  // Each failure on the way, from a missing row to a lease bound to another run, ends in an empty
  // function. The caller then reports the lease error it already has, not the reason found here.
  auto stored = storedRemoteRun(server, session_id, run_id);
  if (!stored || !*stored || (*stored)->LocalTurnID.empty()) return nullptr;
  auto parent = responsesBackgroundParentRun(server, session_id, (*stored)->LocalTurnID);
  if (!parent || !*parent) return nullptr;
  auto retained =
      quarn::session::lease::RetainRuntimeLease(server.SessionDir(), session_id, (**parent).ID);
  if (!retained || !retained->retained) return nullptr;
  return retained->release;
}

void cancelRun(Server& server, const std::shared_ptr<provider::openai::ResponsesRunManager>& runs,
               httpserver::ResponseWriter& w, const httpserver::Request& r,
               const std::string& session_id, const std::string& run_id) {
  const std::string dir = server.SessionDir();
  std::function<void()> release;
  // The mutation lease is tried first, and the lease of the owning run is the fallback.
  // std::function needs a copyable callable, so the guard is moved into a shared_ptr that the
  // lambda can hold.
  if (auto lease = quarn::session::lease::AcquireMutation(dir, session_id)) {
    release = [held = std::shared_ptr<quarn::session::lease::RuntimeLeaseGuard>(
                   std::move(*lease))] { held->Release(); };
  } else {
    release = owningRunLease(server, session_id, run_id);
    // Neither lease is available: the refusal is explained with the error of the first attempt.
    if (!release) return writeAdmissionAnswer(w, dir, session_id, lease.error());
  }
  if (Status st = runs->Cancel(r.ctx, session_id, run_id); !st) {
    release();
    return writeError(w, 502, st.error().message(), "upstream_error");
  }
  // The refresh still runs under the lease, so the answer shows the run as it stands right after
  // the cancel; the lease is released before either reply is written.
  auto got = refreshedRemoteRun(runs, r.ctx, session_id, run_id);
  release();
  if (!got) return writeError(w, 502, got.error().message(), "upstream_error");
  writeJSON(w, 202, remoteRunJSON(*got));
}

// Takes no lease itself, because the reattachment acquires the session's lock and lease and hands
// them to its monitor. A lease held here would stand in its way.
void reconnectRun(Server& server,
                  const std::shared_ptr<provider::openai::ResponsesRunManager>& runs,
                  httpserver::ResponseWriter& w, const httpserver::Request& r,
                  const std::string& session_id, const std::string& run_id) {
  auto got = refreshedRemoteRun(runs, r.ctx, session_id, run_id);
  if (!got) return writeError(w, 502, got.error().message(), "upstream_error");
  if (!*got) return writeError(w, 404, "response run not found", "not_found");
  auto parent = responsesBackgroundParentRun(server, session_id, (*got)->LocalTurnID);
  if (!parent) return writeError(w, 500, parent.error().message(), "server_error");
  if (!*parent) {
    return writeError(w, 409, "response run has no recoverable local background run",
                      "conflict_error");
  }
  auto reattached =
      reattachResponsesBackgroundRun(server, agent::ProviderResponseRun(**got), **parent);
  if (!reattached) {
    // Only the busy error is a matter of admission, which can pass by itself; other failures are
    // reported as server errors.
    if (IsError(reattached.error(), errResponsesBackgroundBusy)) {
      return writeAdmissionAnswer(w, server.SessionDir(), session_id, reattached.error());
    }
    return writeError(w, 500, reattached.error().message(), "server_error");
  }
  // 202 means that a monitor has started and work goes on; 200 means that the local run had
  // already settled and nothing was started.
  writeJSON(w, *reattached ? 202 : 200,
            ordered_json{{"run", remoteRunJSON(*got)}, {"reattached", *reattached}});
}

void abandonResponsesRun(Server& server,
                         const std::shared_ptr<provider::openai::ResponsesRunManager>& runs,
                         httpserver::ResponseWriter& w, const httpserver::Request& r,
                         const std::string& session_id, const std::string& run_id) {
  const std::string dir = server.SessionDir();
  // 1.
  auto stored = storedRemoteRun(server, session_id, run_id);
  if (!stored) return writeError(w, 500, stored.error().message(), "server_error");
  if (!*stored) return writeError(w, 404, "response run not found", "not_found");
  // This copy is taken before anything changes. Both the check for a settled state and the "run"
  // member of the reply use it, so the reply shows the state from before a cancel.
  const ResponseRun remote = **stored;
  // 2.
  auto lease = quarn::session::lease::AcquireMutation(dir, session_id);
  if (!lease) return writeError(w, 409, kAbandonActive, "conflict_error");
  // Releases on each return below. It refers to the lease declared above it, and being declared
  // later it is destroyed first, while that lease still exists.
  struct releaseOnReturn {
    quarn::session::lease::GuardPtr& guard;
    ~releaseOnReturn() { guard->Release(); }
  } releaser{*lease};
  // 3.
  auto parent = responsesBackgroundParentRun(server, session_id, remote.LocalTurnID);
  if (!parent) return writeError(w, 500, parent.error().message(), "server_error");
  auto found = server.findSessionWorkDir(session_id);
  if (!found) return writeError(w, 500, found.error().message(), "server_error");
  auto session = server.getOrCreateSession(session_id, found->first);
  if (!session) return writeError(w, 500, session.error().message(), "server_error");
  // 4.
  if (*parent && *session && (*session)->ActiveRunID() == (**parent).ID) {
    // Holding the lease does not settle the question alone: the session in memory may still name
    // the parent as its active run, and its tool calls must then be left as they are.
    return writeError(w, 409, kAbandonActive, "conflict_error");
  }
  // 5. An unsettled remote run is stopped first, so it cannot go on with the calls.
  if (!provider::openai::isTerminalResponsesRunState(remote.State)) {
    // A failed cancel ends the request before the tool records are touched, so the client can
    // repeat it from the same state.
    if (Status st = runs->Cancel(r.ctx, session_id, run_id); !st) {
      return writeError(w, 502, st.error().message(), "upstream_error");
    }
  }
  // 6.
  auto abandoned =
      quarn::session::AbandonInterruptedToolExecutionRecords(dir, session_id, remote.LocalTurnID);
  if (!abandoned) return writeError(w, 500, abandoned.error().message(), "server_error");
  // 7.
  if (*parent) {
    // The note is written to the stored run first, which works without a session in memory; the
    // in-memory side is finalized afterwards, and only when there is a session. A remote run
    // without a parent skips both steps.
    auto noted = execution::AnnotateDurableRunError(r.ctx, dir, (**parent).ID, kAbandonNote);
    if (!noted) return writeError(w, 500, noted.error().message(), "server_error");
    if (*session) server.FinalizeRun(*session, (**parent).ID, "failed", std::string(kAbandonNote));
  }
  // 8.
  writeJSON(w, 200,
            ordered_json{{"run", remoteRunJSON(remote)},
                         {"abandonedToolExecutions", *abandoned},
                         {"abandonedAt", FormatRFC3339Nano(Time::Now().UTC())}});
}

// The body of a recovery: {"confirm": true, "toolCallIds": [...]}, keys in any case.
struct recoveryRequest {
  // False unless the body says otherwise, so a missing or null "confirm" leads to a refusal.
  bool confirm = false;
  std::vector<std::string> ids;
};

Result<recoveryRequest> parseRecoveryRequest(std::string_view body) {
  ordered_json doc = QUARN_TRY(ParseJSON(body));
  recoveryRequest out;
  // A body of plain null is no decoding error; it leaves the defaults, which the caller then turns
  // down for the missing confirmation.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail("cannot decode a recovery request from a non-object value");
  if (const ordered_json* c = FindKeyFold(doc, "confirm"); c && !c->is_null()) {
    QUARN_TRY(ReadJSONValue(*c, out.confirm));
  }
  if (const ordered_json* ids = FindKeyFold(doc, "toolCallIds"); ids && !ids->is_null()) {
    if (!ids->is_array()) return Fail("toolCallIds must be a list of strings");
    // One entry that is not a string refuses the whole list. Duplicates are kept and count toward
    // the limit, so ["a","a"] counts as two.
    for (const auto& id : *ids) {
      if (!id.is_string()) return Fail("toolCallIds must be a list of strings");
      out.ids.push_back(id.get<std::string>());
    }
  }
  return out;
}

void recoverResponsesRun(Server& server, httpserver::ResponseWriter& w,
                         const httpserver::Request& r, const std::string& session_id,
                         const std::string& run_id) {
  const std::string dir = server.SessionDir();
  // 1.
  auto body = parseRecoveryRequest(r.body);
  if (!body) {
    return writeError(w, 400, InvalidJSONError(body.error()).message(), "invalid_request_error");
  }
  // The bounds are inclusive: 32 ids are accepted and 33 are refused, before anything is read from
  // the database.
  if (!body->confirm || body->ids.empty() || body->ids.size() > kMaxRecoveryToolCalls) {
    return writeError(w, 400, "confirm=true and one to 32 toolCallIds are required",
                      "invalid_request_error");
  }
  // 2.
  auto stored = storedRemoteRun(server, session_id, run_id);
  if (!stored) return writeError(w, 500, stored.error().message(), "server_error");
  if (!*stored) return writeError(w, 404, "response run not found", "not_found");
  const ResponseRun remote = **stored;
  // Decided from the stored state without asking the provider, and before a lease is taken, so a
  // live remote run is turned away early.
  if (!provider::openai::isTerminalResponsesRunState(remote.State)) {
    return writeError(w, 409, "response run must be terminal before tool recovery",
                      "conflict_error");
  }
  // 3.
  auto lease = quarn::session::lease::AcquireMutation(dir, session_id);
  if (!lease) return writeError(w, 409, "response run is still active", "conflict_error");
  // Covers the early returns. On the full path the lease is released by hand before the submission
  // and this destructor calls Release once more, so Release has to stand a second call.
  struct releaseOnReturn {
    quarn::session::lease::GuardPtr& guard;
    ~releaseOnReturn() {
      if (guard) guard->Release();
    }
  } releaser{*lease};
  // 4.
  auto parent = responsesBackgroundParentRun(server, session_id, remote.LocalTurnID);
  if (!parent) return writeError(w, 500, parent.error().message(), "server_error");
  auto found = server.findSessionWorkDir(session_id);
  if (!found) return writeError(w, 500, found.error().message(), "server_error");
  auto session = server.getOrCreateSession(session_id, found->first);
  if (!session) return writeError(w, 500, session.error().message(), "server_error");
  if (!*session) return writeError(w, 500, "session is unavailable", "server_error");
  // 5.
  if (*parent && (*session)->ActiveRunID() == (**parent).ID) {
    return writeError(w, 409, "response run is still active", "conflict_error");
  }
  // Abandoning can do without a parent, but recovery cannot: the new run takes its model, mode and
  // work directory from it.
  if (!*parent) return writeError(w, 409, "parent session run is unavailable", "conflict_error");
  const SessionRun parent_run = **parent;
  // The remote run being terminal is not enough, since the local run may still be finishing and
  // could write to the session beside the new run.
  if (!isTerminalRunStatus(parent_run.Status)) {
    return writeError(w, 409, "parent session run must be terminal before tool recovery",
                      "conflict_error");
  }
  // 6-7.
  auto calls = responsesBackgroundFunctionCallsForRun(dir, session_id, remote.LocalTurnID);
  // The calls supply the arguments for the message. They are loaded before the records are marked,
  // so a failure here leaves no call marked as requested.
  if (!calls) return writeError(w, 500, calls.error().message(), "server_error");
  auto requested = quarn::session::RequestToolExecutionRecoveryRecords(
      dir, session_id, remote.LocalTurnID, body->ids);
  if (!requested) return writeError(w, 500, requested.error().message(), "server_error");
  // The first part holds the matching records, including those marked by an earlier request; the
  // second counts only the ones marked now. A repeated request therefore still has records to
  // build its key from.
  const auto& [records, newly] = *requested;
  // 8.
  if (records.empty()) {
    return writeError(w, 409, "no interrupted tool calls matched the requested recovery",
                      "conflict_error");
  }
  // 9-10. The submission takes the session's admission itself.
  const std::string message = responsesRecoveryAgentMessage(records, *calls, parent_run, remote);
  // Built from the session, the remote run and the matched calls, so repeating a request gives the
  // same key and leads to the run already submitted.
  const std::string key = responsesRecoverySubmissionKey(session_id, run_id, records);
  (*lease)->Release();
  // 11.
  ordered_json submission = {{"message", message}};
  // The stored provider is the server's provider id, or the adapter's name in older rows.
  // When it is the server's own provider the submission names none, so the server's serves
  // it (naming the built-in entry of the same name would look for the model there); another
  // name is passed on only when it is configured, as an unknown one would refuse the run.
  const bool own_provider = server.isOwnRemoteProvider(remote.Provider);
  if (auto settings = server.Settings(); !own_provider && !remote.Provider.empty() && settings &&
                                         settings->providers.contains(remote.Provider)) {
    submission["provider"] = remote.Provider;
  }
  // Model and mode are carried over from the parent, so the new run continues under the same
  // choices without the client naming them.
  submission["model"] = parent_run.Model;
  submission["mode"] = parent_run.Mode;
  submission["tools"] = nullptr;
  submission["skills"] = nullptr;
  submission["images"] = nullptr;
  submission["attachments"] = nullptr;
  submission["transcript"] = true;
  submission["workDir"] = parent_run.WorkDir;
  std::string encoded;
  try {
    encoded = WriteJSON(submission);
  } catch (const std::exception& e) {
    // Nothing has been submitted at this point, but the calls are already marked as requested; a
    // repeated request finds them again.
    return writeError(w, 500, e.what(), "server_error");
  }
  // 12. The web run submission, in process, with the local agent loop forced.
  httpserver::Request inner = r;
  // Derived from the caller's context, so its values and its cancellation still apply to the inner
  // request.
  inner.ctx = Context::WithValue(r.ctx, forceAgentLoopContextKey, true);
  // The session id goes into this path and is not part of the body, so the path must name the
  // session the recovery was asked for.
  inner.path = "/api/sessions/" + session_id + "/runs";
  inner.target = inner.path;
  inner.query.clear();
  inner.method = "POST";
  inner.body = encoded;
  // These three headers belong to the outer request: its length describes another body, and a key
  // sent by the client would compete with the derived one. The other headers stay on the inner
  // request.
  std::erase_if(inner.headers, [](const httpserver::HeaderField& h) {
    return runsAPINameEqual(h.name, "Content-Type") ||
           runsAPINameEqual(h.name, "Idempotency-Key") ||
           runsAPINameEqual(h.name, "Content-Length");
  });
  inner.headers.push_back({"Content-Type", "application/json"});
  inner.headers.push_back({"Content-Length", std::to_string(encoded.size())});
  inner.headers.push_back({"Idempotency-Key", key});
  // 13-14.
  bufferedHTTPResponse buffered;
  server.HandleSubmitRun(buffered, inner);
  // A refused submission is passed on unchanged, with its status, headers and body, since the
  // recovery has nothing to add to it.
  if (buffered.Status() < 200 || buffered.Status() > 299) return buffered.copyTo(w);
  // 15.
  auto answer = ParseJSON(buffered.body());
  if (!answer || !answer->is_object()) {
    return writeError(w, 500, "recovery run response was invalid", "server_error");
  }
  (*answer)["run"] = remoteRunJSON(remote);
  (*answer)["reattached"] = false;
  (*answer)["recoveryRequested"] = records.size();
  (*answer)["newlyRequested"] = newly;
  // Keeps the status of the submission, but not its headers, because the body has been extended
  // and is encoded anew.
  writeJSON(w, buffered.Status(), *answer);
}

}  // namespace

// Removes each earlier value whatever its case, so after this call the name occurs exactly once.
void bufferedHTTPResponse::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers_,
                [&](const httpserver::HeaderField& h) { return runsAPINameEqual(h.name, name); });
  headers_.push_back({std::string(name), std::move(value)});
}

void bufferedHTTPResponse::AddHeader(std::string_view name, std::string value) {
  headers_.push_back({std::string(name), std::move(value)});
}

std::string bufferedHTTPResponse::GetHeader(std::string_view name) const {
  // Returns the first of several values. An absent header and an empty one look the same to the
  // caller.
  for (const auto& h : headers_) {
    if (runsAPINameEqual(h.name, name)) return h.value;
  }
  return "";
}

void bufferedHTTPResponse::WriteHeader(int status) {
  // Zero stands for "not set yet". Once a status is there, later calls are ignored, so the first
  // one wins.
  if (status_ == 0) status_ = status;
}

void bufferedHTTPResponse::Write(std::string_view data) {
  // A body without a status implies 200, and from then on the status can no longer change.
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void bufferedHTTPResponse::copyTo(httpserver::ResponseWriter& w) const {
  // Remembers the names already replaced on the target. With two buffered "X-A" values, "1" and
  // "2", the first clears what the target had and the second is added beside it; replacing both
  // times would leave only "2".
  std::vector<std::string> replaced;
  for (const auto& h : headers_) {
    // The first value of a name replaces what the writer has; later ones join it.
    const bool first = std::none_of(replaced.begin(), replaced.end(), [&](const std::string& n) {
      return runsAPINameEqual(n, h.name);
    });
    if (first) {
      w.SetHeader(h.name, h.value);
      replaced.push_back(h.name);
    } else {
      w.AddHeader(h.name, h.value);
    }
  }
  // Headers come first, as they can no longer change once a response has started. A buffer that
  // was never written to is copied as a plain 200 without a body.
  w.WriteHeader(status_ == 0 ? 200 : status_);
  if (!body_.empty()) w.Write(body_);
}

Result<std::optional<SessionRun>> responsesBackgroundParentRun(Server& server,
                                                               const std::string& session_id,
                                                               const std::string& local_turn_id) {
  // An empty key cannot be matched to a run, so the result is "none" and not an error; a failed
  // listing is the error case.
  if (session_id.empty() || local_turn_id.empty()) return std::optional<SessionRun>();
  auto runs = quarn::session::ListSessionRuns(server.SessionDir(), session_id, kParentRunListLimit);
  if (!runs) return Fail(runs.error());
  const SessionRun* best = nullptr;
  for (const auto& run : *runs) {
    if (!responsesTurnBelongsToRun(local_turn_id, run.ID)) continue;
    // Run ids may contain colons, so several can match: turn "a:b:c" belongs to both "a" and
    // "a:b", and the longer "a:b" is the closer owner. The first match found would depend on the
    // listing order.
    if (!best || run.ID.size() > best->ID.size()) best = &run;
  }
  if (!best) return std::optional<SessionRun>();
  return std::optional<SessionRun>(*best);
}

std::string compactRecoveryArguments(std::string_view raw) {
  // Blank or unparsable arguments give an empty string, which the message builder takes as "leave
  // the arguments out". The scan below may therefore rely on well-formed JSON.
  if (TrimSpace(raw).empty() || !ParseJSON(raw)) return "";
  // Blanks go outside strings only; the text inside stays byte for byte.
  std::string out;
  out.reserve(raw.size());
  bool in_string = false, escaped = false;
  for (char c : raw) {
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is taken as it is. In "a\" b" the inner quote does not end
      // the string, so the blank after it survives; after two backslashes the next quote does end
      // it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // These four are all the whitespace that JSON allows between tokens.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  // The limit counts bytes and is applied after the blanks are gone. The dots come on top, so a
  // cut result is three bytes over the limit; it is text to read and no longer parses as JSON.
  if (out.size() > kMaxRecoveryArgumentBytes) {
    out.resize(kMaxRecoveryArgumentBytes);
    out += "...";
  }
  return out;
}

std::string responsesRecoveryAgentMessage(const std::vector<ToolExecutionRecord>& records,
                                          const std::vector<provider::ToolCallBlock>& calls,
                                          const SessionRun& parent, const ResponseRun& remote) {
  std::string out =
      "Continue the previous task in a new agent run. The earlier durable run is terminal and "
      "must not be resumed.\n\n";
  out += "Previous local run: " + parent.ID + " (" + parent.Status + ")\n";
  out += "Previous remote response: " + remote.LocalRunID + " (" + remote.State + ")\n\n";
  out += "The user explicitly confirmed recovery of these interrupted tool calls:\n";
  for (const auto& record : records) {
    out += "- " + record.ToolName + " (call_id: " + record.ProviderCallID;
    std::string args;
    // Runs through to the end on purpose, so the last call with this id decides. If that one has
    // unusable arguments, those of an earlier one are dropped too.
    for (const auto& call : calls) {
      if (call.ID == record.ProviderCallID)
        args = compactRecoveryArguments(call.Arguments.value_or(""));
    }
    if (!args.empty()) out += ", arguments: " + args;
    out += ")\n";
  }
  out +=
      "\nInspect the current workspace and any relevant external state before repeating side "
      "effects. Retry only the confirmed operations that are still necessary, then continue the "
      "original task to a normal terminal result.";
  return out;
}

std::string responsesRecoverySubmissionKey(const std::string& session_id, const std::string& run_id,
                                           const std::vector<ToolExecutionRecord>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.push_back(record.ProviderCallID);
  // Sorting makes the key depend on which calls are recovered and not on the order in which the
  // records arrive.
  std::sort(ids.begin(), ids.end());
  std::string joined_ids;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The zero byte keeps the borders between ids in the hashed text: without it the ids "ab", "c"
    // and "a", "bc" would both join to "abc" and share a key.
    if (i > 0) joined_ids.push_back('\0');
    joined_ids += ids[i];
  }
  std::string text = session_id;
  text.push_back('\0');
  text += run_id;
  text.push_back('\0');
  text += joined_ids;
  std::string fingerprint = execution::IdempotencyKeyFingerprint(text);
  constexpr std::string_view kPrefix = "sha256:";
  // Drops the algorithm label if there is one, so the key consists of the prefix and the bare
  // digest.
  if (fingerprint.starts_with(kPrefix)) fingerprint.erase(0, kPrefix.size());
  return "responses-recover-" + fingerprint;
}

void HandleResponsesRunAPI(Server& server, httpserver::ResponseWriter& w,
                           const httpserver::Request& r) {
  // 1.
  auto runs = server.responsesRuns();
  // Comes before the path is examined, so a provider without such runs gives 501 even for a
  // malformed request.
  if (!runs) {
    return writeError(w, 501, "Responses background runs are unavailable for the active provider",
                      "capability_error");
  }
  // 2.
  std::string_view rest = r.path;
  if (rest.size() >= kRunsPrefix.size() && rest.starts_with(kRunsPrefix)) {
    rest.remove_prefix(kRunsPrefix.size());
  }
  // Only one slash is removed: "x/" becomes "x", while "x//" becomes "x" with an empty operation,
  // which counts as a plain read.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string> segments = runsAPISegments(rest);
  const auto is_operation = [](std::string_view op) {
    return op == "cancel" || op == "reconnect" || op == "abandon" || op == "recover";
  };
  // The shape is judged first, so an unknown operation or a third part is reported even when the
  // run id is empty as well.
  if (segments.size() > 2 ||
      (segments.size() == 2 && !segments[1].empty() && !is_operation(segments[1]))) {
    return writeError(w, 400, "invalid response run path", "invalid_request_error");
  }
  // A path such as "/cancel" after the prefix splits into an empty id and a valid operation, and
  // ends here.
  if (segments.empty() || segments[0].empty()) {
    return writeError(w, 400, "response run ID required", "invalid_request_error");
  }
  const std::string run_id = segments[0];
  const std::string op = segments.size() == 2 ? segments[1] : "";
  // 3.
  const std::string session_id(TrimSpace(FirstQueryValue(ParseURLQuery(r.query), "session_id")));
  // The value is decoded and trimmed beforehand, so "%20" counts as missing.
  if (session_id.empty()) {
    return writeError(w, 400, "session_id is required", "invalid_request_error");
  }
  // 4.
  if (!authorizeResponseRunSession(server, w, session_id)) return;
  // 5.
  if (r.method == "GET" && op.empty()) return readRun(runs, w, r, session_id, run_id);
  if (r.method == "POST" && op == "cancel")
    return cancelRun(server, runs, w, r, session_id, run_id);
  if (r.method == "POST" && op == "reconnect") {
    return reconnectRun(server, runs, w, r, session_id, run_id);
  }
  if (r.method == "POST" && op == "abandon") {
    return abandonResponsesRun(server, runs, w, r, session_id, run_id);
  }
  if (r.method == "POST" && op == "recover") {
    return recoverResponsesRun(server, w, r, session_id, run_id);
  }
  // Reached by a valid path with the wrong method, such as GET on "cancel" or POST without an
  // operation.
  w.WriteHeader(405);
}

}  // namespace quarn::serve::openaiapi::background
