/*
 * Drives the WeChat login routes with hand-built requests against a runtime loaded from a real
 * configuration file, while a fake iLink service answers the calls a login makes. A POST returns
 * at once and the login goes on in the background, so the tests poll the GET status until the
 * wanted state shows and only then look at files, events or the session. The QR test writes its
 * own contents into the live session and serves the upstream pages from a second loopback server.
 * The last test calls the link and decoding helpers directly, without a runtime.
 */
#include "internal/serve/runtime/wechat_login.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/messaging/wechat/login.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/crypto.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::serve::runtime {
namespace {

using namespace std::chrono_literals;
using httpserver::Request;
using httpserver::ResponseRecorder;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// The explicit length keeps the NUL bytes: a string built from the bare literal would stop at the
// first one, after eight bytes instead of sixteen.
const std::string kPNGBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// There is no NUL in here, so the plain literal is enough. The dash after \xE0 also ends the hex
// escape, which would otherwise swallow any hex digits that follow it.
const std::string kJPEGBytes = "\xFF\xD8\xFF\xE0-jpeg-";

// Calls `f` about every 10 ms until it holds or `limit` has passed. It returns as soon as the
// state is reached, so the long default limit costs time only when a test is failing.
template <class F>
bool loginEventually(F&& f, std::chrono::milliseconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (f()) return true;
  }
  // One more try after the deadline, so a condition that came true during the last sleep still
  // counts, and `f` runs at least once even with a limit of zero.
  return f();
}

// A runtime over a real serve.json whose WeChat channel points at the iLink stand-in.
class WechatLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetPollHold(100ms);
    config_path_ = (tmp_ / "etc" / "serve.json").string();
    // Both service addresses point at the fake, which keeps the login on loopback. The file leaves
    // out "enabled", so the channel starts switched off, and it carries a workDir so that a test
    // can see whether a later rewrite keeps the other settings.
    tmp_.Write("etc/serve.json", WriteJSON({{"channels",
                                             {{"wechat",
                                               {{"ilinkBaseUrl", fake_.url()},
                                                {"cdnBaseUrl", fake_.url()},
                                                {"workDir", "/srv/work"}}}}}}));
    config::RunOptions o;
    o.ConfigPath = config_path_;
    auto state = config::loadServeConfigState(o);
    // A file that fails to load ends SetUp here, before `*state` is read below.
    ASSERT_TRUE(state) << state.error().message();
    rt_ = std::make_shared<channelRuntime>();
    rt_->configState = *state;
    rt_->cfg = (*state)->Effective();
    rt_->hub = std::make_shared<logHub>();
    login_ = handleWechatLogin(rt_, config_path_);
    qr_ = handleWechatLoginQR(rt_);
  }
  // The runtime is stopped while the fake service and the temporary folder still exist. Those are
  // fixture members and are destroyed only after TearDown, so a login left pending by a test does
  // not outlive what it talks to.
  void TearDown() override { rt_->stop(); }

  // Each method goes to the same path, so the method alone selects between status, start and
  // cancel.
  ResponseRecorder Login(std::string method) {
    Request r;
    r.method = std::move(method);
    r.path = r.target = "/api/channels/wechat/login";
    ResponseRecorder w;
    login_(w, r);
    return w;
  }
  ResponseRecorder QR(std::string query = "") {
    Request r;
    r.method = "GET";
    r.path = "/api/channels/wechat/login/qr";
    r.query = std::move(query);
    r.target = r.path + "?" + r.query;
    ResponseRecorder w;
    qr_(w, r);
    return w;
  }
  // A body that is not JSON becomes a null document instead of failing here, so the caller's own
  // comparison reports the problem.
  static ordered_json Body(const ResponseRecorder& w) {
    auto doc = ParseJSON(w.body());
    return doc ? *doc : ordered_json();
  }
  // Asks through the GET route and not through the session, so the tests wait for what a client
  // would see.
  std::string State() { return Body(Login("GET")).value("state", ""); }
  // Lies under the folder that `dir_` puts into QUARN_DIR, which is apart from the etc folder
  // holding serve.json.
  std::string CredPath() const { return (tmp_ / "cfg" / "wechat-credentials.json").string(); }

  testsupport::TempDir tmp_;
  // Built from `tmp_`, which must therefore be declared first. Members are destroyed in reverse
  // order, so the folder also outlasts this setting.
  testsupport::ScopedEnv dir_{"QUARN_DIR", (tmp_ / "cfg").c_str()};
  testsupport::FakeILink fake_;
  std::string config_path_;
  std::shared_ptr<channelRuntime> rt_;
  httpserver::Handler login_, qr_;
};

TEST_F(WechatLoginTest, LoginRunsToConfirmedSwitchesWechatOnAndCanBeCancelledAfterwards) {
  auto idle = Login("GET");
  ASSERT_EQ(idle.code(), 200);
  // The whole text is compared, so the order of the keys, the closing newline and the absence of
  // fields such as userId or qrUrl are all part of the check.
  EXPECT_EQ(idle.body(), "{\"state\":\"idle\",\"enabled\":false,\"loggedIn\":false}\n");

  // The answers are scripted before the POST, because the background login may ask for its status
  // as soon as it has started.
  fake_.ScriptQRStatuses({{{"status", "scaned"}},
                          {{"status", "confirmed"},
                           {"bot_token", "bot-token-1"},
                           {"ilink_bot_id", "bot-1"},
                           {"ilink_user_id", "owner@im"},
                           {"baseurl", fake_.url()}}});
  auto started = Login("POST");
  ASSERT_EQ(started.code(), 202) << started.body();
  EXPECT_FALSE(Body(started).value("startedAt", "").empty()) << started.body();
  ASSERT_TRUE(loginEventually([&] { return State() == "confirmed"; })) << Login("GET").body();

  ordered_json done = Body(Login("GET"));
  EXPECT_TRUE(done["loggedIn"].get<bool>());
  EXPECT_TRUE(done["enabled"].get<bool>());
  EXPECT_EQ(done["userId"], "owner@im");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the timestamp after it differs from run to run.
  EXPECT_EQ(done["qrUrl"].get<std::string>().rfind("/api/channels/wechat/login/qr?ts=", 0), 0U);
  EXPECT_EQ(done["qrOpenUrl"], done["qrUrl"]) << "neither a URL nor Base64";
  // The token must reach the credentials file, checked below, but not the status that clients
  // read.
  EXPECT_EQ(Login("GET").body().find("bot-token-1"), std::string::npos);

  // Read back from disk: the confirmed login has to switch the channel on in the file itself and
  // leave workDir as it was.
  auto file = ParseJSON(tmp_.Read("etc/serve.json"));
  ASSERT_TRUE(file);
  const auto& wechat = (*file)["channels"]["wechat"];
  EXPECT_TRUE(wechat["enabled"].get<bool>()) << file->dump();
  EXPECT_EQ(wechat["workDir"], "/srv/work");
  auto creds = messaging::wechat::LoadCredentials(CredPath());
  // Two layers are tested before the token is read: the load must have succeeded, and it must have
  // found credentials.
  ASSERT_TRUE(creds && *creds);
  EXPECT_EQ((*creds)->Token, "bot-token-1");
  bool published = false;
  for (const auto& line : rt_->hub->history()) {
    auto ev = ParseJSON(line);
    if (ev && (*ev)["type"] == "channel_config_changed") {
      // Each matching event overwrites the result, so the last configuration change in the history
      // decides.
      published =
          (*ev)["data"]["source"] == "wechat_login" && (*ev)["data"]["platform"] == "wechat";
    }
  }
  EXPECT_TRUE(published);

  // Cancelling after success: the session says so, the credentials stay.
  ordered_json cancelled = Body(Login("DELETE"));
  EXPECT_EQ(cancelled["state"], "cancelled");
  // A cancelled session outweighs the stored file: loggedIn is false although the credentials are
  // still there. With no session at all, the file alone counts as a login, as the next test shows.
  EXPECT_FALSE(cancelled["loggedIn"].get<bool>());
  EXPECT_TRUE(std::filesystem::exists(CredPath()));
  EXPECT_EQ(Login("PUT").code(), 405);
}

TEST_F(WechatLoginTest, StoredCredentialsWithoutALoginCountAsLoggedIn) {
  // No POST is made, so the user id in the answer can come only from this file. Saving it does not
  // touch serve.json, and "enabled" stays false.
  ASSERT_TRUE(messaging::wechat::SaveCredentials(
      {"bot-token-2", fake_.url(), "bot-2", "stored@im", "", ""}, CredPath()));
  auto w = Login("GET");
  EXPECT_EQ(w.body(),
            "{\"state\":\"confirmed\",\"userId\":\"stored@im\",\"enabled\":false,"
            "\"loggedIn\":true}\n");
}

TEST_F(WechatLoginTest, SecondLoginCancelsTheFirstAndNothingIsStored) {
  ASSERT_EQ(Login("POST").code(), 202);
  // Holding the pointer keeps the first session readable after the second has taken its place in
  // the runtime.
  auto first = rt_->currentWechatLogin();
  // The first login must get as far as its QR code before it is replaced, since the count of two
  // requests below includes its own.
  ASSERT_TRUE(loginEventually([&] { return State() == "pending"; }));
  ASSERT_EQ(Login("POST").code(), 202);
  auto second = rt_->currentWechatLogin();
  ASSERT_NE(first, second);
  {
    // The session is shared with its background login, so its fields are read under its mutex.
    // There is no polling here: the state must already be set when the second POST has returned.
    std::lock_guard lock(first->mu);
    EXPECT_EQ(first->state, "cancelled");
  }
  ASSERT_TRUE(loginEventually([&] { return State() == "pending"; }));
  EXPECT_EQ(fake_.Count("/ilink/bot/get_bot_qrcode"), 2U);
  ordered_json status = Body(Login("DELETE"));
  EXPECT_EQ(status["state"], "cancelled");
  EXPECT_FALSE(std::filesystem::exists(CredPath()));
  {
    // Looked at again after the second login has been cancelled too, to show that neither login
    // wrote into the other's record.
    std::lock_guard lock(first->mu);
    EXPECT_EQ(first->state, "cancelled") << "the replaced login only changes its own record";
  }
}

// The QR route on every form of content the service may hand over, against a loopback
// upstream that records what it was asked.
TEST_F(WechatLoginTest, QRRouteServesOnlyImages) {
  testsupport::HttpTestServer up;
  // The link is awkward on purpose: the property is in mixed case, the value has spaces around it
  // and it is relative. Against /page/og it resolves to /page/qr/code.png, served next. The cookie
  // set here is expected back on that second request.
  up.On("GET", "/page/og", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200,
              R"(<!doctype html><html><head><meta property="OG:Image" content=" qr/code.png ">)"
              R"(</head><body>scan me</body></html>)",
              {{"Content-Type", "text/html; charset=utf-8"}, {"Set-Cookie", "qs=1; Path=/"}});
  });
  up.On("GET", "/page/qr/code.png", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, kPNGBytes, {{"Content-Type", "image/png"}});
  });
  // The first image has a scheme that must be passed over. The second has only a data-src, and its
  // leading slash makes it resolve to /ok.jpg and not /page/ok.jpg.
  up.On("GET", "/page/js", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200,
              R"html(<html><img src="JavaScript:alert(1)"><img data-src="/ok.jpg"></html>)html",
              {{"Content-Type", "text/html"}});
  });
  up.On("GET", "/ok.jpg", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, kJPEGBytes);  // no type: sniffed
  });
  up.On("GET", "/page/evil", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, R"(<html><img src="/evil.png"></html>)", {{"Content-Type", "text/html"}});
  });
  // The link looks like a picture but the answer is HTML, so the content has to be judged again
  // after the second fetch.
  up.On("GET", "/evil.png", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, "<html><script>steal()</script></html>", {{"Content-Type", "text/html"}});
  });
  up.On("GET", "/redirect", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(302, "", {{"Location", "file:///etc/passwd"}});
  });
  up.On("GET", "/gone", [](const RecordedRequest&, ResponseWriter& w) { w.Respond(404, "no"); });

  EXPECT_EQ(QR().code(), 404);
  EXPECT_EQ(Body(QR())["error"], "QR code is not available");
  ASSERT_EQ(Login("POST").code(), 202);
  // Waiting for "pending" lets the login store its own QR content first; otherwise it could
  // overwrite the contents that the cases put in.
  ASSERT_TRUE(loginEventually([&] { return State() == "pending"; }));
  auto session = rt_->currentWechatLogin();
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>)";
  // Content without a scheme must be fetched over https. This server speaks plain HTTP, so the
  // last case fails with 502, and the https address in the error shows which scheme was chosen.
  const std::string host = up.url().substr(std::string("http:").size());  // "//127.0.0.1:N"

  // `type` and `bytes` are compared exactly for a 200, while `error` needs only to occur in the
  // message, because the port in an address changes with each run.
  struct Case {
    std::string name, content;
    int status;
    std::string type, bytes, error;
  } cases[] = {
      {"jpeg data URL", "data:image/jpeg;base64," + Base64Encode(kJPEGBytes), 200, "image/jpeg",
       kJPEGBytes, ""},
      {"bare Base64 PNG", Base64Encode(kPNGBytes), 200, "image/png", kPNGBytes, ""},
      {"bare SVG", "  " + svg, 200, "image/svg+xml", svg, ""},
      {"HTML data URL", "data:text/html;base64," + Base64Encode("<script>x()</script>"), 502, "",
       "", "QR upstream returned non-image content"},
      {"inline markup", "<html><script>x()</script></html>", 502, "", "",
       "QR upstream returned non-image content"},
      {"relative og:image", up.url("/page/og"), 200, "image/png", kPNGBytes, ""},
      {"javascript: skipped", up.url("/page/js"), 200, "image/jpeg", kJPEGBytes, ""},
      {"HTML for the image", up.url("/page/evil"), 502, "", "",
       "QR upstream returned non-image content"},
      {"redirect to file:", up.url("/redirect"), 502, "", "", "bad redirect location"},
      {"upstream 404", up.url("/gone"), 502, "", "", "QR upstream returned 404 Not Found"},
      {"\"//\" means https", host + "/page/og", 502, "", "", "https://127.0.0.1"},
  };
  for (const auto& c : cases) {
    {
      // The content changes between requests on one and the same session, so the route has to read
      // it anew each time.
      std::lock_guard lock(session->mu);
      session->qrContent = c.content;
    }
    auto w = QR("ts=1");
    EXPECT_EQ(w.code(), c.status) << c.name << ": " << w.body();
    if (c.status == 200) {
      EXPECT_EQ(w.GetHeader("Content-Type"), c.type) << c.name;
      EXPECT_EQ(w.body(), c.bytes) << c.name;
      EXPECT_EQ(w.GetHeader("Cache-Control"), "no-store") << c.name;
      EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff") << c.name;
      // An SVG can carry scripts and may be opened as a page of its own. This policy allows inline
      // styles but no script.
      EXPECT_EQ(w.GetHeader("Content-Security-Policy"),
                "default-src 'none'; style-src 'unsafe-inline'; sandbox")
          << c.name;
    } else {
      EXPECT_NE(Body(w).value("error", "").find(c.error), std::string::npos)
          << c.name << ": " << w.body();
    }
  }

  // The page fetch: iLink headers, the service as referer; the picture: the page as referer
  // and the page's cookie.
  auto requests = up.requests();
  // Both pointers lead into `requests`, which has to stay alive and unchanged while they are used.
  const RecordedRequest* page = nullptr;
  const RecordedRequest* picture = nullptr;
  for (const auto& r : requests) {
    if (r.path == "/page/og" && !page) page = &r;
    if (r.path == "/page/qr/code.png" && !picture) picture = &r;
  }
  ASSERT_TRUE(page && picture);
  EXPECT_EQ(page->Header("Referer"), fake_.url() + "/");
  EXPECT_EQ(page->Header("Accept"),
            "image/avif,image/webp,image/apng,image/svg+xml,image/*,text/html,*/*;q=0.8");
  EXPECT_NE(page->Header("User-Agent").find("Quarn-Serve"), std::string::npos);
  EXPECT_TRUE(page->HasHeader("iLink-App-Id"));
  EXPECT_EQ(picture->Header("Referer"), up.url("/page/og"));
  // Only the name and value come back; the Path attribute belongs to Set-Cookie alone.
  EXPECT_EQ(picture->Header("Cookie"), "qs=1");
  for (const auto& r : requests) EXPECT_NE(r.path, "/etc/passwd");

  // The same image as JSON.
  {
    std::lock_guard lock(session->mu);
    session->qrContent = "data:image/jpeg;base64," + Base64Encode(kJPEGBytes);
  }
  auto json = QR("format=base64");
  ASSERT_EQ(json.code(), 200);
  EXPECT_EQ(Body(json)["contentType"], "image/jpeg");
  EXPECT_EQ(Body(json)["base64"], Base64Encode(kJPEGBytes));
  EXPECT_EQ(Body(json)["dataUrl"], "data:image/jpeg;base64," + Base64Encode(kJPEGBytes));
}

TEST(WechatQROpenURL, LinkForEachForm) {
  const std::string qr = "/api/channels/wechat/login/qr?ts=5";
  // "QUJD" decodes as Base64 and is taken for a PNG, while text that does not decode, or is blank,
  // falls back to the server's own QR route.
  const std::pair<std::string, std::string> cases[] = {
      {" //h/x.png ", "https://h/x.png"},
      {"https://h/x", "https://h/x"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"QUJD", "data:image/png;base64,QUJD"},
      {"not base64!", qr},
      {"  ", qr},
  };
  for (const auto& [content, want] : cases) EXPECT_EQ(qrOpenURL(content, qr), want) << content;
  // Without a comma there is no place where the data begins, so this is an error and not an empty
  // image.
  auto bad = decodeInlineQR("data:image/png;base64");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid QR data URL");
  // Neither a type nor padding is given: "QUI" still decodes to "AB", and the type falls back to
  // image/png.
  auto unpadded = decodeInlineQR("data:;base64,QUI");
  ASSERT_TRUE(unpadded) << unpadded.error().message();
  EXPECT_EQ(unpadded->bytes, "AB");
  EXPECT_EQ(unpadded->contentType, "image/png");
  auto none = extractQRCodeImageURL("<p>nothing here</p>", "http://h/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no QR image found");
}

}  // namespace
}  // namespace quarn::serve::runtime
