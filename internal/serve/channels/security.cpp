/*
 * Decides who may talk to the assistant through a chat channel, where it may work and which tool
 * calls go ahead without a person confirming them. A tool call enters at DecideChannelApproval,
 * which asks ShouldAutoApprove first and, if that declines, settles the matter by risk level and
 * reports the outcome as a progress line. Shell commands get their risk from the shared bash
 * classifier. Security only reads its configuration, which is fixed at construction.
 */
#include "internal/serve/channels/security.hpp"

#include <algorithm>

#include "internal/agentruntime/session/bash_risk.hpp"
#include "internal/agentruntime/session/source.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/symlinks.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::serve::channels {

namespace {

// An empty id never matches, even if the configured list contains an empty entry.
bool listed(const std::vector<std::string>& list, const std::string& id) {
  return !id.empty() && std::find(list.begin(), list.end(), id) != list.end();
}

// Strings come back without JSON quotes; other values are written as JSON, so the number 7 becomes
// 7 and an object its full text.
std::string argText(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return WriteJSON(value);
}

// The pointer refers into args, so it must not outlive it. Null stands for both a missing key and
// arguments that are not an object.
const ordered_json* argOf(const ordered_json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string bashRisk(const ordered_json& args) {
  const ordered_json* command = argOf(args, "command");
  return CommandRiskLevel(command != nullptr && command->is_string() ? command->get<std::string>()
                                                                     : std::string());
}

bool unattendedMode(const std::string& mode) { return mode == "yolo" || mode == "os"; }

}  // namespace

// A null configuration is replaced by the defaults, so the other methods can use cfg_ without
// checking it.
Security::Security(std::shared_ptr<const Config> cfg)
    : cfg_(cfg ? std::move(cfg) : std::make_shared<const Config>(DefaultConfig())) {}

std::string SenderRefusalText(const std::string& sender) {
  return Sprintf("⛔ This chat is not allowed to use this assistant (sender %s).", sender);
}

// WeChat accepts its owner even with an empty list, while Feishu accepts either a listed user or a
// listed chat. A message from another platform matches neither branch and is refused.
Status Security::CheckSender(const messaging::InboundMessage& msg) const {
  bool allowed = false;
  if (msg.Platform == messaging::kPlatformWechat) {
    allowed = msg.FromOwner || listed(cfg_->Wechat.AllowedUsers, msg.UserID);
  } else if (msg.Platform == messaging::kPlatformFeishu) {
    allowed = listed(cfg_->Feishu.AllowedUsers, msg.UserID) ||
              listed(cfg_->Feishu.AllowedChats, msg.ChatID);
  }
  if (allowed) return Ok();
  log::Warn("channels", Sprintf("refused %s message from sender %s (chat %s)", msg.Platform,
                                msg.UserID, msg.ChatID));
  return Fail(Error(kSenderNotAllowed, SenderRefusalText(msg.UserID)));
}

// An unset or empty list means no restriction. Otherwise one containing directory is enough, and
// an entry whose check fails counts as not containing the path.
Status Security::CheckWorkDirAllowed(const std::string& work_dir) const {
  const auto& dirs = cfg_->Security.AllowedWorkDirs;
  if (!dirs || dirs->empty()) return Ok();
  for (const auto& dir : *dirs) {
    auto within = IsWithinPath(dir, work_dir);
    if (within && *within) return Ok();
  }
  return Fail(Sprintf("working directory %s not in allowed_work_dirs", work_dir));
}

// The order of the checks matters: high-risk bash is refused before the mode is looked at, and
// with smart approvals off the mode alone decides. In mode "agent", for example, an edit passes
// with smart approvals on but not with them off.
bool Security::ShouldAutoApprove(const std::string& tool, const ordered_json& args,
                                 const std::string& mode) const {
  // A high-risk shell command is never waved through, whatever the switches say.
  if (tool == "bash" && bashRisk(args) == agentruntime::session::kRiskHigh) return false;
  if (!cfg_->Security.SmartApprovals) return unattendedMode(mode);
  static const std::vector<std::string> kAlwaysSafe = {"ls",   "read", "find",   "grep",
                                                       "jobs", "plan", "memory", "skill_ref"};
  if (std::find(kAlwaysSafe.begin(), kAlwaysSafe.end(), tool) != kAlwaysSafe.end()) return true;
  if (tool == "edit" || tool == "write" || tool == "kill") {
    return mode == "agent" || unattendedMode(mode);
  }
  if (tool == "bash") {
    std::string risk = bashRisk(args);
    if (unattendedMode(mode)) return true;  // high was refused above
    // A medium-risk command gets false here, which is not the last word: DecideChannelApproval
    // lets it run but tells the chat.
    if (mode == "agent") return risk == agentruntime::session::kRiskLow;
    return false;
  }
  return unattendedMode(mode);
}

std::string CommandRiskLevel(const std::string& command) {
  return agentruntime::session::ClassifyBashCommand(command);
}

std::string FormatApprovalNotification(const std::string& tool, const ordered_json& args,
                                       const std::string& risk, bool approved) {
  std::string detail;
  if (tool == "bash") {
    if (const ordered_json* command = argOf(args, "command")) {
      detail = argText(*command);
      // Only the bash detail is shortened: an ASCII command of 81 bytes shows its first 80 and
      // "...". The cut respects UTF-8 characters, so it can keep slightly fewer.
      if (detail.size() > 80) detail = std::string(TruncateUTF8(detail, 80)) + "...";
    }
  } else if (const ordered_json* path = argOf(args, "path")) {
    detail = argText(*path);
  }
  const char* sign = approved ? "⚠️" : "🚫";
  const char* verdict = approved ? "auto-approved" : "blocked";
  if (!detail.empty()) return Sprintf("%s [%s] %s %s (%s risk)", sign, tool, detail, verdict, risk);
  return Sprintf("%s [%s] %s (%s risk)", sign, tool, verdict, risk);
}

// Returning true from the automatic check is silent; the other outcomes send a notice if progress
// is set. A null security skips that check, and git_access is refused before it, whatever the
// mode.
bool DecideChannelApproval(const Security* security, const std::string& tool,
                           const ordered_json& args, const std::string& mode,
                           const std::function<void(const std::string&)>& progress) {
  auto notify = [&](const std::string& text) {
    if (progress) progress(text);
  };
  if (tool == "git_access") {
    notify("⛔ Git metadata access is not available in unattended channel sessions");
    return false;
  }
  if (security != nullptr && security->ShouldAutoApprove(tool, args, mode)) return true;
  // Tools other than bash keep this value, so they are approved with a notice when the automatic
  // check declined them.
  std::string risk(agentruntime::session::kRiskMedium);
  if (tool == "bash") {
    if (const ordered_json* command = argOf(args, "command"))
      risk = CommandRiskLevel(argText(*command));
  }
  bool approved = risk == agentruntime::session::kRiskMedium;
  notify(FormatApprovalNotification(tool, args, risk, approved));
  return approved;
}

std::string effectiveChannelMode(const std::string& platform, const std::string& requested) {
  using namespace agentruntime::session;
  RuntimeSource source = SourceFromChannelType(platform);
  SourceCandidates candidates;
  // The platform's source fills both roles, so the policy is resolved for the channel itself; the
  // requested mode is passed on separately.
  candidates.Current = source;
  candidates.Requested = source;
  auto [resolution, err] = ResolvePolicy(candidates, "", requested, "yolo");
  if (err) return "yolo";
  return resolution.Mode;
}

}  // namespace quarn::serve::channels
