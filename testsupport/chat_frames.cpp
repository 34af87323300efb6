/*
 * Builds the JSON of each frame and has Chunk wrap it as one SSE event; the two handlers then list
 * the frames in stream order: content, finish reason, usage, end marker.
 */
#include "testsupport/chat_frames.hpp"

namespace quarn::testsupport {

std::string Chunk(const ordered_json& j) { return "data: " + WriteJSON(j) + "\n\n"; }

std::string TextChunk(std::string_view text) {
  return Chunk({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}});
}

std::string ToolCallChunk(std::string_view id, std::string_view name, const ordered_json& args) {
  // The arguments travel as a string that holds JSON, so they are serialised here and escaped
  // again by Chunk: {"a":1} goes out as "{\"a\":1}".
  ordered_json call = {{"index", 0},
                       {"id", id},
                       {"type", "function"},
                       {"function", {{"name", name}, {"arguments", WriteJSON(args)}}}};
  return Chunk({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
}

std::string Finish(std::string_view reason) {
  return Chunk({{"choices",
                 {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", reason}}}}});
}

// Built during static initialisation, so a static object in another source file must not count on
// it being set yet.
const std::string kUsage =
    Chunk({{"choices", ordered_json::array()},
           {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}});
const std::string kDoneFrame = "data: [DONE]\n\n";

Handler Answer(std::string text) {
  return SseChunks({TextChunk(text), Finish("stop"), kUsage, kDoneFrame});
}

Handler CallTool(std::string name, ordered_json args) {
  return SseChunks({ToolCallChunk("call_1", name, args), Finish("tool_calls"), kUsage, kDoneFrame});
}

}  // namespace quarn::testsupport
