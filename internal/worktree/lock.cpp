// The cross-process lock of a worktree directory: an exclusively created file under the
// worktrees root, kept fresh by a heartbeat and abandoned once it has not been refreshed for
// the stale time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/worktree/worktree.hpp"

namespace quarn::worktree {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool IsStale(const struct stat& st, std::chrono::milliseconds ttl) {
  return std::chrono::system_clock::now() - ModTime(st) > ttl;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Deletes the lock file found stale, and only that one. Waiters that take over serialise on
// one flock beside the lock files and look again under it, so a file that another waiter
// re-created after deleting the stale one is never deleted by a second waiter.
// False when the file could not be judged or deleted (the takeover lock not had in time,
// no permission): the caller then waits as for a live holder.
bool TakeOverStale(const Context& ctx, const std::string& path, const struct stat& found,
                   std::chrono::milliseconds ttl) {
  auto [wait_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
  auto guard = LockFile(wait_ctx, Dir(path) + "/.takeover");
  cancel();
  if (!guard) return false;
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return errno == ENOENT;
  if (!SameFile(now, found) || !IsStale(now, ttl)) return true;  // someone else's now
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The held lock: its heartbeat thread and the identity of its file. Released once, by the
// release function or, failing that, when the last copy of it goes.
class HeldLock {
 public:
  HeldLock(std::string path, const struct stat& st, std::chrono::milliseconds refresh)
      : path_(std::move(path)), file_(st) {
    heartbeat_ = std::jthread([this, refresh](std::stop_token stop) { Heartbeat(stop, refresh); });
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  void Release() {
    std::call_once(released_, [this] {
      heartbeat_.request_stop();
      if (heartbeat_.joinable()) heartbeat_.join();
      // Only our own file: after a takeover the path may name another holder's.
      struct stat now {};
      if (::stat(path_.c_str(), &now) == 0 && SameFile(now, file_)) ::unlink(path_.c_str());
    });
  }

 private:
  void Heartbeat(std::stop_token stop, std::chrono::milliseconds refresh) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, stop, refresh, [] { return false; })) {
      if (stop.stop_requested()) return;
      if (::utimensat(AT_FDCWD, path_.c_str(), nullptr, 0) != 0) return;
    }
  }

  const std::string path_;
  const struct stat file_;
  std::once_flag released_;
  std::jthread heartbeat_;  // last: joined before the fields it reads go
};

}  // namespace

std::string LockFilePath(std::string_view root, std::string_view dir) {
  return JoinPath(CleanPath(root), ".locks", Sha1Hex(CleanPath(dir)).substr(0, 16) + ".lock");
}

Result<ReleaseFunc> LockDirectory(const Context& ctx, std::string_view root, std::string_view dir,
                                  const LockTimings& timings) {
  const std::string path = LockFilePath(root, dir);
  QUARN_TRY(EnsureDir(Dir(path), 0755));
  const Clock::time_point deadline = Clock::now() + timings.timeout;
  int fd = -1;
  for (;;) {
    if (ctx.IsDone()) return Fail(ContextError(ctx));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    if (errno != EEXIST) return Fail(ErrnoError("open", path, errno));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && IsStale(st, timings.stale_ttl) &&
        TakeOverStale(ctx, path, st, timings.stale_ttl)) {
      continue;
    }
    if (Clock::now() > deadline) {
      return Fail(MakeError(kResetFailed, "timed out acquiring the worktree lock"));
    }
    if (ctx.WaitFor(timings.interval)) return Fail(ContextError(ctx));
  }
  std::string content = Sprintf("%d %d\n", ::getpid(),
                                std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  (void)!::write(fd, content.data(), content.size());
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  auto held = std::make_shared<HeldLock>(path, st, timings.stale_ttl / 10);
  return ReleaseFunc([held] { held->Release(); });
}

}  // namespace quarn::worktree
