/*
 * Probes a database file's lock bytes without taking a lock, and forks a child to ask about the
 * calling process.
 */
#include "testsupport/sqlite_locks.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn::testsupport {

pid_t SQLiteLockHolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0x40000000;
  probe.l_len = 512;
  const bool got = ::fcntl(fd, F_GETLK, &probe) == 0;
  ::close(fd);
  return got && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

bool HoldsSQLiteLock(const std::string& path) {
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  // Closing the descriptor in the child leaves the parent's fcntl locks alone, and _exit skips the
  // exit handlers inherited from the parent.
  if (child == 0) ::_exit(SQLiteLockHolder(path) == self ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quarn::testsupport
