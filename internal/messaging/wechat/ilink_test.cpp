/*
 * Checks the iLink client in two ways: network calls run against a local HTTP server or a port
 * nobody listens on, and the URL, version, id and message builders are called directly. The
 * network tests pin how a failure is classified: an answer from the service becomes an APIError,
 * an unreadable answer a decode error, and a connection failure a transport error that says
 * whether the request went out. Where a rule has several variants, a table of cases runs through
 * one loop, and the case name, input or a related detail is streamed into most assertions so that
 * a failure points to its row.
 */
#include "internal/messaging/wechat/ilink.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/util/crypto.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::messaging::wechat {
namespace {

using testsupport::HttpTestServer;

// A 200 status alone does not make a call succeed: a non-zero `ret` or `errcode` in the body fails
// it too. Conversely, a 403 fails even when its body says `"ret":0`.
TEST(ILinkClient, ReplyErrorsBecomeAPIErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int http;
    int64_t code;
    std::string message;
  };
  // Without an `errmsg` the message falls back to the code, as in "ret=-14", and a non-200 answer
  // keeps its raw body. The second row therefore reads in full "ilink api: busy (http=200,
  // errcode=5)", with 5 taken from `errcode` although `ret` is 3.
  const Case cases[] = {
      {"session expired in a 200", 200, R"({"ret":-14})", 200, -14, "ret=-14"},
      {"errcode wins over ret", 200, R"({"ret":3,"errcode":5,"errmsg":"busy"})", 200, 5, "busy"},
      {"http error keeps its body", 500, "upstream exploded", 500, 0, "upstream exploded"},
      {"4xx whatever it says", 403, R"({"ret":0})", 403, 0, R"({"ret":0})"},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    server.On("POST", "/ilink/bot/sendmessage", testsupport::Text(c.status, c.body));
    Client client(std::make_shared<HttpClient>(), server.url());
    // The base URL is passed again here because SendMessage takes it per call; the one given to
    // the constructor is where logins go.
    auto st =
        client.SendMessage(Context::Background(), server.url(), "tok", ordered_json::object());
    ASSERT_FALSE(st) << c.name;
    const APIError* api = FindAPIError(st.error());
    ASSERT_NE(api, nullptr) << c.name << ": " << st.error().message();
    EXPECT_EQ(api->HTTPStatus, c.http) << c.name;
    EXPECT_EQ(api->ErrCode, c.code) << c.name;
    EXPECT_EQ(api->Message, c.message) << c.name;
    EXPECT_EQ(api->IsSessionExpired(), c.code == -14) << c.name;
    EXPECT_EQ(st.error().message(), "ilink api: " + c.message + " (http=" + std::to_string(c.http) +
                                        ", errcode=" + std::to_string(c.code) + ")");
  }
}

// An empty body under status 200 must not pass for a delivered message. The error carries no
// APIError, since the service reported no failure of its own, and the endpoint in its text shows
// which call it came from.
TEST(ILinkClient, EmptySuccessBodyIsADecodeError) {
  HttpTestServer server;
  server.On("POST", "/ilink/bot/sendmessage", testsupport::Text(200, ""));
  Client client(std::make_shared<HttpClient>(), server.url());
  auto st = client.SendMessage(Context::Background(), server.url(), "tok", ordered_json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(FindAPIError(st.error()), nullptr);
  EXPECT_TRUE(st.error().message().starts_with("ilink/bot/sendmessage decode response: "))
      << st.error().message();
}

TEST(ILinkClient, EndpointJoin) {
  struct Case {
    const char* base;
    const char* want;
  };
  // Surrounding spaces are trimmed, the base's query is dropped and any run of trailing slashes
  // shrinks to one. The third row turns "/p//?drop=1" into "/p/" before the endpoint is added.
  const Case cases[] = {
      {"https://h.example/api/", "https://h.example/api/ilink/bot/getupdates"},
      {"https://h.example", "https://h.example/ilink/bot/getupdates"},
      {"https://h.example/p//?drop=1", "https://h.example/p/ilink/bot/getupdates"},
      {"  http://127.0.0.1:9/  ", "http://127.0.0.1:9/ilink/bot/getupdates"},
  };
  for (const auto& c : cases) {
    auto url = EndpointURL(c.base, "/ilink/bot/getupdates");
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(*url, c.want) << c.base;
  }
  // Only the base loses its query: "x=1" goes, while "qrcode=a+b" belongs to the endpoint and
  // stays as it was escaped. An endpoint without a leading slash gets one.
  auto with_query =
      EndpointURL("https://h.example/a?x=1", "ilink/bot/get_qrcode_status?qrcode=a+b");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(*with_query, "https://h.example/a/ilink/bot/get_qrcode_status?qrcode=a+b");
  auto bad = EndpointURL("no-scheme", "/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid iLink base URL: missing scheme or host");
}

TEST(ILinkClient, VersionsAndBaseInfo) {
  struct Case {
    const char* version;
    const char* agent;
    int code;
    const char* channel;
  };
  // The first row gives 2*65536 + 0*256 + 7 = 131079, with the "-rc1" suffix ignored. A minor of
  // 256 would overflow its place, as 1.256.0 would yield 131072, the code of 2.0.0, so it counts
  // as unparsable and gets 256. The channel keeps odd numeric text such as "1.2" but replaces
  // "unknown" and blanks with "0.1.0".
  const Case cases[] = {
      {"v2.0.7-rc1", "Quarn/2.0.7", 2 * 65536 + 7, "v2.0.7-rc1"},
      {"1.256.0", "Quarn", 256, "1.256.0"},
      {"1.2", "Quarn", 256, "1.2"},
      {"unknown", "Quarn", 256, "0.1.0"},
      {"  ", "Quarn", 256, "0.1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientVersionCode(c.version), c.code) << c.version;
    ordered_json info = BaseInfo(c.version);
    EXPECT_EQ(info["bot_agent"], c.agent) << c.version;
    EXPECT_EQ(info["channel_version"], c.channel) << c.version;
  }
}

TEST(ILinkClient, ClientIDs) {
  // The fixed 4 and the [89ab] class are the version and variant digits of a version 4 UUID.
  // Stable ids must have this shape as well, although they are derived from a key.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // Keys are trimmed before use, so stray whitespace cannot give one operation two ids, while a
  // different suffix such as ":1" must give another id.
  EXPECT_EQ(StableClientID("op-1:0"), StableClientID("  op-1:0\n"));
  EXPECT_NE(StableClientID("op-1:0"), StableClientID("op-1:1"));
  EXPECT_TRUE(std::regex_match(StableClientID("x"), uuid)) << StableClientID("x");
  std::set<std::string> seen;
  // A blank client id asks for a random one, so four builds with the same arguments must yield
  // four different ids.
  for (int i = 0; i < 4; ++i) {
    ordered_json m = BuildTextMessageWithClientID("me", "you", "ctx", "hi", "  ");
    std::string id = m["client_id"];
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 4u);
  ordered_json fixed = BuildTextMessageWithClientID("me", "you", "ctx", "hi", " abc ");
  EXPECT_EQ(fixed["client_id"], "abc");
  EXPECT_EQ(fixed["message_type"], 2);
  EXPECT_EQ(fixed["item_list"][0]["text_item"]["text"], "hi");
}

TEST(ILinkClient, MediaItems) {
  // The raw size of 16 and the ciphertext size of 32 differ on purpose: an image reports the
  // encrypted size as a number, a file the raw size as a string, and mixing them up would show
  // here.
  UploadedMedia m{"fk", "dl-fk", "00112233445566778899aabbccddeeff", 16, 32};
  auto image = BuildMediaItem(kItemImage, m, "a.png");
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)["image_item"]["mid_size"], 32);
  // The wire key is Base64 over the 32 hex characters, not over the 16 bytes they stand for.
  EXPECT_EQ((*image)["image_item"]["media"]["aes_key"], Base64Encode(m.AESKeyHex));
  auto file = BuildMediaItem(kItemFile, m, "a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["file_item"]["len"], "16");
  auto voice = BuildMediaItem(kItemVoice, m, "");
  ASSERT_FALSE(voice);
  EXPECT_EQ(voice.error().message(), "unsupported outbound WeChat media kind 3");
  // A blank download reference counts as missing, so no message item is built that the receiver
  // could not resolve.
  m.DownloadEncryptedParam = " ";
  auto incomplete = BuildMediaItem(kItemImage, m, "");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "wechat media provider state is incomplete");
}

TEST(ILinkClient, PostsCarryCanonicalHeadersAndAFreshUIN) {
  HttpTestServer server;
  server.On("POST", "/ilink/bot/msg/notifystart", testsupport::Json(200, R"({"ret":0})"));
  Client client(std::make_shared<HttpClient>(), server.url());
  ASSERT_TRUE(client.NotifyStart(Context::Background(), server.url(), "secret-token"));
  // The second identical call exists only to compare the two `X-Wechat-Uin` values, which must
  // change from request to request.
  ASSERT_TRUE(client.NotifyStart(Context::Background(), server.url(), "secret-token"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> names;
  // The lookup in this set is case-sensitive, so the spelling of each header name is checked as
  // well as its presence.
  for (const auto& [name, value] : reqs[0].headers) names.insert(name);
  for (const char* want : {"Ilink-App-Id", "Ilink-App-Clientversion", "Authorizationtype",
                           "Authorization", "X-Wechat-Uin", "Content-Type"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer secret-token");
  EXPECT_NE(reqs[0].Header("X-Wechat-Uin"), reqs[1].Header("X-Wechat-Uin"));
  auto uin = Base64Decode(reqs[0].Header("X-Wechat-Uin"));
  ASSERT_TRUE(uin);
  EXPECT_TRUE(std::regex_match(*uin, std::regex("^[0-9]+$"))) << *uin;
  auto body = ParseJSON(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_TRUE((*body)["base_info"].contains("bot_agent"));
}

// Two endings of a long poll are told apart: its own time-out means there was no news and hands
// back the cursor unchanged, so the next poll resumes at the same place, whereas a cancelled
// context is an error.
TEST(ILinkClient, LongPollOwnDeadlineIsAnEmptySuccess) {
  HttpTestServer server;
  server.On("POST", "/ilink/bot/getupdates", testsupport::Stall());
  Client client(std::make_shared<HttpClient>(), server.url());
  auto resp = client.GetUpdatesWithTimeout(Context::Background(), server.url(), "t", "cur-7",
                                           std::chrono::milliseconds(300));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->Msgs.empty());
  EXPECT_EQ(resp->GetUpdatesBuf, "cur-7");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel comes after 200 ms against a poll limit of 30 s, so the context is what ends this
  // call.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto cancelled =
      client.GetUpdatesWithTimeout(ctx, server.url(), "t", "cur-7", std::chrono::seconds(30));
  // Join before asserting: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsError(cancelled.error(), kCanceled)) << cancelled.error().message();
}

TEST(ILinkClient, RefusedConnectionIsMarkedNotSent) {
  uint16_t port;
  {
    // The server lives only long enough to obtain a port number; once this scope closes, nothing
    // listens there and the connection is refused.
    HttpTestServer gone;
    port = gone.port();
  }
  Client client(std::make_shared<HttpClient>());
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto st = client.SendMessage(Context::Background(), url, "t", ordered_json::object());
  ASSERT_FALSE(st);
  const auto* transport = st.error().As<HttpTransportError>();
  ASSERT_NE(transport, nullptr) << st.error().message();
  // With no connection the message cannot have reached the service, so a caller may send it again
  // without risking a duplicate.
  EXPECT_TRUE(transport->not_sent);
}

// The test server speaks plain http, so one and the same redirect is followed by default and
// refused once `https_only_redirects` is set.
TEST(ILinkClient, HandedOverURLsRedirectOnlyToHttps) {
  HttpTestServer server;
  server.On("GET", "/start", testsupport::Redirect(302, server.url("/end")));
  server.On("GET", "/end", testsupport::Text(200, "reached"));
  HttpClient http;
  HttpRequest req;
  req.url = server.url("/start");
  auto followed = http.Do(Context::Background(), req);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "reached");
  req.https_only_redirects = true;
  auto refused = http.Do(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("redirect to a non-https location"), std::string::npos)
      << refused.error().message();
  // The redirect proves the server saw the request.
  const auto* transport = refused.error().As<HttpTransportError>();
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->not_sent);
}

}  // namespace
}  // namespace quarn::messaging::wechat
