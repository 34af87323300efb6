// The MCP client as the session hub sees it: clients the hub owns and closes, and the connector
// that starts them and registers their tools. The connector comes with the hub's services
// bundle (the composition root's stand-in until the MCP client exists).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/mcp.hpp"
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

struct MCPCallbacks {
  std::function<void(const std::string& server, const std::string& method,
                     const std::string& params)>
      OnNotification;
  std::function<Result<std::string>(const Context& ctx, const std::string& server,
                                    const std::string& params)>
      OnSamplingCreateMessage;
};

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

/// The global list, then the project list under the work directory's `.quarn`; a missing file
/// is skipped, another failure is "load MCP config %s: %w"; only enabled entries.
Result<std::vector<config::MCPServer>> LoadConfiguredServers(const std::string& work_dir);

}  // namespace quarn::agentruntime::session
