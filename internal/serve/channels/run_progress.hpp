// The progress lines of a channel run: what a chat sees of a tool call or a retry.
#pragma once

#include <map>
#include <string>

#include "internal/agent/event.hpp"

namespace quarn::serve::channels {

/// The arguments of tool executions that started and have not ended, by call id.
using channelToolArgs = std::map<std::string, tools::ToolArgs>;

/// "↻ Retrying (2/5); waiting 2s..." and its variants.
std::string formatRetryProgress(const agent::Event& event);
/// "[bash]: ls ✅", "[read]: a.txt ❌", "[other] ✅"; empty for an event without a tool name.
std::string formatToolProgress(const tools::ToolArgs* args, const agent::Event& event);
/// The text cut to at most `max_bytes` at a character boundary, with "..." when cut.
std::string cutProgressText(const std::string& text, size_t max_bytes);

}  // namespace quarn::serve::channels
