// Run events: the append-only history of what happened to session runs, one row of
// "session_run_events" each, ordered by the seq SQLite assigns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/run_dao.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// One run event. Data is raw JSON text ("{}" when stored empty or invalid).
struct SessionRunEvent {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string EventType;
  std::string Source;
  std::string Status;
  std::string Model;
  std::string Mode;
  Time Timestamp;
  std::string Data;
  /// Filled by reads; 0 before the event is stored.
  std::int64_t Seq = 0;
};

/// Appends the event in its own write transaction after the lease check. An empty id gets a
/// GenerateID value and an unset timestamp the current time; Data that is empty or not JSON
/// is stored as "{}". The id is returned also when the write fails after it was generated.
/// Errors: "session run event session ID is empty", "session run event run ID is empty",
/// "session run event type is empty" (nothing opened), the lease error, the unique-id error
/// of a repeated id, database errors.
struct SavedRunEvent {
  std::string ID;
  Status Written;
  explicit operator bool() const { return Written.has_value(); }
};
[[nodiscard]] SavedRunEvent SaveSessionRunEvent(std::string_view session_dir,
                                                SessionRunEvent event);

/// The events of a run in seq order; an empty run id or a folder without sessions.db gives
/// an empty list and creates nothing.
[[nodiscard]] Result<std::vector<SessionRunEvent>> ListRunEvents(const Context& ctx,
                                                                 std::string_view session_dir,
                                                                 std::string_view run_id);
/// Every event of a session in seq order, the same way; only those of `event_type` when it is
/// not empty.
[[nodiscard]] Result<std::vector<SessionRunEvent>> ListSessionRunEventsContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view event_type = {});

/// True for the nine event types that carry decisions: "decision_pending",
/// "decision_requested", "decision_resolved", "decision_cancelled", "decision_timed_out",
/// "approval_requested", "question_requested", "approval_resolved", "question_resolved".
bool IsDecisionEventType(std::string_view event_type);
/// "decision_" + the decision status.
std::string DecisionEventType(std::string_view decision_status);

/// The row of an event, with its timestamp as stored text and Data as valid JSON ("{}"
/// otherwise).
dao::SessionRunEventRecord sessionRunEventRecord(const SessionRunEvent& event);
SessionRunEvent sessionRunEventFromRecord(const dao::SessionRunEventRecord& row);

}  // namespace quarn::session
