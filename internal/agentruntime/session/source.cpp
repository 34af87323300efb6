/*
 * Decides which front end a session serves and which mode its runs use. Candidates are checked for
 * known names, then ResolveSource picks the first non-empty one and compares the stored and
 * current ones for conflicts. PolicyFor turns the winner into a policy, whose ResolveMode picks
 * the mode and whose EvaluateToolCall screens bash calls of the channel sources. ResolvePolicy
 * runs these steps, apart from the tool screening, and stops at the first error.
 */
#include "internal/agentruntime/session/source.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/agentruntime/session/bash_risk.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace {

constexpr std::array<std::string_view, 7> kSources = {"acp",   "cli",    "tui",   "cron",
                                                      "webui", "feishu", "wechat"};

// These names decide both the forced mode and the bash screening. A new channel must also be added
// to kSources and to SourceFromChannelType, or bindings and headers naming it resolve to no
// source.
bool IsChannelSource(std::string_view source) { return source == "wechat" || source == "feishu"; }

bool IsValidMode(std::string_view mode) {
  return mode == "plan" || mode == "agent" || mode == "yolo" || mode == "os";
}

}  // namespace

RuntimeSource SourceFromChannelType(std::string_view channel_type) {
  std::string lowered(TrimSpace(channel_type));
  // The unsigned char parameter matters: std::tolower has undefined behaviour for most negative
  // values, which a plain char can hold for non-ASCII bytes.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "feishu" || lowered == "wechat") return lowered;
  return {};
}

bool IsKnownSource(std::string_view source) {
  return std::find(kSources.begin(), kSources.end(), source) != kSources.end();
}

bool WaitsForMembers(std::string_view source) {
  return source == "acp" || source == "tui" || source == "webui";
}

ExecutionPolicy PolicyFor(RuntimeSource source, std::string default_mode) {
  ExecutionPolicy policy;
  policy.Source = std::move(source);
  policy.DefaultMode = std::move(default_mode);
  return policy;
}

bool ExecutionPolicy::HasForcedMode() const { return IsChannelSource(Source); }

std::string ExecutionPolicy::ForcedMode() const { return HasForcedMode() ? "yolo" : ""; }

Result<std::string> ExecutionPolicy::ResolveMode(std::string_view current,
                                                 std::string_view requested) const {
  std::string_view wanted = TrimSpace(requested);
  // A forced mode wins before any validation, so a channel run with the requested mode "bogus"
  // still gets "yolo".
  if (HasForcedMode()) return ForcedMode();
  if (!wanted.empty() && !IsValidMode(wanted)) return Fail(Errorf("invalid mode %q", wanted));
  std::string_view now = TrimSpace(current);
  // The current mode is checked even when a valid request would replace it: current "bad" with
  // requested "plan" is an error.
  if (!now.empty() && !IsValidMode(now)) return Fail(Errorf("invalid mode %q", now));
  if (!wanted.empty()) return std::string(wanted);
  if (!now.empty()) return std::string(now);
  std::string_view fallback = TrimSpace(DefaultMode);
  if (fallback.empty()) fallback = "yolo";
  // The default is checked only once it is needed, so a default of "fast" goes unnoticed while a
  // mode is requested or current.
  if (!IsValidMode(fallback)) return Fail(Errorf("invalid default mode %q", fallback));
  return std::string(fallback);
}

ToolCallPolicyDecision ExecutionPolicy::EvaluateToolCall(std::string_view tool_name,
                                                         const ordered_json* args) const {
  if (!IsChannelSource(Source) || tool_name != "bash") return {};
  std::string command;
  if (args && args->is_object()) {
    auto it = args->find("command");
    if (it != args->end() && it->is_string()) command = it->get<std::string>();
  }
  // Null args, a missing command or a non-string one leave the text empty, and that is still
  // classified. Only the high rating blocks.
  if (ClassifyBashCommand(command) == kRiskHigh) {
    return {true, "channel execution policy blocked high risk bash command"};
  }
  return {};
}

Error MakeSourceConflictError(const std::vector<std::string>& diagnostics) {
  std::string text(kSourceConflict.text);
  for (size_t at = 0; at < diagnostics.size(); ++at) {
    // Two diagnostics a and b give "runtime source conflict: a; b"; an empty list leaves the bare
    // sentinel text.
    text += at == 0 ? ": " : "; ";
    text += diagnostics[at];
  }
  return Error(kSourceConflict, std::move(text)).WithPayload(SourceConflictError{diagnostics});
}

SourceResolution ResolveSource(const SourceCandidates& candidates) {
  RuntimeSource binding =
      candidates.BindingChannelType ? SourceFromChannelType(*candidates.BindingChannelType) : "";
  RuntimeSource header =
      candidates.HeaderChannelType ? SourceFromChannelType(*candidates.HeaderChannelType) : "";
  SourceResolution out;
  // The array order is the precedence. Channel types other than the two accepted ones became empty
  // above, so they are passed over like absent ones.
  const RuntimeSource* picks[] = {&binding, &header, &candidates.Current, &candidates.Requested};
  for (const RuntimeSource* pick : picks) {
    if (!pick->empty()) {
      out.Source = *pick;
      break;
    }
  }
  auto check = [&](const RuntimeSource& a, const RuntimeSource& b, const char* format) {
    if (a.empty() || b.empty() || a == b) return;
    out.Conflicted = true;
    out.Diagnostics.push_back(Sprintf(format, a, b));
  };
  // Requested takes no part in the comparisons, so it can never conflict. Binding "feishu", header
  // "wechat" and current "tui" yield three diagnostics, with "feishu" still the source.
  check(binding, header, "binding source %q conflicts with session header source %q");
  check(binding, candidates.Current, "binding source %q conflicts with current runtime source %q");
  check(header, candidates.Current,
        "session header source %q conflicts with current runtime source %q");
  return out;
}

Status validateSourceCandidates(const SourceCandidates& candidates) {
  if (!candidates.Current.empty() && !IsKnownSource(candidates.Current)) {
    return Fail(Errorf("unknown %s source %q", "current runtime", candidates.Current));
  }
  if (!candidates.Requested.empty() && !IsKnownSource(candidates.Requested)) {
    return Fail(Errorf("unknown %s source %q", "requested", candidates.Requested));
  }
  return Ok();
}

std::pair<PolicyResolution, std::optional<Error>> ResolvePolicy(const SourceCandidates& candidates,
                                                                std::string_view current_mode,
                                                                std::string_view requested_mode,
                                                                std::string_view default_mode) {
  if (auto valid = validateSourceCandidates(candidates); !valid) return {{}, valid.error()};
  PolicyResolution out;
  out.Resolution = ResolveSource(candidates);
  if (out.Resolution.Conflicted) {
    return {out, MakeSourceConflictError(out.Resolution.Diagnostics)};
  }
  ExecutionPolicy policy =
      PolicyFor(out.Resolution.Source, std::string(TrimSpace(default_mode)));
  auto mode = policy.ResolveMode(current_mode, requested_mode);
  if (!mode) return {out, mode.error()};
  out.Mode = *mode;
  return {out, std::nullopt};
}

}  // namespace quarn::agentruntime::session
