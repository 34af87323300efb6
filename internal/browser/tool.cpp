/*
 * Turns one JSON tool call into one browser operation and its outcome into text. Execute
 * normalises the action name, handles close at once, refuses arguments that would pick another
 * program, endpoint or page address than the rules allow, then has ensureClient reuse or open a
 * client and hands over to dispatch, which maps the action to a client call. Small readers turn
 * absent or mistyped arguments into zero values; a missing required one travels back to Execute as
 * an exception. Clients opened here are also held by a ClientSet shared with the Service, so its
 * shutdown reaches browsers whose tool is gone.
 */
#include "internal/browser/tool.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "internal/tools/registry.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::browser {
namespace {

// The included text is spliced in between the equals sign and the semicolon, so it must itself be
// a string literal expression.
constexpr std::string_view kParameters =
#include "internal/browser/schema.inc"
    ;

std::string envOf(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// ---- argument reading: a member of the wrong JSON kind counts as absent ----

const ordered_json* member(const tools::ToolArgs& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  // The pointer refers into args and is valid as long as they are. A member that is present but
  // null gives a non-null pointer; testing its kind is left to the readers.
  return it == args.end() ? nullptr : &*it;
}

// Absent, mistyped and empty text give the same empty result, so {"selector":7} reads like a call
// without a selector.
std::string optionalString(const tools::ToolArgs& args, std::string_view name) {
  const ordered_json* value = member(args, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool flag(const tools::ToolArgs& args, std::string_view name) {
  const ordered_json* value = member(args, name);
  return value && value->is_boolean() && value->get<bool>();
}

// Keeps absence apart from zero, which scroll relies on: an x of 0 is a position, no x means there
// is none.
std::optional<double> floatParamOK(const tools::ToolArgs& args, std::string_view name) {
  const ordered_json* value = member(args, name);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

double floatParam(const tools::ToolArgs& args, std::string_view name) {
  return floatParamOK(args, name).value_or(0);
}

// Reads whole numbers and fractions alike: 12.9 gives 12 and -4.7 gives -4, while the text "200"
// gives 0 because it is not a JSON number. Values beyond the signed 64-bit range are clamped, not
// wrapped.
std::int64_t intParam(const tools::ToolArgs& args, std::string_view name) {
  const ordered_json* value = member(args, name);
  if (!value || !value->is_number()) return 0;
  if (value->is_number_integer()) {
    // Unsigned values need their own branch: 18446744073709551615 converted straight to a signed
    // number would come out as -1 instead of the maximum.
    if (value->is_number_unsigned()) {
      auto u = value->get<std::uint64_t>();
      return u > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : std::int64_t(u);
    }
    return value->get<std::int64_t>();
  }
  // NaN has to be caught before the range tests, as it fails both of them and would reach a cast
  // whose result is undefined.
  double d = std::trunc(value->get<double>());
  if (std::isnan(d)) return 0;
  // Cut to the range, as no size or count of the kit comes near it.
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(d);
}

// Carries a missing required member to the end of Execute.
struct requiredMissing {
  std::string name;
};

// Throws instead of returning an error so that dispatch can use it inline as a call argument; the
// client call around it is then not made. A blank such as " " passes, since just a zero-length
// string counts as empty.
std::string requireString(const tools::ToolArgs& args, std::string_view name) {
  const ordered_json* value = member(args, name);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    throw requiredMissing{std::string(name)};
  }
  return value->get<std::string>();
}

tools::ToolResult textResult(std::string text) {
  tools::ToolResult result;
  result.Text = std::move(text);
  return result;
}

// Callers pass the client call itself as the status, so the page action has finished by the time
// this runs and the text merely names it. On failure the text is dropped and the client's error
// goes on.
Result<tools::ToolResult> done(const Status& status, std::string text) {
  if (!status) return Fail(status.error());
  return textResult(std::move(text));
}

Result<tools::ToolResult> valueText(const Result<std::string>& value) {
  if (!value) return Fail(value.error());
  return textResult(*value);
}

Result<tools::ToolResult> boolText(const Result<bool>& value) {
  if (!value) return Fail(value.error());
  return textResult(*value ? "true" : "false");
}

// Title and URL are asked for separately, and a failure of either leaves its line blank instead of
// failing an action that has already succeeded.
std::string pageSummary(const Context& ctx, client::Client& client, std::string_view head) {
  auto title = client.Title(ctx);
  auto url = client.URL(ctx);
  std::string text = Sprintf("%s\nTitle: %s\nURL: %s", head, title ? *title : std::string(),
                             url ? *url : std::string());
  return std::string(TrimSpace(text));
}

protocol::Cookie cookieFromParams(const tools::ToolArgs& args) {
  protocol::Cookie cookie;
  cookie.Name = optionalString(args, "name");
  cookie.Value = optionalString(args, "value");
  cookie.Domain = optionalString(args, "domain");
  cookie.Path = optionalString(args, "path");
  cookie.Expires = floatParam(args, "expires");
  cookie.HTTPOnly = flag(args, "httpOnly");
  cookie.Secure = flag(args, "secure");
  cookie.SameSite = optionalString(args, "sameSite");
  return cookie;
}

// The scheme of a URL as RFC 3986 spells it (a letter, then letters, digits, "+", "-", "."),
// lower-cased; empty when the text starts with none.
std::string urlScheme(std::string_view url) {
  auto colon = url.find(':');
  // A colon in first place leaves no scheme; returning here also keeps scheme[0] below from
  // reading an empty view.
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return "";
  // Looking at what precedes the first colon keeps paths apart from schemes: "a/b:c" stops at the
  // slash and yields nothing, while "localhost:8080" yields "localhost", which checkTarget
  // refuses.
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return ToLowerASCII(scheme);
}

}  // namespace

// ---- the client set and the service ----

bool ClientSet::Adopt(std::shared_ptr<client::Client> client) {
  std::lock_guard lock(mu_);
  // The flag is read under the lock that Shutdown sets it under, so a client is either in the list
  // Shutdown takes or refused here, with no gap between the two.
  if (shut_) return false;
  clients_.push_back(std::move(client));
  return true;
}

void ClientSet::Release(const client::Client* client) {
  std::lock_guard lock(mu_);
  // Matches by address, so releasing a client that is not held does nothing. Just the set's
  // reference is dropped; the caller's own pointer keeps the object alive.
  std::erase_if(clients_, [client](const auto& held) { return held.get() == client; });
}

void ClientSet::Shutdown() {
  // The list is moved out under the lock and closed after the lock is released, so a slow Close
  // does not block Adopt, Release or Size on other threads. A second call finds an empty list.
  std::vector<std::shared_ptr<client::Client>> clients;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    clients.swap(clients_);
  }
  for (const auto& held : clients) (void)held->Close();
}

std::size_t ClientSet::Size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

Service::Service(ToolConfig config)
    : config_(std::move(config)), clients_(std::make_shared<ClientSet>()) {}

// Tools share the set and may outlive the service. The set then stays valid for them, but their
// next open fails in Adopt.
Service::~Service() { Shutdown(); }

void Service::Shutdown() { clients_->Shutdown(); }

std::shared_ptr<tools::Tool> Service::NewTool(
    const std::shared_ptr<tools::Registry>& registry) const {
  if (!registry) return nullptr;
  return std::make_shared<Tool>(registry, config_, clients_);
}

// ---- the tool ----

Tool::Tool(std::shared_ptr<tools::Registry> registry, ToolConfig config,
           std::shared_ptr<ClientSet> clients)
    : registry_(std::move(registry)), config_(std::move(config)), clients_(std::move(clients)) {
  // ensureClient uses the set without a null test, so a tool built without one gets its own.
  if (!clients_) clients_ = std::make_shared<ClientSet>();
}

std::string Tool::Description() const {
  return "Control a Chromium-family browser through the kwib-browser SDK. Use "
         "action=open/navigate/snapshot/click/fill/type/press/screenshot/etc.";
}

std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::PromptSnippet() const {
  return "Control a browser through kwib-browser when browser support is enabled";
}

std::vector<std::string> Tool::PromptGuidelines() const {
  return {
      "Use browser snapshot before interacting so selectors/refs are grounded in the current "
      "page",
      "After click/fill/press/navigation, wait for a selector/text/url or take another "
      "snapshot before reporting success",
      "Use screenshot with outputPath for visual verification artifacts",
  };
}

// For the endpoint, session and browser name an argument comes before the environment; the program
// path ignores the arguments. ensureClient calls this when it opens, so a changed variable has no
// effect on a connected client.
client::Options Tool::clientOptions(const tools::ToolArgs& args) const {
  auto firstOf = [](std::string argument, const char* env) {
    return argument.empty() ? envOf(env) : argument;
  };
  client::Options options;
  options.CDPURL = firstOf(optionalString(args, "cdpUrl"), "KWIB_BROWSER_CDP_URL");
  options.Session = firstOf(optionalString(args, "session"), "KWIB_BROWSER_SESSION");
  // The program comes from the user's settings or environment only (checked in Execute).
  options.ExecutablePath =
      config_.ExecutablePath.empty() ? envOf("CHROME_PATH") : config_.ExecutablePath;
  options.DaemonSocketDir = envOf("KWIB_BROWSER_SOCKET_DIR");
  protocol::LaunchOptions launch;
  launch.Headless = true;
  // Read through member and not flag, because flag turns absence into false while the default here
  // is true.
  if (const ordered_json* headless = member(args, "headless"); headless && headless->is_boolean()) {
    launch.Headless = headless->get<bool>();
  }
  std::int64_t width = intParam(args, "viewportWidth");
  std::int64_t height = intParam(args, "viewportHeight");
  // Zero, negative, absent and mistyped sizes fall back to the default: a width of 1280.9 with a
  // height of -4 gives 1280 by 1080.
  launch.ViewportWidth = width > 0 ? width : 1920;
  launch.ViewportHeight = height > 0 ? height : 1080;
  launch.ExecutablePath = options.ExecutablePath;
  launch.Args = config_.Args;
  options.Browser = firstOf(optionalString(args, "browser"), "KWIB_BROWSER_BROWSER");
  if (!options.Browser.empty()) launch.Browser = options.Browser;
  options.Launch = std::move(launch);
  return options;
}

Result<client::Client*> Tool::ensureClient(const Context& ctx, const tools::ToolArgs& args) {
  // A connected client wins over whatever the call says about session, daemon or viewport; those
  // count again after a close or a lost connection.
  if (client_ && client_->IsConnected()) return client_.get();
  client::Options options = clientOptions(args);
  auto opened = flag(args, "daemon") ? client::Client::Connect(ctx, &options, config_.Hooks)
                                     : client::Client::Open(ctx, &options, config_.Hooks);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<client::Client> fresh = std::move(*opened);
  // Adopting comes before storing, because Shutdown may have run on another thread while the open
  // was in progress. A refused client is closed on the spot, as the set will not do it later.
  if (!clients_->Adopt(fresh)) {
    (void)fresh->Close();
    return Fail("browser service is shut down");
  }
  // A disconnected client is left to the set, which closes it at shutdown.
  client_ = std::move(fresh);
  return client_.get();
}

Status Tool::checkTarget(std::string_view url) const {
  // No address is fine here: open works without one, and navigate rejects it later through
  // requireString.
  if (url.empty()) return Ok();
  const std::string scheme = urlScheme(url);
  if (scheme == "http" || scheme == "https" || scheme == "data") return Ok();
  // Compares the whole address, so "ABOUT:BLANK" passes and "about:config" falls through to the
  // refusal at the end.
  if (scheme == "about" && ToLowerASCII(url) == "about:blank") return Ok();
  if (scheme == "file") {
    auto parsed = ParseURL(url);
    std::string path;
    // An address that does not parse, names another host or has broken escapes leaves path empty,
    // which the test below refuses.
    if (parsed && (parsed->Host.empty() || ToLowerASCII(parsed->Hostname()) == "localhost")) {
      // Unescaping comes before the workspace test so that "%2e%2e" is judged as the ".." it
      // stands for.
      if (auto unescaped = PathUnescape(parsed->Path)) path = *unescaped;
    }
    auto registry = registry_.lock();
    // The registry decides what lies inside the workspace. Once it is gone the weak pointer locks
    // to null, and with nothing to check against the address is refused.
    if (path.empty() || path[0] != '/' || !registry || !registry->ResolvePath(path)) {
      return Fail(Sprintf("file URL %s is outside the session workspace", url));
    }
    return Ok();
  }
  return Fail(Sprintf("unsupported URL scheme %q", scheme));
}

Result<tools::ToolResult> Tool::Execute(const Context& ctx, const tools::ToolArgs& args) {
  std::lock_guard lock(mu_);
  try {
    const std::string action = ToLowerASCII(TrimSpace(optionalString(args, "action")));
    if (action.empty()) return Fail("action is required");
    // Comes before the checks and ensureClient, so that closing never opens a browser; with
    // nothing open it still succeeds. A failure of Close is ignored and the client dropped all the
    // same, so the next action starts with a new one.
    if (action == "close") {
      if (client_) {
        (void)client_->Close();
        // Release needs the raw address, so it has to run before reset clears client_.
        clients_->Release(client_.get());
        client_.reset();
      }
      return textResult("browser closed");
    }
    // What program runs and which endpoint is reached belong to the user, not the model.
    if (std::string wanted = optionalString(args, "executablePath"); !wanted.empty()) {
      // Uses the same fallback as clientOptions. Repeating the configured path is accepted and
      // changes nothing, since clientOptions reads the setting and not the argument.
      std::string configured =
          config_.ExecutablePath.empty() ? envOf("CHROME_PATH") : config_.ExecutablePath;
      if (wanted != configured) {
        return Fail(
            "executablePath is set in the user's settings (browser.executablePath or "
            "CHROME_PATH), not by the tool call");
      }
    }
    if (std::string wanted = optionalString(args, "cdpUrl");
        !wanted.empty() && wanted != envOf("KWIB_BROWSER_CDP_URL")) {
      return Fail("cdpUrl is set by KWIB_BROWSER_CDP_URL, not by the tool call");
    }
    // Runs before ensureClient, so a refused address starts no browser. wait_for_url has a url too
    // but waits for a match, so it is not listed.
    if (action == "open" || action == "navigate" || action == "tab_new") {
      QUARN_TRY(checkTarget(optionalString(args, "url")));
    }
    // After success client_ is set and stays so while mu_ is held; dispatch dereferences it on
    // that ground.
    QUARN_TRY(ensureClient(ctx, args));
    return dispatch(ctx, action, args);
  } catch (const requiredMissing& missing) {
    // requiredMissing does not derive from std::exception, so without its own handler the throw
    // would leave Execute.
    return Fail(missing.name + " is required");
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

Result<tools::ToolResult> Tool::dispatch(const Context& ctx, const std::string& action,
                                         const tools::ToolArgs& args) {
  client::Client& c = *client_;
  auto navigate = [&](const std::string& url, std::string_view head) -> Result<tools::ToolResult> {
    const std::string wait_until = optionalString(args, "waitUntil");
    // The address can be empty just for open, which then reports the current page without loading
    // anything and ignores waitUntil.
    if (!url.empty()) {
      QUARN_TRY(wait_until.empty() ? c.Navigate(ctx, url) : c.NavigateWith(ctx, url, wait_until));
    }
    return textResult(pageSummary(ctx, c, head));
  };
  if (action == "open") return navigate(optionalString(args, "url"), "browser opened");
  if (action == "navigate") return navigate(requireString(args, "url"), "navigated");
  if (action == "back") return done(c.Back(ctx), "went back");
  if (action == "forward") return done(c.Forward(ctx), "went forward");
  if (action == "reload") return done(c.Reload(ctx), "reloaded");
  if (action == "snapshot") {
    protocol::SnapshotOptions options;
    options.Selector = optionalString(args, "selector");
    options.Interactive = flag(args, "interactive");
    options.Compact = flag(args, "compact");
    options.Depth = intParam(args, "depth");
    options.URLs = flag(args, "urls");
    return valueText(c.SnapshotWithOptions(ctx, options));
  }
  if (action == "click") return done(c.Click(ctx, requireString(args, "selector")), "clicked");
  if (action == "dblclick") {
    return done(c.DoubleClick(ctx, requireString(args, "selector")), "double-clicked");
  }
  if (action == "hover") return done(c.Hover(ctx, requireString(args, "selector")), "hovered");
  if (action == "focus") return done(c.Focus(ctx, requireString(args, "selector")), "focused");
  if (action == "fill") {
    // Read into a local first, because C++ leaves the evaluation order of call arguments open;
    // with both members missing the error is then reliably "selector is required". The other
    // actions with two required members do the same.
    std::string selector = requireString(args, "selector");
    return done(c.Fill(ctx, selector, requireString(args, "value")), "filled");
  }
  if (action == "type") {
    std::string selector = requireString(args, "selector");
    return done(c.Type(ctx, selector, requireString(args, "text")), "typed");
  }
  if (action == "press") return done(c.Press(ctx, requireString(args, "key")), "pressed");
  if (action == "scroll") {
    auto x = floatParamOK(args, "x");
    double y = floatParam(args, "y");
    double dx = floatParam(args, "deltaX"), dy = floatParam(args, "deltaY");
    // The presence of x picks the call: {"y":5,"deltaY":3} scrolls the page and drops y, while
    // {"x":5,"deltaY":3} scrolls at 5,0.
    if (x) return done(c.ScrollAt(ctx, *x, y, dx, dy), "scrolled at");
    return done(c.Scroll(ctx, dx, dy), "scrolled");
  }
  if (action == "click_at") {
    return done(c.ClickAt(ctx, floatParam(args, "x"), floatParam(args, "y")), "clicked at");
  }
  if (action == "dblclick_at") {
    return done(c.DoubleClickAt(ctx, floatParam(args, "x"), floatParam(args, "y")),
                "double-clicked at");
  }
  if (action == "move_mouse") {
    return done(c.MoveMouse(ctx, floatParam(args, "x"), floatParam(args, "y")), "moved mouse");
  }
  if (action == "drag") {
    double sx = floatParam(args, "startX"), sy = floatParam(args, "startY");
    double ex = floatParam(args, "endX"), ey = floatParam(args, "endY");
    return done(c.Drag(ctx, sx, sy, ex, ey, intParam(args, "steps")), "dragged");
  }
  if (action == "check") return done(c.Check(ctx, requireString(args, "selector")), "checked");
  if (action == "uncheck") {
    return done(c.Uncheck(ctx, requireString(args, "selector")), "unchecked");
  }
  if (action == "select") {
    std::string selector = requireString(args, "selector");
    return done(c.Select(ctx, selector, requireString(args, "value")), "selected");
  }
  if (action == "get_text") return valueText(c.GetText(ctx, requireString(args, "selector")));
  if (action == "get_html") {
    std::string selector = requireString(args, "selector");
    // Tests presence and not kind, so {"maxChars":null} still takes the path with explicit options
    // and sends both budgets as 0.
    if (!member(args, "maxBytes") && !member(args, "maxChars")) {
      return valueText(c.GetHTML(ctx, selector));
    }
    protocol::HTMLOptions options;
    // The schema promises that 0 returns the whole document; the kit reads 0 as its default
    // budget and a negative budget as none.
    const ordered_json* max_bytes = member(args, "maxBytes");
    options.MaxBytes = intParam(args, "maxBytes");
    // The kind test tells a real 0 from a missing or mistyped value, which intParam also turns
    // into 0 and which keeps the default. A fraction such as 0.5 is cut to 0 and so becomes -1
    // too.
    if (max_bytes && max_bytes->is_number() && options.MaxBytes == 0) options.MaxBytes = -1;
    options.MaxChars = intParam(args, "maxChars");
    return valueText(c.GetHTMLWithOptions(ctx, selector, options));
  }
  if (action == "get_value") return valueText(c.GetValue(ctx, requireString(args, "selector")));
  if (action == "get_attr") {
    std::string selector = requireString(args, "selector");
    return valueText(c.GetAttr(ctx, selector, requireString(args, "attr")));
  }
  if (action == "get_url") return valueText(c.URL(ctx));
  if (action == "get_title") return valueText(c.Title(ctx));
  if (action == "is_visible") return boolText(c.IsVisible(ctx, requireString(args, "selector")));
  if (action == "is_enabled") return boolText(c.IsEnabled(ctx, requireString(args, "selector")));
  if (action == "is_checked") return boolText(c.IsChecked(ctx, requireString(args, "selector")));
  if (action == "eval") {
    auto value = c.Eval(ctx, requireString(args, "expression"));
    if (!value) return Fail(value.error());
    return textResult(valueResult(*value));
  }
  if (action == "wait_ms") return done(c.WaitMS(ctx, intParam(args, "ms")), "waited");
  if (action == "wait_for_selector") {
    return done(c.WaitForSelector(ctx, requireString(args, "selector")), "selector appeared");
  }
  if (action == "wait_for_text") {
    return done(c.WaitForText(ctx, requireString(args, "text")), "text appeared");
  }
  if (action == "wait_for_url") {
    return done(c.WaitForURL(ctx, requireString(args, "url")), "url matched");
  }
  if (action == "screenshot") return screenshot(ctx, args);
  if (action == "set_viewport") {
    return done(c.SetViewport(ctx, intParam(args, "width"), intParam(args, "height")),
                "viewport set");
  }
  if (action == "set_geolocation") {
    return done(c.SetGeolocation(ctx, floatParam(args, "latitude"), floatParam(args, "longitude"),
                                 floatParam(args, "accuracy")),
                "geolocation set");
  }
  if (action == "set_offline") {
    return done(c.SetOffline(ctx, flag(args, "offline")), "offline state set");
  }
  if (action == "set_headers") {
    std::map<std::string, std::string> headers;
    if (const ordered_json* object = member(args, "headers"); object && object->is_object()) {
      for (const auto& [name, value] : object->items()) {
        // Values that are not text are skipped: {"A":"1","B":2} sends just A. Without a usable
        // object the empty map is still sent.
        if (value.is_string()) headers[name] = value.get<std::string>();
      }
    }
    return done(c.SetHeaders(ctx, headers), "headers set");
  }
  if (action == "cookies_get") {
    auto cookies = c.GetCookies(ctx);
    if (!cookies) return Fail(cookies.error());
    // Starting from an explicit array makes an empty cookie list print as "[]"; a default JSON
    // value would print as null.
    ordered_json list = ordered_json::array();
    for (const auto& cookie : *cookies) list.push_back(protocol::ToJSON(cookie));
    return textResult(WriteJSON(list, {.indent = 2}));
  }
  if (action == "cookies_clear") return done(c.ClearCookies(ctx), "cookies cleared");
  if (action == "set_cookie") return done(c.SetCookie(ctx, cookieFromParams(args)), "cookie set");
  if (action == "tab_new") return valueText(c.NewTab(ctx, optionalString(args, "url")));
  if (action == "tab_close") {
    return done(c.CloseTab(ctx, requireString(args, "targetId")), "tab closed");
  }
  // A new action needs its branch above this line, with its name in lower case, since Execute
  // lower-cases what it passes on.
  return Fail(Sprintf("unknown browser action: %s", action));
}

std::string valueResult(const std::optional<ordered_json>& value) {
  // No value and a JSON null are one case. Strings have their own branch because WriteJSON would
  // put quotes around them.
  if (!value || value->is_null()) return "null";
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  if (value->is_string()) return value->get<std::string>();
  return WriteJSON(*value, {.indent = 2, .sort_keys = true});
}

std::string formatBytes(std::int64_t n) {
  if (n < 1024) return Sprintf("%dB", n);
  double k = double(n) / 1024;
  // The unit is chosen before rounding: 1048575 bytes are just under 1024 KiB and print as
  // "1024.0KB", one byte more prints "1.0MB". MB is the largest unit, so 1073741824 prints as
  // "1024.0MB".
  if (k < 1024) return Sprintf("%.1fKB", k);
  return Sprintf("%.1fMB", k / 1024);
}

}  // namespace quarn::browser
