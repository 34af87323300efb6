/*
 * Writes an accepted request and its first run in one database transaction, and reads such a
 * request back by id. Input is checked and given its defaults before the database is opened, so a
 * refused request never starts a transaction. The rows then go in from the intent to the lease
 * binding, and a failing step returns with the transaction uncommitted. The in-memory lease is
 * changed last, once the commit has succeeded.
 */
#include "internal/session/execution_intent.hpp"

#include "internal/dao/run_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/input_resources.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run_create_steps.hpp"
#include "internal/session/run_entries.hpp"
#include "internal/session/runtime_submission.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

// Copies the request and policy text as they stand and formats the creation time unconditionally,
// so JSONOrEmptyObject and the CreatedAt default must have been applied before this is called.
dao::ExecutionIntentRecord IntentRecord(const ExecutionIntent& intent) {
  dao::ExecutionIntentRecord row;
  row.ID = intent.ID;
  row.SessionID = intent.SessionID;
  row.Source = intent.Source;
  row.Model = intent.Model;
  row.Mode = intent.Mode;
  row.WorkDir = intent.WorkDir;
  row.RequestFingerprint = intent.RequestFingerprint;
  row.RequestJSON = intent.Request;
  row.PolicyJSON = intent.Policy;
  row.CreatedAt = formatSessionTime(intent.CreatedAt);
  return row;
}

// Puts the name of the failed step in front of the error; %w keeps the original in the chain, so a
// caller can still recognise it with IsError.
template <class T>
Result<T> Wrapped(Result<T> result, std::string_view context) {
  if (!result) return Fail(Errorf("%s: %w", context, result.error()));
  return result;
}

Status Wrapped(Status result, std::string_view context) {
  if (!result) return Fail(Errorf("%s: %w", context, result.error()));
  return result;
}

}  // namespace

Status CreateExecutionIntentAndSessionRun(std::string_view session_dir, ExecutionIntent intent,
                                          SessionRun run) {
  Result<std::string> created = createExecutionIntentAndSessionRunEvent(
      session_dir, nullptr, std::move(intent), std::move(run), SessionRunEvent{});
  if (!created) return Fail(created.error());
  return Ok();
}

Result<std::string> createExecutionIntentAndSessionRunEvent(std::string_view session_dir,
                                                            ConversationTurn* turn,
                                                            ExecutionIntent intent, SessionRun run,
                                                            SessionRunEvent event) {
  if (intent.ID.empty() || intent.SessionID.empty()) {
    return Fail("execution intent ID and session ID are required");
  }
  if (run.ID.empty() || run.SessionID.empty() || run.Status.empty()) {
    return Fail("session run ID, session ID, and status are required");
  }
  if (intent.SessionID != run.SessionID) {
    return Fail("execution intent and session run must belong to the same session");
  }
  // An absent intent id on the run is filled in, but a differing one is refused: a run that names
  // "intent_b" for the intent "intent_a" fails here.
  if (run.IntentID.empty()) run.IntentID = intent.ID;
  if (run.IntentID != intent.ID)
    return Fail("session run intent ID does not match execution intent");

  // The order matters: the run borrows the intent's creation time, so that time must be settled
  // first. With neither given, both rows carry the same instant.
  if (intent.CreatedAt.IsZero()) intent.CreatedAt = Time::Now();
  if (run.StartedAt.IsZero()) run.StartedAt = intent.CreatedAt;
  QUARN_TRY(detail::applyRunDefaults(run));
  intent.Request = JSONOrEmptyObject(intent.Request);
  intent.Policy = JSONOrEmptyObject(intent.Policy);
  // Taken from the caller's event before any defaults are applied; the same flag governs the
  // insert below, so defaults and insert go together.
  const bool with_event = !event.EventType.empty();
  if (with_event) detail::applyStartEventDefaults(event, run);
  // Works on the caller's own object, so fields filled in here stay changed even if a later step
  // fails and the transaction is dropped.
  if (turn != nullptr) QUARN_TRY(detail::applyTurnDefaults(*turn, run, intent.ID));

  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));  // rolled back on every early return
  // Checked inside the writing transaction, so ownership of the session and the new rows are
  // committed or dropped as one unit.
  QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, run.SessionID));
  QUARN_TRY(
      Wrapped(dao::RunDAO::InsertIntent(ctx, tx, IntentRecord(intent)), "create execution intent"));
  // A run without a finish time passes an absent value on, not a formatted zero time.
  std::optional<std::string> finished;
  if (run.FinishedAt) finished = formatSessionTime(*run.FinishedAt);
  QUARN_TRY(Wrapped(dao::RunDAO::InsertRun(ctx, tx, sessionRunRecord(run, finished)),
                    "create session run for execution intent"));
  if (with_event) {
    QUARN_TRY(Wrapped(dao::RunDAO::InsertEvent(ctx, tx, sessionRunEventRecord(event)),
                      "create session run started event"));
  }
  if (turn != nullptr) {
    QUARN_TRY(Wrapped(startConversationTurnTx(ctx, tx, *turn), "create conversation turn"));
  }
  QUARN_TRY(Wrapped(appendRunUserMessageTx(ctx, tx, run), "create session user entry"));
  QUARN_TRY(Wrapped(
      bindInputResourcesToRunTx(tx, run.SessionID, run.ID, run.IntentID, run.InputResourceIDs),
      "bind input resources to session run"));
  QUARN_TRY(Wrapped(reserveRuntimeSubmissionTx(ctx, tx, run), "reserve runtime submission"));
  // The lease object is only kept here. Marking it before the commit would leave memory claiming a
  // run that a failed commit never stored.
  std::shared_ptr<lease::runtimeLease> bound =
      QUARN_TRY(Wrapped(lease::bindRuntimeLeaseToRunTx(&tx, session_dir, run.SessionID, run.ID),
                        "bind execution lease to session run"));
  QUARN_TRY(tx.Commit());
  // Only now may other threads see the lease bound to this run.
  lease::markRuntimeLeaseBound(bound, run.ID);
  return event.ID;
}

Result<std::optional<ExecutionIntent>> GetExecutionIntent(std::string_view session_dir,
                                                          std::string_view intent_id) {
  if (intent_id.empty()) return Fail("execution intent ID is required");
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  Result<dao::ExecutionIntentRecord> row =
      dao::RunDAO(database).FindIntent(Context::Background(), intent_id);
  // A missing row is a successful answer with an empty optional, so callers must test both the
  // result and the optional. Other database errors pass through unwrapped.
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return std::optional<ExecutionIntent>{};
    return Fail(row.error());
  }
  ExecutionIntent intent;
  intent.ID = row->ID;
  intent.SessionID = row->SessionID;
  intent.Source = row->Source;
  intent.Model = row->Model;
  intent.Mode = row->Mode;
  intent.WorkDir = row->WorkDir;
  intent.RequestFingerprint = row->RequestFingerprint;
  intent.Request = row->RequestJSON;
  intent.Policy = row->PolicyJSON;
  intent.CreatedAt = parseSessionTimestamp(row->CreatedAt);
  return std::optional<ExecutionIntent>(std::move(intent));
}

}  // namespace quarn::session
