// The worktree manager's register in a sessions folder's sessions.db. Writers create the
// database when it is missing; readers create nothing and report nothing without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

struct Worktree {
  std::string ID;
  std::string Name;
  std::string Branch;
  std::string Directory;
  std::string RepositoryRoot;
  std::string ProjectID;
  std::string StartCommand;
  std::string Status;
  std::string Error;
  /// Set by the worktree manager on worktrees it reports without a record; never stored.
  bool External = false;
  Time CreatedAt;
  Time UpdatedAt;
};
/// Keys in field order; branch, projectId, startCommand, error and external left out when
/// empty.
void to_json(ordered_json& j, const Worktree& w);

/// RFC 3339 with or without a fraction, or "2006-01-02 15:04:05" read as UTC; else the zero
/// time.
Time parseProjectTime(std::string_view text);

/// Stores the worktree (id, name, directory, root and project trimmed; "pending" without a
/// status) and returns it as stored; the empty Worktree on failure. Errors: "worktree id,
/// directory, and repositoryRoot are required", the unique-constraint error of a registered
/// id or directory, database errors.
[[nodiscard]] Result<Worktree> CreateWorktreeRecord(std::string_view session_dir,
                                                    Worktree worktree);
/// The record, or the empty Worktree (empty ID).
[[nodiscard]] Result<Worktree> GetWorktreeByID(std::string_view session_dir, std::string_view id);
[[nodiscard]] Result<Worktree> GetWorktreeByDirectory(std::string_view session_dir,
                                                      std::string_view directory);
/// Records of the root and project when given, most recently updated first.
[[nodiscard]] Result<std::vector<Worktree>> ListWorktrees(std::string_view session_dir,
                                                          std::string_view repository_root,
                                                          std::string_view project_id);
/// Sets status, error text (empty clears it) and the update time; an unknown id is no error.
/// Error: "worktree id and status are required".
[[nodiscard]] Status UpdateWorktreeStatus(std::string_view session_dir, std::string_view id,
                                          std::string_view status, std::string_view error_text);
/// An unknown id is no error. Error: "worktree id is required".
[[nodiscard]] Status DeleteWorktreeRecord(std::string_view session_dir, std::string_view id);

}  // namespace quarn::session
