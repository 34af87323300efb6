// The chat-completions stream as a provider sends it: SSE frames for text, tool calls, the
// finish reason, usage and the end marker, and handlers that answer with them.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::testsupport {

std::string Chunk(const ordered_json& j);
std::string TextChunk(std::string_view text);
std::string ToolCallChunk(std::string_view id, std::string_view name, const ordered_json& args);
std::string Finish(std::string_view reason);

/// A usage frame (12 prompt tokens, 3 completion tokens).
extern const std::string kUsage;
extern const std::string kDoneFrame;

/// One text answer, finished with "stop".
Handler Answer(std::string text);
/// One call of `name` with `args`, finished with "tool_calls".
Handler CallTool(std::string name, ordered_json args);

}  // namespace quarn::testsupport
