// The API server's HTTP path: /v1/models with a bearer token through every layer, driven by a
// 64-connection keep-alive client, beside nginx serving a body of the same size on loopback;
// and the resident memory of idle keep-alive connections.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/agentruntime/session/composition.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/run.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/files.hpp"
#include "internal/util/process.hpp"
#include "testsupport/loopback.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace api = serve::openaiapi;

// Runs the API server inside the benchmark process and nginx as a child, and loads them one after
// the other with the same epoll client. A first request to our server yields the body length,
// which has to be known before the nginx configuration is written. Drive then keeps one request
// outstanding per connection and turns the send-to-answer times into a rate and percentiles.
// Afterwards idle connections are opened against our server and the growth in resident memory is
// divided among them. Shutdown comes last, because the serving thread can be joined only once
// Serve returns.
constexpr int kConnections = 64;
// Should divide kConnections evenly, since each thread opens kConnections / kClientThreads
// connections: 64 / 4 = 16.
constexpr int kClientThreads = 4;
constexpr auto kRunFor = 3s;
constexpr int kIdleConnections = 1000;
constexpr std::string_view kToken = "bench-token-0123456789abcdef0123456789";

int Connect(int port) { return testsupport::ConnectLoopback(port, {.no_delay = true}); }

// Reads one response with a Content-Length body; false when the connection failed.
bool ReadResponse(int fd, std::string& buf, size_t* body_size) {
  buf.clear();
  char chunk[16384];
  for (;;) {
    // The search starts from the front of the buffer after every read, because a read may end
    // anywhere, even inside the blank line that closes the head.
    auto head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos) cl = buf.find("content-length: ");
      if (cl != std::string::npos && cl < head_end) {
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. With the
        // head ending at offset 120 and a length of 500, the answer is complete at 120 + 4 + 500 =
        // 624 bytes.
        size_t len = std::stoul(buf.substr(cl + 16));
        if (buf.size() >= head_end + 4 + len) {
          if (body_size) *body_size = len;
          return buf.compare(0, 12, "HTTP/1.1 200") == 0;
        }
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed the connection; either way the answer did not arrive whole.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// `ok` stays false unless a run finished with at least one answer, so check it before using the
// figures or dividing by `rate`.
struct LoadResult {
  double rate = 0;  // responses per second
  double p50_us = 0, p99_us = 0;
  size_t body = 0;
  bool ok = false;
};

// kConnections keep-alive connections, each sending the next request when its answer is in.
LoadResult Drive(int port, const std::string& request) {
  // Each thread appends only to its own inner vector, so no lock is needed; the vectors are merged
  // after the join.
  std::vector<std::vector<double>> latencies(kClientThreads);
  std::atomic<bool> failed{false};
  std::atomic<size_t> body{0};
  // The window opens before the threads connect, so setting up the connections falls within the 3
  // seconds that the rate is divided by.
  auto until = std::chrono::steady_clock::now() + kRunFor;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      int per = kConnections / kClientThreads;
      std::vector<int> fds;
      for (int i = 0; i < per; ++i) fds.push_back(Connect(port));
      if (std::any_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) {
        failed = true;
        return;
      }
      int ep = ::epoll_create1(0);
      std::vector<std::chrono::steady_clock::time_point> sent(per);
      std::vector<std::string> bufs(per);
      for (int i = 0; i < per; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index, not the descriptor, travels with the event: it leads to the socket, its
        // buffer and its send time alike.
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        sent[i] = std::chrono::steady_clock::now();
        ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
      }
      epoll_event events[64];
      while (std::chrono::steady_clock::now() < until && !failed) {
        // The 100 ms timeout lets the loop look at the deadline and at `failed` even when no
        // answer arrives.
        int n = ::epoll_wait(ep, events, 64, 100);
        for (int e = 0; e < n; ++e) {
          int i = static_cast<int>(events[e].data.u32);
          char chunk[16384];
          ssize_t got = ::recv(fds[i], chunk, sizeof chunk, 0);
          if (got <= 0) {
            failed = true;
            break;
          }
          bufs[i].append(chunk, static_cast<size_t>(got));
          auto head_end = bufs[i].find("\r\n\r\n");
          if (head_end == std::string::npos) continue;
          // The first letter is left out so that either case of it matches; the skip below is
          // therefore 15 characters, not 16.
          auto cl = bufs[i].find("ontent-Length: ");
          if (cl == std::string::npos) cl = bufs[i].find("ontent-length: ");
          if (cl == std::string::npos) {
            failed = true;
            break;
          }
          size_t len = std::stoul(bufs[i].substr(cl + 15));
          // A partial answer stays in its buffer until a later event brings the rest.
          if (bufs[i].size() < head_end + 4 + len) continue;
          body = len;
          auto now = std::chrono::steady_clock::now();
          latencies[t].push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
          // Nothing of a following answer can be lost here, because the next request on this
          // connection has not been sent yet. The time of completion also serves as the next
          // request's send time.
          bufs[i].clear();
          sent[i] = now;
          ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
        }
      }
      ::close(ep);
      for (int fd : fds) ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  LoadResult r;
  if (failed) return r;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  // For example, 150,000 answers in the 3-second window give 50,000 per second.
  r.rate = static_cast<double>(all.size()) / std::chrono::duration<double>(kRunFor).count();
  r.p50_us = all[all.size() / 2];
  // With 1,000 sorted samples the median is index 500 and the 99th percentile index 990. The index
  // is below the size for any non-empty list, and an empty one has returned above.
  r.p99_us = all[all.size() * 99 / 100];
  r.body = body;
  r.ok = true;
  return r;
}

// Returns null when the provider cannot be created, which the benchmark turns into a skip. The
// configured token is the same constant the client sends in its Authorization header.
std::shared_ptr<api::Server> BenchServer() {
  auto settings = std::make_shared<config::Settings>();
  config::ProviderConfig pc;
  pc.api = "openai-chat";
  pc.baseUrl = "http://127.0.0.1:9";
  pc.apiKey = "sk-bench";
  for (int i = 1; i <= 4; ++i) {
    config::ModelConfig m;
    m.id = "model-" + std::to_string(i);
    m.name = "Bench Model " + std::to_string(i);
    m.contextWindow = 128000;
    m.input = {"text"};
    pc.models.push_back(m);
  }
  settings->providers["bench"] = pc;
  settings->defaultProvider = "bench";
  auto created = provider::factory::CreateWithOptions(*settings, "bench", "", std::nullopt, false);
  if (!created) return nullptr;
  api::Server::Parts p;
  auto cfg = api::config::DefaultConfig();
  cfg.auth = {true, {std::string(kToken)}};
  p.cfg = std::make_shared<api::config::Config>(cfg);
  p.settings = settings;
  p.version = "bench";
  p.provider = created->provider;
  p.providerName = "bench";
  p.model = std::make_shared<provider::Model>(created->model);
  p.services = agentruntime::session::ComposeRuntimeServices(settings);
  return std::make_shared<api::Server>(std::move(p));
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages, so 2,560 resident pages of 4,096 bytes make 10 MiB. The figure covers
  // the whole process, client side included.
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Both servers in one run: ours in process, nginx as a child with its own configuration.
void BM_ServeModelsVersusNginx(benchmark::State& state) {
  auto server = BenchServer();
  if (!server) {
    state.SkipWithError("bench provider");
    return;
  }
  api::APIRunOptions options;
  httpserver::Mux api_mux, outer_mux;
  auto handler = api::BuildHandler(*server, options, api_mux, outer_mux);
  // Port 0 lets the kernel choose a free port, so the real one is known only after Listen and is
  // cut from the text after the last colon.
  httpserver::Server http({.addr = "127.0.0.1:0"}, handler);
  if (!http.Listen()) {
    state.SkipWithError("listen");
    return;
  }
  std::thread serving([&] { (void)http.Serve(); });
  int port = std::stoi(http.Address().substr(http.Address().rfind(':') + 1));
  std::string request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        std::string(kToken) + "\r\n\r\n";

  // The same-sized body for nginx.
  size_t body_size = 0;
  {
    int fd = Connect(port);
    std::string buf;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ReadResponse(fd, buf, &body_size);
    ::close(fd);
  }
  testsupport::TempDir tmp;
  int nginx_port = port + 1;
  // A successful connect means that something already listens there, so the search moves up until
  // a port refuses.
  for (int fd; (fd = Connect(nginx_port)) >= 0; ++nginx_port) ::close(fd);
  // "daemon off" keeps nginx in the foreground, so the child's pid is the one to signal and wait
  // for at the end. The high keepalive_requests stops nginx from closing a connection in mid-run,
  // which Drive would count as a failure.
  std::string conf = "daemon off;\nmaster_process on;\nworker_processes 4;\npid " +
                     (tmp / "nginx.pid").string() + ";\nerror_log " + (tmp / "error.log").string() +
                     ";\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                     "  keepalive_requests 1000000;\n  client_body_temp_path " +
                     (tmp / "body").string() + ";\n  server {\n    listen 127.0.0.1:" +
                     std::to_string(nginx_port) +
                     ";\n    location / { default_type application/json; return 200 '" +
                     std::string(body_size, 'x') + "'; }\n  }\n}\n";
  tmp.Write("nginx.conf", conf);
  ProcessStreams quiet;
  quiet.on_stdout = [](std::string_view) {};
  quiet.on_stderr = [](std::string_view) {};
  ProcessOptions nginx_opts;
  nginx_opts.argv = {"nginx", "-c", (tmp / "nginx.conf").string(), "-p", tmp.path().string()};
  auto nginx = Process::Start(Context::Background(), nginx_opts, quiet);
  bool nginx_up = false;
  // Waits for nginx to accept a connection, for about 2 seconds at most (200 tries, 10 ms apart).
  // The loop is skipped if the process did not start.
  for (int i = 0; nginx && i < 200 && !nginx_up; ++i) {
    int fd = Connect(nginx_port);
    nginx_up = fd >= 0;
    if (fd >= 0) ::close(fd);
    if (!nginx_up) std::this_thread::sleep_for(10ms);
  }

  for (auto _ : state) {
    LoadResult ours = Drive(port, request);
    LoadResult ref;
    if (nginx_up) {
      std::string plain = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ref = Drive(nginx_port, plain);
    }
    // A failed run of our server ends the benchmark with an error; a failed or absent nginx run
    // only leaves its counters out.
    if (!ours.ok) {
      state.SkipWithError("load run failed");
      break;
    }
    state.counters["rate"] = ours.rate;
    state.counters["p50_us"] = ours.p50_us;
    state.counters["p99_us"] = ours.p99_us;
    state.counters["body_bytes"] = static_cast<double>(ours.body);
    if (ref.ok) {
      state.counters["nginx_rate"] = ref.rate;
      state.counters["nginx_p50_us"] = ref.p50_us;
      state.counters["nginx_p99_us"] = ref.p99_us;
      state.counters["vs_nginx"] = ours.rate / ref.rate;
    }
  }
  if (!nginx_up) state.SetLabel("nginx not available: install nginx-light");

  // Idle keep-alive connections: each has had one answer and now waits.
  int64_t before = ResidentBytes();
  std::vector<int> idle;
  // Both ends of each connection belong to this process, so 1,000 connections need 2,000
  // descriptors. The loop stops early on failure, and the result is divided by the number actually
  // opened.
  for (int i = 0; i < kIdleConnections; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    std::string buf;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!ReadResponse(fd, buf, nullptr)) break;
    idle.push_back(fd);
  }
  // Gives the server a moment to settle after the last answers before memory is read again.
  std::this_thread::sleep_for(200ms);
  int64_t after = ResidentBytes();
  if (!idle.empty()) {
    state.counters["idle_conns"] = static_cast<double>(idle.size());
    state.counters["rss_per_idle_KiB"] =
        static_cast<double>(after - before) / 1024.0 / static_cast<double>(idle.size());
  }
  for (int fd : idle) ::close(fd);

  if (nginx) {
    ::kill((*nginx)->pid(), SIGQUIT);
    (void)(*nginx)->Wait();
  }
  // Shutdown gets 5 seconds; it is what makes Serve return, and without it the join would wait
  // forever.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  (void)http.Shutdown(ctx);
  serving.join();
}
BENCHMARK(BM_ServeModelsVersusNginx)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
