/*
 * Finds instruction files for a project and joins them into one text section. LoadContextFiles
 * searches the project folder, then its parents upward, then the global folder, and SearchDir
 * takes at most one file from each. A name passes two tests: safeContextFilePath compares paths as
 * text, and ReadConfined then checks the real path after links are resolved. BuildContextString
 * writes the global file first, then the parents' files, then the project's.
 */
#include "internal/contextfiles/context_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::contextfiles {
namespace {

// The path with every symbolic link resolved, or nothing when it does not resolve.
std::optional<std::string> RealPathOf(const std::string& path) {
  auto real = EvalSymlinks(path);
  if (!real) return std::nullopt;
  return std::move(*real);
}

// A folder that cannot be queried counts as not writable. The sticky bit makes no difference, so a
// mode such as 1777 still counts as open.
bool WorldWritable(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// A file under a folder that anyone may write to could have been planted by another user;
// such a file counts only when the user or root owns it.
bool TrustedOwner(const std::string& real_dir, const std::string& real_file) {
  bool open_folder = false;
  // Walks from the file's folder up to and including real_dir: for /w/.github/x.md and /w it tests
  // /w/.github, then /w. Folders above are not looked at.
  for (std::string dir = Dir(real_file);; dir = Dir(dir)) {
    if (WorldWritable(dir)) {
      open_folder = true;
      break;
    }
    if (dir == real_dir || dir == "/" || dir == ".") break;
  }
  if (!open_folder) return true;
  struct stat st {};
  if (::stat(real_file.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Only kParent changes what is read, through the owner check in ReadConfined.
enum class Scope { kProject, kParent, kGlobal };

// The content of the file at `candidate` when it is a regular file whose real path stays
// inside `real_dir`, the directory's real path (a symbolic link out of the folder is refused).
std::optional<std::string> ReadConfined(const std::string& real_dir, const std::string& candidate,
                                        Scope scope) {
  auto real_file = RealPathOf(candidate);
  if (!real_file || !IsWithin(real_dir, *real_file)) return std::nullopt;
  struct stat st {};
  // Directories, pipes and devices are turned away before the read, which could block on a pipe.
  if (::stat(real_file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (scope == Scope::kParent && !TrustedOwner(real_dir, *real_file)) return std::nullopt;
  auto content = ReadFile(*real_file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The order of names is a priority: the first one that can be read wins, and a missing or refused
// one passes the turn to the next.
std::optional<FileContent> SearchDir(const std::string& dir, const std::vector<std::string>& names,
                                     Scope scope) {
  std::optional<std::string> real_dir;  // resolved once a candidate exists
  for (const std::string& name : names) {
    auto candidate = safeContextFilePath(dir, name);
    if (!candidate) continue;
    // Most names are missing: a plain status query settles those without resolving links.
    struct stat st {};
    if (::stat(candidate->c_str(), &st) != 0) continue;
    if (!real_dir) real_dir = RealPathOf(CleanPath(dir));
    if (!real_dir) return std::nullopt;
    auto content = ReadConfined(*real_dir, *candidate, scope);
    if (!content) continue;
    // Path keeps the location as searched, not the target of a link.
    return FileContent{.Path = *candidate, .Name = name, .Content = std::move(*content)};
  }
  return std::nullopt;
}

std::vector<std::string> NameList(const std::vector<std::string>& extra_names) {
  std::vector<std::string> names = DefaultContextFileNames();
  for (const std::string& name : extra_names) {
    bool seen = false;
    // Compares with the growing list, so a name repeated within extra_names is also added once.
    for (const std::string& have : names) seen = seen || have == name;
    if (!seen) names.push_back(name);
  }
  return names;
}

}  // namespace

// Listed by priority, since SearchDir stops at the first file it can read. An entry may be a path
// below the folder, as .github/copilot-instructions.md is.
const std::vector<std::string>& DefaultContextFileNames() {
  static const std::vector<std::string> names = {
      "AGENTS.md",      "CLAUDE.md",       ".cursorrules",
      ".windsurfrules", ".clinerules",     ".github/copilot-instructions.md",
      "CONVENTIONS.md", "CONTRIBUTING.md", "INSTRUCTIONS.md",
  };
  return names;
}

std::optional<std::string> safeContextFilePath(std::string_view dir, std::string_view name) {
  if (name.starts_with("/")) return std::nullopt;
  const std::string clean_dir = CleanPath(dir);
  std::string candidate = CleanPath(JoinPath(clean_dir, name));
  auto rel = Rel(clean_dir, candidate);
  // For /a/b, "../x" becomes /a/x and is refused, while "sub/../x" stays inside as /a/b/x. The
  // slash in "../" lets a file named "..x" through.
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return candidate;
}

LoadResult LoadContextFiles(std::string_view project_dir, std::string_view global_dir,
                            const std::vector<std::string>& extra_names) {
  const std::vector<std::string> names = NameList(extra_names);
  LoadResult result;
  // Cleaned first, so that a trailing slash does not make the directory its own parent.
  const std::string project = CleanPath(project_dir);
  if (auto file = SearchDir(project, names, Scope::kProject)) {
    result.ProjectFiles.push_back(std::move(*file));
  }
  for (std::string current = project;;) {
    // From /home/u/p this visits /home/u, then /home; the root is not searched as a parent.
    // ParentFiles is therefore ordered nearest first.
    std::string parent = Dir(current);
    if (parent == current || parent == "/" || parent.empty()) break;
    if (auto file = SearchDir(parent, names, Scope::kParent)) {
      result.ParentFiles.push_back(std::move(*file));
    }
    current = std::move(parent);
  }
  if (!global_dir.empty()) {
    if (auto file = SearchDir(std::string(global_dir), names, Scope::kGlobal)) {
      result.GlobalFiles.push_back(std::move(*file));
    }
  }
  return result;
}

std::string formatContextFile(std::string_view path, std::string_view /*name*/,
                              std::string_view content, std::string_view scope) {
  std::string out;
  out.reserve(content.size() + path.size() + 64);
  out.append("---\nFile: `").append(path).append("` (scope: ").append(scope).append(")\n---\n");
  out.append(content);
  // Content with or without a final newline ends the same way, so a blank line separates the
  // files.
  if (!content.ends_with('\n')) out.push_back('\n');
  out.push_back('\n');
  return out;
}

std::string BuildContextString(const LoadResult& result) {
  // Without files the heading is left out too.
  if (result.GlobalFiles.empty() && result.ParentFiles.empty() && result.ProjectFiles.empty()) {
    return "";
  }
  std::string out =
      "\n## Project Context\n\n"
      "The following context files have been loaded from the project and configuration "
      "directories.\n"
      "IMPORTANT: These files contain project-specific conventions, architecture details, and "
      "coding guidelines.\n"
      "Always consult them first before exploring the codebase with commands like ls, find, or "
      "grep.\n\n";
  for (const FileContent& file : result.GlobalFiles) {
    out += formatContextFile(file.Path, file.Name, file.Content, "global");
  }
  // Reversed, so that the outermost parent comes first and the nearest stands just before the
  // project's file.
  for (auto it = result.ParentFiles.rbegin(); it != result.ParentFiles.rend(); ++it) {
    out += formatContextFile(it->Path, it->Name, it->Content, "parent");
  }
  for (const FileContent& file : result.ProjectFiles) {
    out += formatContextFile(file.Path, file.Name, file.Content, "project");
  }
  return out;
}

}  // namespace quarn::contextfiles
