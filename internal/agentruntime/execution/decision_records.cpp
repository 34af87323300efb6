/*
 * Turns decisions into run events and back, and folds a history of such events into the decisions
 * that are still open. On the way out, the record builders feed BuildDecisionEvent, which wraps
 * the record in JSON, and RecordDecisionEvent hands the result to a sink. On the way in, the
 * loaders list a session's events and decode the ones that carry a record. The replay functions
 * then walk that list in order, so the last record of an id decides its state.
 * DecisionService::Rehydrate uses this replay to refill its pending map under the service mutex.
 */
#include "internal/agentruntime/execution/decision_records.hpp"

#include <algorithm>

#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::execution {

void to_json(ordered_json& j, const DecisionRecord& record) {
  j = ordered_json::object();
  j["id"] = record.ID;
  j["sessionId"] = record.SessionID;
  j["runId"] = record.RunID;
  j["kind"] = record.Kind;
  j["status"] = record.Status;
  if (!record.Value.empty()) j["value"] = record.Value;
  // RawJSON embeds the stored text as JSON, not as a quoted string, so a payload of
  // {"tool":"bash"} appears as a nested object. A payload of "null" is not empty text and is
  // therefore still written.
  if (!record.Payload.empty()) j["payload"] = RawJSON(record.Payload);
  j["createdAt"] = record.CreatedAt;
  j["expiresAt"] = record.ExpiresAt;
}

// Fields are read straight into `out` one after another, and the first failure returns at once.
// After an error `out` can hold a mix of new and old fields, so callers should discard it.
Status ReadOver(const ordered_json& value, DecisionRecord& out) {
  if (!value.is_object()) return Fail("decision record is not a JSON object");
  QUARN_TRY(ReadField(value, "id", out.ID));
  QUARN_TRY(ReadField(value, "sessionId", out.SessionID));
  QUARN_TRY(ReadField(value, "runId", out.RunID));
  QUARN_TRY(ReadField(value, "kind", out.Kind));
  QUARN_TRY(ReadField(value, "status", out.Status));
  QUARN_TRY(ReadField(value, "value", out.Value));
  if (auto it = value.find("payload"); it != value.end()) {
    // A value that still holds raw text is copied as it stands; a parsed value has to be encoded
    // again. Either way Payload ends up as JSON text, the form to_json expects.
    if (auto raw = RawJSONText(*it)) {
      out.Payload = std::string(*raw);
    } else {
      out.Payload = WriteJSON(*it);
    }
  }
  QUARN_TRY(ReadField(value, "createdAt", out.CreatedAt));
  QUARN_TRY(ReadField(value, "expiresAt", out.ExpiresAt));
  return Ok();
}

bool IsOpenDecisionStatus(std::string_view status) {
  return status == kDecisionStatusPending || status == kDecisionStatusRequested;
}

namespace {

DecisionRecord recordIdentity(const DecisionRequest& request) {
  // Only the identity is copied. The callback has no durable form, and the fields left out start
  // empty or zero, which is how a resolution record ends up without a deadline.
  return DecisionRecord{.ID = request.ID,
                        .SessionID = request.SessionID,
                        .RunID = request.RunID,
                        .Kind = request.Kind};
}

}  // namespace

Result<DecisionRecord> NewDecisionRequestRecordWithDeadline(const DecisionRequest& request,
                                                            const ordered_json& payload,
                                                            Time deadline) {
  DecisionRecord record = recordIdentity(request);
  record.Status = std::string(kDecisionStatusPending);
  record.Payload = WriteJSON(payload);
  record.CreatedAt = Time::Now();
  record.ExpiresAt = deadline;
  return record;
}

Result<DecisionRecord> NewDecisionResolutionRecord(const DecisionRequest& request,
                                                   const DecisionResolution& resolution,
                                                   const ordered_json& payload) {
  DecisionRecord record = recordIdentity(request);
  record.Status = resolution.Status;
  record.Value = resolution.Value;
  record.Payload = WriteJSON(payload);
  record.CreatedAt = Time::Now();
  return record;
}

Result<DecisionRecord> NewDecisionRecord(const DecisionRequest& request, std::string_view status,
                                         std::string_view value, const ordered_json& payload,
                                         Time deadline) {
  // `value` is not passed on in this branch, since a request has no answer yet.
  if (status == kDecisionStatusPending) {
    return NewDecisionRequestRecordWithDeadline(request, payload, deadline);
  }
  return NewDecisionResolutionRecord(request,
                                     DecisionResolution{.ID = request.ID,
                                                        .Kind = request.Kind,
                                                        .Status = std::string(status),
                                                        .Value = std::string(value)},
                                     payload);
}

ordered_json DecisionEventEnvelope(const DecisionRecord& record) {
  ordered_json data = ordered_json::object();
  // The assignment goes through to_json above, so the record's own payload is nested inside
  // "decision".
  data["decision"] = record;
  return data;
}

ordered_json DecisionEventFields(const DecisionRecord& record, const ordered_json& payload) {
  ordered_json data = DecisionEventEnvelope(record);
  // The payload now appears twice in the event data: inside the record and here at the top level,
  // after "decision".
  data["payload"] = payload;
  return data;
}

Result<RunEvent> BuildDecisionEvent(const DecisionEventInput& input) {
  DecisionRecord record = QUARN_TRY(NewDecisionRecord(input.Request, input.Status, input.Value,
                                                      input.Payload, input.ExpiresAt));
  RunEvent event;
  event.SessionID = input.Request.SessionID;
  event.RunID = input.Request.RunID;
  // The type is derived from the record's status, so "pending" gives "decision_pending".
  // DecodeDecisionEvent checks the type before it looks at the data, so a new status must yield a
  // type that IsDecisionEventType accepts.
  event.EventType = "decision_" + record.Status;
  event.Source = input.Source;
  event.Model = input.Model;
  event.Mode = input.Mode;
  event.Status = record.Status;
  // This is a second clock reading, so the event time can be slightly later than the record's
  // CreatedAt.
  event.Timestamp = Time::Now();
  event.Data = WriteJSON(DecisionEventFields(record, input.Payload));
  return event;
}

Result<std::string> RecordDecisionEvent(RunEventSink* sink, const DecisionEventInput& input) {
  // The event is built before the sink is checked, so a build error is reported even when there is
  // no sink.
  RunEvent event = QUARN_TRY(BuildDecisionEvent(input));
  if (!sink) return std::string();
  return sink->Record(event);
}

std::pair<DecisionRecord, bool> DecodeDecisionEvent(const session::SessionRunEvent& event) {
  if (!session::IsDecisionEventType(event.EventType)) return {{}, false};
  // Number text is kept because ReadOver may write the payload back out as text.
  auto data = ParseJSON(event.Data, {.keep_number_text = true});
  if (!data || !data->is_object()) return {{}, false};
  auto it = data->find("decision");
  if (it == data->end()) return {{}, false};
  DecisionRecord record;
  if (!::quarn::ReadJSONValue(*it, record) || record.ID.empty()) return {{}, false};
  // The event's ids only fill gaps; ids stored in the record itself win.
  if (record.SessionID.empty()) record.SessionID = event.SessionID;
  if (record.RunID.empty()) record.RunID = event.RunID;
  return {std::move(record), true};
}

Result<std::vector<DecisionRecord>> LoadDecisionRecordsContext(const Context& ctx,
                                                               std::string_view session_dir,
                                                               std::string_view session_id) {
  if (session_id.empty()) return std::vector<DecisionRecord>{};
  auto events = QUARN_TRY(session::ListSessionRunEventsContext(ctx, session_dir, session_id));
  std::vector<DecisionRecord> records;
  for (const session::SessionRunEvent& event : events) {
    // An event that does not decode is skipped, so one malformed entry does not fail the whole
    // load.
    auto [record, found] = DecodeDecisionEvent(event);
    if (found) records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<DecisionRecord>> LoadRunDecisionRecordsContext(const Context& ctx,
                                                                  std::string_view session_dir,
                                                                  std::string_view session_id,
                                                                  std::string_view run_id) {
  auto records = QUARN_TRY(LoadDecisionRecordsContext(ctx, session_dir, session_id));
  if (run_id.empty()) return records;
  // The filter runs after decoding, when missing run ids have been filled in from the event, so
  // records stored without their own run id are matched too. The remaining records keep their
  // order, which replay depends on.
  std::erase_if(records, [&](const DecisionRecord& r) { return r.RunID != run_id; });
  return records;
}

Result<std::vector<DecisionRecord>> LoadDecisionRecords(std::string_view session_dir,
                                                        std::string_view session_id) {
  return LoadDecisionRecordsContext(Context::Background(), session_dir, session_id);
}

Result<std::vector<DecisionRecord>> LoadRunDecisionRecords(std::string_view session_dir,
                                                           std::string_view session_id,
                                                           std::string_view run_id) {
  return LoadRunDecisionRecordsContext(Context::Background(), session_dir, session_id, run_id);
}

namespace {

// The latest open record per id; with `at`, records whose deadline has come count as closed.
DecisionRecordMap replay(const std::vector<DecisionRecord>& records, const Time* at) {
  DecisionRecordMap open;
  for (const DecisionRecord& record : records) {
    if (record.ID.empty()) continue;
    // The deadline itself already counts as expired: with a deadline of 10, a moment of 9 is still
    // open and 10 is not. A zero deadline never expires.
    bool expired = at != nullptr && !record.ExpiresAt.IsZero() && !(*at < record.ExpiresAt);
    if (IsOpenDecisionStatus(record.Status) && !expired) {
      open.insert_or_assign(record.ID, record);
    } else {
      // An expired open record also removes an earlier open one of the same id, so an older record
      // without a deadline cannot keep the decision open.
      open.erase(record.ID);
    }
  }
  return open;
}

}  // namespace

DecisionRecordMap ReplayDecisionsAt(const std::vector<DecisionRecord>& records, Time at) {
  return replay(records, &at);
}

DecisionRecordMap ReplayDecisions(const std::vector<DecisionRecord>& records) {
  return ReplayDecisionsAt(records, Time::Now());
}

std::vector<DecisionRecord> ExpiredDecisions(const std::vector<DecisionRecord>& records, Time at) {
  std::vector<DecisionRecord> expired;
  // Replaying without a moment keeps overdue decisions in the map; with one they would be dropped
  // before the test below could find them. The result comes out in id order.
  for (auto& [id, record] : replay(records, nullptr)) {
    if (!record.ExpiresAt.IsZero() && !(at < record.ExpiresAt)) expired.push_back(record);
  }
  return expired;
}

std::pair<std::vector<DecisionRequest>, Status> DecisionService::Rehydrate(
    const std::vector<DecisionRecord>& records) {
  // Replay uses the current time, so overdue decisions are not reopened. It works only on the
  // argument and therefore runs before the mutex is taken.
  DecisionRecordMap open = ReplayDecisions(records);  // keys already ascend by byte order
  std::vector<DecisionRequest> result;
  std::lock_guard lock(mu_);
  for (const auto& [id, record] : open) {
    if (auto it = pending_.find(id); it != pending_.end()) {
      const DecisionRequest& existing = it->second;
      if (existing.RunID != record.RunID || existing.SessionID != record.SessionID ||
          existing.Kind != record.Kind) {
        // Nothing is rolled back. If "a" was added and "b" conflicts, "a" stays pending and is
        // returned along with the error.
        return {std::move(result),
                Fail(Errorf("rehydrated decision conflicts with pending decision: %s", id))};
      }
      result.push_back(existing);
      continue;
    }
    DecisionRequest request{
        .ID = record.ID, .RunID = record.RunID, .SessionID = record.SessionID, .Kind = record.Kind};
    // Only the pending entry is created; a front end has to call Bind before an answer can reach
    // it.
    pending_.emplace(id, request);
    result.push_back(std::move(request));
  }
  return {std::move(result), Ok()};
}

}  // namespace quarn::agentruntime::execution
