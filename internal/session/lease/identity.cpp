/*
 * Builds the strings that tell processes, database files, session folders and acquisitions apart.
 * Folder names pass through one path cleaner, so different spellings of a folder give the same
 * key.
 */
#include "internal/session/lease/identity.hpp"

#include <unistd.h>

#include "internal/dao/sessions_db.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session::lease {
namespace {

std::string AbsOrClean(std::string_view path) {
  Result<std::string> abs = Abs(path);
  return abs ? *abs : CleanPath(path);
}

}  // namespace

const std::string& runtimeOwnerID() {
  // The string is never deleted, so the returned reference stays valid even for threads still
  // running while the process exits.
  static const std::string* id = [] {
    Result<std::string> hex = RandomHex(16);
    if (hex) return new std::string(Sprintf("pid-%d-%s", ::getpid(), *hex));
    return new std::string(Sprintf("pid-%d-%d", ::getpid(), Time::Now().UnixNano()));
  }();
  return *id;
}

std::string runtimeDatabaseIdentity(std::string_view session_dir) {
  return AbsOrClean(dao::rootDBPath(session_dir));
}

std::string leaseDirKey(std::string_view session_dir) { return AbsOrClean(CleanPath(session_dir)); }

std::string runtimeLockKey(std::string_view session_dir, std::string_view session_id) {
  std::string key = leaseDirKey(session_dir);
  // A path cannot contain NUL, so the two parts never run together: "/a" with "b1" differs from
  // "/ab" with "1".
  key.push_back('\0');
  key.append(session_id);
  return key;
}

std::string newLeaseTokenHash() {
  Result<std::string> bytes = RandomBytes(32);
  if (!bytes) return Sprintf("fallback-%d", Time::Now().UnixNano());
  return Sha256Hex(*bytes);
}

}  // namespace quarn::session::lease
