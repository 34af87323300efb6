// The running server's serve configuration: the effective record (the files with the
// command-line overrides laid over them) and the one file that management writes go to,
// with the two kinds of update (a whole document; a patch of one IM channel), the private
// atomic write, and the restore of the previous file when the running system refuses a new
// configuration.
//
// Threads: every operation may be called from any thread; reloads and updates are strictly
// one at a time (the state's lock is held for the whole update, its apply operation
// included, which may take the serve runtime's locks inside: state lock first).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/serve/config/config.hpp"

namespace quarn::serve::config {

/// "explicit", "project" or "global".
using ConfigLayer = std::string;

/// Receives the new effective configuration; it is called with the state's lock held and
/// may keep the record, which nobody changes afterwards.
using ApplyFunc = std::function<Status(std::shared_ptr<const Config>)>;

/// The reply of a channel update.
struct channelConfigPatchResponse {
  std::string Layer;
  std::string Path;
  std::string Platform;
  ordered_json Configured;  // the channel's object as now written in the file
  ordered_json Effective;   // the channel's record in the new configuration, snake_case keys
  ordered_json Restart;     // {"platform"}
};

class ServeConfigState {
 public:
  ServeConfigState(std::string writable_path, ConfigLayer layer, RunOptions overrides,
                   std::string explicit_path);

  /// Rebuilds the effective configuration from the files. Errors: the loaders'; the
  /// previous configuration then stays.
  [[nodiscard]] Status Reload();
  /// Lays a document (either shape) over the writable file's record and over the effective
  /// configuration: the keys it carries replace theirs, the others keep their values; a
  /// document that carries none (null, {}, only unknown keys) is refused. The result is pushed
  /// through `apply`. A project file the trust record vouched for stays vouched for with what
  /// was written. Returns a copy of the new effective configuration. Errors: "decode serve
  /// config: %w" (the body, or a result validateListenSecurity refuses), "read writable serve
  /// config %s: %w", the writer's, "update serve config: %w" (the trust record), "apply serve
  /// config: %w" (with "; restore config: %v" when the restore failed too).
  [[nodiscard]] Result<std::shared_ptr<Config>> UpdateFull(std::string_view body,
                                                           const ApplyFunc& apply);
  /// Lays a channel patch over the platform's entry of the writable file (other members
  /// kept, keys sorted) and pushes the result through `apply`. Errors: the patch texts of
  /// parseChannelConfigPatch, "read writable serve config %s: %w", "parse writable serve
  /// config %s: %w", "marshal serve config patch: %w", the writer's, "apply channel config:
  /// %w" (with "; restore config: %v").
  [[nodiscard]] Result<channelConfigPatchResponse> UpdateChannel(const std::string& platform,
                                                                 std::string_view body,
                                                                 const ApplyFunc& apply);

  /// The current effective configuration (shared; never changed in place).
  std::shared_ptr<const Config> Effective() const;
  const std::string& WritablePath() const { return writable_path_; }
  const ConfigLayer& WritableLayer() const { return layer_; }
  const RunOptions& Overrides() const { return overrides_; }
  /// The files the last load read, in order.
  std::vector<ConfigRead> Reads() const;

  /// Replaces the file writer (tests inject faults through it).
  void SetWriteAtomicForTest(std::function<Status(const std::string&, std::string_view)> fn) {
    write_atomic_ = std::move(fn);
  }
  /// For a state made by a caller that already holds a configuration.
  void SetEffective(std::shared_ptr<const Config> cfg);

 private:
  struct fileBefore {
    bool existed = false;
    std::string bytes;
    std::optional<mode_t> mode;
    std::optional<struct timespec> mtime;
  };
  // Whether the project file (when it is the writable one) was trusted before a write, and the
  // hash that vouched for it.
  struct trustBefore {
    bool vouched = false;
    std::string root;
    std::string hash;
  };
  Status reloadLocked();
  Result<Config> loadLocked(std::vector<ConfigRead>& reads) const;
  trustBefore inspectTrust() const;
  Status vouchForWritten(const trustBefore& trust) const;
  Status rollBack(const fileBefore& before, const trustBefore& trust) const;
  Result<fileBefore> readWritable() const;
  Status writeConfigFile(std::string_view bytes) const;
  Status restoreConfigFile(const fileBefore& before) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Config> effective_;  // mu_
  std::vector<ConfigRead> reads_;            // mu_
  const std::string writable_path_;
  const ConfigLayer layer_;
  const RunOptions overrides_;
  const std::string explicit_path_;
  std::function<Status(const std::string&, std::string_view)> write_atomic_;
};

/// Chooses the writable file (the explicit path; else the project file when it exists; else
/// the global one) and loads the state. Errors: "inspect project serve config: %w", Reload's.
[[nodiscard]] Result<std::shared_ptr<ServeConfigState>> loadServeConfigState(
    const RunOptions& options);

/// Checks a channel patch. Errors: "decode %s channel config: %w", "decode %s channel config:
/// multiple JSON values", "channel config must be an object", "unsupported channel %q",
/// "unsupported %s channel field %q", "enabled must be a boolean", "%s must be a string",
/// "autoTyping must be a boolean", "%s must be a list of strings" (allowedUsers, allowedChats).
[[nodiscard]] Result<ordered_json> parseChannelConfigPatch(const std::string& platform,
                                                           std::string_view body);
/// Lays a checked patch over a configuration. Error: "unsupported channel %q".
[[nodiscard]] Status applyEffectiveChannelPatch(Config& cfg, const std::string& platform,
                                                const ordered_json& patch);
/// The channel's record in snake_case keys ("wechat", else Feishu).
ordered_json effectiveChannelConfig(const Config& cfg, const std::string& platform);

/// Replaces `path` through ".serve-*.tmp" in its folder (created 0700), mode 0600, file and
/// folder synced.
[[nodiscard]] Status atomicWritePrivateFile(const std::string& path, std::string_view bytes);

}  // namespace quarn::serve::config
