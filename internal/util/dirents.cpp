/*
 * Reads directory records with raw getdents64 calls into one buffer per thread, reused across
 * calls, and copies each name into the caller's vector, so no result points into the buffer.
 */
#include "internal/util/dirents.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "internal/util/files.hpp"

namespace quarn {

namespace {

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

Status ReadDirEntries(int fd, std::vector<DirEntryName>& out) {
  alignas(8) thread_local char buffer[32 * 1024];
  while (true) {
    long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read directory", "", errno));
    }
    if (n == 0) return Ok();
    // Records differ in length, so only d_reclen leads to the next one. pos advances before the
    // dot check, or its continue would revisit the same record forever.
    for (long pos = 0; pos < n;) {
      auto* e = reinterpret_cast<LinuxDirent64*>(buffer + pos);
      pos += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      out.push_back(DirEntryName{name, e->d_type});
    }
  }
}

}  // namespace quarn
