// The one object through which the agent drives a browser: in this process over a DevTools
// connection (Open), or through a browser daemon that owns the browser and answers one JSON
// line per Unix-socket connection (Connect). Both modes offer the same actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "pkg/browserkit/browser/browser.hpp"
#include "pkg/browserkit/chrome/launcher.hpp"
#include "pkg/browserkit/protocol/options.hpp"

namespace quarn::client {

/// What Open and Connect use; see each member.
struct Options {
  /// Daemon session (Connect); "default" when empty.
  std::string Session;
  /// DevTools endpoint of a running browser (Open); wins over discovery and launch.
  std::string CDPURL;
  /// Discovery host; "127.0.0.1" when empty. Discovery runs only for a CDPPort above 0.
  std::string CDPHost;
  int CDPPort = 0;
  /// Launch settings; when absent the browser starts headless from the fields below.
  std::optional<protocol::LaunchOptions> Launch;
  protocol::BrowserType Browser;
  bool Headless = false;
  std::string ExecutablePath;
  /// Directory of the daemon sockets (Connect); empty: getSocketDir().
  std::string DaemonSocketDir;
};

/// A browser the client launched: where to reach it and how to stop it.
class chromeProcess {
 public:
  virtual ~chromeProcess() = default;
  virtual std::string CDPWebSocketURL() const = 0;
  /// Stops the browser and removes a profile the launch made; later calls do nothing.
  virtual void Kill() = 0;
};

/// An open Unix stream connection; closes its descriptor when destroyed.
class UnixConn {
 public:
  explicit UnixConn(int fd = -1) : fd_(fd) {}
  ~UnixConn();
  UnixConn(UnixConn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UnixConn& operator=(UnixConn&& other) noexcept;
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// The operations the client reaches the outside through. An empty member means the real
/// operation (ConnectToCDP, DiscoverCDPURL, chrome::Launch, isDaemonRunning and the Unix
/// dials); tests replace single ones to inject a fault.
struct Hooks {
  std::function<Result<std::unique_ptr<browser::Browser>>(const Context&, std::string_view url)>
      Connect;
  std::function<Result<std::string>(const Context&, std::string_view host, int port)> Discover;
  std::function<Result<std::unique_ptr<chromeProcess>>(const Context&, const chrome::LaunchConfig&)>
      Launch;
  std::function<bool(const std::string& socket_path, const std::string& session,
                     const std::string& dir)>
      DaemonRunning;
  std::function<Result<UnixConn>(const std::string& path, std::chrono::milliseconds timeout)>
      DialTimeout;
  std::function<Result<UnixConn>(const Context& ctx, const std::string& path)> DialContext;
};

/// One reply line of the daemon.
struct Response {
  bool Success = false;
  std::optional<ordered_json> Data;
  std::string Error;
  std::string Warning;
};

/// The most a daemon reply line may hold, as for DevTools messages.
inline constexpr std::size_t kMaxDaemonReply = 256u << 20;

/// A browser client in one mode for its whole life. Direct-mode actions go straight to the
/// Browser and take no lock: the owner (the browser tool) runs them one at a time. Daemon
/// calls are serialised by the client's own lock and may come from any thread.
class Client {
 public:
  /// Direct mode: CDPURL, else discovery on a positive CDPPort, else a launch whose Kill
  /// becomes the Browser's process killer. Errors: "client: connect to CDP: ...", "client:
  /// discover CDP: ...", "client: launch chrome: ...", "client: connect to launched browser:
  /// ..." (the launched browser killed first).
  [[nodiscard]] static Result<std::unique_ptr<Client>> Open(const Context& ctx,
                                                            const Options* options,
                                                            Hooks hooks = {});
  /// Daemon mode for the session's socket. Errors: "invalid browser session name %q",
  /// "client: daemon socket path too long: ...", "client: daemon not running for session
  /// %q; start it with: kwib-browser daemon --session %s", "client: connect to daemon: ...".
  [[nodiscard]] static Result<std::unique_ptr<Client>> Connect(const Context& ctx,
                                                               const Options* options,
                                                               Hooks hooks = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Direct mode: closes the Browser (and ends a browser the client launched). Daemon mode:
  /// nothing; the daemon keeps its browser.
  Status Close();
  /// Daemon mode: the socket accepts a connection within 500 ms. Direct: the page is connected.
  bool IsConnected();
  /// The page-automation object; null in daemon mode.
  browser::Browser* Browser() const { return browser_.get(); }
  bool IsDaemon() const { return daemon_; }
  const std::string& SocketPath() const { return socket_path_; }

  Status Reload(const Context& ctx);
  Status Back(const Context& ctx);
  Status Forward(const Context& ctx);
  Status ClearCookies(const Context& ctx);
  Result<std::string> URL(const Context& ctx);
  Result<std::string> Title(const Context& ctx);
  Result<std::string> Snapshot(const Context& ctx);
  Status Click(const Context& ctx, std::string_view selector);
  Status DoubleClick(const Context& ctx, std::string_view selector);
  Status Hover(const Context& ctx, std::string_view selector);
  Status Focus(const Context& ctx, std::string_view selector);
  Status Check(const Context& ctx, std::string_view selector);
  Status Uncheck(const Context& ctx, std::string_view selector);
  Status WaitForSelector(const Context& ctx, std::string_view selector);
  Result<std::string> GetText(const Context& ctx, std::string_view selector);
  Result<std::string> GetHTML(const Context& ctx, std::string_view selector);
  Result<std::string> GetValue(const Context& ctx, std::string_view selector);
  Result<bool> IsVisible(const Context& ctx, std::string_view selector);
  Result<bool> IsEnabled(const Context& ctx, std::string_view selector);
  Result<bool> IsChecked(const Context& ctx, std::string_view selector);
  Status Fill(const Context& ctx, std::string_view selector, std::string_view value);
  Status Select(const Context& ctx, std::string_view selector, std::string_view value);
  Status Type(const Context& ctx, std::string_view selector, std::string_view text);
  Result<std::string> GetAttr(const Context& ctx, std::string_view selector, std::string_view attr);
  Result<std::string> GetHTMLWithOptions(const Context& ctx, std::string_view selector,
                                         const std::optional<protocol::HTMLOptions>& options);
  Status Press(const Context& ctx, std::string_view key);
  Status Navigate(const Context& ctx, std::string_view url);
  Status NavigateWith(const Context& ctx, std::string_view url, std::string_view wait_until);
  Status WaitForURL(const Context& ctx, std::string_view url);
  Result<std::string> NewTab(const Context& ctx, std::string_view url);
  Status CloseTab(const Context& ctx, std::string_view target_id);
  Status WaitForText(const Context& ctx, std::string_view text);
  Status WaitMS(const Context& ctx, std::int64_t ms);
  /// The value; absent for undefined and null.
  Result<std::optional<ordered_json>> Eval(const Context& ctx, std::string_view expression);
  Status ClickAt(const Context& ctx, double x, double y);
  Status DoubleClickAt(const Context& ctx, double x, double y);
  Status MoveMouse(const Context& ctx, double x, double y);
  Status ScrollAt(const Context& ctx, double x, double y, double dx, double dy);
  Status Scroll(const Context& ctx, double dx, double dy);
  Status Drag(const Context& ctx, double start_x, double start_y, double end_x, double end_y,
              std::int64_t steps);
  Status SetViewport(const Context& ctx, std::int64_t width, std::int64_t height);
  Status SetGeolocation(const Context& ctx, double latitude, double longitude, double accuracy);
  Status SetOffline(const Context& ctx, bool offline);
  Status SetHeaders(const Context& ctx, const std::map<std::string, std::string>& headers);
  Result<std::vector<protocol::Cookie>> GetCookies(const Context& ctx);
  Status SetCookie(const Context& ctx, const protocol::Cookie& cookie);
  Result<std::string> SnapshotWithOptions(const Context& ctx,
                                          const std::optional<protocol::SnapshotOptions>& options);
  Result<std::string> Screenshot(const Context& ctx);
  Result<std::string> ScreenshotWithOptions(
      const Context& ctx, const std::optional<protocol::ScreenshotOptions>& options);

  /// One daemon exchange under the client's lock: a fresh connection bound to `ctx`, one
  /// request line, one reply line, closed on every path. Errors: "client: not connected to
  /// daemon", "client: connect to daemon: ...", daemonSend's, "client: daemon <action>:
  /// <text or daemon command failed>".
  Result<Response> daemonCall(const Context& ctx, std::string_view action,
                              const std::optional<ordered_json>& params);

 private:
  Client() = default;
  Status requireBrowser() const;
  /// daemonCall, then the reply's data read over `out` when present. Error: "client: decode
  /// daemon <action> response: ...".
  template <class T>
  Status daemonCallInto(const Context& ctx, std::string_view action,
                        const std::optional<ordered_json>& params, T* out);
  Result<std::string> daemonScreenshot(const Context& ctx,
                                       const std::optional<protocol::ScreenshotOptions>& options);

  std::unique_ptr<browser::Browser> browser_;
  bool daemon_ = false;
  std::string session_;
  std::string socket_path_;
  Hooks hooks_;
  std::mutex mu_;  // held through each daemon call
};

// ---- daemon files and the exchange, exposed for tests ----

/// KWIB_BROWSER_SOCKET_DIR; else $XDG_RUNTIME_DIR/kwib-browser; else ~/.kwib-browser; else
/// $TMPDIR (or /tmp)/kwib-browser.
std::string getSocketDir();
/// The pid of a pid file's content. Errors: "invalid pid ...", "pid must be positive".
Result<long> parsePID(std::string_view content);
/// kill(pid, 0) is accepted.
bool isProcessAlive(long pid);
/// The socket exists, the session's pid file holds a positive pid and that process is alive.
bool isDaemonRunning(const std::string& socket_path, const std::string& session,
                     const std::string& dir);
/// `[A-Za-z0-9._-]{1,64}`, and neither "." nor "..": a name cannot reach outside the socket
/// directory.
bool validSessionName(std::string_view session);
/// Writes the request line on `conn` and reads the reply line (up to kMaxDaemonReply), with
/// the context's deadline as the read deadline. Errors: "marshal request: ...", "write
/// request: ...", the context's error, "read response: ...", "read response: empty
/// response", "unmarshal response: ...".
Result<Response> daemonSend(const Context& ctx, const UnixConn& conn, std::string_view action,
                            const std::optional<ordered_json>& params);

}  // namespace quarn::client
