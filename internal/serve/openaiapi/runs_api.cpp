// "/api/runs/{id}": the view of one run, its cancel and its retry. A retry rebuilds the original
// submission from the stored execution intent and hands it to the run submission endpoint, so
// that the new attempt goes through the same admission, idempotency and durable start.
#include "internal/serve/openaiapi/runs_api.hpp"

#include <algorithm>

#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/session_stream.hpp"
#include "internal/serve/openaiapi/submit_input.hpp"
#include "internal/serve/openaiapi/submit_run.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/run_store.hpp"
#include "internal/session/runtime_submission.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

namespace {

// One fixed error reply: the HTTP status and the fields that runAPIInfo copies into an ErrorInfo.
// The rows below fill it by position, so adding or moving a member means changing each row, and
// two swapped strings would still compile.
struct runAPIRecord {
  int status;
  const char* code;
  const char* type;
  const char* failure;
  const char* phase;
  const char* key;
  const char* message;
  const char* retryMode;
  bool retryable;
};

// clang-format off
constexpr runAPIRecord kRunIDRequired{400, "run_id_required", "invalid_request_error", "validation", "admission", "run.error.idRequired", "A run ID is required.", "", false};
constexpr runAPIRecord kRunNotFound{404, "run_not_found", "not_found", "validation", "admission", "run.error.notFound", "The requested run was not found.", "none", false};
constexpr runAPIRecord kRunLookupFailed{500, "run_lookup_failed", "server_error", "persistence", "persistence", "run.error.lookupFailed", "The run status could not be loaded.", "reconcile", true};
constexpr runAPIRecord kRunCursorUnavailable{500, "run_event_cursor_unavailable", "server_error", "persistence", "persistence", "run.error.cursorUnavailable", "The run event position could not be loaded.", "reconcile", true};
constexpr runAPIRecord kRunCancellationFailed{500, "run_cancellation_failed", "server_error", "persistence", "persistence", "run.error.cancellationFailed", "The run could not be cancelled.", "reconcile", true};
constexpr runAPIRecord kRunCancellationUnavailable{503, "run_cancellation_unavailable", "server_error", "persistence", "persistence", "run.error.cancellationFailed", "The run cancellation state is temporarily unavailable.", "reconcile", true};
// This row and the two after it leave the code empty because the caller passes the stop result's
// own code to writeRunAPIError. Sent without one, the reply would carry an empty code.
constexpr runAPIRecord kRunCancellationRejected{409, "", "conflict_error", "policy", "admission", "run.error.cancellationRejected", "The run cannot be cancelled from the current execution state.", "user", true};
constexpr runAPIRecord kRunTargetChanged{409, "", "conflict_error", "policy", "admission", "run.error.targetChanged", "The run is no longer the active run for this session.", "user", true};
constexpr runAPIRecord kRunOwnedElsewhere{409, "", "conflict_error", "policy", "admission", "run.error.sessionRunOwnedElsewhere", "The run is executing in another process.", "user", true};
constexpr runAPIRecord kServerUnavailable{503, "server_unavailable", "server_error", "persistence", "admission", "run.error.serverUnavailable", "The run service is not ready.", "reconcile", true};
constexpr runAPIRecord kIdempotencyKeyRequired{400, "idempotency_key_required", "invalid_request_error", "validation", "admission", "run.error.idempotencyKeyRequired", "An idempotency key is required to retry a run.", "", false};
constexpr runAPIRecord kInvalidRetryRequest{400, "invalid_retry_request", "invalid_request_error", "validation", "admission", "run.error.invalidRetryRequest", "The retry request is invalid.", "", false};
constexpr runAPIRecord kRunNotRetryable{409, "run_not_retryable", "conflict_error", "policy", "admission", "run.error.notRetryable", "Only a finished unsuccessful run can be retried.", "", false};
// Three rows share this code and message key and differ in the message alone: the run has no
// intent ID, its intent cannot be had, or the stored request does not parse.
constexpr runAPIRecord kRetryNoIntent{409, "retry_unavailable", "conflict_error", "persistence", "admission", "run.error.retryUnavailable", "This older run does not have a recoverable request.", "", false};
constexpr runAPIRecord kRetryIntentGone{409, "retry_unavailable", "conflict_error", "persistence", "admission", "run.error.retryUnavailable", "The original request is no longer available for retry.", "", false};
constexpr runAPIRecord kRetryRequestUnreadable{409, "retry_unavailable", "conflict_error", "persistence", "admission", "run.error.retryUnavailable", "The original request could not be restored.", "", false};
constexpr runAPIRecord kRetryPrepareFailed{500, "retry_prepare_failed", "server_error", "persistence", "admission", "run.error.retryPrepareFailed", "The retry could not be prepared.", "reconcile", true};
constexpr runAPIRecord kSubmissionUnknown{503, "submission_unknown", "transport_error", "transport", "transport", "run.error.submissionUnknown", "The retry was accepted but its Run status is temporarily unavailable.", "reconcile", true};
constexpr runAPIRecord kIdempotencyConflict{409, "idempotency_conflict", "idempotency_conflict", "policy", "admission", "run.error.idempotencyConflict", "The idempotency key conflicts with an existing retry.", "none", false};
// Retryable is false here as a starting value; HandleRetryRun overwrites it from the newer
// attempt's status.
constexpr runAPIRecord kRunRetryStale{409, "run_retry_stale", "conflict_error", "policy", "admission", "run.error.retryStale", "A newer attempt already exists for this request.", "user", false};
constexpr runAPIRecord kRunRetryLookupFailed{500, "run_retry_lookup_failed", "server_error", "persistence", "persistence", "run.error.lookupFailed", "The retry history could not be loaded.", "reconcile", true};
// clang-format on

execution::ErrorInfo runAPIInfo(const runAPIRecord& rec, std::string code = "") {
  execution::ErrorInfo info;
  // A code given by the caller wins over the record's, which is how the rows without one get
  // theirs.
  info.Code = code.empty() ? rec.code : std::move(code);
  info.Type = rec.type;
  info.FailureClass = rec.failure;
  info.Phase = rec.phase;
  info.MessageKey = rec.key;
  info.Message = rec.message;
  info.RetryMode = rec.retryMode;
  info.Retryable = rec.retryable;
  return info;
}

void writeRunAPIError(httpserver::ResponseWriter& w, const runAPIRecord& rec,
                      std::string_view run_id = "", std::string_view intent_id = "",
                      std::string code = "") {
  auto info = runAPIInfo(rec, std::move(code));
  info.RunID = run_id;
  info.IntentID = intent_id;
  writeErrorInfo(w, rec.status, std::move(info));
}

// A step that failed with `cause`; a database with no room for its write is said instead.
void writeRunAPIFailure(httpserver::ResponseWriter& w, const runAPIRecord& rec,
                        std::string_view run_id, const Error& cause) {
  // For an ordinary cause the reply is the fixed record and the cause's own text goes no further.
  // For a full database the cause itself goes into submitErrorInfo, along with the record's
  // values.
  if (!db::isSQLiteFull(cause)) return writeRunAPIError(w, rec, run_id);
  auto info = submitErrorInfo(cause, rec.status, rec.code, rec.type, rec.failure, rec.phase,
                              rec.key, rec.message, rec.retryMode, rec.retryable);
  info.RunID = run_id;
  writeErrorInfo(w, rec.status, std::move(info));
}

// A failed read of run `run_id`: not found, or the lookup's failure.
void writeRunLookupError(httpserver::ResponseWriter& w, std::string_view run_id,
                         const Error& err) {
  if (IsError(err, ErrSessionNotFound)) return writeRunAPIError(w, kRunNotFound, run_id);
  writeRunAPIFailure(w, kRunLookupFailed, run_id, err);
}

std::string normalizedStatus(std::string_view status) { return ToLowerASCII(TrimSpace(status)); }

// Blank text and text that does not parse both give null, so a damaged column drops its field from
// the view and does not fail the request. Callers check the result's type before using it.
ordered_json parseStoredJSON(const std::string& raw) {
  if (TrimSpace(raw).empty()) return nullptr;
  auto doc = ParseJSON(raw);
  return doc ? *doc : ordered_json(nullptr);
}

}  // namespace

// This is an allow-list, so a status it does not know is refused. HandleRetryRun applies it both
// to the run being retried and to a newer attempt.
bool retryableRunStatus(std::string_view status) {
  std::string s = normalizedStatus(status);
  return s == "failed" || s == "expired" || s == "canceled" || s == "cancelled" ||
         s == "timed_out" || s == "incomplete";
}

execution::ErrorInfo retryErrorInfo(const quarn::session::SessionRun* row) {
  if (!row) {
    execution::ErrorInfo info;
    info.Code = "retry_unavailable";
    info.Type = "conflict_error";
    info.RetryMode = "none";
    return info;
  }
  // A usable stored record is returned with its own retry mode, even "automatic"; the switch to
  // "decision_required" further down applies to classified errors alone.
  if (auto doc = parseStoredJSON(row->ErrorInfo); doc.is_object()) {
    execution::ErrorInfo stored;
    if (ReadJSONValue(doc, stored) && !stored.Code.empty()) {
      if (stored.RunID.empty()) stored.RunID = row->ID;
      if (stored.IntentID.empty()) stored.IntentID = row->IntentID;
      return stored;
    }
  }
  std::string status = normalizedStatus(row->Status);
  // The classifier works from an error, so a cancelled or timed-out status is given the usual
  // context error text in place of the stored one. A "timed_out" row with no error text still
  // yields "context deadline exceeded", while "failed", "expired" and "incomplete" depend on
  // row->Error.
  Error cause = status == "canceled" || status == "cancelled" ? Error("context canceled")
                : status == "timed_out"                       ? Error("context deadline exceeded")
                                                              : Error(row->Error);
  execution::ErrorClassificationOptions opts;
  opts.Phase = "model";
  opts.RunID = row->ID;
  opts.IntentID = row->IntentID;
  opts.SideEffectState = std::string(execution::kSideEffectsUnknown);
  execution::ErrorInfo info = execution::ClassifyError(cause, opts);
  // Since the side effects are declared unknown, a repeat needs someone's consent. HandleRetryRun
  // asks for it on "decision_required"; left as "automatic", the retry would go through
  // unconfirmed.
  if (info.RetryMode == execution::kRetryAutomatic) {
    info.RetryMode = std::string(execution::kRetryDecisionRequired);
  }
  return info;
}

Result<ordered_json> runAPIResponse(const std::string& session_dir,
                                    const quarn::session::SessionRun& row) {
  ordered_json j;
  j["id"] = row.ID;
  j["sessionId"] = row.SessionID;
  if (!row.IntentID.empty()) j["intentId"] = row.IntentID;
  if (!row.RetryOf.empty()) j["retryOf"] = row.RetryOf;
  // A stored attempt of 0 is shown as 1, so the first run of a request reads as attempt 1.
  j["attempt"] = std::max<int64_t>(row.Attempt, 1);
  if (!row.WorkDir.empty()) j["workDir"] = row.WorkDir;
  if (!row.Source.empty()) j["source"] = row.Source;
  if (!row.Model.empty()) j["model"] = row.Model;
  if (!row.Mode.empty()) j["mode"] = row.Mode;
  j["status"] = row.Status;
  j["startedAt"] = FormatRFC3339Nano(row.StartedAt);
  j["updatedAt"] = FormatRFC3339Nano(row.UpdatedAt);
  if (row.FinishedAt) j["finishedAt"] = FormatRFC3339Nano(*row.FinishedAt);
  std::optional<execution::ErrorInfo> info;
  if (auto doc = parseStoredJSON(row.ErrorInfo); doc.is_object()) {
    execution::ErrorInfo stored;
    if (ReadJSONValue(doc, stored) && !stored.Code.empty()) info = stored;
  }
  // Classification needs error text here. A cancelled run with an empty error therefore shows no
  // error in its view, although a retry of it is still judged by the record from retryErrorInfo.
  if (!info && !row.Error.empty()) info = retryErrorInfo(&row);
  if (info) {
    j["error"] = execution::DisplayErrorMessage(*info);
    j["errorInfo"] = *info;
  }
  if (auto doc = parseStoredJSON(row.Progress); doc.is_object()) {
    execution::RetryInfo progress;
    if (ReadJSONValue(doc, progress) && progress.Attempt > 0) j["progress"] = progress;
  }
  if (auto usage = parseStoredJSON(row.Usage); !usage.is_null()) j["usage"] = usage;
  if (auto usage = parseStoredJSON(row.ContextUsage); !usage.is_null()) j["contextUsage"] = usage;
  // This is the one step that returns an error, and it discards the view built so far. A sequence
  // of 0 leaves lastEventSeq out.
  auto seq = quarn::session::LatestSessionRunEventSeq(session_dir, row.ID);
  if (!seq) return Fail(seq.error());
  if (*seq != 0) j["lastEventSeq"] = *seq;
  return j;
}

void HandleRunAPI(Server& srv, httpserver::ResponseWriter& w, const httpserver::Request& r) {
  constexpr std::string_view kPrefix = "/api/runs/";
  std::string_view path = r.path;
  // The prefix has ten characters, so a bare "/api/runs/" matches too and leaves an empty path.
  // From "/api/runs/r1/cancel" comes "r1/cancel", split below into "r1" and "cancel"; one trailing
  // slash makes no difference.
  if (path.size() > 9 && path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> parts;
  // The loop pushes at least one part, even for an empty path. "/api/runs" keeps its leading slash
  // and so gives an empty first part, which the check below catches.
  for (std::string_view rest = path;;) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty() || parts[0].empty() || path == "/api/runs") {
    return writeRunAPIError(w, kRunIDRequired);
  }
  std::string run_id(parts[0]);
  bool cancel = parts.size() == 2 && parts[1] == "cancel";
  bool retry = parts.size() == 2 && parts[1] == "retry";
  if (r.method == "GET" && !cancel && !retry) {
    auto row = srv.GetRun(run_id);
    if (!row) return writeRunLookupError(w, run_id, row.error());
    auto view = runAPIResponse(srv.SessionDir(), *row);
    if (!view) return writeRunAPIFailure(w, kRunCursorUnavailable, run_id, view.error());
    return writeJSON(w, 200, *view);
  }
  if (r.method != "POST" || (!cancel && !retry)) {
    w.WriteHeader(405);
    return;
  }
  if (retry) return HandleRetryRun(srv, w, r, run_id);

  // Cancel: the stop request changes the state; the reply shows the state read after it.
  auto row = srv.GetRun(run_id);
  if (!row) return writeRunLookupError(w, run_id, row.error());
  // The stop goes by session, which is why the run had to be read first; the run ID goes along to
  // name the run that is meant.
  auto [result, st] = srv.requestSessionStop(r.ctx, row->SessionID, run_id);
  if (!st) return writeRunAPIFailure(w, kRunCancellationFailed, run_id, st.error());
  const std::string& code = result.Code;
  // A stored run for which the stop finds nothing active gets the same 404 as an unknown run.
  if (code == "no_active_run") return writeRunAPIError(w, kRunNotFound, run_id);
  // The stop has been accepted but need not be finished, hence 202: the view may still show the
  // old status, and a client has to read the run again for the final one.
  if (code == "stop_accepted" || code == "recovery_started" || code == "remote_stop_accepted") {
    auto after = srv.GetRun(run_id);
    if (!after) return writeRunLookupError(w, run_id, after.error());
    auto view = runAPIResponse(srv.SessionDir(), *after);
    if (!view) return writeRunAPIFailure(w, kRunCursorUnavailable, run_id, view.error());
    return writeJSON(w, 202, *view);
  }
  if (code == "session_reserved" || code == "remote_stop_unsupported") {
    return writeRunAPIError(w, kRunCancellationRejected, run_id, "", code);
  }
  if (code == "session_run_target_changed") {
    return writeRunAPIError(w, kRunTargetChanged, run_id, "", code);
  }
  if (code == "session_run_owned_elsewhere") {
    return writeRunAPIError(w, kRunOwnedElsewhere, run_id, "", code);
  }
  // Any code not handled above, an empty one included, ends as a 503 and not as a success.
  writeRunAPIError(w, kRunCancellationUnavailable, run_id);
}

void HandleRetryRun(Server& srv, httpserver::ResponseWriter& w, const httpserver::Request& r,
                    const std::string& run_id) {
  auto settings = srv.Settings();
  if (!settings) return writeRunAPIError(w, kServerUnavailable);
  // The key lets a client repeat the request after a lost reply without starting a second attempt.
  // A key of blanks counts as missing. This and the body are checked before the first database
  // read.
  std::string key(TrimSpace(r.Header("Idempotency-Key")));
  if (key.empty()) return writeRunAPIError(w, kIdempotencyKeyRequired);
  bool confirm = false;
  if (!TrimSpace(r.body).empty()) {
    auto doc = ParseJSON(r.body);
    if (!doc || !doc->is_object()) return writeRunAPIError(w, kInvalidRetryRequest);
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      // The name matches in any letter case, null counts as not given, and other names are
      // ignored. If it occurs in two spellings, the one visited last decides.
      if (ToLowerASCII(it.key()) != "confirmsideeffects" || it->is_null()) continue;
      if (!it->is_boolean()) return writeRunAPIError(w, kInvalidRetryRequest);
      confirm = it->get<bool>();
    }
  }
  auto found = srv.GetRun(run_id);
  if (!found) return writeRunLookupError(w, run_id, found.error());
  const quarn::session::SessionRun& row = *found;
  if (!retryableRunStatus(row.Status)) {
    return writeRunAPIError(w, kRunNotRetryable, row.ID, row.IntentID);
  }
  if (row.IntentID.empty()) return writeRunAPIError(w, kRetryNoIntent, row.ID);

  std::string dir = srv.SessionDir();
  // The scope binds the key to this intent and this run, as in "retry:i1:r1", so the same key sent
  // for another run is looked up under a different scope.
  std::string scope = "retry:" + row.IntentID + ":" + row.ID;
  // This lookup must come before the stale check. Suppose r1 was retried with key k and r2 came of
  // it: a repeat with k should get r2 back, but r2 is by then the latest run of the intent, and
  // the stale check would answer 409.
  auto hit = execution::FindIdempotentRun(r.ctx, dir, row.SessionID, key, "", scope);
  if (!hit) {
    if (IsError(hit.error(), quarn::session::ErrRuntimeSubmissionKeyConflict)) {
      return writeRunAPIError(w, kIdempotencyConflict, row.ID, row.IntentID);
    }
    // The case is recognised by its message text, so rewording that error would turn this 503 into
    // the general lookup failure below.
    if (hit.error().message().find("has no durable run") != std::string::npos) {
      return writeRunAPIError(w, kSubmissionUnknown, row.ID, row.IntentID);
    }
    return writeRunAPIFailure(w, kRunRetryLookupFailed, row.ID, hit.error());
  }
  if (*hit) {
    const auto& run = **hit;
    return writeJSON(w, 202,
                     {{"sessionId", run.SessionID},
                      {"runId", run.ID},
                      {"status", run.Status},
                      {"intentId", run.IntentID},
                      {"attempt", run.Attempt},
                      {"idempotent", true}});
  }
  auto latest = quarn::session::LatestSessionRunForIntent(dir, row.SessionID, row.IntentID);
  if (!latest) return writeRunAPIFailure(w, kRunRetryLookupFailed, row.ID, latest.error());
  // A retry must start from the newest attempt. If r2 has followed r1, a new retry of r1 is
  // refused, and Retryable tells the client whether r2 ended in a status that can be retried.
  if (*latest && (*latest)->ID != row.ID) {
    auto info = runAPIInfo(kRunRetryStale);
    info.RunID = row.ID;
    info.IntentID = row.IntentID;
    info.Retryable = retryableRunStatus((*latest)->Status);
    return writeErrorInfo(w, 409, std::move(info));
  }
  execution::ErrorInfo info = retryErrorInfo(&row);
  if (!info.Retryable) return writeErrorInfo(w, 409, std::move(info));
  // The record keeps its IDs and retry mode and gets a new code and message. The same request with
  // confirmSideEffects set to true passes this point.
  if (info.RetryMode == execution::kRetryDecisionRequired && !confirm) {
    info.Code = "retry_confirmation_required";
    info.Type = "conflict_error";
    info.MessageKey = "run.error.retryConfirmationRequired";
    info.Message = "This run may have changed external state. Confirm before retrying.";
    info.Retryable = true;
    return writeErrorInfo(w, 409, std::move(info));
  }
  auto intent = quarn::session::GetExecutionIntent(dir, row.IntentID);
  // A failed read, a missing intent and an intent of another session get the same reply. The
  // session test keeps a run from restarting a request that belongs elsewhere.
  if (!intent || !*intent || (*intent)->SessionID != row.SessionID) {
    return writeRunAPIError(w, kRetryIntentGone, row.ID, row.IntentID);
  }
  // The stored text is parsed and written out again, so the hand-off carries a request in the form
  // this parser produces and not the raw stored text.
  auto request = parseSubmitRunRequest((*intent)->Request);
  if (!request) return writeRunAPIError(w, kRetryRequestUnreadable, row.ID, row.IntentID);
  std::string body;
  try {
    body = WriteJSON(ordered_json(*request));
  } catch (const std::exception&) {
    return writeRunAPIError(w, kRetryPrepareFailed, row.ID, row.IntentID);
  }

  // The hand-off: the same submission road as any run, with the retry's context.
  retryRunContext retry_ctx;
  retry_ctx.Intent = **intent;
  retry_ctx.RetryOf = row.ID;
  // Attempt 3 asks for at least 4. A stored 0 asks for 2, in line with the view, which shows such
  // a run as attempt 1.
  retry_ctx.MinimumAttempt = std::max<int64_t>(row.Attempt + 1, 2);
  // Starting from a copy keeps the caller's other headers, above all the Idempotency-Key, so the
  // submission sees the same key as the lookup above.
  httpserver::Request inner = r;
  // The rebuilt body alone would look like a fresh submission; this context value carries the
  // original intent, the retried run's ID and the lowest attempt number.
  inner.ctx = Context::WithValue(r.ctx, retryRunContextKey, std::move(retry_ctx));
  inner.method = "POST";
  inner.path = "/api/sessions/" + row.SessionID + "/runs";
  inner.target = inner.path;
  inner.query.clear();
  inner.body = std::move(body);
  // These headers described the retry's own body. They go before the new ones are added, or the
  // request would carry two lengths.
  std::erase_if(inner.headers, [](const httpserver::HeaderField& h) {
    return ToLowerASCII(h.name) == "content-type" || ToLowerASCII(h.name) == "content-length";
  });
  inner.headers.push_back({"Content-Type", "application/json"});
  inner.headers.push_back({"Content-Length", std::to_string(inner.body.size())});
  srv.HandleSubmitRun(w, inner);
}

}  // namespace quarn::serve::openaiapi
