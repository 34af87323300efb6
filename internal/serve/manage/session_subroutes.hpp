// The management API's share of "/api/sessions/": the title, metadata, expert and MCP
// sub-routes of a session. Every other session path goes on to the API server's own session routes.
#pragma once

#include <memory>

#include "internal/serve/manage/handlers.hpp"

namespace quarn::serve::manage {

/// The handler of the "/api/sessions/" subtree.
httpserver::Handler handleSessionSubRoutes(std::shared_ptr<const handlerContext> ctx);

}  // namespace quarn::serve::manage
