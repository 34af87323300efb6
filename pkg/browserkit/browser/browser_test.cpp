/*
 * Exercises page control end to end: a real launched browser loads pages from a loopback HTTP
 * server while assertions check results, error texts and elapsed time. Plain tests cover the
 * string helpers and run the connection code against a scripted fake endpoint, with no browser
 * involved. Fixture tests share one browser process and site, and reach the page through Go, which
 * navigates and waits, and Eval, which turns a script's outcome into a string. Because the process
 * is shared, history carries over between tests, and the test that closes the existing pages has
 * to come last in the fixture.
 */
#include "pkg/browserkit/browser/browser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"
#include "pkg/browserkit/browser/test_browser.hpp"
#include "pkg/browserkit/chrome/launcher.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::browser {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::NavigationOptions;

// Delay on the image in /slow. It separates DOM ready from the load event and serves as the lower
// bound for waits that must include the image.
constexpr auto kSlowImage = 700ms;

// The scheme and path are optional around host:port, so both a full debugger URL and a bare
// "localhost:80" parse.
TEST(ExtractHostPort, Cases) {
  struct Case {
    std::string endpoint, host;
    int port;
  };
  for (const auto& c :
       std::vector<Case>{{"ws://127.0.0.1:9333/devtools/browser/abc", "127.0.0.1", 9333},
                         {"wss://10.0.0.5:9229/x", "10.0.0.5", 9229},
                         {"localhost:80", "localhost", 80}}) {
    auto got = extractHostPort(c.endpoint);
    ASSERT_TRUE(got) << c.endpoint;
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
  for (std::string bad : {"localhost", "127.0.0.1:abc", "ws://host/devtools"}) {
    EXPECT_EQ(extractHostPort(bad).error().message(), "no port in endpoint \"" + bad + "\"");
  }
}

// Numbers come out with six significant digits, switching to exponent form outside that range:
// 123456 stays whole, 1e6 becomes "1e+06" and 0.00001 becomes "1e-05". Callers must not expect
// JavaScript's own number formatting.
TEST(ResultString, ValueForms) {
  // Builds a reply whose Result is present, so a nullopt value here differs from
  // runtimeEvalResult{}, where Result itself is absent. Both must read as an empty string.
  auto with = [](std::optional<ordered_json> value) {
    runtimeEvalResult result;
    result.Result = EvalValue{std::move(value), "x"};
    return result;
  };
  EXPECT_EQ(resultString(runtimeEvalResult{}), "");
  EXPECT_EQ(resultString(with(std::nullopt)), "");
  EXPECT_EQ(resultString(with("text")), "text");
  EXPECT_EQ(resultString(with(true)), "true");
  EXPECT_EQ(resultString(with(1e6)), "1e+06");
  EXPECT_EQ(resultString(with(123456.0)), "123456");
  EXPECT_EQ(resultString(with(0.5)), "0.5");
  EXPECT_EQ(resultString(with(0.00001)), "1e-05");
  // Only a JSON boolean counts as true; the string "true" and an absent result both read as false.
  EXPECT_TRUE(resultBool(with(true)));
  EXPECT_FALSE(resultBool(with("true")));
  EXPECT_FALSE(resultBool(runtimeEvalResult{}));
}

// One browser for the suite, with a loopback site; each test connects its own page object.
class BrowserTest : public LaunchedBrowserTest<BrowserTest> {
 public:
  // The resolver rule makes names under .invalid fail inside the browser, so NavigationErrors gets
  // the same lookup error whatever DNS the machine uses.
  static std::vector<std::string> Switches() {
    return {"about:blank", "--host-resolver-rules=MAP *.invalid ~NOTFOUND"};
  }

  // Routes differ mainly in when they finish: /slow loads after its image, /stalled never reaches
  // load, and /late changes itself after it has loaded.
  static void Serve(testsupport::HttpTestServer& site) {
    auto html = [](std::string body) { return testsupport::Text(200, body, "text/html"); };
    site.On("GET", "/a", html("<title>A</title><p>page a</p>"));
    site.On("GET", "/b", html("<title>B</title><p>page b</p>"));
    site.On("GET", "/slow", html("<title>slow</title><img src='/slow.png'>"));
    site.On("GET", "/slow.png",
            testsupport::Delayed(kSlowImage, testsupport::Text(200, "not really", "image/png")));
    site.On("GET", "/stalled", html("<title>stalled</title><img src='/never.png'>"));
    site.On("GET", "/never.png", testsupport::Stall());
    site.On("GET", "/redirect", testsupport::Redirect(302, "/slow"));
    // After 300 ms the script adds an element and changes the URL through pushState, which
    // triggers no navigation. A wait can therefore notice either change only by looking at the
    // page again.
    site.On("GET", "/late", html(R"(<title>late</title><body><script>
      setTimeout(() => {
        const el = document.createElement('div');
        el.id = 'late';
        el.textContent = 'ready now';
        document.body.appendChild(el);
        history.pushState(null, '', '/late?done=1');
      }, 300);</script></body>)"));
    site.On("GET", "/download", html("<title>dl</title><a id='get' href='/file.bin'>get</a>"));
    // The attachment disposition turns the click into a download instead of a page change, which
    // is what the download test needs.
    site.On("GET", "/file.bin",
            [](const testsupport::RecordedRequest&, testsupport::ResponseWriter& w) {
              w.Respond(200, "payload",
                        {{"Content-Type", "application/octet-stream"},
                         {"Content-Disposition", "attachment; filename=\"file.bin\""}});
            });
  }

 protected:
  // Navigates the fixture's page to a path on the test site. The default returns only after the
  // load event; pass another state to stop earlier or later.
  Status Go(std::string_view path, std::string wait = "load") {
    return page_->Navigate(Context::Background(), Url(path),
                           NavigationOptions{.WaitUntil = std::move(wait)});
  }

  // Folds failure into the returned string with an "error: " prefix, so a single comparison covers
  // both outcomes and a failed assertion prints the cause.
  std::string Eval(std::string_view script) {
    auto result = page_->eval(Context::Background(), script);
    return result ? resultString(*result) : "error: " + result.error().message();
  }
};

TEST_F(BrowserTest, EvalValuesAndExceptions) {
  EXPECT_EQ(Eval("1000000"), "1e+06");
  EXPECT_EQ(Eval("'x' + 1"), "x1");
  EXPECT_EQ(Eval("undefined"), "");
  // A promise is awaited and its settled value returned, not the promise object.
  EXPECT_EQ(Eval("Promise.resolve(42)"), "42");
  // Evaluating undefined is a success without a value, so the call must hold a result while
  // resultBool still gives false.
  auto undefined = page_->eval(Context::Background(), "undefined");
  ASSERT_TRUE(undefined);
  EXPECT_FALSE(resultBool(*undefined));
  EXPECT_TRUE(resultBool(page_->eval(Context::Background(), "1 < 2").value()));

  EXPECT_TRUE(Eval("(() => { throw new Error('boom') })()")
                  .starts_with("error: runtime exception: Error: boom"))
      << Eval("(() => { throw new Error('boom') })()");
  EXPECT_TRUE(Eval("Promise.reject(new Error('nope'))")
                  .starts_with("error: runtime exception: Error: nope"));
  // Rejecting with something other than an Error has no message or stack to show, so the value
  // itself ends the text.
  EXPECT_EQ(Eval("Promise.reject(7)"), "error: runtime exception: 7");

  // The selector holds both quotes and a backslash. It has to survive being embedded in script
  // source and come back unaltered in the error, which would break if it were pasted in without
  // escaping.
  std::string selector = "div[title=\"a\\\"b\"]";
  EXPECT_TRUE(Eval(ElementScript(selector, "return el.id;"))
                  .starts_with("error: runtime exception: Error: Element not found: " + selector))
      << Eval(ElementScript(selector, "return el.id;"));
  ASSERT_TRUE(Go("/a"));
  EXPECT_EQ(Eval(ElementScript("p", "return el.textContent;")), "page a");
}

// Checks which moment each wait state returns at, using the image's complete flag and the elapsed
// time as evidence.
TEST_F(BrowserTest, LoadStatesOnASlowImageAndARedirect) {
  struct Case {
    std::string path, wait;
    bool image_done;
  };
  // DOM ready comes before the 700 ms image, hence false. The later states need the image
  // finished; its bytes are not a real picture, but complete is also true for an image that failed
  // to decode.
  for (const auto& c : std::vector<Case>{{"/slow", "domcontentloaded", false},
                                         {"/slow", "load", true},
                                         {"/slow", "networkidle", true},
                                         {"/redirect", "load", true},
                                         {"/redirect", "networkidle", true}}) {
    SCOPED_TRACE(c.path + " " + c.wait);
    // Leaves /slow between cases. Otherwise the URL and image checks could pass on the document
    // left by the previous case.
    ASSERT_TRUE(Go("/a"));
    auto start = Clock::now();
    auto went = Go(c.path, c.wait);
    ASSERT_TRUE(went) << went.error().message();
    auto took = Clock::now() - start;
    // For /redirect the page must report the target of the redirect, not the address that was
    // asked for.
    EXPECT_EQ(page_->GetURL(Context::Background()).value(), Url("/slow"));
    EXPECT_EQ(Eval("String(document.images[0].complete)"), c.image_done ? "true" : "false");
    if (c.image_done) {
      EXPECT_GE(took, kSlowImage);
    }
    // Network idle needs a further 500 ms of quiet after the last request, so the minimum here is
    // 700 + 500 = 1200 ms.
    if (c.wait == "networkidle") {
      EXPECT_GE(took, kSlowImage + 500ms);
    }
  }
  // A state the kit does not know returns once the browser answered.
  ASSERT_TRUE(Go("/slow", "commit"));
}

TEST_F(BrowserTest, AWaitAfterANavigationWithoutOneWaitsForTheNewPage) {
  // Passing no options returns without waiting for a load state, so nothing consumes the load
  // event of /a.
  ASSERT_TRUE(page_->Navigate(Context::Background(), Url("/a"), std::nullopt));
  ASSERT_TRUE(page_->WaitMS(Context::Background(), 300));  // its load event is queued unread
  // The wait must ignore the stale event from /a. If it accepted that one, it would return before
  // the slow image and the complete check below would read "false".
  ASSERT_TRUE(Go("/slow"));
  EXPECT_EQ(Eval("String(document.images[0].complete)"), "true");
  EXPECT_EQ(page_->GetTitle(Context::Background()).value(), "slow");
}

TEST_F(BrowserTest, NavigationErrors) {
  auto start = Clock::now();
  // A failed lookup has to surface from the navigation itself. The 5 s bound shows that the call
  // did not sit waiting for a load event that cannot come.
  auto failed = page_->Navigate(Context::Background(), "http://nothing.invalid/",
                                NavigationOptions{.WaitUntil = "load"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "navigate: net::ERR_NAME_NOT_RESOLVED");
  EXPECT_LT(Clock::now() - start, 5s);

  // A load that never ends: the wait's own deadline (the hook shortens the default).
  page_->SetDefaultWaitForTest(300ms);
  auto stalled = Go("/stalled");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(IsError(stalled.error(), kDeadlineExceeded)) << stalled.error().message();
  // The cancel at 100 ms lands before the shortened 300 ms default runs out, so the error must be
  // cancellation and not a deadline.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto canceled =
      page_->Navigate(ctx, Url("/stalled"), NavigationOptions{.WaitUntil = "networkidle"});
  // Joined before any ASSERT, because ASSERT returns from the test and destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(IsError(canceled.error(), kCanceled)) << canceled.error().message();
}

TEST_F(BrowserTest, BackAndForwardAlsoAtTheEnds) {
  ASSERT_TRUE(Go("/a"));
  ASSERT_TRUE(Go("/b"));
  ASSERT_TRUE(page_->GoBack(Context::Background()));
  // WaitForURL matches part of the address, so the path is enough without the server's host and
  // port.
  ASSERT_TRUE(page_->WaitForURL(Context::Background(), "/a", 5000));
  ASSERT_TRUE(page_->GoForward(Context::Background()));
  ASSERT_TRUE(page_->WaitForURL(Context::Background(), "/b", 5000));
  // Loading /b from /a discarded any later entries, so after going forward again /b is the newest
  // one and a further step must fail.
  EXPECT_EQ(page_->GoForward(Context::Background()).error().message(),
            "forward: no later page in history");
  // To the first entry, wherever earlier tests left the history.
  cdp::Client* client = page_->CDPClient();
  ASSERT_NE(client, nullptr);
  auto history = client->Send(Context::Background(), "Page.getNavigationHistory").value();
  // Refers into history.Result, so history must stay alive while first is used.
  const ordered_json& first = history.Result["entries"][0];
  // Jumps by entry id in one step, since the number of entries left by earlier tests is unknown.
  // Only from the oldest entry can GoBack reach its error.
  ASSERT_TRUE(client->Send(Context::Background(), "Page.navigateToHistoryEntry",
                           ordered_json{{"entryId", first["id"]}}));
  ASSERT_TRUE(page_->WaitForURL(Context::Background(), first["url"].get<std::string>(), 5000));
  EXPECT_EQ(page_->GoBack(Context::Background()).error().message(),
            "back: no earlier page in history");
  ASSERT_TRUE(page_->Reload(Context::Background()));
}

TEST_F(BrowserTest, PollingWaits) {
  ASSERT_TRUE(Go("/late"));
  auto start = Clock::now();
  // Empty text is contained in any page, so the time measured is purely the delay before the first
  // check.
  ASSERT_TRUE(page_->WaitForText(Context::Background(), "", 2000));
  EXPECT_GE(Clock::now() - start, 100ms);  // the first check comes one tick in
  ASSERT_TRUE(page_->WaitForSelector(Context::Background(), "#late", 5000));
  ASSERT_TRUE(page_->WaitForText(Context::Background(), "ready now", 5000));
  ASSERT_TRUE(page_->WaitForURL(Context::Background(), "done=1", 5000));

  struct Case {
    std::function<Status()> wait;
    std::string want;
  };
  // The URL case below passes 0, which selects the default timeout. Setting that to 300 ms lets
  // the three cases share the same time bounds.
  page_->SetDefaultWaitForTest(300ms);
  // Text is quoted and escaped in its message, so a newline shows as \n on one line; selectors and
  // URL fragments appear bare.
  for (const auto& c : std::vector<Case>{
           {[&] { return page_->WaitForSelector(Context::Background(), "#never", 300); },
            "waitForSelector: timeout waiting for #never"},
           {[&] { return page_->WaitForText(Context::Background(), "say \"hi\"\n", 300); },
            "waitForText: timeout waiting for \"say \\\"hi\\\"\\n\""},
           {[&] { return page_->WaitForURL(Context::Background(), "elsewhere", 0); },
            "waitForURL: timeout waiting for elsewhere"},
       }) {
    start = Clock::now();
    auto waited = c.wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), c.want);
    EXPECT_TRUE(IsError(waited.error(), kWaitTimeout));
    // The lower bound proves the wait used its whole timeout, and the loose upper one leaves room
    // for a slow machine.
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_LT(Clock::now() - start, 3s);
  }

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = Clock::now();
  // The cancel after 200 ms must cut the 5 s sleep short and return the context's own error text.
  auto slept = page_->WaitMS(ctx, 5000);
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message(), "context canceled");
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(page_->WaitMS(Context::Background(), 0));
}

// Takes thirty real seconds: a timeout of 0 selects the default, which is left unshortened on this
// test's own page object. The extra 5 s allow for polling and scheduling.
TEST_F(BrowserTest, APollingWaitGivesUpAfterThirtySecondsByDefault) {
  ASSERT_TRUE(Go("/a"));
  auto start = Clock::now();
  auto waited = page_->WaitForSelector(Context::Background(), "#never", 0);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "waitForSelector: timeout waiting for #never");
  EXPECT_GE(Clock::now() - start, 30s);
  EXPECT_LT(Clock::now() - start, 35s);
}

TEST_F(BrowserTest, ADownloadWritesNothingOutsideTheSession) {
  ASSERT_TRUE(Go("/download"));
  // The returned word confirms that the link existed and was clicked; the download itself proceeds
  // afterwards.
  ASSERT_EQ(Eval(ElementScript("#get", "el.click(); return 'clicked';")), "clicked");
  ASSERT_TRUE(site_->WaitForRequests(1));
  // Absence of a file means something only once the browser has had time to write it, hence a
  // fixed pause and not a condition to poll.
  std::this_thread::sleep_for(1500ms);
  bool fetched = false;
  for (const auto& req : site_->requests()) fetched = fetched || req.path == "/file.bin";
  // Without proof that the file was requested, an empty directory would show nothing.
  EXPECT_TRUE(fetched);
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(home_->path())) {
    if (!entry.is_directory()) written.push_back(entry.path().string());
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(written.empty()) << written.front();
  // The profile directory holds the browser's own files, so here just the download's name is ruled
  // out.
  for (const auto& entry : fs::recursive_directory_iterator(process_->UserDataDir)) {
    EXPECT_NE(entry.path().filename(), "file.bin");
  }
}

// Last: it closes every page of the shared browser.
TEST_F(BrowserTest, ConnectingWithoutAPageCreatesOne) {
  (void)page_->Close();
  // Drops this test's page object before the targets are closed through the HTTP endpoint.
  page_.reset();
  auto [host, port] = extractHostPort(process_->CDPURL).value();
  auto get = [&](std::string path) {
    HttpRequest req;
    req.url = Sprintf("http://%s:%d%s", host, port, path);
    return HttpClient::Default().Do(Context::Background(), req);
  };
  // Lists the ids of page targets only, as workers and other target types do not count as a page
  // to connect to. A failed listing is recorded as a test failure and yields no ids.
  auto pages = [&] {
    auto list = get("/json/list");
    EXPECT_TRUE(list);
    std::vector<std::string> ids;
    if (!list) return ids;
    const ordered_json targets = ParseJSON(list->body).value();
    for (const auto& target : targets) {
      if (target["type"] == "page") ids.push_back(target["id"].get<std::string>());
    }
    return ids;
  };
  for (const std::string& id : pages()) ASSERT_TRUE(get("/json/close/" + id));
  // A close is answered before the page is gone: a page still listed would be the one the
  // connection picks, and it declines the handshake.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms until the list is empty, failing the test after 10 s so that it cannot hang.
  while (!pages().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the closed pages are still listed";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With no page listed, connecting has to create a blank one. It is then stored in page_ so that
  // Eval runs against the new connection.
  auto connected = Browser::ConnectToCDP(Context::Background(), process_->CDPURL);
  ASSERT_TRUE(connected) << connected.error().message();
  page_ = std::move(*connected);
  EXPECT_EQ(page_->PageTarget().Type, "page");
  EXPECT_EQ(page_->PageTarget().URL, "about:blank");
  EXPECT_EQ(Eval("document.readyState"), "complete");
  ASSERT_NE(page_->CDPClient(), nullptr);
}

// Replaces the browser with a scripted HTTP server. Only host and port of the endpoint matter
// here, because each case fails before a websocket would be opened.
TEST(ConnectToCDP, ListingFailures) {
  testsupport::HttpTestServer server;
  server.On("GET", "/json/list", testsupport::Text(500, "<html>oops</html>"));
  std::string endpoint = Sprintf("ws://127.0.0.1:%d/devtools/browser/x", server.port());
  auto failed = Browser::ConnectToCDP(Context::Background(), endpoint);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("connect to page: list targets: invalid JSON"))
      << failed.error().message();

  // A service worker is not a page, so the connection moves on to creating a target. That request
  // stalls and the context has no deadline, so the connect code's own limit must end it within 4
  // s.
  server.On("GET", "/json/list", testsupport::Json(200, R"([{"type":"service_worker","id":"w"}])"));
  server.On("PUT", "/json/new", testsupport::Stall());
  auto start = Clock::now();
  failed = Browser::ConnectToCDP(Context::Background(), endpoint);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().starts_with("connect to page: create target: create target: "))
      << failed.error().message();
  EXPECT_LT(Clock::now() - start, 4s);

  // An array is valid JSON but not a target object, which moves the failure from sending the
  // request to decoding its reply.
  server.On("PUT", "/json/new", testsupport::Json(200, "[]"));
  failed = Browser::ConnectToCDP(Context::Background(), endpoint);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().starts_with("connect to page: create target: decode target: "))
      << failed.error().message();
  ASSERT_GE(server.request_count(), 2u);
  // The URL for the new target travels as the bare query string, with no parameter name.
  EXPECT_EQ(server.requests().back().query, "about:blank");
}

}  // namespace
}  // namespace quarn::browser
