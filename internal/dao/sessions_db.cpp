/*
 * Turns a sessions folder into the path of its database file and opens that file either through
 * the connection cache or as a separate read-only connection. The cached openings all end in
 * cachedDB, so they share one schema step, which a reset also passes on for the fresh database.
 * The readers' openings look for the file first, since a cached open would create it.
 */
#include "internal/dao/sessions_db.hpp"

#include <sys/stat.h>

#include "internal/dao/migrations.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::dao {
namespace {

std::string SessionDirOrDefault(std::string_view session_dir) {
  return session_dir.empty() ? platform::SessionDir() : std::string(session_dir);
}

// True when the folder's database file exists; nothing created.
Result<bool> DatabaseExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means "no database". Another failure, such as EACCES on a parent folder, becomes
  // an error, so a reader does not take an unreachable database for an empty one.
  if (errno == ENOENT) return false;
  return Fail(ErrnoError("stat", path, errno));
}

}  // namespace

std::string rootDBPath(std::string_view session_dir) {
  return JoinPath(SessionDirOrDefault(session_dir), "sessions.db");
}

Result<db::Database> cachedDB(std::string_view path) { return db::Open(path, EnsureCurrentSchema); }

Result<db::Database> OpenRootDB(std::string_view session_dir) {
  return cachedDB(rootDBPath(session_dir));
}

Result<db::Database> OpenBunDatabase(std::string_view path) { return cachedDB(path); }

Result<std::optional<db::Database>> openExistingSessionDB(std::string_view session_dir) {
  const std::string path = rootDBPath(session_dir);
  if (!QUARN_TRY(DatabaseExists(path))) return std::optional<db::Database>();
  return std::optional<db::Database>(QUARN_TRY(cachedDB(path)));
}

Result<std::optional<db::Database>> openExistingSessionDBReadOnly(std::string_view session_dir) {
  const std::string path = rootDBPath(session_dir);
  if (!QUARN_TRY(DatabaseExists(path))) return std::optional<db::Database>();
  // No schema step is passed here, so the caller gets the schema as the file has it.
  return std::optional<db::Database>(QUARN_TRY(db::OpenReadOnlyStandalone(path)));
}

Status CloseDatabases() { return db::CloseAll(); }

Result<db::ResetReport> ResetDatabase(std::string_view session_dir) {
  return db::ResetDatabaseFiles(rootDBPath(session_dir), EnsureCurrentSchema);
}

}  // namespace quarn::dao
