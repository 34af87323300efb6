// The ignore rules of a content search while a tree is walked: the global git ignore file,
// ignore files above the search root and in each directory entered, hidden names, and a small
// table of named file types.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "pkg/contentsearch/globset.hpp"

namespace quarn::contentsearch {

/// The rules of one directory; each set is absent when its file was missing, unreadable or
/// held a bad glob.
struct IgnoreLevel {
  std::string DirPath;
  std::shared_ptr<const GlobSet> GitIgnore;   // ".gitignore" (the global file's for that level)
  std::shared_ptr<const GlobSet> Ignore;      // ".ignore"
  std::shared_ptr<const GlobSet> ZelkIgnore;  // ".zelkignore"
};

/// Levels of rules, bottom first. A walk hands each subdirectory a copy, so levels pushed
/// below never show in the parent's stack.
struct IgnoreStack {
  std::vector<std::shared_ptr<const IgnoreLevel>> Levels;
  bool NoIgnore = false;  // read and apply no ignore files
  bool Hidden = false;    // visit names starting with "." too
  int MaxDepth = 0;       // carried along; nothing here consults it

  /// Pushes the levels outside the searched tree: the global git ignore file, then the
  /// ignore files of the directories from the repository root (or "/") down to the root's
  /// parent. A root that is itself a repository's top takes no rules from above it.
  void LoadBaseRules(std::string_view root);
  /// Pushes the level of `dir` (even when it has no ignore file). Never fails.
  Status Push(std::string_view dir);
  void Pop();
  /// Hidden names, then the levels from the top down: the first set that matches decides.
  bool IsIgnored(std::string_view path, bool is_dir) const;
};

/// The levels' verdict on `path`, top level first (hidden names are not considered).
bool IsIgnoredByLevels(const std::vector<std::shared_ptr<const IgnoreLevel>>& levels,
                       std::string_view path, bool is_dir);

/// The ignore level of one directory: nothing when it has none of the three files.
std::shared_ptr<const IgnoreLevel> LoadIgnoreLevel(std::string_view dir);
/// The same, reading the files relative to `dirfd`, an open descriptor of `dir`.
std::shared_ptr<const IgnoreLevel> LoadIgnoreLevelAt(int dirfd, std::string_view dir);

/// The user's global git ignore file: git's core.excludesfile, else ~/.config/git/ignore or
/// ~/.gitignore when present; empty when there is none.
std::string getGlobalGitIgnorePath();

/// The pattern lines of an ignore file: comments and blank lines dropped, other lines kept
/// exactly. A line longer than 65,536 bytes with its line feed is a read error.
Result<std::vector<std::string>> parseIgnoreFile(std::string_view path);

/// Whether `name` matches a glob of the named type (type names without regard to case).
bool MatchType(std::string_view name, std::string_view type);

/// True when the file is to be left out: not of a wanted type (when any are given), or of an
/// unwanted one.
bool ShouldIgnoreByType(std::string_view name, const std::vector<std::string>& wanted,
                        const std::vector<std::string>& unwanted);

}  // namespace quarn::contentsearch
