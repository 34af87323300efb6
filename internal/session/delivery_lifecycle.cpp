/*
 * Drives delivery operations from claim to stored result through conditional updates, where the
 * number of changed rows tells whether the caller still had the right to write. A claim hands out
 * an owner and an epoch, and progress and result calls must bring both back. Whenever one of those
 * calls or a reopening changes a row, the intent is refreshed in the same transaction: failures
 * pass to dependants, operations are counted and the intent's status is derived. The listing
 * functions only read, so their answer may be out of date by the time a worker claims from it.
 */
#include "internal/session/delivery_lifecycle.hpp"

#include <algorithm>
#include <array>

#include "internal/dao/delivery_lifecycle_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/run.hpp"
#include "internal/session/text.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

using dao::DeliveryLifecycleDAO;

// The statuses a result may carry. The first four leave the operation open and the other five are
// final; a status outside this list is refused before the database is touched.
constexpr std::array<std::string_view, 9> kOperationStatuses = {
    "pending",   "uploading",   "sending", "retry_wait", "uploaded",
    "delivered", "unsupported", "failed",  "uncertain"};
// Only these can be replayed: a repeated report of an open status after the lease is gone counts
// as a lost lease.
constexpr std::array<std::string_view, 5> kFinalStatuses = {"uploaded", "delivered", "unsupported",
                                                            "failed", "uncertain"};

// The array length is deduced, so one helper serves both status lists.
template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Lets callers, tests above all, fix the clock; the zero time falls back to the real one, and both
// come out in UTC.
Time NowOr(Time now) { return now.IsZero() ? Time::Now().UTC() : now.UTC(); }

// RFC 3339 in UTC with milliseconds at most, as claims stamp their rows.
std::string MillisText(const Time& t) {
  // The round trip through whole milliseconds drops finer digits, so the stamp names the same
  // instant as the now_ms the claim works with.
  return FormatRFC3339Nano(Time::FromUnixMilli(t.UnixMilli()));
}

// Propagation, counts and the status rule, inside the caller's transaction.
Status refreshDeliveryIntentStatusByIDTx(const Context& ctx, db::Tx& tx, std::string_view intent_id,
                                         std::string_view updated_at) {
  // Must run before the counting: dependants that fail here have to be in the counts, or the
  // intent would stay pending on operations that can no longer run.
  QUARN_TRY(DeliveryLifecycleDAO::PropagateDependencyFailures(ctx, tx, intent_id, updated_at));
  const dao::DeliveryCounts c = QUARN_TRY(DeliveryLifecycleDAO::Aggregate(ctx, tx, intent_id));
  // The three counts do not overlap, so their sum is the number of settled operations. With one
  // delivered, one failed and one uncertain of three, it is 3 and the intent becomes failed, since
  // failure is tested before uncertainty. With one failed and one pending of two, it is 1 and the
  // intent stays pending.
  const std::int64_t over = c.Terminal + c.Failed + c.Uncertain;
  std::string_view status = "pending";
  // The check for a positive total keeps an intent without operations from counting as delivered,
  // as 0 equals 0.
  if (c.Total > 0 && c.Terminal == c.Total) {
    status = "delivered";
  } else if (c.Failed > 0 && over == c.Total) {
    status = "failed";
  } else if (c.Uncertain > 0 && over == c.Total) {
    status = "uncertain";
  }
  return DeliveryLifecycleDAO::UpdateIntentStatus(ctx, tx, intent_id, status, updated_at);
}

Status refreshDeliveryIntentStatusTx(const Context& ctx, db::Tx& tx, std::string_view operation_id,
                                     std::string_view updated_at) {
  // Results name only the operation, so its intent is looked up inside the same transaction.
  const std::string intent_id = QUARN_TRY(DeliveryLifecycleDAO::IntentID(ctx, tx, operation_id));
  return refreshDeliveryIntentStatusByIDTx(ctx, tx, intent_id, updated_at);
}

// Keeps the stored provider state parseable: an empty or malformed text becomes an empty object
// instead of failing the whole report.
std::string StateOrEmptyObject(std::string_view state) {
  if (state.empty() || !IsValidJSONText(state)) return "{}";
  return std::string(state);
}

}  // namespace

Result<DeliveryOperation> ClaimDeliveryOperation(const Context& ctx, std::string_view session_dir,
                                                 std::string_view operation_id,
                                                 std::string_view owner,
                                                 std::chrono::milliseconds lease, Time now) {
  const std::string id(TrimSpace(operation_id));
  const std::string holder(TrimSpace(owner));
  if (id.empty() || holder.empty()) return Fail("delivery operation ID and owner are required");
  now = NowOr(now);
  // A zero or negative lease would have ended at the moment it was taken, so it gets the default
  // length.
  if (lease <= std::chrono::milliseconds::zero()) lease = std::chrono::seconds(30);
  const std::int64_t now_ms = now.UnixMilli();
  const std::int64_t lease_end_ms = now_ms + lease.count();

  // The intent check and the conditional claim share one write transaction, so the intent cannot
  // close between them.
  Status claimed = dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Status {
    Result<dao::DeliveryDependencyRecord> dep = DeliveryLifecycleDAO::DependencyStatus(ctx, tx, id);
    if (!dep) {
      // Only a missing row means an unknown operation; other database errors go up unchanged.
      if (IsError(dep.error(), db::ErrNoRows)) return Fail(ErrDeliveryOperationNotFound);
      return Fail(dep.error());
    }
    // A closed intent takes no more work, even if one of its operations looks free. An uncertain
    // intent is not refused here; the claim's own conditions decide there.
    if (dep->IntentStatus == "delivered" || dep->IntentStatus == "failed" ||
        dep->IntentStatus == "cancelled") {
      return Fail(ErrDeliveryOperationLeased);
    }
    const std::int64_t changed = QUARN_TRY(
        DeliveryLifecycleDAO::Claim(ctx, tx, id, holder, now_ms, lease_end_ms, MillisText(now)));
    // No changed row means the claim's conditions did not hold. The caller gets one error for all
    // these reasons and can simply try again later.
    if (changed != 1) return Fail(ErrDeliveryOperationLeased);
    return Ok();
  });
  QUARN_TRY(claimed);
  // The row is ours under the new lease; read it as the claim left it.
  return GetDeliveryOperation(ctx, session_dir, id);
}

Status UpdateDeliveryOperationProgress(const Context& ctx, std::string_view session_dir,
                                       std::string_view operation_id, std::string_view owner,
                                       std::int64_t lease_epoch, std::string_view status,
                                       std::string_view provider_asset_id,
                                       std::string_view provider_message_id,
                                       std::string_view provider_state,
                                       std::string_view failure_code) {
  const std::string id(TrimSpace(operation_id));
  const std::string holder(TrimSpace(owner));
  const std::string state(TrimSpace(status));
  // Claims hand out epochs from 1 upwards, so zero or less cannot come from a claim.
  if (id.empty() || holder.empty() || lease_epoch <= 0) {
    return Fail("delivery operation identity and lease are required");
  }
  // Progress keeps the lease, so it accepts just the two in-flight statuses; a final status or
  // retry_wait has to go through UpdateDeliveryOperation, which gives the lease up.
  if (state != "uploading" && state != "sending") {
    return Fail(Sprintf("invalid in-flight delivery operation status %q", state));
  }
  const dao::DeliveryResultRecord row{
      state, std::string(TrimSpace(provider_asset_id)), std::string(TrimSpace(provider_message_id)),
      StateOrEmptyObject(provider_state), std::string(TrimSpace(failure_code))};
  const std::string updated_at = FormatRFC3339Nano(Time::Now().UTC());
  return dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Status {
    const std::int64_t changed = QUARN_TRY(
        DeliveryLifecycleDAO::UpdateProgress(ctx, tx, id, holder, lease_epoch, row, updated_at));
    // Owner and epoch must both match. A worker that claimed again under the same name has a
    // higher epoch, so its earlier attempt ends here.
    if (changed != 1) return Fail(ErrDeliveryOperationLeaseLost);
    return refreshDeliveryIntentStatusTx(ctx, tx, id, updated_at);
  });
}

Status UpdateDeliveryOperation(const Context& ctx, std::string_view session_dir,
                               std::string_view operation_id, std::string_view owner,
                               std::int64_t lease_epoch, const DurableDeliveryResult& result) {
  const std::string id(TrimSpace(operation_id));
  const std::string holder(TrimSpace(owner));
  const std::string status(TrimSpace(result.Status));
  if (id.empty() || holder.empty() || lease_epoch <= 0) {
    return Fail("delivery operation identity and lease are required");
  }
  // Checked before the transaction opens, so a misspelt status cannot reach the row or the
  // intent's counts.
  if (!OneOf(kOperationStatuses, status)) {
    return Fail(Sprintf("invalid delivery operation status %q", status));
  }
  const dao::DeliveryResultRecord row{status, std::string(TrimSpace(result.ProviderAssetID)),
                                      std::string(TrimSpace(result.ProviderMessageID)),
                                      StateOrEmptyObject(result.ProviderState),
                                      std::string(TrimSpace(result.FailureCode))};
  // Stays empty when no time was given, which is different from a time of zero; only retry_wait
  // insists on one.
  std::optional<std::int64_t> next_ms;
  if (result.NextAttemptAt) next_ms = result.NextAttemptAt->UnixMilli();
  const std::string updated_at = FormatRFC3339Nano(Time::Now().UTC());
  return dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Status {
    // Tested before the update, so a refused retry_wait leaves the row and its lease as they were
    // and the holder can report again.
    if (status == "retry_wait" && !next_ms) return Fail("retry_wait requires next attempt time");
    const std::int64_t changed = QUARN_TRY(DeliveryLifecycleDAO::UpdateResult(
        ctx, tx, id, holder, lease_epoch, row, next_ms, updated_at));
    if (changed == 1) return refreshDeliveryIntentStatusTx(ctx, tx, id, updated_at);
    // Nothing changed, which has three possible causes: the operation does not exist, this result
    // was already stored, or the lease has passed on. The stored row tells them apart.
    Result<dao::DeliveryResultRecord> stored = DeliveryLifecycleDAO::CurrentResult(ctx, tx, id);
    if (!stored) {
      if (IsError(stored.error(), db::ErrNoRows)) return Fail(ErrDeliveryOperationNotFound);
      return Fail(stored.error());
    }
    // A repeated delivery of the same final result is accepted without writing.
    const bool replay = stored->Status == status && OneOf(kFinalStatuses, status) &&
                        stored->ProviderAssetID == row.ProviderAssetID &&
                        stored->ProviderMessageID == row.ProviderMessageID &&
                        stored->FailureCode == row.FailureCode &&
                        TrimSpace(stored->ProviderState) == TrimSpace(row.ProviderState);
    // Lets a worker that never saw the answer to its first report send it again. The time of the
    // row and the intent stay untouched, as both were settled the first time.
    if (replay) return Ok();
    return Fail(ErrDeliveryOperationLeaseLost);
  });
}

Result<bool> ReopenFailedDeliveryOperation(const Context& ctx, std::string_view session_dir,
                                           std::string_view operation_id, Time now) {
  if (IsBlank(operation_id)) return Fail("delivery operation ID is required");
  const std::string stamp = FormatRFC3339Nano(NowOr(now));
  bool reopened = false;
  QUARN_TRY(dao::WriteRootDatabase(ctx, session_dir, [&](db::Tx& tx) -> Status {
    const std::int64_t changed = QUARN_TRY(
        DeliveryLifecycleDAO::ReopenTransientFailure(ctx, tx, operation_id, stamp, stamp));
    // Not a transient failure, or no such operation: the transaction ends without a change and the
    // caller gets false.
    if (changed == 0) return Ok();
    const std::string intent_id = QUARN_TRY(DeliveryLifecycleDAO::IntentID(ctx, tx, operation_id));
    // Dependants failed only because of their dependency, so they are reopened with it. This has
    // to come before the refresh, which would otherwise still count them as failed.
    QUARN_TRY(DeliveryLifecycleDAO::ReopenDependentFailures(ctx, tx, intent_id, stamp, stamp));
    QUARN_TRY(refreshDeliveryIntentStatusByIDTx(ctx, tx, intent_id, stamp));
    // Set last, after each step has succeeded; if the transaction fails, the error is returned and
    // this flag is not read.
    reopened = true;
    return Ok();
  }));
  return reopened;
}

Result<std::vector<DeliveryOperation>> ListDueDeliveryOperations(const Context& ctx,
                                                                 std::string_view session_dir,
                                                                 Time now,
                                                                 std::string_view platform) {
  const std::int64_t now_ms = NowOr(now).UnixMilli();
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  const std::vector<std::string> ids =
      QUARN_TRY(DeliveryLifecycleDAO::DueIDs(ctx, db, now_ms, platform));
  std::vector<DeliveryOperation> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // Each operation is read on its own after the ids were collected, so a row may show a lease
    // taken in between. One failing read fails the whole listing.
    out.push_back(QUARN_TRY(GetDeliveryOperation(ctx, session_dir, id)));
  }
  return out;
}

Result<std::vector<DeliveryFailure>> ListDeliveryFailures(const Context& ctx,
                                                          std::string_view session_dir,
                                                          std::string_view session_id, int limit) {
  if (IsBlank(session_dir)) return std::vector<DeliveryFailure>();
  // Out-of-range limits become the maximum, not the nearest bound: 0, -1 and 500 all give 200,
  // while 5 stays 5.
  if (limit < 1 || limit > 200) limit = 200;
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  const std::vector<dao::DeliveryFailureRecord> rows =
      QUARN_TRY(DeliveryLifecycleDAO::ListFailureRows(ctx, db, session_id, limit));
  std::vector<DeliveryFailure> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back(DeliveryFailure{r.OperationID, r.IntentID, r.SessionID, r.RunID, r.Platform,
                                  r.TargetID, r.OperationKind, r.Status, r.FailureCode,
                                  r.AttemptCount, parseSessionTimestamp(r.UpdatedAt)});
  }
  return out;
}

Result<std::vector<std::string>> ListFailedTransientDeliveryOperations(const Context& ctx,
                                                                       std::string_view session_dir,
                                                                       std::string_view platform) {
  // Unlike ListDueDeliveryOperations, a blank platform does not mean every platform here; it gives
  // an empty list.
  if (IsBlank(session_dir) || IsBlank(platform)) return std::vector<std::string>();
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  return DeliveryLifecycleDAO::FailedTransientIDsByPlatform(ctx, db, platform);
}

}  // namespace quarn::session
