/*
 * Answers skill market requests through the client stored under the market's id, and installs or
 * removes skills on disk. Search pages, details and category lists are kept in memory for 30
 * seconds, while the local install state is rebuilt from the skill directories for each answer
 * that shows it, cached or not. Install and Uninstall check their directory against the configured
 * roots before changing anything and clear the cache once they succeed. InstallSkillSet is built
 * on these two and uses Uninstall to roll back.
 */
#include "internal/skillhub/service.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>

#include "internal/skillhub/clients.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::skillhub {
namespace {

using Clock = std::chrono::steady_clock;

// The caller must hold the cache's mutex. The value is returned as a copy, so it can be used and
// changed after the lock is gone. An entry counts as missing from the exact moment of expiresAt;
// it stays in the map until a set under the same key or clear() replaces or removes it.
template <class Map, class T>
std::optional<T> CacheGet(const Map& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || Clock::now() >= it->second.expiresAt) return std::nullopt;
  return it->second.value;
}

// Every field of SearchQuery is part of the key. A field added there must be added here too, or
// two different queries would share one cached page. %q quotes the free text, so a query
// containing " Limit:5" cannot pass for another field.
std::string SearchKey(std::string_view market, const SearchQuery& q) {
  return Sprintf(
      "search:%s:{Query:%q Limit:%d Page:%d Cursor:%q Sort:%q Order:%q Category:%q Author:%q "
      "VerifiedOnly:%t NonSuspiciousOnly:%t}",
      market, q.Query, q.Limit, q.Page, q.Cursor, q.Sort, q.Order, q.Category, q.Author,
      q.VerifiedOnly, q.NonSuspiciousOnly);
}

// The real path of `path`, resolving the part that exists and appending the rest.
std::optional<std::string> RealPathOf(const std::string& path) {
  // Climbs until realpath succeeds, collecting the names it passes. If only "/w" exists,
  // "/w/.skills/new" moves "new" and then ".skills" into `rest`, and the result is the real path
  // of "/w" followed by ".skills/new".
  std::string probe = path;
  std::string rest;
  while (true) {
    char buffer[PATH_MAX];
    if (::realpath(probe.c_str(), buffer) != nullptr) return JoinPath(std::string(buffer), rest);
    // Only ENOENT means "try the parent"; other errors, such as a denied directory, give no
    // answer. "/" and "." have no shorter parent, so stopping there ends the loop.
    if (errno != ENOENT || probe == "/" || probe == ".") return std::nullopt;
    rest = rest.empty() ? Base(probe) : JoinPath(Base(probe), rest);
    probe = Dir(probe);
  }
}

}  // namespace

std::optional<SearchPage> memoryCache::getPage(const std::string& key) const {
  std::lock_guard lock(mu_);
  return CacheGet<decltype(pages_), SearchPage>(pages_, key);
}
void memoryCache::setPage(const std::string& key, const SearchPage& value) {
  std::lock_guard lock(mu_);
  // Storing under an existing key replaces the value and restarts its lifetime.
  pages_.insert_or_assign(key, cacheEntry<SearchPage>{value, Clock::now() + ttl_});
}
std::optional<SkillDetail> memoryCache::getDetail(const std::string& key) const {
  std::lock_guard lock(mu_);
  return CacheGet<decltype(details_), SkillDetail>(details_, key);
}
void memoryCache::setDetail(const std::string& key, const SkillDetail& value) {
  std::lock_guard lock(mu_);
  details_.insert_or_assign(key, cacheEntry<SkillDetail>{value, Clock::now() + ttl_});
}
std::optional<std::vector<Category>> memoryCache::getCategories(const std::string& key) const {
  std::lock_guard lock(mu_);
  return CacheGet<decltype(categories_), std::vector<Category>>(categories_, key);
}
void memoryCache::setCategories(const std::string& key, const std::vector<Category>& value) {
  std::lock_guard lock(mu_);
  categories_.insert_or_assign(key, cacheEntry<std::vector<Category>>{value, Clock::now() + ttl_});
}
// One lock covers the three maps, so no other thread finds some of them cleared and others not.
void memoryCache::clear() {
  std::lock_guard lock(mu_);
  pages_.clear();
  details_.clear();
  categories_.clear();
}

Service::Service(std::string global_dir, std::vector<std::string> project_dirs,
                 std::vector<std::string> official_handles, const ClientList& clients,
                 std::string work_dir)
    : globalDir_(std::move(global_dir)),
      projectDirs_(std::move(project_dirs)),
      officialHandles_(std::move(official_handles)),
      workDir_(std::move(work_dir)),
      cache_(std::chrono::seconds(30)) {
  ClientList chosen = clients;
  // The default pair is used only when no list is given; a non-empty list is taken as it stands.
  if (chosen.empty()) chosen = {NewSkillHubClient(), NewClawHubClient()};
  for (const auto& c : chosen) {
    // Null entries are skipped, and of two clients with the same market id the later one wins.
    if (c) clients_.insert_or_assign(c->Market().ID, c);
  }
}

std::shared_ptr<Service> NewService(std::string global_dir, std::vector<std::string> project_dirs,
                                    std::vector<std::string> official_handles,
                                    const ClientList& clients) {
  return std::make_shared<Service>(std::move(global_dir), std::move(project_dirs),
                                   std::move(official_handles), clients);
}

std::shared_ptr<Service> NewServiceForWorkDir(std::string global_dir, std::string work_dir,
                                              std::vector<std::string> official_handles,
                                              const ClientList& clients) {
  // Worked out in its own statement because work_dir is moved from in the call below.
  auto dirs = skills::ProjectSkillDirs(work_dir);
  return std::make_shared<Service>(std::move(global_dir), std::move(dirs),
                                   std::move(official_handles), clients, std::move(work_dir));
}

// Matches the id exactly and knows no default: an empty market fails here, which is why Install
// fills it in first. The returned pointer shares ownership of the client.
Result<std::shared_ptr<const MarketClient>> Service::client(std::string_view market) const {
  auto it = clients_.find(market);
  if (it == clients_.end()) return Fail(Errorf("unsupported skill market %q", market));
  return it->second;
}

std::vector<MarketInfo> Service::Markets() const {
  std::vector<MarketInfo> out;
  for (const auto& [id, c] : clients_) out.push_back(c->Market());
  // Sorted by id here, so the answer does not depend on the order in which clients_ is kept.
  std::sort(out.begin(), out.end(),
            [](const MarketInfo& a, const MarketInfo& b) { return a.ID < b.ID; });
  return out;
}

// Scans the directories on each call. A failed scan gives nothing, which Detail passes on as no
// install state and Uninstall reports as not installed.
std::optional<InstalledState> Service::state(std::string_view market, std::string_view id) const {
  auto index = LocalIndex::Build(globalDir_, projectDirs_);
  if (!index) return std::nullopt;
  return index->State(market, id);
}

void Service::applyInstalled(std::vector<SkillSummary>& items) const {
  // A scan that fails leaves the items unmarked rather than failing the answer.
  auto index = LocalIndex::Build(globalDir_, projectDirs_);
  if (index) index->Apply(items);
}

Result<SearchPage> Service::Search(const Context& ctx, std::string_view market,
                                   const SearchQuery& query) {
  auto c = QUARN_TRY(client(market));
  std::string key = SearchKey(market, query);
  // `hit` is a copy, so marking its items leaves the cached page alone. They are marked again
  // because the directories can change while the page is cached.
  if (auto hit = cache_.getPage(key)) {
    applyInstalled(hit->Items);
    return *hit;
  }
  auto page = QUARN_TRY(c->Search(ctx, query));
  applyInstalled(page.Items);
  // Reached only after a successful search; a failure has already returned, so the next call asks
  // the market again.
  cache_.setPage(key, page);
  return page;
}

Result<std::vector<Category>> Service::Categories(const Context& ctx, std::string_view market) {
  auto c = QUARN_TRY(client(market));
  // A market without categories gives an empty list, not an error, and no request is sent.
  if (!c->Market().Capabilities.Categories) return std::vector<Category>{};
  std::string key = "categories:" + std::string(market);
  if (auto hit = cache_.getCategories(key)) return *hit;
  auto list = QUARN_TRY(c->Categories(ctx));
  cache_.setCategories(key, list);
  return list;
}

Result<SkillDetail> Service::Detail(const Context& ctx, std::string_view market,
                                    std::string_view id) {
  auto c = QUARN_TRY(client(market));
  std::string key = "detail:" + std::string(market) + ":" + std::string(id);
  std::optional<SkillDetail> detail = cache_.getDetail(key);
  if (!detail) {
    SkillID skill{std::string(market), std::string(id)};
    detail = QUARN_TRY(c->Detail(ctx, skill));
    auto caps = c->Market().Capabilities;
    // Files and evaluation are extras: when either request fails, the detail is still returned
    // with what the client put there.
    if (caps.FileList) {
      // Asks for the version the detail reports, so the list matches the version shown.
      if (auto files = c->Files(ctx, skill, detail->Version)) detail->Files = std::move(*files);
    }
    if (caps.Evaluation) {
      if (auto evaluation = c->Evaluation(ctx, skill)) detail->Evaluation = std::move(*evaluation);
    }
    detail->DownloadSources = c->DownloadSources(skill, detail->Version);
    cache_.setDetail(key, *detail);
  }
  // Set after the cache step, on hits and misses alike, so an install made since the detail was
  // stored is seen.
  detail->Installed = state(market, id);
  if (detail->Installed) {
    // Worked out here because this is where the installed version and the market's version meet.
    detail->Installed->UpdateAvailable =
        versionsDiffer(detail->Installed->Version, detail->Version);
  }
  return *detail;
}

// Merges the skills of all official handles, then sorts and pages them locally. Nothing is cached
// here, so each call fetches the lists again.
Result<SearchPage> Service::Official(const Context& ctx, const UserSkillsQuery& query) {
  auto c = QUARN_TRY(client(kSkillHubMarket));
  // Zero or a negative limit gives 20, and 250 gives 100.
  int limit = query.Limit <= 0 ? 20 : std::min(query.Limit, 100);
  std::vector<SkillSummary> merged;
  std::set<std::string, std::less<>> seen;
  for (const auto& handle : officialHandles_) {
    // A market that reports a huge total, or keeps answering, must not make this endless.
    for (int number = 1; number <= kMaxOfficialPages; ++number) {
      // Asks for 100 at a time whatever the caller's limit, since sorting by downloads needs the
      // merged list and not one page of it.
      auto page = c->UserSkills(ctx, handle, UserSkillsQuery{query.Query, 100, number});
      // One failing handle fails the whole answer, so a partial list is not mistaken for the full
      // one.
      if (!page) return Fail(Errorf("official handle %q: %w", handle, page.error()));
      for (auto& item : page->Items) {
        // A skill listed under several handles, or repeated across pages, is kept once, at its
        // first appearance.
        if (seen.insert(item.ID).second) merged.push_back(std::move(item));
      }
      // With a Total of 250, pages 1 and 2 cover 200 and the loop goes on; page 3 covers 300 and
      // ends it. An empty page ends it whatever Total says.
      if (page->Items.empty() || std::int64_t(number) * 100 >= page->Total) break;
    }
  }
  // Stable, so skills with equal downloads stay in the order of the handles and of the market's
  // own pages.
  std::stable_sort(merged.begin(), merged.end(), [](const SkillSummary& a, const SkillSummary& b) {
    return a.Downloads > b.Downloads;
  });
  int number = query.Page <= 0 ? 1 : query.Page;
  size_t n = merged.size();
  // Clamping to n turns a page past the end into an empty one. With 45 skills and a limit of 20,
  // page 3 takes 40 to 45, and page 4 starts at 60, cut to 45, and is empty.
  size_t start = std::min(n, size_t(number - 1) * size_t(limit));
  size_t end = std::min(n, start + size_t(limit));
  SearchPage result;
  result.Items.assign(std::make_move_iterator(merged.begin() + std::ptrdiff_t(start)),
                      std::make_move_iterator(merged.begin() + std::ptrdiff_t(end)));
  applyInstalled(result.Items);
  // Counts the merged list, not the slice, so callers can work out how many pages there are.
  result.Total = std::int64_t(n);
  result.Page = number;
  result.PageSize = limit;
  return result;
}

Result<SearchPage> Service::Showcase(const Context& ctx, std::string_view market,
                                     std::string_view name, const SearchQuery& query) {
  auto c = QUARN_TRY(client(market));
  // ShowcaseClient is not a base of MarketClient, so the cast succeeds only for a client class
  // that derives from both. The raw pointer borrows from `c`, which has to stay in scope while it
  // is used.
  auto showcase = dynamic_cast<const ShowcaseClient*>(c.get());
  if (showcase == nullptr) return Fail(Errorf("market %q does not support showcase", market));
  auto page = QUARN_TRY(showcase->Showcase(ctx, name, query));
  applyInstalled(page.Items);
  return page;
}

Result<std::string> Service::FileContent(const Context& ctx, std::string_view market,
                                         std::string_view id, std::string_view version,
                                         std::string_view path) {
  auto c = QUARN_TRY(client(market));
  // Found in the same way as the showcase interface; a client without it gives an error before any
  // request.
  auto files = dynamic_cast<const FileContentClient*>(c.get());
  if (files == nullptr) return Fail(Errorf("market %q does not support file content", market));
  return files->FileContent(ctx, SkillID{std::string(market), std::string(id)}, version, path);
}

// The target must equal a configured directory once both are made absolute; a directory below one
// is refused. Global scope is decided in the first branch, and the link check at the end concerns
// project directories only.
Status Service::validateTargetDir(std::string_view target, std::string_view scope) const {
  auto abs_target = QUARN_TRY(Abs(target));
  if (scope == "global") {
    if (globalDir_.empty()) return Fail("global skills directory is unavailable");
    auto abs_global = Abs(globalDir_);
    if (abs_global && *abs_global == abs_target) return Ok();
    return Fail(Errorf("global scope requires target directory %q", globalDir_));
  }
  if (scope != "project") return Fail("scope must be project or global");
  bool configured = false;
  for (const auto& dir : projectDirs_) {
    auto abs_dir = Abs(dir);
    if (abs_dir && *abs_dir == abs_target) configured = true;
  }
  if (!configured) {
    return Fail(Errorf("target directory %q is not a configured project skills directory", target));
  }
  // The project directories come with the work tree: a link among them must not carry the
  // install out of it.
  if (!workDir_.empty()) {
    // RealPathOf accepts a target that does not exist yet, as before a first install. If
    // "/w/.skills" is a link to "/other", the target resolves outside "/w" and is refused.
    auto real_work = RealPathOf(QUARN_TRY(Abs(workDir_)));
    auto real_target = RealPathOf(abs_target);
    if (!real_work || !real_target || !IsWithin(*real_work, *real_target)) {
      return Fail(Errorf("refusing to write through a symbolic link %q", target));
    }
  }
  return Ok();
}

Status Service::validateSkillDir(std::string_view dir) const {
  auto abs_dir = QUARN_TRY(Abs(dir));
  std::vector<std::string> roots = projectDirs_;
  if (!globalDir_.empty()) roots.push_back(globalDir_);
  for (const auto& root : roots) {
    auto abs_root = Abs(root);
    if (!abs_root) continue;
    auto rel = Rel(*abs_root, abs_dir);
    if (!rel) continue;
    // Accepts only what lies strictly below a root. For root "/g", "/g/a" gives "a" and passes,
    // "/g" gives "." and "/h" gives "../h", and both are refused. Refusing the root itself keeps
    // Uninstall from deleting a whole skills directory.
    if (*rel != "." && *rel != ".." && !rel->starts_with("../")) return Ok();
  }
  return Fail(Errorf("skill directory %q is outside configured skills directories", abs_dir));
}

Result<InstallResult> Service::Install(const Context& ctx, const InstallRequest& request) {
  InstallRequest filled = request;
  if (filled.Market.empty()) filled.Market = std::string(kSkillHubMarket);
  auto c = QUARN_TRY(client(filled.Market));
  if (filled.TargetDir.empty()) return Fail("target directory is required");
  QUARN_TRY(validateTargetDir(filled.TargetDir, filled.Scope));
  // Qualified because the plain name would find this member function instead of the namespace's
  // installer.
  auto result = QUARN_TRY(skillhub::Install(ctx, c.get(), filled));
  // Cached search pages carry install marks, which are out of date after this.
  cache_.clear();
  return result;
}

Status Service::Uninstall(std::string_view market, std::string_view id, std::string_view scope) {
  // The directory to delete comes from the scan of the configured roots, not from the caller.
  auto found = state(market, id);
  if (!found || !found->Installed) return Fail(Errorf("skill %q is not installed", id));
  if (found->Local) return Fail(Error(ErrUnmanagedSkillDirectory));
  // An empty scope accepts whichever scope the skill was found in.
  if (!scope.empty() && scope != found->Scope) {
    return Fail(Errorf("skill %q is not installed in %s scope", id, scope));
  }
  // Read again from the directory about to be deleted, which must name this very market and id;
  // otherwise nothing is removed.
  auto metadata = readMetadata(found->Dir);
  if (!metadata || metadata->Market != market || metadata->ID != id) {
    return Fail(Errorf("managed metadata for skill %q is invalid", id));
  }
  QUARN_TRY(validateSkillDir(found->Dir));
  struct stat st;
  // lstat looks at the entry itself. stat would follow a link, and the S_ISLNK test below could
  // not be true.
  if (::lstat(found->Dir.c_str(), &st) != 0) return Fail(ErrnoError("lstat", found->Dir, errno));
  if (S_ISLNK(st.st_mode)) return Fail("refusing to uninstall a symbolic link");
  std::error_code ec;
  // remove_all deletes links it meets, never what they point at.
  std::filesystem::remove_all(found->Dir, ec);
  if (ec) return Fail(ErrnoError("remove", found->Dir, ec.value()));
  cache_.clear();
  return Ok();
}

// Installs in order and stops at the first failure, undoing what this call added. If A is new, B
// was already installed and C fails, only A is uninstalled.
SkillSetOutcome Service::InstallSkillSet(const Context& ctx,
                                         const std::vector<InstallRequest>& requests) {
  SkillSetOutcome outcome;
  // The pointers refer to elements of `requests`, which stays unchanged for the whole call.
  std::vector<std::pair<const InstallRequest*, InstallResult>> made;
  for (const auto& request : requests) {
    auto result = Install(ctx, request);
    if (!result) {
      // Undone newest first. The market comes from the result because the request may leave it
      // empty for Install to fill in. A failed removal is ignored, so the caller gets the install
      // error that started the rollback.
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
        (void)Uninstall(it->second.Market, it->first->ID, it->second.Scope);
      }
      outcome.error = result.error();
      return outcome;
    }
    // The result is copied here before the next line moves it away, so the two steps cannot be
    // swapped.
    if (!result->AlreadyInstalled) made.emplace_back(&request, *result);
    outcome.results.push_back(std::move(*result));
  }
  return outcome;
}

}  // namespace quarn::skillhub
