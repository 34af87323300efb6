/*
 * Persists provider responses for a session: turns, their output items, tool executions, response
 * runs and the session's current state. Most reads pair a column list with a scan function that
 * picks fields by position, while writes are single statements whose conflict clause or WHERE
 * condition decides what may change. A tool row is claimed once per execution key and then moves
 * between states through updates that match only certain current states. Those updates, like the
 * versioned session state, return the number of rows changed, so a zero tells the caller that its
 * change did not apply.
 */
#include "internal/dao/response_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {
namespace {

// The order is a contract with ScanTurn, which reads these columns by index 0 to 17. A column
// inserted in the middle shifts the later indexes there.
constexpr std::string_view kTurnColumns =
    "id, session_id, local_turn_id, message_id, request_id, response_id, previous_response_id, "
    "conversation_id, provider, api, model, state_mode, status, incomplete_reason, "
    "request_summary_json, response_summary_json, created_at, completed_at";

// Read by index 0 to 11 in ScanItem.
constexpr std::string_view kItemColumns =
    "id, session_id, local_turn_id, response_id, item_id, output_index, item_type, item_status, "
    "item_key, sanitized_json, created_at, updated_at";

// Read by index 0 to 16 in ScanTool; the claim, lookup and recovery listing share it, so they
// return equally complete records.
constexpr std::string_view kToolColumns =
    "id, session_id, local_turn_id, execution_key, provider, api, response_id, provider_call_id, "
    "tool_kind, tool_name, args_hash, execution_state, result_summary_json, "
    "provider_metadata_json, side_effecting, created_at, completed_at";

// Read by index 0 to 13 in ScanResponseRun.
constexpr std::string_view kResponseRunColumns =
    "id, session_id, local_run_id, local_turn_id, message_id, response_id, provider, api, state, "
    "polling_url, last_event_sequence, cancel_requested, created_at, updated_at";

// Read by index 0 to 8 in ScanState. There is no id column here because the session id is the key
// of the row.
constexpr std::string_view kStateColumns =
    "session_id, state_mode, previous_response_id, conversation_id, provider, api, model, "
    "version, updated_at";

// Both parts become SQL text as they are, so they must hold only fixed text and placeholders;
// values travel separately as bound parameters.
std::string Select(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// JSON columns are blobs: an absent value is NULL, a present one binds its bytes.
db::Value BlobOrNull(const std::optional<std::string>& v) {
  if (!v) return db::Value();
  return db::Value(db::Blob{*v});
}

// Nullable columns are read with the Opt getters so that NULL stays distinct from an empty string
// or 0. The plain getters are for columns whose record field has no absent state.
ResponseTurnRecord ScanTurn(const db::Statement& st) {
  ResponseTurnRecord r;
  r.ID = st.Int(0);
  r.SessionID = st.Text(1);
  r.LocalTurnID = st.Text(2);
  r.MessageID = st.OptInt(3);
  r.RequestID = st.OptText(4);
  r.ResponseID = st.OptText(5);
  r.PreviousResponseID = st.OptText(6);
  r.ConversationID = st.OptText(7);
  r.Provider = st.Text(8);
  r.API = st.Text(9);
  r.Model = st.Text(10);
  r.StateMode = st.Text(11);
  r.Status = st.Text(12);
  r.IncompleteReason = st.OptText(13);
  r.RequestSummaryJSON = st.OptText(14);
  r.ResponseSummaryJSON = st.OptText(15);
  r.CreatedAt = st.Text(16);
  r.CompletedAt = st.OptText(17);
  return r;
}

// SanitizedJSON is bound as a blob by UpsertItem but read back here as text; the bytes are the
// JSON document in both directions.
ResponseItemRecord ScanItem(const db::Statement& st) {
  ResponseItemRecord r;
  r.ID = st.Int(0);
  r.SessionID = st.Text(1);
  r.LocalTurnID = st.Text(2);
  r.ResponseID = st.OptText(3);
  r.ItemID = st.OptText(4);
  r.OutputIndex = st.Int(5);
  r.ItemType = st.Text(6);
  r.ItemStatus = st.OptText(7);
  r.ItemKey = st.Text(8);
  r.SanitizedJSON = st.Text(9);
  r.CreatedAt = st.Text(10);
  r.UpdatedAt = st.OptText(11);
  return r;
}

ToolExecutionRecord ScanTool(const db::Statement& st) {
  ToolExecutionRecord r;
  r.ID = st.Int(0);
  r.SessionID = st.Text(1);
  r.LocalTurnID = st.Text(2);
  r.ExecutionKey = st.Text(3);
  r.Provider = st.Text(4);
  r.API = st.Text(5);
  r.ResponseID = st.OptText(6);
  r.ProviderCallID = st.OptText(7);
  r.ToolKind = st.Text(8);
  r.ToolName = st.Text(9);
  r.ArgsHash = st.Text(10);
  r.ExecutionState = st.Text(11);
  r.ResultSummaryJSON = st.OptText(12);
  r.ProviderMetadataJSON = st.OptText(13);
  // SQLite has no boolean type, so the flag is an integer and any nonzero value reads as true.
  r.SideEffecting = st.Int(14) != 0;
  r.CreatedAt = st.Text(15);
  r.CompletedAt = st.OptText(16);
  return r;
}

ResponseRunRecord ScanResponseRun(const db::Statement& st) {
  ResponseRunRecord r;
  r.ID = st.Int(0);
  r.SessionID = st.Text(1);
  r.LocalRunID = st.Text(2);
  r.LocalTurnID = st.Text(3);
  r.MessageID = st.OptInt(4);
  r.ResponseID = st.OptText(5);
  r.Provider = st.Text(6);
  r.API = st.Text(7);
  r.State = st.Text(8);
  r.PollingURL = st.OptText(9);
  // NULL means that no sequence is recorded, which differs from a recorded sequence of 0.
  r.LastEventSequence = st.OptInt(10);
  r.CancelRequested = st.Int(11) != 0;
  r.CreatedAt = st.Text(12);
  r.UpdatedAt = st.Text(13);
  return r;
}

ResponseSessionStateRecord ScanState(const db::Statement& st) {
  ResponseSessionStateRecord r;
  r.SessionID = st.Text(0);
  r.StateMode = st.Text(1);
  r.PreviousResponseID = st.OptText(2);
  r.ConversationID = st.OptText(3);
  r.Provider = st.Text(4);
  r.API = st.Text(5);
  r.Model = st.Text(6);
  r.Version = st.Int(7);
  r.UpdatedAt = st.Text(8);
  return r;
}

// "?, ?, ?" for a list of `n` values (the shape is fixed by the count; values are bound).
std::string PlaceholderList(std::size_t n) {
  std::string out;
  // The first pass adds "?" and later ones ", ?", so no trailing comma can appear. For n = 0 the
  // result is empty and the caller's SQL reads "IN ()", which SQLite accepts and which matches no
  // row.
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Serves statements whose number of parameters is known only at run time. The statement comes back
// bound but not yet run: the caller either executes it or steps through its rows. The values must
// be in the order of the placeholders in the SQL.
Result<db::Statement> PrepareBound(const Context& ctx, db::Executor& ex, const std::string& sql,
                                   const std::vector<db::Value>& values) {
  db::Statement st = QUARN_TRY(ex.Prepare(ctx, sql));
  QUARN_TRY(st.BindAll(values));
  return st;
}

}  // namespace

Status ResponseDAO::InsertTurn(const Context& ctx, db::Executor& ex, const ResponseTurnRecord& r) {
  // A second call for the same session and local turn rewrites the existing row. The row keeps its
  // id and created_at, because neither is in the SET list, and ListReplayTurns sorts on that
  // created_at. Every other column takes the new value even when it is NULL, so the caller has to
  // pass the full record, not just the changed fields. r.ID is not written.
  QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO response_turns (session_id, local_turn_id, message_id, request_id, "
      "response_id, previous_response_id, conversation_id, provider, api, model, state_mode, "
      "status, incomplete_reason, request_summary_json, response_summary_json, created_at, "
      "completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(session_id, local_turn_id) DO UPDATE SET message_id = excluded.message_id, "
      "request_id = excluded.request_id, response_id = excluded.response_id, "
      "previous_response_id = excluded.previous_response_id, "
      "conversation_id = excluded.conversation_id, provider = excluded.provider, "
      "api = excluded.api, model = excluded.model, state_mode = excluded.state_mode, "
      "status = excluded.status, incomplete_reason = excluded.incomplete_reason, "
      "request_summary_json = excluded.request_summary_json, "
      "response_summary_json = excluded.response_summary_json, "
      "completed_at = excluded.completed_at",
      {r.SessionID, r.LocalTurnID, r.MessageID, r.RequestID, r.ResponseID, r.PreviousResponseID,
       r.ConversationID, r.Provider, r.API, r.Model, r.StateMode, r.Status, r.IncompleteReason,
       BlobOrNull(r.RequestSummaryJSON), BlobOrNull(r.ResponseSummaryJSON), r.CreatedAt,
       r.CompletedAt}));
  return Ok();
}

Result<ResponseTurnRecord> ResponseDAO::FindTurn(const Context& ctx, db::Executor& ex,
                                                 std::string_view session_id,
                                                 std::string_view local_turn_id) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               Select(kTurnColumns,
                      "FROM response_turns WHERE session_id = ? AND local_turn_id = ? LIMIT 1"),
               {session_id, local_turn_id}));
  // The upsert's conflict target requires session and local turn to be unique together, so there
  // is one row or none.
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanTurn(st);
}

Status ResponseDAO::UpsertItem(const Context& ctx, db::Executor& ex, const ResponseItemRecord& r) {
  // item_key identifies an item within its turn, so a repeated write of the same key updates the
  // item in place instead of adding another. The id and created_at of the first write stay, which
  // keeps the item's place in ListItems.
  QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO response_items (session_id, local_turn_id, response_id, item_id, "
      "output_index, item_type, item_status, item_key, sanitized_json, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(session_id, local_turn_id, item_key) DO UPDATE SET "
      "response_id = excluded.response_id, item_id = excluded.item_id, "
      "output_index = excluded.output_index, item_type = excluded.item_type, "
      "item_status = excluded.item_status, sanitized_json = excluded.sanitized_json, "
      "updated_at = excluded.updated_at",
      {r.SessionID, r.LocalTurnID, r.ResponseID, r.ItemID, r.OutputIndex, r.ItemType, r.ItemStatus,
       r.ItemKey, db::Blob{r.SanitizedJSON}, r.CreatedAt, r.UpdatedAt}));
  return Ok();
}

Result<std::vector<ResponseItemRecord>> ResponseDAO::ListItems(const Context& ctx, db::Executor& ex,
                                                               std::string_view session_id,
                                                               std::string_view local_turn_id) {
  // Sorting by id gives the order in which the items were first stored, whatever their
  // output_index; later updates do not move an item.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      Select(kItemColumns,
             "FROM response_items WHERE session_id = ? AND local_turn_id = ? ORDER BY id ASC"),
      {session_id, local_turn_id}));
  std::vector<ResponseItemRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanItem(st));
  return out;
}

Result<std::vector<ResponseReplayItemRecord>> ResponseDAO::ListReplayTurns(
    const Context& ctx, db::Executor& ex, std::string_view session_id) {
  // Only turns with status completed or incomplete take part, and the inner join drops turns that
  // have no items. Within a turn output_index decides and id breaks ties: an item with id 12 and
  // index 0 comes before one with id 10 and index 1. created_at is text, so turns follow one
  // another in time only if its format sorts chronologically.
  db::Statement st =
      QUARN_TRY(ex.Query(ctx,
                         "SELECT rt.local_turn_id, ri.sanitized_json FROM response_turns AS rt "
                         "JOIN response_items AS ri ON ri.session_id = rt.session_id AND "
                         "ri.local_turn_id = rt.local_turn_id "
                         "WHERE rt.session_id = ? AND rt.status IN (?, ?) "
                         "ORDER BY rt.created_at ASC, ri.output_index ASC, ri.id ASC",
                         {session_id, "completed", "incomplete"}));
  std::vector<ResponseReplayItemRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back({st.Text(0), st.Text(1)});
  return out;
}

Result<std::pair<ToolExecutionRecord, std::int64_t>> ResponseDAO::ClaimTool(
    const Context& ctx, db::Executor& ex, const ToolExecutionRecord& r) {
  // The execution key is unique across sessions, and the insert leaves an existing row untouched.
  // The count is therefore 1 when this call created the row and 0 when the key was already taken.
  db::ExecResult inserted = QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO tool_execution_records (session_id, local_turn_id, execution_key, provider, "
      "api, response_id, provider_call_id, tool_kind, tool_name, args_hash, execution_state, "
      "result_summary_json, provider_metadata_json, side_effecting, created_at, completed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(execution_key) DO NOTHING",
      {r.SessionID, r.LocalTurnID, r.ExecutionKey, r.Provider, r.API, r.ResponseID,
       r.ProviderCallID, r.ToolKind, r.ToolName, r.ArgsHash, r.ExecutionState,
       BlobOrNull(r.ResultSummaryJSON), BlobOrNull(r.ProviderMetadataJSON), r.SideEffecting,
       r.CreatedAt, r.CompletedAt}));
  // Reading back after the insert covers both outcomes. On a conflict the stored row may differ
  // from the one passed in, for example in its state or result, and the caller needs the stored
  // one to decide what to do.
  ToolExecutionRecord stored = QUARN_TRY(FindTool(ctx, ex, r.ExecutionKey));
  // The second value comes from the insert, not from the lookup; it is what tells a new claim from
  // an existing one.
  return std::pair{std::move(stored), inserted.rows_affected};
}

Result<ToolExecutionRecord> ResponseDAO::FindTool(const Context& ctx, db::Executor& ex,
                                                  std::string_view execution_key) {
  // The key alone is enough here; neither session nor turn narrows the lookup.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, Select(kToolColumns, "FROM tool_execution_records WHERE execution_key = ? LIMIT 1"),
      {execution_key}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanTool(st);
}

Result<std::int64_t> ResponseDAO::UpdateTool(const Context& ctx, db::Executor& ex,
                                             const ToolExecutionRecord& r) {
  // A result is accepted only while the row is running or retry_requested. A row already abandoned
  // or in another state stays as it is and the count is 0, as it is for an unknown key. Absent
  // summaries overwrite stored ones with NULL.
  db::ExecResult res = QUARN_TRY(ex.Exec(
      ctx,
      "UPDATE tool_execution_records SET execution_state = ?, result_summary_json = ?, "
      "provider_metadata_json = ?, completed_at = ? "
      "WHERE execution_key = ? AND execution_state IN (?, ?)",
      {r.ExecutionState, BlobOrNull(r.ResultSummaryJSON), BlobOrNull(r.ProviderMetadataJSON),
       r.CompletedAt, r.ExecutionKey, "running", "retry_requested"}));
  return res.rows_affected;
}

Result<std::int64_t> ResponseDAO::ReclaimTool(const Context& ctx, db::Executor& ex,
                                              std::string_view execution_key,
                                              std::string_view expected_state,
                                              const std::optional<std::string>& metadata) {
  // The state test and the change happen in one statement, so callers cannot both act on the same
  // old state. If two expect retry_requested, the first gets 1 and sets running; the second no
  // longer matches and gets 0. The old result and completion time are cleared for the new
  // execution, and absent metadata clears that column too.
  db::ExecResult res = QUARN_TRY(
      ex.Exec(ctx,
              "UPDATE tool_execution_records SET execution_state = 'running', "
              "result_summary_json = NULL, provider_metadata_json = ?, completed_at = NULL "
              "WHERE execution_key = ? AND execution_state = ?",
              {BlobOrNull(metadata), execution_key, expected_state}));
  return res.rows_affected;
}

Result<std::int64_t> ResponseDAO::RequestToolRecovery(const Context& ctx, db::Executor& ex,
                                                      std::string_view session_id,
                                                      std::string_view local_turn_id,
                                                      const std::vector<std::string>& call_ids) {
  // The values follow the placeholders from left to right: session, turn, the call ids, then the
  // two states. With ids a and b that makes six values for six placeholders.
  std::vector<db::Value> values{session_id, local_turn_id};
  for (const std::string& id : call_ids) values.emplace_back(id);
  values.emplace_back("running");
  values.emplace_back("interrupted");
  // Rows already in retry_requested do not match, so a repeated request does not count them again.
  // Provider metadata is kept, unlike the result and completion time. An id listed twice still
  // changes and counts its row once.
  db::Statement st = QUARN_TRY(
      PrepareBound(ctx, ex,
                   "UPDATE tool_execution_records SET execution_state = 'retry_requested', "
                   "result_summary_json = NULL, completed_at = NULL "
                   "WHERE session_id = ? AND local_turn_id = ? AND provider_call_id IN (" +
                       PlaceholderList(call_ids.size()) + ") AND execution_state IN (?, ?)",
                   values));
  db::ExecResult res = QUARN_TRY(st.Exec());
  return res.rows_affected;
}

Result<std::vector<ToolExecutionRecord>> ResponseDAO::ListRequestedToolRecoveries(
    const Context& ctx, db::Executor& ex, std::string_view session_id,
    std::string_view local_turn_id, const std::vector<std::string>& call_ids) {
  std::vector<db::Value> values{session_id, local_turn_id};
  for (const std::string& id : call_ids) values.emplace_back(id);
  // One state follows the ids here instead of two, matching the single placeholder at the end of
  // the query.
  values.emplace_back("retry_requested");
  // Ids whose row is missing or in another state are left out, so the result can be shorter than
  // call_ids. Rows come in the order they were first claimed, not in the order of the ids passed.
  db::Statement st = QUARN_TRY(PrepareBound(
      ctx, ex,
      Select(kToolColumns,
             "FROM tool_execution_records WHERE session_id = ? AND local_turn_id = ? AND "
             "provider_call_id IN (" +
                 PlaceholderList(call_ids.size()) + ") AND execution_state = ? ORDER BY id ASC"),
      values));
  std::vector<ToolExecutionRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanTool(st));
  return out;
}

Result<std::int64_t> ResponseDAO::AbandonTools(const Context& ctx, db::Executor& ex,
                                               std::string_view session_id,
                                               std::string_view local_turn_id,
                                               std::string_view summary,
                                               std::string_view completed_at) {
  // Applies to the whole turn and gives each matching row the same summary and completion time.
  // Rows in retry_requested are not touched, so a requested recovery survives this call. Once a
  // row is abandoned, UpdateTool no longer matches it and a late result does not replace the
  // summary.
  db::ExecResult res =
      QUARN_TRY(ex.Exec(ctx,
                        "UPDATE tool_execution_records SET execution_state = 'abandoned', "
                        "result_summary_json = ?, completed_at = ? "
                        "WHERE session_id = ? AND local_turn_id = ? AND execution_state IN (?, ?)",
                        {db::Blob{std::string(summary)}, completed_at, session_id, local_turn_id,
                         "running", "interrupted"}));
  return res.rows_affected;
}

Status ResponseDAO::UpsertRun(const Context& ctx, db::Executor& ex, const ResponseRunRecord& r) {
  // One row exists per session and local run, and its created_at stays from the first write, so
  // its place in the listings by creation time does not change. The cancel flag and last event
  // sequence are replaced without comparison with the stored values: passing false after a stored
  // true clears the flag. A caller that wants to keep them must pass them back.
  QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO response_runs (session_id, local_run_id, local_turn_id, message_id, "
      "response_id, provider, api, state, polling_url, last_event_sequence, cancel_requested, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(session_id, local_run_id) DO UPDATE SET "
      "local_turn_id = excluded.local_turn_id, message_id = excluded.message_id, "
      "response_id = excluded.response_id, provider = excluded.provider, api = excluded.api, "
      "state = excluded.state, polling_url = excluded.polling_url, "
      "last_event_sequence = excluded.last_event_sequence, "
      "cancel_requested = excluded.cancel_requested, updated_at = excluded.updated_at",
      {r.SessionID, r.LocalRunID, r.LocalTurnID, r.MessageID, r.ResponseID, r.Provider, r.API,
       r.State, r.PollingURL, r.LastEventSequence, r.CancelRequested, r.CreatedAt, r.UpdatedAt}));
  return Ok();
}

Result<ResponseRunRecord> ResponseDAO::GetRun(const Context& ctx, db::Executor& ex,
                                              std::string_view session_id,
                                              std::string_view local_run_id) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               Select(kResponseRunColumns,
                      "FROM response_runs WHERE session_id = ? AND local_run_id = ? LIMIT 1"),
               {session_id, local_run_id}));
  // An unknown run and a run that belongs to another session give the same ErrNoRows.
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanResponseRun(st);
}

Result<std::vector<ResponseRunRecord>> ResponseDAO::ListRunsForSession(const Context& ctx,
                                                                       db::Executor& ex,
                                                                       std::string_view session_id,
                                                                       std::int64_t limit) {
  // The limit cuts after sorting, so with five runs and a limit of 2 the two oldest are returned.
  // SQLite treats a negative limit as no limit, and 0 gives an empty list.
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               Select(kResponseRunColumns,
                      "FROM response_runs WHERE session_id = ? ORDER BY created_at ASC LIMIT ?"),
               {session_id, limit}));
  std::vector<ResponseRunRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanResponseRun(st));
  return out;
}

Result<std::vector<ResponseRunRecord>> ResponseDAO::ListRunsForSessionNewestFirst(
    const Context& ctx, db::Executor& ex, std::string_view session_id, std::int64_t limit) {
  // The same limit here keeps the newest runs: two of five means the last two created. The id
  // settles the order of runs with equal created_at, with the later inserted first.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      Select(kResponseRunColumns,
             "FROM response_runs WHERE session_id = ? ORDER BY created_at DESC, id DESC LIMIT ?"),
      {session_id, limit}));
  std::vector<ResponseRunRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanResponseRun(st));
  return out;
}

Result<ResponseRunRecord> ResponseDAO::LinkedRun(const Context& ctx, db::Executor& ex,
                                                 std::string_view session_id,
                                                 std::string_view run_id) {
  // A run is linked when its local turn id is run_id itself or starts with run_id and a colon. For
  // "r1" the first three characters are compared with "r1:", so "r1:2" matches and "r10:2" does
  // not. Comparing with substr rather than LIKE keeps "%" and "_" in an id literal. Of several
  // matches the most recently updated wins, which is why run_id is bound three times but only one
  // row returns.
  db::Statement st =
      QUARN_TRY(ex.Query(ctx,
                         Select(kResponseRunColumns,
                                "FROM response_runs WHERE session_id = ? AND (local_turn_id = ? OR "
                                "substr(local_turn_id, 1, length(?) + 1) = ? || ':') "
                                "ORDER BY updated_at DESC, id DESC LIMIT 1"),
                         {session_id, run_id, run_id, run_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanResponseRun(st);
}

Result<ResponseSessionStateRecord> ResponseDAO::GetSessionState(const Context& ctx,
                                                                db::Executor& ex,
                                                                std::string_view session_id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, Select(kStateColumns, "FROM response_session_state WHERE session_id = ? LIMIT 1"),
      {session_id}));
  // ErrNoRows means the session has no state yet; InsertSessionState creates it.
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanState(st);
}

Result<std::int64_t> ResponseDAO::InsertSessionState(const Context& ctx, db::Executor& ex,
                                                     const ResponseSessionStateRecord& r) {
  // Creates the first state with the version given in the record. If the session already has one,
  // nothing changes and the count is 0; the caller then has to read the stored version and go
  // through UpdateSessionStateCAS.
  db::ExecResult res = QUARN_TRY(
      ex.Exec(ctx,
              "INSERT INTO response_session_state (session_id, state_mode, previous_response_id, "
              "conversation_id, provider, api, model, version, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_id) DO NOTHING",
              {r.SessionID, r.StateMode, r.PreviousResponseID, r.ConversationID, r.Provider, r.API,
               r.Model, r.Version, r.UpdatedAt}));
  return res.rows_affected;
}

Result<std::int64_t> ResponseDAO::UpdateSessionStateCAS(const Context& ctx, db::Executor& ex,
                                                        const ResponseSessionStateRecord& r,
                                                        std::int64_t expected_version) {
  // The write applies only if the stored version is still the one the caller read, and it raises
  // the version in the same statement. If two writers both read version 4, the first stores 5 and
  // gets 1, and the second gets 0 and must read again before retrying. A session without a row
  // also gives 0. r.Version is ignored; only expected_version is compared.
  db::ExecResult res = QUARN_TRY(
      ex.Exec(ctx,
              "UPDATE response_session_state SET state_mode = ?, previous_response_id = ?, "
              "conversation_id = ?, provider = ?, api = ?, model = ?, version = version + 1, "
              "updated_at = ? WHERE session_id = ? AND version = ?",
              {r.StateMode, r.PreviousResponseID, r.ConversationID, r.Provider, r.API, r.Model,
               r.UpdatedAt, r.SessionID, expected_version}));
  return res.rows_affected;
}

}  // namespace quarn::dao
