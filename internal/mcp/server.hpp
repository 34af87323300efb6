// A minimal MCP server on a line stream: one JSON-RPC request per line in, one reply line out.
// It offers tools only, through a handler.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcp/rpc.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::mcp {

struct ServerTool {
  std::string Name;
  std::string Description;  // left out when empty
  std::string InputSchema;  // raw JSON
};

struct ServerContent {
  std::string Type;
  std::string Text;  // left out when empty
};

struct ServerToolResult {
  std::vector<ServerContent> Content;  // left out when empty
  bool IsError = false;                // left out when false
};

ordered_json ToJSON(const ServerTool& tool);
ordered_json ToJSON(const ServerToolResult& result);

/// What a tool provider implements. Called from the serving thread only.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  /// `name` is trimmed; `arguments` is raw JSON ("{}" when the request had none).
  virtual Result<ServerToolResult> CallTool(const Context& ctx, std::string_view name,
                                            std::string_view arguments) = 0;
  virtual Result<std::vector<ServerTool>> ListTools(const Context& ctx) = 0;
};

/// The reply object of one decoded request that has an id and a method.
ordered_json serveRequest(const Context& ctx, ServerHandler& handler, const RPCRequest& request);

/// Serves `in` line by line until it ends (no error). Errors: "MCP server handler is required",
/// "read MCP stdio request: %w", a failed write, or the context's error (noticed when the next
/// line arrives). Requests are handled strictly in order.
[[nodiscard]] Status ServeStdio(const Context& ctx, std::istream& in, std::ostream& out,
                                ServerHandler* handler);

}  // namespace quarn::mcp
