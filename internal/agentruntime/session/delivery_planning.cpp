/*
 * Turns a finished channel run into an ordered list of delivery operations, then drives the stored
 * operations to an outcome. PlanDelivery is free of storage: it derives ids and digests from the
 * request and links operations through DependsOn. Once a caller has stored the plan, ReconcileDue
 * lists what is due, claims each operation, runs the executor and records the result through
 * Complete. Owner and the LeaseEpoch of the claimed operation accompany each update, so Progress
 * and Complete need the operation that Claim returned. The run event functions at the end
 * separately track which runs still await delivery.
 */
#include "internal/agentruntime/session/delivery_planning.hpp"

#include <algorithm>

#include "internal/util/crypto.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace {

constexpr std::string_view kRetryWait = "retry_wait";

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// A kind other than image, file or video matches no flag, so audio is undeliverable whatever the
// capability says.
bool Deliverable(const SessionAttachment& artifact, const DeliveryCapability& capability) {
  return (artifact.Kind == kKindImage && capability.Image) ||
         (artifact.Kind == kKindFile && capability.File) ||
         (artifact.Kind == kKindVideo && capability.Video);
}

std::string TextMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return Trimmed(it->get<std::string>());
}

}  // namespace

// The zero byte before each part keeps the boundaries in the hash: {"ab", "c"} and {"a", "bc"}
// give different ids. Half of the 32-byte digest is kept, which makes 32 hex digits.
std::string stableDeliveryID(std::string_view kind, const std::vector<std::string>& parts) {
  std::string data(kind);
  for (const auto& part : parts) {
    data.push_back('\0');
    data.append(part);
  }
  return "delivery_" + std::string(kind) + "_" + HexEncode(Sha256(data).substr(0, 16));
}

std::string stableDeliveryDigest(std::string_view text) { return "sha256:" + Sha256Hex(text); }

Result<PlannedDelivery> PlanDelivery(const DeliveryPlanRequest& request) {
  const std::string session_id = Trimmed(request.SessionID);
  const std::string run_id = Trimmed(request.RunID);
  const std::string platform = Trimmed(request.Platform);
  const std::string target = Trimmed(request.TargetID);
  // The target may be blank; it still enters the intent id as an empty part.
  if (session_id.empty() || run_id.empty() || platform.empty()) {
    return Fail("delivery session, Run, and platform are required");
  }
  // The time is not hashed into an id, so planning again with a zero CreatedAt changes the
  // timestamps but not the ids.
  const Time created = request.CreatedAt.IsZero() ? Time::Now().UTC() : request.CreatedAt;

  DeliveryPlan plan;
  auto& intent = plan.Intent;
  // The trimmed values are hashed, so " s1 " and "s1" lead to the same intent. The reply message
  // and transport context have no influence on the id.
  intent.ID = stableDeliveryID("intent", {session_id, run_id, platform, target});
  intent.SessionID = session_id;
  intent.RunID = run_id;
  intent.Platform = platform;
  intent.TargetID = target;
  intent.ReplyMessageID = Trimmed(request.ReplyMessageID);
  intent.TransportContext = request.TransportContext;
  intent.Status = "pending";
  intent.CreatedAt = created;

  std::int64_t sequence = 0;
  // Appends one pending operation and returns a reference to its id inside the vector. The next
  // call may reallocate that vector, so a caller that needs the id later must copy it, as both
  // uses below do.
  auto add = [&](std::string key, std::string artifact_id, std::string kind,
                 std::string_view payload, std::string depends_on) -> const std::string& {
    DeliveryOperation op;
    op.Sequence = ++sequence;
    // The key has to be hashed here, before it is moved into the operation further down.
    op.ID = stableDeliveryID("operation", {intent.ID, key});
    op.IntentID = intent.ID;
    op.OperationKey = std::move(key);
    op.ArtifactID = std::move(artifact_id);
    op.OperationKind = std::move(kind);
    op.DependsOn = std::move(depends_on);
    op.IdempotencyKey = op.ID;
    op.PayloadDigest = stableDeliveryDigest(payload);
    op.Status = "pending";
    op.CreatedAt = created;
    plan.Operations.push_back(std::move(op));
    return plan.Operations.back().ID;
  };

  std::string caption_id;
  const std::string text = Trimmed(request.Text);
  // Without a caption, caption_id stays empty and the uploads and the fallback depend on nothing.
  if (!text.empty() && request.Capability.Text) {
    caption_id = add("caption", "", "send_text", text, "");
  }

  std::vector<std::string> fallback_lines;
  int number = 0;
  for (const auto& artifact : request.Artifacts) {
    // Counted before the deliverability check, so the number is the position in the request. If an
    // audio artifact comes first and an image second, the image's key starts with "artifact-002".
    ++number;
    // One foreign or unnamed artifact refuses the whole plan. Its ids are compared as they stand
    // with the trimmed request ids, so they must carry no surrounding spaces.
    if (artifact.SessionID != session_id || artifact.RunID != run_id || artifact.ID.empty()) {
      return Fail("delivery attachment does not belong to Run");
    }
    if (!Deliverable(artifact, request.Capability)) {
      std::string name = Trimmed(artifact.Filename);
      // A blank file name gives way to the kind, as in: Generated audio "audio" is available.
      if (name.empty()) name = artifact.Kind;
      fallback_lines.push_back(Sprintf(
          "Generated %s %q is available in the Quarn WebUI session; this channel cannot send "
          "media attachments.",
          artifact.Kind, name));
      continue;
    }
    const std::string base = Sprintf("artifact-%03d-%s", number, artifact.ID);
    const std::string upload_id =
        add(base + "-upload", artifact.ID, "upload_artifact", artifact.SHA256, caption_id);
    // The kind is added after a zero byte, so the send has a different payload digest from the
    // upload of the same content.
    std::string send_payload = artifact.SHA256;
    send_payload.push_back('\0');
    send_payload.append(artifact.Kind);
    add(base + "-send", artifact.ID, "send_artifact", send_payload, upload_id);
  }

  std::string fallback;
  for (std::size_t i = 0; i < fallback_lines.size(); ++i) {
    if (i > 0) fallback += "\n";
    fallback += fallback_lines[i];
  }
  // A channel without text gets no fallback operation, yet the text is still returned to the
  // caller in FallbackText.
  if (!fallback.empty() && request.Capability.Text) {
    add("fallback", "", "send_fallback_text", fallback, caption_id);
  }
  // With no operations the filled intent is dropped too, so a caller can compare the plan with an
  // empty DeliveryPlan.
  if (plan.Operations.empty()) return PlannedDelivery{DeliveryPlan{}, fallback};
  return PlannedDelivery{std::move(plan), fallback};
}

// An operation holds a digest of its payload and not the text, so the text is read back from the
// intent's transport context. Unreadable JSON, a missing member and a member that is not a string
// all yield an empty string.
std::string DeliveryOperationText(std::string_view transport_context,
                                  std::string_view operation_kind) {
  if (transport_context.empty()) return "";
  auto parsed = ParseJSON(transport_context);
  if (!parsed || !parsed->is_object()) return "";
  return TextMember(*parsed, operation_kind == "send_fallback_text" ? "fallback" : "caption");
}

DeliveryCoordinator NewDeliveryCoordinator(std::string_view session_dir, std::string_view owner) {
  DeliveryCoordinator c;
  c.SessionDir = std::string(session_dir);
  // A non-blank owner is kept exactly as given, surrounding spaces included.
  c.Owner = TrimSpace(owner).empty() ? "delivery-worker-" + GenerateID() : std::string(owner);
  return c;
}

std::chrono::seconds deliveryBackoff(std::int64_t attempt_count) {
  // The clamp keeps the shift between 0 and 5: count 5 gives 1 << 4 = 16 seconds, and count 9 is
  // treated as 6 and gives 32. Zero and negative counts wait one second.
  const std::int64_t n = std::clamp<std::int64_t>(attempt_count, 1, 6);
  return std::chrono::seconds(std::int64_t{1} << (n - 1));
}

Result<DeliveryOperation> DeliveryCoordinator::Claim(const Context& ctx,
                                                     std::string_view operation_id,
                                                     Time now) const {
  if (TrimSpace(SessionDir).empty()) return Fail("delivery coordinator is not configured");
  return quarn::session::ClaimDeliveryOperation(ctx, SessionDir, operation_id, Owner, Lease, now);
}

Status DeliveryCoordinator::Progress(const Context& ctx, const DeliveryOperation& op,
                                     const DurableDeliveryResult& result) const {
  if (op.ID.empty()) return Fail("delivery operation is required");
  if (result.Status.empty()) return Fail("delivery progress status is required");
  return quarn::session::UpdateDeliveryOperationProgress(
      ctx, SessionDir, op.ID, Owner, op.LeaseEpoch, result.Status, result.ProviderAssetID,
      result.ProviderMessageID, result.ProviderState, result.FailureCode);
}

Status DeliveryCoordinator::Complete(const Context& ctx, const DeliveryOperation& op,
                                     DurableDeliveryResult result) const {
  if (op.ID.empty()) return Fail("delivery operation is required");
  if (result.Status.empty()) return Fail("delivery result status is required");
  // This covers callers that complete an operation themselves, and it counts from the clock.
  // ReconcileDue fills the time beforehand, from the time of its own pass.
  if (result.Status == kRetryWait && !result.NextAttemptAt) {
    result.NextAttemptAt = Time::Now().UTC() + deliveryBackoff(op.AttemptCount);
  }
  return quarn::session::UpdateDeliveryOperation(ctx, SessionDir, op.ID, Owner, op.LeaseEpoch,
                                                 result);
}

// Either limit is enough: the attempt count, when MaxRetries is positive, or the age of the retry
// window. The window starts at RetryWindowStartedAt if that is set and non-zero, otherwise at
// CreatedAt; with neither, age cannot exhaust the operation.
bool DeliveryCoordinator::retryExhausted(const DeliveryOperation& op, Time now) const {
  if (MaxRetries > 0 && op.AttemptCount >= MaxRetries) return true;
  Time start = op.CreatedAt;
  if (op.RetryWindowStartedAt && !op.RetryWindowStartedAt->IsZero())
    start = *op.RetryWindowStartedAt;
  if (start.IsZero()) return false;
  // A zero or negative window means ten minutes, not an immediate end. The comparison below
  // includes the limit, so an age of exactly ten minutes is exhausted.
  const auto window = RetryWindow > std::chrono::nanoseconds::zero()
                          ? RetryWindow
                          : std::chrono::nanoseconds(std::chrono::minutes(10));
  return now - start >= window;
}

// Counts the operations whose outcome was stored, whether delivered, failed or waiting for a
// retry. An error other than a lease conflict ends the pass; outcomes recorded before it remain
// stored, but their count is not returned.
Result<int> DeliveryCoordinator::ReconcileDue(const Context& ctx, Time now,
                                              const DeliveryExecutor& executor,
                                              std::string_view platform) const {
  if (!executor) return Fail("delivery coordinator and executor are required");
  auto due = quarn::session::ListDueDeliveryOperations(ctx, SessionDir, now, platform);
  if (!due) return Fail(due.error());
  int completed = 0;
  for (const auto& candidate : *due) {
    auto claimed = Claim(ctx, candidate.ID, now);
    if (!claimed) {
      // Another worker may have claimed the operation since it was listed, so it is left to that
      // worker.
      if (IsError(claimed.error(), quarn::session::ErrDeliveryOperationLeased)) continue;
      return Fail(claimed.error());
    }
    // Work continues on the claimed operation and not on the listed candidate, since the claim
    // supplies the lease epoch that Complete passes on.
    const DeliveryOperation op = *claimed;
    DurableDeliveryResult result;
    if (auto ran = executor(ctx, op); ran) {
      result = *ran;
    } else {
      // A send can fail after the platform has assigned a message id, and this keeps it. The other
      // fields of the partial result are ignored.
      if (const auto* partial = ran.error().As<DurableDeliveryResult>()) {
        result.ProviderMessageID = partial->ProviderMessageID;
      }
      result.ProviderAssetID = op.ProviderAssetID;
      result.ProviderState = op.ProviderState;
      result.Status = std::string(kRetryWait);
      result.FailureCode = "transport_error";
      result.NextAttemptAt = now + deliveryBackoff(op.AttemptCount);
    }
    // Applies equally to an executor error and to an executor that itself asks for a retry. The
    // next attempt time is cleared because a failed operation has none.
    if (result.Status == kRetryWait && retryExhausted(op, now)) {
      result.Status = "failed";
      result.NextAttemptAt.reset();
      result.FailureCode = "delivery_retries_exhausted";
    }
    // An empty field means this attempt learned nothing new, so the values from earlier attempts
    // are carried over instead of being overwritten.
    if (result.ProviderAssetID.empty()) result.ProviderAssetID = op.ProviderAssetID;
    if (result.ProviderState.empty()) result.ProviderState = op.ProviderState;
    if (result.Status == kRetryWait && !result.NextAttemptAt) {
      result.NextAttemptAt = now + deliveryBackoff(op.AttemptCount);
    }
    if (auto done = Complete(ctx, op, result); !done) {
      // The lease passed to another worker while the executor ran, so this outcome is dropped and
      // not counted.
      if (IsError(done.error(), quarn::session::ErrDeliveryOperationLeaseLost)) continue;
      return Fail(done.error());
    }
    ++completed;
  }
  return completed;
}

// The pending mark lies wholly in data: ReplayDeliveries recognises the event only if data holds
// channelDeliveryPending as true and a non-empty assistantEntryId.
quarn::session::SessionRunEvent NewDeliveryPendingEvent(
    std::string_view session_id, std::string_view run_id, std::string_view source,
    std::string_view status, std::string_view model, std::string_view mode,
    const ordered_json& data) {
  quarn::session::SessionRunEvent event;
  event.SessionID = std::string(session_id);
  event.RunID = std::string(run_id);
  event.EventType = "finished";
  event.Source = std::string(source);
  event.Status = std::string(status);
  event.Model = std::string(model);
  event.Mode = std::string(mode);
  event.Timestamp = Time::Now();
  // If the data cannot be serialised, the event is still returned with empty Data, and
  // ReplayDeliveries passes over it.
  try {
    event.Data = WriteJSON(data);
  } catch (...) {
    event.Data.clear();
  }
  return event;
}

// Events must come in the order they happened, because a reconciliation removes only what precedes
// it. A later pending event for the same run replaces the earlier record, whereas a finished event
// without a pending mark leaves that record in place.
std::map<std::string, DeliveryRecord> ReplayDeliveries(
    const std::vector<quarn::session::SessionRunEvent>& events) {
  std::map<std::string, DeliveryRecord> out;
  for (const auto& event : events) {
    if (event.EventType == "channel_delivery_reconciled") {
      out.erase(event.RunID);
      continue;
    }
    if (event.EventType != "finished" || event.Data.empty()) continue;
    auto parsed = ParseJSON(event.Data);
    if (!parsed || !parsed->is_object()) continue;
    auto pending = parsed->find("channelDeliveryPending");
    const bool is_pending =
        pending != parsed->end() && pending->is_boolean() && pending->get<bool>();
    auto entry = parsed->find("assistantEntryId");
    const std::string entry_id =
        entry != parsed->end() && entry->is_string() ? entry->get<std::string>() : "";
    if (!is_pending || entry_id.empty()) continue;
    out[event.RunID] =
        DeliveryRecord{event.RunID, event.SessionID, true, entry_id, event.Status, event.Source};
  }
  return out;
}

}  // namespace quarn::agentruntime::session
