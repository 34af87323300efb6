// MCP call overhead: 1000 echo tool calls over stdio to the reference server, by our client
// and, in the same run, by the SDK's own client (a node script beside the test peers). Both
// report calls per second, the p99 of one call and the time from spawn to the tools being
// listed. Needs `bash scripts/setup` (the peers in testsupport/mcp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/mcp/client.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"

namespace quarn::mcp {
namespace {

// Both benchmarks use this count: our client loops over it and the node script gets it as an
// argument, so the two reports rest on the same number of calls.
constexpr int kCalls = 1000;

std::filesystem::path Peers() {
  return std::filesystem::path(QUARN_SOURCE_DIR) / "testsupport" / "mcp";
}

std::string Node() {
  // getenv returns null when PATH is unset, so an empty string takes its place. If the lookup
  // finds nothing, the bare name is returned and the failure shows up when the process is started.
  auto node = LookPath("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  return node ? *node : "node";
}

std::string Everything() {
  return (Peers() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}

// Takes the values by copy, so sorting leaves the caller's list in call order. The index is q
// times the size, cut to an integer: with 1000 values, 0.99 reads index 990 and 0.5 reads index
// 500. The clamp keeps q = 1 on the last value. The list must not be empty, since size() - 1 would
// wrap.
double Percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
}

void BM_EchoOurClient(benchmark::State& state) {
  if (!std::filesystem::exists(Everything())) {
    state.SkipWithError("run scripts/setup first");
    return;
  }
  for (auto _ : state) {
    config::MCPServer server;
    server.Name = "everything";
    server.Command = Node();
    server.Args = {Everything(), "stdio"};
    // Taken after the server entry is filled in, so the PATH search in Node() is not counted in
    // spawn_to_listed_ms.
    auto spawned = std::chrono::steady_clock::now();
    auto client = Client::Connect(Context::Background(), {}, server);
    if (!client) {
      state.SkipWithError(client.error().message().c_str());
      return;
    }
    auto tools = (*client)->listTools(Context::Background());
    auto listed = std::chrono::steady_clock::now();
    if (!tools) {
      state.SkipWithError(tools.error().message().c_str());
      return;
    }
    std::vector<double> latencies;
    latencies.reserve(kCalls);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // Calls run one after another, so each latency is that of a lone call. The index in the
      // message makes every reply different, and a reply belonging to another call fails the check
      // below.
      auto reply = (*client)->callTool(Context::Background(), "echo",
                                       {{"message", "m" + std::to_string(i)}});
      if (!reply || reply->Content.empty() ||
          reply->Content[0].Text != "Echo: m" + std::to_string(i)) {
        state.SkipWithError("unexpected echo");
        return;
      }
      latencies.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["calls_per_s"] = kCalls / total;
    state.counters["p50_us"] = Percentile(latencies, 0.5);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
    state.counters["spawn_to_listed_ms"] =
        std::chrono::duration<double, std::milli>(listed - spawned).count();
    (*client)->Close();
  }
}
// One iteration already holds the spawn and all the calls. The counters are assigned, not summed,
// so with more iterations only the last one would be reported.
BENCHMARK(BM_EchoOurClient)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EchoSDKClient(benchmark::State& state) {
  if (!std::filesystem::exists(Everything())) {
    state.SkipWithError("run scripts/setup first");
    return;
  }
  for (auto _ : state) {
    ProcessOptions options;
    options.argv = {Node(), (Peers() / "sdk_bench.mjs").string(), std::to_string(kCalls)};
    auto run = RunProcess(Context::Background(), options);
    if (!run || run->exit_code != 0) {
      state.SkipWithError("the SDK client failed");
      return;
    }
    // The whole of standard output is parsed as one JSON document, so the script must print
    // nothing there but its report.
    auto report = ParseJSON(run->stdout_data);
    if (!report) {
      state.SkipWithError("the SDK client printed no report");
      return;
    }
    // The same names as the counters of BM_EchoOurClient, so the two results can be read side by
    // side. The benchmark's own time also includes starting and ending node.
    for (const char* key : {"calls_per_s", "p50_us", "p99_us", "spawn_to_listed_ms"}) {
      state.counters[key] = (*report)[key].get<double>();
    }
  }
}
BENCHMARK(BM_EchoSDKClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::mcp
