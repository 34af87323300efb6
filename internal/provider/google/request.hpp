// How one chat becomes one streamGenerateContent request: the endpoint and its Vertex
// rewrite, authentication, and the JSON body (contents, function declarations, generation
// settings with the thinking budget and media resolution).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/chat.hpp"
#include "internal/provider/google/adapter.hpp"
#include "internal/provider/message.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider::google {

struct googleInlineData {
  std::string mimeType{};
  std::string data{};
};

struct googleFunctionCall {
  std::string id{};
  std::string name{};
  std::string args{};  // raw JSON
};

struct googleFunctionResponse {
  std::string id{};
  std::string name{};
  ordered_json response = ordered_json::object();
};

struct googlePart {
  std::string text{};
  bool thought = false;
  std::string thoughtSignature{};
  std::optional<googleInlineData> inlineData{};
  std::optional<googleFunctionCall> functionCall{};
  std::optional<googleFunctionResponse> functionResponse{};
};

struct googleContent {
  std::string role{};
  std::vector<googlePart> parts{};
};

struct googleFunctionDeclaration {
  std::string name{};
  std::string description{};
  std::string parameters{};  // raw JSON schema
};

struct googleTool {
  std::vector<googleFunctionDeclaration> functionDeclarations{};
};

struct googleThinkingConfig {
  int64_t thinkingBudget = 0;
  bool includeThoughts = false;
};

struct googleGenerationConf {
  int64_t maxOutputTokens = 0;
  std::optional<double> temperature{};
  std::optional<double> topP{};
  std::string mediaResolution{};
  std::optional<googleThinkingConfig> thinkingConfig{};
};

/// The request body, keys written in this order.
struct googleRequest {
  std::optional<googleContent> systemInstruction{};
  /// Written as null when empty.
  std::vector<googleContent> contents{};
  std::vector<googleTool> tools{};
  std::optional<googleGenerationConf> generationConfig{};
  std::string cachedContent{};
};

void to_json(ordered_json& j, const googlePart& v);
void to_json(ordered_json& j, const googleContent& v);
void to_json(ordered_json& j, const googleRequest& v);

/// The model id of a request: the params' own, else the first model's, else
/// "gemini-2.5-flash".
std::string requestModelID(const Adapter& adapter, const ChatParams& params);
googleRequest buildRequest(const Adapter& adapter, const ChatParams& params);
std::string encodeRequest(const googleRequest& request);

/// Content type, Accept, User-Agent, then the key ("Authorization: Bearer" for a Vertex
/// OAuth token, else "x-goog-api-key"), then the configured headers over them.
void setHeaders(const Adapter& adapter, HttpRequest& req);
/// The key is a Google OAuth 2.0 access token (by its public prefix).
bool isGoogleOAuthToken(std::string_view key);
/// base/<model>:streamGenerateContent?alt=sse, the "models/" prefix of the id dropped.
std::string streamEndpoint(const Adapter& adapter, std::string_view model_id);
/// The base URL for a Vertex API key: the global publisher path unless the base already is
/// a publisher path.
std::string vertexAPIKeyBaseURL(std::string_view base);

std::vector<googleContent> convertMessages(const std::vector<Message>& messages);
/// One "user" content for the tool results from `start` on: the function responses, then
/// the images they carried. Sets `next` to the first message after the run.
googleContent convertToolResultRun(const std::vector<Message>& messages, size_t start,
                                   size_t* next);
std::string googleToolResultText(const Message& message);
/// The id to send for a call: empty for ids this system generated, else trimmed.
std::string googleWireCallID(std::string_view id);
googleGenerationConf generationConfig(const ChatParams& params, const Model* model);
int64_t thinkingBudget(std::string_view level);
std::string googleMediaResolution(const std::vector<Message>& messages);

}  // namespace quarn::provider::google
