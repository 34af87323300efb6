// Building one IM platform from its configuration section: the one place where the WeChat
// bot and the Feishu bot are made, and where their messages enter the dispatcher.
#include "internal/messaging/feishu/bot.hpp"
#include "internal/messaging/wechat/bot.hpp"
#include "internal/platform/platform.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::runtime {

// Returns as soon as the outcome is known: not enabled, enabled without a platform because a login
// or key is missing, or enabled with a bot ready to use. A null configuration and an unknown name
// print nothing.
platformCandidate buildPlatformCandidate(channelRuntime& rt, const std::string& name,
                                         const config::Config* cfg, std::ostream& console) {
  (void)rt;
  platformCandidate out;
  if (!cfg) return out;
  if (name == messaging::kPlatformWechat) {
    const auto& w = cfg->Channels.Wechat;
    if (!w.Enabled) {
      console << "  WeChat: disabled\n";
      return out;
    }
    out.enabled = true;
    // The same resolved path goes to the bot below, so this check and the bot look at one file.
    std::string cred_path = w.CredPath.empty()
                                ? JoinPath(platform::ConfigDir(), "wechat-credentials.json")
                                : w.CredPath;
    // Loaded only to see whether a login exists; the bot reads the file itself.
    auto stored = messaging::wechat::LoadCredentials(cred_path);
    // A failed load and an absent login print the same line, but only the failed load sets the
    // error, which lets the caller tell them apart.
    if (!stored || !*stored) {
      console << "  WeChat: enabled but not logged in\n";
      if (!stored) out.error = Errorf("load wechat credentials: %w", stored.error());
      return out;
    }
    auto client = std::make_shared<messaging::wechat::Client>(std::make_shared<HttpClient>(),
                                                              w.IlinkBaseURL, w.CdnBaseURL);
    auto bot = std::make_shared<messaging::wechat::Bot>(
        std::move(client), cred_path, w.AutoTyping,
        std::make_shared<Channel<std::optional<Error>>>(1));
    // The callback ignores its flag and publishes the channel status afresh. It holds the runtime
    // by reference, so the runtime must outlive the bot's callbacks.
    bot->SetStatusCallback([&rt](bool) { rt.publishChannelStatus(); });
    out.platform = std::move(bot);
    return out;
  }
  if (name == messaging::kPlatformFeishu) {
    const auto& f = cfg->Channels.Feishu;
    if (!f.Enabled) {
      console << "  Feishu: disabled\n";
      return out;
    }
    out.enabled = true;
    // Either value missing leaves the candidate enabled with no platform and no error; only the
    // console line says why.
    if (f.AppID.empty() || f.AppSecret.empty()) {
      console << "  Feishu: enabled but app_id/app_secret not configured\n";
      return out;
    }
    std::shared_ptr<feishu::Bot> bot = feishu::NewBot(f.AppID, f.AppSecret, f.Domain);
    bot->SetStatusCallback([&rt](bool) { rt.publishChannelStatus(); });
    out.platform = std::move(bot);
    return out;
  }
  return out;
}

// The handler holds the dispatcher weakly, so it does not keep it alive by itself. Locking takes a
// strong reference for the length of one delivery, so the dispatcher cannot be destroyed midway;
// once it is gone, messages get an error.
messaging::MessageHandler channelMessageHandler(std::weak_ptr<channels::Dispatcher> dispatcher) {
  return [dispatcher](const Context& ctx,
                      messaging::InboundMessage msg) -> Result<messaging::MessageResponse> {
    auto d = dispatcher.lock();
    if (!d) return Fail("channel dispatcher is closed");
    return d->HandleDelivery(ctx, std::move(msg));
  };
}

}  // namespace quarn::serve::runtime
