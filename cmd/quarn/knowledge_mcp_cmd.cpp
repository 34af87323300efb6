// The knowledge search MCP server behind `knowledge-mcp serve`.
#include "cmd/quarn/serve_cmd.hpp"
#include "internal/agentruntime/knowledge/mcp_handler.hpp"
#include "internal/mcp/server.hpp"

namespace quarn::cli {

KnowledgeMCPRunner KnowledgeMCPServer() {
  return [](const std::string& session_dir, const std::vector<std::string>& ids, std::istream& in,
            std::ostream& out) -> Status {
    auto handler = QUARN_TRY(agentruntime::knowledge::NewKnowledgeMCPHandler(session_dir, ids));
    // Serving ends with the input; nothing else stops it.
    return mcp::ServeStdio(Context::Background(), in, out, handler.get());
  };
}

}  // namespace quarn::cli
