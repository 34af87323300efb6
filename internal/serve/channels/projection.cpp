/*
 * Turns a run's reply and its delivery plan into outbound messages whose callbacks record the
 * progress of each send. Dispatcher::projectDelivery walks the plan, makes one controller for the
 * response and asks it for a projection of each text and artifact. The platform then calls the
 * projections' callbacks, which claim the operation under the controller's lease and report
 * results to the delivery coordinator. Claims are cached in the controller, so the steps of one
 * operation share one lease until it is completed. The callbacks hold the controller by shared
 * pointer and so keep it alive after projectDelivery returns.
 */
#include "internal/serve/channels/projection.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/util/id.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::channels {

namespace rt = agentruntime::session;
using quarn::session::DeliveryIntent;
using quarn::session::DeliveryOperation;

// The name is compared trimmed and in lower case. The flags are set by position, so a change in
// the order of the struct's fields would silently change their meaning here.
rt::DeliveryCapability channelDeliveryCapability(const std::string& platform) {
  std::string name = ToLowerASCII(TrimSpace(platform));
  if (name == messaging::kPlatformWechat) return {true, true, true, true};
  if (name == messaging::kPlatformFeishu) return {true, true, true, false};
  return {true, false, false, false};
}

namespace {

// The stored artifact as a platform reads it.
class projectedArtifactReader final : public messaging::ReadCloser {
 public:
  // Takes over the open file, which stays open until Close or until the reader is destroyed.
  explicit projectedArtifactReader(std::unique_ptr<rt::AttachmentFile> file)
      : file_(std::move(file)) {}
  // Gives the number of bytes read, possibly fewer than `n`, and 0 at the end of the file. After
  // Close it also gives 0, so a closed reader looks like an exhausted one.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!file_) return std::size_t{0};
    for (;;) {
      ssize_t got = ::read(file_->fd(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      // A signal interrupted the read before any data arrived; this is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return Fail(Sprintf("read artifact: %s", std::strerror(errno)));
    }
  }
  void Close() override { file_.reset(); }

 private:
  std::unique_ptr<rt::AttachmentFile> file_;
};

}  // namespace

Result<std::unique_ptr<messaging::ReadCloser>> openArtifactReader(
    const Context& ctx, const rt::AttachmentService* service, const std::string& session_id,
    const std::string& artifact_id) {
  // Reached when the session has no runtime or no attachment service, since the Open callback
  // passes null then.
  if (!service) return Fail(rt::kAttachmentServiceNil);
  auto opened = service->Open(ctx, session_id, artifact_id);
  if (!opened) return Fail(opened.error());
  return std::unique_ptr<messaging::ReadCloser>(
      std::make_unique<projectedArtifactReader>(std::move(opened->File)));
}

namespace {

// Reads one string from the transport context's JSON. Text that does not parse, a value that is
// not an object, a missing key and a value that is not a string all give "", so callers cannot
// tell these apart.
std::string transportValue(const std::string& context, const char* key) {
  auto parsed = ParseJSON(context);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Whether this coordinator holds the operation's lease. It is false for a finished operation that
// claim read from the store under another owner, which keeps complete and progress from writing to
// it.
bool ownedBy(const DeliveryOperation* op, const rt::DeliveryCoordinator& c) {
  return op != nullptr && !c.Owner.empty() && op->LeaseOwner == c.Owner && op->LeaseEpoch >= 1;
}

// Copies the planned fields and ties the operation to the intent. The lease fields are left at
// their defaults, so ownedBy is false for the result until claim has fetched a leased copy.
DeliveryOperation operationOf(const quarn::session::DeliveryOperation& planned,
                              const DeliveryIntent& intent) {
  DeliveryOperation op;
  op.ID = planned.ID;
  op.IntentID = intent.ID;
  op.OperationKey = planned.OperationKey;
  op.ArtifactID = planned.ArtifactID;
  op.OperationKind = planned.OperationKind;
  op.Sequence = planned.Sequence;
  op.DependsOn = planned.DependsOn;
  op.IdempotencyKey = planned.IdempotencyKey;
  op.PayloadDigest = planned.PayloadDigest;
  op.Status = planned.Status;
  return op;
}

}  // namespace

// The generated ID gives each controller an owner name of its own, so two controllers on the same
// session directory compete for leases instead of sharing them.
channelDeliveryController::channelDeliveryController(const std::string& session_dir)
    : coordinator_(rt::NewDeliveryCoordinator(session_dir, "channel-delivery-" + GenerateID())) {}

// Gets the leased operation, from the cache or from the coordinator. There are three outcomes: an
// error, an operation, or success with nothing inside when the ID is blank. Callers that use the
// operation must therefore test both the result and the optional.
Result<std::optional<DeliveryOperation>> channelDeliveryController::claim(
    const Context& ctx, const std::string& operation_id) {
  if (TrimSpace(operation_id).empty()) return std::optional<DeliveryOperation>{};
  {
    // Released before the coordinator is asked, so a slow claim does not block work on other
    // operations.
    std::lock_guard lock(mu_);
    if (auto it = claims_.find(operation_id); it != claims_.end()) {
      return std::optional<DeliveryOperation>(it->second);
    }
  }
  auto claimed = coordinator_.Claim(ctx, operation_id, Time::Now());
  if (!claimed) {
    if (IsError(claimed.error(), quarn::session::ErrDeliveryOperationLeased)) {
      auto current =
          quarn::session::GetDeliveryOperation(ctx, coordinator_.SessionDir, operation_id);
      // The lease was refused, but the operation has already reached an end. It is returned as a
      // success, so that a repeated prepare step does not fail, and it is not cached because this
      // controller holds no lease on it.
      if (current && (current->Status == "delivered" || current->Status == "unsupported")) {
        return std::optional<DeliveryOperation>(std::move(*current));
      }
    }
    return Fail(claimed.error());
  }
  std::lock_guard lock(mu_);
  // Later steps find the claim here; without it, a completion would have to ask for a lease that
  // this controller already holds.
  claims_[operation_id] = *claimed;
  return std::optional<DeliveryOperation>(std::move(*claimed));
}

// Writes the final result of an operation and lets its claim go. Without the lease it does
// nothing, and a failed write is logged, not returned.
void channelDeliveryController::complete(const Context& ctx, const DeliveryOperation* op,
                                         const std::string& status, const std::string& message_id,
                                         const std::string& failure_code) {
  if (!ownedBy(op, coordinator_)) return;
  quarn::session::DurableDeliveryResult result;
  result.Status = status;
  // Asset and state come from the operation itself, so callers that have newer values must set
  // them on `op` first, as CompleteUpload does.
  result.ProviderAssetID = op->ProviderAssetID;
  result.ProviderMessageID = message_id;
  result.ProviderState = op->ProviderState;
  result.FailureCode = failure_code;
  if (Status st = coordinator_.Complete(ctx, *op, result); !st) {
    log::Warn("channels", Sprintf("update delivery operation %s: %v", op->ID, st.error()));
  }
  std::lock_guard lock(mu_);
  // Dropped whether or not the write worked, so a later claim of this ID goes back to the
  // coordinator.
  claims_.erase(op->ID);
}

// Records an intermediate state. Unlike complete it keeps the claim in the cache, since more steps
// of the same operation follow.
void channelDeliveryController::progress(const Context& ctx, DeliveryOperation* op,
                                         const std::string& status, const std::string& asset_id,
                                         const std::string& message_id, const std::string& state,
                                         const std::string& failure_code) {
  if (!ownedBy(op, coordinator_)) return;
  quarn::session::DurableDeliveryResult result;
  result.Status = status;
  result.ProviderAssetID = asset_id;
  result.ProviderMessageID = message_id;
  result.ProviderState = state;
  result.FailureCode = failure_code;
  if (Status st = coordinator_.Progress(ctx, *op, result); !st) {
    log::Warn("channels", Sprintf("checkpoint delivery operation %s: %v", op->ID, st.error()));
  }
  op->Status = status;
  op->ProviderAssetID = asset_id;
  op->ProviderMessageID = message_id;
  op->ProviderState = state;
}

// Builds the outbound text with callbacks that know the operation by its ID alone and claim it
// when they are called. Nothing is leased while the projection is built.
messaging::OutboundText channelDeliveryController::textProjection(const std::string& text,
                                                                  const DeliveryOperation& op,
                                                                  const DeliveryIntent& intent) {
  messaging::OutboundText out;
  out.ID = op.ID;
  out.RunID = intent.RunID;
  out.TargetID = intent.TargetID;
  out.ReplyMessageID = intent.ReplyMessageID;
  out.ReplyContext = transportValue(intent.TransportContext, "replyContext");
  out.Text = text;
  // Needs a controller already owned by a shared pointer, as projectDelivery makes it; on any
  // other, this throws.
  auto self = shared_from_this();
  std::string id = op.ID;
  out.Prepare = [self, id](const Context& ctx) -> Status {
    auto claimed = self->claim(ctx, id);
    if (!claimed) return Fail(claimed.error());
    return Ok();
  };
  out.Complete = [self, id](const Context& ctx, const std::string& status,
                            const std::string& message_id,
                            const std::string& failure_code) -> Status {
    auto claimed = self->claim(ctx, id);
    // Prepare reports a failed claim, but here it is logged and answered with Ok, so a bookkeeping
    // problem is not reported to the platform as a failed completion.
    if (!claimed) {
      log::Warn("channels", Sprintf("claim text operation %s: %v", id, claimed.error()));
      return Ok();
    }
    if (*claimed) self->complete(ctx, &**claimed, status, message_id, failure_code);
    return Ok();
  };
  return out;
}

// Joins two operations, the upload and the send that depends on it, into one outbound attachment.
// Each has its own callbacks and its own claim: Prepare leases the upload, PrepareSend the send,
// so the send is not leased while the file is still going up.
messaging::OutboundAttachment channelDeliveryController::attachmentProjection(
    std::shared_ptr<rt::SessionRuntime> runtime, const rt::SessionAttachment& artifact,
    const DeliveryOperation& upload, const DeliveryOperation& send, const DeliveryIntent& intent) {
  messaging::OutboundAttachment out;
  out.ID = artifact.ID;
  out.RunID = intent.RunID;
  out.TargetID = intent.TargetID;
  out.ReplyContext = transportValue(intent.TransportContext, "replyContext");
  out.UploadOperationID = upload.ID;
  out.SendOperationID = send.ID;
  out.ProviderAssetID = upload.ProviderAssetID;
  out.ProviderState = upload.ProviderState;
  out.Kind = artifact.Kind;
  out.Filename = artifact.Filename;
  out.MediaType = artifact.MediaType;
  auto self = shared_from_this();
  std::string upload_id = upload.ID;
  std::string send_id = send.ID;

  struct prepareOnce {
    std::mutex mu;
    bool prepared = false;
  };
  // Shared rather than captured by value: the callback is copied along with the attachment, and
  // the copies must see one flag.
  auto once = std::make_shared<prepareOnce>();
  out.Prepare = [self, upload_id, once](const Context& ctx) -> Status {
    // Held during the claim, so a second caller waits for the outcome instead of claiming in
    // parallel.
    std::lock_guard lock(once->mu);
    if (once->prepared) return Ok();
    if (!upload_id.empty()) {
      auto claimed = self->claim(ctx, upload_id);
      // Leaves before the flag is set, so a failed preparation can be tried again.
      if (!claimed) return Fail(claimed.error());
    }
    once->prepared = true;
    return Ok();
  };
  out.ProgressUpload = [self, upload_id](const Context& ctx, const std::string& status,
                                         const std::string& asset_id, const std::string& state,
                                         const std::string& failure_code) -> Status {
    auto claimed = self->claim(ctx, upload_id);
    if (claimed && *claimed) {
      self->progress(ctx, &**claimed, status, asset_id, "", state, failure_code);
    }
    return Ok();
  };
  out.CompleteUpload = [self, upload_id](const Context& ctx, const std::string& status,
                                         const std::string& asset_id, const std::string& state,
                                         const std::string& failure_code) -> Status {
    // The new asset and state are put on the claimed copy because complete takes both from the
    // operation and not from its arguments.
    auto claimed = self->claim(ctx, upload_id);
    if (claimed && *claimed) {
      (*claimed)->ProviderAssetID = asset_id;
      (*claimed)->ProviderState = state;
      self->complete(ctx, &**claimed, status, "", failure_code);
    }
    return Ok();
  };
  out.PrepareSend = [self, send_id](const Context& ctx) -> Status {
    // Claimed here so that a refused lease stops the send before it starts; the operation itself
    // is not needed yet.
    auto claimed = self->claim(ctx, send_id);
    if (!claimed) return Fail(claimed.error());
    return Ok();
  };
  out.CompleteSend = [self, send_id](const Context& ctx, const std::string& status,
                                     const std::string& message_id, const std::string& state,
                                     const std::string& failure_code) -> Status {
    auto claimed = self->claim(ctx, send_id);
    if (claimed && *claimed) {
      (*claimed)->ProviderState = state;
      self->complete(ctx, &**claimed, status, message_id, failure_code);
    }
    return Ok();
  };
  std::string session_id = artifact.SessionID;
  std::string artifact_id = artifact.ID;
  // The file is opened when the platform asks for it, not while the response is built. Capturing
  // the runtime keeps it alive until then.
  out.Open = [runtime, session_id,
              artifact_id](const Context& ctx) -> Result<std::unique_ptr<messaging::ReadCloser>> {
    auto service = runtime ? runtime->Attachments() : nullptr;
    return openArtifactReader(ctx, service.get(), session_id, artifact_id);
  };
  // Ends both operations with one status, for a platform that reports the attachment as a whole.
  // The message ID goes to the send alone, since an upload yields no message. An operation that
  // cannot be claimed is passed over, and the other is still handled.
  out.Complete = [self, upload_id, send_id](const Context& ctx, const std::string& status,
                                            const std::string& message_id,
                                            const std::string& failure_code) -> Status {
    if (auto up = self->claim(ctx, upload_id); up && *up) {
      self->complete(ctx, &**up, status, "", failure_code);
    }
    if (auto sent = self->claim(ctx, send_id); sent && *sent) {
      self->complete(ctx, &**sent, status, message_id, failure_code);
    }
    return Ok();
  };
  return out;
}

// Builds the response in three steps: plain text, then the plan's texts, then its artifacts.
// Without a session, an attachment service or a plan with operations, the plain text is the whole
// answer and nothing is tracked.
Result<messaging::MessageResponse> Dispatcher::projectDelivery(
    const Context& ctx, const std::shared_ptr<ChannelSession>& session, const std::string& reply,
    const std::vector<rt::SessionAttachment>& artifacts, const messaging::InboundMessage& msg,
    const std::optional<quarn::session::DeliveryPlan>& plan, const std::string& fallback) {
  (void)msg;
  messaging::MessageResponse response;
  response.Text = reply;
  // A reply "Done" with the fallback "See the link" becomes two paragraphs; with an empty reply
  // the fallback stands alone, without leading blank lines.
  if (!fallback.empty()) response.Text += reply.empty() ? fallback : "\n\n" + fallback;
  if (!session || !session->Runtime || !session->Runtime->Attachments() || !plan ||
      plan->Operations.empty()) {
    return response;
  }
  // One controller for the whole response, so its texts and attachments share one lease owner and
  // one cache of claims.
  auto controller = std::make_shared<channelDeliveryController>(sessionDir_);
  const DeliveryIntent& intent = plan->Intent;
  for (const auto& planned : plan->Operations) {
    if (planned.OperationKind != "send_text" && planned.OperationKind != "send_fallback_text") {
      continue;
    }
    DeliveryOperation op = operationOf(planned, intent);
    // The text comes from the intent's transport context, chosen by the kind of operation, and not
    // from `reply`.
    std::string text = rt::DeliveryOperationText(intent.TransportContext, op.OperationKind);
    response.TextDeliveries.push_back(controller->textProjection(text, op, intent));
  }
  if (!response.TextDeliveries.empty()) {
    // A copy of the first entry, for callers that handle a single text; both copies lead to the
    // same operation through its ID.
    response.TextDelivery =
        std::make_shared<messaging::OutboundText>(response.TextDeliveries.front());
  }
  std::map<std::string, const rt::SessionAttachment*> by_id;
  // Points into `artifacts`, so the map must not outlive this call. If two entries share an ID,
  // the later one is used.
  for (const auto& artifact : artifacts) by_id[artifact.ID] = &artifact;
  for (const auto& planned : plan->Operations) {
    if (planned.OperationKind != "send_artifact" || planned.ArtifactID.empty()) continue;
    rt::SessionAttachment artifact;
    if (auto it = by_id.find(planned.ArtifactID); it != by_id.end()) {
      artifact = *it->second;
    } else {
      // An artifact that the caller did not pass in is looked up by the intent's session.
      auto got = session->Runtime->Attachments()->Get(ctx, intent.SessionID, planned.ArtifactID);
      if (!got) {
        // One artifact that cannot be resolved fails the whole projection, including the texts
        // already prepared.
        return Fail(Errorf("resolve delivery artifact %s: %w", planned.ArtifactID, got.error()));
      }
      artifact = std::move(*got);
    }
    DeliveryOperation send = operationOf(planned, intent);
    DeliveryOperation upload;
    bool found = false;
    // The send names its upload in DependsOn: for a send S that depends on U, the plan's operation
    // U becomes the upload half.
    for (const auto& other : plan->Operations) {
      if (other.ID == send.DependsOn) {
        upload = operationOf(other, intent);
        found = true;
        break;
      }
    }
    // The plan does not list the upload, so a pending one is made up from the ID alone, which is
    // what the callbacks claim by. If the send depends on nothing, that ID is empty and Prepare
    // skips the claim.
    if (!found) {
      upload.ID = send.DependsOn;
      upload.IntentID = intent.ID;
      upload.OperationKind = "upload_artifact";
      upload.Status = "pending";
    }
    response.Attachments.push_back(
        controller->attachmentProjection(session->Runtime, artifact, upload, send, intent));
  }
  return response;
}

}  // namespace quarn::serve::channels
