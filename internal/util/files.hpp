// Files: whole-file reads, atomic replacement, folders and exclusive lock files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn {

/// Kinds of system errors that callers test for (through IsError, anywhere in the chain).
inline const ErrorKind kNotExist{"file does not exist"};  // ENOENT
inline const ErrorKind kExist{"file already exists"};     // EEXIST
inline const ErrorKind kPermission{"permission denied"};  // EACCES, EPERM

/// The errno value behind an error made by ErrnoError (found with Error::As<SysErrno>()).
struct SysErrno {
  int value = 0;
};

/// The system's text for `errnum` with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int errnum);

/// "<op> <path>: <errno text>" ("open /a/b: no such file or directory"), of kind kNotExist,
/// kExist or kPermission where the errno is one of those, carrying SysErrno. An empty `path`
/// gives "<op>: <errno text>".
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

/// The whole content of a file. Errors: "open <path>: ...", "read <path>: ...".
/// Safe from any thread.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

/// Creates `path` and every missing parent with `mode` (reduced by the umask, as mkdir does).
/// Folders that already exist keep their mode. Errors: "mkdir <path>: ...", and
/// "mkdir <path>: not a directory" when a non-folder is in the way.
[[nodiscard]] Status EnsureDir(const std::filesystem::path& path, mode_t mode);

struct AtomicWriteOptions {
  /// The file's mode, set exactly (not reduced by the umask) before any data is written.
  mode_t mode = 0644;
  /// fsync the file before the rename and its folder after it, so the new content survives
  /// a crash once the call returns.
  bool sync = false;
  /// Create missing folders with `dir_mode` first (see EnsureDir).
  bool create_dirs = false;
  mode_t dir_mode = 0755;
  /// The temporary file's name, its "*" replaced by a random text (appended when there is
  /// none), for folders others watch for a fixed pattern; empty: "." + the target's name +
  /// ".tmp-*".
  std::string_view temp_pattern{};
};

/// Replaces `path` with `data` so that readers see either the old content or the new one,
/// never a mix: writes a temporary file with a unique name in the same folder, then renames
/// it over the target (a symbolic link at `path` is replaced, not followed). On every failure
/// the temporary file is removed and the old file is left as it was. Errors name the step:
/// "create temporary file for <path>: ...", "write <tmp>: ...", "sync <tmp>: ...",
/// "rename <tmp> <path>: ...", "sync <folder>: ...". Safe from any thread; concurrent writers
/// of one path each win or lose whole.
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                     const AtomicWriteOptions& options = {});

/// Private state and configuration: mode 0600, missing folders created 0700.
[[nodiscard]] Status WritePrivateFile(const std::filesystem::path& path, std::string_view data,
                                      bool sync = false);

/// Outputs meant for the user: mode 0644, missing folders created 0755.
[[nodiscard]] Status WritePublicFile(const std::filesystem::path& path, std::string_view data,
                                     bool sync = false);

/// An exclusive advisory lock (flock) on a lock file, held until Unlock or destruction.
/// The lock belongs to this object's open file, so two FileLock objects of one process
/// exclude each other as two processes do, and a process that dies releases its locks.
/// The file is left in place on unlock: removing it would let a waiter lock a deleted inode.
/// Not thread-safe itself; move it to hand it on.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  bool IsHeld() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  /// Releases the lock; later calls do nothing.
  void Unlock();

 private:
  friend Result<std::optional<FileLock>> TryLockFile(const std::filesystem::path& path);
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

/// Takes the lock on `path` (created 0600 when missing; its folder must exist) if no one
/// holds it. Nothing when another holder has it; an error when the file cannot be opened
/// ("open <path>: ...") or locked ("lock <path>: ...").
[[nodiscard]] Result<std::optional<FileLock>> TryLockFile(const std::filesystem::path& path);

/// Waits for the lock on `path` until `ctx` ends, retrying every `poll` (flock itself cannot
/// be interrupted). A context that ends first gives "lock <path>: context deadline exceeded"
/// (or its other cause), of the context's kind.
[[nodiscard]] Result<FileLock> LockFile(
    const Context& ctx, const std::filesystem::path& path,
    std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace quarn
