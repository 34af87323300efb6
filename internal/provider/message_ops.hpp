// Shared operations on messages: tool-call argument repair, normalisation, constructors,
// turn classification and small checks. All are pure functions and safe from any thread,
// except that NormalizeToolCallArguments changes the call it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider {

/// Wrapped by NormalizeToolCallArguments when a call's arguments are not a JSON object.
inline const ErrorKind ErrInvalidToolCallArguments{"invalid tool-call JSON arguments"};

struct NormalizedArguments {
  /// The parsed argument object; absent when there were no arguments, they were JSON null,
  /// or they did not parse.
  std::optional<ordered_json> Object{};
  /// The call was repaired.
  bool Changed = false;
  /// "invalid tool-call JSON arguments: <parser message>" when they did not parse.
  std::optional<Error> Err{};
};

/// Repairs `call` in place so that no invalid arguments reach a provider: absent arguments
/// stay absent; empty ones become "{}"; text that is not a JSON object becomes "{}" and is
/// kept in InvalidArguments (an earlier text there is kept).
NormalizedArguments NormalizeToolCallArguments(ToolCallBlock* call);

struct NormalizedMessage {
  provider::Message Message{};
  /// One per repaired tool call: `tool "read": empty arguments` or `...: invalid JSON
  /// arguments`.
  std::vector<std::string> Warnings{};
};

/// A copy of `message` whose blocks own their records and whose tool calls are repaired;
/// `message` itself is never changed.
NormalizedMessage NormalizeMessage(const Message& message);
/// The same, taking over `message` rather than copying it.
NormalizedMessage NormalizeMessage(Message&& message);

/// Messages stamped with the current time.
Message NewUserMessage(std::string text);
Message NewSystemInjectedUserMessage(std::string text);
Message NewAssistantMessage(std::vector<ContentBlock> contents);
Message NewToolResultMessage(std::string tool_call_id, std::string tool_name, std::string content,
                             bool is_error);
/// Contents are set only when `contents` is not empty.
Message NewToolResultMessageWithContents(std::string tool_call_id, std::string tool_name,
                                         std::string content, std::vector<ContentBlock> contents,
                                         bool is_error);

enum class TurnClass : int { kNormal = 0, kEmpty = 1 };

/// Whether a model turn produced anything: text, reasoning, a tool call, a real usage
/// record (Input > 1 and TotalTokens > 2) or a definite stop reason.
TurnClass ClassifyTurn(std::string_view text, std::string_view reasoning,
                       const std::vector<ToolCallBlock>& tool_calls, const Usage* usage,
                       std::string_view stop_reason);
/// "stop", "ended", "finish", "complete", "end_turn" or "completed", trimmed, any case.
bool isDefiniteStopReason(std::string_view stop_reason);

/// "invalid attachment reference" unless `reference` is 1 to 128 ASCII letters, digits,
/// "-" or "_".
Status ValidateAttachmentReferenceForResolver(std::string_view reference);

/// The level unchanged when it is exactly one of the seven levels, else "medium".
ThinkingLevel NormalizeThinkingLevel(std::string_view level);

/// A copy: an explicit 0 is a real choice (a deterministic request) and is sent as it is.
std::optional<double> NormalizeSamplingPtr(const std::optional<double>& value);

/// "<prefix>_<n>" with the next value of one process-wide counter (first value 1) that
/// every adapter and the agent loop share. Safe from any thread.
std::string NextToolCallFallbackID(std::string_view prefix);

}  // namespace quarn::provider
