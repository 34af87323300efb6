// The clients of the two markets. Both are safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/skillhub/market.hpp"
#include "internal/skillhub/market_http.hpp"

namespace quarn::skillhub {

/// The SkillHub market: search, numbered pages with category and sort, a user's skills,
/// showcases, and archives from the API with the storage host as fallback.
class SkillHubClient : public MarketClient, public ShowcaseClient, public FileContentClient {
 public:
  /// `base_url` empty: the market's default; trailing "/" cut. `storage_url` empty: the
  /// market's storage host (tests point it at a loopback server).
  SkillHubClient(std::string base_url, MarketHttpOptions http, std::string storage_url = "");

  Result<std::vector<Category>> Categories(const Context& ctx) const override;
  Result<SkillDetail> Detail(const Context& ctx, const SkillID& id) const override;
  Result<ArchiveDownload> Download(const Context& ctx, const SkillID& id,
                                   std::string_view version) const override;
  std::vector<DownloadSource> DownloadSources(const SkillID& id,
                                              std::string_view version) const override;
  Result<std::optional<ordered_json>> Evaluation(const Context& ctx,
                                                 const SkillID& id) const override;
  Result<std::vector<SkillFile>> Files(const Context& ctx, const SkillID& id,
                                       std::string_view version) const override;
  MarketInfo Market() const override;
  Result<SearchPage> Search(const Context& ctx, const SearchQuery& query) const override;
  Result<SearchPage> UserSkills(const Context& ctx, std::string_view handle,
                                const UserSkillsQuery& query) const override;
  Result<SearchPage> Showcase(const Context& ctx, std::string_view name,
                              const SearchQuery& query) const override;
  /// Always fails: the market has no file endpoint.
  Result<std::string> FileContent(const Context& ctx, const SkillID& id, std::string_view version,
                                  std::string_view path) const override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string storage_url_;
  MarketTransport http_;
};

/// The ClawHub market: slugs are unique per owner only, so a skill is addressed as a slug or
/// "@owner/slug"; owners learned from the market's ambiguity answers are remembered.
class ClawHubClient : public MarketClient, public FileContentClient {
 public:
  ClawHubClient(std::string base_url, MarketHttpOptions http);

  Result<std::vector<Category>> Categories(const Context& ctx) const override;
  Result<SkillDetail> Detail(const Context& ctx, const SkillID& id) const override;
  Result<ArchiveDownload> Download(const Context& ctx, const SkillID& id,
                                   std::string_view version) const override;
  std::vector<DownloadSource> DownloadSources(const SkillID& id,
                                              std::string_view version) const override;
  Result<std::optional<ordered_json>> Evaluation(const Context& ctx,
                                                 const SkillID& id) const override;
  Result<std::vector<SkillFile>> Files(const Context& ctx, const SkillID& id,
                                       std::string_view version) const override;
  MarketInfo Market() const override;
  Result<SearchPage> Search(const Context& ctx, const SearchQuery& query) const override;
  Result<SearchPage> UserSkills(const Context& ctx, std::string_view handle,
                                const UserSkillsQuery& query) const override;
  Result<std::string> FileContent(const Context& ctx, const SkillID& id, std::string_view version,
                                  std::string_view path) const override;

  const std::string& base_url() const { return base_url_; }

 private:
  struct Ref {
    std::string slug;
    std::string owner;  // empty: not known
  };
  Ref resolveOwner(std::string_view id) const;
  std::optional<std::string> ownerFor(const std::string& slug) const;
  void cacheOwner(const std::string& slug, const std::string& owner) const;
  /// An owner to retry with, an error to give instead, or neither.
  Result<std::optional<std::string>> resolveAmbiguity(const HttpRefusal& refusal,
                                                      const std::string& slug) const;
  Result<std::optional<std::string>> resolveSlug(const Context& ctx, const std::string& slug) const;
  /// GET with one repetition carrying "owner" after an ambiguity answer; `query` keeps the
  /// owner that the repetition added.
  Result<std::string> rawGet(const Context& ctx, const std::string& path, QueryValues& query,
                             const std::string& slug, std::size_t limit) const;

  std::string base_url_;
  MarketTransport http_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string, std::less<>> owners_;  // guarded by mu_
};

std::shared_ptr<SkillHubClient> NewSkillHubClient(std::string base_url = "",
                                                  MarketHttpOptions http = {},
                                                  std::string storage_url = "");
std::shared_ptr<ClawHubClient> NewClawHubClient(std::string base_url = "",
                                                MarketHttpOptions http = {});

}  // namespace quarn::skillhub
