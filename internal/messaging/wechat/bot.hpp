// The WeChat platform: receives by long polling the iLink service, answers through a push
// quota with "/more" for the rest, sends media through the CDN and executes stored deliveries.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/messaging/messaging.hpp"
#include "internal/messaging/wechat/ilink.hpp"
#include "internal/messaging/wechat/login.hpp"
#include "internal/session/lease/thread_set.hpp"
#include "internal/util/channel.hpp"

namespace quarn::messaging::wechat {

inline constexpr int kChunkLimit = 3939;
inline constexpr int kPushQuota = 10;
inline constexpr int64_t kMaxArtifactBytes = 104857600;

/// Cuts `text` into pieces of at most `limit` bytes, preferring paragraph and line breaks and
/// never splitting a UTF-8 character.
std::vector<std::string> ChunkText(std::string_view text, int limit);
/// The line appended to a chunk, for the pushes left after it.
std::string PushFooter(int left);

/// The waits of the bot; tests shorten them or record them through `Wait`.
struct BotTimings {
  std::chrono::milliseconds BackoffInitial{std::chrono::seconds(1)};
  /// The back-off doubles while it is below this.
  std::chrono::milliseconds BackoffDoubleBelow{std::chrono::seconds(10)};
  std::chrono::milliseconds LongPoll{std::chrono::seconds(35)};
  std::chrono::milliseconds QRPoll{std::chrono::seconds(2)};
  Waiter Wait;
};

/// The state a media upload keeps between attempts (a delivery's provider state).
struct WechatUploadState {
  UploadedMedia Media;
  std::string UploadParam;
  std::string UploadFullURL;
  std::string ClientID;
  std::string Raw() const;
  static WechatUploadState Parse(std::string_view text);
};

class Bot : public Platform,
            public Readiness,
            public DurableDeliveryExecutor,
            public HandlerThreads {
 public:
  Bot(std::shared_ptr<Client> client, std::filesystem::path cred_path, bool auto_typing,
      std::shared_ptr<Channel<std::optional<Error>>> ready, BotTimings timings = {});
  /// Waits for the handler and typing threads still running.
  ~Bot() override;
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  bool IsConnected() override;
  std::string Name() override { return kPlatformWechat; }
  Status SendMessage(const Context& ctx, const std::string& user_id,
                     const std::string& text) override;
  Status Start(const Context& ctx, MessageHandler handler) override;
  Status Stop() override;
  std::shared_ptr<Channel<std::optional<Error>>> Ready() override { return ready_; }
  Result<DurableDeliveryResult> ExecuteDurableDelivery(
      const Context& ctx, const DurableDeliveryRequest& request) override;
  /// The handler and typing threads, which finish their messages after Stop.
  bool WaitHandlers(std::chrono::steady_clock::time_point deadline) override;

  /// Told of every change of the connection state.
  void SetStatusCallback(std::function<void(bool connected)> callback);

  /// Uploads (resuming from its provider state) and sends one attachment, reporting through
  /// its callbacks.
  Status SendMediaAttachment(const Context& ctx, const OutboundAttachment& attachment);

 private:
  class ReplySession;
  struct PendingReply {
    std::mutex mu;
    std::vector<std::string> chunks;
    std::string lastProgress;
  };

  std::optional<Credentials> credentials();
  void setConnected(bool value);
  void finishReceiveLoop();
  void persistCursor(const std::shared_ptr<Credentials>& creds, const std::string& cursor);
  void rememberContext(const ordered_json& msg);
  std::string contextToken(const std::string& user);
  void forgetContexts();
  void intake(const ordered_json& element, const Context& poll_ctx,
              const std::shared_ptr<Credentials>& creds, const MessageHandler& handler);
  // `typing_started` is ready once the typing notice went out (or was given up).
  void handleMessage(InboundMessage msg, const std::string& context_token,
                     const MessageHandler& handler, std::shared_future<void> typing_started);
  std::shared_ptr<PendingReply> pendingReply(const std::string& user);
  Status sendMore(const Context& ctx, const std::string& user, const std::string& token);
  Status sendChunkWithClientID(const Context& ctx, const std::string& user,
                               const std::string& chunk, const std::string& token, int left,
                               const std::string& client_id);
  void typing(const Context& ctx, const std::string& user, int status);
  Result<WechatUploadState> uploadMediaAttachment(const Context& ctx, const OutboundAttachment& a,
                                                  WechatUploadState& state);
  DurableDeliveryResult executeText(const Context& ctx, const DurableDeliveryRequest& req,
                                    const Credentials& creds);
  DurableDeliveryResult executeSendArtifact(const Context& ctx, const DurableDeliveryRequest& req,
                                            const Credentials& creds);
  void spawn(std::function<void()> fn);
  bool wait(const Context& ctx, std::chrono::milliseconds d);

  std::shared_ptr<Client> client_;
  std::filesystem::path credPath_;
  bool autoTyping_ = false;
  std::shared_ptr<Channel<std::optional<Error>>> ready_;
  BotTimings timings_;

  std::mutex mu_;  // creds_, cursor_, connected_, stopped_, cancelPoll_, statusCallback_
  std::shared_ptr<Credentials> creds_;
  std::string cursor_;
  bool connected_ = false;
  bool stopped_ = true;
  CancelFunc cancelPoll_;
  std::function<void(bool)> statusCallback_;

  std::mutex contexts_mu_;
  std::map<std::string, std::string> contextTokens_;
  std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<PendingReply>> pendingReplies_;

  // Whether the bot is still there, for sends that may come after their message's handler
  // (the progress of a background run): they hold `mu` shared while they use the bot, and the
  // destructor closes it under `mu`.
  struct Liveness {
    std::shared_mutex mu;
    bool open = true;  // guarded by mu
  };
  std::shared_ptr<Liveness> live_ = std::make_shared<Liveness>();

  session::lease::ThreadSet threads_;  // last: joined before the members its threads use go
};

}  // namespace quarn::messaging::wechat
