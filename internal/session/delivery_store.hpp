// Delivery plans: the durable record of what a finished run still has to send to an IM
// conversation, written inside the transaction that finishes the run and read back by the
// delivery workers.
#pragma once

#include <optional>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// Writes the plan through `tx` only (the caller commits or rolls back). The same plan
/// written again succeeds and changes nothing; a different plan under the same run,
/// platform and target, or a different operation under the same key, is refused. Operations
/// are validated and inserted in sequence order; a dependency must name an operation earlier
/// in this plan. Errors: "delivery intent identity, session, run, and platform are required",
/// "delivery intent requires at least one operation", "new delivery intent status must be
/// pending", "delivery Run %s does not belong to session", "create delivery intent: %w",
/// "delivery intent conflicts with existing Run projection", "delivery operation identity,
/// key, kind, sequence, idempotency key, and digest are required", "duplicate delivery
/// operation key %q", "duplicate delivery operation sequence %d", "delivery operation %s
/// depends on a missing or later operation", "delivery artifact %s does not belong to Run",
/// "new delivery operation status must be pending or unsupported", "create delivery
/// operation %s: %w", "delivery operation %q conflicts with existing projection", database
/// errors.
[[nodiscard]] Status createDeliveryPlanTx(const Context& ctx, db::Tx& tx, DeliveryPlan plan);

/// The plan with its operations in sequence order, or none when no intent has that id.
[[nodiscard]] Result<std::optional<DeliveryPlan>> GetDeliveryPlan(const Context& ctx,
                                                                  std::string_view session_dir,
                                                                  std::string_view intent_id);
/// The operation, or ErrDeliveryOperationNotFound.
[[nodiscard]] Result<DeliveryOperation> GetDeliveryOperation(const Context& ctx,
                                                             std::string_view session_dir,
                                                             std::string_view operation_id);

}  // namespace quarn::session
