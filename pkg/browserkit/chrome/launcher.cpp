/*
 * Finds a Chromium-family browser, starts it with remote debugging on and hands out the WebSocket
 * URL of its DevTools endpoint. Launch picks the executable and profile, starts the child, polls
 * the profile for the port, confirms it over HTTP, and last opens a control connection that denies
 * downloads. The child's exit and stderr reach the polling loop through Process::Child, filled by
 * a waiter thread and a stream callback. A failure once the process object exists ends in
 * Process::Kill, directly or by its destructor. The discovery functions also work alone, for a
 * browser that is already running.
 */
#include "pkg/browserkit/chrome/launcher.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "pkg/browserkit/cdp/client.hpp"

namespace quarn::chrome {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTag = "browser";
// How much stderr is kept to explain a browser that exits during launch.
constexpr std::size_t kStderrTail = 4096;
constexpr auto kLaunchWait = 30s;
constexpr auto kProbeInterval = 100ms;
// Applies to each request, so a DiscoverCDPURL call that tries both endpoints can take about 4 s.
constexpr auto kDiscoveryTimeout = 2s;

// Names and paths in order of preference; FindBrowser takes the first that resolves. An unknown
// type gets the empty list and so ends as "not found". The lists are static because a reference to
// them is returned.
const std::vector<std::string_view>& Candidates(std::string_view type) {
  static const std::vector<std::string_view> chrome = {
      "google-chrome", "google-chrome-stable", "/usr/bin/google-chrome",
      "/usr/bin/google-chrome-stable", "/opt/google/chrome/chrome"};
  static const std::vector<std::string_view> chromium = {"chromium-browser", "chromium",
                                                         "/usr/bin/chromium-browser",
                                                         "/usr/bin/chromium", "/snap/bin/chromium"};
  static const std::vector<std::string_view> edge = {"microsoft-edge", "microsoft-edge-stable",
                                                     "/usr/bin/microsoft-edge"};
  static const std::vector<std::string_view> brave = {"brave-browser", "brave-browser-stable",
                                                      "/usr/bin/brave-browser"};
  static const std::vector<std::string_view> none;
  if (type == "chrome") return chrome;
  if (type == "chromium") return chromium;
  if (type == "edge") return edge;
  if (type == "brave") return brave;
  return none;
}

std::string TempRoot() {
  // An empty TMPDIR is treated like an unset one.
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Result<std::string> MakeTempProfile() {
  std::string pattern = (fs::path(TempRoot()) / "kwib-browser-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("create temp dir: %s", std::strerror(errno)));
  }
  return pattern;  // mkdtemp makes it 0700
}

// GET http://host:port<path> within 2 s and the context.
Result<HttpResponse> DevToolsGet(const Context& ctx, std::string_view host, int port,
                                 std::string_view path, std::string_view method = "GET") {
  HttpRequest req;
  req.method = std::string(method);
  // The port is passed separately, so a colon in the host marks an IPv6 literal, which needs
  // brackets in a URL: ::1 with port 9222 becomes [::1]:9222.
  bool ipv6 = host.find(':') != std::string_view::npos;
  req.url = Sprintf(ipv6 ? "http://[%s]:%d%s" : "http://%s:%d%s", host, port, path);
  req.timeouts.connect = kDiscoveryTimeout;
  req.timeouts.total = kDiscoveryTimeout;
  // A redirect comes back with its own 3xx status, which the callers reject because they accept
  // only 200.
  req.follow_redirects = false;
  req.accept_gzip = false;
  return HttpClient::Default().Do(ctx, req);
}

Result<std::string> discoverFromVersionEndpoint(const Context& ctx, std::string_view host,
                                                int port) {
  auto resp = DevToolsGet(ctx, host, port, "/json/version");
  if (!resp) return Fail(Errorf("cannot reach /json/version: %w", resp.error()));
  if (resp->status != 200) return Fail(Errorf("unexpected status: %d", resp->status));
  auto doc = ParseJSON(resp->body);
  if (!doc) return Fail(Errorf("invalid response: %w", doc.error()));
  std::string url;
  if (doc->is_object()) {
    // A missing member and one that is not a string both leave url empty and end in the same error
    // below.
    if (auto it = doc->find("webSocketDebuggerUrl"); it != doc->end() && it->is_string()) {
      url = it->get<std::string>();
    }
  } else {
    return Fail(Errorf("invalid response: expected an object, got %s", JSONTypeName(*doc)));
  }
  if (url.empty()) return Fail("no webSocketDebuggerUrl in response");
  return rewriteWSHost(url, host, port);
}

// A target of type "browser" wins wherever it stands in the list; otherwise the first target with
// a socket URL is used. For page A, page B, browser C the answer is C; without C it is A.
Result<std::string> discoverFromListEndpoint(const Context& ctx, std::string_view host, int port) {
  auto resp = DevToolsGet(ctx, host, port, "/json/list");
  if (!resp) return Fail(Errorf("cannot reach /json/list: %w", resp.error()));
  if (resp->status != 200) return Fail(Errorf("unexpected status: %d", resp->status));
  auto doc = ParseJSON(resp->body);
  if (!doc) return Fail(Errorf("invalid response: %w", doc.error()));
  if (!doc->is_array()) {
    return Fail(Errorf("invalid response: expected an array, got %s", JSONTypeName(*doc)));
  }
  // Gives an empty string for a target that is not an object and for a member that is missing or
  // not a string, so an odd entry is skipped and does not fail the whole list.
  auto member = [](const ordered_json& target, const char* key) -> std::string {
    if (!target.is_object()) return {};
    auto it = target.find(key);
    return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string any;
  for (const auto& target : *doc) {
    std::string ws = member(target, "webSocketDebuggerUrl");
    if (ws.empty()) continue;
    if (member(target, "type") == "browser") return rewriteWSHost(ws, host, port);
    if (any.empty()) any = ws;
  }
  if (any.empty()) return Fail("no suitable target found");
  return rewriteWSHost(any, host, port);
}

// "PORT\n/devtools/browser/ID\n" as the browser writes it into its profile.
struct ActivePort {
  int port = 0;
  std::string path;
};

// Nothing while the file is not there yet; an error when it cannot be read or is malformed.
Result<std::optional<ActivePort>> ReadActivePort(const std::string& dir) {
  std::string path = (fs::path(dir) / "DevToolsActivePort").string();
  std::ifstream in(path);
  if (!in) {
    // A missing file is normal early in a launch, so it yields an empty optional and the caller
    // keeps waiting.
    if (errno == ENOENT) return std::optional<ActivePort>();
    return Fail(Errorf("read DevToolsActivePort: %s", std::strerror(errno)));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  ActivePort out;
  std::istringstream lines(text);
  std::string first;
  std::getline(lines, first);
  std::getline(lines, out.path);
  char* end = nullptr;
  long port = std::strtol(first.c_str(), &end, 10);
  // The first line must be a number to its end: "41233" passes, "41233x" stops at the x. A file
  // caught with only its port line has an empty path and is rejected too; Launch tolerates one
  // such read before giving up.
  if (first.empty() || *end != '\0' || port < 1 || port > 65535 || !out.path.starts_with("/")) {
    return Fail(Errorf("read DevToolsActivePort: invalid content %q", text));
  }
  out.port = static_cast<int>(port);
  return std::optional<ActivePort>(std::move(out));
}

}  // namespace

// The started child and what a thread waiting for its end has seen.
struct Process::Child {
  std::unique_ptr<quarn::Process> proc;
  // Runs with a plain pointer to this Child, so it must be joined before the Child is freed.
  std::thread waiter;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;      // guarded by mu
  int exit_code = 0;        // guarded by mu
  std::string stderr_tail;  // guarded by mu; the last kStderrTail bytes
  // Holds the browser's download behaviour in place: it lasts as long as this connection.
  std::unique_ptr<cdp::Client> control;
};

Process::Process() = default;

Process::~Process() { Kill(); }

// The order matters. The process is killed before the join, because the waiter thread sits in Wait
// until the process ends, and the profile is removed last, when that process can no longer write
// to it. A second call finds child_ empty and TempProfile false and does nothing. A profile given
// by the caller is kept.
void Process::Kill() {
  if (child_) {
    child_->control.reset();
    child_->proc->Kill();
    if (child_->waiter.joinable()) child_->waiter.join();
    child_.reset();
  }
  if (TempProfile && !UserDataDir.empty()) {
    std::error_code ignored;
    fs::remove_all(UserDataDir, ignored);
    TempProfile = false;
  }
}

// Puts the host and port the caller used in place of those the browser reports, which may not be
// reachable from the caller's side. With host box and port 9333,
// localhost:9222/devtools/browser/ab becomes box:9333/devtools/browser/ab, with the scheme kept. A
// URL with another scheme or without a path comes back unchanged.
std::string rewriteWSHost(std::string_view url, std::string_view host, int port) {
  for (std::string_view scheme : {std::string_view("ws://"), std::string_view("wss://")}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string(url);
    return Sprintf("%s%s:%d/%s", scheme, host, port, rest.substr(slash + 1));
  }
  return std::string(url);
}

Result<std::string> FindBrowser(std::string_view type) {
  // With no type set either family will do: several distributions package only Chromium.
  const std::vector<std::string> types = type.empty()
                                             ? std::vector<std::string>{"chrome", "chromium"}
                                             : std::vector<std::string>{std::string(type)};
  const char* path = std::getenv("PATH");
  std::string path_list = path ? path : "";
  // All candidates of one type are tried before the next type, so with no type set an installed
  // Chrome wins over Chromium.
  for (const std::string& name : types) {
    for (std::string_view candidate : Candidates(name)) {
      if (auto found = LookPath(candidate, path_list)) return *found;
      std::error_code ec;
      if (fs::exists(fs::path(candidate), ec)) return std::string(candidate);
    }
  }
  return Fail(
      Errorf("%s not found; install it or set browser.executablePath in the global settings",
             type.empty() ? "chrome or chromium" : std::string(type)));
}

std::vector<std::string> LaunchArgs(const LaunchConfig& config, std::string_view user_data_dir,
                                    int port, std::string_view address) {
  // Port 0 makes the browser choose a free port, which it then writes into DevToolsActivePort.
  std::vector<std::string> args = {
      Sprintf("--remote-debugging-port=%d", port),
      Sprintf("--remote-debugging-address=%s", address),
      Sprintf("--user-data-dir=%s", user_data_dir),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-hang-monitor",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-sync",
      "--disable-translate",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
  };
  if (config.Headless) args.push_back("--headless=new");
  if (!config.Proxy.empty()) args.push_back("--proxy-server=" + config.Proxy);
  // Width and height fall back separately: 0 by 600 becomes 1920 by 600.
  int width = config.ViewportWidth < 1 ? 1920 : config.ViewportWidth;
  int height = config.ViewportHeight < 1 ? 1080 : config.ViewportHeight;
  args.push_back(Sprintf("--window-size=%d,%d", width, height));
  if (!config.Extensions.empty()) {
    std::string joined;
    for (const auto& dir : config.Extensions) {
      if (!joined.empty()) joined += ",";
      joined += dir;
    }
    // The first switch exempts the listed folders from being disabled and the second loads them,
    // so both get the same list.
    args.push_back("--disable-extensions-except=" + joined);
    args.push_back("--load-extension=" + joined);
  } else {
    args.push_back("--disable-extensions");
  }
  if (!config.Profile.empty()) args.push_back("--profile-directory=" + config.Profile);
  // The caller's arguments go last; one that is not a switch is opened as a start page.
  args.insert(args.end(), config.Args.begin(), config.Args.end());
  return args;
}

Result<std::string> DiscoverCDPURL(const Context& ctx, std::string_view host, int port) {
  std::string h = host.empty() ? "127.0.0.1" : std::string(host);
  if (port < 1 || port > 65535)
    return Fail(Errorf("no browser found on %s:%d: no such port", h, port));
  // The version document names the browser's own endpoint, so it is asked first; the target list
  // is the fallback and may yield only a page.
  if (auto url = discoverFromVersionEndpoint(ctx, h, port)) return *url;
  // Without this check a caller who cancelled would be told that no browser was found.
  if (ctx.IsDone()) return Fail(*ctx.Err());
  if (auto url = discoverFromListEndpoint(ctx, h, port)) return *url;
  return Fail(
      Errorf("no browser found on %s:%d (is Chrome running with --remote-debugging-port=%d?)", h,
             port, port));
}

Result<std::unique_ptr<Process>> Launch(const Context& ctx, const LaunchConfig& config) {
  std::string exec = config.ExecutablePath;
  if (exec.empty()) exec = QUARN_TRY(FindBrowser(config.Browser));

  // Created before the profile folder, so from then on its destructor cleans up on an early
  // return.
  std::unique_ptr<Process> browser(new Process());
  browser->Browser = config.Browser;
  browser->Executable = exec;
  if (config.UserDataDir.empty()) {
    browser->UserDataDir = QUARN_TRY(MakeTempProfile());
    browser->TempProfile = true;
  } else {
    browser->UserDataDir = config.UserDataDir;
  }
  std::string address = config.RemoteAddress.empty() ? "127.0.0.1" : config.RemoteAddress;
  // Zero and negative values both leave the choice to the browser; the wait below fills in the
  // real port.
  int port = config.RemotePort > 0 ? config.RemotePort : 0;

  // A file left by an earlier run in a caller's profile would name a port of the past.
  std::error_code ignored;
  fs::remove(fs::path(browser->UserDataDir) / "DevToolsActivePort", ignored);

  ProcessOptions options;
  options.argv = {exec};
  for (auto& arg : LaunchArgs(config, browser->UserDataDir, port, address)) {
    options.argv.push_back(std::move(arg));
  }
  log::Info(kLogTag,
            Sprintf("launching browser exec=%q port=%d headless=%t", exec, port, config.Headless));

  auto child = std::make_unique<Process::Child>();
  // Stays valid when child is moved into browser->child_, since only the owner changes and the
  // object keeps its address.
  Process::Child* state = child.get();
  ProcessStreams streams;
  streams.stdout_mode = Stdio::kNull;
  streams.stderr_mode = Stdio::kPipe;
  streams.on_stderr = [state](std::string_view chunk) {
    std::lock_guard lock(state->mu);
    state->stderr_tail.append(chunk);
    // Keeps the newest bytes: 4000 stored plus a chunk of 200 makes 4200, so the first 104 go.
    if (state->stderr_tail.size() > kStderrTail) {
      state->stderr_tail.erase(0, state->stderr_tail.size() - kStderrTail);
    }
  };
  // The child outlives the launch's context: only the wait below is bound to it.
  auto proc = quarn::Process::Start(Context::Background(), options, std::move(streams));
  if (!proc) {
    // child_ is not set yet, so this only removes a temporary profile.
    browser->Kill();
    return Fail(Errorf("start browser: %w", proc.error()));
  }
  child->proc = std::move(*proc);
  browser->PID = child->proc->pid();
  // Turns the blocking Wait into a flag and a notification that the polling loop can sleep on. A
  // Wait that fails is recorded as exit code -1.
  child->waiter = std::thread([state] {
    auto status = state->proc->Wait();
    std::lock_guard lock(state->mu);
    state->exited = true;
    state->exit_code = status ? status->exit_code : -1;
    state->cv.notify_all();
  });
  browser->child_ = std::move(child);

  // Waits for the endpoint: the port the browser reports in its profile (or the given one),
  // confirmed by its version document.
  auto wait = [&]() -> Result<std::string> {
    auto start = std::chrono::steady_clock::now();
    auto give_up = start + kLaunchWait;
    // The empty lock keeps the notification from falling between the polling loop's check and its
    // sleep.
    CancelRegistration wake = ctx.OnCancel([state] {
      { std::lock_guard lock(state->mu); }
      state->cv.notify_all();
    });
    bool malformed_before = false;
    // Ticks count from the start, not from the end of the last probe. If the probe at 100 ms takes
    // 250 ms, the ticks at 200 and 300 have already passed and the loop runs through them without
    // sleeping.
    for (auto tick = start + kProbeInterval;; tick += kProbeInterval) {
      {
        std::unique_lock lock(state->mu);
        state->cv.wait_until(lock, std::min(tick, give_up),
                             [&] { return state->exited || ctx.IsDone(); });
        // An exit outranks cancellation and timeout, because it comes with a cause: the last line
        // of stderr. A tail of "first\nlast\n" is reported as "last".
        if (state->exited) {
          std::string tail(TrimSpace(state->stderr_tail));
          if (size_t nl = tail.rfind('\n'); nl != std::string::npos) tail = tail.substr(nl + 1);
          return Fail(Errorf("start browser: browser exited (status %d): %s", state->exit_code,
                             TrimSpace(tail)));
        }
      }
      if (auto err = ctx.Err()) return Fail(Errorf("wait for CDP: %w", *err));
      // Looked at only between probes, so a probe already running can carry the wait past 30 s.
      if (std::chrono::steady_clock::now() >= give_up) {
        return Fail(Errorf("wait for CDP: %w",
                           Errorf("CDP not available after 30s on %s:%d", address, port)));
      }
      // Only the port this browser reports is probed: with a given port, another browser
      // already listening there must not be taken for this one.
      auto active = ReadActivePort(browser->UserDataDir);
      if (!active) {
        // The browser may be caught writing it; twice in a row is not that.
        if (malformed_before) return Fail(Errorf("wait for CDP: %w", active.error()));
        malformed_before = true;
        // The next look comes at the following tick, which gives the browser time to finish
        // writing the file.
        continue;
      }
      malformed_before = false;
      if (!*active) continue;
      int probe_port = (*active)->port;
      // The file does not name the requested port, so nothing is probed and the loop waits on
      // until the time limit.
      if (port != 0 && probe_port != port) continue;
      // A failed probe is no error here: the file can appear before the endpoint answers, so the
      // loop tries again.
      if (auto url = DiscoverCDPURL(ctx, address, probe_port)) {
        // port is captured by reference, so this replaces 0 with the real port, which is stored in
        // RemotePort after the wait.
        port = probe_port;
        // A slow /json/version falls back to a page target; the browser's own endpoint,
        // which the file names, is the one a launch must hand out.
        if (url->find("/devtools/browser/") == std::string::npos &&
            (*active)->path.starts_with("/devtools/browser/"))
          return rewriteWSHost("ws://localhost" + (*active)->path, address, port);
        return *url;
      }
    }
  };
  auto url = wait();
  if (!url) {
    // Stops a child that may still be running after a timeout or cancellation, and removes a
    // temporary profile.
    browser->Kill();
    return Fail(url.error());
  }
  browser->CDPURL = *url;
  browser->RemotePort = port;
  // A page's download would land in the user's folders: nothing of a session may.
  auto denied = [&]() -> Status {
    auto control = cdp::Client::Connect(ctx, browser->CDPURL);
    // Launch succeeds only when the browser has accepted the command; a failed connection or an
    // error reply ends the new process instead of handing it out with downloads still allowed.
    if (!control) return Fail(control.error());
    QUARN_TRY(
        (*control)->Send(ctx, "Browser.setDownloadBehavior", ordered_json{{"behavior", "deny"}}));
    // Handed to the child so that the connection outlives this function; Kill drops it just before
    // ending the process.
    browser->child_->control = std::move(*control);
    return Ok();
  }();
  if (!denied) {
    browser->Kill();
    return Fail(Errorf("deny downloads: %w", denied.error()));
  }
  log::Info(kLogTag, Sprintf("browser ready cdp_url=%q pid=%d", browser->CDPURL, browser->PID));
  return browser;
}

}  // namespace quarn::chrome
