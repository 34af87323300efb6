// The contract between a supervisor pass and the host that runs its role agents.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/esm/objective.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::esm {

/// "worker", "critic", "audit" or "recovery" (the recovery observer).
using Role = std::string;
inline constexpr std::string_view kRoleWorker = "worker";
inline constexpr std::string_view kRoleCritic = "critic";
inline constexpr std::string_view kRoleAudit = "audit";
inline constexpr std::string_view kRoleRecovery = "recovery";

/// A role agent stopped before finishing its work.
inline const ErrorKind ErrRoleIncomplete{"ESM role incomplete"};

/// One role run asked of the host.
struct RoleRequest {
  std::string SessionID;
  std::string RunID;
  esm::Role Role;
  std::string WorkDir;
  std::string Mode;
  /// Empty: the tools of the mode. Otherwise the only tools the role agent gets.
  std::vector<std::string> Tools;
  /// -1: no cap.
  int MaxIterations = -1;
  std::string Prompt;
  std::optional<esm::Objective> Objective;
};

/// What the host reports back about a role run.
struct RoleResult {
  std::string Response;
  std::int64_t Tokens = 0;
  /// 0 or less lets the pass measure the run itself.
  std::int64_t DurationMS = 0;
  int ToolCalls = 0;
  std::map<std::string, int> ToolNames;
  std::map<std::string, bool> ToolError;
};

/// One progress event of a pass.
struct RuntimeEvent {
  std::string SessionID{};
  std::string RunID{};
  esm::Role Role{};
  /// "role_started", "role_finished" or "role_failed".
  std::string Type{};
  std::string Status{};
  std::string Message{};
};

/// Runs role agents for a pass. Both operations block until the agent's run has ended and
/// return promptly when the context is cancelled. The result comes with the error, so that
/// a failed run is accounted too.
class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;
  /// `cause` is the failure that made the observer necessary.
  virtual std::pair<RoleResult, std::optional<Error>> RunRecoveryObserver(
      const Context& ctx, const RoleRequest& request, const Error& cause) = 0;
  virtual std::pair<RoleResult, std::optional<Error>> RunRole(const Context& ctx,
                                                              const RoleRequest& request) = 0;
};

/// Receives a pass's events; its error is ignored.
class RuntimeEventSink {
 public:
  virtual ~RuntimeEventSink() = default;
  virtual quarn::Status PublishESMEvent(const Context& ctx, const RuntimeEvent& event) = 0;
};

/// "ESM role incomplete: <role> <detail>[: <cause>]"; wraps ErrRoleIncomplete.
Error NewRoleIncompleteError(std::string_view role, std::string_view detail,
                             const std::optional<Error>& cause);

/// The context a host runs a role under: 300 seconds for the recovery observer, the given
/// context (and a cancel that does nothing) otherwise.
std::pair<Context, CancelFunc> RoleContext(const Context& ctx, std::string_view role);

/// The mode role agents run in for a session in `session_mode`: never above the session's
/// own rights. Nothing for "plan" and unknown modes, in which no pass may start.
std::optional<std::string> RoleModeFor(std::string_view session_mode);

/// The error's text with line feeds as "; "; empty without an error.
std::string compactESMError(const std::optional<Error>& err);

}  // namespace quarn::esm
