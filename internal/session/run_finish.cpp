/*
 * Ends a run in a single transaction: status update, assistant answer, terminal event, turn end
 * and delivery plan are written in that order and committed together. Input checks come before the
 * database is opened, and the lease is tested before the first write. The order matters, because
 * the turn end attaches itself to the session's current leaf, which by then is the answer. A
 * repeat with the same input walks through the same steps and finds their work done.
 */
#include "internal/session/run_finish.hpp"

#include "internal/dao/conversation_turn_dao.hpp"
#include "internal/dao/run_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/records.hpp"
#include "internal/session/run_entries.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

// Closes the turn when it is still open; a missing or closed turn is left alone.
Status CloseOpenTurn(const Context& ctx, db::Tx& tx, const SessionRun& run,
                     std::string_view turn_id, std::string_view turn_status,
                     std::string_view stop_reason, const Time& at) {
  Result<dao::ConversationTurnState> state =
      dao::ConversationTurnDAO::State(ctx, tx, run.SessionID, turn_id);
  if (!state) {
    if (IsError(state.error(), db::ErrNoRows)) return Ok();
    return Fail(state.error());
  }
  // A repeated finish arrives here with the turn already closed and must not append a second
  // turn_end.
  if (state->Status != "open") return Ok();
  // Read inside the transaction, so an answer appended just before is the leaf and becomes the
  // parent; an empty leaf leaves the parent unset.
  std::string leaf = QUARN_TRY(currentLeafTxContext(ctx, tx, run.SessionID));
  std::optional<std::string> parent;
  if (!leaf.empty()) parent = std::move(leaf);
  TurnEndEntry entry;
  entry.Type = std::string(kEntryTurnEnd);
  entry.ID = GenerateID();
  entry.ParentID = parent;
  entry.Timestamp = at;
  entry.TurnID = std::string(turn_id);
  entry.IntentID = state->IntentID;
  entry.RunID = state->RunID;
  entry.Status = std::string(turn_status);
  entry.StopReason = std::string(stop_reason);
  const std::int64_t seq =
      QUARN_TRY(appendTurnEntryTxContext(ctx, tx, run.SessionID, Entry(std::move(entry)), parent));
  return dao::ConversationTurnDAO::Close(ctx, tx, run.SessionID, turn_id, turn_status, seq,
                                         formatSessionTime(at));
}

}  // namespace

Result<std::string> FinishSessionRunAndConversationTurn(std::string_view session_dir,
                                                        std::string_view turn_id,
                                                        std::string_view turn_status,
                                                        std::string_view stop_reason,
                                                        SessionRun run, SessionRunEvent event) {
  if (run.ID.empty() || run.SessionID.empty() || run.Status.empty()) {
    return Fail("session run identity and terminal status are required");
  }
  if (event.EventType.empty()) return Fail("session run event type is required");
  // A turn closed with no status would look open and closed at once.
  if (!turn_id.empty() && turn_status.empty()) {
    return Fail("conversation turn status is required");
  }
  if (event.ID.empty()) event.ID = "run-terminal-" + run.ID + "-" + event.EventType;
  event.SessionID = run.SessionID;
  event.RunID = run.ID;
  if (event.Timestamp.IsZero()) event.Timestamp = Time::Now();
  if (event.Status.empty()) event.Status = run.Status;

  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));  // rolled back on every early return
  QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, run.SessionID));

  std::optional<std::string> finished;
  if (run.FinishedAt) finished = formatSessionTime(*run.FinishedAt);
  // The update takes the list of allowed predecessors along, so the transition check and the write
  // are one step.
  const std::int64_t changed = QUARN_TRY(
      dao::RunDAO::UpdateStatus(ctx, tx, run.ID, run.Status, formatSessionTime(Time::Now()),
                                finished, run.Error, allowedRunPredecessors(run.Status)));
  // No changed row has three readings that FindRun separates: a missing run is its error, the same
  // status is a repeat and goes on, and another status is refused, as when a completed run is
  // finished as failed.
  if (changed == 0) {
    const dao::SessionRunRecord stored = QUARN_TRY(dao::RunDAO::FindRun(ctx, tx, run.ID));
    if (stored.Status != run.Status) {
      return Fail(Sprintf("invalid session run transition %q -> %q", stored.Status, run.Status));
    }
  }
  QUARN_TRY(appendRunAssistantMessageTx(ctx, tx, run));
  // InsertEvent reports an existing id as false, not as an error, and the flag is ignored here, so
  // a repeat keeps the first event.
  QUARN_TRY(dao::RunDAO::InsertEvent(ctx, tx, sessionRunEventRecord(event)));
  if (!turn_id.empty()) {
    QUARN_TRY(CloseOpenTurn(ctx, tx, run, turn_id, turn_status, stop_reason, event.Timestamp));
  }
  if (run.DeliveryPlan) {
    DeliveryPlan plan = *run.DeliveryPlan;
    // A plan may leave its identity blank to inherit the run's; one that names another session or
    // run is refused.
    if (plan.Intent.SessionID.empty()) plan.Intent.SessionID = run.SessionID;
    if (plan.Intent.RunID.empty()) plan.Intent.RunID = run.ID;
    if (plan.Intent.SessionID != run.SessionID || plan.Intent.RunID != run.ID) {
      return Fail("delivery plan identity does not match terminal Run");
    }
    Status created = createDeliveryPlanTx(ctx, tx, std::move(plan));
    if (!created) return Fail(Errorf("create terminal delivery plan: %w", created.error()));
  }
  QUARN_TRY(tx.Commit());
  return event.ID;
}

}  // namespace quarn::session
