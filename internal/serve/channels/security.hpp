// The policy of channel runs: who may drive a channel session, which work directories a
// session may use, and which tool calls run unattended. A chat user cannot answer an approval
// dialog mid-run, so every approval is decided here and told to the chat as a notice.
#pragma once

#include <memory>
#include <string>

#include "internal/messaging/messaging.hpp"
#include "internal/serve/channels/channels.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::channels {

/// Kind of a refused sender; the error's text is the one reply the chat gets.
inline const ErrorKind kSenderNotAllowed{"sender not allowed"};

class Security {
 public:
  explicit Security(std::shared_ptr<const Config> cfg);

  /// A message passes when it comes from the account the bot is logged in as, its sender is
  /// listed in the platform's `allowed_users`, or (Feishu) its chat is listed in
  /// `allowed_chats`. Anything else is refused with the reply "⛔ This chat is not allowed to
  /// use this assistant (sender %s)." of kind kSenderNotAllowed. Called before commands.
  [[nodiscard]] Status CheckSender(const messaging::InboundMessage& msg) const;

  /// Null when `allowed_work_dirs` is empty or `work_dir` lies within one of them; else
  /// "working directory %s not in allowed_work_dirs".
  [[nodiscard]] Status CheckWorkDirAllowed(const std::string& work_dir) const;

  /// Whether `tool` runs without a notice in `mode`. A "high" bash command never does.
  bool ShouldAutoApprove(const std::string& tool, const ordered_json& args,
                         const std::string& mode) const;

  const Config& config() const { return *cfg_; }

 private:
  std::shared_ptr<const Config> cfg_;
};

/// "low", "medium" or "high".
std::string CommandRiskLevel(const std::string& command);

/// "⚠️ [bash] ls -la auto-approved (medium risk)" / "🚫 [write] blocked (low risk)". A shell
/// command is cut to its first 80 bytes (at a character boundary) and "...".
std::string FormatApprovalNotification(const std::string& tool, const ordered_json& args,
                                       const std::string& risk, bool approved);

/// What the approval handler of a channel run decides for one tool call. `progress` may be
/// null; `security` may be null (nothing auto-approved).
bool DecideChannelApproval(const Security* security, const std::string& tool,
                           const ordered_json& args, const std::string& mode,
                           const std::function<void(const std::string&)>& progress);

/// The mode a run of `platform` uses: always "yolo" for the IM channels; the requested mode
/// when valid for others, else "yolo".
std::string effectiveChannelMode(const std::string& platform, const std::string& requested);

/// The chat notice shown for a refused sender (also the text of CheckSender's error).
std::string SenderRefusalText(const std::string& sender);

}  // namespace quarn::serve::channels
