// Finding a Chromium-family browser, starting it with remote debugging on a port of its own,
// discovering the DevTools endpoint of a running one, and stopping what was started.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn {
class Process;
}

namespace quarn::chrome {

/// "chrome" (also for empty), "chromium", "edge" or "brave"; other values have no candidates.
using BrowserType = std::string;

struct LaunchConfig {
  BrowserType Browser{};
  /// Started as given when set; no lookup.
  std::string ExecutablePath{};
  bool Headless = false;
  /// Extra switches, appended last.
  std::vector<std::string> Args{};
  std::string Proxy{};
  /// Empty: a new private directory, removed by Kill.
  std::string UserDataDir{};
  std::string Profile{};
  int ViewportWidth = 0;   // 1920 below 1
  int ViewportHeight = 0;  // 1080 below 1
  std::vector<std::string> Extensions{};
  /// Above 0: this port; otherwise the browser picks a free one and reports it.
  int RemotePort = 0;
  /// Empty: "127.0.0.1".
  std::string RemoteAddress{};
};

/// A browser this process started. Owned by the launcher's caller, who calls Kill once
/// (the destructor does it otherwise). Not guarded: one thread at a time.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  BrowserType Browser;
  std::string Executable;
  std::string UserDataDir;
  std::string CDPURL;
  int RemotePort = 0;
  int PID = 0;
  /// True when the launch made UserDataDir (and Kill removes it).
  bool TempProfile = false;

  const std::string& CDPWebSocketURL() const { return CDPURL; }
  /// Sends SIGKILL to the browser's process group, reaps it and removes the profile when
  /// the launch made it. Later calls do nothing.
  void Kill();

  struct Child;

 private:
  friend Result<std::unique_ptr<Process>> Launch(const Context& ctx, const LaunchConfig& config);
  Process();
  std::unique_ptr<Child> child_;
};

/// The executable of `type`: the first candidate found on PATH or present as a file; with no
/// type, the chrome candidates and then the chromium ones.
/// Error: "<type> not found; install it or set browser.executablePath in the global settings"
/// ("chrome or chromium" for no type).
[[nodiscard]] Result<std::string> FindBrowser(std::string_view type);

/// The command-line switches of a launch, in order, for the given profile and port.
std::vector<std::string> LaunchArgs(const LaunchConfig& config, std::string_view user_data_dir,
                                    int port, std::string_view address);

/// Starts the browser and waits (within 30 s and `ctx`) until its DevTools endpoint answers.
/// Errors: FindBrowser's, "create temp dir: <cause>", "start browser: <cause>", "start
/// browser: browser exited (status N): <last stderr line>", "wait for CDP: <cause>". Every
/// failure after the start has killed the browser and removed a profile the launch made.
[[nodiscard]] Result<std::unique_ptr<Process>> Launch(const Context& ctx,
                                                      const LaunchConfig& config);

/// The browser-level DevTools WebSocket URL of a browser listening on host and port (each
/// request at most 2 s and `ctx`). Error: "no browser found on <host>:<port> (is Chrome
/// running with --remote-debugging-port=<port>?)"; a port below 1 is an error of its own.
[[nodiscard]] Result<std::string> DiscoverCDPURL(const Context& ctx, std::string_view host,
                                                 int port);

/// `url` with its host and port replaced by those it was reached through (ws:// and wss://
/// URLs with a path); other URLs unchanged.
std::string rewriteWSHost(std::string_view url, std::string_view host, int port);

}  // namespace quarn::chrome
