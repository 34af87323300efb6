// Choosing a directory from the web UI: "/api/browse" lists the subdirectories of a
// directory inside the browse roots, and "/api/select-directory" opens the desktop's own
// folder dialog (zenity, kdialog or yad) on the machine serve runs on. Both confine what they
// show or return to the roots of the serve configuration, tested after every symbolic link
// is resolved. Nothing is kept between requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/serve/manage/handlers.hpp"

namespace quarn::serve::manage {

inline const ErrorKind kNativePickerUnavailable{"native directory picker is unavailable"};

/// The API work directory with a configuration; else the current directory, or ".".
std::string browseDefaultDir(const config::Config* cfg);
/// The nearest existing directory at or above `path`, links resolved; empty when none.
std::string nearestExistingBrowseDir(std::string_view path);
/// The one filesystem root, "/".
std::vector<std::string> browseFilesystemRoots();
/// The API section's list when present (even empty), else the security list when not empty,
/// else "/"; without a configuration the current directory. Each entry absolute, cleaned and
/// resolved. Errors: "directory browsing is disabled", "invalid browse root %q: %w",
/// "resolve working directory: %w".
[[nodiscard]] Result<std::vector<std::string>> browseAllowedRoots(const config::Config* cfg);
bool pathWithinAnyRoot(std::string_view path, const std::vector<std::string>& roots);

struct browseDir {
  std::string path;
  std::string parent;  // the directory itself when its parent is outside the roots
};
/// Errors: "invalid path: %w", "directory %q is not in allowed browse roots" (the path as
/// sent), and the roots' errors.
[[nodiscard]] Result<browseDir> resolveBrowseDir(const config::Config* cfg,
                                                 std::string_view requested);

httpserver::Handler handleBrowse(std::shared_ptr<const handlerContext> ctx);
/// Waits for the dialog at most 300 seconds; uses the runtime's `nativeDirectoryPicker` when
/// set.
httpserver::Handler handleSelectDirectory(std::shared_ptr<const handlerContext> ctx);

/// The first of zenity, kdialog and yad on PATH, only with DISPLAY or WAYLAND_DISPLAY set;
/// the child is killed when `ctx` ends. Returns the chosen path, empty for a cancel. Errors:
/// kNativePickerUnavailable, the context's error, "native directory picker: %w".
[[nodiscard]] Result<std::string> openNativeDirectoryPicker(const Context& ctx,
                                                            const std::string& start);
/// Runs one picker program with an argument vector (never a shell line).
[[nodiscard]] Result<std::string> runDirectoryPicker(const Context& ctx, const std::string& program,
                                                     const std::vector<std::string>& args);

}  // namespace quarn::serve::manage
