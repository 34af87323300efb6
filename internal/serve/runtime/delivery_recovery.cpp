// Finishing stored IM replies: what a live attempt left unfinished, or a crash left behind,
// is claimed under the store's lease and executed by the platform that owns the intent. The
// operations carry their stable ids, so a repeat after a crash is one the platform knows.
#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/agentruntime/session/delivery_planning.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/serve/channels/projection.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/session/delivery_lifecycle.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/paging.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::runtime {

namespace rt = agentruntime::session;

namespace {

// The platform name is appended, giving for example "serve-delivery-recovery-wechat", so each
// platform's coordinator claims work under its own owner name.
constexpr const char* kRecoveryOwnerPrefix = "serve-delivery-recovery-";

}  // namespace

// Non-blank content wins and the blocks are then ignored. Otherwise the text blocks are trimmed
// and joined by newlines, with blank ones and other types skipped: "  first line ", " " and
// "second line\n" give "first line\nsecond line". With nothing usable the result is empty.
std::string deliveryMessageText(const std::string& content,
                                const std::vector<provider::ContentBlock>& blocks) {
  if (!TrimSpace(content).empty()) return std::string(TrimSpace(content));
  std::string out;
  for (const auto& block : blocks) {
    if (block.Type != "text" || TrimSpace(block.Text).empty()) continue;
    if (!out.empty()) out += "\n";
    out += TrimSpace(block.Text);
  }
  return std::string(TrimSpace(out));
}

// Finds the run's answer by its entry id: run "r1" is looked up as "run-assistant-r1", and the
// first assistant message with that id is used. No match is an empty caption, not an error; only a
// failure to list the messages is one.
Result<std::string> loadAssistantDeliveryCaption(const std::string& session_dir,
                                                 const std::string& session_id,
                                                 const std::string& run_id) {
  auto messages = QUARN_TRY(session::ListSessionMessagesWithSeq(session_dir, session_id));
  std::string entry = run_id.empty() ? std::string() : "run-assistant-" + run_id;
  for (const auto& m : messages) {
    if (m.EntryID == entry && m.Message.Role == "assistant") {
      return deliveryMessageText(m.Message.Content, m.Message.Contents);
    }
  }
  return std::string();
}

// Starts the background loop at most once and not after the runtime has stopped. The thread uses a
// plain `this`, so stopDeliveryRecovery has to join it before the runtime is destroyed.
void channelRuntime::startDeliveryRecovery() {
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (deliveryThread_.joinable() || stopped_.load()) return;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  deliveryCancel_ = cancel;
  deliveryThread_ = std::thread([this, ctx] { runDeliveryRecovery(ctx); });
}

// Cancels first, because the loop ends only when its context does and a join before that would not
// return. Does nothing when the loop was never started.
void channelRuntime::stopDeliveryRecovery() {
  if (deliveryCancel_) deliveryCancel_();
  if (deliveryThread_.joinable()) deliveryThread_.join();
}

void channelRuntime::runDeliveryRecovery(const Context& ctx) {
  // The first pass runs at once, so replies left by a crash do not wait for a full interval.
  reconcileDurableDeliveries(ctx);
  // Passes never overlap: the next wait begins when a pass has ended.
  while (!ctx.WaitFor(deliveryInterval)) reconcileDurableDeliveries(ctx);
}

// One pass over both platforms. A platform that is missing, not connected or unable to execute
// stored deliveries is skipped and its operations stay as they are. A failure is logged and the
// next platform still gets its turn.
void channelRuntime::reconcileDurableDeliveries(const Context& ctx) {
  if (!platforms || TrimSpace(sessionDir).empty()) return;
  for (const char* name : {messaging::kPlatformWechat, messaging::kPlatformFeishu}) {
    auto platform = platforms->Get(name);
    if (!platform || !platform->IsConnected()) continue;
    auto* executor = messaging::AsDurableDeliveryExecutor(platform.get());
    if (!executor) continue;
    // Done before the coordinator looks for due work, so a reopened operation can run in this same
    // pass.
    reopenFailedDeliveries(ctx, name);
    rt::DeliveryCoordinator coordinator =
        rt::NewDeliveryCoordinator(sessionDir, std::string(kRecoveryOwnerPrefix) + name);
    auto execute =
        [&](const Context& c,
            const session::DeliveryOperation& op) -> Result<session::DurableDeliveryResult> {
      auto request = deliveryRecoveryRequest(c, op);
      if (!request) {
        // Waiting does not bring back a plan or attachment record that is gone, so the operation
        // is given a failed result. Other errors are passed on as errors and are not turned into a
        // result.
        if (IsError(request.error(), session::ErrDeliveryOperationNotFound) ||
            IsError(request.error(), db::ErrNoRows)) {
          session::DurableDeliveryResult missing;
          missing.Status = "failed";
          missing.FailureCode = "delivery_projection_missing";
          return missing;
        }
        return Fail(request.error());
      }
      return executor->ExecuteDurableDelivery(c, *request);
    };
    // The count of completed operations is not returned with an error; count them here.
    int completed = 0;
    // Counts each operation that produced a result, including a "failed" one; only errors are left
    // out.
    auto counted = [&](const Context& c, const session::DeliveryOperation& op) {
      auto r = execute(c, op);
      if (r) ++completed;
      return r;
    };
    auto done = coordinator.ReconcileDue(ctx, Time::Now().UTC(), counted, name);
    if (!done) {
      log::Warn("serve", Sprintf("durable %s delivery recovery failed after %d operation(s): %v",
                                 name, completed, done.error()));
    } else if (*done > 0) {
      log::Info("serve",
                Sprintf("durable %s delivery recovery processed %d operation(s)", name, *done));
    }
  }
}

// Gives operations that failed for a transient reason another try, once per operation in the life
// of this runtime. One that cannot be reopened is logged and the rest go on.
void channelRuntime::reopenFailedDeliveries(const Context& ctx, const std::string& platform) {
  if (TrimSpace(sessionDir).empty()) return;
  auto ids = session::ListFailedTransientDeliveryOperations(ctx, sessionDir, platform);
  if (!ids) {
    log::Warn("serve", Sprintf("list failed %s deliveries: %v", platform, ids.error()));
    return;
  }
  for (const auto& id : *ids) {
    // Marked before the store is asked, so the single try is used up whatever the store answers.
    if (!markDeliveryReopened(platform, id)) continue;
    auto reopened = session::ReopenFailedDeliveryOperation(ctx, sessionDir, id, Time::Now().UTC());
    if (!reopened) {
      log::Warn("serve", Sprintf("reopen %s delivery %s: %v", platform, id, reopened.error()));
    } else if (*reopened) {
      log::Info("serve", Sprintf("reopened %s delivery %s for another retry window", platform, id));
    }
  }
}

// True only the first time a pair is seen. The set lives in memory, so a new runtime starts with
// none marked.
bool channelRuntime::markDeliveryReopened(const std::string& platform,
                                          const std::string& operation_id) {
  std::string key = platform;
  // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
  // the same key. It is pushed as a character because appending the literal "\0" would add
  // nothing.
  key.push_back('\0');
  key += operation_id;
  std::lock_guard lock(deliveryReopenedMu_);
  return deliveryReopened_.insert(std::move(key)).second;
}

// Rebuilds what the executor needs from stored records alone. A missing plan returns
// ErrDeliveryOperationNotFound, which reconcileDurableDeliveries turns into a failed result.
Result<messaging::DurableDeliveryRequest> channelRuntime::deliveryRecoveryRequest(
    const Context& ctx, const session::DeliveryOperation& op) {
  auto plan = QUARN_TRY(session::GetDeliveryPlan(ctx, sessionDir, op.IntentID));
  if (!plan) return Fail(session::ErrDeliveryOperationNotFound);
  messaging::DurableDeliveryRequest req;
  req.Intent = plan->Intent;
  req.Operation = op;
  // The dependency is looked up within the same plan and copied; it stays null when the plan has
  // no operation with that id.
  if (!op.DependsOn.empty()) {
    for (const auto& other : plan->Operations) {
      if (other.ID == op.DependsOn) {
        req.Dependency = std::make_shared<session::DeliveryOperation>(other);
        break;
      }
    }
  }
  req.Caption = rt::DeliveryOperationText(plan->Intent.TransportContext, op.OperationKind);
  // The transport context comes first. Only the text operations fall back to the transcript, so
  // the others may go out with an empty caption.
  if (req.Caption.empty() &&
      (op.OperationKind == "send_text" || op.OperationKind == "send_fallback_text")) {
    req.Caption = QUARN_TRY(
        loadAssistantDeliveryCaption(sessionDir, plan->Intent.SessionID, plan->Intent.RunID));
  }
  if (op.ArtifactID.empty()) return req;
  std::shared_ptr<rt::AttachmentService> store = QUARN_TRY(rt::NewAttachmentService(
      sessionDir, rt::kMaxImageBytes, rt::kMaxFileBytes, rt::kAttachmentRetention));
  rt::SessionAttachment record = QUARN_TRY(store->Get(ctx, plan->Intent.SessionID, op.ArtifactID));
  req.ArtifactKind = record.Kind;
  req.ArtifactFilename = record.Filename;
  req.ArtifactMediaType = record.MediaType;
  // Nothing is opened until the executor calls this. The closure shares ownership of the store
  // because the request outlives this function.
  req.OpenArtifact = [store, session_id = record.SessionID, id = record.ID](
                         const Context& c) -> Result<std::unique_ptr<messaging::ReadCloser>> {
    return channels::openArtifactReader(c, store.get(), session_id, id);
  };
  return req;
}

}  // namespace quarn::serve::runtime
