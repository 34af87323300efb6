// `mcp.json`: the MCP servers to connect to, in the configuration folder (GlobalMCPPath) and
// in a project's `.quarn` folder (built with ProjectPathFor). Not cached; no locks: callers
// load, change and save their own record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::config {

struct MCPNameValue {
  std::string Name;   // "name"
  std::string Value;  // "value"
};

struct MCPServer {
  std::string Name;
  std::string Type;  // "stdio" (also when empty after NormalizeMCPConfig), "http", "sse"
  std::string Command;
  std::string URL;
  std::string MessageURL;  // "messageUrl"
  std::vector<std::string> Args;
  std::optional<bool> Enabled;  // absent: enabled
  std::vector<MCPNameValue> Headers;
  std::vector<MCPNameValue> Env;
};

struct MCPConfig {
  std::vector<MCPServer> MCPServers;  // "mcpServers"
};

/// `mcp.json` in the configuration folder.
std::string GlobalMCPPath();

/// Reads the list at `path`. A read failure is returned unchanged (so kNotExist tells a
/// missing file from a broken one); a document that does not decode gives
/// "parse MCP config: %w".
Result<MCPConfig> LoadMCPConfig(std::string_view path);

/// Trims each server's name and type and makes an empty type "stdio"; nothing else changes.
void NormalizeMCPConfig(MCPConfig* config);

/// The document SaveMCPConfig writes: {"mcpServers": [...]} with empty members left out,
/// and {} for an empty list.
ordered_json MCPConfigToJSON(const MCPConfig& config);

/// Replaces `path` atomically with the list (null saves an empty one), synced to disk:
/// mode 0600, its folder created 0755. Errors: "create MCP config dir: %w", "replace MCP
/// config: %w".
Status SaveMCPConfig(std::string_view path, const MCPConfig* config);

}  // namespace quarn::config
