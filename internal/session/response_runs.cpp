/*
 * Stores and reads the local records of provider-side runs and the conversation state of each
 * session. Functions that take a session directory open the database themselves, check their
 * arguments before doing so, and turn rows into the public structs on the way out. The two writers
 * check the runtime lease inside the same transaction as the write and commit last, so a failed
 * check ends the call before anything is written. Absent text is NULL in the database and an empty
 * string in the structs; the two converters and the writers must agree on that.
 */
#include "internal/session/response_runs.hpp"

#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/response_text.hpp"
#include "internal/session/run.hpp"

namespace quarn::session {
namespace {

// NULL ids become empty strings here, the reverse of NullIfBlank in
// CompareAndSwapResponseSessionState. A caller can't tell a NULL from an empty column.
ResponseSessionState responseSessionStateFromRecord(const dao::ResponseSessionStateRecord& r) {
  ResponseSessionState s;
  s.SessionID = r.SessionID;
  s.StateMode = r.StateMode;
  s.PreviousResponseID = r.PreviousResponseID.value_or("");
  s.ConversationID = r.ConversationID.value_or("");
  s.Provider = r.Provider;
  s.API = r.API;
  s.Model = r.Model;
  s.Version = r.Version;
  s.UpdatedAt = parseSessionTimestamp(r.UpdatedAt);
  return s;
}

}  // namespace

// Text columns that may be NULL collapse to empty strings, but MessageID and LastEventSequence
// stay optional, because 0 is a number of its own and must not stand for "absent".
ResponseRun responseRunFromRecord(const dao::ResponseRunRecord& r) {
  ResponseRun run;
  run.ID = r.ID;
  run.SessionID = r.SessionID;
  run.LocalRunID = r.LocalRunID;
  run.LocalTurnID = r.LocalTurnID;
  run.MessageID = r.MessageID;
  run.ResponseID = r.ResponseID.value_or("");
  run.Provider = r.Provider;
  run.API = r.API;
  run.State = r.State;
  run.PollingURL = r.PollingURL.value_or("");
  run.LastEventSequence = r.LastEventSequence;
  run.CancelRequested = r.CancelRequested;
  run.CreatedAt = parseSessionTimestamp(r.CreatedAt);
  run.UpdatedAt = parseSessionTimestamp(r.UpdatedAt);
  return run;
}

void to_json(ordered_json& j, const ResponseRun& run) {
  // Replaces whatever j held, so keys from an earlier use don't survive.
  j = ordered_json::object();
  j["id"] = run.ID;
  j["sessionId"] = run.SessionID;
  j["localRunId"] = run.LocalRunID;
  if (!run.LocalTurnID.empty()) j["localTurnId"] = run.LocalTurnID;
  if (run.MessageID) j["messageId"] = *run.MessageID;
  if (!run.ResponseID.empty()) j["responseId"] = run.ResponseID;
  j["provider"] = run.Provider;
  j["api"] = run.API;
  j["state"] = run.State;
  if (!run.PollingURL.empty()) j["pollingUrl"] = run.PollingURL;
  // Tests whether a value is present, not whether it is non-zero: a sequence of 0 is written out.
  if (run.LastEventSequence) j["lastEventSequence"] = *run.LastEventSequence;
  // Written only when true, so readers have to take a missing key as false.
  if (run.CancelRequested) j["cancelRequested"] = true;
  j["createdAt"] = run.CreatedAt;
  j["updatedAt"] = run.UpdatedAt;
}

// The run is taken by value because missing times are filled in on the copy; the caller's object
// stays as it was and isn't told the times or the row's id.
Status SaveResponseRun(std::string_view session_dir, ResponseRun run) {
  if (run.SessionID.empty() || run.LocalRunID.empty() || run.Provider.empty() || run.API.empty() ||
      run.State.empty()) {
    return Fail("session ID, local run ID, provider, API and state are required");
  }
  // The order of these two lines matters. With both times unset, UpdatedAt copies the freshly set
  // CreatedAt and the two are equal; the other way round it would copy a zero time.
  if (run.CreatedAt.IsZero()) run.CreatedAt = Time::Now().UTC();
  if (run.UpdatedAt.IsZero()) run.UpdatedAt = run.CreatedAt;
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  // Runs in the transaction that also does the upsert, and before it, so the lease that was
  // checked and the row that is written belong to one unit.
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, run.SessionID));
  // run.ID is not copied: the row is matched by session and local run, and an id set by the caller
  // has no effect.
  dao::ResponseRunRecord row;
  row.SessionID = run.SessionID;
  row.LocalRunID = run.LocalRunID;
  row.LocalTurnID = run.LocalTurnID;
  row.MessageID = run.MessageID;
  // Blank text is saved as NULL. Saving a run again without a response id or polling URL therefore
  // clears the stored one instead of keeping it.
  row.ResponseID = NullIfBlank(run.ResponseID);
  row.Provider = run.Provider;
  row.API = run.API;
  row.State = run.State;
  row.PollingURL = NullIfBlank(run.PollingURL);
  row.LastEventSequence = run.LastEventSequence;
  row.CancelRequested = run.CancelRequested;
  row.CreatedAt = formatSessionTime(run.CreatedAt);
  row.UpdatedAt = formatSessionTime(run.UpdatedAt);
  QUARN_TRY(dao::ResponseDAO::UpsertRun(Context::Background(), tx, row));
  return tx.Commit();
}

Result<std::optional<ResponseRun>> GetResponseRun(std::string_view session_dir,
                                                  std::string_view session_id,
                                                  std::string_view local_run_id) {
  if (session_id.empty() || local_run_id.empty()) {
    return Fail("session ID and local run ID are required");
  }
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  Result<dao::ResponseRunRecord> row =
      dao::ResponseDAO::GetRun(Context::Background(), db, session_id, local_run_id);
  if (!row) {
    // A missing row is a normal answer and becomes an empty optional; other database errors are
    // passed on, so callers can tell "no such run" from "could not read".
    if (IsError(row.error(), db::ErrNoRows)) return std::optional<ResponseRun>();
    return Fail(row.error());
  }
  return std::optional<ResponseRun>(responseRunFromRecord(*row));
}

Result<std::vector<ResponseRun>> ListResponseRuns(std::string_view session_dir,
                                                  std::string_view session_id, int limit) {
  if (session_id.empty()) return Fail("session ID is required");
  // An out-of-range limit falls back to 100 and is not clamped to the nearest bound: 500 returns
  // up to 500 runs, but 501 returns up to 100.
  if (limit < 1 || limit > 500) limit = 100;
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  std::vector<dao::ResponseRunRecord> rows =
      QUARN_TRY(dao::ResponseDAO::ListRunsForSession(Context::Background(), db, session_id, limit));
  std::vector<ResponseRun> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(responseRunFromRecord(row));
  return out;
}

Result<std::vector<ResponseRun>> ListResponseRunsNewestFirst(std::string_view session_dir,
                                                             std::string_view session_id,
                                                             int limit) {
  if (session_id.empty()) return Fail("session ID is required");
  // Same fallback as in ListResponseRuns; keep the two in step. The order comes from the query,
  // and the loop below preserves it.
  if (limit < 1 || limit > 500) limit = 100;
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  std::vector<dao::ResponseRunRecord> rows =
      QUARN_TRY(dao::ResponseDAO::ListRunsForSessionNewestFirst(Context::Background(), db,
                                                                session_id, limit));
  std::vector<ResponseRun> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(responseRunFromRecord(row));
  return out;
}

// Works on the caller's executor instead of opening a database, so it reads within the caller's
// transaction. No match comes back as the ErrNoRows error, not as an empty optional as in
// GetResponseRun.
Result<ResponseRun> readLinkedResponseRunTxContext(const Context& ctx, db::Executor& tx,
                                                   std::string_view session_id,
                                                   std::string_view run_id) {
  dao::ResponseRunRecord row = QUARN_TRY(dao::ResponseDAO::LinkedRun(ctx, tx, session_id, run_id));
  return responseRunFromRecord(row);
}

Result<std::optional<ResponseSessionState>> GetResponseSessionState(std::string_view session_dir,
                                                                    std::string_view session_id) {
  if (session_id.empty()) return Fail("session ID is required");
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  Result<dao::ResponseSessionStateRecord> row =
      dao::ResponseDAO::GetSessionState(Context::Background(), db, session_id);
  if (!row) {
    // No row means that the session has no state yet; a caller would then start the swap with
    // expected version 0.
    if (IsError(row.error(), db::ErrNoRows)) return std::optional<ResponseSessionState>();
    return Fail(row.error());
  }
  return std::optional<ResponseSessionState>(responseSessionStateFromRecord(*row));
}

// Callers read the state, change it and pass back the version they read. If two of them both read
// version 1, the first update moves the row on to 2, the second matches no row and gets false; it
// has to read again before another try.
Result<bool> CompareAndSwapResponseSessionState(std::string_view session_dir,
                                                std::int64_t expected_version,
                                                ResponseSessionState state) {
  if (state.SessionID.empty() || state.StateMode.empty()) {
    return Fail("session ID and state mode are required");
  }
  if (state.UpdatedAt.IsZero()) state.UpdatedAt = Time::Now().UTC();
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  // As in SaveResponseRun, the lease is checked in the writing transaction. A lease failure is an
  // error, unlike a lost swap.
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, state.SessionID));
  dao::ResponseSessionStateRecord row;
  row.SessionID = state.SessionID;
  row.StateMode = state.StateMode;
  row.PreviousResponseID = NullIfBlank(state.PreviousResponseID);
  row.ConversationID = NullIfBlank(state.ConversationID);
  row.Provider = state.Provider;
  row.API = state.API;
  row.Model = state.Model;
  row.UpdatedAt = formatSessionTime(state.UpdatedAt);
  const Context ctx = Context::Background();
  std::int64_t changed = 0;
  // Version 0 stands for "no row yet" and takes the insert path, which changes nothing if a row
  // exists. state.Version is never read: the insert sets 1, and the update goes by
  // expected_version.
  if (expected_version == 0) {
    row.Version = 1;
    changed = QUARN_TRY(dao::ResponseDAO::InsertSessionState(ctx, tx, row));
  } else {
    changed = QUARN_TRY(dao::ResponseDAO::UpdateSessionStateCAS(ctx, tx, row, expected_version));
  }
  // Commits even when no row changed, so a lost swap ends the transaction normally and is then
  // reported as false.
  QUARN_TRY(tx.Commit());
  return changed == 1;
}

}  // namespace quarn::session
