// A stored IM answer whose sending went as the tests say: for the tests of the delivery
// routes, in process and against the built server (included by *_test.cpp files only).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/session/delivery_store.hpp"

namespace quarn::session {

/// A completed run `run_id` of `session_id` and one delivery intent of it to a WeChat user,
/// with an operation per outcome (ids `op_prefix` + 1, 2, ...) left in that outcome's
/// (status, failure code).
inline Status StoreDeliveryOutcomes(
    const std::string& dir, const std::string& session_id, const std::string& run_id,
    const std::string& op_prefix,
    const std::vector<std::pair<std::string, std::string>>& outcomes) {
  db::Database db = QUARN_TRY(dao::OpenRootDB(dir));
  QUARN_TRY(
      db.Exec("INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES "
              "(?, ?, 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
              {run_id, session_id}));
  DeliveryPlan plan;
  plan.Intent.ID = "intent-" + run_id;
  plan.Intent.SessionID = session_id;
  plan.Intent.RunID = run_id;
  plan.Intent.Platform = "wechat";
  plan.Intent.TargetID = "user-1";
  plan.Intent.TransportContext = "{}";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    DeliveryOperation op;
    op.ID = op_prefix + std::to_string(i + 1);
    op.OperationKey = "key-" + op.ID;
    op.OperationKind = "send_text";
    op.Sequence = static_cast<std::int64_t>(i + 1);
    op.IdempotencyKey = "idem-" + op.ID;
    op.PayloadDigest = "sha256:" + op.ID;
    plan.Operations.push_back(op);
  }
  QUARN_TRY(dao::WriteRootDatabase(Context::Background(), dir, [&](db::Tx& tx) {
    return createDeliveryPlanTx(Context::Background(), tx, plan);
  }));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    QUARN_TRY(db.Exec("UPDATE delivery_operations SET status = ?, failure_code = ? WHERE id = ?",
                      {outcomes[i].first, outcomes[i].second, op_prefix + std::to_string(i + 1)}));
  }
  return Ok();
}

}  // namespace quarn::session
