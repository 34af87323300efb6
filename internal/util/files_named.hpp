// WriteFileAtomic with a temporary name of the caller's choosing, for files whose folder
// others watch for a fixed pattern (serve.json's ".serve-*.tmp"). Kept beside files.hpp so
// that the widely included header stays as it is.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/util/files.hpp"

namespace quarn {

/// WriteFileAtomic, the temporary file named by `temp_pattern` with its "*" replaced by a
/// random text (appended when there is none); empty: "." + the target's name + ".tmp-*".
[[nodiscard]] Status WriteFileAtomicNamed(const std::filesystem::path& path, std::string_view data,
                                          const AtomicWriteOptions& options,
                                          std::string_view temp_pattern);

}  // namespace quarn
