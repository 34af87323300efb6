// Project context files: the Markdown instructions for coding agents (AGENTS.md and the like)
// found in the work directory, its ancestors and the configuration directory, rendered as one
// prompt section.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::contextfiles {

/// One context file that was read.
struct FileContent {
  /// The cleaned join of the directory searched and `Name`.
  std::string Path;
  /// The entry of the name list that matched ("AGENTS.md", ".github/copilot-instructions.md").
  std::string Name;
  /// The whole file, unchanged.
  std::string Content;

  friend bool operator==(const FileContent&, const FileContent&) = default;
};

/// What LoadContextFiles found. GlobalFiles and ProjectFiles hold at most one file each,
/// ParentFiles at most one per ancestor directory, nearest ancestor first.
struct LoadResult {
  std::vector<FileContent> GlobalFiles;
  std::vector<FileContent> ParentFiles;
  std::vector<FileContent> ProjectFiles;
};

/// The built-in names, in order of precedence within one directory.
const std::vector<std::string>& DefaultContextFileNames();

/// Searches `project_dir`, each of its ancestors (the file-system root excluded) and, when
/// not empty, `global_dir`, taking in each directory the first name of the defaults followed
/// by `extra_names` (duplicates dropped) that reads as a regular file. A name that leaves its
/// directory, lexically or through a symbolic link, is never read; in an ancestor directory
/// open to writing by everyone, a file is taken only when the user or root owns it. Never
/// fails: unreadable candidates are skipped. Stateless; safe from any thread.
LoadResult LoadContextFiles(std::string_view project_dir, std::string_view global_dir,
                            const std::vector<std::string>& extra_names);

/// The "## Project Context" prompt section: global files, then ancestors from the farthest
/// to the nearest, then the project file. Empty when nothing was found.
std::string BuildContextString(const LoadResult& result);

/// The cleaned join of `dir` and `name` when it stays inside `dir` by lexical rules alone;
/// nothing for an absolute name or one that climbs out.
std::optional<std::string> safeContextFilePath(std::string_view dir, std::string_view name);

/// One file as the section shows it: a "---" line, "File: `<path>` (scope: <scope>)", a
/// "---" line, the content ending with a line feed, and a blank line.
std::string formatContextFile(std::string_view path, std::string_view name,
                              std::string_view content, std::string_view scope);

}  // namespace quarn::contextfiles
