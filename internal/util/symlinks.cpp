/*
 * Resolves symbolic links and decides whether a path lies under a root. IsWithinPath sends both
 * paths through ResolvePathWithExistingSymlinks, which climbs to the nearest existing ancestor and
 * has EvalSymlinks resolve that.
 */
#include "internal/util/symlinks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn {

Result<std::string> EvalSymlinks(std::string_view path) {
  std::string p(path);
  // With a null buffer realpath allocates the result, which must be released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(ErrnoError("lstat", p, errno));
  return std::string(resolved.get());
}

Result<std::string> ResolvePathWithExistingSymlinks(std::string_view path) {
  std::string current = QUARN_TRY(Abs(path));
  std::vector<std::string> missing;  // nearest to the existing ancestor last
  for (;;) {
    struct stat st {};
    // lstat does not follow a final link, so a dangling link counts as existing and fails in
    // EvalSymlinks.
    if (::lstat(current.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Fail(ErrnoError("lstat", current, errno));
    std::string parent = Dir(current);
    if (parent == current) return Fail("no existing ancestor");
    missing.push_back(Base(current));
    current = std::move(parent);
  }
  std::string resolved = QUARN_TRY(EvalSymlinks(current));
  // For /a/new/f with only /a present, `missing` is {f, new}; walking it backwards restores new/f.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved = JoinPath(resolved, *it);
  return resolved;
}

Result<bool> IsWithinPath(std::string_view root, std::string_view path) {
  std::string resolved_root = QUARN_TRY(ResolvePathWithExistingSymlinks(root));
  std::string resolved_path = QUARN_TRY(ResolvePathWithExistingSymlinks(path));
  std::string rel = QUARN_TRY(Rel(resolved_root, resolved_path));
  // Matching "../" with its slash keeps a child named "..data" inside.
  return rel != ".." && !rel.starts_with("../");
}

}  // namespace quarn
