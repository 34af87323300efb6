// What a file tool may open: a path that names a FIFO, a socket or a device is refused
// before anything opens it, since reading one can block for ever or never end.
#pragma once

#include <string>

#include "internal/util/error.hpp"

namespace quarn::tools {

/// Refuses `path` when it exists (links followed) and is neither a regular file nor a
/// folder: "path is not a regular file: <path>". A missing path, a folder or a status failure
/// pass, so that callers report those as they always have. Only stats the path.
[[nodiscard]] Status RefuseSpecialFile(const std::string& path);

}  // namespace quarn::tools
