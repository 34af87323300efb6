// The LLM backend an embedder supplies: its models, one request and the stream that answers it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.hpp"
#include "internal/util/channel.hpp"

namespace quarn::sdk {

/// The kind of a stream event. There is no thinking-signature event in this stream.
enum class StreamEventType : int {
  kTextDelta = 1,
  kThinkDelta = 2,
  /// One complete tool call in ToolCall.
  kToolCall = 3,
  kUsage = 4,
  /// The answer is complete: StopReason, Attachments.
  kDone = 5,
  /// The answer failed: Error, StopReason ("aborted" when the request was stopped).
  kError = 6,
  kHostedItem = 7,
  /// A retry is coming: RetryAttempt (1-based), RetryMaxAttempts, RetryAfterMS.
  kRetry = 8,
};

struct StreamEvent {
  StreamEventType Type = StreamEventType::kTextDelta;
  std::string TextDelta;
  std::string ThinkDelta;
  std::optional<ToolCallBlock> ToolCall;
  std::optional<sdk::HostedItem> HostedItem;
  std::optional<sdk::Usage> Usage;
  std::string StopReason;
  std::optional<sdk::Error> Error;
  int64_t RetryAttempt = 0;
  int64_t RetryMaxAttempts = 0;
  int64_t RetryAfterMS = 0;
  std::vector<Attachment> Attachments;
};

/// The answer to one Chat. The provider alone sends on it and closes it after the last event.
using StreamEventQueue = std::shared_ptr<quarn::Channel<StreamEvent>>;

/// One request to the provider.
struct ChatParams {
  std::vector<sdk::Message> Messages;
  std::vector<ToolDefinition> Tools;
  std::string SystemPrompt;
  sdk::ThinkingLevel ThinkingLevel;
  int64_t MaxTokens = 0;  // 0 leaves it to the provider
  std::string ModelID;
  /// Ends when the agent is aborted and the request should stop; absent when the request
  /// cannot be stopped that way (the Chat context still applies).
  std::optional<Context> Abort;
};

/// Per-model wire switches; an absent optional flag leaves the provider's default. The only
/// record of the API with a JSON form (every key left out when empty).
struct ModelCompat {
  std::string ThinkingFormat;
  bool RequiresReasoningContentOnAssistant = false;
  bool ForceAdaptiveThinking = false;
  std::optional<bool> SupportsDeveloperRole;
  std::optional<bool> SupportsStore;
  std::optional<bool> SupportsReasoningEffort;
  std::optional<bool> SupportsStrictMode;
  std::string MaxTokensField;
  std::optional<bool> DisableSamplingParams;
  std::optional<bool> SupportsCacheControlOnTools;
  std::optional<bool> SupportsLongCacheRetention;
  bool SendSessionAffinityHeaders = false;
  std::optional<bool> SupportsEagerToolInputStreaming;
  friend bool operator==(const ModelCompat&, const ModelCompat&) = default;
};

void to_json(quarn::ordered_json& j, const ModelCompat& compat);
/// Reads the keys present over `compat` (keys matched without regard to case).
Status ReadOver(const quarn::ordered_json& j, ModelCompat& compat);

struct ModelInfo {
  std::string ID;
  std::string Name;
  std::string Provider;
  bool Reasoning = false;
  /// Accepted input kinds: "text", "image", ...
  std::vector<std::string> Input;
  int64_t ContextWindow = 0;
  int64_t MaxTokens = 0;
  std::optional<ModelCompat> Compat;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

/// An LLM backend. The agent calls Chat from its run thread, and several agents may share one
/// provider, so every member must be safe from any thread.
class Provider {
 public:
  virtual ~Provider() = default;
  /// Starts one answer and returns its queue at once; the provider closes the queue when the
  /// answer ends (it must, or the run waits forever). Failures arrive as one error event.
  virtual StreamEventQueue Chat(const Context& ctx, const ChatParams& params) = 0;
  /// The model of `id`, or nothing.
  virtual std::optional<ModelInfo> GetModel(const std::string& id) const = 0;
  /// Every model, in the provider's order; read once when an agent is built.
  virtual std::vector<ModelInfo> Models() const = 0;
  /// The provider's id.
  virtual std::string Name() const = 0;
};

}  // namespace quarn::sdk
