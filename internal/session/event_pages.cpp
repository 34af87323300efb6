/*
 * Reads run events and capability events in seq order, starting after a seq the caller already
 * has. Both list functions take the same path: an empty session id or a missing database ends
 * early with an empty page, otherwise one query is stepped and its columns are copied by position.
 * The caller passes the Seq of the last item as the next `after`. LatestSessionRunEventSeq looks
 * up a single run's highest seq instead of a page.
 */
#include "internal/session/event_pages.hpp"

#include <algorithm>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/ids.hpp"

namespace quarn::session {
namespace {

// The bound LIMIT of a page: -1 (none) for a limit of 0 or less, else at most kMaxEventPage.
std::int64_t PageLimit(std::int64_t limit) {
  // SQLite reads a negative LIMIT as no limit. So 0 becomes -1 and returns all rows, 20 stays 20,
  // and 9000 becomes 500.
  return limit <= 0 ? -1 : std::min(limit, kMaxEventPage);
}

}  // namespace

Result<std::vector<SequencedSessionRunEvent>> ListSessionRunEventsAfter(std::string_view dir,
                                                                        std::string_view session_id,
                                                                        std::int64_t after,
                                                                        std::int64_t limit) {
  std::vector<SequencedSessionRunEvent> out;
  if (session_id.empty()) return out;
  // A missing database comes back as an empty optional, apart from a failure to open one, which is
  // returned as an error.
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return out;
  // The comparison is strict and on seq, not on a row count, so gaps do no harm: with events 7, 9
  // and 12 and `after` at 9, the page starts at 12.
  db::Statement st = QUARN_TRY(database->Query(
      "SELECT seq, id, session_id, run_id, event_type, source, status, model, mode, timestamp, "
      "data FROM session_run_events WHERE session_id = ? AND seq > ? ORDER BY seq ASC LIMIT ?",
      {session_id, after, PageLimit(limit)}));
  while (QUARN_TRY(st.Step())) {
    SequencedSessionRunEvent item;
    // The column numbers below follow the SELECT list, so a column inserted in the middle shifts
    // all those after it.
    item.Seq = st.Int(0);
    SessionRunEvent& e = item.Event;
    // The run event has a seq field of its own, which is kept equal to the wrapper's.
    e.Seq = item.Seq;
    e.ID = st.Text(1);
    e.SessionID = st.Text(2);
    e.RunID = st.Text(3);
    e.EventType = st.Text(4);
    e.Source = st.Text(5);
    e.Status = st.Text(6);
    e.Model = st.Text(7);
    e.Mode = st.Text(8);
    e.Timestamp = parseSessionTimestamp(st.Text(9));
    e.Data = st.Text(10);
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<SequencedSessionCapabilityEvent>> ListSessionCapabilityEventsAfter(
    std::string_view dir, std::string_view session_id, std::int64_t after, std::int64_t limit) {
  std::vector<SequencedSessionCapabilityEvent> out;
  if (session_id.empty()) return out;
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return out;
  db::Statement st = QUARN_TRY(database->Query(
      "SELECT seq, id, session_id, run_id, event_type, source, actor, capability, old_value, "
      "new_value, timestamp, data FROM session_capability_events "
      "WHERE session_id = ? AND seq > ? ORDER BY seq ASC LIMIT ?",
      {session_id, after, PageLimit(limit)}));
  while (QUARN_TRY(st.Step())) {
    SequencedSessionCapabilityEvent item;
    // Here the seq is set on the wrapper only.
    item.Seq = st.Int(0);
    SessionCapabilityEvent& e = item.Event;
    e.ID = st.Text(1);
    e.SessionID = st.Text(2);
    e.RunID = st.Text(3);
    e.EventType = st.Text(4);
    e.Source = st.Text(5);
    e.Actor = st.Text(6);
    e.Capability = st.Text(7);
    e.OldValue = st.Text(8);
    e.NewValue = st.Text(9);
    e.Timestamp = parseSessionTimestamp(st.Text(10));
    e.Data = st.Text(11);
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::int64_t> LatestSessionRunEventSeq(std::string_view dir, std::string_view run_id) {
  if (run_id.empty()) return 0;
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return 0;
  // MAX over no rows is NULL, which COALESCE turns into the 0 promised for a run without events.
  return database->QueryInt("SELECT COALESCE(MAX(seq), 0) FROM session_run_events WHERE run_id = ?",
                            {run_id});
}

}  // namespace quarn::session
