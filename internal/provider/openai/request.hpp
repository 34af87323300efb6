// How one chat becomes one chat-completions request: the wire records, the vendor dialects of
// thinking and token limits, media parts, image limits and the repair of tool results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/openai/adapter.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider::openai {

struct openAIImage {
  std::string url{};
  std::string detail{};
  friend bool operator==(const openAIImage&, const openAIImage&) = default;
};

struct openAIInputAudio {
  std::string data{};
  std::string format{};
  friend bool operator==(const openAIInputAudio&, const openAIInputAudio&) = default;
};

struct openAIVideo {
  std::string url{};
  friend bool operator==(const openAIVideo&, const openAIVideo&) = default;
};

struct openAIContentBlock {
  std::string type{};
  std::string text{};
  std::optional<openAIImage> image_url{};
  std::optional<openAIInputAudio> input_audio{};
  std::optional<openAIVideo> video_url{};
  friend bool operator==(const openAIContentBlock&, const openAIContentBlock&) = default;
};

struct openAIToolFunction {
  std::string name{};
  /// Raw JSON text of the arguments; sent as a JSON string holding that text.
  std::string arguments{};
};

struct openAIToolCall {
  std::string id{};
  int64_t index = 0;
  std::string type{};
  openAIToolFunction function{};
};

/// Content is absent (null), a string, or a list of parts.
using openAIContent = std::variant<std::monostate, std::string, std::vector<openAIContentBlock>>;

struct openAIMessage {
  std::string role{};
  openAIContent content{};
  std::optional<std::string> reasoning_content{};
  std::vector<openAIToolCall> tool_calls{};
  std::string tool_call_id{};
  std::string name{};
};

struct openAITool {
  std::string name{};
  std::string description{};
  std::string parameters{};  // raw JSON Schema; null when empty
};

/// The request body, keys written in this order.
struct openAIRequest {
  std::string model{};
  std::vector<openAIMessage> messages{};
  std::vector<openAITool> tools{};
  std::optional<bool> parallel_tool_calls{};
  int64_t max_tokens = 0;
  int64_t max_completion_tokens = 0;
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::string reasoning_effort{};
  std::optional<std::string> thinking{};  // the "type" of the thinking record
  std::optional<bool> enable_thinking{};
  int64_t thinking_budget = 0;
};

void to_json(ordered_json& j, const openAIContentBlock& v);
void to_json(ordered_json& j, const openAIToolCall& v);
void to_json(ordered_json& j, const openAIMessage& v);
void to_json(ordered_json& j, const openAIRequest& v);

/// The model of a chat: its id, the requested one or else the first the provider lists, and
/// the provider's model of that id (null when it lists none).
struct ChatModel {
  std::string id;
  ModelPtr model;
};
/// "no models available from provider %q" when there is no id.
Result<ChatModel> chatModel(const Adapter& adapter, const ChatParams& params);
/// The request body for `params` (the model id already chosen; `model` may be null).
openAIRequest buildRequest(const Adapter& adapter, const ChatParams& params,
                           const std::string& model_id, const Model* model);
/// The encoded body.
std::string encodeRequest(const openAIRequest& request);
/// The headers of a streamed request (chat completions or Responses): JSON in, an event
/// stream out, the key as a bearer token, then the configured headers.
void setStreamRequestHeaders(const Adapter& adapter, HttpRequest& req);

std::vector<openAIMessage> convertMessages(const Adapter& adapter, bool reasoning_content,
                                           const ChatParams& params);
/// Every counted tool call gets exactly one result right after its assistant message (a
/// generated error result when it has none); stray results are dropped.
std::vector<Message> normalizeToolResultSequence(const std::vector<Message>& history);
/// The image cap for a request; 0 or less means none.
int64_t maxImagesPerRequestForRequest(const Adapter& adapter, const ChatParams& params);
/// The oldest images past `cap` become "[image omitted: provider image limit]" text blocks.
std::vector<Message> limitImageHistory(const std::vector<Message>& history, int64_t cap);
std::optional<openAIImage> openAIImagePart(const Adapter& adapter, const ImageContent* image);
std::optional<openAIInputAudio> openAIInputAudioPart(const AudioContent* audio);
std::string audioInputFormat(const AudioContent& audio);
bool supportsImageDetail(const Adapter& adapter);
std::string normalizeImageDetail(std::string_view detail);
/// "max_completion_tokens", a compat-given field name, or empty.
std::string maxTokensField(const Model* model);
bool isMaxTokensUnsupportedResponse(std::string_view body);
std::string thinkingFormatForModel(const Adapter& adapter, const Model* model);
bool isQwenModel(std::string_view model_id);
bool isDeepSeekV41Model(std::string_view model_id);
bool isDoubaoSeedModel(std::string_view model_id);
bool requiresReasoningContentOnAssistant(const Adapter& adapter, const Model* model);

/// The tool-call arguments of a streamed delta: null is empty, a string its content, any
/// other JSON value its text; nothing for anything else.
std::optional<std::string> readToolArguments(const ordered_json& value);

}  // namespace quarn::provider::openai
