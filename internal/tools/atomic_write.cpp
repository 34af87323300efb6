/*
 * Two of the writers only settle the permission bits and leave the rest to WriteFileAtomic.
 * StreamAtomicInsert does the temporary file steps itself and moves the data in chunks, so the
 * file is not held in memory whole. Copy and WriteAll are its loops for short transfers and
 * interrupted calls. Writing, syncing and closing all come before the rename, because the rename
 * is what makes the new content visible.
 */
#include "internal/tools/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::tools {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", name, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

// Copies `limit` bytes (all that remain when negative) from `src` to `dst`; running out of
// data early is not an error.
Status Copy(int src, int dst, int64_t limit, const std::string& src_name,
            const std::string& dst_name) {
  std::vector<char> buf(131072);
  while (limit != 0) {
    size_t want = buf.size();
    // Caps the last chunk: a limit of 200000 allows a read of 131072 bytes and then at most 68928.
    if (limit > 0 && uint64_t(limit) < want) want = size_t(limit);
    ssize_t n = ::read(src, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", src_name, errno));
    }
    if (n == 0) break;
    QUARN_TRY(WriteAll(dst, std::string_view(buf.data(), size_t(n)), dst_name));
    if (limit > 0) limit -= n;
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomicKeepMode(const std::string& path, std::string_view data) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  return WriteFileAtomic(path, data,
                         AtomicWriteOptions{.mode = mode, .create_dirs = true, .dir_mode = 0755});
}

Status WriteFileAtomicWithMode(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(
      path, data,
      AtomicWriteOptions{.mode = mode & 0777, .sync = true, .create_dirs = true, .dir_mode = 0755});
}

Status StreamAtomicInsert(const std::string& path, int src_fd, int64_t offset,
                          std::string_view payload, mode_t mode) {
  // The temporary file sits in the target's folder because rename works only within one file
  // system. mkostemp writes the real name over the X's in `tmp`.
  std::string tmp = JoinPath(Dir(path), ".quarn-insert-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", tmp, errno));
  bool renamed = false;
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // mkostemp creates the file with mode 0600, and fchmod, unlike open, is not narrowed by the
  // umask.
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod", tmp, errno));
  if (auto st = Copy(src_fd, fd, offset, path, tmp); !st) return fail(st.error());
  if (auto st = WriteAll(fd, payload, tmp); !st) return fail(st.error());
  if (::lseek(src_fd, offset, SEEK_SET) < 0) return fail(ErrnoError("seek", path, errno));
  if (auto st = Copy(src_fd, fd, -1, path, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(ErrnoError("sync", tmp, errno));
  int closing = fd;
  // Cleared before the close, so that a failing close does not make `fail` close the same number
  // again, which another thread may have been given by then.
  fd = -1;
  if (::close(closing) != 0) return fail(ErrnoError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename", tmp, errno));
  renamed = true;
  return Ok();
}

}  // namespace quarn::tools
