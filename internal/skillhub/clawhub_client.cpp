/*
 * Turns calls on one skill market into HTTP GET requests under "/api/v1" and maps the JSON answers
 * to the shared summary, detail, file and archive types. The structs at the top mirror the
 * answers, each ReadOver fills one of them from an object, and the Map functions turn them into
 * SkillSummary. Requests for a single skill first split the id into slug and owner, then put the
 * owner in the query when it is known. When the market answers that a slug is ambiguous, a sole
 * matching owner is remembered in a map shared under a mutex and the request is repeated once with
 * it. Several possible owners end in an error that lists the choices.
 */
#include <algorithm>

#include "internal/skillhub/clients.hpp"
#include "internal/skillhub/wire.hpp"
#include "internal/util/strings.hpp"

namespace quarn::skillhub {
namespace {

// The market's item: the common fields, and its own names for id, owner and time.
struct ClawItem : WireItem {
  // MapClawItem lets id and slug stand in for each other, so an item that carries just one of them
  // still yields both ID and Slug.
  std::string id;
  WireVersion latestVersion;
  std::string author, owner;
  std::vector<std::string> topics;
  bool suspicious = false;
  WireTimestamp updatedAt;
  std::int64_t updatedAtMs = 0;
};
Status ReadOver(const ordered_json& object, ClawItem& out) {
  // The cast selects the overload for the common fields. Without it the call would resolve to this
  // same function and recurse without end.
  QUARN_TRY(ReadOver(object, static_cast<WireItem&>(out)));
  QUARN_TRY(ReadField(object, "id", out.id));
  QUARN_TRY(ReadField(object, "latestVersion", out.latestVersion));
  QUARN_TRY(ReadField(object, "author", out.author));
  QUARN_TRY(ReadField(object, "owner", out.owner));
  QUARN_TRY(ReadField(object, "topics", out.topics));
  QUARN_TRY(ReadField(object, "suspicious", out.suspicious));
  QUARN_TRY(ReadField(object, "updatedAt", out.updatedAt));
  QUARN_TRY(ReadField(object, "updatedAtMs", out.updatedAtMs));
  return Ok();
}

struct ClawSearchItem {
  std::string slug, displayName, summary, version;
  std::int64_t downloads = 0;
  double score = 0;
  WireTimestamp updatedAt;
  std::string ownerHandle;
  WireOwner owner;
};
Status ReadOver(const ordered_json& object, ClawSearchItem& out) {
  QUARN_TRY(ReadField(object, "slug", out.slug));
  QUARN_TRY(ReadField(object, "displayName", out.displayName));
  QUARN_TRY(ReadField(object, "summary", out.summary));
  QUARN_TRY(ReadField(object, "version", out.version));
  QUARN_TRY(ReadField(object, "downloads", out.downloads));
  QUARN_TRY(ReadField(object, "score", out.score));
  QUARN_TRY(ReadField(object, "updatedAt", out.updatedAt));
  QUARN_TRY(ReadField(object, "ownerHandle", out.ownerHandle));
  QUARN_TRY(ReadField(object, "owner", out.owner));
  return Ok();
}

struct ClawSearchResponse {
  std::vector<ClawSearchItem> results;
};
Status ReadOver(const ordered_json& object, ClawSearchResponse& out) {
  return ReadField(object, "results", out.results);
}

struct ClawListResponse {
  std::vector<ClawItem> items;
  std::string nextCursor;
};
Status ReadOver(const ordered_json& object, ClawListResponse& out) {
  QUARN_TRY(ReadField(object, "items", out.items));
  QUARN_TRY(ReadField(object, "nextCursor", out.nextCursor));
  return Ok();
}

struct ClawDetailResponse {
  // Kept as raw JSON because the skill may sit under either name, or in the top-level object
  // itself; Detail looks at which one is present before decoding it as a ClawItem.
  WireAny skill, item;
  WireVersion latestVersion;
  WireOwner owner;
  WireAny moderation, securityReports, evaluation;
};
Status ReadOver(const ordered_json& object, ClawDetailResponse& out) {
  QUARN_TRY(ReadField(object, "skill", out.skill));
  QUARN_TRY(ReadField(object, "item", out.item));
  QUARN_TRY(ReadField(object, "latestVersion", out.latestVersion));
  QUARN_TRY(ReadField(object, "owner", out.owner));
  QUARN_TRY(ReadField(object, "moderation", out.moderation));
  QUARN_TRY(ReadField(object, "securityReports", out.securityReports));
  QUARN_TRY(ReadField(object, "evaluation", out.evaluation));
  return Ok();
}

struct ClawFilesResponse {
  // Two names for the same list; Files takes the first unless it is empty.
  std::vector<SkillFile> files, items;
};
Status ReadOver(const ordered_json& object, ClawFilesResponse& out) {
  QUARN_TRY(ReadField(object, "files", out.files));
  QUARN_TRY(ReadField(object, "items", out.items));
  return Ok();
}

struct ClawContentResponse {
  std::string content;
};
Status ReadOver(const ordered_json& object, ClawContentResponse& out) {
  return ReadField(object, "content", out.content);
}

struct ClawSlugMatch {
  std::string ownerHandle, slug, ref, url;
};
Status ReadOver(const ordered_json& object, ClawSlugMatch& out) {
  QUARN_TRY(ReadField(object, "ownerHandle", out.ownerHandle));
  QUARN_TRY(ReadField(object, "slug", out.slug));
  QUARN_TRY(ReadField(object, "ref", out.ref));
  QUARN_TRY(ReadField(object, "url", out.url));
  return Ok();
}

// The body of a 409 answer to a slug that several owners use. resolveAmbiguity acts on it when
// code is AMBIGUOUS_SKILL_SLUG and ignores other codes.
struct ClawAmbiguity {
  std::string code, message, slug;
  std::vector<ClawSlugMatch> matches;
};
Status ReadOver(const ordered_json& object, ClawAmbiguity& out) {
  QUARN_TRY(ReadField(object, "code", out.code));
  QUARN_TRY(ReadField(object, "message", out.message));
  QUARN_TRY(ReadField(object, "slug", out.slug));
  QUARN_TRY(ReadField(object, "matches", out.matches));
  return Ok();
}

// Starts from the common fields and then overwrites those for which this market has its own names
// or fallbacks. Fields not assigned here keep what SummaryOf gave them.
SkillSummary MapClawItem(const ClawItem& item) {
  SkillSummary s = SummaryOf(item, kClawHubMarket);
  s.ID = FirstNonEmpty(item.id, item.slug);
  s.Slug = FirstNonEmpty(item.slug, item.id);
  s.Description = FirstNonEmpty(item.summary, item.description);
  s.Version = FirstNonEmpty(item.version, item.latestVersion.text);
  s.Author = FirstNonEmpty(item.author, item.owner);
  s.Tags = item.topics;
  // Topics come first and tags after them; a word present in both appears twice.
  s.Tags.insert(s.Tags.end(), item.tags.values.begin(), item.tags.values.end());
  s.Suspicious = item.suspicious;
  // A positive millisecond value wins over the timestamp field. With updatedAtMs at its default of
  // 0, or negative, updatedAt is used.
  s.UpdatedAt = item.updatedAtMs >= 1 ? LocalTimeFromMillis(item.updatedAtMs) : item.updatedAt.time;
  return s;
}

// Removes one leading "@" at most, so "@ann" and "ann" both give "ann" and the ids built from them
// do not start with "@@".
std::string WithoutAt(std::string_view handle) {
  if (handle.starts_with('@')) handle.remove_prefix(1);
  return std::string(handle);
}

SkillSummary MapClawSearchItem(const ClawSearchItem& item) {
  SkillSummary s;
  std::string handle = FirstNonEmpty(item.ownerHandle, item.owner.handle);
  s.Market = std::string(kClawHubMarket);
  // Search results carry the owner in the id itself: handle "ann" or "@ann" with slug "pdf" gives
  // "@ann/pdf". resolveOwner takes that form apart again, so later calls with this id need no
  // ambiguity round. Without a handle the id is the bare slug.
  s.ID = handle.empty() ? item.slug : "@" + WithoutAt(handle) + "/" + item.slug;
  s.Slug = item.slug;
  s.Name = item.displayName;
  s.DisplayName = item.displayName;
  s.Description = item.summary;
  s.Version = item.version;
  s.Author = FirstNonEmpty(item.owner.displayName, handle);
  s.Downloads = item.downloads;
  s.Score = item.score;
  s.UpdatedAt = item.updatedAt.time;
  return s;
}

// Each segment escaped on its own, the slashes between them kept.
std::string skillPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += PathEscape(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string JoinChoices(const std::vector<std::string>& choices) {
  std::string out;
  for (const auto& choice : choices) {
    if (!out.empty()) out += ", ";
    out += choice;
  }
  return out;
}

// Tests for the key alone, whatever its value. rawGet uses it to tell that a request already names
// an owner and must not be repeated.
bool HasOwner(const QueryValues& query) { return query.find("owner") != query.end(); }

// The query of a skill's request: its owner when known, the version when one is asked for.
QueryValues SkillQuery(const std::string& owner, std::string_view version) {
  QueryValues query;
  if (!owner.empty()) query["owner"] = owner;
  if (!version.empty()) query["version"] = std::string(version);
  return query;
}

}  // namespace

// http_ is built from base_url_, not from the parameter, which has been moved from by then. This
// relies on base_url_ being declared before http_ in the class, since members are initialised in
// declaration order.
ClawHubClient::ClawHubClient(std::string base_url, MarketHttpOptions http)
    : base_url_(marketBase(std::move(base_url), kClawHubConstants.api_url)),
      http_(std::string(kClawHubMarket), base_url_, std::move(http)) {}

std::shared_ptr<ClawHubClient> NewClawHubClient(std::string base_url, MarketHttpOptions http) {
  return std::make_shared<ClawHubClient>(std::move(base_url), std::move(http));
}

MarketInfo ClawHubClient::Market() const {
  MarketInfo info;
  info.ID = std::string(kClawHubMarket);
  info.Name = std::string(kClawHubConstants.name);
  info.SiteURL = std::string(kClawHubConstants.site_url);
  info.Capabilities = MarketCapabilities{.Search = true,
                                         .List = true,
                                         .CursorPagination = true,
                                         .AuthorFilter = true,
                                         .FileList = true,
                                         .FileContent = true};
  return info;
}

// Splits "@ann/pdf" into owner "ann" and slug "pdf" at the first slash, so "@ann/a/b" has the slug
// "a/b". Both parts must be non-empty: "@ann", "@/pdf" and "@ann/" are kept whole as the slug. An
// id that does not split gets its owner from the remembered ones, or an empty owner when none is
// known.
ClawHubClient::Ref ClawHubClient::resolveOwner(std::string_view id) const {
  Ref ref{std::string(id), ""};
  if (id.starts_with('@')) {
    std::string_view rest = id.substr(1);
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size()) {
      ref.owner = std::string(rest.substr(0, slash));
      ref.slug = std::string(rest.substr(slash + 1));
      return ref;
    }
  }
  if (auto cached = ownerFor(ref.slug)) ref.owner = *cached;
  return ref;
}

// Returns a copy, so the caller holds no reference into the map once the lock is released.
std::optional<std::string> ClawHubClient::ownerFor(const std::string& slug) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(slug);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

// A later answer for the same slug replaces the earlier owner. The method is const because the
// requests that learn owners are const; the map and its mutex are mutable for that reason.
void ClawHubClient::cacheOwner(const std::string& slug, const std::string& owner) const {
  std::lock_guard lock(mu_);
  owners_[slug] = owner;
}

// Has three outcomes. An empty optional means the refusal was not about ambiguity and the caller
// should report its own error. A value is the one owner to retry with, already remembered. An
// error means the user has to choose.
Result<std::optional<std::string>> ClawHubClient::resolveAmbiguity(const HttpRefusal& refusal,
                                                                   const std::string& slug) const {
  if (refusal.status != 409) return std::optional<std::string>();
  ClawAmbiguity answer;
  if (!decodeJSON("", refusal.body, answer) || answer.code != "AMBIGUOUS_SKILL_SLUG") {
    return std::optional<std::string>();
  }
  // The pointers refer into answer.matches, which must stay unchanged while they are in use.
  std::vector<const ClawSlugMatch*> fitting;
  for (const auto& match : answer.matches) {
    // A match counts only with exactly the requested slug and a known owner. If just "ann" fits
    // "pdf", the result is "ann"; if "ann" and "bob" both fit, nothing is remembered and the error
    // offers "@ann/pdf, @bob/pdf".
    if (match.slug == slug && !match.ownerHandle.empty()) fitting.push_back(&match);
  }
  if (fitting.size() == 1) {
    cacheOwner(slug, fitting[0]->ownerHandle);
    return std::optional<std::string>(fitting[0]->ownerHandle);
  }
  std::vector<std::string> choices;
  for (const auto& match : answer.matches) {
    // The market's own reference is shown as it came; otherwise one is built in the "@owner/slug"
    // form that resolveOwner understands. Matches with neither are left out.
    if (!match.ref.empty()) {
      choices.push_back(match.ref);
    } else if (!match.ownerHandle.empty()) {
      choices.push_back("@" + WithoutAt(match.ownerHandle) + "/" + match.slug);
    }
  }
  // Keeps the message from ending in an empty list when no match could be named.
  if (choices.empty()) choices.push_back(slug);
  return Fail(Sprintf("skill %q on ", slug) + std::string(kClawHubMarket) +
              " is ambiguous; specify which one to install: " + JoinChoices(choices));
}

// Sends at most two requests. Callers must build any URL they need afterwards from the same query,
// since the owner may have been added to it.
Result<std::string> ClawHubClient::rawGet(const Context& ctx, const std::string& path,
                                          QueryValues& query, const std::string& slug,
                                          std::size_t limit) const {
  auto url = QUARN_TRY(endpoint(base_url_, path, query));
  HttpRefusal refusal;
  auto body = getWithStatus(ctx, http_, url, limit, &refusal);
  // Success, a query that already names an owner, and a refusal without an HTTP status are all
  // returned as they are; a second request could not be steered by an owner in these cases.
  if (body || HasOwner(query) || refusal.status == 0) return body;
  auto owner = resolveAmbiguity(refusal, slug);
  if (!owner) return Fail(owner.error());
  // Not an ambiguity, so the first error is the one reported.
  if (!*owner) return body;
  query["owner"] = **owner;
  auto retry = QUARN_TRY(endpoint(base_url_, path, query));
  return getWithStatus(ctx, http_, retry, limit);
}

// Requests the skill by slug alone just to see whether the market calls it ambiguous. A successful
// answer is dropped and gives an empty optional, as there is no owner to add. Download uses this
// because its own call passes no HttpRefusal to inspect.
Result<std::optional<std::string>> ClawHubClient::resolveSlug(const Context& ctx,
                                                              const std::string& slug) const {
  auto url = QUARN_TRY(endpoint(base_url_, "/api/v1/skills/" + skillPath(slug)));
  HttpRefusal refusal;
  auto body = getWithStatus(ctx, http_, url, kJSONBodyLimit, &refusal);
  if (body) return std::optional<std::string>();
  return resolveAmbiguity(refusal, slug);
}

Result<SearchPage> ClawHubClient::Search(const Context& ctx, const SearchQuery& query) const {
  int size = PageSizeFor(query.Limit);
  // A query of blanks alone counts as no query and goes to the listing below.
  if (!TrimSpace(query.Query).empty()) {
    auto url = QUARN_TRY(endpoint(base_url_, "/api/v1/search",
                                  {{"q", query.Query}, {"limit", std::to_string(size)}}));
    ClawSearchResponse response;
    QUARN_TRY(getJSON(ctx, http_, url, response));
    std::vector<SkillSummary> items;
    for (const auto& item : response.results) items.push_back(MapClawSearchItem(item));
    return SinglePage(std::move(items), size);
  }
  QueryValues params{{"limit", std::to_string(size)}};
  if (!query.Cursor.empty()) params["cursor"] = query.Cursor;
  if (!query.Sort.empty()) params["order"] = query.Sort;
  if (!query.Author.empty()) params["author"] = query.Author;
  if (query.VerifiedOnly) params["verifiedOnly"] = "true";
  if (query.NonSuspiciousOnly) params["nonSuspiciousOnly"] = "true";
  auto url = QUARN_TRY(endpoint(base_url_, "/api/v1/skills", params));
  ClawListResponse response;
  QUARN_TRY(getJSON(ctx, http_, url, response));
  SearchPage page;
  for (const auto& item : response.items) page.Items.push_back(MapClawItem(item));
  // Passed on unchanged; the caller gets the next page by sending it back as Cursor.
  page.NextCursor = response.nextCursor;
  page.PageSize = size;
  return page;
}

Result<SearchPage> ClawHubClient::UserSkills(const Context& ctx, std::string_view handle,
                                             const UserSkillsQuery& query) const {
  SearchQuery search;
  search.Query = query.Query;
  search.Limit = query.Limit;
  search.Author = std::string(handle);
  return Search(ctx, search);
}

// Accepts three shapes of answer, tried in order: the skill under "skill", under "item", or spread
// over the top-level object. Whichever is found is decoded as a ClawItem and mapped like a listing
// entry.
Result<SkillDetail> ClawHubClient::Detail(const Context& ctx, const SkillID& id) const {
  Ref ref = resolveOwner(id.ID);
  QueryValues query = SkillQuery(ref.owner, "");
  std::string path = "/api/v1/skills/" + skillPath(ref.slug);
  auto body = QUARN_TRY(rawGet(ctx, path, query, ref.slug, kJSONBodyLimit));
  // Built after rawGet so that it includes an owner added by the repetition and names the request
  // that was really answered.
  auto url = QUARN_TRY(endpoint(base_url_, path, query));
  ClawDetailResponse response;
  QUARN_TRY(decodeJSON(url, body, response));

  ClawItem from_skill, from_item;
  if (response.skill.value) {
    // The raw value is written back to text so that decodeJSON can read it into a ClawItem like
    // any other body.
    QUARN_TRY(decodeJSON(url, WriteJSON(*response.skill.value), from_skill));
    // In this shape the version and owner are read from beside the skill object, so they are
    // copied in before mapping. The owner serves as author only when the skill names none.
    from_skill.latestVersion = response.latestVersion;
    if (from_skill.author.empty()) {
      from_skill.author = FirstNonEmpty(response.owner.displayName, response.owner.handle);
    }
  } else if (response.item.value) {
    QUARN_TRY(decodeJSON(url, WriteJSON(*response.item.value), from_item));
  } else {
    QUARN_TRY(decodeJSON(url, body, from_item));
  }
  bool skill_named = !from_skill.id.empty() || !from_skill.slug.empty();
  const ClawItem& chosen = skill_named ? from_skill : from_item;

  SkillDetail detail;
  static_cast<SkillSummary&>(detail) = MapClawItem(chosen);
  // Restores the id the caller used. For "@ann/pdf" the mapped item could hold a bare id or slug,
  // and the owner would be lost for later calls made with this detail.
  detail.ID = id.ID;
  detail.SecurityReports =
      response.securityReports.value ? response.securityReports.value : response.moderation.value;
  detail.Evaluation = response.evaluation.value;
  return detail;
}

Result<std::vector<SkillFile>> ClawHubClient::Files(const Context& ctx, const SkillID& id,
                                                    std::string_view version) const {
  Ref ref = resolveOwner(id.ID);
  QueryValues query = SkillQuery(ref.owner, version);
  std::string path = "/api/v1/skills/" + skillPath(ref.slug) + "/files";
  auto body = QUARN_TRY(rawGet(ctx, path, query, ref.slug, kJSONBodyLimit));
  auto url = QUARN_TRY(endpoint(base_url_, path, query));
  ClawFilesResponse response;
  QUARN_TRY(decodeJSON(url, body, response));
  return response.files.empty() ? response.items : response.files;
}

// Tries the file as JSON with a "content" field first, and otherwise returns the body of a second
// request as plain text. Failures in the first step are not reported; the second request decides
// the result.
Result<std::string> ClawHubClient::FileContent(const Context& ctx, const SkillID& id,
                                               std::string_view version,
                                               std::string_view file) const {
  Ref ref = resolveOwner(id.ID);
  QueryValues query = SkillQuery(ref.owner, version);
  std::string path = "/api/v1/skills/" + skillPath(ref.slug) + "/files/" + skillPath(file);
  auto body = rawGet(ctx, path, query, ref.slug, kJSONBodyLimit);
  if (body) {
    auto url = endpoint(base_url_, path, query);
    ClawContentResponse response;
    if (url && decodeJSON(*url, *body, response) && !response.content.empty()) {
      return response.content;
    }
  }
  // An owner learned by the first call is still in query, so this one goes out with it directly.
  // The limit is 1 << 20, or 1048576 bytes.
  return rawGet(ctx, path, query, ref.slug, std::size_t{1} << 20);
}

// Sends no request, so the URL has an owner only if the id or the remembered owners supply one. If
// the URL cannot be built, the plain base and path are given without a query.
std::vector<DownloadSource> ClawHubClient::DownloadSources(const SkillID& id,
                                                           std::string_view version) const {
  Ref ref = resolveOwner(id.ID);
  QueryValues query = SkillQuery(ref.owner, version);
  std::string path = "/api/v1/skills/" + skillPath(ref.slug) + "/download";
  auto url = endpoint(base_url_, path, query);
  return {DownloadSource{url.value_or(base_url_ + path), "api", false}};
}

Result<ArchiveDownload> ClawHubClient::Download(const Context& ctx, const SkillID& id,
                                                std::string_view version) const {
  Ref ref = resolveOwner(id.ID);
  QueryValues query = SkillQuery(ref.owner, version);
  std::string path = "/api/v1/skills/" + skillPath(ref.slug) + "/download";
  auto url = QUARN_TRY(endpoint(base_url_, path, query));
  auto first = download(ctx, http_, url);
  if (first) return ArchiveDownload{std::move(*first), DownloadMeta{url, ""}};
  // An owner was already sent, so asking about ambiguity would not change the request.
  if (!ref.owner.empty()) return Fail(first.error());
  auto owner = resolveSlug(ctx, ref.slug);
  if (!owner) return Fail(owner.error());
  // The slug was not ambiguous, so the failure of the download itself is reported.
  if (!*owner) return Fail(first.error());
  query["owner"] = **owner;
  auto retry_url = QUARN_TRY(endpoint(base_url_, path, query));
  auto retry = QUARN_TRY(download(ctx, http_, retry_url));
  // The metadata names the URL that delivered the archive, here the one with the owner.
  return ArchiveDownload{std::move(retry), DownloadMeta{retry_url, ""}};
}

// Succeeds with an empty list and sends no request.
Result<std::vector<Category>> ClawHubClient::Categories(const Context&) const {
  return std::vector<Category>{};
}

// Succeeds with no value and sends no request; Detail fills its own Evaluation field from the
// skill's answer.
Result<std::optional<ordered_json>> ClawHubClient::Evaluation(const Context&,
                                                              const SkillID&) const {
  return std::optional<ordered_json>();
}

}  // namespace quarn::skillhub
