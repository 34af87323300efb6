// Resolving symbolic links of paths that may not exist yet, and confinement checks built on it.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn {

/// `path` with every symbolic link resolved, as the system would follow them: an absolute,
/// clean path of an existing file. Errors keep the system's text, "lstat <path>: no such file
/// or directory" for a missing element or a dangling link (of kind kNotExist), "not a
/// directory" when an element is a regular file, "too many levels of symbolic links".
[[nodiscard]] Result<std::string> EvalSymlinks(std::string_view path);

/// `path` made absolute against the current directory and cleaned, with the symbolic links of
/// its longest existing ancestor resolved and the missing rest appended unchanged, so that a
/// file about to be created can be checked where it will really live. Errors: "no existing
/// ancestor", a status failure other than a missing path, or the link resolution's own error.
[[nodiscard]] Result<std::string> ResolvePathWithExistingSymlinks(std::string_view path);

/// True when `path` lies inside `root` (or is `root`) once both are resolved with
/// ResolvePathWithExistingSymlinks; a sibling such as /srv/allowed-2 of /srv/allowed is
/// outside. Either resolution's error is returned.
[[nodiscard]] Result<bool> IsWithinPath(std::string_view root, std::string_view path);

}  // namespace quarn
