/*
 * Stores run events as rows and reads them back, through one pair of converters between
 * SessionRunEvent and the DAO record. A save checks the identity, fills in a missing id and time,
 * and only then builds the row and opens a write transaction that tests the session's lease before
 * inserting. The two listings open the database without creating it and return the rows in the
 * order the DAO gives. Two small helpers at the end recognise and build the names of decision
 * events.
 */
#include "internal/session/run_events.hpp"

#include <algorithm>
#include <array>

#include "internal/dao/run_event_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run.hpp"
#include "internal/util/id.hpp"

namespace quarn::session {

// Seq is not copied, because SQLite assigns it on insert; a caller that needs it must read the
// event back.
dao::SessionRunEventRecord sessionRunEventRecord(const SessionRunEvent& event) {
  dao::SessionRunEventRecord row;
  row.ID = event.ID;
  row.SessionID = event.SessionID;
  row.RunID = event.RunID;
  row.EventType = event.EventType;
  row.Source = event.Source;
  row.Status = event.Status;
  row.Model = event.Model;
  row.Mode = event.Mode;
  row.Timestamp = formatSessionTime(event.Timestamp);
  row.Data = JSONOrEmptyObject(event.Data);
  return row;
}

SessionRunEvent sessionRunEventFromRecord(const dao::SessionRunEventRecord& row) {
  SessionRunEvent event;
  event.ID = row.ID;
  event.SessionID = row.SessionID;
  event.RunID = row.RunID;
  event.EventType = row.EventType;
  event.Source = row.Source;
  event.Status = row.Status;
  event.Model = row.Model;
  event.Mode = row.Mode;
  event.Timestamp = parseSessionTimestamp(row.Timestamp);
  event.Data = row.Data;
  event.Seq = row.Seq;
  return event;
}

SavedRunEvent SaveSessionRunEvent(std::string_view session_dir, SessionRunEvent event) {
  if (event.SessionID.empty()) return {"", Fail("session run event session ID is empty")};
  if (event.RunID.empty()) return {"", Fail("session run event run ID is empty")};
  if (event.EventType.empty()) return {"", Fail("session run event type is empty")};
  if (event.ID.empty()) event.ID = GenerateID();
  if (event.Timestamp.IsZero()) event.Timestamp = Time::Now();
  // Built after the id and time are filled in, so the row and the returned id agree.
  const dao::SessionRunEventRecord row = sessionRunEventRecord(event);
  const Context ctx = Context::Background();
  Status written = dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Status {
    // The lease test shares the transaction with the insert: a refusal returns before any row is
    // written.
    QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, event.SessionID));
    QUARN_TRY(dao::RunEventDAO::Insert(ctx, tx, row));
    return Ok();
  });
  return {event.ID, std::move(written)};
}

Result<std::vector<SessionRunEvent>> ListRunEvents(const Context& ctx, std::string_view session_dir,
                                                   std::string_view run_id) {
  std::vector<SessionRunEvent> out;
  if (run_id.empty()) return out;
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(session_dir));
  // No database yet counts as an empty history, while a database that fails to open has already
  // been returned as an error.
  if (!database) return out;
  const auto rows = QUARN_TRY(dao::RunEventDAO::ListForRun(ctx, *database, run_id));
  for (const auto& row : rows) out.push_back(sessionRunEventFromRecord(row));
  return out;
}

Result<std::vector<SessionRunEvent>> ListSessionRunEventsContext(const Context& ctx,
                                                                 std::string_view session_dir,
                                                                 std::string_view session_id,
                                                                 std::string_view event_type) {
  std::vector<SessionRunEvent> out;
  if (session_id.empty()) return out;
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(session_dir));
  if (!database) return out;
  const auto rows =
      QUARN_TRY(dao::RunEventDAO::ListForSession(ctx, *database, session_id, event_type));
  for (const auto& row : rows) out.push_back(sessionRunEventFromRecord(row));
  return out;
}

// Exact, case-sensitive match: "Decision_pending" and a bare "decision_" are both refused.
bool IsDecisionEventType(std::string_view event_type) {
  static constexpr std::array<std::string_view, 9> kTypes = {
      "decision_pending",   "decision_requested", "decision_resolved",
      "decision_cancelled", "decision_timed_out", "approval_requested",
      "question_requested", "approval_resolved",  "question_resolved"};
  return std::find(kTypes.begin(), kTypes.end(), event_type) != kTypes.end();
}

// The status is not checked, so "timed_out" gives the listed "decision_timed_out" while an
// unlisted status gives a name that IsDecisionEventType rejects.
std::string DecisionEventType(std::string_view decision_status) {
  return "decision_" + std::string(decision_status);
}

}  // namespace quarn::session
