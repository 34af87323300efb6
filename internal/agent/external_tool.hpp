// An embedder's tool as one of the registry's tools.
#pragma once

#include <memory>
#include <vector>

#include "agent/tool.hpp"
#include "internal/provider/message.hpp"
#include "internal/tools/tool.hpp"

namespace quarn::agent {

/// Wraps `inner` (never null) so that the agent loop offers and runs it like a built-in tool.
/// A result marked IsError fails the call with its text ("tool reported an error" when it has
/// none).
std::shared_ptr<tools::Tool> NewExternalToolAdapter(std::shared_ptr<sdk::ExternalTool> inner);

/// The blocks of an external tool's result as the model receives them: type, text, thinking,
/// signature and image are kept; tool calls, audio, video, files and cache markers are
/// dropped from each block, which keeps its type.
std::vector<provider::ContentBlock> contentBlocksToProvider(
    const std::vector<sdk::ContentBlock>& blocks);

}  // namespace quarn::agent
