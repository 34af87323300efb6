/*
 * Looks up and stores the rows that tie a submission key to the intent and run it produced. The
 * lookup uses session, scope and key hash together, so the same hash in another scope is a
 * different submission.
 */
#include "internal/dao/runtime_submission_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {

// The stored request fingerprint is returned but not compared, so a caller that must tell a
// repeated request from a different one under the same key has to compare it.
Result<RuntimeSubmissionRecord> RuntimeSubmissionDAO::Find(const Context& ctx, db::Executor& ex,
                                                           std::string_view session_id,
                                                           std::string_view scope,
                                                           std::string_view key_hash) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT id, session_id, scope, key_hash, request_fingerprint, intent_id, run_id, "
      "created_at FROM runtime_submissions WHERE session_id = ? AND scope = ? AND key_hash = ? "
      "LIMIT 1",
      {session_id, scope, key_hash}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  RuntimeSubmissionRecord r;
  // The indexes follow the SELECT list above, so a column added there must be matched here.
  r.ID = st.Text(0);
  r.SessionID = st.Text(1);
  r.Scope = st.Text(2);
  r.KeyHash = st.Text(3);
  r.RequestFingerprint = st.Text(4);
  r.IntentID = st.Text(5);
  r.RunID = st.Text(6);
  r.CreatedAt = st.Text(7);
  return r;
}

// Writes every field as given, including the id and the creation time, so the caller must fill
// them in first.
Status RuntimeSubmissionDAO::Insert(const Context& ctx, db::Executor& ex,
                                    const RuntimeSubmissionRecord& row) {
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO runtime_submissions (id, session_id, scope, key_hash, "
                    "request_fingerprint, intent_id, run_id, created_at) VALUES "
                    "(?, ?, ?, ?, ?, ?, ?, ?)",
                    {row.ID, row.SessionID, row.Scope, row.KeyHash, row.RequestFingerprint,
                     row.IntentID, row.RunID, row.CreatedAt}));
  return Ok();
}

}  // namespace quarn::dao
