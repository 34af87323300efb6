/*
 * Drives the browser tool through Execute against a fake daemon and checks both ends: the text or
 * error the model gets, and the requests that reached the daemon. The fixture routes calls with
 * "daemon": true to that fake, and gives its tool a launch hook that counts and refuses, so a test
 * can tell which way a client was opened. One test leaves the hook out and starts a recording
 * script as the browser. The daemon's request log grows through a test, so checks on a single call
 * slice it or look at its last entry.
 */
#include "internal/browser/tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/imageproc/test_images.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/crypto.hpp"
#include "testsupport/fake_browser_daemon.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::browser {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeBrowserDaemon;
using testsupport::ScopedEnv;

// Malformed JSON marks the test as failed but still yields an empty object, so the caller can go
// on without a null case.
ordered_json Args(std::string_view text) {
  auto parsed = ParseJSON(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : ordered_json::object();
}

// A work directory with a registry, and a fake daemon of session "default" whose socket
// folder the environment names, so a call with "daemon": true reaches it.
struct ToolFixture : ::testing::Test {
  // Members are built in the order they are declared and destroyed in reverse. The folder and the
  // variables must come before the registry, daemon and tool that depend on them, so keep this
  // order when adding one.
  testsupport::TempDir tmp;
  // canonical needs an existing path, hence the create first. It resolves symbolic links in the
  // temporary folder, which would otherwise make the expected paths differ from resolved ones.
  std::string work = [this] {
    std::filesystem::create_directories(tmp / "w");
    return std::filesystem::canonical(tmp / "w").string();
  }();
  ScopedEnv config_dir{"QUARN_DIR", (tmp / "cfg").c_str()};
  ScopedEnv socket_dir{"KWIB_BROWSER_SOCKET_DIR", (tmp / "s").c_str()};
  // clientOptions reads these variables at each open, so a value from the surrounding shell could
  // change the session, endpoint or program under test.
  ScopedEnv no_session{"KWIB_BROWSER_SESSION", nullptr};
  ScopedEnv no_cdp{"KWIB_BROWSER_CDP_URL", nullptr};
  ScopedEnv no_chrome{"CHROME_PATH", nullptr};
  std::shared_ptr<tools::Registry> registry =
      tools::NewRegistryWithConfig(tools::RegistryConfig{.WorkDir = work});
  std::string screenshot_data;  // base64 of what "screenshot" answers
  // The handler reads screenshot_data when a request arrives, not when it is built, so a test can
  // change the capture between calls.
  FakeBrowserDaemon daemon{
      tmp / "s", "default", [this](const ordered_json& request) {
        std::string action = request.value("action", "");
        if (action == "get_title") return FakeBrowserDaemon::Ok("T");
        if (action == "get_url") return FakeBrowserDaemon::Ok("U");
        if (action == "eval") {
          // Key b stands before a, and the text holds "<", "&" and ">", so the expected eval
          // result shows both the sorting and the escaping of valueResult.
          return FakeBrowserDaemon::Ok(ordered_json{{"b", "<a&b>"}, {"a", 1.5}});
        }
        if (action == "screenshot") {
          return FakeBrowserDaemon::Ok(ordered_json{{"data", screenshot_data}});
        }
        // Other actions get a success without data. That is why the table expects empty text from
        // get_html and tab_new, "false" from is_visible and "[]" from cookies_get.
        return FakeBrowserDaemon::Ok();
      }};
  int launches = 0;
  // Shared with the tool so that a test can watch Size change as clients are opened and closed.
  std::shared_ptr<ClientSet> clients = std::make_shared<ClientSet>();
  Tool tool{registry, hookedConfig(), clients};

  ToolConfig hookedConfig() {
    ToolConfig config;
    config.Hooks = countingHooks();
    return config;
  }

  client::Hooks countingHooks() {
    client::Hooks hooks;
    // Stands in for starting a browser process. Failing makes the call end in an error, and the
    // counter shows that the launch path was reached at all.
    hooks.Launch =
        [this](const Context&,
               const chrome::LaunchConfig&) -> Result<std::unique_ptr<client::chromeProcess>> {
      ++launches;
      return Fail("launch refused in this test");
    };
    return hooks;
  }

  Result<tools::ToolResult> Run(std::string_view args) {
    return tool.Execute(Context::Background(), Args(args));
  }

  // The daemon's requests without their ids.
  std::vector<ordered_json> Requests() {
    std::vector<ordered_json> out;
    for (const auto& line : daemon.Requests()) {
      auto request = ParseJSON(line).value();
      // The ids are removed so that the expected requests can be written without them.
      request.erase("id");
      out.push_back(request);
    }
    return out;
  }
};

// Shows the argument rules from end to end: a wrong kind counts as absent, required members are
// refused before anything is sent, and optional ones go out as 0, false or empty text.
TEST_F(ToolFixture, ArgumentsAsTheModelWritesThem) {
  struct Case {
    std::string args;
    std::string want;  // result text, or the error when `fails`
    bool fails;
    std::vector<std::string> sent;  // daemon requests after the probe
  };
  // A row with an empty sent list also proves that the refusal came before the client call. In the
  // drag row, steps 2.7 is cut to 2 and the missing startY and endX become 0.
  const std::vector<Case> cases = {
      {R"({"action":" Click ","selector":"#b"})",
       "clicked",
       false,
       {R"({"action":"click","selector":"#b"})"}},
      {R"({"action":"hover2"})", "unknown browser action: hover2", true, {}},
      {R"({"action":"click"})", "selector is required", true, {}},
      {R"({"action":"click","selector":7})", "selector is required", true, {}},
      {R"({"action":"fill"})", "selector is required", true, {}},
      {R"({"action":"fill","selector":"#i"})", "value is required", true, {}},
      {R"({"action":"fill","selector":" ","value":""})", "value is required", true, {}},
      {R"({"action":"wait_ms","ms":"200"})", "waited", false, {R"({"action":"wait_ms","ms":0})"}},
      {R"({"action":"wait_ms","ms":12.9})", "waited", false, {R"({"action":"wait_ms","ms":12})"}},
      {R"({"action":"scroll","y":5,"deltaY":3})",
       "scrolled",
       false,
       {R"({"action":"scroll","deltaX":0,"deltaY":3})"}},
      {R"({"action":"scroll","x":5,"deltaY":3})",
       "scrolled at",
       false,
       {R"({"action":"scroll_at","x":5,"y":0,"deltaX":0,"deltaY":3})"}},
      {R"({"action":"set_headers","headers":{"A":"1","B":2}})",
       "headers set",
       false,
       {R"({"action":"set_headers","headers":{"A":"1"}})"}},
      {R"({"action":"set_headers"})",
       "headers set",
       false,
       {R"({"action":"set_headers","headers":{}})"}},
      {R"({"action":"get_html","selector":"p","maxBytes":0})",
       "",
       false,
       {R"({"action":"get_html","selector":"p","maxBytes":-1,"maxChars":0})"}},
      {R"({"action":"get_html","selector":"p","maxBytes":-3})",
       "",
       false,
       {R"({"action":"get_html","selector":"p","maxBytes":-3,"maxChars":0})"}},
      {R"({"action":"get_html","selector":"p","maxChars":null})",
       "",
       false,
       {R"({"action":"get_html","selector":"p","maxBytes":0,"maxChars":0})"}},
      {R"({"action":"get_html","selector":"p"})",
       "",
       false,
       {R"({"action":"get_html","selector":"p"})"}},
      {R"({"action":"set_viewport"})",
       "viewport set",
       false,
       {R"({"action":"set_viewport","width":0,"height":0})"}},
      {R"({"action":"set_cookie"})",
       "cookie set",
       false,
       {R"({"action":"cookies_set","cookie":{"name":"","value":""}})"}},
      {R"({"action":"is_visible","selector":"p"})",
       "false",
       false,
       {R"({"action":"is_visible","selector":"p"})"}},
      {R"({"action":"cookies_get"})", "[]", false, {R"({"action":"cookies_get"})"}},
      {R"({"action":"eval","expression":"x"})",
       "{\n  \"a\": 1.5,\n  \"b\": \"\\u003ca\\u0026b\\u003e\"\n}",
       false,
       {R"({"action":"eval","expression":"x"})"}},
      {R"({"action":"open","url":"http://127.0.0.1:1/x"})",
       "browser opened\nTitle: T\nURL: U",
       false,
       {R"({"action":"navigate","url":"http://127.0.0.1:1/x"})", R"({"action":"get_title"})",
        R"({"action":"get_url"})"}},
      {R"({"action":"navigate","url":"https://a/","waitUntil":"load"})",
       "navigated\nTitle: T\nURL: U",
       false,
       {R"({"action":"navigate","url":"https://a/","waitUntil":"load"})",
        R"({"action":"get_title"})", R"({"action":"get_url"})"}},
      {R"({"action":"tab_new"})", "", false, {R"({"action":"tab_new","url":""})"}},
      {R"({"action":"drag","startX":1,"endY":4,"steps":2.7})",
       "dragged",
       false,
       {R"({"action":"drag","startX":1,"startY":0,"endX":0,"endY":4,"steps":2})"}},
  };
  for (const Case& c : cases) {
    ordered_json args = Args(c.args);
    // Added here so that the rows stay short; without it the first call would go to the launch
    // hook and fail.
    args["daemon"] = true;
    // Taken before the call, because the log holds the requests of the earlier rows as well; what
    // lies past this index belongs to this row.
    const size_t before = daemon.Requests().size();
    auto result = tool.Execute(Context::Background(), args);
    if (c.fails) {
      ASSERT_FALSE(result) << c.args;
      EXPECT_EQ(result.error().message(), c.want) << c.args;
    } else {
      // The message after << is evaluated just when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(result) << c.args << ": " << result.error().message();
      EXPECT_EQ(result->Text, c.want) << c.args;
      // These actions answer in plain text; content blocks are left to screenshots.
      EXPECT_TRUE(result->Contents.empty());
    }
    auto requests = Requests();
    std::vector<ordered_json> sent(requests.begin() + std::ptrdiff_t(before), requests.end());
    // The first call opens the client (its probe sends nothing).
    ASSERT_EQ(sent.size(), c.sent.size()) << c.args;
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], Args(c.sent[i])) << c.args;
  }
  EXPECT_EQ(launches, 0);
}

TEST_F(ToolFixture, ActionRequiredAndCloseOpenNothing) {
  // No action, an action of the wrong kind and one of blanks must end the same way, since the
  // mistyped one reads as empty and the blanks are trimmed off.
  for (std::string_view args : {R"({})", R"({"action":5})", R"({"action":"   "})"}) {
    auto result = Run(args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "action is required");
  }
  // Close with nothing open still succeeds, and in upper case as well, because Execute lower-cases
  // the name first.
  for (std::string_view args : {R"({"action":"close"})", R"({"action":"CLOSE"})"}) {
    auto result = Run(args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Text, "browser closed");
  }
  EXPECT_EQ(launches, 0);
  // No connection at all was made, which is stricter than finding no requests in the log.
  EXPECT_EQ(daemon.Accepts().size(), 0u);
  EXPECT_EQ(tool.ExecutionTimeout(Args("{}")), std::chrono::seconds(120));
}

TEST_F(ToolFixture, ClientIsKeptUntilCloseThenReopenedWithNewArguments) {
  // Opens a client through the daemon, which the tool then keeps and registers in the shared set.
  ASSERT_TRUE(Run(R"({"action":"reload","daemon":true})"));
  EXPECT_EQ(clients->Size(), 1u);
  // A held, connected client ignores later connection arguments.
  ASSERT_TRUE(Run(R"({"action":"reload","daemon":false,"session":"other"})"));
  EXPECT_EQ(launches, 0);
  ASSERT_TRUE(Run(R"({"action":"close"})"));
  EXPECT_EQ(clients->Size(), 0u);
  // With the client gone the arguments count again: no "daemon" member means the launch path,
  // where the hook refuses and is counted once.
  auto reopened = Run(R"({"action":"reload"})");
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message(), "client: launch chrome: launch refused in this test");
  EXPECT_EQ(launches, 1);
  // The failed open left no client behind, so this call opens anew and reads its own session name,
  // for which no daemon runs.
  auto missing = Run(R"({"action":"reload","daemon":true,"session":"nobody"})");
  EXPECT_THAT(missing.error().message(),
              HasSubstr("client: daemon not running for session \"nobody\""));
}

TEST_F(ToolFixture, ModelCannotChooseProgramEndpointOrSession) {
  struct Case {
    std::string args;
    std::string want;
  };
  // The first two rows are refused by Execute before a client is sought, the last two while the
  // client is being opened. Both kinds must end without a launch or a connection.
  for (const Case& c : std::vector<Case>{
           {R"({"action":"open","executablePath":"/bin/sh"})",
            "executablePath is set in the user's settings (browser.executablePath or "
            "CHROME_PATH), not by the tool call"},
           {R"({"action":"open","cdpUrl":"ws://10.0.0.1:9222/devtools/browser/x"})",
            "cdpUrl is set by KWIB_BROWSER_CDP_URL, not by the tool call"},
           {R"({"action":"reload","daemon":true,"session":"../x"})",
            "invalid browser session name \"../x\""},
           {R"({"action":"reload","daemon":true,"session":")" + std::string(65, 's') + "\"}",
            "invalid browser session name \"" + std::string(65, 's') + "\""},
       }) {
    auto result = Run(c.args);
    ASSERT_FALSE(result) << c.args;
    EXPECT_EQ(result.error().message(), c.want);
  }
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(daemon.Accepts().size(), 0u);

  // The configured values themselves are accepted.
  ScopedEnv cdp("KWIB_BROWSER_CDP_URL", "ws://127.0.0.1:1/devtools/browser/x");
  ScopedEnv chrome_path("CHROME_PATH", "/usr/bin/chromium");
  auto same =
      Run(R"({"action":"reload","daemon":true,"cdpUrl":"ws://127.0.0.1:1/devtools/browser/x",
                     "executablePath":"/usr/bin/chromium"})");
  EXPECT_TRUE(same) << same.error().message();
}

TEST_F(ToolFixture, PageAddressesTheModelMayOpen) {
  // One page lies inside the work folder and one beside it, so the two differ in location and not
  // in whether they exist.
  std::filesystem::create_directories(std::filesystem::path(work) / "site");
  std::ofstream(std::filesystem::path(work) / "site" / "index.html") << "<p>hi</p>";
  std::ofstream(tmp / "outside.html") << "<p>no</p>";
  struct Case {
    std::string url;
    std::string error;  // empty: allowed
  };
  const std::string outside =
      "file://" + std::filesystem::canonical(tmp.path()).string() + "/outside.html";
  // The row with "../.." starts inside the workspace and climbs out: from w/site two steps up lead
  // to the folder that holds outside.html. The errors repeat the address as it was given.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8080/app", ""},
           {"HTTPS://example.test/", ""},
           {"data:text/html,<p>x</p>", ""},
           {"about:blank", ""},
           {"file://" + work + "/site/index.html", ""},
           {"file://" + work + "/site/../../outside.html",
            "file URL file://" + work +
                "/site/../../outside.html is outside "
                "the session workspace"},
           {outside, "file URL " + outside + " is outside the session workspace"},
           {"chrome://version", "unsupported URL scheme \"chrome\""},
           {"javascript:alert(1)", "unsupported URL scheme \"javascript\""},
           {"view-source:http://a/", "unsupported URL scheme \"view-source\""},
           {"about:config", "unsupported URL scheme \"about\""},
       }) {
    // The three actions that load an address share one check, so each row must give the same
    // verdict for all of them.
    for (std::string_view action : {"open", "navigate", "tab_new"}) {
      ordered_json args = {{"action", action}, {"url", c.url}, {"daemon", true}};
      auto result = tool.Execute(Context::Background(), args);
      if (c.error.empty()) {
        EXPECT_TRUE(result) << action << " " << c.url << ": " << result.error().message();
      } else {
        ASSERT_FALSE(result) << action << " " << c.url;
        EXPECT_EQ(result.error().message(), c.error);
      }
    }
  }
  // Looks at the same rule from the browser's side: whatever the results said, no refused address
  // may appear in the log. The upper-case "HTTP" is allowed because the address is forwarded as
  // written, while just its scheme is lower-cased for the check.
  for (const auto& request : Requests()) {
    if (!request.contains("url")) continue;
    const std::string url = request["url"];
    EXPECT_TRUE(url.starts_with("http") || url.starts_with("HTTP") || url.starts_with("data:") ||
                url == "about:blank" || url.starts_with("file://" + work))
        << "reached the browser: " << url;
  }
}

TEST_F(ToolFixture, SettingsArgsReachTheBrowserCommandLine) {
  // A stand-in program that records its command line and exits.
  const auto recorder = tmp / "record-browser";
  const auto recorded = tmp / "argv.txt";
  // The stream is a temporary, so the script is written out and closed at the end of this
  // statement, before anything tries to run it. It prints one argument per line and exits with 3,
  // so the launch must fail.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << recorded.string()
                          << "\nexit 3\n";
  // A newly written file is not executable, so without this step the script could not be started.
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  ToolConfig config;
  config.ExecutablePath = recorder.string();
  config.Args = {"--from-settings"};
  // A separate tool is needed because the fixture's own refuses launches through its hook and
  // would not run the script.
  Tool configured(registry, config, clients);
  auto result =
      configured.Execute(Context::Background(), Args(R"({"action":"open","headless":true})"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("client: launch chrome: "));
  std::ifstream in(recorded);
  std::string argv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newline shows that the switch ends its argument. The check for "--headless" leaves it out
  // and so also accepts a switch with a value attached.
  EXPECT_THAT(argv, HasSubstr("--from-settings\n"));
  EXPECT_THAT(argv, HasSubstr("--headless"));
}

TEST_F(ToolFixture, ClientOptionsFromArgumentsAndEnvironment) {
  ScopedEnv browser_env("KWIB_BROWSER_BROWSER", "brave");
  ScopedEnv session_env("KWIB_BROWSER_SESSION", "env-session");
  struct Case {
    std::string args;
    std::int64_t width, height;
    bool headless;
    std::string browser, session;
  };
  // The first row shows the defaults and the environment. In the second, 1280.9 is cut to 1280 and
  // -4 falls back to 1080. In the third, 0 and the text "700" fall back too, while browser and
  // session win over their variables.
  for (const Case& c : std::vector<Case>{
           {R"({})", 1920, 1080, true, "brave", "env-session"},
           {R"({"viewportWidth":1280.9,"viewportHeight":-4,"headless":false})", 1280, 1080, false,
            "brave", "env-session"},
           {R"({"viewportWidth":0,"viewportHeight":"700","browser":"edge","session":"s1"})", 1920,
            1080, true, "edge", "s1"},
       }) {
    client::Options options = tool.clientOptions(Args(c.args));
    // Launch is optional, so it must be asserted before the lines below dereference it.
    ASSERT_TRUE(options.Launch);
    EXPECT_EQ(options.Launch->ViewportWidth, c.width) << c.args;
    EXPECT_EQ(options.Launch->ViewportHeight, c.height) << c.args;
    EXPECT_EQ(options.Launch->Headless, c.headless) << c.args;
    EXPECT_EQ(options.Launch->Browser, c.browser) << c.args;
    EXPECT_EQ(options.Browser, c.browser) << c.args;
    EXPECT_EQ(options.Session, c.session) << c.args;
    // The socket folder comes from the environment in each row; no argument can change it.
    EXPECT_EQ(options.DaemonSocketDir, (tmp / "s").string());
  }
}

// ---- screenshots ----

TEST_F(ToolFixture, ScreenshotSavedByteForByte) {
  // A capture this large is scaled down in the "fast" mode when it goes to the model, so equal
  // bytes in the file show that saving skips that step.
  const std::string png = imageproc::testing::WritePNG(imageproc::testing::Gradient(1920, 1080));
  screenshot_data = Base64Encode(png);
  for (std::string_view mode : {"fast", "raw", "detail"}) {
    ordered_json args = {{"action", "screenshot"},
                         {"daemon", true},
                         {"imageMode", mode},
                         {"outputPath", "shots/deep/page.png"}};
    // The target folders do not exist on the first pass and the file does on the later ones, so
    // creating and overwriting are both covered.
    auto result = tool.Execute(Context::Background(), args);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Text, "screenshot saved: " + work + "/shots/deep/page.png");
    EXPECT_TRUE(result->Contents.empty());
    std::ifstream in(work + "/shots/deep/page.png", std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, png) << mode;
    struct stat st {};
    ASSERT_EQ(::stat((work + "/shots/deep/page.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((work + "/shots/deep").c_str(), &st), 0);
    // umask can be read just by setting it, so the old value is put back at once. It belongs to
    // the whole process, and leaving 0 behind would change the modes of files created later.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The folder mode follows the mask, 0755 under 022 and 0700 under 077, whereas the file above
    // is expected to be exactly 0644.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  }
  EXPECT_EQ(Requests().back(),
            Args(R"({"action":"screenshot","format":"png","quality":0,"fullPage":false,
                    "selector":"","clipX":0,"clipY":0,"clipWidth":0,"clipHeight":0})"));

  // A relative path is resolved against the work folder, so this one would land in its parent; the
  // last check makes sure nothing was written there.
  auto escaped = Run(R"({"action":"screenshot","daemon":true,"outputPath":"../x.png"})");
  ASSERT_FALSE(escaped);
  EXPECT_THAT(escaped.error().message(), HasSubstr("escapes session workspace roots"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "x.png"));
}

TEST_F(ToolFixture, ScreenshotAsImageForTheModel) {
  using imageproc::testing::Noise;
  struct Case {
    std::string capture;
    std::string args;
    std::string description_start;
    // Empty where either PNG or JPEG will do; the check further down accepts both and nothing
    // else.
    std::string mime;
    std::int64_t width, height;
    // True where the capture must reach the model with its original bytes.
    bool unchanged;
  };
  const std::string big = imageproc::testing::WritePNG(imageproc::testing::Gradient(1920, 1080));
  const std::string small = imageproc::testing::WritePNG(Noise(40, 30));
  const std::string webp = imageproc::testing::WriteWebP(Noise(60, 40));
  // Scaling keeps the proportions: at a long edge of 1024, 1080 * 1024 / 1920 gives 576, and at
  // 800 it gives 450. The WebP keeps its 60x40 but is still expected in another format, so it does
  // not count as unchanged.
  for (const Case& c : std::vector<Case>{
           {big, R"({"imageMode":"fast"})", "[Browser screenshot, original: 1920x1080 ", "", 1024,
            576, false},
           {big, R"({"imageMode":"RAW"})", "[Browser screenshot, 1920x1080 ", "image/png", 1920,
            1080, true},
           {big, R"({"maxLongEdge":800})", "[Browser screenshot, original: 1920x1080 ", "", 800,
            450, false},
           {small, R"({})", "[Browser screenshot, 40x30 ", "image/png", 40, 30, true},
           {webp, R"({"imageMode":"auto"})", "[Browser screenshot, original: 60x40 ", "", 60, 40,
            false},
       }) {
    screenshot_data = Base64Encode(c.capture);
    ordered_json args = Args(c.args);
    args["action"] = "screenshot";
    args["daemon"] = true;
    auto result = tool.Execute(Context::Background(), args);
    ASSERT_TRUE(result) << c.args << ": " << result.error().message();
    EXPECT_THAT(result->Text, ::testing::StartsWith(c.description_start)) << result->Text;
    // The text comes first and repeats the result's own Text; the image follows it.
    ASSERT_EQ(result->Contents.size(), 2u);
    EXPECT_EQ(result->Contents[0].Type, "text");
    EXPECT_EQ(result->Contents[0].Text, result->Text);
    ASSERT_EQ(result->Contents[1].Type, "image");
    ASSERT_TRUE(result->Contents[1].Image);
    const auto& image = *result->Contents[1].Image;
    EXPECT_EQ(image.Width, c.width) << c.args;
    EXPECT_EQ(image.Height, c.height) << c.args;
    if (!c.mime.empty()) {
      EXPECT_EQ(image.MimeType, c.mime);
    }
    EXPECT_TRUE(image.MimeType == "image/png" || image.MimeType == "image/jpeg") << image.MimeType;
    if (c.unchanged) {
      EXPECT_EQ(Base64Decode(image.Data).value(), c.capture);
      // For an untouched capture the size sent and the size before processing must agree.
      EXPECT_EQ(image.Bytes, image.OriginalBytes);
    }
  }
  // Without imageMode the policy is that of "detail".
  screenshot_data = Base64Encode(small);
  auto plain = Run(R"({"action":"screenshot","daemon":true})");
  ASSERT_TRUE(plain);
  EXPECT_THAT(plain->Text, ::testing::EndsWith("image/png, mode: detail]"));

  // Valid base64 around bytes that are no picture, so decoding the answer works and the failure
  // comes from the image step.
  screenshot_data = Base64Encode("not an image");
  auto refused = Run(R"({"action":"screenshot","daemon":true})");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("process screenshot: "));
}

TEST(FormatBytes, Table) {
  struct Case {
    std::int64_t n;
    std::string want;
  };
  // The values sit on both sides of each limit. 1048575 is just under 1024 KiB, so it stays in KB
  // and rounds up to "1024.0KB"; the next byte changes the unit.
  for (const Case& c : std::vector<Case>{{0, "0B"},
                                         {1023, "1023B"},
                                         {1024, "1.0KB"},
                                         {1536, "1.5KB"},
                                         {1048575, "1024.0KB"},
                                         {1048576, "1.0MB"}}) {
    EXPECT_EQ(formatBytes(c.n), c.want);
  }
}

}  // namespace
}  // namespace quarn::browser
