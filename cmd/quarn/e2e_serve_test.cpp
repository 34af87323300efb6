// `quarn serve` as a user runs it: the built binary on a loopback port, reached over real
// HTTP by our own client and by the official OpenAI SDK, stopped by a signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

// Walks through one server's life: the banner, the open health route, the guarded model list, the
// access log, then a clean stop. Each output check reads what the process has written up to that
// moment.
TEST_F(ServeE2E, StartsOnLoopbackAnswersHealthAndStopsOnSIGTERM) {
  WriteTokenConfig();
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  std::string out = serve.Output();
  EXPECT_NE(out.find("starting on 127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  Provider: loop | Model: m1 | Mode: yolo\n"), std::string::npos)
      << "the provider by its id, not its adapter's name\n"
      << out;
  EXPECT_NE(out.find("  WorkDir: " + (tmp_ / "work").string() + "\n"), std::string::npos);
  EXPECT_NE(out.find("  Auth: enabled (1 tokens)\n"), std::string::npos);

  HttpResponse health = Get("/health");
  EXPECT_EQ(health.status, 200);
  auto doc = ParseJSON(health.body);
  ASSERT_TRUE(doc) << health.body;
  EXPECT_EQ((*doc)["status"], "ok");
  EXPECT_EQ((*doc)["sessions"], 0);
  // With an empty token the model list is refused, while /health above answered with none.
  EXPECT_EQ(Get("/v1/models", "").status, 401);
  HttpResponse models = Get("/v1/models", std::string(kToken));
  EXPECT_EQ(models.status, 200);
  EXPECT_NE(models.body.find("\"id\":\"m2\""), std::string::npos) << models.body;
  // The access line can reach the output after the client has its response. Waiting for it first
  // makes the next check meaningful: the log of an authorized request is there when the token is
  // searched for.
  ASSERT_TRUE(serve.WaitForOutput("[serve] GET /v1/models 200 "));
  EXPECT_EQ(serve.Output().find(kToken), std::string::npos) << "no token in the log";

  auto start = std::chrono::steady_clock::now();
  serve.Signal(SIGTERM);
  // Wait allows more time than the 11 seconds checked below, so a slow stop is reported as slow
  // and not as one that never came.
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status) << "serve did not stop after SIGTERM\n" << serve.Output();
  // The process has to end through its own exit, not be killed by the signal's default action.
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  EXPECT_NE(serve.Output().find("\nReceived terminated, shutting down...\n"), std::string::npos);
  EXPECT_EQ(provider_.request_count(), 0u) << "listing models asks the provider nothing";
}

TEST_F(ServeE2E, TheOpenAISDKListsModelsWithTheTokenAndGetsOur401Without) {
  const std::filesystem::path peers = testsupport::AreaSourceDir() / "../../testsupport/serve";
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules/openai"))
      << "the test peers are missing: run bash scripts/setup (npm ci in " << peers << ")";
  WriteTokenConfig();
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  // Runs the SDK script with the server's base URL and, if given, a token. The script must exit
  // with 0 even when the server refuses it, as the refusal is reported in its JSON; a non-zero
  // exit means the script itself failed. A failed run or unreadable output yields a null document.
  auto node = [&](std::vector<std::string> extra) {
    ProcessOptions o;
    o.argv = {"node", (peers / "models_list.mjs").string(), URL("/v1")};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    o.timeout = 60s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    auto doc = r ? ParseJSON(r->stdout_data) : Result<ordered_json>(Fail("no run"));
    EXPECT_TRUE(doc) << (r ? r->stdout_data : "");
    return doc ? *doc : ordered_json();
  };
  ordered_json listed = node({std::string(kToken)});
  ASSERT_EQ(listed["ok"], true) << listed.dump() << "\n" << serve.Output();
  // Asserted before the entries are indexed, so a shorter list stops the test here.
  ASSERT_EQ(listed["models"].size(), 2u);
  EXPECT_EQ(listed["models"][0]["id"], "m1");
  EXPECT_EQ(listed["models"][1]["id"], "m2");
  EXPECT_EQ(listed["models"][0]["owned_by"], "loomcrafts");

  // No token argument is passed, so the script has to report the server's own status and message.
  ordered_json refused = node({});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["status"], 401);
  EXPECT_NE(
      refused["message"].get<std::string>().find("missing or invalid authentication credentials"),
      std::string::npos)
      << refused.dump();
  // An interrupt has to end the server as cleanly as SIGTERM does in the test above.
  serve.Signal(SIGINT);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

// Sends 17 paths with 5 methods each, 85 requests in all, without a token, and expects 401 for
// every one. A 404 or 405 would tell an unknown caller which routes and methods exist, so the
// check for credentials has to come before routing.
TEST_F(ServeE2E, RouteScanWithoutCredentials) {
  WriteServeConfig({{"auth", {{"enabled", true}, {"tokens", {kToken}}}},
                    {"cors", {{"enabled", true}, {"allowOrigins", {"http://localhost:5173"}}}}});
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  // Sends no Authorization header. Methods other than GET carry an empty JSON object, so a refusal
  // cannot be put down to an absent body.
  auto send = [&](const std::string& method, const std::string& path) {
    HttpRequest req;
    req.method = method;
    req.url = URL(path);
    req.proxy = "";
    req.headers.Set("Content-Type", "application/json");
    if (method != "GET") req.body = "{}";
    req.timeouts.total = 10s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    EXPECT_TRUE(res) << method << " " << path;
    return res ? *res : HttpResponse{};
  };
  for (std::string path :
       {"/v1/chat/completions", "/api/runs/", "/api/runs/r1", "/api/responses/runs/x",
        "/api/attachments/a", "/api/deliveries/failures", "/api/deliveries/retry", "/v1/models",
        "/api/models/catalog", "/api/provider/models", "/api/provider/test", "/api/",
        "/api/sessions", "/ws/runs", "/ws/logs", "/health/", "/sessions"}) {
    for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      HttpResponse r = send(method, path);
      EXPECT_EQ(r.status, 401) << method << " " << path << ": " << r.body;
    }
    // Browsers send a CORS preflight without credentials, so it has to be answered before
    // authentication or no page from the allowed origin could ever call the API.
    HttpResponse preflight = send("OPTIONS", path);
    EXPECT_EQ(preflight.status, 204) << path;
    EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  }
  EXPECT_EQ(send("GET", "/health").status, 200);
  // The method is checked here because the exact path is public. "/health/" with a trailing slash
  // is not, and gets 401 in the list above.
  EXPECT_EQ(send("POST", "/health").status, 405);
  EXPECT_EQ(send("GET", "/api/auth/status").status, 200);
  HttpResponse page = send("GET", "/");
  EXPECT_EQ(page.status, 200) << "the web UI's page is public";
  EXPECT_NE(page.body.find("<title>Quarn Serve</title>"), std::string::npos);
  EXPECT_EQ(send("GET", "/assets/app.js").status, 200) << "a missing asset falls back to the page";
  // Only reading the page is public; the same path with POST falls under authentication again.
  EXPECT_EQ(send("POST", "/").status, 401);
}

// Runs the same stuck request twice: once with a second signal, which must end the process at
// once, and once without, where the shutdown has to run into its own time limit. Both ways exit
// with 1, because a request was cut off.
TEST_F(ServeE2E, AStuckRequestHoldsTheStopAtMostTenSecondsAndASecondSignalEndsItAtOnce) {
  // A provider that never answers keeps a model test request in flight.
  provider_.On("POST", "/v1/chat/completions",
               [](const testsupport::RecordedRequest&, testsupport::ResponseWriter& w) {
                 w.StallForever();
               });
  ordered_json probe = {{"api", "openai-chat"},
                        {"baseUrl", provider_.url("/v1")},
                        {"apiKey", "sk-probe"},
                        {"model", "m1"}};
  for (bool second_signal : {true, false}) {
    // Each round gets its own port, set before ServeArgs and URL use it.
    port_ = FreeLoopbackPort();
    ServeProcess serve(Options(ServeArgs()));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    // The provider lives through both rounds, so the wait below counts from here: with one request
    // already seen it waits for the second.
    size_t before = provider_.request_count();
    // The request blocks until the server goes away, so it needs a thread of its own.
    auto pending = std::async(std::launch::async, [&] {
      HttpRequest req;
      req.method = "POST";
      req.url = URL("/api/provider/test");
      req.proxy = "";
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Authorization", "Bearer " + std::string(kToken));
      req.body = WriteJSON(probe);
      req.timeouts.total = 60s;
      return HttpClient::Default().Do(Context::Background(), req);
    });
    // The signal must not be sent before the request has reached the provider; an idle server
    // would simply stop with 0.
    ASSERT_TRUE(provider_.WaitForRequests(before + 1, 10s));
    auto start = std::chrono::steady_clock::now();
    serve.Signal(SIGTERM);
    // Two SIGTERMs sent in quick succession can merge into one while the first is still pending.
    // Waiting for the message shows that the first has been handled.
    ASSERT_TRUE(serve.WaitForOutput("Received terminated, shutting down...\n"));
    if (second_signal) serve.Signal(SIGTERM);
    auto status = serve.Wait(20s);
    ASSERT_TRUE(status) << serve.Output();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status->exit_code, 1) << serve.Output();
    if (second_signal) {
      EXPECT_NE(serve.Output().find("Received terminated again, exiting now\n"), std::string::npos)
          << serve.Output();
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_NE(serve.Output().find("Error: shutdown error: context deadline exceeded"),
                std::string::npos)
          << serve.Output();
      // The bounds lie around the ten-second limit: an exit before 9 seconds would mean that the
      // request was not waited for.
      EXPECT_GE(took, 9s);
      EXPECT_LT(took, 14s);
    }
    // The result does not matter, only that the thread is done before the next round changes
    // port_.
    pending.wait();
  }
}

TEST_F(ServeE2E, ATakenPortEndsWithTheBannerAndAServerError) {
  testsupport::HttpTestServer holder;
  // The port is already being listened on by the holder, so the bind has to fail. The process then
  // ends by itself, which is why RunProcess is enough here.
  port_ = holder.port();
  auto r = RunProcess(Context::Background(), Options(ServeArgs()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  // The banner is printed before the bind, so "Ready to serve." in the output does not prove that
  // the port was obtained.
  EXPECT_NE(r->stderr_data.find("Ready to serve.\n"), std::string::npos) << r->stderr_data;
  EXPECT_NE(r->stderr_data.find("Error: server error: listen tcp 127.0.0.1:" +
                                std::to_string(port_) + ": bind: address already in use"),
            std::string::npos)
      << r->stderr_data;
}

TEST_F(ServeE2E, StartUpRefusalsListenNowhere) {
  // Read before the loop, because each case overwrites this file; cases without settings of their
  // own get this text back.
  const std::string user_file = tmp_.Read("config/serve.json");
  // A colon and a port with no host means all interfaces, which the server treats as public.
  const std::string public_port = ":" + std::to_string(port_);
  auto tokens = [](std::vector<std::string> list, bool enabled = true) {
    return WriteJSON({{"auth", {{"enabled", enabled}, {"tokens", list}}}});
  };
  // One refused start: the arguments, an optional project file, and the text that the error output
  // must contain. The check is for a substring, so an error listed without a closing newline may
  // go on after the part given.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string serve_json;
    std::string error;
    std::string user_json{};  // the user's serve.json; the fixture's when empty
  } cases[] = {
      {"public listen with authentication off",
       {"serve", "--port", public_port},
       "",
       "Error: public listen address \"" + public_port +
           "\" requires at least one configured API token; use --unsafe to override\n",
       tokens({std::string(kToken)}, false)},
      {"broken serve file", ServeArgs(), "{not json", "Error: parse project serve config "},
      {"unknown provider", ServeArgs({"--provider", "nope"}), "",
       "Error: create channel dispatcher: create provider: unknown provider: nope"},
      // A token anyone can guess guards nothing beyond loopback; an empty one lets nobody in,
      // wherever it listens.
      {"a one-character token beyond loopback",
       {"serve", "--port", public_port},
       "",
       "Error: an API token of 1 characters cannot guard public listen address \"" + public_port +
           "\": use at least 16\n",
       tokens({"x"})},
      {"fifteen characters beyond loopback",
       {"serve", "--port", public_port},
       "",
       "Error: an API token of 15 characters cannot guard public listen address",
       tokens({"abcdefghijklmno"})},
      {"the placeholder beyond loopback",
       {"serve", "--port", public_port},
       "",
       "Error: the placeholder API token cannot guard public listen address",
       tokens({"zz-placeholder-token-000000000000000000000000"})},
      {"an empty token on loopback", ServeArgs(), "", "Error: auth.tokens holds an empty token\n",
       tokens({std::string(kToken), ""})},
      {"a blank token on loopback", ServeArgs(), "", "Error: auth.tokens holds an empty token\n",
       tokens({"   "})},
  };
  for (const auto& c : cases) {
    // The project file is removed each time, or the broken one from the second case would spoil
    // all that follow.
    std::filesystem::remove(tmp_ / "work/.quarn/serve.json");
    if (!c.serve_json.empty()) tmp_.Write("work/.quarn/serve.json", c.serve_json);
    tmp_.Write("config/serve.json", c.user_json.empty() ? user_file : c.user_json);
    auto r = RunProcess(Context::Background(), Options(c.args));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->exit_code, 1) << c.name << "\n" << r->stderr_data;
    EXPECT_NE(r->stderr_data.find(c.error), std::string::npos) << c.name << "\n" << r->stderr_data;
    // Here, unlike with a taken port, the refusal must come before the banner, and so before any
    // attempt to listen.
    EXPECT_EQ(r->stderr_data.find("Ready to serve."), std::string::npos) << c.name;
  }
}

TEST_F(ServeE2E, UnsafeWarnsAndBindsEveryInterface) {
  ServeProcess serve(Options({"serve", "--unsafe", "--port", std::to_string(port_)}));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  std::string out = serve.Output();
  EXPECT_NE(out.find("Warning: serve is reachable beyond loopback without authentication\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("starting on 0.0.0.0:" + std::to_string(port_)), std::string::npos) << out;
  EXPECT_NE(out.find("  Auth: disabled\n"), std::string::npos);
  EXPECT_NE(out.find("  WARNING: API is listening beyond loopback in yolo mode without "
                     "authentication\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Get("/v1/models", "").status, 200) << "no authentication";
  serve.Signal(SIGINT);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_NE(serve.Output().find("Received interrupt, shutting down..."), std::string::npos);
}

// `quarn serve` with standard output and error on one pipe that is not read until Drain.
class UnreadServe {
 public:
  // Starts the process with argv[0] as the path of the binary, since posix_spawn does not search
  // PATH. Entries in extra_env replace inherited variables of the same name.
  UnreadServe(const std::vector<std::string>& argv, const std::string& cwd,
              const std::vector<std::string>& extra_env) {
    // The close-on-exec flag drops the child's copies of both pipe ends; only its standard output
    // and error, made by dup2, stay open. The parent closes its own write end after the spawn.
    // Otherwise the last read in Drain would wait for ever instead of seeing the end.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      // The "=" is part of the comparison so that HOME does not match an entry such as HOMEPAGE=x.
      for (const auto& x : extra_env) replaced |= x.starts_with(name + "=");
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // These arrays hold pointers into the strings of argv and env. Both must be complete by now,
    // as adding to env later could move its strings.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds_[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds_[1], STDERR_FILENO);
    // The actions run in the order they were added, before the program is loaded, so a relative
    // binary path would be looked up from cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds_[1]);
  }
  ~UnreadServe() {
    // Drain sets pid_ to -1 once the process has been reaped, so this kills only one that is still
    // running and never signals a number that may have been reused.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Drain(5s);
    }
    ::close(fds_[0]);
  }
  // Sends `sig`, then reads the pipe until the process has exited; what it wrote, and its
  // exit code (-1 when it had to be killed after `limit`).
  std::pair<std::string, int> StopAndDrain(int sig, std::chrono::seconds limit) {
    ::kill(pid_, sig);
    return Drain(limit);
  }

 private:
  // Reads and waits in turns. A process blocked on a full pipe cannot exit until someone reads, so
  // waiting alone could hang.
  std::pair<std::string, int> Drain(std::chrono::seconds limit) {
    std::string out;
    int code = -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (bool exited = false; !exited;) {
      if (std::chrono::steady_clock::now() > end) ::kill(pid_, SIGKILL);
      pollfd pfd{fds_[0], POLLIN, 0};
      // The 100 ms limit brings the loop back to the exit check and the deadline even when nothing
      // is written.
      if (::poll(&pfd, 1, 100) > 0) {
        char buf[65536];
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n > 0) out.append(buf, size_t(n));
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        // After a death by signal the code stays -1, which is how a process killed at the limit is
        // told from one that exited.
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
      }
    }
    pid_ = -1;
    // Output written just before the exit may still be in the pipe. n starts at 1 only to enter
    // the loop, which ends when read returns 0, once no write end is open.
    for (ssize_t n = 1; n > 0;) {  // what is left in the pipe
      char buf[65536];
      n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) out.append(buf, size_t(n));
    }
    return {out, code};
  }
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Starts the server with its output unread, sends 10000 requests, and only then stops it and reads
// the pipe. All requests have to be answered meanwhile, and the log has to account for each of
// them.
TEST_F(ServeE2E, AnOutputNobodyReadsNeverStopsTheAnswers) {
  std::vector<std::string> argv = {binary_};
  for (auto& a : ServeArgs()) argv.push_back(a);
  std::vector<std::string> env = e2e::QuarnEnv(tmp_.path(), bus_port_);
  // Turns off the leak check in a build with AddressSanitizer, whose report at exit would change
  // the exit code tested below.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  UnreadServe serve(argv, (tmp_ / "work").string(), env);
  bool up = false;
  int polls = 0;  // the /health requests that reached serve before it was up
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !up && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    HttpRequest req;
    req.url = URL("/health");
    req.proxy = "";
    req.timeouts.total = 2s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    // Any response counts, whatever its status, because each request answered during start-up adds
    // to the access lines summed up at the end.
    polls += res ? 1 : 0;
    up = res && res->status == 200;
  }
  ASSERT_TRUE(up) << "serve never answered /health";

  // Every answer writes an access line: far more than the pipe holds.
  constexpr int kRequests = 10000, kClients = 4;
  std::atomic<int> answered = 0, failed = 0;
  {
    // The jthreads join at the end of this block, so both counters are final when they are
    // checked.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        // Each of the 4 clients sends 10000 / 4 = 2500 requests.
        for (int i = 0; i < kRequests / kClients; ++i) {
          HttpRequest req;
          req.url = URL("/health");
          req.proxy = "";
          req.timeouts.total = 10s;
          auto res = HttpClient::Default().Do(Context::Background(), req);
          if (res && res->status == 200) {
            ++answered;
          } else if (++failed >= 5) {
            // The count of failures is shared: the fifth ends its thread, and each other thread
            // ends at its next failure. At most 8 time-outs of 10 seconds are spent, and not
            // thousands.
            return;  // stuck: no need to wait out every time-out
          }
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_EQ(failed.load(), 0);

  // The first read of the pipe happens here. The fixed start of an access line alone is 24 bytes,
  // so 10000 of them make at least 240,000 bytes, more than the 65,536 that a Linux pipe holds by
  // default.
  auto [out, code] = serve.StopAndDrain(SIGTERM, 30s);
  EXPECT_EQ(code, 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("Received terminated, shutting down...\n"), std::string::npos);
  // Every access line was either written or counted among the dropped.
  long written = 0, dropped = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[serve] GET /health 200 ")) ++written;
    // "[log] " is 6 characters, and stol reads the number that follows: a line starting "[log] 120
    // " adds 120. There may be several such lines, so they are summed.
    if (line.starts_with("[log] ")) dropped += std::stol(line.substr(6));
  }
  // With 3 answered polls during start-up, written and dropped lines must add up to 10003.
  EXPECT_EQ(written + dropped, kRequests + polls) << written << " written, " << dropped << " dropped";
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
