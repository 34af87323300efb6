/*
 * Exercises the browser client in both modes without a real browser. In daemon mode a fake daemon
 * listens on a Unix socket in a temporary directory and answers from a script, and the tests
 * compare the request lines it recorded, vary the text and delay of its replies and look at when
 * connections were accepted and closed. The fake has to be up before Client::Connect runs, because
 * Connect probes the socket. Liveness, refused names and the socket directory are checked through
 * pid files, options and environment variables. In direct mode, hooks take the place of
 * connecting, discovery and launching and record which of them Client::Open used.
 */
#include "pkg/browserkit/client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/util/crypto.hpp"
#include "testsupport/fake_browser_daemon.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::client {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeBrowserDaemon;

// The daemon's members of a request line, with the informational id checked and dropped.
ordered_json Members(const std::string& line) {
  auto parsed = ParseJSON(line);
  EXPECT_TRUE(parsed) << line;
  // An unparsable line has already failed the expectation above; the empty object only gives the
  // lines below something to index.
  ordered_json request = parsed ? *parsed : ordered_json::object();
  EXPECT_TRUE(request["id"].is_string());
  std::string id = request["id"].get<std::string>();
  // The id has the form of an "r" followed by a number up to 999999, for example "r42". Its value
  // is not predicted, only its shape, so it is erased before the remaining members are compared as
  // a whole.
  EXPECT_EQ(id[0], 'r');
  EXPECT_LE(std::stoll(id.substr(1)), 999999);
  request.erase("id");
  return request;
}

// Members are destroyed in reverse order, so the fake daemon goes before the temporary directory
// that holds its socket. A client made in a test body is gone before either of them.
struct DaemonFixture : ::testing::Test {
  testsupport::TempDir dir;
  Options options;
  std::unique_ptr<FakeBrowserDaemon> daemon;

  // Starts the fake for the session, then points the options at the same directory and name so
  // that Connect finds its socket. A failed Connect is recorded and yields null, which is why
  // callers assert the pointer before using it.
  std::unique_ptr<Client> ConnectTo(FakeBrowserDaemon::Script script,
                                    std::string session = "work") {
    daemon = std::make_unique<FakeBrowserDaemon>(dir.path(), session, std::move(script));
    options.Session = session;
    options.DaemonSocketDir = dir.path().string();
    auto client = Client::Connect(Context::Background(), &options);
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }
};

// Runs each action once against a daemon that accepts everything and compares the request it
// produced with the expected JSON. A new or changed action needs its row here, as the rows fix the
// member names of the wire format.
TEST_F(DaemonFixture, EveryMethodSendsItsRequestLine) {
  auto client = ConnectTo([](const ordered_json&) { return FakeBrowserDaemon::Ok(); });
  ASSERT_TRUE(client);
  const Context ctx = Context::Background();
  // Only a few fields are set in these three values, so the expected lines show how unset ones
  // travel: snapshot and screenshot options are sent in full with their zero values, while the
  // cookie carries just the name, value and secure flag set here.
  protocol::ScreenshotOptions shot;
  shot.Format = "jpeg";
  protocol::SnapshotOptions snap;
  snap.Interactive = true;
  protocol::Cookie cookie;
  cookie.Name = "n";
  cookie.Value = "v";
  cookie.Secure = true;
  struct Case {
    std::function<bool()> call;
    std::string want;
  };
  // Some rows pin details that are easy to lose. Type sends a delay of 50 that the caller never
  // passed; NavigateWith sends waitUntil even when it is empty, while Navigate leaves it out;
  // GetHTMLWithOptions with default options still sends both limits as 0, while plain GetHTML
  // sends neither.
  const std::vector<Case> cases = {
      {[&] { return bool(client->Navigate(ctx, "http://a/")); },
       R"({"action":"navigate","url":"http://a/"})"},
      {[&] { return bool(client->NavigateWith(ctx, "http://a/", "")); },
       R"({"action":"navigate","url":"http://a/","waitUntil":""})"},
      {[&] { return bool(client->URL(ctx)); }, R"({"action":"get_url"})"},
      {[&] { return bool(client->Title(ctx)); }, R"({"action":"get_title"})"},
      {[&] { return bool(client->Click(ctx, "#b")); }, R"({"action":"click","selector":"#b"})"},
      {[&] { return bool(client->ClickAt(ctx, 1.5, 2)); },
       R"({"action":"click_at","x":1.5,"y":2})"},
      {[&] { return bool(client->DoubleClick(ctx, "#b")); },
       R"({"action":"dblclick","selector":"#b"})"},
      {[&] { return bool(client->DoubleClickAt(ctx, 1, 2)); },
       R"({"action":"dblclick_at","x":1,"y":2})"},
      {[&] { return bool(client->Fill(ctx, "#i", "v")); },
       R"({"action":"fill","selector":"#i","value":"v"})"},
      {[&] { return bool(client->Type(ctx, "#i", "hi")); },
       R"({"action":"type","selector":"#i","text":"hi","delay":50})"},
      {[&] { return bool(client->Press(ctx, "Enter")); }, R"({"action":"press","key":"Enter"})"},
      {[&] { return bool(client->Hover(ctx, "#b")); }, R"({"action":"hover","selector":"#b"})"},
      {[&] { return bool(client->MoveMouse(ctx, 3, 4)); }, R"({"action":"move","x":3,"y":4})"},
      {[&] { return bool(client->Drag(ctx, 1, 2, 3, 4, 5)); },
       R"({"action":"drag","startX":1,"startY":2,"endX":3,"endY":4,"steps":5})"},
      {[&] { return bool(client->ScrollAt(ctx, 1, 2, 3, 4)); },
       R"({"action":"scroll_at","x":1,"y":2,"deltaX":3,"deltaY":4})"},
      {[&] { return bool(client->Scroll(ctx, 3, 4)); },
       R"({"action":"scroll","deltaX":3,"deltaY":4})"},
      {[&] { return bool(client->Focus(ctx, "#b")); }, R"({"action":"focus","selector":"#b"})"},
      {[&] { return bool(client->Check(ctx, "#c")); }, R"({"action":"check","selector":"#c"})"},
      {[&] { return bool(client->Uncheck(ctx, "#c")); }, R"({"action":"uncheck","selector":"#c"})"},
      {[&] { return bool(client->Select(ctx, "#s", "x")); },
       R"({"action":"select","selector":"#s","value":"x"})"},
      {[&] { return bool(client->Eval(ctx, "1+1")); }, R"({"action":"eval","expression":"1+1"})"},
      {[&] { return bool(client->GetText(ctx, "p")); }, R"({"action":"get_text","selector":"p"})"},
      {[&] { return bool(client->GetHTML(ctx, "p")); }, R"({"action":"get_html","selector":"p"})"},
      {[&] { return bool(client->GetHTMLWithOptions(ctx, "p", protocol::HTMLOptions{})); },
       R"({"action":"get_html","selector":"p","maxBytes":0,"maxChars":0})"},
      {[&] { return bool(client->GetValue(ctx, "#i")); },
       R"({"action":"get_value","selector":"#i"})"},
      {[&] { return bool(client->GetAttr(ctx, "a", "href")); },
       R"({"action":"get_attr","selector":"a","attr":"href"})"},
      {[&] { return bool(client->IsVisible(ctx, "p")); },
       R"({"action":"is_visible","selector":"p"})"},
      {[&] { return bool(client->IsEnabled(ctx, "p")); },
       R"({"action":"is_enabled","selector":"p"})"},
      {[&] { return bool(client->IsChecked(ctx, "p")); },
       R"({"action":"is_checked","selector":"p"})"},
      {[&] { return bool(client->Snapshot(ctx)); }, R"({"action":"snapshot"})"},
      {[&] { return bool(client->SnapshotWithOptions(ctx, snap)); },
       R"({"action":"snapshot","interactive":true,"compact":false,"selector":"","depth":0,"urls":false})"},
      {[&] { return bool(client->Screenshot(ctx)); }, R"({"action":"screenshot"})"},
      {[&] { return bool(client->ScreenshotWithOptions(ctx, shot)); },
       R"({"action":"screenshot","format":"jpeg","quality":0,"fullPage":false,"selector":"","clipX":0.0,"clipY":0.0,"clipWidth":0.0,"clipHeight":0.0})"},
      {[&] { return bool(client->Reload(ctx)); }, R"({"action":"reload"})"},
      {[&] { return bool(client->Back(ctx)); }, R"({"action":"back"})"},
      {[&] { return bool(client->Forward(ctx)); }, R"({"action":"forward"})"},
      {[&] { return bool(client->WaitMS(ctx, 7)); }, R"({"action":"wait_ms","ms":7})"},
      {[&] { return bool(client->WaitForSelector(ctx, "#b")); },
       R"({"action":"wait_for_selector","selector":"#b"})"},
      {[&] { return bool(client->WaitForText(ctx, "hi")); },
       R"({"action":"wait_for_text","text":"hi"})"},
      {[&] { return bool(client->WaitForURL(ctx, "/x")); },
       R"({"action":"wait_for_url","url":"/x"})"},
      {[&] { return bool(client->SetViewport(ctx, 800, 600)); },
       R"({"action":"set_viewport","width":800,"height":600})"},
      {[&] { return bool(client->SetGeolocation(ctx, 1, 2, 3)); },
       R"({"action":"set_geolocation","latitude":1,"longitude":2,"accuracy":3})"},
      {[&] { return bool(client->SetOffline(ctx, true)); },
       R"({"action":"set_offline","offline":true})"},
      {[&] {
         return bool(client->SetHeaders(ctx, {{"X-A", "1"}}));
       },
       R"({"action":"set_headers","headers":{"X-A":"1"}})"},
      {[&] { return bool(client->GetCookies(ctx)); }, R"({"action":"cookies_get"})"},
      {[&] { return bool(client->SetCookie(ctx, cookie)); },
       R"({"action":"cookies_set","cookie":{"name":"n","value":"v","secure":true}})"},
      {[&] { return bool(client->ClearCookies(ctx)); }, R"({"action":"cookies_clear"})"},
      {[&] { return bool(client->NewTab(ctx, "about:blank")); },
       R"({"action":"tab_new","url":"about:blank"})"},
      {[&] { return bool(client->CloseTab(ctx, "T1")); },
       R"({"action":"tab_close","targetId":"T1"})"},
  };
  // Rows run in order against one daemon, so the request of row i is at index i of its record.
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(cases[i].call()) << cases[i].want;
    auto requests = daemon->Requests();
    // Exactly one new request per call: after row 0 the record holds 1 line, after row 1 it holds
    // 2. The probe made by Connect sends no line and so does not shift the count.
    ASSERT_EQ(requests.size(), i + 1);
    auto want = ParseJSON(cases[i].want);
    ASSERT_TRUE(want);
    // Both sides are parsed JSON, so spacing does not matter, and numbers compare by value: a
    // coordinate passed as the double 2 matches the 2 in the expected text.
    EXPECT_EQ(Members(requests[i]), *want) << requests[i];
  }
}

TEST_F(DaemonFixture, RepliesAreDecodedOrRefused) {
  std::string line;
  // The script captures `line` by reference, so each assignment below sets the reply to the next
  // call. The daemon belongs to the fixture and outlives `line`, so no request may be sent after
  // the test body ends.
  auto client = ConnectTo([&](const ordered_json&) { return FakeBrowserDaemon::Reply{line}; });
  ASSERT_TRUE(client);
  const Context ctx = Context::Background();

  // Success without data is no error: the result keeps its initial value, an empty string for URL
  // and false for IsVisible.
  line = "{\"success\":true}\n";
  auto url = client->URL(ctx);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "");
  auto visible = client->IsVisible(ctx, "p");
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);

  // A refusal without a text gets the fallback "daemon command failed"; the next reply shows the
  // daemon's own text taking its place.
  line = "{\"success\":false}\n";
  auto clicked = client->Click(ctx, "#b");
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().message(), "client: daemon click: daemon command failed");

  line = "{\"success\":false,\"error\":\"no such element\"}\n";
  EXPECT_EQ(client->Click(ctx, "#b").error().message(), "client: daemon click: no such element");

  // The exchange succeeds here, but a string cannot be read as a bool, so the error comes from
  // decoding and names the action.
  line = "{\"success\":true,\"data\":\"yes\"}\n";
  auto bad = client->IsVisible(ctx, "p");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("client: decode daemon is_visible response: "));

  // A line of nothing but blanks counts as empty. Errors of the exchange itself come through
  // without the "client: daemon <action>" prefix that refusals get.
  line = "   \n";
  EXPECT_EQ(client->Reload(ctx).error().message(), "read response: empty response");

  // The JSON is complete, yet the reply is refused: the line feed is what marks a whole reply, so
  // a connection that ends early cannot pass for a success.
  line = "{\"success\":true}";  // closed without a line feed
  EXPECT_THAT(client->Reload(ctx).error().message(), HasSubstr("read response: "));

  line = "not json\n";
  EXPECT_THAT(client->Reload(ctx).error().message(), HasSubstr("unmarshal response: "));

  // The image travels as Base64 in a "data" member inside the reply's data. The bytes 1, 2, 3 are
  // sent as "AQID" and must come back as the same three bytes.
  line = "{\"success\":true,\"data\":{\"data\":\"" + Base64Encode(std::string("\x01\x02\x03", 3)) +
         "\"}}\n";
  auto shot = client->Screenshot(ctx);
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(*shot, std::string("\x01\x02\x03", 3));

  line = "{\"success\":true,\"data\":{\"b\":1,\"a\":[true]}}\n";
  auto value = client->Eval(ctx, "x");
  // Two layers are checked: the Result for failure, then the optional, which is absent for
  // undefined and null. Only then may the value be read with a double dereference.
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((**value)["b"], 1);

  // NewTab returns just the targetId out of the reply object.
  line = "{\"success\":true,\"data\":{\"targetId\":\"T9\"}}\n";
  EXPECT_EQ(client->NewTab(ctx, "").value(), "T9");

  line = "{\"success\":true,\"data\":[{\"name\":\"a\",\"value\":\"b\",\"httpOnly\":true}]}\n";
  auto cookies = client->GetCookies(ctx);
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_TRUE((*cookies)[0].HTTPOnly);
  // Every connection (the probe of Connect included) was closed after its one exchange.
  const int connections = int(daemon->Accepts().size());
  // The twelve calls above give 12 requests and 13 connections. Failed exchanges count too, so an
  // error path that reused or skipped a connection would break the sum.
  EXPECT_EQ(connections, int(daemon->Requests().size()) + 1);
  // The daemon notices a close some time after the client made it, so the count is polled every 10
  // ms for up to 5 seconds instead of being read once.
  for (int i = 0; i < 500 && daemon->Closed() < connections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(daemon->Closed(), connections);
}

TEST_F(DaemonFixture, DeadlineEndsTheWaitAndClosesTheConnection) {
  auto client = ConnectTo([](const ordered_json&) {
    // The reply is held back for 3 seconds, longer than the 2 second deadline of the call below,
    // so the deadline has to end the wait.
    return FakeBrowserDaemon::Reply{"{\"success\":true}\n", std::chrono::seconds(3)};
  });
  ASSERT_TRUE(client);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto start = std::chrono::steady_clock::now();
  auto result = client->Reload(ctx);
  cancel();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsError(result.error(), kDeadlineExceeded)) << result.error().message();
  // The limit of 2.9 seconds lies between the deadline at 2 and the reply at 3: a call that waited
  // for the reply and then reported the deadline would still fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(DaemonFixture, OneClientCallsOneAfterAnother) {
  auto client = ConnectTo([](const ordered_json&) {
    return FakeBrowserDaemon::Reply{"{\"success\":true}\n", std::chrono::milliseconds(400)};
  });
  ASSERT_TRUE(client);
  // Either thread may win the lock; the check below looks only at the gap between the two calls,
  // not at which came first.
  std::thread other([&] { EXPECT_TRUE(client->Reload(Context::Background())); });
  EXPECT_TRUE(client->Back(Context::Background()));
  other.join();
  auto accepts = daemon->Accepts();
  ASSERT_EQ(accepts.size(), 3u);  // the probe of Connect, then the two calls
  // The second call may not even connect until the first has its reply, which takes 400 ms. If the
  // lock covered less than the whole exchange, the two accepts would lie close together.
  EXPECT_GE(accepts[2] - accepts[1], std::chrono::milliseconds(400));
}

TEST_F(DaemonFixture, LivenessNeedsSocketAndLivePid) {
  // A child that has exited and been reaped: its pid names no process.
  pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the buffers inherited from the test
  // process. The wait that follows is needed as well: until it is reaped, an exited child still
  // accepts kill(pid, 0) and would look alive.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The fake keeps the socket present throughout the loop, so only the pid file decides the
  // outcome there.
  daemon = std::make_unique<FakeBrowserDaemon>(
      dir.path(), "s", [](const ordered_json&) { return FakeBrowserDaemon::Ok(); });
  const std::string socket = daemon->SocketPath().string();
  const std::string pid_file = (dir / "s.pid").string();
  struct Case {
    std::string pid_text;
    bool running;
  };
  // The test's own pid stands for a live process, with blanks around it tolerated. Zero and
  // negative numbers must be refused before the kill check, since kill treats them as process
  // groups: kill(0, 0) addresses the caller's own group and would succeed.
  for (const Case& c : std::vector<Case>{{std::to_string(::getpid()) + "\n", true},
                                         {"  " + std::to_string(::getpid()) + "  ", true},
                                         {"0\n", false},
                                         {"-5", false},
                                         {"abc", false},
                                         {"", false},
                                         {std::to_string(child), false}}) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the check reads it.
    std::ofstream(pid_file, std::ios::trunc) << c.pid_text;
    EXPECT_EQ(isDaemonRunning(socket, "s", dir.path().string()), c.running) << c.pid_text;
  }
  EXPECT_EQ(parsePID("0").error().message(), "pid must be positive");
  std::filesystem::remove(pid_file);
  EXPECT_FALSE(isDaemonRunning(socket, "s", dir.path().string()));
  EXPECT_FALSE(isDaemonRunning((dir / "none.sock").string(), "s", dir.path().string()));
}

TEST_F(DaemonFixture, ConnectRefusals) {
  options.DaemonSocketDir = dir.path().string();
  struct Case {
    std::string session;
    std::string want;
  };
  // No daemon runs in this test. The empty name becomes "default", which is valid and therefore
  // gets as far as the liveness check; the others fail on the name itself, the 65 letters by being
  // one over the limit.
  for (const Case& c : std::vector<Case>{
           {"",
            "client: daemon not running for session \"default\"; start it with: "
            "kwib-browser daemon --session default"},
           {"../x", "invalid browser session name \"../x\""},
           {"..", "invalid browser session name \"..\""},
           {std::string(65, 'a'), "invalid browser session name \"" + std::string(65, 'a') + "\""},
           {"a b", "invalid browser session name \"a b\""},
       }) {
    options.Session = c.session;
    auto client = Client::Connect(Context::Background(), &options);
    ASSERT_FALSE(client) << c.session;
    EXPECT_EQ(client.error().message(), c.want);
  }
  // The name has the full 64 characters allowed, so only the path can be at fault: 5 + 60 for the
  // directory, 1 for the slash, 64 for the name and 5 for ".sock" make 135 bytes, more than the
  // 108 a Unix socket address holds on Linux. The length is checked before liveness, or the error
  // would say that no daemon is running.
  options.Session = std::string(64, 'a');
  options.DaemonSocketDir = "/tmp/" + std::string(60, 'd');
  auto long_path = Client::Connect(Context::Background(), &options);
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().message(),
            "client: daemon socket path too long: " + options.DaemonSocketDir + "/" +
                options.Session + ".sock");
}

TEST_F(DaemonFixture, DaemonClientSurvivesItsCloseAndReportsConnection) {
  auto client = ConnectTo([](const ordered_json&) { return FakeBrowserDaemon::Ok(); }, "default");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsConnected());
  // Close does nothing in daemon mode, so the same client can go on making calls, as the Reload
  // after it shows.
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->Reload(Context::Background()));
  // With the daemon gone, IsConnected turns false on the same client because it dials the socket
  // anew instead of remembering an earlier state. A call now fails at its own dial.
  daemon.reset();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_THAT(client->Reload(Context::Background()).error().message(),
              HasSubstr("client: connect to daemon: "));
}

TEST(SocketDir, ResolutionOrder) {
  using testsupport::ScopedEnv;
  {
    ScopedEnv dir("KWIB_BROWSER_SOCKET_DIR", "/s/dir");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(getSocketDir(), "/s/dir");
  }
  {
    // A variable set to an empty string counts as not set, so the lookup moves on to the runtime
    // directory and appends the "kwib-browser" part. The explicit directory in the block above is
    // used exactly as given.
    ScopedEnv dir("KWIB_BROWSER_SOCKET_DIR", "");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(getSocketDir(), "/run/user/7/kwib-browser");
  }
  {
    ScopedEnv dir("KWIB_BROWSER_SOCKET_DIR", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(getSocketDir(), "/home/u/.kwib-browser");
  }
}

// ---- direct mode through the hooks ----

struct fakeProcess : chromeProcess {
  // Points to a counter owned by the test, because Open takes over the process object and the test
  // cannot ask it afterwards.
  int* kills;
  explicit fakeProcess(int* k) : kills(k) {}
  std::string CDPWebSocketURL() const override { return "ws://127.0.0.1:1/devtools/browser/x"; }
  void Kill() override { ++*kills; }
};

// Connect refuses in every case, so each Open ends in an error, and the recorded calls and the
// error text show which route it took.
TEST(OpenDirect, ChoosesEndpointDiscoveryOrLaunch) {
  std::vector<std::string> calls;
  int kills = 0;
  chrome::LaunchConfig launched;
  Hooks hooks;
  hooks.Connect = [&](const Context&,
                      std::string_view url) -> Result<std::unique_ptr<browser::Browser>> {
    calls.push_back("connect " + std::string(url));
    return Fail("refused");
  };
  hooks.Discover = [&](const Context&, std::string_view host, int port) -> Result<std::string> {
    calls.push_back("discover " + std::string(host) + ":" + std::to_string(port));
    return std::string("ws://found");
  };
  hooks.Launch = [&](const Context&,
                     const chrome::LaunchConfig& config) -> Result<std::unique_ptr<chromeProcess>> {
    calls.push_back("launch");
    // Keeps a copy of the configuration, so the test can check how Open turned its options into
    // launch settings.
    launched = config;
    return std::unique_ptr<chromeProcess>(std::make_unique<fakeProcess>(&kills));
  };

  Options options;
  options.CDPURL = "ws://given";
  // A port is given as well, but the URL wins: the record must hold the connect alone, with no
  // discovery before it.
  options.CDPPort = 9;
  // Open takes the hooks by value. The copies still write to the same `calls`, `launched` and
  // `kills`, as the lambdas captured those by reference.
  auto r = Client::Open(Context::Background(), &options, hooks);
  EXPECT_EQ(r.error().message(), "client: connect to CDP: refused");
  EXPECT_EQ(calls, std::vector<std::string>{"connect ws://given"});

  calls.clear();
  options.CDPURL.clear();
  r = Client::Open(Context::Background(), &options, hooks);
  EXPECT_EQ(r.error().message(), "client: connect to CDP: refused");
  EXPECT_EQ(calls, (std::vector<std::string>{"discover 127.0.0.1:9", "connect ws://found"}));

  calls.clear();
  // Neither URL nor positive port remains, so a browser is launched. Headless in the options is
  // still false here, yet the launch must be headless because no launch options are present.
  options.CDPPort = 0;
  options.ExecutablePath = "/opt/b";
  options.Browser = "chromium";
  r = Client::Open(Context::Background(), &options, hooks);
  EXPECT_EQ(r.error().message(), "client: connect to launched browser: refused");
  EXPECT_EQ(kills, 1) << "a browser that cannot be reached is stopped";
  EXPECT_TRUE(launched.Headless) << "without launch options the browser has no window";
  EXPECT_EQ(launched.ExecutablePath, "/opt/b");
  EXPECT_EQ(launched.RemotePort, 0);

  protocol::LaunchOptions launch;
  launch.Args = {"--x"};
  launch.ViewportWidth = 800;
  options.Launch = launch;
  // This outer flag must have no effect once launch options are present. The executable path and
  // browser type are different: the launch options leave them unset, so they are filled in from
  // the outer fields.
  options.Headless = true;
  r = Client::Open(Context::Background(), &options, hooks);
  EXPECT_FALSE(launched.Headless) << "launch options decide the window";
  EXPECT_EQ(launched.ExecutablePath, "/opt/b");
  EXPECT_EQ(launched.Browser, "chromium");
  EXPECT_EQ(launched.Args, std::vector<std::string>{"--x"});
  EXPECT_EQ(launched.ViewportWidth, 800);

  // Here the launch itself fails, so no connection is tried and the error carries the launch
  // prefix instead of the one for a launched browser that cannot be reached.
  hooks.Launch = [](const Context&,
                    const chrome::LaunchConfig&) -> Result<std::unique_ptr<chromeProcess>> {
    return Fail("no browser");
  };
  EXPECT_EQ(Client::Open(Context::Background(), &options, hooks).error().message(),
            "client: launch chrome: no browser");
}

}  // namespace
}  // namespace quarn::client
