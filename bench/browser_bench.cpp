// The browser kit against puppeteer-core on the same chromium, in the same run: the time
// from launch to the first connected page, and 50 navigations with a load wait to a
// loopback page. Needs chromium and `bash scripts/setup` (testsupport/browser).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "pkg/browserkit/browser/browser.hpp"
#include "pkg/browserkit/chrome/launcher.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::chrome {
namespace {

constexpr int kNavigations = 50;
using Clock = std::chrono::steady_clock;

std::filesystem::path Peer() {
  return std::filesystem::path(QUARN_SOURCE_DIR) / "testsupport" / "browser";
}

std::vector<std::string> Switches() {
  std::vector<std::string> args;
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

struct Site {
  testsupport::HttpTestServer server;
  Site() {
    server.On("GET", "/page",
              testsupport::Text(200, "<title>bench</title><p>a page</p>", "text/html"));
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_BrowserKit(benchmark::State& state) {
  auto exec = FindBrowser("chromium");
  if (!exec) {
    state.SkipWithError(exec.error().message().c_str());
    return;
  }
  Site site;
  double launch_ms = 0, navigate_ms = 0;
  for (auto _ : state) {
    LaunchConfig config;
    config.Browser = "chromium";
    config.Headless = true;
    config.Args = Switches();
    auto start = Clock::now();
    auto process = Launch(Context::Background(), config);
    if (!process) {
      state.SkipWithError(process.error().message().c_str());
      return;
    }
    auto page = browser::Browser::ConnectToCDP(Context::Background(), (*process)->CDPURL);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
    auto launched = Clock::now();
    for (int i = 0; i < kNavigations; ++i) {
      auto went =
          (*page)->Navigate(Context::Background(), site.server.url("/page?n=" + std::to_string(i)),
                            protocol::NavigationOptions{.WaitUntil = "load"});
      if (!went) {
        state.SkipWithError(went.error().message().c_str());
        return;
      }
    }
    auto navigated = Clock::now();
    (void)(*page)->Close();
    (*process)->Kill();
    launch_ms += Ms(launched - start);
    navigate_ms += Ms(navigated - launched);
    state.SetIterationTime(std::chrono::duration<double>(navigated - start).count());
  }
  state.counters["launch_ms"] = launch_ms / static_cast<double>(state.iterations());
  state.counters["navigate50_ms"] = navigate_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BrowserKit)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PuppeteerCore(benchmark::State& state) {
  auto exec = FindBrowser("chromium");
  if (!exec || !std::filesystem::exists(Peer() / "node_modules" / "puppeteer-core")) {
    state.SkipWithError("needs chromium and scripts/setup");
    return;
  }
  Site site;
  double launch_ms = 0, navigate_ms = 0;
  for (auto _ : state) {
    ProcessOptions options;
    options.argv = {"node", (Peer() / "puppeteer_bench.mjs").string(), *exec,
                    site.server.url("/page"), std::to_string(kNavigations)};
    for (auto& arg : Switches()) options.argv.push_back(arg);
    options.cwd = Peer().string();
    auto run = RunProcess(Context::Background(), options);
    auto times = run ? ParseJSON(run->stdout_data) : Result<ordered_json>(Fail("did not run"));
    if (!run || run->exit_code != 0 || !times) {
      state.SkipWithError(run ? run->stderr_data.c_str() : run.error().message().c_str());
      return;
    }
    double launch = (*times)["launch_ms"].get<double>();
    double navigate = (*times)["navigate_ms"].get<double>();
    launch_ms += launch;
    navigate_ms += navigate;
    state.SetIterationTime((launch + navigate) / 1000);
  }
  state.counters["launch_ms"] = launch_ms / static_cast<double>(state.iterations());
  state.counters["navigate50_ms"] = navigate_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PuppeteerCore)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::chrome
