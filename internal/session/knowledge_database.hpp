// Knowledge-base files: one SQLite file per base at <sessions dir>/knowledge-bases/<id>.db,
// opened through the connection cache with foreign keys on and the store's own schema.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

// The store's errors that its callers tell apart by identity.
inline const ErrorKind kKnowledgeBaseNotFound{"knowledge base not found"};
inline const ErrorKind kKnowledgeBaseNoCompletedIndex{"knowledge base has no completed index"};
inline const ErrorKind kKnowledgeBaseConfigChanged{
    "knowledge base configuration changed during indexing"};
inline const ErrorKind kKnowledgeBaseRootUnavailable{
    "knowledge base root directory is unavailable"};

inline constexpr int kKnowledgeStoreSchemaVersion = 10;

/// The writer's page cache in KiB. A store step updates indexes keyed by random ids, and
/// nearly each update missed a small cache; a first build appends rows and sorts its indexes
/// afterwards, and a large cache only adds to its resident memory.
inline constexpr int kKnowledgeStoreCacheKiB = 65536;
inline constexpr int kKnowledgeFirstBuildCacheKiB = 16384;

/// The trimmed id when it is non-empty ASCII letters, digits, "_" and "-". Errors:
/// kKnowledgeBaseNotFound for a blank id, "invalid knowledge base database identity".
[[nodiscard]] Result<std::string> normalizeKnowledgeBaseDatabaseID(std::string_view id);

/// The directory of the knowledge-base files beside the sessions database.
std::string knowledgeBaseDirectory(std::string_view session_dir);
/// The file of a base; touches nothing on disk.
[[nodiscard]] Result<std::string> KnowledgeBaseDatabasePath(std::string_view session_dir,
                                                            std::string_view id);

struct OpenedKnowledgeBase {
  db::Database db;
  std::string path;
};

/// Opens the base's file (created with its directory only when `create` is set) with the
/// schema ensured. Without `create` a missing file is kKnowledgeBaseNotFound and anything
/// but a regular file (symbolic links included) "knowledge base database is not a regular
/// file".
[[nodiscard]] Result<OpenedKnowledgeBase> openKnowledgeBaseDatabase(std::string_view session_dir,
                                                                    std::string_view id,
                                                                    bool create);

/// The file's reader (db::OpenReader): an existing file only, checked as above. Reads on it
/// go on while an index is being stored through the main connection, and see the last
/// committed state.
[[nodiscard]] Result<OpenedKnowledgeBase> openKnowledgeBaseReader(std::string_view session_dir,
                                                                  std::string_view id);

/// Opens an existing file and runs `fn` on it outside any transaction.
[[nodiscard]] Status queryKnowledgeBaseDatabase(std::string_view session_dir, std::string_view id,
                                                const std::function<Status(db::Database&)>& fn);
/// Runs `fn` on the reader of an existing file, outside any transaction: reads only.
[[nodiscard]] Status queryKnowledgeBaseReader(std::string_view session_dir, std::string_view id,
                                              const std::function<Status(db::Database&)>& fn);
/// Runs `fn` on the reader of an existing file in a read transaction: one consistent state.
[[nodiscard]] Status readKnowledgeBaseDatabase(const Context& ctx, std::string_view session_dir,
                                               std::string_view id,
                                               const std::function<Status(db::Tx&)>& fn);
/// Runs `fn` on the main connection of an existing file in a read transaction: an index run's
/// own long reads (its plan), which the shared reader would hold up status reads and queries
/// for; the run's store step comes after, on the same connection.
[[nodiscard]] Status readKnowledgeBaseForIndexRun(const Context& ctx, std::string_view session_dir,
                                                  std::string_view id,
                                                  const std::function<Status(db::Tx&)>& fn);
/// Opens the file (created when `create` is set) and runs `fn` in an immediate write
/// transaction: committed when it succeeds, rolled back when it fails.
[[nodiscard]] Status writeKnowledgeBaseDatabase(const Context& ctx, std::string_view session_dir,
                                                std::string_view id, bool create,
                                                const std::function<Status(db::Tx&)>& fn);

/// The ids of the stored base files in byte order; companions, directories, links and names
/// that break the id rule are left out. No directory: an empty list.
[[nodiscard]] Result<std::vector<std::string>> listKnowledgeBaseDatabaseIDs(
    std::string_view session_dir);

/// Closes the process's connection to the file, then removes it, its "-wal" and its "-shm".
[[nodiscard]] Status deleteKnowledgeBaseDatabase(std::string_view session_dir, std::string_view id);

/// Brings a knowledge-base file to the current schema version in one transaction; a newer file is
/// refused and left as it was.
[[nodiscard]] Status EnsureKnowledgeBaseSchema(db::Database& db);

}  // namespace quarn::session
