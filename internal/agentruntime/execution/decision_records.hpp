// The durable form of decisions: each request and each answer is one decision run event whose
// data carries a DecisionRecord. Building and decoding those events, loading the records of a
// session or a run, replaying them into the decisions still open at a moment, and finding the
// expired ones. Stateless; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/records.hpp"
#include "internal/agentruntime/execution/store.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::execution {

inline constexpr std::string_view kDecisionStatusPending = "pending";
inline constexpr std::string_view kDecisionStatusRequested = "requested";
inline constexpr std::string_view kDecisionStatusTimedOut = "timed_out";

/// One state of one decision. JSON keys in field order: id, sessionId, runId, kind, status,
/// value (left out when empty), payload (raw JSON text, left out when empty), createdAt,
/// expiresAt (both always written; the zero time means no deadline).
struct DecisionRecord {
  std::string ID{};
  std::string SessionID{};
  std::string RunID{};
  DecisionKind Kind{};
  std::string Status{};
  std::string Value{};
  std::string Payload{};  // JSON text as the writer encoded it
  Time CreatedAt{};
  Time ExpiresAt{};
  friend bool operator==(const DecisionRecord&, const DecisionRecord&) = default;
};
void to_json(ordered_json& j, const DecisionRecord& record);
/// Reads a record over `out` (present keys replace, absent keep).
[[nodiscard]] Status ReadOver(const ordered_json& value, DecisionRecord& out);

/// "pending" or "requested".
bool IsOpenDecisionStatus(std::string_view status);

/// A request record ("pending") with the payload encoded (an absent payload, JSON null, is
/// stored as "null") and the deadline (zero for none).
[[nodiscard]] Result<DecisionRecord> NewDecisionRequestRecordWithDeadline(
    const DecisionRequest& request, const ordered_json& payload, Time deadline);
/// A resolution record: identity from the request, status and value from the resolution; no
/// deadline.
[[nodiscard]] Result<DecisionRecord> NewDecisionResolutionRecord(
    const DecisionRequest& request, const DecisionResolution& resolution,
    const ordered_json& payload);
/// "pending" makes a request record with the deadline; any other status a resolution record
/// (the deadline dropped).
[[nodiscard]] Result<DecisionRecord> NewDecisionRecord(const DecisionRequest& request,
                                                       std::string_view status,
                                                       std::string_view value,
                                                       const ordered_json& payload, Time deadline);

/// {"decision": record}.
ordered_json DecisionEventEnvelope(const DecisionRecord& record);
/// {"decision": record, "payload": payload}.
ordered_json DecisionEventFields(const DecisionRecord& record, const ordered_json& payload);

/// What a writer gives to build one decision event (the request's callback is ignored).
struct DecisionEventInput {
  DecisionRequest Request;
  std::string Status;
  std::string Value;
  ordered_json Payload;  // null when absent
  Time ExpiresAt;        // zero for none
  std::string Source;
  std::string Model;
  std::string Mode;
};

/// The "decision_<status>" run event of the input, its data {"decision", "payload"}.
[[nodiscard]] Result<RunEvent> BuildDecisionEvent(const DecisionEventInput& input);
/// Builds the event and stores it through `sink`; an empty id and no error without a sink.
[[nodiscard]] Result<std::string> RecordDecisionEvent(RunEventSink* sink,
                                                      const DecisionEventInput& input);

/// The record an event carries, when its type is a decision type, its data is an object whose
/// "decision" decodes and has an id; an empty session or run id is taken from the event.
std::pair<DecisionRecord, bool> DecodeDecisionEvent(const quarn::session::SessionRunEvent& event);

/// The decision records of a session's run events, in event order. An empty session id or a
/// folder without a database gives an empty list; listing errors are returned unchanged.
[[nodiscard]] Result<std::vector<DecisionRecord>> LoadDecisionRecordsContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id);
/// The same, only the run's records (every run's when `run_id` is empty).
[[nodiscard]] Result<std::vector<DecisionRecord>> LoadRunDecisionRecordsContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view run_id);
[[nodiscard]] Result<std::vector<DecisionRecord>> LoadDecisionRecords(std::string_view session_dir,
                                                                      std::string_view session_id);
[[nodiscard]] Result<std::vector<DecisionRecord>> LoadRunDecisionRecords(
    std::string_view session_dir, std::string_view session_id, std::string_view run_id);

using DecisionRecordMap = std::map<std::string, DecisionRecord, std::less<>>;
/// The decisions open at `at`: the latest record of each id whose last record is open and
/// whose deadline (if any) is after `at`. Records are taken in list order; empty ids skipped.
DecisionRecordMap ReplayDecisionsAt(const std::vector<DecisionRecord>& records, Time at);
DecisionRecordMap ReplayDecisions(const std::vector<DecisionRecord>& records);
/// The open decisions (latest record per id) whose deadline is set and not after `at`.
std::vector<DecisionRecord> ExpiredDecisions(const std::vector<DecisionRecord>& records, Time at);

}  // namespace quarn::agentruntime::execution
