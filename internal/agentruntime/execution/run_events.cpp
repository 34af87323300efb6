/*
 * Writes run events through the session layer and reads meaning back out of stored ones. On the
 * way in, the with... helpers decode an event's data, add keys and encode it again, and the sink
 * checks the event's identity before saving it. On the way out, two tables turn an event's type or
 * status into a run state, which the replay folds over a list of events. The idempotency lookup
 * asks for a reservation first and then searches the data of "started" events, using the same key
 * fingerprint for both. Nothing is kept between calls except the constant tables.
 */
#include "internal/agentruntime/execution/run_events.hpp"

#include <map>

#include "internal/session/run_store.hpp"
#include "internal/session/runtime_submission.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::execution {
namespace {

// The object of `data`: empty data and null give an empty object; anything else that is not
// an object gives none.
std::optional<ordered_json> DecodeObject(std::string_view data) {
  if (data.empty()) return ordered_json::object();
  Result<ordered_json> parsed = ParseJSON(data);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return ordered_json::object();
  if (!parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A missing member and one that is not a string both read as "", so callers treat either as
// absent.
std::string StringMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Several spellings lead to one state: "canceled" and "cancelled" both give kStateCancelled. The
// table is built on first use, and its keys view string literals, which last as long as the
// program.
const std::map<std::string_view, std::string_view>& StateByType() {
  static const std::map<std::string_view, std::string_view> table = {
      {"started", kStateRunning},
      {"remote_started", kStateRunning},
      {"approval_requested", kStateWaitingForApproval},
      {"waiting_for_approval", kStateWaitingForApproval},
      {"question_requested", kStateWaitingForQuestion},
      {"waiting_for_question", kStateWaitingForQuestion},
      {"cancel_requested", kStateCancelling},
      {"cancelling", kStateCancelling},
      {"finished", kStateCompleted},
      {"completed", kStateCompleted},
      {"canceled", kStateCancelled},
      {"cancelled", kStateCancelled},
      {"timeout", kStateTimedOut},
      {"timed_out", kStateTimedOut},
      {"incomplete", kStateIncomplete},
      {"failed", kStateFailed},
  };
  return table;
}

// Consulted when the event type gives no state. "created" and "queued" can come from here but not
// from the type table.
const std::map<std::string_view, std::string_view>& StateByStatus() {
  // A replay never reports "terminalizing": the run is still winding down.
  static const std::map<std::string_view, std::string_view> table = {
      {"created", "created"},
      {"queued", "queued"},
      {"running", kStateRunning},
      {"waiting_for_approval", kStateWaitingForApproval},
      {"waiting_for_question", kStateWaitingForQuestion},
      {"cancelling", kStateCancelling},
      {"terminalizing", kStateCancelling},
      {"completed", kStateCompleted},
      {"canceled", kStateCancelled},
      {"cancelled", kStateCancelled},
      {"timed_out", kStateTimedOut},
      {"incomplete", kStateIncomplete},
      {"failed", kStateFailed},
  };
  return table;
}

Result<std::optional<session::SessionRun>> RunOfMatch(std::string_view session_dir,
                                                      std::string_view run_id) {
  auto run = QUARN_TRY(session::GetSessionRunContext(Context::Background(), session_dir, run_id));
  // A match whose run cannot be found is an error, not "no run": the empty answer would tell the
  // caller that the key is unused.
  if (!run) return Fail("idempotency started event has no durable run");
  return run;
}

}  // namespace

Result<std::string> SessionRunEventSink::Record(const RunEvent& event) {
  if (event.SessionID.empty() || event.RunID.empty() || event.EventType.empty()) {
    return Fail("run event requires session ID, run ID, and event type");
  }
  session::SavedRunEvent saved =
      session::SaveSessionRunEvent(SessionDir, sessionRunEventFromRuntime(event));
  // The id counts only when the write succeeded; a failed write passes on the session layer's
  // error as it is.
  if (!saved.Written) return Fail(saved.Written.error());
  return saved.ID;
}

Result<std::string> SessionRunEventSink::RecordJSON(
    std::string_view session_id, std::string_view run_id, std::string_view event_type,
    std::string_view source, std::string_view status, std::string_view model, std::string_view mode,
    const std::optional<ordered_json>& data) {
  RunEvent event;
  event.SessionID = session_id;
  event.RunID = run_id;
  event.EventType = event_type;
  event.Source = source;
  event.Status = status;
  event.Model = model;
  event.Mode = mode;
  event.Timestamp = Time::Now();
  if (data) event.Data = WriteJSON(*data);
  return Record(event);
}

// For a run with IntentID "i1", RetryOf "r0" and Attempt 3, the data {"attempt":9} keeps its 9 and
// gains "intentId" and "retryOf".
std::string withRunAttemptData(std::string_view data, const DurableRun& run) {
  std::optional<ordered_json> object = DecodeObject(data);
  if (!object) return std::string(data);
  if (!run.IntentID.empty() && !object->contains("intentId")) (*object)["intentId"] = run.IntentID;
  if (!run.RetryOf.empty() && !object->contains("retryOf")) (*object)["retryOf"] = run.RetryOf;
  // An attempt number is added only for a run that has an intent, a predecessor or a positive
  // Attempt. With an intent and Attempt 0 it is written as 1, so the numbers added here start at
  // 1.
  const bool attempted = !run.IntentID.empty() || !run.RetryOf.empty() || run.Attempt > 0;
  if (attempted && !object->contains("attempt")) {
    (*object)["attempt"] = run.Attempt > 0 ? run.Attempt : 1;
  }
  // With nothing to add, the caller's own text goes back, so "" stays "" and does not become "{}".
  if (object->empty()) return std::string(data);
  return WriteJSON(*object);
}

// An entry id already in the data wins, but the object is still encoded anew, so spacing may
// differ from the input.
std::string withAssistantEntryData(std::string_view data, std::string_view entry_id) {
  if (entry_id.empty()) return std::string(data);
  std::optional<ordered_json> object = DecodeObject(data);
  if (!object) return std::string(data);
  if (!object->contains("assistantEntryId")) (*object)["assistantEntryId"] = entry_id;
  return WriteJSON(*object);
}

std::string withTerminalErrorInfo(std::string_view data, const ErrorInfo& info) {
  // Undecodable data is dropped here, unlike in the two helpers above, so that the error is
  // recorded whatever the data held.
  ordered_json object = DecodeObject(data).value_or(ordered_json::object());
  const ordered_json record = info;
  object["error"] = record;
  object["errorInfo"] = record;
  object["errorMessage"] = DisplayErrorMessage(info);
  return WriteJSON(object);
}

// An event of type "finished" with status "running" gives completed, since the status is not
// looked at. A type outside the table, such as "note", with status "terminalizing" gives
// cancelling.
std::optional<RunState> runStateFromEvent(const session::SessionRunEvent& event) {
  if (auto it = StateByType().find(event.EventType); it != StateByType().end()) {
    return RunState(it->second);
  }
  if (auto it = StateByStatus().find(event.Status); it != StateByStatus().end()) {
    return RunState(it->second);
  }
  return std::nullopt;
}

RunReplay ReplayRunEvents(const std::vector<session::SessionRunEvent>& events,
                          std::string_view run_id) {
  RunReplay replay;
  replay.RunID = run_id;
  for (const session::SessionRunEvent& event : events) {
    if (!run_id.empty() && event.RunID != run_id) continue;
    // The first accepted event with a session id supplies it; later events do not change it.
    if (replay.SessionID.empty()) replay.SessionID = event.SessionID;
    replay.Events.push_back(runEventFromSession(event));
    // Events without a state leave State and Terminal alone. Each stateful one sets both, so
    // Terminal can fall back to false: "finished" followed by a "note" with status "running" ends
    // as running, not terminal.
    if (std::optional<RunState> state = runStateFromEvent(event)) {
      replay.State = *state;
      replay.Terminal = isTerminalRunState(*state);
    }
  }
  return replay;
}

std::string IdempotencyKeyFingerprint(std::string_view key) {
  const std::string_view trimmed = TrimSpace(key);
  // A blank key gets no fingerprint, so it cannot be confused with a real key that was hashed.
  if (trimmed.empty()) return "";
  return "sha256:" + Sha256Hex(trimmed);
}

Result<std::optional<session::SessionRun>> FindIdempotentRun(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view key, std::string_view request_fingerprint, std::string_view scope) {
  // Trimmed once here, so the hash and the plain comparison further down work on the same text.
  const std::string trimmed(TrimSpace(key));
  if (session_dir.empty() || session_id.empty() || trimmed.empty()) return std::nullopt;
  // An empty scope means "submit", here and for stored events that name none.
  const std::string effective_scope = scope.empty() ? "submit" : std::string(scope);
  const std::string hash = IdempotencyKeyFingerprint(trimmed);

  auto submission =
      QUARN_TRY(session::GetRuntimeSubmission(ctx, session_dir, session_id, effective_scope, hash));
  if (submission) {
    // Fingerprints conflict only when both sides have one; a missing fingerprint on either side
    // accepts the match.
    if (!submission->RequestFingerprint.empty() && !request_fingerprint.empty() &&
        submission->RequestFingerprint != request_fingerprint) {
      return Fail(session::ErrRuntimeSubmissionKeyConflict);
    }
    return RunOfMatch(session_dir, submission->RunID);
  }

  // Only a run's "started" event carries its key.
  auto events =
      QUARN_TRY(session::ListSessionRunEventsContext(ctx, session_dir, session_id, "started"));
  // Walked from the back of the list. The first event that matches the key decides the result, be
  // it a run or a conflict, and earlier ones are not looked at.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Data.empty()) continue;
    std::optional<ordered_json> data = DecodeObject(it->Data);
    if (!data) continue;
    const std::string event_hash = StringMember(*data, "idempotencyKeyHash");
    // The stored hash is preferred; the plain key is compared only for an event without a hash.
    const bool matches =
        event_hash.empty() ? StringMember(*data, "idempotencyKey") == trimmed : event_hash == hash;
    if (!matches) continue;
    std::string event_scope = StringMember(*data, "idempotencyScope");
    if (event_scope.empty()) event_scope = "submit";
    // The reservation lookup takes the scope as part of its query, but here the key matches first.
    // An event without a scope, asked for with "retry", therefore compares "submit" with "retry"
    // and is a conflict.
    if (event_scope != effective_scope) return Fail(session::ErrRuntimeSubmissionKeyConflict);
    const std::string event_fingerprint = StringMember(*data, "requestFingerprint");
    if (!event_fingerprint.empty() && !request_fingerprint.empty() &&
        event_fingerprint != request_fingerprint) {
      return Fail(session::ErrRuntimeSubmissionKeyConflict);
    }
    return RunOfMatch(session_dir, it->RunID);
  }
  return std::nullopt;
}

Result<bool> AnnotateDurableRunError(const Context& ctx, std::string_view session_dir,
                                     std::string_view run_id, std::string_view error_text) {
  if (TrimSpace(run_id).empty() || TrimSpace(error_text).empty()) return false;
  auto run = QUARN_TRY(session::GetSessionRunContext(ctx, session_dir, run_id));
  if (!run) return false;
  // An error text already present is kept, so the first recorded cause is not replaced by a later
  // one.
  if (session::IsNonTerminalRunStatus(run->Status) || !TrimSpace(run->Error).empty()) return false;
  return session::AnnotateSessionRunError(session_dir, run_id, error_text);
}

// The two formats are tried in turn. Unreadable text is not reported as an error, so callers have
// to test for the zero time.
Time parseTimestamp(std::string_view text) {
  if (Result<Time> t = ParseRFC3339(text)) return *t;
  if (Result<Time> t = ParseDateTimeUTC(text)) return *t;
  return Time();
}

}  // namespace quarn::agentruntime::execution
