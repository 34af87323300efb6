// The life of a stored delivery plan's operations: delivery workers (possibly in several
// processes) claim an operation under a time-limited lease, report progress and store a
// result; failures travel down the dependency chain and the intent's status follows. Every
// step is one write transaction whose conditions only the current lease holder meets; no
// state or lock is kept in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/delivery_plan.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// What an IM executor reports for one executed step.
struct DurableDeliveryResult {
  std::string Status;
  std::string ProviderAssetID;
  std::string ProviderMessageID;
  /// Raw JSON; empty or invalid is stored as {}.
  std::string ProviderState;
  std::string FailureCode;
  std::optional<Time> NextAttemptAt;
};

/// One failed or uncertain operation, as the management front ends list them.
struct DeliveryFailure {
  std::string OperationID;
  std::string IntentID;
  std::string SessionID;
  std::string RunID;
  std::string Platform;
  std::string TargetID;
  std::string OperationKind;
  std::string Status;
  std::string FailureCode;
  std::int64_t AttemptCount = 0;
  Time UpdatedAt;
};

/// Takes the operation's lease for `lease` (30 s when not positive) from `now` (the zero time
/// means the clock's). Returns the operation with the new owner, epoch and lease end, which
/// the caller passes back with progress and result. Errors: "delivery operation ID and owner
/// are required", ErrDeliveryOperationNotFound, ErrDeliveryOperationLeased (intent closed,
/// not due, live lease, dependency unsettled), database errors.
[[nodiscard]] Result<DeliveryOperation> ClaimDeliveryOperation(
    const Context& ctx, std::string_view session_dir, std::string_view operation_id,
    std::string_view owner, std::chrono::milliseconds lease, Time now);
/// An in-flight status ("uploading" or "sending") under the lease, which stays. Errors:
/// "delivery operation identity and lease are required", "invalid in-flight delivery
/// operation status %q", ErrDeliveryOperationLeaseLost, database errors.
[[nodiscard]] Status UpdateDeliveryOperationProgress(
    const Context& ctx, std::string_view session_dir, std::string_view operation_id,
    std::string_view owner, std::int64_t lease_epoch, std::string_view status,
    std::string_view provider_asset_id, std::string_view provider_message_id,
    std::string_view provider_state, std::string_view failure_code);
/// The step's result under the lease, which it releases; a repeat of the same final result
/// after the release is accepted. Errors: "delivery operation identity and lease are
/// required", "invalid delivery operation status %q", "retry_wait requires next attempt
/// time", ErrDeliveryOperationNotFound, ErrDeliveryOperationLeaseLost, database errors.
[[nodiscard]] Status UpdateDeliveryOperation(const Context& ctx, std::string_view session_dir,
                                             std::string_view operation_id, std::string_view owner,
                                             std::int64_t lease_epoch,
                                             const DurableDeliveryResult& result);
/// Reopens an operation that failed with a transient code, together with the intent's
/// operations that failed because of a dependency; false (no error) for anything else.
[[nodiscard]] Result<bool> ReopenFailedDeliveryOperation(const Context& ctx,
                                                         std::string_view session_dir,
                                                         std::string_view operation_id, Time now);
/// The open operations that are due and not under a live lease, of the intents of `platform`
/// (every intent when empty); a hint only, the claim decides.
[[nodiscard]] Result<std::vector<DeliveryOperation>> ListDueDeliveryOperations(
    const Context& ctx, std::string_view session_dir, Time now, std::string_view platform = {});
/// Failed and uncertain operations, newest first, at most `limit` (1 to 200, else 200); every
/// session when `session_id` is empty. A blank folder gives nothing.
[[nodiscard]] Result<std::vector<DeliveryFailure>> ListDeliveryFailures(
    const Context& ctx, std::string_view session_dir, std::string_view session_id, int limit);
/// Ids of the platform's operations that failed with a transient code, by sequence.
[[nodiscard]] Result<std::vector<std::string>> ListFailedTransientDeliveryOperations(
    const Context& ctx, std::string_view session_dir, std::string_view platform);

}  // namespace quarn::session
