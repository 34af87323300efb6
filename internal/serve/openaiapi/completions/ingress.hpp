// Which message of a chat completion request becomes the run's input, which are the client's
// system instructions and which may seed an empty session; and the inline media of the input
// message turned into input items. Media come only inline (base64 or data URLs): a remote URL
// is refused, never fetched. Every payload is checked before anything is handed on.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/provider/message.hpp"
#include "internal/serve/openaiapi/completions/wire.hpp"

namespace quarn::serve::openaiapi::completions {

inline constexpr std::string_view kChatCompletionsOrigin = "api:chat-completions";

struct ParsedMessages {
  /// Empty role when the request holds no user message.
  RequestMessage LastUser;
  std::vector<std::string> SystemTexts;
  std::vector<RequestMessage> History;
};
ParsedMessages parseMessages(const std::vector<RequestMessage>& messages);

struct RunInput {
  std::string Text;
  std::vector<agentruntime::session::InputIngress> Items;
};
[[nodiscard]] Result<RunInput> requestRunInput(const RequestMessage& message);

/// Earlier user texts and assistant answers; media and other roles are dropped.
std::vector<provider::Message> convertHistoryMessages(const std::vector<RequestMessage>& history);

agentruntime::session::InputIngress requestMediaIngress(int64_t position, const std::string& kind,
                                                        const std::string& media_type,
                                                        std::string bytes);
/// (media type, bytes) of an audio or video payload.
[[nodiscard]] Result<std::pair<std::string, std::string>> decodeRequestMediaPayload(
    std::string_view payload, std::string_view kind, std::string_view default_media_type);
[[nodiscard]] Status validateMediaPayload(std::string_view kind, std::string_view media_type);
std::string audioFormatMimeType(std::string_view format);
[[nodiscard]] Result<std::pair<std::string, std::string>> decodeRequestImageDataURL(
    std::string_view url);
[[nodiscard]] Status validateImagePayload(std::string_view media_type, std::string_view data);

}  // namespace quarn::serve::openaiapi::completions
