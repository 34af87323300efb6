// The server's session publish operations and the run and capability event records.
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/provider/message.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/capabilities.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

// ---- pure helpers ----

std::string requestFingerprint(const ordered_json& value) {
  // The hash covers the exact text WriteJSON produces, so whatever changes that text changes the
  // fingerprint. The prefix keeps the algorithm's name inside the stored value.
  return "sha256:" + Sha256Hex(WriteJSON(value));
}

// The status is trimmed and lower-cased first, so " Completed " counts as terminal, and both
// spellings of canceled are accepted. An empty or unknown status is not terminal, which lets
// recordSessionRunEvent go on to store the event.
bool isTerminalRunStatus(std::string_view status) {
  std::string s = ToLowerASCII(TrimSpace(status));
  return s == "failed" || s == "expired" || s == "canceled" || s == "cancelled" ||
         s == "completed" || s == "timed_out" || s == "incomplete";
}

// Matched exactly, without the trimming and case folding the status helpers apply:
// "Approval_Requested" is not a decision event.
bool isDecisionRunEventType(std::string_view event_type) {
  return event_type == "approval_requested" || event_type == "approval_resolved" ||
         event_type == "question_requested" || event_type == "question_resolved";
}

// Narrower than isTerminalRunStatus: "incomplete" and "expired" end a run but do not make it
// successful.
bool IsSuccessfulRunStatus(std::string_view status) {
  return ToLowerASCII(TrimSpace(status)) == "completed";
}

// An empty string stands for "no data": null, scalars, arrays and {} all give "". decodedData
// reads "" back as null, and the capability entry then leaves its "data" key out.
std::string rawEventData(const ordered_json& data) {
  if (!data.is_object() || data.empty()) return "";
  return WriteJSON(data);
}

namespace {

// Counted in bytes, not characters, and without the "..." that cutHostedText appends.
constexpr size_t kHostedTextLimit = 512;

// Text of exactly 512 bytes is returned whole. At 513 bytes or more it is cut to at most 512 and
// gains three dots, so the result never exceeds 515 bytes.
std::string cutHostedText(std::string_view text) {
  if (text.size() <= kHostedTextLimit) return std::string(text);
  // Cut at a character boundary, so the copy stays valid UTF-8.
  return std::string(TruncateUTF8(text, kHostedTextLimit)) + "...";
}

// An ErrorInfo carried in run-event data: an object that decodes and has a code.
std::optional<execution::ErrorInfo> errorInfoIn(const ordered_json& v) {
  if (!v.is_object()) return std::nullopt;
  execution::ErrorInfo info;
  // An object that decodes but has no code is not taken as a classified record. Callers then treat
  // it like an error of unknown shape.
  if (!ReadJSONValue(v, info) || info.Code.empty()) return std::nullopt;
  return info;
}

// The same record goes under both "error" and "errorInfo", replacing what was there, so a plain
// string in "error" does not survive. A second pass over the result finds the record again and
// needs no new classification.
ordered_json withErrorInfo(const ordered_json& data, const execution::ErrorInfo& info) {
  ordered_json copy = data;
  copy["error"] = info;
  copy["errorInfo"] = info;
  copy["errorMessage"] = execution::DisplayErrorMessage(info);
  return copy;
}

// The "error" of run-event data made into a classified record; the caller's data is copied.
ordered_json safeRunEventData(const std::string& session_dir,
                              const std::optional<quarn::session::SessionRun>& run,
                              const std::string& event_type, const ordered_json& data) {
  // The contains check must precede the lookup in the next statement, because operator[] on a
  // const JSON object requires the key to exist.
  if (!data.is_object() || data.empty() || !data.contains("error")) return data;
  const ordered_json& err = data["error"];
  // An error that is already a record is only spread over the three error keys. Nothing is written
  // to the stored run on this path; recordSessionRunEvent hands the record to the runtime
  // afterwards.
  if (auto info = errorInfoIn(err)) return withErrorInfo(data, *info);
  // Only non-blank text can be classified. A null, a blank string or an object without a code
  // passes through unchanged.
  if (!err.is_string() || TrimSpace(err.get<std::string>()).empty()) return data;
  // The phase is guessed from the event name without regard to case: "Remote_failed" gives
  // "transport", while "run_failed" contains neither word and gives "model".
  std::string lowered = ToLowerASCII(event_type);
  execution::ErrorClassificationOptions opts;
  opts.Phase =
      lowered.find("remote") != std::string::npos || lowered.find("transport") != std::string::npos
          ? "transport"
          : "model";
  opts.SideEffectState = "unknown";
  // Without a stored run the error is still classified, but the options carry no run id, intent or
  // attempt.
  if (run) {
    opts.RunID = run->ID;
    opts.IntentID = run->IntentID;
    opts.Attempt = run->Attempt;
  }
  execution::ErrorInfo info = execution::ClassifyError(Error(err.get<std::string>()), opts);
  // The classified error is also kept on the stored run. The result of that write is discarded, so
  // a failed write does not hold back the event itself.
  if (run) {
    ordered_json j = info;
    (void)quarn::session::UpdateSessionRunErrorInfo(session_dir, run->ID, WriteJSON(j));
  }
  return withErrorInfo(data, info);
}

// "errorInfo" is tried before "error", and a null or undecodable value falls through to the next
// key. With {"errorInfo": null, "error": {...}} the record under "error" is returned if it has a
// code; a plain string under "error" yields nothing.
std::optional<execution::ErrorInfo> runEventErrorInfo(const ordered_json& data) {
  if (!data.is_object()) return std::nullopt;
  for (const char* key : {"errorInfo", "error"}) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) continue;
    if (auto info = errorInfoIn(*it)) return info;
  }
  return std::nullopt;
}

// Empty and unparsable text both come back as null, so a caller needs a single check to decide
// whether there is data to show.
ordered_json decodedData(const std::string& raw) {
  if (raw.empty()) return nullptr;
  auto doc = ParseJSON(raw);
  return doc ? *doc : ordered_json(nullptr);
}

}  // namespace

// Builds a reduced copy of the item for run data: every string is cut by cutHostedText and
// metadata is filtered by key. A null item gives JSON null, not an empty object.
ordered_json safeHostedItemRunData(const provider::HostedItem* item) {
  if (!item) return nullptr;
  ordered_json out = ordered_json::object();
  out["id"] = cutHostedText(item->ID);
  out["type"] = cutHostedText(item->Type);
  out["status"] = cutHostedText(item->Status);
  out["outputIndex"] = item->OutputIndex;
  // Metadata outside this list is dropped, so a new key reaches the run data only once it is added
  // here.
  static constexpr std::string_view kKept[] = {"annotationType",   "title",  "start_index",
                                               "end_index",        "score",  "responseItemId",
                                               "responseItemType", "status", "tool"};
  ordered_json metadata = ordered_json::object();
  for (std::string_view key : kKept) {
    auto it = item->Metadata.find(key);
    if (it == item->Metadata.end()) continue;
    const ordered_json& v = it->second;
    // Booleans, numbers and null are copied as they are and strings are cut. An object or array
    // under a kept key is dropped, since nothing here would limit its size.
    if (v.is_null() || v.is_boolean() || v.is_number()) {
      metadata[std::string(key)] = v;
    } else if (v.is_string()) {
      metadata[std::string(key)] = cutHostedText(v.get<std::string>());
    }
  }
  // "metadata" is absent when no key survived the filter; readers must not expect an empty object.
  if (!metadata.empty()) out["metadata"] = SortKeys(metadata);
  return out;
}

// ---- the server's publish operations ----

// The broker is made with the server and never replaced, so publishers reach it without the
// server's lock: a lock here would join every session's publications into one queue.
std::shared_ptr<broker::EventBroker> Server::getEventBroker() { return broker_; }

void Server::publishSessionStreamEvent(const std::string& session_id, const std::string& event_name,
                                       ordered_json data) {
  std::string run_id;
  if (data.is_object()) {
    // A missing or non-string "runId" is no error; the event then goes out with an empty run id.
    if (auto it = data.find("runId"); it != data.end() && it->is_string()) {
      run_id = it->get<std::string>();
    }
  }
  // run_id is its own copy of the string, so it stays valid when data is moved away in the same
  // call.
  getEventBroker()->PublishRawJSON(session_id, run_id, event_name, std::move(data));
}

// Always passes an empty run id, even when data holds a "runId". The capability and expert change
// records go out this way, as they belong to the session.
void Server::publishSessionStreamRecord(const std::string& session_id,
                                        const std::string& event_name, ordered_json data) {
  getEventBroker()->PublishRawJSON(session_id, "", event_name, std::move(data));
}

// With a session directory the stored execution is the sole source: a failed inspection or a
// missing active run returns "" without asking the pool. The pool's in-memory session is consulted
// only when there is no directory.
std::string Server::activeRunIDForSession(const std::string& session_id) {
  if (session_id.empty()) return "";
  if (std::string dir = SessionDir(); !dir.empty()) {
    auto [snapshot, st] = execution::InspectSessionExecution(dir, session_id);
    if (!st || !snapshot.ActiveRun) return "";
    return snapshot.ActiveRun->ID;
  }
  if (auto s = pool().Get(session_id)) return s->ActiveRunID();
  return "";
}

namespace {
// A value of another type counts as unset and is replaced. When the fallback is empty too, nothing
// is written, so an absent key stays absent.
void fillUnlessSet(ordered_json& event, const char* key, const std::string& value) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string() || it->get<std::string>().empty()) {
    if (!value.empty()) event[key] = value;
  }
}
std::string stringField(const ordered_json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

// The event is filled in place, so the caller sees the added fields after the call. Values it
// already set as non-empty strings are kept.
void Server::publishToolEvent(const std::string& session_id, ordered_json& event) {
  if (session_id.empty() || !event.is_object()) return;
  fillUnlessSet(event, "sessionId", session_id);
  // Tested before the call because arguments are evaluated first: otherwise each event would look
  // up the active run even when it names its own.
  if (stringField(event, "runId").empty())
    fillUnlessSet(event, "runId", activeRunIDForSession(session_id));
  fillUnlessSet(event, "timestamp", FormatRFC3339Nano(Time::Now()));
  getEventBroker()->PublishToolEvent(session_id, stringField(event, "runId"), event);
}

// Follows the same steps as publishToolEvent, but the session id goes under "x_session_id" here.
void Server::publishTranscriptEvent(const std::string& session_id, ordered_json& event) {
  if (session_id.empty() || !event.is_object()) return;
  fillUnlessSet(event, "x_session_id", session_id);
  if (stringField(event, "runId").empty())
    fillUnlessSet(event, "runId", activeRunIDForSession(session_id));
  fillUnlessSet(event, "timestamp", FormatRFC3339Nano(Time::Now()));
  getEventBroker()->PublishTranscriptEvent(session_id, stringField(event, "runId"), event);
}

// The ids are taken as given, with no lookup of the active run, so the caller must pass the id of
// the run that ended.
void Server::publishSessionStreamDone(const std::string& session_id, const std::string& run_id,
                                      const std::string& status) {
  getEventBroker()->PublishDone(session_id, run_id,
                                {{"sessionId", session_id},
                                 {"runId", run_id},
                                 {"status", status},
                                 {"timestamp", FormatRFC3339Nano(Time::Now())}});
}

// ---- capability events ----

Status Server::persistSessionCapabilitiesWithEvents(
    const APISessionPtr& session, const std::string& source, const std::string& actor,
    const std::string& run_id, const ordered_json& data, const capabilitySnapshot& previous) {
  // Persisting comes first: if it fails, no event announces a change that was not saved.
  QUARN_TRY(persistSessionCapabilities(session));
  return recordSessionCapabilityChanges(session, source, actor, run_id, data, previous);
}

Status Server::recordSessionCapabilityChanges(const APISessionPtr& session,
                                              const std::string& source, const std::string& actor,
                                              const std::string& run_id, const ordered_json& data,
                                              const capabilitySnapshot& previous) {
  std::string dir = SessionDir();
  if (dir.empty() || !session || session->ID.empty()) return Ok();
  // `previous` must have been taken before the change, as it is compared with the session's
  // present state. Turning webSearch off and multiAgent on yields two events, multiAgent "false"
  // to "true" first, following the order of values().
  auto before = previous.values();
  auto after = snapshotOf(*session).values();
  std::string raw = rawEventData(data);
  // Both lists come from values(), which fixes names and order, so the same index means the same
  // capability in each.
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].second == after[i].second) continue;
    quarn::session::SessionCapabilityEvent ev;
    ev.SessionID = session->ID;
    ev.RunID = run_id;
    ev.EventType = "changed";
    ev.Source = source;
    ev.Actor = actor;
    ev.Capability = before[i].first;
    ev.OldValue = before[i].second;
    ev.NewValue = after[i].second;
    ev.Timestamp = Time::Now();
    ev.Data = raw;
    // Saved before publishing because the entry needs the stored id. A failure ends the loop,
    // while events of earlier capabilities stay saved and published.
    auto saved = quarn::session::SaveSessionCapabilityEvent(dir, ev);
    if (!saved) return Fail(Wrap(saved.Written.error(), "save capability event"));
    ordered_json entry = ordered_json::object();
    entry["id"] = saved.ID;
    entry["sessionId"] = ev.SessionID;
    if (!ev.RunID.empty()) entry["runId"] = ev.RunID;
    entry["eventType"] = ev.EventType;
    if (!ev.Source.empty()) entry["source"] = ev.Source;
    if (!ev.Actor.empty()) entry["actor"] = ev.Actor;
    entry["capability"] = ev.Capability;
    entry["oldValue"] = ev.OldValue;
    entry["newValue"] = ev.NewValue;
    entry["timestamp"] = FormatRFC3339Nano(ev.Timestamp.UTC());
    if (ordered_json d = decodedData(raw); !d.is_null()) entry["data"] = d;
    publishSessionStreamRecord(session->ID, "capability_event", entry);
    // Each change goes out twice: above as a session record without a run id, and here as a
    // capability event tied to the run.
    getEventBroker()->PublishCapabilityEvent(session->ID, run_id, entry);
  }
  return Ok();
}

// ---- run events ----

Status Server::recordSessionRunEvent(const APISessionPtr& session, const std::string& run_id,
                                     const std::string& event_type, const std::string& status,
                                     ordered_json data, std::string source, std::string model,
                                     std::string mode) {
  std::string dir = SessionDir();
  // With nowhere to store the event or nothing to attach it to, the call succeeds without doing
  // anything.
  if (dir.empty() || !session || session->ID.empty() || run_id.empty()) return Ok();
  auto runtime = session->ensureExecution();
  std::optional<quarn::session::SessionRun> row;
  // A failed lookup is tolerated: row stays empty and the caller's source, model and mode are
  // used.
  if (auto got = quarn::session::GetSessionRunContext(Context::Background(), dir, run_id)) {
    row = *got;
  }
  if (row) {
    // Precedence differs by field. A non-blank stored source or mode overrides the argument,
    // whereas the stored model only fills in for a blank one.
    if (!TrimSpace(row->Source).empty()) source = row->Source;
    if (!TrimSpace(row->Mode).empty()) mode = row->Mode;
    if (TrimSpace(model).empty()) model = row->Model;
  }
  // The canonical identity: the policy's mode, and the channel's source for a bound session.
  auto [policy, resolved_mode] = QUARN_TRY(resolveSessionPolicy(session, mode));
  mode = resolved_mode;
  if (policy.Source == "wechat" || policy.Source == "feishu") source = policy.Source;

  // Must run before runEventErrorInfo, which recognizes records only; a plain error string has to
  // be classified first.
  data = safeRunEventData(dir, row, event_type, data);
  if (auto info = runEventErrorInfo(data)) {
    auto [completed, st] = runtime->RecordErrorInfo(*info);
    if (!st) return Fail(Wrap(st.error(), "persist run error info"));
    // The runtime may return a fuller record than it was given, so the event carries the returned
    // one.
    data = withErrorInfo(data, completed);
  }
  // A durable run writes its own terminal event when it finishes. Decision events are kept
  // whatever their status: a cleared approval must end resolved in the durable log.
  if (row && session->isDurableRun(run_id) && isTerminalRunStatus(status) &&
      !isDecisionRunEventType(event_type)) {
    // Reached after RecordErrorInfo, so the error is recorded even though this event is not.
    return Ok();
  }

  execution::RunEvent ev;
  ev.SessionID = session->ID;
  ev.RunID = run_id;
  ev.EventType = event_type;
  ev.Source = source;
  ev.Status = status;
  ev.Model = model;
  ev.Mode = mode;
  ev.Timestamp = Time::Now();
  ev.Data = rawEventData(data);
  // The sink stores the event and publishes it to the session's followers.
  installRunEventSink(session);
  // Needs the sink installed just above, since storing and publishing both happen there.
  auto id = runtime->RecordEvent(ev);
  if (!id) return Fail(Wrap(id.error(), "save run event"));
  return Ok();
}

}  // namespace quarn::serve::openaiapi
