// `quarn a2a start` as a user runs it: the built binary serving a loopback provider's agent,
// reached by `a2a send`, `a2a discover`, the dispatcher and a cron A2A job; stopped by SIGINT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/a2a/client.hpp"
#include "internal/a2a/manager.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/free_port.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli::e2e_a2a {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Wraps one JSON chunk as a server-sent event; the blank line is what ends the event.
std::string Frame(const ordered_json& j) { return "data: " + WriteJSON(j) + "\n\n"; }

// Streams a whole chat answer as three events: the text, an empty delta whose finish_reason is
// "stop", and the closing [DONE] line.
testsupport::Handler AnswerWith(std::string text) {
  return testsupport::SseChunks(
      {Frame({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}),
       Frame({{"choices",
               {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", "stop"}}}}}),
       "data: [DONE]\n\n"});
}

using testsupport::FreeLoopbackPort;

// Gives each test a loopback provider, a temporary config and work folder, and a slot for one
// server process. Start must come before anything that uses base_ or port_, Run executes one short
// command, and Interrupt comes last because it ends the server.
class A2AStart : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    // A skip here also keeps the test body from running.
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    // The standing reply; a test can place one-off replies in front of it with Enqueue.
    provider_.On("POST", "/v1/chat/completions", AnswerWith("Hello from the agent"));
    tmp_.Write("config/settings.json",
               WriteJSON(e2e::LoopSettings(provider_.url("/v1")), {.indent = 2}));
    // The file exists only so that its folder does: child processes start with work as their
    // current directory.
    tmp_.Write("work/.keep", "");
  }

  ProcessOptions Options(std::vector<std::string> args) const {
    args.insert(args.begin(), binary_);
    ProcessOptions o;
    o.argv = std::move(args);
    o.cwd = (tmp_ / "work").string();
    // The number falls between 42000 and 50999 and follows the process id, so parallel test
    // processes seldom share one: pid 12345 gives 42000 + 3345 = 45345.
    o.extra_env = e2e::QuarnEnv(tmp_.path(), std::to_string(42000 + ::getpid() % 9000));
    // In an AddressSanitizer build a leak turns into a non-zero exit status, which the exit checks
    // then catch.
    o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
    o.timeout = 120s;
    return o;
  }

  // Waits for the command to end. If it could not be run, the test is marked failed and an empty
  // result returned, so callers may read the fields without a check.
  ProcessResult Run(std::vector<std::string> args) {
    auto r = RunProcess(Context::Background(), Options(std::move(args)));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProcessResult{};
  }

  // Starts the server and waits until its card answers.
  void Start(std::vector<std::string> extra) {
    // Chosen before the launch, since the child is told its port on the command line and base_
    // needs it too.
    port_ = FreeLoopbackPort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"a2a", "start", "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessStreams streams;
    streams.stdout_mode = Stdio::kNull;
    streams.on_stderr = [this](std::string_view s) {
      // Err reads the same string from the test's thread while output may still be arriving.
      std::lock_guard lock(mu_);
      err_ += s;
    };
    auto started = Process::Start(Context::Background(), Options(args), streams);
    // A fatal assertion leaves only this method, so callers wrap Start in ASSERT_NO_FATAL_FAILURE
    // to stop there too.
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    // Tries for up to 60 seconds with 100 ms between attempts; a refused connection while the
    // child is still starting just leads to the next attempt.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      HttpRequest req;
      req.url = base_ + "/.well-known/agent.json";
      req.timeouts.total = 5s;
      if (auto r = HttpClient::Default().Do(Context::Background(), req); r && r->status == 200) {
        return;
      }
    }
    FAIL() << "the server did not answer: " << Err();
  }

  // Returns a copy taken under the lock, so later output cannot change it in the caller's hands.
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // SIGINT, then the exit status.
  int Interrupt() {
    if (!server_) return -1;
    EXPECT_EQ(::kill(server_->pid(), SIGINT), 0);
    // Wait gets no time limit here, so it runs on another thread and is given 60 seconds. After a
    // timeout Kill has to come before get(), which would otherwise block for as long as the child
    // lives.
    auto waited = std::async(std::launch::async, [&] { return server_->Wait(); });
    if (waited.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a2a start did not end after SIGINT";
      server_->Kill();
    }
    auto status = waited.get();
    EXPECT_TRUE(status);
    // A failed wait or a death by signal becomes -1, so comparing with 0 accepts a normal exit
    // only.
    return status && !status->signaled ? status->exit_code : -1;
  }

  std::string binary_;
  testsupport::HttpTestServer provider_;
  testsupport::TempDir tmp_;
  // Empty until Start has launched the child; Interrupt returns -1 in that case.
  std::unique_ptr<Process> server_;
  // Guards err_.
  std::mutex mu_;
  std::string err_;
  int port_ = 0;
  std::string base_;
};

TEST_F(A2AStart, ServesTheAgentToItsClientsAndStopsOnSIGINT) {
  const std::string token = "e2e-secret-token-0123";
  ASSERT_NO_FATAL_FAILURE(Start({"--auth-token", token}));
  EXPECT_THAT(Err(), HasSubstr("  Endpoint: http://127.0.0.1:" + std::to_string(port_) + "/a2a\n"));
  EXPECT_THAT(Err(), HasSubstr("\nReady to serve.\n"));
  EXPECT_THAT(Err(), ::testing::Not(HasSubstr(token)));  // a given token is not printed

  auto sent = Run({"a2a", "send", "--target", base_, "--auth-token", token, "say", "hello"});
  EXPECT_EQ(sent.exit_code, 0) << sent.stderr_data;
  EXPECT_EQ(sent.stdout_data, "Hello from the agent\n");
  ASSERT_FALSE(provider_.requests().empty());
  // The separate words of the command line reach the model joined by a space.
  EXPECT_THAT(provider_.requests().back().body, HasSubstr("say hello"));

  auto refused = Run({"a2a", "send", "--target", base_, "hi"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.stderr_data,
              HasSubstr("send message: server refused the request (HTTP 401)"));

  auto discovered = Run({"a2a", "discover", base_});
  EXPECT_EQ(discovered.exit_code, 0) << discovered.stderr_data;
  auto card = ParseJSON(discovered.stdout_data);
  ASSERT_TRUE(card) << discovered.stdout_data;
  EXPECT_EQ((*card)["name"], "LoomCrafts");
  EXPECT_EQ((*card)["url"], base_ + "/a2a");

  // Both entries point at one server; only the first carries the token, so the second must end in
  // the 401.
  a2a::A2AManager manager(a2a::AgentListConfig{{{"local", base_, token}, {"nokey", base_, ""}}});
  auto answer = manager.Dispatch(Context::Background(), "local", "review this");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Hello from the agent");
  auto keyless = manager.Dispatch(Context::Background(), "nokey", "review this");
  ASSERT_FALSE(keyless);
  EXPECT_THAT(keyless.error().message(),
              HasSubstr("dispatch to 'nokey': server refused the request (HTTP 401)"));

  cron::CronJob job;
  job.Prompt = "nightly check";
  job.A2ATarget = base_;
  job.A2AToken = token;
  // Runs the job's work directly, with no scheduler and no due time involved.
  Status ok = cron::executeA2AJob(Context::Background(), job);
  EXPECT_TRUE(ok) << ok.error().message();
  job.A2AToken.clear();
  Status unauthorized = cron::executeA2AJob(Context::Background(), job);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().message(), "a2a request: status 401");

  EXPECT_EQ(Interrupt(), 0) << Err();
  EXPECT_THAT(Err(), HasSubstr("\nReceived interrupt, shutting down...\n"));
}

TEST_F(A2AStart, ATaskWritesFilesAndRunsCommandsInTheWorkDirectory) {
  // The agent card offers editing and the terminal: a task's model writes, then runs bash.
  provider_.Enqueue("POST", "/v1/chat/completions",
                    testsupport::CallTool("write", {{"path", "made.txt"}, {"content", "made\n"}}));
  provider_.Enqueue("POST", "/v1/chat/completions",
                    testsupport::CallTool("bash", {{"command", "echo ran-bash > ran.txt"}}));
  // Queued replies go out in order, one per model call: write, bash, then this text, which the
  // sender prints.
  provider_.Enqueue("POST", "/v1/chat/completions", AnswerWith("Both done."));
  const std::string token = "e2e-tools-token-0123";
  ASSERT_NO_FATAL_FAILURE(Start({"--auth-token", token}));
  auto sent = Run({"a2a", "send", "--target", base_, "--auth-token", token, "make", "it"});
  EXPECT_EQ(sent.exit_code, 0) << sent.stderr_data;
  EXPECT_EQ(sent.stdout_data, "Both done.\n");
  // The relative path resolved against the server's own current directory.
  EXPECT_EQ(tmp_.Read("work/made.txt"), "made\n");
  EXPECT_EQ(tmp_.Read("work/ran.txt"), "ran-bash\n");
  // Neither call met the ownership fence.
  for (const auto& req : provider_.requests()) {
    // Tool results travel back to the model in the next request, so a refusal would appear in one
    // of these bodies.
    EXPECT_THAT(req.body, ::testing::Not(HasSubstr("ownership fence"))) << req.body;
  }
  EXPECT_EQ(Interrupt(), 0) << Err();
}

TEST_F(A2AStart, WithoutATokenOneIsGeneratedAndPrintedOnce) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  std::smatch m;
  // The match object points into the string it searched, so this copy has to live as long as m.
  const std::string err = Err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(Auth token[^:]*: ([0-9a-f]{64})\n)"))) << err;
  const std::string token = m[1];
  auto task =
      a2a::Client(base_, token)
          .SendMessage(Context::Background(), "", a2a::Message{"user", {{"text", "hi"}}, {}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->State, "completed");
  EXPECT_EQ(a2a::joinTexts(*task), "Hello from the agent");
  EXPECT_FALSE(a2a::Client(base_, "").SendMessage(Context::Background(), "",
                                                  a2a::Message{"user", {{"text", "hi"}}, {}}));
  EXPECT_EQ(Interrupt(), 0) << Err();
}

TEST_F(A2AStart, ATakenPortIsReportedAfterTheBanner) {
  ASSERT_NO_FATAL_FAILURE(Start({"--auth-token", "first-server-token"}));
  auto second =
      Run({"a2a", "start", "--port", std::to_string(port_), "--auth-token", "another-token-1"});
  EXPECT_EQ(second.exit_code, 1);
  const size_t banner = second.stderr_data.find("Ready to serve.");
  const size_t failure = second.stderr_data.find("a2a server error: ");
  ASSERT_NE(banner, std::string::npos) << second.stderr_data;
  ASSERT_NE(failure, std::string::npos) << second.stderr_data;
  // The banner is out before the bind failure is reported, so that line alone does not prove a
  // listening server; Start polls the card instead.
  EXPECT_LT(banner, failure);
  auto placeholder =
      Run({"a2a", "start", "--port", "1", "--auth-token", "fill-in-your-own-long-phrase"});
  EXPECT_EQ(placeholder.exit_code, 1);
  EXPECT_THAT(placeholder.stderr_data, HasSubstr("template placeholder"));
  EXPECT_EQ(Interrupt(), 0) << Err();
}

// The SDK peers, installed by scripts/setup; empty when they cannot run here.
std::string SDKPeerDir() {
  auto dir = testsupport::AreaSourceDir() / "../../testsupport/a2a";
  if (!std::filesystem::exists(dir / "node_modules" / "@a2a-js" / "sdk")) return "";
  return std::filesystem::weakly_canonical(dir).string();
}

// One JSON object per line of `text`.
std::vector<ordered_json> JSONLines(const std::string& text) {
  std::vector<ordered_json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line feed.
    if (end == std::string::npos) end = text.size();
    // Text that does not parse is dropped, so an object caught half written is simply picked up by
    // a later call on the longer text.
    if (auto doc = ParseJSON(text.substr(start, end - start)); doc) out.push_back(*doc);
    start = end + 1;
  }
  return out;
}

TEST_F(A2AStart, TheSDKClientReadsOurCardAndGetsOurErrors) {
  const std::string dir = SDKPeerDir();
  if (dir.empty()) GTEST_SKIP() << "the SDK peers are not installed (bash scripts/setup)";
  const std::string token = "sdk-probe-token-0123";
  ASSERT_NO_FATAL_FAILURE(Start({"--auth-token", token}));
  auto probe = [&](std::string key) {
    ProcessOptions o;
    o.argv = {"node", dir + "/client_probe.mjs", base_, key};
    o.cwd = dir;
    // Keeps a proxy configured in the environment from taking the loopback requests.
    o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    o.timeout = 60s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    auto lines = JSONLines(r ? r->stdout_data : "");
    EXPECT_EQ(lines.size(), 2u) << (r ? r->stdout_data + r->stderr_data : "");
    // The size check above does not stop the test, so this makes indexes 0 and 1 valid whatever
    // was printed.
    lines.resize(2);
    return lines;
  };
  auto with_token = probe(token);
  EXPECT_EQ(with_token[0]["ok"], true) << with_token[0];
  EXPECT_EQ(with_token[0]["name"], "LoomCrafts");
  // Its parts carry their kind under "kind": no text this server reads.
  EXPECT_EQ(with_token[1]["ok"], false);
  EXPECT_THAT(with_token[1].value("error", ""), HasSubstr("no text content in message"));
  auto without = probe("");
  EXPECT_EQ(without[0]["ok"], true);  // the card needs no token
  EXPECT_THAT(without[1].value("error", ""), HasSubstr("401"));
  EXPECT_EQ(Interrupt(), 0) << Err();
}

TEST_F(A2AStart, OurClientsReadTheSDKServersCardAndFailCleanlyOnItsErrors) {
  const std::string dir = SDKPeerDir();
  if (dir.empty()) GTEST_SKIP() << "the SDK peers are not installed (bash scripts/setup)";
  std::mutex mu;
  std::string out;
  ProcessStreams streams;
  streams.on_stdout = [&](std::string_view s) {
    std::lock_guard lock(mu);
    out += s;
  };
  streams.stderr_mode = Stdio::kNull;
  ProcessOptions o;
  o.argv = {"node", dir + "/peer_server.mjs"};
  o.cwd = dir;
  // Declared after mu and out, so it is destroyed before the buffer its callback fills.
  auto peer = Process::Start(Context::Background(), o, streams);
  ASSERT_TRUE(peer) << peer.error().message();
  int port = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       port == 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    // Released at the end of each pass, before the sleep, so the callback can append meanwhile.
    // Port 0 means no port has been read yet.
    std::lock_guard lock(mu);
    if (auto lines = JSONLines(out); !lines.empty()) port = lines[0].value("port", 0);
  }
  ASSERT_GT(port, 0) << out;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  auto discovered = Run({"a2a", "discover", url});
  EXPECT_EQ(discovered.exit_code, 0) << discovered.stderr_data;
  auto card = ParseJSON(discovered.stdout_data);
  ASSERT_TRUE(card) << discovered.stdout_data;
  EXPECT_EQ((*card)["name"], "SDK Peer");
  EXPECT_EQ((*card)["skills"][0]["id"], "echo");

  a2a::A2AManager manager(a2a::AgentListConfig{{{"sdk", url, ""}}});
  auto answer = manager.Dispatch(Context::Background(), "sdk", "hello");
  ASSERT_FALSE(answer) << *answer;  // never its refusal read as an answer
  // Stops at the minus sign, so the check does not depend on the exact error code.
  EXPECT_THAT(answer.error().message(), ::testing::StartsWith("dispatch to 'sdk': a2a error -"));
  auto sent = Run({"a2a", "send", "--target", url, "hello"});
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_THAT(sent.stderr_data, HasSubstr("send message: a2a error -"));
  EXPECT_EQ(sent.stdout_data, "");
  (*peer)->Kill();
  (void)(*peer)->Wait();
}

}  // namespace
}  // namespace quarn::cli::e2e_a2a
