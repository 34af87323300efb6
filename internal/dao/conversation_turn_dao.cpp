/*
 * Stores the turns of a conversation and appends entries to the session's log. A turn is a row
 * whose status is "open" until Close writes its final status and end; Reopen puts the same row
 * back to open. The seq numbers of the log order the entries, and turns refer to them by start_seq
 * and end_seq. A turn's run id is not in its own row, so State looks it up in the log. No method
 * starts a transaction, so a caller that needs an entry and a turn change to succeed together must
 * pass one.
 */
#include "internal/dao/conversation_turn_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {

Result<std::int64_t> ConversationTurnDAO::AppendEntry(const Context& ctx, db::Executor& ex,
                                                      const TurnEntryRow& row) {
  const db::ExecResult done = QUARN_TRY(
      ex.Exec(ctx,
              "INSERT INTO entries (session_id,id,type,parent_id,timestamp,data) VALUES "
              "(?,?,?,?,?,?)",
              {row.SessionID, row.ID, row.Type, db::Value(row.ParentID), row.Timestamp, row.Data}));
  return done.last_insert_id;
}

// Newest means the highest seq, not the latest timestamp. If entry 8 has the excluded type and
// entry 7 does not, the id of entry 7 is returned.
Result<std::string> ConversationTurnDAO::CurrentLeaf(const Context& ctx, db::Executor& ex,
                                                     std::string_view session_id,
                                                     std::string_view excluded_type) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, "SELECT id FROM entries WHERE session_id = ? AND type <> ? ORDER BY seq DESC LIMIT 1",
      {session_id, excluded_type}));
  if (!QUARN_TRY(st.Step())) return std::string();
  return st.Text(0);
}

Result<ConversationTurnState> ConversationTurnDAO::State(const Context& ctx, db::Executor& ex,
                                                         std::string_view session_id,
                                                         std::string_view turn_id) {
  // The inner query picks the "turn_start" entry with the highest seq whose JSON names this turn.
  // For a turn started at seq 10 with run r1 and again at seq 20 with run r2, it gives r2.
  // COALESCE turns a missing entry or runId into "", so the turn itself is still found.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT ct.intent_id, ct.status, COALESCE((SELECT json_extract(e.data, '$.runId') FROM "
      "entries e WHERE e.session_id = ct.session_id AND e.type = 'turn_start' AND "
      "json_extract(e.data, '$.turnId') = ct.id ORDER BY e.seq DESC LIMIT 1), '') AS run_id "
      "FROM conversation_turns AS ct WHERE ct.id = ? AND ct.session_id = ? LIMIT 1",
      {turn_id, session_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ConversationTurnState{st.Text(0), st.Text(1), st.Text(2)};
}

Result<std::int64_t> ConversationTurnDAO::OpenCount(const Context& ctx, db::Executor& ex,
                                                    std::string_view session_id) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx, "SELECT COUNT(*) FROM conversation_turns WHERE session_id = ? AND status = ?",
               {session_id, "open"}));
  // COUNT(*) yields one row even when nothing matches, so this branch is only a guard.
  if (!QUARN_TRY(st.Step())) return 0;
  return st.Int(0);
}

// Status is stored as the record holds it. A new turn must carry exactly "open", or OpenCount and
// Close will not see it.
Status ConversationTurnDAO::Insert(const Context& ctx, db::Executor& ex,
                                   const ConversationTurnRecord& row) {
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO conversation_turns (id,session_id,intent_id,kind,status,"
                    "start_seq,end_seq,started_at,ended_at) VALUES (?,?,?,?,?,?,?,?,?)",
                    {row.ID, row.SessionID, row.IntentID, row.Kind, row.Status, row.StartSeq,
                     db::Value(row.EndSeq), row.StartedAt, db::Value(row.EndedAt)}));
  return Ok();
}

// Uses only the ids, IntentID and StartedAt of the record; its other fields are ignored. Clearing
// both end columns removes the traces of the earlier close. A turn that does not exist still gives
// Ok.
Status ConversationTurnDAO::Reopen(const Context& ctx, db::Executor& ex,
                                   const ConversationTurnRecord& row) {
  QUARN_TRY(ex.Exec(ctx,
                    "UPDATE conversation_turns SET intent_id = ?, status = ?, end_seq = NULL, "
                    "started_at = ?, ended_at = NULL WHERE id = ? AND session_id = ?",
                    {row.IntentID, "open", row.StartedAt, row.ID, row.SessionID}));
  return Ok();
}

Status ConversationTurnDAO::Close(const Context& ctx, db::Executor& ex, std::string_view session_id,
                                  std::string_view turn_id, std::string_view status,
                                  std::int64_t end_seq, std::string_view ended_at) {
  // The last condition makes the first close win: closing with end_seq 12 and then with 15 leaves
  // 12. The second call matches no row and still returns Ok, so the caller cannot tell the two
  // apart.
  QUARN_TRY(ex.Exec(ctx,
                    "UPDATE conversation_turns SET status = ?, end_seq = ?, ended_at = ? WHERE "
                    "id = ? AND session_id = ? AND status = ?",
                    {status, end_seq, ended_at, turn_id, session_id, "open"}));
  return Ok();
}

Result<std::vector<ConversationTurnRecord>> ConversationTurnDAO::ListFrom(
    const Context& ctx, db::Executor& ex, std::string_view session_id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT id, session_id, intent_id, kind, status, start_seq, end_seq, started_at, ended_at "
      "FROM conversation_turns WHERE session_id = ? ORDER BY start_seq ASC",
      {session_id}));
  std::vector<ConversationTurnRecord> out;
  while (QUARN_TRY(st.Step())) {
    ConversationTurnRecord r;
    r.ID = st.Text(0);
    r.SessionID = st.Text(1);
    r.IntentID = st.Text(2);
    r.Kind = st.Text(3);
    r.Status = st.Text(4);
    r.StartSeq = st.Int(5);
    // The end columns are NULL while a turn is open, as Reopen leaves them, so they are read as
    // optionals to keep "no end" apart from 0 or "".
    r.EndSeq = st.OptInt(6);
    r.StartedAt = st.Text(7);
    r.EndedAt = st.OptText(8);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quarn::dao
