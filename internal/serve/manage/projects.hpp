// "/api/projects": the named groups the web UI's side bar files sessions into, kept in the
// sessions database of the runtime's session directory.
#pragma once

#include <memory>

#include "internal/serve/manage/handlers.hpp"

namespace quarn::serve::manage {

/// GET lists ({"projects": [...]}, never null), POST creates (201).
httpserver::Handler handleProjects(std::shared_ptr<const handlerContext> ctx);
/// "/api/projects/{id}": PATCH renames, DELETE removes (204, also for an unknown id). The id
/// is the rest of the path, "/" kept, without further decoding.
httpserver::Handler handleProjectByID(std::shared_ptr<const handlerContext> ctx);

}  // namespace quarn::serve::manage
