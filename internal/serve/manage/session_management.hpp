// The side bar's edits of one session: POST "/api/sessions/{id}/title" and PATCH
// "/api/sessions/{id}/metadata" (project and pin). An absent or null metadata member keeps
// the stored value; an empty "projectId" takes the session out of its project.
#pragma once

#include <string_view>

#include "internal/serve/manage/handlers.hpp"

namespace quarn::serve::manage {

/// True for a session path whose last segment, one trailing "/" ignored, is "title" or
/// "metadata", however deep.
bool isSessionManagementPath(std::string_view path);
/// Exactly two segments or 400 "invalid session route"; 503 "server not ready" without the
/// API server; the session's list row on success.
void handleSessionManagementUpdate(const handlerContext& ctx, httpserver::ResponseWriter& w,
                                   const httpserver::Request& r);

}  // namespace quarn::serve::manage
