// The MCP client as the session hub sees it: clients the hub owns and closes, and the connector
// that starts them and registers their tools. The connector comes with the hub's services
// bundle (the composition root gives MCPClientConnector).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/mcp.hpp"
#include "internal/mcp/callbacks.hpp"
#include "internal/mcp/servers.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::tools {
class Registry;
}

namespace quarn::agentruntime::session {

/// One connected MCP server. Close is called once, without the hub's lock.
class MCPClient {
 public:
  virtual ~MCPClient() = default;
  virtual void Close() = 0;
};

using MCPCallbacks = mcp::Callbacks;

/// Starts one client per server in order and registers its tools, resources and prompts into
/// the registry; on any failure closes every client it started and returns the error.
using MCPConnector = std::function<Result<std::vector<std::shared_ptr<MCPClient>>>(
    const Context& ctx, const std::vector<config::MCPServer>& servers,
    const std::shared_ptr<tools::Registry>& registry, const MCPCallbacks& callbacks)>;

/// Runs `connector` over the servers: "duplicate MCP server name %q" for a repeated name,
/// nothing for no servers, "MCP client support is not available" without a connector.
Result<std::vector<std::shared_ptr<MCPClient>>> ConnectServers(
    const MCPConnector& connector, const Context& ctx,
    const std::vector<config::MCPServer>& servers, const std::shared_ptr<tools::Registry>& registry,
    const MCPCallbacks& callbacks);

/// The servers of the global and the project `mcp.json` (see mcp::LoadConfiguredServers).
using mcp::LoadConfiguredServers;

/// The connector of the MCP client: each server's client, closed by the hub.
MCPConnector MCPClientConnector();

}  // namespace quarn::agentruntime::session
