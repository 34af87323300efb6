// Bindings of IM conversations to sessions (a session is local or bound to one channel
// identity: a type, "wechat" or "feishu", and the platform's user id) and the per-session
// channel tool settings. Each function opens the folder's sessions.db itself; each change is
// one write transaction, so a binding is never half moved. Callers serialise changes of one
// identity (IdentityLocks) and hold the sessions' mutation leases.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/manager.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::session {

struct Binding {
  std::string SessionID;
  std::string ChannelType;
  std::string ChannelID;
  friend bool operator==(const Binding&, const Binding&) = default;
};
/// {"sessionId", "channelType", "channelId"}.
void to_json(ordered_json& j, const Binding& b);

struct ChannelToolConfig {
  std::string ToolName;
  bool Enabled = false;
  friend bool operator==(const ChannelToolConfig&, const ChannelToolConfig&) = default;
};
/// {"toolName", "enabled"}.
void to_json(ordered_json& j, const ChannelToolConfig& c);

/// Every bound session by channel type, then id. Error: "list session bindings: %w".
[[nodiscard]] Result<std::vector<Binding>> ListBindings(std::string_view session_dir);
/// The identity's session, or none. Errors: validateBinding's, "find session binding: %w".
[[nodiscard]] Result<std::optional<Binding>> FindBinding(std::string_view session_dir,
                                                         std::string_view channel_type,
                                                         std::string_view channel_id);
/// The session's binding; none for a local or missing session.
[[nodiscard]] Result<std::optional<Binding>> FindBindingBySessionID(std::string_view session_dir,
                                                                    std::string_view session_id);
/// Binds a local session to a free identity. Errors: "session ID is required",
/// validateBinding's, "use UnbindSession to make a session local", "session %q not found",
/// "read session binding: %w", "session %q is already bound to %s/%s", "identity is already
/// bound to session %q", "check existing binding: %w", database errors.
[[nodiscard]] Status BindSession(std::string_view session_dir, std::string_view session_id,
                                 std::string_view channel_type, std::string_view channel_id);
/// Makes the session local. Errors: "session ID is required", "session %q not found".
[[nodiscard]] Status UnbindSession(std::string_view session_dir, std::string_view session_id);
/// Moves the identity from `source_id` to the local `target_id`. Errors: "unsupported channel
/// type %q", "channel ID and session IDs are required", "source and target sessions must
/// differ", "read source binding: %w", "source session is not bound to %s/%s", "read target
/// session: %w", "target session is already bound", "clear source binding: %w".
[[nodiscard]] Status TransferBinding(std::string_view session_dir, std::string_view channel_type,
                                     std::string_view channel_id, std::string_view source_id,
                                     std::string_view target_id);
/// Makes the identity's current session local and binds a new empty session (work folder
/// `cwd`) to it, opened as a Manager. The rotation stays committed when only the opening
/// fails. Errors: validateBinding's, "session is no longer bound to %s/%s", database errors,
/// the opening's.
[[nodiscard]] Result<std::unique_ptr<Manager>> RotateBoundSession(std::string_view cwd,
                                                                  std::string_view session_dir,
                                                                  std::string_view channel_type,
                                                                  std::string_view channel_id,
                                                                  std::string_view current_id);
/// The session's stored tool choices by tool name; empty when none were stored.
[[nodiscard]] Result<std::vector<ChannelToolConfig>> ListChannelTools(std::string_view session_dir,
                                                                      std::string_view session_id);
/// Replaces the stored list (names trimmed, blank names dropped) and advances the
/// generation by one. Errors: "session ID is required", "session %q not found", "check channel
/// tool session: %w", "update channel tool generation: %w", database errors (a repeated
/// tool name among them).
[[nodiscard]] Status SetChannelTools(std::string_view session_dir, std::string_view session_id,
                                     const std::vector<ChannelToolConfig>& tools);
/// The number of SetChannelTools calls the session has seen; 0 before the first.
[[nodiscard]] Result<std::int64_t> GetChannelToolGeneration(std::string_view session_dir,
                                                            std::string_view session_id);

}  // namespace quarn::session
