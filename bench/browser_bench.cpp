// The browser kit against puppeteer-core on the same chromium, in the same run: the time
// from launch to the first connected page, and 50 navigations with a load wait to a
// loopback page; 50 loops of page operations on a form; the accessibility outline of a large
// recorded tree. Needs chromium and `bash scripts/setup` (testsupport/browser).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

// The kit's launch in these benchmarks: headless chromium with the kit's switches, at the
// yardstick's viewport.
LaunchConfig KitLaunch() {
  LaunchConfig config;
  config.Browser = "chromium";
  config.Headless = true;
  config.Args = KitSwitches();
  config.ViewportWidth = kViewportWidth;
  config.ViewportHeight = kViewportHeight;
  return config;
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

// The times the yardstick's script `script` writes as JSON, run by node with chromium `exec`,
// the page `url` and `rounds`; its standard error when it fails, or why it did not run.
Result<ordered_json> RunPeer(std::string_view script, const std::string& exec,
                             const std::string& url, int rounds) {
  ProcessOptions options;
  options.argv = {"node", (Peer() / script).string(), exec, url, std::to_string(rounds)};
  for (auto& arg : Switches()) options.argv.push_back(arg);
  options.cwd = Peer().string();
  auto run = QUARN_TRY(RunProcess(Context::Background(), options));
  auto times = ParseJSON(run.stdout_data);
  if (run.exit_code != 0 || !times) return Fail(run.stderr_data);
  return times;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A browser launched by the kit with one page loaded on the site's form, closed and killed
// at the end; `failure` says why there is none.
struct FormPage {
  std::unique_ptr<Process> process;
  std::unique_ptr<browser::Browser> page;
  std::string failure;

  explicit FormPage(const Site& site) {
    auto launched = Launch(Context::Background(), KitLaunch());
    if (!launched) {
      failure = launched.error().message();
      return;
    }
    process = std::move(*launched);
    auto ctx = Context::Background();
    auto connected = browser::Browser::ConnectToCDP(ctx, process->CDPURL);
    if (!connected || !(*connected)
                           ->Navigate(ctx, site.server.url("/form"),
                                      protocol::NavigationOptions{.WaitUntil = "load"})) {
      failure = "no page";
      return;
    }
    page = std::move(*connected);
  }
  FormPage(const FormPage&) = delete;
  FormPage& operator=(const FormPage&) = delete;
  ~FormPage() {
    if (page) (void)page->Close();
    if (process) process->Kill();
  }
};

void BM_BrowserKit(benchmark::State& state) {
  auto exec = FindBrowser("chromium");
  if (!exec) {
    state.SkipWithError(exec.error().message().c_str());
    return;
  }
  Site site;
  double launch_ms = 0, navigate_ms = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto process = Launch(Context::Background(), KitLaunch());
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
    auto times = RunPeer("puppeteer_bench.mjs", *exec, site.server.url("/page"), kNavigations);
    if (!times) {
      state.SkipWithError(times.error().message().c_str());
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

// Rounds of page operations on the form, kOpLoops a timed iteration: a click, ten characters
// put into the email field by `enter`, a text read, an interactive outline and a PNG capture.
void TimeFormOps(benchmark::State& state,
                 const std::function<bool(browser::Browser&, const Context&)>& enter) {
  Site site;
  FormPage form(site);
  if (!form.page) {
    state.SkipWithError(form.failure.c_str());
    return;
  }
  auto ctx = Context::Background();
  auto& p = *form.page;
  protocol::SnapshotOptions interactive;
  interactive.Interactive = true;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kOpLoops; ++i) {
      bool ok = p.Click(ctx, "#go") && enter(p, ctx) && p.GetText(ctx, "h1") &&
                p.Snapshot(ctx, interactive) && p.Screenshot(ctx);
      if (!ok) {
        state.SkipWithError("operation failed");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// Click, type ten characters without pauses, read a text, an interactive outline and a PNG
// capture, on one page of one browser.
void BM_BrowserKitOps(benchmark::State& state) {
  auto exec = FindBrowser("chromium");
  if (!exec) {
    state.SkipWithError(exec.error().message().c_str());
    return;
  }
  // The kit's delay 0 means its 50 ms default; a negative one is the peer's "no pause".
  TimeFormOps(state, [](browser::Browser& p, const Context& ctx) {
    return bool(p.Type(ctx, "#email", "abcdefghij", -1));
  });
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
    auto times = RunPeer("puppeteer_ops_bench.mjs", *exec, site.server.url("/form"), kOpLoops);
    if (!times) {
      state.SkipWithError(times.error().message().c_str());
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
  TimeFormOps(state, [](browser::Browser& p, const Context& ctx) {
    return bool(p.Fill(ctx, "#email", "abcdefghij"));
  });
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
