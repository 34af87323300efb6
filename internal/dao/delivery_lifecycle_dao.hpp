// The statements of the delivery operation lifecycle on "delivery_operations" and
// "delivery_intents": claims, fenced progress and results, failure propagation, the intent
// status counts, reopening and the listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

struct DeliveryDependencyRecord {
  std::string IntentStatus;
  std::string DependsOn;
};

/// The columns a progress or result writes.
struct DeliveryResultRecord {
  std::string Status;
  std::string ProviderAssetID;
  std::string ProviderMessageID;
  std::string ProviderState;
  std::string FailureCode;
};

struct DeliveryCounts {
  std::int64_t Total = 0;
  std::int64_t Terminal = 0;
  std::int64_t Failed = 0;
  std::int64_t Uncertain = 0;
};

/// One failed or uncertain operation with its intent's identity.
struct DeliveryFailureRecord {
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
  std::string UpdatedAt;
};

/// Every method runs on the executor given (the write transaction, or the database for
/// reads). Single-row reads fail with db::ErrNoRows. Safe from any thread as the executors.
class DeliveryLifecycleDAO {
 public:
  [[nodiscard]] static Result<DeliveryDependencyRecord> DependencyStatus(
      const Context& ctx, db::Executor& ex, std::string_view operation_id);
  /// Takes the lease of an open, due, unleased (or expired) operation whose dependency is
  /// settled. Rows changed.
  [[nodiscard]] static Result<std::int64_t> Claim(const Context& ctx, db::Executor& ex,
                                                  std::string_view operation_id,
                                                  std::string_view owner, std::int64_t now_ms,
                                                  std::int64_t lease_end_ms,
                                                  std::string_view updated_at);
  /// Fenced by owner and epoch; the lease stays. Rows changed.
  [[nodiscard]] static Result<std::int64_t> UpdateProgress(
      const Context& ctx, db::Executor& ex, std::string_view operation_id, std::string_view owner,
      std::int64_t epoch, const DeliveryResultRecord& result, std::string_view updated_at);
  /// Fenced by owner and epoch; releases the lease. Rows changed.
  [[nodiscard]] static Result<std::int64_t> UpdateResult(
      const Context& ctx, db::Executor& ex, std::string_view operation_id, std::string_view owner,
      std::int64_t epoch, const DeliveryResultRecord& result,
      std::optional<std::int64_t> next_attempt_ms, std::string_view updated_at);
  [[nodiscard]] static Result<DeliveryResultRecord> CurrentResult(const Context& ctx,
                                                                  db::Executor& ex,
                                                                  std::string_view operation_id);
  [[nodiscard]] static Result<std::string> IntentID(const Context& ctx, db::Executor& ex,
                                                    std::string_view operation_id);
  /// Fails or makes uncertain every waiting operation whose dependency failed or is
  /// uncertain, until nothing changes.
  [[nodiscard]] static Status PropagateDependencyFailures(const Context& ctx, db::Executor& ex,
                                                          std::string_view intent_id,
                                                          std::string_view updated_at);
  [[nodiscard]] static Result<DeliveryCounts> Aggregate(const Context& ctx, db::Executor& ex,
                                                        std::string_view intent_id);
  [[nodiscard]] static Status UpdateIntentStatus(const Context& ctx, db::Executor& ex,
                                                 std::string_view intent_id,
                                                 std::string_view status,
                                                 std::string_view updated_at);
  /// A failed operation with a transient code back to "retry_wait", due at once. Rows changed.
  [[nodiscard]] static Result<std::int64_t> ReopenTransientFailure(const Context& ctx,
                                                                   db::Executor& ex,
                                                                   std::string_view operation_id,
                                                                   std::string_view window_start,
                                                                   std::string_view updated_at);
  /// Every operation of the intent failed with "dependency_failed" likewise. Rows changed.
  [[nodiscard]] static Result<std::int64_t> ReopenDependentFailures(const Context& ctx,
                                                                    db::Executor& ex,
                                                                    std::string_view intent_id,
                                                                    std::string_view window_start,
                                                                    std::string_view updated_at);
  /// Open, due, unleased operations of the intents of `platform` (every intent when empty),
  /// by sequence and creation.
  [[nodiscard]] static Result<std::vector<std::string>> DueIDs(const Context& ctx, db::Executor& ex,
                                                               std::int64_t now_ms,
                                                               std::string_view platform);
  /// Failed and uncertain operations, newest update first; every session when empty.
  [[nodiscard]] static Result<std::vector<DeliveryFailureRecord>> ListFailureRows(
      const Context& ctx, db::Executor& ex, std::string_view session_id, std::int64_t limit);
  [[nodiscard]] static Result<std::vector<std::string>> FailedTransientIDsByPlatform(
      const Context& ctx, db::Executor& ex, std::string_view platform);
};

}  // namespace quarn::dao
