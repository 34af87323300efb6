// Projects and session metadata: named groups of sessions, and per session its project and
// pinned flag (one row of "session_metadata"), plus a session's latest title. The database
// keeps no references of its own, so these functions write a metadata row only for an
// existing session and project, and deleting a project clears its assignments.
//
// Every function takes the sessions folder first (the default one when empty). Readers never
// create sessions.db: without it they return an empty result and no error. Writers create it.
// None keeps state; all are safe from any thread. Stored times are read with
// parseProjectTime (worktree_records.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// A row of "projects" as stored.
struct ProjectRecord {
  std::string ID{};
  std::string Name{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
};

/// A row of "session_metadata" as stored; an absent project is NULL.
struct SessionMetadataRecord {
  std::string SessionID{};
  std::optional<std::string> ProjectID{};
  std::int64_t Pinned = 0;
  std::string UpdatedAt{};
};

struct Project {
  std::string ID{};
  std::string Name{};
  Time CreatedAt{};
  Time UpdatedAt{};
};
/// {"id", "name", "createdAt", "updatedAt"}.
void to_json(ordered_json& j, const Project& v);

struct SessionMetadata {
  std::string ProjectID{};  // empty: no project
  bool Pinned = false;
  Time UpdatedAt{};
};
/// {"projectId" (left out when empty), "pinned", "updatedAt" (always)}.
void to_json(ordered_json& j, const SessionMetadata& v);

/// The statements on "projects" and "session_metadata". The operations that take an
/// executor run on it (a caller's transaction); the others on the handle the DAO was made
/// with. Database errors come back unchanged.
class ProjectDAO {
 public:
  explicit ProjectDAO(db::Database db) : db_(std::move(db)) {}

  /// Newest update first, then by name without regard to case.
  [[nodiscard]] Result<std::vector<ProjectRecord>> List() const;
  [[nodiscard]] Status Insert(const ProjectRecord& row) const;
  /// The number of rows changed.
  [[nodiscard]] Result<std::int64_t> UpdateName(std::string_view id, std::string_view name,
                                                std::string_view updated_at) const;
  /// Clears the project of its sessions' rows, then deletes the project.
  [[nodiscard]] static Status DeleteWithMetadata(db::Executor& tx, std::string_view id);
  [[nodiscard]] static Result<bool> ExistsWith(db::Executor& tx, std::string_view id);
  /// Inserts or overwrites the row only when the session exists and the named project (if
  /// any) does; the number of rows changed.
  [[nodiscard]] static Result<std::int64_t> UpsertMetadataIfReferencesExist(
      db::Executor& tx, const SessionMetadataRecord& row);
  [[nodiscard]] Result<std::optional<SessionMetadataRecord>> Metadata(
      std::string_view session_id) const;
  /// Rows of the given sessions by session id.
  [[nodiscard]] Result<std::vector<SessionMetadataRecord>> MetadataForSessions(
      const std::vector<std::string>& session_ids) const;
  [[nodiscard]] Result<std::map<std::string, std::int64_t>> SessionCountsByProject() const;
  /// The data of the session's newest "session_info" entry, or db::ErrNoRows.
  [[nodiscard]] Result<std::string> LatestSessionInfoData(std::string_view session_id) const;

 private:
  mutable db::Database db_;
};

/// Every project, newest update first. Errors: the open's or the query's.
[[nodiscard]] Result<std::vector<Project>> ListProjects(std::string_view dir);
/// A new project named `name` trimmed. Error: "project name is required".
[[nodiscard]] Result<Project> CreateProject(std::string_view dir, std::string_view name);
/// The project with its new name and update time (its creation time is not read back: zero).
/// Errors: "project ID and name are required", "project not found".
[[nodiscard]] Result<Project> RenameProject(std::string_view dir, std::string_view id,
                                            std::string_view name);
/// Deletes the project and clears it from its sessions (pinned flags stay); a missing
/// project is no error. Error: "project ID is required".
[[nodiscard]] Status DeleteProject(std::string_view dir, std::string_view id);
/// Stores the project (blank: none) and pinned flag of `meta`; its time is ignored. Errors:
/// "session ID is required", "project not found" (checked first), "session not found".
[[nodiscard]] Status SetSessionMetadata(std::string_view dir, std::string_view session_id,
                                        const SessionMetadata& meta);
/// The zero value when the session has no row.
[[nodiscard]] Result<SessionMetadata> GetSessionMetadata(std::string_view dir,
                                                         std::string_view session_id);
/// Only the sessions that have a row appear.
[[nodiscard]] Result<std::map<std::string, SessionMetadata>> ListSessionMetadata(
    std::string_view dir, const std::vector<std::string>& session_ids);
/// Sessions per project id; projects without sessions are absent.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> ProjectSessionCounts(
    std::string_view dir);

struct SessionTitle {
  std::string Title{};
  std::string Source{};  // "manual", "auto" or empty
};
/// The name and source of the session's newest "session_info" entry; empty when it has none.
/// Error: the decoding error of an unreadable entry, database errors.
[[nodiscard]] Result<SessionTitle> LatestSessionTitle(std::string_view dir,
                                                      std::string_view session_id);

}  // namespace quarn::session
