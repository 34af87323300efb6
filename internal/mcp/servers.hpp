// Which MCP servers a session connects: the global `mcp.json`, then the project's, with the
// configuration template's example entries left out.
#pragma once

#include <string_view>
#include <vector>

#include "internal/config/mcp.hpp"
#include "internal/util/error.hpp"

namespace quarn::mcp {

/// The host of the configuration template's example URLs. An entry whose `url` or
/// `messageUrl` contains it is an unedited example and is never connected.
inline constexpr std::string_view kTemplateHost = "your-mcp-server.example.com";
/// The template's example command and secret.
inline constexpr std::string_view kTemplateCommand = "/absolute/path/to/mcp-server";
inline constexpr std::string_view kTemplateToken = "fill-token";

/// The switch that lets commands from configuration files run (also "!command" keys).
inline constexpr const char* kAllowShellConfigEnv = "LOOMCRAFTS_ALLOW_SHELL_CONFIG";

/// True for an example entry of the configuration template (blank name, the example command,
/// host or token).
bool isTemplateServer(const config::MCPServer& server);

/// The servers to connect for `work_dir`: the enabled, non-template entries of the global
/// file and then of `<work_dir>/.quarn/mcp.json`, in file order. A project entry replaces
/// the global entry of the same name in its place. A stdio server that only the project
/// file defines (no global entry with the same command, args and env) is started only for a
/// trusted project or with LOOMCRAFTS_ALLOW_SHELL_CONFIG=1; otherwise it is left out with one
/// "Warning: " line. A missing file contributes nothing; any other failure is "load MCP config
/// <path>: <cause>". Reads files only; safe from any thread.
Result<std::vector<config::MCPServer>> LoadConfiguredServers(std::string_view work_dir);

}  // namespace quarn::mcp
