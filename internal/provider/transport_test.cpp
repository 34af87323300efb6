/*
 * Exercises the provider's HTTP layer against real local servers: how clients are built from a
 * proxy setting, how configured headers are merged into a request, and how the idle guard treats a
 * streamed body. Each server-backed test scripts its own HttpTestServer and then checks either
 * what the server recorded or what the body reader returned. OpenBody is the shared route for the
 * streaming cases, going from transport through body adapter to idle guard.
 */
#include "internal/provider/transport.hpp"

#include <gtest/gtest.h>

#include "internal/provider/retry.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::provider {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// Both factories run over the same table, so the streaming and the plain client must accept and
// reject the same proxy strings with the same message.
TEST(HTTPClients, ProxyURLsMustNameSchemeAndHost) {
  struct Case {
    std::string proxy;
    std::string error;  // empty: accepted
  };
  // Blank text means no proxy, and spaces around a URL are accepted. "proxy.example:3128" fails
  // although it looks usable, because it names no scheme.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" http://127.0.0.1:3128 ", ""},
      {"proxy.example:3128", "proxy URL must include scheme and host"},
      {"/just/a/path", "proxy URL must include scheme and host"},
      {"http://p:x/", "parse \"http://p:x/\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    auto stream = NewStreamHTTPClientWithOptions(c.proxy, false);
    auto plain = NewHTTPClientWithOptions(5s, c.proxy, true);
    if (c.error.empty()) {
      ASSERT_TRUE(stream) << c.proxy;
      ASSERT_TRUE(plain) << c.proxy;
      EXPECT_EQ((*stream)->timeouts().header, 120s);
      EXPECT_EQ((*stream)->timeouts().connect, 30s);
      // A total of zero leaves a long stream without an overall deadline; the plain client keeps
      // the 5s it was given.
      EXPECT_EQ((*stream)->timeouts().total, 0ms);
      EXPECT_EQ((*plain)->timeouts().total, 5s);
      EXPECT_TRUE((*plain)->force_http11());
      continue;
    }
    ASSERT_FALSE(stream) << c.proxy;
    EXPECT_EQ(stream.error().message(), c.error);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), c.error);
  }
}

TEST(HTTPClients, AConfiguredProxyCarriesEveryRequest) {
  HttpTestServer proxy;
  proxy.Enqueue(testsupport::Text(200, "via proxy"));
  auto client = NewStreamHTTPClientWithOptions(proxy.url(), false);
  ASSERT_TRUE(client);
  HttpRequest req;
  // The ".invalid" domain never resolves, so an answer can only have come through the proxy.
  req.url = "http://api.invalid/v1/models";
  auto resp = (*client)->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "via proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A plain HTTP request to a proxy carries the whole URL as its target, not just the path.
  EXPECT_EQ(seen[0].target, "http://api.invalid/v1/models");
}

TEST(ApplyHeaders, ConfiguredNamesReplaceEarlierValues) {
  HttpTestServer server;
  server.On("GET", "/h", testsupport::Text(200, "ok"));
  HttpRequest req;
  req.url = server.url("/h");
  req.headers.Set("User-Agent", "Loomcrafts Client/1");
  req.headers.Set("X-Keep", "1");
  // Covers three rules at once: names match without regard to case, a blank name is dropped, and
  // spaces around a name are trimmed.
  ApplyHeaders(req, {{"user-agent", "mine/2"}, {"   ", "dropped"}, {" x-extra ", "v"}});
  EXPECT_EQ(req.headers.Values("User-Agent"), std::vector<std::string>{"mine/2"});
  // User-Agent, X-Keep and the new x-extra make three; a duplicate User-Agent or the blank name
  // would make more.
  EXPECT_EQ(req.headers.size(), 3u);
  Transport transport;
  ASSERT_TRUE(transport.Do(Context::Background(), req));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.Header("User-Agent"), "mine/2");
  EXPECT_EQ(seen.Header("X-Extra"), "v");
  EXPECT_EQ(seen.Header("X-Keep"), "1");
}

// A streamed body from the test server, through the idle guard.
std::unique_ptr<ReadCloser> OpenBody(HttpTestServer& server, std::chrono::nanoseconds idle) {
  Transport transport;
  HttpRequest req;
  req.url = server.url("/s");
  auto stream = transport.Stream(Context::Background(), req);
  EXPECT_TRUE(stream) << stream.error().message();
  return NewIdleTimeoutReadCloser(NewHTTPBody(std::move(*stream)), idle);
}

TEST(IdleTimeout, AStalledBodyFailsWithTheDeadlineError) {
  HttpTestServer server;
  server.On("GET", "/s", [](const RecordedRequest&, ResponseWriter& w) {
    w.Write("first");
    w.StallForever();
  });
  auto body = OpenBody(server, 200ms);
  char buf[64];
  auto first = body->Read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "first");
  auto started = std::chrono::steady_clock::now();
  auto stalled = body->Read(buf);
  ASSERT_FALSE(stalled);
  // The generous bound tolerates a slow machine, yet still shows that the read ended instead of
  // hanging with the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stalled.error().message(), "context deadline exceeded");
  EXPECT_TRUE(IsStreamTimeoutError(stalled.error()));
  EXPECT_TRUE(IsRetryable(stalled.error(), 0));
  auto again = body->Read(buf);  // every later read that yields nothing says the same
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "context deadline exceeded");
  body->Close();
}

TEST(IdleTimeout, DataArrivingInTimeKeepsTheStreamAlive) {
  HttpTestServer server;
  server.On("GET", "/s", [](const RecordedRequest&, ResponseWriter& w) {
    // The gaps of about 50ms are far below the 2s limit, and the loop ends early once a write or
    // sleep reports failure.
    for (int i = 0; i < 5 && w.Write("x") && w.Sleep(50ms); ++i) {
    }
  });
  auto body = OpenBody(server, 2s);
  std::string got;
  char buf[16];
  for (;;) {
    auto n = body->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    // Zero bytes without an error marks the end of the stream. One read may return several writes
    // together, so only the joined text is compared.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "xxxxx");
}

TEST(IdleTimeout, NoLimitOrNoBodyReturnsItUnchanged) {
  auto body = NewStringBody("abc");
  // Kept for the identity check, since `body` is empty after the move.
  ReadCloser* raw = body.get();
  auto same = NewIdleTimeoutReadCloser(std::move(body), std::chrono::nanoseconds(0));
  EXPECT_EQ(same.get(), raw);
  EXPECT_EQ(NewIdleTimeoutReadCloser(nullptr, 1s), nullptr);
}

}  // namespace
}  // namespace quarn::provider
