/*
 * Runs the skill service against fake HTTP markets and a temporary directory tree, so that its
 * answers can be checked against the requests and files they cause. The fixture wires one service
 * to a SkillHub and a ClawHub client; the tests set up replies, call the service, then look at
 * results, error texts, request counts or the disk. The order of steps inside a test matters,
 * because installed skills, cached answers and the request log carry over from one call to the
 * next. The last test leaves the service out and builds a LocalIndex directly over hand-written
 * directories.
 */
#include "internal/skillhub/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/skillhub/clients.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::skillhub {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::FakeSkill;
using testsupport::Json;

const Context kServiceCtx = Context::Background();

std::string ServiceArchive(std::string body = "x") {
  return testsupport::MakeZip({{.name = "SKILL.md", .data = std::move(body)}});
}

// Counts requests by exact path. The query string is held apart from the path, so searches with
// different limits add to the same count.
size_t Hits(const testsupport::HttpTestServer& server, std::string_view path) {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path;
  return n;
}

// GoogleTest builds a new fixture for each test, so no cache, install or request count passes
// between them. Member order matters: the directory strings are built from tmp_, and project_ from
// work_, so each must be declared after what it reads.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : work_((tmp_ / "work").string()),
        global_((tmp_ / "global").string()),
        project_(work_ + "/.quarn/skills") {
    // Just the work directory is made here; a first install has to create its own skills
    // directory.
    fs::create_directories(work_);
    service_ =
        NewServiceForWorkDir(global_, work_, {"quarn"},
                             {NewSkillHubClient(markets_.hub_url(), {}, markets_.storage_url()),
                              NewClawHubClient(markets_.claw_url())});
  }

  // Leaves the market empty, which Install takes as SkillHub, and picks the directory that fits
  // the scope. scope is copied into the request, not moved, because the next initialiser still
  // compares it.
  InstallRequest Request(std::string id, std::string scope = "project") {
    return InstallRequest{.Market = "",
                          .ID = std::move(id),
                          .Scope = scope,
                          .TargetDir = scope == "global" ? global_ : project_};
  }

  testsupport::FakeMarkets markets_;
  testsupport::TempDir tmp_;
  std::string work_, global_, project_;
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceTest, CachedSearchStillShowsFreshInstallMarks) {
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = ServiceArchive()});
  markets_.AddHubSkill(FakeSkill{.slug = "mine", .archive = ServiceArchive()});
  SearchQuery query{.Query = "t"};
  auto first = service_->Search(kServiceCtx, kSkillHubMarket, query);
  ASSERT_TRUE(first) << first.error().message();
  for (const auto& item : first->Items) EXPECT_FALSE(item.Installed) << item.ID;

  // Made by another process and by hand: no cache clear happens here.
  auto other = NewServiceForWorkDir(global_, work_, {}, {NewSkillHubClient(markets_.hub_url())});
  // This second service has a cache of its own, so its install leaves the cached page of service_
  // in place.
  ASSERT_TRUE(other->Install(kServiceCtx, Request("tool", "global")));
  tmp_.Write("work/.quarn/skills/mine/SKILL.md", "hand made");

  auto second = service_->Search(kServiceCtx, kSkillHubMarket, query);
  ASSERT_TRUE(second) << second.error().message();
  // One request for two searches: the second page came from the cache, yet its marks reflect
  // skills added after it was stored.
  EXPECT_EQ(Hits(markets_.hub, "/api/v1/search"), 1u);
  std::map<std::string, InstalledState> marks;
  for (const auto& item : second->Items) {
    ASSERT_TRUE(item.Installed) << item.ID;
    marks[item.ID] = *item.Installed;
  }
  EXPECT_EQ(marks["tool"].Scope, "global");
  EXPECT_FALSE(marks["tool"].Local);
  EXPECT_TRUE(marks["mine"].Local);

  // A different limit is another entry.
  ASSERT_TRUE(
      service_->Search(kServiceCtx, kSkillHubMarket, SearchQuery{.Query = "t", .Limit = 20}));
  EXPECT_EQ(Hits(markets_.hub, "/api/v1/search"), 2u);
  // An empty market is refused here, although Install reads it as SkillHub.
  EXPECT_EQ(service_->Search(kServiceCtx, "", query).error().message(),
            "unsupported skill market \"\"");
}

TEST_F(ServiceTest, FailedCallsAreNotCachedAndDetailMarksUpdates) {
  // Had this failure been cached, the next search would fail too and the request count would stay
  // at one.
  markets_.hub.Enqueue("GET", "/api/v1/search", testsupport::Text(500, "later"));
  ASSERT_FALSE(service_->Search(kServiceCtx, kSkillHubMarket, SearchQuery{.Query = "t"}));
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = ServiceArchive()});
  ASSERT_TRUE(service_->Search(kServiceCtx, kSkillHubMarket, SearchQuery{.Query = "t"}));
  EXPECT_EQ(Hits(markets_.hub, "/api/v1/search"), 2u);

  ASSERT_TRUE(service_->Install(kServiceCtx, Request("tool")));
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .version = "2", .archive = ServiceArchive()});
  for (int round = 0; round < 2; ++round) {
    auto detail = service_->Detail(kServiceCtx, kSkillHubMarket, "tool");
    ASSERT_TRUE(detail) << detail.error().message();
    ASSERT_TRUE(detail->Installed);
    // Checked in both rounds because the second detail comes from the cache and must still be
    // marked against the installed version.
    EXPECT_TRUE(detail->Installed->UpdateAvailable) << round;
    EXPECT_EQ(detail->DownloadSources.size(), 2u);
    EXPECT_TRUE(detail->Files.empty());  // the file list failed: left out
  }
  EXPECT_EQ(Hits(markets_.hub, "/api/v1/skills/tool"), 2u);  // install + first detail
}

TEST_F(ServiceTest, InstallScopesAndUninstall) {
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = ServiceArchive()});
  auto wrong = Request("tool", "global");
  wrong.TargetDir = project_;
  EXPECT_EQ(service_->Install(kServiceCtx, wrong).error().message(),
            "global scope requires target directory \"" + global_ + "\"");
  auto sub = Request("tool");
  // Lying inside a configured directory is not enough: the target must be that directory itself.
  sub.TargetDir = project_ + "/nested";
  EXPECT_EQ(service_->Install(kServiceCtx, sub).error().message(),
            "target directory \"" + project_ +
                "/nested\" is not a configured project skills "
                "directory");
  auto bad_scope = Request("tool");
  bad_scope.Scope = "Project";
  EXPECT_EQ(service_->Install(kServiceCtx, bad_scope).error().message(),
            "scope must be project or global");

  auto slash = Request("tool");
  // A trailing slash still names the configured directory, so the check cannot be a comparison of
  // raw strings.
  slash.TargetDir = project_ + "/";
  auto installed = service_->Install(kServiceCtx, slash);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->Market, kSkillHubMarket);

  // Asking for the wrong scope must leave the project copy alone; the next uninstall succeeds only
  // because that copy is still there.
  EXPECT_EQ(service_->Uninstall(kSkillHubMarket, "tool", "global").error().message(),
            "skill \"tool\" is not installed in global scope");
  ASSERT_TRUE(service_->Uninstall(kSkillHubMarket, "tool", "project"));
  EXPECT_FALSE(fs::exists(project_ + "/tool"));
  EXPECT_EQ(service_->Uninstall(kSkillHubMarket, "tool", "").error().message(),
            "skill \"tool\" is not installed");

  tmp_.Write("work/.quarn/skills/mine/SKILL.md", "hand made");
  // A hand-made skill has no market id, so it is addressed by the market "local" and its directory
  // path.
  auto local = service_->Uninstall("local", project_ + "/mine", "");
  ASSERT_FALSE(local);
  EXPECT_TRUE(IsError(local.error(), ErrUnmanagedSkillDirectory));
  EXPECT_TRUE(fs::exists(project_ + "/mine/SKILL.md"));
}

TEST_F(ServiceTest, ProjectDirectoryLinkedOutOfTheWorkTree) {
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = ServiceArchive()});
  fs::create_directories(tmp_ / "outside");
  fs::create_directories(work_ + "/.quarn");
  // The configured skills directory is itself the link. Its text still equals the configured path,
  // so comparing names alone would let the install write into outside.
  fs::create_directory_symlink(tmp_ / "outside", project_);
  auto result = service_->Install(kServiceCtx, Request("tool"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "refusing to write through a symbolic link \"" + project_ + "\"");
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
}

TEST_F(ServiceTest, SkillSetRollsBackOnlyItsOwnInstalls) {
  markets_.AddHubSkill(FakeSkill{.slug = "a", .archive = ServiceArchive()});
  markets_.AddHubSkill(FakeSkill{.slug = "b", .archive = ServiceArchive()});
  markets_.AddHubSkill(FakeSkill{.slug = "broken", .archive = "not a zip"});
  // Exists before the set runs, so the set reports it as AlreadyInstalled and the rollback must
  // not remove it.
  ASSERT_TRUE(service_->Install(kServiceCtx, Request("a")));  // before the set

  auto outcome =
      service_->InstallSkillSet(kServiceCtx, {Request("a"), Request("b"), Request("broken")});
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(IsError(*outcome.error, ErrInvalidSkillArchive));
  // The entries for a and b stay in the results even though b has been undone by then; broken
  // yields the error, not a result.
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_TRUE(outcome.results[0].AlreadyInstalled);
  EXPECT_TRUE(fs::exists(project_ + "/a/SKILL.md"));
  EXPECT_FALSE(fs::exists(project_ + "/b"));
  EXPECT_FALSE(fs::exists(project_ + "/broken"));

  auto empty = service_->InstallSkillSet(kServiceCtx, {});
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.results.empty());
}

TEST_F(ServiceTest, OfficialMergesPagesAndStopsOnHostileTotals) {
  // The count of 150 sends Official past page 1, where it finds mid and a second copy of high.
  markets_.hub.On("GET", "/api/v1/users/quarn/skills", [](const auto& r, auto& w) {
    auto page = testsupport::ParseQuery(r.query)["page"];
    if (page == "1") {
      w.Respond(200, R"({"count": 150, "skills": [{"slug": "low", "downloads": 1},
                                                  {"slug": "high", "downloads": 9}]})");
    } else {
      w.Respond(200, R"({"count": 150, "skills": [{"slug": "high", "downloads": 2},
                                                  {"slug": "mid", "downloads": 5}]})");
    }
  });
  auto page = service_->Official(kServiceCtx, UserSkillsQuery{.Limit = 0, .Page = 0});
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> ids;
  for (const auto& item : page->Items) ids.push_back(item.ID);
  // Sorted by downloads: high 9, mid 5, low 1. Keeping the later copy of high, with 2, would have
  // put it behind mid.
  EXPECT_EQ(ids, (std::vector<std::string>{"high", "mid", "low"}));
  EXPECT_EQ(page->Total, 3);
  EXPECT_EQ(page->PageSize, 20);
  // The limit of 500 is cut to 100. Page 2 would then start after the first 100 skills, and there
  // are three, so it is empty without being an error.
  auto past = service_->Official(kServiceCtx, UserSkillsQuery{.Limit = 500, .Page = 2});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Items.empty());
  EXPECT_EQ(past->PageSize, 100);

  // A total that never ends: 50 pages at most.
  markets_.hub.On("GET", "/api/v1/users/quarn/skills",
                  Json(200, R"({"count": 1000000000, "skills": [{"slug": "x"}]})"));
  size_t before = Hits(markets_.hub, "/api/v1/users/quarn/skills");
  ASSERT_TRUE(service_->Official(kServiceCtx, {}));
  EXPECT_EQ(Hits(markets_.hub, "/api/v1/users/quarn/skills") - before, 50u);

  markets_.hub.On("GET", "/api/v1/users/quarn/skills", testsupport::Text(500, "no"));
  // The same query succeeded just before, so reaching this 500 also shows that Official did not
  // answer from a stored page.
  EXPECT_THAT(service_->Official(kServiceCtx, {}).error().message(),
              HasSubstr("official handle \"quarn\": GET "));
}

TEST_F(ServiceTest, CapabilitiesGateOptionalCalls) {
  // ClawHub yields an empty list here, not an error, and the request count shows that it was not
  // asked.
  EXPECT_TRUE(service_->Categories(kServiceCtx, kClawHubMarket)->empty());
  EXPECT_EQ(markets_.claw.request_count(), 0u);
  EXPECT_EQ(service_->Showcase(kServiceCtx, kClawHubMarket, "x", {}).error().message(),
            "market \"" + std::string(kClawHubMarket) + "\" does not support showcase");
  auto markets = service_->Markets();
  ASSERT_EQ(markets.size(), 2u);
  EXPECT_LT(markets[0].ID, markets[1].ID);
}

TEST(LocalIndexTest, ScopesLinksAndBrokenMetadata) {
  testsupport::TempDir tmp;
  std::string global = (tmp / "g").string(), project = (tmp / "p").string();
  auto meta = [](std::string id, std::string version) {
    return R"({"market": "m", "id": ")" + id + R"(", "version": ")" + version + "\"}";
  };
  // Both scopes hold the skill "one" of market "m"; the global copy, version 1, is the one the
  // index keeps.
  tmp.Write("g/one/.quarn-skillhub.json", meta("one", "1"));
  tmp.Write("p/one/.quarn-skillhub.json", meta("one", "2"));
  tmp.Write("p/broken/.quarn-skillhub.json", "{not json");
  tmp.Write("p/broken/SKILL.md", "x");
  // A blank id does not drop the directory: like broken, whose metadata does not parse, it is
  // still listed. Both hold a SKILL.md, which empty lacks.
  tmp.Write("p/blank/.quarn-skillhub.json", R"({"market": "m", "id": "  "})");
  tmp.Write("p/blank/SKILL.md", "x");
  tmp.Write("p/empty/README", "x");
  fs::create_directory_symlink(tmp / "g/one", tmp / "p/linked");

  auto index = LocalIndex::Build(global, {project, (tmp / "missing").string()});
  ASSERT_TRUE(index) << index.error().message();
  auto list = index->List();
  std::vector<std::string> dirs;
  for (const auto& s : list) dirs.push_back(s.Dir.substr(tmp.path().string().size()));
  EXPECT_EQ(dirs, (std::vector<std::string>{"/g/one", "/p/blank", "/p/broken"}));
  EXPECT_EQ(index->State("m", "one")->Scope, "global");

  std::vector<SkillSummary> items(3);
  items[0].Market = "m", items[0].ID = "one", items[0].Version = "3";
  // Market and id match nothing on disk, so the link to p/broken comes from the display name.
  items[1].Market = "x", items[1].ID = "y", items[1].DisplayName = "broken";
  // A mark left on an item that matches nothing must be cleared by Apply.
  items[2].Installed = InstalledState{.Installed = true};
  index->Apply(items);
  EXPECT_TRUE(items[0].Installed->UpdateAvailable);
  EXPECT_TRUE(items[1].Installed->Local);
  EXPECT_FALSE(items[1].Installed->UpdateAvailable);
  EXPECT_FALSE(items[2].Installed);

  tmp.Write("file", "x");
  // A missing project directory was accepted above, but a regular file as the global directory is
  // an error.
  EXPECT_FALSE(LocalIndex::Build((tmp / "file").string(), {}));
}

}  // namespace
}  // namespace quarn::skillhub
