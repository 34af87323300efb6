// Writers that never leave a half-written file: the content goes into a temporary file beside
// the target, which is then renamed over it. On any failure the temporary file is removed and
// the target is left as it was; the failing step's error is returned as it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::tools {

/// Replaces or creates `path`, keeping an existing file's permission bits (0644 for a new
/// file); missing parent folders are created 0755.
[[nodiscard]] Status WriteFileAtomicKeepMode(const std::string& path, std::string_view data);

/// Like WriteFileAtomicKeepMode with the given permission bits (low nine), flushed to disk
/// before the rename.
[[nodiscard]] Status WriteFileAtomicWithMode(const std::string& path, std::string_view data,
                                             mode_t mode);

/// Rewrites the existing file `path` as the first `offset` bytes of `src_fd` (the file itself,
/// open for reading at its start), then `payload`, then the rest of `src_fd`, streaming it
/// through a temporary ".quarn-insert-*" file with `mode`, flushed to disk before the rename.
[[nodiscard]] Status StreamAtomicInsert(const std::string& path, int src_fd, int64_t offset,
                                        std::string_view payload, mode_t mode);

}  // namespace quarn::tools
