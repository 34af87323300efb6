/*
 * Runs the marketplace browser: keys change a skillHubState and yield commands, the commands call
 * the hub service, and their messages are folded back into that state. A command copies its
 * request and shares ownership of the service, so it reads neither host nor state when it runs. A
 * reply can come after the user has moved on, so the load and install handlers compare it with the
 * present state first. ensureSkillHubService has to come before any load, because without a
 * service the load functions return no command. Installing also reloads the local skills and can
 * change the agent's active set.
 */
#include "internal/tui/skillhub/browser.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/skills/manager.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tui/commands/active_skills.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tui::skillhub {

namespace hub = quarn::skillhub;

namespace {

struct sortRow {
  std::string_view value;
  std::string_view label;
};
// The order here is the order in which cycleSkillHubSort steps. `value` goes into the search query
// and `label` is the text skillHubSortLabel returns.
constexpr std::array<sortRow, 5> kSkillHubSorts{{{"downloads", "Downloads"},
                                                 {"stars", "Stars"},
                                                 {"installs", "Installs"},
                                                 {"score", "Score"},
                                                 {"updated_at", "Updated"}}};

bool onSkillHubMarket(const skillHubState& s) { return s.skillHubMarket == hub::kSkillHubMarket; }

// Trailing slashes are ignored, so "/skills/foo/" gives "foo". The root alone gives an empty
// string.
std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/skills/foo/" gives "/skills", "/foo" gives "/", and a name without a slash gives ".".
std::string parentDir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// lstat does not follow links, so a symbolic link to a directory does not count as one.
bool realDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool flaggedSuspicious(const InstallResult& result) {
  return std::find(result.Warnings.begin(), result.Warnings.end(), hub::kSuspiciousSkillWarning) !=
         result.Warnings.end();
}

// Drops a skill from the active set; the next prompt builds an agent without it.
void deactivateSkill(Host& host, const std::string& name, const std::string& reason) {
  commands::activeSkillState& active = host.skills();
  // A skill that was not active changes nothing, and the agent is not reset for it. Otherwise the
  // extra context is rebuilt from the remaining skills before the reset.
  if (!active.activeSkills.erase(name)) return;
  commands::rebuildExtraContext(active);
  host.resetAgent(reason);
}

}  // namespace

// Skill names and service errors reach the transcript through here, so the whole text is sanitized
// at this one point.
void skillHubOutput(Host& host, bool is_error, const std::string& text) {
  host.addCommandOutput(is_error, renderutil::Sanitize(text));
}

bool skillHubPagingApplies(const skillHubState& s) {
  // ClawHub pages by cursor, in Browse and Search. SkillHub pages by number, in Browse and
  // Official; its search request carries neither page nor cursor, so there is nothing to step
  // through.
  if (s.skillHubMarket == hub::kClawHubMarket) {
    return s.skillHubView == kBrowse || s.skillHubView == kSearch;
  }
  return s.skillHubView == kBrowse || s.skillHubView == kOfficial;
}

std::string skillHubMarketName(std::string_view market) {
  // An empty market counts as SkillHub, and an unknown one is shown as it was given.
  if (market == hub::kClawHubMarket) return std::string(hub::kClawHubConstants.name);
  if (market == hub::kSkillHubMarket || market.empty()) {
    return std::string(hub::kSkillHubConstants.name);
  }
  return std::string(market);
}

std::string suspiciousSkillNotice(const InstallResult& result) {
  return Sprintf(
      "Installed %s, not activated: flagged as suspicious by %s. Read %s/SKILL.md, then /skill "
      "%s.",
      result.Name, skillHubMarketName(result.Market), result.Dir, result.Name);
}

// Returns null for an empty list or an index outside it. The pointer leads into skillHubResults
// and must not be used after that list is replaced or cleared.
const SkillSummary* selectedSkillHubEntry(const skillHubState& state) {
  if (state.skillHubSelected < 0 ||
      state.skillHubSelected >= static_cast<int>(state.skillHubResults.size())) {
    return nullptr;
  }
  return &state.skillHubResults[static_cast<std::size_t>(state.skillHubSelected)];
}

// Cursors and page numbers belong to one particular request, so this runs whenever the view,
// market, sort, category or page size changes. The first page is number 1 with an empty cursor.
void resetSkillHubPaging(skillHubState& state) {
  state.skillHubPage = 1;
  state.skillHubCursor.clear();
  state.skillHubNextCursor.clear();
  state.skillHubCursorHistory.clear();
}

void ensureSkillHubService(Host& host, skillHubState& state) {
  // An existing service is kept, so a working directory or settings changed since then are not
  // picked up here.
  if (state.skillHub) return;
  const auto settings = host.skillHubSettings();
  std::vector<std::string> handles;
  if (settings && !settings->skillHub.officialHandles.empty()) {
    handles = settings->skillHub.officialHandles;
  } else {
    handles.emplace_back(hub::kOfficialHandle);
  }
  const std::string global = settings ? settings->GetGlobalSkillsDir() : "";
  const hub::ClientList clients =
      hub::ClientsForSettings(settings ? settings->skillHub : config::SkillHubSettings{});
  state.skillHub = hub::NewServiceForWorkDir(global, host.currentCwd(), handles, clients);
}

std::string defaultSkillHubScope(const Host& host) {
  const auto settings = host.skillHubSettings();
  // Any value other than "global", and missing settings too, means the project scope.
  return settings && settings->skillHub.defaultInstallScope == "global" ? "global" : "project";
}

std::string skillHubTargetDir(const Host& host, std::string_view scope) {
  if (scope == "global") {
    const auto settings = host.skillHubSettings();
    return settings ? settings->GetGlobalSkillsDir() : "";
  }
  const std::vector<std::string> dirs = skills::ProjectSkillDirs(host.currentCwd());
  // The first candidate that exists as a real directory wins. If none does, the first candidate is
  // returned although it is not there yet, and an empty list gives an empty path.
  for (const auto& dir : dirs) {
    if (realDirectory(dir)) return dir;
  }
  return dirs.empty() ? "" : dirs.front();
}

term::Cmd openSkillHub(Host& host, skillHubState& s) {
  // This comes before any change to the state, so a refused call leaves the browser as it was.
  if (host.isThinking()) {
    skillHubOutput(host, true, "Cannot open /skillhub while the agent is running.");
    return nullptr;
  }
  ensureSkillHubService(host, s);
  s.skillHubOpen = true;
  const auto settings = host.skillHubSettings();
  // A default market other than ClawHub, or no settings at all, falls back to SkillHub.
  s.skillHubMarket = settings && settings->skillHub.defaultMarket == hub::kClawHubMarket
                         ? std::string(hub::kClawHubMarket)
                         : std::string(hub::kSkillHubMarket);
  // The Official view exists on SkillHub only; for another market loadSkillHub answers it with an
  // error.
  s.skillHubView = onSkillHubMarket(s) ? kOfficial : kBrowse;
  s.skillHubScope = defaultSkillHubScope(host);
  s.skillHubQuery.clear();
  s.skillHubCategory.clear();
  s.skillHubSort = "downloads";
  s.skillHubCategories.clear();
  s.skillHubSearchFocused = false;
  s.skillHubResults.clear();
  s.skillHubSelected = 0;
  resetSkillHubPaging(s);
  s.skillHubTotal = 0;
  s.skillHubDetail.reset();
  s.skillHubDetailExpanded = false;
  s.skillHubDetailScroll = 0;
  s.skillHubMessage.clear();
  // The load copies its request out of the state, so it has to follow all the resets above.
  term::Cmd page = loadSkillHub(host, s);
  term::Cmd categories;
  if (s.skillHub && onSkillHubMarket(s)) categories = loadSkillHubCategories(s, s.skillHubMarket);
  return term::Batch({std::move(page), std::move(categories)});
}

// A page that arrives later is dropped because the browser is no longer open, and a late detail
// finds no selected entry. The service is kept for the next opening.
void closeSkillHub(skillHubState& s) {
  s.skillHubOpen = false;
  s.skillHubResults.clear();
  s.skillHubDetail.reset();
  s.skillHubLoading = false;
  s.skillHubInstalling = false;
  s.skillHubSearchFocused = false;
  s.skillHubDetailExpanded = false;
  s.skillHubDetailScroll = 0;
  resetSkillHubPaging(s);
}

term::Cmd loadSkillHub(Host& host, skillHubState& s) {
  if (!s.skillHub) return nullptr;
  s.skillHubLoading = true;
  // The detail belongs to an entry of the list about to be replaced.
  s.skillHubDetail.reset();
  s.skillHubMessage.clear();
  std::shared_ptr<hub::Service> service = s.skillHub;
  // These fields travel with the reply, and handleSkillHubLoaded compares them with the state to
  // see whether the reply still answers the current request.
  skillHubLoadedMsg base;
  base.market = s.skillHubMarket;
  base.view = s.skillHubView;
  base.query = s.skillHubQuery;
  // The handler applies the same lower limit of 1 before it compares. If the two differed, a page
  // number below 1 would never match its own reply.
  base.pageNo = std::max(1, s.skillHubPage);
  base.cursor = s.skillHubCursor;
  // The size is worked out now because the command has no access to the host.
  const int size = skillHubPageSize(host);
  std::string category = s.skillHubCategory;
  std::string sort = s.skillHubSort;
  // The shared pointer keeps the service alive until the command is done, even if the state lets
  // go of it.
  return [service, base = std::move(base), size, category = std::move(category),
          sort = std::move(sort)]() -> term::Msg {
    skillHubLoadedMsg out = base;
    const Context ctx = Context::Background();
    const bool hub_market = out.market == hub::kSkillHubMarket;
    hub::SearchQuery q;
    q.Limit = size;
    // A Result needs a value or an error from the start. Each branch below replaces this
    // placeholder.
    Result<SearchPage> page = Fail("no request");
    if (out.view == kSearch) {
      q.Query = out.query;
      // Only ClawHub searches continue from a cursor.
      if (!hub_market) q.Cursor = out.cursor;
      page = service->Search(ctx, out.market, q);
    } else if (out.view == kOfficial) {
      if (hub_market) {
        page = service->Official(
            ctx, hub::UserSkillsQuery{.Query = out.query, .Limit = size, .Page = out.pageNo});
      } else {
        page = Fail(std::string("official recommendations are available on ") +
                    std::string(hub::kSkillHubConstants.name) + " only");
      }
    } else if (hub_market) {
      q.Page = out.pageNo;
      q.Sort = sort;
      q.Order = "desc";
      q.Category = category;
      page = service->Search(ctx, out.market, q);
    } else {
      q.Cursor = out.cursor;
      page = service->Search(ctx, out.market, q);
    }
    if (page) {
      out.page = std::move(*page);
    } else {
      out.err = page.error();
    }
    return out;
  };
}

term::Cmd loadSkillHubCategories(skillHubState& s, const Market& market) {
  std::shared_ptr<hub::Service> service = s.skillHub;
  if (!service) return nullptr;
  // The market is copied into the reply so that categories of a market the user has left can be
  // told apart.
  return [service, market]() -> term::Msg {
    skillHubCategoriesLoadedMsg out;
    out.market = market;
    auto list = service->Categories(Context::Background(), market);
    if (list) {
      out.categories = std::move(*list);
    } else {
      out.err = list.error();
    }
    return out;
  };
}

term::Cmd loadSkillHubDetail(skillHubState& s, const SkillSummary& entry) {
  std::shared_ptr<hub::Service> service = s.skillHub;
  if (!service) return nullptr;
  // The entry is captured by value, since the list it came from may be replaced before the command
  // runs. Its ID goes back with the reply to be matched against the selection.
  return [service, entry]() -> term::Msg {
    skillHubDetailLoadedMsg out;
    out.id = entry.ID;
    auto detail = service->Detail(Context::Background(), entry.Market, entry.ID);
    if (detail) {
      out.detail = std::move(*detail);
    } else {
      out.err = detail.error();
    }
    return out;
  };
}

namespace {

// The caller must have checked that a service exists. The installing flag holds back list keys
// other than Esc until handleSkillHubInstalled clears it. `activate` and `update` are not part of
// the request: they are carried through to the reply, where they decide the activation and the
// wording.
term::Cmd startSkillHubInstall(skillHubState& s, hub::InstallRequest request, std::string id,
                               bool activate, bool update) {
  s.skillHubInstalling = true;
  s.skillHubMessage.clear();
  std::shared_ptr<hub::Service> service = s.skillHub;
  return
      [service, request = std::move(request), id = std::move(id), activate, update]() -> term::Msg {
        skillHubInstalledMsg out;
        out.id = id;
        out.activate = activate;
        out.update = update;
        auto result = service->Install(Context::Background(), request);
        if (result) {
          out.result = std::move(*result);
        } else {
          out.err = result.error();
        }
        return out;
      };
}

}  // namespace

term::Cmd installSelectedSkillHub(Host& host, skillHubState& s, bool activate) {
  const SkillSummary* entry = selectedSkillHubEntry(s);
  if (!entry || !s.skillHub) {
    s.skillHubMessage = "Select a skill first.";
    return nullptr;
  }
  // The scope chosen in the browser picks the directory, and nothing is to be overwritten;
  // replacing a copy is left to the update below.
  hub::InstallRequest request{.Market = entry->Market,
                              .ID = entry->ID,
                              .Version = entry->Version,
                              .Scope = s.skillHubScope,
                              .TargetDir = skillHubTargetDir(host, s.skillHubScope),
                              .Overwrite = false};
  return startSkillHubInstall(s, std::move(request), entry->ID, activate, false);
}

term::Cmd updateSelectedSkillHub(Host& host, skillHubState& s) {
  (void)host;
  const SkillSummary* entry = selectedSkillHubEntry(s);
  if (!entry || !s.skillHub) {
    s.skillHubMessage = "Select a skill first.";
    return nullptr;
  }
  // Installation data may be absent altogether, or present with its flag unset. Both mean that
  // there is nothing to update.
  if (!entry->Installed || !entry->Installed->Installed) {
    s.skillHubMessage = "Install the skill before updating it.";
    return nullptr;
  }
  if (!entry->Installed->UpdateAvailable) {
    s.skillHubMessage = "No update is available.";
    return nullptr;
  }
  if (entry->Installed->Dir.empty()) {
    s.skillHubMessage = "Installed skill directory is unavailable.";
    return nullptr;
  }
  // Scope and target come from the installed copy, not from the scope chosen in the browser. A
  // skill in "/skills/foo" is sent with target "/skills", the directory that holds it, and with
  // permission to overwrite.
  hub::InstallRequest request{.Market = entry->Market,
                              .ID = entry->ID,
                              .Version = entry->Version,
                              .Scope = entry->Installed->Scope,
                              .TargetDir = parentDir(entry->Installed->Dir),
                              .Overwrite = true};
  // Passing the present state as `activate` means that an active skill is activated again after
  // the update and an inactive one stays inactive.
  return startSkillHubInstall(s, std::move(request), entry->ID, entry->Installed->Active, true);
}

void handleSkillHubLoaded(Host& host, skillHubState& s, const skillHubLoadedMsg& msg) {
  // A reply counts only while it matches the current request: one for page 2 is ignored once the
  // state has moved to page 3. The loading flag is left alone then, as it belongs to the newer
  // request.
  if (!s.skillHubOpen || msg.market != s.skillHubMarket || msg.view != s.skillHubView ||
      msg.query != s.skillHubQuery || msg.pageNo != std::max(1, s.skillHubPage) ||
      msg.cursor != s.skillHubCursor) {
    return;
  }
  s.skillHubLoading = false;
  if (msg.err) {
    s.skillHubMessage = "Failed to load marketplace: " + msg.err->message();
    return;
  }
  s.skillHubResults = msg.page.Items;
  // The active mark is set from this session's own active set, so it has to be worked out for
  // every new list.
  for (auto& entry : s.skillHubResults) markSkillHubActive(host, entry);
  s.skillHubTotal = msg.page.Total;
  s.skillHubNextCursor = msg.page.NextCursor;
  s.skillHubSelected = 0;
  if (s.skillHubResults.empty()) s.skillHubMessage = "No skills found.";
}

void handleSkillHubDetailLoaded(Host& host, skillHubState& s, const skillHubDetailLoadedMsg& msg) {
  const SkillSummary* entry = selectedSkillHubEntry(s);
  // A detail is shown only for the entry now selected, which also covers a list that has been
  // cleared.
  if (!entry || entry->ID != msg.id) return;
  s.skillHubLoading = false;
  if (msg.err) {
    s.skillHubMessage = "Failed to load detail: " + msg.err->message();
    return;
  }
  s.skillHubDetail = msg.detail;
  // The detail is a separate copy of the entry's data and needs its own active mark.
  markSkillHubActive(host, *s.skillHubDetail);
  s.skillHubDetailExpanded = false;
  s.skillHubDetailScroll = 0;
}

void handleSkillHubCategoriesLoaded(skillHubState& s, const skillHubCategoriesLoadedMsg& msg) {
  if (msg.market != s.skillHubMarket) return;
  if (msg.err) {
    s.skillHubMessage = "Failed to load categories: " + msg.err->message();
    return;
  }
  s.skillHubCategories = msg.categories;
}

void handleSkillHubInstalled(Host& host, skillHubState& s, const skillHubInstalledMsg& msg) {
  // The flag is cleared before the ID is compared, so even a reply that no longer matches gives
  // the list its keys back.
  s.skillHubInstalling = false;
  const SkillSummary* selected = selectedSkillHubEntry(s);
  if (!selected || selected->ID != msg.id) return;
  SkillSummary& entry = s.skillHubResults[static_cast<std::size_t>(s.skillHubSelected)];
  if (msg.err) {
    s.skillHubMessage =
        std::string(msg.update ? "Update" : "Installation") + " failed: " + msg.err->message();
    return;
  }
  // The reload comes before activation, so that the manager already holds the newly installed
  // files when activateSkill runs. If it fails, the message says that the installation itself went
  // through.
  if (Status reloaded = reloadSkillHubSkills(host); !reloaded) {
    s.skillHubMessage =
        "Installed, but failed to refresh local skills: " + reloaded.error().message();
    return;
  }
  const InstallResult& result = msg.result;
  const std::string& name = result.Name;
  // What the entry will record as its active mark, which can differ from what was asked for when
  // the skill is flagged.
  bool active = msg.activate;
  if (msg.activate && flaggedSuspicious(result)) {
    // A flagged skill never goes into the agent's context on its own: the user reads it
    // first and activates it by name.
    active = false;
    // An update may have replaced a copy that is active, so the skill is taken out of the context
    // as well as not being added.
    deactivateSkill(host, name, "skill flagged as suspicious");
    s.skillHubMessage = suspiciousSkillNotice(result);
    // The status line is cut to the box; the transcript keeps the whole notice.
    skillHubOutput(host, false, s.skillHubMessage);
  } else if (msg.activate) {
    // The replaced skill may still be active from before. It is dropped first and then activated
    // from the new files.
    deactivateSkill(host, name, "skill replaced");
    commands::activateSkill(host, name);
    s.skillHubMessage =
        (msg.update ? "Updated and reactivated " : "Installed and activated ") + name + ".";
  } else if (result.AlreadyInstalled) {
    s.skillHubMessage = name + " is already installed.";
  } else {
    s.skillHubMessage = (msg.update ? "Updated " : "Installed ") + name + ".";
  }
  // The entry is patched in place, so the list shows the new state without another request. A
  // loaded detail of the same skill holds its own copy and gets the same values.
  hub::InstalledState state;
  state.Installed = true;
  state.Scope = result.Scope;
  state.Dir = result.Dir;
  state.Version = result.Version;
  state.Active = active;
  entry.Installed = state;
  if (s.skillHubDetail && s.skillHubDetail->ID == entry.ID) {
    s.skillHubDetail->Version = result.Version;
    s.skillHubDetail->Installed = state;
  }
}

void handleSkillHubSkillSet(Host& host, skillHubState& s, const skillHubSkillSetMsg& msg) {
  (void)s;
  if (msg.err) {
    skillHubOutput(host, true, "SkillSet failed: " + msg.err->message());
    return;
  }
  // With a manager the skills are reloaded even if no activation was asked for. Without one, only
  // a request to activate is an error.
  if (host.skills().skillsMgr) {
    if (Status reloaded = reloadSkillHubSkills(host); !reloaded) {
      skillHubOutput(host, true,
                     "SkillSet installed, but skills reload failed: " + reloaded.error().message());
      return;
    }
  } else if (msg.activate) {
    skillHubOutput(host, true,
                   "SkillSet installed, but no skills manager is available for activation");
    return;
  }
  bool activated = false;
  if (msg.activate && host.isThinking()) {
    // Changing the agent's context under a running turn would reset it mid-answer.
    skillHubOutput(
        host, true,
        "SkillSet installed; not activated while the agent is running: use /skill <name>");
  } else if (msg.activate) {
    activated = true;
    for (const auto& result : msg.results) {
      // One flagged skill does not stop the rest: it is deactivated and reported, and the loop
      // goes on.
      if (flaggedSuspicious(result)) {
        deactivateSkill(host, result.Name, "skill flagged as suspicious");
        skillHubOutput(host, false, suspiciousSkillNotice(result));
        continue;
      }
      commands::activateSkill(host, result.Name);
    }
  }
  // The count covers every result, flagged ones included.
  skillHubOutput(host, false,
                 Sprintf("Installed %d skills%s.", static_cast<int64_t>(msg.results.size()),
                         activated ? " and activated them in the current session" : ""));
}

// Returns false for a message of another kind, so the caller can offer it elsewhere. `out` is null
// in every case, because no handler here starts a further command.
bool handleSkillHubMsg(Host& host, skillHubState& s, const term::Msg& msg, term::Cmd& out) {
  out = nullptr;
  if (auto* loaded = term::MsgAs<skillHubLoadedMsg>(msg)) {
    handleSkillHubLoaded(host, s, *loaded);
  } else if (auto* detail = term::MsgAs<skillHubDetailLoadedMsg>(msg)) {
    handleSkillHubDetailLoaded(host, s, *detail);
  } else if (auto* categories = term::MsgAs<skillHubCategoriesLoadedMsg>(msg)) {
    handleSkillHubCategoriesLoaded(s, *categories);
  } else if (auto* installed = term::MsgAs<skillHubInstalledMsg>(msg)) {
    handleSkillHubInstalled(host, s, *installed);
  } else if (auto* set = term::MsgAs<skillHubSkillSetMsg>(msg)) {
    handleSkillHubSkillSet(host, s, *set);
  } else {
    return false;
  }
  return true;
}

// The active set is looked up by the last element of the installed directory: "/skills/foo" is
// active if the set contains "foo". Entries without an installed directory are left as they are.
void markSkillHubActive(Host& host, SkillSummary& entry) {
  if (!entry.Installed || entry.Installed->Dir.empty()) return;
  entry.Installed->Active =
      host.skills().activeSkills.contains(lastPathElement(entry.Installed->Dir));
}

Status reloadSkillHubSkills(Host& host) {
  const auto settings = host.skillHubSettings();
  const std::string global = settings ? settings->GetGlobalSkillsDir() : "";
  std::shared_ptr<skills::Manager> manager =
      skills::NewManagerWithProjectDirs(global, skills::ProjectSkillDirs(host.currentCwd()));
  // A failed load returns before the host is touched, so the previous manager stays in use.
  if (Status loaded = manager->Load(); !loaded) return loaded;
  host.skills().skillsMgr = manager;
  // The tool is built around a manager, so it is registered again with the new one.
  if (auto registry = host.toolRegistry()) registry->Register(tools::NewSkillRefTool(manager));
  return Ok();
}

// With a height of 30 and 2 footer breaks the page has 14 rows; a height of 50 gives 34, cut to
// 20. The lower limit of 1 keeps a very small terminal from asking for an empty page.
int skillHubPageSize(const Host& host) {
  const int size = host.terminalHeight() - host.footerLineBreaks() - 14;
  return std::clamp(size, 1, 20);
}

term::Cmd skillHubResized(Host& host, skillHubState& s, int old_page_size) {
  // A page number means something else at another size: page 3 starts at entry 21 with 10 rows and
  // at entry 41 with 20. So a change goes back to the first page, while a resize that leaves the
  // size alone loads nothing.
  if (!s.skillHubOpen || skillHubPageSize(host) == old_page_size) return nullptr;
  resetSkillHubPaging(s);
  return loadSkillHub(host, s);
}

term::Cmd cycleSkillHubCategory(Host& host, skillHubState& s) {
  if (!onSkillHubMarket(s) || s.skillHubView != kBrowse) {
    s.skillHubMessage = "Category filtering is available in " +
                        std::string(hub::kSkillHubConstants.name) + " Browse.";
    return nullptr;
  }
  if (s.skillHubCategories.empty()) {
    s.skillHubMessage = "Categories are not available yet.";
    // Asks for the categories again, so an earlier failure can be made up by pressing the key once
    // more.
    return s.skillHub ? loadSkillHubCategories(s, std::string(hub::kSkillHubMarket)) : nullptr;
  }
  const auto& list = s.skillHubCategories;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Category& c) { return c.Key == s.skillHubCategory; });
  // No filter is one step of the cycle: with keys A and B it runs from none to A, to B and back to
  // none. A key that is no longer in the list also starts again at the first.
  if (it == list.end()) {
    s.skillHubCategory = list.front().Key;
  } else if (std::next(it) == list.end()) {
    s.skillHubCategory.clear();
  } else {
    s.skillHubCategory = std::next(it)->Key;
  }
  resetSkillHubPaging(s);
  return loadSkillHub(host, s);
}

term::Cmd cycleSkillHubSort(Host& host, skillHubState& s) {
  if (!onSkillHubMarket(s) || s.skillHubView != kBrowse) {
    s.skillHubMessage =
        "Sorting is available in " + std::string(hub::kSkillHubConstants.name) + " Browse.";
    return nullptr;
  }
  // An unknown sort counts as the first row, so the next one is "stars". The modulo leads from
  // "updated_at" back to "downloads".
  std::size_t row = 0;
  for (std::size_t i = 0; i < kSkillHubSorts.size(); ++i) {
    if (kSkillHubSorts[i].value == s.skillHubSort) row = i;
  }
  s.skillHubSort = std::string(kSkillHubSorts[(row + 1) % kSkillHubSorts.size()].value);
  resetSkillHubPaging(s);
  return loadSkillHub(host, s);
}

std::string skillHubSortLabel(std::string_view sort) {
  for (const auto& row : kSkillHubSorts) {
    if (row.value == sort) return std::string(row.label);
  }
  return "Downloads";
}

namespace {

// The key must carry exactly one character, so several arriving together do not count as a
// command.
bool isChar(const term::Key& key, char32_t c) {
  return key.type == term::KeyType::kRunes && key.runes.size() == 1 && key.runes[0] == c;
}

term::Cmd switchSkillHubMarket(Host& host, skillHubState& s) {
  s.skillHubMarket =
      onSkillHubMarket(s) ? std::string(hub::kClawHubMarket) : std::string(hub::kSkillHubMarket);
  // ClawHub has no Official view, so this has to change before the load copies the view.
  if (s.skillHubMarket == hub::kClawHubMarket && s.skillHubView == kOfficial) {
    s.skillHubView = kBrowse;
  }
  resetSkillHubPaging(s);
  term::Cmd page = loadSkillHub(host, s);
  term::Cmd categories;
  if (onSkillHubMarket(s) && s.skillHub) categories = loadSkillHubCategories(s, s.skillHubMarket);
  return term::Batch({std::move(page), std::move(categories)});
}

term::Cmd skillHubPageStep(Host& host, skillHubState& s, bool forward) {
  if (!skillHubPagingApplies(s)) return nullptr;
  if (onSkillHubMarket(s)) {
    if (forward) {
      // With 10 rows, page 2 and a total of 20, the product 20 reaches the total and there is no
      // next page; a total of 21 allows page 3. The wider type keeps the product from overflowing.
      if (static_cast<std::int64_t>(skillHubPageSize(host)) * s.skillHubPage >= s.skillHubTotal) {
        return nullptr;
      }
      ++s.skillHubPage;
    } else {
      if (s.skillHubPage < 2) return nullptr;
      --s.skillHubPage;
    }
    return loadSkillHub(host, s);
  }
  // The service gives just the next cursor, so the way back is a stack. Going forward from page 1
  // pushes its empty cursor; going back pops it and asks for the first page again.
  if (forward) {
    if (s.skillHubNextCursor.empty()) return nullptr;
    s.skillHubCursorHistory.push_back(s.skillHubCursor);
    s.skillHubCursor = s.skillHubNextCursor;
    ++s.skillHubPage;
  } else {
    if (s.skillHubCursorHistory.empty()) return nullptr;
    s.skillHubCursor = s.skillHubCursorHistory.back();
    s.skillHubCursorHistory.pop_back();
    if (s.skillHubPage > 1) --s.skillHubPage;
  }
  return loadSkillHub(host, s);
}

void popLastCharacter(std::string& text) {
  if (text.empty()) return;
  // For "中", three bytes long, the loop goes back over two continuation bytes and the erase
  // removes the whole character. The test for 0 ends the loop on text that is nothing but
  // continuation bytes.
  std::size_t cut = text.size() - 1;
  // Back over UTF-8 continuation bytes to the start of the last character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.erase(cut);
}

term::Cmd searchBoxKey(Host& host, skillHubState& s, const term::Key& key) {
  using term::KeyType;
  switch (key.type) {
    // Typing changes the query but loads nothing; the search starts here, from the first page.
    case KeyType::kEnter:
      s.skillHubSearchFocused = false;
      s.skillHubView = kSearch;
      resetSkillHubPaging(s);
      return loadSkillHub(host, s);
    case KeyType::kEsc:
      // The typed query stays in the state, so opening the box again continues with it.
      s.skillHubSearchFocused = false;
      return nullptr;
    case KeyType::kBackspace:
    case KeyType::kDelete:
      popLastCharacter(s.skillHubQuery);
      return nullptr;
    case KeyType::kSpace:
      // The space bar is a key of its own: without this, queries of several words could
      // not be typed.
      s.skillHubQuery += ' ';
      return nullptr;
    case KeyType::kRunes:
      s.skillHubQuery += key.Text();
      return nullptr;
    default:
      return nullptr;
  }
}

term::Cmd expandedDetailKey(Host& host, skillHubState& s, const term::Key& key) {
  using term::KeyType;
  const int page = skillHubPageSize(host);
  if (key.type == KeyType::kPgDown) {
    s.skillHubDetailScroll += page;
  } else if (key.type == KeyType::kPgUp) {
    s.skillHubDetailScroll -= page;
  } else if (key.type == KeyType::kDown) {
    s.skillHubDetailScroll += 1;
  } else if (key.type == KeyType::kUp) {
    s.skillHubDetailScroll -= 1;
  } else if (isChar(key, U'd') || isChar(key, U'q') || key.type == KeyType::kEsc) {
    s.skillHubDetailExpanded = false;
    s.skillHubDetailScroll = 0;
  }
  // Keeps scrolling up from going above the first line. The end of the text is not known in this
  // function.
  s.skillHubDetailScroll = std::max(0, s.skillHubDetailScroll);
  return nullptr;
}

term::Cmd listKey(Host& host, skillHubState& s, const term::Key& key) {
  using term::KeyType;
  // While a request is pending, Esc alone works. That keeps the selection in place for the reply
  // to match and prevents a second install from being started.
  if (s.skillHubLoading || s.skillHubInstalling) {
    if (key.type == KeyType::kEsc) closeSkillHub(s);
    return nullptr;
  }
  const int count = static_cast<int>(s.skillHubResults.size());
  switch (key.type) {
    case KeyType::kEsc:
      closeSkillHub(s);
      return nullptr;
    case KeyType::kTab:
    case KeyType::kShiftTab:
      return switchSkillHubMarket(host, s);
    case KeyType::kEnter: {
      const SkillSummary* entry = selectedSkillHubEntry(s);
      if (!entry || !s.skillHub) return nullptr;
      // loadSkillHubDetail does not set this flag itself; handleSkillHubDetailLoaded clears it.
      s.skillHubLoading = true;
      return loadSkillHubDetail(s, *entry);
    }
    case KeyType::kDown:
      // With an empty list `count - 1` is -1, so the selection stays at 0.
      if (s.skillHubSelected < count - 1) ++s.skillHubSelected;
      // The loaded detail describes the entry selected before.
      s.skillHubDetail.reset();
      return nullptr;
    case KeyType::kUp:
      if (s.skillHubSelected > 0) --s.skillHubSelected;
      s.skillHubDetail.reset();
      return nullptr;
    case KeyType::kLeft:
      return skillHubPageStep(host, s, false);
    case KeyType::kRight:
      return skillHubPageStep(host, s, true);
    default:
      break;
  }
  if (key.type != KeyType::kRunes || key.runes.size() != 1) return nullptr;
  switch (key.runes[0]) {
    case U'q':
      closeSkillHub(s);
      return nullptr;
    case U'd':
      // Expanding needs a detail that Enter has already loaded.
      if (s.skillHubDetail) {
        s.skillHubDetailExpanded = true;
        s.skillHubDetailScroll = 0;
      }
      return nullptr;
    case U'/':
      s.skillHubSearchFocused = true;
      return nullptr;
    case U'[':
      // Views are stepped as numbers, so this relies on the order of the constants. At either end
      // the view stays, but its first page is loaded again.
      if (s.skillHubView != kBrowse) --s.skillHubView;
      resetSkillHubPaging(s);
      return loadSkillHub(host, s);
    case U']':
      // The step past Search leads to a view that only SkillHub has.
      if (s.skillHubView == kBrowse || (s.skillHubView == kSearch && onSkillHubMarket(s))) {
        ++s.skillHubView;
      }
      resetSkillHubPaging(s);
      return loadSkillHub(host, s);
    case U'g':
      // Affects later installs; an update keeps the scope of the installed copy.
      s.skillHubScope = "global";
      return nullptr;
    case U'p':
      s.skillHubScope = "project";
      return nullptr;
    case U'r':
      return loadSkillHub(host, s);
    case U'c':
      return cycleSkillHubCategory(host, s);
    case U's':
      return cycleSkillHubSort(host, s);
    case U'i':
      return installSelectedSkillHub(host, s, false);
    case U'a':
      return installSelectedSkillHub(host, s, true);
    case U'u':
      return updateSelectedSkillHub(host, s);
    default:
      return nullptr;
  }
}

}  // namespace

term::Cmd handleSkillHubKey(Host& host, skillHubState& s, const term::Key& key) {
  if (!s.skillHubOpen) return nullptr;
  // The search box comes first, so letters such as "q" or "d" go into the query instead of acting
  // as commands. An expanded detail comes next and keeps the arrow keys for scrolling.
  if (s.skillHubSearchFocused) return searchBoxKey(host, s, key);
  if (s.skillHubDetailExpanded) return expandedDetailKey(host, s, key);
  return listKey(host, s, key);
}

}  // namespace quarn::tui::skillhub
