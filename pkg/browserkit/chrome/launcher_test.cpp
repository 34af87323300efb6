/*
 * Checks the browser launcher from lookup to shutdown: candidate search on PATH, the order of
 * command-line switches, rewriting of DevTools URLs, discovery over HTTP, and real launches.
 * Discovery runs against a local HTTP server with canned replies, and the launch failures use
 * small shell scripts in place of a browser, so neither needs Chromium. The last test starts two
 * real browsers at once and is skipped when none is found. Tests that count leftover profiles
 * first point TMPDIR at a directory of their own, so whatever remains there came from the launch.
 */
#include "pkg/browserkit/chrome/launcher.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/browserkit/browser/browser.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::chrome {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the machine's chromium needs to run here: no sandbox as root, and no shared memory
// where /dev/shm is small.
LaunchConfig ChromiumConfig() {
  LaunchConfig config;
  config.Browser = "chromium";
  config.Headless = true;
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) config.Args.push_back("--no-sandbox");
  // A blank first page is ready sooner than the browser's own start page.
  config.Args.push_back("about:blank");
  struct statvfs shm {};
  // A failed statvfs counts as small, and the short circuit then leaves shm unread. With 64 MiB
  // free the product is 67108864, below 536870912, so the switch is added. The cast makes the
  // multiplication run in double.
  if (::statvfs("/dev/shm", &shm) != 0 ||
      static_cast<double>(shm.f_bavail) * shm.f_frsize < 512.0 * 1024 * 1024) {
    config.Args.push_back("--disable-dev-shm-usage");
  }
  return config;
}

// Live processes whose command line names `needle`.
int ProcessesNaming(const std::string& needle) {
  // Walks /proc and searches each process's command line. A process that ends between the listing
  // and the read yields an empty string and is not counted.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Process directories have purely numeric names; entries such as "self" or "meminfo" are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes, so a needle has to lie within one argument
    // to match; one containing a space between two arguments would not be found.
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(needle) != std::string::npos) ++count;
  }
  return count;
}

bool ChromiumPresent() { return static_cast<bool>(FindBrowser("chromium")); }

TEST(FindBrowser, CandidatesOnPATH) {
  testsupport::TempDir bin;
  fs::path fake = bin.Write("chromium", "#!/bin/sh\n");
  fs::permissions(fake, fs::perms::owner_all);
  // PATH now holds nothing but the temporary directory, so a browser that the machine has on its
  // own PATH cannot be picked up from there.
  testsupport::ScopedEnv path("PATH", bin.path().c_str());
  EXPECT_EQ(FindBrowser("chromium").value(), fake.string());
  // No type: chrome first, then chromium, which is all some distributions package.
  EXPECT_EQ(FindBrowser("").value(), fake.string());
  // An explicit type keeps its own list (assumes no Chrome is installed under /usr or /opt).
  if (!fs::exists("/usr/bin/google-chrome") && !fs::exists("/usr/bin/google-chrome-stable") &&
      !fs::exists("/opt/google/chrome/chrome")) {
    // The fake chromium is still on PATH here, so this also shows that an explicit type does not
    // fall back to another one.
    EXPECT_EQ(FindBrowser("chrome").error().message(),
              "chrome not found; install it or set browser.executablePath in the global settings");
  }
  EXPECT_EQ(FindBrowser("firefox").error().message(),
            "firefox not found; install it or set browser.executablePath in the global settings");
  // Has to be written after the "chrome not found" check above, which it would otherwise break.
  fs::path chrome = bin.Write("google-chrome", "#!/bin/sh\n");
  fs::permissions(chrome, fs::perms::owner_all);
  EXPECT_EQ(FindBrowser("").value(), chrome.string()) << "chrome comes before chromium";
}

TEST(LaunchArgs, OrderAndDefaults) {
  LaunchConfig config;
  config.Headless = true;
  config.ViewportWidth = 0;
  config.ViewportHeight = -5;
  config.Args = {"--extra"};
  auto args = LaunchArgs(config, "/tmp/p", 0, "127.0.0.1");
  // 15 fixed switches (indexes 0 to 14), then headless, window size, the extension switch and the
  // caller's extra one: 15 + 4 = 19.
  ASSERT_EQ(args.size(), 19u);
  EXPECT_EQ(args[0], "--remote-debugging-port=0");
  EXPECT_EQ(args[1], "--remote-debugging-address=127.0.0.1");
  EXPECT_EQ(args[2], "--user-data-dir=/tmp/p");
  EXPECT_EQ(args[3], "--no-first-run");
  EXPECT_EQ(args[14], "--safebrowsing-disable-auto-update");
  EXPECT_EQ(args[15], "--headless=new");
  // Both 0 and -5 are below 1, so each dimension takes its default.
  EXPECT_EQ(args[16], "--window-size=1920,1080");
  EXPECT_EQ(args[17], "--disable-extensions");
  EXPECT_EQ(args[18], "--extra");

  // The same config is reused, so Args still holds "--extra" and it must come out last again.
  // Without headless, index 15 is the first optional switch, here the proxy.
  config.Headless = false;
  config.Proxy = "http://proxy:3128";
  config.ViewportWidth = 800;
  config.ViewportHeight = 600;
  config.Extensions = {"/ext/a", "/ext/b"};
  config.Profile = "Work";
  args = LaunchArgs(config, "/tmp/p", 9333, "::1");
  // Skips the 15 fixed switches. Naming extensions replaces the single "--disable-extensions" with
  // two switches, each listing the paths joined by commas.
  std::vector<std::string> tail(args.begin() + 15, args.end());
  EXPECT_EQ(args[0], "--remote-debugging-port=9333");
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "--proxy-server=http://proxy:3128", "--window-size=800,600",
                      "--disable-extensions-except=/ext/a,/ext/b", "--load-extension=/ext/a,/ext/b",
                      "--profile-directory=Work", "--extra"}));
}

TEST(RewriteWSHost, Cases) {
  struct Case {
    std::string url, want;
  };
  // In order: the port is replaced, a missing port is added, a URL without a path stays as it is,
  // and so does one that is not a WebSocket URL.
  for (const auto& c : std::vector<Case>{
           {"ws://0.0.0.0:9222/devtools/browser/abc", "ws://localhost:9223/devtools/browser/abc"},
           {"wss://10.0.0.1/devtools/x", "wss://localhost:9223/devtools/x"},
           {"ws://0.0.0.0:9222", "ws://0.0.0.0:9222"},
           {"http://0.0.0.0:9222/x", "http://0.0.0.0:9222/x"},
       }) {
    EXPECT_EQ(rewriteWSHost(c.url, "localhost", 9223), c.want) << c.url;
  }
}

TEST(DiscoverCDPURL, VersionThenListThenNothing) {
  testsupport::HttpTestServer server;
  server.On(
      "GET", "/json/version",
      testsupport::Json(200, R"({"webSocketDebuggerUrl":"ws://0.0.0.0:1/devtools/browser/b"})"));
  std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(DiscoverCDPURL(Context::Background(), "", server.port()).value(),
            "ws://" + host_port + "/devtools/browser/b");

  // With /json/version failing, discovery moves on to /json/list and takes the first of the two
  // pages.
  server.On("GET", "/json/version", testsupport::Text(404, "not found"));
  server.On(
      "GET", "/json/list",
      testsupport::Json(200, R"([{"type":"page","webSocketDebuggerUrl":"ws://x:1/devtools/page/1"},
                                        {"type":"page","webSocketDebuggerUrl":"ws://x:1/devtools/page/2"}])"));
  EXPECT_EQ(DiscoverCDPURL(Context::Background(), "127.0.0.1", server.port()).value(),
            "ws://" + host_port + "/devtools/page/1");

  // An entry without a webSocketDebuggerUrl is of no use, so both sources are now exhausted and
  // the general error appears.
  server.On("GET", "/json/list", testsupport::Json(200, R"([{"type":"page","id":"1"}])"));
  EXPECT_EQ(DiscoverCDPURL(Context::Background(), "127.0.0.1", server.port()).error().message(),
            "no browser found on " + host_port +
                " (is Chrome running with --remote-debugging-port=" +
                std::to_string(server.port()) + "?)");

  // A hung endpoint costs at most 2 s per request.
  server.On("GET", "/json/version", testsupport::Stall());
  server.On("GET", "/json/list", testsupport::Stall());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DiscoverCDPURL(Context::Background(), "127.0.0.1", server.port()));
  // Two stalled requests at 2 s each make about 4 s, which leaves a second of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  EXPECT_EQ(DiscoverCDPURL(Context::Background(), "", 0).error().message(),
            "no browser found on 127.0.0.1:0: no such port");
}

TEST(Launch, ExitingExecutableFailsAtOnceAndLeavesNoProfile) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  // Writes two lines to stderr and exits with 3; the error must carry the status and only the
  // second line.
  fs::path script = tmp.Write("bin/fake-browser",
                              "#!/bin/sh\necho starting >&2\necho "
                              "'Running as root without --no-sandbox is not "
                              "supported.' >&2\nexit 3\n");
  fs::permissions(script, fs::perms::owner_all);
  LaunchConfig config;
  config.ExecutablePath = script.string();
  auto start = std::chrono::steady_clock::now();
  auto launched = Launch(Context::Background(), config);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(),
            "start browser: browser exited (status 3): Running as root without --no-sandbox is "
            "not supported.");
  // Far below the 30 s launch limit, so the exit itself must have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  config.ExecutablePath = (tmp / "missing").string();
  launched = Launch(Context::Background(), config);
  ASSERT_FALSE(launched);
  // Only the prefix is compared, as the cause is the system's own wording.
  EXPECT_TRUE(launched.error().message().starts_with("start browser: "))
      << launched.error().message();
  // Only the bin folder is left: both temporary profiles were removed.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Launch, AMalformedActivePortFileIsAClearError) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  // The script picks its profile directory out of the arguments, writes a bad port file there and
  // stays alive through sleep. The failure therefore has to come from the file's content and not
  // from an early exit.
  fs::path script = tmp.Write("bin/fake-browser", R"(#!/bin/sh
for arg; do case "$arg" in --user-data-dir=*) dir="${arg#--user-data-dir=}";; esac; done
printf 'not a port\n' > "$dir/DevToolsActivePort"
exec sleep 30
)");
  fs::permissions(script, fs::perms::owner_all);
  LaunchConfig config;
  config.ExecutablePath = script.string();
  auto start = std::chrono::steady_clock::now();
  auto launched = Launch(Context::Background(), config);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(),
            "wait for CDP: read DevToolsActivePort: invalid content \"not a port\\n\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);  // the profile is gone
  EXPECT_EQ(ProcessesNaming(script.string()), 0);
}

TEST(Launch, TwoBrowsersAtOnceGetTheirOwnPortsAndKillCleansUp) {
  if (!ChromiumPresent()) GTEST_SKIP() << "chromium is not installed";
  testsupport::TempDir tmp;
  // Shares the prefix of the launcher's own profile directories, so a cleanup that went by name
  // instead of by who made the directory would delete it and fail the check at the end.
  fs::path caller_dir = tmp / "kwib-browser-x";
  fs::create_directory(caller_dir);

  std::unique_ptr<Process> first, second;
  std::string first_err, second_err;
  std::thread other([&] {
    LaunchConfig config = ChromiumConfig();
    config.UserDataDir = caller_dir.string();
    auto launched = Launch(Context::Background(), config);
    if (launched)
      second = std::move(*launched);
    else
      second_err = launched.error().message();
  });
  auto launched = Launch(Context::Background(), ChromiumConfig());
  // Joining comes before second and second_err are read, and before the first ASSERT: an early
  // return with a joinable std::thread would terminate the program.
  other.join();
  if (launched)
    first = std::move(*launched);
  else
    first_err = launched.error().message();
  ASSERT_TRUE(first) << first_err;
  ASSERT_TRUE(second) << second_err;

  EXPECT_NE(first->RemotePort, second->RemotePort);
  EXPECT_GT(first->RemotePort, 0);
  EXPECT_TRUE(first->TempProfile);
  EXPECT_FALSE(second->TempProfile);
  EXPECT_TRUE(first->CDPWebSocketURL().starts_with(
      "ws://127.0.0.1:" + std::to_string(first->RemotePort) + "/devtools/browser/"));
  // The mask keeps just the permission bits for owner, group and others, which must come to 0700.
  EXPECT_EQ(fs::status(first->UserDataDir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::path(first->UserDataDir).filename().string().starts_with("kwib-browser-"));

  int index = 0;
  // Gives each browser a different title and reads it back, which shows that the two endpoints
  // lead to separate browsers.
  for (Process* browser : {first.get(), second.get()}) {
    std::string title = "browser " + std::to_string(++index);
    auto page = browser::Browser::ConnectToCDP(Context::Background(), browser->CDPURL);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_TRUE((*page)->Navigate(Context::Background(),
                                  "data:text/html,<title>" + title + "</title>",
                                  protocol::NavigationOptions{.WaitUntil = "load"}));
    EXPECT_EQ((*page)->GetTitle(Context::Background()).value(), title);
    ASSERT_TRUE((*page)->Close());
  }

  // Copied before Kill, so the later checks don't depend on what Kill leaves in the object.
  std::string first_dir = first->UserDataDir;
  first->Kill();
  second->Kill();
  EXPECT_FALSE(fs::exists(first_dir));
  EXPECT_TRUE(fs::exists(caller_dir));
  EXPECT_EQ(ProcessesNaming("--user-data-dir=" + first_dir), 0);
  EXPECT_EQ(ProcessesNaming("--user-data-dir=" + caller_dir.string()), 0);
}

}  // namespace
}  // namespace quarn::chrome
