// The browser tool through the built binary: a model served on loopback drives a real
// headless chromium against a loopback page, and nothing of the browser outlives the run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/db/cache.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "pkg/browserkit/browser/test_browser.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::CallTool;

// Live processes whose command line holds `marker`.
int ProcessesWith(const std::string& marker) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = ::readdir(proc)) {
    // Only entries that begin with a digit are processes. The rest of /proc is system information.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // The arguments in cmdline are separated by zero bytes, so the marker has to lie within a
    // single argument. A process that ended since the directory was listed yields an empty text
    // and is not counted.
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) ++count;
  }
  ::closedir(proc);
  return count;
}

// The tool results the model received in one request, in order.
std::vector<ordered_json> ToolMessages(const testsupport::RecordedRequest& r) {
  std::vector<ordered_json> out;
  auto body = ParseJSON(r.body);
  // A body that does not parse gives an empty list, which the callers catch by checking the number
  // of results.
  if (!body) return out;
  for (const auto& m : (*body)["messages"]) {
    if (m.value("role", "") == "tool") out.push_back(m);
  }
  return out;
}

// Two loopback servers take part: server_ plays the model with queued answers, and site_ serves
// the page the browser visits. Every chromium gets marker_ on its command line and puts its
// profile below the folder t, so a test can look for leftovers of its own run once quarn has
// exited.
class BrowserBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    if (!chrome::FindBrowser("chromium")) GTEST_SKIP() << "chromium is not installed";
    // The model is declared to accept images, because one test expects the screenshot to reach it
    // as one.
    ordered_json settings = e2e::LoopSettings(server_.url("/v1"), {{{"id", "m1"},
                                                                    {"name", "Loop Model"},
                                                                    {"contextWindow", 64000},
                                                                    {"input", {"text", "image"}}}});
    // As root chromium needs --no-sandbox: the user's settings give it, never the model.
    std::vector<std::string> args = browser::TestChromiumConfig({}).Args;
    // Chromium ignores switches it does not know, so this one changes nothing except that its
    // processes can be found by command line.
    args.push_back(marker_);
    settings["browser"] = {{"executablePath", chrome::FindBrowser("chromium").value_or("")},
                           {"args", args}};
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
    std::filesystem::create_directories(tmp_ / "work");
    std::filesystem::create_directories(tmp_ / "t");
    // The button changes the heading from "Start" to "Clicked", so reading the heading afterwards
    // shows whether the click really reached the page.
    site_.On("GET", "/page",
             testsupport::Text(200,
                               "<title>E2E page</title><h1 id=h>Start</h1>"
                               "<button id=go onclick=\"document.getElementById('h')"
                               ".textContent='Clicked'\">Go</button>",
                               "text/html"));
  }

  // Runs quarn once to its end. The checks for leftover processes and profiles are only meaningful
  // after this returns, since until then a live browser is normal.
  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ProcessOptions o;
    o.argv = {binary_};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.cwd = (tmp_ / "work").string();
    o.extra_env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
    // The launch's temporary profile goes here, where the test can look for it afterwards.
    o.extra_env.push_back("TMPDIR=" + (tmp_ / "t").string());
    // Appended last, after the settings shared by all runs.
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    o.stdin_data = "";
    o.timeout = 180s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProcessResult{};
  }

  // The prefix has to match the name the browser launch gives its profile folder. If that name
  // changes, this must change with it, or the checks would no longer find anything.
  bool ProfilesLeft() {
    for (const auto& entry : std::filesystem::directory_iterator(tmp_ / "t")) {
      if (entry.path().filename().string().starts_with("kwib-browser")) return true;
    }
    return false;
  }

  std::string binary_;
  // A port between 40000 and 48999 taken from the process id: process 12345 gives (12345 + 77) %
  // 9000 = 3422, so 43422.
  std::string bus_port_ = std::to_string(40000 + (::getpid() + 77) % 9000);
  testsupport::TempDir tmp_;
  // The name of the temporary folder makes the marker unique to this test, so browsers of other
  // runs are not counted. It is built from tmp_, and members are initialised in the order they are
  // declared, so it must stay below tmp_.
  std::string marker_ = "--quarn-e2e-marker=" + tmp_.path().filename().string();
  testsupport::HttpTestServer server_;
  testsupport::HttpTestServer site_;
};

// The scripted model makes one tool call per turn. Quarn carries out each call and sends the
// result back in its next request, so the queue below sets the whole course of the run.
TEST_F(BrowserBinary, TheModelOpensReadsActsCapturesAndCloses) {
  const std::string page = site_.url("/page");
  for (ordered_json args : {
           ordered_json{{"action", "open"},
                        {"url", page},
                        {"waitUntil", "load"},
                        {"viewportWidth", 800},
                        {"viewportHeight", 600}},
           ordered_json{{"action", "snapshot"}, {"interactive", true}},
           ordered_json{{"action", "click"}, {"selector", "#go"}},
           ordered_json{{"action", "get_text"}, {"selector", "#h"}},
           ordered_json{{"action", "screenshot"}},
           ordered_json{{"action", "close"}},
       }) {
    server_.Enqueue("POST", "/v1/chat/completions", CallTool("browser", args));
  }
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Checked."));
  ProcessResult r = Run({"-P", "--browser", "check the page"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_NE(r.stdout_data.find("Checked."), std::string::npos) << r.stdout_data;
  // Six tool calls and the closing answer take one request each.
  ASSERT_EQ(server_.request_count(), 7u);
  // Each request repeats the conversation so far, so the last one holds the results of all six
  // calls in the order they were made.
  auto results = ToolMessages(server_.requests().back());
  ASSERT_EQ(results.size(), 6u) << server_.requests().back().body;
  // The content is compared in its written JSON form, where a line break is the two characters \n.
  // That is why the expected text below has a doubled backslash.
  auto text = [](const ordered_json& m) { return WriteJSON(m["content"]); };
  EXPECT_NE(text(results[0]).find("browser opened\\nTitle: E2E page\\nURL: " + page),
            std::string::npos)
      << text(results[0]);
  EXPECT_NE(text(results[1]).find("Go"), std::string::npos) << text(results[1]);
  EXPECT_NE(text(results[2]).find("clicked"), std::string::npos) << text(results[2]);
  // The capital letter matters: "Clicked" is the heading the page's script sets, while "clicked"
  // above is the tool's own report.
  EXPECT_NE(text(results[3]).find("Clicked"), std::string::npos) << text(results[3]);
  // The width comes from the viewport given to open. The height is left out of the check.
  EXPECT_NE(text(results[4]).find("[Browser screenshot, 800x"), std::string::npos)
      << text(results[4]).substr(0, 400);
  EXPECT_NE(server_.requests().back().body.find("data:image/png;base64,"), std::string::npos)
      << "the capture reached the model as an image";
  EXPECT_NE(text(results[5]).find("browser closed"), std::string::npos) << text(results[5]);
  EXPECT_EQ(ProcessesWith(marker_), 0);
  EXPECT_FALSE(ProfilesLeft());
  db::CloseAll().value();
}

// The model opens a page and then simply finishes, so the clean-up has to come from the end of the
// run and not from a close action.
TEST_F(BrowserBinary, NoBrowserOutlivesARunThatNeverClosesIt) {
  server_.Enqueue("POST", "/v1/chat/completions",
                  CallTool("browser", {{"action", "open"}, {"url", site_.url("/page")}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Left open."));
  ProcessResult r = Run({"-P", "--browser", "open it"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  ASSERT_EQ(server_.request_count(), 2u);
  // Shows that a browser was really started. Without it the two checks below would also pass for a
  // run in which the launch had failed.
  EXPECT_NE(server_.requests()[1].body.find("browser opened"), std::string::npos)
      << server_.requests()[1].body;
  EXPECT_EQ(ProcessesWith(marker_), 0) << "a chromium of this run is still alive";
  EXPECT_FALSE(ProfilesLeft()) << "the run's browser profile is still there";
  db::CloseAll().value();
}

// With no program named in the settings and no browser type, the tool finds the packaged
// Chromium by itself, as on distributions that package no Chrome.
TEST_F(BrowserBinary, WithoutAProgramInTheSettingsThePackagedChromiumIsFound) {
  // Starts from the file SetUp wrote and takes out only the program path. The browser arguments
  // stay, marker included, so the process count at the end still works.
  auto settings = ParseJSON(ReadFile((tmp_ / "config/settings.json").string()).value());
  ASSERT_TRUE(settings);
  (*settings)["browser"].erase("executablePath");
  tmp_.Write("config/settings.json", WriteJSON(*settings, {.indent = 2}));
  server_.Enqueue("POST", "/v1/chat/completions",
                  CallTool("browser", {{"action", "open"}, {"url", site_.url("/page")}}));
  server_.Enqueue("POST", "/v1/chat/completions", CallTool("browser", {{"action", "close"}}));
  server_.Enqueue("POST", "/v1/chat/completions", Answer("Opened."));
  ProcessResult r = Run({"-P", "--browser", "open it"}, {"CHROME_PATH="});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  // Open, close and the closing answer, one request each.
  ASSERT_EQ(server_.request_count(), 3u);
  auto results = ToolMessages(server_.requests().back());
  ASSERT_EQ(results.size(), 2u) << server_.requests().back().body;
  EXPECT_NE(WriteJSON(results[0]["content"]).find("browser opened"), std::string::npos)
      << WriteJSON(results[0]);
  EXPECT_EQ(ProcessesWith(marker_), 0);
  db::CloseAll().value();
}

}  // namespace
}  // namespace quarn::cli
