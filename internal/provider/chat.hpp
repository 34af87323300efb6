// One request to a provider and its per-request extras.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/tool_definition.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/context.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider {

/// Requested reasoning effort: "off", "minimal", "low", "medium", "high", "xhigh", "max".
/// "off" sends no thinking field; any other level, the empty one included, leaves thinking
/// on for a model marked as reasoning.
using ThinkingLevel = std::string;

inline constexpr std::string_view kThinkingOff = "off";
inline constexpr std::string_view kThinkingMinimal = "minimal";
inline constexpr std::string_view kThinkingLow = "low";
inline constexpr std::string_view kThinkingMedium = "medium";
inline constexpr std::string_view kThinkingHigh = "high";
inline constexpr std::string_view kThinkingXHigh = "xhigh";
inline constexpr std::string_view kThinkingMax = "max";

/// A signal the caller closes to ask an adapter to stop a chat (the Abort of ChatParams).
/// Copies share one state. A default-constructed signal never closes. Safe from any thread.
class AbortSignal {
 public:
  AbortSignal() = default;
  /// A new open signal.
  static AbortSignal Make();

  /// Closes the signal; later calls do nothing. No effect on a default signal.
  void Close() const;
  bool IsClosed() const { return done_.IsDone(); }
  /// A context that ends when the signal closes (never, for a default signal): wait on it
  /// or register callbacks with OnCancel.
  const Context& Done() const { return done_; }

 private:
  Context done_{};
  CancelFunc close_{};
};

/// One archived output item of a finished response (in memory only).
struct ResponseArchiveItem {
  std::string ID{};
  std::string Type{};
  std::string Status{};
  int64_t OutputIndex = 0;
  std::string Canonical{};  // raw JSON of the item
};

/// What the Responses path hands back about a response it has finished reading.
struct ResponseArchive {
  std::string ResponseID{};
  std::string Status{};
  std::string PreviousResponseID{};
  std::string ConversationID{};
  std::string IncompleteReason{};
  std::string StateMode{};
  std::optional<provider::Usage> Usage{};
  std::vector<ResponseArchiveItem> Items{};
  std::vector<Attachment> Attachments{};
  /// Stream event types the adapter did not know.
  std::vector<std::string> UnknownEventTypes{};
};

/// Per-request extras, mostly for the Responses API path. Only the first five are
/// serialised.
struct ResponseOptions {
  std::optional<StructuredOutputOptions> StructuredOutput{};
  std::optional<provider::ToolChoice> ToolChoice{};
  std::optional<bool> ParallelTools{};
  std::optional<int64_t> MaxToolCalls;
  std::string PreviousResponseID{};
  /// Stored response items (raw JSON) to send again instead of the conversation.
  std::vector<std::string> ReplayItems{};
  /// Do not attach a server-side conversation.
  bool SuppressConversation = false;
  /// Called once for every response the provider has finished reading, on its stream
  /// thread.
  std::function<void(const provider::ResponseArchive&)> ResponseArchive;
};

void to_json(ordered_json& j, const ResponseOptions& v);
Status ReadOver(const ordered_json& j, ResponseOptions& v);

/// One request to a provider (in memory only).
struct ChatParams {
  /// The conversation, oldest first.
  std::vector<Message> Messages{};
  std::vector<ToolDefinition> Tools{};
  std::string SystemPrompt{};
  provider::ThinkingLevel ThinkingLevel{};
  /// Output-token limit; 0 leaves it to the adapter.
  int64_t MaxTokens = 0;
  /// Sampling settings; absent means not sent.
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::string ModelID{};
  /// Closing it asks the adapter to stop; the stream then ends with an error event whose
  /// stop reason is "aborted".
  AbortSignal Abort{};
  std::optional<provider::ResponseOptions> ResponseOptions{};
};

}  // namespace quarn::provider
