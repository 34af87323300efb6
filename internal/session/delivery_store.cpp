/*
 * Turns delivery plans into database rows and back. A write first normalises and inserts the
 * intent, then sorts the operations, checks each one and inserts it, all through the caller's
 * transaction. An insert that adds no row means the key is already taken, so the stored row is
 * fetched and compared with the new one to tell a harmless repeat from a conflict. Reads open the
 * root database under the session directory and convert records to the public structs, with absent
 * columns becoming empty strings or empty optionals.
 */
#include "internal/session/delivery_store.hpp"

#include <algorithm>
#include <set>

#include "internal/dao/delivery_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/run.hpp"
#include "internal/session/text.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

// An absent value stays absent instead of becoming the epoch, so "no lease" and "a lease that
// ended in 1970" remain distinct. For example, 1735689600123 becomes 2025-01-01T00:00:00.123Z.
std::optional<Time> FromMillis(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return Time::FromUnixMilli(*ms);
}

DeliveryIntent IntentFromRecord(const dao::DeliveryIntentRecord& row) {
  DeliveryIntent out;
  out.ID = row.ID;
  out.SessionID = row.SessionID;
  out.RunID = row.RunID;
  out.Platform = row.Platform;
  out.TargetID = row.TargetID;
  out.ReplyMessageID = row.ReplyMessageID;
  out.TransportContext = row.TransportContext;
  out.Status = row.Status;
  out.CreatedAt = parseSessionTimestamp(row.CreatedAt);
  out.UpdatedAt = parseSessionTimestamp(row.UpdatedAt);
  return out;
}

// Times come in two stored forms: the next attempt and the lease expiry are Unix milliseconds,
// while the others are timestamp text. Use the matching conversion when adding a field.
DeliveryOperation OperationFromRecord(const dao::DeliveryOperationRecord& row) {
  DeliveryOperation out;
  out.ID = row.ID;
  out.IntentID = row.IntentID;
  out.OperationKey = row.OperationKey;
  out.ArtifactID = row.ArtifactID.value_or("");
  out.OperationKind = row.OperationKind;
  out.Sequence = row.Sequence;
  out.DependsOn = row.DependsOn.value_or("");
  out.IdempotencyKey = row.IdempotencyKey;
  out.PayloadDigest = row.PayloadDigest;
  out.Status = row.Status;
  out.ProviderAssetID = row.ProviderAssetID;
  out.ProviderMessageID = row.ProviderMessageID;
  out.ProviderState = row.ProviderState;
  out.AttemptCount = row.AttemptCount;
  out.NextAttemptAt = FromMillis(row.NextAttemptAt);
  out.FailureCode = row.FailureCode;
  // An empty string counts as absent here as well as a null, so that the parser is not handed
  // empty text.
  if (row.RetryWindowStartedAt && !row.RetryWindowStartedAt->empty()) {
    out.RetryWindowStartedAt = parseSessionTimestamp(*row.RetryWindowStartedAt);
  }
  out.LeaseOwner = row.LeaseOwner;
  out.LeaseEpoch = row.LeaseEpoch;
  out.LeaseExpiresAt = FromMillis(row.LeaseExpiresAt);
  out.CreatedAt = parseSessionTimestamp(row.CreatedAt);
  out.UpdatedAt = parseSessionTimestamp(row.UpdatedAt);
  return out;
}

// Reverses the value_or("") of OperationFromRecord: an empty ArtifactID or DependsOn is stored as
// null and reads back as empty.
std::optional<std::string> NullWhenEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Expects an intent that createDeliveryPlanTx has already trimmed and given its defaults. Succeeds
// both when the row is new and when an equivalent one is already stored.
Status CreateIntent(const Context& ctx, db::Tx& tx, const DeliveryIntent& intent) {
  // The run is looked up together with its session, so an existing run named under another session
  // is refused before anything is inserted.
  if (!QUARN_TRY(dao::DeliveryDAO::RunExists(ctx, tx, intent.SessionID, intent.RunID))) {
    return Fail(Sprintf("delivery Run %s does not belong to session", intent.RunID));
  }
  dao::DeliveryIntentRecord row{intent.ID,
                                intent.SessionID,
                                intent.RunID,
                                intent.Platform,
                                intent.TargetID,
                                intent.ReplyMessageID,
                                intent.TransportContext,
                                intent.Status,
                                formatSessionTime(intent.CreatedAt),
                                formatSessionTime(intent.UpdatedAt)};
  Result<std::int64_t> inserted = dao::DeliveryDAO::InsertIntent(ctx, tx, row);
  if (!inserted) return Fail(Errorf("create delivery intent: %w", inserted.error()));
  if (*inserted > 0) return Ok();
  // The run already has a plan for this platform and target: it must be this one.
  const dao::DeliveryIntentRecord existing = QUARN_TRY(
      dao::DeliveryDAO::FindIntentByKey(ctx, tx, intent.RunID, intent.Platform, intent.TargetID));
  // Run, platform and target were the lookup key and need no comparison. Status and timestamps are
  // left out, so a repeat still matches after the stored intent has moved on or when its times
  // were filled from a later clock. The context is compared as text with its ends trimmed, not as
  // parsed JSON.
  if (existing.ID != intent.ID || existing.SessionID != intent.SessionID ||
      existing.ReplyMessageID != intent.ReplyMessageID ||
      TrimSpace(existing.TransportContext) != TrimSpace(intent.TransportContext)) {
    return Fail("delivery intent conflicts with existing Run projection");
  }
  return Ok();
}

// Inserts one checked operation, or accepts the stored one under the same intent and key. It
// relies on op.IntentID having been set to the intent's ID, since both the row and the lookup use
// it.
Status CreateOperation(const Context& ctx, db::Tx& tx, const DeliveryIntent& intent,
                       const DeliveryOperation& op) {
  if (!op.ArtifactID.empty() && !QUARN_TRY(dao::DeliveryDAO::AttachmentExists(
                                    ctx, tx, intent.SessionID, intent.RunID, op.ArtifactID))) {
    return Fail(Sprintf("delivery artifact %s does not belong to Run", op.ArtifactID));
  }
  // Attempt count, lease, failure and provider id fields are not copied from the operation. Values
  // a caller sets there do not reach the new row.
  dao::DeliveryOperationRecord row;
  row.ID = op.ID;
  row.IntentID = op.IntentID;
  row.OperationKey = op.OperationKey;
  row.ArtifactID = NullWhenEmpty(op.ArtifactID);
  row.OperationKind = op.OperationKind;
  row.Sequence = op.Sequence;
  row.DependsOn = NullWhenEmpty(op.DependsOn);
  row.IdempotencyKey = op.IdempotencyKey;
  row.PayloadDigest = op.PayloadDigest;
  row.Status = op.Status;
  row.ProviderState = op.ProviderState;
  row.CreatedAt = formatSessionTime(op.CreatedAt);
  row.UpdatedAt = formatSessionTime(op.UpdatedAt);
  Result<std::int64_t> inserted = dao::DeliveryDAO::InsertOperation(ctx, tx, row);
  if (!inserted) {
    return Fail(Errorf("create delivery operation %s: %w", op.OperationKey, inserted.error()));
  }
  if (*inserted > 0) return Ok();
  // The key is taken in this intent: the stored step must be the same step.
  const dao::DeliveryOperationRecord existing =
      QUARN_TRY(dao::DeliveryDAO::FindOperationByKey(ctx, tx, op.IntentID, op.OperationKey));
  // These are the fields that define the step. Status, attempts, lease and provider state are not
  // compared, because a worker may have changed them since the first write; adding one of them
  // here would make a repeat fail once delivery has begun.
  if (existing.ID != op.ID || existing.ArtifactID.value_or("") != op.ArtifactID ||
      existing.OperationKind != op.OperationKind || existing.Sequence != op.Sequence ||
      existing.DependsOn.value_or("") != op.DependsOn ||
      existing.IdempotencyKey != op.IdempotencyKey || existing.PayloadDigest != op.PayloadDigest) {
    return Fail(
        Sprintf("delivery operation %q conflicts with existing projection", op.OperationKey));
  }
  return Ok();
}

}  // namespace

// The plan is taken by value, so trimming and defaults do not show in the caller's copy. Rows are
// inserted as the checks proceed: if the third operation is refused, the intent and two operations
// are already in the transaction, and the caller must roll back on failure.
Status createDeliveryPlanTx(const Context& ctx, db::Tx& tx, DeliveryPlan plan) {
  DeliveryIntent& intent = plan.Intent;
  intent.ID = std::string(TrimSpace(intent.ID));
  intent.SessionID = std::string(TrimSpace(intent.SessionID));
  intent.RunID = std::string(TrimSpace(intent.RunID));
  intent.Platform = std::string(TrimSpace(intent.Platform));
  if (intent.ID.empty() || intent.SessionID.empty() || intent.RunID.empty() ||
      intent.Platform.empty()) {
    return Fail("delivery intent identity, session, run, and platform are required");
  }
  if (plan.Operations.empty()) return Fail("delivery intent requires at least one operation");
  if (intent.Status.empty()) intent.Status = "pending";
  if (intent.Status != "pending") return Fail("new delivery intent status must be pending");
  // One clock reading serves the whole plan: UpdatedAt falls back to CreatedAt, and operations
  // without a time take the intent's.
  if (intent.CreatedAt.IsZero()) intent.CreatedAt = Time::Now().UTC();
  if (intent.UpdatedAt.IsZero()) intent.UpdatedAt = intent.CreatedAt;
  // Must come before CreateIntent, which compares this text with the stored context. A repeat is
  // then normalised in the same way as the first write.
  intent.TransportContext = JSONOrEmptyObject(intent.TransportContext);

  QUARN_TRY(CreateIntent(ctx, tx, intent));

  std::vector<DeliveryOperation> ops = plan.Operations;
  // Sorting first lets a single pass check dependencies. Given text (2, depends on upload) and
  // upload (1), the loop sees upload first and finds its id recorded when it reaches text.
  std::stable_sort(ops.begin(), ops.end(),
                   [](const DeliveryOperation& a, const DeliveryOperation& b) {
                     return a.Sequence < b.Sequence;
                   });
  std::set<std::string> keys;
  std::set<std::int64_t> sequences;
  std::set<std::string> ids;
  for (DeliveryOperation& op : ops) {
    op.IntentID = intent.ID;
    op.ID = std::string(TrimSpace(op.ID));
    op.OperationKey = std::string(TrimSpace(op.OperationKey));
    op.OperationKind = std::string(TrimSpace(op.OperationKind));
    op.IdempotencyKey = std::string(TrimSpace(op.IdempotencyKey));
    op.PayloadDigest = std::string(TrimSpace(op.PayloadDigest));
    if (op.ID.empty() || op.OperationKey.empty() || op.OperationKind.empty() ||
        op.IdempotencyKey.empty() || op.PayloadDigest.empty() || op.Sequence <= 0) {
      return Fail(
          "delivery operation identity, key, kind, sequence, idempotency key, and digest are "
          "required");
    }
    if (keys.contains(op.OperationKey)) {
      return Fail(Sprintf("duplicate delivery operation key %q", op.OperationKey));
    }
    if (sequences.contains(op.Sequence)) {
      return Fail(Sprintf("duplicate delivery operation sequence %d", op.Sequence));
    }
    // The set holds ids from earlier turns of this loop, and the operation's own id is added
    // further down, so a step that depends on itself is refused too.
    if (!op.DependsOn.empty() && !ids.contains(op.DependsOn)) {
      return Fail(Sprintf("delivery operation %s depends on a missing or later operation", op.ID));
    }
    keys.insert(op.OperationKey);
    sequences.insert(op.Sequence);
    ids.insert(op.ID);
    if (op.Status.empty()) op.Status = "pending";
    // Applies to repeats as well: the caller passes the starting status again, not the one a
    // worker has since stored.
    if (op.Status != "pending" && op.Status != "unsupported") {
      return Fail("new delivery operation status must be pending or unsupported");
    }
    if (op.CreatedAt.IsZero()) op.CreatedAt = intent.CreatedAt;
    if (op.UpdatedAt.IsZero()) op.UpdatedAt = op.CreatedAt;
    op.ProviderState = JSONOrEmptyObject(op.ProviderState);
    QUARN_TRY(CreateOperation(ctx, tx, intent, op));
  }
  return Ok();
}

Result<std::optional<DeliveryPlan>> GetDeliveryPlan(const Context& ctx,
                                                    std::string_view session_dir,
                                                    std::string_view intent_id) {
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  Result<dao::DeliveryIntentRecord> intent = dao::DeliveryDAO::FindIntent(ctx, database, intent_id);
  if (!intent) {
    // An unknown id is a successful result holding an empty optional; other database errors are
    // passed on as failures. Callers have to check both layers.
    if (IsError(intent.error(), db::ErrNoRows)) return std::optional<DeliveryPlan>{};
    return Fail(intent.error());
  }
  DeliveryPlan plan;
  plan.Intent = IntentFromRecord(*intent);
  const auto ops = QUARN_TRY(dao::DeliveryDAO::ListOperations(ctx, database, intent_id));
  for (const auto& op : ops) plan.Operations.push_back(OperationFromRecord(op));
  return std::optional<DeliveryPlan>(std::move(plan));
}

Result<DeliveryOperation> GetDeliveryOperation(const Context& ctx, std::string_view session_dir,
                                               std::string_view operation_id) {
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  Result<dao::DeliveryOperationRecord> op =
      dao::DeliveryDAO::FindOperation(ctx, database, operation_id);
  if (!op) {
    // Unlike GetDeliveryPlan, an unknown id is an error here. The database's own no-rows error is
    // replaced, so callers can test for the session-level kind.
    if (IsError(op.error(), db::ErrNoRows)) return Fail(ErrDeliveryOperationNotFound);
    return Fail(op.error());
  }
  return OperationFromRecord(*op);
}

}  // namespace quarn::session
