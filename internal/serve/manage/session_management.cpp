/*
 * Serves the title and metadata edits of one session. The path is split into an id and an action,
 * the action and the method pick a branch, the body is decoded, and the API server makes the
 * change and returns the row that is sent back. The route is checked first, then the server, then
 * the body, and a pair of action and method that fits neither branch ends in 405.
 */
#include "internal/serve/manage/session_management.hpp"

#include <vector>

#include "internal/serve/manage/request_input.hpp"
#include "internal/session/projects.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

constexpr std::string_view kManagedSessionPrefix = "/api/sessions/";

// The segments are views into the caller's path, so they must not outlive it.
// "/api/sessions/s1/title/" gives "s1" and "title"; an empty rest gives one empty segment, not
// none.
std::vector<std::string_view> ManagedSessionSegments(std::string_view path) {
  if (path.starts_with(kManagedSessionPrefix)) path.remove_prefix(kManagedSessionPrefix.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // For the last segment slash is npos, and substr cuts the oversized count to the end of the
    // path.
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool isSessionManagementPath(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return path.ends_with("/title") || path.ends_with("/metadata");
}

void handleSessionManagementUpdate(const handlerContext& ctx, ResponseWriter& w, const Request& r) {
  auto segments = ManagedSessionSegments(r.path);
  if (segments.size() != 2 || segments[0].empty()) {
    return writeJSONError(w, 400, "invalid session route");
  }
  openaiapi::Server* server = ctx.server;
  if (!server) return writeJSONError(w, 503, "server not ready");
  const std::string id(segments[0]);
  if (segments[1] == "title" && r.method == "POST") {
    auto body = decodeBodyObject(r.body);
    if (!body) return writeJSONError(w, 400, "invalid JSON");
    auto title = stringMember(*body, "title");
    if (!title) return writeJSONError(w, 400, "invalid JSON");
    auto info = server->SetSessionTitle(id, title->value_or(""));
    if (!info) return writeJSONError(w, 400, info.error());
    return writeJSON(w, 200, ordered_json(*info));
  }
  if (segments[1] == "metadata" && r.method == "PATCH") {
    auto body = decodeBodyObject(r.body);
    if (!body) return writeJSONError(w, 400, "invalid JSON");
    auto project = stringMember(*body, "projectId");
    auto pinned = boolMember(*body, "pinned");
    if (!project || !pinned) return writeJSONError(w, 400, "invalid JSON");
    const std::string dir = ctx.rt ? ctx.rt->sessionDir : std::string();
    auto stored = quarn::session::GetSessionMetadata(dir, id);
    if (!stored) return writeJSONError(w, 500, stored.error());
    quarn::session::SessionMetadata meta = *stored;
    // The outer level is empty for a bad member, refused above; the inner one tells whether a
    // value was sent. {"pinned": true} leaves ProjectID as stored, while an empty "projectId" is a
    // value and overwrites it.
    if (*project) meta.ProjectID = **project;
    if (*pinned) meta.Pinned = **pinned;
    auto info = server->SetSessionMetadata(id, meta);
    if (!info) return writeJSONError(w, 400, info.error());
    return writeJSON(w, 200, ordered_json(*info));
  }
  w.WriteHeader(405);
}

}  // namespace quarn::serve::manage
