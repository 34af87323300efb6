/*
 * Speaks to the SkillHub market over HTTP and turns its JSON into the types shared by the skill
 * markets. The catalogue methods build a URL with endpoint and let getJSON fill a response struct,
 * whose fields the ReadOver overloads read; skill items then pass through MapHubItem, and a failed
 * step returns early. Downloads take another path: DownloadSources lists two addresses in a fixed
 * order and Download tries them in turn. The methods are const, and the code here stores nothing
 * between calls beyond what the constructor sets up.
 */
#include <algorithm>

#include "internal/skillhub/clients.hpp"
#include "internal/skillhub/wire.hpp"
#include "internal/util/strings.hpp"

namespace quarn::skillhub {
namespace {

struct HubPublisher {
  std::string name;
  bool verified = false;
  std::string certifiedName;
};
// Reads the fields in turn; the first that fails ends the read, and out keeps what was read before
// it. The other ReadOver overloads work the same way.
Status ReadOver(const ordered_json& object, HubPublisher& out) {
  QUARN_TRY(ReadField(object, "name", out.name));
  QUARN_TRY(ReadField(object, "verified", out.verified));
  QUARN_TRY(ReadField(object, "certifiedName", out.certifiedName));
  return Ok();
}

// The market's item: the common fields, and the ones it also sends in snake case.
struct HubItem : WireItem {
  // Both spellings of a field are kept apart so that MapHubItem can choose between them, whatever
  // order they arrive in.
  std::string ownerName, owner_name, icon_url, source;
  std::optional<HubPublisher> publisher;
  std::int64_t updatedAt = 0, updated_at = 0;
};
Status ReadOver(const ordered_json& object, HubItem& out) {
  // The cast selects the WireItem overload. Without it the call would pick this function again and
  // recurse without end.
  QUARN_TRY(ReadOver(object, static_cast<WireItem&>(out)));
  QUARN_TRY(ReadField(object, "ownerName", out.ownerName));
  QUARN_TRY(ReadField(object, "owner_name", out.owner_name));
  QUARN_TRY(ReadField(object, "icon_url", out.icon_url));
  QUARN_TRY(ReadField(object, "source", out.source));
  QUARN_TRY(ReadField(object, "publisher", out.publisher));
  QUARN_TRY(ReadField(object, "updatedAt", out.updatedAt));
  QUARN_TRY(ReadField(object, "updated_at", out.updated_at));
  return Ok();
}

struct HubSearchResponse {
  std::vector<HubItem> results;
};
Status ReadOver(const ordered_json& object, HubSearchResponse& out) {
  return ReadField(object, "results", out.results);
}

struct HubListData {
  std::int64_t total = 0;
  std::vector<HubItem> skills;
};
Status ReadOver(const ordered_json& object, HubListData& out) {
  QUARN_TRY(ReadField(object, "total", out.total));
  QUARN_TRY(ReadField(object, "skills", out.skills));
  return Ok();
}

struct HubListResponse {
  // Zero means success. Search treats other values as a failure, even though the HTTP request
  // itself went through.
  std::int64_t code = 0;
  std::string message;
  HubListData data;
};
Status ReadOver(const ordered_json& object, HubListResponse& out) {
  QUARN_TRY(ReadField(object, "code", out.code));
  QUARN_TRY(ReadField(object, "message", out.message));
  QUARN_TRY(ReadField(object, "data", out.data));
  return Ok();
}

struct HubUserSkillsResponse {
  std::int64_t count = 0;
  std::vector<HubItem> skills;
};
Status ReadOver(const ordered_json& object, HubUserSkillsResponse& out) {
  QUARN_TRY(ReadField(object, "count", out.count));
  QUARN_TRY(ReadField(object, "skills", out.skills));
  return Ok();
}

struct HubDetailResponse {
  // Optional because Detail also accepts a reply without a skill and fills what it can from the
  // other fields.
  std::optional<HubItem> skill;
  WireOwner owner;
  WireVersion latestVersion;
  WireAny securityReports;
};
Status ReadOver(const ordered_json& object, HubDetailResponse& out) {
  QUARN_TRY(ReadField(object, "skill", out.skill));
  QUARN_TRY(ReadField(object, "owner", out.owner));
  QUARN_TRY(ReadField(object, "latestVersion", out.latestVersion));
  QUARN_TRY(ReadField(object, "securityReports", out.securityReports));
  return Ok();
}

struct HubFilesResponse {
  std::vector<SkillFile> files;
};
Status ReadOver(const ordered_json& object, HubFilesResponse& out) {
  return ReadField(object, "files", out.files);
}

struct HubCategoriesResponse {
  std::vector<Category> items;
};
Status ReadOver(const ordered_json& object, HubCategoriesResponse& out) {
  return ReadField(object, "items", out.items);
}

struct HubShowcaseResponse {
  // Showcase takes items and turns to skills only when items is empty; the two are never joined.
  std::vector<HubItem> items;
  std::vector<HubItem> skills;
};
Status ReadOver(const ordered_json& object, HubShowcaseResponse& out) {
  QUARN_TRY(ReadField(object, "items", out.items));
  QUARN_TRY(ReadField(object, "skills", out.skills));
  return Ok();
}

// Starts from what SummaryOf fills, then sets the fields for which this market has its own names.
// Where two spellings exist, the camel case one wins unless it is empty.
SkillSummary MapHubItem(const HubItem& item) {
  SkillSummary s = SummaryOf(item, kSkillHubMarket);
  s.Description = FirstNonEmpty(item.description, item.summary);
  s.Author = FirstNonEmpty(item.ownerName, item.owner_name);
  s.IconURL = FirstNonEmpty(item.iconUrl, item.icon_url);
  s.Source = item.source;
  if (item.publisher) {
    s.PublisherName = item.publisher->name;
    s.PublisherVerified = item.publisher->verified;
    s.CertifiedName = item.publisher->certifiedName;
  }
  // Zero stands for a missing time: updatedAt 0 with updated_at 1700000000000 uses the latter.
  s.UpdatedAt = LocalTimeFromMillis(item.updatedAt != 0 ? item.updatedAt : item.updated_at);
  return s;
}

std::vector<SkillSummary> MapHubItems(const std::vector<HubItem>& items) {
  std::vector<SkillSummary> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(MapHubItem(item));
  return out;
}

}  // namespace

// Members are initialised in declaration order, so the class must declare base_url_ before http_,
// which reads it. http_ has to use the member, since the parameter has been moved from by then.
SkillHubClient::SkillHubClient(std::string base_url, MarketHttpOptions http,
                               std::string storage_url)
    : base_url_(marketBase(std::move(base_url), kSkillHubConstants.api_url)),
      storage_url_(marketBase(std::move(storage_url), kSkillHubConstants.storage_url)),
      http_(std::string(kSkillHubMarket), base_url_, std::move(http)) {}

std::shared_ptr<SkillHubClient> NewSkillHubClient(std::string base_url, MarketHttpOptions http,
                                                  std::string storage_url) {
  return std::make_shared<SkillHubClient>(std::move(base_url), std::move(http),
                                          std::move(storage_url));
}

MarketInfo SkillHubClient::Market() const {
  MarketInfo info;
  info.ID = std::string(kSkillHubMarket);
  info.Name = std::string(kSkillHubConstants.name);
  info.SiteURL = std::string(kSkillHubConstants.site_url);
  // These flags have to agree with what the methods below can do. FileContent always fails, and no
  // flag is set for it.
  info.Capabilities = MarketCapabilities{.Search = true,
                                         .List = true,
                                         .PagePagination = true,
                                         .Categories = true,
                                         .Showcase = true,
                                         .UserSkills = true,
                                         .FileList = true,
                                         .Evaluation = true};
  return info;
}

// Chooses between two endpoints: a text query goes to the search endpoint with just its text and a
// limit, a blank one to the paged list. Page, category, sort and order therefore have no effect on
// a text query.
Result<SearchPage> SkillHubClient::Search(const Context& ctx, const SearchQuery& query) const {
  int size = PageSizeFor(query.Limit);
  // Trimming only decides the route: a query of three spaces goes to the list, while " git " is
  // sent with its spaces as given.
  if (!TrimSpace(query.Query).empty()) {
    auto url = QUARN_TRY(endpoint(base_url_, "/api/v1/search",
                                  {{"q", query.Query}, {"limit", std::to_string(size)}}));
    HubSearchResponse response;
    QUARN_TRY(getJSON(ctx, http_, url, response));
    return SinglePage(MapHubItems(response.results), size);
  }
  // Pages count from 1, so 0 and negative numbers mean the first page; the result reports the
  // corrected number.
  int number = query.Page < 1 ? 1 : query.Page;
  QueryValues params{{"page", std::to_string(number)}, {"pageSize", std::to_string(size)}};
  if (!query.Category.empty()) params["category"] = query.Category;
  if (!query.Sort.empty()) params["sortBy"] = query.Sort;
  if (!query.Order.empty()) params["order"] = query.Order;
  auto url = QUARN_TRY(endpoint(base_url_, "/api/skills", params));
  HubListResponse response;
  QUARN_TRY(getJSON(ctx, http_, url, response));
  // Checked before the data is used, since a refused list could otherwise pass for an empty page.
  if (response.code != 0) return Fail(Errorf("SkillHub list: %s", response.message));
  SearchPage page;
  page.Items = MapHubItems(response.data.skills);
  page.Total = response.data.total;
  page.Page = number;
  page.PageSize = size;
  return page;
}

Result<SearchPage> SkillHubClient::UserSkills(const Context& ctx, std::string_view handle,
                                              const UserSkillsQuery& query) const {
  int size = PageSizeFor(query.Limit);
  int number = query.Page <= 0 ? 1 : query.Page;
  auto url =
      QUARN_TRY(endpoint(base_url_, "/api/v1/users/" + PathEscape(handle) + "/skills",
                         {{"page", std::to_string(number)}, {"pageSize", std::to_string(size)}}));
  HubUserSkillsResponse response;
  QUARN_TRY(getJSON(ctx, http_, url, response));
  SearchPage page;
  page.Items = MapHubItems(response.skills);
  // Filters after the fetch, so it sees this page alone and Total still counts the unfiltered
  // skills: 20 skills cut to 3, with a count of 150, are reported with a total of 150.
  if (!query.Query.empty()) page.Items = filterSkills(std::move(page.Items), query.Query);
  page.Total = response.count;
  page.Page = number;
  page.PageSize = size;
  return page;
}

// Merges parts of the reply: the skill item is the base, then owner may replace the author and
// latestVersion the version. An empty value replaces nothing.
Result<SkillDetail> SkillHubClient::Detail(const Context& ctx, const SkillID& id) const {
  auto url = QUARN_TRY(endpoint(base_url_, "/api/v1/skills/" + PathEscape(id.ID)));
  HubDetailResponse response;
  QUARN_TRY(getJSON(ctx, http_, url, response));
  SkillDetail detail;
  if (response.skill) {
    static_cast<SkillSummary&>(detail) = MapHubItem(*response.skill);
  } else {
    // MapHubItem would have set the market, so it is set by hand when there is no item.
    detail.Market = std::string(kSkillHubMarket);
  }
  // The display name comes first, then the handle; with neither, the author taken from the item
  // stays.
  if (!response.owner.displayName.empty()) {
    detail.Author = response.owner.displayName;
  } else if (!response.owner.handle.empty()) {
    detail.Author = response.owner.handle;
  }
  if (!response.latestVersion.text.empty()) detail.Version = response.latestVersion.text;
  detail.SecurityReports = response.securityReports.value;
  return detail;
}

Result<std::vector<SkillFile>> SkillHubClient::Files(const Context& ctx, const SkillID& id,
                                                     std::string_view version) const {
  QueryValues params;
  // Without a version the parameter is omitted, which leaves the choice of version to the market.
  if (!version.empty()) params["version"] = std::string(version);
  auto url =
      QUARN_TRY(endpoint(base_url_, "/api/v1/skills/" + PathEscape(id.ID) + "/files", params));
  HubFilesResponse response;
  QUARN_TRY(getJSON(ctx, http_, url, response));
  return response.files;
}

Result<std::optional<ordered_json>> SkillHubClient::Evaluation(const Context& ctx,
                                                               const SkillID& id) const {
  auto url = QUARN_TRY(endpoint(base_url_, "/api/v1/skills/" + PathEscape(id.ID) + "/evaluation"));
  WireAny response;
  QUARN_TRY(getJSON(ctx, http_, url, response));
  return response.value;
}

Result<std::vector<Category>> SkillHubClient::Categories(const Context& ctx) const {
  auto url = QUARN_TRY(endpoint(base_url_, "/api/v1/categories"));
  HubCategoriesResponse response;
  QUARN_TRY(getJSON(ctx, http_, url, response));
  return response.items;
}

// Uses the query's Limit alone; its text, page and filters are not sent, and the result is a
// single page.
Result<SearchPage> SkillHubClient::Showcase(const Context& ctx, std::string_view name,
                                            const SearchQuery& query) const {
  int size = PageSizeFor(query.Limit);
  auto url = QUARN_TRY(endpoint(base_url_, "/api/v1/showcase/" + PathEscape(name),
                                {{"limit", std::to_string(size)}}));
  HubShowcaseResponse response;
  QUARN_TRY(getJSON(ctx, http_, url, response));
  return SinglePage(MapHubItems(response.items.empty() ? response.skills : response.items), size);
}

// Builds the addresses without making a request. Their order is fixed: Download reads index 0 as
// the primary and index 1 as the fallback, so a new source must not go before or between them.
std::vector<DownloadSource> SkillHubClient::DownloadSources(const SkillID& id,
                                                            std::string_view version) const {
  std::vector<DownloadSource> sources;
  QueryValues params{{"slug", id.ID}};
  if (!version.empty()) params["version"] = std::string(version);
  auto api = endpoint(base_url_, "/api/v1/download", params);
  // If the URL cannot be built, the plain address without slug or version takes its place, so
  // index 0 still exists.
  sources.push_back(DownloadSource{api.value_or(base_url_ + "/api/v1/download"), "api", false});
  sources.push_back(
      DownloadSource{storage_url_ + "/skills/" + PathEscape(id.ID) + ".zip", "cdn", true});
  return sources;
}

Result<ArchiveDownload> SkillHubClient::Download(const Context& ctx, const SkillID& id,
                                                 std::string_view version) const {
  auto sources = DownloadSources(id, version);
  auto primary = download(ctx, http_, sources[0].URL);
  if (primary) return ArchiveDownload{std::move(*primary), DownloadMeta{sources[0].URL, ""}};
  // The storage host serves only the latest archive: falling back for an older version
  // would install something other than what the metadata file then records.
  if (!version.empty()) {
    // With version 1 requested and 2 current, the primary's error is returned. The same happens
    // when the detail request fails, as the match is then unproven. An empty version skips this
    // check, since the latest archive is what was asked for.
    auto detail = Detail(ctx, id);
    if (!detail || detail->Version != version) return Fail(primary.error());
  }
  auto fallback = download(ctx, http_, sources[1].URL);
  if (fallback) return ArchiveDownload{std::move(*fallback), DownloadMeta{sources[1].URL, ""}};
  // Reports both failures, so the reason for leaving the primary is not lost.
  return Fail(
      Errorf("download %s: primary: %v; fallback: %w", id.ID, primary.error(), fallback.error()));
}

Result<std::string> SkillHubClient::FileContent(const Context&, const SkillID&, std::string_view,
                                                std::string_view) const {
  // Fails without a request, whatever the arguments.
  return Fail(Sprintf("%s does not expose skill file content", kSkillHubConstants.name));
}

}  // namespace quarn::skillhub
