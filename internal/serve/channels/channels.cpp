/*
 * Supplies the dispatcher's default settings, replaces unset run limits with fixed fallbacks,
 * resolves work directories, and decides whether a configuration change makes a cached session
 * stale by comparing the shared sections first and the session's own platform section last.
 */
#include "internal/serve/channels/channels.hpp"

#include <unistd.h>

#include <climits>

namespace quarn::serve::channels {

DispatcherConfig DefaultConfig() {
  DispatcherConfig cfg;
  cfg.Wechat.AutoTyping = true;
  cfg.WorkDir = ".";
  return cfg;
}

std::chrono::seconds AgentConfig::GetRunStaleTimeout() const {
  // Zero and negative values both take the fallback: 0 gives 600 seconds, not an immediate
  // timeout, while 45 stays 45.
  return std::chrono::seconds(RunStaleTimeoutSecs > 0 ? RunStaleTimeoutSecs : 600);
}
std::chrono::seconds AgentConfig::GetRunMaxDuration() const {
  return std::chrono::seconds(RunMaxDurationSecs > 0 ? RunMaxDurationSecs : 57600);
}
std::chrono::seconds AgentConfig::GetBackgroundRunMaxDuration() const {
  return std::chrono::seconds(BackgroundRunMaxSecs > 0 ? BackgroundRunMaxSecs : 57600);
}

std::string DispatcherConfig::GetWorkDir() const {
  if (!WorkDir.empty() && WorkDir != ".") return WorkDir;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

std::string DispatcherConfig::GetPlatformWorkDir(const std::string& platform) const {
  if (platform == "feishu" && !Feishu.WorkDir.empty()) return Feishu.WorkDir;
  if (platform == "wechat" && !Wechat.WorkDir.empty()) return Wechat.WorkDir;
  return GetWorkDir();
}

bool shouldInvalidateSession(const DispatcherConfig* old_cfg, const DispatcherConfig* new_cfg,
                             const std::string& session_key) {
  // Without both configurations there is nothing to compare, so the session is rebuilt.
  if (old_cfg == nullptr || new_cfg == nullptr) return true;
  const auto& a = *old_cfg;
  const auto& b = *new_cfg;
  if (a.WorkDir != b.WorkDir || a.MultiAgent != b.MultiAgent || a.Sandbox != b.Sandbox ||
      a.Browser != b.Browser || a.Artifact != b.Artifact || a.A2AMaster != b.A2AMaster) {
    return true;
  }
  if (!(a.Security == b.Security) || !(a.Memory == b.Memory) || !(a.Cron == b.Cron) ||
      !(a.Hooks == b.Hooks) || !(a.Agent == b.Agent)) {
    return true;
  }
  // Only the session's own platform counts here: a change to the Feishu section alone leaves a
  // "channels/wechat/" session cached.
  if (session_key.starts_with("channels/wechat/")) return !(a.Wechat == b.Wechat);
  if (session_key.starts_with("channels/feishu/")) return !(a.Feishu == b.Feishu);
  // Other keys have no platform section to compare, so they are rebuilt even when the two
  // configurations are equal.
  return true;
}

}  // namespace quarn::serve::channels
