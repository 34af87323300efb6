// The records of the web UI's session list and of the capability overview. The operations that
// fill them are the Server's (server.hpp: ListActiveSessions, SetSessionMetadata,
// SetSessionTitle, DeleteActiveSession, CapabilityOverview; active_sessions.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/serve/openaiapi/session_capabilities.hpp"
#include "internal/session/listings.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi {

/// One row of the session list: a live session of the pool, a stored session of the sessions
/// database, or both merged.
struct ActiveSessionInfo {
  std::string ID, WorkDir;
  // Live sessions only.
  std::string Mode;
  bool DelegateMode = false, Workflows = false, WebSearch = false, Browser = false,
       A2AMaster = false, MultiAgent = false;
  bool Active = true;
  bool Running = false;
  agentruntime::execution::SessionExecutionSnapshot Execution;
  Time LastUsed;
  int64_t MessageCount = 0;
  std::string Preview;
  std::string Title;
  std::string ProjectID;
  bool Pinned = false;
  std::string ChannelType, ChannelID, ChannelLabel;
  bool Bound = false;
  // Stored sessions only.
  std::string ParentSessionID;
  int64_t ForkBoundarySeq = 0;
  int64_t SeedLength = 0;
  std::string ForkKind;
};
/// The list row's JSON: keys in field order, the optional ones left out when empty or false.
void to_json(ordered_json& j, const ActiveSessionInfo& row);

struct CapabilityFeature {
  bool Available = false;
  bool Default = false;
  bool Locked = false;
  std::string Reason;
};
void to_json(ordered_json& j, const CapabilityFeature& f);

/// What the current provider does with the current model over the Responses API.
struct ResponsesCapabilityOverview {
  std::string ModelID, Provider, API;
  bool SupportsResponses = false;
  bool SupportsPreviousResponse = false;
  bool SupportsConversation = false;
  bool SupportsBackground = false;
  bool SupportsStructuredOutput = false;
  bool SupportsServiceTier = false;
  bool SupportsParallelTools = false;
  bool SupportsToolChoice = false;
  bool SupportsAttachmentDownload = false;
  std::map<std::string, bool> HostedTools, HostedPolicies;
  std::vector<std::string> SupportedInclude, SupportedEvents, SupportedItems, AttachmentKinds,
      SupportedAnnotations;
};
void to_json(ordered_json& j, const ResponsesCapabilityOverview& r);

/// The modes and features the server offers, for the web UI's switches.
struct CapabilityOverview {
  std::vector<std::string> Modes;
  std::map<std::string, CapabilityFeature> Features;
  SessionCapabilities Defaults;
  bool AttachmentDownload = false;
  std::optional<ResponsesCapabilityOverview> Responses;
};
void to_json(ordered_json& j, const CapabilityOverview& o);

/// The label and bound flag of a stored channel type; an empty type reads as "local".
struct channelPresentation {
  std::string Type, Label;
  bool Bound = false;
};
channelPresentation presentChannel(std::string_view channel_type);
/// The list row of a stored session (no live facts; project and pin left to the caller).
ActiveSessionInfo storedSessionRow(const quarn::session::SessionDetail& d);

}  // namespace quarn::serve::openaiapi
