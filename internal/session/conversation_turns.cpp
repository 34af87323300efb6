/*
 * Opens and closes conversation turns by writing each change twice in one transaction: as an entry
 * appended to the session log and as a state change of the turn's row. The entry is written first,
 * because its sequence number is stored in the row. The public start and end functions open the
 * database, begin the transaction and check the runtime lease before any write. The Tx variant
 * leaves the lease check and the commit to its caller.
 */
#include "internal/session/conversation_turns.hpp"

#include "internal/dao/conversation_turn_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

using Dao = dao::ConversationTurnDAO;

// Separates "no such turn", returned as an empty optional, from a failed lookup, which stays an
// error. Callers can then treat a missing row as a case of its own.
Result<std::optional<dao::ConversationTurnState>> FindState(const Context& ctx, db::Tx& tx,
                                                            std::string_view session_id,
                                                            std::string_view turn_id) {
  Result<dao::ConversationTurnState> state = Dao::State(ctx, tx, session_id, turn_id);
  if (state) return std::optional<dao::ConversationTurnState>(std::move(*state));
  if (IsError(state.error(), db::ErrNoRows)) return std::optional<dao::ConversationTurnState>();
  return Fail(state.error());
}

}  // namespace

Result<std::int64_t> appendTurnEntryTxContext(const Context& ctx, db::Tx& tx,
                                              std::string_view session_id, const Entry& entry,
                                              const std::optional<std::string>& parent_id) {
  const EntryMetadata meta = getEntryMetadata(entry);
  // Checked before marshalling, so an entry without id or type never reaches the log.
  if (meta.ID.empty() || meta.Type.empty()) return Fail("turn entry identity is required");
  Result<std::string> data = marshalSessionEntry(entry);
  if (!data) return Fail(Errorf("marshal turn entry: %w", data.error()));
  return Dao::AppendEntry(ctx, tx,
                          {std::string(session_id), meta.ID, meta.Type, parent_id,
                           FormatRFC3339Nano(meta.Timestamp), *data});
}

Result<std::string> currentLeafTxContext(const Context& ctx, db::Tx& tx,
                                         std::string_view session_id) {
  // The entry type passed here is the one to leave out, so the session header never becomes a
  // parent.
  return Dao::CurrentLeaf(ctx, tx, session_id, kEntrySession);
}

Status startConversationTurnTx(const Context& ctx, db::Tx& tx, ConversationTurn turn) {
  if (turn.ID.empty() || turn.SessionID.empty()) {
    return Fail("conversation turn ID and session ID are required");
  }
  // Defaults are set before anything is written, so that the entry and the row carry the same
  // start time.
  if (turn.StartedAt.IsZero()) turn.StartedAt = Time::Now();
  if (turn.Kind.empty()) turn.Kind = "conversation";
  turn.Status = "open";

  const auto state = QUARN_TRY(FindState(ctx, tx, turn.SessionID, turn.ID));
  if (state) {
    // Intents conflict only when both are known: a stored "a" against a new "b" fails, while an
    // empty id on either side passes.
    if (!state->IntentID.empty() && !turn.IntentID.empty() && state->IntentID != turn.IntentID) {
      return Fail(Sprintf("conversation turn %s belongs to another intent", turn.ID));
    }
    if (state->Status == "open") {
      // Starting the same run again is a success that writes nothing, so a repeated call adds no
      // second "turn_start". Without a run id the repeat cannot be recognised and counts as an
      // error.
      if (!turn.RunID.empty() && turn.RunID == state->RunID) return Ok();
      return Fail(Sprintf("conversation turn already open for session %s", turn.SessionID));
    }
  }
  // This turn is absent or closed by now, so an open turn counted here is a different one of the
  // same session.
  if (QUARN_TRY(Dao::OpenCount(ctx, tx, turn.SessionID)) > 0) {
    return Fail(Sprintf("conversation turn already open for session %s", turn.SessionID));
  }
  // Read in the same transaction as the append, so the new entry is linked to the log's current
  // end.
  const std::optional<std::string> parent =
      LeafOrAbsent(QUARN_TRY(currentLeafTxContext(ctx, tx, turn.SessionID)));
  TurnStartEntry entry;
  entry.Type = std::string(kEntryTurnStart);
  entry.ID = GenerateID();
  entry.ParentID = parent;
  entry.Timestamp = turn.StartedAt;
  entry.TurnID = turn.ID;
  entry.IntentID = turn.IntentID;
  entry.RunID = turn.RunID;
  entry.Attempt = turn.Attempt;
  const std::int64_t seq =
      QUARN_TRY(appendTurnEntryTxContext(ctx, tx, turn.SessionID, Entry(entry), parent));

  // The run id and attempt go into the entry only; the row does not receive them.
  dao::ConversationTurnRecord row;
  row.ID = turn.ID;
  row.SessionID = turn.SessionID;
  row.IntentID = turn.IntentID;
  row.Kind = turn.Kind;
  row.Status = turn.Status;
  row.StartSeq = seq;
  row.StartedAt = FormatRFC3339Nano(turn.StartedAt);
  if (!state) return Dao::Insert(ctx, tx, row);
  // A closed turn opened again keeps the start seq of its first opening.
  return Dao::Reopen(ctx, tx, row);
}

Status StartConversationTurn(std::string_view session_dir, ConversationTurn turn) {
  // Repeats the check of the inner function so that bad arguments fail before a database is
  // opened.
  if (turn.ID.empty() || turn.SessionID.empty()) {
    return Fail("conversation turn ID and session ID are required");
  }
  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));  // rolled back on every early return
  // A lost lease ends the call here with nothing written. The session id is read before `turn` is
  // moved from on the next line.
  QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, turn.SessionID));
  QUARN_TRY(startConversationTurnTx(ctx, tx, std::move(turn)));
  return tx.Commit();
}

Status EndConversationTurn(std::string_view session_dir, std::string_view session_id,
                           std::string_view turn_id, std::string_view status,
                           std::string_view stop_reason, Time ended_at) {
  if (session_id.empty() || turn_id.empty()) {
    return Fail("conversation turn and session ID are required");
  }
  // An empty status would record the end and leave the row "open": a turn that says both.
  if (status.empty()) return Fail("conversation turn status is required");
  if (ended_at.IsZero()) ended_at = Time::Now();
  const std::string closing(status);
  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));
  QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, session_id));
  const auto state = QUARN_TRY(FindState(ctx, tx, session_id, turn_id));
  if (!state) return Fail(Errorf("%w: %s", Error(ErrConversationTurnNotOpen), turn_id));
  // The first ending wins: a turn closed as "done" and then ended as "failed" stays "done", gets
  // no second "turn_end", and the caller still sees success.
  if (state->Status != "open") return Ok();
  const std::optional<std::string> parent =
      LeafOrAbsent(QUARN_TRY(currentLeafTxContext(ctx, tx, session_id)));
  TurnEndEntry entry;
  entry.Type = std::string(kEntryTurnEnd);
  entry.ID = GenerateID();
  entry.ParentID = parent;
  entry.Timestamp = ended_at;
  entry.TurnID = std::string(turn_id);
  // Intent and run are taken from the stored state and not from the caller, so the end entry
  // agrees with the turn it closes.
  entry.IntentID = state->IntentID;
  entry.RunID = state->RunID;
  entry.Status = closing;
  entry.StopReason = std::string(stop_reason);
  const std::int64_t seq =
      QUARN_TRY(appendTurnEntryTxContext(ctx, tx, session_id, Entry(entry), parent));
  // The same status and time go into the row as into the entry, and a failure here rolls the
  // appended entry back too.
  QUARN_TRY(Dao::Close(ctx, tx, session_id, turn_id, closing, seq, FormatRFC3339Nano(ended_at)));
  return tx.Commit();
}

// RunID and Attempt keep their defaults, as they are not among the stored columns passed in.
ConversationTurn scanConversationTurnRecord(std::string id, std::string session_id,
                                            std::string intent_id, std::string kind,
                                            std::string status, std::int64_t start_seq,
                                            std::optional<std::int64_t> end_seq,
                                            std::string_view started_at,
                                            const std::optional<std::string>& ended_at) {
  ConversationTurn turn;
  turn.ID = std::move(id);
  turn.SessionID = std::move(session_id);
  turn.IntentID = std::move(intent_id);
  turn.Kind = std::move(kind);
  turn.Status = std::move(status);
  turn.StartSeq = start_seq;
  turn.EndSeq = end_seq;
  turn.StartedAt = parseSessionTimestamp(started_at);
  // A missing end time stays absent, which differs from an unreadable one: that becomes a present
  // but zero time.
  if (ended_at) turn.EndedAt = parseSessionTimestamp(*ended_at);
  return turn;
}

}  // namespace quarn::session
