/*
 * Reads and writes whole files, creates directories and takes file locks, reporting failed system
 * calls as errors with the errno text and number. An atomic write fills a temporary file beside
 * the target and renames it into place, so a reader opening the path gets the old content or the
 * new, not a mixture. A lock is a flock on an open descriptor that a FileLock owns, and the
 * waiting form simply polls the non-waiting one.
 */
#include "internal/util/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/util/id.hpp"

namespace quarn {

namespace fs = std::filesystem;

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The text follows a colon, so "No such file or directory" becomes "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(ErrnoText(errnum));
  auto make = [&]() -> Error {
    switch (errnum) {
      case ENOENT:
        return Error(kNotExist, std::move(text));
      case EEXIST:
        return Error(kExist, std::move(text));
      case EACCES:
      case EPERM:
        return Error(kPermission, std::move(text));
      default:
        return Error(std::move(text));
    }
  };
  // The payload keeps the exact number, so callers can still tell EACCES from EPERM, which share
  // one kind.
  return make().WithPayload(SysErrno{errnum});
}

namespace {

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Passes ownership to the caller; the -1 left behind makes the destructor skip the close.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", name, errno));
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

// A rename changes the directory, not the file, so the directory needs its own fsync for the new
// name to survive a crash. An empty path stands for the current directory.
Status SyncDir(const fs::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  FdGuard fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", name, errno));
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", name, errno));
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path) {
  const std::string name = path.string();
  FdGuard fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", name, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size only saves reallocations. The loop reads to end of file, so a file that grows or
    // reports size 0 is still read in full.
    out.reserve(size_t(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Status EnsureDir(const fs::path& path, mode_t mode) {
  if (path.empty()) return Ok();
  const std::string name = path.string();
  // mkdir also gives EEXIST for a plain file, so stat has to decide. It follows symbolic links, so
  // a link to a directory is accepted.
  auto exists_as_dir = [&]() -> Status {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return Fail(ErrnoError("mkdir", name, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", name, ENOTDIR));
    return Ok();
  };
  if (::mkdir(name.c_str(), mode) == 0) return Ok();
  int err = errno;
  if (err == EEXIST) return exists_as_dir();
  if (err != ENOENT) return Fail(ErrnoError("mkdir", name, err));
  // A parent is missing: create the chain from the top. "a/b/" has parent "a/b", so strip a
  // trailing separator first to make progress.
  fs::path parent = path.has_filename() ? path.parent_path() : path.parent_path().parent_path();
  // Nothing is left to create further up, and recursing on the same path would never end.
  if (parent.empty() || parent == path) return Fail(ErrnoError("mkdir", name, err));
  // With only "a" present, "a/b/c" fails first, this call makes "a/b", and the second mkdir below
  // makes "a/b/c".
  QUARN_TRY(EnsureDir(parent, mode));
  if (::mkdir(name.c_str(), mode) == 0) return Ok();
  err = errno;
  if (err == EEXIST) return exists_as_dir();  // made by someone else meanwhile
  return Fail(ErrnoError("mkdir", name, err));
}

Status WriteFileAtomic(const fs::path& path, std::string_view data,
                       const AtomicWriteOptions& options) {
  const std::string_view temp_pattern = options.temp_pattern;
  const std::string target = path.string();
  const fs::path dir = path.parent_path();
  if (options.create_dirs) QUARN_TRY(EnsureDir(dir, options.dir_mode));

  // Unique name in the target's folder, so the rename stays on one file system.
  std::string tmp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_pattern.empty() ? "." + path.filename().string() + ".tmp-*"
                                            : std::string(temp_pattern);
    // The ID replaces the first star or, without one, goes at the end: "x.json" with no pattern
    // gives ".x.json.tmp-" plus the ID.
    if (auto star = name.find('*'); star != std::string::npos) {
      name.replace(star, 1, GenerateID());
    } else {
      name += GenerateID();
    }
    tmp = (dir / name).string();
    // O_EXCL refuses a name already in use, so no existing file is overwritten. Only that refusal
    // is worth another attempt with a new ID.
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw_fd >= 0 || errno != EEXIST) break;
  }
  if (raw_fd < 0) {
    return Fail(Wrap(ErrnoError("open", tmp, errno), "create temporary file for " + target));
  }
  FdGuard fd(raw_fd);
  bool renamed = false;
  // Removes the temporary file on every early return before the rename. It holds a reference to
  // the flag, so setting renamed later disarms it.
  struct RemoveTmp {
    const std::string& tmp;
    const bool& renamed;
    ~RemoveTmp() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } remove_tmp{tmp, renamed};

  // The mode is final before a byte of data is in the file.
  if (::fchmod(fd.get(), options.mode) != 0) return Fail(ErrnoError("chmod", tmp, errno));
  QUARN_TRY(WriteAll(fd.get(), data, tmp));
  // The data must be on disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (options.sync && ::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", tmp, errno));
  // Closed by hand because close can report a late write error, which the guard would ignore.
  // Releasing first prevents a second close.
  if (::close(fd.release()) != 0) return Fail(ErrnoError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because building the combined path below may change errno.
    int err = errno;
    return Fail(ErrnoError("rename", tmp + " " + target, err));
  }
  // Set before the directory sync: if that sync fails, the new content is already at the target
  // and the temporary name is no longer ours to remove.
  renamed = true;
  if (options.sync) QUARN_TRY(SyncDir(dir));
  return Ok();
}

// Directories that already exist keep their mode; 0700 applies to those created on the way.
Status WritePrivateFile(const fs::path& path, std::string_view data, bool sync) {
  return WriteFileAtomic(path, data,
                         {.mode = 0600, .sync = sync, .create_dirs = true, .dir_mode = 0700});
}

// The file gets exactly 0644 through fchmod, whatever the umask, while 0755 for new directories
// goes through mkdir and is reduced by the umask.
Status WritePublicFile(const fs::path& path, std::string_view data, bool sync) {
  return WriteFileAtomic(path, data,
                         {.mode = 0644, .sync = sync, .create_dirs = true, .dir_mode = 0755});
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far; otherwise its descriptor would leak and the file would stay
    // locked.
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileLock::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Marks the object as empty, so a repeated call does nothing and cannot close a reused
  // descriptor number.
  fd_ = -1;
}

Result<std::optional<FileLock>> TryLockFile(const fs::path& path) {
  const std::string name = path.string();
  // A holder may have removed and re-created the file between our open and our flock; a
  // lock on the unlinked inode would exclude no one, so check and retry.
  for (int attempt = 0; attempt < 100; ++attempt) {
    FdGuard fd(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Fail(ErrnoError("open", name, errno));
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // A lock held elsewhere is a normal outcome: success with an empty optional, distinct from
      // an error.
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      return Fail(ErrnoError("lock", name, errno));
    }
    struct stat held {
    }, now{};
    if (::fstat(fd.get(), &held) != 0) return Fail(ErrnoError("lock", name, errno));
    // Equal device and inode show that the path still leads to the locked file. If not, the guard
    // closes the descriptor, which drops the lock, and the next round opens the path again.
    if (::stat(name.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      return std::optional<FileLock>(FileLock(fd.release(), path));
    }
  }
  return Fail(Error("lock " + name + ": lock file keeps being replaced"));
}

// The first attempt comes before any wait, so a free lock is taken at once. An error from the
// attempt ends the loop; only a lock held elsewhere leads to another round.
Result<FileLock> LockFile(const Context& ctx, const fs::path& path,
                          std::chrono::milliseconds poll) {
  for (;;) {
    auto lock = QUARN_TRY(TryLockFile(path));
    if (lock) return std::move(*lock);
    if (ctx.WaitFor(poll)) return Fail(Wrap(ContextError(ctx), "lock " + path.string()));
  }
}

}  // namespace quarn
