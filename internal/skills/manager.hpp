// The skills catalogue of a session: built-in, global and project skills (and those of a
// bound expert package), the disabled set, and the prompt texts built from them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skills/fs.hpp"
#include "internal/skills/skill.hpp"
#include "internal/util/error.hpp"

namespace quarn::skills {

/// The project skill directories of `work_dir`, highest precedence first: `.quarn/skills`,
/// `.skills`, `.agents/skills` and `skills`; none for an empty work directory.
std::vector<std::string> ProjectSkillDirs(std::string_view work_dir);

/// One catalogue. Fill it with Load (and LoadFS for an expert package) before sharing it;
/// afterwards every method is safe from any thread. Reloading means a new Manager.
class Manager {
 public:
  /// `global_dir` empty means none. `project_dirs` in precedence order, highest first;
  /// empty entries and repeats (compared cleaned) are dropped.
  Manager(std::string global_dir, std::vector<std::string> project_dirs);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Loads the built-in skills, the global directory and the project directories (lowest
  /// precedence first, so that a later load of a name replaces an earlier one), then takes
  /// the disabled set from the global settings file (`skills.disabled`; project settings do
  /// not count; a file that cannot be read leaves the set as it was). Only a failure of the
  /// built-in skills is an error ("load built-in skills: ..."); an unreadable global or project
  /// directory is skipped with a "Warning: " line.
  [[nodiscard]] Status Load();

  /// Loads the skill folders found in `dir` of `fsys` under the label `source`. Errors:
  /// "skills filesystem is nil", "invalid skills filesystem directory %q" (".", "..", a path
  /// leaving the tree, an absolute path), "read skills filesystem directory %s: %w". A
  /// directory missing from the tree loads nothing and succeeds.
  [[nodiscard]] Status LoadFS(std::shared_ptr<const FileSystem> fsys, std::string_view dir,
                              std::string_view source);

  /// Names are trimmed; empty ones dropped. Takes effect at once for every reader.
  void SetDisabledSkills(const std::vector<std::string>& names);
  /// Sorted.
  std::vector<std::string> DisabledSkills() const;
  /// Exact, case-sensitive.
  bool IsSkillDisabled(std::string_view name) const;

  /// A copy of the skill (its references as they stand now); nothing when absent or
  /// disabled.
  std::optional<Skill> Get(std::string_view name) const;
  /// Enabled skills sorted by name (byte order).
  std::vector<Skill> List() const;
  /// Every skill, disabled ones included, sorted by name.
  std::vector<Skill> ListAll() const;
  /// Enabled skills with the given source label, sorted by name.
  std::vector<Skill> ListBySource(std::string_view source) const;
  std::vector<std::string> Names() const;

  /// The "## Active Skill: <name>" text: the whole skill file, its automatically loaded
  /// references (read now, or from the cache) and the list of on-demand references. Empty
  /// for an absent or disabled skill. Marks the references it pastes as loaded.
  std::string BuildSkillContext(std::string_view name);
  /// The "## Available Skills" list of the enabled skills; empty when there are none.
  std::string BuildAllSkillsContext() const;

  /// The skill's references as they stand now (with their loaded marks); empty for an
  /// absent or disabled skill.
  std::vector<SkillReference> ListReferences(std::string_view name) const;
  /// The content of reference `path` of the skill: a listed reference (matched by its path
  /// as written or cleaned) read once and then cached, else any file of the skill directory,
  /// which is then added to the skill's references. Nothing when the skill is absent or
  /// disabled, the path leaves the skill directory (also through a symbolic link), the file
  /// cannot be read, or a listed reference is empty.
  std::optional<std::string> LoadReference(std::string_view name, std::string_view path);

 private:
  struct Entry {
    Skill skill;
    std::shared_ptr<const FileSystem> fsys;  // null on disk
    std::string fs_dir;                      // the skill directory inside fsys
  };

  Status LoadFromDir(const std::string& dir, std::string_view source);
  void Store(Entry entry);
  std::string ReadReference(const Entry& entry, const SkillReference& ref) const;
  std::vector<Skill> Collect(bool include_disabled, std::optional<std::string_view> source) const;

  std::string global_dir_;
  std::vector<std::string> project_dirs_;

  // Guards skills_ and every reference record in it, so that parallel tool calls and prompt
  // building see consistent loaded marks.
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> skills_;

  mutable std::shared_mutex disabled_mu_;
  std::set<std::string, std::less<>> disabled_;  // guarded by disabled_mu_
};

/// A new, empty catalogue (see Manager's constructor).
std::shared_ptr<Manager> NewManagerWithProjectDirs(std::string global_dir,
                                                   std::vector<std::string> project_dirs);

}  // namespace quarn::skills
