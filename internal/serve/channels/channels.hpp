// The channel dispatcher's side of `serve`: the records of the serve configuration's sections
// that the dispatcher receives, its defaults, and the operations the management API calls on
// a running dispatcher (implemented by `Dispatcher`, dispatcher.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::config {
struct Settings;
}

namespace quarn::serve::channels {

// Who may drive a channel session: lists start empty, so a platform admits nobody but the
// account its bot is logged in as (WeChat) until the operator lists senders.
struct WechatConfig {
  bool Enabled = false;
  std::string CredPath;
  std::string WorkDir;
  bool AutoTyping = false;
  std::vector<std::string> AllowedUsers;
  std::string IlinkBaseURL;
  std::string CdnBaseURL;
  friend bool operator==(const WechatConfig&, const WechatConfig&) = default;
};
struct FeishuConfig {
  bool Enabled = false;
  std::string AppID;
  std::string AppSecret;
  std::string WorkDir;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> AllowedChats;  // any member of a listed group passes
  std::string Domain;
  friend bool operator==(const FeishuConfig&, const FeishuConfig&) = default;
};
struct CronConfig {
  bool Enabled = true;
  int64_t Interval = 0;  // seconds between ticks; 0 or less means 30
  friend bool operator==(const CronConfig&, const CronConfig&) = default;
};
struct MemoryConfig {
  bool Enabled = true;
  std::string Path;
  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};
struct SecurityConfig {
  bool SmartApprovals = true;
  std::optional<std::vector<std::string>> AllowedWorkDirs;  // absent and empty differ on disk
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};
struct HooksConfig {
  std::string PreToolCall;
  std::string PostToolCall;
  friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};
struct AgentConfig {
  int64_t MaxTurns = 90;
  bool BudgetPressure = true;
  bool ContextPressure = true;
  double BudgetPressureThreshold = 0.2;
  double ContextPressureThreshold = 0.55;
  int64_t RunStaleTimeoutSecs = 600;
  int64_t RunMaxDurationSecs = 57600;
  int64_t BackgroundRunMaxSecs = 57600;
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;

  std::chrono::seconds GetRunStaleTimeout() const;
  std::chrono::seconds GetRunMaxDuration() const;
  std::chrono::seconds GetBackgroundRunMaxDuration() const;
};

/// What a dispatcher runs with: the sections above, as the serve configuration derives them.
struct DispatcherConfig {
  std::string DefaultProvider;  // empty: the settings' default provider
  std::string DefaultModel;
  bool MultiAgent = false;
  bool WebSearch = false;
  bool Browser = false;
  bool Artifact = false;
  bool A2AMaster = false;
  bool Sandbox = false;
  WechatConfig Wechat;
  FeishuConfig Feishu;
  CronConfig Cron;
  MemoryConfig Memory;
  SecurityConfig Security;
  HooksConfig Hooks;
  AgentConfig Agent;
  std::string WorkDir;

  /// `WorkDir`, or the process's current directory when it is empty or "." ("." when that
  /// cannot be read).
  std::string GetWorkDir() const;
  /// The work directory of "wechat" or "feishu" when set, else GetWorkDir.
  std::string GetPlatformWorkDir(const std::string& platform) const;
};
using Config = DispatcherConfig;

/// The dispatcher's defaults (cron on with interval 0, memory on, smart approvals on, WeChat
/// typing on, work directory ".", the agent values above).
DispatcherConfig DefaultConfig();

/// Whether a cached session of `session_key` must be rebuilt when `old_cfg` becomes
/// `new_cfg`. Provider and model changes alone keep sessions: runs read them per run.
bool shouldInvalidateSession(const DispatcherConfig* old_cfg, const DispatcherConfig* new_cfg,
                             const std::string& session_key);

/// One tool a channel session of a platform can have.
struct ToolCatalogItem {
  std::string name;
  bool available = false;
  bool defaultOn = false;
  std::string unavailableReason;
};
/// The requested and effective state of one tool in one channel session.
struct ChannelToolState {
  std::string name;
  bool requestedEnabled = false;
  bool available = false;
  bool effectiveEnabled = false;
  bool registered = false;
  bool willRegister = false;
  std::string reason;
};

/// The operations of a running dispatcher that the management API and the serve runtime
/// call. Every operation is safe from any thread; none blocks on a channel run.
class ChannelDispatcher {
 public:
  virtual ~ChannelDispatcher() = default;
  /// Installs new settings for channel runs.
  [[nodiscard]] virtual Status ApplySettings(
      std::shared_ptr<const quarn::config::Settings> settings) = 0;
  /// Installs a new configuration; on an error the previous one stays.
  [[nodiscard]] virtual Status ApplyConfig(const DispatcherConfig& config) = 0;
  /// The work directory configured for a platform ("wechat", "feishu"); empty without one.
  virtual std::string PlatformWorkDir(const std::string& channel_type) const = 0;
  /// Drops the cached channel session of a conversation.
  virtual void RefreshBinding(const std::string& channel_type, const std::string& channel_id) = 0;
  /// Closes (or marks for rebuilding) the cached channel session of a session key.
  virtual void RemoveSession(const std::string& session_key) = 0;
  /// Rebuilds the tools of the channel session of a session id after its runs.
  virtual void RefreshSessionTools(const std::string& session_id) = 0;
  /// The tools a channel session of the platform can have, in catalogue order.
  virtual std::vector<ToolCatalogItem> ToolCatalog(const std::string& platform) = 0;
  /// The tool states of one session: (states in catalogue order, generation).
  [[nodiscard]] virtual Result<std::pair<std::vector<ChannelToolState>, int64_t>> SessionToolStates(
      const std::string& session_id, const std::string& platform) = 0;

  // Session rotation ("/new", "/clear"): the serve runtime installs the lifecycle service's
  // rotation, which takes the bound session's lease through the dispatcher.
  virtual void SetRotateHandler(
      std::function<Status(const std::string&, const std::string&, bool)> handler) {
    (void)handler;
  }
  [[nodiscard]] virtual Result<std::function<void()>> AcquireRuntimeForRotate(
      const Context& ctx, const std::string& session_dir, const std::string& session_id,
      bool force) {
    (void)ctx, (void)session_dir, (void)session_id, (void)force;
    return Fail("session rotation is not supported");
  }
};

}  // namespace quarn::serve::channels
