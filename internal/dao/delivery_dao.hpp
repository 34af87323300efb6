// The statements on "delivery_intents" and "delivery_operations" that create and read
// delivery plans: one intent per run, platform and target, and its ordered operations.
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

/// One row of "delivery_intents"; times as stored text, the context as JSON text.
struct DeliveryIntentRecord {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Platform;
  std::string TargetID;
  std::string ReplyMessageID;
  std::string TransportContext = "{}";
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;
};

/// One row of "delivery_operations". Absent optionals are NULL.
struct DeliveryOperationRecord {
  std::string ID;
  std::string IntentID;
  std::string OperationKey;
  std::optional<std::string> ArtifactID;
  std::string OperationKind;
  std::int64_t Sequence = 0;
  std::optional<std::string> DependsOn;
  std::string IdempotencyKey;
  std::string PayloadDigest;
  std::string Status;
  std::string ProviderAssetID;
  std::string ProviderMessageID;
  std::string ProviderState = "{}";
  std::int64_t AttemptCount = 0;
  std::optional<std::int64_t> NextAttemptAt;
  std::string FailureCode;
  std::optional<std::string> RetryWindowStartedAt;
  std::string LeaseOwner;
  std::int64_t LeaseEpoch = 0;
  std::optional<std::int64_t> LeaseExpiresAt;
  std::string CreatedAt;
  std::string UpdatedAt;
};

/// Every operation runs on the executor given (the database or an open transaction).
/// Single-row reads fail with db::ErrNoRows when nothing matches. Safe from any thread as the
/// executors are.
class DeliveryDAO {
 public:
  /// Whether the run exists in that session.
  [[nodiscard]] static Result<bool> RunExists(const Context& ctx, db::Executor& ex,
                                              std::string_view session_id, std::string_view run_id);
  /// Whether the attachment exists for that session and run.
  [[nodiscard]] static Result<bool> AttachmentExists(const Context& ctx, db::Executor& ex,
                                                     std::string_view session_id,
                                                     std::string_view run_id,
                                                     std::string_view attachment_id);
  /// Inserts the intent; a clash of (run, platform, target) writes nothing. Rows written.
  [[nodiscard]] static Result<std::int64_t> InsertIntent(const Context& ctx, db::Executor& ex,
                                                         const DeliveryIntentRecord& row);
  [[nodiscard]] static Result<DeliveryIntentRecord> FindIntentByKey(const Context& ctx,
                                                                    db::Executor& ex,
                                                                    std::string_view run_id,
                                                                    std::string_view platform,
                                                                    std::string_view target_id);
  [[nodiscard]] static Result<DeliveryIntentRecord> FindIntent(const Context& ctx, db::Executor& ex,
                                                               std::string_view id);
  /// Inserts the operation with its initial lifecycle columns ('' / 0 / NULL, whatever the
  /// record holds there); a clash of (intent, key) writes nothing, any other clash fails.
  /// Rows written.
  [[nodiscard]] static Result<std::int64_t> InsertOperation(const Context& ctx, db::Executor& ex,
                                                            const DeliveryOperationRecord& row);
  [[nodiscard]] static Result<DeliveryOperationRecord> FindOperationByKey(
      const Context& ctx, db::Executor& ex, std::string_view intent_id,
      std::string_view operation_key);
  /// The intent's operations by sequence.
  [[nodiscard]] static Result<std::vector<DeliveryOperationRecord>> ListOperations(
      const Context& ctx, db::Executor& ex, std::string_view intent_id);
  [[nodiscard]] static Result<DeliveryOperationRecord> FindOperation(const Context& ctx,
                                                                     db::Executor& ex,
                                                                     std::string_view id);
};

}  // namespace quarn::dao
