// Operator scripts around the tool calls of channel sessions: the pre hook is asked before
// each call and may block it, the post hook is told afterwards and changes nothing. Each
// invocation is one child process with one JSON object on stdin.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::hooks {

inline constexpr std::chrono::seconds kDefaultTimeout{10};

/// What the channel agent shows when the pre hook blocks without a reason.
inline constexpr const char* kBlockedDefaultReason =
    "Tool execution blocked by channel pre-tool hook";

struct PreToolCallAnswer {
  bool allowed = true;
  std::string reason;
  std::optional<Error> error;  // the script could not give a usable answer
};

/// Immutable after creation, so it may be shared freely.
class Manager {
 public:
  Manager(std::string pre_tool_call, std::string post_tool_call,
          std::chrono::milliseconds timeout = kDefaultTimeout);

  bool HasPreHook() const { return !preToolCall_.empty(); }
  bool HasPostHook() const { return !postToolCall_.empty(); }

  /// `args` may be null or a non-object (sent as null). Without a pre hook: allowed, nothing
  /// run. Failures come back as an error with `allowed` true; the caller decides.
  PreToolCallAnswer PreToolCall(const Context& ctx, const std::string& tool,
                                const ordered_json* args, const std::string& platform,
                                const std::string& user_id) const;

  /// Returns at once; the script runs on a thread of its own and its output is dropped.
  /// `error_text` is non-empty only for a failed tool result.
  void PostToolCall(const Context& ctx, const std::string& tool, const ordered_json* args,
                    const std::string& result, const std::string& error_text,
                    const std::string& platform, const std::string& user_id) const;

  /// Blocks until every post hook started by this manager has ended (at most its time-out).
  void WaitPostHooks() const;

  /// Runs `path` with `payload` on stdin; its stdout when it exits 0.
  Result<std::string> runScript(const Context& ctx, const std::string& path,
                                const ordered_json& payload) const;

 private:
  struct PostState;
  std::string preToolCall_;
  std::string postToolCall_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<PostState> post_;
};

/// The channel's verdict on one tool call from the pre hook: a hook that fails (missing
/// script, non-zero exit, signal, time-out, output that is not one JSON object, unknown
/// action) blocks the call, so a broken guard never waves calls through.
struct PreToolVerdict {
  bool block = false;
  std::string reason;
};
PreToolVerdict EvaluatePreToolCall(const Manager* manager, const Context& ctx,
                                   const std::string& tool, const ordered_json* args,
                                   const std::string& platform, const std::string& user_id);

}  // namespace quarn::serve::hooks
