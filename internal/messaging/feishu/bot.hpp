// The Feishu bot: events from the open platform's long connection become inbound messages
// for the handler, each answered from a thread of its own as replies to the received
// message; generated files are uploaded and replied, and stored deliveries re-executed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/messaging/feishu/openapi/client.hpp"
#include "internal/messaging/feishu/openapi/wsclient.hpp"
#include "internal/messaging/messaging.hpp"
#include "internal/session/lease/thread_set.hpp"

namespace quarn::feishu {

/// Feishu's limits: larger or empty media could never be delivered.
inline constexpr int64_t kMaxImageBytes = 10 << 20;
inline constexpr int64_t kMaxFileBytes = 30 << 20;

class Bot : public messaging::Platform,
            public messaging::Readiness,
            public messaging::DurableDeliveryExecutor,
            public messaging::HandlerThreads {
 public:
  Bot(std::string app_id, std::string app_secret, std::string domain,
      const HttpClient* http = nullptr);
  ~Bot() override;

  bool IsConnected() override;
  std::string Name() override { return messaging::kPlatformFeishu; }
  Status SendMessage(const Context& ctx, const std::string& chat_id,
                     const std::string& text) override;
  /// Serves the long connection until Stop, the context's end (both Ok) or a failure for
  /// good (its error). Ready gets one value: null after the first handshake, or the error
  /// when the first connection fails for good.
  Status Start(const Context& ctx, messaging::MessageHandler handler) override;
  Status Stop() override;
  std::shared_ptr<Channel<std::optional<Error>>> Ready() override { return ready_; }
  Result<messaging::DurableDeliveryResult> ExecuteDurableDelivery(
      const Context& ctx, const messaging::DurableDeliveryRequest& request) override;
  /// The handler threads, which finish their messages after Stop.
  bool WaitHandlers(std::chrono::steady_clock::time_point deadline) override;

  /// Told true when the connection comes up and false when it goes, on changes only.
  void SetStatusCallback(std::function<void(bool)> callback);

  Status SendImage(const Context& ctx, const std::string& chat_id,
                   std::unique_ptr<messaging::ReadCloser> reader);
  Status SendFile(const Context& ctx, const std::string& chat_id, const std::string& file_name,
                  const std::string& file_type, std::unique_ptr<messaging::ReadCloser> reader);

 private:
  void onMessage(const nlohmann::json& event);
  void setConnected(bool up);
  void signalReady(std::optional<Error> value);

  std::string appID;
  std::string appSecret;
  std::shared_ptr<openapi::Client> client;
  std::mutex mu;
  std::shared_ptr<openapi::WSClient> wsClient;  // guarded by mu
  messaging::MessageHandler handler;            // guarded by mu
  bool connected = false;                       // guarded by mu
  CancelFunc cancel;                            // guarded by mu
  std::function<void(bool)> statusCallback;     // guarded by mu
  std::shared_ptr<Channel<std::optional<Error>>> ready_;
  std::string domain;
  const HttpClient* http;
  session::lease::ThreadSet handlerThreads;
};

/// A new bot; contacts nothing. `domain` "" is the default open-platform domain.
std::unique_ptr<Bot> NewBot(const std::string& app_id, const std::string& app_secret,
                            const std::string& domain = openapi::kDefaultDomain);

// The pieces of the bot's behaviour, for its tests.

/// The message UUID of a delivery key: the same key, trimmed, always gives the same UUID.
std::string stableFeishuMessageUUID(const std::string& key);
/// Milliseconds since the epoch as text; anything unparsable or not positive is now.
Time eventTimestamp(const std::string& text);
/// "open_id" for an ID beginning "ou_" with more after it, else "chat_id".
std::string receiveIDType(const std::string& target_id);
/// The file type sent for a file name: the platform's own types pass, others are "stream".
std::string uploadFileType(const std::string& file_name);
/// The message of a receive event, when it is one the bot answers.
std::optional<messaging::InboundMessage> inboundMessage(const nlohmann::json& message,
                                                        const nlohmann::json& sender,
                                                        std::shared_ptr<openapi::Client> client);

}  // namespace quarn::feishu
