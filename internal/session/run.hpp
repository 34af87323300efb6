// The session run: one row of "session_runs" as the rest of the system sees it, the run
// statuses with the table of allowed status changes, and the conversions to and from the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/run_dao.hpp"
#include "internal/provider/message.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

inline constexpr std::string_view kRunCreated = "created";
inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunWaitingForApproval = "waiting_for_approval";
inline constexpr std::string_view kRunWaitingForQuestion = "waiting_for_question";
inline constexpr std::string_view kRunCancelling = "cancelling";
inline constexpr std::string_view kRunTerminalizing = "terminalizing";
inline constexpr std::string_view kRunCompleted = "completed";
inline constexpr std::string_view kRunIncomplete = "incomplete";
inline constexpr std::string_view kRunExpired = "expired";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCancelled = "cancelled";
inline constexpr std::string_view kRunCanceled = "canceled";
inline constexpr std::string_view kRunTimedOut = "timed_out";

/// "created", "queued", "running", "waiting_for_approval", "waiting_for_question",
/// "cancelling", "terminalizing".
const std::vector<std::string>& NonTerminalRunStatuses();
/// "completed", "incomplete", "expired", "failed", "cancelled", "canceled", "timed_out".
const std::vector<std::string>& TerminalRunStatuses();
bool IsNonTerminalRunStatus(std::string_view status);
bool IsTerminalRunStatus(std::string_view status);

/// The statuses a run may be in to move to `status`: the whole state machine of a run. Every
/// status may be set again on a run that has it; no run leaves a terminal status; a waiting
/// run goes back only to running (or on to cancelling, terminalizing or an end); an unknown
/// status only follows itself.
std::vector<std::string> allowedRunPredecessors(std::string_view status);

/// The quoted SQL list of the non-terminal statuses (the partial unique index uses it).
const std::string& nonTerminalSessionRunStatusSQL();

/// One session run. The first eighteen fields are the row of "session_runs"; the rest live
/// elsewhere (input resources, runtime submissions, the session log, the delivery tables) and
/// are consumed by creation and finish or filled in by reads.
struct SessionRun {
  std::string ID;
  std::string SessionID;
  std::string IntentID;
  std::string RetryOf;
  std::int64_t Attempt = 0;
  std::string WorkDir;
  std::string Source;
  std::string Model;
  std::string Mode;
  std::string Status;
  Time StartedAt;
  Time UpdatedAt;
  std::optional<Time> FinishedAt;
  std::string Error;
  /// Raw JSON text of the classified error, the retry progress, the usage and the context
  /// usage.
  std::string ErrorInfo;
  std::string Progress;
  std::string Usage;
  std::string ContextUsage;
  std::vector<std::string> InputResourceIDs;
  std::string SubmissionKeyHash;
  std::string SubmissionScope;
  std::string SubmissionFingerprint;
  std::string UserEntryID;
  std::optional<provider::Message> UserMessage;
  std::string AssistantEntryID;
  std::optional<provider::Message> AssistantMessage;
  std::optional<session::DeliveryPlan> DeliveryPlan;
};

/// The run's row; `finished_at` is the finish time text supplied by the caller (NULL when
/// absent). Times are written as RFC 3339 text with nanoseconds at the time's own offset.
dao::SessionRunRecord sessionRunRecord(const SessionRun& run,
                                       std::optional<std::string> finished_at);
/// The run of a row: times parsed (unparsable text is the zero time), FinishedAt only when
/// the column holds text, JSON columns copied unchecked, every other field empty.
SessionRun sessionRunFromRecord(const dao::SessionRunRecord& row);

/// The JSON of the run listings: the field names as keys in order, the four JSON fields
/// embedded (a stored value that is not valid JSON is written as {}), absent values as null.
void to_json(ordered_json& j, const SessionRun& run);

/// Stored time text: RFC 3339, up to nine fraction digits, the time's own offset.
std::string formatSessionTime(const Time& t);

/// True when `text` is one complete JSON document.
bool IsValidJSONText(std::string_view text);
/// `text` when it is non-empty valid JSON, else "{}".
std::string JSONOrEmptyObject(std::string_view text);

}  // namespace quarn::session
