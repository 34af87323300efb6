/*
 * Moves delivery operations through their life by conditional UPDATE statements whose row count
 * tells the caller whether the change took place. DueIDs proposes work, Claim takes a lease and
 * raises its epoch, and UpdateProgress and UpdateResult write only while that owner and epoch
 * still stand. After a failure, PropagateDependencyFailures carries it to waiting dependents, and
 * Aggregate supplies the counts from which a caller can choose a value for UpdateIntentStatus. The
 * reopen methods put failed operations back to waiting. State lives in the two tables alone, so
 * calls that must take effect together need one transaction.
 */
#include "internal/dao/delivery_lifecycle_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {
namespace {

// Only failures with one of these two codes can be reopened directly. FailedTransientIDsByPlatform
// and ReopenTransientFailure share them, so the ids listed by the first fit the condition of the
// second.
constexpr std::string_view kTransientA = "delivery_retries_exhausted";
constexpr std::string_view kTransientB = "transport_error";

// Drains the statement and keeps the first column of each row. An error in the middle discards the
// ids read so far.
Result<std::vector<std::string>> Column0(db::Statement& st) {
  std::vector<std::string> out;
  while (QUARN_TRY(st.Step())) out.push_back(st.Text(0));
  return out;
}

}  // namespace

Result<DeliveryDependencyRecord> DeliveryLifecycleDAO::DependencyStatus(
    const Context& ctx, db::Executor& ex, std::string_view operation_id) {
  // A missing dependency is stored as NULL or as an empty string, and COALESCE folds both into the
  // empty string. The inner join also makes an operation whose intent row is absent end in
  // ErrNoRows.
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               "SELECT i.status AS intent_status, COALESCE(o.depends_on, '') AS depends_on "
               "FROM delivery_operations AS o JOIN delivery_intents AS i ON i.id = o.intent_id "
               "WHERE o.id = ? LIMIT 1",
               {operation_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return DeliveryDependencyRecord{st.Text(0), st.Text(1)};
}

Result<std::int64_t> DeliveryLifecycleDAO::Claim(const Context& ctx, db::Executor& ex,
                                                 std::string_view operation_id,
                                                 std::string_view owner, std::int64_t now_ms,
                                                 std::int64_t lease_end_ms,
                                                 std::string_view updated_at) {
  // The tests and the lease are one statement, so two claimants cannot both pass. Say the epoch is
  // 3, now is 1000 and the lease ends at 31000: the claim sets epoch 4. Another at 5000 changes
  // nothing, and one at 31000 wins with epoch 5, after which writes carrying epoch 4 match no row.
  // Uploading and sending count as open so that work left by a stopped owner can be resumed. A
  // dependency must be settled and belong to the same intent; an id with no such row blocks the
  // claim.
  db::ExecResult res = QUARN_TRY(
      ex.Exec(ctx,
              "UPDATE delivery_operations SET lease_owner = ?, lease_epoch = lease_epoch + 1, "
              "lease_expires_at = ?, attempt_count = attempt_count + 1, updated_at = ? "
              "WHERE id = ? AND status IN ('pending', 'uploading', 'sending', 'retry_wait') "
              "AND (next_attempt_at IS NULL OR next_attempt_at <= ?) "
              "AND (lease_owner = '' OR lease_expires_at IS NULL OR lease_expires_at <= ?) "
              "AND (depends_on IS NULL OR depends_on = '' OR EXISTS (SELECT 1 FROM "
              "delivery_operations AS dep WHERE dep.id = delivery_operations.depends_on AND "
              "dep.intent_id = delivery_operations.intent_id AND "
              "dep.status IN ('uploaded', 'delivered', 'unsupported')))",
              {owner, lease_end_ms, updated_at, operation_id, now_ms, now_ms}));
  // Zero does not tell a missing operation from one that is closed, not yet due, leased or blocked
  // by its dependency.
  return res.rows_affected;
}

Result<std::int64_t> DeliveryLifecycleDAO::UpdateProgress(
    const Context& ctx, db::Executor& ex, std::string_view operation_id, std::string_view owner,
    std::int64_t epoch, const DeliveryResultRecord& r, std::string_view updated_at) {
  // All five result columns are overwritten, so a field left empty in the record erases the stored
  // value; pass known provider ids again. The fence compares owner and epoch, not the expiry time,
  // so a holder past its expiry can still write until another claim raises the epoch. Zero rows
  // means the lease is no longer held.
  db::ExecResult res = QUARN_TRY(
      ex.Exec(ctx,
              "UPDATE delivery_operations SET status = ?, provider_asset_id = ?, "
              "provider_message_id = ?, provider_state = ?, failure_code = ?, updated_at = ? "
              "WHERE id = ? AND lease_owner = ? AND lease_epoch = ?",
              {r.Status, r.ProviderAssetID, r.ProviderMessageID, r.ProviderState, r.FailureCode,
               updated_at, operation_id, owner, epoch}));
  return res.rows_affected;
}

Result<std::int64_t> DeliveryLifecycleDAO::UpdateResult(const Context& ctx, db::Executor& ex,
                                                        std::string_view operation_id,
                                                        std::string_view owner, std::int64_t epoch,
                                                        const DeliveryResultRecord& r,
                                                        std::optional<std::int64_t> next_attempt_ms,
                                                        std::string_view updated_at) {
  // Clearing the owner ends the lease, so repeating the call with the same named owner changes
  // nothing. The epoch is kept, and the next claim therefore gets a higher number than this one.
  // With no next attempt time the column becomes NULL, which Claim reads as due at once if the new
  // status is an open one.
  db::ExecResult res = QUARN_TRY(
      ex.Exec(ctx,
              "UPDATE delivery_operations SET status = ?, provider_asset_id = ?, "
              "provider_message_id = ?, provider_state = ?, failure_code = ?, next_attempt_at = ?, "
              "lease_owner = '', lease_expires_at = NULL, updated_at = ? "
              "WHERE id = ? AND lease_owner = ? AND lease_epoch = ?",
              {r.Status, r.ProviderAssetID, r.ProviderMessageID, r.ProviderState, r.FailureCode,
               next_attempt_ms, updated_at, operation_id, owner, epoch}));
  return res.rows_affected;
}

Result<DeliveryResultRecord> DeliveryLifecycleDAO::CurrentResult(const Context& ctx,
                                                                 db::Executor& ex,
                                                                 std::string_view operation_id) {
  // Reads without the fence, so it shows what is stored no matter who holds the lease. The column
  // order must follow the fields of DeliveryResultRecord, which is filled by position.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT status, provider_asset_id, provider_message_id, provider_state, failure_code "
      "FROM delivery_operations WHERE id = ? LIMIT 1",
      {operation_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return DeliveryResultRecord{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4)};
}

Result<std::string> DeliveryLifecycleDAO::IntentID(const Context& ctx, db::Executor& ex,
                                                   std::string_view operation_id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, "SELECT intent_id FROM delivery_operations WHERE id = ? LIMIT 1", {operation_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return st.Text(0);
}

Status DeliveryLifecycleDAO::PropagateDependencyFailures(const Context& ctx, db::Executor& ex,
                                                         std::string_view intent_id,
                                                         std::string_view updated_at) {
  // One set-based pass per level of the dependency chain.
  for (;;) {
    // A changed row leaves the waiting statuses, so no row is changed twice and the loop must end,
    // even if dependencies form a circle. If A failed, B waits on A and C waits on B, then B
    // fails, C follows, and a pass without changes returns. An uncertain dependency makes its
    // dependents uncertain instead, with the code dependency_uncertain. Operations that are
    // uploading or sending are left alone.
    db::ExecResult res = QUARN_TRY(ex.Exec(
        ctx,
        "UPDATE delivery_operations SET "
        "status = CASE WHEN (SELECT dep.status FROM delivery_operations AS dep WHERE "
        "dep.id = delivery_operations.depends_on AND dep.intent_id = "
        "delivery_operations.intent_id) = 'uncertain' THEN 'uncertain' ELSE 'failed' END, "
        "failure_code = CASE WHEN (SELECT dep.status FROM delivery_operations AS dep WHERE "
        "dep.id = delivery_operations.depends_on AND dep.intent_id = "
        "delivery_operations.intent_id) = 'uncertain' THEN 'dependency_uncertain' "
        "ELSE 'dependency_failed' END, "
        "next_attempt_at = NULL, lease_owner = '', lease_expires_at = NULL, updated_at = ? "
        "WHERE intent_id = ? AND status IN ('pending', 'retry_wait') AND EXISTS (SELECT 1 FROM "
        "delivery_operations AS dep WHERE dep.id = delivery_operations.depends_on AND "
        "dep.intent_id = delivery_operations.intent_id AND dep.status IN ('failed', "
        "'uncertain'))",
        {updated_at, intent_id}));
    if (res.rows_affected == 0) return Ok();
  }
}

Result<DeliveryCounts> DeliveryLifecycleDAO::Aggregate(const Context& ctx, db::Executor& ex,
                                                       std::string_view intent_id) {
  // The three sums do not overlap, and what they leave of the total is still open. One delivered,
  // one failed and one pending operation give total 3, terminal 1, failed 1 and uncertain 0, so
  // one is open. Terminal here means settled without failure.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT COUNT(*) AS total, "
      "SUM(CASE WHEN status IN ('uploaded','delivered','unsupported') THEN 1 ELSE 0 END) AS "
      "terminal, SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END) AS failed, "
      "SUM(CASE WHEN status = 'uncertain' THEN 1 ELSE 0 END) AS uncertain "
      "FROM delivery_operations WHERE intent_id = ?",
      {intent_id}));
  if (!QUARN_TRY(st.Step())) return DeliveryCounts{};
  return DeliveryCounts{st.Int(0), st.Int(1), st.Int(2), st.Int(3)};
}

Status DeliveryLifecycleDAO::UpdateIntentStatus(const Context& ctx, db::Executor& ex,
                                                std::string_view intent_id, std::string_view status,
                                                std::string_view updated_at) {
  // The row count is not examined, so an unknown intent id also returns Ok.
  QUARN_TRY(ex.Exec(ctx, "UPDATE delivery_intents SET status = ?, updated_at = ? WHERE id = ?",
                    {status, updated_at, intent_id}));
  return Ok();
}

Result<std::int64_t> DeliveryLifecycleDAO::ReopenTransientFailure(const Context& ctx,
                                                                  db::Executor& ex,
                                                                  std::string_view operation_id,
                                                                  std::string_view window_start,
                                                                  std::string_view updated_at) {
  // Status and code are tested in the same statement that changes them, so a second call finds
  // retry_wait and returns 0. The attempt count and the lease epoch keep their values; only the
  // retry window starts afresh.
  db::ExecResult res = QUARN_TRY(ex.Exec(
      ctx,
      "UPDATE delivery_operations SET status = ?, failure_code = '', next_attempt_at = NULL, "
      "retry_window_started_at = ?, updated_at = ? "
      "WHERE id = ? AND status = ? AND failure_code IN (?, ?)",
      {"retry_wait", window_start, updated_at, operation_id, "failed", kTransientA, kTransientB}));
  return res.rows_affected;
}

Result<std::int64_t> DeliveryLifecycleDAO::ReopenDependentFailures(const Context& ctx,
                                                                   db::Executor& ex,
                                                                   std::string_view intent_id,
                                                                   std::string_view window_start,
                                                                   std::string_view updated_at) {
  // Operations made uncertain by a dependency keep their state, since only dependency_failed
  // matches. Reopen the failed operation they depend on as well: while it stays failed, the next
  // PropagateDependencyFailures fails them again. Reopened rows still wait in Claim until that
  // dependency is settled.
  db::ExecResult res = QUARN_TRY(ex.Exec(
      ctx,
      "UPDATE delivery_operations SET status = ?, failure_code = '', next_attempt_at = NULL, "
      "retry_window_started_at = ?, updated_at = ? "
      "WHERE intent_id = ? AND status = ? AND failure_code = ?",
      {"retry_wait", window_start, updated_at, intent_id, "failed", "dependency_failed"}));
  return res.rows_affected;
}

Result<std::vector<std::string>> DeliveryLifecycleDAO::DueIDs(const Context& ctx, db::Executor& ex,
                                                              std::int64_t now_ms,
                                                              std::string_view platform) {
  // These are the status, time and lease tests of Claim without its dependency test. A listed id
  // can therefore still be refused by Claim, and its row count has the last word.
  constexpr std::string_view kDue =
      "o.status IN (?, ?, ?, ?) "
      "AND (o.next_attempt_at IS NULL OR o.next_attempt_at <= ?) "
      "AND (o.lease_owner = '' OR o.lease_expires_at IS NULL OR o.lease_expires_at <= ?) ";
  constexpr std::string_view kOrder = "ORDER BY o.sequence ASC, o.created_at ASC";
  // The platform placeholder stands before those of kDue, so its value is bound first. The branch
  // without a platform needs no join, because the remaining conditions use operation columns only.
  Result<db::Statement> query =
      platform.empty()
          ? ex.Query(ctx,
                     "SELECT o.id FROM delivery_operations AS o WHERE " + std::string(kDue) +
                         std::string(kOrder),
                     {"pending", "uploading", "sending", "retry_wait", now_ms, now_ms})
          : ex.Query(ctx,
                     "SELECT o.id FROM delivery_operations AS o JOIN delivery_intents AS i ON "
                     "i.id = o.intent_id WHERE i.platform = ? AND " +
                         std::string(kDue) + std::string(kOrder),
                     {platform, "pending", "uploading", "sending", "retry_wait", now_ms, now_ms});
  db::Statement st = QUARN_TRY(std::move(query));
  return Column0(st);
}

Result<std::vector<DeliveryFailureRecord>> DeliveryLifecycleDAO::ListFailureRows(
    const Context& ctx, db::Executor& ex, std::string_view session_id, std::int64_t limit) {
  // The eleven columns follow the field order of DeliveryFailureRecord, which is filled by
  // position below. The text ends inside the WHERE clause so that the session test can be appended
  // with AND.
  constexpr std::string_view kSelect =
      "SELECT o.id AS operation_id, o.intent_id, i.session_id, i.run_id, i.platform, "
      "i.target_id, o.operation_kind, o.status, o.failure_code, o.attempt_count, o.updated_at "
      "FROM delivery_operations AS o JOIN delivery_intents AS i ON i.id = o.intent_id "
      "WHERE o.status IN (?, ?)";
  // The limit goes to SQLite unchanged: 0 returns no rows and a negative value removes the bound.
  Result<db::Statement> query =
      session_id.empty()
          ? ex.Query(ctx, std::string(kSelect) + " ORDER BY o.updated_at DESC LIMIT ?",
                     {"failed", "uncertain", limit})
          : ex.Query(
                ctx,
                std::string(kSelect) + " AND i.session_id = ? ORDER BY o.updated_at DESC LIMIT ?",
                {"failed", "uncertain", session_id, limit});
  db::Statement st = QUARN_TRY(std::move(query));
  std::vector<DeliveryFailureRecord> out;
  while (QUARN_TRY(st.Step())) {
    out.push_back(DeliveryFailureRecord{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4),
                                        st.Text(5), st.Text(6), st.Text(7), st.Text(8), st.Int(9),
                                        st.Text(10)});
  }
  return out;
}

Result<std::vector<std::string>> DeliveryLifecycleDAO::FailedTransientIDsByPlatform(
    const Context& ctx, db::Executor& ex, std::string_view platform) {
  // The ids are a snapshot, and ReopenTransientFailure tests each one again, so an operation that
  // has changed since is skipped there with a count of 0. Operations failed through a dependency
  // are not listed; ReopenDependentFailures handles those by intent.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT o.id FROM delivery_operations AS o JOIN delivery_intents AS i ON "
      "i.id = o.intent_id WHERE i.platform = ? AND o.status = ? AND o.failure_code IN (?, ?) "
      "ORDER BY o.sequence ASC, o.created_at ASC",
      {platform, "failed", kTransientA, kTransientB}));
  return Column0(st);
}

}  // namespace quarn::dao
