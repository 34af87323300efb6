// The skill hub of the built executable's terminal UI in a real terminal, against loopback
// stand-ins of both skill markets: browsing, searching, paging, installs that reach the next
// prompt, updates, flagged skills, skill sets and removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cmd/quarn/e2e_tui_fixture.hpp"
#include "internal/skillhub/market.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeSkill;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// Runs the built executable in a pseudo-terminal, types /skillhub commands and checks what comes
// of them, with two loopback servers in place of the skill markets and a third as the chat
// provider. The fixture writes a settings file pointing at these servers, and a test publishes
// skills in the fake markets before it asks for them. Screen text is the main way of keeping in
// step: a test waits for a line before it sends the next key. Results are then checked in three
// places: the screen, the skill directories on disk and the requests the servers recorded.
const std::string kHub(skillhub::kSkillHubMarket);
const std::string kClaw(skillhub::kClawHubMarket);

// Makes a zip holding only SKILL.md. For "alpha" and "Mention ALPHA-ONE." the file has a front
// matter with the name alpha and the description "The alpha skill", then the body. The body serves
// as a marker: finding ALPHA-ONE in a provider request shows that this version of the skill is in
// the context.
std::string HubSkillArchive(const std::string& name, const std::string& body) {
  testsupport::ZipEntry entry;
  entry.name = "SKILL.md";
  entry.data = "---\nname: " + name + "\ndescription: The " + name + " skill\n---\n" + body + "\n";
  return testsupport::MakeZip({entry});
}

// Publishing the same slug again with a higher version is how a test offers an update. The flag
// defaults to false, so a call must ask for a suspicious skill explicitly.
FakeSkill MarketSkill(std::string slug, std::string version, std::string archive,
                      bool suspicious = false) {
  FakeSkill skill;
  skill.slug = std::move(slug);
  skill.version = std::move(version);
  skill.archive = std::move(archive);
  skill.suspicious = suspicious;
  return skill;
}

class QuarnTUISkillHub : public e2e::QuarnTUI {
 protected:
  void SetUp() override {
    e2e::QuarnTUI::SetUp();
    // A skip inside the base SetUp leaves only that function, so without this check the rest of
    // this body would still run.
    if (IsSkipped()) return;
    ordered_json settings = e2e::LoopSettings(server_.url("/v1"));
    settings["defaultMode"] = "yolo";
    // Kept inside the temporary directory, so a global install stays within the test's own files;
    // the skill set test looks for gskills/sb here.
    settings["skillsDir"] = (tmp_ / "gskills").string();
    settings["skillHub"] = {
        {"markets",
         {{{"id", kHub}, {"apiURL", markets_.hub_url()}, {"enabled", true}},
          {{"id", kClaw}, {"apiURL", markets_.claw_url()}, {"enabled", true}}}}};
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
    // A standing answer for each prompt: the skill tests care about what a request carries, not
    // about the reply.
    server_.On("POST", "/v1/chat/completions", Answer("Done"));
  }

  // Matches the path alone, as the query string is held apart in r.query. The result is a copy of
  // the requests recorded so far, so polling loops call this again each time round.
  std::vector<RecordedRequest> HubRequests(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : markets_.hub.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // The request bodies the provider received, in order.
  std::vector<std::string> PromptBodies() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.path == "/v1/chat/completions") out.push_back(r.body);
    }
    return out;
  }

  // Esc closes the browser; waiting for it keeps the next keys from reading as Alt+key.
  void CloseBrowser(testsupport::PtyTerminal& term) {
    ASSERT_TRUE(term.Keys({"Escape"}));
    // The browser counts as closed once no row shows its help line any more.
    auto screen = term.WaitFor([](const auto& rows) {
      for (const auto& row : rows) {
        if (row.find("/:search  Tab:market") != std::string::npos) return false;
      }
      return true;
    });
    // WaitFor hands back rows and not a verdict, so the same condition is checked again on them. A
    // failure here ends only this helper, not the calling test.
    for (const auto& row : screen) {
      ASSERT_EQ(row.find("/:search  Tab:market"), std::string::npos) << term.ScreenText();
    }
  }

  // A terminal wide enough for the whole help line of the browser.
  std::unique_ptr<testsupport::PtyTerminal> StartWide() {
    // The shell outlives the program: it prints the exit status as EXIT=... and saves the terminal
    // settings to stty.txt, so both can be looked at after the UI has gone.
    std::string line =
        "'" + binary_ + "'; echo \"EXIT=$?\"; stty -a > '" + (tmp_ / "stty.txt").string() + "'";
    testsupport::PtyOptions o;
    // The browsing test later changes the height only, from 30 rows to 26, so the help line that
    // CloseBrowser looks for keeps its width.
    o.width = 150;
    o.height = 30;
    o.argv = {"sh", "-c", line};
    o.env = Env();
    o.cwd = (tmp_ / "work").string();
    auto term = std::make_unique<testsupport::PtyTerminal>(o);
    EXPECT_TRUE(term->started());
    // No key is sent before the UI has drawn its own prompt line.
    EXPECT_TRUE(term->WaitForText("Tab:mode", 30s)) << term->ScreenText();
    return term;
  }

  // The program is started in work, so skills installed for the project land below it.
  std::string ProjectSkills() const { return (tmp_ / "work" / ".quarn" / "skills").string(); }

  // GoogleTest builds a new fixture for each test, so published skills and recorded requests start
  // out empty.
  testsupport::FakeMarkets markets_;
};

TEST_F(QuarnTUISkillHub, BrowsesBothMarketsAndDropsALatePage) {
  markets_.hub.On("GET", "/api/v1/categories",
                  testsupport::Json(200, R"({"items":[{"key":"dev","nameEn":"Development"}]})"));
  markets_.hub.On("GET", "/api/v1/users/quarn/skills",
                  testsupport::Json(200, R"({"count":1,"skills":[{"slug":"official-one",
                      "name":"official-one","version":"1.0.0","downloads":4321}]})"));
  // Browse pages name their page and size; page 2 is held back for a while.
  markets_.hub.On("GET", "/api/skills", [](const RecordedRequest& r, ResponseWriter& w) {
    auto q = testsupport::ParseQuery(r.query);
    // Only page 2 waits. If the sleep reports false, the handler leaves without an answer.
    if (q["page"] == "2" && !w.Sleep(4s)) return;
    // The name tells which request filled the screen: page 1 with a page size of 20 gives
    // "p1-s20".
    const std::string name = "p" + q["page"] + "-s" + q["pageSize"];
    w.Respond(200,
              R"({"code":0,"data":{"skills":[{"slug":")" + name + R"(","name":")" + name +
                  R"(","version":"1"}],"total":100}})",
              {{"Content-Type", "application/json"}});
  });
  markets_.claw.On("GET", "/api/v1/skills",
                   testsupport::Json(200, R"({"items":[{"slug":"clawy","displayName":"clawy",
                       "version":"2.0.0","owner":"bob"}],"nextCursor":""})"));

  auto term = StartWide();
  Submit(*term, "/skillhub");
  EXPECT_TRUE(term->WaitForText("[ SkillHub ]  ClawHub")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Browse  Search  [ Official ]")) << term->ScreenText();
  // The count 4321 from the canned answer is shown with a thousands separator.
  EXPECT_TRUE(term->WaitForText("official-one [official]  DL 4,321")) << term->ScreenText();
  EXPECT_EQ(HubRequests("/api/v1/categories").size(), 1u);

  ASSERT_TRUE(term->Keys({"Tab"}));
  EXPECT_TRUE(term->WaitForText("SkillHub  [ ClawHub ]")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("[ Browse ]  Search ")) << term->ScreenText();
  // The canned ClawHub entry has no download count, and the row shows 0 for it.
  EXPECT_TRUE(term->WaitForText("clawy  DL 0  2.0.0")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"BTab"}));
  EXPECT_TRUE(term->WaitForText("[ Browse ]  Search  Official")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Category: All (c)   Sort: Downloads desc (s)"))
      << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("> p1-s")) << term->ScreenText();
  // Page 1 must have arrived before the requests are counted, or a late first load could be taken
  // for the request for page 2.
  ASSERT_TRUE(term->WaitForText("Page 1")) << term->ScreenText();

  // Right asks for page 2, held back; a resize changes the page size and reloads page 1,
  // and the late page 2 is dropped when it comes.
  const std::size_t pages = HubRequests("/api/skills").size();
  ASSERT_TRUE(term->Keys({"Right"}));
  // Polls for at most 200 x 50 ms = 10 s. The resize may come only once page 2 is under way, or
  // there would be no late answer to drop.
  for (int i = 0; i < 200 && HubRequests("/api/skills").size() < pages + 1; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(HubRequests("/api/skills").size(), pages + 1);
  EXPECT_EQ(testsupport::ParseQuery(HubRequests("/api/skills").back().query)["page"], "2");
  ASSERT_TRUE(term->Resize(150, 26));
  for (int i = 0; i < 200 && HubRequests("/api/skills").size() < pages + 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // The exact count shows that the resize led to one reload and no more.
  ASSERT_EQ(HubRequests("/api/skills").size(), pages + 2);
  auto reload = testsupport::ParseQuery(HubRequests("/api/skills").back().query);
  EXPECT_EQ(reload["page"], "1");
  // Built from the page size the program really asked for, so the test does not fix how many rows
  // fit a terminal of 26 lines.
  const std::string fresh = "> p1-s" + reload["pageSize"];
  EXPECT_TRUE(term->WaitForText(fresh, 10s)) << term->ScreenText();
  // Past the held page's delay: its answer has come and changed nothing.
  std::this_thread::sleep_for(5s);
  // One snapshot serves all three checks, so they speak of the same moment.
  const std::string after = term->ScreenText();
  EXPECT_NE(after.find(fresh), std::string::npos) << after;
  EXPECT_EQ(after.find("p2-"), std::string::npos) << after;
  EXPECT_NE(after.find("Page 1"), std::string::npos) << after;

  // The search box takes a query of two words.
  ASSERT_TRUE(term->Type("/"));
  ASSERT_TRUE(term->Type("pdf tools"));
  EXPECT_TRUE(term->WaitForText("Search: pdf tools_")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Enter"}));
  EXPECT_TRUE(term->WaitForText("Browse  [ Search ]  Official")) << term->ScreenText();
  for (int i = 0; i < 100 && HubRequests("/api/v1/search").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  auto searches = HubRequests("/api/v1/search");
  // One request in all: the nine characters typed sent nothing by themselves, only Enter did.
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(testsupport::ParseQuery(searches[0].query)["q"], "pdf tools");

  CloseBrowser(*term);
  Quit(*term);
}

TEST_F(QuarnTUISkillHub, InstalledSkillsReachTheNextPrompt) {
  markets_.AddHubSkill(
      MarketSkill("alpha", "1.0.0", HubSkillArchive("alpha", "Mention ALPHA-ONE.")));
  markets_.AddClawSkill(
      MarketSkill("shady", "1.0.0", HubSkillArchive("shady", "Mention SHADY-TEXT."), true));
  auto term = Start();
  Submit(*term, "/skillhub search alpha");
  EXPECT_TRUE(term->WaitForText("> alpha  DL 0  1.0.0")) << term->ScreenText();
  // In the browser this single key both installs and activates the selected skill.
  ASSERT_TRUE(term->Type("a"));
  EXPECT_TRUE(term->WaitForText("Installed and activated alpha.", 20s)) << term->ScreenText();
  EXPECT_TRUE(fs::exists(ProjectSkills() + "/alpha/SKILL.md"));
  EXPECT_TRUE(fs::exists(ProjectSkills() + "/alpha/.quarn-skillhub.json"));
  CloseBrowser(*term);
  Submit(*term, "first");
  ASSERT_TRUE(server_.WaitForRequests(1, 30s));
  ASSERT_TRUE(term->WaitForText("Done", 30s)) << term->ScreenText();
  // The marker stands in the skill's text and not in the prompt "first", so it can only have come
  // from the active skill.
  EXPECT_NE(PromptBodies().at(0).find("ALPHA-ONE"), std::string::npos);
  // The session made for the prompt keeps the skills loaded since the start.
  Submit(*term, "/skillmgr");
  EXPECT_TRUE(term->WaitForText("[x] alpha (project)")) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Escape"}));
  term->WaitFor([](const auto& rows) {
    for (const auto& row : rows) {
      if (row.find("Skill Manager") != std::string::npos) return false;
    }
    return true;
  });

  // A newer version in the market: "u" updates the active skill and keeps it active.
  markets_.AddHubSkill(
      MarketSkill("alpha", "2.0.0", HubSkillArchive("alpha", "Mention ALPHA-TWO.")));
  // Another query: the market service's cache still holds the first answer.
  Submit(*term, "/skillhub search alpha skill");
  EXPECT_TRUE(term->WaitForText("> alpha [installed][update]  DL 0  2.0.0")) << term->ScreenText();
  ASSERT_TRUE(term->Type("u"));
  EXPECT_TRUE(term->WaitForText("Updated and reactivated alpha.", 20s)) << term->ScreenText();

  // A skill the market flags is installed but stays out of the context.
  CloseBrowser(*term);
  // Activation is asked for explicitly here, and the market's flag still wins over it.
  Submit(*term, "/skillhub install " + kClaw + "/shady --activate");
  EXPECT_TRUE(
      term->WaitForText("Installed shady, not activated: flagged as suspicious by ClawHub", 20s))
      << term->ScreenText();
  EXPECT_TRUE(fs::exists(ProjectSkills() + "/shady/SKILL.md"));
  CloseBrowser(*term);
  Submit(*term, "second");
  ASSERT_TRUE(server_.WaitForRequests(2, 30s));
  // PromptBodies keeps chat requests only, so its own size is polled before at(1) is read, which
  // throws when there is no second body.
  for (int i = 0; i < 200 && PromptBodies().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  const std::string body = PromptBodies().at(1);
  EXPECT_NE(body.find("ALPHA-TWO"), std::string::npos);
  // The update has to replace the old text in the context, not add the new text beside it.
  EXPECT_EQ(body.find("ALPHA-ONE"), std::string::npos);
  EXPECT_EQ(body.find("SHADY-TEXT"), std::string::npos);
  Quit(*term);
}

TEST_F(QuarnTUISkillHub, SkillSetsInstalledListAndUninstall) {
  // Only sa and sb are published, which is what makes a reference to sc fail.
  for (std::string slug : {"sa", "sb"}) {
    markets_.AddHubSkill(MarketSkill(slug, "1.0.0", HubSkillArchive(slug, "Text " + slug)));
  }
  auto term = Start();
  // The third reference does not exist: none of the set stays.
  Submit(*term,
         "/skillhub skillset " + kHub + "/sa --global " + kHub + "/sb --activate " + kHub + "/sc");
  EXPECT_TRUE(term->WaitForText("SkillSet failed: ", 20s)) << term->ScreenText();
  // The two checks look in different places, the project directory for sa and the global one for
  // sb, so the clean-up has to cover both.
  EXPECT_FALSE(fs::exists(ProjectSkills() + "/sa"));
  EXPECT_FALSE(fs::exists(tmp_ / "gskills" / "sb"));

  // A slow market: the UI keeps echoing keys while the set installs.
  const std::string archive = HubSkillArchive("sa", "Text sa");
  // The queued answer is used for the next download and holds it back for 8 s.
  markets_.hub.Enqueue(
      "GET", "/api/v1/download",
      testsupport::Delayed(8s, [archive](const RecordedRequest&, ResponseWriter& w) {
        w.Respond(200, archive, {{"Content-Type", "application/zip"}});
      }));
  Submit(*term, "/skillhub skillset --activate " + kHub + "/sa");
  EXPECT_TRUE(term->WaitForText("Installing 1 skills...")) << term->ScreenText();
  // The text is 19 characters long, the number of BSpace keys sent further down to clear it.
  ASSERT_TRUE(term->Type("typed while waiting"));
  // The limit of 6 s lies below the download's 8 s, so the echo has to come while the install is
  // still waiting.
  EXPECT_TRUE(term->WaitForText("typed while waiting", 6s)) << term->ScreenText();
  EXPECT_EQ(term->ScreenText().find("Installed 1 skills"), std::string::npos)
      << "the slow set answered before the keys echoed";
  EXPECT_TRUE(
      term->WaitForText("Installed 1 skills and activated them in the current session.", 30s))
      << term->ScreenText();
  // Clear the typed text key by key (an Esc would join the next key as Alt+key).
  ASSERT_TRUE(term->Keys(std::vector<std::string>(19, "BSpace")));

  Submit(*term, "/skillhub installed");
  EXPECT_TRUE(term->WaitForText("Installed marketplace skills:")) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText(ProjectSkills() + "/sa (project, 1.0.0)")) << term->ScreenText();
  Submit(*term, "/skillhub uninstall " + kHub + "/sa");
  EXPECT_TRUE(term->WaitForText("Uninstalled " + kHub + "/sa from " + ProjectSkills() + "/sa."))
      << term->ScreenText();
  EXPECT_FALSE(fs::exists(ProjectSkills() + "/sa"));
  Submit(*term, "/skillhub installed");
  EXPECT_TRUE(term->WaitForText("No marketplace skills installed.")) << term->ScreenText();
  // The part before the slash names the market, and "nowhere" is not among the two ids in the
  // settings.
  Submit(*term, "/skillhub install nowhere/x");
  EXPECT_TRUE(term->WaitForText("unsupported marketplace \"nowhere\"")) << term->ScreenText();
  Quit(*term);
}

}  // namespace
}  // namespace quarn::cli
