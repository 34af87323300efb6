// Flat transcript entries for the web UI: provider messages, live agent events and stored run
// and capability events turned into the JSON records the streams, the history routes and the
// export share. Pure functions; entries are built from copies, so they outlive the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/event.hpp"
#include "internal/provider/message.hpp"
#include "internal/session/capabilities.hpp"
#include "internal/session/replay.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi {

struct SessionPlanStep {
  std::string Title;
  std::string Status;  // "pending", "running", "done" or "failed"
};

struct SessionTaskPlan {
  std::string Title;
  std::vector<SessionPlanStep> Steps;
  std::string Note;
};
void to_json(ordered_json& j, const SessionTaskPlan& plan);

struct SessionMessageEntry {
  std::string ID;
  int64_t Seq = 0;
  std::string Role;  // "user", "assistant", "toolCall" or "toolResult"
  std::string Content;
  std::vector<provider::ContentBlock> Contents;
  std::string AgentID, MemberID, ExpertID, MemberDisplayName, MemberEmoji, MemberRole;
  std::string ToolCallID, ToolName;
  std::optional<std::string> Arguments;  // raw JSON, only when valid
  std::string InvalidArgs;
  std::optional<SessionTaskPlan> Plan;
  bool IsError = false;
  std::string Summary;
  bool HasDetail = false;
  std::vector<provider::Attachment> Attachments;
};
void to_json(ordered_json& j, const SessionMessageEntry& e);

struct SessionToolResultDetail {
  std::string ToolCallID, ToolName, Content;
  std::vector<provider::ContentBlock> Contents;
  bool IsError = false;
};
void to_json(ordered_json& j, const SessionToolResultDetail& d);

struct SessionSubAgentInfo {
  std::string ID, ParentID, MemberID, ExpertID, MemberDisplayName, MemberEmoji, MemberRole;
  std::string Status;
  bool Active = false;
  int64_t MessageCount = 0;
  std::string LastResponse, Error, StartedAt, UpdatedAt;
};
void to_json(ordered_json& j, const SessionSubAgentInfo& info);

/// The entries of one message (none for system-injected ones and other roles).
std::vector<SessionMessageEntry> providerMessageToSessionEntries(int64_t seq,
                                                                 const std::string& entry_id,
                                                                 const provider::Message& m);
std::vector<SessionMessageEntry> sequencedMessagesToEntries(
    const std::vector<quarn::session::SequencedMessage>& messages);
/// The message's text: its content, else its text blocks joined.
std::string sessionMessageText(const provider::Message& m);
/// One line, at most 140 bytes of whole characters and "..." when cut.
std::string summarizeToolResult(const provider::Message& m);
std::optional<SessionTaskPlan> planFromToolCall(std::string_view tool_name,
                                                const std::optional<std::string>& raw_args);
std::string normalizeSessionPlanStatus(std::string_view status);
/// A copy when the text is non-empty valid JSON.
std::optional<std::string> validRawMessage(const std::optional<std::string>& raw);
std::vector<provider::ContentBlock> cloneContentBlocks(
    const std::vector<provider::ContentBlock>& blocks);
/// UTC RFC 3339 with up to nine fraction digits; empty for the zero time.
std::string formatEventTimestamp(Time t);
/// The data as an object; null for empty text, non-objects and the empty object.
ordered_json decodeEventData(std::string_view raw);
ordered_json sessionRunEventToEntry(int64_t seq, const quarn::session::SessionRunEvent& ev);
ordered_json sessionCapabilityEventToEntry(int64_t seq,
                                           const quarn::session::SessionCapabilityEvent& ev);

// ---- live entries from agent events ----

/// Summed token usage of a run.
struct CompletionUsage {
  int64_t PromptTokens = 0, CompletionTokens = 0, TotalTokens = 0, CacheReadTokens = 0,
          CacheWriteTokens = 0;
  friend bool operator==(const CompletionUsage&, const CompletionUsage&) = default;
};
void to_json(ordered_json& j, const CompletionUsage& u);
/// All five counts, zeros included: the form run events and the durable record store.
ordered_json storedUsageJSON(const CompletionUsage& u);
/// The run event that ends a run of this outcome: "failed", "canceled", else "finished".
std::string terminalRunEventType(std::string_view status);

struct HostedItemEvent {
  std::string ID, Type, Status;
  int64_t OutputIndex = 0;
  ordered_json Metadata;  // null when none
};
void to_json(ordered_json& j, const HostedItemEvent& h);
std::optional<HostedItemEvent> hostedItemEvent(const provider::HostedItem* item);

/// A result's first trimmed line cut to 140 bytes, or the display text of the tool error.
std::string toolStatusSummary(std::string_view result, const std::optional<Error>& err);
/// A failure's display text for users, never empty.
std::string safeAgentErrorMessage(const std::optional<Error>& err);
SessionMessageEntry transcriptToolCallEntry(const std::string& tool_name,
                                            const std::string& tool_call_id,
                                            const agent::Event& ev);
SessionMessageEntry transcriptToolResultEntry(const std::string& tool_name,
                                              const std::string& status, const agent::Event& ev);

}  // namespace quarn::serve::openaiapi
