// The skill hub of `quarn acp` as an editor's skill page uses it: the official client SDK
// browses loopback markets for a live session, installs a skill that the session's next prompt
// carries, and removes it again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/skillhub/market.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// Packs a one-file skill for the loopback markets; the test then runs a single script against the
// binary and compares its JSON summary with the skill folders on disk and the requests that the
// provider and the hub market recorded. The servers come first because their URLs go into the
// settings, and the settings must be on disk before the script starts. Later checks build on
// earlier steps: `greet` stays active through every refusal until it is uninstalled.
testsupport::FakeSkill HubTestSkill(const std::string& slug, bool suspicious = false) {
  testsupport::ZipEntry entry;
  entry.name = "SKILL.md";
  entry.data = "---\nname: " + slug + "\ndescription: The " + slug + " skill\n---\nSay hi.\n";
  testsupport::FakeSkill skill;
  skill.slug = slug;
  skill.archive = testsupport::MakeZip({entry});
  skill.suspicious = suspicious;
  return skill;
}

TEST(ACPHubSDK, MarketSkillsReachALiveSession) {
  const std::string binary = e2e::QuarnBinary();
  if (binary.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  const std::string hub_id(skillhub::kSkillHubMarket);
  const std::string claw_id(skillhub::kClawHubMarket);

  testsupport::HttpTestServer provider;
  // A prompt with "please stall" never gets its answer, which keeps the run active for the busy
  // checks. The match covers the whole body, so a later request that repeats that text in its
  // history would stall too.
  provider.On("POST", "/v1/chat/completions", [](const RecordedRequest& r, ResponseWriter& w) {
    if (r.body.find("please stall") != std::string::npos) return w.StallForever();
    testsupport::Answer("Done")(r, w);
  });
  testsupport::FakeMarkets markets;
  markets.AddHubSkill(HubTestSkill("greet"));
  markets.AddClawSkill(HubTestSkill("shady", true));
  // Offered by the market so that its missing folder further down comes from the active run, not
  // from an unknown skill.
  markets.AddHubSkill(HubTestSkill("later"));
  // Holds the claw market's search for 3 seconds. With `settings` ahead of `search` in `order`,
  // the settings reply did not have to wait for the slow market.
  markets.claw.On("GET", "/api/v1/search",
                  testsupport::Delayed(3s, testsupport::Json(200, R"({"results": []})")));

  testsupport::TempDir tmp;
  const auto work = tmp.path() / "work";
  std::filesystem::create_directories(work);
  ordered_json settings = e2e::LoopSettings(provider.url("/v1"));
  settings["defaultMode"] = "yolo";
  settings["skillsDir"] = (tmp.path() / "gskills").string();
  // Both markets are pointed at loopback servers, so lookups stay on this machine and the hub's
  // requests can be inspected afterwards.
  settings["skillHub"] = {{"markets",
                           {{{"id", hub_id}, {"apiURL", markets.hub_url()}, {"enabled", true}},
                            {{"id", claw_id}, {"apiURL", markets.claw_url()}, {"enabled", true}}}}};
  tmp.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));

  std::vector<std::string> env =
      e2e::QuarnEnv(tmp.path(), std::to_string(43000 + ::getpid() % 9000));
  std::string skipped;
  ordered_json out = e2e::RunSDKScript(
      {"node", (testsupport::AreaSourceDir() / "../../testsupport/acp/hub.mjs").string(), binary,
       work.string(), hub_id, claw_id},
      env, 180s, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(out.is_object()) << out.dump();

  // Arrays compare element by element, so the order of the targets is checked as well as their
  // names. The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(out["targets"], (ordered_json{"project:Quarn project skills", "project:Project skills",
                                          "project:Agents skills", "project:Generic project skills",
                                          "global:Global skills"}));
  // The settings list the hub first, yet the claw market is expected first here; the default
  // market is checked separately.
  EXPECT_EQ(out["markets"], (ordered_json{claw_id, hub_id}));
  EXPECT_EQ(out["defaultMarket"], hub_id);
  EXPECT_NE(out["found"].dump().find("greet"), std::string::npos) << out["found"].dump();
  EXPECT_EQ(out["blankDetail"]["message"], "skill id is required");
  EXPECT_EQ(out["blankDetail"]["data"]["code"], "skillhub_invalid_request");

  // Installed into the session's project skills, active, and carried by the next prompt.
  EXPECT_EQ(out["install"], (ordered_json{{"activated", true}, {"active", {"greet"}}}));
  EXPECT_EQ(out["installDir"], (work / ".quarn" / "skills" / "greet").string());
  // Braces around a single string make a one-element array, not a plain string.
  EXPECT_EQ(out["installedActive"], (ordered_json{"greet"}));
  EXPECT_EQ(out["stopReason"], "end_turn");
  bool carried = false;
  // The provider also records other prompts, so only requests with this prompt's text count, and
  // one of them with the skill heading is enough.
  for (const auto& r : provider.requests()) {
    if (r.body.find("hello with the skill") == std::string::npos) continue;
    carried = carried || r.body.find("## Active Skill: greet") != std::string::npos;
  }
  EXPECT_TRUE(carried);

  EXPECT_EQ(out["unknownActivate"]["message"], "skill not found: nope");
  EXPECT_EQ(out["unknownActivate"]["data"]["code"], "skillhub_unavailable");
  // A failed activation must leave the active set as it was.
  EXPECT_EQ(out["afterUnknown"], (ordered_json{"greet"}));
  // The market flags it: installed, not activated.
  EXPECT_EQ(out["shady"]["activated"], false);
  EXPECT_EQ(out["shady"]["warnings"].size(), 1u);
  EXPECT_EQ(out["shady"]["active"], (ordered_json{"greet"}));
  // Refusing to activate must not undo the install, so the files have to be there.
  EXPECT_TRUE(std::filesystem::exists(work / ".quarn" / "skills" / "shady" / "SKILL.md"));

  EXPECT_EQ(out["officialElsewhere"]["code"], -32602);
  EXPECT_EQ(out["officialElsewhere"]["message"],
            "official recommendations are available on SkillHub only");
  EXPECT_EQ(out["officialElsewhere"]["data"]["code"], "skillhub_unavailable");
  EXPECT_EQ(out["badScope"]["message"], "scope must be project or global");
  EXPECT_EQ(out["order"], (ordered_json{"settings", "search"}));

  // Limits below 1 ask the market for 20, above 100 for 100.
  std::vector<std::string> limits;
  // The exact comparison also fixes the number of hub searches at two: one more search in the
  // script would add an entry and fail the test.
  for (const auto& r : markets.hub.requests()) {
    if (r.path == "/api/v1/search") limits.push_back(testsupport::ParseQuery(r.query)["limit"]);
  }
  EXPECT_EQ(limits, (std::vector<std::string>{"20", "100"}));

  EXPECT_NE(out["busy"]["message"].get<std::string>().find("session already has an active run"),
            std::string::npos)
      << out["busy"].dump();
  // The refusal has to come before anything is unpacked, so not even a folder may be left.
  EXPECT_FALSE(std::filesystem::exists(work / ".quarn" / "skills" / "later"));
  EXPECT_NE(
      out["busyActivate"]["message"].get<std::string>().find("session already has an active run"),
      std::string::npos);
  // The provider never answers this prompt, so it can end only by being cancelled, not with
  // `end_turn`.
  EXPECT_EQ(out["stalledStop"], "cancelled");
  EXPECT_EQ(out["afterBusy"], (ordered_json{"greet"}));

  EXPECT_EQ(out["uninstalled"], (ordered_json{{"ok", true}, {"active", ordered_json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(work / ".quarn" / "skills" / "greet"));
  // Only the named skill goes; the flagged one, installed earlier, is still listed.
  EXPECT_EQ(out["afterUninstall"], (ordered_json{"shady"}));
}

}  // namespace
}  // namespace quarn::cli
