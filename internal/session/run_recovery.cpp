/*
 * Records the attempts to recover a run and finally brings that run to its terminal status.
 * Beginning, marking and converging all get their transaction from one helper, which checks the
 * recovery lease before handing it over, and a return before the commit leaves the database as it
 * was. A begin has to come first, because marking and converging update an existing recovery row
 * and fail without one.
 */
#include "internal/session/run_recovery.hpp"

#include "internal/dao/conversation_turn_dao.hpp"
#include "internal/dao/recovery_dao.hpp"
#include "internal/dao/run_dao.hpp"
#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/records.hpp"
#include "internal/session/text.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

constexpr std::string_view kRecoveryPurpose = "recovery";

// Keeps an absent time absent instead of turning it into second 0 of the epoch.
std::optional<Time> SecondsToTime(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return std::nullopt;
  return Time::FromUnix(*seconds);
}

SessionRunRecovery FromRecord(const dao::RecoveryRecord& row) {
  SessionRunRecovery out;
  out.RunID = row.RunID;
  out.SessionID = row.SessionID;
  out.State = row.State;
  out.TriggerSource = row.TriggerSource;
  out.ReasonCode = row.ReasonCode;
  out.Attempt = row.Attempt;
  out.PreviousLeaseEpoch = row.PreviousLeaseEpoch;
  out.LastError = row.LastError;
  out.NextRetryAt = SecondsToTime(row.NextRetryAt);
  out.StartedAt = Time::FromUnix(row.StartedAt);
  out.UpdatedAt = Time::FromUnix(row.UpdatedAt);
  out.CompletedAt = SecondsToTime(row.CompletedAt);
  return out;
}

// Opens the folder's database, begins a transaction under `ctx` and checks the recovery
// lease of the run; the caller commits.
Result<db::Tx> BeginFenced(const Context& ctx, std::string_view session_dir,
                           std::string_view session_id, std::string_view run_id) {
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));
  // Checked inside the transaction and ahead of its writes, so the lease seen here and the writes
  // that follow belong to the same unit. On failure the caller never receives a transaction to
  // write with.
  QUARN_TRY(lease::validateRuntimeLeaseBindingTxContext(ctx, tx, session_dir, session_id, run_id,
                                                        kRecoveryPurpose));
  return tx;
}

// The common path of the failed and detached marks. An absent next_retry_at is handed on as
// absent, which clears a stored retry time; the detached mark relies on that. The update time is
// read from the database clock through the same transaction.
Status UpdateRecovery(const Context& ctx, std::string_view session_dir, std::string_view session_id,
                      std::string_view run_id, std::string_view state, std::string_view last_error,
                      std::optional<Time> next_retry_at) {
  db::Tx tx = QUARN_TRY(BeginFenced(ctx, session_dir, session_id, run_id));
  const std::int64_t now = QUARN_TRY(dao::RuntimeLeaseDAO::Now(ctx, tx));
  std::optional<std::int64_t> next;
  if (next_retry_at) next = next_retry_at->Unix();
  std::optional<std::int64_t> completed;
  if (state == kRecoveryCompleted) completed = now;
  QUARN_TRY(dao::RecoveryDAO::Update(ctx, tx, run_id, session_id, state, last_error, next, now,
                                     completed));
  return tx.Commit();
}

// Fills and checks one recovery event against the run.
Result<dao::SessionRunEventRecord> RecoveryEventRecord(SessionRunEvent event, const SessionRun& run,
                                                       const Time& terminal_time) {
  if (event.ID.empty() || event.EventType.empty()) {
    return Fail("recovery event identity and type are required");
  }
  // Blank ids are filled before the comparison, so an event may leave them out but may not name
  // another run. For run_1, an event without a RunID becomes one of run_1, while one that says
  // run_9 is refused.
  if (event.SessionID.empty()) event.SessionID = run.SessionID;
  if (event.RunID.empty()) event.RunID = run.ID;
  if (event.SessionID != run.SessionID || event.RunID != run.ID) {
    return Fail("recovery event identity does not match run");
  }
  if (event.Timestamp.IsZero()) event.Timestamp = terminal_time;
  return sessionRunEventRecord(event);
}

// A turn that names a run is matched by that name alone; the intent counts only when the turn
// names none. The test for an empty run.IntentID matters, since two empty intents would otherwise
// compare equal. For run_1 of intent_1, a turn with no run and intent_1 belongs, but a turn with
// run_2 and intent_1 does not.
bool TurnBelongsToRun(const dao::OpenTurnRecord& turn, const SessionRun& run) {
  if (turn.RunID == run.ID) return true;
  return turn.RunID.empty() && !run.IntentID.empty() && turn.IntentID == run.IntentID;
}

}  // namespace

// Takes any executor, so a caller inside a transaction can read its own uncommitted row, as the
// begin below does.
Result<SessionRunRecovery> readSessionRunRecoveryTxContext(const Context& ctx, db::Executor& ex,
                                                           std::string_view run_id) {
  const dao::RecoveryRecord row = QUARN_TRY(dao::RecoveryDAO::Find(ctx, ex, run_id));
  return FromRecord(row);
}

Result<SessionRunRecovery> BeginSessionRunRecoveryContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view run_id, std::int64_t previous_lease_epoch, std::string_view trigger_source,
    std::string_view reason_code) {
  if (IsBlank(session_id) || IsBlank(run_id)) {
    return Fail("session recovery identity is required");
  }
  db::Tx tx = QUARN_TRY(BeginFenced(ctx, session_dir, session_id, run_id));
  const std::int64_t now = QUARN_TRY(dao::RuntimeLeaseDAO::Now(ctx, tx));
  dao::RecoveryRecord row;
  row.RunID = std::string(run_id);
  row.SessionID = std::string(session_id);
  row.State = std::string(kRecoveryRecovering);
  row.TriggerSource = std::string(trigger_source);
  row.ReasonCode = std::string(reason_code);
  // Right for a first attempt only. When the run already has a row, the upsert raises the stored
  // attempt instead, so the local row may differ from the stored one and must not be returned.
  row.Attempt = 1;
  row.PreviousLeaseEpoch = previous_lease_epoch;
  row.StartedAt = now;
  row.UpdatedAt = now;
  QUARN_TRY(dao::RecoveryDAO::Upsert(ctx, tx, row));
  // Read back before the commit, so the result is this attempt's row and not one changed by a
  // later writer.
  SessionRunRecovery stored = QUARN_TRY(readSessionRunRecoveryTxContext(ctx, tx, run_id));
  QUARN_TRY(tx.Commit());
  return stored;
}

Status MarkSessionRunRecoveryFailedContext(const Context& ctx, std::string_view session_dir,
                                           std::string_view session_id, std::string_view run_id,
                                           std::string_view last_error,
                                           std::optional<Time> next_retry_at) {
  return UpdateRecovery(ctx, session_dir, session_id, run_id, kRecoveryFailed, last_error,
                        next_retry_at);
}

Status MarkSessionRunRecoveryDetachedContext(const Context& ctx, std::string_view session_dir,
                                             std::string_view session_id, std::string_view run_id) {
  return UpdateRecovery(ctx, session_dir, session_id, run_id, kRecoveryDetachedRemote, "",
                        std::nullopt);
}

// Input that can be judged without the database is checked first, before anything is opened. The
// run, its events, its turns and the recovery row then change together, and the commit at the end
// makes them visible at once.
Status ConvergeSessionRunRecoveryContext(const Context& ctx, std::string_view session_dir,
                                         SessionRun run, SessionRunEvent terminal_event,
                                         std::vector<SessionRunEvent> earlier_events,
                                         std::string_view turn_status,
                                         std::string_view stop_reason) {
  if (IsBlank(run.ID) || IsBlank(run.SessionID) || IsBlank(run.Status)) {
    return Fail("recovered run identity and terminal status are required");
  }
  if (IsNonTerminalRunStatus(run.Status)) {
    return Fail(Sprintf("recovered run status must be terminal: %s", run.Status));
  }
  if (terminal_event.ID.empty() || terminal_event.EventType.empty()) {
    return Fail("recovery terminal event identity and type are required");
  }
  // Overwritten rather than compared: the terminal event takes the run's ids whatever it carried,
  // whereas an earlier event with a foreign id is refused.
  terminal_event.SessionID = run.SessionID;
  terminal_event.RunID = run.ID;
  if (terminal_event.Status.empty()) terminal_event.Status = run.Status;
  if (terminal_event.Timestamp.IsZero()) terminal_event.Timestamp = Time::Now();
  // One moment serves the run's update, the turn ends and the recovery's completion, and fills in
  // for missing event and finish times. It is a copy because terminal_event is moved away further
  // down.
  const Time at = terminal_event.Timestamp;
  if (!run.FinishedAt) run.FinishedAt = at;
  std::string closing = std::string(turn_status);
  if (closing.empty()) closing = run.Status;

  db::Tx tx = QUARN_TRY(BeginFenced(ctx, session_dir, run.SessionID, run.ID));
  // The allowed predecessors restrict the update to a run that may still reach this status. No
  // changed row means that the run is missing or has ended in another way. A run already in the
  // same terminal status still matches, which lets a convergence be repeated.
  const std::int64_t changed = QUARN_TRY(dao::RunDAO::UpdateStatus(
      ctx, tx, run.ID, run.Status, formatSessionTime(at), formatSessionTime(*run.FinishedAt),
      run.Error, allowedRunPredecessors(run.Status)));
  if (changed != 1) return Fail(Sprintf("recovery target run is no longer active: %s", run.ID));

  // Appended last, so the terminal event is inserted after the earlier ones and ends the run's
  // event sequence.
  earlier_events.push_back(std::move(terminal_event));
  for (SessionRunEvent& event : earlier_events) {
    const dao::SessionRunEventRecord row =
        QUARN_TRY(RecoveryEventRecord(std::move(event), run, at));
    QUARN_TRY(dao::RunDAO::InsertEvent(ctx, tx, row));
  }

  // These are the open turns of the whole session, hence the filter in the loop. On a repeated
  // convergence the turns closed the first time are no longer listed, so they get no second end
  // entry.
  const auto open_turns = QUARN_TRY(dao::RecoveryDAO::ListOpenTurns(ctx, tx, run.SessionID));
  for (const dao::OpenTurnRecord& turn : open_turns) {
    if (!TurnBelongsToRun(turn, run)) continue;
    // Read anew for each turn, because the entry appended in the previous round may have moved the
    // leaf.
    std::string leaf = QUARN_TRY(currentLeafTxContext(ctx, tx, run.SessionID));
    std::optional<std::string> parent;
    if (!leaf.empty()) parent = std::move(leaf);
    TurnEndEntry entry;
    entry.Type = std::string(kEntryTurnEnd);
    entry.ID = GenerateID();
    entry.ParentID = parent;
    entry.Timestamp = at;
    entry.TurnID = turn.ID;
    entry.IntentID = turn.IntentID;
    // Taken from the run, not from the turn, whose own RunID is empty when it was matched by
    // intent.
    entry.RunID = run.ID;
    entry.Status = closing;
    entry.StopReason = std::string(stop_reason);
    // The entry is appended before the turn is closed because the close stores the entry's
    // sequence number.
    const std::int64_t seq = QUARN_TRY(
        appendTurnEntryTxContext(ctx, tx, run.SessionID, Entry(std::move(entry)), parent));
    QUARN_TRY(dao::ConversationTurnDAO::Close(ctx, tx, run.SessionID, turn.ID, closing, seq,
                                              formatSessionTime(at)));
  }

  // Without a recovery row the convergence fails here, at its last step, and the run's new status,
  // the events and the closed turns are discarded with the transaction.
  Status completed = dao::RecoveryDAO::Update(ctx, tx, run.ID, run.SessionID, kRecoveryCompleted,
                                              "", std::nullopt, at.Unix(), at.Unix());
  if (!completed) return Fail(Sprintf("session recovery record not found: %s", run.ID));
  return tx.Commit();
}

}  // namespace quarn::session
