// The tool against a real headless chromium: a page served on loopback, read, acted on and
// captured; and the service stopping every browser its tools launched.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "internal/browser/tool.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/sprintf.hpp"
#include "pkg/browserkit/browser/test_browser.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::browser {
namespace {

using ::testing::HasSubstr;

// The user-data-dir of every live process whose command line holds `marker`.
std::vector<std::string> ProfilesOf(const std::string& marker) {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    // Process directories are named by their number; other entries of /proc are skipped.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // The arguments in cmdline are separated by NUL bytes, so the file is read whole as binary. A
    // process that ends in the meantime reads as empty and doesn't match.
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) == std::string::npos) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat_line;
    std::getline(stat, stat_line);
    // The state letter stands two characters after the parenthesis that closes the process name,
    // as in "12 (name) Z 1". The name may itself contain ")", so the last one is searched for.
    if (auto close = stat_line.rfind(')');
        close != std::string::npos && stat_line.size() > close + 2 && stat_line[close + 2] == 'Z') {
      continue;  // exited, waiting to be reaped by its parent
    }
    const std::string key = "--user-data-dir=";
    if (auto at = cmdline.find(key); at != std::string::npos) {
      // The value ends at the NUL that closes the argument.
      out.push_back(cmdline.substr(at + key.size(), cmdline.find('\0', at) - at - key.size()));
    } else {
      // A marked process without the switch still adds an entry, so callers that check for an
      // empty list notice it.
      out.emplace_back();
    }
  }
  ::closedir(proc);
  return out;
}

// Members are initialized in the order they are declared, and that order matters: `work` and
// `marker` need `tmp`, and `registry` needs `work`.
struct ChromiumFixture : ::testing::Test {
  testsupport::TempDir tmp;
  std::string work = [this] {
    std::filesystem::create_directories(tmp / "w");
    return std::filesystem::canonical(tmp / "w").string();
  }();
  testsupport::ScopedEnv no_cdp{"KWIB_BROWSER_CDP_URL", nullptr};
  testsupport::ScopedEnv no_chrome{"CHROME_PATH", nullptr};
  std::shared_ptr<tools::Registry> registry =
      tools::NewRegistryWithConfig(tools::RegistryConfig{.WorkDir = work});
  testsupport::HttpTestServer site;
  // Passed to each browser as an extra switch and derived from this test's temporary directory, so
  // ProfilesOf finds this test's browsers and ignores others on the machine.
  std::string marker = "--quarn-test-marker=" + tmp.path().filename().string();

  void SetUp() override {
    if (!chrome::FindBrowser("chromium")) GTEST_SKIP() << "chromium is not installed";
    site.On("GET", "/page",
            testsupport::Text(200,
                              "<title>Tool page</title><h1 id=h>Start</h1>"
                              "<button id=go onclick=\"document.getElementById('h')"
                              ".textContent='Clicked'\">Go</button>",
                              "text/html"));
  }

  ToolConfig Config() {
    ToolConfig config;
    config.ExecutablePath = chrome::FindBrowser("chromium").value_or("");
    config.Args = TestChromiumConfig({}).Args;
    config.Args.push_back(marker);
    return config;
  }

  // Records a failure without ending the test and returns an empty result, so the checks that
  // follow still run.
  static tools::ToolResult Must(Result<tools::ToolResult> result, std::string_view what) {
    EXPECT_TRUE(result) << what << ": " << (result ? "" : result.error().message());
    return result ? std::move(*result) : tools::ToolResult{};
  }
};

TEST_F(ChromiumFixture, OpenReadActCaptureClose) {
  Service service(Config());
  auto tool = service.NewTool(registry);
  const Context ctx = Context::Background();
  auto opened = Must(tool->Execute(ctx, {{"action", "open"},
                                         {"url", site.url("/page")},
                                         {"waitUntil", "load"},
                                         {"viewportWidth", 800},
                                         {"viewportHeight", 600}}),
                     "open");
  EXPECT_EQ(opened.Text, "browser opened\nTitle: Tool page\nURL: " + site.url("/page"));
  auto snapshot =
      Must(tool->Execute(ctx, {{"action", "snapshot"}, {"interactive", true}}), "snapshot");
  EXPECT_THAT(snapshot.Text, HasSubstr("Go"));
  // The click runs the page's own handler, which rewrites the heading from "Start" to "Clicked";
  // reading #h next proves that the click reached the page.
  EXPECT_EQ(Must(tool->Execute(ctx, {{"action", "click"}, {"selector", "#go"}}), "click").Text,
            "clicked");
  EXPECT_EQ(Must(tool->Execute(ctx, {{"action", "get_text"}, {"selector", "#h"}}), "get_text").Text,
            "Clicked");
  // The value comes back as indented JSON with sorted keys, "a" before "z" although z was given
  // first, and with "<" escaped.
  EXPECT_EQ(
      Must(tool->Execute(ctx, {{"action", "eval"}, {"expression", "({z: 1, a: '<'})"}}), "eval")
          .Text,
      "{\n  \"a\": \"\\u003c\",\n  \"z\": 1\n}");
  auto shot = Must(tool->Execute(ctx, {{"action", "screenshot"}}), "screenshot");
  ASSERT_EQ(shot.Contents.size(), 2u);
  ASSERT_TRUE(shot.Contents[1].Image);
  // The short form: the capture fits the detail policy and is sent as taken.
  const auto& image = *shot.Contents[1].Image;
  EXPECT_EQ(shot.Text, Sprintf("[Browser screenshot, %dx%d %s image/png, mode: detail]",
                               image.Width, image.Height, formatBytes(image.Bytes)));
  // A process has to be found while the browser is open, or finding none after the close would
  // prove nothing.
  ASSERT_EQ(ProfilesOf(marker).empty(), false);
  EXPECT_EQ(Must(tool->Execute(ctx, {{"action", "close"}}), "close").Text, "browser closed");
  // Closing also drops the client from the service, and the process has ended by the time the call
  // returns.
  EXPECT_EQ(service.Clients()->Size(), 0u);
  EXPECT_TRUE(ProfilesOf(marker).empty());
}

TEST_F(ChromiumFixture, ReplacedToolKeepsItsBrowserUntilShutdown) {
  // One browser may show up as several processes with the same profile; the set counts it once.
  std::set<std::string> profiles;
  {
    // The inner block ends the service's life, and the checks after it look at what its
    // destruction left behind.
    Service service(Config());
    auto first = service.NewTool(registry);
    Must(first->Execute(Context::Background(), {{"action", "open"}}), "first open");
    first.reset();  // a capability sync replaced it: its browser stays
    auto second = service.NewTool(registry);
    Must(second->Execute(Context::Background(), {{"action", "open"}}), "second open");
    auto running = ProfilesOf(marker);
    profiles.insert(running.begin(), running.end());
    // Dropping the first tool released only the test's handle: the service still holds its client
    // next to the second.
    EXPECT_EQ(service.Clients()->Size(), 2u);
    EXPECT_GE(profiles.size(), 2u) << "two browsers, one profile each";
  }
  EXPECT_TRUE(ProfilesOf(marker).empty()) << "no browser outlives the service";
  // The profile directories must be gone along with the processes. An empty name would mean a
  // marked browser ran without a profile switch.
  for (const auto& profile : profiles) {
    EXPECT_FALSE(profile.empty());
    EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
  }
}

TEST_F(ChromiumFixture, DeadlineCancelsALongWait) {
  Service service(Config());
  auto tool = service.NewTool(registry);
  Must(tool->Execute(Context::Background(), {{"action", "open"}}), "open");
  // The browser was opened without a deadline, so its start-up doesn't use up the two seconds. The
  // wait asks for 200 seconds and can only end early through the context.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto waited = tool->Execute(ctx, {{"action", "wait_ms"}, {"ms", 200000}});
  // Called after the wait has returned, so the error stems from the deadline and not from this
  // cancel.
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsError(waited.error(), kDeadlineExceeded)) << waited.error().message();
}

}  // namespace
}  // namespace quarn::browser
