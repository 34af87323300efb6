// Which front end a runtime, agent or run serves, the execution policy that follows from it,
// and the resolution of the source and the execution mode of a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/iteration_budget.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::agentruntime::session {

/// "acp", "cli", "tui", "cron", "webui", "feishu", "wechat"; empty means none given.
using RuntimeSource = std::string;

/// Trimmed and lower-cased: "feishu" or "wechat", anything else the empty source.
RuntimeSource SourceFromChannelType(std::string_view channel_type);
bool IsKnownSource(std::string_view source);
/// True for "acp", "tui" and "webui".
bool WaitsForMembers(std::string_view source);

/// What a decision about a tool call comes to; the zero value lets the call pass.
struct ToolCallPolicyDecision {
  bool Block = false;
  std::string Reason;
};

struct ExecutionPolicy {
  RuntimeSource Source;
  /// Used when neither a requested nor a current mode is given; empty means "yolo".
  std::string DefaultMode;
  /// The iteration budget agents of this runtime run under; only carried here.
  agent::IterationBudgetPolicy IterationBudget;

  /// True for the IM channels, whose runs are forced to "yolo".
  bool HasForcedMode() const;
  std::string ForcedMode() const;
  /// The trimmed mode to run with, or "invalid mode %q" / "invalid default mode %q".
  Result<std::string> ResolveMode(std::string_view current, std::string_view requested) const;
  /// Channel runs may not run a high-risk bash command; `args` may be null.
  ToolCallPolicyDecision EvaluateToolCall(std::string_view tool_name,
                                          const ordered_json* args) const;
};

/// A policy of `source` with `default_mode` and no iteration budget.
ExecutionPolicy PolicyFor(RuntimeSource source, std::string default_mode = {});

/// Only the channel types of the binding and the header are read.
struct SourceCandidates {
  std::optional<std::string> BindingChannelType;
  std::optional<std::string> HeaderChannelType;
  RuntimeSource Current;
  RuntimeSource Requested;
};

struct SourceResolution {
  RuntimeSource Source;
  bool Conflicted = false;
  std::vector<std::string> Diagnostics;
};

/// Sentinel kind of the conflict error; its diagnostics ride as the error's payload.
inline const ErrorKind kSourceConflict{"runtime source conflict"};
struct SourceConflictError {
  std::vector<std::string> Diagnostics;
};
/// "runtime source conflict: " and the diagnostics joined by "; ".
Error MakeSourceConflictError(const std::vector<std::string>& diagnostics);

/// Never fails; conflicts are reported in the resolution.
SourceResolution ResolveSource(const SourceCandidates& candidates);
/// "unknown current runtime source %q" / "unknown requested source %q".
Status validateSourceCandidates(const SourceCandidates& candidates);

struct PolicyResolution {
  SourceResolution Resolution;
  std::string Mode;
};
/// On a conflict the error comes with the resolution that produced it.
std::pair<PolicyResolution, std::optional<Error>> ResolvePolicy(const SourceCandidates& candidates,
                                                                std::string_view current_mode,
                                                                std::string_view requested_mode,
                                                                std::string_view default_mode);

}  // namespace quarn::agentruntime::session
