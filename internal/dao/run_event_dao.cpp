/*
 * Appends rows to "session_run_events" and reads them back by run or by session. Both reads put
 * their own condition after one shared SELECT prefix and pass the statement to one collector, so
 * the columns of the prefix and the indexes in the collector must change together.
 */
#include "internal/dao/run_event_dao.hpp"

namespace quarn::dao {
namespace {

// Steps the statement to its end. No match gives an empty vector, not an error; a failing step
// returns its error and drops the rows read so far.
Result<std::vector<SessionRunEventRecord>> Collect(db::Statement& st) {
  std::vector<SessionRunEventRecord> out;
  while (QUARN_TRY(st.Step())) {
    SessionRunEventRecord r;
    r.Seq = st.Int(0);
    r.ID = st.Text(1);
    r.SessionID = st.Text(2);
    r.RunID = st.Text(3);
    r.EventType = st.Text(4);
    r.Source = st.Text(5);
    r.Status = st.Text(6);
    r.Model = st.Text(7);
    r.Mode = st.Text(8);
    r.Timestamp = st.Text(9);
    r.Data = st.Text(10);
    out.push_back(std::move(r));
  }
  return out;
}

constexpr std::string_view kSelect =
    "SELECT seq, id, session_id, run_id, event_type, source, status, model, mode, timestamp, "
    "data FROM session_run_events WHERE ";

}  // namespace

// row.Seq is ignored: the column is left out of the insert, and the assigned value comes back
// through last_insert_id.
Result<std::int64_t> RunEventDAO::Insert(const Context& ctx, db::Executor& ex,
                                         const SessionRunEventRecord& row) {
  const db::ExecResult done = QUARN_TRY(
      ex.Exec(ctx,
              "INSERT INTO session_run_events (id, session_id, run_id, event_type, source, "
              "status, model, mode, timestamp, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {row.ID, row.SessionID, row.RunID, row.EventType, row.Source, row.Status, row.Model,
               row.Mode, row.Timestamp, row.Data}));
  return done.last_insert_id;
}

Result<std::vector<SessionRunEventRecord>> RunEventDAO::ListForRun(const Context& ctx,
                                                                   db::Executor& ex,
                                                                   std::string_view run_id) {
  db::Statement st =
      QUARN_TRY(ex.Query(ctx, std::string(kSelect) + "run_id = ? ORDER BY seq ASC", {run_id}));
  return Collect(st);
}

Result<std::vector<SessionRunEventRecord>> RunEventDAO::ListForSession(
    const Context& ctx, db::Executor& ex, std::string_view session_id,
    std::string_view event_type) {
  // An empty type must skip the condition, since binding it would match only events whose
  // event_type is the empty string.
  if (event_type.empty()) {
    db::Statement st = QUARN_TRY(
        ex.Query(ctx, std::string(kSelect) + "session_id = ? ORDER BY seq ASC", {session_id}));
    return Collect(st);
  }
  db::Statement st = QUARN_TRY(
      ex.Query(ctx, std::string(kSelect) + "session_id = ? AND event_type = ? ORDER BY seq ASC",
               {session_id, event_type}));
  return Collect(st);
}

}  // namespace quarn::dao
