// Who this process is on the runtime leases and the bus, and the names of a sessions folder:
// its owner id, database identity, lease keys and the token hash of one acquisition.
#pragma once

#include <string>
#include <string_view>

namespace quarn::session::lease {

/// This process's runtime owner id, made once: "pid-<pid>-<32 hex digits>" ("pid-<pid>-<unix
/// nanoseconds>" when the random source fails). Safe from any thread.
const std::string& runtimeOwnerID();
inline const std::string& RuntimeOwnerInstanceID() { return runtimeOwnerID(); }

/// The cleaned absolute path of the folder's sessions.db (default folder when empty); the
/// cleaned path alone when it cannot be made absolute.
std::string runtimeDatabaseIdentity(std::string_view session_dir);
inline std::string RuntimeDatabaseIdentity(std::string_view session_dir) {
  return runtimeDatabaseIdentity(session_dir);
}

/// The folder cleaned and made absolute (cleaned only when that fails).
std::string leaseDirKey(std::string_view session_dir);
/// leaseDirKey, one NUL, the session id.
std::string runtimeLockKey(std::string_view session_dir, std::string_view session_id);

/// A fresh token hash: SHA-256 of 32 secure random bytes as 64 lower-case hex digits (the
/// bytes are never kept); "fallback-<unix nanoseconds>" when the random source fails.
std::string newLeaseTokenHash();

}  // namespace quarn::session::lease
