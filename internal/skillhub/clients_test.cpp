/*
 * Drives the market clients and the HTTP layer beneath them against local fake servers, checking
 * both what goes out on the wire and what comes back as a result. A typical case registers canned
 * answers by method and path, builds a client on the server's URL, makes a call, and then compares
 * mapped fields, error text or the last recorded request. Registering a path again replaces its
 * answer, which lets one client meet several replies in turn. Many error texts are compared word
 * for word, so rewording a message in the clients means changing the expectations here too.
 */
#include "internal/skillhub/clients.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/skillhub/market_http.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::skillhub {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeSkill;
using testsupport::HttpTestServer;
using testsupport::Json;
using testsupport::ParseQuery;

const Context kCtx = Context::Background();

// A minimal archive that still carries a SKILL.md. The cases here look at a download's source URL
// and do not unpack it, so the content does not matter.
std::string ClientArchive() { return testsupport::MakeZip({{.name = "SKILL.md", .data = "x"}}); }

// The base loses its trailing slashes before the path is joined. Parameters go in as q, limit and
// come out sorted by name, which keeps the expected URL stable. In the path "a/b" becomes a%2Fb
// and so stays one segment; in the query a space turns into + and & into %26, so a value cannot
// start a new parameter.
TEST(MarketHttp, EndpointSortsAndEscapes) {
  auto url = endpoint("http://127.0.0.1:9//", "/api/v1/skills/" + PathEscape("a/b"),
                      {{"q", "x y&z"}, {"limit", "20"}});
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "http://127.0.0.1:9/api/v1/skills/a%2Fb?limit=20&q=x+y%26z");
  // Without parameters no question mark is left at the end.
  EXPECT_EQ(*endpoint("https://h", "/p"), "https://h/p");
  // An unusable or empty base is an error from endpoint itself, before there is any request to
  // send.
  EXPECT_FALSE(endpoint("not a url", "/p"));
  EXPECT_FALSE(endpoint("", "/p"));
}

TEST(MarketHttp, RefusalsAndBadBodies) {
  HttpTestServer server;
  // White space around an error body is cut before the body joins the message: "  not found \n" is
  // reported as "not found".
  server.On("GET", "/missing", testsupport::Text(404, "  not found \n"));
  server.On("GET", "/empty", testsupport::Text(404, ""));
  server.On("GET", "/boom", testsupport::Text(500, "\tdatabase down  "));
  // 204 is a success status, so this case gets past the refusal check and fails on decoding the
  // empty body. That is why its message starts with "decode" and not with "GET".
  server.On("GET", "/nocontent", testsupport::Text(204, ""));
  server.On("GET", "/wrongtype", Json(200, R"({"results": [{"slug": 5}]})"));
  MarketTransport http("m", server.url(), {});
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/missing", "GET " + server.url("/missing") + ": 404 Not Found: not found"},
      {"/empty", "GET " + server.url("/empty") + ": 404 Not Found: "},
      {"/boom", "GET " + server.url("/boom") + ": 500 Internal Server Error: database down"},
      {"/nocontent", "decode " + server.url("/nocontent") + ": "},
  };
  for (const auto& c : cases) {
    ordered_json out;
    auto st = getJSON(kCtx, http, server.url(c.path), out);
    ASSERT_FALSE(st) << c.path;
    // Just the start is compared, because the wording after the decode prefix is left open here.
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
  }
  // A field of the wrong type anywhere fails the whole answer.
  auto client = NewSkillHubClient(server.url());
  server.On("GET", "/api/v1/search", Json(200, R"({"results": [{"slug": 5}]})"));
  auto page = client->Search(kCtx, SearchQuery{.Query = "x"});
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error().message(), HasSubstr("decode " + server.url("/api/v1/search")));
}

TEST(MarketHttp, SlowMarketTimesOut) {
  HttpTestServer server;
  server.On("GET", "/api/v1/search", testsupport::Stall());
  // A one-second limit keeps the case short while the server holds its answer back.
  auto client =
      NewSkillHubClient(server.url(), MarketHttpOptions{.timeout = std::chrono::seconds(1)});
  auto page = client->Search(kCtx, SearchQuery{.Query = "x"});
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error().message(), HasSubstr("timeout"));
}

TEST(MarketHttp, TokenGoesToTheApiOriginOnly) {
  testsupport::FakeMarkets markets;
  markets.AddHubSkill(FakeSkill{.slug = "tool", .archive = ClientArchive()});
  // With the API download failing, the client has to go to the storage host, which gives the case
  // a second origin to look at.
  markets.FailHubApiDownloads(true);
  HttpTestServer elsewhere;
  elsewhere.On("GET", "/landing", Json(200, R"({"results": []})"));
  // The redirect leads to a third origin. Following it must not carry the Authorization header
  // along.
  markets.hub.On("GET", "/api/v1/search", testsupport::Redirect(302, elsewhere.url("/landing")));

  auto client = NewSkillHubClient(markets.hub_url(), MarketHttpOptions{.token = "s3cret"},
                                  markets.storage_url());
  ASSERT_TRUE(client->Detail(kCtx, {std::string(kSkillHubMarket), "tool"}));
  auto download = client->Download(kCtx, {std::string(kSkillHubMarket), "tool"}, "");
  ASSERT_TRUE(download) << download.error().message();
  EXPECT_EQ(download->meta.SourceURL, markets.storage_url() + "/skills/tool.zip");
  ASSERT_TRUE(client->Search(kCtx, SearchQuery{.Query = "x"}));

  auto api = markets.hub.requests();
  // Detail, the failed download and the search each reach the hub, hence at least three requests.
  // The bound is a minimum so that extra lookups by the client do not break the case.
  ASSERT_GE(api.size(), 3u);
  for (const auto& r : api) EXPECT_EQ(r.Header("Authorization"), "Bearer s3cret") << r.target;
  ASSERT_EQ(markets.storage.request_count(), 1u);
  EXPECT_FALSE(markets.storage.requests()[0].HasHeader("Authorization"));
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].HasHeader("Authorization"));

  // Blank tokens send nothing; a token over plain http to a remote host is never sent.
  auto blank = NewSkillHubClient(markets.hub_url(), MarketHttpOptions{.token = "   "});
  ASSERT_TRUE(blank->Detail(kCtx, {std::string(kSkillHubMarket), "tool"}));
  EXPECT_FALSE(markets.hub.requests().back().HasHeader("Authorization"));
  // A name under .invalid cannot resolve, so getting this exact message instead of a lookup error
  // shows that the token check comes before any connection.
  auto remote = NewSkillHubClient("http://remote.invalid", MarketHttpOptions{.token = "t"});
  auto refused = remote->Detail(kCtx, {std::string(kSkillHubMarket), "tool"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "market " + std::string(kSkillHubMarket) +
                                           ": refusing to send the API token over plain http");
}

// Empty settings give both clients. Below, four entries again give two: the disabled one yields no
// client, and its URL does not leak into the later entry with the same id, since that client ends
// up on the built-in base.
TEST(ClientsForSettings, EntriesPickClientsAndBases) {
  EXPECT_EQ(ClientsForSettings({}).size(), 2u);
  config::SkillHubSettings settings;
  settings.markets = {
      {.id = std::string(kSkillHubMarket), .apiURL = "http://x.invalid", .enabled = false},
      {.id = std::string(kClawHubMarket), .apiURL = " http://127.0.0.1:5// ", .enabled = true},
      {.id = "MARKET.QUARN.INVALID", .enabled = true},
      {.id = std::string(kSkillHubMarket), .enabled = true},
  };
  auto clients = ClientsForSettings(settings);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0]->Market().ID, kClawHubMarket);
  // The cast to a reference throws when the type is wrong, so it also checks which client class
  // was built. The expected base shows that blanks and trailing slashes in the configured URL are
  // dropped.
  EXPECT_EQ(dynamic_cast<const ClawHubClient&>(*clients[0]).base_url(), "http://127.0.0.1:5");
  EXPECT_EQ(dynamic_cast<const SkillHubClient&>(*clients[1]).base_url(),
            kSkillHubConstants.api_url);
}

TEST(SkillHubClient, SearchBrowseAndMapping) {
  HttpTestServer server;
  // The answer mixes spellings and fallbacks on purpose. A zero counts as absent, so downloads 0
  // gives way to the 12 in stats and updatedAt 0 to updated_at. Tags given as an object become
  // sorted strings: true gives the bare key "beta", a value gives "lang=web", and an empty value
  // gives just "x".
  server.On("GET", "/api/skills", Json(200, R"({"code": 0, "data": {"total": 41, "skills": [
      {"slug": "pdf", "displayName": "PDF", "summary": "reads pdf", "owner_name": "bob",
       "tags": {"lang": "web", "beta": true, "x": ""}, "downloads": 0,
       "stats": {"downloads": 12}, "updatedAt": 0, "updated_at": 1700000000123,
       "publisher": {"name": "Pub", "verified": true}}]}})"));
  server.On("GET", "/api/v1/search", Json(200, R"({"Results": [{"SLUG": "a"}]})"));
  auto client = NewSkillHubClient(server.url() + "/");

  // A query of blanks counts as no query and takes the browse route. Out-of-range paging is pulled
  // into range: a limit of 500 is sent as pageSize=100 and page 0 as page=1.
  auto browse = client->Search(
      kCtx,
      SearchQuery{.Query = "  ", .Limit = 500, .Page = 0, .Sort = "downloads", .Category = "dev"});
  ASSERT_TRUE(browse) << browse.error().message();
  EXPECT_EQ(server.requests().back().query, "category=dev&page=1&pageSize=100&sortBy=downloads");
  EXPECT_EQ(browse->Total, 41);
  ASSERT_EQ(browse->Items.size(), 1u);
  const auto& item = browse->Items[0];
  EXPECT_EQ(item.Name, "PDF");
  EXPECT_EQ(item.Description, "reads pdf");
  EXPECT_EQ(item.Author, "bob");
  EXPECT_EQ(item.Tags, (std::vector<std::string>{"beta", "lang=web", "x"}));
  EXPECT_EQ(item.Downloads, 12);
  EXPECT_EQ(item.UpdatedAt.UnixMilli(), 1700000000123);
  EXPECT_EQ(item.PublisherName, "Pub");
  EXPECT_TRUE(item.PublisherVerified);

  // Keys match without regard to case; spaces in the query travel as given.
  auto search = client->Search(kCtx, SearchQuery{.Query = " pdf ", .Limit = 0});
  ASSERT_TRUE(search) << search.error().message();
  EXPECT_EQ(server.requests().back().query, "limit=20&q=+pdf+");
  ASSERT_EQ(search->Items.size(), 1u);
  EXPECT_EQ(search->Items[0].ID, "a");

  // The list route can report failure inside a 200 answer: a code other than 0 turns the message
  // into the error.
  server.On("GET", "/api/skills", Json(200, R"({"code": 3, "message": "bad sort"})"));
  EXPECT_EQ(client->Search(kCtx, {}).error().message(), "SkillHub list: bad sort");
  server.On("GET", "/api/skills", Json(200, R"({"code": 0, "data": {"skills": [{"tags": "x"}]}})"));
  EXPECT_THAT(client->Search(kCtx, {}).error().message(), HasSubstr("decode "));
}

TEST(SkillHubClient, DetailUserSkillsShowcase) {
  HttpTestServer server;
  // The slug is escaped into a single path segment, so the slash in "team/tool" travels as %2F.
  // Several sources compete for the same field here: the owner's handle must win over ownerName,
  // and latestVersion "3" over the skill's own "1".
  server.On("GET", "/api/v1/skills/team%2Ftool", Json(200, R"({"skill": {"slug": "team/tool",
      "ownerName": "own", "version": "1"}, "owner": {"handle": "h"},
      "latestVersion": {"version": "3"}, "securityReports": [{"ok": true}]})"));
  server.On("GET", "/api/v1/users/q/skills", Json(200, R"({"count": 250, "skills": [
      {"slug": "a", "name": "PDF tools"}, {"slug": "b", "name": "other"}]})"));
  server.On("GET", "/api/v1/showcase/top%20picks",
            Json(200, R"({"items": [], "skills": [{"slug": "s"}]})"));
  auto client = NewSkillHubClient(server.url());

  auto detail = client->Detail(kCtx, {std::string(kSkillHubMarket), "team/tool"});
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->Author, "h");
  EXPECT_EQ(detail->Version, "3");
  ASSERT_TRUE(detail->SecurityReports);
  EXPECT_EQ(WriteJSON(*detail->SecurityReports), R"([{"ok":true}])");

  // The server returns both skills whatever is asked, so the filter has to run in the client:
  // "pdf" matches "PDF tools" without regard to case and drops "other". Total stays at the
  // server's 250 and does not shrink to the one match.
  auto mine = client->UserSkills(kCtx, "q", UserSkillsQuery{.Query = "pdf"});
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->Items.size(), 1u);
  EXPECT_EQ(mine->Items[0].ID, "a");
  EXPECT_EQ(mine->Total, 250);

  // An empty items list must not hide the entries under skills.
  auto showcase = client->Showcase(kCtx, "top picks", {});
  ASSERT_TRUE(showcase) << showcase.error().message();
  ASSERT_EQ(showcase->Items.size(), 1u);
  EXPECT_EQ(showcase->Items[0].ID, "s");
  EXPECT_EQ(client->FileContent(kCtx, {}, "", "x").error().message(),
            "SkillHub does not expose skill file content");
}

TEST(SkillHubClient, StorageFallbackOnlyForTheLatestVersion) {
  testsupport::FakeMarkets markets;
  markets.AddHubSkill(FakeSkill{.slug = "tool", .version = "2", .archive = ClientArchive()});
  markets.FailHubApiDownloads(true);
  auto client = NewSkillHubClient(markets.hub_url(), {}, markets.storage_url());
  SkillID id{std::string(kSkillHubMarket), "tool"};

  // Version 2 is the market's current one, so naming it explicitly still allows the storage host
  // to step in.
  auto latest = client->Download(kCtx, id, "2");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->meta.SourceURL, markets.storage_url() + "/skills/tool.zip");

  // The storage host would deliver version 2 for a request of version 1.
  auto older = client->Download(kCtx, id, "1");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(),
            "GET " + markets.hub_url() + "/api/v1/download?slug=tool&version=1: 404 Not Found");
  // The count is still one, from the first download: the request for version 1 did not go to
  // storage at all.
  EXPECT_EQ(markets.storage.request_count(), 1u);

  markets.storage.On("GET", "/skills/tool.zip", testsupport::Text(503, "down"));
  // An empty version means the latest, so both hosts are tried and both failures appear in the
  // message. The body "down" is missing from it: a refused download reports the status alone,
  // unlike getJSON, which adds the body text.
  auto both = client->Download(kCtx, id, "");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "download tool: primary: GET " + markets.hub_url() +
                "/api/v1/download?slug=tool: 404 Not Found; fallback: GET " +
                markets.storage_url() + "/skills/tool.zip: 503 Service Unavailable");
}

TEST(ClawHubClient, AmbiguousSlugRetriesWithTheOneFittingOwner) {
  HttpTestServer server;
  int detail_calls = 0;
  // Without an owner the server answers 409 with two candidates. Only alice's slug equals the
  // requested "tool", bob's being "tool-2", so the client can settle the matter by itself and ask
  // again with owner=alice.
  server.On("GET", "/api/v1/skills/tool", [&](const auto& r, auto& w) {
    ++detail_calls;
    if (ParseQuery(r.query).count("owner") == 0) {
      w.Respond(409, R"({"code": "AMBIGUOUS_SKILL_SLUG", "matches": [
          {"ownerHandle": "alice", "slug": "tool"}, {"ownerHandle": "bob", "slug": "tool-2"}]})");
      return;
    }
    w.Respond(200, R"({"skill": {"slug": "tool", "version": "1"}, "latestVersion": "1",
                       "owner": {"handle": "alice", "displayName": "Alice"}})");
  });
  auto client = NewClawHubClient(server.url());
  SkillID id{std::string(kClawHubMarket), "tool"};
  auto detail = client->Detail(kCtx, id);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->Author, "Alice");
  // The ID stays as the caller wrote it and does not turn into "@alice/tool", even though the
  // owner is now known.
  EXPECT_EQ(detail->ID, "tool");
  EXPECT_EQ(server.requests().back().query, "owner=alice");
  ASSERT_TRUE(client->Detail(kCtx, id));
  // Two calls for the first lookup, the 409 and the retry, plus one for the second lookup.
  EXPECT_EQ(detail_calls, 3);  // the cached owner goes out at once
  EXPECT_EQ(server.requests().back().query, "owner=alice");
}

TEST(ClawHubClient, AmbiguityListsTheChoices) {
  HttpTestServer server;
  // Two owners fit this time, so nothing is chosen. The choices come from ref where it is given,
  // otherwise from owner and slug; "@bob" does not get a second @, and the match without an owner
  // is left out.
  server.On("GET", "/api/v1/skills/tool", Json(409, R"({"code": "AMBIGUOUS_SKILL_SLUG", "matches": [
      {"ownerHandle": "alice", "slug": "tool", "ref": "@alice/tool"},
      {"ownerHandle": "@bob", "slug": "tool"}, {"slug": "tool"}]})"));
  // A 409 with another code is an ordinary refusal and is reported with its body.
  server.On("GET", "/api/v1/skills/other", Json(409, R"({"code": "OTHER"})"));
  auto client = NewClawHubClient(server.url());
  auto detail = client->Detail(kCtx, {std::string(kClawHubMarket), "tool"});
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().message(),
            "skill \"tool\" on " + std::string(kClawHubMarket) +
                " is ambiguous; specify which one to install: @alice/tool, @bob/tool");
  auto other = client->Detail(kCtx, {std::string(kClawHubMarket), "other"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "GET " + server.url("/api/v1/skills/other") + ": 409 Conflict: {\"code\": \"OTHER\"}");
}

TEST(ClawHubClient, ReferencesSearchAndTimestamps) {
  HttpTestServer server;
  server.On("GET", "/api/v1/skills/b/c", Json(200, R"({"slug": "b/c", "updatedAt": 1700000000})"));
  server.On("GET", "/api/v1/search", Json(200, R"({"results": [
      {"slug": "t", "ownerHandle": "@al", "displayName": "T",
       "updatedAt": "2024-01-02T03:04:05.5Z"}]})"));
  server.On("GET", "/api/v1/skills", Json(200, R"({"items": [{"slug": "z",
      "updatedAt": 1700000000123, "topics": ["a"], "tags": ["b"]}], "nextCursor": ""})"));
  auto client = NewClawHubClient(server.url());

  // The reference splits at the first slash: owner "a", slug "b/c". The owner goes into the query,
  // and here the slug's slash stays a plain slash in the path. The full reference comes back as
  // the ID.
  auto detail = client->Detail(kCtx, {std::string(kClawHubMarket), "@a/b/c"});
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(server.requests().back().query, "owner=a");
  EXPECT_EQ(detail->ID, "@a/b/c");
  // Timestamps come in three forms, told apart by type and size: 1700000000 is read as seconds,
  // 1700000000123 further down as milliseconds, and a string as RFC 3339, where ".5" gives
  // 500000000 nanoseconds.
  EXPECT_EQ(detail->UpdatedAt.Unix(), 1700000000);

  auto search =
      client->Search(kCtx, SearchQuery{.Query = "t", .Author = "x", .VerifiedOnly = true});
  ASSERT_TRUE(search) << search.error().message();
  // Author and VerifiedOnly are set but do not appear in the search request.
  EXPECT_EQ(server.requests().back().query, "limit=20&q=t");
  EXPECT_EQ(search->Items[0].ID, "@al/t");
  EXPECT_EQ(search->Items[0].UpdatedAt.Nanosecond(), 500000000);

  auto browse = client->Search(kCtx, SearchQuery{.Sort = "new", .NonSuspiciousOnly = true});
  ASSERT_TRUE(browse) << browse.error().message();
  EXPECT_EQ(server.requests().back().query, "limit=20&nonSuspiciousOnly=true&order=new");
  EXPECT_EQ(browse->Items[0].UpdatedAt.UnixMilli(), 1700000000123);
  // Topics and tags end up in one list.
  EXPECT_EQ(browse->Items[0].Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(browse->NextCursor, "");

  // An unreadable timestamp in one item fails the whole page; it is not quietly turned into a zero
  // time.
  for (const char* bad :
       {R"({"items": [{"updatedAt": ""}]})", R"({"items": [{"updatedAt": true}]})"}) {
    server.On("GET", "/api/v1/skills", Json(200, bad));
    auto failed = client->Search(kCtx, {});
    ASSERT_FALSE(failed) << bad;
    EXPECT_THAT(failed.error().message(), HasSubstr("parse timestamp")) << bad;
  }
}

TEST(ClawHubClient, FileContentFallsBackToRawText) {
  HttpTestServer server;
  // The body is 2 MiB of x, which is no JSON, so it must be taken as raw text. The result is cut
  // at 1 MiB without an error, so a caller cannot tell from success alone that it holds the whole
  // file. In the path the slash is kept and the space becomes %20.
  server.On("GET", "/api/v1/skills/tool/files/docs/a%20b.md",
            testsupport::Text(200, std::string(2 << 20, 'x')));
  auto client = NewClawHubClient(server.url());
  auto text = client->FileContent(kCtx, {std::string(kClawHubMarket), "tool"}, "1", "docs/a b.md");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->size(), size_t(1) << 20);
  EXPECT_EQ(server.requests().back().query, "version=1");
}

TEST(ClawHubClient, DownloadLearnsTheOwnerFromTheDetail) {
  testsupport::FakeMarkets markets;
  // Two owners share the slug, so a bare "tool" cannot be resolved and the download is refused
  // with both choices.
  markets.AddClawSkill(FakeSkill{.slug = "tool", .owner = "alice", .archive = ClientArchive()});
  markets.AddClawSkill(FakeSkill{.slug = "tool", .owner = "bob", .archive = ClientArchive()});
  auto client = NewClawHubClient(markets.claw_url());
  auto ambiguous = client->Download(kCtx, {std::string(kClawHubMarket), "tool"}, "");
  ASSERT_FALSE(ambiguous);
  EXPECT_THAT(ambiguous.error().message(),
              HasSubstr("is ambiguous; specify which one to install: @alice/tool, @bob/tool"));
  auto chosen = client->Download(kCtx, {std::string(kClawHubMarket), "@bob/tool"}, "");
  ASSERT_TRUE(chosen) << chosen.error().message();
  // Both archives have the same content, so the owner in the source URL is what shows that bob's
  // was fetched.
  EXPECT_EQ(chosen->meta.SourceURL, markets.claw_url() + "/api/v1/skills/tool/download?owner=bob");
}

}  // namespace
}  // namespace quarn::skillhub
