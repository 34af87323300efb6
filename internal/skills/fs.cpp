/*
 * Serves a read-only file tree from a sorted map of paths, with directories worked out from the
 * paths on each call. Every path is cleaned on the way in and on lookup, so different spellings of
 * a path meet at one key. BuiltinFS wraps the embedded skill texts in one such tree.
 */
#include "internal/skills/fs.hpp"

#include <cerrno>

#include "internal/util/embed.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::skills {

MapFS::MapFS(std::map<std::string, std::string, std::less<>> files) {
  // When two paths clean to the same key, emplace keeps the first in map order and drops the
  // other.
  for (auto& [path, content] : files) files_.emplace(CleanPath(path), std::move(content));
}

Result<std::vector<DirEntry>> MapFS::ReadDir(std::string_view dir) const {
  const std::string clean = CleanPath(dir);
  if (files_.contains(clean)) return Fail(ErrnoError("readdir", clean, ENOTDIR));
  // The trailing slash keeps siblings apart: listing "a" must not pick up "ab/x". In the sorted
  // map the paths under a prefix are adjacent, so the loop can stop at the first that lacks it.
  const std::string prefix = clean == "." ? "" : clean + "/";
  std::map<std::string, bool> entries;  // name -> is a directory
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    std::string_view path = it->first;
    if (!path.starts_with(prefix)) break;
    path.remove_prefix(prefix.size());
    const std::size_t slash = path.find('/');
    // Listing "a" with "a/b/c" and "a/d" gives b as a directory and d as a file. The map merges
    // repeated names and sorts them.
    entries[std::string(path.substr(0, slash))] |= slash != std::string_view::npos;
  }
  // The root always exists, so an empty tree lists as empty instead of failing.
  if (entries.empty() && clean != ".") return Fail(ErrnoError("readdir", clean, ENOENT));
  std::vector<DirEntry> out;
  for (auto& [name, is_dir] : entries) out.push_back({name, is_dir});
  return out;
}

Result<std::string> MapFS::ReadFile(std::string_view path) const {
  const std::string clean = CleanPath(path);
  if (auto it = files_.find(clean); it != files_.end()) return it->second;
  // The listing serves only to choose the error: a path with files below it is a directory,
  // anything else is missing.
  auto listing = ReadDir(clean);
  return Fail(ErrnoError("read", clean, listing ? EISDIR : ENOENT));
}

std::shared_ptr<const FileSystem> BuiltinFS() {
  static const auto fs =
      std::make_shared<const MapFS>(std::map<std::string, std::string, std::less<>>{
          {"builtin/expert-creater/SKILL.md", std::string(QUARN_EMBEDDED(skill_expert_creater))},
          {"builtin/kwib-browser/SKILL.md", std::string(QUARN_EMBEDDED(skill_kwib_browser))},
      });
  return fs;
}

}  // namespace quarn::skills
