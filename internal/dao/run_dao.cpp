/*
 * Builds the SQL for stored runs, their intents and events, runs it through a database handle or a
 * caller's executor, and turns result rows into records. Full-row run reads share one column list
 * and one row scanner, so column order is the contract between them. Statements with a variable
 * number of values go through a helper that binds them in placeholder order. Errors from
 * preparing, binding or stepping return early through QUARN_TRY. Status and error updates put
 * their precondition in the WHERE clause and report the rows changed, so the caller learns from
 * the count whether the write took effect.
 */
#include "internal/dao/run_dao.hpp"

#include "internal/dao/run_status.hpp"
#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {
namespace {

// ScanRun reads these columns by position, so adding, removing or moving a name here means
// changing the indexes there too. LatestRunBySessions uses the list in both its inner and outer
// SELECT, so the names must stay plain column names valid in each.
constexpr std::string_view kRunColumns =
    "id, session_id, intent_id, retry_of, attempt, work_dir, source, model, mode, status, "
    "started_at, updated_at, finished_at, error, error_info_json, progress_json, usage_json, "
    "context_usage_json";

// Maps one row laid out as kRunColumns; `first` is the index of its id column, for a query that
// selects other columns ahead of it. With `first` = 2, for example, status is read from column 11.
SessionRunRecord ScanRun(const db::Statement& st, int first = 0) {
  SessionRunRecord r;
  r.ID = st.Text(first + 0);
  r.SessionID = st.Text(first + 1);
  r.IntentID = st.Text(first + 2);
  r.RetryOf = st.Text(first + 3);
  r.Attempt = st.Int(first + 4);
  r.WorkDir = st.Text(first + 5);
  r.Source = st.Text(first + 6);
  r.Model = st.Text(first + 7);
  r.Mode = st.Text(first + 8);
  r.Status = st.Text(first + 9);
  r.StartedAt = st.Text(first + 10);
  r.UpdatedAt = st.Text(first + 11);
  // The one column read as optional, so a NULL finish time stays distinct from stored text.
  r.FinishedAt = st.OptText(first + 12);
  r.Error = st.Text(first + 13);
  r.ErrorInfoJSON = st.Text(first + 14);
  r.ProgressJSON = st.Text(first + 15);
  r.UsageJSON = st.Text(first + 16);
  r.ContextUsageJSON = st.Text(first + 17);
  return r;
}

// Steps the statement to its end, keeping the query's row order. A failing step returns the error
// and drops the rows gathered so far; no rows gives an empty vector, not ErrNoRows.
Result<std::vector<SessionRunRecord>> CollectRuns(db::Statement& st) {
  std::vector<SessionRunRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanRun(st));
  return out;
}

// Prepares `sql` and binds `head`, then every value of `tail`, in order.
Result<db::Statement> PrepareWithList(const Context& ctx, db::Executor& ex, std::string_view sql,
                                      std::initializer_list<db::Value> head,
                                      const std::vector<std::string>& tail,
                                      std::initializer_list<db::Value> after = {}) {
  db::Statement st = QUARN_TRY(ex.Prepare(ctx, sql));
  // Bind positions count from 1, while the column indexes used when reading count from 0. One
  // counter runs through all the lists, so the placeholders in `sql` must appear in that same
  // order.
  int index = 1;
  for (const db::Value& v : head) QUARN_TRY(st.Bind(index++, v));
  for (const std::string& v : tail) QUARN_TRY(st.Bind(index++, v));
  for (const db::Value& v : after) QUARN_TRY(st.Bind(index++, v));
  return st;
}

// Turns the enum into a fixed column name, since SQL cannot bind an identifier as a parameter. A
// new enumerator needs its own case here, or it falls through to the return below the switch.
std::string_view ColumnName(RunJSONColumn column) {
  switch (column) {
    case RunJSONColumn::kErrorInfo:
      return "error_info_json";
    case RunJSONColumn::kProgress:
      return "progress_json";
    case RunJSONColumn::kUsage:
      return "usage_json";
    case RunJSONColumn::kContextUsage:
      return "context_usage_json";
  }
  return "error_info_json";
}

}  // namespace

// Gives 3 as "?, ?, ?". Because the string starts with one mark, 0 also gives "?", so callers in
// this file check for an empty list before they build an IN clause.
std::string SQLPlaceholders(std::size_t n) {
  std::string out = "?";
  for (std::size_t i = 1; i < n; ++i) out += ", ?";
  return out;
}

// Walks the ids in steps of kIDsPerStatement: 1200 ids reach `fn` as parts of 500, 500 and 200.
// Each part is a view into `ids`, not a copy, so the underlying storage must stay unchanged during
// the calls. Empty input never calls `fn` and returns Ok.
Status ForEachIDChunk(std::span<const std::string> ids,
                      const std::function<Status(std::span<const std::string>)>& fn) {
  for (std::size_t start = 0; start < ids.size(); start += kIDsPerStatement) {
    // The min keeps the last part inside the span; asking subspan for more elements than remain is
    // undefined behaviour.
    QUARN_TRY(fn(ids.subspan(start, std::min(kIDsPerStatement, ids.size() - start))));
  }
  return Ok();
}

Status RunDAO::InsertIntent(const Context& ctx, db::Executor& ex,
                            const ExecutionIntentRecord& row) {
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO session_execution_intents (id, session_id, source, model, mode, "
                    "work_dir, request_fingerprint, request_json, policy_json, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {row.ID, row.SessionID, row.Source, row.Model, row.Mode, row.WorkDir,
                     row.RequestFingerprint, row.RequestJSON, row.PolicyJSON, row.CreatedAt}));
  return Ok();
}

Result<ExecutionIntentRecord> RunDAO::FindIntent(const Context& ctx, std::string_view id) const {
  db::Statement st = QUARN_TRY(db_.Query(
      ctx,
      "SELECT id, session_id, source, model, mode, work_dir, request_fingerprint, request_json, "
      "policy_json, created_at FROM session_execution_intents WHERE id = ? LIMIT 1",
      {id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  ExecutionIntentRecord r;
  r.ID = st.Text(0);
  r.SessionID = st.Text(1);
  r.Source = st.Text(2);
  r.Model = st.Text(3);
  r.Mode = st.Text(4);
  r.WorkDir = st.Text(5);
  r.RequestFingerprint = st.Text(6);
  r.RequestJSON = st.Text(7);
  r.PolicyJSON = st.Text(8);
  r.CreatedAt = st.Text(9);
  return r;
}

// Writes all 18 columns in the order of kRunColumns. The values are matched to the columns by
// position alone, so the column list, the placeholders and the value list must change together.
Status RunDAO::InsertRun(const Context& ctx, db::Executor& ex, const SessionRunRecord& row) {
  QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO session_runs (id, session_id, intent_id, retry_of, attempt, "
      "work_dir, source, model, mode, status, started_at, updated_at, finished_at, "
      "error, error_info_json, progress_json, usage_json, context_usage_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {row.ID, row.SessionID, row.IntentID, row.RetryOf, row.Attempt, row.WorkDir, row.Source,
       row.Model, row.Mode, row.Status, row.StartedAt, row.UpdatedAt, db::Value(row.FinishedAt),
       row.Error, row.ErrorInfoJSON, row.ProgressJSON, row.UsageJSON, row.ContextUsageJSON}));
  return Ok();
}

// Makes repeated delivery of the same event harmless: the second insert with an id changes nothing
// and returns false. Only a clash on id is absorbed; any other constraint failure still comes back
// as an error. `row.Seq` is ignored.
Result<bool> RunDAO::InsertEvent(const Context& ctx, db::Executor& ex,
                                 const SessionRunEventRecord& row) {
  const db::ExecResult done = QUARN_TRY(
      ex.Exec(ctx,
              "INSERT INTO session_run_events (id, session_id, run_id, event_type, source, "
              "status, model, mode, timestamp, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(id) DO NOTHING",
              {row.ID, row.SessionID, row.RunID, row.EventType, row.Source, row.Status, row.Model,
               row.Mode, row.Timestamp, row.Data}));
  return done.rows_affected > 0;
}

Result<SessionRunRecord> RunDAO::FindRun(const Context& ctx, db::Executor& ex,
                                         std::string_view id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      std::string("SELECT ") + std::string(kRunColumns) + " FROM session_runs WHERE id = ? LIMIT 1",
      {id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanRun(st);
}

// Sorts on the stored text of started_at, which follows time order only while the timestamps share
// one offset and precision. Runs with equal start text have no defined order between them.
Result<std::vector<SessionRunRecord>> RunDAO::ListRuns(const Context& ctx,
                                                       std::string_view session_id,
                                                       std::int64_t limit) const {
  db::Statement st = QUARN_TRY(
      db_.Query(ctx,
                std::string("SELECT ") + std::string(kRunColumns) +
                    " FROM session_runs WHERE session_id = ? ORDER BY started_at DESC LIMIT ?",
                {session_id, limit}));
  return CollectRuns(st);
}

Result<std::vector<SessionRunRecord>> RunDAO::ListRunsWithIDPrefix(const Context& ctx,
                                                                   std::string_view session_id,
                                                                   std::string_view id_prefix,
                                                                   std::int64_t limit) const {
  // substr rather than LIKE: "_" in a prefix is a LIKE wildcard.
  db::Statement st = QUARN_TRY(
      db_.Query(ctx,
                std::string("SELECT ") + std::string(kRunColumns) +
                    " FROM session_runs WHERE session_id = ? AND substr(id, 1, ?) = ?"
                    " ORDER BY started_at DESC LIMIT ?",
                {session_id, static_cast<std::int64_t>(id_prefix.size()), id_prefix, limit}));
  return CollectRuns(st);
}

// Numbers each session's runs from newest to oldest and keeps number 1, so one query serves the
// whole list. Sessions without runs are simply missing from the map. Every id takes one bound
// variable, so a long list should be split first, for instance with ForEachIDChunk.
Result<std::map<std::string, SessionRunRecord>> RunDAO::LatestRunBySessions(
    const Context& ctx, const std::vector<std::string>& session_ids) const {
  std::map<std::string, SessionRunRecord> out;
  if (session_ids.empty()) return out;
  const std::string sql =
      std::string("SELECT ") + std::string(kRunColumns) + " FROM (SELECT " +
      std::string(kRunColumns) +
      ", ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY started_at DESC, rowid DESC) AS rn "
      "FROM session_runs WHERE session_id IN (" +
      SQLPlaceholders(session_ids.size()) + ")) WHERE rn = 1 ORDER BY session_id ASC";
  db::Statement st = QUARN_TRY(PrepareWithList(ctx, db_, sql, {}, session_ids));
  while (QUARN_TRY(st.Step())) {
    SessionRunRecord r = ScanRun(st);
    // The key is copied out before the call below because `r`, which holds the session id, is
    // moved in that same call.
    std::string key = r.SessionID;
    out.insert_or_assign(std::move(key), std::move(r));
  }
  return out;
}

Result<SessionRunRecord> RunDAO::ActiveRun(const Context& ctx, std::string_view session_id,
                                           const std::vector<std::string>& statuses) const {
  // An empty status list can match no run, so it gets the same answer as a search that found
  // nothing, without a query.
  if (statuses.empty()) return Fail(db::ErrNoRows);
  std::vector<std::string> bind;
  // SessionRunStatusList supplies the text inside the IN list and fills `bind`, so this must run
  // before PrepareWithList. The session id takes position 1 and the contents of `bind` follow from
  // 2.
  const std::string sql = std::string("SELECT ") + std::string(kRunColumns) +
                          " FROM session_runs WHERE session_id = ? AND status IN (" +
                          SessionRunStatusList(statuses, &bind) +
                          ") ORDER BY started_at DESC LIMIT 1";
  db::Statement st = QUARN_TRY(PrepareWithList(ctx, db_, sql, {session_id}, bind));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanRun(st);
}

// Not limited to one session and has no row limit. It takes an executor, so a caller can read
// these runs and update them within one transaction.
Result<std::vector<SessionRunRecord>> RunDAO::OrphanedFrom(
    const Context& ctx, db::Executor& ex, const std::vector<std::string>& statuses) {
  if (statuses.empty()) return std::vector<SessionRunRecord>{};
  const std::string sql = std::string("SELECT ") + std::string(kRunColumns) +
                          " FROM session_runs WHERE status IN (" +
                          SQLPlaceholders(statuses.size()) + ") ORDER BY started_at ASC";
  db::Statement st = QUARN_TRY(PrepareWithList(ctx, ex, sql, {}, statuses));
  return CollectRuns(st);
}

Result<std::map<std::string, std::vector<std::string>>> RunDAO::InputResourceIDs(
    const Context& ctx, std::string_view session_id) const {
  db::Statement st = QUARN_TRY(db_.Query(
      ctx,
      "SELECT run_id, id FROM input_resources WHERE session_id = ? ORDER BY created_at ASC, "
      "id ASC",
      {session_id}));
  std::map<std::string, std::vector<std::string>> out;
  while (QUARN_TRY(st.Step())) {
    std::string run_id = st.Text(0);
    std::string id = st.Text(1);
    if (run_id.empty() || id.empty()) continue;
    // Appending in row order carries the query's created_at, id order into each run's list; the
    // map itself is ordered by run id.
    out[std::move(run_id)].push_back(std::move(id));
  }
  return out;
}

// Attempts 1, 2 and 4 give 5: gaps are not filled. With no runs MAX is NULL, COALESCE makes it 0
// and the result is 1. This only reads, so the number is not reserved until a run carrying it is
// inserted.
Result<std::int64_t> RunDAO::NextAttempt(const Context& ctx, std::string_view session_id,
                                         std::string_view intent_id) const {
  db::Statement st = QUARN_TRY(
      db_.Query(ctx,
                "SELECT COALESCE(MAX(attempt), 0) + 1 FROM session_runs WHERE session_id = ? AND "
                "intent_id = ?",
                {session_id, intent_id}));
  if (!QUARN_TRY(st.Step())) return 1;
  return st.Int(0);
}

// Goes by attempt number before start time, so attempt 3 wins over attempt 2 even if attempt 2 has
// the later started_at.
Result<SessionRunRecord> RunDAO::LatestForIntent(const Context& ctx, std::string_view session_id,
                                                 std::string_view intent_id) const {
  db::Statement st = QUARN_TRY(
      db_.Query(ctx,
                std::string("SELECT ") + std::string(kRunColumns) +
                    " FROM session_runs WHERE session_id = ? AND intent_id = ? ORDER BY attempt "
                    "DESC, started_at DESC LIMIT 1",
                {session_id, intent_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanRun(st);
}

Result<std::string> RunDAO::SessionID(const Context& ctx, db::Executor& ex,
                                      std::string_view run_id) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx, "SELECT session_id FROM session_runs WHERE id = ? LIMIT 1", {run_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return st.Text(0);
}

// Checks the old status and writes the new one in a single statement, so no other write can slip
// in between. A result of 0 means either that the run does not exist or that its status was not in
// `allowed`. Finish time and error are overwritten on each successful call, so an absent
// `finished_at` clears a stored one.
Result<std::int64_t> RunDAO::UpdateStatus(const Context& ctx, db::Executor& ex,
                                          std::string_view run_id, std::string_view status,
                                          std::string_view updated_at,
                                          const std::optional<std::string>& finished_at,
                                          std::string_view error,
                                          const std::vector<std::string>& allowed) {
  std::string sql =
      "UPDATE session_runs SET status = ?, updated_at = ?, finished_at = ?, error = ? WHERE id = ?";
  // The status list goes last to match the binding order: the five fixed values take positions 1
  // to 5, and two allowed statuses would take 6 and 7.
  if (!allowed.empty()) sql += " AND status IN (" + SQLPlaceholders(allowed.size()) + ")";
  db::Statement st = QUARN_TRY(PrepareWithList(
      ctx, ex, sql, {status, updated_at, db::Value(finished_at), error, run_id}, allowed));
  const db::ExecResult done = QUARN_TRY(st.Exec());
  return done.rows_affected;
}

// Replaces the whole column rather than merging into it, and does not check that the text is JSON.
// An unknown run id still returns Ok, because the changed-row count is not looked at.
Status RunDAO::UpdateJSON(const Context& ctx, db::Executor& ex, std::string_view run_id,
                          RunJSONColumn column, std::string_view json,
                          std::string_view updated_at) {
  // The column name comes from the fixed list above, never from a caller's text.
  const std::string sql = "UPDATE session_runs SET " + std::string(ColumnName(column)) +
                          " = ?, updated_at = ? WHERE id = ?";
  QUARN_TRY(ex.Exec(ctx, sql, {json, updated_at, run_id}));
  return Ok();
}

// Keeps the first error recorded: once non-empty text is stored, later calls change nothing,
// updated_at included, and return 0. A missing run also returns 0.
Result<std::int64_t> RunDAO::UpdateErrorIfEmpty(const Context& ctx, db::Executor& ex,
                                                std::string_view run_id, std::string_view error,
                                                std::string_view updated_at) {
  const db::ExecResult done = QUARN_TRY(ex.Exec(
      ctx,
      "UPDATE session_runs SET error = ?, updated_at = ? WHERE id = ? AND (error IS NULL OR "
      "error = '')",
      {error, updated_at, run_id}));
  return done.rows_affected;
}

}  // namespace quarn::dao
