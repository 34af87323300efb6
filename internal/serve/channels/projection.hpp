// The live reply of a channel run: its durable delivery plan projected onto a MessageResponse
// whose callbacks claim, checkpoint and complete the plan's own operations, so that the live
// path and the delivery recovery never both send one operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/agentruntime/session/delivery_planning.hpp"
#include "internal/messaging/messaging.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::session {
class SessionRuntime;
}

namespace quarn::serve::channels {

/// What a platform can carry; the platform name is compared trimmed and without case.
agentruntime::session::DeliveryCapability channelDeliveryCapability(const std::string& platform);

/// The stored attachment, verified on opening, as the stream a platform reads. Errors:
/// kAttachmentServiceNil without a store, the store's.
[[nodiscard]] Result<std::unique_ptr<messaging::ReadCloser>> openArtifactReader(
    const Context& ctx, const agentruntime::session::AttachmentService* service,
    const std::string& session_id, const std::string& artifact_id);

/// The durable run state of a run's outcome: "timed_out", "cancelled", "incomplete", "failed"
/// or "completed".
std::string channelRunState(const std::optional<Error>& err);

/// One per projected reply. Holds the operations it has claimed until it completes them.
class channelDeliveryController : public std::enable_shared_from_this<channelDeliveryController> {
 public:
  /// Create with std::make_shared: the callbacks it builds keep it alive.
  explicit channelDeliveryController(const std::string& session_dir);

  const std::string& owner() const { return coordinator_.Owner; }
  /// The operation under this controller's lease; an operation another owner already
  /// finished comes back without error (and completing it then changes nothing). A blank id
  /// gives none.
  [[nodiscard]] Result<std::optional<quarn::session::DeliveryOperation>> claim(
      const Context& ctx, const std::string& operation_id);
  void complete(const Context& ctx, const quarn::session::DeliveryOperation* op,
                const std::string& status, const std::string& message_id,
                const std::string& failure_code);
  void progress(const Context& ctx, quarn::session::DeliveryOperation* op,
                const std::string& status, const std::string& asset_id,
                const std::string& message_id, const std::string& state,
                const std::string& failure_code);

  messaging::OutboundText textProjection(const std::string& text,
                                         const quarn::session::DeliveryOperation& op,
                                         const quarn::session::DeliveryIntent& intent);
  messaging::OutboundAttachment attachmentProjection(
      std::shared_ptr<agentruntime::session::SessionRuntime> runtime,
      const agentruntime::session::SessionAttachment& artifact,
      const quarn::session::DeliveryOperation& upload,
      const quarn::session::DeliveryOperation& send, const quarn::session::DeliveryIntent& intent);

 private:
  agentruntime::session::DeliveryCoordinator coordinator_;
  std::mutex mu_;
  std::map<std::string, quarn::session::DeliveryOperation> claims_;
};

}  // namespace quarn::serve::channels
