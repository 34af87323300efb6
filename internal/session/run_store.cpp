/*
 * Stores changes to session runs and reads them back through dao::RunDAO. A write resolves the
 * run's session, checks that session's runtime lease and then changes the row, all inside the one
 * transaction that dao::WriteRootDatabase passes to the lambda, so an error at any step ends the
 * write. Reads open the database per call, turn records into SessionRun values and, for single
 * runs and one-session listings, attach input resource ids in a second query. Single-run reads
 * turn db::ErrNoRows into an empty optional and pass other errors on.
 */
#include "internal/session/run_store.hpp"

#include "internal/dao/run_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/text.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

// Frame of every write here: the run's session, then the lease check, inside `tx`.
Result<std::string> RunSessionChecked(const Context& ctx, db::Tx& tx, std::string_view session_dir,
                                      std::string_view run_id) {
  // The lease belongs to a session while callers name a run, so the session is looked up first. A
  // missing run therefore ends here with the lookup's error, before the lease is considered.
  std::string session_id = QUARN_TRY(dao::RunDAO::SessionID(ctx, tx, run_id));
  QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, session_id));
  return session_id;
}

// Writes the given columns in one transaction, so usage and context usage change together or not
// at all. The braced list passed by a caller lives only until that call's full expression ends, so
// it must be used up before this returns and must not be kept.
Status ReplaceJSON(std::string_view session_dir, std::string_view run_id,
                   std::initializer_list<std::pair<dao::RunJSONColumn, std::string>> columns) {
  const Context ctx = Context::Background();
  return dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Status {
    // The session id itself is not needed here; the call matters for its two checks, which have to
    // pass before the first column is written.
    QUARN_TRY(RunSessionChecked(ctx, tx, session_dir, run_id));
    for (const auto& [column, json] : columns) {
      QUARN_TRY(
          dao::RunDAO::UpdateJSON(ctx, tx, run_id, column, json, formatSessionTime(Time::Now())));
    }
    return Ok();
  });
}

// Expects runs of a single session: the ids are fetched once, for the session of the first run,
// and then matched by run id. In a list spanning sessions, the runs of the others would come out
// with no ids. The empty check also protects list.front().
Status FillInputResourceIDs(const Context& ctx, dao::RunDAO& runs, std::vector<SessionRun>& list) {
  if (list.empty()) return Ok();
  auto ids = QUARN_TRY(runs.InputResourceIDs(ctx, list.front().SessionID));
  for (SessionRun& run : list) {
    auto found = ids.find(run.ID);
    // A run without an entry gets an empty list, which replaces whatever the field held before.
    run.InputResourceIDs = found == ids.end() ? std::vector<std::string>{} : found->second;
  }
  return Ok();
}

// Single-run read shared by the lookups by id, by active status and by intent. The record goes
// into a one-element list so that FillInputResourceIDs serves it too, and is then moved out again.
Result<std::optional<SessionRun>> GetRun(const Context& ctx, db::Database& database,
                                         std::string_view run_id) {
  Result<dao::SessionRunRecord> row = dao::RunDAO::FindRun(ctx, database, run_id);
  if (!row) {
    // Only "no rows" means that the run does not exist; a failed query must stay an error, or
    // callers would take it for a missing run.
    if (IsError(row.error(), db::ErrNoRows)) return std::optional<SessionRun>{};
    return Fail(row.error());
  }
  std::vector<SessionRun> list{sessionRunFromRecord(*row)};
  dao::RunDAO runs(database);
  QUARN_TRY(FillInputResourceIDs(ctx, runs, list));
  return std::optional<SessionRun>(std::move(list.front()));
}

}  // namespace

// Valid text is returned as given, without reformatting. `what` only names the value in the error:
// "usage" gives "session run usage is not valid JSON".
Result<std::string> normalizeRunUsageJSON(std::string_view json, std::string_view what) {
  if (json.empty()) return std::string("{}");
  if (!IsValidJSONText(json)) return Fail(Sprintf("session run %s is not valid JSON", what));
  return std::string(json);
}

// The predecessor list decides whether the move is legal. For "failed" from a stored "completed",
// the list lacks "completed", no row changes, and the record read afterwards supplies the stored
// status for the error text.
Status UpdateSessionRunStatus(std::string_view session_dir, std::string_view run_id,
                              std::string_view status, std::string_view error_text,
                              std::optional<Time> finished_at) {
  if (run_id.empty() || status.empty()) return Fail("run ID and status are required");
  // Stays empty when no finish time is given, which clears a stored one instead of keeping it.
  std::optional<std::string> finish_text;
  if (finished_at) finish_text = formatSessionTime(*finished_at);
  const std::vector<std::string> allowed = allowedRunPredecessors(status);
  const Context ctx = Context::Background();
  return dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Status {
    QUARN_TRY(RunSessionChecked(ctx, tx, session_dir, run_id));
    const std::int64_t changed = QUARN_TRY(dao::RunDAO::UpdateStatus(
        ctx, tx, run_id, status, formatSessionTime(Time::Now()), finish_text, error_text, allowed));
    if (changed > 0) return Ok();
    // Read in the same transaction as the update, so the status named in the error is the one that
    // the update was judged against.
    const dao::SessionRunRecord current = QUARN_TRY(dao::RunDAO::FindRun(ctx, tx, run_id));
    if (current.Status == status) return Ok();
    return Fail(Sprintf("invalid session run transition %q -> %q", current.Status, status));
  });
}

// Works like the other writes except that a missing run is an answer, not an error. The id is
// checked before the message, so an empty id fails even when the message is blank.
Result<bool> AnnotateSessionRunError(std::string_view session_dir, std::string_view run_id,
                                     std::string_view message) {
  if (run_id.empty()) return Fail("run ID is required");
  if (IsBlank(message)) return false;
  const Context ctx = Context::Background();
  return dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Result<bool> {
    // RunSessionChecked is not used here because it would pass db::ErrNoRows on to the caller,
    // where this function has to answer false.
    Result<std::string> session_id = dao::RunDAO::SessionID(ctx, tx, run_id);
    if (!session_id) {
      if (IsError(session_id.error(), db::ErrNoRows)) return false;
      return Fail(session_id.error());
    }
    QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir, *session_id));
    const std::int64_t changed = QUARN_TRY(
        dao::RunDAO::UpdateErrorIfEmpty(ctx, tx, run_id, message, formatSessionTime(Time::Now())));
    // Zero changed rows means that the run already had an error text, which is kept.
    return changed > 0;
  });
}

Status UpdateSessionRunErrorInfo(std::string_view session_dir, std::string_view run_id,
                                 std::string_view json) {
  if (run_id.empty()) return Fail("run ID is required");
  // Broken JSON is replaced by "{}" here and for progress, whereas usage values are refused.
  return ReplaceJSON(session_dir, run_id,
                     {{dao::RunJSONColumn::kErrorInfo, JSONOrEmptyObject(json)}});
}

Status UpdateSessionRunProgress(std::string_view session_dir, std::string_view run_id,
                                std::string_view json) {
  if (run_id.empty()) return Fail("run ID is required");
  return ReplaceJSON(session_dir, run_id,
                     {{dao::RunJSONColumn::kProgress, JSONOrEmptyObject(json)}});
}

Status UpdateSessionRunUsage(std::string_view session_dir, std::string_view run_id,
                             std::string_view usage_json, std::string_view context_usage_json) {
  if (run_id.empty()) return Fail("run ID is required");
  // Both values are checked before anything is written. With usage "{}" and context usage "nope"
  // the second check fails and the valid usage is not stored either.
  std::string usage = QUARN_TRY(normalizeRunUsageJSON(usage_json, "usage"));
  std::string context_usage = QUARN_TRY(normalizeRunUsageJSON(context_usage_json, "context usage"));
  return ReplaceJSON(session_dir, run_id,
                     {{dao::RunJSONColumn::kUsage, std::move(usage)},
                      {dao::RunJSONColumn::kContextUsage, std::move(context_usage)}});
}

Result<std::optional<SessionRun>> GetSessionRunContext(const Context& ctx,
                                                       std::string_view session_dir,
                                                       std::string_view run_id) {
  if (run_id.empty()) return Fail("run ID is required");
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  return GetRun(ctx, database, run_id);
}

// Takes two reads: the first finds the id of the active run, the second loads that run with its
// input resource ids. If the row is gone by the second read, the result is none.
Result<std::optional<SessionRun>> GetActiveSessionRunContext(const Context& ctx,
                                                             std::string_view session_dir,
                                                             std::string_view session_id) {
  if (session_id.empty()) return std::optional<SessionRun>{};
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  dao::RunDAO runs(database);
  Result<dao::SessionRunRecord> row = runs.ActiveRun(ctx, session_id, NonTerminalRunStatuses());
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return std::optional<SessionRun>{};
    return Fail(row.error());
  }
  // Read again so that a change committed in between is seen.
  return GetRun(ctx, database, row->ID);
}

Result<std::vector<SessionRun>> ListSessionRuns(std::string_view session_dir,
                                                std::string_view session_id, std::int64_t limit) {
  if (session_id.empty()) return std::vector<SessionRun>{};
  // A limit out of range falls back to 100 instead of being clamped: 500 stays 500, but 501 and 0
  // both become 100.
  if (limit < 1 || limit > 500) limit = 100;
  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  dao::RunDAO runs(database);
  const auto rows = QUARN_TRY(runs.ListRuns(ctx, session_id, limit));
  std::vector<SessionRun> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(sessionRunFromRecord(row));
  // All rows come from one session query, as FillInputResourceIDs requires.
  QUARN_TRY(FillInputResourceIDs(ctx, runs, out));
  return out;
}

// Same steps as ListSessionRuns with the prefix handed to the query; keep the limit rule and the
// resource ids of the two in line.
Result<std::vector<SessionRun>> ListSessionRunsWithIDPrefix(std::string_view session_dir,
                                                            std::string_view session_id,
                                                            std::string_view id_prefix,
                                                            std::int64_t limit) {
  if (session_id.empty()) return std::vector<SessionRun>{};
  if (limit < 1 || limit > 500) limit = 100;
  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  dao::RunDAO runs(database);
  const auto rows = QUARN_TRY(runs.ListRunsWithIDPrefix(ctx, session_id, id_prefix, limit));
  std::vector<SessionRun> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(sessionRunFromRecord(row));
  QUARN_TRY(FillInputResourceIDs(ctx, runs, out));
  return out;
}

Result<std::map<std::string, SessionRun>> ListLatestSessionRuns(
    const Context& ctx, std::string_view session_dir, const std::vector<std::string>& session_ids) {
  std::map<std::string, SessionRun> out;
  if (session_ids.empty()) return out;
  // Gives no database when the folder has none, unlike the OpenRootDB call of the other reads; the
  // empty map is then returned without an error.
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(session_dir));
  if (!database) return out;
  dao::RunDAO runs(*database);
  const auto rows = QUARN_TRY(runs.LatestRunBySessions(ctx, session_ids));
  // Keyed by session id. A session without runs has no entry, so callers must look it up with find
  // rather than expect a key for each id they passed.
  for (const auto& [session_id, row] : rows) out.emplace(session_id, sessionRunFromRecord(row));
  return out;
}

// Only reads: nothing is reserved, so two calls with no run stored in between give the same
// number. With attempts 1 and 3 stored the result is 4; with none stored the floor below makes it
// 2.
Result<std::int64_t> NextSessionRunAttempt(std::string_view session_dir,
                                           std::string_view session_id,
                                           std::string_view intent_id) {
  if (session_id.empty() || intent_id.empty()) {
    return Fail("session ID and execution intent ID are required");
  }
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  const std::int64_t next =
      QUARN_TRY(dao::RunDAO(database).NextAttempt(Context::Background(), session_id, intent_id));
  // A retry is attempt 2 at least, even when the first attempt was never stored.
  return next < 2 ? 2 : next;
}

Result<std::optional<SessionRun>> LatestSessionRunForIntent(std::string_view session_dir,
                                                            std::string_view session_id,
                                                            std::string_view intent_id) {
  if (session_id.empty() || intent_id.empty()) {
    return Fail("session ID and execution intent ID are required");
  }
  const Context ctx = Context::Background();
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  // Only the id of this row is used; GetRun then loads the run together with its input resource
  // ids.
  Result<dao::SessionRunRecord> row =
      dao::RunDAO(database).LatestForIntent(ctx, session_id, intent_id);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return std::optional<SessionRun>{};
    return Fail(row.error());
  }
  return GetRun(ctx, database, row->ID);
}

// Uses the same set of non-terminal statuses as the active run lookup, but over all sessions. That
// is why FillInputResourceIDs, which works for one session, is not called on the result.
Result<std::vector<SessionRun>> ListOrphanedSessionRunsContext(const Context& ctx,
                                                               std::string_view session_dir) {
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  const auto rows = QUARN_TRY(dao::RunDAO::OrphanedFrom(ctx, database, NonTerminalRunStatuses()));
  std::vector<SessionRun> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(sessionRunFromRecord(row));
  return out;
}

}  // namespace quarn::session
