// The memory and MCP editors of the web UI: "/api/memory" (the memory file agents read),
// "/api/mcp" (the global `mcp.json`) and "/api/sessions/{id}/mcp" (the `.quarn/mcp.json` of
// the session's work directory). Every request reads the files afresh; saving an MCP list
// touches no running session.
#pragma once

#include <memory>
#include <string>

#include "internal/config/mcp.hpp"
#include "internal/serve/manage/handlers.hpp"

namespace quarn::serve::manage {

/// GET reads, PUT {"content"} replaces the whole file (atomically, through the memory store);
/// with the feature off GET answers {"enabled": false, "content": ""} and PUT 403.
httpserver::Handler handleMemory(std::shared_ptr<const handlerContext> ctx);
/// handleMCPConfigAtPath on GlobalMCPPath().
httpserver::Handler handleMCPConfig();
/// GET and PUT of one `mcp.json`; a failed save leaves the old file.
void handleMCPConfigAtPath(httpserver::ResponseWriter& w, const httpserver::Request& r,
                           const std::string& path);
/// The list at `path`, normalised; a missing file is an empty list.
[[nodiscard]] Result<quarn::config::MCPConfig> loadMCPConfig(const std::string& path);
/// Finds the session's work directory among the live sessions ("session not found" 404,
/// "active session ID is ambiguous" 400) and edits its project file.
void handleSessionMCPConfig(httpserver::ResponseWriter& w, const httpserver::Request& r,
                            activeSessionManager* manager, const std::string& session_id);

}  // namespace quarn::serve::manage
