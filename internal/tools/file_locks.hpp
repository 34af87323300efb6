// Per-path locks that order the file-changing tool calls of this process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::tools {

/// Gives up a lock; calling it again, or after another caller took the path, does nothing.
using ReleaseFunc = std::function<void()>;

/// A table of advisory locks keyed by the path text exactly as given (callers pass the
/// resolved absolute path). One manager serves the whole process, so every registry,
/// session and sub-agent serialises its writes on it. It does not reach other processes,
/// and locks are not re-entrant. Safe from any thread.
class FileLockManager {
 public:
  FileLockManager();
  ~FileLockManager();
  FileLockManager(const FileLockManager&) = delete;
  FileLockManager& operator=(const FileLockManager&) = delete;

  /// Blocks until the caller holds `path` or `ctx` ends. Waiters are not queued: when a holder
  /// releases, all wake and the first to get there wins. `owner` labels the holder in the
  /// errors of others ("unknown" when empty). Errors: "path is required"; the context's own
  /// error when it is done on entry; "wait for file lock <path> held by <owner> since
  /// <RFC 3339 time>: <context error>" when it ends while waiting.
  [[nodiscard]] Result<ReleaseFunc> Acquire(const Context& ctx, const std::string& path,
                                            std::string_view owner);

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the release functions
};

/// The process-wide manager, created on first use and never destroyed before exit.
std::shared_ptr<FileLockManager> DefaultFileLocks();

}  // namespace quarn::tools
