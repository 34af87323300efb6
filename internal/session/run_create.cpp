/*
 * Stores a run that brings no new intent, together with what belongs to it. Both entry points
 * check and default their arguments before the database is opened, so a bad argument costs no
 * transaction. Inside one transaction they verify the lease, insert the run row, write the
 * attachments and bind the lease. The bound lease is marked in memory after the commit, so memory
 * never names a run that was rolled back.
 */
#include "internal/session/run_create.hpp"

#include "internal/dao/run_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/input_resources.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run_create_steps.hpp"
#include "internal/session/run_entries.hpp"
#include "internal/session/runtime_submission.hpp"

namespace quarn::session {
namespace {

Status ValidateRun(const SessionRun& run) {
  if (run.ID.empty() || run.SessionID.empty()) {
    return Fail("session run ID and session ID are required");
  }
  if (run.Status.empty()) return Fail("session run status is required");
  return Ok();
}

// StartedAt is settled first because applyRunDefaults copies it to UpdatedAt and
// applyStartEventDefaults copies it to the event, so one clock reading serves them all.
Status PrepareRun(SessionRun& run) {
  if (run.StartedAt.IsZero()) run.StartedAt = Time::Now();
  return detail::applyRunDefaults(run);
}

// The run row, then (after the caller's own inserts) the writes every creation shares.
Status InsertRun(const Context& ctx, db::Tx& tx, const SessionRun& run) {
  std::optional<std::string> finished;
  if (run.FinishedAt) finished = formatSessionTime(*run.FinishedAt);
  return dao::RunDAO::InsertRun(ctx, tx, sessionRunRecord(run, finished));
}

// Comes after the run row and, when a turn is given, after that turn has started: the prompt is
// appended behind the log's current leaf, which must be the turn's entry by then.
Status WriteRunAttachments(const Context& ctx, db::Tx& tx, const SessionRun& run) {
  QUARN_TRY(appendRunUserMessageTx(ctx, tx, run));
  QUARN_TRY(
      bindInputResourcesToRunTx(tx, run.SessionID, run.ID, run.IntentID, run.InputResourceIDs));
  return reserveRuntimeSubmissionTx(ctx, tx, run);
}

}  // namespace

Status CreateSessionRun(std::string_view session_dir, SessionRun run) {
  QUARN_TRY(ValidateRun(run));
  QUARN_TRY(PrepareRun(run));
  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));  // rolled back on every early return
  QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, run.SessionID));
  QUARN_TRY(InsertRun(ctx, tx, run));
  QUARN_TRY(WriteRunAttachments(ctx, tx, run));
  std::shared_ptr<lease::runtimeLease> bound;
  // For a run created as "completed" nothing is bound; the pointer stays null and is passed on
  // like that after the commit.
  if (IsNonTerminalRunStatus(run.Status)) {
    bound = QUARN_TRY(lease::bindRuntimeLeaseToRunTx(&tx, session_dir, run.SessionID, run.ID));
  }
  QUARN_TRY(tx.Commit());
  lease::markRuntimeLeaseBound(bound, run.ID);
  return Ok();
}

Result<std::string> createSessionRunAndEvent(std::string_view session_dir, ConversationTurn* turn,
                                             SessionRun run, SessionRunEvent event) {
  QUARN_TRY(ValidateRun(run));
  if (event.EventType.empty()) return Fail("session run event type is required");
  QUARN_TRY(PrepareRun(run));
  detail::applyStartEventDefaults(event, run);
  // Empty ids were just filled from the run, so only an event that names another session or run
  // fails here.
  if (event.SessionID != run.SessionID || event.RunID != run.ID) {
    return Fail("session run event identity does not match run");
  }
  // Writes to the caller's turn before the transaction begins, so the ids stay filled in even when
  // a later step fails.
  if (turn != nullptr) QUARN_TRY(detail::applyTurnDefaults(*turn, run, run.IntentID));

  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));
  QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, run.SessionID));
  QUARN_TRY(InsertRun(ctx, tx, run));
  QUARN_TRY(dao::RunDAO::InsertEvent(ctx, tx, sessionRunEventRecord(event)));
  if (turn != nullptr) QUARN_TRY(startConversationTurnTx(ctx, tx, *turn));
  QUARN_TRY(WriteRunAttachments(ctx, tx, run));
  std::shared_ptr<lease::runtimeLease> bound =
      QUARN_TRY(lease::bindRuntimeLeaseToRunTx(&tx, session_dir, run.SessionID, run.ID));
  QUARN_TRY(tx.Commit());
  lease::markRuntimeLeaseBound(bound, run.ID);
  return event.ID;
}

}  // namespace quarn::session
