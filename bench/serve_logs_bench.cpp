// The process logger with serve mode's log hub beside it: lines per second with no "/ws/logs"
// client, and with 100 clients over loopback that never read. Logging must not wait for any
// client (the ratio is the figure: at least 0.9), and the hub's memory stays bounded by its
// history and the per-client queues.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "internal/serve/runtime/log_hub.hpp"
#include "internal/util/log.hpp"
#include "internal/util/websocket/websocket.hpp"

namespace quarn {
namespace {

struct serveLogsBenchServer {
  std::shared_ptr<serve::runtime::logHub> hub = std::make_shared<serve::runtime::logHub>();
  httpserver::Mux mux;
  std::unique_ptr<httpserver::Server> server;
  std::jthread serving;
  std::vector<std::unique_ptr<websocket::Conn>> clients;

  explicit serveLogsBenchServer(int n) {
    mux.Handle("/ws/logs", serve::runtime::handleLogs(
                               hub,
                               [] {
                                 return ordered_json{{"status", "ok"}};
                               },
                               [] { return std::vector<std::string>{}; }));
    server = std::make_unique<httpserver::Server>(httpserver::Options{},
                                                  [this](auto& w, auto& r) { mux.Serve(w, r); });
    (void)server->Listen();
    serving = std::jthread([this] { (void)server->Serve(); });
    for (int i = 0; i < n; ++i) {
      websocket::DialOptions o;
      o.headers.push_back({"Origin", "http://" + server->Address()});
      auto c =
          websocket::Conn::Dial(Context::Background(), "ws://" + server->Address() + "/ws/logs", o);
      if (c) clients.push_back(std::move(*c));
    }
    // Every client is attached before the measurement.
    for (int tries = 0; tries < 500 && hub->clientCount() < static_cast<size_t>(n); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~serveLogsBenchServer() {
    hub->Close();
    for (auto& c : clients) c->CloseTransport();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server->Shutdown(ctx);
    cancel();
  }
};

int64_t ResidentBytesNow() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_ServeLogThroughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  serveLogsBenchServer s(n);
  auto hub = s.hub;
  auto remove = log::AddSink([hub](log::Level, std::string_view line) {
    hub->publish("log", std::string(line), Time::Now(), nullptr, nullptr);
  });
  // The lines still go through stderr's write, into /dev/null.
  int saved = ::dup(2);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 2);
  // The resident memory the run adds (sampled): the hub's buffer and whatever the
  // connections hold for clients that take nothing.
  const int64_t resident_before = ResidentBytesNow();
  std::atomic<int64_t> resident_peak = resident_before;
  std::atomic<bool> sampling = true;
  std::jthread sampler([&] {
    while (sampling) {
      resident_peak = std::max(resident_peak.load(), ResidentBytesNow());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int64_t i = 0;
  for (auto _ : state) {
    log::Info("bench", "line " + std::to_string(i++));
  }
  sampling = false;
  sampler.join();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null_fd);
  remove();
  state.SetItemsProcessed(state.iterations());
  state.counters["clients"] = static_cast<double>(s.hub->clientCount());
  state.counters["history"] = static_cast<double>(s.hub->history().size());
  state.counters["added_MiB"] =
      static_cast<double>(resident_peak.load() - resident_before) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ServeLogThroughput)->Arg(0)->Arg(100)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quarn
