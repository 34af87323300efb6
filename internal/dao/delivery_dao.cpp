/*
 * Creates and looks up delivery plans, each an intent row with operation rows that point to it.
 * Inserts skip a row whose natural key is already stored and return the number written, so a
 * caller that gets 0 can fetch the earlier row with the matching lookup by key. Reads go through
 * two shared column lists and two scanners that must agree on order. Nothing here opens a
 * transaction: a caller that needs an intent and its operations stored together passes the same
 * open transaction to each call.
 */
#include "internal/dao/delivery_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {
namespace {

// ScanIntent reads these ten columns by index, so a change of order here must be made there too.
constexpr std::string_view kIntentColumns =
    "id, session_id, run_id, platform, target_id, reply_message_id, transport_context, status, "
    "created_at, updated_at";

// ScanOperation reads these 22 columns as indexes 0 to 21. A column inserted in the middle shifts
// each later index, and text would then land in the wrong field without an error.
constexpr std::string_view kOperationColumns =
    "id, intent_id, operation_key, artifact_id, operation_kind, sequence, depends_on, "
    "idempotency_key, payload_digest, status, provider_asset_id, provider_message_id, "
    "provider_state, attempt_count, next_attempt_at, failure_code, retry_window_started_at, "
    "lease_owner, lease_epoch, lease_expires_at, created_at, updated_at";

DeliveryIntentRecord ScanIntent(const db::Statement& st) {
  DeliveryIntentRecord r;
  r.ID = st.Text(0);
  r.SessionID = st.Text(1);
  r.RunID = st.Text(2);
  r.Platform = st.Text(3);
  r.TargetID = st.Text(4);
  r.ReplyMessageID = st.Text(5);
  r.TransportContext = st.Text(6);
  r.Status = st.Text(7);
  r.CreatedAt = st.Text(8);
  r.UpdatedAt = st.Text(9);
  return r;
}

DeliveryOperationRecord ScanOperation(const db::Statement& st) {
  DeliveryOperationRecord r;
  r.ID = st.Text(0);
  r.IntentID = st.Text(1);
  r.OperationKey = st.Text(2);
  // The optional getters keep NULL apart from an empty string or zero. An operation with no
  // artifact thus stays distinct from one that stores an empty id.
  r.ArtifactID = st.OptText(3);
  r.OperationKind = st.Text(4);
  r.Sequence = st.Int(5);
  r.DependsOn = st.OptText(6);
  r.IdempotencyKey = st.Text(7);
  r.PayloadDigest = st.Text(8);
  r.Status = st.Text(9);
  r.ProviderAssetID = st.Text(10);
  r.ProviderMessageID = st.Text(11);
  r.ProviderState = st.Text(12);
  r.AttemptCount = st.Int(13);
  // NULL means that no earliest time is set, which differs from a stored 0.
  r.NextAttemptAt = st.OptInt(14);
  r.FailureCode = st.Text(15);
  r.RetryWindowStartedAt = st.OptText(16);
  r.LeaseOwner = st.Text(17);
  r.LeaseEpoch = st.Int(18);
  r.LeaseExpiresAt = st.OptInt(19);
  r.CreatedAt = st.Text(20);
  r.UpdatedAt = st.Text(21);
  return r;
}

// Tells whether the query yields at least one row by stepping once; the columns are not read. A
// failed query or step comes back as an error, not as false.
Result<bool> Exists(const Context& ctx, db::Executor& ex, std::string_view sql,
                    std::initializer_list<db::Value> params) {
  db::Statement st = QUARN_TRY(ex.Query(ctx, sql, params));
  return QUARN_TRY(st.Step());
}

}  // namespace

Result<bool> DeliveryDAO::RunExists(const Context& ctx, db::Executor& ex,
                                    std::string_view session_id, std::string_view run_id) {
  // Values are bound in the order of the placeholders, run first, which is the reverse of the
  // argument order. A run that belongs to another session gives false.
  return Exists(ctx, ex, "SELECT id FROM session_runs WHERE id = ? AND session_id = ? LIMIT 1",
                {run_id, session_id});
}

Result<bool> DeliveryDAO::AttachmentExists(const Context& ctx, db::Executor& ex,
                                           std::string_view session_id, std::string_view run_id,
                                           std::string_view attachment_id) {
  // All three ids must match the same row, so an attachment of the same session but of another run
  // gives false.
  return Exists(ctx, ex,
                "SELECT id FROM session_attachments WHERE id = ? AND session_id = ? AND "
                "run_id = ? LIMIT 1",
                {attachment_id, session_id, run_id});
}

Result<std::int64_t> DeliveryDAO::InsertIntent(const Context& ctx, db::Executor& ex,
                                               const DeliveryIntentRecord& row) {
  // Only a clash on run, platform and target is absorbed; another broken constraint still fails.
  // If two calls use the same three values with different ids, the first returns 1 and the second
  // 0, and the stored row keeps the first id, status and context. After a 0 the caller must
  // therefore use the id from FindIntentByKey, not the one in its own record.
  const db::ExecResult done = QUARN_TRY(
      ex.Exec(ctx,
              "INSERT INTO delivery_intents (id, session_id, run_id, platform, target_id, "
              "reply_message_id, transport_context, status, created_at, updated_at) VALUES "
              "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id, platform, target_id) DO NOTHING",
              {row.ID, row.SessionID, row.RunID, row.Platform, row.TargetID, row.ReplyMessageID,
               row.TransportContext, row.Status, row.CreatedAt, row.UpdatedAt}));
  return done.rows_affected;
}

Result<DeliveryIntentRecord> DeliveryDAO::FindIntentByKey(const Context& ctx, db::Executor& ex,
                                                          std::string_view run_id,
                                                          std::string_view platform,
                                                          std::string_view target_id) {
  // Searches by the same three columns that InsertIntent treats as the conflict key, so at most
  // one row can match.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT " + std::string(kIntentColumns) +
          " FROM delivery_intents WHERE run_id = ? AND platform = ? AND target_id = ? LIMIT 1",
      {run_id, platform, target_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanIntent(st);
}

Result<DeliveryIntentRecord> DeliveryDAO::FindIntent(const Context& ctx, db::Executor& ex,
                                                     std::string_view id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, "SELECT " + std::string(kIntentColumns) + " FROM delivery_intents WHERE id = ? LIMIT 1",
      {id}));
  // No row becomes ErrNoRows, while a failed step returns its own error from the macro.
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanIntent(st);
}

Result<std::int64_t> DeliveryDAO::InsertOperation(const Context& ctx, db::Executor& ex,
                                                  const DeliveryOperationRecord& row) {
  // Thirteen of the 22 columns are written, and the other nine, among them the attempt count and
  // the lease, take the defaults of the table. The conflict key includes the intent, so two
  // intents may each hold an operation with the same key. A repeat under one intent returns 0 and
  // leaves the stored progress untouched.
  const db::ExecResult done = QUARN_TRY(
      ex.Exec(ctx,
              "INSERT INTO delivery_operations (id, intent_id, operation_key, artifact_id, "
              "operation_kind, sequence, depends_on, idempotency_key, payload_digest, status, "
              "provider_state, created_at, updated_at) VALUES "
              "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(intent_id, operation_key) DO NOTHING",
              {row.ID, row.IntentID, row.OperationKey, db::Value(row.ArtifactID), row.OperationKind,
               row.Sequence, db::Value(row.DependsOn), row.IdempotencyKey, row.PayloadDigest,
               row.Status, row.ProviderState, row.CreatedAt, row.UpdatedAt}));
  return done.rows_affected;
}

Result<DeliveryOperationRecord> DeliveryDAO::FindOperationByKey(const Context& ctx,
                                                                db::Executor& ex,
                                                                std::string_view intent_id,
                                                                std::string_view operation_key) {
  // Both values are needed, since an operation key is unique only within its intent. This finds
  // the row that made InsertOperation return 0.
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               "SELECT " + std::string(kOperationColumns) +
                   " FROM delivery_operations WHERE intent_id = ? AND operation_key = ? LIMIT 1",
               {intent_id, operation_key}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanOperation(st);
}

Result<std::vector<DeliveryOperationRecord>> DeliveryDAO::ListOperations(
    const Context& ctx, db::Executor& ex, std::string_view intent_id) {
  // Operations that share a sequence number have no defined order among themselves. An intent
  // without operations, or an unknown id, gives an empty list and not ErrNoRows.
  db::Statement st = QUARN_TRY(ex.Query(ctx,
                                        "SELECT " + std::string(kOperationColumns) +
                                            " FROM delivery_operations WHERE intent_id = ? "
                                            "ORDER BY sequence ASC",
                                        {intent_id}));
  std::vector<DeliveryOperationRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanOperation(st));
  return out;
}

Result<DeliveryOperationRecord> DeliveryDAO::FindOperation(const Context& ctx, db::Executor& ex,
                                                           std::string_view id) {
  // Looks up by the operation's own id, so the intent need not be known.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT " + std::string(kOperationColumns) + " FROM delivery_operations WHERE id = ? LIMIT 1",
      {id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanOperation(st);
}

}  // namespace quarn::dao
