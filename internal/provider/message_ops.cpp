/*
 * Repairs tool-call arguments, builds user, assistant and tool-result messages, and classifies or
 * checks small values. NormalizeMessage drives the repair: it works on a message it owns, passes
 * each tool-call block to NormalizeToolCallArguments, and turns a reported change into a warning.
 * The copying overload feeds the moving one, so the loop exists once. The counter behind the
 * fallback ids is the one piece of state that outlives a call.
 */
#include "internal/provider/message_ops.hpp"

#include <atomic>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider {
namespace {

std::atomic<uint64_t> tool_call_counter{0};

}  // namespace

NormalizedArguments NormalizeToolCallArguments(ToolCallBlock* call) {
  if (call == nullptr || !call->Arguments) return {};
  // Empty text is caught before the parser sees it, so that it counts as a plain repair with an
  // object and no error, not as invalid JSON.
  if (call->Arguments->empty()) {
    call->Arguments = "{}";
    return {ordered_json::object(), true, std::nullopt};
  }
  auto parsed = ParseJSON(*call->Arguments, {.keep_number_text = true});
  std::optional<Error> parse_error;
  if (!parsed) {
    // JSON null is left as it stands: the call keeps the text "null", and the result has no
    // object, no change and no error.
    parse_error = parsed.error();
  } else if (parsed->is_null()) {
    return {};
  } else if (!parsed->is_object()) {
    parse_error = Error(Sprintf("expected a JSON object, got %s", JSONTypeName(*parsed)));
  }
  if (parse_error) {
    // The original must be saved before Arguments is overwritten on the next line, or it would be
    // lost. An earlier saved text wins: with "{bad" already stored, a later "{worse" is dropped.
    if (call->InvalidArguments.empty()) call->InvalidArguments = *call->Arguments;
    call->Arguments = "{}";
    return {std::nullopt, true, Errorf("%w: %v", Error(ErrInvalidToolCallArguments), *parse_error)};
  }
  return {std::move(*parsed), false, std::nullopt};
}

NormalizedMessage NormalizeMessage(const Message& message) {
  // Records are values here, so copying the message copies every block record with it.
  return NormalizeMessage(Message(message));
}

NormalizedMessage NormalizeMessage(Message&& message) {
  NormalizedMessage out{std::move(message), {}};
  // Blocks are taken by reference so that the repair lands in the message being returned.
  for (auto& block : out.Message.Contents) {
    if (!block.ToolCall) continue;
    NormalizedArguments result = NormalizeToolCallArguments(&*block.ToolCall);
    if (!result.Changed) continue;
    // A change without an error can come only from the empty-text branch, so Err alone picks the
    // wording. The parser's own message is not carried into the warning.
    out.Warnings.push_back(Sprintf("tool %q", block.ToolCall->Name) +
                           (result.Err ? ": invalid JSON arguments" : ": empty arguments"));
  }
  return out;
}

Message NewUserMessage(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  m.Timestamp = Time::Now();
  return m;
}

Message NewSystemInjectedUserMessage(std::string text) {
  Message m = NewUserMessage(std::move(text));
  m.SystemInjected = true;
  return m;
}

Message NewAssistantMessage(std::vector<ContentBlock> contents) {
  Message m;
  m.Role = "assistant";
  m.Contents = std::move(contents);
  m.Timestamp = Time::Now();
  return m;
}

Message NewToolResultMessage(std::string tool_call_id, std::string tool_name, std::string content,
                             bool is_error) {
  return NewToolResultMessageWithContents(std::move(tool_call_id), std::move(tool_name),
                                          std::move(content), {}, is_error);
}

Message NewToolResultMessageWithContents(std::string tool_call_id, std::string tool_name,
                                         std::string content, std::vector<ContentBlock> contents,
                                         bool is_error) {
  Message m;
  m.Role = "toolResult";
  m.ToolCallID = std::move(tool_call_id);
  m.ToolName = std::move(tool_name);
  m.Content = std::move(content);
  if (!contents.empty()) m.Contents = std::move(contents);
  m.IsError = is_error;
  m.Timestamp = Time::Now();
  return m;
}

// The whole trimmed word must match, not a prefix: "  End_Turn " becomes "end_turn" and matches,
// while "length" does not.
bool isDefiniteStopReason(std::string_view stop_reason) {
  std::string lower(TrimASCIISpace(stop_reason));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (std::string_view word : {"stop", "ended", "finish", "complete", "end_turn", "completed"}) {
    if (lower == word) return true;
  }
  return false;
}

TurnClass ClassifyTurn(std::string_view text, std::string_view reasoning,
                       const std::vector<ToolCallBlock>& tool_calls, const Usage* usage,
                       std::string_view stop_reason) {
  if (!text.empty() || !reasoning.empty() || !tool_calls.empty()) return TurnClass::kNormal;
  // Both limits must be passed: Input 2 with TotalTokens 3 counts as real usage, Input 1 with any
  // total does not. A null usage just falls through to the stop reason.
  if (usage != nullptr && usage->Input > 1 && usage->TotalTokens > 2) return TurnClass::kNormal;
  if (isDefiniteStopReason(stop_reason)) return TurnClass::kNormal;
  return TurnClass::kEmpty;
}

Status ValidateAttachmentReferenceForResolver(std::string_view reference) {
  // Explicit ranges keep the check independent of the locale and reject the bytes of non-ASCII
  // UTF-8 letters.
  auto ok_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  if (reference.empty() || reference.size() > 128) return Fail("invalid attachment reference");
  for (char c : reference) {
    if (!ok_char(c)) return Fail("invalid attachment reference");
  }
  return Ok();
}

ThinkingLevel NormalizeThinkingLevel(std::string_view level) {
  for (std::string_view known : {kThinkingOff, kThinkingMinimal, kThinkingLow, kThinkingMedium,
                                 kThinkingHigh, kThinkingXHigh, kThinkingMax}) {
    // The comparison is exact, without trimming or case folding, so "High" falls through to the
    // default.
    if (level == known) return std::string(level);
  }
  return std::string(kThinkingMedium);
}

std::optional<double> NormalizeSamplingPtr(const std::optional<double>& value) {
  return value;
}

std::string NextToolCallFallbackID(std::string_view prefix) {
  // fetch_add returns the value before the addition, hence the + 1 that makes the first id end in
  // 1. Relaxed order is enough because uniqueness needs only the atomic addition; no other data is
  // published through the counter.
  uint64_t n = tool_call_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return Sprintf("%s_%d", prefix, n);
}

}  // namespace quarn::provider
