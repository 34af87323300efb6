// The JSON records of POST /v1/chat/completions: the request a client sends, the single answer
// document, the chunks of a streamed answer and the completion id. Requests are read leniently
// about key case and unknown keys but strictly about types; answers are written with the
// project's JSON writer so that key order and escapes are stable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/serve/openaiapi/transcript.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi::completions {

struct RequestImageURL {
  std::string URL, Detail;
};
struct RequestImageData {
  std::string Data, MimeType, Detail;
};
struct RequestInputAudio {
  std::string Data, Format;
};
struct RequestVideoURL {
  std::string URL;
};

struct RequestContentPart {
  std::string Type;
  std::string Text;
  std::optional<RequestImageURL> ImageURL;
  std::optional<RequestImageData> Image;
  std::optional<RequestInputAudio> InputAudio;
  std::optional<RequestVideoURL> VideoURL;
};

struct RequestMessage {
  std::string Role{};
  /// Always text: the string as sent, or the non-empty text parts joined with "\n".
  std::string Content{};
  /// Only when "content" was an array; never written.
  std::vector<RequestContentPart> ContentParts{};
  std::string Name{};
};

struct ChatCompletionRequest {
  std::string Model;
  std::vector<RequestMessage> Messages;
  bool Stream = false;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  int64_t MaxTokens = 0;
  bool Background = false;
};

/// One message object. Errors: the field errors of role and name, and "content must be a
/// string or content array".
[[nodiscard]] Status UnmarshalJSON(const ordered_json& raw, RequestMessage& out);
/// The request from an already parsed body; a key of the wrong type fails the whole body.
[[nodiscard]] Result<ChatCompletionRequest> decodeChatCompletionRequest(const ordered_json& body);

/// The request as it is fingerprinted: parts never appear, array content as its joined text.
ordered_json encodeRequest(const ChatCompletionRequest& req);
ordered_json encodeRequestMessage(const RequestMessage& m);

struct ResponseMessage {
  std::string Role{}, Content{};
};

struct ChatCompletionChoice {
  int Index = 0;
  std::optional<ResponseMessage> Message{};
  std::optional<ResponseMessage> Delta{};
  std::optional<std::string> FinishReason{};
};

/// Both the document ("chat.completion") and a chunk ("chat.completion.chunk").
struct ChatCompletionResponse {
  std::string ID, Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<ChatCompletionChoice> Choices;
  std::optional<CompletionUsage> Usage;
};
using ChatCompletionChunk = ChatCompletionResponse;

void to_json(ordered_json& j, const ResponseMessage& m);
void to_json(ordered_json& j, const ChatCompletionChoice& c);
void to_json(ordered_json& j, const ChatCompletionResponse& r);

/// "chatcmpl-" and the Unix time in nanoseconds.
std::string newCompletionID();
/// Whole seconds since the Unix epoch.
int64_t unixNow();

}  // namespace quarn::serve::openaiapi::completions
