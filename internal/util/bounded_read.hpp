// Reading a file that must be small and regular: configuration and state files whose path a
// work tree or a user can point at a device, a FIFO or something huge.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "internal/util/error.hpp"

namespace quarn {

/// The cap for configuration files: far above any real one, far below what hurts.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t(4) << 20;

/// The whole content of `path` when it is a regular file (a symbolic link to one counts) of
/// at most `max_size` bytes. Opens without blocking on a FIFO and never reads more than
/// `max_size` + 1 bytes. Errors: "open <path>: ..." (kNotExist and kPermission as ReadFile
/// gives them), "read <path>: not a regular file", "read <path>: file is larger than 4 MiB".
/// Safe from any thread.
[[nodiscard]] Result<std::string> ReadFileLimited(const std::filesystem::path& path,
                                                  std::size_t max_size = kMaxConfigFileSize);

}  // namespace quarn
