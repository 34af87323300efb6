/*
 * Stores recovery attempts keyed by run id and works out which run last started each open turn of
 * a session. Upsert opens or reopens an attempt, Update then moves that row along, and Find reads
 * it back. No state is held between calls: each one sends a single statement to the executor
 * passed in, so making several calls atomic is up to the caller's transaction.
 */
#include "internal/dao/recovery_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {

Status RecoveryDAO::Upsert(const Context& ctx, db::Executor& ex, const RecoveryRecord& row) {
  // On conflict the bare attempt in the SET clause is the stored value, so a stored 2 becomes 3
  // even if the row passed in carries 1. The passed attempt, error, retry and completion values
  // count only on the first insert.
  QUARN_TRY(
      ex.Exec(ctx,
              "INSERT INTO session_run_recoveries (run_id, session_id, state, trigger_source, "
              "reason_code, attempt, previous_lease_epoch, last_error, next_retry_at, started_at, "
              "updated_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(run_id) DO UPDATE SET session_id = excluded.session_id, state = "
              "excluded.state, trigger_source = excluded.trigger_source, reason_code = "
              "excluded.reason_code, attempt = attempt + 1, previous_lease_epoch = "
              "excluded.previous_lease_epoch, last_error = '', next_retry_at = NULL, started_at = "
              "excluded.started_at, updated_at = excluded.updated_at, completed_at = NULL",
              {row.RunID, row.SessionID, row.State, row.TriggerSource, row.ReasonCode, row.Attempt,
               row.PreviousLeaseEpoch, row.LastError, db::Value(row.NextRetryAt), row.StartedAt,
               row.UpdatedAt, db::Value(row.CompletedAt)}));
  return Ok();
}

Result<RecoveryRecord> RecoveryDAO::Find(const Context& ctx, db::Executor& ex,
                                         std::string_view run_id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT run_id, session_id, state, trigger_source, reason_code, attempt, "
      "previous_lease_epoch, last_error, next_retry_at, started_at, updated_at, completed_at "
      "FROM session_run_recoveries WHERE run_id = ? LIMIT 1",
      {run_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  // The indexes follow the column order of the SELECT above, so both must change together.
  RecoveryRecord r;
  r.RunID = st.Text(0);
  r.SessionID = st.Text(1);
  r.State = st.Text(2);
  r.TriggerSource = st.Text(3);
  r.ReasonCode = st.Text(4);
  r.Attempt = st.Int(5);
  r.PreviousLeaseEpoch = st.Int(6);
  r.LastError = st.Text(7);
  r.NextRetryAt = st.OptInt(8);
  r.StartedAt = st.Int(9);
  r.UpdatedAt = st.Int(10);
  r.CompletedAt = st.OptInt(11);
  return r;
}

Status RecoveryDAO::Update(const Context& ctx, db::Executor& ex, std::string_view run_id,
                           std::string_view session_id, std::string_view state,
                           std::string_view last_error, std::optional<std::int64_t> next_retry_at,
                           std::int64_t updated_at, std::optional<std::int64_t> completed_at) {
  const db::ExecResult done = QUARN_TRY(
      ex.Exec(ctx,
              "UPDATE session_run_recoveries SET state = ?, last_error = ?, next_retry_at = ?, "
              "updated_at = ?, completed_at = ? WHERE run_id = ? AND session_id = ?",
              {state, last_error, db::Value(next_retry_at), updated_at, db::Value(completed_at),
               run_id, session_id}));
  // SQLite counts matched rows even when the new values equal the old ones, so repeating an update
  // still succeeds.
  if (done.rows_affected == 0) return Fail(db::ErrNoRows);
  return Ok();
}

Result<std::vector<OpenTurnRecord>> RecoveryDAO::ListOpenTurns(const Context& ctx, db::Executor& ex,
                                                               std::string_view session_id) {
  // With turn_start entries at seq 4 and 9 for one turn, the runId of 9 is used. If that newest
  // entry has no runId the result is '', and the older entry is not tried.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT t.id, t.intent_id, COALESCE((SELECT json_extract(e.data, '$.runId') FROM entries e "
      "WHERE e.session_id = t.session_id AND e.type = 'turn_start' AND "
      "json_extract(e.data, '$.turnId') = t.id ORDER BY e.seq DESC LIMIT 1), '') AS run_id "
      "FROM conversation_turns AS t WHERE t.session_id = ? AND t.status = ? "
      "ORDER BY t.start_seq ASC",
      {session_id, "open"}));
  std::vector<OpenTurnRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(OpenTurnRecord{st.Text(0), st.Text(1), st.Text(2)});
  return out;
}

}  // namespace quarn::dao
