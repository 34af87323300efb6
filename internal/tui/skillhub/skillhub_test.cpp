/*
 * Drives the marketplace browser with key presses and /skillhub command lines, then checks the
 * browser state, the transcript, the folders on disk and the requests that reached the loopback
 * markets. A handler changes the state at once and returns a command; running that command yields
 * a message, which goes back through handleSkillHubMsg and may start further commands. The
 * fixture's Run follows that chain to its end, while tests that care about the moment before an
 * answer hold the command back or build the message by hand. Host and state live for one whole
 * test, so later steps build on earlier ones and a step that needs a clean start must reset the
 * state itself. The formatting and rendering tests at the end call their functions directly,
 * without a market.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/tools/registry.hpp"
#include "internal/tui/commands/active_skills.hpp"
#include "internal/tui/commands/inert_host_test_support.hpp"
#include "internal/tui/skillhub/browser.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/tui/term/style.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::tui::skillhub {
namespace {

namespace fs = std::filesystem;
namespace hub = quarn::skillhub;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeSkill;

// The UI as the browser sees it: transcript lines, the active skills, a terminal size.
class hubHost : public commands::InertHost<Host> {
 public:
  // Returns the member itself by reference, so what the browser activates or deactivates can be
  // read straight from active.
  commands::activeSkillState& skills() override { return active; }
  std::shared_ptr<const config::Settings> skillHubSettings() const override { return settings; }
  std::shared_ptr<tools::Registry> toolRegistry() const override { return registry; }
  int terminalWidth() const override { return width; }
  int terminalHeight() const override { return height; }
  int footerLineBreaks() const override { return footerBreaks; }

  // The empty case is answered here because back() on an empty list is undefined; a test that
  // expected a line then fails on the text instead of crashing.
  std::string lastText() const { return outputs.empty() ? "" : outputs.back().text; }

  commands::activeSkillState active;
  std::shared_ptr<const config::Settings> settings;
  std::shared_ptr<tools::Registry> registry;
  // The paging tests depend on these numbers: the request check expects pageSize=10, and a total
  // of 25 is taken as three pages. Changing the height changes both.
  int width = 80, height = 26, footerBreaks = 2;  // page size 10
};

// The body is the part that tests look for in the active context, so it should be text that does
// not also occur in the name or description, such as ALPHA-1 for alpha.
std::string SkillArchive(const std::string& name, const std::string& body) {
  return testsupport::MakeZip(
      {{.name = "SKILL.md",
        .data = "---\nname: " + name + "\ndescription: " + name + " skill\n---\n" + body + "\n"}});
}

// One key event can carry several characters, as in Runes(U"pdf"). The paste flag marks text that
// arrived as a block.
term::Key Runes(std::u32string text, bool paste = false) {
  return term::Key{.type = term::KeyType::kRunes, .runes = std::move(text), .paste = paste};
}
term::Key KeyOf(term::KeyType type) { return term::Key{.type = type}; }

// A browser over both loopback markets, in a fresh project with its own global skills folder.
class SkillHubTest : public ::testing::Test {
 protected:
  // quarnDir_ is initialised from tmp_, and the body reads URLs from markets_, so both rely on the
  // member order below: tmp_ first, then the environment, then the markets.
  SkillHubTest() : quarnDir_("QUARN_DIR", (tmp_ / "config").c_str()) {
    // The "global" folder named in the settings is not created here, so a --global install starts
    // without its target folder.
    fs::create_directories(tmp_ / "work");
    fs::create_directories(tmp_ / "config");
    host_.cwd = (tmp_ / "work").string();
    UseSettings([](config::Settings&) {});
  }

  // Starts from new settings on each call, so edits from an earlier call do not add up. The edit
  // runs last and can therefore override the folder and the two markets. The host gets a new
  // object rather than a changed one, which leaves holders of the previous pointer with what they
  // had.
  void UseSettings(const std::function<void(config::Settings&)>& edit) {
    auto settings = std::make_shared<config::Settings>();
    settings->skillsDir = (tmp_ / "global").string();
    settings->skillHub.markets = {
        {.id = std::string(hub::kSkillHubMarket), .apiURL = markets_.hub_url(), .enabled = true},
        {.id = std::string(hub::kClawHubMarket), .apiURL = markets_.claw_url(), .enabled = true}};
    edit(*settings);
    host_.settings = settings;
  }

  // Runs a command and every command its messages start, feeding the messages back.
  void Run(const term::Cmd& cmd) {
    // An empty command means there is nothing to do, so the result of a key that starts no work
    // can be passed in directly.
    if (!cmd) return;
    term::Msg msg = cmd();
    if (auto* batch = term::MsgAs<term::BatchMsg>(msg)) {
      // A batch is only a container and is not handed to the message handler. Its commands run one
      // after another, each with its whole chain, so the order of requests is fixed in tests.
      for (const auto& c : batch->cmds) Run(c);
      return;
    }
    term::Cmd next;
    // A message that the browser does not recognise fails the test. ASSERT_TRUE leaves just this
    // call of Run, not the test body, so the caller goes on after such a failure.
    ASSERT_TRUE(handleSkillHubMsg(host_, state_, msg, next));
    // The recursion ends when a message starts nothing more; when the outermost Run returns, the
    // results have been applied to state_ and host_.
    Run(next);
  }
  term::Msg Take(const term::Cmd& cmd) { return cmd(); }

  // Splits on white space, so runs of blanks collapse and no word can contain one. The first word
  // stays "/skillhub", as the handler expects the command name in front.
  void Command(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    Run(handleSkillHubCommand(host_, state_, words));
  }

  // The folder that project installs use while the project has no skills folder of its own. A test
  // that creates another one has to ask skillHubTargetDir instead.
  std::string Project() const { return (tmp_ / "work" / ".quarn" / "skills").string(); }

  // Must stay the first of these members: the initialiser of quarnDir_ uses it, and members are
  // destroyed in reverse, so the folder outlives the ones below.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv quarnDir_;
  testsupport::FakeMarkets markets_;
  hubHost host_;
  skillHubState state_;
};

TEST_F(SkillHubTest, OpeningFollowsTheSettingsExactly) {
  // The categories flag says whether opening should also fetch categories, which shows as a batch
  // instead of a single command.
  struct openCase {
    std::string market, scope;
    std::string wantMarket;
    int wantView;
    std::string wantScope;
    bool categories;
  };
  const std::string hub_id(hub::kSkillHubMarket), claw_id(hub::kClawHubMarket);
  // Rows in order: blank settings give the defaults; an exact ClawHub id opens on Browse, since
  // that market has no Official view; "Global" with a capital is not accepted as "global" and
  // falls back to project; an unknown market falls back to SkillHub while its valid scope is kept.
  for (const auto& c : std::vector<openCase>{
           {"", "", hub_id, kOfficial, "project", true},
           {claw_id, "global", claw_id, kBrowse, "global", false},
           {"CLAWS.quarn.invalid", "Global", hub_id, kOfficial, "project", true},
           {"other", "project", hub_id, kOfficial, "project", true},
       }) {
    SCOPED_TRACE(c.market + "/" + c.scope);
    UseSettings([&](config::Settings& s) {
      s.skillHub.defaultMarket = c.market;
      s.skillHub.defaultInstallScope = c.scope;
    });
    // The state is shared by the rows, so without this reset a row could pass on values left by
    // the one before.
    state_ = skillHubState{};
    term::Cmd cmd = openSkillHub(host_, state_);
    EXPECT_TRUE(state_.skillHubOpen);
    EXPECT_EQ(state_.skillHubMarket, c.wantMarket);
    EXPECT_EQ(state_.skillHubView, c.wantView);
    EXPECT_EQ(state_.skillHubScope, c.wantScope);
    ASSERT_TRUE(cmd);
    // SkillHub loads its first page and its categories together, hence the batch; ClawHub loads
    // one thing. The commands are not run here, so no request is made.
    EXPECT_EQ(cmd.kind() == term::Cmd::Kind::kBatch, c.categories);
  }

  // While the agent runs, opening is refused before the state is touched: no command comes back,
  // the browser stays closed, and the reason goes to the transcript rather than to the browser's
  // own message.
  host_.thinking = true;
  state_ = skillHubState{};
  EXPECT_FALSE(openSkillHub(host_, state_));
  EXPECT_FALSE(state_.skillHubOpen);
  EXPECT_EQ(host_.lastText(), "Cannot open /skillhub while the agent is running.");
}

// The returned commands are not run, so the checks see the state exactly as the key left it, with
// loading still pending where a reload was started.
TEST_F(SkillHubTest, KeysChangeTheStateAsTheModeSays) {
  // One table over the state: what a key does depends on the mode it meets.
  auto entries = [](int n) {
    // Gives entries with the ids s0, s1 and so on, and no installed state, which is what the
    // update case relies on.
    std::vector<SkillSummary> out;
    for (int i = 0; i < n; ++i) out.push_back(SkillSummary{.ID = "s" + std::to_string(i)});
    return out;
  };
  const std::string hub_id(hub::kSkillHubMarket), claw_id(hub::kClawHubMarket);
  // The before step runs on top of the defaults set in the loop, and wantCmd tells whether the key
  // must start work. A case that expects false also proves that no reload was triggered.
  struct keyCase {
    std::string name;
    std::function<void(skillHubState&)> before;
    term::Key key;
    bool wantCmd;
    std::function<void(const skillHubState&)> check;
  };
  const std::vector<keyCase> cases = {
      {"q in the search box is text",
       [](skillHubState& s) {
         // Typing has to win over shortcuts while the box is focused, otherwise a query containing
         // q could not be entered.
         s.skillHubSearchFocused = true;
         s.skillHubQuery = "pd";
       },
       Runes(U"q"), false,
       [](const skillHubState& s) {
         EXPECT_TRUE(s.skillHubOpen);
         EXPECT_EQ(s.skillHubQuery, "pdq");
       }},
      {"space in the search box", [](skillHubState& s) { s.skillHubSearchFocused = true; },
       KeyOf(term::KeyType::kSpace), false,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubQuery, " "); }},
      {"backspace removes one character",
       [](skillHubState& s) {
         // Each of the two Chinese characters takes three bytes in UTF-8, so the query shrinks
         // from nine bytes to six. Removing a single byte would leave a broken sequence.
         s.skillHubSearchFocused = true;
         s.skillHubQuery = "pdf工具";
       },
       KeyOf(term::KeyType::kBackspace), false,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubQuery, "pdf工"); }},
      {"enter searches from page one",
       [](skillHubState& s) {
         // Page 3 belongs to the list shown before; a new search that kept it would skip the first
         // results.
         s.skillHubSearchFocused = true;
         s.skillHubPage = 3;
       },
       KeyOf(term::KeyType::kEnter), true,
       [](const skillHubState& s) {
         EXPECT_FALSE(s.skillHubSearchFocused);
         EXPECT_EQ(s.skillHubView, kSearch);
         EXPECT_EQ(s.skillHubPage, 1);
         EXPECT_TRUE(s.skillHubLoading);
       }},
      {"a two-character paste in the list does nothing",
       [&](skillHubState& s) { s.skillHubResults = entries(2); }, Runes(U"qa", true), false,
       [](const skillHubState& s) {
         // Pasted text is not split into shortcut keys, so neither the q nor the a in it may act
         // on the browser.
         EXPECT_TRUE(s.skillHubOpen);
         EXPECT_FALSE(s.skillHubInstalling);
       }},
      {"down on the last entry keeps it and clears the detail",
       [&](skillHubState& s) {
         // The index stops at 1, the last of two entries. The detail is dropped even though the
         // selection did not move, and no command follows.
         s.skillHubResults = entries(2);
         s.skillHubSelected = 1;
         s.skillHubDetail = SkillDetail{};
       },
       KeyOf(term::KeyType::kDown), false,
       [](const skillHubState& s) {
         EXPECT_EQ(s.skillHubSelected, 1);
         EXPECT_FALSE(s.skillHubDetail);
       }},
      {"ClawHub left on page one",
       [&](skillHubState& s) {
         // There is no earlier page to return to, so the key must not start a reload either.
         s.skillHubMarket = claw_id;
         s.skillHubView = kBrowse;
       },
       KeyOf(term::KeyType::kLeft), false,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubPage, 1); }},
      {"ClawHub right follows the next cursor",
       [&](skillHubState& s) {
         // ClawHub pages by cursor. Going right pushes the current cursor c1 on the history, which
         // is what makes going back possible, and moves c2 into its place; the page number just
         // counts along.
         s.skillHubMarket = claw_id;
         s.skillHubView = kSearch;
         s.skillHubCursor = "c1";
         s.skillHubNextCursor = "c2";
       },
       KeyOf(term::KeyType::kRight), true,
       [](const skillHubState& s) {
         EXPECT_EQ(s.skillHubCursor, "c2");
         EXPECT_EQ(s.skillHubCursorHistory, std::vector<std::string>{"c1"});
         EXPECT_EQ(s.skillHubPage, 2);
       }},
      {"SkillHub right at the last page",
       [&](skillHubState& s) {
         // 25 entries at 10 a page need three pages, the last one holding five, so page 3 is the
         // end.
         s.skillHubView = kBrowse;
         s.skillHubPage = 3;
         s.skillHubTotal = 25;  // page size 10 at this height
       },
       KeyOf(term::KeyType::kRight), false,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubPage, 3); }},
      {"SkillHub right before the last page",
       [&](skillHubState& s) {
         // Two pages cover 20 of the 25 entries, so one more page exists and the key loads it.
         s.skillHubView = kBrowse;
         s.skillHubPage = 2;
         s.skillHubTotal = 25;
       },
       KeyOf(term::KeyType::kRight), true,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubPage, 3); }},
      {"SkillHub search has no paging",
       [&](skillHubState& s) {
         // A total of 100 would allow ten pages in Browse; in the search view it must not enable
         // paging.
         s.skillHubView = kSearch;
         s.skillHubTotal = 100;
       },
       KeyOf(term::KeyType::kRight), false,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubPage, 1); }},
      {"] on Official keeps the view but reloads",
       [&](skillHubState& s) {
         // Official is the last of SkillHub's views and the key does not wrap round. It still
         // counts as a fresh visit to the view: the page goes back from 2 to 1 and a command is
         // returned.
         s.skillHubView = kOfficial;
         s.skillHubPage = 2;
       },
       Runes(U"]"), true,
       [](const skillHubState& s) {
         EXPECT_EQ(s.skillHubView, kOfficial);
         EXPECT_EQ(s.skillHubPage, 1);
       }},
      {"] on ClawHub search stays",
       [&](skillHubState& s) {
         // ClawHub ends at Search where SkillHub goes on to Official, so the end of the row
         // depends on the market.
         s.skillHubMarket = claw_id;
         s.skillHubView = kSearch;
       },
       Runes(U"]"), true, [](const skillHubState& s) { EXPECT_EQ(s.skillHubView, kSearch); }},
      {"[ on Browse keeps the view", [&](skillHubState& s) { s.skillHubView = kBrowse; },
       Runes(U"["), true, [](const skillHubState& s) { EXPECT_EQ(s.skillHubView, kBrowse); }},
      {"Tab from Official lands on ClawHub Browse",
       [&](skillHubState& s) { s.skillHubView = kOfficial; }, KeyOf(term::KeyType::kTab), true,
       [&](const skillHubState& s) {
         // The view cannot be carried over, as ClawHub has no Official view.
         EXPECT_EQ(s.skillHubMarket, claw_id);
         EXPECT_EQ(s.skillHubView, kBrowse);
       }},
      {"Shift+Tab back lands on SkillHub Browse",
       [&](skillHubState& s) {
         // Browse exists in both markets, and the switch lands there even though SkillHub's
         // opening view is Official.
         s.skillHubMarket = claw_id;
         s.skillHubView = kBrowse;
       },
       KeyOf(term::KeyType::kShiftTab), true,
       [&](const skillHubState& s) {
         EXPECT_EQ(s.skillHubMarket, hub_id);
         EXPECT_EQ(s.skillHubView, kBrowse);
       }},
      {"s after updated_at wraps to downloads",
       [&](skillHubState& s) {
         // updated_at is the last sort in the cycle, so the next press starts again at the first
         // one.
         s.skillHubView = kBrowse;
         s.skillHubSort = "updated_at";
       },
       Runes(U"s"), true, [](const skillHubState& s) { EXPECT_EQ(s.skillHubSort, "downloads"); }},
      {"s after an unknown sort gives stars",
       [&](skillHubState& s) {
         // A sort outside the cycle must not break the key: it moves on to stars, not back to the
         // start at downloads.
         s.skillHubView = kBrowse;
         s.skillHubSort = "";
       },
       Runes(U"s"), true, [](const skillHubState& s) { EXPECT_EQ(s.skillHubSort, "stars"); }},
      {"s outside SkillHub Browse", [&](skillHubState& s) { s.skillHubView = kSearch; },
       Runes(U"s"), false,
       [](const skillHubState& s) {
         // The key answers with a hint and starts no reload, because the sort has no effect on the
         // other views.
         EXPECT_EQ(s.skillHubMessage, "Sorting is available in SkillHub Browse.");
       }},
      {"c before categories asks for them", [&](skillHubState& s) { s.skillHubView = kBrowse; },
       Runes(U"c"), true,
       [](const skillHubState& s) {
         // The message and the command go together here: the user learns why nothing changed while
         // the missing list is fetched.
         EXPECT_EQ(s.skillHubMessage, "Categories are not available yet.");
       }},
      {"keys wait while loading",
       [&](skillHubState& s) {
         // Moving the selection during a load would point at entries that are about to be
         // replaced.
         s.skillHubResults = entries(2);
         s.skillHubLoading = true;
       },
       KeyOf(term::KeyType::kDown), false,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubSelected, 0); }},
      {"Esc closes even while installing",
       [&](skillHubState& s) {
         // Closing is the exception to the waiting rule, so a slow install cannot trap the user.
         // It clears the installing flag and the results, which leaves no old entries for the next
         // opening.
         s.skillHubResults = entries(2);
         s.skillHubInstalling = true;
       },
       KeyOf(term::KeyType::kEsc), false,
       [](const skillHubState& s) {
         EXPECT_FALSE(s.skillHubOpen);
         EXPECT_FALSE(s.skillHubInstalling);
         EXPECT_TRUE(s.skillHubResults.empty());
       }},
      {"scroll never goes below zero",
       [&](skillHubState& s) {
         // Page up from offset 3 stops at 0. The offset counts lines from the top of the detail,
         // so a negative one has no meaning.
         s.skillHubDetail = SkillDetail{};
         s.skillHubDetailExpanded = true;
         s.skillHubDetailScroll = 3;
       },
       KeyOf(term::KeyType::kPgUp), false,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubDetailScroll, 0); }},
      {"update needs an installed entry", [&](skillHubState& s) { s.skillHubResults = entries(1); },
       Runes(U"u"), false,
       [](const skillHubState& s) {
         // An update is refused before any work starts when the selected entry has no installed
         // state.
         EXPECT_EQ(s.skillHubMessage, "Install the skill before updating it.");
       }},
      {"install without entries", [](skillHubState&) {}, Runes(U"i"), false,
       [](const skillHubState& s) { EXPECT_EQ(s.skillHubMessage, "Select a skill first."); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps the order of the rows irrelevant.
    skillHubState s;
    // The state needs a service for the keys that build a command. This one has no markets behind
    // it, which is enough because the commands are not run.
    s.skillHub = hub::NewService("", {}, {"quarn"}, {});
    s.skillHubOpen = true;
    s.skillHubMarket = hub_id;
    s.skillHubView = kBrowse;
    // Comes after the defaults, so a case can replace the market or the view and leave the rest
    // alone.
    c.before(s);
    term::Cmd cmd = handleSkillHubKey(host_, s, c.key);
    EXPECT_EQ(static_cast<bool>(cmd), c.wantCmd);
    c.check(s);
  }
}

// Six presses over four top-level categories give a, b, c, d, then the empty key that means no
// filter, then a again. The child a1 does not appear in the walk.
TEST_F(SkillHubTest, CategoryKeyWalksTopLevelCategoriesThenAll) {
  state_.skillHub = hub::NewService("", {}, {"quarn"}, {});
  state_.skillHubOpen = true;
  state_.skillHubMarket = std::string(hub::kSkillHubMarket);
  state_.skillHubCategories = {
      {.Key = "a", .Children = {{.Key = "a1"}}}, {.Key = "b"}, {.Key = "c"}, {.Key = "d"}};
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(handleSkillHubKey(host_, state_, Runes(U"c")));
    // Each press starts a load and keys are ignored while one is pending, so without this line the
    // second press would return no command and the assertion would fail.
    state_.skillHubLoading = false;
    seen.push_back(state_.skillHubCategory);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "", "a"}));
}

TEST_F(SkillHubTest, LateAnswersChangeNothing) {
  state_.skillHub = hub::NewService("", {}, {"quarn"}, {});
  state_.skillHubOpen = true;
  state_.skillHubMarket = std::string(hub::kSkillHubMarket);
  state_.skillHubView = kBrowse;
  state_.skillHubResults = {SkillSummary{.ID = "old"}};
  // 40 entries at 10 a page make four pages, so the Right key below is allowed to move to page
  // two.
  state_.skillHubTotal = 40;
  // A page-one answer that comes after the user went on to page two (a resize reloads while
  // a page is pending) is dropped, loading flag included.
  ASSERT_TRUE(handleSkillHubKey(host_, state_, KeyOf(term::KeyType::kRight)));
  ASSERT_TRUE(state_.skillHubLoading);
  // An answer carries the market, view and page it was asked for. It is applied when these match
  // the state, and here just the page differs: 1 against the current 2.
  skillHubLoadedMsg late{.page = {.Items = {SkillSummary{.ID = "stale"}}},
                         .market = state_.skillHubMarket,
                         .view = kBrowse,
                         .pageNo = 1};
  handleSkillHubLoaded(host_, state_, late);
  EXPECT_TRUE(state_.skillHubLoading);
  EXPECT_EQ(state_.skillHubResults[0].ID, "old");
  // The same message with the page corrected is accepted, which shows that the page number alone
  // caused the drop.
  late.pageNo = 2;
  handleSkillHubLoaded(host_, state_, late);
  EXPECT_FALSE(state_.skillHubLoading);
  EXPECT_EQ(state_.skillHubResults[0].ID, "stale");

  // A failed page keeps the entries shown.
  state_.skillHubLoading = true;
  // An error is reported in the message line with a prefix, and the list stays usable.
  late.err = Error("boom");
  handleSkillHubLoaded(host_, state_, late);
  EXPECT_EQ(state_.skillHubMessage, "Failed to load marketplace: boom");
  EXPECT_EQ(state_.skillHubResults[0].ID, "stale");

  // Detail and install answers need the selected entry's id.
  state_.skillHubLoading = true;
  // Loading stays on because the answer for the selected entry may still be on its way; clearing
  // it would let keys through too early.
  handleSkillHubDetailLoaded(host_, state_, {.detail = {}, .id = "other"});
  EXPECT_TRUE(state_.skillHubLoading);
  EXPECT_FALSE(state_.skillHubDetail);
  // An install answer differs from a detail answer: the installing flag is cleared even for
  // another id, since the install itself is over. The message and the installed mark stay
  // untouched, as they would describe the wrong entry.
  state_.skillHubInstalling = true;
  state_.skillHubMessage.clear();
  handleSkillHubInstalled(host_, state_, {.result = {.Name = "x"}, .id = "other"});
  EXPECT_FALSE(state_.skillHubInstalling);
  EXPECT_EQ(state_.skillHubMessage, "");
  EXPECT_FALSE(state_.skillHubResults[0].Installed);

  // Categories of the other market are dropped; those of the current one apply while closed.
  closeSkillHub(state_);
  handleSkillHubCategoriesLoaded(
      state_, {.market = std::string(hub::kClawHubMarket), .categories = {{.Key = "x"}}});
  EXPECT_TRUE(state_.skillHubCategories.empty());
  handleSkillHubCategoriesLoaded(state_,
                                 {.market = state_.skillHubMarket, .categories = {{.Key = "k"}}});
  ASSERT_EQ(state_.skillHubCategories.size(), 1u);
}

// Here the commands do run, so the test covers the whole way from a key to the request the market
// sees and back to the list on screen.
TEST_F(SkillHubTest, BrowseSearchAndDetailReachTheMarkets) {
  markets_.AddHubSkill(FakeSkill{.slug = "alpha", .archive = SkillArchive("alpha", "A")});
  // This route and the next fix what the market answers, so the check on 1234 downloads tests the
  // parsing and not the defaults of the fake market.
  markets_.hub.On("GET", "/api/v1/categories",
                  testsupport::Json(200, R"({"items":[{"key":"dev","name":"开发"}]})"));
  markets_.hub.On("GET", "/api/skills", testsupport::Json(200, R"({"code":0,"data":{"skills":[
                      {"slug":"alpha","name":"alpha","version":"1.0.0","downloads":1234}],
                      "total":1}})"));
  Run(openSkillHub(host_, state_));
  // Opening SkillHub asks for two things, the first page and the categories, and both must have
  // arrived.
  EXPECT_TRUE(markets_.hub.WaitForRequests(2));
  // The first screen is the official list; "[" twice goes to Browse.
  Run(handleSkillHubKey(host_, state_, Runes(U"[")));
  Run(handleSkillHubKey(host_, state_, Runes(U"[")));
  ASSERT_EQ(state_.skillHubView, kBrowse);
  ASSERT_EQ(state_.skillHubResults.size(), 1u) << state_.skillHubMessage;
  EXPECT_EQ(state_.skillHubResults[0].Downloads, 1234);
  // Run is synchronous, so after the last "[" the newest request is the one made for Browse.
  auto last = markets_.hub.requests().back();
  EXPECT_EQ(last.path, "/api/skills");
  auto q = testsupport::ParseQuery(last.query);
  EXPECT_EQ(q["sortBy"], "downloads");
  EXPECT_EQ(q["order"], "desc");
  EXPECT_EQ(q["pageSize"], "10");

  // Puts the focus in the search box; the keys that follow are then text until Enter ends the
  // input.
  Run(handleSkillHubKey(host_, state_, Runes(U"/")));
  for (auto key : {Runes(U"pdf"), KeyOf(term::KeyType::kSpace), Runes(U"tools"),
                   KeyOf(term::KeyType::kEnter)}) {
    Run(handleSkillHubKey(host_, state_, key));
  }
  last = markets_.hub.requests().back();
  EXPECT_EQ(last.path, "/api/v1/search");
  // The words and the space between them arrive as three separate keys and must reach the market
  // as one query.
  EXPECT_EQ(testsupport::ParseQuery(last.query)["q"], "pdf tools");

  // The first Enter took the focus out of the search box, so the same key now opens the detail of
  // the selected result.
  Run(handleSkillHubKey(host_, state_, KeyOf(term::KeyType::kEnter)));
  ASSERT_TRUE(state_.skillHubDetail) << state_.skillHubMessage;
  EXPECT_EQ(state_.skillHubDetail->ID, "alpha");
  EXPECT_FALSE(state_.skillHubLoading);
}

TEST_F(SkillHubTest, InstallActivatesUnlessTheMarketFlagsTheSkill) {
  // The manager starts with no skill folders, so a skill it can activate must have come from the
  // install.
  host_.active.skillsMgr = skills::NewManagerWithProjectDirs("", {});
  // Activation registers the skill_ref tool, which is checked below and needs a registry to go
  // into.
  host_.registry = std::make_shared<tools::Registry>(host_.cwd, nullptr);
  markets_.AddHubSkill(
      FakeSkill{.slug = "alpha", .version = "1.0.0", .archive = SkillArchive("alpha", "ALPHA-1")});
  markets_.AddClawSkill(
      FakeSkill{.slug = "shady", .archive = SkillArchive("shady", "SHADY"), .suspicious = true});

  // Covers the full path in one call: the files land in the project folder, the body goes into the
  // context, and the list is filled with an entry already marked as installed and active.
  Command("/skillhub install " + std::string(hub::kSkillHubMarket) + "/alpha --activate");
  EXPECT_TRUE(fs::exists(Project() + "/alpha/.quarn-skillhub.json"));
  EXPECT_EQ(state_.skillHubMessage, "Installed and activated alpha.");
  ASSERT_TRUE(host_.active.activeSkills.contains("alpha"));
  EXPECT_THAT(host_.active.extraContext, HasSubstr("ALPHA-1"));
  ASSERT_TRUE(host_.registry->Get("skill_ref"));
  ASSERT_TRUE(state_.skillHubResults[0].Installed);
  EXPECT_TRUE(state_.skillHubResults[0].Installed->Active);

  // An update of the active skill replaces its text in the context.
  markets_.AddHubSkill(
      FakeSkill{.slug = "alpha", .version = "2.0.0", .archive = SkillArchive("alpha", "ALPHA-2")});
  // Sets by hand what a reloaded list would show, so that the update key finds an entry with a
  // newer version.
  state_.skillHubResults[0].Version = "2.0.0";
  state_.skillHubResults[0].Installed->UpdateAvailable = true;
  Run(handleSkillHubKey(host_, state_, Runes(U"u")));
  EXPECT_EQ(state_.skillHubMessage, "Updated and reactivated alpha.");
  EXPECT_THAT(host_.active.extraContext, HasSubstr("ALPHA-2"));
  // Checking for the new text is not enough: an update that merely appended would leave both
  // versions in the context.
  EXPECT_THAT(host_.active.extraContext, Not(HasSubstr("ALPHA-1")));

  // A flagged skill is installed, never activated.
  Command("/skillhub install " + std::string(hub::kClawHubMarket) + "/shady --global --activate");
  const std::string dir = (tmp_ / "global" / "shady").string();
  EXPECT_TRUE(fs::exists(dir + "/SKILL.md"));
  EXPECT_EQ(state_.skillHubMessage,
            "Installed shady, not activated: flagged as suspicious by "
            "ClawHub. Read " +
                dir + "/SKILL.md, then /skill shady.");
  EXPECT_FALSE(host_.active.activeSkills.contains("shady"));
  // The body is in capitals and the match is case-sensitive, so the lower-case name cannot cause a
  // false hit.
  EXPECT_THAT(host_.active.extraContext, Not(HasSubstr("SHADY")));

  // "--global" then "--project": the last one wins; an unknown flag installs nothing.
  Command("/skillhub install " + std::string(hub::kSkillHubMarket) + "/alpha --force");
  EXPECT_EQ(host_.lastText(),
            "Usage: /skillhub install <market>/<id> [--global|--project] [--activate]");
  EXPECT_TRUE(state_.skillHubOpen);
  EXPECT_FALSE(state_.skillHubInstalling);
  markets_.AddHubSkill(FakeSkill{.slug = "beta", .archive = SkillArchive("beta", "B")});
  // With both scope flags given, beta must land in the project folder and leave no copy in the
  // global one.
  Command("/skillhub install " + std::string(hub::kSkillHubMarket) + "/beta --global --project");
  EXPECT_TRUE(fs::exists(Project() + "/beta/SKILL.md"));
  EXPECT_FALSE(fs::exists(tmp_ / "global" / "beta"));
}

TEST_F(SkillHubTest, SkillSetsInstallAllOrNothingInTheBackground) {
  host_.active.skillsMgr = skills::NewManagerWithProjectDirs("", {});
  for (std::string slug : {"a", "b", "c"}) {
    markets_.AddHubSkill(FakeSkill{.slug = slug, .archive = SkillArchive(slug, "TEXT-" + slug)});
  }
  const std::string m(hub::kSkillHubMarket);
  // A scope flag applies to the skills after it: a comes before --global and goes to the project,
  // while b and c go to the global folder. --activate covers the whole set, including a and b,
  // which stand before it.
  std::vector<std::string> words = {"/skillhub", "skillset",   m + "/a", "--global",
                                    m + "/b",    "--activate", m + "/c"};
  // Calls the handler directly instead of Command, because the state between building and running
  // the command is what is checked next.
  term::Cmd cmd = handleSkillHubCommand(host_, state_, words);
  ASSERT_TRUE(cmd);
  // Nothing is installed before the command runs: the update loop is free meanwhile.
  EXPECT_EQ(host_.lastText(), "Installing 3 skills...");
  EXPECT_FALSE(fs::exists(Project() + "/a"));
  Run(cmd);
  EXPECT_TRUE(fs::exists(Project() + "/a/SKILL.md"));
  EXPECT_TRUE(fs::exists(tmp_ / "global" / "b" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(tmp_ / "global" / "c" / "SKILL.md"));
  EXPECT_EQ(host_.lastText(), "Installed 3 skills and activated them in the current session.");
  for (std::string name : {"a", "b", "c"}) EXPECT_TRUE(host_.active.activeSkills.contains(name));

  // One failing install leaves none of the set's new skills behind.
  markets_.AddHubSkill(FakeSkill{.slug = "d", .archive = SkillArchive("d", "D")});
  // The good skill d is named first and the missing one second, so an installer that simply worked
  // through the list would leave d behind.
  Command("/skillhub skillset " + m + "/d " + m + "/missing");
  EXPECT_TRUE(host_.outputs.back().error);
  EXPECT_THAT(host_.lastText(), HasSubstr("SkillSet failed: "));
  EXPECT_FALSE(fs::exists(Project() + "/d"));

  // Error bodies come from the market: the transcript gets them inert.
  markets_.hub.On("GET", "/api/v1/skills/evil",
                  testsupport::Text(500, "\x1b]0;owned\x07\x1b[2Jboom"));
  Command("/skillhub skillset " + m + "/evil");
  EXPECT_THAT(host_.lastText(), HasSubstr("SkillSet failed: "));
  EXPECT_THAT(host_.lastText(), HasSubstr("boom"));
  EXPECT_EQ(host_.lastText().find('\x1b'), std::string::npos) << host_.lastText();

  // A parse error stops before anything is asked for.
  const std::size_t before = markets_.hub.request_count();
  Command("/skillhub skillset " + m + "/d nowhere/x");
  EXPECT_EQ(host_.lastText(), "unsupported marketplace \"nowhere\"");
  EXPECT_EQ(markets_.hub.request_count(), before);

  // Activation waits when a run is active by the time the set is done.
  markets_.AddHubSkill(FakeSkill{.slug = "e", .archive = SkillArchive("e", "E")});
  cmd = handleSkillHubCommand(host_, state_, {"/skillhub", "skillset", "--activate", m + "/e"});
  // Set after the command was built, so the check at the start has already passed and the one made
  // when the set is done must catch it.
  host_.thinking = true;
  Run(cmd);
  EXPECT_FALSE(host_.active.activeSkills.contains("e"));
  // Reads the last line but one, because a closing line follows the notice about activation.
  EXPECT_EQ(host_.outputs[host_.outputs.size() - 2].text,
            "SkillSet installed; not activated while the agent is running: use /skill <name>");
}

TEST_F(SkillHubTest, InstalledListAndUninstallRoundTrip) {
  host_.active.skillsMgr = skills::NewManagerWithProjectDirs("", {});
  markets_.AddHubSkill(FakeSkill{.slug = "alpha", .archive = SkillArchive("alpha", "A")});
  const std::string m(hub::kSkillHubMarket);
  Command("/skillhub installed");
  EXPECT_EQ(host_.lastText(), "No marketplace skills installed.");
  Command("/skillhub install " + m + "/alpha --activate");
  ASSERT_TRUE(host_.active.activeSkills.contains("alpha"));
  // Words after "installed" are ignored and do not produce a usage error. The version 1.0.0 in the
  // line is the one FakeSkill has by default, as this test sets none.
  Command("/skillhub installed extra words");
  EXPECT_EQ(host_.lastText(),
            "Installed marketplace skills:\n  " + Project() + "/alpha (project, 1.0.0)");
  // Uninstalling an active skill has to undo three things: the folder, the entry among the active
  // skills, and what the manager knows. If one stayed, the skill could still be used after its
  // files were gone.
  Command("/skillhub uninstall " + m + "/alpha");
  EXPECT_EQ(host_.lastText(), "Uninstalled " + m + "/alpha from " + Project() + "/alpha.");
  EXPECT_FALSE(fs::exists(Project() + "/alpha"));
  EXPECT_FALSE(host_.active.activeSkills.contains("alpha"));
  EXPECT_FALSE(host_.active.skillsMgr->Get("alpha"));
  // Repeating it is an error and not a silent success, and the message names the bare id without
  // the market.
  Command("/skillhub uninstall " + m + "/alpha");
  EXPECT_TRUE(host_.outputs.back().error);
  EXPECT_EQ(host_.lastText(), "Uninstall failed: skill \"alpha\" is not installed");
}

TEST_F(SkillHubTest, ProjectInstallsGoToTheFirstRealSkillsFolder) {
  const fs::path work = tmp_ / "work";
  // None of the candidate folders exists yet, and the default is returned without being created
  // first.
  EXPECT_EQ(skillHubTargetDir(host_, "project"), (work / ".quarn/skills").string());
  fs::create_directories(work / "skills");
  // With both skills and .agents/skills present, .agents/skills is taken, so the choice follows a
  // fixed preference and not the order of creation.
  fs::create_directories(work / ".agents/skills");
  EXPECT_EQ(skillHubTargetDir(host_, "project"), (work / ".agents/skills").string());
  // A link is not taken for a folder of the project.
  fs::create_directories(tmp_ / "elsewhere");
  // The parent must exist before the link can be made. The link's target exists too, so the link
  // is passed over for being a link and not for being broken.
  fs::create_directories(work / ".quarn");
  fs::create_directory_symlink(tmp_ / "elsewhere", work / ".quarn/skills");
  EXPECT_EQ(skillHubTargetDir(host_, "project"), (work / ".agents/skills").string());
  // The global scope comes from the settings and does not look at the project folders.
  EXPECT_EQ(skillHubTargetDir(host_, "global"), (tmp_ / "global").string());
}

TEST_F(SkillHubTest, CommandFormsAndTheirUsage) {
  const std::string m(hub::kSkillHubMarket), c(hub::kClawHubMarket);
  struct usageCase {
    std::string line, want;
  };
  const std::string general =
      "Usage: /skillhub [search <query>|detail <market>/<id>|install <market>/<id> "
      "[--global|--project] [--activate]|uninstall <market>/<id>|skillset <market>/<id>... "
      "[--global|--project|--activate]|installed]";
  const std::string malformed = "market skill must use " + m + "/<slug> or " + c + "/<id>";
  // Rows check four kinds of mistake: a subcommand in the wrong case or unknown gives the general
  // usage; a known one without arguments gives its own; a reference without a slash or with
  // nothing after it is malformed; a well-formed reference to an unknown market names that market.
  for (const auto& u : std::vector<usageCase>{
           {"/skillhub Search x", general},
           {"/skillhub frobnicate", general},
           {"/skillhub search", "Usage: /skillhub search <query>"},
           {"/skillhub detail", "Usage: /skillhub detail <market>/<id>"},
           {"/skillhub uninstall", "Usage: /skillhub uninstall <market>/<id>"},
           {"/skillhub skillset",
            "Usage: /skillhub skillset <market>/<id>... "
            "[--global|--project|--activate]"},
           {"/skillhub install alpha", malformed},
           {"/skillhub detail " + m + "/", malformed},
           {"/skillhub install Other/x", "unsupported marketplace \"Other\""},
       }) {
    SCOPED_TRACE(u.line);
    Command(u.line);
    // Stops the test before back() is used on an empty list. Outputs pile up over the rows, so the
    // newest line is the one to compare.
    ASSERT_FALSE(host_.outputs.empty());
    EXPECT_TRUE(host_.outputs.back().error);
    EXPECT_EQ(host_.lastText(), u.want);
  }

  // The slash after the market is the separator and later ones belong to the id, so owner/name
  // stays whole.
  auto ref = parseSkillHubID(c + "/owner/name");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->market, c);
  EXPECT_EQ(ref->id, "owner/name");
  // The command is built but not run, so the entry seen here is a placeholder made from the
  // reference: the last part of the id serves as its name until the detail arrives.
  term::Cmd detail =
      handleSkillHubCommand(host_, state_, {"/skillhub", "detail", c + "/owner/name"});
  EXPECT_TRUE(detail);
  ASSERT_EQ(state_.skillHubResults.size(), 1u);
  EXPECT_EQ(state_.skillHubResults[0].Name, "name");
  EXPECT_EQ(state_.skillHubResults[0].ID, "owner/name");
  EXPECT_TRUE(state_.skillHubLoading);

  // Two blanks between the words search them with one.
  term::Cmd search = handleSkillHubCommand(host_, state_, {"/skillhub", "search", "pdf", "tools"});
  EXPECT_EQ(state_.skillHubQuery, "pdf tools");
  EXPECT_EQ(state_.skillHubView, kSearch);
  // A single function, not a batch: this search starts one request and no category load beside it.
  EXPECT_EQ(search.kind(), term::Cmd::Kind::kFunc);

  // The refusal covers the read-only list as well, so it does not depend on what the subcommand
  // would change.
  host_.thinking = true;
  Command("/skillhub installed");
  EXPECT_EQ(host_.lastText(), "Cannot use /skillhub while the agent is running.");
}

TEST(SkillHubFormat, CountsAndBadges) {
  struct countCase {
    std::int64_t n;
    std::string want;
  };
  // The minus sign must not count as a digit, or -123 would become "-,123". INT64_MIN has no
  // positive counterpart in 64 bits, so an implementation that negates the number first would
  // overflow on the last row.
  for (const auto& c : std::vector<countCase>{{0, "0"},
                                              {999, "999"},
                                              {1000, "1,000"},
                                              {1234567, "1,234,567"},
                                              {-123, "-123"},
                                              {-1234, "-1,234"},
                                              {INT64_MIN, "-9,223,372,036,854,775,808"}}) {
    EXPECT_EQ(formatSkillHubCount(c.n), c.want) << c.n;
  }

  const std::string hub_id(hub::kSkillHubMarket);
  hub::InstalledState installed{.Installed = true, .UpdateAvailable = true};
  struct badgeCase {
    bool official;
    SkillSummary entry;
    std::vector<std::string> want;
  };
  // The official badge needs both the official view and the SkillHub market. A verified enterprise
  // publisher shows "certified" in place of "enterprise", not beside it. In the last row an update
  // is known but the skill is not installed, and neither badge appears.
  for (const auto& c : std::vector<badgeCase>{
           {false, {}, {}},
           {true, {.Market = hub_id}, {"official"}},
           {true, {.Market = std::string(hub::kClawHubMarket)}, {}},
           {false, {.Source = "enterprise", .PublisherVerified = true}, {"certified"}},
           {false, {.Source = "enterprise"}, {"enterprise"}},
           {false, {.Verified = true, .Suspicious = true}, {"verified", "risk"}},
           {false, {.Installed = installed}, {"installed", "update"}},
           {false,
            {.Installed = hub::InstalledState{.Installed = false, .UpdateAvailable = true}},
            {}},
       }) {
    EXPECT_EQ(skillHubBadges(c.official, c.entry), c.want);
  }

  // The keys are given as b, a, c and come out sorted, although ordered_json keeps the order of
  // input. A value without a status, such as true or an empty object, is reported as available.
  EXPECT_EQ(skillHubSecuritySummary(ordered_json::parse(
                R"({"b": true, "a": {"status": "passed", "statusText": "clean"}, "c": {}})")),
            (std::vector<std::string>{"Security a: passed (clean)", "Security b: available",
                                      "Security c: available"}));
  // An array has no named checks to list, so it gives the same empty result as an absent value.
  EXPECT_TRUE(skillHubSecuritySummary(ordered_json::array({1})).empty());
  EXPECT_TRUE(skillHubSecuritySummary(std::nullopt).empty());
  EXPECT_EQ(formatSkillHubJSON(std::nullopt), "(not available)");
}

class SkillHubRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the ASCII profile styles add no escape sequences, so the screen can be compared as
    // plain text. The profile is shared by the whole process, which is why TearDown sets it back.
    term::SetColorProfile(term::Profile::kAscii);
    host_.width = 80;
    host_.height = 24;
    host_.footerBreaks = 2;
  }
  void TearDown() override { term::SetColorProfile(term::Profile::kANSI256); }

  hubHost host_;
};

TEST_F(SkillHubRender, ListScreenKeepsTheBoxStraight) {
  skillHubState s;
  s.skillHubOpen = true;
  s.skillHubMarket = std::string(hub::kSkillHubMarket);
  s.skillHubView = kBrowse;
  s.skillHubScope = "project";
  // The English name is empty, so the category line must fall back to the other name.
  s.skillHubCategories = {{.Key = "dev", .Name = "开发", .NameEn = ""}};
  s.skillHubCategory = "dev";
  s.skillHubResults = {
      {.Name = "pdf-tools",
       .Version = "1.2.0",
       .Author = "alice",
       .PublisherVerified = true,
       .Downloads = 12345,
       .Installed = hub::InstalledState{.Installed = true}},
      {.Name = "表格助手", .Version = "0.1", .Author = "王", .Downloads = 7},
      {.Name = "evil\x1b[2Jname",
       .Version = "6.6.6",
       .Author = "\x1b]0;owned\x07x",
       .Suspicious = true},
  };
  // The index counts from zero, so the marker belongs on the second row.
  s.skillHubSelected = 1;
  s.skillHubMessage = "Installed pdf-tools.";
  const std::string out = renderSkillHub(host_, s);
  // Styling adds no escapes under this profile, so one found here would have come from the third
  // entry's name or author.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  const std::string want =
      "╭──────────────────────────────────────────────────────────────────────────────╮\n"
      "│ SkillHub                                                                     │\n"
      "│ [ SkillHub ]  ClawHub                                                        │\n"
      "│ [ Browse ]  Search  Official                                                 │\n"
      "│ Search:                                                                      │\n"
      "│ Category: 开发 (c)   Sort: Downloads desc (s)                                │\n"
      "│ Scope: project   /:search  Tab:market  []:view  Enter:detail  d:details  ... │\n"
      "│ ---------------------------------------------------------------------------- │\n"
      "│ Installed pdf-tools.                                                         │\n"
      "│   pdf-tools [certified][installed]  DL 12,345  1.2.0  alice                  │\n"
      "│ > 表格助手  DL 7  0.1  王                                                    │\n"
      "│   evilname [risk]  DL 0  6.6.6  x                                            │\n";
  // Compares just the top part, up to the last entry; the padding below it is covered by the width
  // and line checks.
  EXPECT_EQ(out.substr(0, want.size()), want) << out;
  int lines = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = out.find('\n', start);
    const std::string line = out.substr(start, nl == std::string::npos ? nl : nl - start);
    // The width is counted in terminal cells, not bytes: 表格助手 is twelve bytes but eight cells.
    // Padding by bytes would shift the right border on that row.
    EXPECT_EQ(term::StringWidth(line), 80) << line;
    ++lines;
    // The last line has no newline after it, so it is measured first and the loop ends afterwards.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // 24 - 2 - 6 is 16, plus 4 gives 20 lines, though there are just three entries: the box keeps
  // its height and fills up with blank rows.
  EXPECT_EQ(lines, (24 - 2 - 6) + 4);
}

TEST_F(SkillHubRender, CompactDetailShrinksTheListAndTheFullDetailClampsItsScroll) {
  skillHubState s;
  s.skillHubOpen = true;
  s.skillHubMarket = std::string(hub::kClawHubMarket);
  s.skillHubView = kSearch;
  for (int i = 0; i < 12; ++i) {
    s.skillHubResults.push_back({.Name = "skill" + std::to_string(i)});
  }
  // The last of twelve entries is selected, so a list that always began at the first row could
  // leave it out of the shortened window.
  s.skillHubSelected = 11;
  SkillDetail d;
  d.Name = "skill11";
  d.Tags = {"a", "b"};
  // Five files f0 to f4 are given and three are listed, so f3 must be missing and the remainder
  // line must say 2.
  for (int i = 0; i < 5; ++i) d.Files.push_back({.Path = "f" + std::to_string(i)});
  // The first source is named and the other two are counted as fallbacks, even though just one of
  // them has the Fallback flag set.
  d.DownloadSources = {{.Kind = "api"}, {.Kind = "cdn", .Fallback = true}, {.Kind = "cdn"}};
  d.Evaluation = ordered_json::parse(R"({"dimensions": {"x": 1, "y": 2}})");
  s.skillHubDetail = d;
  host_.height = 40;
  const std::string out = renderSkillHub(host_, s);
  EXPECT_THAT(out, HasSubstr("│ Browse  [ Search ]   "));
  EXPECT_THAT(out, Not(HasSubstr("Official")));
  EXPECT_THAT(out, HasSubstr("> skill11"));  // the selected row stays visible
  EXPECT_THAT(out, HasSubstr("Download: api (+2 fallback)"));
  EXPECT_THAT(out, HasSubstr("Evaluation: available (2 dimensions)"));
  EXPECT_THAT(out, HasSubstr("... and 2 more files"));
  EXPECT_THAT(out, HasSubstr("Tags: a, b"));
  EXPECT_THAT(out, Not(HasSubstr("f3")));

  s.skillHubDetailExpanded = true;
  // Far past the end on purpose: rendering writes the corrected offset back into the state, so the
  // next key moves from a real position.
  s.skillHubDetailScroll = 1000;
  const std::string full = renderSkillHub(host_, s);
  // Uses the renderer's own line builder for the count, so the test does not have to change when
  // the detail gains a line.
  const int n = static_cast<int>(skillHubExpandedDetailLines(s, 74).size());
  const int h = 40 - 2 - 6;
  // h is 32 and two of those rows do not hold detail lines, so 30 are visible and the largest
  // offset is n - 30. With n = 50 the offset stops at 20.
  EXPECT_EQ(s.skillHubDetailScroll, n - h + 2);
  EXPECT_THAT(full, HasSubstr("Skill Detail  lines " + std::to_string(n - h + 3) + "-" +
                              std::to_string(n) + "/" + std::to_string(n)));
}

}  // namespace
}  // namespace quarn::tui::skillhub
