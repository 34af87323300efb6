// The management routes of sessions: the list and identity endpoints and the one handler of
// the "/api/sessions/" subtree, which takes a path apart and hands it to its sub-route.
#pragma once

#include <memory>

#include "internal/serve/manage/handlers.hpp"
#include "internal/serve/manage/sessions/lifecycle.hpp"

namespace quarn::serve::manage {

/// GET /api/sessions: by scope, or one page of stored sessions with a positive limit.
httpserver::Handler handleSessions(std::shared_ptr<const handlerContext> ctx);
/// POST /api/session-id.
httpserver::Handler handleSessionID(std::shared_ptr<const handlerContext> ctx);
/// GET /api/capabilities.
httpserver::Handler handleCapabilities(std::shared_ptr<const handlerContext> ctx);
/// GET /api/session-bindings.
httpserver::Handler handleSessionBindings(std::shared_ptr<const handlerContext> ctx);
/// Every request under "/api/sessions/".
httpserver::Handler handleSessionByID(std::shared_ptr<const handlerContext> ctx);

/// The lifecycle service of one request or rotation, on the runtime's dispatcher, session
/// directory, identity locks and event publisher.
std::shared_ptr<SessionLifecycleService> newLifecycleService(const handlerContext& ctx);

/// Makes the lifecycle service's rotation the dispatcher's rotate handler, when a dispatcher
/// runs.
void installSessionRotation(const handlerContext& ctx);

/// The path after "/api/sessions/" without its outer slashes, split at every "/".
std::vector<std::string> sessionPathSegments(std::string_view path);

}  // namespace quarn::serve::manage
