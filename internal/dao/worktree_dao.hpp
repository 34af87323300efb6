// The register of git worktrees the worktree manager made: one "worktrees" row each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

struct WorktreeRecord {
  std::string ID;
  std::string RepositoryRoot;
  std::string Directory;
  std::string Name;
  std::optional<std::string> Branch;
  std::optional<std::string> ProjectID;
  std::string StartCommand;
  std::string Status;
  std::string Error;
  std::string CreatedAt;
  std::string UpdatedAt;
};

/// Runs every statement on the handle it was made over. Safe from any thread.
class WorktreeDAO {
 public:
  explicit WorktreeDAO(db::Database db) : db_(std::move(db)) {}

  /// No conflict clause: a registered id or directory fails with the constraint error.
  [[nodiscard]] Status Insert(const Context& ctx, const WorktreeRecord& row) const;
  /// The row, or none.
  [[nodiscard]] Result<std::optional<WorktreeRecord>> GetByID(const Context& ctx,
                                                              std::string_view id) const;
  [[nodiscard]] Result<std::optional<WorktreeRecord>> GetByDirectory(
      const Context& ctx, std::string_view directory) const;
  /// Rows of the repository root and project when given, most recently updated first, then by
  /// name without ASCII case.
  [[nodiscard]] Result<std::vector<WorktreeRecord>> List(const Context& ctx,
                                                         std::string_view repository_root,
                                                         std::string_view project_id) const;
  /// Rows changed.
  [[nodiscard]] Result<std::int64_t> UpdateStatus(const Context& ctx, std::string_view id,
                                                  std::string_view status,
                                                  std::string_view error_text,
                                                  std::string_view updated_at) const;
  [[nodiscard]] Status Delete(const Context& ctx, std::string_view id) const;

 private:
  db::Database db_;
};

inline WorktreeDAO NewWorktreeDAO(db::Database db) { return WorktreeDAO(std::move(db)); }

}  // namespace quarn::dao
