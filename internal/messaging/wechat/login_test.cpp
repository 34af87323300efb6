/*
 * Runs whole logins against a fake iLink service that answers status polls from a script. The
 * fixture replaces the waiter and the printer, so tests finish without real pauses and can inspect
 * both afterwards. Most cases check three things together: the result of Login, the requests the
 * service saw, and whether a credentials file exists. The last test leaves the login out and makes
 * a file write fail half way.
 */
#include "internal/messaging/wechat/login.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "internal/util/files.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::messaging::wechat {
namespace {

using json = nlohmann::ordered_json;

// `fake` must stay declared before `client`, whose initialiser reads the fake's address. Options()
// hands out callbacks that hold `this`, so the fixture has to outlive the options.
struct LoginFixture {
  testsupport::FakeILink fake;
  testsupport::TempDir dir;
  Client client{std::make_shared<HttpClient>(), fake.url(), fake.url()};
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> lines;

  LoginOptions Options() {
    LoginOptions o;
    o.CredPath = dir.path() / "creds" / "wechat-credentials.json";
    // Forced by default so that credentials already on disk cannot end a login before it reaches
    // the fake.
    o.Force = true;
    // Records the requested pause and returns at once, still reporting a finished context as the
    // real waiter does.
    o.Wait = [this](const Context& ctx, std::chrono::milliseconds d) {
      waits.push_back(d);
      return !ctx.IsDone();
    };
    o.Print = [this](std::string_view line) { lines.emplace_back(line); };
    return o;
  }
  // Yields the query of each status poll that reached the fake; polls redirected to another server
  // are not among them.
  std::vector<std::string> PollPaths() {
    std::vector<std::string> out;
    for (const auto& r : fake.server().requests()) {
      if (r.path == "/ilink/bot/get_qrcode_status") out.push_back(r.query);
    }
    return out;
  }
};

// An empty `baseurl` leaves the key out altogether, the case in which Login stores the address it
// started with.
json loginConfirmed(std::string baseurl = "") {
  json j = {{"status", "confirmed"},
            {"bot_token", "tok-secret"},
            {"ilink_bot_id", "bot-1"},
            {"ilink_user_id", "owner@im"}};
  if (!baseurl.empty()) j["baseurl"] = baseurl;
  return j;
}

TEST(WechatLogin, ThreeExpiriesAbortAfterThreeCodes) {
  LoginFixture f;
  f.fake.ScriptQRStatuses(
      {{{"status", "expired"}}, {{"status", "expired"}}, {{"status", "expired"}}});
  int expired = 0;
  auto o = f.Options();
  o.OnExpired = [&] { ++expired; };
  auto creds = Login(Context::Background(), f.client, o);
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().message(), "QR code expired 3 times — login aborted");
  // Exactly three codes are fetched: the third expiry ends the login without asking for a fourth.
  EXPECT_EQ(f.fake.Count("/ilink/bot/get_bot_qrcode"), 3u);
  EXPECT_EQ(expired, 3);
  EXPECT_FALSE(std::filesystem::exists(o.CredPath));
}

TEST(WechatLogin, ScannedAnnouncedOnceThenStored) {
  LoginFixture f;
  f.fake.ScriptQRStatuses({{{"status", "wait"}},
                           {{"status", "wait"}},
                           {{"status", "scaned"}},
                           {{"status", "scaned"}},
                           loginConfirmed()});
  int scanned = 0;
  std::string shown;
  auto o = f.Options();
  o.OnScanned = [&] { ++scanned; };
  o.OnQRCode = [&](const std::string& content) { shown = content; };
  auto creds = Login(Context::Background(), f.client, o);
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(scanned, 1);
  EXPECT_EQ(shown, "qr-content-1");
  EXPECT_EQ(f.PollPaths().size(), 5u);
  // Five polls need only four waits, because the confirming poll returns straight away. Each wait
  // is the default interval of two seconds.
  EXPECT_EQ(f.waits, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(2)));
  // The confirmation carried no base URL, so the configured one is stored.
  EXPECT_EQ(creds->BaseURL, f.fake.url());
  auto stored = LoadCredentials(o.CredPath);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Token, "tok-secret");
  EXPECT_EQ((*stored)->UserID, "owner@im");
  // Twenty characters is the length of the form YYYY-MM-DDTHH:MM:SSZ, so a fraction of a second or
  // a numeric offset would fail here.
  EXPECT_EQ((*stored)->SavedAt.size(), 20u) << (*stored)->SavedAt;
  struct stat st {};
  ASSERT_EQ(::stat(o.CredPath.c_str(), &st), 0);
  // The file holds the token, so only its owner may read it, and the folder created for it is
  // closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(o.CredPath.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = ReadFile(o.CredPath);
  EXPECT_TRUE(text->ends_with("}\n"));
  // The token must not appear in any line shown to the user.
  for (const auto& line : f.lines) EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
}

TEST(WechatLogin, RedirectHostSteersPollsOnlyWhenBare) {
  LoginFixture f;
  testsupport::HttpTestServer other;
  std::string other_host = "127.0.0.1:" + std::to_string(other.port());
  // This server confirms on its first poll, so a request count of one proves that the redirect was
  // followed.
  other.On("GET", "/ilink/bot/get_qrcode_status", testsupport::Json(200, loginConfirmed().dump()));
  // The first host contains "/" and "?" and is ignored, so the second poll still goes to the fake.
  // The second is a bare host with a port, which moves the third poll to the other server: two
  // polls here, one there.
  f.fake.ScriptQRStatuses({{{"status", "scaned_but_redirect"}, {"redirect_host", "evil/path?x"}},
                           {{"status", "scaned_but_redirect"}, {"redirect_host", other_host}}});
  auto creds = Login(Context::Background(), f.client, f.Options());
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(f.PollPaths().size(), 2u);
  EXPECT_EQ(other.request_count(), 1u);
  // Although the confirmation came from the other server, the stored address is still the one the
  // login began with.
  EXPECT_EQ(creds->BaseURL, f.fake.url());
  EXPECT_NE(std::find(f.lines.begin(), f.lines.end(), "IDC redirect → " + other_host + "\n"),
            f.lines.end());
}

TEST(WechatLogin, ConfirmedBaseURLMustBeSafe) {
  struct Case {
    std::string baseurl;
    bool ok;
  };
  // Serves only to build a table row with a local address; each case then runs on a fixture of its
  // own.
  LoginFixture probe;
  const Case cases[] = {
      {"https://region.example", true},
      {probe.fake.url() + "/v2", true},
      {"http://region.example", false},
      {"ftp://region.example", false},
  };
  for (const auto& c : cases) {
    LoginFixture f;
    // Each fixture has its own address, so the probe's URL is swapped for that of the fake in use.
    // Otherwise the host would not match the configured base and the plain http row would be
    // refused.
    std::string baseurl = c.baseurl == probe.fake.url() + "/v2" ? f.fake.url() + "/v2" : c.baseurl;
    f.fake.ScriptQRStatuses({loginConfirmed(baseurl)});
    auto o = f.Options();
    auto creds = Login(Context::Background(), f.client, o);
    EXPECT_EQ(bool(creds), c.ok) << baseurl;
    if (creds) {
      EXPECT_EQ(creds->BaseURL, baseurl);
    } else {
      EXPECT_EQ(creds.error().message(), "login confirmed with an invalid base URL");
      EXPECT_FALSE(std::filesystem::exists(o.CredPath)) << baseurl;
    }
  }
}

TEST(WechatLogin, CancelDuringAWaitWritesNothing) {
  LoginFixture f;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto o = f.Options();
  // Cancelling inside the waiter places the end of the context exactly between two polls, with no
  // dependence on timing.
  o.Wait = [cancel = cancel](const Context& c, std::chrono::milliseconds) {
    cancel();
    return !c.IsDone();
  };
  auto creds = Login(ctx, f.client, o);
  ASSERT_FALSE(creds);
  EXPECT_TRUE(IsError(creds.error(), kCanceled));
  EXPECT_FALSE(std::filesystem::exists(o.CredPath));
}

TEST(WechatLogin, BaseURLMustBeConfigured) {
  // The first is plain http to a host that is not loopback, the second a loopback host with the
  // wrong scheme. Both must be refused before any request leaves.
  for (const char* base : {"http://ilink.example", "ftp://127.0.0.1"}) {
    LoginFixture f;
    Client client(std::make_shared<HttpClient>(), base, f.fake.url());
    auto creds = Login(Context::Background(), client, f.Options());
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().message(), kILinkNotConfigured);
    EXPECT_EQ(f.fake.server().request_count(), 0u);
  }
}

TEST(WechatLogin, StoredCredentialsShortCutWithoutForce) {
  LoginFixture f;
  auto o = f.Options();
  o.Force = false;
  ASSERT_TRUE(SaveCredentials({"t", f.fake.url(), "a", "u", "", ""}, o.CredPath));
  auto creds = Login(Context::Background(), f.client, o);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->AccountID, "a");
  // Stored credentials are returned without asking the service whether they still hold.
  EXPECT_EQ(f.fake.server().request_count(), 0u);
  // A corrupt file starts a new login instead.
  ASSERT_TRUE(WritePrivateFile(o.CredPath, "{not json"));
  f.fake.ScriptQRStatuses({loginConfirmed()});
  auto fresh = Login(Context::Background(), f.client, o);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->AccountID, "bot-1");
}

TEST(WechatLogin, WriteStoppedBeforeTheRenameKeepsTheOldFile) {
  testsupport::TempDir dir;
  auto path = dir.path() / "wechat-credentials.json";
  ASSERT_TRUE(SaveCredentials({"old", "https://a.example", "a", "u", "", ""}, path));
  // A file-size limit makes the write of the new content fail half way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the oversized write return an error that
  // SaveCredentials can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // Twenty bytes is far below the new document, whose token alone has 200 characters, so the write
  // cannot complete.
  tight.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto st = SaveCredentials({std::string(200, 'n'), "https://a.example", "a", "u", "", ""}, path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler apply to the whole process, so both are restored before the first assertion
  // that could leave the test early.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(st);
  auto kept = LoadCredentials(path);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Token, "old");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // A single entry means that the failed write also left no temporary file behind.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace quarn::messaging::wechat
