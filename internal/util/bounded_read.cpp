/*
 * Reads a regular file into a string and fails if it exceeds a given size. The size is checked
 * before reading and again while reading.
 */
#include "internal/util/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "internal/util/files.hpp"

namespace quarn {

namespace {

struct BoundedFd {
  int fd;
  ~BoundedFd() {
    // Closes the file on every return path, errors included.
    if (fd >= 0) ::close(fd);
  }
};

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t(1) << 20;
  // 2097152 gives "2 MiB" and 1500 gives "1500 bytes"; zero is kept out and gives "0 bytes".
  if (bytes > 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> ReadFileLimited(const std::filesystem::path& path, std::size_t max_size) {
  const std::string name = path.string();
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type could be
  // checked.
  BoundedFd file{::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return Fail(ErrnoError("open", name, errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Fail(ErrnoError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("read " + name + ": not a regular file"));
  auto too_large = [&] {
    return Error("read " + name + ": file is larger than " + SizeText(max_size));
  };
  if (std::uintmax_t(st.st_size) > max_size) return Fail(too_large());
  std::string out;
  out.reserve(std::size_t(st.st_size));
  char buf[65536];
  // The file may grow while it is read: stop one byte past the cap.
  while (out.size() <= max_size) {
    // With a cap of 10 at most 11 bytes are read; the eleventh ends the loop and proves the file
    // too large.
    std::size_t want = std::min(sizeof buf, max_size + 1 - out.size());
    ssize_t n = ::read(file.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", name, errno));
    }
    if (n == 0) return out;
    out.append(buf, std::size_t(n));
  }
  return Fail(too_large());
}

}  // namespace quarn
