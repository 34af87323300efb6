// Followers of a session under load: SSE streams and run WebSockets of one session while a
// publisher sends transcript events at a fixed rate (arrival latency, dropped readers); the
// resident memory of idle streams; the CPU of idle followers whose runs stay active.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/broker/broker.hpp"
#include "internal/serve/openaiapi/run.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/session_stream.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/loopback.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace api = serve::openaiapi;

// Measures what followers of a session cost and how quickly events reach them, with server,
// publisher and followers all in one process. ServerUnderTest starts the server and stores
// sessions with a run marked as running; OpenStream and DialRuns then attach SSE and WebSocket
// followers. Under load, the publisher writes its clock reading into each event and TakeArrivals
// subtracts it from the reader's. The idle benchmark publishes nothing and samples the memory and
// CPU time of the process instead. In both, the server must be started and the session created
// before a follower is opened.
constexpr std::string_view kStreamToken = "bench-stream-token-0123456789abcdef";
constexpr int kSSEFollowers = 500;
constexpr int kWSClients = 100;
// Over 10 seconds this makes 20,000 events, which 600 readers turn into as many as 12 million
// arrivals.
constexpr int kEventsPerSecond = 2000;
constexpr auto kPublishFor = 10s;
constexpr int kIdleStreams = 1000;
constexpr int kPollingFollowers = 200;

// A steady clock can be compared between publisher and readers because they share a process, and
// it does not jump when the system time is set.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t ResidentBytesNow() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// User and system time of all threads in the process together, so a difference can exceed the wall
// time that passed. 2 s and 500,000 µs count as 2.5.
double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int ConnectLoopback(int port) {
  return testsupport::ConnectLoopback(port, {.no_delay = true});
}

// A follower whose stream has begun (its head read); a "server is busy" answer is tried again
// after a moment, as a client would.
int OpenStream(int port, const std::string& session) {
  // Up to 100 tries with a 50 ms pause between them, so a busy server gets at least 5 seconds
  // before the stream is given up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return -1;
    std::string req = "GET /api/sessions/" + session +
                      "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      std::string(kStreamToken) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    char buf[4096];
    // Bytes that arrive in the same read after the head are dropped with it. Under load this
    // happens before the first timed event is published, so no measured arrival is lost.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.starts_with("HTTP/1.1 200")) return fd;
    ::close(fd);
    // Only 503 is worth another try; a different status or a connection that broke off before a
    // status line gives up at once.
    if (!head.starts_with("HTTP/1.1 503")) return -1;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// The published time of each complete "data:" line that carries one; the rest of the buffer
// stays for the next read.
void TakeArrivals(std::string& buf, std::vector<double>& latencies_us, int64_t* count) {
  size_t pos = 0;
  for (;;) {
    // The quotes and colon make the match exact, so "type" is not taken for it. From "t":1500000,
    // read at clock value 4000000, the latency is (4000000 - 1500000) / 1000 = 2500 µs.
    size_t at = buf.find("\"t\":", pos);
    if (at == std::string::npos) break;
    size_t end = buf.find_first_of(",}", at + 4);
    // Without a closing comma or brace the number may have been cut by the end of the read; it
    // stays in the buffer and is parsed once the rest has come.
    if (end == std::string::npos) break;
    int64_t sent = std::stoll(buf.substr(at + 4, end - at - 4));
    latencies_us.push_back(static_cast<double>(NowNanos() - sent) / 1000.0);
    ++*count;
    pos = end;
  }
  // Everything up to the last parsed number goes, so no event is counted twice.
  buf.erase(0, pos);
  // Bounds the buffer when a stream carries much text without a timestamp: above 65,536 bytes only
  // the last 256 are kept, enough for a field that is split across two reads.
  if (buf.size() > 1 << 16) buf.erase(0, buf.size() - 256);
}

// `tmp` is declared first and so destroyed last, after the server that uses its directories. The
// destructor calls Stop before any member goes, because the serving thread uses `http`.
struct ServerUnderTest {
  testsupport::TempDir tmp;
  std::shared_ptr<api::Server> server;
  httpserver::Mux api_mux, outer_mux;
  std::unique_ptr<httpserver::Server> http;
  std::thread serving;
  int port = 0;

  // Returns false when the provider cannot be created or the port cannot be opened. The serving
  // thread does not exist yet in either case, so Stop has nothing to do.
  bool Start() {
    auto settings = std::make_shared<config::Settings>();
    config::ProviderConfig pc;
    pc.api = "openai-chat";
    pc.baseUrl = "http://127.0.0.1:9";
    pc.apiKey = "sk-bench";
    config::ModelConfig m;
    m.id = "m1";
    m.name = "Bench";
    m.contextWindow = 64000;
    m.input = {"text"};
    pc.models.push_back(m);
    settings->providers["bench"] = pc;
    settings->defaultProvider = "bench";
    settings->defaultModel = "m1";
    settings->sessionDir = (tmp / "sessions").string();
    std::filesystem::create_directories(tmp / "sessions");
    std::filesystem::create_directories(tmp / "work");
    auto created =
        provider::factory::CreateWithOptions(*settings, "bench", "m1", std::nullopt, false);
    if (!created) return false;
    api::Server::Parts p;
    auto cfg = api::config::DefaultConfig();
    cfg.auth = {true, {std::string(kStreamToken)}};
    cfg.workingDir = (tmp / "work").string();
    p.cfg = std::make_shared<api::config::Config>(cfg);
    p.settings = settings;
    p.version = "bench";
    p.provider = created->provider;
    p.providerName = "bench";
    p.model = std::make_shared<provider::Model>(created->model);
    p.services = agentruntime::session::ComposeRuntimeServices(settings);
    server = std::make_shared<api::Server>(std::move(p));
    api::APIRunOptions options;
    // The serve core alone leaves "/api/" to the management routes: the session stream is
    // joined here the way the management table joins it.
    options.ExtraRoutes = [](api::Server& srv, httpserver::Mux& mux) {
      mux.Handle("/api/sessions/",
                 [&srv](httpserver::ResponseWriter& w, const httpserver::Request& r) {
                   // "/api/sessions/" has 14 characters. "/api/sessions/busy/stream" leaves
                   // "busy/stream", the slash is at 4, and the session is "busy". Anything but a
                   // GET of exactly that shape gets a 404.
                   std::string_view rest = std::string_view(r.path).substr(14);
                   size_t slash = rest.find('/');
                   if (r.method != "GET" || slash == std::string_view::npos ||
                       rest.substr(slash) != "/stream") {
                     return w.WriteHeader(404);
                   }
                   api::StreamSession(srv, w, r, std::string(rest.substr(0, slash)));
                 });
    };
    http = std::make_unique<httpserver::Server>(
        httpserver::Options{.addr = "127.0.0.1:0"},
        api::BuildHandler(*server, options, api_mux, outer_mux));
    if (!http->Listen()) return false;
    serving = std::thread([this] { (void)http->Serve(); });
    port = std::stoi(http->Address().substr(http->Address().rfind(':') + 1));
    return true;
  }

  // A stored session whose run stays active, so its followers stay open.
  bool ActiveSession(const std::string& id) {
    // The session is created before the run record that names it. False means either step failed,
    // and the callers then skip the benchmark.
    if (!server->getOrCreateSession(id, (tmp / "work").string())) return false;
    agentruntime::execution::DurableRun run;
    // For the session "busy" this gives "run-busy", the run ID under which the load benchmark
    // publishes its events.
    run.ID = "run-" + id;
    run.SessionID = id;
    run.Status = "running";
    run.Source = "webui";
    run.StartedAt = Time::Now();
    return bool(agentruntime::execution::RunStore(server->SessionDir()).Create(run));
  }

  // Also on every early return: a serving thread left unjoined would end the process.
  void Stop() {
    // Makes a second call harmless: the benchmarks call Stop themselves and the destructor calls
    // it again.
    if (!serving.joinable()) return;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    (void)http->Shutdown(ctx);
    serving.join();
  }
  ~ServerUnderTest() { Stop(); }
};

// Returns a connection only once the server has confirmed the subscription, and null on any
// failure before that. Messages read while waiting are discarded.
std::unique_ptr<websocket::Conn> DialRuns(int port, const std::string& session) {
  websocket::DialOptions o;
  o.headers = {{"Authorization", "Bearer " + std::string(kStreamToken)}};
  auto c = websocket::Conn::Dial(Context::Background(),
                                 "ws://127.0.0.1:" + std::to_string(port) + "/ws/runs", o);
  if (!c) return nullptr;
  ordered_json sub = {{"type", "subscribe"},
                      {"subscriptions", ordered_json::array({{{"sessionId", session}}})}};
  if (!(*c)->WriteText(WriteJSON(sub), 5000ms)) return nullptr;
  // Greeting, replay, snapshot, then "subscribed".
  for (int i = 0; i < 64; ++i) {
    auto msg = (*c)->Read();
    if (!msg) return nullptr;
    // The quotes belong to the search, so a longer word that merely contains "subscribed" does not
    // end the wait.
    if (msg->find("\"subscribed\"") != std::string::npos) return std::move(*c);
  }
  return nullptr;
}

// Lifts the soft limit to the hard one, which needs no privilege. Both ends of every connection
// are in this process, so 1,000 streams take 2,000 descriptors, more than a common soft limit of
// 1,024.
void RaiseFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

void BM_SessionFollowersUnderLoad(benchmark::State& state) {
  RaiseFileLimit();
  ServerUnderTest sut;
  if (!sut.Start() || !sut.ActiveSession("busy")) {
    state.SkipWithError("server");
    return;
  }
  auto broker = sut.server->getEventBroker();

  for (auto _ : state) {
    // SSE followers read by four epoll threads; WebSocket clients one thread each.
    constexpr int kReaders = 4;
    std::vector<std::vector<int>> fds(kReaders);
    for (int i = 0; i < kSSEFollowers; ++i) {
      int fd = OpenStream(sut.port, "busy");
      if (fd < 0) return state.SkipWithError("open stream");
      // Follower i goes to thread i % 4 at position i / 4. The readers undo this with i * kReaders
      // + t: follower 13 is position 3 of thread 1, and 3 * 4 + 1 = 13. Each count thus has a
      // single writer and needs no lock.
      fds[i % kReaders].push_back(fd);
    }
    std::vector<std::unique_ptr<websocket::Conn>> ws;
    for (int i = 0; i < kWSClients; ++i) {
      auto c = DialRuns(sut.port, "busy");
      if (!c) return state.SkipWithError("dial websocket");
      ws.push_back(std::move(c));
    }
    // Every follower subscribed (its first replay may still run) before the first event.
    for (int i = 0; i < 3000 && broker->ActiveSubscriberCount("busy") <
                                    static_cast<size_t>(kSSEFollowers + kWSClients);
         ++i) {
      // Polls every 10 ms and waits 30 seconds at most.
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);  // first replays done

    std::atomic<bool> stop{false};
    // Guards the three shared latency lists. Each reader collects into a list of its own and takes
    // the lock once, when it ends, so readers do not hold each other up while events arrive.
    std::mutex mu;
    std::vector<double> latencies, sse_latencies, ws_latencies;
    std::vector<int64_t> sse_counts(kSSEFollowers, 0), ws_counts(kWSClients, 0);
    std::atomic<int> closed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        int ep = ::epoll_create1(0);
        std::vector<std::string> bufs(fds[t].size());
        for (size_t i = 0; i < fds[t].size(); ++i) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u32 = static_cast<uint32_t>(i);
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[t][i], &ev);
        }
        std::vector<double> local;
        epoll_event events[128];
        char chunk[65536];
        while (!stop) {
          // The timeout makes the thread look at `stop` at least every 100 ms or so when its
          // streams are quiet.
          int n = ::epoll_wait(ep, events, 128, 100);
          for (int e = 0; e < n; ++e) {
            size_t i = events[e].data.u32;
            ssize_t got = ::recv(fds[t][i], chunk, sizeof chunk, 0);
            if (got <= 0) {
              // A closed socket stays readable, so it is taken out of the epoll set; otherwise it
              // would wake the loop and be counted again each time. The descriptor itself is
              // closed after the join.
              ++closed;
              ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[t][i], nullptr);
              continue;
            }
            bufs[i].append(chunk, static_cast<size_t>(got));
            TakeArrivals(bufs[i], local, &sse_counts[i * kReaders + t]);
          }
        }
        ::close(ep);
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), local.begin(), local.end());
        sse_latencies.insert(sse_latencies.end(), local.begin(), local.end());
      });
    }
    for (int i = 0; i < kWSClients; ++i) {
      readers.emplace_back([&, i] {
        std::vector<double> local;
        while (!stop) {
          auto msg = ws[i]->Read();
          if (!msg) {
            // Once `stop` is set, a failed read comes from the benchmark closing the connections,
            // so it does not count as a reader the server dropped.
            if (!stop) ++closed;
            break;
          }
          std::string buf = std::move(*msg);
          // Each Read gives a message in a buffer of its own, so nothing is carried over between
          // calls as it is for the SSE streams.
          TakeArrivals(buf, local, &ws_counts[i]);
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), local.begin(), local.end());
        ws_latencies.insert(ws_latencies.end(), local.begin(), local.end());
      });
    }

    const int total = kEventsPerSecond * static_cast<int>(kPublishFor / 1s);
    const auto start = std::chrono::steady_clock::now();
    // How far the publisher fell behind its schedule: after a stall of the whole process it
    // catches up at once, and a burst above the broker's 256 events drops every reader.
    std::chrono::steady_clock::duration lag{};
    for (int n = 0; n < total; ++n) {
      // Due times are reckoned from the start, not from the previous event, so small delays do not
      // add up. Events are 500 µs apart; number 2,000 is due after exactly 1 second.
      auto due = start + n * (1000000us / kEventsPerSecond);
      std::this_thread::sleep_until(due);
      lag = std::max(lag, std::chrono::steady_clock::now() - due);
      // The timestamp is taken at the moment of publishing, not from the due time. A late
      // publisher therefore shows in `lag` and not in the readers' latencies.
      broker->PublishTranscriptEvent("busy", "run-busy",
                                     {{"type", "assistant_delta"}, {"t", NowNanos()}, {"n", n}});
    }
    std::this_thread::sleep_for(2s);  // the last events arrive
    // The order matters: `stop` first, so the read errors that follow are not counted; then the
    // transports, which frees threads blocked in Read; then the join. The SSE descriptors are
    // closed last because the epoll threads use them until they end.
    stop = true;
    for (auto& c : ws) c->CloseTransport();
    for (auto& th : readers) th.join();
    for (auto& list : fds) {
      for (int fd : list) ::close(fd);
    }

    int short_sse = 0, short_ws = 0;
    // Each comparison adds 1 for a reader that saw fewer than all 20,000 events, even if its
    // connection stayed open.
    for (int64_t c : sse_counts) short_sse += c < total;
    for (int64_t c : ws_counts) short_ws += c < total;
    int short_readers = short_sse + short_ws;
    std::sort(latencies.begin(), latencies.end());
    // Each kind on its own too: the SSE followers and the WebSocket clients.
    for (auto [name, lat] : {std::pair{"sse", &sse_latencies}, std::pair{"ws", &ws_latencies}}) {
      // A kind without a single arrival gets no counter, as there would be no element to index.
      // The lists hold microseconds; dividing by 1,000 gives milliseconds.
      if (lat->empty()) continue;
      std::sort(lat->begin(), lat->end());
      state.counters[std::string(name) + "_p99_ms"] = (*lat)[lat->size() * 99 / 100] / 1000.0;
    }
    state.counters["sse_short"] = short_sse;
    state.counters["ws_short"] = short_ws;
    state.counters["events"] = total;
    state.counters["publish_lag_max_ms"] = std::chrono::duration<double, std::milli>(lag).count();
    state.counters["readers"] = kSSEFollowers + kWSClients;
    state.counters["readers_closed"] = closed.load();
    state.counters["readers_short"] = short_readers;
    if (!latencies.empty()) {
      state.counters["p50_ms"] = latencies[latencies.size() / 2] / 1000.0;
      state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100] / 1000.0;
    }
  }
  sut.Stop();
}
// One iteration already contains the attaching, 10 seconds of publishing and the draining, so the
// library is kept from repeating it.
BENCHMARK(BM_SessionFollowersUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

// Three phases run in turn on one server: idle SSE streams, idle WebSockets, then followers on
// sessions of their own. Each memory phase takes its own starting value and closes its connections
// before the next begins.
void BM_IdleStreamsAndPollingFollowers(benchmark::State& state) {
  RaiseFileLimit();
  ServerUnderTest sut;
  if (!sut.Start() || !sut.ActiveSession("idle")) {
    state.SkipWithError("server");
    return;
  }
  for (auto _ : state) {
    // Idle SSE streams.
    int64_t before = ResidentBytesNow();
    std::vector<int> sse;
    for (int i = 0; i < kIdleStreams; ++i) {
      int fd = OpenStream(sut.port, "idle");
      if (fd < 0) break;
      sse.push_back(fd);
    }
    // Lets the initial replays finish, so the reading shows streams at rest.
    std::this_thread::sleep_for(3s);
    int64_t after = ResidentBytesNow();
    state.counters["sse_KiB_each"] =
        static_cast<double>(after - before) / 1024.0 / static_cast<double>(sse.size());
    for (int fd : sse) ::close(fd);
    // Leaves the server time to let go of the closed streams before the next starting value is
    // read.
    std::this_thread::sleep_for(1s);

    // Idle WebSockets, each subscribed to the session.
    before = ResidentBytesNow();
    std::vector<std::unique_ptr<websocket::Conn>> ws;
    for (int i = 0; i < kIdleStreams; ++i) {
      auto c = DialRuns(sut.port, "idle");
      if (!c) break;
      ws.push_back(std::move(c));
    }
    std::this_thread::sleep_for(3s);
    after = ResidentBytesNow();
    // The client ends of the connections live in this process too: half of the growth is
    // theirs at most, so the figure is an upper bound for the server.
    state.counters["ws_KiB_each"] =
        static_cast<double>(after - before) / 1024.0 / static_cast<double>(ws.size());
    for (auto& c : ws) c->CloseTransport();
    ws.clear();

    // Followers of active runs, each on its own session: the replay every 500 ms.
    std::vector<int> polling;
    for (int i = 0; i < kPollingFollowers; ++i) {
      std::string id = "poll-" + std::to_string(i);
      if (!sut.ActiveSession(id)) return state.SkipWithError("session");
      polling.push_back(OpenStream(sut.port, id));
    }
    // Opening the sessions and streams costs CPU time of its own; the pause keeps most of it out
    // of the 10-second window that follows.
    std::this_thread::sleep_for(3s);
    double cpu0 = CPUSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    double cpu = CPUSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["polling_followers"] = static_cast<double>(polling.size());
    // Percent of one core: 2.5 CPU seconds over 10 seconds of wall time give 25, and several busy
    // threads could pass 100. The client side only sleeps during the window and reads nothing, so
    // it adds little to the figure.
    state.counters["polling_cpu_pct"] = 100.0 * cpu / wall;
    for (int fd : polling) ::close(fd);
  }
  sut.Stop();
}
BENCHMARK(BM_IdleStreamsAndPollingFollowers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
