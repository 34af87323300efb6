// The capability records of an API session: its execution mode, display mode and six feature
// switches as the HTTP API reads and patches them, the runtime snapshot the web UI shows, and
// the small pure helpers around them. The operations live on the Server (server.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi {

/// Returned for an empty or unknown session id by every session-addressed operation.
inline const ErrorKind ErrSessionNotFound{"session not found"};
/// Wrapped by every refused capability value.
inline const ErrorKind ErrInvalidCapabilityValue{"invalid capability value"};
/// A client-chosen id for a session that does not exist yet is refused.
inline const ErrorKind ErrInvalidSessionID{"invalid session ID"};

inline constexpr std::string_view kPersistenceNote =
    "capability changes are runtime-only until session capability persistence is implemented";

/// The capability names, in the order the runtime snapshot lists them.
inline constexpr std::string_view kRuntimeCapabilityNames[] = {
    "browser", "delegate", "multiAgent", "workflows", "webSearch", "a2aMaster"};

struct SessionCapabilities {
  std::string ID;
  std::string WorkDir;
  bool Active = false;
  std::string Mode;
  std::string DisplayMode;
  bool DelegateMode = false;
  bool Delegate = false;
  bool MultiAgent = false;
  bool Workflows = false;
  bool WebSearch = false;
  bool Browser = false;
  bool A2AMaster = false;
  std::string Model;
  std::string ThinkingLevel;
  bool Persisted = false;
  bool RuntimeOnly = false;
  std::string PersistenceNote;
};
void to_json(ordered_json& j, const SessionCapabilities& c);

struct SessionCapabilityPatch {
  std::optional<std::string> Mode, DisplayMode;
  std::optional<bool> DelegateMode, Delegate, MultiAgent, Workflows, WebSearch, Browser, A2AMaster;
};
/// Keys matched without regard to case; a key of the wrong type is an error.
[[nodiscard]] Result<SessionCapabilityPatch> ParseSessionCapabilityPatch(const ordered_json& doc);

struct SessionToolOptions {
  std::optional<bool> WebSearch, Browser, A2AMaster, Delegate, MultiAgent, Workflows;
};

struct SessionRuntimePatch {
  std::optional<std::string> Mode, DisplayMode;
  std::map<std::string, bool> Capabilities;
  std::optional<SessionToolOptions> Tools;
};
[[nodiscard]] Result<SessionRuntimePatch> ParseSessionRuntimePatch(const ordered_json& doc);

struct SessionCapabilityState {
  bool Available = false, Enabled = false, Effective = false;
  std::string DisabledReason;
};

struct SessionActiveRun {
  std::string RunID, Status, Source, Model, Mode;
  Time StartedAt, UpdatedAt;
};

struct SessionResponsesRun {
  std::string LocalRunID, ResponseID, State;
  bool CancelRequested = false;
};

struct SessionRuntimeSnapshot {
  std::string SessionID;
  std::string Mode;
  std::string DisplayMode;
  std::string Model;
  std::string ThinkingLevel;
  std::string WorkDir;
  std::vector<std::pair<std::string, SessionCapabilityState>> Capabilities;  // in name order
  std::vector<ordered_json> PendingApprovals;
  std::vector<ordered_json> PendingQuestions;
  std::optional<SessionActiveRun> ActiveRun;
  std::optional<agentruntime::execution::SessionExecutionSnapshot> Execution;
  std::optional<SessionResponsesRun> ResponsesRun;
  std::optional<ordered_json> ESM;
};
void to_json(ordered_json& j, const SessionRuntimeSnapshot& s);

/// nil for "", "plan", "agent", "yolo", "os"; else "invalid capability value: mode must be
/// plan, agent, yolo, os, or empty string".
[[nodiscard]] Status validateCapabilityMode(std::string_view mode);
/// Trimmed "code" is "code", anything else "work".
std::string normalizeDisplayMode(std::string_view mode);
/// True when `err` is one of the four busy errors of another process owning the session.
bool IsSessionCapabilityMutationBusy(const Error& err);
bool isTerminalResponsesRunState(std::string_view state);
/// 1 to 128 ASCII letters, digits, "-", "_" or "."; not "." or "..".
bool isValidClientSessionID(std::string_view id);
/// Equal after lexical cleaning; an empty directory equals only another empty one.
bool sameWorkDir(std::string_view a, std::string_view b);

/// The capability state of a session at one moment.
struct capabilitySnapshot {
  std::string Mode;
  bool DelegateMode = false, MultiAgent = false, Workflows = false, WebSearch = false,
       Browser = false, A2AMaster = false;
  /// "mode", "delegateMode", "multiAgent", "workflows", "webSearch", "browser", "a2aMaster" in
  /// that order; switches as "true"/"false".
  std::vector<std::pair<std::string, std::string>> values() const;
};

}  // namespace quarn::serve::openaiapi
