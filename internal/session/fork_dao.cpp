/*
 * Runs the SQL behind a session fork and turns result rows into records, with outside values bound
 * as parameters rather than spliced into the text. Reads take columns by position, so each select
 * list and the record filled from it must keep the same order. Queries filtered by run status go
 * through one helper, which numbers its parameters to match the placeholders its caller wrote. The
 * child's session row and copied settings are made inside the database with INSERT ... SELECT,
 * while entries and turns arrive from the caller already rewritten. Nothing here begins or commits
 * a transaction, so grouping the calls is up to the caller.
 */
#include "internal/session/fork_dao.hpp"

#include "internal/dao/run_dao.hpp"
#include "internal/db/sqlite_error.hpp"

namespace quarn::session {
namespace {

// Prepares `sql` and binds `first` then every status.
Result<db::Statement> QueryWithStatuses(const Context& ctx, db::Executor& ex, std::string sql,
                                        std::string_view first,
                                        std::span<const std::string> statuses) {
  // The text must hold one placeholder for `first` and then one for each status, in that order,
  // because the binds below go by number alone.
  db::Statement st = QUARN_TRY(ex.Prepare(ctx, sql));
  QUARN_TRY(st.Bind(1, first));
  // With no statuses, parameter 2 is still bound, to NULL. An IN list holding just NULL is true
  // for no row, so the query then finds nothing instead of dropping the filter.
  if (statuses.empty()) {
    QUARN_TRY(st.Bind(2, nullptr));
  }
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Parameters count from 1 and `first` holds that one, so two statuses at index 0 and 1 go to
    // parameters 2 and 3.
    QUARN_TRY(st.Bind(static_cast<int>(i) + 2, statuses[i]));
  }
  return st;
}

// Both callers must select seq, id, type, parent_id, timestamp, data in exactly this order. The
// session id is not among the columns; it is filled in from the argument the query was filtered
// by. Rows keep the order of the query, and no rows give an empty vector.
Result<std::vector<ForkEntryRecord>> CollectEntries(db::Statement& st,
                                                    std::string_view session_id) {
  std::vector<ForkEntryRecord> out;
  while (QUARN_TRY(st.Step())) {
    ForkEntryRecord r;
    r.SessionID = std::string(session_id);
    r.Seq = st.Int(0);
    r.ID = st.Text(1);
    r.Type = st.Text(2);
    // An entry without a parent has NULL here and stays an absent optional, distinct from an empty
    // text.
    r.ParentID = st.OptText(3);
    r.Timestamp = st.Text(4);
    r.Data = st.Text(5);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Both the key hash and the source must match, so the same key hash used with another source is
// not found. The stored fingerprint is handed back with the row; comparing it is left to the
// caller.
Result<ForkRequestRecord> ForkDAO::FindRequest(const Context& ctx, Ex& ex,
                                               std::string_view key_hash,
                                               std::string_view source_id) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               "SELECT request_key_hash, request_fingerprint, source_session_id, child_session_id, "
               "created_at FROM session_fork_requests WHERE request_key_hash = ? AND "
               "source_session_id = ? LIMIT 1",
               {key_hash, source_id}));
  // A failing step returns its own error first, so ErrNoRows means that the query ran and matched
  // nothing.
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ForkRequestRecord{.RequestKeyHash = st.Text(0),
                           .RequestFingerprint = st.Text(1),
                           .SourceSessionID = st.Text(2),
                           .ChildSessionID = st.Text(3),
                           .CreatedAt = st.Text(4)};
}

// The parent and the last three columns are the ones InsertSessionFrom fills when it writes a
// child.
Result<ForkSessionRecord> ForkDAO::FindSession(const Context& ctx, Ex& ex,
                                               std::string_view session_id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT id, cwd, timestamp, parent_session, channel_type, channel_id, fork_boundary_seq, "
      "seed_length, fork_kind FROM sessions WHERE id = ? LIMIT 1",
      {session_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ForkSessionRecord{.ID = st.Text(0),
                           .CWD = st.OptText(1),
                           .Timestamp = st.OptText(2),
                           .ParentSession = st.OptText(3),
                           .ChannelType = st.OptText(4),
                           .ChannelID = st.OptText(5),
                           .ForkBoundary = st.Int(6),
                           .SeedLength = st.Int(7),
                           .ForkKind = st.OptText(8)};
}

// What counts as active is decided by `statuses`. The same span must size the placeholder list and
// supply the binds, or the two no longer line up.
Result<std::int64_t> ForkDAO::ActiveRunCount(const Context& ctx, Ex& ex,
                                             std::string_view session_id, Statuses statuses) {
  db::Statement st = QUARN_TRY(
      QueryWithStatuses(ctx, ex,
                        "SELECT COUNT(*) FROM session_runs WHERE session_id = ? AND status IN (" +
                            dao::SQLPlaceholders(statuses.size()) + ")",
                        session_id, statuses));
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so an ordinary zero comes
  // from that row and this return is a fallback.
  if (!QUARN_TRY(st.Step())) return 0;
  return st.Int(0);
}

// Counts the turns whose stored status is the text "open"; Fingerprint uses the result as one of
// its four values.
Result<std::int64_t> ForkDAO::OpenTurnCount(const Context& ctx, Ex& ex,
                                            std::string_view session_id) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx, "SELECT COUNT(*) FROM conversation_turns WHERE session_id = ? AND status = ?",
               {session_id, "open"}));
  if (!QUARN_TRY(st.Step())) return 0;
  return st.Int(0);
}

// Loads the whole history into memory, data texts included. A session without entries gives an
// empty vector here, where EntryAtSeq and CurrentEntryID report ErrNoRows.
Result<std::vector<ForkEntryRecord>> ForkDAO::ListEntries(const Context& ctx, Ex& ex,
                                                          std::string_view session_id) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               "SELECT seq, id, type, parent_id, timestamp, data FROM entries WHERE session_id = ? "
               "ORDER BY seq ASC",
               {session_id}));
  return CollectEntries(st, session_id);
}

// The four values come from separate queries, so they describe a single moment only when `ex` is a
// transaction. Two snapshots are comparable only if both were taken with the same `statuses`. An
// entry appended after seq 12, for example, changes both MaxSeq and Leaf.
Result<ForkFingerprintRecord> ForkDAO::Fingerprint(const Context& ctx, Ex& ex,
                                                   std::string_view session_id, Statuses statuses) {
  ForkFingerprintRecord out;
  {
    // MAX over no rows is NULL, which COALESCE turns into 0 for a session without entries. The
    // braces end this statement's lifetime before the next query starts.
    db::Statement st = QUARN_TRY(ex.Query(
        ctx, "SELECT COALESCE(MAX(seq), 0) FROM entries WHERE session_id = ?", {session_id}));
    if (QUARN_TRY(st.Step())) out.MaxSeq = st.Int(0);
  }
  {
    // Wrapping the lookup as a scalar subquery makes it NULL when there is no entry, so a row
    // comes back either way and the empty case needs no error path.
    db::Statement st = QUARN_TRY(
        ex.Query(ctx,
                 "SELECT COALESCE((SELECT id FROM entries WHERE session_id = ? ORDER BY seq DESC "
                 "LIMIT 1), '')",
                 {session_id}));
    if (QUARN_TRY(st.Step())) out.Leaf = st.Text(0);
  }
  out.OpenTurns = QUARN_TRY(OpenTurnCount(ctx, ex, session_id));
  out.ActiveRuns = QUARN_TRY(ActiveRunCount(ctx, ex, session_id, statuses));
  return out;
}

// A plain INSERT without a conflict clause: a row that breaks a uniqueness rule of the table comes
// back as a failure and does not replace the earlier one.
Status ForkDAO::InsertForkRequest(const Context& ctx, Ex& ex, const ForkRequestRecord& row) {
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO session_fork_requests (request_key_hash, request_fingerprint, "
                    "source_session_id, child_session_id, created_at) VALUES (?, ?, ?, ?, ?)",
                    {row.RequestKeyHash, row.RequestFingerprint, row.SourceSessionID,
                     row.ChildSessionID, row.CreatedAt}));
  return Ok();
}

Result<ForkEntryRecord> ForkDAO::EntryAtSeq(const Context& ctx, Ex& ex, std::string_view session_id,
                                            std::int64_t seq) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT seq, id, type, parent_id, timestamp, data FROM entries WHERE session_id = ? AND "
      "seq = ? LIMIT 1",
      {session_id, seq}));
  std::vector<ForkEntryRecord> rows = QUARN_TRY(CollectEntries(st, session_id));
  // This check has to precede front(), which is undefined on an empty vector.
  if (rows.empty()) return Fail(db::ErrNoRows);
  return std::move(rows.front());
}

// Shares the status filter of ActiveRunCount, so an empty `statuses` gives an empty vector. The
// update time only settles the order of runs with equal start times and is not returned.
Result<std::vector<ForkRunWindowRecord>> ForkDAO::RunWindows(const Context& ctx, Ex& ex,
                                                             std::string_view session_id,
                                                             Statuses statuses) {
  db::Statement st = QUARN_TRY(QueryWithStatuses(
      ctx, ex,
      "SELECT started_at, finished_at, status FROM session_runs WHERE session_id = ? AND "
      "status IN (" +
          dao::SQLPlaceholders(statuses.size()) + ") ORDER BY started_at, updated_at",
      session_id, statuses));
  std::vector<ForkRunWindowRecord> out;
  while (QUARN_TRY(st.Step())) {
    out.push_back(ForkRunWindowRecord{
        .StartedAt = st.Text(0), .FinishedAt = st.Text(1), .Status = st.Text(2)});
  }
  return out;
}

// `source_id` is bound twice: as the child's parent and as the row to copy from. The source must
// exist, since a SELECT that finds no row inserts nothing and raises no error. The expert id is
// copied too, and writeForkChildTx may replace it afterwards.
Status ForkDAO::InsertSessionFrom(const Context& ctx, Ex& ex, std::string_view child_id,
                                  std::string_view source_id, std::int64_t boundary,
                                  std::int64_t seed_length, std::string_view kind) {
  QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO sessions (id,cwd,timestamp,parent_session,version,channel_type,channel_id,"
      "fork_boundary_seq,seed_length,fork_kind,expert_id) SELECT ?,cwd,timestamp,?,version,"
      "'local','',?,?,?,expert_id FROM sessions WHERE id = ?",
      {child_id, source_id, boundary, seed_length, kind, source_id}));
  return Ok();
}

// `row.Seq` is ignored because the database assigns the seq. Callers need the returned value to
// translate turn boundaries into the child's numbering.
Result<std::int64_t> ForkDAO::InsertEntry(const Context& ctx, Ex& ex, const ForkEntryRecord& row) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES "
               "(?, ?, ?, ?, ?, ?) RETURNING seq",
               {row.SessionID, row.ID, row.Type, row.ParentIDValue(), row.Timestamp, row.Data}));
  if (!QUARN_TRY(st.Step())) return Fail("insert fork entry returned no seq");
  // Read before the next step, which moves off the row that holds the value.
  const std::int64_t seq = st.Int(0);
  QUARN_TRY(st.Step());  // finishes the statement
  return seq;
}

// StartSeq and EndSeq must already be seqs of the child's entries, since they are stored
// unchanged. An absent EndedAt is bound as NULL.
Status ForkDAO::InsertTurn(const Context& ctx, Ex& ex, const ForkTurnRow& row) {
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO conversation_turns (id, session_id, intent_id, kind, status, "
                    "start_seq, end_seq, started_at, ended_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {row.ID, row.SessionID, row.IntentID, row.Kind, row.Status, row.StartSeq,
                     row.EndSeq, row.StartedAt, db::Value(row.EndedAt)}));
  return Ok();
}

// The source comes before the child here and in CopyProject, the reverse of InsertSessionFrom;
// swapped arguments would still compile. A new column must be added at the same place in both
// lists. A source without a row copies nothing and still succeeds.
Status ForkDAO::CopyCapabilities(const Context& ctx, Ex& ex, std::string_view source_id,
                                 std::string_view child_id) {
  QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO session_capabilities (session_id,mode,display_mode,delegate_mode,multi_agent,"
      "workflows,web_search,browser,a2a_master,updated_at) SELECT ?,mode,display_mode,"
      "delegate_mode,multi_agent,workflows,web_search,browser,a2a_master,updated_at FROM "
      "session_capabilities WHERE session_id = ?",
      {child_id, source_id}));
  return Ok();
}

// The project and the update time carry over, while a literal 0 stands in for the source's pinned
// flag. A source without a metadata row leaves the child without one.
Status ForkDAO::CopyProject(const Context& ctx, Ex& ex, std::string_view source_id,
                            std::string_view child_id) {
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO session_metadata (session_id,project_id,pinned,updated_at) "
                    "SELECT ?,project_id,0,updated_at FROM session_metadata WHERE session_id = ?",
                    {child_id, source_id}));
  return Ok();
}

// Picks the entry with the highest seq, the same rule as Leaf in Fingerprint, but an empty session
// is an error here. WriteTitleTx accepts that error and writes its entry without a parent.
Result<std::string> ForkDAO::CurrentEntryID(const Context& ctx, Ex& ex,
                                            std::string_view session_id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, "SELECT id FROM entries WHERE session_id = ? ORDER BY seq DESC LIMIT 1", {session_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return st.Text(0);
}

// Looks only at direct children of the parent, not at the parent itself or at forks of forks. Any
// matching entry in a child's history counts, including a name later replaced. Entries already
// written for a new child in the same transaction count as well.
Result<bool> ForkDAO::TitleExists(const Context& ctx, Ex& ex, std::string_view parent_id,
                                  std::string_view type, std::string_view name) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               "SELECT COUNT(*) FROM entries AS e JOIN sessions AS s ON s.id = e.session_id WHERE "
               "s.parent_session = ? AND e.type = ? AND json_extract(e.data, '$.name') = ?",
               {parent_id, type, name}));
  if (!QUARN_TRY(st.Step())) return false;
  return st.Int(0) > 0;
}

// Unlike InsertEntry, this takes an empty `parent_id` to mean no parent and stores NULL, and it
// does not report the new seq.
Status ForkDAO::InsertRawEntry(const Context& ctx, Ex& ex, std::string_view session_id,
                               std::string_view id, std::string_view type,
                               std::string_view parent_id, std::string_view timestamp,
                               std::string_view data) {
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    {session_id, id, type, parent_id.empty() ? db::Value() : db::Value(parent_id),
                     timestamp, data}));
  return Ok();
}

}  // namespace quarn::session
