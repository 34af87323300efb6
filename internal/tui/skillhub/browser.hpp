// The skill hub browser of the terminal UI: browse and search both skill markets, read a
// skill's detail, install, update and activate skills, and the /skillhub command forms.
//
// The state is plain data in the UI's application record and every function here runs on
// the UI's update loop. Market work runs in background commands that read only values
// captured when they were made and answer with exactly one message; the handlers apply an
// answer only while it still matches the state, so a late answer changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/skillhub/service.hpp"
#include "internal/tui/commands/dispatch.hpp"
#include "internal/tui/commands/host.hpp"
#include "internal/tui/term/cmd.hpp"
#include "internal/tui/term/key.hpp"
#include "internal/util/json.hpp"

namespace quarn::tools {
class Registry;
}  // namespace quarn::tools

namespace quarn::tui::skillhub {

using quarn::skillhub::Category;
using quarn::skillhub::InstallResult;
using quarn::skillhub::Market;
using quarn::skillhub::SearchPage;
using quarn::skillhub::SkillDetail;
using quarn::skillhub::SkillSummary;

/// What the browser needs of the UI besides the slash commands' host.
class Host : public commands::Host {
 public:
  /// The running settings; null when none are loaded.
  virtual std::shared_ptr<const config::Settings> skillHubSettings() const = 0;
  /// The session's tool registry; null when there is none.
  virtual std::shared_ptr<tools::Registry> toolRegistry() const = 0;
  virtual int terminalWidth() const = 0;
  virtual int terminalHeight() const = 0;
  /// The number of line breaks in the footer text.
  virtual int footerLineBreaks() const = 0;
};

enum skillHubView : int { kBrowse = 0, kSearch = 1, kOfficial = 2 };

/// The browser's fields. Owned by the UI and touched on its update loop only.
struct skillHubState {
  std::shared_ptr<quarn::skillhub::Service> skillHub;  // built on first need, then kept
  bool skillHubOpen = false;
  Market skillHubMarket;
  int skillHubView = kBrowse;
  std::string skillHubScope = "project";
  std::string skillHubQuery;
  bool skillHubSearchFocused = false;
  std::vector<SkillSummary> skillHubResults;
  int skillHubSelected = 0;
  int skillHubPage = 1;
  std::int64_t skillHubTotal = 0;
  std::string skillHubCursor;
  std::string skillHubNextCursor;
  std::vector<std::string> skillHubCursorHistory;
  std::vector<Category> skillHubCategories;
  std::string skillHubCategory;
  std::string skillHubSort = "downloads";
  std::optional<SkillDetail> skillHubDetail;
  bool skillHubDetailExpanded = false;
  int skillHubDetailScroll = 0;
  bool skillHubLoading = false;
  bool skillHubInstalling = false;
  std::string skillHubMessage;
};

// The answers of the background commands.
struct skillHubLoadedMsg {
  SearchPage page;
  Market market;
  int view = kBrowse;
  std::string query;
  int pageNo = 1;
  std::string cursor;
  std::optional<Error> err;
};
struct skillHubDetailLoadedMsg {
  SkillDetail detail;
  std::string id;
  std::optional<Error> err;
};
struct skillHubCategoriesLoadedMsg {
  Market market;
  std::vector<Category> categories;
  std::optional<Error> err;
};
struct skillHubInstalledMsg {
  InstallResult result;
  std::string id;
  bool activate = false;
  bool update = false;
  std::optional<Error> err;
};
struct skillHubSkillSetMsg {
  std::vector<InstallResult> results;
  std::optional<Error> err;
  bool activate = false;
};

/// The selected entry, or null when the index lies outside the list.
const SkillSummary* selectedSkillHubEntry(const skillHubState& state);
void resetSkillHubPaging(skillHubState& state);
/// Cursor paging on ClawHub's Browse and Search, page numbers on SkillHub's Browse and
/// Official; SkillHub's Search answers one page only.
bool skillHubPagingApplies(const skillHubState& state);
/// A transcript line of the skill hub. Its texts carry market data (names, versions, error
/// bodies), so escape sequences and control characters are removed first.
void skillHubOutput(Host& host, bool is_error, const std::string& text);
/// The display name of a market id (the id itself for an unknown one).
std::string skillHubMarketName(std::string_view market);
/// The label of a sort value; "Downloads" for one not in the table.
std::string skillHubSortLabel(std::string_view sort);
/// What the user reads instead of an activation when the market flags the skill.
std::string suspiciousSkillNotice(const InstallResult& result);

/// Builds the market service when the state has none yet.
void ensureSkillHubService(Host& host, skillHubState& state);
/// "global" when the settings' defaultInstallScope is exactly "global", else "project".
std::string defaultSkillHubScope(const Host& host);
/// The skills directory of a scope: the global one, or the first project skill directory of
/// the working directory that exists as a real folder (else the first, which an install
/// creates).
std::string skillHubTargetDir(const Host& host, std::string_view scope);

term::Cmd openSkillHub(Host& host, skillHubState& state);
void closeSkillHub(skillHubState& state);
term::Cmd loadSkillHub(Host& host, skillHubState& state);
term::Cmd loadSkillHubCategories(skillHubState& state, const Market& market);
term::Cmd loadSkillHubDetail(skillHubState& state, const SkillSummary& entry);
term::Cmd installSelectedSkillHub(Host& host, skillHubState& state, bool activate);
term::Cmd updateSelectedSkillHub(Host& host, skillHubState& state);
term::Cmd cycleSkillHubCategory(Host& host, skillHubState& state);
term::Cmd cycleSkillHubSort(Host& host, skillHubState& state);

void handleSkillHubLoaded(Host& host, skillHubState& state, const skillHubLoadedMsg& msg);
void handleSkillHubDetailLoaded(Host& host, skillHubState& state,
                                const skillHubDetailLoadedMsg& msg);
void handleSkillHubCategoriesLoaded(skillHubState& state, const skillHubCategoriesLoadedMsg& msg);
void handleSkillHubInstalled(Host& host, skillHubState& state, const skillHubInstalledMsg& msg);
void handleSkillHubSkillSet(Host& host, skillHubState& state, const skillHubSkillSetMsg& msg);
/// Routes the browser's messages; false when `msg` is none of them.
bool handleSkillHubMsg(Host& host, skillHubState& state, const term::Msg& msg, term::Cmd& out);

/// Sets the installed state's Active mark from the session's active skills.
void markSkillHubActive(Host& host, SkillSummary& entry);
/// A new skills manager over the global and project skill directories, loaded, made the
/// session's, with a new skill_ref over it. On a load error the session keeps its manager.
Status reloadSkillHubSkills(Host& host);

/// A key while the browser is open; no command while it is closed.
term::Cmd handleSkillHubKey(Host& host, skillHubState& state, const term::Key& key);
/// terminal height - footer line breaks - 14, kept within 1..20.
int skillHubPageSize(const Host& host);
/// Called after the terminal was resized: a changed page size reloads from the first page.
term::Cmd skillHubResized(Host& host, skillHubState& state, int old_page_size);

// Rendering.
std::string renderSkillHub(const Host& host, skillHubState& state);
std::string renderExpandedSkillHubDetail(skillHubState& state, int width, int height);
std::vector<std::string> skillHubExpandedDetailLines(const skillHubState& state, int wrap_width);
std::string formatSkillHubJSON(const std::optional<ordered_json>& value);
std::vector<std::string> skillHubBadges(bool official_view, const SkillSummary& entry);
std::string formatSkillHubCount(std::int64_t n);
std::vector<std::string> skillHubSecuritySummary(const std::optional<ordered_json>& value);

// The /skillhub command.
struct skillHubRef {
  Market market;
  std::string id;
};
Result<skillHubRef> parseSkillHubID(std::string_view ref);
term::Cmd handleSkillHubCommand(Host& host, skillHubState& state,
                                const std::vector<std::string>& words);
/// Adds /skillhub to the dispatcher, bound to this host and state (both outlive it).
void registerSkillHubCommand(commands::Dispatcher& dispatcher, Host& host, skillHubState& state);

}  // namespace quarn::tui::skillhub
