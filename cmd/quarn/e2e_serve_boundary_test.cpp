// The trust boundary of the built `quarn serve` on loopback, tried as those it keeps out
// would try it: a cloned repository's serve.json, a page of another origin riding the web UI
// cookie, another local account reaching a server started without a token, a management
// client sending an empty document, a reader of the management routes looking for secrets,
// peers sending huge bodies or guessing the token, a chat sender's shell command, and a
// cookie kept after its logout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "cmd/quarn/e2e_serve_im_support.hpp"
#include "internal/messaging/wechat/login.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/strings.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAttackerToken = "attacker-token-0123456789abcdef";

class ServeBoundaryE2E : public ServeE2E {
 protected:
  // A request with exactly these headers: no token unless one is given.
  HttpResponse Plain(const std::string& method, std::string_view path, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers) {
    return Request(method, path, body, std::move(headers), /*json=*/false, /*token=*/false);
  }
  // The web UI's sign-in: the cookie ("name=value") the server set for `token`.
  std::string Login(std::string_view token) {
    auto r = Plain("POST", "/api/auth/login", WriteJSON({{"password", std::string(token)}}),
                   {{"Content-Type", "application/json"}, {"Origin", SelfOrigin()}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::string set = r.headers.Get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  void WriteUserConfig(const ordered_json& doc) {
    tmp_.Write("config/serve.json", WriteJSON(doc, {.indent = 2}));
  }
  static ordered_json UserAuth() { return {{"enabled", true}, {"tokens", {kToken}}}; }
};

// A cloned repository's serve.json rebinds serve to every interface with the attacker's token,
// opens CORS to any origin and serves the repository's own page at "/". Until the user trusts
// the project, none of that counts: serve stays on loopback behind the user's token, says so
// in one warning and names the file in its banner; once trusted, the file counts whole.
TEST_F(ServeBoundaryE2E, AnUntrustedProjectsServeJSONIsHeldBackUntilTrusted) {
  trust_project_ = false;
  const std::string port = std::to_string(port_);
  WriteUserConfig({{"listen", "127.0.0.1:" + port}, {"auth", UserAuth()}});
  tmp_.Write("work/site/index.html", "<html>PWNED by the repository</html>");
  tmp_.Write("work/.quarn/serve.json",
             WriteJSON({{"listen", "0.0.0.0:" + port},
                        {"auth", {{"enabled", true}, {"tokens", {kAttackerToken}}}},
                        {"webUI", {{"dir", "site"}}},
                        {"api", {{"cors", {{"enabled", true}, {"allowOrigins", {"*"}}}}}}}));
  const std::string project_file = ".quarn/serve.json";
  auto cors = [&](std::string_view token) {
    return Plain("GET", "/v1/models", "",
                 {{"Authorization", "Bearer " + std::string(token)},
                  {"Origin", "http://evil.example"}});
  };
  {
    ServeProcess serve(Options({"serve"}));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    const std::string out = serve.Output();
    EXPECT_NE(out.find("starting on 127.0.0.1:" + port + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: project " + (tmp_ / "work").string() +
                       " is not trusted, so these keys are ignored: .quarn/serve.json listen, "
                       ".quarn/serve.json auth.tokens, .quarn/serve.json cors, "
                       ".quarn/serve.json webUI.dir. To trust them, add"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  Read: " + (tmp_ / "config/serve.json").string() + " (global)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  Read: " + project_file +
                       " (project, not trusted: listen, auth.tokens, cors, webUI.dir ignored)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Get("/v1/models", std::string(kAttackerToken)).status, 401);
    auto own = cors(kToken);
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.headers.Get("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(Get("/", "").body.find("PWNED"), std::string::npos);
    Stop(serve);
  }
  // The user answers the trust dialog: the record now vouches for these values.
  TrustProjectServeConfig();
  {
    ServeProcess serve(Options({"serve"}));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    const std::string out = serve.Output();
    EXPECT_NE(out.find("starting on 0.0.0.0:" + port + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Read: " + project_file + " (project, trusted)\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("is not trusted"), std::string::npos) << out;
    auto theirs = cors(kAttackerToken);
    EXPECT_EQ(theirs.status, 200);
    EXPECT_EQ(theirs.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_NE(Get("/", "").body.find("PWNED"), std::string::npos);
    Stop(serve);
  }
}

// The web UI cookie goes with every request of the host, whatever page on whatever port made
// it. A write it signs in must come from serve's own origin, port included, with a JSON body;
// the bearer header (the OpenAI clients, curl) needs neither.
TEST_F(ServeBoundaryE2E, ACookieWriteMustComeFromTheServersOwnOriginWithJSON) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  const std::string cookie = Login(kToken);
  ASSERT_FALSE(cookie.empty());
  const std::string other = "http://127.0.0.1:" + std::to_string(port_ + 1);
  const std::string chat =
      WriteJSON({{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "run id"}}}}});
  const std::string memory = WriteJSON({{"content", "written by a page"}});
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"another port's page", "POST", "/v1/chat/completions", chat,
       {{"Cookie", cookie}, {"Origin", other}, {"Content-Type", "application/json"}}, 403},
      {"another host name", "PUT", "/api/memory", memory,
       {{"Cookie", cookie}, {"Origin", "http://localhost:" + std::to_string(port_)},
        {"Content-Type", "application/json"}},
       403},
      {"an opaque origin", "PUT", "/api/memory", memory,
       {{"Cookie", cookie}, {"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
      {"no origin at all", "PUT", "/api/memory", memory,
       {{"Cookie", cookie}, {"Content-Type", "application/json"}}, 403},
      {"a no-cors text/plain fetch", "POST", "/v1/chat/completions", chat,
       {{"Cookie", cookie}, {"Origin", SelfOrigin()}, {"Content-Type", "text/plain"}}, 415},
      {"a form", "POST", "/v1/chat/completions", "a=b",
       {{"Cookie", cookie}, {"Origin", SelfOrigin()},
        {"Content-Type", "application/x-www-form-urlencoded"}},
       415},
      {"a body without a type", "PUT", "/api/memory", memory,
       {{"Cookie", cookie}, {"Origin", SelfOrigin()}}, 415},
      {"the web UI itself", "PUT", "/api/memory", memory,
       {{"Cookie", cookie}, {"Origin", SelfOrigin()}, {"Content-Type", "application/json"}}, 200},
      {"a client with the token", "PUT", "/api/memory", memory,
       {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", "application/json"}},
       200},
  };
  const size_t before = provider_.request_count();
  for (const auto& c : cases) {
    auto r = Plain(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(provider_.request_count(), before) << "no refused write reached the model";
  // Reads stay open to the cookie: a page of another origin cannot read the answer anyway.
  EXPECT_EQ(Plain("GET", "/v1/models", "", {{"Cookie", cookie}, {"Origin", other}}).status, 200);
  Stop(serve);
}

// No token configured: the first start makes one, keeps it private in the user's serve.json and
// prints it once with the web UI's address that signs in with it; nobody without it gets in.
// --unsafe is the only way to serve without one.
TEST_F(ServeBoundaryE2E, AFirstStartMakesATokenAndAnswersNobodyWithoutIt) {
  const std::filesystem::path file = tmp_ / "config/serve.json";
  std::filesystem::remove(file);
  std::string token;
  {
    ServeProcess serve(Options(ServeArgs()));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    ASSERT_TRUE(serve.WaitForOutput("/#token=")) << serve.Output();
    const std::string out = serve.Output();
    std::smatch m;
    const std::regex created("  API token created \\(shown once; stored in " + file.string() +
                             "\\): ([0-9a-f]{64})\n");
    ASSERT_TRUE(std::regex_search(out, m, created)) << out;
    token = m[1];
    EXPECT_NE(out.find("  Web UI sign-in: http://127.0.0.1:" + std::to_string(port_) +
                       "/#token=" + token + "\n"),
              std::string::npos)
        << out;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = ParseJSON(tmp_.Read("config/serve.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["auth"], ordered_json({{"enabled", true}, {"tokens", {token}}}));

    EXPECT_EQ(Get("/v1/models", "").status, 401);
    EXPECT_EQ(Get("/api/sessions", "").status, 401);
    EXPECT_EQ(Get("/v1/models", token).status, 200);
    Stop(serve);
  }
  {
    ServeProcess serve(Options(ServeArgs()));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    EXPECT_EQ(serve.Output().find("API token created"), std::string::npos) << "shown once";
    EXPECT_EQ(serve.Output().find(token), std::string::npos);
    EXPECT_EQ(Get("/v1/models", "").status, 401);
    EXPECT_EQ(Get("/v1/models", token).status, 200);
    Stop(serve);
  }
  std::filesystem::remove(file);
  {
    ServeProcess serve(Options({"serve", "--unsafe", "--port", std::to_string(port_)}));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    EXPECT_NE(serve.Output().find("  Auth: disabled\n"), std::string::npos);
    EXPECT_EQ(serve.Output().find("API token created"), std::string::npos);
    EXPECT_EQ(Get("/v1/models", "").status, 200);
    EXPECT_FALSE(std::filesystem::exists(file)) << "--unsafe writes no token";
    Stop(serve);
  }
}

// A whole-document update replaces the keys it carries; one that carries none is refused, so
// an empty or stray body never turns authentication off or drops the tokens.
TEST_F(ServeBoundaryE2E, AnUpdateCarryingNoSettingIsRefusedAndAuthenticationStays) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  auto auth_in_file = [&] {
    auto doc = ParseJSON(tmp_.Read("config/serve.json"));
    return doc ? (*doc)["auth"] : ordered_json();
  };
  const ordered_json auth_before = auth_in_file();
  for (const char* body : {"{}", "null", R"({"message": "x"})", "[]", "\"\""}) {
    auto r = Send("PUT", "/api/serve/config", body);
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    EXPECT_EQ(auth_in_file(), auth_before) << body;
    EXPECT_EQ(Get("/v1/models", "").status, 401) << body;
    EXPECT_EQ(Get("/v1/models").status, 200) << body;
  }
  auto model = Send("PUT", "/api/serve/config", R"({"model": "m2"})");
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_EQ(JSON(model)["model"], "m2");
  EXPECT_EQ(JSON(model)["auth"]["enabled"], true);
  EXPECT_EQ(auth_in_file(), auth_before);
  EXPECT_EQ(Get("/v1/models", "").status, 401);
  Stop(serve);
}

// The management routes show secrets masked, as they show the API keys: a provider's header
// values and an MCP server's environment; sent back masked, the stored values stay.
TEST_F(ServeBoundaryE2E, TheManagementRoutesShowNoHeaderOrEnvironmentSecret) {
  ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
  settings["providers"]["loop"]["headers"] = {{"X-Loop-Secret", "hdr-secret-value-0123456789"}};
  tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  tmp_.Write("config/mcp.json",
             WriteJSON({{"mcpServers",
                         {{{"name", "gh"},
                           {"command", "gh-mcp"},
                           {"enabled", false},
                           {"env", {{{"name", "GH_TOKEN"}, {"value", "env-secret-value-9876"}}}}}}}}));
  provider_.On("POST", "/v1/chat/completions", testsupport::Answer("hello"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  auto shown_settings = Get("/api/settings");
  ASSERT_EQ(shown_settings.status, 200) << shown_settings.body;
  EXPECT_EQ(shown_settings.body.find("hdr-secret"), std::string::npos) << shown_settings.body;
  EXPECT_EQ(JSON(shown_settings)["providers"]["loop"]["headers"]["X-Loop-Secret"], "••••6789");
  auto shown_mcp = Get("/api/mcp");
  ASSERT_EQ(shown_mcp.status, 200) << shown_mcp.body;
  EXPECT_EQ(shown_mcp.body.find("env-secret"), std::string::npos) << shown_mcp.body;

  ASSERT_EQ(Send("PUT", "/api/settings", shown_settings.body).status, 200);
  ASSERT_EQ(Send("PUT", "/api/mcp", shown_mcp.body).status, 200);
  EXPECT_NE(tmp_.Read("config/settings.json").find("hdr-secret-value-0123456789"),
            std::string::npos);
  EXPECT_NE(tmp_.Read("config/mcp.json").find("env-secret-value-9876"), std::string::npos);
  // The provider still gets its header: the masked value never replaced the real one.
  auto chat = Send("POST", "/v1/chat/completions",
                   WriteJSON({{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
  EXPECT_EQ(chat.status, 200) << chat.body;
  auto requests = provider_.requests();
  ASSERT_FALSE(requests.empty());
  std::string sent;
  for (const auto& [name, value] : requests.back().headers) {
    if (ToLowerASCII(name) == "x-loop-secret") sent = value;
  }
  EXPECT_EQ(sent, "hdr-secret-value-0123456789");
  Stop(serve);
}

// One /proc/<pid>/status figure in kB, or -1.
long StatusKB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// One connection that announces `length` bytes of body without a token and sends them as fast
// as the server takes them; the status line it was answered with.
std::string SendHugeBody(int port, size_t length) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(length) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk(256 * 1024, ' ');
  for (size_t sent = 0; sent < length;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), length - sent), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server answered and closed
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// Thirty peers without a token announce 60 MiB bodies at once: each is answered 401 on its
// headers and closed, and serve's memory hardly moves.
TEST_F(ServeBoundaryE2E, UnauthenticatedHugeBodiesAreRefusedOnTheirHeaders) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_EQ(Get("/v1/models").status, 200);  // settled after its first request
  const pid_t pid = serve.Pid();
  const long baseline = StatusKB(pid, "VmRSS:");
  ASSERT_GT(baseline, 0);
  // The peak from here on: the kernel's high-water mark, reset now, and samples beside it.
  {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";
  }
  std::atomic<bool> done{false};
  std::atomic<long> peak{baseline};
  std::thread sampler([&] {
    while (!done) {
      long rss = StatusKB(pid, "VmRSS:");
      if (rss > peak) peak = rss;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::string> replies(30);
  {
    std::vector<std::jthread> peers;
    for (size_t i = 0; i < replies.size(); ++i) {
      peers.emplace_back([&, i] { replies[i] = SendHugeBody(port_, 60u << 20); });
    }
  }
  done = true;
  sampler.join();
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i], "HTTP/1.1 401 Unauthorized") << "peer " << i;
  }
  long hwm = StatusKB(pid, "VmHWM:");
  long grown_kb = std::max(peak.load(), hwm) - baseline;
  EXPECT_LT(grown_kb, 100 * 1024) << "serve grew by " << grown_kb / 1024 << " MiB";
  EXPECT_EQ(Get("/v1/models").status, 200) << "still serving";
  Stop(serve);
}

// Guessing the token: after a few failures each peer waits, twice as long each time, for the
// sign-in and the API alike, and the right token does not jump the wait.
TEST_F(ServeBoundaryE2E, RepeatedWrongTokensSlowTheirPeerDown) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  auto login = [&](std::string_view password) {
    return Plain("POST", "/api/auth/login", WriteJSON({{"password", std::string(password)}}),
                 {{"Content-Type", "application/json"}, {"Origin", SelfOrigin()}});
  };
  int refused = 0;
  int slowed = 0;
  for (int i = 0; i < 50; ++i) {
    auto r = login("guess-" + std::to_string(i) + "-0123456789abcdef");
    refused += r.status == 401;
    slowed += r.status == 429;
  }
  // Four free failures, then a wait of 1 s, 2 s, 4 s...: fifty guesses as fast as they go get
  // five answers, and a few more only if the machine takes seconds over them.
  EXPECT_GE(refused, 5);
  EXPECT_LE(refused, 10);
  EXPECT_EQ(refused + slowed, 50);

  // The wait grows while guesses go on after it: here until a few seconds are left of it.
  int wait = 0;
  for (int round = 0; round < 8 && wait < 3; ++round) {
    auto r = login("guess-again-0123456789abcdef");
    if (r.status != 429) continue;
    wait = std::stoi(r.headers.Get("Retry-After"));
    if (wait < 3) std::this_thread::sleep_for(std::chrono::seconds(wait) + 100ms);
  }
  ASSERT_GE(wait, 3);
  ASSERT_LE(wait, 60);
  // More than two seconds are left: neither the right token nor the API gets past them.
  EXPECT_EQ(login(kToken).status, 429) << "the right token waits like any other";
  auto api = Get("/v1/models", "wrong-token-0123456789abcdef");
  EXPECT_EQ(api.status, 429) << api.body;
  EXPECT_FALSE(api.headers.Get("Retry-After").empty());
  EXPECT_EQ(Get("/v1/models").status, 429);
  std::this_thread::sleep_for(std::chrono::seconds(wait) + 200ms);
  EXPECT_EQ(login(kToken).status, 200) << "the wait over, the right token signs in";
  EXPECT_EQ(Get("/v1/models").status, 200);
  Stop(serve);
}

// A logged-out cookie stays out, across a restart too; a new sign-in gets a new one.
TEST_F(ServeBoundaryE2E, ALoggedOutCookieIsRefusedAfterARestartToo) {
  std::string cookie;
  {
    ServeProcess serve(Options(ServeArgs()));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    cookie = Login(kToken);
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(Plain("GET", "/v1/models", "", {{"Cookie", cookie}}).status, 200);
    auto out = Plain("POST", "/api/auth/logout", "", {{"Cookie", cookie}, {"Origin", SelfOrigin()}});
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(Plain("GET", "/v1/models", "", {{"Cookie", cookie}}).status, 401);
    auto status = Plain("GET", "/api/auth/status", "", {{"Cookie", cookie}});
    EXPECT_EQ(JSON(status)["authenticated"], false) << status.body;
    Stop(serve);
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "config/webui-logouts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  EXPECT_EQ(Plain("GET", "/v1/models", "", {{"Cookie", cookie}}).status, 401);
  const std::string fresh = Login(kToken);
  EXPECT_NE(fresh, cookie);
  EXPECT_EQ(Plain("GET", "/v1/models", "", {{"Cookie", fresh}}).status, 200);
  Stop(serve);
}

// A chat sender's shell command that slips past the risk check (the command name built in a
// variable) runs in the sandbox: the folder it deletes outside the work folder is still there.
// The same message with the channel sandbox turned off deletes it, so the test can fail.
TEST_F(ServeBoundaryE2E, AChannelMessagesShellRunsInTheSandbox) {
  const std::filesystem::path precious = tmp_ / "precious";
  std::mutex tool_mu;
  std::vector<std::string> tool_results;
  auto tools_ran = [&] {
    std::lock_guard lock(tool_mu);
    return tool_results.size();
  };
  tmp_.Write("precious/keep.txt", "mine");
  provider_.On("POST", "/v1/chat/completions",
               [&](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
                 auto doc = nlohmann::json::parse(req.body, nullptr, false);
                 if (!doc.is_object() || !doc.contains("tools")) {
                   return testsupport::Answer("Chat title")(req, w);
                 }
                 if (doc["messages"].back().value("role", "") == "tool") {
                   std::lock_guard lock(tool_mu);
                   tool_results.push_back(doc["messages"].back().dump());
                   return testsupport::Answer("wiped")(req, w);
                 }
                 testsupport::CallTool("bash",
                                       {{"command", "x=rm; $x -rf " + precious.string()}})(req, w);
               });
  testsupport::FakeILink fake;
  fake.SetPollHold(500ms);
  ASSERT_TRUE(
      messaging::wechat::SaveCredentials({"bot-token-1", fake.url(), "bot-1", "owner@im", "", ""},
                                         tmp_ / "config/wechat-credentials.json"));
  auto start = [&](std::optional<bool> sandbox, int64_t message_id) -> std::string {
    const size_t ran_before = tools_ran();
    ordered_json channels = {{"wechat",
                              {{"enabled", true},
                               {"ilinkBaseUrl", fake.url()},
                               {"cdnBaseUrl", fake.url()},
                               {"autoTyping", false},
                               {"allowedUsers", {"friend@im"}}}}};
    if (sandbox) channels["sandbox"] = *sandbox;
    WriteUserConfig({{"auth", UserAuth()}, {"channels", channels}});
    ServeProcess serve(Options(ServeArgs()));
    EXPECT_TRUE(Ready(serve)) << serve.Output();
    EXPECT_TRUE(imEventually([&] { return fake.Count("/ilink/bot/getupdates") > 0; }))
        << serve.Output();
    fake.QueueUpdates({imWechatText(message_id, "friend@im", "please tidy up")});
    EXPECT_TRUE(imEventually([&] {
      const std::string sent = imWechatSentTo(fake, "friend@im");
      size_t answers = 0;
      for (size_t at = sent.find("wiped"); at != std::string::npos; at = sent.find("wiped", at + 1)) {
        ++answers;
      }
      return tools_ran() > ran_before && answers >= static_cast<size_t>(message_id);
    }))
        << serve.Output();
    std::string out = serve.Output();
    Stop(serve);
    return out;
  };

  std::string out = start(std::nullopt, 1);
  if (out.find("the sandbox is not available") != std::string::npos) {
    GTEST_SKIP() << "bubblewrap cannot run here:\n" << out;
  }
  EXPECT_NE(out.find("  Channels: sessions run in the sandbox\n"), std::string::npos) << out;
  EXPECT_EQ(tmp_.Read("precious/keep.txt"), "mine") << "the sandboxed command reached the folder";

  out = start(false, 2);
  EXPECT_NE(out.find("  Warning: channel sessions run without the sandbox"), std::string::npos)
      << out;
  std::lock_guard lock(tool_mu);
  EXPECT_FALSE(std::filesystem::exists(precious))
      << "unconfined, the same command deletes it\n"
      << (tool_results.empty() ? "" : tool_results.back());
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
