/*
 * Carries out the steps in the life of a tool execution: claim, update, retry request, reclaim and
 * abandonment. Each function checks its arguments, opens the database, begins a transaction,
 * validates the session's lease inside it and commits only once its DAO calls have succeeded, so
 * an early return leaves nothing committed. JSON goes through the archive step before it reaches a
 * row. A call with side effects needs a retry request before it can be reclaimed, while one
 * without them can be reclaimed directly.
 */
#include "internal/session/tool_executions.hpp"

#include <algorithm>

#include "internal/dao/response_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/archive_json.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/response_text.hpp"
#include "internal/session/run.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::session {
namespace {

// Stored as the result of an abandoned call. It has the same "content" and "isError" members that
// ArchiveResultSummary looks for in ordinary results, plus the reason.
constexpr std::string_view kAbandonmentSummary =
    R"({"content":"Tool execution explicitly abandoned after interruption; it was not retried.",)"
    R"("isError":true,"reason":"manual_abandon"})";

// NULL text columns become empty strings here, the reverse of the NullIfBlank and NullIfEmpty
// calls made when writing. CompletedAt stays optional, so an unfinished call remains
// distinguishable.
ToolExecutionRecord toolExecutionFromRecord(const dao::ToolExecutionRecord& r) {
  ToolExecutionRecord t;
  t.ID = r.ID;
  t.SessionID = r.SessionID;
  t.LocalTurnID = r.LocalTurnID;
  t.ExecutionKey = r.ExecutionKey;
  t.Provider = r.Provider;
  t.API = r.API;
  t.ResponseID = r.ResponseID.value_or("");
  t.ProviderCallID = r.ProviderCallID.value_or("");
  t.ToolKind = r.ToolKind;
  t.ToolName = r.ToolName;
  t.ArgsHash = r.ArgsHash;
  t.ExecutionState = r.ExecutionState;
  t.ResultSummary = r.ResultSummaryJSON.value_or("");
  t.ProviderMetadata = r.ProviderMetadataJSON.value_or("");
  t.SideEffecting = r.SideEffecting;
  t.CreatedAt = parseSessionTimestamp(r.CreatedAt);
  t.CompletedAt = optionalSessionTime(r.CompletedAt);
  return t;
}

constexpr std::string_view kSummaryCutNote =
    "\n... (cut: the result was larger than its execution record can hold)";

// A summary too large for the archive keeps the head of its "content" text, marked as cut:
// the record must still complete, and a replay of it hands the model what fits.
Result<std::string> ArchiveResultSummary(const std::string& summary) {
  Result<std::string> whole = archiveJSON(summary);
  // Only the size error leads to a cut. Any other archive error goes back to the caller unchanged.
  if (whole || !IsError(whole.error(), ErrArchiveJSONTooLarge)) return whole;
  std::string content;
  ordered_json cut = ordered_json::object();
  // Only "content" and "isError" are carried over, and only when they have the expected type. If
  // the summary isn't a JSON object, the stored content is just the cut note.
  if (Result<ordered_json> doc = ParseJSON(summary); doc && doc->is_object()) {
    if (auto it = doc->find("content"); it != doc->end() && it->is_string()) {
      content = it->get<std::string>();
    }
    if (auto it = doc->find("isError"); it != doc->end() && it->is_boolean()) {
      cut["isError"] = *it;
    }
  }
  cut["truncated"] = true;
  // Builds and archives a complete candidate, so the note, the other members and the escaping all
  // count towards the limit. TruncateUTF8 keeps the cut from splitting a character.
  auto with_prefix = [&](size_t bytes) {
    cut["content"] = std::string(TruncateUTF8(content, bytes)) + std::string(kSummaryCutNote);
    return archiveJSON(WriteJSON(cut));
  };
  // The longest head that fits: escaping makes the encoded size differ from the text's.
  Result<std::string> best = with_prefix(0);
  // The empty head is the smallest candidate, so if it fails no cut can succeed. From here on best
  // holds a candidate that fits.
  if (!best) return best;
  size_t lo = 0;
  // Encoded text is at least as long as the text itself, so a head longer than the limit needn't
  // be tried.
  size_t hi = std::min(content.size(), kArchiveJSONLimit);
  while (lo < hi) {
    // Rounds up so that the search always advances. With lo 4 and hi 5, mid is 5, and either
    // outcome ends the loop; rounding down would give 4 and, when that fits, repeat forever.
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (Result<std::string> fits = with_prefix(mid); fits) {
      best = std::move(fits);
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

// A stored result may be handed back to the model as the call's output, so it keeps its text;
// metadata is ours alone and also loses secret-looking text.
Result<std::pair<std::string, std::string>> ArchiveToolJSON(const ToolExecutionRecord& record) {
  std::string result = QUARN_TRY_WRAP(ArchiveResultSummary(record.ResultSummary), "result summary");
  std::string metadata = QUARN_TRY_WRAP(
      archiveJSON(record.ProviderMetadata, {.redact_secret_text = true}), "provider metadata");
  return std::pair{std::move(result), std::move(metadata)};
}

}  // namespace

Result<std::pair<ToolExecutionRecord, bool>> ClaimToolExecutionRecord(std::string_view session_dir,
                                                                      ToolExecutionRecord record) {
  if (record.SessionID.empty() || record.ExecutionKey.empty() || record.ToolName.empty() ||
      record.ArgsHash.empty()) {
    return Fail("session ID, execution key, tool name and args hash are required");
  }
  // The creation time isn't part of the identity check below, so a repeated claim with a later
  // default still matches.
  if (record.CreatedAt.IsZero()) record.CreatedAt = Time::Now().UTC();
  // Archived before the database is opened, so unusable JSON fails without starting a transaction.
  auto [result, metadata] = QUARN_TRY(ArchiveToolJSON(record));

  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, record.SessionID));

  dao::ToolExecutionRecord row;
  row.SessionID = record.SessionID;
  row.LocalTurnID = record.LocalTurnID;
  row.ExecutionKey = record.ExecutionKey;
  row.Provider = record.Provider;
  row.API = record.API;
  row.ResponseID = NullIfBlank(record.ResponseID);
  row.ProviderCallID = NullIfBlank(record.ProviderCallID);
  row.ToolKind = record.ToolKind;
  row.ToolName = record.ToolName;
  row.ArgsHash = record.ArgsHash;
  row.ExecutionState = record.ExecutionState;
  row.ResultSummaryJSON = NullIfEmpty(result);
  row.ProviderMetadataJSON = NullIfEmpty(metadata);
  row.SideEffecting = record.SideEffecting;
  row.CreatedAt = formatSessionTime(record.CreatedAt);
  if (record.CompletedAt) row.CompletedAt = formatSessionTime(*record.CompletedAt);

  auto [stored, inserted] = QUARN_TRY(dao::ResponseDAO::ClaimTool(Context::Background(), tx, row));
  // A key found in the table must belong to the same call. Response ID, tool kind, state and
  // side-effect flag may differ. With "call-1" stored, a claim without a call ID matches, while
  // one with "call-2" is a collision.
  const bool same = stored.SessionID == row.SessionID && stored.LocalTurnID == row.LocalTurnID &&
                    stored.Provider == row.Provider && stored.API == row.API &&
                    stored.ToolName == row.ToolName && stored.ArgsHash == row.ArgsHash &&
                    (record.ProviderCallID.empty() ||
                     stored.ProviderCallID.value_or("") == record.ProviderCallID);
  if (!same) return Fail(Sprintf("execution key collision for %q", record.ExecutionKey));
  QUARN_TRY(tx.Commit());
  // The flag is true only for the claim that inserted the row. Other claimers get the stored
  // record, with the state and result it has reached by then.
  return std::pair{toolExecutionFromRecord(stored), inserted == 1};
}

Status UpdateToolExecutionRecord(std::string_view session_dir, const ToolExecutionRecord& record) {
  if (record.ExecutionKey.empty() || record.ExecutionState.empty()) {
    return Fail("execution key and execution state are required");
  }
  auto [result, metadata] = QUARN_TRY(ArchiveToolJSON(record));
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  dao::ToolExecutionRecord row;
  row.ExecutionKey = record.ExecutionKey;
  row.ExecutionState = record.ExecutionState;
  row.ResultSummaryJSON = NullIfEmpty(result);
  row.ProviderMetadataJSON = NullIfEmpty(metadata);
  if (record.CompletedAt) row.CompletedAt = formatSessionTime(*record.CompletedAt);
  db::Tx tx = QUARN_TRY(db.Begin());
  // The lease is checked against record.SessionID, so the caller must fill it in although it isn't
  // written to the row.
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, record.SessionID));
  const std::int64_t changed =
      QUARN_TRY(dao::ResponseDAO::UpdateTool(Context::Background(), tx, row));
  // No changed row means that the record is missing or already closed, so a late second update
  // can't replace a finished result.
  if (changed == 0) {
    return Fail(Sprintf("tool execution %q is no longer writable", record.ExecutionKey));
  }
  return tx.Commit();
}

Result<bool> ReclaimInterruptedToolExecution(std::string_view session_dir,
                                             std::string_view execution_key) {
  if (session_dir.empty() || execution_key.empty()) {
    return Fail("session directory and execution key are required");
  }
  const Context ctx = Context::Background();
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  // The lease belongs to a session, and only the row tells which one, so the lookup comes before
  // the lease check. Both share the transaction with the later write.
  Result<dao::ToolExecutionRecord> stored = dao::ResponseDAO::FindTool(ctx, tx, execution_key);
  if (!stored) {
    if (IsError(stored.error(), db::ErrNoRows)) return false;
    return Fail(stored.error());
  }
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, stored->SessionID));

  std::string_view reason;
  const std::string& state = stored->ExecutionState;
  // A record still "running" counts as interrupted too, since a process that dies during a call
  // can't change its state. For example, a read-only "running" call is reclaimed at once, a
  // side-effecting one yields false until its state is "retry_requested", and a "completed" one
  // always yields false.
  if (!stored->SideEffecting && (state == "running" || state == "interrupted")) {
    reason = "automatic_read_only";
  } else if (state == "retry_requested") {
    reason = "user_confirmed";
  } else {
    return false;
  }

  ordered_json metadata = ordered_json::object();
  if (stored->ProviderMetadataJSON) {
    // Existing members are kept and the two recovery members are added or overwritten. Metadata
    // that doesn't parse as an object is replaced rather than blocking the recovery.
    Result<ordered_json> parsed =
        ParseJSON(*stored->ProviderMetadataJSON, {.keep_number_text = true});
    if (parsed && parsed->is_object()) metadata = std::move(*parsed);
  }
  metadata["recoveryReason"] = reason;
  metadata["recoveryAt"] = FormatRFC3339Nano(Time::Now().UTC());
  const std::string archived = QUARN_TRY_WRAP(
      archiveJSON(WriteJSON(metadata), {.redact_secret_text = true}), "recovery metadata");

  // Passes along the state on which the decision above was based.
  const std::int64_t changed = QUARN_TRY(
      dao::ResponseDAO::ReclaimTool(ctx, tx, execution_key, state, NullIfEmpty(archived)));
  // Without exactly one changed row nothing is committed, and the caller must not take the call as
  // its own to run.
  if (changed != 1) return false;
  QUARN_TRY(tx.Commit());
  return true;
}

Result<std::pair<std::vector<ToolExecutionRecord>, std::int64_t>>
RequestToolExecutionRecoveryRecords(std::string_view session_dir, std::string_view session_id,
                                    std::string_view local_turn_id,
                                    const std::vector<std::string>& provider_call_ids) {
  if (session_dir.empty() || session_id.empty() || local_turn_id.empty() ||
      provider_call_ids.empty()) {
    return Fail("session, local turn and provider call IDs are required");
  }
  // One blank ID rejects the whole list before the database is opened, so no part of the request
  // is applied.
  for (const std::string& id : provider_call_ids) {
    if (IsBlank(id)) return Fail("provider call IDs must not be empty");
  }
  const Context ctx = Context::Background();
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, session_id));
  const std::int64_t changed = QUARN_TRY(
      dao::ResponseDAO::RequestToolRecovery(ctx, tx, session_id, local_turn_id, provider_call_ids));
  // Read after the marking and before the commit, so the list includes the new marks, and a failed
  // read leaves them uncommitted.
  std::vector<dao::ToolExecutionRecord> rows =
      QUARN_TRY(dao::ResponseDAO::ListRequestedToolRecoveries(ctx, tx, session_id, local_turn_id,
                                                              provider_call_ids));
  QUARN_TRY(tx.Commit());
  std::vector<ToolExecutionRecord> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(toolExecutionFromRecord(row));
  return std::pair{std::move(out), changed};
}

Result<std::int64_t> AbandonInterruptedToolExecutionRecords(std::string_view session_dir,
                                                            std::string_view session_id,
                                                            std::string_view local_turn_id) {
  if (session_id.empty() || local_turn_id.empty()) {
    return Fail("session ID and local turn ID are required");
  }
  const std::string summary =
      QUARN_TRY_WRAP(archiveJSON(kAbandonmentSummary), "build abandonment summary");
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, session_id));
  // The records abandoned together share one summary and one completion time.
  const std::int64_t changed =
      QUARN_TRY(dao::ResponseDAO::AbandonTools(Context::Background(), tx, session_id, local_turn_id,
                                               summary, formatSessionTime(Time::Now().UTC())));
  QUARN_TRY(tx.Commit());
  return changed;
}

}  // namespace quarn::session
