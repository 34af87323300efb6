/*
 * Reads and writes a session's objective row and its guidance notes through SQL with bound
 * parameters. The objective calls take an executor pointer, refuse a null one before any SQL, and
 * share one column list whose order ties the SELECT, the row reader and the INSERT together. The
 * guidance writes run on the executor passed in, while listing runs on the handle the object
 * holds. A missing objective is an error when read or updated, but deleting an absent one or
 * consuming a note that is not pending succeeds.
 */
#include "internal/dao/esm_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {
namespace {

// The order is a contract: ScanObjective reads these columns by position and ESMDAO::Insert binds
// its values in the same sequence. A column added here needs an index there and a placeholder and
// value in Insert. Update spells out its own list and has to be changed separately.
constexpr std::string_view kObjectiveColumns =
    "session_id, esm_id, objective, status, tokens_used, time_used_ms, blocked_count, "
    "blocked_reason, created_at, updated_at, blocked_run_id, completion_reason, "
    "completion_run_id, completion_review, phase, progress_summary, remaining_work, "
    "completion_rejection_count, completion_rejection_run_id, recovery_count, recovery_reason, "
    "pause_reason";

constexpr std::string_view kNilExecutor = "esm database executor is nil";
constexpr std::string_view kInvalidRecord = "esm objective record is invalid";

// Expects the statement to stand on a row selected with kObjectiveColumns. Each index is the
// zero-based place in that list: completion_rejection_count is the 18th name, so it is read at 17.
ESMObjectiveRecord ScanObjective(const db::Statement& st) {
  ESMObjectiveRecord r;
  r.SessionID = st.Text(0);
  r.ESMID = st.Text(1);
  r.Objective = st.Text(2);
  r.Status = st.Text(3);
  r.TokensUsed = st.Int(4);
  r.TimeUsedMS = st.Int(5);
  r.BlockedCount = st.Int(6);
  r.BlockedReason = st.Text(7);
  r.CreatedAt = st.Text(8);
  r.UpdatedAt = st.Text(9);
  r.BlockedRunID = st.Text(10);
  r.CompletionReason = st.Text(11);
  r.CompletionRunID = st.Text(12);
  r.CompletionReview = st.Text(13);
  r.Phase = st.Text(14);
  r.ProgressSummary = st.Text(15);
  r.RemainingWork = st.Text(16);
  r.RejectionCount = st.Int(17);
  r.RejectionRunID = st.Text(18);
  r.RecoveryCount = st.Int(19);
  r.RecoveryReason = st.Text(20);
  r.PauseReason = st.Text(21);
  return r;
}

}  // namespace

Result<ESMObjectiveRecord> ESMDAO::GetFrom(const Context& ctx, db::Executor* ex,
                                           std::string_view session_id) {
  if (ex == nullptr) return Fail(std::string(kNilExecutor));
  db::Statement st =
      QUARN_TRY(ex->Query(ctx,
                          "SELECT " + std::string(kObjectiveColumns) +
                              " FROM session_esm_objectives WHERE session_id = ? LIMIT 1",
                          {session_id}));
  // No row is turned into an error here, so a caller cannot take a default record for a stored
  // objective.
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanObjective(st);
}

Status ESMDAO::Insert(const Context& ctx, db::Executor* ex, const ESMObjectiveRecord* r) {
  if (ex == nullptr) return Fail(std::string(kNilExecutor));
  // The null test comes first, so the session id is not read through a null pointer.
  if (r == nullptr || r->SessionID.empty()) return Fail(std::string(kInvalidRecord));
  QUARN_TRY(
      ex->Exec(ctx,
               "INSERT INTO session_esm_objectives (" + std::string(kObjectiveColumns) +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {r->SessionID,       r->ESMID,
                r->Objective,       r->Status,
                r->TokensUsed,      r->TimeUsedMS,
                r->BlockedCount,    r->BlockedReason,
                r->CreatedAt,       r->UpdatedAt,
                r->BlockedRunID,    r->CompletionReason,
                r->CompletionRunID, r->CompletionReview,
                r->Phase,           r->ProgressSummary,
                r->RemainingWork,   r->RejectionCount,
                r->RejectionRunID,  r->RecoveryCount,
                r->RecoveryReason,  r->PauseReason}));
  return Ok();
}

Status ESMDAO::Update(const Context& ctx, db::Executor* ex, const ESMObjectiveRecord* r) {
  if (ex == nullptr) return Fail(std::string(kNilExecutor));
  if (r == nullptr || r->SessionID.empty()) return Fail(std::string(kInvalidRecord));
  // The placeholders do not follow kObjectiveColumns: updated_at is last in the SET list and
  // session_id comes after it for the WHERE clause. created_at is not assigned, so the record's
  // CreatedAt is ignored here.
  db::ExecResult res = QUARN_TRY(ex->Exec(
      ctx,
      "UPDATE session_esm_objectives SET esm_id = ?, objective = ?, status = ?, "
      "tokens_used = ?, time_used_ms = ?, blocked_count = ?, blocked_reason = ?, "
      "blocked_run_id = ?, completion_reason = ?, completion_run_id = ?, "
      "completion_review = ?, phase = ?, progress_summary = ?, remaining_work = ?, "
      "completion_rejection_count = ?, completion_rejection_run_id = ?, recovery_count = ?, "
      "recovery_reason = ?, pause_reason = ?, updated_at = ? WHERE session_id = ?",
      {r->ESMID,           r->Objective,        r->Status,
       r->TokensUsed,      r->TimeUsedMS,       r->BlockedCount,
       r->BlockedReason,   r->BlockedRunID,     r->CompletionReason,
       r->CompletionRunID, r->CompletionReview, r->Phase,
       r->ProgressSummary, r->RemainingWork,    r->RejectionCount,
       r->RejectionRunID,  r->RecoveryCount,    r->RecoveryReason,
       r->PauseReason,     r->UpdatedAt,        r->SessionID}));
  // SQLite counts a matched row as changed even when the new values equal the old ones, so zero
  // means that the session has no objective, not that nothing differed.
  if (res.rows_affected == 0) return Fail(db::ErrNoRows);
  return Ok();
}

Status ESMDAO::Delete(const Context& ctx, db::Executor* ex, std::string_view session_id) {
  if (ex == nullptr) return Fail(std::string(kNilExecutor));
  QUARN_TRY(ex->Exec(ctx, "DELETE FROM session_esm_objectives WHERE session_id = ?", {session_id}));
  return Ok();
}

// ConsumedAt is bound as an optional and List reads it back with OptText, so a note without a
// consumption time stays distinct from one with an empty text.
Status ESMGuidanceDAO::Insert(const Context& ctx, db::Executor& ex, const ESMGuidanceRecord& r) {
  QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO session_esm_guidance (id, session_id, objective_version, "
      "guidance, status, created_at, consumed_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {r.ID, r.SessionID, r.ObjectiveVersion, r.Guidance, r.Status, r.CreatedAt, r.ConsumedAt}));
  return Ok();
}

Result<std::vector<ESMGuidanceRecord>> ESMGuidanceDAO::List(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view status,
                                                            std::int64_t limit) const {
  constexpr std::string_view kSelect =
      "SELECT id, session_id, objective_version, guidance, status, created_at, consumed_at "
      "FROM session_esm_guidance WHERE session_id = ?";
  // A const method sees db_ as const, so the query runs on a local copy of the handle.
  db::Database db = db_;
  // Two statements are needed because an empty status means no filter; comparing with an empty
  // text would select notes whose status is empty. The limit is the second parameter without a
  // status and the third with one.
  Result<db::Statement> query =
      status.empty()
          ? db.Query(ctx, std::string(kSelect) + " ORDER BY created_at ASC LIMIT ?",
                     {session_id, limit})
          : db.Query(ctx, std::string(kSelect) + " AND status = ? ORDER BY created_at ASC LIMIT ?",
                     {session_id, status, limit});
  db::Statement st = QUARN_TRY(std::move(query));
  std::vector<ESMGuidanceRecord> out;
  // The record is filled by position, so the columns in kSelect have to keep the member order of
  // ESMGuidanceRecord. Notes with equal created_at come in no fixed order, as there is no second
  // sort key.
  while (QUARN_TRY(st.Step())) {
    out.push_back(
        {st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.OptText(6)});
  }
  return out;
}

Status ESMGuidanceDAO::Consume(const Context& ctx, db::Executor& ex, std::string_view session_id,
                               std::string_view id, std::string_view consumed_at) {
  // Testing for "pending" keeps the first consumption time: a note consumed at T1 no longer
  // matches a second call with T2. The affected count is dropped, so a caller gets Ok in both
  // cases.
  QUARN_TRY(ex.Exec(ctx,
                    "UPDATE session_esm_guidance SET status = ?, consumed_at = ? "
                    "WHERE id = ? AND session_id = ? AND status = ?",
                    {"consumed", consumed_at, id, session_id, "pending"}));
  return Ok();
}

}  // namespace quarn::dao
