// Channel delivery: the durable plan that carries a channel run's reply and artifacts to its
// chat (stable ids, digests and dependencies), and the coordinator that claims the stored
// operations under a lease, hands them to the platform's executor and schedules retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/session/delivery_lifecycle.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::session {

using quarn::session::DeliveryOperation;
using quarn::session::DeliveryPlan;
using quarn::session::DurableDeliveryResult;

/// What a channel can carry; audio always goes into the fallback text.
struct DeliveryCapability {
  bool Text = false;
  bool Image = false;
  bool File = false;
  bool Video = false;
};

struct DeliveryPlanRequest {
  std::string SessionID;
  std::string RunID;
  std::string Platform;
  std::string TargetID;
  std::string ReplyMessageID;
  std::string TransportContext;  // raw JSON object
  std::string Text;
  std::vector<SessionAttachment> Artifacts;  // in the order collected
  DeliveryCapability Capability;
  Time CreatedAt;  // zero: now
};

struct PlannedDelivery {
  DeliveryPlan Plan;  // entirely empty when nothing is to be sent
  std::string FallbackText;
};

/// The plan: the caption first, then upload and send of each artifact the channel carries
/// (each upload after the caption, each send after its own upload, so that one failed
/// artifact holds back no other), then a fallback text for the rest after the caption.
/// Planning the same request again gives the same ids and digests. Stores nothing.
[[nodiscard]] Result<PlannedDelivery> PlanDelivery(const DeliveryPlanRequest& request);

/// The text an operation sends: the transport context's "fallback" for a fallback operation,
/// its "caption" otherwise (trimmed; empty when absent or unreadable).
std::string DeliveryOperationText(std::string_view transport_context,
                                  std::string_view operation_kind);

/// "delivery_<kind>_" + 32 hex digits of SHA-256(kind, then 0 + each part).
std::string stableDeliveryID(std::string_view kind, const std::vector<std::string>& parts);
/// "sha256:" + hex SHA-256 of the text.
std::string stableDeliveryDigest(std::string_view text);

/// Runs one operation on the platform. A failure may carry what was learned anyway as a
/// DurableDeliveryResult payload of its error (its ProviderMessageID is kept).
using DeliveryExecutor =
    std::function<Result<DurableDeliveryResult>(const Context&, const DeliveryOperation&)>;

/// Keeps no state between calls: every decision rests on the store's lease-fenced rows, so
/// several workers may reconcile one sessions folder at once. Safe from any thread.
struct DeliveryCoordinator {
  std::string SessionDir;
  std::string Owner;
  std::chrono::milliseconds Lease{std::chrono::seconds(30)};
  std::chrono::nanoseconds RetryWindow{std::chrono::minutes(10)};
  int MaxRetries = 0;  // 0: no limit by count

  [[nodiscard]] Result<DeliveryOperation> Claim(const Context& ctx, std::string_view operation_id,
                                                Time now) const;
  [[nodiscard]] Status Progress(const Context& ctx, const DeliveryOperation& op,
                                const DurableDeliveryResult& result) const;
  /// Records the outcome; "retry_wait" without a time gets the back-off of the attempt count.
  [[nodiscard]] Status Complete(const Context& ctx, const DeliveryOperation& op,
                                DurableDeliveryResult result) const;
  /// Claims and runs every due operation once, only those of intents of `platform` when it
  /// is given (others are neither claimed nor run); the number completed.
  [[nodiscard]] Result<int> ReconcileDue(const Context& ctx, Time now,
                                         const DeliveryExecutor& executor,
                                         std::string_view platform = {}) const;
  bool retryExhausted(const DeliveryOperation& op, Time now) const;
};

/// A coordinator with the standard lease and window; a blank owner becomes
/// "delivery-worker-<id>".
DeliveryCoordinator NewDeliveryCoordinator(std::string_view session_dir, std::string_view owner);

/// 1, 2, 4, 8, 16, then 32 seconds for attempt counts 1.. (0 counts as 1).
std::chrono::seconds deliveryBackoff(std::int64_t attempt_count);

/// One finished run whose channel delivery is still pending.
struct DeliveryRecord {
  std::string RunID;
  std::string SessionID;
  bool Pending = false;
  std::string AssistantEntry;
  std::string Status;
  std::string Source;
};

/// The "finished" run event that marks pending delivery (id left empty, time now).
quarn::session::SessionRunEvent NewDeliveryPendingEvent(
    std::string_view session_id, std::string_view run_id, std::string_view source,
    std::string_view status, std::string_view model, std::string_view mode,
    const ordered_json& data);
/// Runs still awaiting delivery by their events, in order: a pending "finished" sets, a
/// "channel_delivery_reconciled" clears.
std::map<std::string, DeliveryRecord> ReplayDeliveries(
    const std::vector<quarn::session::SessionRunEvent>& events);

}  // namespace quarn::agentruntime::session
