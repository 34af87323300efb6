/*
 * Drives the HTTP client against a loopback server that the tests script themselves. Fixture tests
 * register handlers by method and path, then send a request through Do, which returns the whole
 * response, or Stream, which returns a body to be read in pieces. They check the result or its
 * error and, in several cases, what the server recorded on its side. The process environment and
 * the default User-Agent hook are shared by the whole process, so tests that change them put them
 * back. The last tests need no server and check the URL, proxy and header helpers directly.
 */
#include "internal/util/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "internal/util/crypto.hpp"
#include "internal/util/sse.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/free_port.hpp"
#include "testsupport/http_server.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::Redirect;
using testsupport::ResponseWriter;
using testsupport::SseFrame;

// Sets (or with nullptr unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // The name pointer is kept, not copied, so it must outlive this object; the tests pass string
  // literals. The value is needed only during the call, because setenv copies it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable changes, since the pointer from
    // getenv may stop being valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the earlier state, keeping "was unset" apart from "was empty". Nested objects unwind
  // in reverse order, so a test's own proxy setting gives way to the fixture's cleared state
  // before the fixture restores the machine's value.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable did not exist, in which case the destructor unsets it instead of
  // writing an empty string.
  std::optional<std::string> old_;
};

// Clears every proxy variable so the machine's settings cannot reach a test.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
};

// Sets the URL alone and leaves every other field at its default. The default method reaches
// handlers registered for GET; tests that need another one assign it afterwards.
HttpRequest Get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

// Gives the transport details attached to an error. If there are none, the test is marked failed
// but goes on with a default payload, which is static so that the returned reference stays valid.
const HttpTransportError& Transport(const Error& err) {
  static const HttpTransportError none{};
  const auto* t = err.As<HttpTransportError>();
  EXPECT_NE(t, nullptr) << "no transport payload on: " << err.message();
  return t ? *t : none;
}

class HttpTest : public ::testing::Test {
 protected:
  // Member order matters: the proxy variables are cleared before the server and the client are
  // built, and restored only after both are destroyed.
  NoProxyEnv env_;
  HttpTestServer server_;
  HttpClient client_;
};

// A process that ends while the preloader still sets up libcurl and its TLS library.
const bool kPreloadThenExit = testsupport::RegisterChildRole("preload-then-exit", [](auto& args) {
  InitCrypto();
  PreloadHttpClient();
  // The argument is the delay in microseconds. It is the only thing that varies between runs, and
  // it decides how far the preload has got when the process exits.
  std::this_thread::sleep_for(std::chrono::microseconds(std::stoi(args.at(0))));
  std::exit(0);  // through the exit handlers, as an early error return from main does
  // Never reached, since std::exit does not return; it gives the lambda its int return type.
  return 0;
});

TEST(HttpPreload, AnExitWhileTheLibrariesLoadEndsCleanly) {
  // Exits spread over the libraries' set-up, so that some land in its middle.
  for (int i = 0; i < 30; ++i) {
    // The delay grows by one millisecond a run, from 0 for i = 0 to 29000 microseconds for i = 29.
    auto child = testsupport::SelfChild::Start("preload-then-exit", {std::to_string(i * 1000)});
    ASSERT_TRUE(child) << child.error().message();
    auto code = (*child)->Wait();
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, 0) << "run " << i << ":\n" << (*child)->Output();
  }
}

TEST_F(HttpTest, RequestAndResponseCarryHeadersAndBody) {
  server_.On("POST", "/v1/echo", [](const RecordedRequest& r, ResponseWriter& w) {
    w.Respond(201, "got:" + r.body,
              {{"X-Reply", "one"}, {"x-reply", "two"}, {"Content-Type", "text/plain"}});
  });
  // The hook is set outside the client and supplies the User-Agent of a request that brings none,
  // as the first request here does.
  SetDefaultUserAgent([] { return std::string("quarn-test/1"); });

  HttpRequest req;
  req.method = "POST";
  req.url = server_.url("/v1/echo?trace=1");
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("X-Custom", "a b");
  // An empty value needs care with libcurl, which takes a plain "Name:" entry as an order to leave
  // that header out. The server must still see this one.
  req.headers.Add("X-Empty", "");
  req.body = R"({"q":1})";
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(got:{"q":1})");
  EXPECT_EQ(resp->headers.Get("X-REPLY"), "one");
  // Both spellings count as the same header: Get gives the first value, Values gives all of them
  // in the order received.
  EXPECT_THAT(resp->headers.Values("x-reply"), ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(resp->headers.Get("content-type"), "text/plain");
  EXPECT_FALSE(resp->headers.Has("X-Missing"));

  // A caller's User-Agent wins over the hook.
  HttpRequest second = Get(server_.url("/v1/echo"));
  second.method = "POST";
  second.headers.Add("User-Agent", "mine/2");
  auto resp2 = client_.Do(Context::Background(), second);
  // Cleared before the next assertion, because a failed ASSERT leaves the test at once and the
  // hook would then stay set for later tests.
  SetDefaultUserAgent(nullptr);
  ASSERT_TRUE(resp2) << resp2.error().message();

  auto got = server_.requests();
  ASSERT_EQ(got.size(), 2u);
  const RecordedRequest& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/echo?trace=1");
  EXPECT_EQ(r.query, "trace=1");
  EXPECT_EQ(r.body, R"({"q":1})");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("X-Custom"), "a b");
  EXPECT_TRUE(r.HasHeader("X-Empty"));
  // The body {"q":1} is 7 bytes long.
  EXPECT_EQ(r.Header("Content-Length"), "7");
  EXPECT_EQ(r.Header("User-Agent"), "quarn-test/1");
  EXPECT_FALSE(r.HasHeader("Accept")) << "no transport defaults beyond what was asked";
  EXPECT_FALSE(r.HasHeader("Expect"));
  EXPECT_EQ(got[1].Header("User-Agent"), "mine/2");
  EXPECT_FALSE(got[1].HasHeader("Content-Type")) << "no form type added to a bare POST";
  EXPECT_EQ(got[1].connection, got[0].connection) << "the connection is reused";
}

// A Result holds an error only when the exchange itself fails. A 503 that arrives complete is a
// success at this level, and the caller must look at the status.
TEST_F(HttpTest, ErrorStatusIsAResponseNotAnError) {
  server_.On("GET", "/busy", testsupport::Json(503, R"({"error":"overloaded"})"));
  auto resp = client_.Do(Context::Background(), Get(server_.url("/busy")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, R"({"error":"overloaded"})");
}

TEST_F(HttpTest, GzipBodyIsDecoded) {
  std::string text(20000, 'x');
  // The reply depends on whether the client offered gzip, so the "plain:" prefix shows which
  // branch ran. Without it, a decoded body and one never compressed would look the same.
  server_.On("GET", "/z", [&](const RecordedRequest& r, ResponseWriter& w) {
    if (r.Header("Accept-Encoding").find("gzip") == std::string::npos) {
      w.Respond(200, "plain:" + text);
      return;
    }
    w.Respond(200, testsupport::Gzip(text), {{"Content-Encoding", "gzip"}});
  });
  auto resp = client_.Do(Context::Background(), Get(server_.url("/z")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, text);

  HttpRequest plain = Get(server_.url("/z"));
  plain.accept_gzip = false;
  resp = client_.Do(Context::Background(), plain);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "plain:" + text);
}

// Redirects keep credentials only on the origin of the first request. Origins compare by
// scheme, host and port, so a second server on 127.0.0.1 counts as another host.
TEST_F(HttpTest, RedirectKeepsCredentialsOnlyOnTheSameOrigin) {
  HttpTestServer other;
  other.On("GET", "/landing", testsupport::Text(200, "other"));
  // The chain is POST /start, then POST /same on this server after the 307, then GET /landing on
  // the other server after the 303. It crosses one hop within the origin and one that leaves it.
  server_.On("POST", "/start", Redirect(307, "/same"));
  server_.On("POST", "/same", Redirect(303, other.url("/landing")));

  HttpRequest req = Get(server_.url("/start"));
  req.method = "POST";
  req.body = "payload";
  req.headers.Add("Content-Type", "text/plain");
  req.headers.Add("Authorization", "Bearer secret");
  // This header is held back on the later hop because the caller marked it sensitive. X-Api-Key
  // below carries no such mark and is still dropped there, while X-Trace goes through.
  req.headers.Add("X-Session-Key", "k1", /*sensitive=*/true);
  req.headers.Add("X-Api-Key", "k2");
  req.headers.Add("X-Trace", "t1");
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "other");
  // The response reports the address that finally answered, not the one first asked for.
  EXPECT_EQ(resp->url, other.url("/landing"));

  auto here = server_.requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1].path, "/same");
  EXPECT_EQ(here[1].method, "POST") << "307 keeps the method";
  EXPECT_EQ(here[1].body, "payload") << "307 keeps the body";
  EXPECT_EQ(here[1].Header("Authorization"), "Bearer secret");
  EXPECT_EQ(here[1].Header("X-Session-Key"), "k1");

  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].method, "GET") << "303 turns a POST into a GET";
  EXPECT_EQ(there[0].body, "");
  EXPECT_FALSE(there[0].HasHeader("Authorization"));
  EXPECT_FALSE(there[0].HasHeader("X-Session-Key"));
  EXPECT_FALSE(there[0].HasHeader("X-Api-Key"));
  EXPECT_EQ(there[0].Header("X-Trace"), "t1");
}

TEST_F(HttpTest, RedirectLimitAndOptOut) {
  server_.On("GET", "/loop", Redirect(302, "/loop"));
  auto resp = client_.Do(Context::Background(), Get(server_.url("/loop")));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("stopped after 10 redirects"));
  // Ten redirects are followed, so the server sees the first request plus ten more; the eleventh
  // 302 ends the call with the error.
  EXPECT_EQ(server_.request_count(), 11u);

  HttpRequest once = Get(server_.url("/loop"));
  // With following turned off the 302 is returned as an ordinary response, and its Location header
  // is left for the caller to use.
  once.follow_redirects = false;
  resp = client_.Do(Context::Background(), once);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/loop");
}

// A jar keeps what a redirect's response set for the next hop and the next request that
// shares it; without one, nothing is kept.
TEST_F(HttpTest, CookieJarCarriesCookiesAcrossHopsAndRequests) {
  server_.On("GET", "/login", [](const RecordedRequest&, ResponseWriter& w) {
    // The cookie arrives on the redirect itself, so /page can echo it only if the jar is updated
    // before the next hop is sent.
    w.Respond(302, "", {{"Location", "/page"}, {"Set-Cookie", "sid=abc; Path=/"}});
  });
  server_.On("GET", "/page", [](const RecordedRequest& r, ResponseWriter& w) {
    w.Respond(200, r.Header("Cookie"));
  });
  auto jar = std::make_shared<HttpCookieJar>();
  HttpRequest first = Get(server_.url("/login"));
  first.cookies = jar;
  auto resp = client_.Do(Context::Background(), first);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "sid=abc");
  HttpRequest again = Get(server_.url("/page"));
  again.cookies = jar;
  resp = client_.Do(Context::Background(), again);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "sid=abc");

  // The pooled connection handles no longer hold the jar.
  for (const char* path : {"/login", "/page"}) {
    // Without a jar, /login still redirects to /page, so both paths end with the echoed Cookie
    // header. An empty body shows that the cookie came neither from the earlier requests nor from
    // the hop just made.
    resp = client_.Do(Context::Background(), Get(server_.url(path)));
    ASSERT_TRUE(resp) << resp.error().message();
    if (resp->status == 200) {
      EXPECT_EQ(resp->body, "") << path;
    }
  }
}

TEST_F(HttpTest, StreamsServerSentEventsAsTheyArrive) {
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future().share();
  server_.On("POST", "/sse", [&](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(SseFrame(R"({"n":1})", "delta"));
    // The rest only once the client has shown it got the first event: proves streaming.
    if (first_seen_future.wait_for(5s) != std::future_status::ready) return;
    w.Write("data: {\"n\":");  // one event split across chunks
    // The second event ends with CRLF line ends although the others use LF. The keep-alive line is
    // an SSE comment with no data, so it must yield no event, and the third Next goes straight to
    // the two data lines.
    w.Write("2}\r\n\r\n: keep-alive\n\n");
    w.Write("data: line one\ndata: line two\n\n");
  });
  HttpRequest req = Get(server_.url("/sse"));
  req.method = "POST";
  auto stream = client_.Stream(Context::Background(), req);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ((*stream)->headers().Get("content-type"), "text/event-stream");

  SseReader reader(**stream);
  SseEvent ev;
  // Next has three outcomes: an error, false for the end of the stream, and true when ev has been
  // filled. That is why both the Result and its value are checked.
  auto next = reader.Next(ev);
  ASSERT_TRUE(next && *next) << (next ? "end" : next.error().message());
  EXPECT_EQ(ev.event, "delta");
  EXPECT_EQ(ev.data, R"({"n":1})");
  // Releases the handler, which has sent nothing after the first event until now. A client that
  // held events back until the body ended would run into the handler's five-second limit instead.
  first_seen.set_value();

  next = reader.Next(ev);
  ASSERT_TRUE(next && *next);
  // The name "delta" belonged to the first event only and must not linger in the reused ev.
  EXPECT_EQ(ev.event, "");
  EXPECT_EQ(ev.data, R"({"n":2})");
  next = reader.Next(ev);
  ASSERT_TRUE(next && *next);
  // Several data lines of one event are joined with a newline, with none after the last.
  EXPECT_EQ(ev.data, "line one\nline two");
  next = reader.Next(ev);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(*next);
  EXPECT_FALSE(reader.EndedMidEvent());
}

TEST_F(HttpTest, ReadLineSplitsLfAndCrlfAndKeepsALastUnterminatedLine) {
  server_.On("GET", "/lines", [](const RecordedRequest&, ResponseWriter& w) {
    // The writes split lines at awkward places: "be" and "ta" form one line, "gam" and "ma"
    // another. The two newlines after "beta" give an empty line, and "gamma" ends with the body
    // instead of a newline.
    w.Write("alpha\r\nbe");
    w.Write("ta\n\ngam");
    w.Write("ma");
  });
  auto stream = client_.Stream(Context::Background(), Get(server_.url("/lines")));
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    auto more = (*stream)->ReadLine(line);
    ASSERT_TRUE(more) << more.error().message();
    // False means that no line was left. The unterminated "gamma" therefore comes back with true
    // first, and the end shows up on the following call.
    if (!*more) break;
    lines.push_back(line);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("alpha", "beta", "", "gamma"));
}

TEST_F(HttpTest, LineReadsBlockReadsAndLimitedReadsShareOneBuffer) {
  server_.On("GET", "/mixed", testsupport::Text(200, "head\nrest-of-body-0123456789"));
  auto stream = client_.Stream(Context::Background(), Get(server_.url("/mixed")));
  ASSERT_TRUE(stream) << stream.error().message();
  HttpStream& s = **stream;
  std::string line;
  // Each call continues where the one before stopped. ReadLine consumes "head" and its newline,
  // Read takes "rest", ReadAll(5) takes "-of-b", and the last ReadAll gets what remains, even if
  // the client had already buffered the whole body during the first call.
  ASSERT_TRUE(*s.ReadLine(line));
  EXPECT_EQ(line, "head");
  char four[4];
  ASSERT_EQ(*s.Read(four), 4u);
  EXPECT_EQ(std::string_view(four, 4), "rest");
  EXPECT_EQ(*s.ReadAll(5), "-of-b") << "a limit leaves the rest unread";
  EXPECT_EQ(*s.ReadAll(), "ody-0123456789");
  EXPECT_EQ(*s.Read(four), 0u);
}

// The reader falls far behind a fast server: the transfer pauses with a full buffer and
// resumes, and no byte is lost, doubled or reordered. Paused time is not idle time.
TEST_F(HttpTest, SlowReaderGetsEveryByteAndPausedTimeIsNotIdle) {
  // 96 chunks of 64 KiB make 6 MiB in all, which is meant to be far more than the client buffers
  // while nobody reads.
  constexpr int kChunks = 96;
  constexpr size_t kChunkSize = 64 * 1024;
  // Made before the request, so the server is never slow to write.
  std::vector<std::string> chunks(kChunks, std::string(kChunkSize, '\0'));
  for (int i = 0; i < kChunks; ++i) {
    // Each chunk starts at another point of a 251-byte cycle: chunk 0 at 0, chunk 1 at 31, chunk 2
    // at 62. As 251 is prime, no two of the 96 chunks start alike, so swapped or repeated chunks
    // show up in the comparison.
    for (size_t j = 0; j < kChunkSize; ++j) chunks[i][j] = char((i * 31 + j) % 251);
  }
  server_.On("GET", "/big", [&](const RecordedRequest&, ResponseWriter& w) {
    for (const auto& chunk : chunks) {
      if (!w.Write(chunk)) return;
    }
  });
  HttpRequest req = Get(server_.url("/big"));
  // Long enough for a loaded machine to schedule the server; the pause is three times longer.
  req.timeouts.idle = 400ms;
  auto stream = client_.Stream(Context::Background(), req);
  ASSERT_TRUE(stream) << stream.error().message();
  std::this_thread::sleep_for(1200ms);  // the buffer fills and the transfer pauses meanwhile
  auto body = (*stream)->ReadAll();
  ASSERT_TRUE(body) << body.error().message();
  ASSERT_EQ(body->size(), kChunks * kChunkSize);
  for (int i = 0; i < kChunks; ++i) {
    // Checking every 997th byte gives 66 samples a chunk, which is enough because a lost or
    // doubled byte shifts all the bytes after it.
    for (size_t j = 0; j < kChunkSize; j += 997) {
      ASSERT_EQ((*body)[i * kChunkSize + j], char((i * 31 + j) % 251)) << i << "/" << j;
    }
  }
}

TEST_F(HttpTest, TimeLimitsEndRequestsWithTimeoutErrors) {
  server_.On("GET", "/stall-headers", testsupport::Stall());
  server_.On("GET", "/late-headers",
             testsupport::Delayed(50ms, testsupport::Text(200, "late but in time")));
  server_.On("GET", "/stall-body", [](const RecordedRequest&, ResponseWriter& w) {
    // A Write with no WriteHead before it still sends response headers, so Stream returns
    // successfully and the stall is met while reading the body.
    w.Write("data: first\n\n");
    w.StallForever();
  });
  server_.On("GET", "/trickle", [](const RecordedRequest&, ResponseWriter& w) {
    // Data keeps coming every 10ms, so the body is never idle for long and only the limit on the
    // whole request can end it. The loop stops once a write or a sleep reports failure.
    while (w.Write("data: x\n\n") && w.Sleep(10ms)) {
    }
  });

  struct Case {
    const char* name;
    const char* path;
    HttpTimeouts limits;
    // Tells where the error must surface: from Stream itself, or from ReadAll after Stream has
    // already returned the headers.
    bool fails_before_headers;
    const char* text;
  };
  // Each object sets a single limit, so the timeout named in the message can only come from the
  // limit under test.
  HttpTimeouts header, idle, total;
  header.header = 150ms;
  idle.idle = 150ms;
  total.total = 250ms;
  const Case cases[] = {
      {"headers never come", "/stall-headers", header, true,
       "timeout awaiting response headers after 150ms"},
      {"body stalls", "/stall-body", idle, false, "read body: idle timeout after 150ms"},
      {"whole request too long", "/trickle", total, false,
       "read body: request timeout after 250ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Get(server_.url(c.path));
    req.timeouts = c.limits;
    auto stream = client_.Stream(Context::Background(), req);
    std::optional<Error> err;
    if (!stream) {
      err = stream.error();
    } else {
      auto body = (*stream)->ReadAll();
      if (!body) err = body.error();
      if (body) ADD_FAILURE() << "body ended cleanly";
    }
    ASSERT_TRUE(err);
    // The error must come from the expected stage, not merely carry the right words.
    EXPECT_EQ(!stream, c.fails_before_headers);
    EXPECT_THAT(err->message(), HasSubstr(c.text));
    EXPECT_THAT(err->message(), HasSubstr("timeout"));
    EXPECT_TRUE(Transport(*err).timeout);
    if (c.fails_before_headers) {
      // An error before the headers names the method and the URL, whereas one during the body
      // starts with "read body: ".
      EXPECT_THAT(err->message(), HasSubstr("GET " + server_.url(c.path)));
    }
  }

  // Within every limit: no error.
  HttpRequest req = Get(server_.url("/late-headers"));
  req.timeouts.header = 2s;
  req.timeouts.idle = 2s;
  req.timeouts.total = 3s;
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "late but in time");
}

TEST_F(HttpTest, BodyCutShortIsUnexpectedEOF) {
  server_.On("GET", "/short-length", [](const RecordedRequest&, ResponseWriter& w) {
    // Promises 100 bytes but sends 9, so the client can tell from the length that the body is
    // incomplete. The chunked case below has no length, and there the missing final chunk is the
    // sign.
    w.WriteHead(200, {{"Content-Length", "100"}});
    w.Write("only five");
    w.Cut();
  });
  server_.On("GET", "/short-chunked", [](const RecordedRequest&, ResponseWriter& w) {
    w.Write(SseFrame("partial"));
    w.Cut();  // no final chunk
  });
  for (const char* path : {"/short-length", "/short-chunked"}) {
    SCOPED_TRACE(path);
    auto stream = client_.Stream(Context::Background(), Get(server_.url(path)));
    ASSERT_TRUE(stream) << stream.error().message();
    std::string got;
    char buf[64];
    // Declared outside the loop so that the result that ended it can be examined: zero would be a
    // clean end, an error is the cut.
    Result<size_t> n;
    while ((n = (*stream)->Read(buf)) && *n > 0) got.append(buf, *n);
    ASSERT_FALSE(n) << "a cut body must not end cleanly";
    EXPECT_EQ(n.error().message(), "read body: unexpected EOF");
    EXPECT_TRUE(IsError(n.error(), kUnexpectedEOF));
    EXPECT_FALSE(got.empty()) << "bytes before the cut are delivered";
  }
}

TEST_F(HttpTest, ConnectionFailuresCarryTheClassifiedWords) {
  server_.On("GET", "/reset-body", [](const RecordedRequest&, ResponseWriter& w) {
    w.Write("data: a\n\n");
    // The pause lets the headers and first bytes reach the client. A TCP reset can discard data
    // not yet read, and the failure would then come before the headers, without the "read body: "
    // prefix.
    w.Sleep(50ms);
    w.Reset();
  });
  // Reset and Cut are told apart by the client: a reset connection carries ECONNRESET, while a
  // plain close before any response is "EOF" with no system error number.
  server_.On("GET", "/reset-at-once", [](const RecordedRequest&, ResponseWriter& w) { w.Reset(); });
  server_.On("GET", "/close-at-once", [](const RecordedRequest&, ResponseWriter& w) { w.Cut(); });
  // A port on which nothing listens, so that connecting to it is refused. It serves both as a
  // direct target and as the proxy below.
  uint16_t dead = static_cast<uint16_t>(testsupport::FreeLoopbackPort());

  struct Case {
    std::string url;
    std::string text;
    int os_errno;
  };
  const Case cases[] = {
      {server_.url("/reset-body"), "read body: read: connection reset by peer", ECONNRESET},
      {server_.url("/reset-at-once"), "connection reset by peer", ECONNRESET},
      {server_.url("/close-at-once"), "/close-at-once: EOF", 0},
      {fmt::format("http://127.0.0.1:{}/x?key=secret", dead),
       fmt::format("GET http://127.0.0.1:{}/x: connect to 127.0.0.1:{}: connection refused", dead,
                   dead),
       ECONNREFUSED},
      {"http://upstream.invalid/x",
       fmt::format("proxyconnect 127.0.0.1:{}: connection refused", dead), ECONNREFUSED},
  };
  // Only the upstream.invalid case goes through this proxy, since the other URLs are loopback
  // addresses and bypass it. The formatted string dies at the end of this statement, which is fine
  // because setenv has copied it by then.
  ScopedEnv proxy("HTTP_PROXY", fmt::format("127.0.0.1:{}", dead).c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client_.Do(Context::Background(), Get(c.url));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), HasSubstr(c.text));
    // The refused URL has "key=secret" in its query. The message may name the URL only up to the
    // path, as the expected text shows.
    EXPECT_THAT(resp.error().message(), ::testing::Not(HasSubstr("secret")));
    EXPECT_EQ(Transport(resp.error()).os_errno, c.os_errno);
    EXPECT_FALSE(Transport(resp.error()).timeout);
  }
}

// The body stalls after one event, so only the cancellation itself can wake the reader and
// the transfer thread.
TEST_F(HttpTest, CancellingTheContextEndsAStreamMidBodyPromptly) {
  server_.On("GET", "/endless", [](const RecordedRequest&, ResponseWriter& w) {
    w.Write(SseFrame("tick"));
    w.StallForever();
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto stream = client_.Stream(ctx, Get(server_.url("/endless")));
  ASSERT_TRUE(stream) << stream.error().message();
  SseReader reader(**stream);
  SseEvent ev;
  // The first event must be in hand before the canceller starts, so that the cancellation falls in
  // the middle of the body and not before the headers.
  ASSERT_TRUE(*reader.Next(ev));

  // Holds the clock's tick count, written by the canceller thread and turned back into a time
  // point below.
  std::atomic<int64_t> cancelled_at{0};
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    // Taken just before cancel(), so the measured delay includes the cancel call itself.
    cancelled_at = Context::Clock::now().time_since_epoch().count();
    cancel();
  });
  Result<bool> next;
  while ((next = reader.Next(ev)) && *next) {
  }
  auto returned = Context::Clock::now();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "read body: context canceled");
  EXPECT_TRUE(IsError(next.error(), kCanceled));
  canceller.join();
  auto took = returned - Context::Clock::time_point(Context::Clock::duration(cancelled_at.load()));
  EXPECT_LT(took, 1s);
  auto join_start = Context::Clock::now();
  // Resets the pointer inside the Result and so destroys the stream.
  stream->reset();  // waits for the transfer thread
  EXPECT_LT(Context::Clock::now() - join_start, 500ms);
}

// A stream asked to wait for its body returns with it, whatever way the body ends; an end
// after the headers is reported by the read, as for a stream that returned at the headers.
TEST_F(HttpTest, AStreamWaitingForItsBodyReadsAsOneThatDidNot) {
  const std::string big(300 * 1024, 'b');  // beyond the buffer: the transfer pauses
  server_.On("GET", "/slow", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Length", "10"}});
    w.Write("hello");
    w.Sleep(30ms);
    w.Write("world");
  });
  server_.On("GET", "/big", [&big](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, big);
  });
  server_.On("GET", "/refused", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(404, "no such skill");
  });
  server_.On("GET", "/cut", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Length", "100"}});
    w.Write("only five");
    w.Cut();
  });
  // Counts the runs of the /stall handler that have sent their part of the body. The canceller
  // waits on it instead of guessing how long the server needs.
  std::atomic<int> stalls_begun{0};
  server_.On("GET", "/stall", [&stalls_begun](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Length", "100"}});
    w.Write("part");
    stalls_begun.fetch_add(1);
    stalls_begun.notify_all();
    w.StallForever();
  });
  struct Case {
    std::string path;
    int status;
    std::string body;   // what ReadAll gives
    std::string error;  // or how it fails
  };
  const Case cases[] = {
      {"/slow", 200, "helloworld", ""},
      {"/big", 200, big, ""},
      {"/refused", 404, "no such skill", ""},
      {"/cut", 200, "", "read body: unexpected EOF"},
      {"/stall", 200, "", "read body: context canceled"},
  };
  for (const Case& c : cases) {
    // Zero lets Stream return at the headers; 64 << 10 makes it wait for up to 65536 bytes of
    // body. The outcome must be the same, and /big at 300 KiB goes beyond that amount.
    for (size_t wanted : {size_t{0}, size_t{64} << 10}) {
      SCOPED_TRACE(c.path + " waiting for " + std::to_string(wanted));
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      // Declared outside the if so that it lasts for the whole iteration; its destructor joins the
      // thread before the next run begins.
      std::jthread canceller;
      if (c.path == "/stall") {
        // The cancel must come after the headers reached the client, however slow the
        // machine: counted from the server's part of the body, with room to spare.
        canceller = std::jthread([cancel = cancel, &stalls_begun, before = stalls_begun.load()] {
          // The count was captured before the request was sent: 0 in the first /stall run, 1 in
          // the second. If the handler has already raised it, wait returns at once, so the signal
          // cannot be missed.
          stalls_begun.wait(before);
          std::this_thread::sleep_for(250ms);
          cancel();
        });
      }
      auto stream = client_.Stream(ctx, Get(server_.url(c.path)), wanted);
      // Holds for /cut and /stall too: once the headers have arrived, a failure while waiting for
      // the body is kept for ReadAll to report.
      ASSERT_TRUE(stream) << stream.error().message();
      EXPECT_EQ((*stream)->status(), c.status);
      auto body = (*stream)->ReadAll();
      if (c.error.empty()) {
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(body->size(), c.body.size());
        // A plain boolean comparison keeps a mismatch from printing 300 KiB of text.
        EXPECT_TRUE(*body == c.body);
      } else {
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message(), c.error);
      }
    }
  }
}

// Threads of this process, by kernel id.
std::set<pid_t> ProcessThreads() {
  std::set<pid_t> out;
  // Linux lists each thread of the process here as a directory named by its thread id.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// A multipart part's reader runs on the transfer's thread, which shows where transfers run.
TEST_F(HttpTest, RequestsReuseTransferThreadsWhileAHeldStreamKeepsItsOwn) {
  server_.On("GET", "/endless", [](const RecordedRequest&, ResponseWriter& w) {
    w.Write(SseFrame("tick"));
    w.StallForever();
  });
  server_.On("POST", "/upload", [](const RecordedRequest& r, ResponseWriter& w) {
    w.Respond(200, std::to_string(r.body.size()));
  });
  auto held = client_.Stream(Context::Background(), Get(server_.url("/endless")));
  ASSERT_TRUE(held) << held.error().message();
  SseReader reader(**held);
  SseEvent ev;
  // Waiting for an event makes sure that the held stream's transfer is running before the threads
  // are counted.
  ASSERT_TRUE(*reader.Next(ev));

  const std::set<pid_t> before = ProcessThreads();
  std::vector<pid_t> ran_on;
  for (int i = 0; i < 20; ++i) {
    HttpRequest req = Get(server_.url("/upload"));
    req.method = "POST";
    bool sent = false;
    HttpMultipartPart part;
    part.name = "file";
    part.filename = "a.txt";
    // Supplies a single byte and then reports the end with 0. It captures this iteration's locals
    // by reference, which works because the transfer is finished with the part when Do returns.
    part.reader = [&](char* buf, size_t n) -> Result<size_t> {
      if (sent || n == 0) return size_t{0};
      sent = true;
      ran_on.push_back(static_cast<pid_t>(gettid()));
      buf[0] = 'x';
      return size_t{1};
    };
    req.multipart.push_back(std::move(part));
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }
  ASSERT_EQ(ran_on.size(), 20u);
  std::set<pid_t> started(ran_on.begin(), ran_on.end());
  // Removes the threads that existed before the loop and leaves those started for the uploads.
  // Server threads do not matter, as only threads that ran a part reader are in the list.
  std::erase_if(started, [&](pid_t t) { return before.contains(t); });
  EXPECT_LE(started.size(), 1u) << "a request after another waits for no new thread";

  auto close_start = Context::Clock::now();
  held->reset();
  EXPECT_LT(Context::Clock::now() - close_start, 500ms);
}

TEST_F(HttpTest, ContextEndingBeforeHeadersEndsTheRequest) {
  server_.On("GET", "/stall", testsupport::Stall());
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
    auto stream = client_.Stream(ctx, Get(server_.url("/stall")));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(),
              "GET " + server_.url("/stall") + ": context deadline exceeded");
    EXPECT_TRUE(IsError(stream.error(), kDeadlineExceeded));
    // An expired context deadline counts as a timeout just like the client's own limits, while the
    // error still matches kDeadlineExceeded.
    EXPECT_TRUE(Transport(stream.error()).timeout);
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the call, so Do must fail even though no time has passed and the handler
    // would never answer.
    cancel();
    auto resp = client_.Do(ctx, Get(server_.url("/stall")));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(IsError(resp.error(), kCanceled));
  }
}

TEST_F(HttpTest, RejectsBadRequestsBeforeSending) {
  struct Case {
    HttpRequest req;
    const char* text;
  };
  HttpRequest crlf = Get(server_.url("/"));
  // Sent as it stands, this value would end its header line and start a second header named Evil.
  crlf.headers.Add("X-Injected", "a\r\nEvil: 1");
  HttpRequest bad_name = Get(server_.url("/"));
  bad_name.headers.Add("Bad Name", "v");
  HttpRequest scheme = Get("ftp://127.0.0.1/file");
  HttpRequest method = Get(server_.url("/"));
  method.method = "GE T";
  const Case cases[] = {
      {crlf, "invalid header field value for \"X-Injected\""},
      {bad_name, "invalid header field name \"Bad Name\""},
      {scheme, "unsupported protocol scheme \"ftp\""},
      {method, "invalid method \"GE T\""},
  };
  for (const Case& c : cases) {
    auto resp = client_.Do(Context::Background(), c.req);
    ASSERT_FALSE(resp) << c.text;
    EXPECT_THAT(resp.error().message(), HasSubstr(c.text));
  }
  // Each of the four requests was refused before anything was sent, including the two whose URL is
  // valid and whose headers are not.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpTest, ProxyFromEnvironmentAndFromTheRequest) {
  // The test server acts as the proxy: a proxied request arrives with an absolute-form
  // target, and the upstream host is never contacted (nor resolved).
  server_.On("GET", "/via", testsupport::Text(200, "proxied"));
  {
    ScopedEnv proxy("http_proxy", server_.url().c_str());
    auto resp = client_.Do(Context::Background(), Get("http://upstream.invalid/via?a=1"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "proxied");
  }
  {
    ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:1");  // would be refused
    HttpRequest req = Get("http://upstream.invalid/via");
    req.proxy = server_.url();  // the request's proxy overrides the environment
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
  }
  {
    // Loopback targets never go through an environment proxy.
    ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:1");
    auto resp = client_.Do(Context::Background(), Get(server_.url("/via")));
    ASSERT_TRUE(resp) << resp.error().message();
  }
  auto got = server_.requests();
  ASSERT_EQ(got.size(), 3u);
  // The whole URL in the target shows that the request was sent to a proxy. The last request has
  // only "/via", so it went directly to the server.
  EXPECT_EQ(got[0].target, "http://upstream.invalid/via?a=1");
  EXPECT_EQ(got[0].Header("Host"), "upstream.invalid");
  EXPECT_EQ(got[1].target, "http://upstream.invalid/via");
  EXPECT_EQ(got[2].target, "/via");
}

TEST(ResolveURLReference, RelativeAndAbsoluteReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"/img/qr.png", "http://h:8/img/qr.png"},
      {"qr.png?x=1", "http://h:8/a/qr.png?x=1"},
      {"../up.png", "http://h:8/up.png"},
      {"//cdn.example/q.png", "http://cdn.example/q.png"},
      {"https://other.example/q", "https://other.example/q"},
  };
  for (const auto& [ref, want] : cases) {
    auto got = ResolveURLReference("http://h:8/a/page.html", ref);
    ASSERT_TRUE(got) << ref << ": " << got.error().message();
    EXPECT_EQ(*got, want) << ref;
  }
}

TEST(ProxyForURL, FollowsSchemeVariablesAndNoProxyRules) {
  struct Case {
    const char* url;
    const char* no_proxy;
    const char* want;  // "H" the http proxy, "S" the https proxy, "" direct
  };
  // Entries are comma-separated, with spaces and letter case ignored. A bare domain covers itself
  // and its subdomains, but notexample.com does not match example.com. A leading dot covers
  // subdomains only, a port restricts the entry to that port, and a CIDR block matches literal
  // addresses inside it. Loopback hosts go direct even with an empty list.
  const Case cases[] = {
      {"http://api.example.com/v1", "", "H"},
      {"https://api.example.com/v1", "", "S"},
      {"http://localhost:8080/", "", ""},
      {"http://127.0.0.9/", "", ""},
      {"http://[::1]:80/", "", ""},
      {"https://api.example.com/", "*", ""},
      {"https://api.example.com/", "example.com", ""},
      {"https://example.com/", "example.com", ""},
      {"https://notexample.com/", "example.com", "S"},
      {"https://example.com/", ".example.com", "S"},
      {"https://a.example.com/", ".example.com", ""},
      {"https://a.example.com/", "*.example.com", ""},
      {"https://API.Example.COM/", " other.org , EXAMPLE.com ", ""},
      {"https://example.com/", "example.com:8443", "S"},
      {"https://example.com:8443/", "example.com:8443", ""},
      {"http://10.1.2.3/", "10.0.0.0/8", ""},
      {"http://11.1.2.3/", "10.0.0.0/8", "H"},
      {"http://10.1.2.3/", "10.1.2.3", ""},
      {"http://10.1.2.3:81/", "10.1.2.3:80", "H"},
      {"http://[2001:db8::5]/", "2001:db8::/32", ""},
      {"http://[2001:db9::5]/", "2001:db8::/32", "H"},
      {"http://[2001:db8::5]:80/", "[2001:db8::5]:80", ""},
  };
  for (const Case& c : cases) {
    // The two proxies have different hosts, so the result shows which variable was used.
    ProxyEnvironment env{"http://hproxy:3128", "http://sproxy:3128", c.no_proxy};
    std::string want = std::string(c.want) == "H"   ? env.http_proxy
                       : std::string(c.want) == "S" ? env.https_proxy
                                                    : "";
    EXPECT_EQ(ProxyForURL(c.url, env), want) << c.url << " with NO_PROXY=" << c.no_proxy;
  }
  // Each scheme has its own variable: no fallback from one to the other.
  EXPECT_EQ(ProxyForURL("https://x.org/", ProxyEnvironment{"http://h:1", "", ""}), "");
}

TEST(ProxyEnvironment, UpperCaseWinsOverLowerCase) {
  // Runs without the fixture, so it sets or unsets all six variables itself. The HTTPS pair has
  // both spellings, to show which wins; the other two have only the lower-case one, to show that
  // it is still read.
  ScopedEnv a("HTTPS_PROXY", "http://upper:1"), b("https_proxy", "http://lower:1");
  ScopedEnv c("HTTP_PROXY", nullptr), d("http_proxy", "http://lower:2");
  ScopedEnv e("NO_PROXY", nullptr), f("no_proxy", "internal");
  auto env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.https_proxy, "http://upper:1");
  EXPECT_EQ(env.http_proxy, "http://lower:2");
  EXPECT_EQ(env.no_proxy, "internal");
}

TEST(HttpHeaders, SetReplacesEveryValueWithoutRegardToCase) {
  HttpHeaders h{{"Accept", "a"}, {"x-key", "1"}, {"X-Other", "o"}, {"X-KEY", "2"}};
  // Two entries match, "x-key" and "X-KEY". The first is replaced in place and takes the new
  // spelling, the second is removed, and the order of the others stays as it was.
  h.Set("X-Key", "3");
  std::vector<std::string> names;
  for (const auto& f : h) names.push_back(f.name + "=" + f.value);
  EXPECT_THAT(names, ::testing::ElementsAre("Accept=a", "X-Key=3", "X-Other=o"));
  // Remove returns how many entries it took out, again matching without regard to case.
  EXPECT_EQ(h.Remove("x-other"), 1u);
  EXPECT_EQ(h.size(), 2u);
  // The first letter of each hyphen-separated part becomes upper case and the rest lower case, so
  // "API" turns into "Api".
  EXPECT_EQ(CanonicalHeaderKey("x-goog-API-key"), "X-Goog-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
}

}  // namespace
}  // namespace quarn
