/*
 * Holds the rules for a run's status and converts runs between their struct, their database row
 * and their listing JSON. The status lists feed both the membership tests and the table of allowed
 * predecessors. The row conversions copy the JSON columns unchecked, and validity is dealt with
 * when a run is written as JSON, where unusable text becomes {}. Delivery plans are written by the
 * overloads at the end, which the run's own overload relies on.
 */
#include "internal/session/run.hpp"

#include <algorithm>

#include "internal/dao/run_status.hpp"
#include "internal/session/ids.hpp"

namespace quarn::session {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The fallback runs first, so the text handed to RawJSON is a valid document even when the column
// was empty or damaged.
ordered_json EmbeddedJSON(std::string_view text) { return RawJSON(JSONOrEmptyObject(text)); }

ordered_json OptionalTime(const std::optional<Time>& t) {
  if (!t) return nullptr;
  ordered_json j = *t;
  return j;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference may be
// kept. Its content comes from the dao layer, and a new non-terminal status has to be added there.
const std::vector<std::string>& NonTerminalRunStatuses() {
  static const std::vector<std::string> list = dao::NonTerminalSessionRunStatuses();
  return list;
}

// "cancelled" and "canceled" both count as ended, but they stay two separate statuses: a run in
// one cannot move to the other.
const std::vector<std::string>& TerminalRunStatuses() {
  static const std::vector<std::string> list = {
      std::string(kRunCompleted), std::string(kRunIncomplete), std::string(kRunExpired),
      std::string(kRunFailed),    std::string(kRunCancelled),  std::string(kRunCanceled),
      std::string(kRunTimedOut)};
  return list;
}

// An unknown status is in neither list, so a false result here does not mean that the run has
// ended.
bool IsNonTerminalRunStatus(std::string_view status) {
  return Contains(NonTerminalRunStatuses(), status);
}

bool IsTerminalRunStatus(std::string_view status) {
  return Contains(TerminalRunStatuses(), status);
}

// Answers backwards, from the wanted status to the ones it may follow. For "queued" it gives
// "created" and "queued", so a running run cannot be queued again. Each list contains the status
// itself, which lets the same change be applied twice.
std::vector<std::string> allowedRunPredecessors(std::string_view status) {
  const auto list = [](std::initializer_list<std::string_view> items) {
    return std::vector<std::string>(items.begin(), items.end());
  };
  if (status == kRunCreated) return list({kRunCreated});
  if (status == kRunQueued) return list({kRunCreated, kRunQueued});
  if (status == kRunRunning) {
    // Cancelling and terminalizing are left out on purpose: a run that has begun to stop cannot
    // return to running.
    return list(
        {kRunCreated, kRunQueued, kRunRunning, kRunWaitingForApproval, kRunWaitingForQuestion});
  }
  // One kind of waiting does not lead straight to the other; the run has to pass through running
  // in between.
  if (status == kRunWaitingForApproval) return list({kRunRunning, kRunWaitingForApproval});
  if (status == kRunWaitingForQuestion) return list({kRunRunning, kRunWaitingForQuestion});
  if (status == kRunCancelling) {
    return list({kRunCreated, kRunQueued, kRunRunning, kRunWaitingForApproval,
                 kRunWaitingForQuestion, kRunCancelling});
  }
  // The full non-terminal list includes cancelling and terminalizing itself, so a run being
  // cancelled can still move on to this step.
  if (status == kRunTerminalizing) return NonTerminalRunStatuses();
  if (IsTerminalRunStatus(status)) {
    // Works on a copy, because the shared list must not grow. "completed" gets the seven
    // non-terminal statuses and itself, and a failed run therefore cannot become completed.
    std::vector<std::string> out = NonTerminalRunStatuses();
    out.emplace_back(status);
    return out;
  }
  return {std::string(status)};
}

const std::string& nonTerminalSessionRunStatusSQL() {
  return dao::nonTerminalSessionRunStatusSQL();
}

std::string formatSessionTime(const Time& t) { return FormatRFC3339Nano(t); }

bool IsValidJSONText(std::string_view text) {
  // Empty text is turned away before parsing. For other text the whole document is parsed and the
  // result thrown away, so the cost grows with its size.
  if (text.empty()) return false;
  return ParseJSON(text).has_value();
}

std::string JSONOrEmptyObject(std::string_view text) {
  if (!IsValidJSONText(text)) return "{}";
  return std::string(text);
}

// Does not read run.FinishedAt: a caller that has a finish time must pass its text, or the column
// becomes NULL. The fields after ContextUsage have no column here and are not carried over.
dao::SessionRunRecord sessionRunRecord(const SessionRun& run,
                                       std::optional<std::string> finished_at) {
  dao::SessionRunRecord row;
  row.ID = run.ID;
  row.SessionID = run.SessionID;
  row.IntentID = run.IntentID;
  row.RetryOf = run.RetryOf;
  row.Attempt = run.Attempt;
  row.WorkDir = run.WorkDir;
  row.Source = run.Source;
  row.Model = run.Model;
  row.Mode = run.Mode;
  row.Status = run.Status;
  row.StartedAt = formatSessionTime(run.StartedAt);
  row.UpdatedAt = formatSessionTime(run.UpdatedAt);
  row.FinishedAt = std::move(finished_at);
  row.Error = run.Error;
  row.ErrorInfoJSON = run.ErrorInfo;
  row.ProgressJSON = run.Progress;
  row.UsageJSON = run.Usage;
  row.ContextUsageJSON = run.ContextUsage;
  return row;
}

SessionRun sessionRunFromRecord(const dao::SessionRunRecord& row) {
  SessionRun run;
  run.ID = row.ID;
  run.SessionID = row.SessionID;
  run.IntentID = row.IntentID;
  run.RetryOf = row.RetryOf;
  run.Attempt = row.Attempt;
  run.WorkDir = row.WorkDir;
  run.Source = row.Source;
  run.Model = row.Model;
  run.Mode = row.Mode;
  run.Status = row.Status;
  run.StartedAt = parseSessionTimestamp(row.StartedAt);
  run.UpdatedAt = parseSessionTimestamp(row.UpdatedAt);
  // Empty text is treated like NULL. Parsing it would set FinishedAt to some time, and an
  // unfinished run would look finished.
  if (row.FinishedAt && !row.FinishedAt->empty()) {
    run.FinishedAt = parseSessionTimestamp(*row.FinishedAt);
  }
  run.Error = row.Error;
  run.ErrorInfo = row.ErrorInfoJSON;
  run.Progress = row.ProgressJSON;
  run.Usage = row.UsageJSON;
  run.ContextUsage = row.ContextUsageJSON;
  return run;
}

// The order of the assignments is the order of the keys in the output, because ordered_json keeps
// insertion order. Moving a line changes the listing.
void to_json(ordered_json& j, const SessionRun& run) {
  j = ordered_json::object();
  j["ID"] = run.ID;
  j["SessionID"] = run.SessionID;
  j["IntentID"] = run.IntentID;
  j["RetryOf"] = run.RetryOf;
  j["Attempt"] = run.Attempt;
  j["WorkDir"] = run.WorkDir;
  j["Source"] = run.Source;
  j["Model"] = run.Model;
  j["Mode"] = run.Mode;
  j["Status"] = run.Status;
  j["StartedAt"] = run.StartedAt;
  j["UpdatedAt"] = run.UpdatedAt;
  j["FinishedAt"] = OptionalTime(run.FinishedAt);
  j["Error"] = run.Error;
  j["ErrorInfo"] = EmbeddedJSON(run.ErrorInfo);
  j["Progress"] = EmbeddedJSON(run.Progress);
  j["Usage"] = EmbeddedJSON(run.Usage);
  j["ContextUsage"] = EmbeddedJSON(run.ContextUsage);
  j["InputResourceIDs"] = run.InputResourceIDs;
  j["SubmissionKeyHash"] = run.SubmissionKeyHash;
  j["SubmissionScope"] = run.SubmissionScope;
  j["SubmissionFingerprint"] = run.SubmissionFingerprint;
  j["UserEntryID"] = run.UserEntryID;
  // Both branches are wrapped in ordered_json to give the conditional one type; an absent message
  // is written as null and its key stays.
  j["UserMessage"] = run.UserMessage ? ordered_json(*run.UserMessage) : ordered_json(nullptr);
  j["AssistantEntryID"] = run.AssistantEntryID;
  j["AssistantMessage"] =
      run.AssistantMessage ? ordered_json(*run.AssistantMessage) : ordered_json(nullptr);
  j["DeliveryPlan"] = run.DeliveryPlan ? ordered_json(*run.DeliveryPlan) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const DeliveryIntent& v) {
  j = ordered_json::object();
  j["ID"] = v.ID;
  j["SessionID"] = v.SessionID;
  j["RunID"] = v.RunID;
  j["Platform"] = v.Platform;
  j["TargetID"] = v.TargetID;
  j["ReplyMessageID"] = v.ReplyMessageID;
  // Stored as text like the run's JSON fields, with the same fallback to {}.
  j["TransportContext"] = EmbeddedJSON(v.TransportContext);
  j["Status"] = v.Status;
  j["CreatedAt"] = v.CreatedAt;
  j["UpdatedAt"] = v.UpdatedAt;
}

void to_json(ordered_json& j, const DeliveryOperation& v) {
  j = ordered_json::object();
  j["ID"] = v.ID;
  j["IntentID"] = v.IntentID;
  j["OperationKey"] = v.OperationKey;
  j["ArtifactID"] = v.ArtifactID;
  j["OperationKind"] = v.OperationKind;
  j["Sequence"] = v.Sequence;
  j["DependsOn"] = v.DependsOn;
  j["IdempotencyKey"] = v.IdempotencyKey;
  j["PayloadDigest"] = v.PayloadDigest;
  j["Status"] = v.Status;
  j["ProviderAssetID"] = v.ProviderAssetID;
  j["ProviderMessageID"] = v.ProviderMessageID;
  j["ProviderState"] = EmbeddedJSON(v.ProviderState);
  j["AttemptCount"] = v.AttemptCount;
  // An unset time is written as null, so the key is present for each operation.
  j["NextAttemptAt"] = OptionalTime(v.NextAttemptAt);
  j["FailureCode"] = v.FailureCode;
  j["RetryWindowStartedAt"] = OptionalTime(v.RetryWindowStartedAt);
  j["LeaseOwner"] = v.LeaseOwner;
  j["LeaseEpoch"] = v.LeaseEpoch;
  j["LeaseExpiresAt"] = OptionalTime(v.LeaseExpiresAt);
  j["CreatedAt"] = v.CreatedAt;
  j["UpdatedAt"] = v.UpdatedAt;
}

void to_json(ordered_json& j, const DeliveryPlan& v) {
  j = ordered_json::object();
  j["Intent"] = v.Intent;
  // Starts as an explicit array, so a plan without operations is written as [] and not as null.
  ordered_json ops = ordered_json::array();
  for (const DeliveryOperation& op : v.Operations) ops.push_back(op);
  j["Operations"] = std::move(ops);
}

}  // namespace quarn::session
