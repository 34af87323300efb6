// The browser kit against puppeteer-core on the same chromium, in the same run: the time
// from launch to the first connected page, and 50 navigations with a load wait to a
// loopback page; 50 loops of page operations on a form; the accessibility outline of a large
// recorded tree. Needs chromium and `bash scripts/setup` (testsupport/browser).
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

// The yardstick's pages are 800x600 (its default viewport); the kit's launch defaults to a
// 1920x1080 window, whose paints and captures cost the browser several times the work.
constexpr int kViewportWidth = 800, kViewportHeight = 600;

std::vector<std::string> Switches() {
  std::vector<std::string> args;
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

// The kit's switches: the yardstick opens its first page on about:blank; without a start page
// the browser's own one is still loading (for seconds, on a loaded machine) when the launch
// returns, and the first command to the page waits for it.
std::vector<std::string> KitSwitches() {
  std::vector<std::string> args = Switches();
  args.push_back("about:blank");
  return args;
}

constexpr int kOpLoops = 50;
constexpr std::string_view kFormPage = R"html(<title>form</title><h1>Sign in</h1>
<form onsubmit="return false"><input id="email" aria-label="Email">
<label><input type="checkbox">Remember me</label><button id="go" type="button">Go</button>
<div contenteditable="true">notes</div></form>)html";

struct Site {
  testsupport::HttpTestServer server;
  Site() {
    server.On("GET", "/page",
              testsupport::Text(200, "<title>bench</title><p>a page</p>", "text/html"));
    server.On("GET", "/form", testsupport::Text(200, std::string(kFormPage), "text/html"));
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
    config.Args = KitSwitches();
    config.ViewportWidth = kViewportWidth;
    config.ViewportHeight = kViewportHeight;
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
    // The yardstick's launch returns a page it has already spoken to (its attach sends the
    // page several commands), so the page's first answer belongs to the launch here too.
    if (auto ready = (*page)->Eval(Context::Background(), "document.readyState"); !ready) {
      state.SkipWithError(ready.error().message().c_str());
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

// Click, type ten characters without pauses, read a text, an interactive outline and a PNG
// capture, on one page of one browser.
void BM_BrowserKitOps(benchmark::State& state) {
  auto exec = FindBrowser("chromium");
  if (!exec) {
    state.SkipWithError(exec.error().message().c_str());
    return;
  }
  Site site;
  LaunchConfig config;
  config.Browser = "chromium";
  config.Headless = true;
  config.Args = KitSwitches();
  config.ViewportWidth = kViewportWidth;
  config.ViewportHeight = kViewportHeight;
  auto process = Launch(Context::Background(), config);
  if (!process) {
    state.SkipWithError(process.error().message().c_str());
    return;
  }
  auto ctx = Context::Background();
  auto page = browser::Browser::ConnectToCDP(ctx, (*process)->CDPURL);
  if (!page || !(*page)->Navigate(ctx, site.server.url("/form"),
                                  protocol::NavigationOptions{.WaitUntil = "load"})) {
    state.SkipWithError("no page");
    return;
  }
  auto& p = **page;
  protocol::SnapshotOptions interactive;
  interactive.Interactive = true;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kOpLoops; ++i) {
      // The kit's delay 0 means its 50 ms default; a negative one is the peer's "no pause".
      bool ok = p.Click(ctx, "#go") && p.Type(ctx, "#email", "abcdefghij", -1) &&
                p.GetText(ctx, "h1") && p.Snapshot(ctx, interactive) && p.Screenshot(ctx);
      if (!ok) {
        state.SkipWithError("operation failed");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  (void)p.Close();
  (*process)->Kill();
}
BENCHMARK(BM_BrowserKitOps)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PuppeteerCoreOps(benchmark::State& state) {
  auto exec = FindBrowser("chromium");
  if (!exec || !std::filesystem::exists(Peer() / "node_modules" / "puppeteer-core")) {
    state.SkipWithError("needs chromium and scripts/setup");
    return;
  }
  Site site;
  for (auto _ : state) {
    ProcessOptions options;
    options.argv = {"node", (Peer() / "puppeteer_ops_bench.mjs").string(), *exec,
                    site.server.url("/form"), std::to_string(kOpLoops)};
    for (auto& arg : Switches()) options.argv.push_back(arg);
    options.cwd = Peer().string();
    auto run = RunProcess(Context::Background(), options);
    auto times = run ? ParseJSON(run->stdout_data) : Result<ordered_json>(Fail("did not run"));
    if (!run || run->exit_code != 0 || !times) {
      state.SkipWithError(run ? run->stderr_data.c_str() : run.error().message().c_str());
      return;
    }
    state.SetIterationTime((*times)["ops_ms"].get<double>() / 1000);
  }
}
BENCHMARK(BM_PuppeteerCoreOps)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A recorded-like reply of 5000 nodes: a root, sections of widgets, text leaves.
std::string AXReplyText(int count) {
  ordered_json nodes = ordered_json::array();
  const char* roles[] = {"generic", "button", "textbox", "StaticText", "link", "paragraph"};
  for (int i = 0; i < count; ++i) {
    ordered_json node = {
        {"nodeId", std::to_string(i)},
        {"ignored", i % 7 == 3},
        {"role", {{"type", "role"}, {"value", i == 0 ? "RootWebArea" : roles[i % 6]}}},
        {"name", {{"type", "computedString"}, {"value", "node " + std::to_string(i)}}},
        {"properties",
         ordered_json::array({{{"name", "focusable"},
                               {"value", {{"type", "booleanOrUndefined"}, {"value", true}}}}})},
        {"backendDOMNodeId", i}};
    ordered_json children = ordered_json::array();
    for (int c = i * 4 + 1; c <= i * 4 + 4 && c < count; ++c) children.push_back(std::to_string(c));
    node["childIds"] = children;
    nodes.push_back(node);
  }
  return WriteJSON(ordered_json{{"nodes", nodes}});
}

void BM_FormatAXTree(benchmark::State& state) {
  auto doc = ParseJSON(AXReplyText(5000)).value();
  for (auto _ : state) {
    auto nodes = browser::decodeAXNodes(doc).value();
    benchmark::DoNotOptimize(browser::formatAXTree(nodes, std::nullopt));
  }
}
BENCHMARK(BM_FormatAXTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::chrome

// ---- the browser tool's Execute loop against the same operations called on the kit ----

#include "internal/browser/tool.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::chrome {
namespace {

// Click, fill, read a text, an interactive outline and a PNG capture: the direct kit calls.
void BM_BrowserToolDirectOps(benchmark::State& state) {
  if (!FindBrowser("chromium")) {
    state.SkipWithError("needs chromium");
    return;
  }
  Site site;
  LaunchConfig config;
  config.Browser = "chromium";
  config.Headless = true;
  config.Args = KitSwitches();
  config.ViewportWidth = kViewportWidth;
  config.ViewportHeight = kViewportHeight;
  auto process = Launch(Context::Background(), config);
  if (!process) {
    state.SkipWithError(process.error().message().c_str());
    return;
  }
  auto ctx = Context::Background();
  auto page = browser::Browser::ConnectToCDP(ctx, (*process)->CDPURL);
  protocol::NavigationOptions load;
  load.WaitUntil = "load";
  if (!page || !(*page)->Navigate(ctx, site.server.url("/form"), load)) {
    state.SkipWithError("no page");
    return;
  }
  auto& p = **page;
  protocol::SnapshotOptions interactive;
  interactive.Interactive = true;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kOpLoops; ++i) {
      bool ok = p.Click(ctx, "#go") && p.Fill(ctx, "#email", "abcdefghij") &&
                p.GetText(ctx, "h1") && p.Snapshot(ctx, interactive) && p.Screenshot(ctx);
      if (!ok) {
        state.SkipWithError("operation failed");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  (void)p.Close();
  (*process)->Kill();
}
BENCHMARK(BM_BrowserToolDirectOps)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same loop through the tool's Execute with the JSON arguments a model sends; the capture
// goes through the image preparation as the model would receive it.
void BM_BrowserToolExecuteOps(benchmark::State& state) {
  if (!FindBrowser("chromium")) {
    state.SkipWithError("needs chromium");
    return;
  }
  Site site;
  testsupport::TempDir work;
  auto registry = tools::NewRegistryWithConfig(tools::RegistryConfig{.WorkDir = work.path().string()});
  browser::ToolConfig config;
  config.Args = Switches();
  config.ExecutablePath = FindBrowser("chromium").value_or("");
  browser::Service service(config);
  auto tool = service.NewTool(registry);
  auto ctx = Context::Background();
  std::string failure;
  auto run = [&](ordered_json args) {
    auto r = tool->Execute(ctx, args);
    if (!r) failure = r.error().message();
    return bool(r);
  };
  if (!run({{"action", "open"},
            {"url", site.server.url("/form")},
            {"waitUntil", "load"},
            {"viewportWidth", kViewportWidth},
            {"viewportHeight", kViewportHeight}})) {
    state.SkipWithError(("no page: " + failure).c_str());
    return;
  }
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kOpLoops; ++i) {
      bool ok = run({{"action", "click"}, {"selector", "#go"}}) &&
                run({{"action", "fill"}, {"selector", "#email"}, {"value", "abcdefghij"}}) &&
                run({{"action", "get_text"}, {"selector", "h1"}}) &&
                run({{"action", "snapshot"}, {"interactive", true}}) &&
                run({{"action", "screenshot"}});
      if (!ok) {
        state.SkipWithError(("operation failed: " + failure).c_str());
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  run({{"action", "close"}});
}
BENCHMARK(BM_BrowserToolExecuteOps)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::chrome
