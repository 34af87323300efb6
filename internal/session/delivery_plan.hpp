// The records of an outbound delivery plan: one intent per run, platform and target, and the
// ordered operations a delivery worker executes for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// Shared with the delivery lifecycle; compared by identity through any wrapping.
inline const ErrorKind ErrDeliveryOperationNotFound{"delivery operation was not found"};
inline const ErrorKind ErrDeliveryOperationLeased{"delivery operation is leased or not ready"};
inline const ErrorKind ErrDeliveryOperationLeaseLost{"delivery operation lease was lost"};

struct DeliveryIntent {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Platform;
  std::string TargetID;
  std::string ReplyMessageID;
  /// Raw JSON text.
  std::string TransportContext;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;
  friend bool operator==(const DeliveryIntent&, const DeliveryIntent&) = default;
};

struct DeliveryOperation {
  std::string ID;
  std::string IntentID;
  std::string OperationKey;
  std::string ArtifactID;
  std::string OperationKind;
  std::int64_t Sequence = 0;
  std::string DependsOn;
  std::string IdempotencyKey;
  std::string PayloadDigest;
  std::string Status;
  std::string ProviderAssetID;
  std::string ProviderMessageID;
  /// Raw JSON text.
  std::string ProviderState;
  std::int64_t AttemptCount = 0;
  std::optional<Time> NextAttemptAt;
  std::string FailureCode;
  std::optional<Time> RetryWindowStartedAt;
  std::string LeaseOwner;
  std::int64_t LeaseEpoch = 0;
  std::optional<Time> LeaseExpiresAt;
  Time CreatedAt;
  Time UpdatedAt;
  friend bool operator==(const DeliveryOperation&, const DeliveryOperation&) = default;
};

struct DeliveryPlan {
  DeliveryIntent Intent;
  /// In sequence order when read.
  std::vector<DeliveryOperation> Operations;
  friend bool operator==(const DeliveryPlan&, const DeliveryPlan&) = default;
};

/// JSON with the field names as keys, raw JSON fields embedded (an invalid stored value is
/// written as {}), absent times as null.
void to_json(ordered_json& j, const DeliveryIntent& v);
void to_json(ordered_json& j, const DeliveryOperation& v);
void to_json(ordered_json& j, const DeliveryPlan& v);

}  // namespace quarn::session
