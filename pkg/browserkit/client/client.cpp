/*
 * Implements a browser client that works in one of two modes. Open attaches to a running browser
 * by URL or by port, or launches one, and keeps the connection in browser_; Connect checks that a
 * daemon is reachable and keeps only its socket path. From then on daemon_ decides where an action
 * goes: to the daemon as a named action with JSON parameters, or straight to the Browser object.
 * The outside operations (launching, discovering, connecting, dialling) go through hooks_, whose
 * empty members are filled with defaults before first use.
 */
#include "pkg/browserkit/client/client.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::client {
namespace {

// The launcher's process seen through the two operations the client needs.
class launchedChrome final : public chromeProcess {
 public:
  // Takes sole ownership. The pointer must not be null, since both operations dereference it
  // unchecked.
  explicit launchedChrome(std::unique_ptr<chrome::Process> process)
      : process_(std::move(process)) {}
  std::string CDPWebSocketURL() const override { return process_->CDPWebSocketURL(); }
  void Kill() override { process_->Kill(); }

 private:
  // Destroying this also stops the browser if Kill was not called, because Process does so in its
  // destructor.
  std::unique_ptr<chrome::Process> process_;
};

// The default Launch hook. A launch error is returned unchanged by QUARN_TRY; Open adds the
// "client:" prefix.
Result<std::unique_ptr<chromeProcess>> launchChrome(const Context& ctx,
                                                    const chrome::LaunchConfig& config) {
  auto process = QUARN_TRY(chrome::Launch(ctx, config));
  return std::unique_ptr<chromeProcess>(std::make_unique<launchedChrome>(std::move(process)));
}

Result<std::unique_ptr<browser::Browser>> connectToCDP(const Context& ctx, std::string_view url) {
  return browser::Browser::ConnectToCDP(ctx, url);
}

// Declared early and defined further down, once withDefaultHooks has been declared. Both unnamed
// namespace blocks are the same namespace within this source file.
Hooks withDefaults(Hooks hooks);

// Merges two levels of settings. Launch settings, when present, replace the top-level ones, and
// afterwards only an empty Browser or ExecutablePath falls back to the top level. With Browser
// "edge" at the top and an empty one in Launch, the result is "edge". RemotePort and RemoteAddress
// are left alone, so the browser picks a free port on 127.0.0.1.
chrome::LaunchConfig launchConfigFor(const Options& options) {
  chrome::LaunchConfig config;
  config.Browser = options.Browser;
  config.Headless = options.Headless;
  config.ExecutablePath = options.ExecutablePath;
  if (options.Launch) {
    const protocol::LaunchOptions& launch = *options.Launch;
    config.Browser = launch.Browser;
    // Copied even when false, and there is no fallback for it below: with launch settings present,
    // their value alone decides whether a window is shown.
    config.Headless = launch.Headless;
    config.ExecutablePath = launch.ExecutablePath;
    config.Args = launch.Args;
    config.Proxy = launch.Proxy;
    config.UserDataDir = launch.UserDataDir;
    // Sizes below 1 pass through here; the launcher turns them into 1920 by 1080.
    config.ViewportWidth = static_cast<int>(launch.ViewportWidth);
    config.ViewportHeight = static_cast<int>(launch.ViewportHeight);
    config.Extensions = launch.Extensions;
    config.Profile = launch.Profile;
  }
  if (config.ExecutablePath.empty() && !options.ExecutablePath.empty()) {
    config.ExecutablePath = options.ExecutablePath;
  }
  // If both are empty the type stays empty, and the launcher tries the chrome candidates and then
  // the chromium ones.
  if (config.Browser.empty() && !options.Browser.empty()) config.Browser = options.Browser;
  // Without launch settings the browser always starts without a window.
  if (!options.Launch && !config.Headless) config.Headless = true;
  return config;
}

}  // namespace

// Kept outside the unnamed namespace because the definition is in another source file; inside it
// the name would have internal linkage and the program would not link.
Hooks withDefaultHooks(Hooks hooks);  // daemon.cpp fills the daemon members

namespace {
// Fills only the hooks that are empty, so a caller can replace one operation and keep the defaults
// for the others.
Hooks withDefaults(Hooks hooks) {
  if (!hooks.Connect) hooks.Connect = connectToCDP;
  if (!hooks.Discover) hooks.Discover = chrome::DiscoverCDPURL;
  if (!hooks.Launch) hooks.Launch = launchChrome;
  return withDefaultHooks(std::move(hooks));
}
}  // namespace

// Only destroys the members; Close is not called from here.
Client::~Client() = default;

// Picks the first way that applies: CDPURL, then a CDPPort above 0, then a launch. With both a URL
// and port 9222 given, the port is ignored. The Client is created only after a connection
// succeeds, so a failure never hands out a half-open one.
Result<std::unique_ptr<Client>> Client::Open(const Context& ctx, const Options* given,
                                             Hooks hooks) {
  // A null pointer stands for default options. Working on a copy also means that the caller's
  // object is not needed after this line.
  const Options options = given ? *given : Options{};
  hooks = withDefaults(std::move(hooks));
  std::unique_ptr<browser::Browser> page;
  if (!options.CDPURL.empty()) {
    auto connected = hooks.Connect(ctx, options.CDPURL);
    if (!connected) return Fail(Errorf("client: connect to CDP: %w", connected.error()));
    page = std::move(*connected);
  } else if (options.CDPPort > 0) {
    const std::string host = options.CDPHost.empty() ? "127.0.0.1" : options.CDPHost;
    // The port alone is not enough to connect: discovery asks the browser for its WebSocket URL,
    // which the Connect hook then opens.
    auto url = hooks.Discover(ctx, host, options.CDPPort);
    if (!url) return Fail(Errorf("client: discover CDP: %w", url.error()));
    auto connected = hooks.Connect(ctx, *url);
    if (!connected) return Fail(Errorf("client: connect to CDP: %w", connected.error()));
    page = std::move(*connected);
  } else {
    auto launched = hooks.Launch(ctx, launchConfigFor(options));
    if (!launched) return Fail(Errorf("client: launch chrome: %w", launched.error()));
    // Shared because the killer lambda below captures a copy. That copy keeps the process object
    // alive after Open returns, for as long as the lambda itself exists.
    std::shared_ptr<chromeProcess> process = std::move(*launched);
    auto connected = hooks.Connect(ctx, process->CDPWebSocketURL());
    if (!connected) {
      // Stops the browser explicitly: a process supplied by a caller's Launch hook need not do so
      // when it is destroyed.
      process->Kill();
      return Fail(Errorf("client: connect to launched browser: %w", connected.error()));
    }
    page = std::move(*connected);
    // Set on this branch alone. A browser reached by URL or port was not started here, so it gets
    // no killer.
    page->SetProcessKiller([process] { process->Kill(); });
  }
  std::unique_ptr<Client> client(new Client());
  client->browser_ = std::move(page);
  client->hooks_ = std::move(hooks);
  return client;
}

// Opens a client in daemon mode. The checks run from cheap to costly: session name, path length,
// running daemon, then a real connection. No daemon is started; if none is running, the error
// gives the command that does it.
Result<std::unique_ptr<Client>> Client::Connect(const Context& ctx, const Options* given,
                                                Hooks hooks) {
  (void)ctx;
  const Options options = given ? *given : Options{};
  hooks = withDefaults(std::move(hooks));
  const std::string dir =
      options.DaemonSocketDir.empty() ? getSocketDir() : options.DaemonSocketDir;
  const std::string session = options.Session.empty() ? "default" : options.Session;
  // Checked before the name becomes part of a file path. An empty session has already turned into
  // "default".
  if (!validSessionName(session)) return Fail(Sprintf("invalid browser session name %q", session));
  const std::string socket_path = dir + "/" + session + ".sock";
  // Uses >= because sun_path also needs room for the terminating NUL. With the 108 bytes Linux
  // gives it, a path of 107 bytes fits and one of 108 is refused.
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Fail(Sprintf("client: daemon socket path too long: %s", socket_path));
  }
  if (!hooks.DaemonRunning(socket_path, session, dir)) {
    return Fail(
        Sprintf("client: daemon not running for session %q; start it with: kwib-browser daemon "
                "--session %s",
                session, session));
  }
  // Shows that the socket accepts connections, which the check above need not prove. The
  // connection is not stored in the client; only the path is.
  auto probe = hooks.DialTimeout(socket_path, std::chrono::seconds(5));
  if (!probe) return Fail(Errorf("client: connect to daemon: %w", probe.error()));
  std::unique_ptr<Client> client(new Client());
  // From here on actions go to the daemon, and browser_ stays empty. Code that uses browser_ must
  // test daemon_ first.
  client->daemon_ = true;
  client->session_ = session;
  client->socket_path_ = socket_path;
  client->hooks_ = std::move(hooks);
  return client;
}

// Does nothing in daemon mode, so the daemon and its browser go on running for other clients. A
// client without a browser also reports success.
Status Client::Close() {
  if (daemon_ || !browser_) return Ok();
  return browser_->Close();
}

// In daemon mode this dials the socket anew each time, so the answer reflects the present state,
// and a call may block for up to about 500 ms.
bool Client::IsConnected() {
  if (daemon_) return hooks_.DialTimeout(socket_path_, std::chrono::milliseconds(500)).has_value();
  return browser_ && browser_->IsConnected();
}

// Turns a missing browser into an error, so the in-process path of an action never dereferences a
// null browser_.
Status Client::requireBrowser() const {
  if (!browser_) return Fail("client: no browser");
  return Ok();
}

// Sends one action and decodes the reply's data into out. With a null out the data is ignored,
// which is how actions without a result use it. When the reply has no data, or a JSON null, out
// keeps the value it came with and the call succeeds.
template <class T>
Status Client::daemonCallInto(const Context& ctx, std::string_view action,
                              const std::optional<ordered_json>& params, T* out) {
  auto reply = QUARN_TRY(daemonCall(ctx, action, params));
  if (!out || !reply.Data || reply.Data->is_null()) return Ok();
  if (Status read = ReadJSONValue(*reply.Data, *out); !read) {
    return Fail(Errorf("client: decode daemon %s response: %w", action, read.error()));
  }
  return Ok();
}

namespace {
// Builds a JSON object with the members in the order given; if a key is repeated, the last value
// wins.
ordered_json params(std::initializer_list<std::pair<const char*, ordered_json>> members) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}
}  // namespace

// Each action: one daemon call in daemon mode, else the Browser's operation.
#define QUARN_DAEMON_STATUS(action, members)                              \
  if (daemon_) return daemonCallInto<int>(ctx, action, members, nullptr); \
  QUARN_TRY(requireBrowser())
// Both macros expand to several statements and return from the enclosing method, so they belong at
// the top level of its body. A reply without data yields the type's empty value, such as "" or
// false. Because members is expanded after the local named value, a method with a parameter of
// that name must not use this macro to send it: the local would be sent instead.
#define QUARN_DAEMON_VALUE(type, action, members)            \
  if (daemon_) {                                             \
    type value{};                                            \
    QUARN_TRY(daemonCallInto(ctx, action, members, &value)); \
    return value;                                            \
  }                                                          \
  QUARN_TRY(requireBrowser())

// Actions without arguments pass nullopt, so no parameter object is built for them.
Status Client::Reload(const Context& ctx) {
  QUARN_DAEMON_STATUS("reload", std::nullopt);
  return browser_->Reload(ctx);
}
Status Client::Back(const Context& ctx) {
  QUARN_DAEMON_STATUS("back", std::nullopt);
  return browser_->GoBack(ctx);
}
Status Client::Forward(const Context& ctx) {
  QUARN_DAEMON_STATUS("forward", std::nullopt);
  return browser_->GoForward(ctx);
}
Status Client::ClearCookies(const Context& ctx) {
  QUARN_DAEMON_STATUS("cookies_clear", std::nullopt);
  return browser_->ClearCookies(ctx);
}
// An empty string can also mean that the daemon replied without data.
Result<std::string> Client::URL(const Context& ctx) {
  QUARN_DAEMON_VALUE(std::string, "get_url", std::nullopt);
  return browser_->GetURL(ctx);
}
Result<std::string> Client::Title(const Context& ctx) {
  QUARN_DAEMON_VALUE(std::string, "get_title", std::nullopt);
  return browser_->GetTitle(ctx);
}
Result<std::string> Client::Snapshot(const Context& ctx) {
  QUARN_DAEMON_VALUE(std::string, "snapshot", std::nullopt);
  return browser_->Snapshot(ctx);
}
Status Client::Click(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_STATUS("click", params({{"selector", selector}}));
  return browser_->Click(ctx, selector);
}
Status Client::DoubleClick(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_STATUS("dblclick", params({{"selector", selector}}));
  return browser_->DoubleClick(ctx, selector);
}
Status Client::Hover(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_STATUS("hover", params({{"selector", selector}}));
  return browser_->Hover(ctx, selector);
}
Status Client::Focus(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_STATUS("focus", params({{"selector", selector}}));
  return browser_->Focus(ctx, selector);
}
Status Client::Check(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_STATUS("check", params({{"selector", selector}}));
  return browser_->Check(ctx, selector);
}
Status Client::Uncheck(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_STATUS("uncheck", params({{"selector", selector}}));
  return browser_->Uncheck(ctx, selector);
}
// The daemon request carries only the selector; the 0 given to the Browser has no counterpart in
// it. WaitForURL and WaitForText follow the same pattern.
Status Client::WaitForSelector(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_STATUS("wait_for_selector", params({{"selector", selector}}));
  return browser_->WaitForSelector(ctx, selector, 0);
}
Result<std::string> Client::GetText(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_VALUE(std::string, "get_text", params({{"selector", selector}}));
  return browser_->GetText(ctx, selector);
}
// Sends the same daemon action as GetHTMLWithOptions, but without size limits.
Result<std::string> Client::GetHTML(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_VALUE(std::string, "get_html", params({{"selector", selector}}));
  return browser_->GetHTMLWithOptions(ctx, selector, std::nullopt);
}
Result<std::string> Client::GetValue(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_VALUE(std::string, "get_value", params({{"selector", selector}}));
  return browser_->GetValue(ctx, selector);
}
// In daemon mode a reply without data reads as false, not as an error. IsEnabled and IsChecked
// behave alike.
Result<bool> Client::IsVisible(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_VALUE(bool, "is_visible", params({{"selector", selector}}));
  return browser_->IsVisible(ctx, selector);
}
Result<bool> Client::IsEnabled(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_VALUE(bool, "is_enabled", params({{"selector", selector}}));
  return browser_->IsEnabled(ctx, selector);
}
Result<bool> Client::IsChecked(const Context& ctx, std::string_view selector) {
  QUARN_DAEMON_VALUE(bool, "is_checked", params({{"selector", selector}}));
  return browser_->IsChecked(ctx, selector);
}
Status Client::Fill(const Context& ctx, std::string_view selector, std::string_view value) {
  QUARN_DAEMON_STATUS("fill", params({{"selector", selector}, {"value", value}}));
  return browser_->Fill(ctx, selector, value);
}
Status Client::Select(const Context& ctx, std::string_view selector, std::string_view value) {
  QUARN_DAEMON_STATUS("select", params({{"selector", selector}, {"value", value}}));
  return browser_->Select(ctx, selector, value);
}
// The delay of 50 is written twice, once for each mode; change both together or typing will differ
// between them.
Status Client::Type(const Context& ctx, std::string_view selector, std::string_view text) {
  QUARN_DAEMON_STATUS("type", params({{"selector", selector}, {"text", text}, {"delay", 50}}));
  return browser_->Type(ctx, selector, text, 50);
}
Result<std::string> Client::GetAttr(const Context& ctx, std::string_view selector,
                                    std::string_view attr) {
  QUARN_DAEMON_VALUE(std::string, "get_attr", params({{"selector", selector}, {"attr", attr}}));
  return browser_->GetAttr(ctx, selector, attr);
}
Result<std::string> Client::GetHTMLWithOptions(
    const Context& ctx, std::string_view selector,
    const std::optional<protocol::HTMLOptions>& options) {
  // Built before the mode is known, since the limits are added conditionally; in process it goes
  // unused. Either both limits are sent or neither is.
  ordered_json members = params({{"selector", selector}});
  if (options) {
    members["maxBytes"] = options->MaxBytes;
    members["maxChars"] = options->MaxChars;
  }
  QUARN_DAEMON_VALUE(std::string, "get_html", members);
  return browser_->GetHTMLWithOptions(ctx, selector, options);
}
Status Client::Press(const Context& ctx, std::string_view key) {
  QUARN_DAEMON_STATUS("press", params({{"key", key}}));
  return browser_->Press(ctx, key);
}
Status Client::Navigate(const Context& ctx, std::string_view url) {
  QUARN_DAEMON_STATUS("navigate", params({{"url", url}}));
  return browser_->Navigate(ctx, url);
}
// Uses the same daemon action as Navigate and adds waitUntil. In process the value travels in
// NavigationOptions, which gets its own string copy.
Status Client::NavigateWith(const Context& ctx, std::string_view url, std::string_view wait_until) {
  QUARN_DAEMON_STATUS("navigate", params({{"url", url}, {"waitUntil", wait_until}}));
  protocol::NavigationOptions options;
  options.WaitUntil = std::string(wait_until);
  return browser_->Navigate(ctx, url, options);
}
Status Client::WaitForURL(const Context& ctx, std::string_view url) {
  QUARN_DAEMON_STATUS("wait_for_url", params({{"url", url}}));
  return browser_->WaitForURL(ctx, url, 0);
}
// Written out by hand because the id sits inside an object: a reply of {"targetId":"A1"} gives
// "A1". A reply without data gives an empty id and no error, so callers should be ready for one.
Result<std::string> Client::NewTab(const Context& ctx, std::string_view url) {
  if (daemon_) {
    ordered_json data;
    QUARN_TRY(daemonCallInto(ctx, "tab_new", params({{"url", url}}), &data));
    std::string id;
    if (!data.is_null()) {
      // Checked before the field is read, so a reply such as a bare string gives an error naming
      // the JSON type received.
      if (!data.is_object()) {
        return Fail(Errorf("client: decode daemon %s response: %w", "tab_new",
                           Error("expected an object, got " + std::string(JSONTypeName(data)))));
      }
      if (Status read = ReadField(data, "targetId", id); !read) {
        return Fail(Errorf("client: decode daemon %s response: %w", "tab_new", read.error()));
      }
    }
    return id;
  }
  QUARN_TRY(requireBrowser());
  return browser_->NewTab(ctx, url);
}
Status Client::CloseTab(const Context& ctx, std::string_view target_id) {
  QUARN_DAEMON_STATUS("tab_close", params({{"targetId", target_id}}));
  return browser_->CloseTab(ctx, target_id);
}
Status Client::WaitForText(const Context& ctx, std::string_view text) {
  QUARN_DAEMON_STATUS("wait_for_text", params({{"text", text}}));
  return browser_->WaitForText(ctx, text, 0);
}
Status Client::WaitMS(const Context& ctx, std::int64_t ms) {
  QUARN_DAEMON_STATUS("wait_ms", params({{"ms", ms}}));
  return browser_->WaitMS(ctx, ms);
}
// Returns whatever JSON the expression produced. In daemon mode missing data and a JSON null both
// become nullopt, so a caller cannot tell them apart.
Result<std::optional<ordered_json>> Client::Eval(const Context& ctx, std::string_view expression) {
  if (daemon_) {
    auto reply = QUARN_TRY(daemonCall(ctx, "eval", params({{"expression", expression}})));
    if (!reply.Data || reply.Data->is_null()) return std::optional<ordered_json>();
    return std::optional<ordered_json>(std::move(*reply.Data));
  }
  QUARN_TRY(requireBrowser());
  return browser_->Eval(ctx, expression);
}
Status Client::ClickAt(const Context& ctx, double x, double y) {
  QUARN_DAEMON_STATUS("click_at", params({{"x", x}, {"y", y}}));
  return browser_->ClickAt(ctx, x, y);
}
// The daemon has an action of its own for this; in process it is an ordinary ClickAt with a click
// count of 2.
Status Client::DoubleClickAt(const Context& ctx, double x, double y) {
  QUARN_DAEMON_STATUS("dblclick_at", params({{"x", x}, {"y", y}}));
  protocol::ClickOptions options;
  options.ClickCount = 2;
  return browser_->ClickAt(ctx, x, y, options);
}
Status Client::MoveMouse(const Context& ctx, double x, double y) {
  QUARN_DAEMON_STATUS("move", params({{"x", x}, {"y", y}}));
  return browser_->MoveMouse(ctx, x, y);
}
Status Client::ScrollAt(const Context& ctx, double x, double y, double dx, double dy) {
  QUARN_DAEMON_STATUS("scroll_at", params({{"x", x}, {"y", y}, {"deltaX", dx}, {"deltaY", dy}}));
  return browser_->ScrollAt(ctx, x, y, dx, dy);
}
// In process the scroll is issued at point (0, 0). The daemon receives only the two deltas, with
// no point.
Status Client::Scroll(const Context& ctx, double dx, double dy) {
  QUARN_DAEMON_STATUS("scroll", params({{"deltaX", dx}, {"deltaY", dy}}));
  return browser_->ScrollAt(ctx, 0, 0, dx, dy);
}
Status Client::Drag(const Context& ctx, double start_x, double start_y, double end_x, double end_y,
                    std::int64_t steps) {
  QUARN_DAEMON_STATUS("drag", params({{"startX", start_x},
                                      {"startY", start_y},
                                      {"endX", end_x},
                                      {"endY", end_y},
                                      {"steps", steps}}));
  // Browser::Drag takes steps first, while this method takes it last. All of them are numbers, so
  // a mixed-up order could compile unnoticed.
  return browser_->Drag(ctx, steps, start_x, start_y, end_x, end_y);
}
// The fixed 1.0 is passed in process only; the daemon request holds just width and height.
Status Client::SetViewport(const Context& ctx, std::int64_t width, std::int64_t height) {
  QUARN_DAEMON_STATUS("set_viewport", params({{"width", width}, {"height", height}}));
  return browser_->SetViewport(ctx, width, height, 1.0);
}
Status Client::SetGeolocation(const Context& ctx, double latitude, double longitude,
                              double accuracy) {
  QUARN_DAEMON_STATUS(
      "set_geolocation",
      params({{"latitude", latitude}, {"longitude", longitude}, {"accuracy", accuracy}}));
  return browser_->SetGeolocation(ctx, latitude, longitude, accuracy);
}
Status Client::SetOffline(const Context& ctx, bool offline) {
  QUARN_DAEMON_STATUS("set_offline", params({{"offline", offline}}));
  return browser_->SetOffline(ctx, offline);
}
Status Client::SetHeaders(const Context& ctx, const std::map<std::string, std::string>& headers) {
  // The headers become one nested object under "headers". An empty map is sent as an empty object
  // and not left out.
  ordered_json object = ordered_json::object();
  for (const auto& [name, value] : headers) object[name] = value;
  QUARN_DAEMON_STATUS("set_headers", params({{"headers", object}}));
  return browser_->SetHeaders(ctx, {headers.begin(), headers.end()});
}
// A reply without data gives an empty list.
Result<std::vector<protocol::Cookie>> Client::GetCookies(const Context& ctx) {
  QUARN_DAEMON_VALUE(std::vector<protocol::Cookie>, "cookies_get", std::nullopt);
  return browser_->GetCookies(ctx);
}
Status Client::SetCookie(const Context& ctx, const protocol::Cookie& cookie) {
  QUARN_DAEMON_STATUS("cookies_set", params({{"cookie", protocol::ToJSON(cookie)}}));
  return browser_->SetCookie(ctx, cookie);
}
Result<std::string> Client::SnapshotWithOptions(
    const Context& ctx, const std::optional<protocol::SnapshotOptions>& options) {
  // Without options no parameters are sent, just as in Snapshot. With options all five fields go
  // out, including those still at their defaults.
  std::optional<ordered_json> members;
  if (options) {
    members = params({{"interactive", options->Interactive},
                      {"compact", options->Compact},
                      {"selector", options->Selector},
                      {"depth", options->Depth},
                      {"urls", options->URLs}});
  }
  QUARN_DAEMON_VALUE(std::string, "snapshot", members);
  return browser_->Snapshot(ctx, options);
}
Result<std::string> Client::Screenshot(const Context& ctx) {
  if (daemon_) return daemonScreenshot(ctx, std::nullopt);
  QUARN_TRY(requireBrowser());
  return browser_->Screenshot(ctx);
}
Result<std::string> Client::ScreenshotWithOptions(
    const Context& ctx, const std::optional<protocol::ScreenshotOptions>& options) {
  // Both screenshot methods share daemonScreenshot, because the image needs decoding that the
  // value macro does not do.
  if (daemon_) return daemonScreenshot(ctx, options);
  QUARN_TRY(requireBrowser());
  return browser_->Screenshot(ctx, options);
}

#undef QUARN_DAEMON_STATUS
#undef QUARN_DAEMON_VALUE

// Fetches the image as base64 text in the "data" field, since JSON strings cannot carry raw bytes,
// and returns the decoded bytes. A wrong reply type, a failed field read and bad base64 are
// reported with the same "decode daemon screenshot response" prefix.
Result<std::string> Client::daemonScreenshot(
    const Context& ctx, const std::optional<protocol::ScreenshotOptions>& options) {
  std::optional<ordered_json> members;
  if (options) {
    members = params({{"format", options->Format},
                      {"quality", options->Quality},
                      {"fullPage", options->FullPage},
                      {"selector", options->Selector},
                      {"clipX", options->ClipX},
                      {"clipY", options->ClipY},
                      {"clipWidth", options->ClipWidth},
                      {"clipHeight", options->ClipHeight}});
  }
  ordered_json data;
  QUARN_TRY(daemonCallInto(ctx, "screenshot", members, &data));
  // A reply without data counts as success with an empty image, so callers that need a picture
  // must check for an empty result.
  if (data.is_null()) return std::string();
  std::string encoded;
  // The explicit Status gives both branches of the conditional one type, so a single check below
  // handles either failure.
  Status read = data.is_object()
                    ? ReadField(data, "data", encoded)
                    : Status(Fail("expected an object, got " + std::string(JSONTypeName(data))));
  if (!read)
    return Fail(Errorf("client: decode daemon %s response: %w", "screenshot", read.error()));
  auto bytes = Base64Decode(encoded);
  if (!bytes) {
    return Fail(Errorf("client: decode daemon %s response: %w", "screenshot", bytes.error()));
  }
  // Moves the image out of the local result instead of copying it.
  return std::move(*bytes);
}

}  // namespace quarn::client
