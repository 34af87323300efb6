// The seam between the IM platform adapters and the rest of serve mode: what an adapter hands
// the channel dispatcher for each inbound message, what it gets back, and how the delivery
// recovery re-executes unfinished deliveries. Adapters depend on this folder only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/session/delivery_lifecycle.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/util/channel.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::messaging {

inline constexpr const char* kPlatformWechat = "wechat";
inline constexpr const char* kPlatformFeishu = "feishu";

/// "image", "file", "audio" or "video".
using AttachmentKind = std::string;
inline constexpr const char* kAttachmentImage = "image";
inline constexpr const char* kAttachmentFile = "file";
inline constexpr const char* kAttachmentAudio = "audio";
inline constexpr const char* kAttachmentVideo = "video";

/// A readable byte stream the caller must close. Used by one thread at a time.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  /// Up to `n` bytes into `buf`; 0 at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  /// Releases the source; later calls do nothing.
  virtual void Close() {}
};

struct AttachmentStream {
  std::unique_ptr<ReadCloser> Reader;
  std::string Filename;
  std::string MediaType;
  int64_t ContentSize = 0;  // 0 when unknown
};

/// One inbound media item that has not been downloaded yet.
struct PlatformAttachment {
  std::string Reference;  // empty: cannot be opened
  AttachmentKind Kind{};
  std::string Filename{};
  std::string MediaType{};
  int64_t SizeHint = 0;
  std::string MessageID{};
  /// Downloads the item with the platform's own credentials; null when the adapter can't.
  std::function<Result<AttachmentStream>(const Context&)> Open{};
};

/// One chat message as the adapter received it.
struct InboundMessage {
  std::string Platform;
  std::string ChatID;  // the conversation to answer in
  std::string UserID;  // the sender
  std::string MessageID;
  std::string UserName;
  std::string Text;
  Time Timestamp{};  // zero when unknown
  std::vector<PlatformAttachment> Attachments;
  std::string ReplyContext;
  /// Adds one progress line for the user; may be null.
  std::function<void(const std::string&)> ProgressFunc;
  /// Sends one text to the chat at once, after the progress lines before it, and says whether
  /// it went out: for an answer that must reach the chat exactly once (a background run's).
  /// May be null; safe to call after the message is answered.
  std::function<Status(const std::string&)> DeliverFunc;
  /// Set by the adapter when the sender is the account the bot itself is logged in as.
  bool FromOwner = false;
};

/// One text delivery backed by a durable delivery operation.
struct OutboundText {
  std::string ID;
  std::string RunID;
  std::string TargetID;
  std::string ReplyMessageID;
  std::string ReplyContext;
  std::string Text;  // empty: send the response's Text
  /// Claims the operation; an error means another worker owns it and nothing is sent.
  std::function<Status(const Context&)> Prepare;
  /// (status, provider message id, failure code).
  std::function<Status(const Context&, const std::string&, const std::string&, const std::string&)>
      Complete;
};

/// (status, provider id, provider state, failure code).
using DeliveryProgressFunc =
    std::function<Status(const Context&, const std::string&, const std::string&, const std::string&,
                         const std::string&)>;

/// One media delivery backed by an upload operation and a send operation.
struct OutboundAttachment {
  std::string ID;
  std::string RunID;
  std::string TargetID;
  std::string ReplyContext;
  std::string UploadOperationID;
  std::string SendOperationID;
  std::string ProviderAssetID;  // checkpoint of an earlier upload attempt
  std::string ProviderState;    // JSON text, empty if none
  AttachmentKind Kind;
  std::string Filename;
  std::string MediaType;
  std::function<Status(const Context&)> Prepare;
  DeliveryProgressFunc ProgressUpload;
  DeliveryProgressFunc CompleteUpload;
  std::function<Status(const Context&)> PrepareSend;
  DeliveryProgressFunc CompleteSend;
  std::function<Result<std::unique_ptr<ReadCloser>>(const Context&)> Open;
  /// One outcome for both operations: (status, provider message id, failure code).
  std::function<Status(const Context&, const std::string&, const std::string&, const std::string&)>
      Complete;
};

/// What the handler returns for one message.
struct MessageResponse {
  std::string Text;
  std::shared_ptr<OutboundText> TextDelivery;  // the first of TextDeliveries
  std::vector<OutboundText> TextDeliveries;
  std::vector<OutboundAttachment> Attachments;
};

using MessageHandler = std::function<Result<MessageResponse>(const Context&, InboundMessage)>;

class Platform {
 public:
  virtual ~Platform() = default;
  virtual bool IsConnected() = 0;
  virtual std::string Name() = 0;
  /// Sends one plain message outside any reply.
  [[nodiscard]] virtual Status SendMessage(const Context& ctx, const std::string& target_id,
                                           const std::string& text) = 0;
  /// Receives messages until `ctx` ends, Stop is called or the connection fails for good.
  [[nodiscard]] virtual Status Start(const Context& ctx, MessageHandler handler) = 0;
  [[nodiscard]] virtual Status Stop() = 0;
};

/// Optional: one value per Start, null (no error) when the platform is about to receive.
class Readiness {
 public:
  virtual ~Readiness() = default;
  virtual std::shared_ptr<Channel<std::optional<Error>>> Ready() = 0;
};

/// One due delivery operation handed to an adapter by the delivery recovery.
struct DurableDeliveryRequest {
  session::DeliveryIntent Intent;
  session::DeliveryOperation Operation;
  std::shared_ptr<session::DeliveryOperation> Dependency;  // may be null
  std::string Caption;
  AttachmentKind ArtifactKind;
  std::string ArtifactFilename;
  std::string ArtifactMediaType;
  /// Null when the operation has no artifact.
  std::function<Result<std::unique_ptr<ReadCloser>>(const Context&)> OpenArtifact;
};

/// The step's outcome as the delivery store records it; a null next attempt with
/// "retry_wait" leaves the time to the coordinator.
using DurableDeliveryResult = session::DurableDeliveryResult;

/// Optional: an error means the attempt could not be made; a platform refusal is a result.
class DurableDeliveryExecutor {
 public:
  virtual ~DurableDeliveryExecutor() = default;
  virtual Result<DurableDeliveryResult> ExecuteDurableDelivery(
      const Context& ctx, const DurableDeliveryRequest& request) = 0;
};

/// Optional: a platform whose handler threads go on after Stop to finish their deliveries.
/// Their owner waits for them once the runs they serve were cancelled.
class HandlerThreads {
 public:
  virtual ~HandlerThreads() = default;
  /// True when every handler thread ended before `deadline`.
  virtual bool WaitHandlers(std::chrono::steady_clock::time_point deadline) = 0;
};

/// The optional capabilities of a platform value; null when it lacks them.
inline Readiness* AsReadiness(Platform* platform) { return dynamic_cast<Readiness*>(platform); }
inline DurableDeliveryExecutor* AsDurableDeliveryExecutor(Platform* platform) {
  return dynamic_cast<DurableDeliveryExecutor*>(platform);
}
inline HandlerThreads* AsHandlerThreads(Platform* platform) {
  return dynamic_cast<HandlerThreads*>(platform);
}

/// Batches the progress lines of one message: a chat message per `maxLines` lines, the rest
/// on Flush. The creator fills the fields; sends run under the lock, so batches stay in order.
/// Any thread may call it.
class ProgressBuffer {
 public:
  ProgressBuffer(int max_lines, int reserve, std::function<void(const std::string&)> send_func)
      : maxLines(max_lines), reserve(reserve), sendFunc(std::move(send_func)) {
    lines.reserve(max_lines > 0 ? static_cast<size_t>(max_lines) : 0);
  }
  void Add(const std::string& line);
  void Flush();
  /// Sends what is pending; from then on every line goes out at once, as a chat message of its
  /// own. For when the message is answered: a run that outlives it (a background run) still
  /// reaches the chat, and no later flush would come.
  void Finish();
  /// Sends what is pending, then `text` through `send`, in order with the lines; returns what
  /// `send` returned.
  Status Deliver(const std::string& text, const std::function<Status(const std::string&)>& send);
  int Total() const;

 private:
  void sendLocked();

  mutable std::mutex mu;
  std::vector<std::string> lines;
  int maxLines = 0;
  int reserve = 0;  // kept for the creator; the buffer does not consult it
  std::function<void(const std::string&)> sendFunc;
  int total = 0;
  bool finished = false;
};

/// The buffer both adapters use: seven lines per message, three in reserve. Shared, because
/// the message's ProgressFunc (ProgressFuncOf) keeps it for as long as a run holds that.
std::shared_ptr<ProgressBuffer> NewProgressBuffer(std::function<void(const std::string&)> send);

/// The ProgressFunc of a message: adds to `buffer`, which it owns a share of, so it stays safe
/// to call after the adapter has finished the message.
std::function<void(const std::string&)> ProgressFuncOf(std::shared_ptr<ProgressBuffer> buffer);

/// The DeliverFunc of a message: sends through `send` behind the lines of `buffer`, which it
/// owns a share of, like ProgressFuncOf.
std::function<Status(const std::string&)> DeliverFuncOf(
    std::shared_ptr<ProgressBuffer> buffer, std::function<Status(const std::string&)> send);

/// Finishes a message's buffer when the adapter is done with the message, whichever way it
/// leaves: lines that come later (a background run's answer) follow the reply at once.
struct FinishProgressOnExit {
  std::shared_ptr<ProgressBuffer> buffer;
  ~FinishProgressOnExit() {
    if (buffer) buffer->Finish();
  }
};

}  // namespace quarn::messaging
