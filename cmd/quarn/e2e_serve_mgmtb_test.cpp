// `quarn serve` managing scheduled jobs, knowledge bases, the skill hub and channel tools,
// from the built binary, with the skill markets served on loopback.
#include <gtest/gtest.h>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/skillhub/market.hpp"
#include "internal/util/url.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::cli::e2e_serve {
namespace {

namespace fs = std::filesystem;

// Runs the built server against a temporary project and checks its answers over loopback HTTP and
// its effects on disk. SetUp writes the settings and serve.json first, so a test adds its market
// skills, starts the process, waits until it is ready and only then sends calls. One test takes a
// cron job, a knowledge base and the channel tools through their endpoints; the other carries
// three skills from browsing through installation to removal. Later steps build on the state left
// by earlier ones, so their order matters. Each test ends by sending SIGTERM and waiting for the
// process.
class ServeServicesE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    // A return or skip inside the base SetUp ends only that function, so this one has to stop by
    // itself when there is no binary to run.
    if (binary_.empty()) return;
    auto settings = ParseJSON(tmp_.Read("config/settings.json"));
    // The assertion guards the dereference below. A fatal failure in SetUp also keeps gtest from
    // running the test body.
    ASSERT_TRUE(settings);
    (*settings)["skillHub"] = {
        {"markets",
         {{{"id", skillhub::kSkillHubMarket}, {"apiURL", markets_.hub_url()}, {"enabled", true}},
          {{"id", skillhub::kClawHubMarket}, {"apiURL", markets_.claw_url()}, {"enabled", true}}}}};
    // The parsed document is written back whole: only "skillHub" is replaced, and the other
    // settings keep their values. Both market entries now point to the loopback servers of
    // markets_.
    tmp_.Write("config/settings.json", WriteJSON(*settings, {.indent = 2}));
    // The cron feature is switched on here because the cron test expects "enabled" and "running"
    // to be true. The braces around kToken make a JSON array with one token.
    tmp_.Write("work/.quarn/serve.json",
               WriteJSON({{"api", {{"auth", {{"enabled", true}, {"tokens", {kToken}}}}}},
                          {"features", {{"cron", true}}}},
                         {.indent = 2}));
  }
  // The front matter carries the name that activation uses later. For "alpha" the text starts with
  // "---", "name: alpha" and "description: The alpha skill".
  static std::string SkillText(const std::string& name) {
    return "---\nname: " + name + "\ndescription: The " + name + " skill\n---\nUse it.\n";
  }
  static std::string SkillArchive(const std::string& name) {
    testsupport::ZipEntry entry;
    // The entry sits at the root of the archive, with no folder around it. The "alpha" directory
    // the test later finds under the target is therefore made by the installation, not by the zip.
    entry.name = "SKILL.md";
    entry.data = SkillText(name);
    return testsupport::MakeZip({entry});
  }

  // A member, so it outlives the ServeProcess local to a test body and its URLs stay valid while
  // the server runs. gtest builds a new fixture for each test, so added skills do not carry over.
  testsupport::FakeMarkets markets_;
};

TEST_F(ServeServicesE2E, CronJobsKnowledgeBasesAndChannelTools) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  auto created = Call("POST", "/api/cron",
                      R"({"sessionId":"s1","name":"daily","prompt":"report",)"
                      R"("schedule":"@daily","a2aTarget":"http://127.0.0.1:1","a2aToken":"t-9"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body.find("a2a_token"), std::string::npos);
  // The id is kept from the reply because the listing check and the DELETE below both need it.
  std::string id = JSON(created)["job"]["id"];
  auto status = JSON(Call("GET", "/api/cron?sessionId=s1"));
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["running"], true) << "a request keeps the scheduler of the same database";
  ASSERT_EQ(status["jobs"].size(), 1u) << status.dump();
  // The raw body is searched for the id, so the job would be noticed anywhere in the answer for
  // another session.
  EXPECT_EQ(Call("GET", "/api/cron?sessionId=other").body.find(id), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/api/cron/" + id + "?sessionId=s1").status, 200);

  // The pages must exist before the scan. They differ only in their number, and each one contains
  // "crane", the word queried below.
  for (int i = 0; i < 3; ++i) {
    tmp_.Write("work/docs/page" + std::to_string(i) + ".md",
               "# Page " + std::to_string(i) + "\n\nThe harbour crane lifts containers.\n");
  }
  auto kb = Call("POST", "/api/knowledge-bases",
                 WriteJSON({{"knowledgeBase",
                             {{"name", "Docs"},
                              {"rootDir", (tmp_ / "work" / "docs").string()},
                              {"preprocessProfile", "documents"}}}}));
  ASSERT_EQ(kb.status, 201) << kb.body;
  std::string base = JSON(kb)["knowledgeBase"]["id"];
  ASSERT_EQ(Call("POST", "/api/knowledge-bases/" + base + "/scan").status, 200);
  ordered_json view;
  // Indexing goes on after the scan request has returned, so the view is polled up to 300 times,
  // 100 ms apart, about 30 seconds plus the time of the calls.
  for (int i = 0; i < 300; ++i) {
    view = JSON(Call("GET", "/api/knowledge-bases/" + base));
    // Both conditions are needed: a view without "indexing" may also belong to a base whose
    // indexing has not begun, and that one still reports "unindexed".
    if (!view.contains("indexing") && view["status"] != "unindexed") break;
    std::this_thread::sleep_for(100ms);
  }
  // Running out of polls is not a failure in itself; this check decides. A missing "snapshot"
  // reads as null here, so it fails just like an explicit null.
  ASSERT_FALSE(view["snapshot"].is_null()) << view.dump();
  auto q = Call("POST", "/api/knowledge-bases/" + base + "/query", R"({"query":"crane"})");
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_FALSE(JSON(q)["query"]["chunks"].empty());

  // The channel dispatcher runs: a session no chat is bound to has no channel tools.
  auto tools = Call("GET", "/api/sessions/s1/channel-tools");
  EXPECT_EQ(tools.status, 409);
  EXPECT_EQ(JSON(tools)["error"], "session is not bound to wechat or feishu");
  // The catalog is asked for by platform and names no session, so it answers although s1 is bound
  // to no chat.
  auto catalog = Call("GET", "/api/session-tools/catalog?platform=wechat");
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(JSON(catalog)["platform"], "wechat");
  EXPECT_FALSE(JSON(catalog)["tools"].empty());
  serve.Signal(SIGTERM);
  EXPECT_TRUE(serve.Wait());
}

TEST_F(ServeServicesE2E, SkillHubBrowsesInstallsAndRollsBack) {
  // The skills are added to the hub market only. The zip and the file list are made from the same
  // text, so browsing and installing show the same content.
  for (const char* slug : {"alpha", "beta", "gamma"}) {
    testsupport::FakeSkill skill;
    skill.slug = slug;
    skill.archive = SkillArchive(slug);
    skill.files = {{"SKILL.md", SkillText(slug)}};
    markets_.AddHubSkill(skill);
  }
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  const std::string work = (tmp_ / "work").string();
  const std::string session = "sess-hub";

  auto markets = JSON(Call("GET", "/api/skillhub/markets"));
  ASSERT_EQ(markets["markets"].size(), 2u) << markets.dump();
  // contains() looks up an object key, so "capabilities" has to be an object with a "Search"
  // member; an array holding that string would not pass.
  EXPECT_TRUE(markets["markets"][0]["capabilities"].contains("Search"));

  // An empty error stands for an empty body, as the 405 rows expect; otherwise the "error" text
  // must match exactly. The path ending in "/%20" has an id segment that decodes to a blank and is
  // called invalid, while the path without that segment is told that the id is required.
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/skillhub/search?limit=0", 400, "limit must be a positive integer"},
      {"GET", "/api/skillhub/search?page=abc", 400, "page must be a positive integer"},
      {"GET", "/api/skillhub/search?market=elsewhere", 400,
       "unsupported marketplace \"elsewhere\""},
      {"GET", "/api/skillhub/official?market=" + std::string(skillhub::kClawHubMarket), 400,
       "official recommendations are available only on the SkillHub market (" +
           std::string(skillhub::kSkillHubConstants.site_url) + ")"},
      {"GET", "/api/skillhub/skills/" + std::string(skillhub::kSkillHubMarket) + "/%20", 400,
       "invalid skill id"},
      {"GET", "/api/skillhub/skills/" + std::string(skillhub::kSkillHubMarket), 400,
       "market and skill id are required"},
      {"GET", "/api/skillhub/targets", 400, "sessionId is required"},
      {"GET", "/api/skillhub/unknown", 404, "SkillHub endpoint not found"},
      {"GET", "/api/skillhub/", 404, "SkillHub endpoint not found"},
      {"POST", "/api/skillhub/search", 405, ""},
      {"GET", "/api/skillhub/install", 405, ""},
      {"POST", "/api/skillhub/uninstall", 400, "market and skill id are required"},
  };
  for (const auto& c : cases) {
    // A POST gets an empty JSON object, so the uninstall row is refused for its missing fields and
    // not for a missing body.
    auto w = Call(c.method, c.path, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(w.status, c.status) << c.path << ": " << w.body;
    if (c.error.empty()) {
      EXPECT_EQ(w.body, "") << c.path;
    } else {
      EXPECT_EQ(JSON(w)["error"], c.error) << c.path;
    }
  }

  auto search = JSON(Call("GET", "/api/skillhub/search?q=alpha"));
  ASSERT_FALSE(search["items"].empty()) << search.dump();
  // No official handles are configured: an empty page.
  auto official = JSON(Call("GET", "/api/skillhub/official"));
  EXPECT_TRUE(official["items"].is_null() || official["items"].empty()) << official.dump();
  auto files = Call(
      "GET", "/api/skillhub/skills/" + std::string(skillhub::kSkillHubMarket) + "/alpha/files");
  ASSERT_EQ(files.status, 200) << files.body;
  // This counts the members of the reply object, not the files: "files" has to be its only key.
  EXPECT_EQ(JSON(files).size(), 1u);
  EXPECT_EQ(JSON(files)["files"][0]["path"], "SKILL.md");

  auto targets = JSON(Call("GET", "/api/skillhub/targets?sessionId=" + session));
  // The count is asserted first because the loop below indexes five entries. The order matters
  // too, since the first target becomes the install directory.
  ASSERT_EQ(targets["targets"].size(), 5u) << targets.dump();
  const char* labels[] = {"Quarn project skills", "Project skills", "Agents skills",
                          "Generic project skills", "Global skills"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(targets["targets"][i]["label"], labels[i]) << i;
  const std::string target = targets["targets"][0]["path"];

  // Builds an install request from the three common fields and then merges the extra ones, which
  // would replace a field of the same name. With {{"activate", true}} the body holds id,
  // sessionId, targetDir and activate; an empty object adds nothing.
  auto install_body = [&](const std::string& id, ordered_json extra) {
    ordered_json b = {{"id", id}, {"sessionId", session}, {"targetDir", target}};
    b.update(extra);
    return WriteJSON(b);
  };
  auto bad_key = Call("POST", "/api/skillhub/install", install_body("alpha", {{"colour", 1}}));
  EXPECT_EQ(bad_key.status, 400);
  // Only the prefix is compared; the rest of the message is left open. The unknown key "colour" is
  // enough to have the whole body refused.
  EXPECT_TRUE(JSON(bad_key)["error"].get<std::string>().starts_with("invalid JSON: "));
  auto bad_scope =
      Call("POST", "/api/skillhub/install", install_body("alpha", {{"scope", "Project"}}));
  // The scope is matched by case: "Project" is refused although "project" is one of the two
  // accepted values.
  EXPECT_EQ(JSON(bad_scope)["error"], "scope must be project or global");

  auto installed =
      Call("POST", "/api/skillhub/install", install_body("alpha", {{"activate", true}}));
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(JSON(installed)["activated"], true);
  EXPECT_TRUE(fs::exists(fs::path(target) / "alpha" / "SKILL.md"));

  auto unknown =
      Call("POST", "/api/skillhub/activate", WriteJSON({{"name", "nope"}, {"sessionId", session}}));
  // An unknown name must be refused without touching what is installed, so the files of alpha are
  // checked again afterwards.
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_TRUE(fs::exists(fs::path(target) / "alpha" / "SKILL.md"));

  // The second element fails: the first one's install is undone.
  auto set = Call(
      "POST", "/api/skillhub/skillset",
      WriteJSON({{"sessionId", session},
                 {"targetDir", target},
                 {"skills",
                  {{{"id", "beta"}}, {{"id", "missing"}, {"market", skillhub::kClawHubMarket}}}}}));
  // "beta" exists on the hub, but "missing" was added to no market. The exact error status is left
  // open; what counts is that the set is not reported as installed.
  EXPECT_NE(set.status, 200) << set.body;
  EXPECT_FALSE(fs::exists(fs::path(target) / "beta"));

  // Switching skills off in the live session, then removing a skill that is not active.
  auto cleared = Call("POST", "/api/skillhub/set-active",
                      WriteJSON({{"names", ordered_json::array()}, {"sessionId", session}}));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // The installation had activated alpha, so the empty list shows a real change. Its files stay on
  // disk, which the activation further down depends on.
  EXPECT_EQ(JSON(cleared)["session"]["activeSkills"], ordered_json::array());
  // Gamma is installed without "activate", so its removal covers a skill that is not in the active
  // set.
  ASSERT_EQ(
      Call("POST", "/api/skillhub/install", install_body("gamma", ordered_json::object())).status,
      200);
  auto removed = Call(
      "POST", "/api/skillhub/uninstall",
      WriteJSON({{"market", skillhub::kSkillHubMarket}, {"id", "gamma"}, {"sessionId", session}}));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(JSON(removed)["uninstalled"], true);
  EXPECT_FALSE(fs::exists(fs::path(target) / "gamma"));
  // Removing gamma must leave its neighbour in the same target directory alone.
  EXPECT_TRUE(fs::exists(fs::path(target) / "alpha"));

  // Removing the active skill takes it out of the session's set too.
  auto on = Call("POST", "/api/skillhub/activate",
                 WriteJSON({{"name", "alpha"}, {"sessionId", session}}));
  ASSERT_EQ(on.status, 200) << on.body;
  // Alpha was switched off by the set-active call, so it has to be activated again before the
  // removal of an active skill can be tested.
  EXPECT_EQ(JSON(on)["session"]["activeSkills"], ordered_json::array({"alpha"}));
  auto gone = Call(
      "POST", "/api/skillhub/uninstall",
      WriteJSON({{"market", skillhub::kSkillHubMarket}, {"id", "alpha"}, {"sessionId", session}}));
  ASSERT_EQ(gone.status, 200) << gone.body;
  // Both halves are checked: the session's list is empty again and the directory is gone.
  EXPECT_EQ(JSON(gone)["session"]["activeSkills"], ordered_json::array());
  EXPECT_FALSE(fs::exists(fs::path(target) / "alpha"));
  serve.Signal(SIGTERM);
  EXPECT_TRUE(serve.Wait());
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
