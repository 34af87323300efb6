// A serve configuration edit reaching the running system: the file is already written when
// this runs, so a failure here has to give every part the configuration it had before, and
// the caller then restores the file.
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::runtime {

bool platformRestartNeeded(const config::Config* before, const config::Config* after,
                           const std::string& name) {
  if (!before || !after) return true;
  if (name == messaging::kPlatformWechat) {
    const auto &a = before->Channels.Wechat, &b = after->Channels.Wechat;
    return a.Enabled != b.Enabled || a.CredPath != b.CredPath || a.AutoTyping != b.AutoTyping ||
           a.IlinkBaseURL != b.IlinkBaseURL || a.CdnBaseURL != b.CdnBaseURL;
  }
  if (name == messaging::kPlatformFeishu) {
    const auto &a = before->Channels.Feishu, &b = after->Channels.Feishu;
    return a.Enabled != b.Enabled || a.AppID != b.AppID || a.AppSecret != b.AppSecret ||
           a.Domain != b.Domain;
  }
  return false;
}

void channelRuntime::setConfig(std::shared_ptr<const config::Config> next) {
  std::unique_lock lock(mu);
  cfg = std::move(next);
}

Status channelRuntime::syncPlatformRuntime(std::shared_ptr<const config::Config> before,
                                           std::shared_ptr<const config::Config> after) {
  for (const char* name : {messaging::kPlatformWechat, messaging::kPlatformFeishu}) {
    if (!platformRestartNeeded(before.get(), after.get(), name)) continue;
    QUARN_TRY(restartPlatform(name, after));
  }
  return Ok();
}

Status channelRuntime::applyConfigUpdate(std::shared_ptr<const config::Config> next) {
  if (!next) return Ok();
  auto copy = std::make_shared<config::Config>(*next);
  config::applyRuntimeFeatures(*copy);
  std::shared_ptr<const config::Config> updated = copy;
  std::shared_ptr<const config::Config> old = configSnapshot();
  std::shared_ptr<channels::ChannelDispatcher> d;
  {
    std::shared_lock lock(mu);
    d = dispatcher;
  }
  if (d) {
    if (Status st = d->ApplyConfig(buildConfigFromServeConfig(*updated)); !st) {
      return Fail(Errorf("apply channel dispatcher config: %w", st.error()));
    }
  }
  setConfig(updated);
  syncCronRuntime();
  Status synced = syncPlatformRuntime(old, updated);
  if (synced || !old) return synced;
  // Platforms restarted before the failing one keep their new settings; the failing one
  // kept what ran before it.
  if (d) {
    if (Status st = d->ApplyConfig(buildConfigFromServeConfig(*old)); !st) {
      log::Warn("serve",
                Sprintf("rollback dispatcher config after platform failure: %v", st.error()));
    }
  }
  setConfig(old);
  syncCronRuntime();
  return synced;
}

}  // namespace quarn::serve::runtime
