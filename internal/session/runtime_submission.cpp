/*
 * Reserves a prompt's key for one run and turns a repeat into an error that carries the earlier
 * reservation. The reserving function trims its inputs, looks the key up, and inserts a row when
 * none is found; a failed insert leads to a second lookup. Both the transactional and the
 * standalone reads go through the same lookup, which reports a missing row as db::ErrNoRows. Each
 * caller decides what that means: free to insert, an error to pass on, or an empty optional.
 */
#include "internal/session/runtime_submission.hpp"

#include "internal/dao/runtime_submission_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/text.hpp"
#include "internal/util/id.hpp"

namespace quarn::session {
namespace {

// Fills the struct by position. The first seven fields are all strings, so a changed field order
// in RuntimeSubmission would still compile and put values in the wrong places.
RuntimeSubmission FromRecord(const dao::RuntimeSubmissionRecord& row) {
  return RuntimeSubmission{row.ID,
                           row.SessionID,
                           row.Scope,
                           row.KeyHash,
                           row.RequestFingerprint,
                           row.IntentID,
                           row.RunID,
                           parseSessionTimestamp(row.CreatedAt)};
}

// Accepts any executor, so it serves an open transaction as well as a plain database. The scope
// and key hash are used as given; trimming is left to the caller.
Result<RuntimeSubmission> Find(const Context& ctx, db::Executor& ex, std::string_view session_id,
                               std::string_view scope, std::string_view key_hash) {
  dao::RuntimeSubmissionRecord row =
      QUARN_TRY(dao::RuntimeSubmissionDAO::Find(ctx, ex, session_id, scope, key_hash));
  return FromRecord(row);
}

// An empty fingerprint on either side means there is nothing to compare, so "sha256:aa" against ""
// is no conflict, while "sha256:aa" against "sha256:bb" is one.
bool Conflicts(std::string_view stored, std::string_view requested) {
  return !stored.empty() && !requested.empty() && stored != requested;
}

}  // namespace

Error MakeRuntimeSubmissionError(RuntimeSubmission existing, bool conflict) {
  const ErrorKind& kind = conflict ? ErrRuntimeSubmissionKeyConflict : ErrRuntimeSubmissionExists;
  // The text must be built before `existing` is moved into the payload below, because it reads the
  // run id from it.
  std::string text =
      std::string(kind.text) + (conflict ? ": existing Run " : ": Run ") + existing.RunID;
  return Error(kind, std::move(text))
      .WithPayload(RuntimeSubmissionError{std::move(existing), conflict});
}

const RuntimeSubmissionError* AsRuntimeSubmissionError(const Error& err) {
  return err.As<RuntimeSubmissionError>();
}

Status reserveRuntimeSubmissionTx(const Context& ctx, db::Tx& tx, const SessionRun& run) {
  const std::string_view key_hash = TrimSpace(run.SubmissionKeyHash);
  // The key is tested before the scope, so a run without a key passes even when its scope is blank
  // too.
  if (key_hash.empty()) return Ok();
  const std::string_view scope = TrimSpace(run.SubmissionScope);
  if (scope.empty()) return Fail("runtime submission scope is required");
  const std::string_view fingerprint = TrimSpace(run.SubmissionFingerprint);

  Result<RuntimeSubmission> existing = Find(ctx, tx, run.SessionID, scope, key_hash);
  if (existing) {
    // Worked out in its own statement, before the move: inside the call, the order of evaluating
    // the two arguments is not fixed and the fingerprint might already be gone.
    const bool conflict = Conflicts(existing->RequestFingerprint, fingerprint);
    return Fail(MakeRuntimeSubmissionError(std::move(*existing), conflict));
  }
  // A missing row is the one lookup failure that lets the reservation go on; any other error ends
  // it here.
  if (!IsError(existing.error(), db::ErrNoRows)) return Fail(existing.error());

  dao::RuntimeSubmissionRecord row;
  row.ID = GenerateID();
  row.SessionID = run.SessionID;
  row.Scope = std::string(scope);
  row.KeyHash = std::string(key_hash);
  row.RequestFingerprint = std::string(fingerprint);
  row.IntentID = run.IntentID;
  row.RunID = run.ID;
  // A run without a start time is stamped with the current time, so the row does not carry a zero
  // date.
  row.CreatedAt = formatSessionTime(run.StartedAt.IsZero() ? Time::Now() : run.StartedAt);
  Status inserted = dao::RuntimeSubmissionDAO::Insert(ctx, tx, row);
  if (inserted) return Ok();
  // A writer that bypassed the write lock took the key first: report its reservation.
  Result<RuntimeSubmission> raced = Find(ctx, tx, run.SessionID, scope, key_hash);
  // When the second lookup finds nothing either, the insert failed for some other reason, and its
  // error is the one reported, not that of the lookup.
  if (!raced) return Fail(inserted.error());
  const bool conflict = Conflicts(raced->RequestFingerprint, fingerprint);
  return Fail(MakeRuntimeSubmissionError(std::move(*raced), conflict));
}

Result<RuntimeSubmission> getRuntimeSubmissionTx(const Context& ctx, db::Tx& tx,
                                                 std::string_view session_id,
                                                 std::string_view scope,
                                                 std::string_view key_hash) {
  return Find(ctx, tx, session_id, scope, key_hash);
}

Result<std::optional<RuntimeSubmission>> GetRuntimeSubmission(const Context& ctx,
                                                              std::string_view session_dir,
                                                              std::string_view session_id,
                                                              std::string_view scope,
                                                              std::string_view key_hash) {
  // Trimming here just detects blanks. The lookup below gets the original text, so a padded key
  // finds nothing, since reservations are stored trimmed.
  if (session_id.empty() || TrimSpace(scope).empty() || TrimSpace(key_hash).empty()) {
    return std::optional<RuntimeSubmission>{};
  }
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  Result<RuntimeSubmission> found = Find(ctx, database, session_id, scope, key_hash);
  if (!found) {
    // A missing reservation is a normal answer here and becomes an empty optional; other database
    // errors are still passed on.
    if (IsError(found.error(), db::ErrNoRows)) return std::optional<RuntimeSubmission>{};
    return Fail(found.error());
  }
  return std::optional<RuntimeSubmission>(std::move(*found));
}

}  // namespace quarn::session
