// A snapshot of the skills in the global and project skills directories: market installs by
// market and id, hand-made skill directories by path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skillhub/market.hpp"
#include "internal/util/error.hpp"

namespace quarn::skillhub {

/// Built from the disk once, then read-only; belongs to the thread that built it.
class LocalIndex {
 public:
  /// Scans `global_dir` (scope "global"; empty: none), then each project directory (scope
  /// "project"). Missing directories are skipped; one that cannot be listed fails the build.
  static Result<LocalIndex> Build(std::string_view global_dir,
                                  const std::vector<std::string>& project_dirs);

  /// The managed install of that market and id, copied; none when absent.
  std::optional<InstalledState> State(std::string_view market, std::string_view id) const;
  /// Sets or clears every summary's install state; managed installs by id, then hand-made
  /// skill directories by slug, name or display name.
  void Apply(std::vector<SkillSummary>& items) const;
  /// Every entry, sorted by directory.
  std::vector<InstalledState> List() const;

 private:
  Status scan(std::string_view dir, std::string_view scope);
  std::optional<InstalledState> localState(const SkillSummary& summary) const;

  std::map<std::string, InstalledState, std::less<>> entries_;
};

inline Result<LocalIndex> NewLocalIndex(std::string_view global_dir,
                                        const std::vector<std::string>& project_dirs) {
  return LocalIndex::Build(global_dir, project_dirs);
}

/// True when both versions are set and differ as texts.
bool versionsDiffer(std::string_view a, std::string_view b);

}  // namespace quarn::skillhub
