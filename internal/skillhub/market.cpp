#include "internal/skillhub/market.hpp"

#include "internal/skillhub/clients.hpp"
#include "internal/util/strings.hpp"

namespace quarn::skillhub {

void to_json(ordered_json& j, const MarketCapabilities& v) {
  j = ordered_json::object();
  j["Search"] = v.Search;
  j["List"] = v.List;
  j["CursorPagination"] = v.CursorPagination;
  j["PagePagination"] = v.PagePagination;
  j["Categories"] = v.Categories;
  j["Showcase"] = v.Showcase;
  j["AuthorFilter"] = v.AuthorFilter;
  j["UserSkills"] = v.UserSkills;
  j["FileList"] = v.FileList;
  j["FileContent"] = v.FileContent;
  j["Evaluation"] = v.Evaluation;
}

void to_json(ordered_json& j, const MarketInfo& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["siteUrl"] = v.SiteURL;
  j["capabilities"] = v.Capabilities;
}

void to_json(ordered_json& j, const SkillID& v) {
  j = ordered_json{{"market", v.Market}, {"id", v.ID}};
}

void to_json(ordered_json& j, const InstalledState& v) {
  j = ordered_json::object();
  j["installed"] = v.Installed;
  j["scope"] = v.Scope;
  j["dir"] = v.Dir;
  SetUnlessEmpty(j, "market", v.Market);
  SetUnlessEmpty(j, "id", v.ID);
  SetUnlessEmpty(j, "name", v.Name);
  SetUnlessEmpty(j, "local", v.Local);
  SetUnlessEmpty(j, "version", v.Version);
  SetUnlessEmpty(j, "active", v.Active);
  SetUnlessEmpty(j, "updateAvailable", v.UpdateAvailable);
}

namespace {

void WriteSummaryFields(ordered_json& j, const SkillSummary& v) {
  j["market"] = v.Market;
  j["id"] = v.ID;
  j["slug"] = v.Slug;
  j["name"] = v.Name;
  j["displayName"] = v.DisplayName;
  j["description"] = v.Description;
  j["version"] = v.Version;
  j["author"] = v.Author;
  j["category"] = v.Category;
  if (!v.Tags.empty()) j["tags"] = v.Tags;
  SetUnlessEmpty(j, "iconUrl", v.IconURL);
  SetUnlessEmpty(j, "homepage", v.Homepage);
  SetUnlessEmpty(j, "sourceUrl", v.SourceURL);
  SetUnlessEmpty(j, "source", v.Source);
  SetUnlessEmpty(j, "publisherName", v.PublisherName);
  SetUnlessEmpty(j, "certifiedName", v.CertifiedName);
  SetUnlessEmpty(j, "publisherVerified", v.PublisherVerified);
  SetUnlessEmpty(j, "downloads", v.Downloads);
  SetUnlessEmpty(j, "installs", v.Installs);
  SetUnlessEmpty(j, "stars", v.Stars);
  if (v.Score != 0) j["score"] = v.Score;
  SetUnlessEmpty(j, "verified", v.Verified);
  SetUnlessEmpty(j, "suspicious", v.Suspicious);
  j["updatedAt"] = v.UpdatedAt;
  if (v.Installed) j["installed"] = *v.Installed;
}

}  // namespace

void to_json(ordered_json& j, const SkillSummary& v) {
  j = ordered_json::object();
  WriteSummaryFields(j, v);
}

void to_json(ordered_json& j, const SkillFile& v) {
  j = ordered_json::object();
  j["path"] = v.Path;
  SetUnlessEmpty(j, "sha256", v.SHA256);
  SetUnlessEmpty(j, "size", v.Size);
}

void to_json(ordered_json& j, const DownloadSource& v) {
  j = ordered_json::object();
  j["url"] = v.URL;
  j["kind"] = v.Kind;
  SetUnlessEmpty(j, "fallback", v.Fallback);
}

void to_json(ordered_json& j, const SkillDetail& v) {
  j = ordered_json::object();
  WriteSummaryFields(j, v);
  if (!v.Files.empty()) j["files"] = v.Files;
  if (!v.DownloadSources.empty()) j["downloadSources"] = v.DownloadSources;
  SetUnlessEmpty(j, "readme", v.Readme);
  if (v.SecurityReports) j["securityReports"] = *v.SecurityReports;
  if (v.Evaluation) j["evaluation"] = *v.Evaluation;
}

void to_json(ordered_json& j, const DownloadMeta& v) {
  j = ordered_json::object();
  j["sourceUrl"] = v.SourceURL;
  SetUnlessEmpty(j, "filename", v.Filename);
}

void to_json(ordered_json& j, const Category& v) {
  j = ordered_json::object();
  j["key"] = v.Key;
  j["name"] = v.Name;
  SetUnlessEmpty(j, "nameEn", v.NameEn);
  if (!v.Children.empty()) j["children"] = v.Children;
}

void to_json(ordered_json& j, const SearchPage& v) {
  j = ordered_json::object();
  j["items"] = ordered_json::array();
  for (const auto& item : v.Items) j["items"].push_back(item);
  SetUnlessEmpty(j, "total", v.Total);
  SetUnlessEmpty(j, "page", v.Page);
  SetUnlessEmpty(j, "pageSize", v.PageSize);
  SetUnlessEmpty(j, "nextCursor", v.NextCursor);
}

ClientList ClientsForSettings(const config::SkillHubSettings& settings) {
  ClientList clients;
  if (settings.markets.empty()) {
    clients.push_back(NewSkillHubClient());
    clients.push_back(NewClawHubClient());
    return clients;
  }
  for (const auto& entry : settings.markets) {
    if (!entry.enabled) continue;
    std::string base(TrimSpace(entry.apiURL));
    MarketHttpOptions http;
    if (!TrimSpace(entry.apiToken).empty()) http.token = entry.apiToken;
    if (entry.id == kClawHubMarket) {
      clients.push_back(NewClawHubClient(base, http));
    } else if (entry.id == kSkillHubMarket) {
      clients.push_back(NewSkillHubClient(base, http));
    }
  }
  return clients;
}

std::vector<SkillSummary> filterSkills(std::vector<SkillSummary> items, std::string_view query) {
  std::string needle = ToLowerASCII(TrimSpace(query));
  if (needle.empty()) return items;
  std::vector<SkillSummary> kept;
  for (auto& item : items) {
    bool match = ToLowerASCII(item.Name).find(needle) != std::string::npos ||
                 ToLowerASCII(item.DisplayName).find(needle) != std::string::npos ||
                 ToLowerASCII(item.Description).find(needle) != std::string::npos;
    if (match) kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace quarn::skillhub
