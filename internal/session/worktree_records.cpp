/*
 * Converts between database rows, which hold text timestamps and nullable columns, and the
 * Worktree values that callers receive and serialize to JSON. Each operation opens the database
 * through the dao layer for itself, so no state is shared between calls. The writing functions
 * trim and check their required fields before opening it, so a rejected request creates no
 * database. The reading functions pass what they find through one row converter, and a lookup
 * without a match yields an empty Worktree instead of an error.
 */
#include "internal/session/worktree_records.hpp"

#include "internal/dao/sessions_db.hpp"
#include "internal/dao/worktree_dao.hpp"
#include "internal/session/text.hpp"

namespace quarn::session {
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A NULL branch or project becomes an empty string, and an unreadable timestamp becomes the zero
// time instead of failing the read. External has no column and keeps its default of false.
Worktree worktreeFromRecord(const dao::WorktreeRecord& r) {
  Worktree w;
  w.ID = r.ID;
  w.Name = r.Name;
  w.Branch = r.Branch.value_or("");
  w.Directory = r.Directory;
  w.RepositoryRoot = r.RepositoryRoot;
  w.ProjectID = r.ProjectID.value_or("");
  w.StartCommand = r.StartCommand;
  w.Status = r.Status;
  w.Error = r.Error;
  w.CreatedAt = parseProjectTime(r.CreatedAt);
  w.UpdatedAt = parseProjectTime(r.UpdatedAt);
  return w;
}

// Reverses the value_or("") of the row converter: an empty branch or project is stored as NULL and
// reads back as empty.
std::optional<std::string> NullIfEmptyText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

void to_json(ordered_json& j, const Worktree& w) {
  // Starting from a new object drops whatever the target held, so no optional key survives from
  // earlier content.
  j = ordered_json::object();
  j["id"] = w.ID;
  j["name"] = w.Name;
  if (!w.Branch.empty()) j["branch"] = w.Branch;
  j["directory"] = w.Directory;
  j["repositoryRoot"] = w.RepositoryRoot;
  if (!w.ProjectID.empty()) j["projectId"] = w.ProjectID;
  if (!w.StartCommand.empty()) j["startCommand"] = w.StartCommand;
  j["status"] = w.Status;
  if (!w.Error.empty()) j["error"] = w.Error;
  if (w.External) j["external"] = true;
  j["createdAt"] = w.CreatedAt;
  j["updatedAt"] = w.UpdatedAt;
}

Time parseProjectTime(std::string_view text) {
  // Each format is tried in turn and a failed parse only moves on to the next, so callers see no
  // error for bad text.
  if (Result<Time> t = ParseRFC3339(text)) return *t;
  if (Result<Time> t = ParseDateTimeUTC(text)) return *t;
  return Time();
}

// Works on its own copy of the worktree, which it normalizes, stores and returns. Branch, start
// command, status and error text are not trimmed.
Result<Worktree> CreateWorktreeRecord(std::string_view session_dir, Worktree w) {
  w.ID = Trimmed(w.ID);
  w.Name = Trimmed(w.Name);
  w.Directory = Trimmed(w.Directory);
  w.RepositoryRoot = Trimmed(w.RepositoryRoot);
  w.ProjectID = Trimmed(w.ProjectID);
  if (w.ID.empty() || w.Directory.empty() || w.RepositoryRoot.empty()) {
    return Fail("worktree id, directory, and repositoryRoot are required");
  }
  if (w.Status.empty()) w.Status = "pending";
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  // One clock reading serves both columns and both returned times, so a new record has equal
  // creation and update times.
  const Time now = Time::Now().UTC();
  const std::string stamp = FormatRFC3339Nano(now);
  // The values are matched to the record's fields by position. Several neighbours are plain
  // strings, so a swapped pair such as root and directory would still compile.
  const dao::WorktreeRecord row{w.ID,
                                w.RepositoryRoot,
                                w.Directory,
                                w.Name,
                                NullIfEmptyText(w.Branch),
                                NullIfEmptyText(w.ProjectID),
                                w.StartCommand,
                                w.Status,
                                w.Error,
                                stamp,
                                stamp};
  QUARN_TRY(dao::NewWorktreeDAO(db).Insert(Context::Background(), row));
  w.CreatedAt = now;
  w.UpdatedAt = now;
  return w;
}

Result<Worktree> GetWorktreeByID(std::string_view session_dir, std::string_view id) {
  std::optional<db::Database> db = QUARN_TRY(dao::openExistingSessionDB(session_dir));
  // No database and no matching row give the same answer, so callers test for an empty ID.
  if (!db) return Worktree();
  std::optional<dao::WorktreeRecord> row =
      QUARN_TRY(dao::NewWorktreeDAO(*db).GetByID(Context::Background(), TrimSpace(id)));
  return row ? worktreeFromRecord(*row) : Worktree();
}

Result<Worktree> GetWorktreeByDirectory(std::string_view session_dir, std::string_view directory) {
  std::optional<db::Database> db = QUARN_TRY(dao::openExistingSessionDB(session_dir));
  if (!db) return Worktree();
  std::optional<dao::WorktreeRecord> row = QUARN_TRY(
      dao::NewWorktreeDAO(*db).GetByDirectory(Context::Background(), TrimSpace(directory)));
  return row ? worktreeFromRecord(*row) : Worktree();
}

Result<std::vector<Worktree>> ListWorktrees(std::string_view session_dir,
                                            std::string_view repository_root,
                                            std::string_view project_id) {
  std::optional<db::Database> db = QUARN_TRY(dao::openExistingSessionDB(session_dir));
  if (!db) return std::vector<Worktree>();
  std::vector<dao::WorktreeRecord> rows = QUARN_TRY(dao::NewWorktreeDAO(*db).List(
      Context::Background(), TrimSpace(repository_root), TrimSpace(project_id)));
  std::vector<Worktree> out;
  out.reserve(rows.size());
  // Keeps the order in which the query returned the rows.
  for (const auto& r : rows) out.push_back(worktreeFromRecord(r));
  return out;
}

Status UpdateWorktreeStatus(std::string_view session_dir, std::string_view id,
                            std::string_view status, std::string_view error_text) {
  // The trimmed views point into the caller's text and are used only during this call. The error
  // text is passed on untrimmed, since it may be empty.
  const std::string_view trimmed_id = TrimSpace(id);
  const std::string_view trimmed_status = TrimSpace(status);
  if (trimmed_id.empty() || trimmed_status.empty()) {
    return Fail("worktree id and status are required");
  }
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  QUARN_TRY(dao::NewWorktreeDAO(db).UpdateStatus(Context::Background(), trimmed_id, trimmed_status,
                                                 error_text, FormatRFC3339Nano(Time::Now().UTC())));
  return Ok();
}

Status DeleteWorktreeRecord(std::string_view session_dir, std::string_view id) {
  const std::string_view trimmed = TrimSpace(id);
  // Checked before opening, because opening for writing would create a missing database.
  if (trimmed.empty()) return Fail("worktree id is required");
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  return dao::NewWorktreeDAO(db).Delete(Context::Background(), trimmed);
}

}  // namespace quarn::session
