/*
 * Sorts requests under the sessions prefix between this API's own handlers and the API server. The
 * returned handler tests for title and metadata paths first, then splits the path and looks at its
 * second segment. Expert and MCP routes stay here, with the session id decoded once before use;
 * other paths go to the server, or get a 404 when the context has none.
 */
#include "internal/serve/manage/session_subroutes.hpp"

#include <string>
#include <vector>

#include "internal/serve/manage/experts.hpp"
#include "internal/serve/manage/memory_mcp.hpp"
#include "internal/serve/manage/request_input.hpp"
#include "internal/serve/manage/session_management.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSONError;

namespace {

constexpr std::string_view kSessionsPrefix = "/api/sessions/";

// The path after the prefix without its outer slashes, split at every "/" (empty segments
// between two slashes count).
std::vector<std::string> SessionPathSegments(std::string_view path) {
  if (path.starts_with(kSessionsPrefix)) path.remove_prefix(kSessionsPrefix.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // For the last segment slash is npos, and substr clamps the oversized count to the end of the
    // path.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Expert paths match at any depth, while MCP needs exactly two segments: "abc/mcp" matches and
// "abc/mcp/x" is left to the server.
bool IsManagementSessionRoute(const std::vector<std::string>& segments) {
  if (segments.size() < 2) return false;
  return segments[1] == "expert" || (segments.size() == 2 && segments[1] == "mcp");
}

}  // namespace

httpserver::Handler handleSessionSubRoutes(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (isSessionManagementPath(r.path)) return handleSessionManagementUpdate(*ctx, w, r);
    auto segments = SessionPathSegments(r.path);
    if (!IsManagementSessionRoute(segments)) {
      if (ctx->server) return ctx->server->handleSessionState(w, r);
      return writeJSONError(w, 404, "not found");
    }
    auto id = unescapePathSegment(segments[0]);
    if (!id) return writeJSONError(w, 400, "invalid session ID");
    if (id->empty()) return writeJSONError(w, 400, "session ID required");
    if (segments[1] == "expert") return handleSessionExpert(ctx->server, *id, segments, w, r);
    handleSessionMCPConfig(w, r, ctx->manager.get(), *id);
  };
}

}  // namespace quarn::serve::manage
