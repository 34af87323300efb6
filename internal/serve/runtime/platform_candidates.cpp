// Building one IM platform from its configuration section. This is the one place where the
// WeChat bot and the Feishu bot are made: the lines and checks below are what decides that
// a platform will not start; where a bot would be made, none is yet, so the platform counts
// as enabled without a candidate and a running one keeps running.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/platform.hpp"
#include "internal/serve/channels/dispatcher.hpp"  // before serve's config (its "config::")
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::runtime {

namespace {

// Whether a login is stored: nothing for a missing file, an error for one that cannot be
// read as credentials.
Result<bool> StoredWechatLogin(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Error(Sprintf("stat %s: %s", path, ec.message())));
    }
    return false;
  }
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto doc = ParseJSON(*text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error(Sprintf("%s: expected an object", path)));
  return true;
}

}  // namespace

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
    std::string cred_path = w.CredPath.empty()
                                ? JoinPath(platform::ConfigDir(), "wechat-credentials.json")
                                : w.CredPath;
    auto stored = StoredWechatLogin(cred_path);
    if (!stored || !*stored) {
      console << "  WeChat: enabled but not logged in\n";
      if (!stored) out.error = Errorf("load wechat credentials: %w", stored.error());
      return out;
    }
    // The WeChat bot joins here: a Bot over a new iLink client (w.IlinkBaseURL,
    // w.CdnBaseURL), the credentials path, w.AutoTyping and a readiness channel of one,
    // its status callback calling rt.publishChannelStatus().
    return out;
  }
  if (name == messaging::kPlatformFeishu) {
    const auto& f = cfg->Channels.Feishu;
    if (!f.Enabled) {
      console << "  Feishu: disabled\n";
      return out;
    }
    out.enabled = true;
    if (f.AppID.empty() || f.AppSecret.empty()) {
      console << "  Feishu: enabled but app_id/app_secret not configured\n";
      return out;
    }
    // The Feishu bot joins here: NewBot(f.AppID, f.AppSecret) with f.Domain, its status
    // callback calling rt.publishChannelStatus().
    return out;
  }
  return out;
}

messaging::MessageHandler channelMessageHandler(std::weak_ptr<channels::Dispatcher> dispatcher) {
  return [dispatcher](const Context& ctx,
                      messaging::InboundMessage msg) -> Result<messaging::MessageResponse> {
    (void)ctx;
    auto d = dispatcher.lock();
    if (!d) return Fail("channel dispatcher is closed");
    if (auto refused = d->RefuseSender(msg)) return std::move(*refused);
    // The dispatcher's HandleDelivery joins here, behind the sender check it repeats.
    return Fail("channel intake unavailable");
  };
}

}  // namespace quarn::serve::runtime
