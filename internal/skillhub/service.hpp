// The one entry to the skill markets for every front end: routing by market id, a 30-second
// cache of catalogue reads, install marks computed afresh per answer, the official list, and
// installs confined to the configured skills directories.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skillhub/installer.hpp"
#include "internal/skillhub/local_index.hpp"
#include "internal/skillhub/market.hpp"

namespace quarn::skillhub {

/// A cache of catalogue reads. Every operation holds the mutex for its whole run, copying
/// included, and never while a market is asked.
class memoryCache {
 public:
  explicit memoryCache(std::chrono::steady_clock::duration ttl) : ttl_(ttl) {}

  std::optional<SearchPage> getPage(const std::string& key) const;
  void setPage(const std::string& key, const SearchPage& value);
  std::optional<SkillDetail> getDetail(const std::string& key) const;
  void setDetail(const std::string& key, const SkillDetail& value);
  std::optional<std::vector<Category>> getCategories(const std::string& key) const;
  void setCategories(const std::string& key, const std::vector<Category>& value);
  void clear();

 private:
  template <class T>
  struct cacheEntry {
    T value;
    std::chrono::steady_clock::time_point expiresAt;
  };

  std::chrono::steady_clock::duration ttl_;
  mutable std::mutex mu_;
  std::map<std::string, cacheEntry<SearchPage>, std::less<>> pages_;     // guarded by mu_
  std::map<std::string, cacheEntry<SkillDetail>, std::less<>> details_;  // guarded by mu_
  std::map<std::string, cacheEntry<std::vector<Category>>, std::less<>> categories_;  // mu_
};

/// What a set install did: the results of the installs before the first failure, and that
/// failure (its installs made by the same call are undone).
struct SkillSetOutcome {
  std::vector<InstallResult> results;
  std::optional<Error> error;
};

/// Shared by reference; safe to call from several threads at once (only the cache is locked;
/// installs of one skill directory at the same time are not serialised). Every operation
/// runs on the caller's thread and blocks for the market requests it makes.
class Service {
 public:
  /// `clients` empty: the default pair of both markets. A later client of the same market
  /// replaces an earlier one; null clients are skipped. `work_dir`, when given, is where the
  /// project directories live: a project install whose real path leaves it is refused.
  Service(std::string global_dir, std::vector<std::string> project_dirs,
          std::vector<std::string> official_handles, const ClientList& clients,
          std::string work_dir = "");

  /// Every client's market, sorted by id.
  std::vector<MarketInfo> Markets() const;
  Result<SearchPage> Search(const Context& ctx, std::string_view market, const SearchQuery& query);
  Result<std::vector<Category>> Categories(const Context& ctx, std::string_view market);
  Result<SkillDetail> Detail(const Context& ctx, std::string_view market, std::string_view id);
  /// The skills of the official handles on the SkillHub market, most downloaded first.
  Result<SearchPage> Official(const Context& ctx, const UserSkillsQuery& query);
  Result<SearchPage> Showcase(const Context& ctx, std::string_view market, std::string_view name,
                              const SearchQuery& query);
  Result<std::string> FileContent(const Context& ctx, std::string_view market, std::string_view id,
                                  std::string_view version, std::string_view path);
  /// Installs into a configured skills directory of the request's scope; the caller picks
  /// both. An empty market means the SkillHub market.
  Result<InstallResult> Install(const Context& ctx, const InstallRequest& request);
  /// Removes a market-installed skill directory that lies inside a configured skills
  /// directory; hand-made skill directories are refused.
  Status Uninstall(std::string_view market, std::string_view id, std::string_view scope);
  /// Installs in order; on the first failure undoes this call's own installs, newest first.
  SkillSetOutcome InstallSkillSet(const Context& ctx, const std::vector<InstallRequest>& requests);

  const std::string& global_dir() const { return globalDir_; }
  const std::vector<std::string>& project_dirs() const { return projectDirs_; }

 private:
  Result<std::shared_ptr<const MarketClient>> client(std::string_view market) const;
  std::optional<InstalledState> state(std::string_view market, std::string_view id) const;
  void applyInstalled(std::vector<SkillSummary>& items) const;
  Status validateTargetDir(std::string_view target, std::string_view scope) const;
  Status validateSkillDir(std::string_view dir) const;

  std::map<std::string, std::shared_ptr<const MarketClient>, std::less<>> clients_;
  std::string globalDir_;
  std::vector<std::string> projectDirs_;
  std::vector<std::string> officialHandles_;
  std::string workDir_;
  memoryCache cache_;
};

std::shared_ptr<Service> NewService(std::string global_dir, std::vector<std::string> project_dirs,
                                    std::vector<std::string> official_handles,
                                    const ClientList& clients = {});
/// The project directories are those of `work_dir` (none for an empty one).
std::shared_ptr<Service> NewServiceForWorkDir(std::string global_dir, std::string work_dir,
                                              std::vector<std::string> official_handles,
                                              const ClientList& clients = {});

/// How many pages of one handle Official reads at most, whatever totals the market reports.
inline constexpr int kMaxOfficialPages = 50;

}  // namespace quarn::skillhub
