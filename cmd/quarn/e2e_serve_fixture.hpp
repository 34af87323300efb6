// The running `quarn serve` of the end-to-end tests: a loopback port, the built binary with its
// output collected, and a plain HTTP client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/config/trust.hpp"
#include "internal/serve/config/project_trust.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/free_port.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/loopback.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli::e2e_serve {

using namespace std::chrono_literals;

inline constexpr std::string_view kToken = "e2e-serve-token-0123456789abcdef";

using testsupport::FreeLoopbackPort;

using testsupport::ConnectLoopback;

// One running `quarn serve` with its output collected.
using ServeProcess = e2e::CollectedProcess;

// Every message of one "/ws/logs" stream, read on a thread of its own until the stream ends.
class LogFollower {
 public:
  explicit LogFollower(std::unique_ptr<websocket::Conn> conn) : conn_(std::move(conn)) {
    reader_ = std::thread([this] {
      while (true) {
        auto msg = conn_->Read();
        std::lock_guard lock(mu_);
        if (!msg) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        auto doc = ParseJSON(*msg);
        messages_.push_back(doc ? *doc : ordered_json(nullptr));
        cv_.notify_all();
      }
    });
  }
  ~LogFollower() {
    conn_->CloseTransport();
    reader_.join();
  }
  // Waits until some message satisfies `pred`; its index, or -1 after `timeout`.
  template <class P>
  int WaitFor(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = 0; i < messages_.size(); ++i) {
        if (pred(messages_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::vector<ordered_json> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::unique_ptr<websocket::Conn> conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ordered_json> messages_;
  bool ended_ = false;
};

class ServeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    ordered_json models = {{{"id", "m1"}, {"name", "Loop Model"}, {"contextWindow", 64000}},
                           {{"id", "m2"}, {"name", "Second"}}};
    tmp_.Write("config/settings.json",
               WriteJSON(e2e::LoopSettings(provider_.url("/v1"), models), {.indent = 2}));
    tmp_.Write("work/.keep", "");
    // The user's own serve.json holds the token, as a first start would have made it: serve
    // refuses to run open without --unsafe.
    tmp_.Write("config/serve.json",
               WriteJSON({{"auth", {{"enabled", true}, {"tokens", {kToken}}}}}, {.indent = 2}));
    port_ = FreeLoopbackPort();
  }

  void WriteServeConfig(const ordered_json& api) {
    tmp_.Write("work/.quarn/serve.json", WriteJSON({{"api", api}}, {.indent = 2}));
  }
  void WriteTokenConfig() {
    WriteServeConfig({{"auth", {{"enabled", true}, {"tokens", {kToken}}}}});
  }

  // The project's serve.json as it is now, trusted as the user's trust dialog would record it:
  // the tests that write one play the user configuring their own project. Off for the tests of
  // an untrusted repository.
  void TrustProjectServeConfig() const {
    testsupport::ScopedEnv dir("QUARN_DIR", (tmp_ / "config").c_str());
    testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
    const std::string work = (tmp_ / "work").string();
    auto gates = serve::config::ProjectServeGates(work);
    if (gates.empty()) return;
    auto recorded = config::RecordFileTrust(config::ProjectRootOf(work), config::ProjectFile::kServe,
                                            config::GatedValuesHash(gates));
    EXPECT_TRUE(recorded) << (recorded ? "" : recorded.error().message());
  }

  ProcessOptions Options(std::vector<std::string> args) const {
    if (trust_project_) TrustProjectServeConfig();
    ProcessOptions o;
    o.argv = {binary_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = (tmp_ / "work").string();
    o.extra_env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
    o.timeout = 120s;
    return o;
  }
  std::vector<std::string> ServeArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"serve", "--port", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The banner comes before the listener binds: wait for both.
  bool Ready(ServeProcess& serve) {
    if (!serve.WaitForOutput("Ready to serve.\n")) return false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (int fd = ConnectLoopback(port_); fd >= 0) {
        ::close(fd);
        return true;
      }
    }
    return false;
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // With the fixture's token unless another (or "" for none) is given.
  HttpResponse Get(std::string_view path, std::string token = std::string(kToken)) {
    HttpRequest req;
    req.url = URL(path);
    req.proxy = "";
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token, true);
    req.timeouts.total = 10s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? *res : HttpResponse{};
  }

  // Stops serve and expects a clean exit, so a crash while shutting the bots down shows.
  void Stop(ServeProcess& serve) {
    serve.Signal(SIGTERM);
    auto exited = serve.Wait(30s);
    ASSERT_TRUE(exited) << serve.Output();
    EXPECT_EQ(exited->exit_code, 0) << serve.Output();
  }

  // A request with the fixture's token and a JSON body.
  HttpResponse Send(const std::string& method, std::string_view path, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Request(method, path, body, std::move(headers), true);
  }
  // The same, but an empty body goes without a content type.
  HttpResponse Call(const std::string& method, std::string_view path, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Request(method, path, body, std::move(headers), !body.empty());
  }
  // `token` false sends no credentials but those `headers` carry.
  HttpResponse Request(const std::string& method, std::string_view path, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers, bool json,
                       bool token = true) {
    HttpRequest req;
    req.method = method;
    req.url = URL(path);
    req.proxy = "";
    if (token) req.headers.Set("Authorization", "Bearer " + std::string(kToken), true);
    if (json) req.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.Set(k, v, true);
    req.body = body;
    req.timeouts.total = 60s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? *res : HttpResponse{};
  }

  static ordered_json JSON(const HttpResponse& r) {
    auto doc = ParseJSON(r.body);
    return doc ? *doc : ordered_json();
  }

  // "/ws/logs" with the fixture's token and `origin` (none when empty).
  Result<std::unique_ptr<websocket::Conn>> DialLogs(const std::string& origin) {
    websocket::DialOptions o;
    if (!origin.empty()) o.headers.push_back({"Origin", origin});
    o.headers.push_back({"Authorization", "Bearer " + std::string(kToken)});
    return websocket::Conn::Dial(Context::Background(),
                                 "ws://127.0.0.1:" + std::to_string(port_) + "/ws/logs", o);
  }
  // What the sqlite3 shell prints for `sql` over the live sessions database.
  std::string Query(const std::string& sql) {
    ProcessOptions o;
    o.argv = {"sqlite3", "-readonly", (tmp_ / "config/sessions/sessions.db").string(), sql};
    o.timeout = 30s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    return r ? r->stdout_data : "";
  }

  std::string SelfOrigin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  bool trust_project_ = true;
  std::string binary_;
  std::string bus_port_ = std::to_string(42000 + ::getpid() % 9000);
  testsupport::TempDir tmp_;
  testsupport::HttpTestServer provider_;
  int port_ = 0;
};

}  // namespace quarn::cli::e2e_serve
