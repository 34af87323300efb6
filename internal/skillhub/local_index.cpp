/*
 * Scans the skills directories into one map and uses it to mark market listings with what is
 * installed. Build scans the global directory first and then the projects in the order given; the
 * first entry under a key stays, so a global install hides a project install of the same skill.
 * Apply looks an item up by market and id, then falls back to matching hand-made directories by
 * name.
 */
#include "internal/skillhub/local_index.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/skillhub/installer.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::skillhub {
namespace {

// The NUL keeps the two parts apart: without it "a" + "bc" and "ab" + "c" would give the same key.
std::string installedKey(std::string_view market, std::string_view id) {
  std::string key(market);
  key += '\0';
  key += id;
  return key;
}

std::string localInstalledKey(std::string_view dir) {
  return installedKey("local", CleanPath(dir));
}

}  // namespace

// Compares text, not order: "1.0" and "1.0.0" differ, and so does an older version on the market's
// side.
bool versionsDiffer(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && a != b;
}

Result<LocalIndex> LocalIndex::Build(std::string_view global_dir,
                                     const std::vector<std::string>& project_dirs) {
  LocalIndex index;
  QUARN_TRY(index.scan(global_dir, "global"));
  for (const auto& dir : project_dirs) QUARN_TRY(index.scan(dir, "project"));
  return index;
}

Status LocalIndex::scan(std::string_view dir, std::string_view scope) {
  if (dir.empty()) return Ok();
  std::string path(dir);
  DIR* handle = ::opendir(path.c_str());
  if (handle == nullptr) {
    if (errno == ENOENT) return Ok();
    return Fail(ErrnoError("open", path, errno));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(handle);
  // readdir has no fixed order; sorting settles which of two directories with the same market and
  // id is kept.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = JoinPath(path, name);
    struct stat st;
    // A link is not a skill directory, even when it points at one.
    if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    InstalledState state;
    state.Installed = true;
    state.Scope = std::string(scope);
    state.Dir = child;
    state.Name = name;
    // Any metadata failure, not only a missing file, falls through to the hand-made check below.
    if (auto metadata = readMetadata(child)) {
      state.Market = metadata->Market;
      state.ID = metadata->ID;
      state.Version = metadata->Version;
      entries_.try_emplace(installedKey(metadata->Market, metadata->ID), std::move(state));
      continue;
    }
    if (!hasSkillFile(child)) continue;
    state.Local = true;
    entries_.try_emplace(localInstalledKey(child), std::move(state));
  }
  return Ok();
}

std::optional<InstalledState> LocalIndex::State(std::string_view market,
                                                std::string_view id) const {
  auto it = entries_.find(installedKey(market, id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Returns the first match in key order, which for hand-made skills is the order of their paths.
std::optional<InstalledState> LocalIndex::localState(const SkillSummary& summary) const {
  for (const auto& [key, state] : entries_) {
    if (!state.Local) continue;
    if ((!summary.Slug.empty() && state.Name == summary.Slug) ||
        (!summary.Name.empty() && state.Name == summary.Name) ||
        (!summary.DisplayName.empty() && state.Name == summary.DisplayName)) {
      return state;
    }
  }
  return std::nullopt;
}

void LocalIndex::Apply(std::vector<SkillSummary>& items) const {
  for (auto& item : items) {
    auto found = State(item.Market, item.ID);
    if (!found) found = localState(item);
    // Hand-made skills never report an update. With nothing found, the assignment below clears any
    // earlier state.
    if (found)
      found->UpdateAvailable = !found->Local && versionsDiffer(found->Version, item.Version);
    item.Installed = std::move(found);
  }
}

std::vector<InstalledState> LocalIndex::List() const {
  std::vector<InstalledState> out;
  out.reserve(entries_.size());
  for (const auto& [key, state] : entries_) out.push_back(state);
  // The map is ordered by market and id, so the directory order has to be made here.
  std::sort(out.begin(), out.end(),
            [](const InstalledState& a, const InstalledState& b) { return a.Dir < b.Dir; });
  return out;
}

}  // namespace quarn::skillhub
