// Who holds SQLite's lock on a database file, asked the way another process would ask: a
// conflicting fcntl lock probed with F_GETLK over SQLite's lock bytes (pending, reserved and
// shared, at 1 GiB). A WAL connection keeps a shared lock there for as long as it is open,
// which is what stops another process's close from deleting the WAL.
#pragma once

#include <sys/types.h>

#include <string>

namespace quarn::testsupport {

/// The id of a process other than the caller that holds a lock on the lock bytes of the
/// database file at `path`; 0 when none does (or the file cannot be opened).
pid_t SQLiteLockHolder(const std::string& path);

/// Whether this process holds such a lock. Asked from a child process, since a process never
/// conflicts with its own locks.
bool HoldsSQLiteLock(const std::string& path);

}  // namespace quarn::testsupport
