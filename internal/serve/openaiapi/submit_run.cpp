// POST /api/sessions/{id}/runs: validation, idempotency, admission, the durable begin and the
// hand-over to the background thread. Every refusal answers with its error record and leaves
// no lease, slot, lock, active-run mark or half-written record behind.
#include "internal/serve/openaiapi/submit_run.hpp"

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/run_records.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/session_experts.hpp"
#include "internal/serve/openaiapi/submit_input.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/session/runtime_submission.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;
using httpserver::Request;
using httpserver::ResponseWriter;

// Applied to the key after trimming and counted in bytes, not characters: a key of 256 bytes
// passes and one of 257 is refused.
constexpr size_t kMaxIdempotencyKeyBytes = 256;

// An empty result marks a fresh submission, and the handler branches on that throughout. The value
// is copied out of the request context, so the handler works on its own intent and can change it.
std::optional<retryRunContext> retryRunFromRequest(const Request* r) {
  if (!r) return std::nullopt;
  if (const auto* v = r->ctx.Value(retryRunContextKey)) return *v;
  return std::nullopt;
}

// A missing context value counts as false, so the remote path stays open unless a caller asks for
// the local loop.
bool forceAgentLoopFromRequest(const Request* r) {
  if (!r) return false;
  const bool* v = r->ctx.Value(forceAgentLoopContextKey);
  return v && *v;
}

// Returns what lies between the prefix and the suffix, or an empty string when the path does not
// have that shape. The ID is not checked here, and a slash inside it survives, so callers have to
// validate it before creating anything under that name.
std::string extractSessionIDFromPath(std::string_view path, std::string_view suffix) {
  constexpr std::string_view kPrefix = "/api/sessions/";
  if (path.size() <= kPrefix.size() || !path.starts_with(kPrefix) || !path.ends_with(suffix)) {
    return "";
  }
  std::string_view rest = path.substr(kPrefix.size());
  // The prefix and the suffix can share a slash: /api/sessions/runs starts with one and ends with
  // /runs, yet only the four characters "runs" remain after the prefix. Without this check the
  // length below would wrap around.
  if (rest.size() < suffix.size()) return "";
  return std::string(rest.substr(0, rest.size() - suffix.size()));
}

// Lets the classifier build a record from the cause and then imposes the caller's failure class,
// retry mode and retry flag on it. The detail is cleared before either return, so the classifier's
// detail text does not travel with the record. The exception is a full database, where the
// classifier's own values are kept.
execution::ErrorInfo submitErrorInfo(const std::optional<Error>& err, int status,
                                     std::string_view code, std::string_view type,
                                     std::string_view failure_class, std::string_view phase,
                                     std::string_view message_key, std::string_view message,
                                     std::string_view retry_mode, bool retryable) {
  execution::ErrorClassificationOptions opts;
  opts.Code = std::string(code);
  opts.Type = std::string(type);
  opts.Phase = std::string(phase);
  opts.MessageKey = std::string(message_key);
  opts.Message = std::string(message);
  opts.HTTPStatus = status;
  opts.SideEffectState = std::string(execution::kSideEffectsNone);
  execution::ErrorInfo info = execution::ClassifyError(err, opts);
  info.Detail.clear();
  // A full database is the cause whatever step met it: the classifier's record stands.
  if (info.Code == execution::kStorageFullCode) return info;
  info.FailureClass = std::string(failure_class);
  info.RetryMode = std::string(retry_mode);
  info.Retryable = retryable;
  info.SideEffectState = std::string(execution::kSideEffectsNone);
  return info;
}

void writeSubmitError(ResponseWriter& w, int status, const std::optional<Error>& err,
                      std::string_view code, std::string_view type, std::string_view failure_class,
                      std::string_view phase, std::string_view message_key,
                      std::string_view message, std::string_view retry_mode, bool retryable) {
  writeErrorInfo(w, status,
                 submitErrorInfo(err, status, code, type, failure_class, phase, message_key,
                                 message, retry_mode, retryable));
}

namespace {

// One row of the submission's error table.
struct submitRow {
  // Used for the reply unless writeRow is given another status, as happens when an expert cannot
  // be bound.
  int status;
  // The retry mode also decides the retry flag: rowInfo marks a row as retryable exactly when its
  // mode is "reconcile".
  std::string_view code, type, failureClass, phase, messageKey, message, retryMode;
};

constexpr submitRow kS1{
    503,         "server_not_ready",         "server_error",         "internal",
    "admission", "run.error.serverNotReady", "API server not ready", "reconcile"};
constexpr submitRow kS2{
    400,         "session_id_required",         "invalid_request_error", "validation",
    "admission", "run.error.sessionIDRequired", "session ID required",   "none"};
// Answers two cases: an unknown session whose ID has no accepted form, and an ID that session
// creation itself refuses.
constexpr submitRow kInvalidSessionID{
    400,         "invalid_session_id",         "invalid_request_error", "validation",
    "admission", "run.error.invalidSessionID", "invalid session ID",    "none"};
constexpr submitRow kS3{
    400,         "idempotency_key_too_long",        "invalid_request_error",       "validation",
    "admission", "run.error.idempotencyKeyTooLong", "Idempotency-Key is too long", "none"};
constexpr submitRow kS4{400,
                        "invalid_json",
                        "invalid_request_error",
                        "validation",
                        "admission",
                        "run.error.invalidJSON",
                        "The request body is not valid JSON.",
                        "none"};
constexpr submitRow kS5{
    400,         "message_required",          "invalid_request_error", "validation",
    "admission", "run.error.messageRequired", "message is required",   "none"};
constexpr submitRow kS6{500,
                        "session_lookup_failed",
                        "server_error",
                        "persistence",
                        "admission",
                        "run.error.sessionLookupFailed",
                        "The session work directory could not be loaded.",
                        "reconcile"};
constexpr submitRow kS7{403,
                        "workdir_not_allowed",
                        "permission_error",
                        "policy",
                        "admission",
                        "run.error.workdirNotAllowed",
                        "The selected work directory is not allowed.",
                        "none"};
constexpr submitRow kS8{500,
                        "session_create_failed",
                        "server_error",
                        "persistence",
                        "admission",
                        "run.error.sessionCreateFailed",
                        "The session could not be created.",
                        "reconcile"};
// Shared by three failures: the pool reports that it is full, creation yields no session object,
// or the session can no longer be pinned.
constexpr submitRow kS9{503,
                        "session_pool_unavailable",
                        "server_error",
                        "transient",
                        "admission",
                        "run.error.sessionPoolUnavailable",
                        "session pool is at capacity",
                        "reconcile"};
constexpr submitRow kS11{409,
                         "idempotency_conflict",
                         "idempotency_conflict",
                         "policy",
                         "admission",
                         "run.error.idempotencyConflict",
                         "The idempotency key conflicts with an existing request.",
                         "none"};
// The fallback for a failed lookup that is neither a key conflict nor a submission without a
// durable run.
constexpr submitRow kS13{500,
                         "idempotency_lookup_failed",
                         "server_error",
                         "persistence",
                         "admission",
                         "run.error.idempotencyLookupFailed",
                         "The request could not be reconciled.",
                         "reconcile"};
constexpr submitRow kS14{400,
                         "expert_binding_failed",
                         "invalid_request_error",
                         "policy",
                         "admission",
                         "run.error.expertBindingFailed",
                         "The selected expert could not be bound to this session.",
                         "none"};
// Same code as the later reload row but with phase "admission": this one applies before a run
// exists, so its reply carries no run ID.
constexpr submitRow kS16{500,
                         "session_reload_failed",
                         "server_error",
                         "persistence",
                         "admission",
                         "run.error.sessionReloadFailed",
                         "The session could not be reloaded.",
                         "reconcile"};
// This row and the three after it share one message key, so the code is what tells the model and
// provider failures apart.
constexpr submitRow kS17{400,
                         "invalid_model",
                         "invalid_request_error",
                         "validation",
                         "admission",
                         "run.error.providerUnavailable",
                         "The requested model is invalid.",
                         "none"};
constexpr submitRow kS18{400,
                         "provider_model_mismatch",
                         "invalid_request_error",
                         "validation",
                         "admission",
                         "run.error.providerUnavailable",
                         "The requested provider does not own the selected model.",
                         "none"};
constexpr submitRow kS19{503,
                         "provider_unavailable",
                         "server_error",
                         "transient",
                         "admission",
                         "run.error.providerUnavailable",
                         "The requested provider is unavailable.",
                         "reconcile"};
constexpr submitRow kS20{400,
                         "provider_model_unavailable",
                         "invalid_request_error",
                         "policy",
                         "admission",
                         "run.error.providerUnavailable",
                         "The requested provider or model is unavailable.",
                         "none"};
constexpr submitRow kS22{400,
                         "invalid_mode",
                         "invalid_request_error",
                         "validation",
                         "admission",
                         "run.error.invalidMode",
                         "The requested execution mode is invalid.",
                         "none"};
constexpr submitRow kS23{400,
                         "policy_resolution_failed",
                         "invalid_request_error",
                         "policy",
                         "admission",
                         "run.error.policyResolutionFailed",
                         "The execution policy could not be resolved.",
                         "none"};
constexpr submitRow kS24{409,
                         "retry_unavailable",
                         "retry_unavailable",
                         "policy",
                         "admission",
                         "run.error.retryUnavailable",
                         "retry request is no longer valid",
                         "none"};
constexpr submitRow kS26{500,
                         "session_capabilities_persist_failed",
                         "server_error",
                         "persistence",
                         "persistence",
                         "run.error.capabilitiesPersistFailed",
                         "The session capabilities could not be saved.",
                         "reconcile"};
constexpr submitRow kS27{400,
                         "invalid_tool_option",
                         "invalid_request_error",
                         "validation",
                         "admission",
                         "run.error.invalidToolOption",
                         "The requested tool configuration is invalid.",
                         "none"};
constexpr submitRow kS28{500,
                         "session_tools_update_failed",
                         "server_error",
                         "persistence",
                         "persistence",
                         "run.error.sessionToolsUpdateFailed",
                         "The session tools could not be updated.",
                         "reconcile"};
constexpr submitRow kS29{400,
                         "invalid_skill_option",
                         "invalid_request_error",
                         "validation",
                         "admission",
                         "run.error.invalidSkillOption",
                         "The requested skill configuration is invalid.",
                         "none"};
// Covers attachments of a fresh submission that cannot be decoded or have an unsupported kind. A
// retry that still carries inline images reports the same failure with the next row instead.
constexpr submitRow kS30{400,
                         "invalid_attachment",
                         "invalid_request_error",
                         "validation",
                         "admission",
                         "run.error.invalidMessage",
                         "The submitted attachment is invalid.",
                         "none"};
constexpr submitRow kS31{400,
                         "invalid_message",
                         "invalid_request_error",
                         "validation",
                         "admission",
                         "run.error.invalidMessage",
                         "The submitted message or attachment is invalid.",
                         "none"};
constexpr submitRow kS32{500,
                         "run_request_snapshot_failed",
                         "server_error",
                         "persistence",
                         "admission",
                         "run.error.requestSnapshotFailed",
                         "The run request could not be prepared.",
                         "reconcile"};
constexpr submitRow kS33{500,
                         "run_policy_snapshot_failed",
                         "server_error",
                         "persistence",
                         "admission",
                         "run.error.policySnapshotFailed",
                         "The run policy could not be prepared.",
                         "reconcile"};
constexpr submitRow kS34{409,
                         "retry_policy_conflict",
                         "conflict_error",
                         "policy",
                         "admission",
                         "run.error.retryPolicyConflict",
                         "The execution policy has changed since the original run.",
                         "none"};
constexpr submitRow kS35{500,
                         "run_persistence_failed",
                         "server_error",
                         "persistence",
                         "persistence",
                         "run.error.persistence",
                         "The run could not be started.",
                         "reconcile"};
// Phase "persistence" marks a reload that failed after the run was durably begun; the reply then
// names the run and the intent.
constexpr submitRow kS36{500,
                         "session_reload_failed",
                         "server_error",
                         "persistence",
                         "persistence",
                         "run.error.sessionReloadFailed",
                         "The session could not be reloaded.",
                         "reconcile"};

// Derives the retry flag from the row, so a row cannot state a mode and a flag that disagree.
execution::ErrorInfo rowInfo(const submitRow& row, const std::optional<Error>& err) {
  return submitErrorInfo(err, row.status, row.code, row.type, row.failureClass, row.phase,
                         row.messageKey, row.message, row.retryMode, row.retryMode == "reconcile");
}

// Status 0 stands for the row's own status. The run and intent IDs are set only when given, so a
// refusal that happens before those IDs exist leaves the fields as the classifier built them.
void writeRow(ResponseWriter& w, const submitRow& row, const std::optional<Error>& err = {},
              int status = 0, std::string run_id = "", std::string intent_id = "") {
  execution::ErrorInfo info = rowInfo(row, err);
  if (!run_id.empty()) info.RunID = std::move(run_id);
  if (!intent_id.empty()) info.IntentID = std::move(intent_id);
  writeErrorInfo(w, status ? status : row.status, std::move(info));
}

// Both sides of a directory comparison go through here, so spellings that clean to the same path
// count as one directory.
std::string cleanedDir(std::string_view dir) { return CleanPath(dir); }

// Ignores ASCII case, so "Acme" and "acme" name the same provider and no second provider instance
// is created for a difference in case.
bool sameProviderName(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace

// Builds a record without consulting the classifier, for refusals that are decided by state and
// not by an error. The retry flag is passed separately from the mode, unlike in the table rows,
// and fields not set here keep their defaults.
execution::ErrorInfo fixedErrorInfo(std::string code, std::string type, std::string failure,
                                    std::string phase, std::string key, std::string message,
                                    std::string retry_mode, bool retryable) {
  execution::ErrorInfo info;
  info.Code = std::move(code);
  info.Type = std::move(type);
  info.FailureClass = std::move(failure);
  info.Phase = std::move(phase);
  info.MessageKey = std::move(key);
  info.Message = std::move(message);
  info.RetryMode = std::move(retry_mode);
  info.Retryable = retryable;
  return info;
}

// Turns a refused lease into the reply that explains it. A full database is settled first;
// otherwise the session's execution state is read and mapped to a status and record. A state that
// matches none of the branches is reported as an active run, so a new state needs its own branch
// if it should read differently.
std::pair<int, execution::ErrorInfo> executionAdmissionError(const std::string& session_dir,
                                                             const std::string& session_id,
                                                             const Error& cause) {
  if (db::isSQLiteFull(cause)) {
    // The lease could not be written: no state the session is in explains the refusal.
    return {kStatusInsufficientStorage, submitErrorInfo(cause, kStatusInsufficientStorage, "", "",
                                                        "", "admission", "", "", "", true)};
  }
  // The state is read after the refusal, so it may already differ from the one that blocked the
  // lease.
  auto [snap, st] = execution::InspectSessionExecution(session_dir, session_id);
  // Answers both a failed inspection and a state that cannot be relied on. The first passes its
  // error through the classifier, so a full database met here still shows as such.
  auto unavailable = [&](const std::optional<Error>& err) {
    auto info = submitErrorInfo(
        err, 503, "session_execution_state_unavailable", "server_error", "persistence", "admission",
        "run.error.sessionExecutionStateUnavailable",
        "The session execution state is temporarily unavailable.", "reconcile", true);
    return std::pair{503, info};
  };
  if (!st) return unavailable(st.error());
  // Empty when the snapshot has no active run; the replies below then carry no run ID.
  std::string active = snap.ActiveRun ? snap.ActiveRun->ID : "";
  // These replies are all marked retryable, including those with mode "user": the obstacle is
  // another owner or a recovery, which can go away, and not the request itself.
  auto fixed = [&](int status, std::string code, std::string type, std::string failure,
                   std::string key, std::string message, std::string retry) {
    auto info = fixedErrorInfo(std::move(code), std::move(type), std::move(failure), "admission",
                               std::move(key), std::move(message), std::move(retry), true);
    info.RunID = active;
    return std::pair{status, info};
  };
  const std::string& state = snap.State;
  if (state == execution::kExecUnknown || state == execution::kExecInconsistent) {
    // Only the status of this pair is kept. The record is replaced, because here there is no error
    // to classify and the active run's ID has to be included.
    auto out = unavailable(std::nullopt);
    out.second = fixedErrorInfo(
        "session_execution_state_unavailable", "server_error", "persistence", "admission",
        "run.error.sessionExecutionStateUnavailable",
        "The session execution state is temporarily unavailable.", "reconcile", true);
    out.second.RunID = active;
    return out;
  }
  if (state == execution::kExecExternal) {
    return fixed(409, "session_run_owned_elsewhere", "conflict_error", "policy",
                 "run.error.sessionRunOwnedElsewhere",
                 "The session is executing in another process.", "user");
  }
  if (state == execution::kExecDetachedRemote) {
    return fixed(409, "session_run_owned_elsewhere", "conflict_error", "policy",
                 "run.error.sessionRunOwnedElsewhere", "The session has an active remote run.",
                 "user");
  }
  if (state == execution::kExecOrphaned) {
    return fixed(409, "session_recovery_in_progress", "conflict_error", "transient",
                 "run.error.sessionRecoveryInProgress",
                 "The previous session run is being recovered.", "reconcile");
  }
  if (state == execution::kExecReserved) {
    return fixed(409, "session_reserved", "conflict_error", "policy", "run.error.sessionReserved",
                 "The session is reserved for another operation.", "user");
  }
  if (state == execution::kExecRecoveryFailed) {
    auto out = fixed(503, "session_recovery_failed", "server_error", "persistence",
                     "run.error.sessionRecoveryFailed",
                     "The previous session run could not be recovered yet.", "reconcile");
    // The recovery attempt is added so that the client can tell successive failed recoveries
    // apart.
    out.second.Attempt = snap.RecoveryAttempt;
    return out;
  }
  auto info = submitErrorInfo(cause, 409, "session_run_active", "session_run_active", "policy",
                              "admission", "run.error.sessionRunActive",
                              "session already has an active run", "user", true);
  return {409, info};
}

// Takes a submission from raw request to queued run; the numbers mark the order of the steps.
// Checks on the request itself come first, then the session is found or created. Next the pin,
// lease, slot and session lock are taken in that order, and the idempotency lookup is repeated.
// Model, mode and policy are settled before the session is changed, and the run is durably begun
// before it is handed to the pool. A new early return must give back exactly what has been taken
// up to its place.
void Server::HandleSubmitRun(ResponseWriter& w, const Request& r) {
  // 1-2.
  {
    std::string declared = r.Header("Content-Length");
    // The declared length serves the log line only. A value that is missing, not numeric or too
    // large for the type is logged as -1 and does not refuse the request.
    long long body_len = -1;
    if (!declared.empty()) {
      try {
        body_len = std::stoll(declared);
      } catch (...) {
        body_len = -1;
      }
    }
    log::Debug("diag-submit", Sprintf("ENTER sessionID=%q key=%q remote=%q body=%d",
                                      extractSessionIDFromPath(r.path, "/runs"),
                                      r.Header("Idempotency-Key"), r.remote_addr, body_len));
  }
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  // 3-8.
  auto cfg = Config();
  if (!cfg || !pool_) return writeRow(w, kS1);
  const std::string session_id = extractSessionIDFromPath(r.path, "/runs");
  if (session_id.empty()) return writeRow(w, kS2);
  const std::string key(TrimSpace(r.Header("Idempotency-Key")));
  if (key.size() > kMaxIdempotencyKeyBytes) return writeRow(w, kS3);
  auto parsed = parseSubmitRunRequest(r.body);
  if (!parsed) return writeRow(w, kS4, parsed.error());
  submitRunRequest req = std::move(*parsed);
  // An absent, a null and an empty list all count as none here.
  const bool has_images = req.Images && !req.Images->empty();
  const bool has_attachments = req.Attachments && !req.Attachments->empty();
  // A blank message is allowed when an image or attachment comes with it; only a submission with
  // no content at all is refused.
  if (TrimSpace(req.Message).empty() && !has_images && !has_attachments) {
    return writeRow(w, kS5);
  }
  const std::optional<retryRunContext> retry = retryRunFromRequest(&r);
  const bool force_agent_loop = forceAgentLoopFromRequest(&r);
  // The scope separates keys by purpose: the same key used for a fresh submission and for a retry
  // is looked up under different scopes. Retrying run_b of intent_a gives "retry:intent_a:run_b".
  // A retry context without both IDs gets the bare "retry" and is refused at step 24 if it gets
  // that far.
  std::string scope = "submit";
  if (retry) {
    scope = !retry->Intent.ID.empty() && !retry->RetryOf.empty()
                ? "retry:" + retry->Intent.ID + ":" + retry->RetryOf
                : "retry";
  }
  // Taken from the parsed request and not from the raw body, so whitespace, key order and unknown
  // keys make no difference: {"Message":"hi","x":1} and {"message":"hi"} give the same input. It
  // is computed before defaults are filled in, so it reflects what the client asked for and not
  // what the server chose.
  const std::string fingerprint = requestFingerprint(ordered_json(req));
  const std::string retry_intent = retry ? retry->Intent.ID : "";

  // 9.
  auto found = findSessionWorkDir(session_id);
  if (!found) return writeRow(w, kS6, found.error());
  const std::string default_dir = cfg->GetWorkDir();
  std::string work_dir;
  // A known session keeps its stored directory, and the one in the request is ignored. Only an
  // unknown session has its ID checked for form and takes its directory from the request, or from
  // the configuration when that is blank.
  if (found->second) {
    work_dir = found->first;
  } else {
    if (!isValidClientSessionID(session_id) && !isAllocatedSessionID(session_id)) {
      return writeRow(w, kInvalidSessionID);
    }
    work_dir = std::string(TrimSpace(req.WorkDir));
    if (work_dir.empty()) work_dir = default_dir;
  }
  // The default directory is accepted without validation. Any other is validated on each
  // submission, including the stored directory of an existing session, so a directory that is no
  // longer allowed stops new runs.
  if (cleanedDir(work_dir) != cleanedDir(default_dir)) {
    if (Status st = cfg->ValidateWorkDir(work_dir); !st) return writeRow(w, kS7, st.error());
  }
  // 10.
  auto got = getOrCreateSession(session_id, work_dir);
  if (!got) {
    if (IsError(got.error(), ErrPoolFull)) return writeRow(w, kS9, got.error());
    if (IsError(got.error(), ErrInvalidSessionID)) return writeRow(w, kInvalidSessionID);
    return writeRow(w, kS8, got.error());
  }
  APISessionPtr session = *got;
  if (!session) return writeRow(w, kS9);
  const std::string session_dir = SessionDir();

  // 11. A fresh text message may be a slash command: answered at once, no run.
  if (!retry && !has_images && !has_attachments) {
    // Restricted to plain text, because a command reply would drop the images or attachments. It
    // comes before the idempotency lookup, so the key is not consulted for a command. An empty
    // result means the text is an ordinary message and the submission goes on.
    if (auto command = handleCommand(r.ctx, session, req.Message, "")) {
      return writeJSON(w, 200,
                       {{"sessionId", session->ID},
                        {"command", true},
                        {"message", command->Message},
                        {"error", command->Error}});
    }
  }
  // 12.
  if (retry && !TrimSpace(retry->Intent.WorkDir).empty() &&
      cleanedDir(TrimSpace(retry->Intent.WorkDir)) != cleanedDir(session->WorkDir)) {
    // The intent's recorded directory must still be the session's, since a retry repeats the run
    // in the same workspace. An intent without a recorded directory skips the check.
    auto info = fixedErrorInfo("retry_policy_conflict", "conflict_error", "policy", "admission",
                               "run.error.retryWorkDirConflict",
                               "The original run workspace is no longer available for retry.",
                               "none", false);
    info.IntentID = retry_intent;
    return writeErrorInfo(w, 409, std::move(info));
  }

  // 13 and 19: the idempotency lookups. True when a reply was written.
  auto idempotent_reply = [&](const std::function<void()>& before_reply) -> bool {
    // Yields an error, no match or an earlier run. A match is answered with that run's own ID,
    // status and attempt. The callback runs just before any reply, so the second caller can give
    // back its lock and lease first; when nothing matches it is not called and the resources stay
    // held.
    auto hit = execution::FindIdempotentRun(Context::Background(), session_dir, session->ID, key,
                                            fingerprint, scope);
    if (!hit) {
      if (before_reply) before_reply();
      if (IsError(hit.error(), quarn::session::ErrRuntimeSubmissionKeyConflict)) {
        writeRow(w, kS11, hit.error());
      } else if (hit.error().message().find("has no durable run") != std::string::npos) {
        // Recognised by the error's text and not by its identity. Rewording that message in the
        // lookup would turn this 503, which tells the client that the request was accepted, into
        // the general 500 below.
        auto info = fixedErrorInfo("submission_unknown", "transport_error", "transport",
                                   "transport", "run.error.submissionUnknown",
                                   "The request was accepted but its Run status is temporarily "
                                   "unavailable.",
                                   "reconcile", true);
        info.IntentID = retry_intent;
        writeErrorInfo(w, 503, std::move(info));
      } else {
        writeRow(w, kS13, hit.error());
      }
      return true;
    }
    // No earlier run under this key: nothing was written and the submission continues.
    if (!*hit) return false;
    if (before_reply) before_reply();
    const auto& run = **hit;
    writeJSON(w, 202,
              {{"sessionId", session->ID},
               {"runId", run.ID},
               {"status", run.Status},
               {"intentId", run.IntentID},
               {"attempt", run.Attempt},
               {"idempotent", true}});
    return true;
  };
  // Asked before anything is taken, so that a repeat is answered even while its own first run
  // still holds the session. Going for the lease first could refuse that repeat as a conflict with
  // the very run it asks about.
  if (idempotent_reply(nullptr)) return;

  // 14.
  if (!retry && !TrimSpace(req.ExpertID).empty()) {
    // A retry does not rebind the expert. A conflict with the identity the session already has
    // answers 409, any other binding failure 400.
    auto bound = SetSessionExpert(r.ctx, session->ID, std::string(TrimSpace(req.ExpertID)));
    if (!bound) {
      int status = IsError(bound.error(), ErrSessionExpertIdentity) ? 409 : 400;
      return writeRow(w, kS14, bound.error(), status);
    }
  }
  // 15. The pin lasts until the handler returns.
  if (!pool().Pin(session)) return writeRow(w, kS9);
  // Declared only after the pin succeeded, so each unpin matches one pin whichever return is taken
  // below. The pin does not cover the background run, which outlives this handler.
  struct unpinOnReturn {
    SessionPool& pool;
    APISessionPtr s;
    ~unpinOnReturn() { pool.Unpin(s); }
  } unpin{pool(), session};

  // 16-17.
  auto lease = execution::AcquireExecutionAdmission(r.ctx, session_dir, session->ID);
  // Nothing but the pin is held at this point, so a refused lease needs no cleanup.
  if (!lease) {
    auto [status, info] = executionAdmissionError(session_dir, session->ID, lease.error());
    return writeErrorInfo(w, status, std::move(info));
  }
  // The combined release does not exist yet, so a refused slot has to give the lease back by hand.
  auto [slot_release, slot_ok] = acquireRunSlot();
  if (!slot_ok) {
    (*lease)->Release();
    return writeError(w, 429, "maximum concurrent requests reached", "concurrency_limit_reached");
  }
  // The lease moves into shared ownership so that the release closure can be copied into the
  // background task and keep the lease alive until it is called.
  auto shared_lease = std::shared_ptr<quarn::session::lease::RuntimeLeaseGuard>(std::move(*lease));
  // Bundles lease and slot into one object that both the handler's failure paths and the
  // background task hold. The slot's release function may be empty and is then skipped.
  combinedRelease release = std::make_shared<onceRelease>([shared_lease, slot_release] {
    shared_lease->Release();
    if (slot_release) slot_release();
  });

  // 18-19.
  session->Lock();
  // The way out for failures from here until step 25: the session lock goes first, then the lease
  // and slot. The reply is written afterwards, so a slow client does not keep the session blocked.
  auto unlock_release = [&] {
    session->Unlock();
    (*release)();
  };
  if (session->Manager) {
    // Done while holding both lease and lock, so the session's stored state is read again after
    // other owners have been shut out.
    if (Status st = session->Manager->Reload(); !st) {
      unlock_release();
      return writeRow(w, kS16, st.error());
    }
  }
  // Another request with the same key may have begun its run between the first lookup and the
  // lease. Without this second look both could start a run for one submission.
  if (idempotent_reply(unlock_release)) return;

  // 20-21.
  auto server_provider = Provider();
  // The server's provider, name, model and settings are read once here, so the choices below
  // compare the same values even if the server is reconfigured meanwhile.
  const std::string server_provider_name = ProviderName();
  auto server_model = Model();
  auto settings = Settings();
  std::string provider_name(TrimSpace(req.Provider));
  std::string model_name(TrimSpace(req.Model));
  // A retry that names no model, or "default", uses the one recorded in the intent and not the
  // server's current one. A model named explicitly in the retry request takes precedence.
  if (retry && (model_name.empty() || model_name == "default")) {
    model_name = std::string(TrimSpace(retry->Intent.Model));
  }
  // A qualified name carries its provider: "acme/m1" with no provider given selects provider acme
  // and model m1. With provider "other" the same name is refused, so a run is not sent to a
  // provider that the model name contradicts.
  if (model_name.find('/') != std::string::npos) {
    auto q = provider::factory::ParseQualifiedModel(model_name);
    if (!q) {
      unlock_release();
      return writeRow(w, kS17, q.error());
    }
    if (!provider_name.empty() && !sameProviderName(provider_name, q->provider)) {
      unlock_release();
      return writeRow(w, kS18);
    }
    provider_name = q->provider;
    model_name = q->model;
  }
  std::string effective_provider = provider_name.empty() ? server_provider_name : provider_name;
  std::shared_ptr<provider::Provider> run_provider = server_provider;
  provider::ModelPtr chosen;
  // Naming the server's own provider reuses its instance. Any other name needs the settings to
  // create a provider for this run, and "default" is passed on as an empty model so that the
  // factory chooses.
  if (!sameProviderName(effective_provider, server_provider_name)) {
    if (!settings) {
      unlock_release();
      return writeRow(w, kS19);
    }
    auto created = provider::factory::CreateWithOptions(*settings, effective_provider,
                                                        model_name == "default" ? "" : model_name,
                                                        std::nullopt, true);
    if (!created || !created->provider || created->model.ID.empty()) {
      unlock_release();
      std::optional<Error> cause;
      if (!created) {
        cause = created.error();
      } else {
        // The factory can succeed and still return no provider or a model without an ID. That
        // counts as a failure too, so a cause is made up for the record.
        cause = Error(Sprintf("provider %q has no usable model", effective_provider));
      }
      return writeRow(w, kS20, cause);
    }
    run_provider = created->provider;
    chosen = std::make_shared<provider::Model>(created->model);
  } else if (model_name.empty() || model_name == "default") {
    chosen = server_model;
  } else {
    // A model unknown to the server's provider is treated in two ways. A fresh submission falls
    // back to the server's model without an error, while a retry is refused, because running on
    // another model would not repeat the original run.
    chosen = server_provider ? server_provider->GetModel(model_name) : nullptr;
    if (!chosen) {
      if (retry) {
        unlock_release();
        auto info = fixedErrorInfo("retry_policy_conflict", "conflict_error", "policy", "admission",
                                   "run.error.retryPolicyConflict",
                                   "The model used by the original run is no longer available.",
                                   "none", false);
        info.RunID = retry->RetryOf;
        info.IntentID = retry_intent;
        return writeErrorInfo(w, 409, std::move(info));
      }
      chosen = server_model;
    }
  }
  // The run works on its own copy, untouched by later changes of the server's model.
  provider::ModelPtr run_model = chosen ? std::make_shared<provider::Model>(*chosen) : nullptr;
  // Stays empty when the server has no model to offer; the intent and the run then record an empty
  // model.
  const std::string model_id = run_model ? run_model->ID : "";

  // 22-23.
  std::string mode(TrimSpace(req.Mode));
  // The intent's mode wins over the request's here, the opposite of the model rule above, so a
  // retry cannot switch modes.
  if (retry && !TrimSpace(retry->Intent.Mode).empty()) {
    mode = std::string(TrimSpace(retry->Intent.Mode));
  }
  if (Status st = validateCapabilityMode(mode); !st) {
    unlock_release();
    return writeRow(w, kS22, st.error());
  }
  // Gives the policy and the mode that actually applies. The requested mode is kept beside it,
  // because step 26 stores a mode only when one was asked for.
  auto policy = resolveSessionPolicy(session, mode);
  if (!policy) {
    unlock_release();
    return writeRow(w, kS23, policy.error());
  }
  std::string source = policy->first.Source.empty() ? "webui" : policy->first.Source;
  const std::string resolved_mode = policy->second;

  // 24.
  const std::string run_id = "run_" + GenerateID();
  // One time for the whole submission: the intent, the run record and the start event carry the
  // same moment.
  const Time submitted = Time::Now();
  quarn::session::ExecutionIntent intent;
  int64_t attempt = 1;
  if (retry) {
    // The retry context must be complete and belong to this session; otherwise the run would be
    // attached to an intent of another session.
    if (retry->Intent.ID.empty() || retry->Intent.SessionID != session->ID ||
        retry->RetryOf.empty()) {
      unlock_release();
      return writeRow(w, kS24);
    }
    intent = retry->Intent;
    // The counter is read under the lease. The caller's minimum can only raise it: a next attempt
    // of 2 with a minimum of 3 gives 3, and 4 with the same minimum stays 4.
    auto next = quarn::session::NextSessionRunAttempt(session_dir, session->ID, intent.ID);
    if (!next) {
      unlock_release();
      auto info = fixedErrorInfo("run_persistence_failed", "server_error", "persistence",
                                 "admission", "run.error.persistence",
                                 "The retry could not be prepared.", "none", false);
      info.RunID = retry->RetryOf;
      info.IntentID = intent.ID;
      return writeErrorInfo(w, 500, std::move(info));
    }
    attempt = std::max(*next, retry->MinimumAttempt);
  } else {
    // A new intent gets its own ID here, while a retry keeps the one it came with, so attempts of
    // one request share an intent but have separate run IDs. The two "{}" values are placeholders,
    // replaced in steps 30 and 31 before the intent is stored.
    intent.ID = "intent_" + GenerateID();
    intent.SessionID = session->ID;
    intent.Source = source;
    intent.Model = model_id;
    intent.Mode = resolved_mode;
    intent.WorkDir = session->WorkDir;
    intent.RequestFingerprint = fingerprint;
    intent.Request = "{}";
    intent.Policy = "{}";
    intent.CreatedAt = submitted;
  }

  // 25. From here every failure goes through one writer.
  auto fail = [&](const submitRow& row, const std::optional<Error>& err, bool with_ids = false) {
    // Also called for failures before step 34, when no bookkeeping has been started for this run
    // ID. The session is given back before the reply is written. The IDs are included only from
    // the durable begin onwards, as a run may exist under them from then on.
    session->finishRun(run_id);
    unlock_release();
    if (with_ids) return writeRow(w, row, err, 0, run_id, intent.ID);
    writeRow(w, row, err);
  };

  // 26.
  if (!mode.empty()) {
    // Taken before the mode is changed, so that the persisting call can be given the earlier
    // capabilities. The resolved mode is stored, not the requested spelling.
    capabilitySnapshot previous = snapshotOf(*session);
    session->Mode = resolved_mode;
    if (Status st = persistSessionCapabilitiesWithEvents(session, "run_mode", "webui", run_id,
                                                         {{"source", "run_submit"}}, previous);
        !st) {
      return fail(kS26, st.error());
    }
  }
  // 27.
  auto tool_options = sessionToolOptionsFromNames(req.Tools);
  // Three outcomes are nested here: an unknown name is an error, an absent list gives no options
  // and leaves the session's tools alone, and a present list, even an empty one, is applied.
  if (!tool_options) return fail(kS27, tool_options.error());
  if (*tool_options) {
    if (Status st = applySessionToolOptions(session, &**tool_options, run_id); !st) {
      return fail(kS28, st.error());
    }
  }
  // 28.
  if (req.Skills) {
    // An empty list is passed on as a choice, while an absent one leaves the active skills as they
    // are. The session lock is already held at this point.
    if (Status st = setActiveSkillsLocked(session, *req.Skills); !st) {
      return fail(kS29, st.error());
    }
  }
  // 29.
  rsession::InputSubmission submission;
  auto runtime = session->Runtime;
  if (!runtime) return fail(kS31, Error("session runtime is nil"));
  // Decodes the inline data and hands it to the session runtime. It writes its own error reply and
  // gives the session back on failure, so a caller that gets false must simply return. The event
  // ID has to be set before the input is accepted, since the runtime receives the ingresses with
  // it.
  auto accept_fresh = [&](const submitRow& bad_attachment) -> bool {
    auto ingresses = submitRunAttachmentIngresses(req);
    if (!ingresses) {
      fail(bad_attachment, ingresses.error());
      return false;
    }
    setSubmitIngressEventID(*ingresses, key);
    auto accepted = runtime->AcceptInput(r.ctx, run_id, req.Message, *ingresses);
    if (!accepted) {
      fail(kS31, accepted.error());
      return false;
    }
    submission = std::move(*accepted);
    return true;
  };
  // There are three sources of input. A fresh submission decodes its inline data. A retry with
  // attachments, or with text only, uses the references stored earlier and ignores any images. A
  // retry with images and no attachments is not in normalized form, so its data is decoded again.
  if (!retry) {
    if (!accept_fresh(kS30)) return;
  } else if (has_attachments || !has_images) {
    submission = storedSubmitRunInput(req);
  } else {
    if (!accept_fresh(kS31)) return;
  }
  // Built once and used twice: a fresh run stores it as the user's entry, and the background task
  // receives it as its input.
  auto user_message = runtime->BuildUserMessage(r.ctx, submission);
  if (!user_message) return fail(kS31, user_message.error());

  // 30-31.
  if (!retry) {
    // Possible only after the input was accepted, because the normalized request names the stored
    // resource IDs. A retry keeps the request its intent was created with.
    auto normalized = marshalNormalizedSubmitRunRequest(req, submission);
    if (!normalized) return fail(kS32, normalized.error());
    intent.Request = std::move(*normalized);
  }
  // Taken after mode, tools and skills were applied, so it describes the session the run will
  // really use. A fresh intent stores it; a retry compares it with the stored one and leaves that
  // unchanged. A stored "{}" agrees with any new policy.
  auto snapshot = marshalRunPolicySnapshot(this, session, source, resolved_mode, req);
  if (!snapshot) return fail(kS33, snapshot.error());
  if (retry) {
    if (!sameRunPolicySnapshot(intent.Policy, *snapshot)) return fail(kS34, std::nullopt);
  } else {
    intent.Policy = *snapshot;
  }

  // 32.
  auto exec = session->ensureExecution();
  // The store and the event sink must be in place before step 34, which begins the run through
  // this object.
  exec->SetRunStore(std::make_shared<execution::RunStore>(session_dir));
  exec->SetEventSink(std::make_shared<runtimeRunEventSink>(this, session));
  runtime->SetExecution(rsession::ExecutionOf(exec));

  // 33.
  const runIdentity identity{.runID = run_id,
                             .sessionID = session->ID,
                             .intentID = intent.ID,
                             .workDir = session->WorkDir,
                             .source = source,
                             .model = model_id,
                             .mode = resolved_mode,
                             .status = "queued",
                             .attempt = attempt,
                             .at = submitted};
  // The record and the start event are built from the same identity, so their IDs, attempt, model
  // and time cannot drift apart.
  execution::DurableRun run = newDurableRun(identity);
  run.RetryOf = retry ? retry->RetryOf : "";
  run.InputResourceIDs = submission.ResourceIDs();
  // The key itself is not stored, only its fingerprint. Scope and request fingerprint are saved
  // beside it, the same values the lookups above ask for.
  run.SubmissionKeyHash = key.empty() ? "" : execution::IdempotencyKeyFingerprint(key);
  run.SubmissionScope = scope;
  run.SubmissionFingerprint = fingerprint;
  // Derived from the intent and not from the run, so the attempts of one request belong to a
  // single turn: the first run and a retry of intent_a both get "turn-intent_a".
  run.ConversationTurnID = "turn-" + intent.ID;
  // Only the first run brings a user entry. A retry answers the same message, so carrying it again
  // would give one turn two entries.
  if (!retry) {
    run.UserEntryID = "run-user-" + run_id;
    run.UserMessage = *user_message;
  }
  execution::RunEvent start = newRunStartEvent(identity);
  ordered_json data = ordered_json::object();
  data["source"] = "webui";
  // Read from the run record, which is moved away in step 34, so the event data has to be complete
  // before that.
  data["idempotencyKeyHash"] = run.SubmissionKeyHash;
  data["idempotencyScope"] = scope;
  data["requestFingerprint"] = fingerprint;
  data["intentId"] = intent.ID;
  data["attempt"] = attempt;
  data["retryOf"] = run.RetryOf;
  start.Data = WriteJSON(data);

  // 34.
  session->beginRunBookkeeping(run_id);
  // Filled by whichever begin succeeds and passed to the background task as the run's context.
  Context run_ctx;
  if (retry) {
    // The begin uses a background context, not the request's, so a client that disconnects does
    // not interrupt the durable write. A retry passes no intent here, while a fresh submission
    // stores its intent together with the run.
    auto begun = exec->BeginRetryDurable(Context::Background(), std::move(run), std::move(start));
    if (!begun) return fail(kS35, begun.error(), true);
    run_ctx = begun->ctx;
  } else {
    auto begun =
        exec->BeginIntentDurable(Context::Background(), intent, std::move(run), std::move(start));
    if (!begun) return fail(kS35, begun.error(), true);
    run_ctx = *begun;
  }
  // 35.
  if (session->Manager) {
    // Unlike the first reload, this one happens with a run already begun, so giving the lock and
    // lease back is not enough: an unfinished record would be left behind.
    if (Status st = session->Manager->Reload(); !st) {
      // The run was begun: it ends durably before the session is given back.
      (void)exec->FinishDurableWithRetry(Context::Background(), run_id, "failed",
                                         st.error().message(), {});
      return fail(kS36, st.error(), true);
    }
  }
  // 36.
  session->markDurableRun(run_id);
  // Makes the run known to the run manager under the same IDs as the durable record. The result of
  // the registration is discarded, so a refusal there does not stop a run that has already begun.
  quarn::session::SessionRun registered;
  registered.ID = run_id;
  registered.SessionID = session->ID;
  registered.IntentID = intent.ID;
  registered.RetryOf = retry ? retry->RetryOf : "";
  registered.Attempt = attempt;
  (void)runManager().Register(registered);

  // 37. A provider with background mode runs the turn remotely, unless a caller needs the loop.
  auto remote_runner = responsesBackgroundRunner();
  // Compares provider instances, not names: a run for which another provider was created above
  // stays local even if the remote runner is available.
  const bool remote = remote_runner && !force_agent_loop && run_provider == server_provider &&
                      responsesBackgroundEnabled();
  // Gathers what the run needs by value. The tasks below copy this object, because they outlive
  // the handler and its locals.
  backgroundRunOptions options;
  options.Model = run_model;
  options.ProviderName = effective_provider;
  options.Source = source;
  options.Mode = resolved_mode;
  options.UserMessage = *user_message;
  options.Transcript = req.Transcript;
  options.RunContext = run_ctx;
  const std::string intent_id = intent.ID;
  // The release object travels with the task, which takes over the duty to free the lease and
  // slot. The context that the pool passes in is ignored; the run uses the one from the durable
  // begin.
  std::function<void(const Context&)> task = [this, session, run_id, intent_id, release,
                                              run_provider, options](const Context&) {
    executeBackgroundRun(session, run_id, intent_id, release, run_provider, options);
  };
  if (remote) {
    // Replaces the local task but takes the same release as a callback, so lease and slot are
    // given back by whichever path runs. Provider name and source are not passed on here.
    task = [remote_runner, session, run_id, release, options](const Context&) {
      remote_runner(
          session, run_id, [release] { (*release)(); }, options.Model, options.Mode,
          options.Transcript, options.UserMessage, options.RunContext);
    };
  }
  // Once the pool takes the task, this handler neither unlocks the session nor calls release. If
  // the pool refuses, the task will not run, so the handler has to end the run itself.
  if (!pool().Go(task)) {
    // The server is shutting down: the run begun here ends at once as cancelled.
    execution::RunEvent ev;
    ev.SessionID = session->ID;
    ev.RunID = run_id;
    ev.EventType = "finished";
    ev.Source = source;
    ev.Status = "cancelled";
    ev.Model = model_id;
    ev.Mode = resolved_mode;
    ev.Timestamp = Time::Now();
    (void)exec->FinishDurableWithRetry(Context::Background(), run_id, "cancelled",
                                       "server shutting down", ev);
    // The durable finish comes first, then the run is finalized in memory, and only then are lock,
    // lease and slot given back, so the next owner does not meet a run that still looks active.
    FinalizeRun(session, run_id, "cancelled", "server shutting down");
    unlock_release();
  }
  // 38.
  writeJSON(w, 202,
            {{"sessionId", session->ID},
             {"runId", run_id},
             {"status", "queued"},
             {"intentId", intent_id},
             {"attempt", attempt}});
}

}  // namespace quarn::serve::openaiapi
