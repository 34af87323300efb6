/*
 * Stores and reads worktree rows with one statement per call on the DAO's database handle. Reads
 * and the insert share one column list, and ScanWorktree turns a row of that list into a record.
 * Looking up a row that does not exist is a success without a value, so errors are left for the
 * database itself.
 */
#include "internal/dao/worktree_dao.hpp"

namespace quarn::dao {
namespace {

// The order here is a contract: Insert binds its eleven values in it and ScanWorktree reads by
// position, so a new column must be added in all three places.
constexpr std::string_view kWorktreeColumns =
    "id, repository_root, directory, name, branch, project_id, start_command, status, error, "
    "created_at, updated_at";

// Fills the record by position, so its fields must be declared in column order. Branch and project
// id may be NULL and stay absent then.
WorktreeRecord ScanWorktree(const db::Statement& st) {
  return WorktreeRecord{st.Text(0),    st.Text(1),    st.Text(2), st.Text(3),
                        st.OptText(4), st.OptText(5), st.Text(6), st.Text(7),
                        st.Text(8),    st.Text(9),    st.Text(10)};
}

// Takes the first row only; both callers select with LIMIT 1.
Result<std::optional<WorktreeRecord>> OneWorktree(db::Statement& st) {
  if (!QUARN_TRY(st.Step())) return std::optional<WorktreeRecord>();
  return std::optional<WorktreeRecord>(ScanWorktree(st));
}

}  // namespace

Status WorktreeDAO::Insert(const Context& ctx, const WorktreeRecord& r) const {
  db::Database db = db_;
  QUARN_TRY(db.Exec(ctx,
                    "INSERT INTO worktrees (" + std::string(kWorktreeColumns) +
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {r.ID, r.RepositoryRoot, r.Directory, r.Name, r.Branch, r.ProjectID,
                     r.StartCommand, r.Status, r.Error, r.CreatedAt, r.UpdatedAt}));
  return Ok();
}

Result<std::optional<WorktreeRecord>> WorktreeDAO::GetByID(const Context& ctx,
                                                           std::string_view id) const {
  db::Database db = db_;
  db::Statement st = QUARN_TRY(db.Query(
      ctx, "SELECT " + std::string(kWorktreeColumns) + " FROM worktrees WHERE id = ? LIMIT 1",
      {id}));
  return OneWorktree(st);
}

Result<std::optional<WorktreeRecord>> WorktreeDAO::GetByDirectory(
    const Context& ctx, std::string_view directory) const {
  db::Database db = db_;
  db::Statement st = QUARN_TRY(db.Query(
      ctx,
      "SELECT " + std::string(kWorktreeColumns) + " FROM worktrees WHERE directory = ? LIMIT 1",
      {directory}));
  return OneWorktree(st);
}

Result<std::vector<WorktreeRecord>> WorktreeDAO::List(const Context& ctx,
                                                      std::string_view repository_root,
                                                      std::string_view project_id) const {
  std::string sql = "SELECT " + std::string(kWorktreeColumns) + " FROM worktrees";
  std::vector<db::Value> values;
  if (!repository_root.empty()) {
    sql += " WHERE repository_root = ?";
    values.emplace_back(repository_root);
  }
  if (!project_id.empty()) {
    // An empty values list means that no WHERE was written yet. With both arguments set the clause
    // is " WHERE repository_root = ? AND project_id = ?", and with neither all worktrees are
    // listed.
    sql += values.empty() ? " WHERE project_id = ?" : " AND project_id = ?";
    values.emplace_back(project_id);
  }
  // Rows updated at the same time are ordered by name, ignoring the case of ASCII letters.
  sql += " ORDER BY updated_at DESC, name COLLATE NOCASE";
  db::Database db = db_;
  db::Statement st = QUARN_TRY(db.Prepare(ctx, sql));
  QUARN_TRY(st.BindAll(values));
  std::vector<WorktreeRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanWorktree(st));
  return out;
}

Result<std::int64_t> WorktreeDAO::UpdateStatus(const Context& ctx, std::string_view id,
                                               std::string_view status, std::string_view error_text,
                                               std::string_view updated_at) const {
  db::Database db = db_;
  // The error text is replaced together with the status, so passing an empty one clears an earlier
  // error. An unknown id is not an error: it changes 0 rows, and the returned count tells the
  // caller.
  db::ExecResult res = QUARN_TRY(
      db.Exec(ctx, "UPDATE worktrees SET status = ?, error = ?, updated_at = ? WHERE id = ?",
              {status, error_text, updated_at, id}));
  return res.rows_affected;
}

Status WorktreeDAO::Delete(const Context& ctx, std::string_view id) const {
  db::Database db = db_;
  // Removes the row only and touches nothing on disk. The count of affected rows is dropped, so
  // deleting an unknown id also succeeds.
  QUARN_TRY(db.Exec(ctx, "DELETE FROM worktrees WHERE id = ?", {id}));
  return Ok();
}

}  // namespace quarn::dao
