/*
 * Connects a chat bot to the Feishu platform: events arrive over a WebSocket, and replies, uploads
 * and downloads go through the REST client. Start serves the connection; each accepted message is
 * turned into an InboundMessage and handed to its own thread, which runs the handler and sends the
 * text and attachments it returns. Delivery callbacks record every stage, so that another run can
 * pick up what was left waiting, and ExecuteDurableDelivery performs such single steps. Handler
 * threads hold copies of the client and the handler, not the Bot. The mutex guards the handler,
 * the connection state and the callbacks.
 */
#include "internal/messaging/feishu/bot.hpp"

#include <algorithm>
#include <thread>

#include "internal/util/crypto.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::feishu {
namespace {

using messaging::OutboundAttachment;
using messaging::ReadCloser;
using nlohmann::json;

// The state reported while there is no uploaded asset yet; AssetState takes over once a key
// exists.
constexpr const char* kPreUploadState = R"({"platform":"feishu"})";

// Set on the error of replyAttachment once it reported "retry_wait": the recovery owns the
// attachment from then on.
struct RetryWaitReported {};

void Log(const std::string& line) { log::Info("feishu", line); }

std::string TrimSpace(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// The content of a message is itself a JSON document passed as a string, so it is built with the
// JSON library, which escapes quotes and newlines in the text.
std::string TextContent(const std::string& text) { return json{{"text", text}}.dump(); }
std::string KeyContent(const char* name, const std::string& key) {
  return json{{name, key}}.dump();
}
// ExecuteDurableDelivery reads "provider_asset_id" back from this state when the asset id itself
// is blank, so the two names must stay the same.
std::string AssetState(const std::string& key) {
  return json{{"platform", "feishu"}, {"provider_asset_id", key}}.dump();
}

// The whole artifact, at most `limit` + 1 bytes: enough to tell an over-size one apart.
Result<std::string> ReadBounded(ReadCloser& reader, int64_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (static_cast<int64_t>(out.size()) <= limit) {
    // Never asks for more than what is left up to limit + 1. With a limit of 10 and 8 bytes read,
    // it asks for 3 at most; 11 bytes in all end the loop and prove the excess.
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(limit + 1) - out.size());
    size_t n = QUARN_TRY(reader.Read(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Data and position are shared pointers, so copies of the returned function continue from one
// common position. At the end k is 0, which tells the caller there is no more.
openapi::UploadReader FromString(std::shared_ptr<std::string> data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Reads the media and checks the platform's limits; the failure code when they are broken.
struct MediaBytes {
  std::shared_ptr<std::string> data;
  std::string failure_code;  // "feishu_media_empty", "feishu_media_too_large"
};
// Reads everything into memory first, so the limits are checked before an upload begins. A broken
// limit comes back as a failure code and a failed read as an Error, because callers treat the
// first as final and the second as worth another try.
Result<MediaBytes> LoadMedia(ReadCloser& reader, bool image) {
  int64_t limit = image ? kMaxImageBytes : kMaxFileBytes;
  auto data = std::make_shared<std::string>(QUARN_TRY(ReadBounded(reader, limit)));
  MediaBytes out{data, ""};
  if (data->empty()) out.failure_code = "feishu_media_empty";
  if (static_cast<int64_t>(data->size()) > limit) out.failure_code = "feishu_media_too_large";
  return out;
}

Error MediaLimitError(const std::string& code, const std::string& name) {
  if (code == "feishu_media_empty") return Errorf("feishu attachment %q is empty", name);
  return Errorf("feishu attachment %q is larger than the platform takes", name);
}

// --- REST operations, on the client alone so that handler threads need no bot ---

Status sendMessageWithUUID(openapi::Client& client, const Context& ctx,
                           const std::string& target_id, const std::string& text,
                           const std::string& uuid) {
  // A uuid of only white space is sent as empty, which means no uuid; otherwise it goes out
  // untrimmed.
  auto status = client.CreateMessage(ctx, receiveIDType(target_id), target_id, "text",
                                     TextContent(text), TrimSpace(uuid).empty() ? "" : uuid);
  if (!status) return Fail(Errorf("feishu send message: %w", status.error()));
  // The call can succeed while the platform refuses the request. A non-zero code is therefore a
  // failure of its own, apart from transport errors.
  if (status->code != 0) {
    return Fail(Errorf("feishu send message: code=%d msg=%s", status->code, status->msg));
  }
  return Ok();
}

Status replyMessageWithUUID(openapi::Client& client, const Context& ctx,
                            const std::string& reply_to, const std::string& target_id,
                            const std::string& text, const std::string& uuid) {
  // Without a message to answer, the text goes to the chat as a new message.
  if (reply_to.empty()) return sendMessageWithUUID(client, ctx, target_id, text, uuid);
  auto status = client.ReplyMessage(ctx, reply_to, "text", TextContent(text),
                                    TrimSpace(uuid).empty() ? "" : uuid);
  if (!status) return Fail(status.error());
  if (status->code != 0) return Fail(Errorf("code=%d msg=%s", status->code, status->msg));
  return Ok();
}

Status sendMediaMessageWithUUID(openapi::Client& client, const Context& ctx,
                                const std::string& target_id, const std::string& msg_type,
                                const std::string& content, const std::string& uuid) {
  auto status = client.CreateMessage(ctx, receiveIDType(target_id), target_id, msg_type, content,
                                     TrimSpace(uuid).empty() ? "" : uuid);
  if (!status) return Fail(Errorf("feishu send %s message: %w", msg_type, status.error()));
  if (status->code != 0) {
    return Fail(
        Errorf("feishu send %s message: code=%d msg=%s", msg_type, status->code, status->msg));
  }
  return Ok();
}

Status replyMediaMessageWithUUID(openapi::Client& client, const Context& ctx,
                                 const std::string& reply_to, const std::string& target_id,
                                 const std::string& msg_type, const std::string& content,
                                 const std::string& uuid) {
  // The same fallback as for text: no message to answer means a new message to the target.
  if (reply_to.empty()) {
    return sendMediaMessageWithUUID(client, ctx, target_id, msg_type, content, uuid);
  }
  auto status =
      client.ReplyMessage(ctx, reply_to, msg_type, content, TrimSpace(uuid).empty() ? "" : uuid);
  if (!status) return Fail(Errorf("feishu reply %s: %w", msg_type, status.error()));
  if (status->code != 0) {
    return Fail(Errorf("feishu reply %s: code=%d msg=%s", msg_type, status->code, status->msg));
  }
  return Ok();
}

Result<std::string> uploadImage(openapi::Client& client, const Context& ctx,
                                openapi::UploadReader reader) {
  // An empty function stands for "no reader", which FromReader returns for a null pointer, so a
  // missing reader is reported here and not called.
  if (!reader) return Fail("feishu image reader is required");
  auto result = client.UploadImage(ctx, "message", std::move(reader));
  if (!result) return Fail(Errorf("feishu upload image: %w", result.error()));
  // Code 0 with an empty key also fails, since the message sent next has to name the key.
  if (result->status.code != 0 || result->key.empty()) {
    return Fail(
        Errorf("feishu upload image: code=%d msg=%s", result->status.code, result->status.msg));
  }
  return result->key;
}

Result<std::string> uploadFile(openapi::Client& client, const Context& ctx,
                               const std::string& file_name, const std::string& file_type,
                               openapi::UploadReader reader) {
  if (!reader) return Fail("feishu file reader is required");
  std::string name = file_name.empty() ? "attachment" : file_name;
  // The type is guessed from the name after the fallback, so a file with neither name nor type is
  // uploaded as "attachment" of type "stream".
  std::string type = file_type.empty() ? uploadFileType(name) : file_type;
  auto result = client.UploadFile(ctx, type, name, std::move(reader));
  if (!result) return Fail(Errorf("feishu upload file: %w", result.error()));
  if (result->status.code != 0 || result->key.empty()) {
    return Fail(
        Errorf("feishu upload file: code=%d msg=%s", result->status.code, result->status.msg));
  }
  return result->key;
}

// Borrows the reader: the caller must keep it alive until the upload is over.
openapi::UploadReader FromReader(ReadCloser* reader) {
  if (!reader) return nullptr;
  return [reader](char* buf, size_t n) { return reader->Read(buf, n); };
}

// Reader closed however the caller leaves.
struct CloseOnExit {
  // Borrowed and may be null. Declare this object after the owning pointer: locals are destroyed
  // in reverse order, so Close runs while the reader still exists.
  ReadCloser* reader;
  ~CloseOnExit() {
    if (reader) reader->Close();
  }
};

// Takes one attachment through reading, upload and send, reporting each stage through its
// callbacks. On a read, upload or send failure it reports "retry_wait" and marks the error, and
// the caller then reports nothing more. Errors without the mark are left for the caller to report
// as failed.
Status replyAttachment(openapi::Client& client, const Context& ctx, const std::string& reply_to,
                       const std::string& chat_id, const OutboundAttachment& a) {
  if (!a.Open) return Fail(Errorf("attachment %s is not readable", a.ID));
  std::unique_ptr<ReadCloser> reader = QUARN_TRY(a.Open(ctx));
  CloseOnExit closer{reader.get()};
  // Skips callbacks that are not set and ignores their results, so a failed report does not stop
  // the delivery.
  auto report = [&](const messaging::DeliveryProgressFunc& fn, const std::string& status,
                    const std::string& id, const std::string& state, const std::string& code) {
    if (fn) (void)fn(ctx, status, id, state, code);
  };
  bool image = a.Kind == messaging::kAttachmentImage;
  if (!image && a.Kind != messaging::kAttachmentFile) {
    report(a.CompleteSend, "failed", "", kPreUploadState, "unsupported_media_kind");
    return Fail(Errorf("unsupported outbound attachment kind %q", a.Kind));
  }
  report(a.ProgressUpload, "uploading", "", kPreUploadState, "");
  auto media = LoadMedia(*reader, image);
  if (!media) {
    report(a.CompleteUpload, "retry_wait", "", kPreUploadState, "feishu_upload_failed");
    return Fail(
        Error::WithCause(media.error().message(), media.error()).WithPayload(RetryWaitReported{}));
  }
  // A file that breaks the limits would break them again, so both the upload and the send are
  // closed as "failed" and the error carries no retry mark.
  if (!media->failure_code.empty()) {
    report(a.CompleteUpload, "failed", "", kPreUploadState, media->failure_code);
    report(a.CompleteSend, "failed", "", kPreUploadState, media->failure_code);
    return Fail(MediaLimitError(media->failure_code, a.Filename));
  }
  auto key = image ? uploadImage(client, ctx, FromString(media->data))
                   : uploadFile(client, ctx, a.Filename, "", FromString(media->data));
  if (!key) {
    report(a.CompleteUpload, "retry_wait", "", kPreUploadState, "feishu_upload_failed");
    return Fail(
        Error::WithCause(key.error().message(), key.error()).WithPayload(RetryWaitReported{}));
  }
  std::string state = AssetState(*key);
  report(a.CompleteUpload, "uploaded", *key, state, "");
  // The send is claimed only after the uploaded key has been reported, so the key is already
  // recorded if the claim is refused.
  if (a.PrepareSend) QUARN_TRY(a.PrepareSend(ctx));
  // Derived from the operation's id, so a repeated send of the same operation carries the same
  // uuid.
  std::string uuid = a.SendOperationID.empty() ? "" : stableFeishuMessageUUID(a.SendOperationID);
  std::string msg_type = image ? "image" : "file";
  std::string content = KeyContent(image ? "image_key" : "file_key", *key);
  auto sent = replyMediaMessageWithUUID(client, ctx, reply_to, chat_id, msg_type, content, uuid);
  if (!sent) {
    // Passes the state with the asset key, so a later attempt can send the uploaded asset without
    // uploading it again.
    report(a.CompleteSend, "retry_wait", "", state, "feishu_send_failed");
    return Fail(
        Error::WithCause(sent.error().message(), sent.error()).WithPayload(RetryWaitReported{}));
  }
  report(a.CompleteSend, "delivered", "", state, "");
  return Ok();
}

// Prefers CompleteSend and uses Complete only when that is not set; with neither, nothing is
// reported.
void completeOutboundAttachment(const std::string& status, const std::string& message_id,
                                const std::string& code, const OutboundAttachment& a) {
  Context ctx = Context::Background();
  if (a.CompleteSend) {
    (void)a.CompleteSend(ctx, status, message_id, "{}", code);
  } else if (a.Complete) {
    (void)a.Complete(ctx, status, message_id, code);
  }
}

// One accepted message: runs the handler and sends what it returned.
void RunHandlerThread(std::shared_ptr<openapi::Client> client, messaging::MessageHandler handler,
                      messaging::InboundMessage msg) {
  Context ctx = Context::Background();
  // Copied now because msg is moved into the handler below, while the reply still needs these
  // values.
  std::string chat = msg.ChatID, user = msg.UserID, reply_to = msg.MessageID;
  // Captures the client and the chat by value, so it stays usable after this function has
  // returned.
  auto send = [client, chat](const std::string& text) {
    return sendMessageWithUUID(*client, Context::Background(), chat, text, "");
  };
  auto progress = messaging::NewProgressBuffer([send](const std::string& text) {
    if (auto sent = send(text); !sent) Log(Sprintf("Progress send error: %v", sent.error()));
  });
  // A run may report after this message is answered (a background run's answer): the
  // functions share the buffer, whose sender holds only copies, and lines that come after the
  // reply follow it at once.
  msg.ProgressFunc = messaging::ProgressFuncOf(progress);
  msg.DeliverFunc = messaging::DeliverFuncOf(progress, send);
  messaging::FinishProgressOnExit finish_progress{progress};
  auto result = handler(ctx, std::move(msg));
  // Comes before the replies are sent, so progress held in the buffer goes out ahead of the
  // answer.
  progress->Flush();
  messaging::MessageResponse response;
  if (result) {
    response = std::move(*result);
  } else {
    Log(Sprintf("Handler error for %s: %v", user, result.error()));
    // A handler error becomes the reply text, so the user gets an answer in either case.
    response.Text = "⚠️ Error: " + result.error().message();
  }

  std::vector<messaging::OutboundText> texts = response.TextDeliveries;
  // The single delivery counts only when the list is empty, so it is not sent in addition to the
  // list.
  if (texts.empty() && response.TextDelivery) texts.push_back(*response.TextDelivery);
  bool claim_failed = false;
  for (const auto& delivery : texts) {
    // A delivery without text of its own sends the whole response text.
    std::string text = delivery.Text.empty() ? response.Text : delivery.Text;
    if (delivery.Prepare) {
      if (auto claimed = delivery.Prepare(ctx); !claimed) {
        Log(Sprintf("text delivery claim failed: %v", claimed.error()));
        claim_failed = true;
        // A refused claim skips only this delivery; the remaining texts are still tried. The flag
        // then ends the function before any attachment is sent.
        continue;
      }
    }
    std::string uuid = delivery.ID.empty() ? "" : stableFeishuMessageUUID(delivery.ID);
    auto sent = replyMessageWithUUID(*client, ctx, reply_to, chat, text, uuid);
    if (!sent) {
      Log(Sprintf("Reply error: %v", sent.error()));
      if (delivery.Complete) {
        // A request that never left cannot have been delivered: safe to send again.
        if (openapi::IsRequestNotSent(sent.error())) {
          (void)delivery.Complete(ctx, "retry_wait", "", "transport_error");
        } else {
          (void)delivery.Complete(ctx, "uncertain", "", "send_text_uncertain");
        }
      }
    } else if (delivery.Complete) {
      (void)delivery.Complete(ctx, "delivered", "", "");
    }
  }
  if (claim_failed) return;
  // Text without delivery records is sent once, with no uuid, and a failure is only logged.
  if (texts.empty() && !response.Text.empty()) {
    if (auto sent = replyMessageWithUUID(*client, ctx, reply_to, chat, response.Text, ""); !sent) {
      Log(Sprintf("Reply error: %v", sent.error()));
    }
  }
  for (const auto& attachment : response.Attachments) {
    if (attachment.Prepare) {
      if (auto claimed = attachment.Prepare(ctx); !claimed) {
        Log(Sprintf("media delivery claim failed: %v", claimed.error()));
        completeOutboundAttachment("failed", "", "delivery_claim_failed", attachment);
        // One refused attachment is reported as failed and does not hold back the others.
        continue;
      }
    }
    auto sent = replyAttachment(*client, ctx, reply_to, chat, attachment);
    if (!sent) {
      Log(Sprintf("Media reply error: %v", sent.error()));
      // The recovery retries what was left waiting; only a final failure is told.
      if (sent.error().As<RetryWaitReported>()) continue;
      completeOutboundAttachment("failed", "", "send_media_failed", attachment);
      (void)replyMessageWithUUID(
          *client, ctx, reply_to, chat,
          "⚠️ Unable to send generated attachment: " + attachment.Filename, "");
    } else {
      completeOutboundAttachment("delivered", "", "", attachment);
    }
  }
}

// The Open of an inbound attachment.
class StreamReader : public ReadCloser {
 public:
  // Owns the response body, so the download's data can be read for as long as this reader lives.
  explicit StreamReader(std::unique_ptr<HttpStream> stream) : stream_(std::move(stream)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    return stream_->Read(std::span<char>(buf, n));
  }
  // Nothing to do here: the stream is released when the reader is destroyed.
  void Close() override {}

 private:
  std::unique_ptr<HttpStream> stream_;
};

// Nothing is downloaded until the returned function is called, and each call makes a new request.
// It holds its own share of the client and copies of the ids, so it does not depend on the Bot.
std::function<Result<messaging::AttachmentStream>(const Context&)> messageResourceAttachment(
    std::shared_ptr<openapi::Client> client, std::string message_id, std::string key,
    std::string type) {
  return
      [client, message_id, key, type](const Context& ctx) -> Result<messaging::AttachmentStream> {
        auto download = client->DownloadResource(ctx, message_id, key, type);
        if (!download) return Fail(Errorf("feishu download %s: %w", type, download.error()));
        // A missing body counts as a failure even with code 0, since there would be nothing to
        // read.
        if (download->status.code != 0 || !download->body) {
          return Fail(Errorf("feishu download %s: code=%d msg=%s", type, download->status.code,
                             download->status.msg));
        }
        messaging::AttachmentStream out;
        out.Reader = std::make_unique<StreamReader>(std::move(download->body));
        out.Filename = download->filename;
        return out;
      };
}

// Gives an empty string for a non-object, a missing key or a value of another type. The contains
// test must come first, because indexing a const json object with an absent key is not allowed.
std::string StringField(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

}  // namespace

// Turns any key into a fixed, UUID-shaped string: the same key gives the same result, and outer
// white space does not matter. Only the first 16 of the digest's 32 bytes are used. The masks set
// the version 4 and variant bits: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
std::string stableFeishuMessageUUID(const std::string& key) {
  std::string digest = Sha256(TrimSpace(key));
  auto b = reinterpret_cast<unsigned char*>(digest.data());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8-4-4-4-12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

// Expects milliseconds since the Unix epoch as decimal text. Empty text, trailing characters as in
// "12x", zero, negative and overflowing values all give the current time.
Time eventTimestamp(const std::string& text) {
  // strtoll sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  long long ms = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || !end || *end != '\0' || ms <= 0) return Time::Now();
  return Time::FromUnixMilli(ms).Local();
}

// "ou_abc" gives "open_id"; "oc_abc" and everything else give "chat_id".
std::string receiveIDType(const std::string& target_id) {
  return target_id.size() >= 3 && target_id.starts_with("ou_") ? "open_id" : "chat_id";
}

// Compares the lower-cased extension with the accepted list: "a.PDF" gives "pdf", while "a.docx"
// is not listed and gives "stream". A slash after the last dot, as in "v1.2/notes", means the name
// has no extension.
std::string uploadFileType(const std::string& file_name) {
  std::string type;
  size_t dot = file_name.rfind('.');
  if (dot != std::string::npos && file_name.find('/', dot) == std::string::npos) {
    type = file_name.substr(dot + 1);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  static const char* accepted[] = {"opus", "mp4", "pdf", "doc", "xls", "ppt", "stream"};
  for (const char* t : accepted) {
    if (type == t) return type;
  }
  return "stream";
}

// Converts one event into the common message form. Returns nothing when an id is missing, the
// content is not a JSON object, the type is not file, text or image, or the type's own field is
// empty; the caller then ignores the event.
std::optional<messaging::InboundMessage> inboundMessage(const json& message, const json& sender,
                                                        std::shared_ptr<openapi::Client> client) {
  if (!message.is_object() || !message.contains("message_type")) return std::nullopt;
  std::string type = StringField(message, "message_type");
  std::string message_id = StringField(message, "message_id");
  std::string chat_id = StringField(message, "chat_id");
  // Guards against a sender that is not an object; the missing id is then caught by the check
  // below.
  std::string open_id = sender.is_object() && sender.contains("sender_id")
                            ? StringField(sender["sender_id"], "open_id")
                            : "";
  if (message_id.empty() || chat_id.empty() || open_id.empty()) return std::nullopt;
  // The content field is a string holding JSON, so it has to be parsed a second time.
  json content = openapi::ParsePlatformJSON(StringField(message, "content"));
  if (!content.is_object()) return std::nullopt;
  messaging::InboundMessage msg;
  msg.Platform = messaging::kPlatformFeishu;
  msg.ChatID = chat_id;
  msg.UserID = open_id;
  msg.MessageID = message_id;
  msg.Timestamp = eventTimestamp(StringField(message, "create_time"));
  messaging::PlatformAttachment attachment;
  attachment.MessageID = message_id;
  if (type == "file") {
    std::string key = StringField(content, "file_key");
    if (key.empty()) return std::nullopt;
    attachment.Reference = key;
    attachment.Kind = messaging::kAttachmentFile;
    attachment.Filename = StringField(content, "file_name");
    attachment.Open = messageResourceAttachment(client, message_id, key, "file");
    msg.Attachments.push_back(std::move(attachment));
  } else if (type == "text") {
    msg.Text = StringField(content, "text");
    if (msg.Text.empty()) return std::nullopt;
  } else if (type == "image") {
    std::string key = StringField(content, "image_key");
    if (key.empty()) return std::nullopt;
    attachment.Reference = key;
    attachment.Kind = messaging::kAttachmentImage;
    // Images carry no file name here, so Filename stays empty, unlike for files.
    attachment.Open = messageResourceAttachment(client, message_id, key, "image");
    msg.Attachments.push_back(std::move(attachment));
  } else {
    return std::nullopt;
  }
  return msg;
}

Bot::Bot(std::string app_id, std::string app_secret, std::string domain_, const HttpClient* http_)
    : appID(std::move(app_id)),
      appSecret(std::move(app_secret)),
      ready_(MakeChannel<std::optional<Error>>(1)),
      domain(domain_.empty() ? std::string(openapi::kDefaultDomain) : std::move(domain_)),
      http(http_) {
  // Shared, since handler threads and the openers of inbound attachments keep the client beyond a
  // single call.
  client = std::make_shared<openapi::Client>(openapi::ClientConfig{
      .app_id = appID, .app_secret = appSecret, .domain = domain, .http = http});
}

// Stop comes first to close the connection that feeds onMessage; only then are the handler threads
// drained.
Bot::~Bot() {
  (void)Stop();
  handlerThreads.Drain();
}

bool Bot::WaitHandlers(std::chrono::steady_clock::time_point deadline) {
  return handlerThreads.WaitUntil(deadline);
}

std::unique_ptr<Bot> NewBot(const std::string& app_id, const std::string& app_secret,
                            const std::string& domain) {
  return std::make_unique<Bot>(app_id, app_secret, domain);
}

bool Bot::IsConnected() {
  std::lock_guard lock(mu);
  return connected;
}

// The callback is not told the current state when set; it hears of the next change.
void Bot::SetStatusCallback(std::function<void(bool)> callback) {
  std::lock_guard lock(mu);
  statusCallback = std::move(callback);
}

void Bot::setConnected(bool up) {
  std::function<void(bool)> callback;
  {
    std::lock_guard lock(mu);
    // Reports only real changes, so repeated signals of the same state reach the callback once.
    if (connected == up) return;
    connected = up;
    callback = statusCallback;
  }
  // Called on a copy after the lock is released, so the callback may itself call IsConnected or
  // SetStatusCallback.
  if (callback) callback(up);
}

// The result is dropped: a value that the channel does not take must not hold up Start.
void Bot::signalReady(std::optional<Error> value) { (void)ready_->TrySend(std::move(value)); }

Status Bot::SendMessage(const Context& ctx, const std::string& chat_id, const std::string& text) {
  return sendMessageWithUUID(*client, ctx, chat_id, text, "");
}

// Checks the event's outer shape, converts it, and leaves the slow work to a new thread. The
// handler is copied under the lock, so replacing it affects later messages only.
void Bot::onMessage(const json& event) {
  messaging::MessageHandler h;
  {
    std::lock_guard lock(mu);
    h = handler;
  }
  if (!h || !event.contains("event") || !event["event"].is_object()) return;
  const json& body = event["event"];
  if (!body.contains("message") || !body.contains("sender")) return;
  auto msg = inboundMessage(body["message"], body["sender"], client);
  if (!msg) {
    // Also reached for supported types whose fields are missing or empty, so the logged type may
    // be "text", "file" or "image".
    Log("Ignoring unsupported message type: " + StringField(body["message"], "message_type"));
    return;
  }
  // Everything is captured by value or moved in; the thread touches no member of the Bot.
  handlerThreads.Start(
      [client = client, h = std::move(h), msg = std::move(*msg)](std::stop_token) mutable {
        RunHandlerThread(std::move(client), std::move(h), std::move(msg));
      });
}

// Serves the connection on the calling thread until ws->Start returns. Cancelling the context is a
// normal end and gives Ok; a failure while the context is still live is returned to the caller.
Status Bot::Start(const Context& parent, messaging::MessageHandler message_handler) {
  auto [ctx, cancel_fn] = Context::WithCancel(parent);
  {
    std::lock_guard lock(mu);
    handler = std::move(message_handler);
    cancel = cancel_fn;
  }
  openapi::WSClientConfig config;
  config.app_id = appID;
  config.app_secret = appSecret;
  config.domain = domain;
  config.http = http;
  // Read receipts get an empty handler, so they are taken without any action.
  config.dispatcher.On("im.message.receive_v1", [this](const json& event) { onMessage(event); })
      .On("im.message.message_read_v1", [](const json&) {});
  bool ever_connected = false;
  config.on_connection = [this, &ever_connected](bool up) {
    setConnected(up);
    // Only the first connection signals readiness. Later drops and reconnects change the reported
    // status alone.
    if (up && !ever_connected) {
      ever_connected = true;
      signalReady(std::nullopt);
    }
  };
  auto ws = std::make_shared<openapi::WSClient>(std::move(config));
  {
    std::lock_guard lock(mu);
    // Published under the lock so that Stop, called from another thread, can close it.
    wsClient = ws;
  }
  Log("WebSocket long connection started (" + openapi::HostOf(domain) + ")");
  // The context may have ended during the setup; the client is then closed without being started,
  // and whoever waits for readiness gets the context's error.
  if (auto err = ctx.Err()) {
    ws->Close();
    signalReady(*err);
    return Ok();
  }
  Status served = ws->Start(ctx);
  // Clears the state however serving ended. If Stop has already done so, setConnected sees no
  // change and the callback is not called again.
  setConnected(false);
  if (ctx.IsDone()) {
    if (!ever_connected) signalReady(ctx.Err());
    return Ok();
  }
  if (!served) {
    // A bot that never connected passes the reason to whoever waits for readiness; after a first
    // connection that signal has already been given.
    if (!ever_connected) signalReady(served.error());
    return served;
  }
  return Ok();
}

// Takes the client, the cancel function and the state out under the lock, then acts on them
// outside it, so the callback can use the Bot. A second call finds nothing left to close and does
// not report again.
Status Bot::Stop() {
  std::shared_ptr<openapi::WSClient> ws;
  CancelFunc cancel_fn;
  std::function<void(bool)> callback;
  bool was_connected;
  {
    std::lock_guard lock(mu);
    ws = std::move(wsClient);
    wsClient.reset();
    cancel_fn = std::move(cancel);
    cancel = CancelFunc();
    was_connected = connected;
    connected = false;
    callback = statusCallback;
  }
  if (ws) ws->Close();
  if (cancel_fn) cancel_fn();
  if (callback && was_connected) callback(false);
  return Ok();
}

// Uploads first, then sends a message naming the returned key. The reader is closed on every way
// out, and a null one ends in the "reader is required" error.
Status Bot::SendImage(const Context& ctx, const std::string& chat_id,
                      std::unique_ptr<ReadCloser> reader) {
  CloseOnExit closer{reader.get()};
  std::string key = QUARN_TRY(uploadImage(*client, ctx, FromReader(reader.get())));
  return sendMediaMessageWithUUID(*client, ctx, chat_id, "image", KeyContent("image_key", key), "");
}

// Works like SendImage; an empty file_type is derived from the file name.
Status Bot::SendFile(const Context& ctx, const std::string& chat_id, const std::string& file_name,
                     const std::string& file_type, std::unique_ptr<ReadCloser> reader) {
  CloseOnExit closer{reader.get()};
  std::string key =
      QUARN_TRY(uploadFile(*client, ctx, file_name, file_type, FromReader(reader.get())));
  return sendMediaMessageWithUUID(*client, ctx, chat_id, "file", KeyContent("file_key", key), "");
}

// Performs one recorded step: a text, an upload, or the send of an earlier upload. Outcomes of the
// step are returned as a status with a failure code, not as an Error, so the caller can tell
// "retry_wait", "uncertain" and final "failed" apart.
Result<messaging::DurableDeliveryResult> Bot::ExecuteDurableDelivery(
    const Context& ctx, const messaging::DurableDeliveryRequest& request) {
  using messaging::DurableDeliveryResult;
  if (!client) return Fail("feishu delivery bot is not configured");
  auto result = [](std::string status, std::string code = "") {
    DurableDeliveryResult r;
    r.Status = std::move(status);
    r.FailureCode = std::move(code);
    return r;
  };
  // A request that never left is safe to repeat; any other failure may have been delivered.
  auto send_failure = [&](const Error& err) {
    return openapi::IsRequestNotSent(err) ? result("retry_wait", "transport_error")
                                          : result("uncertain", "feishu_send_uncertain");
  };
  const std::string& kind = request.Operation.OperationKind;
  std::string reply_to = request.Intent.ReplyMessageID;
  std::string target = request.Intent.TargetID;
  // The same operation yields the same uuid on each attempt, so a repeat can be recognised as one.
  std::string uuid = stableFeishuMessageUUID(request.Operation.IdempotencyKey);
  if (kind == "send_text" || kind == "send_fallback_text") {
    if (TrimSpace(request.Caption).empty()) return result("failed", "delivery_caption_missing");
    auto sent = replyMessageWithUUID(*client, ctx, reply_to, target, request.Caption, uuid);
    if (!sent) return send_failure(sent.error());
    return result("delivered");
  }
  if (kind == "send_artifact") {
    if (!request.Dependency) return result("failed", "delivery_dependency_missing");
    // The id recorded by the upload is preferred; the JSON state written by AssetState is the
    // second source.
    std::string asset = TrimSpace(request.Dependency->ProviderAssetID);
    if (asset.empty()) {
      json state = openapi::ParsePlatformJSON(request.Dependency->ProviderState);
      asset = TrimSpace(StringField(state, "provider_asset_id"));
    }
    // Waits instead of failing, because this step cannot proceed until an upload's key is known.
    if (asset.empty()) return result("retry_wait", "feishu_upload_checkpoint_missing");
    std::string msg_type, content;
    if (request.ArtifactKind == messaging::kAttachmentFile) {
      msg_type = "file";
      content = KeyContent("file_key", asset);
    } else if (request.ArtifactKind == messaging::kAttachmentImage) {
      msg_type = "image";
      content = KeyContent("image_key", asset);
    } else {
      return result("failed", "unsupported_media_kind");
    }
    auto sent = replyMediaMessageWithUUID(*client, ctx, reply_to, target, msg_type, content, uuid);
    DurableDeliveryResult r = sent ? result("delivered") : send_failure(sent.error());
    // Set for failed sends too, so the key is not lost with the attempt.
    r.ProviderAssetID = asset;
    return r;
  }
  if (kind == "upload_artifact") {
    if (!request.OpenArtifact) return result("failed", "artifact_reader_missing");
    auto opened = request.OpenArtifact(ctx);
    if (!opened) return result("failed", "artifact_open_failed");
    std::unique_ptr<ReadCloser> reader = std::move(*opened);
    CloseOnExit closer{reader.get()};
    // An artifact that is neither image nor file is refused before its content is read.
    bool image = request.ArtifactKind == messaging::kAttachmentImage;
    if (!image && request.ArtifactKind != messaging::kAttachmentFile) {
      return result("failed", "unsupported_media_kind");
    }
    auto media = LoadMedia(*reader, image);
    // A failed read may succeed next time, whereas a broken size limit on the next line is final.
    if (!media) return result("retry_wait", "feishu_upload_failed");
    if (!media->failure_code.empty()) return result("failed", media->failure_code);
    auto key =
        image ? uploadImage(*client, ctx, FromString(media->data))
              : uploadFile(*client, ctx, request.ArtifactFilename, "", FromString(media->data));
    // Always "retry_wait", never "uncertain": an upload posts nothing in the chat, so repeating it
    // shows the user nothing twice.
    if (!key) return result("retry_wait", "feishu_upload_failed");
    DurableDeliveryResult r = result("uploaded");
    r.ProviderAssetID = *key;
    r.ProviderState = AssetState(*key);
    return r;
  }
  // An unknown kind is a final failure, since trying again would not change it.
  return result("failed", "unsupported_delivery_operation");
}

}  // namespace quarn::feishu
