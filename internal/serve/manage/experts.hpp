// The expert bundles over HTTP: "/api/experts" and "/api/experts/{id}" (the experts seen
// from a session's work directory), and a session's bound expert under
// "/api/sessions/{id}/expert". Failures of the expert operations are answered by code only:
// their own texts may name paths of the machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/serve/manage/handlers.hpp"

namespace quarn::serve::manage {

/// 404 session_not_found, 409 expert_switch_requires_fork, 409 session_active, else 400
/// expert_invalid; the body {"error": code, "code": code}.
void writeExpertHTTPError(httpserver::ResponseWriter& w, const Error& err);

/// The one handler of "/api/experts" and "/api/experts/".
httpserver::Handler handleExperts(std::shared_ptr<const handlerContext> ctx);

/// "/api/sessions/{id}/expert" (GET, PATCH) and ".../expert/{expertId}" (GET). `segments` are
/// the path after "/api/sessions/" split at "/"; `session_id` is already decoded.
void handleSessionExpert(openaiapi::Server* server, const std::string& session_id,
                         const std::vector<std::string>& segments, httpserver::ResponseWriter& w,
                         const httpserver::Request& r);

}  // namespace quarn::serve::manage
