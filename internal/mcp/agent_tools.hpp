// Connected MCP servers as agent tools: every tool, resource and prompt a server offers
// becomes one tool of the session's registry, named "mcp_<server>_<tool>".
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcp/client.hpp"
#include "internal/provider/message.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::mcp {

/// Longest tool name sent to a provider (OpenAI-style APIs refuse longer ones).
inline constexpr size_t kMaxToolNameLength = 64;

/// Connects `servers` in order, then lists and registers each one's tools, resources and
/// prompts into `registry` (required). A duplicate name, a failed connection or listing
/// closes every client of this call and returns the error; tools registered for earlier
/// servers stay, and fail because their client is closed. Blocks the caller's thread.
[[nodiscard]] Result<std::vector<std::shared_ptr<Client>>> ConnectServers(
    const Context& ctx, const std::vector<config::MCPServer>& servers,
    const std::shared_ptr<tools::Registry>& registry, const Callbacks& callbacks,
    const Limits& limits = {});

/// ASCII letters and digits kept, every other character (each invalid byte too) one "_",
/// outer "_" removed; "tool" when nothing is left.
std::string SanitizeToolName(std::string_view name);

/// `name`, capped at 64 characters (55 characters, "_", 8 hex digits of its SHA-256), and
/// then made unused in `used` with "_2", "_3", … (the stem shortened to keep 64). Does not
/// add the result to `used`.
std::string uniqueToolName(std::string_view name, const std::set<std::string>& used);

/// Tool output of MCP content: the text parts joined by "\n", and prepared images (at most
/// 4) under `client`'s image policy (the base policy without a client). `Contents` is empty
/// when no image was kept.
struct ProjectedContent {
  std::string Text;
  std::vector<provider::ContentBlock> Contents;
};
ProjectedContent projectMCPContent(const Client* client, const std::vector<ContentBlock>& blocks);

/// The text form of blocks (error texts of tool results, prompt messages).
std::string mcpContentToText(const std::vector<ContentBlock>& blocks);

/// "512B", "1.5KB", "2.0MB".
std::string mcpFormatBytes(int64_t bytes);

/// The three adapters, for tests and for callers that register a single tool.
std::shared_ptr<tools::Tool> newMCPTool(std::shared_ptr<Client> client, ToolInfo info,
                                        std::set<std::string>& used);
std::shared_ptr<tools::Tool> newMCPResourceTool(std::shared_ptr<Client> client, ResourceInfo info,
                                                std::set<std::string>& used);
std::shared_ptr<tools::Tool> newMCPPromptTool(std::shared_ptr<Client> client, PromptInfo info,
                                              std::set<std::string>& used);

}  // namespace quarn::mcp
