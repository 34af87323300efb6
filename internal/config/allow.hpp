// The allow list: what the agent may do without asking in the agent mode. The automatic-edit
// switch has a global value (`allow.json` in the configuration folder) and an optional
// project value; the path patterns and the command lists belong to the project
// (`.quarn/allow.json`). Holders (a session runtime, a server, the terminal UI) keep one
// AllowConfig, change it in memory and call a Save operation; nothing reloads a changed file.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::config {

/// `allow.json` in the configuration folder.
std::string GlobalAllowPath();

/// One allow list. Every method is safe from any thread: one read-write lock guards the
/// members; the Save operations copy under the read lock and write after releasing it.
class AllowConfig {
 public:
  /// Loads the global switch and the project file of `project_dir` (its absolute form is kept:
  /// edit paths are matched inside it and SaveProject writes there). A missing or unreadable
  /// global file, or one without a boolean "autoEdit", leaves automatic edits off; a project
  /// file that is not valid JSON or has a member of the wrong type is ignored whole.
  static std::unique_ptr<AllowConfig> Load(std::string_view project_dir = ".");

  /// Sets the effective switch; where it came from is unchanged.
  void SetAutoEdit(bool on);
  /// Sets the effective switch and marks it as the project's.
  void SetProjectAutoEdit(bool on);
  /// Sets the effective switch unless the project's value governs it; returns the effective
  /// switch afterwards (so a caller can tell the user that the project value still wins).
  bool SetGlobalAutoEdit(bool on);
  bool GetAutoEdit() const;

  std::vector<std::string> EditPathList() const;
  /// Each returns true when the list changed. Edit paths and commands are trimmed; prefixes
  /// lose only leading blanks (a trailing space is part of the prefix). Adding text that is
  /// empty after that is refused.
  bool AddEditPath(std::string_view pattern);
  bool RemoveEditPath(std::string_view pattern);
  bool AddBashCommand(std::string_view command);
  bool RemoveBashCommand(std::string_view command);
  bool AddBashPrefix(std::string_view prefix);
  bool RemoveBashPrefix(std::string_view prefix);
  void ClearEditPaths();

  /// True when the command is approved by the command lists (see command_rules.hpp).
  bool MatchBashCommand(std::string_view command) const;
  /// True when a pattern matches `path`. The path is cleaned and must lie inside the project
  /// folder (symbolic links resolved); relative patterns are matched against the path
  /// relative to the project folder, absolute ones against the absolute path. "*" and "?"
  /// never match "/", "**" matches any run of bytes, slashes and empty runs included.
  bool MatchEditPath(std::string_view path) const;

  /// Writes the project file: "autoEdit" only when the switch is the project's, each list
  /// only when not empty.
  Status SaveProject() const;
  /// Writes the effective switch to the global file, keeping its other members except the
  /// three lists.
  Status SaveGlobalAutoEdit() const;
  /// Writes `on` to the global file the same way, whatever this object holds.
  Status SaveGlobalAutoEditValue(bool on) const;

  const std::string& project_dir() const { return project_dir_; }

 private:
  explicit AllowConfig(std::string project_dir) : project_dir_(std::move(project_dir)) {}

  mutable std::shared_mutex mu_;
  bool auto_edit_ = false;                  // guarded by mu_
  std::vector<std::string> edit_paths_;     // guarded by mu_
  std::vector<std::string> bash_commands_;  // guarded by mu_
  std::vector<std::string> bash_prefixes_;  // guarded by mu_
  bool project_auto_edit_set_ = false;      // guarded by mu_
  const std::string project_dir_;           // absolute, cleaned; never changes
  std::string project_real_dir_;            // project_dir_ with links resolved; set by Load
};

/// The loader in the form the other settings files use: the project of the current folder.
std::unique_ptr<AllowConfig> LoadAllow();

/// `pattern` against `path`, byte by byte: "*" and "?" stop at "/", "**" crosses it; no
/// classes, no escapes.
bool globMatch(std::string_view pattern, std::string_view path);

}  // namespace quarn::config
